// Transfer jobs of the file monitor against the cloud fake: the TRANSFER job
// as the cloud receives it with its queue row, the refusals of a user's
// re-upload request, files kept out by the upload ignore patterns, the queue
// clean-up after a change of scope, and the two searches for a cloud copy.
#include "agents/file_monitor/transfers.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"

#include "agents/file_monitor/monitor_fixture.h"
#include "agents/helpers_fixture.h"
#include "core/constants.h"
#include "db/shared_cache.h"

#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;

// The ids are fixed and all different, so a wrong id in a job body or a row shows up as a plain
// mismatch. Those ending in 1 to 5 belong to the asset and its local records, those ending in a1
// to a3 to the remote side.
const std::string XFER_ASSET = "2b6a3c2e-0000-4000-8000-000000000001";
const std::string XFER_VERSION = "2b6a3c2e-0000-4000-8000-000000000002";
const std::string XFER_FORMAT = "2b6a3c2e-0000-4000-8000-000000000003";
const std::string XFER_FILE_SET = "2b6a3c2e-0000-4000-8000-000000000004";
const std::string XFER_LOCAL_FILE = "2b6a3c2e-0000-4000-8000-000000000005";
const std::string XFER_S3 = "2b6a3c2e-0000-4000-8000-0000000000a1";
const std::string XFER_S3_FILE_SET = "2b6a3c2e-0000-4000-8000-0000000000a2";
// Never seeded into the fake, so a request that names it as destination finds no storage record.
const std::string XFER_GONE_STORAGE = "2b6a3c2e-0000-4000-8000-0000000000a3";
// Both the monitor and the automatic uploads get this instant as their clock, which lets the tests
// compare delay times for equality.
const DateTime XFER_T0 = *parse_datetime("2026-05-01 10:00:00");

