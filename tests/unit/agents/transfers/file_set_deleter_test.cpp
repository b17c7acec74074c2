// The deleter agent on a real tree and real databases against the cloud fake:
// what stays on disk, the rows and queue rows left, the job status and the
// acknowledgement of each deletion record.
#include "agents/transfers/file_set_deleter.h"

#include "agents/helpers_fixture.h"
#include "cloud/objects/storage.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "platform/http.h"
#include "db/progress_recorder.h"
#include "db/shared_cache.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace tsg::testing {
namespace file_set_deleter_test {

namespace fs = std::filesystem;
using nlohmann::json;
using tsg::transfers::FileSetDeleterAgent;

// The file id that deletion records ask for. A local row with this id is the file the cloud means;
// a row at the same path with OTHER_FILE_ID stands for a different file that has taken its place.
// Asset and path stay equal, so the file id alone makes the difference.
const std::string RECORD_FILE_ID = "6c2e0d63-3d9f-4e5f-8b62-1a3b8e4d2f01";
const std::string OTHER_FILE_ID = "6c2e0d63-3d9f-4e5f-8b62-1a3b8e4d2f02";
const std::string ROW_ASSET_ID = "6c2e0d63-3d9f-4e5f-8b62-1a3b8e4d2f03";

std::string new_id() { return Uuid::generate_time().str(); }

// A test builds the three sides of a deletion separately: write makes the file, add_rows the local
// database rows, and seed_deletion the cloud's record and job. After the agent ran, the disk,
// rows_left and cloud_record show what each side kept.
class FileSetDeleterTest : public AgentCloudTest {
 protected:
  fs::path mount() const { return dir / "mnt"; }

  agent::Agent& deleter_agent(json extra = json::object()) {
    // The folder axb exists but is not a scan folder. In an SQL LIKE pattern the underscore of a_b
    // matches any character, so a prefix check done that way would wrongly take axb for a_b.
    for (const char* folder : {"scan", "a_b", "axb"}) fs::create_directories(mount() / folder);
    json settings = {{"scan_directories", json::array({"scan", "a_b"})},
                     {"scan_ignore", json::array({"*.tmp"})},
                     {"delete", true}};
    // An extra setting replaces the whole value under its key; a given scan_directories list is
    // not merged with the default one.
    for (auto& [k, v] : extra.items()) settings[k] = v;
    return make_agent(settings);
  }

