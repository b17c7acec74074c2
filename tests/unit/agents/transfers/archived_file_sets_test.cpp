// Archive sets at a download folder, recycle-bin restores and the choice of
// an archived set to restore into, on real folder trees with the cloud fake.
#include "agents/transfers/archived_file_sets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/transfers/destination_folders.h"
#include "core/exceptions.h"
#include "cloud/objects/helpers_fixture.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HELPER_REMOTE_STORAGE;
using testing::HELPER_STORAGE;
using transfers::FileSetTransfer;

// Checks how a download settles on a file set, by seeding cloud records and real files and
// comparing what the transfers functions return. The fixed ids tie both sides together: the
// fixture seeds the asset and format, file_set and file build records pointing at them, and each
// test compares returned ids with these constants. Records hold folders relative to the mount,
// such as scan1/old1, while files are written under mount_, so both spellings must name the same
// place.
const std::string ARCHIVED_ASSET = "0b1c2d3e-0000-4000-8000-00000000ac01";
const std::string ARCHIVED_FORMAT = "0b1c2d3e-0000-4000-8000-00000000ac02";
const std::string ARCHIVE = "0b1c2d3e-0000-4000-8000-00000000ac03";
const std::string PLAIN = "0b1c2d3e-0000-4000-8000-00000000ac04";
const std::string OLD1 = "0b1c2d3e-0000-4000-8000-00000000ac05";
const std::string OLD2 = "0b1c2d3e-0000-4000-8000-00000000ac06";
const std::string ELSEWHERE = "0b1c2d3e-0000-4000-8000-00000000ac07";

// Builds a cloud record with working defaults and lays extra over them, so a test names just the
// fields it cares about. The name comes from the last two characters of the id: OLD1 gives
// "set-05".
json file_set(const std::string& id, const std::string& base_dir, const json& extra) {
  json r = {{"id", id}, {"asset_id", ARCHIVED_ASSET}, {"format_id", ARCHIVED_FORMAT}, {"storage_id", HELPER_STORAGE},
            {"base_dir", base_dir}, {"name", "set-" + id.substr(id.size() - 2)}, {"status", "ACTIVE"}};
  // An extra argument of {} arrives as a null JSON value, and update() throws on anything but an
  // object, hence the test.
  if (extra.is_object()) r.update(extra);
  return r;
}

// The folder is passed apart from the set and is not compared with the set's base_dir, so callers
// must keep the two equal. CLOSED is the state of a live file; the recycle-bin test passes DELETED
// instead.
json file(const std::string& set, const std::string& dir, const std::string& name, long long size,
          const std::string& status = "CLOSED") {
  return {{"asset_id", ARCHIVED_ASSET}, {"file_set_id", set}, {"type", "FILE"}, {"storage_id", HELPER_STORAGE}, {"directory_path", dir},
          {"name", name}, {"original_name", name}, {"size", size}, {"status", status}};
}

class TransfersArchivedFileSets : public testing::TarnelHelpersTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the steps below use its dir_ and fake_.
    TarnelHelpersTest::SetUp();
    InitDatabaseOptions options;
    options.models = get_all_models(&db_cache);
    init_database(db_cache, (dir_ / db_cache.name()).string(), options);
    mount_ = (dir_ / "mount").string();
    // ofstream does not create missing parent folders, so a test that writes into a folder not
    // listed here would silently produce no file.
    for (const char* d : {"/scan1/arch", "/scan1/old1", "/scan1/old2"}) fs::create_directories(mount_ + d);
    fake_->seed({{"assets", json::array({{{"id", ARCHIVED_ASSET}}})},
                 {"formats", json::array({{{"id", ARCHIVED_FORMAT}, {"asset_id", ARCHIVED_ASSET}, {"name", "ORIGINAL"}}})}});
  }
  void TearDown() override {
    // The cache database file lies under dir_, so it is unbound before the base fixture is torn
    // down.
    db_cache.unbind();
    TarnelHelpersTest::TearDown();
  }
  // The scan directory is an absolute path below the mount, and the storage id equals the one
  // file_set and file use by default, which makes the seeded records local to this agent.
  transfers::FileSetTransferSettings settings() {
    transfers::FileSetTransferSettings s;
    s.mount_point = mount_;
    s.scan_directories = {mount_ + "/scan1"};
    s.local_storage_id = HELPER_STORAGE;
    s.transferring_agent_name = "file_set_downloader";
    return s;
  }
  // Takes a new snapshot of the fake at each call, so it sees changes made by the code under test.
  // The first match wins; search by a value that is unique in the table.
  json cloud_record(const std::string& table, const std::string& key, const std::string& value) {
    const json state = fake_->state();
    for (const json& r : state[table])
      if (r.value(key, "") == value) return r;
    // Indexing the returned null with a key yields another null, so a missing record fails the
    // caller's comparison instead of throwing.
    return nullptr;
  }
  std::string mount_;
};

