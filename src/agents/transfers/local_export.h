// Local export: a copy of a file set that already lies on this storage into
// another folder of it, with the side files the transfer record asks for.
//
// Side files (metadata view, transcript, posters, proxy) are written by
// export_side_file (metadata_export.h) before the originals. Original files
// are copied through a hidden name and renamed into place once their size
// matches; each output path is locked and checked for conflicts first (an
// existing file is replaced only when an export wrote it and `overwrite` is
// set).
#pragma once

#include "agents/transfers/destination_folders.h"

namespace tsg::transfers {

class FileSetExportLocal : public FileSetTransfer {
 public:
  FileSetExportLocal(TarnelAPI& tarnel_api, FileSetTransferSettings settings, nlohmann::json transfer,
                     std::shared_ptr<std::mutex> lock = nullptr);

  void export_file_started();
  void export_file_done();
  void export_file_failed(const std::string& error_message);
  void export_file_skipped(const std::string& error_message = "");
  // Runs the export (`export` in the design; the word is reserved here):
  // step name to status.
  nlohmann::json export_file_set();

  std::string job_id;
  std::optional<std::string> transfer_id;
  std::string file_set_id;
  std::string destination_directory_path;  // relative to the mount point, "" for it
  std::optional<std::string> destination_filename;
  std::optional<std::string> destination_file_set_name;
  std::string asset_id;
  bool overwrite = false;
  nlohmann::json export_metadata_view, export_metadata_format, export_transcription_format;
  bool export_posters = false, export_original = false, export_proxy = false;
  std::string transfer_file_step, export_metadata_step, export_transcription_step, export_posters_step,
      export_proxy_step;

 private:
  void copy_files(const nlohmann::json& files);
};

}  // namespace tsg::transfers
