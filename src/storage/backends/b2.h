// B2Storage and BackblazeB2MultipartUpload: uploads to Backblaze B2 buckets
// through upload URLs and tokens the cloud service hands out (no B2 account
// key here).
//
// A file of at most 2 x `upload_chunk_size` bytes goes up in one POST to the
// record's `upload_url` with the token of its `upload_credentials`, when the
// record's `upload_method` is "POST" (else "No upload method available").
// The request names the file (X-Bz-File-Name, percent-encoded UTF-8) and its
// SHA-1; the small upload is not retried here, its callers repeat it.
//
// A larger file goes up as a B2 large file, which the cloud service starts,
// finishes and cancels on the gateway's behalf: the parts (a multiple of the
// chunk size, at most 10000) are cut into one contiguous run per thread; each
// thread asks for its own part URL and token, as B2 wants one URL per
// concurrent sender, and posts its parts in order with their SHA-1s. A large
// file is never resumed: its id is kept in the progress journal
// ("b2_multipart_upload_start") and a later attempt cancels it before it
// starts a new one, unless the journal also holds it as finished
// ("b2_multipart_upload_finish") and the bucket has the name at the file's
// size: then the earlier version stands and nothing goes up again. A cancel
// refused with a 4xx (but 408 and 429) is not repeated: that large file is
// finished or cancelled already.
//
// Retries: every cloud call and part is repeated with the common back-off
// (first pause 0.1 s) until the pauses add up to `upload_retry_timeout`; then
// the large file is cancelled, the job set FAILED and RemoteStorageUploadFailed
// raised. A part answered 408 or 409 is sent again to the same URL; any other
// failure fetches a new URL and token first.
//
// Tokens are credentials: no log line or message holds one.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/backends/s3.h"
#include "storage/remote_storage.h"

namespace tsg {
class TarnelAPI;
struct FileModel;
namespace utils {
class ProgressRecorder;
}
}  // namespace tsg

namespace tsg::remote_storage {

class TarnelJobHandler;

inline constexpr long long BACKBLAZE_B2_MAX_PART_NUMBER = 10000;

// A B2 file name as the X-Bz-File-Name header carries it: UTF-8 bytes
// percent-encoded except letters, digits, "-._~" and "/".
std::string b2_encoded_file_name(const std::string& name);

class BackblazeB2MultipartUpload {
 public:
  static constexpr const char* UPLOAD_STARTED = "b2_multipart_upload_start";
  // The id of a large file once finished: a later attempt that finds it
  // (and the object of the file's size) neither cancels nor uploads again.
  static constexpr const char* UPLOAD_FINISHED = "b2_multipart_upload_finish";

  struct Options {
    std::string file_key;
    std::string file_path;
    std::string asset_id;
    std::string file_id;
    bool temporary_file = false;
    int max_workers = 5;
    std::string job_id;
    std::optional<long long> job_progress_total;
    std::optional<long long> job_progress_processed;
    utils::ProgressRecorder* progress_recorder = nullptr;  // both or neither: the journal of the row
    FileModel* file_model = nullptr;
    long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
    double upload_retry_timeout = 0;  // 0: the upload_retry_timeout setting
  };

  // What a part upload gives: the answer and the URL and token that worked.
  struct PartResult {
    nlohmann::json response;
    std::string upload_url;
    std::string auth_token;
  };

  BackblazeB2MultipartUpload(Options options, TarnelAPI& tarnel_api, S3Seams seams = {});
  ~BackblazeB2MultipartUpload();
  BackblazeB2MultipartUpload(const BackblazeB2MultipartUpload&) = delete;
  BackblazeB2MultipartUpload& operator=(const BackblazeB2MultipartUpload&) = delete;

  // (part size, part count) with at most 10000 parts of a multiple of
  // `upload_chunk_size`; RemoteStorageUploadFailed past that.
  static std::pair<long long, long long> calculate_chunks(long long file_size, long long upload_chunk_size);
  // Parts 1..chunks_num cut into `workers` contiguous runs, the first
  // (count mod workers) one longer; runs may be empty.
  static std::vector<std::vector<long long>> part_runs(long long chunks_num, int workers);

  // The whole upload: the journal's earlier large file cancelled, a new one
  // started, every part, finish.
  void run();
  std::string start();
  // (token, URL) of a part URL for `upload_file_id`.
  std::pair<std::string, std::string> get_upload_url(const std::string& upload_file_id);
  // The SHA-1s of the run's parts, in order (fewer when cancelled).
  std::vector<std::string> upload_parts(const std::string& upload_file_id, const std::vector<long long>& part_numbers);
  // Absent when skipped (cancelled, or nothing to read).
  std::optional<PartResult> upload_part(const std::string& upload_file_id, long long part_number,
                                        const std::string& auth_token, const std::string& upload_url);
  void finish(const std::string& upload_file_id, const std::vector<std::string>& sha1_list);
  // Asks the cloud to cancel the large file; gives up silently past the retry time.
  void abort(const std::string& upload_file_id);

  bool progress_record_exists(const std::string& status);
  void add_progress_record(const std::string& status, const std::string& data_type, const nlohmann::json& value);
  std::optional<std::string> get_progress_record_value(const std::string& status);
  // Whether the cloud file's object answers with a size above 0 (a warning
  // when it differs from the local size).
  bool already_uploaded();

  const Options options;
  long long file_size = 0;
  long long chunk_size = 0;
  long long chunks_num = 0;
  double sleep_time = 0.1;
  std::atomic<bool> upload_canceled{false};
  TarnelJobHandler* job() { return job_.get(); }

 private:
  // After a failed attempt `retry_num` (from 0): true after the pause when the
  // retry time allows another; else (unless `retry_only`) the large file is
  // cancelled and RemoteStorageException raised; false with `retry_only`.
  bool retry_or_abort(int retry_num, const std::string& message, const std::string& upload_file_id,
                      bool retry_only = false);

  TarnelAPI& api_;
  S3Seams seams_;
  std::unique_ptr<TarnelJobHandler> job_;
  double retry_timeout_ = 300;
};

class B2Storage : public RemoteStorage {
 public:
  explicit B2Storage(StorageContext context, S3Seams seams = {});
  ~B2Storage() override;

  long long get_upload_chunks_num(const std::string& file_path) override;
  // `options`: the S3UploadArgs fields by name (no journal, client or callback).
  void upload_file_by_path(const std::string& file_key, const std::string& file_path,
                           const nlohmann::json& options) override;
  void upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args);
  void download_file(const std::string& output_path, const DownloadOptions& options,
                     const std::vector<std::string>& forbidden_dirs,
                     const std::vector<std::string>& access_directories) override;

  long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
  double upload_retry_timeout = 0;  // 0: the upload_retry_timeout setting
  std::unique_ptr<BackblazeB2MultipartUpload> multipart_upload_agent;

 private:
  S3Seams seams_;
};

}  // namespace tsg::remote_storage
