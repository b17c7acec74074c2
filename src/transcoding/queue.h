// The local transcoding queue: the query helpers over TranscodingJobModel rows
// of main.db, the cloud transcode job of a local job, the duplicate rule and
// the bulk delete of transcoding jobs.
//
// Every write is a short transaction of its own; rows are re-read before they
// are deleted, and deleting a row that is already gone is harmless, since the
// worker, its child jobs, the status updater and the file worker all write
// the table. Log lines go to the logger "transcode".
//
// Errors: database failures throw tsg::DatabaseError; cloud failures
// tsg::APIException unless a function says it logs them.
#pragma once

#include "cloud/job_status_task.h"
#include "cloud/objects/bulk_delete.h"
#include "db/models.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::transcoding {

// ---- rows ----------------------------------------------------------------------
// Reloads the row; deletes it when it still has the caller's asset and file
// (else logs and keeps it); then deletes the child's process-status key.
void delete_job(const TranscodingJobModel& job);
std::vector<TranscodingJobModel> get_transcoder_jobs_queued(const std::string& transcoder_id, int limit,
                                                            const QueryFilters& query_filters = {});
int64_t get_transcoder_jobs_started_count(const std::string& transcoder_id, const QueryFilters& query_filters = {});
std::vector<TranscodingJobModel> get_transcoder_jobs_started(const std::string& transcoder_id);
bool queued_transcoder_jobs_exists();
std::vector<TranscodingJobModel> get_file_transcoder_jobs(const FileModel& file_model);
std::vector<TranscodingJobModel> get_file_transcoder_jobs_by_path(const std::string& directory_path,
                                                                  const std::string& filename);
void delete_old_failed_transcoder_jobs();
// Deletes the first "Started" row of the cloud job and transcoder; false for
// an empty job id or when no row was there.
bool update_started_jobs_by_tarnel_job_id(const std::string& tarnel_job_id, const std::string& transcoder_id);
// The first other "Started" or "Upload" row of the same transcoder, asset and version.
std::optional<TranscodingJobModel> first_ongoing_transcode_on_same_asset(const TranscodingJobModel& job);
// "Transcode queue size: N" and the blocks of queued and running paths.
void log_transcode_job_queue_state(const std::vector<std::string>& transcoder_ids);
// A status task row for the job's cloud job, run on the next task pass.
void schedule_remove_transcode_job_update(const TranscodingJobModel& job, const std::string& new_status,
                                          const std::string& error_message);

// ---- cloud jobs ------------------------------------------------------------------
// Settings of the cloud's internal service addresses that go into `action_context`.
inline constexpr const char* TRANSCODE_SERVICE_ADDRESS = "http://transcode-service";
inline constexpr const char* FILES_SERVICE_ADDRESS = "http://files-service";

nlohmann::json get_transcode_job_metadata(const std::string& transcoder_id, const std::string& storage_id,
                                          const std::string& file_id,
                                          const std::optional<std::string>& transcoder_job_id = std::nullopt,
                                          bool started = false);
// POSTs a TRANSCODE job on the asset and returns the created record. `further`
// fields (error_message, progress_total, parent_id, ...) are sent as they are.
nlohmann::json create_tarnel_trascode_job(TarnelAPI& api, const std::string& title, const std::string& asset_id,
                                          const std::string& transcoder_id, const std::string& storage_id,
                                          const std::string& file_id, int64_t priority = 5,
                                          const std::optional<std::string>& transcoder_job_id = std::nullopt,
                                          const std::string& status = "WAITING",
                                          const nlohmann::json& further = nlohmann::json::object());

// The job-status task (cloud/job_status_task.h): runs the job update now; a
// 5xx or a lost connection leaves a retry row, a 4xx is raised only with
// `raise_on_4xx`.
using tasks::update_job_status_task;
// The status task for the row's cloud job (4xx raised), then for each cloud
// job whose parent is that job.
void update_transcode_jobs_status(TarnelAPI& api, const TranscodingJobModel& job, const std::string& status,
                                  const std::optional<std::string>& error_message = std::nullopt);

// ---- transcoders of the storage -----------------------------------------------------
// False for the preview transcoders and for a row whose transcoder is one of
// `storage_transcoders`; otherwise logs and answers true.
bool is_transcoder_removed(const TranscodingJobModel& job, const std::vector<agent::TranscoderPtr>& storage_transcoders);

// What the duplicate rule looks at of the file and the request.
struct DuplicateRequest {
  std::string transcoder_id;  // the given transcoder's id
  std::string local_storage_id;
  std::string file_id;   // the file's cloud file id
  std::string asset_id;  // the file's asset id
  std::string directory_path;
  std::string filename;
  std::optional<std::string> job_id;  // the new cloud job
  int64_t priority = 5;
  bool requested_from_tarnel = false;
};
// The duplicate rule: the file's "Queued" rows of the same transcoder take the
// request (new priority, new cloud job, the old WAITING cloud job ABORTED);
// true when one was found and nothing is to be queued. Rows in any other
// status are not looked at, so a new request never hides behind a running or
// ended job.
bool existing_transcoding_jobs_priority_raised(TarnelAPI& api, const DuplicateRequest& request,
                                               const std::vector<agent::TranscoderPtr>& storage_transcoders);

// ---- bulk delete -----------------------------------------------------------------------
class DeleteTranscodesInBulk : public transfers::DeleteInBulkBaseClass {
 public:
  DeleteTranscodesInBulk(std::shared_ptr<TarnelAPI> api, std::string deletion_job_id, std::string path,
                         std::string job_status, std::vector<std::string> job_ids,
                         std::optional<std::string> transcoder_id = std::nullopt);
  std::string queue_name() const override { return "Transcodes"; }
  const TableInfo& table() const override { return TranscodingJobModel::table(); }
  transfers::BulkQuery build_query() override;
  int64_t calculate_progress_total() override { return keep_selected_rows(build_query()); }
  std::string get_tarnel_job_id(const nlohmann::json& job_record) const override;

  std::optional<std::string> transcoder_id;
};

}  // namespace tsg::transcoding
