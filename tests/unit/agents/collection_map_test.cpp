/*
 * Checks how an agent queues work that keeps cloud collections in step with its folders: requests
 * to map a file or folder, and requests to delete what mirrored it. The tests build file records
 * in memory, pass them to the agent functions, then read the queue tables and the log sink. Both
 * queues must take a repeated request without adding a row, and folders that lead to a scan folder
 * get special treatment.
 */
#include "agents/collection_mapper/records.h"
#include "agents/collections.h"
#include "agents/records.h"

#include "agents/helpers_fixture.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

class CollectionMapTest : public AgentHelpersTest {
 protected:
  static FileModel record(const std::string& directory_path, const std::string& filename,
                          const std::string& type = "FILE") {
    FileModel f;
    f.directory_path = directory_path;
    f.filename = filename;
    f.file_type = type;
    return f;
  }
  std::vector<CollectionMapRequestModel> requests() { return db.select<CollectionMapRequestModel>(""); }
};

TEST_F(CollectionMapTest, BelongsToScanDirectoryPathTable) {
  Agent& agent = make();
  agent.mounted_scan_directories = {mnt() + "/a/b"};
  struct Case {
    FileModel file;
    bool expected;
  };
  // With the scan folder a/b, the folders a and a/b lie on the path to it. The folder a/b/c lies
  // below it, x beside it, and the last record has the right path but is a file.
  const Case cases[] = {
      {record("", "a", "DIRECTORY"), true},
      {record("a", "b", "DIRECTORY"), true},
      {record("a/b", "c", "DIRECTORY"), false},
      {record("", "x", "DIRECTORY"), false},
      {record("", "a", "FILE"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.str());
    EXPECT_EQ(belongs_to_scan_directory_path(agent, c.file), c.expected);
  }
}

TEST_F(CollectionMapTest, MapRequestsAreQueuedOnceForMappableRecords) {
  Agent& agent = make();
  agent.allow_access_outside_scan_directories = true;
  agent.enable_collection_directory_mapping = true;
  agent.enable_directory_assets = true;

  FileModel file = record("a/b", "clip.mov");
  file.asset_id = Uuid::generate_random();
  // Asked twice on purpose: the second call must not add a second row.
  request_collection_map(agent, file);
  request_collection_map(agent, file);
  FileModel folder = record("a/b", "c", "DIRECTORY");
  request_collection_map(agent, folder, false, false);
  FileModel top = record("", "a", "DIRECTORY");
  request_collection_map(agent, top, false, false);
  // Neither this file, which has no asset id, nor the next one, which is content of a directory
  // asset, may be queued. That leaves three rows: clip.mov, a/b/c and a.
  FileModel no_asset = record("a", "new.mov");
  request_collection_map(agent, no_asset, false, false);
  FileModel member = record("a", "part.mov");
  member.asset_id = Uuid::generate_random();
  member.directory_asset_content = true;
  request_collection_map(agent, member, false, false);

  auto rows = requests();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].filename, "clip.mov");
  // The call with default arguments gets 10000. Those passing false, false get the number of
  // folders above the record: 2 for a/b/c, 0 for a.
  EXPECT_EQ(rows[0].system_priority, 10000);
  EXPECT_EQ(rows[1].system_priority, 2);
  EXPECT_EQ(rows[2].system_priority, 0);
  EXPECT_TRUE(file_row("a/b", "clip.mov")) << "the record is saved";
  EXPECT_FALSE(file_row("a/b", "c"));

  // Mapping off: nothing queued.
  db.execute("DELETE FROM collectionmaprequestmodel");
  // The same file was accepted above, so the flag alone makes the difference.
  agent.enable_collection_directory_mapping = false;
  request_collection_map(agent, file);
  EXPECT_TRUE(requests().empty());
}

TEST_F(CollectionMapTest, DeletionOfTheMirroredCollections) {
  Agent& agent = make();
  agent.mounted_scan_directories = {mnt() + "/a/b"};
  const Uuid root = Uuid::generate_random();
  const Uuid by_path = Uuid::generate_random();
  const Uuid own = Uuid::generate_random();
  const Uuid previous = Uuid::generate_random();
  auto add_collection = [&](const Uuid& id, const std::string& external_id) {
    CollectionModel row;
    row.collection_id = id;
    row.external_id = external_id;
    row.local_storage_id = Uuid(HELPER_STORAGE_ID);
    db.atomic_save(row);
  };
  // The root's external id has no path part, while a folder's also holds the root's id. The
  // folder's collection can thus be found from its path, without an id in the file record.
  add_collection(root, mapper::get_collection_external_id(HELPER_STORAGE_ID));
  add_collection(by_path, mapper::get_collection_external_id(HELPER_STORAGE_ID, root.str(), "x/y"));

  // A file is content of its folder's collection.
  FileModel file = record("x/y", "clip.mov");
  file.asset_id = Uuid::generate_random();
  file.collection_id = own;
  file.previous_collection_id = previous;
  // The order is the current collection, the previous one, then the one found by path, which for a
  // file is that of its folder x/y.
  EXPECT_EQ(get_file_map_collection_ids(agent, file),
            (std::vector<std::string>{own.str(), previous.str(), by_path.str()}));
  schedule_collection_deletion(agent, file);
  auto rows = db.select<DeleteCollectionModel>("");
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    // For a file the request concerns its entry in the collection; for a folder, further down, the
    // flag is false and the collection itself is meant.
    EXPECT_TRUE(row.delete_collection_content);
    EXPECT_EQ(row.asset_id, file.asset_id);
    EXPECT_EQ(row.system_priority, 10000);
  }
  // Queued again: the rows stay as they are.
  schedule_collection_deletion(agent, file);
  EXPECT_EQ(db.select<DeleteCollectionModel>("").size(), 3u);
  EXPECT_TRUE(sink->contains("x/y/clip.mov:" + own.str() + ":Collection deletion already scheduled"));

  // The folder x/y is the collection found by its path.
  db.execute("DELETE FROM deletecollectionmodel");
  // This record carries no collection ids, so the external id built from x/y is the only way to a
  // match.
  schedule_collection_deletion(agent, record("x", "y", "DIRECTORY"));
  rows = db.select<DeleteCollectionModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].collection_id, by_path);
  EXPECT_FALSE(rows[0].delete_collection_content);

  // A folder that holds a scan folder is left to the user.
  db.execute("DELETE FROM deletecollectionmodel");
  // The scan folder a/b lies inside a. Although the record has a collection id, nothing may be
  // queued and only a log message tells the user.
  FileModel holder = record("", "a", "DIRECTORY");
  holder.collection_id = own;
  schedule_collection_deletion(agent, holder);
  EXPECT_TRUE(db.select<DeleteCollectionModel>("").empty());
  EXPECT_TRUE(sink->contains("Manual collection deletion required for path \"" + mnt() + "/a\""));
}

}  // namespace
