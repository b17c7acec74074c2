/*
 * Starts children by re-running this program's binary and watches them until they are reaped.
 * start() builds one JSON document, puts it in a memory file, lays out the child's descriptors and
 * spawns. After that is_alive, exitcode, join and stop all go through reap(), which records the
 * end once under the object's mutex, so that signals are sent only while the pid still belongs to
 * the child. A registry under its own mutex keeps a reference to each created process, and every
 * create() first prunes entries that have ended.
 */
#include "platform/process_child.h"

#include "core/fd_io.h"
#include "core/logging/logging.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

extern char** environ;

namespace tsg::utils {

namespace {

// Lock order is this mutex first, then a process's own mutex_, because the refresh calls
// is_alive() while holding it. Code holding mutex_ must not touch the registry.
std::mutex g_registry_mutex;
std::vector<std::pair<std::shared_ptr<CustomProcess>, pid_t>>& spawned_children() {
  static std::vector<std::pair<std::shared_ptr<CustomProcess>, pid_t>> entries;
  return entries;
}

std::mutex g_override_mutex;
std::string g_pid_folder_override;

// Writes the start data into an anonymous memory file; returns its descriptor.
int make_start_data_fd(const std::string& text) {
  // The descriptor is close-on-exec here; the child sees the data through the dup2 copy that
  // start() sets up.
  int fd = ::memfd_create("tsg-start-data", MFD_CLOEXEC);
  if (fd < 0) throw ProcessStartError(std::string("cannot create start data: ") + std::strerror(errno));
  if (const int err = write_all(fd, text)) {
    ::close(fd);
    throw ProcessStartError(std::string("cannot write start data: ") + std::strerror(err));
  }
  ::lseek(fd, 0, SEEK_SET);
  // The copies in the child share this descriptor's offset, so without the rewind above the child
  // would start reading at the end and find nothing.
  return fd;
}

// The parent-death pipe of this process: the write end stays open, close-on-
// exec, until the process ends (never closed on purpose); daemon children
// watch the read end. -1 when the system refused the pipe.
int parent_death_read_fd() {
  // The static makes one pipe for the whole process, on first use and safely across threads. A
  // failure is remembered too: -1 stays, and daemon children then get no "parent_death_fd".
  static const int read_fd = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    return fds[0];  // fds[1] is kept open for the life of the process
  }();
  return read_fd;
}

// The first descriptor number of the child that is neither standard stream
// nor handed over.
constexpr int CHILD_FIRST_FD = 3;

std::string self_exe_path() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "/proc/self/exe";
  // readlink adds no terminating zero, so the length comes from its result.
  return std::string(buffer, static_cast<size_t>(n));
}
}  // namespace

void pm_log_info(pid_t pid, const std::string& message) {
  // The message goes in as an argument, so braces inside it are not read as format fields.
  logging::ProcessMonitorLoggingAdapter(process_log(), pid).info("{}", message);
}

CustomProcess::CustomProcess(std::string target, nlohmann::json start_data, std::string name)
    : target_(std::move(target)), start_data_(std::move(start_data)), name_(std::move(name)) {
  // start() assigns keys by name, which a JSON array or string would reject with an exception.
  if (!start_data_.is_object()) start_data_ = nlohmann::json::object();
}

std::shared_ptr<CustomProcess> CustomProcess::create(std::string target, nlohmann::json start_data, std::string name) {
  std::shared_ptr<CustomProcess> process(new CustomProcess(std::move(target), std::move(start_data), std::move(name)));
  // Must come before the lock below, since the refresh takes the same non-recursive mutex.
  refresh_live_sub_processes_handlers();
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  spawned_children().emplace_back(process, ::getpid());
  return process;
}

// Destruction neither stops nor reaps the child. A running child's object normally stays alive
// through the registry's reference.
CustomProcess::~CustomProcess() = default;

void CustomProcess::inherit_fd(const std::string& key, int fd) {
  inherited_fds_.emplace_back(key, fd);
}

