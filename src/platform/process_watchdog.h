// Outside programs (ffmpeg, exiftool, ...) and the watchdog that kills one
// that stays silent too long.
//
// Subprocess: a program started with posix_spawnp, its output on pipes; it
// gets no descriptor but standard input (at its end from the start:
// empty_input_fd), output and error. It
// reaps itself (wait/poll); its destructor kills and reaps a program that
// still runs, so none is left behind. kill() never reaches a recycled process
// id: it does nothing once the program was reaped. Queries are thread-safe.
//
// ProcessWatchdog (kill_process_after_timeout): a checker thread that kills
// the program once no output line was seen for `timeout` seconds. The reading
// loop calls output_seen() for each line (output_reader does it). Idleness is
// judged by the time of the last line, so a program that writes steadily is
// never killed, whatever the scheduling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsg::utils {

class Subprocess {
 public:
  struct Options {
    bool capture_stdout = true;     // stdout_fd() reads the program's standard output
    bool capture_stderr = false;    // stderr_fd() reads its standard error
    bool stderr_to_stdout = false;  // standard error joins standard output
    std::optional<std::string> cwd;
  };
  // Starts argv[0] (looked up in PATH). Throws ProcessStartError.
  explicit Subprocess(const std::vector<std::string>& argv);
  Subprocess(const std::vector<std::string>& argv, Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return stdout_fd_; }  // -1 when not captured
  int stderr_fd() const { return stderr_fd_; }
  // True while the program runs (does not reap).
  bool running();
  // The exit code (minus the signal number) once ended, reaping it; absent while it runs.
  std::optional<int> poll();
  int wait();
  void terminate();
  void kill();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::mutex mutex_;
  bool reaped_ = false;
  int returncode_ = 0;
};

class ProcessWatchdog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Starts the checker. `check_interval` is the pause between checks (5 s);
  // `clock` defaults to the steady clock.
  ProcessWatchdog(Subprocess& proc, double timeout_seconds = 3600, double check_interval_seconds = 5,
                  Clock clock = {});
  // Stops and joins the checker (the program is left as it is).
  ~ProcessWatchdog();
  ProcessWatchdog(const ProcessWatchdog&) = delete;
  ProcessWatchdog& operator=(const ProcessWatchdog&) = delete;

  // The program produced a line now.
  void output_seen();
  // True once the watchdog killed the program ("<pid> was killed").
  bool killed() const;

 private:
  void process_checker();

  Subprocess& proc_;
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds check_interval_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point last_output_;
  bool stop_ = false;
  bool killed_ = false;
  std::thread thread_;
};

// The scope of the design's kill_process_after_timeout(proc, timeout).
std::unique_ptr<ProcessWatchdog> kill_process_after_timeout(Subprocess& proc, double timeout_seconds = 3600);

// A bounded list of the newest lines (oldest dropped first). Thread-safe.
class LineBuffer {
 public:
  explicit LineBuffer(std::size_t max_lines = 1000) : max_lines_(max_lines) {}
  void append(std::string line);
  std::vector<std::string> lines() const;
  std::size_t size() const;

 private:
  std::size_t max_lines_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// Reads lines from descriptor `fd` while `proc` runs (and until the end of
// the stream), appending each non-empty line (line end stripped) to `buffer`
// and telling `watchdog`, when given, of each line. A line that is not valid
// UTF-8 is replaced by the decoding error's text. A read error ends the
// reading. Does not close `fd`.
void output_reader(Subprocess& proc, int fd, LineBuffer& buffer, ProcessWatchdog* watchdog = nullptr);

}  // namespace tsg::utils
