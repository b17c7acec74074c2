// The log listener with real child processes, the gateway report buffer and
// the log uploads (cloud and object storage replaced through their seams).
#include "app/log_listener.h"

#include "core/exceptions.h"
#include "media/media_info.h"
#include "platform/child_entry.h"
#include "platform/http.h"
#include "platform/process_child.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace tsg;
using namespace tsg::logging;
using tsg::utils::CustomProcess;

namespace {

using tsg::testing::lines_of;
using tsg::testing::read_file;
fs::path listener_dir(const std::string& name) { return tsg::testing::fresh_dir("tsg_listener", name); }




// Lines that a worker logs: one plain, one error, and secrets of every kind.
void log_worker_lines(const std::string& worker) {
  // The tests search the listener's files for these exact texts, so changing a line here means
  // changing the matching checks too.
  const auto& log = get_logger("agent");
  log.info("{} says hello", worker);
  log.error("{} failed once", worker);
  // Two secrets in one query string, so masking that stops after the first parameter is noticed.
  log.info("uploading to https://bucket.example.com/o.mov?X-Amz-Signature=SIGSECRET&X-Amz-Credential=AKIASECRET");
  // The doubled braces are format escapes; the logged text has single ones and looks like a
  // printed header dictionary.
  log.warning("headers {{'Auth-Token': 'TOKSECRET', 'App-ID': 'app'}}");
  log.info(R"(answer {{"upload_credentials": {{"secret_key": "CREDSECRET"}}, "id": "f1"}})");
  // This record goes through the process_monitor logger, which the listener writes to a file of
  // its own.
  ProcessMonitorLoggingAdapter(get_logger("process_monitor"), static_cast<int>(::getpid()))
      .info("{}:Subprocess started", worker);
}

// Child entries of these tests (the unit_tests binary is the child program).
const bool g_entries = [] {
  // The whole life of a worker: connect to the queue, log, flush, exit. log_queue_fd is the
  // descriptor that start_worker hands over under that name.
  tsg::utils::register_child_entry("log_test_worker", [](const nlohmann::json& sd) {
    std::string worker = sd.at("worker").get<std::string>();
    setup_worker_logging(ProcessLoggingSettings{}, worker, sd.at("log_queue_fd").get<int>());
    log_worker_lines(worker);
    // Gives the queued lines up to ten seconds to leave. Without the flush, the process could exit
    // while lines are still waiting.
    close_logging_queue_handler(true, std::chrono::seconds(10));
    return 0;
  });
  tsg::utils::register_child_entry("log_test_stuck_worker", [](const nlohmann::json& sd) {
    setup_worker_logging(ProcessLoggingSettings{}, "stuck", sd.at("log_queue_fd").get<int>());
    // Far more than the queue holds while nobody reads it.
    std::string big(60000, 'x');
    // 400 lines of 60,000 characters make about 24 MB.
    for (int i = 0; i < 400; ++i) get_logger("agent").info("{} {}", i, big);
    // The flush cannot finish without a reader, so this half second runs out.
    close_logging_queue_handler(true, std::chrono::milliseconds(500));
    return 0;  // not reached: the process kills itself
  });
  return true;
}();

// The descriptor has to be registered before start(), since the child reads its number from the
// start data under the same key.
std::shared_ptr<CustomProcess> start_worker(const std::string& entry, const std::string& worker, int queue_fd) {
  auto p = CustomProcess::create(entry, {{"worker", worker}}, worker);
  p->inherit_fd("log_queue_fd", queue_fd);
  p->start();
  return p;
}

// ------------------------------------------------------------- seams

struct FakeCloud : tsg::utils::LogCloud {
  // Reports and uploads can arrive from a background thread. The tests read the vectors without
  // the lock, so they first wait with wait_idle or wait_upload when work may still be running.
  std::mutex mutex;
  std::vector<nlohmann::json> reports;
  std::vector<std::string> log_file_names;
  // A failing call throws before it records anything, so `reports` holds accepted reports and
  // nothing else.
  bool fail = false;

