/*
 * Wraps SQLite connections, prepared statements and nested transactions, turns error codes into
 * exceptions and supplies the REGEXP operator. A Connection owns the handle and a cache of
 * statements keyed by SQL text; a Statement is bound, stepped and reset on it, and failures go
 * through raise_sqlite_error. Transaction counts its depth on the connection: the outermost one
 * issues BEGIN, inner ones use savepoints. The debug switch and statement timer are shared by the
 * whole process, while the record of the open transaction belongs to each thread.
 */
#include "db/sqlite.h"

#include "core/logging/logging.h"

// Must be defined before pcre2.h is included: it maps the generic pcre2_ names to the 8-bit
// functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tsg {

// code holds the primary result code, so extended variants of busy and locked count too.
bool DatabaseError::is_locked() const { return code == SQLITE_BUSY || code == SQLITE_LOCKED; }

}  // namespace tsg

namespace tsg::utils {
namespace {


std::atomic<bool> g_debug{false};
std::mutex g_timer_mutex;
StatementTimer g_timer;
// Mirrors whether g_timer holds a function, so that step() can skip the mutex when no timer is
// installed.
std::atomic<bool> g_timer_set{false};

// The steady clock keeps durations correct when the system time is changed.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- REGEXP on PCRE2 -------------------------------------------------------

struct CompiledPattern {
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  pcre2_match_context* context = nullptr;
  // Each pointer is checked because a pattern that failed to compile is destroyed with all three
  // still null.
  ~CompiledPattern() {
    if (match) pcre2_match_data_free(match);
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

void free_pattern(void* p) { delete static_cast<CompiledPattern*>(p); }

// `text REGEXP pattern` calls regexp(pattern, text): true when the pattern
// matches anywhere in the text (Python's re.search). NULL operands give NULL.
void regexp_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLite keeps this data only while the pattern argument is constant in the statement, so "name
  // REGEXP ?" can compile once for many rows, whereas a pattern read from a column is compiled
  // again as it changes.
  auto* pattern = static_cast<CompiledPattern*>(sqlite3_get_auxdata(ctx, 0));
  std::unique_ptr<CompiledPattern> fresh;
  if (!pattern) {
    const auto* ptext = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int plen = sqlite3_value_bytes(argv[0]);
    int errcode = 0;
    PCRE2_SIZE erroffset = 0;
    fresh = std::make_unique<CompiledPattern>();
    // PCRE2_UTF matches by code points rather than bytes. PCRE2_MATCH_INVALID_UTF lets a text with
    // broken UTF-8 be searched instead of failing the query.
    fresh->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(ptext), static_cast<PCRE2_SIZE>(plen),
                                PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &errcode, &erroffset, nullptr);
    if (!fresh->code) {
      PCRE2_UCHAR buffer[256];
      pcre2_get_error_message(errcode, buffer, sizeof(buffer));
      std::string msg = "invalid regular expression: ";
      msg += reinterpret_cast<const char*>(buffer);
      sqlite3_result_error(ctx, msg.c_str(), -1);
      return;
    }
    fresh->match = pcre2_match_data_create_from_pattern(fresh->code, nullptr);
    fresh->context = pcre2_match_context_create(nullptr);
    // Both limits bound the backtracking of a costly pattern; reaching one ends the query with an
    // error instead of a false "no match".
    pcre2_set_match_limit(fresh->context, REGEXP_MATCH_LIMIT);
    pcre2_set_depth_limit(fresh->context, REGEXP_DEPTH_LIMIT);
    pattern = fresh.get();
  }
  // The text is fetched before its length, because sqlite3_value_text may convert the value (a
  // number, for instance) and the byte count must describe the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  int tlen = sqlite3_value_bytes(argv[1]);
  int rc = pcre2_match(pattern->code, reinterpret_cast<PCRE2_SPTR>(text), static_cast<PCRE2_SIZE>(tlen), 0, 0,
                       pattern->match, pattern->context);
  if (rc >= 0) {
    sqlite3_result_int(ctx, 1);
  } else if (rc == PCRE2_ERROR_NOMATCH) {
    sqlite3_result_int(ctx, 0);
  } else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
    sqlite3_result_error(ctx, "regexp match limit exceeded", -1);
  } else {
    sqlite3_result_error(ctx, "regexp match failed", -1);
  }
  // Keep the compiled pattern for the next rows (SQLite may free it at once).
  if (fresh) sqlite3_set_auxdata(ctx, 0, fresh.release(), free_pattern);
}

}  // namespace

