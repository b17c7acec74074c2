/*
 * Exercises the agent's handling of files that need a second look: re-ingest with a retry limit,
 * checks of closed files against the cloud, cleanup of stopped transfers, and folder names sent as
 * tags. Tests put local records in the database, and where the cloud matters seed a fake one, then
 * run one helper and read the outcome back from rows, logged lines and recorded requests. A retry
 * counter keyed by directory and filename links the groups, because validation and transfer
 * cleanup both end in a re-ingest. Tests that loop over cases rebuild the fixture between passes
 * so rows and log lines do not carry over.
 */
#include "agents/helpers_fixture.h"
#include "cloud_fake_fixture.h"

#include "cloud/tarnel_api.h"

#include <filesystem>
#include <fstream>

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

// Seeded cloud rows and local records share these ids, so the two sides describe the same file. In
// the tag test kFile also stands in as an asset id that was never seeded.
const std::string kAsset = "11111111-2222-4333-8444-555555555555";
const std::string kFile = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kFileSet = "99999999-8888-4777-8666-555555555555";

class ReIngestTest : public AgentHelpersTest {};

// Five requests are accepted and the sixth is refused. What the refusal leaves behind depends on
// record_type: with one, the file is marked and its row and counter stay; without one, both are
// removed.
TEST_F(ReIngestTest, SixthRequestGivesUp) {
  struct Case {
    const char* name;
    std::optional<std::string> record_type;
  };
  for (const Case& c : {Case{"without a record type", std::nullopt}, Case{"with a record type", "SCANNER"}}) {
    SCOPED_TRACE(c.name);
    Agent& agent = make();
    agent.record_type = c.record_type;
    std::vector<std::string> marked;
    // Replaces the hook so the mark is captured here rather than written to the journal. The
    // lambda holds marked by reference, and marked lives for one pass of the loop, so the hook
    // must not fire after the pass ends.
    helper_seams().file_reached_retry_limit = [&](const FileModel& f, const std::string& type) {
      marked.push_back(f.filename + ":" + type);
    };
    for (int attempt = 1; attempt <= 5; ++attempt) {
      // The previous accepted attempt deleted the row, so the file has to be added again, as a new
      // scan would do. The counter survives that deletion, which is how attempts add up.
      FileModel f = add_file("day1", "clip.mov");
      EXPECT_TRUE(repeat_file_ingest(agent, f)) << attempt;
      EXPECT_EQ(reingest_count("day1", "clip.mov"), attempt);
      EXPECT_FALSE(file_row("day1", "clip.mov")) << "re-ingest deletes the record so the scan finds it as new";
    }
    FileModel f = add_file("day1", "clip.mov");
    EXPECT_FALSE(repeat_file_ingest(agent, f));
    EXPECT_TRUE(sink->contains("Repeat file ingest failed: \"day1/clip.mov\""));
    if (c.record_type) {
      EXPECT_EQ(marked, std::vector<std::string>{"clip.mov:SCANNER"});
      EXPECT_TRUE(file_row("day1", "clip.mov"));
      // The refused request is counted too: five accepted attempts plus this one give 6.
      EXPECT_EQ(reingest_count("day1", "clip.mov"), 6);
    } else {
      // With no record type there is nothing to mark the file with. The counter goes along with
      // the row, so a later re-ingest of the same path would start again from 1.
      EXPECT_TRUE(marked.empty());
      EXPECT_FALSE(file_row("day1", "clip.mov"));
      EXPECT_FALSE(reingest_count("day1", "clip.mov"));
    }
    // Rows and log lines from this case must not satisfy the checks of the next one. SetUp comes
    // last because the test framework runs its own TearDown after the test body.
    TearDown();
    SetUp();
  }
}

// Leaves the hook in place, unlike SixthRequestGivesUp, so the sixth request has to produce a real
// faulty-file row. The is_faulty_file hook must then recognise the same file.
TEST_F(ReIngestTest, GivingUpWithARecordTypeMarksTheFileFaultyInTheJournal) {
  Agent& agent = make();  // with the installed journal seams
  agent.record_type = "SCANNER";
  for (int attempt = 1; attempt <= 5; ++attempt) {
    FileModel f = add_file("day1", "clip.mov");
    ASSERT_TRUE(repeat_file_ingest(agent, f));
  }
  FileModel f = add_file("day1", "clip.mov");
  EXPECT_FALSE(repeat_file_ingest(agent, f));
  auto faulty = db.select_first<FaultyFileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?",
                                                          std::string("day1"), std::string("clip.mov"));
  ASSERT_TRUE(faulty);
  EXPECT_EQ(faulty->crashed_progress_type, "SCANNER");
  EXPECT_TRUE(helper_seams().is_faulty_file(f));
}

