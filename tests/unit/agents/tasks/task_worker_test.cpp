// The task workers over main.db and the cloud fake: limits, pauses, purges,
// aborted rows, unregistered names and the retry rules of the task classes.
#include "agents/tasks/task_worker.h"

#include "agents/tasks/close_open_file_task.h"
#include "cloud/job_status_task.h"
#include "cloud/tarnel_api.h"
#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "db/base_task.h"
#include "db/database.h"
#include "db/models.h"
#include "test_support.h"
#include "transcoding/proxy_upload_task.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tsg::testing::task_worker {
using tsg::testing::CaptureSink;
using tsg::testing::SuiteCloudFake;
using tsg::testing::fresh_dir;
namespace {

using nlohmann::json;

// Drives queued tasks from their TaskModel rows in main.db through execute_tasks to the fake
// cloud. A row is written by a failed direct call or by schedule_task, waits for its pause, and
// then ends in success, in a replacement row with a higher count, in an exception or in a purge.
// Most checks therefore pair the rows left behind with the cloud record and the captured log.
// Tests that need a row to run age it first, since a fresh row is held back unless it is immediate
// or aborted.
const std::string ASSET = "2a6a3c2e-0000-4000-8000-000000000001";
const std::string FILE_ID = "2a6a3c2e-0000-4000-8000-000000000005";
const std::string JOB = "2a6a3c2e-0000-4000-8000-00000000000a";
const std::string STORAGE = "2a6a3c2e-0000-4000-8000-0000000000aa";

class TaskWorkerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh({{"assets", json::array({{{"id", ASSET}, {"title", "clip"}, {"status", "ACTIVE"}}})},
                 {"files", json::array({{{"id", FILE_ID}, {"asset_id", ASSET}, {"storage_id", STORAGE},
                                         {"directory_path", "media"}, {"name", "clip.mov"}, {"type", "FILE"},
                                         {"status", "OPEN"}}})},
                 {"jobs", json::array({{{"id", JOB}, {"title", "a job"}, {"type", "TRANSFER"},
                                        {"status", "STARTED"}}})}});
    dir = fresh_dir("tsg_task_worker", std::to_string(counter++));
    std::filesystem::create_directories(dir);
    init_database(db, (dir / "main.db").string(), {.models = get_all_models(&db)});
    api = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits inside the client become no-ops, so repeated attempts against a lasting fault cost no
    // time.
    api->sleeper = [](double) {};
    // The fixture creates no none.ini, so the values that matter here come from the JSON
    // overrides. They repeat the fake's URL, app id and token used for api above.
    config = std::make_unique<Config>((dir / "none.ini").string(),
                                      json{{"tarnel_url", fake_->url}, {"app_id", "app-1"}, {"auth_token", "token-1"},
                                           {"storage_id", STORAGE}, {"data_location", dir.string()}});
    sink = std::make_shared<CaptureSink>();
    logging::add_sink(sink);
  }
  void TearDown() override {
    // The sink is taken off the logger first; it was added in SetUp, and without this each test
    // would leave one more behind.
    logging::remove_sink(sink);
    db.unbind();
    std::filesystem::remove_all(dir);
  }

  // One pass of the file worker's two workers, every row's pause over.
  void pass(const std::vector<std::string>& workers = {"default", "crashed_requests"}) {
    // The pause is measured from created_at, so moving it far into the past makes rows due without
    // waiting. This touches the whole table, also rows of workers that are not run in this pass.
    db.execute("UPDATE \"taskmodel\" SET \"created_at\" = '2000-01-01 00:00:00'");
    tasks::execute_tasks(*api, *config, {}, workers);
  }
  std::vector<TaskModel> rows() { return db.select<TaskModel>("ORDER BY \"id\""); }
  json cloud(const std::string& kind, const std::string& id) {
    const json state = fake_->state();
    for (const auto& r : state[kind])
      if (r["id"] == id) return r;
    // A record that is not found comes back as JSON null. Reading a field of that temporary gives
    // null again, so a comparison with a status fails as a normal test failure instead of
    // throwing.
    return nullptr;
  }
  // Searches by title because the id of a job made during a task run is not known to the test
  // beforehand.
  std::vector<json> jobs_titled(const std::string& title) {
    std::vector<json> out;
    const json state = fake_->state();
    for (const auto& j : state["jobs"])
      if (j.value("title", "") == title) out.push_back(j);
    return out;
  }
  FileModel file() {
    FileModel f;
    f.directory_path = "media";
    f.filename = "clip.mov";
    f.file_type = "FILE";
    f.asset_id = Uuid(ASSET);
    f.local_file_id = Uuid(FILE_ID);
    return f;
  }

  static inline SuiteCloudFake fake_;
  static inline int counter = 0;
  std::filesystem::path dir;
  std::unique_ptr<TarnelAPI> api;
  std::shared_ptr<CaptureSink> sink;
  std::unique_ptr<Config> config;
};

