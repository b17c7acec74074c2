// Small queries over a media-information value (media_info.h) and the facts
// of proxies, low-resolution videos and keyframes that the transcoders send
// to the cloud.
//
// The queries never throw. The facts functions run MediaInfo in the calling
// process and throw MediaInfoException (core/exceptions.h) with the texts noted
// below when the file is missing, empty or lacks the needed tracks.
// Thread-safe; no shared state.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>

namespace tsg::utils {

class MediaInfoCustom;
class MediaInfoTrack;

// The first track of that type ("General", "Video", ...), or nullptr.
const MediaInfoTrack* get_track(const MediaInfoCustom& media_info, const std::string& track_type);
// The first Video track's duration, else the first Audio track's (in ms).
std::optional<double> get_duration(const MediaInfoCustom& media_info);
// [width, height] of the first Image track; absent when there is none or either is absent.
std::optional<std::pair<long long, long long>> get_image_resolution(const MediaInfoCustom& media_info);
// The first Image track's `format` / `color_space`; "" when absent.
std::string get_image_format(const MediaInfoCustom& media_info);
std::string get_image_colorspace(const MediaInfoCustom& media_info);
// General and first Text track both have the format "PDF".
bool is_pdf_format(const MediaInfoCustom& media_info);
// `delay_dropframe` is "Yes"; without it, `delay_settings` holds "DropFrame=Yes".
bool is_drop_frame(const MediaInfoTrack& video_track);
// The first Video track has `delay_dropframe`, or `delay_settings` holding "DropFrame".
bool has_drop_frame_attr(const MediaInfoCustom& media_info);
// "64k", "96k", "128k", "160k" for bit rates up to those; "192k" for more, 0 or below.
std::string bitrate_to_ffmpeg_bitrate(long long bitrate);
// "HH:MM:SS:FF" (";" before the frames of a drop-frame timecode) from the
// timecode track, the Video track or the General track's `tim`; absent when
// none holds a timecode.
std::optional<std::string> get_start_time_code(const MediaInfoCustom& media_info);

// How much shorter than its source (both in ms) a proxy may be: the shorter
// of one second and 5 % of the source, but at least 100 ms (a frame or an
// audio packet of a short clip).
double proxy_duration_tolerance_ms(double source_ms);
// The proxy ends before its source beyond that tolerance (a cut-off run).
bool proxy_falls_short(double source_ms, double proxy_ms);
// The duration (ms, as get_duration reads it) of a file MediaInfo reads in
// this process; absent when it cannot read one (never throws).
std::optional<double> get_file_duration(const std::string& full_path);

// Low-resolution video facts: {format, codec, bit_rate, resolution {width,
// height}, frame_rate, start_time_code, is_drop_frame}. Throws
// MediaInfoException "Lowres file not found", "Lowres file is empty",
// "Lowres file not found/empty", "Lowres does not have the correct media tracks".
nlohmann::json get_lowres_video_info(const std::string& full_path,
                                     const std::optional<std::string>& start_time_code = std::nullopt,
                                     std::optional<bool> is_drop_frame_value = std::nullopt);
// Keyframe facts: {format (lower case), resolution {width, height}}. Throws
// MediaInfoException "Keyframe file not found ", "Keyframe file is empty ",
// "Keyframe file not found/empty ", "Keyframe does not have the correct media
// tracks ", each followed by the path in double quotes.
nlohmann::json get_keyframe_info(const std::string& full_path);
// Proxy facts by the proxy's first track kind: Video (the low-resolution
// facts), Audio, Image, or General only. Throws what get_lowres_video_info
// throws, and MediaInfoException "Proxy file not found/empty" when MediaInfo
// cannot read the file.
nlohmann::json get_proxy_metadata(const std::string& full_path,
                                  const std::optional<std::string>& start_time_code = std::nullopt,
                                  std::optional<bool> is_drop_frame = std::nullopt);

}  // namespace tsg::utils
