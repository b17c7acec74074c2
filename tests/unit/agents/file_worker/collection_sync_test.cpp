// The file worker's collection queues against the cloud fake on real
// databases and folders: the consumer's order, the map step, re-map jobs and
// their actions, deletions, the unmap of objects added in the cloud, the root
// collection check and the restore and deletion of the whole mirror.
#include "agents/collection_mapper/records.h"
#include "agents/file_worker/collection_queues.h"
#include "agents/file_worker/file_worker.h"

#include "agents/helpers_fixture.h"
#include "core/constants.h"
#include "db/progress_recorder.h"
#include "db/shared_cache.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tsg;
using namespace tsg::testing;
using nlohmann::json;

namespace {

// SetUp seeds this collection in the cloud and make_worker sets it as the worker's root, so
// top-level folders get it as their parent.
const std::string ROOT = "0badc0de-0000-4000-8000-00000000b001";
// Seeded as a READY job. Action payloads carry this id, and the tests follow the job's status and
// progress in the cloud through it.
const std::string JOB = "10b10b10-0000-4000-8000-000000000001";

// Runs a file worker against the cloud fake. Most tests lay out files with folder() and file(),
// queue requests or actions, run one or more worker passes and then compare three places: the
// local rows, the queue tables and the state of the fake. make_worker() has to come before
// anything that uses worker_, drain() included.
class CollectionSyncTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    // The base is static, so it outlives a single test. Each test starts 100000 seconds after the
    // one before, which puts entries cached by an earlier test far in the past.
    static double base = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    base += 100000;
    clock_now = base;
    // The clock reads clock_now through this, so TearDown has to uninstall it before the fixture
    // is destroyed. A test ages the caches by adding seconds to clock_now.
    utils::set_memory_cache_clock([this] { return clock_now; });
    fake_->seed({{"collections", json::array({{{"id", ROOT},
                                               {"title", "root"},
                                               {"status", "ACTIVE"},
                                               {"storage_id", HELPER_STORAGE_ID},
                                               {"external_id", HELPER_STORAGE_ID + "/"}}})},
                 {"jobs", json::array({{{"id", JOB}, {"status", "READY"}}})}});
  }
  void TearDown() override {
    // The worker goes first, while the clock and whatever the base fixture set up are still in
    // place.
    worker_.reset();
    utils::set_memory_cache_clock({});
    AgentCloudTest::TearDown();
  }

  // Builds a new worker and destroys the previous one first, so a reference from an earlier call
  // is dead afterwards. The databases and folders are not reset here; a test that loops over cases
  // calls wipe() for the rows.
  agent::FileWorkerAgent& make_worker(bool mapping = true, const json& settings = json::object()) {
    worker_.reset();
    agent::install_agent_helper_hooks();
    json s = {{"upload_files", false},           {"mount_point", mnt()},
              {"local_keyframe_creation", false}, {"local_proxy_creation", false},
              {"growing_files_threshold", 5}};
    // Merges by top-level key: a key given by the test replaces the default of that name and the
    // other defaults stay.
    s.update(settings);
    json data = {{"storage",
                  {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                   {"scanner_status", "ACTIVE"}, {"settings", s}}},
                 {"transcoders", json::array()},
                 {"system_domain_id", "domain-1"}};
    json overrides = {{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "app"}, {"auth_token", "token"},
                      {"storage_id", HELPER_STORAGE_ID},  {"data_location", (dir / "data").string()},
                      {"enable_checksum_calculation", "false"}};
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<NoCloud>();
    worker_ = std::make_unique<agent::FileWorkerAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    // The agent is constructed with NoCloud, and only then gets a client that talks to the fake.
    // Cloud requests the tests look for can only come from calls made after this point.
    worker_->API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits between attempts return at once, so cases with rate limits take no real time. The
    // client's clock does not move with them; a test that measures time installs its own clock and
    // sleeper.
    worker_->API->sleeper = [](double) {};
    worker_->enable_collection_directory_mapping = mapping;
    worker_->root_collection_id = ROOT;
    return *worker_;
  }

  // Makes the folder on disk and its row in files.db, since the map step needs both: a request
  // without the directory or without the row is dropped. The returned copy has no collection_id
  // yet.
  FileModel folder(const std::string& directory_path, const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(mnt()) / directory_path / name);
    FileModel f;
    f.directory_path = directory_path;
    f.filename = name;
    f.file_type = "DIRECTORY";
    f.growing = false;
    db_files.atomic_save(f);
    return f;
  }
  // Writes a one-byte file and its row. The default argument is evaluated on each call, so every
  // file gets an asset of its own unless the test passes one; std::nullopt gives a file without an
  // asset.
  FileModel file(const std::string& directory_path, const std::string& name,
                 std::optional<Uuid> asset = Uuid::generate_random()) {
    auto path = std::filesystem::path(mnt()) / directory_path / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    FileModel f = add_file(directory_path, name);
    f.asset_id = asset;
    db_files.atomic_save(f);
    return f;
  }
  // Fetches the current row, because the worker writes collection_id to the database and not to
  // the copies a test holds. The result is dereferenced unchecked, so the row must exist.
  FileModel reread(const FileModel& f) {
    return *db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                                             f.directory_path, f.filename, f.file_type);
  }
  // Queues an action the way the handlers read it: they take rows of their own type from the
  // table. Each one gets a random event id, so several actions of one type can wait together.
  void action(const std::string& type, const json& payload) {
    AgentActionModel a;
    a.type = type;
    a.event_id = Uuid::generate_random();
    a.payload = payload;
    db.atomic_save(a);
  }
  // The where text is appended to the statement as it is, so it has to include the WHERE keyword.
  int64_t count(const TableInfo& t, const std::string& where = "") {
    return db.query_int("SELECT COUNT(*) FROM \"" + t.name + "\" " + where).value_or(0);
  }
  // Returns JSON null when the job is not in the state. On a const json, [] does not insert a
  // missing key, so the state must contain "jobs"; a test that replaces the seed and then calls
  // this has to seed it again.
  json job() {
    const json state = fake_->state();
    for (const auto& j : state["jobs"])
      if (j.value("id", "") == JOB) return j;
    return nullptr;
  }
  // Gives JSON null for an unknown id, which DeletionRows uses to tell a purged collection from a
  // deleted one that still has its record.
  json collection(const std::string& id) {
    const json state = fake_->state();
    for (const auto& c : state["collections"])
      if (c.value("id", "") == id) return c;
    return nullptr;
  }
  std::vector<json> contents_of(const std::string& collection_id) {
    std::vector<json> out;
    auto contents = fake_->state()["collection_contents"];
    for (const auto& c : contents)
      if (c.value("collection_id", "") == collection_id) out.push_back(c);
    return out;
  }
  // Empties files.db and the queues (for the cases of a table).
  void wipe() {
    // File rows, queues and job progress live in three databases, so each is cleared through its
    // own handle. Folders on disk and CollectionModel rows are left alone.
    db_files.execute("DELETE FROM \"" + FileModel::table().name + "\"");
    for (const TableInfo* t : {&CollectionMapRequestModel::table(), &DeleteCollectionModel::table(),
                               &NonLocalCollectionUnMapRequestModel::table(), &AgentActionModel::table()})
      db.execute("DELETE FROM \"" + t->name + "\"");
    db_progress.execute("DELETE FROM \"" + ProgressRecord::table().name + "\"");
  }
  // Sync passes until nothing is queued (at most `passes`).
  void drain(int passes = 20) {
    // The i == 0 term forces one pass even with empty queues. The limit keeps a request that never
    // leaves its queue from hanging the test, so callers still check that the queue is empty
    // afterwards.
    for (int i = 0; i < passes && (count(CollectionMapRequestModel::table()) > 0 ||
                                   count(DeleteCollectionModel::table()) > 0 ||
                                   count(NonLocalCollectionUnMapRequestModel::table()) > 0 || i == 0);
         ++i)
      worker_->sync_collection_map();
  }

  // Seconds, as seen by the memory caches only. The API client has a separate clock.
  double clock_now = 0;
  std::unique_ptr<agent::FileWorkerAgent> worker_;
};

