// The deleter agent: the cloud deletion queue, one deletion per record, and
// the deletions that a crash interrupted.
#include "agents/transfers/file_set_deleter.h"

#include "agents/agent.h"
#include "agents/file_deletion.h"
#include "agents/helpers.h"
#include "agents/records.h"
#include "agents/scanner/ignore_patterns.h"
#include "agents/transfers/failures.h"

#include "cloud/objects/asset.h"
#include "cloud/objects/job.h"
#include "cloud/objects/storage.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

namespace tsg::transfers {

namespace file_set_deleter_detail {

using nlohmann::json;

const logging::Logger& deleter_agent_log() {
  static const auto& logger = logging::get_logger("agent.file_set_deleter");
  return logger;
}

// The record's folder: a null (or absent) folder is the top folder; a value of
// another kind reads as its text, never as the top folder.
std::string record_directory(const json& record) { return utils::any_text_field(record, "directory_path"); }

// Joins folder and name for the log: "a/b" and "c.mov" give "a/b/c.mov", while an empty folder
// gives "c.mov" without a leading slash.
std::string record_path(const json& record) {
  const std::string folder = record_directory(record);
  const std::string name = utils::any_text_field(record, "filename");
  return folder.empty() ? name : folder + "/" + name;
}

// A key the deletion cannot do without: absent, null or empty raises, so that
// the failure wrapper fails the job with a text naming the key.
std::string required_text(const json& record, const char* key) {
  // run_delete_file calls this before it touches the job or the disk, so an incomplete record
  // fails with nothing changed.
  std::string value = utils::any_text_field(record, key);
  if (value.empty()) throw agent::AgentException(fmt::format("Deletion record without '{}'", key));
  return value;
}

// Sets the job's fields; a 403 is logged and passed over, other cloud errors
// are raised.
void update_job(TarnelAPI& api, const std::string& job_id, const json& fields) {
  try {
    api.update_tarnel_job(job_id, fields);
  } catch (const APIException& e) {
    if (e.status_code != 403) throw;
    deleter_agent_log().warning("{}:Access denied", job_id);
  }
}

// Whether the cloud still has the row's own file: read by the row's asset id
// and file id; without an asset id it counts as absent, so does a 404 or any
// other error (logged).
bool row_file_present(TarnelAPI& api, const FileModel& row, const std::string& path) {
  if (!row.asset_id || !row.local_file_id) return false;
  try {
    json found = api.get_file_by_id(row.asset_id->str(), row.local_file_id->str());
    // A null answer without an error also counts as absent. Absent lets reingest_file go on and
    // drop the local row, present makes it keep the row.
    return !found.is_null();
  } catch (const APIException& e) {
    if (e.status_code == 404) return false;
    deleter_agent_log().error("{}:{}:Failed to request the file <{}>: {}", path, row.asset_id->str(), row.local_file_id->str(),
                e.what());
    return false;
  }
}

// True only when stat returns 0. Every other result reads as gone, and handle_failed_deletions
// then drops the local record.
bool still_on_disk(const std::string& path) {
  utils::RawFileFacts facts;
  return utils::file_system_ops().stat(path, facts) == 0;
}

}  // namespace file_set_deleter_detail

// One slot per storage id is enough because deletions run one after another and delete_file clears
// the slot before the next one starts.
std::string pending_finish_key(const std::string& storage_id) {
  return "file_set_deleter.pending_finish." + storage_id;
}

FileSetDeleterAgent::FileSetDeleterAgent(agent::Agent& agent) : agent(agent) {
  // A journal that already belongs to this record type is kept. Otherwise the type and the journal
  // are replaced together, since handle_failed_deletions must read the same journal that the
  // deletions write to.
  if (agent.record_type != constants::FILE_SET_DELETER_RECORD_TYPE || !agent.progress_recorder) {
    agent.record_type = constants::FILE_SET_DELETER_RECORD_TYPE;
    agent.progress_recorder = std::make_shared<utils::FileProgressRecorder>(constants::FILE_SET_DELETER_RECORD_TYPE);
  }
}

std::vector<std::string> FileSetDeleterAgent::access_directories() const {
  if (agent.allow_access_outside_scan_directories) return {agent.mount_point};
  // The full list is preferred, and _scan_directories stands in only when that list is empty.
  return agent.all_scan_directories.empty() ? agent._scan_directories : agent.all_scan_directories;
}

// ---- loop pass ------------------------------------------------------------------

void FileSetDeleterAgent::file_set_deleter() {
  namespace d = file_set_deleter_detail;
  if (!agent.request_new_tarnel_jobs()) return;
  // Recovery comes before new records are requested, so that a pending finish left by an earlier
  // run is settled before run_delete_file writes a new one into the same slot. It also runs when
  // the idle check below ends the pass.
  handle_failed_deletions();
  agent.check_agent_status();
  if (agent.is_idle_event.is_set()) return;

  std::vector<nlohmann::json> delete_jobs;
  try {
    delete_jobs = get_file_set_delete_jobs();
  } catch (const APIException& e) {
    // A cloud error ends this pass with no record touched, and the queue is asked again on a later
    // pass.
    d::deleter_agent_log().error("Error when requesting file delete jobs from tarnel: {}", e.what());
    return;
  }
  if (delete_jobs.empty()) return;

  std::vector<std::string> paths;
  paths.reserve(delete_jobs.size());
  for (const auto& record : delete_jobs) paths.push_back(d::record_path(record));
  d::deleter_agent_log().info("Deleting files count: {}", delete_jobs.size());
  d::deleter_agent_log().info("{}", fmt::join(paths, "\n"));
  agent.repeat_jobs_request();

  for (auto& record : delete_jobs) {
    // The stop and mount checks are repeated for each record because either state can change in
    // the middle of a batch. Records not reached by then are not acknowledged and stay queued.
    if (agent.agent_interrupted()) break;
    agent.refresh_mounted_scan_directories();
    if (agent.mounted_scan_directories.empty()) {
      d::deleter_agent_log().warning("{}:Stop handling deletes. Confirm that the volume is still mounted!", agent.mount_point);
      agent.set_stop_event();
      break;
    }
    // The job id may be empty. The file is still handled then, only without job updates or a
    // pending finish entry.
    delete_file(utils::any_text_field(record, "job_id"), record);
  }
}

std::vector<nlohmann::json> FileSetDeleterAgent::get_file_set_delete_jobs() {
  namespace d = file_set_deleter_detail;
  TarnelAPI& api = agent::api_of(agent);
  nlohmann::json page = tarnel::get_file_deletion_records(api, agent.local_storage_id);
  std::vector<nlohmann::json> records;
  // An answer that is not an array gives no records, and elements that are not objects are
  // dropped, so the code below can read fields from each record.
  if (page.is_array())
    for (auto& record : page)
      if (record.is_object()) records.push_back(std::move(record));

  std::vector<std::string> job_ids;
  for (const auto& record : records) {
    const std::string job_id = utils::any_text_field(record, "job_id");
    // Several records can share one job, so each id is kept once, in the order first seen.
    if (!job_id.empty() && std::find(job_ids.begin(), job_ids.end(), job_id) == job_ids.end())
      job_ids.push_back(job_id);
  }
  std::map<std::string, nlohmann::json> completed;
  // With 120 ids the loop runs at 0, 50 and 100 and sends groups of 50, 50 and 20; the min keeps
  // the last group from running past the end.
  for (std::size_t at = 0; at < job_ids.size(); at += DELETE_JOBS_CHUNK) {
    std::vector<std::string> chunk(job_ids.begin() + static_cast<std::ptrdiff_t>(at),
                                   job_ids.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(job_ids.size(), at + DELETE_JOBS_CHUNK)));
    // Map merge keeps an entry that is already there. The ids are unique across the groups, so no
    // answer is lost that way.
    completed.merge(tarnel::get_completed_jobs(api, chunk));
  }

