// The ImageMagick transcoder's jobs: the worker's turn (run), the child
// process and its frame, one job (execute), the render, the uploads and the
// registration.
#include "transcoding/image_magick.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/queue.h"
#include "transcoding/worker_end_stopper.h"

#include "cloud/job_status_task.h"
#include "cloud/objects/common_assets.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "platform/child_entry.h"
#include "platform/http.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"
#include "platform/program_probes.h"
#include "storage/keyframe.h"
#include "storage/proxy.h"

#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

// Renders keyframes and a proxy image with convert, pdftoppm or gs and uploads them. For each
// queued job, run starts a child process that gets its configuration as JSON, rebuilds the
// transcoder, loads the job row and calls execute_wrapper, which puts crash handling and cleanup
// around execute. execute chooses the input, renders through transcode, uploads, reports and ends
// with delete_job. create_previews works in the calling process instead, with one render and one
// upload per keyframe. The steps share tmp_dir: transcode sets it, and the upload or the error
// handling deletes the folder and empties the field before the next render.
inline constexpr const char* IMAGEMAGICK_CHILD_ENTRY = "transcode_image_magick_job";

const logging::Logger& im_log() {
  static const auto& logger = logging::get_logger(IMAGEMAGICK_WORKER_NAME);
  return logger;
}

// A probe set in image_magick_seams answers in place of the real one, so the choice of program can
// be steered without installing anything.
bool im_program(const std::string& program) {
  if (image_magick_seams().program_available) return image_magick_seams().program_available(program);
  return utils::can_run_util(program, true);
}

// The result keeps its dot: "IMG.CR2" gives ".cr2", and a name without an extension gives an empty
// text. The configured lists are compared with it exactly, so an entry matches only in lower case
// with the dot.
std::string im_lower_extension(const std::string& name) { return utils::lower(fs::path(name).extension().string()); }

// A new folder below the temporary root.
std::string im_make_temp_dir(const Config& config, const char* prefix) {
  const std::string root = utils::get_root_tmp_dir(config);
  utils::makedirs(root, 0700);
  std::string pattern = (fs::path(root) / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real name afterwards. It
  // creates the folder in the same step, which keeps two jobs from getting the same one.
  if (!::mkdtemp(pattern.data())) throw TranscoderError("Could not create a working directory in " + root);
  return pattern;
}

// The keyframes made when a job names none of its own, and the full set for previews. min_interval
// is left out when it is not set, rather than written as null.
json im_default_thumbnails() {
  json list = json::array();
  for (const auto& k : c::KEYFRAMES) {
    json entry = {{"width", k.width}, {"height", k.height}, {"max_number", k.max_number}, {"file_suffix", k.file_suffix}};
    if (k.min_interval) entry["min_interval"] = *k.min_interval;
    list.push_back(entry);
  }
  return list;
}

// A missing or non-numeric width counts as -1, so such an entry sorts behind those with a real
// width in the widest-first order of transcode.
long long im_width(const json& spec) {
  return spec.is_object() && spec.contains("width") && spec["width"].is_number() ? spec["width"].get<long long>() : -1;
}

inline constexpr const char* IM_RAW_TIMEOUT_MESSAGE = "Timeout reading image metadata";

// Deletes the folder it names (when not empty) as its scope ends.
struct ImDirGuard {
  // Held by reference, so the guard can be set up while the name is still empty and acts on
  // whatever it holds at the end. Code that deletes the folder earlier clears the name, and the
  // guard then does nothing. The string must be declared before the guard, so that it outlives it.
  std::string& dir;
  std::string root;
  ~ImDirGuard() {
    if (!dir.empty()) delete_dir(dir, root);
    dir.clear();
  }
};

// Runs in the child process. Nothing is shared with the worker in memory, so the start message has
// to carry whatever the job needs, and at() throws when a key is missing.
int im_child_entry(const json& start) {
  Config config = Config::from_json(start.at("config"));
  ImageMagick transcoder(ImageMagickArgs::from_json(start.at("args")), std::make_shared<const Config>(config));
  // The constructor has already filled in locations of its own; they are replaced by the worker's,
  // so that both processes open the same databases. This has to happen before init_databases.
  transcoder.db_locations_cache.clear();
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) transcoder.db_locations_cache[name] = where.get<std::string>();
  Transcoder::init_databases(transcoder.db_locations_cache, config.sqlite_journal_mode);
  auto job = db.get_by_id<TranscodingJobModel>(start.at("job_row_id").get<int64_t>());
  // The row can be deleted between the start of the child and this lookup. There is nothing left
  // to do then, so it is not treated as a failure.
  if (!job) {
    im_log().warning("image row {} is gone", start.at("job_row_id").get<int64_t>());
    return 0;
  }
  return transcoder.execute_wrapper(*job);
}

