// The progress journal: which steps of a multi-call operation already ran for
// an entity (a file, a collection re-map job), with their results, so that a
// restarted process replays them instead of calling the cloud service again.
//
// Rows are `progressrecord` rows of pr.db, one per (type, entity key, status).
// `call_count` counts how often a step was recorded; the start-processing
// status of a record type therefore counts how often the processing of an
// entity started. A file whose processing starts `retries_number` (10) times
// without finishing is moved to `faultyfilemodel` of main.db and handed back
// to its owner a day later.
//
// Stored values: data type "json" keeps the value's JSON text, "bool" keeps
// "True" or "False", anything else the value's plain text (null stays NULL).
// Read back, "json" is parsed, "bool" is true exactly for "True", any other
// type gives the stored text as a JSON string (null when NULL).
//
// Failures: journal writes (add_record, faulty rows) never throw; database
// errors are logged under "progress_recorder" and the work goes on without the
// record. Reads throw tsg::DatabaseError. restore_or_execute lets the step's
// own errors through and records nothing then.
//
// Threads: a recorder holds its throttle times without a lock; use one
// recorder per thread, or guard the periodic calls. The databases are the
// process's handles (db/database.h), one connection per thread.
#pragma once

#include "core/datetime.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
struct FileModel;
struct ProgressRecord;
struct FaultyFileModel;
class SqliteExtDatabaseWrapper;
using Database = SqliteExtDatabaseWrapper;
}  // namespace tsg

namespace tsg::utils {

inline constexpr int64_t PROGRESS_RECORDER_DEFAULT_LIMIT = 450;
inline constexpr int64_t PROGRESS_RECORDER_RETRIES_NUMBER = 10;
// Keys per query of get_file_ids_records_map and of the bulk deletes.
inline constexpr std::size_t PROGRESS_RECORDER_KEYS_CHUNK = 400;
// Status of the record that file_reached_retry_limit stores in the faulty row.
inline constexpr const char* PROGRESS_RECORDER_RETRY_LIMIT_STATUS = "reached_retry_limit";

// The entity key of a file: its folder, "/" and its name, joined as they are
// (a file at the storage root gives "/<name>").
std::string file_entity_key(const std::string& directory_path, const std::string& filename);
// The inverse: folder made relative (no leading "/") and name.
std::pair<std::string, std::string> split_file_entity_key(const std::string& key);

// What a journal call is about: a file row, or an entity known by its key
// (a job id, or a file key read back from the journal). Holds a pointer to
// the file: the row must outlive the call.
struct ProgressEntity {
  ProgressEntity(const FileModel& f) : file(&f) {}
  ProgressEntity(std::string k) : key(std::move(k)) {}
  ProgressEntity(const char* k) : key(k) {}
  const FileModel* file = nullptr;
  std::optional<std::string> key;
};

// Value codec of the journal (see the top of this file).
std::optional<std::string> encode_progress_value(const std::optional<std::string>& data_type,
                                                 const nlohmann::json& value);
nlohmann::json decode_progress_value(const std::optional<std::string>& data_type,
                                     const std::optional<std::string>& text);

// Clocks of the recorder: `utc_now` for stored times and the age rules (one
// day, 30 days), `elapsed` for the hourly throttles. Unset members use the
// system clocks.
struct ProgressRecorderClock {
  std::function<DateTime()> utc_now;
  std::function<std::chrono::steady_clock::time_point()> elapsed;
};

// Queues files for their checksum (the file worker's checksum queue). Unset:
// one checksumqueuemodel row per file, duplicates left as they are.
using ScheduleChecksum = std::function<void(const std::vector<FileModel>& files)>;

struct ProgressRecorderOptions {
  // Handles used; null: the process's db_progress, db (main.db), db_files.
  Database* progress_db = nullptr;
  Database* main_db = nullptr;
  Database* files_db = nullptr;
  ProgressRecorderClock clock;
  ScheduleChecksum schedule_checksum_calculation;
};

class ProgressRecorder {
 public:
  // Statuses come from PROGRESS_RECORDER_TYPE_MAP when the type is in it;
  // otherwise the given start and finish statuses and no start-processing one.
  explicit ProgressRecorder(std::string record_type, std::optional<std::string> start_status = std::nullopt,
                            std::optional<std::string> finish_status = std::nullopt,
                            int64_t limit = PROGRESS_RECORDER_DEFAULT_LIMIT,
                            int64_t retries_number = PROGRESS_RECORDER_RETRIES_NUMBER,
                            ProgressRecorderOptions options = {});
  virtual ~ProgressRecorder();

