/*
 * Checks how queued work is purged once ignore patterns or scan directories have changed. Toggles
 * drive the purges: one is switched on to request a purge and goes off only after a complete run,
 * so an interrupted purge can resume. Further tests cover the comparison of old and new scan
 * directories that calls for such a purge, and the removal of single rows and of whole batches.
 */
#include "agents/helpers_fixture.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

class PurgesTest : public AgentHelpersTest {};

TEST_F(PurgesTest, TranscodeQueuePurgeResumesAfterAnInterruption) {
  Agent& agent = make({{"transcode_ignore", json::array({"*.tmp"})}});
  {
    auto tx = db.transaction();
    for (int i = 0; i < 3500; ++i) {
      TranscodingJobModel job;
      job.storage_id = Uuid(HELPER_STORAGE_ID);
      job.file_id = Uuid::generate_random();
      job.asset_id = Uuid::generate_random();
      // Even rows are the .tmp ones and also carry a cloud job id, so each of the 1750 removed
      // jobs should leave one UpdateJobStatusTask behind.
      if (i % 2 == 0) job.tarnel_job_id = Uuid::generate_random();
      job.directory_path = "day1";
      job.filename = fmt::format("clip{}.{}", i, i % 2 == 0 ? "tmp" : "mov");
      job.job_status = i % 7 == 0 ? "Started" : "Queued";
      save_row(db.connection(), job);
    }
    tx.commit();
  }
  agent.turn_on_toggle(REMOVE_IGNORED_FILES_FROM_TRANSCODE_QUEUE);
  int seen = 0;
  // The stop function first answers true on its 3001st call. By then 3000 jobs have been examined,
  // half of them .tmp, so 1500 are gone and 2000 remain. The toggle stays on and no total is
  // logged.
  remove_ignored_files_from_transcode_queue(agent, [&] { return ++seen > 3000; });
  EXPECT_TRUE(agent.toggle_is_on(REMOVE_IGNORED_FILES_FROM_TRANSCODE_QUEUE));
  EXPECT_EQ(db.query_int("SELECT count(*) FROM transcodingjobmodel"), 3500 - 1500);
  EXPECT_FALSE(sink->contains("Files removed from transcode queue: "));

  remove_ignored_files_from_transcode_queue(agent, [] { return false; });
  EXPECT_FALSE(agent.toggle_is_on(REMOVE_IGNORED_FILES_FROM_TRANSCODE_QUEUE));
  // The total covers this run only: 1750 ignored jobs less the 1500 removed earlier.
  EXPECT_TRUE(sink->contains("Files removed from transcode queue: 250"));
  auto left = db.select<TranscodingJobModel>("");
  EXPECT_EQ(left.size(), 1750u);
  for (const auto& job : left) EXPECT_NE(job.filename.substr(job.filename.size() - 4), ".tmp");
  EXPECT_EQ(db.query_int("SELECT count(*) FROM taskmodel WHERE name = 'UpdateJobStatusTask'"), 1750);

  // Off: nothing happens.
  sink->clear();
  remove_ignored_files_from_transcode_queue(agent, [] { return false; });
  EXPECT_FALSE(sink->contains("Refresh transcoding queue."));
}

TEST_F(PurgesTest, ScanDirectoriesChangedTable) {
  struct Case {
    const char* name;
    // An absent record and a record with an empty list are separate cases, although both count as
    // changed.
    std::optional<json> old_dirs;  // absent: no previous record
    json new_dirs;
    bool allow_outside;
    bool changed;
  };
  const Case cases[] = {
      {"no scan folders now", json::array({"a"}), json::array(), false, false},
      {"unchanged", json::array({"a"}), json::array({"a"}), false, false},
      {"extended", json::array({"a"}), json::array({"a", "b"}), false, false},
      {"old folder gone from disk still counts as present", json::array({"a", "gone"}), json::array({"a"}), false,
       false},
      {"a folder removed", json::array({"a", "b"}), json::array({"b"}), false, true},
      {"replaced", json::array({"a"}), json::array({"b"}), false, true},
      {"no previous folders", json::array(), json::array({"a"}), false, true},
      {"no previous record", std::nullopt, json::array({"a"}), false, true},
      {"access outside allowed", json::array({"a", "b"}), json::array({"b"}), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(dir / "mnt" / "a");
    std::filesystem::create_directories(dir / "mnt" / "b");
    json settings = {{"allow_access_outside_scan_directories", c.allow_outside}};
    // An empty list is expressed by leaving the setting out altogether.
    if (!c.new_dirs.empty()) settings["scan_directories"] = c.new_dirs;
    Agent& agent = make(settings);
    if (c.old_dirs)
      agent.reset_local_storage_data(HELPER_STORAGE_ID, {{"settings", {{"scan_directories", *c.old_dirs}}}});
    else
      agent.delete_cache_value(HELPER_STORAGE_ID);
    EXPECT_EQ(scan_directories_changed(agent), c.changed);
    // Each case gets a fresh fixture. The agent reference is dead after this, and the folders are
    // created again at the top of the loop.
    TearDown();
    SetUp();
  }
}

TEST_F(PurgesTest, ChecksumRowOfAnIgnoredFileGoesEvenWithoutARecord) {
  Agent& agent = make({{"scan_ignore", json::array({"*.tmp"})}});
  ChecksumQueueModel q;
  q.directory_path = "day1";
  q.filename = "x.tmp";
  db.atomic_save(q);
  ChecksumQueueModel keep;
  keep.directory_path = "day1";
  keep.filename = "x.mov";
  db.atomic_save(keep);
  // The third argument switches the ignore patterns on. Without it even a matching row stays; with
  // it x.tmp is removed although no file record exists, and x.mov is kept.
  EXPECT_FALSE(remove_missing_file_from_local_queues(agent, q, false, false));
  EXPECT_TRUE(remove_missing_file_from_local_queues(agent, q, true, false));
  EXPECT_FALSE(remove_missing_file_from_local_queues(agent, keep, true, false));
  auto rows = db.select<ChecksumQueueModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].filename, "x.mov");

  add_file("day1", "y.tmp");
  add_file("day1", "y.mov");
  auto files = db_files.select<FileModel>("");
  // The batch form returns the files that survive and deletes the records of the ignored ones.
  auto kept = remove_missing_files_from_local_queues(agent, files, true, false);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].filename, "y.mov");
  EXPECT_FALSE(file_row("day1", "y.tmp"));
}

TEST_F(PurgesTest, ToggleOfTheFiveQueues) {
  Agent& agent = make();
  // The two flags map to two toggles per queue, so only the ignore-pattern one may be on.
  enable_missing_files_from_local_queues_removal(agent, true, false);
  for (const auto& q : local_queue_names()) {
    EXPECT_TRUE(agent.toggle_is_on(q + "_queue_ignore_pattern_changed")) << q;
    EXPECT_FALSE(agent.toggle_is_on(q + "_queue_scan_directories_changed")) << q;
  }
}

}  // namespace