// Registered while static objects are initialised, so the entry is known by name before the child
// is asked to run it.
const bool im_child_registered = utils::register_child_entry(IMAGEMAGICK_CHILD_ENTRY, im_child_entry);

}  // namespace

// The base class is initialised before the members, so it still reads the fields of a before args
// takes them over by move. Changing the bases or the member order must keep this.
ImageMagick::ImageMagick(ImageMagickArgs a, std::shared_ptr<const Config> cfg)
    : Transcoder(a.process_monitoring_supported, a.allow_access_outside_scan_directories, a.all_scan_directories),
      args(std::move(a)),
      config(std::move(cfg)) {
  type = IMAGEMAGICK_TRANSCODER_TYPE;
  transcoder_id_value = args.transcoder_id;
  // A limit of zero or less is raised to 1, since otherwise the transcoder would accept no job at
  // all.
  max_allowed_jobs = std::max(1, args.max_allowed_jobs);
  monitoring_timeout = args.timeout;
  settings = args.settings;
  mount_point = args.mount_point;
  db_locations_cache = database_locations();
  layer_extensions = config->imagemagick_layer_extensions;
  white_balance_extensions = config->imagemagick_white_balance_extensions;
  // Without a configured value the member keeps its default; the overlay coordinates below are
  // handled the same way.
  if (config->image_convert_profiles) image_convert_profiles = *config->image_convert_profiles;
  overlay_url = utils::optional_string_field(settings, "overlay_url");
  if (auto at = utils::optional_string_field(settings, "overlay_coordinates")) overlay_coordinates = *at;
}

ImageMagick::~ImageMagick() = default;

// Starts from the configuration and then lays this object's own lists over it, so a change to
// these members takes effect in the next command.
ImageMagickSettings ImageMagick::command_settings() const {
  ImageMagickSettings s = ImageMagickSettings::from_config(*config);
  s.layer_extensions = layer_extensions;
  s.white_balance_extensions = white_balance_extensions;
  s.image_convert_profiles = image_convert_profiles;
  return s;
}

Command ImageMagick::create_convert_cmdline(const json& output_data, const utils::MediaInfoCustom* media_info,
                                            const std::string& file_extension) const {
  return transcoding::create_convert_cmdline(command_settings(), output_data, media_info, file_extension);
}

// ---- the worker's turn ----------------------------------------------------------------

void ImageMagick::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                      const QueryFilters& query_filters) {
  (void)im_child_registered;
  utils::refresh_live_sub_processes_handlers();
  // The callback runs for each queued job handed over. The cloud job is created first and the
  // child started after it; an error from the start is passed to update_failed_transcode_job, so
  // that the job does not stay open.
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        create_tarnel_job(job, transcoder_id(), std::nullopt, std::nullopt);
        // The child gets only the row's id and reads the row from the database itself, so it needs
        // the database locations along with it.
        json locations = json::object();
        for (const auto& [name, where] : db_locations_cache) locations[name] = where;
        json start = {{"config", config->to_json()}, {"args", args.to_json()}, {"databases", locations},
                      {"job_row_id", job.id}};
        // convert and its delegates end with the child's group.
        start_job_child(job, IMAGEMAGICK_CHILD_ENTRY, std::move(start), IMAGEMAGICK_WORKER_NAME, log_queue_fd,
                        im_log(), [&](const std::string& error) { update_failed_transcode_job(api, job, error); });
      },
      std::nullopt, query_filters);
}

// Returns 0 for a render that failed in an orderly way too, because execute has already reported
// it. Exceptions pass through update_job_on_crash, after the working folder has been deleted.
int ImageMagick::execute_wrapper(TranscodingJobModel& job, const json& media_info_json, const json& tarnel_job_steps) {
  const std::string id = job_id_text(job);
  utils::SignalHandler signal_handler(std::string("image_") + (id.empty() ? "None" : id));
  im_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  update_process_status(job, PROCESS_STATUS_STARTED);
  std::string url = args.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(args.app_id, url, args.auth_token);
  // The worker's end reaches this child as SIGTERM (parent-death tie): the
  // job stops then, with its convert, rather than go on beside the run of the
  // same row that the restarted worker starts.
  WorkerEndStopper stopper(signal_handler, [&] {
    im_log().warning("{}:image job stopped: its worker ended", id.empty() ? "None" : id);
    // The group is killed only when this process leads it. Otherwise the signal would also reach
    // unrelated processes that share the group, possibly the one that started this child.
    if (::getpgrp() == ::getpid()) ::kill(-::getpgrp(), SIGKILL);  // convert and this child
    // 143 is 128 + 15, the usual shell code for an end by SIGTERM. _Exit runs no destructors or
    // exit handlers, so no cleanup of the job's objects happens on this path.
    std::_Exit(143);
  });
  update_job_on_crash(api, job, args.mount_point, [&] {
    try {
      execute(api, job, media_info_json, tarnel_job_steps);
    } catch (...) {
      // The folder goes before the exception travels on, as the cleanup after update_job_on_crash
      // may not be reached. Clearing the name keeps that cleanup from deleting a second time when
      // it is.
      if (!tmp_dir.empty()) delete_dir(tmp_dir, utils::get_root_tmp_dir(*config));
      tmp_dir.clear();
      throw;
    }
  });
  // Catches a folder that is still there after a normal return; after a finished upload the name
  // is already empty.
  if (!tmp_dir.empty()) delete_dir(tmp_dir, utils::get_root_tmp_dir(*config));
  tmp_dir.clear();
  return 0;
}

