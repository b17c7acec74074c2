// Metadata extraction: a media file -> the file metadata map stored on a
// format.
//
// File metadata map (nlohmann::json object):
//   "components":      [{"name", "type", "metadata": {text: text}}] ("metadata"
//                      is missing in components built from the extension alone)
//   "format_metadata": {text: text}
//   "has_video", "has_audio", "has_image": booleans
//   "warnings":        [text], only in results of the full MediaInfo path
// Every metadata value is text (integers in decimal, floating values in their
// shortest round-trip form with ".0" when whole, booleans True / False).
//
// Every function returns a new map that the caller owns. All functions may be
// called from any thread of any process; MediaInfo, XMP and EXIF reading run
// in short-lived child processes (fresh starts of this program) so that a
// library that hangs on a damaged file is killed at its time-out.
#pragma once

#include "cloud/objects/format_name.h"
#include "media/media_info.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg::utils {

// Component types.
inline constexpr const char* COMPONENT_VIDEO = "VIDEO";
inline constexpr const char* COMPONENT_AUDIO = "AUDIO";
inline constexpr const char* COMPONENT_IMAGE = "IMAGE";
inline constexpr const char* COMPONENT_TEXT = "TEXT";
inline constexpr const char* COMPONENT_OTHER = "OTHER";
inline constexpr const char* COMPONENT_NON_MEDIA = "NON_MEDIA";
inline constexpr const char* COMPONENT_EXIF = "EXIF";
inline constexpr const char* COMPONENT_IPTC = "IPTC";
inline constexpr const char* COMPONENT_XMP = "XMP";
inline constexpr const char* COMPONENT_GENERAL = "GENERAL";
const std::vector<std::string>& component_types();
bool is_component_type(const std::string& type);

inline constexpr int MAX_METADATA_FIELDS_NUM = 10000;
// Sidecar metadata files and LUT files.
inline constexpr int64_t MAX_SIDECAR_FILE_SIZE = 5 * 1024 * 1024;

// The General-track keys copied into format_metadata.
const std::vector<std::string>& format_metadata_keys();

// {"components": [{"name": "NON_MEDIA", "type": "NON_MEDIA"}], "format_metadata": {},
//  three flags false}; a new map on each call.
nlohmann::json no_metadata();

// Extension tables: extension without dot, lower case -> format name.
const std::vector<std::pair<std::string, std::string>>& image_extension_formats();
const std::vector<std::pair<std::string, std::string>>& non_media_extension_formats();
// "xml" and ".xml".
bool is_extension_without_metadata_reading(const std::string& extension);

// Value -> metadata text: text as it stands, integers in decimal, floating
// values in shortest round-trip form (".0" when whole), True / False.
std::string metadata_value_text(const nlohmann::json& value);
// A floating value in that form (25.0, 0.1, 1e+20 as "1e+20").
std::string float_text(double value);
// Rounds to `digits` decimals, halves to the even neighbour.
double round_half_even(double value, int digits = 0);

// A component map {"name", "type"} with "metadata" when given.
nlohmann::json make_component(const std::string& name, const std::string& type,
                              const std::optional<nlohmann::json>& metadata = std::nullopt);

// The component field filter; `exclude_list` absent means none.
bool is_valid_component_metadata(const std::string& key, const nlohmann::json& value,
                                 const std::vector<std::string>* exclude_list = nullptr);

// The extension defaults. Lists hold extensions with or without the dot.
// `default_component` absent: [{"name": "NON_MEDIA", "type": "NON_MEDIA"}];
// given (possibly empty), used as the component list when no rule matches.
nlohmann::json extract_extension_media_info_metadata(
    const std::string& file_path, const std::optional<nlohmann::json>& format_metadata = std::nullopt,
    const std::vector<std::string>& image_extensions = {}, const std::vector<std::string>& video_extensions = {},
    const std::vector<std::string>& audio_extensions = {},
    const std::optional<nlohmann::json>& default_component = std::nullopt);

struct ExtractMetadataOptions {
  std::optional<int64_t> file_size;             // absent: read from the file
  bool extract_iptc_exif = false;               // run the extra sources
  std::optional<MediaInfoCustom> media_info;    // read before: MediaInfo does not run
  bool cache_result = true;
  std::vector<std::string> image_extensions;    // override lists, with or without the dot
  std::vector<std::string> video_extensions;
  std::vector<std::string> audio_extensions;
  std::optional<std::string> redline_binary;
  std::optional<double> metadata_timeout;       // XMP and EXIF children
  std::optional<std::string> editready_binary;
  std::optional<double> mediainfo_timeout;      // absent: metadata_timeout
};

// The file metadata map of `filepath`. A missing or empty file gives the
// no-metadata map; unreadable data gives the extension defaults. Throws only
// what the ExifTool reader raises on its time-out.
nlohmann::json extract_metadata(const std::string& filepath, bool no_data_read_during_scan,
                                const ExtractMetadataOptions& options = {});

// The format-name rules (is_subtitle_file, format_name_from_metadata) are in
// cloud/objects/format_name.h.
// 0 < size <= 5 MiB and the name ends with ".json", ".xml" or ".csv" (any case).
bool is_sidecar_metadata(const std::string& file_name, int64_t file_size);
// The name ends with ".cube" (any case) and size <= 5 MiB.
bool is_cube_file(const std::string& file_name, int64_t file_size);

// Data extraction in a child process. A data extractor is registered by name
// (in every process, from a static initialiser) and runs in the child on
// (source, args); its result must be JSON (null counts as no result).
using DataExtractor = std::function<nlohmann::json(const std::string& source, const nlohmann::json& args)>;
bool register_data_extractor(const std::string& name, DataExtractor extractor);

// Runs the extractor `func` on `source` in a child process (entry
// "extract_data"). Returns (result, "") when a result arrived, even when the
// child had not yet exited (it is then reaped); (absent, "") when the
// time-out is 0 or the child ended without a result (an error in the
// extractor, an unknown name); (absent, "Metadata extraction failed with
// timeout") when the child was killed at the time-out. `timeout` absent:
// extract_mediainfo_timeout (60).
std::pair<std::optional<nlohmann::json>, std::string> extract_data_with_timeout(
    const std::string& source, const std::string& func, std::optional<double> timeout,
    const nlohmann::json& args = nlohmann::json::object());

}  // namespace tsg::utils
