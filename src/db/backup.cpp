/*
 * Backs up a live SQLite database to a file beside it, optionally copies that backup into a hidden
 * folder of a scanned directory, and can later check such a copy and put it in place of a
 * database. A backup run checks the source, sets the previous backup aside, copies through
 * SQLite's online backup API, then checks the result and falls back to the previous backup if it
 * is bad. Each destination has its own record, whose date decides whether a run comes too soon and
 * whose status tells how the last one ended.
 */
#include "db/backup.h"

#include "core/logging/logging.h"
#include "core/files.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::utils {

namespace {


// One plain connection, closed with the scope.
struct BackupConnection {
  sqlite3* db = nullptr;
  // sqlite3_open_v2 can hand back a handle even when it fails, so closing depends on the handle
  // and not on the result of open.
  ~BackupConnection() {
    if (db) sqlite3_close_v2(db);
  }
  void open(const std::string& path, int flags, int busy_timeout_ms) {
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // The handle is null when SQLite could not allocate it; the message then has to come from
      // the result code alone.
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      throw std::runtime_error(fmt::format("cannot open \"{}\": {}", path, msg));
    }
    sqlite3_busy_timeout(db, busy_timeout_ms);
    sqlite3_extended_result_codes(db, 1);
  }
  // Call it straight after open, before the first statement reads from the file.
  void harden() {
    // An untrusted file may carry triggers, views and functions in its schema:
    // keep them from running, and refuse writes to the schema itself.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_exec(db, "PRAGMA trusted_schema=OFF", nullptr, nullptr, nullptr);
  }
};

// Owns one prepared statement, which must end before its connection does. Parameters in bind count
// from 1, columns in text from 0.
struct BackupStatement {
  sqlite3_stmt* stmt = nullptr;
  BackupStatement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db)));
  }
  ~BackupStatement() { sqlite3_finalize(stmt); }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
  // normalized_uuid may be passed.
  void bind(int i, const std::string& v) { sqlite3_bind_text(stmt, i, v.c_str(), -1, SQLITE_TRANSIENT); }
  void bind(int i, const std::optional<std::string>& v) {
    if (v) bind(i, *v);
    else sqlite3_bind_null(stmt, i);
  }
  void bind(int i, long long v) { sqlite3_bind_int64(stmt, i, v); }
  // Keeps SQL NULL apart from an empty string: NULL gives nullopt, which matters for success_date
  // and status.
  std::optional<std::string> text(int col) {
    if (sqlite3_column_type(stmt, col) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
  }
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message is copied first because SQLite allocated err, and it must be freed before the
    // throw leaves this function.
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error(fmt::format("sqlite: {}", msg));
  }
}

// Integrity of an open connection: true when the check gives no row or "ok".
bool integrity_ok(sqlite3* db, const std::string& path) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    local_backup_log().error("Database integrity check failed.");
    return false;
  }
  // One step is enough: a sound database gives the single row "ok", and otherwise the first row
  // already names a problem.
  int rc = sqlite3_step(stmt);
  bool ok;
  if (rc == SQLITE_DONE) {
    ok = true;
  } else if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    std::string first = t ? reinterpret_cast<const char*>(t) : "";
    ok = first == "ok";
    if (!ok) local_backup_log().error("Database integrity check: {}", first);
  } else {
    // Other result codes, such as a busy database or a file that is no database, count as a failed
    // check too.
    local_backup_log().debug("{}: integrity check: {}", path, sqlite3_errmsg(db));
    ok = false;
  }
  sqlite3_finalize(stmt);
  return ok;
}

// Brings an id to the form used in the table: 36 characters with four hyphens become 32 in lower
// case. Anything that does not come to 32 characters is returned as it was given. Both find and
// save use it, so either spelling reaches the same row.
std::string normalized_uuid(const std::string& id) {
  std::string out;
  for (char c : id)
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out.size() == 32 ? out : id;
}

}  // namespace

// Writes UTC with six fraction digits. The zero padding matters: 1500 microseconds must read
// ".001500", since parse_backup_date takes the digits by position.
std::string format_backup_date(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:06d}", buf, micros);
}

