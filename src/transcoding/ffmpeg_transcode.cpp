// One ffmpeg run: working directory, media information, outputs, the command,
// the montage of each keyframe folder and the XMP tags of the proxy.
#include "transcoding/ffmpeg.h"
#include "transcoding/ffmpeg_commands.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "core/json_fields.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"
#include "platform/program_probes.h"
#include "core/text.h"

#include <fmt/format.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;

namespace {

// Lists the frame files of one folder by name, without the path. The byte-wise sort gives frame
// order only because the frame numbers are zero-padded: "img-000002.bmp" comes before
// "img-000010.bmp".
std::vector<std::string> ffmpeg_bmp_frames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing or unreadable folder leaves the iterator at its end, so the
  // answer is an empty list and not an exception; an error midway keeps the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && it->path().extension() == ".bmp") names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The answer keeps its dot: "clip.mov" gives ".mov", "a.tar.gz" gives ".gz", and a name without a
// dot gives an empty string.
std::string ffmpeg_extension_of(const std::string& name) { return fs::path(name).extension().string(); }

}  // namespace

// ---- XMP tags ------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> tarnel_premiere_metadata_tags(const std::string& host,
                                                                               const std::string& system_domain_id,
                                                                               const std::string& asset_id,
                                                                               const std::string& created_by,
                                                                               const std::string& proxy_format) {
  // One string of key:value pairs parted by semicolons.
  const std::string variant = "protocol:https;hostname:" + host + ";userId:" + created_by + ";sdi:" + system_domain_id +
                              ";usingProxy:true;proxyFormat:" + proxy_format;
  const std::string asset_url = "https://" + host + "/asset/" + asset_id;
  // Each name here needs a line in the exiftool configuration that
  // set_tarnel_premiere_metadata_tags writes; a tag added here must be added there too.
  return {{"DocumentID", asset_id},
          {"Manager", "Halvenmark tarnel 3.0 "},
          {"ManagerVariant", variant},
          {"ManageTo", asset_url},
          {"ManageUI", asset_url}};
}

// Tags one finished proxy in place. The outcome is only logged and nothing is returned, so a proxy
// whose tagging failed is still delivered, just without the tags.
void set_tarnel_premiere_metadata_tags(const std::string& tmp_dir, const std::string& system_domain_id,
                                       const std::string& job_id, const std::string& asset_id,
                                       const std::string& created_by, const std::string& output,
                                       const std::string& proxy_format, const std::string& host) {
  const std::string exiftool = utils::find_executable("exiftool").value_or("");
  if (exiftool.empty()) {
    transcode_log().info("{}:Exiftool not installed. No metadata will be written for {}.", job_id, output);
    return;
  }
  // The name is fixed within the run's directory and each call rewrites and then removes the file,
  // so calls that share a `tmp_dir` must follow one another.
  const fs::path cfg = fs::path(tmp_dir) / "xmp_mm_exiftool.cfg";
  try {
    // A Perl hash that declares the five tags as writable strings in the xmpMM namespace.
    const std::vector<std::string> lines = {
        "% Image::ExifTool::UserDefined::xmpMM = (",
        "    GROUPS => {0 => 'XMP', 1 => 'xmpMM', 2 => 'Image'},",
        "    NAMESPACE => {'xmpMM' => 'http://ns.adobe.com/xap/1.0/mm/'},",
        "    WRITABLE => 'string',",
        "    ManageUI => {Writable => ''},",
        "    ManageTo => {Writable => ''},",
        "    Manager => {Writable => ''},",
        "    ManagerVariant => {Writable => ''},",
        "    DocumentID => {Writable => ''},",
        ");"};
    {
      // The inner block closes the stream, and so flushes the file, before exiftool is started to
      // read it.
      std::ofstream out(cfg, std::ios::binary | std::ios::trunc);
      for (std::size_t i = 0; i < lines.size(); ++i) out << (i ? "\n" : "") << lines[i];
      if (!out) throw std::runtime_error("cannot write " + cfg.string());
    }
    // exiftool accepts -config only as its first option. -overwrite_original leaves no backup copy
    // beside the proxy, and write mode "cg" creates tags and groups but does not change a tag that
    // already has a value.
    Command cmd = {exiftool, "-config", cfg.string(), "-overwrite_original", "-wm", "cg"};
    for (const auto& [tag, value] : tarnel_premiere_metadata_tags(host, system_domain_id, asset_id, created_by,
                                                                  proxy_format))
      cmd.push_back("-" + tag + "=" + value);
    cmd.push_back(output);
    std::string shown;
    for (const auto& a : cmd) shown += (shown.empty() ? "" : " ") + a;
    transcode_log().info("{}:Running exiftool as: {}", job_id, shown);
    const auto start = std::chrono::steady_clock::now();
    CommandResult r = execute_command(cmd);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r.returncode == 0)
      transcode_log().info("{}:xmpMM tag writing took {} seconds", job_id, took);
    else
      transcode_log().error("{}:xmpMM tag writing failed after {}: {}", job_id, took, r.stderr_text);
  } catch (const std::exception& e) {
    transcode_log().error("{}:xmpMM tag writing failed after 0: {}", job_id, e.what());
  }
  std::error_code ec;
  fs::remove(cfg, ec);
}

