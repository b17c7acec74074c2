// Destination folders of transfers that write into this storage, the path
// locks between transfers, and the local copy of a file.
//
// FileSetTransfer turns the folder a transfer record asks for into a folder
// under the storage's mount point: every cloud path is joined under the mount
// point with get_absolute_path and resolve_under_root, so a path that climbs
// out ("../") or runs through a linked folder that leaves the mount point is a
// ForbiddenPath before any folder is made. Missing folders are created on disk
// and as folder records in the cloud (under the shared `lock`), each file
// being written is recorded as a transferring FileModel row, and job steps
// are reported.
//
// Threads: one FileSetTransfer per transfer; the agent's worker threads share
// the `lock` given to each. The path locks are safe across threads and
// processes (one cache.db write transaction per check-and-set).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class TarnelAPI;
class Config;
struct FileModel;
}  // namespace tsg

namespace tsg::transfers {

inline constexpr const char* TRANSFER_WITHOUT_ID = "TRANSFER_WITHOUT_ID";

struct FileSetTransferSettings {
  std::string mount_point;
  std::vector<std::string> forbidden_dirs;
  std::vector<std::string> scan_directories;  // absolute
  bool allow_access_outside_scan_directories = false;
  std::string local_storage_id;
  std::string transferring_agent_name;  // file_set_downloader or file_set_uploader
  bool remove_folder_name_start_spaces = false;
  bool remove_folder_name_end_spaces = false;
};

class FileSetTransfer {
 public:
  // Sets `download_folder` = init_download_folder(). A ForbiddenPath there
  // fails every step of the record's `job_steps` and is raised again.
  // `tarnel_api` must outlive the object.
  FileSetTransfer(TarnelAPI& tarnel_api, FileSetTransferSettings settings, nlohmann::json transfer,
                  std::shared_ptr<std::mutex> lock = nullptr, bool defer_init = false);
  virtual ~FileSetTransfer() = default;

  // The absolute folder of the record's `destination_directory_path`.
  virtual std::optional<std::string> init_download_folder();
  // The folder (relative to the mount point) placed under a scan directory.
  std::string position_accordingly_to_scan_directory(const std::string& directory_path) const;
  // Creates the folders of `folder_path` (relative) on disk and in the cloud;
  // returns the absolute folder.
  std::string create_folders_before_downloading(const std::string& folder_path);
  // Refuses a forbidden folder, then creates it; returns the absolute folder.
  std::string prepare_download_destination_path(const std::string& destination_directory_path);
  // The absolute folder of a requested destination (blank stripping, storage id
  // prefix, scan directory placement, export rule).
  std::string validate_download_destination_location(const std::string& destination_directory_path);
  // FilePathExist when the destination is occupied: without `overwrite` by any
  // file; with it by a file that has no exported row of this storage.
  void check_for_local_file_conflict(const std::string& destination_folder, const std::string& destination_filename,
                                     bool overwrite = false);
  void check_for_local_file_conflict_bulk(const std::string& download_folder, const nlohmann::json& files,
                                          bool overwrite = false);
  // PermissionError "Download to destination is not allowed <path>" unless
  // the path's folder is not forbidden and lies inside the access folders.
  bool can_download_to_destination(const std::string& full_destination_path) const;
  // Saves a transferring row for the file, runs `block` with it, deletes the
  // row when `block` raises (and raises again); in every case the row is then
  // marked not transferring.
  void transferring_single_file(const std::string& filename, const std::optional<std::string>& destination_folder,
                                const std::optional<std::string>& directory_path, const std::string& file_type,
                                const std::function<void(FileModel&)>& fill,
                                const std::function<void(FileModel&)>& block);
  // Updates the job step when `job_step_id` is set.
  void update_job_step(const std::string& job_id, const std::string& job_step_id, const nlohmann::json& fields);

  TarnelAPI& tarnel_api;
  const FileSetTransferSettings settings;
  const nlohmann::json transfer;
  std::shared_ptr<std::mutex> lock;
  std::optional<std::string> download_folder;

 protected:
  void fail_job_steps(const std::string& message);
};

class FileSetTransferRestore : public FileSetTransfer {
 public:
  FileSetTransferRestore(TarnelAPI& tarnel_api, FileSetTransferSettings settings, nlohmann::json transfer,
                         std::shared_ptr<std::mutex> lock = nullptr);
  std::optional<std::string> init_download_folder() override { return choose_download_folder(); }
  // First match wins: the archived set's `base_dir`, a custom path
  // (`destination_base_directory` present), the first collection path on this
  // storage, the `destination_directory_path`; otherwise absent (delayed).
  std::optional<std::string> choose_download_folder(
      const std::optional<nlohmann::json>& archived_file_set_json = std::nullopt,
      const std::optional<std::string>& destination_base_directory = std::nullopt,
      const std::optional<std::string>& destination_directory_path = std::nullopt,
      const std::vector<std::string>& asset_paths = {},
      const std::optional<std::string>& collection_storage_id = std::nullopt);
};

// The path kept for another gateway's storage, or placed below its first scan
// directory (relative to that storage's mount point).
std::string position_accordingly_to_destination_storage(const std::string& directory_path,
                                                        const std::vector<std::string>& scan_directories,
                                                        bool allow_access_outside_scan_directories = false);

// Takes the lock of <folder>/<name> for `transfer_id` (empty: TRANSFER_WITHOUT_ID):
// (true, absent), or (false, job id of the holder or absent) while a download or
// user-upload queue row names the holder. Read and set in one cache.db
// transaction. An entry of the same transfer that this process does not hold
// (left by a crashed run, or by the cloud re-queueing the transfer under its
// id) is taken over; one this process holds is refused like any other.
std::pair<bool, std::optional<std::string>> acquire_download_destination_lock(const std::string& destination_folder,
                                                                              const std::string& destination_filename,
                                                                              const std::string& transfer_id);
void release_download_destination_lock(const std::string& destination_folder,
                                       const std::string& destination_filename);
bool acquire_file_set_files_group_lock(const std::string& destination_folder, const nlohmann::json& files,
                                       const std::string& transfer_id);

// Copies the file's bytes and permission bits to <destination_directory>/<name>
// (folder made when missing) through a hidden file renamed into place once its
// size matches the source's; returns the destination path.
std::string copy_local_file(const std::string& source_path, const std::string& destination_directory,
                            const std::string& destination_filename);

}  // namespace tsg::transfers
