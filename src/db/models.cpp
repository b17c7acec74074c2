/*
 * Converts model rows between C++ values, SQL parameters, result columns and JSON, and holds the
 * table definitions that drive this. A model's table() builds its TableInfo once, in a
 * function-local static, from a column list; finish_table derives the CREATE, INSERT, DELETE and
 * select texts from that list, so its order is also the order of parameters and result columns.
 * The codec overloads in detail must agree on one stored form per type, for example undashed hex
 * for a Uuid. They report bad input with std::invalid_argument, which update_fields catches field
 * by field. all_tables() gathers the definitions for work on the whole schema.
 */
#include "db/models.h"

#include "core/constants.h"
#include "core/logging/logging.h"

#include <uuid/uuid.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tsg {

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // Braces come off before the URN prefix, so "{urn:uuid:...}" is accepted while "urn:uuid:{...}"
  // fails later on the brace. The size test also keeps front() and back() from being called on an
  // empty view.
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  // The prefix is matched in lower case only; "URN:UUID:" is left in place and fails at its first
  // letter.
  if (text.size() > 9 && (text.substr(0, 9) == "urn:uuid:")) text = text.substr(9);
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // What passes is either 32 bare hex digits or the full 36-character dashed form. A
    // 36-character text that lacks one of the four dashes has more than 32 digits and is refused
    // by the count below.
    if (c == '-') {
      // Dashes only at the 8-4-4-4-12 positions.
      if (!(text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23))) return std::nullopt;
      continue;
    }
    // The cast is needed because the cctype functions have undefined behaviour for negative
    // values, which a plain char holds for non-ASCII bytes on many platforms.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Digits are folded to lower case so that the same UUID has one stored text, whatever the case
    // of its source. Comparisons on the stored hex depend on this.
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (hex.size() != 32) return std::nullopt;
  Uuid u;
  u.hex_ = std::move(hex);
  return u;
}

// Throwing counterpart of parse(). An empty text is an error here too; an empty Uuid comes from
// the default constructor.
Uuid::Uuid(std::string_view text) {
  auto u = parse(text);
  if (!u) throw std::invalid_argument(fmt::format("badly formed UUID: {}", text));
  hex_ = std::move(u->hex_);
}

namespace {
// Writes each of the 16 bytes as two digits, high half first: byte 0xA7 becomes "a7". The result
// is already in the lower-case form that the constructor accepts, so its parse succeeds.
Uuid from_raw(const uuid_t raw) {
  static const char* digits = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = digits[raw[i] >> 4];
    hex[2 * i + 1] = digits[raw[i] & 0xf];
  }
  return Uuid(hex);
}
}  // namespace

Uuid Uuid::generate_time() {
  uuid_t raw;
  uuid_generate_time(raw);
  return from_raw(raw);
}

Uuid Uuid::generate_random() {
  uuid_t raw;
  uuid_generate_random(raw);
  return from_raw(raw);
}

// Inserts the dashes for display: the groups start at digits 0, 8, 12, 16 and 20. An empty Uuid
// gives an empty text, because substr() with a start beyond the end would throw.
std::string Uuid::str() const {
  if (hex_.size() != 32) return hex_;
  return fmt::format("{}-{}-{}-{}-{}", hex_.substr(0, 8), hex_.substr(8, 4), hex_.substr(12, 4), hex_.substr(16, 4),
                     hex_.substr(20));
}

// ---------------------------------------------------------------------------
// Codecs
// ---------------------------------------------------------------------------

namespace detail {

void bind_value(utils::Statement& st, int i, const std::string& v) { st.bind(i, std::string_view(v)); }
void bind_value(utils::Statement& st, int i, int64_t v) { st.bind(i, v); }
// Stored as 0 or 1 in an integer column, matching the INTEGER type that sql_type_name gives for
// BOOL.
void bind_value(utils::Statement& st, int i, bool v) { st.bind(i, static_cast<int64_t>(v ? 1 : 0)); }
// The text must stay readable by parse_datetime, since read_value uses that to load the column
// again.
void bind_value(utils::Statement& st, int i, const DateTime& v) { st.bind(i, format_datetime(v)); }
// An empty Uuid becomes SQL NULL, and read_value turns NULL back into an empty one. Other values
// are stored as 32 digits without dashes, so a hand-written query that compares with the dashed
// form finds nothing.
void bind_value(utils::Statement& st, int i, const Uuid& v) {
  if (v.empty()) {
    st.bind_null(i);
  } else {
    st.bind(i, std::string_view(v.hex()));
  }
}
// A JSON null is bound as the four-letter text null, not as SQL NULL. read_value gives a JSON null
// for both.
void bind_value(utils::Statement& st, int i, const nlohmann::json& v) { st.bind(i, v.dump()); }

void read_value(const utils::Statement& st, int c, std::string& v) { v.assign(st.column_text_view(c)); }
void read_value(const utils::Statement& st, int c, int64_t& v) { v = st.column_int(c); }
// Reads any non-zero integer as true, which is looser than json_value for bool, where only 0 and 1
// pass.
void read_value(const utils::Statement& st, int c, bool& v) { v = st.column_int(c) != 0; }
void read_value(const utils::Statement& st, int c, DateTime& v) {
  auto text = st.column_text_view(c);
  auto parsed = parse_datetime(text);
  // Thrown before the assignment, so v keeps its earlier value when the column text cannot be
  // parsed.
  if (!parsed) throw std::invalid_argument(fmt::format("column {}: not a date-time: {}", c, text));
  v = *parsed;
}
// NULL is handled first because parse() refuses an empty text. A column that holds an empty string
// rather than NULL therefore throws.
void read_value(const utils::Statement& st, int c, Uuid& v) {
  if (st.is_null(c)) {
    v = Uuid();
    return;
  }
  auto parsed = Uuid::parse(st.column_text_view(c));
  if (!parsed) throw std::invalid_argument(fmt::format("column {}: not a UUID: {}", c, st.column_text_view(c)));
  v = std::move(*parsed);
}
void read_value(const utils::Statement& st, int c, nlohmann::json& v) {
  if (st.is_null(c)) {
    v = nullptr;
    return;
  }
  auto text = st.column_text_view(c);
  // The last two arguments mean no callback and no exceptions: a syntax error yields a discarded
  // value instead of a parse_error. This lets the next line throw the same exception type as the
  // other codecs, with the column index in it.
  v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) throw std::invalid_argument(fmt::format("column {}: not JSON text", c));
}

