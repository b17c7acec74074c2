// Numbered schema patches of the local databases.
//
// A patch changes one database (`patch_database`) and is recorded once in a
// `migrationmodel` table (`migration_model`): version = its `patch_name`,
// status "done" when its body ran without error, "skip" when it raised. A
// patch with any record never runs again. Patches of files.db are recorded in
// files.db; those of main.db and pr.db in main.db (open before pr.db).
//
// migrate_database(database) runs, in ascending order of the class names
// ("Patch019" < "Patch019B" < "Patch020"), every patch of that handle. The
// initialisation process calls it through init_database (set_schema_patch_
// runner, installed by install_schema_patches) after the tables are created:
// on a fresh set most patches fail harmlessly ("skip") and the few that succeed
// add the indexes the table definitions leave to them.
//
// A patch body's errors never leave apply(): they are logged under the root
// logger ("Patch already applied or failed <name>, <error>") and recorded.
// Only an error of the record itself (the database unusable) is thrown.
//
// Threads: the initialisation process's main thread only.
#pragma once

#include "db/database.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg::migrations {

// A column to add. `nullable` columns are added empty whatever their default;
// a NOT NULL column needs a default (given or "now"), which every existing row
// receives.
struct ColumnDef {
  std::string name;
  ColumnType type = ColumnType::TEXT;
  bool nullable = true;
  std::optional<int64_t> default_int;      // int and bool columns
  std::optional<std::string> default_text;  // text columns
  bool default_now = false;                 // datetime columns: the time of the change
};

// Schema changes of one database. Unlike table creation, an existing column or
// index makes the step fail (DatabaseError): that is how a patch whose change
// is already there ends "skip".
class SchemaMigrator {
 public:
  explicit SchemaMigrator(Database& database) : database_(database) {}
  Database& database() { return database_; }
  utils::Connection& connection() { return database_.connection(); }

  void add_column(const std::string& table, const ColumnDef& column);
  // Named "<table>_<col>_<col>..." like the indexes of the table definitions.
  void add_index(const std::string& table, const std::vector<std::string>& columns, bool unique = false);
  // DROP TABLE (no IF EXISTS: a missing table fails the step).
  void drop_table(const std::string& table);

 private:
  Database& database_;
};

class PatchBase {
 public:
  virtual ~PatchBase() = default;

  // "Patch001" ... "Patch054", "Patch019B": the order of migrate_database.
  virtual std::string class_name() const = 0;
  // "patch_001" ... : the version recorded.
  virtual std::string patch_name() const = 0;
  // The handle it changes (main.db unless said otherwise).
  virtual Database& patch_database() const { return db; }
  // The table it is recorded in: MigrationModel (main.db) or
  // FilesMigrationModel (files.db).
  virtual const TableInfo& migration_model() const { return MigrationModel::table(); }
  // Whether apply() runs the body inside one transaction of patch_database.
  virtual bool transactional() const { return true; }

  // The handle that holds migration_model().
  Database& migration_database() const;

  // Records the patch as applied unless it has a record already; see the
  // header comment.
  void apply(Database& database);
  // The body; the base throws std::logic_error (not implemented).
  virtual void migrate(SchemaMigrator& migrator);
  // Inserts the record (`status` "done" or "skip") in a transaction of the
  // migration model's database.
  void create_migration_record(const std::string& status);
  // Whether the record exists.
  bool has_migration_record();
};

// Every patch, sorted by class name.
const std::vector<std::unique_ptr<PatchBase>>& all_patches();

// Runs the patches of one handle in order.
void migrate_database(Database& database);

// Registers migrate_database as the schema-patch runner of init_database.
void install_schema_patches();

}  // namespace tsg::migrations