  std::vector<nlohmann::json> wanted;
  for (auto& record : records) {
    const std::string job_id = utils::any_text_field(record, "job_id");
    // A record without a job id cannot be matched to a completed job and is always kept.
    auto it = job_id.empty() ? completed.end() : completed.find(job_id);
    if (it != completed.end()) {
      // The map can hold a null in place of the job, in which case only the id is logged.
      d::deleter_agent_log().info("Job already completed! {}\n{}:Delete job canceled", it->second.is_null() ? job_id
                                                                                              : it->second.dump(),
                    d::record_path(record));
      // The record is left out without being acknowledged.
      continue;
    }
    wanted.push_back(std::move(record));
  }
  return wanted;
}

void FileSetDeleterAgent::finish_acknowledged_deletion() {
  namespace d = file_set_deleter_detail;
  const std::string key = pending_finish_key(agent.local_storage_id);
  const std::optional<std::string> stored = utils::get_cache_value(key);
  if (!stored) return;
  // Parsing is told not to throw: broken text gives a discarded value, which is no object, so both
  // ids stay empty and the useless entry is removed below.
  const nlohmann::json pending = nlohmann::json::parse(*stored, nullptr, false);
  const std::string record_id = pending.is_object() ? utils::any_text_field(pending, "id") : std::string();
  const std::string job_id = pending.is_object() ? utils::any_text_field(pending, "job_id") : std::string();
  if (record_id.empty() || job_id.empty()) {
    utils::delete_cache_value(key);
    return;
  }
  TarnelAPI& api = agent::api_of(agent);
  // Take a stored record r7 of job j3. With the cursor at r7 no request is needed and j3 is set to
  // finished. With the cursor elsewhere the page decides: r7 still listed drops the entry, r7
  // missing sends the update.
  bool acknowledged =
      tarnel::get_queue_last_id(constants::STORAGE_DELETE_QUEUE, agent.local_storage_id) == record_id;
  if (!acknowledged) {
    nlohmann::json page;
    try {
      page = tarnel::get_file_deletion_records(api, agent.local_storage_id);
    } catch (const APIException& e) {
      d::deleter_agent_log().error("Error when requesting file delete jobs from tarnel: {}", e.what());
      // The entry is kept, since without the page it is unknown whether the record was
      // acknowledged.
      return;
    }
    const bool queued = page.is_array() && std::any_of(page.begin(), page.end(), [&](const nlohmann::json& r) {
                          return r.is_object() && utils::any_text_field(r, "id") == record_id;
                        });
    // The record was read in the first page after the cursor, and the cursor
    // has not passed it since: still queued, it is in this page too.
    if (queued || !page.is_array()) {
      // Still queued: the record is handled again from the start.
      utils::delete_cache_value(key);
      return;
    }
  }
  try {
    // A 403 is swallowed by update_job and so counts as sent, which removes the entry instead of
    // retrying on each pass.
    d::update_job(api, job_id, {{"status", constants::TARNEL_JOB_STATUS_FINISHED}, {"progress_processed", 1}});
  } catch (const APIException& e) {
    d::deleter_agent_log().error("{}:Failed to finish the deletion job: {}", job_id, e.what());
    return;  // kept for the next pass
  }
  d::deleter_agent_log().info("{}:Deletion job finished after an interruption", job_id);
  // Removed only after the update went out. A crash in between just sends the same finished status
  // again.
  utils::delete_cache_value(key);
}

