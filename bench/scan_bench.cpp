// The scan walk against find(1) on one warm tree.
//
//   scan_bench [files=200000] [folders=200] [work=/tmp/tsg_scan_bench] [data=<work>/data] [wal|delete]
//
// Builds <work>/storage/media with `files` empty files spread over `folders`
// folders (kept between runs when it already has that shape), warms it with
// one find, then times on the same tree:
//   - find DIR -printf '%s %T@ %p\n' (median of three runs);
//   - an initial scan into an empty files.db, with its database writes timed
//     on their own (the row inserts and the other write transactions);
//   - an unchanged rescan.
// Each scan runs in its own child process; its peak resident memory is the
// child's ru_maxrss. `data` holds the databases (put it on tmpfs to keep disk
// syncs out of the write figures).
#include "agents/agent.h"
#include "agents/scanner/scanner.h"
#include "agents/scanner/process.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tsg;
using Clock = std::chrono::steady_clock;

namespace {

const char* const STORAGE_ID = "5b0f7a3c-9d1e-11ee-8c90-0242ac120002";

class NoCloud : public agent::AgentCloud {
 public:
  bool tarnel_connectable() override { return true; }
  nlohmann::json get_current_user() override { return {{"is_admin", true}}; }
  bool user_has_enough_roles(const nlohmann::json&) override { return true; }
  // The record the pass reads: scanning on.
  nlohmann::json storage;
  nlohmann::json get_storage(const std::string&) override { return storage; }
  nlohmann::json get_storage_transcoders(const std::string&) override { return nlohmann::json::array(); }
  void update_storage_status(const std::string&, const std::string&) override {}
  void send_app_report(const std::string&, const nlohmann::json&) override {}
};

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void make_tree(const fs::path& media, long files, long folders) {
  const fs::path marker = media.parent_path() / fmt::format(".shape_{}_{}", files, folders);
  if (fs::exists(marker)) return;
  fs::remove_all(media);
  for (long d = 0; d < folders; ++d) fs::create_directories(media / fmt::format("d{:05d}", d));
  for (long i = 0; i < files; ++i) {
    const fs::path p = media / fmt::format("d{:05d}", i % folders) / fmt::format("clip_{:08d}.mov", i);
    std::FILE* f = std::fopen(p.c_str(), "w");
    if (!f) throw std::runtime_error("cannot create " + p.string());
    std::fclose(f);
  }
  std::ofstream(marker) << "ok";
}

double time_find(const fs::path& media) {
  const std::string cmd = fmt::format("find '{}' -printf '%s %T@ %p\\n' > /dev/null", media.string());
  auto start = Clock::now();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("find failed");
  return seconds(start);
}

struct ScanFigures {
  double total = 0;
  double writes = 0;
  long rows = 0;
  long peak_rss_kb = 0;
};

// Runs one main-scanner pass (scan_folder) in a child process; the child writes its figures to a pipe.
ScanFigures scan_in_child(const fs::path& storage, const fs::path& data, const std::string& journal) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    logging::set_level(logging::Level::WARNING);
    std::mutex m;
    double writes = 0;
    set_db_operation_timer([&](const std::string&, double s) {
      std::lock_guard lock(m);
      writes += s;
    });
    nlohmann::json settings = {{"mount_point", storage.string()}, {"scan_directories", {"media"}},
                               {"upload_files", false},           {"local_keyframe_creation", false},
                               {"local_proxy_creation", false},   {"growing_files_threshold", 5},
                               {"scan", true},                    {"scan_interval_seconds", 60}};
    nlohmann::json app = {{"storage",
                           {{"id", STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                            {"scanner_status", "ACTIVE"}, {"settings", settings}}},
                          {"transcoders", nlohmann::json::array()},
                          {"system_domain_id", "domain-1"}};
    nlohmann::json overrides = {{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "app"}, {"auth_token", "token"},
                                {"storage_id", STORAGE_ID},         {"data_location", data.string()},
                                {"sqlite_journal_mode", journal}};
    agent::AgentOptions o;
    o.tarnel_data = app;
    auto cloud = std::make_shared<NoCloud>();
    cloud->storage = app["storage"];
    o.cloud = cloud;
    o.main_scanner_agent = true;
    agent::ScannerAgent scanner(Config((data / "none.ini").string(), overrides), std::move(o));
    // The checksum queue is another module's work; left out of the figures.
    scanner.schedule_checksum_calculation = nullptr;
    agent::scanner_process_state(scanner).status_cloud = [cloud] { return cloud; };
    // The whole pass of the main scanner: checks, periodic work, walk and diff.
    auto start = Clock::now();
    scanner.scan_folder();
    ScanFigures f;
    f.total = seconds(start);
    f.writes = writes;
    f.rows = static_cast<long>(db_files.query_int("SELECT COUNT(*) FROM filemodel").value_or(0));
    if (::write(fds[1], &f, sizeof f) != sizeof f) std::_Exit(2);
    std::_Exit(0);
  }
  ::close(fds[1]);
  ScanFigures f;
  ssize_t n = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (n != sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("scan child failed");
  f.peak_rss_kb = usage.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 200000;
  const long folders = argc > 2 ? std::atol(argv[2]) : 200;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::path("/tmp/tsg_scan_bench");
  const fs::path data = argc > 4 ? fs::path(argv[4]) : work / "data";
  const std::string journal = argc > 5 ? argv[5] : "wal";
  const fs::path storage = work / "storage";
  const fs::path media = storage / "media";
  try {
    fs::create_directories(storage);
    make_tree(media, files, folders);
    fs::remove_all(data);
    fs::create_directories(data / STORAGE_ID);
    time_find(media);  // warm
    std::vector<double> finds;
    for (int i = 0; i < 3; ++i) finds.push_back(time_find(media));
    std::sort(finds.begin(), finds.end());
    const double find_s = finds[1];
    ScanFigures initial = scan_in_child(storage, data, journal);
    ScanFigures rescan = scan_in_child(storage, data, journal);
    std::printf("tree: %ld files in %ld folders (%s), databases in %s (%s journal)\n", files, folders, media.c_str(),
                data.c_str(), journal.c_str());
    std::printf("find -printf:        %8.3f s\n", find_s);
    std::printf("initial scan:        %8.3f s  (%.2f x find), %ld rows\n", initial.total, initial.total / find_s,
                initial.rows);
    std::printf("  database writes:   %8.3f s\n", initial.writes);
    std::printf("  without writes:    %8.3f s  (%.2f x find)\n", initial.total - initial.writes,
                (initial.total - initial.writes) / find_s);
    std::printf("unchanged rescan:    %8.3f s  (%.2f x find)\n", rescan.total, rescan.total / find_s);
    std::printf("peak RSS: initial scan %.1f MB, rescan %.1f MB\n", initial.peak_rss_kb / 1024.0,
                rescan.peak_rss_kb / 1024.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
