// Chunked, resumable download of one object through a URL.
//
// For a destination <dir>/<name> three files live beside it while the
// download runs:
//   <dir>/.<name>.kdndownload      side record: JSON with the chunk map
//                                  ("1".."n" to 0/1), file_size, chunk_size,
//                                  chunks_num, job_id, source_asset_id,
//                                  source_file_id
//   <dir>/.<name>.kdndownloaddata  data file: chunk n at (n - 1) * chunk_size
//   <dir>/<name>                   an empty placeholder, made only when
//                                  nothing stands there
// A chunk is marked 1 only after its bytes are written and flushed; the record
// is replaced whole (written beside and renamed), so a crash at any moment
// leaves a record that claims no more than the data file holds. A later run
// takes the record up only when it describes the same source (size, chunk
// size, chunk count, source file id) and the data file is there; otherwise both
// side files are dropped and the download starts afresh.
//
// The finished data file is renamed onto the destination only after its size
// and the source's checksum (x-bz-content-sha1 or the crc32c of x-goog-hash)
// match; a mismatch drops the side files and raises ChecksumValidationError.
// Ranges that still fail after five passes raise RetryDownload and keep the
// side files for a resume.
//
// One ConcurrentDownload is run once, by one thread; it runs its ranges on
// `max_workers` threads of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/common.h"
#include "storage/job_handler.h"

namespace tsg::remote_storage {

// The checksums a source states: `x-bz-content-sha1` (unless "none"), and the
// crc32c entry of `x-goog-hash` (Base64 of the big-endian value).
struct SourceChecksums {
  std::optional<std::string> content_sha1;
  std::optional<std::string> crc32c_google_value;
};
SourceChecksums source_checksums(const utils::HttpHeaders& headers);

// Lower-case hexadecimal SHA-1 of a file read in blocks of 131072 bytes (the
// B2 upload's X-Bz-Content-Sha1, and the check of a B2 download). Throws
// std::system_error when it cannot be read.
std::string get_content_sha1(const std::string& filename);
// The mismatch text ("SHA1 doesn't match <expected> != <computed>", or the
// crc32c one) of the file at `path`, absent when it matches.
std::optional<std::string> checksum_mismatch(const std::string& path, const SourceChecksums& sums,
                                             long long block_size);

class ConcurrentDownloadDataFile {
 public:
  // From the destination path.
  explicit ConcurrentDownloadDataFile(const std::string& output_path);
  // From the side record's path (the destination is its name without the
  // leading "." and the trailing ".kdndownload").
  static ConcurrentDownloadDataFile from_metadata_path(const std::string& metadata_file_path);

  std::string metadata_file_path, data_file_path, output_path;
  long long file_size = 0, chunk_size = 0, chunks_num = 0, header_size = 0;
  std::optional<std::string> job_id, source_asset_id, source_file_id;
  std::map<long long, int> chunks_download_status;

  // Sets the values; without a chunk map every chunk 1..chunks_num is 0.
  void init(long long file_size, long long chunk_size, long long chunks_num, std::optional<std::string> job_id,
            std::optional<std::string> source_asset_id, std::optional<std::string> source_file_id,
            const std::optional<std::map<long long, int>>& chunks_download_status = std::nullopt);
  bool is_downloaded(long long chunk_number) const;
  // The record as stored; an empty object when absent or not readable JSON.
  nlohmann::json read_file_metadata() const;
  // All six keys from file_size to source_file_id are present.
  static bool is_metadata_valid(const nlohmann::json& file_metadata);
  // Takes up a valid record that matches `expected` (its size, chunk size,
  // chunk count and source file id) and whose data file holds every marked
  // chunk. False when none was taken up; `invalid` tells whether a record
  // existed but was refused.
  bool read_metadata(const ConcurrentDownloadDataFile& expected, bool* invalid = nullptr);
  // Writes the full record (replacing the file in one rename).
  void write_metadata() const;
  // Rewrites the stored record with the current chunk map, other keys kept;
  // the full record when none is stored.
  void update_chunks_status() const;
  // Writes `data` at byte `offset_in_chunk` of chunk `n` in the open data file,
  // without flushing: a chunk's bytes are flushed with flush_data before the
  // record may claim it.
  void write_chunk_part(int fd, long long chunk_number, long long offset_in_chunk, std::string_view data) const;
  // Puts the data file's written bytes on disk (fdatasync).
  void flush_data(int fd) const;
  // Deletes the data file, then the record.
  void remove_download() const;
};

class ConcurrentDownload {
 public:
  // `response_headers`: the source's headers (Content-Length, x-bz-content-sha1,
  // x-goog-hash); `file_size` is used when they have no Content-Length.
  ConcurrentDownload(const std::string& output_path, long long file_size, const DownloadOptions& options,
                     const utils::HttpHeaders& response_headers);
  ~ConcurrentDownload();

  void run();

  long long file_size() const { return file_size_; }
  long long chunk_size() const { return chunk_size_; }
  long long chunks_num() const { return chunks_num_; }
  const std::optional<std::string>& content_sha1() const { return content_sha1_; }
  const std::optional<std::string>& crc32c_google_value() const { return crc32c_google_value_; }

 private:
  void load_file_size(const utils::HttpHeaders& headers);
  void download_file_range(long long chunk_number, int fd);
  bool get_new_download_url();
  // Size and checksum of the finished data file; on a mismatch the side files
  // are dropped, the job FAILED and ChecksumValidationError raised.
  void validate_downloaded_file();
  void fail_job(const std::string& message);

  std::string output_path_;
  DownloadOptions options_;
  std::string url_;
  long long file_size_ = 0, chunk_size_ = 0, chunks_num_ = 0;
  std::optional<std::string> content_sha1_, crc32c_google_value_;
  std::unique_ptr<TarnelJobHandler> job_;
  ConcurrentDownloadDataFile data_file_;
  std::mutex write_mutex_;
  std::atomic<bool> unauthorized_{false};
  std::atomic<long long> chunks_written_{0};
};

}  // namespace tsg::remote_storage
