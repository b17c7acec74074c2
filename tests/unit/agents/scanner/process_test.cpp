// Scanner processes: failure marker, scanner status of a pass against the
// cloud fake, mount monitor, skipped-path expiry, stuck transferring rows,
// maintenance schedule and the pass time.
#include "agents/scanner/process.h"

#include "core/constants.h"
#include "agents/scanner/scanner_fixture.h"
#include "platform/process_child.h"
#include "platform/process_pipe.h"
#include "db/shared_cache.h"

#include <gtest/gtest.h>

using nlohmann::json;

namespace tsg::testing {
namespace {

// The parse result is dereferenced unchecked, so pass only text that parse_datetime accepts.
DateTime at(const std::string& text) { return *parse_datetime(text); }

class ScannerProcessTest : public ScannerCloudTest {
 protected:
  void SetUp() override {
    ScannerCloudTest::SetUp();
    // The clocks are shared by the whole process. They are reset here and in TearDown, since a
    // test's replacement refers to that test's local variables.
    agent::scanner_clocks().reset();
  }
  void TearDown() override {
    agent::scanner_clocks().reset();
    ScannerTest::TearDown();
  }

  // A scanner whose cloud calls go to the fake, over a storage record of the
  // given status and settings in the fake.
  agent::ScannerAgent& make_process(json settings = json::object(), const std::string& status = "INACTIVE",
                                    const std::string& purpose = "FILES") {
    // Scanning is on unless the test says otherwise, so the case with scan off can pass its own
    // false.
    if (!settings.contains("scan")) settings["scan"] = true;
    agent::ScannerAgent& s = make_scanner(settings);
    agent::install_scanner_status_hooks();
    json record = {{"id", HELPER_STORAGE_ID}, {"name", "gw"},           {"method", "FILE"},
                   {"purpose", purpose},      {"scanner_status", status}, {"settings", settings}};
    fake_->seed({{"storages", json::array({record})}});
    auto api = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits of the API client return at once, so a request that is tried again does not slow the
    // test.
    api->sleeper = [](double) {};
    s.API = api;
    s.cloud = agent::make_cloud(*s.config, api);
    // The scanner's own copy of the record has to agree with the one seeded in the fake, as the
    // purpose and the settings are put in both.
    s.storage_data["purpose"] = purpose;
    s.storage_data["settings"] = settings;
    auto& st = agent::scanner_process_state(s);
    // The status thread is tested on its own; here it stays quiet.
    st.status_cloud = [] { return std::make_shared<NoCloud>(); };
    return s;
  }

  // Non-empty statuses sent to the fake, in order.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests("gateway/status/")) {
      const auto& body = r["body"];
      if (body.is_object() && body.value("status", std::string()) != "") out.push_back(body["status"]);
    }
    return out;
  }
  bool marker() { return utils::get_cache_record(constants::FAILED_SCANNER_STATUS_CACHE_KEY).has_value(); }
};

// The failure is marked at 10:00:00. At 10:01:00, 60 s later, ACTIVE is held back and the marker
// stays; at 10:02:30 the two minutes are over, ACTIVE is sent and the marker is deleted.
TEST_F(ScannerProcessTest, FailureMarkerHoldsActiveForTwoMinutes) {
  agent::ScannerAgent& s = make_process({}, "ACTIVE");
  DateTime now = at("2026-03-01 10:00:00");
  agent::scanner_clocks().utc = [&] { return now; };

  json storage = s.cloud->get_storage(HELPER_STORAGE_ID);
  s.update_scanner_status_to_failing(storage);
  EXPECT_EQ(statuses(), std::vector<std::string>{"FAILING"});
  ASSERT_TRUE(marker());

  now = at("2026-03-01 10:01:00");
  s.update_scanner_status_to_active(storage);
  EXPECT_EQ(statuses(), std::vector<std::string>{"FAILING"});
  EXPECT_TRUE(marker());

  now = at("2026-03-01 10:02:30");
  s.update_scanner_status_to_active(storage);
  EXPECT_EQ(statuses(), (std::vector<std::string>{"FAILING", "ACTIVE"}));
  EXPECT_FALSE(marker());
}

