// Starts the Python cloud fake (tests/fakes/cloud/server.py) on a free
// loopback port for C++ tests, and talks to its control routes.
//
//   tsg::testing::CloudFake fake;             // started, LISTENING line read
//   fake.url                                  // "http://127.0.0.1:<port>"
//   fake.add_fault({{"method", "GET"}, {"path", "storages"}, {"status", 503}});
//   auto calls = fake.requests("gateway/events");
//
// The process is stopped (SIGTERM, then SIGKILL) when the object goes away.
// Set TSG_FAKE_STDERR=1 to see the fake's own request log.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/tarnel_api.h"
#include "platform/http.h"

#include "fake_process_fixture.h"

namespace tsg::testing {

inline std::filesystem::path cloud_fake_script() {
  namespace fs = std::filesystem;
  const fs::path rel = "tests/fakes/cloud/server.py";
  if (const char* root = std::getenv("TSG_SOURCE_DIR")) return fs::path(root) / rel;
  // This header's own path gives the checkout: absolute, or relative to the
  // build folder that holds the test binary.
  fs::path here = __FILE__;
  std::vector<fs::path> candidates;
  if (here.is_absolute()) {
    candidates.push_back(here.parent_path().parent_path().parent_path() / rel);
  } else {
    std::error_code ec;
    fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    candidates.push_back(exe_dir / here.parent_path().parent_path().parent_path() / rel);
    candidates.push_back(fs::current_path() / here.parent_path().parent_path().parent_path() / rel);
  }
  candidates.push_back(fs::current_path() / rel);
  for (const auto& c : candidates)
    if (fs::exists(c)) return fs::weakly_canonical(c);
  throw std::runtime_error("cloud fake not found; set TSG_SOURCE_DIR to the checkout");
}

class CloudFake : public FakeProcess {
 public:
  // `extra_args` go to server.py as they are (e.g. "--tls-cert", path).
  explicit CloudFake(std::string app_id = "test-app-id", std::string auth_token = "test-auth-token",
                     std::vector<std::string> extra_args = {})
      : app_id(std::move(app_id)), auth_token(std::move(auth_token)) {
    // this->: the parameters of the same names are moved from by now.
    std::vector<std::string> args = {"/usr/bin/python3", cloud_fake_script().string(), "--host", "127.0.0.1",
                                     "--port", "0", "--app-id", this->app_id, "--auth-token", this->auth_token,
                                     "--exit-with-parent"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    url = start(std::move(args), "cloud fake", /*quiet_stderr=*/true);
  }

  const std::string app_id;
  const std::string auth_token;
  std::string url;  // http://127.0.0.1:<port> (https with a certificate in `extra_args`)

  // ---- control routes ----
  void reset() { control("POST", "/_fake/reset"); }
  // Recorded cloud requests, optionally only those whose path matches `path_regex`.
  nlohmann::json requests(const std::string& path_regex = "") {
    std::string target = "/_fake/requests";
    if (!path_regex.empty()) target += "?path=" + utils::url_encode(path_regex);
    return control("GET", target);
  }
  void clear_requests() { control("DELETE", "/_fake/requests"); }
  nlohmann::json add_fault(const nlohmann::json& spec) { return control("POST", "/_fake/faults", spec); }
  void clear_faults() { control("DELETE", "/_fake/faults"); }
  nlohmann::json seed(const nlohmann::json& state) { return control("POST", "/_fake/state", state); }
  nlohmann::json state() { return control("GET", "/_fake/state"); }

  nlohmann::json control(const std::string& method, const std::string& target,
                         const std::optional<nlohmann::json>& body = std::nullopt) {
    return fake_control(url, method, target, body, "fake control " + method + " " + target + " failed: ");
  }
};

// The cloud fake that all tests of a suite share, for a fixture's
//   static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
//   static void TearDownTestSuite() { fake_.stop(); }
//   void SetUp() override { fake_.fresh(seed); }
//   static inline SuiteCloudFake fake_;
// and then `fake_->url`, `fake_->requests(...)` as with a CloudFake.
class SuiteCloudFake {
 public:
  void start(std::string app_id = "test-app-id", std::string auth_token = "test-auth-token") {
    fake_ = std::make_unique<CloudFake>(std::move(app_id), std::move(auth_token));
  }
  void stop() { fake_.reset(); }
  // Each test begins on the same cloud: the state of the start with
  // `state` (when not null) seeded on top, no recorded requests, no faults.
  void fresh(const nlohmann::json& state = nullptr) {
    fake_->reset();
    if (!state.is_null()) fake_->seed(state);
  }
  CloudFake* operator->() const { return fake_.get(); }
  CloudFake& operator*() const { return *fake_; }

 private:
  std::unique_ptr<CloudFake> fake_;
};

// Clock and sleeper of a client: sleeping advances the clock and is
// recorded; nothing really waits.
struct FakeTime {
  std::mutex m;
  double now = 1'000'000;
  std::vector<double> sleeps;
  void attach(GenericAPI& api) {
    api.clock = [this] {
      std::lock_guard<std::mutex> lock(m);
      return now;
    };
    api.sleeper = [this](double s) {
      std::lock_guard<std::mutex> lock(m);
      sleeps.push_back(s);
      now += s;
    };
  }
  std::vector<double> taken() {
    std::lock_guard<std::mutex> lock(m);
    return sleeps;
  }
};

}  // namespace tsg::testing
