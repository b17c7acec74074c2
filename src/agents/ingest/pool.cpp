// The ingest thread pool: workers with their waiting rows, the affinity rules
// that choose a worker for a row, and the shutdown that detects a stuck worker.
#include "agents/ingest/ingest_worker.h"

#include "core/logging/logging.h"
#include "db/progress_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>

namespace tsg::agent {

namespace {

std::string ingest_start_time_text(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return "None";
  std::time_t tt = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // The remainder keeps only the part below one second: 1,500,000 microseconds since the epoch
  // leave 500,000. strftime has no field for it, so it is added afterwards.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count() % 1000000;
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // The fraction is padded to six digits, so 42 microseconds read as .000042 and not as .42.
  return fmt::format("{}.{:06d}", buf, micros);
}

// A missing or empty value matches nothing, so two rows that both lack a checksum are not taken
// for related ones.
bool same_non_empty_text(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !a->empty() && *a == *b;
}

}  // namespace

// The liveness of one thread run, shared with the thread itself.
struct FileIngestWorker::ThreadState {
  std::mutex m;
  std::condition_variable cv;
  // True from construction, so busy() already answers true between start() and the first step of
  // the new thread.
  bool running = true;
};

FileIngestWorker::FileIngestWorker(int index, std::size_t max_items)
    : name("ingest_thread_" + std::to_string(index)), max_waiting_items(max_items) {}

FileIngestWorker::~FileIngestWorker() {
  // Destroying a std::thread that is still joinable ends the process, so each path below either
  // joins or detaches it.
  if (!thread_.joinable()) return;
  // The last reference may be dropped by the thread itself, or the thread may
  // still be stuck on its row: it is left to end by itself.
  if (thread_.get_id() == std::this_thread::get_id() || busy())
    thread_.detach();
  else
    thread_.join();
}

// The limit counts waiting rows only, not the one in hand. With a limit of 2, a worker can hold
// one row in file_ and two in the queue; the next is refused and not stored.
bool FileIngestWorker::enqueue(const FileModel& file) {
  std::lock_guard<std::mutex> guard(lock_);
  if (waiting_files_.size() >= max_waiting_items) return false;
  waiting_files_.push_back(file);
  return true;
}

void FileIngestWorker::process_waiting_files(const NewFilesHandler& handler) {
  for (;;) {
    // The exit flag is read between rows. A running handler is not interrupted, and rows still
    // queued stay there.
    if (exit_event_.load()) return;
    std::vector<FileModel> files;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (waiting_files_.empty()) return;
      // The row moves from the queue to file_ under one lock, so
      // can_aggregate_with_ongoing_ingest() finds it in one place or the other. file_ keeps it
      // after the handler returns, until the next row or reset() replaces it.
      file_ = std::move(waiting_files_.front());
      waiting_files_.pop_front();
      files.push_back(*file_);
    }
    // Called without lock_, so other threads can enqueue and test affinity during a long ingest.
    // The handler gets a copy, and its changes do not reach file_.
    handler(files);
  }
}

void FileIngestWorker::start(const NewFilesHandler& handler, std::shared_ptr<IngestSemaphore> semaphore) {
  std::lock_guard<std::mutex> guard(lock_);
  start_time_ = std::chrono::system_clock::now();
  if (state_) {
    std::lock_guard<std::mutex> state_guard(state_->m);
    // A live run is left alone; the row just queued is for its loop to pick up.
    if (state_->running) return;
  }
  // Joining under lock_ cannot deadlock: once running is false the thread takes no lock of this
  // worker.
  if (thread_.joinable()) thread_.join();  // ended: its last step was to say so
  auto state = std::make_shared<ThreadState>();
  state_ = state;
  // The thread owns a reference to its worker, so a detached run can outlive the pool. This needs
  // the worker to be held by a shared_ptr.
  std::shared_ptr<FileIngestWorker> self = shared_from_this();
  const double slot_wait = semaphore_wait_seconds;
  thread_ = std::thread([self, state, handler, semaphore, slot_wait] {
    // Without a slot in time the run ends with its queue untouched, and a later start() has to
    // serve those rows.
    bool slot = semaphore->try_acquire_for(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(slot_wait)));
    if (slot) {
      // An exception leaving the thread function would end the process. Catching it here also
      // makes sure that the slot is released and running is cleared.
      try {
        self->process_waiting_files(handler);
      } catch (const std::exception& e) {
        scanner_log().error("new files handler raised unhandled exception!\n{}", e.what());
      } catch (...) {
        scanner_log().error("new files handler raised unhandled exception!");
      }
      semaphore->release();
    }
    {
      std::lock_guard<std::mutex> state_guard(state->m);
      state->running = false;
    }
    state->cv.notify_all();
  });
}

