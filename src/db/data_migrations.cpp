/*
 * Splits an older files.db into separate databases in two phases. The first works on whole files:
 * it drops the missing-file table, copies files.db to main.db and removes from each side the
 * tables that belong to the other. The second moves rows through the shared connections: legacy
 * requests into their current queues and cache entries into the cache database. Markers in
 * files.db record the finished steps of the first phase; the row moves need none, since they
 * delete each moved row from its source. The first phase must run before anything else creates
 * main.db, because an existing main.db is taken for a complete copy.
 */
#include "db/data_migrations.h"

#include "core/constants.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/models.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tsg::migrations {

namespace {

// With the error_code overload a path that cannot be examined counts as missing instead of
// throwing.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Takes a negated errno, the form in which check() receives failures: -2 gives the text of errno
// 2.
std::string errno_text(int rc) { return std::strerror(-rc); }

// Whether files.db's migrationmodel holds `marker`; a read error counts as no.
bool has_marker(utils::Connection& conn, const char* marker) {
  try {
    auto st = conn.prepare("SELECT 1 FROM \"migrationmodel\" WHERE \"version\" = ? LIMIT 1");
    st.bind(1, marker);
    return st.step();
  } catch (const std::exception& e) {
    data_migrations_log().error("Failed to read migration table: {}", e.what());
    return false;
  }
}

void insert_marker(utils::Connection& conn, const char* marker) {
  // Run before the insert, so that a files.db without this table can still take the marker.
  conn.exec(FilesMigrationModel::table().create_table_sql);
  conn.execute("INSERT INTO \"migrationmodel\" (\"version\", \"status\") VALUES (?, ?)", marker, "done");
}

// Drops `table` inside a savepoint of the open transaction; a failure is logged.
void drop_table_logged(utils::Connection& conn, const std::string& table) {
  try {
    // The inner transaction confines a failed drop, so the caller's outer one can still commit the
    // marker and the other drops.
    utils::Transaction one(conn);
    conn.exec(fmt::format("DROP TABLE IF EXISTS \"{}\"", table));
    one.commit();
  } catch (const std::exception& e) {
    data_migrations_log().error("Failed to drop table: {}", e.what());
  }
}

// Removes the file and its journals; a missing one is no error.
void remove_database_files(const std::string& path) {
  // The journals must go too: SQLite could otherwise apply a leftover one to a new file of the
  // same name.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) utils::file_system_ops().remove(path + suffix);
}

void check(int rc, const char* step, const std::string& path) {
  if (rc < 0) throw std::runtime_error(fmt::format("{} {}: {}", step, path, errno_text(rc)));
}

struct LegacyRequest {
  int64_t id = 0;
  std::string status;
  std::string transfer_data;
};

// One legacy file-set request queue into its current table: see the header.
template <typename M>
void move_requests(const std::string& legacy_table, const char* kind, const char* moved, const char* failed) {
  auto& conn = db.connection();
  // All rows are read and the statement is closed before the loop starts deleting from the same
  // table.
  std::vector<LegacyRequest> rows;
  {
    auto st = conn.prepare(fmt::format(
        "SELECT \"id\", \"status\", \"transfer_data\" FROM \"{}\" ORDER BY \"id\"", legacy_table));
    while (st.step()) rows.push_back({st.column_int(0), st.column_optional_text(1).value_or(""),
                                      st.column_optional_text(2).value_or("")});
  }
  for (const auto& row : rows) {
    // Malformed text gives a discarded value, for which is_object() is false. Such a row has no
    // transfer id and is removed below with an error logged.
    nlohmann::json data = nlohmann::json::parse(row.transfer_data, nullptr, false);
    std::optional<Uuid> transfer_id;
    if (data.is_object() && data.contains("id")) {
      const auto& id = data["id"];
      if (id.is_string()) transfer_id = Uuid::parse(id.get<std::string>());
    }
    try {
      // The insert and the delete of the legacy row share this transaction, so a kill cannot leave
      // the request in both queues or in neither.
      utils::Transaction tx(conn);
      if (transfer_id) {
        M request;
        // An empty or NULL legacy status keeps the model's default.
        if (!row.status.empty()) request.status = row.status;
        request.transfer_id = *transfer_id;
        request.transfer_data = data;
        try {
          // When the request already exists, only this inner insert is undone. The row already in
          // the queue wins, and the legacy row is still deleted by the outer transaction.
          utils::Transaction one(conn);
          insert_row(conn, request);
          one.commit();
          data_migrations_log().info("{}{}", moved, transfer_id->str());
        } catch (const AlreadyExistsError&) {
          data_migrations_log().warning("{}{}", failed, transfer_id->str());
        }
      } else {
        data_migrations_log().error("Transfer id not found. Removed from queue: {}", row.transfer_data);
      }
      conn.execute(fmt::format("DELETE FROM \"{}\" WHERE \"id\" = ?", legacy_table), row.id);
      tx.commit();
    } catch (const std::exception& e) {
      // Kept for the next start.
      data_migrations_log().error("Failed to move {} request {}: {}", kind, row.id, e.what());
    }
  }
}

// Writes the marker and drops the moved tables of files.db in one transaction.
void finish_split(utils::Connection& files) {
  utils::Transaction tx(files);
  insert_marker(files, MAIN_DB_MIGRATION_MARKER);
  data_migrations_log().info("main.db migration completed");
  for (const auto& table : main_db_tables()) drop_table_logged(files, table);
  tx.commit();
}

// A start killed between the rename of main.db and the marker left files.db
// with the moved tables and no marker: the split is finished now.
void finish_interrupted_split(const std::string& files_db_location) {
  try {
    utils::Connection files(files_db_location);
    if (has_marker(files, MAIN_DB_MIGRATION_MARKER)) return;
    const auto& tables = main_db_tables();
    auto st = files.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN (" +
                            utils::placeholders(tables.size()) + ") LIMIT 1");
    for (std::size_t i = 0; i < tables.size(); ++i) st.bind(static_cast<int>(i) + 1, tables[i]);
    const bool holds_moved_tables = st.step();
    // Ends the read of sqlite_master first, because SQLite refuses to drop a table while a SELECT
    // is still active on the same connection.
    st = utils::Statement();
    if (!holds_moved_tables) return;
    finish_split(files);
  } catch (const std::exception& e) {
    data_migrations_log().error("Failed to write to migration table: {}", e.what());
  }
}

// Catches the error of one step so that the steps after it still run.
void logged_step(const char* name, void (*step)()) {
  try {
    step();
  } catch (const std::exception& e) {
    data_migrations_log().error("{} failed: {}", name, e.what());
  }
}

}  // namespace

