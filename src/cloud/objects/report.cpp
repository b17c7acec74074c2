#include "cloud/objects/report.h"

#include "core/config/config.h"
#include "cloud/tarnel_api.h"
#include "app/log_listener.h"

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
