// Thread and lock helpers.
//
// BackgroundThread: a named thread whose liveness can be asked without
// joining. Its destructor joins, so state that the target uses must outlive
// the BackgroundThread (or be owned by the target). Thread-safe queries.
#pragma once

#include "core/logging/logging.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tsg::utils {

class ThreadTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BackgroundThread {
 public:
  // Starts `target` at once. An exception escaping the target is logged at
  // ERROR and ends the thread.
  BackgroundThread(std::string name, std::function<void()> target);
  ~BackgroundThread();
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  bool is_alive() const { return alive_->load(); }
  void join();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::thread thread_;
};

// `thread` when it is alive (DEBUG "Continue <log_message>"); else a new
// thread running `target` (DEBUG "Start <log_message>"). The old, ended
// thread is joined when the returned pointer replaces the caller's.
std::shared_ptr<BackgroundThread> start_thread_if_not_running(std::shared_ptr<BackgroundThread> thread,
                                                              std::function<void()> target,
                                                              const std::string& log_message = "thread");

// Runs `target` in its own thread and waits up to `timeout_seconds`; throws
// ThreadTimeoutError when it still runs. The target then goes on by itself:
// it owns a copy of everything it was given (pass shared state by shared_ptr,
// never by reference to the caller's stack). An exception from the target is
// logged and not passed on.
void execute_in_separate_thread_with_timeout(std::function<void()> target, double timeout_seconds = 10);

// Scope: tries to take `lock` for up to `timeout_seconds`; acquired() tells
// whether it did; the lock is released at the end of the scope when taken.
template <typename TimedLockable>
class AcquireTimeout {
 public:
  AcquireTimeout(TimedLockable& lock, double timeout_seconds)
      : lock_(lock),
        acquired_(lock.try_lock_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds)))) {}
  ~AcquireTimeout() {
    if (acquired_) lock_.unlock();
  }
  AcquireTimeout(const AcquireTimeout&) = delete;
  AcquireTimeout& operator=(const AcquireTimeout&) = delete;
  bool acquired() const { return acquired_; }
  explicit operator bool() const { return acquired_; }

 private:
  TimedLockable& lock_;
  bool acquired_;
};
template <typename TimedLockable>
AcquireTimeout(TimedLockable&, double) -> AcquireTimeout<TimedLockable>;

// Scope: takes `lock`, logging "0.00:request lock", "<s>:lock acquired" and,
// at the end, "<s>:lock released" (seconds since the request, two decimals).
template <typename Lockable>
class AcquireLock {
 public:
  AcquireLock(Lockable& lock, const logging::Logger& log) : lock_(lock), log_(log) {
    log_.debug("0.00:request lock");
    lock_.lock();
    log_.debug("{:.2f}:lock acquired", elapsed());
  }
  ~AcquireLock() {
    lock_.unlock();
    log_.debug("{:.2f}:lock released", elapsed());
  }
  AcquireLock(const AcquireLock&) = delete;
  AcquireLock& operator=(const AcquireLock&) = delete;

 private:
  double elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  Lockable& lock_;
  const logging::Logger& log_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tsg::utils