// ---- one job ------------------------------------------------------------------------

void ImageMagick::execute(TarnelAPI& api, TranscodingJobModel& job, const json& media_info, const json& tarnel_job_steps,
                          bool is_edge_transcode, const std::optional<json>& job_warnings_in) {
  // Starts afresh with each run, so warnings of an earlier job on the same object are not reported
  // again.
  job_warnings = job_warnings_in.value_or(json::array());
  if (is_edge_transcode)
    update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "IN_PROGRESS",
                                     "Using built in transcoder");
  const std::string asset_id = job.asset_id.str();
  const std::string version_id = job.version_id ? job.version_id->str() : "";
  const std::optional<std::string> cloud_job =
      job.tarnel_job_id ? std::optional<std::string>(job.tarnel_job_id->str()) : std::nullopt;
  json spec = json::object();
  if (!is_edge_transcode) {
    // A skipped job returns before anything is removed. Only when the job will really run are the
    // asset's old keyframes and proxies taken away.
    if (skip_transcode_job(api, job)) return;
    tarnel::remove_asset_keyframes_and_proxies(api, asset_id, version_id);
    // Parsing with exceptions turned off gives a discarded value for bad text. It is not an
    // object, so the check further down turns it into an empty one and the default thumbnails
    // apply.
    if (job.spec) spec = json::parse(*job.spec, nullptr, false);
  } else if (job.spec) {
    spec = json::parse(*job.spec, nullptr, false);
    if (spec.is_discarded()) {
      im_log().error("{}: Failed to decode job data: {}", job.str(), "not JSON");
      spec = json::object();
    }
  }
  if (!spec.is_object()) spec = json::object();

  const std::string root = utils::get_root_tmp_dir(*config);
  // The input of this run; the row keeps its own input_url (a RAW preview
  // or a downloaded copy is gone once the run ends).
  std::optional<std::string> input_url = job.input_url;
  // An input read through the edge worker's file cache is released when the
  // run ends, whatever its outcome.
  struct CacheRelease {
    std::optional<std::string> url;
    std::string cache;
    ~CacheRelease() {
      if (url) cleanup_proxy_cache_file(cache, *url);
    }
  } cache_release;
  // Only an input that lies below the cache's own address is released. The original address is
  // kept for this, because input_url may be changed below.
  if (config->use_file_cache_proxy && job.input_url && utils::url_has_prefix(*job.input_url, config->file_cache_url)) {
    cache_release.url = job.input_url;
    cache_release.cache = config->file_cache_url;
  }
  // Declared before its guard and empty until a download needs it. The guard removes the folder on
  // each way out of this method, exceptions included.
  std::string edge_dir;
  ImDirGuard edge_guard{edge_dir, root};
  const std::string extension = im_lower_extension(job.filename);
  if (is_edge_transcode) {
    const auto& need = config->image_extensions_requiring_download;
    const auto& raw = config->raw_image_extensions;
    // ImageMagick's system policy (Debian's) refuses its HTTP, HTTPS and URL
    // coders: an input it would read from a web address is fetched first.
    const bool web_input = input_url && (input_url->rfind("http://", 0) == 0 || input_url->rfind("https://", 0) == 0);
    // Three cases lead to a local copy: a web address, an extension listed as needing a download,
    // and a RAW extension. Outside an edge run the input is used where it is.
    if (web_input || std::find(need.begin(), need.end(), extension) != need.end() ||
        std::find(raw.begin(), raw.end(), extension) != raw.end()) {
      edge_dir = im_make_temp_dir(*config, "image_raw_");
      input_url = download_raw_image(job, edge_dir);
    }
  }

  std::string raw_dir;
  ImDirGuard raw_guard{raw_dir, root};
  if (auto preview = extract_raw_preview(
          job, input_url.value_or(utils::get_absolute_path(args.mount_point, job.directory_path, job.filename)),
          raw_dir)) {
    // A timeout ends the job as failed instead of falling back to the RAW file itself. The cloud
    // job is updated only when there is one, while the step update is made in either case.
    if (preview->timed_out) {
      const std::string text = IM_RAW_TIMEOUT_MESSAGE;
      if (cloud_job)
        update_job_status_task(api, job.directory_path, job.filename, false,
                               {{"job_id", *cloud_job}, {"status", c::TARNEL_JOB_STATUS_FAILED}, {"error_message", text}});
      update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "FAILED", text);
      delete_job(job);
      return;
    }
    // When no preview was found, the source chosen so far stays in use and convert has to read the
    // RAW file.
    if (preview->path) input_url = preview->path;
  }

  // An empty thumbnail array in the job's spec is kept as it is and produces no keyframes; only a
  // missing or malformed entry brings in the defaults.
  const json thumbnails = spec.contains("thumbnail") && spec["thumbnail"].is_array() ? spec["thumbnail"] : im_default_thumbnails();
  ImageMagickResponse response =
      create_keyframes_and_proxy(job.filename, job.directory_path, input_url, thumbnails, &api, cloud_job,
                                 // A preview or a downloaded copy is read afresh.
                                 input_url != job.input_url ? json() : media_info);
  // The preview is needed only for the render, so its folder is freed before the uploads. If the
  // render throws, the guard does this instead.
  if (!raw_dir.empty()) {
    delete_dir(raw_dir, root);
    raw_dir.clear();
  }

  // The error text is built once, with the query parts of web addresses removed, and used for the
  // cloud job, the log and the step. The method then returns normally, so the crash handling
  // around it does not report the failure again.
  if (response.errorcode != 0) {
    const std::string text =
        fmt::format("imagemagick exited with code {}: {}", response.errorcode, strip_text_url_queries(response.stderr_text));
    // transcode sets skip_job_update when the check of the working folder's space fails. The cloud
    // job is then left alone here and the step gets an empty text, while the row is still removed
    // and the error logged.
    if (!response.skip_job_update && cloud_job)
      update_job_status_task(api, job.directory_path, job.filename, false,
                             {{"job_id", *cloud_job}, {"status", c::TARNEL_JOB_STATUS_FAILED},
                              {"error_message", cut_job_text(get_job_error_message(text))}});
    delete_job(job);
    im_log().error("{}", text);
    update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "FAILED",
                                     response.skip_job_update ? std::string() : cut_job_text(text));
    if (!tmp_dir.empty()) delete_dir(tmp_dir, root);
    tmp_dir.clear();
    return;
  }
  update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "DONE");
  update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_UPLOAD_STEP, "IN_PROGRESS", "Upload result");
  // Uploading also deletes the working folder, so nothing after this line may use the paths in
  // response.
  upload_proxy_and_keyframes(api, job, response);
  update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_UPLOAD_STEP, "DONE");
  report_job_finished(api, job, job_warnings ? *job_warnings : json::array());
  // Comes last on purpose: an exception from the uploads or the report leaves the method before
  // the row is given up, and the crash handling can still work with it.
  delete_job(job);
}