// If the cloud refuses the FAILING request, the marker must go too; otherwise it would hold back
// ACTIVE for a failure the cloud never recorded.
TEST_F(ScannerProcessTest, FailedFailingRequestDeletesTheMarker) {
  agent::ScannerAgent& s = make_process({}, "ACTIVE");
  json storage = s.cloud->get_storage(HELPER_STORAGE_ID);
  fake_->add_fault({{"method", "PUT"}, {"path", "gateway/status/"}, {"status", 400}});
  s.update_scanner_status_to_failing(storage);
  EXPECT_FALSE(marker());
  EXPECT_EQ(storage["scanner_status"], "ACTIVE");
}

// Status of one pass (two passes for the switched-off scan), by case.
TEST_F(ScannerProcessTest, PassStatusTable) {
  struct Case {
    std::string name;
    std::string purpose;
    json settings;
    bool with_file;
    unsigned long long free_space;
    int passes;
    std::vector<std::string> expected;
    // Whether the passes are to leave rows, which shows if the tree was walked at all.
    bool walks;
  };
  // With little space the status is FAILING, sent once over two passes, and the tree is still
  // walked. Empty scan directories send ACTIVE first and INACTIVE after it, and leave no rows.
  const std::vector<Case> cases = {
      {"exports", "EXPORTS", json::object(), true, 1ull << 40, 2, {}, false},
      // INACTIVE once: the second pass finds it recorded.
      {"scan off", "FILES", {{"scan", false}}, true, 1ull << 40, 2, {"INACTIVE"}, false},
      {"empty scan directories", "FILES", json::object(), false, 1ull << 40, 1, {"ACTIVE", "INACTIVE"}, false},
      {"little space", "FILES", json::object(), true, 1024, 2, {"FAILING"}, true},
      {"normal", "FILES", json::object(), true, 1ull << 40, 1, {"ACTIVE"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty path names the mount point, so each case starts with an empty tree.
    remove("");
    mkdir("");
    if (c.with_file) write("a/clip.mov");
    agent::ScannerAgent& s = make_process(c.settings, c.name == "scan off" ? "ACTIVE" : "INACTIVE", c.purpose);
    // The case with little space leaves a failure marker behind. Kept, it would hold back the
    // ACTIVE that the next case expects.
    utils::delete_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
    s.local_transcoding = true;
    agent::scanner_process_state(s).free_space = [&c] { return c.free_space; };
    fake_->clear_requests();
    for (int i = 0; i < c.passes; ++i) s.scan_folder();
    EXPECT_EQ(statuses(), c.expected);
    EXPECT_EQ(!rows().empty(), c.walks);
    if (c.walks) {
      EXPECT_EQ(agent::main_report_properties().get("last_scan_time"), 1);
    }
    s.set_stop_event();
    // The scanner goes first, then the databases are unbound, so that the next make_process can
    // start with fresh ones.
    scanner_.reset();
    for (auto& record : tsg::databases) record.db().unbind();
  }
}

TEST_F(ScannerProcessTest, ErrorInAPassSetsFailingAndEndsTheProcess) {
  agent::ScannerAgent& s = make_process({}, "ACTIVE");
  // The wrapper sends the status and then throws the same error on, so the caller still sees it
  // and the process can end.
  EXPECT_THROW(s.update_storage_scanner_status_on_exception([] { throw std::runtime_error("disk gone"); }),
               std::runtime_error);
  EXPECT_EQ(statuses(), std::vector<std::string>{"FAILING"});
  EXPECT_TRUE(logged("set scanner status to failing on unhandled exception: disk gone"));
  // An agent stop passes through without a status.
  fake_->clear_requests();
  EXPECT_THROW(s.update_storage_scanner_status_on_exception([] { throw agent::StopAgent("stop"); }),
               agent::StopAgent);
  EXPECT_TRUE(statuses().empty());
}

TEST_F(ScannerProcessTest, StopCallbackSetsInactiveAndBacksUpOnce) {
  write("a/clip.mov");
  agent::ScannerAgent& s = make_process({}, "ACTIVE");
  // The second call must send nothing more: the expected list has a single INACTIVE.
  s.on_scanner_terminate();
  s.on_scanner_terminate();
  EXPECT_EQ(statuses(), std::vector<std::string>{"INACTIVE"});
  EXPECT_TRUE(std::filesystem::exists(s.db_location + ".backup")) << s.db_location;
}

TEST_F(ScannerProcessTest, BadScanIntervalStopsTheScannerAsFailing) {
  // The null stands for a missing setting. A text and a fraction are refused as well.
  for (const json& value : {json(), json("sixty"), json(2.5)}) {
    json settings = {{"scan", true}};
    if (!value.is_null()) settings["scan_interval_seconds"] = value;
    agent::ScannerAgent& s = make_process(settings, "ACTIVE");
    fake_->clear_requests();
    // The exit arrives as an exception, so the test can go on and look at the status sent before
    // it.
    EXPECT_THROW(s.start_scanner(), utils::ProcessExit);
    EXPECT_EQ(statuses(), std::vector<std::string>{"FAILING"});
    EXPECT_TRUE(logged("'scan_interval_seconds'"));
    scanner_.reset();
    for (auto& record : tsg::databases) record.db().unbind();
  }
}

TEST_F(ScannerProcessTest, StatusThreadSendsActiveFailingOrKeepAlive) {
  struct Case {
    std::string recorded;
    bool idle;
    std::string sent;
  };
  // A status is sent only where it changes something: working but recorded INACTIVE gives ACTIVE,
  // idle but recorded ACTIVE gives FAILING. Where the two agree, an empty status goes out as a
  // sign of life.
  for (const auto& c : std::vector<Case>{{"INACTIVE", false, "ACTIVE"},
                                         {"ACTIVE", true, "FAILING"},
                                         {"INACTIVE", true, ""},
                                         {"ACTIVE", false, ""}}) {
    SCOPED_TRACE(c.recorded + (c.idle ? " idle" : ""));
    agent::ScannerAgent& s = make_process({}, c.recorded);
    utils::delete_cache_value(constants::FAILED_SCANNER_STATUS_CACHE_KEY);
    fake_->clear_requests();
    agent::Event stop, idle;
    if (c.idle) idle.set();
    int steps = 0;
    agent::update_storage_last_scanned_date(stop, HELPER_STORAGE_ID, *s.cloud, idle, [&](double) {
      ++steps;
      return true;  // leave after the first step
    });
    auto sent = fake_->requests("gateway/status/");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"]["status"], c.sent);
    // Only FAILING leaves the marker that later delays ACTIVE.
    EXPECT_EQ(marker(), c.sent == "FAILING");
    EXPECT_EQ(steps, 1);
    scanner_.reset();
    for (auto& record : tsg::databases) record.db().unbind();
  }
}

TEST_F(ScannerProcessTest, MountMonitorSendsOneActionPerChange) {
  write("a/one.mov");
  write("b/two.mov");
  agent::ScannerAgent& s = make_process({{"scan_directories", json::array({"a", "b"})}});
  add_file("a", "one.mov");
  add_file("b", "two.mov");
  auto [ours, theirs] = utils::PipeConnection::create_pair();
  // A plain pointer to a local object, so it has to be cleared again before the test returns.
  s.pipe_connection = &ours;
  auto& st = agent::scanner_process_state(s);
  const std::string a = mnt() + "/a", b = mnt() + "/b";
  st.handlers.push_back(std::make_unique<agent::ScanDirectoryHandler>(a, true));
  st.handlers.push_back(std::make_unique<agent::ScanDirectoryHandler>(b, true));
  // poll(0) does not wait, so this takes what has been sent so far and stops.
  auto drain = [&theirs = theirs] {
    std::vector<utils::PipeMessage> out;
    while (theirs.poll(0)) out.push_back(theirs.recv());
    return out;
  };

  // Emptying the folder is enough to count as unmounted. The second check finds the same state and
  // sends nothing.
  remove("a/one.mov");
  ASSERT_TRUE(s.check_scan_directories_mounts());
  ASSERT_TRUE(s.check_scan_directories_mounts());
  auto sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].action, "update_mounted_scan_directories");
  EXPECT_EQ(sent[0].reason, a + " - inaccessible/empty");
  // The payload lists all directories still mounted, not just the one that changed.
  EXPECT_EQ((*sent[0].payload)["mounted_scan_directories"], json::array({b}));
  EXPECT_FALSE(st.handlers[0]->is_mounted());

  write("a/one.mov");
  ASSERT_TRUE(s.check_scan_directories_mounts());
  ASSERT_TRUE(s.check_scan_directories_mounts());
  sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reason, a + " - accessible");
  EXPECT_EQ((*sent[0].payload)["mounted_scan_directories"], json::array({a, b}));
  EXPECT_TRUE(st.handlers[0]->is_mounted());
  s.pipe_connection = nullptr;
}

