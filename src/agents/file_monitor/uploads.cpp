// The file monitor's upload thread: the pool that runs granted auto-upload
// rows, the start of each upload (its remote storage, backend, component ids
// and job), and the handling of each upload's result.
#include "agents/file_monitor/uploads.h"

#include "agents/file_monitor/file_monitor.h"
#include "platform/time_source.h"
#include "agents/file_monitor/transfers.h"
#include "agents/helpers.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/storage_errors.h"
#include "storage/remote_storage.h"
#include "storage/backends/b2.h"
#include "storage/backends/gcs.h"
#include "storage/backends/s3.h"
#include "cloud/objects/common.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/job_pool.h"
#include "db/progress_recorder.h"
#include "core/text.h"
#include "core/json_fields.h"
#include "platform/wake_channel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

constexpr std::size_t kFmUploadCrashTextLimit = 1000;
const char* const kFmUploadSkippedMessage = "File marked as skipped for upload";


int fm_upload_pool_size(const FileMonitorAgent& agent) {
  return static_cast<int>(std::clamp<long long>(agent.config->file_upload_parallel_uploads_num, 1, 100));
}

std::shared_ptr<TarnelAPI> fm_upload_client(FileMonitorAgent& agent) {
  if (file_monitor_upload_seams().make_client) return file_monitor_upload_seams().make_client(agent);
  auto api = std::make_shared<TarnelAPI>(agent.config->app_id, agent.config->tarnel_url, agent.config->auth_token);
  if (agent.API) api->sleeper = agent.API->sleeper;
  return api;
}

void fm_upload_reset_started_rows() {
  for (auto& row : db.select<FileUploadModel>("WHERE \"status\" = 'STARTED' ORDER BY \"id\"")) {
    agent_file_monitor_log().warning("Move STARTED upload back to the queue asset<{}> \"{}\"",
                                     tarnel::id_text(row.asset_id), row.full_path_from_storage_root());
    row.status = "QUEUED";
    db.atomic_save(row);
  }
}

// The job update of a row that ends here without an upload; 4xx ignored.
void fm_upload_end_job(TarnelAPI& api, const FileModel& file, const std::string& job_id, const std::string& status,
                       const std::string& message) {
  if (job_id.empty()) return;
  try {
    transfers::update_job_status_task(api, file.directory_path, file.filename, false,
                                      {{"job_id", job_id}, {"status", status}, {"error_message", message}});
  } catch (const std::exception& e) {
    agent_file_monitor_log().error("{}:Job<{}> update failed: {}", file.full_path(), job_id, e.what());
  }
}

// Granted rows, or queued rows the uploader may grant now.
bool fm_upload_rows_wait(FileMonitorAgent& agent) {
  if (!agent.upload_files || agent.is_idle_event.is_set()) return false;
  return transfers::file_uploads_wait_for_slot();
}

// In supervisor seconds (scaled as the supervisor's stop waits are), so that
// the wait ends before the supervisor's own waits for this agent do.
double file_upload_stop_wait_seconds(const FileMonitorAgent&) {
  if (auto seconds = file_monitor_upload_seams().stop_wait_seconds) return *seconds;
  return TimeSource::from_environment().scaled(FILE_UPLOAD_STOP_WAIT_SECONDS);
}

void fm_upload_journal_finish(FileMonitorAgent& agent, const FileModel& file) {
  agent.progress_recorder->add_record(file, constants::FILE_MONITOR_FINISH_STATUS);
}

}  // namespace

FileMonitorUploadSeams& file_monitor_upload_seams() {
  static FileMonitorUploadSeams seams;
  return seams;
}

