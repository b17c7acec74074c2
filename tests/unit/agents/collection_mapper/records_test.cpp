/*
 * Drives the functions that queue collection map requests and collection deletions, and those that
 * keep the local collection rows, against a test database. Two tests check external ids and system
 * priorities as plain values; the others call the queueing functions and read the resulting rows
 * back. File records live in db_files, while requests, deletions and collections are read from db,
 * so a test that needs a record to be found by a query saves it first. Rows are read in id order
 * where a test relies on which one was queued first.
 */
#include "agents/collection_mapper/records.h"

#include <thread>

#include "agents/helpers_fixture.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::agent::mapper;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

// Builds a record in memory only; nothing is saved. A DIRECTORY never gets an asset, whatever
// with_asset says, and each FILE gets a fresh random one, so two calls never share an asset.
FileModel entry(const std::string& directory_path, const std::string& filename, const std::string& type = "FILE",
                bool with_asset = true) {
  FileModel f;
  f.directory_path = directory_path;
  f.filename = filename;
  f.file_type = type;
  if (with_asset && type == "FILE") f.asset_id = Uuid::generate_random();
  return f;
}

TEST(CollectionExternalIdTable, JoinsStorageRootAndPath) {
  struct Case {
    std::optional<std::string> root;
    std::string path;
    std::string expected;
  };
  // An absent root and an empty root differ from an empty path: nullopt adds no part at all, while
  // an empty path still leaves its separator. With root "r/" and path "a", the root already ends
  // in a separator, so the result is "sid/r/a" and not "sid/r//a".
  const Case cases[] = {
      {std::nullopt, "", "sid/"},    // the root collection's own
      {"r", "", "sid/r/"},           // an empty part still adds a separator
      {"r", "a/b", "sid/r/a/b"},     // a/b
      {"/r", "//a/b", "sid/r/a/b"},  // leading separators of later parts dropped
      {"", "a", "sid/a"},            // an empty root part
      {"r/", "a", "sid/r/a"},        // a part ending in the separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(get_collection_external_id("sid", c.root, c.path), c.expected);
  }
}

TEST(CollectionSystemPriority, FoldersByDepthFilesLast) {
  // A folder's number is the count of parts in its directory_path: "" gives 0, "a" gives 1 and
  // "a/b" gives 2, so a parent ranks below its children. The file in "a/b" gets 10000 instead of
  // 2.
  EXPECT_EQ(get_collection_ingest_system_priority(entry("", "a", "DIRECTORY")), 0);
  EXPECT_EQ(get_collection_ingest_system_priority(entry("a", "b", "DIRECTORY")), 1);
  EXPECT_EQ(get_collection_ingest_system_priority(entry("a/b", "c", "DIRECTORY")), 2);
  EXPECT_EQ(get_collection_ingest_system_priority(entry("a/b", "c.mov")), 10000);
}

class CollectionQueueTest : public AgentHelpersTest {
 protected:
  void SetUp() override {
    AgentHelpersTest::SetUp();
    make();
  }
  // Reads the queue in id order, which lets a test take rows[0] as the request that was queued
  // first.
  std::vector<CollectionMapRequestModel> requests() { return db.select<CollectionMapRequestModel>("ORDER BY \"id\""); }
};

// A user's re-map of a folder that is queued already raises its priority and
// gives it the job, with the single form as with the bulk form.
TEST_F(CollectionQueueTest, AQueuedRequestIsRaisedAndTakesTheJob) {
  FileModel a = entry("", "a", "DIRECTORY");
  request_collection_map(a);
  request_collection_map(a, std::string("job-1"), 7);
  // Priority and job change together or not at all: 6 is below the queued 7, so job-2 is not
  // recorded either.
  request_collection_map(a, std::string("job-2"), 6);  // lower: left as it is
  auto rows = requests();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].priority, 7);
  EXPECT_EQ(rows[0].job_id, "job-1");
  EXPECT_EQ(rows[0].system_priority, 0);

  std::vector<FileModel> batch;
  for (int i = 0; i < 250; ++i) batch.push_back(entry("a", "f" + std::to_string(i) + ".mov"));
  batch.push_back(entry("a", "b", "DIRECTORY"));
  batch.push_back(entry("a", "no_asset.mov", "FILE", false));
  batch.push_back(a);
  // The batch holds 253 entries: 250 files, folder b, the file without an asset and folder a. The
  // file without an asset is dropped and a meets its queued row, which leaves 252 rows. Since 9 is
  // above 7, that old row is raised as well and every row ends with the same priority and job.
  request_collection_map_bulk(batch, std::string("job-3"), 9);
  rows = requests();
  ASSERT_EQ(rows.size(), 252u) << "250 files, the new folder and the queued one";
  for (const auto& row : rows) {
    EXPECT_EQ(row.priority, 9) << row.str();
    EXPECT_EQ(row.job_id, "job-3") << row.str();
    EXPECT_NE(row.filename, "no_asset.mov");
  }
  EXPECT_EQ(rows[0].filename, "a") << "the queued request kept its row";
}