// Fixture with one asset, one DRAFT version and one ORIGINAL format that has a file set on the
// local and on the S3 storage. Tests build a monitor, add local rows with row(), call the agent
// functions directly and then read the fake's requests and state beside the local tables.
class FileMonitorTransfersTest : public AgentCloudTest {
 public:
  // The table test also calls this in the middle of its run, after TearDown, so it has to build
  // the whole state again without leaning on a fresh fixture object.
  void SetUp() override {
    AgentCloudTest::SetUp();
    // The seams live outside the fixture. Assigning default-built ones drops what an earlier test
    // installed, such as the transfer seams of the ignored-file test.
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    transfers::auto_upload_seams() = transfers::AutoUploadSeams{};
    transfers::auto_upload_seams().utc_clock = [] { return XFER_T0; };
    transfers::queue_seams() = transfers::QueueSeams{};
    // The memory cache is not tied to the fixture either, so an entry left under this key would
    // carry over into the next test.
    utils::clear_memory_cache(agent::SKIPPED_JOBS_STORAGE_CACHE_KEY);
    // media is the scan folder of make_monitor. other lies under the same mount point but outside
    // the scan, for files that exist and are still out of scope.
    std::filesystem::create_directories(dir / "mnt" / "media");
    std::filesystem::create_directories(dir / "mnt" / "other");
    // The version starts as DRAFT and the local file as OPEN, so a test can see the closing move
    // them to ACTIVE and CLOSED. The file's size of 5 is the length of the text that row() writes.
    fake_->seed({
        {"storages",
         json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"}, {"purpose", "FILES"},
                       {"settings", json::object()}},
                      {{"id", XFER_S3}, {"name", "cloud-s3"}, {"method", "S3"}, {"purpose", "FILES"},
                       {"settings", json::object()}}})},
        {"assets", json::array({{{"id", XFER_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", XFER_VERSION}}})},
        {"versions", json::array({{{"id", XFER_VERSION}, {"asset_id", XFER_ASSET}, {"version_number", 1}, {"status", "DRAFT"}}})},
        {"formats", json::array({{{"id", XFER_FORMAT}, {"asset_id", XFER_ASSET}, {"version_id", XFER_VERSION},
                                  {"name", "ORIGINAL"}, {"status", "ACTIVE"},
                                  {"components", json::array({{{"id", "comp-1"}}})}}})},
        {"file_sets", json::array({{{"id", XFER_FILE_SET}, {"asset_id", XFER_ASSET}, {"format_id", XFER_FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"is_archive", false}},
                                   {{"id", XFER_S3_FILE_SET}, {"asset_id", XFER_ASSET}, {"format_id", XFER_FORMAT},
                                    {"storage_id", XFER_S3}, {"status", "ACTIVE"}, {"is_archive", false}}})},
        {"files", json::array({{{"id", XFER_LOCAL_FILE}, {"asset_id", XFER_ASSET}, {"version_id", XFER_VERSION},
                                {"file_set_id", XFER_FILE_SET}, {"storage_id", HELPER_STORAGE_ID},
                                {"directory_path", "media"}, {"name", "clip.mov"}, {"type", "FILE"},
                                {"status", "OPEN"}, {"size", 5}}})},
    });
  }
  // The borrowed pointer is cleared first, then the agent is destroyed while the seams it ran with
  // are still in place, and the base class comes last.
  void TearDown() override {
    monitor_ = nullptr;
    agent_.reset();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    transfers::auto_upload_seams() = transfers::AutoUploadSeams{};
    utils::clear_memory_cache(agent::SKIPPED_JOBS_STORAGE_CACHE_KEY);
    AgentCloudTest::TearDown();
  }

  // Builds the monitor on the fake and hands its ownership to agent_. The reference holds until
  // TearDown or the next call, which replaces the agent.
  agent::FileMonitorAgent& make_monitor(json extra = json::object()) {
    agent::install_agent_helper_hooks();
    json s = {{"upload_files", true},            {"mount_point", mnt()},
              {"local_keyframe_creation", false}, {"local_proxy_creation", false},
              {"growing_files_threshold", 5},     {"scan_directories", json::array({"media"})}};
    // A key in extra replaces the whole default value: another scan_directories list would not be
    // joined with media.
    for (auto& [k, v] : extra.items()) s[k] = v;
    auto monitor = file_monitor_on_fake(dir, fake_->url, s, XFER_T0);
    // The plain pointer has to be taken before the move, which leaves the local unique_ptr empty.
    monitor_ = monitor.get();
    agent_ = std::move(monitor);
    return *monitor_;
  }

  // A closed row linked to the cloud records, its bytes on disk unless told otherwise.
  FileModel row(const std::string& folder, const std::string& name, bool on_disk = true) {
    FileModel f;
    f.directory_path = folder;
    f.filename = name;
    f.file_type = "FILE";
    f.growing = false;
    f.possibly_rediscovered = false;
    // Equal to the length of "bytes" below and to the seeded cloud size. The search by original
    // name and size depends on these agreeing.
    f.size = 5;
    // Each row gets the same cloud ids, so two rows in one test differ locally by folder and name
    // but point at one cloud file.
    f.asset_id = Uuid(XFER_ASSET);
    f.version_id = Uuid(XFER_VERSION);
    f.format_id = Uuid(XFER_FORMAT);
    f.local_file_id = Uuid(XFER_LOCAL_FILE);
    f.local_file_set_id = Uuid(XFER_FILE_SET);
    // Saving also gives f its id, which reread needs later.
    db_files.atomic_save(f);
    // The stream does not create folders, so folder must be one that SetUp made. With on_disk
    // false the row exists while opening its file fails.
    if (on_disk) std::ofstream(dir / "mnt" / folder / name) << "bytes";
    return f;
  }
  // The code under test may change the stored row without touching the test's own copy, so changes
  // are checked on a fresh read. The result is dereferenced at once: the row must still exist.
  FileModel reread(const FileModel& f) { return *db_files.get_by_id<FileModel>(f.id); }

  // Bodies of the jobs the gateway created, oldest first.
  std::vector<json> job_posts() {
    std::vector<json> out;
    // The $ pins the end of the path, so requests to a single job do not count, and the method
    // check leaves out reads of the job list.
    for (const auto& r : fake_->requests("jobs/v1/jobs/$"))
      if (r.value("method", "") == "POST") out.push_back(r["body"]);
    return out;
  }
  // The destination's name and method stay those of the S3 storage even when another destination
  // id is passed. That lets the table test see that a refusal's job takes the name from the
  // payload, as the missing storage has no record to supply it.
  json ingest_payload(const std::string& folder, const std::string& name, const std::string& destination = XFER_S3) {
    return {{"filename", name},
            {"directory_path", folder},
            {"asset_id", XFER_ASSET},
            {"original_file_id", XFER_LOCAL_FILE},
            {"original_file_set_id", XFER_FILE_SET},
            {"destination_storage_id", destination},
            {"destination_storage_name", "cloud-s3"},
            {"destination_storage_method", "S3"}};
  }
  // Puts the request straight into the local table that the ingest handler reads. A random event
  // id keeps several actions in one test apart.
  void add_action(const json& payload) {
    AgentActionModel action;
    action.type = constants::AGENT_ACTION_INGEST_UPLOAD;
    action.event_id = Uuid::generate_random();
    action.payload = payload;
    db.atomic_save(action);
  }
  // The object behind a cloud file's URL.
  void put_object(const std::string& file_id, size_t size) {
    utils::HttpRequest request;
    request.method = "PUT";
    request.url = fake_->url + "/objects/files/" + file_id;
    request.body = std::string(size, 'x');
    // A failed ASSERT leaves this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_LT(utils::perform(request).status, 300);
  }
  // Seeds a record alone. Until put_object is called with the returned id, its URL leads to
  // nothing, which is how a test makes a copy whose object is lost.
  std::string seed_s3_file(const json& fields) {
    json record = {{"asset_id", XFER_ASSET},        {"version_id", XFER_VERSION}, {"format_id", XFER_FORMAT},
                   {"file_set_id", XFER_S3_FILE_SET}, {"storage_id", XFER_S3},     {"directory_path", "media"},
                   {"name", "clip_1234.mov"},      {"original_name", "clip.mov"}, {"type", "FILE"},
                   {"status", "CLOSED"},           {"size", 5}};
    // The caller's fields win over the defaults, except for id and url, which are set afterwards
    // and so cannot be overridden.
    record.update(fields);
    // The object behind the record lies at its URL (put_object).
    const std::string id = fmt::format("2b6a3c2e-0000-4000-8000-{:012d}", 100 + seeded_++);
    record["id"] = id;
    record["url"] = fake_->url + "/objects/files/" + id;
    fake_->seed({{"files", json::array({record})}});
    return id;
  }
  // Gives a null value when no record has the id. Indexing that with "status" yields null again,
  // so a missing record fails the comparison and does not throw.
  json cloud_file(const std::string& id) {
    // The state is held in a local because the loop walks a reference into it.
    const json state = fake_->state();
    for (const auto& r : state["files"])
      if (r.value("id", "") == id) return r;
    return nullptr;
  }

  // Borrowed from agent_, never deleted here.
  agent::FileMonitorAgent* monitor_ = nullptr;
  int seeded_ = 0;
};

TEST_F(FileMonitorTransfersTest, QueuedUploadPostsTheTransferJobAsReceivedAndOneRow) {
  auto& m = make_monitor();
  FileModel f = row("media", "clip.mov");
  // Set on the object in memory and not saved: the priority in the expected job context comes from
  // the model that is passed in.
  f.ingest_priority = 6;
  ASSERT_TRUE(agent::create_file_transfer(m, f));

  auto posts = job_posts();
  ASSERT_EQ(posts.size(), 1u);
  // The whole body is compared, so a key added to or lost from the job fails the test, not just a
  // changed value.
  const json want = {
      {"title", "Transferring clip from local to cloud-s3"},
      {"type", "TRANSFER"},
      {"status", "WAITING"},
      {"object_type", "assets"},
      {"object_id", XFER_ASSET},
      {"progress_total", 1},
      {"metadata",
       {{"storage_id", HELPER_STORAGE_ID},
        {"original_storage_id", HELPER_STORAGE_ID},
        {"original_storage_name", "local"},
        {"original_storage_method", "FILE"},
        {"destination_storage_id", XFER_S3},
        {"destination_storage_name", "cloud-s3"},
        {"destination_storage_method", "S3"}}},
      {"job_context",
       {{"type", "TRANSFER_FROM_LOCAL_STORAGE_LOCAL"},
        {"asset_id", XFER_ASSET},
        {"filename", "clip.mov"},
        {"directory_path", "media"},
        {"original_storage_id", HELPER_STORAGE_ID},
        {"original_file_id", XFER_LOCAL_FILE},
        {"original_file_set_id", XFER_FILE_SET},
        {"destination_storage_id", XFER_S3},
        {"destination_storage_name", "cloud-s3"},
        {"destination_storage_method", "S3"},
        {"priority", 6}}},
      {"action_context",
       {{"CHANGE_PRIORITY", {{"url", "http://files-service/v1/transfers/jobs/priority/"}, {"bulk", true}}},
        {"RESTART", {{"url", "http://files-service/v1/transfers/jobs/state/"}, {"bulk", true}}},
        {"ABORT", {{"url", "http://files-service/v1/transfers/jobs/state/"}, {"bulk", true}}}}},
  };
  EXPECT_EQ(posts[0], want) << posts[0].dump(2);

  auto queued = transfers::get_file_upload(f);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, "QUEUED");
  EXPECT_EQ(queued->retry_num, 1);
  // With no delay asked for, the row is due at the very instant it was queued.
  EXPECT_EQ(queued->delay_time, XFER_T0);
  EXPECT_EQ(queued->remote_storage_id, Uuid(XFER_S3));
  // Has to hold before the id is dereferenced below.
  ASSERT_TRUE(queued->tarnel_job_id);
  const json jobs = fake_->state()["jobs"];
  ASSERT_EQ(jobs.size(), 1u);
  // Compared as Uuid values, so a difference in how the text is written does not matter. The row
  // must carry the id that the cloud gave the job, or later status changes would miss it.
  EXPECT_EQ(Uuid(jobs[0]["id"].get<std::string>()), *queued->tarnel_job_id);
  // The components of the cloud format are stored in the local row as compact JSON text, without
  // spaces.
  EXPECT_EQ(reread(f).component_ids, "[\"comp-1\"]");

  // Queued already: no second job, no second row.
  EXPECT_TRUE(agent::create_file_transfer(m, f));
  EXPECT_EQ(job_posts().size(), 1u);
  EXPECT_EQ(db.select<FileUploadModel>("").size(), 1u);
}

TEST_F(FileMonitorTransfersTest, AJobThatCannotBeCreatedLeavesTheRowWithoutJob) {
  auto& m = make_monitor();
  FileModel f = row("media", "clip.mov");
  // The fault is used up after one answer. A second attempt at the POST would succeed and give the
  // row a job id, so the check below also shows that none was made.
  fake_->add_fault({{"method", "POST"}, {"path", "jobs/v1/jobs/$"}, {"status", 400}, {"times", 1}});
  // The call still reports success: the file is queued, and a failed job request costs the upload
  // its job but not its place in the queue.
  ASSERT_TRUE(agent::create_file_transfer(m, f));
  auto queued = transfers::get_file_upload(f);
  ASSERT_TRUE(queued);
  EXPECT_FALSE(queued->tarnel_job_id);
  EXPECT_TRUE(sink->contains("File transfer create job request failed \"media/clip.mov\""));
}

TEST_F(FileMonitorTransfersTest, IgnoredFileClosesWithASkippedJobAndAnActiveVersion) {
  auto& m = make_monitor({{"upload_ignore", json::array({"*.tmp"})}});
  // SetUp put the seams back to their defaults, so the transfer functions must be installed here
  // before handle_closed_file can reach them.
  agent::install_file_monitor_transfer_seams();
  FileModel f = row("media", "render.tmp");
  // row() saves a closed file. It is marked as growing again so that the handler has something to
  // close.
  f.growing = true;
  db_files.atomic_save(f);

  m.handle_closed_file(reread(f));

  EXPECT_TRUE(reread(f).skip_upload);
  EXPECT_FALSE(reread(f).growing);
  EXPECT_FALSE(transfers::file_upload_exists(f));
  auto posts = job_posts();
  ASSERT_EQ(posts.size(), 1u);
  // A kept-out file still gets a job, with the reason and the storage it would have gone to, so
  // the user can see why no upload came.
  EXPECT_EQ(posts[0]["status"], "SKIPPED");
  EXPECT_EQ(posts[0]["error_message"], "Not uploaded due to matching upload ignore pattern");
  EXPECT_EQ(posts[0]["metadata"]["destination_storage_id"], XFER_S3);
  // Nothing else will activate the version, so the closing does.
  json version;
  const json state = fake_->state();
  for (const auto& r : state["versions"])
    if (r.value("id", "") == XFER_VERSION) version = r;
  EXPECT_EQ(version["status"], "ACTIVE");
  // The cloud's record of the local file was seeded as OPEN and is closed although nothing is
  // uploaded.
  EXPECT_EQ(cloud_file(XFER_LOCAL_FILE)["status"], "CLOSED");
}

// One refused request. When job_status is null the loop stops before it reads job_message, so that
// may be null too, while log_text is checked in each case.
struct IngestCase {
  const char* name;
  std::function<json(FileMonitorTransfersTest&)> prepare;  // answers the payload
  const char* job_status;                                   // nullptr: no job
  const char* job_message;
  const char* log_text;
};

// Each refusal must use up the action, queue nothing and leave its log line. Without a usable
// asset or file id no job is posted either; a number in place of the id counts as missing.
TEST_F(FileMonitorTransfersTest, IngestUploadActionsAsATable) {
  using T = FileMonitorTransfersTest;
  const std::vector<IngestCase> cases = {
      {"a key missing", [](T& t) { json p = t.ingest_payload("media", "clip.mov"); p.erase("asset_id"); return p; },
       nullptr, nullptr, "Action lacks important data asset_id"},
      {"a bad value", [](T& t) { json p = t.ingest_payload("media", "clip.mov"); p["original_file_id"] = 7; return p; },
       nullptr, nullptr, "Action lacks important data original_file_id"},
      {"the local row is gone", [](T& t) { return t.ingest_payload("media", "clip.mov"); }, "SKIPPED",
       "Original file is missing", "Local file record at required location is missing"},
      {"the destination is gone",
       [](T& t) {
         // The row and its bytes are in order, so the unknown destination alone decides.
         t.row("media", "clip.mov");
         return t.ingest_payload("media", "clip.mov", XFER_GONE_STORAGE);
       },
       "SKIPPED", "Destination storage not found", "Destination storage not found"},
      {"outside the scan folders",
       [](T& t) {
         // The file exists on disk and in the table, but other is not among the scan directories.
         t.row("other", "clip.mov");
         return t.ingest_payload("other", "clip.mov");
       },
       "SKIPPED", "Original file located outside scanner scope", "File path located outside scan directories"},
      {"the file cannot be read",
       [](T& t) {
         // The row is there and the bytes are not. This is the one case that ends as FAILED, the
         // others with a job end as SKIPPED.
         t.row("media", "clip.mov", false);
         return t.ingest_payload("media", "clip.mov");
       },
       "FAILED", "Original file not found", "Skip ingest upload request"},
      {"an ignored file",
       [](T& t) {
         // In scope and readable, so the *.tmp pattern is all that stands against it.
         t.row("media", "clip.tmp");
         return t.ingest_payload("media", "clip.tmp");
       },
       "SKIPPED", "Not uploaded due to matching upload ignore pattern", "Not uploaded due to matching upload ignore pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case empty tables, an empty request log and a new log sink. The first call pairs
    // with the framework's own SetUp, and the framework's final TearDown pairs with the last SetUp
    // here.
    TearDown();
    SetUp();
    auto& m = make_monitor({{"upload_ignore", json::array({"*.tmp"})}});
    // prepare writes rows and files, so it has to run after SetUp and before the handler.
    add_action(c.prepare(*this));
    agent::handle_agent_actions__ingest_uploads(m);
    // An action left in the table would be handled again on the next run and post its refusal
    // again.
    EXPECT_TRUE(db.select<AgentActionModel>("").empty());
    EXPECT_TRUE(db.select<FileUploadModel>("").empty());
    EXPECT_TRUE(sink->contains(c.log_text));
    auto posts = job_posts();
    if (!c.job_status) {
      EXPECT_TRUE(posts.empty());
      continue;
    }
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["type"], "TRANSFER");
    EXPECT_EQ(posts[0]["status"], c.job_status);
    EXPECT_EQ(posts[0]["error_message"], c.job_message);
    EXPECT_EQ(posts[0]["object_id"], XFER_ASSET);
    EXPECT_EQ(posts[0]["job_context"]["original_file_id"], XFER_LOCAL_FILE);
    EXPECT_EQ(posts[0]["metadata"]["destination_storage_name"], "cloud-s3");
  }
}

TEST_F(FileMonitorTransfersTest, IngestUploadMovesAQueuedRowToNowAndQueuesASkippedFileAtSeven) {
  auto& m = make_monitor();
  // Queued with a later delay: only the delay moves.
  FileModel queued = row("media", "clip.mov");
  // Due an hour after XFER_T0 and queued without a job, which is why the job count at the end is
  // one and not two.
  transfers::queue_file_upload(queued, XFER_S3, std::nullopt, std::nullopt, std::nullopt, 3600.0, 0, nullptr);
  // Marked skip_upload earlier: the mark goes and the upload is queued at 7.
  FileModel skipped = row("media", "second.mov");
  skipped.skip_upload = true;
  db_files.atomic_save(skipped);
  add_action(ingest_payload("media", "clip.mov"));
  add_action(ingest_payload("media", "second.mov"));
  // The monitor's clock moves on by five seconds while the queue's clock stays at XFER_T0. The new
  // delay time of 10:00:05 therefore has to come from the monitor's clock.
  m.utc_clock = [] { return XFER_T0 + std::chrono::seconds(5); };

  agent::handle_agent_actions__ingest_uploads(m);

  EXPECT_TRUE(db.select<AgentActionModel>("").empty());
  auto moved = transfers::get_file_upload(queued);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->delay_time, XFER_T0 + std::chrono::seconds(5));
  // Asking again for a queued file does not count as an attempt.
  EXPECT_EQ(moved->retry_num, 1);
  EXPECT_TRUE(sink->contains("File transfer already created \"media/clip.mov\". Reset delay."));