  // Opens in append mode, so a second call lengthens the file: 10 bytes and then 5 give 15, which
  // no longer agrees with the size of 10 in the row.
  static void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app) << std::string(bytes, 'x');
  }

  // A closed, ingested file's row with one row in each queue that names it.
  void add_rows(const std::string& directory_path, const std::string& filename, const std::string& file_id) {
    FileModel f;
    f.directory_path = directory_path;
    f.filename = filename;
    f.file_type = "FILE";
    // Has to match the 10 bytes the tests write, or the file would look changed since it was
    // ingested.
    f.size = 10;
    // Lies a minute ahead, so the file just written is not newer than its row. The appended case
    // therefore stands out by its size, not by its time.
    f.modification_date = utc_now() + std::chrono::minutes(1);
    f.local_file_id = Uuid(file_id);
    f.asset_id = Uuid(ROW_ASSET_ID);
    // The file row lives in db_files, while the queue rows below go to db. A count of what is left
    // has to ask both databases.
    db_files.atomic_save(f);
    ChecksumQueueModel checksum;
    checksum.directory_path = directory_path;
    checksum.filename = filename;
    db.atomic_save(checksum);
    HandleMissingFileQueueModel missing;
    missing.directory_path = directory_path;
    missing.filename = filename;
    missing.file_type = "FILE";
    missing.created_at = utc_now();
    db.atomic_save(missing);
    TranscodingJobModel transcode;
    transcode.storage_id = Uuid(HELPER_STORAGE_ID);
    transcode.file_id = Uuid(file_id);
    transcode.asset_id = Uuid(ROW_ASSET_ID);
    transcode.directory_path = directory_path;
    transcode.filename = filename;
    transcode.job_status = "Queued";
    db.atomic_save(transcode);
    FileUploadModel upload;
    upload.directory_path = directory_path;
    upload.filename = filename;
    db.atomic_save(upload);
  }

  // The file row and the four queue rows still naming the file.
  int64_t rows_left(const std::string& directory_path, const std::string& filename) {
    // The values are bound as parameters; table names cannot be bound, so they come from the fixed
    // list below. The result is 5 for an untouched file (one file row and four queue rows) and 0
    // once everything is dropped. COUNT(*) yields a row even when nothing matches, so the results
    // can be dereferenced.
    const std::string where = " WHERE \"directory_path\" = ? AND \"filename\" = ?";
    int64_t n = *db_files.query_int("SELECT COUNT(*) FROM \"filemodel\"" + where, directory_path, filename);
    for (const char* table : {"checksumqueuemodel", "handlemissingfilequeuemodel", "transcodingjobmodel",
                              "fileuploadmodel"})
      n += *db.query_int(std::string("SELECT COUNT(*) FROM \"") + table + "\"" + where, directory_path, filename);
    return n;
  }

  // A record of the cloud table, null when it is gone.
  json cloud_record(const std::string& table, const std::string& id) {
    // A table can come back as an object keyed by id or as an array. A table that is neither, such
    // as a missing one, also ends in null.
    json t = fake_->state()[table];
    if (t.is_object()) return t.value(id, json());
    if (t.is_array())
      for (const auto& r : t)
        if (r.value("id", "") == id) return r;
    return nullptr;
  }

  // A queued deletion record of this storage for the file, with a job.
  json seed_deletion(const std::string& directory_path, const std::string& filename, const std::string& job_status,
                     json extra = json::object()) {
    json job = {{"id", new_id()}, {"status", job_status}};
    json record = {{"id", new_id()},        {"storage_id", HELPER_STORAGE_ID}, {"job_id", job["id"]},
                   {"file_id", RECORD_FILE_ID}, {"asset_id", ROW_ASSET_ID},    {"format_id", new_id()},
                   {"version_id", new_id()},    {"filename", filename},        {"directory_path", directory_path},
                   {"keep_source", false}};
    // Replacements are applied after the job's id was set. A null job_id thus leaves the job in
    // the cloud but cuts the record's link to it, and the returned copy is what the test passes to
    // the agent.
    for (auto& [k, v] : extra.items()) record[k] = v;
    fake_->seed({{"jobs", json::array({job})}, {"deletions", json::array({record})}});
    return record;
  }
};

// Each case changes one thing of a closed, ingested file under the scan folder
// "scan" whose deletion the cloud asked for.
struct Case {
  // Shown through SCOPED_TRACE when a check fails, so the failing entry can be told from the
  // others in the loop.
  std::string title;
  json settings = json::object();
  // A null value here stands for a field the cloud sent without content, which differs from one
  // that keeps its default.
  json record = json::object();  // fields replacing those of the record
  std::string directory_path = "scan/day";
  std::string filename = "clip.mov";
  // Which local row exists at the path: one with the record's file id, one with another id that
  // the cloud still knows or answers 404 for, or none at all.
  enum class Row { SAME_ID, OTHER_ID_IN_CLOUD, OTHER_ID_GONE, NONE } row = Row::SAME_ID;
  // CLOSED is the 10 bytes the row describes, APPENDED has grown to 15, and FOLDER is a directory
  // where the file should be.
  enum class Disk { CLOSED, APPENDED, FOLDER } disk = Disk::CLOSED;
  // Expected.
  bool stays_on_disk = false;
  // Concerns the file row and the four queue rows together: the check expects either all 5 or 0,
  // so a partial cleanup fails. It stays false for cases without a row, where the count is 0 from
  // the start.
  bool rows_kept = false;
  std::string job_status = "FINISHED";
  // A part of an expected message, not the whole line.
  std::string log;
};

