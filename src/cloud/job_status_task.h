// The persistent task that reports a cloud job's status (UpdateJobStatusTask,
// "crashed_requests" worker), and its entry functions.
//
// update_job_status_task runs the update at once in the caller's flow; a row
// is left for the task worker only when the cloud is unavailable: a status of
// 500 or above retries with the count raised by one, a lost connection with
// the same count (it does not use up the limit). A status below 500 is final.
//
// Errors: APIException as described; database failures throw
// tsg::DatabaseError. Any thread (each uses its own connection of main.db).
#pragma once

#include "db/base_task.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace tsg {
class TarnelAPI;
}

namespace tsg::tasks {

class UpdateJobStatusTask : public BaseTask {
 public:
  std::string name() const override { return "UpdateJobStatusTask"; }
  std::string worker_name() const override { return TASK_WORKER_CRASHED_REQUESTS; }

  // Payload: `job_id` (nothing to do when empty), and those of `status`,
  // `error_message`, `progress_processed` and `date_modified` to set;
  // `directory_path` and `filename` for the logs. True when the job was
  // updated, false when a retry row was left. A 404 logs
  // "<path>:Job<id> does not exist!"; every status below 500 is raised.
  bool run(TarnelAPI& api, const std::string& key, const std::string& task_id, int64_t retries_number,
           const nlohmann::json& payload) const;
};

// Runs UpdateJobStatusTask now with `fields` (`job_id` and the fields to
// set). A status below 500 is raised only with `raise_on_4xx`.
void update_job_status_task(TarnelAPI& api, const std::string& directory_path, const std::string& filename,
                            bool raise_on_4xx, const nlohmann::json& fields);

// Schedules, without running it, an UpdateJobStatusTask row of the "default"
// worker, immediate (it runs at the worker's next pass), count 0.
void schedule_job_status_update(const std::string& directory_path, const std::string& filename,
                                const std::string& job_id, const std::string& status,
                                const std::string& error_message);

}  // namespace tsg::tasks
