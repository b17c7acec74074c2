// The scanner agent's pass: folder and file diffs, the missing-file cache
// restore, revoking and un-revoking, queueing of missing rows.
#include "agents/missing_files/queue.h"
#include "agents/scanner/scanner.h"

#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/files.h"
#include "core/path_rules.h"
#include "core/profiler.h"
#include "db/progress_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include "core/text.h"

namespace tsg::agent {

namespace {


using Clock = std::chrono::steady_clock;

// New rows are saved a chunk per transaction (each commit syncs the disk);
// a stop is checked before each chunk.
constexpr std::size_t DIFF_CHUNK = 1000;
// Compares what a scan finds on disk with the rows of the file table and acts on the differences.
// diff_scanned_files starts the walk, and each batch goes through the folder diff, then the file
// diff, which insert new rows and collect missing ones. Missing rows are filtered against the
// waiting queue, unmounted scan folders and files seen again before they are revoked and queued.
// The highest row id, read before the first insert, keeps rows added during the pass from being
// judged missing. Writes are split into chunks, so an interrupted pass leaves finished chunks in
// place.
constexpr std::size_t REVOKE_CHUNK = 100;
// Rows per query in get_revoked_files; a page with fewer rows ends its loop.
constexpr int64_t REVOKED_PAGE = 1000;

// The order matters: read_scan_row reads these columns by position, so both must change together.
const char* const ROW_COLUMNS =
    "\"id\", \"directory_path\", \"filename\", \"file_type\", \"transferring\", \"transferring_agent_name\", "
    "\"ingest_revoked\"";

// Reads the columns by the positions in ROW_COLUMNS. A null agent name stays distinct from an
// empty one.
ScanRow read_scan_row(const utils::Statement& st) {
  ScanRow row;
  row.id = st.column_int(0);
  row.identity = {st.column_text(1), st.column_text(2), st.column_text(3)};
  row.transferring = st.column_int(4) != 0;
  row.transferring_agent_name = st.column_optional_text(5);
  row.ingest_revoked = st.column_int(6) != 0;
  return row;
}

using utils::placeholders;

// Builds the first row of a newly found entry, claimed by the scanner through the transferring
// flag and agent name. A file also starts with size 0 and folder_scan_in_progress set, which
// complete_folder_scan clears later; a folder gets neither.
FileModel candidate_row(const scan::FileIdentity& c) {
  FileModel f;
  f.directory_path = c.directory_path;
  f.filename = c.filename;
  f.file_type = c.file_type;
  f.transferring = true;
  f.transferring_agent_name = "scanner";
  if (!c.is_directory()) {
    f.size = 0;
    f.directory_asset_content = false;
    f.folder_scan_in_progress = true;
  }
  return f;
}

// Rows that may count as missing: not transferring, or transferring for the
// scanner; older than the pass; not in a folder whose listing ended early.
bool may_be_missing(const ScanRow& row, int64_t max_file_id, const std::set<std::string>& partial_dirs) {
  if (row.transferring && row.transferring_agent_name != std::optional<std::string>("scanner")) return false;
  // With a highest id of 500 at the start of the pass, row 501 was added meanwhile, and its
  // absence from the listing proves nothing.
  if (row.id > max_file_id) return false;
  return !partial_dirs.count(row.identity.directory_path);
}

// The floor of 20 keeps the "- 10" of callers at 10 or more; without it the unsigned subtraction
// could wrap to a huge number.
std::size_t variable_limit(const Config& config) {
  return static_cast<std::size_t>(std::max<long long>(config.sqlite_max_variable_number, 20));
}

}  // namespace

// ---- revoke flag and folder-scan flag --------------------------------------------

void complete_folder_scan(const std::optional<std::string>& folder_path) {
  // No folder, or an empty path, clears the flag on all rows. A given path matches its direct
  // entries and not those in subfolders.
  if (!folder_path || folder_path->empty()) {
    db_files.execute("UPDATE \"filemodel\" SET \"folder_scan_in_progress\" = 0 WHERE \"folder_scan_in_progress\" = 1");
    return;
  }
  db_files.execute(
      "UPDATE \"filemodel\" SET \"folder_scan_in_progress\" = 0 WHERE \"folder_scan_in_progress\" = 1 AND "
      "\"directory_path\" = ?",
      *folder_path);
}

// Sets the flag on the files at any depth below the folder. The slash added to both sides makes
// "a/b" match "a/b" and "a/b/c" but not "a/bc", and the escaping keeps % and _ in folder names
// from acting as wildcards.
void set_folder_files_revoke_status(const scan::FileIdentity& folder, bool ingest_revoke_status) {
  const std::string path = folder.relative_path();
  db_files.execute(std::string("UPDATE \"filemodel\" SET \"ingest_revoked\" = ? WHERE \"file_type\" = 'FILE' AND "
                               "(\"directory_path\" || '/') LIKE ?") +
                       utils::LIKE_ESCAPE_CLAUSE,
                   ingest_revoke_status, utils::like_escape(path + "/") + "%");
}

// Marks the rows in transactions of REVOKE_CHUNK. The interrupt test is skipped for the first
// chunk, so a call with rows always gets to work on some; a later interrupt throws StopAgent and
// the chunks already committed stay revoked.
void revoke_files(const std::vector<ScanRow>& files, const std::function<bool()>& is_interrupted) {
  for (std::size_t start = 0; start < files.size(); start += REVOKE_CHUNK) {
    if (start > 0 && is_interrupted && is_interrupted()) throw StopAgent("scanner");
    const std::size_t end = std::min(files.size(), start + REVOKE_CHUNK);
    ExecuteAtomic tx(db_files, FileModel::table(), "revoke");
    auto& st = tx.connection().cached("UPDATE \"filemodel\" SET \"ingest_revoked\" = 1 WHERE \"id\" = ?");
    for (std::size_t i = start; i < end; ++i) {
      // The statement is reused for each row, so it has to be reset before it is bound again.
      st.reset();
      st.bind(1, files[i].id);
      st.execute();
    }
    tx.commit();
  }
}

// Reads the revoked rows page by page, continuing after the last id seen: 2500 rows come as 1000,
// 1000 and 500. An interrupt ends the reading quietly, and the caller gets the rows read so far.
std::vector<ScanRow> get_revoked_files(const std::function<bool()>& is_interrupted) {
  std::vector<ScanRow> out;
  int64_t last_id = 0;
  auto& conn = db_files.connection();
  const std::string sql = fmt::format(
      "SELECT {} FROM \"filemodel\" WHERE \"ingest_revoked\" = 1 AND \"id\" > ? ORDER BY \"id\" LIMIT ?", ROW_COLUMNS);
  while (true) {
    if (is_interrupted && is_interrupted()) break;
    auto st = conn.prepare(sql);
    st.bind_all(last_id, REVOKED_PAGE);
    int64_t n = 0;
    while (st.step()) {
      out.push_back(read_scan_row(st));
      ++n;
    }
    if (n < REVOKED_PAGE) break;
    last_id = out.back().id;
  }
  return out;
}

// Clears the revoke flag of files that the scan has seen and returns how many ids were updated.
// All revoked rows are read before the first update, so the updates can't disturb the paging.
// Unlike revoke_files, an interrupt here ends the loop without an exception, and the count covers
// the chunks done.
int64_t cancel_ingest_revoke_for_scanned_files(const IdentitySet& scanned_files,
                                               const std::function<bool()>& is_interrupted) {
  std::vector<int64_t> ids;
  for (const auto& row : get_revoked_files(is_interrupted))
    if (scanned_files.count(row.identity)) ids.push_back(row.id);
  int64_t done = 0;
  for (std::size_t start = 0; start < ids.size(); start += REVOKE_CHUNK) {
    if (is_interrupted && is_interrupted()) break;
    const std::size_t end = std::min(ids.size(), start + REVOKE_CHUNK);
    std::vector<int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                               ids.begin() + static_cast<std::ptrdiff_t>(end));
    ExecuteAtomic tx(db_files, FileModel::table(), "update");
    // The statement text depends on the chunk's size: 250 ids run as two lists of 100 and one of
    // 50.
    auto st = tx.connection().prepare(
        fmt::format("UPDATE \"filemodel\" SET \"ingest_revoked\" = 0 WHERE \"id\" IN ({})", placeholders(chunk.size())));
    for (std::size_t i = 0; i < chunk.size(); ++i) st.bind(static_cast<int>(i) + 1, chunk[i]);
    st.execute();
    tx.commit();
    done += static_cast<int64_t>(chunk.size());
  }
  return done;
}

