// Schema patches and data migrations over real SQLite files: fresh sets,
// sets of an earlier release built here from SQL, and the split failing.
#include "db/data_migrations.h"
#include "db/patches.h"

#include "core/constants.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>

namespace fs = std::filesystem;
using namespace tsg;

namespace {

// Columns that the patches add, per table: a table of an earlier release has
// every current column but these.
const std::map<std::string, std::set<std::string>> kAddedByPatches = {
    {"filemodel",
     {"exported", "creation_date", "skip_transcode", "skip_upload", "sidecar_metadata",
      "sidecar_metadata_view_updated", "collection_created_at", "modification_date_update_time",
      "status_checked_at", "validated_count", "transferring_agent_name", "version_id", "version_number",
      "file_extension", "name_root", "remote_file_id", "remote_file_set_id", "ingest_priority", "ingest_revoked",
      "folder_scan_in_progress", "file_set_name", "previous_collection_id"}},
    {"transcodingjobmodel",
     {"format_id", "input_url", "spec", "file_set_id", "version_id", "priority", "requested_from_tarnel",
      "edit_proxy_settings", "retry_count"}},
    {"fileuploadmodel",
     {"asset_id", "remote_storage_id", "remote_file_id", "remote_file_set_id", "tarnel_job_id", "status",
      "priority"}},
    {"taskmodel", {"immediate"}},
    {"collectionmaprequestmodel", {"retry_count", "job_id", "priority", "system_priority"}},
    {"collectionunmaprequestmodel", {"job_id"}},
    {"collectionmodel", {"parent_id"}},
    {"dbbackupmodel", {"success_date", "status"}},
    {"uploadrequestmodel", {"original_file_set_id", "destination_storage_id"}},
    {"deletecollectionmodel", {"system_priority"}},
    {"handlemissingfilequeuemodel", {"created_at"}},
};

// Patches recorded as "done" on a new set. The others are expected to be recorded as "skip", as
// the loop over all_patches() in the fresh-set test checks.
const std::set<std::string> kDoneOnFresh = {"patch_005", "patch_007", "patch_024", "patch_027", "patch_029",
                                            "patch_030", "patch_031", "patch_049", "patch_052",
                                            "patch_053", "patch_054"};

// Finds a definition by table name. The two files-side migration models are passed over, because a
// name alone can't tell models apart that map to the same table. Returns null when nothing
// matches.
const TableInfo* table_named(const std::string& name) {
  for (const TableInfo* t : all_tables())
    if (t->name == name && t->class_name != "FilesMigrationModel" && t->class_name != "FilesCacheMigrationModel")
      return t;
  return nullptr;
}

// CREATE TABLE of `table` as an earlier release had it, without indexes.
std::string legacy_create_sql(const std::string& table) {
  const TableInfo* t = table_named(table);
  // A misspelled table name stops the test with its name rather than with a null dereference.
  if (!t) throw std::logic_error("no table " + table);
  // A table that no patch touches isn't in the map, and its earlier form then has all its current
  // columns.
  auto added = kAddedByPatches.count(table) ? kAddedByPatches.at(table) : std::set<std::string>{};
  std::string cols = "\"id\" INTEGER NOT NULL PRIMARY KEY";
  for (const auto& c : t->columns) {
    // For example, collectionmodel is created without parent_id, which leaves its patch something
    // to add.
    if (added.count(c.name)) continue;
    cols += fmt::format(", \"{}\" {}{}", c.name, sql_type_name(c.type), c.nullable ? "" : " NOT NULL");
  }
  return fmt::format("CREATE TABLE \"{}\" ({})", table, cols);
}

// Schema (sorted) and every row of every table, as text.
std::string dump(const fs::path& path) {
  // Opening a connection would create the missing file, so the check comes first and absence gets
  // a text of its own.
  if (!fs::exists(path)) return "<none>";
  utils::Connection conn(path.string());
  std::string out;
  std::vector<std::string> tables;
  {
    auto st = conn.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    while (st.step()) {
      // The sql column is NULL for indexes that SQLite makes by itself, so those show with an
      // empty definition.
      out += fmt::format("{} {} {}\n", st.column_text(0), st.column_text(1), st.column_optional_text(2).value_or(""));
      if (st.column_text(0) == "table") tables.push_back(st.column_text(1));
    }
  }
  for (const auto& t : tables) {
    // Sorting by the first column keeps the text independent of the order in which SQLite returns
    // rows, so two dumps can be compared as strings.
    auto st = conn.prepare(fmt::format("SELECT * FROM \"{}\" ORDER BY 1", t));
    while (st.step()) {
      out += t + ":";
      for (int c = 0; c < st.column_count(); ++c) out += " " + st.column_optional_text(c).value_or("NULL");
      out += "\n";
    }
  }
  return out;
}

// The schema part of dump() without the rows, one line for each object, which lets the caller
// compare two databases line by line.
std::string schema_of(const fs::path& path) {
  utils::Connection conn(path.string());
  std::string out;
  auto st = conn.prepare("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  while (st.step()) out += fmt::format("{} {} {}\n", st.column_text(0), st.column_text(1), st.column_optional_text(2).value_or(""));
  return out;
}

// Maps each patch or migration name to its status. A name recorded more than once gets the status
// "twice", which matches no expected value and so fails the checks.
std::map<std::string, std::string> records(const fs::path& path) {
  utils::Connection conn(path.string());
  std::map<std::string, std::string> out;
  auto st = conn.prepare("SELECT version, status FROM migrationmodel");
  while (st.step()) {
    auto [it, fresh] = out.emplace(st.column_text(0), st.column_text(1));
    if (!fresh) it->second = "twice";
  }
  return out;
}

int64_t count(const fs::path& path, const std::string& sql) {
  utils::Connection conn(path.string());
  auto st = conn.prepare(sql);
  // Returns the first column of the first row. No row at all gives -1, so a WHERE clause that
  // matches nothing can't pass for a result of 0.
  return st.step() ? st.column_int(0) : -1;
}

std::set<std::string> tables_of(const fs::path& path) {
  utils::Connection conn(path.string());
  std::set<std::string> out;
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table'");
  while (st.step()) out.insert(st.column_text(0));
  return out;
}

// Each test gets its own directory, the real schema patches and a sink that captures log lines.
// Tests work through the global `databases`, so TearDown has to undo everything set on them.
class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("migrations_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Installs the process-wide hook that init_database calls for each database opened with
    // `initialize`; TearDown takes it off again.
    migrations::install_schema_patches();
    sink_ = std::make_shared<tsg::testing::CaptureSink>();
    logging::add_sink(sink_);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    set_schema_patch_runner(nullptr);
    for (auto& record : tsg::databases) {
      record.db().unbind();
      // A location left behind would point the next test at a deleted directory.
      record.location.reset();
    }
    fs::remove_all(dir_);
  }

  fs::path at(const std::string& name) const { return dir_ / name; }

  // What the initialisation process does: pre-init migrations, the five
  // opened with `initialize` in set order, post-init migrations.
  void open_set(bool with_migrations = true) {
    // All paths are set before the pre-init migrations, which receive the whole set and work on
    // the files before any handle is opened.
    for (auto& record : tsg::databases) record.location = at(record.name()).string();
    if (with_migrations) migrations::pre_init_database_migrations(tsg::databases);
    for (auto& record : tsg::databases) {
      InitDatabaseOptions options;
      options.models = get_all_models(&record.db());
      options.initialize = true;
      init_database(record.db(), *record.location, options);
    }
    if (with_migrations) migrations::post_init_database_migrations();
    // Closing the handles lets a test read or change the files through its own connections and
    // call open_set() again as the next start.
    for (auto& record : tsg::databases) record.db().unbind();
  }

  // Covers the five files in set order, so comparing two results shows a change in schema, row or
  // migration record anywhere in the set.
  std::string dump_set() {
    std::string out;
    for (const auto& record : tsg::databases) out += record.name() + "\n" + dump(at(record.name()));
    return out;
  }

  void exec(const std::string& db_name, const std::string& sql) {
    utils::Connection conn(at(db_name).string());
    conn.exec(sql);
  }

  // A files.db (and pr.db, cache.db) of a release before the split.
  void make_legacy_set() {
    // The whole script runs in one transaction, which spares a commit for each of its several
    // hundred inserts.
    std::string sql = "BEGIN;";
    // These three tables stay in files.db after the split; those of main_db_tables() in the next
    // loop are the ones that move.
    for (const char* t : {"filemodel", "cachemodel", "dbbackupmodel"}) sql += legacy_create_sql(t) + ";";
    for (const auto& t : migrations::main_db_tables()) sql += legacy_create_sql(t) + ";";
    sql += "CREATE TABLE migrationmodel (id INTEGER NOT NULL PRIMARY KEY, version VARCHAR(255) NOT NULL, "
           "status VARCHAR(255) NOT NULL);";
    // This table and the progressrecord after it have no place in the split set: later only four
    // tables may remain in files.db.
    sql += "CREATE TABLE filemissingmodel (id INTEGER NOT NULL PRIMARY KEY, directory_path VARCHAR(255));";
    sql += "CREATE TABLE progressrecord (id INTEGER NOT NULL PRIMARY KEY, type VARCHAR(255));";
    // Two rows of one file (the newer stays), folders and plain files.
    const char* file_cols =
        "INSERT INTO filemodel (id, directory_path, filename, file_type, subtitle, directory_asset, "
        "directory_asset_content, growing, possibly_rediscovered, transferring, checksuming, modification_date, "
        "size) VALUES ";
    sql += std::string(file_cols) +
           "(1, 'media', 'dup.mov', 'FILE', 0, 0, 0, 0, 0, 0, 0, '2026-01-01 00:00:00', 1),"
           "(2, 'media', 'dup.mov', 'FILE', 0, 0, 0, 0, 0, 0, 0, '2026-01-02 00:00:00', 2),"
           "(3, 'media', 'ingesting.mov', 'FILE', 0, 0, 0, 0, 0, 0, 0, '2026-01-01 00:00:00', 3),"
           "(4, 'media', 'monitored.mov', 'FILE', 0, 0, 0, 0, 0, 0, 0, '2026-01-01 00:00:00', 4),"
           "(5, '', 'media', 'DIRECTORY', 0, 0, 0, 0, 0, 0, 0, '2026-01-01 00:00:00', NULL),"
           "(6, 'media', 'growing.mov', 'FILE', 0, 0, 0, 1, 0, 0, 0, '2026-01-01 00:00:00', 6);";
    // 250 pending checksums: three rounds of the move.
    for (int i = 0; i < 250; ++i)
      sql += fmt::format(
          "{}({}, 'sums', 'f{:03d}.bin', 'FILE', 0, 0, 0, 0, 0, 0, 1, '2026-02-01 00:00:00', {});", file_cols,
          100 + i, i, i);
    // Rows 1 and 2 ask for the same file. One of them must go, and here the older id stays, the
    // reverse of what happens to the file rows.
    sql += "INSERT INTO collectionmaprequestmodel (id, directory_path, filename, file_type) VALUES "
           "(1, 'media', 'x.mov', 'FILE'), (2, 'media', 'x.mov', 'FILE'), (3, 'media', 'y.mov', 'FILE');";
    // Three kinds of transfer data: JSON with an id, JSON without one, and text that isn't JSON.
    // Only the first can become an upload request.
    sql += "INSERT INTO filesetrequestuploadmodel (id, file_set_id, status, transfer_data) VALUES "
           "(1, 'aa', 'AWAITING_START', '{\"id\": \"11111111-1111-1111-1111-111111111111\"}'),"
           "(2, 'bb', 'AWAITING_START', '{\"name\": \"no id\"}'),"
           "(3, 'cc', 'AWAITING_START', 'not json');";
    sql += "INSERT INTO filesetrequestdownloadmodel (id, file_set_id, status, transfer_data) VALUES "
           "(1, 'dd', 'AWAITING_START', '{\"id\": \"22222222-2222-2222-2222-222222222222\"}'),"
           "(2, 'ee', 'AWAITING_START', '{}');";
    // Keys k0 to k249. The shared cache made below already holds k5 with another value, so the
    // move meets one conflict.
    for (int i = 0; i < 250; ++i)
      sql += fmt::format("INSERT INTO cachemodel (key, value, created_at) VALUES ('k{}', 'old{}', "
                         "'2026-01-01 00:00:00');",
                         i, i);
    sql += "COMMIT;";
    exec("files.db", sql);
    // The journal of an unfinished ingest and file-monitor pass.
    exec("pr.db",
         "CREATE TABLE progressrecord (id INTEGER NOT NULL PRIMARY KEY, type VARCHAR(255) NOT NULL, status "
         "VARCHAR(255) NOT NULL, entity_key VARCHAR(255) NOT NULL, data_type VARCHAR(255), data_value "
         "VARCHAR(255), call_count INTEGER NOT NULL, created_at DATETIME NOT NULL);"
         "INSERT INTO progressrecord (type, status, entity_key, call_count, created_at) VALUES "
         "('scanner', 'scan_start', 'media/ingesting.mov', 1, '2026-01-01 00:00:00'),"
         "('file_monitor', 'start_file_monitor', 'media/monitored.mov', 1, '2026-01-01 00:00:00'),"
         "('file_monitor', 'start_file_monitor', 'media/growing.mov', 1, '2026-01-01 00:00:00'),"
         "('scanner', 'scan_finish', 'media/dup.mov', 1, '2026-01-01 00:00:00');");
    // One key that the shared cache holds already.
    exec("cache.db",
         "CREATE TABLE cache (id INTEGER NOT NULL PRIMARY KEY, key VARCHAR(255) NOT NULL, value VARCHAR(255) NOT "
         "NULL, created_at DATETIME NOT NULL); INSERT INTO cache (key, value, created_at) VALUES ('k5', 'new5', "
         "'2026-03-01 00:00:00');");
  }

  fs::path dir_;
  std::shared_ptr<tsg::testing::CaptureSink> sink_;
};

// On a new set the tables are already current, so most patches have nothing to add but must still
// be recorded, or they would run at each start.
TEST_F(Migrations, FreshSetRecordsEveryPatchOnceAndOnlyAddsThePatchIndexes) {
  open_set();
  auto main_records = records(at("main.db"));
  auto files_records = records(at("files.db"));
  std::map<std::string, std::string> all = main_records;
  // insert() leaves names that are already in the map alone, so a patch recorded in both databases
  // makes the total smaller than the sum of the two.
  all.insert(files_records.begin(), files_records.end());
  ASSERT_EQ(all.size(), main_records.size() + files_records.size()) << "a patch recorded in both databases";
  // Together with the lookup of each patch below, equal sizes mean that no unknown name was
  // recorded.
  ASSERT_EQ(all.size(), migrations::all_patches().size());
  for (const auto& patch : migrations::all_patches()) {
    auto it = all.find(patch->patch_name());
    ASSERT_NE(it, all.end()) << patch->patch_name();
    EXPECT_EQ(it->second, kDoneOnFresh.count(patch->patch_name()) ? "done" : "skip") << patch->patch_name();
  }
  EXPECT_TRUE(files_records.count("patch_019B"));
  EXPECT_TRUE(main_records.count("patch_005")) << "pr.db's patches are recorded in main.db";

  // The same set opened without patches differs only by the indexes that the
  // table definitions leave to the patches.
  fs::path plain = dir_ / "plain";
  // A separate folder keeps the unpatched set from touching the first one.
  fs::create_directories(plain);
  for (auto& record : tsg::databases) {
    InitDatabaseOptions options;
    options.models = get_all_models(&record.db());
    // `initialize` stays off here, so the patch hook isn't called and the tables have just what
    // their definitions say.
    init_database(record.db(), (plain / record.name()).string(), options);
    record.db().unbind();
  }
  std::vector<std::string> extra;
  for (const auto& record : tsg::databases) {
    auto patched = schema_of(at(record.name()));
    auto bare = schema_of(plain / record.name());
    std::istringstream lines(patched);
    // Lines look like "index name CREATE ...". Both "index " and "table " are 6 characters long,
    // so the search for a space from position 6 finds the end of the name. Lines about
    // migrationmodel are passed over.
    for (std::string line; std::getline(lines, line);)
      if (bare.find(line + "\n") == std::string::npos && line.find("migrationmodel") == std::string::npos)
        extra.push_back(line.substr(0, line.find(' ', 6)));
  }
  // The order is that of the set, then by name within each file: filemodel from files.db first,
  // progressrecord from pr.db last.
  EXPECT_EQ(extra, (std::vector<std::string>{"index filemodel_filename",
                                             "index filereingestcountmodel_directory_path_filename",
                                             "index fileuploadmodel_directory_path_filename",
                                             "index progressrecord_entity_key", "index progressrecord_type_entity_key"}));

  // A second start must leave schema, rows and migration records exactly alike.
  const std::string before = dump_set();
  open_set();
  EXPECT_EQ(dump_set(), before);
}

// Takes an unsplit files.db through one complete start, checks each migration by its effect on the
// data, and then starts once more to show that nothing is repeated.
TEST_F(Migrations, LegacySetIsSplitPatchedAndMovedOnce) {
  make_legacy_set();
  open_set();
  const auto main_db = at("main.db"), files_db = at("files.db");

  // The split: the 23 tables live in main.db only.
  auto files_tables = tables_of(files_db);
  EXPECT_EQ(files_tables, (std::set<std::string>{"filemodel", "cachemodel", "dbbackupmodel", "migrationmodel"}));
  auto main_tables = tables_of(main_db);
  for (const auto& t : migrations::main_db_tables()) EXPECT_TRUE(main_tables.count(t)) << t;
  EXPECT_FALSE(main_tables.count("filemodel"));
  // main.db is built under a partial name and renamed at the end, so no partial file may remain.
  EXPECT_FALSE(fs::exists(at(migrations::MAIN_DB_PARTIAL_NAME)));
  auto markers = records(files_db);
  // A missing marker reads as an empty string through operator[], which fails the comparison
  // instead of throwing.
  EXPECT_EQ(markers["init_main_db"], "done");
  EXPECT_EQ(markers["init_files_cache_db"], "done");

  // Every patch once; the column patches ran.
  for (const auto& patch : migrations::all_patches()) {
    // A patch names its record table through its migration model; comparing addresses tells
    // whether that is the one in files.db or the one in main.db.
    auto recs = records(&patch->migration_model() == &FilesMigrationModel::table() ? files_db : main_db);
    EXPECT_TRUE(recs.count(patch->patch_name()) && recs[patch->patch_name()] != "twice") << patch->patch_name();
  }
  // Unlike on a fresh set, the columns were really missing here, so these patches have to be
  // "done" and not "skip".
  EXPECT_EQ(records(main_db)["patch_009"], "done");
  EXPECT_EQ(records(files_db)["patch_019B"], "done");
  EXPECT_EQ(records(files_db)["patch_047"], "done");
  // Whatever route a table took, moved or patched in place, it must end with all the columns of
  // its current definition. Column 1 of table_info is the column name.
  for (const auto& record : tsg::databases) {
    utils::Connection conn(at(record.name()).string());
    for (const TableInfo* t : get_all_models(&record.db())) {
      std::set<std::string> have;
      auto st = conn.prepare(fmt::format("PRAGMA table_info(\"{}\")", t->name));
      while (st.step()) have.insert(st.column_text(1));
      for (const auto& c : t->columns) EXPECT_TRUE(have.count(c.name)) << t->name << "." << c.name;
    }
  }

  // Duplicates: the newer file row, the older map request.
  EXPECT_EQ(count(files_db, "SELECT COUNT(*) * 100 + MAX(id) FROM filemodel WHERE filename = 'dup.mov'"), 102);
  // Packs count and id into one number: one row left with id 1 gives 1 * 100 + 1 = 101. Had both
  // rows stayed, the result would be 2 * 100 + 2 = 202. The file rows above use the same sum and
  // give 102.
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) * 100 + MAX(id) FROM collectionmaprequestmodel WHERE filename = 'x.mov'"),
            101);
  EXPECT_TRUE(sink_->contains("Delete file duplicate: "));

  // Pending checksums, all moved.
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM checksumqueuemodel WHERE directory_path = 'sums'"), 250);
  // The flag is cleared as rows move to the queue, so no file is left pending in both places.
  EXPECT_EQ(count(files_db, "SELECT COUNT(*) FROM filemodel WHERE checksuming = 1"), 0);

  // The journal: unfinished passes reopened, their records gone.
  EXPECT_EQ(count(files_db, "SELECT growing + transferring FROM filemodel WHERE filename = 'ingesting.mov' AND "
                            "transferring_agent_name = 'scanner'"),
            2);
  // The factor of 10 keeps the flags apart: 10 means growing and not transferring, where a plain
  // sum of 1 could be either. The ingest case above needs both flags set, so its sum of 2 has one
  // reading.
  EXPECT_EQ(count(files_db, "SELECT growing * 10 + transferring FROM filemodel WHERE filename = 'monitored.mov'"), 10);
  EXPECT_EQ(count(at("pr.db"), "SELECT COUNT(*) FROM progressrecord WHERE status IN ('scan_start', "
                               "'start_file_monitor')"),
            0);
  // Finished records are no sign of an interrupted pass, so they stay in the journal.
  EXPECT_EQ(count(at("pr.db"), "SELECT COUNT(*) FROM progressrecord WHERE status = 'scan_finish'"), 1);

  // Legacy queues.
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM uploadrequestmodel WHERE transfer_id = "
                           "'11111111111111111111111111111111'"),
            1);
  // Of three legacy uploads one has a usable id. The total of 1 shows that the other two were
  // dropped, not moved with an empty id.
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM uploadrequestmodel"), 1);
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM downloadrequestmodel WHERE transfer_id = "
                           "'22222222222222222222222222222222'"),
            1);
  // The legacy queues are emptied completely, including entries that could not be converted, so
  // the next start doesn't meet them again.
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM filesetrequestuploadmodel"), 0);
  EXPECT_EQ(count(main_db, "SELECT COUNT(*) FROM filesetrequestdownloadmodel"), 0);
  EXPECT_TRUE(sink_->contains("Transfer id not found. Removed from queue: not json"));

  // The cache: every key once, the shared cache's own value kept.
  EXPECT_EQ(count(at("cache.db"), "SELECT COUNT(DISTINCT key) = COUNT(*) AND COUNT(*) = 250 FROM cache"), 1);
  // 249 moved keys plus the existing k5 make 250. On the conflict the value already in the shared
  // cache wins over 'old5'.
  EXPECT_EQ(count(at("cache.db"), "SELECT value = 'new5' FROM cache WHERE key = 'k5'"), 1);
  EXPECT_EQ(count(files_db, "SELECT COUNT(*) FROM cachemodel"), 0);

  // With the markers and patch records in place, another start must find nothing to do.
  const std::string before = dump_set();
  open_set();
  EXPECT_EQ(dump_set(), before);
}

