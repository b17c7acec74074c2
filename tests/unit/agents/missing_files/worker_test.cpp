// The missing-files worker: popping the queue on real databases and trees,
// the closed-file check against the cloud fake, and the two user requests.
#include "agents/missing_files/worker.h"

#include "agents/missing_files/queue.h"
#include "agents/scanner/scanner_fixture.h"
#include "core/datetime.h"
#include "core/files.h"

#include <cerrno>
#include <fstream>

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

// Everything here rests on make_worker, which has to run first: pop and the cloud helpers read
// scanner_ and its API, and those are set up there. File rows live in db_files while queue
// entries, uploads and actions live in db, so a test fills the two independently and can leave
// either one without its counterpart.
class MissingWorkerTest : public ScannerCloudTest {
 protected:
  void TearDown() override {
    // The worker was constructed from the scanner agent, so it is destroyed before the base class
    // takes its own state down.
    worker_.reset();
    ScannerTest::TearDown();
  }

  MissingFilesWorker& make_worker(json settings = {{"scan_directories", {"media"}}}, json config = json::object()) {
    // The scan directories are created on disk before the agent is built. A missing file in these
    // tests is therefore gone from a folder that exists, not lost along with its scan directory.
    if (settings.contains("scan_directories"))
      for (const auto& d : settings["scan_directories"]) mkdir(d.get<std::string>());
    ScannerAgent& s = make_scanner(settings, config);
    s.API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits requested by the API client return at once, so the tests with lasting 404 or 500
    // answers do not sleep for real.
    s.API->sleeper = [](double) {};
    // The job title expected in MarkMissingTest ends with this storage name.
    s.storage_data["name"] = "Studio";
    worker_ = std::make_unique<MissingFilesWorker>(s);
    return *worker_;
  }

  // Stores a row without touching the disk, so a row that has no matching write() stands for a
  // file that is gone. Callers may change the returned model and save it again, as closed_file
  // does.
  FileModel add_row(const std::string& directory_path, const std::string& filename, const std::string& type = "FILE") {
    FileModel f;
    f.directory_path = directory_path;
    f.filename = filename;
    f.file_type = type;
    f.growing = false;
    f.size = 1;
    db_files.atomic_save(f);
    return f;
  }
  void enqueue(const std::string& directory_path, const std::string& filename, const std::string& type,
               DateTime created_at = utc_now()) {
    HandleMissingFileQueueModel e;
    e.directory_path = directory_path;
    e.filename = filename;
    e.file_type = type;
    // The age of an entry is measured from this time, so tests backdate it to make an entry old
    // enough for a threshold.
    e.created_at = created_at;
    db.atomic_save(e);
  }

  // Pops once with the worker's scope; the handler deletes each row as the
  // real handling does and records it.
  std::vector<std::string> pop(int64_t threshold = 0, DateTime now = utc_now()) {
    // The default threshold of 0 makes an entry due as soon as it is queued. The clock is passed
    // in as a fixed value, so that tests can place an entry exactly on the limit.
    MissingPopOptions o;
    o.threshold = threshold;
    o.mount_point = scanner_->mount_point;
    o.scan_directories = scanner_->all_scan_directories;
    o.now = [now] { return now; };
    std::vector<std::string> handed;
    pop_files_to_mark_as_missing(o, [&](FileModel& row) {
      // The identity is recorded before the delete and reads directory, name and type, such as
      // "media:gone.mov:FILE". For a row at the mount root the directory is empty, which gives
      // ":other:DIRECTORY".
      handed.push_back(scan::identity_of(row).str());
      db_files.atomic_delete_instance(row);
      // True tells the pop that the row was dealt with. RefusedRowKeepsItsEntry covers the
      // opposite answer.
      return true;
    });
    return handed;
  }

  json cloud_rows(const std::string& table) { return fake_->state()[table]; }
  std::vector<json> requests(const std::string& method, const std::string& path_regex) {
    std::vector<json> out;
    // The fake selects by path only, so the method is filtered here. This keeps a GET on the same
    // path out of a count of PATCH requests.
    for (const auto& r : fake_->requests(path_regex))
      if (r.value("method", "") == method) out.push_back(r);
    return out;
  }

  std::unique_ptr<MissingFilesWorker> worker_;
};

