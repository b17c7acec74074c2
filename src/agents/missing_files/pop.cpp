// Popping the missing-files queue, the rows below a missing folder, and the
// shared validation-state helpers.
#include "agents/missing_files/worker.h"

#include "agents/scanner/ignore_patterns.h"
#include "agents/scanner/scanner.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/files.h"
#include "db/shared_cache.h"

#include <cerrno>
#include <chrono>

namespace tsg::agent {

namespace {

// Turns entries of the missing-files queue into file rows for a handler, after checking that the
// path is really gone. A file entry yields one row, while a folder entry yields the folder and
// what lies below it, in portions when the limit is reached. Queue entries live in one database
// and file rows in another, so an entry is deleted only after its rows were handled. The last two
// functions reset validation counts and decide in which passes the collection mapping is checked.
enum class MissingWorkerDiskState { PRESENT, GONE, UNKNOWN };

// Whether the path exists now; UNKNOWN when it cannot be told (permissions,
// I/O errors).
MissingWorkerDiskState missing_worker_disk_state(const std::string& path) {
  utils::RawFileFacts facts;
  int rc = utils::file_system_ops().stat(path, facts);
  if (rc == 0) return MissingWorkerDiskState::PRESENT;
  // The stat call returns negated errno values; ENOTDIR means that a parent of the path is now a
  // file, so the path itself cannot exist.
  if (rc == -ENOENT || rc == -ENOTDIR) return MissingWorkerDiskState::GONE;
  return MissingWorkerDiskState::UNKNOWN;
}

// Outside the scope: excluded, not included, or in no scan directory.
bool missing_worker_out_of_scope(const MissingPopOptions& o, const std::string& full_path) {
  if (o.exclude_patterns && !matches_ignore_patterns(o.mount_point, *o.exclude_patterns, full_path).empty())
    return true;
  if (o.include_patterns && !o.include_patterns->unix.empty() &&
      matches_ignore_patterns(o.mount_point, *o.include_patterns, full_path).empty())
    return true;
  if (!o.scan_directories.empty() && !utils::inside_directory_list(full_path, o.scan_directories, true)) return true;
  return false;
}

void missing_worker_delete_entry(int64_t id) {
  db.execute("DELETE FROM \"" + HandleMissingFileQueueModel::table().name + "\" WHERE \"id\" = ?", id);
}

scan::FileIdentity missing_worker_identity(const HandleMissingFileQueueModel& e) {
  return {e.directory_path, e.filename, e.file_type};
}

}  // namespace

std::vector<FileModel> get_missing_directory_files(const scan::FileIdentity& missing_dir, int64_t batch_size) {
  // SQLite reads a negative LIMIT as no limit, so such a size must not reach the query.
  if (batch_size <= 0) return {};
  // For directory "a" and name "b" the prefix is "a/b/", which matches rows in "a/b" and "a/b/c"
  // but not in "a/bc". The folder's own row is found by the first condition.
  const std::string prefix = join_relative_path(missing_dir.directory_path, missing_dir.filename) + "/";
  // A prefix compare of whole text, so "_" and "%" in names mean themselves.
  return db_files.select<FileModel>(
      "WHERE (\"directory_path\" = ? AND \"filename\" = ?) OR "
      "substr(\"directory_path\" || '/', 1, length(?)) = ? ORDER BY \"file_type\" ASC, \"id\" ASC LIMIT ?",
      missing_dir.directory_path, missing_dir.filename, prefix, prefix, batch_size);
}

// Returns the number of rows the handler accepted. Entries dropped because the path exists or has
// no row do not count towards the limit. When the handler returns false the call ends at once and
// the current entry stays queued.
int64_t pop_files_to_mark_as_missing(const MissingPopOptions& o, const MissingRowHandler& handler) {
  const std::string table = HandleMissingFileQueueModel::table().name;
  std::vector<HandleMissingFileQueueModel> entries;
  const std::string order = " ORDER BY \"file_type\" ASC, \"id\" ASC LIMIT ?";
  if (o.threshold > 0) {
    DateTime now = o.now ? o.now() : utc_now();
    // With a threshold of 300 at 12:00:00, only entries created up to 11:55:00 are taken, which
    // gives a file that vanished briefly time to return.
    DateTime oldest = now - std::chrono::seconds(o.threshold);
    entries = db.select<HandleMissingFileQueueModel>("WHERE \"created_at\" <= ?" + order, format_datetime(oldest),
                                                     o.limit);
  } else {
    entries = db.select<HandleMissingFileQueueModel>(order, o.limit);
  }
  int64_t processed = 0;
  for (const auto& entry : entries) {
    if (processed >= o.limit) break;
    const scan::FileIdentity id = missing_worker_identity(entry);
    if (entry.file_type != FILE_TYPE_DIRECTORY) {
      const std::string full = utils::get_absolute_path(o.mount_point, entry.directory_path, entry.filename);
      // An entry outside the scope skips the disk check and is handled as missing even if the file
      // exists.
      if (!missing_worker_out_of_scope(o, full)) {
        auto state = missing_worker_disk_state(full);
        if (state == MissingWorkerDiskState::PRESENT) {
          scanner_log().info("{} in missing queue exists, will remove from missing file handling", full);
          missing_worker_delete_entry(entry.id);
          continue;
        }
        // An unreadable path is no proof of a missing file, so the entry waits for another call.
        if (state == MissingWorkerDiskState::UNKNOWN) {
          scanner_log().warning("{}:cannot check the file now, it stays in the missing queue", full);
          continue;
        }
      }
      auto row = db_files.select_first<FileModel>(
          "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", entry.directory_path,
          entry.filename, entry.file_type);
      if (!row) {
        scanner_log().info("{}:file not found", id.str());
        missing_worker_delete_entry(entry.id);
        continue;
      }
      if (!handler(*row)) return processed;
      ++processed;
      missing_worker_delete_entry(entry.id);
      continue;
    }
    const std::string full = utils::get_absolute_path(o.mount_point, entry.directory_path, entry.filename, "");
    if (!missing_worker_out_of_scope(o, full) && missing_worker_disk_state(full) == MissingWorkerDiskState::PRESENT) {
      scanner_log().info("{} in missing queue exists, will remove from missing file handling", full);
      missing_worker_delete_entry(entry.id);
      continue;
    }
    // The folder gets what is left of the limit: with a limit of 100 and 30 rows done, it asks for
    // 70.
    const int64_t asked = o.limit - processed;
    auto rows = get_missing_directory_files(id, asked);
    if (rows.empty()) {
      missing_worker_delete_entry(entry.id);
      continue;
    }
    for (auto& row : rows) {
      if (!handler(row)) return processed;
      ++processed;
    }
    // Fewer rows than asked means the folder is exhausted. With exactly 70 of 70 the entry stays,
    // and the next call continues with the rest, provided that the handler removed the rows it was
    // given.
    if (static_cast<int64_t>(rows.size()) < asked) missing_worker_delete_entry(entry.id);
  }
  return processed;
}

// Sets files back to 0 so that they are validated again, either all of them or, with a path, those
// directly in that folder and below it. Rows with no count are not touched, since NULL is not
// greater than 0.
void reset_validated_count(const std::optional<std::string>& path) {
  const std::string base = "UPDATE \"" + FileModel::table().name +
                           "\" SET \"validated_count\" = 0 WHERE \"file_type\" = ? AND \"validated_count\" > 0";
  ExecuteAtomic tx(db_files, FileModel::table(), "reset validated count");
  if (path && !path->empty()) {
    const std::string prefix = *path + "/";
    tx.connection().execute(base + " AND (\"directory_path\" = ? OR substr(\"directory_path\", 1, length(?)) = ?)",
                            FILE_TYPE_FILE, *path, prefix, prefix);
  } else {
    tx.connection().execute(base, FILE_TYPE_FILE);
  }
  tx.commit();
}

// The pass number is kept in a cached property and advances only while mapping is enabled. With 3
// as the interval, passes 0, 3 and 6 return true; 1 or less returns true every time and also
// avoids a division by zero.
bool validate_content_still_mapped(bool collection_map_enabled, int64_t skip_iterations_number) {
  if (!collection_map_enabled) return false;
  utils::CachedProperty counter(EMPTY_COLLECTION_MAP_CHECK);
  int64_t passes = counter.get_value();
  counter.set_value(passes + 1);
  return skip_iterations_number <= 1 || passes % skip_iterations_number == 0;
}

}  // namespace tsg::agent
