// The two persistent tasks that end an automatic upload of an original:
// closing the uploaded copy's cloud file (and finishing its TRANSFER job),
// and making the asset version ACTIVE when nothing else will. Both belong to
// the "crashed_requests" worker; each call runs at once in the caller's flow
// and leaves a retry row only when the cloud fails with 500 or above (or the
// connection fails).
//
// Errors: a cloud answer below 500 is final and raised (APIException);
// database failures throw tsg::DatabaseError. Any thread may call these
// (each uses its own connection of main.db; the client is the caller's).
#pragma once

#include "db/base_task.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::tasks {

class ActivateAssetVersionTask : public BaseTask {
 public:
  std::string name() const override { return "ActivateAssetVersionTask"; }
  std::string worker_name() const override { return TASK_WORKER_CRASHED_REQUESTS; }

  // PATCHes the version (`asset_id`, `version_id`) with the status "ACTIVE",
  // `filename` as log context. True when done; false when a retry row was
  // left (500 or above: count + 1; no connection: same count).
  bool run(TarnelAPI& api, const std::string& key, const std::string& task_id, int64_t retries_number,
           const nlohmann::json& payload) const;
};

class CompleteSingleFileUploadTask : public BaseTask {
 public:
  std::string name() const override { return "CompleteSingleFileUploadTask"; }
  std::string worker_name() const override { return TASK_WORKER_CRASHED_REQUESTS; }

  // Makes sure the remote file set (`file_set_id`, when given) is usable,
  // restoring a DELETED one; PATCHes the remote file (`asset_id`, `file_id`)
  // CLOSED; then sets the job (`job_id`) FINISHED. True when all is done;
  // false when a retry row was left. A 5xx while closing also marks the job
  // FAILED with the error text (cut to 1000 characters), so that the user
  // sees why it waits; the later successful retry finishes it.
  bool run(TarnelAPI& api, const std::string& key, const std::string& task_id, int64_t retries_number,
           const nlohmann::json& payload) const;
};

// Runs ActivateAssetVersionTask for the row (payload `filename`, `asset_id`,
// `version_id`). A cloud error logs "<asset>:<version>:Failed to activate
// asset's version"; one below 500 is then raised.
bool activate_asset_version_task(TarnelAPI& api, const FileModel& file);

// Runs CompleteSingleFileUploadTask (payload `directory_path`, `filename`,
// `job_id`, `asset_id`, `file_id` = the remote file, `file_set_id` = the
// remote file set). A cloud error below 500 logs "<job>:<file>:Failed to
// complete single file upload." and is raised.
bool complete_single_file_upload_task(TarnelAPI& api, const FileModel& file, const std::string& remote_file_id,
                                      const std::string& remote_file_set_id, const std::string& job_id);

}  // namespace tsg::tasks
