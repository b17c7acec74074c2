// Upload throughput of S3Storage against rclone, one run: both send the same
// file (default 1 GiB) to one s3rver bucket on loopback as multipart uploads
// of 50 MiB parts with 5 parts in flight. S3Storage gets its signed URLs from
// the cloud fake, rclone signs its own requests (s3rver's default account).
//
//   s3_upload_bench [folder] [MiB] [verbose]
//
// Prints both throughputs and the ratio S3Storage / rclone.
#include "../tests/unit/cloud_fake_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "storage/backends/s3.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

// 52,428,800 bytes. The same size appears as the literal 50M in the rclone arguments and as text
// in the printed summary, so all three must change together. The default 1 GiB file splits into 21
// parts: 20 full ones and a last one of 24 MiB.
constexpr long long PART = 50LL * 1024 * 1024;
// Feeds both max_workers and rclone's --s3-upload-concurrency, which keeps the two uploads equally
// parallel.
constexpr int IN_FLIGHT = 5;

// A file that already has the exact size is reused without looking at its content; any other size
// is rewritten from the start.
void s3_bench_make_file(const fs::path& path, long long bytes) {
  if (fs::exists(path) && static_cast<long long>(fs::file_size(path)) == bytes) return;
  // The fixed seed makes every rebuild of a given size produce the same bytes.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (long long done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = rng();
    // The last write is cut to the bytes still missing, so a size that is not a whole number of
    // MiB would also come out exact.
    out.write(reinterpret_cast<const char*>(block.data()), std::min<long long>(1 << 20, bytes - done));
  }
}

// Binding to port 0, left by the zeroed address, makes the kernel pick an unused port, and
// getsockname reads back which one. The socket is closed before returning so that s3rver can bind
// the port itself.
int s3_bench_free_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The socket address holds the port in network byte order, while the command line and the URL
  // need the host's number.
  return ntohs(a.sin_port);
}

