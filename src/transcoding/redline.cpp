// The REDline transcoder: the worker's turn, the child process and its frame,
// the sub-jobs, the REDline movie and the ffmpeg stage, and the registration.
#include "transcoding/redline.h"
#include "transcoding/edit_proxy.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/queue.h"
#include "transcoding/worker_end_stopper.h"

#include "cloud/objects/common.h"
#include "cloud/objects/common_assets.h"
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
#include "media/metadata_readers.h"
#include "platform/child_entry.h"
#include "platform/child_output.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"

#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

// Maps the qt_codec setting to the number given to REDline as --QTcodec; Apple_ProRes_422_Proxy
// becomes 32. A name that is not in the table leaves the option out of the command line.
const std::map<std::string, int> REDLINE_QT_CODECS = {
    {"H264", 2},
    {"H263", 6},
    {"AVID_1080P_DNxHD_36_8-bit", 20},
    {"AVID_1080P_DNxHD_115/120_8-bit", 21},
    {"AVID_1080P_DNxHD_175/185_8-bit", 22},
    {"AVID_1080P_DNxHD_175/185_10-bit", 23},
    {"AVID_720P_DNxHD_60/75_8-bit", 24},
    {"AVID_720P_DNxHD_90/110_8-bit", 25},
    {"AVID_720P_DNxHD_90/110_10-bit", 26},
    {"AVID_720P_DNxHD_120/145_8-bit", 27},
    {"AVID_720P_DNxHD_185/220_8-bit", 28},
    {"AVID_720P_DNxHD_185/220_10-bit", 29},
    {"Apple_ProRes_422_HQ", 0},
    {"Apple_ProRes_422", 1},
    {"Apple_ProRes_4444", 30},
    {"Apple_ProRes_422_LT", 31},
    {"Apple_ProRes_422_Proxy", 32},
};
// Maps the format setting to the --format number. Without a setting, create_transcode_cmdline
// looks up "Apple ProRes" and so passes 201.
const std::map<std::string, int> REDLINE_FORMATS = {{"QT transcode", 11}, {"Apple ProRes", 201}};

