// The uploader agent's loop pass and its worker thread: granted user upload
// rows run as upload jobs on a pool, one upload per asset at a time.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>

#include "agents/agent.h"
#include "platform/time_source.h"
#include "agents/transfers/failures.h"
#include "agents/transfers/file_set_uploader.h"
#include "agents/transfers/file_set_uploader_internal.h"
#include "agents/transfers/queues.h"
#include "agents/transfers/transfer_agents.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/job.h"
#include "cloud/objects/storage.h"
#include "cloud/tarnel_api.h"
#include "core/job_pool.h"
#include "core/text.h"
#include "core/json_fields.h"
#include "platform/wake_channel.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

namespace tsg::transfers {

using nlohmann::json;

namespace {

// Jobs per request of the completed-job lookup.
constexpr size_t UPLOAD_JOB_COMPLETED_CHUNK = 50;

// A key the job cannot be submitted without.
std::string upload_job_required(const json& record, const char* key) {
  // The worker loop calls this before a job is submitted, so a record without the key never
  // reaches the pool: the throw is caught there, reported for the job if it has an id, and the row
  // is deleted.
  std::string value = utils::any_text_field(record, key);
  if (value.empty()) throw TransferError(fmt::format("Transfer record lacks the required key '{}'", key));
  return value;
}

// Used for log lines alone, so a record without a name gets a placeholder instead of an error.
std::string upload_job_row_name(const UploadRequestModel& row) {
  std::string name = utils::any_text_field(row.transfer_data, "destination_file_set_name");
  return name.empty() ? "None" : name;
}

}  // namespace

// ---- loop pass ----------------------------------------------------------------

void FileSetUploaderAgent::file_set_uploader() {
  // The handler lives for one pass. Both ways out of the loop, the normal end and an exception,
  // must reach its shutdown().
  UploadsHandler handler(agent.API, agent.local_storage_id, agent.mount_point, uploader_grants_auto_uploads(agent));
  // Ended uploads, queued rows and the loader's end wake the grant loop.
  utils::WakeChannel slots_freed(utils::WAKE_UPLOAD_SLOTS);
  try {
    // Stuck rows are settled before the first grant of the pass; begin_upload_file_set does the
    // same again before it starts a worker.
    handler.file_set_upload_request_handler->resolve_stuck_file_uploads();
    const int slots = static_cast<int>(agent.config->file_upload_parallel_uploads_num);
    bool request = agent.request_new_tarnel_jobs();
    auto last_request = std::chrono::steady_clock::now();
    for (;;) {
      // The pass goes on while uploads are active or the loader still writes rows; `request` tells
      // this call whether the cloud queue is to be read as well or rows only granted.
      const bool active = handler.start_uploads(slots, request);
      // A worker that is already waiting picks up the granted rows now instead of at the end of
      // its round.
      if (handler.granted_user_uploads > 0) wake_worker();
      // Rows the loader is still writing are granted as soon as it is done.
      if (!active && !handler.file_set_upload_request_handler->loader_running()) break;
      if (agent.agent_interrupted()) break;
      agent.check_agent_status();
      // Called in every active round, since a worker ends as soon as it has nothing running. The
      // call returns at once while one is alive, and otherwise starts a new one for the rows just
      // granted.
      if (active) begin_upload_file_set(handler);
      if (agent.step_sleeper)
        agent.step_sleeper(1);
      else
        slots_freed.wait(1, [this] { return agent.main_threading_stop_event.is_set(); });
      // The cloud queue is read again once a second while uploads run (or at
      // once after an event asked for it); a wake-up alone only grants.
      const auto now = std::chrono::steady_clock::now();
      // Time counts from the last round whose request was true. Wake-ups 0.2 s and 0.7 s after it
      // ask for no repeat; the first round at 1 s or later does.
      if (now - last_request >= std::chrono::seconds(1)) agent.repeat_jobs_request();
      request = agent.request_new_tarnel_jobs();
      // The clock restarts only if a read was really requested; otherwise the next round finds the
      // second still exceeded and asks again.
      if (request) last_request = now;
    }
    // Uploads still counted when the loop ends leave a repeat request behind, so that a later pass
    // reads the queue again.
    if (handler.file_set_upload_request_handler->total_uploads_num() > 0) agent.repeat_jobs_request();
  } catch (...) {
    handler.shutdown();
    throw;
  }
  handler.shutdown();
}

// The flag is set under the mutex, so a wake that arrives before the worker starts to wait is
// kept, not lost. Several wakes before one wait count as one. Called from the loop pass and,
// through the pool's callback, when a job ends.
void FileSetUploaderAgent::wake_worker() {
  {
    std::lock_guard<std::mutex> lock(worker_wake_mutex_);
    worker_woken_ = true;
  }
  worker_wake_cv_.notify_all();
}

// Returns on a wake or after `seconds`, whichever comes first, and at once if a wake is already
// noted. The flag is cleared in each case, so the caller must look at all its work after
// returning.
void FileSetUploaderAgent::wait_for_worker_wake(double seconds) {
  std::unique_lock<std::mutex> lock(worker_wake_mutex_);
  worker_wake_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return worker_woken_; });
  worker_woken_ = false;
}

