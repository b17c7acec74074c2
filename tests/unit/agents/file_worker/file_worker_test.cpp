// The file worker: the quiet-file gate, the queue walk, checksum requests,
// asset merges, the StorNext source and the checksum PATCH.
#include "agents/file_worker/checksum_queue.h"
#include "agents/file_worker/file_worker.h"

#include "agents/helpers_fixture.h"
#include "core/constants.h"
#include "stornext_fake_fixture.h"
#include "core/files.h"

#include "db/base_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

using namespace tsg;
using namespace tsg::testing;
using nlohmann::json;

namespace {

// ASSET and VERSION are the ids a file starts with, and the NEW_ pair is where a merge sends it.
// The ids are in UUID form because the tests build Uuid values from them.
const std::string ASSET = "a1a1a1a1-0000-4000-8000-000000000001";
const std::string VERSION = "b1b1b1b1-0000-4000-8000-000000000001";
const std::string NEW_ASSET = "a2a2a2a2-0000-4000-8000-000000000002";
const std::string NEW_VERSION = "b2b2b2b2-0000-4000-8000-000000000002";
// The ampersand is deliberate: it separates parameters in a query string, so the password reaches
// the StorNext fake whole only if the client escapes it.
const std::string PASSWORD = "pa55-w0rd&x";

// Holds at most one worker at a time, plus helpers that create the three things a checksum needs:
// the file on disk, its row in the file database and its row in the checksum queue. A queue row
// without a matching file or file row describes a different scenario, so tests normally call
// write, file and queued together.
class FileWorkerTest : public AgentCloudTest {
 protected:
  // The worker goes first, while the databases and the fake cloud of the base fixture still exist.
  // Resetting the seams keeps one test's replacements from reaching the next.
  void TearDown() override {
    worker_.reset();
    agent::file_worker_seams() = agent::FileWorkerSeams{};
    AgentCloudTest::TearDown();
  }

  // Builds a worker that needs no real service. Entries in config and settings replace the
  // defaults below key by key, so a test names just what it changes. A former worker is destroyed
  // before the new one is built.
  agent::FileWorkerAgent& make_worker(json config = json::object(), json settings = json::object()) {
    worker_.reset();
    agent::install_agent_helper_hooks();
    // The threshold of 5 seconds is what the ages in the tests are measured against: a row 60
    // seconds old counts as quiet, one 2 seconds old does not.
    json s = {{"upload_files", false},          {"mount_point", mnt()},
              {"local_keyframe_creation", false}, {"local_proxy_creation", false},
              {"growing_files_threshold", 5}};
    for (auto& [k, v] : settings.items()) s[k] = v;
    json data = {{"storage",
                  {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                   {"scanner_status", "ACTIVE"}, {"settings", s}}},
                 {"transcoders", json::array()},
                 {"system_domain_id", "domain-1"}};
    // The address given here is a placeholder. Requests made through API go to the fake cloud,
    // because API is replaced after construction.
    json overrides = {{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "app"}, {"auth_token", "token"},
                      {"storage_id", HELPER_STORAGE_ID},  {"data_location", (dir / "data").string()},
                      {"checksum_max_workers", "2"}};
    for (auto& [k, v] : config.items()) overrides[k] = v;
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<NoCloud>();
    worker_ = std::make_unique<agent::FileWorkerAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    worker_->API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits requested through this hook return at once, so a test with repeated server errors does
    // not slow down.
    worker_->API->sleeper = [](double) {};
    // The worker reads the fixture's fixed time, so a row queued at now_ minus 60 seconds is
    // exactly 60 seconds old however slowly the test runs. The lambda captures the fixture, which
    // outlives the worker.
    worker_->clock = [this] { return now_; };
    // A short real sleep instead of none, so that the pool threads get time to run while the
    // worker waits for them.
    worker_->checksum_sleeper = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
    return *worker_;
  }

