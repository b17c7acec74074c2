/*
 * Reads SubRip and SCC captions into lists of cues and writes such a list as WebVTT. Both readers
 * refuse input that is not UTF-8, drop a byte order mark and split the text into lines. SubRip
 * lines are gathered into blocks between blank lines, and a block with a timing line makes a cue.
 * SCC words become byte pairs fed to a Decoder, which keeps a displayed and a hidden screen; a
 * change in the displayed text ends one cue and starts the next. Cue text leaves both readers
 * already escaped, and the writer relies on that.
 */
#include "transcoding/subtitles/captions.h"

#include "core/text.h"
#include "transcoding/subtitles/subtitle_utils.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <regex>

namespace tsg::captions {

namespace {

std::string_view without_bom(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// The lines of a text, any of "\r\n", "\r" and "\n" ending a line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(current);
      current.clear();
      // "\r\n" is one line end: without the skip it would add an empty line, which read_subrip
      // takes as the end of a block.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string escape_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// SubRip text as WebVTT cue text: <i>, <b> and <u> kept, other tags dropped.
std::string subrip_cue_text(const std::string& line) {
  static const std::regex tag(R"(<\s*(/?)\s*([A-Za-z]+)[^<>]*>)");
  std::string out;
  auto begin = std::sregex_iterator(line.begin(), line.end(), tag);
  size_t at = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out += escape_text(std::string_view(line).substr(at, m.position() - at));
    std::string name = m[2].str();
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "i" || name == "b" || name == "u") out += "<" + m[1].str() + name + ">";
    at = m.position() + m.length();
  }
  out += escape_text(std::string_view(line).substr(at));
  return out;
}

}  // namespace

// Decodes each sequence to its code point rather than looking at the byte pattern alone. The bytes
// E2 82 AC build up 0x2, then 0x82, then 0x20AC. A sequence cut off by the end of the text fails;
// empty text passes.
bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written longer than needed, surrogates and values above 0x10FFFF. C0 80
    // decodes to 0 with n = 1, which is below 0x80, and fails.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// ---- SubRip ---------------------------------------------------------------------------

std::vector<Cue> read_subrip(std::string_view raw) {
  if (!is_utf8(raw)) throw CaptionError("SubRip file is not UTF-8 text");
  static const std::regex timing(
      R"(^\s*(\d+):(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*-->\s*(\d+):(\d{1,2}):(\d{1,2})[,.](\d{1,3}).*$)");
  auto seconds = [](const std::smatch& m, int first) {
    // The fraction is padded on the right, so ",5" means 500 ms and not 5 ms.
    std::string ms = m[first + 3].str();
    while (ms.size() < 3) ms += '0';
    return std::stoll(m[first].str()) * 3600.0 + std::stoi(m[first + 1].str()) * 60.0 +
           std::stoi(m[first + 2].str()) + std::stoi(ms) / 1000.0;
  };
  std::vector<Cue> cues;
  std::vector<std::string> block;
  auto flush = [&] {
    if (block.empty()) return;
    size_t at = 0;
    std::smatch m;
    // The cue number is optional: the first line is skipped only when it is all digits and a
    // timing line follows. The lines "1", "00:00:01,000 --> 00:00:02,500" and "Hi" give a cue from
    // 1.0 to 2.5; without the "1" the result is the same.
    if (block.size() > 1 && std::regex_match(block[1], m, timing) &&
        !std::regex_match(block[0], timing) && trim(block[0]).find_first_not_of("0123456789") == std::string::npos)
      at = 1;
    // Without a timing line here the block is taken as text of the cue before it; with no cue yet
    // it is dropped.
    if (std::regex_match(block[at], m, timing)) {
      Cue cue;
      cue.start = seconds(m, 1);
      cue.end = seconds(m, 5);
      std::vector<std::string> lines;
      for (size_t i = at + 1; i < block.size(); ++i) lines.push_back(subrip_cue_text(trim(block[i])));
      for (size_t i = 0; i < lines.size(); ++i) cue.text += (i ? "\n" : "") + lines[i];
      cues.push_back(std::move(cue));
    } else if (!cues.empty()) {
      // Text after a blank line inside a cue belongs to that cue.
      for (const auto& line : block) cues.back().text += "\n" + subrip_cue_text(trim(line));
    }
    block.clear();
  };
  for (const auto& line : split_lines(without_bom(raw))) {
    if (trim(line).empty())
      flush();
    else
      block.push_back(line);
  }
  // The last block has no blank line after it when the file ends on text.
  flush();
  return cues;
}