  std::string type;  // empty: no type
  int64_t limit;
  int64_t retries_number;
  std::optional<std::string> start_status;
  std::optional<std::string> start_processing_status;
  std::optional<std::string> finish_status;
  std::optional<std::chrono::steady_clock::time_point> last_clean_up_time;
  std::optional<std::chrono::steady_clock::time_point> last_faulty_files_log_time;

  // The entity's key. The base class knows only explicit keys: a file entity
  // throws std::logic_error here.
  virtual std::string get_entity_key(const ProgressEntity& entity) const;

  // At most `limit` records of this type in the start or start-processing
  // status, one per entity key, ordered by id.
  std::vector<ProgressRecord> entity_ids_in_progress_query();

  bool record_exists(const ProgressEntity& entity, const std::string& status);
  bool any_record_exists(const ProgressEntity& entity);
  std::vector<ProgressRecord> get_all_records(const ProgressEntity& entity);

  // Records a step; the finish status deletes the entity's records of this
  // type instead. A repeat raises call_count and replaces the value. Never
  // throws for a database error (logged).
  void add_record(const ProgressEntity& entity, const std::string& status,
                  const std::optional<std::string>& data_type = std::nullopt, const nlohmann::json* value = nullptr);
  void add_record(const ProgressEntity& entity, const std::string& status, const std::optional<std::string>& data_type,
                  const nlohmann::json& value) {
    add_record(entity, status, data_type, &value);
  }

  // The decoded value of the newest such record; null when there is none.
  nlohmann::json get_record_value(const ProgressEntity& entity, const std::string& status);

  // Finds the object that a step whose answer was lost made (answers what
  // `execute` would have answered), or nothing when there is none.
  using StepLookup = std::function<std::optional<nlohmann::json>()>;

  // Runs `execute` at most once per (entity, status): a recorded value is
  // returned (through `restore` when given). A restore that fails with
  // APIException 400 or 404 runs the step again and records the new result;
  // any other APIException reaches the caller and the record stays.
  //
  // With `lookup`, the step is a create call whose answer a crash may cut off
  // after the cloud made the object: an intent record (status
  // `intent_status(status)`) is written before `execute` runs and removed
  // once its result is recorded. A later call that finds the intent without
  // a result asks `lookup` first and records and answers what it finds;
  // only when it finds nothing does `execute` run again. A step refused
  // with a 4xx answer made nothing and drops its intent.
  nlohmann::json restore_or_execute(const ProgressEntity& entity, const std::string& status,
                                    const std::function<nlohmann::json()>& execute,
                                    const std::function<nlohmann::json(const nlohmann::json&)>& restore = {},
                                    const std::optional<std::string>& data_type = std::nullopt,
                                    const StepLookup& lookup = {});
  // The status of the intent record of a step (see restore_or_execute).
  static std::string intent_status(const std::string& status);

  // This type's records of the entity (all but `keep_statuses` when non-empty).
  void delete_entity_records(const ProgressEntity& entity, const std::vector<std::string>& keep_statuses = {});
  void delete_entity_record_by_status(const ProgressEntity& entity, const std::string& status);
  // The entity's records of every type.
  void delete_entity_records_all(const ProgressEntity& entity);