// Accepts strings and numbers, so an id sent as 42 is stored as "42". Booleans, null, arrays and
// objects are refused rather than stored as their JSON text.
void json_value(const nlohmann::json& j, std::string& v) {
  if (j.is_string()) {
    v = j.get<std::string>();
  } else if (j.is_number()) {
    // The shortest text that reads back as the same number.
    v = j.dump();
  } else {
    throw std::invalid_argument("expected text, got " + j.dump());
  }
}
void json_value(const nlohmann::json& j, int64_t& v) {
  // Must come before the is_number_integer() test, which is true for unsigned values as well. In
  // the other order a number above the int64_t maximum would skip the range check and come out
  // negative.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      throw std::invalid_argument("integer out of range: " + j.dump());
    v = static_cast<int64_t>(j.get<uint64_t>());
  } else if (j.is_number_integer()) {
    v = j.get<int64_t>();
  } else if (j.is_boolean()) {
    v = j.get<bool>() ? 1 : 0;
  } else if (j.is_number_float()) {
    // 3.0 gives 3, while 3.5 throws. The condition is negated as a whole so that NaN, for which
    // every comparison is false, is refused too; infinity fails the range test. The upper bound is
    // exclusive because 2^63 is one more than int64_t can hold, and casting such a double would be
    // undefined behaviour.
    double d = j.get<double>();
    // A double without fraction in [-2^63, 2^63) converts exactly.
    if (!(std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw std::invalid_argument("expected an integer, got " + j.dump());
    v = static_cast<int64_t>(d);
  } else {
    throw std::invalid_argument("expected an integer, got " + j.dump());
  }
}
void json_value(const nlohmann::json& j, bool& v) {
  if (j.is_boolean()) {
    v = j.get<bool>();
  } else if (j.is_number() && (j.get<double>() == 0 || j.get<double>() == 1)) {
    v = j.get<double>() == 1;
  } else {
    throw std::invalid_argument("expected a boolean, got " + j.dump());
  }
}
void json_value(const nlohmann::json& j, DateTime& v) {
  if (!j.is_string()) throw std::invalid_argument("expected a date-time, got " + j.dump());
  auto parsed = parse_datetime(j.get<std::string>());
  if (!parsed) throw std::invalid_argument("not a date-time: " + j.get<std::string>());
  v = *parsed;
}
// Null is refused like other non-strings. An unreadable string throws from the Uuid constructor,
// before v is changed.
void json_value(const nlohmann::json& j, Uuid& v) {
  if (!j.is_string()) throw std::invalid_argument("expected a UUID, got " + j.dump());
  v = Uuid(j.get<std::string>());
}
void json_value(const nlohmann::json& j, nlohmann::json& v) { v = j; }

nlohmann::json to_json_value(const std::string& v) { return v; }
nlohmann::json to_json_value(int64_t v) { return v; }
nlohmann::json to_json_value(bool v) { return v; }
nlohmann::json to_json_value(const DateTime& v) { return format_datetime(v); }
// Mirrors the database form: null for an empty Uuid, otherwise the undashed digits and not the
// str() form.
nlohmann::json to_json_value(const Uuid& v) {
  if (v.empty()) return nullptr;
  return v.hex();
}
nlohmann::json to_json_value(const nlohmann::json& v) { return v; }

// Builds the SQL texts that depend only on the table definition. The name, columns and index lists
// must be filled in before the call. For columns a and b the select list is "id", "a", "b" and the
// insert is ("a", "b") VALUES (?, ?).
void finish_table(TableInfo& t) {
  std::string cols = "\"id\" INTEGER NOT NULL PRIMARY KEY";
  std::string names, marks;
  // The id leads the select list but is not an entry of t.columns, so the column at position n
  // there is result column n + 1, counted from zero. The insert leaves id out and the database
  // assigns it.
  t.select_list = "\"id\"";
  for (const auto& c : t.columns) {
    // Names are quoted here and in the other statements because some of them, such as key, are
    // also SQL keywords.
    cols += fmt::format(", \"{}\" {}{}", c.name, sql_type_name(c.type), c.nullable ? "" : " NOT NULL");
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += fmt::format("\"{}\"", c.name);
    marks += "?";
    t.select_list += fmt::format(", \"{}\"", c.name);
  }
  t.create_table_sql = fmt::format("CREATE TABLE IF NOT EXISTS \"{}\" ({})", t.name, cols);
  t.insert_sql = fmt::format("INSERT INTO \"{}\" ({}) VALUES ({})", t.name, names, marks);
  t.delete_sql = fmt::format("DELETE FROM \"{}\" WHERE \"id\" = ?", t.name);
  // Index columns are plain strings, unlike the member pointers behind the columns, so a
  // misspelled one is caught here and not when the SQL runs. The id column is not in t.columns and
  // so cannot be named in an index.
  for (const auto* list : {&t.indexes, &t.patch_indexes})
    for (const auto& ix : *list)
      for (const auto& col : ix.columns)
        if (!t.find(col)) throw std::logic_error(fmt::format("index of {} names unknown column {}", t.name, col));
}

// Walks the table's columns rather than the JSON keys, so unknown keys are ignored and id cannot
// be overwritten. A missing key leaves the field as it was, whereas a key with a null value is
// passed to from_json. The row pointer is untyped: it must point to an object of the model that
// the table describes.
void update_fields(const TableInfo& table, void* row, const nlohmann::json& data,
                   const std::vector<std::string>& exclude) {
  // Data that is not an object, such as null or an array, changes nothing and is not reported.
  if (!data.is_object()) return;
  for (const auto& c : table.columns) {
    auto it = data.find(c.name);
    if (it == data.end()) continue;
    if (std::find(exclude.begin(), exclude.end(), c.name) != exclude.end()) continue;
    try {
      c.from_json(row, *it);
    } catch (const std::exception& e) {
      // One odd field of a cloud answer must not stop the copy of the others.
      logging::get_logger("db").warning("{}.{}: value skipped: {}", table.name, c.name, e.what());
    }
  }
}

// Parameters must be bound in the order of cols, with the id last: columns a and b give SET "a" =
// ?, "b" = ? WHERE "id" = ?. The list must not be empty, since a blank SET clause is not valid
// SQL.
std::string update_sql(const TableInfo& t, const std::vector<const ColumnInfo*>& cols) {
  std::string sets;
  for (const ColumnInfo* c : cols) {
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("\"{}\" = ?", c->name);
  }
  return fmt::format("UPDATE \"{}\" SET {} WHERE \"id\" = ?", t.name, sets);
}

// Mixes the three hashes one after another, shifting the running value each time, so that swapping
// two parts normally changes the result; a plain XOR would give the same value in any order.
// std::hash is only required to be stable within one run of the program, so the result must not be
// stored.
size_t path_triple_hash(const std::string& d, const std::string& f, const std::string& t) {
  std::hash<std::string> h;
  size_t seed = h(d);
  seed ^= h(f) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(t) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

}  // namespace detail

// BOOL shares INTEGER with INT because it is bound as 0 or 1. The switch has no default, which
// lets compilers warn when a new enumerator is not handled; the last return covers values outside
// the enumeration.
const char* sql_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::TEXT:
      return "VARCHAR(255)";
    case ColumnType::INT:
    case ColumnType::BOOL:
      return "INTEGER";
    case ColumnType::DATETIME:
      return "DATETIME";
    case ColumnType::UUID:
      return "TEXT";
    case ColumnType::JSON:
      return "JSON";
  }
  return "TEXT";
}

