// The ffmpeg transcoder's jobs: the worker's turn (run), the child process
// and its frame, one job (execute), the uploads and the registration.
#include "transcoding/ffmpeg.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/queue.h"
#include "transcoding/worker_end_stopper.h"

#include "transcoding/transcoder_registry.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/common_assets.h"
#include "cloud/objects/job.h"
#include "storage/keyframe.h"
#include "cloud/tarnel_api.h"
#include "transcoding/proxy_upload_task.h"
#include "platform/child_entry.h"
#include "core/files.h"
#include "platform/http.h"
#include "media/media_facts.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

// The parent starts the child by this name and the child finds its function under it, so both uses
// have to share the constant.
inline constexpr const char* FFMPEG_CHILD_ENTRY = "transcode_ffmpeg_job";

// A job child this process started: it leads the process group of its job,
// and works in the folder made for it here.
struct FfmpegChild {
  std::shared_ptr<utils::CustomProcess> process;
  // Empty when the folder could not be made; settling then has nothing to remove.
  std::string work_dir;
  // Kept from the start of the job, because delete_dir takes the root along with the folder.
  std::string temp_root;
};
// One list for the whole process, shared by all Ffmpeg objects in it: run adds entries and
// settle_ffmpeg_children removes them. No lock guards it, so the two must not run at the same time
// on different threads.
std::vector<FfmpegChild>& ffmpeg_children() {
  static std::vector<FfmpegChild> children;
  return children;
}

// The working directory of a new job, below the temporary root; "" when none
// can be made (the child then makes its own).
std::string make_ffmpeg_work_dir(const std::string& root) {
  // A failure is no error for the job: the caller sees "" and leaves "work_dir" out of the start
  // data.
  try {
    utils::makedirs(root, 0700);
  } catch (const std::exception& e) {
    ffmpeg_log().warning("Cannot create {}: {}", root, e.what());
    return "";
  }
  // mkdtemp needs the six X at the end and writes the chosen name over them, so it gets the
  // string's own buffer and the same string is returned.
  std::string pattern = (fs::path(root) / "ffmpeg_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return "";
  return pattern;
}

// Runs in the child and rebuilds from JSON what run put together in the parent. "config", "args",
// "databases" and "job_row_id" are required, as at() throws without them; "work_dir" and
// "ffmpeg_info" may be absent.
int ffmpeg_child_entry(const json& start) {
  Config config = Config::from_json(start.at("config"));
  Ffmpeg transcoder(FfmpegArgs::from_json(start.at("args")), std::make_shared<const Config>(config));
  // The constructor filled in this process's own locations. They are dropped for the parent's, so
  // that both processes work on the same databases.
  transcoder.db_locations.clear();
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) transcoder.db_locations[name] = where.get<std::string>();
  // Has to come before the row is read, since the lookup goes through these databases.
  Transcoder::init_databases(transcoder.db_locations, config.sqlite_journal_mode);
  if (auto it = start.find("work_dir"); it != start.end() && it->is_string()) transcoder.given_work_dir = *it;
  auto job = db.get_by_id<TranscodingJobModel>(start.at("job_row_id").get<int64_t>());
  // A row that was deleted meanwhile is a normal end: exit code 0 makes the parent remove just the
  // empty folder.
  if (!job) {
    ffmpeg_log().warning("ffmpeg row {} is gone", start.at("job_row_id").get<int64_t>());
    return 0;
  }
  return transcoder.execute_wrapper(*job, start.value("ffmpeg_info", json::object()));
}

// Registered while static objects are initialised, so a child process knows the entry without
// install_ffmpeg_transcoder having been called.
const bool ffmpeg_child_registered = utils::register_child_entry(FFMPEG_CHILD_ENTRY, ffmpeg_child_entry);

}  // namespace

// ---- arguments ----------------------------------------------------------------------

json FfmpegArgs::to_json() const {
  // The child's Ffmpeg is built from this JSON alone. A new field must be added both here and in
  // from_json, or the child works with its default. Unset optionals are written as null, which
  // from_json reads back as unset.
  return {{"transcoder_id", transcoder_id},
          {"transcoder_name", transcoder_name},
          {"max_allowed_jobs", max_allowed_jobs},
          {"mount_point", mount_point},
          {"app_id", app_id},
          {"tarnel_url", tarnel_url},
          {"auth_token", auth_token},
          {"settings", settings},
          {"temp_dir_min_size", temp_dir_min_size ? json(*temp_dir_min_size) : json()},
          {"local_storage_id", local_storage_id},
          {"asset_versions_suffix", asset_versions_suffix ? json(*asset_versions_suffix) : json()},
          {"edit_proxy_extension_transcoders", edit_proxy_extension_transcoders},
          {"system_domain_id", system_domain_id},
          {"remote_storage_id", remote_storage_id ? json(*remote_storage_id) : json()},
          {"remote_storage_path", remote_storage_path ? json(*remote_storage_path) : json()},
          {"enable_collection_directory_mapping", enable_collection_directory_mapping},
          {"timeout", timeout},
          {"process_monitoring_supported", process_monitoring_supported},
          {"allow_access_outside_scan_directories", allow_access_outside_scan_directories},
          {"all_scan_directories", all_scan_directories}};
}

