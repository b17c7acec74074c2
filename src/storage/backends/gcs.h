// GoogleCloudStorage and GoogleCloudParallelUpload: uploads to Google Cloud
// Storage buckets through URLs the cloud service signs (no GCS credentials
// here).
//
// A file of at most 2 x `upload_chunk_size` bytes (or any file when parallel
// upload is off: proxies, keyframes, the disable_gcs_parallel_upload setting)
// goes up as one resumable upload: a POST with `x-goog-resumable: start` to the
// record's `upload_url`, then one streamed PUT of the whole file to the
// answer's Location. It is not retried here.
//
// A larger file goes up as a parallel composite upload: the file is cut into
// at most 1024 components of a multiple of the chunk size; each goes up as an
// object of its own (resumable start and PUT), its CRC-32C checked against
// the bucket's `x-goog-hash`, and is recorded as a GoogleStorageParallelUploadChunk
// row of main.db. More than 32 components are composed in groups of 32 into
// intermediate objects first; then the final object is composed. A repeated
// upload of the same file reuses every component whose row has the same key
// and CRC-32C and whose object still answers with that CRC-32C. The
// components go up on `max_threads` threads, or, with the setting
// prefer_multiprocessing_for_multipart_uploads, on worker processes
// "gcs_upload_worker_<i>" of two threads each (gcs_workers.cpp).
//
// Retries: every component and compose attempt is repeated with the common
// back-off (first pause 0.1 s) until the pauses add up to
// `upload_retry_timeout`; then the upload is aborted: the job FAILED, the
// temporary objects removed, RemoteStorageUploadFailed "chunk upload failure".
// A compose the bucket refuses (status >= 400) fails at once and keeps the
// rows for a later attempt or the 7-day purge.
//
// Log lines name a component by its number and key only: its description
// carries signed URLs, which are credentials, and is never logged.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/backends/s3.h"
#include "storage/remote_storage.h"
#include "platform/http.h"

namespace tsg {
class TarnelAPI;
struct Config;
struct GoogleStorageParallelUploadChunk;
}  // namespace tsg