// Returns no value when previews do not apply: the option is off, exiftool cannot run, or the
// extension is not a RAW one. Otherwise the result has either a path, a timeout mark, or neither
// when no preview was found, and callers must tell these apart.
std::optional<EmbeddedJpgResult> ImageMagick::extract_raw_preview(const TranscodingJobModel& job,
                                                                  const std::string& source, std::string& raw_dir) {
  const auto& raw_exts = config->raw_image_extensions;
  if (!config->use_embedded_raw_images || !im_program("exiftool") ||
      std::find(raw_exts.begin(), raw_exts.end(), im_lower_extension(job.filename)) == raw_exts.end())
    return std::nullopt;
  // Stored in the caller's variable before the extraction starts, so the caller's guard removes
  // the folder even if the extraction throws.
  raw_dir = im_make_temp_dir(*config, "image_preview_");
  EmbeddedJpgResult preview = extract_embedded_jpg(source, raw_dir, 60, config->original_env);
  if (preview.path) im_log().info("{}:Rendering the embedded preview {}", job.str(), *preview.path);
  return preview;
}

// ---- the legacy preview pass -----------------------------------------------------------

namespace {

// The frame of one preview: a failed preview is logged and ends quietly, a
// crash is logged and raised; the working folder goes in both cases. At the
// end the cached media information of the path and of the input URL is
// dropped, unless another row of the same path is still queued or started.
void im_preview_guard(ImageMagick& t, const TranscodingJobModel& job, const std::optional<std::string>& input_url,
                      const std::function<void()>& work) {
  // The cache is keyed by path, so the same absolute path that the render falls back to is built
  // here.
  const std::string path = utils::get_absolute_path(t.mount_point, job.directory_path, job.filename);
  auto drop_cache = [&] {
    // Other transcoders may have rows for the same file and would have to read its media
    // information again. The job's own row is left out, as it would otherwise always keep the
    // cache.
    const auto others = db.select<TranscodingJobModel>(
        "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"job_status\" IN (?, ?) AND \"id\" != ?",
        job.directory_path, job.filename, c::TRANSCODING_STATUS_QUEUED, c::TRANSCODING_STATUS_STARTED, job.id);
    if (!others.empty()) {
      im_log().info("{}:keep mediainfo cache", job.str());
      return;
    }
    utils::delete_files_media_info_cache(path);
    // The input is often the path itself, whose entry has just been dropped; a second call is made
    // only for a different address.
    if (input_url && *input_url != path) utils::delete_files_media_info_cache(*input_url);
  };
  const std::string root = utils::get_root_tmp_dir(*t.config);
  try {
    // A TranscoderError stops this preview only: it is logged and the loop in create_previews goes
    // on with the next job. Any other exception is raised again and ends the loop.
    work();
  } catch (const TranscoderError& e) {
    im_log().error("Transcode preview of file {} failed: {}", path, strip_text_url_queries(e.what()));
    if (!t.tmp_dir.empty()) delete_dir(t.tmp_dir, root);
    t.tmp_dir.clear();
  } catch (const std::exception& e) {
    im_log().error("Transcode preview of file {} crashed. {}", path, strip_text_url_queries(e.what()));
    if (!t.tmp_dir.empty()) delete_dir(t.tmp_dir, root);
    t.tmp_dir.clear();
    // Needed here as well, because the rethrow skips the call at the end of the function.
    drop_cache();
    throw;
  }
  drop_cache();
}

}  // namespace