 protected:
  Database& progress_db() const;
  Database& main_db() const;
  Database& files_db() const;
  DateTime now() const;
  std::chrono::steady_clock::time_point elapsed_now() const;
  ProgressRecorderOptions options_;
};

class FileProgressRecorder : public ProgressRecorder {
 public:
  using ProgressRecorder::ProgressRecorder;

  // An explicit key as given, else the file's key (file_entity_key).
  std::string get_entity_key(const ProgressEntity& entity) const override;

  // Whether a faulty row (of any type) names the file.
  bool is_faulty_file(const FileModel& file);
  void delete_faulty_file_record(const std::string& directory_path, const std::string& filename);
  // Marks the file faulty under this type with one "reached_retry_limit"
  // record (nothing when the recorder has no type).
  void file_reached_retry_limit(const FileModel& file);
  // Inserts this type's faulty row, or replaces the crash data of the one
  // there and sets its updated_at. Never throws (logged).
  void create_faulty_file(const std::string& directory_path, const std::string& filename,
                          const nlohmann::json& crash_data);

  // call_count of the file's start-processing record; 0 when there is none.
  int64_t get_start_processing_status_records_count(const FileModel& file);
  // True, after moving the file's history to a faulty row, when its
  // start-processing record reached `retries_number`.
  bool confirm_file_stuck_in_loop(const FileModel& file);

  // The periodic pass: old faulty files back to their owner, then every file
  // whose start-processing count reached `retries_number` made faulty.
  void update_faulty_file_list(bool enable_checksum_calculation);
  // Faulty rows older than a day: removed, their files handed back (see the
  // .cpp); returns those files.
  std::vector<FileModel> handle_old_faulty_files(bool enable_checksum_calculation);
  // Every faulty row of this type, read `page` rows at a time, by id.
  std::vector<FaultyFileModel> query_faulty_files(int64_t page = 100);
  // At most once an hour: one info line per faulty row of this type.
  void log_faulty_files();
  // Up to `limit` faulty rows of this type older than `days`: each logged and
  // deleted; returns the distinct file rows found for them.
  std::vector<FileModel> get_old_faulty_files(int days = 1);

  // The files to resume after a restart: the in-progress query's files in its
  // order (keys without a file row lose their history), then the files of
  // handle_old_faulty_files.
  std::vector<FileModel> files_in_progress(bool enable_checksum_calculation);

  std::optional<FileModel> get_file(const std::string& entity_key);
  std::vector<FileModel> get_files_by_entity_keys(const std::vector<std::string>& keys);

  // Every record of every type of the file / of the keys.
  void delete_file_records(const std::string& directory_path, const std::string& filename);
  void delete_records_bulk(const std::vector<std::string>& keys);

  // At most once an hour: deletes this type's records older than `days`,
  // except those of files that are transferring or growing. Pages of `page`
  // records; stops between pages when `is_interrupted()` says so.
  void clean_up_outdated_progress_records(const std::function<bool()>& is_interrupted, int days = 30,
                                          int64_t page = PROGRESS_RECORDER_DEFAULT_LIMIT);

  // File id -> one record of this type of that file.
  std::map<int64_t, ProgressRecord> get_file_ids_records_map(const std::vector<FileModel>& files);
};

// Progress counters of collection re-map jobs: records of type "remapper" and
// status "start_remapping" keyed by the job id, value {"progress_total": n,
// "progress_processed": m}. `database` null: the process's db_progress.
class JobProgressRecorder {
 public:
  // Never throws for a database error (logged).
  static void add_record(const std::string& job_id, int64_t closed_files_count, Database* database = nullptr);
  static std::optional<ProgressRecord> get_record(const std::string& job_id, Database* database = nullptr);
  // Adds `value` to progress_processed (nothing for an empty job id or no
  // record); an unreadable value is logged, not thrown.
  static void increase_progress_processed(const std::string& job_id, int64_t value, Database* database = nullptr);
  static std::vector<ProgressRecord> get_all_remap_records(Database* database = nullptr);
};

}  // namespace tsg::utils
