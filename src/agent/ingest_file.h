// Per-file ingest: registers one scanned folder or file in the cloud service.
//
// A folder becomes a cloud folder record. A file is, in a fixed order, an old
// cloud file seen again (same path, or moved, by checksum), a part of a RED
// clip, a copy of a file on the remote storage, a new version of an earlier
// file, a sidecar (left for the sidecar module), a copy of an identical file,
// or a new asset with its ORIGINAL format, file set and file. Every creating
// cloud step goes through the progress journal of the agent's record type
// ("scanner"), so a crash or a retry resumes without duplicates.
//
// Entry points: the ingest pool calls handle_new_files() with a list of one
// row, and asks wait_for_previous_version_ingest() while it batches.
//
// Errors: FileIngestError is caught per file by handle_new_files (logged, the
// row stays transferring for a later pass). Database errors and unexpected
// errors leave handle_new_files and end the calling ingest thread.
//
// Threads: any number of ingest threads may call in at once, each with its own
// rows; the pool keeps rows that could join one asset on one thread. The
// cloud client (`agent.API`) and the databases are thread-safe; each thread
// uses its own journal recorder.
#pragma once

#include "exceptions.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tsg {
struct FileModel;
class TarnelAPI;
}  // namespace tsg

namespace tsg::agent {

class ScannerAgent;

// FileIngestError (exceptions.h): a file whose ingest must be tried again in a
// later pass (asset deleted, asset in the recycle bin, versions locked, ...).
using tsg::FileIngestError;

// The pool's handler: folders first, then files, then the collected sidecars.
void handle_new_files(ScannerAgent& agent, std::vector<FileModel>& new_files);
void handle_new_directories(ScannerAgent& agent, std::vector<FileModel>& new_files);

// True when a row one version below (same folder, name root and extension) is
// still transferring and not faulty: the row must wait.
bool wait_for_previous_version_ingest(ScannerAgent& agent, const FileModel& file);

}  // namespace tsg::agent
