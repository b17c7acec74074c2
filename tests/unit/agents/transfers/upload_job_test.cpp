// The uploader agent's upload job and its worker: the cloud fake keeps the
// records and queues and signs URLs for a real s3rver bucket.
#include "s3rver_fixture.h"
#include "agents/transfers/file_set_uploader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/remote_storage_cache.h"
#include "agents/helpers_fixture.h"
#include "db/database.h"
#include "db/models.h"
#include "core/datetime.h"
#include "core/files.h"
#include "platform/http.h"
#include "db/shared_cache.h"

namespace tsg::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::AgentCloudTest;
using testing::HELPER_STORAGE_ID;

// Fixed ids that SetUp(), job() and transfer() tie together: the format and source set belong to
// UJ_ASSET, and both jobs carry the same UJ_STEP. UJ_DEST is the S3 destination, while UJ_ODD_DEST
// has the method "TAPE", which the upload job refuses.
const std::string UJ_DEST = "6c000000-0000-4000-8000-0000000000d1";
const std::string UJ_ODD_DEST = "6c000000-0000-4000-8000-0000000000d2";
const std::string UJ_ASSET = "6c000000-0000-4000-8000-0000000000a1";
const std::string UJ_FORMAT = "6c000000-0000-4000-8000-0000000000f1";
const std::string UJ_SOURCE_SET = "6c000000-0000-4000-8000-0000000000c1";
const std::string UJ_JOB = "6c000000-0000-4000-8000-0000000000e1";
const std::string UJ_JOB_2 = "6c000000-0000-4000-8000-0000000000e4";
const std::string UJ_STEP = "6c000000-0000-4000-8000-0000000000e2";
const std::string UJ_TRANSFER = "6c000000-0000-4000-8000-0000000000e3";
const std::string UJ_TRANSFER_2 = "6c000000-0000-4000-8000-0000000000e5";
const std::string UJ_SRC_A = "6c000000-0000-4000-8000-0000000000b1";

// Fixture for running the uploader against the fake cloud. SetUp() seeds storages, one asset with
// an empty source set and two waiting jobs, then builds the uploader. Tests add files with
// add_source(), shape a record with transfer(), and either call run_job() directly or queue rows
// with add_row() for the worker. Results are read back from the fake's state and its request log.
// The bucket process lives for the whole suite, so objects outlast a test while the seeded records
// are set up again for the next one.
class UploadJob : public AgentCloudTest {
 protected:
  // Starts one s3rver for the suite. Without an executable at that path s3_ stays null, and
  // SetUp() turns that into a skip instead of a failure.
  static void SetUpTestSuite() {
    AgentCloudTest::SetUpTestSuite();
    if (::access("/usr/bin/s3rver", X_OK) == 0) {
      s3_dir_ = new fs::path(testing::fresh_dir("tsg_upj", "s3rver"));
      s3_ = new testing::S3rverProcess(*s3_dir_ / "data");
    }
  }
  static void TearDownTestSuite() {
    // The process goes before its data directory is removed, because it serves files from below
    // that directory. Both pointers return to null, since a derived fixture uses the same statics
    // and its suite runs this pair of functions again.
    delete s3_;
    s3_ = nullptr;
    // Null when s3rver was not found and no directory was made.
    if (s3_dir_) fs::remove_all(*s3_dir_);
    delete s3_dir_;
    s3_dir_ = nullptr;
    AgentCloudTest::TearDownTestSuite();
  }
  void SetUp() override {
    // GTEST_SKIP returns from this function alone. The base set-up below has then not run, so a
    // derived SetUp() must check IsSkipped() before it touches fake_ or agent_.
    if (!s3_) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
    AgentCloudTest::SetUp();
    fs::create_directories(fs::path(mnt()) / "src");
    // The memory cache belongs to the process and not to the fixture. Tests reuse UJ_DEST with
    // other settings, so an entry left by an earlier one would hide the record seeded below.
    utils::clear_memory_cache(agent::remote_storage_cache_key(UJ_DEST));
    // The least a transfer needs: three storages, an active asset, its format, a source set in
    // "src" and two jobs. The set starts without files; add_source() supplies them.
    json state = {
        {"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"},
                                   {"settings", json::object()}},
                                  {{"id", UJ_DEST}, {"name", "bucket"}, {"method", "S3"}, {"settings", json::object()}},
                                  {{"id", UJ_ODD_DEST}, {"name", "tape"}, {"method", "TAPE"},
                                   {"settings", json::object()}}})},
        {"assets", json::array({{{"id", UJ_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}}})},
        {"formats", json::array({{{"id", UJ_FORMAT}, {"asset_id", UJ_ASSET}, {"name", "ORIGINAL"}}})},
        {"file_sets", json::array({{{"id", UJ_SOURCE_SET}, {"asset_id", UJ_ASSET}, {"format_id", UJ_FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"name", "clip"},
                                    {"base_dir", "src"}, {"component_ids", json::array()}}})},
        {"jobs", json::array({job(UJ_JOB), job(UJ_JOB_2)})}};
    // Tells the fake which bucket its S3 URLs point at. The bucket name "tsg" is repeated in
    // PeerTransfer's keys() and object(), so the three must change together.
    state["s3_peers"] = json::array({{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"},
                                      {"directory", s3_->directory.string()}}});
    fake_->seed(state);
    auto& agent = make_agent({{"allow_access_outside_scan_directories", true}});
    // With this on, destination folders need not lie below a scan directory. The test of placement
    // for another gateway switches it off again.
    agent.allow_access_outside_scan_directories = true;
    agent.config->tarnel_url = fake_->url;
    agent.config->app_id = "app-1";
    agent.config->auth_token = "token-1";
    // Two uploads may run side by side, so tests with two source files exercise the parallel path.
    agent.config->file_upload_parallel_uploads_num = 2;
    uploader_ = std::make_unique<FileSetUploaderAgent>(agent);
    // Short limits for the tests: a lock on a remote set is given up early, and a worker round
    // lasts 0.05 seconds, which matters to the test that runs upload_file_set_main() twice.
    uploader_->remote_file_set_lock_timeout = 5;
    uploader_->worker_round_seconds = 0.05;
  }
  void TearDown() override {
    // The uploader was built on the agent that the base fixture owns, so it is destroyed before
    // the base tears that agent down.
    uploader_.reset();
    AgentCloudTest::TearDown();
  }

  // A fresh fixture for the next row of a table (the first row has one).
  void fresh() {
    // The post-increment lets the first call return at once, as it sees 0; the second sees 1 and
    // rebuilds. TearDown() and SetUp() are virtual, so a PeerTransfer test gets its own storages
    // seeded again too. Changes a row made to agent_ are gone afterwards, which is why rows alter
    // the agent after this call.
    if (rows_run_++ == 0) return;
    TearDown();
    SetUp();
  }
  // Counts calls of fresh() within one test. SetUp() must not reset it, or no row after the first
  // would get a rebuilt fixture. GoogleTest creates a new fixture object per test, so it starts at
  // 0 there.
  int rows_run_ = 0;

  // A waiting job with a single step. Its id is the one transfer() names under job_steps, so
  // steps[0] in the tests is the step the upload reports on.
  static json job(const std::string& id) {
    return {{"id", id}, {"status", "WAITING"}, {"type", "TRANSFER"}, {"steps", json::array({{{"id", UJ_STEP}}})}};
  }
  // Creates both halves of a source file: the bytes on the local disk and the closed cloud record
  // in the source set, with a matching size. `extra` adds or replaces record fields, such as a
  // checksum.
  void add_source(const std::string& id, const std::string& name, const std::string& data,
                  const json& extra = json::object()) {
    std::ofstream(fs::path(mnt()) / "src" / name, std::ios::binary) << data;
    json record = {{"id", id},
                   {"asset_id", UJ_ASSET},
                   {"file_set_id", UJ_SOURCE_SET},
                   {"storage_id", HELPER_STORAGE_ID},
                   {"name", name},
                   {"original_name", name},
                   {"directory_path", "src"},
                   {"type", "FILE"},
                   {"status", "CLOSED"},
                   {"size", static_cast<long long>(data.size())}};
    record.update(extra);
    // Seeding adds to a table and leaves its other records alone, so two calls with different ids
    // give a source set of two files.
    fake_->seed({{"files", json::array({record})}});
  }
  // A plain upload of the source set to the S3 bucket as it would arrive from the queue. Tests
  // pass just the fields that differ.
  static json transfer(const json& extra = json::object()) {
    json t = {{"id", UJ_TRANSFER},
              {"job_id", UJ_JOB},
              {"asset_id", UJ_ASSET},
              {"format_id", UJ_FORMAT},
              {"original_file_set_id", UJ_SOURCE_SET},
              {"original_storage_id", HELPER_STORAGE_ID},
              {"destination_storage_id", UJ_DEST},
              {"destination_file_set_name", "clip"},
              {"component_ids", json::array()},
              {"transfer_type", "GENERAL"},
              {"destination_directory_path", "out"},
              {"job_steps", {{"transfer_file", UJ_STEP}}}};
    // update() replaces whole top-level values. A null in `extra` therefore leaves the key present
    // with a null value; a test that needs the key missing has to erase() it, as the worker test
    // does.
    t.update(extra);
    return t;
  }
  // Runs one job; the error the job raised again after its report, or "".
  std::string run_job(json t) {
    try {
      // The job and source set ids are taken from the record itself, so a row that overrides them
      // changes the arguments as well. The mutex is new for this call, so no other job can be
      // holding it.
      uploader_->upload_file_set(t.value("job_id", ""), t.value("original_file_set_id", ""), t,
                                 std::make_shared<std::mutex>());
    } catch (const std::exception& e) {
      // The uploader reports the failure to the cloud and then raises it again; tests compare this
      // text with the job's error_message.
      return e.what();
    }
    return "";
  }
  // Returns the record from a snapshot of the fake's state, or null when there is none. Tests of
  // deletion rely on the null.
  json find(const std::string& table, const std::string& id) {
    // The snapshot is const, and operator[] on a const json does not create missing keys, so
    // `table` has to be one the fake's state contains.
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  // Like find(), but by a chosen string field and with all matches, in the order the fake keeps
  // them. An empty array means no match, which many tests check to show that nothing was created.
  json select(const std::string& table, const std::string& key, const std::string& value) {
    json out = json::array();
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value(key, "") == value) out.push_back(r);
    return out;
  }
  // The acknowledgements of a transfers-from entry (their queries).
  json acks(const std::string& transfer_id) {
    json out = json::array();
    // The pattern ends at the entry's own URL, so requests to deeper paths do not count. A DELETE
    // on the entry is the acknowledgement, and its query carries "True" or "False" as text in
    // `failed` and `completed`.
    for (const auto& r : fake_->requests("transfers_from/" + transfer_id + "/$"))
      if (r.value("method", "") == "DELETE") out.push_back(r["query"]);
    return out;
  }
  // The job updates that set `status`, in order.
  size_t status_patches(const std::string& job_id, const std::string& status) {
    // Counts requests in the log instead of looking at the job's present status, so a status that
    // was set and later overwritten still shows. The is_object() check comes first because value()
    // throws on other json types.
    size_t n = 0;
    for (const auto& r : fake_->requests("jobs/v1/jobs/" + job_id + "/$"))
      if (r.value("method", "") == "PATCH" && r["body"].is_object() && r["body"].value("status", "") == status) ++n;
    return n;
  }
  // Puts a transfer into the local queue that upload_file_set_main() works through. The set and
  // storage columns hold the fixture's usual ids whatever `t` says; variations in those fields
  // reach the worker through transfer_data.
  UploadRequestModel add_row(const json& t) {
    UploadRequestModel row;
    row.status = "AWAITING_START";
    row.transfer_id = Uuid(t.value("id", UJ_TRANSFER));
    row.original_file_set_id = Uuid(UJ_SOURCE_SET);
    row.destination_storage_id = Uuid(UJ_DEST);
    row.transfer_data = t;
    db.atomic_save(row);
    return row;
  }
  std::vector<UploadRequestModel> rows() { return db.select<UploadRequestModel>("ORDER BY \"id\""); }
  int64_t cleanup_rows() {
    // The fallback of -1 keeps a query without a result from passing as the expected 0.
    return db.query_int("SELECT COUNT(*) FROM \"filesetdeleteontransferfailuremodel\"").value_or(-1);
  }

  // Raw pointers owned by SetUpTestSuite() and TearDownTestSuite(). Derived fixtures see these
  // same variables, not copies.
  static inline testing::S3rverProcess* s3_ = nullptr;
  static inline fs::path* s3_dir_ = nullptr;
  std::unique_ptr<FileSetUploaderAgent> uploader_;
};

