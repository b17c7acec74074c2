// The gateway's configuration: one INI file (section `main`), optionally
// overridden from the command line, converted, bounded and post-processed once
// in the supervisor. Every module reads its settings from the Config instance it
// is given; nothing else reads the configuration file.
//
// Construction: Config(config_path, overrides, is_edge_transcoder_binary).
//  - `overrides` is a JSON object keyed by the underscore spelling of a key
//    (`sleep_time`, `tarnel_url`, ...); a present, non-null entry wins over the
//    file. Two entries are not keys: `shell` and `is_edge_transcoder_binary`
//    (booleans).
//  - A missing or unreadable file reads as a file without section `main`; the
//    construction then goes on only when `overrides` hold `tarnel_url`,
//    `app_id`, `auth_token` and `storage_id` (every other key takes its
//    default: other modules' tests build a Config this way).
//  - Throws tsg::ConfigError (after logging "Failed to configure application:
//    ...") on a value out of bounds, a missing required key, a file the INI
//    reader rejects, and the LucidLink failures. Values that do not convert are
//    logged and replaced by their defaults.
//  - Side effects: sets MAGICK_CONFIGURE_PATH in the process environment when
//    an ImageMagick configuration folder is found; writes the process-wide
//    settings (the static members below); may send local HTTP probes
//    (LucidLink, file cache proxy) when those features are on.
//
// "Absent" values are std::nullopt. A Config is a plain value: copy it freely;
// the whole instance crosses to child processes as to_json()/from_json().
//
// Thread safety: an instance is not changed after construction except by its
// owner. The static process-wide settings are written during construction and
// by apply_process_settings(), both before a process starts its threads; read
// them freely afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tsg {

class Config {
 public:
  // ---- Construction and transport ----
  explicit Config(const std::string& config_path = "config.ini", const nlohmann::json& overrides = {},
                  bool is_edge_transcoder_binary = false);

  // Every field (keys, derived fields, `cmd_args`) under its field name.
  nlohmann::json to_json() const;
  // The instance that to_json() wrote; no file is read, nothing is probed and
  // nothing is logged. Fields missing from `data` keep their defaults. Throws
  // nlohmann::json::exception on a field of the wrong type.
  static Config from_json(const nlohmann::json& data);

  // Writes the static process-wide settings again from this instance, with the
  // per-process fallbacks (0 or empty: UPLOAD_CHUNK_SIZE 52428800,
  // DOWNLOAD_CHUNK_SIZE 104857600, UPLOAD_RETRY_TIMEOUT 300,
  // RATE_LIMIT_REMAINING_MINIMUM 50, SQLITE_MAX_VARIABLE_NUMBER 999,
  // EXTRACT_MEDIAINFO_TIMEOUT 60, FAST_EXTRACT_MEDIAINFO_TIMEOUT 5; TIMEOUT and
  // UPLOAD_TIMEOUT_ENABLED keep the value they held). Each process's logging
  // set-up calls it.
  void apply_process_settings() const;

  // ---- Properties ----
  // True when `storage_id` is set.
  bool configured_as_storage_gateway() const { return !storage_id.empty(); }
  // True when `storage_id` is empty and `transcoder_id` is set.
  bool configured_as_transcode_cloud() const { return storage_id.empty() && transcoder_id.has_value(); }

  // ---- Lookup helpers (take the underscore spelling of a key) ----
  // Lookup order: a present override, the dashed spelling in `main`, the
  // underscore spelling, the default. A present spelling wins even when empty.
  std::string get_required_param(const std::string& name);
  std::optional<long long> get_integer_param(const std::string& name, std::optional<long long> default_value = {},
                                             std::optional<long long> min_value = {},
                                             std::optional<long long> max_value = {});
  std::optional<double> get_float_param(const std::string& name, std::optional<double> default_value = {},
                                        std::optional<double> min_value = {}, std::optional<double> max_value = {});
  std::optional<std::string> get_string_param(const std::string& name,
                                              std::optional<std::string> default_value = {});
  std::optional<bool> get_boolean_param(const std::string& name, std::optional<bool> default_value = {});
  std::optional<std::vector<long long>> get_integer_list(const std::string& name,
                                                         std::optional<long long> min_value = {},
                                                         std::optional<long long> max_value = {},
                                                         std::optional<std::vector<long long>> default_value = {},
                                                         const std::string& separator = ",");

