// The file-keyed journal: faulty files, resuming after a restart, and the
// clean-up of old history.
#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/datetime.h"
#include "db/progress_recorder.h"
#include "db/progress_recorder_internal.h"

#include <nlohmann/json.hpp>

#include <set>
#include <unordered_map>

namespace tsg::utils {

using nlohmann::json;

namespace {

constexpr std::chrono::seconds HOURLY{3600};

// A journal record as the faulty row keeps it.
json record_map(const ProgressRecord& r) {
  return {{"key", r.entity_key},
          {"type", r.type},
          {"status", r.status},
          {"entity_key", r.entity_key},
          {"data_type", r.data_type ? json(*r.data_type) : json(nullptr)},
          {"data_value", r.data_value ? json(*r.data_value) : json(nullptr)},
          {"created_at", isoformat(r.created_at)}};
}

std::vector<std::vector<std::string>> chunks_of(const std::vector<std::string>& keys, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < keys.size(); i += size)
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(i),
                     keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + size)));
  return out;
}

// One checksumqueuemodel row per file; a file already queued keeps its row.
void queue_checksums(Database& main, const std::vector<FileModel>& files) {
  for (const auto& f : files) {
    ChecksumQueueModel row;
    row.directory_path = f.directory_path;
    row.filename = f.filename;
    row.priority = f.ingest_priority ? f.ingest_priority : 5;
    row.size = f.size;
    row.modification_date = f.modification_date;
    row.modification_date_update_time = f.modification_date_update_time;
    try {
      main.atomic_save(row);
    } catch (const AlreadyExistsError&) {
      progress_recorder_log().info("Checksum calculation already scheduled for {}", f.full_path());
    }
  }
}
}  // namespace

std::string FileProgressRecorder::get_entity_key(const ProgressEntity& entity) const {
  if (entity.key) return *entity.key;
  return file_entity_key(entity.file->directory_path, entity.file->filename);
}

// ---------------------------------------------------------------------------
// Faulty files
// ---------------------------------------------------------------------------

bool FileProgressRecorder::is_faulty_file(const FileModel& file) {
  return main_db()
      .query_int("SELECT 1 FROM \"faultyfilemodel\" WHERE \"directory_path\" = ? AND \"filename\" = ? LIMIT 1",
                 file.directory_path, file.filename)
      .has_value();
}

void FileProgressRecorder::delete_faulty_file_record(const std::string& directory_path, const std::string& filename) {
  auto row = main_db().select_first<FaultyFileModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? ORDER BY \"id\"", directory_path, filename);
  if (row) main_db().atomic_delete_instance(*row);
}

void FileProgressRecorder::file_reached_retry_limit(const FileModel& file) {
  if (type.empty()) return;
  const std::string path = file.full_path();
  json record = {{"key", path},          {"type", type},      {"status", PROGRESS_RECORDER_RETRY_LIMIT_STATUS},
                 {"entity_key", path},   {"data_type", ""},   {"data_value", ""},
                 {"created_at", isoformat(datetime_from_utc_to_local(now()))}};
  create_faulty_file(file.directory_path, file.filename, record);
}

void FileProgressRecorder::create_faulty_file(const std::string& directory_path, const std::string& filename,
                                              const json& crash_data) {
  try {
    auto& conn = main_db().connection();
    Transaction tx(conn);
    auto rows = select_rows<FaultyFileModel>(
        conn, "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"crashed_progress_type\" = ? LIMIT 1",
        directory_path, filename, type);
    if (rows.empty()) {
      FaultyFileModel row;
      row.directory_path = directory_path;
      row.filename = filename;
      row.crashed_progress_type = type;
      row.crashed_progress_data = crash_data.dump();
      row.created_at = row.updated_at = now();
      insert_row(conn, row);
    } else {
      auto& row = rows.front();
      row.crashed_progress_data = crash_data.dump();
      row.updated_at = now();
      update_row(conn, row);
    }
    tx.commit();
  } catch (const std::exception& e) {
    progress_recorder_log().error("{}:{}:Failed to save faulty file record: {}", join_relative_path(directory_path, filename), type,
                e.what());
  }
}

int64_t FileProgressRecorder::get_start_processing_status_records_count(const FileModel& file) {
  if (!start_processing_status) return 0;
  auto row = progress_db().select_first<ProgressRecord>(
      "WHERE \"type\" = ? AND \"entity_key\" = ? AND \"status\" = ? ORDER BY \"id\" DESC", type,
      get_entity_key(file), *start_processing_status);
  return row ? row->call_count : 0;
}

bool FileProgressRecorder::confirm_file_stuck_in_loop(const FileModel& file) {
  if (!start_processing_status) return false;
  const std::string key = get_entity_key(file);
  auto row = progress_db().select_first<ProgressRecord>(
      "WHERE \"type\" = ? AND \"entity_key\" = ? AND \"status\" = ? ORDER BY \"id\" DESC", type, key,
      *start_processing_status);
  if (!row || row->call_count < retries_number) return false;
  progress_recorder_log().warning("File marked as faulty: \"{}\"", key);
  create_faulty_file(file.directory_path, file.filename, record_map(*row));
  delete_entity_records(file);
  return true;
}

