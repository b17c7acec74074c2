#include "db/database.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "core/logging/logging.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>
#include <unordered_map>
#include "core/text.h"

namespace fs = std::filesystem;

namespace tsg {
namespace {


std::mutex g_op_timer_mutex;
OperationTimer g_op_timer;
// Lets the write path learn without a lock that no timer is set; g_op_timer itself is only touched
// under the mutex.
std::atomic<bool> g_op_timer_set{false};

std::mutex g_patch_mutex;
SchemaPatchRunner g_patch_runner;

// Starts at 1 because serial 0 means that a handle has no binding number yet. Numbers are not
// handed out twice, so a stale map entry cannot match a newer binding.
std::atomic<uint64_t> g_next_serial{1};

// Connections of this thread, by the serial of the handle binding they belong to.
struct ThreadConnections {
  // Holds the owning references; the handle's own list is weak, so a thread that ends lets go of
  // its connections without telling the handle.
  std::unordered_map<uint64_t, std::shared_ptr<utils::Connection>> by_serial;
};
thread_local ThreadConnections t_connections;

using utils::lower;

}  // namespace

void set_db_operation_timer(OperationTimer timer) {
  std::lock_guard lock(g_op_timer_mutex);
  g_op_timer = std::move(timer);
  g_op_timer_set = static_cast<bool>(g_op_timer);
}

namespace detail {
bool db_operation_timer_set() { return g_op_timer_set; }
void report_db_operation(const std::string& name, std::chrono::steady_clock::time_point start) {
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::lock_guard lock(g_op_timer_mutex);
  // Tested again under the lock, since the timer may have been cleared after the caller's check.
  // The callback runs with the mutex held, so it must neither replace the timer nor make a timed
  // write: both would lock the same mutex again.
  if (g_op_timer) g_op_timer(name, s);
}
}  // namespace detail

void set_schema_patch_runner(SchemaPatchRunner runner) {
  std::lock_guard lock(g_patch_mutex);
  g_patch_runner = std::move(runner);
}

// ---------------------------------------------------------------------------
// Handle
// ---------------------------------------------------------------------------

struct SqliteExtDatabaseWrapper::State {
  // Guards the fields below. It is not recursive, so close() and connection() must be called
  // without it.
  mutable std::mutex mutex;
  std::optional<std::string> location;
  int busy_timeout_seconds = utils::SQLITE_BUSY_TIMEOUT_SECONDS;
  // 0 from close() until the next connection() call, which then draws a new number.
  uint64_t serial = 0;
  std::map<std::string, std::string> pragmas;
  std::vector<std::weak_ptr<utils::Connection>> open;
};

SqliteExtDatabaseWrapper::SqliteExtDatabaseWrapper(std::string name)
    : name_(std::move(name)), state_(std::make_unique<State>()) {}

SqliteExtDatabaseWrapper::~SqliteExtDatabaseWrapper() {
  // May run after this thread's connection map is gone (process exit): close
  // through the handle's own list only.
  std::vector<std::shared_ptr<utils::Connection>> to_close;
  {
    std::lock_guard lock(state_->mutex);
    // Turning each weak reference into a strong one keeps the connection alive until it is closed
    // below, even if its thread ends meanwhile.
    for (auto& w : state_->open)
      if (auto c = w.lock()) to_close.push_back(std::move(c));
    state_->open.clear();
  }
  for (auto& c : to_close) c->close();
}

void SqliteExtDatabaseWrapper::init(const std::string& location, int busy_timeout_seconds) {
  // Comes before the lock because close() takes the same mutex. No file is opened here; that waits
  // for the first connection() call.
  close();
  std::lock_guard lock(state_->mutex);
  state_->location = location;
  state_->busy_timeout_seconds = busy_timeout_seconds;
}

bool SqliteExtDatabaseWrapper::is_initialized() const {
  std::lock_guard lock(state_->mutex);
  return state_->location.has_value();
}

std::optional<std::string> SqliteExtDatabaseWrapper::location() const {
  std::lock_guard lock(state_->mutex);
  return state_->location;
}

void SqliteExtDatabaseWrapper::connect() { connection(); }

// Collects strong references under the lock and closes after it is released. The connections of
// other threads stay in those threads' maps as closed objects until connection() sweeps them out
// there.
void SqliteExtDatabaseWrapper::close() {
  std::vector<std::shared_ptr<utils::Connection>> to_close;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& w : state_->open)
      if (auto c = w.lock()) to_close.push_back(std::move(c));
    state_->open.clear();
    // Connections of other threads that still point at this binding are dropped
    // on their next use: the serial changes.
    t_connections.by_serial.erase(state_->serial);
    state_->serial = 0;
  }
  for (auto& c : to_close) c->close();
}

