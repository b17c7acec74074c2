// The local transfer queues of the downloader and the uploader: loading the
// cloud's transfers-to and transfers-from queues into main.db, granting slots
// by priority, the abort and change-priority agent actions, and the rows that
// a crash left in STARTED.
//
// Statuses of every queue row: QUEUED (waiting for a slot) -> AWAITING_START
// (slot granted) -> STARTED (taken by a worker; for auto-uploads by the file
// monitor). A slot is a row in AWAITING_START or STARTED.
//
// Every insert, update and delete is its own transaction; rows are read and
// saved whole. Each thread uses its own connection of the database handles
// (db/database.h). Cloud failures throw tsg::APIException and database failures
// tsg::utils::DatabaseError unless a function says it logs them.
//
// Threads: a handler object belongs to the loop thread that built it; the
// uploader's loader thread only inserts rows and acknowledges cloud entries.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/job_status_task.h"
#include "db/models.h"

namespace tsg {
class TarnelAPI;
}

namespace tsg::transfers {

inline constexpr int QUEUE_POLL_PAGE = 100;       // records read per poll
inline constexpr int AGENT_ACTIONS_LIMIT = 100;   // actions of each type per pass
inline constexpr int QUEUE_LOG_LIMIT = 50;
inline constexpr double QUEUE_LOG_INTERVAL_SECONDS = 30;
inline const char* const JOB_ALREADY_QUEUED_MESSAGE = "Transfer of this fileset is already queued";

// Seams to modules built later. Process-wide; set before the agents run.
struct QueueSeams {
  // The loader's pause when the upload queue is full (unset: sleeps).
  // Tests only: they swap it for no pause.
  std::function<void(double seconds)> loader_sleeper;
};
QueueSeams& queue_seams();

// The job-status task (cloud/job_status_task.h).
using tasks::update_job_status_task;

// A row's log record: the folder and name that the queue logs show.
struct QueueLogFile {
  std::string directory_path;
  std::string filename;
  int64_t priority = 5;
  std::string status;
};

// The record's `priority` when it is an integer, else 5.
int64_t record_priority(const nlohmann::json& record);

// ---- downloads --------------------------------------------------------------

// The download queue (downloadrequestmodel) of one storage.
class FileSetDownload {
 public:
  FileSetDownload(std::shared_ptr<TarnelAPI> api, std::string storage_id);

  // Inserts a QUEUED row for the record (a row that exists already is logged
  // "%s:Transfer already in the queue: %s"), then acknowledges the cloud entry
  // with `completed` false, moving the TRANSFER_TO_QUEUE cursor unless
  // `update_last_id` is false. A failed insert throws before any
  // acknowledgement, so the entry comes again.
  void create_download_request(const nlohmann::json& transfer_record, bool update_last_id = true);
  // One page of the transfers-to queue after the cursor, in the order
  // received. Errors end the poll with "Error requesting download jobs from
  // tarnel: %s"; what was done stays done.
  void load_downloads();
  // Polls when asked, then moves up to `batch_size` QUEUED rows (priority
  // descending, then id) to AWAITING_START. Returns the number moved.
  int start_next_downloads_batch(int batch_size, bool request_new_tarnel_jobs);

  int64_t total_downloads_num();
  int64_t active_downloads_num();
  int64_t queued_downloads_num();
  std::vector<DownloadRequestModel> get_queued_downloads(int limit);
  std::vector<DownloadRequestModel> get_started_downloads();

  void resolve_stuck_file_downloads();
  void abort_waiting_local_download_jobs_by_job_id(const std::string& transfer_id, const std::string& tarnel_job_id,
                                                   const std::string& error_message);
  void change_priority_for_waiting_download_jobs(const std::string& transfer_id, const std::string& tarnel_job_id,
                                                 int64_t priority);

  TarnelAPI& api() { return *api_; }
  const std::string& storage_id() const { return storage_id_; }

 private:
  std::shared_ptr<TarnelAPI> api_;
  std::string storage_id_;
};

// Every row in AWAITING_START, in table order (the downloader's worker reads it).
std::vector<DownloadRequestModel> get_awaiting_requested_file_set_downloads();
QueueLogFile get_download_request_file(const DownloadRequestModel& download_request);

// One scheduling view over the download queue; built anew at every pass.
class DownloadsHandler {
 public:
  DownloadsHandler(std::shared_ptr<TarnelAPI> api, std::string storage_id);