namespace tsg::remote_storage {

class TarnelJobHandler;

inline constexpr double GCS_RESULT_WAIT_SECONDS = 10;
// The child entry of the upload worker processes (gcs_workers.cpp).
inline constexpr const char* GCS_UPLOAD_WORKER_ENTRY = "gcs_upload_worker";
inline constexpr double GCS_STUCK_WARNING_SECONDS = 3600;
inline constexpr int GCS_COMPONENT_ROWS_MAX_AGE_DAYS = 7;

// A component attempt to be repeated (worker processes).
class GoogleCloudParallelUploadRetryError : public RemoteStorageException {
 public:
  using RemoteStorageException::RemoteStorageException;
};
// A component object that could not be deleted (declared for callers; the
// clean-up logs failures instead of raising).
class DeleteComponentObjectError : public RemoteStorageException {
 public:
  using RemoteStorageException::RemoteStorageException;
};

// The stored row of component (or group) `number` of the upload of
// (asset, file), or absent.
std::optional<GoogleStorageParallelUploadChunk> get_uploaded_chunk(const std::string& asset_id,
                                                                   const std::string& file_id, long long number,
                                                                   bool composed = false);

// "#<number> (<key>)": how log lines name a component (never by its URLs).
std::string gcs_component_name(const nlohmann::json& component);

// Base64 CRC-32C value of the `crc32c=` entry of an `x-goog-hash` header.
std::optional<std::string> parse_crc32c_from_response_headers(const utils::HttpResponse& response);

// Everything one component upload needs, shared by the thread mode and the
// worker processes.
struct ComponentUploadContext {
  std::string file_key;
  std::string file_path;
  std::string asset_id;
  std::string file_id;
  long long chunk_size = 0;
  bool temporary_file = false;
  double sleep_time = 0.1;
  double retry_timeout = 300;
  TarnelAPI* tarnel_api = nullptr;  // for the clean-up of a discarded component
  S3Seams seams;
  std::function<bool()> aborted;    // the abort event is set
  std::function<void()> set_abort;  // sets it
  std::function<void()> progress;   // one unit of job progress (may be empty)
};

// Reads component `number` (from 1); empty at or past the end of the file.
std::string read_component(const std::string& file_path, long long chunk_size, long long number);

// One upload attempt of a component's bytes: resumable start at its `url`, PUT
// to the Location, CRC-32C check. Returns the generation ("" when the bucket
// gave none), or absent with `message` set for a failure to repeat.
std::optional<std::string> send_component_once(const ComponentUploadContext& ctx, const nlohmann::json& component,
                                               const std::string& bytes, const std::string& crc32c,
                                               std::string& message);

// When a row of the component exists: its object is reused (the component is
// returned with its generation, one unit of progress counted) when the key,
// the CRC-32C and the object's own CRC-32C agree; otherwise the row and its
// object are deleted and absent returned.
std::optional<nlohmann::json> reuse_stored_component(const ComponentUploadContext& ctx, nlohmann::json component,
                                                     const std::string& crc32c);

// Records an uploaded component.
void insert_component_row(const ComponentUploadContext& ctx, const nlohmann::json& component,
                          const std::string& crc32c);

// The component upload of a worker process, with its own retry loop: absent
// when skipped (abort set, empty component, retry time used up: then the
// abort is set too). No job progress is counted here.
std::optional<nlohmann::json> upload_component_with_retries(const ComponentUploadContext& ctx,
                                                            nlohmann::json component);

// Drops the component rows of an asset's uploads, of one cloud file when
// `file_id` is given: their objects are deleted too when a client is given.
void delete_asset_uploaded_component_chunks(TarnelAPI* tarnel_api, const std::string& asset_id,
                                            const std::optional<std::string>& file_id, const S3Seams& seams = {});

// The upload worker process (child entry GCS_UPLOAD_WORKER_ENTRY): takes
// component messages off the components queue, uploads them on
// THREADS_PER_WORKER threads and puts every result on the results queue,
// until an empty message, the abort event, a signal or no message within the
// start data's "timeout". Start data: "config", "db_location" (main.db),
// "timeout" and the descriptors "log_queue_fd", "components_fd",
// "results_fd", "abort_fd" (see gcs_workers.cpp for the queues).
int upload_component_worker(const nlohmann::json& start_data);

class GoogleCloudParallelUpload {
 public:
  static constexpr int THREADS_PER_WORKER = 2;
  // How long run_mp waits for one result before it looks at the workers
  // (tests shorten it).
  static inline double result_wait_seconds = GCS_RESULT_WAIT_SECONDS;

  struct Options {
    std::string file_key;
    std::string file_path;
    std::string asset_id;
    std::string file_id;
    bool temporary_file = false;
    std::optional<int> max_workers;  // threads; absent: 6
    std::string job_id;
    std::optional<long long> job_progress_total;
    std::optional<long long> job_progress_processed;
    long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
    double upload_retry_timeout = 0;  // 0: the upload_retry_timeout setting
    const Config* config = nullptr;   // for worker processes
    int log_queue_fd = -1;            // for worker processes
  };

  // Reads the file's size (RemoteStorageUploadFailed when it cannot).
  // `tarnel_api` must outlive the upload.
  GoogleCloudParallelUpload(Options options, TarnelAPI& tarnel_api, S3Seams seams = {});
  ~GoogleCloudParallelUpload();
  GoogleCloudParallelUpload(const GoogleCloudParallelUpload&) = delete;
  GoogleCloudParallelUpload& operator=(const GoogleCloudParallelUpload&) = delete;

  // (chunk size, chunk count) with at most 1024 components of a multiple of
  // `upload_chunk_size`.
  static std::pair<long long, long long> calculate_chunks(long long file_size, long long upload_chunk_size);

  // Chooses worker processes when the setting asks for them and this process
  // may start children; returns whether they are used.
  bool enable_multiprocessing(const Config* config, int log_queue_fd);

  // The whole upload in the chosen mode.
  void start();
  // Thread mode.
  void run();
  // Worker-process mode (gcs_workers.cpp): min(max_workers, ceil(chunks_num
  // / 2)) worker processes take the components off a queue; their results
  // fill one slot per component. Fails (job FAILED, forced clean-up,
  // RemoteStorageUploadFailed) on the abort event, or when every worker ended
  // with slots still empty; composes otherwise. No result for
  // `timeout_without_result` seconds sets the job's error message.
  void run_mp(double timeout_without_result = GCS_STUCK_WARNING_SECONDS);

