// The scanner processes: start, the pass with its checks of the storage
// record, the exits, and the main scanner's periodic work.
#include "agents/scanner/scanner.h"
#include "agents/scanner/process.h"

#include "agents/helpers.h"
#include "agents/missing_files/queue.h"
#include "agents/records.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/path_rules.h"
#include "platform/process.h"
#include "platform/process_pipe.h"
#include "platform/process_signals.h"
#include "db/progress_recorder.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::agent {

namespace {


// Runs the scanner loops: start_scanner and start_prio_scanner repeat scan_folder, and a wrapper
// marks the storage as failing when an exception escapes a pass. A pass of the main scanner starts
// the background threads and does due maintenance, then fetches a fresh storage record, settles
// the scanner status from it and hands over to diff_scanned_files. The priority scanner takes the
// same path but leaves the status, the threads and the periodic work alone. Timers, threads and
// the once-only exit flag live in ScannerProcessState, so they outlast a single pass.
std::string scanner_pass_red(const std::string& text) { return color_string(text, {colors::RED}); }

// A missing setting counts as off, and so does a value of another type: true, 1 and 0.5 switch it
// on, while the text "true" does not.
bool scanner_pass_setting_on(const nlohmann::json& storage, const char* key) {
  if (!storage.is_object() || !storage.contains("settings") || !storage["settings"].is_object()) return false;
  const auto& settings = storage["settings"];
  if (!settings.contains(key)) return false;
  const auto& v = settings[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

const char* scanner_pass_py_bool(bool value) { return value ? "True" : "False"; }

// The whole-number interval of the storage setting; absent when it is missing
// or not a whole number.
std::optional<long long> scan_interval_setting(const nlohmann::json& settings) {
  if (!settings.is_object() || !settings.contains("scan_interval_seconds")) return std::nullopt;
  const auto& v = settings["scan_interval_seconds"];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    // 30.0 gives 30 and 30.5 gives no interval. The isfinite test comes first because floor(d) ==
    // d also holds for infinity, which has no integer value to cast to.
    double d = v.get<double>();
    if (std::isfinite(d) && std::floor(d) == d) return static_cast<long long>(d);
  }
  // The cloud may hold the setting as text ("30").
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    // Digits only, so a sign, a space or a decimal point makes the setting invalid. With at most
    // 18 digits stoll cannot overflow, since the largest long long has 19.
    if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoll(text);
  }
  return std::nullopt;
}

// Looks at the directory entry first and at read permission second. symlink_status does not follow
// a link, so a link whose target is lost still exists here; access does follow it and fails, which
// makes the result UNREADABLE and not GONE.
ScannerProcessState::FileAccess scanner_pass_default_file_access(const std::string& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    // Only a missing entry, or a parent that is not a directory, proves the file is gone. Another
    // error, such as a parent folder without search permission, says nothing about the file, and
    // GONE would make the stuck-row check queue it as missing.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)
      return ScannerProcessState::FileAccess::GONE;
    return ScannerProcessState::FileAccess::UNREADABLE;
  }
  if (::access(path.c_str(), R_OK) != 0) return ScannerProcessState::FileAccess::UNREADABLE;
  return ScannerProcessState::FileAccess::READABLE;
}

// Compares calendar days and not elapsed time: 23:59 and 00:01 two minutes later are different
// dates.
bool scanner_pass_same_date(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

}  // namespace

// --- start ----------------------------------------------------------------------------------

void ScannerAgent::start_scanner() {
  auto& st = scanner_process_state(*this);
  if (signal_handler) signal_handler->set_terminate_callback([this] { on_scanner_terminate(); });
  const auto interval = scan_interval_setting(storage_settings);
  // The interval has no default. sys_exit reports the failing status to the cloud before it ends
  // the agent, and no loop or thread has been started by then.
  if (!interval)
    sys_exit("Storage setting 'scan_interval_seconds' is required and must be a whole number of seconds");
  agent_scanner_log().info("Scanning every {} seconds", *interval);
  agent_scanner_log().info("List of watched directories: ");
  for (const auto& d : mounted_scan_directories) agent_scanner_log().info("{}", d);
  if (local_transcoding) {
    agent_scanner_log().info("Local transcoding:");
    for (const auto& t : storage_transcoders)
      if (t) agent_scanner_log().info("\t{}: {}", t->transcoder_type(), t->transcoder_id());
  } else {
    agent_scanner_log().info("Local transcoding:\t\tFalse");
  }
  agent_scanner_log().info("Uploading files:\t\t{}", scanner_pass_py_bool(upload_files));
  agent_scanner_log().info("Growing files threshold:\t{} seconds", growing_files_threshold);
  // Both threads capture this agent and its process state, so they are joined before an exception
  // travels further as well as after a normal end of the loop.
  try {
    infinite_loop(
        signal_handler, [this] { update_storage_scanner_status_on_exception([this] { scan_folder(); }); },
        static_cast<int>(*interval), "scan_folder");
  } catch (...) {
    st.join_threads();
    throw;
  }
  st.join_threads();
  // A stop asked for through the pipe reaches no signal handler: the stop
  // callback runs here then (once).
  on_scanner_terminate();
}

