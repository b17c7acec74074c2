// The EditReady transcoder: presets, the EditReady run and its line
// protocol, the web proxy with its keyframes, the edit proxy, the sub-jobs,
// one job, the child process and the registration.
#include "transcoding/editready.h"
#include "transcoding/edit_proxy.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/queue.h"
#include "transcoding/proxy_upload_task.h"
#include "transcoding/worker_end_stopper.h"

#include "cloud/objects/common.h"
#include "cloud/objects/common_assets.h"
#include "cloud/objects/file.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "media/metadata_readers.h"
#include "platform/child_entry.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"
#include "storage/keyframe.h"

#include "platform/outside_program.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;
using nlohmann::ordered_json;
namespace c = tsg::constants;

// Codec names as they appear in the `videocodec` setting, with the number EditReady's preset
// expects. edit_proxy_preset looks a name up by exact match and uses 0 for "not found", so no
// entry may have the value 0. The ProRes 422 number is written out a second time there as the
// fallback; change both together.
const std::vector<std::pair<std::string, long long>> EDITREADY_VIDEO_CODECS = {
    {"Apple_ProRes_422_HQ", 1634755432}, {"Apple_ProRes_422", 1634755438},    {"Apple_ProRes_4444", 1634743400},
    {"Apple_ProRes_422_LT", 1634755443}, {"Apple_ProRes_422_Proxy", 1634755439},
};

// Width, height and upload suffix, in the order in which upload_keyframes unpacks an entry. The
// widest entry is 960, the same width that create_and_upload_web_proxy requests for the thumbnails
// from which these pictures are built.
const std::vector<EditReadyKeyframe> EDITREADY_KEYFRAMES = {{320, 180, "keyframe"}, {960, 540, "max-keyframe"}};

namespace {

// The parent passes this name to start_job_child and the child finds er_child_entry by it, so
// registration and start have to use the same constant.
inline constexpr const char* EDITREADY_CHILD_ENTRY = "transcode_editready_job";
// Seconds the outputs may stay open and quiet after EditReady ended.
inline constexpr double EDITREADY_OUTPUT_CLOSE_WAIT = 5;
// States in which a sub-job is not run again. FAILED is left out on purpose of er_settled's
// callers: a restarted row runs a failed sub-job once more, and queued_job_handled tests for
// FAILED itself.
const std::vector<std::string> SETTLED = {"FINISHED", "FINISHED_WITH_WARNING", "SKIPPED", "ABORTED", "ABORT_PENDING"};

const logging::Logger& er_log() {
  static const auto& logger = logging::get_logger("editready");
  return logger;
}

// The last `n` bytes of `text`, starting at a whole UTF-8 character.
std::string er_tail(const std::string& text, std::size_t n = COMMAND_OUTPUT_KEPT) {
  if (text.size() <= n) return text;
  // The cut may fall inside a multi-byte character, whose continuation bytes have the form
  // 10xxxxxx; the loop moves forward past them. With the three bytes 61 C3 A9 and n = 1, `from`
  // starts at 2, on A9, and moves to 3, so the result is empty. The tail can therefore be shorter
  // than n, but not longer.
  std::size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return text.substr(from);
}

// Gives readable text for the log lines. Nothing is quoted, so an argument with spaces looks like
// several; the program itself is started from the argument list and not from this text.
std::string er_join(const Command& cmd) {
  std::string text;
  for (const auto& part : cmd) text += (text.empty() ? "" : " ") + part;
  return text;
}

// Packs the characters into one number, first character highest: "AB" gives 65 * 256 + 66 = 16706.
// Four characters fill 32 bits.
long long four_cc(const std::string& code) {
  long long v = 0;
  for (unsigned char ch : code) v = (v << 8) | ch;
  return v;
}

// The first video track's width and height (absent without one).
std::optional<std::pair<long long, long long>> er_video_size(const json& mediainfo) {
  // The shape is tested first because execute may pass a null mediainfo when no reader could
  // describe the clip. Callers take an absent size as "unknown" and decide for themselves what
  // follows: the presets then scale, and should_create_edit_proxy throws.
  if (!mediainfo.is_object() || !mediainfo.contains("tracks") || !mediainfo["tracks"].is_array()) return std::nullopt;
  auto mi = utils::MediaInfoCustom::from_json(mediainfo);
  const auto* video = utils::get_track(mi, "Video");
  if (!video) return std::nullopt;
  auto w = video->get_number("width"), h = video->get_number("height");
  if (!w || !h) return std::nullopt;
  return std::make_pair(static_cast<long long>(*w), static_cast<long long>(*h));
}

// A false answer makes execute ask EditReady for the clip's facts instead of keeping the mediainfo
// it has.
bool er_has_video(const json& mediainfo) {
  if (!mediainfo.is_object() || !mediainfo.contains("tracks")) return false;
  return utils::MediaInfoCustom::from_json(mediainfo).has_track_type("Video");
}

bool er_settled(const json& job) {
  // `job_status` wins over `status`. For a restarted row execute writes the freshly read state
  // into `job_status`, while `status` still holds what was stored in the row when the sub-job was
  // created. A job read straight from the cloud falls back to `status`.
  const std::string status = utils::text_field(job, "job_status", utils::text_field(job, "status"));
  return std::find(SETTLED.begin(), SETTLED.end(), status) != SETTLED.end();
}

std::string er_file_url_path(const std::string& destination) {
  std::string path = destination;
  if (path.rfind("file://", 0) == 0) {
    path = path.substr(7);
    if (!path.empty() && path[0] != '/') path = path.substr(path.find('/') == std::string::npos ? path.size() : path.find('/'));
  }
  // Percent-decoding of the URL path.
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // A percent sign is decoded when two hex digits follow it, otherwise it is copied as it
    // stands. "a%20b" becomes "a b" (hex 20 is 32, a space) and "100%" stays "100%". The bound i +
    // 2 < size keeps both digit reads inside the text.
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

// Runs in the child process and rebuilds the transcoder from the JSON that run() put together. The
// keys read here and the keys written there form one contract, so a new field has to be added on
// both sides.
int er_child_entry(const json& start) {
  Config config = Config::from_json(start.at("config"));
  EditReadyTranscoder transcoder(start.value("editready_binary", ""), start.value("system_domain_id", ""),
                                 SimpleTranscoderArgs::from_json(start.at("args")),
                                 std::make_shared<const Config>(config));
  // Locations the new transcoder starts with are dropped, so that the child opens just the
  // databases the parent named.
  transcoder.db_locations.clear();
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) transcoder.db_locations[name] = where.get<std::string>();
  // The databases have to be opened before the row can be read, which is why both steps sit in one
  // lambda.
  auto job = [&]() -> std::optional<TranscodingJobModel> {
    Transcoder::init_databases(transcoder.db_locations, config.sqlite_journal_mode);
    return db.get_by_id<TranscodingJobModel>(start.at("job_row_id").get<int64_t>());
  }();
  // The row can disappear between the parent's start of the child and this read. There is then
  // nothing to do, and the child ends with 0 rather than as a failure.
  if (!job) {
    er_log().warning("editready row {} is gone", start.at("job_row_id").get<int64_t>());
    return 0;
  }
  return transcoder.execute_wrapper(*job);
}

// The initialiser registers the entry while the program's static objects are set up, so that a
// started child can find it by name without any call from the agent. run and
// install_editready_transcoder mention the constant so that it counts as used.
const bool er_child_registered = utils::register_child_entry(EDITREADY_CHILD_ENTRY, er_child_entry);

}  // namespace

// One instance per process, made on the first call. er_clock reads its `clock` and
// execute_editready_command its `idle_limit`; unset members leave the normal behaviour in place.
EditReadySeams& editready_seams() {
  static EditReadySeams seams;
  return seams;
}

// Works out the effective options once, with the transcoder's own settings ahead of the agent's
// configuration. `settings` may be null or another non-object, hence the is_object test before
// each lookup made here.
EditReadyTranscoder::EditReadyTranscoder(std::string binary, std::string domain, SimpleTranscoderArgs a,
                                         std::shared_ptr<const Config> cfg)
    : SimpleTranscoder(std::move(a)), config(std::move(cfg)), editready_binary(std::move(binary)),
      system_domain_id(std::move(domain)) {
  type = EDITREADY_TRANSCODER_TYPE;
  const json& s = settings;
  long long bitrate = 3000000;
  if (s.is_object() && s.contains("bitrate") && s["bitrate"].is_number()) bitrate = s["bitrate"].get<long long>();
  else if (config->proxy_bitrate) bitrate = *config->proxy_bitrate;
  // Settings and configuration give the bitrate in single units and the preset takes thousands:
  // 3000000 becomes 3000. The integer division drops the remainder, so 2999999 gives 2999.
  proxy_bitrate = bitrate / 1000;
  proxy_resolution = config->proxy_resolution;
  // The height is derived from the width as 16:9 with integer division: 1280 gives 1280 * 9 / 16 =
  // 720. The pair has to be one that get_editready_framesize knows whenever scaling is needed. A
  // width of 854 gives 480, which is not in that table, and writing the preset would then throw.
  if (s.is_object() && s.contains("width") && s["width"].is_number_integer()) {
    const int w = s["width"].get<int>();
    proxy_resolution = {w, w * 9 / 16};
  }
  // A preset file named in the settings comes before the configured one. When one is found,
  // create_and_upload_edit_proxy uses it instead of generating a preset, and has to learn the
  // output name from EditReady.
  edit_proxy_preset_file = utils::optional_string_field(s, "editready_preset");
  if (!edit_proxy_preset_file) edit_proxy_preset_file = config->editready_preset;
  overwrite_edit_proxy = s.is_object() && s.contains("overwrite_edit_proxy") && utils::json_truthy(s["overwrite_edit_proxy"]);
  // The handler is set just when the settings ask for an edit proxy, and execute refuses an open
  // edit-proxy sub-job without it. The settings describe the target, while the mount point,
  // storage id and directory mapping are taken from the agent's arguments.
  if (s.is_object() && s.contains("create_edit_proxy") && utils::json_truthy(s["create_edit_proxy"])) {
    EditProxyTarget t = EditProxyTarget::from_settings(s);
    t.mount_point = args.mount_point;
    t.local_storage_id = args.local_storage_id;
    t.enable_collection_directory_mapping = args.enable_collection_directory_mapping;
    edit_proxy_handler = t;
  }
}

