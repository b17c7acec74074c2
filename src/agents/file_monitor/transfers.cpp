// Transfer jobs of the file monitor: queueing the upload of a closed
// original, the cloud TRANSFER job, the storage named in SKIPPED jobs, the
// auto-upload queue clean-up after a change of scope, and the seams of the
// file monitor that this module fills.
#include "agents/file_monitor/transfers.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/helpers.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/auto_uploads.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "transcoding/queue.h"
#include "db/shared_cache.h"

#include <filesystem>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

// The copy that goes into the cache and into SKIPPED jobs. Null or any other non-object gives an
// empty object, which the caller takes as "no storage found".
json fm_transfer_storage_fields(const json& storage) {
  json out = json::object();
  if (!storage.is_object()) return out;
  // A key the storage lacks is left out rather than set to null, so a storage without any of the
  // three also ends as an empty object.
  for (const char* key : {"id", "name", "method"})
    if (storage.contains(key)) out[key] = storage[key];
  return out;
}

}  // namespace

// The comparison is exact and case-sensitive: "S3" matches, "s3" does not.
bool is_cloud_storage_method(const std::string& method) {
  return method == "S3" || method == "GCS" || method == "B2" || method == "AZURE";
}

// Builds the job body and posts it. Returns the API's answer, or null when the request throws, so
// a caller that needs the job id must check for an object first.
json create_file_transfer_job(FileMonitorAgent& agent, const FileModel& file, const json& remote_storage,
                              const std::string& status, int64_t priority, const json& extra_fields) {
  const std::string local_name = utils::any_text_field(agent.storage_data, "name");
  const std::string local_method = utils::any_text_field(agent.storage_data, "method");
  const std::string destination_id = utils::any_text_field(remote_storage, "id");
  const std::string destination_name = utils::any_text_field(remote_storage, "name");
  const std::string destination_method = utils::any_text_field(remote_storage, "method");
  const std::string asset_id = tarnel::id_text(file.asset_id);
  const std::string files_service = transcoding::FILES_SERVICE_ADDRESS;
  // Nested braces become JSON objects only while every element is a pair that starts with a
  // string; one bare value would turn that level into an array. The title drops the last
  // extension: "clip.v2.mov" from "NAS" to "Bucket" reads "Transferring clip.v2 from NAS to
  // Bucket".
  json body = {
      {"title", fmt::format("Transferring {} from {} to {}", std::filesystem::path(file.filename).stem().string(),
                            local_name, destination_name)},
      {"type", "TRANSFER"},
      {"status", status},
      {"object_type", "assets"},
      {"object_id", asset_id},
      {"progress_total", 1},
      {"metadata",
       {{"storage_id", agent.local_storage_id},
        {"original_storage_id", agent.local_storage_id},
        {"original_storage_name", local_name},
        {"original_storage_method", local_method},
        {"destination_storage_id", destination_id},
        {"destination_storage_name", destination_name},
        {"destination_storage_method", destination_method}}},
      {"job_context",
       {{"type", "TRANSFER_FROM_LOCAL_STORAGE_LOCAL"},
        {"asset_id", asset_id},
        {"filename", file.filename},
        {"directory_path", file.directory_path},
        {"original_storage_id", agent.local_storage_id},
        {"original_file_id", tarnel::id_text(file.local_file_id)},
        {"original_file_set_id", tarnel::id_text(file.local_file_set_id)},
        {"destination_storage_id", destination_id},
        {"destination_storage_name", destination_name},
        {"destination_storage_method", destination_method},
        {"priority", priority}}},
      {"action_context",
       {{"CHANGE_PRIORITY", {{"url", files_service + "/v1/transfers/jobs/priority/"}, {"bulk", true}}},
        {"RESTART", {{"url", files_service + "/v1/transfers/jobs/state/"}, {"bulk", true}}},
        {"ABORT", {{"url", files_service + "/v1/transfers/jobs/state/"}, {"bulk", true}}}}},
  };
  // Applied last and only at the top level: a key already in the body is replaced whole, not
  // merged. Passing "metadata" here would therefore drop the storage fields set above.
  if (extra_fields.is_object())
    for (auto it = extra_fields.begin(); it != extra_fields.end(); ++it) body[it.key()] = it.value();
  // Only the request is guarded. A failed job is logged and must not stop the caller, which can
  // still queue the upload without it.
  try {
    return api_of(agent).create_tarnel_job(body);
  } catch (const std::exception& e) {
    agent_file_monitor_log().error("File transfer create job request failed \"{}\": {}", file.full_path(), e.what());
    return nullptr;
  }
}