// Needs no process state: it starts no threads and sets no terminate callback. Its interval comes
// from the local configuration, not from the storage setting that start_scanner demands.
void ScannerAgent::start_prio_scanner() {
  // With no usable priority directory there is nothing to scan, so the pipe is closed and the
  // method returns without entering the loop. The configured names are read again from the
  // settings only for the warning, and malformed entries are passed over.
  if (prio_dirs.empty()) {
    std::vector<std::string> configured;
    if (storage_settings.is_object() && storage_settings.contains("prio_dirs") && storage_settings["prio_dirs"].is_array())
      for (const auto& entry : storage_settings["prio_dirs"])
        if (entry.is_object() && entry.contains("directory") && entry["directory"].is_string())
          configured.push_back(utils::path_rules::normpath_posix(entry["directory"].get<std::string>()));
    agent_scanner_log().warning("prioritized directories {} are outside scan directories {}, adjust scan settings",
                  nlohmann::json(configured).dump(), nlohmann::json(_scan_directories).dump());
    if (pipe_connection) pipe_connection->close();
    return;
  }
  agent_scanner_log().info("starting additional scanner with priority settings {}",
             storage_settings.value("prio_dirs", nlohmann::json::array()).dump());
  const long long interval = config->prio_scan_interval;
  agent_scanner_log().info("Scanning every {} seconds", interval);
  infinite_loop(
      signal_handler, [this] { update_storage_scanner_status_on_exception([this] { scan_folder(); }); },
      static_cast<int>(interval), "scan_folder");
}

// --- exits ------------------------------------------------------------------------------------

void ScannerAgent::on_scanner_terminate() {
  auto& st = scanner_process_state(*this);
  if (st.terminate_handled) return;
  // Set before the work, so the second of the two possible calls, from the signal callback and
  // from the end of start_scanner, returns at once even if the first one failed halfway.
  st.terminate_handled = true;
  if (main_scanner_agent) {
    // The cloud call has its own handler so that an unreachable cloud does not cost the database
    // backups below.
    try {
      nlohmann::json storage = cloud->get_storage(local_storage_id);
      update_scanner_status_to_inactive(storage);
    } catch (const std::exception& e) {
      agent_scanner_log().error("Failed to set scanner status to inactive: {}", e.what());
    }
  }
  try {
    backup_db_to_scan_directory(constants::FILES_DATABASE_NAME, true);
    backup_db(constants::MAIN_DATABASE_NAME, true);
  } catch (const std::exception& e) {
    agent_scanner_log().error("Failed to back up databases: {}", e.what());
  }
}

void ScannerAgent::sys_exit(const std::optional<std::string>& error_message,
                            const std::optional<std::string>& exception_message) {
  agent_scanner_log().error("Scanner failed: set scanner status to failing");
  // The agent can fail before its cloud client or storage id is set, and then the status step is
  // left out. A failing request is only logged, so the exit below is still reached.
  if (main_scanner_agent && cloud && !local_storage_id.empty()) {
    try {
      nlohmann::json storage = cloud->get_storage(local_storage_id);
      update_scanner_status_to_failing(storage);
    } catch (const std::exception& e) {
      agent_scanner_log().error("Failed to set scanner status to failing: {}", e.what());
    }
  }
  Agent::sys_exit(error_message, exception_message);
}