// Joins the table and its columns, for example filemodel_checksum. Uniqueness is not part of the
// name: two indexes over the same columns of one table would collide, and IF NOT EXISTS would keep
// the first.
std::string IndexInfo::name(const std::string& table) const {
  std::string n = table;
  for (const auto& c : columns) n += "_" + c;
  return n;
}

// Because of IF NOT EXISTS this can be run again on an existing database, but it does not alter an
// index that already has the name. Changing only the unique flag thus has no effect there.
std::string IndexInfo::create_sql(const std::string& table) const {
  std::string cols;
  for (const auto& c : columns) {
    if (!cols.empty()) cols += ", ";
    cols += fmt::format("\"{}\"", c);
  }
  return fmt::format("CREATE {}INDEX IF NOT EXISTS \"{}\" ON \"{}\" ({})", unique ? "UNIQUE " : "", name(table),
                     table, cols);
}

// The pointer refers to an element of this table's columns and stays valid only as long as they
// do. An unknown name gives nullptr, and so does "id", which is not in the list.
const ColumnInfo* TableInfo::find(std::string_view column) const {
  for (const auto& c : columns)
    if (c.name == column) return &c;
  return nullptr;
}

// Covers indexes only. The entries of patch_indexes are not included, so they have to be created
// separately.
std::vector<std::string> TableInfo::create_index_sqls() const {
  std::vector<std::string> out;
  for (const auto& ix : indexes) out.push_back(ix.create_sql(name));
  return out;
}