// Looks in three places in turn: the cache, the storage with the given id, then the storage the
// API matches for "FILES". The result is an empty object when none of them has one.
json get_remote_storage_for_skipped_jobs(TarnelAPI& api, const std::optional<std::string>& remote_storage_id) {
  // The key does not contain the storage id, so a cached entry is returned whichever id is passed.
  if (auto cached = utils::get_memory_cache_value(SKIPPED_JOBS_STORAGE_CACHE_KEY, SKIPPED_JOBS_STORAGE_CACHE_SECONDS))
    return *cached;
  json storage;
  if (remote_storage_id && !remote_storage_id->empty()) {
    try {
      storage = api.retry_500().get_storage(*remote_storage_id);
    } catch (const APIException& e) {
      // Only 404 falls through to the matching lookup below; other API errors reach the caller.
      if (tarnel::status_of(e) != 404) throw;
      agent_file_monitor_log().warning("{}:Remote storage does not exist", *remote_storage_id);
    }
  }
  // Reached with no id given, after a 404, and after an answer that is not an object or is empty.
  if (!storage.is_object() || storage.empty()) {
    try {
      storage = api.get_matching_remote_storage("FILES");
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      storage = nullptr;
    }
  }
  json fields = fm_transfer_storage_fields(storage);
  // An empty result is not cached, so the next call asks the cloud again instead of repeating
  // "none".
  if (!fields.empty()) utils::set_memory_cache_value(SKIPPED_JOBS_STORAGE_CACHE_KEY, fields);
  return fields;
}

// Returns true when the upload is queued, by this call or an earlier one. The checks that can
// refuse the file come before the job is created, so a refused file leaves no WAITING job behind.
bool create_file_transfer(FileMonitorAgent& agent, FileModel& file, std::optional<int64_t> priority,
                          const json& remote_storage, const std::optional<std::string>& remote_file_id,
                          const std::optional<std::string>& remote_file_set_id) {
  const std::string path = file.full_path();
  TarnelAPI& api = api_of(agent);
  // 1. Files kept out of uploads.
  if (matches_upload_ignore_patterns(agent, &file)) {
    agent_file_monitor_log().info("{}:{}", path, UPLOAD_IGNORE_PATTERN_MESSAGE);
    // Saved in the row, so the decision outlasts this call: while the flag is set, a later call
    // stops at the skip_upload check even if the patterns no longer match.
    file.skip_upload = true;
    db_files.atomic_save(file);
    transfers::delete_file_upload(&api, file);
    // Every file that is not uploaded gets a job that says why.
    json target = remote_storage.is_object() && !remote_storage.empty()
                      ? remote_storage
                      : get_remote_storage_for_skipped_jobs(api, agent.remote_storage_id);
    create_file_transfer_job(agent, file, target, constants::TARNEL_JOB_STATUS_SKIPPED, file.ingest_priority,
                             {{"error_message", UPLOAD_IGNORE_PATTERN_MESSAGE}});
    return false;
  }
  if (file.skip_upload) {
    transfers::delete_file_upload(&api, file);
    return false;
  }
  // 2. Queued already.
  if (transfers::file_upload_exists(file)) {
    // Checked before the job is created; otherwise a repeated call would create a second cloud job
    // for the same upload.
    agent_file_monitor_log().info("File transfer already created \"{}\"", path);
    return true;
  }
  // 3. The target.
  json target = remote_storage.is_object() && !remote_storage.empty() ? remote_storage : fetch_remote_files_storage(agent);
  // 4. The format's components.
  if (!agent.load_closed_file_component_ids(file)) {
    transfers::delete_file_upload(&api, file);
    return false;
  }
  // 5. The job, then the row.
  json job = create_file_transfer_job(agent, file, target, constants::TARNEL_JOB_STATUS_WAITING, file.ingest_priority);
  // Stays absent when the job request failed or its answer has no id. The upload is queued all the
  // same, just without a job.
  std::optional<std::string> job_id;
  if (job.is_object() && job.contains("id") && !utils::any_text_field(job, "id").empty())
    job_id = utils::any_text_field(job, "id");
  // Comes after the job because it hands on the job's id. A missing priority is queued as 0.
  auto delay = transfers::queue_file_upload(file, utils::any_text_field(target, "id"), remote_file_id,
                                            remote_file_set_id, job_id, 0.0, priority.value_or(0), &api);
  // Only the presence of a delay counts: a delay of zero is still a success.
  return delay.has_value();
}

