// A fixed set of threads that run submitted jobs in the order given.
//
// Contract:
// - `submit` returns the job's future; an exception the job throws is stored
//   in it. Submitting after the destructor has begun throws runtime_error.
// - The destructor runs every job already submitted, then joins: a running
//   job is never cut short.
// - Any thread may submit; the pool has at least one thread.
#pragma once

#include <algorithm>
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
  explicit JobPool(size_t size) {
    for (size_t i = 0; i < std::max<size_t>(size, 1); ++i) threads_.emplace_back([this] { run(); });
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;
  ~JobPool() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::future<void> submit(std::function<void()> job) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> future = task->get_future();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) throw std::runtime_error("pool is shut down");
      queue_.push_back([task] { (*task)(); });
    }
    cv_.notify_one();
    return future;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

}  // namespace tsg::utils
