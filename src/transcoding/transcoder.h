// The transcoder frame: how queued jobs are handed out within a transcoder's
// slots, how a failed or crashed job is cleaned up and reported to its cloud
// job, and how the transcode worker watches the child process of each job.
//
// Every transcoder of a storage is a Transcoder (registered in
// transcoding/transcoder_registry.h by its type). The transcode worker calls
// handle_process_monitoring() and run() once per scheduling cycle, the status
// updater calls update(). All of it runs on the owning agent's loop thread;
// the static reporting functions may run in any process (child jobs use them).
//
// Rows are TranscodingJobModel rows of main.db (`tsg::db`); process-status
// keys live in the shared cache of cache.db (`tsg::db_cache`).
//
// Errors: database failures throw tsg::DatabaseError; cloud failures
// tsg::APIException, except where a function says it logs them.
#pragma once

#include "transcoding/transcoder_registry.h"
#include "db/models.h"
#include "transcoding/errors.h"
#include "transcoding/selection.h"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
class Config;
}  // namespace tsg

namespace tsg::utils {
class CustomProcess;
}

namespace tsg::logging {
class Logger;
}

namespace tsg::transcoding {


// Texts sent to cloud jobs and job steps are cut to this many characters.
inline constexpr size_t JOB_ERROR_TEXT_LIMIT = 1000;
std::string cut_job_text(const std::string& text);

// Indexes of the three steps of an edge job (only edge jobs have steps): the
// metadata step is the edge worker's, the other two the transcoder's.
inline constexpr size_t EDGE_JOB_METADATA_STEP = 0;
inline constexpr size_t EDGE_JOB_TRANSCODE_STEP = 1;
inline constexpr size_t EDGE_JOB_UPLOAD_STEP = 2;

// The process-status value of a child that got going.
inline constexpr const char* PROCESS_STATUS_STARTED = "started";
inline constexpr const char* PROCESS_STATUS_PENDING = "pending";

// One monitored child process. `row_id` ties the child to its row as well, so
// that a row without a cloud job is also reaped when its child dies or hangs.
struct JobCustomHandler {
  std::string job_id;  // the cloud job id as text ("None" without one)
  pid_t pid = 0;
  double start_time = 0;  // wall-clock seconds
  std::string status = PROCESS_STATUS_PENDING;
  int64_t row_id = 0;
  std::string transcoder_id;
  std::shared_ptr<utils::CustomProcess> process;  // null for a child registered by pid only
  // "job_id/pid/start_time/status"
  std::string str() const;
};

// A condition ANDed to the queue queries (SQL over the transcoding job table
// with its bound text values), such as the unmounted-folder filter.
struct QueryFilter {
  std::string sql;
  std::vector<std::string> params;
};
using QueryFilters = std::vector<QueryFilter>;

// The start callback of the transcode worker (create_tarnel_job): the row
// becomes "Started" with its cloud job STARTED. Arguments: row, transcoder
// id, transcoder job id, job title.
using StartCallback = std::function<void(TranscodingJobModel& job, const std::string& transcoder_id,
                                         const std::optional<std::string>& transcoder_job_id,
                                         const std::optional<std::string>& job_title)>;

// The text of a row's cloud job id ("" without one).
std::string job_id_text(const TranscodingJobModel& job);

// Seams of the frame to modules that fill them (process-wide).
struct TranscoderSeams {
  // Drops the cached media information of an absolute path or URL (unset: nothing).
  // Filled from the MediaInfo cache by install_metadata_stage_seams, when
  // still unset (transcode agents, the file monitor and the job children).
  std::function<void(const std::string& path_or_url)> drop_mediainfo_cache;
  // Deletes a directory left by a failed job (unset: delete_dir of the helpers).
  // No module is to fill it: the default is the guarded delete of the
  // transcoder helpers. Left for tests; none sets it today.
  std::function<void(const std::string& dir, const std::optional<std::string>& job_temp_root)> delete_dir;
  // Wall clock in seconds (tests move it; unset: the system clock).
  // Tests only.
  std::function<double()> now;
};
TranscoderSeams& transcoder_seams();

class Transcoder : public agent::TranscoderObject, public PatternedTranscoder {
 public:
  explicit Transcoder(bool process_monitoring_supported = false, bool allow_access_outside_scan_directories = false,
                      std::vector<std::string> all_scan_directories = {});
  ~Transcoder() override;

  // --- fields ---------------------------------------------------------------
  std::string type = "unknown";
  std::optional<std::string> transcoder_id_value;
  int max_allowed_jobs = 5;
  bool job_process_monitoring_supported = false;
  std::vector<JobCustomHandler> job_proc_custom_handlers;
  std::vector<std::string> all_scan_directories;
  bool allow_access_outside_scan_directories = false;
  std::optional<nlohmann::json> job_warnings;
  nlohmann::json settings;  // the cloud transcoder's settings (null when none)
  std::string mount_point;
  // Seconds a child may take to report "started" (configuration key `timeout`).
  int monitoring_timeout = 60;

