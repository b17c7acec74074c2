// Archive sets a transfer writes into and archived sets a restore goes back to.
//
// Every function reads the cloud through the given client and raises its
// APIException unless stated otherwise; "absent" is std::nullopt. Paths from
// cloud records are joined under the mount point with get_absolute_path, so a
// name that climbs out is a ForbiddenPath. Threads: any; nothing is shared.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
}

namespace tsg::transfers {

class FileSetTransfer;

// The first file set of the format on `local_storage_id` with `is_archive`
// true whose `base_dir` is `destination_directory_path` (non-empty); absent
// when there is none.
std::optional<nlohmann::json> get_archive_file_set(TarnelAPI& tarnel_api, const std::string& asset_id,
                                                   const std::string& format_id, const std::string& local_storage_id,
                                                   const std::string& destination_directory_path);

struct ArchiveFilesToDownload {
  nlohmann::json files_to_download = nlohmann::json::array();
  std::optional<nlohmann::json> archived_files;     // every file record of the archive set
  std::optional<nlohmann::json> archive_file_set;   // absent: no archive set at the folder
};

// Which source `files` still have to reach `download_folder` when an archive
// set already lies there: a file present with the source's size is not
// fetched again; one of another size is a FilePathExist; a destination the
// archive set does not list is left out (logged). Without an archive set
// every file is to download.
ArchiveFilesToDownload archive_files_to_download(FileSetTransfer& transfer, const std::string& asset_id,
                                                 const std::string& format_id, const nlohmann::json& files,
                                                 const std::string& download_folder,
                                                 const std::map<std::string, std::string>& file_to_output_filename_map);

// Restores the cloud records of files that the recycle bin holds at their
// output paths (DELETED file set restored, DELETED file CLOSED); raises
// FileRestoredFromDeletedError "File restored from deleted." after the loop
// when anything was restored.
void check_for_local_deleted_files(FileSetTransfer& transfer, const nlohmann::json& files,
                                   const std::string& download_folder,
                                   const std::map<std::string, std::string>& file_to_output_filename_map);

// The file set `file_set_id` when a restore may go back into it (this
// storage, the requested folder, one of the collection paths); absent on a
// 404 or when a test fails.
std::optional<nlohmann::json> get_archived_file_set(TarnelAPI& tarnel_api,
                                                    const std::optional<std::string>& destination_directory_path,
                                                    const std::string& asset_id, const std::string& file_set_id,
                                                    const std::optional<std::string>& collection_storage_id,
                                                    const std::string& local_storage_id,
                                                    const std::vector<std::string>& asset_paths);

// The ARCHIVED file sets of the format (one listing of at most 100) that pass
// the same tests.
std::vector<nlohmann::json> get_archived_file_sets(TarnelAPI& tarnel_api, const std::string& asset_id,
                                                   const std::string& format_id,
                                                   const std::vector<std::string>& asset_paths,
                                                   const std::optional<std::string>& collection_storage_id,
                                                   const std::string& local_storage_id,
                                                   const std::optional<std::string>& destination_directory_path);

// The set named by `source_file_set`'s `archive_file_set_id` when it passes,
// then every set of get_archived_file_sets (a set may come twice).
std::vector<nlohmann::json> gather_archived_file_sets(TarnelAPI& tarnel_api, const nlohmann::json& source_file_set,
                                                      const std::string& asset_id, const std::string& format_id,
                                                      const std::vector<std::string>& asset_paths,
                                                      const std::optional<std::string>& collection_storage_id,
                                                      const std::string& local_storage_id,
                                                      const std::optional<std::string>& destination_directory_path);

// The first candidate whose folder (mount point + `base_dir`) holds none of
// `file_names` ({name} maps; a single name is checked under the candidate's
// name when the requested set name differs); absent when every one conflicts.
std::optional<nlohmann::json> pick_archived_file_set_to_restore(
    const std::string& asset_id, const std::string& mount_point,
    const std::optional<std::string>& destination_file_set_name, const nlohmann::json& file_names,
    FileSetTransfer& file_set_transfer, const std::vector<nlohmann::json>& archived_file_set_jsons);

}  // namespace tsg::transfers
