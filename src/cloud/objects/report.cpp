#include "cloud/objects/report.h"

#include "core/config/config.h"
#include "core/text.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"

#include <nlohmann/json.hpp>

#include <sys/utsname.h>
#include <unistd.h>

namespace tsg::utils {

// ---------------------------------------------------------------- cloud

LogCloud::~LogCloud() = default;

std::shared_ptr<TarnelLogCloud> TarnelLogCloud::from_config(const nlohmann::json& config) {
  auto api = std::make_shared<TarnelAPI>(config.value("app_id", ""), config.value("tarnel_url", ""),
                                         config.value("auth_token", ""));
  api->retry_wait_seconds = 1;
  return std::make_shared<TarnelLogCloud>(std::move(api));
}

void TarnelLogCloud::update_storage_report(const std::string& storage_id, const nlohmann::json& body) {
  api_->update_storage_report(storage_id, body);
}

nlohmann::json TarnelLogCloud::post_storage_log_file(const std::string& storage_id, const std::string& filename) {
  return api_->post_storage_log_file(storage_id, filename);
}

nlohmann::json TarnelLogCloud::post_transcoder_log_file(const std::string& transcoder_id,
                                                        const std::string& filename) {
  return api_->post_transcoder_log_file(transcoder_id, filename);
}


// ---------------------------------------------------------------- report

std::string get_uname_string() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return fmt::format("{} {} {} {}", u.sysname, u.release, u.version, u.machine);
}

std::string get_app_version() { return TSG_VERSION; }

nlohmann::json build_app_report_body(const nlohmann::json& fields) {
  char host[256] = {0};
  std::string host_name = ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
  nlohmann::json body = {{"host_name", cut_to_chars(host_name, 1000)},
                         {"host_info", cut_to_chars(get_uname_string(), 1000)},
                         {"version", cut_to_chars(get_app_version(), 100)}};
  if (fields.is_object()) {
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  }
  if (body.contains("start_status_message") && body["start_status_message"].is_string())
    body["start_status_message"] = cut_to_chars(body["start_status_message"].get<std::string>(), 1000);
  return body;
}

void send_app_report(LogCloud& cloud, const std::string& storage_id, const logging::Logger* app_logger,
                     const nlohmann::json& fields) {
  auto report = [&](const std::string& message) {
    if (app_logger) app_logger->error("{}", message);
    else logging::log_to_stderr(message, logging::Level::ERROR);
  };
  try {
    cloud.update_storage_report(storage_id, build_app_report_body(fields));
  } catch (const APIConnectionError& e) {
    report(fmt::format("Request to update storage status failed: {}", e.what()));
  } catch (const APIException& e) {
    report(fmt::format("Failed to update storage status: {}", e.what()));
  } catch (const HttpError& e) {
    report(fmt::format("Request to update storage status failed: {}", e.what()));
  } catch (const std::exception& e) {
    report(app_logger ? fmt::format("Uncaught exception during request to update storage status!\n{}", e.what())
                      : std::string("Uncaught exception during request to update storage status!"));
  }
}

void send_app_report(TarnelAPI& api, const std::string& storage_id, const logging::Logger* app_logger,
                     const nlohmann::json& fields) {
  // A non-owning view of the caller's client.
  TarnelLogCloud cloud(std::shared_ptr<TarnelAPI>(&api, [](TarnelAPI*) {}));
  send_app_report(cloud, storage_id, app_logger, fields);
}

}  // namespace tsg::utils

namespace tsg::tarnel {

bool update_storage_live_status(TarnelAPI& api, const Config& config, const logging::Logger& log,
                                const std::optional<std::chrono::steady_clock::time_point>& last_update_date,
                                bool is_interrupted, std::chrono::steady_clock::time_point now) {
  if (is_interrupted || !config.configured_as_storage_gateway()) return false;
  if (last_update_date && now - *last_update_date < std::chrono::minutes(UPDATE_STORAGE_GATEWAY_STATUS_DELAY_MINUTES))
    return false;
  utils::send_app_report(api, config.storage_id, &log, {{"status", "LIVE"}});
  return true;
}

}  // namespace tsg::tarnel
