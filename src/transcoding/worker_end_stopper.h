// Ends a job's child process when its worker ends. The worker's end reaches
// the child as SIGTERM (its parent-death tie), which only sets the signal
// handler's flag: a thread of the stopper watches that flag and calls
// `on_stop`, which must not return (it kills what the job started and ends
// the process), so that the job does not go on beside the run of the same row
// that the restarted worker starts. The destructor stops the watch.
//
// Thread safety: one stopper per job child, built and destroyed on the
// child's main thread; `on_stop` runs on the stopper's own thread.
#pragma once

#include "platform/process_signals.h"

#include <atomic>
#include <functional>
#include <thread>

namespace tsg::transcoding {

class WorkerEndStopper {
 public:
  WorkerEndStopper(utils::SignalHandler& handler, std::function<void()> on_stop)
      : thread_([this, &handler, stop = std::move(on_stop)] {
          while (!finished_) {
            if (!handler.sleep(0.5) || finished_) continue;
            stop();
          }
        }) {}
  ~WorkerEndStopper() {
    finished_ = true;
    if (thread_.joinable()) thread_.join();
  }
  WorkerEndStopper(const WorkerEndStopper&) = delete;
  WorkerEndStopper& operator=(const WorkerEndStopper&) = delete;

 private:
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tsg::transcoding