bool FileIngestWorker::can_aggregate_with_ongoing_ingest(const FileModel& file) {
  std::lock_guard<std::mutex> guard(lock_);
  auto matches = [&](const FileModel& held) {
    // A directory has no affinity to other rows; an equal one already held raises an error, which
    // queue_file_ingest() turns into a skipped row.
    if (file.is_directory()) {
      if (held == file)
        throw FileIngestWorkerError(name + ":" + file.full_path_from_storage_root() + ":Same file/folder match found");
      return false;
    }
    // One match is enough: with /a/x.mov held, /a/y.mov goes to the same worker through its
    // directory alone.
    return same_non_empty_text(held.checksum, file.checksum) || same_non_empty_text(held.name_root, file.name_root) ||
           held.directory_path == file.directory_path;
  };
  if (file_ && matches(*file_)) return true;
  for (const auto& waiting : waiting_files_)
    if (matches(waiting)) return true;
  return false;
}

bool FileIngestWorker::busy() const {
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The pointer is copied under lock_ and read under its own mutex, so a waiter on the state
    // never blocks users of the worker.
    state = state_;
  }
  if (!state) return false;
  std::lock_guard<std::mutex> state_guard(state->m);
  return state->running;
}

bool FileIngestWorker::join_thread(double timeout) {
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard<std::mutex> guard(lock_);
    state = state_;
  }
  if (!state) return true;
  {
    std::unique_lock<std::mutex> state_lock(state->m);
    // Seconds become milliseconds, 1.5 giving 1500; a negative timeout only polls.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::max(timeout, 0.0)));
    if (!state->cv.wait_for(state_lock, limit, [&] { return !state->running; })) return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  // start() may have begun another run since the wait ended. Joining that one would block without
  // limit, so the state must still be the same.
  if (state_ == state && thread_.joinable()) thread_.join();
  return true;
}

void FileIngestWorker::reset() {
  join_thread(5);
  std::lock_guard<std::mutex> guard(lock_);
  // Forgetting the finished row ends its affinity, so it no longer draws related rows to this
  // worker.
  file_.reset();
  start_time_.reset();
}

void FileIngestWorker::set_exit() { exit_event_.store(true); }
bool FileIngestWorker::exit_requested() const { return exit_event_.load(); }

std::optional<FileModel> FileIngestWorker::current_file() const {
  std::lock_guard<std::mutex> guard(lock_);
  return file_;
}

std::size_t FileIngestWorker::waiting_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_files_.size();
}

std::optional<std::chrono::system_clock::time_point> FileIngestWorker::start_time() const {
  std::lock_guard<std::mutex> guard(lock_);
  return start_time_;
}

// ---- the pool ------------------------------------------------------------------------------

FileIngestWorkersManager::FileIngestWorkersManager(int ingest_concurrency) {
  // Zero or a negative setting still gives one worker, and there are as many slots as workers.
  const int count = std::max(ingest_concurrency, 1);
  for (int i = 0; i < count; ++i) workers.push_back(std::make_shared<FileIngestWorker>(i));
  semaphore = std::make_shared<IngestSemaphore>(count);
}