// ---------------------------------------------------------------------------
// Row helpers
// ---------------------------------------------------------------------------

std::string join_relative_path(const std::string& directory_path, const std::string& filename) {
  // An empty part adds no slash, so an entry in the root keeps a relative path: "" and "a.mov"
  // give "a.mov". A directory that already ends in a slash gets no second one: "x/" and "a.mov"
  // give "x/a.mov".
  if (directory_path.empty()) return filename;
  if (filename.empty()) return directory_path;
  if (directory_path.back() == '/') return directory_path + filename;
  return directory_path + "/" + filename;
}

namespace {
// Text for people, not a path: a directory named clips in the root shows as <root>:clips/ followed
// by its type in brackets.
std::string triple_text(const std::string& d, const std::string& f, const std::string& t) {
  return fmt::format("{}:{}{} ({})", d.empty() ? "<root>" : d, f, t == FILE_TYPE_DIRECTORY ? "/" : "", t);
}
// The trailing slash is added only when it is asked for and the entry is a directory: "a" and "b"
// then give "a/b/". Other types ignore the flag.
std::string storage_root_path(const std::string& d, const std::string& f, const std::string& t, bool mark) {
  std::string p = join_relative_path(d, f);
  if (mark && t == FILE_TYPE_DIRECTORY) p += "/";
  return p;
}
}  // namespace

std::string FileModel::str() const { return triple_text(directory_path, filename, file_type); }
std::string FileModel::full_path_from_storage_root(bool mark_directory) const {
  return storage_root_path(directory_path, filename, file_type, mark_directory);
}
// The current collection comes before the previous one. An id can be unset or set but empty, and
// both cases are skipped, so the result has zero to two entries. Equal ids are not merged.
std::vector<std::string> FileModel::map_collection_ids() const {
  std::vector<std::string> out;
  if (collection_id && !collection_id->empty()) out.push_back(collection_id->hex());
  if (previous_collection_id && !previous_collection_id->empty()) out.push_back(previous_collection_id->hex());
  return out;
}

std::string MissingFileCacheModel::str() const { return triple_text(directory_path, filename, file_type); }
std::string MissingFileCacheModel::full_path_from_storage_root(bool mark_directory) const {
  return storage_root_path(directory_path, filename, file_type, mark_directory);
}
// The names are strings that must match column names exactly; the compiler does not check them.
// They occur in both the FileModel and the MissingFileCacheModel tables, so a renamed member there
// has to be changed here too.
const std::vector<std::string>& MissingFileCacheModel::recover_fields() {
  static const std::vector<std::string> fields = {
      "directory_path", "filename",   "file_type",      "file_extension",
      "name_root",      "subtitle",   "sidecar_metadata", "sidecar_metadata_view_updated",
      "size",           "checksum",   "local_file_id",  "local_file_set_id",
      "asset_id",       "version_id", "version_number", "format_id",
      "component_ids"};
  return fields;
}
const std::vector<std::string>& MissingFileCacheModel::cache_fields() {
  static const std::vector<std::string> fields = [] {
    // The auto makes a copy, so the shared list returned by recover_fields() stays unchanged. With
    // modification_date added, the result holds all columns of this table except created_at, next
    // to the implicit id.
    auto f = recover_fields();
    f.push_back("modification_date");
    return f;
  }();
  return fields;
}

std::string CollectionMapRequestModel::str() const { return triple_text(directory_path, filename, file_type); }
std::string CollectionMapRequestModel::full_path_from_storage_root(bool mark_directory) const {
  return storage_root_path(directory_path, filename, file_type, mark_directory);
}

std::string TranscodingJobModel::str() const { return fmt::format("{}:{}", directory_path, filename); }
// Done means that no more progress is expected, not that the job succeeded: failed and aborted
// jobs count as well.
bool TranscodingJobModel::is_done() const {
  return job_status == constants::TRANSCODING_STATUS_FINISHED || job_status == constants::TRANSCODING_STATUS_FAILED ||
         job_status == constants::TRANSCODING_STATUS_ABORT;
}

// The leading space lets the text be appended straight to a log message, as in " retry:2". Without
// retries it is empty and the message stays as it is.
std::string DeleteCollectionModel::retry_log_text() const {
  return retry_count > 0 ? fmt::format(" retry:{}", retry_count) : std::string();
}

// A reason code that is not in the map, perhaps from an older row, gives "unknown" instead of an
// exception.
std::string SkippedFilePathModel::reason_text(const std::map<int, std::string>& reasons) const {
  auto it = reasons.find(static_cast<int>(reason));
  return it == reasons.end() ? "unknown" : it->second;
}
std::string SkippedFilePathModel::reason_text() const { return reason_text(constants::FILE_SKIP_REASONS); }

