// Local export of a file set into another folder of this storage.
#include "agents/transfers/local_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cloud/objects/helpers_fixture.h"
#include "db/shared_cache.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HELPER_STORAGE;

// The seeded cloud objects, the transfer record and the step lookup have to name the same objects,
// so the ids are shared constants; they differ in the last digit alone.
const std::string EXPORT_ASSET = "0b1c2d3e-0000-4000-8000-00000000ab01";
const std::string EXPORT_FILE_SET = "0b1c2d3e-0000-4000-8000-00000000ab02";
const std::string LOCAL_EXPORT_JOB = "0b1c2d3e-0000-4000-8000-00000000ab03";
const std::string EXPORT_STEP = "0b1c2d3e-0000-4000-8000-00000000ab04";
const std::string EXPORT_TRANSFER = "0b1c2d3e-0000-4000-8000-00000000ab05";

// Gives each test a mount with two scan folders, two source files on disk with matching cloud
// records, and a fresh local database. A test builds the export from settings() and record(), runs
// it, then checks the returned step results, the destination folder and the PATCH requests that
// step_statuses() collects.
class TransfersLocalExport : public testing::TarnelHelpersTest {
 protected:
  void SetUp() override {
    // dir_ and fake_ come from the base fixture, so its SetUp has to run before the database and
    // the mount are placed under dir_.
    TarnelHelpersTest::SetUp();
    InitDatabaseOptions options;
    options.models = get_all_models(&db_cache);
    init_database(db_cache, (dir_ / db_cache.name()).string(), options);
    mount_ = (dir_ / "mount").string();
    fs::create_directories(mount_ + "/scan1/src");
    fs::create_directories(mount_ + "/scan2");
    // b.mov is written and seeded before a.mov, so the expected clip_001 for a.mov cannot come
    // from the seeding order. The sizes on disk match the seeded 300 and 200.
    std::ofstream(mount_ + "/scan1/src/b.mov") << std::string(300, 'b');
    std::ofstream(mount_ + "/scan1/src/a.mov") << std::string(200, 'a');
    fake_->seed({{"jobs", json::array({{{"id", LOCAL_EXPORT_JOB}, {"status", "STARTED"}, {"type", "EXPORT_TRANSFER"},
                                        {"steps", json::array({{{"id", EXPORT_STEP}}})}}})}});
    fake_->seed({{"assets", json::array({{{"id", EXPORT_ASSET}}})},
                 {"file_sets", json::array({{{"id", EXPORT_FILE_SET}, {"asset_id", EXPORT_ASSET}, {"storage_id", HELPER_STORAGE}}})},
                 {"files", json::array({{{"asset_id", EXPORT_ASSET}, {"file_set_id", EXPORT_FILE_SET}, {"name", "b.mov"},
                                         {"original_name", "b.mov"}, {"directory_path", "scan1/src"}, {"size", 300}},
                                        {{"asset_id", EXPORT_ASSET}, {"file_set_id", EXPORT_FILE_SET}, {"name", "a.mov"},
                                         {"original_name", "a.mov"}, {"directory_path", "scan1/src"}, {"size", 200}}})}});
  }
  void TearDown() override {
    // The database file lies under dir_, so it is let go before the base fixture tears down.
    db_cache.unbind();
    TarnelHelpersTest::TearDown();
  }
  transfers::FileSetTransferSettings settings() {
    transfers::FileSetTransferSettings s;
    s.mount_point = mount_;
    s.scan_directories = {mount_ + "/scan1", mount_ + "/scan2"};
    s.local_storage_id = HELPER_STORAGE;
    s.transferring_agent_name = "file_set_downloader";
    return s;
  }
  json record(const json& extra) {
    json r = {{"id", EXPORT_TRANSFER},         {"job_id", LOCAL_EXPORT_JOB},
              {"transfer_type", "EXPORT"}, {"destination_directory_path", "scan2/out"},
              {"destination_filename", "clip.mov"}, {"asset_id", EXPORT_ASSET},
              {"file_set_id", EXPORT_FILE_SET},   {"export_original", true},
              {"job_steps", {{"transfer_file", EXPORT_STEP}}}};
    // update() replaces whole top-level values: {"export_original": false} overrides the default,
    // while an extra "job_steps" would replace that object entirely.
    r.update(extra);
    return r;
  }
  std::vector<std::string> step_statuses() {
    std::vector<std::string> out;
    for (const auto& r : requests("PATCH", "steps/" + EXPORT_STEP + "/$")) out.push_back(r["body"].value("status", ""));
    return out;
  }
  std::string mount_;
};

TEST_F(TransfersLocalExport, CopiesNumberedFilesAndReplacesOnlyItsOwnWithOverwrite) {
  transfers::FileSetExportLocal first(*api_, settings(), record(json::object()));
  EXPECT_EQ(first.export_file_set(), json({{"transfer_file", "DONE"}}));
  // The one name clip.mov becomes numbered because the set holds two files: a.mov goes to
  // clip_001.mov and b.mov to clip_002.mov.
  EXPECT_EQ(testing::read_file(mount_ + "/scan2/out/clip_001.mov"), std::string(200, 'a'));
  EXPECT_EQ(testing::read_file(mount_ + "/scan2/out/clip_002.mov"), std::string(300, 'b'));
  EXPECT_EQ(step_statuses(), std::vector<std::string>({"IN_PROGRESS", "DONE"}));
  auto rows = db_files.select<FileModel>("WHERE \"file_type\" = 'FILE'");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.exported);
    EXPECT_FALSE(row.transferring);
    EXPECT_FALSE(row.growing);
  }
  EXPECT_FALSE(utils::get_cache_value(mount_ + "/scan2/out/clip_001.mov", db_cache));  // lock released

  fake_->clear_requests();
  transfers::FileSetExportLocal again(*api_, settings(), record(json::object()));
  // The files of the first run still hold both names, so without overwrite the step fails; the
  // same record with overwrite set goes through.
  EXPECT_EQ(again.export_file_set(), json({{"transfer_file", "FAILED"}}));
  transfers::FileSetExportLocal replace(*api_, settings(), record({{"overwrite", true}}));
  EXPECT_EQ(replace.export_file_set(), json({{"transfer_file", "DONE"}}));
}

TEST_F(TransfersLocalExport, WithoutOriginalsOnlySideFilesRun) {
  // The asset has no keyframes: its poster step is skipped.
  transfers::FileSetExportLocal e(*api_, settings(), record({{"export_original", false}, {"export_posters", true}}));
  EXPECT_EQ(e.export_file_set(), json({{"export_posters", "SKIPPED"}, {"transfer_file", "SKIPPED"}}));
  // job_steps names a step id for transfer_file alone, so the poster result shows in the returned
  // object but adds no update for this step.
  EXPECT_EQ(step_statuses(), std::vector<std::string>({"SKIPPED"}));
  EXPECT_FALSE(fs::exists(mount_ + "/scan2/out/clip_001.mov"));
}

TEST_F(TransfersLocalExport, ExportOutsideTheScanFoldersFailsBeforeAnyCopy) {
  // "other" lies under the mount but in neither scan folder. The constructor itself throws, before
  // export_file_set() could create a folder.
  EXPECT_THROW(transfers::FileSetExportLocal(*api_, settings(), record({{"destination_directory_path", "other"}})),
               ForbiddenPath);
  EXPECT_FALSE(fs::exists(mount_ + "/other"));
}

}  // namespace
}  // namespace tsg
