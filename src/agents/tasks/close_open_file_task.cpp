/*
 * Sets a cloud file to CLOSED and, when the server fails, stores the same payload so that the
 * worker can run it again. close_open_file_task makes the first attempt in the caller's flow, with
 * the payload built from a database row and a count of 0. Later attempts enter run through the
 * worker's registry with the stored key, count and payload.
 */
#include "agents/tasks/close_open_file_task.h"

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"

namespace tsg::tasks {

bool CloseOpenFileTask::run(TarnelAPI& api, const std::string& key, const std::string& /*task_id*/,
                            int64_t retries_number, const nlohmann::json& payload) const {
  const std::string asset_id = utils::any_text_field(payload, "asset_id");
  const std::string file_id = utils::any_text_field(payload, "file_id");
  try {
    api.retry_500().update_file(asset_id, file_id, {{"file_name", utils::any_text_field(payload, "filename")}},
                                {{"status", "CLOSED"}});
    return true;
  } catch (const APIException& e) {
    // A 404, for example, is rethrown and leaves no retry row. A 503 on the first call, count 0,
    // leaves a row with count 1.
    if (tarnel::status_of(e) < 500) throw;
    tasks_file_log().error("{}:{}:Failed to close open local file: {}", asset_id, file_id, e.what());
    retry(key, retries_number, payload);
    return false;
  }
}

bool close_open_file_task(TarnelAPI& api, const FileModel& file) {
  const std::string asset_id = tarnel::id_text(file.asset_id);
  const std::string file_id = tarnel::id_text(file.local_file_id);
  nlohmann::json payload = {{"filename", file.filename}, {"asset_id", asset_id}, {"file_id", file_id}};
  CloseOpenFileTask task;
  try {
    return task.run(api, BaseTask::create_key_from_file(file), "", 0, payload);
  } catch (const APIException&) {
    tasks_file_log().error("{}:{}:Failed to close open local file", asset_id, file_id);
    throw;
  }
}

}  // namespace tsg::tasks
