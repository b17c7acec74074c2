/*
 * Formats cue times for the WebVTT writers and names the subtitle format of a file from its media
 * information. Both functions work only on their arguments.
 */
#include "transcoding/subtitles/subtitle_utils.h"

#include "media/media_info.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace tsg::transcoding {

std::string format_vtt_time(double timestamp) {
  // Whole milliseconds, with a nudge for values such as 5.04 that binary
  // floating point holds a hair below their decimal value.
  const auto ms_total = static_cast<int64_t>(std::floor(timestamp * 1000 + 1e-6));
  // 3725.5 seconds gives 3725500 ms, so 3725 whole seconds and ms 500, then seconds 5, minutes 62
  // % 60 = 2 and hours 1: "01:02:05.500".
  const int64_t seconds_total = ms_total / 1000;
  const int64_t ms = ms_total % 1000;
  const int64_t seconds = seconds_total % 60;
  const int64_t minutes = (seconds_total / 60) % 60;
  if (timestamp < 3600) return fmt::format("{:02d}:{:02d}.{:03d}", minutes, seconds, ms);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", seconds_total / 3600, minutes, seconds, ms);
}

std::optional<std::string> get_subtitle_format(const utils::MediaInfoCustom& media_info) {
  auto general = media_info.tracks_of_type("General");
  auto text = media_info.tracks_of_type("Text");
  auto format_of = [](const utils::MediaInfoTrack* track) { return track->get_text("format").value_or(""); };
  if (!general.empty() && !text.empty()) {
    const std::string g = format_of(general.front());
    const std::string t = format_of(text.front());
    if (g == "WebVTT" && t == "WebVTT") return "WebVTT";
    if (g == "SubRip" && t == "SubRip") return "SubRip";
    if (g == "N19" && t == "N19") return "EBU-STL";
    // SCC is decided by the General track alone, whatever the Text track says; the branch below
    // covers a file without a Text track.
    if (g == "SCC") return "SCC";
  } else if (!general.empty()) {
    if (format_of(general.front()) == "SCC") return "SCC";
  }
  return std::nullopt;
}

}  // namespace tsg::transcoding
