/*
 * Checks how a local file record is tied to assets, formats, file sets and files in a fake cloud.
 * A test seeds an existing cloud file, places a second copy of it on disk with a local row, and
 * then registers that copy through create_single_file or copy_tarnel_file. The results are read
 * from both sides: the cloud tables and the ids written back to the local row. The last test uses
 * folders instead and follows a rediscovered one into the collection map queue.
 */
#include "agents/records.h"

#include "agents/helpers_fixture.h"

#include <fstream>

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

class FileCloudRecordsTest : public AgentCloudTest {
 protected:
  // An asset with an ORIGINAL format of one component and one file on the storage.
  json seed_original(const std::string& format_status = "ACTIVE", const std::string& archive_status = "NOT_ARCHIVED") {
    // The order is fixed by the ids: the format needs the asset, the file set needs both, and the
    // file needs all three.
    TarnelAPI& api = *agent_->API;
    json asset = api.create_asset("clip.mov");
    json metadata = {{"components", json::array({{{"name", "video"}, {"type", "VIDEO"}}})}};
    json format = api.create_format(asset["id"], metadata, "ORIGINAL");
    // The format is created first and its two statuses are then set by seeding under the same id,
    // so a test can choose a deleted or an already archived format.
    fake_->seed({{"formats", json::array({{{"id", format["id"]},
                                          {"status", format_status},
                                          {"archive_status", archive_status}}})}});
    json file_set = api.create_fileset(asset["id"], json::array(), format["id"], HELPER_STORAGE_ID, "old", "clip.mov");
    return api.create_file(asset["id"], file_set["id"], HELPER_STORAGE_ID, "clip.mov", "old", mnt() + "/old/clip.mov",
                           "clip.mov", "abc", false, format["id"].get<std::string>());
  }
  json cloud(const std::string& table, const std::string& id) {
    json state = fake_->state();
    // Works on a local copy of the state. A table that does not exist yields nothing to loop over,
    // and the result is then a JSON null.
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  size_t patches(const std::string& path_regex) {
    size_t n = 0;
    // The comparison adds 1 for a PATCH and 0 for other methods.
    for (const auto& r : fake_->requests(path_regex)) n += r.value("method", "") == "PATCH";
    return n;
  }
  FileModel new_copy() {
    std::filesystem::create_directories(dir / "mnt" / "new");
    // Ten bytes, which is the size the cloud record is expected to show later.
    std::ofstream(dir / "mnt" / "new" / "copy.mov") << "0123456789";
    FileModel f = add_file("new", "copy.mov");
    // The same checksum as the seeded file in "old", so the two stand for the same content at
    // different paths.
    f.checksum = "abc";
    db_files.atomic_save(f);
    return f;
  }
};

TEST_F(FileCloudRecordsTest, SingleFileCarriesTheRecordFacts) {
  Agent& agent = make_agent();
  json old = seed_original();
  FileModel f = new_copy();
  // create_single_file takes asset and format from the record, not from its arguments, so both are
  // copied from the seeded file first.
  f.asset_id = Uuid(old["asset_id"].get<std::string>());
  f.format_id = Uuid(old["format_id"].get<std::string>());
  json created = create_single_file(*agent.API, f, HELPER_STORAGE_ID, old["file_set_id"], true, agent.mount_point,
                                    std::nullopt, "CLOSED", old["version_id"].get<std::string>());
  json record = cloud("files", created["id"]);
  EXPECT_EQ(record["original_name"], "copy.mov");
  EXPECT_EQ(record["directory_path"], "new");
  EXPECT_EQ(record["status"], "CLOSED");
  EXPECT_EQ(record["checksum"], "abc");
  EXPECT_EQ(record["size"], 10);
  EXPECT_EQ(record["format_id"], old["format_id"]);
  EXPECT_EQ(record["version_id"], old["version_id"]);

  // Everything but the asset is still valid, so the exception can only come from the missing asset
  // id.
  FileModel bare = f;
  bare.asset_id.reset();
  EXPECT_THROW(create_single_file(*agent.API, bare, HELPER_STORAGE_ID, old["file_set_id"], false, agent.mount_point),
               std::invalid_argument);
}

TEST_F(FileCloudRecordsTest, CopyRegistersANewFileSetAndFile) {
  Agent& agent = make_agent();
  json old = seed_original();
  FileModel f = new_copy();

  ASSERT_TRUE(copy_tarnel_file(agent, old, f));

  // The row is read again from the database, since the test is about what was stored and not about
  // the object f.
  auto row = file_row("new", "copy.mov");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->asset_id->str(), old["asset_id"]);
  EXPECT_EQ(row->format_id->str(), old["format_id"]);
  ASSERT_TRUE(row->local_file_set_id);
  ASSERT_TRUE(row->local_file_id);
  json format = cloud("formats", old["format_id"]);
  // The seeded format has one component, so the expected list has one id. The row keeps that list
  // as JSON text, which is why it is parsed before comparing.
  json component_ids = json::array({format["components"][0]["id"]});
  EXPECT_EQ(json::parse(*row->component_ids), component_ids);
  json file_set = cloud("file_sets", row->local_file_set_id->str());
  // The file set's base directory is the path relative to the mount point, "new", without the
  // mount itself.
  EXPECT_EQ(file_set["base_dir"], "new");
  EXPECT_EQ(file_set["name"], "copy.mov");
  EXPECT_EQ(file_set["component_ids"], component_ids);
  json file = cloud("files", row->local_file_id->str());
  EXPECT_EQ(file["file_set_id"], file_set["id"]);
  EXPECT_EQ(file["original_name"], "copy.mov");
  EXPECT_EQ(file["name"], "copy.mov");
  // The copy gets a cloud file of its own beside the old one, within the same asset and format.
  EXPECT_NE(file["id"], old["id"]);
  EXPECT_EQ(patches("files/v1/assets/[^/]+/$"), 0u) << "not an archive: the asset is left alone";
}

