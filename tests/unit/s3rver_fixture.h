// A real s3rver with the bucket "tsg", started on a free loopback port in a
// test's own folder and killed with its object. Its log goes to /dev/null
// unless TSG_FAKE_STDERR is set.
#pragma once

#include "platform/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Picks a free loopback port, launches s3rver on it as a child process and polls over HTTP until
// it answers, so that a test can use endpoint as soon as the constructor returns. The pid member
// alone tells stop() whether there is a child left to kill.
extern char** environ;

namespace tsg::testing {

// Binding with sin_port left at zero makes the kernel choose a free port, which getsockname then
// reads back. The socket is closed before returning so that the server can bind the port itself.
inline int s3rver_free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class S3rverProcess {
 public:
  explicit S3rverProcess(const std::filesystem::path& directory) : directory(directory) {
    std::filesystem::create_directories(directory);
    port = s3rver_free_port();
    std::vector<std::string> args = {"/usr/bin/s3rver", "-d", directory.string(), "-a", "127.0.0.1",
                                     "-p", std::to_string(port), "--silent", "--configure-bucket", "tsg"};
    // The pointers lead into the strings of args, so args must stay alive and unchanged until
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!std::getenv("TSG_FAKE_STDERR")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start s3rver");
    endpoint = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 300; ++i) {  // up to 30 s for node to start
      utils::HttpRequest r;
      r.url = endpoint + "/tsg";
      r.timeout_seconds = 2;
      try {
        // A reply with any status means the server is up; an HttpError leads to another try after
        // 100 ms.
        if (utils::perform(r).status > 0) return;
      } catch (const utils::HttpError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The destructor does not run when the constructor throws, so the child has to be killed here.
    stop();
    throw std::runtime_error("s3rver did not start");
  }
  S3rverProcess(const S3rverProcess&) = delete;
  S3rverProcess& operator=(const S3rverProcess&) = delete;
  ~S3rverProcess() { stop(); }
  // waitpid reaps the child so that no zombie stays, and the pid of -1 makes a second call, such
  // as the destructor's, do nothing.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::filesystem::path directory;
  int port = 0;
  pid_t pid = -1;
  std::string endpoint;
};

}  // namespace tsg::testing