TEST_F(TaskWorkerTest, ACloseThatMeets503IsTriedThreeTimesThenPurged) {
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + FILE_ID}, {"status", 503}, {"times", -1}});
  EXPECT_FALSE(tasks::close_open_file_task(*api, file()));
  // The direct call left a row with count 1. The first pass runs it and leaves 2, the second
  // leaves 3, and the pass after the loop finds the limit reached.
  for (int64_t expected : {2, 3}) {
    pass();
    auto r = rows();
    ASSERT_EQ(r.size(), 1u) << "the row that ran is replaced by its retry";
    EXPECT_EQ(r[0].retries_number, expected);
  }
  // Forgets the PATCH calls of the earlier attempts, so the empty request list below speaks for
  // the purging pass alone.
  fake_->clear_requests();
  pass();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sink->contains("max retries number reached"));
  EXPECT_TRUE(sink->contains(":max_retries:purge task CloseOpenFileTask"));
  EXPECT_TRUE(fake_->requests("files/" + FILE_ID).empty()) << "a purged row is not run";
  EXPECT_EQ(cloud("files", FILE_ID)["status"], "OPEN");
}

TEST_F(TaskWorkerTest, AQueuedCloseThatMeets400RaisesAndLeavesNoRow) {
  tasks::schedule_task("crashed_requests", "media/clip.mov", "CloseOpenFileTask", 1,
                       {{"filename", "clip.mov"}, {"asset_id", ASSET}, {"file_id", FILE_ID}});
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + FILE_ID}, {"status", 400}, {"times", -1}});
  // The exception leaves execute_tasks, yet the row is gone afterwards. A 400 is therefore not
  // tried again, unlike the 503 above, which leaves a replacement row.
  EXPECT_THROW(pass(), APIException);
  EXPECT_TRUE(rows().empty());
  fake_->clear_faults();
  // And a sound answer closes the file from the queue.
  tasks::schedule_task("crashed_requests", "media/clip.mov", "CloseOpenFileTask", 1,
                       {{"filename", "clip.mov"}, {"asset_id", ASSET}, {"file_id", FILE_ID}});
  pass();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(cloud("files", FILE_ID)["status"], "CLOSED");
}

TEST_F(TaskWorkerTest, RowsWaitForTheirPauseUnlessImmediateOrAborted) {
  tasks::schedule_task("crashed_requests", "media/clip.mov", "CloseOpenFileTask", 1,
                       {{"filename", "clip.mov"}, {"asset_id", ASSET}, {"file_id", FILE_ID}});
  tasks::schedule_job_status_update("media", "clip.mov", JOB, "FAILED", "disk gone");
  // Calls execute_tasks directly, because pass() would age the rows and so end the very pause that
  // is tested here.
  tasks::execute_tasks(*api, *config, {}, {"default", "crashed_requests"});
  EXPECT_EQ(cloud("jobs", JOB)["status"], "FAILED") << "the immediate row ran at once";
  EXPECT_EQ(cloud("jobs", JOB)["error_message"], "disk gone");
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, "CloseOpenFileTask");
  EXPECT_TRUE(sink->contains("waiting for retry"));
  EXPECT_EQ(cloud("files", FILE_ID)["status"], "OPEN");
}

