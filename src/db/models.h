// Rows of the local databases.
//
// Every table is a plain struct deriving from ModelBase (which holds `id`, the
// INTEGER primary key that SQLite assigns, 0 until the row is stored). Each
// struct has one column table (`static const TableInfo& table()`) listing its
// columns in order. A column's type and nullability follow from the member's
// C++ type; its default is the member's initialiser, applied when a row is
// constructed (a "now" default is the UTC time of construction):
//
//   C++ member                  column type   SQLite type     stored value
//   std::string                 text          VARCHAR(255)    text
//   int64_t                     int           INTEGER         integer
//   bool                        bool          INTEGER         0 or 1
//   DateTime                    datetime      DATETIME        "YYYY-MM-DD HH:MM:SS[.ffffff]", UTC
//   Uuid                        uuid          TEXT            32 lower-case hex digits
//   nlohmann::json              json          JSON            JSON text
//   std::optional<any of them>  the same, nullable (absent = NULL)
//
// CREATE TABLE and its indexes, INSERT, UPDATE of the changed columns only,
// and row decoding are generated from the column table (below, and in
// db/database.h for the handle-level calls). Unique keys are unique indexes named
// "<table>_<col>_<col>..."; indexes that schema patches add are listed in
// `patch_indexes` and left to the patches.
//
// Changed columns: a row read or written through this layer remembers the
// values it had then; a save updates only the columns that differ, so two
// processes that change different columns of one row keep both changes. A row
// with an id but no remembered values (built by hand) is saved whole.
//
// Threads: rows are plain values; the tables are immutable after start.
#pragma once

#include "core/datetime.h"
#include "db/sqlite.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tsg {

class SqliteExtDatabaseWrapper;

// ---------------------------------------------------------------------------
// Value types
// ---------------------------------------------------------------------------

// A UUID held as 32 lower-case hexadecimal digits. Text with dashes, braces or
// upper-case digits is normalised, so equal UUIDs compare equal however they
// were written. A default-constructed Uuid is empty and stores as NULL.
class Uuid {
 public:
  Uuid() = default;
  // Throws std::invalid_argument when `text` is not a UUID.
  explicit Uuid(std::string_view text);
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid generate_time();    // version 1 (time-based)
  static Uuid generate_random();  // version 4

  bool empty() const { return hex_.empty(); }
  const std::string& hex() const { return hex_; }
  // 8-4-4-4-12 form with dashes.
  std::string str() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::string hex_;
};

// ---------------------------------------------------------------------------
// Column tables
// ---------------------------------------------------------------------------

enum class ColumnType { TEXT, INT, BOOL, DATETIME, UUID, JSON };

// The SQLite declaration of a column type ("VARCHAR(255)", "INTEGER", ...).
const char* sql_type_name(ColumnType type);

// One column: its name, type, nullability and type-erased accessors of the
// member in a row of the owning struct (`row` points to that struct).
struct ColumnInfo {
  std::string name;
  ColumnType type;
  bool nullable;
  void (*bind)(const void* row, utils::Statement& st, int index);
  void (*read)(void* row, const utils::Statement& st, int col);
  bool (*equal)(const void* a, const void* b);
  // Sets the member from a JSON value (UUID and date-time as text) when it
  // converts without loss. Throws std::invalid_argument otherwise, leaving the
  // member unchanged.
  void (*from_json)(void* row, const nlohmann::json& value);
  nlohmann::json (*to_json)(const void* row);
};

// An index of a table; `unique` for a unique key.
struct IndexInfo {
  std::vector<std::string> columns;
  bool unique = false;
  // "<table>_<col>_<col>..."
  std::string name(const std::string& table) const;
  std::string create_sql(const std::string& table) const;
};

