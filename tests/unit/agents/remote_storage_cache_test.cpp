/*
 * Tests how an agent looks up its remote storage record in the cloud fake: how long a record is
 * reused, what comes back when the cloud has none, and which decisions are drawn from it. The
 * fixture puts a plain number in place of the memory cache's clock, so a test moves time by adding
 * to `now`. A test seeds a record, sets the agent's remote_storage_id and calls the lookup; the
 * requests the fake received tell a cached answer from a fresh one. Cached entries can outlive a
 * test, so those of the two shared ids are cleared before and after it.
 */
#include "agents/remote_storage_cache.h"

#include "agents/helpers_fixture.h"

#include "db/shared_cache.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

const std::string kRemoteId = "3b9f8e52-8a40-11ee-b9d1-0242ac120002";
const std::string kOtherId = "4c1a9f63-8a40-11ee-b9d1-0242ac120002";

class RemoteStorageTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    // Only the two shared ids are cleared. A test that needs more storages should use ids found
    // nowhere else, as UuidInRemoteFilenameTable does.
    for (const auto& id : {kRemoteId, kOtherId}) utils::clear_memory_cache(remote_storage_cache_key(id));
    // The lambda holds `this`, so TearDown must put the previous clock back before the fixture is
    // destroyed.
    previous_clock = utils::set_memory_cache_clock([this] { return now; });
  }
  void TearDown() override {
    utils::set_memory_cache_clock(previous_clock);
    for (const auto& id : {kRemoteId, kOtherId}) utils::clear_memory_cache(remote_storage_cache_key(id));
    AgentCloudTest::TearDown();
  }
  // Seeding an id a second time replaces its record, which the caching test uses to change the
  // name behind the cache's back.
  void seed_storage(const std::string& id, const std::string& method, const json& settings,
                    const std::string& name = "bucket") {
    fake_->seed({{"storages", json::array({{{"id", id},
                                             {"method", method},
                                             {"purpose", "FILES"},
                                             {"name", name},
                                             {"settings", settings}}})}});
  }
  // The trailing $ ends the pattern at the storage's own path, so requests for longer paths below
  // it are not counted.
  size_t reads(const std::string& id) { return fake_->requests("files/v1/storages/" + id + "/$").size(); }

  double now = 1000;
  utils::MemoryCacheClock previous_clock;
};

// The record is read at 1000. At 1899 its age is 899 and the cached one is returned; at 1900 the
// age is exactly 900 and the cloud is asked again.
TEST_F(RemoteStorageTest, RecordIsKeptFor900SecondsThenReadAgain) {
  Agent& agent = make_agent();
  agent.remote_storage_id = kRemoteId;
  seed_storage(kRemoteId, "S3", {{"add_uuid_to_filenames", false}}, "first");

  EXPECT_EQ(agent::remote_storage(agent).value("name", ""), "first");
  seed_storage(kRemoteId, "S3", {{"add_uuid_to_filenames", false}}, "second");
  now += 899;
  EXPECT_EQ(agent::remote_storage(agent).value("name", ""), "first");
  // The method comes from the same cached record, so the count stays at one request.
  EXPECT_EQ(remote_storage_method(agent), "S3");
  EXPECT_EQ(reads(kRemoteId), 1u);

  now += 1;
  EXPECT_EQ(agent::remote_storage(agent).value("name", ""), "second");
  EXPECT_EQ(remote_storage_settings(agent), json({{"add_uuid_to_filenames", false}}));
  EXPECT_EQ(reads(kRemoteId), 2u);

  // Gone from the cloud once the cache ran out: the last record read, with a warning.
  now += 900;
  fake_->add_fault({{"method", "GET"}, {"path", "storages/" + kRemoteId + "/$"}, {"status", 404}});
  EXPECT_EQ(agent::remote_storage(agent).value("name", ""), "second");
  EXPECT_TRUE(sink->contains("Specified remote storage does not exist " + kRemoteId + "!"));
}