// Runs a program to its end; its exit code (-1 when it could not start).
int s3_bench_run(std::vector<std::string> args, bool quiet) {
  // These pointers refer into the strings of args, which is taken by value and must stay unchanged
  // until the spawn. The list ends with a null pointer, as exec-style calls require.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Silences standard output only; error messages of the program still reach the terminal.
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A CA bundle named for the AWS SDK makes rclone refuse its own transport;
  // the peer is plain HTTP on loopback and needs none.
  std::vector<char*> env;
  // Builds a filtered list of pointers for the child, leaving this process's own environment as it
  // is. The equals sign in the prefix keeps longer variable names that merely begin the same way.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("AWS_CA_BUNDLE=", 0) != 0) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = -1;
  // Looks the program up in PATH and returns an error number directly instead of setting errno.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal has no exit code and also yields -1, so callers can't tell it from
  // a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one s3rver process. The constructor returns only once the server answers HTTP, so the
// endpoint is usable as soon as the object exists, and the destructor kills and reaps the process.
// main declares it before the cloud fake, the API client and the storage, so it is destroyed after
// them.
class S3BenchPeer {
 public:
  explicit S3BenchPeer(const fs::path& directory) : directory(directory) {
    fs::create_directories(directory);
    port = s3_bench_free_port();
    std::vector<std::string> args = {"s3rver", "-d", directory.string(), "-a", "127.0.0.1",
                                     "-p", std::to_string(port), "--silent", "--configure-bucket", "tsg"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start s3rver");
    endpoint = "http://127.0.0.1:" + std::to_string(port);
    // Polls until the server listens. A refused connection raises HttpError and is retried after
    // 100 ms, so 300 quick refusals take about 30 seconds; slow attempts can add up to 2 seconds
    // each. Any HTTP status ends the wait, even an error status, since it proves that something
    // answers.
    for (int i = 0; i < 300; ++i) {
      tsg::utils::HttpRequest r;
      r.url = endpoint + "/tsg";
      r.timeout_seconds = 2;
      try {
        if (tsg::utils::perform(r).status > 0) return;
      } catch (const tsg::utils::HttpError&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("s3rver did not start");
  }
  ~S3BenchPeer() {
    // The check matters because kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  fs::path directory;
  int port = 0;
  pid_t pid = -1;
  std::string endpoint;
};

// Returns -1 when the object is not there or has no Content-Length. That can't equal a real byte
// count, so the comparison in main reports it as a failed upload.
long long s3_bench_object_size(const std::string& url) {
  tsg::utils::HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  const auto answer = tsg::utils::perform(head);
  if (answer.status != 200) return -1;
  auto length = tsg::utils::find_header(answer.headers, "Content-Length");
  return length ? std::stoll(*length) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tsg_s3_upload_bench";
  const long long mib = argc > 2 ? std::stoll(argv[2]) : 1024;
  const long long bytes = mib * 1024 * 1024;
  fs::create_directories(folder / "src");
  const fs::path file = folder / "src" / "upload.bin";
  // Done before any clock starts, so generating the file counts for neither side.
  s3_bench_make_file(file, bytes);
  const bool verbose = argc > 3 && std::string_view(argv[3]) == "verbose";
  tsg::logging::set_level(verbose ? tsg::logging::Level::DEBUG : tsg::logging::Level::WARNING);

  S3BenchPeer peer(folder / "s3rver");
  tsg::testing::CloudFake cloud;
  // The bucket must be the one s3rver was started with, and A1 and F1 are the ids requested from
  // the API below.
  cloud.seed({{"s3_peers", json::array({{{"id", "default"},
                                         {"endpoint", peer.endpoint},
                                         {"bucket", "tsg"},
                                         {"directory", peer.directory.string()}}})},
              {"assets", json::array({{{"id", "A1"}, {"title", "bench"}, {"status", "ACTIVE"}}})},
              {"files", json::array({{{"id", "F1"}, {"asset_id", "A1"}, {"name", "upload.bin"}, {"status", "OPEN"}}})}});
  tsg::TarnelAPI api(cloud.app_id, cloud.url, cloud.auth_token);
  const json record = api.get_asset_file("A1", "F1");

  // 1. S3Storage: signed part URLs from the cloud, parts streamed from disk.
  tsg::Config::UPLOAD_CHUNK_SIZE = PART;
  tsg::remote_storage::S3Storage storage(tsg::remote_storage::StorageContext{});
  storage.upload_chunk_size = PART;
  tsg::remote_storage::S3UploadArgs args;
  args.access_directories = {folder.string()};
  args.file = record;
  args.upload_url = record.value("upload_url", "");
  args.max_workers = IN_FLIGHT;
  args.tarnel_api = &api;
  // The clock covers the upload call alone; client setup and the size check stay outside it.
  auto start = Clock::now();
  storage.upload("upload.bin", file.string(), args);
  const double ours = std::chrono::duration<double>(Clock::now() - start).count();
  const long long ours_size = s3_bench_object_size(record.at("url"));

  // 2. rclone at the same part size and parallelism.
  const fs::path conf = folder / "rclone.conf";
  // The temporary stream is closed at the end of this statement, so the configuration is fully
  // written before rclone starts.
  std::ofstream(conf) << "[s3rver]\ntype = s3\nprovider = Other\naccess_key_id = S3RVER\n"
                         "secret_access_key = S3RVER\nregion = us-east-1\nendpoint = "
                      << peer.endpoint << "\n";
  start = Clock::now();
  // The measured time includes rclone's process start and its reading of the configuration. The
  // cutoff equals the part size, so larger files go up as multipart.
  const int rc = s3_bench_run({"rclone", "--config", conf.string(), "copyto", file.string(), "s3rver:tsg/rclone.bin",
                               "--s3-chunk-size", "50M", "--s3-upload-cutoff", "50M", "--s3-upload-concurrency",
                               std::to_string(IN_FLIGHT)},
                              false);
  const double theirs = std::chrono::duration<double>(Clock::now() - start).count();
  const long long theirs_size = s3_bench_object_size(peer.endpoint + "/tsg/rclone.bin");
  // Both objects must have the full size, so a partial upload can't pass as a fast one. This exit
  // leaves the s3rver folder in place.
  if (rc != 0 || ours_size != bytes || theirs_size != bytes) {
    fmt::print(stderr, "upload failed: rclone exit {}, sizes {} and {} of {}\n", rc, ours_size, theirs_size, bytes);
    return 1;
  }

  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  fmt::print("file: {} MiB, parts of 50 MiB, {} in flight, s3rver on loopback\n", mib, IN_FLIGHT);
  fmt::print("S3Storage: {:.1f} MiB/s ({:.2f} s)\n", mb / ours, ours);
  fmt::print("rclone:    {:.1f} MiB/s ({:.2f} s)\n", mb / theirs, theirs);
  // Throughput is size over time, so the size cancels out and the times appear swapped. With 4 s
  // for S3Storage and 5 s for rclone it prints 1.25; above 1 means S3Storage was faster.
  fmt::print("ratio S3Storage/rclone: {:.2f}\n", theirs / ours);
  // Removes only the stored objects. The source file stays, and a later run of the same size skips
  // generating it.
  fs::remove_all(folder / "s3rver");
  return 0;
}