// ---- commands and presets ---------------------------------------------------------------

Command EditReadyTranscoder::create_editready_command(const std::string& source, const std::string& output_dir,
                                                      const json& mediainfo, const std::optional<std::string>& preset,
                                                      bool generate_thumbs, std::optional<int> keyframe_width) const {
  // Each argument is its own element, so paths with spaces need no quoting. Thumbnails and preset
  // are optional additions: the web proxy run asks for both, the edit proxy run for the preset
  // alone.
  Command cmd = {editready_binary, "-s", source, "-d", output_dir};
  if (generate_thumbs) {
    // The interval comes from the clip's duration, so that a long clip does not produce an
    // unbounded number of pictures. Without a requested width the pictures are 320 wide.
    const double interval = get_thumbnail_interval(mediainfo);
    cmd.insert(cmd.end(), {"-t", "-v", fmt::format("{}", interval), "-x", std::to_string(keyframe_width.value_or(320))});
  }
  if (preset) cmd.insert(cmd.end(), {"-p", *preset});
  return cmd;
}

double EditReadyTranscoder::get_thumbnail_interval(const json& mediainfo) {
  double duration = 0;
  if (mediainfo.is_object() && mediainfo.contains("tracks"))
    duration = utils::get_duration(utils::MediaInfoCustom::from_json(mediainfo)).value_or(0);
  // Aims at a limited number of thumbnails, with 0.5 as the smallest interval. A duration of 60000
  // gives ceil(37.5) = 38, which is raised to 50 and yields 0.5; 3600000 gives 2250 and yields
  // 22.5. An unknown duration counts as 0 and also yields 0.5.
  return std::max(std::ceil(duration / 1600.0), 50.0) / 100.0;
}

// Accepts exact sizes from the table and does not look for a near one; anything else throws and
// thereby fails the job that needed the preset. The codes are kept as text because a leading zero,
// as in "0705", is one of the four characters that four_cc packs.
long long EditReadyTranscoder::get_editready_framesize(int width, int height) {
  static const std::map<std::string, std::string> sizes = {
      {"640x480", "6480"},   {"640x486", "6486"},   {"720x480", "7480"},   {"720x486", "7486"},   {"720x576", "0705"},
      {"960x720", "0907"},   {"1280x720", "1207"},  {"1280x1080", "1210"}, {"1440x1080", "1410"}, {"1920x1080", "1910"},
      {"2048x1080", "2010"}, {"2048x1556", "2015"}, {"3840x2160", "3821"}, {"4096x2160", "4021"}};
  const std::string key = fmt::format("{}x{}", width, height);
  auto it = sizes.find(key);
  if (it == sizes.end()) throw TranscoderError("unsupported resolution setting " + key);
  return four_cc(it->second);
}

// Builds the preset as an ordered object, so the keys are written in the order of assignment. The
// clip's mediainfo affects just the frame size at the end; a null mediainfo is accepted.
ordered_json EditReadyTranscoder::web_proxy_preset(const json& mediainfo) const {
  ordered_json p;
  p["fileTypeFormat"] = 3;
  p["fileNameTemplate"] = "{{sourcename}}";
  p["autoBitrate"] = false;
  p["entropyCoding"] = 0;
  p["scalingMode"] = 0;
  p["targetBitrate"] = proxy_bitrate;
  p["videosettings"] = ordered_json{{"framerate", 0}, {"videocodec", EDITREADY_H264}};
  p["enableH264Options"] = true;
  p["audiosettings"] = ordered_json{{"audiocodec", EDITREADY_AAC}};
  p["enableScalingOptions"] = true;
  p["presetName"] = "TARNEL_WEB_PROXY";
  p["encodingProfile"] = 0;
  const json& s = settings;
  // Colour conversion is on when the setting is missing, and a value that counts as false turns it
  // off. The five keys below are written together or not at all.
  const bool colour = !(s.is_object() && s.contains("apply_color_conversion")) || utils::json_truthy(s["apply_color_conversion"]);
  if (colour) {
    p["targetColorTransfer"] = 1;
    p["targetColorMatrix"] = 1;
    p["targetColorPrimaries"] = 1;
    p["enableColorConversion"] = true;
    p["targetColorspace"] = 1;
  }
  // A frame size is set when the clip is larger than the proxy in at least one direction, or when
  // its size is unknown. With a 1280x720 limit a 1920x1080 clip is scaled, and so is a 1080x1920
  // one because 1920 exceeds 720. A 720x576 clip gets no entry and is not enlarged.
  auto size = er_video_size(mediainfo);
  if (!size || size->first > proxy_resolution.first || size->second > proxy_resolution.second)
    p["selectedFrameSize"] = get_editready_framesize(proxy_resolution.first, proxy_resolution.second);
  return p;
}

ordered_json EditReadyTranscoder::edit_proxy_preset(const json& s, const json& mediainfo) {
  const std::string name = utils::optional_string_field(s, "videocodec").value_or("Apple_ProRes_422");
  // Zero marks "name not found". An unknown name does not fail the job: it is logged and replaced
  // by the same codec that a missing setting gives.
  long long codec = 0;
  for (const auto& [n, v] : EDITREADY_VIDEO_CODECS)
    if (n == name) codec = v;
  if (codec == 0) {
    er_log().warning("unknown videocodec {}, defaulting to ProRes 422", name);
    codec = 1634755438;
  }
  ordered_json p;
  p["videosettings"] = ordered_json{{"framerate", 0}, {"videocodec", codec}};
  p["fileNameTemplate"] = "{{sourcename}}";
  p["fileTypeFormat"] = 0;
  p["audiosettings"] = ordered_json{{"audiocodec", EDITREADY_PCM}};
  p["scalingMode"] = 0;
  p["enableScalingOptions"] = true;
  p["presetName"] = "TARNEL_EDIT_PROXY";
  // A missing key or a value that is not an integer, such as the text "1920", counts as 0, and 0
  // switches scaling off below.
  auto number = [&](const char* key) -> long long {
    return s.is_object() && s.contains(key) && s[key].is_number_integer() ? s[key].get<long long>() : 0;
  };
  const long long w = number("edit_proxy_width"), h = number("edit_proxy_height");
  // Both sides have to be given. Unlike the web proxy, the clip must be larger in both directions:
  // for 1280x720 a 1920x1080 clip is scaled, while a 1920x720 clip is not, because its height does
  // not exceed 720. An unknown clip size leads to scaling.
  if (w > 0 && h > 0) {
    auto size = er_video_size(mediainfo);
    if (!size || (size->first > w && size->second > h))
      p["selectedFrameSize"] = get_editready_framesize(static_cast<int>(w), static_cast<int>(h));
  }
  return p;
}

namespace {
// Replaces an existing file of that name and returns the path, so that callers can hand it
// straight to the command line.
std::string er_write_preset(const std::string& path, const ordered_json& preset) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw TranscoderError("Failed to create EditReady preset: cannot open " + path);
  out << preset.dump();
  // Closing writes out what is still buffered, so the stream is tested after it. A full disk may
  // show up just here, and EditReady would otherwise be started with a cut-off preset.
  out.close();
  if (!out) throw TranscoderError("Failed to create EditReady preset: cannot write " + path);
  return path;
}
}  // namespace

// The preset lies in the run's output directory and is deleted together with it. It therefore also
// counts as one of the directory entries that upload_keyframes sees.
std::string EditReadyTranscoder::create_editready_web_proxy_preset(const std::string& location,
                                                                   const json& mediainfo) const {
  return er_write_preset((fs::path(location) / "tarnel_web_proxy.epreset").string(), web_proxy_preset(mediainfo));
}

std::string EditReadyTranscoder::create_editready_edit_proxy_preset(const std::string& location, const json& s,
                                                                    const json& mediainfo) const {
  return er_write_preset((fs::path(location) / "tarnel_edit_proxy.epreset").string(), edit_proxy_preset(s, mediainfo));
}

