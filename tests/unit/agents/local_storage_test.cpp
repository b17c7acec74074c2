// Creating the gateway's FILE storage in the cloud, with and without a
// transcoder, and a cloud error reported as false.
#include "agents/local_storage.h"

#include "cloud_fake_fixture.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
using tsg::TarnelAPI;
namespace agent = tsg::agent;
namespace logging = tsg::logging;

namespace {

class LocalStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-l0cal"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh();
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-l0cal");
    sink_ = std::make_shared<tsg::testing::CaptureSink>();
    logging::add_sink(sink_);
  }
  // Logging is shared by the process, so a sink left behind would go on collecting the lines of
  // later tests.
  void TearDown() override { logging::remove_sink(sink_); }

  static inline tsg::testing::SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
  std::shared_ptr<tsg::testing::CaptureSink> sink_;
};

TEST_F(LocalStorageTest, CreatesTheStorageAndConnectsTheTranscoderForLocalKeyframes) {
  fake_->seed({{"transcoders", json::array({{{"id", "tc-7"}, {"name", "ffmpeg"}}})}});
  ASSERT_TRUE(agent::create_local_storage(*api_, {{"path", "/tmp"},
                                                  {"scan_interval", 60},
                                                  {"local_keyframes", true},
                                                  {"transcoder_id", "tc-7"},
                                                  {"growing_files_threshold", 0},
                                                  {"storage_name", "studio"}}));
  // The closing $ keeps the count to the creation call; without it the connect call below the same
  // path would match too.
  auto posts = fake_->requests("^/API/files/v1/storages/$");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["name"], "studio");
  // The cloud gives the new storage its ID, so the pattern accepts any one path segment in that
  // place.
  auto connects = fake_->requests("^/API/files/v1/storages/[^/]+/transcoders/tc-7/$");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["method"], "PUT");
  EXPECT_TRUE(sink_->contains("Created new local storage with ID '"));
  EXPECT_TRUE(sink_->contains("Growing files threshold: 0 seconds"));
}

TEST_F(LocalStorageTest, WithoutLocalKeyframesNoTranscoderIsConnected) {
  // The transcoder ID is still passed, which shows that local_keyframes alone decides whether a
  // connection is made.
  ASSERT_TRUE(agent::create_local_storage(*api_, {{"path", "/tmp"}, {"local_keyframes", false}, {"transcoder_id", "tc-7"}}));
  EXPECT_EQ(fake_->requests("^/API/files/v1/storages/$").size(), 1u);
  EXPECT_TRUE(fake_->requests("transcoders").empty());
}

TEST_F(LocalStorageTest, ACloudErrorIsLoggedAndGivesFalse) {
  fake_->add_fault({{"method", "POST"}, {"path", "^/API/files/v1/storages/$"}, {"status", 400}});
  EXPECT_FALSE(agent::create_local_storage(*api_, {{"path", "/tmp"}, {"local_keyframes", true}, {"transcoder_id", "tc-7"}}));
  EXPECT_TRUE(sink_->contains("No storage was created"));
  // With no storage created there is no ID to connect to, so the work must end before any
  // transcoder request.
  EXPECT_TRUE(fake_->requests("transcoders").empty());
}

TEST_F(LocalStorageTest, AnUnknownTranscoderGivesFalse) {
  // No transcoder "gone" is seeded. The caller sees the same false and the same message as when
  // the creation itself is refused.
  EXPECT_FALSE(agent::create_local_storage(*api_, {{"path", "/tmp"}, {"local_keyframes", true}, {"transcoder_id", "gone"}}));
  EXPECT_TRUE(sink_->contains("No storage was created"));
}

}  // namespace