TEST_F(CollectionQueueTest, AFileWithoutAssetIsNeverQueued) {
  // Neither form raises for such a file; both leave the queue empty.
  request_collection_map(entry("a", "x.mov", "FILE", false));
  request_collection_map_bulk({entry("a", "y.mov", "FILE", false)});
  EXPECT_TRUE(requests().empty());
}

// Two connections (threads) queue the same records at once: each key is
// queued once, and the losers of a race are logged, not raised.
TEST_F(CollectionQueueTest, RacingWritersQueueEachRequestOnce) {
  std::vector<FileModel> batch;
  // The records are built once and shared, so all writers compete for the same 300 keys. Three
  // writers with three bulk rounds and one single pass each offer 3600 requests for them.
  for (int i = 0; i < 300; ++i) batch.push_back(entry("race", "f" + std::to_string(i) + ".mov"));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&] {
      // The exception has to be caught inside the thread, since one that leaves a thread function
      // ends the whole process. The counter is atomic because several writers may raise it at
      // once.
      try {
        for (int round = 0; round < 3; ++round) request_collection_map_bulk(batch);
        for (const auto& f : batch) request_collection_map(f);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  // The threads hold references to batch and failures, so they must end before the results are
  // read and the locals go away.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(requests().size(), 300u);
}

TEST_F(CollectionQueueTest, DeletionRowsAndTheirCancellation) {
  const Uuid own = Uuid::generate_random();
  const Uuid previous = Uuid::generate_random();
  FileModel f = add_file("x", "clip.mov");
  f.asset_id = Uuid::generate_random();
  // With both its own and a previous collection set, one file stands for two deletions.
  f.collection_id = own;
  f.previous_collection_id = previous;
  db_files.atomic_save(f);
  // This folder is deliberately not saved in db_files; the cancellation further down depends on
  // its record being missing.
  FileModel d = entry("", "x", "DIRECTORY");
  d.collection_id = Uuid::generate_random();

  // The return value lists the collection ids queued by this call, so a repeated call returns an
  // empty list.
  EXPECT_EQ(schedule_collection_deletion(f), f.map_collection_ids());
  EXPECT_EQ(f.map_collection_ids().size(), 2u);
  EXPECT_TRUE(schedule_collection_deletion(f).empty()) << "queued already";
  EXPECT_EQ(schedule_collection_deletion(d).size(), 1u);
  // Without a collection id there is nothing to delete, and no row is written.
  EXPECT_TRUE(schedule_collection_deletion(entry("", "none", "DIRECTORY")).empty());
  auto rows = db.select<DeleteCollectionModel>("ORDER BY \"id\"");
  ASSERT_EQ(rows.size(), 3u);
  // Rows 0 and 1 belong to the file and row 2 to the folder. Only the file's row asks for the
  // content to be deleted too, and the priorities follow the same rule as map requests: 10000 for
  // a file, 0 for a top folder.
  EXPECT_TRUE(rows[0].delete_collection_content);
  EXPECT_EQ(rows[0].asset_id, f.asset_id);
  EXPECT_EQ(rows[0].system_priority, 10000);
  EXPECT_FALSE(rows[2].delete_collection_content);
  EXPECT_EQ(rows[2].system_priority, 0);

  // The folder has no record: its row stays. The file's row of its own
  // collection goes; the row of its previous collection stays.
  delete_scheduled_collection_deletions(d);
  EXPECT_TRUE(sink->contains("x:File not found"));
  delete_scheduled_collection_deletions(f);
  rows = db.select<DeleteCollectionModel>("ORDER BY \"id\"");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].collection_id, previous);
  EXPECT_EQ(rows[1].collection_id, *d.collection_id);

  // This form takes the collection id itself and needs no file record, so it removes the folder's
  // row that the call above left in place. The previous collection's row remains.
  deleted_scheduled_collection_deletion(d.collection_id->str());
  EXPECT_EQ(db.select<DeleteCollectionModel>("").size(), 1u);
}