// Pads picture numbers to three digits, so that an alphabetical listing follows the clip:
// "clip_2.png" becomes "clip_002.png" and sorts before "clip_010.png". upload_keyframes must have
// made its single keyframes before this, since they are picked with "*_0.png" and the first
// picture is called "_000.png" afterwards.
void EditReadyTranscoder::sort_indexed_files(const std::string& kf_map_dir, const std::string& /*pattern*/) {
  static const std::regex indexed(R"(^(.*)_(\d+)\.png$)");
  std::vector<fs::path> files;
  // The names are collected before the first rename, because changing a directory while iterating
  // over it may skip entries or show them twice.
  for (const auto& e : fs::directory_iterator(kf_map_dir)) files.push_back(e.path());
  for (const auto& p : files) {
    std::smatch m;
    const std::string name = p.filename().string();
    if (!std::regex_match(name, m, indexed)) continue;
    const long n = std::stol(m[2].str());
    // Numbers from 100 on have three digits or more already. Names without "_<number>.png" were
    // passed over above, and an already padded name equals its new one and is not renamed, so a
    // second call changes nothing.
    if (n >= 100) continue;
    const std::string renamed = fmt::format("{}_{:03d}.png", m[1].str(), n);
    if (renamed != name) fs::rename(p, p.parent_path() / renamed);
  }
}

std::optional<std::string> EditReadyTranscoder::check_for_files(const std::string& proxy_dir,
                                                                const std::string& expected_ending) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code variant an unreadable or missing directory ends the loop and gives an
  // absent result instead of an exception.
  for (fs::directory_iterator it(proxy_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() >= expected_ending.size() && n.compare(n.size() - expected_ending.size(), expected_ending.size(), expected_ending) == 0)
      names.push_back(n);
  }
  if (names.empty()) return std::nullopt;
  // Directory order is not defined; sorting makes the choice repeatable when several names have
  // the ending.
  std::sort(names.begin(), names.end());
  return (fs::path(proxy_dir) / names.front()).string();
}

// Prefers the file EditReady reported, provided that it lies in the work directory, and otherwise
// searches that directory by name. An absent result means that the run left no usable output,
// which the callers report as a failed proxy.
std::optional<std::string> EditReadyTranscoder::proxy_file_in(const std::optional<std::string>& destination,
                                                              const std::string& work_dir) {
  if (destination && !destination->empty()) {
    const fs::path root = fs::path(work_dir).lexically_normal();
    // Both paths are normalised as text, so "." and ".." parts are resolved before they are
    // compared. For the work directory /tmp/w the file /tmp/w/clip.mp4 gives "clip.mp4" and is
    // inside, while /tmp/x/clip.mp4 gives "../x/clip.mp4" and is not. A relative destination gives
    // an empty result and is refused too.
    const fs::path path = fs::path(er_file_url_path(*destination)).lexically_normal();
    auto rel = path.lexically_relative(root);
    bool inside = !rel.empty() && *rel.begin() != ".." && rel != ".";
    // No link on the way: the file and every folder below the work directory.
    std::error_code ec;
    fs::path walk = root;
    for (const auto& part : rel) {
      if (!inside) break;
      walk /= part;
      if (fs::is_symlink(fs::symlink_status(walk, ec))) inside = false;
    }
    // A destination that does not exist, or that is a folder, fails here as well and leads to the
    // warning and the search by name.
    if (inside && fs::is_regular_file(path, ec)) return path.string();
    er_log().warning("editready destination {} is not inside {}", *destination, work_dir);
  }
  return check_for_files(work_dir);
}

// Turns one output line into an object. A line that starts with "STATUS: " carries JSON, whose
// fields are kept and get `messagetype` and the whole line as `message`. A severity may stand
// anywhere: "x ERROR: no space" gives the severity ERROR and the message "no space". An empty
// object means that the line is neither.
json EditReadyTranscoder::parse_edit_ready_message(const std::string& message) {
  static const std::regex log_re(R"((WARNING|INFO|ERROR|DEBUG): (.*))");
  if (message.rfind("STATUS: ", 0) == 0) {
    // The prefix is 8 characters long. Parsing is told not to throw; broken JSON gives a value
    // that is not an object and takes the warning path, as does valid JSON such as a bare number.
    json parsed = json::parse(message.substr(8), nullptr, false);
    if (!parsed.is_object()) {
      er_log().warning("could not decode editready status message {}", message);
      return json::object();
    }
    parsed["messagetype"] = "status";
    parsed["message"] = message;
    return parsed;
  }
  std::smatch m;
  if (std::regex_search(message, m, log_re))
    return {{"messagetype", "log"}, {"severity", m[1].str()}, {"message", m[2].str()}};
  return json::object();
}

// ---- following EditReady ----------------------------------------------------------------

namespace {

// Time for the idle limit and for the spacing of progress updates, replaceable through the seams.
// The wait for the outputs to close after the program's end reads the monotonic clock directly, so
// a substituted clock does not affect it.
double er_clock() {
  if (editready_seams().clock) return editready_seams().clock();
  return utils::monotonic_seconds();
}

// Resets the variable, so a second call on it does nothing. Closing the same number twice could
// hit a descriptor that was opened in between.
void er_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// EditReady with its standard output and error on two pipes. It leads a
// process group of its own, or sits in the group of this process's job
// (utils::keep_outside_programs_in_group), which ends with the job's child.
// kill() reaches the group it leads and the program itself; the destructor
// kills and reaps whatever still runs, so that no path out leaves it behind.
class EditReadyProcess {
 public:
  explicit EditReadyProcess(const Command& cmd) {
    if (cmd.empty()) throw utils::ProcessStartError("no program given");
    // The program is looked up in the PATH of the environment it will get, not in that of this
    // process.
    const Environment environment = get_original_env();
    std::optional<std::string> search_path;
    if (auto it = environment.find("PATH"); it != environment.end()) search_path = it->second;
    auto program = utils::find_executable(cmd[0], search_path);
    if (!program) throw utils::ProcessStartError(fmt::format("[Errno 2] No such file or directory: '{}'", cmd[0]));
    std::vector<std::string> env_texts;
    // All texts are built before the first pointer is taken. A later push_back could move them and
    // leave `envp` pointing at freed memory. Both vectors have to live until the spawn has
    // returned.
    for (const auto& [k, v] : environment) env_texts.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of other programs that this process starts. An inherited
    // write end would hold the pipe open, and its reader would not see the end of the output. A
    // destructor does not run for a failed constructor, so each failure path here closes the
    // descriptors itself.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) er_close(*fd);
      throw utils::ProcessStartError(fmt::format("Cannot create a pipe: {}", std::strerror(errno)));
    }
    int input = -1;
    try {
      input = utils::empty_input_fd();
    } catch (...) {
      for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) er_close(*fd);
      throw;
    }
    // 0 means that the program will lead a group of its own; another value is the group it joins.
    // kill and finish depend on this distinction.
    group_ = utils::outside_programs_group();
    const int pid = spawn_in_group(*program, cmd, envp.data(), input, out[1], err[1], group_);
    // The parent gives up its copies of the write ends at once, whether or not the start worked.
    // If it kept them, the readers would wait for an end of output that could not come.
    er_close(input);
    er_close(out[1]);
    er_close(err[1]);
    // A failed start is reported as a negative errno value, so -2 becomes the text for error 2.
    if (pid < 0) {
      er_close(out[0]);
      er_close(err[0]);
      throw utils::ProcessStartError(fmt::format("Cannot start '{}': {}", cmd[0], std::strerror(-pid)));
    }
    pid_ = pid;
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
  }
  ~EditReadyProcess() {
    // Killing comes first, because wait() would otherwise block for as long as the program chose
    // to run. After a normal end wait() just returns the stored code.
    kill();
    wait();
    er_close(stdout_fd_);
    er_close(stderr_fd_);
  }
  EditReadyProcess(const EditReadyProcess&) = delete;
  EditReadyProcess& operator=(const EditReadyProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // The exit code (minus the signal number) once it ended; absent while it runs.
  std::optional<int> poll() {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means "still running". An error result goes to finish() too,
    // which records -1, so a caller's loop ends rather than polling for ever.
    if (r == 0) return std::nullopt;
    finish(r, status);
    return code_;
  }
  int wait() {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do r = ::waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    finish(r, status);
    return code_;
  }
  // SIGKILL to the group it leads (whatever it started too), and to itself
  // while it is not reaped (its pid cannot name another process before).
  void kill() {
    // Without this test a pid_ of -1 would make the second call signal every process this one may
    // reach, and 0 would signal its own group.
    if (pid_ <= 0) return;
    // The group is signalled just when the program leads it. In a shared group the signal would
    // also end this process.
    if (group_ == 0) ::kill(-pid_, SIGKILL);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

 private:
  void finish(pid_t r, int status) {
    // Set for a failed waitpid as well, so that neither poll nor wait tries again. An exit with 3
    // is stored as 3, an end by SIGKILL as -9, and anything that cannot be read as -1.
    reaped_ = true;
    if (r != pid_) code_ = -1;
    else if (WIFEXITED(status)) code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) code_ = -WTERMSIG(status);
    else code_ = -1;
    // What the program left running in the group it led goes with it.
    if (group_ == 0) ::kill(-pid_, SIGKILL);
  }

  pid_t pid_ = -1;
  pid_t group_ = 0;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  // `code_` has a meaning once `reaped_` is true; the two are set together in finish().
  bool reaped_ = false;
  int code_ = -1;
};