  // Returns the absolute path. The stream is a temporary that closes at the end of its statement,
  // so the content is on disk before a caller reads the size or modification time. Binary mode
  // keeps the byte count equal to the string length.
  std::string write(const std::string& rel, const std::string& content) {
    auto path = dir / "mnt" / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // The result is dereferenced unchecked, so the file has to exist: call write first.
  DateTime mtime_of(const std::string& abs) {
    return *agent::FileWorkerAgent::get_file_date_modified(abs);
  }
  // By default the row is marked as being transferred by "scanner", so that a test can see the
  // worker release that mark. Pass false for files that are not being processed.
  FileModel file(const std::string& dir_path, const std::string& name, bool transferring = true) {
    FileModel f;
    f.directory_path = dir_path;
    f.filename = name;
    f.file_type = "FILE";
    f.growing = false;
    f.transferring = transferring;
    f.transferring_agent_name = "scanner";
    db_files.atomic_save(f);
    return f;
  }
  // Size and both dates are optional because the gate has to cope with rows that lack them. The
  // mdut value is the time at which the modification date was last noted, and the quiet period is
  // counted from it.
  ChecksumQueueModel queued(const std::string& dir_path, const std::string& name, std::optional<int64_t> size,
                            std::optional<DateTime> mdate, std::optional<DateTime> mdut, int64_t priority = 5) {
    ChecksumQueueModel q;
    q.directory_path = dir_path;
    q.filename = name;
    q.size = size;
    q.modification_date = mdate;
    q.modification_date_update_time = mdut;
    q.priority = priority;
    db.atomic_save(q);
    return q;
  }
  std::optional<ChecksumQueueModel> queue_row(const std::string& dir_path, const std::string& name) {
    return db.select_first<ChecksumQueueModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", dir_path, name);
  }
  int64_t queue_size() { return db.query_int("SELECT COUNT(*) FROM \"checksumqueuemodel\"").value_or(0); }
  // Counts messages equal to the whole text, not those that contain it, which lets a test prove
  // that something was logged exactly once.
  int count_messages(const std::string& text) {
    int n = 0;
    for (const auto& m : sink->messages())
      if (m == text) ++n;
    return n;
  }

  std::unique_ptr<agent::FileWorkerAgent> worker_;
  // Taken once when the fixture is created, and used both for the row dates and as the worker's
  // clock.
  DateTime now_ = utc_now();
};

// File-system operations whose stat fails for one path on every second call
// (the modification-time read of the gate follows its size read).
utils::FileSystemOps failing_mtime_ops(const std::string& path, std::shared_ptr<std::atomic<int>> calls) {
  // The real operations are captured by value, so the replacement can still call them after it has
  // been installed.
  auto real = utils::default_file_system_ops();
  utils::FileSystemOps ops = real;
  // The counter is shared because the function object may be copied and every copy has to continue
  // the same count. Calls for other paths stop at the first condition and are not counted. For the
  // chosen path, call 1 succeeds, call 2 returns -EACCES and call 3 succeeds again.
  ops.stat = [real, path, calls](const std::string& p, utils::RawFileFacts& out) {
    if (p == path && (++*calls % 2) == 0) return -EACCES;
    return real.stat(p, out);
  };
  return ops;
}

TEST_F(FileWorkerTest, GateSubmitsOnlyQuietFiles) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<int64_t> row_size;
    int mdate_shift;  // the row's modification date: file mtime + this
    int quiet_for;    // the row's modification-date update time: now - this
    bool unreadable_mtime;
    const char* expect;  // submitted, waiting, growing, empty
  };
  // With the 5 second threshold, "newer_mtime" has a row date 60 seconds behind the file, so it
  // waits although its update time is old. "unreadable_mtime" is just 2 seconds old, yet goes
  // through because there is no date to compare. A null size is not taken for a change, whereas 3
  // against the real 5 bytes is.
  const Case cases[] = {
      {"quiet", "hello", 5, 0, 60, false, "submitted"},
      {"newer_mtime", "hello", 5, -60, 60, false, "waiting"},
      {"not_quiet_yet", "hello", 5, 0, 2, false, "waiting"},
      {"unreadable_mtime", "hello", 5, 0, 2, true, "submitted"},
      {"empty", "", 0, 0, 60, false, "empty"},
      {"no_size", "hello", std::nullopt, 0, 60, false, "submitted"},
      {"size_changed", "hello", 3, 0, 60, false, "growing"},
  };
  auto& worker = make_worker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    const std::string abs = write(std::string("gate/") + c.name, c.content);
    FileModel f = file("gate", c.name);
    const DateTime mtime = mtime_of(abs);
    ChecksumQueueModel row = queued("gate", c.name, c.row_size, mtime + std::chrono::seconds(c.mdate_shift),
                                    now_ - std::chrono::seconds(c.quiet_for));
    // A fresh counter per case, and the override is installed after mtime_of has run. The gate's
    // size read is therefore call 1 and its date read call 2, the one that fails.
    auto calls = std::make_shared<std::atomic<int>>(0);
    std::optional<utils::ScopedFileSystemOps> ops;
    if (c.unreadable_mtime) ops.emplace(failing_mtime_ops(abs, calls));
    worker.put_file_in_checksum_calculation_worker_queue(row);
    // Puts the former file operations back before the results are collected.
    ops.reset();
    worker.finish_calculations();
    // Holds for every outcome: a file that was held back must not occupy a place in the pool.
    EXPECT_EQ(worker.in_flight_count(), 0u);

