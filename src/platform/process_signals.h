// Per-process handling of SIGINT and SIGTERM.
//
// The installed handler only writes "<worker_name>: caught signal <n>" to
// standard error, raises an atomic flag and wakes every sleeper of
// SignalHandler::sleep; the terminate callback runs later in a normal thread,
// the first one that calls interrupted() (usually the main loop), and only once
// per process. One SignalHandler is installed at a time: constructing one
// replaces the previous one as the target of the signals. It must outlive the
// loops that use it (typically a local of the process entry).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace tsg::utils {

class SignalHandler {
 public:
  using Callback = std::function<void()>;

  // Installs itself for SIGINT and SIGTERM of the current process.
  explicit SignalHandler(std::string worker_name = "unknown", Callback terminate_callback = {});
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  // True once a signal arrived (or terminate() was called); stays true. Runs
  // the terminate callback for signals that arrived since the last call.
  bool interrupted();

  // What a signal does, called from a normal thread (the supervisor's
  // terminate_app): the stderr line, the flag, the callback the first time,
  // later "<worker_name>: terminate callback executed".
  void terminate(int signum);

  // Pauses up to `seconds`, returning early (true) once interrupted. With a
  // `wake_fd`, also returns early (false) once that descriptor is readable.
  bool sleep(double seconds, int wake_fd = -1);

  void set_terminate_callback(Callback callback);
  bool terminate_callback_executed() const { return terminate_callback_executed_; }
  const std::string& worker_name() const { return worker_name_; }

 private:
  void run_callback_for_pending();

  std::string worker_name_;
  Callback terminate_callback_;
  std::mutex mutex_;
  bool terminate_callback_executed_ = false;
  std::atomic<bool> flag_{false};
  int handled_signals_ = 0;
};

// SIGINT and SIGTERM back to the platform default.
void reset_signal_handlers();

}  // namespace tsg::utils
