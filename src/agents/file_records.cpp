// Removal of a file's local records: queue rows, journal, caches, transcoding
// and transfer jobs, and the file rows themselves.
#include "agents/helpers.h"

#include "cloud/job_status_task.h"
#include "db/base_task.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <fmt/format.h>

#include <set>

namespace tsg::agent {

namespace {

const std::string kByPath = "WHERE \"directory_path\" = ? AND \"filename\" = ?";

std::string delete_by_path_sql(const TableInfo& table) { return "DELETE FROM \"" + table.name + "\" " + kByPath; }

// Logs the file's transcoding jobs and schedules the status update of each
// cloud job once; whether the file has any.
bool end_file_transcode_jobs(const std::string& directory_path, const std::string& filename,
                             const std::string& error_message, const std::string& new_status) {
  auto rows = db.select<TranscodingJobModel>(kByPath, directory_path, filename);
  if (rows.empty()) return false;
  std::set<std::string> scheduled;
  for (const auto& row : rows) {
    std::string job = row.tarnel_job_id ? row.tarnel_job_id->str() : "None";
    agent_log().info("{}:{}:{}:Transcoding job will be removed", row.asset_id.str(), row.file_id.str(), job);
    if (row.tarnel_job_id && scheduled.insert(job).second)
      schedule_job_status_update(directory_path, filename, job, new_status, error_message);
  }
  return true;
}

void delete_file_transcode_rows(const std::string& directory_path, const std::string& filename) {
  ExecuteAtomic tx(db, TranscodingJobModel::table(), "delete");
  tx.connection().execute_cached(delete_by_path_sql(TranscodingJobModel::table()), directory_path, filename);
  tx.commit();
}

// Auto-upload rows: logs them and schedules SKIPPED for each cloud job before
// the rows go; whether the file has any.
bool skip_file_transfer_jobs(const std::string& directory_path, const std::string& filename,
                             const std::optional<std::string>& error_message) {
  auto uploads = db.select<FileUploadModel>(kByPath, directory_path, filename);
  if (uploads.empty()) return false;
  for (const auto& row : uploads) {
    agent_log().info("{}:{}:{}:Transfer job will be removed", row.asset_id ? row.asset_id->str() : "None",
                     row.remote_file_id ? row.remote_file_id->str() : "None",
                     row.tarnel_job_id ? row.tarnel_job_id->str() : "None");
    if (row.tarnel_job_id)
      schedule_job_status_update(directory_path, filename, row.tarnel_job_id->str(), "SKIPPED",
                                 error_message.value_or("Local file record deleted"));
  }
  return true;
}

}  // namespace

HelperSeams& helper_seams() {
  static HelperSeams seams;
  return seams;
}

void remove_file_local_transcode_jobs(const std::string& directory_path, const std::string& filename,
                                      const std::string& error_message, const std::string& new_status) {
  if (end_file_transcode_jobs(directory_path, filename, error_message, new_status))
    delete_file_transcode_rows(directory_path, filename);
}

void remove_file_local_transfer_jobs(const std::string& directory_path, const std::string& filename,
                                     const std::optional<std::string>& error_message) {
  if (skip_file_transfer_jobs(directory_path, filename, error_message))
    db.execute_cached(delete_by_path_sql(FileUploadModel::table()), directory_path, filename);
}

// The deletes of main.db run in two transactions, one on each side of the
// journal and cache entries (other databases). The job-status tasks of the
// transcoding and upload rows are written, each in its own transaction, before
// the transaction that deletes those rows.
void delete_related_file_records(const std::string& directory_path, const std::string& filename,
                                 const std::string& mount_point, bool repeat_ingest,
                                 const std::optional<std::string>& error_message) {
  {
    auto tx = db.transaction();
    if (!repeat_ingest)
      tx.connection().execute_cached(delete_by_path_sql(FileReIngestCountModel::table()), directory_path, filename);
    tx.connection().execute_cached(delete_by_path_sql(ChecksumQueueModel::table()), directory_path, filename);
    tx.commit();
  }
  HelperSeams& seams = helper_seams();
  if (seams.delete_file_records) seams.delete_file_records(directory_path, filename);
  if (seams.drop_mediainfo_cache) seams.drop_mediainfo_cache(mount_point, directory_path, filename);
  const bool transcodes =
      end_file_transcode_jobs(directory_path, filename, error_message.value_or("Local file record deleted"), "SKIPPED");
  const bool uploads = skip_file_transfer_jobs(directory_path, filename, error_message);
  {
    auto tx = db.transaction();
    tx.connection().execute_cached(delete_by_path_sql(HandleMissingFileQueueModel::table()), directory_path,
                                   filename);
    if (transcodes) delete_file_transcode_rows(directory_path, filename);
    if (uploads)
      tx.connection().execute_cached(delete_by_path_sql(FileUploadModel::table()), directory_path, filename);
    tx.commit();
  }
  for (const auto& task : tasks::get_file_tasks(directory_path, filename))
    agent_log().info("{}:Task {} left in the queue with payload {}", task.key, task.name, task.payload.dump());
}

void delete_file_from_db(const std::string& directory_path, const std::string& filename,
                         const std::string& mount_point, bool repeat_ingest,
                         const std::optional<std::string>& error_message) {
  delete_related_file_records(directory_path, filename, mount_point, repeat_ingest, error_message);
  ExecuteAtomic tx(db_files, FileModel::table(), "delete");
  tx.connection().execute_cached(delete_by_path_sql(FileModel::table()), directory_path, filename);
  tx.commit();
}

}  // namespace tsg::agent