void SqliteExtDatabaseWrapper::unbind() {
  close();
  std::lock_guard lock(state_->mutex);
  state_->location.reset();
}

// Returns at once when this thread has an open connection for the current serial. Otherwise it
// copies the settings, opens the file without holding the lock so that other threads are not held
// up, then registers the result. The reference is owned by this thread's map: do not keep it
// across close(), init() or unbind().
utils::Connection& SqliteExtDatabaseWrapper::connection() {
  std::string location;
  int timeout;
  uint64_t serial;
  std::map<std::string, std::string> pragmas;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->location)
      throw DatabaseError(fmt::format("database {} is not initialised", name_), SQLITE_MISUSE, SQLITE_MISUSE);
    if (state_->serial == 0) state_->serial = g_next_serial++;
    serial = state_->serial;
    auto it = t_connections.by_serial.find(serial);
    if (it != t_connections.by_serial.end() && it->second->is_open()) return *it->second;
    location = *state_->location;
    timeout = state_->busy_timeout_seconds;
    pragmas = state_->pragmas;
  }
  // Drop this thread's connections that were closed from elsewhere.
  for (auto it = t_connections.by_serial.begin(); it != t_connections.by_serial.end();) {
    // The map is shared by all handles of this thread, so this also clears closed connections of
    // other handles and of earlier bindings.
    if (!it->second->is_open()) {
      it = t_connections.by_serial.erase(it);
    } else {
      ++it;
    }
  }
  auto conn = std::make_shared<utils::Connection>(location, utils::ConnectionOptions{timeout});
  conn->exec("PRAGMA case_sensitive_like = 1");
  for (const auto& [k, v] : pragmas) conn->exec(fmt::format("PRAGMA {} = {}", k, v));
  std::lock_guard lock(state_->mutex);
  // Expired entries belong to threads that have ended; pruning them on each open keeps the list
  // from growing with thread turnover.
  state_->open.erase(std::remove_if(state_->open.begin(), state_->open.end(),
                                    [](const std::weak_ptr<utils::Connection>& w) { return w.expired(); }),
                     state_->open.end());
  state_->open.push_back(conn);
  auto& slot = t_connections.by_serial[serial];
  slot = std::move(conn);
  return *slot;
}

void SqliteExtDatabaseWrapper::set_connection_pragmas(const std::map<std::string, std::string>& pragmas) {
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [k, v] : pragmas) state_->pragmas[k] = v;
  }
  auto& conn = connection();
  for (const auto& [k, v] : pragmas) conn.exec(fmt::format("PRAGMA {} = {}", k, v));
}

// The members are initialised in declaration order, so the clock starts once the transaction
// object exists and the time spent creating it is not counted, unlike in atomic_save. With model
// FileModel and the default op the timer sees "FileModel update".
ExecuteAtomic::ExecuteAtomic(Database& database, const TableInfo& model, std::string op_name)
    : conn_(database.connection()),
      tx_(conn_),
      name_(model.class_name + " " + op_name),
      start_(std::chrono::steady_clock::now()) {}

ExecuteAtomic::~ExecuteAtomic() = default;

void ExecuteAtomic::commit() {
  // The time is reported only after this succeeds; a commit that throws reports nothing.
  tx_.commit();
  if (detail::db_operation_timer_set()) detail::report_db_operation(name_, start_);
}