  // ---- Static helpers ----
  // Split at `separator`, strip blanks, drop empty items.
  static std::vector<std::string> get_list(const std::string& value, const std::string& separator = ",");
  static bool validate_integer_range(long long value, std::optional<long long> min_value,
                                     std::optional<long long> max_value);
  // The path when it exists; otherwise absent, after logging (unless `silent`)
  // "<dashed key>: \"<path>\" non existing path!". An absent path is absent.
  static std::optional<std::string> path_exists(const std::string& key_name, const std::optional<std::string>& path,
                                                bool silent = false);
  // Logs "Failed to configure application: <message>" and throws ConfigError.
  [[noreturn]] static void raise_config_error(const std::string& message);
  // ";"-split list; absent for an absent or empty value.
  static std::optional<std::vector<std::string>> get_vantage_nicknames(const std::optional<std::string>& value,
                                                                       const std::string& key_name);

  // ---- Post-processing setters ----
  void set_proxy_resolution(const std::optional<std::string>& text);
  void set_forbidden_dirs(const std::optional<std::string>& text);

  // ---- Probes ----
  // Base URLs of the LucidLink client's local API (see the .cpp for the rules).
  std::vector<std::string> get_lucidlink_instances();
  // GET <file cache host>/health/ (10 s time-out); retried `max_retries` times,
  // `sleep_time` seconds apart. True on a 200 answer.
  bool test_file_cache_proxy(int max_retries = 1, double sleep_time = 5);
  // GET <file cache host>/cleanup/all/; a failure is logged only.
  void clear_file_cache();