TEST_F(TaskWorkerTest, AJobUpdateWithoutConnectionKeepsItsCount) {
  // A client for a local port where no server is expected, so the call fails on connecting and
  // gets no HTTP status at all.
  TarnelAPI dead("app-1", "http://127.0.0.1:9", "token-1");
  dead.sleeper = [](double) {};
  tasks::schedule_task("crashed_requests", "media/clip.mov", "UpdateJobStatusTask", 1,
                       {{"job_id", JOB}, {"status", "FINISHED"}, {"directory_path", "media"}, {"filename", "clip.mov"}});
  // Aged by hand, since pass() would use the working client instead of the dead one.
  db.execute("UPDATE \"taskmodel\" SET \"created_at\" = '2000-01-01 00:00:00'");
  tasks::execute_tasks(dead, *config, {}, {"crashed_requests"});
  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  // Still 1 after the failed run: a lost connection does not use up one of the limited retries,
  // whereas the 500 below moves the count from 1 to 2.
  EXPECT_EQ(r[0].retries_number, 1);
  // A server error raises it; the sound answer ends it.
  fake_->add_fault({{"method", "PATCH"}, {"path", "jobs/" + JOB}, {"status", 500}, {"times", -1}});
  pass({"crashed_requests"});
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].retries_number, 2);
  fake_->clear_faults();
  pass({"crashed_requests"});
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(cloud("jobs", JOB)["status"], "FINISHED");
}

TEST_F(TaskWorkerTest, UnregisteredNamesAndPayloadsWithoutArgumentsAreDropped) {
  tasks::schedule_task("default", "media/clip.mov", "NoSuchTask", 0, json::object(), true);
  pass();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sink->contains("task not registered NoSuchTask"));
  // A payload that lacks an argument of the run is never run.
  tasks::schedule_task("crashed_requests", "media/clip.mov", "CloseOpenFileTask", 1, {{"filename", "clip.mov"}},
                       true);
  fake_->clear_requests();
  pass();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sink->contains("payload lacks the argument asset_id"));
  // The missing argument is noticed before anything is sent, so no request for a file may have
  // reached the fake.
  EXPECT_TRUE(fake_->requests("files/").empty());
  // A job update without a job id has nothing to do.
  tasks::schedule_task("default", "media/clip.mov", "UpdateJobStatusTask", 0, {{"status", "FINISHED"}}, true);
  pass();
  EXPECT_TRUE(rows().empty());
}

TEST_F(TaskWorkerTest, RegistryRefusesTwoClassesOfOneName) {
  tasks::TaskEntry e;
  try {
    // The same entry is offered under two groups. The first group registers the name, and the
    // error names the second one, so a maintainer can see which group holds the duplicate.
    tasks::build_task_registry({{"file", {{"CloseOpenFileTask", e}}}, {"job", {{"CloseOpenFileTask", e}}}});
    FAIL() << "no error";
  } catch (const std::logic_error& err) {
    EXPECT_STREQ(err.what(), "Task names must be unique. CloseOpenFileTask in job");
  }
  // Rows store only the task's name, and an unregistered name is dropped with a log line. A name
  // missing here would thus lose its queued rows.
  for (const char* name : {"ActivateAssetVersionTask", "CloseOpenFileTask", "CompleteSingleFileUploadTask",
                           "UpdateJobStatusTask", "ProxyUploadTask"})
    EXPECT_TRUE(tasks::task_registry().count(name)) << name;
}