TEST_F(FileSetDeleterTest, EachDeletionRecordGivesItsDiskRowsJobAndAcknowledgement) {
  using R = Case::Row;
  using D = Case::Disk;
  // With deletion switched off, the agent still handles the record and may drop the local rows,
  // but the file has to stay.
  const json off = {{"delete", false}};
  // The defaults of Case describe a plain deletion, so entries name just their differences, in the
  // order the members are declared. If the file may go but is kept or no longer matches, its rows
  // are dropped. If the deletion is refused (outside the scan folders, ignored, or another id
  // still in the cloud), the rows stay. A refusal still finishes the job; a record lacking file_id
  // or filename fails it.
  const std::vector<Case> cases = {
      {.title = "the very file", .log = "Deleted '"},
      {.title = "delete off: records dropped for a new ingest", .settings = off, .stays_on_disk = true,
       .log = "File will be re-ingested '"},
      {.title = "keep_source", .record = {{"keep_source", true}}, .stays_on_disk = true,
       .log = "File will be re-ingested '"},
      {.title = "row of another id still in the cloud", .row = R::OTHER_ID_IN_CLOUD, .stays_on_disk = true,
       .rows_kept = true, .log = "File deletion is not allowed. File<" + OTHER_FILE_ID + "> still present"},
      {.title = "delete off: row of another id still in the cloud", .settings = off, .row = R::OTHER_ID_IN_CLOUD,
       .stays_on_disk = true, .rows_kept = true, .log = "still present"},
      {.title = "row of another id the cloud answers 404", .row = R::OTHER_ID_GONE, .stays_on_disk = true,
       .log = "Skip original file removal"},
      {.title = "no row", .row = R::NONE, .stays_on_disk = true, .log = "is missing in local db"},
      {.title = "delete off: no row", .settings = off, .row = R::NONE, .stays_on_disk = true,
       .log = "is missing and will be skipped"},
      {.title = "appended after it closed", .disk = D::APPENDED, .stays_on_disk = true,
       .log = "Skip original file removal"},
      {.title = "a folder at the path", .disk = D::FOLDER, .stays_on_disk = true, .log = "Skip original file removal"},
      {.title = "leaves the mount point", .directory_path = "../outside", .row = R::NONE, .stays_on_disk = true,
       .log = "File deletion is not allowed"},
      {.title = "in axb beside scan folder a_b", .directory_path = "axb", .stays_on_disk = true, .rows_kept = true,
       .log = "File deletion is not allowed"},
      {.title = "ignored name", .filename = "clip.tmp", .stays_on_disk = true, .rows_kept = true,
       .log = "File deletion is not allowed"},
      {.title = "null folder is the top folder", .settings = {{"allow_access_outside_scan_directories", true}},
       .record = {{"directory_path", nullptr}}, .directory_path = "", .log = "Deleted '"},
      {.title = "a null job_id and no id: acknowledged by file id", .record = {{"job_id", nullptr}, {"id", nullptr}},
       .job_status = "READY", .log = "Deleted '"},
      {.title = "no file_id", .record = {{"file_id", nullptr}}, .stays_on_disk = true, .rows_kept = true,
       .job_status = "FAILED", .log = "Deletion failed: Deletion record without 'file_id'"},
      {.title = "no filename", .record = {{"filename", nullptr}}, .stays_on_disk = true, .rows_kept = true,
       .job_status = "FAILED", .log = "Deletion failed: Deletion record without 'filename'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The framework has already called SetUp once, so the fixture is torn down before it is built
    // anew. Each case then starts with its own disk, databases, cloud and log, and the final
    // TearDown by the framework stays paired. The agent has to be created after this.
    TearDown();
    SetUp();
    agent::Agent& agent = deleter_agent(c.settings);
    FileSetDeleterAgent deleter(agent);

    // Normalising resolves the parent step: mnt/../outside/clip.mov becomes outside/clip.mov
    // beside the mount, still inside the test's own directory.
    const fs::path on_disk = (mount() / c.directory_path / c.filename).lexically_normal();
    if (c.disk == D::FOLDER) {
      fs::create_directories(on_disk);
    } else {
      write(on_disk, 10);
      if (c.disk == D::APPENDED) write(on_disk, 5);
    }
    // Added after the file was written, and with a size of 10 in every case, so an appended file
    // of 15 bytes disagrees with its row.
    if (c.row != R::NONE)
      add_rows(c.directory_path, c.filename, c.row == R::SAME_ID ? RECORD_FILE_ID : OTHER_FILE_ID);
    // Seeding the other file makes the cloud's answer positive. For OTHER_ID_GONE nothing is
    // seeded, and the same lookup ends in a 404.
    if (c.row == R::OTHER_ID_IN_CLOUD)
      fake_->seed({{"assets", json::array({{{"id", ROW_ASSET_ID}}})},
                   {"files", json::array({{{"id", OTHER_FILE_ID}, {"asset_id", ROW_ASSET_ID}, {"status", "ONLINE"}}})}});
    // (A record seeded with a null id gets one from the fake; the agent's copy keeps it null.)
    json record = seed_deletion(c.directory_path, c.filename, "READY", c.record);
    // A null field has to come out as empty text here, because the checks below use emptiness to
    // decide whether there is an id or a job to look at.
    const std::string record_id = utils::any_text_field(record, "id");
    const std::string job_id = utils::any_text_field(record, "job_id");

    // Handles one record directly, without a pass over the queue, so no other record or job can
    // influence the outcome.
    deleter.delete_file(job_id, record);

    // symlink_status looks at the entry itself, so anything still present at the path counts as
    // staying, including the folder of the FOLDER case.
    EXPECT_EQ(fs::symlink_status(on_disk).type() != fs::file_type::not_found, c.stays_on_disk);
    if (c.directory_path == "../outside") {
      EXPECT_TRUE(fs::exists(on_disk));
    }
    EXPECT_EQ(rows_left(c.directory_path, c.filename), c.rows_kept ? 5 : 0);
    EXPECT_TRUE(sink->contains(c.log)) << fmt::format("{}", fmt::join(sink->messages(), "\n"));
    // Holds for refused and failed records too: they are acknowledged, so they do not come back on
    // the next pass. A record without an id is matched by its file id.
    EXPECT_TRUE(fake_->state()["deletions"].empty()) << "the record is acknowledged";
    if (!record_id.empty()) {
      // The cursor holds a record id, so there is nothing to compare when the record came without
      // one.
      EXPECT_EQ(tarnel::get_queue_last_id(constants::STORAGE_DELETE_QUEUE, HELPER_STORAGE_ID), record_id);
    }
    if (!job_id.empty()) {
      json job = cloud_record("jobs", job_id);
      EXPECT_EQ(job.value("status", ""), c.job_status);
      // A finished job reports 1 of 1 even when the file was deliberately left on disk; progress
      // counts the handled record, not a removed file.
      if (c.job_status == "FINISHED") {
        EXPECT_EQ(job.value("progress_total", 0), 1);
        EXPECT_EQ(job.value("progress_processed", 0), 1);
      }
    } else {
      // Without a job_id the agent has to leave the jobs endpoint alone, although the seeded job
      // exists in the cloud.
      EXPECT_TRUE(fake_->requests("jobs/").empty()) << "no job, no job request";
    }
  }
}

// One pass over three records: one whose job was aborted (passed over, still
// queued), one whose STARTED update answers 500 (that job fails alone) and one
// that is deleted.
TEST_F(FileSetDeleterTest, APassPassesOverCompletedJobsAndFailsOnlyTheJobWhoseUpdateFailed) {
  agent::Agent& agent = deleter_agent();
  FileSetDeleterAgent deleter(agent);
  struct Entry {
    std::string name;
    std::string job_status;
    // Makes the first PATCH of this entry's job answer 500.
    bool fault;
    bool stays_on_disk;
    bool still_queued;
    std::string final_status;
  };
  const std::vector<Entry> entries = {
      {"aborted.mov", "ABORTED", false, true, true, "ABORTED"},
      {"failing.mov", "READY", true, true, false, "FAILED"},
      {"plain.mov", "READY", false, false, false, "FINISHED"},
  };
  std::vector<json> records;
  for (const auto& e : entries) {
    write(mount() / "scan" / e.name, 10);
    // The three rows share one file id and differ by filename, so each record has to be matched to
    // its own path.
    add_rows("scan", e.name, RECORD_FILE_ID);
    records.push_back(seed_deletion("scan", e.name, e.job_status));
    // The fault is used up by the STARTED update. The following FAILED update gets through, which
    // is how the job can end as FAILED with an error message while its file stays on disk.
    if (e.fault)
      fake_->add_fault({{"method", "PATCH"},
                        {"path", "jobs/" + records.back()["job_id"].get<std::string>()},
                        {"status", 500},
                        {"times", 1}});
  }

  deleter.file_set_deleter();

  // Three records are queued, but the aborted one is not counted. It also keeps its place in the
  // cloud queue, unlike the failed one, which is acknowledged.
  EXPECT_TRUE(sink->contains("Deleting files count: 2"));
  EXPECT_TRUE(sink->contains("Job already completed! "));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(fs::exists(mount() / "scan" / entries[i].name), entries[i].stays_on_disk);
    EXPECT_EQ(!cloud_record("deletions", records[i]["id"]).is_null(), entries[i].still_queued);
    EXPECT_EQ(cloud_record("jobs", records[i]["job_id"]).value("status", ""), entries[i].final_status);
  }
  // Index 1 is failing.mov; the refused STARTED update has to leave its reason in the job.
  EXPECT_FALSE(cloud_record("jobs", records[1]["job_id"]).value("error_message", "").empty());
}