namespace {

// The registration below and start_job_child in run() both use this name; it is how the child
// process finds its function.
inline constexpr const char* REDLINE_CHILD_ENTRY = "transcode_redline_job";
// Seconds between two checks, during a running export, that the file record and the asset still
// exist.
inline constexpr double REDLINE_RECORD_CHECK_INTERVAL = 60;

const logging::Logger& rl_log() {
  static const auto& logger = logging::get_logger(REDLINE_WORKER_NAME);
  return logger;
}

// One clock serves the progress throttling and the idle limit of run_redline_cmdline, so a
// replaced clock moves both together.
double rl_clock() {
  if (redline_seams().clock) return redline_seams().clock();
  return utils::monotonic_seconds();
}

std::string rl_last_chars(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

// A line that is not valid UTF-8 is replaced as a whole by a message naming the first bad byte:
// "ab" followed by byte 0xff gives byte 0xff in position 2. Log, JSON and cloud texts built from
// the output thus get valid text.
std::string rl_decoded_line(const std::string& line) {
  if (auto at = utils::invalid_utf8_at(line); at != std::string::npos)
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8",
                       static_cast<unsigned char>(line[at]), at);
  return line;
}

// For the log only: parts are joined by spaces without quoting, so a path containing a space is
// not one word here. The process itself is started from the list.
std::string rl_join(const Command& cmd) {
  std::string text;
  for (const auto& part : cmd) text += (text.empty() ? "" : " ") + part;
  return text;
}

// The job's `metadata` as a map (a JSON text is read; anything else: empty).
json rl_metadata_of(const json& tarnel_job) {
  if (!tarnel_job.is_object() || !tarnel_job.contains("metadata")) return json::object();
  const json& m = tarnel_job["metadata"];
  if (m.is_object()) return m;
  if (m.is_string()) {
    // Parsing with exceptions off gives a discarded value for bad text; that is no object, so it
    // ends as the empty map below.
    json parsed = json::parse(m.get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return json::object();
}

// Runs in the child process. It rebuilds the configuration, the arguments and the database paths
// from the JSON that run() wrote, opens the databases and reads the job row again by id. The keys
// read with at() must match those written in run(); a missing one throws.
int rl_child_entry(const json& start) {
  Config config = Config::from_json(start.at("config"));
  Redline transcoder(RedlineArgs::from_json(start.at("args")), std::make_shared<const Config>(config));
  // The constructor filled this cache from database_locations() of the present process; it is
  // emptied so that only the paths sent by the worker count.
  transcoder.db_locations_cache.clear();
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) transcoder.db_locations_cache[name] = where.get<std::string>();
  // Has to come before the first use of db, which is the row lookup on the next step.
  Transcoder::init_databases(transcoder.db_locations_cache, config.sqlite_journal_mode);
  auto job = db.get_by_id<TranscodingJobModel>(start.at("job_row_id").get<int64_t>());
  if (!job) {
    rl_log().warning("redline row {} is gone", start.at("job_row_id").get<int64_t>());
    // The row may have been deleted between the start and this lookup, for example by an abort
    // action. There is nothing left to do, so the child ends with success.
    return 0;
  }
  return transcoder.execute_wrapper(*job);
}

// The registration is a side effect of initialising this constant, so the entry needs no explicit
// call in the program's start code.
const bool rl_child_registered = utils::register_child_entry(REDLINE_CHILD_ENTRY, rl_child_entry);

}  // namespace

// ---- edit-proxy store --------------------------------------------------------------------

EditProxyTarget EditProxyTarget::from_settings(const json& s) {
  // Only the fields that come from the transcoder's settings are filled here. The mount point, the
  // local storage id and the collection mapping are added by the Redline constructor.
  EditProxyTarget t;
  t.upload_storage_id = utils::optional_string_field(s, "edit_proxy_upload_storage_id");
  t.upload_storage_path = utils::optional_string_field(s, "edit_proxy_upload_storage_path");
  t.local_storage_path = utils::optional_string_field(s, "edit_proxy_local_storage_path").value_or("");
  t.delete_after_upload = s.is_object() && s.contains("delete_after_upload") && utils::json_truthy(s["delete_after_upload"]);
  return t;
}

// One instance for the whole process: what is set here affects later calls of both functions
// below.
EditProxyStoreSeams& edit_proxy_store_seams() {
  static EditProxyStoreSeams seams;
  return seams;
}

std::optional<StoredEditProxy> store_edit_proxy(TarnelAPI& api, const Config& config, const EditProxyTarget& target,
                                                const TranscodingJobModel& job, const std::string& proxy_path,
                                                const std::string& filename, bool overwrite,
                                                const std::optional<std::string>& job_id) {
  auto& seams = edit_proxy_store_seams();
  // A store function set in the seams replaces the whole operation, so no handler is built.
  if (seams.store) return seams.store(api, config, target, job, proxy_path, filename, overwrite, job_id);
  // The configuration outlives the call; the handler only borrows it.
  SimpleEditProxyHandler handler(target.mount_point, target.local_storage_id, target.upload_storage_id,
                                 target.upload_storage_path, target.local_storage_path,
                                 target.enable_collection_directory_mapping,
                                 std::shared_ptr<const Config>(&config, [](const Config*) {}),
                                 target.delete_after_upload);
  const auto record =
      handler.store_transcode_result_as_edit_proxy(api, job, proxy_path, filename, overwrite, false, job_id);
  // No record means that nothing was stored; create_redline_proxy_file then goes on with the movie
  // in the working directory.
  if (!record) return std::nullopt;
  return StoredEditProxy{record->directory_path, record->filename};
}

std::string edit_proxy_destination_name(const std::string& filename, const std::string& suffix,
                                        const std::optional<std::string>& extension) {
  if (edit_proxy_store_seams().destination_name) return edit_proxy_store_seams().destination_name(filename, suffix, extension);
  return SimpleEditProxyHandler::get_destination_edit_proxy_filename(filename, suffix, extension);
}

RedlineSeams& redline_seams() {
  static RedlineSeams seams;
  return seams;
}

// ---- arguments ----------------------------------------------------------------------

json RedlineArgs::to_json() const {
  // The form in which the arguments travel to the child process; from_json must read the same
  // keys, since a field left out here silently becomes its default there. The auth token is
  // included because the child opens its own TarnelAPI.
  return {{"transcoder_id", transcoder_id},
          {"max_allowed_jobs", max_allowed_jobs},
          {"settings", settings},
          {"mount_point", mount_point},
          {"app_id", app_id},
          {"tarnel_url", tarnel_url},
          {"auth_token", auth_token},
          {"redline_options", redline_options},
          {"local_storage_id", local_storage_id},
          {"system_domain_id", system_domain_id},
          {"enable_collection_directory_mapping", enable_collection_directory_mapping},
          {"timeout", timeout},
          {"process_monitoring_supported", process_monitoring_supported},
          {"allow_access_outside_scan_directories", allow_access_outside_scan_directories},
          {"all_scan_directories", all_scan_directories}};
}

// A missing key takes the default given here, while a key whose value has the wrong type throws.
// Settings default to a null JSON, which the readers of settings check for with is_object().
RedlineArgs RedlineArgs::from_json(const json& d) {
  RedlineArgs a;
  a.transcoder_id = d.value("transcoder_id", "");
  a.max_allowed_jobs = d.value("max_allowed_jobs", 5);
  a.settings = d.value("settings", json());
  a.mount_point = d.value("mount_point", "");
  a.app_id = d.value("app_id", "");
  a.tarnel_url = d.value("tarnel_url", "");
  a.auth_token = d.value("auth_token", "");
  a.redline_options = d.value("redline_options", json::object());
  a.local_storage_id = d.value("local_storage_id", "");
  a.system_domain_id = d.value("system_domain_id", "");
  a.enable_collection_directory_mapping = d.value("enable_collection_directory_mapping", false);
  a.timeout = d.value("timeout", 60);
  a.process_monitoring_supported = d.value("process_monitoring_supported", true);
  a.allow_access_outside_scan_directories = d.value("allow_access_outside_scan_directories", false);
  a.all_scan_directories = d.value("all_scan_directories", std::vector<std::string>{});
  return a;
}

// The base class is initialised before the members, so it still reads a whole; after that a has
// been moved from and the body must use args.
Redline::Redline(RedlineArgs a, std::shared_ptr<const Config> cfg)
    : Transcoder(a.process_monitoring_supported, a.allow_access_outside_scan_directories, a.all_scan_directories),
      args(std::move(a)),
      config(std::move(cfg)) {
  type = REDLINE_TRANSCODER_TYPE;
  transcoder_id_value = args.transcoder_id;
  // Zero or a negative setting becomes 1.
  max_allowed_jobs = std::max(1, args.max_allowed_jobs);
  monitoring_timeout = args.timeout;
  settings = args.settings;
  mount_point = args.mount_point;
  db_locations_cache = database_locations();
  // Takes the path found by the lookup, else the configured text as it stands, else the bare name
  // redline.
  redline_binary = utils::get_redline_utility_path(config->redline_binary).value_or(config->redline_binary.value_or("redline"));
  proxy_resolution = config->proxy_resolution;
  proxy_bitrate = config->proxy_bitrate;
  // The inner Ffmpeg carries out the second stage of a Redline job. It is called directly from
  // execute() in the same process, one job at a time, and shares the storage, the access rules and
  // the configuration of this transcoder.
  FfmpegArgs fa;
  fa.max_allowed_jobs = 1;
  fa.mount_point = args.mount_point;
  fa.app_id = args.app_id;
  fa.tarnel_url = args.tarnel_url;
  fa.auth_token = args.auth_token;
  fa.local_storage_id = args.local_storage_id;
  fa.system_domain_id = args.system_domain_id;
  fa.enable_collection_directory_mapping = args.enable_collection_directory_mapping;
  fa.timeout = args.timeout;
  fa.process_monitoring_supported = args.process_monitoring_supported;
  fa.allow_access_outside_scan_directories = args.allow_access_outside_scan_directories;
  fa.all_scan_directories = args.all_scan_directories;
  ffmpeg = std::make_unique<Ffmpeg>(std::move(fa), config);
  ffmpeg->proxy_resolution = proxy_resolution;
  // This assignment replaces the whole target, so the fields that are not part of the settings
  // have to be set after it.
  edit_proxy_handler = EditProxyTarget::from_settings(settings);
  edit_proxy_handler.enable_collection_directory_mapping = args.enable_collection_directory_mapping;
  edit_proxy_handler.mount_point = args.mount_point;
  edit_proxy_handler.local_storage_id = args.local_storage_id;
}

Redline::~Redline() = default;

// ---- the worker's turn ----------------------------------------------------------------

void Redline::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                  const QueryFilters& query_filters) {
  (void)rl_child_registered;
  utils::refresh_live_sub_processes_handlers();
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        // The cloud job has to exist before the child starts, because get_subjob_ids there reads
        // it by the row's cloud job id.
        create_tarnel_job(job, transcoder_id(), std::nullopt, job.filename + " [Redline]");
        json locations = json::object();
        for (const auto& [name, where] : db_locations_cache) locations[name] = where;
        // The child shares no objects with the worker, so all it needs goes along as JSON. Of the
        // job only the row id is sent, and the child reads the current row itself.
        json start = {{"config", config->to_json()}, {"args", args.to_json()}, {"databases", locations},
                      {"job_row_id", job.id}};
        // REDline and ffmpeg stay in the child's group, which goes as a
        // whole once the child has ended.
        start_job_child(job, REDLINE_CHILD_ENTRY, std::move(start), REDLINE_WORKER_NAME, log_queue_fd, rl_log(),
                        [&](const std::string& error) { update_failed_transcode_job(api, job, error); });
      },
      std::nullopt, query_filters);
}