TEST_F(UploadJob, AGeneralUploadLandsTheBytesClosesTheRecordAndFinishesTheJob) {
  add_source(UJ_SRC_A, "a.mov", "moving pictures");
  // The option to delete the source afterwards makes this a move, which brings in the cleanup row
  // checked at the end. An empty string means that the job raised nothing.
  ASSERT_EQ(run_job(transfer({{"delete_source_file_set_after_download", true}})), "");

  // No set was seeded on UJ_DEST, so one found here was made by the job. The ASSERT guards the
  // index access that follows.
  const json sets = select("file_sets", "storage_id", UJ_DEST);
  ASSERT_EQ(sets.size(), 1u);
  const json files = select("files", "file_set_id", sets[0]["id"]);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["status"], "CLOSED");
  EXPECT_EQ(files[0]["original_name"], "a.mov");
  utils::HttpRequest get;
  // Reads the bytes back through the URL the API hands out for the new record. This ties the
  // record to the object in the bucket, which a check of the record's status alone would not do.
  get.url = agent_->API->get_asset_file(UJ_ASSET, files[0]["id"]).at("url");
  EXPECT_EQ(utils::perform(get).body, "moving pictures");

  const json done = find("jobs", UJ_JOB);
  EXPECT_EQ(done["status"], "FINISHED");
  EXPECT_EQ(done["steps"][0]["status"], "DONE");
  // Exactly one acknowledgement: none would leave the queue entry unanswered, and a second would
  // mean that the outcome was reported twice.
  ASSERT_EQ(acks(UJ_TRANSFER).size(), 1u);
  EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "False");
  EXPECT_EQ(acks(UJ_TRANSFER)[0]["completed"], "True");
  EXPECT_EQ(cleanup_rows(), 0);  // the move's cleanup row went once the remote set stayed
  EXPECT_FALSE(fake_->requests("history").empty());
}

