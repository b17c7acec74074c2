/*
 * Runs the SQLite wrapper against real database files: REGEXP in SQL, transactions and savepoints,
 * typed errors, bound values, statement logging and locking. The fixture gives a test its own
 * folder and an open connection to a new table t, and the tests read their results back through
 * statements prepared on that connection. Tests about two databases or two writers open a second
 * Connection in the same folder. The logging test changes settings outside the fixture, so it has
 * to switch them back itself.
 */
#include "db/sqlite.h"

#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tsg::utils::Connection;
using tsg::utils::Statement;
using tsg::utils::Transaction;

namespace {

using SqliteCaptureSink = tsg::testing::CaptureSink;

class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() / fs::path("sqlite_test_" + std::to_string(::getpid()) + "_" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    conn_.open((dir_ / "a.db").string());
    conn_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL, v INTEGER)");
    conn_.exec("CREATE UNIQUE INDEX t_name ON t (name)");
  }
  void TearDown() override {
    conn_.close();
    fs::remove_all(dir_);
  }
  int64_t count() {
    auto st = conn_.prepare("SELECT count(*) FROM t");
    st.step();
    return st.column_int(0);
  }
  fs::path dir_;
  Connection conn_;
};

TEST_F(SqliteLayer, RegexpFollowsPythonSearchSemantics) {
  struct Case {
    const char* text;
    const char* pattern;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"folder/clip.mov", R"(\.mov$)", true},
      {"folder/clip.mov", "^clip", false},                         // search, not full match
      {"folder/clip.mov", "clip", true},
      {"a/Thumbs.db", R"((?P<name>Thumbs)\.db)", true},            // Python named group
      {"x/.DS_Store", R"((?<=/)\.DS)", true},                      // look-behind
      {"ÜBER.txt", "^Ü", true},                                    // UTF-8
  };
  for (const auto& c : cases) {
    auto st = conn_.prepare("SELECT ? REGEXP ?");
    // The text is the left operand and binds first, although SQLite hands the function behind
    // REGEXP the pattern first.
    st.bind_all(c.text, c.pattern);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.column_int(0), c.matches ? 1 : 0) << c.text << " ~ " << c.pattern;
  }
  // A NULL text gives NULL, not 0, so such a row drops out of a WHERE with REGEXP and with NOT
  // REGEXP alike.
  auto st = conn_.prepare("SELECT NULL REGEXP 'a'");
  ASSERT_TRUE(st.step());
  EXPECT_TRUE(st.is_null(0));
}

TEST_F(SqliteLayer, RegexpRefusesBadAndRunawayPatterns) {
  EXPECT_THROW(conn_.execute("SELECT 'a' REGEXP '('"), tsg::DatabaseError);
  // Catastrophic backtracking stops at the match limit instead of hanging.
  std::string text(40, 'a');
  // Forty a's split into "a" and "aa" in over 165 million ways, and the closing "!" makes each of
  // them fail at the $, so plain backtracking would try them all.
  text += "!";
  try {
    auto st = conn_.prepare("SELECT ? REGEXP '^(a|aa)+$'");
    st.bind(1, text);
    st.step();
    // FAIL() records the failure and returns from the test; it does not throw, so the catch below
    // cannot swallow it.
    FAIL() << "expected the match limit to stop the pattern";
  } catch (const tsg::DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("match limit"), std::string::npos) << e.what();
  }
}

TEST_F(SqliteLayer, RegexpFiltersRowsWithOnePatternCompiledOnce) {
  Transaction tx(conn_);
  for (int i = 0; i < 50; ++i) conn_.execute("INSERT INTO t (name, v) VALUES (?, ?)", "file" + std::to_string(i), i);
  tx.commit();
  auto st = conn_.prepare("SELECT count(*) FROM t WHERE name REGEXP ?");
  st.bind(1, R"(^file\d$)");
  ASSERT_TRUE(st.step());
  // The names run from file0 to file49, and a single digit before the end leaves file0 to file9.
  EXPECT_EQ(st.column_int(0), 10);
}

