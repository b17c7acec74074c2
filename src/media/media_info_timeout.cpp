// MediaInfo in a child process with a time-out, and its cache in cache.db.
#include "core/config/config.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/files.h"
#include "media/media_info.h"
#include "media/media_info_internal.h"
#include "media/metadata.h"
#include "core/profiler.h"
#include "db/shared_cache.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include "core/text.h"

namespace tsg::utils {

namespace {

using utils::monotonic_seconds;

// The error_code overload turns a failed lookup, such as a denied directory, into false instead of
// an exception. The result decides whether the cache is used at all, so URLs never reach it.
bool local_file_exists(const std::string& source) {
  if (source.empty() || is_url_source(source)) return false;
  std::error_code ec;
  return std::filesystem::exists(source, ec);
}

// Gate for the cache: a result that has none of these tracks is still returned to the caller, but
// it is not stored.
bool has_media_track(const MediaInfoCustom& media_info) {
  return media_info.has_track_type("Video") || media_info.has_track_type("Image") ||
         media_info.has_track_type("Audio");
}

using utils::upper;

// Bytes to MiB as text for the log: 1572864 gives "1.5", 1048576 gives "1.0", an absent size
// "unknown".
std::string file_size_text(std::optional<int64_t> size) {
  return size ? shortest_float_text(static_cast<double>(*size) / 1048576.0) : "unknown";
}
}  // namespace

// Tries the cache, then runs the MediaInfo child and waits for its answer. Absent means reading
// was skipped, the child could not start, or it ended without a value. MediaInfoTimeoutError means
// the child was still running after the wait and had delivered no value.
std::optional<MediaInfoCustom> get_media_info_with_timeout(const std::string& source, bool no_data_read_during_scan,
                                                           const MediaInfoOptions& options) {
  const logging::Logger& log = options.custom_logger ? *options.custom_logger : utils_media_info_log();
  // The messages here print this form, so that the query of a URL stays out of the log.
  const std::string shown = source_for_log(source);
  // Tested before the cache, so with data reading disabled even a cached result is not returned.
  if (no_data_read_during_scan) {
    log.warning("Skip mediainfo extraction for {} as data read is disabled", shown);
    return std::nullopt;
  }
  if (options.file_extension && is_extension_without_metadata_reading(*options.file_extension)) {
    log.warning("Skip mediainfo extraction for {} file \"{}\"", shown, upper(*options.file_extension));
    return std::nullopt;
  }
  const bool local = local_file_exists(source);
  if (local) {
    try {
      // A cached value is returned as it is: overrides were applied before it was stored. An
      // exception from the cache is only logged, and extraction goes on with the child.
      if (auto cached = get_files_media_info_cache(source)) {
        log.debug("Read from cache");
        return cached;
      }
    } catch (const std::exception& e) {
      log.error("Failed to retrieve media info from cache {}", e.what());
    }
  }
  // A time-out of 0 means cache only. The test has to stay below the cache lookup, otherwise
  // cached results would be lost as well.
  if (options.timeout && *options.timeout == 0) return std::nullopt;
  const double timeout = options.timeout ? *options.timeout
                                         : static_cast<double>(Config::EXTRACT_MEDIAINFO_TIMEOUT.value_or(60));
  // Longest single wait on the pipe, and also the grace given to the child to exit afterwards. At
  // most one second; a time-out of 0.5 gives 0.5.
  const double step = std::min(timeout, 1.0);
  const bool timed = Config::DEBUG || Config::DEBUG_PERFORMANCE;
  const double started_at = monotonic_seconds();

  std::optional<MediaInfoCustom> value;
  bool arrived = false;
  {
    // Declared outside the try so that the child outlives it. The enclosing block destroys the
    // child before the result is timed and cached.
    std::unique_ptr<ResultChild> child;
    try {
      if (!MEDIAINFO_CHILD_ENTRY_REGISTERED) throw std::logic_error("no MediaInfo child entry");
      child = std::make_unique<ResultChild>(MEDIAINFO_CHILD_ENTRY, nlohmann::json{{"source", source}}, "mediainfo");
    } catch (const std::exception& e) {
      log.error("Failed to start mediainfo subprocess for {}: {}", shown, e.what());
      return std::nullopt;
    }
    pm_log_info(child->pid(), "Mediainfo started");
    // Counted from after the start, so starting the process does not use up the time-out. The
    // logged duration runs from started_at and does include it.
    const double deadline = monotonic_seconds() + timeout;
    for (;;) {
      const double left = deadline - monotonic_seconds();
      if (left <= 0) break;
      // The last slice is shortened to the time left: a time-out of 2.5 waits about 1, 1 and 0.5
      // seconds. The loop ends early once the pipe has ended.
      if (child->wait(std::min(step, left))) break;
    }
    if (child->ended() && child->answer()) {
      arrived = true;
      // Built from the text and not from answer(), because the parsed JSON object does not keep
      // the field order. A null answer leaves the value absent.
      value = media_info_from_child_answer(child->text());
    }
    CustomProcess& process = child->process();
    // Asks whether the process has exited, not whether it has answered. A child can deliver its
    // answer and then hang on exit, which the running branch below handles.
    const bool running = !process.join(step);
    if (running) {
      log.info("Kill mediainfo subprocess by timeout {}", shown);
      try {
        process.kill();
      } catch (const std::exception& e) {
        log.error("Failed to kill mediainfo subprocess {}: {}", shown, e.what());
      }
    }
    // Closed before the last join, so that a child blocked on writing to the pipe gets an error
    // and can end.
    child->close();
    // Reaps the child on both paths, whether it exited by itself or was killed; stop() is the
    // fallback when it is still there after 10 seconds.
    if (!process.join(10)) process.stop(1, 10);
    log.debug("{}:Joined", process.name());
    if (running) {
      if (timed) {
        log.debug("mediainfo {}: timed out after {} s, {} MiB", shown,
                  shortest_float_text(monotonic_seconds() - started_at), file_size_text(options.file_size));
      }
      // The answer of a child that did not exit in time is still used, with overrides, but
      // returning here skips the cache. Without a value the time-out is raised instead.
      if (arrived && value) {
        log.warning("MediaInfo not empty during timeout {} {}", shown, shortest_float_text(timeout));
        apply_media_info_overrides(*value);
        return value;
      }
      throw MediaInfoTimeoutError(fmt::format("{}:Timeout error during mediainfo extraction \"{}\"",
                                              fmt::format("{}", step), shown));
    }
  }
  if (timed) {
    const double seconds = monotonic_seconds() - started_at;
    const std::string size = file_size_text(options.file_size);
    // The test on seconds avoids a division by zero. Example: 10485760 bytes in 2 seconds give
    // "5.0".
    const std::string speed = options.file_size && seconds > 0
                                  ? shortest_float_text(static_cast<double>(*options.file_size) / 1048576.0 / seconds)
                                  : "unknown";
    log.debug("mediainfo {}: {} s, {} MiB, {} MiB/s", shown, shortest_float_text(seconds), size, speed);
    AppProfiler::get()->log_time(seconds, "read mediainfo", shown, "mediainfo");
  }
  if (!value) return std::nullopt;
  // Has to come before the cache write, since the cache path above returns stored values without
  // applying overrides.
  apply_media_info_overrides(*value);
  if (options.cache_result && local && has_media_track(*value)) {
    try {
      set_files_media_info_cache(source, *value);
    } catch (const std::exception& e) {
      // A failed cache write costs only the next lookup; the value read is still returned.
      log.error("Failed to set media info cache {}", e.what());
    }
  }
  return value;
}

// ---------------------------------------------------------------------------
// Cache
// ---------------------------------------------------------------------------

std::string get_files_media_info_cache_key(const std::string& full_file_path) {
  // Different spellings of one path share a key: "/a/b/../c.mov" becomes "/a/c.mov". The clean-up
  // is purely textual, so symbolic links are not resolved, and a relative path depends on the
  // current directory.
  return "files_media_info_cache_key_" + std::filesystem::absolute(full_file_path).lexically_normal().string();
}

// An entry counts only while it is well formed, not expired, and recorded for the file's present
// size; otherwise it is deleted and the result is absent, so the next extraction can write a new
// one.
std::optional<MediaInfoCustom> get_files_media_info_cache(const std::string& full_file_path) {
  const std::string key = get_files_media_info_cache_key(full_file_path);
  auto record = get_cache_record(key);
  if (!record) return std::nullopt;
  const auto size = static_cast<int64_t>(std::filesystem::file_size(full_file_path));  // throws when unreadable
  // With exceptions switched off, damaged text yields a discarded value, which the check below
  // treats like any other bad entry.
  auto entry = nlohmann::json::parse(record->value, nullptr, false);
  const auto age = utc_now() - record->created_at;
  const bool fresh = age <= std::chrono::seconds(MEDIA_INFO_CACHE_EXPIRE_SECONDS);
  // The order matters: the object test and contains() come before the subscripts, and the type
  // test before get(), so that a malformed entry is deleted instead of raising a type error.
  if (entry.is_discarded() || !entry.is_object() || !entry.contains("file_size") ||
      !entry["file_size"].is_number_integer() || entry["file_size"].get<int64_t>() != size || !fresh ||
      !entry.contains("media_info") || !entry["media_info"].is_string()) {
    delete_cache_value(key);
    return std::nullopt;
  }
  return media_info_from_json(entry["media_info"].get<std::string>());
}

void set_files_media_info_cache(const std::string& full_file_path, const MediaInfoCustom& media_info) {
  const auto size = static_cast<int64_t>(std::filesystem::file_size(full_file_path));
  // The media information is stored as a JSON string inside the entry, not as a nested object, so
  // its field order survives parsing the entry. The size recorded here is what the lookup
  // compares.
  nlohmann::json entry = {{"file_size", size}, {"media_info", media_info_to_json_text(media_info)}};
  add_cache_value(get_files_media_info_cache_key(full_file_path), entry.dump());
}

// Database and path errors are logged and not passed on, so callers can go on with their own
// clean-up.
void delete_files_media_info_cache(const std::string& full_file_path) {
  try {
    delete_cache_value(get_files_media_info_cache_key(full_file_path));
  } catch (const std::exception& e) {
    utils_media_info_log().error("Failed to delete media info cache {}: {}", full_file_path, e.what());
  }
}

// Clears both places that hold the data, the cache entry and the metadata on the file record, then
// saves the record. The joined path must normalise to the one used when caching, or the entry is
// not found.
void delete_all_files_media_info_data(const std::string& mount_point, FileModel& file_model) {
  delete_files_media_info_cache(get_absolute_path(mount_point, file_model.full_path()));
  file_model.metadata.reset();
  atomic_save(db_files, file_model);
}

}  // namespace tsg::utils
