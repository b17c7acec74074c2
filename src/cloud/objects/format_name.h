// The cloud's format names of a file metadata map (media/metadata.h): the
// name a format gets when none was given.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tsg::utils {

// format_metadata.format is "TTML", "N19", "SCC", "SubRip" or "WebVTT".
bool is_subtitle_file(const nlohmann::json& metadata);
// "Video", "Audio", "Image", "SUBTITLES" or "Non-Media"; warns
// "Format name not provided, defaulting to <name>".
std::string format_name_from_metadata(const nlohmann::json& metadata);

}  // namespace tsg::utils
