// The whole ffmpeg command and its filter graph (see ffmpeg_commands.h); the
// per-output arguments live in ffmpeg_commands_outputs.cpp, the outside
// programs in ffmpeg_commands_programs.cpp.
#include "transcoding/ffmpeg_commands.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "transcoding/ffmpeg_commands_internal.h"
#include "core/files.h"
#include "platform/http.h"
#include "media/media_info.h"
#include "media/media_facts.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace tsg::transcoding {

// The one instance is built on the first call and lives until the program ends. Callers get a
// non-const reference, so a change made through it is seen by later callers too; nothing here
// locks it.
FfmpegCommandSeams& ffmpeg_command_seams() {
  static FfmpegCommandSeams seams;
  return seams;
}

namespace ffcmd {

// The logger is looked up on first use and the reference is kept, so nothing depends on the order
// in which static objects are set up at program start.
const logging::Logger& log() {
  static const auto& logger = logging::get_logger("ffmpeg");
  return logger;
}

// Whole numbers keep a decimal part: 25 becomes "25.0", while 0.5 and 1e+20 stay as they are. The
// "n" in the search set catches "inf" and "nan", which must not get ".0".
std::string py_float(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

// Strings come back without quotes, which dump() would add. Null becomes "None"; booleans, arrays
// and objects fall through to their JSON text.
std::string json_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_float()) return py_float(value.get<double>());
  if (value.is_number()) return value.dump();
  if (value.is_null()) return "None";
  return value.dump();
}

