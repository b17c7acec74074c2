// The configuration: lookup and conversion of keys, the helpers, construction,
// process-wide settings and the transport to child processes. The INI dialect
// is ini.cpp, the key table keys.cpp, the local HTTP probes
// probes.cpp.
#include "core/config/config.h"

#include "core/config/config_internal.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/path_rules.h"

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
#include "core/text.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace fs = std::filesystem;

namespace tsg {

namespace config_detail {


// The one section whose keys become the configuration; `read_file` takes nothing else from the
// parsed file.
const std::string MAIN_SECTION = "main";
const std::string DEFAULT_SECTION = "DEFAULT";

using utils::lower;

// Text made of white space alone gives an empty text. `e` is the index of the last kept character,
// hence the + 1 in the length.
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

// Keys exist in two spellings: messages and the first file lookup use "app-id", while overrides
// and the second file lookup use "app_id".
std::string dashed(const std::string& name) { return replace_all(name, '_', '-'); }
std::string underscored(const std::string& name) { return replace_all(name, '-', '_'); }

// Accepts a number only if it fills the whole stripped text, so "1.5s" is absent rather than 1.5.
// The check for "x" is needed because strtod would otherwise read hexadecimal such as "0x10".
std::optional<double> parse_float(const std::string& text) {
  std::string s = strip(text);
  if (s.empty()) return std::nullopt;
  if (s.find_first_of("xX") != std::string::npos && lower(s).find("inf") == std::string::npos) return std::nullopt;
  // strtod reports a result out of range through errno but does not clear it on success, so an old
  // ERANGE would reject a good number.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE) return std::nullopt;
  return v;
}

// Ignores case but not surrounding white space. Any other text is absent, which lets the caller
// tell a malformed value from false.
std::optional<bool> parse_bool(const std::string& text) {
  std::string s = lower(text);
  if (s == "1" || s == "yes" || s == "true" || s == "on") return true;
  if (s == "0" || s == "no" || s == "false" || s == "off") return false;
  return std::nullopt;
}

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

// Searches PATH in order and returns the first regular file this process may execute. Nothing is
// run.
std::optional<std::string> which(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // By POSIX convention an empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / program;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// The construction's log file on the `config` logger, and its level (INFO,
// DEBUG once `debug` is read); both undone when the construction ends.
class ConfigLogScope {
 public:
  // The old level is saved before anything changes. Failure to open the log file is reported on
  // standard error and does not stop the construction; the level stays at INFO and is restored as
  // usual.
  explicit ConfigLogScope(bool is_edge) : saved_level_(logging::get_level()) {
    logging::set_level(logging::Level::INFO);
    try {
      std::optional<std::string> path;
      if (Config::log_file_path_resolver) path = Config::log_file_path_resolver(is_edge);
      if (path) {
        sink_ = std::make_shared<logging::RotatingFileSink>(*path, constants::LOG_FILE_SIZE,
                                                            constants::LOG_FILE_BACKUPS_NUM);
        logging::add_sink(sink_, "config");
      }
    } catch (const std::exception& e) {
      logging::log_to_stderr(fmt::format("Could not open the configuration log file: {}", e.what()),
                             logging::Level::WARNING);
      sink_.reset();
    }
  }
  // Runs on normal exit and when the construction throws. The sink is taken off the logger before
  // it is closed, so no later record is sent to a closed file.
  ~ConfigLogScope() {
    if (sink_) {
      logging::remove_sink(sink_);
      sink_->close();
    }
    logging::set_level(saved_level_);
  }
  // A copy would remove the sink and restore the level a second time.
  ConfigLogScope(const ConfigLogScope&) = delete;
  ConfigLogScope& operator=(const ConfigLogScope&) = delete;

 private:
  logging::Level saved_level_;
  std::shared_ptr<logging::RotatingFileSink> sink_;
};

// Text of an override value as the getters convert it.
std::optional<std::string> override_text(const nlohmann::json& v) {
  // Overrides become text so that they pass through the same parsing and range checks as file
  // values: true becomes "true" for `parse_bool`, 30 becomes "30" for `parse_integer`. Null counts
  // as not given, and other JSON values are passed on in dumped form.
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return v.dump();
}

// Both bounds are inclusive, and an absent bound is not checked. `raise_config_error` throws, so
// the shorter message is reached only when the other bound is absent.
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

// For settings where an empty text means the same as no value.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// ---- JSON transport of fields ----
template <typename T>
void put(nlohmann::json& j, const char* name, const T& v) {
  j[name] = v;
}
// The more specialised overload is chosen for optional fields and writes an absent value as null,
// which the matching `take` turns back into absent.
template <typename T>
void put(nlohmann::json& j, const char* name, const std::optional<T>& v) {
  if (v)
    j[name] = *v;
  else
    j[name] = nullptr;
}
// A missing key or null leaves the field's default in place, because a plain field has no way to
// hold an absent value.
template <typename T>
void take(const nlohmann::json& j, const char* name, T& v) {
  auto it = j.find(name);
  if (it != j.end() && !it->is_null()) v = it->template get<T>();
}
// Missing and null differ here: a missing key keeps the default, while null clears it. Without
// this, a field with a non-empty default that was cleared in the parent would come back set in the
// child.
template <typename T>
void take(const nlohmann::json& j, const char* name, std::optional<T>& v) {
  auto it = j.find(name);
  if (it == j.end()) return;
  if (it->is_null())
    v.reset();
  else
    v = it->template get<T>();
}

}  // namespace config_detail

using namespace config_detail;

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

// Decides where the log of a construction goes. It can be replaced before a Config is built; an
// absent result or an empty function means no log file.
std::function<std::optional<std::string>(bool)> Config::log_file_path_resolver = [](bool is_edge_transcoder) {
  return utils::get_base_app_log_file_path(std::nullopt, is_edge_transcoder);
};


// ---------------------------------------------------------------------------
// Environment
// ---------------------------------------------------------------------------
std::map<std::string, std::string> get_original_env() {
  // Copies the current environment for starting outside programs. Their LD_LIBRARY_PATH is the one
  // kept in LD_LIBRARY_PATH_ORIG, or none at all, so they do not inherit the library path this
  // process runs with.
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // Splitting at the first "=" keeps values that contain the sign themselves.
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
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
  // Items are stripped and empty ones dropped, so "a; ;b;" split at ";" gives "a" and "b".
  std::vector<std::string> items;
  // This case must be handled apart: searching for an empty separator succeeds at the start
  // position each time, and the loop below would not advance.
  if (separator.empty()) {
    std::string s = strip(value);
    if (!s.empty()) items.push_back(s);
    return items;
  }
  size_t start = 0;
  while (true) {
    auto pos = value.find(separator, start);
    std::string item = strip(value.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (!item.empty()) items.push_back(item);
    // The check comes after the item is stored, because the text behind the last separator is an
    // item as well.
    if (pos == std::string::npos) break;
    start = pos + separator.size();
  }
  return items;
}

// Reports the result instead of throwing, unlike `check_bounds`. Bounds are inclusive and an
// absent one always passes.
bool Config::validate_integer_range(long long value, std::optional<long long> min_value,
                                    std::optional<long long> max_value) {
  if (min_value && value < *min_value) return false;
  if (max_value && value > *max_value) return false;
  return true;
}

std::optional<std::string> Config::path_exists(const std::string& key_name, const std::optional<std::string>& path,
                                               bool silent) {
  // A result is present only for a path that exists, so callers can use it without testing again.
  // The error-code form of `exists` turns a failed lookup, such as one refused by permissions,
  // into "not there" instead of an exception.
  if (!path || path->empty()) return std::nullopt;
  std::error_code ec;
  if (fs::exists(*path, ec)) return path;
  if (!silent) config_log().error("{}: \"{}\" non existing path!", dashed(key_name), *path);
  return std::nullopt;
}

// The single way configuration errors leave this class: logged first, then thrown. Code after a
// call to it is not reached.
void Config::raise_config_error(const std::string& message) {
  config_log().error("Failed to configure application: {}", message);
  throw ConfigError(message);
}

std::optional<std::vector<std::string>> Config::get_vantage_nicknames(const std::optional<std::string>& value,
                                                                      const std::string& key_name) {
  (void)key_name;
  // A blank value is absent, but one made of separators alone, such as ";", gives an empty list.
  if (!value || strip(*value).empty()) return std::nullopt;
  return get_list(*value, ";");
}

// ---------------------------------------------------------------------------
// Lookup and getters
// ---------------------------------------------------------------------------
std::optional<std::string> Config::lookup(const std::string& name, bool* from_override) {
  // Finds the raw text of a key. A non-null override comes first, then the dashed and then the
  // underscored spelling in the file section. With "sleep-time = 10" and "sleep_time = 20" in the
  // file and no override, the result is "10".
  if (from_override) *from_override = false;
  std::string under = underscored(name);
  auto it = cmd_args.find(under);
  if (it != cmd_args.end()) {
    // A null override, which is how the parser marks an option that was not given, falls through
    // to the file.
    if (auto text = override_text(*it)) {
      if (from_override) *from_override = true;
      return text;
    }
  }
  // The section is searched in lower case, so the case used by the caller does not matter.
  for (const std::string& key : {lower(dashed(name)), lower(under)}) {
    auto found = section_.find(key);
    if (found == section_.end()) continue;
    try {
      // References are expanded at each lookup, with `section_` still holding the raw text. The
      // error is sent through `raise_config_error` so that it is logged as well.
      return ini::interpolate(section_, key, found->second);
    } catch (const ConfigError& e) {
      raise_config_error(e.what());
    }
  }
  return std::nullopt;
}

std::string Config::get_required_param(const std::string& name) {
  auto value = lookup(name);
  // Blank text counts as missing, but a value that passes is returned as found, without stripping.
  if (!value || strip(*value).empty()) raise_config_error(fmt::format("{} is missing or empty!", dashed(name)));
  return *value;
}

std::optional<long long> Config::get_integer_param(const std::string& name, std::optional<long long> default_value,
                                                   std::optional<long long> min_value,
                                                   std::optional<long long> max_value) {
  // Three outcomes: a missing key and a malformed number both give the default, the latter with an
  // error in the log, while a valid number outside the range stops the construction. The default
  // itself is not checked against the bounds.
  auto raw = lookup(name);
  if (!raw) {
    config_log().debug("\"{}\" value is not specified. Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  auto value = utils::parse_integer(*raw);
  if (!value) {
    config_log().error("\"{}\" value is not a valid integer! Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  check_bounds(name, *value, min_value, max_value);
  return value;
}

std::optional<double> Config::get_float_param(const std::string& name, std::optional<double> default_value,
                                              std::optional<double> min_value, std::optional<double> max_value) {
  // The same three outcomes as for integers. The range checks are written out because
  // `check_bounds` works on whole numbers.
  auto raw = lookup(name);
  if (!raw) {
    config_log().debug("\"{}\" value is not specified. Default: {}", dashed(name), show(default_value));
    return default_value;
  }
  auto value = parse_float(*raw);
  if (!value) {
    config_log().error("\"{}\" value is not a valid float! Default: {}", dashed(name), show(default_value));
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

std::optional<std::string> Config::get_string_param(const std::string& name, std::optional<std::string> default_value) {
  // A key that is present but empty gives an empty text, not the default; callers that treat the
  // two alike need a further check.
  auto raw = lookup(name);
  if (!raw) return default_value;
  return raw;
}

std::optional<bool> Config::get_boolean_param(const std::string& name, std::optional<bool> default_value) {
  // Unknown words are logged and replaced by the default rather than raised.
  auto raw = lookup(name);
  if (!raw) {
    config_log().debug("\"{}\" value is not specified. Default: {}", dashed(name), show_bool(default_value));
    return default_value;
  }
  auto value = parse_bool(*raw);
  if (!value) {
    config_log().error("\"{}\" value is not a valid boolean! Default: {}", dashed(name), show_bool(default_value));
    return default_value;
  }
  return value;
}

std::optional<std::vector<long long>> Config::get_integer_list(const std::string& name,
                                                               std::optional<long long> min_value,
                                                               std::optional<long long> max_value,
                                                               std::optional<std::vector<long long>> default_value,
                                                               const std::string& separator) {
  // A missing key gives the default. All faulty items are collected before raising, so one message
  // names them all: "1,x,99" split at "," with a maximum of 10 reports both "x" and 99, and
  // nothing is returned.
  auto raw = get_string_param(name);
  if (!raw) return default_value;
  // A blank value falls back to the default too, but without one it gives an empty list, so the
  // caller can tell it from a missing key.
  if (strip(*raw).empty()) return default_value ? default_value : std::vector<long long>{};
  std::vector<long long> values;
  std::vector<std::string> errors;
  for (const auto& item : get_list(*raw, separator)) {
    auto v = utils::parse_integer(item);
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
  // A blank text keeps the current resolution. So does one of the wrong shape, with a logged
  // error, while a well-formed size outside the range raises.
  if (!text || strip(*text).empty()) return;
  const auto& range = constants::TRANSCODING_RESOLUTION_RANGE;
  std::string s = *text;
  auto x = s.find('x');
  std::optional<long long> width, height;
  // Exactly one lower-case "x" is required: "1280x720" splits into 1280 and 720, while
  // "1280x720x2" leaves both numbers absent.
  if (x != std::string::npos && s.find('x', x + 1) == std::string::npos) {
    width = utils::parse_integer(s.substr(0, x));
    height = utils::parse_integer(s.substr(x + 1));
  }
  if (!width || !height) {
    config_log().error("Wrong proxy-resolution value. Default: {}x{}", proxy_resolution.first, proxy_resolution.second);
    return;
  }
  if (*width < range.min.width || *width > range.max.width || *height < range.min.height ||
      *height > range.max.height)
    raise_config_error(fmt::format("proxy-resolution should be between {}x{} and {}x{}", range.min.width,
                                   range.min.height, range.max.width, range.max.height));
  // The numbers are narrowed to int only after the range check.
  proxy_resolution = {static_cast<int>(*width), static_cast<int>(*height)};
}

void Config::set_forbidden_dirs(const std::optional<std::string>& text) {
  // Blank text makes the set absent, whereas a text with no usable entry ends as an empty set.
  if (!text || strip(*text).empty()) {
    forbidden_dirs.reset();
    return;
  }
  std::set<std::string> dirs;
  for (const auto& entry : get_list(*text, ";")) {
    // Relative entries are dropped without a message, because there is no fixed directory to
    // resolve them against.
    if (entry.empty() || entry.front() != '/') continue;
    std::string normal = utils::path_rules::normpath_posix(entry);
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    // Trailing slashes are gone by now, so "/media/" and "/media" are one entry. The root "/"
    // keeps its slash.
    dirs.insert(normal);
  }
  forbidden_dirs = std::move(dirs);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------
Config::Config(const nlohmann::json& overrides, bool is_edge, std::nullptr_t)
    : is_edge_transcoder_binary(is_edge), cmd_args(overrides.is_object() ? overrides : nlohmann::json::object()) {}

// The order of steps matters. The edge flag picks the log file, the log must be open before the
// file is read so that errors reach it, the encoding is checked before values are used, and keys
// are read last. If any step throws, `log_scope` still restores the logging state.
Config::Config(const std::string& config_path, const nlohmann::json& overrides, bool is_edge)
    : Config(overrides, is_edge, nullptr) {
  // An override can switch the edge variant on, but false does not undo a true passed by the
  // caller.
  if (cmd_args.contains("is_edge_transcoder_binary") && cmd_args["is_edge_transcoder_binary"].is_boolean())
    is_edge_transcoder_binary = is_edge_transcoder_binary || cmd_args["is_edge_transcoder_binary"].get<bool>();
  // This object must live until the end of the constructor, since its destructor closes the log
  // and restores the level.
  ConfigLogScope log_scope(is_edge_transcoder_binary);

  // Taken from the overrides directly, ahead of reading the file.
  if (cmd_args.contains("shell") && cmd_args["shell"].is_boolean()) shell = cmd_args["shell"].get<bool>();
  read_file(config_path);
  check_utf8_values();

  // ImageMagick configuration folder, inherited by children and outside programs.
  std::optional<std::string> magick;
  // Read straight from the section, so the dashed spelling alone is accepted here and overrides
  // are not consulted.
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
  // Tried when the key is absent and also when the configured path does not exist. It is silent
  // because a system without this folder is normal.
  if (!magick) magick = path_exists("image-magick-config", DEFAULT_IMAGE_MAGICK_CONFIG_DIR, true);
#endif
  image_magick_config = magick;
  // The final 1 replaces a value already in the environment. With no folder found, an inherited
  // value is left alone.
  if (magick) ::setenv("MAGICK_CONFIGURE_PATH", magick->c_str(), 1);

  // Must come after the setenv call, or programs started with this copy would not see the
  // ImageMagick folder.
  original_env = get_original_env();
  read_keys();
}

// Every value ends up in JSON (the start data of each child process, reports
// to the cloud), which holds only UTF-8 text: another encoding is refused here,
// naming its key, rather than failing the start later.
void Config::check_utf8_values() {
  // The first bad byte stops the construction. The key is converted to valid text for the message
  // because the key itself may be what failed.
  auto check = [this](const std::string& key, const std::string& value) {
    if (auto at = utils::invalid_utf8_at(value); at != std::string::npos)
      raise_config_error(fmt::format("{}: value is not UTF-8 text (byte {:#04x} at position {})",
                                     utils::to_valid_utf8(dashed(key)), static_cast<unsigned char>(value[at]), at));
  };
  // Keys are checked before their values. The values are still the raw ones from the file, before
  // references are expanded.
  for (const auto& [key, value] : section_) {
    check(key, key);
    check(key, value);
  }
  // Overrides get the same check, since `cmd_args` is itself among the fields sent to child
  // processes.
  for (const auto& [key, value] : cmd_args.items()) {
    check(key, key);
    if (value.is_string()) check(key, value.get_ref<const std::string&>());
    if (value.is_array())
      for (const auto& item : value)
        if (item.is_string()) check(key, item.get_ref<const std::string&>());
  }
}

// A file that is absent, unreadable or without a main section is not an error in itself; it leads
// to the check of overrides at the end. A file that can be read but not parsed raises at once.
void Config::read_file(const std::string& config_path) {
  std::string text;
  bool readable = false;
  if (!config_path.empty()) {
    std::error_code ec;
    // Tested before opening because a stream can open a directory on Linux and fail only on
    // reading.
    if (fs::is_regular_file(config_path, ec)) {
      std::ifstream in(config_path, std::ios::binary);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
        // Checked after the copy, so a read error midway does not pass a truncated text to the
        // parser.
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
    auto main = sections.find(MAIN_SECTION);
    if (main != sections.end()) {
      section_ = main->second;
      has_section_ = true;
    }
  }
  if (!has_section_) {
    // Without a section, these four must come from the overrides. Null counts as missing, as an
    // option not given does. The names use underscores because they are compared with override
    // keys.
    for (const char* required : {"tarnel_url", "app_id", "auth_token", "storage_id"}) {
      if (!cmd_args.contains(required) || cmd_args[required].is_null())
        raise_config_error("Config file does not exists or empty!");
    }
    section_.clear();
  }
}

// ---------------------------------------------------------------------------
// Process-wide settings and transport
// ---------------------------------------------------------------------------
void Config::apply_process_settings() const {
  // Copies this object's values into static members that code without a Config at hand can read.
  // Building or receiving a Config does not do this by itself, so each process must call it, and a
  // later call replaces the earlier values.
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
  // For this and the similar lines below, 0 means "not set" and is replaced by a fallback, so a
  // setting of 0 cannot turn such a limit off.
  EXTRACT_MEDIAINFO_TIMEOUT = extract_mediainfo_timeout ? extract_mediainfo_timeout : 60;
  FAST_EXTRACT_MEDIAINFO_TIMEOUT =
      fast_extract_mediainfo_timeout != 0 ? fast_extract_mediainfo_timeout : constants::FAST_EXTRACT_MEDIAINFO_TIMEOUT;
  // Unlike the lines above, 0 leaves the static value as it is instead of choosing a fallback.
  if (timeout) TIMEOUT = timeout;
  // Can switch the static flag on but not off again.
  if (enable_upload_timeout) UPLOAD_TIMEOUT_ENABLED = enable_upload_timeout;
  // Copied as it is, 0 included.
  SESSION_TIMEOUT = session_timeout;
  UPLOAD_CHUNK_SIZE = upload_chunk_size ? upload_chunk_size : constants::DEFAULT_UPLOAD_CHUNK_SIZE;
  DOWNLOAD_CHUNK_SIZE = download_chunk_size ? download_chunk_size : constants::DEFAULT_DOWNLOAD_CHUNK_SIZE;
  UPLOAD_RETRY_TIMEOUT = upload_retry_timeout ? upload_retry_timeout : constants::DEFAULT_UPLOAD_RETRY_TIMEOUT;
  RATE_LIMIT_REMAINING_MINIMUM = rate_limit_remaining_minimum ? rate_limit_remaining_minimum : 50;
  SQLITE_MAX_VARIABLE_NUMBER =
      sqlite_max_variable_number ? sqlite_max_variable_number : constants::DEFAULT_SQLITE_MAX_VARIABLE_NUMBER;
  IS_EDGE_TRANSCODER = is_edge_transcoder_binary;
}

// Writes each field of TSG_CONFIG_FIELDS under its own name. A new member must be added to that
// list, or children run with its default. The object includes `auth_token` and `stornext_password`
// as plain text, so it should not be logged.
nlohmann::json Config::to_json() const {
  nlohmann::json j = nlohmann::json::object();
#define TSG_PUT(field) put(j, #field, field);
  TSG_CONFIG_FIELDS(TSG_PUT)
#undef TSG_PUT
  return j;
}

// Rebuilds a Config without reading a file or touching the environment. The file section is not
// among the transported fields, so on the result `lookup` finds nothing but overrides, and code
// should use the fields instead.
Config Config::from_json(const nlohmann::json& data) {
  Config c(nlohmann::json::object(), false, nullptr);
#define TSG_TAKE(field) take(data, #field, c.field);
  TSG_CONFIG_FIELDS(TSG_TAKE)
#undef TSG_TAKE
  if (!c.cmd_args.is_object()) c.cmd_args = nlohmann::json::object();
  return c;
}

}  // namespace tsg