void FileProgressRecorder::update_faulty_file_list(bool enable_checksum_calculation) {
  handle_old_faulty_files(enable_checksum_calculation);
  if (!start_processing_status) return;
  auto stuck = progress_db().select<ProgressRecord>(
      "WHERE \"type\" = ? AND \"status\" = ? AND \"call_count\" >= ? ORDER BY \"id\"", type,
      *start_processing_status, retries_number);
  for (const auto& rec : stuck) {
    auto [directory_path, filename] = split_file_entity_key(rec.entity_key);
    progress_recorder_log().warning("File marked as faulty: \"{}\"", rec.entity_key);
    json history = json::array();
    for (const auto& r : get_all_records(rec.entity_key)) history.push_back(record_map(r));
    create_faulty_file(directory_path, filename, history);
    delete_entity_records(rec.entity_key);
  }
}

std::vector<FaultyFileModel> FileProgressRecorder::query_faulty_files(int64_t page) {
  std::vector<FaultyFileModel> out;
  int64_t last_id = 0;
  for (;;) {
    auto rows = main_db().select<FaultyFileModel>(
        "WHERE \"crashed_progress_type\" = ? AND \"id\" > ? ORDER BY \"id\" LIMIT ?", type, last_id, page);
    if (rows.empty()) break;
    last_id = rows.back().id;
    const bool last_page = static_cast<int64_t>(rows.size()) < page;
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    if (last_page) break;
  }
  return out;
}

void FileProgressRecorder::log_faulty_files() {
  auto t = elapsed_now();
  if (last_faulty_files_log_time && t - *last_faulty_files_log_time < HOURLY) return;
  last_faulty_files_log_time = t;
  for (const auto& row : query_faulty_files()) {
    progress_recorder_log().info("{}:{}:{}:Failed to process a file. History: {}", join_relative_path(row.directory_path, row.filename),
               format_datetime(row.created_at), row.crashed_progress_type, row.crashed_progress_data);
  }
}

std::vector<FileModel> FileProgressRecorder::get_old_faulty_files(int days) {
  const DateTime cutoff = now() - std::chrono::hours(24 * days);
  auto rows = main_db().select<FaultyFileModel>(
      "WHERE \"crashed_progress_type\" = ? AND \"created_at\" < ? ORDER BY \"id\" LIMIT ?", type,
      format_datetime(cutoff), limit);
  std::vector<FileModel> files;
  std::set<int64_t> seen;
  for (const auto& row : rows) {
    const std::string key = file_entity_key(row.directory_path, row.filename);
    progress_recorder_log().warning("Remove faulty file record \"{}\". Date: {}. History: {}", key, format_datetime(row.created_at),
                  row.crashed_progress_data);
    auto file = files_db().select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? ORDER BY \"id\"",
                                                   row.directory_path, row.filename);
    if (!file) {
      progress_recorder_log().warning("File record not found \"{}\"", key);
    } else if (seen.insert(file->id).second) {
      files.push_back(std::move(*file));
    }
    main_db().atomic_delete_instance(row);
  }
  return files;
}

std::vector<FileModel> FileProgressRecorder::handle_old_faulty_files(bool enable_checksum_calculation) {
  log_faulty_files();
  auto files = get_old_faulty_files(1);
  std::vector<FileModel> checksum;
  for (auto& file : files) {
    if (type == constants::SCANNER_RECORD_TYPE) {
      file.growing = true;
      file.transferring = true;
      file.transferring_agent_name = constants::SCANNER_RECORD_TYPE;
      if (enable_checksum_calculation) checksum.push_back(file);
    } else if (type == constants::FILE_MONITOR_RECORD_TYPE) {
      file.growing = true;
    } else if (start_status) {
      // Back into the owner's next in-progress query.
      add_record(file, *start_status);
    }
    files_db().atomic_save(file);
  }
  if (!checksum.empty()) {
    if (options_.schedule_checksum_calculation) {
      options_.schedule_checksum_calculation(checksum);
    } else {
      queue_checksums(main_db(), checksum);
    }
  }
  return files;
}

// ---------------------------------------------------------------------------
// Resume and lookups
// ---------------------------------------------------------------------------

std::vector<FileModel> FileProgressRecorder::files_in_progress(bool enable_checksum_calculation) {
  auto records = entity_ids_in_progress_query();
  std::vector<std::string> keys;
  for (const auto& r : records) keys.push_back(r.entity_key);
  std::unordered_map<std::string, FileModel> by_key;
  for (auto& f : get_files_by_entity_keys(keys)) {
    std::string k = file_entity_key(f.directory_path, f.filename);
    by_key.emplace(std::move(k), std::move(f));
  }
  std::vector<FileModel> out;
  for (const auto& key : keys) {
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      progress_recorder_log().warning("Failed to recover file by progress recorder \"{}\". Delete file history.", key);
      delete_entity_records(key);
    } else {
      out.push_back(it->second);
    }
  }
  auto old = handle_old_faulty_files(enable_checksum_calculation);
  out.insert(out.end(), std::make_move_iterator(old.begin()), std::make_move_iterator(old.end()));
  return out;
}

