// The auto-upload queue on a real main.db: the back-off of queueing and
// retries, the refusals of queueing and starting, the wait for an upload of
// the same content, row removal with its chunk records, and the bulk-abort
// selection. Job updates go to the cloud fake.
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"

#include "agents/helpers_fixture.h"
#include "core/constants.h"

#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;

// Drives upload rows through queueing, granting, starting, retrying and removal, reading each
// result back from the database and the cloud job. Most tests queue a file made by the fixture,
// set the row to AWAITING_START by hand where a grant is needed, and then call start_file_upload.
// The ids are fixed so that expected keys and job records can be written out in full, and the
// clock stands still at UPLOAD_T0 so that delay times can be compared exactly.
const std::string UPLOAD_ASSET = "1a6a3c2e-0000-4000-8000-000000000001";
const std::string UPLOAD_VERSION = "1a6a3c2e-0000-4000-8000-000000000002";
const std::string UPLOAD_FILE_SET = "1a6a3c2e-0000-4000-8000-000000000004";
const std::string UPLOAD_REMOTE = "1a6a3c2e-0000-4000-8000-0000000000aa";
const std::string UPLOAD_REMOTE_FILE = "1a6a3c2e-0000-4000-8000-0000000000bb";
const std::string UPLOAD_JOB = "1a6a3c2e-0000-4000-8000-0000000000cc";
const DateTime UPLOAD_T0 = *parse_datetime("2026-04-01 08:00:00");

// Gives the expected delay_time for a wait in seconds: after(120) is 08:02:00 on the test day.
DateTime after(double seconds) {
  return UPLOAD_T0 + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

class AutoUploadsTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    // The seams are shared by the whole process, so assigning fresh defaults clears whatever an
    // earlier test put there.
    transfers::auto_upload_seams() = transfers::AutoUploadSeams{};
    // A frozen clock makes delay_time equal UPLOAD_T0 plus the delay to the microsecond; with a
    // moving clock the equality checks would fail.
    transfers::auto_upload_seams().utc_clock = [] { return UPLOAD_T0; };
    transfers::queue_seams() = transfers::QueueSeams{};
    make_agent();
    // file() writes its bytes here, and ofstream would not create the folder itself.
    std::filesystem::create_directories(dir / "mnt" / "media");
    fake_->seed({{"jobs", json::array({{{"id", UPLOAD_JOB}, {"type", "TRANSFER"}, {"status", "WAITING"}}})}});
  }
  void TearDown() override {
    // A test may install a lambda that refers to its own local variables, which are gone by now.
    // Resetting before the base teardown keeps such a lambda from being called afterwards.
    transfers::auto_upload_seams() = transfers::AutoUploadSeams{};
    AgentCloudTest::TearDown();
  }

  // Fills the fields that queueing relies on: asset, checksum and version make up the upload key,
  // and the file set id is what a user request is matched on. With on_disk false the database row
  // exists but there are no bytes to open.
  FileModel file(const std::string& name, bool on_disk = true) {
    FileModel f = add_file("media", name);
    f.asset_id = Uuid(UPLOAD_ASSET);
    f.version_id = Uuid(UPLOAD_VERSION);
    f.local_file_set_id = Uuid(UPLOAD_FILE_SET);
    f.checksum = "c0ffee";
    // File rows are kept in db_files and upload rows in db, so either can be removed while the
    // other stays.
    db_files.atomic_save(f);
    if (on_disk) std::ofstream(dir / "mnt" / "media" / name) << "bytes";
    return f;
  }
  // Returns a copy read from the database. Copies taken earlier do not follow later changes, so
  // tests call this again after each step.
  std::optional<FileUploadModel> row_of(const FileModel& f) { return transfers::get_file_upload(f); }
  // Reads the job from the fake's current state and gives a null value if it is absent.
  json job() {
    const json state = fake_->state();
    for (const auto& r : state["jobs"])
      if (r.value("id", "") == UPLOAD_JOB) return r;
    return nullptr;
  }
  TarnelAPI& api() { return *agent_->API; }
};