// Bad input: a clear job error through the failure wrapper, nothing sent.
TEST_F(UploadJob, BadInputFailsTheJobAndLeavesNoRemoteSet) {
  // `extra` spoils one field of the transfer, and file_on_disk decides whether the source bytes
  // remain. An empty `error` means that some error is required but its wording is not fixed.
  struct Case {
    const char* name;
    json extra;
    bool file_on_disk;
    std::string error;
  };
  // The first three rows name something the cloud does not know or the uploader cannot handle. The
  // last keeps a good transfer and removes the file, so it fails later, when a remote set may
  // already exist.
  const Case cases[] = {
      {"missing source set", {{"original_file_set_id", "6c000000-0000-4000-8000-0000000000c9"}}, true,
       "Source file set<6c000000-0000-4000-8000-0000000000c9> not found in asset<" + UJ_ASSET + ">!"},
      {"unknown destination", {{"destination_storage_id", "6c000000-0000-4000-8000-0000000000d9"}}, true,
       "Destination storage<6c000000-0000-4000-8000-0000000000d9> not found!"},
      {"unknown method", {{"destination_storage_id", UJ_ODD_DEST}}, true, "Destination storage method not supported: TAPE"},
      {"file gone from disk", json::object(), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    add_source(UJ_SRC_A, "a.mov", "moving pictures");
    // Removes the bytes but leaves the cloud record, so the source set still lists a.mov. The
    // uploader is expected to mark that record MISSING.
    if (!c.file_on_disk) fs::remove(fs::path(mnt()) / "src" / "a.mov");
    const std::string error = run_job(transfer(c.extra));
    EXPECT_FALSE(error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    const json failed = find("jobs", UJ_JOB);
    EXPECT_EQ(failed["status"], "FAILED");
    // The text stored on the job and the exception raised to the caller have to be the same.
    EXPECT_EQ(failed.value("error_message", ""), error);
    ASSERT_EQ(acks(UJ_TRANSFER).size(), 1u);
    EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "True");
    // No remote set is left behind (a set made for a file that was gone is deleted).
    for (const auto& s : select("file_sets", "storage_id", UJ_DEST)) EXPECT_EQ(s.value("status", ""), "DELETED");
    // Stricter than the check above: for the unsupported storage not even a deleted set may exist,
    // since the method is to be refused before a set is made.
    for (const auto& s : select("file_sets", "storage_id", UJ_ODD_DEST)) ADD_FAILURE() << s;
    if (!c.file_on_disk) {
      EXPECT_EQ(find("files", UJ_SRC_A)["status"], "MISSING");
    }
  }
}

TEST_F(UploadJob, AnExportToAMethodWithoutExportFailsInsteadOfReportingDone) {
  add_source(UJ_SRC_A, "a.mov", "moving pictures");
  // add_file_set false selects the export path, which creates no lasting file set. It needs its
  // own check of the storage method, as the ordinary upload's check is covered by the bad input
  // table.
  const std::string error = run_job(transfer({{"destination_storage_id", UJ_ODD_DEST}, {"add_file_set", false}}));
  EXPECT_EQ(error, "Destination storage method not supported: TAPE");
  const json failed = find("jobs", UJ_JOB);
  EXPECT_EQ(failed["status"], "FAILED");
  EXPECT_EQ(failed["steps"][0]["status"], "FAILED");
  // Looks through the request log, so a FINISHED that was sent first and then replaced by FAILED
  // would be caught.
  EXPECT_EQ(status_patches(UJ_JOB, "FINISHED"), 0u);
  EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "True");
}

TEST_F(UploadJob, AnArchiveOfAnArchivedSourceIsSkippedAndNotAcknowledged) {
  add_source(UJ_SRC_A, "a.mov", "moving pictures");
  // Seeds the source set again under its own id, this time as ARCHIVED; the other fields are as in
  // SetUp().
  fake_->seed({{"file_sets", json::array({{{"id", UJ_SOURCE_SET}, {"asset_id", UJ_ASSET}, {"format_id", UJ_FORMAT},
                                           {"storage_id", HELPER_STORAGE_ID}, {"status", "ARCHIVED"},
                                           {"name", "clip"}, {"base_dir", "src"},
                                           {"component_ids", json::array()}}})}});
  // A skip is not an error to the caller: run_job() returns "", and the reason is found on the job
  // record instead.
  ASSERT_EQ(run_job(transfer({{"transfer_type", "ARCHIVE"}})), "");
  const json skipped = find("jobs", UJ_JOB);
  EXPECT_EQ(skipped["status"], "SKIPPED");
  EXPECT_EQ(skipped["error_message"], "Source file already marked as archived");
  // The queue entry stays unacknowledged, unlike after a finished or failed job, and no set may
  // have been started on the destination.
  EXPECT_TRUE(acks(UJ_TRANSFER).empty());
  EXPECT_TRUE(select("file_sets", "storage_id", UJ_DEST).empty());
}

// An archive to S3 with deletion: the copy is verified against the bucket
// before the original leaves disk, its row and its cloud record; a record
// without `asset_paths` fails with that name and removes nothing.
TEST_F(UploadJob, AnArchiveDeletesTheOriginalOnlyAfterItsCopyIsVerified) {
  // original_goes states the fate of the source in all the places checked below: disk, local row,
  // cloud file record and cloud file set.
  struct Case {
    const char* name;
    json extra;
    std::string error;  // the job's error, "" when it finishes
    bool original_goes;
  };
  // The first row names the asset's folder "src" and loses the original. The second asks for
  // deletion without the key and fails. The third has the key with a null value but switches
  // deletion off, so it finishes and the original stays.
  const Case cases[] = {
      {"verified copy", {{"asset_paths", json::array({"src"})}}, "", true},
      {"no asset_paths", json::object(), "Transfer record lacks the required key 'asset_paths'", false},
      {"deletion not asked", {{"asset_paths", nullptr}, {"delete_local_file_set_after_upload", false}}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // SetUp() gives the local storage empty settings. Here it allows deletes, so in the rows where
    // the original stays, a missing permission is not the reason.
    fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"},
                                            {"settings", {{"delete", true}}}}})}});
    const std::string data = "moving pictures";
    // The record's checksum is computed from the very bytes written to disk, giving the
    // verification a true value to compare the bucket's copy with.
    add_source(UJ_SRC_A, "a.mov", data, {{"checksum", utils::md5_hex(data)}});
    // The local index row of the same file, tied to its cloud record through local_file_id. Its
    // removal is checked apart from the removal of the file.
    FileModel row;
    row.directory_path = "src";
    row.filename = "a.mov";
    row.file_type = "FILE";
    row.size = static_cast<long long>(data.size());
    // One minute ahead, so the row's date is later than that of the file add_source() has just
    // written.
    row.modification_date = utc_now() + std::chrono::minutes(1);
    row.local_file_id = Uuid(UJ_SRC_A);
    row.asset_id = Uuid(UJ_ASSET);
    db_files.atomic_save(row);

    json extra = {{"transfer_type", "ARCHIVE"}, {"delete_local_file_set_after_upload", true}};
    // The row's fields win over the two defaults above; the third row turns the deletion flag back
    // to false this way.
    extra.update(c.extra);
    EXPECT_EQ(run_job(transfer(extra)), c.error);
    const json job_record = find("jobs", UJ_JOB);
    EXPECT_EQ(job_record["status"], c.error.empty() ? "FINISHED" : "FAILED");
    const bool on_disk = fs::exists(fs::path(mnt()) / "src" / "a.mov");
    EXPECT_EQ(on_disk, !c.original_goes);
    EXPECT_EQ(db_files.query_int("SELECT COUNT(*) FROM \"filemodel\"").value_or(-1), c.original_goes ? 0 : 1);
    // When the original goes, its file record becomes DELETED but the set that held it becomes
    // ARCHIVED, so the set remains as the trace of what was archived.
    EXPECT_EQ(find("files", UJ_SRC_A)["status"], c.original_goes ? "DELETED" : "CLOSED");
    EXPECT_EQ(find("file_sets", UJ_SOURCE_SET)["status"], c.original_goes ? "ARCHIVED" : "ACTIVE");
    if (!c.error.empty()) {
      // A failed archive is also noted on the asset. The checks after this concern a finished
      // copy, so the row ends here.
      EXPECT_EQ(find("assets", UJ_ASSET)["archive_status"], "FAILED_TO_ARCHIVE");
      continue;
    }
    EXPECT_EQ(find("assets", UJ_ASSET)["archive_status"], "ARCHIVED");
    EXPECT_EQ(find("formats", UJ_FORMAT)["archive_status"], "ARCHIVED");
    const json archive = select("file_sets", "storage_id", UJ_DEST);
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0]["is_archive"], true);
    // The link from the archive set back to the source set is checked just for the row in which
    // the original was removed.
    if (c.original_goes) EXPECT_EQ(archive[0].value("archive_file_set_id", ""), UJ_SOURCE_SET);
    const json copies = select("files", "file_set_id", archive[0]["id"].get<std::string>());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0]["status"], "CLOSED");
  }
}