// ---- reads -----------------------------------------------------------------------------

std::vector<ScanRow> ScannerAgent::read_folder_rows(const std::set<std::string>& dirs, bool directories,
                                                    std::size_t chunk) {
  std::vector<ScanRow> out;
  std::vector<std::string> all(dirs.begin(), dirs.end());
  // A chunk of zero would never advance the loop below.
  chunk = std::max<std::size_t>(chunk, 1);
  auto& conn = db_files.connection();
  for (std::size_t start = 0; start < all.size(); start += chunk) {
    const std::size_t end = std::min(all.size(), start + chunk);
    // Matches entries directly inside the given folders. The last chunk may be shorter, so the
    // placeholders are built anew for each one.
    auto st = conn.prepare(fmt::format("SELECT {} FROM \"filemodel\" WHERE \"file_type\" = ? AND \"directory_path\" IN ({})",
                                       ROW_COLUMNS, placeholders(end - start)));
    st.bind(1, directories ? FILE_TYPE_DIRECTORY : FILE_TYPE_FILE);
    // Parameter 1 is the file type, so the folder paths start at 2.
    for (std::size_t i = start; i < end; ++i) st.bind(static_cast<int>(i - start) + 2, all[i]);
    while (st.step()) out.push_back(read_scan_row(st));
  }
  return out;
}

