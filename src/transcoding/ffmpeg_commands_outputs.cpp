// Output arguments of keyframes, web proxy, edit proxy and audio proxy, the
// keyframe-map rate and the HDR tone mapping (see ffmpeg_commands.h).
#include "transcoding/ffmpeg_commands.h"

#include "core/logging/logging.h"
#include "transcoding/ffmpeg_commands_internal.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tsg::transcoding {

namespace {

// Gives a dimension as filter text: a number 320 becomes "320", and text such as "-2" passes
// through unchanged. A missing or null key, or an entry that is no object, gives the caller's
// `absent` value.
std::string ffout_dim(const nlohmann::json& entry, const char* key, const std::string& absent) {
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end() && !it->is_null()) return ffcmd::json_text(*it);
  }
  return absent;
}

// Empty text stands for a missing key, a null value and an entry that is no object, so callers
// test emptiness alone.
std::string ffout_text(const nlohmann::json& entry, const char* key) {
  if (!entry.is_object()) return {};
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  return ffcmd::json_text(*it);
}

// Tags a tone-mapped keyframe as BT.2020 with full range. "-color_range pc" has to agree with the
// r=pc step in apply_hdr_filter, or viewers would stretch the levels wrongly.
const Command& ffout_hdr_options() {
  static const Command options = {"-color_primaries", "bt2020", "-color_trc", "bt2020-12", "-colorspace",
                                  "bt2020nc",         "-color_range", "pc",   "-crf",       "10"};
  return options;
}

// A value of 0 counts as unset, as does text that is no number, so both give the fallback.
double ffout_hdr_value(const nlohmann::json& settings, const char* key, double fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  auto n = ffcmd::json_number(&*it);
  return n && *n != 0 ? *n : fallback;
}

}  // namespace

// ---------------------------------------------------------------- keyframes

double get_thumbnail_rate(std::optional<double> duration, std::optional<double> min_interval,
                          std::optional<double> max_number) {
  // Without a usable duration or any limit the rate is one frame every ten seconds. Leaving here
  // on a zero duration also keeps the division below defined.
  if (!duration || *duration == 0 || (!min_interval && !max_number)) return 0.1;
  std::optional<double> rate;
  // The interval is in milliseconds: 200 gives 5 frames per second. An interval of zero or less is
  // ignored, which leaves max_number, or the 0.1 default, to decide.
  if (min_interval && *min_interval > 0) rate = 1000.0 / *min_interval;
  if (max_number) {
    const double by_number = *max_number / (*duration / 1000.0);
    // The lower rate wins, so neither limit is exceeded. With 200 ms and 160 frames, a 60 s video
    // gets min(5, 2.67) = 2.67 frames per second, while a 20 s video gets min(5, 8) = 5.
    rate = rate ? std::min(*rate, by_number) : by_number;
  }
  return rate.value_or(0.1);
}

// The order of the chain matters: tonemap works on linear light, so the first zscale linearises
// and the second returns to a BT.2020 transfer at full range. The caller's scale, crop and pad
// steps follow, and eq corrects the finished picture last.
std::string apply_hdr_filter(const std::string& video_filter, const nlohmann::json& transcoder_settings) {
  const auto v = [&](const char* key, double fallback) {
    return ffcmd::py_float(ffout_hdr_value(transcoder_settings, key, fallback));
  };
  return "zscale=transfer=linear,tonemap=hable:desat=" + v("hdr_tonemap_desat", FFMPEG_HDR_TONEMAP_DESAT) +
         ":peak=" + v("hdr_tonemap_peak", FFMPEG_HDR_TONEMAP_PEAK) + ",zscale=transfer=2020_10:r=pc," +
         video_filter + ",eq=brightness=" + v("hdr_brightness", FFMPEG_HDR_BRIGHTNESS) +
         ":contrast=" + v("hdr_contrast", FFMPEG_HDR_CONTRAST) + ":gamma=" + v("hdr_gamma", FFMPEG_HDR_GAMMA) +
         ":saturation=" + v("hdr_saturation", FFMPEG_HDR_SATURATION);
}

