/*
 * Builds the list of schema patches, runs those of one database in name order and records the
 * outcome of each. A patch is either data, columns and indexes to add, or a function from
 * patch_bodies.cpp. migrate_database picks the patches by database handle; apply() checks for a
 * record, runs the body through a SchemaMigrator and writes "done" or "skip". The record is
 * written after the body and in a transaction of its own, possibly in another database, so a body
 * must cope with running again after an interruption.
 */
#include "db/patches.h"

#include "core/constants.h"
#include "core/datetime.h"
#include "core/logging/logging.h"
#include "db/patches_internal.h"

#include <algorithm>
#include <stdexcept>

namespace tsg::migrations {

namespace {

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'.
std::string quoted_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

// ---------------------------------------------------------------------------
// Schema migrator
// ---------------------------------------------------------------------------

void SchemaMigrator::add_column(const std::string& table, const ColumnDef& column) {
  // Defaults are the code's own constants; DDL takes no bound parameters.
  std::string sql = fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {}", table, column.name,
                                sql_type_name(column.type));
  // A default on a nullable column is ignored, and existing rows read NULL.
  if (!column.nullable) {
    std::string literal;
    if (column.default_now) {
      // The time is taken once and written as a constant, because SQLite accepts no
      // CURRENT_TIMESTAMP default in ADD COLUMN. The existing rows all get this moment, and so
      // does a later insert that leaves the column out.
      literal = quoted_text(format_datetime(utc_now()));
    } else if (column.default_int) {
      literal = std::to_string(*column.default_int);
    } else if (column.default_text) {
      literal = quoted_text(*column.default_text);
    } else {
      // SQLite would reject the statement as well; throwing here names the column in the log that
      // apply() writes.
      throw std::logic_error(fmt::format("NOT NULL column {}.{} without a default", table, column.name));
    }
    // SQLite gives every existing row the default of an added NOT NULL column.
    sql += " NOT NULL DEFAULT " + literal;
  }
  connection().exec(sql);
}

// Fails if the index exists or, for a unique one, if rows repeat a key. Callers that ask for a
// unique index over old data remove the duplicates first.
void SchemaMigrator::add_index(const std::string& table, const std::vector<std::string>& columns, bool unique) {
  IndexInfo index{columns, unique};
  std::string cols;
  for (const auto& c : columns) {
    if (!cols.empty()) cols += ", ";
    cols += fmt::format("\"{}\"", c);
  }
  connection().exec(fmt::format("CREATE {}INDEX \"{}\" ON \"{}\" ({})", unique ? "UNIQUE " : "", index.name(table),
                                table, cols));
}

void SchemaMigrator::drop_table(const std::string& table) { connection().exec(fmt::format("DROP TABLE \"{}\"", table)); }

// ---------------------------------------------------------------------------
// Patch base
// ---------------------------------------------------------------------------

Database& PatchBase::migration_database() const {
  // Compares addresses, so it relies on table() returning the same object on each call. The result
  // can differ from patch_database(): patches of db_progress are recorded in `db`.
  return &migration_model() == &FilesMigrationModel::table() ? db_files : db;
}

// Tests only that a row exists and does not read its status, so a skipped patch counts like a
// finished one.
bool PatchBase::has_migration_record() {
  Database& records = migration_database();
  return records
      .query_int(fmt::format("SELECT 1 FROM \"{}\" WHERE \"version\" = ? LIMIT 1", migration_model().name),
                 patch_name())
      .has_value();
}

// Uses its own transaction because the record may belong to another database than the change,
// where the body's transaction could not cover it.
void PatchBase::create_migration_record(const std::string& status) {
  auto& conn = migration_database().connection();
  utils::Transaction tx(conn);
  conn.execute(fmt::format("INSERT INTO \"{}\" (\"version\", \"status\") VALUES (?, ?)", migration_model().name),
               patch_name(), status);
  tx.commit();
}

void PatchBase::migrate(SchemaMigrator&) {
  throw std::logic_error(fmt::format("{}.migrate is not implemented", class_name()));
}

void PatchBase::apply(Database& database) {
  {
    // Runs before each patch, since the record lookup below needs the table. The statement
    // therefore has to tolerate a table that exists. An error here is outside the try block and
    // reaches the caller.
    auto& conn = migration_database().connection();
    utils::Transaction tx(conn);
    conn.exec(migration_model().create_table_sql);
    tx.commit();
  }
  if (has_migration_record()) return;
  SchemaMigrator migrator(database);
  std::string status = "done";
  try {
    // If migrate() throws, `tx` is left without a commit, so the patch's changes are dropped as a
    // whole before "skip" is recorded.
    if (transactional()) {
      auto& conn = database.connection();
      utils::Transaction tx(conn);
      migrate(migrator);
      tx.commit();
    } else {
      // Without the outer transaction, whatever the body committed before an error stays, though
      // the patch is recorded as "skip" and not tried again.
      migrate(migrator);
    }
  } catch (const std::exception& e) {
    root_log().info("Patch already applied or failed {}, {}", patch_name(), e.what());
    status = "skip";
  }
  // If the process stops just before this line, the patch runs again at the next start. One that
  // adds a column then fails on the existing column and ends as "skip", with its change in place.
  create_migration_record(status);
}

// ---------------------------------------------------------------------------
// The patches
// ---------------------------------------------------------------------------

namespace {

enum class On { MAIN, FILES, PR };

// MAIN leaves the switch and shares the final return, so each path yields a handle.
Database& handle_of(On on) {
  switch (on) {
    case On::FILES:
      return db_files;
    case On::PR:
      return db_progress;
    case On::MAIN:
      break;
  }
  return db;
}

struct TableColumn {
  std::string table;
  ColumnDef column;
};

struct TableIndex {
  std::string table;
  std::vector<std::string> columns;
  // The patches listed as data all keep this default; the unique indexes are made in bodies 015,
  // 021 and 034, after the duplicates are gone.
  bool unique = false;
};

// A patch written as data (columns and indexes to add), or with a body.
class Patch : public PatchBase {
 public:
  Patch(std::string number, On on, std::vector<TableColumn> columns, std::vector<TableIndex> indexes = {})
      : number_(std::move(number)), on_(on), columns_(std::move(columns)), indexes_(std::move(indexes)) {}
  // Pass false for `transactional` when the body commits in steps or works on a second database.
  Patch(std::string number, On on, std::function<void(SchemaMigrator&)> body, bool transactional = true)
      : number_(std::move(number)), on_(on), body_(std::move(body)), transactional_(transactional) {}
  // For patches given as data, whose constructor has no such parameter. It returns a reference to
  // the temporary, which add() copies before the full expression ends.
  Patch& without_transaction() {
    transactional_ = false;
    return *this;
  }