void CustomProcess::start() {
  if (pid_ > 0) throw ProcessStartError(fmt::format("{}: process already started", name_));
  // Works on a copy, so the stored start data stays as the caller gave it. The keys set next
  // replace the caller's values, while "pid_folder" and "debug_process_logging" are filled in only
  // when absent.
  nlohmann::json data = start_data_;
  data["entry"] = target_;
  data["name"] = name_;
  data["daemon"] = daemon_;
  if (own_process_group_) data["own_process_group"] = true;
  data["parent_pid"] = static_cast<long long>(::getpid());
  if (auto folder = pid_folder_override(); !folder.empty() && !data.contains("pid_folder")) data["pid_folder"] = folder;
  if (!data.contains("debug_process_logging") && data.contains("config") && data["config"].is_object())
    data["debug_process_logging"] = data["config"].value("debug_process_logging", false);

  // What the child gets: the start data at CHILD_FIRST_FD, then every handed
  // descriptor at the next number, in order.
  std::vector<std::pair<std::string, int>> handed;
  // A negative descriptor takes no number in the child; its key is announced as -1. With a = -1
  // and b = 9, the child reads a = -1 and b = 4.
  for (const auto& entry : inherited_fds_)
    if (entry.second >= 0) handed.push_back(entry);
    else data[entry.first] = -1;
  if (daemon_) {
    if (int fd = parent_death_read_fd(); fd >= 0) handed.emplace_back("parent_death_fd", fd);
  }
  // These numbers must match the order of `sources` below, where the start data comes first and
  // takes descriptor 3.
  for (std::size_t i = 0; i < handed.size(); ++i)
    data[handed[i].first] = CHILD_FIRST_FD + 1 + static_cast<int>(i);

  int data_fd = make_start_data_fd(data.dump());
  std::vector<int> sources = {data_fd};
  for (const auto& entry : handed) sources.push_back(entry.second);
  const int count = static_cast<int>(sources.size());
  // First copy every source above both the sources and the targets, then
  // down to its target, so that no copy overwrites a source still needed.
  // dup2 onto another number gives a descriptor without close-on-exec; the
  // rest is closed.
  int high = CHILD_FIRST_FD + count;
  // Example: start data on 12 and handed descriptors 7, 9 and 5 give count 4 and high 13. The
  // copies go to 13-16, then down to 3-6, and everything from 7 up is closed.
  for (int fd : sources) high = std::max(high, fd + 1);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, sources[i], high + i);
  for (int i = 0; i < count; ++i) posix_spawn_file_actions_adddup2(&actions, high + i, CHILD_FIRST_FD + i);
  // This also closes the child's copy of the parent-death pipe's write end. A child holding that
  // end open would keep the pipe from ever reporting the parent's death.
  posix_spawn_file_actions_addclosefrom_np(&actions, CHILD_FIRST_FD + count);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  // A blocked mask and ignored signals survive exec. Without this reset, a child started from a
  // thread that blocks SIGTERM would not react to terminate().
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group_) {
    // Group 0 means the child's own pid becomes the group id, which kill(-pid_) in reap() and
    // kill_group() relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::string exe = self_exe_path();
  std::string fd_text = std::to_string(CHILD_FIRST_FD);
  std::vector<std::string> args = {exe, "--tsg-child", target_, "--tsg-start-fd", fd_text, "--tsg-name", name_};
  // The pointers refer into the strings of `args`, which must stay unchanged until the spawn
  // returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // Runs the /proc link rather than the resolved path, so the same binary starts even if its file
  // was replaced meanwhile. The error comes back as the result, not in errno.
  int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(data_fd);
  if (rc != 0) throw ProcessStartError(fmt::format("{}: cannot start process: {}", name_, std::strerror(rc)));
  // Set only after success, so after a failed spawn the object still counts as not started.
  pid_ = pid;
  pm_log_info(pid_, fmt::format("{}:Subprocess started", name_));
}

// Returns false for a child that was never started or, without `wait`, one that still runs. Once
// reaped_ is set, later calls return true without asking the system again.
bool CustomProcess::reap(bool wait) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pid_ <= 0) return false;
      if (reaped_) return true;
      if (own_process_group_) {
        // Ended but not yet reaped: its group goes first, while the pid
        // still names it.
        siginfo_t ended{};
        // WNOWAIT leaves the child unreaped, so its pid cannot be reused before the group is
        // killed. With WNOHANG the call also returns 0 while the child runs, leaving si_pid at 0,
        // hence the comparison.
        if (::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid_)
          ::kill(-pid_, SIGKILL);
      }
      int status = 0;
      pid_t rc;
      do rc = ::waitpid(pid_, &status, WNOHANG);
      while (rc < 0 && errno == EINTR);
      if (rc > 0) {
        reaped_ = true;
        // Exit status 3 gives 3, and an end by SIGKILL gives -9.
        exitcode_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
        return true;
      }
      if (rc < 0) {
        // Reaped elsewhere (ECHILD): the child is gone, its code unknown.
        reaped_ = true;
        exitcode_ = -1;
        return true;
      }
      if (!wait) return false;
    }
    // Wait for the end without reaping and without the lock, so that other
    // threads can still ask, terminate and kill meanwhile.
    siginfo_t info{};
    // Another thread may have reaped the child meanwhile, making this call fail; the short pause
    // avoids a busy loop, and the next round sees reaped_.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool CustomProcess::is_alive() { return pid_ > 0 && !reap(false); }