// ---- popping ---------------------------------------------------------------------------------

class MissingPopTest;

// The set-up takes the fixture by reference, which is why MissingPopTest is declared ahead of this
// struct. An empty handed list together with an empty queue_after means that the entry was dropped
// without any row being given out.
struct PopCase {
  const char* name;
  std::function<void(MissingPopTest&)> setup;
  std::vector<std::string> handed;  // rows handed out, in order
  std::set<std::string> queue_after;
};

// The table's lambdas are not members of the fixture, so they cannot reach its protected functions
// and go through these short forwarding methods instead.
class MissingPopTest : public MissingWorkerTest, public ::testing::WithParamInterface<PopCase> {
 public:
  // Public helpers for the table's set-up functions.
  void w(const std::string& p) { write(p); }
  void d(const std::string& p) { mkdir(p); }
  void row(const std::string& dir, const std::string& name, const std::string& type = "FILE") {
    add_row(dir, name, type);
  }
  void q(const std::string& dir, const std::string& name, const std::string& type) { enqueue(dir, name, type); }
};

TEST_P(MissingPopTest, HandsOutOnlyWhatIsGone) {
  const auto& c = GetParam();
  make_worker({{"scan_directories", {"media"}}});
  c.setup(*this);
  // The order of the rows handed out is part of the expectation, while the remaining queue is
  // compared as a set.
  EXPECT_EQ(pop(), c.handed);
  EXPECT_EQ(queue(), c.queue_after);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MissingPopTest,
    ::testing::Values(
        PopCase{"ExistingFolderInScopeIsDropped",
                [](MissingPopTest& t) {
                  // The file is written to disk, which also brings its folder into being. The
                  // folder is found inside the scan scope, so neither its own row nor the row of
                  // a.mov is handed out.
                  t.w("media/shots/a.mov");
                  t.row("media", "shots", "DIRECTORY");
                  t.row("media/shots", "a.mov");
                  t.q("media", "shots", "DIRECTORY");
                },
                {},
                {}},
        PopCase{"FolderOutsideTheScanDirectoriesIsExpanded",
                [](MissingPopTest& t) {
                  // This folder exists on disk as well, but only "media" is scanned. Being outside
                  // the scope is enough to count as missing, so the folder comes out first and
                  // then its content.
                  t.w("other/a.mov");
                  t.row("", "other", "DIRECTORY");
                  t.row("other", "a.mov");
                  t.q("", "other", "DIRECTORY");
                },
                {":other:DIRECTORY", "other:a.mov:FILE"},
                {}},
        PopCase{"UnderscoreIsNotAWildcard",
                [](MissingPopTest& t) {
                  // In an SQL LIKE pattern an underscore matches any single character, so an
                  // unescaped search below "media/a_b" would also find "media/axb/2.mov". Both axb
                  // rows must stay out of the result.
                  t.row("media", "a_b", "DIRECTORY");
                  t.row("media/a_b", "1.mov");
                  t.row("media", "axb", "DIRECTORY");
                  t.row("media/axb", "2.mov");
                  t.q("media", "a_b", "DIRECTORY");
                },
                {"media:a_b:DIRECTORY", "media/a_b:1.mov:FILE"},
                {}},
        PopCase{"FileThatIsBackIsDropped",
                [](MissingPopTest& t) {
                  // back.mov has a disk copy and gone.mov has only a row. Both entries leave the
                  // queue, but only the second one yields a row.
                  t.w("media/back.mov");
                  t.row("media", "back.mov");
                  t.q("media", "back.mov", "FILE");
                  t.row("media", "gone.mov");
                  t.q("media", "gone.mov", "FILE");
                },
                {"media:gone.mov:FILE"},
                {}},
        PopCase{"FileWithoutRowDropsItsEntry",
                [](MissingPopTest& t) { t.q("media", "never.mov", "FILE"); }, {}, {}},
        PopCase{"FoldersComeBeforeFiles",
                [](MissingPopTest& t) {
                  // The file is queued ahead of the folder on purpose: the expected order shows
                  // that the type decides, not the order of insertion.
                  t.row("media", "z.mov");
                  t.q("media", "z.mov", "FILE");
                  t.row("media", "old", "DIRECTORY");
                  t.q("media", "old", "DIRECTORY");
                },
                {"media:old:DIRECTORY", "media:z.mov:FILE"},
                {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The folder row and its 249 files make 250 rows, handed out as 100, 100 and 50. The folder's
// queue entry has to survive the first two passes, because it is the only thing that leads a later
// pass to the rows still left.
TEST_F(MissingWorkerTest, LargeMissingFolderIsMarkedInSlices) {
  make_worker();
  add_row("media", "big", "DIRECTORY");
  for (int i = 0; i < 249; ++i) add_row("media/big", fmt::format("f{:03d}.mov", i));
  enqueue("media", "big", "DIRECTORY");
  std::vector<size_t> slices;
  std::vector<std::set<std::string>> queues;
  for (int pass = 0; pass < 3; ++pass) {
    slices.push_back(pop().size());
    queues.push_back(queue());
  }
  EXPECT_EQ(slices, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(queues[0], (std::set<std::string>{"media:big:DIRECTORY"}));
  EXPECT_EQ(queues[1], (std::set<std::string>{"media:big:DIRECTORY"}));
  EXPECT_TRUE(queues[2].empty());
  EXPECT_TRUE(rows().empty());
}

// The limit is inclusive: with a threshold of 60 an entry aged exactly 60 seconds is due and one
// aged 59 waits. Moving the clock on by one second brings the second entry to 60 and releases it.
TEST_F(MissingWorkerTest, EntriesYoungerThanTheThresholdWait) {
  make_worker();
  // One fixed instant serves both the creation times and the pop, otherwise time passing during
  // the test could push the 59-second entry over the limit.
  const DateTime now = utc_now();
  add_row("media", "old.mov");
  enqueue("media", "old.mov", "FILE", now - std::chrono::seconds(60));
  add_row("media", "young.mov");
  enqueue("media", "young.mov", "FILE", now - std::chrono::seconds(59));
  EXPECT_EQ(pop(60, now), (std::vector<std::string>{"media:old.mov:FILE"}));
  EXPECT_EQ(queue(), (std::set<std::string>{"media:young.mov:FILE"}));
  EXPECT_EQ(pop(60, now + std::chrono::seconds(1)), (std::vector<std::string>{"media:young.mov:FILE"}));
}

TEST_F(MissingWorkerTest, FileThatCannotBeCheckedStaysQueued) {
  make_worker();
  add_row("media", "locked.mov");
  enqueue("media", "locked.mov", "FILE");
  auto ops = utils::default_file_system_ops();
  auto real_stat = ops.stat;
  // Failure is reported as a negative errno value. Only the locked file is affected, and other
  // paths still reach the real stat so that the folders around it look normal.
  ops.stat = [real_stat](const std::string& path, utils::RawFileFacts& out) {
    if (path.find("locked.mov") != std::string::npos) return -EACCES;
    return real_stat(path, out);
  };
  {
    // The replacement lasts for this block only, so the final pop uses the real file system again.
    utils::ScopedFileSystemOps scoped(ops);
    EXPECT_TRUE(pop().empty());
  }
  // A permission error says nothing about whether the file exists, so both the entry and the row
  // must outlive the pass. Treating the error as absence would mark a present file as missing.
  EXPECT_EQ(queue(), (std::set<std::string>{"media:locked.mov:FILE"}));
  ASSERT_TRUE(row("media", "locked.mov"));
  // Readable again and gone: now it is handed out.
  EXPECT_EQ(pop(), (std::vector<std::string>{"media:locked.mov:FILE"}));
}

// A handler that returns false has not taken the row: it is left out of the returned count, and
// its entry stays queued for a later pass.
TEST_F(MissingWorkerTest, RefusedRowKeepsItsEntry) {
  make_worker();
  add_row("media", "a.mov");
  enqueue("media", "a.mov", "FILE");
  MissingPopOptions o;
  o.mount_point = scanner_->mount_point;
  EXPECT_EQ(pop_files_to_mark_as_missing(o, [](FileModel&) { return false; }), 0);
  EXPECT_EQ(queue(), (std::set<std::string>{"media:a.mov:FILE"}));
}

// Runs the worker's own queue handling from end to end, unlike the tests above that supply a
// handler. One entry must lead to the row being deleted, the queue being emptied and the cloud
// file being set to MISSING.
TEST_F(MissingWorkerTest, QueuedDeletedFileIsMarkedMissingInTheCloud) {
  MissingFilesWorker& w = make_worker();
  TarnelAPI& api = *scanner_->API;
  json asset = api.create_asset("gone.mov");
  json metadata = json::object();
  json format = api.create_format(asset["id"], metadata, "ORIGINAL");
  json fs = api.create_fileset(asset["id"], json::array(), format["id"], HELPER_STORAGE_ID, "media", "gone.mov");
  json file = api.create_file(asset["id"], fs["id"], HELPER_STORAGE_ID, "gone.mov", "media", mnt() + "/media/gone.mov",
                              "gone.mov", "abc", false, format["id"].get<std::string>());
  FileModel r = add_row("media", "gone.mov");
  // These two ids tie the local row to the cloud records created above; the status check at the
  // end looks up the same file id.
  r.asset_id = Uuid(asset["id"].get<std::string>());
  r.local_file_id = Uuid(file["id"].get<std::string>());
  r.checksum = "abc";
  db_files.atomic_save(r);
  // The entry is backdated by two minutes because handle_missing_files_queue is called without a
  // threshold from the test, so the entry must already be old enough for the worker's own waiting
  // time.
  enqueue("media", "gone.mov", "FILE", utc_now() - std::chrono::seconds(120));
  w.now = [] { return utc_now(); };

  EXPECT_EQ(w.handle_missing_files_queue(), 1);
  EXPECT_FALSE(row("media", "gone.mov"));
  EXPECT_TRUE(queue().empty());
  std::string status;
  for (const auto& f : cloud_rows("files"))
    if (f.value("id", "") == file["id"]) status = f.value("status", "");
  EXPECT_EQ(status, "MISSING");
}

// ---- validation helpers ---------------------------------------------------------------------

TEST_F(MissingWorkerTest, ResetTouchesOnlyValidatedFilesOfThePath) {
  make_worker();
  // Four rows probe the borders of the path "media/a": a file directly in it, one in a subfolder,
  // one in "media/ab", which merely shares the leading characters, and the row of the folder
  // itself.
  for (auto [dir, name, type] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"media/a", "1.mov", "FILE"}, {"media/a/deep", "2.mov", "FILE"}, {"media/ab", "3.mov", "FILE"},
           {"media", "a", "DIRECTORY"}}) {
    FileModel f = add_row(dir, name, type);
    f.validated_count = 2;
    db_files.atomic_save(f);
  }
  // Both files below the path drop to 0. The file in "media/ab" and the DIRECTORY row keep 2, so
  // the match ends at a path separator and covers files only.
  reset_validated_count(std::string("media/a"));
  EXPECT_EQ(row("media/a", "1.mov")->validated_count, 0);
  EXPECT_EQ(row("media/a/deep", "2.mov")->validated_count, 0);
  EXPECT_EQ(row("media/ab", "3.mov")->validated_count, 2);
  EXPECT_EQ(row("media", "a", "DIRECTORY")->validated_count, 2);
  // Without a path the reset covers the files everywhere, which now includes the one in
  // "media/ab".
  reset_validated_count();
  EXPECT_EQ(row("media/ab", "3.mov")->validated_count, 0);
}

// Eleven calls return true at indexes 0, 5 and 10, so the function keeps a count from one call to
// the next. Passing false gives false.
TEST_F(MissingWorkerTest, MappingIsCheckedEveryFifthPassFromTheFirst) {
  make_worker();
  std::vector<bool> passes;
  for (int i = 0; i < 11; ++i) passes.push_back(validate_content_still_mapped(true));
  EXPECT_EQ(passes, (std::vector<bool>{true, false, false, false, false, true, false, false, false, false, true}));
  EXPECT_FALSE(validate_content_still_mapped(false));
}

// ---- closed-file check ------------------------------------------------------------------------

class ClosedFileCheckTest : public MissingWorkerTest {
 protected:
  // A closed, validated file with its cloud records; the disk copy holds `content`.
  FileModel closed_file(const std::string& name, int64_t stored_size, const std::string& content) {
    TarnelAPI& api = *scanner_->API;
    json asset = api.create_asset(name);
    json metadata = json::object();
    json format = api.create_format(asset["id"], metadata, "ORIGINAL");
    json fs = api.create_fileset(asset["id"], json::array(), format["id"], HELPER_STORAGE_ID, "media", name);
    write("media/" + name, content);
    json file = api.create_file(asset["id"], fs["id"], HELPER_STORAGE_ID, name, "media", mnt() + "/media/" + name, name,
                                "abc", false, format["id"].get<std::string>());
    // The file is closed in the cloud by a PATCH of its own, which is one reason for clearing the
    // request log further down.
    api.update_file(asset["id"], file["id"], nullptr, {{"status", "CLOSED"}});
    FileModel f = add_row("media", name);
    // The stored size is independent of the content length, and this gap is how tests simulate a
    // change: 3 stored against ten characters on disk is a file that grew.
    f.size = stored_size;
    f.checksum = "abc";
    f.validated_count = 2;
    f.asset_id = Uuid(asset["id"].get<std::string>());
    f.local_file_id = Uuid(file["id"].get<std::string>());
    f.format_id = Uuid(format["id"].get<std::string>());
    // The copy on disk was written a moment ago, so the stored time always differs from the real
    // one. Only a check that compares times will notice this.
    f.modification_date = utc_now() - std::chrono::hours(1);
    db_files.atomic_save(f);
    // Requests made during set-up are forgotten, so file_patches counts only what the check under
    // test sends.
    fake_->clear_requests();
    return f;
  }
  std::vector<json> file_patches(const FileModel& f) { return requests("PATCH", "/files/" + f.local_file_id->str()); }
  // Reads the time through the same utility layer as other file checks and from the disk itself,
  // so it can be compared exactly with the stored and the sent value.
  DateTime disk_mtime(const FileModel& f) {
    auto stats = utils::get_file_stats(mnt() + "/" + f.full_path(), false, true);
    return std::get<DateTime>(*stats.m_time);
  }
};

// A changed size does not make a file missing, so the result is still INTACT. The old checksum no
// longer fits: it is sent as an empty string, cleared in the row, and the path is queued for a new
// calculation. Validation and the growing flag stay as they were, in contrast to a file that
// started at size 0.
TEST_F(ClosedFileCheckTest, NewSizeIsSentAndTheChecksumQueued) {
  MissingFilesWorker& w = make_worker();
  FileModel f = closed_file("clip.mov", 3, "0123456789");
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::INTACT);
  auto patches = file_patches(f);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["body"],
            (json{{"size", 10}, {"checksum", ""}, {"file_date_modified", utils::isoformat(disk_mtime(f))}}));
  auto stored = row("media", "clip.mov");
  EXPECT_EQ(stored->size, 10);
  EXPECT_FALSE(stored->checksum);
  EXPECT_EQ(stored->validated_count, 2);
  EXPECT_FALSE(stored->growing);
  EXPECT_EQ(checksum_queue(), (std::vector<std::string>{"media/clip.mov"}));
  EXPECT_TRUE(logged("file size changed! (old: 3, new: 10),  calculating new checksum."));
}

// The stored time is an hour off in both halves. By default an equal size settles the matter and
// nothing is sent; with the configuration switch on, the time difference alone triggers a PATCH, a
// new stored time and a new checksum.
TEST_F(ClosedFileCheckTest, SameSizeIsIntactUnlessTheTimeIsCompared) {
  {
    MissingFilesWorker& w = make_worker();
    FileModel f = closed_file("same.mov", 4, "abcd");
    EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::INTACT);
    EXPECT_TRUE(file_patches(f).empty());
  }
  // This builds a new scanner and worker. The block above ends first, so its reference to the
  // replaced worker can no longer be used.
  MissingFilesWorker& w = make_worker({{"scan_directories", {"media"}}},
                                      {{"checksum_on_modification_time_change", "true"}});
  FileModel f = closed_file("touched.mov", 4, "abcd");
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::INTACT);
  EXPECT_TRUE(logged("modified without size change"));
  ASSERT_EQ(file_patches(f).size(), 1u);
  EXPECT_EQ(row("media", "touched.mov")->modification_date, disk_mtime(f));
  EXPECT_FALSE(row("media", "touched.mov")->checksum);
  EXPECT_EQ(checksum_queue(), (std::vector<std::string>{"media/touched.mov"}));
}

