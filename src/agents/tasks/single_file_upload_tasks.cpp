/*
 * Ends the upload of a single file with two tasks, one that closes the remote file and finishes
 * its job, and one that activates the asset version. The two free functions build a payload from
 * the file row and run the task at once; the worker later calls the same run methods with a stored
 * payload. In both tasks a lost connection stores a retry with an unchanged count, a server error
 * stores one with a raised count, and a lower status is thrown to the caller.
 */
#include "agents/tasks/single_file_upload_tasks.h"

#include "agents/transfers/queues.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::tasks {

namespace {

constexpr std::size_t kSingleUploadJobTextLimit = 1000;

// A retry that keeps the count: a lost connection is not the cloud's answer.
void single_upload_retry_same_count(const BaseTask& task, const std::string& key, int64_t retries_number,
                                    const nlohmann::json& payload) {
  // retry() stores the count it is given plus one, so one less is passed: 3 goes in as 2 and is
  // stored as 3, and a first call with 0 passes -1 and stores 0. Lost connections therefore never
  // bring a row nearer to its retry limit.
  task.retry(key, retries_number - 1, payload);
}

}  // namespace

bool ActivateAssetVersionTask::run(TarnelAPI& api, const std::string& key, const std::string& /*task_id*/,
                                   int64_t retries_number, const nlohmann::json& payload) const {
  try {
    // Called on the client itself, not through retry_500() as in CompleteSingleFileUploadTask; a
    // server error that comes out here goes straight to a retry row.
    api.update_asset_version(utils::any_text_field(payload, "asset_id"), utils::any_text_field(payload, "version_id"),
                             {{"status", "ACTIVE"}}, utils::any_text_field(payload, "filename"));
    return true;
  } catch (const APIConnectionError&) {
    single_upload_retry_same_count(*this, key, retries_number, payload);
    return false;
  } catch (const APIException& e) {
    if (tarnel::status_of(e) < 500) throw;
    retry(key, retries_number, payload);
    return false;
  }
}

// A retry starts again from step 1, so each step has to bear repeating: a file set restored
// earlier is no longer DELETED and is left alone, and closing sets the same status again. A step
// that fails returns or throws before the next one, so the job cannot become FINISHED while the
// file is still open.
bool CompleteSingleFileUploadTask::run(TarnelAPI& api, const std::string& key, const std::string& /*task_id*/,
                                       int64_t retries_number, const nlohmann::json& payload) const {
  const std::string asset_id = utils::any_text_field(payload, "asset_id");
  const std::string file_id = utils::any_text_field(payload, "file_id");
  const std::string file_set_id = utils::any_text_field(payload, "file_set_id");
  const std::string job_id = utils::any_text_field(payload, "job_id");
  tasks_file_log().info("{}:{}:Close remote file", asset_id, file_id);

  // 1. The remote file set must be usable.
  if (!file_set_id.empty()) {
    // Holds the log text for whichever call is under way. It is switched just before the restore,
    // so the shared handler below names the call that failed; fmt::runtime is needed there because
    // the format is not a compile-time constant.
    const char* failure = "Failed to get target file set<{}>";
    try {
      nlohmann::json file_set = api.retry_500().get_file_set(asset_id, file_set_id);
      if (utils::any_text_field(file_set, "status") == "DELETED") {
        tasks_file_log().warning("{}:{}:Target file set marked as deleted <{}>: {}", key, asset_id, file_set_id,
                                 file_set.dump());
        failure = "Failed to restore target file set<{}>";
        api.retry_500().restore_file_set(asset_id, file_set_id);
      }
    } catch (const APIConnectionError& e) {
      tasks_file_log().warning("{}:{}:Connection error \"{}\"", key, asset_id, e.what());
      single_upload_retry_same_count(*this, key, retries_number, payload);
      return false;
    } catch (const APIException& e) {
      tasks_file_log().warning("{}:{}:{}", key, asset_id, fmt::format(fmt::runtime(failure), file_set_id));
      if (tarnel::status_of(e) < 500) throw;
      retry(key, retries_number, payload);
      return false;
    }
  }

  // 2. The remote file CLOSED.
  try {
    api.retry_500().update_file(asset_id, file_id, {{"file_name", utils::any_text_field(payload, "filename")}},
                                {{"status", "CLOSED"}});
  } catch (const APIConnectionError& e) {
    tasks_file_log().warning("{}:{}:Connection error \"{}\"", key, asset_id, e.what());
    single_upload_retry_same_count(*this, key, retries_number, payload);
    return false;
  } catch (const APIException& e) {
    if (tarnel::status_of(e) < 500) throw;
    retry(key, retries_number, payload);
    // The retry row is stored first, so it already exists if this job update throws. A lost
    // connection takes the handler above and leaves the job's status untouched.
    if (!job_id.empty()) tarnel::update_job_to_failed(api, job_id, utils::cut(e.what(), kSingleUploadJobTextLimit));
    return false;
  }

  // 3. The job FINISHED.
  transfers::update_job_status_task(api, utils::any_text_field(payload, "directory_path"),
                                    utils::any_text_field(payload, "filename"), true,
                                    {{"job_id", job_id}, {"status", "FINISHED"}});
  return true;
}

bool activate_asset_version_task(TarnelAPI& api, const FileModel& file) {
  const std::string asset_id = tarnel::id_text(file.asset_id);
  const std::string version_id = tarnel::id_text(file.version_id);
  nlohmann::json payload = {{"filename", file.filename}, {"asset_id", asset_id}, {"version_id", version_id}};
  ActivateAssetVersionTask task;
  try {
    // The empty task id and the count 0 mark a direct run with no stored row behind it. A 500
    // leaves a row with count 1, a lost connection one with count 0.
    return task.run(api, BaseTask::create_key_from_file(file), "", 0, payload);
  } catch (const APIException&) {
    tasks_asset_log().error("{}:{}:Failed to activate asset's version", asset_id, version_id);
    throw;
  }
}

bool complete_single_file_upload_task(TarnelAPI& api, const FileModel& file, const std::string& remote_file_id,
                                      const std::string& remote_file_set_id, const std::string& job_id) {
  // A retry gets only this payload, not the file row, so it must carry all that run reads. The
  // file id is the remote one given by the caller, not the row's local_file_id, which
  // close_open_file_task uses.
  nlohmann::json payload = {{"directory_path", file.directory_path}, {"filename", file.filename},
                            {"job_id", job_id},                      {"asset_id", tarnel::id_text(file.asset_id)},
                            {"file_id", remote_file_id},             {"file_set_id", remote_file_set_id}};
  CompleteSingleFileUploadTask task;
  try {
    return task.run(api, BaseTask::create_key_from_file(file), "", 0, payload);
  } catch (const APIException&) {
    tasks_file_log().error("{}:{}:Failed to complete single file upload.", job_id, remote_file_id);
    throw;
  }
}

}  // namespace tsg::tasks
