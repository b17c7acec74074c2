// The key table: every key of section `main` read in order, with its default,
// bounds and post-processing, into the fields of Config.
#include "core/config/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "core/config/config_internal.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/text.h"

#include <sqlite3.h>

#include <filesystem>

namespace tsg {

using namespace config_detail;

// SQLite opens no file whose absolute path is longer than its file system
// layer allows (512 bytes on Unix): a data location that leaves too little
// room for the storage folder and the longest database name is refused here,
// not by every later attempt to open the databases.
void Config::check_database_path_length() {
  // read_keys accepts an empty storage id in transcode worker mode; there is then no storage
  // folder to measure.
  if (storage_id.empty()) return;
  std::string folder;
  try {
    folder = utils::get_storage_data_dir(storage_id, data_location, is_edge_transcoder_binary);
  } catch (const std::exception&) {
    return;  // the storage id is refused where it is used
  }
  // The error code form does not throw. If the path cannot be made absolute, the folder is
  // measured as it stands.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
  if (!ec) folder = absolute.string();
  // The limit must hold for each of these databases, so the longest name decides for all of them.
  std::size_t longest_name = 0;
  for (const std::string* name : {&constants::MAIN_DATABASE_NAME, &constants::CACHE_DATABASE_NAME,
                                  &constants::FILES_DATABASE_NAME, &constants::FILES_CACHE_DATABASE_NAME,
                                  &constants::PROGRESS_DATABASE_NAME})
    longest_name = std::max(longest_name, name->size());
  // A null name asks SQLite for its default file system layer, whose own path limit is used; 512
  // stands in when there is none.
  const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  const std::size_t limit = vfs ? static_cast<std::size_t>(vfs->mxPathname) : 512;
  // The 1 is the separator between folder and file name. With a limit of 512, a folder of 490
  // bytes and a longest name of 25 give 516 and are refused.
  const std::size_t length = folder.size() + 1 + longest_name;
  // The message shows the configured location, or the computed folder when none is set. It is made
  // valid UTF-8 first, as a path may hold other bytes.
  if (length > limit)
    raise_config_error(fmt::format("data-location \"{}\" is too long: its database files would have paths of {} "
                                   "bytes, SQLite opens at most {}",
                                   utils::to_valid_utf8(data_location.value_or(folder)), length, limit));
}

// Reads top to bottom, and later keys depend on earlier ones: defaults, cross-checks and helpers
// use fields already set, so moving a line can change its result. A getter result is dereferenced
// at once where a default is given; keys without a default are kept as optionals or tested first.
// Many values are also copied to an upper-case name, which must be assigned together with its
// field. Bad values either raise a configuration error or, for some keys, are logged and replaced.
void Config::read_keys() {
  const auto& C = *this;
  (void)C;
  // Logging first: `debug` sets the level and the default of app_log_backup_count.
  debug = *get_boolean_param("debug", false);
  DEBUG = debug;
  // Debug only raises the level; when it is off, the level set before stays in force.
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
  // After the name come the default and the lower bound: here 100 MiB and 10 MiB.
  log_max_bytes = *get_integer_param("log_max_bytes", 104857600, 10485760);
  log_backup_count = *get_integer_param("log_backup_count", 3, 2);
  app_log_rotation_interval_min = *get_integer_param("app_log_rotation_interval_min", 15, 1);
  // The default is 12 with debug on and 3 otherwise, so `debug` has to be read before. A
  // configured value wins over both, but may not be below 2.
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
  // MIB is a long long, so 5000 * MIB (5242880000) does not overflow a 32-bit int. The accepted
  // range is 5 MiB to 5000 MiB.
  upload_chunk_size =
      *get_integer_param("upload_chunk_size", constants::DEFAULT_UPLOAD_CHUNK_SIZE, 5 * MIB, 5000 * MIB);
  UPLOAD_CHUNK_SIZE = upload_chunk_size;
  download_chunk_size =
      *get_integer_param("download_chunk_size", constants::DEFAULT_DOWNLOAD_CHUNK_SIZE, 5 * MIB, 5000 * MIB);
  DOWNLOAD_CHUNK_SIZE = download_chunk_size;
  upload_retry_timeout = *get_integer_param("upload_retry_timeout", constants::DEFAULT_UPLOAD_RETRY_TIMEOUT, 0);
  // Zero is accepted and means the default, but only in the upper-case copy; the field keeps the
  // 0. Code that reads the field must handle that itself.
  UPLOAD_RETRY_TIMEOUT = upload_retry_timeout ? upload_retry_timeout : constants::DEFAULT_UPLOAD_RETRY_TIMEOUT;
  rate_limit_remaining_minimum = *get_integer_param("rate_limit_remaining_minimum", 50);
  // Same rule as for the retry time-out: a configured 0 stays in the field and becomes 50 in the
  // copy.
  RATE_LIMIT_REMAINING_MINIMUM = rate_limit_remaining_minimum ? rate_limit_remaining_minimum : 50;

  // Mode, then the required keys.
  transcode_worker = *get_boolean_param("transcode_worker", false);
  transcoder_id = non_empty(get_string_param("transcoder_id"));
  app_id = get_required_param("app_id");
  tarnel_url = get_required_param("tarnel_url");
  auth_token = get_required_param("auth_token");
  // A transcode worker may run without a storage id and gets an empty text; other modes must
  // configure one. The mode therefore has to be known before this point.
  if (transcode_worker)
    storage_id = get_string_param("storage_id").value_or("");
  else
    storage_id = get_required_param("storage_id");
  // No key is read for this: the flag belongs to the program, not to the configuration file, and
  // must be set before read_keys runs.
  IS_EDGE_TRANSCODER = is_edge_transcoder_binary;

  root_collection_id = non_empty(get_string_param("root_collection_id"));
  access_group_id = non_empty(get_string_param("access_group_id"));
  sleep_time = *get_integer_param("sleep_time", 5, 1);
  single_instance = *get_boolean_param("single_instance", true);
  monitor_scan_directory_interval = *get_integer_param("monitor_scan_directory_interval", 10, 1);
  // A lower bound of 1: 0 or less would make the priority scanner spin.
  prio_scan_interval = *get_integer_param("priority_scan_interval", 1, 1);
  max_transcoding_jobs = *get_integer_param("max_transcoding_jobs", 5, 1);
  // Without a default the result stays optional, so an unset key can be told from a configured
  // number.
  growing_files_threshold_override = get_integer_param("growing_files_threshold_override");
  missing_files_queue_size = *get_integer_param("missing_files_queue_size", 500, 100, 1000000);
  missing_files_time_threshold = *get_integer_param("missing_files_time_threshold", 60, 0);

  file_ingest_timeout = *get_integer_param("file_ingest_timeout", 600, 300, 18000);
  // Ingest must leave room for five metadata extractions. With an extraction time-out of 300, the
  // default ingest time-out of 600 is raised to 1500. The largest extraction time-out, 3600, gives
  // 18000, which is just the upper bound of the ingest key, so raising cannot leave the range.
  if (file_ingest_timeout < 5 * extract_mediainfo_timeout) {
    long long raised = 5 * extract_mediainfo_timeout;
    config_log().warning(
        "Configured File ingest timeout {}s is too low compared with metadata extraction timeout {}s. Setting "
        "ingest timeout to {}s.",
        file_ingest_timeout, extract_mediainfo_timeout, raised);
    file_ingest_timeout = raised;
  } else {
    config_log().info("File ingest timeout: {}", file_ingest_timeout);
  }

  scanner_concurrency_value = *get_integer_param("scanner_concurrency_value", 2, 1, 16);
  ingest_concurrency_value = *get_integer_param("ingest_concurrency_value", 2, 1, 8);
  file_monitor_concurrency_value = *get_integer_param("file_monitor_concurrency_value", 2, 1, 8);
  // The call may return 0 when the number of cores is unknown; 5 workers are then the default.
  // Otherwise it is the core count up to 5: 2 cores give 2, 16 cores give 5.
  unsigned cpus = std::thread::hardware_concurrency();
  long long default_workers = cpus == 0 ? 5 : std::min<long long>(cpus, 5);
  // A lower bound of 1: a checksum pool without workers would never finish.
  checksum_max_workers = *get_integer_param("checksum_max_workers", default_workers, 1);
  crashed_requests_max_retries = *get_integer_param("crashed_requests_max_retries", 2, 1, 500);
  crashed_requests_interval = *get_integer_param("crashed_requests_interval", 60, 10, 3600);
  proxy_uploads_max_retries = *get_integer_param("proxy_uploads_max_retries", 3, 1, 500);
  proxy_uploads_interval = *get_integer_param("proxy_uploads_interval", 300, 10, 3600);

  file_upload_parallel_uploads_num = *get_integer_param("file_upload_parallel_uploads_num", 4, 1, 100);
  // Two keys feed this field, and their names differ by one "s" ("upload_threads" and
  // "uploads_threads"). This one wins when it is set and not 0.
  auto threads = get_integer_param("file_upload_parallel_upload_threads_num");
  if (threads && *threads != 0) {
    // Checked here and not in the getter, because a lower bound of 1 there would refuse the 0 that
    // selects the other key.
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
  // The key has another name than the field; searching for the field name in a configuration file
  // finds nothing.
  enable_mtime_comparison = *get_boolean_param("checksum_on_modification_time_change", false);
  set_forbidden_dirs(get_string_param("forbidden_dirs"));
  title_includes_extension_override = *get_boolean_param("title_includes_extension", false);
  filename_is_external_id_override = *get_boolean_param("filename_is_external_id", false);
  log_scan_result = *get_boolean_param("log_scan_result", false);
  active_collection_map_monitor = *get_boolean_param("active_collection_map_monitor", true);

  // The fallback applies only when the getter returns no text. A configured list replaces the
  // fallback as a whole and is not merged with it, so built-in extensions to be kept must be
  // repeated in the file.
  auto list_param = [this](const std::string& name, const std::vector<std::string>& fallback,
                           const std::string& separator = ",") {
    auto raw = get_string_param(name);
    return raw ? get_list(*raw, separator) : fallback;
  };
  custom_proxy_suffixes = list_param("custom_proxy_suffixes", {});
  edit_proxy_suffix = get_string_param("edit_proxy_suffix", "_editproxy").value_or("_editproxy");
  enable_iptc_exif_metadata_extraction = *get_boolean_param("enable_iptc_exif_metadata_extraction", true);
  // The default follows the IPTC/EXIF switch read just before: turning that off turns this off
  // too, unless this key is set itself.
  additional_metadata_extraction =
      *get_boolean_param("additional_metadata_extraction", enable_iptc_exif_metadata_extraction);
  image_extensions_override =
      list_param("image_extensions_override", {".cr3", ".raf", ".tif", ".tiff", ".heic", ".hdr"});
  video_extensions_override = list_param("video_extensions_override", {});
  audio_extensions_override = list_param("audio_extensions_override", {});

  // Video and image transcoding.
  set_proxy_resolution(get_string_param("proxy_resolution"));
  // No default is given, so an absent bitrate stays absent; the range applies to a configured one.
  proxy_bitrate = get_integer_param("proxy_bitrate", std::nullopt, constants::TRANSCODING_BITRATE_RANGE.min,
                                    constants::TRANSCODING_BITRATE_RANGE.max);
  video_encoder = get_string_param("video_encoder", "libx264").value_or("libx264");
  edit_proxy_video_encoder = get_string_param("edit_proxy_video_encoder", "").value_or("");
  edit_proxy_audio_encoder = get_string_param("edit_proxy_audio_encoder", "").value_or("");

  // Cleared first, so that a second read without the key does not keep the pairs of the first.
  video_stream_overrides.reset();
  if (auto raw = get_string_param("video_stream_overrides")) {
    std::map<std::string, std::string> overrides_map;
    for (const auto& item : get_list(*raw)) {
      auto parts = get_list(item, "=");
      // Exactly one '=' with two parts is required. ".mxf=1" passes, while ".mxf" and "a=b=c" are
      // skipped with a warning and the remaining items are still read.
      if (item.find('=') == std::string::npos || std::count(item.begin(), item.end(), '=') != 1 ||
          parts.size() != 2) {
        config_log().warning("video-stream-overrides: \"{}\" is not an extension=stream pair, skipped", item);
        continue;
      }
      // When an extension occurs twice, the later pair replaces the earlier one.
      overrides_map[parts[0]] = parts[1];
    }
    // If no pair was usable, the field stays absent rather than holding an empty map, so readers
    // need to test for one case only.
    if (!overrides_map.empty()) video_stream_overrides = std::move(overrides_map);
  }
  image_convert_profiles.reset();
  if (auto raw = get_string_param("apply_image_convert_profile")) {
    std::map<std::string, std::vector<std::string>> profiles;
    // Commas separate the items and semicolons the paths within one: ".cr3=a;b,.nef=c" holds two
    // profiles, the first with the paths a and b.
    for (const auto& item : get_list(*raw)) {
      auto eq = item.find('=');
      // A second '=' is refused, so a path cannot contain that sign. The extension must not be
      // blank; the part after '=' is not tested.
      if (eq == std::string::npos || item.find('=', eq + 1) != std::string::npos || strip(item.substr(0, eq)).empty()) {
        config_log().warning("apply-image-convert-profile: \"{}\" is not an extension=paths pair, skipped", item);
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
  // The program found on PATH is only the default; a configured path comes first. Either one goes
  // through path_exists before it is stored.
  redline_binary = path_exists("redline_binary", get_string_param("redline_binary", which("redline")));
  redline_export_preset = non_empty(get_string_param("redline_export_preset"));
  redline_preset_file = non_empty(get_string_param("redline_preset_file"));
  // Absent and 0 are different here: 0 is a permitted platform number, so test the optional and
  // not its value.
  redline_gpu_platform = get_integer_param("redline_gpu_platform", std::nullopt, 0, 2);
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
  // Every raw extension must also be in the download list, even if that list was configured
  // without it. With both defaults, ".3fr", ".x3f" and ".nrw" are appended. The loop needs both
  // lists to be read already.
  for (const auto& ext : raw_image_extensions)
    if (!constants::contains(image_extensions_requiring_download, ext))
      image_extensions_requiring_download.push_back(ext);
  // The default is 1 GiB and the lower bound 1 MiB, both in bytes.
  max_image_download_file_size = *get_integer_param("max_image_download_file_size", 1073741824, 1048576);
  // Lowercased before it is split, so "BT.2020" is stored as "bt.2020"; comparisons have to use
  // lower case.
  ffmpg_hdr_color_primaries = get_list(lower(get_string_param("hdr-color-primaries", "bt.2020").value_or("")));
  enable_hdr_to_sdr_keyframe_conversion = *get_boolean_param("enable_hdr_to_sdr_keyframe_conversion", true);
  force_soft_link_on_all_watch_folder_transcoders =
      *get_boolean_param("force_soft_link_on_all_watch_folder_transcoders", false);
  if (force_soft_link_on_all_watch_folder_transcoders)
    config_log().info("Force symlink for all watch folder transcoders enabled.");

  // File cache proxy (edge transcoder only).
  file_cache_url = get_string_param("file_cache_url", "http://localhost:3001/").value_or("http://localhost:3001/");
  cache_proxy_buffer_multiplier = *get_integer_param("cache_proxy_buffer_multiplier", 2000, 1, 100000);
  extract_metadata_chunk_size = *get_integer_param("extract_metadata_chunk_size",
                                                   constants::CLOUD_EXTRACT_METADATA_CHUNK_SIZE, MIB, 100 * MIB);
  // The key is read in every program, but only the edge transcoder binary can switch the proxy on.
  use_file_cache_proxy = *get_boolean_param("use_file_cache_proxy", false) && is_edge_transcoder_binary;
  if (use_file_cache_proxy) {
    // The probe takes no arguments, so file_cache_url must be set before. The cache is cleared
    // only after the proxy has answered the test.
    if (test_file_cache_proxy()) {
      config_log().info("Using file cache proxy for remote files");
      clear_file_cache();
    } else {
      config_log().warning("Could not connect to file proxy server {}", file_cache_url);
      // An unreachable proxy does not stop the start; the feature is turned off, and later code
      // sees the same state as if it had not been configured.
      use_file_cache_proxy = false;
    }
  }

  // Local databases.
  sqlite_journal_mode = non_empty(get_string_param("sqlite_journal_mode"));
  // An unknown journal mode is dropped with a log line, not refused. The field is then absent, as
  // if the key were not set.
  if (sqlite_journal_mode && !constants::contains(constants::SQLITE_JOURNAL_MODES, *sqlite_journal_mode)) {
    config_log().info("{} not a supported journal mode {}", *sqlite_journal_mode,
               fmt::join(constants::SQLITE_JOURNAL_MODES, ","));
    sqlite_journal_mode.reset();
  }
  sqlite_wal_checkpoint_interval = *get_integer_param("sqlite_wal_checkpoint_interval", 60, 1, 600);
  sqlite_max_variable_number = *get_integer_param(
      "sqlite_max_variable_number", constants::DEFAULT_SQLITE_MAX_VARIABLE_NUMBER, 999, 1000000);
  SQLITE_MAX_VARIABLE_NUMBER = sqlite_max_variable_number;
  data_location = non_empty(get_string_param("data_location"));
  // Has to follow data_location and storage_id, since both determine the folder that is measured.
  check_database_path_length();
  resolve_faulty_files = *get_boolean_param("resolve_faulty_files", false);
  mediainfo_dll_directory = path_exists("mediainfo_dll_directory", get_string_param("mediainfo_dll_directory"));

  // LucidLink.
  enable_lucidlink_upload_api = *get_boolean_param("enable_lucidlink_upload_api", false);
  lucidlink_mount_points = list_param("lucidlink_mount_points", {});
  lucidlink_host = get_string_param("lucidlink_host", "127.0.0.1").value_or("127.0.0.1");
  lucidlink_port = *get_integer_param("lucidlink_port", 7778);
  // The numbers are offsets added to the base port, each from 0 to 999. Without the key there is
  // one instance, number 0.
  lucidlink_instances = *get_integer_list("lucidlink_instances", 0, 999, std::vector<long long>{0});
  // Emptied even when the upload API is off, so addresses of an earlier read do not remain.
  lucidlink_instance_urls.clear();
  if (enable_lucidlink_upload_api) {
    auto urls = get_lucidlink_instances();
    if (urls.empty())
      for (long long n : lucidlink_instances)
        urls.push_back(fmt::format("http://{}:{}", host_for_url(lucidlink_host), lucidlink_port + n));
    // Mount points are optional, but once given their number must equal that of the instances.
    // This is tested before the network is used.
    if (!lucidlink_mount_points.empty() && lucidlink_mount_points.size() != urls.size())
      raise_config_error("number of configured LucidLink mount points differ from instances: " +
                         repr_list(lucidlink_mount_points) + " vs " + repr_list(urls));
    // Instances are probed one after another with a time-out of one second each, so the start is
    // delayed by their sum at worst. An answer of any HTTP status counts as running; the first
    // instance without an answer raises the error.
    for (const auto& url : urls) {
      std::string error;
      if (!http_get(url, 1, &error))
        raise_config_error(fmt::format("unable to connect to {}, make sure LucidLink is running", url));
    }
    // Stored only after every probe succeeded; when one fails, the field is still the empty list
    // from above.
    lucidlink_instance_urls = std::move(urls);
  }
}


}  // namespace tsg
