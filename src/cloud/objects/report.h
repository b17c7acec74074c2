// The gateway's live-status report.
#pragma once

#include <chrono>
#include <optional>

namespace tsg {
class TarnelAPI;
class Config;
namespace logging {
class Logger;
}
}  // namespace tsg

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
