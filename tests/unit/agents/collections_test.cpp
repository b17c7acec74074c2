/*
 * Runs the setup and lookup of the mount collection and the root collection below it against a
 * fake cloud. Each test prepares the cloud's collection table, the local rows or the agent's
 * settings, calls init_root_collection or a getter, and then compares the cloud's state with the
 * rows in collectionmodel. The result of init_root_collection tells whether a root collection was
 * created, and the recorded POST requests show that nothing was created beyond what was needed.
 * Request records are cleared before a second call so that the counts cover that call alone.
 */
#include "agents/collections.h"

#include "agents/helpers_fixture.h"
#include "cloud_fake_fixture.h"

#include "cloud/tarnel_api.h"
#include "platform/process_child.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

// The same form that an absent root path and an empty path give: the storage id followed by one
// separator.
const std::string kRootExternalId = HELPER_STORAGE_ID + "/";

class RootCollectionTest : public AgentCloudTest {
 protected:
  std::vector<json> cloud_collections() {
    std::vector<json> out;
    // A fake cloud without any collections has no such table, hence the empty default. The table
    // needs a name of its own because items() refers to it during the loop.
    json table = fake_->state().value("collections", json::object());
    for (auto& [key, value] : table.items()) out.push_back(value);
    return out;
  }
  // Matches ACTIVE collections only, so a deleted one with the same external id is passed over.
  // When nothing matches the result is a JSON null, which callers detect with is_object().
  json cloud_collection_with(const std::string& external_id) {
    for (const auto& c : cloud_collections())
      if (c.value("external_id", "") == external_id && c.value("status", "") == "ACTIVE") return c;
    return nullptr;
  }
  size_t posts() {
    size_t n = 0;
    // The closing $ keeps requests for a single collection, whose path goes on with an id, out of
    // the count.
    for (const auto& r : fake_->requests("assets/v1/collections/$"))
      if (r.value("method", "") == "POST") ++n;
    return n;
  }
  std::vector<CollectionModel> rows() { return db.select<CollectionModel>(""); }
  std::optional<CollectionModel> row_of(const std::string& id) {
    // Ids are compared in hex form, so the text id from the cloud is converted before the query.
    return db.select_first<CollectionModel>("WHERE \"collection_id\" = ?", Uuid(id).hex());
  }
};

TEST_F(RootCollectionTest, EmptyCloudGetsMountAndRootCollectionOnce) {
  struct Case {
    const char* name;
    std::optional<std::string> storage_name;
    std::string title;
  };
  // Without a name the title falls back to "storage_gateway_" plus the storage id; with one, the
  // name is used as it is.
  for (const Case& c : {Case{"storage without a name", std::nullopt, "storage_gateway_" + HELPER_STORAGE_ID},
                        Case{"named storage", "Edit bay", "Edit bay"}}) {
    SCOPED_TRACE(c.name);
    Agent& agent = make_agent();
    if (c.storage_name) agent.storage_data["name"] = *c.storage_name;

    EXPECT_TRUE(init_root_collection(agent));

    json mount = cloud_collection_with(MOUNT_COLLECTION_EXTERNAL_ID);
    json root = cloud_collection_with(kRootExternalId);
    ASSERT_TRUE(mount.is_object());
    ASSERT_TRUE(root.is_object());
    EXPECT_EQ(cloud_collections().size(), 2u);
    EXPECT_EQ(mount["title"], "Storage Gateways");
    EXPECT_TRUE(mount["parent_id"].is_null());
    // The mount collection belongs to no storage. A missing field and a null one both count as
    // that.
    EXPECT_TRUE(!mount.contains("storage_id") || mount["storage_id"].is_null()) << mount.dump();
    EXPECT_EQ(root["title"], c.title);
    EXPECT_EQ(root["parent_id"], mount["id"]);
    EXPECT_EQ(root["storage_id"], HELPER_STORAGE_ID);
    // Covers the creation of both collections: each POST must carry the flag as the text "False",
    // not as a JSON boolean.
    for (const auto& r : fake_->requests("assets/v1/collections/$")) {
      if (r.value("method", "") == "POST") {
        EXPECT_EQ(r["query"]["apply_default_acls"], "False");
      }
    }

    auto mount_row = row_of(mount["id"]);
    auto root_row = row_of(root["id"]);
    ASSERT_TRUE(mount_row);
    ASSERT_TRUE(root_row);
    EXPECT_EQ(mount_row->external_id, MOUNT_COLLECTION_EXTERNAL_ID);
    EXPECT_FALSE(mount_row->parent_id);
    EXPECT_FALSE(mount_row->local_storage_id);
    EXPECT_EQ(root_row->external_id, kRootExternalId);
    EXPECT_EQ(root_row->parent_id, Uuid(mount["id"].get<std::string>()));
    EXPECT_EQ(root_row->local_storage_id, Uuid(HELPER_STORAGE_ID));

    // From here on only the second initialization is counted. It must find both collections,
    // return false and send no POST.
    fake_->clear_requests();
    EXPECT_FALSE(init_root_collection(agent));
    EXPECT_EQ(posts(), 0u);
    EXPECT_EQ(cloud_collections().size(), 2u);
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(get_root_collection_id(agent), root["id"].get<std::string>());
    EXPECT_EQ(get_mount_collection_id(agent), mount["id"].get<std::string>());

    // Replaces the fixture by hand so the next case starts from an empty cloud and database. The
    // framework's own TearDown after the last case then meets a fixture that is set up.
    TearDown();
    SetUp();
  }
}