// Lets the exception continue after the status update, so the caller's loop still sees it.
// StopAgent and ProcessExit are caught first because an orderly end must not show the storage as
// failing.
void ScannerAgent::update_storage_scanner_status_on_exception(const std::function<void()>& func) {
  try {
    func();
  } catch (const StopAgent&) {
    throw;
  } catch (const utils::ProcessExit&) {
    throw;
  } catch (const std::exception& e) {
    if (main_scanner_agent) {
      try {
        nlohmann::json storage = cloud->get_storage(local_storage_id);
        update_scanner_status_to_failing(storage);
      } catch (const std::exception& inner) {
        agent_scanner_log().error("Failed to set scanner status to failing: {}", inner.what());
      }
    }
    agent_scanner_log().error("set scanner status to failing on unhandled exception: {}", e.what());
    // Rethrows the exception of the pass, not the one from the status request: the inner handler
    // has already finished, so the outer exception is the current one again.
    throw;
  }
}

// --- the pass -----------------------------------------------------------------------------------

void ScannerAgent::scan_folder() {
  auto& st = scanner_process_state(*this);
  // Comes first because begin_background_tasks takes the starting state of the mount handlers from
  // mounted_scan_directories.
  refresh_mounted_scan_directories();
  if (main_scanner_agent) {
    begin_background_tasks();
    run_database_vacuum_and_reindex();
    expire_missing_files_data(30);
    if (progress_recorder)
      progress_recorder->clean_up_outdated_progress_records([this] { return main_threading_stop_event.is_set(); });
  }
  if (agent_interrupted()) return;

  // The purpose comes from the record the agent already holds, so a storage that is not scanned
  // leaves before the cloud request. Its maintenance above has still run.
  const std::string purpose = storage_data.is_object() ? storage_data.value("purpose", std::string()) : std::string();
  if (purpose == constants::STORAGE_PURPOSE_EXPORTS) {
    agent_scanner_log().debug("Directory scan disabled for 'EXPORTS' storages.");
    return;
  }
  if (purpose != constants::STORAGE_PURPOSE_FILES && purpose != constants::STORAGE_PURPOSE_ARCHIVE) {
    agent_scanner_log().error("Wrong storage purpose. {} purpose is required.",
                constants::STORAGE_PURPOSE_FILES + " or " + constants::STORAGE_PURPOSE_ARCHIVE);
    return;
  }

  // Fetched on each pass, so switching the "scan" setting in the cloud takes effect at the next
  // one. A failed request leaves the pass as an exception and ends up in the failing status.
  nlohmann::json storage = cloud->get_storage(local_storage_id);
  std::error_code ec;
  if (!fs::is_directory(mount_point, ec)) {
    agent_scanner_log().error("{}", scanner_pass_red("Confirm that mount point \"" + mount_point +
                          "\" exists and that user running application has enough permissions to access the path"));
    return;
  }
  if (!scanner_pass_setting_on(storage, "scan")) {
    agent_scanner_log().debug("Directory scan disabled.");
    if (main_scanner_agent) update_scanner_status_to_inactive(storage);
    return;
  }
  if (main_scanner_agent) {
    // Looks again just before the status is set. A mount point lost since the first check raises
    // here and marks the storage as failing, while the first check only skips the pass and leaves
    // the status as it was.
    if (!fs::is_directory(mount_point, ec))
      throw AgentException(fmt::format("'{}' does not exist or is not a folder!", mount_point));
    // Too little space for transcoding changes the status only; the pass goes on and still scans.
    if (validate_local_transcode(*this, st.free_space)) {
      update_scanner_status_to_active(storage);
    } else {
      agent_scanner_log().info("Insufficient space for transcoding: set scanner status to failing.");
      update_scanner_status_to_failing(storage);
    }
    handle_stuck_transferring_files();
  }
  // Stands after the status update, so a main scanner without usable directories may report active
  // and then inactive within one pass.
  if (should_stop_scan()) {
    if (main_scanner_agent) {
      agent_scanner_log().warning(
          "Scan stopped. Can't access scan directories or directories are empty. Set scanner status to inactive.");
      update_scanner_status_to_inactive(storage);
    } else {
      agent_scanner_log().info("Scan of watched directories stopped, directories are empty");
    }
    return;
  }

  const double started = scanner_clocks().monotonic();
  try {
    diff_scanned_files();
  } catch (const AbortScan&) {
    // An aborted scan leaves last_scan_time at the value of the last complete one.
    agent_scanner_log().info("Scan aborted");
    return;
  }
  const double took = scanner_clocks().monotonic() - started;
  const std::string line = fmt::format("Scan took: {:.2f} seconds", took);
  if (config->debug_performance)
    agent_scanner_log().info("{}", line);
  else
    agent_scanner_log().debug("{}", line);
  // Fractions are cut off and the result is at least 1: 0.4 seconds is reported as 1 and 12.9 as
  // 12. The two scanners keep separate values.
  const auto whole = static_cast<int64_t>(took);
  (main_scanner_agent ? main_report_properties() : prio_report_properties())
      .set("last_scan_time", whole < 1 ? 1 : whole);
}