// Works through up to limit queued rows one after another in this process. The interruption is
// checked between jobs, so a running render is finished first.
void ImageMagick::create_previews(TarnelAPI& api, int limit, const std::function<bool()>& is_agent_interrupted,
                                  const QueryFilters& query_filters,
                                  const std::function<void(const std::string&)>& raise_interrupted) {
  for (const auto& queued : get_transcoder_jobs_queued(c::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID, limit, query_filters)) {
    if (is_agent_interrupted && is_agent_interrupted()) {
      if (raise_interrupted) raise_interrupted("agent interrupted");
      // Reached when no raise_interrupted was given or when it returns; the loop must not go on
      // after an interruption in either case.
      throw std::runtime_error("agent interrupted");
    }
    SingleKeyframeJobScope scope(queued.directory_path, queued.filename, c::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID);
    TranscodingJobModel* job = scope.job();
    // The scope has no job when the row cannot be taken for this run, and the loop moves on to the
    // next row.
    if (!job) continue;
    im_preview_guard(*this, *job, job->input_url, [&] {
      const std::string root = utils::get_root_tmp_dir(*config);
      std::optional<std::string> input_url = job->input_url;
      std::string raw_dir;
      ImDirGuard raw_guard{raw_dir, root};
      if (auto preview = extract_raw_preview(
              *job, input_url.value_or(utils::get_absolute_path(args.mount_point, job->directory_path, job->filename)),
              raw_dir)) {
        // Thrown as a TranscoderError so that im_preview_guard treats it as an ordinary failure of
        // this one file.
        if (preview->timed_out) throw TranscoderError(IM_RAW_TIMEOUT_MESSAGE);
        if (preview->path) input_url = preview->path;
      }
      // Each keyframe is rendered and uploaded by itself. The first one that fails ends the job,
      // and those uploaded before it stay uploaded.
      for (const json& keyframe : im_default_thumbnails()) create_and_upload_single_keyframe(api, *job, keyframe, input_url);
    });
  }
}

// On a failed render tmp_dir is still set when the exception leaves; im_preview_guard deletes it.
// On success upload_single_keyframe does so.
void ImageMagick::create_and_upload_single_keyframe(TarnelAPI& api, const TranscodingJobModel& job,
                                                    const json& keyframe, const std::optional<std::string>& input_url) {
  ImageMagickResponse response = create_single_keyframe(job, keyframe, input_url);
  if (response.errorcode != 0)
    throw TranscoderError(fmt::format("imagemagick exited with code {}: {}", response.errorcode,
                                      strip_text_url_queries(response.stderr_text)));
  upload_single_keyframe(api, job, response, keyframe);
}

ImageMagickResponse ImageMagick::create_single_keyframe(const TranscodingJobModel& job, const json& keyframe,
                                                        const std::optional<std::string>& input_url) {
  json thumbnail = keyframe;
  // Forced to 1, so an entry that normally asks for several pictures also gives a single one. The
  // upload must then treat it as a plain keyframe, not as a map.
  thumbnail["max_number"] = 1;
  json run = {{"filename", job.filename},
              {"directory_path", job.directory_path},
              {"job_id", nullptr},
              {"input",
               {{"endpoint",
                 {{"url", input_url.value_or(utils::get_absolute_path(args.mount_point, job.directory_path, job.filename))}}}}},
              {"thumbnail", json::array({thumbnail})},
              {"transcode", json::array()}};
  // The job has no proxy entries and no job id, and no API is passed, so transcode has no cloud
  // job to tell about a lack of space.
  return transcode(std::move(run), nullptr);
}