// A 404 on the PATCH means the cloud no longer knows the file. The local row is deleted and the
// path is put up for reingest, and CONTINUE tells the caller that there is nothing more to do with
// this row.
TEST_F(ClosedFileCheckTest, GoneRecordSendsTheFileToReingest) {
  MissingFilesWorker& w = make_worker();
  FileModel f = closed_file("lost.mov", 3, "0123456789");
  fake_->add_fault({{"method", "PATCH"}, {"path", "/files/" + f.local_file_id->str()}, {"status", 404}, {"times", -1}});
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::CONTINUE);
  EXPECT_FALSE(row("media", "lost.mov"));
  EXPECT_EQ(reingest_count("media", "lost.mov"), 1);
  EXPECT_TRUE(logged("failed to update file stats."));
}

// A 500 says nothing about the record, so unlike the 404 it costs no local data. The stored size
// stays 3 while the disk has 10, which leaves the difference visible to the next check.
TEST_F(ClosedFileCheckTest, ServerErrorLeavesTheRowUnchanged) {
  MissingFilesWorker& w = make_worker();
  FileModel f = closed_file("busy.mov", 3, "0123456789");
  fake_->add_fault({{"method", "PATCH"}, {"path", "/files/" + f.local_file_id->str()}, {"status", 500}, {"times", -1}});
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::INTACT);
  auto stored = row("media", "busy.mov");
  EXPECT_EQ(stored->size, 3);
  EXPECT_EQ(stored->checksum, "abc");
  EXPECT_EQ(f.size, 3) << "the caller's row is not changed either";
  EXPECT_TRUE(checksum_queue().empty());
}