FfmpegArgs FfmpegArgs::from_json(const json& d) {
  // A missing key takes the default given here. A key read with value() that holds another type,
  // null included, throws instead, whereas "temp_dir_min_size" of a wrong type is just left unset.
  FfmpegArgs a;
  a.transcoder_id = d.value("transcoder_id", "");
  a.transcoder_name = d.value("transcoder_name", "");
  a.max_allowed_jobs = d.value("max_allowed_jobs", 5);
  a.mount_point = d.value("mount_point", "");
  a.app_id = d.value("app_id", "");
  a.tarnel_url = d.value("tarnel_url", "");
  a.auth_token = d.value("auth_token", "");
  a.settings = d.value("settings", json());
  // Null, negative and fractional values do not pass this test.
  if (d.contains("temp_dir_min_size") && d["temp_dir_min_size"].is_number_unsigned())
    a.temp_dir_min_size = d["temp_dir_min_size"].get<std::uint64_t>();
  a.local_storage_id = d.value("local_storage_id", "");
  a.asset_versions_suffix = utils::optional_string_field(d, "asset_versions_suffix");
  a.edit_proxy_extension_transcoders = d.value("edit_proxy_extension_transcoders", json::array());
  a.system_domain_id = d.value("system_domain_id", "");
  a.remote_storage_id = utils::optional_string_field(d, "remote_storage_id");
  a.remote_storage_path = utils::optional_string_field(d, "remote_storage_path");
  a.enable_collection_directory_mapping = d.value("enable_collection_directory_mapping", false);
  a.timeout = d.value("timeout", 60);
  a.process_monitoring_supported = d.value("process_monitoring_supported", true);
  a.allow_access_outside_scan_directories = d.value("allow_access_outside_scan_directories", false);
  a.all_scan_directories = d.value("all_scan_directories", std::vector<std::string>{});
  return a;
}

// The base class reads its three values from `a` before args takes it over, because bases are
// initialised before members. The body therefore has to use args, not `a`. Values in the
// transcoder's settings replace those of the configuration.
Ffmpeg::Ffmpeg(FfmpegArgs a, std::shared_ptr<const Config> cfg)
    : Transcoder(a.process_monitoring_supported, a.allow_access_outside_scan_directories, a.all_scan_directories),
      args(std::move(a)),
      config(std::move(cfg)) {
  type = FFMPEG_TRANSCODER_TYPE;
  transcoder_id_value = args.transcoder_id;
  // Zero or a negative number would leave the transcoder without a slot.
  max_allowed_jobs = std::max(1, args.max_allowed_jobs);
  monitoring_timeout = args.timeout;
  settings = args.settings;
  mount_point = args.mount_point;
  db_locations = database_locations();
  // The configuration gives the starting values; "width" and "bitrate" of the settings override
  // them below.
  proxy_resolution = config->proxy_resolution;
  if (config->proxy_bitrate) proxy_bitrate = std::to_string(*config->proxy_bitrate);
  if (settings.is_object()) {
    if (settings.contains("width") && settings["width"].is_number_integer()) {
      const int width = settings["width"].get<int>();
      // Always 16:9, with integer division: 1280 gives 720, and 1000 gives 562, not 562.5.
      proxy_resolution = {width, width * 9 / 16};
    }
    if (settings.contains("bitrate") && (settings["bitrate"].is_number() || settings["bitrate"].is_string()))
      proxy_bitrate = settings["bitrate"].is_string() ? settings["bitrate"].get<std::string>()
                                                      : settings["bitrate"].dump();
  }
  // With several records the last one is used. The folder setting counts only when there is no
  // such record, so at most one of the two edit proxy ways is set.
  if (args.edit_proxy_extension_transcoders.is_array() && !args.edit_proxy_extension_transcoders.empty())
    edit_proxy_ext_transcoder = args.edit_proxy_extension_transcoders.back();
  else if (auto folder = utils::optional_string_field(settings, "edit_proxy_folder"))
    edit_proxy_folder = folder;
  // The web application answers on the cloud service's host.
  web_app_hostname = utils::split_url(args.tarnel_url).netloc();
}