void file_upload_target(FileMonitorAgent& agent) {
  if (agent.upload_files) fm_upload_reset_started_rows();
  std::vector<RunningFileUpload> running;
  std::set<std::string> aggregation_keys;
  TarnelAPI& api = api_of(agent);
  utils::WakeChannel grants(utils::WAKE_AUTO_UPLOAD_GRANTS);
  auto handle_one = [&](RunningFileUpload& upload) {
    if (upload.aggregation_key) aggregation_keys.erase(*upload.aggregation_key);
    try {
      handle_uploaded_file(agent, api, upload.future, *upload.data);
    } catch (const std::exception& e) {
      agent_file_monitor_log().error("Failed to handle file upload \"{}\": {}", upload.data->file.full_path(),
                                     e.what());
    }
  };
  auto handle_finished = [&] {
    bool any = false;
    for (auto it = running.begin(); it != running.end();) {
      if (it->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ++it;
        continue;
      }
      handle_one(*it);
      it = running.erase(it);
      any = true;
    }
    // A slot is free: the uploader grants the next row now.
    if (any) utils::wake(utils::WAKE_UPLOAD_SLOTS);
    return any;
  };
  // At the end (a stop, or an error of the thread): each upload is waited
  // for, after a stop only until the common deadline of the stop wait (a
  // multipart upload ends at its next part); the ones still running then are
  // left as a crash leaves them (STARTED, resumed at the next start).
  auto handle_remaining = [&](utils::JobPool& pool) {
    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> deadline;
    auto wait_for_end = [&](std::future<void>& future) {
      for (;;) {
        if (!deadline && agent.stop_requested())
          deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                        std::chrono::duration<double>(file_upload_stop_wait_seconds(agent)));
        const auto slice = clock::now() + std::chrono::milliseconds(100);
        if (future.wait_until(deadline ? std::min(slice, *deadline) : slice) == std::future_status::ready) return true;
        if (deadline && clock::now() >= *deadline) return false;
      }
    };
    bool left = false;
    for (auto& upload : running) {
      if (wait_for_end(upload.future)) {
        handle_one(upload);
        continue;
      }
      agent_file_monitor_log().warning("Upload \"{}\" still runs at the stop; left to resume at the next start",
                                       upload.data->file.full_path());
      left = true;
    }
    running.clear();
    const bool pool_ended = pool.shut_down_within(left ? 0 : file_upload_stop_wait_seconds(agent));
    if (left || !pool_ended) agent.uploads_left_running = true;
    if (left) utils::wake(utils::WAKE_UPLOAD_SLOTS);
  };
  // However an upload ends, the upload thread handles it at once; once its
  // row is handled, handle_finished wakes the uploader to grant the slot.
  utils::JobPool pool(static_cast<size_t>(fm_upload_pool_size(agent)),
                      [] { utils::wake(utils::WAKE_AUTO_UPLOAD_GRANTS); });
  FileUploadSubmit submit = [&pool](std::function<void()> job) { return pool.submit(std::move(job)); };
  try {
    for (;;) {
      for (auto& r : query_file_uploads(agent, submit, aggregation_keys)) running.push_back(std::move(r));
      const bool handled = handle_finished();
      if (agent.stop_requested()) break;
      // The thread stays while rows wait for a slot, so that a grant is
      // taken at once rather than at the file monitor's next pass; after an
      // upload ended the queue is read once more (a row may have come back).
      if (running.empty() && !handled && !fm_upload_rows_wait(agent)) break;
      if (handled) continue;
      if (file_monitor_upload_seams().pass_sleeper)
        file_monitor_upload_seams().pass_sleeper(agent);
      else
        grants.wait(1.0, [&agent] { return agent.stop_requested(); });
    }
  } catch (...) {
    handle_remaining(pool);
    throw;
  }
  handle_remaining(pool);
}