struct TableInfo {
  std::string name;        // SQL table name, e.g. "filemodel"
  std::string class_name;  // e.g. "FileModel"
  std::vector<ColumnInfo> columns;
  std::vector<IndexInfo> indexes;        // created with the table
  std::vector<IndexInfo> patch_indexes;  // added by schema patches
  // A default-constructed row of the struct (the column defaults).
  std::shared_ptr<const void> (*make_default)() = nullptr;

  // Generated SQL.
  std::string create_table_sql;   // CREATE TABLE IF NOT EXISTS ...
  std::string select_list;        // "id", "col", ... (quoted)
  std::string insert_sql;         // INSERT INTO ... (all columns)
  std::string delete_sql;         // DELETE FROM ... WHERE id = ?

  const ColumnInfo* find(std::string_view column) const;
  // CREATE INDEX IF NOT EXISTS of every index in `indexes`.
  std::vector<std::string> create_index_sqls() const;
};

// Every field's codec; specialised per member type.
namespace detail {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct ColumnTraits;
template <>
struct ColumnTraits<std::string> {
  static constexpr ColumnType type = ColumnType::TEXT;
};
template <>
struct ColumnTraits<int64_t> {
  static constexpr ColumnType type = ColumnType::INT;
};
template <>
struct ColumnTraits<bool> {
  static constexpr ColumnType type = ColumnType::BOOL;
};
template <>
struct ColumnTraits<DateTime> {
  static constexpr ColumnType type = ColumnType::DATETIME;
};
template <>
struct ColumnTraits<Uuid> {
  static constexpr ColumnType type = ColumnType::UUID;
};
template <>
struct ColumnTraits<nlohmann::json> {
  static constexpr ColumnType type = ColumnType::JSON;
};
template <typename T>
struct ColumnTraits<std::optional<T>> {
  static constexpr ColumnType type = ColumnTraits<T>::type;
};

void bind_value(utils::Statement& st, int i, const std::string& v);
void bind_value(utils::Statement& st, int i, int64_t v);
void bind_value(utils::Statement& st, int i, bool v);
void bind_value(utils::Statement& st, int i, const DateTime& v);
void bind_value(utils::Statement& st, int i, const Uuid& v);
void bind_value(utils::Statement& st, int i, const nlohmann::json& v);
template <typename T>
void bind_value(utils::Statement& st, int i, const std::optional<T>& v) {
  if (v) {
    bind_value(st, i, *v);
  } else {
    st.bind_null(i);
  }
}

void read_value(const utils::Statement& st, int c, std::string& v);
void read_value(const utils::Statement& st, int c, int64_t& v);
void read_value(const utils::Statement& st, int c, bool& v);
void read_value(const utils::Statement& st, int c, DateTime& v);
void read_value(const utils::Statement& st, int c, Uuid& v);
void read_value(const utils::Statement& st, int c, nlohmann::json& v);
template <typename T>
void read_value(const utils::Statement& st, int c, std::optional<T>& v) {
  if (st.is_null(c)) {
    v.reset();
  } else {
    T inner{};
    read_value(st, c, inner);
    v = std::move(inner);
  }
}

void json_value(const nlohmann::json& j, std::string& v);
void json_value(const nlohmann::json& j, int64_t& v);
void json_value(const nlohmann::json& j, bool& v);
void json_value(const nlohmann::json& j, DateTime& v);
void json_value(const nlohmann::json& j, Uuid& v);
void json_value(const nlohmann::json& j, nlohmann::json& v);
template <typename T>
void json_value(const nlohmann::json& j, std::optional<T>& v) {
  if (j.is_null()) {
    v.reset();
  } else {
    T inner{};
    json_value(j, inner);
    v = std::move(inner);
  }
}

nlohmann::json to_json_value(const std::string& v);
nlohmann::json to_json_value(int64_t v);
nlohmann::json to_json_value(bool v);
nlohmann::json to_json_value(const DateTime& v);
nlohmann::json to_json_value(const Uuid& v);
nlohmann::json to_json_value(const nlohmann::json& v);
template <typename T>
nlohmann::json to_json_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json_value(*v);
}