Ffmpeg::~Ffmpeg() = default;

// ---- the worker's turn ----------------------------------------------------------------

void Ffmpeg::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                 const QueryFilters& query_filters) {
  (void)ffmpeg_child_registered;
  utils::refresh_live_sub_processes_handlers();
  // Done before new jobs start, so each turn first clears up after the children that ended since
  // the last one.
  settle_ffmpeg_children();
  auto& children = ffmpeg_children();
  std::optional<json> ffmpeg_info;
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        create_tarnel_job(job, transcoder_id(), std::nullopt, std::nullopt);
        // Fetched for the first job of the turn and reused for the others; a turn with an empty
        // queue does not ask for it.
        if (!ffmpeg_info) ffmpeg_info = get_ffmpeg_info();
        json locations = json::object();
        // The child opens exactly these databases instead of finding its own.
        for (const auto& [name, where] : db_locations) locations[name] = where;
        const std::string temp_root = utils::get_root_tmp_dir(*config);
        // Made by the parent, so that it knows the folder and can remove it even if the child is
        // killed before it can clean up.
        const std::string work_dir = make_ffmpeg_work_dir(temp_root);
        json start = {{"config", config->to_json()},
                      {"args", args.to_json()},
                      {"databases", locations},
                      {"ffmpeg_info", *ffmpeg_info},
                      {"job_row_id", job.id}};
        if (!work_dir.empty()) start["work_dir"] = work_dir;
        const std::string name = std::string(FFMPEG_WORKER_NAME) + "_" + tarnel::id_text(job.tarnel_job_id);
        // ffmpeg and the other programs of the job share the child's group,
        // which goes as a whole once the child has ended (killed or not). A
        // row left "Started" without a child would hold a slot.
        auto process = start_job_child(job, FFMPEG_CHILD_ENTRY, std::move(start), name, log_queue_fd, ffmpeg_log(),
                                       [&](const std::string& error) {
                                         if (!work_dir.empty()) delete_dir(work_dir, temp_root);
                                         update_failed_transcode_job(api, job, error);
                                       });
        // No process means that the start failed; such a job has no child to settle later.
        if (process) children.push_back({process, work_dir, temp_root});
      },
      std::nullopt, query_filters);
}

// Drops the entries of ended children and keeps the running ones. Nothing here waits for a job, so
// it can be called on every turn.
void settle_ffmpeg_children() {
  auto& children = ffmpeg_children();
  std::erase_if(children, [](const FfmpegChild& child) {
    // The reap kills what is left of the job's group first.
    if (child.process->is_alive()) return false;
    // An unknown exit code counts as -1 and so as a job that was cut off.
    const int code = child.process->exitcode().value_or(-1);
    if (!child.work_dir.empty()) {
      // The calls with this error code do not throw, so one folder that cannot be examined does
      // not stop the settling of the other children.
      std::error_code ec;
      // The two branches remove differently. After a failure delete_dir is used on the folder with
      // what is in it. After exit code 0 fs::remove is used, which takes an empty directory only,
      // so a folder that still holds files for the upload task's retries stays.
      if (code != 0) {
        // Cut off (killed, stopped, crashed): what it left is nobody's.
        if (fs::exists(child.work_dir, ec)) {
          ffmpeg_log().info("{}:ffmpeg job ended with {}: remove its working directory", child.process->name(), code);
          delete_dir(child.work_dir, child.temp_root);
        }
      } else {
        // A job that ended cleared its folder or handed it to the proxy
        // upload task; one that never used it leaves it empty.
        fs::remove(child.work_dir, ec);
      }
    }
    return true;
  });
}

