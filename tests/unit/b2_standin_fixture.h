// The B2 bucket stand-in (tests/fakes/b2/server.py) for C++ tests: started on
// a free loopback port in a folder of the test's, tied to the test process,
// stopped when the object goes away.
//
//   tsg::testing::B2StandIn bucket(dir / "b2");
//   fake.seed({{"b2_peers", json::array({bucket.peer_row()})}});
//   bucket.versions("files/<id>");   // every stored version of a name
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud_fake_fixture.h"
#include "fake_process_fixture.h"

namespace tsg::testing {

inline std::filesystem::path b2_standin_script() {
  return cloud_fake_script().parent_path().parent_path() / "b2" / "server.py";
}

class B2StandIn : public FakeProcess {
 public:
  explicit B2StandIn(const std::filesystem::path& directory, std::string bucket = "tsg",
                     std::string key = "tsg-b2-unit-key")
      : directory(directory), bucket(std::move(bucket)), key(std::move(key)) {
    std::filesystem::create_directories(directory);
    url = start({"/usr/bin/python3", b2_standin_script().string(), directory.string(), "--host", "127.0.0.1",
                 "--port", "0", "--exit-with-parent", "--bucket", this->bucket, "--key", this->key},
                "B2 bucket stand-in", /*quiet_stderr=*/true);
  }
  ~B2StandIn() { stop(); }

  const std::filesystem::path directory;
  const std::string bucket;
  const std::string key;
  std::string url;  // http://127.0.0.1:<port>

  // The cloud fake's seed row for this bucket, at `address` when given.
  nlohmann::json peer_row(const std::optional<std::string>& address = std::nullopt) const {
    return {{"id", "default"}, {"url", address.value_or(url)}, {"bucket", bucket}, {"key", key}};
  }

  // ---- control routes ----
  // Every stored version, oldest first ({name, size, sha1, md5, file_id, large, ...}).
  nlohmann::json files() { return control("GET", "/_fake/files"); }
  nlohmann::json versions(const std::string& name) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& f : files())
      if (f.at("name") == name) out.push_back(f);
    return out;
  }
  nlohmann::json large_files() { return control("GET", "/_fake/large_files"); }
  nlohmann::json requests() { return control("GET", "/_fake/requests"); }
  void add_fault(const nlohmann::json& fault) { control("POST", "/_fake/faults", fault); }
  nlohmann::json held() { return control("GET", "/_fake/held"); }
  void release() { control("POST", "/_fake/release"); }
  void reset() { control("POST", "/_fake/reset"); }

 private:
  nlohmann::json control(const std::string& method, const std::string& target,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    return fake_control(url, method, target, body, "B2 stand-in " + method + " " + target + " failed: ");
  }
};

}  // namespace tsg::testing
