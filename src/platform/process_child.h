// Child processes: CustomProcess and the live child registry.
//
// Every child is a fresh start of this program's binary (/proc/self/exe, via
// posix_spawn) that runs the entry registered under `target` (child_entry.h).
// Its start data, one JSON document, holds what the caller gave plus:
//   "entry" (target), "name", "daemon", "parent_pid", "debug_process_logging",
//   and one key per inherited descriptor (e.g. "pipe_fd", "log_queue_fd"), whose
//   value is the descriptor number in the child.
// Secrets (the auth token inside "config") travel only in the start data,
// never on the command line or in the environment.
//
// Descriptors: the child gets standard input, output and error, the start
// data on descriptor 3 and the inherited descriptors from 4 on, in the order
// of inherit_fd; every other descriptor of this process is closed in the
// child, close-on-exec or not. The child marks the ones it was handed
// close-on-exec again at once, so that its own children and outside programs
// do not inherit them.
//
// Daemon children end with their parent *process*: each holds the read end of
// this process's parent-death pipe ("parent_death_fd"), whose write end only
// this process holds and which closes when it ends, whatever thread started
// the child; the child then gets SIGTERM. Nothing in the process may call
// waitpid(-1, ...): each CustomProcess reaps its own child.
//
// A child started with set_own_process_group(true) leads a process group of
// its own (its id is the child's pid), and the outside programs it starts stay
// in that group (keep_outside_programs_in_group, outside_program.h). Once such
// a child has ended, the whole group is killed (SIGKILL) before the child is
// reaped, whoever reaps it: nothing the child started outlives it, even when
// the child itself was killed. The unreaped child holds its pid, so the group
// id cannot name another process's group then.
//
// Thread safety: a CustomProcess may be queried (is_alive, exitcode, join,
// stop) from several threads; start() is called once. The registry is guarded.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg::utils {

// An exit request: the process ends with `code` (the child runner returns it;
// program entries catch it in main()). Used instead of std::exit so that
// scopes and logging close in order.
class ProcessExit : public std::runtime_error {
 public:
  explicit ProcessExit(int code, const std::string& message = "")
      : std::runtime_error(message.empty() ? std::to_string(code) : message), code(code) {}
  int code;
};

// Failure to start a child process.
class ProcessStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CustomProcess : public std::enable_shared_from_this<CustomProcess> {
 public:
  // Builds a child that will run the entry `target` with `start_data` (a map)
  // and registers it in the live child registry (pruned first). Nothing starts
  // before start().
  static std::shared_ptr<CustomProcess> create(std::string target, nlohmann::json start_data = nlohmann::json::object(),
                                               std::string name = "custom");
  ~CustomProcess();
  CustomProcess(const CustomProcess&) = delete;
  CustomProcess& operator=(const CustomProcess&) = delete;

  // Hands descriptor `fd` to the child, announced in its start data as `key`.
  // The caller keeps ownership of `fd` (close it after start()).
  void inherit_fd(const std::string& key, int fd);
  void set_daemon(bool daemon) { daemon_ = daemon; }
  bool daemon() const { return daemon_; }
  // Before start(): the child leads a process group of its own (see above).
  void set_own_process_group(bool own) { own_process_group_ = own; }
  // The id of the child's own process group; 0 without one or before start().
  pid_t process_group() const { return own_process_group_ ? pid_ : 0; }

  // Spawns the child and logs "<name>:Subprocess started". Throws
  // ProcessStartError when it cannot (nothing is left behind then).
  void start();

  const std::string& name() const { return name_; }
  const std::string& target() const { return target_; }
  // The child's process id; 0 before start().
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // True while the child runs (a started child that has not been reaped).
  bool is_alive();
  // The exit code once ended: the code, or minus the signal number; absent
  // while it runs or before start.
  std::optional<int> exitcode();
  // Waits for the end; with a time-out returns false when it still runs.
  bool join(std::optional<double> timeout_seconds = std::nullopt);
  void terminate();  // SIGTERM
  void kill();       // SIGKILL
  // SIGKILL to the child's own process group (the child and all it started
  // there) while the child is not reaped; nothing without an own group.
  void kill_group();

  // A stop that never hangs: SIGTERM, then up to `terminate_timeout_seconds`
  // for the end, then SIGKILL and up to `kill_timeout_seconds` for the reap
  // (a process stuck in the kernel may outlive even that; it is left to the
  // registry then). True once the child ended and was reaped.
  bool stop(double terminate_timeout_seconds, double kill_timeout_seconds = 10);
  // Waits up to `join_timeout_seconds` for the end, then stop(). True once
  // the child ended and was reaped.
  bool join_or_stop(double join_timeout_seconds, double terminate_timeout_seconds, double kill_timeout_seconds = 10);

 private:
  CustomProcess(std::string target, nlohmann::json start_data, std::string name);
  bool reap(bool wait);  // true once reaped

  std::string target_;
  nlohmann::json start_data_;
  std::string name_;
  bool daemon_ = false;
  bool own_process_group_ = false;
  std::vector<std::pair<std::string, int>> inherited_fds_;
  pid_t pid_ = 0;
  std::mutex mutex_;
  bool reaped_ = false;
  int exitcode_ = 0;
};

// Builds, starts and returns a child (daemon false / true).
std::shared_ptr<CustomProcess> start_process(std::string target, nlohmann::json start_data = nlohmann::json::object(),
                                             std::string name = "custom");
std::shared_ptr<CustomProcess> start_daemon_process(std::string target,
                                                    nlohmann::json start_data = nlohmann::json::object(),
                                                    std::string name = "custom");

// The live child registry: (process, id of the process that registered it).
std::vector<std::pair<std::shared_ptr<CustomProcess>, pid_t>> live_sub_processes();
// Drops entries of other process ids, joins and drops dead children of this
// process ("<name>:Joined").
void refresh_live_sub_processes_handlers();

// SIGKILL to `pid` (the gateway's way to end a process at once).
void kill_process(pid_t pid);

// A run-folder override that children inherit (tests and sandboxed runs);
// empty means the platform's run folder.
void set_pid_folder_override(const std::string& folder);
std::string pid_folder_override();

// Logs `message` through the process-monitor form "process_monitor:<pid>:<message>".
void pm_log_info(pid_t pid, const std::string& message);

}  // namespace tsg::utils