// Lines of one output, filled by its reader thread: at most `limit` lines
// wait; the reader blocks on a full queue until lines are taken or the queue
// is abandoned (then it drops what it reads, so that it never blocks a join).
class EditReadyLineQueue {
 public:
  explicit EditReadyLineQueue(std::size_t limit) : limit_(limit) {}

  void push(std::string line) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition includes `abandoned_`, because a reader that sleeps on a full queue would
    // otherwise not notice that nobody will take its lines any more.
    space_.wait(lock, [&] { return lines_.size() < limit_ || abandoned_; });
    if (abandoned_) return;
    lines_.push_back(std::move(line));
    ready_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  void abandon() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects the writing side: lines that already wait can still be taken, later ones are dropped
    // in push().
    abandoned_ = true;
    space_.notify_all();
  }
  // Does not block, so one consumer can serve both outputs in turn. Taking a line frees a place
  // and wakes a reader that waits for room.
  std::optional<std::string> try_pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    space_.notify_all();
    return line;
  }
  // True once the reader ended and every line was taken.
  bool done() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both parts are needed. A closed queue may still hold lines, and an empty one may still be
    // filled by its reader.
    return closed_ && lines_.empty();
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  // Waits at most `seconds` for a line.
  void wait_for_line(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once when a line is already there, and rechecks after a spurious wake-up. It does
    // not tell whether a line came or the time ran out, so callers go back to try_pop().
    ready_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !lines_.empty(); });
  }

 private:
  std::size_t limit_;
  std::mutex mutex_;
  // The reader thread sleeps on `space_`, the consumer on `ready_`. The lines and both flags are
  // read and changed under `mutex_`.
  std::condition_variable space_, ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The reader of one output: lines (without their ending) into `queue` until
// every writer closed the pipe, the read fails, or `stop` is set (checked at
// least every 200 ms); then the queue is closed.
void er_read_lines(int fd, EditReadyLineQueue& queue, const std::atomic<bool>& stop) {
  FfmpegLineSplitter splitter;
  char buffer[utils::CHILD_OUTPUT_CHUNK];
  auto push = [&](const std::string& line) { queue.push(line); };
  while (!stop) {
    struct pollfd p = {fd, POLLIN, 0};
    // The timeout limits how long a quiet pipe can hide `stop`. A result of 0 is such a timeout
    // and leads back to the test in the loop head.
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    // A pipe that was closed on the other side also ends the poll; read then returns 0 and the
    // loop stops. An interrupted read is simply repeated.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    splitter.feed(buffer, static_cast<std::size_t>(n), push);
  }
  // A last line without a line ending is still inside the splitter and is pushed here. The queue
  // must be closed after that, or done() could report the end while this line is still to come.
  splitter.finish(push);
  queue.close();
}

// A line that is not valid UTF-8 is replaced as a whole by a text naming the first bad byte and
// its position. Invalid bytes would make the JSON library throw when the text is later written
// into a cloud request. On standard output the replacement matches no known message form and is
// logged as unparsed.
std::string er_decoded(const std::string& line) {
  if (auto at = utils::invalid_utf8_at(line); at != std::string::npos)
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8",
                       static_cast<unsigned char>(line[at]), at);
  return line;
}