std::optional<int> CustomProcess::exitcode() {
  // reap() locks mutex_ itself, so it has to run before the lock below.
  if (!reap(false)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return exitcode_;
}

bool CustomProcess::join(std::optional<double> timeout_seconds) {
  if (pid_ <= 0) return true;
  if (!timeout_seconds) return reap(true);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(*timeout_seconds);
  // Checks before looking at the clock, so a time-out of 0 still notices a child that has already
  // ended.
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void CustomProcess::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checking reaped_ under the lock matters because after the reap the system may give the pid to
  // an unrelated process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void CustomProcess::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void CustomProcess::kill_group() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (own_process_group_ && pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

bool CustomProcess::stop(double terminate_timeout_seconds, double kill_timeout_seconds) {
  // A child that was never started counts as stopped. Otherwise the call takes about the sum of
  // both time-outs at most: stop(5) waits up to 5 + 10 seconds.
  if (pid_ <= 0) return true;
  terminate();
  if (join(terminate_timeout_seconds)) return true;
  process_log().warning("{}:{}:did not end on SIGTERM, killing it", name_, pid_);
  kill();
  if (join(kill_timeout_seconds)) return true;
  process_log().error("{}:{}:still running after SIGKILL", name_, pid_);
  return false;
}

bool CustomProcess::join_or_stop(double join_timeout_seconds, double terminate_timeout_seconds,
                                 double kill_timeout_seconds) {
  if (join(join_timeout_seconds)) return true;
  process_log().warning("{}:{}:still running after {} seconds, terminating it", name_, pid_, join_timeout_seconds);
  return stop(terminate_timeout_seconds, kill_timeout_seconds);
}

std::shared_ptr<CustomProcess> start_process(std::string target, nlohmann::json start_data, std::string name) {
  // Registration comes before the start. If start() throws, the entry remains until the next
  // refresh drops it as never started and held by nobody else.
  auto process = CustomProcess::create(std::move(target), std::move(start_data), std::move(name));
  process->set_daemon(false);
  process->start();
  return process;
}

std::shared_ptr<CustomProcess> start_daemon_process(std::string target, nlohmann::json start_data, std::string name) {
  auto process = CustomProcess::create(std::move(target), std::move(start_data), std::move(name));
  process->set_daemon(true);
  process->start();
  return process;
}

std::vector<std::pair<std::shared_ptr<CustomProcess>, pid_t>> live_sub_processes() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return spawned_children();
}

void refresh_live_sub_processes_handlers() {
  pid_t self = ::getpid();
  std::vector<std::shared_ptr<CustomProcess>> joined;
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto& entries = spawned_children();
    std::vector<std::pair<std::shared_ptr<CustomProcess>, pid_t>> kept;
    for (auto& entry : entries) {
      // Entries with another pid were copied here by a fork; those children belong to the other
      // process, and this one cannot wait for them.
      if (entry.second != self) continue;
      auto& process = entry.first;
      // A count of 1 means that only the registry still holds it. `process` is a reference, so it
      // adds nothing to the count.
      if (!process->started() && process.use_count() == 1) continue;  // never started, forgotten
      if (process->started() && !process->is_alive()) {
        joined.push_back(process);
        continue;
      }
      kept.push_back(entry);
    }
    entries.swap(kept);
  }
  for (auto& process : joined) {
    // is_alive() has already reaped it, so this returns at once. Joining and logging happen after
    // the registry lock is released.
    process->join();
    pm_log_info(process->pid(), fmt::format("{}:Joined", process->name()));
  }
}

void kill_process(pid_t pid) {
  // kill() treats 0 as the caller's own group and -1 as every process it may signal, so such
  // values must not get through.
  if (pid > 0) ::kill(pid, SIGKILL);
}

void set_pid_folder_override(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_pid_folder_override = folder;
}

std::string pid_folder_override() {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return g_pid_folder_override;
}

}  // namespace tsg::utils
