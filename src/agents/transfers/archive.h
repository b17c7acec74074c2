// Finishing an archive transfer: once a file set was copied to an archive
// storage, the asset and format are marked ARCHIVED, the copy is verified
// strictly (status, file count, sizes, checksums, objects) and only then the
// originals are removed, together with the other copies of the same format
// and components.
//
// Two directions: an upload archive (a local set copied to a cloud storage,
// ArchiveTransferHandler::finish_archive_job) and a local archive (a cloud set
// copied into this storage, LocalArchiveTransferHandler).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ignore_patterns.h"
#include "core/logging/logging.h"

namespace tsg {
class TarnelAPI;
}

namespace tsg::transfers {

// An archive check failed or a deletion was refused; the text goes to the job.
class ArchiveTransferHandlerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Puts "<seconds since start, 2 decimals>:<asset id>:<source set id>:<source
// set name>:" in front of each message.
class ArchiveJobLoggerAdapter : public logging::FormattingAdapter<ArchiveJobLoggerAdapter> {
 public:
  ArchiveJobLoggerAdapter(const logging::Logger& logger, std::string asset_id, std::string file_set_id,
                          std::string file_set_name,
                          std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now());
  std::string prefix() const;
  void log(logging::Level level, std::string_view message) const;
  const logging::Logger& logger() const { return logger_; }

 private:
  const logging::Logger& logger_;
  std::string asset_id_, file_set_id_, file_set_name_;
  std::chrono::steady_clock::time_point start_time_;
};

// Archive sets with deletion hold fewer files than this (one page is read).
inline constexpr long long ARCHIVE_FILE_SET_FILES_PAGE = 100;

class ArchiveTransferHandler {
 public:
  // Reads this storage's settings (retrying on server errors; a failure logs
  // "<storage>:Failed to request storage settings" and raises) and the source
  // file set. The record's `asset_paths` is required (TransferError).
  ArchiveTransferHandler(TarnelAPI& tarnel_api, const nlohmann::json& transfer, std::string archive_file_set_id,
                         std::string local_storage_id, std::string mount_point,
                         bool allow_access_outside_scan_directories, std::vector<std::string> scan_directories,
                         agent::IgnorePatterns scan_ignore_patterns);
  virtual ~ArchiveTransferHandler() = default;
  ArchiveTransferHandler(const ArchiveTransferHandler&) = delete;
  ArchiveTransferHandler& operator=(const ArchiveTransferHandler&) = delete;

  // Read once, on first use.
  const nlohmann::json& archive_file_set();
  const nlohmann::json& archive_file_set_files_response();  // first page, at most 100
  const nlohmann::json& archive_file_set_files();
  const nlohmann::json& original_file_set();
  const nlohmann::json& original_file_set_files_response();
  const nlohmann::json& original_file_set_files();

  // Deletes the set's files (through the guarded deletion) and their cloud
  // records; the set becomes ARCHIVED only when every file went. With an
  // archive set id, the archive set is linked to the source set first.
  void mark_original_file_set_archived_and_delete_files(const std::string& original_file_set_id,
                                                        const nlohmann::json& original_file_set_files,
                                                        const std::optional<std::string>& archive_file_set_id =
                                                            std::nullopt);
  // True when every file was deleted; 100 files or more raise.
  bool delete_original_file_set_files(const nlohmann::json& original_file_set_files);
  // The end of an upload archive.
  void finish_archive_job();
  virtual void archive_original_file_set_copies();
  bool can_delete_file_set_copy(const nlohmann::json& file_set,
                                const std::optional<nlohmann::json>& file_set_files_response = std::nullopt);
  // Raises ArchiveTransferHandlerError unless the archive copy is complete.
  void confirm_archive_file_set_present_on_storage();
  bool confirm_has_supported_files_amount(const nlohmann::json& files_response, const std::string& file_set_id);
  bool confirm_checksum_match(const nlohmann::json& source_files, const nlohmann::json& remote_files);

  TarnelAPI& tarnel_api;
  nlohmann::json transfer;
  std::string mount_point;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> scan_directories;
  agent::IgnorePatterns scan_ignore_patterns;
  std::vector<std::string> transfer_asset_paths;
  std::string archive_file_set_id;
  std::string original_file_set_id;
  std::string asset_id, format_id;
  std::string local_storage_id;
  nlohmann::json local_storage_settings;
  bool delete_local_file_set_after_upload = false;
  bool delete_source_file_set_after_download = false;
  bool delete_only_from_source_folder = false;

 protected:
  // The format's, then the asset's archive_status becomes ARCHIVED.
  void mark_asset_archived();
  // The copies of the format to consider, with the reason for each skipped one
  // logged; `skip_other_storages` leaves out sets of other storages.
  std::vector<nlohmann::json> file_set_copies(bool skip_other_storages);
  // Those copies that can_delete_file_set_copy accepts, each with its files
  // answer (logged as matched).
  std::vector<std::pair<nlohmann::json, nlohmann::json>> deletable_copies(bool skip_other_storages);
  nlohmann::json files_response_of(const std::string& file_set_id);

  std::unique_ptr<ArchiveJobLoggerAdapter> log_;

 private:
  std::optional<nlohmann::json> archive_file_set_, archive_file_set_files_response_, original_file_set_,
      original_file_set_files_response_;
};

// Archives into this storage: the source lies on a cloud storage.
class LocalArchiveTransferHandler : public ArchiveTransferHandler {
 public:
  using ArchiveTransferHandler::ArchiveTransferHandler;

  void finish_archive_to_local_storage();
  // Creates an ARCHIVED placeholder of `original_file_set` (so that a later
  // restore finds its place) and deletes the set immediately. The source's
  // files must be present here with their sizes and checksums first.
  void delete_source_files_and_create_archive(const nlohmann::json& original_file_set,
                                              const std::optional<std::string>& archive_file_set_id = std::nullopt);
  void archive_original_file_set_copies() override;

 private:
  // Every file of the set has a local archive file of its size on disk and
  // the checksums match; else ArchiveTransferHandlerError.
  void confirm_local_copy_of(const nlohmann::json& file_set, const nlohmann::json& files);
};

}  // namespace tsg::transfers