// The worker: one upload per asset, completed jobs dropped, bad rows failed.
TEST_F(UploadJob, TheWorkerRunsOneUploadPerAssetAndDropsRowsItCannotRun) {
  add_source(UJ_SRC_A, "a.mov", "moving pictures");
  const std::string aborted_job = "6c000000-0000-4000-8000-0000000000e6";
  const std::string bad_job = "6c000000-0000-4000-8000-0000000000e7";
  // The aborted job has that status before the worker sees its row, so the row has to be dropped
  // without the job being started.
  fake_->seed({{"jobs", json::array({{{"id", aborted_job}, {"status", "ABORTED"}, {"type", "TRANSFER"}},
                                     job(bad_job)})}});
  add_row(transfer());
  // Another component list: a set of its own rather than the first one matched again.
  add_row(transfer({{"id", UJ_TRANSFER_2}, {"job_id", UJ_JOB_2}, {"component_ids", json::array({"6c000000-0000-4000-8000-0000000000c0"})}}));
  add_row(transfer({{"id", "6c000000-0000-4000-8000-0000000000e8"}, {"job_id", aborted_job}}));
  // A different asset id keeps this row clear of the one-upload-per-asset rule. With UJ_ASSET it
  // could be left waiting behind the first row, and its missing key would not come up in the first
  // pass.
  json bad = transfer({{"id", "6c000000-0000-4000-8000-0000000000e9"},
                       {"job_id", bad_job},
                       {"asset_id", "6c000000-0000-4000-8000-0000000000a2"}});
  // Takes the key out of the transfer data; the row's own column still has a value. The error
  // expected later therefore comes from reading the data.
  bad.erase("original_file_set_id");
  add_row(bad);

  // One call is one pass over the queue and returns when the work it started is done, so its
  // results can be checked straight away.
  uploader_->upload_file_set_main();
  // The first row ran; the second (same asset) still waits; the others are gone.
  auto left = rows();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].transfer_data["job_id"], UJ_JOB_2);
  EXPECT_EQ(left[0].status, "AWAITING_START");
  EXPECT_TRUE(sink->contains("Waiting for another file upload to finish"));
  EXPECT_EQ(find("jobs", UJ_JOB)["status"], "FINISHED");
  // No STARTED update was sent for the waiting job, so it was held back before it began and not
  // started and put back.
  EXPECT_EQ(status_patches(UJ_JOB_2, "STARTED"), 0u);
  EXPECT_EQ(status_patches(aborted_job, "STARTED"), 0u);  // deleted unrun
  EXPECT_EQ(find("jobs", aborted_job)["status"], "ABORTED");
  EXPECT_EQ(find("jobs", bad_job)["status"], "FAILED");
  EXPECT_EQ(find("jobs", bad_job)["error_message"], "Transfer record lacks the required key 'original_file_set_id'");

  // In the second pass the asset is free again, so the row left waiting now runs and the queue
  // ends up empty.
  uploader_->upload_file_set_main();
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(find("jobs", UJ_JOB_2)["status"], "FINISHED");
}