// ---- consumer ------------------------------------------------------------------------------------

TEST_F(CollectionSyncTest, ConsumerHandsOutParentsFirstAndBoundsThePass) {
  make_worker();
  FileModel a = folder("", "a"), ab = folder("a", "b"), abc = folder("a/b", "c");
  // a/b/c first by priority; a/b is handed out before it.
  mapper::request_collection_map(abc, std::nullopt, 7);
  // Both the child and its parent have requests of their own, with the parent at the lower
  // priority: 5 against 7.
  mapper::request_collection_map(ab, std::nullopt, 5);
  std::vector<std::string> order;
  agent::collection_queues::CollectionMapRequestsConsumer consumer;
  consumer.query_collection_map_requests(50, [&](CollectionMapRequestModel& r) {
    order.push_back(r.full_path());
    return true;
  });
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "a/b");
  // The parent was pulled forward ahead of a/b/c, so its own turn at priority 5 must not hand it
  // out a second time.
  EXPECT_EQ(std::count(order.begin(), order.end(), "a/b"), 1);

  // One folder's files: at most the pass's limit are handed out.
  db.execute("DELETE FROM \"" + CollectionMapRequestModel::table().name + "\"");
  std::vector<FileModel> files;
  // 20 more than the limit of 500 used below. These files exist neither on disk nor in files.db;
  // the consumer works from the queue rows alone.
  for (int i = 0; i < 520; ++i) {
    FileModel f;
    f.directory_path = "a";
    f.filename = "f" + std::to_string(i);
    f.file_type = "FILE";
    f.asset_id = Uuid::generate_random();
    files.push_back(f);
  }
  mapper::request_collection_map_bulk(files);
  agent::collection_queues::CollectionMapRequestsConsumer bulk;
  auto first = bulk.query_collection_map_requests_by_directory_path("a", "FILE", 500);
  // 20 requests are still untouched, but the first call used up the limit and the consumer
  // remembers that between calls, so the second gets nothing.
  auto second = bulk.query_collection_map_requests_by_directory_path("a", "FILE", 500);
  EXPECT_EQ(first.size(), 500u);
  EXPECT_TRUE(second.empty());
  (void)a;
}