template <typename M>
struct MemberType;
template <typename C, typename T>
struct MemberType<T C::*> {
  using type = T;
};

void finish_table(TableInfo& table);

}  // namespace detail

// The column descriptor of member `Member` of struct `M`, named `name`.
template <typename M, auto Member>
ColumnInfo column(const char* name) {
  using T = typename detail::MemberType<decltype(Member)>::type;
  ColumnInfo c;
  c.name = name;
  c.type = detail::ColumnTraits<T>::type;
  c.nullable = detail::is_optional<T>::value;
  c.bind = [](const void* row, utils::Statement& st, int index) {
    detail::bind_value(st, index, static_cast<const M*>(row)->*Member);
  };
  c.read = [](void* row, const utils::Statement& st, int col) {
    detail::read_value(st, col, static_cast<M*>(row)->*Member);
  };
  c.equal = [](const void* a, const void* b) {
    return static_cast<const M*>(a)->*Member == static_cast<const M*>(b)->*Member;
  };
  c.from_json = [](void* row, const nlohmann::json& value) {
    detail::json_value(value, static_cast<M*>(row)->*Member);
  };
  c.to_json = [](const void* row) { return detail::to_json_value(static_cast<const M*>(row)->*Member); };
  return c;
}

// Builds a table: generated SQL filled in.
template <typename M>
TableInfo make_table(std::string name, std::string class_name, std::vector<ColumnInfo> columns,
                     std::vector<IndexInfo> indexes = {}, std::vector<IndexInfo> patch_indexes = {}) {
  TableInfo t;
  t.name = std::move(name);
  t.class_name = std::move(class_name);
  t.columns = std::move(columns);
  t.indexes = std::move(indexes);
  t.patch_indexes = std::move(patch_indexes);
  t.make_default = []() -> std::shared_ptr<const void> { return std::make_shared<const M>(); };
  detail::finish_table(t);
  return t;
}

// Base of every row.
struct ModelBase {
  int64_t id = 0;  // 0: not stored yet
  // The values as last read or written (a copy of the row), or null.
  std::shared_ptr<const void> stored_values;
};

// ---------------------------------------------------------------------------
// Generated row operations on one connection. Writes run inside the caller's
// transaction when one is open on `conn`, else inside their own.
// ---------------------------------------------------------------------------

// Reads `id` and every column from the current row of `st`, starting at
// column `first`, in the order of TableInfo::select_list, and remembers the
// values for later saves.
template <typename M>
void decode_row(const utils::Statement& st, M& row, int first = 0) {
  const TableInfo& t = M::table();
  row.id = st.column_int(first);
  for (size_t i = 0; i < t.columns.size(); ++i) t.columns[i].read(&row, st, first + 1 + static_cast<int>(i));
  auto copy = std::make_shared<M>(row);
  copy->stored_values.reset();
  row.stored_values = std::move(copy);
}

template <typename M>
void remember_values(M& row) {
  auto copy = std::make_shared<M>(row);
  copy->stored_values.reset();
  row.stored_values = std::move(copy);
}

// INSERT of every column; sets `id`. AlreadyExistsError on a unique key.
template <typename M>
void insert_row(utils::Connection& conn, M& row) {
  const TableInfo& t = M::table();
  auto write = [&] {
    utils::Statement& st = conn.cached(t.insert_sql);
    for (size_t i = 0; i < t.columns.size(); ++i) t.columns[i].bind(&row, st, static_cast<int>(i) + 1);
    st.execute();
    row.id = conn.last_insert_rowid();
  };
  if (conn.in_transaction()) {
    write();
  } else {
    utils::Transaction tx(conn);
    write();
    tx.commit();
  }
  remember_values(row);
}