// ---------------------------------------------------------------------------
// The set
// ---------------------------------------------------------------------------

Database db_files(constants::FILES_DATABASE_NAME);
Database db_files_cache(constants::FILES_CACHE_DATABASE_NAME);
Database db(constants::MAIN_DATABASE_NAME);
Database db_cache(constants::CACHE_DATABASE_NAME);
Database db_progress(constants::PROGRESS_DATABASE_NAME);

// The records keep the addresses of the handles above, which must therefore stay defined before
// them and live as long.
std::array<DBRecord, 5> databases = {
    DBRecord(constants::FILES_DATABASE_NAME, db_files), DBRecord(constants::FILES_CACHE_DATABASE_NAME, db_files_cache),
    DBRecord(constants::MAIN_DATABASE_NAME, db), DBRecord(constants::CACHE_DATABASE_NAME, db_cache),
    DBRecord(constants::PROGRESS_DATABASE_NAME, db_progress)};

// Picks the tables by the handle's file name; a name outside the set gives an empty list.
std::vector<const TableInfo*> get_all_models(const Database* database) {
  if (!database) return all_tables();
  std::vector<const TableInfo*> out;
  const std::string& n = database->name();
  if (n == constants::FILES_DATABASE_NAME) {
    out = {&FileModel::table(), &FilesMigrationModel::table(), &DBBackupModel::table(), &OldCacheModel::table()};
  } else if (n == constants::FILES_CACHE_DATABASE_NAME) {
    out = {&MissingFileCacheModel::table(), &FilesCacheMigrationModel::table()};
  } else if (n == constants::CACHE_DATABASE_NAME) {
    out = {&CacheModel::table()};
  } else if (n == constants::PROGRESS_DATABASE_NAME) {
    out = {&ProgressRecord::table()};
  } else if (n == constants::MAIN_DATABASE_NAME) {
    for (const TableInfo* t : all_tables()) {
      // main.db is defined by exclusion: a new table lands there unless its class name is added to
      // this list and its table to the branch of its own database.
      static const std::vector<std::string> elsewhere = {
          "FileModel",     "FilesMigrationModel",      "DBBackupModel", "OldCacheModel", "MissingFileCacheModel",
          "CacheModel",    "FilesCacheMigrationModel", "ProgressRecord"};
      if (std::find(elsewhere.begin(), elsewhere.end(), t->class_name) == elsewhere.end()) out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end(), [](const TableInfo* a, const TableInfo* b) { return a->class_name < b->class_name; });
  return out;
}

// ---------------------------------------------------------------------------
// Checks and pragmas
// ---------------------------------------------------------------------------

bool database_integrity_check(utils::Connection& conn) {
  try {
    auto row = conn.pragma("integrity_check;");
    // Only the first result row is looked at, so a file with several problems logs just the first.
    if (!row || row->empty() || (*row)[0] == "ok") return true;
    app_log().error("Database integrity check: {}", fmt::join(*row, ", "));
    return false;
  } catch (const DatabaseError& e) {
    app_log().error("Database integrity check failed.");
    return false;
  }
}

// Needs its own handler because connection() can throw before the overload above gets to catch
// anything. The handle versions of vacuum and reindex follow the same pattern.
bool database_integrity_check(Database& database) {
  try {
    return database_integrity_check(database.connection());
  } catch (const DatabaseError&) {
    app_log().error("Database integrity check failed.");
    return false;
  }
}

void vacuum_database(utils::Connection& conn) {
  try {
    // SQLite refuses VACUUM inside an open transaction; that too ends up as the logged error.
    conn.exec("VACUUM");
  } catch (const DatabaseError& e) {
    app_log().error("Vacuum failed.");
  }
}
void vacuum_database(Database& database) {
  try {
    vacuum_database(database.connection());
  } catch (const DatabaseError&) {
    app_log().error("Vacuum failed.");
  }
}
void reindex_database(utils::Connection& conn) {
  try {
    conn.exec("REINDEX");
  } catch (const DatabaseError& e) {
    app_log().error("Reindex failed.");
  }
}
void reindex_database(Database& database) {
  try {
    reindex_database(database.connection());
  } catch (const DatabaseError&) {
    app_log().error("Reindex failed.");
  }
}

bool database_initialized(const Database& database) { return database.is_initialized(); }

void switch_journal_mode(Database& database, const std::string& mode) {
  const std::string wanted = lower(mode);
  try {
    auto& conn = database.connection();
    std::string current = lower(conn.pragma_value("journal_mode"));
    // Leaving early avoids a mode change, which needs exclusive access to the file.
    if (current == wanted) return;
    app_log().info("Switching database journal mode to {} from {}", wanted, current);
    // The mode is one of the code's own names; refuse anything else.
    if (wanted.empty() || !std::all_of(wanted.begin(), wanted.end(), [](unsigned char c) { return std::isalpha(c); }))
      throw std::invalid_argument("bad journal mode: " + mode);
    auto row = conn.pragma("journal_mode = " + wanted);
    std::string now = row && !row->empty() ? lower((*row)[0]) : current;
    if (now != wanted) app_log().error("Could not switch journal mode, operating in {} mode", now);
  } catch (const std::exception& e) {
    // Also catches the bad-mode exception thrown above, so a malformed name is logged and the mode
    // stays as it was.
    app_log().error("Could not switch journal mode: {}", e.what());
  }
}

void set_sqlite_pragmas(Database& database, const std::map<std::string, std::string>& pragmas) {
  database.set_connection_pragmas(pragmas);
}

std::optional<std::vector<std::string>> execute_sqlite_pragma(Database& database, const std::string& text) {
  return database.connection().pragma(text);
}

int64_t get_sqlite_wal_size(Database& database, int64_t pages) {
  std::string page_size = database.connection().pragma_value("page_size");
  // For example 1000 pages of 4096 bytes give 4096000; a missing page size gives 0.
  return pages * std::stoll(page_size.empty() ? "0" : page_size);
}

// ---------------------------------------------------------------------------
// Opening and repair
// ---------------------------------------------------------------------------

std::unique_ptr<utils::Connection> init_database_simple(const std::string& db_location, int timeout_seconds) {
  auto conn = std::make_unique<utils::Connection>(db_location, utils::ConnectionOptions{timeout_seconds});
  vacuum_database(*conn);
  reindex_database(*conn);
  return conn;
}

std::optional<std::string> quarantine_file(const std::string& path, const std::string& suffix) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  std::string target = path + suffix;
  // Looks for a free name first because a rename can silently replace an existing target. With
  // "x.db.corrupted" and "x.db.corrupted.1" present, the result is "x.db.corrupted.2".
  for (int n = 1; fs::exists(target, ec); ++n) target = fmt::format("{}{}.{}", path, suffix, n);
  // Throws a filesystem error on failure, unlike the existence checks, which treat an error as
  // absent.
  fs::rename(path, target);
  return target;
}