// The scan folder vanishes while the first record is deleted: the agent stops
// before the next record, which stays queued and untouched.
TEST_F(FileSetDeleterTest, AnUnmountedVolumeStopsBeforeTheNextRecord) {
  // Just one scan folder is configured. With the default list, a_b would still exist after "scan"
  // is removed.
  agent::Agent& agent = deleter_agent({{"scan_directories", json::array({"scan"})}});
  FileSetDeleterAgent deleter(agent);
  std::vector<json> records;
  for (const char* name : {"first.mov", "second.mov"}) {
    write(mount() / "scan" / name, 10);
    add_rows("scan", name, RECORD_FILE_ID);
    records.push_back(seed_deletion("scan", name, "READY"));
  }
  // This hook runs in the middle of the first deletion, so the folder disappears after that record
  // was begun and before the next is looked at. It takes second.mov with it, so the second record
  // is judged by its rows and its cloud state, not by the disk.
  agent::helper_seams().queue_collection_deletion = [this](agent::Agent&, const FileModel&,
                                                           const std::vector<std::string>&) {
    fs::remove_all(mount() / "scan");
    return std::vector<std::string>{};
  };

  deleter.file_set_deleter();

  EXPECT_TRUE(sink->contains("Stop handling deletes. Confirm that the volume is still mounted!"));
  // The agent does not merely skip the rest of this pass; it asks its main thread to stop.
  EXPECT_TRUE(agent.main_threading_stop_event.is_set());
  // The deletion already under way is completed and acknowledged. The second job is still READY,
  // so not even its STARTED update was sent.
  EXPECT_TRUE(cloud_record("deletions", records[0]["id"]).is_null());
  EXPECT_FALSE(cloud_record("deletions", records[1]["id"]).is_null());
  EXPECT_EQ(cloud_record("jobs", records[1]["job_id"]).value("status", ""), "READY");
  EXPECT_EQ(rows_left("scan", "second.mov"), 5);
}

