/*
 * Sends job status changes to the cloud, either at once or through a stored task row. Both entry
 * functions pack the job's fields and its file's path into one JSON payload, from which run builds
 * the request. A retry row gets that same payload, so a later pass can repeat the update from it
 * alone. Row keys come from the directory path and filename, not from the job id.
 */
#include "cloud/job_status_task.h"

#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"

namespace tsg::tasks {

using nlohmann::json;

bool UpdateJobStatusTask::run(TarnelAPI& api, const std::string& key, const std::string& /*task_id*/,
                              int64_t retries_number, const json& payload) const {
  const std::string job_id = utils::any_text_field(payload, "job_id");
  if (job_id.empty()) return true;
  json body = json::object();
  // Null fields are dropped, so they cannot clear a value in the cloud: status "STARTED" with a
  // null error_message sends the status alone. An empty string is still sent.
  for (const char* field : {"status", "error_message", "progress_processed", "date_modified"})
    if (payload.is_object() && payload.contains(field) && !payload[field].is_null()) body[field] = payload[field];
  const std::string path =
      join_relative_path(utils::any_text_field(payload, "directory_path"), utils::any_text_field(payload, "filename"));
  try {
    api.retry_500().update_tarnel_job(job_id, body);
    return true;
  } catch (const APIConnectionError& e) {
    tasks_job_log().warning("{}:Job<{}> failed with message \"{}\". Retrying.", path, job_id, e.what());
    // One less is passed to offset the raise that retry applies: at count 2 the new row keeps 2,
    // while the branch for status 500 ends at 3.
    retry(key, retries_number - 1, payload);
    return false;
  } catch (const APIException& e) {
    const int status = tarnel::status_of(e);
    if (status >= 500 || status == 0) {
      retry(key, retries_number, payload);
      return false;
    }
    if (status == 404) tasks_job_log().warning("{}:Job<{}> does not exist!", path, job_id);
    throw;
  }
}

void update_job_status_task(TarnelAPI& api, const std::string& directory_path, const std::string& filename,
                            bool raise_on_4xx, const json& fields) {
  json payload = fields.is_object() ? fields : json::object();
  payload["directory_path"] = directory_path;
  payload["filename"] = filename;
  UpdateJobStatusTask task;
  try {
    // The result is dropped, so the caller does not learn that the update was postponed.
    task.run(api, BaseTask::create_key(directory_path, filename), "", 0, payload);
  } catch (const APIException&) {
    if (raise_on_4xx) throw;
  }
}

void schedule_job_status_update(const std::string& directory_path, const std::string& filename,
                                const std::string& job_id, const std::string& status,
                                const std::string& error_message) {
  json payload = {{"job_id", job_id},
                  {"status", status},
                  {"error_message", error_message},
                  {"directory_path", directory_path},
                  {"filename", filename}};
  schedule_task(TASK_WORKER_DEFAULT, BaseTask::create_key(directory_path, filename), "UpdateJobStatusTask", 0,
                payload, true);
}

}  // namespace tsg::tasks
