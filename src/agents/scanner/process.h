// The scanner processes around the walk: the storage's scanner status and its
// failure marker, the scan-directory handlers and their mount monitor, the
// status thread, and the schedules of the main scanner's periodic work.
//
// Threads: the failure-marker functions and the status thread may run on any
// thread (each uses its own database connection and cloud client); the mount
// monitor runs on its own thread and is the only user of the handlers.
#pragma once

#include "agents/agent.h"
#include "core/datetime.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsg::agent {

class ScannerAgent;

// The clocks of the scanner module: monotonic seconds for restarts and the
// 60-s throttle, UTC for the failure marker, local time for the nightly
// maintenance. Process-wide; tests replace members and call reset().
struct ScannerClocks {
  std::function<double()> monotonic;
  std::function<DateTime()> utc;
  std::function<std::tm()> local;
  void reset();
};
ScannerClocks& scanner_clocks();

// How long the failure marker keeps the status from returning to ACTIVE.
inline constexpr std::chrono::seconds SCANNER_FAILURE_MARKER_HOLD{120};

// Records the failure marker with `scanner_status` as value, created now
// (UTC clock). Does nothing while the databases are not open.
void storage_scanner_error_raised(const std::string& scanner_status);
void delete_storage_scanner_error_cache();
// True when no marker exists, or when it is older than 2 minutes (the marker
// is then deleted).
bool can_set_storage_scanner_status_back_to_active();
// Fills the agent-base hooks with the three functions above (idempotent).
void install_scanner_status_hooks();

// A scan directory as the mount monitor sees it.
class ScanDirectoryHandler {
 public:
  explicit ScanDirectoryHandler(std::string absolute_path, bool mounted = true);
  const std::string absolute_path;
  bool is_mounted() const { return mounted_.is_set(); }
  void set_mounted();
  void set_unmounted();

 private:
  Event mounted_;
};

// Body of the status thread: until `stop_event` is set, reads the storage
// record and sends ACTIVE, FAILING or the keep-alive (empty status), then waits
// 600 one-second steps. A cloud error ends the thread (logged).
void update_storage_last_scanned_date(Event& stop_event, const std::string& local_storage_id, AgentCloud& cloud,
                                      Event& is_idle_event, const std::function<bool(double)>& step = {});

// Threads and schedules of one scanner process.
struct ScannerProcessState {
  std::thread status_thread;
  std::atomic<bool> status_thread_running{false};
  std::thread mount_monitor_thread;
  std::atomic<bool> mount_monitor_running{false};
  bool handlers_built = false;
  std::vector<std::unique_ptr<ScanDirectoryHandler>> handlers;
  // Database maintenance: the last run (local time), absent before the first.
  std::optional<std::tm> last_maintenance;
  // Stuck transferring rows: the monotonic time of the last run.
  std::optional<double> last_stuck_check;
  bool terminate_handled = false;
  // Seams: the status thread's cloud client (default make_cloud) and the free
  // space of the temporary folder (default: the file system's).
  std::function<std::shared_ptr<AgentCloud>()> status_cloud;
  std::function<unsigned long long()> free_space;
  // What the stuck-row check finds at a path: present and readable, gone, or
  // present but unreadable now. Default: the file system's answer.
  enum class FileAccess { READABLE, GONE, UNREADABLE };
  std::function<FileAccess(const std::string& path)> file_access;
  // Maintenance runs of this process.
  int maintenance_runs = 0;
  // The stop event of the owning agent: set before the threads are joined.
  Event* stop_event = nullptr;
  // Sets the stop event and joins both threads.
  void join_threads();
  ~ScannerProcessState();
};

// The process state of the agent, made on first use (loop thread only).
ScannerProcessState& scanner_process_state(ScannerAgent& agent);

}  // namespace tsg::agent
