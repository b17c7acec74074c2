// The five local databases of a storage and the operations that open, check,
// repair and write them.
//
// Handles: `db_files` ("files.db"), `db_files_cache` ("files_cache.db"), `db`
// ("main.db"), `db_cache` ("cache.db"), `db_progress` ("pr.db") exist in every
// process from the start, unbound to a file until init_database (or init())
// gives them a location. `databases` lists them as DBRecords in that order;
// every loop over the set follows it.
//
// A handle (SqliteExtDatabaseWrapper) gives each thread its own SQLite
// connection, opened on first use with the handle's busy time-out (600 s), the
// REGEXP function, case_sensitive_like = 1 and the handle's pragmas. Threads
// may use one handle at once; close() and init() must run while no other
// thread uses the handle.
//
// Writes: every write runs in one explicit transaction of exactly one database
// (atomic_save, atomic_delete_instance, ExecuteAtomic, or a transaction()
// scope). Reads need none. Failures throw tsg::DatabaseError; a unique-key
// violation throws tsg::AlreadyExistsError (db/sqlite.h).
//
// Database functions log under "app".
#pragma once

#include "db/models.h"
#include "db/sqlite.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tsg {

// Profiler hook of the database writes: called with "<ClassName> <op>" and
// the elapsed seconds ("update/insert", "delete" or the ExecuteAtomic op).
using OperationTimer = std::function<void(const std::string& name, double seconds)>;
void set_db_operation_timer(OperationTimer timer);
namespace detail {
void report_db_operation(const std::string& name, std::chrono::steady_clock::time_point start);
bool db_operation_timer_set();
}  // namespace detail

class SqliteExtDatabaseWrapper {
 public:
  // `name` is the file name ("files.db"); it selects the tables of the handle.
  explicit SqliteExtDatabaseWrapper(std::string name);
  ~SqliteExtDatabaseWrapper();
  SqliteExtDatabaseWrapper(const SqliteExtDatabaseWrapper&) = delete;
  SqliteExtDatabaseWrapper& operator=(const SqliteExtDatabaseWrapper&) = delete;

  const std::string& name() const { return name_; }

  // Binds the handle to `location` (closing every earlier connection).
  void init(const std::string& location, int busy_timeout_seconds = utils::SQLITE_BUSY_TIMEOUT_SECONDS);
  // Whether a location was given (database_initialized).
  bool is_initialized() const;
  std::optional<std::string> location() const;
  // Opens this thread's connection now (the file is created when missing).
  void connect();
  // Closes the connections of every thread; the location is kept, so the next
  // use opens a new connection.
  void close();
  // Closes and forgets the location.
  void unbind();

  // This thread's connection. Throws DatabaseError when the handle is unbound.
  utils::Connection& connection();

  // Pragmas set on every connection of the handle (now on this thread's, and
  // on each connection opened later). Values are the code's own, not outside
  // input. case_sensitive_like = 1 is always set.
  void set_connection_pragmas(const std::map<std::string, std::string>& pragmas);

  // A write transaction (BEGIN IMMEDIATE) on this thread's connection.
  utils::Transaction transaction(bool write = true) { return utils::Transaction(connection(), write); }

  // Saves one row in a transaction of this database: INSERT when new, else an
  // UPDATE of its changed columns.
  template <typename M>
  void atomic_save(M& row) {
    auto start = std::chrono::steady_clock::now();
    auto& conn = connection();
    utils::Transaction tx(conn);
    save_row(conn, row);
    tx.commit();
    if (detail::db_operation_timer_set()) detail::report_db_operation(M::table().class_name + " update/insert", start);
  }

  // Deletes one row by id in a transaction; returns the rows deleted.
  template <typename M>
  int atomic_delete_instance(const M& row) {
    auto start = std::chrono::steady_clock::now();
    auto& conn = connection();
    utils::Transaction tx(conn);
    int n = delete_row(conn, row);
    tx.commit();
    if (detail::db_operation_timer_set()) detail::report_db_operation(M::table().class_name + " delete", start);
    return n;
  }

  // Whole rows: "SELECT <columns> FROM <table> " + clause, values bound.
  template <typename M, typename... Args>
  std::vector<M> select(std::string_view clause, const Args&... args) {
    return select_rows<M>(connection(), clause, args...);
  }
  template <typename M, typename... Args>
  std::optional<M> select_first(std::string_view clause, const Args&... args) {
    return tsg::select_first<M>(connection(), clause, args...);
  }
  template <typename M>
  std::optional<M> get_by_id(int64_t id) {
    return tsg::select_first<M>(connection(), "WHERE \"id\" = ?", id);
  }

