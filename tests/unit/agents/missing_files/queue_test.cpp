// The missing-files queue operations on a real main.db.
#include "agents/missing_files/queue.h"
#include "agents/helpers_fixture.h"

namespace tsg::testing {
namespace {

using scan::FileIdentity;

// The zero-padded numbers make the order by name the same as the order of creation, which the
// paging test relies on.
std::vector<FileIdentity> files(int n, const std::string& folder = "d") {
  std::vector<FileIdentity> out;
  for (int i = 0; i < n; ++i) out.push_back({folder, fmt::format("f{:04d}", i), "FILE"});
  return out;
}

// The queue functions take no agent, so make() is called for its setup and its result is dropped.
class MissingQueueTest : public AgentHelpersTest {
 protected:
  void SetUp() override {
    AgentHelpersTest::SetUp();
    make();
  }
};

// One row of the table below: the arguments of a call and how many of 350 files it should queue.
struct LimitCase {
  bool force;
  int64_t limit;
  int64_t added;
};

class MissingQueueLimitTest : public MissingQueueTest, public ::testing::WithParamInterface<LimitCase> {};

// The 350 files go in as chunks of 100, 100, 100 and 50. Before each one the queue size is
// compared with the limit, and a chunk that is let in goes in whole, so the limit can be overshot.
TEST_P(MissingQueueLimitTest, LimitIsCheckedBeforeEachChunkOfAHundred) {
  const auto& c = GetParam();
  EXPECT_EQ(agent::schedule_missing_files_handling(files(350), c.force, c.limit), c.added);
  EXPECT_EQ(agent::get_handle_missing_files_queue_size(), c.added);
}

// A chunk is let in while the queue size is not above the limit. With 150, sizes 0 and 100 pass
// and 200 stops, giving 200. With 100, size 100 still passes, giving 200 again. With 0 the empty
// queue passes once, and with -1 not even that. Force skips the check.
INSTANTIATE_TEST_SUITE_P(Limits, MissingQueueLimitTest,
                         ::testing::Values(LimitCase{false, 0, 100}, LimitCase{false, -1, 0},
                                           LimitCase{false, 150, 200}, LimitCase{false, 100, 200},
                                           LimitCase{false, 500, 350}, LimitCase{true, 0, 350}));

// Files and folders are counted and limited apart, so a backlog of one can't block the other.
TEST_F(MissingQueueTest, LimitsCountWhatIsQueuedAlreadyPerGroup) {
  ASSERT_EQ(agent::schedule_missing_files_handling(files(120, "old")), 120);
  std::vector<FileIdentity> mixed = files(50);
  for (int i = 0; i < 150; ++i) mixed.push_back({"", fmt::format("dir{:03d}", i), "DIRECTORY"});
  // Files: 500 - 120 leaves room; folders: dir_limit 100 - 0 lets two chunks in.
  EXPECT_EQ(agent::schedule_missing_files_handling(mixed, false, 500, 100), 50 + 150);
  EXPECT_EQ(agent::get_handle_missing_files_queue_size("DIRECTORY"), 150);
  // The second argument excludes a type: 120 old and 50 new files remain.
  EXPECT_EQ(agent::get_handle_missing_files_queue_size(std::nullopt, "DIRECTORY"), 170);
  // Now 150 folders are queued: a negative room adds none.
  EXPECT_EQ(agent::schedule_missing_files_handling(std::vector<FileIdentity>{{"", "more", "DIRECTORY"}}, false), 0);
}

// Sizes before each chunk: 480 passes, 580 is over 500, so 100 of the 250 are added.
TEST_F(MissingQueueTest, NearlyFullQueueStillTakesOneChunk) {
  ASSERT_EQ(agent::schedule_missing_files_handling(files(480, "old")), 480);
  // 20 entries of room left under the limit of 500: one chunk of 100 goes in, then it stops.
  EXPECT_EQ(agent::schedule_missing_files_handling(files(250), false, 500), 100);
  EXPECT_EQ(agent::get_handle_missing_files_queue_size(), 580);
}

TEST_F(MissingQueueTest, ExistingEntriesAreSkippedAndTheRestOfTheChunkIsQueued) {
  ASSERT_EQ(agent::schedule_missing_files_handling(files(3)), 3);
  {
    CommitCounter commits(db);
    // The first three names are queued already, so the chunks add 97, 100 and 50. The return value
    // counts new entries, not those passed in.
    EXPECT_EQ(agent::schedule_missing_files_handling(files(250)), 247);
    EXPECT_EQ(commits.commits(), 3);  // one per chunk of a hundred
  }
  EXPECT_EQ(agent::get_handle_missing_files_queue_size(), 250);
  EXPECT_TRUE(sink->contains("d:f0000:FILE:already enqueued"));
}

TEST_F(MissingQueueTest, ShallowFoldersAreQueuedFirst) {
  // Given deepest first, so the expected order can't come from insertion order.
  std::vector<FileIdentity> rows = {{"a/b", "f", "FILE"}, {"a/b", "c", "DIRECTORY"}, {"", "a", "DIRECTORY"},
                                    {"a", "b", "DIRECTORY"}};
  agent::schedule_missing_files_handling_target(rows, true, 500);
  std::vector<std::string> order;
  for (const auto& e : agent::get_all_unhandled_missing_files()) order.push_back(e.str());
  EXPECT_EQ(order, (std::vector<std::string>{":a:DIRECTORY", "a:b:DIRECTORY", "a/b:c:DIRECTORY", "a/b:f:FILE"}));
  EXPECT_EQ(agent::collection_depth({"a/b", "c", "DIRECTORY"}), 2);
  // Files get a depth far beyond that of real folders, which sorts them after the folders.
  EXPECT_EQ(agent::collection_depth({"", "x", "FILE"}), 10000);
}

TEST_F(MissingQueueTest, AllEntriesAreReadAcrossPages) {
  agent::schedule_missing_files_handling(files(7));
  // A page size of 3 needs pages of 3, 3 and 1, so the short last page must be read too.
  auto all = agent::get_all_unhandled_missing_files(3);
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all.back().filename, "f0006");
}

TEST_F(MissingQueueTest, RemoveDeletesEveryTypeOfThatName) {
  agent::schedule_missing_files_handling(std::vector<FileIdentity>{
      {"d", "x", "FILE"}, {"d", "x", "DIRECTORY"}, {"d", "y", "FILE"}, {"e", "x", "FILE"}});
  agent::remove_from_handle_missing_files_queue("d", "x");
  std::set<std::string> left;
  for (const auto& e : agent::get_all_unhandled_missing_files()) left.insert(e.str());
  EXPECT_EQ(left, (std::set<std::string>{"d:y:FILE", "e:x:FILE"}));

  agent::schedule_missing_files_handling(files(150));
  std::vector<FileIdentity> gone = files(120);
  // The queue holds e:x as a FILE. Removal goes by folder and name, so this entry of another type
  // still deletes it.
  gone.push_back({"e", "x", "DIRECTORY"});
  {
    CommitCounter commits(db);
    agent::remove_from_handle_missing_files_queue(gone);
    // The list is removed in one transaction even though it is longer than a hundred entries,
    // unlike queuing, which commits per chunk.
    EXPECT_EQ(commits.commits(), 1);
  }
  left.clear();
  for (const auto& e : agent::get_all_unhandled_missing_files()) left.insert(e.str());
  // 150 files less 120 leaves 30, and d:y:FILE is the one entry left from before.
  EXPECT_EQ(left.size(), 30u + 1u);
  EXPECT_TRUE(left.count("d:y:FILE"));
  EXPECT_FALSE(left.count("e:x:FILE"));
}

}  // namespace
}  // namespace tsg::testing