// Creates the waiting cloud job that shows the ffmpeg stage. The parent id handed in by
// get_subjob_ids is the parent of the Redline job, so the two jobs stand side by side under it;
// without a parent the field is not sent.
json Redline::create_ffmpeg_subjob(TarnelAPI& api, const TranscodingJobModel& job,
                                   const std::optional<std::string>& parent_id) {
  json further = {{"progress_processed", 0}, {"progress_total", 100}};
  if (parent_id) further["parent_id"] = *parent_id;
  return create_tarnel_trascode_job(api, job.filename, job.asset_id.str(), transcoder_id(), args.local_storage_id,
                                    job.file_id.str(), 5, std::nullopt, c::TARNEL_JOB_STATUS_WAITING, further);
}

// Only the message is cut, to 500 bytes; the leading hint comes on top of that.
std::string Redline::get_redline_error_message(const std::string& exc_message) {
  return "Confirm the transcoder is generating a proxy in the correct format.\nError message: " +
         exc_message.substr(0, 500);
}

// Makes a job for a later part of a split clip use the first part. For A001_C002_003.R3D the root
// is a001_c002 and the part 003, so the folder is searched for a001_c002.r3d and then
// a001_c002_001.r3d, ignoring case. A name without a three-digit part is left as it is.
void Redline::validate_redline_filename(const std::string& mount_point, TranscodingJobModel& job) {
  static const std::regex part_re(R"(^(.*)_([0-9]{3}).[rR]3[dD]$)");
  std::smatch m;
  if (!std::regex_match(job.filename, m, part_re)) {
    rl_log().info("failed to parse file name {}", job.filename);
    return;
  }
  if (m[2].str() == "001") {
    rl_log().info("{}:using first file from a sequence", job.filename);
    return;
  }
  const std::string root = utils::lower(m[1].str());
  const fs::path dir = fs::path(mount_point) / job.directory_path;
  std::vector<std::string> names;
  std::error_code ec;
  // An unreadable folder ends the loop through the error code instead of throwing; with no names
  // found the job keeps its file name.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  // Names that differ only in case match the same wanted name; sorting makes the choice the same
  // on each run.
  std::sort(names.begin(), names.end());
  for (const std::string& wanted : {root + ".r3d", root + "_001.r3d"}) {
    for (const auto& name : names) {
      if (utils::lower(name) != wanted) continue;
      // Takes the name as spelled on disk, not the lowered form, and saves it to the row, so that
      // the command line, the output name and the upload all use the first part.
      job.filename = name;
      db.atomic_save(job);
      rl_log().info("Transcoding 001 file: {}", name);
      return;
    }
  }
  rl_log().warning("_001.r3d file not found for {}", job.filename);
}