std::vector<RunningFileUpload> query_file_uploads(FileMonitorAgent& agent, const FileUploadSubmit& submit,
                                                  std::set<std::string>& file_aggregation_keys) {
  std::vector<RunningFileUpload> started;
  auto halted = [&] { return agent.stop_requested() || agent.is_idle_event.is_set(); };
  if (halted()) return started;
  if (!agent.upload_files) {
    if (transfers::is_transfer_queue_has_records())
      agent_file_monitor_log().info("Transfer queue is not empty, but original upload is disabled");
    return started;
  }
  for (auto& row : db.select<FileUploadModel>("WHERE \"retry_num\" >= ? ORDER BY \"id\"",
                                              constants::MAX_FAILED_FILE_UPLOAD_RETRY_NUM)) {
    agent_file_monitor_log().warning("Max number of retries reached \"{}\", removed from file upload",
                                     row.full_path_from_storage_root());
    db.atomic_delete_instance(row);
  }
  remove_missing_file_upload_jobs(agent);
  TarnelAPI& api = api_of(agent);
  for (auto& row : transfers::get_awaiting_file_uploads(2 * fm_upload_pool_size(agent))) {
    if (halted()) return started;
    const std::string absolute = get_mount_absolute_path(agent, row.directory_path, row.filename);
    if (agent.belongs_to_unmounted_scan_directory(absolute)) {
      agent_file_monitor_log().warning("{}:Upload belongs to an inaccessible/empty scan directory", absolute);
      transfers::delay_started_upload_for_seconds(row, FILE_UPLOAD_UNMOUNTED_DELAY_SECONDS);
      continue;
    }
    auto file = transfers::start_file_upload(api, agent.mount_point, row, file_aggregation_keys);
    if (!file) continue;
    auto upload = upload_closed_file(agent, *file, row, submit);
    if (!upload) continue;
    if (upload->aggregation_key) file_aggregation_keys.insert(*upload->aggregation_key);
    started.push_back(std::move(*upload));
  }
  return started;
}