// Going from 0 to 5 bytes is taken as a file still being written: growing is set and the
// validation is cleared, where a change from 3 to 10 keeps both. The new size is still sent and
// the checksum is still queued.
TEST_F(ClosedFileCheckTest, FileThatGrewFromNothingGrowsAgain) {
  MissingFilesWorker& w = make_worker();
  FileModel f = closed_file("empty.mov", 0, "12345");
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::INTACT);
  auto stored = row("media", "empty.mov");
  EXPECT_EQ(stored->size, 5);
  EXPECT_TRUE(stored->growing);
  EXPECT_FALSE(stored->validated_count);
  EXPECT_EQ(checksum_queue(), (std::vector<std::string>{"media/empty.mov"}));
  EXPECT_EQ(file_patches(f).at(0)["body"]["size"], 5);
}

TEST_F(ClosedFileCheckTest, QueuedAutoUploadsOfAModifiedFileAreDeleted) {
  MissingFilesWorker& w = make_worker();
  FileModel f = closed_file("up.mov", 3, "0123456789");
  // The two uploads still waiting are deleted, while the one that has started is left alone.
  for (const char* status : {"QUEUED", "QUEUED", "STARTED"}) {
    FileUploadModel u;
    u.directory_path = "media";
    u.filename = "up.mov";
    u.status = status;
    u.remote_storage_id = Uuid::generate_time();
    db.atomic_save(u);
  }
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::INTACT);
  auto left = db.select<FileUploadModel>("");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].status, "STARTED");
  // Because queued uploads were removed, the file goes back to growing and loses its validation,
  // even though its stored size was 3 and not 0.
  EXPECT_TRUE(row("media", "up.mov")->growing);
  EXPECT_FALSE(row("media", "up.mov")->validated_count);
  EXPECT_TRUE(logged("media/up.mov:file got modified"));
}