// The names of the columns whose values differ from the remembered ones (every
// column when nothing is remembered).
template <typename M>
std::vector<const ColumnInfo*> changed_columns(const M& row) {
  const TableInfo& t = M::table();
  std::vector<const ColumnInfo*> out;
  const void* old = row.stored_values.get();
  for (const auto& c : t.columns)
    if (!old || !c.equal(&row, old)) out.push_back(&c);
  return out;
}

namespace detail {
std::string update_sql(const TableInfo& t, const std::vector<const ColumnInfo*>& cols);
}

// UPDATE of the changed columns only (nothing when none changed). Returns the
// number of rows changed (0 also when the row is gone). Throws on errors.
template <typename M>
int update_row(utils::Connection& conn, M& row) {
  if (row.id == 0) throw std::logic_error("update of a row that was never stored");
  auto cols = changed_columns(row);
  if (cols.empty()) return 0;
  const std::string sql = detail::update_sql(M::table(), cols);
  int changed = 0;
  auto write = [&] {
    utils::Statement& st = conn.cached(sql);
    int i = 0;
    for (const ColumnInfo* c : cols) c->bind(&row, st, ++i);
    st.bind(++i, row.id);
    changed = st.execute();
  };
  if (conn.in_transaction()) {
    write();
  } else {
    utils::Transaction tx(conn);
    write();
    tx.commit();
  }
  remember_values(row);
  return changed;
}

// Inserts a new row (id 0) or updates the changed columns of a stored one.
template <typename M>
void save_row(utils::Connection& conn, M& row) {
  if (row.id == 0) {
    insert_row(conn, row);
  } else {
    update_row(conn, row);
  }
}

// DELETE of the row by id; returns the rows deleted.
template <typename M>
int delete_row(utils::Connection& conn, const M& row) {
  int n = 0;
  auto write = [&] {
    utils::Statement& st = conn.cached(M::table().delete_sql);
    st.bind(1, row.id);
    n = st.execute();
  };
  if (conn.in_transaction()) {
    write();
  } else {
    utils::Transaction tx(conn);
    write();
    tx.commit();
  }
  return n;
}

// SELECT of whole rows: "SELECT <all columns> FROM <table> " + `clause`, the
// clause written by the code ("WHERE id > ? ORDER BY id LIMIT ?") and every
// value bound from `args`.
template <typename M, typename... Args>
std::vector<M> select_rows(utils::Connection& conn, std::string_view clause, const Args&... args) {
  const TableInfo& t = M::table();
  std::string sql = fmt::format("SELECT {} FROM \"{}\" {}", t.select_list, t.name, clause);
  utils::Statement& st = conn.cached(sql);
  st.bind_all(args...);
  std::vector<M> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  st.reset();
  return out;
}

template <typename M, typename... Args>
std::optional<M> select_first(utils::Connection& conn, std::string_view clause, const Args&... args) {
  const TableInfo& t = M::table();
  std::string sql = fmt::format("SELECT {} FROM \"{}\" {} LIMIT 1", t.select_list, t.name, clause);
  utils::Statement& st = conn.cached(sql);
  st.bind_all(args...);
  std::optional<M> out;
  if (st.step()) {
    out.emplace();
    decode_row(st, *out);
  }
  st.reset();
  return out;
}

// Values of a row as a JSON map of column name to value (and "id").
template <typename M>
nlohmann::json row_to_json(const M& row) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = row.id;
  for (const auto& c : M::table().columns) j[c.name] = c.to_json(&row);
  return j;
}

namespace detail {
void update_fields(const TableInfo& table, void* row, const nlohmann::json& data,
                   const std::vector<std::string>& exclude);
}

// Sets each column of `row` that `data` names, skipping the names in
// `exclude`; keys that are not columns are ignored. A value is taken when it
// converts to the column without loss (a number for a text column becomes its
// decimal text, a date-time with any UTC offset becomes UTC, an integral
// number fills an integer column, 0 or 1 a boolean one, null a nullable
// one); any other value leaves that column as it was and logs a warning
// naming "<table>.<column>" under "db". Never throws for a value. Returns the
// row.
template <typename M>
M& update_model_fields(M& row, const nlohmann::json& data, const std::vector<std::string>& exclude = {}) {
  detail::update_fields(M::table(), &row, data, exclude);
  return row;
}

