// Agent base: the loop, the pipe, the exits, the scanner status, the scan
// directories and the databases.
#include "agents/agent.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "cloud/tarnel_api.h"
#include "core/text.h"
#include "db/backup.h"
#include "core/files.h"
#include "platform/process.h"
#include "core/path_rules.h"
#include "db/shared_cache.h"
#include "db/sqlite.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::agent {

namespace {


std::string red_text(const std::string& text) { return color_string(text, {colors::RED}); }
std::string green(const std::string& text) { return color_string(text, {colors::GREEN}); }

std::string normpath_or_empty(const std::string& path) { return path.empty() ? path : utils::path_rules::normpath_posix(path); }

}  // namespace

// --- cadence -------------------------------------------------------------------------

bool Agent::request_new_tarnel_jobs() {
  // The counter makes a cycle of 61 calls: the one that finds it at zero sets it to 60 and answers
  // true, and the next 60 count it down and answer false. A "request_jobs" message sets it to
  // zero, so the call after it answers true without waiting for the cycle to end.
  if (request_new_tarnel_jobs_iter_count <= 0) {
    request_new_tarnel_jobs_iter_count = 60;
    return true;
  }
  --request_new_tarnel_jobs_iter_count;
  return false;
}

// --- loop ----------------------------------------------------------------------------

void Agent::set_stop_event() {
  if (!main_threading_stop_event.is_set()) main_threading_stop_event.set();
}

// Waits one step by the first means that is present: the injected sleeper, then the signal
// handler, then the stop event. Only the signal handler gets the pipe's descriptor, and -1 takes
// its place when there is no open pipe.
void Agent::pause_step(double seconds) {
  ++loop_sleep_steps;
  if (step_sleeper) {
    step_sleeper(seconds);
  } else if (signal_handler) {
    // A message of the parent (an event's "request_jobs") ends the step early.
    signal_handler->sleep(seconds, pipe_connection && !pipe_connection->closed() ? pipe_connection->fd() : -1);
  } else {
    main_threading_stop_event.wait(seconds);
  }
}

// Asks the three stop sources in turn. A stop from the signal handler or the parent is also stored
// in the stop event, so later calls answer true from the first check alone. The last check takes a
// message off the pipe, so calling this can also change the mounted directories or set
// jobs_requested.
bool Agent::agent_interrupted() {
  if (main_threading_stop_event.is_set()) {
    agent_log().debug("A_INT1");
    return true;
  }
  if (signal_handler && signal_handler->interrupted()) {
    set_stop_event();
    agent_log().debug("A_INT2");
    return true;
  }
  if (handle_parent_process_requests()) {
    set_stop_event();
    agent_log().debug("A_INT3");
    return true;
  }
  return false;
}

// Takes at most one message from the pipe, without waiting for one, and answers true only when the
// agent has to stop. A closed or unreadable pipe counts as a stop, because the parent can no
// longer give orders through it. Without a pipe there is no parent to obey and the answer is
// false, as it is for an unknown action.
bool Agent::handle_parent_process_requests() {
  if (!pipe_connection) return false;
  utils::PipeMessage message;
  try {
    if (pipe_connection->closed()) throw utils::PipeError("pipe closed");
    if (!pipe_connection->poll(0)) return false;
    message = pipe_connection->recv();
  } catch (const utils::PipeError&) {
    agent_log().error("Failed to read parent request.");
    return true;
  }
  if (message.action == "stop_agent") {
    agent_log().info("Received stop request from parent.");
    return true;
  }
  if (message.action == "request_jobs") {
    // Both values are needed: the zeroed counter makes request_new_tarnel_jobs answer true on its
    // next call, and jobs_requested makes infinite_loop_target drop or cut short its sleep so that
    // this call comes soon.
    request_new_tarnel_jobs_iter_count = 0;
    jobs_requested = true;
    return false;
  }
  if (message.action == "update_mounted_scan_directories") {
    agent_log().info("Received update scan directories status request from parent.");
    bool adopted = false;
    if (message.payload && message.payload->is_object() && message.payload->contains("mounted_scan_directories")) {
      const auto& list = (*message.payload)["mounted_scan_directories"];
      if (list.is_array() && !list.empty()) {
        std::vector<std::string> dirs;
        // The parent's list is adopted whole or not at all. If only "/m/a" is known and the
        // message holds "/m/a" and "/m/x", nothing of it is used and the directories are checked
        // on disk instead. The same happens for a missing or empty list.
        bool all_known = true;
        for (const auto& d : list) {
          if (!d.is_string() ||
              std::find(all_scan_directories.begin(), all_scan_directories.end(), d.get<std::string>()) ==
                  all_scan_directories.end()) {
            all_known = false;
            break;
          }
          dirs.push_back(d.get<std::string>());
        }
        if (all_known) {
          mounted_scan_directories = dirs;
          adopted = true;
        }
      }
    }
    if (!adopted) mounted_scan_directories = get_mounted_scan_directories();
    // Restarts the 60 second period of scan_directories, which would otherwise soon repeat the
    // check over the list just set.
    scan_directories_last_check = std::chrono::steady_clock::now();
    return false;
  }
  return false;
}

