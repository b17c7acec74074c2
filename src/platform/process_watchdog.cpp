/*
 * Starts outside programs, collects their output by line and kills those that fall silent.
 * Subprocess owns the process id and the read ends of the pipes, and its mutex makes reaping and
 * signalling exclude each other. output_reader splits the stream into lines, stores them in a
 * LineBuffer and reports each to the ProcessWatchdog, whose thread compares the last report with
 * the timeout. The watchdog keeps a reference to the Subprocess, so it must be destroyed first.
 */
#include "platform/process_watchdog.h"

#include "core/logging/logging.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include "core/text.h"

extern char** environ;

namespace tsg::utils {

namespace {

// An exit with code 3 gives 3; a death by SIGKILL gives -9.
int watchdog_decode_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}


void add_line(std::string line, LineBuffer& buffer, ProcessWatchdog* watchdog) {
  // Reported before the empty check, so blank lines also count as a sign of life.
  if (watchdog) watchdog->output_seen();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  if (auto at = invalid_utf8_at(line); at != std::string::npos)
    line = fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8",
                       static_cast<unsigned char>(line[at]), at);
  buffer.append(std::move(line));
}
}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv) : Subprocess(argv, Options{}) {}

Subprocess::Subprocess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) throw ProcessStartError("no program given");
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Reads the descriptors when called, so entries already set to -1 are skipped and nothing is
  // closed twice.
  auto close_all = [&] {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((options.capture_stdout || options.stderr_to_stdout) && ::pipe2(out, O_CLOEXEC) != 0)
    throw ProcessStartError(std::string("cannot create pipe: ") + std::strerror(errno));
  if (options.capture_stderr && !options.stderr_to_stdout && ::pipe2(err, O_CLOEXEC) != 0) {
    close_all();
    throw ProcessStartError(std::string("cannot create pipe: ") + std::strerror(errno));
  }
  int input = -1;
  try {
    input = empty_input_fd();
  } catch (...) {
    close_all();
    throw;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The dup2 actions must come before the closefrom action, which would otherwise close their
  // sources. The copies made by dup2 lose the close-on-exec flag and so survive the exec.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (options.stderr_to_stdout && out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  if (err[1] >= 0) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Outside programs get standard input, output and error only.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Blocked and ignored signals are inherited across exec. An empty mask and default actions make
  // sure the program reacts to SIGTERM and the others whatever this process has set.
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawnp wants non-const char pointers, so they point into a local copy that lives until
  // the call is over.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(input);
  // The parent must drop its write ends, or the reader would never see the end of the stream after
  // the program exits.
  if (out[1] >= 0) ::close(out[1]), out[1] = -1;
  if (err[1] >= 0) ::close(err[1]), err[1] = -1;
  if (rc != 0) {
    close_all();
    // posix_spawnp returns the error number itself, hence rc and not errno.
    throw ProcessStartError(fmt::format("cannot start '{}': {}", argv[0], std::strerror(rc)));
  }
  pid_ = pid;
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
}

Subprocess::~Subprocess() {
  if (!poll()) {
    kill();
    wait();
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

bool Subprocess::running() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return false;
  // Zeroed because waitid with WNOHANG reports "still running" by leaving si_pid at 0. WNOWAIT
  // keeps an ended program as a zombie for poll() to reap.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::optional<int> Subprocess::poll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return returncode_;
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid_, &status, WNOHANG);
  while (rc < 0 && errno == EINTR);
  if (rc == 0) return std::nullopt;
  // Set under the same mutex that terminate() and kill() take, so neither can signal the id once
  // it has been freed. A failed waitpid also counts as reaped, with code -1.
  reaped_ = true;
  returncode_ = rc < 0 ? -1 : watchdog_decode_status(status);
  return returncode_;
}

int Subprocess::wait() {
  // Wait for the end without reaping and without the lock, so that other
  // threads (the watchdog) can still ask and kill meanwhile; then reap.
  for (;;) {
    if (auto code = poll()) return *code;
    siginfo_t info{};
    // Blocks without holding mutex_. Several threads may wait at once; whichever polls first
    // reaps, and the others get the stored code.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    if (rc != 0 && errno != EINTR) {
      if (auto code = poll()) return *code;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void Subprocess::terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGTERM);
}

void Subprocess::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

ProcessWatchdog::ProcessWatchdog(Subprocess& proc, double timeout_seconds, double check_interval_seconds, Clock clock)
    : proc_(proc),
      timeout_(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds))),
      check_interval_(std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(check_interval_seconds))),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  // Must be set before the thread starts, since the checker compares against it straight away.
  last_output_ = clock_();
  thread_ = std::thread([this] { process_checker(); });
}

ProcessWatchdog::~ProcessWatchdog() {
  {
    // Changing stop_ under the mutex keeps the checker from missing the notification between
    // testing the predicate and falling asleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProcessWatchdog::output_seen() {
  auto now = clock_();
  std::lock_guard<std::mutex> lock(mutex_);
  last_output_ = now;
}

bool ProcessWatchdog::killed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return killed_;
}

void ProcessWatchdog::process_checker() {
  // Held during the checks and released only in wait_for, which is where output_seen() and
  // killed() get their turn. The lock order is this mutex, then the one inside Subprocess.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (!proc_.running()) return;
    // Tested once per interval, so with a timeout of 3600 s and an interval of 5 s the kill can
    // come about 5 s late.
    if (clock_() - last_output_ >= timeout_) {
      proc_.kill();
      killed_ = true;
      process_log().warning("{} was killed", proc_.pid());
      return;
    }
    process_log().debug("{} is responding", proc_.pid());
    cv_.wait_for(lock, check_interval_, [this] { return stop_; });
  }
}

std::unique_ptr<ProcessWatchdog> kill_process_after_timeout(Subprocess& proc, double timeout_seconds) {
  return std::make_unique<ProcessWatchdog>(proc, timeout_seconds);
}

void LineBuffer::append(std::string line) {
  // Trimming happens under the same lock as the insertion, so readers never see more than
  // max_lines_ lines. A limit of 0 keeps nothing.
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  while (lines_.size() > max_lines_) lines_.pop_front();
}

std::vector<std::string> LineBuffer::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::size_t LineBuffer::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

void output_reader(Subprocess& proc, int fd, LineBuffer& buffer, ProcessWatchdog* watchdog) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    // The 200 ms limit matters when a descendant of the program still holds the pipe open: no end
    // of stream comes then, and the running() check ends the loop instead.
    int rc = ::poll(&p, 1, 200);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (rc == 0) {
      if (!proc.running()) break;  // ended, and nothing more came
      continue;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of stream or read error
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0, end;
    // Takes out complete lines and keeps the rest for the next read: "ab\ncd" delivers "ab" and
    // leaves "cd" pending. Bytes without a newline do not reach the watchdog until their line is
    // complete.
    while ((end = pending.find('\n', start)) != std::string::npos) {
      add_line(pending.substr(start, end - start + 1), buffer, watchdog);
      start = end + 1;
    }
    pending.erase(0, start);
  }
  // The last line may lack a newline, so what is left is delivered once reading has ended.
  if (!pending.empty()) add_line(std::move(pending), buffer, watchdog);
}

}  // namespace tsg::utils