inline constexpr const char* FILE_TYPE_FILE = "FILE";
inline constexpr const char* FILE_TYPE_DIRECTORY = "DIRECTORY";

// Joins a relative folder and a name with the host separator ("" folder: the
// name alone).
std::string join_relative_path(const std::string& directory_path, const std::string& filename);

// ---------------------------------------------------------------------------
// files.db
// ---------------------------------------------------------------------------

struct FileModel : ModelBase {
  std::string directory_path;
  std::string filename;
  std::string file_type;
  std::optional<std::string> file_extension;
  std::optional<std::string> name_root;
  bool subtitle = false;
  bool sidecar_metadata = false;
  bool sidecar_metadata_view_updated = false;
  bool directory_asset = false;
  bool directory_asset_content = false;
  bool growing = true;
  bool possibly_rediscovered = true;
  std::optional<std::string> rediscovered_status;
  bool transferring = false;
  bool checksuming = false;
  bool exported = false;
  std::optional<int64_t> size;
  DateTime creation_date = utc_now();
  DateTime modification_date = utc_now();
  DateTime modification_date_update_time = utc_now();
  std::optional<std::string> checksum;
  std::optional<nlohmann::json> metadata;
  std::optional<Uuid> local_file_id;
  std::optional<Uuid> local_file_set_id;
  std::optional<Uuid> remote_file_id;
  std::optional<Uuid> remote_file_set_id;
  std::optional<Uuid> asset_id;
  std::optional<Uuid> version_id;
  int64_t version_number = 1;
  std::optional<Uuid> format_id;
  std::optional<std::string> component_ids;
  std::optional<Uuid> collection_id;
  std::optional<Uuid> previous_collection_id;
  std::optional<DateTime> collection_created_at;
  bool skip_transcode = false;
  bool skip_upload = false;
  std::optional<DateTime> status_checked_at;
  std::optional<int64_t> validated_count;
  std::optional<std::string> transferring_agent_name;
  bool folder_scan_in_progress = false;
  bool ingest_revoked = false;
  int64_t ingest_priority = 5;
  std::optional<std::string> file_set_name;

  static const TableInfo& table();

  // Equal and hashed by (directory_path, filename, file_type).
  bool operator==(const FileModel& o) const {
    return directory_path == o.directory_path && filename == o.filename && file_type == o.file_type;
  }
  bool is_directory() const { return file_type == FILE_TYPE_DIRECTORY; }
  // "<dir>:<name> (<type>)", "<root>" for an empty folder, "/" after a folder name.
  std::string str() const;
  std::string full_path() const { return join_relative_path(directory_path, filename); }
  std::string full_path_from_storage_root(bool mark_directory = false) const;
  // Texts of collection_id and previous_collection_id, those that are set.
  std::vector<std::string> map_collection_ids() const;
  // Inserts one row from a map of columns, with growing and
  // possibly_rediscovered false and rediscovered_status absent (files.db of
  // the set unless `database` is given). AlreadyExistsError on the key.
  static FileModel from_record(const nlohmann::json& fields, SqliteExtDatabaseWrapper* database = nullptr);
};

struct MigrationFields : ModelBase {
  std::string version;
  std::string status = "done";
};
// migrationmodel of files.db.
struct FilesMigrationModel : MigrationFields {
  static const TableInfo& table();
};

struct DBBackupModel : ModelBase {
  Uuid storage_id;
  std::string path;
  DateTime modification_date = utc_now();
  std::optional<DateTime> success_date;
  std::optional<std::string> status;
  static const TableInfo& table();
};