// Reads what format_backup_date writes, as UTC; the fraction may be absent. Text that does not
// match gives nullopt, which BackupRecordScope treats as no reason to skip.
std::optional<std::chrono::system_clock::time_point> parse_backup_date(const std::string& text) {
  std::tm tm{};
  const char* rest = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  long micros = 0;
  if (*rest == '.') {
    std::string frac(rest + 1);
    // The fraction is cut or padded to six digits so that it counts microseconds: ".5" becomes
    // "500000", half a second, where a bare 5 would mean five microseconds.
    frac = frac.substr(0, 6);
    while (frac.size() < 6) frac.push_back('0');
    try {
      micros = std::stol(frac);
    } catch (...) {
      micros = 0;
    }
  }
  std::time_t tt = timegm(&tm);
  return std::chrono::system_clock::from_time_t(tt) + std::chrono::microseconds(micros);
}

// --- record stores -----------------------------------------------------------

std::optional<BackupRecord> SqliteBackupRecordStore::find(const std::string& storage_id, const std::string& path) {
  // Should several rows match, the one with the lowest id is used. The column order here must
  // match the indexes read below.
  BackupStatement st(db_,
               "SELECT id, storage_id, path, modification_date, success_date, status FROM dbbackupmodel "
               "WHERE storage_id = ? AND path = ? ORDER BY id LIMIT 1");
  st.bind(1, normalized_uuid(storage_id));
  st.bind(2, path);
  int rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db_)));
  BackupRecord r;
  r.id = sqlite3_column_int64(st.stmt, 0);
  r.storage_id = st.text(1).value_or("");
  r.path = st.text(2).value_or("");
  r.modification_date = st.text(3).value_or("");
  r.success_date = st.text(4);
  r.status = st.text(5);
  return r;
}

