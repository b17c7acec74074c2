/*
 * Checks how timing records travel from log_time through a bounded queue into the held records and
 * from there into summary lines. A sink that keeps only the profiler's messages is attached around
 * each test, and nearly all results are read from its text. The consumer steps are called directly
 * or run by joining the queue, so the tests need no sleeps. The process-wide instance is replaced
 * in the last test only, which leaves a disabled one behind.
 */
#include "core/profiler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/logging/logging.h"

namespace tsg::utils {
namespace {

class ProfilerSink : public logging::Sink {
 public:
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  // This goes through lines() and works on its copy. Taking the mutex here as well would deadlock,
  // since it is not recursive.
  std::vector<std::string> matching(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }

 protected:
  void write(const logging::Record& r) override {
    // The sink is attached without a logger name, so records of other loggers are sorted out here.
    if (r.name != "profiler") return;
    std::lock_guard<std::mutex> lock(m_);
    lines_.push_back(r.message);
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

class ProfilerStats : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<ProfilerSink>();
    logging::add_sink(sink_);
    old_level_ = logging::get_level();
    // The level is shared by the whole process. It is lowered so that debug lines reach the sink,
    // and TearDown puts the saved one back.
    logging::set_level(logging::Level::DEBUG);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    logging::set_level(old_level_);
  }
  std::shared_ptr<ProfilerSink> sink_;
  logging::Level old_level_ = logging::Level::INFO;
};

TEST_F(ProfilerStats, DisabledProfilerRunsBodyAndQueuesNothing) {
  AppProfiler off;
  EXPECT_TRUE(off.disabled());
  bool ran = false;
  {
    auto scope = off.time_log("row", "save", "db");
    ran = true;
  }
  off.log_time(1.0, "op");
  off.flush_thread_stats();
  off.flush_stats(std::nullopt, true);
  EXPECT_TRUE(ran);
  EXPECT_EQ(off.held(), 0u);
  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_TRUE(AppProfiler::get()->disabled());
}

TEST_F(ProfilerStats, MilestoneSummarisesOnlyItsThreadUpToTheMarker) {
  auto queue = std::make_shared<ProfilerQueue>(1000);
  AppProfiler profiler(queue);
  std::string other_key;
  std::thread other([&] {
    other_key = AppProfiler::get_default_key();
    profiler.log_time(0.5, "select", {}, "db");
    profiler.log_time(0.25, "stat", {}, "system");
  });
  // Joining first puts both records of the other thread into the queue ahead of this thread's, so
  // the order checked below cannot come from chance.
  other.join();
  const std::string mine = AppProfiler::get_default_key();
  profiler.log_time(1.0, "insert", {}, "db");
  profiler.log_time(2.0, "update", {}, "db");
  {
    auto scope = profiler.time_log("files", "walk", "scandir");
  }
  // The marker is queued behind the two db records and the scandir one. The summary covers 1.0 +
  // 2.0 = 3 seconds in 2 calls, an average of 1.5, and leaves out the 4.0 logged afterwards.
  profiler.flush_thread_stats("ctx");
  profiler.log_time(4.0, "after", {}, "db");  // after the marker: stays held
  profiler.join_queue();                      // full flush afterwards; join waits for the flush thread

  auto lines = sink_->lines();
  auto db = sink_->matching(mine + ":db:");
  ASSERT_GE(db.size(), 1u);
  EXPECT_EQ(db[0], mine + ":db:2 calls in 3.00000 seconds; avg 1.50000");
  ASSERT_EQ(sink_->matching(mine + ":scandir:1 calls in").size(), 1u);
  EXPECT_EQ(sink_->matching("gather time for " + mine).size(), 1u);
  // The milestone summary came before any line of the other thread.
  auto pos = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(pos(mine + ":db:2 calls"), pos(other_key + ":db:1 calls in 0.50000 seconds; avg 0.50000"));
  // A text that is not found gives lines.size(), so this proves that the other thread's line
  // exists and the comparison above was a real one.
  EXPECT_LT(pos(other_key + ":db:"), lines.size());
  // The record after the marker is summarised by the final full flush.
  EXPECT_EQ(sink_->matching(mine + ":db:1 calls in 4.00000 seconds").size(), 1u);
  EXPECT_EQ(sink_->matching("Close profiler queue").size(), 1u);
  EXPECT_EQ(sink_->matching("Profiler queue closed").size(), 1u);
}

TEST_F(ProfilerStats, ConsumerThresholdsByCountAndAge) {
  struct Case {
    // The values sit on both sides of the two limits: 4001 records flush at age 0, while 3999 wait
    // at 299 seconds and flush at 301.
    size_t records;
    double age;
    bool flushes;
  } cases[] = {{4001, 0, true}, {3999, 299, false}, {3999, 301, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} records, {} s", c.records, c.age));
    sink_->clear();
    // The capacity is above 4001, so no record is dropped and held() can be compared with the
    // exact number.
    auto queue = std::make_shared<ProfilerQueue>(8192);
    AppProfiler profiler(queue);
    double now = 100;
    profiler.monotonic = [&] { return now; };
    profiler.flush_stats(std::nullopt, true);  // the last full flush is now
    sink_->clear();
    for (size_t i = 0; i < c.records; ++i) profiler.log_time(0.001, "q", "k", "db");
    now += c.age;
    profiler.flush_stats(std::nullopt, false, 4 * 1000);  // one consumer round
    EXPECT_EQ(!sink_->matching("clear aggregated stats").empty(), c.flushes);
    EXPECT_EQ(profiler.held(), c.flushes ? 0u : c.records);
  }
}

TEST_F(ProfilerStats, FullQueueDropsWithoutBlocking) {
  auto queue = std::make_shared<ProfilerQueue>(2);
  AppProfiler profiler(queue);
  // Two records fit and the other three are skipped, each with its own message, and the caller is
  // never blocked.
  for (int i = 0; i < 5; ++i) profiler.log_time(0.1, "op", "k", "db");
  EXPECT_EQ(sink_->matching("queue is full, skip ").size(), 3u);
  profiler.aggr_time_loop();
  EXPECT_EQ(profiler.held(), 2u);
  queue->close();
  // Logging to a closed queue must not throw into the timed code; the error is only logged.
  profiler.log_time(0.1, "op", "k", "db");
  EXPECT_EQ(sink_->matching("raised an error: ").size(), 1u);
}

TEST_F(ProfilerStats, InstallReplacesTheProcessInstance) {
  auto first = AppProfiler::install(std::make_shared<ProfilerQueue>(16));
  EXPECT_FALSE(AppProfiler::get()->disabled());
  EXPECT_EQ(AppProfiler::get(), first);
  auto second = AppProfiler::install(nullptr);
  EXPECT_TRUE(AppProfiler::get()->disabled());
  EXPECT_EQ(sink_->matching("Profiler queue closed").size(), 1u);  // the old one was joined
  EXPECT_EQ(AppProfiler::get_average_time(0, 5), 0);
  // The total is divided by the number of calls, 2 / 4 = 0.5; with zero calls the result is 0
  // instead of a division by zero.
  EXPECT_EQ(AppProfiler::get_average_time(4, 2), 0.5);
}

}  // namespace
}  // namespace tsg::utils