  // ---- Keys ----
  std::string app_id;
  std::string tarnel_url;
  std::string auth_token;  // secret: never logged
  std::string storage_id;  // empty when not configured (edge transcode worker)
  bool transcode_worker = false;
  std::optional<std::string> transcoder_id;
  std::optional<std::string> root_collection_id;
  std::optional<std::string> access_group_id;
  long long sleep_time = 5;
  bool single_instance = true;
  long long timeout = 60;
  long long session_timeout = 300;
  long long rate_limit_remaining_minimum = 50;
  long long monitor_scan_directory_interval = 10;
  long long prio_scan_interval = 1;  // key priority_scan_interval
  long long max_transcoding_jobs = 5;
  std::optional<long long> growing_files_threshold_override;
  long long missing_files_queue_size = 500;
  long long missing_files_time_threshold = 60;
  long long file_ingest_timeout = 600;
  long long extract_mediainfo_timeout = 60;
  double fast_extract_mediainfo_timeout = 5;
  long long scanner_concurrency_value = 2;
  long long ingest_concurrency_value = 2;
  long long file_monitor_concurrency_value = 2;
  long long checksum_max_workers = 5;
  long long crashed_requests_max_retries = 2;
  long long crashed_requests_interval = 60;
  long long proxy_uploads_max_retries = 3;
  long long proxy_uploads_interval = 300;
  long long upload_chunk_size = 52428800;
  long long download_chunk_size = 104857600;
  long long upload_retry_timeout = 300;
  long long file_upload_parallel_uploads_num = 4;
  // From file_upload_parallel_upload_threads_num, or (absent or 0) from
  // file_upload_parallel_uploads_threads_num.
  long long file_upload_parallel_upload_threads_num = 5;
  long long file_download_parallel_downloads_num = 4;
  long long file_download_parallel_downloads_threads_num = 5;
  bool disable_gcs_parallel_upload = false;
  bool prefer_multiprocessing_for_multipart_uploads = false;
  bool auto_generate_filename_for_remote_upload = true;
  bool enable_delete_source_file_set_after_download = true;
  bool remove_folder_name_end_spaces_on_download = false;
  bool remove_folder_name_start_spaces_on_download = false;
  bool enable_checksum_calculation = true;
  bool enable_mtime_comparison = false;  // key checksum_on_modification_time_change
  std::optional<std::set<std::string>> forbidden_dirs;  // normalised absolute paths
  bool title_includes_extension_override = false;  // key title_includes_extension
  bool filename_is_external_id_override = false;   // key filename_is_external_id
  bool no_data_read_during_scan = false;
  bool log_scan_result = false;
  bool active_collection_map_monitor = true;
  std::vector<std::string> custom_proxy_suffixes;
  std::string edit_proxy_suffix = "_editproxy";
  bool enable_iptc_exif_metadata_extraction = true;
  bool additional_metadata_extraction = true;
  std::vector<std::string> image_extensions_override = {".cr3", ".raf", ".tif", ".tiff", ".heic", ".hdr"};
  std::vector<std::string> video_extensions_override;
  std::vector<std::string> audio_extensions_override;
  std::optional<std::string> stornext_url;
  std::optional<std::string> stornext_username;
  std::optional<std::string> stornext_password;  // secret: never logged
  bool stornext_verify_cert = true;
  bool enable_lucidlink_upload_api = false;
  std::vector<std::string> lucidlink_mount_points;
  std::string lucidlink_host = "127.0.0.1";
  long long lucidlink_port = 7778;
  std::vector<long long> lucidlink_instances = {0};
  std::vector<std::string> lucidlink_instance_urls;  // empty unless enable_lucidlink_upload_api
  std::pair<int, int> proxy_resolution = {1280, 720};  // (width, height)
  std::optional<long long> proxy_bitrate;
  std::string video_encoder = "libx264";
  std::string edit_proxy_video_encoder;
  std::string edit_proxy_audio_encoder;
  std::optional<std::map<std::string, std::string>> video_stream_overrides;  // extension -> stream selector
  // key apply_image_convert_profile: extension -> profile file paths
  std::optional<std::map<std::string, std::vector<std::string>>> image_convert_profiles;
  std::optional<std::string> keyframe_storage_id;
  std::optional<std::string> proxy_storage_id;
  long long keyframes_and_proxy_creation_priority = 3;
  std::optional<std::string> local_transcoders;  // JSON list text
  std::optional<std::string> redline_binary;
  std::optional<std::string> redline_export_preset;
  std::optional<std::string> redline_preset_file;
  std::optional<long long> redline_gpu_platform;
  std::optional<std::string> editready_binary;
  std::optional<std::string> editready_preset;
  std::optional<std::vector<std::string>> vantage_transcode_skip_nicknames = std::vector<std::string>{"original"};
  std::optional<std::vector<std::string>> vantage_transcode_lowres_nicknames = std::vector<std::string>{"lowres"};
  std::optional<std::vector<std::string>> vantage_transcode_keyframe_nicknames =
      std::vector<std::string>{"keyframe"};
  std::optional<std::vector<std::string>> vantage_transcode_keyframe_map_nicknames =
      std::vector<std::string>{"keyframe_map"};
  std::vector<std::string> imagemagick_layer_extensions = {".ai",  ".tiff", ".tif", ".png", ".psd",
                                                           ".pdf", ".psb",  ".gif", ".eps", ".webp"};
  std::vector<std::string> imagemagick_white_balance_extensions;
  std::vector<std::string> raw_image_extensions = {".rw2", ".arw", ".dng", ".cr2", ".cr3",
                                                   ".raf", ".nef", ".3fr", ".x3f", ".nrw"};
  bool use_embedded_raw_images = true;
  std::vector<std::string> image_extensions_requiring_download = {
      ".rw2", ".arw", ".dng", ".pdf", ".raf", ".cr3", ".cr2", ".heic", ".nef", ".ai", ".3fr", ".x3f", ".nrw"};
  long long max_image_download_file_size = 1073741824;
  std::vector<std::string> ffmpg_hdr_color_primaries = {"bt.2020"};  // key hdr-color-primaries
  bool enable_hdr_to_sdr_keyframe_conversion = true;
  bool force_soft_link_on_all_watch_folder_transcoders = false;
  std::optional<std::string> image_magick_config;  // key image-magick-config (or the default folder)
  bool use_file_cache_proxy = false;
  std::string file_cache_url = "http://localhost:3001/";
  long long cache_proxy_buffer_multiplier = 2000;
  long long extract_metadata_chunk_size = 8388608;
  std::optional<std::string> sqlite_journal_mode;  // "delete" or "wal"
  long long sqlite_wal_checkpoint_interval = 60;
  long long sqlite_max_variable_number = 999;
  std::optional<std::string> data_location;
  bool debug = false;
  bool debug_db = false;
  bool debug_performance = false;
  double debug_stats_filter_time = 1;
  bool debug_process_logging = false;
  bool use_colors = false;  // key log_use_colors
  std::optional<std::string> log_filename;
  long long log_max_bytes = 104857600;
  long long log_backup_count = 3;
  long long app_log_rotation_interval_min = 15;
  long long app_log_backup_count = 3;
  bool enable_upload_timeout = false;
  bool resolve_faulty_files = false;
  std::optional<std::string> mediainfo_dll_directory;