TEST_F(ScannerProcessTest, SkippedPathsExpire) {
  agent::ScannerAgent& s = make_process();
  mkdir("kept");
  DateTime now = at("2026-03-02 12:00:00");
  agent::scanner_clocks().utc = [&] { return now; };
  struct Entry {
    std::string dir, name;
    int64_t reason;
    std::string skipped_at;
    bool stays;
  };
  // Seen from 12:00 on 2 March, fresh.mov is one hour old and stays, while old.mov is 24 hours and
  // one minute old and goes. x.mov goes because its folder does not exist. r1 and r2 go because
  // their reasons apply only with the sidecar setting on, which the last argument gives.
  const std::vector<Entry> entries = {
      {"kept", "fresh.mov", 3, "2026-03-02 11:00:00", true},
      {"kept", "old.mov", 3, "2026-03-01 11:59:00", false},
      {"gone", "x.mov", 3, "2026-03-02 11:00:00", false},
      {"kept", "r1.mov", 1, "2026-03-02 11:00:00", false},
      {"kept", "r2.mov", 2, "2026-03-02 11:00:00", false},
  };
  for (const auto& e : entries) {
    SkippedFilePathModel row;
    row.directory_path = e.dir;
    row.filename = e.name;
    row.reason = e.reason;
    row.skipped_at = at(e.skipped_at);
    db.atomic_save(row);
  }
  s.handle_skipped_files(mnt(), [] { return false; }, false);
  // All five rows are counted, although four of them are deleted in the same call.
  EXPECT_EQ(agent::main_report_properties().get("skipped_files_count"), 5);
  std::set<std::string> left;
  for (const auto& r : db.select<SkippedFilePathModel>("")) left.insert(r.filename);
  EXPECT_EQ(left, std::set<std::string>{"fresh.mov"});
  EXPECT_TRUE(logged("skipped ingest:kept/fresh.mov:"));

  // With the sidecar setting on, reasons 1 and 2 stay.
  for (const auto& name : {"r1.mov", "r2.mov"}) {
    SkippedFilePathModel row;
    row.directory_path = "kept";
    row.filename = name;
    row.reason = std::string(name) == "r1.mov" ? 1 : 2;
    row.skipped_at = at("2026-03-02 11:00:00");
    db.atomic_save(row);
  }
  s.handle_skipped_files(mnt(), [] { return false; }, true);
  // fresh.mov from before, plus r1.mov and r2.mov.
  EXPECT_EQ(db.select<SkippedFilePathModel>("").size(), 3u);
  EXPECT_THROW(s.handle_skipped_files(mnt(), [] { return true; }, true), agent::StopAgent);
}