// ---- missing-file cache ----------------------------------------------------------------

std::vector<FileModel> ScannerAgent::recover_stored_missing_files(const std::vector<scan::FileIdentity>& chunk,
                                                                  const std::optional<std::string>& folder_path) {
  std::vector<FileModel> restored;
  if (chunk.empty()) return restored;
  std::vector<std::string> names;
  {
    std::set<std::string> unique;
    // The same name can occur in several folders of the chunk and needs to be bound just once.
    for (const auto& c : chunk)
      if (unique.insert(c.filename).second) names.push_back(c.filename);
  }
  // The query selects by name and may return rows from other folders. Keying by the full identity
  // lets the lookup below pick the row of exactly this folder, name and type.
  std::unordered_map<scan::FileIdentity, MissingFileCacheModel, scan::FileIdentityHash> cached;
  // Keeps some parameters free for the optional folder path bound after the names.
  const std::size_t limit = variable_limit(*config) - 10;
  for (std::size_t start = 0; start < names.size(); start += limit) {
    const std::size_t end = std::min(names.size(), start + limit);
    std::string clause = fmt::format("WHERE \"filename\" IN ({})", placeholders(end - start));
    if (folder_path) clause += " AND \"directory_path\" = ?";
    const TableInfo& t = MissingFileCacheModel::table();
    auto st = db_files_cache.connection().prepare(fmt::format("SELECT {} FROM \"{}\" {}", t.select_list, t.name, clause));
    int i = 0;
    for (std::size_t k = start; k < end; ++k) st.bind(++i, names[k]);
    if (folder_path) st.bind(++i, *folder_path);
    while (st.step()) {
      MissingFileCacheModel row;
      decode_row(st, row);
      cached.emplace(scan::FileIdentity{row.directory_path, row.filename, row.file_type}, std::move(row));
    }
  }
  if (cached.empty()) return restored;
  const bool compare_mtime = config->enable_mtime_comparison;
  std::vector<FileModel> to_restore;
  std::vector<std::string> restore_paths;
  std::vector<MissingFileCacheModel> used;
  for (const auto& c : chunk) {
    auto it = cached.find(c);
    if (it == cached.end()) continue;
    const MissingFileCacheModel& cache_row = it->second;
    const std::string full_path = utils::get_absolute_path(mount_point, c.relative_path());
    try {
      auto stats = utils::get_file_stats(full_path, true, compare_mtime);
      const int64_t size = stats.size.value_or(0);
      // Kept even when the row is not restored, so that diff_scanned_folder_files can give the new
      // row this size instead of 0.
      recovered_sizes_[c] = size;
      // The size has to be unchanged. A cached row without a size becomes -1, which no real file
      // size equals.
      if (size == cache_row.size.value_or(-1)) {
        const DateTime* mtime = stats.m_time ? std::get_if<DateTime>(&*stats.m_time) : nullptr;
        // With equal sizes, a newer modification time still rules out the cached row, provided
        // that comparison is enabled and a time could be read.
        if (compare_mtime && mtime && *mtime > cache_row.modification_date) {
          scanner_log().info("file {} modified after file record", full_path);
        } else {
          scanner_log().info("File {} restored from the missing files cache", full_path);
          FileModel f;
          nlohmann::json values = nlohmann::json::object();
          const nlohmann::json cache_values = row_to_json(cache_row);
          // Only the listed fields are copied from the cache; the others keep their defaults, and
          // the lines below set the scanner's claim and the growing state afresh.
          for (const auto& field : MissingFileCacheModel::recover_fields()) values[field] = cache_values[field];
          update_model_fields(f, values);
          f.transferring = true;
          f.transferring_agent_name = "scanner";
          f.growing = true;
          f.possibly_rediscovered = true;
          if (!f.is_directory()) f.folder_scan_in_progress = true;
          to_restore.push_back(std::move(f));
          restore_paths.push_back(full_path);
        }
      } else {
        scanner_log().debug("{}: size in the missing files cache {}, file size {}", full_path,
                    cache_row.size ? std::to_string(*cache_row.size) : "None", size);
      }
    } catch (const MissingFileError&) {
      scanner_log().error("recovery of missing file, '{}' file not found.", full_path);
    } catch (const SkipFileError& e) {
      scanner_log().warning("{}: {}", e.what(), full_path);
    }
    // Reached after a match, a mismatch and both caught errors alike, so a cache row is tried once
    // and then deleted.
    used.push_back(cache_row);
  }
  // The result runs parallel to to_restore. A row that already exists is left as it is and not
  // reported as restored.
  const auto inserted = atomic_insert_new_rows(db_files, to_restore);
  for (std::size_t i = 0; i < to_restore.size(); ++i) {
    if (inserted[i]) {
      restored.push_back(std::move(to_restore[i]));
    } else {
      scanner_log().debug("{}: row exists already, not restored", restore_paths[i]);
    }
  }
  // The cache is a separate database and is emptied after the insert, so a failed insert leaves
  // the cached data for another try.
  if (!used.empty()) {
    ExecuteAtomic tx(db_files_cache, MissingFileCacheModel::table(), "delete");
    for (const auto& row : used) delete_row(tx.connection(), row);
    tx.commit();
  }
  return restored;
}