// Runs func until something stops the loop. A signal or a changed parent process ends it by a
// plain return, while a stop message or a set stop event ends it by throwing StopAgent, which
// infinite_loop catches. Exceptions from func are not handled here and also go to infinite_loop.
void Agent::infinite_loop_target(utils::SignalHandler* handler, const WorkFunction& func,
                                 std::optional<int> interval_override, const std::string& func_name) {
  const int interval = interval_override.value_or(sleep_time);
  auto read_parent = [this]() -> long { return parent_pid_reader ? parent_pid_reader() : static_cast<long>(getppid()); };
  auto interrupted = [&] { return handler && handler->interrupted(); };
  // The checks after each pause step; true when the loop must end by return.
  auto after_step = [&]() -> bool {
    if (interrupted()) {
      set_stop_event();
      agent_log().info("Handle SIGINT");
      return true;
    }
    if (handle_parent_process_requests()) {
      set_stop_event();
      throw StopAgent("received stop request from parent.");
    }
    if (main_threading_stop_event.is_set()) throw StopAgent("received stop request inside a thread.");
    return false;
  };

  while (!interrupted()) {
    if (handle_parent_process_requests()) {
      set_stop_event();
      throw StopAgent("received stop request from parent.");
    }
    if (main_threading_stop_event.is_set()) throw StopAgent("received stop request inside a thread.");
    // When a parent process ends, the system gives its children another parent, so a parent id
    // that differs from the recorded one means the original parent is gone. Without a recorded id
    // the check is left out.
    if (parent_pid && read_parent() != *parent_pid) {
      set_stop_event();
      agent_log().info("Close child process with parent.");
      return;
    }
    ++loop_passes;
    if (app_profiler) app_profiler->start_queue_consumer();
    auto started = std::chrono::steady_clock::now();
    func();
    double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The interval counts from the start of one pass to the start of the next. With an interval of
    // 30 and a pass of 12.4 seconds, 17.6 seconds remain and are rounded to 18 steps. A pass
    // longer than the interval is followed by the next one at once.
    double rest = interval - duration;
    if (jobs_requested) {
      // Asked for during the pass: the next pass runs now.
      jobs_requested = false;
      agent_log().debug("'{}' jobs requested, no sleep", func_name);
    } else if (skip_sleep_event.is_set()) {
      // The event is cleared so that it shortens one sleep only. One step of pause remains, which
      // keeps a func that sets the event on every pass from running without a break.
      skip_sleep_event.clear();
      agent_log().debug("'{}' skip sleep", func_name);
      pause_step(1);
      if (after_step()) return;
    } else if (rest > 0) {
      long steps = std::lround(rest);
      agent_log().debug("'{}' going to sleep for {} seconds ...", func_name, steps);
      for (long i = 0; i < steps; ++i) {
        pause_step(1);
        // The sleep is cut into one second steps so that a signal, a stop message or a request for
        // jobs is noticed between steps and not only after the whole interval.
        if (after_step()) return;
        // Jobs asked for: the next pass runs now, not a sleep-time later.
        if (jobs_requested) {
          jobs_requested = false;
          break;
        }
      }
    }
  }
  agent_log().info("Handle SIGINT");
}

