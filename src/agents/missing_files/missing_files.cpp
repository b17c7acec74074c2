// Taking a file out of the ingest queue, the handling of files that went
// missing, and the missing-file cache of files_cache.db.
#include "agents/records.h"

#include "agents/agent.h"
#include "agents/helpers.h"

#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/file.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/datetime.h"

#include <chrono>

namespace tsg::agent {

namespace {


// Takes files out of the local ingest bookkeeping and settles files reported as missing. A missing
// file is first marked in the cloud, then its facts are copied to a cache table in another
// database, and only then is its row deleted. Cached facts are kept per path and file type until
// they expire by age. The condition below is shared by several deletes and binds the directory
// path first, the filename second.
const std::string kMissingByPath = "WHERE \"directory_path\" = ? AND \"filename\" = ?";

// The cached facts of a file record (the cache fields of MissingFileCacheModel).
MissingFileCacheModel cache_row_of(const FileModel& file) {
  MissingFileCacheModel row;
  row.directory_path = file.directory_path;
  row.filename = file.filename;
  row.file_type = file.file_type;
  row.file_extension = file.file_extension;
  row.name_root = file.name_root;
  row.subtitle = file.subtitle;
  row.sidecar_metadata = file.sidecar_metadata;
  row.sidecar_metadata_view_updated = file.sidecar_metadata_view_updated;
  row.size = file.size;
  row.modification_date = file.modification_date;
  row.checksum = file.checksum;
  row.local_file_id = file.local_file_id;
  row.local_file_set_id = file.local_file_set_id;
  row.asset_id = file.asset_id;
  row.version_id = file.version_id;
  row.version_number = file.version_number;
  row.format_id = file.format_id;
  row.component_ids = file.component_ids;
  // This is the time of caching, not a date of the file; expire_missing_files_data measures the
  // age from it.
  row.created_at = utc_now();
  return row;
}

}  // namespace

void delete_file_from_db(Agent& agent, const std::string& directory_path, const std::string& filename,
                         bool repeat_ingest, const std::optional<std::string>& error_message) {
  delete_file_from_db(directory_path, filename, agent.mount_point, repeat_ingest, error_message);
}

// Saves the row with its transfer, growing and checksum flags cleared before it removes the queue
// entries and jobs of the path. The row itself is kept here.
void remove_file_from_ingestion_queue(Agent& agent, FileModel& file_model, bool keep_ingest_count,
                                      const std::string& error_message) {
  (void)agent;
  file_model.transferring = false;
  file_model.transferring_agent_name.reset();
  file_model.growing = false;
  file_model.checksuming = false;
  db_files.atomic_save(file_model);
  const std::string& directory_path = file_model.directory_path;
  const std::string& filename = file_model.filename;
  db.execute("DELETE FROM \"" + ChecksumQueueModel::table().name + "\" " + kMissingByPath, directory_path, filename);
  // Keeping the count lets a caller that repeats an ingest go on counting instead of starting
  // again from zero.
  if (!keep_ingest_count)
    db.execute("DELETE FROM \"" + FileReIngestCountModel::table().name + "\" " + kMissingByPath, directory_path, filename);
  auto& seams = helper_seams();
  if (seams.delete_file_records) seams.delete_file_records(directory_path, filename);
  if (seams.drop_mediainfo_cache) seams.drop_mediainfo_cache(agent.mount_point, directory_path, filename);
  remove_file_local_transcode_jobs(directory_path, filename, error_message);
  remove_file_local_transfer_jobs(directory_path, filename, error_message);
}

// Works through the batch in order and may return early, leaving the remaining rows untouched for
// another call.
void handle_missing_files(Agent& agent, std::vector<FileModel>& missing_files) {
  for (auto& file : missing_files) {
    const std::string path = file.full_path_from_storage_root();
    agent_log().info("{}:start handle missing files", path);
    if (agent.agent_interrupted()) return;
    // The rest of the batch waits until the scan folder is mounted again.
    if (agent.belongs_to_unmounted_scan_directory(file.full_path())) return;
    // An exported file is dropped locally without any cloud call and without a cache entry.
    if (file.exported) {
      agent_log().info("{}:exported file", path);
      delete_file_from_db(agent, file.directory_path, file.filename, false, "File is missing");
      continue;
    }
    TarnelAPI& api = api_of(agent);
    // A cloud that did not take the mark (an outage, a refusal other than
    // "no such file") keeps the row, so a later pass marks the file again;
    // deleting it here would leave the cloud file CLOSED for good.
    int failed_status = 0;
    // A 404 means the cloud has no such file to mark, so the local clean-up goes ahead as after a
    // success.
    if (!tarnel::mark_file_missing(api, file, agent.local_storage_id, &failed_status) && failed_status != 404) {
      agent_log().warning("{}:file not marked as missing in the cloud, kept for a later pass", path);
      continue;
    }
    if (agent.archive_scanned_files) tarnel::handle_missing_file_archive_status(api, file);
    tarnel::clean_previous_transcode_job(api, file);
    // A row with neither an asset nor a checksum is not worth caching and is simply deleted.
    if (file.asset_id || file.checksum) cache_missing_file_data(file);
    // The collections are looked up while the row still exists, but their deletion is scheduled
    // only once it is gone.
    const bool mirrored = !get_file_map_collection_ids(agent, file).empty();
    delete_file_from_db(agent, file.directory_path, file.filename, false, "File marked as missing");
    if (mirrored) schedule_collection_deletion(agent, file);
  }
}

void cache_missing_file_data(const FileModel& missing_file) {
  MissingFileCacheModel row = cache_row_of(missing_file);
  try {
    ExecuteAtomic tx(db_files_cache, MissingFileCacheModel::table(), "replace");
    // The old entry is deleted and the new one inserted in one transaction, so a file that goes
    // missing twice has just its latest facts.
    tx.connection().execute("DELETE FROM \"" + MissingFileCacheModel::table().name + "\" " + kMissingByPath +
                                " AND \"file_type\" = ?",
                            row.directory_path, row.filename, row.file_type);
    insert_row(tx.connection(), row);
    tx.commit();
  } catch (const IntegrityError& e) {
    // The cache is optional for the caller: a constraint conflict is logged and the file's
    // handling goes on, while other errors are passed up.
    agent_log().debug("{}:missing file cache not updated: {}", missing_file.full_path_from_storage_root(), e.what());
  }
}

// The limit is inclusive: with 7 days, a row cached exactly 7 days ago is deleted, and with 0 days
// everything cached up to now goes.
void expire_missing_files_data(int days) {
  DateTime limit = utc_now() - std::chrono::days(days);
  ExecuteAtomic tx(db_files_cache, MissingFileCacheModel::table(), "delete");
  // Stored date-times are UTC text in one fixed layout, so text order is time order.
  tx.connection().execute("DELETE FROM \"" + MissingFileCacheModel::table().name + "\" WHERE \"created_at\" <= ?",
                          format_datetime(limit));
  tx.commit();
}

// An empty match result means that no ignore pattern applies, so the file may be aggregated.
bool should_aggregate_file(Agent& agent, const std::string& full_file_path) {
  if (!agent.aggregate_identical_files) return false;
  return matches_aggregate_ignore_patterns(agent, nullptr, full_file_path).empty();
}

}  // namespace tsg::agent
