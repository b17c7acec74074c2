// Reader of EBU STL subtitle files (EBU Tech 3264).
//
// STL reads the 1024-byte General Subtitle Information block (GSI) when it is
// built and then yields one Subtitle per subtitle of the 128-byte Text and
// Timing Information blocks (TTI) that follow. RichText collects the bytes of
// one text field with its italic, underline, bold and colour tags; Iso6937
// decodes the ISO/IEC 6937 text of character code table "00". Tables "01" to
// "04" (ISO 8859-5 to 8859-8) are decoded through iconv.
//
// Errors: a file that cannot be read (shorter than its GSI, an unknown DFC or
// CCT, a TNB or TCP that does not read, a short last block, text that does
// not decode) throws StlError. Values are plain data; an STL object belongs
// to one thread.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsg::stlutils {

class StlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns the bytes of one formatted text field into UTF-8 text. Throws StlError
// on bytes the table cannot decode.
using TextDecoder = std::function<std::string(std::string_view)>;

// The ISO/IEC 6937 decoder, for the characters EBU STL text uses.
class Iso6937 {
 public:
  // (UTF-8 text, number of bytes consumed: always the whole input). Bytes
  // without a character are dropped; a non-spacing diacritic is composed
  // with the next byte, and both are dropped when they make no character.
  static std::pair<std::string, size_t> decode(std::string_view input);
  // The decoder of a codec name ("iso6937", "iso_6937-2", any case, "-" and
  // "_" alike); absent for other names.
  static std::optional<TextDecoder> search(const std::string& name);
  // Encoding is not supported: always throws StlError.
  static std::string encode(std::string_view text);
};

// The decoder of a codec name: the names of Iso6937, else a character set
// iconv knows ("ISO-8859-5", ...). Throws StlError for an unknown name.
TextDecoder find_text_decoder(const std::string& name);

// The bytes of one text field and its open tags.
class RichText {
 public:
  explicit RichText(bool use_html_tags);

  void write(uint8_t byte);
  // Nothing when `tag_name` is open already; else pushes it, marks it open
  // and writes `tag_html` ("<name>" when empty), or one space with tags off.
  void open_tag(const std::string& tag_name, const std::string& tag_html = "");
  // Closes an open tag (tags on only): the tags opened inside it are closed
  // with it and opened again after it.
  void close_tag(const std::string& tag);
  // The bytes written, followed with tags on by a closing tag for each tag
  // still open, innermost first.
  std::string to_bytes() const;

  std::vector<std::pair<std::string, std::string>> tag_stack;  // (name, opening html), outermost first
  std::set<std::string> opened_tags;
  std::string output;
  bool add_html_tags;
};

// One subtitle: seconds from the start of programme and its text (UTF-8).
struct Subtitle {
  double start = 0;
  double end = 0;
  std::string text;
};

class STL {
 public:
  // Reads the GSI of `stl_array` (the whole file). Throws StlError.
  explicit STL(std::string stl_array, bool rich_formatting = false);

  // The seconds of a TCP time code "HHMMSSFF" (eight underscores: 0).
  // Throws StlError for other text.
  double decode_tcp(std::string_view tcp) const;
  double _timecode_decode(int h, int m, int s, int f) const;
  // The text field's bytes with the control codes applied: tags (when
  // `add_html_tags`), line breaks, and the printable bytes kept.
  static std::string _parse_formatting(std::string_view text, bool add_html_tags);
  // The next subtitle, or absent when no block is left. Throws StlError on
  // a short last block or text that does not decode.
  std::optional<Subtitle> _read_tti();
  // Every subtitle from the current position on.
  std::vector<Subtitle> subtitles();

  // Iteration reads the subtitles from the current position on, one
  // _read_tti per step (its errors are thrown by begin() and ++).
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Subtitle;
    using difference_type = std::ptrdiff_t;
    using pointer = const Subtitle*;
    using reference = const Subtitle&;
    Iterator() = default;
    explicit Iterator(STL* stl) : stl_(stl) { current_ = stl_->_read_tti(); }
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    Iterator& operator++() {
      current_ = stl_->_read_tti();
      return *this;
    }
    // Only the ends compare equal.
    bool operator==(const Iterator& other) const { return !current_ && !other.current_; }
    bool operator!=(const Iterator& other) const { return !(*this == other); }

   private:
    STL* stl_ = nullptr;
    std::optional<Subtitle> current_;
  };
  Iterator begin() { return Iterator(this); }
  Iterator end() { return Iterator(); }

  std::string stl_array;
  bool rich_formatting = false;
  size_t position = 0;
  std::map<std::string, std::string> gsi;  // field name -> raw bytes
  int fps = 0;
  std::string codePage;
  long number_of_tti = 0;
  double start_time = 0;
  std::string gsiCodePage;

  static constexpr size_t GSI_SIZE = 1024;
  static constexpr size_t TTI_SIZE = 128;

 private:
  void _read_gsi();
  TextDecoder decoder_;
};

}  // namespace tsg::stlutils
