// Agent helpers: the collection mirror of a file record, the cloud records of
// a local file, the removal of a file from the ingest queue, the handling of
// files that went missing (with the missing-file cache of files_cache.db), and
// the format update after a MediaInfo run.
//
// Functions run on the agent's loop thread. Database failures throw
// tsg::DatabaseError; cloud failures throw tsg::APIException unless a function
// says it logs them; functions that talk to the cloud throw AgentException
// when `agent.API` is null.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::agent {

class Agent;

// ---- collection mirror ------------------------------------------------------------
// The queues themselves, the external ids and the system priorities are the
// collection mapper's (agents/collection_mapper/records.h, namespace mapper);
// these decide whether the agent's record is mirrored at all.
//
// Saves the record (unless told not to) and queues its collection-map request
// when mapping is on, the file may be mapped and it is not a directory-asset
// member while directory assets are on.
void request_collection_map(Agent& agent, FileModel& file, bool silent = false, bool save_file_model = true);
// The ids of the collections that mirror the file: its own collection ids and
// the local collection rows of its path's external id.
std::vector<std::string> get_file_map_collection_ids(Agent& agent, const FileModel& file_model);
// True for a folder record that is a mounted scan folder or contains one.
bool belongs_to_scan_directory_path(Agent& agent, const FileModel& file_model);
// Queues the deletion of the file's mirrored collections; a folder that is or
// holds a scan folder is only logged ("Manual collection deletion required").
void schedule_collection_deletion(Agent& agent, const FileModel& file_model);

// ---- cloud records of a local file ------------------------------------------------------
// Creates the cloud file of `new_file` in the file set; `full_path` defaults to
// the mount point joined with the record's folder and name. Throws
// std::invalid_argument for a record without an asset id.
nlohmann::json create_single_file(TarnelAPI& tarnel_api, const FileModel& new_file, const std::string& storage_id,
                                  const std::string& fileset_id, bool auto_generate_name,
                                  const std::string& mount_point,
                                  const std::optional<std::string>& full_path = std::nullopt,
                                  const std::optional<std::string>& file_status = std::nullopt,
                                  const std::optional<std::string>& version_id = std::nullopt);
// Registers `new_file` as another copy of the cloud file `old_file_json`
// (a new file set and file on this storage); false when its format is missing
// or deleted.
bool copy_tarnel_file(Agent& agent, const nlohmann::json& old_file_json, FileModel& new_file);
// Whether the cloud knows the file under its path; then its collection map is requested.
bool possibly_rediscovered_file(Agent& agent, FileModel& file);
// The folder record with the agent's client, storage and mount point.
bool create_folder(Agent& agent, FileModel& file, const nlohmann::json& options);

// ---- removal of a record -------------------------------------------------------------------
void delete_file_from_db(Agent& agent, const std::string& directory_path, const std::string& filename,
                         bool repeat_ingest = false, const std::optional<std::string>& error_message = std::nullopt);
// Clears the record's ingest flags (saved) and drops everything queued for it;
// the re-ingest counter stays with `keep_ingest_count`.
void remove_file_from_ingestion_queue(Agent& agent, FileModel& file_model, bool keep_ingest_count = false,
                                      const std::string& error_message = "File removed from ingest queue");

// ---- missing files -------------------------------------------------------------------------
// Marks each file missing in the cloud and deletes its record, in order;
// stops when the agent is interrupted or at the first file of an unmounted
// scan folder (that file and the rest are left for later).
void handle_missing_files(Agent& agent, std::vector<FileModel>& missing_files);
// Replaces the cache row of the file's folder, name and type (files_cache.db).
void cache_missing_file_data(const FileModel& missing_file);
// Deletes the cache rows created at least `days` days ago.
void expire_missing_files_data(int days = 30);
// `aggregate_identical_files` on and the path outside the aggregate ignore patterns.
bool should_aggregate_file(Agent& agent, const std::string& full_file_path);

// ---- metadata and formats ----------------------------------------------------------------
// The file's MediaInfo result (null: none or timed out); with a result the
// cloud format is updated (a cloud failure is logged).
nlohmann::json read_media_info_with_format_update(Agent& agent, FileModel& local_file);

}  // namespace tsg::agent
