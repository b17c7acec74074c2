// The standard input of outside programs: each way of starting one (run_program,
// the transcoders' pipelines, Subprocess) hands the program an input that is
// at its end from the start, whatever this process's own standard input holds
// and whatever the host has put at /dev/null.
#include "transcoding/helpers.h"
#include "platform/outside_program.h"
#include "platform/process_watchdog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Standard input of this process replaced by a pipe that holds `text` (its
// write end closed) for the life of the scope.
class StdinHolding {
 public:
  explicit StdinHolding(const std::string& text) {
    saved_ = ::dup(STDIN_FILENO);
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    ::dup2(fds[0], STDIN_FILENO);
    ::close(fds[0]);
  }
  ~StdinHolding() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

std::string drain_program_output(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// What a program that prints its whole input (then "END") shows, started each way.
struct ProgramInputsSeen {
  std::string run_program;
  std::string pipeline;
  std::string subprocess;
};

const std::vector<std::string> ECHO_PROGRAM_INPUT = {"sh", "-c", "cat; echo END"};

ProgramInputsSeen run_echo_each_way() {
  ProgramInputsSeen seen;
  seen.run_program = tsg::utils::run_program(ECHO_PROGRAM_INPUT, 30).stdout_text;
  seen.pipeline = tsg::transcoding::execute_command(ECHO_PROGRAM_INPUT, std::nullopt, 30).stdout_text;
  tsg::utils::Subprocess program(ECHO_PROGRAM_INPUT);
  seen.subprocess = drain_program_output(program.stdout_fd());
  program.wait();
  return seen;
}

}  // namespace

TEST(OutsideProgramInput, TheEmptyInputEndsAtOnce) {
  const int fd = tsg::utils::empty_input_fd();
  char c = 0;
  EXPECT_EQ(::read(fd, &c, 1), 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(fd);
}

TEST(OutsideProgramInput, NoProgramReadsAStrayKeyOfThisProcessesInput) {
  StdinHolding stray("q\n");
  const ProgramInputsSeen seen = run_echo_each_way();
  EXPECT_EQ(seen.run_program, "END\n");
  EXPECT_EQ(seen.pipeline, "END\n");
  EXPECT_EQ(seen.subprocess, "END\n");
}

// /dev/null turned into a regular file holding bytes (as a download aimed at
// it once did) must not feed them to programs: seen in a mount namespace of
// one thread, where a file is bound over /dev/null; the host keeps its own.
TEST(OutsideProgramInput, NoProgramReadsWhatAFileInPlaceOfDevNullHolds) {
  const fs::path file = fs::temp_directory_path() / ("tsg-null-" + std::to_string(::getpid()));
  std::ofstream(file) << "q\n";
  std::string skipped;
  ProgramInputsSeen seen;
  std::thread inside([&] {
    // The mount namespace is the thread's own; its children inherit it.
    if (::unshare(CLONE_NEWNS) != 0) {
      skipped = std::string("no mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(file.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) {
      skipped = std::string("no bind mount: ") + std::strerror(errno);
      return;
    }
    std::ifstream check("/dev/null");
    std::string first;
    std::getline(check, first);
    if (first != "q") {
      skipped = "the bound file is not seen at /dev/null";
      return;
    }
    seen = run_echo_each_way();
  });
  inside.join();
  fs::remove(file);
  if (!skipped.empty()) GTEST_SKIP() << skipped;
  EXPECT_EQ(seen.run_program, "END\n");
  EXPECT_EQ(seen.pipeline, "END\n");
  EXPECT_EQ(seen.subprocess, "END\n");
}