// Deletions a crash interrupted: a file still on disk keeps its row (its mark
// cleared, its journal entry closed) and is deleted by the record read again;
// a file already gone loses its records.
TEST_F(FileSetDeleterTest, AnInterruptedDeletionKeepsTheRowOfAFileStillOnDisk) {
  agent::Agent& agent = deleter_agent();
  FileSetDeleterAgent deleter(agent);
  auto& journal = *agent.progress_recorder;
  for (const char* name : {"kept.mov", "gone.mov"}) {
    write(mount() / "scan" / name, 10);
    add_rows("scan", name, RECORD_FILE_ID);
    auto row = file_row("scan", name);
    // An open journal entry together with a row marked as transferring by the deleter is the state
    // a crash leaves behind. Both files get it, and they differ in what is on disk.
    journal.add_record(*row, constants::FILE_SET_DELETER_START_STATUS);
    row->transferring = true;
    row->transferring_agent_name = constants::AGENT_NAME_FILE_SET_DELETER;
    db_files.atomic_save(*row);
  }
  // Stands for a crash after the unlink: the file is gone, while its row, mark and journal entry
  // remain.
  fs::remove(mount() / "scan" / "gone.mov");
  json record = seed_deletion("scan", "kept.mov", "READY");

  deleter.handle_failed_deletions();

  auto kept = file_row("scan", "kept.mov");
  ASSERT_TRUE(kept);
  // Both the flag and the agent's name have to be cleared, or the row would still look claimed by
  // a deleter that no longer runs.
  EXPECT_FALSE(kept->transferring);
  EXPECT_FALSE(kept->transferring_agent_name);
  EXPECT_EQ(rows_left("scan", "kept.mov"), 5);
  EXPECT_EQ(rows_left("scan", "gone.mov"), 0);
  EXPECT_TRUE(sink->contains("File deletion failed. Deleting file record from local database"));
  // Recovery closes both entries, the kept file's as well as the lost one's, so a later start does
  // not recover them again.
  EXPECT_TRUE(journal.files_in_progress(false).empty());

  agent.repeat_jobs_request();
  // Recovery itself did not delete kept.mov. The ordinary pass does, through the record that is
  // still queued, and finishes its job.
  deleter.file_set_deleter();
  EXPECT_FALSE(fs::exists(mount() / "scan" / "kept.mov"));
  EXPECT_EQ(rows_left("scan", "kept.mov"), 0);
  EXPECT_EQ(cloud_record("jobs", record["job_id"]).value("status", ""), "FINISHED");
}