  // Runs one statement; a write opens its own transaction when none is open on
  // this thread's connection. Returns the rows changed.
  template <typename... Args>
  int execute(std::string_view sql, const Args&... args) {
    auto& conn = connection();
    if (conn.in_transaction()) return conn.execute(sql, args...);
    utils::Transaction tx(conn);
    int n = conn.execute(sql, args...);
    tx.commit();
    return n;
  }

  // execute() with the prepared statement kept on this thread's connection:
  // for hot statements whose text is fixed by the code.
  template <typename... Args>
  int execute_cached(const std::string& sql, const Args&... args) {
    auto& conn = connection();
    if (conn.in_transaction()) return conn.execute_cached(sql, args...);
    utils::Transaction tx(conn);
    int n = conn.execute_cached(sql, args...);
    tx.commit();
    return n;
  }

  // The first column of the first row as an integer, absent when no row or NULL.
  template <typename... Args>
  std::optional<int64_t> query_int(std::string_view sql, const Args&... args) {
    auto st = connection().prepare(sql);
    st.bind_all(args...);
    if (!st.step()) return std::nullopt;
    return st.column_optional_int(0);
  }

 private:
  struct State;
  std::string name_;
  std::unique_ptr<State> state_;
};

using Database = SqliteExtDatabaseWrapper;

// A transaction held for a bulk statement on one table (timed as
// "<ClassName> <op_name>"). Commit with commit(); otherwise rolled back.
class ExecuteAtomic {
 public:
  ExecuteAtomic(Database& database, const TableInfo& model, std::string op_name = "update");
  ~ExecuteAtomic();
  ExecuteAtomic(const ExecuteAtomic&) = delete;
  ExecuteAtomic& operator=(const ExecuteAtomic&) = delete;
  void commit();
  utils::Connection& connection() { return conn_; }

 private:
  utils::Connection& conn_;
  utils::Transaction tx_;
  std::string name_;
  std::chrono::steady_clock::time_point start_;
};

template <typename M>
void atomic_save(Database& database, M& row) {
  database.atomic_save(row);
}

// Inserts `rows` (new rows: id 0) in one transaction of `database`, timed as
// "<ClassName> <op_name>". A row whose unique key is taken already is left
// out: SQLite undoes that one INSERT and the transaction goes on with the
// others. Returns, for each row, whether it went in (the row then holds its id).
// Any other failure throws, and none of the rows is kept.
template <typename M>
std::vector<bool> atomic_insert_new_rows(Database& database, std::vector<M>& rows, std::string op_name = "insert") {
  std::vector<bool> inserted(rows.size(), false);
  if (rows.empty()) return inserted;
  ExecuteAtomic tx(database, M::table(), std::move(op_name));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    try {
      insert_row(tx.connection(), rows[i]);
      inserted[i] = true;
    } catch (const AlreadyExistsError&) {
      rows[i].id = 0;
    }
  }
  tx.commit();
  return inserted;
}

// ---------------------------------------------------------------------------
// The set
// ---------------------------------------------------------------------------

extern Database db_files;
extern Database db_files_cache;
extern Database db;
extern Database db_cache;
extern Database db_progress;

class DBRecord {
 public:
  DBRecord(std::string name, Database& database) : name_(std::move(name)), db_(&database) {}
  const std::string& name() const { return name_; }
  Database& db() const { return *db_; }
  // Full path of the file, set by whoever opens the set; absent until then.
  std::optional<std::string> location;

 private:
  std::string name_;
  Database* db_;
};

// files, files_cache, main, cache, progress.
extern std::array<DBRecord, 5> databases;

// The tables of one handle (by its file name), or of every handle, in the order
// of their class names.
std::vector<const TableInfo*> get_all_models(const Database* database = nullptr);

// ---------------------------------------------------------------------------
// Opening and repair
// ---------------------------------------------------------------------------

struct InitDatabaseOptions {
  // Tables to create when missing (with their indexes); absent: none.
  std::optional<std::vector<const TableInfo*>> models;
  // Repair (VACUUM, REINDEX, integrity check, recovery) and schema patches.
  bool initialize = false;
  // "delete" or "wal"; absent leaves the mode alone.
  std::optional<std::string> journal_mode;
  std::map<std::string, std::string> pragmas;
  int busy_timeout_seconds = utils::SQLITE_BUSY_TIMEOUT_SECONDS;
};