// The list has two uses: finish_split drops these tables from files.db, and
// finish_interrupted_split takes the presence of one of them as the sign of an unfinished split.
// The tables dropped from the copy (filemodel, cachemodel, dbbackupmodel) must stay out of it, or
// their data would be lost on both sides.
const std::vector<std::string>& main_db_tables() {
  static const std::vector<std::string> tables = {
      "fileuploadmodel",
      "filesetrequestuploadmodel",
      "uploadrequestmodel",
      "filesetrequestdownloadmodel",
      "downloadrequestmodel",
      "transcodingjobmodel",
      "faultyfilemodel",
      "collectionmodel",
      "collectionmaprequestmodel",
      "collectionunmaprequestmodel",
      "objectunmaprequestmodel",
      "nonlocalcollectionunmaprequestmodel",
      "deletecollectionmodel",
      "sidecarfilemapmodel",
      "googlestorageparalleluploadchunk",
      "filereingestcountmodel",
      "skippedfilepathmodel",
      "taskmodel",
      "filesetdeleteontransferfailuremodel",
      "queuecursormodel",
      "handlemissingfilequeuemodel",
      "requesttranscodemodel",
      "agentactionmodel",
  };
  return tables;
}

// Acts only while files.db exists and the cache database does not. Failures of the drop and of the
// marker are logged, not thrown; a missing marker just lets a later call repeat the drop, which IF
// EXISTS makes harmless.
void create_files_cache_db(const std::string& files_db_location, const std::string& files_cache_db_location) {
  if (!file_exists(files_db_location) || file_exists(files_cache_db_location)) return;
  auto& log = data_migrations_log();
  log.info("files_cache.db migration check");
  auto conn = init_database_simple(files_db_location);
  if (has_marker(*conn, FILES_CACHE_MIGRATION_MARKER)) {
    log.info("migration not required");
    return;
  }
  try {
    conn->exec("DROP TABLE IF EXISTS \"filemissingmodel\"");
  } catch (const std::exception& e) {
    log.error("Failed to drop cache table: {}", e.what());
  }
  try {
    utils::Transaction tx(*conn);
    insert_marker(*conn, FILES_CACHE_MIGRATION_MARKER);
    tx.commit();
  } catch (const std::exception& e) {
    log.error("Failed to write to migration table: {}", e.what());
  }
  log.info("migration completed");
}

