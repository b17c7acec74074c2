// The individual metadata readers that extract_metadata (metadata.h) combines:
// RED clips through REDline or EditReady, XMP packets (Exempi), EXIF and
// IPTC-IIM data of images (Exiv2), ffprobe output of videos and ExifTool output
// of audio files; and the two operations that write extracted metadata back to
// a format and its file set.
//
// Shapes: a "file metadata map" is {components, format_metadata, has_video,
// has_audio, has_image}; a "component" is {name, type, metadata}, where
// metadata maps text to text. Readers that may give nothing return a null json
// value for "nothing" (and log why); a reader never returns a half-filled map.
//
// Outside programs run from argument lists (never a shell), with the
// outside-program environment (get_original_env, core/config/config.h) unless an
// environment is given, in a new process session, and are killed with their
// whole session at their time-out. Every function may be called from any
// thread; none holds shared state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::utils {

class MediaInfoCustom;

// Time-out of one REDline, EditReady or ExifTool run, in seconds. Seam: tests
// shorten it.
inline double METADATA_PROGRAM_TIMEOUT = 60;

inline constexpr std::int64_t RED_METADATA_MAX_SIZE = 5LL * 1024 * 1024;     // .rmd
inline constexpr std::int64_t RED_THUMBNAIL_MAX_SIZE = 100LL * 1024 * 1024;  // .rtn

// The ExifTool groups read from audio files.
extern const std::vector<std::string> EXIFTOOL_AUDIO_GROUPS;

// IPTC-IIM application record dataset name, or the number as text.
std::string iptc_dataset_name(int dataset);

// ---------------------------------------------------------------- RED

// The lower-case name ends with ".r3d".
bool has_red_extension(const std::string& file_path);
// ".rmd" and at most 5 MiB / ".rtn" and at most 100 MiB.
bool is_red_metadata(const std::string& file_name, std::int64_t file_size);
bool is_red_thumbnail(const std::string& file_name, std::int64_t file_size);

// With a configured name: that name when it is found on the search path (a
// name with a slash: when it is an executable file); without one: "redline"
// when found. Absent otherwise.
std::optional<std::string> get_redline_utility_path(const std::optional<std::string>& redline_binary = std::nullopt);

namespace red {
// REDline's "Key:\tValue" metadata of a clip; an empty map when REDline is
// missing, times out, fails (exit code other than 0, or 1 with standard error)
// or prints nothing. Never throws for a program fault.
std::map<std::string, std::string> read_metadata(const std::string& file_path,
                                                 const std::optional<std::string>& redline_binary = std::nullopt);
}  // namespace red

// Whether the file is a RED clip: ".xml" never, ".r3d" always; otherwise, with
// REDline available, a media-information value with a Video, Audio or Image
// track says no and a non-empty REDline reading says yes. `media_info` may be
// null.
bool is_red_file(const std::string& file_path, const MediaInfoCustom* media_info,
                 const std::optional<std::string>& redline_binary = std::nullopt);

// The file metadata map of a RED clip read with REDline (one "RED" VIDEO
// component), or null when REDline is unavailable or gives nothing.
// `format_metadata` null means {}.
nlohmann::json extract_red_metadata(const std::string& filepath, const nlohmann::json* format_metadata = nullptr,
                                    const std::optional<std::string>& redline_binary = std::nullopt);

// ---------------------------------------------------------------- EditReady

namespace editready {
// EditReady's JSON metadata of `sourcefile` (an object), or an empty object
// on a time-out, a non-zero exit or a missing or invalid output file.
nlohmann::json editready_json_metadata(const std::string& er_binary, const std::string& sourcefile,
                                       const std::optional<std::string>& preset = std::nullopt);
// EditReady's XML metadata: {"clipinfo": {attributes of the root's first
// child}, <keyspace>: {commonKey: text}...}, or an empty object on any fault.
nlohmann::json extract_metadata(const std::string& er_binary, const std::string& sourcefile,
                                const std::optional<std::string>& preset = std::nullopt, bool must_use_preset = true);
}  // namespace editready