    auto after = file_row("gate", c.name);
    ASSERT_TRUE(after);
    auto left = queue_row("gate", c.name);
    const std::string what = c.expect;
    if (what == "submitted") {
      EXPECT_TRUE(sink->contains("Calculate checksum for " + abs));
      EXPECT_EQ(after->checksum, utils::md5_hex(c.content));
      // The number fits all submitted cases because each of them writes "hello". In "no_size" the
      // row held no size, so the value must come from the file.
      EXPECT_EQ(after->size, 5);
      EXPECT_FALSE(left);
    } else if (what == "waiting") {
      EXPECT_TRUE(sink->contains("Checksum calculation waiting for modification threshold check \"" + abs + "\""));
      EXPECT_FALSE(after->checksum);
      ASSERT_TRUE(left);
      // True for "newer_mtime" alone. The gate stores the file's current date and stamps it with
      // the current time, which restarts the quiet period. In "not_quiet_yet" the dates already
      // agree.
      if (c.mdate_shift < 0) {
        EXPECT_EQ(left->modification_date, mtime);
        EXPECT_EQ(left->modification_date_update_time, now_);
      }
    } else if (what == "growing") {
      EXPECT_TRUE(sink->contains("Wait for file to stop growing \"" + abs + "\""));
      ASSERT_TRUE(left);
      // The row takes over the measured size, 3 becoming 5, so a later pass compares against the
      // current value.
      EXPECT_EQ(left->size, 5);
      EXPECT_FALSE(after->checksum);
    } else {
      // An empty file gets no checksum, but its queue row is removed all the same, so it is not
      // looked at on each pass.
      EXPECT_TRUE(sink->contains("File is empty " + abs + ". Skip ingest."));
      EXPECT_FALSE(after->checksum);
      EXPECT_FALSE(left);
    }
  }
}

TEST_F(FileWorkerTest, FileRowDeletedDuringCalculationDropsTheResult) {
  auto& worker = make_worker();
  // The queued size below has to be the same 1 << 20 bytes, otherwise the gate would treat the
  // file as growing and submit nothing.
  const std::string abs = write("gone/clip.mov", std::string(1 << 20, 'x'));
  FileModel f = file("gone", "clip.mov");
  ChecksumQueueModel row = queued("gone", "clip.mov", 1 << 20, mtime_of(abs), now_ - std::chrono::seconds(60));
  worker.put_file_in_checksum_calculation_worker_queue(row);
  ASSERT_EQ(worker.in_flight_count(), 1u);
  // The row disappears between submission and collection, so finish_calculations receives a result
  // that belongs to no file. It has to drop the queue row without creating the file row again.
  db_files.atomic_delete_instance(f);
  worker.finish_calculations();
  EXPECT_EQ(worker.in_flight_count(), 0u);
  EXPECT_FALSE(queue_row("gone", "clip.mov"));
  EXPECT_FALSE(file_row("gone", "clip.mov"));
  EXPECT_TRUE(sink->contains("gone/clip.mov does not exist in database, remove from checksum queue"));
}