// ---------------------------------------------------------------------------
// Column tables
// ---------------------------------------------------------------------------

#define COL(M, f) column<M, &M::f>(#f)

using Cols = std::vector<std::string>;
// These two helpers keep the uniqueness choice visible in the table definitions below. There,
// column names come from the member names through the COL macro, so renaming a member also renames
// its database column.
static IndexInfo unique(Cols c) { return IndexInfo{std::move(c), true}; }
static IndexInfo index(Cols c) { return IndexInfo{std::move(c), false}; }

// The local static is built on the first call, with thread-safe initialisation, and its address
// does not change afterwards; all_tables() relies on that. The unique index includes file_type, so
// a file and a directory with the same path can both have a row.
const TableInfo& FileModel::table() {
  using M = FileModel;
  static const TableInfo t = make_table<M>(
      "filemodel", "FileModel",
      {COL(M, directory_path), COL(M, filename), COL(M, file_type), COL(M, file_extension), COL(M, name_root),
       COL(M, subtitle), COL(M, sidecar_metadata), COL(M, sidecar_metadata_view_updated), COL(M, directory_asset),
       COL(M, directory_asset_content), COL(M, growing), COL(M, possibly_rediscovered), COL(M, rediscovered_status),
       COL(M, transferring), COL(M, checksuming), COL(M, exported), COL(M, size), COL(M, creation_date),
       COL(M, modification_date), COL(M, modification_date_update_time), COL(M, checksum), COL(M, metadata),
       COL(M, local_file_id), COL(M, local_file_set_id), COL(M, remote_file_id), COL(M, remote_file_set_id),
       COL(M, asset_id), COL(M, version_id), COL(M, version_number), COL(M, format_id), COL(M, component_ids),
       COL(M, collection_id), COL(M, previous_collection_id), COL(M, collection_created_at),
       COL(M, skip_transcode), COL(M, skip_upload), COL(M, status_checked_at), COL(M, validated_count),
       COL(M, transferring_agent_name), COL(M, folder_scan_in_progress), COL(M, ingest_revoked),
       COL(M, ingest_priority), COL(M, file_set_name)},
      {unique({"directory_path", "filename", "file_type"}), index({"checksum"})},
      {index({"filename"})});
  return t;
}

// The three migration models share the table name migrationmodel and differ only in class name.
// Code that must tell them apart cannot go by the table name.
template <typename M>
static TableInfo migration_table(const char* class_name) {
  return make_table<M>("migrationmodel", class_name, {COL(M, version), COL(M, status)});
}
const TableInfo& FilesMigrationModel::table() {
  static const TableInfo t = migration_table<FilesMigrationModel>("FilesMigrationModel");
  return t;
}
const TableInfo& FilesCacheMigrationModel::table() {
  static const TableInfo t = migration_table<FilesCacheMigrationModel>("FilesCacheMigrationModel");
  return t;
}
const TableInfo& MigrationModel::table() {
  static const TableInfo t = migration_table<MigrationModel>("MigrationModel");
  return t;
}

// Neither index is unique, so several backup rows may exist for one storage or one path.
const TableInfo& DBBackupModel::table() {
  using M = DBBackupModel;
  static const TableInfo t =
      make_table<M>("dbbackupmodel", "DBBackupModel",
                    {COL(M, storage_id), COL(M, path), COL(M, modification_date), COL(M, success_date), COL(M, status)},
                    {index({"storage_id"}), index({"path"})});
  return t;
}

// The key index speeds up lookups but does not prevent duplicates, so code that writes a key must
// replace or remove an earlier row itself. The index name follows the table: cachemodel_key and
// cache_key.
template <typename M>
static TableInfo cache_table(const char* name, const char* class_name) {
  return make_table<M>(name, class_name, {COL(M, key), COL(M, value), COL(M, created_at)}, {index({"key"})});
}
const TableInfo& OldCacheModel::table() {
  static const TableInfo t = cache_table<OldCacheModel>("cachemodel", "OldCacheModel");
  return t;
}
const TableInfo& CacheModel::table() {
  static const TableInfo t = cache_table<CacheModel>("cache", "CacheModel");
  return t;
}

// Holds one row per path and type, the same identity as FileModel, which lets rows of the two
// tables be matched by that triple.
const TableInfo& MissingFileCacheModel::table() {
  using M = MissingFileCacheModel;
  static const TableInfo t = make_table<M>(
      "missingfilecachemodel", "MissingFileCacheModel",
      {COL(M, directory_path), COL(M, filename), COL(M, file_type), COL(M, file_extension), COL(M, name_root),
       COL(M, subtitle), COL(M, sidecar_metadata), COL(M, sidecar_metadata_view_updated), COL(M, size),
       COL(M, modification_date), COL(M, checksum), COL(M, local_file_id), COL(M, local_file_set_id),
       COL(M, asset_id), COL(M, version_id), COL(M, version_number), COL(M, format_id), COL(M, component_ids),
       COL(M, created_at)},
      {unique({"directory_path", "filename", "file_type"}), index({"checksum"})});
  return t;
}

