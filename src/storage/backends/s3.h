// S3Storage and MultipartUpload: uploads to Amazon S3 buckets through URLs
// the cloud service signs (no S3 credentials here).
//
// A file of at most `upload_chunk_size` bytes goes up in one request: a POST
// form when the cloud record gives `upload_credentials`, else a PUT to its
// `upload_url` (streamed from disk). A larger file whose record gives a
// `multipart_upload_url` goes up as an S3 multipart upload (MultipartUpload):
// parts of `chunk_size` bytes on `max_workers` threads, resumed after a crash
// from the upload id kept in the progress journal ("s3_multipart_upload_start").
// A complete sent again after its answer was lost finds the upload gone
// (NoSuchUpload); the upload is then done when the stored object is this file.
//
// Errors: PermissionError for a path outside the access folders (nothing is
// sent); RemoteStorageUploadFailed for a failed request, a missing upload
// method, a bad answer, or a multipart upload whose retry time ran out (the
// upload is then aborted in S3 and the job set FAILED). Every retry follows
// the back-off of the common rules until `upload_retry_timeout` seconds of
// pauses are used up. Messages and logs show URLs without their query: the
// signature is a credential.
//
// Threads: one S3Storage or MultipartUpload serves one upload at a time; the
// parts of a multipart upload run on its own threads.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "storage/remote_storage.h"
#include "platform/http.h"

namespace tsg {
class TarnelAPI;
struct FileModel;
namespace utils {
class ProgressRecorder;
}
}  // namespace tsg

namespace tsg::remote_storage {

class TarnelJobHandler;

inline constexpr long long MAX_AWS_CHUNK_NUMBER = 10000;
inline constexpr long PART_UPLOAD_TIMEOUT = 600;
inline constexpr long long SINGLE_PART_UPLOAD_PROXY_MAX_SIZE = 1024LL * 1024 * 1024;

// Seams of the object-storage side: one attempt of one request (default
// utils::perform) and the pause between retries (default a real sleep).
// Each backend object holds its own copy. Tests only: the program builds every
// backend with the defaults; tests set transport, sleeper and random01 for a
// fake bucket, no pauses and a fixed jitter.
struct S3Seams {
  std::function<utils::HttpResponse(const utils::HttpRequest&)> transport;
  std::function<void(double)> sleeper;
  std::function<double()> random01;  // back-off jitter; default random
  utils::HttpResponse perform(const utils::HttpRequest& request) const;
  void sleep(double seconds) const;
};

// True when a value of `signed_header_key` in the URL's query lists `header`
// (a ";"-separated list of signed header names, any case).
bool check_signed_headers(const std::string& url, const std::string& header = "content-md5",
                          const std::string& signed_header_key = "X-Amz-SignedHeaders");

// Everything one upload needs besides the key and the path.
struct S3UploadArgs {
  std::vector<std::string> forbidden_dirs;
  std::vector<std::string> access_directories;
  nlohmann::json file;  // the cloud file record, null when none
  std::string upload_url;
  nlohmann::json upload_credentials;  // POST form fields, null or empty when none
  std::string job_id;
  std::optional<long long> job_progress_total;
  std::optional<long long> job_progress_processed;
  utils::ProgressRecorder* progress_recorder = nullptr;  // both or neither: the journal of the row
  FileModel* file_model = nullptr;
  bool temporary_file = false;
  int max_workers = 5;
  std::string content_type;  // B2: the object's type ("" : application/octet-stream)
  std::string sha1;          // B2: the file's SHA-1 when known ("" : computed)
  TarnelAPI* tarnel_api = nullptr;  // else one is built from the storage's context
  std::function<void()> finish_upload_callback;
  // Asked before each part of a multipart upload; true ends the upload with
  // UploadStopped, resumable (unset: S3Storage::stop_requested).
  std::function<bool()> stop_requested;
};

// The progress journal of an upload's row; does nothing without both.
struct UploadJournal {
  utils::ProgressRecorder* recorder = nullptr;
  FileModel* file_model = nullptr;
  bool exists(const std::string& status) const;
  void add(const std::string& status, const std::string& data_type, const nlohmann::json& value) const;
  // The record's value when it is a text.
  std::optional<std::string> text(const std::string& status) const;
};

// The arguments of an upload given by name (the S3UploadArgs fields that a
// JSON map can hold: no journal, client or callback).
S3UploadArgs upload_args_from_options(const nlohmann::json& options, int default_max_workers);

class MultipartUpload {
 public:
  static constexpr const char* UPLOAD_STARTED = "s3_multipart_upload_start";

