// Closing a local cloud file at once, with a retry row on a server error.
#include "agents/tasks/close_open_file_task.h"

#include "cloud_fake_fixture.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tsg::testing {
namespace {

using nlohmann::json;

const std::string ASSET = "1f6a3c2e-0000-4000-8000-000000000001";
const std::string FILE_ID = "1f6a3c2e-0000-4000-8000-000000000005";

class CloseOpenFileTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh({{"assets", json::array({{{"id", ASSET}, {"title", "clip"}, {"status", "ACTIVE"}}})},
                 {"files", json::array({{{"id", FILE_ID}, {"asset_id", ASSET}, {"storage_id", "s-1"},
                                         {"directory_path", "media"}, {"name", "clip.mov"}, {"type", "FILE"},
                                         {"status", "OPEN"}}})}});
    // The counter gives every SetUp its own folder, also when one test calls SetUp several times,
    // so no rows carry over between cases.
    dir = fresh_dir("tsg_close_task", std::to_string(counter++));
    std::filesystem::create_directories(dir);
    init_database(db, (dir / "main.db").string(), {.models = get_all_models(&db)});
    api = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    api->sleeper = [](double) {};
    file.directory_path = "media";
    file.filename = "clip.mov";
    file.file_type = "FILE";
    file.asset_id = Uuid(ASSET);
    file.local_file_id = Uuid(FILE_ID);
  }
  void TearDown() override {
    // The shared db lets go of main.db before the folder around it is deleted.
    db.unbind();
    std::filesystem::remove_all(dir);
  }
  std::string cloud_status() {
    json state = fake_->state();
    for (const auto& f : state["files"])
      if (f["id"] == FILE_ID) return f["status"];
    return "";
  }

  static inline SuiteCloudFake fake_;
  static inline int counter = 0;
  std::filesystem::path dir;
  std::unique_ptr<TarnelAPI> api;
  FileModel file;
};

TEST_F(CloseOpenFileTaskTest, AnswerDecidesBetweenClosedRetryRowAndError) {
  struct Case {
    const char* name;
    int fault_status;  // 0: none
    bool closed;
    bool raises;
    bool retry_row;
  };
  const std::vector<Case> cases = {
      {"success", 0, true, false, false},
      {"503 leaves a retry row", 503, false, false, true},
      {"500 leaves a retry row", 500, false, false, true},
      {"400 is raised, no row", 400, false, true, false},
      {"404 is raised, no row", 404, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test body, so the fixture is rebuilt by hand. TearDown comes first
    // because gtest has already run SetUp, and the last SetUp is matched by gtest's own TearDown.
    TearDown();
    SetUp();
    if (c.fault_status)
      fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + FILE_ID}, {"status", c.fault_status}, {"times", -1}});
    // Stays false when the call throws, so the comparison with c.closed holds for the raising
    // cases too.
    bool result = false;
    if (c.raises) {
      EXPECT_THROW(tasks::close_open_file_task(*api, file), APIException);
    } else {
      result = tasks::close_open_file_task(*api, file);
    }
    EXPECT_EQ(result, c.closed);
    EXPECT_EQ(cloud_status(), c.closed ? "CLOSED" : "OPEN");
    auto rows = db.select<TaskModel>("ORDER BY \"id\"");
    // Fatal on a mismatch, because rows[0] is read below.
    ASSERT_EQ(rows.size(), c.retry_row ? 1u : 0u);
    if (c.retry_row) {
      EXPECT_EQ(rows[0].worker_name, "crashed_requests");
      EXPECT_EQ(rows[0].name, "CloseOpenFileTask");
      EXPECT_EQ(rows[0].key, "media/clip.mov");
      EXPECT_EQ(rows[0].retries_number, 1);
      EXPECT_FALSE(rows[0].immediate);
      EXPECT_EQ(rows[0].payload, json({{"filename", "clip.mov"}, {"asset_id", ASSET}, {"file_id", FILE_ID}}));
    }
  }
}

TEST_F(CloseOpenFileTaskTest, RetryRunRaisesTheCountAgain) {
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/" + FILE_ID}, {"status", 502}, {"times", -1}});
  tasks::CloseOpenFileTask task;
  json payload = {{"filename", "clip.mov"}, {"asset_id", ASSET}, {"file_id", FILE_ID}};
  // The run gets its count as an argument and no row exists beforehand, so the single row found
  // next was written by this failed run: count 2 in, count 3 stored.
  EXPECT_FALSE(task.run(*api, "media/clip.mov", "t-1", 2, payload));
  auto rows = db.select<TaskModel>("ORDER BY \"id\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].retries_number, 3);
  fake_->clear_faults();
  EXPECT_TRUE(task.run(*api, "media/clip.mov", "t-2", 3, payload));
  EXPECT_EQ(cloud_status(), "CLOSED");
}

}  // namespace
}  // namespace tsg::testing
