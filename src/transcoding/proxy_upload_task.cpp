/*
 * Takes one finished proxy file to remote storage, keeps its cloud job informed and clears up
 * locally afterwards. Arguments are packed into a JSON payload, which is the only state the steps
 * share, and run works through it: job check, storage lookup, upload. From there control goes to
 * cleanup for a final result, to retry_proxy_upload for a passing failure, or out as an exception
 * for a cloud refusal. A retry is stored with that same payload, so whatever a later attempt needs
 * has to be in it.
 */
#include "transcoding/proxy_upload_task.h"

#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/storage_errors.h"
#include "cloud/objects/common.h"
#include "storage/proxy.h"
#include "cloud/tarnel_api.h"
#include "transcoding/helpers.h"
#include "core/files.h"
#include "platform/http.h"
#include "core/text.h"
#include "core/json_fields.h"

#include <filesystem>

namespace tsg::tasks {

namespace {

const logging::Logger& proxy_task_log() {
  static const auto& logger = logging::get_logger("tasks.proxy");
  return logger;
}

// Only a JSON boolean counts. A missing key, null or the text "true" gives absent, and the caller
// picks the default: cleanup, for instance, takes an absent delete flag as true.
std::optional<bool> proxy_task_flag(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

bool proxy_task_aborted(const nlohmann::json& job) {
  const std::string status = utils::text_field(job, "status");
  return status == "ABORT_PENDING" || status == "ABORTED";
}

// The job of a proxy upload: a refusal below 500 is logged and raised; a
// server error gives absent ("job status unknown").
std::optional<nlohmann::json> read_proxy_job(TarnelAPI& api, const std::string& key, const std::string& job_id) {
  try {
    return api.get_tarnel_job(job_id);
  } catch (const APIException& e) {
    // retry_proxy_upload reads the job through here too, so a refusal at that point throws before
    // a retry row is written.
    if (tarnel::status_of(e) < 500) {
      proxy_task_log().error("{}:{}:Proxy upload aborted!", key, job_id);
      throw;
    }
    proxy_task_log().warning("{}:{}:Proxy upload job status unknown!", key, job_id);
    return std::nullopt;
  }
}

nlohmann::json proxy_task_opt(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Works in a fixed order: job state, storage, upload, clean-up. Absent, false and true are three
// different answers, so a caller must not treat absent and false alike.
std::optional<bool> ProxyUploadTask::run(TarnelAPI& api, const std::string& key, const std::string& /*task_id*/,
                                         int64_t retries_number, const nlohmann::json& payload) const {
  const std::string asset_id = utils::any_text_field(payload, "asset_id");
  const std::string local_file_id = utils::any_text_field(payload, "local_file_id");
  proxy_task_log().info("{}:{}:{}:Proxy upload", key, asset_id, local_file_id);
  const auto job_id = utils::nonempty_any_text_field(payload, "job_id");

  if (job_id) {
    const auto job = read_proxy_job(api, key, *job_id);
    // Without a known status the upload is not begun, because the job may have been aborted
    // meanwhile. The retry asks again.
    if (!job) {
      retry_proxy_upload(api, key, retries_number, payload, "Job status unknown");
      return false;
    }
    // Nothing has been uploaded yet, so an abort only needs the local clean-up and the job's final
    // status.
    if (proxy_task_aborted(*job)) {
      proxy_task_log().info("{}:{}:Proxy upload aborted!", key, *job_id);
      cleanup(api, key, payload, true);
      return std::nullopt;
    }
    try {
      api.update_tarnel_job(*job_id, {{"status", "STARTED"}, {"error_message", ""}});
    } catch (const APIException& e) {
      // A refusal leaves at once, with the proxy file and the "Upload" rows untouched. A server
      // error is passed over and the upload goes on, since cleanup reports the final status later
      // anyway.
      if (tarnel::status_of(e) < 500) {
        proxy_task_log().error("{}:{}:Proxy upload aborted!", key, *job_id);
        throw;
      }
    }
  }

  const auto proxy_storage_id = utils::nonempty_any_text_field(payload, "proxy_storage_id");
  nlohmann::json storage;
  // A storage named in the payload wins; otherwise the cloud is asked for the one matching
  // "PROXIES". Of the answer only "method" is used below, while the upload receives the id from
  // the payload, which may be absent.
  try {
    storage = proxy_storage_id ? api.retry_500().get_storage(*proxy_storage_id)
                               : api.retry_500().get_matching_remote_storage("PROXIES");
  } catch (const APIException& e) {
    if (tarnel::status_of(e) < 500) throw;
    retry_proxy_upload(api, key, retries_number, payload, utils::cut(e.what(), 1000));
    return false;
  }

  // The plain false returned here turns into an optional that holds false, meaning "retry left",
  // and not into an absent one, which would mean "aborted".
  const auto retry_with = [&](const std::exception& e) {
    retry_proxy_upload(api, key, retries_number, payload, utils::cut(e.what(), 1000));
    return false;
  };
  // Handlers are tried from top to bottom, so the general std::exception one has to stay last. A
  // throw inside one handler is not caught by the handlers beside it: a cloud refusal below 500
  // therefore leaves without passing through cleanup, and the proxy stays on disk.
  try {
    tarnel::upload_proxy(
        api, asset_id, utils::any_text_field(payload, "filename"), utils::any_text_field(payload, "absolute_file_path"),
        utils::any_text_field(payload, "relative_file_path"), utils::text_field(storage, "method"),
        utils::nonempty_any_text_field(payload, "proxy_id"), utils::nonempty_any_text_field(payload, "start_time_code"),
        proxy_task_flag(payload, "is_drop_frame"), utils::nonempty_any_text_field(payload, "version_id"), 5, 2,
        proxy_storage_id);
  } catch (const ProxyUploadRequestException& e) {
    proxy_task_log().error("{}:Proxy upload failed! {}", key, e.what());
    return retry_with(e);
  } catch (const APIException& e) {
    if (tarnel::status_of(e) < 500) throw;
    proxy_task_log().error("{}:Proxy upload failed!", key);
    return retry_with(e);
  } catch (const utils::HttpError& e) {  // connection failures and time-outs
    proxy_task_log().error("{}:Proxy upload failed! {}", key, e.what());
    return retry_with(e);
  } catch (const remote_storage::RemoteStorageUploadFailed& e) {
    // The object-storage request failed (the storage layer reports connection
    // failures and time-outs this way): the proxy is kept for the retry.
    proxy_task_log().error("{}:Proxy upload failed! {}", key, e.what());
    return retry_with(e);
  } catch (const std::exception& e) {
    // Any other error is taken as final: the job becomes FAILED, the proxy is deleted unless the
    // payload forbids it, and no retry row is written. The bare throw then passes on the original
    // exception.
    cleanup(api, key, payload, false, true, e.what());
    throw;
  }
  cleanup(api, key, payload);
  return true;
}

// The payload comes by value because the job id and the last error are written into it before it
// is stored for the next attempt.
void ProxyUploadTask::retry_proxy_upload(TarnelAPI& api, const std::string& key, int64_t count,
                                         nlohmann::json payload, const std::string& error_message) const {
  const auto job_id = utils::nonempty_any_text_field(payload, "job_id");
  if (job_id) {
    const auto job = read_proxy_job(api, key, *job_id);
    // The job may have been aborted while the upload was failing. Then no retry is scheduled, and
    // the job's message is the upload error instead of the default abort text.
    if (job && proxy_task_aborted(*job)) {
      cleanup(api, key, payload, true, false, error_message);
      return;
    }
    // With an unknown job status this update is skipped but the retry is still scheduled. A failed
    // update is only logged, whatever its status code, for the same reason: the retry matters more
    // than the report.
    if (job) {
      try {
        api.update_tarnel_job(*job_id, {{"status", "FAILED"}, {"error_message", error_message}});
      } catch (const APIException& e) {
        proxy_task_log().warning("{}:{}:Proxy upload job update failed: {}", key, *job_id, e.what());
      }
    }
  } else {
    // Without a job the failure would not show in the cloud, so one is created that is already
    // FAILED. Its id goes into the payload, and the next attempt updates that job instead of
    // creating a second one.
    const auto storage_id = utils::nonempty_any_text_field(payload, "local_storage_id");
    nlohmann::json metadata = nlohmann::json::object();
    if (storage_id) metadata["storage_id"] = *storage_id;
    try {
      nlohmann::json job = api.create_tarnel_job(
          {{"title", "Proxy upload for " + utils::any_text_field(payload, "filename")},
           {"type", "TRANSFER"},
           {"status", "FAILED"},
           {"metadata", metadata},
           {"object_type", "assets"},
           {"object_id", utils::any_text_field(payload, "asset_id")},
           {"error_message", error_message}});
      const std::string new_id = utils::any_text_field(job, "id");
      payload["job_id"] = new_id.empty() ? nlohmann::json(nullptr) : nlohmann::json(new_id);
    } catch (const APIException& e) {
      proxy_task_log().warning("{}:{}:{}:Proxy upload failed to create a job!", key, "None",
                                tarnel::status_of(e));
      // A refusal throws before retry is reached, so no retry row is left. After a server error
      // the id stays null, and the next failing attempt tries to create the job again.
      if (tarnel::status_of(e) < 500) throw;
      payload["job_id"] = nullptr;
    }
  }
  // The purge at the retry limit reports the last error.
  payload["last_error"] = error_message;
  retry(key, count, payload);
}

// The order is local first, cloud last: files, then rows, then the final status. If both flags are
// set, is_aborted wins over is_failed.
void ProxyUploadTask::cleanup(TarnelAPI& api, const std::string& key, const nlohmann::json& payload, bool is_aborted,
                              bool is_failed, const std::optional<std::string>& error_message,
                              std::optional<int> progress_processed) const {
  const auto job_id = utils::nonempty_any_text_field(payload, "job_id");
  std::string final_status;
  std::optional<std::string> message = error_message;
  if (is_aborted) {
    if (job_id) {
      // The job is marked as being aborted before anything is deleted. A refusal stops here with
      // files and rows still in place; a server error does not hold up the clean-up.
      try {
        api.retry_500().update_tarnel_job(*job_id, {{"status", "ABORT_PENDING"}});
      } catch (const APIException& e) {
        if (tarnel::status_of(e) < 500) {
          proxy_task_log().error("{}:{}:Proxy upload cleanup failed!", key, *job_id);
          throw;
        }
      }
    }
    final_status = "ABORTED";
    if (!message) message = "Job aborted successfully";
  } else if (is_failed) {
    final_status = "FAILED";
  } else {
    final_status = "FINISHED";
    // Success reports 100 whatever the caller passed. For an aborted or failed job the argument is
    // kept, and when absent no progress is sent.
    progress_processed = 100;
  }

  const auto job_temp_root = utils::nonempty_any_text_field(payload, "job_temp_root");
  // Keeping the proxy also keeps both folders; the rows below are removed in either case.
  if (proxy_task_flag(payload, "delete_proxy_after_upload").value_or(true)) {
    transcoding::delete_file(utils::nonempty_any_text_field(payload, "absolute_file_path"));
    if (auto force = utils::nonempty_any_text_field(payload, "force_cleanup_folder"))
      transcoding::delete_dir(force, job_temp_root);
    // Checked after the file is deleted, since the proxy may have been the last entry. Unlike the
    // forced folder, this one goes only when empty. Both checks answer false on an error, so a
    // folder that is missing or unreadable is left alone.
    if (auto folder = utils::nonempty_any_text_field(payload, "cleanup_folder")) {
      std::error_code ec;
      if (std::filesystem::is_directory(*folder, ec) && std::filesystem::is_empty(*folder, ec))
        transcoding::delete_dir(folder, job_temp_root);
    }
  }

  const std::string storage_id = utils::any_text_field(payload, "local_storage_id");
  const std::string file_id = utils::any_text_field(payload, "local_file_id");
  const std::string asset_id = utils::any_text_field(payload, "asset_id");
  // Storage, file and asset must all match; a row that differs in one of them belongs to another
  // upload and stays.
  for (const auto& row : db.select<TranscodingJobModel>("WHERE \"job_status\" = ?", std::string("Upload"))) {
    if (!tarnel::same_id(storage_id, tarnel::id_text(row.storage_id)) ||
        !tarnel::same_id(file_id, tarnel::id_text(row.file_id)) ||
        !tarnel::same_id(asset_id, tarnel::id_text(row.asset_id)))
      continue;
    db.atomic_delete_instance(row);
    proxy_task_log().info("{}:{}:{}:Proxy upload {}", storage_id, file_id, asset_id, utils::lower(final_status));
  }

  if (job_id) {
    nlohmann::json body = {{"status", final_status}, {"error_message", message.value_or("")}};
    if (progress_processed) body["progress_processed"] = *progress_processed;
    try {
      api.retry_500().update_tarnel_job(*job_id, body);
    } catch (const APIException& e) {
      // By now files and rows are gone, so a refusal only tells the caller that the job was not
      // updated. A server error is logged and the job keeps its earlier status.
      if (tarnel::status_of(e) < 500) {
        proxy_task_log().error("{}:{}:Proxy upload cleanup failed!", key, *job_id);
        throw;
      }
      proxy_task_log().warning("{}:{}:Proxy upload cleanup failed! {}", key, *job_id, e.what());
    }
  }
}

std::optional<bool> upload_proxy_task_base(TarnelAPI& api, const ProxyUploadArgs& args) {
  // Absent options are written as null, so each key is present.
  const nlohmann::json payload = {{"local_storage_id", args.storage_id},
                                  {"asset_id", args.asset_id},
                                  {"version_id", proxy_task_opt(args.version_id)},
                                  {"local_file_id", args.file_id},
                                  {"filename", args.filename},
                                  {"absolute_file_path", args.absolute_file_path},
                                  {"relative_file_path", args.relative_file_path},
                                  {"cleanup_folder", proxy_task_opt(args.cleanup_folder)},
                                  {"force_cleanup_folder", proxy_task_opt(args.force_cleanup_folder)},
                                  {"job_id", proxy_task_opt(args.job_id)},
                                  {"delete_proxy_after_upload", args.delete_proxy_after_upload},
                                  {"proxy_id", proxy_task_opt(args.proxy_id)},
                                  {"start_time_code", proxy_task_opt(args.start_time_code)},
                                  {"is_drop_frame", args.is_drop_frame ? nlohmann::json(*args.is_drop_frame)
                                                                       : nlohmann::json(nullptr)},
                                  {"job_temp_root", proxy_task_opt(args.job_temp_root)},
                                  {"proxy_storage_id", proxy_task_opt(args.proxy_storage_id)}};
  ProxyUploadTask task;
  // The key is built from the directory and name in the arguments, not from the proxy's own path.
  // The retry count starts at 0 and there is no task id yet, as no row exists for a first run.
  return task.run(api, BaseTask::create_key(args.directory_path, args.filename), "", 0, payload);
}

// The row's values replace whatever the caller put in these fields. The cloud job id is not among
// them: a caller who wants the job updated must set args.job_id, or a failure creates a new job.
std::optional<bool> upload_proxy_task(TarnelAPI& api, const TranscodingJobModel& transcode_job, ProxyUploadArgs args) {
  args.storage_id = tarnel::id_text(transcode_job.storage_id);
  args.asset_id = tarnel::id_text(transcode_job.asset_id);
  args.version_id = transcode_job.version_id ? std::optional<std::string>(tarnel::id_text(transcode_job.version_id))
                                             : std::nullopt;
  args.file_id = tarnel::id_text(transcode_job.file_id);
  args.directory_path = transcode_job.directory_path;
  args.filename = transcode_job.filename;
  return upload_proxy_task_base(api, args);
}

}  // namespace tsg::tasks