// Builds the output options of one keyframe entry. A video filter is handed back separately,
// because it belongs in the graph shared with the proxies and the arguments refer to it only by
// the label [kf_num]. Audio keyframes have no node there and bring their own -filter_complex.
ThumbnailCmdline create_thumbnail_cmdline(const nlohmann::json& thumbnail_job, const std::string& kf_type,
                                          const std::string& kf_num, const utils::MediaInfoCustom* media_info,
                                          bool force_stereo, bool is_hdr, const nlohmann::json& transcoder_settings) {
  const bool video = kf_type == "Video";
  const std::string width = ffout_dim(thumbnail_job, "width", "-1");
  const std::string height = ffout_dim(thumbnail_job, "height", "-1");
  // The same sizes as numbers, for the arithmetic below. An absent size is -1, as in the text
  // form.
  const double w = ffcmd::entry_number(thumbnail_job, "width").value_or(-1);
  const double h = ffcmd::entry_number(thumbnail_job, "height").value_or(-1);
  const std::string pad = ",pad=" + width + ":" + height + ":(ow-iw)/2:(oh-ih)/2";
  std::string filter = "scale=" + width + ":" + height + ":force_original_aspect_ratio=decrease" + pad;

  if (video) {
    if (const utils::MediaInfoTrack* track = ffcmd::first_video_track(media_info)) {
      // For these formats, and for upright 16:9 sources, the picture is stretched to the requested
      // size without force_original_aspect_ratio. Their stored width and height need not match the
      // displayed shape, so keeping the stored ratio could add false bars.
      static const std::vector<std::string> no_aspect = {"MXF DVCPRO HD", "DVCPRO HD", "HDV", "DV"};
      const std::string commercial = track->get_text("commercial_name").value_or("");
      const bool wide = ffcmd::is_16_9(*track);
      if (std::find(no_aspect.begin(), no_aspect.end(), commercial) != no_aspect.end() ||
          (wide && ffcmd::not_rotated(*track)))
        filter = "scale=" + width + ":" + height + pad;
      const auto tw = track->get_number("width"), th = track->get_number("height");
      const auto par = track->get_number("pixel_aspect_ratio");
      // Wide pixels: the height is recomputed from the displayed shape. The zero tests on the
      // source width and on h protect the divisions.
      if (par && *par > 1 && tw && th && *tw > 0 && h != 0) {
        const double ratio = w / h * (*th / *tw);
        if (ratio > 1) {
          // This amounts to the requested width divided by the display aspect ratio. A 1440x1080
          // source with pixel ratio 2 in a 360x180 frame has ratio 2 * 0.75 = 1.5, so n = 180 / 2
          // * 1.5 = 135, and pad centres the 360x135 picture.
          const long long n = static_cast<long long>(h / *par * ratio);
          if (n <= 180 || static_cast<double>(n) < h)
            filter = "scale=" + width + ":" + std::to_string(n) + ",pad=" + width + ":" + height +
                     ":(ow-iw)/2:(oh-ih)/2";
        }
      }
      const auto oh = track->get_number("original_height");
      // Width of a 4:3 picture at the requested height: 180 gives 240, which pad centres in a 320
      // wide frame with 40 pixels on each side. An absent height gives -1.33, cut to -1, which
      // scale reads as "derive from the aspect ratio".
      const std::string new_width = std::to_string(static_cast<long long>(4 * h / 3));
      // The stored frame has 32 extra lines above the picture (608 - 576), so they are cropped
      // before any scaling. The 512 line case below drops 26 in the same way. An absent number
      // compares unequal, so incomplete media information skips these cases.
      if (tw == 720.0 && th == 576.0 && oh == 608.0) {
        filter = "crop=720:576:0:32," + filter;
      } else if (tw == 720.0 && th == 486.0 && oh == 512.0) {
        filter = wide ? "crop=720:486:0:26,scale=" + width + ":" + height
                      : "crop=720:486:0:26,scale=" + new_width + ":" + height + pad;
      } else if (tw == 720.0 && (th == 486.0 || th == 480.0) && ffcmd::is_4_3(*track)) {
        filter = "scale=" + new_width + ":" + height + pad;
      }
    }
  }

  ThumbnailCmdline out;
  // The text ends by reopening the [audioin] label, so the waveform filter appended to it reads
  // the remapped stereo channels. Left empty, the waveform filter reads [0:a] directly.
  const std::string stereo_map = force_stereo ? "channelmap=0|1[audioin];[audioin]" : "";
  const auto max_number = ffcmd::entry_number(thumbnail_job, "max_number");
  const std::string output = ffout_text(thumbnail_job, "output");
  // No max_number, or more than one, means a series of frames at a fixed rate. Otherwise a single
  // picture is made: a waveform image for audio, one frame for video.
  if (!max_number || *max_number > 1) {
    out.args = {"-map", "[" + kf_num + "]"};
    if (!video) {
      out.args.push_back("-filter_complex");
      out.args.push_back(fmt::format("[0:a]{}showwaves=s={}x{}:mode=cline:colors=#ffffff|#cccccc,format=yuv420p[{}]",
                                     stereo_map, width, height, kf_num));
    }
    // Absent limits default to one frame per 200 ms and 160 frames in total. Without a duration
    // get_thumbnail_rate answers 0.1 whatever the limits are.
    const double rate = get_thumbnail_rate(ffcmd::entry_number(thumbnail_job, "duration"),
                                           ffcmd::entry_number(thumbnail_job, "min_interval").value_or(200),
                                           max_number.value_or(160));
    out.args.push_back("-r");
    out.args.push_back(ffcmd::py_float(rate));
    if (is_hdr) out.args.insert(out.args.end(), ffout_hdr_options().begin(), ffout_hdr_options().end());
  } else if (!video) {
    out.args = {"-map", "[" + kf_num + "]", "-filter_complex",
                fmt::format("[0:a]{}showwavespic=s={}x{}:colors=#ffffff|#cccccc[{}]", stereo_map, width, height,
                            kf_num),
                "-vframes", "1"};
  } else {
    // The single frame is taken at 5 % of the running time: the duration is in milliseconds, so
    // 60000 / 20000 seeks to 3.00000 seconds. An unknown duration takes the first frame.
    const auto duration = ffcmd::entry_number(thumbnail_job, "duration");
    out.args = {"-map", "[" + kf_num + "]", "-ss", fmt::format("{:.5f}", duration ? *duration / 20000.0 : 0.0),
                "-vframes", "1"};
    if (is_hdr) out.args.insert(out.args.end(), ffout_hdr_options().begin(), ffout_hdr_options().end());
  }
  // ffmpeg applies output options to the file name that follows them, so the output must come
  // last.
  out.args.push_back(output);
  if (video) out.video_filter = is_hdr ? apply_hdr_filter(filter, transcoder_settings) : filter;
  return out;
}