// ---- one run ---------------------------------------------------------------------

std::string Ffmpeg::keyframes_dir() const { return (fs::path(tmp_dir) / "keyframes").string(); }
// Both directories are worked out from `tmp_dir` on each call, so they are meaningful only once
// transcode() has chosen it.
std::string Ffmpeg::proxies_dir() const { return (fs::path(tmp_dir) / "proxies").string(); }

// Joins the frames of one thumbnail entry into a single picture and merges what create_image_map
// answers into `output`. It needs the `tn_dir` that transcode() put in the entry and must run
// after ffmpeg has filled that folder.
void Ffmpeg::make_keyframe_map(json& output, std::size_t index) {
  const std::string tn_dir = output.value("tn_dir", "");
  std::vector<std::string> frames = ffmpeg_bmp_frames(tn_dir);
  std::string pattern = (fs::path(tn_dir) / "*.bmp").string();
  // A count equal to the threshold is still used whole; only a larger one is thinned.
  if (frames.size() > FFMPEG_KEYFRAMES_THINNING_THRESHOLD) {
    // Kept frames are renamed on disk, so `frames` is out of date after this call and the narrower
    // pattern below picks up the renamed ones. The list is already sorted, hence no sorting by
    // index.
    prepare_keyframes_map_for_montage(tn_dir, frames, constants::TRANSCODING_MAX_KEYFRAME_MAP_FILES, false);
    pattern = (fs::path(tn_dir) / "*__keyframes.bmp").string();
  }
  // The index keeps the maps of several entries apart, as they share this directory: entry 0 gives
  // map-0.jpg, entry 1 gives map-1.jpg.
  const std::string map = (fs::path(keyframes_dir()) / fmt::format("map-{}.jpg", index)).string();
  json montage = create_image_map(pattern, map);
  for (auto& [key, value] : montage.items()) output[key] = value;
}