// RED clips: a folder of empty .R3D files and the names of the source set.
TEST_F(UploadJob, ARedSequenceUploadsOnlyWhenEveryClipPartIsIngested) {
  // on_disk holds the names in the folder and in_set the names recorded in the source set; the
  // check compares the two.
  struct Case {
    const char* name;
    std::vector<std::string> on_disk;
    std::vector<std::string> in_set;
    std::string error;  // "" when the upload may go on
  };
  // Row one lacks 004 in the set and must wait for it. In row two the set has a name the disk
  // lacks, which holds nothing up. Row three mixes the roots A001_C002 and A001_C003 in one set.
  // In row four A001_C002B starts with the text A001_C002 but is another clip, so its parts, in
  // either letter case, are not waited for.
  const Case cases[] = {
      {"4 on disk, 3 in the set",
       {"A001_C002_001.R3D", "A001_C002_002.R3D", "A001_C002_003.R3D", "A001_C002_004.R3D"},
       {"A001_C002_001.R3D", "A001_C002_002.R3D", "A001_C002_003.R3D"},
       "Red sequence ingest in progress. Waiting for {'A001_C002_004.R3D'}"},
      {"3 on disk, 4 in the set",
       {"A001_C002_001.R3D", "A001_C002_002.R3D", "A001_C002_003.R3D"},
       {"A001_C002_001.R3D", "A001_C002_002.R3D", "A001_C002_003.R3D", "A001_C002_004.R3D"},
       ""},
      {"two roots", {"A001_C002_001.R3D", "A001_C003_001.R3D"}, {"A001_C002_001.R3D", "A001_C003_001.R3D"},
       "Bad red sequence, please try to re-ingest the asset"},
      {"two clips sharing a prefix",
       {"A001_C002_001.R3D", "A001_C002_002.R3D", "A001_C002B_001.R3D", "a001_c002b_002.r3d"},
       {"A001_C002_001.R3D", "A001_C002_002.R3D"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fs::create_directories(fs::path(mnt()) / "red");
    // Constructing the stream creates the file and the temporary closes it at once. The files stay
    // empty, as the check is about names.
    for (const auto& n : c.on_disk) std::ofstream(fs::path(mnt()) / "red" / n);
    json files = json::array();
    int i = 0;
    // The two-digit counter completes the id: the first name gets an id ending in 0100, the third
    // one ending in 0102.
    for (const auto& n : c.in_set)
      files.push_back({{"id", fmt::format("6c000000-0000-4000-8000-0000000001{:02d}", i++)},
                       {"asset_id", UJ_ASSET},
                       {"file_set_id", UJ_SOURCE_SET},
                       {"name", n},
                       {"original_name", n},
                       {"directory_path", "red"},
                       {"type", "FILE"},
                       {"status", "CLOSED"}});
    fake_->seed({{"files", files}});
    std::string error;
    try {
      // Called directly, with no job around it. The transfer supplies the source set id, from
      // which the names are looked up. An exception of another type is not caught here and fails
      // the test.
      uploader_->validate_red_sequence_ready_for_upload(transfer());
    } catch (const TransferError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST_F(UploadJob, ASiblingWhoseRemoteSetIsGoneIsClearedAndTheNextOneAnswers) {
  const std::string gone = "6c000000-0000-4000-8000-0000000000c7";
  const std::string live = "6c000000-0000-4000-8000-0000000000c8";
  // Only `live` gets a record. `gone` is an id the cloud does not know, which is how a remote set
  // that has been removed looks to the lookup.
  fake_->seed({{"file_sets", json::array({{{"id", live}, {"asset_id", UJ_ASSET}, {"format_id", UJ_FORMAT},
                                           {"storage_id", UJ_DEST}, {"status", "ACTIVE"}}})}});
  // Files count as siblings here through this shared local set id and the same asset.
  const Uuid local_set = Uuid::generate_random();
  // Adds a local file row to the set. Without `remote` the row has no remote set id, as for a file
  // that has not been uploaded yet.
  auto add = [&](const std::string& name, const std::optional<std::string>& remote) {
    FileModel f = add_file("src", name);
    f.local_file_set_id = local_set;
    f.asset_id = Uuid(UJ_ASSET);
    if (remote) f.remote_file_set_id = Uuid(*remote);
    db_files.atomic_save(f);
    return f;
  };
  FileModel me = add("a.mov", std::nullopt);
  // Inserted before c.mov, so that the dead reference can be met first and the search has to go on
  // past it.
  FileModel first = add("b.mov", gone);
  add("c.mov", live);

  EXPECT_EQ(get_existing_remote_file_set_id(me, *agent_->API), live);
  // Reads the row again from the database; `first` is a copy made before the lookup and would
  // still show the old id.
  auto cleared = db_files.select_first<FileModel>("WHERE \"id\" = ?", first.id);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->remote_file_set_id);

  // No sibling with a live remote set left: absent.
  db_files.connection().execute("UPDATE \"filemodel\" SET \"remote_file_set_id\" = NULL");
  // The live set still exists in the cloud, but after the update no local row refers to it. The
  // lookup goes by the siblings' rows and so finds nothing.
  EXPECT_FALSE(get_existing_remote_file_set_id(me, *agent_->API));
}

// ---- to other gateways and exports ----------------------------------------------------

namespace peer_ids {
const std::string GATEWAY = "6c000000-0000-4000-8000-0000000000d3";  // another gateway's FILE storage
const std::string EXPORTS = "6c000000-0000-4000-8000-0000000000d4";  // an S3 storage of purpose EXPORTS
const std::string OTHER_FILES = "6c000000-0000-4000-8000-0000000000d5";
const std::string SRC_B = "6c000000-0000-4000-8000-0000000000b2";
}  // namespace peer_ids

// Cloud storages: UJ_DEST is this storage's remote files storage (S3,
// purpose FILES); GATEWAY another gateway's storage that scans "media".
class PeerTransfer : public UploadJob {
 protected:
  void SetUp() override {
    UploadJob::SetUp();
    // The base SetUp() may have skipped, and its return does not end this function. Without the
    // check the seeding below would use a fake that was not set up.
    if (IsSkipped()) return;
    utils::clear_memory_cache(agent::remote_storage_cache_key(peer_ids::EXPORTS));
    // Seeded after the base state, so the bare UJ_DEST record is replaced by one with a purpose
    // and permissions. GATEWAY's scan directory "media" is what a destination folder is later
    // placed under.
    fake_->seed({{"storages",
                  json::array({{{"id", UJ_DEST}, {"name", "bucket"}, {"method", "S3"}, {"purpose", "FILES"},
                                {"settings", {{"read", true}, {"write", true}, {"delete", true}}}},
                               {{"id", peer_ids::GATEWAY}, {"name", "gateway-b"}, {"method", "FILE"},
                                {"purpose", "FILES"}, {"settings", {{"scan_directories", {"media"}}}}},
                               {{"id", peer_ids::EXPORTS}, {"name", "exports"}, {"method", "S3"},
                                {"purpose", "EXPORTS"},
                                {"settings", {{"read", true}, {"write", true}, {"delete", true}}}}})}});
  }
  // Two files of different content and type, so that tests can see numbering, partial failure and
  // mixed-up bytes. The checksums match the contents.
  void add_two_sources() {
    add_source(UJ_SRC_A, "a.mov", "moving pictures", {{"checksum", utils::md5_hex("moving pictures")}});
    add_source(peer_ids::SRC_B, "b.wav", "sound", {{"checksum", utils::md5_hex("sound")}});
  }
  // A transfer to the other gateway's storage. Its folder "outside" is not below "media", so the
  // placement rule has something to do.
  json gateway_transfer(const json& extra = json::object()) {
    json t = transfer({{"destination_storage_id", peer_ids::GATEWAY}, {"destination_directory_path", "outside"}});
    t.update(extra);
    return t;
  }
  json queued_for_gateway() { return select("transfers_to", "destination_storage_id", peer_ids::GATEWAY); }
  // Keys of the bucket's objects below `prefix`.
  std::set<std::string> keys(const std::string& prefix = "") {
    // Reads the bucket from s3rver's data directory instead of asking the server. An object is
    // stored under its key plus a suffix, so "exp1/take_001.mov._S3rver_object" yields the key
    // "exp1/take_001.mov".
    std::set<std::string> out;
    const fs::path root = s3_->directory / "tsg";
    const std::string suffix = "._S3rver_object";
    std::error_code ec;
    // If the bucket's directory does not exist, the error code form of the constructor gives the
    // end iterator, and the result is an empty set instead of an exception.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).string();
      // The length test comes first, so that the subtraction in compare() cannot wrap around for
      // short names. Directories and s3rver's other files fail the suffix test.
      if (rel.size() <= suffix.size() || rel.compare(rel.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      rel.resize(rel.size() - suffix.size());
      // rfind() from position 0 is a starts-with test, and the default empty prefix matches every
      // key.
      if (rel.rfind(prefix, 0) == 0) out.insert(rel);
    }
    return out;
  }
  std::string object(const std::string& key) {
    utils::HttpRequest get;
    // Asks the server for the key directly, with no signed URL and no cloud record, so it also
    // works for exports whose records are gone.
    get.url = s3_->endpoint + "/tsg/" + key;
    return utils::perform(get).body;
  }
  // The common outcome of a failed transfer: job and step failed, the error on the job, and one
  // acknowledgement marked failed. The ASSERT ends this helper but not the calling test.
  void expect_failed(const std::string& error) {
    const json failed = find("jobs", UJ_JOB);
    EXPECT_EQ(failed["status"], "FAILED");
    EXPECT_EQ(failed.value("error_message", ""), error);
    EXPECT_EQ(failed["steps"][0]["status"], "FAILED");
    ASSERT_EQ(acks(UJ_TRANSFER).size(), 1u);
    EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "True");
  }
};

TEST_F(PeerTransfer, AFileSetForAnotherGatewayGoesThroughTheRemoteFilesStorageAndIsHandedOver) {
  add_two_sources();
  // Destination folders are placed by the destination's scan directories.
  agent_->allow_access_outside_scan_directories = false;
  // This gateway's own scan directory is the test mount, so "media" in the expected path below can
  // come only from the destination's settings.
  agent_->all_scan_directories = {mnt()};
  ASSERT_EQ(run_job(gateway_transfer({{"delete_source_file_set_after_download", true}})), "");

  const json sets = select("file_sets", "storage_id", UJ_DEST);
  ASSERT_EQ(sets.size(), 1u);
  const json files = select("files", "file_set_id", sets[0]["id"]);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    EXPECT_EQ(f["status"], "CLOSED");
    // Names carry a random id on the intermediate storage.
    EXPECT_NE(f["name"], f["original_name"]);
    // The object's key comes from the record if it has one and is otherwise "files/" plus the
    // file's id. Comparing bytes by original_name shows that the two uploads were not swapped.
    const std::string bytes = object(f.value("object_key", "files/" + f["id"].get<std::string>()));
    EXPECT_EQ(bytes, f["original_name"] == "a.mov" ? "moving pictures" : "sound");
  }
  const json queued = queued_for_gateway();
  ASSERT_EQ(queued.size(), 1u);
  // The queue entry points the other gateway at the intermediate set in the bucket, not at the
  // source set on this gateway's disk.
  EXPECT_EQ(queued[0]["file_set_id"], sets[0]["id"]);
  EXPECT_EQ(queued[0]["original_storage_id"], UJ_DEST);
  EXPECT_EQ(queued[0]["job_id"], UJ_JOB);
  EXPECT_EQ(queued[0]["destination_directory_path"], "media/outside");  // under its scan directory
  EXPECT_EQ(queued[0]["delete_source_file_set_after_download"], true);
  EXPECT_EQ(select("events", "storage_id", peer_ids::GATEWAY).size(), 1u);
  // The destination gateway reports the job now.
  EXPECT_EQ(status_patches(UJ_JOB, "FINISHED"), 0u);
  // The step is still open and no FINISHED was sent, yet this gateway's own queue entry is
  // acknowledged as a success: its part is over, while the job goes on elsewhere.
  EXPECT_EQ(find("jobs", UJ_JOB)["steps"][0]["status"], "IN_PROGRESS");
  ASSERT_EQ(acks(UJ_TRANSFER).size(), 1u);
  EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "False");
  EXPECT_EQ(cleanup_rows(), 0);

  // A second transfer of the same set reuses that copy: nothing is sent, and
  // the copy is not to be deleted after the download.
  fake_->clear_requests();
  ASSERT_EQ(run_job(gateway_transfer({{"id", UJ_TRANSFER_2}, {"job_id", UJ_JOB_2},
                                      {"delete_source_file_set_after_download", true}})),
            "");
  // Still the two files of the first run. Together with the absence of POST and multipart requests
  // since the log was cleared, this shows that neither records nor bytes were produced again.
  EXPECT_EQ(select("files", "storage_id", UJ_DEST).size(), 2u);
  for (const auto& r : fake_->requests("files/v1/assets/[^/]+/files/$"))
    EXPECT_NE(r.value("method", ""), "POST") << "a file record was created";
  EXPECT_TRUE(fake_->requests("multipart").empty());
  const json again = queued_for_gateway();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1]["file_set_id"], sets[0]["id"]);
  // The transfer asked for deletion, but the entry says false, in contrast to the first entry,
  // whose transfer had created the copy.
  EXPECT_EQ(again[1]["delete_source_file_set_after_download"], false);
}