// ---- diffs ---------------------------------------------------------------------------------

DiffResult ScannerAgent::diff_scanned_folders(const std::vector<scan::FileIdentity>& folder_records,
                                              const std::set<std::string>& scanned_dirs, int64_t max_file_id,
                                              const std::set<std::string>& partial_dirs) {
  DiffResult result;
  // Reads the folder rows before anything is inserted, so the rows added below can't turn up in
  // the missing list.
  auto rows = read_folder_rows(scanned_dirs, true, variable_limit(*config) - 10);
  IdentitySet stored;
  for (const auto& r : rows) stored.insert(r.identity);
  IdentitySet candidates(folder_records.begin(), folder_records.end());
  IdentitySet added;
  for (std::size_t start = 0; start < folder_records.size(); start += DIFF_CHUNK) {
    check_interrupted();
    const std::size_t end = std::min(folder_records.size(), start + DIFF_CHUNK);
    std::vector<FileModel> fresh;
    for (std::size_t i = start; i < end; ++i) {
      const auto& c = folder_records[i];
      // The second test drops entries listed twice. With stored folders a and b and the listing b,
      // c, c, one row for c is inserted and a becomes a candidate for missing.
      if (stored.count(c) || !added.insert(c).second) continue;
      FileModel f = candidate_row(c);
      if (!prio_dirs.empty()) f.ingest_priority = get_prio_for_file(c, prio_dirs, mount_point);
      fresh.push_back(std::move(f));
    }
    const auto inserted = atomic_insert_new_rows(db_files, fresh);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // An entry that gained a row since the read above is not counted as new.
      if (inserted[i]) {
        result.new_rows.push_back(scan::identity_of(fresh[i]));
      } else {
        scanner_log().debug("{}: folder row exists already", scan::identity_of(fresh[i]).str());
      }
    }
  }
  // Absence from the listing is not enough: may_be_missing also excludes rows held by other
  // agents, newer rows and folders listed in part.
  for (auto& r : rows)
    if (!candidates.count(r.identity) && may_be_missing(r, max_file_id, partial_dirs)) result.missing.push_back(r);
  return result;
}