// Opens and prepares one database (with Config::DEBUG_DB set, statement
// logging is switched on first: see db/sqlite.h):
// 1. binds the handle to the file and connects;
// 2. with `initialize`: VACUUM, REINDEX, integrity check; a failed check closes
//    the handle and runs recover_from_backup with "<location>.backup";
// 3. switches the journal mode when one is given;
// 4. sets case_sensitive_like = 1 and the given pragmas;
// 5. creates the missing tables of `models` with their indexes in one
//    transaction; with `initialize` then runs the schema patches of this
//    database (the runner registered with set_schema_patch_runner, if any);
//    then adds the missing indexes of the tables that existed before (an index
//    such a table cannot take is logged and left out).
// Errors of steps 1 and 5 throw DatabaseError.
void init_database(Database& database, const std::string& db_location, const InitDatabaseOptions& options = {});

// The schema patches of one database (the patch module registers it).
using SchemaPatchRunner = std::function<void(Database& database)>;
void set_schema_patch_runner(SchemaPatchRunner runner);

// A plain connection on a file after VACUUM and REINDEX (their errors logged).
std::unique_ptr<utils::Connection> init_database_simple(const std::string& db_location,
                                                        int timeout_seconds = utils::SQLITE_BUSY_TIMEOUT_SECONDS);

// Replaces a damaged database by its newest sound backup:
// 1. the database file and its "-wal" file are set aside with ".corrupted"
//    appended (quarantine_file: an earlier copy is never overwritten);
// 2. the backup is checked; a sound one is copied over the database location;
// 3. a damaged backup is set aside as ".corrupted", a missing one is passed
//    over, and "<backup>.old" is tried next in both cases;
// 4. with no sound backup the database starts empty;
// then the handle is bound to the location and every filemodel row with
// `transferring` set is deleted (errors ignored).
void recover_from_backup(Database& database, const std::string& db_location, const std::string& backup_db_location,
                         int busy_timeout_seconds = utils::SQLITE_BUSY_TIMEOUT_SECONDS);

// Renames `path` to "<path><suffix>", or "<path><suffix>.1", ".2", ... when
// that exists. Returns the new path, absent when `path` did not exist.
std::optional<std::string> quarantine_file(const std::string& path, const std::string& suffix = ".corrupted");

// "pragma integrity_check;" gives no row or "ok": true. Otherwise logs
// "Database integrity check: <row>" (or "Database integrity check failed."
// when the statement fails) and gives false.
bool database_integrity_check(utils::Connection& conn);
bool database_integrity_check(Database& database);
// VACUUM / REINDEX; errors logged ("Vacuum failed.", "Reindex failed.") and swallowed.
void vacuum_database(utils::Connection& conn);
void vacuum_database(Database& database);
void reindex_database(utils::Connection& conn);
void reindex_database(Database& database);
bool database_initialized(const Database& database);

// Reads "PRAGMA journal_mode"; when it differs from `mode` (lower case) logs
// "Switching database journal mode to <mode> from <current>" and sets it; an
// answer that still differs logs "Could not switch journal mode, operating in
// <mode> mode". Errors are logged, not thrown.
void switch_journal_mode(Database& database, const std::string& mode);
// One "PRAGMA name = value" per entry on this thread's connection (and later ones).
void set_sqlite_pragmas(Database& database, const std::map<std::string, std::string>& pragmas);
// Runs "PRAGMA <text>" and returns its first row (absent: no row).
std::optional<std::vector<std::string>> execute_sqlite_pragma(Database& database, const std::string& text);
// `pages` times "page_size".
int64_t get_sqlite_wal_size(Database& database, int64_t pages = 1000);

// Probes how many bound variables one statement may hold, starting from
// `limit` and lowering it by a tenth on "too many SQL variables"; returns at
// least 999 (999 on any other error). Uses main.db's migrationmodel.
int64_t get_sqlite_max_variable_number_estimate(int64_t limit, Database& database = db);

// Copies the live database `db_path` into `backup_path` with SQLite's online
// backup API (two fresh connections, closed afterwards). Throws DatabaseError.
void backup_database(const std::string& db_path, const std::string& backup_path);

// Whether filemodel has a row in `directory_path` or below it (compared as
// text by a range on the folder column: no pattern characters).
bool path_has_scanned_files(const std::string& directory_path, Database& database = db_files);

// Runs `function`, logs "<name> execution took <seconds, 1 decimal> seconds"
// through `log_function`, returns its result.
template <typename F>
auto time_function(const std::function<void(const std::string&)>& log_function, const std::string& readable_name,
                   F&& function) {
  auto start = std::chrono::steady_clock::now();
  auto finish = [&] {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    log_function(fmt::format("{} execution took {:.1f} seconds", readable_name, s));
  };
  if constexpr (std::is_void_v<decltype(function())>) {
    function();
    finish();
  } else {
    auto result = function();
    finish();
    return result;
  }
}

}  // namespace tsg