// Absence and failure to look are kept apart: a file that is not there gives GONE, one that cannot
// be read gives CONTINUE.
TEST_F(ClosedFileCheckTest, VanishedAndUnreadableFiles) {
  MissingFilesWorker& w = make_worker();
  FileModel gone = closed_file("gone.mov", 3, "abc");
  remove("media/gone.mov");
  EXPECT_EQ(w.is_old_file_missing(gone), OldFileCheck::GONE);
  FileModel locked = closed_file("locked.mov", 3, "0123456789");
  auto ops = utils::default_file_system_ops();
  // From here on each stat fails until the test ends. The locked file has 3 stored and 10 on disk,
  // so a readable copy would have caused a PATCH; none may be sent on a guess.
  ops.stat = [](const std::string&, utils::RawFileFacts&) { return -EACCES; };
  utils::ScopedFileSystemOps scoped(ops);
  EXPECT_EQ(w.is_old_file_missing(locked), OldFileCheck::CONTINUE);
  EXPECT_EQ(row("media", "locked.mov")->size, 3);
  EXPECT_TRUE(file_patches(locked).empty());
}

// The size differs as in the first test, but with auto versioning enabled the check must not
// overwrite the original's details. It returns CONTINUE and leaves the size, the checksum and the
// cloud record untouched.
TEST_F(ClosedFileCheckTest, ModifiedOriginalWaitsForAutoVersioning) {
  MissingFilesWorker& w = make_worker({{"scan_directories", {"media"}}, {"enable_auto_versioning", true}});
  FileModel f = closed_file("orig.mov", 3, "0123456789");
  EXPECT_EQ(w.is_old_file_missing(f), OldFileCheck::CONTINUE);
  EXPECT_TRUE(file_patches(f).empty());
  EXPECT_EQ(row("media", "orig.mov")->size, 3);
  EXPECT_EQ(row("media", "orig.mov")->checksum, "abc");
}

