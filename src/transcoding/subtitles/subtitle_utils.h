// Helpers of the subtitle transcoder: cue times and the subtitle format of a
// media information value.
#pragma once

#include <optional>
#include <string>

namespace tsg::utils {
class MediaInfoCustom;
}

namespace tsg::transcoding {

// `MM:SS.mmm` below an hour, else `HH:MM:SS.mmm` (hours not limited).
std::string format_vtt_time(double timestamp);

// "WebVTT", "SubRip", "EBU-STL", "SCC" or absent, from the General and Text
// tracks' formats.
std::optional<std::string> get_subtitle_format(const utils::MediaInfoCustom& media_info);

}  // namespace tsg::transcoding
