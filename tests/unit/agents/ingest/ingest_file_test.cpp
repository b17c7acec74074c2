// Per-file ingest against the cloud fake, over real files and databases.
#include "agents/ingest/ingest_file.h"

#include "agents/scanner/scanner_fixture.h"

#include "db/progress_recorder.h"

namespace tsg::testing {
namespace {

using nlohmann::json;

// Runs agent::handle_new_files over real files and rows, then compares two sides: the row left in
// files.db and the tables the cloud fake holds. A test usually calls scanner(), writes a file and
// its row with new_row(), passes it through ingest(), and reads the outcome with row() and
// table().
class IngestFileTest : public ScannerCloudTest {
 protected:
  void SetUp() override {
    ScannerCloudTest::SetUp();
    // The storage is seeded under the same id that the helper fixture uses for its agents, so what
    // the agent asks about its storage can be answered by the fake.
    fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                                            {"name", "gateway"}}})}});
    // Waits inside the ingest return at once. The client's own sleeper is a separate one and is
    // replaced in scanner().
    agent::ingest_sleeper = [](double) {};
  }
  agent::ScannerAgent& scanner(json settings = json::object()) {
    auto& agent = make_scanner(std::move(settings));
    // The client must point at the fake before any ingest runs, so it is swapped before the agent
    // is handed to the test.
    agent.API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    agent.API->sleeper = [](double) {};
    return agent;
  }
  // A new transferring row of the walk for a file written now.
  FileModel new_row(const std::string& dir, const std::string& name, const std::string& content = "hello",
                    std::optional<std::string> checksum = std::nullopt) {
    // An empty dir means the mount point itself, and the path is then the bare name rather than
    // "/b.txt".
    write(dir.empty() ? name : dir + "/" + name, content);
    FileModel f;
    f.directory_path = dir;
    f.filename = name;
    f.file_type = "FILE";
    // Success clears this flag and a failed or postponed ingest leaves it set, so the tests read
    // it to tell a finished row from one that a later pass will take again.
    f.transferring = true;
    f.transferring_agent_name = "scanner";
    f.size = static_cast<int64_t>(content.size());
    // Without a checksum the row cannot match another one by checksum. The tests about moved and
    // identical files pass one explicitly.
    f.checksum = checksum;
    db_files.atomic_save(f);
    return f;
  }
  void ingest(agent::ScannerAgent& agent, FileModel f) {
    // Reads the row again instead of using f, so a second call starts from what the first attempt
    // stored. The row has to exist, as the result is dereferenced unchecked.
    std::vector<FileModel> list{*row(f.directory_path, f.filename, f.file_type)};
    agent::handle_new_files(agent, list);
  }
  // Returns the table as an array whether the fake keeps it as an object keyed by id or as a list.
  // A table that does not exist yet gives an empty array, so size() can be used as the row count.
  json table(const std::string& name) {
    json out = json::array();
    json t = fake_->state()[name];
    if (t.is_object())
      for (auto& [k, v] : t.items()) out.push_back(v);
    else if (t.is_array())
      out = t;
    return out;
  }
  int64_t journal_rows() { return *db_progress.query_int("SELECT count(*) FROM \"progressrecord\""); }
};

TEST_F(IngestFileTest, NewFileBecomesAssetWithOriginalFormatFileSetAndFile) {
  auto& agent = scanner();
  auto f = new_row("docs", "a.txt");
  ingest(agent, f);
  auto r = *row("docs", "a.txt");
  EXPECT_FALSE(r.transferring);
  EXPECT_FALSE(r.transferring_agent_name.has_value());
  ASSERT_TRUE(r.asset_id && r.format_id && r.local_file_set_id && r.local_file_id);
  ASSERT_EQ(table("assets").size(), 1u);
  ASSERT_EQ(table("formats").size(), 1u);
  EXPECT_EQ(table("formats")[0]["name"], "ORIGINAL");
  EXPECT_EQ(table("file_sets").size(), 1u);
  EXPECT_EQ(table("files").size(), 1u);
  // A finished row leaves no journal records. They exist to resume an attempt that broke off, as
  // the two tests below show.
  EXPECT_EQ(journal_rows(), 0);
}