// Joins the reader threads on every path out; a reader blocked on a full
// queue is let go first.
struct EditReadyReaders {
  // The queues and the flag are declared before the threads that use them, so they are still alive
  // while the destructor joins.
  EditReadyLineQueue out{EDITREADY_QUEUE_LINES}, err{EDITREADY_QUEUE_LINES};
  std::atomic<bool> stop{false};
  std::thread out_reader, err_reader;
  ~EditReadyReaders() {
    // The flag ends the reading loops and abandon() frees a reader stuck in push(); a join before
    // either step could wait for ever. The joinable tests cover threads that were not started and
    // those already joined on the normal path.
    stop = true;
    out.abandon();
    err.abandon();
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

}  // namespace

EditReadyRunResult EditReadyTranscoder::execute_editready_command(const Command& cmd, TarnelAPI* api,
                                                                  const std::optional<std::string>& job_id) {
  er_log().info("Running editready with command {}", er_join(cmd));
  EditReadyRunResult result;
  std::string kept_out, kept_err;
  std::optional<std::string> error_line;
  // `progress` is the latest percentage read, `sent` the last one given to the cloud job.
  // Comparing them avoids repeating an unchanged value.
  std::optional<int> progress, sent;
  std::optional<double> last_patch;
  // Runs on the calling thread, as does handle_err, so the variables they capture need no lock.
  // The reader threads touch just the queues.
  auto handle_out = [&](const std::string& raw) {
    const std::string line = er_decoded(raw);
    json msg = parse_edit_ready_message(line);
    if (msg.empty()) {
      er_log().debug("editready returned unparsed message: {}", line);
      return;
    }
    // Keeps the end of the understood lines and drops older text, so a long run does not let the
    // output grow without bound.
    kept_out = er_tail(kept_out + line + "\n");
    if (msg.value("messagetype", "") == "log") {
      const std::string severity = msg.value("severity", "");
      const std::string text = msg.value("message", "");
      if (severity == "ERROR") {
        er_log().error("editready: {}", text);
        // Kept, and raised once EditReady has exited.
        if (!error_line) error_line = text;
      } else if (severity == "WARNING") {
        er_log().warning("editready: {}", text);
      } else if (severity == "INFO") {
        er_log().info("editready: {}", text);
      } else {
        er_log().debug("editready: {}", text);
      }
      return;
    }
    // Other status lines may carry a destination or progress too; they are not about the transcode
    // and must not change the result.
    if (msg.value("action", "") != "transcode") return;
    // The first destination that is not empty stays, and later messages do not replace it.
    // proxy_file_in still checks where it points.
    if (!result.destination_file)
      if (auto d = utils::optional_string_field(msg, "destination"); d && !d->empty()) result.destination_file = d;
    // The program reports a fraction: 0.42 becomes 42. A value that is not a number is logged and
    // the earlier progress stays in force.
    if (msg.contains("progress")) {
      if (msg["progress"].is_number())
        progress = static_cast<int>(std::lround(msg["progress"].get<double>() * 100));
      else
        er_log().warning("could not parse editready status from {}", line);
    }
    if (!api || !job_id || !progress || progress == sent) return;
    const double now_s = er_clock();
    if (last_patch && now_s - *last_patch < c::TRANSCODING_JOB_UPDATE_INTERVAL) return;
    // Both values are set before the request, so a failed update is not repeated at once. The next
    // one waits for a new percentage and for the interval to pass.
    last_patch = now_s;
    sent = progress;
    try {
      // Capped at 90 because the finished file still has to be tagged and stored: a reading of 97
      // is sent as 90. The callers send 100 together with the finished state. A failed update
      // costs the display and does not stop the transcode.
      tarnel::update_job(*api, *job_id, {{"status", "STARTED"}, {"progress_processed", std::min(*progress, 90)}});
    } catch (const std::exception& e) {
      er_log().warning("could not update job {}: {}", *job_id, e.what());
    }
  };
  auto handle_err = [&](const std::string& raw) {
    const std::string line = er_decoded(raw);
    er_log().debug("editready: {}", line);
    kept_err = er_tail(kept_err + line + "\n");
  };

  // Declared before the process: the readers are joined after the program
  // (and its group) was killed and reaped, whichever way this is left.
  EditReadyReaders readers;
  EditReadyProcess process(cmd);
  readers.out_reader = std::thread(er_read_lines, process.stdout_fd(), std::ref(readers.out), std::cref(readers.stop));
  readers.err_reader = std::thread(er_read_lines, process.stderr_fd(), std::ref(readers.err), std::cref(readers.stop));

  const double idle_limit = editready_seams().idle_limit.value_or(SUBPROCESS_IDLE_TIME_LIMIT);
  // The idle time starts with the program, so one that prints nothing at all is stopped as well.
  double last_line = er_clock();
  std::optional<int> code;
  // A round takes at most one line from each output and then polls again, so neither output can
  // keep the other waiting. Lines left over when the program ends are taken by the drain loop
  // further down.
  while (!(code = process.poll())) {
    bool took = false;
    if (auto line = readers.out.try_pop()) {
      took = true;
      handle_out(*line);
    }
    if (auto line = readers.err.try_pop()) {
      took = true;
      handle_err(*line);
    }
    const double now_s = er_clock();
    // A line from either output counts as a sign of life. The loop goes round without sleeping
    // while lines keep coming.
    if (took) {
      last_line = now_s;
      continue;
    }
    if (now_s - last_line >= idle_limit) {
      er_log().warning("{} was killed, no output for {} seconds", process.pid(), idle_limit);
      // Not raised as an exception: a program killed here yields -9 from wait() below, which is
      // not 0 and is handled by the callers as a failed run.
      process.kill();
      break;
    }
    // Sleeps 0.1 seconds at most, so that the end of the program is noticed soon, and less when
    // the idle limit is nearer: with 0.05 seconds left it waits 0.05. The inner maximum keeps the
    // time from becoming negative.
    readers.out.wait_for_line(std::min(0.1, std::max(0.0, idle_limit - (now_s - last_line))));
  }
  // The program ended (or was killed): its group goes, and the readers are
  // drained until both outputs are closed, so that none stays blocked on a
  // full queue.
  process.kill();
  // Returns the code that poll() stored when the loop ended normally, and waits for the killed
  // program otherwise.
  result.errorcode = process.wait();
  // Something the program left behind may hold its outputs open: once they
  // stay quiet for a while, the readers stop.
  double quiet_since = utils::monotonic_seconds();
  // Every line that was queued is still handled, so an error or a destination printed just before
  // the exit is not lost.
  while (!readers.out.done() || !readers.err.done()) {
    bool took = false;
    while (auto line = readers.out.try_pop()) {
      took = true;
      handle_out(*line);
    }
    while (auto line = readers.err.try_pop()) {
      took = true;
      handle_err(*line);
    }
    if (took) {
      quiet_since = utils::monotonic_seconds();
      continue;
    }
    // A line restarts the quiet time. After 5 quiet seconds the readers are told to stop; they
    // close their queues, done() becomes true for both, and the loop ends.
    if (!readers.stop && utils::monotonic_seconds() - quiet_since >= EDITREADY_OUTPUT_CLOSE_WAIT) readers.stop = true;
    readers.out.wait_for_line(0.05);
  }
  // Both queues are closed by now, so the threads are at their end and the joins do not wait long.
  readers.out_reader.join();
  readers.err_reader.join();
  result.stdout_text = kept_out;
  if (result.errorcode != 0) result.stderr_text = kept_err;
  // A reported ERROR fails the run even with exit code 0. It is thrown this late so that the
  // program is reaped and the threads are joined first.
  if (error_line) throw TranscoderError(*error_line);
  return result;
}

// One guarded run of EditReady. Lack of room and a bad exit code come back in the result, while a
// program that cannot be started and an ERROR line are thrown. Callers have to deal with both
// ways.
EditReadyRunResult EditReadyTranscoder::transcode(const std::string& source_file, const std::string& output_dir,
                                                  TarnelAPI& api, const TranscodingJobModel& job, const json& mediainfo,
                                                  const std::optional<std::string>& job_id,
                                                  const std::optional<std::string>& preset_file, bool generate_thumbs,
                                                  std::optional<int> keyframe_width) {
  // Too little room aborts the row's cloud job.
  if (!validate_temp_dir(source_file, output_dir, &api, job_id_text(job))) {
    // The shortage takes the form of a failed run, so callers handle it with the same test of
    // `errorcode` as an exit of the program.
    EditReadyRunResult r;
    r.stderr_text = "Insufficient space in temporary directory " + output_dir;
    r.errorcode = 2;
    return r;
  }
  Command cmd = create_editready_command(source_file, output_dir, mediainfo, preset_file, generate_thumbs, keyframe_width);
  er_log().info("Running ERS with command: {}", er_join(cmd));
  EditReadyRunResult r;
  try {
    TranscodeProfile profile(cmd, source_file, "editready");
    r = execute_editready_command(cmd, &api, job_id);
  } catch (const utils::ProcessStartError&) {
    // The process layer's error becomes a TranscoderError, whose text names the configured program
    // and goes to the cloud job.
    throw TranscoderError("Editready binary not found at " + editready_binary);
  }
  if (r.errorcode != 0) er_log().error("editready exited with error {}", r.errorcode);
  return r;
}

// ---- uploads ------------------------------------------------------------------------------

bool EditReadyTranscoder::upload_single_keyframe(TarnelAPI& api, const TranscodingJobModel& job,
                                                 const std::string& file_path, const std::string& file_suffix) {
  // The caller just logs a montage error and calls this anyway, so a picture that was not made is
  // noticed here.
  if (!fs::exists(file_path)) {
    er_log().warning("keyframe file {} not found", file_path);
    return false;
  }
  // A configured keyframe storage comes first, otherwise one that fits the purpose is looked up.
  // The record is read for its `method`; the configured id, possibly absent, is passed on by
  // itself.
  json storage = config->keyframe_storage_id ? api.retry_500().get_storage(*config->keyframe_storage_id)
                                             : api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
  json info = utils::get_keyframe_info(file_path);
  tarnel::upload_keyframe(api, job.asset_id.str(), job.filename, file_path, fs::path(file_path).filename().string(),
                          utils::text_field(storage, "method"), info, std::nullopt, c::TRANSCODING_KEYFRAME_TYPE,
                          job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt, 5, 2,
                          config->keyframe_storage_id, file_suffix);
  return true;
}

// Counterpart of upload_single_keyframe for the sheet of all thumbnails: the same choice of
// storage, but its own keyframe type and a fixed suffix.
bool EditReadyTranscoder::upload_keyframe_map(TarnelAPI& api, const TranscodingJobModel& job,
                                              const std::string& kf_map_file) {
  if (!fs::exists(kf_map_file)) {
    er_log().warning("keyframe map file {} not found", kf_map_file);
    return false;
  }
  json storage = config->keyframe_storage_id ? api.retry_500().get_storage(*config->keyframe_storage_id)
                                             : api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
  tarnel::upload_keyframe(api, job.asset_id.str(), job.filename, kf_map_file, fs::path(kf_map_file).filename().string(),
                          utils::text_field(storage, "method"), utils::get_keyframe_info(kf_map_file), std::nullopt,
                          c::TRANSCODING_KEYFRAME_MAP_TYPE,
                          job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt, 5, 2,
                          config->keyframe_storage_id, "keyframe_map");
  return true;
}

// The ids and the directory describe the original file in the row, while the name and paths
// describe the new proxy. The task uses them to attach the one to the other.
void EditReadyTranscoder::upload_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path) {
  tasks::ProxyUploadArgs upload;
  upload.storage_id = job.storage_id.str();
  upload.asset_id = job.asset_id.str();
  if (job.version_id) upload.version_id = job.version_id->str();
  upload.file_id = job.file_id.str();
  upload.directory_path = job.directory_path;
  upload.filename = fs::path(file_path).filename().string();
  upload.absolute_file_path = file_path;
  upload.relative_file_path = fs::path(file_path).filename().string();
  upload.job_id = job_id_text(job);
  // The proxy stays in place after the upload, since the whole work directory is removed when
  // execute ends.
  upload.delete_proxy_after_upload = false;
  upload.proxy_storage_id = config->proxy_storage_id;
  upload.job_temp_root = utils::get_root_tmp_dir(*config);
  std::optional<bool> done = tasks::upload_proxy_task_base(api, upload);
  // An absent answer is not taken as a failure; an explicit false is. The exception leaves
  // create_and_upload_web_proxy and makes execute fail the open sub-jobs.
  if (done.has_value() && !*done) throw ProxyUploadFailedException("Proxy upload failed");
}

// Makes the still pictures first and the map of all thumbnails last, an order that the renaming in
// between requires. A false result does not fail the web proxy: its caller then finishes the job
// with a warning.
bool EditReadyTranscoder::upload_keyframes(TarnelAPI& api, const TranscodingJobModel& job, const std::string& kf_dir,
                                           const std::vector<EditReadyKeyframe>& keyframes) {
  const std::string base = fs::path(job.filename).stem().string();
  std::vector<std::string> pngs;
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(kf_dir)) {
    ++entries;
    if (e.path().extension() == ".png") pngs.push_back(e.path().string());
  }
  // Tells a run without thumbnails from one that made them. The directory also holds other files,
  // such as the preset, so the PNG files are counted separately.
  if (entries <= 1 || pngs.empty()) {
    er_log().error("{}: Failed to create keyframes", job.asset_id.str());
    return false;
  }
  try {
    for (const auto& [w, h, suffix] : keyframes) {
      const std::string out = (fs::path(kf_dir) / (base + ".jpg")).string();
      // "*_0.png" picks the first thumbnail, which is still unpadded at this point. The size goes
      // into the geometry, for example "320x180+0+0" for the small keyframe.
      json r = create_image_map((fs::path(kf_dir) / "*_0.png").string(), out, fmt::format("{}x{}+0+0", w, h));
      if (r.value("errorcode", 0) != 0) er_log().error("montage exited with error: {}", r.value("stderr", ""));
      upload_single_keyframe(api, job, out, suffix);
      std::error_code ec;
      // The next size is written to the same name. Removing the file keeps a failed montage from
      // uploading the previous picture under the new suffix.
      fs::remove(out, ec);
    }
  } catch (const APIException& e) {
    er_log().error("{}: failed to upload keyframe for job: {}", job.asset_id.str(), e.what());
    return false;
  }
  try {
    sort_indexed_files(kf_dir);
  } catch (const std::exception&) {
    er_log().error("{}: Failed to create files for keyframe map for job", job.asset_id.str());
    return false;
  }
  const std::string map = (fs::path(kf_dir) / (base + "_keyframe_map.jpg")).string();
  // Takes all PNG files in the padded order. The map and the keyframes are JPEG files and so do
  // not match the pattern.
  json r = create_image_map((fs::path(kf_dir) / "*.png").string(), map, "320x180+0+0");
  if (r.value("errorcode", 0) != 0) {
    er_log().error("montage exited with error: {}", r.value("stderr", ""));
    return false;
  }
  try {
    upload_keyframe_map(api, job, map);
  } catch (const APIException& e) {
    er_log().error("{}: failed to upload keyframe for job: {}", job.asset_id.str(), e.what());
    return false;
  }
  return true;
}