TEST_F(ScannerProcessTest, StuckTransferringRowsOnlyQueueFilesThatAreGone) {
  agent::ScannerAgent& s = make_process();
  write("d/present.mov");
  write("d/unreadable.mov");
  mkdir("d/sub");
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"present.mov", "FILE"}, {"unreadable.mov", "FILE"}, {"gone.mov", "FILE"}, {"gonedir", "DIRECTORY"}}) {
    FileModel f;
    f.directory_path = "d";
    f.filename = name;
    f.file_type = type;
    f.transferring = true;
    f.transferring_agent_name = "scanner";
    db_files.atomic_save(f);
  }
  auto& st = agent::scanner_process_state(s);
  st.file_access = [this](const std::string& path) {
    using A = agent::ScannerProcessState::FileAccess;
    // Reported by the stub instead of set through file permissions, which would not stop a root
    // user from reading.
    if (path.ends_with("unreadable.mov")) return A::UNREADABLE;
    return std::filesystem::exists(path) ? A::READABLE : A::GONE;
  };
  s.handle_stuck_transferring_files();
  // Only a file known to be gone is queued. The unreadable one may still exist and keeps its row,
  // and the missing folder is only logged.
  EXPECT_EQ(queue(), std::set<std::string>{"d:gone.mov:FILE"});
  EXPECT_TRUE(row("d", "unreadable.mov")->transferring);
  EXPECT_TRUE(logged("Transferring folder is missing or cannot be accessed"));

  // At most once per 60 s.
  double now = 1000;
  agent::scanner_clocks().monotonic = [&] { return now; };
  // 30 s after the last check the call does nothing, although present.mov is gone by now. After 31
  // s more, 61 in all, it runs and queues the file.
  st.last_stuck_check = now - 30;
  remove("d/present.mov");
  s.handle_stuck_transferring_files();
  EXPECT_EQ(queue(), std::set<std::string>{"d:gone.mov:FILE"});
  now += 31;
  s.handle_stuck_transferring_files();
  EXPECT_EQ(queue(), (std::set<std::string>{"d:gone.mov:FILE", "d:present.mov:FILE"}));
}