// Inserts a record without an id and updates one that has it. The connection must not be inside a
// transaction already, because SQLite refuses a nested BEGIN; that failure is thrown before the
// try, so an outer transaction is not rolled back.
void SqliteBackupRecordStore::save(BackupRecord& record) {
  exec(db_, "BEGIN IMMEDIATE");
  try {
    if (record.id) {
      BackupStatement st(db_,
                   "UPDATE dbbackupmodel SET storage_id = ?, path = ?, modification_date = ?, success_date = ?, "
                   "status = ? WHERE id = ?");
      st.bind(1, normalized_uuid(record.storage_id));
      st.bind(2, record.path);
      st.bind(3, record.modification_date);
      st.bind(4, record.success_date);
      st.bind(5, record.status);
      st.bind(6, *record.id);
      if (sqlite3_step(st.stmt) != SQLITE_DONE) throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db_)));
    } else {
      BackupStatement st(db_,
                   "INSERT INTO dbbackupmodel (storage_id, path, modification_date, success_date, status) "
                   "VALUES (?, ?, ?, ?, ?)");
      st.bind(1, normalized_uuid(record.storage_id));
      st.bind(2, record.path);
      st.bind(3, record.modification_date);
      st.bind(4, record.success_date);
      st.bind(5, record.status);
      if (sqlite3_step(st.stmt) != SQLITE_DONE) throw std::runtime_error(fmt::format("sqlite: {}", sqlite3_errmsg(db_)));
      // Handing the new id back to the caller turns its next save of this record into an update
      // instead of a second row.
      record.id = sqlite3_last_insert_rowid(db_);
    }
    exec(db_, "COMMIT");
  } catch (...) {
    // The result of the rollback is ignored so that the first error is the one that reaches the
    // caller.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

// Compares storage ids exactly as given, without the normalizing done by the SQLite store.
std::optional<BackupRecord> MemoryBackupRecordStore::find(const std::string& storage_id, const std::string& path) {
  for (const auto& r : rows_)
    if (r.storage_id == storage_id && r.path == path) return r;
  return std::nullopt;
}

void MemoryBackupRecordStore::save(BackupRecord& record) {
  if (!record.id) {
    // Ids start at 1 and follow the row count, so they stay unique as long as rows are only added.
    record.id = static_cast<long long>(rows_.size()) + 1;
    rows_.push_back(record);
    return;
  }
  // An id that matches no row changes nothing and raises no error.
  for (auto& r : rows_)
    if (r.id == record.id) r = record;
}

// --- file operations ---------------------------------------------------------

bool sqlite_file_integrity_ok(const std::string& path, int busy_timeout_ms) {
  std::error_code ec;
  // The error_code form turns a missing or unreadable path into false instead of an exception.
  if (!fs::is_regular_file(path, ec)) return false;
  try {
    BackupConnection c;
    // Without SQLITE_OPEN_CREATE a missing file is an error and is not created. Write access lets
    // SQLite roll back a journal left by an interrupted writer before the check.
    c.open(path, SQLITE_OPEN_READWRITE, busy_timeout_ms);
    c.harden();
    return integrity_ok(c.db, path);
  } catch (const std::exception& e) {
    local_backup_log().error("Database integrity check failed. {}", e.what());
    return false;
  }
}

// Copies the database while others may be using it. Both connections outlive the backup handle,
// which is finished before either the return or the throw at the end.
void online_backup(const std::string& db_path, const std::string& backup_path) {
  BackupConnection src, dst;
  src.open(db_path, SQLITE_OPEN_READWRITE, 600000);
  dst.open(backup_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 600000);
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  // SQLite stores the errors of sqlite3_backup_init in the destination connection, so the message
  // is read from there.
  if (!b) throw std::runtime_error(fmt::format("backup of \"{}\" failed: {}", db_path, sqlite3_errmsg(dst.db)));
  int rc;
  int busy_rounds = 0;
  while (true) {
    // A page count of -1 asks for all remaining pages in one step.
    rc = sqlite3_backup_step(b, -1);
    if (rc == SQLITE_DONE) break;
    // A locked database is tried again up to 6000 times with 100 ms between, which is 600 seconds
    // of sleep on top of the busy timeout of the connections. Other errors leave the loop at once.
    if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && busy_rounds++ < 6000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    break;
  }
  // Finishing is needed after a failure as well, since it releases the handle; rc still holds the
  // result of the last step.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE)
    throw std::runtime_error(fmt::format("backup of \"{}\" failed: {}", db_path, sqlite3_errstr(rc)));
}

// Copies a sound origin over destination, or moves a damaged one to corrupted and leaves
// destination as it was. After the move, nothing is left under the name origin. A missing origin
// does nothing, as on the first backup.
void copy_backup(const std::string& origin, const std::string& destination, const std::string& corrupted) {
  if (!fs::exists(origin)) return;
  if (sqlite_file_integrity_ok(origin, 10000)) {
    fs::copy_file(origin, destination, fs::copy_options::overwrite_existing);
  } else {
    local_backup_log().warning("{}:Backup database failed integrity check! Move to \"{}\"", origin, corrupted);
    fs::rename(origin, corrupted);
  }
}

// Returns the status to record for the new backup. A bad one is moved aside and the previous
// backup copied back, yet the status still reports the failure. If the previous one is missing or
// damaged too, location ends up absent, which create_database_backup checks for before it makes
// the hidden copy.
std::string validate_new_backup(const std::string& location) {
  if (sqlite_file_integrity_ok(location, 10000)) {
    local_backup_log().info("{}:Backup: ok", location);
    return BACKUP_STATUS_OK;
  }
  local_backup_log().warning("{}:New backup database failed integrity check!", location);
  fs::rename(location, location + BACKUP_CORRUPTED_SUFFIX);
  std::string old = location + BACKUP_OLD_SUFFIX;
  local_backup_log().warning("Backup: copy \"{}\" to \"{}\"", old, location);
  copy_backup(old, location, location + BACKUP_OLD_CORRUPTED_SUFFIX);
  return BACKUP_STATUS_INTEGRITY_FAILED;
}

// --- record scope --------------------------------------------------------------

BackupRecordScope::BackupRecordScope(BackupRecordStore& store, std::string storage_id, std::string target_path,
                                     bool forced, BackupClock clock)
    : store_(store),
      storage_id_(std::move(storage_id)),
      path_(std::move(target_path)),
      forced_(forced),
      clock_(clock ? std::move(clock) : BackupClock([] { return std::chrono::system_clock::now(); })) {
  // The date is kept even for a forced run, which ignores it when deciding. It is the date of the
  // last recorded attempt, failed or not, so a recent failure also causes a skip.
  record_ = store_.find(storage_id_, path_);
  if (record_) {
    last_date_ = record_->modification_date;
    if (!forced_) {
      auto last = parse_backup_date(record_->modification_date);
      if (last && clock_() - *last < std::chrono::seconds(BACKUP_SYNC_APP_DATA_SECONDS)) skipped_ = true;
    }
  }
}

void BackupRecordScope::write(const std::string& status) {
  // Starting from the found record keeps its id, so save updates the row, and keeps the earlier
  // success_date when this status is not OK.
  BackupRecord r = record_.value_or(BackupRecord{});
  r.storage_id = storage_id_;
  r.path = path_;
  std::string now = format_backup_date(clock_());
  r.modification_date = now;
  if (status == BACKUP_STATUS_OK) r.success_date = now;
  r.status = status;
  store_.save(r);
  // Taken after save, so that the id given to a new row is remembered for another write.
  record_ = r;
}

// Runs work and records the outcome. The scope does not hold work back when skipped: work must ask
// skipped() itself. After an exception the record says started, and the exception goes on to the
// caller.
void BackupRecordScope::run(const std::function<void(BackupRecordScope&)>& work, bool update_when_skipped) {
  try {
    work(*this);
  } catch (...) {
    if (!skipped_ || update_when_skipped) write(BACKUP_STATUS_STARTED);
    throw;
  }
  if (!skipped_ || update_when_skipped) write(status_);
}

// --- the backup ----------------------------------------------------------------

std::string hidden_database_copy_path(const std::string& scan_dir, const std::string& storage_id,
                                      const std::string& db_file_name) {
  return (fs::path(scan_dir) / HIDDEN_APP_DATA_FOLDER / storage_id / db_file_name).string();
}

void create_database_backup(const std::string& db_location, const std::string& db_file_name,
                            const std::string& local_storage_id, const std::optional<std::string>& dir_path,
                            bool forced, BackupRecordStore& records, BackupClock clock) {
  const std::string backup_location =
      (fs::path(db_location).parent_path() / (db_file_name + BACKUP_SUFFIX)).string();

  // Checked before a record scope exists, so a damaged source leaves both the earlier backup and
  // its record untouched.
  if (!sqlite_file_integrity_ok(db_location, 600000)) {
    local_backup_log().error("Failed to create a local backup");
    return;
  }

  bool skipped = false;
  BackupRecordScope scope(records, local_storage_id, backup_location, forced, clock);
  scope.run([&](BackupRecordScope& s) {
    if (s.skipped()) {
      local_backup_log().info("{}:forced-{}:Backup: skipped", s.last_date().value_or(""), forced ? "True" : "False");
      skipped = true;
      return;
    }
    local_backup_log().info("{}:Backup: started", backup_location);
    // The order matters: the previous backup is set aside before online_backup overwrites it,
    // because validate_new_backup restores from that older file.
    copy_backup(backup_location, backup_location + BACKUP_OLD_SUFFIX, backup_location + BACKUP_PREV_CORRUPTED_SUFFIX);
    online_backup(db_location, backup_location);
    s.set_status(validate_new_backup(backup_location));
  });
  // A skipped backup produced nothing new, so the hidden copy is left alone as well.
  if (skipped || !dir_path) return;

  const std::string copy_path = hidden_database_copy_path(*dir_path, local_storage_id, db_file_name);
  // The copy has its own record under its own path. The work below does not ask skipped(), so a
  // recent record does not stop the copying; it only keeps the record from being rewritten.
  BackupRecordScope copy_scope(records, local_storage_id, copy_path, forced, clock);
  copy_scope.run(
      [&](BackupRecordScope& s) {
        // The file can be gone here when the new backup failed its check and no sound older one
        // could replace it.
        if (!fs::exists(backup_location)) {
          s.set_status(BACKUP_STATUS_LOCATION_EMPTY);
          local_backup_log().warning("{}:Backup: failed", copy_path);
          return;
        }
        // The copy is written where the storage's users can plant links: a
        // hidden folder or copy that leads out of the scan folder is refused.
        try {
          // Must come before makedirs, or folders could be created outside the scan folder before
          // the refusal.
          refuse_path_leaving_root(*dir_path, copy_path);
        } catch (const PathOutsideRootError& e) {
          s.set_status(e.what());
          local_backup_log().error("{}:{}:Failed to copy backup to the mount point", backup_location, copy_path);
          local_backup_log().debug("{}", e.what());
          return;
        }
        const fs::path folder = fs::path(copy_path).parent_path();
        try {
          makedirs(folder.string(), 0775);
        } catch (const fs::filesystem_error& e) {
          // Not fatal here: if the folder is really unusable, the copy below fails and its error
          // becomes the recorded status.
          local_backup_log().warning("Write permission required for path {}", folder.string());
        }
        try {
          fs::copy_file(backup_location, copy_path, fs::copy_options::overwrite_existing);
          s.set_status(BACKUP_STATUS_OK);
        } catch (const fs::filesystem_error& e) {
          // The error ends here as a status, so a copy that fails does not undo or fail the backup
          // already made.
          s.set_status(e.what());
          local_backup_log().error("{}:{}:Failed to copy backup to the mount point", backup_location, copy_path);
          local_backup_log().debug("{}", e.what());
        }
      },
      /*update_when_skipped=*/false);
}

// --- restore of the hidden copy --------------------------------------------------

std::optional<std::string> check_hidden_database(const std::string& path, const ExpectedSchema& schema) {
  // Returns nullopt when the file is accepted, otherwise the reason for refusing it. Errors thrown
  // while opening or reading become reasons too.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::string("not a regular file");
  try {
    BackupConnection c;
    c.open(path, SQLITE_OPEN_READONLY, 10000);
    c.harden();
    if (!integrity_ok(c.db, path)) return std::string("integrity check failed");
    for (const ExpectedTable& table : schema) {
      BackupStatement st(c.db, "SELECT name FROM pragma_table_info(?)");
      st.bind(1, table.name);
      std::vector<std::string> present;
      int rc;
      while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) present.push_back(st.text(0).value_or(""));
      if (rc != SQLITE_DONE) return fmt::format("cannot read table {}: {}", table.name, sqlite3_errmsg(c.db));
      // SQLite reports an unknown table as zero rows, not as an error.
      if (present.empty()) return fmt::format("no {} table", table.name);
      // Only missing columns are refused; extra columns pass, and types are not compared.
      for (const std::string& column : table.columns)
        if (std::find(present.begin(), present.end(), column) == present.end())
          return fmt::format("no column {} in table {}", column, table.name);
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

bool restore_hidden_database_copy(const std::string& copy, const std::string& target, const ExpectedSchema& schema) {
  // Work on a private copy, so that the file checked is the file adopted.
  const std::string temp = target + ".restore";
  std::error_code ec;
  // Clears a leftover from an interrupted run, so the copy starts as a new file. Having no such
  // file is fine, hence the ignored error.
  fs::remove(temp, ec);
  fs::copy_file(copy, temp, fs::copy_options::overwrite_existing);
  ::chmod(temp.c_str(), 0600);
  if (auto reason = check_hidden_database(temp, schema)) {
    local_backup_log().warning("{}:Refused app data copy \"{}\": {}", fs::path(target).filename().string(), copy, *reason);
    fs::remove(temp, ec);
    // Opening the copy may have left SQLite's side files next to it, so they go along with it.
    fs::remove(temp + "-wal", ec);
    fs::remove(temp + "-shm", ec);
    return false;
  }
  // The temporary file sits in the same folder as target, so the rename replaces target in one
  // step and no half-written database appears under that name. A failure throws, unlike a refused
  // copy, which returns false.
  fs::rename(temp, target);
  return true;
}

}  // namespace tsg::utils