// Works on the row's own cloud job, which serves as the "proxy" sub-job. A failed run or a missing
// output is written to that job and the function returns normally, so execute still goes on to the
// edit proxy. Exceptions end both.
void EditReadyTranscoder::create_and_upload_web_proxy(const std::string& source_file, const std::string& output_dir,
                                                      TarnelAPI& api, const TranscodingJobModel& job,
                                                      const json& tarnel_job, const json& mediainfo) {
  const std::string sub_id = utils::text_field(tarnel_job, "id");
  const std::string preset = create_editready_web_proxy_preset(output_dir, mediainfo);
  // Thumbnails are made in the same run as the proxy, so the source is read once for both.
  EditReadyRunResult r = transcode(source_file, output_dir, api, job, mediainfo, sub_id, preset, true, 960);
  if (r.errorcode != 0) {
    tarnel::update_job_to_failed(api, sub_id, cut_job_text(r.stderr_text));
    return;
  }
  auto proxy = proxy_file_in(r.destination_file, output_dir);
  if (!proxy) {
    tarnel::update_job_to_failed(api, sub_id, "Failed to create proxy");
    return;
  }
  // Comes before the upload, while the file is still in the work directory; a later change would
  // not reach the uploaded copy.
  set_tarnel_premiere_metadata_tags(output_dir, system_domain_id, sub_id, job.asset_id.str(),
                                    utils::text_field(tarnel_job, "created_by", "undefined"), *proxy);
  upload_proxy(api, job, *proxy);
  const bool keyframes = upload_keyframes(api, job, output_dir);
  tarnel::update_tarnel_job_to_finished(api, sub_id, keyframes ? "FINISHED" : "FINISHED_WITH_WARNING",
                                        {{"progress_processed", 100}});
}

// Tries to learn the final name before transcoding, so that an edit proxy that already exists
// costs no run. Depending on the case the sub-job ends as skipped, failed or finished; errors
// thrown from here are left to execute.
void EditReadyTranscoder::create_and_upload_edit_proxy(const std::string& source_file, const std::string& output_dir,
                                                       TarnelAPI& api, const TranscodingJobModel& job,
                                                       const json& tarnel_job, const json& mediainfo) {
  // State changes of the sub-job go through the retrying client, so that a short outage does not
  // lose the outcome of a long run.
  TarnelAPI& twin = api.retry_errors();
  const std::string sub_id = utils::text_field(tarnel_job, "id");
  // The caller must have checked that the handler is set; execute does so just before the call.
  const EditProxyTarget& handler = *edit_proxy_handler;
  std::optional<std::string> preset;
  std::optional<std::string> destination_name;
  if (edit_proxy_preset_file) {
    if (!fs::exists(*edit_proxy_preset_file)) {
      tarnel::update_job_to_failed(twin, sub_id, "could not find specified preset file " + *edit_proxy_preset_file);
      return;
    }
    preset = edit_proxy_preset_file;
    // With a preset file the output name depends on that preset, so EditReady is asked for it
    // ahead of the run. If it gives none, the name stays absent and is taken from the finished
    // file further down.
    json meta = utils::editready::extract_metadata(editready_binary, source_file, preset);
    auto out = meta.contains("clipinfo") ? utils::optional_string_field(meta["clipinfo"], "outputClip") : std::nullopt;
    if (out) destination_name = edit_proxy_destination_name(fs::path(*out).filename().string(), config->edit_proxy_suffix);
    else er_log().warning("failed to read destination filename from metadata");
  } else {
    preset = create_editready_edit_proxy_preset(output_dir, settings, mediainfo);
    // The generated preset names the output after the source, so the name can be worked out here:
    // "clip.mxf" becomes "clip.mov" and then gets the configured suffix.
    destination_name = edit_proxy_destination_name(fs::path(source_file).stem().string() + ".mov", config->edit_proxy_suffix);
  }
  // Deleting after an upload to a given storage means that no local copy remains, so the question
  // of an existing file is put to that storage and not to the local disk.
  const bool remote_only = handler.delete_after_upload && handler.upload_storage_id;
  if (overwrite_edit_proxy && !remote_only) er_log().info("{} will be overwritten in job {}", destination_name.value_or(""), sub_id);
  // Where the handler writes: its local storage path before the job's folder.
  auto local_exists = [&](const std::string& name) {
    std::string folder;
    try {
      folder = handler.local_storage_path.empty() ? utils::get_relative_path(job.directory_path)
                                                  : utils::get_relative_path(handler.local_storage_path, job.directory_path);
    } catch (const utils::PathOutsideRootError&) {
      throw TranscoderError(fmt::format("Edit proxy directory leaves the mount point: \"{}\"",
                                        handler.local_storage_path + "/" + job.directory_path));
    }
    std::error_code ec;
    // symlink_status does not follow a link, so a link whose target is gone still counts as an
    // existing file. A path that leaves the mount point throws before the test.
    return fs::exists(fs::symlink_status(edit_proxy_local_path(args.mount_point, {folder, name}), ec));
  };
  auto skip = [&](const std::string& name) {
    tarnel::update_tarnel_job_to_skipped(twin, sub_id, {{"error_message", "edit proxy " + name + " already exists"}});
  };
  if (destination_name) {
    if (remote_only) {
      // Without an upload path the job's own directory is used on the remote storage. The
      // overwrite setting is not consulted in this branch: a file found there means that the
      // sub-job is skipped.
      const std::string dir = handler.upload_storage_path.value_or(job.directory_path);
      if (tarnel::get_remote_file_by_path(api, *handler.upload_storage_id, (fs::path(dir) / *destination_name).string())) {
        skip(*destination_name);
        return;
      }
    } else if (!overwrite_edit_proxy && local_exists(*destination_name)) {
      skip(*destination_name);
      return;
    }
  }
  // No thumbnails here, since the keyframes come from the web proxy run.
  EditReadyRunResult r = transcode(source_file, output_dir, api, job, mediainfo, sub_id, preset, false);
  if (r.errorcode != 0) {
    tarnel::update_job_to_failed(twin, sub_id, cut_job_text(r.stderr_text));
    return;
  }
  auto proxy = proxy_file_in(r.destination_file, output_dir);
  // The second chance for a name that could not be learned before. The existence test has to be
  // repeated, because the first one was passed over without a name.
  if (edit_proxy_preset_file && !destination_name && proxy) {
    destination_name = edit_proxy_destination_name(fs::path(*proxy).filename().string(), config->edit_proxy_suffix);
    if (!remote_only && !overwrite_edit_proxy && local_exists(*destination_name)) {
      skip(*destination_name);
      return;
    }
  }
  if (!proxy) {
    tarnel::update_job_to_failed(twin, sub_id, "Failed to create proxy");
    return;
  }
  set_tarnel_premiere_metadata_tags(output_dir, system_domain_id, sub_id, job.asset_id.str(),
                                    utils::text_field(tarnel_job, "created_by", "undefined"), *proxy, "PPRO_PROXY");
  store_edit_proxy(api, *config, handler, job, *proxy, destination_name.value_or(fs::path(*proxy).filename().string()),
                   overwrite_edit_proxy, sub_id);
  tarnel::update_tarnel_job_to_finished(twin, sub_id, "FINISHED", {{"progress_processed", 100}});
}

// Decides whether create_jobs makes a second sub-job. An unknown video size throws once an edit
// proxy is wanted, because the minimum cannot be judged without it.
bool EditReadyTranscoder::should_create_edit_proxy(const json& mediainfo) const {
  const json& s = settings;
  if (!(s.is_object() && s.contains("create_edit_proxy") && utils::json_truthy(s["create_edit_proxy"]))) return false;
  auto number = [&](const char* key) -> long long {
    return s.contains(key) && s[key].is_number_integer() ? s[key].get<long long>() : 0;
  };
  auto size = er_video_size(mediainfo);
  if (!size) throw TranscoderError("The edit proxy needs the clip's video size");
  // Falling short in one direction is enough: with a `min_width` of 1920 a 1280x1080 clip gets no
  // edit proxy. A missing or non-integer minimum counts as 0 and excludes nothing.
  if (size->first < number("min_width") || size->second < number("min_height")) {
    er_log().info("Skipping edit proxy creation because of video size");
    return false;
  }
  return true;
}

