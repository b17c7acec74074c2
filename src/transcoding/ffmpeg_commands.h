// The ffmpeg command line of one transcoding run: the input part, one
// -filter_complex graph that scales the video once and splits it to every
// output, the output options of keyframes, web proxy, audio proxy and edit
// proxy, the HDR tone mapping of keyframes, the keyframe-map frame rate; and
// the outside programs around a run: montage (keyframe maps), mp4mux (rewrap),
// ffprobe (start timecode) and ffmpeg -version (build information, cached).
//
// A job description is a JSON map (see get_job_spec_body): `input.endpoint.url`,
// `transcode` (proxy outputs; only the first is used), `thumbnail` (keyframe
// outputs), ids, `duration`. Media information is optional everywhere (null
// pointer: none at hand).
//
// Command builders are pure apart from two probes: the installed ffmpeg's
// version (proxy arguments) and ffprobe (edit-proxy timecode); both go through
// ffmpeg_command_seams(). The program runners throw TranscoderError when the
// program is missing ("ImageMagick is missing.", "mp4mux is missing.");
// get_ffprobe_timecode and run_ffmpeg_info log failures and answer nothing.
//
// Input URLs carry signatures in their query: command_text_for_log renders a
// command for logs, results and cloud jobs with every URL's query removed.
//
// Thread safety: the builders may run on any thread; get_ffmpeg_info uses the
// process's memory cache.
#pragma once

#include "transcoding/helpers.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class Config;
}
namespace tsg::utils {
class MediaInfoCustom;
}

namespace tsg::transcoding {

inline constexpr double FFMPEG_HDR_TONEMAP_DESAT = 0;
inline constexpr double FFMPEG_HDR_TONEMAP_PEAK = 10;
inline constexpr double FFMPEG_HDR_BRIGHTNESS = 0.15;
inline constexpr double FFMPEG_HDR_CONTRAST = 1;
inline constexpr double FFMPEG_HDR_GAMMA = 0.65;
inline constexpr double FFMPEG_HDR_SATURATION = 2;
// Seconds the ffmpeg build information stays in the memory cache.
inline constexpr double FFMPEG_INFO_CACHE_SECONDS = 900;
inline constexpr const char* FFMPEG_INFO_CACHE_KEY = "ffmpeg_info";

// One node of the filter tree. `filter` absent: a node that only names an
// output (the proxy); empty: a node that only splits its inputs.
struct FilterNode {
  std::vector<std::string> inputs;  // external inputs such as "0:v", "1:v"
  std::optional<std::string> filter;
  std::string output_name;
  std::vector<std::shared_ptr<FilterNode>> next;
};
using FilterNodePtr = std::shared_ptr<FilterNode>;

// The text of -filter_complex for the tree under `node`.
std::string generate_filter_complex(const FilterNode& node, const std::string& input_name = "");

// What the command builder needs of an Ffmpeg transcoder and its configuration.
struct FfmpegCommandSettings {
  int proxy_width = 1280;
  int proxy_height = 720;
  std::optional<std::string> proxy_bitrate;  // bits per second as text
  std::optional<std::string> overlay_url;
  std::string overlay_coordinates = "0:0";
  std::string video_encoder = "libx264";
  std::string edit_proxy_video_encoder;  // empty: the video encoder
  std::string edit_proxy_audio_encoder;  // empty: the edit proxy's codec, else "aac"
  std::map<std::string, std::string> video_stream_overrides;  // ".ext" -> stream specifier
  nlohmann::json transcoder_settings;  // the cloud transcoder's settings (HDR values)
  bool enable_hdr_to_sdr_keyframe_conversion = true;
  std::vector<std::string> hdr_color_primaries = {"bt.2020"};
  double extract_mediainfo_timeout = 60;