TEST_F(CollectionSyncTest, ConsumerOrdersByPriorityThenDepthThenPath) {
  make_worker();
  FileModel pf = file("p", "f");
  // Queued first and only one level deep, yet expected last: at equal priority the folders go
  // before the files.
  mapper::request_collection_map(pf, std::nullopt, 5);
  mapper::request_collection_map(folder("x/y", "z"), std::nullopt, 5);
  mapper::request_collection_map(folder("", "r"), std::nullopt, 5);
  mapper::request_collection_map(folder("", "q"), std::nullopt, 9);
  mapper::request_collection_map(folder("", "b"), std::nullopt, 5);
  mapper::request_collection_map(folder("c", "d"), std::nullopt, 5);
  mapper::request_collection_map(folder("a", "e"), std::nullopt, 5);
  std::vector<std::string> order;
  agent::collection_queues::CollectionMapRequestsConsumer consumer;
  // Pages of two: each page is read again from its offset.
  consumer.query_collection_map_requests(2, [&](CollectionMapRequestModel& r) {
    order.push_back(r.full_path());
    return true;
  });
  // The limit of 2 bounds the whole pass, not just a page, so the other five of the seven requests
  // are not visited.
  EXPECT_EQ(order, (std::vector<std::string>{"q", "r"}));
  order.clear();
  agent::collection_queues::CollectionMapRequestsConsumer all;
  // At priority 5, r comes before b because both have the empty folder path and r was queued
  // earlier. Then a/e comes before c/d by path, although c/d was queued first, and x/y/z follows
  // as the deepest folder.
  all.query_collection_map_requests(50, [&](CollectionMapRequestModel& r) {
    order.push_back(r.full_path());
    return true;
  });
  // Same priority: shallow folders first, then by folder path, then as queued.
  EXPECT_EQ(order, (std::vector<std::string>{"q", "r", "b", "a/e", "c/d", "x/y/z", "p/f"}));
}

TEST_F(CollectionSyncTest, ClosedFileCountEscapesTheFolderPrefix) {
  make_worker();
  // The underscore is a wildcard in SQL LIKE. Unescaped, the prefix a_b would also match axb.
  file("a_b", "1");
  file("a_b/c", "2");
  file("axb", "3");
  // Still growing, so it is not a closed file and must not be counted.
  FileModel busy = file("a_b", "4");
  busy.growing = true;
  db_files.atomic_save(busy);
  // Beside the folder: the same name and more, the next byte after '/', another case.
  file("a_bc", "5");
  file("a_b0", "6");
  file("A_B", "7");
  file("a_b/c/d", "8");
  // Counts 1, 2 and 8. File 4 is growing, and axb, a_bc, a_b0 and A_B are other folders. For a_b/c
  // that leaves 2 and 8, and the empty path counts all eight files but the growing one.
  EXPECT_EQ(agent::collection_queues::get_closed_files_count_by_directory_path("a_b"), 3);
  EXPECT_EQ(agent::collection_queues::get_closed_files_count_by_directory_path("a_b/c"), 2);
  EXPECT_EQ(agent::collection_queues::get_closed_files_count_by_directory_path(""), 7);
}

// ---- map step ------------------------------------------------------------------------------------

TEST_F(CollectionSyncTest, QueuedTreeBecomesCollectionsWithContents) {
  auto& w = make_worker();
  FileModel a = folder("", "a"), ab = folder("a", "b");
  FileModel f1 = file("a", "one"), f2 = file("a/b", "two"), f3 = file("a/b", "three");
  // Children queued before their parents: the parents go first.
  mapper::request_collection_map_bulk({f2, f3, f1, ab, a});
  drain();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
  // The copies from folder() predate the mapping and have no collection_id, so both are read again
  // before the ids are compared.
  a = reread(a);
  ab = reread(ab);
  ASSERT_TRUE(a.collection_id && ab.collection_id);
  EXPECT_EQ(collection(a.collection_id->str()).value("parent_id", ""), ROOT);
  EXPECT_EQ(collection(ab.collection_id->str()).value("parent_id", ""), a.collection_id->str());
  EXPECT_EQ(collection(ab.collection_id->str()).value("external_id", ""),
            mapper::get_collection_external_id(HELPER_STORAGE_ID, ROOT, "a/b"));
  // Only the file "one" is content of a. The subfolder b hangs below it through parent_id and is
  // not a content row.
  EXPECT_EQ(contents_of(a.collection_id->str()).size(), 1u);
  EXPECT_EQ(contents_of(ab.collection_id->str()).size(), 2u);
  EXPECT_EQ(reread(f3).collection_id, ab.collection_id);
  (void)w;
}

TEST_F(CollectionSyncTest, UnmappableRequestsLeaveTheQueue) {
  auto& w = make_worker();
  FileModel gone = folder("", "gone");
  // The row stays in files.db while the directory is gone, so this request fails on the disk
  // check.
  std::filesystem::remove(std::filesystem::path(mnt()) / "gone");
  // The opposite case: a request built by hand for a folder that has no row in files.db.
  FileModel unknown;
  unknown.directory_path = "";
  unknown.filename = "unknown";
  unknown.file_type = "DIRECTORY";
  mapper::request_collection_map(gone);
  mapper::request_collection_map(unknown);
  w.create_collection_mappings();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
  EXPECT_TRUE(sink->contains("Path not found, skip collection mapping"));
  EXPECT_TRUE(sink->contains("Could not find the file"));
  // Mapping switched off: requests are dropped.
  FileModel kept = folder("", "kept");
  mapper::request_collection_map(kept);
  // Flipped on the running worker with a request already waiting. Requests that can no longer be
  // served are removed, so they do not pile up while mapping is off.
  w.enable_collection_directory_mapping = false;
  w.create_collection_mappings();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
  EXPECT_TRUE(sink->contains("Collection directory map disabled"));
}