// --- periodic work of the main scanner ------------------------------------------------------------

void ScannerAgent::begin_background_tasks() {
  auto& st = scanner_process_state(*this);
  if (scanner_pass_setting_on(storage_data, "scan") && !st.status_thread_running.load()) {
    // A thread that has finished stays joinable until it is joined, and assigning a new thread
    // over a joinable one ends the process.
    if (st.status_thread.joinable()) st.status_thread.join();
    // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
    // ended at once, and the thread would never be restarted.
    st.status_thread_running = true;
    auto cloud_factory = st.status_cloud;
    std::shared_ptr<AgentCloud> status_cloud = cloud_factory ? cloud_factory() : make_cloud(*config);
    st.status_thread = std::thread([this, &st, status_cloud] {
      update_storage_last_scanned_date(main_threading_stop_event, local_storage_id, *status_cloud, is_idle_event);
      st.status_thread_running = false;
    });
  }
  // Built once and before the monitor thread starts, so the vector does not change while that
  // thread uses it. Unmounted directories get a handler too.
  if (!st.handlers_built) {
    st.handlers_built = true;
    for (const auto& d : get_scan_directories(std::nullopt, false)) {
      const bool mounted =
          std::find(mounted_scan_directories.begin(), mounted_scan_directories.end(), d) != mounted_scan_directories.end();
      st.handlers.push_back(std::make_unique<ScanDirectoryHandler>(d, mounted));
    }
  }
  if (!st.mount_monitor_running.load()) {
    if (st.mount_monitor_thread.joinable()) st.mount_monitor_thread.join();
    st.mount_monitor_running = true;
    st.mount_monitor_thread = std::thread([this, &st] {
      scan_directories_mount_monitor();
      st.mount_monitor_running = false;
    });
  }
}

void ScannerAgent::run_database_vacuum_and_reindex() {
  auto& st = scanner_process_state(*this);
  const std::tm now = scanner_clocks().local();
  // The first pass runs maintenance at whatever hour; later runs need a new date and an hour from
  // 0 to 6. After a start on Monday at 14:00, the next run is the first pass on Tuesday between
  // 00:00 and 06:59.
  if (st.last_maintenance && !(now.tm_hour <= 6 && !scanner_pass_same_date(now, *st.last_maintenance))) return;
  st.last_maintenance = now;
  ++st.maintenance_runs;
  vacuum_database(db);
  reindex_database(db);
}

