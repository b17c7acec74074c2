// Downloads from a real S3 peer (s3rver, started by the test on a free
// loopback port): single GET and chunked ranges end with the source's bytes
// under the final name and no side file left.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config/config.h"
#include "storage/common.h"
#include "test_support.h"
#include "platform/http.h"

// Runs downloads against a live s3rver child process. SetUp gives the test its own folder, port
// and process, put() stores an object over HTTP and answers its URL, and
// remote_storage::download_file fetches that URL into the same folder for a comparison with the
// source bytes. The chunk size is a process-wide Config value, so SetUp shrinks it once the server
// has been probed and TearDown puts the saved value back.
extern char** environ;

namespace tsg {
namespace {

namespace fs = std::filesystem;
using remote_storage::DownloadOptions;

constexpr long long PEER_CHUNK = 1024;

// Binding port 0 lets the kernel choose, and getsockname reads the choice back into addr. The
// socket is closed before returning so that s3rver can bind the same number.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A linear generator whose unsigned arithmetic wraps, so the same n and seed give the same bytes.
// With seed 1 the first v is 1103527590; shifted by 16 that is 16838, whose low byte is 198.
std::string peer_bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned v = seed;
  for (auto& c : out) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 16);
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One s3rver with the bucket "peers"; stopped (SIGTERM, then SIGKILL) at the end.
class RemoteStorageS3Peer : public ::testing::Test {
 protected:
  // A skip returns before dir_ and pid_ are set, and TearDown tests both, so it then has nothing
  // to stop or remove.
  void SetUp() override {
    if (::access("/usr/bin/s3rver", X_OK) != 0) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
    dir_ = testing::fresh_dir("rs_s3peer", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "s3");
    port_ = free_loopback_port();
    const std::string data = (dir_ / "s3").string(), port = std::to_string(port_);
    std::vector<std::string> args = {"s3rver", "-d", data, "-a", "127.0.0.1", "-p", port, "-s",
                                     "--configure-bucket", "peers"};
    // posix_spawn takes a null-terminated array of char pointers. They point into the strings of
    // args, which must stay unchanged until the call returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, "/usr/bin/s3rver", nullptr, nullptr, argv.data(), environ), 0);
    base_ = "http://127.0.0.1:" + port + "/peers/";
    // Any HTTP status, an error one too, shows that the server is listening; an exception means
    // that it does not answer yet.
    for (int i = 0; i < 300; ++i) {  // the node start takes a few seconds
      utils::HttpRequest probe;
      probe.url = base_;
      probe.timeout_seconds = 2;
      try {
        if (utils::perform(probe).status > 0) break;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    old_chunk_ = Config::DOWNLOAD_CHUNK_SIZE;
    Config::DOWNLOAD_CHUNK_SIZE = PEER_CHUNK;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      // waitpid with WNOHANG answers 0 while the child still runs, so SIGTERM gets up to 100 waits
      // of 50 ms, about 5 s.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // If the loop already reaped the child, this call answers -1 and not 0, so no SIGKILL goes
      // to a process id that is no longer ours.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      Config::DOWNLOAD_CHUNK_SIZE = old_chunk_;
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string put(const std::string& key, const std::string& bytes) {
    utils::HttpRequest request;
    request.method = "PUT";
    request.url = base_ + key;
    request.body = bytes;
    EXPECT_EQ(utils::perform(request).status, 200);
    return base_ + key;
  }
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string base_;
  long long old_chunk_ = 0;
};

TEST_F(RemoteStorageS3Peer, FilesUnderAndOverTheChunkSizeArriveWhole) {
  // With chunks of 1024 bytes these are one size below a chunk, exactly one chunk, one byte over
  // (1025), and 5137 bytes, which is five full chunks and 17 bytes.
  for (size_t size : {size_t(1000), size_t(PEER_CHUNK), size_t(PEER_CHUNK + 1), size_t(5 * PEER_CHUNK + 17)}) {
    SCOPED_TRACE(size);
    const std::string source = peer_bytes(size, static_cast<unsigned>(size));
    const std::string out = (dir_ / ("clip-" + std::to_string(size) + ".mov")).string();
    DownloadOptions options;
    options.file_key = "clip";
    options.download_url = put("media/clip-" + std::to_string(size) + ".mov", source);
    remote_storage::download_file(out, options);
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
    EXPECT_TRUE(read_file(out) == source);
    EXPECT_FALSE(fs::exists(remote_storage::download_metadata_path(out)));
    EXPECT_FALSE(fs::exists(remote_storage::download_data_path(out)));
  }
}

}  // namespace
}  // namespace tsg
