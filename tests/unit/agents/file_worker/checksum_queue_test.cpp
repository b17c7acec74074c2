/*
 * Schedules checksum calculations and reads the queue rows back from the database to check them.
 * The fixture builds files in one folder, day1, finds rows by folder and name, and counts exact
 * log lines. Each test calls make() before it schedules anything. Between them the tests cover how
 * a priority is chosen, how duplicates and batches behave, and the setting that turns queueing
 * off.
 */
#include "agents/file_worker/checksum_queue.h"

#include "agents/helpers_fixture.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

class ChecksumQueueTest : public AgentHelpersTest {
 protected:
  static FileModel file(const std::string& name, int64_t ingest_priority = 5) {
    FileModel f;
    f.directory_path = "day1";
    f.filename = name;
    f.file_type = "FILE";
    f.size = 42;
    f.ingest_priority = ingest_priority;
    return f;
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& m : sink->messages()) n += m == text;
    return n;
  }
  static std::optional<ChecksumQueueModel> queued(const std::string& name) {
    return db.select_first<ChecksumQueueModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", "day1", name);
  }
};

TEST_F(ChecksumQueueTest, RowsCarryTheFileFactsAndTheirPriority) {
  make();
  struct Case {
    const char* name;
    int priority;
    int64_t ingest_priority;
    int64_t expected;
  };
  // A non-zero argument wins (9 over the file's 2), a zero argument falls back to the file's own
  // priority (7), and when both are 0 the row gets 5.
  const Case cases[] = {
      {"given.mov", 9, 2, 9},
      {"own.mov", 0, 7, 7},
      {"none.mov", 0, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileModel f = file(c.name, c.ingest_priority);
    schedule_checksum_calculation({f}, c.priority);
    auto row = queued(c.name);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->priority, c.expected);
    EXPECT_EQ(row->size, 42);
    ASSERT_TRUE(row->modification_date);
    EXPECT_EQ(*row->modification_date, f.modification_date);
    ASSERT_TRUE(row->modification_date_update_time);
    EXPECT_EQ(*row->modification_date_update_time, f.modification_date_update_time);
  }
}

TEST_F(ChecksumQueueTest, DuplicatesInABatchLeaveTheOtherRowsQueued) {
  make();
  // Already queued: one file in the second batch of 166 and a lone file.
  schedule_checksum_calculation({file("clip200.mov"), file("lone.mov")}, 3);
  // 400 files split into batches of 166, 166 and 68, hence three commits.
  std::vector<FileModel> files;
  for (int i = 0; i < 400; ++i) files.push_back(file(fmt::format("clip{}.mov", i)));
  {
    CommitCounter commits(db);
    schedule_checksum_calculation(files, 8);
    EXPECT_EQ(commits.commits(), 3);  // one per batch, the one with the duplicate too
  }
  // 2 earlier rows plus 399 new ones, since clip200.mov was already there.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM checksumqueuemodel"), 401);
  // The earlier row wins: the duplicate does not raise its priority from 3 to 8.
  EXPECT_EQ(queued("clip200.mov")->priority, 3);
  EXPECT_EQ(queued("clip399.mov")->priority, 8);
  EXPECT_EQ(logged("Checksum calculation already scheduled for day1/clip200.mov"), 1);

  schedule_checksum_calculation({file("lone.mov")});
  EXPECT_EQ(logged("Checksum calculation already scheduled for day1/lone.mov"), 1);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM checksumqueuemodel"), 401);
}

TEST_F(ChecksumQueueTest, QueuedOnlyWhenChecksumsAreEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    Agent& agent = make();
    agent.config->enable_checksum_calculation = enabled;
    // A different name in each pass shows which setting let a row through.
    schedule_checksum_calculation_if_enabled(agent, {file(enabled ? "on.mov" : "off.mov")});
  }
  EXPECT_FALSE(queued("off.mov"));
  EXPECT_TRUE(queued("on.mov"));
}

}  // namespace