void ImageMagick::upload_single_keyframe(TarnelAPI& api, const TranscodingJobModel& job,
                                         const ImageMagickResponse& response, const json& keyframe) {
  const std::string root = utils::get_root_tmp_dir(*config);
  // Takes charge of the member tmp_dir: the folder is deleted and the field emptied when this
  // method ends, also when the upload throws. The next keyframe can then set it anew.
  ImDirGuard work{tmp_dir, root};
  if (response.thumbnail.empty()) return;
  const std::string image = response.thumbnail[0].value("output", "");
  json info = utils::get_keyframe_info(image);
  // The upload needs a resolution. When none can be read from the picture, the standard keyframe
  // size is sent in its place.
  if (!info.contains("resolution") || !info["resolution"].is_object())
    info["resolution"] = {{"width", c::KEYFRAME_RESOLUTION.width}, {"height", c::KEYFRAME_RESOLUTION.height}};
  const json storage = keyframe_storage(api);
  tarnel::upload_keyframe(api, job.asset_id.str(), job.filename, image, fs::path(image).filename().string(),
                          utils::text_field(storage, "method"), info, utils::optional_string_field(keyframe, "id"),
                          c::TRANSCODING_KEYFRAME_TYPE,
                          job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt, 5, 2,
                          config->keyframe_storage_id,
                          keyframe.contains("file_suffix") && keyframe["file_suffix"].is_string()
                              ? keyframe["file_suffix"].get<std::string>()
                              : std::string("keyframe"));
}

// ---- the render ----------------------------------------------------------------------

ImageMagickResponse ImageMagick::create_keyframes_and_proxy(const std::string& filename,
                                                            const std::string& directory_path,
                                                            const std::optional<std::string>& input_url,
                                                            const json& thumbnails, TarnelAPI* api,
                                                            const std::optional<std::string>& job_id,
                                                            const json& media_info) {
  // Builds the same kind of job description as create_single_keyframe, but with all thumbnails and
  // one proxy entry. A missing input address falls back to the file below the mount point.
  json job = {{"filename", filename},
              {"directory_path", directory_path},
              {"job_id", job_id ? json(*job_id) : json()},
              {"input",
               {{"endpoint",
                 {{"url", input_url.value_or(utils::get_absolute_path(args.mount_point, directory_path, filename))}}}}},
              {"thumbnail", thumbnails},
              {"transcode", json::array({{{"width", IMAGEMAGICK_PROXY_SIZE}, {"height", IMAGEMAGICK_PROXY_SIZE}}})}};
  return transcode(std::move(job), api, media_info);
}