// Status is part of the unique key, so one entity can have several rows of the same type, one for
// each status. An update that changes the status can therefore collide with an existing row.
const TableInfo& ProgressRecord::table() {
  using M = ProgressRecord;
  static const TableInfo t = make_table<M>(
      "progressrecord", "ProgressRecord",
      {COL(M, type), COL(M, status), COL(M, entity_key), COL(M, data_type), COL(M, data_value), COL(M, call_count),
       COL(M, created_at)},
      {unique({"type", "entity_key", "status"})}, {index({"type", "entity_key"}), index({"entity_key"})});
  return t;
}

// The path index is not unique, so the schema allows several upload rows for the same file.
const TableInfo& FileUploadModel::table() {
  using M = FileUploadModel;
  static const TableInfo t = make_table<M>(
      "fileuploadmodel", "FileUploadModel",
      {COL(M, directory_path), COL(M, filename), COL(M, retry_num), COL(M, delay_time), COL(M, status),
       COL(M, asset_id), COL(M, remote_storage_id), COL(M, remote_file_id), COL(M, remote_file_set_id),
       COL(M, tarnel_job_id), COL(M, priority)},
      {}, {index({"directory_path", "filename"})});
  return t;
}

// The unique transfer_id makes a second insert for the same transfer fail instead of queueing it
// twice.
const TableInfo& UploadRequestModel::table() {
  using M = UploadRequestModel;
  static const TableInfo t =
      make_table<M>("uploadrequestmodel", "UploadRequestModel",
                    {COL(M, original_file_set_id), COL(M, destination_storage_id), COL(M, status), COL(M, priority),
                     COL(M, transfer_id), COL(M, transfer_data)},
                    {unique({"transfer_id"})});
  return t;
}

const TableInfo& DownloadRequestModel::table() {
  using M = DownloadRequestModel;
  static const TableInfo t = make_table<M>(
      "downloadrequestmodel", "DownloadRequestModel",
      {COL(M, status), COL(M, priority), COL(M, transfer_id), COL(M, transfer_data)}, {unique({"transfer_id"})});
  return t;
}

// Shared layout for the upload and download requests. No index is declared, so the schema allows
// repeated file_set_id values and a search by that column scans the table.
template <typename M>
static TableInfo file_set_request_table(const char* name, const char* class_name) {
  return make_table<M>(name, class_name, {COL(M, file_set_id), COL(M, status), COL(M, transfer_data)});
}
const TableInfo& FileSetRequestUploadModel::table() {
  static const TableInfo t =
      file_set_request_table<FileSetRequestUploadModel>("filesetrequestuploadmodel", "FileSetRequestUploadModel");
  return t;
}
const TableInfo& FileSetRequestDownloadModel::table() {
  static const TableInfo t = file_set_request_table<FileSetRequestDownloadModel>("filesetrequestdownloadmodel",
                                                                                  "FileSetRequestDownloadModel");
  return t;
}

// The only declared index is on filename, without the directory, so a lookup through it can return
// jobs for files of the same name in different directories.
const TableInfo& TranscodingJobModel::table() {
  using M = TranscodingJobModel;
  static const TableInfo t = make_table<M>(
      "transcodingjobmodel", "TranscodingJobModel",
      {COL(M, storage_id), COL(M, file_id), COL(M, asset_id), COL(M, format_id), COL(M, file_set_id),
       COL(M, transcoder_id), COL(M, transcoder_job_id), COL(M, tarnel_job_id), COL(M, version_id),
       COL(M, directory_path), COL(M, filename), COL(M, input_url), COL(M, preview_created), COL(M, job_status),
       COL(M, created_at), COL(M, modified_at), COL(M, spec), COL(M, edit_proxy_settings), COL(M, priority),
       COL(M, requested_from_tarnel), COL(M, retry_count)},
      {index({"filename"})});
  return t;
}

// Holds at most one row per tarnel_queue_record_id, so storing the same queue record again
// violates the index.
const TableInfo& RequestTranscodeModel::table() {
  using M = RequestTranscodeModel;
  static const TableInfo t =
      make_table<M>("requesttranscodemodel", "RequestTranscodeModel",
                    {COL(M, tarnel_queue_record_id), COL(M, tarnel_job_id), COL(M, created_at), COL(M, priority),
                     COL(M, transcode_data)},
                    {unique({"tarnel_queue_record_id"})});
  return t;
}

const TableInfo& AgentActionModel::table() {
  using M = AgentActionModel;
  static const TableInfo t = make_table<M>(
      "agentactionmodel", "AgentActionModel",
      {COL(M, type), COL(M, event_id), COL(M, reason), COL(M, payload), COL(M, created_at)}, {unique({"event_id"})});
  return t;
}

// Several tasks may share a key, since its index is not unique. The schema does not enforce a
// unique task_id either.
const TableInfo& TaskModel::table() {
  using M = TaskModel;
  static const TableInfo t =
      make_table<M>("taskmodel", "TaskModel",
                    {COL(M, task_id), COL(M, created_at), COL(M, worker_name), COL(M, key), COL(M, aborted),
                     COL(M, retries_number), COL(M, name), COL(M, payload), COL(M, immediate)},
                    {index({"key"})});
  return t;
}

