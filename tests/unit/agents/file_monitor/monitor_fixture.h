// A file monitor agent of the helper tests' storage against the suite's cloud
// fake, on the test's own folder and databases.
#pragma once

#include "agents/file_monitor/file_monitor.h"

#include "agents/helpers_fixture.h"

#include <memory>

namespace tsg::testing {

// `settings` are the storage settings (the mount point and scan folder are
// set by the caller); the client never really sleeps; `now` is the agent's
// UTC clock.
inline std::unique_ptr<agent::FileMonitorAgent> file_monitor_on_fake(const std::filesystem::path& dir,
                                                                     const std::string& fake_url,
                                                                     const nlohmann::json& settings, DateTime now,
                                                                     const std::string& purpose = "FILES") {
  nlohmann::json data = {{"storage",
                          {{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"}, {"purpose", purpose},
                           {"scanner_status", "ACTIVE"}, {"settings", settings}}},
                         {"transcoders", nlohmann::json::array()},
                         {"system_domain_id", "domain-1"}};
  nlohmann::json overrides = {{"tarnel_url", fake_url},           {"app_id", "app-1"}, {"auth_token", "token-1"},
                              {"storage_id", HELPER_STORAGE_ID}, {"data_location", (dir / "data").string()}};
  agent::AgentOptions o;
  o.tarnel_data = data;
  o.cloud = std::make_shared<NoCloud>();
  auto monitor =
      std::make_unique<agent::FileMonitorAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
  monitor->API = std::make_shared<TarnelAPI>("app-1", fake_url, "token-1");
  monitor->API->sleeper = [](double) {};
  monitor->utc_clock = [now] { return now; };
  return monitor;
}

}  // namespace tsg::testing
