// delete_file_with_database_entry on real trees and databases.
#include "agents/file_deletion.h"

#include "core/constants.h"
#include "core/ignore_patterns.h"
#include "db/progress_recorder.h"
#include "helpers_fixture.h"

#include <fstream>

namespace tsg::testing {
namespace file_deletion_test {

namespace fs = std::filesystem;
using nlohmann::json;

// FILE_ID is the id every call asks to delete. A row holding OTHER_ID therefore describes a
// different file at the same path.
const std::string FILE_ID = "5b1f9c52-2c8e-4d4e-9a51-0f2a7d3c1e01";
const std::string OTHER_ID = "5b1f9c52-2c8e-4d4e-9a51-0f2a7d3c1e02";
const std::string ASSET_ID = "5b1f9c52-2c8e-4d4e-9a51-0f2a7d3c1e03";
const std::string COLLECTION_ID = "5b1f9c52-2c8e-4d4e-9a51-0f2a7d3c1e04";

// What stands at the path and what the row says; each case changes one thing.
struct Case {
  std::string title;
  std::string directory_path = "scan/dir";
  std::string name = "a.mov";
  std::string scan_folder = "scan";
  std::string row_id = FILE_ID;  // empty: no row
  // Equal to the ten bytes written to disk, so the sizes match unless a case changes this.
  int64_t row_size = 10;
  bool newer_on_disk = false;
  // LINK_OUT makes the file itself a symbolic link, FOLDER_LINK_OUT makes its parent folder one.
  // Both lead to places beside the mount.
  enum class Disk { FILE, FOLDER, LINK_OUT, FOLDER_LINK_OUT } disk = Disk::FILE;
  // Seeds a cloud file under the row's id, not under the requested one.
  bool cloud_has_row_file = false;
  // When set, several refusals turn into success: the file stays on disk but its row is removed. A
  // different id that the cloud still holds is refused even then.
  bool skip_deletion_allowed = false;
  // Expected.
  bool result = false;
  bool gone_from_disk = false;
  bool rows_gone = false;
  std::string log;
};

class FileDeletionTest : public AgentCloudTest {
 protected:
  void write(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of the statement, so all bytes are on disk
    // before the code under test looks at the size.
    std::ofstream(path) << std::string(bytes, 'x');
  }
  std::size_t collection_rows() { return db.select<DeleteCollectionModel>("").size(); }
};

TEST_F(FileDeletionTest, RemovesOnlyTheFileItsRowDescribes) {
  using D = Case::Disk;
  // Each entry names only the fields it changes, in the order they are declared, as designated
  // initializers require. In the a_b case the underscore would match any single character in an
  // SQL LIKE pattern, so "axb" would pass as "a_b" if the folder were compared that way. With
  // "skip: no row" the result is true although rows_gone stays false, as there was no row to
  // remove.
  const std::vector<Case> cases = {
      {.title = "everything matches", .result = true, .gone_from_disk = true, .rows_gone = true,
       .log = "Deleted '"},
      {.title = "no row", .row_id = "", .log = "is missing in local db"},
      {.title = "another id", .row_id = OTHER_ID, .log = "File UUIDs do not match: " + OTHER_ID + " != " + FILE_ID},
      {.title = "changed size", .row_size = 11, .log = "Local file failed delete condition: size mismatch"},
      {.title = "newer on disk", .newer_on_disk = true, .log = "Local file failed delete condition: file modified"},
      {.title = "a folder at the path", .disk = D::FOLDER, .log = "not a regular file"},
      {.title = "climbs out", .directory_path = "../x", .log = "File deletion is not allowed"},
      {.title = "scan folder a_b, file in axb", .directory_path = "axb", .scan_folder = "a_b",
       .log = "File deletion is not allowed"},
      {.title = "ignored name", .name = "a.tmp", .log = "File deletion is not allowed"},
      {.title = "a link to an outside file", .disk = D::LINK_OUT, .log = "symbolic link"},
      {.title = "its folder links outside", .disk = D::FOLDER_LINK_OUT, .log = "path leaves the mount point"},
      {.title = "another id still in the cloud", .row_id = OTHER_ID, .cloud_has_row_file = true,
       .skip_deletion_allowed = true, .log = "still present"},
      {.title = "skip: changed size", .row_size = 11, .skip_deletion_allowed = true, .result = true,
       .rows_gone = true, .log = "Skip original file removal"},
      {.title = "skip: another id gone from the cloud", .row_id = OTHER_ID, .skip_deletion_allowed = true,
       .result = true, .rows_gone = true, .log = "Skip original file removal"},
      {.title = "skip: a link to an outside file", .disk = D::LINK_OUT, .skip_deletion_allowed = true,
       .result = true, .rows_gone = true, .log = "Skip original file removal"},
      {.title = "skip: no row", .row_id = "", .skip_deletion_allowed = true, .result = true,
       .log = "Skip original file removal"},
  };
  // One agent serves all cases, so the rows, the cloud and the log have to be emptied at the start
  // of each round.
  agent::Agent& agent = make_agent();
  const agent::IgnorePatterns patterns = agent::compile_ignore_patterns({"*.tmp"});
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh tree and fresh rows for each case.
    const fs::path root = dir / ("t" + std::to_string(round++));
    const fs::path mount = root / "mnt";
    // The scan folder exists even when the file lies elsewhere, so a refusal cannot come from a
    // missing scan folder.
    fs::create_directories(mount / c.scan_folder);
    db_files.execute("DELETE FROM \"filemodel\"");
    db.execute("DELETE FROM \"deletecollectionmodel\"");
    fake_.fresh();
    // Old messages must go, or a text logged by an earlier case would satisfy the log check of
    // this one.
    sink->clear();

    // Resolves ".." in the text alone: "../x" gives a path beside the mount, such as t6/x/a.mov.
    // The file is really written there, so the refusal is not due to a missing file.
    const fs::path on_disk = (mount / c.directory_path / c.name).lexically_normal();
    const fs::path outside = root / "outside.mov";
    write(outside, 10);
    if (c.disk == D::FILE) write(on_disk, 10);
    if (c.disk == D::FOLDER) fs::create_directories(on_disk);
    if (c.disk == D::LINK_OUT) {
      fs::create_directories(on_disk.parent_path());
      fs::create_symlink(outside, on_disk);
    }
    const fs::path outside_folder = root / "elsewhere";
    if (c.disk == D::FOLDER_LINK_OUT) {
      // The file behind the link has the expected name and size, which leaves the link itself as
      // the reason to refuse.
      write(outside_folder / c.name, 10);
      // Only the grandparent is created, because the parent's own name must stay free for the
      // link: scan is a real folder and scan/dir points to elsewhere.
      fs::create_directories(on_disk.parent_path().parent_path());
      fs::create_directory_symlink(outside_folder, on_disk.parent_path());
    }
    // Two hours ahead is later than the row's date, which lies one minute ahead. The margins keep
    // the outcome independent of how long the test takes.
    if (c.newer_on_disk) fs::last_write_time(on_disk, fs::file_time_type::clock::now() + std::chrono::hours(2));
    if (!c.row_id.empty()) {
      FileModel row;
      row.directory_path = c.directory_path;
      row.filename = c.name;
      row.file_type = "FILE";
      row.size = c.row_size;
      // One minute ahead, so a file written just before does not count as modified after its row.
      row.modification_date = utc_now() + std::chrono::minutes(1);
      row.local_file_id = Uuid(c.row_id);
      row.asset_id = Uuid(ASSET_ID);
      db_files.atomic_save(row);
    }
    // The asset and the file are seeded together, as the file refers to the asset by id.
    if (c.cloud_has_row_file)
      fake_->seed({{"assets", json::array({{{"id", ASSET_ID}}})},
                   {"files", json::array({{{"id", c.row_id}, {"asset_id", ASSET_ID}, {"status", "ONLINE"}}})}});

    utils::FileProgressRecorder journal(constants::FILE_SET_DELETER_RECORD_TYPE);
    int callback_calls = 0;
    // The callback supplies the collections to delete for a removed file. Counting its calls shows
    // that it runs once for each removed row.
    auto collection_ids = [&](const FileModel&) {
      ++callback_calls;
      return std::vector<std::string>{COLLECTION_ID};
    };
    // FILE_ID is passed whatever the row holds; the cases with another id rely on that difference.
    const bool result = agent::delete_file_with_database_entry(
        agent.API.get(), c.directory_path, c.name, FILE_ID, mount.string(), {(mount / c.scan_folder).string()},
        patterns, &journal, collection_ids, c.skip_deletion_allowed);

    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(sink->contains(c.log)) << fmt::format("{}", fmt::join(sink->messages(), "\n"));
    // symlink_status looks at the link and not at its target, so a link that was left in place
    // counts as still there.
    EXPECT_EQ(fs::symlink_status(on_disk).type() == fs::file_type::not_found, c.gone_from_disk);
    EXPECT_TRUE(fs::exists(outside)) << "what a link points at is never touched";
    if (c.disk == D::FOLDER_LINK_OUT) EXPECT_TRUE(fs::exists(outside_folder / c.name));
    auto row = file_row(c.directory_path, c.name);
    const bool had_row = !c.row_id.empty();
    // Removing the row and queueing the collection go together, while a refusal does neither. A
    // case that had no row and removes none meets neither branch.
    if (c.rows_gone) {
      EXPECT_FALSE(row);
      EXPECT_EQ(callback_calls, 1);
      EXPECT_EQ(collection_rows(), 1u) << "the callback's collection is queued for deletion";
    } else if (had_row) {
      ASSERT_TRUE(row);
      EXPECT_FALSE(row->transferring) << "a refused deletion leaves the row as it was";
      EXPECT_EQ(collection_rows(), 0u);
    }
    // Checked only where a row existed and the call succeeded, including the cases that skipped
    // the file on disk.
    if (!c.row_id.empty() && c.result) {
      // Directory and name are enough to look up the journal, so the probe carries no ids.
      FileModel probe;
      probe.directory_path = c.directory_path;
      probe.filename = c.name;
      EXPECT_FALSE(journal.any_record_exists(probe)) << "the finish status closes the journal";
    }
  }
}

}  // namespace file_deletion_test
}  // namespace tsg::testing