// Returns the ffmpeg job id first and the Redline job id second. A restarted job reuses the ffmpeg
// job of its earlier run when the cloud still returns it; otherwise a new one is created and noted
// in both the row's spec and the cloud job's metadata.
std::pair<std::string, std::string> Redline::get_subjob_ids(TarnelAPI& api, TranscodingJobModel& job) {
  const std::string redline_id = job_id_text(job);
  json redline_job = api.get_tarnel_job(redline_id);
  std::optional<std::string> parent_id = utils::optional_string_field(redline_job, "parent_id");
  json metadata = rl_metadata_of(redline_job);
  // The start of a restarted row writes the job's metadata anew: the row's
  // `spec` column keeps the sub-job too.
  const json spec = job.spec ? json::parse(*job.spec, nullptr, false) : json();
  // Candidates in the order they are tried: the cloud metadata, then the row. The same id may be
  // in both.
  std::vector<std::string> known;
  if (auto id = utils::optional_string_field(metadata, "ffmpeg_job_id")) known.push_back(*id);
  if (auto id = utils::optional_string_field(spec, "ffmpeg_job_id")) known.push_back(*id);
  for (const auto& old : known) {
    try {
      // Called only to see whether the job can still be read; an exception moves on to the next
      // candidate.
      api.get_tarnel_job(old);
      // True when the id came from the row's spec and the metadata lost it or names another job;
      // the metadata is then brought back in line.
      if (!metadata.contains("ffmpeg_job_id") || metadata["ffmpeg_job_id"] != old) {
        metadata["ffmpeg_job_id"] = old;
        tarnel::update_job(api, redline_id, {{"metadata", metadata}});
      }
      return {old, redline_id};
    } catch (const std::exception& e) {
      rl_log().warning("{}:Failed to get old job: {}", redline_id, e.what());
    }
  }
  json sub = create_ffmpeg_subjob(api, job, parent_id);
  const std::string ffmpeg_id = utils::text_field(sub, "id");
  // The row is written before the cloud: if the metadata update below throws, the next run still
  // finds this sub-job in spec and does not create a second one.
  update_job_spec(job, {{"ffmpeg_job_id", ffmpeg_id}});
  metadata["ffmpeg_job_id"] = ffmpeg_id;
  tarnel::update_job(api, redline_id, {{"metadata", metadata}});
  return {ffmpeg_id, redline_id};
}

// Frame around execute() in the child: it opens the cloud connection, sets up the reaction to the
// worker's end, finds the sub-job, turns exceptions into job statuses and removes the working
// directory.
int Redline::execute_wrapper(TranscodingJobModel& job) {
  const std::string id = job_id_text(job);
  utils::SignalHandler signal_handler(std::string("redline_") + (id.empty() ? "None" : id));
  rl_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  update_process_status(job, PROCESS_STATUS_STARTED);
  std::string url = args.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(args.app_id, url, args.auth_token);
  // The worker's end reaches this child as SIGTERM: REDline and ffmpeg go
  // with the child's group rather than write on into a folder being deleted.
  WorkerEndStopper stopper(signal_handler, [&] {
    rl_log().warning("{}:redline job stopped: its worker ended", id.empty() ? "None" : id);
    // A negative pid signals the whole group. This is done only when the child leads its own
    // group; otherwise the signal would also hit processes that belong to whoever started it.
    if (::getpgrp() == ::getpid()) ::kill(-::getpgrp(), SIGKILL);
    // Reached when the group was not killed, since the signal above would have ended this process
    // too. 143 is 128 plus 15, the usual exit code for SIGTERM.
    std::_Exit(143);
  });
  const std::string temp_root = utils::get_root_tmp_dir(*config);
  update_job_on_crash(api, job, args.mount_point, [&] {
    // Declared outside the try block so that the handlers can see them. If get_subjob_ids throws,
    // both are still empty and the status loops update nothing.
    std::string ffmpeg_id, redline_id;
    try {
      std::tie(ffmpeg_id, redline_id) = get_subjob_ids(api, job);
      execute(api, job, redline_id, ffmpeg_id);
    } catch (const SkipTranscodeError& e) {
      // A skip is an expected outcome: both jobs are marked and the exception ends here, so
      // update_job_on_crash does not see it.
      for (const auto& j : {redline_id, ffmpeg_id})
        if (!j.empty()) tarnel::update_tarnel_job_to_skipped(api, j, {{"error_message", cut_job_text(e.what())}});
    } catch (const std::exception& e) {
      const std::string message = get_redline_error_message(e.what());
      for (const auto& j : {redline_id, ffmpeg_id})
        if (!j.empty()) tarnel::update_ongoing_job_to_failed(api, j, cut_job_text(message));
      // The folder goes before the exception is passed on, as the cleanup after
      // update_job_on_crash may not be reached then. Clearing tmp_dir keeps that cleanup from
      // deleting it twice.
      if (!tmp_dir.empty()) delete_dir(tmp_dir, temp_root);
      tmp_dir.clear();
      throw;
    }
  });
  // Catches the ways out of execute() that return early and leave the folder in place, such as too
  // little space or a failed ffmpeg stage.
  if (!tmp_dir.empty()) delete_dir(tmp_dir, temp_root);
  tmp_dir.clear();
  // Also the result after a skip or a handled ffmpeg failure; the outcome is told by the cloud
  // jobs, not by the exit code.
  return 0;
}

