// Thin layer over the SQLite C API: connections, prepared statements with bound
// parameters, and transactions.
//
// - Connection: one sqlite3 handle with a busy time-out (600 s unless told
//   otherwise), the REGEXP function (PCRE2, Python-style patterns, with match
//   and depth limits) and pragma helpers. A Connection is used by one thread at
//   a time; open one per thread (SqliteExtDatabaseWrapper in db/database.h does).
// - Statement: a prepared statement. Values only ever reach SQLite as bound
//   parameters; SQL text is written by the code, never assembled from values.
// - Transaction: RAII scope on one connection. Writes use BEGIN IMMEDIATE so
//   that the write lock is taken up front and the busy time-out applies; a
//   transaction nested on the same connection becomes a SAVEPOINT. A thread may
//   not open a transaction on a second database while one is open: a
//   transaction never spans two database files (std::logic_error).
//
// Errors: every SQLite failure throws tsg::DatabaseError (code and extended
// code kept). A constraint violation throws tsg::IntegrityError; a unique-key
// (or primary-key) violation throws tsg::AlreadyExistsError, a subclass of it,
// whose message begins with "already exists" (writers use it as "already
// queued").
//
// Debug logging (set_sqlite_debug): every statement is logged under "db" with
// its SQL text and its number of parameters only; parameter values (which may
// hold signed URLs and tokens) are never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tsg {

// Any failure reported by SQLite. `code` is the primary result code,
// `extended_code` the extended one (SQLITE_CONSTRAINT_UNIQUE, ...).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code, int extended_code)
      : std::runtime_error(message), code(code), extended_code(extended_code) {}
  int code;
  int extended_code;
  // SQLITE_BUSY / SQLITE_LOCKED: "database is locked" (the busy time-out ran out).
  bool is_locked() const;
};

// A constraint failed (NOT NULL, CHECK, UNIQUE, ...).
class IntegrityError : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A row with the same unique key exists already. Message "already exists: ...".
class AlreadyExistsError : public IntegrityError {
 public:
  using IntegrityError::IntegrityError;
};

}  // namespace tsg

namespace tsg::utils {

inline constexpr int SQLITE_BUSY_TIMEOUT_SECONDS = 600;
// Limits of one REGEXP evaluation (PCRE2 match and depth limits). A pattern
// that needs more fails the statement with "regexp match limit exceeded".
inline constexpr uint32_t REGEXP_MATCH_LIMIT = 1'000'000;
inline constexpr uint32_t REGEXP_DEPTH_LIMIT = 10'000;

// Process-wide statement debug logging (the `debug_db` setting).
void set_sqlite_debug(bool on);
bool sqlite_debug();

// Optional timing of every statement (the `debug_performance` profiler hooks in
// here). Called after a statement finished with its profile name (see
// statement_profile_name) and the elapsed seconds. Empty = no timing.
using StatementTimer = std::function<void(const std::string& name, double seconds)>;
void set_statement_timer(StatementTimer timer);

// The profiler name of a statement: the text after its first "FROM" cut to 20
// characters, ":" and the first 100 characters of the statement. With
// `with_params` (debug_db) the whole statement followed by "; WITH PARAMS " and
// the number of parameters ("[3 params]"): values are not shown.
std::string statement_profile_name(std::string_view sql, int param_count, bool with_params);

class Connection;

// A prepared statement. Movable, not copyable. Parameters are numbered from 1,
// result columns from 0. step() gives true while a row is available.
class Statement {
 public:
  Statement() = default;
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind_null(int index);
  Statement& bind(int index, std::nullptr_t) { return bind_null(index); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, long long value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, unsigned long value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, unsigned value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  // Binds each argument in order from parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Runs one step: true when a row is ready, false when done. Errors throw.
  bool step();
  // Runs to completion; returns the number of rows changed.
  int execute();
  void reset();
  void clear_bindings();

  int column_count() const;
  bool is_null(int col) const;
  int64_t column_int(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  std::string_view column_text_view(int col) const;  // valid until the next step
  std::optional<int64_t> column_optional_int(int col) const;
  std::optional<std::string> column_optional_text(int col) const;
  std::string column_name(int col) const;

  int parameter_count() const;
  const std::string& sql() const { return sql_; }
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  void check_bind(int rc, int index);
  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool started_ = false;
  int64_t start_ns_ = 0;
};

struct ConnectionOptions {
  int busy_timeout_seconds = SQLITE_BUSY_TIMEOUT_SECONDS;
  bool read_only = false;
  bool create = true;
};

// One SQLite connection. Owns its handle; closed on destruction. Not
// thread-safe: one thread at a time.
class Connection {
 public:
  Connection() = default;
  explicit Connection(const std::string& path, ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens `path` (created unless options.create is false). Throws DatabaseError.
  void open(const std::string& path, ConnectionOptions options = {});
  // Closes the handle; pending statements of this connection must be gone.
  void close();
  bool is_open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  sqlite3* raw() const { return db_; }

  // Runs SQL text without parameters (one or more statements). Throws.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // A prepared statement kept for the life of the connection, reset and with
  // its bindings cleared: for hot statements. The reference stays valid until
  // close(); callers must not hold it across another use of the same SQL.
  Statement& cached(const std::string& sql);
  // Prepares, binds `args` and runs to completion; returns the changed rows.
  template <typename... Args>
  int execute(std::string_view sql, const Args&... args) {
    Statement st(*this, sql);
    st.bind_all(args...);
    return st.execute();
  }
  // The same with the statement kept (cached): for hot statements whose text
  // is fixed by the code.
  template <typename... Args>
  int execute_cached(const std::string& sql, const Args&... args) {
    Statement& st = cached(sql);
    st.bind_all(args...);
    return st.execute();
  }

  int changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;  // false in autocommit mode

  // "PRAGMA <text>" and the first row of its answer as text (absent: no row).
  std::optional<std::vector<std::string>> pragma(std::string_view text);
  // The first column of the first row of a "PRAGMA <name>" read, or "".
  std::string pragma_value(std::string_view name);

  // The open transaction depth on this connection (Transaction maintains it).
  int transaction_depth = 0;

  // Throws the DatabaseError that matches `rc` with the connection's message.
  [[noreturn]] void raise(int rc, std::string_view context = {}) const;

 private:
  void clear_cache();
  sqlite3* db_ = nullptr;
  std::string path_;
  struct Cache;
  Cache* cache_ = nullptr;
};

// An explicit transaction on one connection. Commit with commit(); leaving the
// scope without it (an exception) rolls back. `write` true (the default) starts
// with BEGIN IMMEDIATE, false with a deferred BEGIN.
class Transaction {
 public:
  explicit Transaction(Connection& conn, bool write = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();
  void rollback();
  Connection& connection() { return conn_; }

 private:
  Connection& conn_;
  bool active_ = false;
  bool savepoint_ = false;
  std::string savepoint_name_;
};

// Throws the DatabaseError that matches `rc` for handle `db` (may be null).
[[noreturn]] void raise_sqlite_error(sqlite3* db, int rc, std::string_view context = {});

}  // namespace tsg::utils