  // ---- Derived fields ----
  std::map<std::string, std::string> original_env;  // see get_original_env()
  bool shell = false;
  bool is_edge_transcoder_binary = false;
  nlohmann::json cmd_args = nlohmann::json::object();  // the overrides the instance was built with

  // ---- Process-wide settings ----
  static inline bool DEBUG = false;
  static inline bool DEBUG_DB = false;
  static inline bool DEBUG_PERFORMANCE = false;
  static inline double DEBUG_STATS_FILTER_TIME = 1;
  static inline bool DEBUG_PROCESS_LOGGING = false;
  static inline bool USE_COLORS = false;
  static inline std::optional<std::string> STORNEXT_URL;
  static inline std::optional<std::string> STORNEXT_USERNAME;
  static inline std::optional<std::string> STORNEXT_PASSWORD;
  static inline std::optional<bool> STORNEXT_VERIFY_CERT;
  static inline bool NO_DATA_READ_DURING_SCAN = false;
  static inline std::optional<long long> EXTRACT_MEDIAINFO_TIMEOUT;
  static inline std::optional<double> FAST_EXTRACT_MEDIAINFO_TIMEOUT;
  static inline long long TIMEOUT = 60;
  static inline bool UPLOAD_TIMEOUT_ENABLED = false;
  static inline long long SESSION_TIMEOUT = 300;
  static inline long long UPLOAD_CHUNK_SIZE = 52428800;
  static inline long long DOWNLOAD_CHUNK_SIZE = 104857600;
  static inline long long UPLOAD_RETRY_TIMEOUT = 300;
  static inline long long RATE_LIMIT_REMAINING_MINIMUM = 50;
  static inline long long SQLITE_MAX_VARIABLE_NUMBER = 999;
  static inline bool IS_EDGE_TRANSCODER = false;

  // Seam: where the construction's own log file goes ("tarnel_storage_gateway.log"
  // in the log folder). Returns absent for no file. Tests replace it.
  static std::function<std::optional<std::string>(bool is_edge_transcoder)> log_file_path_resolver;
  // Seam: the ImageMagick configuration folder used when the key is not set
  // ("/etc/tarnel/tarnel_storage_gateway/image_magick_config/").
  static inline std::string DEFAULT_IMAGE_MAGICK_CONFIG_DIR = "/etc/tarnel/tarnel_storage_gateway/image_magick_config/";

 private:
  Config(const nlohmann::json& overrides, bool is_edge_transcoder_binary, std::nullptr_t);  // for from_json
  void read_file(const std::string& config_path);
  void read_keys();
  void check_database_path_length();
  void check_utf8_values();
  std::optional<std::string> lookup(const std::string& name, bool* from_override = nullptr);

  // Section `main` of the file after reading: lower-cased key -> raw value.
  std::map<std::string, std::string> section_;
  bool has_section_ = false;
};

// A copy of the process environment for outside programs: LD_LIBRARY_PATH takes
// the value of LD_LIBRARY_PATH_ORIG when that is set and is removed otherwise.
std::map<std::string, std::string> get_original_env();

// The INI dialect of the configuration file, exposed for tests and tools.
namespace ini {
// Sections in file order: section name -> (lower-cased key -> raw value). The
// DEFAULT section's keys are merged into every other section (a section's own
// key wins). Throws ConfigError for text before the first section header, a
// line that is neither a header, a key nor a comment, an empty key name, or a
// duplicate section or key.
std::map<std::string, std::map<std::string, std::string>> parse(const std::string& text,
                                                                 const std::string& source = "<string>");
// Basic interpolation of `raw` within `section`: "%%" gives "%", "%(name)s" the
// (interpolated) value of `name`. Throws ConfigError on a missing reference, a
// bad "%" and a nesting deeper than 10.
std::string interpolate(const std::map<std::string, std::string>& section, const std::string& key,
                        const std::string& raw);
}  // namespace ini

}  // namespace tsg