// Far more rows than the two pool workers can take at once, so the walk has to continue while
// earlier calculations finish, without skipping or repeating a row.
TEST_F(FileWorkerTest, WalkSubmitsEveryRowOnceAcrossPriorities) {
  auto& worker = make_worker();
  std::map<std::string, std::string> content;
  for (int i = 0; i < 200; ++i) {
    const std::string name = fmt::format("f{:03}", i);
    // Each file has different content, so a checksum stored on the wrong row would be noticed.
    content[name] = "data " + name;
    const std::string abs = write("walk/" + name, content[name]);
    // The priority formula spreads the rows over 1 to 9 out of insertion order: i = 0, 1, 2 give
    // 1, 8, 6. Rows of one priority are therefore scattered through the table.
    file("walk", name);
    queued("walk", name, static_cast<int64_t>(content[name].size()), mtime_of(abs), now_ - std::chrono::seconds(60),
           1 + (i * 7) % 9);
  }
  // A file that is not quiet yet stays queued and does not hold the walk up.
  const std::string busy = write("walk/busy", "busy");
  file("walk", "busy");
  // The update time equals the worker's clock, so the age is 0 seconds and below the threshold.
  queued("walk", "busy", 4, mtime_of(busy), now_, 9);

  worker.calculate_files_checksum();
  EXPECT_EQ(worker.in_flight_count(), 0u);
  for (const auto& [name, data] : content) {
    SCOPED_TRACE(name);
    // Exactly one message per file shows that no row was submitted a second time while its
    // calculation was running.
    EXPECT_EQ(count_messages("Calculate checksum for " + mnt() + "/walk/" + name), 1);
    EXPECT_EQ(file_row("walk", name)->checksum, utils::md5_hex(data));
  }
  EXPECT_EQ(queue_size(), 1);
  EXPECT_TRUE(queue_row("walk", "busy"));
}

TEST_F(FileWorkerTest, IdlePassesLogThePoolSizeOnce) {
  auto& worker = make_worker();
  // Each loop pass of an idle worker runs the checksum thread again, which
  // finds the queue empty and ends at once.
  for (int pass = 0; pass < 5; ++pass) worker.calculate_files_checksum();
  EXPECT_EQ(count_messages("Current checksum pool size: 0"), 1);
}

TEST_F(FileWorkerTest, ToggleIsClearedOnlyAfterAWholeWalk) {
  auto& worker = make_worker();
  worker.turn_on_toggle(agent::CHECKSUM_QUEUE_IGNORE_PATTERN_CHANGED);
  const std::string abs = write("t/a", "abc");
  file("t", "a");
  queued("t", "a", 3, mtime_of(abs), now_ - std::chrono::seconds(60));
  // With the event set, the pass ends before a whole walk is done. The toggle has to survive that,
  // or rows not yet visited would miss the changed pattern.
  worker.is_idle_event.set();
  worker.calculate_files_checksum();
  EXPECT_TRUE(worker.toggle_is_on(agent::CHECKSUM_QUEUE_IGNORE_PATTERN_CHANGED));
  worker.is_idle_event.clear();
  worker.calculate_files_checksum();
  EXPECT_FALSE(worker.toggle_is_on(agent::CHECKSUM_QUEUE_IGNORE_PATTERN_CHANGED));
  EXPECT_EQ(file_row("t", "a")->checksum, utils::md5_hex("abc"));
}

