// The file monitor: the growing rule (injected clock and file facts), the
// completeness of the growing walk, and the closing of files against the
// cloud fake with recording stand-ins for the modules that come later.
#include "agents/file_monitor/file_monitor.h"
#include "agents/lucidlink_instances.h"

#include "agents/helpers_fixture.h"
#include "core/constants.h"
#include "core/files.h"
#include "db/progress_recorder.h"

#include <fstream>
#include <map>

namespace tsg::testing {
namespace {

using nlohmann::json;

// The local and the remote file share one file set and differ in storage, status and size: 100
// bytes OPEN against 999 bytes CLOSED.
const std::string MONITORED_ASSET = "0f6a3c2e-0000-4000-8000-000000000001";
const std::string VERSION = "0f6a3c2e-0000-4000-8000-000000000002";
const std::string FORMAT = "0f6a3c2e-0000-4000-8000-000000000003";
const std::string FILE_SET = "0f6a3c2e-0000-4000-8000-000000000004";
const std::string LOCAL_FILE = "0f6a3c2e-0000-4000-8000-000000000005";
const std::string REMOTE_FILE = "0f6a3c2e-0000-4000-8000-000000000006";
const DateTime T0 = *parse_datetime("2026-03-01 12:00:00");

// Negative values give times before T0, so at(-10) is 11:59:50. Fractions are kept down to the
// microsecond.
DateTime at(double seconds) {
  return T0 + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// File facts by absolute path; a path without facts is missing. Counts the
// stat calls per path.
struct FakeFiles {
  struct Facts {
    long long size;
    DateTime mtime;
  };
  // Keys must be spelled exactly as the path the monitor passes to stat, which is what the abs
  // helper of the fixture builds.
  std::map<std::string, Facts> facts;
  std::map<std::string, int> stats;
  // Paths in the order they were asked for, with repeats and missing files included. The walk test
  // derives its processing order from this.
  std::vector<std::string> order;
  // The returned operations point back to this object, so it must outlive the scope that installs
  // them. Tests declare it before ScopedFileSystemOps, which is therefore destroyed first.
  // Everything except stat keeps its default behaviour.
  utils::FileSystemOps ops() {
    utils::FileSystemOps o = utils::default_file_system_ops();
    o.stat = [this](const std::string& path, utils::RawFileFacts& out) {
      ++stats[path];
      order.push_back(path);
      auto it = facts.find(path);
      // A missing file is reported as a negative errno value, not by an exception.
      if (it == facts.end()) return -ENOENT;
      out.size = it->second.size;
      out.m_time = std::chrono::duration<double>(it->second.mtime.time_since_epoch()).count();
      out.c_time = out.m_time;
      return 0;
    };
    return o;
  }
};

// Fixture around one asset whose version is DRAFT and whose local file is OPEN, so a finished
// closing shows as a change to ACTIVE and CLOSED. The clock is the member now, which tests move by
// hand between passes.
class FileMonitorTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    std::filesystem::create_directories(dir / "mnt" / "media");
    // The local size of 100 equals the default of growing_row. The remote 999 differs on purpose
    // and matters only to a case that links the row to that file.
    fake_->seed({
        {"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"settings", json::object()}}})},
        {"assets", json::array({{{"id", MONITORED_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", VERSION}}})},
        {"versions", json::array({{{"id", VERSION}, {"asset_id", MONITORED_ASSET}, {"version_number", 1}, {"status", "DRAFT"}}})},
        {"formats", json::array({{{"id", FORMAT}, {"asset_id", MONITORED_ASSET}, {"version_id", VERSION}, {"name", "ORIGINAL"},
                                  {"status", "ACTIVE"}, {"components", json::array({{{"id", "comp-1"}}})}}})},
        {"file_sets", json::array({{{"id", FILE_SET}, {"asset_id", MONITORED_ASSET}, {"format_id", FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"is_archive", false}}})},
        {"files", json::array({{{"id", LOCAL_FILE}, {"asset_id", MONITORED_ASSET}, {"version_id", VERSION},
                                {"file_set_id", FILE_SET}, {"storage_id", HELPER_STORAGE_ID},
                                {"directory_path", "media"}, {"name", "clip.mov"}, {"type", "FILE"},
                                {"status", "OPEN"}, {"size", 100}},
                               {{"id", REMOTE_FILE}, {"asset_id", MONITORED_ASSET}, {"version_id", VERSION},
                                {"file_set_id", FILE_SET}, {"storage_id", "cloud-1"}, {"directory_path", "media"},
                                {"name", "clip.mov"}, {"type", "FILE"}, {"status", "CLOSED"}, {"size", 999}}})},
    });
  }
  void TearDown() override {
    // monitor_ does not own the agent, so it is cleared before agent_ destroys the object it
    // points to.
    monitor_ = nullptr;
    agent_.reset();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    AgentCloudTest::TearDown();
  }

  // Entries in extra go into the storage settings and replace the defaults. Like the helper of the
  // same name above, it hands out a reference that agent_ owns.
  agent::FileMonitorAgent& make_monitor(json extra = json::object()) {
    agent::install_agent_helper_hooks();
    json s = {{"upload_files", false},           {"mount_point", mnt()},
              {"local_keyframe_creation", false}, {"local_proxy_creation", false},
              {"growing_files_threshold", 5},     {"scan_directories", json::array({"media"})}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    json data = {{"storage",
                  {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                   {"scanner_status", "ACTIVE"}, {"settings", s}}},
                 {"transcoders", json::array()},
                 {"system_domain_id", "domain-1"}};
    json overrides = {{"tarnel_url", fake_->url},         {"app_id", "app-1"}, {"auth_token", "token-1"},
                      {"storage_id", HELPER_STORAGE_ID}, {"data_location", (dir / "data").string()}};
    agent::AgentOptions o;
    o.tarnel_data = data;
    // The agent is built on the data passed in its options, with NoCloud as its cloud. Only
    // afterwards does it get an API that talks to the fake.
    o.cloud = std::make_shared<NoCloud>();
    auto monitor = std::make_unique<agent::FileMonitorAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    monitor->API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Pauses in the API client take no time, so tests with lasting server errors stay quick.
    monitor->API->sleeper = [](double) {};
    // The lambda reads now on each call, so assigning to now moves the monitor's clock at once.
    monitor->utc_clock = [this] { return now; };
    monitor_ = monitor.get();
    agent_ = std::move(monitor);
    return *monitor_;
  }

  // A row as ingest leaves it: growing, registered in the cloud.
  FileModel growing_row(const std::string& filename, long long size = 100, int64_t priority = 5, bool linked = true) {
    FileModel f;
    f.directory_path = "media";
    f.filename = filename;
    f.file_type = "FILE";
    f.growing = true;
    f.possibly_rediscovered = false;
    f.size = size;
    f.ingest_priority = priority;
    // A row with a checksum is not sent to the checksum queue by the walk. The test of that queue
    // resets this field.
    f.checksum = "abc";
    // All three dates start at T0, so the seconds given to at() are also the length of the quiet
    // period until a pass changes the row.
    f.modification_date = T0;
    f.modification_date_update_time = T0;
    f.creation_date = T0;
    // Without the links the row looks like a file that ingest has not registered yet, and the
    // closing treats it differently.
    if (linked) {
      f.asset_id = Uuid(MONITORED_ASSET);
      f.version_id = Uuid(VERSION);
      f.format_id = Uuid(FORMAT);
      f.local_file_id = Uuid(LOCAL_FILE);
      f.local_file_set_id = Uuid(FILE_SET);
    }
    db_files.atomic_save(f);
    return f;
  }
  std::string abs(const std::string& filename) { return (dir / "mnt" / "media" / filename).string(); }
  FileModel reread(const FileModel& f) { return *db_files.get_by_id<FileModel>(f.id); }

  // Runs one pass to its end and collects the yielded rows without closing them, so a test can
  // examine the same row again at a later time.
  std::vector<FileModel> walk() {
    std::vector<FileModel> out;
    auto w = monitor_->check_growing_files();
    while (auto f = w.next()) out.push_back(*f);
    return out;
  }
  json fake_record(const std::string& table, const std::string& id) {
    // The state is kept in a named variable because the loop would otherwise run over a reference
    // into a destroyed temporary.
    json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  // A missing jobs table reads as an empty array, so a test can check for no jobs without a
  // special case.
  json fake_jobs() { return fake_->state().value("jobs", json::array()); }

  DateTime now = T0;
  agent::FileMonitorAgent* monitor_ = nullptr;
};

// ---------------------------------------------------------------- growing rule

struct GrowingStep {
  double at_seconds;
  std::optional<long long> size;  // absent: the file is gone
  double mtime_seconds;           // the file's modification time
  bool closed;                    // yielded by this pass
};
struct GrowingCase {
  const char* name;
  // Selects the clip.srt name and sets the subtitle flag on the row.
  bool subtitle;
  int threshold;
  // Steps run in order on one row, so what an earlier pass saved affects the later ones.
  std::vector<GrowingStep> steps;
};

// A file closes once it has been quiet for longer than the threshold, and for subtitles the wait
// is at most 5 s: 300 becomes 5, while 2 stays 2. A modification time that moves to 30 restarts a
// wait of 60, so the pass at 61 has seen 31 quiet seconds and the pass at 91 has seen 61.
TEST_F(FileMonitorTest, GrowingRuleFollowsSizeAndModificationTime) {
  const std::vector<GrowingCase> cases = {
      {"size changes every pass never closes", false, 2,
       {{10, 200, 10, false}, {20, 300, 20, false}, {30, 400, 30, false}, {40, 500, 40, false}}},
      {"subtitle closes after 5 s at threshold 300", true, 300, {{3, 100, -10, false}, {6, 100, -10, true}}},
      {"subtitle at threshold 2 closes after 2 s", true, 2, {{1, 100, -10, false}, {3, 100, -10, true}}},
      {"a quiet file waits for the threshold", false, 60, {{30, 100, -10, false}, {61, 100, -10, true}}},
      // The size change sets the stored modification time to the pass's
      // time, so the file's own (earlier) time does not count as a move.
      {"a change of size alone does not restart the quiet period", false, 60,
       {{30, 200, 29, false}, {61, 200, 29, true}}},
      {"a moved modification time restarts the quiet period", false, 60,
       {{30, 100, 30, false}, {61, 100, 30, false}, {91, 100, 30, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run for the first case too, where it only repeats the fixture's start. It gives every case a
    // fresh row and unused seams.
    TearDown();
    SetUp();
    make_monitor({{"growing_files_threshold", c.threshold}});
    FakeFiles files;
    // The replacement ends with this loop round, before the next case sets up its own facts.
    utils::ScopedFileSystemOps scoped(files.ops());
    FileModel row = growing_row(c.subtitle ? "clip.srt" : "clip.mov");
    if (c.subtitle) {
      row.subtitle = true;
      db_files.atomic_save(row);
    }
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at_seconds);
      now = at(step.at_seconds);
      if (step.size) files.facts[abs(row.filename)] = {*step.size, at(step.mtime_seconds)};
      auto closed = walk();
      EXPECT_EQ(closed.size(), step.closed ? 1u : 0u);
      EXPECT_TRUE(reread(row).growing);  // the walk itself never closes a file
    }
  }
}

// Separates the two stored times: the size change writes the time of the pass into
// modification_date but leaves the update time alone, which is why size alone does not restart the
// quiet period.
TEST_F(FileMonitorTest, SizeChangeSendsGrowingAndSavesTheRow) {
  make_monitor({{"growing_files_threshold", 60}});
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  FileModel row = growing_row("clip.mov");
  now = at(30);
  files.facts[abs("clip.mov")] = {250, at(29)};
  fake_->clear_requests();
  EXPECT_TRUE(walk().empty());
  auto saved = reread(row);
  EXPECT_EQ(saved.size, 250);
  // The stored value is the time of the pass, 30, and not the file's own 29.
  EXPECT_EQ(saved.modification_date, at(30));
  EXPECT_EQ(saved.modification_date_update_time, T0);
  auto patches = fake_->requests("files/" + LOCAL_FILE);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["method"], "PATCH");
  // The whole body is compared, so an additional field in the request would fail here as well.
  EXPECT_EQ(patches[0]["body"], json({{"file_date_modified", "2026-03-01T12:00:30"}, {"size", 250}, {"status", "GROWING"}}));
}

// No facts are given, so stat reports the file as missing. The row is kept and only loses its
// growing flag, and the cloud is not told.
TEST_F(FileMonitorTest, VanishedFileLeavesGrowingWithoutCloudCall) {
  make_monitor();
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  FileModel row = growing_row("gone.mov");
  fake_->clear_requests();
  EXPECT_TRUE(walk().empty());
  EXPECT_FALSE(reread(row).growing);
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(sink->contains("File not found media/gone.mov, removed from growing."));
}

TEST_F(FileMonitorTest, ClosedFileWithoutChecksumIsQueuedForChecksum) {
  make_monitor();
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  FileModel row = growing_row("clip.mov");
  row.checksum.reset();
  db_files.atomic_save(row);
  files.facts[abs("clip.mov")] = {100, at(-10)};
  now = at(60);
  // The missing checksum does not hold the file back: the same pass yields it for closing and
  // queues it.
  ASSERT_EQ(walk().size(), 1u);
  auto queued = db.select<ChecksumQueueModel>("WHERE \"filename\" = ?", std::string("clip.mov"));
  EXPECT_EQ(queued.size(), 1u);
}

// All three times lie far beyond the threshold of 5 s, so only the scanner's open record can be
// what holds the file back.
TEST_F(FileMonitorTest, FileInScannerJournalNeverCloses) {
  make_monitor();
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  FileModel row = growing_row("clip.mov");
  files.facts[abs("clip.mov")] = {100, at(-10)};
  // A recorder of the scanner's own record type, separate from the one the monitor keeps for its
  // closings.
  utils::FileProgressRecorder scanner(constants::SCANNER_RECORD_TYPE);
  scanner.add_record(row, constants::SCANNER_START_PROCESSING_STATUS);
  for (double t : {60.0, 600.0, 6000.0}) {
    now = at(t);
    EXPECT_TRUE(walk().empty());
  }
  EXPECT_TRUE(reread(row).growing);
}

TEST_F(FileMonitorTest, LucidLinkAnswerDecidesBeforeTheQuietPeriod) {
  // Captured by reference, so assigning a new value changes the reply for the next pass without
  // replacing the seam.
  std::optional<bool> answer;
  agent::file_monitor_seams().lucidlink_file_is_uploading = [&answer](agent::LucidLinkClient&, const std::string&) {
    return answer;
  };
  auto client = std::make_shared<agent::LucidLinkClient>("http://127.0.0.1:9");
  // The monitored folder lies below this mount point, so the file belongs to this instance.
  client->mount_point = (dir / "mnt").string();
  make_monitor({{"growing_files_threshold", 300}});
  monitor_->lucidlink_enabled = true;
  monitor_->lucidlink_instances = {client};
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  growing_row("clip.mov");
  files.facts[abs("clip.mov")] = {100, at(-10)};
  // Only 10 of the 300 s have passed, so the quiet rule alone would not yield the file. At 1000
  // the positions are reversed: the file is quiet, but the running upload wins.
  now = at(10);
  answer = false;  // upload finished: closed inside the quiet period
  EXPECT_EQ(walk().size(), 1u);
  now = at(1000);
  answer = true;  // still uploading: skipped although quiet
  EXPECT_TRUE(walk().empty());
}

// ---------------------------------------------------------------- walk completeness

TEST_F(FileMonitorTest, WalkExaminesEveryGrowingRowOnceByPriorityThenId) {
  make_monitor();
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  // Both toggles are switched on first, so the checks at the end prove that a complete walk
  // switches them off.
  monitor_->turn_on_toggle(agent::GROWING_QUEUE_IGNORE_PATTERN_CHANGED);
  monitor_->turn_on_toggle(agent::GROWING_QUEUE_SCAN_DIRECTORIES_CHANGED);
  // Priorities interleave by id, so every page of 100 leaves rows of lower
  // priority and lower id behind its last row.
  const int rows = 250;
  std::vector<std::pair<int64_t, int64_t>> expected;  // (priority, id)
  std::map<std::string, int64_t> id_of;
  for (int i = 0; i < rows; ++i) {
    // Gives 1, 3, 5, 2, 4 for the first five rows and then repeats, which puts 50 rows on each
    // priority and spreads them over the whole id range.
    int64_t priority = (i * 7) % 5 + 1;
    std::string name = fmt::format("f{:03}.mov", i);
    // The rows are unlinked and have size 1, while the facts below say 2. The walk must therefore
    // examine each of them but yield none.
    FileModel f = growing_row(name, 1, priority, false);
    files.facts[abs(name)] = {2, at(0)};  // a changed size: examined, stays growing
    expected.emplace_back(priority, f.id);
    id_of[abs(name)] = f.id;
  }
  // The expected order is the higher priority first and, within one priority, the lower id first.
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  EXPECT_TRUE(walk().empty());
  // 250 distinct paths show that no row was skipped, and a count of one for each shows that none
  // was visited twice across page borders.
  ASSERT_EQ(files.stats.size(), static_cast<std::size_t>(rows));
  for (const auto& [path, count] : files.stats) EXPECT_EQ(count, 1) << path;
  std::vector<int64_t> seen_ids;
  for (const auto& path : files.order) seen_ids.push_back(id_of[path]);
  std::vector<int64_t> expected_ids;
  for (const auto& e : expected) expected_ids.push_back(e.second);
  EXPECT_EQ(seen_ids, expected_ids);
  EXPECT_FALSE(monitor_->toggle_is_on(agent::GROWING_QUEUE_IGNORE_PATTERN_CHANGED));
  EXPECT_FALSE(monitor_->toggle_is_on(agent::GROWING_QUEUE_SCAN_DIRECTORIES_CHANGED));
  EXPECT_TRUE(sink->contains("Growing files (file size changed): 250"));
}

// ---------------------------------------------------------------- closing

struct Recorded {
  std::vector<json> transfer_jobs;  // {"status", "error_message"}
  int transfers = 0;
  int mediainfo = 0;
};

// The recorder is captured by reference and must exist while a closing can run. The checksum
// answer is copied, and its null default means that no remote copy was found. TearDown removes
// these functions again.
void record_seams(Recorded& r, json copy_by_checksum = nullptr) {
  auto& s = agent::file_monitor_seams();
  s.create_file_transfer_job = [&r](agent::FileMonitorAgent&, FileModel&, const std::string& status,
                                    const std::string& message) {
    r.transfer_jobs.push_back({{"status", status}, {"error_message", message}});
  };
  s.create_file_transfer = [&r](agent::FileMonitorAgent&, FileModel&, const std::optional<agent::NewVersionTarget>&,
                                int64_t) {
    ++r.transfers;
    // True tells the closing that the upload was queued, so it can leave the version for the
    // upload to activate.
    return true;
  };
  s.re_discover_remote_file_by_checksum = [copy_by_checksum](agent::FileMonitorAgent&, const FileModel&, bool, bool) {
    return copy_by_checksum;
  };
  s.queue_mediainfo_extraction = [&r](agent::FileMonitorAgent&, FileModel&, int64_t) { ++r.mediainfo; };
}

// One combination of switches and cloud state with its expected effects. The fields up to
// remote_copy_of_other_size are input, the rest is compared after one closing.
struct ClosingCase {
  const char* name;
  bool upload_files;
  bool local_transcoding;
  bool skip_upload;
  json copy_by_checksum;
  bool proxy_present;
  bool remote_copy_of_other_size;
  // Expected:
  std::vector<json> transfer_jobs;
  int transfers;
  int mediainfo;
  json transcode_job_message;  // null: no cloud transcode job
  // False means that the version stays DRAFT as seeded.
  bool version_active;
  std::string file_status;
};

// The version becomes ACTIVE here only if no later stage is due. A queued upload or metadata stage
// leaves it DRAFT, and so does the size mismatch, which ends the file as FAILED.
TEST_F(FileMonitorTest, ClosingDecidesTranscodeUploadVersionAndStatus) {
  const std::vector<ClosingCase> cases = {
      {"skip_upload: a SKIPPED transfer job, version active", true, false, true, nullptr, false, false,
       {{{"status", "SKIPPED"}, {"error_message", "File marked as skipped for upload"}}}, 0, 0, nullptr, true,
       "CLOSED"},
      {"a copy found by checksum: a SKIPPED transfer job", true, false, false, json{{"id", "remote"}}, false, false,
       {{{"status", "SKIPPED"}, {"error_message", "Remote file copy found by checksum: abc"}}}, 0, 0, nullptr, true,
       "CLOSED"},
      {"upload queued, transcoding off: the upload activates the version", true, false, false, nullptr, false, false,
       {}, 1, 0, nullptr, false, "CLOSED"},
      {"local transcoding on: metadata stage queued", false, true, false, nullptr, false, false, {}, 0, 1, nullptr,
       false, "CLOSED"},
      {"local transcoding on with a proxy: SKIPPED transcode job", false, true, false, nullptr, true, false, {}, 0, 0,
       "Asset already has a proxy.", true, "CLOSED"},
      {"uploads and transcoding off: version active", false, false, false, nullptr, false, false, {}, 0, 0, nullptr,
       true, "CLOSED"},
      {"uploads off, remote copy of another size: FAILED", false, false, false, nullptr, false, true, {}, 0, 0,
       nullptr, false, "FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Recorded r;
    // Must follow SetUp, which resets the seams and would wipe these functions.
    record_seams(r, c.copy_by_checksum);
    if (c.proxy_present)
      fake_->seed({{"proxies", json::array({{{"id", "proxy-1"}, {"asset_id", MONITORED_ASSET}, {"version_id", VERSION},
                                              {"status", "CLOSED"}}})}});
    auto& m = make_monitor();
    m.upload_files = c.upload_files;
    m.local_transcoding = c.local_transcoding;
    FileModel row = growing_row("clip.mov");
    row.skip_upload = c.skip_upload;
    // The linked remote file has 999 bytes against 100 in the row, which makes the cloud copy
    // unusable as a copy of this file.
    if (c.remote_copy_of_other_size) row.remote_file_id = Uuid(REMOTE_FILE);
    db_files.atomic_save(row);

    // The row is read back, so the closing starts from the saved state including the flags set
    // above.
    m.handle_closed_file(reread(row));

    EXPECT_EQ(r.transfer_jobs, c.transfer_jobs);
    EXPECT_EQ(r.transfers, c.transfers);
    EXPECT_EQ(r.mediainfo, c.mediainfo);
    auto jobs = fake_jobs();
    if (c.transcode_job_message.is_null()) {
      EXPECT_TRUE(jobs.empty()) << jobs.dump();
    } else {
      ASSERT_EQ(jobs.size(), 1u);
      EXPECT_EQ(jobs[0]["status"], "SKIPPED");
      EXPECT_EQ(jobs[0]["type"], "TRANSCODE");
      EXPECT_EQ(jobs[0]["title"], "clip");
      EXPECT_EQ(jobs[0]["error_message"], c.transcode_job_message);
      EXPECT_EQ(jobs[0]["metadata"]["transcoder_id"], constants::EXTRACT_MEDIAINFO_TRANSCODER_ID);
      EXPECT_EQ(jobs[0]["metadata"]["file_id"], LOCAL_FILE);
    }
    EXPECT_EQ(fake_record("versions", VERSION)["status"], c.version_active ? "ACTIVE" : "DRAFT");
    EXPECT_EQ(fake_record("files", LOCAL_FILE)["status"], c.file_status);
    EXPECT_FALSE(reread(row).growing);
    EXPECT_FALSE(monitor_->progress_recorder->any_record_exists(row));  // journal finished
  }
}

// No seam is installed, so the upload cannot be carried out. The closing gives up before it writes
// a journal record or calls the cloud, and the row stays growing for a later pass.
TEST_F(FileMonitorTest, ClosingThatNeedsAMissingModuleLeavesTheFileGrowing) {
  auto& m = make_monitor();
  m.upload_files = true;  // no transfer module yet
  FileModel row = growing_row("clip.mov");
  fake_->clear_requests();
  m.handle_closed_file(reread(row));
  EXPECT_TRUE(reread(row).growing);
  EXPECT_FALSE(m.progress_recorder->any_record_exists(row));
  EXPECT_TRUE(fake_->requests().empty());
}

// Without an asset there is nothing to close in the cloud. The file is handed back to ingest once
// and no request is sent.
TEST_F(FileMonitorTest, UnlinkedFileGoesBackToIngest) {
  auto& m = make_monitor();
  FileModel row = growing_row("clip.mov", 100, 5, false);
  fake_->clear_requests();
  m.handle_closed_file(reread(row));
  EXPECT_TRUE(sink->contains("Failed to set asset_id for file media/clip.mov."));
  EXPECT_EQ(reingest_count("media", "clip.mov"), 1);
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(FileMonitorTest, ServerErrorOnClosingLeavesARetryTask) {
  auto& m = make_monitor();
  FileModel row = growing_row("clip.mov");
  // The fault lasts, so retries inside the client fail too. It matches the local file only, and
  // the version can still be activated.
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + LOCAL_FILE}, {"status", 503}, {"times", -1}});
  // Must not throw: the failed status change is kept as a task with all it needs for repeating it,
  // and the row still leaves the growing state.
  m.handle_closed_file(reread(row));
  auto tasks = db.select<TaskModel>("ORDER BY \"id\"");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "CloseOpenFileTask");
  EXPECT_EQ(tasks[0].worker_name, "crashed_requests");
  EXPECT_EQ(tasks[0].key, "media/clip.mov");
  EXPECT_EQ(tasks[0].retries_number, 1);
  EXPECT_EQ(tasks[0].payload, json({{"filename", "clip.mov"}, {"asset_id", MONITORED_ASSET}, {"file_id", LOCAL_FILE}}));
  EXPECT_FALSE(reread(row).growing);
  EXPECT_EQ(fake_record("versions", VERSION)["status"], "ACTIVE");
}

// A closing cut short by an exception keeps its journal record. That record puts the file at the
// head of the next walk and counts the starts, so a file that fails again and again is given up at
// the tenth.
TEST_F(FileMonitorTest, InterruptedClosingIsTakenUpFirstAndTheTenthStartMakesItFaulty) {
  auto& m = make_monitor({{"growing_files_threshold", 300}});
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  FileModel quiet = growing_row("quiet.mov", 100, 9);
  FileModel cut = growing_row("cut.mov", 100, 1);
  files.facts[abs("quiet.mov")] = {100, at(-10)};
  files.facts[abs("cut.mov")] = {100, at(-10)};
  now = at(400);
  // Every closing fails half-way (the version cannot be activated).
  fake_->add_fault({{"method", "PATCH"}, {"path", "versions/"}, {"status", 400}, {"times", -1}});
  // This is start 1, which is why the loop further down begins at 2. Unlike the 503 on the file, a
  // 400 on the version leaves the method as an exception.
  EXPECT_THROW(m.handle_closed_file(reread(cut)), APIException);
  EXPECT_TRUE(m.progress_recorder->any_record_exists(cut));

  // The next walk yields the cut-short closing first, before the quiet file
  // of higher priority and without any growing test.
  now = at(1);
  files.stats.clear();
  auto first = walk();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].filename, "cut.mov");
  EXPECT_EQ(files.stats.count(abs("cut.mov")), 0u);

  // Starts 2 to 9 fail in the same way. The tenth returns without an exception, because the file
  // is marked faulty before the failing step is tried.
  for (int start = 2; start <= 10; ++start) {
    SCOPED_TRACE(start);
    if (start < 10)
      EXPECT_THROW(m.handle_closed_file(reread(cut)), APIException);
    else
      m.handle_closed_file(reread(cut));  // stuck: marked faulty instead of closed
  }
  EXPECT_TRUE(m.progress_recorder->is_faulty_file(cut));
  now = at(400);
  // The faulty file loses its growing flag during this walk, which leaves the quiet one as the
  // only file to close.
  auto after = walk();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].filename, "quiet.mov");
  EXPECT_FALSE(reread(cut).growing);
  EXPECT_TRUE(sink->contains("File reached scanner retry limit \"media/cut.mov\", removed from growing."));
}

// The road of an ingested file on a real files.db and file: written in two
// bursts, closed once by the closed-files thread's body, CLOSED in the cloud
// with its version ACTIVE.
TEST_F(FileMonitorTest, IngestedFileWrittenInTwoBurstsClosesOnce) {
  auto& m = make_monitor({{"growing_files_threshold", 2}});
  const std::string path = abs("clip.mov");
  {
    // The inner scope closes the stream, so the bytes are on disk before the size is read.
    std::ofstream out(path, std::ios::binary);
    out << std::string(100, 'a');
  }
  FileModel row = growing_row("clip.mov", 100);
  row.modification_date_update_time = utc_now();
  // An hour in the past, so the real file's modification time is clearly newer than the stored
  // one.
  row.modification_date = utc_now() - std::chrono::hours(1);
  db_files.atomic_save(row);
  {
    // Appends 50 bytes to the 100 the row knows. The first pass has to notice the size of 150.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << std::string(50, 'b');
  }
  m.utc_clock = nullptr;  // the real clock against the real file
  m.handle_closed_files();  // second burst seen: GROWING, not closed
  EXPECT_TRUE(reread(row).growing);
  EXPECT_EQ(reread(row).size, 150);
  EXPECT_EQ(fake_record("files", LOCAL_FILE)["status"], "GROWING");

  // Ten seconds ahead of the real clock exceeds the threshold of 2 without any waiting.
  m.utc_clock = [] { return utc_now() + std::chrono::seconds(10); };  // quiet for longer than the threshold
  m.handle_closed_files();
  m.handle_closed_files();  // nothing left to close
  EXPECT_FALSE(reread(row).growing);
  EXPECT_EQ(fake_record("files", LOCAL_FILE)["status"], "CLOSED");
  EXPECT_EQ(fake_record("versions", VERSION)["status"], "ACTIVE");
  auto closes = fake_->requests("files/" + LOCAL_FILE);
  int closed_patches = 0;
  // The earlier pass also sent a PATCH, with status GROWING, so only those with CLOSED are
  // counted.
  for (const auto& rq : closes)
    if (rq["method"] == "PATCH" && rq["body"].value("status", "") == "CLOSED") ++closed_patches;
  EXPECT_EQ(closed_patches, 1);
}

}  // namespace
}  // namespace tsg::testing

namespace tsg::testing {
namespace {

// Seven quiet files, the higher id the higher priority: with one worker the
// first batch holds the five of highest priority, each batch closed in
// ascending row id.
TEST_F(FileMonitorTest, BatchesHoldFiveFilesPerWorkerClosedInAscendingId) {
  auto& m = make_monitor({{"growing_files_threshold", 2}});
  // One worker with five files gives a batch of 5. The seven files make two batches, one of five
  // and one of two.
  m.file_monitor_concurrency_value = 1;
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  json cloud_files = json::array();
  std::vector<std::string> ids;
  for (int i = 1; i <= 7; ++i) {
    // The single digit completes the last group of the id, so this pattern holds for at most nine
    // files.
    std::string id = fmt::format("2f6a3c2e-0000-4000-8000-00000000000{}", i);
    ids.push_back(id);
    cloud_files.push_back({{"id", id}, {"asset_id", MONITORED_ASSET}, {"version_id", VERSION}, {"file_set_id", FILE_SET},
                           {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "media"},
                           {"name", fmt::format("c{}.mov", i)}, {"type", "FILE"}, {"status", "OPEN"}});
    FileModel row = growing_row(fmt::format("c{}.mov", i), 100, i);
    // Replaces the shared local file id, so each closing goes to its own path and the order can be
    // read from the requests.
    row.local_file_id = Uuid(id);
    db_files.atomic_save(row);
    files.facts[abs(row.filename)] = {100, at(-10)};
  }
  fake_->seed({{"files", cloud_files}});
  // Well past the threshold of 2, so the first walk finds all seven files ready.
  now = at(60);
  fake_->clear_requests();
  m.handle_closed_files();
  std::vector<std::string> closed_order;
  for (const auto& rq : fake_->requests("files/")) {
    if (rq["method"] != "PATCH" || rq["body"].value("status", "") != "CLOSED") continue;
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (rq["path"].get<std::string>().find(ids[i]) != std::string::npos) closed_order.push_back(ids[i]);
  }
  // Priorities 7 to 3 form the first batch, closed as c3, c4, c5, c6, c7. The remaining c1 and c2
  // follow. The list index is one less than the number in the name.
  EXPECT_EQ(closed_order, (std::vector<std::string>{ids[2], ids[3], ids[4], ids[5], ids[6], ids[0], ids[1]}));
}

// The loop pass starts the closed-files thread, which closes what is quiet
// and ends; the next pass starts it again.
TEST_F(FileMonitorTest, LoopPassStartsTheClosedFilesThreadAgainAfterItEnded) {
  auto& m = make_monitor({{"growing_files_threshold", 2}});
  FakeFiles files;
  utils::ScopedFileSystemOps scoped(files.ops());
  FileModel row = growing_row("clip.mov");
  files.facts[abs("clip.mov")] = {100, at(-10)};
  now = at(1);  // still inside the quiet period
  // Waits up to 3000 times 10 ms, about 30 s. A failed ASSERT leaves only this lambda, and the
  // test continues after it.
  auto wait_thread_end = [&] {
    for (int i = 0; i < 3000 && m.handle_closed_files_thread_alive(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(m.handle_closed_files_thread_alive());
  };
  m.monitor_growing_files_and_upload();
  // The thread must have ended before now is changed, because the monitor's clock reads that
  // variable without a lock.
  wait_thread_end();
  EXPECT_TRUE(reread(row).growing);
  now = at(60);
  // The first thread has ended by now, so this pass has to start another one, and the file is
  // closed only if it does.
  m.monitor_growing_files_and_upload();
  wait_thread_end();
  EXPECT_FALSE(reread(row).growing);
  EXPECT_EQ(fake_record("files", LOCAL_FILE)["status"], "CLOSED");
}

}  // namespace
}  // namespace tsg::testing