  // From the configuration and the transcoder's settings (`width`, `bitrate`,
  // `overlay_url`, `overlay_coordinates`, HDR values), as an Ffmpeg
  // transcoder reads them; null settings read none of them.
  static FfmpegCommandSettings from_config(const Config& config, const nlohmann::json& settings);
};

// The whole command as a list of arguments.
Command create_ffmpeg_cmdline(const FfmpegCommandSettings& settings, const nlohmann::json& job,
                              const std::string& kf_type = "Video", const utils::MediaInfoCustom* media_info = nullptr,
                              const nlohmann::json& ffmpeg_info = nullptr, bool use_wget = false);

struct ThumbnailCmdline {
  Command args;
  std::optional<std::string> video_filter;  // absent for audio keyframes
};
ThumbnailCmdline create_thumbnail_cmdline(const nlohmann::json& thumbnail_job, const std::string& kf_type = "Video",
                                          const std::string& kf_num = "tn0",
                                          const utils::MediaInfoCustom* media_info = nullptr,
                                          bool force_stereo = false, bool is_hdr = false,
                                          const nlohmann::json& transcoder_settings = nullptr);

struct TranscodeCmdline {
  Command args;             // proxy then edit-proxy output arguments
  FilterNodePtr tree;       // the root of the filter tree
  FilterNodePtr kf_parent;  // the node whose `next` takes the proxy and keyframe nodes
};
TranscodeCmdline create_transcode_cmdline(const nlohmann::json& transcode_job, const utils::MediaInfoCustom* media_info,
                                          const std::optional<std::string>& proxy_bitrate,
                                          const std::optional<std::string>& overlay_url,
                                          const std::string& overlay_coordinates,
                                          const std::map<std::string, std::string>& video_overrides,
                                          const std::string& input_url, const std::string& video_encoder = "libx264",
                                          const std::string& edit_proxy_audio_encoder = "",
                                          const std::string& edit_proxy_video_encoder = "");

// Output arguments of an audio proxy.
Command create_audio_cmdline(const nlohmann::json& transcode_job, bool force_stereo = false, bool merge_stereo = false,
                             const std::string& max_bitrate = "192k");

// Keyframe-map frames per second (duration in ms; 0 or absent: none).
double get_thumbnail_rate(std::optional<double> duration, std::optional<double> min_interval = std::nullopt,
                          std::optional<double> max_number = std::nullopt);

// montage of the frames into one column; the map {stdout, stderr, errorcode,
// cmd, input, output}. Throws TranscoderError "ImageMagick is missing.".
nlohmann::json create_image_map(const std::string& input_pattern, const std::string& output,
                                const std::string& geometry = "+0+0",
                                const std::optional<Environment>& env = std::nullopt);

// A job description with empty `transcode` and `thumbnail`; without
// `input_url` the input is the file's absolute path under `mount_point`.
nlohmann::json get_job_spec_body(const std::string& mount_point, const std::string& filename,
                                 const std::string& directory_path, const std::optional<std::string>& input_url,
                                 const std::optional<std::string>& ffmpeg_job_id, const std::string& asset_id,
                                 const std::string& version_id, const std::string& file_id,
                                 const std::string& storage_id,
                                 const std::optional<std::string>& created_by = std::nullopt);

// The start timecode ffprobe reads; absent on any failure.
std::optional<std::string> get_ffprobe_timecode(const std::string& input_url,
                                                const std::optional<Environment>& env = std::nullopt,
                                                double timeout = 60);
// The timecode of an ffprobe JSON document (format tag, else the first "tmcd"
// stream, else the last stream with one).
std::optional<std::string> ffprobe_timecode_from_json(const nlohmann::json& probe);

// Rewraps `tmp_file` into `out_file` with mp4mux and ffmpeg (results logged).
// Throws TranscoderError "mp4mux is missing.".
void apply_mp4mux(const std::string& tmp_file, const std::string& out_file,
                  const std::optional<std::string>& timecode = std::nullopt);

// {version, compiler_info, configuration, lib_versions}, or an empty map.
nlohmann::json run_ffmpeg_info();
nlohmann::json parse_ffmpeg_info(const std::string& output);
// run_ffmpeg_info cached for FFMPEG_INFO_CACHE_SECONDS.
nlohmann::json get_ffmpeg_info();

bool is_hdr_video(const utils::MediaInfoCustom* media_info, const std::vector<std::string>& hdr_color_primaries);
bool supports_hdr_to_sdr(const nlohmann::json& ffmpeg_info);
std::string apply_hdr_filter(const std::string& video_filter, const nlohmann::json& transcoder_settings);

// The command joined with blanks, every URL without its query.
std::string command_text_for_log(const Command& cmd);
// Any text (ffmpeg output, error tails) with the query of each URL removed.
std::string strip_text_url_queries(const std::string& text);

// Probes behind the builders (unset: the real programs). Tests only: they
// swap both for a fixed ffmpeg version and start time code; no module fills
// them.
struct FfmpegCommandSeams {
  std::function<std::optional<FfmpegVersion>()> ffmpeg_version;
  std::function<std::optional<std::string>(const std::string& input_url)> ffprobe_timecode;
};
FfmpegCommandSeams& ffmpeg_command_seams();

}  // namespace tsg::transcoding
