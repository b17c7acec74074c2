/*
 * Stores retries of cloud calls as task rows and finds or aborts the rows of one file. A
 * thread-local slot, filled by RunningTaskScope, links the row a worker is running to
 * schedule_task, which then swaps the old row for its retry in a single transaction. Lookups match
 * on the text of the key, so inserts and searches must both build it with create_key.
 */
#include "db/base_task.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <optional>

namespace tsg::tasks {

namespace {

struct Running {
  int64_t row_id = 0;
  bool consumed = false;
};
// The row a task worker runs on this thread, while it runs.
thread_local std::optional<Running> t_running;

}  // namespace

// Scopes do not nest: a second one on the same thread overwrites the slot, and the end of either
// clears it.
RunningTaskScope::RunningTaskScope(int64_t row_id) { t_running = Running{row_id, false}; }

RunningTaskScope::~RunningTaskScope() { t_running.reset(); }

bool RunningTaskScope::consumed() const { return t_running && t_running->consumed; }

TaskModel schedule_task(const std::string& worker_name, const std::string& key, const std::string& name,
                        int64_t retries_number, const nlohmann::json& payload, bool immediate) {
  TaskModel task;
  task.worker_name = worker_name;
  task.key = key;
  task.name = name;
  task.retries_number = retries_number;
  task.payload = payload;
  task.immediate = immediate;
  // Only the first row of a run replaces the running one; later rows are plain inserts, as the
  // running row is already gone.
  if (t_running && !t_running->consumed) {
    auto& conn = db.connection();
    utils::Transaction tx(conn);
    insert_row(conn, task);
    conn.execute("DELETE FROM \"taskmodel\" WHERE \"id\" = ?", t_running->row_id);
    tx.commit();
    // Set after the commit, so a throw before it leaves the flag false.
    t_running->consumed = true;
  } else {
    db.atomic_save(task);
  }
  tasks_log().info("{}:task {} scheduled with payload {}", task.task_id.str(), task.name, task.payload.dump());
  return task;
}

// Drops all leading slashes: a joined path "/a/b.mov" gives "a/b.mov", while an empty path or one
// of slashes alone gives an empty key.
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

std::vector<TaskModel> get_file_tasks(const std::string& directory_path, const std::string& filename,
                                      const std::optional<std::string>& worker_name) {
  const std::string key = BaseTask::create_key(directory_path, filename);
  if (worker_name)
    return db.select<TaskModel>("WHERE \"key\" = ? AND \"worker_name\" = ? ORDER BY \"id\"", key, *worker_name);
  return db.select<TaskModel>("WHERE \"key\" = ? ORDER BY \"id\"", key);
}

void abort_tasks(const std::string& worker_name, const std::string& directory_path, const std::string& filename) {
  const std::string key = BaseTask::create_key(directory_path, filename);
  auto rows = db.select<TaskModel>("WHERE \"key\" = ? AND \"worker_name\" = ? AND \"aborted\" = 0 ORDER BY \"id\"",
                                   key, worker_name);
  for (auto& row : rows) {
    row.aborted = true;
    db.atomic_save(row);
    tasks_log().info("{}:{}:{} aborted.", key, row.task_id.str(), row.name);
  }
}

}  // namespace tsg::tasks