  std::string class_name() const override { return "Patch" + number_; }
  // This is the stored key, "patch_019B" for number "019B". Changing the number of a patch would
  // make it run again on databases that have recorded it.
  std::string patch_name() const override { return "patch_" + number_; }
  Database& patch_database() const override { return handle_of(on_); }
  // Only patches of files.db are recorded there; those of db_progress share the table of the main
  // database.
  const TableInfo& migration_model() const override {
    return on_ == On::FILES ? FilesMigrationModel::table() : MigrationModel::table();
  }
  bool transactional() const override { return transactional_; }

  // A body takes precedence over the lists. Columns are added before indexes, so an index may
  // cover a column of the same patch.
  void migrate(SchemaMigrator& migrator) override {
    if (body_) return body_(migrator);
    for (const auto& c : columns_) migrator.add_column(c.table, c.column);
    for (const auto& i : indexes_) migrator.add_index(i.table, i.columns, i.unique);
  }

 private:
  std::string number_;
  On on_;
  std::vector<TableColumn> columns_;
  std::vector<TableIndex> indexes_;
  // Empty for patches given as data, which is how migrate() tells the two kinds apart.
  std::function<void(SchemaMigrator&)> body_;
  bool transactional_ = true;
};

ColumnDef uuid_null(std::string name) { return ColumnDef{std::move(name), ColumnType::UUID, true, {}, {}, false}; }
ColumnDef text_null(std::string name) { return ColumnDef{std::move(name), ColumnType::TEXT, true, {}, {}, false}; }
ColumnDef json_null(std::string name) { return ColumnDef{std::move(name), ColumnType::JSON, true, {}, {}, false}; }
ColumnDef int_null(std::string name) { return ColumnDef{std::move(name), ColumnType::INT, true, {}, {}, false}; }
ColumnDef datetime_null(std::string name) {
  return ColumnDef{std::move(name), ColumnType::DATETIME, true, {}, {}, false};
}
ColumnDef bool_false(std::string name) { return ColumnDef{std::move(name), ColumnType::BOOL, false, 0, {}, false}; }
// The 0 has no effect, since add_column writes a default only for NOT NULL columns: existing rows
// get NULL, not false.
ColumnDef bool_null(std::string name) { return ColumnDef{std::move(name), ColumnType::BOOL, true, 0, {}, false}; }
ColumnDef int_default(std::string name, int64_t value) {
  return ColumnDef{std::move(name), ColumnType::INT, false, value, {}, false};
}
ColumnDef text_default(std::string name, std::string value) {
  return ColumnDef{std::move(name), ColumnType::TEXT, false, {}, std::move(value), false};
}
ColumnDef datetime_now(std::string name) {
  return ColumnDef{std::move(name), ColumnType::DATETIME, false, {}, {}, true};
}

const char* const FILE = "filemodel";
const char* const TRANSCODE = "transcodingjobmodel";
const char* const UPLOAD = "fileuploadmodel";
const char* const MAP = "collectionmaprequestmodel";
const char* const UNMAP = "collectionunmaprequestmodel";

// Numbers may have gaps, and the order of the add() calls does not matter, because the list is
// sorted at the end.
std::vector<std::unique_ptr<PatchBase>> build_patches() {
  std::vector<std::unique_ptr<PatchBase>> v;
  auto add = [&v](Patch p) { v.push_back(std::make_unique<Patch>(std::move(p))); };
  add(Patch("001", On::MAIN, {{TRANSCODE, uuid_null("format_id")}}));
  add(Patch("002", On::FILES, {{FILE, bool_false("exported")}}));
  add(Patch("003", On::FILES, {{FILE, datetime_now("creation_date")}}));
  add(Patch("004", On::FILES, {{FILE, bool_false("skip_transcode")}, {FILE, bool_false("skip_upload")}}));
  add(Patch("005", On::PR, {}, {{"progressrecord", {"type", "entity_key"}}}));
  add(Patch("006", On::FILES,
            {{FILE, bool_false("sidecar_metadata")}, {FILE, bool_false("sidecar_metadata_view_updated")}}));
  add(Patch("007", On::FILES, {}, {{FILE, {"filename"}}}));
  add(Patch("008", On::FILES, {{FILE, datetime_null("collection_created_at")}}));
  add(Patch("009", On::MAIN,
            {{UPLOAD, uuid_null("asset_id")},
             {UPLOAD, uuid_null("remote_storage_id")},
             {UPLOAD, uuid_null("remote_file_id")},
             {UPLOAD, uuid_null("remote_file_set_id")}}));
  add(Patch("010", On::MAIN, {{TRANSCODE, text_null("input_url")}, {TRANSCODE, text_null("spec")}}));
  add(Patch("011", On::FILES, {{FILE, datetime_now("modification_date_update_time")}}));
  add(Patch("012", On::MAIN, {{TRANSCODE, uuid_null("file_set_id")}}));
  add(Patch("014", On::FILES, {{FILE, datetime_null("status_checked_at")}, {FILE, int_null("validated_count")}}));
  // Opts out of the outer transaction, as the body commits each deletion separately.
  add(Patch("015", On::FILES, patch015_body, false));
  add(Patch("016", On::FILES, {}, {{"cachemodel", {"key"}}}));
  add(Patch("017", On::FILES, patch017_body));
  add(Patch("018", On::MAIN, {{UPLOAD, uuid_null("tarnel_job_id")}, {UPLOAD, text_default("status", "QUEUED")}}));
  add(Patch("019", On::MAIN, {{TRANSCODE, uuid_null("version_id")}}));
  // The four columns are added one by one with no surrounding transaction. If the second fails,
  // the first stays and the last two are not tried.
  add(Patch("019B", On::FILES,
            {{FILE, uuid_null("version_id")},
             {FILE, int_default("version_number", 1)},
             {FILE, text_null("file_extension")},
             {FILE, text_null("name_root")}})
          .without_transaction());
  add(Patch("020", On::MAIN, {{TRANSCODE, int_default("priority", 5)}}));
  add(Patch("021", On::MAIN, patch021_body, false));
  add(Patch("022", On::FILES, {{FILE, uuid_null("remote_file_id")}, {FILE, uuid_null("remote_file_set_id")}}));
  add(Patch("023", On::MAIN, {{"taskmodel", bool_false("immediate")}}));
  add(Patch("024", On::FILES, patch024_body));
  // One transaction covers all three columns, so a single existing one undoes the others; patch
  // 031 adds them again separately.
  add(Patch("026", On::FILES,
            {{FILE, int_default("ingest_priority", 5)},
             {FILE, bool_false("ingest_revoked")},
             {FILE, bool_false("folder_scan_in_progress")}}));
  add(Patch("027", On::FILES, patch027_body));
  // Belongs to db_progress because the journal records are there, though the body also updates
  // files.db, which must be open by then.
  add(Patch("029", On::PR, patch029_body, false));
  add(Patch("030", On::PR, patch030_body, false));
  add(Patch("031", On::FILES, patch031_body, false));
  add(Patch("032", On::MAIN, {{UPLOAD, int_default("priority", 5)}}));
  add(Patch("033", On::MAIN, {{MAP, int_default("retry_count", 0)}}));
  add(Patch("034", On::MAIN, patch034_body, false));
  add(Patch("035", On::FILES, {{FILE, text_null("file_set_name")}}));
  // The next two patches repeat this one table by table. If only the map table has job_id, 036
  // fails and is undone, 037 adds the column to the unmap table and 038 ends as "skip".
  add(Patch("036", On::MAIN, {{UNMAP, text_null("job_id")}, {MAP, text_null("job_id")}}));
  add(Patch("037", On::MAIN, {{UNMAP, text_null("job_id")}}));
  add(Patch("038", On::MAIN, {{MAP, text_null("job_id")}}));
  add(Patch("039", On::MAIN, {{TRANSCODE, bool_null("requested_from_tarnel")}}));
  add(Patch("040", On::FILES, {{FILE, uuid_null("previous_collection_id")}}));
  add(Patch("041", On::MAIN, {{TRANSCODE, json_null("edit_proxy_settings")}}));
  add(Patch("042", On::FILES,
            {{"dbbackupmodel", datetime_null("success_date")}, {"dbbackupmodel", text_null("status")}}));
  add(Patch("043", On::MAIN,
            {{"uploadrequestmodel", uuid_null("original_file_set_id")},
             {"uploadrequestmodel", uuid_null("destination_storage_id")}}));
  add(Patch("044", On::MAIN, {{"deletecollectionmodel", int_default("system_priority", 0)}}));
  add(Patch("045", On::MAIN, {{MAP, int_default("priority", 5)}}));
  add(Patch("046", On::MAIN, {{MAP, int_default("system_priority", 0)}}));
  // Drops the table of this name in files.db only; the one in db_progress, which patches 005, 029,
  // 030 and 054 use, is untouched.
  add(Patch("047", On::FILES, [](SchemaMigrator& m) { m.drop_table("progressrecord"); }));
  add(Patch("048", On::MAIN, {{"handlemissingfilequeuemodel", datetime_now("created_at")}}));
  add(Patch("049", On::MAIN, patch049_body));
  add(Patch("050", On::FILES, {}, {{FILE, {"checksum"}}}));
  add(Patch("051", On::MAIN, {{TRANSCODE, int_default("retry_count", 0)}}));
  // Registered for the main database, where the queue is, but it reads and updates filemodel
  // through db_files.
  add(Patch("052", On::MAIN, patch052_body, false));
  // The rows of one file, found by its path when the file's records go.
  add(Patch("053", On::MAIN, {},
            {{UPLOAD, {"directory_path", "filename"}}, {"filereingestcountmodel", {"directory_path", "filename"}}}));
  // The index of patch 005 starts with "type", so it does not serve a search by entity_key alone.
  add(Patch("054", On::PR, {}, {{"progressrecord", {"entity_key"}}}));
  // Names are compared as text, so numbers need three digits: "Patch5" would sort after
  // "Patch054". They must also be unique, as std::sort gives equal elements no fixed order.
  std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a->class_name() < b->class_name(); });
  return v;
}

}  // namespace

// Built on the first call and then shared by all callers, who get a reference to the one list.
const std::vector<std::unique_ptr<PatchBase>>& all_patches() {
  static const std::vector<std::unique_ptr<PatchBase>> patches = build_patches();
  return patches;
}

// Handles are compared by address, so pass `db`, `db_files` or `db_progress` itself; for another
// Database object nothing runs. An error while recording a patch ends the loop, and the later
// patches wait for the next run.
void migrate_database(Database& database) {
  for (const auto& patch : all_patches())
    if (&patch->patch_database() == &database) patch->apply(database);
}

// Only registers the runner; no patch runs during this call.
void install_schema_patches() { set_schema_patch_runner([](Database& database) { migrate_database(database); }); }

}  // namespace tsg::migrations
