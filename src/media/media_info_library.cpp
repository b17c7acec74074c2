// libmediainfo, loaded at run time, the child entry that runs it, and the
// library's version text.
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "platform/child_entry.h"
#include "media/media_info.h"
#include "media/media_info_internal.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>

#include <clocale>
#include <cwchar>
#include <mutex>

namespace tsg::utils {

namespace {
// The few entry points of the library's C interface (wide-character form).
struct MediaInfoLibrary {
  // library() fills all six pointers or throws, so code that gets the table from it need not test
  // them for null. The signatures must match the library's C interface exactly, because the casts
  // in bind() switch off type checking.
  void* (*new_handle)() = nullptr;
  size_t (*open)(void*, const wchar_t*) = nullptr;
  const wchar_t* (*option)(void*, const wchar_t*, const wchar_t*) = nullptr;
  const wchar_t* (*inform)(void*, size_t) = nullptr;
  void (*close)(void*) = nullptr;
  void (*delete_handle)(void*) = nullptr;
};

// Guards the name and the table below. library() holds it through the whole load, so two threads
// that arrive first do not both load and bind.
std::mutex g_library_mutex;
std::string g_library_name = "libmediainfo.so.0";
// Empty until the first successful load. library() hands out a reference into this object, so that
// reference holds only until set_media_info_library() resets it.
std::optional<MediaInfoLibrary> g_library;

// F is deduced from the field passed in, so each symbol is cast to the pointer type declared in
// MediaInfoLibrary. A missing symbol throws with its name, which tells an unsuitable library from
// an absent one.
template <typename F>
void bind(void* handle, const char* symbol, F& target) {
  void* address = ::dlsym(handle, symbol);
  if (!address) throw MediaInfoLibraryError(std::string("libmediainfo lacks ") + symbol);
  target = reinterpret_cast<F>(address);
}

// Loads on first use and returns the stored table afterwards. Throws MediaInfoLibraryError when
// the library or one of its symbols is missing; nothing is stored then, so a later call tries
// again.
const MediaInfoLibrary& library() {
  std::lock_guard<std::mutex> lock(g_library_mutex);
  if (g_library) return *g_library;
  // RTLD_NOW makes unresolved dependencies fail here, where the error can be reported, instead of
  // at a later call. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded
  // after it.
  void* handle = ::dlopen(g_library_name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    throw MediaInfoLibraryError(error ? error : ("cannot load " + g_library_name));
  }
  // Bound in a local copy first, so that g_library never holds a half-filled table when a bind()
  // throws.
  MediaInfoLibrary lib;
  try {
    bind(handle, "MediaInfo_New", lib.new_handle);
    bind(handle, "MediaInfo_Open", lib.open);
    bind(handle, "MediaInfo_Option", lib.option);
    bind(handle, "MediaInfo_Inform", lib.inform);
    bind(handle, "MediaInfo_Close", lib.close);
    bind(handle, "MediaInfo_Delete", lib.delete_handle);
  } catch (...) {
    ::dlclose(handle);
    throw;
  }
  g_library = lib;  // the library stays loaded for the life of the process
  return *g_library;
}

// UTF-8 -> wide characters (UTF-32 here); invalid bytes become U+FFFD.
std::wstring widen(const std::string& text) {
  // Example: the bytes C3 A9 give length 2, the mask 0x7F >> 2 = 0x1F leaves 3 from the lead byte,
  // and (3 << 6) | 0x29 = 0xE9.
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Length 0 marks a byte that cannot start a sequence, such as a stray continuation byte. The
    // second test catches a sequence cut off by the end of the text and keeps text[i + k] below in
    // range.
    if (length == 0 || i + length > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t code = length == 1 ? c : (c & (0x7F >> length));
    bool valid = true;
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    out.push_back(valid ? static_cast<wchar_t>(code) : static_cast<wchar_t>(0xFFFD));
    // After a bad sequence only the lead byte is skipped, so a valid character that begins among
    // the following bytes is still decoded.
    i += valid ? length : 1;
  }
  return out;
}

// The reverse of widen(): encodes each wide character as one to four UTF-8 bytes; null gives an
// empty string. Example: U+20AC falls in the three-byte branch and becomes E2 82 AC.
std::string narrow(const wchar_t* text) {
  std::string out;
  if (!text) return out;
  for (; *text; ++text) {
    char32_t c = static_cast<char32_t>(*text);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// One library handle for one analysis.
class Analysis {
 public:
  // When no handle can be made the constructor throws, and the destructor does not run for an
  // object that was never completed, so close and delete_handle never get a null handle from here.
  explicit Analysis(const MediaInfoLibrary& lib) : lib_(lib), handle_(lib.new_handle()) {
    if (!handle_) throw MediaInfoLibraryError("MediaInfo_New failed");
    lib_.option(handle_, L"Complete", L"1");
    // from_mediainfo_xml() parses what inform() returns, so this output format and that parser
    // have to change together.
    lib_.option(handle_, L"Output", L"OLDXML");
    // Keeps the library from treating numbered files as one sequence, so that only the named file
    // is analysed.
    lib_.option(handle_, L"File_TestContinuousFileNames", L"0");
  }
  ~Analysis() {
    lib_.close(handle_);
    lib_.delete_handle(handle_);
  }
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;

  // The widened temporary lives until the end of the full expression, which covers the call. The
  // library returns 0 when it could not open the source.
  bool open(const std::string& source) { return lib_.open(handle_, widen(source).c_str()) != 0; }
  // The returned text belongs to the library handle; narrow() copies it, so the result outlives
  // this Analysis.
  std::string inform() { return narrow(lib_.inform(handle_, 0)); }

 private:
  const MediaInfoLibrary& lib_;
  void* handle_;
};

// Child entry: runs MediaInfo on "source" and answers {"value": JSON form}
// ({"value": null} when the source cannot be opened).
int get_mediainfo_entry(const nlohmann::json& start_data) {
  ::signal(SIGPIPE, SIG_IGN);  // a parent gone is a failed write, not a signal
  std::setlocale(LC_CTYPE, "C.UTF-8");  // the library converts names by the locale
  const int fd = start_data.value("result_fd", -1);
  const std::string source = start_data.value("source", "");
  // A library that cannot be loaded throws out of here before anything is written, unlike a source
  // that cannot be opened, which is answered with null.
  auto value = get_mediainfo(source);
  // Joined as text because a default nlohmann::json object sorts its keys, which would lose the
  // field order that media_info_to_json_text() keeps.
  std::string text = value ? "{\"value\":" + media_info_to_json_text(*value) + "}" : "{\"value\":null}";
  return send_child_result_text(fd, text) ? 0 : 1;
}

}  // namespace

// The registration runs as a side effect of static initialisation. The extern declaration in the
// internal header gives this const external linkage; without it the name would be private to this
// source.
const bool MEDIAINFO_CHILD_ENTRY_REGISTERED = register_child_entry(MEDIAINFO_CHILD_ENTRY, get_mediainfo_entry);

// Takes effect at the next library() call, which finds the table empty and loads the new name. The
// library loaded earlier is not closed.
void set_media_info_library(const std::string& soname) {
  std::lock_guard<std::mutex> lock(g_library_mutex);
  g_library_name = soname;
  g_library.reset();
}

// Analyses in the calling process and without a time limit; get_media_info_with_timeout() reaches
// it through a child. Absent means the source could not be opened, while a library that fails to
// load throws.
std::optional<MediaInfoCustom> get_mediainfo(const std::string& url) {
  const MediaInfoLibrary& lib = library();
  Analysis analysis(lib);
  if (!analysis.open(url)) return std::nullopt;
  return MediaInfoCustom::from_mediainfo_xml(analysis.inform());
}

void check_mediainfo_existence(const logging::Logger& app_logger) {
  try {
    const MediaInfoLibrary& lib = library();
    Analysis analysis(lib);
    // An empty path is never found: the library loaded and answered, so it works.
    if (!analysis.open("")) return;
  } catch (const std::exception& e) {
    app_logger.error("{}", color_string("Could not find MediaInfo", {colors::RED}));
    (void)e;
    // Rethrows the same exception with its type intact, so the caller decides whether a missing
    // library is fatal.
    throw;
  }
}

// Uses the library's narrow-character functions, so no conversion is needed and the table from
// library() is not involved. Failures raised as std::exception are logged and reported as
// "unknown".
std::string get_mediainfo_version() {
  using NewFn = void* (*)();
  using OptionFn = const char* (*)(void*, const char*, const char*);
  using DeleteFn = void (*)(void*);
  try {
    // The library stays loaded: the metadata readers use it too.
    void* lib = ::dlopen("libmediainfo.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(::dlerror() ? ::dlerror() : "libmediainfo.so.0 not found");
    auto make = reinterpret_cast<NewFn>(::dlsym(lib, "MediaInfoA_New"));
    auto option = reinterpret_cast<OptionFn>(::dlsym(lib, "MediaInfoA_Option"));
    auto destroy = reinterpret_cast<DeleteFn>(::dlsym(lib, "MediaInfoA_Delete"));
    if (!make || !option || !destroy) throw std::runtime_error("MediaInfo symbols not found");
    void* handle = make();
    if (!handle) throw std::runtime_error("MediaInfo instance could not be created");
    const char* text = option(handle, "Info_Version", "");
    // Copied before destroy(), since the text belongs to the library. The empty check comes after
    // destroy(), so the handle is released on that path too.
    std::string version = text ? text : "";
    destroy(handle);
    if (version.empty()) throw std::runtime_error("empty version text");
    return version;
  } catch (const std::exception& e) {
    logging::get_logger("utils.log_listener").error("error getting mediainfo version: {}", e.what());
    return "unknown";
  }
}

}  // namespace tsg::utils