// A failed ffmpeg run also ends with 0: execute_job reports that failure itself and returns
// normally. Errors thrown on the way go through update_job_on_crash instead.
int Ffmpeg::execute_wrapper(TranscodingJobModel& job, const json& ffmpeg_info, const json& media_info_json,
                            const json& tarnel_job_steps) {
  const std::string id = job_id_text(job);
  // Declared before the stopper, which refers to it; the stopper is therefore destroyed first.
  utils::SignalHandler signal_handler(std::string("ffmpeg_") + (id.empty() ? "None" : id));
  ffmpeg_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  update_process_status(job, PROCESS_STATUS_STARTED);
  std::string url = args.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(args.app_id, url, args.auth_token);
  // The worker's end reaches this child as SIGTERM (parent-death tie): the
  // job stops then, with its ffmpeg, rather than go on beside the job the
  // restarted worker runs again.
  WorkerEndStopper stopper(signal_handler, [&] {
    ffmpeg_log().warning("{}:ffmpeg job stopped: its worker ended", id.empty() ? "None" : id);
    // Must come before the exit: _Exit runs no destructors, so nothing else would end the ffmpeg
    // stages that are registered at this moment.
    kill_running_ffmpeg();
    // 143 is 128 + 15, the usual exit status for SIGTERM. Being non-zero, it also marks the job as
    // cut off for settle_ffmpeg_children.
    std::_Exit(143);
  });
  CrashGuardOptions options;
  update_job_on_crash(
      api, job, args.mount_point,
      [&] {
        try {
          execute(api, job, ffmpeg_info, media_info_json, tarnel_job_steps, false);
        } catch (...) {
          // The crash guard's clean-up takes the working directory too.
          if (!tmp_dir.empty()) delete_dir(tmp_dir, utils::get_root_tmp_dir(*config));
          // Passed on, because update_job_on_crash can act on the error only if it gets out of
          // this function.
          throw;
        }
      },
      options);
  return 0;
}

void Ffmpeg::handle_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                         const std::optional<std::string>& dir, const std::string& error_message,
                                         const std::string& mp, bool is_edge_transcode,
                                         const std::optional<std::string>& job_temp_root) {
  // The general handling comes first; the edit proxy is what this transcoder adds to it.
  Transcoder::handle_failed_transcode_job(api, job, dir, error_message, mp, is_edge_transcode, job_temp_root);
  cleanup_edit_proxy(api, job, mp, is_edge_transcode);
}

void Ffmpeg::cleanup_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& mp,
                                bool is_edge_transcode) {
  // The settings this run saved in the row (the run's copy of the row holds
  // them when the caller's does not).
  TranscodingJobModel row = job;
  // The ids are compared because transcoding_job holds the row of the last execute call. Without
  // the test, the edit proxy of another job could be deleted.
  if ((!row.edit_proxy_settings || !row.edit_proxy_settings->is_object()) && transcoding_job &&
      transcoding_job->id == job.id)
    row.edit_proxy_settings = transcoding_job->edit_proxy_settings;
  // Without an id no edit proxy was recorded for the job, so there is nothing to delete.
  if (!row.edit_proxy_settings || !row.edit_proxy_settings->is_object() ||
      utils::any_text_field(*row.edit_proxy_settings, "id").empty())
    return;
  // The edge program counts as edge even if the caller passes false. Only the local deletion needs
  // the mount point.
  if (is_edge_transcode || config->is_edge_transcoder_binary)
    delete_remote_edit_proxy(api, row);
  else
    delete_local_edit_proxy(api, row, mp);
}

// ---- one job ------------------------------------------------------------------------

namespace {

// Tells the file-cache proxy to drop an input read through it, when the
// scope ends (whatever its outcome).
struct FileCacheRelease {
  // Unset means that there is nothing to release; execute_job resets it once it has released the
  // input itself.
  std::optional<std::string> url;
  std::string cache;
  // Runs on early returns and while an error is passed on, so execute_job needs no clean-up at
  // each of its exits.
  ~FileCacheRelease() {
    if (url) cleanup_proxy_cache_file(cache, *url);
  }
};

// The outputs that an edge job names (absent when it names none).
struct EdgeOutputs {
  // Absent and empty differ: absent means that the job has no such list, an empty array that it
  // has one without a usable entry.
  std::optional<json> thumbnails;
  std::optional<json> transcodes;
};

// A missing or unreadable spec gives no outputs and no error. For {"thumbnail": [{"id": 7}, 3]}
// the 3 is dropped, the other entry gets "max_number" 1, and transcodes stays absent.
EdgeOutputs edge_spec_outputs(const TranscodingJobModel& job, std::pair<int, int> proxy_resolution) {
  EdgeOutputs out;
  if (!job.spec) return out;
  // With exceptions switched off, bad JSON comes back as a discarded value, which the next test
  // catches.
  const json spec = json::parse(*job.spec, nullptr, false);
  if (spec.is_discarded() || !spec.is_object()) {
    ffmpeg_log().warning("{}: Failed to decode edge job data: {}", job.str(),
                         spec.is_discarded() ? "not valid JSON" : "not a JSON object");
    return out;
  }
  if (spec.contains("thumbnail") && spec["thumbnail"].is_array()) {
    json thumbnails = json::array();
    for (const auto& entry : spec["thumbnail"]) {
      if (!entry.is_object()) continue;
      json t = entry;
      // An edge keyframe without `max_number` is a single keyframe.
      if (!t.contains("max_number") || t["max_number"].is_null()) t["max_number"] = 1;
      thumbnails.push_back(std::move(t));
    }
    out.thumbnails = std::move(thumbnails);
  }
  if (spec.contains("transcode") && spec["transcode"].is_array()) {
    json transcodes = json::array();
    for (const auto& entry : spec["transcode"]) {
      if (!entry.is_object()) continue;
      json p = entry;
      // The transcoder's own resolution replaces any size that the entry named.
      p["width"] = proxy_resolution.first;
      p["height"] = proxy_resolution.second;
      transcodes.push_back(std::move(p));
    }
    out.transcodes = std::move(transcodes);
  }
  return out;
}

}  // namespace