TEST_F(IngestFileTest, RecordedAssetThatAnswers404OnResumeIsCreatedAnew) {
  auto& agent = scanner();
  auto f = new_row("", "b.txt");
  utils::FileProgressRecorder rec("scanner");
  // The journal claims that an asset was already created, but the fake has none with this id.
  // Trusting the record would bind the file to an asset that does not exist.
  rec.add_record(f, "created_asset_json", "json", json{{"id", "0f0f0f0f-0000-1000-8000-000000000001"}});
  ingest(agent, f);
  auto r = *row("", "b.txt");
  EXPECT_FALSE(r.transferring);
  ASSERT_EQ(table("assets").size(), 1u);
  EXPECT_EQ(r.asset_id->str(), table("assets")[0]["id"]);
}

TEST_F(IngestFileTest, ResumeReadsRecordedAssetAndFormatBack) {
  auto& agent = scanner();
  auto first = new_row("", "c.txt");
  // A first attempt that fails at the file set leaves asset and format recorded.
  fake_->add_fault({{"method", "POST"}, {"path", "file_sets"}, {"status", 400}, {"times", 1}});
  ingest(agent, first);
  // The single 400 is used up by this attempt, so the next call gets past the file set.
  EXPECT_TRUE(row("", "c.txt")->transferring);
  ingest(agent, first);
  auto r = *row("", "c.txt");
  EXPECT_FALSE(r.transferring);
  // One asset and one format after two attempts show that the second run reused the recorded ones;
  // creating them again would give two of each.
  EXPECT_EQ(table("assets").size(), 1u);
  EXPECT_EQ(table("formats").size(), 1u);
  EXPECT_EQ(table("file_sets").size(), 1u);
  EXPECT_EQ(table("files").size(), 1u);
}

TEST_F(IngestFileTest, FolderInUnmountedScanDirectoryLosesJournalAndStays) {
  mkdir("scan/sub");
  auto& agent = scanner({{"scan_directories", json::array({"scan"})}});
  FileModel folder;
  folder.directory_path = "scan";
  folder.filename = "sub";
  folder.file_type = "DIRECTORY";
  folder.transferring = true;
  db_files.atomic_save(folder);
  utils::FileProgressRecorder rec("scanner");
  rec.add_record(folder, "scan_start_processing");
  // The folder disappears only after the agent was built with it present. The agent keeps its own
  // list of mounted scan directories, so the refresh below is needed before the ingest can notice
  // the loss.
  remove("scan");
  agent.refresh_mounted_scan_directories();
  std::vector<FileModel> list{folder};
  agent::handle_new_files(agent, list);
  EXPECT_TRUE(logged("Scan directory went missing"));
  // The start record added above is gone, and no file was created in the cloud for the folder.
  EXPECT_EQ(journal_rows(), 0);
  EXPECT_TRUE(table("files").empty());
}