// Runs the two stages in order: REDline turns the clip into a movie, then ffmpeg makes the
// keyframes and the proxy from that movie and uploads them. Checks that can end the job come
// before the costly work. Failures of the ffmpeg result or the upload are handled here, other
// exceptions by execute_wrapper.
void Redline::execute(TarnelAPI& api, TranscodingJobModel& job, const std::string& redline_tarnel_job_id,
                      const std::string& ffmpeg_tarnel_job_id) {
  // Comes first because it may change job.filename, from which the clip path and the output names
  // are built.
  validate_redline_filename(args.mount_point, job);
  const std::string asset_id = job.asset_id.str();
  const std::string version_id = job.version_id ? job.version_id->str() : "";
  // Must stand before the removal below, or a skipped asset would lose the proxy that the skip is
  // meant to keep.
  if (skip_transcode_job(api, job))
    throw SkipTranscodeError("Asset has closed proxy. Issue a manual re-transcode to overwrite existing proxy.");
  tarnel::remove_asset_keyframes_and_proxies(api, asset_id, version_id);
  // Tests the destination of the edit proxy before any transcoding starts; without a local storage
  // path there is nothing to test.
  if (!edit_proxy_handler.local_storage_path.empty())
    raise_on_inaccesible_file_destination((fs::path(args.mount_point) / edit_proxy_handler.local_storage_path).string(),
                                          all_scan_directories, allow_access_outside_scan_directories);

  const std::string root = utils::get_root_tmp_dir(*config);
  utils::makedirs(root, 0700);
  std::string pattern = (fs::path(root) / "redline_XXXXXX").string();
  // mkdtemp writes the generated name over the XXXXXX in the buffer, so pattern holds the real
  // path afterwards.
  if (!::mkdtemp(pattern.data())) throw TranscoderError("Could not create a working directory in " + root);
  // Set as soon as the folder exists, so that an exception from here on finds it in
  // execute_wrapper and removes it.
  tmp_dir = pattern;
  rl_log().info("Created temp directory: {}", tmp_dir);
  const std::string clip = (fs::path(args.mount_point) / job.directory_path / job.filename).string();
  // Too little space counts as aborted, not failed. Both cloud jobs get the text, the row is
  // deleted, and the folder is left for execute_wrapper to remove.
  if (!validate_temp_dir(clip, tmp_dir, nullptr, std::nullopt)) {
    const std::string text = fmt::format("Temporary working directory has insufficient space \"{}\"", clip);
    tarnel::update_job_to_aborted(api, redline_tarnel_job_id, text);
    tarnel::update_job_to_aborted(api, ffmpeg_tarnel_job_id, text);
    delete_job(job);
    return;
  }

  // The reply to the status change is the job record, which supplies the creator for the metadata
  // tags and the ffmpeg stage; "undefined" stands in when the field is missing.
  json started = api.update_tarnel_job(redline_tarnel_job_id, {{"status", c::TARNEL_JOB_STATUS_STARTED}});
  const std::string created_by = utils::text_field(started, "created_by", "undefined");

  // ffmpeg_input is the full path of the movie in the working directory. It is absent when the
  // movie was stored as an edit proxy; then the name and directory in proxy_file point to the
  // stored copy.
  auto [proxy_file, ffmpeg_input] = create_redline_proxy_file(api, job, redline_tarnel_job_id, tmp_dir, created_by);

  tarnel::update_tarnel_job_to_finished(api, redline_tarnel_job_id, c::TARNEL_JOB_STATUS_FINISHED,
                                        {{"progress_processed", 100}});
  tarnel::update_job(api, job_id_text(job), {{"progress_processed", 50}});
  tarnel::update_job(api, ffmpeg_tarnel_job_id, {{"status", c::TARNEL_JOB_STATUS_STARTED}});

  FfmpegRunResult result = ffmpeg->create_keyframes_and_proxy(
      proxy_file.value("filename", ""), proxy_file.value("directory_path", ""), ffmpeg_input, ffmpeg_tarnel_job_id,
      api, asset_id, version_id, job.file_id.str(), job.storage_id.str(), nullptr, get_ffmpeg_info(), created_by,
      true);
  // A failed result is not an exception, so statuses, row and ffmpeg folder are dealt with here.
  // With skip_job_update set the ffmpeg job is left alone, while the row's own job is failed in
  // either case.
  if (result.failed()) {
    const std::string text = result.failure_text();
    if (!result.skip_job_update) tarnel::update_job_to_failed(api, ffmpeg_tarnel_job_id, cut_job_text(text));
    tarnel::update_job_to_failed(api, job_id_text(job), cut_job_text(text));
    delete_job(job);
    rl_log().error("{}", text);
    if (!ffmpeg->tmp_dir.empty()) delete_dir(ffmpeg->tmp_dir, root);
    ffmpeg->tmp_dir.clear();
    return;
  }
  try {
    ffmpeg->upload_ffmpeg_proxy_and_keyframes(api, asset_id, job.filename, job.directory_path, result, std::nullopt,
                                              std::nullopt, job.file_id.str(), version_id, job.storage_id.str(),
                                              job_id_text(job));
    tarnel::update_tarnel_job_to_finished(api, job_id_text(job), c::TARNEL_JOB_STATUS_FINISHED,
                                          {{"progress_processed", 100}});
    tarnel::update_tarnel_job_to_finished(api, ffmpeg_tarnel_job_id, c::TARNEL_JOB_STATUS_FINISHED,
                                          {{"progress_processed", 100}});
  } catch (const ProxyUploadFailedException& e) {
    // Only a failed upload is handled here. The code after the block still runs, so the row is
    // deleted and the job does not start again from it.
    tarnel::update_job_to_failed(api, job_id_text(job), e.what());
    tarnel::update_job_to_failed(api, ffmpeg_tarnel_job_id, e.what());
  }
  ffmpeg->tmp_dir.clear();  // the upload task owns the ffmpeg folder
  // The REDline movie is no longer needed once the upload call is over, as ffmpeg works in a
  // folder of its own.
  delete_dir(tmp_dir, root);
  tmp_dir.clear();
  delete_job(job);
}