void FileSetDeleterAgent::handle_failed_deletions() {
  namespace d = file_set_deleter_detail;
  finish_acknowledged_deletion();
  utils::FileProgressRecorder& journal = *agent.progress_recorder;
  for (FileModel& file : journal.files_in_progress(agent.config->enable_checksum_calculation)) {
    const std::string path = agent::get_mount_absolute_path(agent, file.directory_path, file.filename);
    if (d::still_on_disk(path)) {
      // The file was not removed: the row stays and the record, still in the
      // cloud queue, is handled again with every check.
      if (file.transferring && file.transferring_agent_name == constants::AGENT_NAME_FILE_SET_DELETER) {
        file.transferring = false;
        file.transferring_agent_name.reset();
        db_files.atomic_save(file);
      }
      d::deleter_agent_log().info("File deletion interrupted. Local record kept \"{}\".", path);
      // Closing the journal entry comes after the row is saved. A crash before this line leaves
      // the entry open, and the next recovery repeats the step.
      journal.add_record(file, constants::FILE_SET_DELETER_FINISH_STATUS);
      continue;
    }
    d::deleter_agent_log().warning("File deletion failed. Deleting file record from local database \"{}\".", path);
    // The local row and its collection entries go first and the journal entry is closed last, so
    // an interruption among these steps is picked up again by the next recovery.
    agent::delete_file_from_db(agent, file.directory_path, file.filename);
    agent::schedule_collection_deletion(agent, file);
    journal.add_record(file, constants::FILE_SET_DELETER_FINISH_STATUS);
  }
}

// ---- one deletion -----------------------------------------------------------------

void FileSetDeleterAgent::delete_file(const std::string& job_id, nlohmann::json& delete_job) {
  // The lambda ignores the agent it is handed because run_delete_file uses the member, which is
  // the same object.
  auto wrapped = fail_deletion_job_on_exception(
      [this](agent::Agent&, const std::string& id, nlohmann::json& record) { run_delete_file(id, record); });
  wrapped(agent, job_id, delete_job);
  // Sent, or failed by the wrapper: either way nothing is pending any more.
  if (!job_id.empty()) utils::delete_cache_value(pending_finish_key(agent.local_storage_id));
}