// ---------------------------------------------------------------- proxies

TranscodeCmdline create_transcode_cmdline(const nlohmann::json& transcode_job, const utils::MediaInfoCustom* media_info,
                                          const std::optional<std::string>& proxy_bitrate,
                                          const std::optional<std::string>& overlay_url,
                                          const std::string& overlay_coordinates,
                                          const std::map<std::string, std::string>& video_overrides,
                                          const std::string& input_url, const std::string& video_encoder,
                                          const std::string& edit_proxy_audio_encoder,
                                          const std::string& edit_proxy_video_encoder) {
  // 1. / 2. Size, crop, deinterlace, rotation, narrow source, frame rate.
  const int entry_height = static_cast<int>(ffcmd::entry_number(transcode_job, "height").value_or(-2));
  // The entry's height is used only as the rule's `rotated_width_from`; the height of the scale
  // filter comes from the rule. A size of -2 lets ffmpeg derive that side from the aspect ratio
  // and keep it even, as yuv420p needs.
  ffcmd::ScaleRule rule = ffcmd::scale_rule(media_info, ffout_dim(transcode_job, "width", "-2"), entry_height);
  std::optional<std::string> bitrate = proxy_bitrate;
  // The cap for a narrow source replaces the configured bitrate, even where that one is lower.
  if (rule.bitrate) bitrate = rule.bitrate;
  double frame_rate = 30;
  if (const utils::MediaInfoTrack* track = ffcmd::first_video_track(media_info))
    if (auto fr = track->get_number("frame_rate"); fr && *fr > 0) frame_rate = *fr;

  // 3. Audio.
  const nlohmann::json edit_proxy = transcode_job.is_object() ? transcode_job.value("edit_proxy_settings", nlohmann::json())
                                                              : nlohmann::json();
  const bool has_edit_proxy = edit_proxy.is_object() && !edit_proxy.empty();
  // The codec is taken from the argument first, then from the edit proxy's `audio_codec`, then
  // "aac".
  std::string edit_audio_codec = edit_proxy_audio_encoder;
  if (edit_audio_codec.empty() && has_edit_proxy) edit_audio_codec = ffout_text(edit_proxy, "audio_codec");
  if (edit_audio_codec.empty()) edit_audio_codec = "aac";
  // Without media information the input is taken to have audio, and the proxy gets two channels.
  int channels = 2;
  bool audio = true;
  bool channel_map = false;
  if (media_info != nullptr) {
    const auto tracks = ffcmd::sorted_tracks(media_info, "Audio");
    if (tracks.empty()) {
      audio = false;
    } else if (tracks.size() == 1 && ffcmd::json_number(tracks.front()->get("channel_s")) == 1.0) {
      channels = 1;
    } else if (tracks.front()->get_text("muxing_mode").value_or("") == "DV") {
      audio = false;
    } else if (edit_audio_codec == "aac") {
      // Reached with several tracks, or one that is not mono. If no track has an integer channel
      // count above 1, as with eight mono tracks, the edit proxy gets "channelmap=0". A missing
      // count is treated like mono here.
      channel_map = std::none_of(tracks.begin(), tracks.end(), [](const utils::MediaInfoTrack* t) {
        const nlohmann::json* c = t->get("channel_s");
        return c != nullptr && c->is_number_integer() && c->get<long long>() > 1;
      });
    }
  }

  // 4. / 5. The tree.
  const std::string stream = ffcmd::video_stream(video_overrides, input_url);
  auto scaled = std::make_shared<FilterNode>();
  scaled->filter = rule.crop + rule.interlace_filter + "scale=" + rule.width + ":" + rule.height;
  scaled->output_name = "scaled";
  FilterNodePtr root = scaled;
  // With an edit proxy the root only splits the video input, since both branches need the unscaled
  // picture. Without one, `scaled` is the root and reads the stream itself.
  if (has_edit_proxy) {
    root = std::make_shared<FilterNode>();
    root->inputs = {stream};
    root->filter = "";
    root->output_name = "video_input";
    auto edit = std::make_shared<FilterNode>();
    edit->filter = rule.interlace_filter + "scale=" + ffout_dim(edit_proxy, "width", "-2") + ":-2";
    edit->output_name = "edit_proxy";
    root->next = {scaled, edit};
  } else {
    scaled->inputs = {stream};
  }
  // The caller adds keyframe nodes to this node. With an overlay it moves to the overlay node, so
  // keyframes show the overlay just as the proxy does.
  FilterNodePtr kf_parent = scaled;
  if (overlay_url && !overlay_url->empty()) {
    // The overlay sits on the proxy branch, so that an edit proxy keeps its own label.
    auto node = std::make_shared<FilterNode>();
    // Input 1 is the overlay, so the command must list it directly after the media input.
    node->inputs = {"1:v"};
    node->filter = "overlay=" + overlay_coordinates;
    node->output_name = "overlay";
    scaled->next = {node};
    kf_parent = node;
  }
  auto proxy = std::make_shared<FilterNode>();
  proxy->output_name = "proxy";
  kf_parent->next.push_back(proxy);

  // 6. Proxy arguments.
  Command args;
  if (rule.aspect) args = {"-aspect", *rule.aspect};
  // The returned tree holds no audio node, so the caller's graph has to define [audio] whenever
  // this mapping is present.
  if (audio) args.insert(args.end(), {"-map", "[audio]"});
  // The keyframe distance is half a second, rounded up: 25 frames per second give 13 and 29.97
  // give 15. This keeps seeking in the web proxy fine-grained.
  args.insert(args.end(), {"-map", "[proxy]", "-pix_fmt", "yuv420p", "-g",
                           std::to_string(static_cast<long long>(std::ceil(frame_rate / 2))), "-preset", "medium"});
  // This encoder does not support CRF, so it needs a target bitrate, 3M when none is set.
  if (video_encoder == "h264_videotoolbox") args.insert(args.end(), {"-b:v", bitrate.value_or("3M")});
  if (bitrate) args.insert(args.end(), {"-maxrate", *bitrate, "-bufsize", *bitrate});
  args.insert(args.end(), {"-crf", "21", "-bf", "0", "-ac", std::to_string(channels), "-ar", "48000", "-c:v",
                           video_encoder});
  const auto version = ffmpeg_command_seams().ffmpeg_version ? ffmpeg_command_seams().ffmpeg_version()
                                                             : get_ffmpeg_version();
  // Before version 3 ffmpeg's own AAC encoder was marked experimental and refused to run without
  // this flag. An unknown version is treated as a recent one.
  if (version && version->major < 3) args.insert(args.end(), {"-strict", "experimental"});
  const std::optional<std::string> media_timecode =
      media_info != nullptr ? utils::get_start_time_code(*media_info) : std::nullopt;
  const std::string tmp_output = ffout_text(transcode_job, "tmp_output");
  // A temporary output gets no time code here; apply_mp4mux accepts one for its rewrap.
  if (!tmp_output.empty()) {
    args.push_back(tmp_output);
  } else {
    if (media_timecode) args.insert(args.end(), {"-timecode", *media_timecode});
    args.push_back(ffout_text(transcode_job, "output"));
  }

  // 7. Edit-proxy arguments.
  if (has_edit_proxy) {
    // These options follow the web proxy's file name, so ffmpeg applies them to the second output
    // alone.
    args.insert(args.end(), {"-map", "[edit_proxy]"});
    if (audio) {
      args.insert(args.end(), {"-map", "0:a"});
      if (channel_map) args.insert(args.end(), {"-af", "channelmap=0"});
      args.insert(args.end(), {"-acodec", edit_audio_codec});
    }
    // Bits per second are cut to whole megabits: 8500000 gives "8M" with a buffer of "16M". A
    // missing bitrate or unreadable text gives 20.
    long long mbit = 20;
    if (auto it = edit_proxy.find("bitrate"); it == edit_proxy.end() || it->is_null()) {
      mbit = 20000000 / 1000000;
    } else if (auto n = ffcmd::json_number(&*it)) {
      mbit = static_cast<long long>(*n) / 1000000;
    }
    const std::string rate = std::to_string(mbit) + "M";
    // keyint=1 makes every frame a keyframe, so an editor can cut at any frame. nal-hrd=cbr needs
    // equal target and maximum rates, hence one `rate` for all three options.
    args.insert(args.end(), {"-c:v", edit_proxy_video_encoder.empty() ? video_encoder : edit_proxy_video_encoder,
                             "-pix_fmt", "yuv420p", "-crf", "20", "-preset", "veryfast", "-profile", "high",
                             "-x264opts", "keyint=1:min-keyint=1:nal-hrd=cbr", "-b:v", rate, "-minrate", rate,
                             "-maxrate", rate, "-bufsize", std::to_string(mbit * 2) + "M"});
    std::optional<std::string> timecode = media_timecode;
    // ffprobe is started only for an edit proxy whose media information has no time code. If it
    // finds none either, the option is left out.
    if (!timecode)
      timecode = ffmpeg_command_seams().ffprobe_timecode ? ffmpeg_command_seams().ffprobe_timecode(input_url)
                                                         : get_ffprobe_timecode(input_url);
    if (timecode) args.insert(args.end(), {"-timecode", *timecode});
    args.push_back(ffout_text(edit_proxy, "absolute_temp_path"));
  }
  // `kf_parent` shares its node with the tree under `root`, so keyframe nodes added through it
  // appear in the graph.
  return TranscodeCmdline{std::move(args), root, kf_parent};
}

