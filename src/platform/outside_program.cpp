/*
 * Starts an outside program with posix_spawn, collects its two output streams through pipes and
 * turns its end into a ProgramResult. run_program finds the program, sets up descriptors, signals,
 * arguments and environment, drains the pipes with poll and then waits for the exit, with one
 * deadline over both phases. A time-out kills and reaps the program before the error is thrown.
 * The process group number kept here is separate state, which run_program does not read.
 */
#include "platform/outside_program.h"

#include "core/config/config.h"
#include "platform/process_child.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tsg::utils {

namespace {

// Folds a wait status into one number: exit code 3 gives 3, death by SIGKILL (signal 9) gives -9.
int decode_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

// The regular-file test matters because folders usually carry the execute bit too and would pass
// access alone.
bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Drops the fraction of whole numbers for the time-out message: 30.0 gives "30", 2.5 gives "2.5".
std::string format_seconds(double seconds) {
  if (seconds == static_cast<double>(static_cast<long long>(seconds)))
    return std::to_string(static_cast<long long>(seconds));
  return fmt::format("{}", seconds);
}

// Reaps `pid`; with `kill_first` the whole group goes first.
int reap(pid_t pid, bool kill_first) {
  // The negative pid addresses the group that the program leads after POSIX_SPAWN_SETSID. Without
  // a new session there is normally no such group, and the second kill still reaches the program
  // itself.
  if (kill_first) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  pid_t rc;
  do rc = ::waitpid(pid, &status, 0);
  while (rc < 0 && errno == EINTR);
  return rc < 0 ? -1 : decode_status(status);
}

}  // namespace

namespace {
// Atomic, so that one thread may set it while others read it.
std::atomic<pid_t> g_outside_programs_group{0};
}

void keep_outside_programs_in_group(pid_t group) { g_outside_programs_group = group; }
pid_t outside_programs_group() { return g_outside_programs_group; }

// With its one write end closed and nothing ever written, the pipe is at end of file from the
// start.
int empty_input_fd() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw ProcessStartError(std::string("cannot create pipe: ") + std::strerror(errno));
  ::close(fds[1]);
  return fds[0];
}

// Walks the directories in order and returns the first match.
std::optional<std::string> find_executable(const std::string& name, const std::optional<std::string>& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  std::string dirs;
  if (path) {
    dirs = *path;
  } else if (const char* p = std::getenv("PATH")) {
    dirs = p;
  } else {
    dirs = "/bin:/usr/bin";
  }
  std::size_t start = 0;
  // With `<=`, an empty list or a trailing colon still yields one last empty entry.
  // "/usr/bin::/opt/bin" (18 characters) gives "/usr/bin", an empty entry and "/opt/bin"; then
  // start is 19 and the loop ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty entry in a search path means the current folder.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

ProgramResult run_program(const std::vector<std::string>& argv, double timeout_seconds,
                          const std::optional<std::map<std::string, std::string>>& env, bool new_session) {
  if (argv.empty()) throw ProcessStartError("no program given");
  // Also decides the search path below, so a caller's `env` with its own PATH changes which
  // program is found.
  std::map<std::string, std::string> environment = env ? *env : get_original_env();
  std::optional<std::string> program;
  // A name with a slash is not checked here; if it cannot be run, posix_spawn reports the reason.
  if (argv[0].find('/') != std::string::npos) {
    program = argv[0];
  } else {
    auto p = environment.find("PATH");
    program = find_executable(argv[0], p == environment.end() ? std::nullopt : std::optional<std::string>(p->second));
  }
  if (!program) throw ProcessStartError(fmt::format("cannot start '{}': program not found", argv[0]));

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Setting the descriptor to -1 makes a second close harmless and marks the stream as ended for
  // the read loop.
  auto close_fd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the closes below may overwrite errno.
    int e = errno;
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    throw ProcessStartError(std::string("cannot create pipe: ") + std::strerror(e));
  }
  int input = -1;
  try {
    input = empty_input_fd();
  } catch (...) {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
    throw;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in this order in the child. The copies made by dup2 lose close-on-exec and
  // survive the start; closefrom must come last, since it closes the pipe ends that were copied.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask pass through exec, so without this reset the program could
  // inherit a blocked or ignored SIGTERM from the calling thread.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  // The pointers refer into `args`, which must stay alive and unchanged until posix_spawn returns;
  // the same holds for `env_entries`.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(environment.size());
  for (const auto& [k, v] : environment) env_entries.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : env_entries) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must give up its write ends, or the reads below would never see end of file.
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(input);
  if (rc != 0) {
    close_fd(out[0]);
    close_fd(err[0]);
    throw ProcessStartError(fmt::format("cannot start '{}': {}", argv[0], std::strerror(rc)));
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  ProgramResult result;
  // Returns the error instead of throwing it, so the pipes are closed and the program is dead and
  // reaped by the time the caller throws.
  auto timed_out = [&]() -> ProgramTimeout {
    close_fd(out[0]);
    close_fd(err[0]);
    reap(pid, true);
    return ProgramTimeout(
        fmt::format("Command '{}' timed out after {} seconds", argv[0], format_seconds(timeout_seconds)));
  };

  // Read both streams until they end.
  char buf[65536];
  // Both streams are drained together: reading one to its end first could block a program that has
  // filled the other pipe. A descendant that keeps a stream open holds this loop until the
  // deadline, even after the program has exited.
  while (out[0] >= 0 || err[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw timed_out();
    pollfd fds[2];
    int n = 0;
    for (int fd : {out[0], err[0]})
      if (fd >= 0) fds[n++] = pollfd{fd, POLLIN, 0};
    int pr = ::poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (pr < 0 && errno != EINTR) throw timed_out();
    for (int i = 0; i < n && pr > 0; ++i) {
      // A hang-up may still leave unread bytes, so it is read like data until read returns 0.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      int& fd = fds[i].fd == out[0] ? out[0] : err[0];
      std::string& text = &fd == &out[0] ? result.stdout_text : result.stderr_text;
      if (got <= 0) {
        close_fd(fd);
      } else {
        text.append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  // Both streams ended: wait for the exit within what is left of the time-out.
  for (;;) {
    int status = 0;
    // Ended streams do not mean an ended program, as it may close its output and run on. WNOHANG
    // with short sleeps keeps the deadline in force here.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.returncode = decode_status(status);
      break;
    }
    if (w < 0 && errno != EINTR) {
      result.returncode = -1;
      break;
    }
    if (Clock::now() >= deadline) throw timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return result;
}

}  // namespace tsg::utils
