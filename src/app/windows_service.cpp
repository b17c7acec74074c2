/*
 * Runs the gateway as a service on POSIX and gives it a way to be stopped and to leave a record.
 * SvcDoRun() builds a WindowsApplication around the service's stop event and blocks in
 * run_service() until that returns a message or throws. SvcStop(), or a signal once
 * install_stop_signals() has run, sets the same event, which the application polls. Outcomes go to
 * the service logger, the event log and last_message_, while status changes collect in a history.
 */
#include "app/windows_service.h"

#include "agents/scanner/scan_report.h"
#include "app/application.h"
#include "core/logging/logging.h"
#include "core/files.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace tsg {

namespace {

// The handler can reach the event only through a global. Null means that a signal is caught and
// ignored.
std::atomic<StopEvent*> g_signal_target{nullptr};

void on_stop_signal(int) {
  if (StopEvent* event = g_signal_target.load()) event->set();
}
}  // namespace

// ---------------------------------------------------------------- StopEvent

StopEvent::StopEvent() {
  // Non-blocking mode matters to reset(): its last read finds the counter at zero and must fail
  // rather than hang.
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

StopEvent::~StopEvent() {
  // Cleared only if it still points here, so destroying an old event does not disconnect a newer
  // one that install_stop_signals() has put in place.
  if (g_signal_target.load() == this) g_signal_target.store(nullptr);
  if (fd_ >= 0) ::close(fd_);
}

void StopEvent::set() {
  const std::uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);  // the counter never overflows in practice
  (void)n;
}

void StopEvent::reset() {
  std::uint64_t value = 0;
  // One read returns the whole counter and zeroes it, so three set() calls are undone by a single
  // reset(). The second read fails with EAGAIN and ends the loop.
  while (::read(fd_, &value, sizeof value) > 0) {
  }
}

bool StopEvent::is_set() const { return wait(0); }

// poll() does not consume the counter, so the event stays set for other waiters. The timeout is
// rounded up: 0.0004 seconds becomes 1 ms, not a plain look. A signal can cut the wait short, so
// false does not prove that the full time has passed.
bool StopEvent::wait(double seconds) const {
  pollfd pfd{fd_, POLLIN, 0};
  const int timeout_ms = seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000.0));
  while (true) {
    int rc = ::poll(&pfd, 1, timeout_ms);
    if (rc < 0 && errno == EINTR) {
      if (timeout_ms == 0) continue;
      // A signal (perhaps the one that set us): look once more without waiting.
      rc = ::poll(&pfd, 1, 0);
    }
    return rc > 0 && (pfd.revents & POLLIN);
  }
}

void install_stop_signals(StopEvent& event) {
  g_signal_target.store(&event);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes many interrupted system calls, but poll() still returns EINTR, which wait()
  // handles itself.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// ---------------------------------------------------------------- EventLog

EventLog::EventLog(std::string path) : path_(std::move(path)) {}

// The message is kept in memory even when the file can't be opened, which is passed over silently.
// The lock covers the file write too, so lines from two threads don't mix.
void EventLog::write(const std::string& message, EventLogType type) {
  const char* word = type == EventLogType::ERROR ? "ERROR" : type == EventLogType::WARNING ? "WARNING" : "INFORMATION";
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(message);
  if (path_.empty()) return;
  if (std::FILE* f = std::fopen(path_.c_str(), "ae")) {
    std::fprintf(f, "[%s]:%s:%s:%s\n", logging::format_time(logging::Clock::now()).c_str(), word,
                 StorageGatewayWindowsService::_svc_name_, message.c_str());
    std::fclose(f);
  }
}

std::vector<std::string> EventLog::messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

// ---------------------------------------------------------------- ServiceStatus

const char* service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::START_PENDING: return "SERVICE_START_PENDING";
    case ServiceState::RUNNING: return "SERVICE_RUNNING";
    case ServiceState::STOP_PENDING: return "SERVICE_STOP_PENDING";
    case ServiceState::STOPPED: return "SERVICE_STOPPED";
  }
  return "SERVICE_UNKNOWN";
}

void ServiceStatus::report(ServiceState state) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    history_.push_back(state);
  }
  service_log().info("Service status: {}", service_state_name(state));
}

std::optional<ServiceState> ServiceStatus::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (history_.empty()) return std::nullopt;
  return history_.back();
}

std::vector<ServiceState> ServiceStatus::history() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return history_;
}

// ---------------------------------------------------------------- service

StorageGatewayWindowsService::StorageGatewayWindowsService(std::string log_folder)
    : log_folder_(log_folder.empty() ? utils::get_default_log_location(false) : std::move(log_folder)) {
  // If the folder can't be made, the path stays empty and the event log works in memory only; the
  // service still starts.
  std::string path;
  try {
    utils::makedirs(log_folder_, utils::LOG_FOLDER_MODE);
    path = log_folder_ + "/tollgarth_events.log";
  } catch (const std::exception&) {
    path.clear();
  }
  event_log_ = std::make_unique<EventLog>(path);
  status_.report(ServiceState::START_PENDING);
}

void StorageGatewayWindowsService::start_service_logger() {
  try {
    auto sink = std::make_shared<logging::RotatingFileSink>(log_folder_ + "/tollgarth.log", 104857600, 3);
    sink->set_level(logging::Level::INFO);
    logging::add_sink(sink, "service");
  } catch (const std::exception&) {
    event_log_->write(fmt::format("Write permission required for log directory: {}", log_folder_),
                      EventLogType::WARNING);
  }
}

void StorageGatewayWindowsService::SvcDoRun() {
  start_service_logger();
  status_.report(ServiceState::RUNNING);
  service_log().info("Starting service");
  event_log_->write("Starting service");
  if (config_path.empty()) {
    service_log().error("{}", SERVICE_NO_CONFIG_MESSAGE);
    event_log_->write(SERVICE_NO_CONFIG_MESSAGE, EventLogType::ERROR);
    last_message_ = SERVICE_NO_CONFIG_MESSAGE;
    status_.report(ServiceState::STOPPED);
    return;
  }
  try {
    std::string message;
    {
      // Declared before `app`, so it is destroyed after it. The inner block ends both before the
      // closing message is logged below.
      logging::ClosingLoggingQueueHandler closing(std::chrono::seconds(5));
      ApplicationOptions options;
      options.log_folder = log_folder_;
      options.scan_report_sender = agent::send_scan_report;
      WindowsApplication app(config_path, stop_event_, std::move(options));
      app.event_log = event_log_.get();
      message = app.run_service();
    }
    service_log().info("{}", message);
    event_log_->write(message);
    last_message_ = message;
    status_.report(ServiceState::STOPPED);
  } catch (const std::exception& e) {
    std::string message =
        fmt::format("Service crashed. Confirm that config file is not empty and valid. Error: {}", e.what());
    service_log().error("{}", message);
    event_log_->write(message, EventLogType::ERROR);
    last_message_ = message;
    ::raise(SIGABRT);
  } catch (...) {
    std::string message = "System crash. unknown error";
    service_log().error("{}", message);
    event_log_->write(message, EventLogType::ERROR);
    last_message_ = message;
    ::raise(SIGABRT);
  }
}

void StorageGatewayWindowsService::SvcStop() {
  // Reported before the event is set, so that STOP_PENDING comes ahead of the STOPPED that the
  // woken run reports.
  status_.report(ServiceState::STOP_PENDING);
  stop_event_.set();
}

}  // namespace tsg