// Renders all outputs of one job description into a new tmp_dir. Problems found before the render
// are thrown as TranscoderError, except for a lack of space; a program that fails is reported
// through errorcode. In each of these cases tmp_dir stays set, and deleting the folder is up to
// the caller.
ImageMagickResponse ImageMagick::transcode(json job, TarnelAPI* api, const json& media_info_json) {
  json thumbnails = job.contains("thumbnail") && job["thumbnail"].is_array() ? job["thumbnail"] : json::array();
  json transcodes = job.contains("transcode") && job["transcode"].is_array() ? job["transcode"] : json::array();
  if (thumbnails.empty() && transcodes.empty()) throw TranscoderError("You have to supply either thumbnail or transcode");

  // Overwrites the previous name, so a folder from an earlier call must have been deleted by now
  // or it would be left on the disk.
  tmp_dir = im_make_temp_dir(*config, "imagemagick_");
  im_log().info("Created temp directory: {}", tmp_dir);
  const std::string input = job["input"]["endpoint"].value("url", "");
  const std::optional<std::string> job_id =
      job.contains("job_id") && job["job_id"].is_string() ? std::optional<std::string>(job["job_id"]) : std::nullopt;
  ImageMagickResponse response;
  // Checked before any file is read or written. The result carries errorcode 1 although no program
  // ran, so callers handle it like a failed render.
  if (!validate_temp_dir(input, tmp_dir, api, job_id, static_cast<std::uint64_t>(c::IMAGEMAGICK_TEMP_DIR_MIN_SIZE))) {
    response.errorcode = 1;
    response.stderr_text =
        fmt::format("Temporary working directory has insufficient space \"{}\"", strip_text_url_queries(input));
    response.skip_job_update = true;
    return response;
  }

  const std::string filename = job.value("filename", "");
  const std::string extension = im_lower_extension(filename);
  // Before the media information: MediaInfo reads nothing of most XML files.
  for (const auto& ignored : c::IGNORE_METADATA_EXTRACTION_EXTENSIONS)
    if (extension == ignored)
      throw TranscoderError("Wrong transcoder used for file extension " + fs::path(filename).extension().string());
  std::optional<utils::MediaInfoCustom> media_info;
  // A timeout is turned into a TranscoderError, which lets a preview end quietly, and the query
  // part of the address is kept out of its text.
  try {
    media_info = read_run_media_info(input, media_info_json, extension,
                                     static_cast<double>(config->extract_mediainfo_timeout),
                                     config->no_data_read_during_scan);
  } catch (const utils::MediaInfoTimeoutError& e) {
    throw TranscoderError(strip_text_url_queries(e.what()));
  }
  if (!media_info) throw TranscoderError("Failed to discover media type.");

  const bool pdf = utils::is_pdf_format(*media_info);
  const bool convert = im_program("convert");
  const bool pdftoppm = im_program("pdftoppm");
  // Checked before the folders are made. A PDF needs either of the two programs, while other
  // formats go on to convert without a check here, and a missing program shows up when it is
  // started.
  if (pdf && !convert && !pdftoppm) throw TranscoderError("ghostscript or pdftoppm required for pdf transcode");

  // Each thumbnail gets a folder of its own, so the several pictures of a keyframe map do not mix
  // with other output. The second entry is written to tn1/img-000001.jpg.
  for (std::size_t i = 0; i < thumbnails.size(); ++i) {
    const fs::path tn = fs::path(tmp_dir) / fmt::format("tn{}", i);
    fs::create_directories(tn);
    thumbnails[i]["tn_dir"] = tn.string();
    thumbnails[i]["output"] = (tn / fmt::format("img-{:06d}.jpg", i)).string();
  }
  for (std::size_t j = 0; j < transcodes.size(); ++j)
    transcodes[j]["output"] = (fs::path(tmp_dir) / fmt::format("output-{}.jpg", j)).string();
  auto widest_first = [](const json& a, const json& b) { return im_width(a) > im_width(b); };
  // Widths 300, 1280 and none become 1280, 300, none, and equal widths keep their order. The paths
  // were set before sorting and travel with their entries, so the number in a name is the entry's
  // original position.
  std::stable_sort(thumbnails.begin(), thumbnails.end(), widest_first);
  std::stable_sort(transcodes.begin(), transcodes.end(), widest_first);
  // The command builders read the lists from job, while the response is filled from the local
  // ones. Both must hold the same order and the same paths.
  job["thumbnail"] = thumbnails;
  job["transcode"] = transcodes;

  // Each call overwrites cmd, the exit code and both texts, so after several commands the response
  // describes the last one that ran. A program that cannot be started becomes a TranscoderError
  // such as "convert is missing."
  auto run = [&](const Command& cmd) {
    response.cmd = command_text_for_log(cmd);
    CommandResult r;
    try {
      r = execute_command(cmd, config->original_env);
    } catch (const utils::ProcessStartError&) {
      throw TranscoderError(cmd.empty() ? "program missing" : cmd.front() + " is missing.");
    }
    response.errorcode = r.returncode;
    response.stdout_text = strip_text_url_queries(r.stdout_text);
    response.stderr_text = strip_text_url_queries(r.stderr_text);
  };
  if (pdf) {
    std::vector<Command> cmds;
    const char* label = "pdftoppm";
    // pdftoppm is preferred when it can run, even if convert is there too; the gs commands are
    // used only without it.
    if (pdftoppm) {
      cmds = iterate_pdftoppm_cmdline(job);
    } else if (!convert) {
      throw TranscoderError("ImageMagick convert required for pdf transcode!");
    } else {
      cmds = iterate_gs_cmdline(job, command_settings().windows);
      label = "gs";
    }
    for (const auto& cmd : cmds) {
      im_log().info("Running {} convert with command: {}", label, command_text_for_log(cmd));
      run(cmd);
      // The first failing output fails the render: a proxy that did not
      // come out is not saved by a later keyframe that did.
      if (response.errorcode != 0) break;
    }
  } else {
    // One command produces all keyframes and the proxy together, so unlike the PDF branch there is
    // a single exit code for everything.
    Command cmd = create_convert_cmdline(job, &*media_info, extension);
    im_log().info("Running ImageMagick convert with command: {}", command_text_for_log(cmd));
    Command shown;
    for (const auto& a : cmd) shown.push_back(strip_text_url_queries(a));
    TranscodeProfile profile(shown, strip_text_url_queries(input), "imagemagick");
    run(cmd);
  }
  // Filled in after a failed render too, when the files may not exist. errorcode has to be checked
  // before these paths are used.
  response.thumbnail = thumbnails;
  for (const auto& p : transcodes)
    response.transcode.push_back({{"output", p.value("output", "")}, {"format", "JPEG"}, {"codec", "JPEG"}, {"bit_rate", 0}});
  return response;
}