// Finds the RMD file that belongs to a clip: its stem has to be the beginning of the clip's name,
// ignoring case. For A001_C002_001.R3D both A001.RMD and A001_C002.RMD match; the last in name
// order, A001_C002.RMD, is taken. An unreadable folder gives no file.
std::optional<std::string> Redline::find_rmd_file(const std::string& directory, const std::string& clip_filename) {
  const std::string clip = utils::lower(clip_filename);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (utils::lower(p.extension().string()) != ".rmd") continue;
    if (!it->is_regular_file(ec)) continue;
    const std::string stem = utils::lower(p.stem().string());
    // A stem longer than the clip name never matches, since compare then sees two texts of
    // different length.
    if (clip.compare(0, stem.size(), stem) == 0) names.push_back(p.filename().string());
  }
  if (names.empty()) return std::nullopt;
  // Name order, so that the choice is the same on every run.
  std::sort(names.begin(), names.end());
  return (fs::path(directory) / names.back()).string();
}

// Runs REDline and says where its movie is. The first value holds directory and file name, the
// second the full path, which is left out once the movie is stored as an edit proxy. A failed run
// throws after the cloud job has been marked.
std::pair<json, std::optional<std::string>> Redline::create_redline_proxy_file(TarnelAPI& api,
                                                                               const TranscodingJobModel& job,
                                                                               const std::string& redline_tarnel_job_id,
                                                                               const std::string& dir,
                                                                               const std::string& created_by) {
  // Must be built in the same way as the --o value in create_transcode_cmdline, because the movie
  // is looked for under this name plus .mov.
  const std::string output_name = fs::path(job.filename).stem().string() + config->edit_proxy_suffix;
  const std::string clip_dir = (fs::path(args.mount_point) / job.directory_path).string();
  const std::optional<std::string> rmd = find_rmd_file(clip_dir, job.filename);
  // create_transcode_cmdline reads the member for --outDir, so it is set before the command is
  // built.
  tmp_dir = dir;
  Command cmd = create_transcode_cmdline(job, rmd);
  RedlineRunResult run = run_redline_cmdline(cmd, redline_tarnel_job_id, api, job.asset_id.str(), job.directory_path,
                                             job.filename);
  if (run.returncode != 0) {
    rl_log().error("Redline failed to transcode file");
    const std::string message = get_redline_error_message(run.stderr_text);
    try {
      tarnel::update_job(api, redline_tarnel_job_id,
                         {{"status", c::TARNEL_JOB_STATUS_FAILED}, {"error_message", cut_job_text(message)}});
    } catch (const APIException& e) {
      // A 404 means that the cloud job is gone and there is no status left to set; the transcoding
      // error below is then still the one that is thrown.
      if (e.status_code != 404) throw;
    }
    throw TranscoderError(message);
  }
  const std::string movie_name = output_name + ".mov";
  const std::string movie = (fs::path(dir) / movie_name).string();
  const json& s = settings;
  if (s.is_object() && s.contains("keep_redline_proxy") && utils::json_truthy(s["keep_redline_proxy"])) {
    // The tags go into the movie before it is stored, so the stored copy carries them.
    set_tarnel_premiere_metadata_tags(dir, args.system_domain_id, redline_tarnel_job_id, job.asset_id.str(),
                                      created_by, movie, "PPRO_PROXY", ffmpeg->web_app_hostname);
    try {
      auto stored = store_edit_proxy(api, *config, edit_proxy_handler, job, movie, movie_name, false,
                                     redline_tarnel_job_id);
      if (stored)
        return {json{{"directory_path", stored->directory_path}, {"filename", stored->filename}}, std::nullopt};
    } catch (const TranscoderError& e) {
      // Failing to store the edit proxy does not fail the job: it is logged, and the movie in the
      // working directory goes to ffmpeg as if nothing were to be kept.
      rl_log().error("{}:Failed to store the edit proxy: {}", redline_tarnel_job_id, e.what());
    }
  }
  return {json{{"directory_path", dir}, {"filename", movie_name}}, movie};
}

