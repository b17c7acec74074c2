// Bulk job aborts over main.db's queues and the cloud fake: which rows a
// request selects, what the cloud hears, and how the reporting job ends.
#include "agents/file_worker/abort_jobs_bulk.h"

#include "cloud/tarnel_api.h"
#include "cloud_fake_fixture.h"
#include "core/exceptions.h"
#include "db/database.h"
#include "db/models.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tsg::testing::abort_jobs {

using nlohmann::json;
using tsg::testing::CaptureSink;
using tsg::testing::SuiteCloudFake;
using tsg::testing::fresh_dir;

namespace {

const std::string STORAGE = "3b6a3c2e-0000-4000-8000-0000000000aa";
const std::string TRANSCODER_A = "3b6a3c2e-0000-4000-8000-0000000000a1";
const std::string TRANSCODER_B = "3b6a3c2e-0000-4000-8000-0000000000b1";

// Turns a small number into a fixed, valid UUID: job 5 ends in 000000001005. The ids differ only
// in their last digits, so they share a long prefix, which a test below relies on to recognise
// them in request paths.
std::string job_uuid(int n) { return fmt::format("3b6a3c2e-0000-4000-8000-{:012d}", 1000 + n); }

// Each test queues rows and a request in a local database, calls run(), then compares the rows
// left with the job states in the cloud fake.
class AbortJobsBulkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override { fresh(); }
  // The database is unbound before its directory is removed, so the file is no longer in use by
  // then.
  void TearDown() override {
    logging::remove_sink(sink);
    db.unbind();
    std::filesystem::remove_all(dir);
  }
  // Starts a round with an empty database, a new log sink and the given number of WAITING jobs in
  // the cloud. A set sink means an earlier round is still open, so that one is torn down first.
  // This lets a test call it again for each case, with the framework's TearDown closing the last
  // round.
  void fresh(int jobs = 20) {
    if (sink) TearDown();
    json list = json::array();
    for (int i = 0; i < jobs; ++i)
      list.push_back({{"id", job_uuid(i)}, {"title", "queued"}, {"type", "TRANSFER"}, {"status", "WAITING"}});
    fake_.fresh({{"jobs", list}});
    // The counter is shared by the whole suite, so no two rounds get the same directory name.
    dir = fresh_dir("tsg_abort_bulk", std::to_string(counter++));
    std::filesystem::create_directories(dir);
    init_database(db, (dir / "main.db").string(), {.models = get_all_models(&db)});
    api = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    api->sleeper = [](double) {};
    sink = std::make_shared<CaptureSink>();
    logging::add_sink(sink);
  }

  void download(int job, const std::string& status = "QUEUED") {
    DownloadRequestModel r;
    r.status = status;
    r.transfer_id = Uuid::generate_random();
    // A negative number gives a download whose transfer data names no cloud job.
    r.transfer_data = job >= 0 ? json{{"job_id", job_uuid(job)}} : json::object();
    db.atomic_save(r);
  }
  void upload(int job) {
    UploadRequestModel r;
    r.transfer_id = Uuid::generate_random();
    r.transfer_data = {{"job_id", job_uuid(job)}};
    db.atomic_save(r);
  }
  // Unlike downloads and user uploads, which carry the job id inside their transfer data, this row
  // and the transcode row hold it in a column of their own.
  void auto_upload(int job, const std::string& dir_path) {
    FileUploadModel r;
    r.directory_path = dir_path;
    r.filename = "f" + std::to_string(job);
    r.tarnel_job_id = Uuid(job_uuid(job));
    db.atomic_save(r);
  }
  void transcode(int job, const std::string& transcoder, const std::string& dir_path) {
    TranscodingJobModel r;
    r.storage_id = Uuid(STORAGE);
    r.file_id = Uuid::generate_random();
    r.asset_id = Uuid::generate_random();
    r.transcoder_id = Uuid(transcoder);
    r.tarnel_job_id = Uuid(job_uuid(job));
    r.directory_path = dir_path;
    r.filename = "clip" + std::to_string(job) + ".mov";
    r.job_status = "Queued";
    db.atomic_save(r);
  }
  // Only queues the action row. Nothing is processed until run() is called.
  void request(const json& payload) {
    AgentActionModel a;
    a.type = "abort_jobs_bulk";
    a.event_id = Uuid::generate_random();
    a.reason = "ABORT_JOBS_BULK";
    a.payload = payload;
    db.atomic_save(a);
  }
  void run() { agent::handle_agent_actions__abort_jobs_in_bulk(api, STORAGE, "/mnt/store", 100, 1000); }