// Runs patch_052 on 250 pending files, once with an empty queue and once with f100 already in it,
// to show that one taken key doesn't hold up the rest.
TEST_F(Migrations, PendingChecksumsMoveAlsoWhenOneIsQueuedAlready) {
  for (bool one_queued : {false, true}) {
    SCOPED_TRACE(one_queued ? "one queued already" : "none queued");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The first start creates current tables. The rows are added afterwards and the patch's record
    // is removed, so the next open_set() runs that patch again on real data.
    open_set();
    std::string sql = "BEGIN;";
    for (int i = 0; i < 250; ++i)
      sql += fmt::format(
          "INSERT INTO filemodel (directory_path, filename, file_type, subtitle, sidecar_metadata, "
          "sidecar_metadata_view_updated, directory_asset, directory_asset_content, growing, possibly_rediscovered, "
          "transferring, checksuming, exported, creation_date, modification_date, modification_date_update_time, "
          "version_number, skip_transcode, skip_upload, folder_scan_in_progress, ingest_revoked, ingest_priority) "
          "VALUES ('sums', 'f{:03d}', 'FILE', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, '2026-01-01 00:00:00', "
          "'2026-01-01 00:00:00', '2026-01-01 00:00:00', 1, 0, 0, 0, 0, {});",
          i, i % 7);
    // Neither revoked nor exported files are queued.
    sql += "UPDATE filemodel SET ingest_revoked = 1 WHERE filename = 'f000';"
           "UPDATE filemodel SET exported = 1 WHERE filename = 'f001';"
           "DELETE FROM migrationmodel WHERE version = 'patch_052';COMMIT;";
    exec("files.db", sql);
    // The record is deleted from both databases, so the patch counts as not yet run wherever its
    // record is kept.
    exec("main.db", "DELETE FROM migrationmodel WHERE version = 'patch_052';");
    if (one_queued)
      exec("main.db", "INSERT INTO checksumqueuemodel (directory_path, filename, priority) VALUES ('sums', 'f100', 9)");
    open_set();
    EXPECT_EQ(records(at("main.db"))["patch_052"], "done");
    // 250 files less f000, which is revoked, and f001, which is exported. The count is the same in
    // both cases, so an f100 queued beforehand is not queued twice.
    EXPECT_EQ(count(at("main.db"), "SELECT COUNT(*) FROM checksumqueuemodel"), 248);
    // The two files left out of the queue keep their flag.
    EXPECT_EQ(count(at("files.db"), "SELECT COUNT(*) FROM filemodel WHERE checksuming = 1"), 2);
    // An existing queue entry keeps its own priority of 9. Otherwise the priority comes from the
    // file's ingest_priority, 100 % 7 = 2.
    EXPECT_EQ(count(at("main.db"), "SELECT priority FROM checksumqueuemodel WHERE filename = 'f100'"),
              one_queued ? 9 : 100 % 7);
  }
}