// ---- SCC (CEA-608) ----------------------------------------------------------------------

namespace {

constexpr int ROWS = 15;
constexpr int COLUMNS = 32;
constexpr double FRAME_RATE = 30000.0 / 1001.0;

// Standard characters that differ from ASCII.
uint32_t standard_char(uint8_t b) {
  switch (b) {
    case 0x2A: return 0xE1;  // á
    case 0x5C: return 0xE9;  // é
    case 0x5E: return 0xED;  // í
    case 0x5F: return 0xF3;  // ó
    case 0x60: return 0xFA;  // ú
    case 0x7B: return 0xE7;  // ç
    case 0x7C: return 0xF7;  // ÷
    case 0x7D: return 0xD1;  // Ñ
    case 0x7E: return 0xF1;  // ñ
    case 0x7F: return 0x2588;  // solid block
    default: return b;
  }
}

// Special characters: 0x11 (channel 2: 0x19) and 0x30-0x3F.
constexpr std::array<uint32_t, 16> SPECIAL = {0xAE, 0xB0, 0xBD, 0xBF, 0x2122, 0xA2, 0xA3, 0x266A,
                                              0xE0, 0x20, 0xE8, 0xE2, 0xEA, 0xEE, 0xF4, 0xFB};
// Extended characters: 0x12 / 0x13 (channel 2: 0x1A / 0x1B) and 0x20-0x3F.
constexpr std::array<uint32_t, 32> EXTENDED_12 = {
    0xC1, 0xC9, 0xD3, 0xDA, 0xDC, 0xFC, 0x2018, 0xA1, 0x2A, 0x27, 0x2014, 0xA9, 0x2120, 0x2022, 0x201C, 0x201D,
    0xC0, 0xC2, 0xC7, 0xC8, 0xCA, 0xCB, 0xEB, 0xCE, 0xCF, 0xEF, 0xD4, 0xD9, 0xF9, 0xDB, 0xAB, 0xBB};
constexpr std::array<uint32_t, 32> EXTENDED_13 = {
    0xC3, 0xE3, 0xCD, 0xCC, 0xEC, 0xD2, 0xF2, 0xD5, 0xF5, 0x7B, 0x7D, 0x5C, 0x5E, 0x5F, 0x7C, 0x7E,
    0xC4, 0xE4, 0xD6, 0xF6, 0xDF, 0xA5, 0xA4, 0x2502, 0xC5, 0xE5, 0xD8, 0xF8, 0x250C, 0x2510, 0x2514, 0x2518};

// Each byte carries seven data bits and a parity bit that makes its count of ones odd: 0x94 has
// three and passes, 0x14 has two and fails.
bool odd_parity(uint8_t b) { return __builtin_popcount(b) % 2 == 1; }

// The PAC row of (b1 without channel bit, b2); 0 when not a PAC.
int pac_row(uint8_t b1, uint8_t b2) {
  if (b2 < 0x40 || b2 > 0x7F) return 0;
  // Bit 0x20 of b2 picks the second row of the pair that b1 selects: 0x11 with 0x40 is row 1, with
  // 0x60 row 2.
  const bool second = b2 & 0x20;
  switch (b1 & 0x07) {
    case 0x01: return second ? 2 : 1;
    case 0x02: return second ? 4 : 3;
    case 0x05: return second ? 6 : 5;
    case 0x06: return second ? 8 : 7;
    case 0x07: return second ? 10 : 9;
    case 0x00: return second ? 0 : 11;
    case 0x03: return second ? 13 : 12;
    case 0x04: return second ? 15 : 14;
  }
  return 0;
}

// None holds until the first mode command; in None and Text, characters are thrown away. PopOn
// writes to the hidden screen, RollUp and PaintOn straight to the displayed one.
enum class Mode { None, PopOn, RollUp, PaintOn, Text };

using Memory = std::array<std::array<uint32_t, COLUMNS>, ROWS>;

// Call pair for each word of a line, then line_done, and finish once after the last line; before
// that the caption still on screen is missing from cues.
class Decoder {
 public:
  std::vector<Cue> cues;

