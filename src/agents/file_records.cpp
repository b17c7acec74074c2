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

}  // namespace

HelperSeams& helper_seams() {
  static HelperSeams seams;
  return seams;
}

void remove_file_local_transcode_jobs(const std::string& directory_path, const std::string& filename,
                                      const std::string& error_message, const std::string& new_status) {
  auto rows = db.select<TranscodingJobModel>(kByPath, directory_path, filename);
  if (rows.empty()) return;
  std::set<std::string> scheduled;
  for (const auto& row : rows) {
    std::string job = row.tarnel_job_id ? row.tarnel_job_id->str() : "None";
    agent_log().info("{}:{}:{}:Transcoding job will be removed", row.asset_id.str(), row.file_id.str(), job);
    if (row.tarnel_job_id && scheduled.insert(job).second)
      schedule_job_status_update(directory_path, filename, job, new_status, error_message);
  }
  ExecuteAtomic tx(db, TranscodingJobModel::table(), "delete");
  tx.connection().execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\" " + kByPath, directory_path,
                          filename);
  tx.commit();
}

void remove_file_local_transfer_jobs(const std::string& directory_path, const std::string& filename,
                                     const std::optional<std::string>& error_message) {
  // Auto-upload rows: their cloud jobs are skipped before the rows go.
  auto uploads = db.select<FileUploadModel>(kByPath, directory_path, filename);
  if (uploads.empty()) return;
  for (const auto& row : uploads) {
    agent_log().info("{}:{}:{}:Transfer job will be removed", row.asset_id ? row.asset_id->str() : "None",
               row.remote_file_id ? row.remote_file_id->str() : "None",
               row.tarnel_job_id ? row.tarnel_job_id->str() : "None");
    if (row.tarnel_job_id)
      schedule_job_status_update(directory_path, filename, row.tarnel_job_id->str(), "SKIPPED",
                                 error_message.value_or("Local file record deleted"));
  }
  db.execute("DELETE FROM \"" + FileUploadModel::table().name + "\" " + kByPath, directory_path, filename);
}

void delete_related_file_records(const std::string& directory_path, const std::string& filename,
                                 const std::string& mount_point, bool repeat_ingest,
                                 const std::optional<std::string>& error_message) {
  auto del = [&](const TableInfo& table) {
    db.execute("DELETE FROM \"" + table.name + "\" " + kByPath, directory_path, filename);
  };
  if (!repeat_ingest) del(FileReIngestCountModel::table());
  del(ChecksumQueueModel::table());
  HelperSeams& seams = helper_seams();
  if (seams.delete_file_records) seams.delete_file_records(directory_path, filename);
  if (seams.drop_mediainfo_cache) seams.drop_mediainfo_cache(mount_point, directory_path, filename);
  del(HandleMissingFileQueueModel::table());
  remove_file_local_transcode_jobs(directory_path, filename, error_message.value_or("Local file record deleted"));
  remove_file_local_transfer_jobs(directory_path, filename, error_message);
  for (const auto& task : tasks::get_file_tasks(directory_path, filename))
    agent_log().info("{}:Task {} left in the queue with payload {}", task.key, task.name, task.payload.dump());
}

void delete_file_from_db(const std::string& directory_path, const std::string& filename,
                         const std::string& mount_point, bool repeat_ingest,
                         const std::optional<std::string>& error_message) {
  delete_related_file_records(directory_path, filename, mount_point, repeat_ingest, error_message);
  ExecuteAtomic tx(db_files, FileModel::table(), "delete");
  tx.connection().execute("DELETE FROM \"" + FileModel::table().name + "\" " + kByPath, directory_path, filename);
  tx.commit();
}

}  // namespace tsg::agent