// Runs the loop and turns what ends it into a log entry or a report, after which the clean-up at
// the end follows. The handler for std::exception has to stay last, because handlers are tried in
// order and it would also take the more specific exceptions derived from it.
void Agent::infinite_loop(utils::SignalHandler* handler, const WorkFunction& func, std::optional<int> interval,
                          const std::string& func_name) {
  try {
    infinite_loop_target(handler, func, interval, func_name);
  } catch (const StopAgent& e) {
    agent_log().info("Agent stopped: {}", e.what());
  } catch (const DatabaseError& e) {
    std::string text = e.what();
    // A locked database does not lead to a restart request. Any other database error asks the
    // parent to restart the application, and in both cases on_exit then reports the text.
    if (!(e.is_locked() || text == "database is locked")) request_agent_restart(text);
    // An exception thrown while reporting is dropped here, since it would otherwise leave this
    // function before the stop event is set and the worker closed.
    try {
      on_exit(std::nullopt, text);
    } catch (const std::exception&) {
    }
  } catch (const AgentException& e) {
    on_exit(red_text(e.what()));
  } catch (const utils::ProcessExit&) {
    // sys_exit inside the work function: its report is sent; end in order.
    set_stop_event();
    agent_log().info("Close worker");
    close_worker();
    // Thrown on so that the exit code carried by the exception reaches the caller. The clean-up
    // has to come before it, because the lines after the handlers are not reached on this way out.
    throw;
  } catch (const std::exception& e) {
    agent_log().error("{}", e.what());
    on_exit(std::nullopt, "Agent error");
  }
  set_stop_event();
  // The profiler's queue closes now: later statements are not timed.
  stop_database_timings();
  if (app_profiler) app_profiler->join_queue();
  agent_log().info("Close worker");
  close_worker();
}

void Agent::close_worker() {
  if (pipe_connection) pipe_connection->close();
  const pid_t self = getpid();
  for (auto& [process, owner] : utils::live_sub_processes()) {
    // A process can wait only for its own children. After a fork the list can still hold entries
    // that belong to the parent, so those with another owner are left alone.
    if (owner != self || !process) continue;
    bool alive = process->is_alive();
    agent_log().info("Join sub-process {} ({})", process->pid(), alive ? "alive" : "dead");
    process->join_or_stop(close_worker_join_timeout, close_worker_terminate_timeout);
  }
}

// True means only that the message was sent, not that the parent has acted on it. Without a pipe,
// or when sending fails, the reason is logged and the answer is false.
bool Agent::request_agent_action(const std::string& action, const std::string& reason,
                                 const std::optional<nlohmann::json>& payload) {
  if (!pipe_connection) {
    agent_log().error("{}. Restart of the application is required.", reason);
    return false;
  }
  try {
    pipe_connection->send(utils::PipeMessage{action, reason, payload});
  } catch (const utils::PipeError&) {
    agent_log().error("{}. Failed to request.", reason);
    return false;
  }
  agent_log().info("{}. Application action requested.", reason);
  return true;
}

// The answer runs opposite to request_agent_action: false means that the restart request went out,
// and true that none was sent and the caller has to carry on alone.
bool Agent::request_agent_restart(const std::string& reason) {
  if (!pipe_connection) {
    agent_log().error("{}. Restart of the application is required.", reason);
    return true;
  }
  try {
    pipe_connection->send(utils::PipeMessage{"restart_application", reason, std::nullopt});
  } catch (const utils::PipeError& e) {
    agent_log().error("{}. Failed to request scanner restart.", reason);
    agent_log().debug("{}", e.what());
    // No restart was asked for: the caller must carry on by itself.
    return true;
  }
  agent_log().error("{}. Application restart requested.", reason);
  return false;
}

// Logs one text, with error_message going before exception_message. During initialization with a
// known storage id it also reports the failure to the cloud and marks the scanner as failing. It
// does not end the process: that is left to sys_exit or to the caller.
void Agent::on_exit(const std::optional<std::string>& error_message,
                    const std::optional<std::string>& exception_message) {
  if (error_message)
    agent_log().error("{}", *error_message);
  else if (exception_message)
    agent_log().error("{}.", *exception_message);
  if (initialize && !local_storage_id.empty()) {
    // The report takes the same text as the log, cut to 1000 characters, or an empty one when
    // neither message was given.
    std::string message = utils::cut_to_chars(error_message.value_or(exception_message.value_or("")), 1000);
    if (cloud) cloud->send_app_report(local_storage_id, {{"start_status", "FAILED"}, {"start_status_message", message}});
    agent_log().error("Initialization failed: set scanner status to failing");
    update_scanner_status_to_failing(storage_data);
  }
}

// Never returns to its caller, and code after a call may rely on that. It reports through on_exit
// and then throws ProcessExit with code 1, so the stack unwinds and infinite_loop can close the
// worker before the exception travels on.
void Agent::sys_exit(const std::optional<std::string>& error_message,
                     const std::optional<std::string>& exception_message) {
  on_exit(error_message, exception_message);
  throw utils::ProcessExit(1, error_message.value_or(exception_message.value_or("")));
}