// ---- uploads ------------------------------------------------------------------------------

json ImageMagick::keyframe_storage(TarnelAPI& api) const {
  // A configured storage id wins and is fetched directly; otherwise the API is asked for a storage
  // that fits the keyframe purpose.
  return config->keyframe_storage_id ? api.retry_500().get_storage(*config->keyframe_storage_id)
                                     : api.get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
}

// Sends the keyframes first and the proxy after them, then deletes the working folder. An
// exception on the way leaves the folder in place, and execute_wrapper removes it.
void ImageMagick::upload_proxy_and_keyframes(TarnelAPI& api, const TranscodingJobModel& job,
                                             const ImageMagickResponse& response) {
  const std::string asset_id = job.asset_id.str();
  const std::optional<std::string> version_id =
      job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt;
  const std::string method = utils::text_field(keyframe_storage(api), "method");
  for (const auto& t : response.thumbnail) {
    const std::string image = t.value("output", "");
    json info = utils::get_keyframe_info(image);
    if (!info.contains("resolution") || !info["resolution"].is_object())
      info["resolution"] = {{"width", c::KEYFRAME_RESOLUTION.width}, {"height", c::KEYFRAME_RESOLUTION.height}};
    // The number decides how the picture is registered: 1, or no whole number at all, gives a
    // plain keyframe, while a value such as 10 gives a keyframe map.
    const int max_number =
        t.contains("max_number") && t["max_number"].is_number_integer() ? t["max_number"].get<int>() : 1;
    const std::string kind = max_number > 1 ? c::TRANSCODING_KEYFRAME_MAP_TYPE : c::TRANSCODING_KEYFRAME_TYPE;
    tarnel::upload_keyframe(api, asset_id, job.filename, image, fs::path(image).filename().string(), method, info,
                            utils::optional_string_field(t, "id"), kind, version_id, 5, 2, config->keyframe_storage_id,
                            t.value("file_suffix", ""));
  }
  // Only the first proxy is uploaded. execute always asks for exactly one, so nothing is left out
  // there.
  if (!response.transcode.empty()) {
    json proxies = config->proxy_storage_id ? api.retry_500().get_storage(*config->proxy_storage_id)
                                            : api.get_matching_remote_storage(c::STORAGE_PURPOSE_PROXIES);
    const std::string proxy = response.transcode[0].value("output", "");
    const json spec = job.spec ? json::parse(*job.spec, nullptr, false) : json();
    tarnel::upload_proxy(api, asset_id, job.filename, proxy, fs::path(proxy).filename().string(),
                         utils::text_field(proxies, "method"), get_job_spec_proxy_id(spec), std::nullopt, std::nullopt,
                         version_id, 5, 2, config->proxy_storage_id);
  }
  // Has to wait until the uploads are through, as they read their files from this folder.
  if (!tmp_dir.empty()) delete_dir(tmp_dir, utils::get_root_tmp_dir(*config));
  tmp_dir.clear();
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Gathers the arguments from three sources: the transcoder's own record, the facts of the agent
// and the configuration. run later sends the same arguments to the child as JSON, so a new field
// must also be covered by to_json and from_json.
agent::TranscoderPtr build_image_magick_transcoder(const agent::TranscoderContext& ctx) {
  const agent::TranscoderAgentFacts& a = ctx.facts;
  const Config& cfg = ctx.config;
  ImageMagickArgs args;
  args.transcoder_id = utils::text_field(ctx.record, "id");
  args.transcoder_name = utils::text_field(ctx.record, "name");
  args.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  args.mount_point = a.mount_point;
  args.app_id = cfg.app_id;
  args.tarnel_url = cfg.tarnel_url;
  args.auth_token = cfg.auth_token;
  // Without settings a null value is passed on rather than an empty object.
  args.settings = ctx.record.contains("settings") ? ctx.record["settings"] : json();
  args.timeout = static_cast<int>(cfg.timeout);
  args.local_storage_id = a.local_storage_id;
  args.sqlite_journal_mode = cfg.sqlite_journal_mode;
  args.enable_collection_directory_mapping = a.enable_collection_directory_mapping;
  args.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
  args.all_scan_directories = a.all_scan_directories;
  // The transcoder gets its own copy of the configuration, so it does not depend on how long the
  // context lives or on later changes to it.
  return std::make_shared<ImageMagick>(std::move(args), std::make_shared<const Config>(cfg));
}

}  // namespace

// Has to be called before a transcoder of this type is built, as it ties the type name to the
// builder above.
void install_image_magick_transcoder() {
  (void)im_child_registered;
  agent::register_transcoder_type(IMAGEMAGICK_TRANSCODER_TYPE, build_image_magick_transcoder);
}

}  // namespace tsg::transcoding
