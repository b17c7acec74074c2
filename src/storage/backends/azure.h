// AzureStorage: uploads to Azure Blob Storage containers through shared
// access signature (SAS) URLs the cloud service signs per blob (no account
// key here). Only the Blob service's REST calls are used, over utils::perform.
//
// A file of at most `upload_chunk_size` bytes goes up with one Put Blob
// (block blob, Content-MD5 of the whole file, streamed from disk). A larger
// file goes up as blocks: Put Block for each block of the chunk size (grown
// to a multiple of it past AZURE_MAX_BLOCKS blocks) with its Content-MD5, on
// up to `max_workers` threads (each reading and hashing its next block while
// one is sent), then one Put Block List naming every block in order as
// <Latest>. Until that list is committed the blob keeps what it held
// before (uncommitted blocks are discarded by the service), so a repeated
// upload replaces the blob whole and a failed one leaves it as it was.
//
// Retries: a block or block list that fails by the transport, 408, 429 or 5xx
// is sent again with the common back-off (first pause 0.1 s) until the pauses
// add up to `upload_retry_timeout`; any other refusal is final. The single
// Put Blob is not retried here. A failure stops the other blocks, commits
// nothing, sets the job of a block upload FAILED and raises
// RemoteStorageUploadFailed with the service's error code and message.
//
// The SAS query is a credential: logs and messages show URLs without it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "storage/backends/s3.h"
#include "storage/remote_storage.h"
#include "platform/http.h"

namespace tsg {
class TarnelAPI;
}

namespace tsg::remote_storage {

class TarnelJobHandler;

inline constexpr long AZURE_REQUEST_TIMEOUT = 600;
inline constexpr long long AZURE_MAX_BLOCKS = 50000;
// The REST version sent as x-ms-version.
inline constexpr const char* AZURE_API_VERSION = "2021-08-06";

// The id of block `index` (from 0): Base64 of "block-" and the number in six
// digits, so that every id of a blob has the same length.
std::string azure_block_id(long long index);
// The Put Block List body naming `block_ids` as <Latest>, in order.
std::string azure_block_list_body(const std::vector<std::string>& block_ids);
// `url` with `extra` ("comp=block&...") added to its query.
std::string azure_url_with(const std::string& url, const std::string& extra);
// What a refused request tells: "<Message> (<status> <Code>)" from the
// service's XML error (the code from its x-ms-error-code header, the reason
// phrase when there is none; the body's start when it has no message), with
// every URL query masked.
std::string azure_error_text(const utils::HttpResponse& response);

class AzureStorage : public RemoteStorage {
 public:
  explicit AzureStorage(StorageContext context, S3Seams seams = {});
  ~AzureStorage() override;

  // One progress step per upload, whatever the size.
  long long get_upload_chunks_num(const std::string& file_path) override;
  // `options`: forbidden_dirs, access_directories, upload_url, job_id,
  // job_progress_total, job_progress_processed, max_workers.
  void upload_file_by_path(const std::string& file_key, const std::string& file_path,
                           const nlohmann::json& options) override;
  void upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args);
  void download_file(const std::string& output_path, const DownloadOptions& options,
                     const std::vector<std::string>& forbidden_dirs,
                     const std::vector<std::string>& access_directories) override;

  long long upload_chunk_size = 0;  // 0: the upload_chunk_size setting
  double upload_retry_timeout = 0;  // 0: the upload_retry_timeout setting
  double sleep_time = 0.1;          // first back-off pause

 private:
  void put_blob(const std::string& file_path, const std::string& upload_url);
  // A failure sets the job (when given) FAILED.
  void put_blocks(const std::string& file_path, const std::string& upload_url, long long file_size, int max_workers,
                  TarnelJobHandler* job);

  S3Seams seams_;
};

// The single-object upload of a proxy or keyframe record: the file as the
// blob at the record's `upload_url`, from the file's own folder. Errors
// propagate.
void azure_upload(const nlohmann::json& response_json, const std::string& file_path, TarnelAPI& tarnel_api,
                  const S3Seams& seams = {});

}  // namespace tsg::remote_storage