// --- scanner status ---------------------------------------------------------------------

void Agent::update_scanner_status(nlohmann::json& data, const std::string& new_status) {
  // The status in data decides whether the cloud is called at all. A missing status, or one that
  // is not a string, is taken as empty and so differs from every real status, which leads to a
  // call.
  std::string current = data.is_object() && data.contains("scanner_status") && data["scanner_status"].is_string()
                            ? data["scanner_status"].get<std::string>()
                            : "";
  if (current == new_status) return;
  agent_log().info("Update the scanner status: {}", new_status);
  cloud->update_storage_status(local_storage_id, new_status);
  // Changed only after the cloud call has returned. If that call throws, data keeps the old
  // status, and a later attempt with the same status is not skipped as already done.
  if (data.is_object()) data["scanner_status"] = new_status;
}

void Agent::update_scanner_status_to_inactive(nlohmann::json& data) {
  agent_log().debug("Try to set scanner status to inactive");
  update_scanner_status(data, constants::STORAGE_SCANNER_STATUS_INACTIVE);
}

// A stored failure mark holds the scanner back from becoming active again. When the hook is
// installed it decides alone; otherwise the mere presence of the mark is enough to refuse.
void Agent::update_scanner_status_to_active(nlohmann::json& data) {
  auto& hooks = agent_hooks();
  bool allowed = true;
  if (hooks.can_set_storage_scanner_status_back_to_active) {
    allowed = hooks.can_set_storage_scanner_status_back_to_active(*this);
  } else if (auto mark = get_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY)) {
    allowed = false;  // without the scanner module the mark is never older than its limit here
  }
  if (allowed) update_scanner_status(data, constants::STORAGE_SCANNER_STATUS_ACTIVE);
}

// Keeps the failure mark in step with the cloud status. Both helpers log their own errors and do
// not pass them on, so a broken cache does not keep the status from being sent.
void Agent::update_scanner_status_to_failing(nlohmann::json& data) {
  auto& hooks = agent_hooks();
  agent_log().debug("Try to set scanner status to failing");
  auto mark = [&] {
    try {
      if (hooks.storage_scanner_error_raised)
        hooks.storage_scanner_error_raised(*this, constants::STORAGE_SCANNER_STATUS_FAILING);
      else
        add_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY, constants::STORAGE_SCANNER_STATUS_FAILING);
    } catch (const std::exception& e) {
      agent_log().error("Failed to cache scanner status: {}", e.what());
    }
  };
  auto unmark = [&] {
    try {
      if (hooks.delete_storage_scanner_error_cache)
        hooks.delete_storage_scanner_error_cache(*this);
      else
        delete_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
    } catch (const std::exception& e) {
      agent_log().error("Failed to delete cached scanner status: {}", e.what());
    }
  };
  // The mark goes in before the cloud call, so that update_scanner_status_to_active is already
  // held back while the call runs. It is taken out again when the call fails with an APIException.
  // If data already says failing, no call is made but the mark is still written.
  mark();
  try {
    update_scanner_status(data, constants::STORAGE_SCANNER_STATUS_FAILING);
  } catch (const APIException& e) {
    agent_log().error("Failed to update storage scanner status: {}", e.what());
    unmark();
  }
}

// --- scan directories -------------------------------------------------------------------------

