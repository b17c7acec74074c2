// The file monitor agent: construction, the loop pass, its two threads and
// the process entry. The growing walk is in growing.cpp, the
// closing of one file in closing.cpp.
#include "agents/file_monitor/file_monitor.h"
#include "agents/file_monitor/transfers.h"
#include "agents/file_monitor/uploads.h"
#include "transcoding/metadata_stage.h"
#include "agents/transcode/queue_agent.h"

#include "agents/helpers.h"
#include "agents/lucidlink.h"
#include "agents/lucidlink_instances.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "platform/process.h"
#include "db/progress_recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <future>

namespace tsg::agent {

namespace {


// Used in the constructor's initializer list, so the record type is in place before the Agent base
// is built. A record_type passed by the caller is overwritten.
AgentOptions with_record_type(AgentOptions options) {
  options.record_type = constants::FILE_MONITOR_RECORD_TYPE;
  return options;
}

// A fixed set of worker threads running submitted jobs in submission order.
// The destructor drops jobs not yet started and joins the workers.
class WorkerPool {
 public:
  explicit WorkerPool(int workers) {
    // A count of zero or less still gives one worker; with none, submitted futures would never
    // become ready. The threads start in the constructor body, when every member they read,
    // closing_ included, is initialized.
    for (int i = 0; i < std::max(1, workers); ++i) threads_.emplace_back([this] { work(); });
  }
  // A job that is already running is finished, not interrupted, so destruction can take as long as
  // that job does.
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
      // Destroying a packaged_task that never ran makes its future ready with a broken_promise
      // error, so a waiter is not left hanging.
      jobs_.clear();
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // The packaged_task stores an exception thrown by the job in the future. The worker thread
  // survives, and the submitter gets the error from get().
  std::future<void> submit(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    auto future = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return future;
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        // Closing wins over queued jobs, so a worker woken by the destructor takes no more work.
        if (closing_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock; otherwise the workers would run one job at a time and submit()
      // would block.
      job();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool closing_ = false;
};

}  // namespace

FileMonitorSeams& file_monitor_seams() {
  static FileMonitorSeams seams;
  return seams;
}

FileMonitorAgent::FileMonitorAgent(const Config& config, AgentOptions options)
    : Agent(config, with_record_type(std::move(options))) {
  // Limits the workers to 1 through 8: a configured 0 becomes 1 and 20 becomes 8.
  file_monitor_concurrency_value = static_cast<int>(std::clamp<long long>(this->config->file_monitor_concurrency_value, 1, 8));
  enable_checksum_calculation = this->config->enable_checksum_calculation;
  scanner_progress_recorder = std::make_shared<utils::FileProgressRecorder>(constants::SCANNER_RECORD_TYPE);
  agent_file_monitor_log().info("{}", local_transcoding ? "Local transcoding enabled" : "Local transcoding disabled");
  if (agent_hooks().log_ignore_patterns)
    agent_hooks().log_ignore_patterns("Transcode ignore patterns", transcode_ignore_patterns.entries);
  else
    agent_file_monitor_log().info("Transcode ignore patterns: {}", fmt::join(transcode_ignore_patterns.entries, ", "));
  if (this->config->enable_lucidlink_upload_api) {
    lucidlink_enabled = true;
    configure_lucidlink(*this);
  }
}

// Both thread bodies use this object, so they must end before its members go. Destroying a
// joinable std::thread would also terminate the process.
FileMonitorAgent::~FileMonitorAgent() { join_threads(); }

// The stop event is set first, or the joins could wait for a whole walk. A second call finds
// nothing joinable, so the destructor may repeat an explicit call.
void FileMonitorAgent::join_threads() {
  main_threading_stop_event.set();
  if (closed_files_thread_.joinable()) closed_files_thread_.join();
  if (upload_thread_.joinable()) upload_thread_.join();
}

bool FileMonitorAgent::stop_requested() const { return main_threading_stop_event.is_set(); }

// Starts the two threads and returns without waiting for them. A thread still busy from an earlier
// pass is left running, and no second one is started beside it.
void FileMonitorAgent::monitor_growing_files_and_upload() {
  progress_recorder->clean_up_outdated_progress_records([this] { return agent_interrupted(); });
  if (agent_interrupted()) throw StopAgent(constants::AGENT_NAME_FILE_MONITOR);
  check_agent_status();
  if (file_monitor_seams().handle_agent_actions__ingest_uploads)
    file_monitor_seams().handle_agent_actions__ingest_uploads(*this);
  begin_handle_closed_files_thread();
  begin_file_upload_thread();
}

bool FileMonitorAgent::handle_closed_files_thread_alive() const { return closed_files_running_.load(); }

void FileMonitorAgent::begin_handle_closed_files_thread() {
  if (closed_files_running_.load()) return;
  // A thread that has finished stays joinable until joined, and assigning over a joinable
  // std::thread terminates the process.
  if (closed_files_thread_.joinable()) closed_files_thread_.join();
  // Set before the thread starts: setting it afterwards could overwrite the false of a body that
  // had already finished, and no later pass would start a thread again.
  closed_files_running_ = true;
  closed_files_thread_ = std::thread([this] {
    try {
      handle_closed_files();
    } catch (const StopAgent&) {
      agent_file_monitor_log().info("Closed files thread stopped");
    } catch (const std::exception& e) {
      agent_file_monitor_log().error("Closed files thread failed: {}", e.what());
    }
    closed_files_running_ = false;
  });
}

void FileMonitorAgent::begin_file_upload_thread() {
  auto& body = file_monitor_seams().file_upload_target;
  if (!body || upload_running_.load()) return;
  if (upload_thread_.joinable()) upload_thread_.join();
  upload_running_ = true;
  // The lambda copies the body, so the running thread does not depend on the seam it came from.
  upload_thread_ = std::thread([this, body] {
    try {
      body(*this);
    } catch (const StopAgent&) {
    } catch (const std::exception& e) {
      agent_file_monitor_log().error("File upload thread failed: {}", e.what());
    }
    upload_running_ = false;
  });
}

// Takes closed files from the walk in batches and finishes one batch before collecting the next.
// With 2 workers a batch holds 10 files, so 23 closed files run as 10, 10 and 3, and the empty
// fourth batch ends the method.
void FileMonitorAgent::handle_closed_files() {
  validate_local_transcode(*this);
  const std::size_t batch_size = static_cast<std::size_t>(CLOSED_FILES_BATCH_FACTOR * file_monitor_concurrency_value);
  WorkerPool pool(file_monitor_concurrency_value);
  GrowingFilesWalk walk = check_growing_files();
  for (;;) {
    std::vector<FileModel> batch;
    while (batch.size() < batch_size) {
      auto file = walk.next();
      if (!file) break;
      if (std::find(batch.begin(), batch.end(), *file) == batch.end()) batch.push_back(std::move(*file));
    }
    if (batch.empty()) return;
    // Ingest priority decides which batch a file falls into; within the batch the order of
    // submission is by id.
    std::sort(batch.begin(), batch.end(), [](const FileModel& a, const FileModel& b) { return a.id < b.id; });
    std::vector<std::future<void>> submitted;
    for (auto& file : batch) {
      // On this return the pool's destructor drops the jobs not yet started and waits for the
      // running ones.
      if (stop_requested() || is_idle_event.is_set()) return;
      submitted.push_back(pool.submit([this, file] { handle_closed_file(file); }));
    }
    // Wait for every file; the first error found is raised once all are done
    // or a stop is asked for.
    std::exception_ptr error;
    for (auto& f : submitted) {
      // Waits in 200 ms slices so that a stop is noticed while a long closing still runs.
      while (f.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        if (stop_requested()) return;
      try {
        f.get();
      } catch (...) {
        // Keeps the error of the lowest id in the batch, not the earliest in time; later ones are
        // dropped. The exception keeps its type, so a StopAgent from a worker still ends the
        // thread as a normal stop.
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
  }
}

// The seams are installed before the agent is constructed, because its threads read them without a
// lock.
void run_file_monitor(utils::AgentContext& context) {
  if (!context.config) throw std::runtime_error("start data without configuration");
  install_agent_helper_hooks();
  install_lucidlink_client();
  // Closed files enter the transcoding queue through the metadata stage.
  transcoding::install_transcoding_queue_seams();
  transcoding::install_metadata_stage_seams();
  // Closed originals of an uploading storage get their transfer jobs and queue rows.
  install_file_monitor_transfer_seams();
  // Rediscovered and moved files keep their cloud records.
  install_file_monitor_rediscovered_seams();
  // Granted auto-upload rows run on the upload thread.
  install_file_monitor_upload_seams();
  Config config = *context.config;
  AgentOptions o;
  if (context.parent_pid > 0) o.parent_pid = context.parent_pid;
  o.signal_handler = context.signal_handler;
  o.tarnel_data = context.app_data;
  o.pipe_conn = context.pipe;
  // Descriptor 0 is valid, so only negative values mean that there is no log queue, whereas a
  // parent pid must be above zero.
  if (context.log_queue_fd >= 0) o.logging_queue = context.log_queue_fd;
  o.transcoding = true;
  FileMonitorAgent agent(config, std::move(o));
  if (file_monitor_seams().remove_gcs_upload_chunks) file_monitor_seams().remove_gcs_upload_chunks(agent);
  agent.infinite_loop(context.signal_handler, [&agent] { agent.monitor_growing_files_and_upload(); }, std::nullopt,
                      "monitor_growing_files_and_upload");
  // The upload thread sets uploads_left_running, so the flag is final only after this join.
  agent.join_threads();
  if (agent.uploads_left_running) {
    // Uploads still run on threads that use this agent: end here as a crash
    // would, their rows and journal kept for the next start.
    agent_file_monitor_log().warning("Uploads left running at the stop; they resume at the next start");
    logging::close_logging_queue_handler();
    // _exit runs no destructors and flushes no stdio buffers, so buffered output has to be written
    // out here.
    std::fflush(nullptr);
    ::_exit(0);
  }
}

}  // namespace tsg::agent
