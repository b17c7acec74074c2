// The file monitor's transfer jobs for scanned files: queueing the upload of
// a closed original (a cloud TRANSFER job and an auto-upload row), SKIPPED
// and FAILED jobs that say why a file is not uploaded, the `ingest_upload`
// agent actions (a user's re-upload request), the clean-up of the
// auto-upload queue after the scan scope changed, and the two searches for a
// copy of a file that already lies in a cloud object storage.
//
// Threads: every function may run on the loop thread or a closing worker;
// each uses the agent's client and its own database connections. Cloud
// failures throw tsg::APIException except where a function says otherwise;
// database failures throw tsg::DatabaseError.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::agent {

class FileMonitorAgent;

inline constexpr int64_t TRANSFER_JOB_DEFAULT_PRIORITY = 5;
inline constexpr int64_t INGEST_UPLOAD_PRIORITY = 7;
inline constexpr int INGEST_UPLOAD_ACTIONS_LIMIT = 100;
inline constexpr int FILE_UPLOAD_QUEUE_PAGE_SIZE = 1000;
inline constexpr int SKIPPED_JOBS_STORAGE_CACHE_SECONDS = 60;
inline const char* const SKIPPED_JOBS_STORAGE_CACHE_KEY = "remote_storage_for_skipped_jobs";
inline const char* const UPLOAD_IGNORE_PATTERN_MESSAGE = "Not uploaded due to matching upload ignore pattern";

// Queues the upload of a closed file: a WAITING TRANSFER job (priority = the
// file's ingest_priority) and an auto-upload row with no delay. True when an
// upload of the file is queued (made now, or a row that was there already).
// False when nothing will upload it: a file matching the upload ignore
// patterns (marked skip_upload, saved, a SKIPPED job saying so), a file
// marked skip_upload, a file whose component ids cannot be had, and a file
// that a queued user request already uploads (its job SKIPPED). In each of
// these cases the file's auto-upload row, if any, is deleted. A job that
// cannot be created leaves the row without a job id.
// `remote_storage`: the target record (`id`, `name`, `method`); null: the
// storage's remote storage.
bool create_file_transfer(FileMonitorAgent& agent, FileModel& file, std::optional<int64_t> priority = std::nullopt,
                          const nlohmann::json& remote_storage = nullptr,
                          const std::optional<std::string>& remote_file_id = std::nullopt,
                          const std::optional<std::string>& remote_file_set_id = std::nullopt);

// Creates the cloud TRANSFER job of the file to `remote_storage` with
// `extra_fields` (e.g. an `error_message`) added. Answers the job record, or
// null when the cloud call failed (logged).
nlohmann::json create_file_transfer_job(FileMonitorAgent& agent, const FileModel& file,
                                        const nlohmann::json& remote_storage, const std::string& status = "WAITING",
                                        int64_t priority = TRANSFER_JOB_DEFAULT_PRIORITY,
                                        const nlohmann::json& extra_fields = nlohmann::json::object());

// `id`, `name` and `method` of the storage that SKIPPED jobs name: the
// storage `remote_storage_id` names, else (also when it is gone) the
// cloud's matching remote storage of purpose FILES; an empty map when there
// is none. Kept 60 s in the process's memory cache.
nlohmann::json get_remote_storage_for_skipped_jobs(TarnelAPI& api, const std::optional<std::string>& remote_storage_id);

// After a change of the scan ignore patterns or scan folders (the
// file-upload-queue toggles): QUEUED and AWAITING_START rows whose files
// left the scan scope leave the local queues; both toggles go off after the
// last page. `interrupted` (default: a stop of the agent) ends the walk with
// the toggles still on.
void remove_missing_file_upload_jobs(FileMonitorAgent& agent, const std::function<bool()>& interrupted = {},
                                     int page_size = FILE_UPLOAD_QUEUE_PAGE_SIZE);

// Up to `limit` `ingest_upload` agent actions, oldest first, each deleted
// once handled whatever happened. A refused request leaves a SKIPPED or
// FAILED TRANSFER job with its reason; a payload that lacks a key or holds a
// bad value is logged and dropped.
void handle_agent_actions__ingest_uploads(FileMonitorAgent& agent, int limit = INGEST_UPLOAD_ACTIONS_LIMIT);

// A copy of the file in a cloud object storage whose content is proven equal
// by checksum, among the given storage (`remote_storage_id` with its
// method), else the storage's remote storage, and, when that gives none or
// `any_cloud_storage` is on, every cloud storage that holds a file set of
// `file_sets` (the format's sources, each with `id`, `storage_id`,
// `storage_method`). Answers the copy's cloud record, or null. A
// remote-storage error passes over that storage (logged).
nlohmann::json re_discover_remote_file_by_checksum(FileMonitorAgent& agent, const FileModel& file,
                                                   const nlohmann::json& file_sets, bool match_exact_path,
                                                   const std::optional<std::string>& remote_storage_id = std::nullopt,
                                                   const std::optional<std::string>& remote_storage_method = std::nullopt,
                                                   bool any_cloud_storage = false);
// The first file of a cloud-storage file set of `file_sets` with the file's
// name as original name and its size whose object is present with that
// size; a MISSING or OPEN one is set CLOSED first. Null when none.
nlohmann::json re_discover_remote_file_by_original_name_and_size(FileMonitorAgent& agent, const FileModel& file,
                                                                 const nlohmann::json& file_sets);

// Whether a cloud storage method is an object storage (S3, GCS, B2, AZURE).
bool is_cloud_storage_method(const std::string& method);

// Fills the file monitor's transfer seams with this module.
void install_file_monitor_transfer_seams();

}  // namespace tsg::agent
