// Rules shared by the remote-storage backends, and the download of one file
// through a URL.
//
// Download contract (download_file): only whole, checked bytes reach the final
// name. A small object (up to download_chunk_size) is fetched with one GET into
// a hidden file beside the destination and renamed onto it once its size (and
// checksum, when the source states one) match. A larger one goes through
// ConcurrentDownload (concurrent_download.h): byte ranges in a hidden data
// file, a side record of the written chunks for a resume after a crash, and
// the same checks before the rename. The single GET syncs its data file
// before the rename and the folder after it. Errors: RetryDownload and its
// subclasses (concurrent_download.h), APIException for an HTTP error status,
// utils::HttpError when the source cannot be reached.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/storage_errors.h"
#include "platform/http.h"

namespace tsg {
class TarnelAPI;
struct FileModel;
class SqliteExtDatabaseWrapper;
using Database = SqliteExtDatabaseWrapper;
}  // namespace tsg

namespace tsg::remote_storage {

// Cap of one back-off pause, seconds.
inline constexpr double BACKOFF_MAX_SLEEP = 300;

// (pause before retry `retry_num`, total retry time after it): with the first
// pause i and cap M, K = ceil(log2((1 + M) / i)); the total is
// i * 2^min(r, K) + M * max(0, r - K); the pause is min(i * 2^r, M) times a
// factor drawn uniformly from 0.9 to 1.1 (`random01` gives [0, 1); default a
// real random source).
std::pair<double, double> get_exponential_backoff_timing(int retry_num, double initial_sleep_time,
                                                         const std::function<double()>& random01 = {});

// The chunk size of an upload of `file_size` bytes with chunks of
// `upload_chunk_size` and at most `max_parts` parts: the upload chunk size,
// or the smallest multiple of it that fits the file in `max_parts`.
long long get_upload_chunk_size(long long file_size, long long upload_chunk_size, long long max_parts);
long long get_upload_chunks_count(long long file_size, long long chunk_size);
// The size of a file about to go up; RemoteStorageUploadFailed "Could not read
// file size of <path>" when it cannot be read.
long long upload_file_size(const std::string& path);

// Calls `func`; a request time-out (utils::HttpTimeoutError) or
// RemoteStorageUploadFailed sleeps `retry_wait_seconds` and calls again, up to
// retry_num + 1 repeats; the last failure propagates, other errors at once.
template <typename F>
auto retry_timeout_errors(F&& func, int retry_num, double retry_wait_seconds,
                          const std::function<void(double)>& sleeper) -> decltype(func()) {
  for (int attempt = 0;; ++attempt) {
    try {
      return func();
    } catch (const utils::HttpTimeoutError&) {
      if (attempt >= retry_num + 1) throw;
    } catch (const RemoteStorageUploadFailed&) {
      if (attempt >= retry_num + 1) throw;
    }
    if (sleeper) sleeper(retry_wait_seconds);
  }
}

// The source's response headers: HEAD, or a GET ended as soon as its headers
// arrived (no body byte is read) when the HEAD cannot connect, times out or is
// refused (400 or more). A failing GET raises APIException
// with its status; headers without Content-Length raise APIException
// "'Content-Length' in headers is missing: <first 1000 bytes of the body>".
// `verify` as DownloadOptions::verify.
utils::HttpHeaders get_source_file_headers(const std::string& download_url, const std::string& verify = "");

struct DownloadOptions {
  std::string file_key;      // name in logs
  std::string download_url;  // signed URL of the source object
  std::string file_id;       // cloud file id of the source ("" when none)
  std::string transfer_id;   // transfer whose URL may be refreshed ("" when none)
  std::string job_id;        // cloud job to report to ("" when none)
  std::string asset_id;      // asset of the source ("" when none)
  // TLS verification of the source: empty verifies against the system's
  // certificate authorities; a path trusts only the PEM certificate in that
  // file (another gateway's pinned certificate).
  std::string verify;
  std::optional<long long> job_progress_processed;
  std::optional<long long> job_progress_total;
  TarnelAPI* tarnel_api = nullptr;  // for job reports and URL refreshes
  int max_workers = 5;
  long long chunk_size = 0;  // 0: the download_chunk_size setting
};

// Test seam: when set, called with the path of each successful fsync of the
// single-GET download (its data file before the rename onto the destination,
// the destination's folder after it).
std::function<void(const std::string& synced_path)>& download_sync_observer();

// Downloads `options.download_url` to `output_path` (see the file comment).
// A destination that exists and is not a regular file (a device node, a FIFO,
// a folder) is refused with PermissionError before any request; it is never
// replaced, written or removed.
void download_file(const std::string& output_path, const DownloadOptions& options);

// Deletes a file: a missing one is logged and ignored; a refused one (EPERM,
// EACCES, EBUSY) is tried again after min(10, 2^retry) seconds (`sleeper`), up
// to `max_retries` times, then std::system_error propagates.
void delete_file(const std::string& file_path, int retry_num = 0, int max_retries = 10,
                 const std::function<void(double)>& sleeper = {});

// Removes an empty file at `output_path` left by an interrupted download (one
// of its side files exists). A file whose facts cannot be read is left.
void remove_previous_download_file(const std::string& output_path);

// Size of the object behind the cloud file record's `url` (GET of the record,
// then a GET of the URL that ends with its headers); absent when the answer
// has no usable size.
std::optional<long long> get_remote_file_object_size(TarnelAPI& tarnel_api, const nlohmann::json& remote_file_json);

// Whether the cloud copy (`remote_file_id` of the row's asset) already holds
// the local row's bytes (see the module notes in common.cpp). True when the
// sizes match: the row's `skip_upload` is saved in `db`, the cloud file is
// CLOSED and the transfer job SKIPPED. Another size raises
// RemoteFileValidationError.
bool file_already_present_on_remote_storage(FileModel& local_file_record, Database& db,
                                            const std::string& remote_file_id, const std::string& transfer_job_id,
                                            TarnelAPI& tarnel_api, bool retry = false, double restart_delay = 10);

// Moves the finished file `source_path` onto `output_path` (replacing what
// stands there) in one rename. When the two lie on different file systems the
// bytes are copied plainly (there is no XCOPY outside Windows) into a hidden
// name beside the destination, renamed into place once the copy's size
// matches, and the source is deleted. Failures raise std::system_error; the
// destination then still holds what it held before. A destination that is not
// a regular file raises PermissionError and is left as it is.
void move_file_into_place(const std::string& source_path, const std::string& output_path);

// Hidden names beside a destination `<dir>/<name>`.
std::string download_metadata_path(const std::string& output_path);  // <dir>/.<name>.kdndownload
std::string download_data_path(const std::string& output_path);      // <dir>/.<name>.kdndownloaddata

}  // namespace tsg::remote_storage