// Builds a complete payload for a proxy upload. Arguments without a value are present as null,
// because a payload that lacks an argument is dropped before the run.
json proxy_payload(std::optional<std::string> job_id) {
  json p = {{"local_storage_id", STORAGE}, {"asset_id", ASSET},        {"version_id", nullptr},
            {"local_file_id", FILE_ID},    {"filename", "clip.mov"},   {"absolute_file_path", "/nowhere/p.mp4"},
            {"relative_file_path", "p.mp4"}, {"cleanup_folder", nullptr}, {"force_cleanup_folder", nullptr},
            {"delete_proxy_after_upload", false}, {"proxy_id", nullptr}, {"start_time_code", nullptr},
            {"is_drop_frame", nullptr},    {"job_temp_root", nullptr}};
  // Without an id the key still exists with a null value, which is how the task learns that it has
  // to create a job itself.
  p["job_id"] = job_id ? json(*job_id) : json(nullptr);
  return p;
}

TEST_F(TaskWorkerTest, AnAbortedProxyRowIsCleanedUpAtOnce) {
  TranscodingJobModel upload;
  // The local upload job carries the same storage, file and asset ids as the payload, and cleaning
  // up the aborted row has to remove this one as well.
  upload.storage_id = Uuid(STORAGE);
  upload.file_id = Uuid(FILE_ID);
  upload.asset_id = Uuid(ASSET);
  upload.directory_path = "media";
  upload.filename = "clip.mov";
  upload.job_status = constants::TRANSCODING_STATUS_RESULT_UPLOAD;
  db.atomic_save(upload);
  tasks::schedule_task("proxy_uploads", "media/clip.mov", "ProxyUploadTask", 1, proxy_payload(JOB));
  // Aborts by worker, folder and file name; the last two form the row's key, media/clip.mov.
  tasks::abort_tasks("proxy_uploads", "media", "clip.mov");
  EXPECT_TRUE(sink->contains("media/clip.mov:"));
  tasks::repeat_proxy_uploads(*api, *config, {}, 1);  // created a moment ago
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(cloud("jobs", JOB)["status"], "ABORTED");
  EXPECT_TRUE(db.select<TranscodingJobModel>("").empty());
}

TEST_F(TaskWorkerTest, AProxyUploadWithoutJobGetsOneFailedJobAndEndsFailedAtItsLimit) {
  fake_->add_fault({{"method", "GET"}, {"path", "storages/matching/PROXIES"}, {"status", 500}, {"times", -1}});
  tasks::ProxyUploadTask task;
  // The task id is empty because this first call comes from the flow and not from a queued row. A
  // false result means that the upload did not succeed and a retry row was left.
  EXPECT_EQ(task.run(*api, "media/clip.mov", "", 0, proxy_payload(std::nullopt)), std::optional<bool>(false));
  auto created = jobs_titled("Proxy upload for clip.mov");
  ASSERT_EQ(created.size(), 1u);
  // Copied out as a string, because created is filled again after the loop.
  const std::string job_id = created[0]["id"];
  EXPECT_EQ(created[0]["status"], "FAILED");
  // With the limit of 3: the call in the flow and three retries, then the purge.
  for (int i = 0; i < 4; ++i) {
    auto r = rows();
    // Exactly one row must be there before each of the four passes. The fourth pass removes it, so
    // a limit applied one pass too early or too late fails here or at the check after the loop.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload["job_id"], job_id) << "every retry carries the job";
    pass({"proxy_uploads"});
  }
  EXPECT_TRUE(rows().empty());
  created = jobs_titled("Proxy upload for clip.mov");
  ASSERT_EQ(created.size(), 1u) << "no second job";
  // The purge at the limit must leave the FAILED status and its error in place. Only the aborted
  // row of the test above turns its job into ABORTED.
  EXPECT_EQ(created[0]["status"], "FAILED") << "nobody aborted it";
  EXPECT_NE(created[0].value("error_message", ""), "Job aborted successfully");
  EXPECT_NE(created[0].value("error_message", ""), "");
}

}  // namespace
}  // namespace tsg::testing::task_worker
