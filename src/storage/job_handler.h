// TarnelJobHandler: the reporter of one cloud job's status and progress during
// a transfer.
//
// Every method may be called from any thread: status, message and progress
// updates take one lock, so a progress sum and its update go out together.
// Cloud failures of an update (a refusal or a time-out) are logged ("Update job
// failed.") and swallowed: reporting never stops a transfer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
}

namespace tsg::remote_storage {

class RemoteStorage;

class TarnelJobHandler {
 public:
  // `progress_total` below 1 or absent becomes 1, `progress_processed` below 0
  // or absent 0, `progress_update_step` absent or 0 becomes 5. Without a client
  // one is built on first use from `app_id`, `tarnel_url` and `auth_token`
  // (`tarnel_api`, when given, must outlive the handler). Reports the job
  // STARTED with both progress values at once.
  TarnelJobHandler(std::string job_id, std::optional<long long> progress_total = std::nullopt,
                   std::optional<long long> progress_processed = std::nullopt,
                   std::optional<long long> progress_update_step = std::nullopt, TarnelAPI* tarnel_api = nullptr,
                   std::string app_id = "", std::string tarnel_url = "", std::string auth_token = "");
  ~TarnelJobHandler();
  TarnelJobHandler(const TarnelJobHandler&) = delete;
  TarnelJobHandler& operator=(const TarnelJobHandler&) = delete;

  TarnelAPI& tarnel_api();

  void set_status(const std::string& status, const std::optional<std::string>& error_message = std::nullopt);
  void set_error_message(const std::string& error_message);
  // Adds `processed` (when given); sends the sum when it is a multiple of the
  // update step or has reached the total.
  void update_progress(std::optional<long long> processed = std::nullopt);

  const std::string& job_id() const { return job_id_; }
  long long progress_total() const;
  long long progress_processed() const;

  // One map per file ({"job_progress_total", "job_progress_processed"}): the
  // total over all files, and the sum over the files before it, of the
  // backend's chunk counts (upload: `full_path` of each file; download: its
  // `size` and `url`).
  static std::vector<nlohmann::json> prepare_file_set_upload(const nlohmann::json& files,
                                                             RemoteStorage& remote_storage);
  static std::vector<nlohmann::json> prepare_file_set_download(const nlohmann::json& files,
                                                               RemoteStorage& remote_storage);

 private:
  void update_job(const nlohmann::json& fields);  // lock held

  mutable std::mutex mutex_;
  std::string job_id_;
  long long progress_total_ = 1;
  long long progress_processed_ = 0;
  long long progress_update_step_ = 5;
  TarnelAPI* given_api_ = nullptr;
  std::unique_ptr<TarnelAPI> own_api_;
  std::string app_id_, tarnel_url_, auth_token_;
};

}  // namespace tsg::remote_storage