std::vector<std::string> Agent::get_scan_directories(const std::optional<std::vector<std::string>>& given,
                                                     bool only_existing) {
  // Turns the given directories, or the configured ones when none are passed, into absolute paths
  // and then narrows the list step by step: by what is on disk, by dot objects, by duplicates and
  // by the forbidden directories.
  const std::vector<std::string>& relative = given ? *given : _scan_directories;
  std::vector<std::string> candidates;
  if (relative.empty()) {
    std::error_code ec;
    // With no directories listed, the mount point itself is the single candidate. It may be
    // missing only when the caller does not ask for existing directories.
    if (fs::is_directory(mount_point, ec) || !only_existing) {
      candidates.push_back(mount_point);
    } else {
      agent_log().error("Mount point '{}' does not exist or is not a folder!", mount_point);
      return {};
    }
  } else {
    for (const auto& d : relative) {
      try {
        // An entry that leads outside the mount point throws, and only that entry is left out: the
        // others are still used.
        candidates.push_back(utils::get_absolute_path(mount_point, d));
      } catch (const utils::PathOutsideRootError&) {
        agent_log().error("{}", red_text(fmt::format("Only relative paths are allowed for scan_directories: {}", d)));
      }
    }
  }
  std::vector<std::string> kept;
  for (auto& c : candidates) {
    std::string p = normpath_or_empty(c);
    std::error_code ec;
    bool is_dir = fs::is_directory(p, ec);
    bool exists = fs::exists(p, ec);
    // Without only_existing a path that is missing is kept, so that a directory not mounted at the
    // moment still appears in the list. Something that exists but is no directory, such as a
    // regular file, is dropped in both modes.
    if (only_existing ? is_dir : (is_dir || !exists)) kept.push_back(p);
  }
  kept = utils::list_without_dot_objects(kept);
  // Duplicates are searched for after normalising, so that two spellings of one directory, such as
  // "/m/a" and "/m/./a", count as one. The first of them keeps its place.
  std::vector<std::string> unique;
  for (auto& p : kept)
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  std::vector<std::string> out;
  for (auto& p : unique) {
    if (!forbidden_dirs.empty() && utils::belongs_to_forbidden_directory(p, forbidden_dirs, logging::Level::INFO))
      continue;
    out.push_back(p);
  }
  return out;
}

// Tells whether the files database holds anything from this directory. Each answer, false
// included, is kept for 60 seconds, so files indexed in the meantime can go unnoticed for that
// long. When the files database is not open the answer is false, and this is kept as well.
bool Agent::has_scanned_files(const std::string& scan_directory) {
  auto now = std::chrono::steady_clock::now();
  auto it = scanned_files_cache_.find(scan_directory);
  if (it != scanned_files_cache_.end() && now - it->second.second < std::chrono::seconds(60)) return it->second.first;
  bool found = false;
  if (auto* files = database(constants::FILES_DATABASE_NAME)) {
    std::string rel = utils::get_relpath(scan_directory, mount_point);
    // An empty relative path means that the directory is the mount point itself, so one row of any
    // kind in the table is enough.
    if (rel.empty())
      found = files->query_int("SELECT 1 FROM filemodel LIMIT 1").has_value();
    else
      found = path_has_scanned_files(rel, *files);
  }
  scanned_files_cache_[scan_directory] = {found, now};
  return found;
}

// A lost mount usually leaves its empty folder behind, so a directory that exists but is empty is
// left out when the database knows files from it. An empty directory without known files is kept,
// since it may simply be new. If a check throws, the directories gathered up to then are returned.
std::vector<std::string> Agent::get_mounted_scan_directories() {
  std::vector<std::string> mounted;
  try {
    auto existing = get_scan_directories(std::nullopt, true);
    for (const auto& d : existing) {
      bool empty = utils::directories_are_empty(is_idle_event.is_set(), existing, {d}, true);
      if (empty && has_scanned_files(d)) continue;
      mounted.push_back(d);
    }
  } catch (const std::exception& e) {
    agent_log().error("Failed to check scan directories state {}", e.what());
  }
  return mounted;
}

// Gives the list of mounted directories and checks the disk again only when the last check is more
// than 60 seconds old or there was none. The returned reference is to the member itself, so a
// caller that needs a steady list across a later refresh has to copy it.
const std::vector<std::string>& Agent::scan_directories() {
  auto now = std::chrono::steady_clock::now();
  if (!scan_directories_last_check || now - *scan_directories_last_check > std::chrono::seconds(60)) {
    // Copied before the refresh, which may replace the member, so that the main scanner can report
    // the difference below.
    std::vector<std::string> previous = mounted_scan_directories;
    bool had_previous = scan_directories_last_check.has_value();
    refresh_mounted_scan_directories();
    scan_directories_last_check = now;
    if (main_scanner_agent) {
      std::set<std::string> before(previous.begin(), previous.end());
      std::set<std::string> after(mounted_scan_directories.begin(), mounted_scan_directories.end());
      // Without an earlier check there is nothing to compare with, and every directory would be
      // reported as newly mounted. The warning about missing directories below does not depend on
      // this and comes with each check.
      if (had_previous) {
        for (const auto& d : before)
          if (!after.count(d)) agent_log().warning("{}", red_text(fmt::format("Scan directory unmounted: {}", d)));
        for (const auto& d : after)
          if (!before.count(d)) agent_log().warning("{}", green(fmt::format("Scan directory mounted: {}", d)));
      }
      for (const auto& d : all_scan_directories)
        if (!after.count(d))
          agent_log().warning("{}", red_text(fmt::format("Confirm that the scan directory \"{}\" is mounted and that the user "
                                              "running the application has enough permissions to access the path",
                                              d)));
    }
  }
  return mounted_scan_directories;
}