void partition_files_db_in_files_and_main_dbs(const std::string& files_db_location,
                                              const std::string& main_db_location) {
  if (!file_exists(files_db_location)) return;
  auto& log = data_migrations_log();
  // The copy gets this name only by the rename below, after it was trimmed and synced, so no
  // half-made copy is ever found here.
  if (file_exists(main_db_location)) {
    finish_interrupted_split(files_db_location);
    return;
  }
  log.info("main.db migration check");
  auto files = init_database_simple(files_db_location);
  // With the marker set, the moved tables were already dropped from files.db, so a new copy could
  // not bring their rows back.
  if (has_marker(*files, MAIN_DB_MIGRATION_MARKER)) {
    log.info("main.db migration not required");
    return;
  }
  const fs::path folder = fs::path(main_db_location).parent_path();
  // Kept in the same folder as main.db, so the rename stays within one file system and replaces
  // the name in one step.
  const std::string partial = (folder / MAIN_DB_PARTIAL_NAME).string();
  const auto& ops = utils::file_system_ops();
  try {
    // A copy left by an interrupted start is never trusted.
    remove_database_files(partial);
    if (ops.copy_database) {
      check(ops.copy_database(files_db_location, partial), "copy", partial);
    } else {
      backup_database(files_db_location, partial);
    }
    {
      utils::Connection copy(partial);
      for (const char* table : {"filemodel", "cachemodel", "dbbackupmodel"}) {
        try {
          copy.exec(fmt::format("DROP TABLE IF EXISTS \"{}\"", table));
        } catch (const std::exception& e) {
          log.error("Failed to drop table: {}", e.what());
        }
      }
      // Closed before the sync and the rename: the last close folds a write-ahead log into the
      // database file, and only that file is renamed.
      copy.close();
    }
    // The order matters: the content reaches the disk before the final name does, and the folder
    // sync makes the rename durable before finish_split drops the originals.
    check(ops.sync(partial), "sync", partial);
    check(ops.rename(partial, main_db_location), "rename", partial);
    check(ops.sync(folder.string()), "sync", folder.string());
  } catch (const std::exception& e) {
    log.error("main.db migration failed");
    remove_database_files(partial);
    // Thrown on to the caller, unlike the failure below. Nothing has been dropped from files.db
    // yet, so a later start can try again.
    throw std::runtime_error(fmt::format("main.db migration failed: {}", e.what()));
  }
  // main.db is in place by now, so a failure is only logged; the next start finds the file and
  // completes the work through finish_interrupted_split.
  try {
    finish_split(*files);
  } catch (const std::exception& e) {
    log.error("Failed to write to migration table: {}", e.what());
  }
}

void pre_init_database_migrations(const std::array<DBRecord, 5>& set) {
  auto location = [&set](const std::string& name) {
    for (const auto& record : set)
      if (record.name() == name && record.location) return *record.location;
    // A record that is absent or has no location is a programming error, raised before a migration
    // that needs the path touches a file.
    throw std::logic_error("no location for " + name);
  };
  const std::string files = location(constants::FILES_DATABASE_NAME);
  // Runs first, so that main.db is copied from a files.db already rid of the missing-file table.
  create_files_cache_db(files, location(constants::FILES_CACHE_DATABASE_NAME));
  partition_files_db_in_files_and_main_dbs(files, location(constants::MAIN_DATABASE_NAME));
}

void move_uploads_to_new_queue() {
  move_requests<UploadRequestModel>("filesetrequestuploadmodel", "upload", "Moved upload successfully: ",
                                    "Failed to add upload request: ");
}

void move_downloads_to_new_queue() {
  move_requests<DownloadRequestModel>("filesetrequestdownloadmodel", "download", "Moved download successfully: ",
                                      "Failed to add download request: ");
}

// Moves the entries in batches of up to 100 by ascending id. With 250 rows the reads give 100,
// 100, 50 and then none, which ends the loop. The two databases have separate transactions, so
// each batch is committed to the cache before it is deleted from files.db; a kill between the two
// leaves duplicates, not losses.
void move_cache_to_separate_database() {
  auto& log = data_migrations_log();
  log.debug("Start cache migration");
  auto& files = db_files.connection();
  auto& cache = db_cache.connection();
  int64_t last_id = 0;
  while (true) {
    struct Entry {
      int64_t id;
      std::optional<std::string> key, value, created_at;
    };
    std::vector<Entry> entries;
    {
      auto st = files.prepare(
          "SELECT \"id\", \"key\", \"value\", \"created_at\" FROM \"cachemodel\" WHERE \"id\" > ? ORDER BY \"id\" "
          "LIMIT 100");
      st.bind(1, last_id);
      while (st.step())
        entries.push_back({st.column_int(0), st.column_optional_text(1), st.column_optional_text(2),
                           st.column_optional_text(3)});
    }
    if (entries.empty()) break;
    {
      utils::Transaction tx(cache);
      for (const auto& e : entries) {
        // An entry without a key is not copied, but it is deleted with its batch.
        if (!e.key) continue;
        auto found = cache.prepare("SELECT 1 FROM \"cache\" WHERE \"key\" = ? LIMIT 1");
        found.bind(1, *e.key);
        // A key already in the cache keeps its present value. This also lets a batch run again
        // after an interruption: the copied entries are skipped here and then deleted from
        // files.db.
        if (found.step()) continue;
        cache.execute("INSERT INTO \"cache\" (\"key\", \"value\", \"created_at\") VALUES (?, ?, ?)", *e.key,
                      e.value.value_or(""), e.created_at.value_or(format_datetime(utc_now())));
      }
      tx.commit();
    }
    {
      utils::Transaction tx(files);
      for (const auto& e : entries) files.execute("DELETE FROM \"cachemodel\" WHERE \"id\" = ?", e.id);
      tx.commit();
    }
    // The next read starts after this id, so the loop advances without relying on the deletes.
    last_id = entries.back().id;
    log.info("Moved cache records {}", entries.size());
  }
}

void post_init_database_migrations() {
  logged_step("Upload queue migration", move_uploads_to_new_queue);
  logged_step("Download queue migration", move_downloads_to_new_queue);
  logged_step("Cache migration", move_cache_to_separate_database);
}

}  // namespace tsg::migrations
