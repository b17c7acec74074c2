// The Vantage stand-in (tests/fakes/vantage/server.py) for C++ tests: started
// on a free loopback port with its share mapped to a folder of the test's
// own, stopped (SIGTERM, then SIGKILL) and reaped with its object.
//
//   tsg::testing::VantageStandIn vantage(R"(\\vhost\media)", mount);
//   vantage.script({{"states", {"Active", "Complete"}}});
//   vantage.mode({{"mode", "garbage"}, {"call", "GetJobState"}});
//   vantage.submissions();   // what the gateway submitted
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_fake_fixture.h"
#include "fake_process_fixture.h"

namespace tsg::testing {

inline std::filesystem::path vantage_standin_script() {
  return cloud_fake_script().parent_path().parent_path() / "vantage" / "server.py";
}

class VantageStandIn : public FakeProcess {
 public:
  // `extra_args` go to server.py as they are (e.g. "--tls-cert", path, "--tls-key", path).
  VantageStandIn(std::string share, const std::filesystem::path& mount, const std::vector<std::string>& extra_args = {})
      : share(std::move(share)) {
    std::vector<std::string> args = {"/usr/bin/python3", vantage_standin_script().string(), "--share", this->share,
                                     "--mount", mount.string(), "--host", "127.0.0.1", "--port", "0",
                                     "--exit-with-parent"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    url = start(std::move(args), "Vantage stand-in", /*quiet_stderr=*/true);
    port = url.substr(url.rfind(':') + 1);
  }
  ~VantageStandIn() { stop(); }

  const std::string share;
  std::string url;   // http://127.0.0.1:<port>
  std::string port;

  void script(const nlohmann::json& chosen) { control("POST", "/_fake/script", chosen); }
  void mode(const nlohmann::json& chosen) { control("POST", "/_fake/mode", chosen); }
  nlohmann::json submissions() { return control("GET", "/_fake/submissions"); }
  nlohmann::json requests() { return control("GET", "/_fake/requests"); }
  void reset() { control("POST", "/_fake/reset", nlohmann::json::object()); }

 private:
  nlohmann::json control(const std::string& method, const std::string& target,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    return fake_control(url, method, target, body, "Vantage stand-in " + method + " " + target + " failed: ");
  }
};

}  // namespace tsg::testing