// Runs the whole job and fills `job` with outputs and duration on the way. Failure has two forms:
// a TranscoderError, or a result with a non-zero `errorcode` when space is short or ffmpeg itself
// fails. Callers must handle both.
FfmpegRunResult Ffmpeg::transcode(json& job, TarnelAPI& api, const json& media_info_json, const json& ffmpeg_info_in,
                                  bool skip_edit_proxy_creation) {
  // operator[] inserts a null for a missing key, which the checks below turn into an empty array.
  // These references stay valid while keys are added to `job` later, because the library's default
  // object is a std::map.
  json& thumbnails = job["thumbnail"];
  json& transcodes = job["transcode"];
  if (!thumbnails.is_array()) thumbnails = json::array();
  if (!transcodes.is_array()) transcodes = json::array();
  if (thumbnails.empty() && transcodes.empty()) throw TranscoderError("You have to supply either thumbnail or transcode");

  const std::string root = utils::get_root_tmp_dir(*config);
  utils::makedirs(root, 0700);
  std::error_code exists_ec;
  // A directory handed in is used only if it exists; otherwise a fresh one is made.
  if (!given_work_dir.empty() && fs::is_directory(given_work_dir, exists_ec)) {
    tmp_dir = given_work_dir;
  } else {
    // mkdtemp replaces the six X in the buffer itself, so afterwards `pattern` is the real path.
    std::string pattern = (fs::path(root) / "ffmpeg_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw TranscoderError("Could not create a working directory in " + root);
    tmp_dir = pattern;
  }
  // The given directory serves one run only; the next run on this object makes its own unless it
  // is set again.
  given_work_dir.clear();
  ffmpeg_log().info("Created temp directory: {}", tmp_dir);
  fs::create_directories(keyframes_dir());
  fs::create_directories(proxies_dir());

  const std::string input = job["input"]["endpoint"].value("url", "");
  const std::optional<std::string> job_id =
      job.contains("job_id") && job["job_id"].is_string() ? std::optional<std::string>(job["job_id"]) : std::nullopt;
  FfmpegRunResult result;
  // Without a configured minimum the need is a fiftieth of the input's size: 50 GB of input asks
  // for 1 GB free.
  if (!validate_temp_dir(input, tmp_dir, &api, job_id, args.temp_dir_min_size)) {
    result.errorcode = 1;
    result.stderr_text = fmt::format("Temporary working directory has insufficient space \"{}\"",
                                     strip_text_url_queries(input));
    // validate_temp_dir has already set the cloud job ABORTED with this text, so the job must not
    // be updated a second time.
    result.skip_job_update = true;
    return result;
  }

  const std::string filename = job.value("filename", "");
  const std::string extension = ffmpeg_extension_of(filename);
  std::optional<utils::MediaInfoCustom> media_info;
  std::optional<std::string> guess;
  // A timeout is not fatal: the type is then guessed from the file name and `media_info` stays
  // empty, which everything below has to allow for.
  try {
    media_info = read_run_media_info(input, media_info_json, extension,
                                     static_cast<double>(config->extract_mediainfo_timeout),
                                     config->no_data_read_during_scan);
  } catch (const utils::MediaInfoTimeoutError& e) {
    ffmpeg_log().error("{}", strip_text_url_queries(e.what()));
    json meta = utils::extract_extension_media_info_metadata(filename, std::nullopt, config->image_extensions_override,
                                                              config->video_extensions_override,
                                                              config->audio_extensions_override);
    guess = utils::format_name_from_metadata(meta);
  }
  // The guess is set only after a timeout. Media information that is absent for another reason
  // therefore ends here, as does a guess other than video or audio.
  if (!media_info && guess != "Video" && guess != "Audio") throw TranscoderError("Failed to discover media type.");
  // The list is matched with and without the dot, ".abc" as well as "abc". The test for an empty
  // extension is needed because substr(1) throws on an empty string.
  for (const auto& ignored : constants::IGNORE_METADATA_EXTRACTION_EXTENSIONS)
    if (utils::lower(extension) == ignored || utils::lower(extension.empty() ? extension : extension.substr(1)) == ignored)
      throw TranscoderError("Wrong transcoder used for file extension " + extension);

  json ffmpeg_info = ffmpeg_info_in.is_object() && !ffmpeg_info_in.empty() ? ffmpeg_info_in : get_ffmpeg_info();
  // Whole milliseconds, rounded down: 12345.67 becomes 12345. An unknown duration is stored as
  // null, not 0.
  std::optional<double> duration;
  if (media_info)
    if (auto d = utils::get_duration(*media_info)) duration = std::floor(*d);
  job["duration"] = duration ? json(static_cast<long long>(*duration)) : json(nullptr);

  // Anything without a video track counts as audio from here on, and this choice decides the
  // proxy's file type and the steps after the run.
  const bool is_video = (media_info && media_info->has_track_type("Video")) || guess == "Video";
  const std::string kf_type = is_video ? "Video" : "Audio";

  for (std::size_t i = 0; i < thumbnails.size(); ++i) {
    json& t = thumbnails[i];
    // A folder for each entry keeps frames of different sizes from overwriting one another, since
    // the file names are the same in all of them.
    const fs::path tn_dir = fs::path(keyframes_dir()) / fmt::format("tn{}", i);
    fs::create_directories(tn_dir);
    t["duration"] = job["duration"];
    t["tn_dir"] = tn_dir.string();
    // ffmpeg fills in the frame number, six digits wide, which is what lets ffmpeg_bmp_frames sort
    // by name.
    t["output"] = (tn_dir / "img-%06d.bmp").string();
  }
  const bool mp4mux = utils::can_run_util("mp4mux", true);
  for (std::size_t i = 0; i < transcodes.size(); ++i) {
    json& p = transcodes[i];
    if (is_video) {
      p["output"] = (fs::path(proxies_dir()) / fmt::format("output-{}.mp4", i)).string();
      // The second path is the input of the mux step after the run, whose result goes to `output`.
      // Without mp4mux the key is missing and that step is skipped.
      if (mp4mux) p["tmp_output"] = (fs::path(proxies_dir()) / fmt::format("output-{}-tmp.mp4", i)).string();
    } else {
      p["output"] = (fs::path(proxies_dir()) / fmt::format("output-{}.mp3", i)).string();
    }
    // Only the first proxy of a video can carry an edit proxy, and only when there is a job row to
    // save its settings in.
    if (i == 0 && is_video && transcoding_job && !skip_edit_proxy_creation) {
      json edit_proxy = get_edit_proxy_settings(api, *transcoding_job, media_info ? &*media_info : nullptr);
      if (edit_proxy.is_object() && !edit_proxy.empty()) {
        // Next to the proxy, with the edit proxy's extension; saved in the
        // row before ffmpeg runs, so that a failed job can remove it.
        const std::string proxy_path = p.value("tmp_output", p.value("output", std::string()));
        const std::string extension =
            utils::get_file_extension(get_destination_edit_proxy_filename(edit_proxy, filename));
        // With `tmp_output` set to output-0-tmp.mp4 and an extension of ".mov", the edit proxy
        // becomes output-0-tmp.mov in the same folder.
        edit_proxy["absolute_temp_path"] =
            (fs::path(proxy_path).parent_path() / (fs::path(proxy_path).stem().string() + extension)).string();
        p["edit_proxy_settings"] = edit_proxy;
        transcoding_job->edit_proxy_settings = edit_proxy;
        db.atomic_save(*transcoding_job);
      }
    }
  }

  const utils::MediaInfoCustom* mi = media_info ? &*media_info : nullptr;
  // Has to follow the loops above, which put the output paths, durations and edit proxy settings
  // into `job`.
  Command cmd = create_ffmpeg_cmdline(FfmpegCommandSettings::from_config(*config, settings), job, kf_type, mi,
                                      ffmpeg_info);
  result.cmd = command_text_for_log(cmd);
  ffmpeg_log().info("Running ffmpeg with command: {}", result.cmd);
  FfmpegFollowResult run;
  try {
    TranscodeProfile profile(cmd, strip_text_url_queries(input), "ffmpeg");
    run = execute_ffmpeg_transcode(cmd, job, api, kf_type, mi, ffmpeg_info);
  } catch (const utils::ProcessStartError&) {
    ffmpeg_log().error("ffmpeg is missing.");
    throw TranscoderError("ffmpeg is missing.");
  }
  result.errorcode = run.returncode;
  result.stdout_text = run.stdout_text;
  result.stderr_text = run.stderr_text;
  // No montage, mux or tagging after a failed run; the caller gets ffmpeg's code and text.
  if (run.returncode != 0) return result;

  // The source's own time code wins; the one found in ffmpeg's run is the fallback, and both may
  // be absent.
  std::optional<std::string> start_tc;
  if (mi) start_tc = utils::get_start_time_code(*mi);
  if (!start_tc) start_tc = run.start_time_code;

  // Comes before the length check and the tagging, because those read `output` and not
  // `tmp_output`.
  if (is_video)
    for (auto& p : transcodes)
      if (p.contains("tmp_output") && p["tmp_output"].is_string())
        apply_mp4mux(p["tmp_output"].get<std::string>(), p.value("output", ""), start_tc);

  // A run that ended early (a stray key, a cut input) still exits 0: a proxy
  // shorter than its source is no proxy of it.
  if (const std::optional<double> source_ms = mi ? utils::get_duration(*mi) : std::nullopt; source_ms && *source_ms > 0) {
    for (const auto& p : transcodes) {
      const std::string output = p.value("output", "");
      if (output.empty()) continue;
      const std::optional<double> proxy_ms = utils::get_file_duration(output);
      if (!proxy_ms) continue;  // an unreadable proxy fails its upload
      ffmpeg_log().info("Proxy duration {:.3f} s, source {:.3f} s", *proxy_ms / 1000.0, *source_ms / 1000.0);
      if (utils::proxy_falls_short(*source_ms, *proxy_ms))
        throw TranscoderError(fmt::format("Proxy ends early: {:.3f} s of the source's {:.3f} s", *proxy_ms / 1000.0,
                                          *source_ms / 1000.0));
    }
  }

  for (std::size_t i = 0; i < thumbnails.size(); ++i) {
    // A copy, so the montage's keys reach the result but not the entry in `job`.
    json output = thumbnails[i];
    make_keyframe_map(output, i);
    result.thumbnail.push_back(output);
  }
  for (std::size_t i = 0; i < transcodes.size(); ++i) {
    result.transcode.push_back({{"output", transcodes[i].value("output", "")}});
    if (i == 0 && is_video && transcodes[i].contains("edit_proxy_settings")) {
      const std::string edit_proxy = utils::text_field(transcodes[i]["edit_proxy_settings"], "absolute_temp_path");
      std::error_code ec;
      // The settings alone do not prove that the file was made, so it is tagged only if it exists.
      if (!edit_proxy.empty() && fs::exists(edit_proxy, ec))
        set_tarnel_premiere_metadata_tags(tmp_dir, args.system_domain_id, job_id.value_or("None"),
                                          job.value("asset_id", ""), job.value("created_by", "undefined"), edit_proxy,
                                          "PPRO_PROXY", web_app_hostname);
    }
    if (i == 0 && is_video)
      set_tarnel_premiere_metadata_tags(tmp_dir, args.system_domain_id, job_id.value_or("None"),
                                        job.value("asset_id", ""), job.value("created_by", "undefined"),
                                        transcodes[i].value("output", ""), "TARNEL_PROXY", web_app_hostname);
  }
  // A video known only by its guessed type leaves both fields at their defaults, even if ffmpeg
  // reported a time code.
  if (is_video && mi) {
    if (const auto* video = utils::get_track(*mi, "Video"))
      result.is_drop_frame = utils::is_drop_frame(*video);
    else
      ffmpeg_log().warning("Original does not have the correct media tracks");
    result.start_time_code = start_tc;
  }
  return result;
}

// Builds the job from its parts and hands it to transcode(), whose results and exceptions pass
// through unchanged.
FfmpegRunResult Ffmpeg::create_keyframes_and_proxy(const std::string& filename, const std::string& directory_path,
                                                   const std::optional<std::string>& input_url,
                                                   const std::optional<std::string>& ffmpeg_job_id, TarnelAPI& api,
                                                   const std::string& asset_id, const std::string& version_id,
                                                   const std::string& file_id, const std::string& storage_id,
                                                   const json& media_info, const json& ffmpeg_info,
                                                   const std::optional<std::string>& created_by,
                                                   bool skip_edit_proxy_creation,
                                                   const std::optional<json>& thumbnails,
                                                   const std::optional<json>& transcodes) {
  json job = get_job_spec_body(args.mount_point, filename, directory_path, input_url, ffmpeg_job_id, asset_id,
                               version_id, file_id, storage_id, created_by);
  // A given list replaces the defaults even when it is empty, which means no keyframes. If both
  // lists are given empty, transcode() throws.
  if (thumbnails) {
    job["thumbnail"] = *thumbnails;
  } else {
    job["thumbnail"] = json::array();
    for (const auto& k : constants::KEYFRAMES) {
      json entry = {{"width", k.width}, {"height", k.height}, {"max_number", k.max_number},
                    {"file_suffix", k.file_suffix}};
      // The key is left out, not set to null, when the entry has no minimum interval.
      if (k.min_interval) entry["min_interval"] = *k.min_interval;
      job["thumbnail"].push_back(entry);
    }
  }
  // The default is an array holding one object, [{"width": w, "height": h}], so one proxy is made
  // at the configured resolution.
  job["transcode"] = transcodes ? *transcodes
                                : json::array({{{"width", proxy_resolution.first}, {"height", proxy_resolution.second}}});
  return transcode(job, api, media_info, ffmpeg_info, skip_edit_proxy_creation);
}

}  // namespace tsg::transcoding