void recover_from_backup(Database& database, const std::string& db_location, const std::string& backup_db_location,
                         int busy_timeout_seconds) {
  // An open connection would go on using the file under its new name, so it has to go before the
  // rename.
  database.close();
  quarantine_file(db_location);
  // A log left behind would sit beside the restored file under the name SQLite expects for that
  // file's own log.
  quarantine_file(db_location + "-wal");

  std::string backup = backup_db_location;
  // Walks from "x.backup" to "x.backup.old", then "x.backup.old.old" and so on. It ends at the
  // first sound backup, or when the next older file does not exist.
  while (true) {
    std::error_code ec;
    if (!fs::is_regular_file(backup, ec)) {
      // A missing backup is no backup: an empty file would pass the check and
      // replace the store by nothing while an older backup may be sound.
      app_log().warning("{}:Backup database not found", backup);
    } else {
      bool sound = false;
      {
        // VACUUM and REINDEX run on the backup before the check, so one whose only damage is in
        // its indexes can still pass.
        auto conn = init_database_simple(backup, busy_timeout_seconds);
        sound = database_integrity_check(*conn);
        // Closed before the copy or the quarantine, so that no connection is open on the file
        // while it is copied or renamed.
        conn->close();
      }
      if (sound) {
        app_log().info("Restoring database \"{}\" from backup \"{}\"", db_location, backup);
        fs::copy_file(backup, db_location, fs::copy_options::overwrite_existing);
        break;
      }
      app_log().error("{}:Backup database failed integrity check!", backup);
      quarantine_file(backup);
      quarantine_file(backup + "-wal");
    }
    std::string older = backup + ".old";
    if (!fs::is_regular_file(older, ec)) {
      app_log().error("No sound backup of \"{}\": starting with an empty database", db_location);
      // Nothing exists at the location now, so connect() below creates a new file. Its tables are
      // not made here; init_database adds them later when it is given models.
      break;
    }
    backup = older;
  }

  database.init(db_location, busy_timeout_seconds);
  database.connect();
  try {
    auto& conn = database.connection();
    utils::Transaction tx(conn);
    // These rows describe transfers that were under way when the backup was taken. The statement
    // runs for whichever database is restored, which is why its failure is ignored.
    conn.execute("DELETE FROM \"filemodel\" WHERE \"transferring\" = ?", 1);
    tx.commit();
  } catch (const DatabaseError&) {
    // No filemodel table in this database, or nothing to do.
  }
}

