// The journal of one record type, its value codec, and the re-map job counters.
#include "db/progress_recorder.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "db/progress_recorder_internal.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include "core/text.h"

namespace tsg::utils {

using nlohmann::json;

namespace {

// Python's truth value of a JSON value.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}
}  // namespace

// ---------------------------------------------------------------------------
// Statement helpers
// ---------------------------------------------------------------------------

namespace journal {

using utils::placeholders;

void bind_params(Statement& st, const Params& params) {
  int i = 0;
  for (const auto& p : params) {
    ++i;
    if (const auto* s = std::get_if<std::string>(&p)) {
      st.bind(i, *s);
    } else {
      st.bind(i, std::get<int64_t>(p));
    }
  }
}

int execute_params(Database& database, const std::string& sql, const Params& params) {
  auto& conn = database.connection();
  auto run = [&] {
    auto st = conn.prepare(sql);
    bind_params(st, params);
    return st.execute();
  };
  if (conn.in_transaction()) return run();
  Transaction tx(conn);
  int n = run();
  tx.commit();
  return n;
}

}  // namespace journal

// ---------------------------------------------------------------------------
// Keys and values
// ---------------------------------------------------------------------------

std::string file_entity_key(const std::string& directory_path, const std::string& filename) {
  return directory_path + "/" + filename;
}

std::pair<std::string, std::string> split_file_entity_key(const std::string& key) {
  auto pos = key.rfind('/');
  if (pos == std::string::npos) return {"", key};
  std::string dir = key.substr(0, pos);
  auto first = dir.find_first_not_of('/');
  dir = first == std::string::npos ? "" : dir.substr(first);
  return {dir, key.substr(pos + 1)};
}

std::optional<std::string> encode_progress_value(const std::optional<std::string>& data_type, const json& value) {
  if (data_type == constants::PROGRESS_RECORDER_JSON_TYPE) return value.dump();
  if (data_type == constants::PROGRESS_RECORDER_BOOL_TYPE) return truthy(value) ? "True" : "False";
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

json decode_progress_value(const std::optional<std::string>& data_type, const std::optional<std::string>& text) {
  if (data_type == constants::PROGRESS_RECORDER_BOOL_TYPE) return text && *text == "True";
  if (!text) return nullptr;
  if (data_type == constants::PROGRESS_RECORDER_JSON_TYPE) return json::parse(*text);
  return *text;
}

// ---------------------------------------------------------------------------
// ProgressRecorder
// ---------------------------------------------------------------------------

ProgressRecorder::ProgressRecorder(std::string record_type, std::optional<std::string> start,
                                   std::optional<std::string> finish, int64_t limit_, int64_t retries,
                                   ProgressRecorderOptions options)
    : type(std::move(record_type)), limit(limit_), retries_number(retries), options_(std::move(options)) {
  auto it = constants::PROGRESS_RECORDER_TYPE_MAP.find(type);
  if (it != constants::PROGRESS_RECORDER_TYPE_MAP.end()) {
    start_status = it->second.start_status;
    start_processing_status = it->second.start_processing_status;
    finish_status = it->second.finish_status;
  } else {
    start_status = std::move(start);
    finish_status = std::move(finish);
  }
}

ProgressRecorder::~ProgressRecorder() = default;

Database& ProgressRecorder::progress_db() const {
  return options_.progress_db ? *options_.progress_db : tsg::db_progress;
}
Database& ProgressRecorder::main_db() const { return options_.main_db ? *options_.main_db : tsg::db; }
Database& ProgressRecorder::files_db() const { return options_.files_db ? *options_.files_db : tsg::db_files; }
DateTime ProgressRecorder::now() const { return options_.clock.utc_now ? options_.clock.utc_now() : utc_now(); }
std::chrono::steady_clock::time_point ProgressRecorder::elapsed_now() const {
  return options_.clock.elapsed ? options_.clock.elapsed() : std::chrono::steady_clock::now();
}

std::string ProgressRecorder::get_entity_key(const ProgressEntity& entity) const {
  if (entity.key) return *entity.key;
  throw std::logic_error("get_entity_key is not implemented for this record type");
}

std::vector<ProgressRecord> ProgressRecorder::entity_ids_in_progress_query() {
  std::string start = start_status.value_or("");
  std::string processing = start_processing_status.value_or(start);
  // One record per key: the first of the key's matching records.
  auto rows = journal::select_params<ProgressRecord>(
      progress_db(),
      "WHERE \"id\" IN (SELECT MIN(\"id\") FROM \"progressrecord\" WHERE \"type\" = ? AND \"status\" IN (?, ?) "
      "GROUP BY \"entity_key\") ORDER BY \"id\" LIMIT ?",
      {type, start, processing, limit});
  progress_recorder_log().debug("Progress query fetched {} records", rows.size());
  return rows;
}

bool ProgressRecorder::record_exists(const ProgressEntity& entity, const std::string& status) {
  return progress_db()
      .query_int("SELECT 1 FROM \"progressrecord\" WHERE \"type\" = ? AND \"entity_key\" = ? AND \"status\" = ? LIMIT 1",
                 type, get_entity_key(entity), status)
      .has_value();
}

bool ProgressRecorder::any_record_exists(const ProgressEntity& entity) {
  return progress_db()
      .query_int("SELECT 1 FROM \"progressrecord\" WHERE \"type\" = ? AND \"entity_key\" = ? LIMIT 1", type,
                 get_entity_key(entity))
      .has_value();
}

std::vector<ProgressRecord> ProgressRecorder::get_all_records(const ProgressEntity& entity) {
  return progress_db().select<ProgressRecord>("WHERE \"type\" = ? AND \"entity_key\" = ? ORDER BY \"id\"", type,
                                              get_entity_key(entity));
}

void ProgressRecorder::add_record(const ProgressEntity& entity, const std::string& status,
                                  const std::optional<std::string>& data_type, const json* value) {
  const std::string key = get_entity_key(entity);
  try {
    if (finish_status && status == *finish_status) {
      // Finishing an entity ends its history.
      delete_entity_records(key);
      return;
    }
    std::optional<std::string> text = encode_progress_value(data_type, value ? *value : json(nullptr));
    // The unique key (type, entity_key, status) turns a repeat into one
    // increment, also when two processes record the same step at once.
    static const std::string upsert =
        "INSERT INTO \"progressrecord\" (\"type\", \"status\", \"entity_key\", \"data_type\", \"data_value\", "
        "\"call_count\", \"created_at\") VALUES (?, ?, ?, ?, ?, 1, ?) "
        "ON CONFLICT (\"type\", \"entity_key\", \"status\") DO UPDATE SET \"call_count\" = \"call_count\" + 1, "
        "\"data_type\" = excluded.\"data_type\", \"data_value\" = excluded.\"data_value\"";
    progress_db().execute_cached(upsert, type, status, key, data_type, text, format_datetime(now()));
  } catch (const std::exception& e) {
    progress_recorder_log().error("{}:{}:{}:Failed to add record: {}", key, status, data_type.value_or("None"), e.what());
  }
}

json ProgressRecorder::get_record_value(const ProgressEntity& entity, const std::string& status) {
  auto row = progress_db().select_first<ProgressRecord>(
      "WHERE \"type\" = ? AND \"entity_key\" = ? AND \"status\" = ? ORDER BY \"id\" DESC", type,
      get_entity_key(entity), status);
  if (!row) return nullptr;
  return decode_progress_value(row->data_type, row->data_value);
}

std::string ProgressRecorder::intent_status(const std::string& status) { return status + ":intent"; }

json ProgressRecorder::restore_or_execute(const ProgressEntity& entity, const std::string& status,
                                          const std::function<json()>& execute,
                                          const std::function<json(const json&)>& restore,
                                          const std::optional<std::string>& data_type, const StepLookup& lookup) {
  if (record_exists(entity, status)) {
    json value = get_record_value(entity, status);
    if (!restore) return value;
    try {
      return restore(value);
    } catch (const APIException& e) {
      progress_recorder_log().warning("Failed to restore previous call: {}. \"{}\" \"{}\" \"{}\"", e.what(), get_entity_key(entity),
                    status, data_type.value_or("None"));
      // The recorded object is gone or refused: make it again.
      if (e.status_code != 400 && e.status_code != 404) throw;
    }
  }
  const std::string intent = intent_status(status);
  // Like every journal write, dropping the intent never stops the work.
  auto drop_intent = [&] {
    try {
      delete_entity_record_by_status(entity, intent);
    } catch (const std::exception& e) {
      progress_recorder_log().error("{}:{}:Failed to delete record: {}", get_entity_key(entity), intent, e.what());
    }
  };
  if (lookup) {
    if (record_exists(entity, intent)) {
      // An earlier call was cut off before its answer was recorded: the
      // cloud may hold what it made.
      if (std::optional<json> found = lookup()) {
        progress_recorder_log().info("{}:{}:Reused the object of an interrupted call", get_entity_key(entity), status);
        add_record(entity, status, data_type, *found);
        drop_intent();
        return *found;
      }
    } else {
      add_record(entity, intent);
    }
  }
  json result;
  try {
    result = execute();
  } catch (const APIException& e) {
    // A refusal made nothing; any other failure may have come after the
    // cloud acted, so the intent stays for the lookup.
    if (lookup && e.status_code && *e.status_code >= 400 && *e.status_code < 500) drop_intent();
    throw;
  }
  add_record(entity, status, data_type, result);
  if (lookup) drop_intent();
  return result;
}

void ProgressRecorder::delete_entity_records(const ProgressEntity& entity, const std::vector<std::string>& keep) {
  static const std::string by_entity = "DELETE FROM \"progressrecord\" WHERE \"type\" = ? AND \"entity_key\" = ?";
  if (keep.empty()) {
    progress_db().execute_cached(by_entity, type, get_entity_key(entity));
    return;
  }
  journal::Params params{type, get_entity_key(entity)};
  const std::string sql = by_entity + " AND \"status\" NOT IN (" + journal::placeholders(keep.size()) + ")";
  params.insert(params.end(), keep.begin(), keep.end());
  journal::execute_params(progress_db(), sql, params);
}

void ProgressRecorder::delete_entity_record_by_status(const ProgressEntity& entity, const std::string& status) {
  progress_db().execute(
      "DELETE FROM \"progressrecord\" WHERE \"type\" = ? AND \"entity_key\" = ? AND \"status\" = ?", type,
      get_entity_key(entity), status);
}

void ProgressRecorder::delete_entity_records_all(const ProgressEntity& entity) {
  static const std::string sql = "DELETE FROM \"progressrecord\" WHERE \"entity_key\" = ?";
  progress_db().execute_cached(sql, get_entity_key(entity));
}

// ---------------------------------------------------------------------------
// JobProgressRecorder
// ---------------------------------------------------------------------------

namespace {
Database& remap_db(Database* database) { return database ? *database : tsg::db_progress; }
}  // namespace

void JobProgressRecorder::add_record(const std::string& job_id, int64_t closed_files_count, Database* database) {
  try {
    ProgressRecord row;
    row.type = constants::REMAP_RECORD_TYPE;
    row.status = constants::REMAP_START_STATUS;
    row.entity_key = job_id;
    row.data_type = constants::PROGRESS_RECORDER_JSON_TYPE;
    row.data_value = json{{"progress_total", closed_files_count}, {"progress_processed", 0}}.dump();
    remap_db(database).atomic_save(row);
  } catch (const std::exception& e) {
    progress_recorder_log().error("remap:{}:Failed to add record: {}", job_id, e.what());
  }
}

std::optional<ProgressRecord> JobProgressRecorder::get_record(const std::string& job_id, Database* database) {
  return remap_db(database).select_first<ProgressRecord>(
      "WHERE \"type\" = ? AND \"entity_key\" = ? ORDER BY \"id\"", constants::REMAP_RECORD_TYPE, job_id);
}

void JobProgressRecorder::increase_progress_processed(const std::string& job_id, int64_t value, Database* database) {
  if (job_id.empty()) return;
  auto row = get_record(job_id, database);
  if (!row) return;
  try {
    json data = json::parse(row->data_value.value_or(""));
    int64_t processed = data.at("progress_processed").get<int64_t>();
    data["progress_processed"] = processed + value;
    row->data_value = data.dump();
  } catch (const json::exception& e) {
    progress_recorder_log().warning("Failed to increase processed progress {}", e.what());
    return;
  }
  remap_db(database).atomic_save(*row);
}

std::vector<ProgressRecord> JobProgressRecorder::get_all_remap_records(Database* database) {
  return remap_db(database).select<ProgressRecord>("WHERE \"type\" = ? ORDER BY \"id\"", constants::REMAP_RECORD_TYPE);
}

}  // namespace tsg::utils
