// Helpers over cloud jobs: the status setters that never raise, the
// completed-job lookups and the checks of queued transcode jobs.
//
// "Never raises" means no APIException leaves the function (it is logged);
// other errors (a malformed answer, a database error) still do. A job id is
// the service's id text; an empty text means "no job".
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::tarnel {

// Writes `status` (FINISHED by default) and `fields` unless the job is already
// ABORTED, ABORT_PENDING, FINISHED, FINISHED_WITH_WARNING, FAILED or SKIPPED.
// True when written. Never raises (false on any failure; 404 is a warning).
bool update_tarnel_job_to_finished(TarnelAPI& api, const std::string& job_id, const std::string& status = "FINISHED",
                                   const nlohmann::json& fields = nlohmann::json::object());
// Writes SKIPPED and `fields` unless the job is ABORTED, ABORT_PENDING,
// FINISHED, SKIPPED or FAILED (so FINISHED_WITH_WARNING becomes SKIPPED).
// Never raises.
void update_tarnel_job_to_skipped(TarnelAPI& api, const std::string& job_id,
                                  const nlohmann::json& fields = nlohmann::json::object());
// Writes FAILED with the message without reading the job. Never raises.
void update_job_to_failed(TarnelAPI& api, const std::string& job_id, const std::string& error_message);
// Writes FAILED with the message only when the job is READY, STARTED or
// WAITING. Never raises.
void update_ongoing_job_to_failed(TarnelAPI& api, const std::string& job_id,
                                  const std::string& error_message = "Transfer interrupted abruptly");
// Writes ABORTED with the message only when the job is WAITING. Never raises.
void update_waiting_job_to_aborted(TarnelAPI& api, const std::string& job_id, const std::string& error_message);
// Writes ABORTED with the message without reading the job. Never raises.
void update_job_to_aborted(TarnelAPI& api, const std::string& job_id, const std::string& error_message);
// Writes `fields`; nothing without a job id; a 404 is ignored silently; other
// failures are raised.
void update_job(TarnelAPI& api, const std::string& job_id, const nlohmann::json& fields);
// The job's `parent_id`; absent without a job id, without a parent, or on any
// failure of the read (logged).
std::optional<std::string> get_job_parent_id(TarnelAPI& api, const std::string& job_id);
// True when the job is gone (404) or its status is a completed one; other
// failures of the read are raised.
bool job_already_completed(TarnelAPI& api, const std::string& job_id);
// The jobs among `job_ids` that are completed (FAILED is not) or gone: id to
// job, an empty map for a job that reads 404. Lists in chunks of 50 ids;
// a job missing from the lists is read alone (a failure other than 404 leaves
// it out). Failures of the list calls are raised.
std::map<std::string, nlohmann::json> get_completed_jobs(TarnelAPI& api, const std::vector<std::string>& job_ids);
// Whether a queued transcode must be dropped: its job is gone, aborted (an
// ABORT_PENDING job is moved to ABORTED), finished or skipped; or, without a
// job id, the version already has a CLOSED proxy. A failed job read other
// than 404 is raised.
bool transcode_job_already_handled(TarnelAPI& api, const std::string& job_id, const std::string& asset_id,
                                   const std::string& version_id, const std::string& filename);
// Moves the WAITING cloud transcode jobs of a file that went missing to
// SKIPPED, unless the file has no asset or a local transcoding job row (main.db)
// exists for its path. Cloud failures are logged, not raised.
void clean_previous_transcode_job(TarnelAPI& api, const FileModel& missing_file);

}  // namespace tsg::tarnel