DiffResult ScannerAgent::diff_scanned_folder_files(const std::vector<scan::FileIdentity>& scanned_folder_files,
                                                   const std::vector<ScanRow>& old_folder_files, int64_t max_file_id,
                                                   const std::set<std::string>& partial_dirs) {
  DiffResult result;
  IdentitySet stored;
  stored.reserve(old_folder_files.size());
  for (const auto& r : old_folder_files) stored.insert(r.identity);
  IdentitySet added;
  // Needs both the setting and an installed callback, as the callback is called below without a
  // further test.
  const bool checksums = config->enable_checksum_calculation && schedule_checksum_calculation;
  for (std::size_t start = 0; start < scanned_folder_files.size(); start += DIFF_CHUNK) {
    check_interrupted();
    const std::size_t end = std::min(scanned_folder_files.size(), start + DIFF_CHUNK);
    std::vector<scan::FileIdentity> fresh;
    for (std::size_t i = start; i < end; ++i) {
      const auto& c = scanned_folder_files[i];
      if (!stored.count(c) && added.insert(c).second) fresh.push_back(c);
    }
    // Nothing new in this chunk means no cache lookup and no insert.
    if (fresh.empty()) continue;
    std::vector<FileModel> chunk_rows;
    // The sizes belong to one chunk; recover_stored_missing_files fills them and the loop below
    // reads them.
    recovered_sizes_.clear();
    // Restoring comes first, because a restored file keeps its earlier data. Files that the cache
    // can't supply are inserted as plain new rows afterwards.
    for (auto& f : recover_stored_missing_files(fresh)) chunk_rows.push_back(std::move(f));
    IdentitySet restored;
    for (const auto& f : chunk_rows) restored.insert(scan::identity_of(f));
    std::vector<FileModel> new_rows;
    for (const auto& c : fresh) {
      if (restored.count(c)) continue;
      FileModel f = candidate_row(c);
      // Uses the size already read during the cache check; other files keep 0 from candidate_row.
      if (auto size = recovered_sizes_.find(c); size != recovered_sizes_.end()) f.size = size->second;
      if (!prio_dirs.empty()) f.ingest_priority = get_prio_for_file(c, prio_dirs, mount_point);
      new_rows.push_back(std::move(f));
    }
    const auto inserted = atomic_insert_new_rows(db_files, new_rows);
    for (std::size_t i = 0; i < new_rows.size(); ++i) {
      if (inserted[i]) {
        chunk_rows.push_back(std::move(new_rows[i]));
      } else {
        scanner_log().debug("{}: file row exists already", scan::identity_of(new_rows[i]).str());
      }
    }
    if (checksums) {
      // A restored row may bring its checksum along, so just the files without one are scheduled.
      std::vector<FileModel> to_sum;
      for (const auto& f : chunk_rows)
        if (!f.is_directory() && !f.checksum) to_sum.push_back(f);
      if (!to_sum.empty()) schedule_checksum_calculation(to_sum);
    }
    for (const auto& f : chunk_rows) result.new_rows.push_back(scan::identity_of(f));
  }
  recovered_sizes_.clear();
  // Compares with the whole listing and not with one chunk, since a file listed in a later chunk
  // is not missing.
  IdentitySet candidates(scanned_folder_files.begin(), scanned_folder_files.end());
  for (const auto& r : old_folder_files)
    if (!candidates.count(r.identity) && may_be_missing(r, max_file_id, partial_dirs)) result.missing.push_back(r);
  if (!result.new_rows.empty()) {
    scanner_log().info("{} new files found", result.new_rows.size());
    std::set<std::string> folders;
    for (const auto& f : result.new_rows) folders.insert(f.directory_path);
    // The new rows were committed in chunks with folder_scan_in_progress set. The flag is cleared
    // after the last chunk, in one transaction for all affected folders, so it stays on while
    // files of the batch may still be unsaved.
    ExecuteAtomic tx(db_files, FileModel::table(), "update");
    for (const auto& folder : folders) complete_folder_scan(folder);
    tx.commit();
  }
  return result;
}