// The pair is unique, so a queue has one last_id for each storage and a cursor is changed by
// updating its row, not by adding another.
const TableInfo& QueueCursorModel::table() {
  using M = QueueCursorModel;
  static const TableInfo t =
      make_table<M>("queuecursormodel", "QueueCursorModel", {COL(M, queue_name), COL(M, storage_id), COL(M, last_id)},
                    {unique({"queue_name", "storage_id"})});
  return t;
}

// Identity here is the path alone, without the file_type that FileModel includes; a path can be
// queued only once.
const TableInfo& ChecksumQueueModel::table() {
  using M = ChecksumQueueModel;
  static const TableInfo t =
      make_table<M>("checksumqueuemodel", "ChecksumQueueModel",
                    {COL(M, directory_path), COL(M, filename), COL(M, priority), COL(M, size),
                     COL(M, modification_date), COL(M, modification_date_update_time)},
                    {unique({"directory_path", "filename"})});
  return t;
}

const TableInfo& HandleMissingFileQueueModel::table() {
  using M = HandleMissingFileQueueModel;
  static const TableInfo t =
      make_table<M>("handlemissingfilequeuemodel", "HandleMissingFileQueueModel",
                    {COL(M, directory_path), COL(M, filename), COL(M, file_type), COL(M, created_at)},
                    {unique({"directory_path", "filename", "file_type"})});
  return t;
}

// A file has one row per crashed_progress_type. That column needs its own index as well, because
// it comes last in the unique one, which cannot serve a search by type alone.
const TableInfo& FaultyFileModel::table() {
  using M = FaultyFileModel;
  static const TableInfo t =
      make_table<M>("faultyfilemodel", "FaultyFileModel",
                    {COL(M, directory_path), COL(M, filename), COL(M, crashed_progress_type),
                     COL(M, crashed_progress_data), COL(M, created_at), COL(M, updated_at)},
                    {index({"crashed_progress_type"}), unique({"directory_path", "filename", "crashed_progress_type"})});
  return t;
}

const TableInfo& CollectionModel::table() {
  using M = CollectionModel;
  static const TableInfo t =
      make_table<M>("collectionmodel", "CollectionModel",
                    {COL(M, collection_id), COL(M, external_id), COL(M, parent_id), COL(M, local_storage_id)},
                    {unique({"collection_id"})});
  return t;
}

// The same triple as in FileModel but with file_type first, so a search that uses this index
// efficiently has to give the type and not just the path.
const TableInfo& CollectionMapRequestModel::table() {
  using M = CollectionMapRequestModel;
  static const TableInfo t =
      make_table<M>("collectionmaprequestmodel", "CollectionMapRequestModel",
                    {COL(M, directory_path), COL(M, filename), COL(M, file_type), COL(M, retry_count), COL(M, job_id),
                     COL(M, priority), COL(M, system_priority)},
                    {unique({"file_type", "directory_path", "filename"})});
  return t;
}

const TableInfo& CollectionUnMapRequestModel::table() {
  using M = CollectionUnMapRequestModel;
  static const TableInfo t =
      make_table<M>("collectionunmaprequestmodel", "CollectionUnMapRequestModel",
                    {COL(M, collection_id), COL(M, re_map), COL(M, job_id)}, {unique({"collection_id"})});
  return t;
}

// The collection is part of the key, so one path can wait for removal from several collections at
// the same time.
const TableInfo& NonLocalCollectionUnMapRequestModel::table() {
  using M = NonLocalCollectionUnMapRequestModel;
  static const TableInfo t =
      make_table<M>("nonlocalcollectionunmaprequestmodel", "NonLocalCollectionUnMapRequestModel",
                    {COL(M, file_type), COL(M, directory_path), COL(M, filename), COL(M, collection_id),
                     COL(M, job_id), COL(M, current_page)},
                    {unique({"file_type", "directory_path", "filename", "collection_id"})});
  return t;
}

const TableInfo& DeleteCollectionModel::table() {
  using M = DeleteCollectionModel;
  static const TableInfo t =
      make_table<M>("deletecollectionmodel", "DeleteCollectionModel",
                    {COL(M, file_type), COL(M, directory_path), COL(M, filename), COL(M, collection_id),
                     COL(M, asset_id), COL(M, delete_collection_content), COL(M, retry_count),
                     COL(M, system_priority)},
                    {unique({"file_type", "directory_path", "filename", "collection_id"})});
  return t;
}

// A pair of collection and object occurs once. The separate object_id index serves searches by
// object, which the unique index cannot because it starts with collection_id.
const TableInfo& ObjectUnMapRequestModel::table() {
  using M = ObjectUnMapRequestModel;
  static const TableInfo t =
      make_table<M>("objectunmaprequestmodel", "ObjectUnMapRequestModel",
                    {COL(M, collection_id), COL(M, object_id), COL(M, object_type), COL(M, job_id), COL(M, re_map)},
                    {index({"collection_id"}), index({"object_id"}), unique({"collection_id", "object_id"})});
  return t;
}