// Answers true when the set of mounted directories has changed. Both lists are compared as sets,
// so another order alone is no change. The new list is in force here even if the message to the
// parent cannot be sent.
bool Agent::refresh_mounted_scan_directories() {
  auto fresh = get_mounted_scan_directories();
  std::set<std::string> a(fresh.begin(), fresh.end());
  std::set<std::string> b(mounted_scan_directories.begin(), mounted_scan_directories.end());
  if (a == b) return false;
  mounted_scan_directories = fresh;
  request_agent_action("update_mounted_scan_directories", "Update mounted scan directories",
                       nlohmann::json{{"mounted_scan_directories", fresh}});
  return true;
}

// Compares the configured directories with the result of the last check, as plain text and without
// looking at the disk. The answer can therefore be as old as that check.
std::vector<std::string> Agent::unmounted_scan_directories() const {
  std::vector<std::string> out;
  for (const auto& d : all_scan_directories)
    if (std::find(mounted_scan_directories.begin(), mounted_scan_directories.end(), d) ==
        mounted_scan_directories.end())
      out.push_back(d);
  return out;
}

bool Agent::belongs_to_unmounted_scan_directory(const std::string& file_path) const {
  auto unmounted = unmounted_scan_directories();
  if (unmounted.empty()) return false;
  // The unmounted directories are absolute paths, so a relative file path is placed under the
  // mount point before it is compared.
  std::string path = fs::path(file_path).is_absolute() ? file_path : (fs::path(mount_point) / file_path).string();
  return utils::inside_directory_list(path, unmounted, true);
}

bool Agent::belongs_to_forbidden_directory(const std::string& folder_path) const {
  return utils::belongs_to_forbidden_directory(folder_path, forbidden_dirs, logging::Level::DEBUG);
}

// Builds a condition that keeps rows lying in a mounted directory, with one LIKE for each and the
// values bound in the same order as the placeholders. It relies on the list from the last check.
std::optional<Agent::QueryCondition> Agent::get_only_mounted_scan_directories_expression() const {
  QueryCondition c;
  std::vector<std::string> parts;
  for (const auto& d : mounted_scan_directories) {
    std::string rel = utils::get_relpath(d, mount_point);
    // The mount point has an empty relative path and adds no pattern. No value is returned when no
    // pattern is left, which is so for the mount point alone and also for an empty list.
    if (rel.empty()) continue;
    // The slash at the end of both sides keeps similar names apart. For "show" the pattern is
    // "show/%", which matches "show" and "show/day1" but not "show2". Escaping makes a "%" or "_"
    // in a directory name match only itself.
    parts.push_back(std::string("(\"directory_path\" || '/') LIKE ?") + utils::LIKE_ESCAPE_CLAUSE);
    c.params.push_back(utils::like_escape(rel + "/") + "%");
  }
  if (parts.empty()) return std::nullopt;
  c.sql = "(" + fmt::format("{}", fmt::join(parts, " OR ")) + ")";
  return c;
}

// The counterpart that removes rows: the parts are joined with AND, so a row stays only if it lies
// in none of the unmounted directories. No value means that nothing is unmounted.
std::optional<Agent::QueryCondition> Agent::get_exclude_unmounted_scan_directories_expression() const {
  QueryCondition c;
  std::vector<std::string> parts;
  for (const auto& d : unmounted_scan_directories()) {
    std::string rel = utils::get_relpath(d, mount_point);
    parts.push_back(std::string("NOT ((\"directory_path\" || '/') LIKE ?") + utils::LIKE_ESCAPE_CLAUSE + ")");
    // When the mount point itself is unmounted the pattern is just "%", which matches every path
    // and so leaves out all rows.
    c.params.push_back(utils::like_escape(rel.empty() ? std::string() : rel + "/") + "%");
  }
  if (parts.empty()) return std::nullopt;
  c.sql = "(" + fmt::format("{}", fmt::join(parts, " AND ")) + ")";
  return c;
}

// --- idle state -------------------------------------------------------------------------------

namespace {
const char* kIdleKey = "agent.is_idle_event_set";
}