void init_database(Database& database, const std::string& db_location, const InitDatabaseOptions& options) {
  // Statement logging follows the process's debug_db setting (SQL text and
  // parameter counts only).
  if (Config::DEBUG_DB) utils::set_sqlite_debug(true);
  database.init(db_location, options.busy_timeout_seconds);
  database.connect();
  if (options.initialize) {
    vacuum_database(database);
    reindex_database(database);
    if (!database_integrity_check(database)) {
      database.close();
      // Returns with the handle bound and connected again, so the remaining steps work on the
      // restored or empty file.
      recover_from_backup(database, db_location, db_location + ".backup", options.busy_timeout_seconds);
    }
  }
  if (options.journal_mode) switch_journal_mode(database, *options.journal_mode);
  std::map<std::string, std::string> pragmas = options.pragmas;
  // Overrides a caller's value for this name, so LIKE stays case sensitive on every connection of
  // the handle.
  pragmas["case_sensitive_like"] = "1";
  database.set_connection_pragmas(pragmas);
  if (options.models) {
    auto& conn = database.connection();
    // Indexes of a table that existed already wait for the schema patches: a
    // table of an earlier release may lack a column of an index, or hold the
    // duplicates that a patch removes before it adds the unique key, or get
    // the index from a patch together with a column.
    std::vector<const TableInfo*> existing;
    {
      utils::Transaction tx(conn);
      for (const TableInfo* t : *options.models) {
        auto st = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        st.bind(1, t->name);
        // A table found here is left untouched and remembered; a new one gets its indexes straight
        // away, in the same transaction as the table.
        if (st.step()) {
          existing.push_back(t);
          continue;
        }
        conn.exec(t->create_table_sql);
        for (const auto& sql : t->create_index_sqls()) conn.exec(sql);
      }
      tx.commit();
    }
    if (options.initialize) {
      SchemaPatchRunner runner;
      {
        std::lock_guard lock(g_patch_mutex);
        // Copied so that the patches run without the lock, and a concurrent change of the runner
        // cannot disturb this run.
        runner = g_patch_runner;
      }
      // Runs between creating new tables and indexing the old ones, so patches find every table of
      // the models present. The runner must not close or rebind the handle, because conn is used
      // again below.
      if (runner) runner(database);
    }
    if (!existing.empty()) {
      utils::Transaction tx(conn);
      for (const TableInfo* t : existing) {
        for (const auto& sql : t->create_index_sqls()) {
          try {
            // The inner transaction confines a failed index: it is logged, and the remaining
            // indexes and tables are still tried under the outer one.
            utils::Transaction one(conn);
            conn.exec(sql);
            one.commit();
          } catch (const DatabaseError& e) {
            app_log().warning("Index not created on {}: {}", t->name, e.what());
          }
        }
      }
      tx.commit();
    }
  }
}