void set_sqlite_debug(bool on) { g_debug = on; }
bool sqlite_debug() { return g_debug; }

void set_statement_timer(StatementTimer timer) {
  std::lock_guard lock(g_timer_mutex);
  g_timer = std::move(timer);
  // Set under the same lock as g_timer. An empty function clears the flag and so turns timing off.
  g_timer_set = static_cast<bool>(g_timer);
}

// Without parameters the name is up to 20 characters after the first upper-case "FROM", a colon,
// then up to 100 characters of the SQL: SELECT * FROM "cache" WHERE "key" = ? is named by `
// "cache" WHERE "key"`, the colon and the full text. Without a "FROM" the name starts with the
// colon.
std::string statement_profile_name(std::string_view sql, int param_count, bool with_params) {
  if (with_params) return fmt::format("{}; WITH PARAMS [{} params]", sql, param_count);
  std::string_view after;
  auto pos = sql.find("FROM");
  if (pos != std::string_view::npos) after = sql.substr(pos + 4, 20);
  return fmt::format("{}:{}", after, sql.substr(0, 100));
}

// Message and extended code come from the handle, which remembers only its latest call, so this
// must run before anything else uses the connection.
[[noreturn]] void raise_sqlite_error(sqlite3* db, int rc, std::string_view context) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The low byte is the primary code: a unique violation, 2067, gives 19, which is
  // SQLITE_CONSTRAINT.
  int primary = rc & 0xff;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) msg = fmt::format("{} ({})", msg, context);
  if (primary == SQLITE_CONSTRAINT) {
    // Only duplicate keys become AlreadyExistsError, the type that QueueCursor::update_last_id
    // retries on; other broken constraints, such as NOT NULL, become IntegrityError.
    if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY)
      throw AlreadyExistsError("already exists: " + msg, primary, extended);
    throw IntegrityError(msg, primary, extended);
  }
  throw DatabaseError(msg, primary, extended);
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Connection& conn, std::string_view sql) : conn_(&conn), sql_(sql) {
  if (!conn.is_open()) throw DatabaseError("connection is not open", SQLITE_MISUSE, SQLITE_MISUSE);
  // The tail pointer is not requested, so only the first statement of the SQL is compiled and text
  // after it is ignored.
  int rc = sqlite3_prepare_v2(conn.raw(), sql_.data(), static_cast<int>(sql_.size()), &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the handle is released here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    conn.raise(rc);
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& o) noexcept
    : conn_(o.conn_), stmt_(o.stmt_), sql_(std::move(o.sql_)), started_(o.started_), start_ns_(o.start_ns_) {
  // The source gives up the handle, so that just one object finalizes it. A moved-from statement
  // may only be destroyed or assigned to.
  o.stmt_ = nullptr;
  o.conn_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far is finalized before its handle is overwritten, otherwise it would
    // leak.
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    sql_ = std::move(o.sql_);
    started_ = o.started_;
    start_ns_ = o.start_ns_;
    o.stmt_ = nullptr;
    o.conn_ = nullptr;
  }
  return *this;
}

// Parameter indexes start at 1; an index outside the statement's range is reported here with its
// number.
void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) conn_->raise(rc, fmt::format("binding parameter {}", index));
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}
Statement& Statement::bind(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}
Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value), index);
  return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call. A view
  // with a null data pointer binds NULL, while "" binds an empty text.
  check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
  return *this;
}

