// Backups of the local databases and the hidden copy on the storage.
//
// A database file F is copied with SQLite's online backup API to F.backup
// beside it; the previous backup is kept as F.backup.old; damaged copies are
// quarantined as F.backup.corrupted, F.backup.old.corrupted and
// F.backup.prev.corrupted. With a mounted scan directory, F.backup is also
// copied to <scan dir>/.kdn/<storage id>/F, from which a reinstalled gateway
// restores files.db (restore_hidden_database_copy).
//
// Every attempt is recorded per (storage id, target path) in the files.db
// table `dbbackupmodel` through a BackupRecordStore. All functions are safe to
// call from any thread on distinct targets; two backups of one target at once
// are not coordinated beyond SQLite's own locking.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tsg::utils {

// Seconds within which an unforced backup of the same target is skipped.
inline constexpr int BACKUP_SYNC_APP_DATA_SECONDS = 900;
// Name of the hidden folder that holds the storage copies in a scan directory.
inline constexpr const char* HIDDEN_APP_DATA_FOLDER = ".kdn";

inline constexpr const char* BACKUP_SUFFIX = ".backup";
inline constexpr const char* BACKUP_OLD_SUFFIX = ".old";
inline constexpr const char* BACKUP_CORRUPTED_SUFFIX = ".corrupted";
inline constexpr const char* BACKUP_OLD_CORRUPTED_SUFFIX = ".old.corrupted";
inline constexpr const char* BACKUP_PREV_CORRUPTED_SUFFIX = ".prev.corrupted";

inline constexpr const char* BACKUP_STATUS_OK = "ok";
inline constexpr const char* BACKUP_STATUS_STARTED = "started";
inline constexpr const char* BACKUP_STATUS_INTEGRITY_FAILED = "backup failed integrity check";
inline constexpr const char* BACKUP_STATUS_LOCATION_EMPTY = "backup location empty";

// One `dbbackupmodel` row. Dates are UTC text "YYYY-MM-DD HH:MM:SS.ffffff".
struct BackupRecord {
  std::optional<long long> id;  // absent until inserted
  std::string storage_id;
  std::string path;
  std::string modification_date;
  std::optional<std::string> success_date;
  std::optional<std::string> status;
};

// Where backup records live. find() gives absent when the target has no row;
// save() inserts a row without id and updates one with an id. Errors throw.
class BackupRecordStore {
 public:
  virtual ~BackupRecordStore() = default;
  virtual std::optional<BackupRecord> find(const std::string& storage_id, const std::string& path) = 0;
  virtual void save(BackupRecord& record) = 0;
};

// The table `dbbackupmodel` of an open files.db connection (not owned; the
// table must exist). Each save is its own transaction.
class SqliteBackupRecordStore : public BackupRecordStore {
 public:
  explicit SqliteBackupRecordStore(sqlite3* files_db) : db_(files_db) {}
  std::optional<BackupRecord> find(const std::string& storage_id, const std::string& path) override;
  void save(BackupRecord& record) override;

 private:
  sqlite3* db_;
};

// Records kept in memory (tests, or a process without files.db).
class MemoryBackupRecordStore : public BackupRecordStore {
 public:
  std::optional<BackupRecord> find(const std::string& storage_id, const std::string& path) override;
  void save(BackupRecord& record) override;

 private:
  std::vector<BackupRecord> rows_;
};

// Current UTC time as stored text; the clock is replaceable for tests.
using BackupClock = std::function<std::chrono::system_clock::time_point()>;
std::string format_backup_date(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> parse_backup_date(const std::string& text);

// True when the file at `path` opens as SQLite (read-only, busy time-out
// `busy_timeout_ms`) and "pragma integrity_check" answers "ok". A missing or
// unreadable file gives false. Untrusted schema is never run.
bool sqlite_file_integrity_ok(const std::string& path, int busy_timeout_ms = 10000);

// Copies the live database `db_path` into `backup_path` with the online backup
// API (two fresh connections, closed afterwards); retries while the source is
// busy. Throws std::runtime_error on failure.
void online_backup(const std::string& db_path, const std::string& backup_path);

// When `origin` exists: checks it; a sound file is copied to `destination`, a
// damaged one is moved to `corrupted` (warning logged). File errors throw.
void copy_backup(const std::string& origin, const std::string& destination, const std::string& corrupted);

// Checks a new backup: "ok", or BACKUP_STATUS_INTEGRITY_FAILED after the
// damaged copy went to F.backup.corrupted and F.backup.old was copied back.
std::string validate_new_backup(const std::string& backup_location);

// Scope over one backup record. run() calls `work` with the scope; when the
// target was written less than BACKUP_SYNC_APP_DATA_SECONDS ago and `forced`
// is false, `skipped()` is true. The record is written when run() ends:
// modification date now, success date now when the status is "ok"; an error in
// `work` writes the status "started" and is re-thrown. With
// `update_when_skipped` false a skipped scope writes nothing.
class BackupRecordScope {
 public:
  BackupRecordScope(BackupRecordStore& store, std::string storage_id, std::string target_path, bool forced,
                    BackupClock clock = {});
  bool skipped() const { return skipped_; }
  const std::optional<std::string>& last_date() const { return last_date_; }
  void set_status(std::string status) { status_ = std::move(status); }
  void run(const std::function<void(BackupRecordScope&)>& work, bool update_when_skipped = false);

 private:
  void write(const std::string& status);
  BackupRecordStore& store_;
  std::optional<BackupRecord> record_;
  std::string storage_id_, path_;
  bool forced_ = false, skipped_ = false;
  std::optional<std::string> last_date_;
  std::string status_ = BACKUP_STATUS_STARTED;
  BackupClock clock_;
};

// Makes one backup of the database file `db_location` (named `db_file_name`);
// with `dir_path` (a mounted scan directory) also the copy on the storage.
// Errors of the backup itself throw after the record was written; callers
// (Agent::backup_db*) log and swallow them.
void create_database_backup(const std::string& db_location, const std::string& db_file_name,
                            const std::string& local_storage_id, const std::optional<std::string>& dir_path,
                            bool forced, BackupRecordStore& records, BackupClock clock = {});

// Path of the hidden copy of `db_file_name` in `scan_dir`.
std::string hidden_database_copy_path(const std::string& scan_dir, const std::string& storage_id,
                                      const std::string& db_file_name);

// A table a restored database must hold, with every column it must have.
struct ExpectedTable {
  std::string name;
  std::vector<std::string> columns;
};
using ExpectedSchema = std::vector<ExpectedTable>;

// Checks that `path` is a sound SQLite file (integrity check) that holds every
// table of `schema` with every column named there, reading it with
// trusted_schema off and defensive mode on. Extra tables and columns are
// allowed. Gives the reason for refusal, or absent when the file is acceptable.
std::optional<std::string> check_hidden_database(const std::string& path, const ExpectedSchema& schema);

// Replaces the missing database `target` by the hidden copy `copy`: copies it
// beside the target under a temporary name, checks that copy against `schema`
// (check_hidden_database) and renames it into place. Gives true when
// restored; false (with the reason logged) when the copy was refused; file
// errors throw.
bool restore_hidden_database_copy(const std::string& copy, const std::string& target, const ExpectedSchema& schema);

}  // namespace tsg::utils