// A moved file (old path gone), a copy (old path present) and an old path
// that cannot be read (a symlink loop): only the first moves the cloud file.
TEST_F(IngestFileTest, ChecksumMatchMovesOnlyAFileWhoseOldPathIsGone) {
  struct Case {
    const char* name;
    std::string old_path_state;  // "gone", "present", "unreadable"
    // Assets in the fake after the second ingest: a copy gets its own, so 2; a moved file keeps
    // the first one, and an unreadable old path creates nothing yet, so both stay at 1.
    size_t assets;
    bool moved;
    bool still_transferring;
    // Only a real move sends the old row to the missing-file queue, because only then is its file
    // known to be gone.
    bool old_row_queued;
  };
  const std::string sum = "d41d8cd98f00b204e9800998ecf8427e";
  for (const Case& c : {Case{"moved", "gone", 1, true, false, true}, Case{"copy", "present", 2, false, false, false},
                        Case{"unreadable", "unreadable", 1, false, true, false}}) {
    SCOPED_TRACE(c.name);
    // SetUp() runs once for the whole loop, so each case empties the fake, the file rows, the
    // queue and both folders itself. The storage is seeded again after the reset.
    fake_->reset();
    fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"}}})}});
    auto& agent = scanner();
    db_files.execute("DELETE FROM \"filemodel\"");
    db.execute("DELETE FROM \"handlemissingfilequeuemodel\"");
    remove("old");
    remove("new");
    // The first file is ingested in full, so the second row has a cloud file with the same
    // checksum to match against.
    ingest(agent, new_row("old", "m.txt", "same bytes", sum));
    ASSERT_EQ(table("files").size(), 1u);
    auto old_row = *row("old", "m.txt");
    old_row.transferring = false;
    db_files.atomic_save(old_row);
    if (c.old_path_state == "gone") remove("old/m.txt");
    if (c.old_path_state == "unreadable") {
      remove("old/m.txt");
      // The link points at itself, so resolving it fails with a loop error instead of "not found".
      // That leaves open whether the old file still exists, and the new row stays transferring
      // rather than being taken for a move or a copy.
      std::filesystem::create_symlink(dir / "mnt" / "old" / "m.txt", dir / "mnt" / "old" / "m.txt");
    }
    ingest(agent, new_row("new", "m.txt", "same bytes", sum));
    auto r = *row("new", "m.txt");
    EXPECT_EQ(table("assets").size(), c.assets);
    EXPECT_EQ(r.transferring, c.still_transferring);
    json first = table("files")[0];
    // In the moved case the existing cloud file changes its directory from "old" to "new" and its
    // status to REDISCOVERED.
    EXPECT_EQ(first["directory_path"] == "new", c.moved);
    EXPECT_EQ(first["status"] == "REDISCOVERED", c.moved);
    EXPECT_EQ(r.rediscovered_status == std::optional<std::string>("rediscovered_moved_file_status"), c.moved);
    EXPECT_EQ(queue().size() == 1, c.old_row_queued);
  }
}

// clip_v2 after clip_v1 with "_v#": a new version of clip_v1's asset; a 423
// on the version POST retries the row in later passes until its ninth start,
// then it becomes a separate asset.
TEST_F(IngestFileTest, VersionFileJoinsEarlierAssetAndLockedVersionsRetryUpToNineStarts) {
  struct Case {
    const char* name;
    int locked;          // 423 answers of the version POST
    int earlier_starts;  // start records of the row before this pass
    // Assets after clip_v2's pass: 1 while it joins or waits for clip_v1's asset, 2 once it has
    // given up and become its own.
    size_t assets;
    bool transferring;
  };
  for (const Case& c : {Case{"unlocked", 0, 0, 1, false}, Case{"locked, retries left", 1, 0, 1, true},
                        Case{"locked, eighth start", 1, 7, 1, true}, Case{"locked, ninth start", 1, 8, 2, false}}) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    fake_->clear_faults();
    fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"}}})}});
    // The # stands for the version number, so clip_v1 and clip_v2 share the root "clip" and differ
    // in version.
    auto& agent = scanner({{"asset_versions_suffix", "_v#"}});
    db_files.execute("DELETE FROM \"filemodel\"");
    // Start records are what the retry limit counts, so leftovers of one case must not reach the
    // next.
    db_progress.execute("DELETE FROM \"progressrecord\"");
    // The first version is ingested before the fault is added, as clip_v2 needs an existing asset
    // to join.
    ingest(agent, new_row("clips", "clip_v1.txt", "one"));
    ASSERT_TRUE(row("clips", "clip_v1.txt")->asset_id);
    // Any nonzero locked adds the fault. A hundred answers outlast the retries of a single pass,
    // so the version stays locked until that pass ends.
    if (c.locked) fake_->add_fault({{"method", "POST"}, {"path", "versions/$"}, {"status", 423}, {"times", 100}});
    auto v2 = new_row("clips", "clip_v2.txt", "two");
    utils::FileProgressRecorder rec("scanner");
    // This pass adds one start of its own: 7 earlier records make it the eighth, which still
    // retries, and 8 make it the ninth, which creates a separate asset.
    for (int i = 0; i < c.earlier_starts; ++i) rec.add_record(v2, "scan_start_processing");
    ingest(agent, v2);
    auto r = *row("clips", "clip_v2.txt");
    EXPECT_EQ(r.transferring, c.transferring);
    EXPECT_EQ(table("assets").size(), c.assets);
    if (c.name == std::string("unlocked")) {
      EXPECT_EQ(r.asset_id, row("clips", "clip_v1.txt")->asset_id);
      EXPECT_EQ(r.version_number, 2);
      EXPECT_EQ(table("versions").size(), 2u);
    }
    if (c.transferring) EXPECT_TRUE(logged("Retry file ingest when lock is released"));
  }
}