TEST_F(TransfersArchivedFileSets, AnArchiveSetAtTheFolderDecidesWhatIsFetched) {
  // Two sets share the folder, and just the second carries is_archive. PLAIN is listed first, so
  // taking the first set found at the folder would fail the id check below.
  fake_->seed({{"file_sets", json::array({file_set(PLAIN, "scan1/arch", {}),
                                          file_set(ARCHIVE, "scan1/arch", {{"is_archive", true}})})},
               {"files", json::array({file(ARCHIVE, "scan1/arch", "a.mov", 200), file(ARCHIVE, "scan1/arch", "b.mov", 300)})}});
  const json sources = json::array({{{"id", "s-a"}, {"name", "a.mov"}, {"size", 200}},
                                    {{"id", "s-b"}, {"name", "b.mov"}, {"size", 300}},
                                    {{"id", "s-c"}, {"name", "c.mov"}, {"size", 5}}});
  // Maps each source id to the file name expected on disk; the ids s-a to s-c are unrelated to the
  // records in the cloud.
  const std::map<std::string, std::string> names = {{"s-a", "a.mov"}, {"s-b", "b.mov"}, {"s-c", "c.mov"}};
  FileSetTransfer transfer(*api_, settings(), {{"destination_directory_path", "scan1/arch"}});

  // Exactly 200 bytes, the size in both the source and the archive record, so a.mov counts as
  // already there.
  std::ofstream(mount_ + "/scan1/arch/a.mov") << std::string(200, 'a');
  auto result = transfers::archive_files_to_download(transfer, ARCHIVED_ASSET, ARCHIVED_FORMAT, sources, mount_ + "/scan1/arch", names);
  ASSERT_TRUE(result.archive_file_set);
  EXPECT_EQ((*result.archive_file_set)["id"], ARCHIVE);
  // The count covers the archive set's own files, a.mov and b.mov, whether or not they are on
  // disk.
  EXPECT_EQ(result.archived_files->size(), 2u);
  // a.mov is there whole, b.mov is missing, c.mov is not part of the archive set.
  EXPECT_EQ(result.files_to_download, json::array({sources[1]}));

  // Opening the stream truncates the file, leaving 20 bytes against the recorded 200. A file of
  // the wrong size under a wanted name must raise an error and not be fetched over.
  std::ofstream(mount_ + "/scan1/arch/a.mov") << std::string(20, 'a');
  EXPECT_THROW(transfers::archive_files_to_download(transfer, ARCHIVED_ASSET, ARCHIVED_FORMAT, sources, mount_ + "/scan1/arch", names),
               FilePathExist);

  // No archive set at another folder: every file is fetched.
  auto none = transfers::archive_files_to_download(transfer, ARCHIVED_ASSET, ARCHIVED_FORMAT, sources, mount_ + "/scan1/old1", names);
  EXPECT_FALSE(none.archive_file_set);
  EXPECT_FALSE(none.archived_files);
  // The list comes back whole and in order, including c.mov, which the archive set had filtered
  // out before.
  EXPECT_EQ(none.files_to_download, sources);
}

