// The auto-upload queue (fileuploadmodel) as the file monitor uses it:
// queueing a closed file with its back-off, starting a row the uploader
// granted, delaying, retrying and removing rows, and the bulk-abort
// selection of the queue. The uploader's slot view is ScannedFileUpload
// (queues.h).
//
// One row per path (directory_path, filename). Statuses: QUEUED (a null
// status counts as queued) -> AWAITING_START (slot granted) -> STARTED (taken
// by the file monitor). A row whose retry_num reaches
// MAX_FAILED_FILE_UPLOAD_RETRY_NUM (10) is no longer offered and is deleted.
//
// Every write is its own transaction of main.db; rows are read and saved
// whole. Database failures throw tsg::DatabaseError. Job updates of this
// queue never raise: the queue state is written first and a cloud failure is
// logged. Any thread may call these functions (each uses its own connection).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/transfers/delete_in_bulk.h"
#include "db/models.h"

namespace tsg {
class TarnelAPI;
}

namespace tsg::transfers {

inline constexpr double AUTO_UPLOAD_BASE_DELAY_SECONDS = 60;
inline constexpr double AGGREGATED_UPLOAD_WAIT_SECONDS = 10;
inline const char* const UPLOAD_ALREADY_QUEUED_FROM_REQUEST_MESSAGE =
    "Transfer of file already queued from a user request";

// Seams of this queue. Process-wide; set before the agents run.
struct AutoUploadSeams {
  // Drops the parallel-upload chunk records of the asset's upload, of one
  // remote file when an id is given, else of the whole asset (unset: nothing).
  // Filled by install_agent_helper_hooks with the Google Cloud Storage
  // composite upload's clean-up; tests swap it.
  std::function<void(TarnelAPI* api, const std::string& asset_id, const std::optional<std::string>& remote_file_id)>
      delete_upload_chunks;
  // UTC now for delay times (unset: the system clock).
  // Tests only: they swap it for a fixed clock.
  std::function<DateTime()> utc_clock;
};
AutoUploadSeams& auto_upload_seams();

// The back-off of a row with `retry_num` earlier attempts: `delay_delta` when
// given, else 60 x 2^retry_num seconds.
double auto_upload_delay_seconds(int64_t retry_num, std::optional<double> delay_delta);

// Queues the upload of a FILE row and answers the delay in seconds. Absent
// (nothing written) for a folder row, and when a user's GENERAL upload
// request of the file's local file set to that destination is queued: the
// given job is then set SKIPPED through the job-status task (only with both
// a job id and a client). The row of the path is taken or made (retry_num 0,
// the asset and remote ids); it becomes QUEUED with delay_time = now +
// delay, the given job id (also when none), retry_num + 1 and, when
// `priority` is non-zero, that priority.
std::optional<double> queue_file_upload(const FileModel& file, const std::optional<std::string>& remote_storage_id,
                                        const std::optional<std::string>& remote_file_id,
                                        const std::optional<std::string>& remote_file_set_id,
                                        const std::optional<std::string>& tarnel_job_id,
                                        std::optional<double> delay_delta, int64_t priority, TarnelAPI* api);
// The same delay rule on a row: QUEUED, retry_num + 1, saved; answers the delay.
double retry_file_upload(FileUploadModel& file_upload, std::optional<double> delay_delta = std::nullopt);
// QUEUED again after `delay_delta` seconds; retry_num unchanged.
void delay_started_upload_for_seconds(FileUploadModel& file_upload, double delay_delta = AGGREGATED_UPLOAD_WAIT_SECONDS);

// Takes a granted row: answers its FILE row, the upload row then STARTED.
// Absent when the file row is gone (upload row deleted, job FAILED), when the
// file cannot be read now (retried with back-off, or deleted at the tenth
// attempt; job FAILED with the reason either way), or when an upload of the
// same content key runs now (`file_aggregation_keys`; delayed 10 s).
std::optional<FileModel> start_file_upload(TarnelAPI& api, const std::string& mount_point,
                                           FileUploadModel& file_upload,
                                           const std::set<std::string>& file_aggregation_keys);

// Deletes the path's row (limited to `statuses` when given) and drops the
// asset's chunk records of `remote_file_id`, else of the row's remote file;
// with neither, the asset's chunk records.
void delete_file_upload(TarnelAPI* api, const FileModel& file, const std::optional<std::string>& remote_file_id = std::nullopt,
                        const std::optional<std::vector<std::string>>& statuses = std::nullopt);
std::optional<FileUploadModel> get_file_upload(const FileModel& file);
bool file_upload_exists(const FileModel& file);
// AWAITING_START rows, priority descending then id.
std::vector<FileUploadModel> get_awaiting_file_uploads(int limit = 4);
// Sets the named columns (update_model_fields rules) of every row of the
// path in one transaction; answers the rows changed.
int update_file_upload(const FileModel& file, const nlohmann::json& data);
// Sets the upload's job FAILED with the message when it has one. Never raises.
void tarnel_file_transfer_job_failed(TarnelAPI& api, const FileUploadModel& file_upload,
                                     const std::string& error_message);
// Any row with a null, QUEUED or AWAITING_START status.
bool is_transfer_queue_has_records();
// Any row granted (AWAITING_START), or queued with its delay passed (by the
// queue's clock) and retries left: a row the upload thread may get now.
bool file_uploads_wait_for_slot();
// Whether a user upload row to that destination holds the file's local file set.
bool check_queued_transfer_request(const FileModel& file, const std::string& remote_storage_id);
// "<asset id>_<checksum>_<version id>": files with equal keys hold the same content.
std::string unique_upload_file_key(const FileModel& file);

// The bulk-abort selection of the auto-upload queue: a path keeps rows in
// that folder or below it, the status filter of the transfer queues, and a
// job-id list restricts tarnel_job_id.
class DeleteAutoUploadsInBulk : public DeleteInBulkBaseClass {
 public:
  using DeleteInBulkBaseClass::DeleteInBulkBaseClass;
  std::string queue_name() const override { return "Auto-Uploads"; }
  const TableInfo& table() const override { return FileUploadModel::table(); }
  BulkQuery build_query() override;
  int64_t calculate_progress_total() override { return keep_selected_rows(build_query()); }
  // The row's tarnel_job_id as the job-id list names it (else dashed), or empty text.
  std::string get_tarnel_job_id(const nlohmann::json& job_record) const override;
};

}  // namespace tsg::transfers
