// The download queue: loading the transfers-to queue, slots, actions, stuck rows.
#include "agents/transfers/queues.h"
#include "agents/transfers/queue_actions.h"
#include "agents/transfers/queues_internal.h"

#include "core/constants.h"
#include "core/exceptions.h"
#include "cloud/objects/job.h"
#include "cloud/objects/storage.h"
#include "cloud/tarnel_api.h"

#include <algorithm>
#include <cctype>
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::transfers {

using nlohmann::json;

namespace {
// The double quotes belong to the SQL identifier, since the name is pasted into the query text as
// it stands.
const char* const kTable = "\"downloadrequestmodel\"";

using utils::lower;

// `where` is a complete clause including the WHERE keyword, or empty to count the whole table. It
// goes into the SQL unbound, so pass only literals written in the code. A query without a value
// counts as 0.
int64_t count_where(const std::string& where) {
  return db.query_int(fmt::format("SELECT COUNT(*) FROM {} {}", kTable, where)).value_or(0);
}
}  // namespace

FileSetDownload::FileSetDownload(std::shared_ptr<TarnelAPI> api, std::string storage_id)
    : api_(std::move(api)), storage_id_(std::move(storage_id)) {}

// Turns one cloud record into a QUEUED row that keeps the whole record in transfer_data, where the
// later steps read it.
void FileSetDownload::create_download_request(const json& transfer_record, bool update_last_id) {
  std::string transfer_id = utils::string_field(transfer_record, "id");
  DownloadRequestModel row;
  row.transfer_id = Uuid(transfer_id);  // throws for a record without a UUID id
  row.priority = record_priority(transfer_record);
  row.status = "QUEUED";
  row.transfer_data = transfer_record;
  // False means the transfer already has a row. That is only logged, and the acknowledgement below
  // still runs, so an entry left over from an interrupted earlier attempt disappears from the
  // cloud queue without a second row.
  if (!detail::insert_unique_transfer_row(row))
    transfers_log().info("{}:Transfer already in the queue: {}", utils::string_field(transfer_record, "job_id"),
                         transfer_id);
  // The row exists now: only then is the cloud entry acknowledged.
  tarnel::delete_transfer_to_record(*api_, storage_id_, transfer_id, update_last_id, std::nullopt, false);
}

// A failed request is logged and not passed on, so start_next_downloads_batch can still grant rows
// that are already in the local queue.
void FileSetDownload::load_downloads() {
  try {
    json records = tarnel::get_transfer_to_records(*api_, storage_id_);
    if (!records.is_array()) return;
    for (const auto& record : records) create_download_request(record);
  } catch (const std::exception& e) {
    transfers_log().error("Error requesting download jobs from tarnel: {}", e.what());
  }
}

// Loading comes before the batch_size check, so new cloud records enter the local queue even when
// no slot is free. Returns the number of rows granted, which the caller takes off its free slots.
int FileSetDownload::start_next_downloads_batch(int batch_size, bool request_new_tarnel_jobs) {
  if (request_new_tarnel_jobs) load_downloads();
  if (batch_size <= 0) return 0;
  int granted = 0;
  for (auto& row : get_queued_downloads(batch_size)) {
    // From this save on the row occupies a slot and is visible to
    // get_awaiting_requested_file_set_downloads.
    row.status = "AWAITING_START";
    db.atomic_save(row);
    ++granted;
  }
  return granted;
}

int64_t FileSetDownload::total_downloads_num() { return count_where(""); }
// A granted row counts before its job starts; otherwise the next pass would hand out the same slot
// again.
int64_t FileSetDownload::active_downloads_num() {
  return count_where("WHERE \"status\" IN ('AWAITING_START', 'STARTED')");
}
int64_t FileSetDownload::queued_downloads_num() { return count_where("WHERE \"status\" = 'QUEUED'"); }

// Higher priority first, lower id first among equals: ids 5, 6 and 7 with priorities 1, 9 and 9
// come out as 6, 7, 5.
std::vector<DownloadRequestModel> FileSetDownload::get_queued_downloads(int limit) {
  return db.select<DownloadRequestModel>(
      "WHERE \"status\" = 'QUEUED' ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?", limit);
}

std::vector<DownloadRequestModel> FileSetDownload::get_started_downloads() {
  return db.select<DownloadRequestModel>("WHERE \"status\" = 'STARTED' ORDER BY \"id\"");
}

// Treats every STARTED row as stuck, so call it only while no worker is alive, or running jobs
// would be resolved too. AWAITING_START rows are left alone because a new worker can still pick
// them up.
void FileSetDownload::resolve_stuck_file_downloads() {
  detail::resolve_stuck_requests(*api_, get_started_downloads());
}

void FileSetDownload::abort_waiting_local_download_jobs_by_job_id(const std::string& transfer_id,
                                                                  const std::string& tarnel_job_id,
                                                                  const std::string& error_message) {
  detail::abort_waiting_requests<DownloadRequestModel>(*api_, transfer_id, tarnel_job_id, error_message);
}

void FileSetDownload::change_priority_for_waiting_download_jobs(const std::string& transfer_id,
                                                                const std::string& tarnel_job_id, int64_t priority) {
  // Records queued through the callback get the same duplicate check and acknowledgement as in
  // load_downloads.
  detail::change_waiting_request_priority<DownloadRequestModel>(
      *api_, storage_id_, transfer_id, tarnel_job_id, priority,
      [&](const json& record) { create_download_request(record, false); });
}

// Priority plays no part here: it already decided which rows were granted.
std::vector<DownloadRequestModel> get_awaiting_requested_file_set_downloads() {
  return db.select<DownloadRequestModel>("WHERE \"status\" = 'AWAITING_START' ORDER BY \"id\"");
}

QueueLogFile get_download_request_file(const DownloadRequestModel& download_request) {
  const json& r = download_request.transfer_data;
  QueueLogFile f;
  f.directory_path = utils::string_field(r, "destination_directory_path");
  // Changes only the copy used for the log, "a\b" becoming "a/b"; transfer_data keeps its own
  // path.
  std::replace(f.directory_path.begin(), f.directory_path.end(), '\\', '/');
  f.filename = utils::string_field(r, "destination_file_set_name");
  if (f.filename.empty()) f.filename = utils::string_field(r, "destination_filename");
  f.priority = download_request.priority;
  f.status = download_request.status;
  return f;
}

// ---- DownloadsHandler ----------------------------------------------------------

DownloadsHandler::DownloadsHandler(std::shared_ptr<TarnelAPI> api, std::string storage_id)
    : storage_id_(storage_id) {
  // The member initializer has already copied storage_id, so moving the parameter here is fine.
  download_handlers.push_back(std::make_unique<FileSetDownload>(std::move(api), std::move(storage_id)));
}

// Returns whether any slot is in use after the pass. With 4 slots and 1 used, free is 3; granting
// 2 leaves 1, and 1 < 4 gives true. With nothing used or granted, 4 < 4 gives false.
bool DownloadsHandler::start_downloads(int max_downloads_number, bool request_new_tarnel_jobs) {
  int64_t used = get_active_downloads_sum();
  int64_t free = max_downloads_number - used;
  transfers_log().debug(" {} / {} / {}", max_downloads_number, used, free);
  // Slots that an abort frees count from the next pass on.
  handle_agent_actions__abort_download_jobs();
  // Runs before the grants below so that a changed priority already affects this pass.
  handle_agent_actions__change_priority();
  for (auto& handler : download_handlers) {
    // free turns negative when the maximum drops below the jobs in progress, such as 2 - 3 = -1.
    // It is clamped to 0, which grants nothing but still lets the handler load new records.
    int granted = handler->start_next_downloads_batch(static_cast<int>(std::max<int64_t>(free, 0)),
                                                      request_new_tarnel_jobs);
    free -= granted;
  }
  if (detail::queue_log_due(last_logged_datetime)) log_queued_downloads();
  return free < max_downloads_number;
}

int64_t DownloadsHandler::get_active_downloads_sum() {
  int64_t n = 0;
  for (auto& h : download_handlers) n += h->active_downloads_num();
  return n;
}
int64_t DownloadsHandler::get_total_downloads_sum() {
  int64_t n = 0;
  for (auto& h : download_handlers) n += h->total_downloads_num();
  return n;
}
int64_t DownloadsHandler::queued_downloads_sum() {
  int64_t n = 0;
  for (auto& h : download_handlers) n += h->queued_downloads_num();
  return n;
}

void DownloadsHandler::resolve_stuck_downloads() {
  for (auto& h : download_handlers) h->resolve_stuck_file_downloads();
}

void DownloadsHandler::handle_agent_actions__abort_download_jobs(int limit) {
  detail::handle_agent_actions("download_abort", limit, false,
                               [this](const std::string& transfer_id, const std::string& job_id, int64_t) {
                                 for (auto& h : download_handlers)
                                   h->abort_waiting_local_download_jobs_by_job_id(transfer_id, job_id,
                                                                                  "Download aborted");
                               });
}

void DownloadsHandler::handle_agent_actions__change_priority(int limit) {
  detail::handle_agent_actions(
      "download_change_priority", limit, true,
      [this](const std::string& transfer_id, const std::string& job_id, int64_t priority) {
        for (auto& h : download_handlers) h->change_priority_for_waiting_download_jobs(transfer_id, job_id, priority);
      });
}

// The limit applies to each handler separately, and the priority order holds only within one
// handler's rows.
std::vector<DownloadRequestModel> DownloadsHandler::get_queued_downloads(int limit) {
  std::vector<DownloadRequestModel> out;
  for (auto& h : download_handlers) {
    auto rows = h->get_queued_downloads(limit);
    out.insert(out.end(), rows.begin(), rows.end());
  }
  return out;
}

void DownloadsHandler::log_queued_downloads() {
  std::vector<QueueLogFile> files;
  for (const auto& row : get_queued_downloads()) files.push_back(get_download_request_file(row));
  // The total is counted in the database separately from the list, so it can exceed the number of
  // files shown.
  transfers_log().info("Queued downloads: {}{}", queued_downloads_sum(), detail::format_log_files(files));
}

}  // namespace tsg::transfers
