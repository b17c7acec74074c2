// The ingest worker: the agent process that takes the rows the scan walk
// marked `transferring` and hands them, one at a time, to the per-file ingest
// on a small pool of threads.
//
// A pass (IngestWorker::ingest_new_files) handles revoked rows, reads batches
// of ready rows (get_transferring_files) and queues them on the pool
// (FileIngestWorkersManager). Rows that could end up in one asset (same
// folder, same name root, same checksum) always go to the same worker, so
// they are ingested one after another, lowest version first.
//
// Threads: the pass, the batches and the queueing run on the agent's loop
// thread; each worker runs the handler on its own thread. A worker's current
// and waiting rows are guarded by its own lock. The handler gets the process's
// cloud client (one libcurl handle per thread) and the process's databases
// (one SQLite connection per thread).
//
// A worker that does not finish its row within `file_ingest_timeout` cannot
// be abandoned safely: its row is recorded faulty, the pass raises
// FileIngestTimeout, and the process must end (run_ingest_worker_process ends
// it without running the static destructors the stuck thread may still use).
#pragma once

#include "agents/agent.h"
#include "db/models.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tsg::utils {
class FileProgressRecorder;
class SignalHandler;
}  // namespace tsg::utils

namespace tsg {
class Config;
}

namespace tsg::agent {

class ScannerAgent;

inline constexpr std::size_t INGEST_MAX_WAITING_ITEMS = 20;
inline constexpr int64_t INGEST_BATCH_PER_WORKER = 100;
inline constexpr int64_t INGEST_PAGE_SIZE = 10000;

// The per-file ingest, called with a list of exactly one row. An exception
// escaping it ends the calling worker thread.
using NewFilesHandler = std::function<void(std::vector<FileModel>& files)>;

// An attempt to queue a folder that a worker already holds.
class FileIngestWorkerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A worker still ran its row when the pool's shutdown time-out passed.
class FileIngestTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits the running ingest threads of one pool. Shared with the threads, so a
// thread that outlives its pool still finds it.
using IngestSemaphore = std::counting_semaphore<64>;

// One ingest thread and its queue.
class FileIngestWorker : public std::enable_shared_from_this<FileIngestWorker> {
 public:
  explicit FileIngestWorker(int index = 0, std::size_t max_items = INGEST_MAX_WAITING_ITEMS);
  // Joins an ended thread; a thread that still runs is left to itself (it
  // holds the worker alive through its own reference).
  ~FileIngestWorker();
  FileIngestWorker(const FileIngestWorker&) = delete;
  FileIngestWorker& operator=(const FileIngestWorker&) = delete;

  const std::string name;  // "ingest_thread_<index>"
  const std::size_t max_waiting_items;

  // Queues the row when fewer than `max_waiting_items` wait; true when queued.
  bool enqueue(const FileModel& file);
  // Takes the waiting rows one by one, until none waits or the exit event is
  // set, and calls `handler` with each (the thread's body after its slot).
  void process_waiting_files(const NewFilesHandler& handler);
  // Starts the thread unless one runs; always records the start time. The
  // thread waits up to 60 s (semaphore_wait_seconds) for a slot and ends at
  // once without one.
  void start(const NewFilesHandler& handler, std::shared_ptr<IngestSemaphore> semaphore);
  // For a file: whether the current or a waiting row shares its non-empty
  // checksum, its non-empty name root or its folder. A folder is never
  // aggregated; throws FileIngestWorkerError when this worker holds the very
  // same folder.
  bool can_aggregate_with_ongoing_ingest(const FileModel& file);
  // The thread runs.
  bool busy() const;
  // Waits up to `timeout` seconds for the thread to end; false when it still runs.
  bool join_thread(double timeout);
  // Joins an ended thread (up to 5 s) and clears the current row and the times.
  void reset();

  void set_exit();
  bool exit_requested() const;
  std::optional<FileModel> current_file() const;
  std::size_t waiting_count() const;
  std::optional<std::chrono::system_clock::time_point> start_time() const;

  double semaphore_wait_seconds = 60;

 private:
  struct ThreadState;
  mutable std::mutex lock_;
  std::optional<FileModel> file_;
  std::deque<FileModel> waiting_files_;
  std::optional<std::chrono::system_clock::time_point> start_time_;
  std::shared_ptr<ThreadState> state_;  // of the current or last thread
  std::thread thread_;
  std::atomic<bool> exit_event_{false};
};

class FileIngestWorkersManager {
 public:
  explicit FileIngestWorkersManager(int ingest_concurrency);
  ~FileIngestWorkersManager();