TEST_F(PeerTransfer, AnUnclosedIntermediateFileStopsTheTransferAndKeepsTheSet) {
  add_two_sources();
  // The close of b.wav's record is answered but not made.
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/v1/assets/[^/]+/files/[^/]+/$"}, {"status", 200},
                    {"body", json::object()}, {"match_body", "\"status\":\\s*\"CLOSED\""}, {"after", 1}});
  const std::string error = run_job(gateway_transfer({{"delete_source_file_set_after_download", true}}));
  const json sets = select("file_sets", "storage_id", UJ_DEST);
  ASSERT_EQ(sets.size(), 1u);
  // The expected text needs the id of the set that the job made, so it is put together after the
  // run. It names b.wav alone, as the fault lets the first close through.
  EXPECT_EQ(error,
            "Transfer stopped because not all of the remote files are closed. Please review the files of the original "
            "file set and the matching remote file set<" +
                sets[0]["id"].get<std::string>() + ">: b.wav");
  EXPECT_TRUE(sink->contains("something went wrong during the transfer. Unclosed file<b.wav> found in remote fileset"));
  EXPECT_NE(sets[0].value("status", ""), "DELETED");  // kept for review
  // The set is kept on purpose, so the note that would have it cleaned up after a failure has to
  // be gone as well.
  EXPECT_EQ(cleanup_rows(), 0);
  EXPECT_TRUE(queued_for_gateway().empty());
  expect_failed(error);
}

TEST_F(PeerTransfer, BadInputForAnotherGatewayFailsTheJobAndSendsNothing) {
  const std::string missing = "6c000000-0000-4000-8000-0000000000d9";
  struct Case {
    const char* name;
    json extra;
    bool remote_storage_missing;
    std::string error;
  };
  // Two faults, each tried as an ordinary transfer and as an export (add_file_set false), because
  // both paths have to reject them with the same message.
  const Case cases[] = {
      {"remote files storage gone", json::object(), true, "Remote files storage<" + missing + "> not found!"},
      {"export, remote files storage gone", {{"add_file_set", false}}, true, "Remote files storage<" + missing + "> not found!"},
      {"source set gone", {{"original_file_set_id", "6c000000-0000-4000-8000-0000000000c9"}}, false,
       "Source file set<6c000000-0000-4000-8000-0000000000c9> not found in asset<" + UJ_ASSET + ">!"},
      {"export, source set gone", {{"add_file_set", false}, {"original_file_set_id", "6c000000-0000-4000-8000-0000000000c9"}},
       false, "Source file set<6c000000-0000-4000-8000-0000000000c9> not found in asset<" + UJ_ASSET + ">!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    add_two_sources();
    // Set after fresh(), which would otherwise discard it with the old agent. The uploader picks
    // up the change because it works on this same agent.
    if (c.remote_storage_missing) agent_->remote_storage_id = missing;
    const std::string error = run_job(gateway_transfer(c.extra));
    EXPECT_EQ(error, c.error);
    const json failed = find("jobs", UJ_JOB);
    EXPECT_EQ(failed["status"], "FAILED");
    EXPECT_EQ(failed.value("error_message", ""), error);
    ASSERT_EQ(acks(UJ_TRANSFER).size(), 1u);
    EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "True");
    // Three places where a half-made transfer could show: a set in the intermediate storage, a
    // temporary set, and an entry queued for the other gateway.
    EXPECT_TRUE(select("file_sets", "storage_id", UJ_DEST).empty());
    EXPECT_TRUE(fake_->state()["temporary_file_sets"].empty());
    EXPECT_TRUE(queued_for_gateway().empty());
  }
}

