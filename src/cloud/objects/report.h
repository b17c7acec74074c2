// The gateway report: its body, its sending through the cloud service, and
// the gateway's live-status report.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
class Config;
namespace logging {
class Logger;
}
}  // namespace tsg

namespace tsg::utils {

// The cloud service calls the logging pipeline makes. Implementations throw
// tsg::APIException (and its APIConnectionError) on failure.
class LogCloud {
 public:
  virtual ~LogCloud();
  virtual void update_storage_report(const std::string& storage_id, const nlohmann::json& body) = 0;
  // The answer holds `upload_url`.
  virtual nlohmann::json post_storage_log_file(const std::string& storage_id, const std::string& filename) = 0;
  virtual nlohmann::json post_transcoder_log_file(const std::string& transcoder_id, const std::string& filename) = 0;
};

// LogCloud over the real cloud client.
class TarnelLogCloud : public LogCloud {
 public:
  explicit TarnelLogCloud(std::shared_ptr<TarnelAPI> api) : api_(std::move(api)) {}
  // A client of its own from the configuration (1-second retry wait).
  static std::shared_ptr<TarnelLogCloud> from_config(const nlohmann::json& config);
  void update_storage_report(const std::string& storage_id, const nlohmann::json& body) override;
  nlohmann::json post_storage_log_file(const std::string& storage_id, const std::string& filename) override;
  nlohmann::json post_transcoder_log_file(const std::string& transcoder_id, const std::string& filename) override;

 private:
  std::shared_ptr<TarnelAPI> api_;
};

// The gateway report body, the one builder for every report (start, LIVE,
// OFFLINE and the listener's log lines): "host_name", "host_info", "version"
// (get_app_version) plus `fields` (status, start_status, start_status_message,
// log_lines, error_log_lines), each text cut to its limit in characters.
nlohmann::json build_app_report_body(const nlohmann::json& fields);
// Sends the gateway report; never throws. Failures are logged at ERROR to
// `app_logger`, or written to standard error without one: a cloud error as
// "Failed to update storage status: ...", a connection or HTTP error as
// "Request to update storage status failed: ...".
void send_app_report(LogCloud& cloud, const std::string& storage_id, const logging::Logger* app_logger,
                     const nlohmann::json& fields);
void send_app_report(TarnelAPI& api, const std::string& storage_id, const logging::Logger* app_logger,
                     const nlohmann::json& fields);

// System, release, version and machine joined by blanks; "" on failure.
std::string get_uname_string();
// The program's version, the one --version prints (TSG_VERSION of the build).
std::string get_app_version();

}  // namespace tsg::utils

namespace tsg::tarnel {

inline constexpr int UPDATE_STORAGE_GATEWAY_STATUS_DELAY_MINUTES = 10;

// Sends the gateway report with status LIVE when the process is not being
// stopped, the configuration is a storage gateway's, and `last_update_date` is
// absent or at least 10 minutes before `now`. True when it was sent (the
// caller then keeps `now` as its last update); the report itself never throws.
bool update_storage_live_status(TarnelAPI& api, const Config& config, const logging::Logger& log,
                                const std::optional<std::chrono::steady_clock::time_point>& last_update_date,
                                bool is_interrupted,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace tsg::tarnel