// The folders "ab" and "a_b" begin with the same letter as the requested "a" but do not lie below
// it, so matching by bare prefix would queue too much. "a/b" is a true subfolder.
TEST_F(FileWorkerTest, RequestForAFolderQueuesItAndItsSubfoldersOnly) {
  auto& worker = make_worker();
  std::filesystem::create_directories(dir / "mnt" / "a" / "b");
  file("a", "one", false);
  file("a/b", "two", false);
  file("ab", "three", false);
  file("a_b", "four", false);
  // A file in the requested folder that already has a checksum must not be queued again.
  FileModel done = file("a", "done", false);
  done.checksum = "0123";
  db_files.atomic_save(done);
  // One valid request, one that climbs out of the mount point and one for a folder that is not on
  // disk. All three actions are gone afterwards, so a refused request is not tried again.
  for (const json& payload : {json{{"path", "a"}}, json{{"path", "../../etc"}}, json{{"path", "missing"}}}) {
    AgentActionModel action;
    action.type = constants::AGENT_ACTION_SCHEDULE_CHECKSUM_CALCULATION;
    action.event_id = Uuid::generate_random();
    action.payload = payload;
    db.atomic_save(action);
  }
  worker.handle_schedule_checksum_calculation_request();
  std::set<std::string> paths;
  for (const auto& q : db.select<ChecksumQueueModel>("")) paths.insert(q.full_path_from_storage_root());
  EXPECT_EQ(paths, (std::set<std::string>{"a/one", "a/b/two"}));
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM \"agentactionmodel\""), 0);
  EXPECT_TRUE(sink->contains(mnt() + "/missing does not exist"));
  EXPECT_TRUE(sink->contains("leaves the mount point"));
}

TEST_F(FileWorkerTest, AssetMergeMovesRowsAndRefusesBadPayloads) {
  make_worker();
  const std::string FILE_ID = "f1f1f1f1-0000-4000-8000-000000000001";
  FileModel f = file("m", "clip.mov", false);
  // The row starts with known ids, so both an unwanted change after a bad payload and the wanted
  // change after the good one can be seen.
  f.asset_id = Uuid(ASSET);
  f.version_id = Uuid(VERSION);
  f.local_file_id = Uuid(FILE_ID);
  db_files.atomic_save(f);
  const json good = {{"asset_id", ASSET}, {"file_id", FILE_ID}, {"destination_asset_id", NEW_ASSET},
                     {"destination_version_id", NEW_VERSION}};
  json missing = good;
  missing.erase("destination_version_id");
  json bad = good;
  bad["destination_asset_id"] = "not-a-uuid";
  // The payloads fail in different ways: a key is absent, a value is not a UUID, and the JSON is a
  // string rather than an object. Each must be reported and leave the asset id as it was.
  for (const json& payload : {missing, bad, json("text")}) {
    SCOPED_TRACE(payload.dump());
    sink->clear();
    AgentActionModel action;
    action.type = constants::AGENT_ACTION_ASSET_MERGED;
    action.event_id = Uuid::generate_random();
    action.payload = payload;
    db.atomic_save(action);
    agent::FileWorkerAgent::handle_agent_actions__merge_assets();
    EXPECT_TRUE(sink->contains("asset_merged:Action lacks important data"));
    EXPECT_EQ(file_row("m", "clip.mov")->asset_id, Uuid(ASSET));
  }
  AgentActionModel action;
  action.type = constants::AGENT_ACTION_ASSET_MERGED;
  action.event_id = Uuid::generate_random();
  action.payload = good;
  db.atomic_save(action);
  agent::FileWorkerAgent::handle_agent_actions__merge_assets();
  EXPECT_EQ(file_row("m", "clip.mov")->asset_id, Uuid(NEW_ASSET));
  EXPECT_EQ(file_row("m", "clip.mov")->version_id, Uuid(NEW_VERSION));
  // Covers the refused actions too: none of the four saved in this test may stay in the table.
  EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM \"agentactionmodel\""), 0);
}

// --- the checksum PATCH ------------------------------------------------------------------------

