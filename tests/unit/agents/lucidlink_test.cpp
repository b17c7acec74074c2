// The LucidLink local-API client against the stand-in of one instance
// (tests/fakes/lucidlink/server.py): mount points and upload states.
#include "agents/lucidlink.h"

#include "cloud_fake_fixture.h"
#include "fake_process_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace tsg::testing::lucidlink {

using nlohmann::json;
using tsg::testing::CaptureSink;

namespace {

class LucidLinkFake : public FakeProcess {
 public:
  LucidLinkFake() {
    const std::string script =
        (cloud_fake_script().parent_path().parent_path() / "lucidlink" / "server.py").string();
    // Port 0 asks the system for a free port, so parallel runs don't collide; the address to use
    // is therefore known only from what start returns.
    url = start({"/usr/bin/python3", script, "--port", "0", "--exit-with-parent"}, "LucidLink stand-in", false);
  }
  std::string url;
  json control(const std::string& method, const std::string& target, const std::optional<json>& body = std::nullopt) {
    return fake_control(url, method, target, body, "lucidlink control failed: ");
  }
};

// The process is shared by the suite because starting it is slow compared with a reset. SetUp
// resets its state and builds a new client, so tests don't depend on their order.
class LucidLinkClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = std::make_unique<LucidLinkFake>(); }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override {
    fake_->control("POST", "/_fake/reset", json::object());
    client = std::make_shared<agent::LucidLinkAPI>(fake_->url);
    // Waits that the client makes through sleeper return at once, so cases with failing answers
    // don't slow the run.
    client->sleeper = [](double) {};
    client->mount_point = "/mnt/ll";
    sink = std::make_shared<CaptureSink>();
    logging::add_sink(sink);
  }
  void TearDown() override { logging::remove_sink(sink); }

  static inline std::unique_ptr<LucidLinkFake> fake_;
  std::shared_ptr<agent::LucidLinkAPI> client;
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(LucidLinkClientTest, AnswersGiveTheUploadState) {
  struct Case {
    const char* name;
    json choice;  // absent: the instance does not know the file
    std::optional<bool> uploading;
  };
  // The result has three values, and nullopt means the state is unknown, not that the upload is
  // done. "partial" counts as still uploading. A list of one entry is read like a single entry, so
  // "no" gives false, but with two entries "no" and "partial" give true while "no" and "no" give
  // nullopt.
  const std::vector<Case> cases = {
      {"one entry, yes", {{"remoteUpload", "yes"}}, true},
      {"one entry, no", {{"remoteUpload", "no"}}, false},
      {"a one-entry list, no", {{"entries", json::array({{{"remoteUpload", "no"}}})}}, false},
      {"two entries, one still uploading",
       {{"entries", json::array({{{"remoteUpload", "no"}}, {{"remoteUpload", "partial"}}})}}, true},
      {"two entries, both done", {{"entries", json::array({{{"remoteUpload", "no"}}, {{"remoteUpload", "no"}}})}},
       std::nullopt},
      {"no remoteUpload", {{"other", 1}}, std::nullopt},
      {"an empty remoteUpload", {{"remoteUpload", ""}}, std::nullopt},
      {"an empty list", {{"entries", json::array()}}, std::nullopt},
      {"not json", {{"raw", "<html>"}}, std::nullopt},
      {"404", nullptr, std::nullopt},
      {"a server error", {{"status", 503}}, std::nullopt},
      {"slower than the time-out", {{"delay", 1.5}, {"remoteUpload", "yes"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the answer of the case before would stay in place, and the 404 case,
    // which seeds nothing, would get it.
    fake_->control("POST", "/_fake/reset", json::object());
    if (!c.choice.is_null()) fake_->control("POST", "/_fake/paths", json{{"media/clip.mov", c.choice}});
    EXPECT_EQ(agent::check_lucidlink_upload(*client, "/mnt/ll/media/clip.mov"), c.uploading);
  }
}

TEST_F(LucidLinkClientTest, APathWithQueryCharactersAsksAboutThatFileOnly) {
  // Sent unescaped, the & would end the path value at "media/a". That file is seeded with the
  // opposite answer, so a client that fails to escape gets false instead of true.
  const std::string name = "media/a&path=other b#1%.mov";
  fake_->control("POST", "/_fake/paths", json{{name, {{"remoteUpload", "yes"}}}, {"media/a", {{"remoteUpload", "no"}}}});
  EXPECT_EQ(agent::check_lucidlink_upload(*client, "/mnt/ll/" + name), std::optional<bool>(true));
  EXPECT_EQ(fake_->control("GET", "/_fake/queries"), json::array({name}));
}

TEST_F(LucidLinkClientTest, MountPointsComeFromTheStatusCall) {
  // A new client is used because the one from SetUp already has a mount point.
  std::vector<std::shared_ptr<agent::LucidLinkClient>> clients = {std::make_shared<agent::LucidLinkAPI>(fake_->url)};
  // After the reset the instance answers but reports no mount point, which counts as not found.
  EXPECT_FALSE(agent::get_lucidlink_mountpoints(clients));
  EXPECT_TRUE(sink->contains("no mount point obtained from api for LucidLink instance"));
  fake_->control("POST", "/_fake/mount", json{{"mountPoint", "/mnt/ll"}});
  EXPECT_TRUE(agent::get_lucidlink_mountpoints(clients));
  EXPECT_EQ(clients[0]->mount_point, std::optional<std::string>("/mnt/ll"));
  // An instance that does not answer has none.
  std::vector<std::shared_ptr<agent::LucidLinkClient>> dead = {std::make_shared<agent::LucidLinkAPI>("http://127.0.0.1:9")};
  // The list holds pointers to the base type, so the cast is needed to reach sleeper.
  std::dynamic_pointer_cast<agent::LucidLinkAPI>(dead[0])->sleeper = [](double) {};
  EXPECT_FALSE(agent::get_lucidlink_mountpoints(dead));
  EXPECT_FALSE(dead[0]->mount_point);
}

TEST_F(LucidLinkClientTest, FilesMatchTheMountPointThatHoldsThem) {
  auto a = std::make_shared<agent::LucidLinkClient>("http://a");
  auto b = std::make_shared<agent::LucidLinkClient>("http://b");
  auto none = std::make_shared<agent::LucidLinkClient>("http://none");
  a->mount_point = "/mnt/ll";
  // "/mnt/ll" is a plain text prefix of this path, and a comes before b in the list. A comparison
  // by characters would therefore give a for files of b. The closing slash must make no
  // difference.
  b->mount_point = "/mnt/ll2/";
  // The client without a mount point stands first, so it has to be passed over rather than end the
  // search.
  std::vector<std::shared_ptr<agent::LucidLinkClient>> clients = {none, a, b};
  EXPECT_EQ(agent::match_to_lucidlink_mount_points("/mnt/ll/x/y.mov", clients), a);
  EXPECT_EQ(agent::match_to_lucidlink_mount_points("/mnt/ll2/y.mov", clients), b);
  // The ".." is resolved before comparing: the path becomes /mnt/ll2/y.mov, which belongs to b
  // although it starts with a's mount point.
  EXPECT_EQ(agent::match_to_lucidlink_mount_points("/mnt/ll/../ll2/y.mov", clients), b);
  // Whole path components count: "llama" begins with "ll" but is another folder.
  EXPECT_EQ(agent::match_to_lucidlink_mount_points("/mnt/llama/y.mov", clients), nullptr);
  EXPECT_EQ(agent::match_to_lucidlink_mount_points("/other/y.mov", clients), nullptr);
  EXPECT_EQ(agent::match_to_lucidlink_mount_points("/mnt/ll/y.mov", {}), nullptr);
  EXPECT_TRUE(sink->contains("No LucidLink instances provided."));
}

}  // namespace
}  // namespace tsg::testing::lucidlink
