// Collection helpers against the cloud fake, with an injected clock.
#include "cloud/objects/collection.h"

#include "cloud/objects/helpers_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::TarnelHelpersTest;

// Tests the collection helpers that restore or delete and then poll for the result, look for
// deleted parents, and remember earlier answers. A test seeds a collection's status, plants faults
// that answer in place of the fake's own handling, and then counts requests, waits and log lines.
// The injected clock records each wait, so a poll of hundreds of seconds can be checked by its
// number of sleeps.
const std::string COLLECTION = "c0c0c0c0-0000-4000-8000-000000000001";
const std::string OTHER = "c0c0c0c0-0000-4000-8000-000000000002";

class TarnelCollection : public TarnelHelpersTest {
 protected:
  // Seeding the same id again changes its status, which the tests use to alter a collection
  // between two calls.
  void seed_collection(const std::string& id, const std::string& status) {
    fake_->seed({{"collections", json::array({{{"id", id}, {"title", "c"}, {"status", status}}})}});
  }
  size_t count(const std::string& method, const std::string& regex) { return requests(method, regex).size(); }
};

TEST_F(TarnelCollection, RestoreThatStaysDeletedGivesUpAfterTenRounds) {
  seed_collection(COLLECTION, "DELETED");
  // The service accepts the restore but the collection never comes back.
  fault("PUT", "collections/" + COLLECTION + "/restore/", 200, -1, json{{"id", COLLECTION}, {"status", "DELETED"}});

  // The planted PUT answer replaces the fake's own restore, so the stored record stays DELETED and
  // each read reports that.
  EXPECT_FALSE(tarnel::restore_collection_with_acknowledge(*api_, COLLECTION));

  // Each of the ten rounds sends one PUT and then reads the status up to 60 times with a wait of
  // one second after each, so 10 x 60 gives 600 reads and 600 sleeps.
  EXPECT_EQ(count("PUT", "restore/$"), 10u);
  EXPECT_EQ(count("GET", "collections/" + COLLECTION + "/$"), 600u);
  auto sleeps = time_.taken();
  EXPECT_EQ(sleeps.size(), 600u);
  EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](double s) { return s == 1.0; }));
  EXPECT_TRUE(sink_->contains(COLLECTION + ":Waiting for collection restore timeout reached!"));
}

TEST_F(TarnelCollection, RestoreEndsAtTheFirstStatusThatIsNotDeleted) {
  seed_collection(COLLECTION, "DELETED");
  fault("GET", "collections/" + COLLECTION + "/$", 200, 3, json{{"id", COLLECTION}, {"status", "DELETED"}});
  // Three reads are answered with DELETED and the fourth reaches the restored record. A wait
  // follows each DELETED read and none follows ACTIVE, hence three sleeps and a single PUT.
  EXPECT_TRUE(tarnel::restore_collection_with_acknowledge(*api_, COLLECTION));
  EXPECT_EQ(count("PUT", "restore/$"), 1u);
  EXPECT_EQ(time_.taken().size(), 3u);
  EXPECT_TRUE(sink_->contains(COLLECTION + ":3:New collection status ACTIVE"));
}

// A collection that vanishes during the poll means failure for a restore, since nothing came back,
// but success for a delete.
TEST_F(TarnelCollection, PurgeEndsRestoreAndDeleteDifferently) {
  seed_collection(COLLECTION, "DELETED");
  fault("GET", "collections/" + COLLECTION + "/$", 404);
  EXPECT_FALSE(tarnel::restore_collection_with_acknowledge(*api_, COLLECTION));
  fault("GET", "collections/" + COLLECTION + "/$", 404);
  EXPECT_TRUE(tarnel::delete_collection_with_acknowledge(*api_, COLLECTION));
  // Here the collection still exists, so the delete has to finish by status: the stored record
  // ends as DELETED instead of disappearing.
  seed_collection(COLLECTION, "ACTIVE");
  EXPECT_TRUE(tarnel::delete_collection_with_acknowledge(*api_, COLLECTION));
  EXPECT_EQ(state_record("collections", COLLECTION).value("status", ""), "DELETED");
  // A read failure other than 404 is raised.
  fault("GET", "collections/" + COLLECTION + "/$", 403);
  EXPECT_THROW(tarnel::restore_collection_with_acknowledge(*api_, COLLECTION), APIException);
}