TEST_F(CollectionQueueTest, ForgettingACollectionMovesItsRecordsToPreviousAndRequeuesThem) {
  const Uuid id = Uuid::generate_random();
  create_or_update_collection_model(id.str(), std::nullopt, "sid/r/a", HELPER_STORAGE_ID);
  // The row exists by now, so plain creation reports false instead of adding a second one.
  EXPECT_FALSE(create_collection_model(id.str(), std::nullopt, "sid/r/a", HELPER_STORAGE_ID));
  EXPECT_EQ(get_local_collections_by_external_id("sid", std::string("r"), "a"), (std::vector<std::string>{id.str()}));
  FileModel folder_row = entry("", "a", "DIRECTORY");
  folder_row.collection_id = id;
  folder_row.collection_created_at = utc_now();
  db_files.atomic_save(folder_row);
  FileModel file_row = add_file("a", "c.mov");
  // The asset is needed for the count at the end: a file without one would not be queued again.
  file_row.asset_id = Uuid::generate_random();
  file_row.collection_id = id;
  db_files.atomic_save(file_row);
  // With a page size of one, the two records come from separate pages, so a lookup that stopped
  // after its first page would return one.
  EXPECT_EQ(get_files_by_collection_id(id.str(), 1).size(), 2u) << "read in pages of one";

  remove_collection_map(id.str(), true);

  EXPECT_FALSE(collection_model_exists(id.str()));
  EXPECT_TRUE(get_files_by_collection_id(id.str()).empty());
  // The record is read again by its primary id because folder_row still holds the values from
  // before the removal.
  auto row = db_files.get_by_id<FileModel>(folder_row.id);
  EXPECT_FALSE(row->collection_id);
  EXPECT_FALSE(row->collection_created_at);
  EXPECT_EQ(row->previous_collection_id, id);
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(CollectionQueueTest, ParentChainsOfLocalRowsEndAtACycle) {
  const Uuid a = Uuid::generate_random(), b = Uuid::generate_random(), c = Uuid::generate_random();
  create_or_update_collection_model(a.str(), b.str(), "x", std::nullopt);
  create_or_update_collection_model(b.str(), c.str(), "y", std::nullopt);
  create_or_update_collection_model(c.str(), a.str(), "z", std::nullopt);
  // The walk goes a, b, c and back to a, whose parent b is already listed, so it stops there. The
  // starting id is therefore part of the result when the chain is a cycle.
  EXPECT_EQ(query_collection_parent_ids(a.str()), (std::vector<std::string>{b.str(), c.str(), a.str()}));
  json record = {{"id", a.str()}, {"parent_id", b.str()}, {"parents", json::array({b.str(), "p2"})}};
  // The remote parents come first in their own order, then the local chain adds what is new: b is
  // skipped as a duplicate, c and a are appended.
  EXPECT_EQ(unite_local_and_remote_parent_ids(record), (std::vector<std::string>{b.str(), "p2", c.str(), a.str()}));
}

TEST_F(CollectionQueueTest, OtherFilesOfTheSameAssetKeepTheContent) {
  const Uuid collection = Uuid::generate_random();
  const Uuid asset = Uuid::generate_random();
  FileModel one = add_file("a", "one.mov");
  one.asset_id = asset;
  one.collection_id = collection;
  db_files.atomic_save(one);
  // The file passed in does not count as another user of its asset.
  EXPECT_FALSE(has_files_of_same_collection_and_asset(one, collection.str(), asset.str()));
  FileModel two = add_file("a", "two.mov");
  two.asset_id = asset;
  db_files.atomic_save(two);
  // No collection was assigned to the second record here; sharing the asset is enough to keep the
  // content. The logged list names both files, the one passed in included.
  EXPECT_TRUE(has_files_of_same_collection_and_asset(one, collection.str(), asset.str()));
  EXPECT_TRUE(sink->contains("Other files of same asset<" + asset.str() + "> found: \"a/one.mov\", \"a/two.mov\""));
}

}  // namespace