// Does nothing without a thread, so it may be called repeatedly. Destroying a std::thread that is
// still joinable would end the process, hence the join before the reset.
void FileSetUploaderAgent::join_worker() {
  if (upload_file_set_thread && upload_file_set_thread->joinable()) upload_file_set_thread->join();
  upload_file_set_thread.reset();
}

// Keeps to one worker at a time. worker_running_ turns false as the thread's last step, so the
// join after this check waits only for the thread to return.
void FileSetUploaderAgent::begin_upload_file_set(UploadsHandler& uploads_handler) {
  if (worker_running_.load()) return;
  join_worker();
  uploads_handler.file_set_upload_request_handler->resolve_stuck_file_uploads();
  // No upload job runs here now: a temporary set still remembered belongs to
  // an attempt that was killed or failed before it could delete it.
  try {
    delete_abandoned_temporary_file_sets();
  } catch (const std::exception& e) {
    file_set_uploader_log().error("Failed to delete abandoned temporary file sets: {}", e.what());
  }
  // Set before the thread exists, so that the next round of the loop already sees a running worker
  // and cannot start a second one.
  worker_running_ = true;
  upload_file_set_thread = std::make_unique<std::thread>([this] {
    // An exception that leaves a thread's function calls std::terminate; caught here, it is logged
    // and the flag below is still cleared, which lets a later round start a new worker.
    try {
      upload_file_set_main();
    } catch (const std::exception& e) {
      file_set_uploader_log().error("Upload worker ended with an error: {}", e.what());
    }
    worker_running_ = false;
  });
}

// Returns the awaiting rows whose cloud job is not completed yet, in their order, and deletes the
// others so that finished work is not sent twice. A failed lookup throws; the worker then takes no
// rows in that round.
std::vector<UploadRequestModel> FileSetUploaderAgent::get_requested_file_set_uploads(TarnelAPI& tarnel_api) {
  std::vector<UploadRequestModel> rows = get_awaiting_requested_file_set_uploads();
  std::vector<std::string> job_ids;
  for (const auto& row : rows) {
    // A row without a job id is left out of the lookup but still returned; the worker rejects it
    // when it checks the required keys.
    const std::string job_id = utils::any_text_field(row.transfer_data, "job_id");
    if (!job_id.empty()) job_ids.push_back(job_id);
  }
  std::map<std::string, json> completed;
  // 120 ids make three requests: 0-49, 50-99 and 100-119, the last one cut off by std::min.
  for (size_t at = 0; at < job_ids.size(); at += UPLOAD_JOB_COMPLETED_CHUNK) {
    std::vector<std::string> chunk(job_ids.begin() + at,
                                   job_ids.begin() + std::min(job_ids.size(), at + UPLOAD_JOB_COMPLETED_CHUNK));
    completed.merge(tarnel::get_completed_jobs(tarnel_api, chunk));
  }
  std::vector<UploadRequestModel> requested;
  for (auto& row : rows) {
    const std::string job_id = utils::any_text_field(row.transfer_data, "job_id");
    auto it = job_id.empty() ? completed.end() : completed.find(job_id);
    if (it == completed.end()) {
      requested.push_back(std::move(row));
      continue;
    }
    file_set_uploader_log().info("Job already completed! {}", it->second.is_null() ? job_id : it->second.dump());
    file_set_uploader_log().info("Upload canceled: {}, job<{}>", upload_job_row_name(row), job_id);
    db.atomic_delete_instance(row);
  }
  return requested;
}

// ---- worker thread ------------------------------------------------------------

