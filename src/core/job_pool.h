// A fixed set of threads that run submitted jobs in the order given.
//
// Contract:
// - `submit` returns the job's future; an exception the job throws is stored
//   in it. Submitting after the pool began to shut down throws runtime_error.
// - The destructor runs every job already submitted, then joins: a running
//   job is never cut short.
// - `shut_down_within(seconds)` is the bounded form: it waits that long for
//   every submitted job to end and then joins (true). Past the limit (false)
//   the jobs not begun are dropped (their futures hold broken_promise) and
//   the running ones are left to end on their own threads, which no longer
//   belong to the pool; the caller must not let what those jobs use go away
//   while the process lives on.
// - Any thread may submit; the pool has at least one thread.
// - `after_each` must not throw.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tsg::utils {

class JobPool {
 public:
  // `after_each` (when given) runs on the job's thread after each job, once
  // its future is ready: the place to wake whoever waits on the futures.
  explicit JobPool(size_t size, std::function<void()> after_each = {}) : state_(std::make_shared<State>()) {
    state_->after_each = std::move(after_each);
    const size_t count = std::max<size_t>(size, 1);
    state_->live_threads = count;
    for (size_t i = 0; i < count; ++i) threads_.emplace_back([state = state_] { run(*state); });
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  ~JobPool() {
    begin_shut_down();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::future<void> submit(std::function<void()> job) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> future = task->get_future();
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      if (state_->stopping) throw std::runtime_error("pool is shut down");
      state_->queue.push_back([task] { (*task)(); });
    }
    state_->cv.notify_one();
    return future;
  }

  bool shut_down_within(double seconds) {
    begin_shut_down();
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      const bool ended = state_->ended.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                                                [this] { return state_->live_threads == 0; });
      if (!ended) {
        state_->queue.clear();
        lock.unlock();
        for (auto& t : threads_)
          if (t.joinable()) t.detach();
        return false;
      }
    }
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    return true;
  }

 private:
  // Shared with the threads, so that a thread left running by
  // shut_down_within outlives the pool safely.
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    std::function<void()> after_each;
    size_t live_threads = 0;
    bool stopping = false;
  };

  void begin_shut_down() {
    {
      std::lock_guard<std::mutex> guard(state_->mutex);
      state_->stopping = true;
    }
    state_->cv.notify_all();
  }

  static void run(State& state) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.cv.wait(lock, [&state] { return state.stopping || !state.queue.empty(); });
        if (state.queue.empty()) {
          --state.live_threads;
          state.ended.notify_all();
          return;
        }
        job = std::move(state.queue.front());
        state.queue.pop_front();
      }
      job();
      if (state.after_each) state.after_each();
    }
  }

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace tsg::utils
