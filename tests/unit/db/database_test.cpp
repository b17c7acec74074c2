/*
 * Checks opening, recovery, schema creation and row access of the database layer on real SQLite
 * files. Recovery tests build a files.db and its backups, damage some of them, then open the set
 * with `initialize` and look at which file's rows came back. The other tests share the global
 * `databases` list and handles such as db and db_files: open_all() binds these to files in the
 * test's directory and TearDown unbinds them. A test that needs open handles therefore calls
 * open_all() first, and nothing stays bound for the next test.
 */
#include "db/database.h"

#include "core/constants.h"
#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace tsg;

namespace {

using DatabaseCaptureSink = tsg::testing::CaptureSink;

// The process id, tag and test name keep directories apart. Leftovers under the same name are
// cleared first.
fs::path make_test_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() /
             fmt::format("database_test_{}_{}_{}", ::getpid(), tag,
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Fills the three columns that form the unique key of filemodel; the rest keep their defaults.
FileModel file_row(const std::string& dir, const std::string& name, const std::string& type = "FILE") {
  FileModel f;
  f.directory_path = dir;
  f.filename = name;
  f.file_type = type;
  return f;
}

// A files.db at `path` holding 300 rows in folder `marker`, one of them
// marked transferring.
void make_files_db(const fs::path& path, const std::string& marker) {
  // The marker becomes the folder of each row, so after a recovery the folder name tells which
  // file the rows came from.
  Database h(constants::FILES_DATABASE_NAME);
  init_database(h, path.string(), {.models = get_all_models(&h)});
  // One transaction around the 300 inserts saves a commit to disk for each row.
  auto tx = h.transaction();
  for (int i = 0; i < 300; ++i) {
    FileModel f = file_row(marker, fmt::format("file_{:04d}_with_a_longer_name_to_fill_pages.mov", i));
    // Recovery deletes transferring rows, so a restored database holds 299 of these 300.
    f.transferring = (i == 7);
    insert_row(h.connection(), f);
  }
  tx.commit();
  // Closed here so that no connection is open on the file when damage() overwrites part of it.
  h.close();
}

// Overwrites everything after the first page with garbage (the header stays,
// so SQLite opens the file and then finds it malformed).
void damage(const fs::path& path) {
  auto size = fs::file_size(path);
  // At least one page beyond the first two must exist, or there would be little to damage. A
  // failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_GT(size, 8192u);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(4096);
  std::string junk(size - 4096, '\xA5');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

// Collects distinct folder names, so 300 rows from one file collapse to a single marker and a mix
// of sources would show as several.
std::set<std::string> folders_in(Database& h) {
  std::set<std::string> out;
  for (auto& f : h.select<FileModel>("")) out.insert(f.directory_path);
  return out;
}

class DatabaseRecovery : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_test_dir("recovery"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Each case damages the live file and sets the state of .backup and .backup.old. Opening must take
// the first sound one in that order, move damaged files aside under a .corrupted name, and start
// empty when none is sound.
TEST_F(DatabaseRecovery, RestoresFromTheNewestSoundBackup) {
  enum class State { SOUND, DAMAGED, MISSING };
  struct Case {
    const char* name;
    State backup;
    State older;
    bool earlier_corrupted;  // a .corrupted copy from an earlier recovery exists
    std::string restored;    // folder of the rows found afterwards; "" = empty database
    std::vector<std::string> kept_aside;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"damaged db, sound backup", State::SOUND, State::MISSING, false, "backup", {"files.db.corrupted"}, {}},
      {"damaged backup, sound old", State::DAMAGED, State::SOUND, false, "old",
       {"files.db.corrupted", "files.db.backup.corrupted"}, {}},
      {"missing backup, sound old", State::MISSING, State::SOUND, false, "old", {"files.db.corrupted"},
       {"files.db.backup", "files.db.backup.corrupted"}},
      {"nothing sound", State::DAMAGED, State::DAMAGED, false, "",
       {"files.db.corrupted", "files.db.backup.corrupted", "files.db.backup.old.corrupted"}, {}},
      {"earlier corrupted copy kept", State::SOUND, State::MISSING, true, "backup",
       {"files.db.corrupted", "files.db.corrupted.1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so the files set aside by the previous case must not be seen
    // by the next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path live = dir_ / "files.db";
    make_files_db(live, "live");
    damage(live);
    if (c.earlier_corrupted) std::ofstream(dir_ / "files.db.corrupted") << "earlier";
    const fs::path backup = dir_ / "files.db.backup";
    const fs::path older = dir_ / "files.db.backup.old";
    if (c.backup != State::MISSING) make_files_db(backup, "backup");
    // A damaged backup is first written as a sound one and then overwritten. Had it been picked up
    // anyway, its marker would appear in the folder set.
    if (c.backup == State::DAMAGED) damage(backup);
    if (c.older != State::MISSING) make_files_db(older, "old");
    if (c.older == State::DAMAGED) damage(older);

    Database h(constants::FILES_DATABASE_NAME);
    // `initialize` is what sets off the integrity check and recovery; make_files_db opens without
    // it.
    init_database(h, live.string(), {.models = get_all_models(&h), .initialize = true});

    auto folders = folders_in(h);
    if (c.restored.empty()) {
      EXPECT_TRUE(folders.empty());
    } else {
      // A set with exactly one name proves that rows of two files were not merged.
      EXPECT_EQ(folders, std::set<std::string>{c.restored});
      EXPECT_EQ(h.select<FileModel>("").size(), 299u);  // the transferring row is gone
    }
    EXPECT_FALSE(h.query_int("SELECT 1 FROM filemodel WHERE transferring = 1").has_value());
    EXPECT_TRUE(database_integrity_check(h));
    for (const auto& name : c.kept_aside) EXPECT_TRUE(fs::exists(dir_ / name)) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
    // An existing .corrupted file is not overwritten: the newly damaged database goes to
    // files.db.corrupted.1 and the older text stays readable.
    if (c.earlier_corrupted) {
      std::ifstream in(dir_ / "files.db.corrupted");
      std::string text;
      in >> text;
      EXPECT_EQ(text, "earlier");
    }
    // The file must be released before the next case deletes the directory.
    h.close();
  }
}

// Opens a sound file with `initialize` too. All 300 rows remain, the transferring one included, so
// that cleanup belongs to recovery and not to a normal start.
TEST_F(DatabaseRecovery, SoundDatabaseIsLeftAlone) {
  const fs::path live = dir_ / "files.db";
  make_files_db(live, "live");
  Database h(constants::FILES_DATABASE_NAME);
  init_database(h, live.string(), {.models = get_all_models(&h), .initialize = true});
  EXPECT_EQ(folders_in(h), std::set<std::string>{"live"});
  EXPECT_EQ(h.select<FileModel>("").size(), 300u);  // no recovery, nothing deleted
  EXPECT_FALSE(fs::exists(dir_ / "files.db.corrupted"));
}

// Works on the process-wide handles, which outlive the test.
class DatabaseSet : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_test_dir("set"); }
  void TearDown() override {
    // Without this the next test would find the handles still bound to files of a deleted
    // directory, and a check such as SetOrderAndHandles would fail.
    for (auto& rec : databases) rec.db().unbind();
    fs::remove_all(dir_);
  }
  void open_all(std::optional<std::string> journal_mode = std::nullopt) {
    for (auto& rec : databases) {
      // Some code reads the path from the record or from the handle later, so the location is
      // stored before the database is opened.
      rec.location = (dir_ / rec.name()).string();
      init_database(rec.db(), *rec.location,
                    {.models = get_all_models(&rec.db()), .initialize = true, .journal_mode = journal_mode});
    }
  }
  fs::path dir_;
};

TEST_F(DatabaseSet, SetOrderAndHandles) {
  std::vector<std::string> names;
  for (auto& rec : databases) names.push_back(rec.name());
  // The order matters: databases[2] must be main.db, the one behind the `db` handle, and schema
  // patches run in this same sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"files.db", "files_cache.db", "main.db", "cache.db", "pr.db"}));
  EXPECT_EQ(&databases[2].db(), &db);
  // Nothing has called open_all() here, so the handle is unbound and asking it for a connection
  // throws instead of opening a file.
  EXPECT_FALSE(database_initialized(db_files));
  EXPECT_THROW(db_files.connection(), DatabaseError);
  EXPECT_EQ(get_all_models(&db).size(), 25u);
}

// Walks the table definitions and compares them with what SQLite itself reports, so a definition
// and its generated SQL can't drift apart unnoticed.
TEST_F(DatabaseSet, EveryTableIsCreatedWithItsKeysAndIndexes) {
  open_all();
  for (auto& rec : databases) {
    auto& conn = rec.db().connection();
    for (const TableInfo* t : get_all_models(&rec.db())) {
      SCOPED_TRACE(rec.name() + ":" + t->name);
      EXPECT_TRUE(rec.db().query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", t->name));
      // Columns as declared: id first, then the column table in order, with NOT NULL where required.
      auto st = conn.prepare("SELECT name, \"notnull\", pk FROM pragma_table_info(?) ORDER BY cid");
      st.bind(1, t->name);
      ASSERT_TRUE(st.step());
      EXPECT_EQ(st.column_text(0), "id");
      EXPECT_EQ(st.column_int(2), 1);
      for (const auto& c : t->columns) {
        ASSERT_TRUE(st.step()) << c.name;
        EXPECT_EQ(st.column_text(0), c.name);
        // SQLite reports 1 for NOT NULL, the opposite sense of `nullable`.
        EXPECT_EQ(st.column_int(1) == 1, !c.nullable) << c.name;
      }
      // A further row would be a column that exists in the file but not in the definition.
      EXPECT_FALSE(st.step());
      for (const auto& ix : t->indexes) {
        const std::string name = ix.name(t->name);
        // No result means the index is missing, which is told apart from an index that exists but
        // is not unique.
        auto unique = rec.db().query_int(
            "SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?", t->name, name);
        ASSERT_TRUE(unique.has_value()) << name;
        EXPECT_EQ(*unique == 1, ix.unique) << name;
        auto cols = conn.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        cols.bind(1, name);
        std::vector<std::string> got;
        while (cols.step()) got.push_back(cols.column_text(0));
        // Compared as ordered lists, because an index on (a, b) doesn't serve the same lookups as
        // one on (b, a).
        EXPECT_EQ(got, ix.columns) << name;
      }
    }
  }
  // Spot checks of names that other parts of the system and older releases rely on.
  for (auto [handle, index] : std::vector<std::pair<Database*, const char*>>{
           {&db_files, "filemodel_directory_path_filename_file_type"},
           {&db_files, "filemodel_checksum"},
           {&db, "queuecursormodel_queue_name_storage_id"},
           {&db, "agentactionmodel_event_id"},
           {&db_progress, "progressrecord_type_entity_key_status"},
           {&db_cache, "cache_key"}}) {
    EXPECT_TRUE(handle->query_int("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", index)) << index;
  }
  // Counts all tables of main.db, so a stray one fails the test. An AUTOINCREMENT key would too,
  // since SQLite then adds its own sqlite_sequence table.
  EXPECT_EQ(db.query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 25);
}

TEST_F(DatabaseSet, JournalModeIsSwitched) {
  open_all("wal");
  EXPECT_EQ(execute_sqlite_pragma(db, "journal_mode")->at(0), "wal");
  // WAL mode is stored in the file and leaving it needs sole access, so the connections are closed
  // before the set is opened again with "delete".
  for (auto& rec : databases) rec.db().close();
  open_all("delete");
  EXPECT_EQ(execute_sqlite_pragma(db, "journal_mode")->at(0), "delete");
  // The size is pages times page size: with pages of 4096 bytes, 1000 pages give 4,096,000.
  EXPECT_EQ(get_sqlite_wal_size(db, 1000), 1000 * std::stoll(db.connection().pragma_value("page_size")));
}

TEST_F(DatabaseSet, ChangesToDifferentColumnsOfOneRowBothSurvive) {
  open_all();
  FileModel f = file_row("a", "clip.mov");
  db_files.atomic_save(f);

  Database other(constants::FILES_DATABASE_NAME);  // a second connection, as another process has
  other.init(*db_files.location());
  // Both copies are read before either is saved, so each holds the old value of what the other one
  // changes.
  auto mine = db_files.get_by_id<FileModel>(f.id);
  auto theirs = other.get_by_id<FileModel>(f.id);
  ASSERT_TRUE(mine && theirs);
  mine->checksum = "d41d8cd98f00b204e9800998ecf8427e";
  theirs->size = 1234;
  theirs->transferring = true;
  db_files.atomic_save(*mine);
  // `theirs` still carries the checksum from before the first save. If the save wrote the whole
  // row instead of the changed columns, it would wipe out the new checksum.
  other.atomic_save(*theirs);

  auto now = db_files.get_by_id<FileModel>(f.id);
  EXPECT_EQ(now->checksum, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(now->size, 1234);
  EXPECT_TRUE(now->transferring);
  other.close();
}

// The first file and the folder are stored although directory and name are equal; the second file
// repeats all three key columns and is refused.
TEST_F(DatabaseSet, UniqueKeyViolationReportsAlreadyExists) {
  open_all();
  FileModel a = file_row("d", "a");
  db_files.atomic_save(a);
  FileModel folder = file_row("d", "a", "DIRECTORY");
  EXPECT_NO_THROW(db_files.atomic_save(folder));  // file_type is part of the key
  FileModel again = file_row("d", "a");
  // Caught by hand rather than with EXPECT_THROW so that the message can be looked at. rfind with
  // position 0 tests for a prefix.
  try {
    db_files.atomic_save(again);
    FAIL() << "expected AlreadyExistsError";
  } catch (const AlreadyExistsError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("already exists", 0), 0u);
  }
  // A refused row keeps id 0, so a caller can tell it was not stored, and the failed save leaves
  // no transaction open.
  EXPECT_EQ(again.id, 0);
  EXPECT_EQ(db_files.query_int("SELECT count(*) FROM filemodel"), 2);
  EXPECT_FALSE(db_files.connection().in_transaction());
}

TEST_F(DatabaseSet, BulkInsertLeavesOutTakenKeysAndKeepsTheOthers) {
  open_all();
  FileModel taken = file_row("d", "b");
  db_files.atomic_save(taken);
  // The flags answer by position: "a" is new, "b" is in the table already, "c" is new, and the
  // second "a" collides with the first one of this same call.
  std::vector<FileModel> rows = {file_row("d", "a"), file_row("d", "b"), file_row("d", "c"), file_row("d", "a")};
  const auto inserted = atomic_insert_new_rows(db_files, rows);
  EXPECT_EQ(inserted, (std::vector<bool>{true, false, true, false}));
  EXPECT_NE(rows[0].id, 0);
  EXPECT_EQ(rows[1].id, 0);
  EXPECT_EQ(rows[3].id, 0);
  // The row stored beforehand plus the two accepted ones.
  EXPECT_EQ(db_files.query_int("SELECT count(*) FROM filemodel"), 3);
  EXPECT_FALSE(db_files.connection().in_transaction());
  // A failure other than a taken key keeps none of the rows.
  std::vector<FileModel> bad = {file_row("e", "x"), file_row("e", "y")};
  // The trigger fires on an empty type only, so "x" goes in and "y" then aborts. Finding no row in
  // folder 'e' shows that the insert of "x" was rolled back with it.
  bad[1].file_type = "";
  db_files.execute("CREATE TRIGGER no_empty BEFORE INSERT ON filemodel WHEN NEW.file_type = '' "
                   "BEGIN SELECT RAISE(ABORT, 'empty type'); END");
  EXPECT_THROW(atomic_insert_new_rows(db_files, bad), DatabaseError);
  EXPECT_EQ(db_files.query_int("SELECT count(*) FROM filemodel WHERE directory_path = 'e'"), 0);
  EXPECT_FALSE(db_files.connection().in_transaction());
}

TEST_F(DatabaseSet, ValuesAreStoredInTheirConventions) {
  open_all();
  TaskModel task;
  // Given in upper case with dashes; stored as 32 lower-case hex digits without them, so lookups
  // by text must use the same form.
  task.task_id = Uuid("123E4567-E89B-12D3-A456-426614174000");
  task.key = "a/b.mov";
  task.name = "proxy";
  task.payload = {{"url", "https://x"}, {"n", 1}};
  task.aborted = true;
  // The leading zeros of the fraction matter: losing them would turn 8 microseconds into 0.8
  // seconds.
  task.created_at = *parse_datetime("2026-03-04 05:06:07.000008");
  db.atomic_save(task);
  auto st = db.connection().prepare("SELECT task_id, payload, aborted, created_at FROM taskmodel WHERE id = ?");
  st.bind(1, task.id);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "123e4567e89b12d3a456426614174000");
  // Compared as parsed JSON, so spacing in the stored text has no influence.
  EXPECT_EQ(nlohmann::json::parse(st.column_text(1)), task.payload);
  EXPECT_EQ(st.column_int(2), 1);
  EXPECT_EQ(st.column_text(3), "2026-03-04 05:06:07.000008");
  auto back = db.get_by_id<TaskModel>(task.id);
  EXPECT_EQ(back->task_id, Uuid("123e4567e89b12d3a456426614174000"));
  EXPECT_EQ(back->payload, task.payload);
  EXPECT_TRUE(back->aborted);
  EXPECT_EQ(back->created_at, task.created_at);
  // A UUID written with dashes finds the row stored without them.
  EXPECT_TRUE(db.select_first<TaskModel>("WHERE task_id = ?", Uuid("123e4567-e89b-12d3-a456-426614174000").hex()));
}

TEST_F(DatabaseSet, RowsArePagedByIdAndDeleted) {
  open_all();
  auto tx = db.transaction();
  for (int i = 0; i < 25; ++i) {
    ChecksumQueueModel q;
    q.directory_path = "d";
    q.filename = fmt::format("{}.mov", i);
    insert_row(db.connection(), q);
  }
  tx.commit();
  int64_t last = 0;
  int pages = 0, seen = 0;
  while (true) {
    // Pages start after the last id seen rather than at an offset. Rows are deleted during the
    // walk, and with an offset the remaining ones would shift and be skipped.
    auto page = db.select<ChecksumQueueModel>("WHERE id > ? ORDER BY id LIMIT ?", last, 10);
    if (page.empty()) break;
    ++pages;
    for (auto& row : page) {
      EXPECT_GT(row.id, last);
      last = row.id;
      ++seen;
      // Returns the number of rows deleted, so 1 confirms that the row was still there.
      EXPECT_EQ(db.atomic_delete_instance(row), 1);
    }
  }
  // 25 rows in pages of 10 come as 10, 10 and 5; the fourth, empty read ends the loop and isn't
  // counted.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, 25);
  EXPECT_EQ(db.query_int("SELECT count(*) FROM checksumqueuemodel"), 0);
}

TEST_F(DatabaseSet, ThreadsWriteThroughTheirOwnConnections) {
  open_all();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while threads run; the failure counter is shared
    // and therefore atomic.
    threads.emplace_back([t, &failures] {
      try {
        for (int i = 0; i < 25; ++i) {
          FileModel f = file_row(fmt::format("t{}", t), fmt::format("{}", i));
          db_files.atomic_save(f);
        }
      } catch (const std::exception&) {
        // An exception that left the thread function would end the whole process, so it is counted
        // and checked after the join.
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 25 rows each. The names differ by folder, so no unique key gets in the way and
  // a shortfall means a lost write.
  EXPECT_EQ(db_files.query_int("SELECT count(*) FROM filemodel"), 100);
}

// The stored folders contain _ and %, which are wildcards in SQL LIKE. Taken as a pattern, "a%"
// would match a_b/c and "1%" would match 100%/x, yet both must be false. A parent folder such as
// "a_b" counts, but a partial name such as "100" or "pla" does not, and "Plain" shows that case
// matters.
TEST_F(DatabaseSet, ScannedPathCheckTakesPathsLiterally) {
  open_all();
  for (const auto& dir : {"a_b/c", "100%/x", "plain"}) {
    FileModel f = file_row(dir, "f.mov");
    db_files.atomic_save(f);
  }
  struct Case {
    const char* dir;
    bool expected;
  };
  for (const auto& c : std::vector<Case>{{"a_b", true},
                                         {"a_b/c", true},
                                         {"axb", false},
                                         {"a%", false},
                                         {"a", false},
                                         {"100%", true},
                                         {"100", false},
                                         {"1%", false},
                                         {"pla", false},
                                         {"Plain", false}}) {
    EXPECT_EQ(path_has_scanned_files(c.dir), c.expected) << c.dir;
  }
}

TEST_F(DatabaseSet, VariableLimitProbe) {
  open_all();
  auto sink = std::make_shared<DatabaseCaptureSink>();
  logging::add_sink(sink);
  // Lowers the limit of this one connection at run time, so the probe meets a known ceiling
  // whatever the library was built with.
  sqlite3_limit(db.connection().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 2000);
  int64_t n = get_sqlite_max_variable_number_estimate(1000000, db);
  // Starting from a million, the estimate is reduced until it fits under 2000, and it never goes
  // below the floor of 999.
  EXPECT_LE(n, 2000);
  EXPECT_GE(n, 999);
  EXPECT_TRUE(sink->contains(":reduce max variable number: "));

  sqlite3_limit(db.connection().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 500);
  // With the limit at 500 even the floor doesn't fit. The function still returns 999 and logs that
  // the estimate is too low.
  EXPECT_EQ(get_sqlite_max_variable_number_estimate(1000, db), 999);
  EXPECT_TRUE(sink->contains("max variable number estimate is too low: "));

  Database empty("main.db");
  // Opened with init() alone, which creates no tables. The probe's query then fails, and the
  // function logs this and falls back to 999 instead of throwing.
  empty.init((dir_ / "empty.db").string());
  EXPECT_EQ(get_sqlite_max_variable_number_estimate(5000, empty), 999);  // no migrationmodel table
  EXPECT_TRUE(sink->contains("Failed to get max variable number estimate: "));
  // The sink was added to the process-wide logger, so it has to be taken off again.
  logging::remove_sink(sink);
}

TEST_F(DatabaseSet, OnlineBackupCopiesALiveDatabase) {
  open_all();
  FileModel f = file_row("d", "x");
  db_files.atomic_save(f);
  const std::string target = (dir_ / "copy.db").string();
  // db_files keeps its connection open during the copy, so the source is a database in use and not
  // a closed file.
  backup_database(*db_files.location(), target);
  Database copy(constants::FILES_DATABASE_NAME);
  copy.init(target);
  EXPECT_EQ(copy.query_int("SELECT count(*) FROM filemodel"), 1);
  copy.close();
}

TEST_F(DatabaseSet, FromRecordInsertsAClosedRow) {
  open_all();
  // Builds the row from named fields and stores it through db_files in one step, hence the id is
  // already set. Growing and possibly_rediscovered are not in the record and must come out false.
  FileModel f = FileModel::from_record(
      {{"directory_path", "d"}, {"filename", "r.mov"}, {"file_type", "FILE"}, {"size", 5}});
  EXPECT_GT(f.id, 0);
  auto back = db_files.get_by_id<FileModel>(f.id);
  EXPECT_FALSE(back->growing);
  EXPECT_FALSE(back->possibly_rediscovered);
  EXPECT_EQ(back->size, 5);
}

// The runner is called once for each database opened with `initialize`, in set order. Reopening
// the same files without that option must not call it.
TEST_F(DatabaseSet, SchemaPatchHookRunsOnlyWhenInitializing) {
  std::vector<std::string> ran;
  set_schema_patch_runner([&ran](Database& d) { ran.push_back(d.name()); });
  open_all();
  EXPECT_EQ(ran, (std::vector<std::string>{"files.db", "files_cache.db", "main.db", "cache.db", "pr.db"}));
  ran.clear();
  for (auto& rec : databases) init_database(rec.db(), *rec.location, {.models = get_all_models(&rec.db())});
  EXPECT_TRUE(ran.empty());
  // The hook holds a reference to the local `ran`, so it is removed before that vector goes out of
  // scope.
  set_schema_patch_runner({});
}

}  // namespace