  EXPECT_FALSE(reread(skipped).skip_upload);
  auto fresh = transfers::get_file_upload(skipped);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->priority, 7);
  EXPECT_EQ(fresh->status, "QUEUED");
  auto posts = job_posts();
  ASSERT_EQ(posts.size(), 1u);  // only the newly queued file
  EXPECT_EQ(posts[0]["status"], "WAITING");
  EXPECT_EQ(posts[0]["job_context"]["filename"], "second.mov");
}

TEST_F(FileMonitorTransfersTest, QueueCleanUpStoppedMidwayKeepsItsTogglesAndFinishesLater) {
  auto& m = make_monitor();
  // Four queued rows: two now outside the scan folders.
  std::vector<FileModel> files = {row("media", "a.mov"), row("other", "b.mov"), row("media", "c.mov"),
                                  row("other", "d.mov")};
  for (auto& f : files) transfers::queue_file_upload(f, XFER_S3, std::nullopt, std::nullopt, std::nullopt, 0.0, 0, nullptr);
  // The walk over the queue depends on this toggle, which says that the scan folders have changed
  // since the rows were queued.
  m.turn_on_toggle(agent::FILE_UPLOAD_QUEUE_SCAN_DIRECTORIES_CHANGED);

  // The stop callback answers false twice and true from its third call on. With a last argument of
  // 1 the walk gets past a.mov and b.mov and ends before d.mov.
  int asked = 0;
  agent::remove_missing_file_upload_jobs(m, [&] { return ++asked > 2; }, 1);
  EXPECT_FALSE(transfers::file_upload_exists(files[1]));  // reached before the stop
  EXPECT_TRUE(transfers::file_upload_exists(files[3]));   // not reached
  // Switching the toggle off after a stopped walk would leave d.mov queued for good, so it stays
  // on until a walk reaches the end.
  EXPECT_TRUE(m.toggle_is_on(agent::FILE_UPLOAD_QUEUE_SCAN_DIRECTORIES_CHANGED));

  agent::remove_missing_file_upload_jobs(m, [] { return false; }, 1);
  // The rows inside the scan folder outlive both walks.
  EXPECT_TRUE(transfers::file_upload_exists(files[0]));
  EXPECT_TRUE(transfers::file_upload_exists(files[2]));
  EXPECT_FALSE(transfers::file_upload_exists(files[3]));
  EXPECT_FALSE(m.toggle_is_on(agent::FILE_UPLOAD_QUEUE_SCAN_DIRECTORIES_CHANGED));

  // With both toggles off nothing is walked.
  row("other", "e.mov");
  transfers::queue_file_upload(*db_files.select_first<FileModel>("WHERE \"filename\" = 'e.mov'"), XFER_S3,
                               std::nullopt, std::nullopt, std::nullopt, 0.0, 0, nullptr);
  agent::remove_missing_file_upload_jobs(m, [] { return false; }, 1);
  // The row is out of scope and stays, which shows that the toggle starts the walk and not the
  // state of the rows.
  EXPECT_EQ(db.select<FileUploadModel>("WHERE \"filename\" = 'e.mov'").size(), 1u);
}