TEST_F(ClosedFileCheckTest, ValidationPassConfirmsUnvalidatedRows) {
  MissingFilesWorker& w = make_worker();
  FileModel f = closed_file("fresh.mov", 10, "0123456789");
  // Clearing the count makes this row unvalidated, while its size of 10 already matches the disk.
  // The other row is validated but has an outdated size, so one pass has to deal with both kinds.
  f.validated_count.reset();
  db_files.atomic_save(f);
  FileModel grown = closed_file("grown.mov", 3, "0123456789");
  w.refresh_mounted_directories();
  auto missing = w.handle_old_files();
  EXPECT_TRUE(missing.empty());
  EXPECT_EQ(row("media", "fresh.mov")->validated_count, 2);
  EXPECT_EQ(row("media", "grown.mov")->size, 10);
  EXPECT_TRUE(logged("Confirm that asset and file exist for the file"));
  EXPECT_TRUE(logged("Finished old files handling."));
}

// ---- user requests ------------------------------------------------------------------------------

class MissingActionsTest : public MissingWorkerTest {
 protected:
  void action(const std::string& type, json payload = json::object()) {
    AgentActionModel a;
    a.type = type;
    a.event_id = Uuid::generate_time();
    a.reason = "user";
    a.payload = std::move(payload);
    db.atomic_save(a);
  }
  // Counts the requests still pending; a handled request is deleted, so this falls as the worker
  // proceeds.
  int64_t actions(const std::string& type) {
    return db.query_int("SELECT COUNT(*) FROM agentactionmodel WHERE type = ?", type).value_or(0);
  }
  json jobs() {
    json out = json::array();
    for (const auto& j : cloud_rows("jobs"))
      if (j.value("type", "") == "MARK_MISSING") out.push_back(j);
    return out;
  }
  // Starts from 2, so a later 0 can only come from a reset.
  void validated(const std::string& dir, const std::string& name) {
    FileModel f = add_row(dir, name);
    f.validated_count = 2;
    db_files.atomic_save(f);
  }
};