void FileSetUploaderAgent::upload_file_set_main() {
  // An idle agent starts no uploads, and the loop pass may start a worker again later.
  if (agent.is_idle_event.is_set()) return;
  // At least one job may run: a setting of 0 gives 1, and so does -1, which would become a huge
  // number once cast to size_t.
  const long long parallel = std::max<long long>(agent.config->file_upload_parallel_uploads_num, 1);
  file_set_uploader_log().debug("Max parallel uploads number: {}", parallel);
  // This client serves the completed-job lookup on the worker thread; the upload jobs themselves
  // talk through agent.API.
  TarnelAPI tarnel_api(agent.config->app_id, agent.config->tarnel_url, agent.config->auth_token);
  // An ended job wakes the worker, which deletes its row and frees the slot.
  utils::JobPool pool(static_cast<size_t>(parallel), [this] { wake_worker(); });
  // One mutex for all jobs of this worker. Each job holds its own shared_ptr, so the mutex
  // outlives this function if jobs are left running at a stop.
  auto lock = std::make_shared<std::mutex>();
  struct Running {
    UploadRequestModel row;
    std::string asset_id;
    std::future<void> future;
    std::chrono::steady_clock::time_point last_log;
  };
  // This list and running_assets are touched on the worker thread alone, not by the jobs, and so
  // need no lock. An asset id stays in the set exactly as long as its entry is in the list.
  std::vector<Running> running;
  std::set<std::string> running_assets;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline;
  for (;;) {
    // The comma operator refreshes the list first and then tests the fresh result, so an unmounted
    // volume is noticed in every round.
    if (agent.refresh_mounted_scan_directories(), agent.mounted_scan_directories.empty()) {
      file_set_uploader_log().warning("{}:Stop handling uploads. Confirm that the volume is still mounted!",
                                      agent.mount_point);
      agent.set_stop_event();
    }
    // Stopping, idling or an interruption only ends the taking of new rows; jobs already running
    // are still followed and cleaned up below.
    if (!agent.is_idle_event.is_set() && !agent.main_threading_stop_event.is_set() && !agent.agent_interrupted()) {
      std::vector<UploadRequestModel> rows;
      try {
        rows = get_requested_file_set_uploads(tarnel_api);
      } catch (const APIException& e) {
        file_set_uploader_log().error("Failed to process upload jobs: {}", e.what());
        rows.clear();
      } catch (const std::exception& e) {
        file_set_uploader_log().error("Failed to process upload jobs! {}: {}", typeid(e).name(), e.what());
        rows.clear();
      }
      for (auto& row : rows) {
        const std::string job_id = utils::any_text_field(row.transfer_data, "job_id");
        const std::string asset_id = utils::any_text_field(row.transfer_data, "asset_id");
        // The row is skipped unchanged, to be looked at again in a later round. Since the id is
        // added on submission, the second of two rows for one asset in the same batch waits too.
        if (!asset_id.empty() && running_assets.count(asset_id)) {
          file_set_uploader_log().info("{}:{}:Waiting for another file upload to finish", job_id, asset_id);
          continue;
        }
        try {
          // The job gets its own copy of the record because it may change it while this thread
          // still reads the row for logging and deletion.
          auto data = std::make_shared<json>(row.transfer_data);
          const std::string file_set_id = upload_job_required(*data, "original_file_set_id");
          upload_job_required(*data, "job_id");
          std::future<void> future = pool.submit(
              [this, job_id, file_set_id, data, lock] { upload_file_set(job_id, file_set_id, *data, lock); });
          row.status = "STARTED";
          db.atomic_save(row);
          if (!asset_id.empty()) running_assets.insert(asset_id);
          running.push_back({row, asset_id, std::move(future), std::chrono::steady_clock::now()});
        } catch (const std::exception& e) {
          file_set_uploader_log().error("Upload failed: {}, job<{}>: {}", upload_job_row_name(row), job_id, e.what());
          // Reported like a failed job, so that the cloud job does not wait forever.
          if (!job_id.empty()) {
            // A failure to report must not keep the row from being deleted or end the worker.
            // current_exception() is here still the error caught by the outer handler.
            try {
              on_transfer_from_job_failure(agent, job_id,
                                           utils::any_text_field(row.transfer_data, "original_file_set_id"),
                                           row.transfer_data, std::current_exception());
            } catch (...) {
            }
          }
          db.atomic_delete_instance(row);
        }
      }
    }
    for (auto it = running.begin(); it != running.end();) {
      const std::string job_id = utils::any_text_field(it->row.transfer_data, "job_id");
      // A wait of zero seconds only asks whether the job has ended, so one long upload does not
      // hold up the others.
      if (it->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
          // get() rethrows what the job threw. It is only logged here, and the row is deleted
          // after success and failure alike.
          it->future.get();
        } catch (...) {
          file_set_uploader_log().error("Upload failed: {}, job<{}>: {}", upload_job_row_name(it->row), job_id,
                                        utils::exception_text(std::current_exception()));
        }
        // Caught on its own, so that a database error cannot leave the asset blocked or the entry
        // in the list.
        try {
          db.atomic_delete_instance(it->row);
        } catch (const std::exception& e) {
          file_set_uploader_log().error("Failed to delete the upload row of job<{}>: {}", job_id, e.what());
        }
        if (!it->asset_id.empty()) {
          if (!running_assets.erase(it->asset_id))
            file_set_uploader_log().warning("Active transfer not found for asset<{}>", it->asset_id);
        }
        // Comes after the asset id is released, because that id lives in the erased entry. erase()
        // returns the next entry, hence the `continue` past the increment.
        it = running.erase(it);
        // A slot is free: the grant loop grants the next row now.
        utils::wake(utils::WAKE_UPLOAD_SLOTS);
        continue;
      }
      if (std::chrono::steady_clock::now() - it->last_log >= std::chrono::minutes(1)) {
        file_set_uploader_log().info("Ongoing upload: {}, job<{}>", upload_job_row_name(it->row), job_id);
        it->last_log = std::chrono::steady_clock::now();
      }
      ++it;
    }
    // Tested after new rows were submitted and ended jobs removed: an empty list means there is
    // nothing to wait for. The next active round of the loop pass starts a fresh worker.
    if (running.empty()) return;
    if (agent.main_threading_stop_event.is_set()) {
      // Each job ends at its next part; past the wait the ones still running
      // are left as a crash leaves them.
      const auto now = std::chrono::steady_clock::now();
      // Set once, in the first round that sees the stop. With a scaled wait of 30 s and the stop
      // seen at second 100, later rounds keep 130 as the limit instead of moving it.
      if (!stop_deadline)
        stop_deadline = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(TimeSource::from_environment().scaled(stop_wait_seconds)));
      if (now >= *stop_deadline) {
        for (const auto& r : running)
          file_set_uploader_log().warning("Upload still runs at the stop: {}, job<{}>; left as interrupted",
                                          upload_job_row_name(r.row),
                                          utils::any_text_field(r.row.transfer_data, "job_id"));
        // run_file_set_uploader reads this after it has joined the worker and then ends the
        // process, since the remaining jobs still use the agent.
        jobs_left_running_ = true;
        pool.shut_down_within(0);
        return;
      }
    }
    // The wait has an upper limit, so the mount check, the once-a-minute log line and the stop
    // deadline are handled even if nobody wakes the worker.
    wait_for_worker_wake(worker_round_seconds);
  }
}