struct CacheFields : ModelBase {
  std::string key;
  std::string value;
  DateTime created_at = utc_now();
};
// cachemodel of files.db (earlier releases).
struct OldCacheModel : CacheFields {
  static const TableInfo& table();
};

// ---------------------------------------------------------------------------
// files_cache.db
// ---------------------------------------------------------------------------

struct MissingFileCacheModel : ModelBase {
  std::string directory_path;
  std::string filename;
  std::string file_type;
  std::optional<std::string> file_extension;
  std::optional<std::string> name_root;
  bool subtitle = false;
  bool sidecar_metadata = false;
  bool sidecar_metadata_view_updated = false;
  std::optional<int64_t> size;
  DateTime modification_date = utc_now();
  std::optional<std::string> checksum;
  std::optional<Uuid> local_file_id;
  std::optional<Uuid> local_file_set_id;
  std::optional<Uuid> asset_id;
  std::optional<Uuid> version_id;
  int64_t version_number = 1;
  std::optional<Uuid> format_id;
  std::optional<std::string> component_ids;
  DateTime created_at = utc_now();

  static const TableInfo& table();
  // Copied back into a new filemodel row when a file is recovered.
  static const std::vector<std::string>& recover_fields();
  // The recover fields plus modification_date: copied from a filemodel row.
  static const std::vector<std::string>& cache_fields();

  bool operator==(const MissingFileCacheModel& o) const {
    return directory_path == o.directory_path && filename == o.filename && file_type == o.file_type;
  }
  std::string str() const;
  std::string full_path() const { return join_relative_path(directory_path, filename); }
  std::string full_path_from_storage_root(bool mark_directory = false) const;
};

// migrationmodel of files_cache.db.
struct FilesCacheMigrationModel : MigrationFields {
  static const TableInfo& table();
};

// ---------------------------------------------------------------------------
// cache.db and pr.db
// ---------------------------------------------------------------------------

// cache of cache.db, shared by all processes.
struct CacheModel : CacheFields {
  static const TableInfo& table();
};

struct ProgressRecord : ModelBase {
  std::string type;
  std::string status;
  std::string entity_key;
  std::optional<std::string> data_type;
  std::optional<std::string> data_value;
  int64_t call_count = 1;
  DateTime created_at = utc_now();
  static const TableInfo& table();
};

// ---------------------------------------------------------------------------
// main.db
// ---------------------------------------------------------------------------

struct FileUploadModel : ModelBase {
  std::string directory_path;
  std::string filename;
  int64_t retry_num = 0;
  DateTime delay_time{};
  std::string status = "QUEUED";
  std::optional<Uuid> asset_id;
  std::optional<Uuid> remote_storage_id;
  std::optional<Uuid> remote_file_id;
  std::optional<Uuid> remote_file_set_id;
  std::optional<Uuid> tarnel_job_id;
  int64_t priority = 5;
  static const TableInfo& table();
  std::string full_path_from_storage_root() const { return join_relative_path(directory_path, filename); }
};

struct UploadRequestModel : ModelBase {
  std::optional<Uuid> original_file_set_id;
  std::optional<Uuid> destination_storage_id;
  std::string status = "QUEUED";
  int64_t priority = 5;
  Uuid transfer_id;
  nlohmann::json transfer_data = nlohmann::json::object();
  static const TableInfo& table();
};

struct DownloadRequestModel : ModelBase {
  std::string status = "QUEUED";
  int64_t priority = 5;
  Uuid transfer_id;
  nlohmann::json transfer_data = nlohmann::json::object();
  static const TableInfo& table();
};

struct FileSetRequestFields : ModelBase {
  Uuid file_set_id;
  std::string status = "AWAITING_START";
  nlohmann::json transfer_data = nlohmann::json::object();
};
struct FileSetRequestUploadModel : FileSetRequestFields {
  static const TableInfo& table();
};
struct FileSetRequestDownloadModel : FileSetRequestFields {
  static const TableInfo& table();
};