// One accepted re-ingest also clears the work pending for the file. The queue row and the job are
// given the same directory and filename as the file, while the job's ids are not set on the file
// record.
TEST_F(ReIngestTest, ReIngestRemovesQueueRowsAndSkipsJobs) {
  Agent& agent = make();
  FileModel f = add_file("day1", "clip.mov");
  ChecksumQueueModel q;
  q.directory_path = "day1";
  q.filename = "clip.mov";
  db.atomic_save(q);
  TranscodingJobModel job;
  job.storage_id = Uuid(HELPER_STORAGE_ID);
  job.file_id = Uuid(kFile);
  job.asset_id = Uuid(kAsset);
  job.tarnel_job_id = Uuid(kFileSet);
  job.directory_path = "day1";
  job.filename = "clip.mov";
  job.job_status = "Queued";
  db.atomic_save(job);
  EXPECT_TRUE(repeat_file_ingest(agent, f));
  EXPECT_TRUE(db.select<ChecksumQueueModel>("").empty());
  EXPECT_TRUE(db.select<TranscodingJobModel>("").empty());
  // The job row is already gone, so its SKIPPED status and the reason live on in the payload of
  // this queued task.
  auto tasks = db.select<TaskModel>("");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].name, "UpdateJobStatusTask");
  EXPECT_EQ(tasks[0].key, "day1/clip.mov");
  EXPECT_TRUE(tasks[0].immediate);
  EXPECT_EQ(tasks[0].payload["status"], "SKIPPED");
  EXPECT_EQ(tasks[0].payload["error_message"], "Repeat file ingest");
}