class FileWorkerCloudTest : public FileWorkerTest {
 protected:
  // A file registered in the cloud and queued quietly; returns the cloud file id.
  std::string registered(const std::string& name, const std::string& content) {
    // The asset is seeded before the file that refers to it.
    fake_->seed({{"assets", json::array({{{"id", ASSET}, {"status", "ACTIVE"}, {"version_id", VERSION}}})}});
    json state = fake_->seed({{"files", json::array({{{"asset_id", ASSET}, {"version_id", VERSION},
                                                       {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "c"},
                                                       {"name", name}, {"type", "FILE"}, {"status", "OPEN"}}})}});
    // The file just seeded is the last in the list, and the cloud has assigned its id.
    std::string id = state["files"].back()["id"];
    const std::string abs = write("c/" + name, content);
    FileModel f = file("c", name);
    f.asset_id = Uuid(ASSET);
    // Links the local row to the cloud file. The PATCH is addressed by this id, which is why
    // patches looks under "files/" plus the same value.
    f.local_file_id = Uuid(id);
    db_files.atomic_save(f);
    queued("c", name, static_cast<int64_t>(content.size()), mtime_of(abs), now_ - std::chrono::seconds(60));
    return id;
  }
  // Filters by method because other requests for the same file may have been recorded.
  json patches(const std::string& id) {
    json out = json::array();
    for (const auto& r : fake_->requests("files/" + id))
      if (r["method"] == "PATCH") out.push_back(r);
    return out;
  }
  // Runs one file through gate, calculation and sending. The queue row is read anew on each call,
  // so a second pass starts from what the first one stored. An exception from the worker passes
  // through to the test.
  void pass(agent::FileWorkerAgent& worker, const std::string& name) {
    auto row = queue_row("c", name);
    ASSERT_TRUE(row);
    worker.put_file_in_checksum_calculation_worker_queue(*row);
    worker.finish_calculations();
  }
};

TEST_F(FileWorkerCloudTest, ChecksumReachesTheCloudBeforeTheQueueRowGoes) {
  auto& worker = make_worker();
  const std::string id = registered("clip.mov", "cloud bytes");
  pass(worker, "clip.mov");
  auto sent = patches(id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["checksum"], utils::md5_hex("cloud bytes"));
  // The text "cloud bytes" is 11 bytes long.
  EXPECT_EQ(sent[0]["body"]["size"], 11);
  EXPECT_TRUE(sent[0]["body"]["file_date_modified"].is_string());
  EXPECT_FALSE(queue_row("c", "clip.mov"));
  EXPECT_EQ(fake_->state()["files"].back()["checksum"], utils::md5_hex("cloud bytes"));
}

TEST_F(FileWorkerCloudTest, ServerErrorKeepsTheRowAndTheNextPassResendsWithoutReading) {
  auto& worker = make_worker();
  const std::string id = registered("clip.mov", "cloud bytes");
  // The first pass has to use up all four 503 answers before it throws, since the second pass must
  // succeed with a single request.
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + id}, {"status", 503}, {"times", 4}});
  EXPECT_THROW(pass(worker, "clip.mov"), APIException);
  // The exception left the pass early, so the pool is stopped before the rows are examined and the
  // file operations replaced. The same worker is then used for the second pass.
  worker.shutdown_pool();
  ASSERT_TRUE(queue_row("c", "clip.mov"));
  // The checksum is stored locally even though sending failed. This is what lets the next pass
  // send it without reading the file.
  EXPECT_EQ(file_row("c", "clip.mov")->checksum, utils::md5_hex("cloud bytes"));

  // The file can no longer be opened: the stored checksum is sent unread.
  auto ops = utils::default_file_system_ops();
  ops.open_read = [](const std::string&) { return -EACCES; };
  utils::ScopedFileSystemOps scoped(ops);
  // Forgets the failed attempts, so the count below covers the second pass alone.
  fake_->clear_requests();
  pass(worker, "clip.mov");
  auto sent = patches(id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["checksum"], utils::md5_hex("cloud bytes"));
  EXPECT_FALSE(queue_row("c", "clip.mov"));
  // The note that a checksum is still unsent has to go once it is delivered, or later passes would
  // take the file for unsent.
  EXPECT_FALSE(worker.get_cache_value(std::string(agent::CHECKSUM_UNSENT_KEY_PREFIX) + "c/clip.mov"));
}