// ---- missing rows -----------------------------------------------------------------------------

void ScannerAgent::adjust_missing_files_by_unmounted_scan_dirs(std::vector<ScanRow>& missing_files,
                                                               std::vector<ScanRow>& missing_folders) {
  if (missing_files.empty() && missing_folders.empty()) return;
  // The mount state is read again here, since a folder may have been unmounted during the walk.
  // The snapshot must follow the refresh and precede the test of the unmounted list.
  refresh_mounted_scan_directories();
  take_unmounted_snapshot();
  if (unmounted_scan_directories().empty()) return;
  auto in_unmounted = [&](const ScanRow& r) { return belongs_to_unmounted_scan_directory(r.identity.relative_path()); };
  // Entries under an unmounted folder can't be seen at the moment, which does not mean that they
  // are gone.
  std::erase_if(missing_files, in_unmounted);
  std::erase_if(missing_folders, in_unmounted);
}

void ScannerAgent::remove_scanned_files_from_revoked_and_missing(const IdentitySet& scanned,
                                                                 const std::vector<scan::FileIdentity>& queued,
                                                                 std::vector<ScanRow>& missing_files,
                                                                 std::vector<ScanRow>& missing_folders) {
  cancel_ingest_revoke_for_scanned_files(scanned, [this] { return agent_interrupted(); });
  IdentitySet still_queued;
  std::vector<scan::FileIdentity> seen_again;
  // Splits the waiting entries in two. Those seen again leave the queue, as they are no longer
  // missing; the others stay there and are removed from the missing lists, so that they are not
  // queued twice.
  for (const auto& q : queued) {
    if (scanned.count(q)) {
      seen_again.push_back(q);
    } else {
      still_queued.insert(q);
    }
  }
  remove_from_handle_missing_files_queue(seen_again);
  auto is_queued = [&](const ScanRow& r) { return still_queued.count(r.identity) > 0; };
  std::erase_if(missing_files, is_queued);
  std::erase_if(missing_folders, is_queued);
}