class ValidateClosedFileTest : public AgentCloudTest {
 protected:
  void seed_file(const std::string& status, const std::string& checksum) {
    fake_->seed({
        {"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"settings", json::object()}}})},
        {"assets", json::array({{{"id", kAsset}, {"title", "clip"}, {"status", "ACTIVE"}}})},
        {"files", json::array({{{"id", kFile}, {"asset_id", kAsset}, {"file_set_id", kFileSet},
                                {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "day1"}, {"name", "clip.mov"},
                                {"type", "FILE"}, {"status", status}, {"checksum", checksum}, {"size", 10}}})},
    });
  }
  // Builds the local half of a file the cloud knows. The checksum "abc" matches a seed_file call
  // that passes "abc" and differs from one that passes "other".
  FileModel registered_file() {
    FileModel f = add_file("day1", "clip.mov");
    f.asset_id = Uuid(kAsset);
    f.local_file_id = Uuid(kFile);
    f.local_file_set_id = Uuid(kFileSet);
    f.checksum = "abc";
    // File records are saved through db_files, while counters, queue rows and jobs in these tests
    // go through db.
    db_files.atomic_save(f);
    return f;
  }
};

TEST_F(ValidateClosedFileTest, MissingOrStaleCloudRecordIsReIngested) {
  struct Case {
    const char* name;
    bool seeded;
    const char* status;
    const char* log;
  };
  // The first case seeds nothing, so its status is unused and the lookup finds no record. The
  // second finds a record that is still OPEN although the agent holds the file as closed.
  const Case cases[] = {{"404", false, "CLOSED", "File not found \"day1/clip.mov\""},
                        {"stale OPEN", true, "OPEN", "File status should be CLOSED \"day1/clip.mov\": OPEN!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seeded) seed_file(c.status, "abc");
    Agent& agent = make_agent();
    FileModel f = registered_file();
    validate_closed_file(agent, f);
    EXPECT_TRUE(sink->contains(c.log));
    EXPECT_TRUE(sink->contains("File re-ingest #1: \"day1/clip.mov\""));
    EXPECT_FALSE(file_row("day1", "clip.mov")) << "the check must not bring the deleted record back";
    EXPECT_EQ(reingest_count("day1", "clip.mov"), 1);
    TearDown();
    SetUp();
  }
}

// A differing checksum is logged but does not trigger a re-ingest: the row stays and is stamped as
// checked.
TEST_F(ValidateClosedFileTest, ChecksumMismatchOnlyWarnsAndStamps) {
  seed_file("CLOSED", "other");
  Agent& agent = make_agent();
  FileModel f = registered_file();
  // Starts from an existing count, since the final check would prove nothing if no counter had
  // been there to clear.
  FileReIngestCountModel counter;
  counter.directory_path = "day1";
  counter.filename = "clip.mov";
  counter.count = 2;
  db.atomic_save(counter);
  validate_closed_file(agent, f);
  EXPECT_TRUE(sink->contains("Checksum does not match \"day1/clip.mov\": abc != other"));
  auto row = file_row("day1", "clip.mov");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->status_checked_at);
  // This 2 is not copied from the counter: the limit test below expects the same value with a
  // counter that starts at 5.
  EXPECT_EQ(row->validated_count, 2);
  EXPECT_FALSE(reingest_count("day1", "clip.mov")) << "a valid check clears the counter";
}

// When re-ingest is refused and the row stays, the check must still stamp it. When the refusal
// deletes the row, stamping must not save it back.
TEST_F(ValidateClosedFileTest, ReIngestRefusedAtItsLimitStampsTheRecordThatStays) {
  enum class Kind { GROWN_EMPTY, NO_ASSET, CLOUD_404, CLOUD_OPEN };
  struct Case {
    const char* name;
    Kind kind;
    std::optional<std::string> record_type;
    const char* log;
  };
  const Case cases[] = {
      {"empty file that started growing", Kind::GROWN_EMPTY, "SCANNER", "Empty file started growing \"day1/clip.mov\""},
      {"file without an asset", Kind::NO_ASSET, "SCANNER", "Handle file without an asset \"day1/clip.mov\""},
      {"cloud record gone", Kind::CLOUD_404, "SCANNER", "File not found \"day1/clip.mov\""},
      {"stale OPEN cloud record", Kind::CLOUD_OPEN, "SCANNER", "File status should be CLOSED \"day1/clip.mov\": OPEN!"},
      {"cloud record gone, no record type", Kind::CLOUD_404, std::nullopt, "File not found \"day1/clip.mov\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kind == Kind::CLOUD_OPEN) seed_file("OPEN", "abc");
    Agent& agent = make_agent();
    agent.record_type = c.record_type;
    FileModel f;
    // These two cases are decided from local state, so no cloud record is seeded and the file gets
    // no cloud ids.
    if (c.kind == Kind::GROWN_EMPTY || c.kind == Kind::NO_ASSET) {
      f = add_file("day1", "clip.mov");
      if (c.kind == Kind::GROWN_EMPTY) {
        f.size = 0;
        db_files.atomic_save(f);
        // An ofstream does not create missing directories; without this the open would fail
        // silently and no grown file would exist.
        std::filesystem::create_directories(dir / "mnt" / "day1");
        // The record says 0 bytes while the disk holds 5, which is the growth to detect. The
        // temporary stream is closed at the end of this statement, so the bytes are written before
        // validation runs.
        std::ofstream(dir / "mnt" / "day1" / "clip.mov") << "grown";
      }
    } else {
      f = registered_file();
    }
    FileReIngestCountModel counter;
    counter.directory_path = "day1";
    counter.filename = "clip.mov";
    // Five attempts are already used, so the request made inside validate_closed_file is the sixth
    // and is refused.
    counter.count = 5;
    db.atomic_save(counter);

    validate_closed_file(agent, f);
    EXPECT_TRUE(sink->contains(c.log));
    EXPECT_TRUE(sink->contains("Repeat file ingest failed: \"day1/clip.mov\""));
    auto row = file_row("day1", "clip.mov");
    if (!c.record_type) {
      EXPECT_FALSE(row) << "the check must not bring the deleted record back";
    } else {
      ASSERT_TRUE(row);
      EXPECT_TRUE(row->status_checked_at) << "the next pass would ask the cloud again";
      EXPECT_EQ(row->validated_count, 2);
      EXPECT_EQ(reingest_count("day1", "clip.mov"), 6) << "the counter stays at its limit";
    }
    TearDown();
    SetUp();
  }
}

// The seeded record would pass validation, so a stamp here would mean the error was ignored, and a
// counter would mean it was taken for a missing file. A server error says nothing about the file,
// so neither may appear.
TEST_F(ValidateClosedFileTest, ServerErrorLeavesTheFileForTheNextCheck) {
  seed_file("CLOSED", "abc");
  fake_->add_fault({{"method", "GET"}, {"path", "files"}, {"status", 500}, {"times", -1}});
  Agent& agent = make_agent();
  FileModel f = registered_file();
  validate_closed_file(agent, f);
  auto row = file_row("day1", "clip.mov");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->status_checked_at);
  EXPECT_FALSE(row->validated_count);
  EXPECT_FALSE(reingest_count("day1", "clip.mov"));
}

}  // namespace