// ---- acknowledgement and cleanup rows -------------------------------------------

void FileSetUploaderAgent::acknowledge_transfer(const std::string& transfer_id, bool elevated) {
  tarnel::delete_transfer_from_record(*agent.API, agent.local_storage_id, transfer_id, !elevated, false, true);
}

// run_upload_job calls this after the upload calls have returned; an upload that throws leaves its
// cleanup rows in place.
void FileSetUploaderAgent::delete_remote_file_set_deletion(const std::string& transfer_id) {
  delete_transfer_cleanup_rows(json{{"id", transfer_id}});
}

void run_file_set_uploader(agent::Agent& agent, utils::SignalHandler* signal_handler) {
  FileSetUploaderAgent uploader(agent);
  agent.infinite_loop(
      signal_handler, [&uploader] { uploader.file_set_uploader(); }, std::nullopt, "file_set_uploader");
  // The worker thread uses `uploader`, a local object, so it must have ended before this function
  // returns.
  uploader.join_worker();
  if (uploader.jobs_left_running()) {
    // Upload jobs still run on threads that use this agent: end here as a
    // crash would; the next start fails their jobs as interrupted.
    file_set_uploader_log().warning("Upload jobs left running at the stop");
    // _exit runs no destructors or exit handlers and flushes no stdio buffers, so the log queue
    // and the open streams are dealt with by hand first.
    logging::close_logging_queue_handler();
    std::fflush(nullptr);
    ::_exit(0);
  }
}

}  // namespace tsg::transfers