TEST_F(ScannerProcessTest, MaintenanceRunsOnTheFirstPassAndOnceANight) {
  agent::ScannerAgent& s = make_process();
  std::tm now{};
  // std::tm counts years from 1900 and months from 0, so this is 1 March 2026.
  now.tm_year = 126;
  now.tm_mon = 2;
  now.tm_mday = 1;
  now.tm_hour = 14;
  agent::scanner_clocks().local = [&] { return now; };
  auto& st = agent::scanner_process_state(s);
  // The first call runs at 14 o'clock, outside the night hours. Later calls need both a new day
  // and an hour before 6.
  s.run_database_vacuum_and_reindex();
  EXPECT_EQ(st.maintenance_runs, 1);
  s.run_database_vacuum_and_reindex();
  now.tm_mday = 2;
  now.tm_hour = 9;  // next day, but after 6 o'clock
  s.run_database_vacuum_and_reindex();
  EXPECT_EQ(st.maintenance_runs, 1);
  // 3 o'clock on the new day meets both conditions; the call after it is in the same night and
  // does nothing.
  now.tm_hour = 3;
  s.run_database_vacuum_and_reindex();
  s.run_database_vacuum_and_reindex();
  EXPECT_EQ(st.maintenance_runs, 2);
}

TEST_F(ScannerProcessTest, ShortPassStoresOneSecond) {
  write("a/clip.mov");
  agent::ScannerAgent& s = make_process({}, "ACTIVE");
  // The stuck-row check has run just now; the clock moves 0.4 s between the
  // readings around the walk.
  double now = 50;
  auto& st = agent::scanner_process_state(s);
  st.last_stuck_check = now;
  // Each reading returns the current value and then moves on by 0.4 s.
  agent::scanner_clocks().monotonic = [&] {
    double t = now;
    now += 0.4;
    return t;
  };
  s.scan_folder();
  // Unchanged, so the stuck-row check was left out and took no reading of its own.
  EXPECT_EQ(*st.last_stuck_check, 50);
  // A pass shorter than a second is stored as 1, not 0. For the missing files limit, 0 does not
  // count as a quick pass and would keep the limit in force.
  EXPECT_EQ(agent::main_report_properties().get("last_scan_time"), 1);
}

}  // namespace
}  // namespace tsg::testing