TEST_F(TransfersArchivedFileSets, RecordsInTheRecycleBinAreRestored) {
  // OLD1 and its file are both deleted while OLD2 and its file are live, so the calls below can
  // vary folder and name separately.
  fake_->seed({{"file_sets", json::array({file_set(OLD1, "scan1/old1", {{"status", "DELETED"}}),
                                          file_set(OLD2, "scan1/old2", {})})},
               {"files", json::array({file(OLD1, "scan1/old1", "gone.mov", 1, "DELETED"),
                                      file(OLD2, "scan1/old2", "live.mov", 1)})}});
  FileSetTransfer transfer(*api_, settings(), {{"destination_directory_path", "scan1/old1"}});
  const json live = json::array({{{"id", "x"}, {"name", "live.mov"}}});
  // Neither call may restore anything: old2 holds a live record of that name, and old1 holds a
  // deleted set but no live.mov. The empty map means the source's own name is used.
  EXPECT_NO_THROW(transfers::check_for_local_deleted_files(transfer, live, mount_ + "/scan1/old2", {}));
  EXPECT_NO_THROW(transfers::check_for_local_deleted_files(transfer, live, mount_ + "/scan1/old1", {}));

  const json gone = json::array({{{"id", "y"}, {"name", "source.mov"}}});
  try {
    // The map replaces source.mov with gone.mov for source y, and that local name is what matches
    // the deleted record. Looking up the source name would find nothing.
    transfers::check_for_local_deleted_files(transfer, gone, mount_ + "/scan1/old1", {{"y", "gone.mov"}});
    // ADD_FAILURE records the failure and carries on, so the status checks after the block still
    // run.
    ADD_FAILURE() << "no error";
  } catch (const FileRestoredFromDeletedError& e) {
    EXPECT_STREQ(e.what(), "File restored from deleted.");
  }
  // The restore is already stored when the error is thrown. The two records go back to different
  // states: the set to ACTIVE, the file to CLOSED.
  EXPECT_EQ(cloud_record("file_sets", "id", OLD1)["status"], "ACTIVE");
  EXPECT_EQ(cloud_record("files", "name", "gone.mov")["status"], "CLOSED");
}