// No value means that the caller has to find out the state by itself: there is no cache database,
// no row, or the row is at least expire seconds old. The age is taken from the system clock,
// because created_at is a stored time that a steady clock could not be compared with.
std::optional<bool> Agent::get_agent_status_cache(int expire) {
  auto* cache = database(constants::CACHE_DATABASE_NAME);
  if (!cache) return std::nullopt;
  auto row = cache->select_first<CacheModel>("WHERE \"key\" = ? ORDER BY \"id\"", kIdleKey);
  if (!row) return std::nullopt;
  auto age = std::chrono::system_clock::now() - row->created_at;
  if (age >= std::chrono::seconds(expire)) return std::nullopt;
  return row->value == "true";
}

void Agent::set_agent_status_cache(bool value) { add_cache_value(kIdleKey, value ? "true" : "false"); }

// True when there is nothing to work on because the given directories look unmounted. One
// directory without scanned files is enough for false, since its being empty would say nothing
// about a lost mount.
bool Agent::pause_storage_jobs(const std::vector<std::string>& directories) {
  // An empty list (every scan folder unmounted) pauses as well.
  for (const auto& d : directories)
    if (!has_scanned_files(d)) return false;
  auto existing = get_scan_directories(std::nullopt, true);
  return utils::directories_are_empty(is_idle_event.is_set(), existing, directories, false);
}

// A fresh state in the shared cache is adopted as it is and spares the check on disk. Otherwise
// this agent checks for itself and stores the result for later callers. With cache_expire at 30, a
// state 10 seconds old is adopted and one 30 seconds old is worked out anew.
void Agent::check_agent_status(int cache_expire) {
  if (auto shared = get_agent_status_cache(cache_expire)) {
    if (*shared && !is_idle_event.is_set()) {
      is_idle_event.set();
      agent_log().info("Set idle (shared cache)");
    } else if (!*shared && is_idle_event.is_set()) {
      is_idle_event.clear();
      agent_log().info("Set active (shared cache)");
    }
    return;
  }
  if (pause_storage_jobs(scan_directories())) {
    if (!is_idle_event.is_set()) agent_log().info("Set idle");
    is_idle_event.set();
  } else {
    if (is_idle_event.is_set()) agent_log().info("Set active");
    is_idle_event.clear();
  }
  set_agent_status_cache(is_idle_event.is_set());
}

// --- databases ------------------------------------------------------------------------------------

Database* Agent::database(const std::string& name) {
  // A database counts only once it is initialized, so before that, and for an unknown name, the
  // answer is a null pointer that callers have to check. The pointer leads into the global list
  // and must not be deleted.
  for (auto& record : tsg::databases)
    if (record.name() == name && record.db().is_initialized()) return &record.db();
  return nullptr;
}

// Finds the path of a database file and, if no file is there yet, tries to bring back a hidden
// copy from the scan directories. This has to happen before init_database opens the path.
std::string Agent::initialize_database_location(const std::string& db_file_name) {
  const Config& c = *config;
  auto path = utils::get_app_data_file_path(local_storage_id, c.data_location, initialize, std::nullopt, std::nullopt,
                                            db_file_name);
  if (!path) {
    std::string folder;
    try {
      folder = utils::get_storage_data_dir(local_storage_id, c.data_location);
    } catch (const std::exception&) {
      folder = c.data_location.value_or("");
    }
    // The folder serves only for this message. Since sys_exit throws, the code below can use the
    // path without testing it again.
    sys_exit(fmt::format("Write permission for path required! {}", folder));
  }
  std::error_code ec;
  if (!fs::exists(*path, ec)) {
    // A copy must hold every table and column this version uses: anyone who
    // can write to the storage can replace it.
    utils::ExpectedSchema schema;
    for (const auto& record : tsg::databases) {
      if (record.name() != db_file_name) continue;
      for (const TableInfo* table : get_all_models(&record.db())) {
        utils::ExpectedTable expected{table->name, {"id"}};
        for (const auto& column : table->columns) expected.columns.push_back(column.name);
        schema.push_back(std::move(expected));
      }
    }
    // The hidden copies are looked for where the backups put them: the scan
    // folders, or the mount point itself when none is configured.
    for (const auto& scan_dir : get_scan_directories(std::nullopt, true)) {
      std::string copy = utils::hidden_database_copy_path(scan_dir, local_storage_id, db_file_name);
      if (!fs::is_regular_file(copy, ec)) continue;
      agent_log().info("{}:Restore app data from '{}' to '{}'", db_file_name, copy, *path);
      try {
        // The first copy that is restored ends the search. One that is refused or fails with an
        // exception leads on to the next directory, and when none is restored the path is returned
        // all the same.
        if (utils::restore_hidden_database_copy(copy, *path, schema)) break;
      } catch (const std::exception& e) {
        agent_log().error("{}:Failed to copy app data! {}", db_file_name, e.what());
      }
    }
  }
  return *path;
}