// Wider than the `edge` flag in execute_job, which looks at the argument of execute alone: the
// edge program is in edge mode for its uploads whatever that argument was.
bool Ffmpeg::edge_mode() const { return is_edge_transcode_ || config->is_edge_transcoder_binary; }

void Ffmpeg::execute(TarnelAPI& api, TranscodingJobModel& job, const json& ffmpeg_info, const json& media_info,
                     const json& tarnel_job_steps, bool is_edge_transcode, const std::optional<json>& job_warnings) {
  // The run's own copy of the row. The edit proxy settings are read from it later, in the uploads
  // and in cleanup_edit_proxy, so it must be set before execute_job starts.
  transcoding_job = job;
  is_edge_transcode_ = is_edge_transcode;
  try {
    execute_job(api, job, ffmpeg_info, media_info, tarnel_job_steps, job_warnings);
  } catch (...) {
    // The run's working directory goes with an error that leaves the job.
    if (!tmp_dir.empty()) delete_dir(tmp_dir, utils::get_root_tmp_dir(*config));
    // An empty tmp_dir tells the callers' own clean-up that the folder has been dealt with.
    tmp_dir.clear();
    throw;
  }
}

void Ffmpeg::execute_job(TarnelAPI& api, TranscodingJobModel& job, const json& ffmpeg_info, const json& media_info,
                         const json& tarnel_job_steps, const std::optional<json>& job_warnings) {
  // Decides where the input comes from: a local job checks and clears the asset's records, an edge
  // job reads a URL.
  const bool edge = is_edge_transcode_;
  const json warnings = job_warnings.value_or(json::array());
  // Steps exist only for edge jobs: metadata, transcode, upload of results.
  json step = update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "IN_PROGRESS",
                                               "Using built in transcoder");
  // Used when the step is absent or names nobody, as for jobs without steps.
  std::string created_by = "undefined";
  if (step.is_object() && step.contains("created_by") && step["created_by"].is_string())
    created_by = step["created_by"].get<std::string>();

  const std::string asset_id = job.asset_id.str();
  const std::string version_id = job.version_id ? job.version_id->str() : "";
  EdgeOutputs outputs;
  std::optional<std::string> input_url;
  FileCacheRelease cache_release;  // set for an input read through the file cache
  if (!edge) {
    if (job.retry_count > 0) {
      // A run of this row was cut off (its worker ended): a proxy it left
      // AWAITED is no proxy of the asset, so it must not make the job skip.
      for (const auto& proxy : tarnel::get_asset_proxies(api, asset_id, version_id, std::nullopt)) {
        // Finished proxies are left alone, since they are a valid reason for the job to be
        // skipped.
        if (!proxy.is_object() || utils::text_field(proxy, "status") != "AWAITED" || !proxy.contains("id")) continue;
        ffmpeg_log().info("{}:Delete proxy {} left AWAITED by an interrupted run", asset_id, proxy["id"].dump());
        api.delete_proxy(asset_id, proxy["id"].get<std::string>());
      }
    }
    // Checked before the removal below, so a skipped job keeps the keyframes and proxies that the
    // asset has.
    if (skip_transcode_job(api, job)) return;
    tarnel::remove_asset_keyframes_and_proxies(api, asset_id, version_id);
  } else {
    // The cloud made the records the job names; the outputs replace them.
    outputs = edge_spec_outputs(job, proxy_resolution);
    // An edge job has no file under a mount point: only its URL is read.
    if (!job.input_url || job.input_url->empty()) throw TranscoderError("Job missing required data");
    // A copy: the parameter added below stays out of the job's row.
    input_url = *job.input_url;
    // The "&" relies on the URL having a query already. The parameter is added to every input when
    // the proxy is in use, but only a URL that starts with the cache's own address is released
    // afterwards.
    if (config->use_file_cache_proxy) {
      *input_url += "&buffer_multiplier=" + std::to_string(config->cache_proxy_buffer_multiplier);
      if (utils::url_has_prefix(*input_url, config->file_cache_url)) {
        // Taken after the parameter was added, so the release names the same URL that ffmpeg read.
        cache_release.url = input_url;
        cache_release.cache = config->file_cache_url;
      }
    }
  }

  // Without a cloud job the run goes on, but the reports to the cloud job are left out.
  const std::optional<std::string> cloud_job =
      job.tarnel_job_id ? std::optional<std::string>(job.tarnel_job_id->str()) : std::nullopt;
  FfmpegRunResult result = create_keyframes_and_proxy(
      job.filename, job.directory_path, input_url, cloud_job, api, asset_id, version_id, job.file_id.str(),
      job.storage_id.str(), media_info, ffmpeg_info, created_by, false, outputs.thumbnails, outputs.transcodes);
  // The run has read its input (an error on the way releases it as well).
  if (cache_release.url) {
    // Released here and not at the end of the function, so the cached input is not held during the
    // uploads.
    cleanup_proxy_cache_file(cache_release.cache, *cache_release.url);
    cache_release.url.reset();
  }

  // The order counts: the edit proxy clean-up and the report both use the job, so delete_job comes
  // after them. A failing clean-up is only logged, so that the failure of the run is still
  // reported.
  if (result.failed()) {
    const std::string text = strip_text_url_queries(result.failure_text());
    // What the run began of the edit proxy goes with it, before the job is reported.
    try {
      cleanup_edit_proxy(api, job, args.mount_point, edge);
    } catch (const std::exception& e) {
      ffmpeg_log().error("{}:Edit proxy clean-up failed: {}", job_id_text(job), e.what());
    }
    // The run can ask for no status report; the row, the step and the folder are handled all the
    // same.
    if (!result.skip_job_update && cloud_job)
      update_job_status_task(api, job.directory_path, job.filename, false,
                             {{"job_id", *cloud_job}, {"status", c::TARNEL_JOB_STATUS_FAILED},
                              {"error_message", cut_job_text(text)}});
    delete_job(job);
    ffmpeg_log().error("{}", text);
    update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "FAILED", cut_job_text(text));
    // No upload has started on this path, so the folder still belongs to this run and is deleted
    // here.
    delete_dir(tmp_dir, utils::get_root_tmp_dir(*config));
    tmp_dir.clear();
    return;
  }
  update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_TRANSCODE_STEP, "DONE");
  update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_UPLOAD_STEP, "IN_PROGRESS", "Upload result");

  // Null without a spec and discarded for bad JSON; neither throws here.
  const json spec = job.spec ? json::parse(*job.spec, nullptr, false) : json();
  // Just a failed proxy upload is handled here. Another error, such as one from the keyframe
  // upload, reaches execute, which deletes the working directory.
  try {
    upload_ffmpeg_proxy_and_keyframes(api, asset_id, job.filename, job.directory_path, result,
                                      get_job_spec_keyframe_map_id(spec), get_job_spec_proxy_id(spec),
                                      job.file_id.str(), version_id, job.storage_id.str(), cloud_job);
  } catch (const ProxyUploadFailedException& e) {
    update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_UPLOAD_STEP, "FAILED", e.what());
    if (cloud_job) tarnel::update_job_to_failed(api, *cloud_job, e.what());
    delete_job(job);
    tmp_dir.clear();  // the upload task owns what is left for its retries
    return;
  }
  tmp_dir.clear();  // the upload task cleaned up the working directory
  update_transcode_tarnel_job_step(api, job, tarnel_job_steps, EDGE_JOB_UPLOAD_STEP, "DONE");
  // Reported while the row still exists; delete_job follows as the last step.
  report_job_finished(api, job, warnings);
  delete_job(job);
}