TEST_F(AutoUploadsTest, QueueingWaitsNothingFirstThenDoublesAndKeepsPriorityUnlessGiven) {
  FileModel f = file("clip.mov");
  // The delay of 0.0 is given explicitly and used as it is, yet the attempt is counted, so
  // retry_num becomes 1. Priority 0 means none was given, and a new row then gets 5.
  auto first = transfers::queue_file_upload(f, UPLOAD_REMOTE, UPLOAD_REMOTE_FILE, std::nullopt, UPLOAD_JOB, 0.0, 0, &api());
  ASSERT_EQ(first, 0.0);
  auto row = row_of(f);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->retry_num, 1);
  EXPECT_EQ(row->status, "QUEUED");
  EXPECT_EQ(row->delay_time, UPLOAD_T0);
  EXPECT_EQ(row->priority, 5);
  EXPECT_EQ(row->remote_storage_id, Uuid(UPLOAD_REMOTE));
  EXPECT_EQ(row->remote_file_id, Uuid(UPLOAD_REMOTE_FILE));
  EXPECT_EQ(row->tarnel_job_id, Uuid(UPLOAD_JOB));
  EXPECT_EQ(row->asset_id, Uuid(UPLOAD_ASSET));

  // Re-queues after failures: 120 s, 240 s, 480 s; a granted row goes back
  // to the queue; priority 0 keeps the old one; the job follows the caller.
  struct Step {
    int64_t priority;
    std::optional<std::string> job;
    double delay;
    int64_t want_priority;
  };
  // No delay is passed in these steps, so it is worked out from the row's count before the call as
  // 60 * 2^retry_num seconds: 1 gives 120, 2 gives 240 and 3 gives 480.
  const std::vector<Step> steps = {{9, UPLOAD_JOB, 120, 9}, {0, std::nullopt, 240, 9}, {3, UPLOAD_JOB, 480, 3}};
  int64_t retry = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.delay);
    row = row_of(f);
    // Moves the row out of QUEUED first, otherwise the status check below would pass even if
    // queueing left the status alone.
    row->status = "AWAITING_START";
    db.atomic_save(*row);
    auto delay = transfers::queue_file_upload(f, UPLOAD_REMOTE, std::nullopt, std::nullopt, s.job, std::nullopt,
                                              s.priority, &api());
    EXPECT_EQ(delay, s.delay);
    row = row_of(f);
    EXPECT_EQ(row->retry_num, ++retry);
    EXPECT_EQ(row->status, "QUEUED");
    EXPECT_EQ(row->delay_time, after(s.delay));
    EXPECT_EQ(row->priority, s.want_priority);
    // The second step passes no job and must clear the stored one; the third sets it again.
    EXPECT_EQ(row->tarnel_job_id.has_value(), s.job.has_value());
  }
  EXPECT_EQ(db.select<FileUploadModel>("").size(), 1u);  // one row per path
  // retry_file_upload follows the same rule from the row's count.
  EXPECT_EQ(transfers::retry_file_upload(*row), 60 * 16);
  // The row had reached 4 after the three steps, which gives 60 * 2^4 = 960 seconds, and the retry
  // raises the count to 5.
  EXPECT_EQ(row_of(f)->retry_num, 5);
}

