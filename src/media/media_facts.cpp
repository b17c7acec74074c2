/*
 * Turns parsed media information into small facts and JSON metadata records for video, audio,
 * image and other files. Small helpers pick a track by type and read an attribute with a fallback,
 * and the other functions build on them. The record builders measure the file or parse it, throw
 * MediaInfoException when that yields nothing usable, and then fill a JSON object from the chosen
 * tracks. The plain lookups instead report missing data as an absent value, an empty string or
 * false. No state is kept between calls, so each builder parses the file again.
 */
#include "media/media_facts.h"

#include "core/exceptions.h"
#include "media/media_info.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <regex>

using json = nlohmann::json;

namespace tsg::utils {

namespace {

// Takes the last track of a type, where get_track takes the first; null when there is none, which
// text_of and value_or accept.
const MediaInfoTrack* last_track(const MediaInfoCustom& media_info, const std::string& track_type) {
  auto tracks = media_info.tracks_of_type(track_type);
  return tracks.empty() ? nullptr : tracks.back();
}

// A non-empty text attribute, or absent.
std::optional<std::string> text_of(const MediaInfoTrack* track, const char* name) {
  if (!track) return std::nullopt;
  auto text = track->get_text(name);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The attribute as it stands, or `fallback` when absent.
json value_or(const MediaInfoTrack* track, const char* name, json fallback) {
  if (!track) return fallback;
  const json* v = track->get(name);
  // Only a missing attribute or an empty string gives way to the fallback. A numeric 0 or a false
  // is returned as it stands.
  if (!v || (v->is_string() && v->get<std::string>().empty())) return fallback;
  return *v;
}

// The first present of the attributes, as they stand; "" when none is.
json first_of(std::initializer_list<std::pair<const MediaInfoTrack*, const char*>> candidates) {
  for (const auto& [track, name] : candidates) {
    // Null serves as the marker for "not present", so the search moves on past null tracks,
    // missing attributes and empty strings alike.
    json v = value_or(track, name, nullptr);
    if (!v.is_null()) return v;
  }
  return "";
}

// Both keys are always written, with null for a dimension the track lacks, so readers can rely on
// their presence but not on a number.
json resolution_of(const MediaInfoTrack* track) {
  return json{{"width", value_or(track, "width", nullptr)}, {"height", value_or(track, "height", nullptr)}};
}

// Size of the file, or absent when it cannot be read.
std::optional<long long> file_size(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<long long>(st.st_size);
}

}  // namespace

const MediaInfoTrack* get_track(const MediaInfoCustom& media_info, const std::string& track_type) {
  auto tracks = media_info.tracks_of_type(track_type);
  return tracks.empty() ? nullptr : tracks.front();
}

// The first Video track decides even when it has no duration, giving an absent result. Audio is
// consulted only when there is no Video track at all.
std::optional<double> get_duration(const MediaInfoCustom& media_info) {
  for (const char* type : {"Video", "Audio"})
    if (const MediaInfoTrack* track = get_track(media_info, type)) return track->get_number("duration");
  return std::nullopt;
}

// Five percent of the source length, held between 100 and 1000 ms: a 1000 ms source gets 100
// rather than 50, 10000 ms gets 500, and 60000 ms gets 1000 rather than 3000.
double proxy_duration_tolerance_ms(double source_ms) {
  return std::max(100.0, std::min(1000.0, source_ms * 0.05));
}

// The comparison is strict and one-sided. For a 10000 ms source the limit is 9500, so a proxy of
// 9499 falls short, while one of exactly 9500, or one longer than the source, does not.
bool proxy_falls_short(double source_ms, double proxy_ms) {
  return proxy_ms < source_ms - proxy_duration_tolerance_ms(source_ms);
}

std::optional<double> get_file_duration(const std::string& full_path) {
  try {
    auto media_info = get_mediainfo(full_path);
    if (!media_info) return std::nullopt;
    return get_duration(*media_info);
  } catch (const std::exception&) {
    return std::nullopt;  // no library: nothing read
  }
}

std::optional<std::pair<long long, long long>> get_image_resolution(const MediaInfoCustom& media_info) {
  const MediaInfoTrack* image = get_track(media_info, "Image");
  if (!image) return std::nullopt;
  auto width = image->get_number("width");
  auto height = image->get_number("height");
  // A resolution needs both dimensions; one alone counts as none.
  if (!width || !height) return std::nullopt;
  return std::make_pair(static_cast<long long>(*width), static_cast<long long>(*height));
}

std::string get_image_format(const MediaInfoCustom& media_info) {
  return text_of(get_track(media_info, "Image"), "format").value_or("");
}

std::string get_image_colorspace(const MediaInfoCustom& media_info) {
  return text_of(get_track(media_info, "Image"), "color_space").value_or("");
}

// Both the General and the Text track must report PDF. An absent format compares unequal, so a
// missing track gives false.
bool is_pdf_format(const MediaInfoCustom& media_info) {
  return text_of(get_track(media_info, "General"), "format") == "PDF" &&
         text_of(get_track(media_info, "Text"), "format") == "PDF";
}

bool is_drop_frame(const MediaInfoTrack& video_track) {
  // When the dedicated attribute exists it settles the matter, and delay_settings is not looked at
  // even if the two disagree.
  if (video_track.has("delay_dropframe")) return video_track.get_text("delay_dropframe") == "Yes";
  auto settings = video_track.get_text("delay_settings");
  return settings && settings->find("DropFrame=Yes") != std::string::npos;
}

// Tells whether drop-frame information is present, not what it says: settings containing
// "DropFrame=No" give true here but false in is_drop_frame.
bool has_drop_frame_attr(const MediaInfoCustom& media_info) {
  const MediaInfoTrack* video = get_track(media_info, "Video");
  if (!video) return false;
  if (video->has("delay_dropframe")) return true;
  auto settings = video->get_text("delay_settings");
  return settings && settings->find("DropFrame") != std::string::npos;
}

// Rounds up to the next listed step, so 100000 gives "128k". Zero, negative values and anything
// above 160000 all end at "192k".
std::string bitrate_to_ffmpeg_bitrate(long long bitrate) {
  if (bitrate > 0) {
    if (bitrate <= 64000) return "64k";
    if (bitrate <= 96000) return "96k";
    if (bitrate <= 128000) return "128k";
    if (bitrate <= 160000) return "160k";
  }
  return "192k";
}

std::optional<std::string> get_start_time_code(const MediaInfoCustom& media_info) {
  const MediaInfoTrack* timecode_track = nullptr;
  // No break, so the last time code track wins. If that one has no first-frame text, earlier ones
  // are not tried and the search falls to the video track.
  for (const MediaInfoTrack* track : media_info.tracks_of_type("Other"))
    if (track->get_text("type") == "Time code") timecode_track = track;
  const MediaInfoTrack* video = last_track(media_info, "Video");
  const MediaInfoTrack* general = last_track(media_info, "General");
  std::optional<std::string> timecode = text_of(timecode_track, "time_code_of_first_frame");
  if (!timecode) timecode = text_of(video, "time_code_of_first_frame");
  if (!timecode) timecode = text_of(general, "tim");
  if (!timecode) return std::nullopt;
  // Static so that the pattern is compiled once. The search accepts a match anywhere in the text,
  // and only the last separator is captured because it alone affects the result.
  static const std::regex pattern(R"((\d{2})[:;,.](\d{2})[:;,.](\d{2})([:;,.])(\d{2}))");
  std::smatch m;
  if (!std::regex_search(*timecode, m, pattern)) return std::nullopt;
  // A semicolon or comma before the frames becomes ";", a colon or dot becomes ":". The other
  // separators are always written as ":", so "01.02.03,04" becomes "01:02:03;04".
  const std::string separator = m[4] == ";" || m[4] == "," ? ";" : ":";
  return m[1].str() + ":" + m[2].str() + ":" + m[3].str() + separator + m[5].str();
}

json get_lowres_video_info(const std::string& full_path, const std::optional<std::string>& start_time_code,
                           std::optional<bool> is_drop_frame_value) {
  // Checking the size before parsing lets a missing file and an empty one be reported with
  // different messages.
  auto size = file_size(full_path);
  if (!size) throw MediaInfoException("Lowres file not found");
  if (*size == 0) throw MediaInfoException("Lowres file is empty");
  auto media_info = get_mediainfo(full_path);
  if (!media_info) throw MediaInfoException("Lowres file not found/empty");
  const MediaInfoTrack* general = get_track(*media_info, "General");
  const MediaInfoTrack* video = get_track(*media_info, "Video");
  if (!general || !video) throw MediaInfoException("Lowres does not have the correct media tracks");
  json timecode = nullptr;
  // The caller's time code takes precedence and is stored unchanged, without the normalising that
  // get_start_time_code applies. With neither source the field stays null.
  if (start_time_code) {
    timecode = *start_time_code;
  } else if (auto found = get_start_time_code(*media_info)) {
    timecode = *found;
  }
  return json{{"format", value_or(general, "format", nullptr)},
              {"codec", value_or(video, "format", nullptr)},
              {"bit_rate", value_or(video, "bit_rate", nullptr)},
              {"resolution", resolution_of(video)},
              {"frame_rate", value_or(video, "frame_rate", 25)},
              {"start_time_code", timecode},
              {"is_drop_frame", is_drop_frame_value ? *is_drop_frame_value : is_drop_frame(*video)}};
}

json get_keyframe_info(const std::string& full_path) {
  const std::string quoted = "\"" + full_path + "\"";
  auto size = file_size(full_path);
  if (!size) throw MediaInfoException("Keyframe file not found " + quoted);
  if (*size == 0) throw MediaInfoException("Keyframe file is empty " + quoted);
  auto media_info = get_mediainfo(full_path);
  if (!media_info) throw MediaInfoException("Keyframe file not found/empty " + quoted);
  const MediaInfoTrack* track = get_track(*media_info, "Image");
  // A keyframe with no Image track is described by its Video track instead.
  if (!track) track = get_track(*media_info, "Video");
  if (!track) throw MediaInfoException("Keyframe does not have the correct media tracks " + quoted);
  std::string format = text_of(track, "format").value_or("");
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return json{{"format", format}, {"resolution", resolution_of(track)}};
}

// Tries Video, Audio, Image and then General, so a file with both picture and sound is treated as
// video. The time code and drop-frame arguments matter only for video. The key set differs by
// kind: audio and the final fallback have neither resolution nor start_time_code.
json get_proxy_metadata(const std::string& full_path, const std::optional<std::string>& start_time_code,
                        std::optional<bool> is_drop_frame) {
  auto media_info = get_mediainfo(full_path);
  if (!media_info) throw MediaInfoException("Proxy file not found/empty");
  if (get_track(*media_info, "Video")) return get_lowres_video_info(full_path, start_time_code, is_drop_frame);
  const MediaInfoTrack* general = get_track(*media_info, "General");
  if (const MediaInfoTrack* audio = get_track(*media_info, "Audio")) {
    return json{{"codec", first_of({{audio, "format"}, {audio, "codec_family"}, {general, "format"}})},
                {"bit_rate", value_or(audio, "sampling_rate", 0)},
                {"format", first_of({{general, "format"}, {audio, "format"}})},
                {"frame_rate", "1000"},
                {"is_drop_frame", false}};
  }
  if (const MediaInfoTrack* image = get_track(*media_info, "Image")) {
    return json{{"codec", first_of({{image, "format"}, {image, "codec_family"}, {general, "format"}})},
                {"bit_rate", value_or(image, "bit_depth", 0)},
                {"format", first_of({{general, "format"}, {image, "format"}})},
                {"resolution", resolution_of(image)},
                {"frame_rate", "0"},
                {"is_drop_frame", false},
                {"start_time_code", nullptr}};
  }
  // Reached with no Video, Audio or Image track. The General track may be null too, in which case
  // codec and format become "" and bit_rate 0 instead of an exception.
  return json{{"codec", first_of({{general, "format"}})},
              {"format", first_of({{general, "format"}})},
              {"bit_rate", value_or(general, "bit_rate", 0)},
              {"frame_rate", "0"},
              {"is_drop_frame", false}};
}

}  // namespace tsg::utils