TEST_F(PeerTransfer, AnExportToACloudStorageLeavesNumberedObjectsAndNoRecords) {
  add_two_sources();
  // One destination filename for two files: the uploader numbers them, so "take.mov" becomes
  // take_001.mov and take_002.mov, in the order of the source files.
  ASSERT_EQ(run_job(transfer({{"destination_storage_id", peer_ids::EXPORTS},
                               {"add_file_set", false},
                               {"destination_directory_path", "exp1"},
                               {"destination_filename", "take.mov"}})),
            "");
  EXPECT_EQ(keys("exp1/"), (std::set<std::string>{"exp1/take_001.mov", "exp1/take_002.mov"}));
  EXPECT_EQ(object("exp1/take_001.mov"), "moving pictures");
  // The temporary records are removed while the objects stay, which is the reverse of a failed
  // export, where the objects go too.
  EXPECT_TRUE(fake_->state()["temporary_files"].empty());
  EXPECT_TRUE(fake_->state()["temporary_file_sets"].empty());
  const json done = find("jobs", UJ_JOB);
  EXPECT_EQ(done["status"], "FINISHED");
  EXPECT_EQ(done["steps"][0]["status"], "DONE");
  // Searches for an entry with both the EXPORT operation and this job's id, since other history
  // requests may be in the log.
  bool history = false;
  for (const auto& r : fake_->requests("history"))
    if (r["body"].is_object() && r["body"].value("operation_type", "") == "EXPORT" &&
        r["body"].value("job_id", "") == UJ_JOB)
      history = true;
  EXPECT_TRUE(history);
}