// Returns true for a row and false at the end, and throws on failure. started_ marks the first
// step of a run, so that logging and the start time happen once per run and not once per row.
bool Statement::step() {
  if (!started_) {
    started_ = true;
    if (g_debug) db_log().debug("{} [{} params]", sql_, sqlite3_bind_parameter_count(stmt_));
    if (g_timer_set) start_ns_ = now_ns();
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // start_ns_ is 0 when the timer was installed after a first run had begun; it then gets 0
  // seconds. The time spans first step to last, including the caller's work between rows. A run
  // that is reset before its end is not reported.
  bool timed = g_timer_set && start_ns_ != 0;
  double seconds = timed ? static_cast<double>(now_ns() - start_ns_) / 1e9 : 0.0;
  if (g_timer_set) {
    std::lock_guard lock(g_timer_mutex);
    // The function is checked again under the lock, since it may have been removed after the flag
    // was read. It runs with the mutex held, so it must not install a timer or run a statement to
    // its end.
    if (g_timer) g_timer(statement_profile_name(sql_, sqlite3_bind_parameter_count(stmt_), g_debug), seconds);
  }
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset returns the real error code of a failed step.
  sqlite3_reset(stmt_);
  started_ = false;
  conn_->raise(rc);
}

int Statement::execute() {
  while (step()) {
  }
  // SQLite counts only INSERT, UPDATE and DELETE here; after other statements this is still the
  // count of the latest such change.
  return conn_->changes();
}

void Statement::reset() {
  // Bound values survive a reset, which is why cached() also calls clear_bindings(). The return
  // code is ignored because it only repeats the error of the last step.
  sqlite3_reset(stmt_);
  started_ = false;
  start_ns_ = 0;
}

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
// The view points into SQLite's memory and is valid only until the next step, reset or
// destruction; column_text() makes a copy that lasts. NULL gives an empty view, so use is_null()
// or the optional variants to tell it from an empty text.
std::string_view Statement::column_text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}
std::string Statement::column_text(int col) const { return std::string(column_text_view(col)); }
std::optional<int64_t> Statement::column_optional_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_int(col);
}
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return column_text(col);
}
std::string Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// ---- Connection ------------------------------------------------------------

struct Connection::Cache {
  // The key is the exact SQL text, so a difference of one blank makes a second entry. Entries stay
  // until clear_cache().
  std::unordered_map<std::string, std::unique_ptr<Statement>> statements;
};

Connection::Connection(const std::string& path, ConnectionOptions options) { open(path, options); }

Connection::~Connection() { close(); }

void Connection::open(const std::string& path, ConnectionOptions options) {
  // The old connection is closed first, and the members are set only after every step has
  // succeeded, so a failed open leaves the object closed.
  close();
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. The message is read from it
    // before it is closed.
    std::string msg = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    int ext = handle ? sqlite3_extended_errcode(handle) : rc;
    sqlite3_close_v2(handle);
    throw DatabaseError(fmt::format("{}: {}", msg, path), rc & 0xff, ext);
  }
  // From here on result codes carry extended detail, hence the masking with 0xff where the primary
  // code is needed.
  sqlite3_extended_result_codes(handle, 1);
  // SQLite expects milliseconds: 5 seconds become 5000. A locked database is retried for that long
  // before SQLITE_BUSY is returned.
  sqlite3_busy_timeout(handle, options.busy_timeout_seconds * 1000);
  // SQLite parses REGEXP but has no built-in function behind it, so without this registration the
  // operator fails.
  rc = sqlite3_create_function_v2(handle, "regexp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                  regexp_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(handle);
    throw DatabaseError("could not register REGEXP", rc, rc);
  }
  db_ = handle;
  path_ = path;
  cache_ = new Cache();
  if (g_debug) db_log().debug("Opened database connection {}", path_);
}

void Connection::clear_cache() {
  // Finalizes the cached statements, so references obtained from cached() must not be used
  // afterwards.
  delete cache_;
  cache_ = nullptr;
}

void Connection::close() {
  // Statements go before the handle. sqlite3_close_v2 tolerates statements that are still held
  // elsewhere and delays the actual release until they are finalized.
  clear_cache();
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  transaction_depth = 0;
}

void Connection::exec(std::string_view sql) {
  if (!db_) throw DatabaseError("connection is not open", SQLITE_MISUSE, SQLITE_MISUSE);
  if (g_debug) db_log().debug("{} [0 params]", sql);
  // sqlite3_exec needs a terminating null, which a string_view does not guarantee.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  // The message copy is not needed, as raise() reads the text from the handle.
  if (err) sqlite3_free(err);
  if (rc != SQLITE_OK) raise(rc);
}