  void pair(uint8_t raw1, uint8_t raw2, double t) {
    const uint8_t b1 = raw1 & 0x7F, b2 = raw2 & 0x7F;
    const bool control = b1 >= 0x10 && b1 <= 0x1F;
    if (control) {
      // A control pair with bad parity is not run. Forgetting the last code lets the second copy
      // run if the first one was damaged.
      if (!odd_parity(raw1) || !odd_parity(raw2)) {
        last_control_ = -1;
        return;
      }
      const int code = (b1 << 8) | b2;
      // Control codes are sent twice; the repeat is not a command.
      if (code == last_control_) {
        // Only one repeat is skipped: of three equal codes in a row the first and the third run.
        last_control_ = -1;
        return;
      }
      last_control_ = code;
      control_pair(b1, b2, t);
      return;
    }
    last_control_ = -1;
    if (b1 == 0 && b2 == 0) return;
    if (channel_ != 1) return;
    for (uint8_t raw : {raw1, raw2}) {
      uint8_t b = raw & 0x7F;
      if (b == 0) continue;
      // A damaged character still takes its place on the screen, as a solid block.
      if (!odd_parity(raw)) b = 0x7F;
      if (b >= 0x20) put(standard_char(b));
    }
  }

  // The screen at the end of one line of the file.
  void line_done(double t) { commit(t); }

  // A caption still shown at the end of the file lasts until the last time
  // code, or two seconds when it came with the last one.
  void finish(double t) {
    if (open_) {
      open_->end = t > open_->start ? t : open_->start + 2;
      cues.push_back(*open_);
      open_.reset();
    }
  }

 private:
  Memory displayed_{};
  Memory hidden_{};
  Mode mode_ = Mode::None;
  int channel_ = 1;
  int row_ = ROWS - 1;
  int column_ = 0;
  int roll_rows_ = 2;
  int last_control_ = -1;
  std::optional<Cue> open_;

  Memory& target() { return mode_ == Mode::PopOn ? hidden_ : displayed_; }

  void put(uint32_t ch) {
    if (mode_ == Mode::None || mode_ == Mode::Text) return;
    target()[row_][column_] = ch;
    if (column_ < COLUMNS - 1) ++column_;
  }

  void backspace() {
    if (column_ > 0) --column_;
    target()[row_][column_] = 0;
  }

  static void clear(Memory& m) {
    for (auto& row : m) row.fill(0);
  }

