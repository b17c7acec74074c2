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

#include "core/exceptions.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
struct FileModel;
class TarnelAPI;
}  // namespace tsg

namespace tsg::agent {

class ScannerAgent;

// FileIngestError (core/exceptions.h): a file whose ingest must be tried again in a
// later pass (asset deleted, asset in the recycle bin, versions locked, ...).
using tsg::FileIngestError;

// The pool's handler: folders first, then files, then the collected sidecars.
void handle_new_files(ScannerAgent& agent, std::vector<FileModel>& new_files);
void handle_new_directories(ScannerAgent& agent, std::vector<FileModel>& new_files);

// True when a row one version below (same folder, name root and extension) is
// still transferring and not faulty: the row must wait.
bool wait_for_previous_version_ingest(ScannerAgent& agent, const FileModel& file);

// ---- the steps of the per-file decision; each is true when it dealt with the row ----
bool is_faulty_file(ScannerAgent& agent, FileModel& file);
bool possibly_rediscovered(ScannerAgent& agent, FileModel& file);
bool rediscovered_by_checksum_and_filename(ScannerAgent& agent, FileModel& file);
bool close_new_file_inside_edit_proxy_folders(ScannerAgent& agent, FileModel& file);
bool aggregate_with_matching_remote_storage_file(ScannerAgent& agent, FileModel& file);
// The remote storage's cloud file at the relative path, or null.
nlohmann::json remote_storage_match_found(TarnelAPI& tarnel_api, const std::string& file_relative_path,
                                          const std::string& remote_storage_id,
                                          const std::string& remote_storage_method, const std::string& remote_path,
                                          const std::string& file_type = "FILE");
// Asset ids of earlier versions: (available, busy).
std::pair<std::set<std::string>, std::set<std::string>> get_file_related_asset_ids(ScannerAgent& agent,
                                                                                   const FileModel& file);
bool create_new_asset_version(ScannerAgent& agent, FileModel& file, const std::set<std::string>& available_asset_ids,
                              const std::set<std::string>& busy_asset_ids);
// Throws FileIngestError while the row has retries left; returns to let the
// caller go on once they are used up.
void handle_asset_version_lock_exception(ScannerAgent& agent, const FileModel& file, double lock_sleep_time = 1);
bool aggregate_with_matching_version_file(ScannerAgent& agent, FileModel& file);

// ---- registration ----
// A new asset (or the given one, `asset` a map) with its format, file set and
// file; false after a cloud error (logged "Asset was not created!").
bool register_asset(ScannerAgent& agent, FileModel& new_file, const nlohmann::json* asset = nullptr);
// The format, file set and file of the row's asset; cloud errors are raised.
void create_new_format_and_files(ScannerAgent& agent, FileModel& new_file, const std::string& format_name = "ORIGINAL");
// The row joins the previous row's asset with a new format; false after a cloud error.
bool add_to_previous_asset(ScannerAgent& agent, const FileModel& previous_file, FileModel& new_file,
                           const std::string& format_name);

// Pause of the version-lock rule (tests replace it).
extern std::function<void(double seconds)> ingest_sleeper;

}  // namespace tsg::agent