// [audioin] must be defined by the caller's graph when either flag is set. With both unset ffmpeg
// picks the audio stream itself.
Command create_audio_cmdline(const nlohmann::json& transcode_job, bool force_stereo, bool merge_stereo,
                             const std::string& max_bitrate) {
  Command args;
  if (force_stereo || merge_stereo) args = {"-map", "[audioin]"};
  args.insert(args.end(), {"-b:a", max_bitrate, ffout_text(transcode_job, "output")});
  return args;
}

// ---------------------------------------------------------------- HDR

bool is_hdr_video(const utils::MediaInfoCustom* media_info, const std::vector<std::string>& hdr_color_primaries) {
  // Media information may give the primaries as one text or as a list. One exact match is enough,
  // ignoring case: "BT.2020" matches the default "bt.2020", while a longer text containing it does
  // not.
  const utils::MediaInfoTrack* track = ffcmd::first_video_track(media_info);
  if (track == nullptr) return false;
  const nlohmann::json* primaries = track->get("color_primaries");
  if (primaries == nullptr) return false;
  std::vector<std::string> values;
  if (primaries->is_array()) {
    for (const auto& v : *primaries)
      if (v.is_string()) values.push_back(utils::lower(v.get<std::string>()));
  } else if (primaries->is_string()) {
    values.push_back(utils::lower(primaries->get<std::string>()));
  }
  for (const auto& v : values)
    for (const auto& wanted : hdr_color_primaries)
      if (v == utils::lower(wanted)) return true;
  return false;
}

// The zscale filter used by apply_hdr_filter comes from libzimg, so the build's configure line
// must name it. Empty build information counts as no support.
bool supports_hdr_to_sdr(const nlohmann::json& ffmpeg_info) {
  if (!ffmpeg_info.is_object() || ffmpeg_info.empty()) return false;
  auto it = ffmpeg_info.find("configuration");
  return it != ffmpeg_info.end() && it->is_string() &&
         it->get<std::string>().find("--enable-libzimg") != std::string::npos;
}

}  // namespace tsg::transcoding
