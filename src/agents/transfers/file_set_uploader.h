// The uploader agent's copy of a file set into a cloud object storage: the
// search for a file set of the same format and components that already lies
// on the destination (reused when its files match the source's), the cloud
// file records of the remote set, and the upload of each file's bytes.
//
// Contract of upload_file_set__cloud_storage:
// - Returns the remote file set id (a matched set, or one created by this
//   job), or absent when nothing was matched and nothing had to be sent.
// - A remote set created by a job that then fails is deleted when it has no
//   live files left (under the remote file-set lock); a reused set is left
//   as it was. A cloud file record created for a file that then failed is
//   deleted.
// - A file changed while its bytes are read is sent once more; a second
//   change fails the job with the first error.
// - Bad input sends nothing: a source path outside the access folders
//   (PermissionError), a record without an upload method
//   (RemoteStorageUploadFailed).
// - Error texts and logs show object URLs without their query: the signature
//   is a credential.
//
// Remote names: with uuid suffixes on for the destination
// (should_add_uuid_to_remote_filename) a file is registered with `name` =
// the output name padded with a random id, while `original_name` stays the
// output name, so a later upload of the same set matches it again. The upload
// key is the created or reused record's own place (its `directory_path` and
// `name`).
//
// Threads: the upload jobs of one agent run on pool threads and share one
// FileSetUploaderAgent. `remote_file_set_lock` is held by one job (thread) at
// a time, from before the format's file sets are read until the remote set
// exists.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
struct UploadRequestModel;
}  // namespace tsg
namespace tsg::agent {
class Agent;
}
namespace tsg::utils {
class SignalHandler;
}
namespace tsg::remote_storage {
class RemoteStorage;
struct StorageContext;
}  // namespace tsg::remote_storage

namespace tsg::transfers {

class UploadsHandler;

// The lock that makes the search for a matching remote file set and its
// creation one-at-a-time among an agent's upload jobs. It knows its holder
// thread, so that a job releases it only while it holds it.
class RemoteFileSetLock {
 public:
  // Waits at most `timeout_seconds`; true when this thread holds it then
  // (also when it held it already).
  bool acquire(double timeout_seconds);
  // Whether the calling thread holds it.
  bool held() const;
  // Releases it when the calling thread holds it; otherwise nothing.
  void release();

 private:
  std::timed_mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// Takes the lock (waiting at most `timeout_seconds`) and releases it at the
// end of the scope when this thread still holds it.
class RemoteFileSetLockGuard {
 public:
  RemoteFileSetLockGuard(RemoteFileSetLock& lock, double timeout_seconds) : lock_(lock) {
    acquired = lock_.acquire(timeout_seconds);
  }
  ~RemoteFileSetLockGuard() { lock_.release(); }
  RemoteFileSetLockGuard(const RemoteFileSetLockGuard&) = delete;
  RemoteFileSetLockGuard& operator=(const RemoteFileSetLockGuard&) = delete;
  bool acquired = false;

 private:
  RemoteFileSetLock& lock_;
};

// The upload job (file_set_uploader_job*.cpp):
// - file_set_uploader is one pass of the agent loop: it schedules the user
//   and (with `upload_files`) the auto-upload queue and keeps the worker
//   thread running while user rows hold slots.
// - The worker (upload_file_set_main) runs each granted user row as one
//   upload_file_set on a pool of `file_upload_parallel_uploads_num` threads,
//   one upload per asset at a time, and deletes the row when its job ends.
// - upload_file_set raises the job's error again after the upload failure
//   wrapper (failures.h) has failed the job and acknowledged the entry as
//   failed. Bad input (no source set, an unknown destination or method, a
//   source file gone from disk) fails the job before a byte is sent.
// - Object storages outside `upload_methods_available` fail the job before a
//   remote record is made.
// - An ARCHIVE ends in ArchiveTransferHandler::finish_archive_job (archive.h):
//   originals go only after the copy was verified; a failed check fails the
//   job with its text and acknowledges the entry.
// - For another gateway's storage (method FILE) the job is this gateway's
//   until the transfer is handed over to the cloud: a failure before fails
//   the job; after it the destination gateway reports the job (no FINISHED
//   from here).
class FileSetUploaderAgent {
 public:
  // `agent` must hold a cloud client (`API`) and outlive this object.
  explicit FileSetUploaderAgent(agent::Agent& agent);
  ~FileSetUploaderAgent();  // joins the worker thread
  FileSetUploaderAgent(const FileSetUploaderAgent&) = delete;
  FileSetUploaderAgent& operator=(const FileSetUploaderAgent&) = delete;