// A deleter killed between the row's mark and the unlink (in a child process,
// by its own unlink): the file and its row stay, the record stays queued, and
// the next pass deletes the file with every check.
TEST_F(FileSetDeleterTest, AKillBetweenTheMarkAndTheUnlinkLeavesTheFileForTheNextPass) {
  agent::Agent& agent = deleter_agent();
  FileSetDeleterAgent deleter(agent);
  write(mount() / "scan" / "cut.mov", 10);
  add_rows("scan", "cut.mov", RECORD_FILE_ID);
  json record = seed_deletion("scan", "cut.mov", "READY");
  const std::string job_id = record["job_id"];

  // The child gets a copy of the agent and works on the same files, databases and fake cloud, so
  // the parent can examine what it leaves behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to end by the signal or by _exit. If it returned into the test body, two
  // processes would run the remaining checks and the fixture's teardown.
  if (child == 0) {
    utils::forget_thread_connections();  // the parent's sockets stay the parent's
    // Starts from the real operations and replaces just the removal, so every step before the
    // unlink is genuine. SIGKILL cannot be caught: no destructor or handler runs, and what was not
    // yet stored is lost, as in a real crash.
    utils::FileSystemOps ops = utils::default_file_system_ops();
    ops.remove = [](const std::string&) {
      ::raise(SIGKILL);
      return 0;
    };
    // Takes effect in the child's memory alone. The parent keeps the real removal, which its own
    // pass below needs.
    utils::set_file_system_ops(ops);
    deleter.delete_file(job_id, record);
    ::_exit(0);  // never reached when the unlink came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Proves that the child got as far as the unlink. Had delete_file returned without reaching it,
  // the child would have exited normally and the test would stop here.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  EXPECT_TRUE(fs::exists(mount() / "scan" / "cut.mov"));
  auto marked = file_row("scan", "cut.mov");
  ASSERT_TRUE(marked);
  // The mark was stored before the unlink, so it outlives the process and shows who was working on
  // the file.
  EXPECT_TRUE(marked->transferring);
  EXPECT_EQ(marked->transferring_agent_name, constants::AGENT_NAME_FILE_SET_DELETER);
  EXPECT_FALSE(cloud_record("deletions", record["id"]).is_null());
  EXPECT_EQ(cloud_record("jobs", job_id).value("status", ""), "STARTED");

  // handle_failed_deletions is not called first, so the row still carries the dead child's mark.
  // The pass has to accept a mark of the deleter's own name and delete the file.
  deleter.file_set_deleter();

  EXPECT_FALSE(fs::exists(mount() / "scan" / "cut.mov"));
  EXPECT_EQ(rows_left("scan", "cut.mov"), 0);
  // The message belongs to the recovery of files that had already vanished; here the file was
  // still there.
  EXPECT_FALSE(sink->contains("File deletion failed."));
  EXPECT_TRUE(cloud_record("deletions", record["id"]).is_null());
  EXPECT_EQ(cloud_record("jobs", job_id).value("status", ""), "FINISHED");
}

// A deleter killed once its record's acknowledgement reached the cloud (the
// fake acts on the DELETE and holds the answer), before the job's FINISHED
// update: the next pass finds the record gone from the queue and finishes the
// job. Killed before the acknowledgement, the record is handled again.
TEST_F(FileSetDeleterTest, AKillAfterTheAcknowledgementFinishesTheJobOnTheNextPass) {
  struct Row {
    std::string title;
    bool acted;  // the held DELETE was carried out before the kill
  };
  agent::Agent& agent = deleter_agent();
  FileSetDeleterAgent deleter(agent);
  // Both rounds use one agent and one cloud, hence the different filenames, and the log is cleared
  // after each round so that its last check sees new messages alone.
  for (const Row& row : {Row{"acknowledged", true}, Row{"not acknowledged", false}}) {
    SCOPED_TRACE(row.title);
    const std::string name = row.acted ? "acked.mov" : "unacked.mov";
    write(mount() / "scan" / name, 10);
    add_rows("scan", name, RECORD_FILE_ID);
    json record = seed_deletion("scan", name, "READY");
    const std::string job_id = record["job_id"];
    const std::string held = "deletions/" + record["id"].get<std::string>() + "/$";
    // The DELETE is held in both rounds. The "act" value decides whether the fake had already
    // removed the record by the time the child is killed.
    fake_->add_fault({{"method", "DELETE"}, {"path", held}, {"hold", 30}, {"act", row.acted}});

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      utils::forget_thread_connections();
      // Catching everything keeps an exception in the child from unwinding into the test
      // framework; it goes to _exit either way.
      try {
        deleter.delete_file(job_id, record);
      } catch (...) {
      }
      ::_exit(0);
    }
    // The kill has to come after the acknowledgement reached the fake, so the parent asks it for
    // held requests instead of guessing a delay.
    auto is_held = [&] {
      for (const auto& r : fake_->control("GET", "/_fake/held"))
        if (r.value("method", "") == "DELETE") return true;
      return false;
    };
    // Waits in steps of 10 ms, at most 1000 times, so about 10 seconds plus the time of the
    // requests. The child is killed even if nothing was held, which keeps the test from hanging.
    for (int i = 0; i < 1000 && !is_held(); ++i) ::usleep(10'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The fault has to go before the next pass, whose own DELETE could otherwise be held too.
    fake_->clear_faults();
    // The file is gone in both rounds: the unlink comes before the acknowledgement, and the job's
    // last update after it.
    EXPECT_FALSE(fs::exists(mount() / "scan" / name));
    EXPECT_EQ(cloud_record("jobs", job_id).value("status", ""), "STARTED");
    EXPECT_EQ(cloud_record("deletions", record["id"]).is_null(), row.acted);
    // The child stored this entry and the parent can read it, so it lies outside the process's
    // memory. It is there in both rounds, which shows that it is written before the
    // acknowledgement is answered.
    EXPECT_TRUE(utils::get_cache_value(transfers::pending_finish_key(agent.local_storage_id)));

    agent.repeat_jobs_request();
    deleter.file_set_deleter();

    EXPECT_TRUE(cloud_record("deletions", record["id"]).is_null());
    EXPECT_EQ(cloud_record("jobs", job_id).value("status", ""), "FINISHED");
    EXPECT_FALSE(utils::get_cache_value(transfers::pending_finish_key(agent.local_storage_id)));
    // Once acknowledged, the record cannot lead back to its job, and the pending entry finishes
    // it. If the record is still queued, it is handled again in the usual way and the message does
    // not appear.
    EXPECT_EQ(sink->contains("Deletion job finished after an interruption"), row.acted);
    sink->clear();
  }
}

// The pending update is dropped once the wrapper failed the job: a later pass
// never turns a FAILED job FINISHED.
TEST_F(FileSetDeleterTest, AFailedFinishLeavesNothingPending) {
  agent::Agent& agent = deleter_agent();
  FileSetDeleterAgent deleter(agent);
  write(mount() / "scan" / "late.mov", 10);
  add_rows("scan", "late.mov", RECORD_FILE_ID);
  json record = seed_deletion("scan", "late.mov", "READY");
  const std::string job_id = record["job_id"];
  // The fault lets one PATCH pass and fails the next: STARTED succeeds, FINISHED gets the 500, and
  // the FAILED update that follows goes through.
  fake_->add_fault({{"method", "PATCH"}, {"path", "jobs/" + job_id}, {"status", 500}, {"times", 1}, {"after", 1}});

  deleter.file_set_deleter();
  EXPECT_EQ(cloud_record("jobs", job_id).value("status", ""), "FAILED");
  // A leftover entry would be taken for an interrupted deletion, because the record is no longer
  // queued, and the next pass would finish the job.
  EXPECT_FALSE(utils::get_cache_value(transfers::pending_finish_key(agent.local_storage_id)));

  agent.repeat_jobs_request();
  deleter.file_set_deleter();
  // The second pass is what would expose such an entry; checking the cache alone would not show
  // that the job's status stays as it is.
  EXPECT_EQ(cloud_record("jobs", job_id).value("status", ""), "FAILED");
}

}  // namespace file_set_deleter_test
}  // namespace tsg::testing
