/*
 * Runs checksum calculations on a fixed set of threads that share one queue, guarded by a mutex
 * and a condition variable. The submitter gets a future, a worker fulfils it, and shutdown closes
 * the queue before joining the threads.
 */
#include "agents/file_worker/checksum_pool.h"

#include <stdexcept>

namespace tsg::agent {

// A count below 1 becomes 1, so that submitted work is not left without a thread.
ChecksumPool::ChecksumPool(int workers) : workers_(workers < 1 ? 1 : workers) {
  threads_.reserve(static_cast<std::size_t>(workers_));
  for (int i = 0; i < workers_; ++i) threads_.emplace_back([this] { run(); });
}

ChecksumPool::~ChecksumPool() { shutdown(); }

std::future<ChecksumResult> ChecksumPool::submit(std::function<ChecksumResult()> calculation) {
  std::packaged_task<ChecksumResult()> task(std::move(calculation));
  auto future = task.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) throw std::logic_error("checksum pool is shut down");
    pending_.push_back(std::move(task));
  }
  cv_.notify_one();
  return future;
}

// A second call, such as the destructor's after an explicit one, finds no threads and no pending
// tasks and does nothing more.
void ChecksumPool::shutdown() {
  std::deque<std::packaged_task<ChecksumResult()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    // Swapped out under the lock but destroyed after it is released, so destructors of captured
    // objects do not run while workers need the mutex.
    dropped.swap(pending_);
  }
  cv_.notify_all();
  dropped.clear();  // their futures report broken_promise
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void ChecksumPool::run() {
  for (;;) {
    std::packaged_task<ChecksumResult()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return closed_ || !pending_.empty(); });
      // Waking with nothing pending means the pool is closed, since the wait ends only on one of
      // the two conditions.
      if (pending_.empty()) return;
      task = std::move(pending_.front());
      pending_.pop_front();
    }
    // Runs without the lock so that other workers can take tasks. The packaged task stores a
    // thrown exception in its future, which keeps the thread alive.
    task();
  }
}

}  // namespace tsg::agent