TEST_F(FileCloudRecordsTest, ArchiveCopyArchivesFormatAndAsset) {
  for (std::string status : {"NOT_ARCHIVED", "ARCHIVED"}) {
    SCOPED_TRACE(status);
    // Each round needs its own request history: the PATCH from the first round would otherwise be
    // counted in the second, where none is expected.
    fake_->reset();
    Agent& agent = make_agent();
    agent.archive_scanned_files = true;
    json old = seed_original("ACTIVE", status);
    FileModel f = new_copy();
    ASSERT_TRUE(copy_tarnel_file(agent, old, f));
    EXPECT_EQ(cloud("formats", old["format_id"])["archive_status"], "ARCHIVED");
    EXPECT_EQ(cloud("assets", old["asset_id"])["archive_status"], "ARCHIVED");
    // A format that is already ARCHIVED is not patched again, so the counts are 1 for the first
    // status and 0 for the second. The asset ends up archived in both rounds.
    EXPECT_EQ(patches("formats/[^/]+/$"), status == "ARCHIVED" ? 0u : 1u);
    EXPECT_TRUE(cloud("file_sets", file_row("new", "copy.mov")->local_file_set_id->str())["is_archive"]);
    // Removes the row of this round, so the next new_copy starts without a record for the same
    // path.
    db_files.execute("DELETE FROM filemodel");
  }
}

TEST_F(FileCloudRecordsTest, MissingOrDeletedFormatIsNotCopied) {
  Agent& agent = make_agent();
  // The file and its file set stay intact; only the format they refer to is deleted.
  json old = seed_original("DELETED");
  FileModel f = new_copy();
  EXPECT_FALSE(copy_tarnel_file(agent, old, f));
  EXPECT_TRUE(sink->contains("Format<" + old["format_id"].get<std::string>() + "> is deleted! \"new/copy.mov\""));

  // The same cloud file with a random format id, which separates a format that is unknown from one
  // that is deleted. The two are logged differently, yet both return false.
  json unknown = old;
  unknown["format_id"] = Uuid::generate_random().str();
  EXPECT_FALSE(copy_tarnel_file(agent, unknown, f));
  EXPECT_TRUE(sink->contains("Format<" + unknown["format_id"].get<std::string>() + "> does not exist!"));
  EXPECT_FALSE(file_row("new", "copy.mov")->local_file_set_id);
  // The one file set is the seeded one. The format is thus checked before anything is created, and
  // a refused copy leaves no half-registered set behind.
  EXPECT_TRUE(fake_->state()["file_sets"].size() == 1u);
}

TEST_F(FileCloudRecordsTest, RediscoveredFolderIsQueuedForItsCollectionMap) {
  Agent& agent = make_agent();
  agent.enable_collection_directory_mapping = true;
  agent.allow_access_outside_scan_directories = true;
  std::filesystem::create_directories(dir / "mnt" / "day1" / "known");
  FileModel known = add_file("day1", "known");
  known.file_type = "DIRECTORY";
  db_files.atomic_save(known);
  // Only this folder gets a cloud record, and that is the difference between the two: the other
  // one has a local row alone.
  agent.API->create_folder(HELPER_STORAGE_ID, known, agent.mount_point);
  FileModel unknown = add_file("day1", "unknown");
  unknown.file_type = "DIRECTORY";
  db_files.atomic_save(unknown);

  // A folder found in the cloud counts as rediscovered and is queued as a side effect of the call.
  // For the unknown folder the result is false and no request is written, hence the single row
  // below.
  EXPECT_TRUE(possibly_rediscovered_file(agent, known));
  EXPECT_FALSE(possibly_rediscovered_file(agent, unknown));
  auto requests = db.select<CollectionMapRequestModel>("");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].filename, "known");
  EXPECT_EQ(requests[0].file_type, "DIRECTORY");
}

}  // namespace
