// The worker pool of the checksum thread: a fixed number of threads that run
// submitted calculations in submission order.
//
// submit() returns a future of the calculation's result; an error of the
// calculation reaches the future. shutdown() (also run by the destructor)
// drops the calculations not yet started (their futures give
// std::future_error broken_promise), waits for the running ones and joins the
// threads; a running calculation ends early only by watching its own stop
// flag. submit() and shutdown() may be called from one owning thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsg::agent {

// The answer of one calculation: the absolute path and its checksum (absent
// when no source gave one).
struct ChecksumResult {
  std::string path;
  std::optional<std::string> checksum;
};

class ChecksumPool {
 public:
  explicit ChecksumPool(int workers);
  ~ChecksumPool();
  ChecksumPool(const ChecksumPool&) = delete;
  ChecksumPool& operator=(const ChecksumPool&) = delete;

  std::future<ChecksumResult> submit(std::function<ChecksumResult()> calculation);
  void shutdown();
  int workers() const { return workers_; }

 private:
  void run();
  int workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<ChecksumResult()>> pending_;
  std::vector<std::thread> threads_;
  bool closed_ = false;
};

}  // namespace tsg::agent
