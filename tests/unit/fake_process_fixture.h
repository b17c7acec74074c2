// A stand-in server of the tests run as its own process (the Python fakes
// under tests/fakes), which says on its first stdout line that it is ready:
// "LISTENING <url>". The object starts it, waits for that line with a time
// limit, and stops it (SIGTERM, then SIGKILL) and reaps it when it goes away.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

extern char** environ;

namespace tsg::testing {

class FakeProcess {
 public:
  FakeProcess() = default;
  ~FakeProcess() { stop(); }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  pid_t pid = -1;

 protected:
  // Starts `args` (the program by its absolute path first) with its stdout on
  // a pipe and gives back its first line after `marker`. `name` says which
  // fake in the errors. With `quiet_stderr` the process's stderr goes to
  // /dev/null unless TSG_FAKE_STDERR is set. When the line does not come
  // within `limit`, or is not the marker's, the process is stopped and this
  // throws.
  std::string start(std::vector<std::string> args, const std::string& name, bool quiet_stderr,
                    std::chrono::milliseconds limit = std::chrono::seconds(20),
                    const std::string& marker = "LISTENING ") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (quiet_stderr && !std::getenv("TSG_FAKE_STDERR"))
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      pid = -1;
      throw std::runtime_error("cannot start the " + name);
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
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
    if (line.rfind(marker, 0) != 0) {
      stop();
      throw std::runtime_error(name + " did not start: '" + line + "'");
    }
    return line.substr(marker.size(), line.find('\n') - marker.size());
  }

  // SIGTERM, up to two seconds to end, then SIGKILL; the process is reaped.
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

// One call to a control route of the fake at `base_url`; its JSON answer
// (null when the body is empty). An answer of 400 or more throws `failure`
// followed by the answer's body.
inline nlohmann::json fake_control(const std::string& base_url, const std::string& method, const std::string& target,
                                   const std::optional<nlohmann::json>& body, const std::string& failure) {
  utils::HttpRequest request;
  request.method = method;
  request.url = base_url + target;
  request.timeout_seconds = 10;
  if (body) {
    request.body = body->dump();
    request.headers.emplace_back("Content-Type", "application/json");
  }
  utils::HttpResponse response = utils::perform(request);
  if (response.status >= 400) throw std::runtime_error(failure + response.body);
  if (response.body.empty()) return nullptr;
  return nlohmann::json::parse(response.body);
}

}  // namespace tsg::testing