int64_t ScannerAgent::enqueue_missing_files_and_folders(const std::vector<ScanRow>& missing_files,
                                                        const std::vector<ScanRow>& missing_folders,
                                                        const ReportProperties& report_properties) {
  if (!missing_folders.empty()) {
    ExecuteAtomic tx(db_files, FileModel::table(), "revoke");
    // Files below a missing folder are revoked through the folder's path, without needing rows of
    // their own in missing_files.
    for (const auto& folder : missing_folders) set_folder_files_revoke_status(folder.identity, true);
    tx.commit();
  }
  std::vector<ScanRow> to_revoke;
  // Revoking is for files that an agent has claimed; rows already revoked are left out to save the
  // write.
  for (const auto& f : missing_files)
    if (f.transferring && !f.ingest_revoked) to_revoke.push_back(f);
  revoke_files(to_revoke, [this] { return agent_interrupted(); });

  const int64_t last_scan_time = report_properties.get("last_scan_time");
  const int64_t threshold = config->missing_files_time_threshold;
  if (threshold > 0 && last_scan_time > threshold)
    scanner_log().warning(
        "Scan iteration takes longer than missing files threshold: {} > {}. Increase `missing-files-time-threshold` "
        "config attribute or set it to 0",
        last_scan_time, threshold);
  // With a threshold of 600, a last scan time of 120 gives true and 700 gives false. A time of 0
  // gives false, and so does a threshold of 0.
  const bool force = threshold > last_scan_time && last_scan_time > 0;
  std::vector<scan::FileIdentity> rows;
  // Folders go into the list ahead of files. Revoking is already finished here, so an interrupt
  // thrown by revoke_files means that nothing is queued.
  for (const auto& f : missing_folders) rows.push_back(f.identity);
  for (const auto& f : missing_files) rows.push_back(f.identity);
  if (rows.empty()) return 0;
  int64_t added = schedule_missing_files_handling(rows, force, config->missing_files_queue_size);
  if (added > 0) scanner_log().info("Added {} files to missing queue", added);
  return added;
}

// ---- the pass --------------------------------------------------------------------------------------