TEST_F(IngestFileTest, PlaceholderNamedByFileNameBecomesTheAsset) {
  // The external id is the full name "p.txt" while the title is "p", so the match has to come from
  // the external id, extension included.
  fake_->seed({{"assets", json::array({{{"id", "0f0f0f0f-0000-1000-8000-0000000000aa"}, {"type", "PLACEHOLDER"}, {"asset_type", "PLACEHOLDER"},
                                        {"status", "ACTIVE"}, {"external_id", "p.txt"}, {"title", "p"}}})}});
  auto& agent = scanner({{"filename_is_external_id", true}});
  ingest(agent, new_row("", "p.txt"));
  auto r = *row("", "p.txt");
  EXPECT_FALSE(r.transferring);
  ASSERT_EQ(table("assets").size(), 1u);
  EXPECT_EQ(table("assets")[0]["type"], "ASSET");
  EXPECT_EQ(table("assets")[0]["asset_type"], "ASSET");
  // The row carries the seeded id, so the placeholder was turned into an asset in place and no new
  // one was made.
  EXPECT_EQ(r.asset_id->str(), "0f0f0f0f-0000-1000-8000-0000000000aa");
  ASSERT_EQ(table("formats").size(), 1u);
  EXPECT_EQ(table("formats")[0]["name"], "ORIGINAL");
}

TEST_F(IngestFileTest, IdenticalFileJoinsTheAssetOfTheFirst) {
  const std::string sum = "0cc175b9c0f1b6a831c399e269772661";
  // With this setting a file with a known checksum joins the existing asset although the first
  // file is still there. Without it, the "copy" case above ends with two assets.
  auto& agent = scanner({{"aggregate_identical_files", true}});
  ingest(agent, new_row("a", "x.txt", "same", sum));
  ingest(agent, new_row("b", "y.txt", "same", sum));
  auto first = *row("a", "x.txt"), second = *row("b", "y.txt");
  EXPECT_FALSE(second.transferring);
  EXPECT_EQ(table("assets").size(), 1u);
  EXPECT_EQ(second.asset_id, first.asset_id);
  // One asset now holds two files, one for each path.
  EXPECT_EQ(table("files").size(), 2u);
  EXPECT_TRUE(logged("Aggregated with identical file"));
}

// A remote-storage file at the row's path that is bound to no asset is
// passed over: the row becomes its own asset in the same pass.
TEST_F(IngestFileTest, RemoteStorageMatchWithoutAssetIsPassedOver) {
  const std::string remote = "5a5a5a5a-0000-1000-8000-000000000077";
  // The remote file has the row's directory and name but no asset id, so there is nothing for the
  // row to join.
  fake_->seed({{"storages", json::array({{{"id", remote}, {"method", "S3"}, {"purpose", "FILES"}, {"name", "r"},
                                          {"settings", {{"add_uuid_to_filenames", false}}}}})},
               {"files", json::array({{{"storage_id", remote}, {"directory_path", ""}, {"name", "r.txt"},
                                       {"type", "FILE"}, {"status", "CLOSED"}}})}});
  auto& agent = scanner({{"remote_storage_id", remote}});
  ingest(agent, new_row("", "r.txt"));
  auto r = *row("", "r.txt");
  EXPECT_TRUE(logged("file not bound to asset!"));
  EXPECT_FALSE(r.transferring);
  EXPECT_EQ(table("assets").size(), 1u);
  // The row keeps no link to the passed-over file.
  EXPECT_FALSE(r.remote_file_id.has_value());
}

}  // namespace
}  // namespace tsg::testing