FileIngestWorkersManager::~FileIngestWorkersManager() = default;

std::shared_ptr<FileIngestWorker> FileIngestWorkersManager::choose_worker(const FileModel& file,
                                                                          const NewFilesHandler& handler) {
  (void)handler;
  for (int64_t waits = 0;; ++waits) {
    // Affinity comes before idleness, even if the worker is busy, so related rows run one after
    // another on one thread.
    for (auto& worker : workers)
      if (worker->can_aggregate_with_ongoing_ingest(file)) return worker;
    for (auto& worker : workers) {
      if (!worker->busy()) {
        worker->reset();
        return worker;
      }
    }
    // The check follows a full pass, so a limit of 2 allows three passes with two waits between
    // them.
    if (waits >= max_free_worker_waits || (interrupted && interrupted())) return nullptr;
    scanner_log().info("Waiting for an available worker");
    // The slot is taken only to learn that one is free and is given back at once, since the
    // worker's own thread has to acquire it.
    if (wait_for_free_worker) {
      wait_for_free_worker();
    } else if (semaphore->try_acquire_for(std::chrono::seconds(10))) {
      semaphore->release();
    }
  }
}

bool FileIngestWorkersManager::queue_file_ingest(const NewFilesHandler& handler, std::vector<FileModel> new_files) {
  // Lower versions go first because create_new_asset_version() looks for the row of the version
  // before. Rows of equal version keep their order.
  std::stable_sort(new_files.begin(), new_files.end(),
                   [](const FileModel& a, const FileModel& b) { return a.version_number < b.version_number; });
  // Counted by worker name, so a full worker is logged once however many rows it refused.
  std::map<std::string, int64_t> refused;
  bool all_queued = true;
  for (const auto& file : new_files) {
    std::shared_ptr<FileIngestWorker> worker;
    try {
      worker = choose_worker(file, handler);
    } catch (const FileIngestWorkerError& e) {
      scanner_log().warning("{}", e.what());
      continue;
    }
    if (!worker) {
      all_queued = false;
      // Later rows are not tried, so no higher version overtakes the row that found no worker.
      break;
    }
    // The row must be queued before start(), as a thread that finds an empty queue ends at once.
    if (!worker->enqueue(file)) ++refused[worker->name];
    worker->start(handler, semaphore);
  }
  for (const auto& worker : workers) {
    auto it = refused.find(worker->name);
    if (it != refused.end()) scanner_log().info("{}:Worker is full ({})", worker->name, it->second);
  }
  return all_queued;
}

void FileIngestWorkersManager::force_start_workers(const NewFilesHandler& handler) {
  // Serves rows that an earlier run left waiting; a worker without any ends its run straight away.
  for (auto& worker : workers) worker->start(handler, semaphore);
}

void FileIngestWorkersManager::shutdown(double timeout, utils::FileProgressRecorder* progress_recorder) {
  for (auto& worker : workers) {
    worker->set_exit();
    scanner_log().info("{}:Join thread. Start time: {}", worker->name, ingest_start_time_text(worker->start_time()));
    // The timeout applies to each worker in turn, so the whole shutdown can take longer than one
    // timeout.
    if (worker->join_thread(timeout)) continue;
    scanner_log().warning("{}:Thread is stuck", worker->name);
    if (auto file = worker->current_file()) {
      scanner_log().error("{}:Ingest raised timeout. File marked as faulty: worker failed to complete ingest in {} seconds",
                  file->full_path_from_storage_root(), timeout);
      // The row is reported before the throw below, which leaves the loop at the first stuck
      // worker.
      if (progress_recorder) progress_recorder->file_reached_retry_limit(*file);
    }
    throw FileIngestTimeout(worker->name + ":worker failed to complete ingest in " + fmt::format("{}", timeout) +
                            " seconds");
  }
}

}  // namespace tsg::agent
