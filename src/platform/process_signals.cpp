/*
 * Counts SIGINT and SIGTERM in an async handler and leaves the real work to normal threads. The
 * handler raises a process-wide counter and writes to a wake pipe; interrupted() compares that
 * counter with the signals its object has already handled, sets the flag and runs the terminate
 * callback. sleep() waits on the same pipe, so a signal cuts it short. The counter and the pipe
 * are shared by all handlers in the process, while the flag and callback belong to one object.
 */
#include "platform/process_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <cstring>

namespace tsg::utils {

namespace {
// State reached from the signal handler: only lock-free atomics and a
// preformatted name.
std::atomic<int> g_signal_count{0};
char g_worker_name[128] = "unknown";
int g_wake_pipe[2] = {-1, -1};
std::once_flag g_wake_once;

// Both ends are non-blocking so that a full pipe can never stall the signal handler. On failure
// both stay -1, and sleep() then notices signals through its periodic check alone.
void make_wake_pipe() {
  if (::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
}

void write_all(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

// Runs in signal context, so it may use only async-signal-safe calls: no allocation, no locks, no
// formatting library. That is why the number is turned into text by hand.
void on_signal(int signum) {
  int saved = errno;
  char digits[16];
  int n = 0;
  unsigned v = static_cast<unsigned>(signum);
  char rev[16];
  // Digits come out lowest first and are reversed afterwards: 15 gives '5', '1' and then "15".
  do { rev[n++] = static_cast<char>('0' + v % 10); v /= 10; } while (v && n < 15);
  for (int i = 0; i < n; ++i) digits[i] = rev[n - 1 - i];
  digits[n] = '\0';
  write_all(g_worker_name);
  write_all(": caught signal ");
  write_all(digits);
  write_all("\n");
  // The count goes up before the wake byte is written, so a sleeper woken by the byte already
  // finds the new signal.
  g_signal_count.fetch_add(1);
  if (g_wake_pipe[1] >= 0) (void)!::write(g_wake_pipe[1], "x", 1);
  // The interrupted code may be about to read errno, which the writes above can change.
  errno = saved;
}

std::atomic<SignalHandler*> g_current{nullptr};
}  // namespace

SignalHandler::SignalHandler(std::string worker_name, Callback terminate_callback)
    : worker_name_(std::move(worker_name)), terminate_callback_(std::move(terminate_callback)) {
  std::call_once(g_wake_once, make_wake_pipe);
  std::strncpy(g_worker_name, worker_name_.c_str(), sizeof g_worker_name - 1);
  g_worker_name[sizeof g_worker_name - 1] = '\0';
  // Signals counted before this object existed are treated as handled, so they do not interrupt
  // it.
  handled_signals_ = g_signal_count.load();
  g_current.store(this);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

SignalHandler::~SignalHandler() {
  SignalHandler* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void SignalHandler::run_callback_for_pending() {
  int count = g_signal_count.load();
  Callback to_run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each pending signal is handled once. With two pending and a callback set, the first selects
    // the callback and the second only writes the "executed" line.
    while (handled_signals_ < count) {
      ++handled_signals_;
      flag_.store(true);
      if (terminate_callback_ && !terminate_callback_executed_) {
        terminate_callback_executed_ = true;
        to_run = terminate_callback_;
      } else if (terminate_callback_executed_) {
        write_all((worker_name_ + ": terminate callback executed\n").c_str());
      }
    }
  }
  // The copy runs after the mutex is released, so the callback may itself call interrupted() or
  // set_terminate_callback() without deadlock.
  if (to_run) to_run();
}

bool SignalHandler::interrupted() {
  run_callback_for_pending();
  return flag_.load();
}

void SignalHandler::terminate(int signum) {
  write_all((worker_name_ + ": caught signal " + std::to_string(signum) + "\n").c_str());
  // The flag is set directly and the signal counter stays untouched, so interrupted() will not
  // handle this request a second time.
  flag_.store(true);
  if (g_wake_pipe[1] >= 0) (void)!::write(g_wake_pipe[1], "x", 1);
  Callback to_run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminate_callback_ && !terminate_callback_executed_) {
      terminate_callback_executed_ = true;
      to_run = terminate_callback_;
    } else if (terminate_callback_executed_) {
      write_all((worker_name_ + ": terminate callback executed\n").c_str());
    }
  }
  if (to_run) to_run();
}

bool SignalHandler::sleep(double seconds, int wake_fd) {
  using clock = std::chrono::steady_clock;
  auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
  while (!interrupted()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
    if (left <= 0) return false;
    struct pollfd p[2] {};
    nfds_t count = 0;
    // The wake pipe is never drained: once a signal came, every later sleep
    // returns at once, which is what an interrupted process wants.
    if (g_wake_pipe[0] >= 0) {
      p[count].fd = g_wake_pipe[0];
      p[count].events = POLLIN;
      ++count;
    }
    // Index of the wake_fd entry: 1 when the wake pipe exists, otherwise 0.
    const nfds_t extra = count;
    if (wake_fd >= 0) {
      p[count].fd = wake_fd;
      p[count].events = POLLIN;
      ++count;
    }
    // Each wait is capped at one second, so interrupted() is checked again regularly and a long
    // remainder still fits poll's int argument.
    const int rc = ::poll(p, count, static_cast<int>(std::min<long long>(left, 1000)));
    if (rc > 0 && wake_fd >= 0 && (p[extra].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
      return interrupted();
  }
  return true;
}

void SignalHandler::set_terminate_callback(Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  terminate_callback_ = std::move(callback);
}

void reset_signal_handlers() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

}  // namespace tsg::utils