// ---- uploads ----------------------------------------------------------------------------

void Ffmpeg::upload_keyframes(TarnelAPI& api, const std::string& asset_id, const std::string& filename,
                              const FfmpegRunResult& result, const std::optional<std::string>& version_id) {
  // A storage named in the configuration goes before the one the cloud matches by purpose. It is
  // looked up once and its method serves all images of the run.
  json storage;
  if (config->keyframe_storage_id)
    storage = api.retry_500().get_storage(*config->keyframe_storage_id);
  else
    storage = api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
  const std::string method = utils::text_field(storage, "method");
  for (const auto& output : result.thumbnail) {
    const std::string image = output.value("output", "");
    json info = utils::get_keyframe_info(image);
    // Without a number the output counts as 2 and so as a keyframe map. A value of 1, which
    // edge_spec_outputs fills in where it is missing, makes it a single keyframe.
    const int max_number = output.contains("max_number") && output["max_number"].is_number_integer()
                               ? output["max_number"].get<int>()
                               : 2;
    const std::string kind = max_number > 1 ? c::TRANSCODING_KEYFRAME_MAP_TYPE : c::TRANSCODING_KEYFRAME_TYPE;
    // The size read from the image comes first, then the one the run noted for the output, and
    // last the standard keyframe size. Both width and height must be noted for the second choice.
    if (!info.contains("resolution") || !info["resolution"].is_object()) {
      if (output.contains("width") && output.contains("height"))
        info["resolution"] = {{"width", output["width"]}, {"height", output["height"]}};
      else
        info["resolution"] = {{"width", c::KEYFRAME_RESOLUTION.width}, {"height", c::KEYFRAME_RESOLUTION.height}};
    }
    // The bare file name, so that the path of the working directory does not reach the cloud.
    const std::string relative = fs::path(image).filename().string();
    tarnel::upload_keyframe(api, asset_id, filename, image, relative, method, info,
                            utils::optional_string_field(output, "id"), kind, version_id, 5, 2,
                            config->keyframe_storage_id, output.value("file_suffix", ""));
  }
  // Reached when all images are uploaded; an error in the loop leaves the folder to the clean-up
  // in execute.
  delete_dir(keyframes_dir(), utils::get_root_tmp_dir(*config));
}

