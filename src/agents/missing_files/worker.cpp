// The missing-files worker's loop, its queue consumption and the two user
// requests it serves (reset of the validation state, marking everything
// outside the scan directories missing).
#include "agents/missing_files/worker.h"

#include "agents/helpers.h"
#include "agents/scanner/ignore_patterns.h"
#include "agents/missing_files/queue.h"
#include "agents/records.h"
#include "agents/scanner/scanner.h"
#include "platform/time_source.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace tsg::agent {

namespace {

const char* const MISSING_WORKER_RESET_ACTION = "reset_ingest_validation";
const char* const MISSING_WORKER_MARK_ACTION = "mark_missing_outside_scan_dirs";
// Caps how many folders mark_files_missing_outside_scan_dirs counts below, and is the number above
// which its job carries a warning.
constexpr std::size_t MISSING_WORKER_ESTIMATE_FOLDERS = 500;

// A missing key, null or a string counts as off, even the string "true"; a number is on unless it
// is zero.
bool missing_worker_setting_on(const nlohmann::json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return false;
  const auto& v = settings[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

// Looks the row up by folder, name and type instead of id. handle_missing_files_queue uses the
// answer to tell whether handling removed the row.
bool missing_worker_row_exists(const FileModel& row) {
  return db_files
      .select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                               row.directory_path, row.filename, row.file_type)
      .has_value();
}

void missing_worker_delete_action(int64_t id) {
  db.execute("DELETE FROM \"" + AgentActionModel::table().name + "\" WHERE \"id\" = ?", id);
}

// Relative paths of the scan directories below the mount point (the mount
// point itself left out).
std::vector<std::string> missing_worker_relative_scan_dirs(const ScannerAgent& agent) {
  std::vector<std::string> out;
  for (const auto& d : agent.all_scan_directories) {
    std::string rel = utils::get_relpath(d, agent.mount_point);
    // An empty relative path is the mount point. If that is the sole scan directory the list ends
    // up empty, and the marking request is answered with a skipped job.
    if (!rel.empty() && std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
  }
  return out;
}

// The slash added to the directory keeps siblings apart: "media/x" is inside "media", "media2/x"
// is not. Searching backwards from position 0 makes rfind a plain prefix test.
bool missing_worker_inside_any(const std::string& relative, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs)
    if (relative == d || relative.rfind(d + "/", 0) == 0) return true;
  return false;
}

// Rows of a type below a relative folder (at any depth).
int64_t missing_worker_count_below(const std::string& folder, const char* file_type) {
  // A slash is added on both sides so that direct children match too: for folder "a/b" a row in
  // "a/b" compares as "a/b/" and matches, while one in "a/bc" does not. Comparing with substr
  // instead of LIKE keeps % and _ in folder names ordinary characters, and SQLite measures both
  // length and substr in characters, so names outside ASCII work.
  const std::string prefix = folder + "/";
  return db_files
      .query_int("SELECT COUNT(*) FROM \"" + FileModel::table().name +
                     "\" WHERE \"file_type\" = ? AND substr(\"directory_path\" || '/', 1, length(?)) = ?",
                 file_type, prefix, prefix)
      .value_or(0);
}

std::string missing_worker_plural(int64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

MissingFilesWorker::MissingFilesWorker(ScannerAgent& a) : agent(a) {}

MissingFilesWorker::~MissingFilesWorker() {
  // The event must be set before the join, because it is what ends the validation thread's wait.
  // The join itself is required: destroying a std::thread that is still joinable terminates the
  // process.
  agent.main_threading_stop_event.set();
  join_validation_thread();
}

void MissingFilesWorker::join_validation_thread() {
  // Does nothing when no thread was started or it was joined before, so the loop's end and the
  // destructor can both call it.
  if (validation_thread_.joinable()) validation_thread_.join();
}

// ---- loop ------------------------------------------------------------------------------

void MissingFilesWorker::handle_missing_files_queue_worker() {
  scanner_log().info("Processing missing files worker started");
  agent.infinite_loop(
      agent.signal_handler, [this] { handle_missing_files_queue_worker_target(); }, agent.sleep_time,
      "handle_missing_files_queue_worker_target");
  // The loop can end without this event being set, and the join below would then wait on a
  // validation thread that was never told to stop.
  agent.main_threading_stop_event.set();
  join_validation_thread();
  scanner_log().info("Processing missing files worker stopped");
  try {
    // Runs after the join, so the validation thread is no longer active during the purge. A
    // database failure here is only logged and does not turn a normal stop into an error.
    utils::invalidate_old_cache_records(30);
  } catch (const DatabaseError& e) {
    scanner_log().error("Failed to purge old shared cache records: {}", e.what());
  }
}

void MissingFilesWorker::handle_missing_files_queue_worker_target() {
  agent.check_agent_status(30);
  if (!agent.is_idle_event.is_set()) {
    handle_reset_ingest_validation_request();
    handle_mark_missing_request();
    // The setting governs the validation thread alone; user requests and the queue are served even
    // when it is off.
    if (missing_worker_setting_on(agent.storage_settings, "scan"))
      handle_missing_files_queue_worker_background_tasks();
    else
      scanner_log().debug("Files monitoring turned off.");
  }
  // The flag is read again because the steps above take time: if the agent became idle meanwhile,
  // the queue is left for a later pass.
  if (!agent.is_idle_event.is_set()) handle_missing_files_queue();
}

void MissingFilesWorker::handle_missing_files_queue_worker_background_tasks() {
  if (validation_running_.load()) return;
  // A pass that has finished leaves its thread joinable, and assigning a new std::thread over a
  // joinable one terminates the process. The flag is already false here, so the join is short.
  join_validation_thread();
  // Done on the loop thread before the new thread starts, so the validation pass begins with a
  // current list of mounts.
  refresh_mounted_directories();
  // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
  // ended quickly and block every later start.
  validation_running_.store(true);
  validation_thread_ = std::thread([this] {
    // An exception leaving a thread's function would end the process. Catching it here also lets
    // the flag be cleared, so the next loop pass can start validation again.
    try {
      validate_old_files_target();
    } catch (const std::exception& e) {
      scanner_log().error("closed files validation: {}", e.what());
    }
    validation_running_.store(false);
  });
}

int64_t MissingFilesWorker::handle_missing_files_queue() {
  auto patterns = patterns_of(agent.scan_ignore_patterns.compiled, agent.scan_ignore_patterns.entries);
  MissingPopOptions o;
  o.limit = 100;
  o.threshold = agent.config->missing_files_time_threshold;
  // The options hold a raw pointer, so the local patterns must stay alive until the popping has
  // returned.
  o.exclude_patterns = patterns.get();
  o.mount_point = agent.mount_point;
  o.scan_directories = agent.all_scan_directories;
  o.now = now;
  bool refreshed = false;
  return pop_files_to_mark_as_missing(o, [&](FileModel& row) {
    // Mounts are refreshed at most once per call, and not at all when the queue hands out no row.
    if (!refreshed) {
      refresh_mounted_directories();
      refreshed = true;
    }
    // Checked for each row, so going idle or being stopped takes effect between rows; the current
    // entry stays queued for a later pass.
    if (agent.is_idle_event.is_set() || agent.agent_interrupted()) return false;
    std::vector<FileModel> batch{row};
    handle_missing_files(agent, batch);
    // Handled rows are deleted; a row that stays (its scan directory is not
    // mounted, the agent stopped) keeps its queue entry.
    return !missing_worker_row_exists(row);
  });
}

void MissingFilesWorker::refresh_mounted_directories() {
  // The lock spans the refresh and the copy, so the validation thread sees either the previous
  // snapshot or the complete new one.
  std::lock_guard<std::mutex> lock(mounted_mutex_);
  agent.refresh_mounted_scan_directories();
  mounted_snapshot_ = agent.mounted_scan_directories;
  snapshot_taken_ = true;
}

std::vector<std::string> MissingFilesWorker::mounted_directories_snapshot() {
  std::lock_guard<std::mutex> lock(mounted_mutex_);
  // A separate flag is needed because an empty snapshot is a valid result: nothing is mounted.
  // Once a snapshot exists, callers get their own copy of it, made under the lock.
  if (!snapshot_taken_) return agent.mounted_scan_directories;
  return mounted_snapshot_;
}

// ---- user requests ------------------------------------------------------------------------

void MissingFilesWorker::handle_reset_ingest_validation_request(int64_t limit) {
  auto actions = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" ASC LIMIT ?",
                                             MISSING_WORKER_RESET_ACTION, limit);
  for (const auto& action : actions) {
    scanner_log().info("{}:Received request {}", action.type, action.payload.dump());
    std::string path;
    // A payload without a string path leaves relative unset, which resets the whole storage.
    if (action.payload.is_object() && action.payload.contains("path") && action.payload["path"].is_string())
      path = action.payload["path"].get<std::string>();
    std::optional<std::string> relative;
    if (!path.empty()) {
      std::string full;
      try {
        full = utils::get_absolute_path(agent.mount_point, path);
      } catch (const utils::PathOutsideRootError&) {
        scanner_log().error("{}:path '{}' leaves the mount point, request ignored", action.type, path);
        // A request that can't be carried out is deleted as well, otherwise it would come back on
        // each pass.
        missing_worker_delete_action(action.id);
        continue;
      }
      std::error_code ec;
      // The error_code overload does not throw; a path that can't be checked is treated as absent.
      if (!std::filesystem::exists(full, ec)) {
        scanner_log().warning("{}:path '{}' does not exist", action.type, full);
        missing_worker_delete_action(action.id);
        return;
      }
      relative = utils::get_relpath(full, agent.mount_point);
    }
    // The reset comes before the delete, so if it throws, the request stays stored and is tried
    // again.
    reset_validated_count(relative);
    missing_worker_delete_action(action.id);
  }
}

void MissingFilesWorker::handle_mark_missing_request() {
  const std::string table = AgentActionModel::table().name;
  int64_t count =
      db.query_int("SELECT COUNT(*) FROM \"" + table + "\" WHERE \"type\" = ?", MISSING_WORKER_MARK_ACTION).value_or(0);
  auto delete_all = [&] {
    ExecuteAtomic tx(db, AgentActionModel::table(), "delete");
    tx.connection().execute("DELETE FROM \"" + table + "\" WHERE \"type\" = ?", MISSING_WORKER_MARK_ACTION);
    tx.commit();
  };
  // However many requests are waiting, a single marking run answers them all.
  if (count > 0) {
    scanner_log().info("will mark files and directories outside scan directories as missing from user request.");
    try {
      mark_files_missing_outside_scan_dirs();
    } catch (...) {
      // The requests are dropped on failure too, so a run that keeps failing is not repeated on
      // each pass. The exception still reaches the caller.
      delete_all();
      throw;
    }
  }
  delete_all();
}

void MissingFilesWorker::mark_files_missing_outside_scan_dirs() {
  const std::vector<std::string> scan_dirs = missing_worker_relative_scan_dirs(agent);
  if (scan_dirs.empty()) {
    create_mark_missing_job("SKIPPED", "No scan directories found.");
    return;
  }
  // Ancestor folders of the scan directories that are not inside one.
  std::set<std::string> ancestors;
  // Holds, as parent and name, the folders that must survive: each scan directory and every folder
  // above it.
  std::set<std::pair<std::string, std::string>> kept_folders;
  for (const auto& d : scan_dirs) {
    // Walks up from the scan directory to the top. For "a/b/c" it keeps ("a/b", "c"), ("a", "b")
    // and ("", "a"), and records "a/b" and "a" as ancestors.
    std::string current = d;
    while (true) {
      auto cut = current.rfind('/');
      std::string parent = cut == std::string::npos ? std::string() : current.substr(0, cut);
      std::string name = cut == std::string::npos ? current : current.substr(cut + 1);
      kept_folders.insert({parent, name});
      if (parent.empty()) break;
      // With nested scan directories such as "a" and "a/b", the parent "a" is itself scanned, so
      // the files directly in it must not be collected as outside.
      if (!missing_worker_inside_any(parent, scan_dirs)) ancestors.insert(parent);
      current = parent;
    }
  }
  // Files at the mount point and directly inside an ancestor folder: the
  // scan directories hold none of them.
  std::vector<FileModel> files = db_files.select<FileModel>(
      "WHERE \"file_type\" = ? AND \"directory_path\" = '' AND \"exported\" = 0 ORDER BY \"id\"", FILE_TYPE_FILE);
  for (const auto& a : ancestors) {
    auto inside = db_files.select<FileModel>(
        "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"exported\" = 0 ORDER BY \"id\"", FILE_TYPE_FILE, a);
    files.insert(files.end(), inside.begin(), inside.end());
  }
  std::vector<FileModel> folders;
  for (auto& row : db_files.select<FileModel>("WHERE \"file_type\" = ? ORDER BY \"id\"", FILE_TYPE_DIRECTORY)) {
    // This tests the row's parent path, so it skips what lies below a scan directory. The scan
    // directory's own row has its parent outside and is caught by the next check.
    if (missing_worker_inside_any(row.directory_path, scan_dirs)) continue;
    if (kept_folders.count({row.directory_path, row.filename})) continue;
    folders.push_back(std::move(row));
  }
  if (files.empty() && folders.empty()) {
    create_mark_missing_job("SKIPPED", "No files found outside scan directories.");
    return;
  }
  int64_t file_estimate = static_cast<int64_t>(files.size());
  int64_t folder_estimate = static_cast<int64_t>(folders.size());
  // Each folder examined costs two COUNT queries, hence the cap. Folders past it add only their
  // own row; the estimate feeds nothing but the job's message.
  const std::size_t counted = std::min(folders.size(), MISSING_WORKER_ESTIMATE_FOLDERS);
  for (std::size_t i = 0; i < counted; ++i) {
    const std::string path = folders[i].full_path();
    file_estimate += missing_worker_count_below(path, FILE_TYPE_FILE);
    folder_estimate += missing_worker_count_below(path, FILE_TYPE_DIRECTORY);
  }
  std::string message = "Scheduled " + missing_worker_plural(file_estimate, "file", "files") + " and " +
                        missing_worker_plural(folder_estimate, "directory", "directories") +
                        " to mark as missing. Mapped collections outside scan directories will be deleted. ";
  std::string status = "FINISHED";
  if (folders.size() > MISSING_WORKER_ESTIMATE_FOLDERS) {
    message = "Too many directories to mark as missing, a repeat request may be required to complete. " + message;
    status = "FINISHED_WITH_WARNING";
  }
  // The job is reported before anything is queued. A failure to create it is logged inside the
  // call and does not hold up the marking.
  create_mark_missing_job(status, message);
  std::vector<FileModel> all = std::move(files);
  all.insert(all.end(), folders.begin(), folders.end());
  // With force set, the two limits do not cut the list short: every row is offered, and entries
  // already queued are skipped.
  schedule_missing_files_handling(all, true, 500, 500);
}

void MissingFilesWorker::create_mark_missing_job(const std::string& status, const std::string& message) {
  // Stays empty when the storage data has no string name; the title then simply ends after "on".
  std::string name;
  if (agent.storage_data.is_object() && agent.storage_data.contains("name") && agent.storage_data["name"].is_string())
    name = agent.storage_data["name"].get<std::string>();
  nlohmann::json body = {
      {"type", "MARK_MISSING"},
      {"title", "Scheduled to mark files outside scan directories as missing on " + name},
      {"metadata", {{"storage_id", agent.local_storage_id}}},
      {"progress_processed", 1},
      {"progress_total", 1},
      {"status", status},
      {"error_message", message},
  };
  try {
    api_of(agent).create_tarnel_job(body);
  } catch (const std::exception& e) {
    scanner_log().error("Failed to create mark missing job");
    scanner_log().debug("{}", e.what());
  }
}

// ---- process entry ------------------------------------------------------------------------

void run_missing_files_worker(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler) {
  options.transcoding = true;
  // A handler already set in the options takes precedence over the argument.
  if (!options.signal_handler) options.signal_handler = signal_handler;
  ScannerAgent scanner(config, std::move(options));
  if (!scanner.signal_handler) scanner.signal_handler = signal_handler;
  // Declared after scanner and therefore destroyed first, which its destructor relies on when it
  // sets the agent's stop event.
  MissingFilesWorker worker(scanner);
  // The test harness's time scale shortens the rest between validation passes.
  const double rest = TimeSource::from_environment().scaled(worker.validation_rest_seconds);
  // Rounded up to whole seconds and kept at one or more: 2.4 becomes 3, and 0 becomes 1, so the
  // validation thread always has a rest between passes.
  worker.validation_rest_seconds = std::max(1, static_cast<int>(std::ceil(rest)));
  worker.handle_missing_files_queue_worker();
}

}  // namespace tsg::agent
