// Small readers shared by the ffmpeg command files (not for other modules).
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsg::logging {
class Logger;
}
namespace tsg::utils {
class MediaInfoCustom;
class MediaInfoTrack;
}  // namespace tsg::utils

namespace tsg::transcoding::ffcmd {

// The "ffmpeg" logger of the ffmpeg transcoder module.
const logging::Logger& log();

// A number as Python writes a float ("5.0", "1.6", "0.16").
std::string py_float(double value);
// A JSON value as Python's str() writes it (floats as py_float).
std::string json_text(const nlohmann::json& value);
// A number, or text that reads whole as one; absent otherwise.
std::optional<double> json_number(const nlohmann::json* value);
std::optional<double> entry_number(const nlohmann::json& entry, const char* key);

// Tracks of a type ordered by `stream_identifier`.
std::vector<const utils::MediaInfoTrack*> sorted_tracks(const utils::MediaInfoCustom* media_info,
                                                        const char* track_type);
const utils::MediaInfoTrack* first_video_track(const utils::MediaInfoCustom* media_info);
// "0:v", or the override for the input's extension.
std::string video_stream(const std::map<std::string, std::string>& overrides, const std::string& input_url);

bool is_16_9(const utils::MediaInfoTrack& video);
bool is_4_3(const utils::MediaInfoTrack& video);
// A rotation of 90 modulo 180 degrees (90, 270, -90).
bool is_rotated(const utils::MediaInfoTrack& video);
bool not_rotated(const utils::MediaInfoTrack& video);
// Scan type "Interlaced", "MBAFF" or "PAFF" (any case).
bool is_interlaced(const utils::MediaInfoTrack& video);

// The crop, deinterlace, rotation and narrow-source rules of the "scaled" node.
struct ScaleRule {
  std::string crop;
  std::string interlace_filter;
  std::string width;
  std::string height = "-2";
  std::optional<std::string> aspect;   // "-aspect" value of the VBI cases
  std::optional<std::string> bitrate;  // cap for a narrow source
};
ScaleRule scale_rule(const utils::MediaInfoCustom* media_info, std::string width, int rotated_width_from);

}  // namespace tsg::transcoding::ffcmd