TEST_F(FileMonitorTransfersTest, CopyFoundByChecksumOnTheRemoteStorageOrAnyCloudStorage) {
  auto& m = make_monitor();
  FileModel f = row("media", "clip.mov");
  f.checksum = "c0ffee";
  db_files.atomic_save(f);
  // The copy's name is clip_1234.mov, so the checksum has to make the match and not the name.
  const std::string copy = seed_s3_file({{"checksum", "c0ffee"}});
  put_object(copy, 5);
  const json file_sets = m.API->get_file_sets_sources_for_format(XFER_ASSET, XFER_FORMAT, 100);
  // The local and the S3 file set. The search has to pass over the local one.
  ASSERT_EQ(file_sets.size(), 2u);

  // No remote storage set: the format's cloud file sets name S3.
  json found = agent::re_discover_remote_file_by_checksum(m, f, file_sets, false);
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["id"], copy);
  EXPECT_TRUE(sink->contains("Skip upload. Remote file<" + copy + "> found on " + XFER_S3));

  // A named storage without the copy answers nothing, unless any cloud storage may answer.
  const std::string empty_storage = "2b6a3c2e-0000-4000-8000-0000000000a9";
  // Seeding adds to what the fake already holds, so the copy on S3 remains.
  fake_->seed({{"storages", json::array({{{"id", empty_storage}, {"name", "gcs"}, {"method", "GCS"},
                                          {"purpose", "FILES"}, {"settings", json::object()}}})}});
  EXPECT_TRUE(agent::re_discover_remote_file_by_checksum(m, f, file_sets, false, empty_storage, "GCS").is_null());
  // The last argument widens the search beyond the named storage, which leads back to the copy on
  // S3.
  EXPECT_EQ(agent::re_discover_remote_file_by_checksum(m, f, file_sets, false, empty_storage, "GCS", true)["id"], copy);

  // Another checksum: no copy.
  f.checksum = "beef";
  // The new checksum was not saved, so the search goes by the object it is given.
  EXPECT_TRUE(agent::re_discover_remote_file_by_checksum(m, f, file_sets, false).is_null());
}