TEST_F(RootCollectionTest, DeletedRootCollectionIsForgottenAndCreatedAgain) {
  Agent& agent = make_agent();
  ASSERT_TRUE(init_root_collection(agent));
  const std::string old_id = cloud_collection_with(kRootExternalId)["id"];
  // Marks the collection as deleted in the cloud only; the local row still points at it until the
  // next lookup.
  fake_->seed({{"collections", json::array({{{"id", old_id}, {"status", "DELETED"}}})}});

  // The lookup has a side effect here: on finding the collection deleted, it also drops the local
  // row, which lets the next initialization create a new one.
  EXPECT_FALSE(get_root_collection(agent).is_object());
  EXPECT_TRUE(sink->contains("Root collection missing!"));
  EXPECT_FALSE(row_of(old_id)) << "the deleted collection's local row is dropped";

  fake_->clear_requests();
  EXPECT_TRUE(init_root_collection(agent));
  EXPECT_EQ(posts(), 1u) << "only the root collection is created again";
  json fresh = cloud_collection_with(kRootExternalId);
  ASSERT_TRUE(fresh.is_object());
  EXPECT_NE(fresh["id"], old_id);
  EXPECT_TRUE(row_of(fresh["id"]));
  // The mount's row was kept and the new root's row added, so there are two again.
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RootCollectionTest, RootCollectionWithoutLocalRowIsFoundUnderTheMountAndRecorded) {
  Agent& agent = make_agent();
  ASSERT_TRUE(init_root_collection(agent));
  const std::string root_id = cloud_collection_with(kRootExternalId)["id"];
  // Simulates a lost local database while the cloud keeps both collections. Initialization has to
  // find them there and write both rows again without a POST.
  db.execute("DELETE FROM \"collectionmodel\"");

  fake_->clear_requests();
  EXPECT_FALSE(init_root_collection(agent));
  EXPECT_EQ(posts(), 0u);
  EXPECT_TRUE(row_of(root_id));
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(RootCollectionTest, ConfiguredRootCollection) {
  const std::string configured = "c0c0c0c0-0000-4000-8000-0000000000aa";
  struct Case {
    const char* name;
    bool in_cloud;
  };
  // A configured id is only looked up. If the cloud knows it, initialization returns false; if
  // not, it ends in ProcessExit. Neither case creates a collection or writes a local row.
  for (const Case& c : {Case{"unknown to the cloud", false}, Case{"known to the cloud", true}}) {
    SCOPED_TRACE(c.name);
    if (c.in_cloud)
      fake_->seed({{"collections", json::array({{{"id", configured}, {"title", "mine"}, {"status", "ACTIVE"}}})}});
    Agent& agent = make_agent();
    agent.root_collection_id = configured;
    if (c.in_cloud) {
      EXPECT_FALSE(init_root_collection(agent));
    } else {
      try {
        init_root_collection(agent);
        ADD_FAILURE() << "expected the agent to stop";
      } catch (const utils::ProcessExit& e) {
        EXPECT_EQ(std::string(e.what()), "Specified root collection [" + configured + "] does not exists!");
      }
    }
    EXPECT_EQ(posts(), 0u) << "nothing is created for a configured root collection";
    EXPECT_TRUE(rows().empty());
    TearDown();
    SetUp();
  }
}

TEST_F(RootCollectionTest, ForbiddenMountCollectionStopsTheAgent) {
  Agent& agent = make_agent();
  ASSERT_TRUE(init_root_collection(agent));
  const std::string mount_id = cloud_collection_with(MOUNT_COLLECTION_EXTERNAL_ID)["id"];
  // The fault is set for two answers because two lookups follow.
  fake_->add_fault({{"method", "GET"}, {"path", "assets/v1/collections/" + mount_id + "/$"}, {"status", 403}, {"times", 2},
                    {"body", {{"errors", json::array({"forbidden"})}}}});
  // By default a refusal ends in ProcessExit; passing false hands the APIException to the caller
  // instead. Unlike a DELETED status, neither drops the local row.
  EXPECT_THROW(get_mount_collection_id(agent), utils::ProcessExit);
  EXPECT_THROW(get_mount_collection_id(agent, false), APIException);
  EXPECT_TRUE(row_of(mount_id)) << "a refusal is not a deletion";
}

TEST_F(RootCollectionTest, HelperHooksReachTheRootCollection) {
  make_agent();
  // ASSERT stops the test at an unset hook before the calls below would use it.
  ASSERT_TRUE(agent_hooks().init_root_collection);
  ASSERT_TRUE(agent_hooks().get_root_collection_id);
  EXPECT_TRUE(agent_hooks().init_root_collection(*agent_));
  EXPECT_EQ(agent_hooks().get_root_collection_id(*agent_), cloud_collection_with(kRootExternalId)["id"].get<std::string>());
}

}  // namespace