void Ffmpeg::upload_ffmpeg_proxy_and_keyframes(TarnelAPI& api, const std::string& asset_id,
                                               const std::string& filename, const std::string& directory_path,
                                               const FfmpegRunResult& result,
                                               const std::optional<std::string>& /*keyframe_map_id*/,
                                               const std::optional<std::string>& proxy_id,
                                               const std::optional<std::string>& file_id,
                                               const std::optional<std::string>& version_id,
                                               const std::optional<std::string>& storage_id,
                                               const std::optional<std::string>& job_id) {
  // Comes first, so that a run with keyframes but no proxy still uploads them before the return
  // below.
  upload_keyframes(api, asset_id, filename, result, version_id);
  if (result.transcode.empty()) return;
  // The first transcode output is the one that is uploaded.
  const std::string proxy_file = result.transcode[0].value("output", "");

  // Read from the run's copy of the row, like in cleanup_edit_proxy, because the caller's row may
  // lack the settings saved during the run.
  const json edit_proxy = transcoding_job && transcoding_job->edit_proxy_settings
                              ? *transcoding_job->edit_proxy_settings
                              : json();
  // An extension transcoder needs an edit proxy with an id, that is, one that was begun. Without
  // the id neither branch applies, as the second one requires that there is no extension
  // transcoder, and just the normal proxy is uploaded.
  if (!edit_proxy_ext_transcoder.is_null() && edit_proxy.is_object() &&
      !utils::any_text_field(edit_proxy, "id").empty()) {
    const json ext = edit_proxy_ext_transcoder.value("settings", json::object());
    const std::optional<std::string> ext_storage = utils::nonempty_any_text_field(ext, "storage_id");
    const bool delete_after_upload =
        ext.is_object() && ext.contains("delete_after_upload") && utils::json_truthy(ext["delete_after_upload"]);
    std::string edit_directory = utils::text_field(edit_proxy, "directory_path");
    // Without a directory of its own the edit proxy goes by the directory of the source file.
    if (edit_directory.empty()) edit_directory = directory_path;
    const std::string edit_name = get_destination_edit_proxy_filename(edit_proxy, filename);
    const std::string edit_path = utils::text_field(edit_proxy, "absolute_temp_path");
    const std::string format_id = utils::any_text_field(edit_proxy, "format_id");
    const std::string edit_file_id = utils::any_text_field(edit_proxy, "id");
    const std::string edit_file_set_id = utils::any_text_field(edit_proxy, "file_set_id");
    const std::string context = job_id.value_or(asset_id);
    if (edge_mode()) {
      // The storage is picked in this order: the extension's own, that of the job, the agent's
      // local one.
      close_remote_edit_proxy_file(api, ext_storage.value_or(storage_id.value_or(args.local_storage_id)), edit_path,
                                   asset_id, format_id, edit_file_id, edit_file_set_id, edit_directory, edit_name,
                                   context);
    } else if (ext_storage && delete_after_upload) {
      // A local agent takes the remote way only with both a storage and the delete flag; with one
      // of them missing, close_edit_proxy_file handles the file.
      close_remote_edit_proxy_file(api, *ext_storage, edit_path, asset_id, format_id, edit_file_id, edit_file_set_id,
                                   edit_directory, edit_name, context);
    } else {
      close_edit_proxy_file(api, edit_path, asset_id, version_id, format_id, edit_file_id, edit_file_set_id,
                            edit_directory, directory_path, edit_name, ext_storage);
    }
  } else if (edit_proxy_ext_transcoder.is_null() && edit_proxy_folder && file_id && !edge_mode()) {
    // (An edge job has no local storage to keep the copy in.)
    CustomFormatRequest request;
    request.file_id = *file_id;
    request.asset_id = asset_id;
    request.format_name = "PPRO_PROXY";
    request.mount_point = args.mount_point;
    request.local_storage_id = args.local_storage_id;
    request.edit_proxy_folder = *edit_proxy_folder;
    request.absolute_file_path = proxy_file;
    // The name comes from the source and the extension from the proxy: "clip.mov" with a proxy
    // ending in ".mp4" gives "clip.mp4".
    request.destination_filename = fs::path(filename).stem().string() + fs::path(proxy_file).extension().string();
    request.version_id = version_id;
    // Copied, not moved, because the upload below still reads the same proxy file.
    request.copy_source = true;
    request.overrides = {config->image_extensions_override, config->video_extensions_override,
                         config->audio_extensions_override};
    // Has to come before the upload, which may remove the working directory together with the
    // proxy.
    create_custom_format(api, request);
  }

  tasks::ProxyUploadArgs upload;
  upload.storage_id = storage_id.value_or(args.local_storage_id);
  upload.asset_id = asset_id;
  upload.version_id = version_id;
  upload.file_id = file_id.value_or("");
  upload.directory_path = directory_path;
  upload.filename = filename;
  upload.absolute_file_path = proxy_file;
  // The path below the working directory: "/tmp/a/out/x.mp4" with tmp_dir "/tmp/a" gives
  // "out/x.mp4".
  upload.relative_file_path = fs::relative(proxy_file, tmp_dir).string();
  // Hands the folder over to the upload task. From here on it cleans up, which is why execute_job
  // merely forgets tmp_dir after the call, on success and on a failed upload alike.
  upload.cleanup_folder = tmp_dir;
  upload.force_cleanup_folder = proxies_dir();
  upload.proxy_id = proxy_id;
  upload.start_time_code = result.start_time_code;
  upload.is_drop_frame = result.is_drop_frame;
  upload.job_id = job_id;
  upload.proxy_storage_id = config->proxy_storage_id;
  upload.job_temp_root = utils::get_root_tmp_dir(*config);
  // Three outcomes: true is done, false is a failure and throws, and no value passes as not
  // failed.
  std::optional<bool> done = tasks::upload_proxy_task_base(api, upload);
  if (done.has_value() && !*done) throw ProxyUploadFailedException("Proxy upload failed");
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Collects the arguments from three sources: the cloud's record of the transcoder, the facts about
// this agent and the configuration. The result is also what run sends to the children, through
// to_json.
agent::TranscoderPtr build_ffmpeg_transcoder(const agent::TranscoderContext& ctx) {
  const agent::TranscoderAgentFacts& a = ctx.facts;
  const Config& cfg = ctx.config;
  FfmpegArgs args;
  args.transcoder_id = utils::text_field(ctx.record, "id");
  args.transcoder_name = utils::text_field(ctx.record, "name");
  args.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  args.mount_point = a.mount_point;
  args.app_id = cfg.app_id;
  args.tarnel_url = cfg.tarnel_url;
  args.auth_token = cfg.auth_token;
  // A record without settings gives null, which the constructor takes as "nothing to override".
  args.settings = ctx.record.contains("settings") ? ctx.record["settings"] : json();
  args.local_storage_id = a.local_storage_id;
  // The constructor picks the last entry of this array, so anything but an array becomes an empty
  // one.
  args.edit_proxy_extension_transcoders = ctx.edit_proxy_records.is_array() ? ctx.edit_proxy_records : json::array();
  args.system_domain_id = ctx.system_domain_id;
  args.enable_collection_directory_mapping = a.enable_collection_directory_mapping;
  args.asset_versions_suffix = a.asset_versions_suffix;
  args.remote_storage_id = a.remote_storage_id;
  args.remote_storage_path = a.remote_storage_path;
  args.timeout = static_cast<int>(cfg.timeout);
  args.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
  args.all_scan_directories = a.all_scan_directories;
  // The configuration is copied, so the transcoder does not depend on how long the context lives.
  return std::make_shared<Ffmpeg>(std::move(args), std::make_shared<const Config>(cfg));
}

}  // namespace

// Must be called before a transcoder of this type is to be built from its record, because the
// registry gets the builder function only here.
void install_ffmpeg_transcoder() {
  (void)ffmpeg_child_registered;
  agent::register_transcoder_type(FFMPEG_TRANSCODER_TYPE, build_ffmpeg_transcoder);
}

}  // namespace tsg::transcoding