  // One page (from 1) of component descriptions, retried.
  nlohmann::json get_parallel_component_upload_url(long long page);
  // Thread mode: one component, with the reuse check and retries; absent
  // when skipped.
  std::optional<nlohmann::json> upload_component(nlohmann::json component);
  // Composes the uploaded components (groups of 32 first when more than 32).
  void finish(size_t last_index = 0, std::vector<nlohmann::json> composed_parts = {});
  static std::string get_compose_body(const std::vector<nlohmann::json>& component_objects);
  // Base64 CRC-32C of a whole file.
  static std::string get_file_crc32c_value(const std::string& file_path, long long chunk_size);

  static void delete_file_uploaded_component_chunks(const std::string& asset_id, const std::string& file_id,
                                                    TarnelAPI& tarnel_api, bool remote_cleanup_requested = false,
                                                    const S3Seams& seams = {});
  static void delete_all_old_uploaded_component_chunks(TarnelAPI& tarnel_api, const S3Seams& seams = {});
  static void delete_uploaded_component_chunk_complete(const GoogleStorageParallelUploadChunk& uploaded_chunk,
                                                       TarnelAPI& tarnel_api, const S3Seams& seams = {});
  static bool delete_uploaded_component_chunk(const std::string& delete_url, const S3Seams& seams = {});
  bool request_remote_cleanup(bool force = false);

  const Options options;
  long long file_size = 0;
  long long chunk_size = 0;
  long long chunks_num = 0;
  int max_threads = 6;
  int max_workers = 3;
  bool use_multiprocessing = false;
  double sleep_time = 0.1;
  bool remote_cleanup_requested = false;
  std::vector<nlohmann::json> uploaded_components;
  TarnelJobHandler* job() { return job_.get(); }
  bool aborted() const { return abort_upload_.load(); }

 private:
  friend struct GcsWorkerPool;
  // Repeats `attempt` (given the retry number) until it returns a value; a
  // failed attempt returns absent and sets the message. Past the retry time:
  // the abort is set, the job FAILED, RemoteStorageException raised.
  template <typename T, typename F>
  T retry_or_abort(F&& attempt, bool cancel_upload);
  [[noreturn]] void give_up(const std::string& message, bool cancel_upload);
  void cleanup(bool force);
  ComponentUploadContext component_context();
  [[noreturn]] void fail_aborted();
  // The components described by every page, in order, handed to `submit`.
  void page_components(const std::function<void(nlohmann::json)>& submit);
  // One compose: PUT of the parts' compose request to the URL of
  // `parts_group` (null: the final object); the composed object's description.
  nlohmann::json compose(const nlohmann::json& parts_group, const std::vector<nlohmann::json>& parts);

  TarnelAPI& api_;
  S3Seams seams_;
  std::unique_ptr<TarnelJobHandler> job_;
  double retry_timeout_ = 300;
  std::atomic<bool> abort_upload_{false};
  // Worker-process mode: the shared abort flag (null in thread mode).
  std::function<bool()> mp_aborted_;
};

class GoogleCloudStorage : public RemoteStorage {
 public:
  explicit GoogleCloudStorage(StorageContext context, S3Seams seams = {});
  ~GoogleCloudStorage() override;

  long long get_upload_chunks_num(const std::string& file_path) override;
  // `options`: forbidden_dirs, access_directories, file, upload_url,
  // upload_credentials, job_id, job_progress_total, job_progress_processed,
  // temporary_file, max_workers.
  void upload_file_by_path(const std::string& file_key, const std::string& file_path,
                           const nlohmann::json& options) override;
  void upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args);
  void download_file(const std::string& output_path, const DownloadOptions& options,
                     const std::vector<std::string>& forbidden_dirs,
                     const std::vector<std::string>& access_directories) override;
  void delete_trash(TarnelAPI& tarnel_api) override;

  bool disable_parallel_upload = false;
  long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
  double upload_retry_timeout = 0;  // 0: the upload_retry_timeout setting
  std::string asset_id;
  std::string remote_file_id;
  std::unique_ptr<GoogleCloudParallelUpload> google_cloud_parallel_upload;

 private:
  S3Seams seams_;
};

// The single-object upload of a proxy or keyframe record: one resumable
// upload under the record's id, from the file's own folder.
void gcs_upload(const nlohmann::json& response_json, const std::string& file_path, TarnelAPI& tarnel_api,
                const S3Seams& seams = {});

}  // namespace tsg::remote_storage
