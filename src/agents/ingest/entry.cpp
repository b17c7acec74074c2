// The ingest worker's process entry: the pass with the per-file ingest as its
// handler.
#include "agents/ingest/ingest_file.h"
#include "agents/ingest/ingest_worker.h"
#include "agents/scanner/scanner.h"

namespace tsg::agent {

void use_per_file_ingest(IngestWorker& worker) {
  ScannerAgent& agent = worker.agent;
  worker.new_files_handler = [&agent](std::vector<FileModel>& files) { handle_new_files(agent, files); };
  worker.wait_for_previous_version_ingest = [&agent](const FileModel& file) {
    return wait_for_previous_version_ingest(agent, file);
  };
}

}  // namespace tsg::agent
