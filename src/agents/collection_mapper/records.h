// The local side of the folder-to-collection mirror (main.db and files.db):
// collection external ids, the map-request and deletion queues, the
// CollectionModel rows of collections made for this storage, and the small
// queries the mapper and its queues use.
//
// Every write is its own transaction on one database; rows from many
// processes meet through the tables' unique keys. Database failures throw
// tsg::DatabaseError; nothing here talks to the cloud. Safe to call from any
// thread that has its own connections (the database layer's rule).
//
// The agent-level functions of the same names (agents/records.h) decide
// whether a record may be mapped at all; these only queue and record.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/datetime.h"

namespace tsg {
struct FileModel;
struct CollectionModel;
}  // namespace tsg

namespace tsg::agent::mapper {

// ---- identities -------------------------------------------------------------------------------
// The storage id, the root collection id and the folder's path under the mount
// point joined with "/"; leading separators of the later parts are removed and
// an empty part still adds a separator, so the root collection's external id
// is the storage id followed by one "/".
std::string get_collection_external_id(const std::string& storage_id,
                                       const std::optional<std::string>& root_collection_id = std::nullopt,
                                       const std::string& directory_path = "");
// Anything but a folder is mapped as content of its folder's collection.
bool is_mapped_as_collection_content(const FileModel& file);
// 0 for a folder at the top of the storage, its depth (separators of its
// directory path plus 1) for another folder, 10000 for a file.
long long get_collection_ingest_system_priority(const FileModel& file);

// ---- map requests -----------------------------------------------------------------------------
// Queues one map request. A FILE without an asset id is never queued. A
// request already queued for the same directory, name and type keeps its row;
// its priority is raised when lower than `priority`, and then takes `job_id`
// when one is given (as the bulk form does).
void request_collection_map(const FileModel& file, const std::optional<std::string>& job_id = std::nullopt,
                            int priority = 5);
// The same for many records: files with an asset id and all folders, in
// chunks of 100 (one lookup and one insert transaction per chunk).
void request_collection_map_bulk(const std::vector<FileModel>& files,
                                 const std::optional<std::string>& job_id = std::nullopt, int priority = 5);

// ---- deletions --------------------------------------------------------------------------------
// One DeleteCollectionModel row per collection id: the given ids, else the
// record's collection_id and previous_collection_id that are set. Answers the
// ids queued now (an id already queued for the record, or not a UUID, is not).
std::vector<std::string> schedule_collection_deletion(
    const FileModel& file, const std::optional<std::vector<std::string>>& collection_ids = std::nullopt);
// Deletes the deletion rows of the record's collection and asset while the
// record itself is still in files.db; otherwise logs "<path>:File not found"
// and the rows stay.
void delete_scheduled_collection_deletions(const FileModel& file);
// Logs "<id>:Collection had been already deleted" and deletes every deletion
// row of that collection (shared with the cloud helpers, which call it when
// they find a collection deleted).
void deleted_scheduled_collection_deletion(const std::string& collection_id);
// Forgets a collection: with `re_map`, queues map requests for every record
// mapped to it; deletes its CollectionModel row; every record mapped to it
// moves the id to previous_collection_id and clears collection_id and
// collection_created_at.
void remove_collection_map(const std::string& collection_id, bool re_map = false);
// Queues the unmap of objects that are in the folder's collection in the cloud
// but not on this storage, once per folder and collection.
void schedule_unmap_for_non_local_objects(const FileModel& folder, const std::optional<std::string>& job_id);

// ---- CollectionModel rows ------------------------------------------------------------------------
// Ids (dashed) of the local collection rows with that folder's external id.
std::vector<std::string> get_local_collections_by_external_id(const std::string& storage_id,
                                                              const std::optional<std::string>& root_collection_id,
                                                              const std::string& directory_path);
void create_or_update_collection_model(const std::string& collection_id, const std::optional<std::string>& parent_id,
                                       const std::string& external_id,
                                       const std::optional<std::string>& local_storage_id);
// The new row, or absent with "Collection record already exists <id>" when a
// row of that collection exists.
std::optional<CollectionModel> create_collection_model(const std::string& collection_id,
                                                       const std::optional<std::string>& parent_id,
                                                       const std::string& external_id,
                                                       const std::optional<std::string>& local_storage_id);
void delete_collection_model(const std::string& collection_id);
bool collection_model_exists(const std::string& collection_id);

// ---- queries ------------------------------------------------------------------------------------
// Every record mapped to the collection, read in pages of `limit` by id.
std::vector<FileModel> get_files_by_collection_id(const std::string& collection_id, int limit = 1000);
// The collection record's parent_id, its `parents` list and the chain of local
// parents of CollectionModel, each id once (dashed).
std::vector<std::string> unite_local_and_remote_parent_ids(const nlohmann::json& collection);
// Walks parent_id through CollectionModel from the collection's row until a
// row is missing or has none (a cycle ends the walk); the ids met, nearest first.
std::vector<std::string> query_collection_parent_ids(const std::string& collection_id);
// The folder record that holds `file` (type DIRECTORY at the file's directory
// path), absent for a file at the top of the storage or when not recorded.
std::optional<FileModel> query_file_parent_folder(const FileModel& file);
// Records directly inside the folder of that type, read in pages of `limit` by id.
std::vector<FileModel> query_file_children_files(const FileModel& folder, const std::string& file_type = "DIRECTORY",
                                                 int limit = 1000, bool must_have_asset_id = false);
// Mapped (collection_id and collection_created_at set) less than `seconds`
// before `now`, on the whole elapsed time.
bool is_recently_mapped_to_collection(const FileModel& folder, int seconds = 4, DateTime now = utc_now());
// True when other records of the asset in the file's folder are mapped to the
// collection (or to none), logging them.
bool has_files_of_same_collection_and_asset(const FileModel& file, const std::string& collection_id,
                                            const std::string& asset_id, int limit = 20);

}  // namespace tsg::agent::mapper