  std::string transcoder_type() const override { return type; }
  std::string transcoder_id() const override { return transcoder_id_value.value_or(""); }
  const nlohmann::json& transcoder_settings() const override { return settings; }

  // --- scheduling -------------------------------------------------------------
  // remove_finished_processes then remove_stuck_processes(monitoring_timeout,
  // TRANSCODE_RETRY_LOCAL_LIMIT), when monitoring is on and children are registered.
  void handle_process_monitoring(TarnelAPI& api);
  // Starts the transcoder's queued jobs (once per scheduling cycle).
  virtual void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                   const QueryFilters& query_filters) = 0;
  // External transcoders poll their running jobs here; default nothing.
  virtual void update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs, const std::string& mount_point);

  // The slot rule: calls `start` with each row to start, in order. Free slots
  // are max_allowed_jobs minus this transcoder's "Started" rows, unless
  // `jobs_to_start` is given. A row of an asset and version that already has a
  // "Started" or "Upload" row is passed over; a row the cloud already settled
  // is deleted. Cloud errors of the settled check propagate.
  void get_queued_transcoder_jobs(TarnelAPI& api, const std::string& transcoder_id,
                                  const std::function<void(TranscodingJobModel&)>& start,
                                  std::optional<int> jobs_to_start = std::nullopt,
                                  const QueryFilters& query_filters = {});
  // When the cloud already settled the job: logs, deletes the row, true.
  static bool skip_handled_transcode_job(TarnelAPI& api, TranscodingJobModel& job);
  // The slot rule's check of one queued row: true when it goes without a
  // start (default: skip_handled_transcode_job).
  virtual bool queued_job_handled(TarnelAPI& api, TranscodingJobModel& job) { return skip_handled_transcode_job(api, job); }

  // --- failures and reporting --------------------------------------------------
  virtual void handle_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                           const std::optional<std::string>& tmp_dir, const std::string& error_message,
                                           const std::string& mount_point, bool is_edge_transcode = false,
                                           const std::optional<std::string>& job_temp_root = std::nullopt);
  struct CrashGuardOptions {
    bool is_edge_transcode = false;
    bool activate_asset_version = true;
    std::optional<std::string> tmp_dir;
    std::optional<std::string> job_temp_root;
  };
  // The crash guard around `work` on one job. A TranscoderError ends here (the
  // row "Failed", the cloud job FAILED); an APIException does the same and is
  // raised again unless its status is 404 or 403; any other error is reported
  // the same way and raised again. The asset version goes ACTIVE in every case.
  void update_job_on_crash(TarnelAPI& api, TranscodingJobModel& job, const std::string& mount_point,
                           const std::function<void()>& work, const CrashGuardOptions& options);
  void update_job_on_crash(TarnelAPI& api, TranscodingJobModel& job, const std::string& mount_point,
                           const std::function<void()>& work) {
    update_job_on_crash(api, job, mount_point, work, CrashGuardOptions{});
  }

  // Sets one step of the cloud job; an empty map without steps, beyond them,
  // or on a cloud error (logged).
  static nlohmann::json update_transcode_tarnel_job_step(TarnelAPI& api, const TranscodingJobModel& job,
                                                         const nlohmann::json& job_steps, size_t index = 0,
                                                         const std::string& status = "DONE",
                                                         const std::optional<std::string>& message = std::nullopt);
  // Row "Failed"; cloud job SKIPPED / FAILED (when the row has one).
  static nlohmann::json update_skipped_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                                     const std::optional<std::string>& error_message = std::nullopt,
                                                     const nlohmann::json& job_steps = nullptr,
                                                     size_t failed_job_step_index = 0);
  static nlohmann::json update_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                                    const std::optional<std::string>& error_message = std::nullopt,
                                                    const nlohmann::json& job_steps = nullptr,
                                                    size_t failed_job_step_index = 0);
  // The reporting rule: end statuses through the job status task run now,
  // others by a PATCH; a settled cloud job keeps its status; steps are set
  // whatever. Returns the job as read (empty map on a failed read; cloud
  // errors are logged, not raised).
  static nlohmann::json update_transcode_job_status(TarnelAPI& api, const TranscodingJobModel& job,
                                                    const std::optional<std::string>& new_job_status = std::nullopt,
                                                    const std::optional<std::string>& new_job_step_status = std::nullopt,
                                                    const std::optional<std::string>& error_message = std::nullopt,
                                                    const nlohmann::json& job_steps = nullptr,
                                                    size_t failed_job_step_index = 0);

  // The existing-proxy rule: true when the job was skipped (row deleted, cloud
  // job SKIPPED) because the version already has a usable proxy.
  static bool skip_transcode_job(TarnelAPI& api, TranscodingJobModel& job);
  // Deletes the path's queued preview rows (ffmpeg, then ImageMagick previews).
  static void remove_any_preview_jobs(const std::string& directory_path, const std::string& filename);

  // --- child processes -----------------------------------------------------------
  void add_process_for_monitoring(const TranscodingJobModel& job, pid_t process_pid,
                                  std::shared_ptr<utils::CustomProcess> process = nullptr);
  void remove_finished_processes(TarnelAPI& api);
  void remove_stuck_processes(TarnelAPI& api, int timeout, int retry_limit = 2);
  // In the child: writes its process-status key (when monitoring is on).
  void update_process_status(const TranscodingJobModel& job, const std::string& status);
  // Deletes the key of the calling process.
  static void delete_process_status(const TranscodingJobModel& job);
  static std::optional<std::string> read_process_status(const std::string& job_id, pid_t process_pid);
  static std::string process_status_key(const std::string& job_id, pid_t process_pid);

  // Reopens the database set in a child: database file name to location.
  static void init_databases(const std::map<std::string, std::string>& locations,
                             const std::optional<std::string>& journal_mode);
  // The locations of this process's database set.
  static std::map<std::string, std::string> database_locations();

  // The value of `field_name` in `settings`; absent when not there.
  std::optional<nlohmann::json> get_optional_settings_field(const std::string& field_name) const;

  // Merges `data` into the row's JSON spec and saves the row.
  static void update_job_spec(TranscodingJobModel& job, const nlohmann::json& data);

 protected:
  double now() const;
  // Starts the child of `job` and watches it: `entry` with `start_data`,
  // named `name`, a daemon that leads its own process group (what it starts
  // ends with that group) and inherits the log queue when `log_queue_fd` is
  // set. A start that fails is logged to `log` as
  // "<job>:Failed to start transcode process: <error>", then `on_failure` gets
  // "Failed to start transcode process: <error>" and the answer is null.
  std::shared_ptr<utils::CustomProcess> start_job_child(
      const TranscodingJobModel& job, const std::string& entry, nlohmann::json start_data, const std::string& name,
      int log_queue_fd, const logging::Logger& log, const std::function<void(const std::string& error_message)>& on_failure);
  // Whether the handler's child still runs.
  bool handler_alive(JobCustomHandler& handler) const;
};