// The file metadata map built from EditReady's JSON metadata (VIDEO, AUDIO and
// EDITREADY components), or null when EditReady gives nothing.
nlohmann::json extract_editready_metadata(const std::string& filepath, const std::string& er_binary);

// ---------------------------------------------------------------- XMP, EXIF, IPTC
// Size rules shared by these readers: an absent size is read from the file (a
// vanished file logs "File missing %s" and gives nothing); size 0 gives
// nothing.

// The size to read with: `file_size` when given, else the file's size on
// disk; absent (logged "File missing %s") when the file vanished.
std::optional<std::int64_t> embedded_metadata_size(const std::string& file, std::optional<std::int64_t> file_size);

// Namespace URI -> {property path: value}; null for nothing (no packet, no
// file, size 0).
nlohmann::json extract_xmp_metadata(const std::string& file, std::optional<std::int64_t> file_size = std::nullopt);
// One XMP component per namespace, as a list (empty for nothing).
nlohmann::json extract_xmp_metadata_components(const std::string& file, std::optional<std::int64_t> file_size);

// EXIF tag name -> value text; null for nothing (no EXIF data, a read error,
// or a tag number that the tag table does not name).
nlohmann::json extract_exif_metadata(const std::string& file, std::optional<std::int64_t> file_size = std::nullopt);
// The "EXIF" component, or null.
nlohmann::json extract_exif_metadata_component(const std::string& file, std::optional<std::int64_t> file_size);

// IPTC dataset name -> value text (a repeated dataset as "['a', 'b']"); null
// for nothing. A decoding error ends the reading (what was read is kept).
nlohmann::json extract_iptc_iim(const std::string& file, std::optional<std::int64_t> file_size);
// The "IPTC" component, or null.
nlohmann::json extract_iptc_iim_component(const std::string& file, std::optional<std::int64_t> file_size);

// ---------------------------------------------------------------- ffprobe, ExifTool

// The flattened ffprobe output as the "FFPROBE" component; an empty object for
// size 0. Throws OutsideProgramError (outside_program.h) for a non-zero exit
// or output that is not JSON, ProgramTimeout past `extract_mediainfo_timeout`
// seconds (unset: 60), ProcessStartError when ffprobe cannot start.
nlohmann::json extract_via_ffprobe(const std::string& filepath, std::int64_t file_size);
// The flattening itself: {"format": {"filename": "a"}} gives {"format_filename": "a"}.
nlohmann::json flatten_ffprobe_json(const nlohmann::json& data);

// The first element of ExifTool's "-a -json -g" output, or null (logged) for
// a non-zero exit, invalid JSON or an empty list. `tags` absent means
// {"-all:all"}; `env` absent means the outside-program environment. Throws
// ProgramTimeout past `timeout`.
nlohmann::json extract_exiftool_metadata(const std::string& input_file, double timeout = 60,
                                         const std::optional<std::vector<std::string>>& tags = std::nullopt,
                                         const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
// Group:key -> value text over the map-valued groups (only `filter_groups`
// when not empty), as a component {component_name, component_type}; null when
// nothing passes.
nlohmann::json filter_exiftool_metadata(const nlohmann::json& metadata, const std::vector<std::string>& filter_groups,
                                        const std::string& component_name, const std::string& component_type);
// The audio groups of ExifTool's output as the "EXIF" component, or null.
nlohmann::json extract_audio_metadata(const std::string& filepath);

// ---------------------------------------------------------------- format updates

// PATCHes the row's format with the map's components (and format_metadata),
// then the row's local file set with the returned component ids. A 404 of
// either logs a warning and stops; other cloud errors are thrown.
void request_and_update_file_format_fields(const FileModel& file_record, TarnelAPI& tarnel_api,
                                           const nlohmann::json& file_metadata);
// The same with the given ids; warnings name `full_path`.
void update_format_fields(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& format_id,
                          const std::optional<std::string>& file_set_id, const nlohmann::json& file_metadata,
                          const std::string& full_path);

}  // namespace tsg::utils