// The same SQL gives the same Statement, reset and unbound, so a caller must finish with it before
// the same text is requested again: a nested use would restart the outer loop. If preparing
// throws, the slot stays empty and the next call tries again.
Statement& Connection::cached(const std::string& sql) {
  if (!db_) throw DatabaseError("connection is not open", SQLITE_MISUSE, SQLITE_MISUSE);
  auto& slot = cache_->statements[sql];
  if (!slot) {
    slot = std::make_unique<Statement>(*this, sql);
  } else {
    slot->reset();
    slot->clear_bindings();
  }
  return *slot;
}

int Connection::changes() const { return sqlite3_changes(db_); }
int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::optional<std::vector<std::string>> Connection::pragma(std::string_view text) {
  Statement st(*this, fmt::format("PRAGMA {}", text));
  if (!st.step()) return std::nullopt;
  std::vector<std::string> row;
  for (int i = 0; i < st.column_count(); ++i) row.push_back(st.column_text(i));
  // Drain the statement so that pragmas with several rows finish cleanly.
  while (st.step()) {
  }
  return row;
}

std::string Connection::pragma_value(std::string_view name) {
  auto row = pragma(name);
  if (!row || row->empty()) return "";
  return row->front();
}

void Connection::raise(int rc, std::string_view context) const { raise_sqlite_error(db_, rc, context); }

// ---- Transaction -----------------------------------------------------------

namespace {
// The connection whose outermost transaction is open in this thread.
thread_local Connection* t_open_transaction = nullptr;
// Grows for the life of the thread, so nested savepoints get distinct names such as tsg_sp_1 and
// tsg_sp_2.
thread_local int t_savepoint_counter = 0;
}  // namespace

Transaction::Transaction(Connection& conn, bool write) : conn_(conn) {
  if (conn.transaction_depth > 0) {
    savepoint_ = true;
    savepoint_name_ = fmt::format("tsg_sp_{}", ++t_savepoint_counter);
    conn.exec("SAVEPOINT " + savepoint_name_);
  } else {
    // Checked before BEGIN, so the transaction already open on the other connection is left as it
    // was.
    if (t_open_transaction && t_open_transaction != &conn)
      throw std::logic_error(fmt::format("a transaction on {} is open; a transaction never spans two databases",
                                         t_open_transaction->path()));
    // BEGIN IMMEDIATE takes the write lock now, so waiting for other writers happens here and not
    // midway, where turning a read into a write can fail.
    conn.cached(write ? "BEGIN IMMEDIATE" : "BEGIN").execute();
    t_open_transaction = &conn;
  }
  // Counted only after the statement succeeded: if it throws, no destructor runs and the depth
  // must be unchanged.
  ++conn.transaction_depth;
  active_ = true;
}

Transaction::~Transaction() {
  if (!active_) return;
  // Leaving scope without commit() rolls back. The error is logged and not passed on, because an
  // exception escaping a destructor ends the program.
  try {
    rollback();
  } catch (const std::exception& e) {
    db_log().error("Rollback failed: {}", e.what());
  }
}

void Transaction::commit() {
  if (!active_) throw std::logic_error("transaction is not active");
  if (savepoint_) {
    conn_.exec("RELEASE SAVEPOINT " + savepoint_name_);
  } else {
    // If COMMIT throws, the depth and active_ are untouched, so the destructor still rolls back.
    conn_.cached("COMMIT").execute();
    t_open_transaction = nullptr;
  }
  --conn_.transaction_depth;
  active_ = false;
}

void Transaction::rollback() {
  if (!active_) return;
  // The state is cleared before any SQL runs, so a rollback that throws is not attempted a second
  // time by the destructor.
  active_ = false;
  --conn_.transaction_depth;
  if (savepoint_) {
    // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; the RELEASE after it
    // removes it, and the outer transaction goes on.
    conn_.exec("ROLLBACK TO SAVEPOINT " + savepoint_name_);
    conn_.exec("RELEASE SAVEPOINT " + savepoint_name_);
  } else {
    t_open_transaction = nullptr;
    // A failed statement may already have ended the transaction.
    if (conn_.in_transaction()) conn_.cached("ROLLBACK").execute();
  }
}

}  // namespace tsg::utils
