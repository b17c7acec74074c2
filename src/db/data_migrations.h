// Data migrations of the initialisation process: they move whole tables of an
// earlier release's database set into the current files and tables. Logged
// under "data_migrations". Every check (marker row, file existence, rows left)
// makes a run after the first a no-op.
//
// Pre-initialisation (before any handle of the set opens; plain connections):
// - create_files_cache_db: when files.db exists and files_cache.db does not,
//   drops files.db's `filemissingmodel` and writes the marker
//   "init_files_cache_db" into files.db's `migrationmodel`.
// - partition_files_db_in_files_and_main_dbs: when files.db exists and main.db
//   does not, copies files.db into the hidden ".main.db.partial" beside main.db
//   (SQLite's online backup), drops `filemodel`, `cachemodel` and
//   `dbbackupmodel` there, syncs and only then renames it to main.db; then
//   writes the marker "init_main_db" and drops the 23 main tables from files.db
//   in one transaction (a start killed before that transaction finishes it the
//   next time, when main.db exists already). A failed copy, sync or rename
//   logs "main.db migration
//   failed", removes the hidden copy and throws: there is never a partial
//   main.db, files.db is left as it was, and the initialisation process ends
//   (the supervisor retries it).
//
// Post-initialisation (all five handles open):
// - move_uploads_to_new_queue / move_downloads_to_new_queue: each row of the
//   legacy file-set request queue becomes an upload / download request. An old
//   row goes in the same main.db transaction that stores its new row (or finds
//   its transfer queued already); a row whose transfer data holds no id (or is
//   not JSON) is dropped with an error log; any other failure keeps the row for
//   the next start.
// - move_cache_to_separate_database: files.db's `cachemodel` into cache.db's
//   `cache`, 100 rows a round; a key that cache.db holds already is not added
//   again (a round interrupted between its insert and its delete).
// Errors of the post-initialisation steps are logged; the start goes on.
#pragma once

#include "db/database.h"

#include <array>
#include <string>
#include <vector>

namespace tsg::migrations {

inline constexpr const char* FILES_CACHE_MIGRATION_MARKER = "init_files_cache_db";
inline constexpr const char* MAIN_DB_MIGRATION_MARKER = "init_main_db";
// The hidden name of main.db while the split writes it.
inline constexpr const char* MAIN_DB_PARTIAL_NAME = ".main.db.partial";

// The tables that moved from files.db to main.db.
const std::vector<std::string>& main_db_tables();

void create_files_cache_db(const std::string& files_db_location, const std::string& files_cache_db_location);
void partition_files_db_in_files_and_main_dbs(const std::string& files_db_location,
                                              const std::string& main_db_location);
// Both, in order, from the locations of the set (every location set).
void pre_init_database_migrations(const std::array<DBRecord, 5>& set);

void move_uploads_to_new_queue();
void move_downloads_to_new_queue();
void move_cache_to_separate_database();
void post_init_database_migrations();

}  // namespace tsg::migrations