  std::vector<std::shared_ptr<FileIngestWorker>> workers;
  std::shared_ptr<IngestSemaphore> semaphore;

  // Queues a batch (see the .cpp for the rules); rows a full worker refused
  // stay transferring for a later pass. False when queueing gave up because
  // no worker came free (see max_free_worker_waits) or the pass was
  // interrupted: the rows not queued stay transferring.
  bool queue_file_ingest(const NewFilesHandler& handler, std::vector<FileModel> new_files);
  // Starts every worker again (threads that ended are started anew).
  void force_start_workers(const NewFilesHandler& handler);
  // Stops every worker after its current row and waits up to `timeout`
  // seconds for each in turn. A worker still running then has its row
  // recorded faulty (in `progress_recorder`, when given) and FileIngestTimeout
  // is raised at once.
  void shutdown(double timeout, utils::FileProgressRecorder* progress_recorder);

  // Seams: the pause while every worker is busy (default: up to 10 s for a
  // semaphore slot) and the wait for an ended thread in reset (default 5 s).
  std::function<void()> wait_for_free_worker;
  double reset_join_seconds = 5;
  // How many such pauses one row may take before queueing gives up (a worker
  // stuck on its row would otherwise hold the pass here for ever, before the
  // shutdown that detects it), and the interruption check between them.
  int64_t max_free_worker_waits = 60;
  std::function<bool()> interrupted;

 private:
  std::shared_ptr<FileIngestWorker> choose_worker(const FileModel& file, const NewFilesHandler& handler);
};

// Version facts of the row's file name, stored on the row.
void fill_file_version(FileModel& file, const std::optional<std::string>& asset_versions_suffix);

// The ingest pass and its pieces, over a scanner agent.
class IngestWorker {
 public:
  explicit IngestWorker(ScannerAgent& agent);

  ScannerAgent& agent;
  NewFilesHandler new_files_handler;
  // Whether a higher version must wait for an earlier one (unset: never).
  std::function<bool(const FileModel& file)> wait_for_previous_version_ingest;
  int ingest_concurrency = 2;
  double file_ingest_timeout = 600;
  bool enable_checksum_calculation = true;
  // The least length of one pass in seconds and its pause step.
  double min_pass_seconds = 5;
  std::function<void(double seconds)> sleeper;  // default: real sleep
  // Set when a pass ended on a stuck worker; the process must end.
  bool stuck_worker_left = false;

  // One ingest pass.
  void ingest_new_files();

  // A generator of batches of at most `limit` rows ready for ingest.
  class Batches {
   public:
    Batches(IngestWorker& owner, int64_t limit, bool ignore_pattern_updated, bool scan_directories_changed);
    // The next batch; absent when the generator ended.
    std::optional<std::vector<FileModel>> next();

   private:
    std::vector<FileModel> query_page();
    IngestWorker& owner_;
    int64_t limit_;
    bool ignore_pattern_updated_;
    bool scan_directories_changed_;
    int64_t last_id_ = 0;
    bool done_ = false;
    std::vector<FileModel> batch_;
    std::deque<FileModel> pending_;
    std::set<int64_t> returned_;
  };
  Batches get_transferring_files(int64_t limit = 100, bool ignore_pattern_updated = false,
                                 bool scan_directories_changed = false);

  // Revoked rows: those the cloud knows go to the missing-files queue; those
  // it never saw are deleted locally (a file with a checksum is kept in the
  // missing-file cache first).
  void handle_revoked_files(int64_t limit = 10, int64_t fast_limit = 500);

 private:
  void pause(double seconds);
};

// The process entry's body: a ScannerAgent with transcoders in the agent loop
// running ingest passes. `setup` may adjust the pass before the loop (the
// handler, the time-out). A pass that ended on a stuck worker ends the
// process with code 1 at once, after the loop's orderly stop.
// Binds the pass to the per-file ingest (handle_new_files and its version check).
void use_per_file_ingest(IngestWorker& worker);

void run_ingest_worker_process(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler,
                               const std::function<void(IngestWorker&)>& setup = {});

}  // namespace tsg::agent
