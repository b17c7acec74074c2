/*
 * Builds the application settings from the [main] section of an INI file and a JSON object of
 * overrides. The constructor opens a temporary log scope, reads the file into section_, fixes the
 * ImageMagick folder, copies the environment and then runs read_keys, whose typed getters go
 * through lookup, where an override beats the file. A missing or unreadable value usually falls
 * back to a default, while one outside its limits throws ConfigError. Many results are also copied
 * to process-wide variables. A finished object can travel as JSON and be rebuilt without the file,
 * after which apply_process_settings sets those variables again.
 */
#include "config.h"

#include "constants.h"
#include "exceptions.h"
#include "logging.h"
#include "utils/files.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program; get_original_env walks it.
extern char** environ;

namespace fs = std::filesystem;

namespace tsg {

namespace {

const logging::Logger& log() { return logging::get_logger("config"); }

// The one section read_file keeps. Section names are compared with their case intact, so [Main]
// does not match, while option names are lower-cased by the parser.
const std::string MAIN_SECTION = "main";
// Options under this name are merged into the other sections and the section itself is left out of
// the parse result. A file holding just [DEFAULT] therefore counts as having no main section.
const std::string DEFAULT_SECTION = "DEFAULT";
// Port asked for the list of running instances. It is separate from lucidlink_port, the base for
// addresses built from configuration.
constexpr int LUCIDLINK_PORTS_SERVICE_PORT = 7776;
// Typed long long because products such as 5000 * MIB = 5242880000 do not fit in 32 bits.
constexpr long long MIB = 1048576;

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The npos test must come first: on a blank text both searches fail and the substr arithmetic
// would be meaningless. For "  ab " b is 2 and e is 3, giving a length of 2.
std::string strip(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string replace_all(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

// The dashed form is used in messages and is the first spelling tried in the file; the underscored
// form is the key of the overrides.
std::string dashed(const std::string& name) { return replace_all(name, '_', '-'); }
std::string underscored(const std::string& name) { return replace_all(name, '-', '_'); }

// A whole decimal number as Python's int() reads it: blanks around, an
// optional sign, digits with single underscores between them.
std::optional<long long> parse_int(const std::string& text) {
  // Digits are copied without their underscores, since strtoll stops at the first one. "1_000"
  // becomes "1000"; "_1", "1__0" and "1_" are refused.
  std::string s = strip(text);
  if (s.empty()) return std::nullopt;
  std::string digits;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') digits += '-';
    i = 1;
  }
  // A lone sign has nothing to convert.
  if (i >= s.size()) return std::nullopt;
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits += c;
      last_digit = true;
    } else if (c == '_' && last_digit && i + 1 < s.size()) {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (!last_digit) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number. A value beyond long long comes back as absent, just like malformed text.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(digits.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0') return std::nullopt;
  return v;
}

// Converts with strtod, yet refuses hexadecimal forms such as "0x10" that strtod would accept. The
// result is absent for blank text, trailing characters ("5s") and values out of range for a double
// ("1e999").
std::optional<double> parse_float(const std::string& text) {
  std::string s = strip(text);
  if (s.empty()) return std::nullopt;
  if (s.find_first_of("xX") != std::string::npos && lower(s).find("inf") == std::string::npos) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

// Case is ignored but surrounding blanks are not, so the caller must pass trimmed text. Values
// from the file already are. An empty text matches neither list and comes back as absent.
std::optional<bool> parse_bool(const std::string& text) {
  std::string s = lower(text);
  if (s == "1" || s == "yes" || s == "true" || s == "on") return true;
  if (s == "0" || s == "no" || s == "false" || s == "off") return false;
  return std::nullopt;
}

// Turns a default into text for the getters' log messages, with a word standing in for an absent
// one.
template <typename T>
std::string show(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("{}", *v);
}

std::string show_bool(const std::optional<bool>& v) {
  if (!v) return "none";
  return *v ? "true" : "false";
}

// Python's repr of a list of texts: ['a', 'b'].
std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// ---- Local HTTP probes ----
struct HttpAnswer {
  // Filled only when libcurl reports success. A 404 or 500 is still an answer here, because the
  // transfer itself completed, so callers that care must test this field.
  long status = 0;
  std::string body;
};

// Write callback for libcurl. It must return the full byte count even when it drops data, since a
// smaller number makes libcurl abort the transfer with a write error.
size_t collect_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<std::string*>(user);
  // The size is tested before the append, so the limit can be passed by one chunk: 1048000 bytes
  // held plus a chunk of 16384 gives 1064384, and later chunks are dropped.
  if (body->size() < 1048576) body->append(data, size * nmemb);
  return size * nmemb;
}

// Plain GET without proxies or redirects. Absent (with `error` filled) when no
// answer came.
std::optional<HttpAnswer> http_get(const std::string& url, long timeout_seconds, std::string* error) {
  // A function-local static is initialised once even if several threads arrive together, which
  // gives the single curl_global_init the handles below depend on.
  static const bool curl_ready = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)curl_ready;
  CURL* curl = curl_easy_init();
  if (!curl) {
    if (error) *error = "could not create an HTTP handle";
    return std::nullopt;
  }
  HttpAnswer answer;
  // Zeroed so that an empty first byte later means libcurl wrote no details. It must stay alive
  // for as long as the handle uses it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Limits the whole request; the next option limits the connection phase, which otherwise has its
  // own, longer default.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  // The pattern "*" matches any host, so proxy variables in the environment such as http_proxy do
  // not divert these probes.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for time-outs, which is needed when other threads may be
  // running.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A redirect is handed back with its own 3xx status, which the health check then treats as a
  // failure.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  // The status has to be read before the cleanup, which destroys the handle.
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The buffer usually has the more precise text; the generic description of the code covers the
    // case where it stayed empty.
    if (error) *error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::nullopt;
  }
  return answer;
}

// "scheme://host[:port]" of a URL (its path, query and fragment dropped).
std::string url_origin(const std::string& url) {
  auto scheme_end = url.find("://");
  size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto host_end = url.find_first_of("/?#", host_start);
  std::string origin = url.substr(0, host_end);
  if (scheme_end == std::string::npos) origin = "http://" + origin;
  return origin;
}

// A colon is taken as the mark of an IPv6 literal, which needs brackets in a URL: "::1" becomes
// "[::1]". The host must therefore be passed without a port. One that already starts with a
// bracket is left alone.
std::string host_for_url(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

// Walks PATH in order and returns the first match, as a shell would. Absent when PATH is unset or
// no directory holds the program.
std::optional<std::string> which(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // By POSIX convention an empty PATH entry means the current directory.
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    // The file type is tested as well because access with X_OK also succeeds on a directory that
    // can be entered. The error_code form keeps an unreadable directory from throwing.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The construction's log file on the `config` logger, and its level (INFO,
// DEBUG once `debug` is read); both undone when the construction ends.
class ConfigLogScope {
 public:
  // The level is saved in the initialiser list, before set_level changes it. A failure to find or
  // open the log file is reported and swallowed, so configuration goes on without the file.
  explicit ConfigLogScope(bool is_edge) : saved_level_(logging::get_level()) {
    logging::set_level(logging::Level::INFO);
    try {
      std::optional<std::string> path;
      // An empty resolver, or one that returns no path, means no log file is attached.
      if (Config::log_file_path_resolver) path = Config::log_file_path_resolver(is_edge);
      if (path) {
        sink_ = std::make_shared<logging::RotatingFileSink>(*path, constants::LOG_FILE_SIZE,
                                                            constants::LOG_FILE_BACKUPS_NUM);
        logging::add_sink(sink_, "config");
      }
    } catch (const std::exception& e) {
      // Goes to stderr because the file that should have held the message could not be set up.
      logging::log_to_stderr(fmt::format("Could not open the configuration log file: {}", e.what()),
                             logging::Level::WARNING);
      // The sink may exist already if attaching it was the step that threw; dropping it tells the
      // destructor there is nothing to detach.
      sink_.reset();
    }
  }
  // Runs on a normal end and also when a ConfigError unwinds the constructor. The sink is detached
  // before it is closed so that the logger does not keep a closed sink.
  ~ConfigLogScope() {
    if (sink_) {
      logging::remove_sink(sink_);
      sink_->close();
    }
    // Also undoes the DEBUG level set by read_keys, so that level lasts only as long as the
    // construction.
    logging::set_level(saved_level_);
  }
  // A copy would detach the sink and restore the level a second time.
  ConfigLogScope(const ConfigLogScope&) = delete;
  ConfigLogScope& operator=(const ConfigLogScope&) = delete;

 private:
  logging::Level saved_level_;
  std::shared_ptr<logging::RotatingFileSink> sink_;
};

// Text of an override value as the getters convert it.
std::optional<std::string> override_text(const nlohmann::json& v) {
  // A JSON null counts as "not given", so lookup goes on to the file.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  // These words are among those parse_bool accepts, so the boolean survives the trip through text.
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  // The rest, such as fractions, arrays and objects, becomes its JSON text: 2.5 gives "2.5", which
  // parse_float can read.
  return v.dump();
}

// Both limits are inclusive and an absent one is not checked. A value outside them is not clamped:
// it throws, with a message that names both limits when both exist. A timeout of 20 with limits 30
// and 3600 gives "timeout must be between 30 and 3600".
void check_bounds(const std::string& name, long long value, std::optional<long long> min_value,
                  std::optional<long long> max_value) {
  std::string key = dashed(name);
  if (min_value && value < *min_value) {
    if (max_value) Config::raise_config_error(fmt::format("{} must be between {} and {}", key, *min_value, *max_value));
    Config::raise_config_error(fmt::format("{} must be at least {}", key, *min_value));
  }
  if (max_value && value > *max_value) {
    if (min_value) Config::raise_config_error(fmt::format("{} must be between {} and {}", key, *min_value, *max_value));
    Config::raise_config_error(fmt::format("{} must be at most {}", key, *max_value));
  }
}

// Makes a key written with nothing after the "=" equal to a key that is not there. A text made of
// blanks, possible in an override, is not empty and is kept.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// ---- JSON transport of fields ----
template <typename T>
void put(nlohmann::json& j, const char* name, const T& v) {
  j[name] = v;
}
// Overload resolution prefers this version for optional fields because it is more specialised. An
// absent value is written as an explicit null, which take reads as "clear it" rather than "not
// sent".
template <typename T>
void put(nlohmann::json& j, const char* name, const std::optional<T>& v) {
  if (v)
    j[name] = *v;
  else
    j[name] = nullptr;
}
// For plain fields a missing or null key leaves the value the object was built with. A value of
// the wrong type makes get throw.
template <typename T>
void take(const nlohmann::json& j, const char* name, T& v) {
  auto it = j.find(name);
  if (it != j.end() && !it->is_null()) v = it->template get<T>();
}
// Optional fields distinguish three cases: a missing key changes nothing, null clears the field,
// and a value replaces it. Without the null case a default could survive on the receiving side
// although the sender had none.
template <typename T>
void take(const nlohmann::json& j, const char* name, std::optional<T>& v) {
  auto it = j.find(name);
  if (it == j.end()) return;
  if (it->is_null())
    v.reset();
  else
    v = it->template get<T>();
}

}  // namespace

// Fields that cross to child processes, in declaration order.
#define TSG_CONFIG_FIELDS(X)                                                                                      \
  X(app_id) X(tarnel_url) X(auth_token) X(storage_id) X(transcode_worker) X(transcoder_id) X(root_collection_id) \
  X(access_group_id) X(sleep_time) X(single_instance) X(timeout) X(session_timeout) X(rate_limit_remaining_minimum) \
  X(monitor_scan_directory_interval) X(prio_scan_interval) X(max_transcoding_jobs)                               \
  X(growing_files_threshold_override) X(missing_files_queue_size) X(missing_files_time_threshold)                \
  X(file_ingest_timeout) X(extract_mediainfo_timeout) X(fast_extract_mediainfo_timeout)                          \
  X(scanner_concurrency_value) X(ingest_concurrency_value) X(file_monitor_concurrency_value)                     \
  X(checksum_max_workers) X(crashed_requests_max_retries) X(crashed_requests_interval)                          \
  X(proxy_uploads_max_retries) X(proxy_uploads_interval) X(upload_chunk_size) X(download_chunk_size)             \
  X(upload_retry_timeout) X(file_upload_parallel_uploads_num) X(file_upload_parallel_upload_threads_num)         \
  X(file_download_parallel_downloads_num) X(file_download_parallel_downloads_threads_num)                        \
  X(disable_gcs_parallel_upload) X(prefer_multiprocessing_for_multipart_uploads)                                 \
  X(auto_generate_filename_for_remote_upload) X(enable_delete_source_file_set_after_download)                    \
  X(remove_folder_name_end_spaces_on_download) X(remove_folder_name_start_spaces_on_download)                    \
  X(enable_checksum_calculation) X(enable_mtime_comparison) X(forbidden_dirs)                                    \
  X(title_includes_extension_override) X(filename_is_external_id_override) X(no_data_read_during_scan)          \
  X(log_scan_result) X(active_collection_map_monitor) X(custom_proxy_suffixes) X(edit_proxy_suffix)              \
  X(enable_iptc_exif_metadata_extraction) X(additional_metadata_extraction) X(image_extensions_override)        \
  X(video_extensions_override) X(audio_extensions_override) X(stornext_url) X(stornext_username)                 \
  X(stornext_password) X(stornext_verify_cert) X(enable_lucidlink_upload_api) X(lucidlink_mount_points)          \
  X(lucidlink_host) X(lucidlink_port) X(lucidlink_instances) X(lucidlink_instance_urls) X(proxy_resolution)      \
  X(proxy_bitrate) X(video_encoder) X(edit_proxy_video_encoder) X(edit_proxy_audio_encoder)                      \
  X(video_stream_overrides) X(image_convert_profiles) X(keyframe_storage_id) X(proxy_storage_id)                 \
  X(keyframes_and_proxy_creation_priority) X(local_transcoders) X(redline_binary) X(redline_export_preset)       \
  X(redline_preset_file) X(redline_gpu_platform) X(editready_binary) X(editready_preset)                         \
  X(vantage_transcode_skip_nicknames) X(vantage_transcode_lowres_nicknames)                                      \
  X(vantage_transcode_keyframe_nicknames) X(vantage_transcode_keyframe_map_nicknames)                            \
  X(imagemagick_layer_extensions) X(imagemagick_white_balance_extensions) X(raw_image_extensions)                \
  X(use_embedded_raw_images) X(image_extensions_requiring_download) X(max_image_download_file_size)              \
  X(ffmpg_hdr_color_primaries) X(enable_hdr_to_sdr_keyframe_conversion)                                         \
  X(force_soft_link_on_all_watch_folder_transcoders) X(image_magick_config) X(use_file_cache_proxy)              \
  X(file_cache_url) X(cache_proxy_buffer_multiplier) X(extract_metadata_chunk_size) X(sqlite_journal_mode)       \
  X(sqlite_wal_checkpoint_interval) X(sqlite_max_variable_number) X(data_location) X(debug) X(debug_db)          \
  X(debug_performance) X(debug_stats_filter_time) X(debug_process_logging) X(use_colors) X(log_filename)         \
  X(log_max_bytes) X(log_backup_count) X(app_log_rotation_interval_min) X(app_log_backup_count)                  \
  X(enable_upload_timeout) X(resolve_faulty_files) X(mediainfo_dll_directory) X(original_env) X(shell)           \
  X(is_edge_transcoder_binary) X(cmd_args)

// Replaceable hook that ConfigLogScope calls to learn where the log of the construction goes. An
// absent result turns the file off.
std::function<std::optional<std::string>(bool)> Config::log_file_path_resolver = [](bool is_edge_transcoder) {
  return utils::get_base_app_log_file_path(std::nullopt, is_edge_transcoder);
};

// ---------------------------------------------------------------------------
// INI dialect
// ---------------------------------------------------------------------------
namespace ini {

// Collects the raw lines of each option first and joins them at the end, because blank and
// indented lines may still extend a value. Repeated sections, repeated options, options before the
// first header and lines without a delimiter throw ConfigError; source appears only in those
// messages.
std::map<std::string, std::map<std::string, std::string>> parse(const std::string& text, const std::string& source) {
  using Lines = std::vector<std::string>;
  std::map<std::string, std::map<std::string, Lines>> sections;
  std::vector<std::string> order;
  std::set<std::string> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_options;
  // Points into the sections map. Inserting into a std::map does not move existing elements, so
  // the pointer stays valid as sections are added.
  std::map<std::string, Lines>* cursect = nullptr;
  std::string sectname;
  // Empty means that no option is open, so neither blank nor indented lines have anything to
  // extend.
  std::string optname;
  // Indentation of the last line that was not a continuation. A line indented deeper than this
  // belongs to the open option.
  size_t indent_level = 0;
  // Malformed lines are gathered so that one error can list them together; the other errors stop
  // the reading at once.
  std::vector<int> bad_lines;

  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    // getline removes only the line feed, so files with Windows line ends leave a carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string value = strip(line);
    // Only whole-line comments exist. In "a = b # c" the value is "b # c".
    bool comment = !value.empty() && (value[0] == '#' || value[0] == ';');
    if (comment) value.clear();
    if (value.empty()) {
      // A blank line may belong to a multi-line value; a comment line does not.
      if (!comment && cursect && !optname.empty()) (*cursect)[optname].push_back("");
      continue;
    }
    size_t cur_indent = line.find_first_not_of(" \t\f\v");
    // This test comes before the ones for headers and options, so an indented "[x]" or "y = 1"
    // under an open option is part of its value. "key = a" followed by "  b" gives "a" and "b" on
    // two lines. A tab counts as one column.
    if (cursect && !optname.empty() && cur_indent > indent_level) {
      (*cursect)[optname].push_back(value);  // continuation line
      continue;
    }
    indent_level = cur_indent;
    // The name runs to the last bracket, so "[a]b]" names the section "a]b", and text after that
    // bracket is ignored. "[]" has no name, fails this test and is treated as an option line.
    if (value.front() == '[' && value.find(']', 1) != std::string::npos && value.rfind(']') > 1) {
      std::string name = value.substr(1, value.rfind(']') - 1);
      if (seen_sections.count(name))
        throw ConfigError(fmt::format("While reading from '{}' [line {:2}]: section '{}' already exists", source,
                                      lineno, name));
      seen_sections.insert(name);
      if (!sections.count(name)) order.push_back(name);
      cursect = &sections[name];
      sectname = name;
      // Closes the open option, so an indented line after the header cannot be appended to a
      // value.
      optname.clear();
      continue;
    }
    if (!cursect)
      throw ConfigError(fmt::format("File contains no section headers.\nfile: '{}', line: {}", source, lineno));
    auto delim = value.find_first_of("=:");
    if (delim == std::string::npos || strip(value.substr(0, delim)).empty()) {
      bad_lines.push_back(lineno);
      // Closing the option here keeps lines indented under the malformed one from being added to
      // the option before it.
      optname.clear();
      continue;
    }
    // Option names are stored in lower case, so "Timeout" and "timeout" in one section count as a
    // repeat, and lookups must use lower case too.
    std::string key = lower(strip(value.substr(0, delim)));
    if (seen_options.count({sectname, key}))
      throw ConfigError(fmt::format("While reading from '{}' [line {:2}]: option '{}' in section '{}' already exists",
                                    source, lineno, key, sectname));
    seen_options.insert({sectname, key});
    (*cursect)[key] = Lines{strip(value.substr(delim + 1))};
    optname = key;
  }
  if (!bad_lines.empty()) {
    std::string msg = fmt::format("Source contains parsing errors: '{}'", source);
    for (int n : bad_lines) msg += fmt::format("\n\t[line {:2}]", n);
    throw ConfigError(msg);
  }

  std::map<std::string, std::map<std::string, std::string>> out;
  // Trailing blank lines are dropped here but inner ones are kept: the lines "a", "", "b", "" give
  // "a", an empty line and "b".
  auto join = [](const Lines& lines) {
    std::string v;
    for (size_t i = 0; i < lines.size(); ++i) v += (i ? "\n" : "") + lines[i];
    auto end = v.find_last_not_of(" \t\r\n\f\v");
    return end == std::string::npos ? std::string() : v.substr(0, end + 1);
  };
  std::map<std::string, std::string> defaults;
  if (sections.count(DEFAULT_SECTION))
    for (auto& [k, v] : sections[DEFAULT_SECTION]) defaults[k] = join(v);
  for (auto& [name, options] : sections) {
    if (name == DEFAULT_SECTION) continue;
    auto& target = out[name];
    // Starting from the defaults and then writing the section's own options lets the section win.
    // Interpolation in [main] can therefore refer to options of [DEFAULT].
    target = defaults;
    for (auto& [k, v] : options) target[k] = join(v);
  }
  return out;
}

namespace {
// Expands %(name)s references and turns "%%" into "%", appending to out as it moves through the
// text. A referenced value that holds references of its own is expanded by recursion.
void interpolate_some(const std::map<std::string, std::string>& section, const std::string& key,
                      const std::string& raw, std::string& out, int depth) {
  // Stops circular references: an option that refers to itself starts at depth 1 and throws on
  // reaching depth 11.
  if (depth > 10)
    throw ConfigError(fmt::format("Recursion limit exceeded in value substitution: option '{}' in section '{}' "
                                  "contains an interpolation key which cannot be substituted in 10 steps.",
                                  key, MAIN_SECTION));
  std::string rest = raw;
  while (!rest.empty()) {
    auto p = rest.find('%');
    if (p == std::string::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, p);
    rest = rest.substr(p);
    // A percent sign at the very end yields the null character and so ends in the error branch
    // below.
    char c = rest.size() > 1 ? rest[1] : '\0';
    if (c == '%') {
      out += '%';
      rest = rest.substr(2);
    } else if (c == '(') {
      auto close = rest.find(')');
      // Refuses a missing bracket, an empty name (close is 2) and a missing "s". For "%(dir)s/x"
      // close is 5, the name is the 3 characters from position 2, and reading resumes at 7 with
      // "/x".
      if (close == std::string::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
        throw ConfigError(
            fmt::format("bad interpolation variable reference in option '{}' of section '{}'", key, MAIN_SECTION));
      std::string var = lower(rest.substr(2, close - 2));
      rest = rest.substr(close + 2);
      // The name is searched in the file's options only; overrides take no part in interpolation.
      auto it = section.find(var);
      if (it == section.end())
        throw ConfigError(fmt::format("Bad value substitution: option '{}' in section '{}' contains an "
                                      "interpolation key '{}' which is not a valid option name.",
                                      key, MAIN_SECTION, var));
      // Plain values are appended directly, so only values with a percent sign use up a level of
      // depth.
      if (it->second.find('%') != std::string::npos)
        interpolate_some(section, var, it->second, out, depth + 1);
      else
        out += it->second;
    } else {
      throw ConfigError(fmt::format("'%' must be followed by '%' or '(' in option '{}' of section '{}'", key,
                                    MAIN_SECTION));
    }
  }
}
}  // namespace

// Entry point that starts the depth count at 1. On an error it throws, so no half-expanded text
// reaches the caller.
std::string interpolate(const std::map<std::string, std::string>& section, const std::string& key,
                        const std::string& raw) {
  std::string out;
  interpolate_some(section, key, raw, out, 1);
  return out;
}

}  // namespace ini

// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------
std::map<std::string, std::string> get_original_env() {
  std::map<std::string, std::string> env;
  // The pointer itself is tested too, since environ can be null after the environment has been
  // cleared.
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Only the first "=" separates name from value, so values may contain more of them.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The returned copy gets the saved library path when there is one, and otherwise has no
  // LD_LIBRARY_PATH at all, even if this process has it set. The environment of the process itself
  // is not changed.
  auto orig = env.find("LD_LIBRARY_PATH_ORIG");
  if (orig != env.end())
    env["LD_LIBRARY_PATH"] = orig->second;
  else
    env.erase("LD_LIBRARY_PATH");
  return env;
}

// ---------------------------------------------------------------------------
// Static helpers
// ---------------------------------------------------------------------------
std::vector<std::string> Config::get_list(const std::string& value, const std::string& separator) {
  std::vector<std::string> items;
  // Searching for an empty separator would succeed at the same position for ever, so this case
  // returns the trimmed text as a single item.
  if (separator.empty()) {
    std::string s = strip(value);
    if (!s.empty()) items.push_back(s);
    return items;
  }
  size_t start = 0;
  while (true) {
    auto pos = value.find(separator, start);
    std::string item = strip(value.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    // Empty items are dropped: "a,, b ," gives "a" and "b". The result can therefore be shorter
    // than the number of separators suggests.
    if (!item.empty()) items.push_back(item);
    if (pos == std::string::npos) break;
    start = pos + separator.size();
  }
  return items;
}

// Inclusive limits like check_bounds, but the outcome is returned instead of thrown.
bool Config::validate_integer_range(long long value, std::optional<long long> min_value,
                                    std::optional<long long> max_value) {
  if (min_value && value < *min_value) return false;
  if (max_value && value > *max_value) return false;
  return true;
}

// Passes the path through when it exists and gives nothing otherwise, so a caller can store the
// result directly. Files and directories both count, and silent only suppresses the log message.
std::optional<std::string> Config::path_exists(const std::string& key_name, const std::optional<std::string>& path,
                                               bool silent) {
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  // With the error_code form, a path that cannot be examined is reported as not existing instead
  // of throwing.
  if (fs::exists(*path, ec)) return path;
  if (!silent) log().error("{}: \"{}\" non existing path!", dashed(key_name), *path);
  return std::nullopt;
}

// Logs before it throws, so the message reaches the configuration log while ConfigLogScope is
// still alive. It does not return, and callers rely on that: get_required_param dereferences its
// value right after the check.
void Config::raise_config_error(const std::string& message) {
  log().error("Failed to configure application: {}", message);
  throw ConfigError(message);
}

std::optional<std::vector<std::string>> Config::get_vantage_nicknames(const std::optional<std::string>& value,
                                                                      const std::string& key_name) {
  (void)key_name;
  // A blank value gives an absent list. As the defaults passed in read_keys apply only to a
  // missing key, writing the key with no value is how a default nickname is switched off.
  if (!value || strip(*value).empty()) return std::nullopt;
  return get_list(*value, ";");
}

// ---------------------------------------------------------------------------
// Lookup and getters
// ---------------------------------------------------------------------------
std::optional<std::string> Config::lookup(const std::string& name, bool* from_override) {
  // Set first so that the flag is defined on each way out, including when nothing is found.
  if (from_override) *from_override = false;
  // Callers may use either spelling: read_keys asks for both "debug_db" and "hdr-color-primaries".
  std::string under = underscored(name);
  auto it = cmd_args.find(under);
  if (it != cmd_args.end()) {
    // An override is returned as it stands, without interpolation, so a percent sign in it is an
    // ordinary character.
    if (auto text = override_text(*it)) {
      if (from_override) *from_override = true;
      return text;
    }
  }
  // The dashed spelling wins when the file contains both.
  for (const std::string& key : {lower(dashed(name)), lower(under)}) {
    auto found = section_.find(key);
    if (found == section_.end()) continue;
    try {
      // Expansion happens when a key is read, so a bad reference in an option that is not looked
      // up causes no error.
      return ini::interpolate(section_, key, found->second);
    } catch (const ConfigError& e) {
      // Passing the error on through raise_config_error adds the log entry. That call throws, so
      // the second spelling is not tried after a failure.
      raise_config_error(e.what());
    }
  }
  return std::nullopt;
}

std::string Config::get_required_param(const std::string& name) {
  auto value = lookup(name);
  // Blank text counts as missing, but the text that is returned has not been trimmed.
  if (!value || strip(*value).empty()) raise_config_error(fmt::format("{} is missing or empty!", dashed(name)));
  return *value;
}

// Three outcomes: a missing key gives the default with a debug message, text that is no integer
// gives the default with an error message, and a number outside the limits throws. The default is
// not checked against the limits. The result is empty only if there was no default, so a caller
// may dereference it directly when it passed one.
std::optional<long long> Config::get_integer_param(const std::string& name, std::optional<long long> default_value,
                                                   std::optional<long long> min_value,
                                                   std::optional<long long> max_value) {
  auto raw = lookup(name);
  if (!raw) {
    log().debug("\"{}\" value is not specified. Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  auto value = parse_int(*raw);
  if (!value) {
    log().error("\"{}\" value is not a valid integer! Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  check_bounds(name, *value, min_value, max_value);
  return value;
}

// Follows the same policy as get_integer_param. The limits are compared here because check_bounds
// works on whole numbers.
std::optional<double> Config::get_float_param(const std::string& name, std::optional<double> default_value,
                                              std::optional<double> min_value, std::optional<double> max_value) {
  auto raw = lookup(name);
  if (!raw) {
    log().debug("\"{}\" value is not specified. Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  auto value = parse_float(*raw);
  if (!value) {
    log().error("\"{}\" value is not a valid float! Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  std::string key = dashed(name);
  if (min_value && *value < *min_value) {
    if (max_value) raise_config_error(fmt::format("{} must be between {} and {}", key, *min_value, *max_value));
    raise_config_error(fmt::format("{} must be at least {}", key, *min_value));
  }
  if (max_value && *value > *max_value) {
    if (min_value) raise_config_error(fmt::format("{} must be between {} and {}", key, *min_value, *max_value));
    raise_config_error(fmt::format("{} must be at most {}", key, *max_value));
  }
  return value;
}

// The default applies only when the key is missing. A key with nothing after "=" yields an empty
// string, which many callers turn into an absent value with non_empty.
std::optional<std::string> Config::get_string_param(const std::string& name, std::optional<std::string> default_value) {
  auto raw = lookup(name);
  if (!raw) return default_value;
  return raw;
}

std::optional<bool> Config::get_boolean_param(const std::string& name, std::optional<bool> default_value) {
  auto raw = lookup(name);
  if (!raw) {
    log().debug("\"{}\" value is not specified. Default: {}", dashed(name), show_bool(default_value));
    return default_value;
  }
  // Text that is no known boolean word is logged as an error and replaced by the default; it does
  // not stop the start.
  auto value = parse_bool(*raw);
  if (!value) {
    log().error("\"{}\" value is not a valid boolean! Default: {}", dashed(name), show_bool(default_value));
    return default_value;
  }
  return value;
}

std::optional<std::vector<long long>> Config::get_integer_list(const std::string& name,
                                                               std::optional<long long> min_value,
                                                               std::optional<long long> max_value,
                                                               std::optional<std::vector<long long>> default_value,
                                                               const std::string& separator) {
  auto raw = get_string_param(name);
  if (!raw) return default_value;
  // A key that is present but blank gives the default if there is one and otherwise an empty list.
  if (strip(*raw).empty()) return default_value ? default_value : std::vector<long long>{};
  std::vector<long long> values;
  // Problems are collected so that one exception names them together. With limits 0 and 999, "0,
  // x, 1200" reports both "x" and the value above the limit.
  std::vector<std::string> errors;
  for (const auto& item : get_list(*raw, separator)) {
    auto v = parse_int(item);
    if (!v) {
      errors.push_back(fmt::format("invalid literal for int() with base 10: '{}'", item));
      continue;
    }
    if (min_value && *v < *min_value) {
      errors.push_back(max_value ? fmt::format("{} values must be between {} and {}", name, *min_value, *max_value)
                                 : fmt::format("{} values must be larger than {}", name, *min_value));
      continue;
    }
    if (max_value && *v > *max_value) {
      errors.push_back(min_value ? fmt::format("{} values must be between {} and {}", name, *min_value, *max_value)
                                 : fmt::format("{} values must be less than {}", name, *max_value));
      continue;
    }
    values.push_back(*v);
  }
  if (!errors.empty())
    raise_config_error(fmt::format("errors parsing integer list {}: {}", *raw, fmt::join(errors, ",")));
  return values;
}

// ---------------------------------------------------------------------------
// Post-processing setters
// ---------------------------------------------------------------------------
void Config::set_proxy_resolution(const std::optional<std::string>& text) {
  // Unset or blank text keeps the value the field already has.
  if (!text || strip(*text).empty()) return;
  const auto& range = constants::TRANSCODING_RESOLUTION_RANGE;
  std::string s = *text;
  auto x = s.find('x');
  std::optional<long long> width, height;
  // Requires exactly one lower-case "x": "1280x720" splits into 1280 and 720, while "1280X720" and
  // "1x2x3" leave both numbers absent.
  if (x != std::string::npos && s.find('x', x + 1) == std::string::npos) {
    width = parse_int(s.substr(0, x));
    height = parse_int(s.substr(x + 1));
  }
  if (!width || !height) {
    // Text that cannot be read keeps the current resolution, whereas a readable one outside the
    // range below stops the configuration.
    log().error("Wrong proxy-resolution value. Default: {}x{}", proxy_resolution.first, proxy_resolution.second);
    return;
  }
  if (*width < range.min.width || *width > range.max.width || *height < range.min.height ||
      *height > range.max.height)
    raise_config_error(fmt::format("proxy-resolution should be between {}x{} and {}x{}", range.min.width,
                                   range.min.height, range.max.width, range.max.height));
  // The range test above has to come before this narrowing to int.
  proxy_resolution = {static_cast<int>(*width), static_cast<int>(*height)};
}

void Config::set_forbidden_dirs(const std::optional<std::string>& text) {
  if (!text || strip(*text).empty()) {
    // Absent means that the setting was not given. If it was given, the set exists even when each
    // entry was skipped.
    forbidden_dirs.reset();
    return;
  }
  std::set<std::string> dirs;
  for (const auto& entry : get_list(*text, ";")) {
    // Relative entries are skipped without a message.
    if (entry.empty() || entry.front() != '/') continue;
    // Purely textual: the disk is not consulted and links are not resolved. "/a/./b/../c/" becomes
    // "/a/c/" and then loses its final slash, so different spellings of a folder collapse to one
    // entry.
    std::string normal = fs::path(entry).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    dirs.insert(normal);
  }
  forbidden_dirs = std::move(dirs);
}

// ---------------------------------------------------------------------------
// Probes
// ---------------------------------------------------------------------------
std::vector<std::string> Config::get_lucidlink_instances() {
  // Each failure ends in a warning and an empty list, which read_keys takes as the signal to build
  // the addresses from lucidlink_port and lucidlink_instances.
  std::vector<std::string> urls;
  std::string host = host_for_url(lucidlink_host);
  std::string error;
  auto answer = http_get(fmt::format("http://{}:{}/v1", host, LUCIDLINK_PORTS_SERVICE_PORT), 1, &error);
  if (!answer) {
    log().warning("failed to get lucidlink instances: {}", error);
    return urls;
  }
  try {
    auto body = nlohmann::json::parse(answer->body);
    // Throws when the key is missing or the body is no object; the handler below deals with that
    // as it does with invalid JSON.
    const auto& ports = body.at("ports");
    for (const auto& port : ports) {
      // Ports may arrive as text or as numbers. Calling dump on a string would put quotes into the
      // address.
      std::string p = port.is_string() ? port.get<std::string>() : port.dump();
      urls.push_back(fmt::format("http://{}:{}", host, p));
    }
  } catch (const std::exception& e) {
    log().warning("failed to get lucidlink instances: {}", e.what());
    // Drops addresses gathered before the error, so the caller sees a full list or none.
    urls.clear();
  }
  return urls;
}

bool Config::test_file_cache_proxy(int max_retries, double sleep_time) {
  std::string url = url_origin(file_cache_url) + "/health/";
  // max_retries counts the attempts after the first one: a value of 2 means up to three requests
  // with two pauses, each request limited to 10 seconds.
  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    if (attempt > 0 && sleep_time > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(sleep_time));
    std::string error;
    auto answer = http_get(url, 10, &error);
    if (answer && answer->status == 200) return true;
    if (answer)
      log().debug("file cache proxy health check answered {}", answer->status);
    else
      log().debug("file cache proxy health check failed: {}", error);
  }
  return false;
}

// A failure is logged and nothing more, so an uncleaned cache does not stop the start. Here any
// 2xx status is a success, unlike the health check, which wants exactly 200.
void Config::clear_file_cache() {
  std::string error;
  auto answer = http_get(url_origin(file_cache_url) + "/cleanup/all/", 10, &error);
  if (!answer || answer->status < 200 || answer->status >= 300) log().error("failed to clean file cache");
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
Config::Config(const nlohmann::json& overrides, bool is_edge, std::nullptr_t)
    : is_edge_transcoder_binary(is_edge), cmd_args(overrides.is_object() ? overrides : nlohmann::json::object()) {}

// The delegated constructor has already filled cmd_args, replacing anything but an object with an
// empty object, so the key tests below work on an object.
Config::Config(const std::string& config_path, const nlohmann::json& overrides, bool is_edge)
    : Config(overrides, is_edge, nullptr) {
  // Must be settled before the log scope opens, because it selects the log file. The override can
  // switch the flag on but not off.
  if (cmd_args.contains("is_edge_transcoder_binary") && cmd_args["is_edge_transcoder_binary"].is_boolean())
    is_edge_transcoder_binary = is_edge_transcoder_binary || cmd_args["is_edge_transcoder_binary"].get<bool>();
  // Lives until the constructor ends, so it covers the file, the keys and the probes.
  ConfigLogScope log_scope(is_edge_transcoder_binary);

  if (cmd_args.contains("shell") && cmd_args["shell"].is_boolean()) shell = cmd_args["shell"].get<bool>();
  read_file(config_path);

  // ImageMagick configuration folder, inherited by children and outside programs.
  std::optional<std::string> magick;
  // Read straight from the file's options instead of through lookup: overrides do not apply here,
  // and only the dashed spelling is found.
  auto key = section_.find("image-magick-config");
  if (key != section_.end()) {
    std::string value;
    try {
      value = ini::interpolate(section_, key->first, key->second);
    } catch (const ConfigError& e) {
      raise_config_error(e.what());
    }
    magick = path_exists("image-magick-config", value);
  }
#if defined(__linux__) || defined(__FreeBSD__)
  // The built-in folder is tried silently, as its absence is no configuration mistake.
  if (!magick) magick = path_exists("image-magick-config", DEFAULT_IMAGE_MAGICK_CONFIG_DIR, true);
#endif
  image_magick_config = magick;
  // The last argument replaces an inherited value. This has to precede get_original_env so that
  // the saved environment contains the variable too.
  if (magick) ::setenv("MAGICK_CONFIGURE_PATH", magick->c_str(), 1);

  original_env = get_original_env();
  read_keys();
}

// A missing or unreadable file is not an error by itself. What matters is whether a main section
// was found and, if not, whether the overrides suffice.
void Config::read_file(const std::string& config_path) {
  std::string text;
  bool readable = false;
  if (!config_path.empty()) {
    std::error_code ec;
    // Keeps out directories, which some platforms let a stream open although they cannot be read.
    if (fs::is_regular_file(config_path, ec)) {
      std::ifstream in(config_path, std::ios::binary);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        readable = !in.bad();
      }
    }
  }
  if (readable) {
    std::map<std::string, std::map<std::string, std::string>> sections;
    try {
      sections = ini::parse(text, config_path);
    } catch (const ConfigError& e) {
      raise_config_error(e.what());
    }
    // The other sections have been parsed, so their mistakes still raise errors, but their options
    // are dropped.
    auto main = sections.find(MAIN_SECTION);
    if (main != sections.end()) {
      section_ = main->second;
      has_section_ = true;
    }
  }
  if (!has_section_) {
    // Without a main section these four overrides must be present and not null. storage_id is
    // demanded here even for a transcode worker, although read_keys would let one do without it.
    for (const char* required : {"tarnel_url", "app_id", "auth_token", "storage_id"}) {
      if (!cmd_args.contains(required) || cmd_args[required].is_null())
        raise_config_error("Config file does not exists or empty!");
    }
    section_.clear();
  }
}

// The order matters, since several defaults and limits depend on keys read earlier. Dereferencing
// a getter's result directly is valid only because a default is passed; a new key without one must
// stay optional. The upper-case names are the process-wide copies of the fields.
void Config::read_keys() {
  const auto& C = *this;
  (void)C;
  // Logging first: `debug` sets the level and the default of app_log_backup_count.
  debug = *get_boolean_param("debug", false);
  DEBUG = debug;
  // ConfigLogScope puts the old level back at the end of the construction, so this affects only
  // messages logged during it.
  if (debug) logging::set_level(logging::Level::DEBUG);
  debug_db = *get_boolean_param("debug_db", false);
  DEBUG_DB = debug_db;
  debug_performance = *get_boolean_param("debug_performance", false);
  DEBUG_PERFORMANCE = debug_performance;
  debug_stats_filter_time = *get_float_param("debug_stats_filter_time", 1.0);
  DEBUG_STATS_FILTER_TIME = debug_stats_filter_time;
  debug_process_logging = *get_boolean_param("debug_process_logging", false);
  DEBUG_PROCESS_LOGGING = debug_process_logging;
  use_colors = *get_boolean_param("log_use_colors", false);
  USE_COLORS = use_colors;
  log_filename = non_empty(get_string_param("log_filename"));
  // The default is 100 MiB and the lowest accepted size 10 MiB.
  log_max_bytes = *get_integer_param("log_max_bytes", 104857600, 10485760);
  log_backup_count = *get_integer_param("log_backup_count", 3, 2);
  app_log_rotation_interval_min = *get_integer_param("app_log_rotation_interval_min", 15, 1);
  app_log_backup_count = *get_integer_param("app_log_backup_count", debug ? 12 : 3, 2);

  // StorNext.
  stornext_url = non_empty(get_string_param("stornext_url"));
  STORNEXT_URL = stornext_url;
  stornext_username = non_empty(get_string_param("stornext_username"));
  STORNEXT_USERNAME = stornext_username;
  stornext_password = non_empty(get_string_param("stornext_password"));
  STORNEXT_PASSWORD = stornext_password;
  stornext_verify_cert = *get_boolean_param("stornext_verify_cert", true);
  STORNEXT_VERIFY_CERT = stornext_verify_cert;

  // MediaInfo.
  no_data_read_during_scan = *get_boolean_param("no_data_read_during_scan", false);
  NO_DATA_READ_DURING_SCAN = no_data_read_during_scan;
  // Read before file_ingest_timeout, which is raised further down if it is too short for this
  // value.
  extract_mediainfo_timeout = *get_integer_param("extract_mediainfo_timeout", 60, 1, 3600);
  EXTRACT_MEDIAINFO_TIMEOUT = extract_mediainfo_timeout;
  fast_extract_mediainfo_timeout = *get_float_param("fast_extract_mediainfo_timeout",
                                                    constants::FAST_EXTRACT_MEDIAINFO_TIMEOUT, 0.0, 3600.0);
  FAST_EXTRACT_MEDIAINFO_TIMEOUT = fast_extract_mediainfo_timeout;

  // HTTP time-outs and transfer sizes.
  timeout = *get_integer_param("timeout", constants::DEFAULT_TIMEOUT, 30, 3600);
  TIMEOUT = timeout;
  enable_upload_timeout = *get_boolean_param("enable_upload_timeout", false);
  UPLOAD_TIMEOUT_ENABLED = enable_upload_timeout;
  session_timeout = *get_integer_param("session_timeout", 300);
  SESSION_TIMEOUT = session_timeout;
  // Accepts 5242880 to 5242880000 bytes, that is 5 to 5000 MiB; the download size below has the
  // same limits.
  upload_chunk_size =
      *get_integer_param("upload_chunk_size", constants::DEFAULT_UPLOAD_CHUNK_SIZE, 5 * MIB, 5000 * MIB);
  UPLOAD_CHUNK_SIZE = upload_chunk_size;
  download_chunk_size =
      *get_integer_param("download_chunk_size", constants::DEFAULT_DOWNLOAD_CHUNK_SIZE, 5 * MIB, 5000 * MIB);
  DOWNLOAD_CHUNK_SIZE = download_chunk_size;
  upload_retry_timeout = *get_integer_param("upload_retry_timeout", constants::DEFAULT_UPLOAD_RETRY_TIMEOUT, 0);
  // Zero is accepted and kept in the field, but the process-wide copy then takes the default. The
  // rate limit below treats zero the same way.
  UPLOAD_RETRY_TIMEOUT = upload_retry_timeout ? upload_retry_timeout : constants::DEFAULT_UPLOAD_RETRY_TIMEOUT;
  rate_limit_remaining_minimum = *get_integer_param("rate_limit_remaining_minimum", 50);
  RATE_LIMIT_REMAINING_MINIMUM = rate_limit_remaining_minimum ? rate_limit_remaining_minimum : 50;

  // Mode, then the required keys.
  transcode_worker = *get_boolean_param("transcode_worker", false);
  transcoder_id = non_empty(get_string_param("transcoder_id"));
  app_id = get_required_param("app_id");
  tarnel_url = get_required_param("tarnel_url");
  auth_token = get_required_param("auth_token");
  // A transcode worker may run without a storage, which is stored as an empty string; in the other
  // mode a missing one stops the start.
  if (transcode_worker)
    storage_id = get_string_param("storage_id").value_or("");
  else
    storage_id = get_required_param("storage_id");
  IS_EDGE_TRANSCODER = is_edge_transcoder_binary;

  root_collection_id = non_empty(get_string_param("root_collection_id"));
  access_group_id = non_empty(get_string_param("access_group_id"));
  sleep_time = *get_integer_param("sleep_time", 5, 1);
  single_instance = *get_boolean_param("single_instance", true);
  monitor_scan_directory_interval = *get_integer_param("monitor_scan_directory_interval", 10, 1);
  // A lower bound of 1: 0 or less would make the priority scanner spin.
  prio_scan_interval = *get_integer_param("priority_scan_interval", 1, 1);
  max_transcoding_jobs = *get_integer_param("max_transcoding_jobs", 5, 1);
  // Has no default, so the field stays absent unless the key is set to a valid number.
  growing_files_threshold_override = get_integer_param("growing_files_threshold_override");
  missing_files_queue_size = *get_integer_param("missing_files_queue_size", 500, 100, 1000000);
  missing_files_time_threshold = *get_integer_param("missing_files_time_threshold", 60, 0);

  file_ingest_timeout = *get_integer_param("file_ingest_timeout", 600, 300, 18000);
  // Ingest gets at least five times the extraction time: an extraction limit of 600 raises the
  // default 600 to 3000. The largest result, 5 * 3600 = 18000, equals the upper limit above, so
  // raising cannot leave the allowed range. With both defaults 5 * 60 = 300 is below 600 and
  // nothing changes.
  if (file_ingest_timeout < 5 * extract_mediainfo_timeout) {
    long long raised = 5 * extract_mediainfo_timeout;
    log().warning(
        "Configured File ingest timeout {}s is too low compared with metadata extraction timeout {}s. Setting "
        "ingest timeout to {}s.",
        file_ingest_timeout, extract_mediainfo_timeout, raised);
    file_ingest_timeout = raised;
  } else {
    log().info("File ingest timeout: {}", file_ingest_timeout);
  }

  scanner_concurrency_value = *get_integer_param("scanner_concurrency_value", 2, 1, 16);
  ingest_concurrency_value = *get_integer_param("ingest_concurrency_value", 2, 1, 8);
  file_monitor_concurrency_value = *get_integer_param("file_monitor_concurrency_value", 2, 1, 8);
  unsigned cpus = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the count is unknown, which gives 5. Otherwise the count
  // is capped at 5: 2 cores give 2 workers and 16 give 5.
  long long default_workers = cpus == 0 ? 5 : std::min<long long>(cpus, 5);
  // A lower bound of 1: a checksum pool without workers would never finish.
  checksum_max_workers = *get_integer_param("checksum_max_workers", default_workers, 1);
  crashed_requests_max_retries = *get_integer_param("crashed_requests_max_retries", 2, 1, 500);
  crashed_requests_interval = *get_integer_param("crashed_requests_interval", 60, 10, 3600);
  proxy_uploads_max_retries = *get_integer_param("proxy_uploads_max_retries", 3, 1, 500);
  proxy_uploads_interval = *get_integer_param("proxy_uploads_interval", 300, 10, 3600);

  file_upload_parallel_uploads_num = *get_integer_param("file_upload_parallel_uploads_num", 4, 1, 100);
  // Two spellings of the key exist, "upload_threads" here and "uploads_threads" below, and this
  // one wins. It is read without limits because 0 means "not set"; the limits are applied
  // afterwards to any other number.
  auto threads = get_integer_param("file_upload_parallel_upload_threads_num");
  if (threads && *threads != 0) {
    check_bounds("file_upload_parallel_upload_threads_num", *threads, 1, 100);
    file_upload_parallel_upload_threads_num = *threads;
  } else {
    file_upload_parallel_upload_threads_num =
        *get_integer_param("file_upload_parallel_uploads_threads_num", 5, 1, 100);
  }
  file_download_parallel_downloads_num = *get_integer_param("file_download_parallel_downloads_num", 4, 1, 100);
  file_download_parallel_downloads_threads_num =
      *get_integer_param("file_download_parallel_downloads_threads_num", 5, 1, 100);
  disable_gcs_parallel_upload = *get_boolean_param("disable_gcs_parallel_upload", false);
  prefer_multiprocessing_for_multipart_uploads =
      *get_boolean_param("prefer_multiprocessing_for_multipart_uploads", false);
  auto_generate_filename_for_remote_upload = *get_boolean_param("auto_generate_filename_for_remote_upload", true);
  enable_delete_source_file_set_after_download =
      *get_boolean_param("enable_delete_source_file_set_after_download", true);
  remove_folder_name_end_spaces_on_download = *get_boolean_param("remove_folder_name_end_spaces_on_download", false);
  remove_folder_name_start_spaces_on_download =
      *get_boolean_param("remove_folder_name_start_spaces_on_download", false);
  enable_checksum_calculation = *get_boolean_param("enable_checksum_calculation", true);
  // The key differs from the field name, as it does for some other settings here. The file and the
  // overrides use the key, while the JSON transport uses the field name.
  enable_mtime_comparison = *get_boolean_param("checksum_on_modification_time_change", false);
  set_forbidden_dirs(get_string_param("forbidden_dirs"));
  title_includes_extension_override = *get_boolean_param("title_includes_extension", false);
  filename_is_external_id_override = *get_boolean_param("filename_is_external_id", false);
  log_scan_result = *get_boolean_param("log_scan_result", false);
  active_collection_map_monitor = *get_boolean_param("active_collection_map_monitor", true);

  // The fallback applies only to a missing key. A key with an empty value gives an empty list,
  // which is the way to clear a built-in list.
  auto list_param = [this](const std::string& name, const std::vector<std::string>& fallback,
                           const std::string& separator = ",") {
    auto raw = get_string_param(name);
    return raw ? get_list(*raw, separator) : fallback;
  };
  custom_proxy_suffixes = list_param("custom_proxy_suffixes", {});
  // value_or only unwraps the optional, as a default is already passed. An empty value in the file
  // stays an empty suffix.
  edit_proxy_suffix = get_string_param("edit_proxy_suffix", "_editproxy").value_or("_editproxy");
  enable_iptc_exif_metadata_extraction = *get_boolean_param("enable_iptc_exif_metadata_extraction", true);
  // Follows the IPTC/EXIF switch unless it is set itself, so that switch has to be read first.
  additional_metadata_extraction =
      *get_boolean_param("additional_metadata_extraction", enable_iptc_exif_metadata_extraction);
  image_extensions_override =
      list_param("image_extensions_override", {".cr3", ".raf", ".tif", ".tiff", ".heic", ".hdr"});
  video_extensions_override = list_param("video_extensions_override", {});
  audio_extensions_override = list_param("audio_extensions_override", {});

  // Video and image transcoding.
  set_proxy_resolution(get_string_param("proxy_resolution"));
  proxy_bitrate = get_integer_param("proxy_bitrate", std::nullopt, constants::TRANSCODING_BITRATE_RANGE.min,
                                    constants::TRANSCODING_BITRATE_RANGE.max);
  video_encoder = get_string_param("video_encoder", "libx264").value_or("libx264");
  edit_proxy_video_encoder = get_string_param("edit_proxy_video_encoder", "").value_or("");
  edit_proxy_audio_encoder = get_string_param("edit_proxy_audio_encoder", "").value_or("");

  video_stream_overrides.reset();
  if (auto raw = get_string_param("video_stream_overrides")) {
    std::map<std::string, std::string> overrides_map;
    for (const auto& item : get_list(*raw)) {
      auto parts = get_list(item, "=");
      // Needs exactly one "=" with text on both sides. ".mov=0" is accepted; ".mov=" yields one
      // part and is skipped with a warning, as is "a=b=c".
      if (item.find('=') == std::string::npos || std::count(item.begin(), item.end(), '=') != 1 ||
          parts.size() != 2) {
        log().warning("video-stream-overrides: \"{}\" is not an extension=stream pair, skipped", item);
        continue;
      }
      // When an extension is repeated, the last entry wins.
      overrides_map[parts[0]] = parts[1];
    }
    // If no entry was usable the field stays absent instead of holding an empty map.
    if (!overrides_map.empty()) video_stream_overrides = std::move(overrides_map);
  }
  image_convert_profiles.reset();
  if (auto raw = get_string_param("apply_image_convert_profile")) {
    std::map<std::string, std::vector<std::string>> profiles;
    for (const auto& item : get_list(*raw)) {
      auto eq = item.find('=');
      // Looser than the stream pairs above: the right side may be empty, which gives an empty
      // list. ".heic=/a;/b" maps ".heic" to "/a" and "/b". Semicolons separate the paths because
      // commas already separate the entries.
      if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos || strip(item.substr(0, eq)).empty()) {
        log().warning("apply-image-convert-profile: \"{}\" is not an extension=paths pair, skipped", item);
        continue;
      }
      profiles[strip(item.substr(0, eq))] = get_list(item.substr(eq + 1), ";");
    }
    if (!profiles.empty()) image_convert_profiles = std::move(profiles);
  }

  keyframe_storage_id = non_empty(get_string_param("keyframe_storage_id"));
  proxy_storage_id = non_empty(get_string_param("proxy_storage_id"));
  keyframes_and_proxy_creation_priority = *get_integer_param("keyframes_and_proxy_creation_priority", 3, 0, 10);
  local_transcoders = non_empty(get_string_param("local_transcoders"));
  // An explicit setting beats the program found on PATH. A configured path that does not exist is
  // logged as an error and leaves the field absent; if neither source gives a path, nothing is
  // logged.
  redline_binary = path_exists("redline_binary", get_string_param("redline_binary", which("redline")));
  redline_export_preset = non_empty(get_string_param("redline_export_preset"));
  redline_preset_file = non_empty(get_string_param("redline_preset_file"));
  redline_gpu_platform = get_integer_param("redline_gpu_platform", std::nullopt, 0, 2);
  // Checked silently, so a machine without the program at the default place logs no error.
  editready_binary = path_exists(
      "editready_binary",
      get_string_param("editready_binary", "/Applications/EditReady Server.app/Contents/MacOS/EditReady Server"),
      true);
  editready_preset = path_exists("editready_preset", get_string_param("editready_preset"));
  vantage_transcode_skip_nicknames = get_vantage_nicknames(
      get_string_param("vantage_transcode_skip_nicknames", constants::VANTAGE_ORIGINAL_NICKNAME),
      "vantage_transcode_skip_nicknames");
  vantage_transcode_lowres_nicknames = get_vantage_nicknames(
      get_string_param("vantage_transcode_lowres_nicknames", constants::VANTAGE_LOWRES_NICKNAME),
      "vantage_transcode_lowres_nicknames");
  vantage_transcode_keyframe_nicknames = get_vantage_nicknames(
      get_string_param("vantage_transcode_keyframe_nicknames", constants::VANTAGE_KEYFRAME_NICKNAME),
      "vantage_transcode_keyframe_nicknames");
  vantage_transcode_keyframe_map_nicknames = get_vantage_nicknames(
      get_string_param("vantage_transcode_keyframe_map_nicknames", constants::VANTAGE_KEYFRAME_MAP_NICKNAME),
      "vantage_transcode_keyframe_map_nicknames");
  imagemagick_layer_extensions = list_param(
      "imagemagick_layer_extensions", {".ai", ".tiff", ".tif", ".png", ".psd", ".pdf", ".psb", ".gif", ".eps", ".webp"});
  imagemagick_white_balance_extensions = list_param("imagemagick_white_balance_extensions", {});
  raw_image_extensions = list_param("raw_image_extensions",
                                    {".rw2", ".arw", ".dng", ".cr2", ".cr3", ".raf", ".nef", ".3fr", ".x3f", ".nrw"});
  use_embedded_raw_images = *get_boolean_param("use_embedded_raw_images", true);
  image_extensions_requiring_download = list_param(
      "image_extensions_requiring_download", {".rw2", ".arw", ".dng", ".pdf", ".raf", ".cr3", ".cr2", ".heic", ".nef", ".ai"});
  // Raw formats are added to the download list even when that list was configured by hand, so it
  // cannot leave one out. With the defaults this adds ".3fr", ".x3f" and ".nrw".
  for (const auto& ext : raw_image_extensions)
    if (!constants::contains(image_extensions_requiring_download, ext))
      image_extensions_requiring_download.push_back(ext);
  max_image_download_file_size = *get_integer_param("max_image_download_file_size", 1073741824, 1048576);
  // Lower-cased before the split, so "BT.2020" and "bt.2020" give the same entry.
  ffmpg_hdr_color_primaries = get_list(lower(get_string_param("hdr-color-primaries", "bt.2020").value_or("")));
  enable_hdr_to_sdr_keyframe_conversion = *get_boolean_param("enable_hdr_to_sdr_keyframe_conversion", true);
  force_soft_link_on_all_watch_folder_transcoders =
      *get_boolean_param("force_soft_link_on_all_watch_folder_transcoders", false);
  if (force_soft_link_on_all_watch_folder_transcoders)
    log().info("Force symlink for all watch folder transcoders enabled.");

  // File cache proxy (edge transcoder only).
  file_cache_url = get_string_param("file_cache_url", "http://localhost:3001/").value_or("http://localhost:3001/");
  cache_proxy_buffer_multiplier = *get_integer_param("cache_proxy_buffer_multiplier", 2000, 1, 100000);
  extract_metadata_chunk_size = *get_integer_param("extract_metadata_chunk_size",
                                                   constants::CLOUD_EXTRACT_METADATA_CHUNK_SIZE, MIB, 100 * MIB);
  // Outside the edge transcoder the setting has no effect, and the probe below is not made.
  use_file_cache_proxy = *get_boolean_param("use_file_cache_proxy", false) && is_edge_transcoder_binary;
  if (use_file_cache_proxy) {
    // An unreachable proxy only switches the feature off. The cache is cleared only after the
    // health check has succeeded.
    if (test_file_cache_proxy()) {
      log().info("Using file cache proxy for remote files");
      clear_file_cache();
    } else {
      log().warning("Could not connect to file proxy server {}", file_cache_url);
      use_file_cache_proxy = false;
    }
  }

  // Local databases.
  sqlite_journal_mode = non_empty(get_string_param("sqlite_journal_mode"));
  // An unsupported mode is logged and dropped, leaving the field absent; it does not stop the
  // start.
  if (sqlite_journal_mode && !constants::contains(constants::SQLITE_JOURNAL_MODES, *sqlite_journal_mode)) {
    log().info("{} not a supported journal mode {}", *sqlite_journal_mode,
               fmt::join(constants::SQLITE_JOURNAL_MODES, ","));
    sqlite_journal_mode.reset();
  }
  sqlite_wal_checkpoint_interval = *get_integer_param("sqlite_wal_checkpoint_interval", 60, 1, 600);
  sqlite_max_variable_number = *get_integer_param(
      "sqlite_max_variable_number", constants::DEFAULT_SQLITE_MAX_VARIABLE_NUMBER, 999, 1000000);
  SQLITE_MAX_VARIABLE_NUMBER = sqlite_max_variable_number;
  data_location = non_empty(get_string_param("data_location"));
  resolve_faulty_files = *get_boolean_param("resolve_faulty_files", false);
  mediainfo_dll_directory = path_exists("mediainfo_dll_directory", get_string_param("mediainfo_dll_directory"));

  // LucidLink.
  enable_lucidlink_upload_api = *get_boolean_param("enable_lucidlink_upload_api", false);
  lucidlink_mount_points = list_param("lucidlink_mount_points", {});
  lucidlink_host = get_string_param("lucidlink_host", "127.0.0.1").value_or("127.0.0.1");
  lucidlink_port = *get_integer_param("lucidlink_port", 7778);
  // The list with a single 0 is the default for both a missing and a blank key, so the dereference
  // is valid. Each number is an offset that is added to lucidlink_port below.
  lucidlink_instances = *get_integer_list("lucidlink_instances", 0, 999, std::vector<long long>{0});
  lucidlink_instance_urls.clear();
  if (enable_lucidlink_upload_api) {
    auto urls = get_lucidlink_instances();
    // Used when the ports service gave no addresses: with base port 7778, the instances 0 and 2
    // give ports 7778 and 7780.
    if (urls.empty())
      for (long long n : lucidlink_instances)
        urls.push_back(fmt::format("http://{}:{}", host_for_url(lucidlink_host), lucidlink_port + n));
    // Without configured mount points the comparison is skipped; otherwise there must be one for
    // each instance.
    if (!lucidlink_mount_points.empty() && lucidlink_mount_points.size() != urls.size())
      raise_config_error("number of configured LucidLink mount points differ from instances: " +
                         repr_list(lucidlink_mount_points) + " vs " + repr_list(urls));
    for (const auto& url : urls) {
      std::string error;
      // Any HTTP answer will do, whatever its status. A single instance that does not answer
      // within a second stops the configuration.
      if (!http_get(url, 1, &error))
        raise_config_error(fmt::format("unable to connect to {}, make sure LucidLink is running", url));
    }
    // Stored only after each address has answered, so the field does not hold untested addresses.
    lucidlink_instance_urls = std::move(urls);
  }
}

// ---------------------------------------------------------------------------
// Process-wide settings and transport
// ---------------------------------------------------------------------------
void Config::apply_process_settings() const {
  // Copies fields to the process-wide variables without reading the file or probing anything. An
  // object made by from_json needs this call, as that function leaves the variables alone. The
  // logging level is not touched.
  DEBUG = debug;
  DEBUG_DB = debug_db;
  DEBUG_PERFORMANCE = debug_performance;
  DEBUG_STATS_FILTER_TIME = debug_stats_filter_time;
  DEBUG_PROCESS_LOGGING = debug_process_logging;
  USE_COLORS = use_colors;
  STORNEXT_URL = stornext_url;
  STORNEXT_USERNAME = stornext_username;
  STORNEXT_PASSWORD = stornext_password;
  STORNEXT_VERIFY_CERT = stornext_verify_cert;
  NO_DATA_READ_DURING_SCAN = no_data_read_during_scan;
  // Zero stands for "not set" here and in the numeric settings below that name a default, so a
  // rebuilt object with an empty field still gives a usable value.
  EXTRACT_MEDIAINFO_TIMEOUT = extract_mediainfo_timeout ? extract_mediainfo_timeout : 60;
  FAST_EXTRACT_MEDIAINFO_TIMEOUT =
      fast_extract_mediainfo_timeout != 0 ? fast_extract_mediainfo_timeout : constants::FAST_EXTRACT_MEDIAINFO_TIMEOUT;
  // Zero leaves the current process-wide value in place instead of restoring the default.
  if (timeout) TIMEOUT = timeout;
  // Can only switch the flag on; a false field leaves an earlier true as it is.
  if (enable_upload_timeout) UPLOAD_TIMEOUT_ENABLED = enable_upload_timeout;
  SESSION_TIMEOUT = session_timeout;
  UPLOAD_CHUNK_SIZE = upload_chunk_size ? upload_chunk_size : constants::DEFAULT_UPLOAD_CHUNK_SIZE;
  DOWNLOAD_CHUNK_SIZE = download_chunk_size ? download_chunk_size : constants::DEFAULT_DOWNLOAD_CHUNK_SIZE;
  UPLOAD_RETRY_TIMEOUT = upload_retry_timeout ? upload_retry_timeout : constants::DEFAULT_UPLOAD_RETRY_TIMEOUT;
  RATE_LIMIT_REMAINING_MINIMUM = rate_limit_remaining_minimum ? rate_limit_remaining_minimum : 50;
  SQLITE_MAX_VARIABLE_NUMBER =
      sqlite_max_variable_number ? sqlite_max_variable_number : constants::DEFAULT_SQLITE_MAX_VARIABLE_NUMBER;
  IS_EDGE_TRANSCODER = is_edge_transcoder_binary;
}

nlohmann::json Config::to_json() const {
  // Holds one entry per field of the list, with null for an absent optional. It includes
  // auth_token and stornext_password, so treat the result as secret. The options read from the
  // file are not part of it.
  nlohmann::json j = nlohmann::json::object();
// The "#" operator turns the field name into the JSON key, so writer and reader agree as long as
// both use the same list. A field missing from the list is silently not transported.
#define TSG_PUT(field) put(j, #field, field);
  TSG_CONFIG_FIELDS(TSG_PUT)
#undef TSG_PUT
  return j;
}

Config Config::from_json(const nlohmann::json& data) {
  // The nullptr argument selects the constructor that reads no file, runs no probe and changes no
  // process-wide variable. Fields the data does not mention keep their initial values.
  Config c(nlohmann::json::object(), false, nullptr);
#define TSG_TAKE(field) take(data, #field, c.field);
  TSG_CONFIG_FIELDS(TSG_TAKE)
#undef TSG_TAKE
  if (!c.cmd_args.is_object()) c.cmd_args = nlohmann::json::object();
  // The file's options were not transported, so a later lookup on this object finds only what is
  // in cmd_args; the typed fields hold the results.
  return c;
}

}  // namespace tsg