  void update_storage_report(const std::string& storage_id, const nlohmann::json& body) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (fail) throw APIException("Service Unavailable", 503);
    reports.push_back(body);
    // The id is a separate argument, so it is added to the stored copy for the tests to check.
    reports.back()["storage_id"] = storage_id;
  }
  nlohmann::json post_storage_log_file(const std::string&, const std::string& filename) override {
    std::lock_guard<std::mutex> lock(mutex);
    log_file_names.push_back(filename);
    // The signature in this URL lets the upload tests check that the address is used unchanged for
    // the first request.
    return {{"upload_url", "https://storage.example.com/upload/log?X-Goog-Signature=UPSECRET"}};
  }
  nlohmann::json post_transcoder_log_file(const std::string& id, const std::string& filename) override {
    // Transcoder logs land in the same list of names and get the same answer.
    return post_storage_log_file(id, filename);
  }
};

// Plays the two steps of a resumable upload: a POST is answered with a session address in
// Location, and the PUT is expected to go there. Each request is kept in order of arrival.
struct FakeObjectStorage {
  std::mutex mutex;
  std::vector<tsg::utils::HttpRequest> requests;
  tsg::utils::HttpResponse operator()(const tsg::utils::HttpRequest& request) {
    std::lock_guard<std::mutex> lock(mutex);
    requests.push_back(request);
    tsg::utils::HttpResponse r;
    r.status = 200;
    r.method = request.method;
    if (request.method == "POST") r.headers = {{"Location", "https://storage.example.com/session?upload_id=SESSION"}};
    return r;
  }
};

// The upload transport is a global hook, and the function set here points into this fixture.
// TearDown has to clear it before the fixture is destroyed, or a later upload would call into a
// dead object.
class LogUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    tsg::utils::set_log_upload_transport([this](const tsg::utils::HttpRequest& r) { return storage(r); });
  }
  void TearDown() override { tsg::utils::set_log_upload_transport({}); }
  FakeObjectStorage storage;
};

}  // namespace

// ------------------------------------------------------------- processes