void ScannerAgent::handle_stuck_transferring_files() {
  auto& st = scanner_process_state(*this);
  const double now = scanner_clocks().monotonic();
  // With passes every 30 seconds this lets about every second one through. The skipped-file check
  // below shares the throttle.
  if (st.last_stuck_check && now - *st.last_stuck_check < 60) return;
  st.last_stuck_check = now;

  handle_skipped_files(mount_point, [this] { return main_threading_stop_event.is_set(); }, sidecar_metadata_required);

  std::string where = "WHERE \"transferring\" = 1";
  std::vector<std::string> params;
  if (auto cond = get_exclude_unmounted_scan_directories_expression()) {
    where += " AND (" + cond->sql + ")";
    params = cond->params;
  }
  // The rows are copied out and the statement's block is closed before the loop below changes any
  // of them. One run takes at most 1000 rows, the lowest ids first.
  std::vector<FileModel> rows;
  {
    auto stmt = db_files.connection().prepare("SELECT " + FileModel::table().select_list + " FROM \"" +
                                              FileModel::table().name + "\" " + where +
                                              " ORDER BY \"id\" LIMIT 1000");
    for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    while (stmt.step()) {
      rows.emplace_back();
      decode_row(stmt, rows.back());
    }
  }
  if (rows.empty()) return;
  agent_scanner_log().info("Transferring files: {} in total", db_files.query_int("SELECT COUNT(*) FROM \"filemodel\" WHERE \"transferring\" = 1").value_or(0));

  const auto access = st.file_access ? st.file_access : scanner_pass_default_file_access;
  const DateTime week_ago = scanner_clocks().utc() - std::chrono::hours(24 * 7);
  std::vector<FileModel> gone;
  for (auto& row : rows) {
    if (main_threading_stop_event.is_set()) break;
    // Rows held by another agent are left to it. A row without an owner is closed once its
    // modification time has stood still for over a week: 8 days is closed, 6 days is passed over.
    // A closed row still goes through the file check below, so it can also be queued as missing.
    const bool unowned = !row.transferring_agent_name || row.transferring_agent_name->empty();
    const bool owned_by_scanner = row.transferring_agent_name == constants::AGENT_NAME_SCANNER;
    if (unowned) {
      if (row.modification_date_update_time >= week_ago) continue;
      agent_scanner_log().info("Closing a file: growing for too long {}", row.full_path());
      stop_failed_transfer(*this, row);
    } else if (!owned_by_scanner) {
      continue;
    }
    std::string path;
    try {
      path = utils::get_absolute_path(mount_point, row.directory_path, row.filename);
    } catch (const std::exception&) {
      continue;
    }
    const auto state = access(path);
    if (state == ScannerProcessState::FileAccess::READABLE) continue;
    // Folders are only reported, whether gone or unreadable; they are not queued from here.
    if (row.is_directory()) {
      agent_scanner_log().warning("{}:{}:Transferring folder is missing or cannot be accessed", row.full_path(),
                    format_datetime(row.modification_date_update_time));
      continue;
    }
    if (state == ScannerProcessState::FileAccess::GONE) {
      agent_scanner_log().info("File is missing or cannot be accessed, remove from transferring {}", row.full_path());
      gone.push_back(row);
    } else {
      // Present but unreadable now: checked again at the next run.
      agent_scanner_log().warning("File cannot be accessed now, keep transferring {}", row.full_path());
    }
  }
  // Queued as one batch after the loop, so a stop request halfway still hands over the files
  // already found missing.
  if (!gone.empty()) schedule_missing_files_handling(gone);
}

void ScannerAgent::handle_skipped_files(const std::string& root, const std::function<bool()>& is_aborted_func,
                                        bool sidecar_required) {
  std::vector<SkippedFilePathModel> entries;
  int64_t last_id = 0;
  while (true) {
    // Throws instead of returning, so the stop also ends the calling pass, and skipped_files_count
    // is not set from a partial list.
    if (is_aborted_func && is_aborted_func()) throw StopAgent("scanner");
    // Continues after the last id seen instead of using an offset, and ends at the first empty
    // page: 2000 entries take three queries, of 1500, 500 and 0 rows.
    auto page = db.select<SkippedFilePathModel>("WHERE \"id\" > ? ORDER BY \"id\" LIMIT 1500", last_id);
    if (page.empty()) break;
    last_id = page.back().id;
    entries.insert(entries.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
  }
  // Counts the entries before the clean-up below, so those removed now leave the number at the
  // next run.
  main_report_properties().set("skipped_files_count", static_cast<int64_t>(entries.size()));
  const DateTime day_ago = scanner_clocks().utc() - std::chrono::hours(24);
  for (const auto& e : entries) {
    auto it = constants::FILE_SKIP_REASONS.find(static_cast<int>(e.reason));
    const std::string reason = it != constants::FILE_SKIP_REASONS.end() ? it->second : std::to_string(e.reason);
    agent_scanner_log().info("skipped ingest:{}:{}", e.full_path(), reason);
    // An entry goes when it is over 24 hours old, when its folder is no longer a directory or its
    // path cannot be resolved, or when its reason is 1 or 2 and sidecars are not required. The
    // cheap age test comes first and saves the file system call.
    bool expired = e.skipped_at < day_ago;
    if (!expired) {
      std::error_code ec;
      try {
        expired = !fs::is_directory(utils::get_absolute_path(root, e.directory_path), ec);
      } catch (const std::exception&) {
        expired = true;
      }
    }
    if (!expired && !sidecar_required && (e.reason == 1 || e.reason == 2)) expired = true;
    if (expired) db.atomic_delete_instance(e);
  }
}

}  // namespace tsg::agent