// Reads the second number of REDline's frame line as a fraction and returns whole percent, rounded
// down: "Export Job frame complete. 12 0.5" gives 50. Other lines give no value.
std::optional<int> Redline::get_redline_progress(const std::string& status) {
  static const std::regex re(R"(Export Job frame complete. ([\d]+) ([\d.]+))");
  std::smatch m;
  if (!std::regex_search(status, m, re)) return std::nullopt;
  try {
    return static_cast<int>(std::stod(m[2].str()) * 100);
  } catch (const std::exception&) {
    // The pattern also accepts text such as a lone dot, for which stod throws; such a line counts
    // as no progress.
    return std::nullopt;
  }
}

// Starts REDline and follows its output line by line until it closes, falls silent for too long or
// shows an OpenCL error. Progress lines drive the cloud updates and the check that the file still
// exists. The result carries the exit code and, on failure, the end of the output as error text.
RedlineRunResult Redline::run_redline_cmdline(const Command& cmd, const std::optional<std::string>& job_id,
                                              TarnelAPI& api, const std::string& asset_id,
                                              const std::string& directory_path, const std::string& filename) {
  // A line with one of these texts ends the run at once, whatever REDline would have returned. The
  // trailing part takes the rest of the line into the error message.
  static const std::regex opencl_re(
      R"((Error: OCL Stage1 Soft - OCL Stage1 Soft|Error: Failed to create compute program!).*)");
  rl_log().info("Running redline with command: {}", rl_join(cmd));
  // The pipeline's end (also by an error) kills what still runs.
  Pipeline pipeline = construct_pipeline(cmd, true, std::nullopt);
  std::string kept;
  std::optional<int> last_progress;
  std::optional<double> last_record_check, last_patch;
  std::optional<RedlineRunResult> early;
  FfmpegLineSplitter splitter;
  auto handle_line = [&](const std::string& raw) {
    const std::string text = rl_decoded_line(raw);
    rl_log().debug("{}", text);
    // Trimmed with each line, so a long export keeps only the last COMMAND_OUTPUT_KEPT bytes in
    // memory.
    kept = rl_last_chars(kept + text + "\n", COMMAND_OUTPUT_KEPT);
    std::smatch m;
    if (std::regex_search(text, m, opencl_re)) {
      rl_log().error("{}", text);
      // Returning false after the kill stops the following; the stored early result later replaces
      // the exit code of the killed process.
      pipeline.kill();
      RedlineRunResult r;
      r.returncode = 1;
      r.stderr_text = m[0].str();
      r.stdout_text = kept;
      early = r;
      return false;
    }
    auto progress = get_redline_progress(text);
    // Lines without progress, or repeating the last percentage, stop here, so the checks and
    // updates below run only when the value changes.
    if (!progress || (last_progress && *last_progress == *progress)) return true;
    last_progress = progress;
    const double now_s = rl_clock();
    if (!last_record_check || now_s - *last_record_check >= REDLINE_RECORD_CHECK_INTERVAL) {
      last_record_check = now_s;
      // The cloud is asked about the asset only if the local record is missing or re-ingested, and
      // both must hold to end the job. The exception leaves the function, and the pipeline's
      // destructor ends REDline.
      if (file_record_missing_or_re_ingested(directory_path, filename, job_id, asset_id) &&
          asset_missing(api, asset_id, job_id))
        throw TranscoderError("File record missing/re-ingested and related asset was removed.");
    }
    if (job_id && (!last_patch || now_s - *last_patch >= c::TRANSCODING_JOB_UPDATE_INTERVAL)) {
      // Noted before the call, so a failing update also waits a full interval before the next try.
      // The first progress value is sent at once, as no time is stored yet.
      last_patch = now_s;
      try {
        tarnel::update_job(api, *job_id, {{"status", c::TARNEL_JOB_STATUS_STARTED},
                                          {"progress_processed", std::min(*progress, 90)}});
      } catch (const std::exception& e) {
        rl_log().debug("could not update job {}: {}", *job_id, e.what());
      }
    }
    return true;
  };
  bool go_on = true;
  utils::ChildOutputFollow follow;
  follow.idle_limit_seconds = redline_seams().idle_limit.value_or(SUBPROCESS_IDLE_TIME_LIMIT);
  follow.longest_wait_ms = 1000;
  follow.clock = rl_clock;
  const utils::ChildOutputEnd end =
      utils::follow_child_output(pipeline.output_fd(), follow, [&](const char* data, std::size_t size) {
        splitter.feed(data, size, [&](const std::string& line) {
          // One chunk of data may hold several lines; after a line has ended the run, the rest of
          // the chunk is ignored.
          if (go_on) go_on = handle_line(line);
        });
        return go_on;
      });
  if (end == utils::ChildOutputEnd::idle) {
    rl_log().warning("{} was killed, no output for {} seconds", pipeline.last_pid(), follow.idle_limit_seconds);
    pipeline.kill();
  }
  // Hands over a last line that came without a line break, unless the run was already stopped.
  if (go_on) splitter.finish([&](const std::string& line) {
    if (go_on) go_on = handle_line(line);
  });
  RedlineRunResult result;
  // Also called after a kill, so that the process is waited for before an early result is
  // returned.
  result.returncode = pipeline.wait();
  if (early) return *early;
  if (result.returncode != 0) result.stderr_text = kept;
  return result;
}