  // Row and column are not kept in the cue: blank rows vanish and each line loses its outer
  // spaces, while gaps inside a line stay. Unset cells hold 0 and read as spaces.
  std::string render() const {
    std::vector<std::string> lines;
    for (const auto& row : displayed_) {
      std::string line;
      for (uint32_t ch : row) utils::append_utf8(line, ch ? ch : 0x20);
      line = trim(line);
      if (!line.empty()) lines.push_back(escape_text(line));
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out;
  }

  // A change of the screen ends the cue shown until now and starts the next.
  void commit(double t) {
    std::string text = render();
    // Text that has only moved to other rows compares equal, so the running cue goes on.
    if (open_ && open_->text == text) return;
    if (open_) {
      open_->end = t;
      // Two changes at the same time code would leave a cue of no length; it is dropped.
      if (open_->end > open_->start) cues.push_back(*open_);
      open_.reset();
    }
    if (!text.empty()) open_ = Cue{t, t, text};
  }

  // Scrolls the window of roll_rows_ rows that ends at row_ and blanks the rows above it. With
  // row_ 14 and two rows, top is 13: row 14 moves to 13, then row 14 is cleared for new text.
  void roll_up() {
    const int top = std::max(0, row_ - roll_rows_ + 1);
    for (int r = 0; r < top; ++r) displayed_[r].fill(0);
    for (int r = top; r < row_; ++r) displayed_[r] = displayed_[r + 1];
    displayed_[row_].fill(0);
    column_ = 0;
  }

  void enter(Mode mode, double t) {
    // Entering roll-up from another mode wipes both screens and closes the running cue. A repeated
    // roll-up command skips this, so it can change the number of rows without losing text.
    if (mode == Mode::RollUp && mode_ != Mode::RollUp) {
      clear(displayed_);
      clear(hidden_);
      commit(t);
      row_ = ROWS - 1;
      column_ = 0;
    }
    mode_ = mode;
  }

  void control_pair(uint8_t b1, uint8_t b2, double t) {
    const int channel = (b1 & 0x08) ? 2 : 1;
    const uint8_t c1 = b1 & 0xF7;  // without the channel bit
    // Miscellaneous control codes (field 1: 0x14; 0x15 is field 2).
    if ((c1 == 0x14 || c1 == 0x15) && b2 >= 0x20 && b2 <= 0x2F) {
      // A code on field 2 sets channel 0, which matches neither real channel, so the text after it
      // is ignored until a code of channel 1 selects that again.
      channel_ = c1 == 0x14 ? channel : 0;
      if (channel_ != 1) return;
      switch (b2) {
        case 0x20: enter(Mode::PopOn, t); break;
        case 0x21: if (mode_ != Mode::None && mode_ != Mode::Text) backspace(); break;
        case 0x24:
          if (mode_ != Mode::None && mode_ != Mode::Text)
            for (int c = column_; c < COLUMNS; ++c) target()[row_][c] = 0;
          break;
        case 0x25: case 0x26: case 0x27:
          roll_rows_ = b2 - 0x25 + 2;
          enter(Mode::RollUp, t);
          break;
        case 0x29: enter(Mode::PaintOn, t); break;
        case 0x2A: case 0x2B: mode_ = Mode::Text; break;
        case 0x2C:
          clear(displayed_);
          commit(t);
          break;
        case 0x2D:
          if (mode_ == Mode::RollUp) roll_up();
          else if (mode_ == Mode::PaintOn && row_ < ROWS - 1) { ++row_; column_ = 0; }
          break;
        case 0x2E: clear(hidden_); break;
        case 0x2F:
          // The hidden screen is shown in one step, so the cue starts at this code and not at its
          // characters. The old screen goes to hidden_ and stays there until it is cleared or
          // overwritten.
          std::swap(displayed_, hidden_);
          mode_ = Mode::PopOn;
          commit(t);
          break;
        default: break;
      }
      return;
    }
    if (channel != channel_) {
      // A PAC, mid-row or character code of the other channel selects it.
      channel_ = channel;
    }
    if (channel_ != 1) return;
    if (c1 == 0x17 && b2 >= 0x21 && b2 <= 0x23) {  // tab offsets
      column_ = std::min(COLUMNS - 1, column_ + (b2 - 0x20));
      return;
    }
    if (c1 == 0x11 && b2 >= 0x20 && b2 <= 0x2F) {  // mid-row code: shown as a space
      put(0x20);
      return;
    }
    if (c1 == 0x11 && b2 >= 0x30 && b2 <= 0x3F) {
      put(SPECIAL[b2 - 0x30]);
      return;
    }
    if ((c1 == 0x12 || c1 == 0x13) && b2 >= 0x20 && b2 <= 0x3F) {
      // An extended character replaces the standard one sent before it.
      if (mode_ != Mode::None && mode_ != Mode::Text) backspace();
      put(c1 == 0x12 ? EXTENDED_12[b2 - 0x20] : EXTENDED_13[b2 - 0x20]);
      return;
    }
    if (int row = pac_row(c1, b2)) {
      const int new_row = row - 1;
      if (mode_ == Mode::RollUp && new_row != row_) {
        // The roll-up window moves to the new base row with its text.
        Memory moved{};
        // Rows pushed off the top are lost: with two rows and a move from row_ 14 to 0, only the
        // base row is kept.
        for (int k = 0; k < roll_rows_; ++k) {
          const int from = row_ - k, to = new_row - k;
          if (from >= 0 && to >= 0) moved[to] = displayed_[from];
        }
        displayed_ = moved;
      }
      row_ = new_row;
      // With bit 0x10 set, three bits give an indent in steps of four: b2 0x54 holds 2, so column
      // 8.
      column_ = (b2 & 0x10) ? ((b2 & 0x0E) >> 1) * 4 : 0;
      return;
    }
    // Background and other attribute codes take no place here.
  }
};

double scc_seconds(const std::smatch& m) {
  const int hh = std::stoi(m[1].str()), mm = std::stoi(m[2].str()), ss = std::stoi(m[3].str()),
            ff = std::stoi(m[5].str());
  if (mm > 59 || ss > 59 || ff > 29) return -1;
  int64_t frames = (static_cast<int64_t>(hh) * 3600 + mm * 60 + ss) * 30 + ff;
  // Any separator other than ":" marks drop-frame. 00:01:00;02 is 1802 counted frames less 2, so
  // 1800 frames or 60.06 seconds.
  if (m[4].str() != ":") {
    // Drop-frame: frame numbers 0 and 1 are skipped at each minute except
    // every tenth.
    const int64_t minutes = static_cast<int64_t>(hh) * 60 + mm;
    frames -= 2 * (minutes - minutes / 10);
  }
  return frames / FRAME_RATE;
}

}  // namespace

std::vector<Cue> read_scc(std::string_view raw) {
  if (!is_utf8(raw)) throw CaptionError("SCC file is not UTF-8 text");
  const auto lines = split_lines(without_bom(raw));
  size_t first = 0;
  while (first < lines.size() && trim(lines[first]).empty()) ++first;
  if (first >= lines.size() || trim(lines[first]) != "Scenarist_SCC V1.0")
    throw CaptionError("SCC file without the header \"Scenarist_SCC V1.0\"");
  static const std::regex line_re(R"(^(\d{2}):(\d{2}):(\d{2})([:;.,])(\d{2})(?:[ \t]+(.*))?$)");
  static const std::regex word_re(R"(^[0-9A-Fa-f]{4}$)");
  Decoder decoder;
  double last = 0;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    const std::string line = trim(lines[i]);
    if (line.empty()) continue;
    std::smatch m;
    // A bad time code or word ends the whole read with an error, and no cues are returned. The
    // message counts lines from 1, hence i + 1.
    if (!std::regex_match(line, m, line_re))
      throw CaptionError(fmt::format("SCC line {}: bad time code in \"{}\"", i + 1, line.substr(0, 40)));
    const double t = scc_seconds(m);
    if (t < 0) throw CaptionError(fmt::format("SCC line {}: bad time code in \"{}\"", i + 1, line.substr(0, 40)));
    last = std::max(last, t);
    const std::string words = m[6].str();
    size_t at = 0;
    while (at < words.size()) {
      size_t end = words.find_first_of(" \t", at);
      if (end == std::string::npos) end = words.size();
      const std::string word = words.substr(at, end - at);
      at = words.find_first_not_of(" \t", end);
      if (at == std::string::npos) at = words.size();
      if (word.empty()) continue;
      if (!std::regex_match(word, word_re))
        throw CaptionError(fmt::format("SCC line {}: \"{}\" is not four hex digits", i + 1, word.substr(0, 16)));
      const auto value = static_cast<uint16_t>(std::stoul(word, nullptr, 16));
      // All words of a line share its time code, so a change is timed only to the line it stands
      // in.
      decoder.pair(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF), t);
    }
    decoder.line_done(t);
  }
  decoder.finish(last);
  return decoder.cues;
}

// ---- WebVTT ------------------------------------------------------------------------------

std::string write_webvtt(const std::vector<Cue>& cues) {
  std::string out = "WEBVTT\n\n";
  for (const auto& cue : cues) {
    out += transcoding::format_vtt_time(cue.start) + " --> " + transcoding::format_vtt_time(cue.end) + "\n";
    // A blank line ends a cue in WebVTT. The text goes out as it is, because the readers have
    // escaped it; escaping again would show the entities and the kept style tags as plain text.
    out += cue.text + "\n\n";
  }
  return out;
}

}  // namespace tsg::captions
