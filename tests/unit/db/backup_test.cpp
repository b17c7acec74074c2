/*
 * Runs the backup code against real SQLite files in a temporary directory made afresh for each
 * fixture test. The fixture keeps a small live database and a second database, files.db, whose
 * table holds the backup records read through the record store. Tests add rows between backups, so
 * the row count of table t tells which generation a file holds: 3, then 5, then 6. A fixed clock
 * passed to create_database_backup drives the interval rules without waiting. Results are read
 * from the backup itself, from its .old, .corrupted and .restore neighbours, and from the stored
 * record.
 */
#include "db/backup.h"

#include "db/models.h"
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tsg;
using namespace tsg::utils;

namespace {

class DbBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates parallel test runs and the counter separates tests inside one
    // process, so no two fixtures share a directory.
    dir = fs::temp_directory_path() / fmt::format("tsg_db_backup_{}_{}", ::getpid(), counter++);
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    live = (dir / "data" / "main.db").string();
    Connection c(live);
    c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
    add_rows(3);
    files.open((dir / "data" / "files.db").string());
    files.exec(DBBackupModel::table().create_table_sql);
    store = std::make_unique<SqliteBackupRecordStore>(files.raw());
  }
  void TearDown() override {
    // The store works on the raw handle of `files`, so it has to go before that connection is
    // closed.
    store.reset();
    files.close();
    fs::remove_all(dir);
  }
  void add_rows(int n) {
    Connection c(live);
    for (int i = 0; i < n; ++i) c.execute("INSERT INTO t (v) VALUES (?)", "row");
  }
  static long long rows_in(const std::string& path) {
    // Read-only, so counting rows can't change the backup whose contents or timestamp a test is
    // checking.
    Connection c(path, {.read_only = true});
    auto st = c.prepare("SELECT count(*) FROM t");
    st.step();
    return st.column_int(0);
  }
  // Replaces the file with 4096 'x' bytes. The SQLite header is gone, so the file is refused as a
  // database rather than found partly readable.
  static void write_garbage(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << std::string(4096, 'x');
  }
  std::string backup() const { return live + ".backup"; }
  // Builds a clock stuck at `t`, which is captured by value so the lambda outlives the argument.
  BackupClock at(std::chrono::system_clock::time_point t) {
    return [t] { return t; };
  }

  static inline int counter = 0;
  fs::path dir;
  std::string live;
  Connection files;
  std::unique_ptr<SqliteBackupRecordStore> store;
  const std::string storage_id = "0f4c2a3e-1111-2222-3333-444455556666";
};

TEST_F(DbBackupTest, RotationKeepsPreviousBackupAndSkipsRecentUnforcedOnes) {
  auto t0 = std::chrono::system_clock::now();
  // No earlier backup or record exists, so even an unforced call runs. With nothing to rotate, no
  // .old file appears.
  create_database_backup(live, "main.db", storage_id, std::nullopt, false, *store, at(t0));
  ASSERT_TRUE(fs::exists(backup()));
  EXPECT_EQ(rows_in(backup()), 3);
  EXPECT_FALSE(fs::exists(backup() + ".old"));
  auto record = store->find(storage_id, backup());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, std::optional<std::string>("ok"));
  EXPECT_TRUE(record->success_date);

  add_rows(2);
  // Only one second has passed, so it is the force flag that lets this run. The 3-row file moves
  // to .old and the new backup has 5 rows.
  create_database_backup(live, "main.db", storage_id, std::nullopt, true, *store, at(t0 + std::chrono::seconds(1)));
  EXPECT_EQ(rows_in(backup()), 5);
  EXPECT_EQ(rows_in(backup() + ".old"), 3);

  // Ten minutes later, unforced: skipped, no file changes.
  add_rows(1);
  // The live database now has 6 rows against 5 in the backup. The timestamp also catches a rewrite
  // that would leave the count unchanged.
  auto before = fs::last_write_time(backup());
  create_database_backup(live, "main.db", storage_id, std::nullopt, false, *store, at(t0 + std::chrono::minutes(10)));
  EXPECT_EQ(rows_in(backup()), 5);
  EXPECT_EQ(fs::last_write_time(backup()), before);

  // Sixteen minutes after the last attempt it runs again.
  create_database_backup(live, "main.db", storage_id, std::nullopt, false, *store, at(t0 + std::chrono::minutes(17)));
  // The last real attempt was at t0 + 1 s, 16 min 59 s before this call. The skipped call at ten
  // minutes must not have restarted the interval: counted from there, only 7 minutes would have
  // passed, less than the 9 min 59 s that was skipped above.
  EXPECT_EQ(rows_in(backup()), 6);
  EXPECT_EQ(rows_in(backup() + ".old"), 5);
}