std::optional<RunningFileUpload> upload_closed_file(FileMonitorAgent& agent, FileModel& file, FileUploadModel& row,
                                                    const FileUploadSubmit& submit) {
  TarnelAPI& api = api_of(agent);
  const std::string path = file.full_path();
  std::string job_id = tarnel::id_text(row.tarnel_job_id);
  auto drop_row = [&](const std::string& status, const std::string& message) {
    agent_file_monitor_log().warning("{}:{}", path, message);
    db.atomic_delete_instance(row);
    fm_upload_end_job(api, file, job_id, status, message);
  };

  // 1. Marked out of uploads: the row goes and its job says why.
  if (file.skip_upload) {
    drop_row(constants::TARNEL_JOB_STATUS_SKIPPED, kFmUploadSkippedMessage);
    return std::nullopt;
  }

  // 2. The remote storage: the row's, else the storage's.
  json storage;
  if (row.remote_storage_id && !row.remote_storage_id->empty()) {
    try {
      storage = api.retry_500().get_storage(row.remote_storage_id->str());
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      agent_file_monitor_log().warning("File upload: remote storage<{}> does not exist! \"{}\"",
                                       row.remote_storage_id->str(), path);
    }
  }
  if (!storage.is_object() || storage.empty()) {
    try {
      storage = fetch_remote_files_storage(agent);
    } catch (const APIException& e) {
      if (tarnel::status_of(e) >= 500) throw;
      storage = nullptr;
    }
  }
  if (!storage.is_object() || storage.empty()) {
    drop_row(constants::TARNEL_JOB_STATUS_FAILED, "No remote storage to upload the file to");
    return std::nullopt;
  }
  const std::string method = utils::any_text_field(storage, "method");
  const std::string storage_id = utils::any_text_field(storage, "id");
  if (method != "S3" && method != "GCS" && method != "B2" && method != "AZURE") {
    drop_row(constants::TARNEL_JOB_STATUS_FAILED,
             fmt::format("Remote storage<{}> of method \"{}\" cannot receive uploads", storage_id, method));
    return std::nullopt;
  }

  // 3. The backend.
  remote_storage::StorageContext context;
  context.app_id = agent.config->app_id;
  context.tarnel_url = agent.config->tarnel_url;
  context.auth_token = agent.config->auth_token;
  context.disable_gcs_parallel_upload = agent.config->disable_gcs_parallel_upload;
  context.storage_settings = storage.value("settings", json::object());
  if (!context.storage_settings.is_object()) context.storage_settings = json::object();
  context.config = agent.config.get();
  context.log_queue_fd = agent.logging_queue.value_or(-1);
  std::shared_ptr<remote_storage::RemoteStorage> backend =
      file_monitor_upload_seams().remote_storage_factory
          ? file_monitor_upload_seams().remote_storage_factory(method, context)
          : remote_storage::RemoteStorage::new_storage(method, context);

  // 4. Component ids.
  auto component_ids = agent.load_closed_file_component_ids(file);
  if (!component_ids) {
    drop_row(constants::TARNEL_JOB_STATUS_FAILED, "The file's format components could not be read");
    return std::nullopt;
  }

  // 5. The transfer job.
  if (!job_id.empty()) {
    try {
      api.get_tarnel_job(job_id, {404});
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      job_id.clear();
    }
  }
  if (job_id.empty()) {
    json job = create_file_transfer_job(agent, file, storage, constants::TARNEL_JOB_STATUS_WAITING,
                                        TRANSFER_JOB_DEFAULT_PRIORITY);
    job_id = utils::any_text_field(job, "id");
    if (!job_id.empty()) {
      row.tarnel_job_id = Uuid::parse(job_id);
      db.atomic_save(row);
    }
  }

  // 6. The upload call.
  auto data = std::make_shared<FileUploadData>();
  data->file = file;
  data->transfer_job_id = job_id;
  data->component_ids = *component_ids;
  data->remote_storage_id = storage_id;
  data->remote_storage_method = method;
  const json& storage_settings = context.storage_settings;
  data->remote_storage_uuid_setting =
      storage_settings.contains("add_uuid_to_filenames") && storage_settings["add_uuid_to_filenames"].is_boolean()
          ? storage_settings["add_uuid_to_filenames"].get<bool>()
          : true;
  data->remote_file_id = tarnel::id_text(row.remote_file_id);

  const std::string absolute = get_mount_absolute_path(agent, file.directory_path, file.filename);
  std::vector<std::string> access = agent.allow_access_outside_scan_directories
                                        ? std::vector<std::string>{agent.mount_point}
                                        : (agent.all_scan_directories.empty() ? agent._scan_directories
                                                                              : agent.all_scan_directories);
  const int threads =
      static_cast<int>(std::clamp<long long>(agent.config->file_upload_parallel_upload_threads_num, 1, 100));
  auto recorder = std::make_shared<utils::FileProgressRecorder>(constants::FILE_MONITOR_RECORD_TYPE);
  std::vector<std::string> forbidden = agent.forbidden_dirs;
  FileModel* file_model = &data->file;
  FileUploadCall call = [&agent, backend, recorder, absolute, access, forbidden, job_id, threads, file_model](
                            TarnelAPI& client, const std::string& file_key, const std::string& upload_url,
                            const json& upload_credentials, const json& remote_file) {
    // S3 and B2 keep their upload's state in the row's journal.
    auto* s3 = dynamic_cast<remote_storage::S3Storage*>(backend.get());
    auto* b2 = dynamic_cast<remote_storage::B2Storage*>(backend.get());
    if (s3 || b2) {
      remote_storage::S3UploadArgs args;
      args.stop_requested = [&agent] { return agent.stop_requested(); };
      args.forbidden_dirs = forbidden;
      args.access_directories = access;
      args.file = remote_file;
      args.upload_url = upload_url;
      args.upload_credentials = upload_credentials;
      args.job_id = job_id;
      args.progress_recorder = recorder.get();
      args.file_model = file_model;
      args.max_workers = threads;
      args.tarnel_api = &client;
      if (s3)
        s3->upload(file_key, absolute, args);
      else
        b2->upload(file_key, absolute, args);
      return;
    }
    backend->upload_file_by_path(file_key, absolute,
                                 {{"forbidden_dirs", forbidden},
                                  {"access_directories", access},
                                  {"file", remote_file},
                                  {"upload_url", upload_url},
                                  {"upload_credentials", upload_credentials},
                                  {"job_id", job_id},
                                  {"max_workers", threads}});
  };

  // 7. To the pool.
  agent_file_monitor_log().info("Queue file upload \"{}\"", path);
  RunningFileUpload running;
  running.data = data;
  if (file.asset_id && !file.asset_id->empty() && file.checksum && !file.checksum->empty())
    running.aggregation_key = transfers::unique_upload_file_key(file);
  running.future = submit([&agent, data, call] {
    // Queued behind others when the stop came: the row waits for the next start.
    if (agent.stop_requested()) throw remote_storage::UploadStopped("Upload not begun before the stop");
    auto client = fm_upload_client(agent);
    upload_single_closed_file(agent, *client, *data, call);
  });
  return running;
}

