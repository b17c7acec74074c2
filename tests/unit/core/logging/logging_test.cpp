// Line format, masking, helpers and file rotation of the logging module.
#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tsg::logging;

namespace {

using tsg::testing::lines_of;
using tsg::testing::read_file;
// Each test passes its own name, so the log files of one test stay out of the folder another one
// counts.
fs::path logging_dir(const std::string& name) { return tsg::testing::fresh_dir("tsg_logging", name); }




}  // namespace

TEST(LoggingFormat, RecordLineHasTheGatewayFormat) {
  Record r;
  // The 42 ms are added to a whole second, so the printed fraction must be exactly ".042". The
  // pattern below leaves date, hour and offset open, which keeps the test independent of the time
  // zone of the machine.
  r.created = Clock::from_time_t(1797261601) + std::chrono::milliseconds(42);
  r.level = Level::WARNING;
  r.worker_name = "scanner";
  r.process = 123;
  r.thread = 456;
  r.name = "agent";
  // The message holds the same colon that separates the fields, and it must come out unescaped at
  // the end of the line.
  r.message = "a: b";
  std::string line = format_record(r);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\[\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.042[+-]\d{4}\]:WARNING:scanner:123:456:agent:a: b)")))
      << line;
  // Record wire form keeps every field.
  r.diffed_files_log = true;
  // Comparing the formatted lines covers all printed fields at once. The two flags do not show in
  // the line, so they are checked on their own, one set and one left at its default.
  Record back = Record::from_wire(r.to_wire());
  EXPECT_EQ(format_record(back), line);
  EXPECT_TRUE(back.diffed_files_log);
  EXPECT_FALSE(back.process_monitor);
  EXPECT_THROW(Record::from_wire("{not json"), std::invalid_argument);
}

TEST(LoggingFormat, LevelNames) {
  EXPECT_STREQ(level_name(Level::CRITICAL), "CRITICAL");
  // Lookup by name accepts lower case, and an unknown name gives no value instead of a default
  // level.
  EXPECT_EQ(level_from_name("warning"), Level::WARNING);
  EXPECT_EQ(level_from_name("nope"), std::nullopt);
}