  std::vector<std::unique_ptr<FileSetDownload>> download_handlers;
  std::optional<std::chrono::steady_clock::time_point> last_logged_datetime;

  // One scheduling pass; true while at least one download holds a slot.
  bool start_downloads(int max_downloads_number, bool request_new_tarnel_jobs);
  int64_t get_active_downloads_sum();
  int64_t get_total_downloads_sum();
  int64_t queued_downloads_sum();
  void resolve_stuck_downloads();
  void handle_agent_actions__abort_download_jobs(int limit = AGENT_ACTIONS_LIMIT);
  void handle_agent_actions__change_priority(int limit = AGENT_ACTIONS_LIMIT);
  std::vector<DownloadRequestModel> get_queued_downloads(int limit = QUEUE_LOG_LIMIT);
  void log_queued_downloads();

 private:
  std::string storage_id_;
};

// ---- uploads ----------------------------------------------------------------

// A queued row offered for a slot.
struct UploadOffer {
  int64_t priority = 5;
  int64_t id = 0;
};

// What the uploader's pass needs of each of its two queues.
class UploadQueueHandler {
 public:
  virtual ~UploadQueueHandler() = default;
  virtual const char* queue_label() const = 0;
  virtual void shutdown() = 0;
  virtual void start_next_uploads_batch(bool request_new_tarnel_jobs) = 0;
  // Queued rows in this queue's own order, at most `limit`.
  virtual std::vector<UploadOffer> offer_queued_uploads(int limit) = 0;
  // Grants the row with that id (AWAITING_START); false when it is gone.
  virtual bool start_next_upload_by_id(int64_t id) = 0;
  virtual int64_t active_uploads_num() = 0;
  virtual int64_t queued_uploads_num() = 0;
  virtual void resolve_stuck_file_uploads() = 0;
  virtual void abort_waiting_local_upload_jobs_by_job_id(const std::string& transfer_id,
                                                         const std::string& tarnel_job_id,
                                                         const std::string& error_message) = 0;
  virtual void change_priority_for_waiting_upload_jobs(const std::string& transfer_id,
                                                       const std::string& tarnel_job_id, int64_t priority) = 0;
  virtual std::vector<QueueLogFile> get_queued_files(int limit) = 0;
  virtual std::vector<QueueLogFile> get_started_files(int limit) = 0;
};

// The user upload queue (uploadrequestmodel) with its loader thread.
class FileSetUploadRequest : public UploadQueueHandler {
 public:
  FileSetUploadRequest(std::shared_ptr<TarnelAPI> api, std::string storage_id);
  ~FileSetUploadRequest() override;

  const char* queue_label() const override { return "user uploads"; }
  // Joins the loader thread for up to `join_timeout_seconds` (900), logging
  // "Joining request more jobs thread. Timeout: 15 minutes", then
  // "Request jobs thread is stuck!" when it still runs (it is then left
  // behind, detached).
  void shutdown() override;
  double join_timeout_seconds = 900;

  // The duplicate test, the insert and the acknowledgement. A record whose
  // transfer id is queued already is only logged and acknowledged again.
  void create_upload_request(const nlohmann::json& transfer_record, bool update_last_id = true);
  // Starts the loader thread unless the previous one still runs; true when started.
  bool load_uploads();
  // The loader's body (the 2000-row stop, one page, create_upload_request
  // per record). Errors end the run and are logged.
  void load_uploads_target();
  bool loader_running() const { return loader_running_->load(); }

  void start_next_uploads_batch(bool request_new_tarnel_jobs) override;
  void start_next_upload(UploadRequestModel& upload_record);
  std::vector<UploadOffer> offer_queued_uploads(int limit) override;
  bool start_next_upload_by_id(int64_t id) override;
  int64_t total_uploads_num();
  std::vector<UploadRequestModel> get_queued_uploads(int limit);
  int64_t queued_uploads_num() override;
  int64_t active_uploads_num() override;
  std::vector<UploadRequestModel> get_started_uploads();
  void resolve_stuck_file_uploads() override;
  void abort_waiting_local_upload_jobs_by_job_id(const std::string& transfer_id, const std::string& tarnel_job_id,
                                                 const std::string& error_message) override;
  void change_priority_for_waiting_upload_jobs(const std::string& transfer_id, const std::string& tarnel_job_id,
                                               int64_t priority) override;
  std::vector<QueueLogFile> get_queued_files(int limit) override;
  std::vector<QueueLogFile> get_started_files(int limit) override;

