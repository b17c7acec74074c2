// Edit proxies: the editing copy of a video that the storage keeps as the
// asset's "PPRO_PROXY" format.
//
// This header holds what every producer of edit proxies shares:
//  - the folders into which the storage's transcoders write edit proxies
//    (get_edge_proxy_folders_list), which the agents keep so that the files
//    there are not ingested or mapped as new originals;
//  - the placement of a finished file under its final name (place_file_whole)
//    and the containment check of a local destination (edit_proxy_local_path);
//  - SimpleEditProxyHandler, which stores a finished edit-proxy file into the
//    storage, registers it as a new or reused "PPRO_PROXY" format, or uploads
//    it straight to a remote storage (the EditReady, REDline and watch-folder
//    transcoders use it). The ffmpeg transcoder's own edit proxy is in
//    ffmpeg.h.
//
// Everything runs in a job's child process (or in a test) with its own
// database connections and cloud client; nothing here keeps shared state.
// Local edit-proxy records are FileModel rows of files.db that carry
// `growing` and `transferring` by "transcode_worker" only while their file is
// being placed. Errors: TranscoderError for a job that cannot go on (its text
// goes to the cloud job); tsg::APIException for cloud errors that a function
// does not say it logs; tsg::DatabaseError for database failures. Logger
// "edit_proxy" (get_edge_proxy_folders_list: "utils.transcode").
#pragma once

#include "core/logging/logging.h"
#include "db/models.h"
#include "transcoding/errors.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
inline const logging::Logger& edit_proxy_log() {
  static const auto& logger = logging::get_logger("edit_proxy");
  return logger;
}
}  // namespace tsg

namespace tsg::transcoding {

inline constexpr const char* EDIT_PROXY_AGENT_NAME = "transcode_worker";

// Transcoder type to the settings key that names the folder (relative to the
// mount point) into which that transcoder writes edit proxies. Vantage has its
// own key, "temp_proxy_folder".
inline const std::vector<std::pair<std::string, std::string>> TRANSCODER_TYPE_EDIT_PROXY_FOLDERS_MAP = {
    {"FFMPEG", "edit_proxy_folder"},
    {"REDLINE", "edit_proxy_local_storage_path"},
    {"WATCH_FOLDER_VIDEO", "edit_proxy_local_storage_path"},
    {"EDIT_PROXY", "local_destination_path"},
    {"EDITREADY", "edit_proxy_local_storage_path"},
};

// The absolute folders into which the storage's transcoders (the cloud list)
// write edit proxies, each joined under the mount point with the containment
// helper; a folder that would leave the mount point is logged and left out.
// With `initialize` each folder is logged.
std::set<std::string> get_edge_proxy_folders_list(const nlohmann::json& transcoders, const std::string& mount_point,
                                                  bool initialize = false);

// `parts` joined under the mount point with the containment helper; a path
// that would leave it (also through a link) throws TranscoderError naming
// `what` and the path.
std::string edit_proxy_local_path(const std::string& mount_point, const std::vector<std::string>& parts,
                                  const std::string& what = "Edit proxy destination");

// Places the finished file `source` at `destination` whole: a move is one
// rename when both lie on one file system; otherwise (and for a copy,
// `keep_source`) the bytes go to a hidden name beside the destination
// (".<name>.part"), their size is checked, and the hidden file is renamed
// over the destination. Every step goes through utils::file_system_ops().
// On failure std::system_error is thrown and the destination is as it was
// (an earlier file there stays); the hidden file is removed.
void place_file_whole(const std::string& source, const std::string& destination, bool keep_source);

// Uploads `local_path` into the object of the cloud file `file` (read with
// its signed upload URLs) on the storage record `storage`, under `key`,
// reading only below `access_directory`, with the configured upload workers.
// The backend is the one of the file's `storage_method`, else of the
// storage's `method`. Throws what the backend throws.
void upload_file_to_remote_storage(TarnelAPI& tarnel_api, const Config& config, const nlohmann::json& file,
                                   const nlohmann::json& storage, const std::string& local_path,
                                   const std::string& key, const std::string& access_directory,
                                   const std::string& job_id);

// Size, MD5 and metadata of a finished file (metadata without caching, with
// the configured REDline program).
struct EditProxyFacts {
  long long size = 0;
  std::string checksum;
  nlohmann::json metadata;
};
// Throws the file errors of utils::get_file_stats / calc_hash_md5.
EditProxyFacts read_edit_proxy_facts(const std::string& path, const Config& config);

// Placement bookkeeping of a local edit-proxy record: what it was before this
// run changed it, so that a failed placement can put it back (or delete it
// when this run made it).
struct EditProxyRecordState {
  FileModel record;
  bool made_by_this_run = false;
  std::optional<FileModel> before;
  // Deletes the record when this run made it, else saves it back as it was.
  // Logs and never throws.
  void restore() const;
};

// Hook into the collection-map queue: the agents fill it with their queue
// (unset: no map request is queued). Process-wide.
struct EditProxySeams {
  std::function<void(const FileModel& file)> request_collection_map;
};
EditProxySeams& edit_proxy_seams();

class SimpleEditProxyHandler {
 public:
  SimpleEditProxyHandler(std::string mount_point, std::string local_storage_id,
                         std::optional<std::string> upload_storage_id, std::optional<std::string> upload_storage_path,
                         std::string local_storage_path, bool enable_collection_directory_mapping,
                         std::shared_ptr<const Config> config, bool delete_after_upload = false);