// The order matters. All locations are set first, and missing files restored, so the hook before
// the migrations finds every path in place while this method has not opened a database yet. The
// hook after them runs once all are open. Both hooks are called only while initializing.
void Agent::initialize_databases() {
  const Config& c = *config;
  for (auto& record : tsg::databases) record.location = initialize_database_location(record.name());
  if (initialize && agent_hooks().pre_init_migrations) agent_hooks().pre_init_migrations(*this);
  for (auto& record : tsg::databases) {
    if (record.name() == constants::MAIN_DATABASE_NAME) db_location = *record.location;
    if (initialize)
      agent_log().info("Init database: {}", *record.location);
    else
      agent_log().debug("Connect to database: {}", *record.location);
    InitDatabaseOptions options;
    options.models = get_all_models(&record.db());
    options.initialize = initialize;
    // A journal mode that is missing or empty in the configuration leaves the option at its
    // default.
    if (c.sqlite_journal_mode && !c.sqlite_journal_mode->empty()) options.journal_mode = c.sqlite_journal_mode;
    init_database(record.db(), *record.location, options);
  }
  if (initialize && agent_hooks().post_init_migrations) agent_hooks().post_init_migrations(*this);
}

// A failed backup is logged as a warning and does not stop the agent. The record store works on
// the files database, so that one must be open even when another database is backed up. A database
// without a location is passed over.
void Agent::backup_db(const std::string& db_name, bool forced) {
  try {
    for (auto& record : tsg::databases) {
      if (record.name() != db_name || !record.location) continue;
      auto* files = database(constants::FILES_DATABASE_NAME);
      if (!files) throw std::runtime_error("files.db is not open");
      utils::SqliteBackupRecordStore records(files->connection().raw());
      utils::create_database_backup(*record.location, record.name(), local_storage_id, std::nullopt, forced, records);
    }
  } catch (const std::exception& e) {
    logging::get_logger("local_backup").warning("Failed to create database backup {}", e.what());
  }
}

// Backs up into a mounted scan directory. Having no usable directory ends the process, unlike a
// failed backup, which is only logged. Both calls of sys_exit stand outside the try block, so its
// handler cannot turn the exit into a warning.
void Agent::backup_db_to_scan_directory(const std::string& db_name, bool forced) {
  if (mounted_scan_directories.empty()) sys_exit("No directories to watch found!");
  std::optional<std::string> target;
  // The list can be older than the present state of the disk, so the first entry that is still a
  // directory is taken.
  for (const auto& d : mounted_scan_directories) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) {
      target = d;
      break;
    }
  }
  if (!target) sys_exit("No mounted scan directory found!");
  try {
    for (auto& record : tsg::databases) {
      if (record.name() != db_name || !record.location) continue;
      auto* files = database(constants::FILES_DATABASE_NAME);
      if (!files) throw std::runtime_error("files.db is not open");
      utils::SqliteBackupRecordStore records(files->connection().raw());
      utils::create_database_backup(*record.location, record.name(), local_storage_id, target, forced, records);
    }
  } catch (const std::exception& e) {
    logging::get_logger("local_backup").warning("Failed to create database backup {}", e.what());
  }
}

// --- shared cache -----------------------------------------------------------------------------------

// The shared key/value functions (db/shared_cache.h) over the agent's cache.db
// handle; without a bound cache.db a read finds nothing and a write is skipped.

std::optional<std::string> Agent::get_cache_value(const std::string& key) {
  auto* cache = database(constants::CACHE_DATABASE_NAME);
  if (!cache) return std::nullopt;
  return utils::get_cache_value(key, *cache);
}

void Agent::add_cache_value(const std::string& key, const std::string& value) {
  if (auto* cache = database(constants::CACHE_DATABASE_NAME)) utils::add_cache_value(key, value, *cache);
}

void Agent::delete_cache_value(const std::string& key) {
  if (auto* cache = database(constants::CACHE_DATABASE_NAME)) utils::delete_cache_value(key, *cache);
}

}  // namespace tsg::agent