 private:
  std::shared_ptr<TarnelAPI> api_;
  std::string storage_id_;
  std::thread load_more_jobs_thread;
  std::shared_ptr<std::atomic<bool>> loader_running_ = std::make_shared<std::atomic<bool>>(false);
};

std::vector<UploadRequestModel> get_awaiting_requested_file_set_uploads();
QueueLogFile get_upload_request_file(const UploadRequestModel& upload_request);
// Whether an auto-upload row exists for the first local file of the file set
// (same asset, folder and name) to that destination.
bool check_queued_ingest_upload(const std::string& original_file_set_id, const std::string& destination_storage_id);
// Whether a user upload row of that destination and original file set holds,
// in its record, each of the given settings with an equal value. False when
// either id is empty. `exclude_transfer_id` leaves that transfer's own row out.
bool check_duplicate_transfer_request(const std::string& destination_storage_id,
                                      const std::string& original_file_set_id, const nlohmann::json& settings,
                                      const std::string& exclude_transfer_id = "");

// The slot view of the auto-upload queue (fileuploadmodel) for the uploader.
class ScannedFileUpload : public UploadQueueHandler {
 public:
  ScannedFileUpload(std::shared_ptr<TarnelAPI> api, std::string mount_point);

  const char* queue_label() const override { return "auto uploads"; }
  void shutdown() override;
  // Deletes every row whose retry_num reached 10.
  void start_next_uploads_batch(bool request_new_tarnel_jobs) override;
  void start_next_upload(FileUploadModel& upload_record);
  std::vector<UploadOffer> offer_queued_uploads(int limit) override;
  bool start_next_upload_by_id(int64_t id) override;
  int64_t active_uploads_num() override;
  // STARTED rows go back to QUEUED.
  void resolve_stuck_file_uploads() override;
  // Rows whose status is null or QUEUED, whose delay passed and whose
  // retry_num is below 10; priority descending, then id.
  std::vector<FileUploadModel> get_queued_uploads(int limit);
  int64_t queued_uploads_num() override;
  void abort_waiting_local_upload_jobs_by_job_id(const std::string& transfer_id, const std::string& tarnel_job_id,
                                                 const std::string& error_message) override;
  void change_priority_for_waiting_upload_jobs(const std::string& transfer_id, const std::string& tarnel_job_id,
                                               int64_t priority) override;
  std::vector<QueueLogFile> get_queued_files(int limit) override;
  std::vector<QueueLogFile> get_started_files(int limit) override;

 private:
  std::shared_ptr<TarnelAPI> api_;
  std::string mount_point_;
};

// One scheduling view over the user queue and, with `upload_files`, the
// auto-upload queue; built anew at every pass.
class UploadsHandler {
 public:
  UploadsHandler(std::shared_ptr<TarnelAPI> api, std::string storage_id, std::string mount_point, bool upload_files);

  std::unique_ptr<FileSetUploadRequest> file_set_upload_request_handler;
  std::unique_ptr<ScannedFileUpload> scanned_file_upload_handler;
  // The first, and the second after it when `upload_files` is on.
  std::vector<UploadQueueHandler*> upload_handlers;
  std::optional<std::chrono::steady_clock::time_point> last_logged_datetime;

  void shutdown();
  // One scheduling pass; true while at least one upload of either queue holds
  // a slot. Granted auto-upload rows wake the file monitor's upload thread.
  bool start_uploads(int max_uploads_number, bool request_new_tarnel_jobs);
  // Rows the last start_uploads granted, of each queue.
  int granted_user_uploads = 0;
  int granted_auto_uploads = 0;
  void resolve_stuck_uploads();
  // The merged offers: (offer, handler index), priority descending, then
  // handler index, then id; at most `upload_slots`.
  std::vector<std::pair<UploadOffer, size_t>> get_queued_uploads(int upload_slots);
  void handle_agent_actions__abort_upload_jobs(int limit = AGENT_ACTIONS_LIMIT);
  void handle_agent_actions__change_priority(int limit = AGENT_ACTIONS_LIMIT);
  std::vector<QueueLogFile> get_queued_files(int limit = QUEUE_LOG_LIMIT);
  int64_t queued_upload_sum();
  int64_t get_active_uploads_sum();
  void log_queued_uploads();
  std::vector<QueueLogFile> get_started_files(int limit = QUEUE_LOG_LIMIT);
  void log_started_uploads(int64_t active_uploads_count);
};

}  // namespace tsg::transfers
