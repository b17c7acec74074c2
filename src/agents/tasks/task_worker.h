// The task workers: they run the retry rows of main.db's `taskmodel`.
//
// Rows are grouped by worker name; each worker has a retry limit and a pause
// after a row's `created_at` ("default": 10 and 30 s; "crashed_requests" and
// "proxy_uploads": from the configuration). A row runs once and is deleted
// whenever it ran; a retry is always a new row (written in the transaction
// that deletes the row that ran). A row past its worker's limit is purged
// through its class's clean-up; an aborted row runs its clean-up at the next
// pass, without waiting.
//
// The registry maps the task class names of the four groups (asset, file,
// job, proxy) to their run and clean-up; it is built once per process.
//
// Threads: one thread per worker set at a time (the file worker's task thread
// runs "default" and "crashed_requests", the transcode worker
// "proxy_uploads"). Errors of a run end the pass and reach the caller.
#pragma once

#include "core/datetime.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
struct TaskModel;
}  // namespace tsg

namespace tsg::tasks {

// Why a clean-up runs: the row was aborted, or it reached its retry limit.
enum class CleanupReason { ABORTED, RETRY_LIMIT };

struct TaskEntry {
  std::function<void(TarnelAPI& api, const std::string& key, const std::string& task_id, int64_t retries_number,
                     const nlohmann::json& payload)>
      run;
  // Payload keys without which a run cannot start: a row lacking one is
  // logged and deleted without a run.
  std::vector<std::string> required;
  // Empty: the class has nothing to clean up.
  std::function<void(TarnelAPI& api, const std::string& key, const nlohmann::json& payload, CleanupReason reason)>
      cleanup;
};

using TaskRegistry = std::map<std::string, TaskEntry>;
using TaskGroup = std::pair<std::string, std::vector<std::pair<std::string, TaskEntry>>>;

// One registry of `groups`. A name met twice throws std::logic_error
// "Task names must be unique. <name> in <group>".
TaskRegistry build_task_registry(const std::vector<TaskGroup>& groups);
// The process's registry of the asset, file, job and proxy groups.
const TaskRegistry& task_registry();

struct WorkerLimits {
  int64_t max_retries = 10;
  double interval_seconds = 30;
};
WorkerLimits worker_limits(const Config& config, const std::string& worker_name);

// Whether `row` may run now (see the header comment); a row past the limit is
// cleaned up and deleted here.
bool can_run_task(TarnelAPI& api, const TaskModel& row, int64_t max_retries, double interval_seconds,
                  DateTime now = utc_now(), const TaskRegistry& registry = task_registry());
// Runs (or, aborted, cleans up) one row and deletes it; the run's error is
// raised after the row is gone.
void run_task(TarnelAPI& api, const TaskModel& row, const TaskRegistry& registry = task_registry());

// One pass over the first `limit` rows of `worker_names`, in table order,
// until `is_interrupted`.
void execute_tasks(TarnelAPI& api, const Config& config, const std::function<bool()>& is_interrupted,
                   const std::vector<std::string>& worker_names = {"default"}, int limit = 100,
                   const TaskRegistry& registry = task_registry());
// execute_tasks for "proxy_uploads".
void repeat_proxy_uploads(TarnelAPI& api, const Config& config, const std::function<bool()>& is_interrupted,
                          int limit);

}  // namespace tsg::tasks