TEST(LoggingMasking, SecretsNeverSurvive) {
  struct Case {
    std::string in;
    std::string out;
  };
  // A URL loses its whole query, while a header or JSON field keeps its key and quoting and only
  // the value turns into ***. A nested credentials object is replaced as a whole, without quotes.
  // The last two cases guard against masking too much: a plain colon and a port number must stay.
  const Case cases[] = {
      {"GET https://bucket.s3.example.com/a/b.mov?X-Amz-Signature=abc123&X-Amz-Credential=AKIA done",
       "GET https://bucket.s3.example.com/a/b.mov done"},
      {"headers {'Auth-Token': 'tok-123', 'App-ID': 'app'}", "headers {'Auth-Token': '***', 'App-ID': 'app'}"},
      {"Auth-Token: tok-123", "Auth-Token: ***"},
      {R"({"auth_token": "tok-123", "x": 1})", R"({"auth_token": "***", "x": 1})"},
      {R"(answer {"upload_credentials": {"key": "K", "secret": "S"}, "id": "f"})",
       R"(answer {"upload_credentials": ***, "id": "f"})"},
      {"auth_token=tok-123 next", "auth_token=*** next"},
      {"Authorization: Bearer abc.def", "Authorization: ***"},
      {"'signature': 'zz'", "'signature': '***'"},
      {"nothing to hide: 5 files", "nothing to hide: 5 files"},
      {"url http://host:8080/path", "url http://host:8080/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_log_secrets(c.in), c.out) << c.in;
}

TEST(LoggingMasking, LoggerMasksBeforeAnySink) {
  struct Capture : Sink {
    std::vector<std::string> messages;
    void write(const Record& r) override { messages.push_back(r.message); }
  };
  auto capture = std::make_shared<Capture>();
  add_sink(capture, "masking_test");
  // The secret arrives as a format argument, so masking has to work on the finished message and
  // not on the format string.
  get_logger("masking_test").info("upload to {}", "https://x.example/o?sig=SECRET");
  remove_sink(capture);
  ASSERT_EQ(capture->messages.size(), 1u);
  EXPECT_EQ(capture->messages[0], "upload to https://x.example/o");
}

TEST(LoggingHelpers, RemoveUrlFields) {
  // The two URL fields hold a string and an array, so removal must depend on the key and not on
  // the type of the value.
  nlohmann::json answer = {{"id", "f1"}, {"upload_url", "https://u?sig=1"}, {"download_urls", {1}}, {"n", 2}};
  EXPECT_EQ(remove_url_fields(answer), (nlohmann::json{{"id", "f1"}, {"n", 2}}));
  EXPECT_EQ(remove_url_fields(nlohmann::json::object()), nlohmann::json::object());
}

TEST(LoggingHelpers, DiffedFilesBlockIsCutToTwentyLines) {
  std::string block;
  for (int i = 0; i < 30; ++i) block += fmt::format("line {}\n", i);
  std::string cut = truncate_diffed_files_message(block);
  auto lines = lines_of(cut);
  ASSERT_GE(lines.size(), 20u);
  EXPECT_EQ(lines[19], "line 19");
  EXPECT_NE(cut.find("\n\n ... log truncated ...\n\n"), std::string::npos);
  EXPECT_EQ(cut.find("line 20"), std::string::npos);
  // Three lines without a final newline are under the limit and come back unchanged, with no
  // newline added.
  std::string short_block = "a\nb\nc";
  EXPECT_EQ(truncate_diffed_files_message(short_block), short_block);
}

TEST(LoggingHelpers, ProcessMonitorAdapterMarksRecords) {
  struct Capture : Sink {
    std::vector<Record> records;
    void write(const Record& r) override { records.push_back(r); }
  };
  auto capture = std::make_shared<Capture>();
  // The filter belongs to the sink and not to the logger. "plain line" still goes through the
  // logger, but it is not captured, which leaves two records out of three calls.
  capture->set_filter(process_monitor_log_filter);
  add_sink(capture, "pm_test");
  const auto& log = get_logger("pm_test");
  // The adapter puts the given process id 77 into the prefix, whereas the exception helper below
  // uses the id of the running process.
  ProcessMonitorLoggingAdapter(log, 77).info("{}:Subprocess started", "scanner");
  log.info("plain line");
  log_unhandled_exception(&log, std::runtime_error("boom"));
  remove_sink(capture);
  ASSERT_EQ(capture->records.size(), 2u);
  EXPECT_EQ(capture->records[0].message, "process_monitor:77:scanner:Subprocess started");
  EXPECT_EQ(capture->records[1].message, fmt::format("process_monitor:{}:Process exit. Caught \"boom\"", ::getpid()));
  EXPECT_EQ(capture->records[1].level, Level::ERROR);
}

TEST(LoggingHelpers, DisableLoggingSilencesEveryLevel) {
  const auto& log = get_logger("disable_test");
  {
    // Silencing lasts as long as this object lives. The inner block ends it, so the check after
    // the block sees the logger enabled again.
    DisableLogging off;
    EXPECT_FALSE(log.enabled_for(Level::CRITICAL));
  }
  EXPECT_TRUE(log.enabled_for(Level::ERROR));
}

TEST(LoggingRotation, SizeRotationKeepsBackupCount) {
  auto dir = logging_dir("size");
  // The folder "sub" does not exist yet; the sink has to create it before it opens the file.
  auto path = (dir / "sub" / "app.log").string();
  {
    // Each formatted line is over 50 bytes, so a hundred of them need more than 5000 bytes. The
    // current file and two backups hold less than 3000, so the oldest lines are discarded and ".3"
    // must not appear.
    RotatingFileSink sink(path, 1000, 2);
    for (int i = 0; i < 100; ++i) sink.handle(make_record(Level::INFO, "t", fmt::format("line {:03}", i)));
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  // The strict bound means that rollover happens before a write that would reach the limit, not
  // after it.
  for (auto p : {path, path + ".1", path + ".2"}) EXPECT_LT(fs::file_size(p), 1000u) << p;
  // The newest line is in the current file, the ones before it in ".1".
  EXPECT_NE(read_file(path).find("line 099"), std::string::npos);
  auto older = lines_of(read_file(path + ".1"));
  auto current = lines_of(read_file(path));
  ASSERT_FALSE(older.empty());
  ASSERT_FALSE(current.empty());
  auto number = [](const std::string& line) { return std::stoi(line.substr(line.rfind(' ') + 1)); };
  // The last number in ".1" and the first in the current file are neighbours, so no record is lost
  // or written twice at the rollover.
  EXPECT_EQ(number(older.back()) + 1, number(current.front()));
  fs::remove_all(dir);
}

TEST(LoggingRotation, TimedRotationNamesFilesByPeriodAndDeletesOldOnes) {
  auto dir = logging_dir("timed");
  auto path = (dir / "tarnel_storage_gateway.log").string();
  auto now = Clock::now();
  // The lambda holds a reference to now, so changing the variable moves the time the sink sees
  // without any waiting.
  auto clock = [&now] { return now; };
  {
    TimedRotatingFileSink sink(path, std::chrono::minutes(15), 2, true, clock);
    auto start = now;
    for (int period = 0; period < 4; ++period) {
      sink.handle(make_record(Level::INFO, "t", fmt::format("period {}", period)));
      // A step of 16 minutes is longer than the 15 minute period, so each record starts a new one.
      // Records fall at 0, 16, 32 and 48 minutes and the block below at 64, which makes four
      // rotations. The steps also keep the names apart, as these are only exact to the minute.
      now += std::chrono::minutes(16);
    }
    // A scan state block is cut in the file.
    std::string block;
    for (int i = 0; i < 30; ++i) block += fmt::format("f{}\n", i);
    Record r = make_record(Level::INFO, "t", block);
    // The flag marks the record as a scan state block. Its 30 lines run from f0 to f29, so f25
    // lies beyond the twenty that are kept.
    r.diffed_files_log = true;
    sink.handle(r);
    (void)start;
  }
  std::vector<std::string> rotated;
  for (auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "tarnel_storage_gateway.log") rotated.push_back(name);
  }
  ASSERT_EQ(rotated.size(), 2u);  // four periods ended, two kept
  for (const auto& name : rotated) {
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(tarnel_storage_gateway\.log\.\d{4}-\d{2}-\d{2}_\d{2}-\d{2})")))
        << name;
  }
  std::string current = read_file(path);
  EXPECT_NE(current.find("... log truncated ..."), std::string::npos);
  EXPECT_EQ(current.find("f25"), std::string::npos);
  fs::remove_all(dir);
}

TEST(LoggingRotation, UnopenableFileThrows) {
  auto dir = logging_dir("bad");
  // A directory at the log path makes the open fail even for root, which a file without write
  // permission would not. The constructor itself must throw, before any record is written.
  fs::create_directories(dir / "is_a_dir.log");
  EXPECT_THROW(RotatingFileSink((dir / "is_a_dir.log").string(), 100, 1), std::system_error);
  fs::remove_all(dir);
}

TEST(LoggingHelpers, ScanStateBlockListsInOrderSortedByFolderAndName) {
  DiffedFiles lists;
  // The missing files are given out of order and before the found ones; the text must sort them
  // and still list found files first.
  lists.missing_files = {"/b/z.mov", "/a/y.mov"};
  lists.found_files = {"/c/x.mov"};
  lists.skipped_files = {skipped_file_line("/d/w.mov", "locked", "2026-12-14 10:00:00")};
  struct Capture : Sink {
    std::vector<Record> records;
    void write(const Record& r) override { records.push_back(r); }
  };
  auto capture = std::make_shared<Capture>();
  add_sink(capture, "scan_block_test");
  // With no count given, the number in the heading is the size of the list, here 1. The text that
  // is returned is also logged, as a single flagged record.
  std::string text = format_diffed_files(&get_logger("scan_block_test"), Level::INFO, std::nullopt, lists);
  remove_sink(capture);
  EXPECT_EQ(text,
            "diffed_files:\n\n"
            "Found files(1):\n/c/x.mov\n\n"
            "Missing files(2):\n/a/y.mov\n/b/z.mov\n\n"
            "Skipped files(1):\n/d/w.mov (reason: locked, skipped at: 2026-12-14 10:00:00)\n\n");
  ASSERT_EQ(capture->records.size(), 1u);
  EXPECT_TRUE(capture->records[0].diffed_files_log);
  // A null logger is allowed and the text is still returned. The given 7 replaces the real count
  // of 1, and the heading starts at 15 because "diffed_files:" has 13 characters and two newlines
  // follow.
  EXPECT_EQ(format_diffed_files(nullptr, Level::INFO, 7, lists).find("Found files(7):"), 15u);
}

TEST(LoggingHelpers, GrowingFileLine) {
  auto now = Clock::now();
  EXPECT_EQ(growing_file_line("/a.mov", now - std::chrono::minutes(10), now), "/a.mov (Last modified 600 seconds ago)");
  // A file changed 25 hours ago is shown with a date instead of an age in seconds. Only the shape
  // is matched, since the value depends on the current time.
  std::string old = growing_file_line("/a.mov", now - std::chrono::hours(25), now);
  EXPECT_TRUE(std::regex_match(old, std::regex(R"(/a\.mov \(Last modified \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\))")))
      << old;
  EXPECT_EQ(growing_file_line("/a.mov", std::nullopt, now), "/a.mov");
}

TEST(LoggingHelpers, FileLoggerAdapterPrefix) {
  FileLoggerAdapter adapter(get_logger("adapter_test"), "f1", "dir/100%.mov");
  // The percent sign is dropped from the quoted path: "100%.mov" turns into "100.mov".
  EXPECT_EQ(adapter.prefix(), "0.00:f1:\"dir/100.mov\":");
}

namespace {
mode_t mode_of(const fs::path& p) {
  // The struct starts zeroed, so a failing lstat gives mode 0, which no expected value matches.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  // The mask removes the file type bits: a folder with 040755 gives 0755. Setuid, setgid and
  // sticky bits stay visible.
  return st.st_mode & 07777;
}

// Every message on the read end until every writer has closed it.
std::vector<std::string> read_all_items(int fd) {
  std::vector<std::string> items;
  // One recv returns one whole message on this socket type, and whatever does not fit the buffer
  // is lost. One MiB is well above the 200 KiB limit on an encoded record.
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the write end is closed; an error other than an interruption ends the loop
    // as well.
    if (n <= 0) return items;
    items.emplace_back(buffer.data(), static_cast<size_t>(n));
  }
}
}  // namespace

// The wire limit holds for the encoded item, whatever escaping the message needs.
TEST(LoggingQueue, OversizedMessageIsCutToTheWireLimitAfterEncoding) {
  constexpr std::size_t kWireLimit = 200 * 1024;  // the queue's limit on one encoded record
  struct Case {
    const char* what;
    std::string message;
  };
  const Case cases[] = {
      {"plain", std::string(300 * 1024, 'x')},
      {"control characters", std::string(300 * 1024, '\x01')},
      {"quotes", std::string(300 * 1024, '"')},
      {"two-byte characters", [] {
         std::string s;
         for (int i = 0; i < 150 * 1024; ++i) s += "\xc3\xa9";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    Record r = make_record(Level::INFO, "t", "");
    r.message = c.message;
    std::string wire = r.to_wire();
    EXPECT_LE(wire.size(), kWireLimit) << c.what;
    Record back = Record::from_wire(wire);
    const std::string marker = " ... (truncated)";
    // This must stop the test, because the subtractions below would wrap around for a shorter
    // message.
    ASSERT_GT(back.message.size(), marker.size()) << c.what;
    EXPECT_EQ(back.message.substr(back.message.size() - marker.size()), marker) << c.what;
    std::string kept = back.message.substr(0, back.message.size() - marker.size());
    // What is kept must be an exact prefix of the original. A cut in the middle of a two-byte
    // character or of an escape would show up here.
    EXPECT_EQ(c.message.compare(0, kept.size(), kept), 0) << c.what;
    // Most of the room is used.
    EXPECT_GT(wire.size(), kWireLimit / 2) << c.what;
  }
  Record small = make_record(Level::INFO, "t", "a \"quoted\"\tline");
  EXPECT_EQ(Record::from_wire(small.to_wire()).message, small.message);
}

// A record the queue cannot carry is dropped and counted; logging goes on and
// the count reaches the queue once it has drained.
TEST(LoggingQueue, RecordTooLargeForTheQueueIsDroppedAndCounted) {
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so each item read is one encoded record.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  int small = 8192;  // the kernel doubles it: messages above about 16 KiB do not fit
  ASSERT_EQ(::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<std::string> items;
  // The reader has to run while records are sent, or the small buffer would fill up. It alone
  // writes to items until the join, so no lock is needed.
  std::thread reader([&] { items = read_all_items(fds[0]); });

  setup_worker_logging(ProcessLoggingSettings{}, "w", fds[1]);
  const auto& log = get_logger("queue_test");
  log.info("before");
  // 60000 characters stay below the 200 KiB wire limit, so the message is not shortened, yet they
  // exceed the roughly 16 KiB the socket takes.
  for (int i = 0; i < 3; ++i) log.info("big {} {}", i, std::string(60000, 'x'));
  log.info("after");
  // This comes before the write end is closed, because waiting records, the drop notice and the
  // stop text still have to go through it.
  close_logging_queue_handler(true, std::chrono::seconds(30));
  set_worker_name("main");
  ::close(fds[1]);
  // The reader only finishes once the write end is closed, so joining before that close would
  // hang.
  reader.join();
  ::close(fds[0]);

  std::vector<std::string> messages;
  bool stop_marker = false;
  for (const auto& item : items) {
    auto j = nlohmann::json::parse(item);
    // The "k" field tells the kinds of item apart: "t" carries plain text in "x", and "r" is a
    // record that from_wire can read.
    if (j.value("k", "") == "t") stop_marker |= j.value("x", "").find("stop sending logs") != std::string::npos;
    if (j.value("k", "") == "r") messages.push_back(Record::from_wire(item).message);
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "before"), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "after"), messages.end());
  EXPECT_TRUE(stop_marker);
  // The drops may be reported in one notice or spread over several, for example 1 and then 2, so
  // the numbers are added up.
  int dropped = 0;
  const std::regex notice(R"((\d+) log records? dropped: too large for the log queue)");
  for (const auto& m : messages) {
    EXPECT_EQ(m.find("big "), std::string::npos);
    std::smatch match;
    if (std::regex_search(m, match, notice)) dropped += std::stoi(match[1]);
  }
  EXPECT_EQ(dropped, 3);
}

TEST(LoggingRotation, LogFileFoldersAreMadeReadableButNotWritableByOthers) {
  auto dir = logging_dir("folders");
  // With an empty umask the expected 0755 can only come from the mode the sinks ask for. The mask
  // applies to the whole process, so it is put back right after the folders are made.
  mode_t old = ::umask(0);
  {
    RotatingFileSink sized((dir / "sized" / "sub" / "a.log").string(), 1000, 1);
    TimedRotatingFileSink timed((dir / "timed" / "sub" / "b.log").string(), std::chrono::minutes(15), 1);
  }
  ::umask(old);
  for (const char* folder : {"sized", "sized/sub", "timed", "timed/sub"}) {
    EXPECT_EQ(mode_of(dir / folder), 0755u) << folder;
  }
  fs::remove_all(dir);
}

// No child inherits the log queue or a log file by accident.
TEST(LoggingQueue, QueueAndLogFileDescriptorsAreCloseOnExec) {
  auto dir = logging_dir("cloexec");
  auto queue = LogQueue::create();
  RotatingFileSink sized((dir / "a.log").string(), 1000, 1);
  TimedRotatingFileSink timed((dir / "b.log").string(), std::chrono::minutes(15), 1);
  auto close_on_exec = [](int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; };
  EXPECT_TRUE(close_on_exec(queue.read_fd()));
  EXPECT_TRUE(close_on_exec(queue.write_fd()));
  // The count keeps the loop honest: if no descriptor pointed into the folder, nothing would be
  // checked and the test would still pass.
  int log_files = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // Not every descriptor link has to be readable, so a failure skips the entry instead of
    // throwing.
    std::error_code ec;
    auto target = fs::read_symlink(entry.path(), ec);
    if (ec || target.parent_path() != dir) continue;
    ++log_files;
    EXPECT_TRUE(close_on_exec(std::stoi(entry.path().filename().string()))) << target;
  }
  EXPECT_EQ(log_files, 2);
  fs::remove_all(dir);
}
