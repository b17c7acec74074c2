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

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/tarnel_api.h"
#include "platform/http.h"

extern char** environ;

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

class CloudFake {
 public:
  // `extra_args` go to server.py as they are (e.g. "--tls-cert", path).
  explicit CloudFake(std::string app_id = "test-app-id", std::string auth_token = "test-auth-token",
                     std::vector<std::string> extra_args = {})
      : app_id(std::move(app_id)), auth_token(std::move(auth_token)), extra_args_(std::move(extra_args)) {
    start();
  }
  ~CloudFake() { stop(); }
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  const std::string app_id;
  const std::string auth_token;
  std::string url;  // http://127.0.0.1:<port> (https with a certificate in `extra_args`)
  pid_t pid = -1;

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
    utils::HttpRequest request;
    request.method = method;
    request.url = url + target;
    request.timeout_seconds = 10;
    if (body) {
      request.body = body->dump();
      request.headers.emplace_back("Content-Type", "application/json");
    }
    utils::HttpResponse response = utils::perform(request);
    if (response.status >= 400)
      throw std::runtime_error("fake control " + method + " " + target + " failed: " + response.body);
    if (response.body.empty()) return nullptr;
    return nlohmann::json::parse(response.body);
  }

 private:
  std::vector<std::string> extra_args_;

  void start() {
    const std::string script = cloud_fake_script().string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!std::getenv("TSG_FAKE_STDERR")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"/usr/bin/python3", script,      "--host",       "127.0.0.1", "--port",
                                     "0",                "--app-id", app_id,          "--auth-token", auth_token,
                                     "--exit-with-parent"};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      throw std::runtime_error("cannot start the cloud fake");
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    const std::string marker = "LISTENING ";
    if (line.rfind(marker, 0) != 0) {
      stop();
      throw std::runtime_error("cloud fake did not start: '" + line + "'");
    }
    url = line.substr(marker.size(), line.find('\n') - marker.size());
  }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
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
