// Scanner status, failure marker, scan-directory handlers, mount monitor and
// status thread.
#include "agents/scanner/process.h"

#include "agents/scanner/scanner.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "db/shared_cache.h"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::agent {

namespace {


std::string scanner_process_red(const std::string& text) { return color_string(text, {colors::RED}); }
std::string scanner_process_green(const std::string& text) { return color_string(text, {colors::GREEN}); }

// A missing key, a null or a text counts as off, even the text "1"; only true and non-zero numbers
// count as on.
bool scanner_process_setting_on(const nlohmann::json& storage, const char* key) {
  if (!storage.is_object() || !storage.contains("settings") || !storage["settings"].is_object()) return false;
  const auto& settings = storage["settings"];
  if (!settings.contains(key)) return false;
  const auto& v = settings[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  return false;
}

}  // namespace

// --- clocks --------------------------------------------------------------------------------

void ScannerClocks::reset() {
  // Seconds on a clock that wall-time changes do not move. Its zero point is arbitrary, so only
  // the difference between two readings means anything.
  monotonic = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  utc = [] { return utc_now(); };
  local = [] {
    std::time_t now = std::time(nullptr);
    std::tm out{};
    localtime_r(&now, &out);
    return out;
  };
}

// Hands out a reference to the one instance of the process, so replacing a member also changes the
// time the failure marker is written and judged by, until reset() restores the real clocks.
ScannerClocks& scanner_clocks() {
  static ScannerClocks clocks = [] {
    ScannerClocks c;
    c.reset();
    return c;
  }();
  return clocks;
}

// --- failure marker ------------------------------------------------------------------------

void storage_scanner_error_raised(const std::string& scanner_status) {
  if (!db.is_initialized() || !db_cache.is_initialized()) return;
  try {
    // The old row is removed and a new one written with the current time, so a repeated failure
    // starts the hold time over again.
    utils::delete_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
    CacheModel row;
    row.key = constants::FAILED_SCANNER_STATUS_CACHE_KEY;
    row.value = scanner_status;
    row.created_at = scanner_clocks().utc();
    db_cache.atomic_save(row);
  } catch (const std::exception& e) {
    agent_scanner_log().error("Failed to cache scanner status: {}", e.what());
  }
}

void delete_storage_scanner_error_cache() {
  try {
    utils::delete_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
  } catch (const std::exception& e) {
    agent_scanner_log().error("Failed to delete cached scanner status: {}", e.what());
  }
}

// No marker means yes. A marker blocks the change until it is older than the hold time; an age of
// exactly the hold still blocks. The call also has a side effect: it deletes the expired marker,
// so later calls take the first branch.
bool can_set_storage_scanner_status_back_to_active() {
  auto marker = utils::get_cache_record(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
  if (!marker) return true;
  if (scanner_clocks().utc() - marker->created_at > SCANNER_FAILURE_MARKER_HOLD) {
    utils::delete_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
    return true;
  }
  return false;
}

void install_scanner_status_hooks() {
  auto& hooks = agent_hooks();
  hooks.can_set_storage_scanner_status_back_to_active = [](Agent&) {
    return can_set_storage_scanner_status_back_to_active();
  };
  hooks.storage_scanner_error_raised = [](Agent&, const std::string& status) { storage_scanner_error_raised(status); };
  hooks.delete_storage_scanner_error_cache = [](Agent&) { delete_storage_scanner_error_cache(); };
}

namespace {
// Every process that links the scanner module marks failures the same way.
[[maybe_unused]] const bool hooks_installed = [] {
  // Runs during static initialisation, so agent_hooks() has to be usable that early. Installing
  // again later only assigns equivalent functions.
  install_scanner_status_hooks();
  return true;
}();
}  // namespace

// --- scan-directory handlers -----------------------------------------------------------------

ScanDirectoryHandler::ScanDirectoryHandler(std::string path, bool mounted) : absolute_path(std::move(path)) {
  if (mounted)
    set_mounted();
  else
    set_unmounted();
}

void ScanDirectoryHandler::set_mounted() {
  agent_scanner_log().info("{}", scanner_process_green(absolute_path + " - status: accessible"));
  mounted_.set();
}

void ScanDirectoryHandler::set_unmounted() {
  agent_scanner_log().warning("{}", scanner_process_red(absolute_path + " - status: inaccessible/empty"));
  mounted_.clear();
}

// The event is set before joining, otherwise the join would wait for loops that were never told to
// end. The joinable checks allow a second call, such as the one from the destructor. It must not
// run on either of the two threads, since a thread cannot join itself.
void ScannerProcessState::join_threads() {
  // Both threads wait in one-second steps on the stop event.
  if (stop_event) stop_event->set();
  if (status_thread.joinable()) status_thread.join();
  if (mount_monitor_thread.joinable()) mount_monitor_thread.join();
}

ScannerProcessState::~ScannerProcessState() { join_threads(); }

ScannerProcessState& scanner_process_state(ScannerAgent& agent) {
  if (!agent.process_state) agent.process_state = std::make_shared<ScannerProcessState>();
  // A borrowed pointer, refreshed on each call; the agent's event has to outlive every use of it,
  // including the one in join_threads.
  agent.process_state->stop_event = &agent.main_threading_stop_event;
  return *agent.process_state;
}

// --- status thread ---------------------------------------------------------------------------

void update_storage_last_scanned_date(Event& stop_event, const std::string& local_storage_id, AgentCloud& cloud,
                                      Event& is_idle_event, const std::function<bool(double)>& step) {
  // A given step replaces the real wait and, like the event, returns true to end the loop.
  auto wait_step = [&](double seconds) { return step ? step(seconds) : stop_event.wait(seconds); };
  try {
    while (!stop_event.is_set()) {
      nlohmann::json storage = cloud.get_storage(local_storage_id);
      if (scanner_process_setting_on(storage, "scan")) {
        const std::string status = utils::string_field(storage, "scanner_status");
        // While idle, an active status turns to failing, and the marker is stored before the cloud
        // is told. Once idle is cleared, this thread raises only an inactive status to active, and
        // only if the marker is absent or expired.
        if (is_idle_event.is_set()) {
          if (status == constants::STORAGE_SCANNER_STATUS_ACTIVE) {
            agent_scanner_log().error("Set storage scanner status to failing: can't access the mount point or the volume is empty");
            storage_scanner_error_raised(constants::STORAGE_SCANNER_STATUS_FAILING);
            cloud.update_storage_status(local_storage_id, constants::STORAGE_SCANNER_STATUS_FAILING);
          } else {
            cloud.update_storage_status(local_storage_id, "");
          }
        } else if (status == constants::STORAGE_SCANNER_STATUS_INACTIVE &&
                   can_set_storage_scanner_status_back_to_active()) {
          cloud.update_storage_status(local_storage_id, constants::STORAGE_SCANNER_STATUS_ACTIVE);
        } else {
          cloud.update_storage_status(local_storage_id, "");
        }
      }
      // About ten minutes pass between two updates, split into 600 one-second waits so that a stop
      // request is noticed quickly and join_threads does not block for long.
      for (int i = 0; i < 600; ++i) {
        if (wait_step(1) || stop_event.is_set()) {
          agent_scanner_log().info("exit status thread");
          return;
        }
      }
    }
  } catch (const std::exception& e) {
    // The next pass of the main scanner starts the thread again.
    agent_scanner_log().error("Status thread failed: {}", e.what());
  }
}

// --- mount monitor ---------------------------------------------------------------------------

namespace {

// Mounted: present and not empty on disk, or holding no row. Reads only the
// file system and this thread's own connection of files.db.
std::vector<std::string> monitor_mounted_directories(const std::vector<std::string>& dirs,
                                                     const std::string& mount_point) {
  std::vector<std::string> mounted;
  for (const auto& d : dirs) {
    std::error_code ec;
    // A folder that does not exist is never mounted, whatever rows it has. The error code
    // overloads keep a vanished folder from throwing and ending the monitor.
    if (!fs::is_directory(d, ec)) continue;
    bool empty = fs::directory_iterator(d, ec) == fs::directory_iterator();
    if (ec) empty = true;
    // An unmounted volume can leave its bare folder behind, so an empty folder with known rows
    // counts as unmounted, while one without rows may simply be empty. A folder that cannot be
    // opened is treated as empty too. At the mount point itself the relative path is empty and any
    // row in the table counts.
    if (empty) {
      const std::string rel = utils::get_relpath(d, mount_point);
      bool has_rows = rel.empty() ? db_files.query_int("SELECT 1 FROM \"filemodel\" LIMIT 1").has_value()
                                  : path_has_scanned_files(rel);
      if (has_rows) continue;
    }
    mounted.push_back(d);
  }
  return mounted;
}

}  // namespace

// Compares the state on disk with the one each handler remembers and reports only the changes. A
// false result tells the monitor loop to end.
bool ScannerAgent::check_scan_directories_mounts() {
  auto& st = scanner_process_state(*this);
  std::vector<std::string> paths;
  for (const auto& h : st.handlers) paths.push_back(h->absolute_path);
  const auto mounted = monitor_mounted_directories(paths, mount_point);
  // Holds the complete list of mounted directories, not just the change: if /b disappears beside
  // /a, the payload names only /a. It is built once, so all requests of one pass carry the same
  // list.
  const nlohmann::json payload = {{"mounted_scan_directories", mounted}};
  for (auto& h : st.handlers) {
    const bool now_mounted = std::find(mounted.begin(), mounted.end(), h->absolute_path) != mounted.end();
    if (now_mounted == h->is_mounted()) {
      if (!now_mounted) agent_scanner_log().debug("{}:Scan directory is missing", h->absolute_path);
      continue;
    }
    std::string reason;
    std::string restart_reason;
    if (now_mounted) {
      agent_scanner_log().info("{}", scanner_process_green(h->absolute_path + ":Scan directory accessible"));
      reason = h->absolute_path + " - accessible";
      restart_reason = reason;
    } else {
      agent_scanner_log().warning("{}", scanner_process_red(h->absolute_path + ":Scan directory inaccessible/empty"));
      reason = h->absolute_path + " - inaccessible/empty";
      restart_reason = "Failed to update status " + h->absolute_path;
    }
    bool sent = request_agent_action(constants::AGENT_ACTION_UPDATE_MOUNTED_SCAN_DIRECTORIES, reason, payload);
    // When the update cannot be sent, a restart is requested instead. With a pipe connection the
    // pass stops here, before the handler's state is changed and before later handlers are looked
    // at; without one, the new state is recorded and the pass goes on.
    if (!sent) {
      request_agent_restart(restart_reason);
      if (pipe_connection) return false;
    }
    if (now_mounted)
      h->set_mounted();
    else
      h->set_unmounted();
  }
  return true;
}

void ScannerAgent::scan_directories_mount_monitor() {
  // At least one second, because an interval of 0 would skip the wait loop, the only place where
  // the stop event is checked, and the checks would run without pause.
  const long long interval = std::max<long long>(config->monitor_scan_directory_interval, 1);
  try {
    while (true) {
      // The wait comes first, so the first check happens one full interval after the start.
      for (long long i = 0; i < interval; ++i)
        if (main_threading_stop_event.wait(1)) return;
      if (!check_scan_directories_mounts()) return;
    }
  } catch (const std::exception& e) {
    // An exception that leaves a thread's function ends the whole process; caught here, it ends
    // only this loop, which does not resume by itself.
    agent_scanner_log().error("Mount monitor failed: {}", e.what());
  }
}

}  // namespace tsg::agent
