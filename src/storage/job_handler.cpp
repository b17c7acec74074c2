#include "storage/job_handler.h"

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "storage/remote_storage.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"
#include "core/json_fields.h"

namespace tsg::remote_storage {

namespace {
}  // namespace

TarnelJobHandler::TarnelJobHandler(std::string job_id, std::optional<long long> progress_total,
                                   std::optional<long long> progress_processed,
                                   std::optional<long long> progress_update_step, TarnelAPI* tarnel_api,
                                   std::string app_id, std::string tarnel_url, std::string auth_token)
    : job_id_(std::move(job_id)),
      given_api_(tarnel_api),
      app_id_(std::move(app_id)),
      tarnel_url_(std::move(tarnel_url)),
      auth_token_(std::move(auth_token)) {
  progress_total_ = progress_total && *progress_total >= 1 ? *progress_total : 1;
  progress_processed_ = progress_processed && *progress_processed >= 0 ? *progress_processed : 0;
  progress_update_step_ = progress_update_step && *progress_update_step != 0 ? *progress_update_step : 5;
  std::lock_guard<std::mutex> lock(mutex_);
  update_job({{"progress_total", progress_total_}, {"progress_processed", progress_processed_}, {"status", "STARTED"}});
}

TarnelJobHandler::~TarnelJobHandler() = default;

TarnelAPI& TarnelJobHandler::tarnel_api() {
  if (given_api_) return *given_api_;
  if (!own_api_) own_api_ = std::make_unique<TarnelAPI>(app_id_, tarnel_url_, auth_token_);
  return *own_api_;
}

void TarnelJobHandler::update_job(const nlohmann::json& fields) {
  try {
    tarnel_api().update_tarnel_job(job_id_, fields);
  } catch (const APIException& e) {
    app_log().error("Update job failed. {}", e.what());
  } catch (const utils::HttpError& e) {
    // A time-out of the update is a refusal like any other: the transfer goes on.
    app_log().error("Update job failed. {}", e.what());
  }
}

void TarnelJobHandler::set_status(const std::string& status, const std::optional<std::string>& error_message) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json fields = {{"status", status}};
  if (error_message) fields["error_message"] = *error_message;
  update_job(fields);
}

void TarnelJobHandler::set_error_message(const std::string& error_message) {
  std::lock_guard<std::mutex> lock(mutex_);
  update_job({{"error_message", error_message}});
}

void TarnelJobHandler::update_progress(std::optional<long long> processed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (processed) progress_processed_ += *processed;
  if (progress_processed_ % progress_update_step_ == 0 || progress_processed_ >= progress_total_)
    update_job({{"progress_processed", progress_processed_}});
}

long long TarnelJobHandler::progress_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_total_;
}

long long TarnelJobHandler::progress_processed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_processed_;
}

namespace {
template <typename Count>
std::vector<nlohmann::json> prepare_file_set(const nlohmann::json& files, Count count) {
  std::vector<long long> counts;
  long long total = 0;
  for (const auto& file : files) {
    counts.push_back(count(file));
    total += counts.back();
  }
  std::vector<nlohmann::json> out;
  long long before = 0;
  for (long long c : counts) {
    out.push_back({{"job_progress_total", total}, {"job_progress_processed", before}});
    before += c;
  }
  return out;
}
}  // namespace

std::vector<nlohmann::json> TarnelJobHandler::prepare_file_set_upload(const nlohmann::json& files,
                                                                      RemoteStorage& remote_storage) {
  return prepare_file_set(files, [&](const nlohmann::json& file) {
    return remote_storage.get_upload_chunks_num(file.at("full_path").get<std::string>());
  });
}

std::vector<nlohmann::json> TarnelJobHandler::prepare_file_set_download(const nlohmann::json& files,
                                                                        RemoteStorage& remote_storage) {
  return prepare_file_set(files, [&](const nlohmann::json& file) {
    std::optional<long long> size;
    if (file.contains("size") && file["size"].is_number_integer()) size = file["size"].get<long long>();
    return RemoteStorage::get_download_chunks_num(size, utils::text_field(file, "url"));
  });
}

}  // namespace tsg::remote_storage