// Builds the argument list for one clip. It reads tmp_dir for --outDir, so the working directory
// must be set first. Options that are not configured are left out, which leaves the choice to
// REDline.
Command Redline::create_transcode_cmdline(const TranscodingJobModel& job,
                                          const std::optional<std::string>& rmd_file_full_path) const {
  const std::string input = (fs::path(args.mount_point) / job.directory_path / job.filename).string();
  const std::string output = fs::path(job.filename).stem().string() + config->edit_proxy_suffix;
  Command cmd = {redline_binary, "--i", input, "--o", output, "--outDir", tmp_dir};
  const json& o = args.redline_options;
  // A null value counts as not set. A string is taken as it is and other values in their JSON
  // form, so the number 1 becomes the argument 1.
  auto option = [&](const char* key) -> std::optional<std::string> {
    if (!o.is_object() || !o.contains(key) || o[key].is_null()) return std::nullopt;
    return o[key].is_string() ? o[key].get<std::string>() : o[key].dump();
  };
  if (auto gpu = option("gpu_platform")) cmd.insert(cmd.end(), {"--gpuPlatform", *gpu});
  // An export preset replaces the codec, format and size options, and a preset file is passed only
  // together with a preset.
  if (auto preset = option("export_preset")) {
    cmd.insert(cmd.end(), {"--exportPreset", *preset});
    if (auto file = option("preset_file")) cmd.insert(cmd.end(), {"--presetFile", *file});
  } else {
    if (auto codec = utils::optional_string_field(settings, "qt_codec"))
      if (auto it = REDLINE_QT_CODECS.find(*codec); it != REDLINE_QT_CODECS.end())
        cmd.insert(cmd.end(), {"--QTcodec", std::to_string(it->second)});
    const std::string format = utils::optional_string_field(settings, "format").value_or("Apple ProRes");
    if (auto it = REDLINE_FORMATS.find(format); it != REDLINE_FORMATS.end())
      cmd.insert(cmd.end(), {"--format", std::to_string(it->second)});
    cmd.insert(cmd.end(), {"--resizeX", "1280", "--resizeY", "720"});
  }
  // Each usable entry gets its own flag: the list 0, "1", "x" gives --openclDeviceIndexes 0
  // --openclDeviceIndexes 1, and "x" is dropped.
  if (settings.is_object() && settings.contains("opencl_device_indexes") && settings["opencl_device_indexes"].is_array()) {
    for (const auto& entry : settings["opencl_device_indexes"]) {
      std::optional<long long> n;
      if (entry.is_number_integer()) {
        n = entry.get<long long>();
      } else if (entry.is_string()) {
        const std::string t = entry.get<std::string>();
        static const std::regex int_re(R"(\s*[-+]?\d+\s*)");
        // The whole text has to match, which keeps out "1a"; stoll alone would read that as 1.
        if (std::regex_match(t, int_re)) n = std::stoll(t);
      }
      if (n) cmd.insert(cmd.end(), {"--openclDeviceIndexes", std::to_string(*n)});
    }
  }
  if (rmd_file_full_path) cmd.insert(cmd.end(), {"--useRMD", *rmd_file_full_path});
  return cmd;
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Builds a Redline from the storage's transcoder record, the agent's facts and the configuration.
// The preset and GPU options come from the configuration, the codec and format from the record's
// settings.
agent::TranscoderPtr build_redline_transcoder(const agent::TranscoderContext& ctx) {
  const agent::TranscoderAgentFacts& a = ctx.facts;
  const Config& cfg = ctx.config;
  RedlineArgs args;
  args.transcoder_id = utils::text_field(ctx.record, "id");
  args.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  // Looked up with contains() first, because reading a missing key of a const JSON object with []
  // is not allowed.
  args.settings = ctx.record.contains("settings") ? ctx.record["settings"] : json();
  args.mount_point = a.mount_point;
  args.app_id = cfg.app_id;
  args.tarnel_url = cfg.tarnel_url;
  args.auth_token = cfg.auth_token;
  // Only configured values are added; a key that is missing here makes create_transcode_cmdline
  // leave out the matching option.
  json options = json::object();
  if (cfg.redline_export_preset) options["export_preset"] = *cfg.redline_export_preset;
  if (cfg.redline_preset_file) options["preset_file"] = *cfg.redline_preset_file;
  if (cfg.redline_gpu_platform) options["gpu_platform"] = *cfg.redline_gpu_platform;
  args.redline_options = options;
  args.local_storage_id = a.local_storage_id;
  args.system_domain_id = ctx.system_domain_id;
  args.enable_collection_directory_mapping = a.enable_collection_directory_mapping;
  args.timeout = static_cast<int>(cfg.timeout);
  args.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
  args.all_scan_directories = a.all_scan_directories;
  // The configuration is copied into shared ownership, so the transcoder does not depend on how
  // long ctx lives.
  return std::make_shared<Redline>(std::move(args), std::make_shared<const Config>(cfg));
}

}  // namespace

// Makes the type known to the agent, which can then build Redline objects from records of that
// type; it has to run before such records are turned into transcoders.
void install_redline_transcoder() {
  (void)rl_child_registered;
  agent::register_transcoder_type(REDLINE_TRANSCODER_TYPE, build_redline_transcoder);
}

}  // namespace tsg::transcoding