  // Returns null for an unknown id. Reading a field of that temporary gives null again, so a
  // missing job fails the comparison instead of throwing.
  json job(const std::string& id) {
    const json state = fake_->state();
    for (const auto& j : state["jobs"])
      if (j["id"] == id) return j;
    return nullptr;
  }
  // Jobs made by fresh() have type TRANSFER, so in those rounds a DELETE job can only be the one
  // that reports the bulk request.
  json reporting_job() {
    const json state = fake_->state();
    for (const auto& j : state["jobs"])
      if (j.value("type", "") == "DELETE") return j;
    return nullptr;
  }
  int64_t rows(const std::string& table) { return *db.query_int("SELECT COUNT(*) FROM \"" + table + "\""); }

  static inline SuiteCloudFake fake_;
  static inline int counter = 0;
  std::filesystem::path dir;
  std::shared_ptr<TarnelAPI> api;
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(AbortJobsBulkTest, RequestsSelectTheirRowsAndReport) {
  struct Case {
    const char* name;
    json payload;
    int64_t downloads_left, uploads_left, auto_left, transcodes_left;
    const char* status;
    int64_t handled;
    std::vector<int> aborted;  // jobs that end ABORTED
  };
  // Jobs: downloads 0 (QUEUED) and 1 (STARTED); upload 2; auto-uploads 3
  // ("a_b") and 4 ("axb"); transcodes 5 (A, "a_b"), 6 (B, "a_b"), 7 (A, "axb").
  const std::vector<Case> cases = {
      {"transfer without flags", {{"job_type", "TRANSFER"}}, 2, 1, 2, 3, "SKIPPED", 0, {}},
      {"downloads and user uploads, flags as text",
       {{"job_type", "TRANSFER"}, {"include_downloads", "true"}, {"include_user_uploads", "True"}},
       0, 0, 2, 3, "FINISHED", 3, {0, 1, 2}},
      {"waiting downloads only",
       {{"job_type", "TRANSFER"}, {"include_downloads", true}, {"job_status", "WAITING"}},
       1, 1, 2, 3, "FINISHED", 1, {0}},
      {"auto-uploads of a folder whose name holds a pattern character",
       {{"job_type", "TRANSFER"}, {"include_auto_uploads", true}, {"path", "/mnt/store/a_b"}},
       2, 1, 1, 3, "FINISHED", 1, {3}},
      {"transcodes of one transcoder", {{"job_type", "TRANSCODE"}, {"transcoder_id", TRANSCODER_A}},
       2, 1, 2, 1, "FINISHED", 2, {5, 7}},
      {"transcodes of a folder", {{"job_type", "TRANSCODE"}, {"path", "a_b"}}, 2, 1, 2, 1, "FINISHED", 2, {5, 6}},
      {"transcodes by job id", {{"job_type", "TRANSCODE"}, {"job_ids", json(json::array({job_uuid(6)})).dump()}},
       2, 1, 2, 2, "FINISHED", 1, {6}},
      {"unknown job type", {{"job_type", "ARCHIVE"}}, 2, 1, 2, 3, "SKIPPED", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case begins with 2 downloads, 1 upload, 2 auto-uploads and 3 transcodes. An expected
    // count equal to these means that the queue was left alone.
    fresh();
    download(0, "QUEUED");
    download(1, "STARTED");
    upload(2);
    auto_upload(3, "a_b");
    // In SQL LIKE an underscore matches any one character, so an unescaped "a_b" would also take
    // this row and leave 0 auto-uploads instead of 1.
    auto_upload(4, "axb");
    transcode(5, TRANSCODER_A, "a_b");
    // This row lies in a subfolder, so the case for folder "a_b" shows that a path selects
    // everything beneath it: jobs 5 and 6 go and 7 stays.
    transcode(6, TRANSCODER_B, "a_b/deeper");
    transcode(7, TRANSCODER_A, "axb");
    request(c.payload);
    run();
    EXPECT_EQ(rows("downloadrequestmodel"), c.downloads_left);
    EXPECT_EQ(rows("uploadrequestmodel"), c.uploads_left);
    EXPECT_EQ(rows("fileuploadmodel"), c.auto_left);
    EXPECT_EQ(rows("transcodingjobmodel"), c.transcodes_left);
    // The request is consumed in every case, including those that end SKIPPED.
    EXPECT_EQ(rows("agentactionmodel"), 0);
    json report = reporting_job();
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["status"], c.status);
    EXPECT_EQ(report["progress_total"], c.handled);
    EXPECT_EQ(report["progress_processed"], c.handled);
    // Jobs outside the expected list must still be WAITING, which catches an abort sent for a row
    // that was not selected.
    for (int i = 0; i < 8; ++i) {
      bool aborted = std::find(c.aborted.begin(), c.aborted.end(), i) != c.aborted.end();
      EXPECT_EQ(job(job_uuid(i))["status"], aborted ? "ABORTED" : "WAITING") << i;
      if (aborted) {
        EXPECT_EQ(job(job_uuid(i))["error_message"], "Processed bulk request");
      }
    }
  }
}

TEST_F(AbortJobsBulkTest, ReportingJobTitleFollowsTheJobType) {
  // The type goes into the title in lower case. An empty one leaves its two surrounding spaces
  // side by side, and a reporting job is still created.
  for (const auto& [type, title] : std::vector<std::pair<std::string, std::string>>{
           {"TRANSCODE", "Bulk transcode jobs delete"}, {"", "Bulk  jobs delete"}}) {
    fresh();
    request({{"job_type", type}});
    run();
    json report = reporting_job();
    ASSERT_FALSE(report.is_null());
    EXPECT_EQ(report["title"], title);
    EXPECT_EQ(report["object_id"], STORAGE);
    EXPECT_EQ(report["metadata"]["storage_id"], STORAGE);
  }
}

TEST_F(AbortJobsBulkTest, DeletingJobsGoesInBatchesOfAHundredWithoutAborts) {
  fresh(0);
  for (int i = 0; i < 250; ++i) download(i);
  download(-1);  // no job: deleted with no cloud call
  request({{"job_type", "TRANSFER"}, {"include_downloads", true}, {"delete_jobs", "1"}});
  // Forgets earlier calls, so the loop below sees only what run() sends.
  fake_->clear_requests();
  run();
  std::vector<std::size_t> sizes;
  int patches_of_queued_jobs = 0;
  for (const auto& r : fake_->requests("jobs/v1/jobs/")) {
    if (r["method"] == "DELETE") sizes.push_back(r["body"]["job_ids"].size());
    // The first 20 characters are common to all ids from job_uuid(), so this counts an abort of
    // any of the 250 jobs, not just job 0.
    if (r["method"] == "PATCH" && r["path"].get<std::string>().find(job_uuid(0).substr(0, 20)) != std::string::npos &&
        r["body"].value("status", "") == "ABORTED")
      ++patches_of_queued_jobs;
  }
  // The 250 job ids split into 100, 100 and 50. The row without a job adds no id here, yet it is
  // deleted and counted, which gives the 251 processed below.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(patches_of_queued_jobs, 0);
  EXPECT_EQ(rows("downloadrequestmodel"), 0);
  EXPECT_EQ(reporting_job()["progress_processed"], 251);
}

TEST_F(AbortJobsBulkTest, AFailedBulkDeletionKeepsTheRowsOfItsBatch) {
  fresh(0);
  for (int i = 0; i < 150; ++i) download(i);
  request({{"job_type", "TRANSFER"}, {"include_downloads", true}, {"delete_jobs", true}});
  // The first bulk deletion passes and every later one gets a 400. With 150 downloads, the batch
  // of 100 succeeds and the batch of 50 fails.
  fake_->add_fault({{"method", "DELETE"}, {"path", "jobs/v1/jobs/$"}, {"status", 400}, {"after", 1}, {"times", -1}});
  EXPECT_THROW(run(), APIException);
  // The first hundred went with their jobs; the other fifty wait with theirs.
  EXPECT_EQ(rows("downloadrequestmodel"), 50);
  // The action row is gone although run() threw, so the same request is not picked up again.
  EXPECT_EQ(rows("agentactionmodel"), 0);
  EXPECT_EQ(reporting_job()["status"], "FAILED");
  EXPECT_EQ(reporting_job()["error_message"], "Failed to process all records");
}

TEST_F(AbortJobsBulkTest, AnAbortTheCloudDoesNotConfirmIsRetriedAndWarned) {
  download(0);
  download(1);
  // Only job 1 is affected, and its fault never wears off, so retries within the run cannot
  // succeed. Job 0 can still be aborted normally.
  fake_->add_fault({{"method", "PATCH"}, {"path", "jobs/" + job_uuid(1)}, {"status", 500}, {"times", -1}});
  request({{"job_type", "TRANSFER"}, {"include_downloads", true}});
  run();
  // Both rows are deleted even though one abort failed. What remains of job 1 is the stored task,
  // which carries the job id and status needed to send the abort later.
  EXPECT_EQ(rows("downloadrequestmodel"), 0);
  auto tasks = db.select<TaskModel>("");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "UpdateJobStatusTask");
  EXPECT_EQ(tasks[0].payload["job_id"], job_uuid(1));
  EXPECT_EQ(tasks[0].payload["status"], "ABORTED");
  EXPECT_TRUE(tasks[0].immediate);
  EXPECT_EQ(reporting_job()["status"], "FINISHED_WITH_WARNING");
  // The spaces make the count match as a separate number, so 10 or 21 would not pass for 1.
  EXPECT_NE(reporting_job().value("error_message", "").find(" 1 "), std::string::npos);
}

TEST_F(AbortJobsBulkTest, IdListsThatAreNotJsonDropTheRequest) {
  download(0);
  // The request names this existing job as its reporting job, so the failure has to appear on it.
  fake_->seed({{"jobs", json::array({{{"id", job_uuid(99)}, {"type", "DELETE"}, {"status", "WAITING"}}})}});
  for (const char* key : {"job_ids", "transfer_ids"}) {
    SCOPED_TRACE(key);
    request({{"job_type", "TRANSFER"}, {"include_downloads", true}, {"job_id", job_uuid(99)}, {key, "not json"}});
    run();
    // The flag alone would have selected this download. Its survival shows that an undecodable
    // list stops the request before any row is touched, rather than being treated as no filter.
    EXPECT_EQ(rows("downloadrequestmodel"), 1);
    EXPECT_EQ(rows("agentactionmodel"), 0);
    EXPECT_EQ(job(job_uuid(99))["status"], "FAILED");
    // The logged text says job_ids for both keys, so the same check holds when transfer_ids is the
    // broken one.
    EXPECT_TRUE(sink->contains("failed to decode payload job_ids"));
  }
}

}  // namespace
}  // namespace tsg::testing::abort_jobs