TEST_F(FileWorkerCloudTest, FinalRefusalDropsTheRow) {
  auto& worker = make_worker();
  const std::string id = registered("clip.mov", "cloud bytes");
  // Unlike the 503 case, a 400 is taken as the final answer: the pass does not throw, and the row
  // is dropped instead of being kept for another try.
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + id}, {"status", 400}, {"times", 1}});
  pass(worker, "clip.mov");
  EXPECT_FALSE(queue_row("c", "clip.mov"));
  EXPECT_TRUE(sink->contains("refused by the cloud"));
}

// --- StorNext ---------------------------------------------------------------------------------

class FileWorkerStorNextTest : public FileWorkerTest {
 protected:
  // A static function hides the one in the base class, so the base set-up has to be called
  // explicitly. Tear-down does the same in reverse order.
  static void SetUpTestSuite() {
    FileWorkerTest::SetUpTestSuite();
    stornext_ = new StorNextFake();
  }
  static void TearDownTestSuite() {
    delete stornext_;
    stornext_ = nullptr;
    FileWorkerTest::TearDownTestSuite();
  }
  void SetUp() override {
    FileWorkerTest::SetUp();
    stornext_->reset();
  }
  agent::FileWorkerAgent& make_stornext_worker(const std::string& url) {
    return make_worker({{"stornext_url", url}, {"stornext_username", "gateway"}, {"stornext_password", PASSWORD}});
  }
  static inline StorNextFake* stornext_ = nullptr;
};