// The row's existing cloud job becomes the "proxy" entry, and a new job is created for the edit
// proxy when one is wanted. The caller stores the result in the row, which is how a restart
// recognises work already begun.
json EditReadyTranscoder::create_jobs(TarnelAPI& api, const TranscodingJobModel& job, const json& mediainfo) {
  json subjobs = json::object();
  json proxy = api.get_tarnel_job(job_id_text(job));
  subjobs["proxy"] = proxy;
  if (should_create_edit_proxy(mediainfo)) {
    json further = {{"progress_processed", 0}, {"progress_total", 100}};
    // Gives the edit proxy the same parent as the web proxy, so the two are siblings. Without a
    // parent the field is left out.
    if (auto parent = utils::optional_string_field(proxy, "parent_id")) further["parent_id"] = *parent;
    subjobs["edit_proxy"] = create_tarnel_trascode_job(api, job.filename + " [Edit Proxy]", job.asset_id.str(),
                                                       transcoder_id(), args.local_storage_id, job.file_id.str(), 5,
                                                       std::nullopt, "WAITING", further);
  }
  return subjobs;
}

// Shapes EditReady's own metadata like a mediainfo with a single Video track, so that
// er_video_size and get_thumbnail_interval can read it. Null means that nothing usable was found.
json EditReadyTranscoder::create_mediainfo_from_metadata(const std::string& source_file, const std::string& binary) {
  json meta = utils::extract_editready_metadata(source_file, binary);
  if (!meta.is_object() || !meta.contains("components") || !meta["components"].is_array() || meta["components"].empty())
    return nullptr;
  const json& m = meta["components"][0].value("metadata", json::object());
  json track = {{"track_type", "Video"}};
  try {
    for (const char* key : {"duration", "width", "height"}) {
      // Missing, null and empty values are left out of the track, and readers then see the value
      // as absent rather than as 0.
      if (!m.contains(key) || m[key].is_null() || (m[key].is_string() && m[key].get<std::string>().empty())) continue;
      // Numbers may come as text: "1920.0" is read as a decimal and cut to 1920. Text that is not
      // a number throws and turns the whole result into null.
      track[key] = m[key].is_string() ? static_cast<long long>(std::stod(m[key].get<std::string>())) : m[key].get<long long>();
    }
    if (m.contains("frame_rate") && !(m["frame_rate"].is_string() && m["frame_rate"].get<std::string>().empty()))
      track["frame_rate"] = m["frame_rate"].is_string() ? std::stod(m["frame_rate"].get<std::string>()) : m["frame_rate"].get<double>();
  } catch (const std::exception&) {
    er_log().warning("malformed red metadata for mediainfo: {}", m.dump());
    return nullptr;
  }
  return {{"tracks", json::array({track})}};
}

// Adds EditReady's metadata to the source's format. Cloud errors are logged and swallowed, since
// the transcode does not depend on this step.
void EditReadyTranscoder::add_format_metadata(TarnelAPI& api, const std::string& source_file,
                                              const TranscodingJobModel& job, const std::string& component_name) {
  if (!job.format_id) return;
  const std::string format_id = job.format_id->str();
  try {
    json format = api.get_format(job.asset_id.str(), format_id);
    json components = format.contains("components") && format["components"].is_array() ? format["components"] : json::array();
    // Looking for the component first makes a repeat harmless and spares another run of EditReady.
    // A component with empty metadata does not count.
    for (const auto& comp : components)
      if (comp.value("name", "") == component_name && comp.contains("metadata") && !comp["metadata"].empty()) {
        er_log().info("format {} already has editready metadata", format_id);
        return;
      }
    json meta = utils::extract_editready_metadata(source_file, editready_binary);
    if (!meta.is_object() || !meta.contains("components") || !meta["components"].is_array() || meta["components"].empty())
      return;
    // The new component is appended to those just read, and the complete list is sent, so the
    // existing ones are part of the update.
    components.push_back(meta["components"].back());
    json data = {{"metadata", json::array({json::object()})}, {"components", components}};
    api.update_format(job.asset_id.str(), format_id, data);
  } catch (const APIException& e) {
    er_log().warning("could not update format {}", format_id);
  }
}

// ---- one job --------------------------------------------------------------------------------

namespace {

// The row's `subjobs` (an empty map when its `spec` column has none).
json er_spec_subjobs(const TranscodingJobModel& job) {
  // An empty column, broken JSON or a wrong shape all give an empty object, which execute takes to
  // mean a first run.
  if (!job.spec || job.spec->empty()) return json::object();
  json spec = json::parse(*job.spec, nullptr, false);
  if (!spec.is_object() || !spec.contains("subjobs") || !spec["subjobs"].is_object()) return json::object();
  return spec["subjobs"];
}

}  // namespace

// The order is: tests that can end the job early, the work directory, the clip's facts, the
// sub-jobs, then web proxy and edit proxy. The sub-jobs are saved in the row before the work
// starts, so an interrupted job can be resumed.
void EditReadyTranscoder::execute(TarnelAPI& api, TranscodingJobModel& job, const json& media_info_in,
                                  const json& /*tarnel_job_steps*/) {
  const json stored_subjobs = er_spec_subjobs(job);
  const bool restarted = !stored_subjobs.empty();
  // A restarted row may have made its web proxy before: it redoes only its
  // open sub-jobs, without the existing-proxy test.
  if (!restarted) {
    if (skip_transcode_job(api, job)) return;
    // Old keyframes and proxies go before new ones are made. This happens after the skip test, so
    // a skipped job keeps what the asset has.
    tarnel::remove_asset_keyframes_and_proxies(api, job.asset_id.str(), job.version_id ? job.version_id->str() : "");
  }
  // Checks the edit proxy's destination before anything is transcoded, so that an unreachable
  // folder does not surface after a long run.
  if (edit_proxy_handler && !edit_proxy_handler->local_storage_path.empty())
    raise_on_inaccesible_file_destination(
        edit_proxy_local_path(args.mount_point, {edit_proxy_handler->local_storage_path}), all_scan_directories,
        allow_access_outside_scan_directories);
  json mediainfo = media_info_in;
  // The extension is compared in lower case, so ".R3D" is caught too. For these clips EditReady's
  // metadata replaces whatever mediainfo was passed in; if that gives null, the general lookup
  // further down is tried.
  if (utils::lower(fs::path(job.filename).extension().string()) == ".r3d") {
    Redline::validate_redline_filename(args.mount_point, job);
    mediainfo = create_mediainfo_from_metadata((fs::path(args.mount_point) / job.directory_path / job.filename).string(),
                                               editready_binary);
  }
  const std::string source = (fs::path(args.mount_point) / job.directory_path / job.filename).string();
  const std::string root = utils::get_root_tmp_dir(*config);
  // Mode 0700 keeps the working folders to this user.
  utils::makedirs(root, 0700);
  std::string pattern = (fs::path(root) / "editready_XXXXXX").string();
  // mkdtemp replaces the X characters inside `pattern` itself, so the text holds the real name
  // afterwards. The guard below is set up right after this, so that no later exception leaves the
  // folder behind.
  if (!::mkdtemp(pattern.data())) throw TranscoderError("Could not create a working directory in " + root);
  work_dir = pattern;
  // The work directory goes on every path out.
  struct WorkDirGuard {
    EditReadyTranscoder& t;
    std::string root;
    ~WorkDirGuard() {
      delete_dir(t.work_dir, root);
      t.work_dir.clear();
    }
  } work_dir_guard{*this, root};

  if (mediainfo.is_null()) {
    try {
      utils::MediaInfoOptions options;
      options.timeout = static_cast<double>(config->extract_mediainfo_timeout);
      if (auto mi = utils::get_media_info_with_timeout(source, config->no_data_read_during_scan, options))
        mediainfo = mi->to_json();
    } catch (const std::exception& e) {
      er_log().warning("{}", e.what());
    }
    // A file that the general reader opens but finds no video in gets a second try with EditReady.
    // If that fails too, the job goes on with null: the web proxy is then scaled to the configured
    // size, and an edit proxy that is wanted throws.
    if (!er_has_video(mediainfo)) mediainfo = create_mediainfo_from_metadata(source, editready_binary);
    if (mediainfo.is_null()) er_log().warning("unable to extract clip metadata from source file {}", source);
  }
  add_format_metadata(api, source, job);

  json subjobs;
  if (restarted) {
    subjobs = stored_subjobs;
    try {
      // The stored states date from the earlier run, so each sub-job is read again and its state
      // put into `job_status`, which er_settled prefers.
      for (auto& [key, sub] : subjobs.items()) {
        const std::string id = utils::text_field(sub, "id");
        try {
          json fresh = api.retry_errors().get_tarnel_job(id);
          sub["job_status"] = utils::text_field(fresh, "status");
        } catch (const std::exception&) {
          er_log().warning("failed to get job status for subjob {}", id);
          throw;
        }
      }
    } catch (const std::exception&) {
      // If one state cannot be read, the entire set is built again and saved over the old one,
      // since stale states could skip open work or repeat finished work.
      subjobs = create_jobs(api, job, mediainfo);
      update_job_spec(job, {{"subjobs", subjobs}});
    }
  } else {
    subjobs = create_jobs(api, job, mediainfo);
    update_job_spec(job, {{"subjobs", subjobs}});
  }
  // True for a first run whose job is not settled, and for a restart whose web proxy failed or was
  // interrupted. It guards both the clean-up and the STARTED update below, which would otherwise
  // undo a finished proxy.
  const bool proxy_open = !er_settled(subjobs["proxy"]);
  // A restarted row that makes its web proxy again first removes what its
  // earlier run may have uploaded.
  if (restarted && proxy_open)
    tarnel::remove_asset_keyframes_and_proxies(api, job.asset_id.str(), job.version_id ? job.version_id->str() : "");
  // A web proxy that is done keeps its finished cloud job.
  if (proxy_open) {
    try {
      tarnel::update_job(api, job_id_text(job), {{"status", "STARTED"}, {"progress_total", 100}});
    } catch (const std::exception&) {
      er_log().warning("failed to update job {}, progress will not be correct", job_id_text(job));
    }
  }
  try {
    if (proxy_open) create_and_upload_web_proxy(source, work_dir, api, job, subjobs["proxy"], mediainfo);
    if (subjobs.contains("edit_proxy") && !er_settled(subjobs["edit_proxy"])) {
      const std::string id = utils::text_field(subjobs["edit_proxy"], "id");
      // A restarted row may hold an edit-proxy sub-job from a time when the setting was on. The
      // error fails that sub-job instead of leaving it open.
      if (!edit_proxy_handler) throw TranscoderError("The edit proxy is no longer asked for by the transcoder");
      try {
        tarnel::update_job(api.retry_errors(), id, {{"status", "STARTED"}, {"progress_processed", 0}});
      } catch (const std::exception&) {
        er_log().warning("failed to update subjob {} to started", id);
      }
      // A folder of its own keeps the web proxy and its files out of the search for the edit
      // proxy's output. It lies in the work directory and is removed with it.
      const fs::path edit_dir = fs::path(work_dir) / "edit_proxy";
      fs::create_directories(edit_dir);
      create_and_upload_edit_proxy(source, edit_dir.string(), api, job, subjobs["edit_proxy"], mediainfo);
    }
    // The row goes once both parts have returned, including when one of them wrote its failure to
    // its own cloud job. An exception skips this line.
    delete_job(job);
  } catch (const std::exception& e) {
    er_log().error("{}:{}", job_id_text(job), e.what());
    // The open sub-jobs fail with the error's own text (the row's job is one
    // of them, and a failed job keeps the first text it got).
    for (const auto& [key, sub] : subjobs.items())
      tarnel::update_ongoing_job_to_failed(api.retry_errors(), utils::text_field(sub, "id"), cut_job_text(e.what()));
    // Passed on so that update_job_on_crash, which wraps execute in the child, learns of the
    // failure.
    throw;
  }
}

