// The downloader agent: loop pass, worker thread with its pool, and one
// download job.
#include "agents/transfers/download_job.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>

#include "agents/agent.h"
#include "agents/helpers.h"
#include "agents/scanner/ignore_patterns.h"
#include "agents/transfers/archive.h"
#include "agents/transfers/destination_folders.h"
#include "agents/transfers/download_internal.h"
#include "agents/transfers/failures.h"
#include "agents/transfers/local_export.h"
#include "agents/transfers/metadata_export.h"
#include "agents/transfers/queue_actions.h"
#include "agents/transfers/queues.h"
#include "agents/transfers/queues_internal.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/job_pool.h"
#include "core/text.h"
#include "core/files.h"
#include "core/json_fields.h"

namespace tsg::transfers {

using nlohmann::json;
using download_detail::download_flag_of;

namespace {

// A key the job cannot run without: absent or null fails the job naming it.
std::string required(const json& r, const char* key) {
  std::optional<std::string> value = utils::optional_any_text_field(r, key);
  if (!value) throw TransferError(fmt::format("Transfer record lacks the required key '{}'", key));
  return *value;
}



}  // namespace

// One shared instance for the whole process, returned by reference so that a hook can be put into
// it. The pool threads read it without a lock, so a hook has to be in place before a worker
// starts.
DownloadSeams& download_seams() {
  static DownloadSeams seams;
  return seams;
}

// Keeps a reference, so the agent must outlive this object. The cloud client is checked once here
// because run_download_job dereferences it with no test of its own.
FileSetDownloaderAgent::FileSetDownloaderAgent(agent::Agent& agent) : agent(agent) {
  if (!agent.API) throw agent::AgentException("agent has no cloud client");
}

// The worker thread captures this, so it has to end before the members go. The wait can be long:
// the worker returns only when its list of running downloads is empty.
FileSetDownloaderAgent::~FileSetDownloaderAgent() { join_worker(); }

// Does nothing when no thread was ever started, and leaves the pointer empty, so it can be called
// repeatedly.
void FileSetDownloaderAgent::join_worker() {
  if (download_file_set_thread && download_file_set_thread->joinable()) download_file_set_thread->join();
  download_file_set_thread.reset();
}

// With outside access allowed the mount point alone stands for every folder below it. Otherwise
// the full list of scan directories wins and the agent's own list is the fallback when that one is
// empty.
std::vector<std::string> FileSetDownloaderAgent::access_directories() const {
  if (agent.allow_access_outside_scan_directories) return {agent.mount_point};
  return agent.all_scan_directories.empty() ? agent._scan_directories : agent.all_scan_directories;
}

// ---- loop pass ----------------------------------------------------------------

void FileSetDownloaderAgent::file_set_downloader() {
  // The handler lives for one pass only. The worker thread does not capture it, so it may go out
  // of scope while downloads are still running.
  DownloadsHandler handler(agent.API, agent.local_storage_id);
  handler.resolve_stuck_downloads();
  const int slots = static_cast<int>(agent.config->file_download_parallel_downloads_num);
  while (handler.start_downloads(slots, agent.request_new_tarnel_jobs())) {
    // Leaves only the loop; the request for more jobs after it is still considered.
    if (agent.agent_interrupted()) break;
    agent.check_agent_status();
    begin_download_file_set(handler);
    // A sleeper hook, when set, takes the place of the wait on the stop event.
    if (agent.step_sleeper)
      agent.step_sleeper(1);
    else
      agent.main_threading_stop_event.wait(1);
    agent.repeat_jobs_request();
  }
  if (handler.get_total_downloads_sum() > 0) agent.repeat_jobs_request();
}

// Makes sure one worker thread is running. The rows themselves are not handed over: the worker
// reads the waiting requests on its own, so a call made while it is busy can simply return.
void FileSetDownloaderAgent::begin_download_file_set(DownloadsHandler& downloads_handler) {
  if (worker_running_.load()) return;
  // A worker that has finished is still a joinable thread, and destroying a joinable std::thread
  // ends the process. It is therefore joined before the pointer is given a new one.
  join_worker();
  downloads_handler.resolve_stuck_downloads();
  // Set before the thread exists, not inside it, so that a second call cannot slip in and start
  // another worker before the first one gets going.
  worker_running_ = true;
  download_file_set_thread = std::make_unique<std::thread>([this] {
    try {
      download_file_set_main();
    } catch (const std::exception& e) {
      // An exception leaving a thread function would terminate the process, so it stops here. The
      // flag is cleared afterwards, which lets the next call start a fresh worker.
      file_set_downloader_log().error("Download worker ended with an error: {}", e.what());
    }
    worker_running_ = false;
  });
}

std::vector<DownloadRequestModel> FileSetDownloaderAgent::get_requested_file_set_downloads() {
  return get_awaiting_requested_file_set_downloads();
}

// ---- worker thread ------------------------------------------------------------

void FileSetDownloaderAgent::download_file_set_main() {
  if (agent.is_idle_event.is_set()) return;
  const long long parallel = agent.config->file_download_parallel_downloads_num;
  file_set_downloader_log().info("Max parallel downloads number: {}", parallel);
  // A configured number of 0 or less still gives a pool of one thread, since max(0, 1) is 1.
  utils::JobPool pool(static_cast<size_t>(std::max<long long>(parallel, 1)));
  // One mutex for all the jobs of this worker, handed on to their transfer objects. Shared
  // ownership keeps it alive for as long as any job holds it.
  auto lock = std::make_shared<std::mutex>();
  // A submitted job: its request row, the future that tells when it is over, and the time of its
  // last progress line.
  struct Running {
    DownloadRequestModel row;
    std::future<void> future;
    std::chrono::steady_clock::time_point last_log;
  };
  std::vector<Running> running;
  for (;;) {
    // The comma operator refreshes the list first and then tests it, so the check sees the current
    // state of the volume. An empty list does not leave the loop: running jobs are still collected
    // below.
    if (agent.refresh_mounted_scan_directories(), agent.mounted_scan_directories.empty()) {
      file_set_downloader_log().warning("{}:Stop handling downloads. Confirm that the volume is still mounted!", agent.mount_point);
      agent.set_stop_event();
    }
    // While the agent is idle, stopping or interrupted no new rows are taken, but the collecting
    // part below goes on, so downloads already started are seen through.
    if (!agent.is_idle_event.is_set() && !agent.main_threading_stop_event.is_set() && !agent.agent_interrupted()) {
      std::vector<DownloadRequestModel> rows;
      try {
        rows = get_requested_file_set_downloads();
        std::vector<QueueLogFile> files;
        for (const auto& row : rows) files.push_back(get_download_request_file(row));
        if (!rows.empty()) file_set_downloader_log().info("Downloads to start: {}", transfers::detail::format_log_files(files));
      } catch (const std::exception& e) {
        file_set_downloader_log().error("Failed to process download jobs! {}", e.what());
        // The error may come after the query, for instance while the log list is built. Clearing
        // the rows keeps this turn from starting any of them; they remain in the database.
        rows.clear();
      }
      for (auto& row : rows) {
        const std::string job_id = utils::any_text_field(row.transfer_data, "job_id");
        const std::string name = utils::any_text_field(row.transfer_data, "destination_file_set_name");
        try {
          // The job gets its own copy of the record. It may change that copy from a pool thread
          // while this loop keeps reading the row, and the copy outlives this turn of the loop.
          auto data = std::make_shared<json>(row.transfer_data);
          const std::string file_set_id = utils::any_text_field(*data, "file_set_id");
          std::future<void> future = pool.submit([this, job_id, file_set_id, data, lock] {
            download_file_set(job_id, file_set_id, *data, lock);
          });
          // The status matters to download_file_set as well: its cleanup passes over rows that are
          // not STARTED.
          row.status = "STARTED";
          db.atomic_save(row);
          running.push_back({row, std::move(future), std::chrono::steady_clock::now()});
        } catch (const std::exception& e) {
          // Reported like a failed job, so that the cloud job ends.
          file_set_downloader_log().error("Download failed: {}, job<{}>: {}", name, job_id, e.what());
          // Inside this nested try, current_exception() is still the error being handled. A second
          // error while reporting it is swallowed so that the row is deleted in either case.
          try {
            on_transfer_to_job_failure(agent, job_id, utils::any_text_field(row.transfer_data, "file_set_id"),
                                       row.transfer_data, std::current_exception());
          } catch (...) {
          }
          db.atomic_delete_instance(row);
        }
      }
    }
    // No increment in the header: erasing an entry already yields the next one, and only entries
    // that stay advance the iterator.
    for (auto it = running.begin(); it != running.end();) {
      const std::string name = utils::any_text_field(it->row.transfer_data, "destination_file_set_name",
                                       utils::any_text_field(it->row.transfer_data, "destination_filename"));
      const std::string job_id = utils::any_text_field(it->row.transfer_data, "job_id");
      // A wait of zero seconds only asks for the state, so one long download does not hold up the
      // collecting of the others.
      if (it->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        try {
          // get() rethrows whatever the job let out. Catching it here keeps one failed download
          // from ending the worker and the jobs beside it.
          it->future.get();
        } catch (...) {
          file_set_downloader_log().error("Download failed: {}, job<{}>: {}", name, job_id, utils::exception_text(std::current_exception()));
        }
        bool forgotten;
        {
          // Pool threads add ids to this set, hence the mutex. erase returns 1 when the job has
          // already deleted its row, so the delete below is skipped, and the id is dropped at the
          // same time, which keeps the set from growing.
          std::lock_guard<std::mutex> lock(forgotten_mutex_);
          forgotten = forgotten_rows_.erase(it->row.id) > 0;
        }
        if (!forgotten) db.atomic_delete_instance(it->row);
        it = running.erase(it);
        continue;
      }
      if (std::chrono::steady_clock::now() - it->last_log >= std::chrono::minutes(1)) {
        file_set_downloader_log().info("Ongoing download: {}, job<{}>", name, job_id);
        it->last_log = std::chrono::steady_clock::now();
      }
      ++it;
    }
    // Tested after submitting and collecting, so a row started in this very turn keeps the worker
    // alive.
    if (running.empty()) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// ---- one job --------------------------------------------------------------------

void FileSetDownloaderAgent::download_file_set(const std::string& job_id, const std::string& file_set_id,
                                               json& transfer, const std::shared_ptr<std::mutex>& thread_lock) {
  // The local request row goes before the job's end reaches the cloud: a
  // restart of the job announced right after it must find no row of the
  // transfer (a row still there would take it for a running download and
  // drop it, leaving the restarted job waiting for good).
  auto forget_request = [this](const json& record) {
    // More than one row may belong to the transfer; only those marked STARTED are removed, and a
    // request still waiting is left alone.
    for (const auto& row :
         detail::request_rows_of_transfer<DownloadRequestModel>(utils::any_text_field(record, "id"))) {
      if (row.status != "STARTED") continue;
      {
        std::lock_guard<std::mutex> lock(forgotten_mutex_);
        // The id is noted before the delete and before the job's future becomes ready, so the
        // worker finds it when it collects this job.
        forgotten_rows_.insert(row.id);
      }
      db.atomic_delete_instance(row);
    }
  };
  // The order of the layers counts. The inner catch removes the local row and rethrows the same
  // exception, so the outer wrapper deals with the failure only once the row is gone. A successful
  // job skips this, and the worker deletes its row.
  auto wrapped = fail_transfer_to_job_on_exception(
      [this, &thread_lock, &forget_request](agent::Agent&, const std::string& job, const std::string& set,
                                            json& record) {
        try {
          run_download_job(job, set, record, thread_lock);
        } catch (...) {
          forget_request(record);
          throw;
        }
      });
  wrapped(agent, job_id, file_set_id, transfer);
}

// Reads the record, checks the source, exports or downloads, weighs the step results, removes the
// remote source where asked and reports the end of the job last. An exception from any earlier
// stage therefore leaves before a finished status is sent.
void FileSetDownloaderAgent::run_download_job(const std::string& job_id, const std::string& file_set_id,
                                              json& transfer, const std::shared_ptr<std::mutex>& thread_lock) {
  TarnelAPI& api = *agent.API;
  file_set_downloader_log().info("{}:Start download job.", job_id);
  enum class Final { FINISH, FAIL, SKIP } final_kind = Final::FINISH;
  std::string final_message;

  // Text or absent: absent or null is an unset output name (the source names stay).
  const std::string destination_filename = utils::any_text_field(transfer, "destination_filename");
  const std::string destination_file_set_name = required(transfer, "destination_file_set_name");
  const std::string original_storage_id = required(transfer, "original_storage_id");
  const std::string asset_id = required(transfer, "asset_id");
  const std::string format_id = required(transfer, "format_id");
  // An absent flag counts as true here, unlike the other flags. A record from local storage must
  // therefore say false explicitly, or it is refused below.
  const bool add_file_set = download_flag_of(transfer, "add_file_set", true);
  const std::string transfer_type = utils::any_text_field(transfer, "transfer_type", "GENERAL");
  // Only an EXPORT without export_original leaves the originals out; every other type moves them.
  bool transfer_files = true;
  if (transfer_type == "EXPORT" && !download_flag_of(transfer, "export_original")) {
    transfer_files = false;
    file_set_downloader_log().info("export original set to false for job {}", job_id);
  }
  // Either flag marks the source as temporary. That skips the existence checks below and selects
  // the first deletion branch near the end.
  const bool temporary =
      download_flag_of(transfer, "temporary_file_set_source") || download_flag_of(transfer, "delete_remote_file_set_after_download");
  const bool local_source = original_storage_id == agent.local_storage_id;

  if (transfer_type == "ARCHIVE") {
    // The archive's finishing needs it: refused before anything changes.
    if (!transfer.contains("asset_paths")) throw TransferError("Transfer record lacks the required key 'asset_paths'");
    file_set_downloader_log().info("{}:Archiving", job_id);
    json archiving = {{"archive_status", constants::ARCHIVE_STATUS_ARCHIVING}};
    api.update_format(asset_id, format_id, archiving);
    api.update_asset(asset_id, {{"archive_status", constants::ARCHIVE_STATUS_ARCHIVING}});
  }
  // Stays null for local sources and for exports without originals. The transfer history entry
  // reads its name, but is written only on the path where the storage was fetched.
  json source_storage;
  if (!local_source && transfer_files) source_storage = api.get_storage(original_storage_id);

  json steps = transfer.value("job_steps", json());
  // Gives an empty id when the record carries no steps object, so callers need no check of their
  // own.
  auto step_id = [&steps](const char* name) {
    return steps.is_object() ? utils::any_text_field(steps, name) : std::string();
  };

  // A record can still be found after its deletion, so the status is tested as well as the
  // presence. Temporary sources are taken as they come.
  if (!temporary) {
    auto asset = tarnel::get_asset(api, asset_id);
    if (!asset) throw TransferError(fmt::format("Asset<{}> not found!", asset_id));
    if (utils::any_text_field(*asset, "status") == "DELETED")
      throw TransferError(fmt::format("Asset<{}> is deleted!", asset_id));
    auto format = tarnel::get_format(api, asset_id, format_id);
    if (!format) throw TransferError(fmt::format("Format<{}> not found in asset<{}>!", format_id, asset_id));
    if (utils::any_text_field(*format, "status") == "DELETED")
      throw TransferError(fmt::format("Format<{}> is deleted!", format_id));
    if (!tarnel::get_file_set(api, asset_id, file_set_id))
      throw TransferError(fmt::format("Source file set<{}> not found in asset<{}>!", file_set_id, asset_id));
  }

  FileSetTransferSettings settings;
  settings.mount_point = agent.mount_point;
  settings.forbidden_dirs = agent.forbidden_dirs;
  // The same choice as in access_directories, without the mount point case: the permission for
  // outside access travels as a separate setting.
  settings.scan_directories = agent.all_scan_directories.empty() ? agent._scan_directories : agent.all_scan_directories;
  settings.allow_access_outside_scan_directories = agent.allow_access_outside_scan_directories;
  settings.local_storage_id = agent.local_storage_id;
  settings.transferring_agent_name = "file_set_downloader";
  settings.remove_folder_name_start_spaces = agent.config->remove_folder_name_start_spaces_on_download;
  settings.remove_folder_name_end_spaces = agent.config->remove_folder_name_end_spaces_on_download;

  // Holds only the steps that were really asked for or run; the final status is worked out from
  // these entries.
  json results = json::object();  // step name -> status
  bool step_failed_in_local_export = false;
  std::optional<std::string> local_file_set_id;
  json downloaded_files = json::array(), source_files = json::array();
  std::string conflict_text;

  if (local_source) {
    // A source in this agent's own storage can only be exported: nothing is downloaded and no new
    // file set may be requested.
    if (add_file_set) throw TransferError("Invalid request!");
    if (transfer_type != "EXPORT") throw TransferError(fmt::format("Unsupported transfer type: {}", transfer_type));
    FileSetExportLocal local(api, settings, transfer, thread_lock);
    results = local.export_file_set();
    // Set for every local export, whatever its outcome. Its one effect is that a failed transfer
    // step is then reported with an empty message.
    step_failed_in_local_export = true;
  } else {
    std::unique_ptr<FileSetTransfer> destination;
    if (transfer_type == "RESTORE")
      destination = std::make_unique<FileSetTransferRestore>(api, settings, transfer, thread_lock);
    else
      destination = std::make_unique<FileSetTransfer>(api, settings, transfer, thread_lock);
    // The requested file name comes first; without one, the side files are named after the file
    // set.
    const std::string side_name = destination_filename.empty() ? destination_file_set_name : destination_filename;
    const bool overwrite = download_flag_of(transfer, "overwrite");
    auto side_file = [&](const char* step, bool wanted) {
      // An unwanted step leaves no entry in the results, so it counts neither as failed nor as
      // skipped.
      if (!wanted) return;
      std::string status;
      if (download_seams().write_side_file) {
        status = download_seams().write_side_file(*destination, step, destination->download_folder, side_name,
                                                  step_id(step), overwrite);
      } else {
        status = export_side_file(*destination, step, destination->download_folder, side_name, step_id(step),
                                  overwrite);
      }
      results[step] = status;
    };
    const json view = transfer.value("export_metadata_view", json());
    const json transcription = transfer.value("export_transcription_format", json());
    // The value can be an identifier or a switch, so download_flag_of does not fit. Null and false
    // mean no; true and any other value mean yes.
    side_file(STEP_EXPORT_METADATA, !view.is_null() && !(view.is_boolean() && !view.get<bool>()));
    side_file(STEP_EXPORT_TRANSCRIPTION,
              !transcription.is_null() && !(transcription.is_boolean() && !transcription.get<bool>()));
    side_file(STEP_EXPORT_POSTERS, download_flag_of(transfer, "export_posters"));
    side_file(STEP_EXPORT_PROXY, download_flag_of(transfer, "export_proxy"));

    const std::string transfer_step = step_id(STEP_TRANSFER_FILE);
    if (transfer_files) {
      destination->update_job_step(
          job_id, transfer_step,
          {{"status", "IN_PROGRESS"}, {"label", "Transfer files"}, {"message", "Downloading files"}});
      // Becomes true for a transfer that was done, skipped or stopped by an existing path.
      // Exceptions that leave the block write no history entry.
      bool write_history = false;
      try {
        // The three results are assigned together after the call returns. If it throws, both lists
        // stay empty, and the optional deletion of the source further down is not reached because
        // it needs downloaded files.
        std::tie(local_file_set_id, downloaded_files, source_files) =
            download_file_set_files(job_id, file_set_id, destination->download_folder, transfer, *destination,
                                    transfer_step, source_storage);
        if (transfer_type == "ARCHIVE") {
          if (!local_file_set_id || local_file_set_id->empty())
            throw TransferError("No local archive file set was created");
          try {
            LocalArchiveTransferHandler handler(
                api, transfer, *local_file_set_id, agent.local_storage_id, agent.mount_point,
                agent.allow_access_outside_scan_directories, settings.scan_directories,
                *agent::patterns_of(agent.scan_ignore_patterns.compiled, agent.scan_ignore_patterns.entries));
            handler.finish_archive_to_local_storage();
          } catch (const ArchiveTransferHandlerError& e) {
            file_set_downloader_log().error("{}:{}", utils::any_text_field(transfer, "id"), e.what());
            // The job is closed as failed right here. The return passes over the history entries,
            // the deletion of the source and the final status, which would otherwise report the
            // job a second time.
            tarnel::update_job_to_failed(api.retry_errors(), job_id, e.what());
            destination->update_job_step(job_id, transfer_step,
                                         {{"status", "FAILED"}, {"label", "Transfer files"}, {"message", e.what()}});
            return;
          }
        }
        results[STEP_TRANSFER_FILE] = "DONE";
        destination->update_job_step(job_id, transfer_step,
                                     {{"status", "DONE"}, {"label", "Transfer files"}, {"message", ""}});
        write_history = true;
      } catch (const ForbiddenPath&) {
        // The destination folder serves the metadata export too, so both steps are marked as
        // failed before the exception goes on to fail the whole job.
        const json failed = {{"status", "FAILED"}, {"message", "Can't write to destination directory path"}};
        json metadata = failed, transfer_failed = failed;
        metadata["label"] = "Export Metadata";
        transfer_failed["label"] = "Transfer files";
        destination->update_job_step(job_id, step_id(STEP_EXPORT_METADATA), metadata);
        destination->update_job_step(job_id, transfer_step, transfer_failed);
        throw;
      } catch (const FileRestoredFromDeletedError& e) {
        // Not a failure: with originals in play only a FAILED transfer step fails the job, so
        // SKIPPED here still ends as FINISHED.
        results[STEP_TRANSFER_FILE] = "SKIPPED";
        destination->update_job_step(job_id, transfer_step,
                                     {{"status", "SKIPPED"}, {"label", "Transfer files"}, {"message", e.what()}});
        write_history = true;
      } catch (const FilePathExist& e) {
        results[STEP_TRANSFER_FILE] = "FAILED";
        // Kept for the end of the method, where it becomes the message of the failed job.
        conflict_text = e.what();
        destination->update_job_step(job_id, transfer_step,
                                     {{"status", "FAILED"}, {"label", "Transfer files"}, {"message", e.what()}});
        file_set_downloader_log().warning("File path to asset already exist: {}", e.what());
        write_history = true;
      }
      if (write_history) {
        const std::string own_name = utils::any_text_field(agent.storage_data, "name", agent.local_storage_id);
        tarnel::create_transfer_asset_history_entry(api, destination_file_set_name, asset_id, job_id,
                                                    transfer_type == "GENERAL" ? "TRANSFER" : transfer_type,
                                                    utils::any_text_field(source_storage, "name"), own_name);
      }
    } else {
      // This entry lets an export without any side file end as skipped. If metadata was exported
      // as DONE, the two entries differ and the job ends as finished.
      results[STEP_TRANSFER_FILE] = "SKIPPED";
      destination->update_job_step(
          job_id, transfer_step,
          {{"status", "SKIPPED"}, {"label", "Transfer files"}, {"message", "Export original is turned off"}});
    }
  }

  if (!add_file_set)
    tarnel::create_export_asset_history_entry(api, asset_id, destination_file_set_name,
                                              utils::any_text_field(agent.storage_data, "name", agent.local_storage_id),
                                              job_id);

  // Final status.
  bool any_failed = false, all_skipped = !results.empty();
  for (const auto& [step, status] : results.items()) {
    if (status == "FAILED") any_failed = true;
    if (status != "SKIPPED") all_skipped = false;
  }
  if (transfer_files) {
    // When originals are moved, their step alone decides. Transfer DONE with metadata FAILED gives
    // a finished job that carries a message; transfer FAILED gives a failed job.
    if (results.value(STEP_TRANSFER_FILE, "") == "FAILED") {
      final_kind = Final::FAIL;
      final_message = step_failed_in_local_export ? "" : conflict_text;
    } else if (any_failed) {
      final_message = "Some export steps were unsuccessful";
    }
  } else if (any_failed) {
    // Without originals the side files are the whole job, so a single failed one fails it.
    final_kind = Final::FAIL;
    final_message = "Some export steps were unsuccessful";
  } else if (all_skipped) {
    final_kind = Final::SKIP;
    final_message = "All export steps were skipped";
  }

  if (transfer_files) {
    if (temporary) {
      delete_remote_file_set(api, asset_id, file_set_id, download_flag_of(transfer, "temporary_file_set_source"), false,
                             download_flag_of(transfer, "delete_remote_file_set_after_download"));
    } else if (agent.config->enable_delete_source_file_set_after_download &&
               download_flag_of(transfer, "delete_source_file_set_after_download") && transfer_type != "ARCHIVE" &&
               !downloaded_files.empty() && downloaded_files.size() == source_files.size()) {
      // Must come before the deletion: it throws on the first mismatch, and that exception is what
      // keeps the remote files in place.
      confirm_file_present_on_host(downloaded_files, source_files, file_set_id);
      delete_remote_file_set(api, asset_id, file_set_id, false, true, false);
    }
  }

  TarnelAPI& retrying = api.retry_errors();
  json fields = json::object();
  // Goes along with finished and skipped jobs only; a failed job gets its message as an argument
  // of its own.
  if (!final_message.empty()) fields["error_message"] = final_message;
  switch (final_kind) {
    case Final::FAIL:
      tarnel::update_job_to_failed(retrying, job_id, final_message);
      break;
    case Final::SKIP:
      tarnel::update_tarnel_job_to_skipped(retrying, job_id, fields);
      break;
    case Final::FINISH:
      tarnel::update_tarnel_job_to_finished(retrying, job_id, "FINISHED", fields);
      break;
  }
}

// Compares each file on disk with its own record and with the source entry at the same index, so
// both lists must be in the same order.
void FileSetDownloaderAgent::confirm_file_present_on_host(const json& files_json, const json& source_files_json,
                                                          const std::string& deleted_file_set_id) {
  for (size_t i = 0; i < files_json.size(); ++i) {
    const json& file = files_json[i];
    const std::string name = utils::any_text_field(file, "name");
    const std::string path =
        utils::get_absolute_path(agent.mount_point, utils::any_text_field(file, "directory_path"), name);
    // Stands for a file that cannot be read. Against a recorded size of 500, the comparison -1 !=
    // 500 throws.
    long long local_size = -1;
    try {
      local_size = utils::get_file_stats(path).size.value_or(-1);
    } catch (const std::exception&) {
    }
    const long long record_size = utils::integer_field(file, "size", -1);
    if (local_size != record_size)
      throw TransferError(fmt::format("Downloaded size differs {} != {} for file: {}", local_size, record_size, path));
    const long long source_size = i < source_files_json.size() ? utils::integer_field(source_files_json[i], "size", -1) : -1;
    if (local_size != source_size)
      throw TransferError(fmt::format("Downloaded size differs {} != {} for file: {}. Remote cloud object deletion canceled",
                                      local_size, source_size, path));
    // A downloaded file that belongs to the file set about to be deleted would lose its record
    // along with it, so this stops the deletion too.
    if (utils::any_text_field(file, "file_set_id") == deleted_file_set_id)
      throw TransferError(fmt::format("Downloaded file<{}> attached to wrong fileset<{}>",
                                      utils::any_text_field(file, "id"), deleted_file_set_id));
    file_set_downloader_log().info("{}:present with size {}", path, local_size);
  }
}

void run_file_set_downloader(agent::Agent& agent, utils::SignalHandler* signal_handler) {
  // Files an earlier run of this agent left transferring are closed first.
  agent::stop_failed_transfers(agent, "file_set_downloader");
  // Lives on this stack frame for the whole loop, which is why the lambda may hold a reference to
  // it. When the loop returns, its destructor waits for the worker.
  FileSetDownloaderAgent downloader(agent);
  agent.infinite_loop(
      signal_handler, [&downloader] { downloader.file_set_downloader(); }, std::nullopt, "file_set_downloader");
}

}  // namespace tsg::transfers