TEST(LogListenerProcess, LinesOfThreeProcessesReachTheListenersFiles) {
  // Two child processes and this one write to one queue, and the listener sorts their lines into
  // four files: all lines, errors, process monitor lines and the file the user configured.
  auto dir = listener_dir("three");
  auto queue = LogQueue::create();
  nlohmann::json config = {{"storage_id", "st1"},
                           {"debug", true},
                           {"log_filename", (dir / "user" / "gateway.log").string()},
                           {"log_max_bytes", 1000000},
                           {"log_backup_count", 2}};
  // Started before the workers, so that someone is reading the queue while they write.
  auto listener = tsg::utils::logging_listener_start(queue, config, dir.string());
  auto a = start_worker("log_test_worker", "worker_a", queue.write_fd());
  auto b = start_worker("log_test_worker", "worker_b", queue.write_fd());
  // A worker flushes its queue before it exits, so after both joins its lines have been handed
  // over.
  ASSERT_TRUE(a->join(60));
  ASSERT_TRUE(b->join(60));
  EXPECT_EQ(a->exitcode(), 0);
  EXPECT_EQ(b->exitcode(), 0);

  // This process is the third: the supervisor logs as "main".
  setup_worker_logging(ProcessLoggingSettings{}, "main", queue.write_fd());
  log_worker_lines("main");
  // This process must flush and let go of the queue before the listener is stopped, or its last
  // lines could be missing from the files.
  close_logging_queue_handler(true, std::chrono::seconds(10));
  set_worker_name("main");

  // Comes after all three writers are done. The files are read once the listener has ended, so
  // they are complete by then.
  tsg::utils::logging_listener_stop(queue, *listener, std::chrono::milliseconds(200));
  EXPECT_EQ(listener->exitcode(), 0);

  std::string storage_log = read_file(dir / "st1" / "tarnel_storage_gateway.log");
  std::string errors = read_file(dir / "errors.log");
  std::string monitor = read_file(dir / "process_monitor.log");
  std::string user = read_file(dir / "user" / "gateway.log");
  // The expected layout is time with milliseconds and offset, level, worker name, process id,
  // another number, logger name and message.
  const std::regex line_re(
      R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4}\]:(DEBUG|INFO|WARNING|ERROR|CRITICAL):[a-z_]+:\d+:\d+:[a-z_]+:.*)");
  for (const std::string worker : {"worker_a", "worker_b", "main"}) {
    const std::regex hello(fmt::format(R"(\]:INFO:{}:\d+:\d+:agent:{} says hello)", worker, worker));
    EXPECT_TRUE(std::regex_search(storage_log, hello)) << worker;
    EXPECT_TRUE(std::regex_search(user, hello)) << worker;
    EXPECT_NE(errors.find(fmt::format(":ERROR:{}:", worker)), std::string::npos) << worker;
    EXPECT_NE(monitor.find(fmt::format(":Subprocess started", worker)), std::string::npos) << worker;
  }
  // Each worker logged one error and several lower lines, so an INFO line here would mean that the
  // level filter is not working.
  EXPECT_EQ(errors.find(":INFO:"), std::string::npos);
  // Lines of other loggers must not leak into the monitor file.
  EXPECT_EQ(monitor.find("says hello"), std::string::npos);
  for (const auto& line : lines_of(storage_log)) EXPECT_TRUE(std::regex_match(line, line_re)) << line;
  // Each process's closing marker reached the storage log.
  EXPECT_NE(storage_log.find(fmt::format(":INFO:logging:{}:", listener->pid())), std::string::npos);
  // Says that the worker announced the end of its stream, and the listener still received that
  // line.
  EXPECT_NE(storage_log.find(fmt::format("logging:{} stop sending logs", a->pid())), std::string::npos);

  // No secret in any file the listener wrote.
  for (auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string text = read_file(entry.path());
    // The four values that log_worker_lines puts into URLs, headers and JSON. The search covers
    // each regular file below the directory, so a file added later is checked as well.
    for (const char* secret : {"SIGSECRET", "AKIASECRET", "TOKSECRET", "CREDSECRET"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
  }
  fs::remove_all(dir);
}

// A process that cannot deliver its logs must not hang at exit for ever. It ends itself with
// SIGKILL, and a normal return would give exit code 0 instead.
TEST(LogListenerProcess, ChildWhoseQueueCannotFlushKillsItself) {
  auto queue = LogQueue::create();  // nobody reads it
  auto stuck = start_worker("log_test_stuck_worker", "stuck", queue.write_fd());
  ASSERT_TRUE(stuck->join(120));
  EXPECT_EQ(stuck->exitcode(), -SIGKILL);
}

// ------------------------------------------------------------- report

TEST(LogReport, BufferKeepsTheLastLines) {
  // Covers the limits of the buffer: 50 lines, 10 error lines and 2000 characters a line.
  // insert_new_log_line is called directly, so no report is sent and nothing is emptied in
  // between.
  auto cloud = std::make_shared<FakeCloud>();
  tsg::utils::StorageReport report(cloud, "st1");
  for (int i = 0; i < 70; ++i) {
    // Numbers divisible by three are errors: 0, 3, up to 69, which makes 24 of them.
    Record r = make_record(i % 3 == 0 ? Level::ERROR : Level::INFO, "agent", fmt::format("line {}", i));
    report.insert_new_log_line(r);
  }
  report.insert_new_log_line(make_record(Level::INFO, "agent", std::string(3000, 'y')));
  ASSERT_EQ(report.log_lines().size(), 50u);
  EXPECT_NE(report.log_lines()[48].find("line 69"), std::string::npos);
  // The 3000 characters were cut to the limit.
  EXPECT_EQ(report.log_lines().back().size(), 2000u);
  ASSERT_EQ(report.error_log_lines().size(), 10u);
  EXPECT_NE(report.error_log_lines().back().find("line 69"), std::string::npos);
  // The ten newest errors run from 42 to 69 in steps of three.
  EXPECT_NE(report.error_log_lines().front().find("line 42"), std::string::npos);
}

TEST(LogReport, SentAtFiftyLinesThenEveryFifteenMinutesAndOfflineAtEnd) {
  auto cloud = std::make_shared<FakeCloud>();
  // The report reads this variable through a reference, so moving it forward lets minutes pass
  // without waiting.
  auto now = Clock::now();
  tsg::utils::StorageReport report(cloud, "st1", [&now] { return now; });
  // One line short of the first report.
  for (int i = 0; i < 49; ++i) report.handle(make_record(Level::INFO, "agent", fmt::format("line {}", i)));
  report.wait_idle();
  EXPECT_TRUE(cloud->reports.empty());
  // The fiftieth line triggers the report. As an error it is counted in both lists, which gives 50
  // lines and 1 error line.
  report.handle(make_record(Level::ERROR, "agent", "line 49"));
  report.wait_idle();
  ASSERT_EQ(cloud->reports.size(), 1u);
  auto first = cloud->reports[0];
  EXPECT_EQ(first["status"], "LIVE");
  EXPECT_EQ(first["storage_id"], "st1");
  EXPECT_EQ(first["log_lines"].size(), 50u);
  EXPECT_EQ(first["error_log_lines"].size(), 1u);
  for (const char* key : {"host_name", "host_info", "version"}) EXPECT_TRUE(first.contains(key)) << key;
  // A report takes the lines with it, so the next one starts from an empty buffer.
  EXPECT_TRUE(report.log_lines().empty());

  now += std::chrono::minutes(14);
  // Sixty more lines pass the count of fifty, but after the first report time decides, and 14
  // minutes are too few.
  for (int i = 0; i < 60; ++i) report.handle(make_record(Level::INFO, "agent", "later"));
  report.wait_idle();
  EXPECT_EQ(cloud->reports.size(), 1u);
  // Now 16 minutes after the first report, so the next line triggers one.
  now += std::chrono::minutes(2);
  report.handle(make_record(Level::INFO, "agent", "after fifteen minutes"));
  report.wait_idle();
  ASSERT_EQ(cloud->reports.size(), 2u);
  // 61 lines had been handled since the first report, and the oldest 11 were dropped.
  EXPECT_EQ(cloud->reports[1]["log_lines"].size(), 50u);
  // With no errors in the period the key is left out instead of being sent as an empty list.
  EXPECT_FALSE(cloud->reports[1].contains("error_log_lines"));

  report.handle(make_record(Level::INFO, "agent", "last"));
  // The count is checked straight after this call with no wait_idle, so the last report has to be
  // delivered by the time it returns.
  report.post_gateway_report("OFFLINE", true);
  ASSERT_EQ(cloud->reports.size(), 3u);
  EXPECT_EQ(cloud->reports[2]["status"], "OFFLINE");
  EXPECT_EQ(cloud->reports[2]["log_lines"].size(), 1u);
}

// Lines of a failed report are dropped and not kept for another try. Logging must go on during an
// outage, so no exception may reach the caller, not even from the last report.
TEST(LogReport, FailedSendEmptiesTheBuffersAndNeverThrows) {
  auto cloud = std::make_shared<FakeCloud>();
  cloud->fail = true;
  tsg::utils::StorageReport report(cloud, "st1");
  for (int i = 0; i < 50; ++i) report.handle(make_record(Level::INFO, "agent", "x"));
  report.wait_idle();
  EXPECT_TRUE(report.log_lines().empty());
  EXPECT_TRUE(cloud->reports.empty());
  EXPECT_NO_THROW(report.post_gateway_report("OFFLINE", true));
}

// ------------------------------------------------------------- uploads

TEST_F(LogUploads, RotatedStorageLogIsUploadedWithoutServiceCredentials) {
  auto dir = listener_dir("rotate_upload");
  auto path = (dir / "tarnel_storage_gateway.log").string();
  auto cloud = std::make_shared<FakeCloud>();
  auto now = Clock::now();
  {
    // Rotates every fifteen minutes by the test's own clock.
    tsg::utils::TarnelFileHandler handler(path, std::chrono::minutes(15), 3, cloud, "st1", "", 10,
                                          [&now] { return now; });
    handler.handle(make_record(Level::INFO, "agent", "before rotation"));
    // One minute past the interval, so the next record causes the rotation and with it the upload.
    now += std::chrono::minutes(16);
    handler.handle(make_record(Level::INFO, "agent", "after rotation"));
    // The upload may still be running; the recorded requests are complete after this call.
    handler.wait_upload();
  }
  ASSERT_EQ(cloud->log_file_names.size(), 1u);
  // The name sent to the cloud is fourteen digits and .log, not the local file name.
  EXPECT_TRUE(std::regex_match(cloud->log_file_names[0], std::regex(R"(\d{14}\.log)")));
  ASSERT_EQ(storage.requests.size(), 2u);
  const auto& post = storage.requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://storage.example.com/upload/log?X-Goog-Signature=UPSECRET");
  EXPECT_EQ(tsg::utils::find_header(post.headers, "x-goog-resumable"), "start");
  // The address already carries its own signature, so the service's token must not be sent to the
  // object storage.
  EXPECT_FALSE(tsg::utils::find_header(post.headers, "Auth-Token"));
  const auto& put = storage.requests[1];
  EXPECT_EQ(put.method, "PUT");
  // Proves that the upload follows the Location of the first answer and does not reuse the signed
  // address.
  EXPECT_EQ(put.url, "https://storage.example.com/session?upload_id=SESSION");
  // The file sent is the rotated one with the old line. The active file, checked next, has been
  // started afresh.
  EXPECT_NE(read_file(put.upload_file_path).find("before rotation"), std::string::npos);
  EXPECT_EQ(read_file(path).find("before rotation"), std::string::npos);
  fs::remove_all(dir);
}

TEST_F(LogUploads, FileOverTheLimitIsNotUploaded) {
  auto dir = listener_dir("too_large");
  auto path = dir / "big.log";
  { std::ofstream(path) << "x"; }
  // One byte over the limit, the smallest size that must be refused.
  fs::resize_file(path, tsg::utils::LOG_UPLOAD_MAX_BYTES + 1);  // sparse
  nlohmann::json answer = {{"upload_url", "https://storage.example.com/u"}};
  EXPECT_FALSE(tsg::utils::upload_logs_to_cloud(answer, path.string(), 10));
  // The session had already been opened when the size was found too large, so there is a POST but
  // no PUT.
  ASSERT_EQ(storage.requests.size(), 1u);
  EXPECT_EQ(storage.requests[0].method, "POST");
  // A file that does not exist gives the same false result instead of an exception.
  EXPECT_FALSE(tsg::utils::upload_logs_to_cloud(answer, (dir / "missing.log").string(), 10));
  fs::remove_all(dir);
}

// A rotated file two minutes old means that the log was dealt with recently, so it stays. With the
// last rotation 1442 minutes back, just over a day, the log of the previous run is uploaded.
TEST_F(LogUploads, PreviousRunsLogIsUploadedUnlessRotatedMinutesAgo) {
  struct Case {
    std::chrono::minutes since_rotation;
    bool uploaded;
  };
  for (const Case c : {Case{std::chrono::minutes(2), false}, Case{std::chrono::minutes(24 * 60 + 2), true}}) {
    auto dir = listener_dir("last_log");
    auto path = (dir / "tarnel_storage_gateway.log").string();
    auto now = Clock::now();
    // The age of the last rotation is given through the file name, so it is worked out in local
    // time and written as the suffix.
    std::time_t rotated_at = Clock::to_time_t(now - c.since_rotation);
    std::tm tm{};
    localtime_r(&rotated_at, &tm);
    char suffix[32];
    std::strftime(suffix, sizeof suffix, "%Y-%m-%d_%H-%M", &tm);
    { std::ofstream(path + "." + suffix) << "older\n"; }
    { std::ofstream(path) << "previous run\n"; }
    auto cloud = std::make_shared<FakeCloud>();
    // The storage belongs to the fixture and lives through both cases, while the cloud is new in
    // each.
    storage.requests.clear();
    tsg::utils::upload_last_log_file(cloud.get(), "st1", "", path, 10, now);
    // After an upload the file is gone from its old path; without one it stays where it was.
    EXPECT_EQ(fs::exists(path), !c.uploaded) << c.since_rotation.count();
    EXPECT_EQ(cloud->log_file_names.size(), c.uploaded ? 1u : 0u);
    // An upload takes two requests, the POST for the session and the PUT of the content.
    EXPECT_EQ(storage.requests.size(), c.uploaded ? 2u : 0u);
    fs::remove_all(dir);
  }
}

TEST(LogVersions, MediaInfoVersionComesFromTheInstalledLibrary) {
  // install-deps installs libmediainfo; its version text names the library.
  std::string version = tsg::utils::get_mediainfo_version();
  EXPECT_NE(version, "unknown");
  EXPECT_NE(version.find("MediaInfoLib"), std::string::npos) << version;
}

// The caller gives no version or host, so both must be added while the body is built; the fields
// it does give are kept.
TEST(LogVersions, EveryReportCarriesTheProgramsOwnVersion) {
  EXPECT_EQ(tsg::utils::get_app_version(), TSG_VERSION);
  auto body = tsg::utils::build_app_report_body(
      {{"status", "LIVE"}, {"start_status_message", std::string(1500, 'm')}, {"log_lines", {"a"}}});
  EXPECT_EQ(body["version"], TSG_VERSION);
  EXPECT_EQ(body["host_info"], tsg::utils::get_uname_string());
  EXPECT_EQ(body["status"], "LIVE");
  // The 1500 characters are cut to 1000.
  EXPECT_EQ(body["start_status_message"].get<std::string>().size(), 1000u);
  EXPECT_EQ(body["log_lines"], nlohmann::json({"a"}));
}

// Each kind of failure has its own line, and nothing escapes.
TEST(LogReport, SendFailuresAreLoggedByKind) {
  // A case pairs what the cloud call throws with the start of the line expected in the log.
  struct Case {
    std::function<void()> raise;
    std::string line;
  };
  const Case cases[] = {
      {[] { throw APIException("refused", 400); }, "Failed to update storage status: refused"},
      {[] { throw APIConnectionError("no route"); }, "Request to update storage status failed: no route"},
      {[] { throw tsg::utils::HttpError("reset"); }, "Request to update storage status failed: reset"},
      {[] { throw std::runtime_error("odd"); }, "Uncaught exception during request to update storage status!"},
  };
  // Replaces the report call alone, so that each case can throw its own kind of exception.
  struct RaisingCloud : FakeCloud {
    std::function<void()> raise;
    void update_storage_report(const std::string&, const nlohmann::json&) override { raise(); }
  };
  for (const auto& c : cases) {
    RaisingCloud cloud;
    cloud.raise = c.raise;
    // A new sink per case, attached to the report_test logger and removed before its records are
    // read, so lines of one case cannot be counted in the next.
    auto sink = std::make_shared<tsg::testing::CaptureSink>();
    add_sink(sink, "report_test");
    EXPECT_NO_THROW(tsg::utils::send_app_report(cloud, "st1", &get_logger("report_test"), {{"status", "LIVE"}}));
    remove_sink(sink);
    auto records = sink->from("report_test");
    ASSERT_EQ(records.size(), 1u) << c.line;
    EXPECT_EQ(records[0].level, Level::ERROR);
    // rfind with position 0 tests whether the message begins with the text; more may follow it,
    // such as details of the exception.
    EXPECT_EQ(records[0].message.rfind(c.line, 0), 0u) << records[0].message;
  }
}

TEST(LogListenerProcess, LogFoldersItMakesAreNotWritableByOthers) {
  auto dir = listener_dir("folder_modes");
  auto queue = LogQueue::create();
  // With no mask the folders get exactly the mode that the listener asks for. Under a usual mask,
  // a mode that is too open would be hidden.
  mode_t old = ::umask(0);  // the listener inherits it
  // The logs folder does not exist yet, so the listener has to make it as well as the st1 folder
  // inside.
  auto listener = tsg::utils::logging_listener_start(queue, {{"storage_id", "st1"}}, (dir / "logs").string());
  ::umask(old);
  setup_worker_logging(ProcessLoggingSettings{}, "main", queue.write_fd());
  // One record is enough for the storage log to be written; its presence is checked before the
  // folders are.
  get_logger("agent").info("one line");
  close_logging_queue_handler(true, std::chrono::seconds(10));
  set_worker_name("main");
  tsg::utils::logging_listener_stop(queue, *listener, std::chrono::milliseconds(200));
  ASSERT_TRUE(fs::exists(dir / "logs" / "st1" / "tarnel_storage_gateway.log"));
  for (const fs::path& folder : {dir / "logs", dir / "logs" / "st1"}) {
    struct stat st {};
    // lstat looks at the entry itself, so a link in place of a folder would not pass with its
    // target's mode.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so none of those may
    // be set either.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
  fs::remove_all(dir);
}
