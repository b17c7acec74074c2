// The service layer: the stop event, the event log and the service status of
// the service host `tollgarth`, behind a small interface.
//
// On Windows these are the Win32 event, the Windows event log and the service
// control manager. This build has none of them; it provides the POSIX form:
//   - StopEvent: an eventfd that any thread, and a signal handler, may set;
//   - EventLog: messages appended to a plain file ("<log folder>/tollgarth_events.log")
//     and echoed on the "service" logger;
//   - ServiceStatus: the state changes of the service, recorded and logged.
// SIGTERM and SIGINT set the stop event once install_stop_signals() ran.
//
// Thread safety: StopEvent is safe from any thread and from signal handlers
// (set() only writes to the eventfd). EventLog and ServiceStatus lock
// internally.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tsg {

// A manual-reset event: stays set until reset().
class StopEvent {
 public:
  // Throws std::system_error when no eventfd can be made.
  StopEvent();
  ~StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Async-signal-safe.
  void set();
  void reset();
  bool is_set() const;
  // Waits up to `seconds` (0: just looks); true when the event is set.
  bool wait(double seconds) const;

 private:
  int fd_ = -1;
};

// SIGTERM and SIGINT set `event` (replaces earlier handlers of this process).
// `event` must outlive the process's use of the signals.
void install_stop_signals(StopEvent& event);

enum class EventLogType { INFORMATION, WARNING, ERROR };

class EventLog {
 public:
  // `path` empty: messages go to the logger only.
  explicit EventLog(std::string path = "");
  void write(const std::string& message, EventLogType type = EventLogType::INFORMATION);
  // What was written during this run (tests).
  std::vector<std::string> messages() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The states the service reports to the service control manager.
enum class ServiceState { START_PENDING, RUNNING, STOP_PENDING, STOPPED };
const char* service_state_name(ServiceState state);  // "SERVICE_START_PENDING", ...

class ServiceStatus {
 public:
  void report(ServiceState state);
  std::optional<ServiceState> current() const;
  std::vector<ServiceState> history() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ServiceState> history_;
};

inline constexpr const char* SERVICE_NO_CONFIG_MESSAGE =
    "No configuration file path found in service arguments. Provide --config value. Default path: "
    "C:\\Program Files\\Ostwick\\Tarnel Storage Gateway\\config.ini";

// The gateway's service: "Tollgarth".
class StorageGatewayWindowsService {
 public:
  static constexpr const char* _svc_name_ = "Tollgarth";
  static constexpr const char* _svc_display_name_ = "Tollgarth Service";

  // Shared by every instance, as a class field (set from "--config").
  static inline std::string config_path;

  // `log_folder`: where "tollgarth.log" and the event log file go (empty: the
  // platform log folder).
  explicit StorageGatewayWindowsService(std::string log_folder = "");

  // Runs the service until its stop event; logs and writes to the event log
  // the message the application returns. An error escaping the application
  // is logged and written ("Service crashed. ..." / "System crash. ...") and
  // the process sends itself SIGABRT.
  void SvcDoRun();
  // Reports SERVICE_STOP_PENDING and sets the stop event.
  void SvcStop();

  StopEvent& stop_event() { return stop_event_; }
  EventLog& event_log() { return *event_log_; }
  ServiceStatus& status() { return status_; }
  // The message of the last run (absent before).
  const std::optional<std::string>& last_message() const { return last_message_; }

 private:
  void start_service_logger();

  std::string log_folder_;
  StopEvent stop_event_;
  std::unique_ptr<EventLog> event_log_;
  ServiceStatus status_;
  std::optional<std::string> last_message_;
};

}  // namespace tsg