  agent::Agent& agent;
  RemoteFileSetLock remote_file_set_lock;
  // Longest wait for the lock, seconds.
  double remote_file_set_lock_timeout = 600;
  // Builds the backend of a destination method (default RemoteStorage::new_storage).
  std::function<std::unique_ptr<remote_storage::RemoteStorage>(const std::string& method,
                                                               const remote_storage::StorageContext& context)>
      remote_storage_factory;

  // Matches or creates the remote file set on a cloud object storage and
  // uploads the files missing there. `file_sets`: the format's file sets;
  // `original_files`: the source set's file records.
  std::optional<std::string> upload_file_set__cloud_storage(const nlohmann::json& transfer,
                                                            const nlohmann::json& file_sets,
                                                            const nlohmann::json& original_files,
                                                            const nlohmann::json& destination_storage_data);

  // True when `file_set` is DELETED and must be skipped (a deleted set that
  // shares a file name with the source is purged when suffixes are off).
  // Throws TransferError when the asset itself is DELETED.
  bool skip_deleted_file_set(const std::string& asset_id, const nlohmann::json& file_set,
                             const nlohmann::json& original_files, const std::string& destination_storage_id);
  // Same number of files, and each source file matched by `original_name`,
  // an equal checksum where both have one, and status MISSING, CLOSED or OPEN.
  bool validate_remote_file_set_files(const std::string& asset_id, const std::string& file_set_id,
                                      const nlohmann::json& original_files,
                                      const nlohmann::json& matched_file_set_files);
  // (source files still to upload, remote records to upload them into).
  std::pair<nlohmann::json, nlohmann::json> get_original_files_for_upload(const std::string& asset_id,
                                                                          const nlohmann::json& file_set,
                                                                          const nlohmann::json& original_files,
                                                                          const nlohmann::json& matched_file_set_files);

  // Registers the files in the remote set (created when `remote_file_set_id`
  // is absent) and uploads them; returns the remote set id.
  std::string copy_file_set_to_remote_storage(const nlohmann::json& transfer, const std::string& job_id,
                                              const nlohmann::json& files, const nlohmann::json& remote_files,
                                              const std::optional<std::string>& remote_file_set_id,
                                              remote_storage::RemoteStorage& remote_storage,
                                              const std::string& remote_storage_id,
                                              const std::string& remote_storage_path,
                                              const std::string& remote_storage_method,
                                              const nlohmann::json& remote_storage_settings,
                                              bool delete_source_file_set_after_download = false);

  // One file's bytes, inside the file-change guard; a first change is retried
  // once, a second raises the first FileModifiedException.
  void do_upload(const std::string& destination_directory_path, const nlohmann::json& file_response_json,
                 const std::string& filename, int index, const std::string& job_id, const nlohmann::json& job_kwargs,
                 remote_storage::RemoteStorage& remote_storage, const std::string& source_file_path,
                 const std::string& asset_id, const std::string& remote_file_set_id, bool remote_file_set_created,
                 bool retry = true, std::exception_ptr prev_exception = nullptr);

  // A cleanup row (transfer, asset, file set) when the flag is set and the
  // record names both.
  void queue_remote_file_set_deletion(const nlohmann::json& transfer, const nlohmann::json& file_response_json,
                                      bool delete_source_file_set_after_download);

  // A source file that is gone from disk: its local row goes to the
  // missing-file handling, or (no row) its cloud record is set MISSING.
  void handle_missing_local_file_on_requested_upload(const nlohmann::json& local_file);

  // The folders uploads may read from: the mount point when access outside
  // the scan directories is allowed, else the scan directories.
  std::vector<std::string> access_directories() const;

  // ---- other gateways and exports (file_set_uploader_peer.cpp) ----
  // A file set for another gateway's storage (method FILE): a matching copy
  // on a cloud storage is reused (never deleted after the download), else the
  // files go to this storage's remote files storage; the transfer from that
  // intermediate set is then queued for the destination. Returns the
  // intermediate set id; absent when no set was found or made (nothing was
  // queued). Throws TransferError when the remote files storage does not
  // exist, and when files of the intermediate set are not CLOSED (its cleanup
  // rows are deleted first, so the set is kept for review).
  std::optional<std::string> upload_file_set__file_storage(const nlohmann::json& transfer,
                                                           const nlohmann::json& file_sets,
                                                           const nlohmann::json& original_files,
                                                           const nlohmann::json& destination_storage_data);
  // An export into a cloud object storage: the objects stay there as plain
  // objects (no file records); an export history entry names the job.
  void export_file_set__cloud_storage(const nlohmann::json& transfer, const std::string& job_id);
  // The cloud storage that carries an export to another gateway: the remote
  // files storage when it allows deletes (or when `remote_storage_id` names
  // it), else the first EXPORTS, then FILES storage of method S3 or GCS that
  // allows read, write and delete, else the remote files storage's record
  // (an empty map when there is none).
  nlohmann::json get_preferred_storage_with_delete_permission();
  // An export to another gateway: a temporary set on the storage above,
  // handed to the cloud, which queues its download for the destination.
  // Throws TransferError "File set export to %s (%s) failed!" when no set
  // came back.
  void export_file_set__file_storage(const nlohmann::json& transfer);
  // Uploads the source set as a temporary file set; returns its id (empty
  // when the cloud answered without one). On the final storage
  // (`is_destination_storage`) the temporary records are dropped and the
  // objects kept. Any error after the set exists deletes it with its objects
  // and propagates. The set's id is remembered in cache.db from its creation
  // until it is handed over or dropped, so that a set left by a killed
  // attempt is deleted at the next attempt of the transfer or the next start
  // of the worker (delete_abandoned_temporary_file_sets).
  std::string upload_file_set_to_remote_storage(const nlohmann::json& transfer,
                                                remote_storage::RemoteStorage& remote_storage,
                                                const std::string& remote_storage_id, bool is_destination_storage);
  // Deletes, with their objects, the temporary sets remembered for
  // `transfer_id` (absent: for every transfer) and forgets them. Cloud
  // errors other than 404 are logged and the set stays remembered.
  void delete_abandoned_temporary_file_sets(const std::optional<std::string>& transfer_id = std::nullopt);