// A key that already has a record is skipped; so is a place the cloud reports
// taken, unless the export overwrites.
TEST_F(PeerTransfer, TakenPlacesAreSkippedNotFailed) {
  // `written` lists the keys expected in the bucket after the run. The job finishes in both rows,
  // even when that list is empty.
  struct Case {
    const char* name;
    bool overwrite;
    std::set<std::string> written;
  };
  // take_001.mov belongs to a lasting file record and is skipped in both rows. take_002.mov is
  // taken by a temporary file record, which blocks it without overwrite and gives way with it.
  const Case cases[] = {{"without overwrite", false, {}}, {"with overwrite", true, {"exp2/take_002.mov"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    add_two_sources();
    // The file record's object_key is "elsewhere/1", so the place counts as taken because of its
    // directory and name, not because of the key its bytes are stored under.
    fake_->seed({{"files", json::array({{{"id", "6c000000-0000-4000-8000-0000000000f7"}, {"asset_id", UJ_ASSET},
                                         {"storage_id", peer_ids::EXPORTS}, {"type", "FILE"}, {"status", "CLOSED"},
                                         {"directory_path", "exp2"}, {"name", "take_001.mov"},
                                         {"object_key", "elsewhere/1"}}})},
                 {"temporary_files", json::array({{{"id", "6c000000-0000-4000-8000-0000000000f8"},
                                                   {"asset_id", UJ_ASSET}, {"storage_id", peer_ids::EXPORTS},
                                                   {"file_set_id", "6c000000-0000-4000-8000-0000000000f9"},
                                                   {"status", "CLOSED"}, {"directory_path", "exp2"},
                                                   {"name", "take_002.mov"}}})}});
    // The bucket outlives fresh(), so objects from an earlier row or test are deleted from
    // s3rver's directory first. Otherwise they would turn up in the comparison with `written`.
    for (const auto& k : keys("exp2/")) fs::remove(s3_->directory / "tsg" / (k + "._S3rver_object"));
    ASSERT_EQ(run_job(transfer({{"destination_storage_id", peer_ids::EXPORTS},
                                 {"add_file_set", false},
                                 {"overwrite", c.overwrite},
                                 {"destination_directory_path", "exp2"},
                                 {"destination_filename", "take.mov"}})),
              "");
    EXPECT_TRUE(sink->contains("File exists on destination path \"exp2/take_001.mov\" on remote storage <" +
                               peer_ids::EXPORTS + ">."));
    // One check for both rows: the message about take_002.mov must appear without overwrite and
    // must be absent with it.
    EXPECT_EQ(sink->contains("Path 'exp2/take_002.mov' exists on remote storage <" + peer_ids::EXPORTS + ">"),
              !c.overwrite);
    EXPECT_EQ(keys("exp2/"), c.written);
    EXPECT_EQ(find("jobs", UJ_JOB)["status"], "FINISHED");
  }
}

// A failure part-way deletes the temporary set with the objects already sent.
TEST_F(PeerTransfer, AFailureMidExportDropsTheTemporarySetAndItsObjects) {
  struct Case {
    const char* name;
    json fault;
  };
  // "after" 1 lets the first file through, so there is an object to clean up. Then either the
  // cloud refuses the second record, or it answers 201 with an upload URL outside the bucket,
  // where sending the bytes fails.
  const Case cases[] = {
      {"cloud error on the second temporary file",
       {{"method", "POST"}, {"path", "temporary_files/$"}, {"status", 400}, {"after", 1}}},
      {"storage error on the second upload",
       {{"method", "POST"},
        {"path", "temporary_files/$"},
        {"status", 201},
        {"after", 1},
        {"body", {{"id", "6c000000-0000-4000-8000-0000000000f6"}, {"upload_url", "http://127.0.0.1:9/tsg/x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    add_two_sources();
    fake_->add_fault(c.fault);
    // Other tests of the suite leave objects in the same bucket, so the check compares with this
    // snapshot and does not expect an empty bucket.
    const std::set<std::string> before = keys();
    const std::string error = run_job(transfer({{"destination_storage_id", peer_ids::GATEWAY},
                                                 {"add_file_set", false}}));
    // The wording depends on where the failure happens, so only its presence is required here;
    // expect_failed() then checks that the job carries the same text.
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(sink->contains("temporary file set files: delete_cloud_objects=True"));
    EXPECT_EQ(keys(), before);  // the first file's object went with the set
    expect_failed(error);
    EXPECT_TRUE(fake_->state()["temporary_file_sets"].empty());
    EXPECT_TRUE(fake_->state()["temporary_files"].empty());
    EXPECT_TRUE(select("transfers_to", "destination_storage_id", peer_ids::GATEWAY).empty());
  }
}

TEST_F(PeerTransfer, AnExportToAnotherGatewayIsHandedToTheCloudAndLeftToThatGateway) {
  add_two_sources();
  // destination_filename is passed as an explicit null, which is not the same as leaving it out:
  // the request made from it must drop the key.
  ASSERT_EQ(run_job(transfer({{"destination_storage_id", peer_ids::GATEWAY},
                               {"add_file_set", false},
                               {"destination_directory_path", "in"},
                               {"destination_filename", nullptr}})),
            "");
  const json sets = fake_->state()["temporary_file_sets"];
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]["storage_id"], UJ_DEST);  // the remote files storage allows deletes
  const json files = fake_->state()["temporary_files"];
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    // The files are closed before the hand-over, so the other gateway is not sent to a set that is
    // still being filled.
    EXPECT_EQ(f["status"], "CLOSED");
    EXPECT_EQ(f["store"], true);
  }
  const json exports = fake_->state()["exports"];
  ASSERT_EQ(exports.size(), 1u);
  // The export request names the temporary set and the bucket as its source, so the receiving
  // gateway fetches from there and not from this gateway's disk.
  EXPECT_EQ(exports[0]["original_file_set_id"], sets[0]["id"]);
  EXPECT_EQ(exports[0]["original_storage_id"], UJ_DEST);
  EXPECT_EQ(exports[0]["destination_directory_path"], "in");
  EXPECT_FALSE(exports[0].contains("destination_filename"));  // null values are left out
  const json queued = queued_for_gateway();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["temporary_file_set_source"], true);
  const json job_now = find("jobs", UJ_JOB);
  // The job is left unfinished for the other gateway, but the step is DONE here. A transfer that
  // creates a file set leaves its step IN_PROGRESS at the same point.
  EXPECT_EQ(status_patches(UJ_JOB, "FINISHED"), 0u);
  EXPECT_EQ(job_now["steps"][0]["status"], "DONE");
  EXPECT_EQ(acks(UJ_TRANSFER)[0]["failed"], "False");
}

TEST_F(PeerTransfer, AnExportThatYieldsNoSetFailsItsJob) {
  add_two_sources();
  // The cloud answers with success but an empty object, so there is no set id to work with. A good
  // status code alone must not count as an export.
  fake_->add_fault({{"method", "POST"}, {"path", "temporary_file_sets/$"}, {"status", 201}, {"body", json::object()}});
  const std::string error = run_job(transfer({{"destination_storage_id", peer_ids::GATEWAY}, {"add_file_set", false}}));
  // The message gives the destination as its name followed by the id in parentheses.
  EXPECT_EQ(error, "File set export to gateway-b (" + peer_ids::GATEWAY + ") failed!");
  expect_failed(error);
  EXPECT_TRUE(fake_->state()["exports"].empty());
}

// A temporary set an earlier attempt left (killed before it could delete it)
// goes with its objects: at the next attempt of the transfer, and at the
// worker's start.
TEST_F(PeerTransfer, ATemporarySetOfAKilledAttemptIsDeletedBeforeTheTransferRunsAgain) {
  add_two_sources();
  // The first attempt stops at its hand-over.
  fake_->add_fault({{"method", "POST"}, {"path", "exports/temporary_file_sets/"}, {"drop", true}, {"times", 5}});
  // The drop is set to repeat five times, so a simple retry of the request does not get through.
  // Faults that were not used up are cleared before the next attempt.
  const std::string first = run_job(transfer({{"destination_storage_id", peer_ids::GATEWAY}, {"add_file_set", false}}));
  EXPECT_FALSE(first.empty());
  // An attempt that fails with an exception deletes its own temporary set. The note in the cache
  // is for an attempt that had no chance to do so.
  EXPECT_TRUE(fake_->state()["temporary_file_sets"].empty());

  // A killed attempt leaves its set and the note of it.
  fake_->clear_faults();
  fake_->seed({{"temporary_file_sets", json::array({{{"id", "6c000000-0000-4000-8000-0000000000fa"},
                                                     {"asset_id", UJ_ASSET}, {"storage_id", UJ_DEST}}})},
               {"temporary_files", json::array({{{"id", "6c000000-0000-4000-8000-0000000000fb"}, {"asset_id", UJ_ASSET},
                                                 {"storage_id", UJ_DEST},
                                                 {"file_set_id", "6c000000-0000-4000-8000-0000000000fa"},
                                                 {"status", "OPEN"}, {"name", "a.mov"}}})}});
  const json left = {{"asset_id", UJ_ASSET}, {"file_set_id", "6c000000-0000-4000-8000-0000000000fa"}};
  // The note is kept under the transfer's id and holds the asset and set ids needed for the
  // deletion.
  utils::add_cache_json("uploader_temporary_file_set:" + UJ_TRANSFER, left);
  // The transfer id is unchanged, so this attempt finds the note. It uses the second job because
  // the first one has already been marked as failed.
  ASSERT_EQ(run_job(transfer({{"job_id", UJ_JOB_2}, {"destination_storage_id", peer_ids::GATEWAY},
                               {"add_file_set", false}})),
            "");
  EXPECT_TRUE(find("temporary_file_sets", "6c000000-0000-4000-8000-0000000000fa").is_null());
  EXPECT_EQ(fake_->state()["temporary_file_sets"].size(), 1u);  // the handed-over one
  // Both files belong to the new set; the open a.mov record of the old attempt went with its set,
  // or there would be three.
  EXPECT_EQ(fake_->state()["temporary_files"].size(), 2u);

  // At the start of the worker every remembered set goes.
  fake_->seed({{"temporary_file_sets", json::array({{{"id", "6c000000-0000-4000-8000-0000000000fc"},
                                                     {"asset_id", UJ_ASSET}, {"storage_id", UJ_DEST}}})}});
  // Filed under a transfer id that is not run in this test, so the clean-up on a new attempt
  // cannot reach it and the sweep has to.
  utils::add_cache_json("uploader_temporary_file_set:6c000000-0000-4000-8000-0000000000fd",
                        {{"asset_id", UJ_ASSET}, {"file_set_id", "6c000000-0000-4000-8000-0000000000fc"}});
  uploader_->delete_abandoned_temporary_file_sets();
  EXPECT_TRUE(find("temporary_file_sets", "6c000000-0000-4000-8000-0000000000fc").is_null());
  // The set handed over above survives the sweep: after a hand-over it is no longer remembered as
  // one to delete, as the other gateway still needs it.
  EXPECT_EQ(fake_->state()["temporary_file_sets"].size(), 1u);
  // The note itself must go too, or the next start would try to delete the same set again.
  EXPECT_FALSE(utils::get_cache_value("uploader_temporary_file_set:6c000000-0000-4000-8000-0000000000fd"));
}

TEST_F(PeerTransfer, TheIntermediateStorageOfAnExportPrefersOneThatAllowsDeletes) {
  struct Case {
    const char* name;
    bool remote_allows_delete;
    bool remote_storage_id_set;
    bool exports_storage;
    std::string chosen;
  };
  // Row one picks UJ_DEST for its delete permission. Row two picks it without that permission,
  // because the settings name it. In row three it is neither, and EXPORTS wins. In row four
  // EXPORTS does not allow writes, which leaves OTHER_FILES.
  const Case cases[] = {
      {"remote files storage allows deletes", true, false, true, UJ_DEST},
      {"remote storage named in the settings", false, true, true, UJ_DEST},
      {"an EXPORTS storage before a FILES one", false, false, true, peer_ids::EXPORTS},
      {"a FILES storage when no EXPORTS one fits", false, false, false, peer_ids::OTHER_FILES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const json open = {{"read", true}, {"write", true}, {"delete", true}};
    // OTHER_FILES stands before EXPORTS in the list and is open in every row, so when EXPORTS is
    // chosen the purpose decided it and not the order.
    json storages = json::array(
        {{{"id", UJ_DEST}, {"name", "bucket"}, {"method", "S3"}, {"purpose", "FILES"},
          {"settings", {{"read", true}, {"write", true}, {"delete", c.remote_allows_delete}}}},
         {{"id", peer_ids::OTHER_FILES}, {"name", "other"}, {"method", "GCS"}, {"purpose", "FILES"}, {"settings", open}},
         {{"id", peer_ids::EXPORTS}, {"name", "exports"}, {"method", "S3"}, {"purpose", "EXPORTS"},
          {"settings", c.exports_storage ? open : json{{"read", true}, {"write", false}, {"delete", true}}}}});
    fake_->seed({{"storages", storages}});
    // The settings of UJ_DEST have just changed, so a copy cached since fresh() would still show
    // the old delete permission.
    utils::clear_memory_cache(agent::remote_storage_cache_key(UJ_DEST));
    if (c.remote_storage_id_set) agent_->remote_storage_id = UJ_DEST;
    EXPECT_EQ(uploader_->get_preferred_storage_with_delete_permission().value("id", ""), c.chosen);
  }
}

}  // namespace
}  // namespace tsg::transfers