TEST_F(RemoteStorageTest, MissingOrUnknownStorage) {
  Agent& agent = make_agent();
  try {
    agent::remote_storage(agent);
    FAIL() << "no error without a remote storage id";
  } catch (const APIException& e) {
    EXPECT_STREQ(e.what(), "Upload Storage is not set!");
  }
  EXPECT_TRUE(sink->contains("Upload Storage is not set!"));

  // Never read: a 404 gives null; other errors pass on.
  agent.remote_storage_id = kOtherId;
  EXPECT_TRUE(agent::remote_storage(agent).is_null());
  fake_->add_fault({{"method", "GET"}, {"path", "storages/" + kOtherId + "/$"}, {"status", 503}, {"times", 10}});
  // The throw also shows that the null from the call before was not cached: this call went to the
  // cloud again.
  EXPECT_THROW(agent::remote_storage(agent), APIException);
}

TEST_F(RemoteStorageTest, FilesStorageIsTheRemoteOneElseTheMatchingOne) {
  Agent& agent = make_agent();
  seed_storage(kRemoteId, "S3", json::object(), "matching");
  seed_storage(kOtherId, "B2", json::object(), "configured");
  fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                                          {"name", "gateway"}, {"settings", json::object()}}})}});
  // All three seeded records have the purpose FILES. Without an id the S3 one is chosen; with an
  // id, the record of that id wins.
  EXPECT_EQ(fetch_remote_files_storage(agent).value("name", ""), "matching");
  agent.remote_storage_id = kOtherId;
  EXPECT_EQ(fetch_remote_files_storage(agent).value("name", ""), "configured");
}

TEST_F(RemoteStorageTest, UuidInRemoteFilenameTable) {
  seed_storage(kRemoteId, "S3", {{"add_uuid_to_filenames", false}});
  seed_storage(kOtherId, "FILE", {{"add_uuid_to_filenames", true}});
  const std::string b2 = "5d2b0a74-8a40-11ee-b9d1-0242ac120002";
  const std::string plain = "6e3c1b85-8a40-11ee-b9d1-0242ac120002";
  const std::string gone = "7f4d2c96-8a40-11ee-b9d1-0242ac120002";
  seed_storage(b2, "B2", {{"add_uuid_to_filenames", false}});
  seed_storage(plain, "AZURE", json::object());
  // The rows follow the order in which the settings decide: configuration off ends the question,
  // then the given value, then the destination's method and setting, or the remote storage's
  // setting when there is no destination. kOtherId has the setting on, yet gives false because its
  // method is FILE.
  struct Case {
    const char* name;
    bool configured;
    std::optional<bool> given;
    std::optional<std::string> destination;
    bool expected;
  };
  const Case cases[] = {
      {"configuration off wins over the given setting", false, true, std::nullopt, false},
      {"configuration off wins over the storage", false, std::nullopt, plain, false},
      {"given setting", true, false, plain, false},
      {"remote storage setting", true, std::nullopt, std::nullopt, false},
      {"destination that is the remote storage", true, std::nullopt, kRemoteId, false},
      {"destination of method FILE", true, std::nullopt, kOtherId, false},
      {"destination setting", true, std::nullopt, b2, false},
      {"destination without the setting", true, std::nullopt, plain, true},
      {"unknown destination: configuration alone", true, std::nullopt, gone, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent& agent = make_agent();
    agent.remote_storage_id = kRemoteId;
    agent.config->auto_generate_filename_for_remote_upload = c.configured;
    EXPECT_EQ(should_add_uuid_to_remote_filename(agent, c.given, c.destination), c.expected);
  }
  // No record was seeded for `gone`, so its lookup finds nothing, logs this line and leaves the
  // decision to the configuration.
  EXPECT_TRUE(sink->contains("Specified remote storage does not exist " + gone + "!"));
}

}  // namespace
