#include "agents/records.h"

#include "agents/helpers_fixture.h"

#include "core/datetime.h"
#include "db/progress_recorder.h"

#include <filesystem>

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

// The placeholders are bound by position: folder first, then file name.
const std::string kByPath = "WHERE \"directory_path\" = ? AND \"filename\" = ?";

class MissingFilesTest : public AgentCloudTest {
 protected:
  // Paths patched to MISSING, in order.
  std::vector<std::string> marked_missing() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests("files/v1/storages/[^/]+/files/$")) {
      if (r.value("method", "") != "PATCH") continue;
      json body = r.value("body", json());
      // A body may be recorded as text. Parsing without exceptions turns bad JSON into a discarded
      // value, which the is_object test below then skips.
      if (body.is_string()) body = json::parse(body.get<std::string>(), nullptr, false);
      if (body.is_object() && body.value("status", "") == "MISSING") out.push_back(body.dump());
    }
    return out;
  }
  FileModel add(const std::string& directory_path, const std::string& filename,
                const std::function<void(FileModel&)>& change = {}) {
    FileModel f = add_file(directory_path, filename);
    // The row from add_file is changed and saved a second time, so the code under test finds the
    // same state in the database as in the returned copy.
    if (change) {
      change(f);
      db_files.atomic_save(f);
    }
    return f;
  }
  // Works for a model whose table has both directory_path and filename.
  template <typename M>
  int64_t rows_of(const std::string& directory_path, const std::string& filename) {
    return db.select<M>(kByPath, directory_path, filename).size();
  }
};

TEST_F(MissingFilesTest, BatchStopsAtTheFirstFileOfAnUnmountedScanFolder) {
  Agent& agent = make_agent();
  // Both folders are configured but just "on" is mounted. A file absent from "off" may still exist
  // there, so it must not be treated as missing.
  agent.all_scan_directories = {mnt() + "/on", mnt() + "/off"};
  agent.mounted_scan_directories = {mnt() + "/on"};
  const Uuid asset = Uuid::generate_random();
  const Uuid collection = Uuid::generate_random();
  // The order matters: two files that can be handled, one in the unmounted folder, then one more
  // in the mounted folder. The third ends the batch, so the fourth keeps its row although its own
  // folder is mounted.
  std::vector<FileModel> batch = {
      add("on", "exported.mov", [](FileModel& f) { f.exported = true; }),
      add("on", "clip.mov",
          [&](FileModel& f) {
            f.asset_id = asset;
            f.checksum = "abc";
            f.collection_id = collection;
          }),
      add("off", "clip.mov"),
      add("on", "later.mov"),
  };

  handle_missing_files(agent, batch);

  // An exported file loses its row too, but without a mark in the cloud.
  EXPECT_FALSE(file_row("on", "exported.mov"));
  EXPECT_FALSE(file_row("on", "clip.mov"));
  EXPECT_TRUE(file_row("off", "clip.mov"));
  EXPECT_TRUE(file_row("on", "later.mov"));
  // Only the handled, not exported file was marked missing in the cloud.
  auto marked = marked_missing();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_NE(marked[0].find("clip.mov"), std::string::npos);
  // The quotes make this match the whole folder name, not two letters inside another word.
  EXPECT_NE(marked[0].find("\"on\""), std::string::npos);
  // Its facts are cached and its collection is queued for deletion.
  auto cached = db_files_cache.select<MissingFileCacheModel>("");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].filename, "clip.mov");
  EXPECT_EQ(cached[0].asset_id, asset);
  auto deletions = db.select<DeleteCollectionModel>("");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(deletions[0].collection_id, collection);
  // The contents are to go with the collection.
  EXPECT_TRUE(deletions[0].delete_collection_content);
  EXPECT_TRUE(sink->contains("on/exported.mov:exported file"));
  // The start line is missing from the log, so the batch ended before this file and didn't merely
  // fail on it.
  EXPECT_FALSE(sink->contains("on/later.mov:start handle missing files"));
}