namespace {

class TransfersAndTagsTest : public AgentCloudTest {};

// Three transfers cover the outcomes: clip.mov has an OPEN cloud record and is failed there,
// gone.mov has none and is re-ingested, and other.mov belongs to another agent name.
TEST_F(TransfersAndTagsTest, OpenTransfersAreClosedOrReIngested) {
  fake_->seed({
      {"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"settings", json::object()}}})},
      {"assets", json::array({{{"id", kAsset}, {"title", "clip"}, {"status", "ACTIVE"}}})},
      {"files", json::array({{{"id", kFile}, {"asset_id", kAsset}, {"file_set_id", kFileSet},
                              {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "day1"}, {"name", "clip.mov"},
                              {"type", "FILE"}, {"status", "OPEN"}, {"size", 10}}})},
  });
  Agent& agent = make_agent();
  for (const char* name : {"clip.mov", "gone.mov", "other.mov"}) {
    FileModel f = add_file("day1", name);
    f.transferring = true;
    f.growing = true;
    // The conversion to std::string makes this compare text; two const char pointers would be
    // compared by address.
    f.transferring_agent_name = std::string(name) == "other.mov" ? "downloader" : "transcode_worker";
    db_files.atomic_save(f);
  }
  stop_failed_transfers(agent, "transcode_worker");
  // The loop above sets no cloud ids on the rows, so the ids in this line must come from the cloud
  // record found for the file.
  EXPECT_TRUE(sink->contains(fmt::format("Stop failed transfer: update asset<{}> file<{}> status to FAILED", kAsset, kFile)));
  auto closed = file_row("day1", "clip.mov");
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->transferring);
  EXPECT_FALSE(closed->growing);
  EXPECT_FALSE(closed->transferring_agent_name);
  // Other requests to the same path may be recorded as well, so the scan looks for one PATCH that
  // carries FAILED.
  bool patched = false;
  for (const auto& r : fake_->requests("files/" + kFile))
    if (r.value("method", "") == "PATCH" && r["body"].value("status", "") == "FAILED") patched = true;
  EXPECT_TRUE(patched);
  EXPECT_FALSE(file_row("day1", "gone.mov")) << "a transfer without a cloud record goes back to ingest";
  EXPECT_EQ(reingest_count("day1", "gone.mov"), 1);
  auto other = file_row("day1", "other.mov");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->transferring) << "another agent's transfers are left alone";
}

TEST_F(TransfersAndTagsTest, FolderNamesJoinTheExistingTags) {
  const std::string view = "12345678-1234-4234-8234-123456789abc";
  fake_->seed({
      {"assets", json::array({{{"id", kAsset}, {"title", "clip"}, {"status", "ACTIVE"}}})},
      {"asset_metadata_views",
       json::array({{{"id", kAsset + ":" + view},
                     {"asset_id", kAsset},
                     {"view_id", view},
                     {"metadata_values", {{"tags", {{"field_values", json::array({{{"value", "old"}}, {{"value", "day1"}}})}}}}}}})},
  });
  Agent& agent = make_agent();
  agent.folder_name_tags_metadata_view_id = view;
  agent.folder_name_tags_metadata_field_name = "tags";
  FileModel f = add_file("proj/day1//day1", "clip.mov");
  f.asset_id = Uuid(kAsset);
  add_folder_names_as_tags(agent, f);
  // Stays null if no PUT was recorded, and the is_object assertion then stops the test before the
  // body is indexed.
  json put;
  for (const auto& r : fake_->requests("metadata/v1/assets"))
    if (r.value("method", "") == "PUT") put = r["body"];
  ASSERT_TRUE(put.is_object());
  // The path proj/day1//day1 splits into proj, day1, an empty part and day1. Existing tags old and
  // day1 keep their order, the empty part and the repeated day1 add nothing, and proj is appended.
  EXPECT_EQ(put["metadata_values"]["tags"]["field_values"],
            json::array({{{"value", "old"}}, {{"value", "day1"}}, {{"value", "proj"}}}));
  EXPECT_TRUE(put["version_id"].is_null());

  f.asset_id = Uuid(kFile);  // no such asset
  add_folder_names_as_tags(agent, f);
  // The logged path keeps the double slash, so the directory is reported as stored and not tidied
  // up.
  EXPECT_TRUE(sink->contains(fmt::format("Asset<{}> does not exist! \"proj/day1//day1/clip.mov\"", kFile)));
}

}  // namespace