TEST_F(DbBackupTest, DamagedNewBackupIsQuarantinedAndTheOldOneRestored) {
  struct Case {
    bool with_old;
  };
  for (Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.with_old);
    // Both cases share one directory, so leftovers of the first are removed. Removing a file that
    // doesn't exist is not an error.
    fs::remove(backup() + ".old");
    fs::remove(backup() + ".corrupted");
    if (c.with_old) online_backup(live, backup() + ".old");
    write_garbage(backup());
    EXPECT_EQ(validate_new_backup(backup()), BACKUP_STATUS_INTEGRITY_FAILED);
    EXPECT_TRUE(fs::exists(backup() + ".corrupted"));
    // Without an .old file the quarantine leaves no backup at all. With one, the 3-row copy takes
    // the vacant place.
    EXPECT_EQ(fs::exists(backup()), c.with_old);
    if (c.with_old) EXPECT_EQ(rows_in(backup()), 3);
  }
}

TEST_F(DbBackupTest, DamagedLiveDatabaseNeverReplacesAGoodBackup) {
  create_database_backup(live, "main.db", storage_id, std::nullopt, true, *store);
  ASSERT_EQ(rows_in(backup()), 3);
  write_garbage(live);
  create_database_backup(live, "main.db", storage_id, std::nullopt, true, *store);
  EXPECT_EQ(rows_in(backup()), 3);
  // A rotation would have left the good file under .old. Three rows in the backup and no .old show
  // that the failed run ended with the files as they were.
  EXPECT_FALSE(fs::exists(backup() + ".old"));
}

TEST_F(DbBackupTest, StorageCopyGoesToTheHiddenFolderOnlyWhenAScanDirectoryIsGiven) {
  fs::path scan = dir / "mnt" / "scan";
  fs::create_directories(scan);
  create_database_backup(live, "main.db", storage_id, std::nullopt, true, *store);
  EXPECT_FALSE(fs::exists(scan / ".kdn"));

  create_database_backup(live, "main.db", storage_id, scan.string(), true, *store);
  // The copy's path is built from the hidden folder, the storage id and the database name. The
  // same full path is the record's key, so this copy has a record apart from that of the local
  // backup.
  fs::path copy = scan / ".kdn" / storage_id / "main.db";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(rows_in(copy.string()), 3);
  auto record = store->find(storage_id, copy.string());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, std::optional<std::string>("ok"));
}

TEST_F(DbBackupTest, HiddenFolderOnTheStorageIsNotWritableByOthers) {
  fs::path scan = dir / "mnt" / "scan";
  fs::create_directories(scan);
  // With the mask at 0 the mode requested by the code reaches the disk unchanged; a usual mask of
  // 022 would hide an over-wide mode. The mask belongs to the whole process, so it is put back
  // right after the call.
  mode_t old_mask = ::umask(0);
  create_database_backup(live, "main.db", storage_id, scan.string(), true, *store);
  ::umask(old_mask);
  for (const fs::path& folder : {scan / ".kdn", scan / ".kdn" / storage_id}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // 07777 also compares the setuid, setgid and sticky bits. 0775 leaves group write on and write
    // for others off.
    EXPECT_EQ(st.st_mode & 07777, 0775u) << folder;
  }
}