// A cloud that refuses the mark keeps the row for a later pass; a file the
// cloud does not know (404) is done with.
TEST_F(MissingFilesTest, ARefusedMarkKeepsTheRowForALaterPass) {
  struct Case {
    int status;
    bool row_kept;
  };
  // 400 is a refusal that may pass later, so the row stays as the reminder to try again. With 404
  // there is nothing in the cloud to mark, and keeping the row would repeat the request for
  // nothing.
  for (const Case& c : {Case{400, true}, Case{404, false}}) {
    SCOPED_TRACE(c.status);
    // Faults from the turn before must not reach this one.
    fake_->clear_faults();
    Agent& agent = make_agent();
    std::vector<FileModel> batch = {add("day2", "clip.mov"), add("day2", "next.mov")};
    // The fault applies once: the first file's PATCH fails, and those of the second file and of
    // the next pass go through.
    fake_->add_fault({{"method", "PATCH"}, {"path", "files/v1/storages/[^/]+/files/$"}, {"status", c.status},
                      {"times", 1}});

    handle_missing_files(agent, batch);

    EXPECT_EQ(file_row("day2", "clip.mov").has_value(), c.row_kept);
    EXPECT_FALSE(file_row("day2", "next.mov"));  // the rest of the batch goes on
    if (c.row_kept) {
      // The next pass marks it.
      std::vector<FileModel> again = {*file_row("day2", "clip.mov")};
      handle_missing_files(agent, again);
      EXPECT_FALSE(file_row("day2", "clip.mov"));
    }
  }
}

TEST_F(MissingFilesTest, RemovedFromTheIngestQueueLeavesNothingQueued) {
  // The setting concerns only the re-ingest count; everything else is cleared in both turns.
  for (bool keep_count : {false, true}) {
    SCOPED_TRACE(keep_count);
    Agent& agent = make_agent();
    FileModel file = add("day1", "clip.mov", [](FileModel& f) {
      f.transferring = true;
      f.transferring_agent_name = "scanner";
      f.growing = true;
      f.checksuming = true;
    });
    ChecksumQueueModel checksum;
    checksum.directory_path = "day1";
    checksum.filename = "clip.mov";
    db.atomic_save(checksum);
    FileReIngestCountModel count;
    count.directory_path = "day1";
    count.filename = "clip.mov";
    // A count other than 0 or 1 shows that a kept value is the old one and not a new start.
    count.count = 3;
    db.atomic_save(count);
    // The transcoding job and the upload below each carry a cloud job ID, and each leads to its
    // own status task.
    TranscodingJobModel job;
    job.storage_id = Uuid(HELPER_STORAGE_ID);
    job.file_id = Uuid::generate_random();
    job.asset_id = Uuid::generate_random();
    job.tarnel_job_id = Uuid::generate_random();
    job.directory_path = "day1";
    job.filename = "clip.mov";
    job.job_status = "Queued";
    db.atomic_save(job);
    FileUploadModel upload;
    upload.directory_path = "day1";
    upload.filename = "clip.mov";
    upload.tarnel_job_id = Uuid::generate_random();
    db.atomic_save(upload);
    // The recorder has the name of the agent that is transferring the file, so its record is one
    // that the removal has to find.
    utils::FileProgressRecorder journal("scanner");
    journal.add_record(file, "start");

    remove_file_from_ingestion_queue(agent, file, keep_count, "File is empty");

    auto row = file_row("day1", "clip.mov");
    // Unlike a missing file, this one still exists on disk, so its row must remain.
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->transferring);
    EXPECT_FALSE(row->transferring_agent_name);
    EXPECT_FALSE(row->growing);
    EXPECT_FALSE(row->checksuming);
    EXPECT_EQ(rows_of<ChecksumQueueModel>("day1", "clip.mov"), 0);
    EXPECT_EQ(rows_of<TranscodingJobModel>("day1", "clip.mov"), 0);
    EXPECT_EQ(rows_of<FileUploadModel>("day1", "clip.mov"), 0);
    EXPECT_FALSE(journal.any_record_exists(*row));
    EXPECT_EQ(reingest_count("day1", "clip.mov"), keep_count ? std::optional<int64_t>(3) : std::nullopt);
    // Both cloud jobs are skipped with the message.
    auto tasks = db.select<TaskModel>("WHERE \"name\" = 'UpdateJobStatusTask'");
    // One task for the transcoding job and one for the upload. The cloud is told through queued
    // tasks, not by a direct call.
    ASSERT_EQ(tasks.size(), 2u);
    for (const auto& task : tasks) {
      EXPECT_EQ(task.payload.value("status", ""), "SKIPPED");
      EXPECT_EQ(task.payload.value("error_message", ""), "File is empty");
    }
    // The database lives on through the loop. Without this the second turn would find four tasks
    // instead of two.
    db.execute("DELETE FROM taskmodel");
    db.execute("DELETE FROM filereingestcountmodel");
    db_files.execute("DELETE FROM filemodel");
  }
}

