/*
 * Runs callables on their own threads and logs exceptions that would otherwise end the process.
 * BackgroundThread publishes its liveness through a shared atomic flag, which
 * start_thread_if_not_running reads to decide between keeping a thread and starting one. The
 * timeout helper instead detaches its thread and meets it through shared, reference-counted state.
 */
#include "platform/process_threads.h"

#include <condition_variable>

namespace tsg::utils {

namespace {
}  // namespace

BackgroundThread::BackgroundThread(std::string name, std::function<void()> target)
    : name_(std::move(name)), alive_(std::make_shared<std::atomic<bool>>(true)) {
  // The lambda captures copies and not `this`, so the thread never touches the object's members.
  thread_ = std::thread([alive = alive_, name = name_, target = std::move(target)] {
    try {
      target();
    } catch (const std::exception& e) {
      process_log().error("{}: thread ended with an error: {}", name, e.what());
    } catch (...) {
      process_log().error("{}: thread ended with an error", name);
    }
    alive->store(false);
  });
}

BackgroundThread::~BackgroundThread() { join(); }

void BackgroundThread::join() {
  // A thread cannot join itself; std::thread would throw, so a call from the target returns at
  // once.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::shared_ptr<BackgroundThread> start_thread_if_not_running(std::shared_ptr<BackgroundThread> thread,
                                                              std::function<void()> target,
                                                              const std::string& log_message) {
  if (thread && thread->is_alive()) {
    process_log().debug("Continue {}", log_message);
    return thread;
  }
  process_log().debug("Start {}", log_message);
  return std::make_shared<BackgroundThread>(log_message, std::move(target));
}

void execute_in_separate_thread_with_timeout(std::function<void()> target, double timeout_seconds) {
  // Shared between the caller and the thread, which may outlive the call.
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  // Held by both sides, so the mutex and condition variable still exist when a late thread
  // finishes after the caller has thrown.
  auto state = std::make_shared<State>();
  std::thread([state, target = std::move(target)] {
    try {
      target();
    } catch (const std::exception& e) {
      process_log().error("Thread ended with an error: {}", e.what());
    } catch (...) {
      process_log().error("Thread ended with an error");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers a target that finished before the wait began as well as spurious wakeups.
  bool finished = state->done_cv.wait_for(
      lock, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_seconds)),
      [&] { return state->done; });
  if (!finished) throw ThreadTimeoutError(fmt::format("thread still running after {} seconds", timeout_seconds));
}

}  // namespace tsg::utils
