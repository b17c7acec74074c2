// The auto-upload queue as the uploader sees it: slots, aborts and priorities.
#include "agents/transfers/queues.h"
#include "agents/transfers/queues_internal.h"

#include "core/constants.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "agents/transfers/crashing_uploads.h"

#include <algorithm>
#include <cctype>
#include "core/text.h"

namespace tsg::transfers {


namespace {
// A row whose status was never set is offered like a queued one. The parentheses keep the OR
// together when a caller appends further AND conditions.
const char* const kQueued = "(\"status\" IS NULL OR \"status\" = 'QUEUED')";

using utils::lower;

// A job id that is no UUID matches no rows instead of raising an error. `extra` is pasted into the
// SQL ahead of ORDER BY, so it must be fixed text that starts with AND and holds no placeholders.
std::vector<FileUploadModel> rows_of_job(const std::string& tarnel_job_id, const std::string& extra = "") {
  auto id = Uuid::parse(tarnel_job_id);
  if (!id) return {};
  return db.select<FileUploadModel>("WHERE \"tarnel_job_id\" = ? " + extra + " ORDER BY \"id\"", id->hex());
}

QueueLogFile log_file(const FileUploadModel& row) {
  return {row.directory_path, row.filename, row.priority, row.status.empty() ? "QUEUED" : row.status};
}
}  // namespace

ScannedFileUpload::ScannedFileUpload(std::shared_ptr<TarnelAPI> api, std::string mount_point)
    : api_(std::move(api)), mount_point_(std::move(mount_point)) {}

void ScannedFileUpload::shutdown() { transfers_log().debug("Auto-upload slot view done"); }

// This queue is filled locally, so the request for new cloud jobs is ignored. The call runs before
// offers are collected, which lets the crash cleanup act on the rows first.
void ScannedFileUpload::start_next_uploads_batch(bool) { utils::remove_crashing_file_uploads(mount_point_); }

void ScannedFileUpload::start_next_upload(FileUploadModel& upload_record) {
  upload_record.status = "AWAITING_START";
  db.atomic_save(upload_record);
}

std::vector<UploadOffer> ScannedFileUpload::offer_queued_uploads(int limit) {
  std::vector<UploadOffer> out;
  for (const auto& row : get_queued_uploads(limit)) out.push_back({row.priority, row.id});
  return out;
}

// An offer carries just the id, so the row is read again here. False means it vanished between
// offer and grant, and the caller then keeps the slot.
bool ScannedFileUpload::start_next_upload_by_id(int64_t id) {
  auto row = db.get_by_id<FileUploadModel>(id);
  if (!row) return false;
  start_next_upload(*row);
  return true;
}

// AWAITING_START counts as active because a granted row holds its slot before its upload begins;
// without it the next pass would give the same slot away twice.
int64_t ScannedFileUpload::active_uploads_num() {
  return db.query_int("SELECT COUNT(*) FROM \"fileuploadmodel\" WHERE \"status\" IN ('STARTED', 'AWAITING_START')")
      .value_or(0);
}

// The status is the sole test, so an upload really in progress would be requeued too. Call it when
// no upload of this queue is running.
void ScannedFileUpload::resolve_stuck_file_uploads() {
  for (auto& row : db.select<FileUploadModel>("WHERE \"status\" = 'STARTED' ORDER BY \"id\"")) {
    transfers_log().warning("Move STARTED upload back to the queue asset<{}> \"{}\"",
                  row.asset_id ? row.asset_id->str() : "None", row.full_path_from_storage_root());
    row.status = "QUEUED";
    db.atomic_save(row);
  }
}

// Rows still inside their delay or out of retries are passed over. Higher priority goes first and
// the lower id wins a tie: with limit 2, ids 2 (priority 1), 4 (priority 5) and 9 (priority 5)
// give 4, then 9.
std::vector<FileUploadModel> ScannedFileUpload::get_queued_uploads(int limit) {
  return db.select<FileUploadModel>(std::string("WHERE ") + kQueued +
                                        " AND \"delay_time\" < ? AND \"retry_num\" < ? "
                                        "ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?",
                                    format_datetime(utc_now()), constants::MAX_FAILED_FILE_UPLOAD_RETRY_NUM, limit);
}

int64_t ScannedFileUpload::queued_uploads_num() {
  return db.query_int("SELECT COUNT(*) FROM \"fileuploadmodel\" WHERE \"status\" = 'QUEUED'").value_or(0);
}

// Rows are found by job id alone. The cloud job is updated before the row is deleted, so if that
// update throws, the row stays. A STARTED upload is not touched.
void ScannedFileUpload::abort_waiting_local_upload_jobs_by_job_id(const std::string&, const std::string& tarnel_job_id,
                                                                  const std::string& error_message) {
  for (const auto& row : rows_of_job(tarnel_job_id, "AND \"status\" IN ('QUEUED', 'AWAITING_START')")) {
    tarnel::update_job_to_aborted(*api_, tarnel_job_id, error_message);
    transfers_log().info("{}:Upload job aborted", tarnel_job_id);
    db.atomic_delete_instance(row);
  }
}

// Rows are loaded whatever their status, so that one past waiting is logged with its state rather
// than silently skipped.
void ScannedFileUpload::change_priority_for_waiting_upload_jobs(const std::string&, const std::string& tarnel_job_id,
                                                                int64_t priority) {
  for (auto& row : rows_of_job(tarnel_job_id)) {
    if (row.status == "QUEUED" || row.status == "AWAITING_START") {
      int64_t old = row.priority;
      row.priority = priority;
      db.atomic_save(row);
      transfers_log().info("{}:Upload job priority changed from {} to {}", tarnel_job_id, old, priority);
    } else {
      transfers_log().info("{}:Upload job already {}", tarnel_job_id, lower(row.status));
    }
  }
}

std::vector<QueueLogFile> ScannedFileUpload::get_queued_files(int limit) {
  std::vector<QueueLogFile> out;
  for (const auto& row : get_queued_uploads(limit)) out.push_back(log_file(row));
  return out;
}

std::vector<QueueLogFile> ScannedFileUpload::get_started_files(int limit) {
  std::vector<QueueLogFile> out;
  for (const auto& row :
       db.select<FileUploadModel>("WHERE \"status\" IN ('AWAITING_START', 'STARTED') ORDER BY \"id\" LIMIT ?", limit))
    out.push_back(log_file(row));
  return out;
}

}  // namespace tsg::transfers
