// Uploading a made proxy file and reporting its cloud job, with retries as
// persistent tasks of the "proxy_uploads" worker.
//
// upload_proxy_task_base runs ProxyUploadTask at once; a retry row is left
// for the proxy-upload worker when the cloud or the object storage is
// briefly unavailable (server errors, connection errors, time-outs, refused
// upload requests). Cloud errors below 500 are raised (APIException). Any
// thread; blocking.
#pragma once

#include "db/base_task.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
struct TranscodingJobModel;
}  // namespace tsg

namespace tsg::tasks {

class ProxyUploadTask : public BaseTask {
 public:
  std::string name() const override { return "ProxyUploadTask"; }
  std::string worker_name() const override { return TASK_WORKER_PROXY_UPLOADS; }

  // Payload keys: local_storage_id, asset_id, version_id, local_file_id,
  // filename, absolute_file_path, relative_file_path, cleanup_folder,
  // force_cleanup_folder, job_id, delete_proxy_after_upload, proxy_id,
  // start_time_code, is_drop_frame, job_temp_root, proxy_storage_id.
  // Answers true when uploaded (clean-up done), false when a retry row was
  // left, absent when the job was aborted (clean-up done).
  std::optional<bool> run(TarnelAPI& api, const std::string& key, const std::string& task_id,
                          int64_t retries_number, const nlohmann::json& payload) const;
  // Reports the failure to the job (a new FAILED job without one) and
  // schedules the retry; an aborted job is cleaned up instead.
  void retry_proxy_upload(TarnelAPI& api, const std::string& key, int64_t count, nlohmann::json payload,
                          const std::string& error_message) const;
  // Final status (ABORTED / FAILED / FINISHED), file and folder deletion,
  // the storage's "Upload" rows of the file removed, the job updated.
  void cleanup(TarnelAPI& api, const std::string& key, const nlohmann::json& payload, bool is_aborted = false,
               bool is_failed = false, const std::optional<std::string>& error_message = std::nullopt,
               std::optional<int> progress_processed = std::nullopt) const;
};

struct ProxyUploadArgs {
  std::string storage_id;  // the local storage
  std::string asset_id;
  std::optional<std::string> version_id;
  std::string file_id;  // the local cloud file
  std::string directory_path;
  std::string filename;
  std::string absolute_file_path;  // the proxy file
  std::string relative_file_path;
  std::optional<std::string> cleanup_folder;
  std::optional<std::string> proxy_id;
  std::optional<std::string> start_time_code;
  std::optional<bool> is_drop_frame;
  std::optional<std::string> job_id;
  bool delete_proxy_after_upload = true;
  std::optional<std::string> force_cleanup_folder;
  std::optional<std::string> proxy_storage_id;
  std::optional<std::string> job_temp_root;
};

// Runs ProxyUploadTask now with the arguments as payload; its answer.
std::optional<bool> upload_proxy_task_base(TarnelAPI& api, const ProxyUploadArgs& args);
// The same with storage, asset, version, file ids, directory and file name of a row.
std::optional<bool> upload_proxy_task(TarnelAPI& api, const TranscodingJobModel& transcode_job,
                                      ProxyUploadArgs args);

}  // namespace tsg::tasks
