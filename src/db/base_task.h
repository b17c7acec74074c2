// Persistent retries of cloud calls: the task row of main.db (`taskmodel`)
// and the base of the task classes.
//
// A task's call runs at once in the caller's flow; only its retries are rows.
// A row names its worker (which decides its retry limit and pause), its task
// class, the file it concerns (`key`: the file's path from the storage root,
// "/" separated, no leading separator) and the JSON arguments of its run.
// Rows are inserted here; the task workers that run them are a module of
// their own.
//
// Errors: database failures throw tsg::DatabaseError. Any thread may call
// these functions (each uses its own connection of main.db).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
struct FileModel;
struct TaskModel;
}  // namespace tsg

namespace tsg::tasks {

inline constexpr const char* TASK_WORKER_DEFAULT = "default";
inline constexpr const char* TASK_WORKER_CRASHED_REQUESTS = "crashed_requests";
inline constexpr const char* TASK_WORKER_PROXY_UPLOADS = "proxy_uploads";

// Inserts one row and logs "<task id>:task <name> scheduled with payload <payload>";
// returns the stored row.
TaskModel schedule_task(const std::string& worker_name, const std::string& key, const std::string& name,
                        int64_t retries_number, const nlohmann::json& payload, bool immediate = false);

// The rows of one file (`key` of the folder and name), of one worker when given,
// in table order.
std::vector<TaskModel> get_file_tasks(const std::string& directory_path, const std::string& filename,
                                      const std::optional<std::string>& worker_name = std::nullopt);

// Marks the file's rows of `worker_name` aborted (their worker runs each as a
// clean-up at its next pass), logging "<key>:<task id>:<name> aborted.".
void abort_tasks(const std::string& worker_name, const std::string& directory_path, const std::string& filename);

// While a task worker runs row `row_id` on this thread, the first row that
// schedule_task inserts on it (the run's retry) goes into main.db in the same
// transaction that deletes the running row: a kill never leaves both, so the
// call is never made twice. consumed() tells whether that happened.
class RunningTaskScope {
 public:
  explicit RunningTaskScope(int64_t row_id);
  ~RunningTaskScope();
  RunningTaskScope(const RunningTaskScope&) = delete;
  RunningTaskScope& operator=(const RunningTaskScope&) = delete;
  bool consumed() const;
};

class BaseTask {
 public:
  virtual ~BaseTask() = default;
  virtual std::string name() const = 0;
  virtual std::string worker_name() const { return TASK_WORKER_DEFAULT; }

  static std::string create_key(const std::string& directory_path, const std::string& filename);
  static std::string create_key_from_file(const FileModel& file);

  // Logs "<name>:<key>:schedule retry!" and schedules a new row of this
  // class's worker and name with `retries_number` + 1.
  TaskModel retry(const std::string& key, int64_t retries_number, const nlohmann::json& payload) const;
};

}  // namespace tsg::tasks
