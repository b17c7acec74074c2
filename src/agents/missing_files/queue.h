// The missing-files queue (HandleMissingFileQueueModel rows of main.db): the
// identities of files and folders whose files are gone, waiting for the
// missing-files worker. A DIRECTORY entry stands for the folder and
// everything below it.
//
// Every write is one short transaction of main.db. Database failures throw
// tsg::DatabaseError.
#pragma once

#include "agents/scanner/file_scanner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
struct FileModel;
class SqliteExtDatabaseWrapper;
using Database = SqliteExtDatabaseWrapper;
extern Database db;
}  // namespace tsg

namespace tsg::agent {

// Depth of a row in the folder mirror: a folder at the mount point 0, one
// inside "a" 1, inside "a/b" 2, ...; any file 10000.
int64_t collection_depth(const scan::FileIdentity& row);

// Queues the rows and returns the number of entries added. Folders and other
// rows are queued as two groups, folders up to `dir_limit` minus the folders
// already queued, the others up to `limit` minus the others already queued.
// Without `force` a group stops once more than its limit were added (checked
// before each chunk of 100, so it may pass the limit by up to one chunk).
// Entries that exist already are skipped.
int64_t schedule_missing_files_handling(const std::vector<scan::FileIdentity>& files, bool force = true,
                                        int64_t limit = 500, int64_t dir_limit = 100, Database& database = db);
int64_t schedule_missing_files_handling(const std::vector<FileModel>& files, bool force = true, int64_t limit = 500,
                                        int64_t dir_limit = 100, Database& database = db);

// One group of schedule_missing_files_handling, shallow folders first.
int64_t schedule_missing_files_handling_target(std::vector<scan::FileIdentity> files, bool force, int64_t limit,
                                               Database& database = db);

// Deletes the entries of that folder and name, of any type.
void remove_from_handle_missing_files_queue(const std::string& directory_path, const std::string& filename,
                                            Database& database = db);
// The same for each of `rows` (by folder and name), in one transaction.
void remove_from_handle_missing_files_queue(const std::vector<scan::FileIdentity>& rows, Database& database = db);

// Entries of a type, or not of a type, or all.
int64_t get_handle_missing_files_queue_size(const std::optional<std::string>& file_type = std::nullopt,
                                            const std::optional<std::string>& exclude_file_type = std::nullopt,
                                            Database& database = db);

// Every entry as a row identity, read in pages of `chunk_size` by id.
std::vector<scan::FileIdentity> get_all_unhandled_missing_files(int64_t chunk_size = 5000, Database& database = db);

}  // namespace tsg::agent