// Rechecks the queued uploads after the ignore patterns or the scan directories changed. The two
// toggles record the pending work and are turned off only after a full pass.
void remove_missing_file_upload_jobs(FileMonitorAgent& agent, const std::function<bool()>& interrupted,
                                     int page_size) {
  const bool ignore_changed = agent.toggle_is_on(FILE_UPLOAD_QUEUE_IGNORE_PATTERN_CHANGED);
  const bool scope_changed = agent.toggle_is_on(FILE_UPLOAD_QUEUE_SCAN_DIRECTORIES_CHANGED);
  if (!ignore_changed && !scope_changed) return;
  agent_file_monitor_log().info("Update file upload queue.");
  // A given callback replaces the agent's own stop checks; it is not combined with them.
  auto stop = [&] { return interrupted ? interrupted() : (agent.stop_requested() || agent.agent_interrupted()); };
  int64_t last_id = 0;
  for (;;) {
    // Pages by id instead of by offset, so rows removed on the way do not shift the next page.
    // With page_size 2 and ids 3, 5, 8 the pages are 3 and 5, then 8, then an empty one that ends
    // the loop. page_size must be above zero, or the first page is already empty.
    auto page = db.select<FileUploadModel>(
        "WHERE \"status\" IN ('QUEUED', 'AWAITING_START') AND \"id\" > ? ORDER BY \"id\" LIMIT ?", last_id, page_size);
    if (page.empty()) break;
    for (const auto& row : page) {
      // Returns rather than breaks, so the toggles stay on and the next call starts again from the
      // lowest id.
      if (stop()) return;
      // Moved on before the file lookup, so a row without a matching file cannot be fetched again
      // and again.
      last_id = row.id;
      auto file = db_files.select_first<FileModel>(
          "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?", std::string(FILE_TYPE_FILE),
          row.directory_path, row.filename);
      if (file) remove_missing_file_from_local_queues(agent, *file, ignore_changed, scope_changed);
    }
  }
  agent.turn_off_toggle(FILE_UPLOAD_QUEUE_IGNORE_PATTERN_CHANGED);
  agent.turn_off_toggle(FILE_UPLOAD_QUEUE_SCAN_DIRECTORIES_CHANGED);
}

// Fills the shared seams object. The lambdas capture nothing and get the agent on each call, so
// one installation serves any agent.
void install_file_monitor_transfer_seams() {
  auto& s = file_monitor_seams();
  s.create_file_transfer = [](FileMonitorAgent& agent, FileModel& file, const std::optional<NewVersionTarget>& target,
                              int64_t priority) {
    // The target's storage and remote ids are passed on together.
    if (target)
      return create_file_transfer(agent, file, priority, target->remote_storage, target->remote_file_id,
                                  target->remote_file_set_id);
    return create_file_transfer(agent, file, priority);
  };
  // Returns nothing: the outcome of the job request is dropped here, and a failure shows only in
  // the log.
  s.create_file_transfer_job = [](FileMonitorAgent& agent, FileModel& file, const std::string& status,
                                  const std::string& error_message) {
    json target = get_remote_storage_for_skipped_jobs(api_of(agent), agent.remote_storage_id);
    create_file_transfer_job(agent, file, target, status, file.ingest_priority, {{"error_message", error_message}});
  };
  s.re_discover_remote_file_by_checksum = [](FileMonitorAgent& agent, const FileModel& file, bool match_exact_path,
                                             bool any_cloud_storage) -> json {
    // Both ids are needed to ask for the format's file sets; without them the answer is null and
    // no request is made.
    if (!file.asset_id || !file.format_id) return nullptr;
    json file_sets = api_of(agent).retry_errors().get_file_sets_sources_for_format(file.asset_id->str(),
                                                                                    file.format_id->str(), 100);
    return re_discover_remote_file_by_checksum(agent, file, file_sets, match_exact_path, std::nullopt, std::nullopt,
                                               any_cloud_storage);
  };
  s.handle_agent_actions__ingest_uploads = [](FileMonitorAgent& agent) { handle_agent_actions__ingest_uploads(agent); };
}

}  // namespace tsg::agent