struct TranscodingJobModel : ModelBase {
  Uuid storage_id;
  Uuid file_id;
  Uuid asset_id;
  std::optional<Uuid> format_id;
  std::optional<Uuid> file_set_id;
  std::optional<Uuid> transcoder_id;
  std::optional<std::string> transcoder_job_id;
  std::optional<Uuid> tarnel_job_id;
  std::optional<Uuid> version_id;
  std::string directory_path;
  std::string filename;
  std::optional<std::string> input_url;
  bool preview_created = false;
  std::string job_status;
  DateTime created_at = utc_now();
  DateTime modified_at = utc_now();
  std::optional<std::string> spec;
  std::optional<nlohmann::json> edit_proxy_settings;
  int64_t priority = 5;
  std::optional<bool> requested_from_tarnel = false;
  int64_t retry_count = 0;
  static const TableInfo& table();
  // "<dir>:<name>"
  std::string str() const;
  // "Finished", "Failed" or "Abort".
  bool is_done() const;
};

struct RequestTranscodeModel : ModelBase {
  Uuid tarnel_queue_record_id;
  Uuid tarnel_job_id;
  DateTime created_at = utc_now();
  int64_t priority = 5;
  nlohmann::json transcode_data = nlohmann::json::object();
  static const TableInfo& table();
};

struct AgentActionModel : ModelBase {
  std::string type;
  Uuid event_id;
  std::string reason;
  nlohmann::json payload = nlohmann::json::object();
  DateTime created_at = utc_now();
  static const TableInfo& table();
};

struct TaskModel : ModelBase {
  Uuid task_id = Uuid::generate_time();
  DateTime created_at = utc_now();
  std::string worker_name = "default";
  std::string key;
  bool aborted = false;
  int64_t retries_number = 0;
  std::string name;
  nlohmann::json payload = nlohmann::json::object();
  bool immediate = false;
  static const TableInfo& table();
};

struct QueueCursorModel : ModelBase {
  std::string queue_name;
  Uuid storage_id;
  Uuid last_id;
  static const TableInfo& table();
};

struct ChecksumQueueModel : ModelBase {
  std::string directory_path;
  std::string filename;
  int64_t priority = 5;
  std::optional<int64_t> size;
  std::optional<DateTime> modification_date;
  std::optional<DateTime> modification_date_update_time;
  static const TableInfo& table();
  std::string full_path_from_storage_root() const { return join_relative_path(directory_path, filename); }
};

struct HandleMissingFileQueueModel : ModelBase {
  std::string directory_path;
  std::string filename;
  std::string file_type;
  DateTime created_at = utc_now();
  static const TableInfo& table();
};

struct FaultyFileModel : ModelBase {
  std::string directory_path;
  std::string filename;
  std::string crashed_progress_type;
  std::string crashed_progress_data;
  DateTime created_at = utc_now();
  DateTime updated_at = utc_now();
  static const TableInfo& table();
};

struct CollectionModel : ModelBase {
  Uuid collection_id;
  std::string external_id;
  std::optional<Uuid> parent_id;
  std::optional<Uuid> local_storage_id;
  static const TableInfo& table();
};

struct CollectionMapRequestModel : ModelBase {
  std::string directory_path;
  std::string filename;
  std::string file_type;
  int64_t retry_count = 0;
  std::optional<std::string> job_id;
  int64_t priority = 5;
  int64_t system_priority = 0;
  static const TableInfo& table();
  bool operator==(const CollectionMapRequestModel& o) const {
    return directory_path == o.directory_path && filename == o.filename && file_type == o.file_type;
  }
  std::string str() const;
  std::string full_path() const { return join_relative_path(directory_path, filename); }
  std::string full_path_from_storage_root(bool mark_directory = false) const;
};

struct CollectionUnMapRequestModel : ModelBase {
  Uuid collection_id;
  bool re_map = false;
  std::optional<std::string> job_id;
  static const TableInfo& table();
};

