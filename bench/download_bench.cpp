// download_file of one large object from s3rver against `curl -o` of the same URL.
//
//   download_bench [mib=1024] [work=/tmp/tsg_download_bench] [threads=5] [chunk_mib=100]
//
// Starts s3rver on a free loopback port with its data in <work>/s3, stores one
// object of `mib` MiB (kept between runs when it is already there with that
// size), then times, each into <work>/out and deleted afterwards:
//   - curl -s -o FILE URL (the reference);
//   - download_file as one request (download_chunk_size above the size);
//   - download_file in ranges of `chunk_mib` MiB on `threads` threads.
// Each download's MD5 is checked against the object's. Prints seconds, MiB/s
// and the ratio curl time / download_file time (1.0 or more: as fast as curl).
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "storage/common.h"
#include "core/files.h"
#include "platform/http.h"

// Handed to posix_spawnp so that the server runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace tsg;

namespace {

// Binds to port 0, which lets the kernel pick a free port, and reads the choice back with
// getsockname. The socket is closed before returning, because s3rver has to bind the port itself.
int download_bench_free_port() {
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

// Takes the arguments by value, since argv needs writable pointers that stay valid until the spawn
// returns. The list must end with a null pointer.
pid_t download_bench_spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is discarded, which keeps the server's request log out of the result
  // table; its errors still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Puts the child in a process group of its own whose id is the child's pid. main signals the
  // negative pid and so reaches the processes the server started as well, without hitting the
  // bench.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno, and pid is meaningful only
  // when that number is 0.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

// An exception from `run` passes straight through, so a failed download yields no time.
double download_bench_seconds(const std::function<void()>& run) {
  const auto t0 = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::path("/tmp/tsg_download_bench");
  const int threads = argc > 3 ? std::atoi(argv[3]) : 5;
  const long long chunk_mib = argc > 4 ? std::atoll(argv[4]) : 100;
  const long long size = mib << 20;
  logging::set_level(logging::Level::WARNING);

  fs::create_directories(work / "s3");
  fs::create_directories(work / "out");
  const int port = download_bench_free_port();
  // The bucket configured here must be the first path segment of the URL below.
  const pid_t s3rver = download_bench_spawn({"s3rver", "-d", (work / "s3").string(), "-a", "127.0.0.1", "-p",
                                             std::to_string(port), "-s", "--configure-bucket", "bench"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench/object.bin";
  // Failures inside the try set this instead of returning, so that the server is stopped on every
  // path below.
  int rc = 0;
  try {
    // The node start takes a few seconds; any answer means it is up.
    std::optional<utils::HttpResponse> head;
    // Only an exception leads to another try. Refused connections alone make this wait about a
    // minute (600 pauses of 100 ms); probes that time out add up to 2 s each.
    for (int i = 0; i < 600 && !head; ++i) {
      utils::HttpRequest probe;
      probe.url = url;
      probe.method = "HEAD";
      probe.timeout_seconds = 2;
      try {
        head = utils::perform(probe);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (!head) throw std::runtime_error("s3rver did not start");
    // A stored object is reused only if its length matches, so a run with another `mib` replaces
    // it.
    if (head->status != 200 || head->header("Content-Length") != std::to_string(size)) {
      const fs::path source = work / "source.bin";
      {
        // The enclosing block closes the stream, and with that flushes it, before the PUT reads
        // the file.
        std::ofstream file(source, std::ios::binary | std::ios::trunc);
        std::string block(1 << 20, '\0');
        // The fixed seed gives the same bytes in each run, and v runs on across blocks, so they
        // are not copies of one another.
        unsigned v = 12345;
        for (long long m = 0; m < mib; ++m) {
          for (auto& c : block) {
            v = v * 1103515245u + 12345u;
            // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods.
            // The first step gives v = 3554416254, whose byte here is 0xDC.
            c = static_cast<char>(v >> 16);
          }
          file.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
      }
      utils::HttpRequest put;
      put.method = "PUT";
      put.url = url;
      put.upload_file_path = source.string();
      put.timeout_seconds = 600;
      const int status = utils::perform(put).status;
      // Removed before the status is looked at, so a refused PUT leaves no copy behind either.
      fs::remove(source);
      if (status != 200) throw std::runtime_error("cannot store the object");
    }

    const fs::path out = work / "out" / "object.bin";
    std::string expected_md5;
    auto check = [&](const char* what) {
      const std::string md5 = utils::calc_hash_md5(out.string());
      // The first call, made for curl, sets the digest that the later ones must match; curl's own
      // file is therefore tested only by its size. Hashing happens outside the timed part.
      if (expected_md5.empty()) expected_md5 = md5;
      if (md5 != expected_md5 || fs::file_size(out) != static_cast<uintmax_t>(size))
        throw std::runtime_error(std::string(what) + ": wrong bytes");
      // Each download has to start without an existing file.
      fs::remove(out);
    };

    // With -f curl exits with an error on an HTTP failure status; otherwise the error page would
    // be saved and timed as a download.
    const std::string curl_command = "curl -s -f -o '" + out.string() + "' '" + url + "'";
    const double curl_s = download_bench_seconds([&] {
      if (std::system(curl_command.c_str()) != 0) throw std::runtime_error("curl failed");
    });
    check("curl");

    remote_storage::DownloadOptions options;
    options.file_key = "bench";
    options.download_url = url;
    options.max_workers = threads;
    Config::TIMEOUT = 600;

    // One byte more than the object, so the whole of it fits into a single chunk.
    options.chunk_size = size + 1;
    const double single_s = download_bench_seconds([&] { remote_storage::download_file(out.string(), options); });
    check("single request");

    // With the defaults, 1024 MiB cut at 100 MiB makes 11 pieces, the last of 24 MiB, for 5
    // threads.
    options.chunk_size = chunk_mib << 20;
    const double chunked_s = download_bench_seconds([&] { remote_storage::download_file(out.string(), options); });
    check("chunked");

    const double m = static_cast<double>(mib);
    std::printf("object: %lld MiB from s3rver (loopback), md5 %s\n", mib, expected_md5.c_str());
    std::printf("%-44s %8.2f s %9.1f MiB/s\n", "curl -o", curl_s, m / curl_s);
    std::printf("%-44s %8.2f s %9.1f MiB/s   ratio %.2f\n", "download_file, single request", single_s, m / single_s,
                curl_s / single_s);
    const std::string chunked_label =
        "download_file, " + std::to_string(chunk_mib) + " MiB ranges x " + std::to_string(threads) + " threads";
    std::printf("%-44s %8.2f s %9.1f MiB/s   ratio %.2f\n", chunked_label.c_str(), chunked_s, m / chunked_s,
                curl_s / chunked_s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    rc = 1;
  }
  ::kill(-s3rver, SIGTERM);
  int status = 0;
  // waitpid with WNOHANG returns 0 while the child still runs, so this allows up to 5 s (100
  // pauses of 50 ms) for a normal exit.
  for (int i = 0; i < 100 && ::waitpid(s3rver, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // If the loop has already collected the child, this call returns -1, not 0, and SIGKILL is not
  // sent to a pid that is no longer ours.
  if (::waitpid(s3rver, &status, WNOHANG) == 0) {
    ::kill(-s3rver, SIGKILL);
    ::waitpid(s3rver, &status, 0);
  }
  return rc;
}