// Tells the queue whether a row needs no further work. A row whose web proxy is done but whose
// edit proxy is still open has to run again, although its own cloud job looks finished. Such a row
// is marked for run(), which then leaves that cloud job alone.
bool EditReadyTranscoder::queued_job_handled(TarnelAPI& api, TranscodingJobModel& job) {
  // Removes a mark left by an earlier pass, so that the decision rests on the states read now.
  rows_keeping_their_job.erase(job.id);
  const json subjobs = er_spec_subjobs(job);
  if (subjobs.contains("edit_proxy") && !job_id_text(job).empty()) {
    try {
      const json row_job = api.retry_500().get_tarnel_job(job_id_text(job));
      const std::string status = utils::text_field(row_job, "status");
      if (status == "FINISHED" || status == "FINISHED_WITH_WARNING" || status == "SKIPPED") {
        const json edit = api.retry_500().get_tarnel_job(utils::text_field(subjobs["edit_proxy"], "id"));
        // er_settled does not count FAILED as settled, so it is tested here separately; a failed
        // edit proxy does not bring back a row whose web proxy is done.
        if (!er_settled(edit) && utils::text_field(edit, "status") != "FAILED") {
          rows_keeping_their_job.insert(job.id);
          return false;
        }
      }
    } catch (const APIException& e) {
      // When the states cannot be read the row is treated like any other one.
      er_log().warning("{}:could not read the sub-jobs of a restarted row: {}", job_id_text(job), e.what());
    }
  }
  return skip_handled_transcode_job(api, job);
}

// ---- the child process -----------------------------------------------------------------------

void EditReadyTranscoder::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                              const QueryFilters& query_filters) {
  (void)er_child_registered;
  utils::refresh_live_sub_processes_handlers();
  // The callback runs for a queued row and starts one child process for it. The parent does no
  // transcoding itself.
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        // erase reports whether the mark was there and removes it in the same step, so it holds
        // for one start.
        if (rows_keeping_their_job.erase(job.id)) {
          // The row's cloud job (its finished web proxy) stays as it is.
          job.job_status = c::TRANSCODING_STATUS_STARTED;
          job.modified_at = utc_now();
          db.atomic_save(job);
        } else {
          create_tarnel_job(job, transcoder_id(), std::nullopt, std::nullopt);
        }
        json locations = json::object();
        for (const auto& [name, where] : db_locations) locations[name] = where;
        // Everything the child needs travels in this object, because it shares no memory with the
        // parent. Just the row's id is sent, and the child reads the row again from the database.
        json start = {{"config", config->to_json()}, {"args", args.to_json()}, {"databases", locations},
                      {"editready_binary", editready_binary}, {"system_domain_id", system_domain_id},
                      {"job_row_id", job.id}};
        const std::string name = args.transcoder_name.empty() ? type : args.transcoder_name;
        // The last argument is called with an error text and marks the row's job as failed, which
        // covers failures that the child cannot report itself.
        start_job_child(job, EDITREADY_CHILD_ENTRY, std::move(start), name, log_queue_fd, er_log(),
                        [&](const std::string& error) { update_failed_transcode_job(api, job, error); });
      },
      std::nullopt, query_filters);
}

// The child's main function: it sets up signal handling, its own cloud client and the watch on the
// worker, then runs the job.
int EditReadyTranscoder::execute_wrapper(TranscodingJobModel& job, const json& media_info_json,
                                         const json& tarnel_job_steps) {
  const std::string id = job_id_text(job);
  const std::string name = args.transcoder_name.empty() ? type : args.transcoder_name;
  utils::SignalHandler signal_handler(name + "_" + (id.empty() ? "None" : id));
  er_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  update_process_status(job, PROCESS_STATUS_STARTED);
  std::string url = args.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(args.app_id, url, args.auth_token);
  // The worker's end: EditReady goes with the child's group.
  WorkerEndStopper stopper(signal_handler, [&] {
    er_log().warning("{}:editready job stopped: its worker ended", id.empty() ? "None" : id);
    // Ending the group takes EditReady along, and this process too when it leads that group. If it
    // does not lead one, the group may contain other processes, so it is left alone and the child
    // ends with 143, the usual code for an end by SIGTERM (128 + 15).
    if (::getpgrp() == ::getpid()) ::kill(-::getpgrp(), SIGKILL);
    std::_Exit(143);
  });
  // Errors of execute are handled in this wrapper. The exit code is 0 whenever it returns
  // normally.
  update_job_on_crash(api, job, args.mount_point, [&] { execute(api, job, media_info_json, tarnel_job_steps); });
  return 0;
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Factory called with one transcoder record. It combines three sources: the configuration for the
// cloud access, the agent's facts for the local paths and rights, and the record for identity and
// settings.
agent::TranscoderPtr build_editready_transcoder(const agent::TranscoderContext& ctx) {
  const agent::TranscoderAgentFacts& a = ctx.facts;
  const Config& cfg = ctx.config;
  SimpleTranscoderArgs args;
  args.app_id = cfg.app_id;
  args.tarnel_url = cfg.tarnel_url;
  args.auth_token = cfg.auth_token;
  args.mount_point = a.mount_point;
  args.local_storage_id = a.local_storage_id;
  args.transcoder_id = utils::text_field(ctx.record, "id");
  args.transcoder_name = utils::text_field(ctx.record, "name");
  // A record without settings gives a null value, which the constructor accepts and answers with
  // the configured defaults.
  args.settings = ctx.record.contains("settings") ? ctx.record["settings"] : json();
  // A limit of 0 or less is raised to 1, so that the transcoder can still take a job.
  args.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  args.timeout = static_cast<int>(cfg.timeout);
  args.sqlite_journal_mode = cfg.sqlite_journal_mode;
  args.enable_collection_directory_mapping = a.enable_collection_directory_mapping;
  args.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
  args.all_scan_directories = a.all_scan_directories;
  // The configuration is copied into a shared object of the transcoder's own, so it does not
  // depend on how long the context lives.
  return std::make_shared<EditReadyTranscoder>(cfg.editready_binary.value_or(""), ctx.system_domain_id, std::move(args),
                                               std::make_shared<const Config>(cfg));
}

}  // namespace

// Makes the type known to the agent and has to be called before transcoder records are turned into
// objects. The child's entry is separate and is registered during static initialisation.
void install_editready_transcoder() {
  (void)er_child_registered;
  agent::register_transcoder_type(EDITREADY_TRANSCODER_TYPE, build_editready_transcoder);
}

}  // namespace tsg::transcoding