// Builds a real query with n placeholders and lowers n until SQLite accepts it. The ids bound are
// just 0 to n-1; whether rows match does not matter.
int64_t get_sqlite_max_variable_number_estimate(int64_t limit, Database& database) {
  int64_t n = limit;
  while (true) {
    try {
      std::string sql = "SELECT \"id\" FROM \"migrationmodel\" WHERE \"id\" IN (";
      sql.reserve(sql.size() + static_cast<size_t>(n) * 2 + 2);
      for (int64_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
      sql += ")";
      auto st = database.connection().prepare(sql);
      for (int64_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), i);
      while (st.step()) {
      }
      break;
    } catch (const DatabaseError& e) {
      std::string what = e.what();
      if (what.find("too many SQL variables") != std::string::npos && n > 1) {
        app_log().warning("{}:reduce max variable number: {}", n, what);
        // Lowers by a tenth but at least by one: 250000 goes to 225000, then 202500, while 9 goes
        // to 8. The n > 1 test above stops it before zero.
        n -= std::max<int64_t>(1, n / 10);
        continue;
      }
      app_log().error("Failed to get max variable number estimate: {}", what);
      return 999;
    }
  }
  if (n < 999) app_log().error("max variable number estimate is too low: {}", n);
  // The floor holds even when the probe ended lower; that case is only logged.
  return std::max<int64_t>(n, 999);
}

// The caller owns backup_path: a failed copy throws but leaves the target file in place.
void backup_database(const std::string& db_path, const std::string& backup_path) {
  utils::Connection source(db_path, utils::ConnectionOptions{utils::SQLITE_BUSY_TIMEOUT_SECONDS, false, false});
  utils::Connection target(backup_path);
  sqlite3_backup* b = sqlite3_backup_init(target.raw(), "main", source.raw(), "main");
  // The backup API records a failed init on the target connection, so the code is read from there.
  if (!b) target.raise(sqlite3_errcode(target.raw()), "backup init");
  int rc;
  while (true) {
    // -1 asks for all remaining pages in one step. Busy and locked are temporary, so the step is
    // repeated every 100 ms with no limit on the number of tries; any other result ends the loop.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      sqlite3_sleep(100);
      continue;
    }
    break;
  }
  // Must run after a failed copy too, because it frees the backup object that ties up both
  // connections; only then is the result checked.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) utils::raise_sqlite_error(nullptr, rc, "online backup of " + db_path);
}

bool path_has_scanned_files(const std::string& directory_path, Database& database) {
  // directory_path + "/" starts with `directory_path` + "/": the folder itself,
  // or a folder column in ["<dir>/", "<dir>0") ("0" follows "/" in byte order).
  const std::string low = directory_path + "/";
  // For "/a" the range is "/a/" up to but excluding "/a0". "/a/b" falls inside, while "/ab" sorts
  // after it and "/a.b" before it.
  const std::string high = directory_path + "0";
  auto found = database.query_int(
      "SELECT 1 FROM \"filemodel\" WHERE \"directory_path\" = ? OR (\"directory_path\" >= ? AND "
      "\"directory_path\" < ?) LIMIT 1",
      directory_path, low, high);
  return found.has_value();
}

// ---------------------------------------------------------------------------
// Row helpers that need the set
// ---------------------------------------------------------------------------

FileModel FileModel::from_record(const nlohmann::json& fields, SqliteExtDatabaseWrapper* database) {
  // Builds the row from the given fields, then clears the growing and rediscovery state whatever
  // the record said, so these never come from outside. The row goes to db_files unless another
  // handle is given, and a failed save, such as a taken unique key, throws to the caller.
  FileModel row;
  update_model_fields(row, fields);
  row.growing = false;
  row.possibly_rediscovered = false;
  row.rediscovered_status.reset();
  (database ? *database : db_files).atomic_save(row);
  return row;
}

}  // namespace tsg