// The order is fixed: check the record, mark the job started, delete or re-ingest, note the
// pending finish, acknowledge, mark the job finished. An exception at any point leaves for the
// wrapper in delete_file, which fails the job and acknowledges the record.
void FileSetDeleterAgent::run_delete_file(const std::string& job_id, const nlohmann::json& delete_job) {
  namespace d = file_set_deleter_detail;
  TarnelAPI& api = agent::api_of(agent);
  const std::string file_id = d::required_text(delete_job, "file_id");
  const std::string filename = d::required_text(delete_job, "filename");
  const std::string directory_path = d::record_directory(delete_job);

  if (!job_id.empty())
    d::update_job(api, job_id, {{"status", constants::TARNEL_JOB_STATUS_STARTED}, {"progress_total", 1}});

  // The file is removed from disk only if the storage setting allows deletion and the record does
  // not ask to keep the source. In all other cases only local records are dropped.
  if (utils::bool_field(agent.storage_settings, "delete") && !utils::bool_field(delete_job, "keep_source")) {
    const auto patterns = agent::patterns_of(agent.scan_ignore_patterns.compiled, agent.scan_ignore_patterns.entries);
    const bool deleted = agent::delete_file_with_database_entry(
        &api, directory_path, filename, file_id, agent.mount_point, access_directories(), *patterns,
        agent.progress_recorder.get(),
        [this](const FileModel& file) { return agent::get_file_map_collection_ids(agent, file); }, true, &agent);
    const std::string asset_id = utils::any_text_field(delete_job, "asset_id");
    const std::string format_id = utils::any_text_field(delete_job, "format_id");
    const std::string version_id = utils::any_text_field(delete_job, "version_id");
    // The archive status changes only when the file was really deleted, the storage is an archive
    // and all three ids are present. A deletion that returns false skips this but is still
    // acknowledged below.
    if (deleted && utils::text_field(agent.storage_data, "purpose") == constants::STORAGE_PURPOSE_ARCHIVE &&
        !asset_id.empty() && !format_id.empty() && !version_id.empty())
      tarnel::update_archive_status_on_file_delete(asset_id, format_id, version_id, api);
  } else {
    reingest_file(directory_path, filename, file_id);
  }

  // Written before the acknowledgement on purpose. A crash between the two leaves the record
  // queued, and recovery drops the entry; a crash after the acknowledgement leaves the entry as
  // the one trace that the job still needs its finished status.
  if (!job_id.empty())
    utils::add_cache_json(pending_finish_key(agent.local_storage_id),
                          {{"id", utils::any_text_field(delete_job, "id")}, {"job_id", job_id}});
  tarnel::delete_file_deletion_record(api, agent.local_storage_id, utils::any_text_field(delete_job, "id"), file_id);

  if (!job_id.empty())
    d::update_job(api, job_id, {{"status", constants::TARNEL_JOB_STATUS_FINISHED}, {"progress_processed", 1}});
}

void FileSetDeleterAgent::reingest_file(const std::string& directory_path, const std::string& filename,
                                        const std::string& file_id) {
  namespace d = file_set_deleter_detail;
  const std::string path = agent::get_mount_absolute_path(agent, directory_path, filename);
  auto row =
      db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", directory_path, filename);
  // With no local row there is nothing to drop. The normal return lets the caller acknowledge the
  // record and finish the job.
  if (!row) {
    d::deleter_agent_log().info("File to delete '{}' is missing and will be skipped", path);
    return;
  }
  const std::optional<Uuid> wanted = Uuid::parse(file_id);
  // A row without a cloud file id skips this check and is dropped. A file_id that does not parse
  // counts as a mismatch. If the row holds file A and the record names B, the row stays while the
  // cloud still has A, and is dropped once A is gone.
  if (row->local_file_id && (!wanted || *row->local_file_id != *wanted)) {
    const std::string asset = row->asset_id ? row->asset_id->str() : "None";
    d::deleter_agent_log().warning("{}:{}:File UUIDs do not match: {} != {}", path, asset, row->local_file_id->str(), file_id);
    if (d::row_file_present(agent::api_of(agent), *row, path)) {
      d::deleter_agent_log().info("{}:{}:File deletion is not allowed. File<{}> still present", path, asset,
                    row->local_file_id->str());
      return;
    }
  }
  d::deleter_agent_log().info("File will be re-ingested '{}'.", path);
  agent::delete_file_from_db(agent, directory_path, filename);
  // The row read above is still held in memory, so its fields can be used after the database entry
  // is deleted.
  agent::schedule_collection_deletion(agent, *row);
}

void run_file_set_deleter(agent::Agent& agent, utils::SignalHandler* signal_handler) {
  // The deleter is built before the loop starts so that its journal is in place for the first
  // pass. The loop function holds it by reference, which works because it lives on this stack
  // frame until infinite_loop returns.
  FileSetDeleterAgent deleter(agent);
  agent.infinite_loop(signal_handler, [&deleter] { deleter.file_set_deleter(); }, std::nullopt, "file_set_deleter");
}

}  // namespace tsg::transfers
