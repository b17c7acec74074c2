#include "db/base_task.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

namespace tsg::tasks {

namespace {
}  // namespace

TaskModel schedule_task(const std::string& worker_name, const std::string& key, const std::string& name,
                        int64_t retries_number, const nlohmann::json& payload, bool immediate) {
  TaskModel task;
  task.worker_name = worker_name;
  task.key = key;
  task.name = name;
  task.retries_number = retries_number;
  task.payload = payload;
  task.immediate = immediate;
  db.atomic_save(task);
  tasks_log().info("{}:task {} scheduled with payload {}", task.task_id.str(), task.name, task.payload.dump());
  return task;
}

std::string BaseTask::create_key(const std::string& directory_path, const std::string& filename) {
  std::string key = join_relative_path(directory_path, filename);
  std::size_t start = key.find_first_not_of('/');
  return start == std::string::npos ? std::string() : key.substr(start);
}

std::string BaseTask::create_key_from_file(const FileModel& file) {
  return create_key(file.directory_path, file.filename);
}

TaskModel BaseTask::retry(const std::string& key, int64_t retries_number, const nlohmann::json& payload) const {
  tasks_log().warning("{}:{}:schedule retry!", name(), key);
  return schedule_task(worker_name(), key, name(), retries_number + 1, payload);
}

}  // namespace tsg::tasks