// The first pass uses up the path that leaves the mount point and the one that does not exist,
// then stops, so the two valid requests remain and 1.mov keeps its 2. The second pass handles both
// of them.
TEST_F(MissingActionsTest, ResetWithAMissingPathLetsTheRestWait) {
  MissingFilesWorker& w = make_worker();
  // A reset needs its folder on disk, so "media/a" is created. "media/b" has only a row and is
  // reached through the request without a path.
  mkdir("media/a");
  validated("media/a", "1.mov");
  validated("media/b", "2.mov");
  action("reset_ingest_validation", {{"path", "../etc"}});
  action("reset_ingest_validation", {{"path", "media/nothing"}});
  action("reset_ingest_validation", {{"path", "media/a"}});
  action("reset_ingest_validation");

  w.handle_reset_ingest_validation_request();
  EXPECT_EQ(actions("reset_ingest_validation"), 2);
  EXPECT_EQ(row("media/a", "1.mov")->validated_count, 2);
  EXPECT_TRUE(logged("leaves the mount point"));

  w.handle_reset_ingest_validation_request();
  EXPECT_EQ(actions("reset_ingest_validation"), 0);
  EXPECT_EQ(row("media/a", "1.mov")->validated_count, 0);
  EXPECT_EQ(row("media/b", "2.mov")->validated_count, 0);
}

