// Starts the StorNext stand-in (tests/fakes/stornext/server.py) on a free
// loopback port and talks to its control routes.
#pragma once

#include "cloud_fake_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tsg::testing {

class StorNextFake {
 public:
  StorNextFake() { start(); }
  ~StorNextFake() { stop(); }
  StorNextFake(const StorNextFake&) = delete;
  StorNextFake& operator=(const StorNextFake&) = delete;

  std::string url;
  pid_t pid = -1;

  // {"<absolute path>": {"fileInfos": [...]} | {"status": N} | {"raw": "..."} | {..., "hold": true}}
  void choose(const nlohmann::json& paths) { control("POST", "/_fake/paths", paths); }
  void release() { control("POST", "/_fake/release", nlohmann::json::object()); }
  void reset() { control("POST", "/_fake/reset", nlohmann::json::object()); }
  nlohmann::json queries() { return control("GET", "/_fake/queries"); }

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
    if (response.status >= 400) throw std::runtime_error("stornext control failed: " + response.body);
    return response.body.empty() ? nlohmann::json(nullptr) : nlohmann::json::parse(response.body);
  }

 private:
  void start() {
    const std::string script =
        (cloud_fake_script().parent_path().parent_path() / "stornext" / "server.py").string();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3", script, "--port", "0", "--exit-with-parent"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      throw std::runtime_error("cannot start the StorNext stand-in");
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
      throw std::runtime_error("StorNext stand-in did not start: '" + line + "'");
    }
    url = line.substr(marker.size(), line.find('\n') - marker.size());
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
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

}  // namespace tsg::testing
