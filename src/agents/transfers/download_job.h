// The downloader agent's jobs: one pass of its loop schedules the local
// download queue and hands granted rows to a worker thread, which runs each
// row as one download job on a pool of `file_download_parallel_downloads_num`
// threads. A job checks the asset, writes the side files the record asks for,
// downloads the source file set into this storage (download_files.cpp),
// reports its steps and final status, and deletes the source once the copy
// is verified.
//
// Contract:
// - download_file_set never raises: any error reaches the download failure
//   wrapper (failures.h), which fails the job and acknowledges the cloud entry
//   as failed, and is then raised again to the worker, which logs it.
// - Every queue row the worker took is deleted when its job ends, whatever the
//   outcome; a row whose submission fails is reported like a failed job.
// - An ARCHIVE into this storage fetches only the files missing from an
//   archive set already at the folder and ends in
//   LocalArchiveTransferHandler::finish_archive_to_local_storage (archive.h).
//
// Threads: the loop thread calls file_set_downloader; one worker thread runs
// download_file_set_main; jobs run on the pool and share `lock` for folder
// creation. One FileSetDownloaderAgent per agent.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tsg {
struct FileModel;
struct DownloadRequestModel;
}  // namespace tsg
namespace tsg::agent {
class Agent;
}
namespace tsg::utils {
class SignalHandler;
}
namespace tsg::remote_storage {
class RemoteStorage;
}

namespace tsg::transfers {

class DownloadsHandler;
class FileSetTransfer;

// Step names of a download job.
inline constexpr const char* STEP_TRANSFER_FILE = "transfer_file";
inline constexpr const char* STEP_EXPORT_METADATA = "export_metadata";
inline constexpr const char* STEP_EXPORT_TRANSCRIPTION = "export_transcription";
inline constexpr const char* STEP_EXPORT_POSTERS = "export_posters";
inline constexpr const char* STEP_EXPORT_PROXY = "export_proxy";

// Writes one side file of `step_name` into `folder` (absolute; absent for a
// restore whose folder is not chosen yet) under `name`, reporting its step;
// returns the step status (DONE, FAILED, SKIPPED).
using DownloadSideFileWriter =
    std::function<std::string(FileSetTransfer& destination, const std::string& step_name,
                              const std::optional<std::string>& folder, const std::string& name,
                              const std::string& step_id, bool overwrite)>;

struct DownloadSeams {
  // Test override of the side files of a download from another storage.
  // Unset (always, outside tests): export_side_file (metadata_export.h).
  DownloadSideFileWriter write_side_file;
};
DownloadSeams& download_seams();

// The files of one download: (local file set id or absent, downloaded cloud
// file records, source file records).
using DownloadedFiles = std::tuple<std::optional<std::string>, nlohmann::json, nlohmann::json>;

class FileSetDownloaderAgent {
 public:
  // `agent` must hold a cloud client and outlive this object.
  explicit FileSetDownloaderAgent(agent::Agent& agent);
  ~FileSetDownloaderAgent();  // joins the worker thread
  FileSetDownloaderAgent(const FileSetDownloaderAgent&) = delete;
  FileSetDownloaderAgent& operator=(const FileSetDownloaderAgent&) = delete;

  // One pass of the agent loop.
  void file_set_downloader();
  // Starts the worker thread unless it is alive (stuck rows failed first).
  void begin_download_file_set(DownloadsHandler& downloads_handler);
  bool worker_alive() const { return worker_running_.load(); }
  // Waits for the worker thread to end.
  void join_worker();

  std::vector<DownloadRequestModel> get_requested_file_set_downloads();
  void download_file_set_main();

  // One download job (failure wrapper included; raises the job's error again
  // after the wrapper has reported it).
  void download_file_set(const std::string& job_id, const std::string& file_set_id, nlohmann::json& transfer,
                         const std::shared_ptr<std::mutex>& thread_lock);

  DownloadedFiles download_file_set_files(const std::string& job_id, const std::string& file_set_id,
                                          const std::optional<std::string>& download_folder,
                                          const nlohmann::json& transfer, FileSetTransfer& file_set_transfer,
                                          const std::string& transfer_job_step_id,
                                          const nlohmann::json& remote_file_storage_json);
  using DownloadFunction = std::function<void(FileModel& row)>;
  // The local cloud file record, or absent for an exported row.
  std::optional<nlohmann::json> download_file_set_file(const nlohmann::json& file_json, FileModel& scanner_file_model,
                                                       const std::string& job_id,
                                                       const DownloadFunction& download_function);
  void restore_downloaded_files(const nlohmann::json& downloaded_files, const std::optional<std::string>& version_id,
                                FileSetTransfer& file_set_transfer, const nlohmann::json& transfer);
  void cleanup_filemodels_before_download(const nlohmann::json& files_to_download,
                                          const std::string& download_folder,
                                          const std::map<std::string, std::string>& file_to_output_filename_map);
  // Raises TransferError unless every downloaded record has its size on disk,
  // the source file's size at the same position, and another file set than
  // `deleted_file_set_id`.
  void confirm_file_present_on_host(const nlohmann::json& files_json, const nlohmann::json& source_files_json,
                                    const std::string& deleted_file_set_id);

  agent::Agent& agent;
  // The chunk size of downloads (0: the download_chunk_size setting); tests
  // set a small one.
  long long download_chunk_size = 0;

 private:
  void run_download_job(const std::string& job_id, const std::string& file_set_id, nlohmann::json& transfer,
                        const std::shared_ptr<std::mutex>& thread_lock);
  std::vector<std::string> access_directories() const;

  std::unique_ptr<std::thread> download_file_set_thread;
  std::atomic<bool> worker_running_{false};
  // Ids of request rows a job deleted itself before reporting its end (a new
  // row of a restarted job may take the same id before the worker loop sees
  // the old job end, and must not go with it).
  std::mutex forgotten_mutex_;
  std::set<int64_t> forgotten_rows_;
};

// The downloader agent's process body: closes the files an earlier run left
// transferring, then runs file_set_downloader as the agent's loop function.
void run_file_set_downloader(agent::Agent& agent, utils::SignalHandler* signal_handler);

}  // namespace tsg::transfers