TEST_F(MissingFilesTest, MissingFileCacheIsReplacedAndExpires) {
  // Called for what it sets up; the agent itself isn't needed.
  make_agent();
  FileModel file;
  file.directory_path = "day1";
  file.filename = "clip.mov";
  file.file_type = "FILE";
  file.checksum = "first";
  file.asset_id = Uuid::generate_random();
  cache_missing_file_data(file);
  file.checksum = "second";
  // Same folder, name and type as the first call, so the row is replaced: one FILE row remains,
  // with checksum "second".
  cache_missing_file_data(file);
  // Same folder and name, other type: its own row.
  FileModel folder = file;
  folder.file_type = "DIRECTORY";
  cache_missing_file_data(folder);

  auto rows = db_files_cache.select<MissingFileCacheModel>("WHERE \"file_type\" = 'FILE'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].checksum, "second");
  EXPECT_EQ(rows[0].asset_id, file.asset_id);
  // One file row and one folder row: the type is part of what makes an entry unique.
  EXPECT_EQ(db_files_cache.query_int("SELECT count(*) FROM missingfilecachemodel"), 2);

  // The folder row was cached 31 days ago, the file row 29 days ago.
  db_files_cache.execute("UPDATE missingfilecachemodel SET created_at = ? WHERE file_type = 'DIRECTORY'",
                         format_datetime(utc_now() - std::chrono::days(31)));
  db_files_cache.execute("UPDATE missingfilecachemodel SET created_at = ? WHERE file_type = 'FILE'",
                         format_datetime(utc_now() - std::chrono::days(29)));
  // The default age lies between the two rows: the one of 31 days goes, the one of 29 days stays.
  expire_missing_files_data();
  rows = db_files_cache.select<MissingFileCacheModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file_type, "FILE");
  // With a limit of 7 days the row of 29 days is too old as well.
  expire_missing_files_data(7);
  EXPECT_EQ(db_files_cache.query_int("SELECT count(*) FROM missingfilecachemodel"), 0);
}

TEST_F(MissingFilesTest, AggregationFollowsTheSettingAndItsIgnorePatterns) {
  struct Case {
    const char* name;
    bool aggregate;
    std::string path;
    bool expected;
  };
  // The setting must be on and no pattern may match. "*.tmp" matches the file name clip.tmp, and
  // "cache" matches a folder on the way to clip.mov, so one pattern can exclude a whole tree.
  const Case cases[] = {
      {"aggregation off", false, "/day1/clip.mov", false},
      {"aggregated", true, "/day1/clip.mov", true},
      {"ignored by name", true, "/day1/clip.tmp", false},
      {"ignored by a folder component", true, "/cache/clip.mov", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent& agent = make_agent({{"aggregate_identical_files", c.aggregate},
                               {"aggregate_ignore", json::array({"*.tmp", "cache"})}});
    EXPECT_EQ(should_aggregate_file(agent, mnt() + c.path), c.expected);
  }
}

}  // namespace
