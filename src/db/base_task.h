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
#include <string>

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