// Logs the time a command took when the scope ends ("stats:...").
class TranscodeProfile {
 public:
  TranscodeProfile(std::vector<std::string> cmd, std::string source, std::string transcoder_name);
  ~TranscodeProfile();

 private:
  std::vector<std::string> cmd_;
  std::string source_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

// What a SimpleTranscoder is built from; it crosses to the child process whole.
struct SimpleTranscoderArgs {
  std::string app_id;
  std::string tarnel_url;
  std::string auth_token;  // secret: travels only in the child's start data
  std::string mount_point;
  std::string local_storage_id;
  std::string transcoder_id;
  std::string transcoder_name;
  nlohmann::json settings;
  int max_allowed_jobs = 5;
  int timeout = 60;
  std::optional<std::string> sqlite_journal_mode;
  bool enable_collection_directory_mapping = false;
  bool process_monitoring_supported = true;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> all_scan_directories;
  nlohmann::json to_json() const;
  static SimpleTranscoderArgs from_json(const nlohmann::json& data);
};

// Transcoders whose whole job is one `execute` in a child process.
class SimpleTranscoder : public Transcoder {
 public:
  explicit SimpleTranscoder(SimpleTranscoderArgs args);

  SimpleTranscoderArgs args;
  std::map<std::string, std::string> db_locations;

  // Reaps finished children, then for each row to start: start callback,
  // child process named after the transcoder, registration for monitoring.
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // The child-job frame (in the child): logging, databases, "started", own
  // client, then `execute` inside the crash guard. Returns the exit code.
  virtual int execute_wrapper(TranscodingJobModel& job, const nlohmann::json& media_info_json = nullptr,
                              const nlohmann::json& tarnel_job_steps = nullptr);
  virtual void execute(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& media_info,
                       const nlohmann::json& tarnel_job_steps) = 0;
};

// Builds a SimpleTranscoder of `type` in a child from its arguments.
using SimpleTranscoderFactory = std::function<std::unique_ptr<SimpleTranscoder>(const SimpleTranscoderArgs&)>;
bool register_simple_transcoder_child(const std::string& type, SimpleTranscoderFactory factory);
std::optional<SimpleTranscoderFactory> find_simple_transcoder_child(const std::string& type);

}  // namespace tsg::transcoding