// Both sides are indexed for lookups in either direction. Neither index is unique, so an original
// can have several sidecars and a sidecar can belong to several originals.
const TableInfo& SidecarFileMapModel::table() {
  using M = SidecarFileMapModel;
  static const TableInfo t =
      make_table<M>("sidecarfilemapmodel", "SidecarFileMapModel",
                    {COL(M, original_directory_path), COL(M, original_filename), COL(M, original_file_type),
                     COL(M, sidecar_type), COL(M, sidecar_directory_path), COL(M, sidecar_filename),
                     COL(M, sidecar_file_type)},
                    {index({"original_directory_path", "original_filename", "original_file_type"}),
                     index({"sidecar_directory_path", "sidecar_filename", "sidecar_file_type"})});
  return t;
}

// One row per path, so a file skipped again for another reason needs its row updated and not a
// second insert.
const TableInfo& SkippedFilePathModel::table() {
  using M = SkippedFilePathModel;
  static const TableInfo t = make_table<M>("skippedfilepathmodel", "SkippedFilePathModel",
                                           {COL(M, directory_path), COL(M, filename), COL(M, reason), COL(M, skipped_at)},
                                           {unique({"directory_path", "filename"})});
  return t;
}

const TableInfo& FileReIngestCountModel::table() {
  using M = FileReIngestCountModel;
  static const TableInfo t = make_table<M>("filereingestcountmodel", "FileReIngestCountModel",
                                           {COL(M, directory_path), COL(M, filename), COL(M, count)}, {},
                                           {index({"directory_path", "filename"})});
  return t;
}

// The index finds the chunks of one file of an asset. It is not unique, so it must not be relied
// on to keep chunk numbers distinct.
const TableInfo& GoogleStorageParallelUploadChunk::table() {
  using M = GoogleStorageParallelUploadChunk;
  static const TableInfo t =
      make_table<M>("googlestorageparalleluploadchunk", "GoogleStorageParallelUploadChunk",
                    {COL(M, asset_id), COL(M, file_id), COL(M, temporary), COL(M, composed), COL(M, number),
                     COL(M, key), COL(M, delete_url), COL(M, crc32c), COL(M, generation), COL(M, created_at)},
                    {index({"asset_id", "file_id"})});
  return t;
}

// A transfer may have several rows, one for each file set recorded under it, so a lookup by
// transfer_id has to expect more than one.
const TableInfo& FileSetDeleteOnTransferFailureModel::table() {
  using M = FileSetDeleteOnTransferFailureModel;
  static const TableInfo t =
      make_table<M>("filesetdeleteontransferfailuremodel", "FileSetDeleteOnTransferFailureModel",
                    {COL(M, transfer_id), COL(M, asset_id), COL(M, file_set_id), COL(M, created_at)},
                    {index({"transfer_id"})});
  return t;
}

#undef COL

// A new model must be added to this list by hand, or code that walks the schema will not see it.
// The first call builds the definitions that are not built yet; the stored pointers stay valid
// because they refer to function-local statics.
const std::vector<const TableInfo*>& all_tables() {
  static const std::vector<const TableInfo*> tables = [] {
    std::vector<const TableInfo*> v = {
        &AgentActionModel::table(),
        &CacheModel::table(),
        &ChecksumQueueModel::table(),
        &CollectionMapRequestModel::table(),
        &CollectionModel::table(),
        &CollectionUnMapRequestModel::table(),
        &DBBackupModel::table(),
        &DeleteCollectionModel::table(),
        &DownloadRequestModel::table(),
        &FaultyFileModel::table(),
        &FileModel::table(),
        &FileReIngestCountModel::table(),
        &FileSetDeleteOnTransferFailureModel::table(),
        &FileSetRequestDownloadModel::table(),
        &FileSetRequestUploadModel::table(),
        &FileUploadModel::table(),
        &FilesCacheMigrationModel::table(),
        &FilesMigrationModel::table(),
        &GoogleStorageParallelUploadChunk::table(),
        &HandleMissingFileQueueModel::table(),
        &MigrationModel::table(),
        &MissingFileCacheModel::table(),
        &NonLocalCollectionUnMapRequestModel::table(),
        &ObjectUnMapRequestModel::table(),
        &OldCacheModel::table(),
        &ProgressRecord::table(),
        &QueueCursorModel::table(),
        &RequestTranscodeModel::table(),
        &SidecarFileMapModel::table(),
        &SkippedFilePathModel::table(),
        &TaskModel::table(),
        &TranscodingJobModel::table(),
        &UploadRequestModel::table(),
    };
    // Sorting makes the order independent of how the list above is written. It goes by class_name
    // because the migration models share one table name, which would leave their order undefined.
    std::sort(v.begin(), v.end(), [](const TableInfo* a, const TableInfo* b) { return a->class_name < b->class_name; });
    return v;
  }();
  return tables;
}

}  // namespace tsg