TEST_F(TarnelCollection, DeletedParentsAreFoundAndTheirLocalDeletionsDropped) {
  seed_collection(COLLECTION, "ACTIVE");
  // Without parents there is nothing to look up, and the answer is false.
  EXPECT_FALSE(tarnel::contains_deleted_collections(*api_, {}));
  EXPECT_FALSE(tarnel::contains_deleted_collections(*api_, {COLLECTION}));

  // A local deletion still waiting for OTHER; once the service shows that this collection is gone,
  // the row has no purpose and must be removed.
  DeleteCollectionModel pending;
  pending.file_type = "DIRECTORY";
  pending.directory_path = "a";
  pending.filename = "b";
  pending.collection_id = Uuid(OTHER);
  db.atomic_save(pending);
  // OTHER is unknown to the service: searched, read alone, 404.
  EXPECT_TRUE(tarnel::contains_deleted_collections(*api_, {COLLECTION, OTHER}));
  EXPECT_TRUE(sink_->contains("Found deleted parent collection: " + OTHER));
  EXPECT_TRUE(db.select<DeleteCollectionModel>("").empty());

  // A parent that exists with status DELETED counts just like one that is unknown.
  seed_collection(COLLECTION, "DELETED");
  EXPECT_TRUE(tarnel::contains_deleted_collections(*api_, {COLLECTION}));
}

TEST_F(TarnelCollection, CachedAnswerIsKeptPerClientAndIds) {
  const std::string id = "c0c0c0c0-0000-4000-8000-0000000000aa";
  seed_collection(id, "ACTIVE");
  EXPECT_FALSE(tarnel::contains_deleted_collections_cached(*api_, {id}));
  seed_collection(id, "DELETED");
  EXPECT_FALSE(tarnel::contains_deleted_collections_cached(*api_, {id}));  // kept, never invalidated
  // Two calls but one search: the second answer came from the cache, which is why it missed the
  // new status.
  EXPECT_EQ(count("POST", "search/v1/search/"), 1u);
  // 128 other arguments push the first one out.
  for (int i = 0; i < 128; ++i)
    tarnel::contains_deleted_collections_cached(*api_, {fmt::format("c0c0c0c0-0000-4000-8000-{:012d}", 1000 + i)});
  // The loop used ids ending in 1000 to 1127, all different from this one. With its entry pushed
  // out, the answer is worked out again and now sees DELETED.
  EXPECT_TRUE(tarnel::contains_deleted_collections_cached(*api_, {id}));
}

TEST_F(TarnelCollection, DeletesTreat404AsDone) {
  tarnel::delete_collection(*api_, "", "a/b");
  EXPECT_TRUE(sink_->contains("a/b:Collection id missing. Skip collection deletion"));
  // This test seeds no collection, so the DELETE is answered with 404 and logged as already done.
  // The last argument is the path that begins the log line.
  tarnel::delete_collection(*api_, COLLECTION, "a/b");
  EXPECT_TRUE(sink_->contains("a/b:Collection <" + COLLECTION + "> already deleted"));
  tarnel::delete_collection_content(*api_, COLLECTION, "as-1", "a/b");
  EXPECT_TRUE(sink_->contains("a/b:Collection content <" + COLLECTION + ":as-1> already deleted"));
  // Unlike a 404, a refusal leaves the collection in place, so it must reach the caller.
  fault("DELETE", "collections/", 403);
  EXPECT_THROW(tarnel::delete_collection(*api_, COLLECTION, "a/b"), APIException);
}

}  // namespace
}  // namespace tsg