// Breaks the split at three successive points: while copying, while syncing and while renaming.
// After each failure main.db must not exist in any form and files.db must hold what it held
// before, so that the next start can try again.
TEST_F(Migrations, AFailedSplitLeavesNoMainDbAndFilesDbAsItWas) {
  struct Case {
    const char* name;
    // Each case replaces a single operation and leaves the other members at their defaults.
    utils::FileSystemOps ops;
  };
  const Case cases[] = {
      {"copy", {.copy_database = [](const std::string&, const std::string& to) {
                  // Half a file, then the failure.
                  std::ofstream(to) << "SQLite format 3";
                  // The operations report failure as a negative errno value, here for a full disk.
                  // The half-written file gives the cleanup something to remove.
                  return -ENOSPC;
                }}},
      {"sync", {.sync = [](const std::string&) { return -EIO; }}},
      {"rename", {.rename = [](const std::string&, const std::string&) { return -EXDEV; }}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make_legacy_set();
    const std::string files_before = dump(at("files.db"));
    {
      // The replacement lasts for this block only, so the later start in the same case uses the
      // real operations again.
      utils::ScopedFileSystemOps seam(c.ops);
      EXPECT_THROW(open_set(), std::runtime_error);
    }
    EXPECT_FALSE(fs::exists(at("main.db")));
    // A partial file left here could be taken for a usable copy later.
    EXPECT_FALSE(fs::exists(at(migrations::MAIN_DB_PARTIAL_NAME)));
    EXPECT_TRUE(sink_->contains("main.db migration failed"));
    // The files-cache step ran before: only its marker and drop differ.
    utils::Connection(at("files.db").string()).exec(
        "DELETE FROM migrationmodel WHERE version = 'init_files_cache_db'; CREATE TABLE filemissingmodel (id "
        "INTEGER NOT NULL PRIMARY KEY, directory_path VARCHAR(255));");
    // The dump contains the CREATE text itself, so the table put back above has to be spelled just
    // as make_legacy_set() spells it.
    EXPECT_EQ(dump(at("files.db")), files_before);
    // The exception left open_set() before its own closing loop, so any handle still bound is
    // released here.
    for (auto& record : tsg::databases) record.db().unbind();
    // The next start, with the file system sound again, splits the set.
    open_set();
    // Nothing of the failed attempt stands in the way: the tables are in main.db and the legacy
    // upload has been converted.
    EXPECT_TRUE(tables_of(at("main.db")).count("taskmodel"));
    EXPECT_EQ(count(at("main.db"), "SELECT COUNT(*) FROM uploadrequestmodel"), 1);
    // Otherwise the next case would find the failure message of this one and pass without logging
    // its own.
    sink_->clear();
  }
}

// Rebuilds by hand the state between the two halves of the split, in which the moved tables exist
// in both files and no marker has been written.
TEST_F(Migrations, ASplitKilledAfterItsRenameIsFinishedAtTheNextStart) {
  make_legacy_set();
  // main.db in place, files.db not yet cut down: the kill came between the two.
  backup_database(at("files.db").string(), at("main.db").string());
  // Dropping the three files-side tables turns the full copy into the main.db that the split would
  // have put in place.
  for (const char* t : {"filemodel", "cachemodel", "dbbackupmodel"}) exec("main.db", fmt::format("DROP TABLE {}", t));
  open_set();
  // The restart must finish the second half, cutting files.db down to its own tables, and not
  // begin again with a new copy.
  EXPECT_EQ(tables_of(at("files.db")),
            (std::set<std::string>{"filemodel", "cachemodel", "dbbackupmodel", "migrationmodel"}));
  EXPECT_EQ(records(at("files.db"))["init_main_db"], "done");
  // One request, as after an undisturbed split, so resuming neither loses nor doubles the
  // converted uploads.
  EXPECT_EQ(count(at("main.db"), "SELECT COUNT(*) FROM uploadrequestmodel"), 1);
}

// Two tables are replaced by versions that lack the columns the migrations read. The step
// concerned has to give up by itself without stopping the start.
TEST_F(Migrations, OddLegacyTablesSkipTheirPatchAndTheStartGoesOn) {
  make_legacy_set();
  exec("files.db",
       "DROP TABLE collectionmaprequestmodel; CREATE TABLE collectionmaprequestmodel (id INTEGER NOT NULL PRIMARY "
       "KEY, other VARCHAR(255)); INSERT INTO collectionmaprequestmodel (other) VALUES ('x');"
       "DROP TABLE filesetrequestuploadmodel; CREATE TABLE filesetrequestuploadmodel (id INTEGER NOT NULL PRIMARY "
       "KEY, other VARCHAR(255));");
  open_set();
  // The patch that failed is recorded as "skip" and so counts as dealt with.
  EXPECT_EQ(records(at("main.db"))["patch_021"], "skip");
  EXPECT_TRUE(sink_->contains("Patch already applied or failed patch_021"));
  // The other migrations went on.
  EXPECT_EQ(count(at("main.db"), "SELECT COUNT(*) FROM downloadrequestmodel"), 1);
  // The cache move has nothing to do with the odd tables and must have emptied its source as
  // usual.
  EXPECT_EQ(count(at("files.db"), "SELECT COUNT(*) FROM cachemodel"), 0);
}

// Calls the migrator directly on a small table. It raises an error on a repeated call, so avoiding
// a second run is up to the caller.
TEST_F(Migrations, SchemaMigratorAddsColumnsAndIndexesOnceOnly) {
  Database h("main.db");
  // No models and no `initialize`: this opens an empty file, and the test makes its own table.
  init_database(h, at("m.db").string());
  // Two rows exist before the columns are added, so each NOT NULL column needs a value for rows
  // that are already there.
  h.connection().exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT); INSERT INTO t (a) VALUES ('x'), ('y');");
  migrations::SchemaMigrator m(h);
  m.add_column("t", {"n", ColumnType::INT, false, 5, {}, false});
  m.add_column("t", {"s", ColumnType::TEXT, false, {}, std::string("QUEUED"), false});
  // Neither a number nor a text default is given here, just the final flag. The existing rows must
  // still get a date text that sorts after '2026'.
  m.add_column("t", {"d", ColumnType::DATETIME, false, {}, {}, true});
  // This column is nullable, so the existing rows stay NULL even though a default of 0 is passed.
  m.add_column("t", {"o", ColumnType::BOOL, true, 0, {}, false});
  auto st = h.connection().prepare("SELECT COUNT(*) FROM t WHERE n = 5 AND s = 'QUEUED' AND d > '2026' AND o IS NULL");
  ASSERT_TRUE(st.step());
  // Both old rows have to meet all four conditions.
  EXPECT_EQ(st.column_int(0), 2);
  // The NOT NULL rule must hold for later inserts as well, not just while the old rows are filled.
  // The insert gives NULL for n explicitly, so no default can step in.
  EXPECT_THROW(h.connection().exec("INSERT INTO t (a, n, s, d) VALUES ('z', NULL, 'x', 'y')"), IntegrityError);
  EXPECT_THROW(m.add_column("t", {"n", ColumnType::INT, false, 5, {}, false}), DatabaseError);
  // A unique index is possible because 'x' and 'y' differ. The same call again fails, since the
  // index exists by then.
  m.add_index("t", {"a"}, true);
  EXPECT_THROW(m.add_index("t", {"a"}, true), DatabaseError);
  h.unbind();
}

}  // namespace