TEST_F(AutoUploadsTest, QueuedUserRequestOfTheFileSetRefusesOnlyAGeneralOne) {
  struct Case {
    const char* transfer_type;
    bool add_file_set;
    bool queued;
  };
  // A GENERAL request blocks the upload just when add_file_set is true. Without that flag, or with
  // type ARCHIVE, the same request lets the file be queued.
  const std::vector<Case> cases = {{"GENERAL", true, false}, {"GENERAL", false, true}, {"ARCHIVE", true, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transfer_type + std::string(c.add_file_set ? "+add" : ""));
    // Requests from earlier rounds would match the same file set and storage and could refuse this
    // round's file.
    db.execute("DELETE FROM \"uploadrequestmodel\"");
    UploadRequestModel request;
    request.transfer_id = Uuid::generate_random();
    request.destination_storage_id = Uuid(UPLOAD_REMOTE);
    // Equal to the local_file_set_id that file() sets; together with the destination storage it
    // ties the request to the file.
    request.original_file_set_id = Uuid(UPLOAD_FILE_SET);
    request.transfer_data = {{"transfer_type", c.transfer_type}, {"add_file_set", c.add_file_set}};
    db.atomic_save(request);
    // Rows are kept per path, so a new name each round stops file_upload_exists from finding the
    // row of an earlier round.
    FileModel f = file("clip" + std::to_string(n++) + ".mov");
    // True in all three cases: finding a request is not the reason for refusal, its type and flag
    // are.
    EXPECT_TRUE(transfers::check_queued_transfer_request(f, UPLOAD_REMOTE));
    auto delay = transfers::queue_file_upload(f, UPLOAD_REMOTE, std::nullopt, std::nullopt, UPLOAD_JOB, 0.0, 0, &api());
    EXPECT_EQ(delay.has_value(), c.queued);
    EXPECT_EQ(transfers::file_upload_exists(f), c.queued);
    if (!c.queued) {
      // A refusal is reported on the job as SKIPPED and not as FAILED, with the reason in
      // error_message.
      EXPECT_EQ(job()["status"], "SKIPPED");
      EXPECT_EQ(job()["error_message"], "Transfer of file already queued from a user request");
    }
  }
  // A folder row is never queued.
  FileModel folder = add_file("media", "sub");
  // The type is changed on the model without saving it, so the refusal rests on the object passed
  // in.
  folder.file_type = "DIRECTORY";
  EXPECT_FALSE(transfers::queue_file_upload(folder, UPLOAD_REMOTE, std::nullopt, std::nullopt, std::nullopt, 0.0, 0,
                                            nullptr));
}

TEST_F(AutoUploadsTest, StartingARowWhoseFileRowIsGoneDeletesItAndFailsTheJob) {
  FileModel f = file("gone.mov");
  transfers::queue_file_upload(f, UPLOAD_REMOTE, std::nullopt, std::nullopt, UPLOAD_JOB, 0.0, 0, &api());
  // The upload row is copied while the file row still exists, because row_of takes the file model.
  auto row = *row_of(f);
  // Deletes the database row alone. The bytes written by file() stay on disk, so the failure below
  // comes from the missing row and not from an unreadable file.
  db_files.atomic_delete_instance(f);
  EXPECT_FALSE(transfers::start_file_upload(api(), mnt(), row, {}));
  EXPECT_FALSE(transfers::file_upload_exists(f));
  EXPECT_EQ(job()["status"], "FAILED");
  EXPECT_EQ(job()["error_message"],
            "File not found \"" + (dir / "mnt" / "media" / "gone.mov").string() + "\", removed from file upload");
}

TEST_F(AutoUploadsTest, UnreadableFileIsRetriedWithBackOffAndRemovedAtTheTenthAttempt) {
  // No bytes are written, so the file row is found but the file cannot be read.
  FileModel f = file("unreadable.mov", false);
  transfers::queue_file_upload(f, UPLOAD_REMOTE, std::nullopt, std::nullopt, UPLOAD_JOB, 0.0, 0, &api());
  auto row = *row_of(f);
  row.status = "AWAITING_START";
  db.atomic_save(row);
  EXPECT_FALSE(transfers::start_file_upload(api(), mnt(), row, {}));
  auto retried = row_of(f);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, "QUEUED");
  // The count was 1, so the wait is 60 * 2^1 = 120 seconds, the same figure the job message gives
  // as 2 minutes.
  EXPECT_EQ(retried->retry_num, 2);
  EXPECT_EQ(retried->delay_time, after(120));
  const std::string message = job()["error_message"];
  EXPECT_EQ(job()["status"], "FAILED");
  EXPECT_NE(message.find("\"media/unreadable.mov\". Retry in 2 minute(s)."), std::string::npos) << message;
  // Checks that the message ends with the retry notice, with nothing after it.
  EXPECT_EQ(message.rfind("Retry in 2 minute(s).") + std::string("Retry in 2 minute(s).").size(), message.size());

  // Jumps to the ninth attempt to avoid running through the whole back-off. The next failure would
  // be the tenth, at which the row is removed and not queued again.
  retried->retry_num = 9;
  db.atomic_save(*retried);
  EXPECT_FALSE(transfers::start_file_upload(api(), mnt(), *retried, {}));
  EXPECT_FALSE(transfers::file_upload_exists(f));
  const std::string last = job()["error_message"];
  EXPECT_NE(last.find("\"media/unreadable.mov\" removed from file upload"), std::string::npos) << last;
}

