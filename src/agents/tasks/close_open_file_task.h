// Closing the local cloud file of a file row (status "CLOSED"), with retries
// as persistent tasks of the "crashed_requests" worker.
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

class CloseOpenFileTask : public BaseTask {
 public:
  std::string name() const override { return "CloseOpenFileTask"; }
  std::string worker_name() const override { return TASK_WORKER_CRASHED_REQUESTS; }

  // PATCHes the file (`asset_id`, `file_id` of the payload) with the status
  // "CLOSED" through the client's server-error retries, the payload's
  // `filename` as log context. True when closed. A status of 500 or above
  // (a failed connection among them) schedules a retry row with the count
  // raised by one and gives false; a status below 500 is raised
  // (APIException).
  bool run(TarnelAPI& api, const std::string& key, const std::string& task_id, int64_t retries_number,
           const nlohmann::json& payload) const;
};

// Runs CloseOpenFileTask at once for the row (payload `filename`,
// `asset_id`, `file_id` = the row's `local_file_id`). True when the file was
// closed now, false when a retry row was left. A failure logs
// "<asset>:<file>:Failed to close open local file"; a status below 500 is
// then raised.
bool close_open_file_task(TarnelAPI& api, const FileModel& file);

}  // namespace tsg::tasks