TEST_F(FileWorkerStorNextTest, ChecksumSourceTable) {
  const std::string STORED = "5d41402abc4b2a76b9719d911017c592";
  const std::string OTHER = "7d793037a0760186574b0282f2f435e7";
  // The trailing slash is part of the test: requests must still reach the server when the
  // configured address ends in one.
  auto& worker = make_stornext_worker(stornext_->url + "/");
  const json one = {{"fileInfos", json::array({{{"fileName", "x"}, {"location", "DISK ARCHIVE"},
                                                 {"checksums", json::array({{{"checksumValue", STORED}}})}}})}};
  // Two checksums that disagree give no usable answer, so the worker has to read the file itself.
  const json two = {{"fileInfos", json::array({{{"fileName", "x"},
                                                 {"checksums", json::array({{{"checksumValue", STORED}},
                                                                            {{"checksumValue", OTHER}}})}}})}};
  struct Case {
    const char* name;
    json answer;
    bool no_data_read;
    std::optional<std::string> expect;  // "md5": the file's own
  };
  // A marker, not a checksum: it tells the loop to compute the expected value from the content of
  // that case's file.
  const std::string MD5 = "md5";
  // A single stored checksum is used as it is. Every unusable answer falls back to reading the
  // file, except when reading is forbidden: then the result is null rather than a guess between
  // the two values.
  const Case cases[] = {
      {"one", one, false, STORED},
      {"two_differing", two, false, MD5},
      {"two_differing_no_reads", two, true, std::nullopt},
      {"server_error", {{"status", 500}}, false, MD5},
      {"not_json", {{"raw", "<html>busy</html>"}}, false, MD5},
      {"no_fields", {{"fileInfos", json::array({json::object()})}}, false, MD5},
      {"no_entry", {{"fileInfos", json::array()}}, false, MD5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ampersand and spaces in the name check that the path is escaped in the query. The
    // content differs from case to case, so a result can be traced to its own file.
    const std::string abs = write(std::string("sn/") + c.name + " & more", std::string("own ") + c.name);
    stornext_->choose({{abs, c.answer}});
    // Assigned for each case, so the one that forbids reading does not affect those after it.
    worker.config->no_data_read_during_scan = c.no_data_read;
    auto result = worker.get_file_checksum(abs, [] { return false; });
    EXPECT_EQ(result.path, abs);
    if (c.expect == MD5)
      EXPECT_EQ(result.checksum, utils::md5_hex(std::string("own ") + c.name));
    else
      EXPECT_EQ(result.checksum, c.expect);
  }
  auto queries = stornext_->queries();
  // One query per case, including the 500 and the unreadable answers: the worker falls back at
  // once and does not ask again.
  ASSERT_EQ(queries.size(), std::size(cases));
  EXPECT_EQ(queries[0]["checksum"], "true");
  EXPECT_EQ(queries[0]["format"], "json");
  EXPECT_EQ(queries[0]["file"], mnt() + "/sn/one & more");
  EXPECT_EQ(queries[0]["username"], "gateway");
  EXPECT_EQ(queries[0]["password"], PASSWORD);
  // Runs after the failing cases as well, since error messages that quote the request address
  // could reveal the password.
  for (const auto& m : sink->messages()) EXPECT_EQ(m.find(PASSWORD), std::string::npos) << m;
}

// A server that cannot be reached is handled differently from one that answers badly. There is no
// fallback to reading the file, although it is readable: the calculation fails, the transfer mark
// is released and the queue row is removed.
TEST_F(FileWorkerStorNextTest, RefusedConnectionFailsTheCalculation) {
  auto& worker = make_stornext_worker("http://127.0.0.1:9");
  const std::string abs = write("r/clip.mov", "bytes");
  file("r", "clip.mov");
  ChecksumQueueModel row = queued("r", "clip.mov", 5, mtime_of(abs), now_ - std::chrono::seconds(60));
  worker.put_file_in_checksum_calculation_worker_queue(row);
  worker.finish_calculations();
  auto after = file_row("r", "clip.mov");
  EXPECT_FALSE(after->transferring);
  EXPECT_EQ(after->transferring_agent_name, "");
  EXPECT_FALSE(after->checksum);
  EXPECT_FALSE(queue_row("r", "clip.mov"));
  EXPECT_TRUE(sink->contains("failed to get checksum for \"r/clip.mov\""));
  for (const auto& m : sink->messages()) EXPECT_EQ(m.find(PASSWORD), std::string::npos) << m;
}

}  // namespace
namespace {
// A loop pass with scan folders: the idle check, the actions, and the
// checksum thread, which ends once the queue holds nothing it can start.
TEST_F(FileWorkerTest, LoopPassRunsTheChecksumThread) {
  std::filesystem::create_directories(dir / "mnt" / "media");
  auto& worker = make_worker({}, {{"scan_directories", json::array({"media"})}});
  const std::string abs = write("media/x.mov", "loop bytes");
  file("media", "x.mov");
  // The size matches the 10 bytes of "loop bytes", so the gate lets the file through on the first
  // pass.
  queued("media", "x.mov", 10, mtime_of(abs), now_ - std::chrono::seconds(60));
  worker.file_worker_loop();
  // The checksum thread runs in the background, so the test polls for its end, for about 30
  // seconds at most.
  for (int i = 0; i < 3000 && worker.checksum_thread_alive(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(worker.checksum_thread_alive());
  EXPECT_EQ(file_row("media", "x.mov")->checksum, utils::md5_hex("loop bytes"));
  // The task thread runs one pass of the due tasks per loop pass, started
  // again once the previous one has ended.
  tasks::schedule_task("default", "media/x.mov", "NoSuchTask", 0, json::object(), true);
  // Each round starts another loop pass, because one pass may come while the previous task thread
  // is still running. The limit of 100 rounds of 50 ms ends the wait after about 5 seconds.
  for (int i = 0; i < 100 && !db.select<TaskModel>("").empty(); ++i) {
    worker.file_worker_loop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Waits for the background threads, so that the checks below see their finished work and none is
  // still running when the worker is destroyed.
  worker.join_threads();
  EXPECT_TRUE(db.select<TaskModel>("").empty());
  EXPECT_TRUE(sink->contains("task not registered NoSuchTask"));
}
}  // namespace