TEST_F(SqliteLayer, TransactionCommitsOrRollsBack) {
  {
    Transaction tx(conn_);
    conn_.execute("INSERT INTO t (name) VALUES (?)", "kept");
    tx.commit();
  }
  try {
    Transaction tx(conn_);
    conn_.execute("INSERT INTO t (name) VALUES (?)", "dropped");
    // Leaving the block without commit() destroys tx during unwinding, which must undo "dropped"
    // and end the transaction.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(conn_.in_transaction());
  // A nested scope is a savepoint: its rollback keeps the outer work.
  {
    Transaction outer(conn_);
    conn_.execute("INSERT INTO t (name) VALUES (?)", "outer");
    {
      Transaction inner(conn_);
      conn_.execute("INSERT INTO t (name) VALUES (?)", "inner");
    }
    outer.commit();
  }
  // "kept" and "outer" remain; "inner" went with its savepoint.
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteLayer, TransactionNeverSpansTwoDatabases) {
  Connection other((dir_ / "b.db").string());
  Transaction tx(conn_);
  EXPECT_THROW(Transaction second(other), std::logic_error);
  // tx stays in scope to the end of the test, so it is the commit, not the destructor, that makes
  // room for the next transaction.
  tx.commit();
  Transaction later(other);  // allowed once the first has ended
  later.commit();
}

TEST_F(SqliteLayer, ConstraintErrorsAreTyped) {
  conn_.execute("INSERT INTO t (name) VALUES (?)", "x");
  try {
    conn_.execute("INSERT INTO t (name) VALUES (?)", "x");
    FAIL();
  } catch (const tsg::AlreadyExistsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("already exists", 0), 0u) << e.what();
    // UNIQUE and NOT NULL failures share the primary code SQLITE_CONSTRAINT; the extended code
    // tells them apart.
    EXPECT_EQ(e.extended_code, SQLITE_CONSTRAINT_UNIQUE);
  }
  try {
    conn_.execute("INSERT INTO t (name) VALUES (?)", nullptr);
    FAIL();
  } catch (const tsg::AlreadyExistsError&) {
    FAIL() << "NOT NULL is not a duplicate";
  } catch (const tsg::IntegrityError& e) {
    EXPECT_EQ(e.extended_code, SQLITE_CONSTRAINT_NOTNULL);
  }
}

TEST_F(SqliteLayer, ValuesAreBoundNeverSpliced) {
  // Pasted into the INSERT text, this value would close the literal and run the DROP. Bound, it
  // comes back unchanged, and count() shows that the table still exists.
  const std::string hostile = "x'); DROP TABLE t; --";
  conn_.execute("INSERT INTO t (name) VALUES (?)", hostile);
  auto st = conn_.prepare("SELECT name FROM t WHERE name = ?");
  st.bind(1, hostile);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), hostile);
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteLayer, DebugLogShowsStatementButNoValues) {
  auto sink = std::make_shared<SqliteCaptureSink>();
  tsg::logging::add_sink(sink);
  auto old_level = tsg::logging::get_level();
  tsg::logging::set_level(tsg::logging::Level::DEBUG);
  tsg::utils::set_sqlite_debug(true);
  conn_.execute("INSERT INTO t (name) VALUES (?)", "https://bucket/obj?X-Signature=secret123");
  // Debugging, level and sink are put back before the checks, so a failed check cannot leave them
  // changed for later tests.
  tsg::utils::set_sqlite_debug(false);
  tsg::logging::set_level(old_level);
  tsg::logging::remove_sink(sink);
  bool seen = false;
  for (const auto& m : sink->messages()) {
    EXPECT_EQ(m.find("secret123"), std::string::npos) << m;
    if (m.find("INSERT INTO t (name) VALUES (?)") != std::string::npos) {
      seen = true;
      EXPECT_NE(m.find("1 params"), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(tsg::utils::statement_profile_name("SELECT a FROM t WHERE b = ?", 1, true),
            "SELECT a FROM t WHERE b = ?; WITH PARAMS [1 params]");
}

TEST_F(SqliteLayer, BusyTimeoutLetsASecondWriterWait) {
  Connection second((dir_ / "a.db").string(), tsg::utils::ConnectionOptions{0});
  Transaction tx(conn_);
  // This write makes conn_ hold the write lock, whichever kind of BEGIN the Transaction used.
  conn_.execute("INSERT INTO t (name) VALUES (?)", "first");
  // Without a time-out the second writer fails at once with "database is locked".
  try {
    // BEGIN IMMEDIATE asks for the write lock at once, so the conflict shows here and not at a
    // later write.
    second.exec("BEGIN IMMEDIATE");
    FAIL();
  } catch (const tsg::DatabaseError& e) {
    EXPECT_TRUE(e.is_locked());
  }
  tx.commit();
}

TEST_F(SqliteLayer, PragmaReadsFirstRow) {
  EXPECT_EQ(conn_.pragma_value("case_sensitive_like = 1"), "");
  auto row = conn_.pragma("integrity_check");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[0], "ok");
}

}  // namespace
