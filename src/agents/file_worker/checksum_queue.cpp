// Queueing files for their checksum.
#include "agents/file_worker/checksum_queue.h"

#include "agents/agent.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <algorithm>

namespace tsg::agent {

namespace {


// Copies the size and dates as the file record has them now. The checksum thread later compares
// this snapshot with the disk to decide whether the file has come to rest.
ChecksumQueueModel queue_row(const FileModel& file, int priority) {
  ChecksumQueueModel row;
  row.directory_path = file.directory_path;
  row.filename = file.filename;
  row.size = file.size;
  row.modification_date = file.modification_date;
  row.modification_date_update_time = file.modification_date_update_time;
  if (priority != 0)
    row.priority = priority;
  else
    row.priority = file.ingest_priority != 0 ? file.ingest_priority : 5;
  return row;
}

void log_already_scheduled(const ChecksumQueueModel& row) {
  agent_log().info("Checksum calculation already scheduled for {}", row.full_path_from_storage_root());
}

}  // namespace

void schedule_checksum_calculation(const std::vector<FileModel>& files, int priority, int batch_size) {
  // The default 999 gives 166 rows a batch, so 400 files go in as 166, 166 and 68. The lower bound
  // of 1 matters for a batch_size under 6, where the division gives 0 and the loop would not
  // advance.
  const std::size_t batch = static_cast<std::size_t>(std::max(1, batch_size / 6));
  for (std::size_t start = 0; start < files.size(); start += batch) {
    std::size_t end = std::min(files.size(), start + batch);
    std::vector<ChecksumQueueModel> rows;
    rows.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) rows.push_back(queue_row(files[i], priority));
    // The flags run parallel to the rows: a false at index i means that row i was not inserted,
    // which the loop below logs.
    const auto inserted = atomic_insert_new_rows(db, rows);
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (!inserted[i]) log_already_scheduled(rows[i]);
  }
}

// With the setting off nothing is queued and nothing is logged. The batch size stays at its
// default here.
void schedule_checksum_calculation_if_enabled(Agent& agent, const std::vector<FileModel>& files, int priority) {
  if (agent.config->enable_checksum_calculation) schedule_checksum_calculation(files, priority);
}

}  // namespace tsg::agent
