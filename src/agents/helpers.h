// Agent helpers: access rules, ACLs on created objects, the hand-over to local
// transcoding, the closed-file check, the re-ingest counter, transfers left
// open, folder-name tags and the purges of the local queues after the ignore
// patterns or the scan folders changed.
//
// Every function takes the agent it works for and runs on the agent's loop
// thread. Database failures throw tsg::DatabaseError; cloud failures throw
// tsg::APIException except where a function says it logs them. Functions that
// talk to the cloud use `agent.API` and throw AgentException when it is null.
//
// Functions of modules built later are reached through HelperSeams (below):
// an unset seam does the documented fallback.
#pragma once

#include "cloud/job_status_task.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
struct FileModel;
struct ChecksumQueueModel;
}  // namespace tsg

namespace tsg::agent {

class Agent;
class LucidLinkClient;

// The shared-cache toggles of this module.
inline const char* const REMOVE_IGNORED_FILES_FROM_TRANSCODE_QUEUE = "remove_ignored_files_from_transcode_queue";
// The five queues that refresh themselves after a change of scope.
const std::vector<std::string>& local_queue_names();  // transcode, file_upload, growing, checksum, ingest

// The cloud objects of a RED clip (null members: not found).
struct RedObjects {
  nlohmann::json asset;
  nlohmann::json format;
  nlohmann::json file_set;
};

// One MediaInfo run of a file: the result (null: none) or the text of the
// time-out that stopped it.
struct MediaInfoRun {
  nlohmann::json media_info;
  std::optional<std::string> timeout_error;
};

// What the cloud format of a scanned file is updated from.
struct FormatUpdate {
  std::string file_path;  // the file's absolute path
  std::string asset_id;
  std::string format_id;
  std::optional<std::string> file_set_id;
  nlohmann::json media_info;
  bool additional_metadata_extraction = true;
  std::vector<std::string> image_extensions_override;
  std::vector<std::string> video_extensions_override;
  std::vector<std::string> audio_extensions_override;
  long long extract_mediainfo_timeout = 60;
};

// Seams to the modules that fill them. Process-wide; set before agents run.
// Every agent process runs install_agent_helper_hooks, which fills the slots of
// the agent helpers' own modules (install_journal_and_cloud_helper_seams with
// install_sidecar_helper_seams); install_transcoding_queue_seams and
// install_metadata_stage_seams fill the transcoding slots. The slot comments
// say which module fills each one, or will once it is built, and which ones
// the unit tests swap (their fixtures reset the whole table).
struct HelperSeams {
  // Progress journal: whether the file is marked faulty (unset: false); mark
  // it as past its retry limit for a record type (unset: logged only);
  // delete its journal records and faulty-file mark (unset: nothing).
  // All three filled from the progress journal by
  // install_journal_and_cloud_helper_seams; tests swap file_reached_retry_limit.
  std::function<bool(const FileModel& file)> is_faulty_file;
  std::function<void(const FileModel& file, const std::string& record_type)> file_reached_retry_limit;
  std::function<void(const std::string& directory_path, const std::string& filename)> delete_file_records;
  // MediaInfo cache: drop the file's entry (unset: nothing).
  // Filled from the MediaInfo cache by install_journal_and_cloud_helper_seams.
  std::function<void(const std::string& mount_point, const std::string& directory_path, const std::string& filename)>
      drop_mediainfo_cache;
  // Sidecar files: whether the file is a sidecar not yet handled (unset: false).
  // Filled by the sidecar-file matching (install_sidecar_helper_seams).
  std::function<bool(Agent& agent, const FileModel& file)> is_unprocessed_sidecar_file;
  // Cloud object helpers: apply the agent's ACL template and access group to
  // an object (unset: nothing); set a cloud job's status (unset: the job is
  // patched with `status` and `error_message`).
  // apply_required_acls_to_object: filled from the cloud ACL helpers by
  // install_journal_and_cloud_helper_seams; tests swap it. update_job_status:
  // nothing fills it yet; the cloud job helpers' status setters will; tests
  // swap it.
  std::function<void(Agent& agent, const std::string& object_type, const std::string& object_id,
                      const std::vector<std::string>& permissions, const nlohmann::json& log_context)>
      apply_required_acls_to_object;
  std::function<void(Agent& agent, const std::string& job_id, const std::string& status,
                     const std::string& error_message)>
      update_job_status;
  // Cloud file matching: the file's cloud record on this storage, null when
  // none (unset: read by storage and path).
  // Filled from the cloud file matching by install_journal_and_cloud_helper_seams.
  std::function<nlohmann::json(Agent& agent, const FileModel& file)> get_local_storage_file;
  // Records and collections: whether a folder record is or holds a mounted
  // scan folder (unset: false); take a file out of the ingest queue with an
  // error message (unset: its local records are deleted, keeping the row).
  // Both filled from the agent helpers' record and collection functions by
  // install_journal_and_cloud_helper_seams.
  std::function<bool(Agent& agent, const FileModel& file)> belongs_to_scan_directory_path;
  std::function<void(Agent& agent, FileModel& file, const std::string& error_message)> remove_file_from_ingestion_queue;
  // RED clips: whether the file is a RED metadata or thumbnail sidecar by name
  // and size (unset: by name only); the clip's cloud asset, format and file
  // set (unset: none found); whether the folder holds a RED file of the root
  // (unset: false).
  // is_red_sidecar_file: filled from the metadata readers' RED metadata and
  // thumbnail tests (install_journal_and_cloud_helper_seams). The other two are
  // filled by the RED-clip lookup of the sidecar-file matching
  // (install_sidecar_helper_seams).
  std::function<bool(Agent& agent, const FileModel& file)> is_red_sidecar_file;
  std::function<RedObjects(Agent& agent, const FileModel& file, const std::string& root,
                           const std::optional<std::string>& asset_id, const std::optional<std::string>& format_id,
                           bool skip_format, bool skip_fileset)>
      get_related_red_tarnel_objects;
  std::function<bool(const std::string& directory_path, const std::string& root)> get_any_related_red_file;
  // Metadata extraction: the file's metadata map for a new format (unset: no components).
  // Filled from the metadata extraction (install_journal_and_cloud_helper_seams).
  std::function<nlohmann::json(Agent& agent, const FileModel& file)> extract_metadata;
  // Transcoding queue: whether the transcoder of a local job was removed from
  // the storage (unset: false); whether the file's existing local jobs for a
  // transcoder were raised to `priority` instead of queueing a new one
  // (unset: false).
  // Both filled by the transcoding queue (install_transcoding_queue_seams).
  std::function<bool(Agent& agent, const nlohmann::json& transcoding_job)> is_transcoder_removed;
  std::function<bool(Agent& agent, const nlohmann::json& transcoder, const FileModel& local_file,
                     const std::optional<std::string>& job_id, int priority, bool requested_from_tarnel)>
      existing_transcoding_jobs_priority_raised;
  // Transcoder selection: hand a file to local transcoding (unset: AgentException).
  // Filled by the metadata stage's transcoder selection (install_metadata_stage_seams).
  std::function<void(Agent& agent, FileModel& file, const nlohmann::json& media_info,
                     const std::optional<std::string>& job_id, int priority, bool requested_from_tarnel)>
      queue_transcoding;
  // Collection-map queues: queue the file's map request; queue the deletion of
  // the given collections of a file and answer the ids queued. Unset (as in
  // the running gateway) they are the collection mapper's queues
  // (mapper::request_collection_map, mapper::schedule_collection_deletion);
  // tests swap them.
  std::function<void(Agent& agent, FileModel& file)> queue_collection_map_request;
  std::function<std::vector<std::string>(Agent& agent, const FileModel& file,
                                         const std::vector<std::string>& collection_ids)>
      queue_collection_deletion;
  // Metadata extraction: run MediaInfo on the file with its time-out, without
  // reading data when `no_data_read_during_scan` is on (unset: no result);
  // update the file's cloud format from a MediaInfo result (unset: nothing).
  // get_media_info_with_timeout: filled from the MediaInfo reader by
  // install_journal_and_cloud_helper_seams; tests swap it. update_format:
  // filled with the transcoder helpers' format update by the same; tests
  // swap it.
  std::function<MediaInfoRun(Agent& agent, const FileModel& file)> get_media_info_with_timeout;
  std::function<void(Agent& agent, const FormatUpdate& update)> update_format;
  // LucidLink: a client of the instance at `url` (unset: a client that only
  // holds its URL and mount point); ask each client for its mount point, true
  // when one was found (unset: false).
  // Filled by install_lucidlink_client (agents/lucidlink.h); tests swap
  // get_lucidlink_mountpoints.
  std::function<std::shared_ptr<LucidLinkClient>(const std::string& url)> make_lucidlink_client;
  std::function<bool(std::vector<std::shared_ptr<LucidLinkClient>>& clients)> get_lucidlink_mountpoints;
};
HelperSeams& helper_seams();

// Fills the agent base's seams with this module (ignore patterns and the
// scope-change toggles).
void install_agent_helper_hooks();
// Fills the helper seams of the progress journal and of the cloud-object
// helpers (part of install_agent_helper_hooks).
void install_journal_and_cloud_helper_seams();

// ---- ignore patterns of the agent's five sets --------------------------------
// The matching objects (whole path and components) of the given absolute
// path, else of the record's path under the mount point.
std::vector<std::string> matches_scan_ignore_patterns(Agent& agent, const FileModel* file_model = nullptr,
                                                      const std::optional<std::string>& full_file_path = std::nullopt);
std::vector<std::string> matches_transcode_ignore_patterns(
    Agent& agent, const FileModel* file_model = nullptr, const std::optional<std::string>& full_file_path = std::nullopt);
std::vector<std::string> matches_auto_version_ignore_patterns(
    Agent& agent, const FileModel* file_model = nullptr, const std::optional<std::string>& full_file_path = std::nullopt);
std::vector<std::string> matches_aggregate_ignore_patterns(
    Agent& agent, const FileModel* file_model = nullptr, const std::optional<std::string>& full_file_path = std::nullopt);
// Throws std::invalid_argument "Function arguments are missing" without a record or path.
bool matches_upload_ignore_patterns(Agent& agent, const FileModel* file_model = nullptr,
                                    const std::optional<std::string>& full_file_path = std::nullopt);

// ---- access and ACLs -----------------------------------------------------------
std::string get_mount_absolute_path(const Agent& agent, const std::string& directory_path, const std::string& filename);
std::string get_mount_absolute_path(const std::string& mount_point, const std::string& directory_path,
                                    const std::string& filename);
// A cloud file's `directory_path` and `original_name` under the mount point.
std::string get_mount_absolute_file_path(const Agent& agent, const nlohmann::json& file);
// Whether `path` is a scan folder or lies below one of the mounted scan folders.
bool inside_scan_directories(Agent& agent, const std::string& absolute_path);
bool inside_edit_proxy_folders(Agent& agent, const FileModel* file_record = nullptr,
                               const std::optional<std::string>& file_full_path = std::nullopt);
bool can_access_file_path_for_upload(Agent& agent, const std::string& full_path, const std::string& asset_id,
                                     const std::string& local_file_id);
// (allowed, reason); `directory_path` is relative to the mount point.
std::pair<bool, std::optional<std::string>> can_access_file_path_for_transcode(Agent& agent, const std::string& filename,
                                                                               const std::string& directory_path,
                                                                               bool check_ignore_patterns = true);
bool can_map_file_to_collection(Agent& agent, const FileModel& file, bool silent = false);
void apply_required_acls_to_asset(Agent& agent, const std::optional<std::string>& asset_id,
                                  const nlohmann::json& log_context = nullptr);
void apply_required_acls_to_collection(Agent& agent, const std::optional<std::string>& collection_id,
                                       const nlohmann::json& log_context = nullptr);

// ---- local transcoding ------------------------------------------------------------
// The transcoding-queue helpers with the agent's transcoders, cloud client and storage.
bool is_transcoder_removed(Agent& agent, const nlohmann::json& transcoding_job);
bool existing_transcoding_jobs_priority_raised(Agent& agent, const nlohmann::json& transcoder,
                                               const FileModel& local_file, const std::optional<std::string>& job_id,
                                               int priority, bool requested_from_tarnel);
void queue_transcoding_job(Agent& agent, FileModel& local_file, const nlohmann::json& media_info,
                           const std::optional<std::string>& job_id = std::nullopt, int priority = 5,
                           bool requested_from_tarnel = false);
// Free bytes of the system's temporary folder; throws std::filesystem::filesystem_error.
using FreeSpaceReader = std::function<unsigned long long()>;
inline constexpr unsigned long long LOCAL_TRANSCODE_MIN_FREE_SPACE = 104857600;
bool validate_local_transcode(Agent& agent, const FreeSpaceReader& free_space = {});

// ---- local records of a file ----------------------------------------------------------
// Schedules an UpdateJobStatusTask row (main.db) for the "default" worker.
using tasks::schedule_job_status_update;
// Logs and deletes the file's auto-upload rows, scheduling "SKIPPED" for each
// cloud job with `error_message` ("Local file record deleted" when absent).
void remove_file_local_transfer_jobs(const std::string& directory_path, const std::string& filename,
                                     const std::optional<std::string>& error_message = std::nullopt);
// Deletes the file's local transcoding jobs, scheduling one status update
// per distinct cloud job.
void remove_file_local_transcode_jobs(const std::string& directory_path, const std::string& filename,
                                      const std::string& error_message, const std::string& new_status = "SKIPPED");
// Everything that belongs to the file's ingest, except its file rows.
void delete_related_file_records(const std::string& directory_path, const std::string& filename,
                                 const std::string& mount_point, bool repeat_ingest = false,
                                 const std::optional<std::string>& error_message = std::nullopt);
// delete_related_file_records, then every file row at that folder and name.
void delete_file_from_db(const std::string& directory_path, const std::string& filename,
                         const std::string& mount_point, bool repeat_ingest = false,
                         const std::optional<std::string>& error_message = std::nullopt);

// ---- validation and re-ingest --------------------------------------------------------
// True when the file goes back to ingest; false when it gave up (the record is
// then marked at its retry limit, or deleted).
bool repeat_file_ingest(Agent& agent, const FileModel& file_model, int max_retries = 5);
// False for a missing record or one that no longer fits; throws APIException for other errors.
bool is_valid_file_record(Agent& agent, const FileModel& file_record);
void is_valid_folder_file_record(Agent& agent, const FileModel& file_record);
void validate_closed_file(Agent& agent, FileModel& file_model);

// ---- transfers left open ---------------------------------------------------------------
void stop_failed_transfers(Agent& agent, const std::string& agent_name);
void stop_failed_transfer(Agent& agent, FileModel& file);

// ---- RED clips ---------------------------------------------------------------------------
// The clip root of a RED name: "<root>.RMD"/"<root>.RTN" for a sidecar,
// "<root>_NNN.R3D" or "<root>.R3D" for an original (any case); absent otherwise.
std::optional<std::string> red_clip_root(const std::string& filename, bool sidecar);
// The asset id when the file was registered as part of a RED clip; absent
// when it is not a RED file or must be registered as a normal asset.
std::optional<std::string> add_file_to_red_asset(Agent& agent, FileModel& file,
                                                 const std::optional<std::string>& asset_id = std::nullopt,
                                                 const std::optional<std::string>& format_id = std::nullopt);

// ---- folder-name tags --------------------------------------------------------------------
void add_folder_names_as_tags(Agent& agent, const FileModel& file_model);

// ---- queue purges after settings changes ------------------------------------------------
// `interrupted` defaults to agent.agent_interrupted().
void remove_ignored_files_from_transcode_queue(Agent& agent, const std::function<bool()>& interrupted = {},
                                               int page_size = 1000);
bool scan_directories_changed(Agent& agent);
void enable_missing_files_from_local_queues_removal(Agent& agent, bool ignore_pattern_updated = false,
                                                    bool scan_directories_changed = false);
bool remove_missing_file_from_local_queues(Agent& agent, FileModel& file_model, bool ignore_pattern_updated = false,
                                           bool scan_directories_changed = false);
bool remove_missing_file_from_local_queues(Agent& agent, const ChecksumQueueModel& row,
                                           bool ignore_pattern_updated = false, bool scan_directories_changed = false);
std::vector<FileModel> remove_missing_files_from_local_queues(Agent& agent, std::vector<FileModel> files,
                                                              bool ignore_pattern_updated = false,
                                                              bool scan_directories_changed = false);

}  // namespace tsg::agent