TEST_F(AutoUploadsTest, ACopyOfContentThatUploadsNowWaitsTenSecondsOtherwiseTheRowStarts) {
  FileModel f = file("copy.mov");
  transfers::queue_file_upload(f, UPLOAD_REMOTE, std::nullopt, std::nullopt, UPLOAD_JOB, 0.0, 0, &api());
  const std::string key = transfers::unique_upload_file_key(f);
  // The key joins asset, checksum and version with underscores. The file name has no part in it,
  // so copies of the same content under different names share one key.
  EXPECT_EQ(key, UPLOAD_ASSET + "_c0ffee_" + UPLOAD_VERSION);

  auto row = *row_of(f);
  row.status = "AWAITING_START";
  db.atomic_save(row);
  // The last argument holds the keys of uploads in progress. This file's key is among them, so the
  // row goes back to the queue.
  EXPECT_FALSE(transfers::start_file_upload(api(), mnt(), row, {key}));
  auto waiting = *row_of(f);
  EXPECT_EQ(waiting.status, "QUEUED");
  EXPECT_EQ(waiting.delay_time, after(10));
  // Waiting for a copy is not a failed attempt: the count stays at 1, the delay is a flat 10
  // seconds and the job is not marked FAILED.
  EXPECT_EQ(waiting.retry_num, 1);
  EXPECT_EQ(job()["status"], "WAITING");

  // Stands in for the next grant, since the wait put the row back to QUEUED.
  waiting.status = "AWAITING_START";
  db.atomic_save(waiting);
  ASSERT_EQ(transfers::get_awaiting_file_uploads().size(), 1u);
  // A key of other content does not hold the row back. The file model is returned and the row
  // leaves the awaiting list as STARTED.
  auto started = transfers::start_file_upload(api(), mnt(), waiting, {"other_key"});
  ASSERT_TRUE(started);
  EXPECT_EQ(started->id, f.id);
  EXPECT_EQ(row_of(f)->status, "STARTED");
  EXPECT_TRUE(transfers::get_awaiting_file_uploads().empty());
}

TEST_F(AutoUploadsTest, DeletingARowDropsTheChunkRecordsOfTheRightRemoteFile) {
  std::vector<std::pair<std::string, std::optional<std::string>>> dropped;
  // Records the asset and remote file id of each chunk removal. The API argument is ignored, which
  // lets the test pass nullptr for it.
  transfers::auto_upload_seams().delete_upload_chunks = [&](TarnelAPI*, const std::string& asset,
                                                           const std::optional<std::string>& remote) {
    dropped.emplace_back(asset, remote);
  };
  FileModel f = file("chunks.mov");
  // Stores the remote file id on the row. The delete calls that follow do not pass this id, so its
  // appearance among the dropped records proves that it was read from the row.
  transfers::queue_file_upload(f, UPLOAD_REMOTE, UPLOAD_REMOTE_FILE, std::nullopt, std::nullopt, 0.0, 0, nullptr);
  // A status filter that the row does not meet keeps it.
  transfers::delete_file_upload(nullptr, f, std::nullopt, std::vector<std::string>{"STARTED"});
  EXPECT_TRUE(transfers::file_upload_exists(f));
  transfers::delete_file_upload(nullptr, f);
  EXPECT_FALSE(transfers::file_upload_exists(f));
  // No row and no id given: only the asset's own records.
  transfers::delete_file_upload(nullptr, f);
  // With no row left to supply a remote file id, the one given by the caller is used.
  transfers::delete_file_upload(nullptr, f, "1a6a3c2e-0000-4000-8000-0000000000dd");
  const std::vector<std::pair<std::string, std::optional<std::string>>> want = {
      {UPLOAD_ASSET, std::nullopt},
      {UPLOAD_ASSET, UPLOAD_REMOTE_FILE},
      {UPLOAD_ASSET, std::nullopt},
      {UPLOAD_ASSET, "1a6a3c2e-0000-4000-8000-0000000000dd"}};
  EXPECT_EQ(dropped, want);
}