TEST_F(CollectionSyncTest, RequestsUnderUnmountedScanFoldersWaitForTheirMount) {
  // "on" is mounted; "off" is an empty mount point whose files were scanned.
  auto& w = make_worker(true, {{"scan_directories", json::array({"on", "off"})}});
  FileModel on = folder("", "on");
  FileModel x = file("on", "x");
  // Creates the directory but puts nothing in it, which is how a scan folder looks when its volume
  // is not mounted.
  folder("", "off");
  FileModel y = add_file("off", "y");
  y.asset_id = Uuid::generate_random();
  db_files.atomic_save(y);
  // The row is saved by hand because folder() would create the directory on disk, and off would no
  // longer be empty.
  FileModel sub;
  sub.directory_path = "off";
  sub.filename = "sub";
  sub.file_type = "DIRECTORY";
  sub.growing = false;
  db_files.atomic_save(sub);
  // Taken while off is empty, so it lists only on. The map step then has to tell "not mounted"
  // from "deleted" for the paths under off.
  w.mounted_scan_directories = w.get_mounted_scan_directories();
  ASSERT_EQ(w.unmounted_scan_directories(), std::vector<std::string>{mnt() + "/off"});
  mapper::request_collection_map_bulk({on, x, y, reread(sub)});
  // Several passes, because a waiting request must survive each of them and not just the first.
  for (int i = 0; i < 3; ++i) w.create_collection_mappings();
  std::set<std::string> left;
  for (const auto& r : db.select<CollectionMapRequestModel>("")) left.insert(r.full_path());
  EXPECT_EQ(left, (std::set<std::string>{"off/y", "off/sub"}));
  EXPECT_TRUE(reread(x).collection_id);
  EXPECT_FALSE(reread(y).collection_id);
  // That message belongs to requests that are dropped. Seeing it here would mean files on an
  // unmounted volume were taken for deleted ones.
  EXPECT_FALSE(sink->contains("off/y:Path not found"));
  EXPECT_FALSE(sink->contains("off/sub:Path not found"));

  // Mounted again: they are mapped.
  std::ofstream(std::filesystem::path(mnt()) / "off" / "y") << "y";
  std::filesystem::create_directories(std::filesystem::path(mnt()) / "off" / "sub");
  // The list is set directly to both folders, now that y and sub exist on disk. The requests that
  // waited are picked up without being queued again.
  w.mounted_scan_directories = {mnt() + "/on", mnt() + "/off"};
  drain();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
  EXPECT_TRUE(reread(y).collection_id);
  EXPECT_TRUE(reread(sub).collection_id);
}

// ---- re-map jobs --------------------------------------------------------------------------------

TEST_F(CollectionSyncTest, RemapOfAFolderReportsItsTotalAndFinishes) {
  auto& w = make_worker();
  folder("", "a");
  for (int i = 0; i < 120; ++i) file("a", "f" + std::to_string(i));
  action("request_collection_map",
         {{"job_id", JOB}, {"directory_path", ""}, {"filename", "a"}, {"file_type", "DIRECTORY"}});
  // Turns the action into a queue row and a progress record. Nothing is mapped until
  // sync_collection_map runs.
  w.handle_agent_actions__request_collection_map();
  EXPECT_EQ(count(AgentActionModel::table()), 0);
  auto record = utils::JobProgressRecorder::get_record(JOB);
  ASSERT_TRUE(record);
  // The total counts the 120 files below the folder and not the folder itself.
  EXPECT_EQ(json::parse(*record->data_value)["progress_total"], 120);
  // The folder has no collection yet, so the job points at the root for now.
  EXPECT_EQ(job().value("object_id", ""), ROOT);

  w.sync_collection_map();
  // First pass: the folder and up to 500 of its files; the job saw its total.
  std::vector<std::string> statuses;
  // Looks through the requests the fake received, since the job's final state no longer shows that
  // it was STARTED with a total on the way.
  for (const auto& r : fake_->requests("jobs/v1/jobs/" + JOB))
    if (r.value("method", "") == "PATCH" && r["body"].contains("progress_total") && r["body"].value("status", "") == "STARTED")
      statuses.push_back(r["body"].dump());
  EXPECT_FALSE(statuses.empty());
  drain();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
  EXPECT_FALSE(utils::JobProgressRecorder::get_record(JOB));
  json j = job();
  EXPECT_EQ(j.value("status", ""), "FINISHED");
  // The processed count may end above the 120 announced at the start. The total is brought into
  // line with it, so a finished job does not show more done than planned.
  EXPECT_GE(j.value("progress_processed", 0), 120);
  EXPECT_EQ(j.value("progress_total", 0), j.value("progress_processed", 0));
}

TEST_F(CollectionSyncTest, AbortRemovesTheJobsRequests) {
  auto& w = make_worker();
  FileModel a = folder("", "a"), other = folder("", "other");
  // Only this request carries the job id. The one for "other" belongs to no job and has to outlive
  // the abort.
  mapper::request_collection_map(a, JOB, 7);
  mapper::request_collection_map(other);
  utils::JobProgressRecorder::add_record(JOB, 3);
  action("abort_collection_map", {{"job_id", JOB}});
  w.handle_agent_actions__abort_collection_map();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 1);
  EXPECT_FALSE(utils::JobProgressRecorder::get_record(JOB));
  EXPECT_EQ(job().value("status", ""), "ABORTED");
  // Accepts the text under either key: message is used only if error_message is absent.
  EXPECT_EQ(job().value("error_message", job().value("message", "")), "Aborted by user");
}