  struct Options {
    std::string file_key;
    std::string file_path;
    std::string asset_id;
    std::string object_type = "files";
    std::string object_id;
    bool temporary_file = false;
    std::string upload_url;  // starts the upload (the record's multipart_upload_url)
    int max_workers = 5;
    std::string job_id;
    std::optional<long long> job_progress_total;
    std::optional<long long> job_progress_processed;
    utils::ProgressRecorder* progress_recorder = nullptr;
    FileModel* file_model = nullptr;
    nlohmann::json storage_settings;
    long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
    double upload_retry_timeout = 0;  // 0: the upload_retry_timeout setting
    // Asked before each part and each retry pause: true sends no further
    // part, lets the parts in flight end and throws UploadStopped (no abort,
    // no job status; the journal keeps the upload for a resume).
    std::function<bool()> stop_requested;
  };

  // Reads the file's size; a file that cannot be read throws
  // RemoteStorageUploadFailed. `tarnel_api` must outlive the upload.
  MultipartUpload(Options options, TarnelAPI& tarnel_api, S3Seams seams = {});
  ~MultipartUpload();
  MultipartUpload(const MultipartUpload&) = delete;
  MultipartUpload& operator=(const MultipartUpload&) = delete;

  // (chunk size, chunk count) with at most 10000 parts of a multiple of
  // `upload_chunk_size`.
  static std::pair<long long, long long> calculate_chunks(long long file_size, long long upload_chunk_size);

  // The whole upload: start or resume, every missing part, complete.
  void run();

  bool progress_record_exists(const std::string& status);
  void add_progress_record(const std::string& status, const std::string& data_type, const nlohmann::json& value);
  std::optional<std::string> get_progress_record_value(const std::string& status);

  bool restore_multipart_upload();
  void start();
  void finish();
  // Uploads part `part_number` to `part_upload_url` ("" with checksum URLs);
  // absent when skipped (cancelled).
  std::optional<std::pair<std::string, long long>> upload_part(long long part_number,
                                                               const std::string& part_upload_url,
                                                               bool add_checksum);
  std::string construct_complete_body() const;
  // "" when `uploaded_parts` names each number from 1 to `chunks_num` exactly
  // once; else the error text (missing, repeated, out-of-range numbers).
  // finish() sends no complete for such a list: RemoteStorageUploadFailed.
  std::string part_list_fault() const;
  // Whether the object stored now is this upload's: the headers of its cloud
  // record's signed URL (a GET ended after them) give this file's size and an
  // ETag made of the parts' MD5s (or the whole file's MD5). finish() asks it
  // when a repeated complete answers NoSuchUpload.
  bool completed_object_matches();
  // Aborts in S3 until a listing shows no part (or 404); sets the job FAILED.
  void cancel_multipart_upload();
  bool request_remote_cleanup(bool abort);

  const Options options;
  long long file_size = 0;
  long long chunk_size = 0;
  long long chunks_num = 0;
  std::string upload_id;
  std::set<std::pair<long long, std::string>> uploaded_parts;  // (part number, ETag)
  double sleep_time = 0.1;
  std::atomic<bool> upload_canceled{false};
  std::string upload_error;
  bool remote_cleanup_requested = false;
  TarnelJobHandler* job() { return job_.get(); }

 private:
  // Repeats `attempt` (given the retry number) until it returns a value; a
  // failed attempt returns absent and sets the message. Past the retry time:
  // the upload is cancelled, aborted when `cancel_upload`, and
  // RemoteStorageException raised with the message.
  template <typename T, typename F>
  T retry_or_abort(F&& attempt, bool cancel_upload);
  void give_up(const std::string& message, bool cancel_upload);
  std::string read_part(long long part_number, long long expected);
  long long part_size(long long part_number) const;
  void upload_all_parts();
  bool stop_seen() const { return options.stop_requested && options.stop_requested(); }

  TarnelAPI& api_;
  S3Seams seams_;
  std::unique_ptr<TarnelJobHandler> job_;
  std::mutex mutex_;  // uploaded_parts, upload_error
  double retry_timeout_ = 300;
  std::atomic<bool> cancelling_{false};
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> stopped_{false};
};

class S3Storage : public RemoteStorage {
 public:
  explicit S3Storage(StorageContext context, S3Seams seams = {});
  ~S3Storage() override;

  long long get_upload_chunks_num(const std::string& file_path) override;
  // `options`: the S3UploadArgs fields by name (no journal, client or callback).
  void upload_file_by_path(const std::string& file_key, const std::string& file_path,
                           const nlohmann::json& options) override;
  void upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args);

  std::unique_ptr<MultipartUpload> multipart_upload_agent;
  long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
  // The stop check of uploads whose arguments give none (upload_file_by_path).
  std::function<bool()> stop_requested;

 private:
  S3Seams seams_;
};

// The single-object upload of a proxy or keyframe record: a multipart upload
// above SINGLE_PART_UPLOAD_PROXY_MAX_SIZE when the record has a
// multipart_upload_url, else one POST form or PUT.
void s3_upload(const nlohmann::json& response_json, const std::string& file_path, TarnelAPI& tarnel_api,
               const S3Seams& seams = {});

}  // namespace tsg::remote_storage
