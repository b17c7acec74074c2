/*
 * Works through the stored task rows of the given workers: it reads a batch in id order, checks
 * whether each row is due, and runs it through a registry that maps task names to run and cleanup
 * functions. One run uses up a row: whether the task returns or throws, the row is deleted unless
 * the running scope reports it consumed. A task that wants another try must therefore arrange it
 * itself, by calling retry() inside run.
 */
#include "agents/tasks/task_worker.h"

#include "agents/tasks/close_open_file_task.h"
#include "agents/tasks/single_file_upload_tasks.h"
#include "cloud/job_status_task.h"
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/base_task.h"
#include "db/database.h"
#include "db/models.h"
#include "transcoding/proxy_upload_task.h"

#include <chrono>
#include <stdexcept>

namespace tsg::tasks {

using nlohmann::json;

namespace {

// Builds an entry that makes a new T for each call, so a task can keep no state between runs
// except in its payload. The result of run is dropped: false only means that a retry was stored,
// and the worker treats it like true.
template <typename T>
TaskEntry entry_of(std::vector<std::string> required = {}) {
  TaskEntry e;
  e.required = std::move(required);
  e.run = [](TarnelAPI& api, const std::string& key, const std::string& task_id, int64_t retries,
             const json& payload) { T().run(api, key, task_id, retries, payload); };
  return e;
}

TaskEntry proxy_entry() {
  TaskEntry e = entry_of<ProxyUploadTask>({"asset_id", "local_file_id", "absolute_file_path"});
  // The other entries have no cleanup. The fixed error text is used only when the payload holds no
  // string under last_error.
  e.cleanup = [](TarnelAPI& api, const std::string& key, const json& payload, CleanupReason reason) {
    ProxyUploadTask task;
    if (reason == CleanupReason::ABORTED) {
      task.cleanup(api, key, payload, true);
      return;
    }
    // Nobody aborted it: the upload failed, with the error of its last try.
    std::string error = "Proxy upload reached its retry limit";
    if (payload.is_object() && payload.contains("last_error") && payload["last_error"].is_string())
      error = payload["last_error"].get<std::string>();
    task.cleanup(api, key, payload, false, true, error);
  };
  return e;
}

void delete_row(const TaskModel& row) {
  db.execute("DELETE FROM \"taskmodel\" WHERE \"id\" = ?", row.id);
}

}  // namespace

// Rows are looked up by task name alone, so a name must be unique across all groups, not just
// within its own; the group serves only the error message.
TaskRegistry build_task_registry(const std::vector<TaskGroup>& groups) {
  TaskRegistry registry;
  for (const auto& [group, entries] : groups)
    for (const auto& [name, entry] : entries)
      if (!registry.emplace(name, entry).second)
        throw std::logic_error(fmt::format("Task names must be unique. {} in {}", name, group));
  return registry;
}

const TaskRegistry& task_registry() {
  static const TaskRegistry registry = build_task_registry({
      {"asset", {{"ActivateAssetVersionTask", entry_of<ActivateAssetVersionTask>({"asset_id", "version_id"})}}},
      {"file",
       {{"CloseOpenFileTask", entry_of<CloseOpenFileTask>({"asset_id", "file_id"})},
        {"CompleteSingleFileUploadTask", entry_of<CompleteSingleFileUploadTask>({"asset_id", "file_id"})}}},
      {"job", {{"UpdateJobStatusTask", entry_of<UpdateJobStatusTask>()}}},
      {"proxy", {{"ProxyUploadTask", proxy_entry()}}},
  });
  return registry;
}

// Workers other than these two get 10 retries and a pause of 30 seconds.
WorkerLimits worker_limits(const Config& config, const std::string& worker_name) {
  if (worker_name == TASK_WORKER_CRASHED_REQUESTS)
    return {config.crashed_requests_max_retries, static_cast<double>(config.crashed_requests_interval)};
  if (worker_name == TASK_WORKER_PROXY_UPLOADS)
    return {config.proxy_uploads_max_retries, static_cast<double>(config.proxy_uploads_interval)};
  return {10, 30};
}

bool can_run_task(TarnelAPI& api, const TaskModel& row, int64_t max_retries, double interval_seconds, DateTime now,
                  const TaskRegistry& registry) {
  const std::string task_id = row.task_id.str();
  // The limit itself still runs: with a maximum of 10, a row with count 10 is tried and one with
  // 11 is cleaned up and deleted. This comes before the aborted flag is looked at, so an aborted
  // row over the limit is cleaned up as RETRY_LIMIT.
  if (row.retries_number > max_retries) {
    tasks_log().info("{}:{}:max retries number reached", task_id, row.name);
    auto it = registry.find(row.name);
    if (it != registry.end() && it->second.cleanup) {
      // A failing cleanup is only logged, so that the row is still deleted below and does not come
      // back in each batch.
      try {
        it->second.cleanup(api, row.key, row.payload, CleanupReason::RETRY_LIMIT);
      } catch (const std::exception& e) {
        tasks_log().error("{}:{}:clean-up failed: {}", task_id, row.name, e.what());
      }
    }
    tasks_log().info("{}:max_retries:purge task {}", task_id, row.name);
    delete_row(row);
    return false;
  }
  const auto pause = std::chrono::duration_cast<DateTime::duration>(std::chrono::duration<double>(interval_seconds));
  // The pause counts from the row's creation: at 30 seconds, a row 20 seconds old waits and one
  // exactly 30 seconds old runs. Immediate and aborted rows skip it.
  if (!row.immediate && !row.aborted && row.created_at > now - pause) {
    tasks_log().info("{}:{}:{}:waiting for retry", task_id, row.name,
                     utils::isoformat(utils::datetime_from_utc_to_local(row.created_at)));
    return false;
  }
  return true;
}

void run_task(TarnelAPI& api, const TaskModel& row, const TaskRegistry& registry) {
  const std::string task_id = row.task_id.str();
  tasks_log().info("{}:start task {}", task_id, row.name);
  RunningTaskScope scope(row.id);
  auto purge = [&] {
    tasks_log().info("{}:purge task {}", task_id, row.name);
    // A consumed row must stay, so the scope is asked at the moment of purging, after the task has
    // had its chance to call retry().
    if (!scope.consumed()) delete_row(row);
  };
  auto it = registry.find(row.name);
  if (it == registry.end()) {
    tasks_log().error("{}:task not registered {}", task_id, row.name);
    purge();
    return;
  }
  for (const auto& key : it->second.required) {
    // A null counts as missing, an empty string does not. The stored payload would be no better
    // next time, so the row is dropped without a retry.
    if (row.payload.is_object() && row.payload.contains(key) && !row.payload[key].is_null()) continue;
    tasks_log().error("{}:{}:payload lacks the argument {}: {}", task_id, row.name, key, row.payload.dump());
    purge();
    return;
  }
  try {
    if (row.aborted) {
      if (it->second.cleanup) it->second.cleanup(api, row.key, row.payload, CleanupReason::ABORTED);
    } else {
      it->second.run(api, row.key, task_id, row.retries_number, row.payload);
    }
    tasks_log().info("{}:finished task {}", task_id, row.name);
  } catch (...) {
    // An exception that leaves the task is final for this row. It is passed on and also ends the
    // batch in execute_tasks, whose remaining rows stay stored for a later call.
    purge();
    throw;
  }
  purge();
}

void execute_tasks(TarnelAPI& api, const Config& config, const std::function<bool()>& is_interrupted,
                   const std::vector<std::string>& worker_names, int limit, const TaskRegistry& registry) {
  if (worker_names.empty()) return;
  auto st = db.connection().prepare(fmt::format("SELECT {} FROM \"taskmodel\" WHERE \"worker_name\" IN ({}) ORDER BY \"id\" LIMIT ?",
                                                TaskModel::table().select_list, utils::placeholders(worker_names.size())));
  int i = 1;
  for (const auto& w : worker_names) st.bind(i++, w);
  st.bind(i, limit);
  std::vector<TaskModel> rows;
  while (st.step()) {
    rows.emplace_back();
    decode_row(st, rows.back());
  }
  // All rows are copied out and the statement is released before any task runs, because tasks add
  // and delete rows in this same table.
  st = utils::Statement();
  for (const auto& row : rows) {
    if (is_interrupted && is_interrupted()) return;
    const WorkerLimits limits = worker_limits(config, row.worker_name);
    // The time is taken anew for each row, so time spent on earlier tasks counts towards its
    // pause. Rows that are still waiting also use up places in the limit.
    if (can_run_task(api, row, limits.max_retries, limits.interval_seconds, utc_now(), registry)) run_task(api, row, registry);
  }
}

void repeat_proxy_uploads(TarnelAPI& api, const Config& config, const std::function<bool()>& is_interrupted,
                          int limit) {
  execute_tasks(api, config, is_interrupted, {TASK_WORKER_PROXY_UPLOADS}, limit);
}

}  // namespace tsg::tasks