  // ---- the upload job ----
  // One pass of the agent loop.
  void file_set_uploader();
  // Starts the worker thread unless it is alive (stuck user rows failed first).
  void begin_upload_file_set(UploadsHandler& uploads_handler);
  bool worker_alive() const { return worker_running_.load(); }
  void join_worker();
  // User rows in AWAITING_START whose job is not completed; rows of completed
  // jobs are deleted. Cloud errors propagate.
  std::vector<UploadRequestModel> get_requested_file_set_uploads(TarnelAPI& tarnel_api);
  void upload_file_set_main();
  // One upload job under the upload failure wrapper; raises the job's error
  // again once the wrapper has reported it.
  void upload_file_set(const std::string& job_id, const std::string& file_set_id, nlohmann::json& transfer,
                       const std::shared_ptr<std::mutex>& thread_lock);
  // Acknowledges the transfers-from entry as completed, moving the cursor
  // unless `elevated`.
  void acknowledge_transfer(const std::string& transfer_id, bool elevated);
  // Deletes the transfer's cleanup rows in one transaction.
  void delete_remote_file_set_deletion(const std::string& transfer_id);
  // Raises TransferError while a RED clip of the source set is still being
  // ingested (or the set holds more than one clip); see the definition.
  void validate_red_sequence_ready_for_upload(const nlohmann::json& transfer);

  // Object-storage methods whose uploads exist; a job to another such method
  // fails before anything is sent.
  std::vector<std::string> upload_methods_available = {"S3", "GCS", "B2", "AZURE"};
  // The worker's longest pause between its rounds, seconds (tests shorten
  // it); rows granted and jobs ended wake it earlier.
  double worker_round_seconds = 1;
  // Wakes the worker: user rows were granted or an upload job ended.
  void wake_worker();
  // At a stop, the longest wait of the worker for the running upload jobs
  // (a multipart upload ends at its next part), in supervisor seconds
  // (TimeSource); the jobs still running then
  // are left as a crash leaves them, and jobs_left_running() answers true.
  double stop_wait_seconds = 10;
  bool jobs_left_running() const { return jobs_left_running_.load(); }

 private:
  void run_upload_job(const std::string& job_id, const std::string& file_set_id, nlohmann::json& transfer,
                      const std::shared_ptr<std::mutex>& thread_lock);

  std::unique_ptr<std::thread> upload_file_set_thread;
  std::atomic<bool> worker_running_{false};
  std::atomic<bool> jobs_left_running_{false};
  std::mutex worker_wake_mutex_;
  std::condition_variable worker_wake_cv_;
  bool worker_woken_ = false;
  // Waits up to `seconds` for wake_worker().
  void wait_for_worker_wake(double seconds);

  // Deletes a set this job created when no live file is left in it, under
  // the lock; `on_lock_timeout` is logged when the lock is not obtained.
  void delete_created_file_set_if_empty(const std::string& job_id, const std::string& asset_id,
                                        const std::string& file_set_id, const std::string& on_lock_timeout);
};

// The remote file set that other files of the row's local file set already
// use (up to 100 siblings tried; a 404 clears that sibling's id), or absent.
// Cloud errors other than 404 propagate.
std::optional<std::string> get_existing_remote_file_set_id(const FileModel& file_model, TarnelAPI& tarnel_api);

// The uploader agent's process body: file_set_uploader as its loop function.
void run_file_set_uploader(agent::Agent& agent, utils::SignalHandler* signal_handler);

}  // namespace tsg::transfers
