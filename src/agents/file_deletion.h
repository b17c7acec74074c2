// Removal of a local file together with its database records, guarded so that
// only the very file the records describe is ever removed from disk.
#pragma once

#include "core/ignore_patterns.h"

#include <functional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::utils {
class ProgressRecorder;
}

namespace tsg::agent {

class Agent;

// Deletes the file `name` in `directory_path` (relative to `mount_point`) and
// its local records; true when the file was handled.
//
// Refused (false, nothing touched): a path that leaves the mount point, lies
// outside `scan_directories` or matches `scan_ignore_patterns` (whole path or a
// component); a record whose file id differs from `delete_file_id` while the
// cloud still has the record's own file.
//
// The file on disk is removed only in its safe form: a FILE record with
// `delete_file_id`, a regular file at the path (lstat: a symbolic link is not
// one and is never followed), the record's size and a modification time not
// after the record's. Otherwise, with `skip_deletion_allowed` the file stays
// and the records still go; without it the call answers false and nothing is
// touched.
//
// With a record: the journal, when given, records the start status of the
// file set deleter, then the record is marked transferring by the file set
// deleter (so a record never carries the mark without an open journal
// entry); after the removal its local records are deleted and the deletion of
// its collections (the callback's ids when given, else the record's own) is
// queued, through the agent helpers' collection-deletion seam when `agent` is
// given and the seam is set; the journal then records the finish status.
bool delete_file_with_database_entry(
    TarnelAPI* tarnel_api, const std::string& directory_path, const std::string& name,
    const std::string& delete_file_id, const std::string& mount_point, const std::vector<std::string>& scan_directories,
    const IgnorePatterns& scan_ignore_patterns, utils::ProgressRecorder* progress_recorder = nullptr,
    std::function<std::vector<std::string>(const FileModel&)> get_file_map_collection_ids_callback = {},
    bool skip_deletion_allowed = true, Agent* agent = nullptr);

}  // namespace tsg::agent