TEST_F(DbBackupTest, StorageCopyNeverWritesThroughALinkOutOfTheScanFolder) {
  fs::path scan = dir / "mnt" / "scan";
  fs::path outside = dir / "outside";
  // The full folder path exists behind the link, so a write that followed it would succeed and be
  // noticed below.
  fs::create_directories(outside / "kdn" / storage_id);
  std::ofstream(outside / "secret") << "outside";
  struct Case {
    const char* name;
    fs::path link, target;
  };
  const Case cases[] = {
      {"copy linked to an outside file", scan / ".kdn" / storage_id / "main.db", outside / "secret"},
      {"hidden folder linked to an outside folder", scan / ".kdn", outside / "kdn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symlink itself, not what it points to, so the outside folder survives
    // from one case to the next.
    fs::remove_all(scan);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    create_database_backup(live, "main.db", storage_id, scan.string(), true, *store);
    std::ifstream in(outside / "secret");
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "outside") << "the outside file was written";
    EXPECT_FALSE(fs::exists(outside / "kdn" / storage_id / "main.db"));
    EXPECT_TRUE(fs::is_symlink(c.link));
    auto record = store->find(storage_id, (scan / ".kdn" / storage_id / "main.db").string());
    ASSERT_TRUE(record);
    EXPECT_NE(record->status, std::optional<std::string>("ok"));
  }
}

TEST_F(DbBackupTest, ErrorInsideTheRecordScopeWritesStartedAndPassesOn) {
  // The scope writes its record before the callback ends, so a throw leaves "started" with no
  // success date, and the exception still reaches the caller.
  BackupRecordScope scope(*store, storage_id, "/some/target", true);
  EXPECT_THROW(scope.run([](BackupRecordScope&) { throw std::runtime_error("boom"); }), std::runtime_error);
  auto record = store->find(storage_id, "/some/target");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, std::optional<std::string>("started"));
  EXPECT_FALSE(record->success_date);
}

TEST_F(DbBackupTest, HiddenCopyIsCheckedBeforeItReplacesAMissingDatabase) {
  // Names the tables and columns a copy must have. More is allowed: good.db has an additional
  // column and an unrelated table.
  const ExpectedSchema schema = {{"filemodel", {"id", "directory_path", "filename"}}, {"extra", {"id", "v"}}};
  fs::path good = dir / "good.db";
  {
    // The inner block closes the connection before the file is checked and copied.
    Connection c(good.string());
    c.exec("CREATE TABLE filemodel (id INTEGER PRIMARY KEY, directory_path TEXT, filename TEXT, more TEXT)");
    c.exec("CREATE TABLE extra (id INTEGER PRIMARY KEY, v TEXT)");
    c.exec("CREATE TABLE unrelated (id INTEGER)");
  }
  fs::path no_table = dir / "other.db";
  {
    Connection c(no_table.string());
    c.exec("CREATE TABLE something (id INTEGER)");
  }
  fs::path missing_column = dir / "missing_column.db";
  {
    Connection c(missing_column.string());
    c.exec("CREATE TABLE filemodel (id INTEGER PRIMARY KEY, directory_path TEXT)");
    c.exec("CREATE TABLE extra (id INTEGER PRIMARY KEY, v TEXT)");
  }
  // Here filemodel is complete and only `extra` is absent, so one matching table is not enough.
  fs::path missing_table = dir / "missing_table.db";
  {
    Connection c(missing_table.string());
    c.exec("CREATE TABLE filemodel (id INTEGER PRIMARY KEY, directory_path TEXT, filename TEXT)");
  }
  fs::path garbage = dir / "garbage.db";
  write_garbage(garbage.string());

  struct Case {
    fs::path copy;
    bool accepted;
  };
  for (const Case& c : {Case{good, true}, Case{no_table, false}, Case{missing_column, false},
                        Case{missing_table, false}, Case{garbage, false}}) {
    SCOPED_TRACE(c.copy.string());
    fs::path target = dir / "data" / "restored.db";
    fs::remove(target);
    // The check returns a value when it rejects the copy and an empty optional when it accepts it,
    // hence the negation.
    EXPECT_EQ(check_hidden_database(c.copy.string(), schema).has_value(), !c.accepted);
    EXPECT_EQ(restore_hidden_database_copy(c.copy.string(), target.string(), schema), c.accepted);
    EXPECT_EQ(fs::exists(target), c.accepted);
    // The intermediate .restore file must be gone after a success as well as after a refusal.
    EXPECT_FALSE(fs::exists(target.string() + ".restore"));
  }
}

TEST(DbBackupDates, RoundTripOfStoredDateText) {
  // 1,700,000,000 whole seconds plus 123,456 microseconds. The text keeps six decimals, so parsing
  // it gives back exactly the same time point.
  auto t = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456LL));
  std::string text = format_backup_date(t);
  EXPECT_EQ(text, "2023-11-14 22:13:20.123456");
  auto back = parse_backup_date(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

}  // namespace