  std::string mount_point;
  std::string local_storage_id;
  std::optional<std::string> upload_storage_id;
  std::optional<std::string> upload_storage_path;
  std::string local_storage_path;  // relative to the mount point; "" when none
  bool enable_collection_directory_mapping = false;
  std::shared_ptr<const Config> config;
  bool delete_after_upload = false;
  // The storage's version-suffix expression for new records (none: no suffix).
  std::optional<std::string> asset_versions_suffix;

  // The name without extension, `sufix`, and `extension` or the name's own
  // extension ("clip.mov" gives "clip_editproxy.mov").
  static std::string get_destination_edit_proxy_filename(const std::string& filename,
                                                         const std::string& sufix = "_editproxy",
                                                         const std::optional<std::string>& extension = std::nullopt);
  // `local_storage_path` joined with `directory_path` (or that alone), made
  // under the mount point when missing ("Add new directory: %s"). Throws
  // TranscoderError when the folder would leave the mount point.
  std::string select_edit_proxy_directory_path(const std::string& directory_path);
  // A format (`format_name`) with the metadata on the asset and version, its
  // file set on `storage_id` (`base_dir` the directory, `name` the file name)
  // and an OPEN file in it; answers the file.
  static nlohmann::json create_format_and_files(TarnelAPI& tarnel_api, const std::string& filename,
                                                const std::string& full_path, const std::string& directory_path,
                                                const std::string& asset_id,
                                                const std::optional<std::string>& version_id,
                                                const std::string& storage_id, nlohmann::json metadata,
                                                const std::optional<std::string>& checksum, long long size,
                                                const std::string& format_name = "PPRO_PROXY");
  // Uploads `full_path` into the cloud file `tarnel_file_data`, reading only
  // from the system temporary directory. An object already there with the
  // expected size, or a failed upload, deletes the file's format and throws
  // TranscoderError.
  void upload_edit_proxy(TarnelAPI& tarnel_api, nlohmann::json tarnel_file_data, long long file_size,
                         const std::string& full_path, const std::string& remote_storage_id,
                         const std::string& asset_id, const std::optional<std::string>& job_id);
  // Format, file set and OPEN file on the upload storage, the upload, then
  // the file CLOSED. A file already at that place: a warning, nothing done.
  void upload_proxy_to_remote_storage(TarnelAPI& tarnel_api, const TranscodingJobModel& job,
                                      const std::string& proxy_full_path, const std::string& filename,
                                      long long proxy_size, const std::string& proxy_checksum,
                                      const nlohmann::json& proxy_metadata, const std::optional<std::string>& job_id);
  // Whether an existing record may take the new edit proxy: not without an
  // asset or with another asset than the job's, not for an ORIGINAL format.
  static bool confirm_overwriting_file(TarnelAPI& tarnel_api, const FileModel& file, const TranscodingJobModel& job);
  // Stores the finished file `proxy_full_path` as the job's edit proxy
  // `filename`: the record of the stored edit proxy, or absent when it went
  // straight to the upload storage. The destination is checked before the
  // record is written; a failed placement leaves an earlier file and record
  // as they were (a record made here is deleted).
  std::optional<FileModel> store_transcode_result_as_edit_proxy(TarnelAPI& tarnel_api, const TranscodingJobModel& job,
                                                                const std::string& proxy_full_path,
                                                                const std::string& filename, bool overwrite = false,
                                                                bool keep_source_file = false,
                                                                const std::optional<std::string>& job_id = std::nullopt);
  // True when the row's `spec` (JSON) has a true `skip_edit_proxy_creation`;
  // false without row, without a `spec` column or for one that is not valid JSON.
  static bool skip_edit_proxy_creation(const TranscodingJobModel* job);
  // Refreshes the cloud file of a reused record (dates, size, checksum) and
  // its format; answers the format (a new one when the old one was shared).
  nlohmann::json update_existing_edit_proxy(FileModel& proxy_file, TarnelAPI& tarnel_api,
                                            const nlohmann::json& proxy_metadata,
                                            const std::optional<std::string>& proxy_checksum, long long proxy_size);
  // With a format shared by several local file sets: a new "PPRO_PROXY"
  // format for the record (file set and file moved to it); absent otherwise.
  std::optional<nlohmann::json> move_proxy_to_new_format(TarnelAPI& tarnel_api, FileModel& proxy_file,
                                                         const nlohmann::json& proxy_metadata);
};

}  // namespace tsg::transcoding