// Three records share the original name clip.mov, and each of the first two fails on one point: no
// object behind it, or another size. The third fits but is marked MISSING, and has to be taken and
// set right.
TEST_F(FileMonitorTransfersTest, CopyFoundByOriginalNameAndSizeIsClosedWhenMissing) {
  auto& m = make_monitor();
  FileModel f = row("media", "clip.mov");
  const std::string no_object = seed_s3_file({{"status", "CLOSED"}, {"name", "clip_1.mov"}});
  // Record and object agree on 9 bytes, so what rules it out is the local file's size of 5.
  const std::string other_size = seed_s3_file({{"size", 9}, {"name", "clip_2.mov"}});
  const std::string missing = seed_s3_file({{"status", "MISSING"}, {"name", "clip_3.mov"}});
  put_object(other_size, 9);
  put_object(missing, 5);
  const json file_sets = m.API->get_file_sets_sources_for_format(XFER_ASSET, XFER_FORMAT, 100);

  json found = agent::re_discover_remote_file_by_original_name_and_size(m, f, file_sets);
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["id"], missing);
  EXPECT_EQ(cloud_file(missing)["status"], "CLOSED");
  // The record without an object is passed over with a log line, and its status is left as it was.
  EXPECT_EQ(cloud_file(no_object)["status"], "CLOSED");
  EXPECT_TRUE(sink->contains("Remote file object not found: " + no_object));

  // Another size on disk: nothing matches.
  f.size = 6;
  // The records have sizes 5, 9 and 5, so a local size of 6 fits none of them.
  EXPECT_TRUE(agent::re_discover_remote_file_by_original_name_and_size(m, f, file_sets).is_null());
}

}  // namespace
}  // namespace tsg::testing