std::optional<FileModel> FileProgressRecorder::get_file(const std::string& entity_key) {
  return files_db().select_first<FileModel>(
      "WHERE (\"directory_path\" || ? || \"filename\") = ? ORDER BY \"id\"", "/", entity_key);
}

std::vector<FileModel> FileProgressRecorder::get_files_by_entity_keys(const std::vector<std::string>& keys) {
  std::vector<FileModel> out;
  for (const auto& chunk : chunks_of(keys, PROGRESS_RECORDER_KEYS_CHUNK)) {
    journal::Params params{std::string("/")};
    params.insert(params.end(), chunk.begin(), chunk.end());
    auto rows = journal::select_params<FileModel>(
        files_db(),
        "WHERE (\"directory_path\" || ? || \"filename\") IN (" + journal::placeholders(chunk.size()) +
            ") ORDER BY \"id\"",
        params);
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

void FileProgressRecorder::delete_file_records(const std::string& directory_path, const std::string& filename) {
  delete_entity_records_all(file_entity_key(directory_path, filename));
}

void FileProgressRecorder::delete_records_bulk(const std::vector<std::string>& keys) {
  for (const auto& chunk : chunks_of(keys, PROGRESS_RECORDER_KEYS_CHUNK)) {
    journal::Params params(chunk.begin(), chunk.end());
    journal::execute_params(progress_db(),
                            "DELETE FROM \"progressrecord\" WHERE \"entity_key\" IN (" +
                                journal::placeholders(chunk.size()) + ")",
                            params);
  }
}

std::map<int64_t, ProgressRecord> FileProgressRecorder::get_file_ids_records_map(const std::vector<FileModel>& files) {
  std::unordered_map<std::string, int64_t> ids;
  std::vector<std::string> keys;
  for (const auto& f : files) {
    std::string k = get_entity_key(f);
    if (ids.emplace(k, f.id).second) keys.push_back(std::move(k));
  }
  std::map<int64_t, ProgressRecord> out;
  for (const auto& chunk : chunks_of(keys, PROGRESS_RECORDER_KEYS_CHUNK)) {
    journal::Params params{type};
    params.insert(params.end(), chunk.begin(), chunk.end());
    auto rows = journal::select_params<ProgressRecord>(
        progress_db(),
        "WHERE \"type\" = ? AND \"entity_key\" IN (" + journal::placeholders(chunk.size()) + ") ORDER BY \"id\"",
        params);
    for (auto& r : rows) out.emplace(ids.at(r.entity_key), std::move(r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Old history
// ---------------------------------------------------------------------------

void FileProgressRecorder::clean_up_outdated_progress_records(const std::function<bool()>& is_interrupted, int days,
                                                              int64_t page) {
  auto t = elapsed_now();
  if (last_clean_up_time && t - *last_clean_up_time < HOURLY) {
    progress_recorder_log().debug("Clean up \"{}\" history skipped.", type);
    return;
  }
  last_clean_up_time = t;
  progress_recorder_log().info("Clean up \"{}\" history.", type);
  const std::string cutoff = format_datetime(now() - std::chrono::hours(24 * days));
  int64_t last_id = 0;
  for (;;) {
    if (is_interrupted && is_interrupted()) break;
    auto records = progress_db().select<ProgressRecord>(
        "WHERE \"type\" = ? AND \"created_at\" < ? AND \"id\" > ? ORDER BY \"id\" LIMIT ?", type, cutoff, last_id,
        page);
    if (records.empty()) break;
    last_id = records.back().id;
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& r : records)
      if (seen.insert(r.entity_key).second) keys.push_back(r.entity_key);
    std::set<std::string> busy;
    for (const auto& f : get_files_by_entity_keys(keys)) {
      if (f.transferring || f.growing) {
        std::string k = file_entity_key(f.directory_path, f.filename);
        progress_recorder_log().debug("Skip file's old history clean-up \"{}\": {}", k, f.str());
        busy.insert(std::move(k));
      }
    }
    auto& conn = progress_db().connection();
    Transaction tx(conn);
    for (const auto& k : keys) {
      if (busy.count(k)) continue;
      progress_recorder_log().debug("Deleting file's old history \"{}\"", k);
      conn.execute("DELETE FROM \"progressrecord\" WHERE \"type\" = ? AND \"entity_key\" = ? AND \"created_at\" < ?",
                   type, k, cutoff);
    }
    tx.commit();
    if (static_cast<int64_t>(records.size()) < page) break;
  }
}

}  // namespace tsg::utils
