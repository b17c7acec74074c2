// SimpleTranscoder: one child process per job, and the frame the child runs.
#include "transcoding/child_job.h"
#include "transcoding/transcoder.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"

#include <algorithm>

namespace tsg::transcoding {

using nlohmann::json;

namespace {
}  // namespace

// The keys must stay in step with from_json, which rebuilds the object from this form. An unset
// sqlite_journal_mode is written as null rather than left out.
json SimpleTranscoderArgs::to_json() const {
  return {{"app_id", app_id},
          {"tarnel_url", tarnel_url},
          {"auth_token", auth_token},
          {"mount_point", mount_point},
          {"local_storage_id", local_storage_id},
          {"transcoder_id", transcoder_id},
          {"transcoder_name", transcoder_name},
          {"settings", settings},
          {"max_allowed_jobs", max_allowed_jobs},
          {"timeout", timeout},
          {"sqlite_journal_mode", sqlite_journal_mode ? json(*sqlite_journal_mode) : json()},
          {"enable_collection_directory_mapping", enable_collection_directory_mapping},
          {"process_monitoring_supported", process_monitoring_supported},
          {"allow_access_outside_scan_directories", allow_access_outside_scan_directories},
          {"all_scan_directories", all_scan_directories}};
}

// A missing key takes the default given here, but a key that is present with an incompatible type,
// null included, makes value() throw instead of falling back.
SimpleTranscoderArgs SimpleTranscoderArgs::from_json(const json& d) {
  SimpleTranscoderArgs a;
  a.app_id = d.value("app_id", "");
  a.tarnel_url = d.value("tarnel_url", "");
  a.auth_token = d.value("auth_token", "");
  a.mount_point = d.value("mount_point", "");
  a.local_storage_id = d.value("local_storage_id", "");
  a.transcoder_id = d.value("transcoder_id", "");
  a.transcoder_name = d.value("transcoder_name", "");
  a.settings = d.value("settings", json());
  a.max_allowed_jobs = d.value("max_allowed_jobs", 5);
  a.timeout = d.value("timeout", 60);
  // The null that to_json writes for an unset mode fails the is_string test, so the optional stays
  // empty after a round trip.
  if (d.contains("sqlite_journal_mode") && d["sqlite_journal_mode"].is_string())
    a.sqlite_journal_mode = d["sqlite_journal_mode"].get<std::string>();
  a.enable_collection_directory_mapping = d.value("enable_collection_directory_mapping", false);
  a.process_monitoring_supported = d.value("process_monitoring_supported", true);
  a.allow_access_outside_scan_directories = d.value("allow_access_outside_scan_directories", false);
  a.all_scan_directories = d.value("all_scan_directories", std::vector<std::string>{});
  return a;
}

// The base class is initialised before the members, so it reads its three values from the
// parameter before the move into args. The body must therefore read from args, not from the
// moved-from parameter.
SimpleTranscoder::SimpleTranscoder(SimpleTranscoderArgs a)
    : Transcoder(a.process_monitoring_supported, a.allow_access_outside_scan_directories, a.all_scan_directories),
      args(std::move(a)) {
  transcoder_id_value = args.transcoder_id;
  // A limit of zero or below becomes 1.
  max_allowed_jobs = std::max(1, args.max_allowed_jobs);
  monitoring_timeout = args.timeout;
  settings = args.settings;
  mount_point = args.mount_point;
  db_locations = database_locations();
}

// Handles each queued row of this transcoder in a fixed order: create the cloud job, start the
// child, then hand the child over for monitoring.
void SimpleTranscoder::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                           const QueryFilters& query_filters) {
  utils::refresh_live_sub_processes_handlers();
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        // The third argument is where Vantage passes its own job guid; a child process has no such
        // external id, so it stays empty.
        create_tarnel_job(job, transcoder_id(), std::nullopt, std::nullopt);
        ChildJobStart start;
        start.process_name = args.transcoder_name.empty() ? type : args.transcoder_name;
        start.transcoder_type = type;
        // The child gets the whole argument set as JSON, together with the database locations read
        // in the constructor.
        start.transcoder_args = args.to_json();
        start.db_locations = json(db_locations);
        start.log_queue_fd = log_queue_fd;
        std::shared_ptr<utils::CustomProcess> process;
        try {
          process = start_child_job(start, job);
        } catch (const utils::ProcessStartError& e) {
          // A row left "Started" without a child would hold a slot until the
          // next start of the worker.
          transcode_log().error("{}:Failed to start transcode process: {}", job.str(), e.what());
          // The early return keeps the null process pointer from reaching the monitoring call
          // below.
          update_failed_transcode_job(api, job, std::string("Failed to start transcode process: ") + e.what());
          return;
        }
        add_process_for_monitoring(job, process->pid(), process);
      },
      std::nullopt, query_filters);
}

// Sets up signal handling and the databases before the first status update, then runs execute
// under the crash guard. Zero is returned when the guard returns normally; an exception it lets
// through leaves this method.
int SimpleTranscoder::execute_wrapper(TranscodingJobModel& job, const json& media_info_json,
                                      const json& tarnel_job_steps) {
  const std::string name = args.transcoder_name.empty() ? type : args.transcoder_name;
  utils::SignalHandler signal_handler(name + "_" + (job_id_text(job).empty() ? "None" : job_id_text(job)));
  transcode_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  init_databases(db_locations, args.sqlite_journal_mode);
  update_process_status(job, PROCESS_STATUS_STARTED);
  std::string url = args.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(args.app_id, url, args.auth_token);
  update_job_on_crash(api, job, args.mount_point,
                      [&] { execute(api, job, media_info_json, tarnel_job_steps); });
  return 0;
}

}  // namespace tsg::transcoding
