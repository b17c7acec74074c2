// The media-information value (one MediaInfo analysis of a file) and the ways
// of getting one: libmediainfo in this process (get_mediainfo), or in a child
// process with a time-out and a per-file cache (get_media_info_with_timeout).
//
// Tracks hold the fields MediaInfo reports, as named attributes in report
// order. A field's attribute name is its name in lower case with every
// character other than a letter or digit written as "_" and trailing "_"
// dropped ("Channel(s)" -> "channel_s"); further renderings of a field are
// kept as a list under "other_<name>". A value is text or an integer (a field
// whose rendering is a decimal integer); values rebuilt from JSON keep their
// JSON type. A missing attribute reads as absent (nullptr / nullopt).
//
// libmediainfo is loaded at run time (dlopen of libmediainfo.so.0); when it
// cannot be loaded, get_mediainfo and check_mediainfo_existence throw
// MediaInfoLibraryError.
//
// Thread safety: values are plain data; the free functions may be called from
// any thread (each MediaInfo run uses its own library handle).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsg {
struct FileModel;
namespace logging {
class Logger;
}
}  // namespace tsg

namespace tsg::utils {

// The attribute name of a MediaInfo field name ("Channel(s)_Original" ->
// "channel_s__original").
std::string media_info_attribute_name(std::string_view field_name);

class MediaInfoTrack {
 public:
  using Attribute = std::pair<std::string, nlohmann::json>;

  MediaInfoTrack() = default;
  explicit MediaInfoTrack(std::vector<Attribute> attributes) : attributes_(std::move(attributes)) {}

  // The attribute, or nullptr when it is missing or null.
  const nlohmann::json* get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name) != nullptr; }
  // Text form of a text or number attribute (integers in decimal, whole
  // floating values with ".0"); absent when missing or of another kind.
  std::optional<std::string> get_text(std::string_view name) const;
  // A numeric attribute, or a text attribute that reads whole as a number;
  // absent otherwise.
  std::optional<double> get_number(std::string_view name) const;
  // Sets (replacing in place, or appending) one attribute.
  void set(const std::string& name, nlohmann::json value);

  // `track_type` as text ("General", "Video", "Audio", "Text", "Image",
  // "Other", "Menu"); empty when missing.
  std::string track_type() const;

  const std::vector<Attribute>& attributes() const { return attributes_; }

  // A map of the attributes (JSON object; null attributes left out).
  nlohmann::json to_json() const;
  // From a map; keys are taken as they stand. A value that is not a map
  // gives an empty track.
  static MediaInfoTrack from_json(const nlohmann::json& data);

 private:
  std::vector<Attribute> attributes_;
};

class MediaInfoCustom {
 public:
  std::vector<MediaInfoTrack> tracks;

  // {"tracks": [one map per track]}.
  nlohmann::json to_json() const;
  // From {"tracks": [...]}; a missing or malformed "tracks" gives no tracks.
  static MediaInfoCustom from_json(const nlohmann::json& data);
  // From MediaInfo's report in its "OLDXML" form (Complete on). Throws
  // std::runtime_error when the text is not such a report.
  static MediaInfoCustom from_mediainfo_xml(const std::string& xml);

  // The tracks whose track_type equals `track_type`.
  std::vector<const MediaInfoTrack*> tracks_of_type(std::string_view track_type) const;
  bool has_track_type(std::string_view track_type) const { return !tracks_of_type(track_type).empty(); }
};

// libmediainfo could not be loaded or refused to start.
class MediaInfoLibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MediaInfo did not finish within its time-out. The text is the wait step,
// ":Timeout error during mediainfo extraction " and the source in double
// quotes (a URL without its query).
class MediaInfoTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// MediaInfo in this process, with File_TestContinuousFileNames "0" (image
// sequences are not merged). `url` is a local path or a URL. Absent when the
// library cannot open the source (e.g. it does not exist). Throws
// MediaInfoLibraryError when the library cannot be loaded.
std::optional<MediaInfoCustom> get_mediainfo(const std::string& url);

struct MediaInfoOptions {
  std::optional<double> timeout;               // absent: extract_mediainfo_timeout (60); 0 skips
  std::optional<std::string> file_extension;   // with or without the dot
  bool cache_result = true;
  std::optional<int64_t> file_size;            // for the speed log only
  const logging::Logger* custom_logger = nullptr;  // absent: the module's logger
};

// MediaInfo run in a child process (entry "get_mediainfo"), killed at the
// time-out; local files are looked up in and stored into the cache (URLs
// never). Absent when reading is disabled, the extension has no metadata
// reading, the time-out is 0, the child ended without a value or the pipe
// broke. Throws MediaInfoTimeoutError when the time-out passed without a value.
std::optional<MediaInfoCustom> get_media_info_with_timeout(const std::string& source, bool no_data_read_during_scan,
                                                           const MediaInfoOptions& options = {});

// The library loaded by name (default "libmediainfo.so.0"); a later call
// loads the new name at the next use. For tests of a missing library.
void set_media_info_library(const std::string& soname);

// Start-up check: parses an empty path in this process; any failure other than
// "file not found" logs "Could not find MediaInfo" and is thrown.
void check_mediainfo_existence(const logging::Logger& app_logger);

// The MediaInfo library's version text (e.g. "MediaInfoLib - v22.12"); "unknown"
// after the error "error getting mediainfo version: ..." when it cannot be read.
std::string get_mediainfo_version();

// The override rules on each General track. `from_json` adds the LUT rule
// (file_extension "cube" or "look" -> "application/lut").
void apply_media_info_overrides(MediaInfoCustom& media_info, bool from_json = false);
// A value from its JSON text with the overrides of JSON values; an empty value
// (no tracks) for empty text or text that is not JSON.
MediaInfoCustom media_info_from_json(const std::string& media_info_json);
MediaInfoCustom media_info_from_json(const nlohmann::json& media_info_json);

// The MediaInfo cache in cache.db: key "files_media_info_cache_key_" + path,
// value {"file_size", "media_info": JSON text}, 30 days.
inline constexpr int64_t MEDIA_INFO_CACHE_EXPIRE_SECONDS = 2592000;
std::string get_files_media_info_cache_key(const std::string& full_file_path);
// A hit, or absent (no entry, a size that changed, an entry too old: these
// two delete it). Throws when the file cannot be read or the cache fails.
std::optional<MediaInfoCustom> get_files_media_info_cache(const std::string& full_file_path);
// Throws when the file cannot be read or the cache fails.
void set_files_media_info_cache(const std::string& full_file_path, const MediaInfoCustom& media_info);
// Errors are logged and swallowed.
void delete_files_media_info_cache(const std::string& full_file_path);
// Deletes the entry of the row's absolute path (under `mount_point`), clears
// the row's `metadata` and saves the row.
void delete_all_files_media_info_data(const std::string& mount_point, FileModel& file_model);

}  // namespace tsg::utils