// Takes a JSON number or a string that is a number to its last character: "48000" gives 48000, "48
// kHz" gives nothing. Null, empty text, booleans and containers also give nothing, so callers have
// one case to test for.
std::optional<double> json_number(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    const std::string text = value->get<std::string>();
    if (text.empty()) return std::nullopt;
    try {
      size_t used = 0;
      // stod throws on text with no number or one out of range, and stops quietly at trailing
      // text; the catch handles the first and the comparison of used with the length the second.
      double d = std::stod(text, &used);
      if (used == text.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// A value that is no object, a missing key and an unusable value all look the same to the caller:
// no number.
std::optional<double> entry_number(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  return json_number(&*it);
}

// Sorts by stream identifier; a track without one counts as 0 and comes before the numbered ones.
// The sort is stable, so equal identifiers keep the order tracks_of_type gave, and "first audio
// track" means the same in each caller.
std::vector<const utils::MediaInfoTrack*> sorted_tracks(const utils::MediaInfoCustom* media_info,
                                                        const char* track_type) {
  if (media_info == nullptr) return {};
  auto tracks = media_info->tracks_of_type(track_type);
  std::stable_sort(tracks.begin(), tracks.end(), [](const auto* a, const auto* b) {
    return a->get_number("stream_identifier").value_or(0) < b->get_number("stream_identifier").value_or(0);
  });
  return tracks;
}

// Takes the first track in the order given, without the sorting of sorted_tracks. Null means no
// media info or no video track.
const utils::MediaInfoTrack* first_video_track(const utils::MediaInfoCustom* media_info) {
  if (media_info == nullptr) return nullptr;
  auto tracks = media_info->tracks_of_type("Video");
  return tracks.empty() ? nullptr : tracks.front();
}

// Picks the input stream by file extension. With an override "mxf" to "0:v:1", an input "clip.MXF"
// gives "0:v:1"; with no match the answer is "0:v". The map is walked in key order and the first
// match wins.
std::string video_stream(const std::map<std::string, std::string>& overrides, const std::string& input_url) {
  if (overrides.empty()) return "0:v";
  // The query has to go first, or the extension of "clip.mxf?x=1" would include it.
  const std::string path = utils::strip_url_query(input_url);
  const std::string ext = utils::lower(utils::get_file_extension(path));
  for (const auto& [key, stream] : overrides) {
    std::string k = utils::lower(key);
    if (!k.empty() && k.front() != '.') k = "." + k;
    // Keys were given a leading dot above, so both comparisons are needed to match an extension
    // with or without its dot. The empty check keeps a file without extension from matching an
    // empty key or ".".
    if (!ext.empty() && (k == ext || k == "." + ext)) return stream;
  }
  return "0:v";
}

// Works out the parts of the scale filter from the first video track. The size is settled first,
// by the two special frame sizes or by rotation, and then limited to the source width. Without a
// video track only the asked width is set and the other fields keep their defaults.
ScaleRule scale_rule(const utils::MediaInfoCustom* media_info, std::string width, int rotated_width_from) {
  ScaleRule rule;
  rule.width = std::move(width);
  const utils::MediaInfoTrack* video = first_video_track(media_info);
  if (video == nullptr) return rule;
  // The comma belongs to the text: crop, interlace_filter and "scale=" are joined as they stand,
  // and an empty part must leave no stray comma.
  if (is_interlaced(*video)) rule.interlace_filter = "yadif,";
  const auto w = video->get_number("width"), h = video->get_number("height");
  const auto oh = video->get_number("original_height");
  const bool wide = is_16_9(*video);
  // The stored frame is taller than the picture: 608 - 576 = 32 extra lines at the top, which the
  // crop skips. A missing measure is an empty optional, which equals no number, so such a track
  // goes to the last branch.
  if (w == 720.0 && h == 576.0 && oh == 608.0) {
    rule.crop = "crop=720:576:0:32,";
    rule.width = "720";
    rule.height = "576";
    rule.aspect = wide ? "16:9" : "4:3";
  } else if (w == 720.0 && h == 486.0 && oh == 512.0) {
    rule.crop = "crop=720:486:0:26,";
    rule.width = "720";
    rule.height = "486";
    rule.aspect = wide ? "16:9" : "4:3";
  } else {
    // In a quarter-turned picture the width is the short side, so 1280 gives way to, for example,
    // 720.
    if (is_rotated(*video)) rule.width = std::to_string(rotated_width_from);
  }
  // A source narrower than the asked width keeps its own width (made even).
  try {
    // A width that is no number makes stoll throw, and the rule then stays as set so far; zero or
    // a negative width is skipped by the asked > 0 test.
    const long long asked = std::stoll(rule.width);
    if (w && asked > 0 && *w < static_cast<double>(asked)) {
      long long source = static_cast<long long>(*w);
      // Video with 4:2:0 colour needs an even width, so 853 becomes 854.
      if (source % 2 != 0) source += 1;
      rule.width = std::to_string(source);
      // Reached only for a source narrower than asked, and judged after rounding: 854 gets "3M",
      // while 1279 has become 1280 and gets "4M". From 1920 up the bitrate is left alone.
      if (source < 1280)
        rule.bitrate = "3M";
      else if (source < 1920)
        rule.bitrate = "4M";
    }
  } catch (const std::exception&) {
  }
  return rule;
}

// Compares text, not numbers, so just the listed spellings count; a missing ratio is false.
bool is_16_9(const utils::MediaInfoTrack& video) {
  static const std::vector<std::string> values = {"1.778", "16:9", "16/9", "1.777", "1.78"};
  const auto dar = video.get_text("display_aspect_ratio");
  return dar && std::find(values.begin(), values.end(), *dar) != values.end();
}

// This is not the opposite of is_16_9: for a ratio such as "2.35" both are false.
bool is_4_3(const utils::MediaInfoTrack& video) {
  static const std::vector<std::string> values = {"4:3", "1.333", "4/3"};
  const auto dar = video.get_text("display_aspect_ratio");
  return dar && std::find(values.begin(), values.end(), *dar) != values.end();
}

bool is_rotated(const utils::MediaInfoTrack& video) {
  const auto rotation = video.get_number("rotation");
  // A missing rotation counts as upright.
  if (!rotation || !std::isfinite(*rotation)) return false;
  // A quarter turn either way, however many half turns come with it (90,
  // 270, -90, 450): width and height trade places.
  const double rest = std::fmod(std::fabs(*rotation), 180.0);
  // The half degree of play accepts a rotation stored as 89.9; 180 leaves a rest of 0 and is not a
  // quarter turn.
  return std::fabs(rest - 90.0) < 0.5;
}

bool not_rotated(const utils::MediaInfoTrack& video) { return !is_rotated(video); }

// The whole text must match, whatever its case. A missing scan type counts as not interlaced, so
// no yadif is added for it.
bool is_interlaced(const utils::MediaInfoTrack& video) {
  // MediaInfo names interlaced coding "Interlaced", or by its kind: "MBAFF"
  // (macroblock-adaptive) and "PAFF" (picture-adaptive field/frame).
  static const std::vector<std::string> values = {"interlaced", "mbaff", "paff"};
  const std::string scan = utils::lower(video.get_text("scan_type").value_or(""));
  return std::find(values.begin(), values.end(), scan) != values.end();
}

}  // namespace ffcmd

// ---------------------------------------------------------------- graph text

std::string generate_filter_complex(const FilterNode& node, const std::string& input_name) {
  // A node without a filter is just a name for an output. Its parent writes that name as a label,
  // so there is nothing to add here.
  if (!node.filter) return "";
  std::string text;
  // The parent's label comes before the node's own inputs, and the order matters to filters with
  // two inputs: "[scaled][1:v]overlay=..." lays the second picture over the first.
  if (!input_name.empty()) text += "[" + input_name + "]";
  for (const auto& input : node.inputs) text += "[" + input + "]";
  text += *node.filter;
  const std::string& own = node.output_name;
  const size_t n = node.next.size();
  // A label can be read only once in an ffmpeg graph, so several followers need split. A node
  // "scaled" with a filtering child and a plain child "out" gives
  // "[scaled];[scaled]split=2[scaled_o0][out];[scaled_o0]...".
  if (n >= 2) {
    if (!node.filter->empty())
      text += fmt::format("[{}];[{}]split={}", own, own, n);
    else
      text += fmt::format("split={}", n);
    // All of the split's labels must be written before the first child's chain opens with ";",
    // hence two loops. Both use the same k, so each child reads the copy made for it.
    for (size_t k = 0; k < n; ++k)
      text += node.next[k]->filter ? fmt::format("[{}_o{}]", own, k) : "[" + node.next[k]->output_name + "]";
    for (size_t k = 0; k < n; ++k)
      if (node.next[k]->filter) text += ";" + generate_filter_complex(*node.next[k], fmt::format("{}_o{}", own, k));
  } else if (n == 1) {
    // A single follower needs no split: it reads this node's label, or, having no filter, lends
    // its name to the output.
    if (node.next[0]->filter)
      text += "[" + own + "];" + generate_filter_complex(*node.next[0], own);
    else
      text += "[" + node.next[0]->output_name + "]";
  } else {
    text += "[" + own + "]";
  }
  return text;
}

// ---------------------------------------------------------------- settings

FfmpegCommandSettings FfmpegCommandSettings::from_config(const Config& config, const nlohmann::json& settings) {
  // Values from config are set first and those from settings after, so a usable setting wins and
  // an unusable one leaves the config value in place.
  FfmpegCommandSettings s;
  s.proxy_width = config.proxy_resolution.first;
  s.proxy_height = config.proxy_resolution.second;
  if (config.proxy_bitrate) s.proxy_bitrate = std::to_string(*config.proxy_bitrate);
  s.video_encoder = config.video_encoder.empty() ? "libx264" : config.video_encoder;
  s.edit_proxy_video_encoder = config.edit_proxy_video_encoder;
  s.edit_proxy_audio_encoder = config.edit_proxy_audio_encoder;
  if (config.video_stream_overrides) s.video_stream_overrides = *config.video_stream_overrides;
  s.enable_hdr_to_sdr_keyframe_conversion = config.enable_hdr_to_sdr_keyframe_conversion;
  s.hdr_color_primaries = config.ffmpg_hdr_color_primaries;
  s.extract_mediainfo_timeout = static_cast<double>(config.extract_mediainfo_timeout);
  if (settings.is_object()) {
    s.transcoder_settings = settings;
    // The height follows the width at 16:9 in whole numbers, rounded down: 1280 gives 720, 854
    // gives 480. A width of zero or less is ignored.
    if (auto width = ffcmd::entry_number(settings, "width"); width && *width > 0) {
      s.proxy_width = static_cast<int>(*width);
      s.proxy_height = s.proxy_width * 9 / 16;
    }
    // The bitrate may be a number or text; null and empty text keep the earlier value.
    if (auto it = settings.find("bitrate"); it != settings.end() && !it->is_null() && ffcmd::json_text(*it) != "")
      s.proxy_bitrate = ffcmd::json_text(*it);
    if (auto it = settings.find("overlay_url"); it != settings.end() && it->is_string() && !it->empty())
      s.overlay_url = it->get<std::string>();
    if (auto it = settings.find("overlay_coordinates"); it != settings.end() && it->is_string() && !it->empty())
      s.overlay_coordinates = it->get<std::string>();
  }
  return s;
}

// ---------------------------------------------------------------- whole command

namespace {

// At most one of the two flags is set. The bitrate stands when the track's own cannot be read.
struct FfcmdAudioAnalysis {
  bool force_stereo = false;
  bool merge_stereo = false;
  std::string max_bitrate = "192k";
};

// Looks at the audio track with the lowest stream identifier only; the other tracks matter just by
// their number. Unreadable values are logged and leave the defaults, so the command can still be
// built.
FfcmdAudioAnalysis ffcmd_analyse_audio(const utils::MediaInfoCustom* media_info) {
  FfcmdAudioAnalysis out;
  const auto tracks = ffcmd::sorted_tracks(media_info, "Audio");
  if (tracks.empty()) return out;
  const utils::MediaInfoTrack& first = *tracks.front();
  long long channels = 0;
  const nlohmann::json* raw = first.get("channel_s");
  if (auto n = ffcmd::json_number(raw)) {
    channels = static_cast<long long>(*n);
    // An original channel count of 1 overrides a reported 2 or more. With a second track present,
    // such a source is then merged instead of being forced to stereo.
    if (channels >= 2 && ffcmd::json_number(first.get("channel_s__original")) == 1.0) channels = 1;
  } else {
    ffcmd::log().error("Channels was {}, gave error: {}", raw ? ffcmd::json_text(*raw) : "None",
                       "not a number");
  }
  // A single mono track sets neither flag and goes through as it is.
  if (channels >= 2)
    out.force_stereo = true;
  else if (channels == 1 && tracks.size() >= 2)
    out.merge_stereo = true;
  const nlohmann::json* bit_rate = first.get("bit_rate");
  if (auto n = ffcmd::json_number(bit_rate))
    out.max_bitrate = utils::bitrate_to_ffmpeg_bitrate(static_cast<long long>(*n));
  else
    ffcmd::log().error("Bitrate was {}, gave error: {}", bit_rate ? ffcmd::json_text(*bit_rate) : "None",
                       "not a number");
  return out;
}

// Used for video jobs whose proxy arguments name "[audio]". Each result ends in ";" so that the
// video graph can follow directly. Unlike ffcmd_analyse_audio, it prefers the original channel
// count to the reported one.
std::string ffcmd_audio_chain(const utils::MediaInfoCustom* media_info) {
  const auto tracks = ffcmd::sorted_tracks(media_info, "Audio");
  // anull changes nothing in the sound; it is there to give the stream the label "[audio]".
  if (tracks.empty()) return "[0:a]anull[audio];";
  const nlohmann::json* raw = tracks.front()->get("channel_s__original");
  if (raw == nullptr) raw = tracks.front()->get("channel_s");
  auto channels = ffcmd::json_number(raw);
  if (!channels) {
    ffcmd::log().warning("Wrong value channel={} ({})", raw ? ffcmd::json_text(*raw) : "None", "not a number");
    return "[0:a]anull[audio];";
  }
  // Two mono tracks become left and right of one stereo stream.
  if (*channels == 1 && tracks.size() > 1) return "[0:a:0][0:a:1]amerge=inputs=2[audio];";
  // Keeps the first two channels and drops the rest, without mixing them in.
  if (*channels > 2) return "[0:a]pan=stereo|c0=c0|c1=c1[audio];";
  return "[0:a]anull[audio];";
}

// The static empty array lets a missing or wrongly typed entry be returned by reference like a
// real one. Otherwise the reference points into job, which must outlive it.
const nlohmann::json& ffcmd_list(const nlohmann::json& job, const char* key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!job.is_object()) return empty;
  auto it = job.find(key);
  return it != job.end() && it->is_array() ? *it : empty;
}

}  // namespace

// Builds the argument list in the order ffmpeg needs: options apply to the next input or output
// named, so decoder choice precedes "-i" and each output's options follow the graph. Only the
// first transcode is used, but every thumbnail gets an output.
Command create_ffmpeg_cmdline(const FfmpegCommandSettings& settings, const nlohmann::json& job,
                              const std::string& kf_type, const utils::MediaInfoCustom* media_info,
                              const nlohmann::json& ffmpeg_info, bool use_wget) {
  // Any kf_type other than "Video" is handled as an audio job.
  const bool video = kf_type == "Video";
  std::string input_url;
  // The contains checks must come first, because operator[] on a const JSON object may not be
  // given a missing key. Without them input_url stays empty.
  if (job.contains("input") && job["input"].contains("endpoint"))
    input_url = ffcmd::json_text(job["input"]["endpoint"].value("url", nlohmann::json("")));
  const nlohmann::json& transcodes = ffcmd_list(job, "transcode");
  const nlohmann::json& thumbnails = ffcmd_list(job, "thumbnail");

  // 1. HDR keyframes.
  bool is_hdr = false;
  // The tests run from the cheapest on, so ffmpeg's abilities are looked up only for a video found
  // to be HDR, and only when the caller passed no ffmpeg_info.
  if (settings.enable_hdr_to_sdr_keyframe_conversion && media_info != nullptr &&
      is_hdr_video(media_info, settings.hdr_color_primaries))
    is_hdr = supports_hdr_to_sdr(ffmpeg_info.is_null() ? get_ffmpeg_info() : ffmpeg_info);

  // 2. Input part.
  Command cmd;
  // -nostdin: ffmpeg takes no key commands, whatever its input holds.
  Command ffmpeg_head = {"ffmpeg", "-nostdin", "-y", "-loglevel", "verbose", "-stats"};
  // wget writes the file to its standard output and ffmpeg reads it as "pipe:0". The "|" is an
  // entry of its own that divides two programs, not an argument of wget.
  if (use_wget) cmd = {"wget", "-q", "-O-", input_url, "|"};
  cmd.insert(cmd.end(), ffmpeg_head.begin(), ffmpeg_head.end());
  if (video && !transcodes.empty()) {
    const auto audio = ffcmd::sorted_tracks(media_info, "Audio");
    // Placed before "-i", "-c:a" chooses the decoder for the input, not an encoder: "ipcm" sound
    // is read as 24-bit big-endian PCM.
    if (!audio.empty() && utils::lower(audio.front()->get_text("codec_id").value_or("")) == "ipcm") {
      cmd.push_back("-c:a");
      cmd.push_back("pcm_s24be");
    }
  }
  // The order of inputs fixes their numbers: the media file is 0, as in "0:v" and "0:a", and the
  // overlay picture is 1, as in "1:v".
  cmd.push_back("-i");
  cmd.push_back(use_wget ? "pipe:0" : input_url);
  // An empty overlay address counts as no overlay, so no second input is added.
  const bool overlay = video && settings.overlay_url && !settings.overlay_url->empty();
  if (overlay) {
    cmd.push_back("-i");
    cmd.push_back(*settings.overlay_url);
  }

  // 3. Audio analysis.
  FfcmdAudioAnalysis audio;
  // For video jobs the defaults stay, so force_stereo is false when the thumbnails are made below.
  if (!video && media_info != nullptr) audio = ffcmd_analyse_audio(media_info);

  // 4. / 5. Proxy part and the tree.
  Command proxy_args;
  // tree is the root of the graph and kf_parent the node in it from which keyframe filters branch.
  // Both share ownership of the same nodes, so what is added under kf_parent shows up in tree.
  FilterNodePtr tree;
  FilterNodePtr kf_parent;
  if (!transcodes.empty()) {
    if (video) {
      TranscodeCmdline t = create_transcode_cmdline(
          transcodes[0], media_info, settings.proxy_bitrate, overlay ? settings.overlay_url : std::nullopt,
          settings.overlay_coordinates, settings.video_stream_overrides, input_url, settings.video_encoder,
          settings.edit_proxy_audio_encoder, settings.edit_proxy_video_encoder);
      proxy_args = std::move(t.args);
      tree = t.tree;
      kf_parent = t.kf_parent;
    } else {
      // No tree is made here; for audio jobs step 7 builds it from the same two flags.
      proxy_args = create_audio_cmdline(transcodes[0], audio.force_stereo, audio.merge_stereo, audio.max_bitrate);
    }
  } else if (video) {
    // Keyframes without a proxy: 1280 wide, or 720 for a quarter-turned picture.
    const ffcmd::ScaleRule rule = ffcmd::scale_rule(media_info, "1280", 720);
    tree = std::make_shared<FilterNode>();
    tree->inputs = {ffcmd::video_stream(settings.video_stream_overrides, input_url)};
    // yadif must come before scale, since scaling would blend the two fields. The crop goes first
    // and skips an even number of lines, which keeps the field order. A full example is
    // "crop=720:576:0:32,yadif,scale=720:576".
    tree->filter = rule.crop + rule.interlace_filter + "scale=" + rule.width + ":" + rule.height;
    tree->output_name = "scaled";
    kf_parent = tree;
    if (overlay) {
      // The overlay follows the scaling, so its coordinates count in pixels of the scaled picture.
      // Keyframes hang below this node and therefore show it.
      auto node = std::make_shared<FilterNode>();
      node->inputs = {"1:v"};
      node->filter = "overlay=" + settings.overlay_coordinates;
      node->output_name = "overlay";
      tree->next.push_back(node);
      kf_parent = node;
    }
  }

  // 6. Keyframe part.
  Command keyframe_args;
  for (size_t i = 0; i < thumbnails.size(); ++i) {
    // The same label goes to the thumbnail arguments and to the filter node, so the two must not
    // drift apart. The index keeps it unique.
    const std::string label = fmt::format("tn{}", i);
    ThumbnailCmdline t = create_thumbnail_cmdline(thumbnails[i], kf_type, label, media_info, audio.force_stereo,
                                                  is_hdr, settings.transcoder_settings);
    keyframe_args.insert(keyframe_args.end(), t.args.begin(), t.args.end());
    // In audio jobs kf_parent is still null here, so a thumbnail adds its arguments but no node.
    if (kf_parent && t.video_filter) {
      auto node = std::make_shared<FilterNode>();
      node->filter = *t.video_filter;
      node->output_name = label;
      kf_parent->next.push_back(node);
    }
  }

  // 7. The audio jobs' graph.
  if (!video) {
    // Takes the first two channels of the first audio stream as a stereo pair under the label
    // "audioin".
    if (audio.force_stereo) {
      tree = std::make_shared<FilterNode>();
      tree->inputs = {"a:0"};
      tree->filter = "channelmap=0|1:channel_layout=stereo";
      tree->output_name = "audioin";
    } else if (audio.merge_stereo) {
      // Joins two mono streams into one with two channels, under the same label as the branch
      // above.
      tree = std::make_shared<FilterNode>();
      tree->inputs = {"0:a:0", "0:a:1"};
      tree->filter = "amerge=inputs=2";
      tree->output_name = "audioin";
    }
  }

  // 8. The graph.
  if (tree && (video || !transcodes.empty())) {
    std::string text;
    // The audio chain is added only if an argument is exactly "[audio]", since a labelled graph
    // output must also be used. Its closing ";" separates it from the video part, as in
    // "[0:a]anull[audio];[0:v]scale=...".
    if (std::find(proxy_args.begin(), proxy_args.end(), "[audio]") != proxy_args.end())
      text = ffcmd_audio_chain(media_info);
    text += generate_filter_complex(*tree);
    // Both chains go into one option, as a single argument.
    cmd.push_back("-filter_complex");
    cmd.push_back(text);
  }

  // 9. Outputs.
  cmd.insert(cmd.end(), keyframe_args.begin(), keyframe_args.end());
  cmd.insert(cmd.end(), proxy_args.begin(), proxy_args.end());
  return cmd;
}

// ---------------------------------------------------------------- job description

nlohmann::json get_job_spec_body(const std::string& mount_point, const std::string& filename,
                                 const std::string& directory_path, const std::optional<std::string>& input_url,
                                 const std::optional<std::string>& ffmpeg_job_id, const std::string& asset_id,
                                 const std::string& version_id, const std::string& file_id,
                                 const std::string& storage_id, const std::optional<std::string>& created_by) {
  // A given, non-empty input_url wins; otherwise the path is put together from the mount point,
  // directory and file name.
  std::string url = input_url && !input_url->empty() ? *input_url
                                                     : utils::get_absolute_path(mount_point, directory_path, filename);
  // create_ffmpeg_cmdline reads "input", "transcode" and "thumbnail" from this object. The two
  // lists start as empty arrays, ready for entries. A missing job id is written as null, a missing
  // creator as "undefined".
  return nlohmann::json{{"input", {{"endpoint", {{"url", url}}}}},
                        {"transcode", nlohmann::json::array()},
                        {"thumbnail", nlohmann::json::array()},
                        {"storage_id", storage_id},
                        {"asset_id", asset_id},
                        {"version_id", version_id},
                        {"file_id", file_id},
                        {"job_id", ffmpeg_job_id ? nlohmann::json(*ffmpeg_job_id) : nlohmann::json(nullptr)},
                        {"created_by", created_by.value_or("undefined")},
                        {"directory_path", directory_path},
                        {"filename", filename}};
}

// ---------------------------------------------------------------- log rendering

std::string strip_text_url_queries(const std::string& text) {
  // An address ends at white space, a quote, an angle bracket or "|", so one inside a longer text
  // or command line is cut out whole. The pattern is compiled once.
  static const std::regex url_re(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"'<>|]+)");
  std::string out;
  auto begin = std::sregex_iterator(text.begin(), text.end(), url_re);
  // last marks the end of the previous match. Text between matches is copied unchanged, and the
  // append after the loop adds the tail, or the whole text when nothing matched.
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    out.append(text, last, static_cast<size_t>(it->position()) - last);
    out += utils::strip_url_query(it->str());
    last = static_cast<size_t>(it->position() + it->length());
  }
  out.append(text, last, std::string::npos);
  return out;
}

// Joins the arguments for reading only. Nothing is quoted, so an argument with spaces cannot be
// told from several, and the text must not be run as a command.
std::string command_text_for_log(const Command& cmd) {
  std::string out;
  for (const auto& arg : cmd) {
    if (!out.empty()) out += " ";
    // The plain search for "://" spares most arguments the regular expression.
    out += arg.find("://") != std::string::npos ? strip_text_url_queries(arg) : arg;
  }
  return out;
}

}  // namespace tsg::transcoding
