// Starts the StorNext stand-in (tests/fakes/stornext/server.py) on a free
// loopback port and talks to its control routes.
#pragma once

#include "cloud_fake_fixture.h"
#include "fake_process_fixture.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tsg::testing {

class StorNextFake : public FakeProcess {
 public:
  StorNextFake() {
    const std::string script =
        (cloud_fake_script().parent_path().parent_path() / "stornext" / "server.py").string();
    url = start({"/usr/bin/python3", script, "--port", "0", "--exit-with-parent"}, "StorNext stand-in",
                /*quiet_stderr=*/false);
  }

  std::string url;

  // {"<absolute path>": {"fileInfos": [...]} | {"status": N} | {"raw": "..."} | {..., "hold": true}}
  void choose(const nlohmann::json& paths) { control("POST", "/_fake/paths", paths); }
  void release() { control("POST", "/_fake/release", nlohmann::json::object()); }
  void reset() { control("POST", "/_fake/reset", nlohmann::json::object()); }
  nlohmann::json queries() { return control("GET", "/_fake/queries"); }

  nlohmann::json control(const std::string& method, const std::string& target,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    return fake_control(url, method, target, body, "stornext control failed: ");
  }
};

}  // namespace tsg::testing