TEST_F(TransfersArchivedFileSets, ArchivedSetsMustLieWhereTheRestoreGoes) {
  // OLD1 and OLD2 are valid choices. ELSEWHERE differs from OLD1 by its storage alone, and PLAIN
  // by its ACTIVE status, so each shows one filter at work.
  fake_->seed({{"file_sets", json::array({file_set(OLD1, "scan1/old1", {{"status", "ARCHIVED"}}),
                                          file_set(OLD2, "scan1/old2", {{"status", "ARCHIVED"}}),
                                          file_set(ELSEWHERE, "scan1/old1",
                                                   {{"status", "ARCHIVED"}, {"storage_id", HELPER_REMOTE_STORAGE}}),
                                          file_set(PLAIN, "scan1/old1", {})})}});
  struct Case {
    std::string name, file_set_id;
    // An absent value switches the test off, whereas an empty destination string is still compared
    // and matches no set here.
    std::optional<std::string> destination, collection_storage;
    std::vector<std::string> asset_paths;
    bool found;
  };
  const std::string missing = "0b1c2d3e-0000-4000-8000-00000000acff";
  // A trailing slash does not matter: "scan1/old1/" matches base_dir "scan1/old1". With collection
  // paths, one equal entry is enough, so {"scan1/x", "scan1/old1"} accepts OLD1 and {"scan1/x"}
  // alone rejects it.
  const std::vector<Case> cases = {
      {"no tests", OLD1, std::nullopt, std::nullopt, {}, true},
      {"same folder", OLD1, "scan1/old1/", std::nullopt, {}, true},
      {"new folder", OLD1, "scan1/other", std::nullopt, {}, false},
      {"empty folder counts", OLD1, "", std::nullopt, {}, false},
      {"collection on another storage", OLD1, std::nullopt, HELPER_REMOTE_STORAGE, {}, false},
      {"set on another storage", ELSEWHERE, std::nullopt, std::nullopt, {}, false},
      {"among the collection paths", OLD1, std::nullopt, HELPER_STORAGE, {"scan1/x", "scan1/old1"}, true},
      {"outside the collection paths", OLD1, std::nullopt, HELPER_STORAGE, {"scan1/x"}, false},
      {"unknown set", missing, std::nullopt, std::nullopt, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = transfers::get_archived_file_set(*api_, c.destination, ARCHIVED_ASSET, c.file_set_id, c.collection_storage,
                                                HELPER_STORAGE, c.asset_paths);
    EXPECT_EQ(set.has_value(), c.found);
    if (set) EXPECT_EQ((*set)["id"], c.file_set_id);
  }

  // Keeps the order of the sets, so the comparisons below check ranking as well as membership.
  auto ids = [](const std::vector<json>& sets) {
    std::vector<std::string> out;
    for (const auto& s : sets) out.push_back(s["id"]);
    return out;
  };
  // Only ARCHIVED sets of this storage; asset paths alone restrict the folder.
  EXPECT_EQ(ids(transfers::get_archived_file_sets(*api_, ARCHIVED_ASSET, ARCHIVED_FORMAT, {}, std::nullopt, HELPER_STORAGE, std::nullopt)),
            (std::vector<std::string>{OLD1, OLD2}));
  EXPECT_EQ(ids(transfers::get_archived_file_sets(*api_, ARCHIVED_ASSET, ARCHIVED_FORMAT, {"scan1/old2"}, std::nullopt, HELPER_STORAGE,
                                                  std::nullopt)),
            (std::vector<std::string>{OLD2}));
  // The source's own archive set comes first, and again in the listing.
  EXPECT_EQ(ids(transfers::gather_archived_file_sets(*api_, {{"archive_file_set_id", OLD2}}, ARCHIVED_ASSET, ARCHIVED_FORMAT, {},
                                                     std::nullopt, HELPER_STORAGE, std::nullopt)),
            (std::vector<std::string>{OLD2, OLD1, OLD2}));
}

TEST_F(TransfersArchivedFileSets, TheFirstCandidateWithoutConflictIsPicked) {
  FileSetTransfer transfer(*api_, settings(), {{"destination_directory_path", "scan1"}});
  // The candidates are handed over directly and not seeded. Their order is the order of
  // preference, and their names matter once a single file is restored.
  const std::vector<json> candidates = {file_set(OLD1, "scan1/old1", {{"name", "one.mov"}}),
                                        file_set(OLD2, "scan1/old2", {{"name", "two.mov"}})};
  const json names = json::array({{{"name", "clip.mov"}}, {{"name", "more.mov"}}});
  // One taken name rules out a whole candidate: clip.mov exists in old1, so OLD1 is passed over
  // even though more.mov is free there.
  std::ofstream(mount_ + "/scan1/old1/clip.mov") << "x";
  auto picked = transfers::pick_archived_file_set_to_restore(ARCHIVED_ASSET, mount_, std::nullopt, names, transfer, candidates);
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["id"], OLD2);

  // Now old1 holds clip.mov and old2 holds more.mov, so no candidate is left and the result is
  // empty.
  std::ofstream(mount_ + "/scan1/old2/more.mov") << "x";
  EXPECT_FALSE(transfers::pick_archived_file_set_to_restore(ARCHIVED_ASSET, mount_, std::nullopt, names, transfer, candidates));

  // One file under another set name is checked under the candidate's name.
  std::ofstream(mount_ + "/scan1/old1/one.mov") << "x";
  const json single = json::array({{{"name", "new.mov"}}});
  // With a set name given, new.mov is looked for as one.mov in old1, which exists, and as two.mov
  // in old2, which does not, so OLD2 is picked.
  picked = transfers::pick_archived_file_set_to_restore(ARCHIVED_ASSET, mount_, std::string("renamed"), single, transfer,
                                                        candidates);
  ASSERT_TRUE(picked);
  EXPECT_EQ((*picked)["id"], OLD2);
  // Without a set name the file keeps its own name. No new.mov exists in old1, so OLD1 wins
  // although one.mov is there.
  EXPECT_EQ((*transfers::pick_archived_file_set_to_restore(ARCHIVED_ASSET, mount_, std::nullopt, single, transfer, candidates))["id"],
            OLD1);
}

}  // namespace
}  // namespace tsg