void handle_uploaded_file(FileMonitorAgent& agent, TarnelAPI& api, std::future<void>& future,
                          const FileUploadData& data) {
  const FileModel& file = data.file;
  const std::string relative = join_relative_path(file.directory_path, file.filename);
  const std::string path = file.full_path();
  try {
    future.get();
    return;
  } catch (const remote_storage::UploadStopped& e) {
    // Left as a crash leaves it: the row STARTED (queued again at the next
    // start), the journal keeping the multipart upload, the job as it was.
    agent_file_monitor_log().info("Upload \"{}\" stopped; it resumes at the next start. {}", path, e.what());
    return;
  } catch (const SkipFailedFileUploadError&) {
    // The retry resumes the parts already sent.
    agent.progress_recorder->delete_entity_records(file, {remote_storage::MultipartUpload::UPLOAD_STARTED,
                                                          remote_storage::BackblazeB2MultipartUpload::UPLOAD_STARTED,
                                                          remote_storage::BackblazeB2MultipartUpload::UPLOAD_FINISHED});
    return;
  } catch (const MissingFileError& e) {
    agent_file_monitor_log().error("Failed to upload file to the remote storage \"{}\". {}", path, e.what());
    if (!data.transfer_job_id.empty()) {
      try {
        api.update_tarnel_job(data.transfer_job_id,
                              {{"status", constants::TARNEL_JOB_STATUS_FAILED},
                               {"error_message", fmt::format("Failed to upload file \"{}\". {}", relative,
                                                             utils::cut(e.what(), kFmUploadCrashTextLimit))}});
      } catch (const APIException& je) {
        if (tarnel::status_of(je) != 404) throw;
        agent_file_monitor_log().warning("Job<{}> does not exist! \"{}\"", data.transfer_job_id, path);
      }
    }
    transfers::delete_file_upload(&api, file);
  } catch (const std::exception& e) {
    agent_file_monitor_log().error("Crashed during upload \"{}\". {}", path, e.what());
    transfers::delete_file_upload(&api, file);
    if (!data.transfer_job_id.empty())
      tarnel::update_job_to_failed(api, data.transfer_job_id,
                                   fmt::format("Failed to upload file \"{}\". Upload crashed: {}", relative,
                                               utils::cut(e.what(), kFmUploadCrashTextLimit)));
  }
  fm_upload_journal_finish(agent, file);
}

void install_file_monitor_upload_seams() {
  file_monitor_seams().file_upload_target = [](FileMonitorAgent& agent) { file_upload_target(agent); };
  // Component objects of composite uploads older than a week go, with their rows.
  file_monitor_seams().remove_gcs_upload_chunks = [](FileMonitorAgent& agent) {
    try {
      remote_storage::GoogleCloudParallelUpload::delete_all_old_uploaded_component_chunks(api_of(agent));
    } catch (const std::exception& e) {
      agent_file_monitor_log().error("Old upload components clean-up failed: {}", e.what());
    }
  };
}

}  // namespace tsg::agent