class MarkMissingTest;

// The message is compared in full, so singular and plural forms count. Only queued is independent
// of order.
struct MarkCase {
  const char* name;
  json scan_directories;
  std::function<void(MarkMissingTest&)> setup;
  std::string status;
  std::string message;
  std::set<std::string> queued;
};

class MarkMissingTest : public MissingActionsTest, public ::testing::WithParamInterface<MarkCase> {
 public:
  void r(const std::string& dir, const std::string& name, const std::string& type = "FILE") { add_row(dir, name, type); }
  void exported(const std::string& dir, const std::string& name) {
    FileModel f = add_row(dir, name);
    f.exported = true;
    db_files.atomic_save(f);
  }
};

TEST_P(MarkMissingTest, JobAndQueue) {
  const auto& c = GetParam();
  MissingFilesWorker& w = make_worker({{"scan_directories", c.scan_directories}});
  c.setup(*this);
  // The request is entered twice and both are consumed, yet just one job may result.
  action("mark_missing_outside_scan_dirs");
  action("mark_missing_outside_scan_dirs");
  w.handle_mark_missing_request();
  EXPECT_EQ(actions("mark_missing_outside_scan_dirs"), 0);
  json created = jobs();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["status"], c.status);
  EXPECT_EQ(created[0]["error_message"], c.message);
  EXPECT_EQ(created[0]["title"], "Scheduled to mark files outside scan directories as missing on Studio");
  EXPECT_EQ(created[0]["metadata"]["storage_id"], HELPER_STORAGE_ID);
  EXPECT_EQ(queue(), c.queued);
}

// The spaces at both ends belong to the message, which is compared character by character.
const std::string kMappedSentence = " to mark as missing. Mapped collections outside scan directories will be deleted. ";

INSTANTIATE_TEST_SUITE_P(
    Requests, MarkMissingTest,
    ::testing::Values(
        MarkCase{"OneFileTwoFolders", json::array({"media"}),
                 [](MarkMissingTest& t) {
                   // Only top.mov counts as a file, because the exported one is skipped and in.mov
                   // is inside "media". With x and y this gives "1 file and 2 directories".
                   t.r("", "top.mov");
                   t.exported("", "exported.mov");
                   t.r("", "media", "DIRECTORY");
                   t.r("media", "in.mov");
                   t.r("", "x", "DIRECTORY");
                   t.r("", "y", "DIRECTORY");
                 },
                 "FINISHED", "Scheduled 1 file and 2 directories" + kMappedSentence,
                 {":top.mov:FILE", ":x:DIRECTORY", ":y:DIRECTORY"}},
        MarkCase{"NothingOutside", json::array({"media"}),
                 [](MarkMissingTest& t) {
                   // A job is created even when there is nothing to do, with the status SKIPPED
                   // and the reason as its message.
                   t.r("", "media", "DIRECTORY");
                   t.r("media", "in.mov");
                 },
                 "SKIPPED", "No files found outside scan directories.", {}},
        MarkCase{"NoScanDirectories", json::array(), [](MarkMissingTest& t) { t.r("", "top.mov"); }, "SKIPPED",
                 "No scan directories found.", {}},
        MarkCase{"NestedScanDirectory", json::array({"a/b"}),
                 [](MarkMissingTest& t) {
                   // Folder "a" lies outside the scan directory but contains it, so it must not be
                   // queued, or in.mov would go with it. Its other children are queued one by one:
                   // y.mov is counted among the 2 files but has no entry, since the entry for
                   // "a/c" covers it.
                   t.r("", "a", "DIRECTORY");
                   t.r("a", "b", "DIRECTORY");
                   t.r("a/b", "in.mov");
                   t.r("a", "x.mov");
                   t.r("a", "c", "DIRECTORY");
                   t.r("a/c", "y.mov");
                 },
                 "FINISHED", "Scheduled 2 files and 1 directory" + kMappedSentence,
                 {"a:x.mov:FILE", "a:c:DIRECTORY"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
