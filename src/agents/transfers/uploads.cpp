// The user upload queue with its loader thread, and the uploader's merged
// scheduling pass over the user queue and the auto-upload queue.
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
#include <condition_variable>
#include <mutex>
#include "core/text.h"
#include "core/json_fields.h"
#include "platform/wake_channel.h"

namespace tsg::transfers {

using nlohmann::json;

namespace {
const char* const kUploadTable = "\"uploadrequestmodel\"";

using utils::lower;

// `where` goes into the SQL as it stands; an empty one counts the whole table.
int64_t count_uploads_where(const std::string& where) {
  return db.query_int(fmt::format("SELECT COUNT(*) FROM {} {}", kUploadTable, where)).value_or(0);
}

// Text that is no UUID gives an empty optional, so a record with such a field can still be queued;
// only the transfer id is mandatory.
std::optional<Uuid> optional_uuid(const json& record, const std::string& key) {
  return Uuid::parse(utils::string_field(record, key));
}
}  // namespace

FileSetUploadRequest::FileSetUploadRequest(std::shared_ptr<TarnelAPI> api, std::string storage_id)
    : api_(std::move(api)), storage_id_(std::move(storage_id)) {}

// Destroying a std::thread that is still joinable ends the process, so a loader not yet joined or
// detached is dealt with here.
FileSetUploadRequest::~FileSetUploadRequest() {
  if (load_more_jobs_thread.joinable()) shutdown();
}

// std::thread has no timed join, so the running flag is polled until the deadline. The thread
// clears that flag close to its end, which keeps the join that follows short. The real limit is
// join_timeout_seconds; the log text is fixed.
void FileSetUploadRequest::shutdown() {
  if (!load_more_jobs_thread.joinable()) return;
  transfers_log().info("Joining request more jobs thread. Timeout: 15 minutes");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(join_timeout_seconds);
  while (loader_running_->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (loader_running_->load()) {
    transfers_log().error("Request jobs thread is stuck!");
    // Once detached the thread is no longer joinable, so the destructor does not wait a second
    // time. The thread holds its own references to the client and the flag.
    load_more_jobs_thread.detach();
    return;
  }
  load_more_jobs_thread.join();
}

// Tells whether the auto-upload queue already holds this file for the same destination. Only the
// file of the set with the lowest id is compared, and the file and the queue row come from two
// databases. The comparison uses IS for the asset id because = never matches NULL: a file without
// an asset can thus match a row without one. Invalid ids or a set without files give false.
bool check_queued_ingest_upload(const std::string& original_file_set_id, const std::string& destination_storage_id) {
  auto file_set = Uuid::parse(original_file_set_id);
  auto destination = Uuid::parse(destination_storage_id);
  if (!file_set || !destination) return false;
  auto file = db_files.select_first<FileModel>("WHERE \"local_file_set_id\" = ? ORDER BY \"id\"", file_set->hex());
  if (!file) return false;
  auto asset = file->asset_id ? std::optional<std::string>(file->asset_id->hex()) : std::nullopt;
  return db
      .query_int("SELECT 1 FROM \"fileuploadmodel\" WHERE \"asset_id\" IS ? AND \"remote_storage_id\" = ? AND "
                 "\"filename\" = ? AND \"directory_path\" = ? LIMIT 1",
                 asset, destination->hex(), file->filename, file->directory_path)
      .has_value();
}

// Looks for another request for the same file set and destination, in whatever status, whose
// stored record agrees with each entry of `settings`. Further keys in the stored record do not
// matter. With settings {"transfer_type": "GENERAL", "add_file_set": true}, a row of type GENERAL
// that lacks add_file_set is no duplicate. The transfer named by `exclude_transfer_id` is left out
// so that it cannot match itself.
bool check_duplicate_transfer_request(const std::string& destination_storage_id,
                                      const std::string& original_file_set_id, const json& settings,
                                      const std::string& exclude_transfer_id) {
  if (destination_storage_id.empty() || original_file_set_id.empty()) return false;
  auto destination = Uuid::parse(destination_storage_id);
  auto file_set = Uuid::parse(original_file_set_id);
  if (!destination || !file_set) return false;
  auto excluded = Uuid::parse(exclude_transfer_id);
  auto rows = db.select<UploadRequestModel>(
      "WHERE \"destination_storage_id\" = ? AND \"original_file_set_id\" = ? ORDER BY \"id\"", destination->hex(),
      file_set->hex());
  for (const auto& row : rows) {
    if (excluded && row.transfer_id == *excluded) continue;
    // Stored data that is not a JSON object never counts as a match, even when `settings` is
    // empty.
    bool all = row.transfer_data.is_object();
    for (auto it = settings.begin(); all && it != settings.end(); ++it) {
      auto found = row.transfer_data.find(it.key());
      all = found != row.transfer_data.end() && *found == it.value();
    }
    if (all) return true;
  }
  return false;
}

// Takes one cloud transfer into the local queue with one of three outcomes: already queued under
// this id, skipped as a duplicate of other work, or inserted as QUEUED. All three end by deleting
// the cloud record. An exception before that point leaves the record in the cloud.
void FileSetUploadRequest::create_upload_request(const json& transfer_record, bool update_last_id) {
  std::string transfer_id = utils::string_field(transfer_record, "id");
  Uuid id(transfer_id);  // throws for a record without a UUID id
  std::string job_id = utils::string_field(transfer_record, "job_id");
  std::string original = utils::string_field(transfer_record, "original_file_set_id");
  std::string destination = utils::string_field(transfer_record, "destination_storage_id");
  std::string transfer_type = utils::string_field(transfer_record, "transfer_type");

  bool queued_already = !detail::request_rows_of_transfer<UploadRequestModel>(transfer_id).empty();
  bool duplicate = false;
  if (!queued_already) {
    // The auto-upload queue is consulted for GENERAL transfers alone; the user queue is checked
    // for the other types as well.
    duplicate = (transfer_type == "GENERAL" && check_queued_ingest_upload(original, destination)) ||
                check_duplicate_transfer_request(destination, original,
                                                 {{"transfer_type", transfer_record.value("transfer_type", json())},
                                                  {"add_file_set", true}},
                                                 transfer_id);
  }
  if (queued_already) {
    transfers_log().info("{}:Transfer already in the queue: {}", job_id, transfer_id);
  } else if (duplicate) {
    transfers_log().info("upload for file {} to storage {} already queued, skipping", original, destination);
    // A skipped duplicate gets no local row, so its job is reported as SKIPPED here; no later step
    // would do it.
    update_job_status_task(*api_, utils::string_field(transfer_record, "destination_directory_path"),
                           utils::string_field(transfer_record, "destination_file_set_name"), false,
                           {{"job_id", job_id},
                            {"status", constants::TARNEL_JOB_STATUS_SKIPPED},
                            {"error_message", JOB_ALREADY_QUEUED_MESSAGE}});
  } else {
    UploadRequestModel row;
    row.transfer_id = id;
    row.priority = record_priority(transfer_record);
    row.status = "QUEUED";
    // The whole record is kept, since the duplicate check and the queue log read their fields from
    // it later.
    row.transfer_data = transfer_record;
    row.original_file_set_id = optional_uuid(transfer_record, "original_file_set_id");
    row.destination_storage_id = optional_uuid(transfer_record, "destination_storage_id");
    // The check above ran outside a transaction, so another writer may have added the same
    // transfer since. The insert checks again under its own transaction and returns false in that
    // case.
    if (!detail::insert_unique_transfer_row(row)) transfers_log().info("{}:Transfer already in the queue: {}", job_id, transfer_id);
  }
  // Comes after the local write on purpose: if the process stops in between, the record is still
  // in the cloud, and the next fetch finds the row already queued instead of losing the transfer.
  tarnel::delete_transfer_from_record(*api_, storage_id_, transfer_id, update_last_id, false, false);
}

// Starts the loader thread unless one is still running, in which case it returns false. The caller
// does not wait for the fetch, so rows it writes are usually granted by a later pass.
bool FileSetUploadRequest::load_uploads() {
  if (loader_running_->load()) return false;
  // A finished thread stays joinable, and assigning a new thread over it would end the process.
  if (load_more_jobs_thread.joinable()) load_more_jobs_thread.join();
  // Set before the thread starts, so a shutdown() that follows at once sees a running loader and
  // waits for it.
  loader_running_->store(true);
  // The loader owns what it uses, so a loader left behind by shutdown()
  // outlives this object safely.
  load_more_jobs_thread = std::thread([api = api_, storage_id = storage_id_, running = loader_running_] {
    // An exception that left the thread function would end the process, so errors are logged here
    // and the flag is still cleared below. The local loader object never starts a thread of its
    // own, so its destructor has nothing to join.
    try {
      FileSetUploadRequest loader(api, storage_id);
      loader.load_uploads_target();
    } catch (const std::exception& e) {
      transfers_log().error("Error when requesting upload jobs from tarnel: {}", e.what());
    }
    running->store(false);
    // The grant loop grants the rows written now rather than a pass later.
    utils::wake(utils::WAKE_UPLOAD_SLOTS);
  });
  return true;
}

// Fetches cloud transfers only while the local queue has room. The inner LIMIT stops the count one
// above the maximum, so a huge queue stays cheap to measure, and the logged size never exceeds
// maximum + 1.
void FileSetUploadRequest::load_uploads_target() {
  int64_t queued = db.query_int("SELECT COUNT(*) FROM (SELECT \"id\" FROM \"uploadrequestmodel\" WHERE "
                                "\"status\" = 'QUEUED' LIMIT ?)",
                                constants::MAX_REQUESTED_UPLOADS_LOCAL_QUEUE_SIZE + 1)
                       .value_or(0);
  if (queued >= constants::MAX_REQUESTED_UPLOADS_LOCAL_QUEUE_SIZE) {
    transfers_log().info("Local queue size: {}", queued);
    // Sleeping while the running flag is set holds off the next loader for five seconds, so a full
    // queue is not counted again on each pass. The seam replaces the wait when it is set.
    if (queue_seams().loader_sleeper)
      queue_seams().loader_sleeper(5);
    else
      std::this_thread::sleep_for(std::chrono::seconds(5));
    return;
  }
  json records = tarnel::get_transfer_from_records(*api_, storage_id_);
  if (!records.is_array()) return;
  for (const auto& record : records) create_upload_request(record);
}

void FileSetUploadRequest::start_next_uploads_batch(bool request_new_tarnel_jobs) {
  if (!request_new_tarnel_jobs) return;
  try {
    load_uploads();
  } catch (const APIException& e) {
    transfers_log().error("Error when requesting upload jobs from tarnel: {}", e.what());
  }
}

void FileSetUploadRequest::start_next_upload(UploadRequestModel& upload_record) {
  upload_record.status = "AWAITING_START";
  db.atomic_save(upload_record);
}

// Offers reduce a row to priority and id, which lets UploadsHandler rank rows of two different
// tables together.
std::vector<UploadOffer> FileSetUploadRequest::offer_queued_uploads(int limit) {
  std::vector<UploadOffer> out;
  for (const auto& row : get_queued_uploads(limit)) out.push_back({row.priority, row.id});
  return out;
}

// Reads the row afresh, since it may have been removed after it was offered. False tells the
// caller that no slot was used.
bool FileSetUploadRequest::start_next_upload_by_id(int64_t id) {
  auto row = db.get_by_id<UploadRequestModel>(id);
  if (!row) return false;
  start_next_upload(*row);
  return true;
}

// Counts rows in every status; the uploader pass uses it to decide whether to look at the cloud
// queue again soon.
int64_t FileSetUploadRequest::total_uploads_num() { return count_uploads_where(""); }

std::vector<UploadRequestModel> FileSetUploadRequest::get_queued_uploads(int limit) {
  return db.select<UploadRequestModel>("WHERE \"status\" = 'QUEUED' ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?",
                                       limit);
}
int64_t FileSetUploadRequest::queued_uploads_num() { return count_uploads_where("WHERE \"status\" = 'QUEUED'"); }
// Granted rows count along with running ones, so a slot is taken from the moment of the grant.
int64_t FileSetUploadRequest::active_uploads_num() {
  return count_uploads_where("WHERE \"status\" IN ('STARTED', 'AWAITING_START')");
}
std::vector<UploadRequestModel> FileSetUploadRequest::get_started_uploads() {
  return db.select<UploadRequestModel>("WHERE \"status\" = 'STARTED' ORDER BY \"id\"");
}

// Only STARTED rows are passed on. Those in AWAITING_START were granted but not begun, so they
// keep their slot for the worker.
void FileSetUploadRequest::resolve_stuck_file_uploads() {
  detail::resolve_stuck_requests(*api_, get_started_uploads());
}

void FileSetUploadRequest::abort_waiting_local_upload_jobs_by_job_id(const std::string& transfer_id,
                                                                     const std::string& tarnel_job_id,
                                                                     const std::string& error_message) {
  detail::abort_waiting_requests<UploadRequestModel>(*api_, transfer_id, tarnel_job_id, error_message);
}

// The callback queues a record through the same duplicate checks as the loader, but with
// update_last_id false, because such a record is not taken in the loader's normal sequence.
void FileSetUploadRequest::change_priority_for_waiting_upload_jobs(const std::string& transfer_id,
                                                                   const std::string& tarnel_job_id,
                                                                   int64_t priority) {
  detail::change_waiting_request_priority<UploadRequestModel>(
      *api_, storage_id_, transfer_id, tarnel_job_id, priority,
      [&](const json& record) { create_upload_request(record, false); });
}

// The path and name come from the destination fields of the stored record; priority and status
// come from the row, which may have changed since it was queued.
QueueLogFile get_upload_request_file(const UploadRequestModel& upload_request) {
  QueueLogFile f;
  f.directory_path = utils::string_field(upload_request.transfer_data, "destination_directory_path");
  f.filename = utils::string_field(upload_request.transfer_data, "destination_file_set_name");
  f.priority = upload_request.priority;
  f.status = upload_request.status;
  return f;
}

std::vector<QueueLogFile> FileSetUploadRequest::get_queued_files(int limit) {
  std::vector<QueueLogFile> out;
  for (const auto& row : get_queued_uploads(limit)) out.push_back(get_upload_request_file(row));
  return out;
}

std::vector<QueueLogFile> FileSetUploadRequest::get_started_files(int limit) {
  std::vector<QueueLogFile> out;
  for (const auto& row : db.select<UploadRequestModel>(
           "WHERE \"status\" IN ('AWAITING_START', 'STARTED') ORDER BY \"id\" LIMIT ?", limit))
    out.push_back(get_upload_request_file(row));
  return out;
}

std::vector<UploadRequestModel> get_awaiting_requested_file_set_uploads() {
  return db.select<UploadRequestModel>("WHERE \"status\" = 'AWAITING_START' ORDER BY \"id\"");
}

// ---- UploadsHandler --------------------------------------------------------------

UploadsHandler::UploadsHandler(std::shared_ptr<TarnelAPI> api, std::string storage_id, std::string mount_point,
                               bool upload_files)
    : file_set_upload_request_handler(std::make_unique<FileSetUploadRequest>(api, std::move(storage_id))),
      scanned_file_upload_handler(std::make_unique<ScannedFileUpload>(api, std::move(mount_point))) {
  // The position in this list breaks ties between equal priorities, so user requests come before
  // auto-uploads. The auto-upload handler exists even when it is not listed, because aborts and
  // priority changes still go to it. The list holds plain pointers; the unique_ptr members own the
  // handlers.
  upload_handlers.push_back(file_set_upload_request_handler.get());
  if (upload_files) upload_handlers.push_back(scanned_file_upload_handler.get());
}

void UploadsHandler::shutdown() {
  for (auto* h : upload_handlers) h->shutdown();
}

// Merges the offers of the listed queues and keeps the best `upload_slots`. Each queue is asked
// for the full number, since all slots may go to one of them. With 2 slots, user offers of
// priority 5 (id 7) and 1 (id 8), and auto offers of 5 (id 3) and 3 (id 4), the order is 7, 3, 4,
// 8, so user 7 and auto 3 are kept.
std::vector<std::pair<UploadOffer, size_t>> UploadsHandler::get_queued_uploads(int upload_slots) {
  std::vector<std::pair<UploadOffer, size_t>> offers;
  if (upload_slots <= 0) return offers;
  for (size_t i = 0; i < upload_handlers.size(); ++i)
    for (const auto& offer : upload_handlers[i]->offer_queued_uploads(upload_slots)) offers.push_back({offer, i});
  std::stable_sort(offers.begin(), offers.end(), [](const auto& a, const auto& b) {
    if (a.first.priority != b.first.priority) return a.first.priority > b.first.priority;
    // Ids of different tables cannot be compared, so the queue decides first and the id only ranks
    // rows within one queue.
    if (a.second != b.second) return a.second < b.second;
    return a.first.id < b.first.id;
  });
  if (offers.size() > static_cast<size_t>(upload_slots)) offers.resize(static_cast<size_t>(upload_slots));
  return offers;
}

// Returns whether a slot is in use after the pass. With a maximum of 4 and 3 used, one slot is
// free; granting it leaves 0, and 0 < 4 gives true. With nothing used and nothing granted, 4 < 4
// gives false. Slots are counted before the aborts, so one released by an abort is given out in a
// later pass.
bool UploadsHandler::start_uploads(int max_uploads_number, bool request_new_tarnel_jobs) {
  int64_t used = get_active_uploads_sum();
  int64_t free = max_uploads_number - used;
  transfers_log().debug(" {} / {} / {}", max_uploads_number, used, free);
  // Aborts and priority changes come before the offers, so an aborted row is not granted and the
  // new priorities already decide this pass.
  handle_agent_actions__abort_upload_jobs();
  handle_agent_actions__change_priority();
  for (auto* h : upload_handlers) h->start_next_uploads_batch(request_new_tarnel_jobs);
  granted_user_uploads = 0;
  granted_auto_uploads = 0;
  if (free > 0) {
    for (const auto& [offer, index] : get_queued_uploads(static_cast<int>(free))) {
      // A row that disappeared since the offer costs no slot. The offer list is already cut to
      // size, so that slot waits for a later pass.
      if (!upload_handlers[index]->start_next_upload_by_id(offer.id)) continue;
      --free;
      ++(upload_handlers[index] == scanned_file_upload_handler.get() ? granted_auto_uploads : granted_user_uploads);
    }
  }
  // The file monitor's upload thread takes its rows at once.
  if (granted_auto_uploads > 0) utils::wake(utils::WAKE_AUTO_UPLOAD_GRANTS);
  if (detail::queue_log_due(last_logged_datetime)) {
    log_queued_uploads();
    // Counted again because the grants above changed the number taken at the start.
    log_started_uploads(get_active_uploads_sum());
  }
  return free < max_uploads_number;
}

void UploadsHandler::resolve_stuck_uploads() {
  for (auto* h : upload_handlers) h->resolve_stuck_file_uploads();
}

// The auto-upload queue is searched by job id, while the user queue is searched only when the
// action carries a transfer id.
void UploadsHandler::handle_agent_actions__abort_upload_jobs(int limit) {
  detail::handle_agent_actions(
      "upload_abort", limit, false, [this](const std::string& transfer_id, const std::string& job_id, int64_t) {
        // Both queues are searched whether or not auto-uploads are on.
        scanned_file_upload_handler->abort_waiting_local_upload_jobs_by_job_id(transfer_id, job_id, "Upload aborted");
        if (!transfer_id.empty())
          file_set_upload_request_handler->abort_waiting_local_upload_jobs_by_job_id(transfer_id, job_id,
                                                                                     "Upload aborted");
      });
}

void UploadsHandler::handle_agent_actions__change_priority(int limit) {
  detail::handle_agent_actions(
      "upload_change_priority", limit, true,
      [this](const std::string& transfer_id, const std::string& job_id, int64_t priority) {
        scanned_file_upload_handler->change_priority_for_waiting_upload_jobs(transfer_id, job_id, priority);
        if (!transfer_id.empty())
          file_set_upload_request_handler->change_priority_for_waiting_upload_jobs(transfer_id, job_id, priority);
      });
}

// The limit applies to each queue, so a limit of 10 can return 20 files from two queues. They are
// listed queue by queue, not merged by priority.
std::vector<QueueLogFile> UploadsHandler::get_queued_files(int limit) {
  std::vector<QueueLogFile> out;
  for (auto* h : upload_handlers) {
    auto files = h->get_queued_files(limit);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

int64_t UploadsHandler::queued_upload_sum() {
  int64_t n = 0;
  for (auto* h : upload_handlers) n += h->queued_uploads_num();
  return n;
}

// Only listed handlers count, so auto-uploads take no slots here when they are switched off.
int64_t UploadsHandler::get_active_uploads_sum() {
  int64_t n = 0;
  for (auto* h : upload_handlers) n += h->active_uploads_num();
  return n;
}

// The number covers the whole queue, while the files listed after it are cut at the default limit
// of get_queued_files.
void UploadsHandler::log_queued_uploads() {
  transfers_log().info("Queued uploads: {}{}", queued_upload_sum(), detail::format_log_files(get_queued_files()));
}

std::vector<QueueLogFile> UploadsHandler::get_started_files(int limit) {
  std::vector<QueueLogFile> out;
  for (auto* h : upload_handlers) {
    auto files = h->get_started_files(limit);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

void UploadsHandler::log_started_uploads(int64_t active_uploads_count) {
  transfers_log().info("Used upload slots: {}{}", active_uploads_count, detail::format_log_files(get_started_files()));
}

}  // namespace tsg::transfers