TEST_F(CollectionSyncTest, RequestsThatQueueNothingFailTheirJob) {
  struct Case {
    const char* name;
    bool mapping;
    json payload;
  };
  // The folder a exists in each case, so a failure comes from the switch or the payload. For
  // example, "../.." with "etc" would resolve to a path outside the mount, and the last case names
  // a folder that was never created.
  const std::vector<Case> cases = {
      {"mapping off", false, {{"job_id", JOB}, {"directory_path", ""}, {"filename", "a"}}},
      {"leaves the mount", true, {{"job_id", JOB}, {"directory_path", "../.."}, {"filename", "etc"}}},
      {"bad priority", true, {{"job_id", JOB}, {"directory_path", ""}, {"filename", "a"}, {"priority", "high"}}},
      {"external id of another storage", true, {{"job_id", JOB}, {"external_id", "other/x/a"}}},
      {"no such folder", true, {{"job_id", JOB}, {"directory_path", ""}, {"filename", "nowhere"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake gets a new state for each case, so a FAILED left by the case before cannot pass for
    // this one's result. The local rows are cleared by wipe() for the same reason.
    fake_.fresh({{"jobs", json::array({{{"id", JOB}, {"status", "READY"}}})},
                 {"collections", json::array({{{"id", ROOT}, {"title", "root"}, {"status", "ACTIVE"}}})}});
    auto& w = make_worker(c.mapping);
    wipe();
    folder("", "a");
    action("request_collection_map", c.payload);
    w.handle_agent_actions__request_collection_map();
    // The action is consumed although it failed. Left in the table, it would be handled again and
    // fail the job on each pass.
    EXPECT_EQ(count(AgentActionModel::table()), 0);
    EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
    EXPECT_FALSE(utils::JobProgressRecorder::get_record(JOB));
    EXPECT_EQ(job().value("status", ""), "FAILED");
  }
}

TEST_F(CollectionSyncTest, ExternalIdOfAMappedFolderPointsTheJobAtItsCollection) {
  auto& w = make_worker();
  FileModel a = folder("", "a"), ab = folder("a", "b");
  file("a/b", "x");
  mapper::request_collection_map_bulk({a, ab});
  // Maps the folders first. The handler can point the job at a collection only if the row already
  // has one; for an unmapped folder it would be the root.
  drain();
  ab = reread(ab);
  ASSERT_TRUE(ab.collection_id);
  action("request_collection_map",
         {{"job_id", JOB}, {"external_id", mapper::get_collection_external_id(HELPER_STORAGE_ID, ROOT, "a/b")}});
  w.handle_agent_actions__request_collection_map();
  EXPECT_EQ(job().value("object_id", ""), ab.collection_id->str());
  auto requests = db.select<CollectionMapRequestModel>("");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].full_path(), "a/b");
  EXPECT_EQ(requests[0].job_id.value_or(""), JOB);
  // The payload names no priority, so this is the default for a re-map job.
  EXPECT_EQ(requests[0].priority, 7);
  // One file, x, lies below a/b, so the total is 1.
  EXPECT_EQ(json::parse(*utils::JobProgressRecorder::get_record(JOB)->data_value)["progress_total"], 1);
}

TEST_F(CollectionSyncTest, CollectionDeletedQueuesItsRowsAgainAndDropsBadPayloads) {
  const std::string COL = "c2c2c2c2-0000-4000-8000-000000000001";
  auto& w = make_worker();
  FileModel a = folder("", "a");
  a.collection_id = Uuid(COL);
  db_files.atomic_save(a);
  FileModel one = file("a", "one");
  one.collection_id = Uuid(COL);
  db_files.atomic_save(one);
  // Sits in the same folder but has no collection_id, so it must not be queued: rows are chosen by
  // the deleted collection's id and not by their folder.
  file("a", "other");
  action("collection_deleted", {{"collection_id", COL}});
  // The first of two bad payloads, with the wrong key; the next has the right key but a number as
  // its value. Both are logged and removed, and neither stops the valid action from being handled.
  action("collection_deleted", {{"collection", COL}});
  action("collection_deleted", {{"collection_id", 7}});
  w.handle_agent_actions__collection_deleted();
  EXPECT_EQ(count(AgentActionModel::table()), 0);
  std::set<std::string> queued;
  for (const auto& r : db.select<CollectionMapRequestModel>("")) queued.insert(r.full_path());
  EXPECT_EQ(queued, (std::set<std::string>{"a", "a/one"}));
  size_t bad = 0;
  for (const auto& m : sink->messages())
    if (m.find("collection_deleted:Action lacks important data") != std::string::npos) ++bad;
  EXPECT_EQ(bad, 2u);
  // A forced root check followed.
  EXPECT_GE(fake_->requests("collections/" + ROOT).size(), 1u);
}

// ---- deletions ------------------------------------------------------------------------------------

TEST_F(CollectionSyncTest, DeletionRows) {
  const std::string COL = "c0c0c0c0-0000-4000-8000-000000000001";
  // One row per outcome of a queued deletion. Each case gets a new cloud state, a new worker and
  // empty tables, and the worker then runs until the queue is empty or 12 passes are done.
  struct Case {
    const char* name;
    json collection;  // the collection in the cloud (null: none)
    bool content;     // a content row of the file "a/one"
    json fault;       // on the collection's routes (null: none)
    bool same_asset_file_mapped;
    bool archived;
    // Expected: rows left, the collection's status, the asset still content.
    int64_t rows_left;
    std::string status;
    bool content_left;
  };
  // Base for most cases; the DELETED variant below is a copy that differs only in its status.
  const json active = {{"id", COL}, {"title", "a"}, {"status", "ACTIVE"}, {"parent_id", ROOT}};
  json deleted = active;
  deleted["status"] = "DELETED";
  const std::vector<Case> cases = {
      {"folder deleted", active, false, nullptr, false, false, 0, "DELETED", true},
      {"already deleted", deleted, false, nullptr, false, false, 0, "DELETED", true},
      {"gone", nullptr, false, nullptr, false, false, 0, "", true},
      {"content removed", active, true, nullptr, false, false, 0, "ACTIVE", false},
      {"content kept for another file of its asset", active, true, nullptr, true, false, 0, "ACTIVE", true},
      {"archived asset kept", active, true, nullptr, false, true, 0, "ACTIVE", true},
      {"content row missed by the search keeps the collection", active, true,
       {{"method", "POST"}, {"path", "search/v1/search/"}, {"status", 200},
        {"body", {{"objects", json::array()}, {"total", 0}}}, {"times", -1}},
       false, false, 0, "ACTIVE", false},
      {"rate limited seven times then dropped", active, false,
       {{"method", "DELETE"}, {"path", "collections/" + COL}, {"status", 429}, {"times", -1}}, false, false, 0,
       "ACTIVE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ASSET = "a5a5a5a5-0000-4000-8000-000000000001";
    // The asset and its content row are seeded in each case, also where a folder's collection is
    // deleted or absent. Deleting a collection leaves the content row in the fake, so content_left
    // is true for those cases.
    json seed = {{"collections", json::array({{{"id", ROOT}, {"title", "root"}, {"status", "ACTIVE"}}})},
                 {"assets", json::array({{{"id", ASSET}, {"status", "ACTIVE"},
                                          {"archive_status", c.archived ? "ARCHIVED" : "NOT_ARCHIVED"}}})},
                 {"collection_contents", json::array({{{"id", COL + ":assets:" + ASSET},
                                                       {"collection_id", COL},
                                                       {"object_type", "assets"},
                                                       {"object_id", ASSET}}})}};
    // Null stands for a collection the cloud does not know. The content row then refers to an id
    // without a record.
    if (!c.collection.is_null()) seed["collections"].push_back(c.collection);
    fake_.fresh(seed);
    if (!c.fault.is_null()) fake_->add_fault(c.fault);
    auto& w = make_worker();
    wipe();
    FileModel a = folder("", "a");
    FileModel one = file("a", "one", Uuid(ASSET));
    // A second local file with the same asset, already mapped into the collection. The content row
    // represents the asset and not a single file, so it has to stay as long as this one needs it.
    if (c.same_asset_file_mapped) {
      FileModel two = file("a", "two", Uuid(ASSET));
      two.collection_id = Uuid(COL);
      db_files.atomic_save(two);
    }
    // The content flag picks what is deleted: true queues the file, which should cost the
    // collection one content row, and false queues the folder, which should delete the collection
    // itself.
    mapper::schedule_collection_deletion(c.content ? one : a, std::vector<std::string>{COL});
    int passes = 0;
    for (; passes < 12 && count(DeleteCollectionModel::table()) > 0; ++passes) {
      clock_now += 10;  // past the deleted-ids cache
      w.delete_collections();
    }
    EXPECT_EQ(count(DeleteCollectionModel::table()), c.rows_left);
    json cloud = collection(COL);
    // A missing collection reads as an empty status, so the "gone" case can share the comparison.
    EXPECT_EQ(cloud.is_null() ? std::string() : cloud.value("status", ""), c.status);
    EXPECT_EQ(!contents_of(COL).empty(), c.content_left);
    // Seven rate-limited passes keep the row and the eighth drops it, which ends the loop with
    // passes at 8. The collection then stays ACTIVE in the cloud.
    if (std::string(c.name).rfind("rate limited", 0) == 0) EXPECT_EQ(passes, 8);
  }
}

// Deletions and restores that the cloud shows only after some reads of the collection.
TEST_F(CollectionSyncTest, DeletionIsAcknowledgedOnlyOnceTheCloudShowsIt) {
  const std::string COL = "c4c4c4c4-0000-4000-8000-000000000001";
  struct Case {
    const char* name;
    // How many reads still return the old state before the change shows; -1 means it never does.
    int change_reads;
    // Expected: the collection's status at the end, the line logged.
    std::string status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"seen after three reads", 3, "DELETED", COL + ":3:Collection deleted"},
      {"never seen", -1, "ACTIVE", "a:Failed to acknowledge collection deletion!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_now += 10;  // past the deleted-ids cache of the case before
    fake_.fresh({{"collections", json::array({{{"id", ROOT}, {"title", "root"}, {"status", "ACTIVE"}},
                                              {{"id", COL}, {"title", "a"}, {"status", "ACTIVE"},
                                               {"parent_id", ROOT}, {"storage_id", HELPER_STORAGE_ID}}})},
                 {"fake_settings", json::array({{{"id", "limits"}, {"collection_change_reads", c.change_reads}}})}});
    auto& w = make_worker();
    // A simulated clock: each sleep moves it forward by the time asked for, so the ten minutes of
    // waiting in the second case pass at once and the number of reads is exact.
    double now = 1'000'000;
    w.API->clock = [&now] { return now; };
    w.API->sleeper = [&now](double s) { now += s; };
    wipe();
    FileModel a = folder("", "a");
    mapper::schedule_collection_deletion(a, std::vector<std::string>{COL});
    w.delete_collections();
    // The row leaves the queue in both cases. A deletion that was never confirmed is logged and
    // given up, not tried again in a later pass.
    EXPECT_EQ(count(DeleteCollectionModel::table()), 0);
    EXPECT_EQ(collection(COL).value("status", ""), c.status);
    EXPECT_TRUE(sink->contains(c.line));
    size_t reads = 0, deletes = 0;
    for (const auto& r : fake_->requests("collections/" + COL + "/$")) {
      if (r.value("method", "") == "GET") ++reads;
      if (r.value("method", "") == "DELETE") ++deletes;
    }
    if (c.change_reads > 0) {
      EXPECT_EQ(reads, 4u);
      // The change shows well before the first 60 seconds are over, so the DELETE is not repeated.
      EXPECT_EQ(deletes, 1u);
      // The deletion's event followed it.
      size_t events = 0;
      const json state = fake_->state();
      for (const auto& e : state["events"])
        if (e.value("type", "") == "COLLECTION_DELETED") ++events;
      EXPECT_EQ(events, 1u);
    } else {
      // 600 seconds of reads once a second, the DELETE sent again after each 60.
      EXPECT_EQ(reads, 600u);
      // 600 seconds divided by 60 gives ten DELETEs, counting the first.
      EXPECT_EQ(deletes, 10u);
    }
  }
}

TEST_F(CollectionSyncTest, FolderMapsBackToItsCollectionRestoredAfterSomeReads) {
  const std::string COL = "c5c5c5c5-0000-4000-8000-000000000001";
  auto& w = make_worker();
  (void)w;
  FileModel a = folder("", "a");
  file("a", "one");
  // Lies in the future on whatever day the test runs, so the deletion date cannot turn into an old
  // one as time passes.
  const std::string ahead = "2999-01-01T00:00:00.000000+00:00";
  fake_->seed({{"collections", json::array({{{"id", COL}, {"title", "a"}, {"status", "DELETED"},
                                             {"date_deleted", ahead}, {"parent_id", ROOT},
                                             {"storage_id", HELPER_STORAGE_ID},
                                             {"external_id", mapper::get_collection_external_id(HELPER_STORAGE_ID,
                                                                                                ROOT, "a")}}})},
               {"fake_settings", json::array({{{"id", "limits"}, {"collection_change_reads", 2}}})}});
  // The local row still points at the deleted collection, whose external id is also that of the
  // folder. Mapping should bring it back under the same id.
  a.collection_id = Uuid(COL);
  db_files.atomic_save(a);
  mapper::request_collection_map(a);
  drain();
  EXPECT_EQ(count(CollectionMapRequestModel::table()), 0);
  EXPECT_TRUE(sink->contains(COL + ":Restored successfully"));
  EXPECT_EQ(reread(a).collection_id, Uuid(COL));
  EXPECT_EQ(collection(COL).value("status", ""), "ACTIVE");
  // Counts live collections titled "a". A second one would mean that the worker made a new
  // collection instead of waiting for the restored one to show.
  size_t live = 0;
  const json state = fake_->state();
  for (const auto& c : state["collections"])
    if (c.value("title", "") == "a" && c.value("status", "") == "ACTIVE") ++live;
  EXPECT_EQ(live, 1u);
  // Only the folder was requested, yet its file "one" is content again: mapping a folder brings in
  // the files below it.
  EXPECT_EQ(contents_of(COL).size(), 1u);
}

// ---- unmap of objects added in the cloud ----------------------------------------------------------

TEST_F(CollectionSyncTest, UnmapRemovesOnlyObjectsWithoutALocalRow) {
  const std::string COL = "c1c1c1c1-0000-4000-8000-000000000001";
  json contents = json::array(), assets = json::array();
  auto& w = make_worker();
  FileModel a = folder("", "a");
  a.collection_id = Uuid(COL);
  db_files.atomic_save(a);
  // 130 local assets, 110 foreign ones and 10 foreign archived ones, mixed.
  std::set<std::string> local, foreign, archived;
  // i % 25 == 3 holds for 3, 28 and so on up to 228, which makes 10 archived. Of the 120 even
  // numbers left, the first 110 become foreign. The other 130 are local and are the only ones to
  // get a file row.
  for (int i = 0; i < 250; ++i) {
    const std::string id = Uuid::generate_random().str();
    if (i % 25 == 3) {
      archived.insert(id);
      assets.push_back({{"id", id}, {"status", "ACTIVE"}, {"archive_status", "ARCHIVED"}});
    } else if (i % 2 == 0 && foreign.size() < 110) {
      foreign.insert(id);
      assets.push_back({{"id", id}, {"status", "ACTIVE"}});
    } else {
      local.insert(id);
      file("a", "f" + std::to_string(i), Uuid(id));
    }
    contents.push_back({{"id", COL + ":assets:" + id}, {"collection_id", COL}, {"object_type", "assets"},
                        {"object_id", id}});
  }
  fake_->seed({{"collections", json::array({{{"id", COL}, {"title", "a"}, {"status", "ACTIVE"}, {"parent_id", ROOT}}})},
               {"assets", assets},
               {"collection_contents", contents}});
  mapper::schedule_unmap_for_non_local_objects(a, std::nullopt);
  // A pass may stop before it is finished and leave its request queued, so several passes are
  // allowed, with a limit in case the request never goes away.
  for (int i = 0; i < 10 && count(NonLocalCollectionUnMapRequestModel::table()) > 0; ++i) w.unmap_remote_collections();
  EXPECT_EQ(count(NonLocalCollectionUnMapRequestModel::table()), 0);
  std::set<std::string> left;
  for (const auto& c : contents_of(COL)) left.insert(c.value("object_id", ""));
  // Archived assets stay in the collection although they have no local file.
  std::set<std::string> expected = local;
  expected.insert(archived.begin(), archived.end());
  EXPECT_EQ(left, expected);
  // Guards the setup: were the split in the loop changed, the comparison above could pass with far
  // fewer objects to remove.
  EXPECT_EQ(foreign.size(), 110u);
}

TEST_F(CollectionSyncTest, UnmapStopsAPassAfterTwoHundredRemovals) {
  const std::string COL = "c3c3c3c3-0000-4000-8000-000000000001";
  auto& w = make_worker();
  (void)w;
  FileModel a = folder("", "a");
  a.collection_id = Uuid(COL);
  db_files.atomic_save(a);
  json contents = json::array(), assets = json::array();
  // None of the 260 assets has a file row, so all of them are due for removal, 60 more than one
  // call takes.
  for (int i = 0; i < 260; ++i) {
    const std::string id = Uuid::generate_random().str();
    assets.push_back({{"id", id}, {"status", "ACTIVE"}});
    contents.push_back({{"id", COL + ":assets:" + id}, {"collection_id", COL}, {"object_type", "assets"},
                        {"object_id", id}});
  }
  fake_->seed({{"collections", json::array({{{"id", COL}, {"title", "a"}, {"status", "ACTIVE"}, {"parent_id", ROOT}}})},
               {"assets", assets},
               {"collection_contents", contents}});
  mapper::schedule_unmap_for_non_local_objects(a, std::nullopt);
  auto request = *db.select_first<NonLocalCollectionUnMapRequestModel>("");
  // False means there is more to do. The function is called directly, so the worker's own loop
  // cannot finish the rest before the count is checked.
  EXPECT_FALSE(agent::collection_queues::unmap_remotely_added_objects(*worker_->API, request, {}));
  const size_t left = contents_of(COL).size();
  // At most 60 left shows that 200 or more were removed, and the next check shows that the call
  // did stop early.
  EXPECT_LE(left, 60u);
  EXPECT_GT(left, 0u);
  // The same request object is used again. The second call removes what is left and reports the
  // end with true.
  EXPECT_TRUE(agent::collection_queues::unmap_remotely_added_objects(*worker_->API, request, {}));
  EXPECT_TRUE(contents_of(COL).empty());
}

// ---- root collection -------------------------------------------------------------------------------

TEST_F(CollectionSyncTest, MissingOrDeletedRootAsksForARestart) {
  struct Case {
    const char* name;
    json fault;
    std::string status;
    std::string reason;
  };
  // The three ways the check can fail: a 404 for the root, a root that answers but is DELETED, and
  // a request that gets no usable answer. Each needs its own reason, because only the first two
  // say anything about the collection.
  const std::vector<Case> cases = {
      {"purged", {{"method", "GET"}, {"path", "collections/" + ROOT}, {"status", 404}, {"times", -1}}, "ACTIVE",
       "Root collection is purged"},
      {"deleted", nullptr, "DELETED", "Root collection is deleted"},
      {"rate limited", {{"method", "GET"}, {"path", "collections/" + ROOT}, {"status", 429}, {"times", -1}}, "ACTIVE",
       "Root collection request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.fresh({{"collections", json::array({{{"id", ROOT}, {"title", "root"}, {"status", c.status}}})}});
    if (!c.fault.is_null()) fake_->add_fault(c.fault);
    auto& w = make_worker();
    w.confirm_root_collection_exists(true);
    // The log is not cleared between cases. The three texts differ, so a line from an earlier case
    // cannot satisfy a later one.
    EXPECT_TRUE(sink->contains(c.reason));
  }
}

// ---- the whole mirror ------------------------------------------------------------------------------

TEST_F(CollectionSyncTest, RestoreQueuesEveryRowOnDiskAndResumes) {
  make_worker();
  folder("", "a");
  file("a", "one");
  // Its file is deleted right below, which leaves a row without anything on disk. Such rows must
  // not be queued.
  FileModel missing = file("a", "gone");
  std::filesystem::remove(std::filesystem::path(mnt()) / "a" / "gone");
  // On disk and in files.db but without an asset, so there is nothing to add to a collection and
  // it is skipped too.
  FileModel no_asset = file("a", "none", std::nullopt);
  utils::SharedToggle toggle("restore_storage_collection_map");
  toggle.turn_on();
  worker_->schedule_all_files_to_collection_map(1);
  // Turned off by the call once all rows have been gone through, so a later start does not queue
  // the whole mirror again.
  EXPECT_TRUE(toggle.is_off());
  std::set<std::string> queued;
  for (const auto& r : db.select<CollectionMapRequestModel>("")) queued.insert(r.full_path());
  EXPECT_EQ(queued, (std::set<std::string>{"a", "a/one"}));
  (void)missing;
  (void)no_asset;
}

TEST_F(CollectionSyncTest, MappingOffDeletesTheRootAndEmptiesTheTables) {
  make_worker();
  FileModel a = folder("", "a");
  a.collection_id = Uuid::generate_random();
  db_files.atomic_save(a);
  // Gives the root a local record, so that the check for an empty CollectionModel table has
  // something to prove.
  mapper::create_or_update_collection_model(ROOT, std::nullopt, HELPER_STORAGE_ID + "/", HELPER_STORAGE_ID);
  // This and the next two calls put a row into each of the three queues. Without them the zero
  // counts at the end would hold even if nothing was cleared.
  mapper::request_collection_map(a);
  mapper::schedule_collection_deletion(a);
  mapper::schedule_unmap_for_non_local_objects(a, std::nullopt);
  // The state outlives this temporary object and the worker, so the next worker finds the toggle
  // on.
  utils::SharedToggle("delete_storage_collection_map").turn_on();
  worker_.reset();
  // The next start with mapping off.
  auto& w = make_worker(false);
  w.delete_files_map_to_collections();
  EXPECT_TRUE(utils::SharedToggle("delete_storage_collection_map").is_off());
  EXPECT_EQ(collection(ROOT).value("status", ""), "DELETED");
  for (const TableInfo* t : {&CollectionModel::table(), &DeleteCollectionModel::table(),
                             &NonLocalCollectionUnMapRequestModel::table(), &CollectionMapRequestModel::table()})
    EXPECT_EQ(count(*t), 0) << t->name;
  // The file row itself remains and only loses its link, so mapping can be turned on again without
  // a stale collection id.
  EXPECT_FALSE(reread(a).collection_id);
  // The root was deleted without an event for the storage.
  EXPECT_TRUE(fake_->state()["events"].empty());
}

}  // namespace
