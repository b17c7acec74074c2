// The checksum queue of the file worker: rows of ChecksumQueueModel (main.db),
// one per file waiting for its checksum.
#pragma once

#include <vector>

namespace tsg {
struct FileModel;
}  // namespace tsg

namespace tsg::agent {

class Agent;

// Queues the files for their checksum, in batches of batch_size / 6 rows, each
// batch in one transaction. A row's priority is `priority` when non-zero,
// else the file's ingest priority, else 5. Files already queued keep their
// row ("Checksum calculation already scheduled for <path>").
void schedule_checksum_calculation(const std::vector<FileModel>& files, int priority = 0, int batch_size = 999);

// schedule_checksum_calculation when `enable_checksum_calculation` is on.
void schedule_checksum_calculation_if_enabled(Agent& agent, const std::vector<FileModel>& files, int priority = 0);

}  // namespace tsg::agent