TEST_F(AutoUploadsTest, UpdatesReachEveryRowOfThePathAndOnlyWaitingRowsCountAsRecords) {
  FileModel f = file("state.mov");
  EXPECT_FALSE(transfers::is_transfer_queue_has_records());
  transfers::queue_file_upload(f, UPLOAD_REMOTE, std::nullopt, std::nullopt, std::nullopt, 0.0, 0, nullptr);
  EXPECT_TRUE(transfers::is_transfer_queue_has_records());
  // Takes the fields to change as JSON and returns how many rows were changed.
  EXPECT_EQ(transfers::update_file_upload(f, {{"priority", 8}, {"status", "STARTED"}}), 1);
  EXPECT_EQ(row_of(f)->priority, 8);
  // STARTED does not count as waiting, whereas QUEUED above and AWAITING_START below do.
  EXPECT_FALSE(transfers::is_transfer_queue_has_records());
  EXPECT_EQ(transfers::update_file_upload(f, {{"status", "AWAITING_START"}}), 1);
  EXPECT_TRUE(transfers::is_transfer_queue_has_records());
}

TEST_F(AutoUploadsTest, BulkSelectionMatchesTheFolderLiterallyAndFiltersStatusAndJobs) {
  const std::string other_job = "1a6a3c2e-0000-4000-8000-0000000000ee";
  struct Row {
    const char* folder;
    const char* status;
    std::string job;
  };
  // "axb" would match "a_b" if the underscore acted as an SQL wildcard, and "a_bc" would match a
  // bare prefix test. Both must stay out, while the subfolders a_b/c and a_b/d belong to the
  // selection.
  const std::vector<Row> rows = {{"a_b", "QUEUED", UPLOAD_JOB},    {"a_b/c", "STARTED", UPLOAD_JOB},
                                 {"axb", "QUEUED", UPLOAD_JOB},    {"a_bc", "QUEUED", UPLOAD_JOB},
                                 {"a_b/d", "QUEUED", other_job}};
  for (const auto& r : rows) {
    FileUploadModel row;
    row.directory_path = r.folder;
    row.filename = "f.mov";
    row.status = r.status;
    row.tarnel_job_id = Uuid(r.job);
    db.atomic_save(row);
  }
  struct Case {
    std::string path;
    std::string status;
    std::vector<std::string> jobs;
    std::vector<std::string> want;
  };
  // An empty path, status or job list means no filter on that field. WAITING picks the QUEUED rows
  // here and leaves out the STARTED one. A job id that is not a valid UUID must select nothing;
  // dropping it would turn the filter off and select every row.
  const std::vector<Case> cases = {
      {"a_b", "", {}, {"a_b", "a_b/c", "a_b/d"}},
      {"a_b", "WAITING", {}, {"a_b", "a_b/d"}},
      {"a_b", "STARTED", {}, {"a_b/c"}},
      {"a_b", "", {UPLOAD_JOB}, {"a_b", "a_b/c"}},
      {"", "QUEUED", {other_job}, {"a_b/d"}},
      {"", "", {"not-a-job"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "|" + c.status);
    transfers::DeleteAutoUploadsInBulk bulk(agent_->API, "deletion", c.path, c.status, c.jobs, {});
    EXPECT_EQ(bulk.queue_name(), "Auto-Uploads");
    EXPECT_EQ(bulk.calculate_progress_total(), static_cast<int64_t>(c.want.size()));
    std::vector<std::string> got;
    for (const auto& r : bulk.records) {
      got.push_back(r["directory_path"]);
      // Each selected record must yield its job id, including those chosen without a job filter.
      EXPECT_FALSE(bulk.get_tarnel_job_id(r).empty());
    }
    // Compares order too; the selected rows are expected in the order they were inserted.
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tsg::testing