struct NonLocalCollectionUnMapRequestModel : ModelBase {
  std::string file_type;
  std::string directory_path;
  std::string filename;
  std::optional<Uuid> collection_id;
  std::optional<Uuid> job_id;
  int64_t current_page = 1;
  static const TableInfo& table();
};

struct DeleteCollectionModel : ModelBase {
  std::string file_type;
  std::string directory_path;
  std::string filename;
  Uuid collection_id;
  std::optional<Uuid> asset_id;
  bool delete_collection_content = false;
  int64_t retry_count = 0;
  int64_t system_priority = 0;
  static const TableInfo& table();
  // " retry:<n>" when retry_count is above 0, else "".
  std::string retry_log_text() const;
};

struct ObjectUnMapRequestModel : ModelBase {
  Uuid collection_id;
  Uuid object_id;
  std::string object_type;
  Uuid job_id;
  bool re_map = false;
  static const TableInfo& table();
};

struct SidecarFileMapModel : ModelBase {
  std::string original_directory_path;
  std::string original_filename;
  std::string original_file_type;
  std::string sidecar_type;
  std::string sidecar_directory_path;
  std::string sidecar_filename;
  std::string sidecar_file_type;
  static const TableInfo& table();
};

struct SkippedFilePathModel : ModelBase {
  std::string directory_path;
  std::string filename;
  int64_t reason = 0;
  DateTime skipped_at = utc_now();
  static const TableInfo& table();
  std::string full_path() const { return join_relative_path(directory_path, filename); }
  // The text of `reason` in `reasons` (the FILE_SKIP_REASONS map), "unknown"
  // for other codes.
  std::string reason_text(const std::map<int, std::string>& reasons) const;
  std::string reason_text() const;  // with constants::FILE_SKIP_REASONS
};

struct FileReIngestCountModel : ModelBase {
  std::string directory_path;
  std::string filename;
  int64_t count = 0;
  static const TableInfo& table();
};

struct GoogleStorageParallelUploadChunk : ModelBase {
  Uuid asset_id;
  Uuid file_id;
  bool temporary = false;
  bool composed = false;
  int64_t number = 0;
  std::string key;
  std::optional<std::string> delete_url;
  std::optional<std::string> crc32c;
  std::optional<std::string> generation;
  DateTime created_at = utc_now();
  static const TableInfo& table();
};

struct FileSetDeleteOnTransferFailureModel : ModelBase {
  Uuid transfer_id;
  Uuid asset_id;
  Uuid file_set_id;
  DateTime created_at = utc_now();
  static const TableInfo& table();
};

// migrationmodel of main.db (also records the patches of pr.db).
struct MigrationModel : MigrationFields {
  static const TableInfo& table();
};

// Every table, in the order of their class names.
const std::vector<const TableInfo*>& all_tables();

}  // namespace tsg

// Hashes by (directory_path, filename, file_type), matching operator==.
namespace tsg::detail {
size_t path_triple_hash(const std::string& d, const std::string& f, const std::string& t);
}
template <>
struct std::hash<tsg::FileModel> {
  size_t operator()(const tsg::FileModel& m) const noexcept {
    return tsg::detail::path_triple_hash(m.directory_path, m.filename, m.file_type);
  }
};
template <>
struct std::hash<tsg::MissingFileCacheModel> {
  size_t operator()(const tsg::MissingFileCacheModel& m) const noexcept {
    return tsg::detail::path_triple_hash(m.directory_path, m.filename, m.file_type);
  }
};
template <>
struct std::hash<tsg::CollectionMapRequestModel> {
  size_t operator()(const tsg::CollectionMapRequestModel& m) const noexcept {
    return tsg::detail::path_triple_hash(m.directory_path, m.filename, m.file_type);
  }
};
template <>
struct std::hash<tsg::Uuid> {
  size_t operator()(const tsg::Uuid& u) const noexcept { return std::hash<std::string>()(u.hex()); }
};
