/*
 * Checks when a checkpointer lets SQLite write-ahead logs restart: only above a size limit, at
 * most once per interval, and not for a database without a log. The tests grow a log through one
 * connection, hand a second one to the checkpointer, and judge the outcome by last_checkpoint(),
 * which stays 0 until a checkpoint has run, and by the size of the log file. Time comes from a
 * clock the test moves by hand.
 */
#include "agents/checkpointer.h"

#include "db/sqlite.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tsg;
using tsg::agent::WalCheckpointer;

namespace {

// A WAL database whose log only a checkpoint empties.
struct WalDb {
  WalDb(const fs::path& path) : path(path.string()) {
    writer.open(this->path);
    // SQLite cannot change the page size once the database is in WAL mode, so this comes before
    // the journal mode.
    writer.exec("PRAGMA page_size = 512");
    writer.pragma("journal_mode = wal");
    writer.exec("PRAGMA wal_autocheckpoint = 0");
    writer.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)");
    checker.open(this->path);
  }
  void write(int rows) {
    // A 400-byte value nearly fills a 512-byte page, so the log grows with the number of rows.
    for (int i = 0; i < rows; ++i) writer.execute("INSERT INTO t (v) VALUES (zeroblob(400))");
  }
  long long wal_size() const { return static_cast<long long>(fs::file_size(path + "-wal")); }
  std::string path;
  utils::Connection writer;
  utils::Connection checker;
};

class CheckpointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, the counter the tests within one run.
    dir = fs::temp_directory_path() / fmt::format("tsg_checkpointer_{}_{}", ::getpid(), counter++);
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  static inline int counter = 0;
  fs::path dir;
  double now = 1000;
  WalCheckpointer::Clock clock() {
    // Reads now at each call, so a later change also reaches a checkpointer that is already built.
    return [this] { return now; };
  }
};

TEST_F(CheckpointerTest, ThresholdIsEightThousandPages) {
  WalDb a(dir / "a.db");
  EXPECT_EQ(agent::wal_checkpoint_threshold(a.checker), 8LL * 1000 * 512);
}

TEST_F(CheckpointerTest, CheckpointOverTheThresholdLetsTheLogShrink) {
  WalDb a(dir / "a.db");
  a.write(300);
  long long size = a.wal_size();
  ASSERT_GT(size, 0);

  // A log of exactly the threshold is left alone.
  WalCheckpointer exact({{"a.db", a.path, &a.checker, size}}, 60, clock());
  exact.wal_checkpoint();
  EXPECT_EQ(exact.last_checkpoint(), 0);

  WalCheckpointer over({{"a.db", a.path, &a.checker, size - 1}}, 60, clock());
  over.wal_checkpoint();
  EXPECT_EQ(over.last_checkpoint(), now);

  // The log restarts from its beginning: with a size limit the next write cuts it.
  a.writer.exec("PRAGMA journal_size_limit = 0");
  a.write(1);
  EXPECT_LT(a.wal_size(), size);
}

TEST_F(CheckpointerTest, OnlyOneCheckpointPerInterval) {
  WalDb a(dir / "a.db");
  WalDb b(dir / "b.db");
  a.write(100);
  b.write(100);
  long long a_size = a.wal_size(), b_size = b.wal_size();
  // Both logs exceed their limit of 1 byte, but the first entry uses up the 60 s interval.
  WalCheckpointer cp({{"a.db", a.path, &a.checker, 1}, {"b.db", b.path, &b.checker, 1}}, 60, clock());
  cp.wal_checkpoint();
  EXPECT_EQ(cp.last_checkpoint(), now);
  // After one more row: a's log restarted (no growth), b's log grew.
  a.write(1);
  b.write(1);
  EXPECT_LE(a.wal_size(), a_size);
  EXPECT_GT(b.wal_size(), b_size);

  now += 61;
  cp.wal_checkpoint();  // a is first again and takes this interval's checkpoint
  EXPECT_EQ(cp.last_checkpoint(), now);
}

TEST_F(CheckpointerTest, MissingLogIsSkipped) {
  utils::Connection plain((dir / "plain.db").string());
  plain.exec("CREATE TABLE t (id INTEGER)");
  // The database is not switched to WAL here, so even a limit of 1 byte must not lead to a
  // checkpoint.
  WalCheckpointer cp({{"plain.db", (dir / "plain.db").string(), &plain, 1}}, 60, clock());
  cp.wal_checkpoint();
  EXPECT_EQ(cp.last_checkpoint(), 0);
}

TEST(CheckpointerMode, UnknownModeIsRefused) {
  utils::Connection mem(":memory:");
  // RESTART alone is a valid SQLite mode, so a check of only the beginning of the text would let
  // this through.
  EXPECT_THROW(agent::manual_wal_checkpoint(mem, "RESTART; DROP TABLE x"), std::invalid_argument);
}

}  // namespace