void ScannerAgent::diff_scanned_files() {
  const ReportProperties props = main_scanner_agent ? main_report_properties() : prio_report_properties();
  std::vector<std::string> exclude_dirs, walk;
  if (main_scanner_agent) {
    std::set<std::string> prio;
    for (const auto& [dir, priority] : prio_dirs) prio.insert(dir);
    // The main agent leaves the priority folders to the other role: they are excluded from the
    // walk and also dropped as starting points. The comparison uses normalized paths, so a
    // different spelling of a scan folder still matches.
    exclude_dirs.assign(prio.begin(), prio.end());
    for (const auto& d : scan_directories())
      if (!prio.count(utils::path_rules::normpath_posix(d))) walk.push_back(d);
  } else {
    // A priority agent walks its own queue and skips folders that are not mounted.
    for (const auto& d : _prio_scan_queue)
      if (!belongs_to_unmounted_scan_directory(d)) walk.push_back(d);
  }
  // Read before the first insert and passed to each diff as the age limit. An empty table gives 0,
  // so no row can count as missing in this pass.
  const int64_t max_file_id = db_files.query_int("SELECT MAX(\"id\") FROM \"filemodel\"").value_or(0);
  // The counts of the previous pass, which serve as the expected total while this one is running.
  ScannedFileCounter cached{props.get("scanned_files_count"), props.get("scanned_folders_count")};
  ScannedFileCounter counter;
  int64_t new_rows = 0;

  std::vector<std::string> relative;
  for (const auto& d : walk) relative.push_back(utils::get_relpath(d, mount_point));
  std::vector<std::string> non_root;
  for (const auto& r : relative)
    if (!r.empty()) non_root.push_back(r);
  if (!non_root.empty()) {
    auto ancestors = scan_folders_in_path(non_root);
    if (!ancestors.empty()) {
      // The folders above a scan folder are not part of the walk, so they get their rows here. For
      // "media/show" the parents are the root "" and "media". The missing part of this result is
      // ignored, because siblings on these levels were not scanned.
      std::set<std::string> parents{""};
      for (const auto& r : non_root) {
        auto slash = r.rfind('/');
        parents.insert(slash == std::string::npos ? "" : r.substr(0, slash));
      }
      new_rows += static_cast<int64_t>(diff_scanned_folders(ancestors, parents, max_file_id).new_rows.size());
    }
  }

  std::optional<Clock::time_point> last_faulty_update;
  // Runs with the first batch, then at intervals of more than 300 seconds, and once more after the
  // walk.
  auto faulty_update = [&] {
    if (progress_recorder) progress_recorder->update_faulty_file_list(config->enable_checksum_calculation);
    last_faulty_update = Clock::now();
  };
  // Keeps a folder reported by several batches from being counted more than once.
  IdentitySet reported_new_folders;

  PerformScanOptions options;
  options.max_workers = static_cast<int>(config->scanner_concurrency_value);
  options.previous_scan_total = cached.all();
  options.exclude_dirs = exclude_dirs;
  options.scan_dirs_queue = walk;
  perform_scan(
      [&](ScanBatch& batch) {
        if (!last_faulty_update || Clock::now() - *last_faulty_update > std::chrono::seconds(300)) faulty_update();
        std::vector<scan::FileIdentity> folders, files;
        for (const auto& c : batch.candidates) (c.is_directory() ? folders : files).push_back(c);
        counter.add_folders(static_cast<int64_t>(folders.size()));
        counter.add_files(static_cast<int64_t>(files.size()));
        update_scanned_files_and_folders_count(props, counter, &cached, 100);

        // Folders are compared before files, and the old file rows are read before the file diff
        // inserts anything.
        DiffResult folder_diff = diff_scanned_folders(folders, batch.scanned_dirs, max_file_id, batch.partial_dirs);
        for (const auto& f : folder_diff.new_rows)
          if (reported_new_folders.insert(f).second) ++new_rows;
        auto old_files = read_folder_rows(batch.scanned_dirs, false, variable_limit(*config));
        DiffResult file_diff = diff_scanned_folder_files(files, old_files, max_file_id, batch.partial_dirs);
        new_rows += static_cast<int64_t>(file_diff.new_rows.size());

        std::vector<ScanRow>& missing_files = file_diff.missing;
        std::vector<ScanRow>& missing_folders = folder_diff.missing;
        const auto queued = get_all_unhandled_missing_files();
        {
          // Rows already waiting in the queue are dropped early. If both lists end up empty, the
          // next call returns at once and the mount state need not be refreshed.
          IdentitySet queued_set(queued.begin(), queued.end());
          auto is_queued = [&](const ScanRow& r) { return queued_set.count(r.identity) > 0; };
          std::erase_if(missing_files, is_queued);
          std::erase_if(missing_folders, is_queued);
        }
        adjust_missing_files_by_unmounted_scan_dirs(missing_files, missing_folders);
        IdentitySet scanned(batch.candidates.begin(), batch.candidates.end());
        // Files seen again lose their revoke flag before the missing ones are revoked and queued.
        remove_scanned_files_from_revoked_and_missing(scanned, queued, missing_files, missing_folders);
        enqueue_missing_files_and_folders(missing_files, missing_folders, props);
        if (app_profiler) app_profiler->flush_thread_stats();
      },
      options);

  // Reports the final counts, this time without the previous pass for comparison.
  update_scanned_files_and_folders_count(props, counter, nullptr);
  scanner_log().info("Scanned {} folders and files", counter.all());
  faulty_update();
  // Clears the flag on all remaining rows. An exception from the walk skips this, so the flags
  // then stay set.
  complete_folder_scan();
  scanner_log().info("{} new files and folders found in the scan", new_rows);
  last_pass_new_rows = new_rows;
}

}  // namespace tsg::agent
