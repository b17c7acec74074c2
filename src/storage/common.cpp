/*
 * Helpers for moving files to and from remote storage over HTTP. A download first learns the
 * object's size and headers, then takes one GET if the size fits in a single chunk, or hands over
 * to ConcurrentDownload if not. The single GET writes to a hidden sibling of the destination,
 * which is checked and then renamed over the final name. For uploads, the code works out chunk
 * sizes and counts, and compares an object already at the target with the local record to decide
 * between uploading, skipping and raising a conflict. Hidden names derive from the destination
 * path alone, so a later run can find what an earlier one left.
 */
#include "storage/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "storage/concurrent_download.h"
#include "storage/crc32c.h"
#include "storage/job_handler.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::remote_storage {

namespace fs = std::filesystem;

namespace {

using utils::cut;

// The whole text must be a non-negative number: "12abc" stops after 2 of 5 characters and gives
// nothing, as do "-1", an empty text and a value too large for long long, where stoll throws.
std::optional<long long> integer_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    size_t used = 0;
    long long v = std::stoll(*text, &used);
    if (used != text->size() || v < 0) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The URL loses its query before it enters the message, and the numeric status travels with the
// exception so that callers can branch on it.
APIException http_status_error(const utils::HttpResponse& response, const std::string& url) {
  return APIException(fmt::format("{} {} Error: {} for url: {}", response.status,
                                  response.status >= 500 ? "Server" : "Client", utils::reason_phrase(response.status),
                                  utils::strip_url_query(url)),
                      response.status);
}

// Only a regular file, or nothing, may stand where a download lands: renaming
// over a device node (as root even /dev/null), a FIFO or a folder would put
// the object's bytes in its place for every program that uses it.
void refuse_special_destination(const std::string& output_path) {
  // stat follows symbolic links, so a link to a regular file passes. A path that cannot be
  // examined passes too, which covers the usual case of nothing being there yet.
  struct stat st {};
  if (::stat(output_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    throw PermissionError(
        fmt::format("Download destination {} exists and is not a regular file", output_path));
}

// Staying in the destination's own folder normally keeps the later rename within one filesystem.
// For "dir/a.bin" and ".kdnmove" the result is "dir/.a.bin.kdnmove".
std::string hidden_beside(const std::string& output_path, const std::string& suffix) {
  fs::path p(output_path);
  return (p.parent_path() / ("." + p.filename().string() + suffix)).string();
}
}  // namespace

std::string download_metadata_path(const std::string& output_path) {
  return hidden_beside(output_path, ".kdndownload");
}
std::string download_data_path(const std::string& output_path) {
  return hidden_beside(output_path, ".kdndownloaddata");
}

// Returns the next pause and an estimate of the total time spent on retries so far. The pause
// doubles per retry up to the maximum, then is scaled by 0.9 to 1.1 so that parallel clients
// spread out; it can therefore exceed the maximum by a tenth. The initial sleep must be above
// zero. Example with a maximum of 60 and an initial 1: retry 3 pauses about 8 with total 8, retry
// 8 pauses 54 to 66 with total 64 + 2 * 60 = 184.
std::pair<double, double> get_exponential_backoff_timing(int retry_num, double initial_sleep_time,
                                                         const std::function<double()>& random01) {
  const double i = initial_sleep_time;
  const double m = BACKOFF_MAX_SLEEP;
  // First retry number at which the doubled sleep reaches the maximum plus one; later retries add
  // the flat maximum to the total. For 60 and 1, log2(61) is about 5.93, so k is 6.
  const int k = static_cast<int>(std::ceil(std::log2((1 + m) / i)));
  const double total = i * std::pow(2.0, std::min(retry_num, k)) + m * std::max(0, retry_num - k);
  double u;
  if (random01) {
    u = random01();
  } else {
    // One generator per thread, so concurrent callers need no lock.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    u = std::uniform_real_distribution<double>(0, 1)(gen);
  }
  const double sleep = std::min(i * std::pow(2.0, retry_num), m) * (0.9 + 0.2 * u);
  return {sleep, total};
}

// Keeps the requested chunk size while the file fits in max_parts chunks, otherwise grows it to
// the next multiple that does. Example: 1000 bytes, chunk 30, 10 parts: 300 is too little,
// per_part is 100, rounded up to 120, which gives 9 parts.
long long get_upload_chunk_size(long long file_size, long long upload_chunk_size, long long max_parts) {
  if (file_size <= max_parts * upload_chunk_size) return upload_chunk_size;
  const long long per_part = (file_size + max_parts - 1) / max_parts;
  return (per_part + upload_chunk_size - 1) / upload_chunk_size * upload_chunk_size;
}

// Division rounded up, so a short last chunk counts: 1000 bytes in chunks of 120 make 9. An empty
// file gives 0, and so does a chunk size of zero or less, which avoids dividing by zero.
long long get_upload_chunks_count(long long file_size, long long chunk_size) {
  return chunk_size > 0 ? (file_size + chunk_size - 1) / chunk_size : 0;
}

// An exception while reading the stats and stats without a size end in the same upload error, so
// callers have one failure to handle.
long long upload_file_size(const std::string& path) {
  std::optional<long long> size;
  try {
    size = utils::get_file_stats(path).size;
  } catch (const std::exception&) {
  }
  if (!size) throw RemoteStorageUploadFailed(fmt::format("Could not read file size of {}", path));
  return *size;
}

utils::HttpHeaders get_source_file_headers(const std::string& download_url, const std::string& verify) {
  Requester requester;
  RequestOptions options;
  options.timeout = Config::TIMEOUT;
  options.ca_file = verify;
  std::optional<utils::HttpResponse> response;
  try {
    utils::HttpResponse head = requester.head(download_url, options);
    // A refused or failed HEAD does not settle anything about the object; it only leads to the GET
    // below. Errors of that GET do reach the caller.
    if (head.status < 400) response = std::move(head);
  } catch (const utils::HttpError& e) {
    app_log().warning("HEAD of \"{}\" failed: {}", utils::strip_url_query(download_url), e.what());
  }
  if (!response) {
    options.headers_only = true;  // a GET that ends with its headers: no body byte moves
    utils::HttpResponse get = requester.get(download_url, options);
    if (get.status >= 400) throw http_status_error(get, download_url);
    response = std::move(get);
  }
  // The size picks the download path and is later compared with the bytes on disk, so a response
  // without it is unusable.
  if (!response->header("Content-Length"))
    throw APIException(fmt::format("'Content-Length' in headers is missing: {}", cut(response->body, 1000)));
  return response->headers;
}

// Returns a reference to the one stored callback, so a caller installs an observer by assigning to
// the result. It receives each path that was synced successfully.
std::function<void(const std::string&)>& download_sync_observer() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

namespace {

// fsync of a file or folder; 0 or the errno of the failure.
int sync_download_path(const std::string& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return errno;
  // errno is saved before close, which could overwrite it.
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err == 0 && download_sync_observer()) download_sync_observer()(path);
  return err;
}

// One GET into the hidden data name, renamed onto the destination once the
// size (and a checksum the source states) match. The bytes reach the disk
// before the rename and the rename after it, so a power loss leaves either the
// old file or the whole new one under the final name.
void download_single(const std::string& output_path, long long size, const utils::HttpHeaders& headers,
                     const DownloadOptions& options) {
  // Stays null without a job id, hence the test before each status update.
  std::unique_ptr<TarnelJobHandler> job;
  if (!options.job_id.empty())
    job = std::make_unique<TarnelJobHandler>(options.job_id, options.job_progress_total,
                                             options.job_progress_processed.value_or(0) + 1, std::nullopt,
                                             options.tarnel_api);
  ConcurrentDownloadDataFile side(output_path);
  // Leftovers of an earlier attempt under the hidden names are cleared before the GET reuses the
  // data name.
  if (fs::exists(side.metadata_file_path) || fs::exists(side.data_file_path)) side.remove_download();
  const std::string hidden = side.data_file_path;
  // Common exit for a download that cannot be accepted: drop the hidden data, mark the job failed,
  // throw. The deletion gets one retry at most, and its own error is swallowed so that the real
  // reason reaches the job and the caller.
  auto fail = [&](const std::string& message) {
    try {
      delete_file(hidden, 0, 1);
    } catch (const std::exception&) {
    }
    if (job) job->set_status("FAILED", message);
    throw ChecksumValidationError(message);
  };
  Requester requester;
  RequestOptions request;
  request.timeout = Config::TIMEOUT;
  request.ca_file = options.verify;
  request.download_file_path = hidden;
  utils::HttpResponse response = requester.get(options.download_url, request);
  if (response.status >= 400) throw http_status_error(response, options.download_url);
  struct stat st {};
  // A missing data file counts as a mismatch as well and shows up as -1 in the message.
  if (::stat(hidden.c_str(), &st) != 0 || st.st_size != size)
    fail(fmt::format("Size doesn't match {} != {}", size, ::stat(hidden.c_str(), &st) == 0 ? st.st_size : -1));
  // The checksums come from the headers fetched before this GET. A mismatch yields the message for
  // fail, while an empty result lets the download go on.
  const SourceChecksums sums = source_checksums(headers);
  if (auto mismatch = checksum_mismatch(hidden, sums, options.chunk_size > 0 ? options.chunk_size : 1 << 20))
    fail(*mismatch);
  if (const int err = sync_download_path(hidden, false))
    fail(fmt::format("Cannot sync the download: {}", std::strerror(err)));
  try {
    // A refused destination keeps its PermissionError type for the caller, while other system
    // errors are turned into the validation error by fail. Both ways remove the hidden data and
    // mark the job failed.
    move_file_into_place(hidden, output_path);
  } catch (const PermissionError& e) {
    try {
      delete_file(hidden, 0, 1);
    } catch (const std::exception&) {
    }
    if (job) job->set_status("FAILED", e.what());
    throw;
  } catch (const std::system_error& e) {
    fail(fmt::format("Cannot move the download into place: {}", e.what()));
  }
  // A bare name such as "a.bin" has an empty parent, which means the current folder. By now the
  // file is in place, so a failed folder sync is only logged.
  const std::string folder = fs::path(output_path).parent_path().string();
  if (const int err = sync_download_path(folder.empty() ? "." : folder, true))
    app_log().warning("{}:Failed to sync the folder after the download: {}", output_path, std::strerror(err));
}
}  // namespace

// The destination is checked before any request, so a hopeless download costs no traffic; the move
// checks it again because the path may have changed meanwhile.
void download_file(const std::string& output_path, const DownloadOptions& options) {
  refuse_special_destination(output_path);
  const utils::HttpHeaders headers = get_source_file_headers(options.download_url, options.verify);
  // A length that is not a plain number becomes 0 and goes to the single GET, where the size
  // comparison rejects any body that is not empty.
  const long long size = integer_of(utils::find_header(headers, "Content-Length")).value_or(0);
  const long long chunk = options.chunk_size > 0 ? options.chunk_size : Config::DOWNLOAD_CHUNK_SIZE;
  if (size <= chunk) {
    download_single(output_path, size, headers, options);
    return;
  }
  ConcurrentDownload download(output_path, size, options, headers);
  download.run();
}

// Returns once the file is gone, including when it was never there. Only EPERM, EACCES and EBUSY
// are retried; other errors throw at once. With retry_num 0 and max_retries 1, a first failure
// pauses one second and a second one throws.
void delete_file(const std::string& file_path, int retry_num, int max_retries,
                 const std::function<void(double)>& sleeper) {
  for (;; ++retry_num) {
    if (::unlink(file_path.c_str()) == 0) return;
    // Copied at once, since logging may change errno.
    const int err = errno;
    if (err == ENOENT) {
      app_log().debug("{}:File not found error: {}", file_path, std::strerror(err));
      return;
    }
    if ((err != EPERM && err != EACCES && err != EBUSY) || retry_num >= max_retries)
      throw std::system_error(err, std::generic_category(), file_path);
    app_log().warning("{}:retry-num-{}:Failed to remove the file: {}", file_path, retry_num, std::strerror(err));
    // Pauses run 1, 2, 4, 8 and then 10 seconds. A given sleeper takes over the waiting.
    const double pause = std::min(10.0, std::pow(2.0, retry_num));
    if (sleeper) sleeper(pause);
    else for (int s = 0; s < static_cast<int>(pause); ++s) ::sleep(1);
  }
}

// Readers of the destination see the old file or the complete new one, also across filesystems:
// there the data is first copied to a hidden sibling, and the final step is again a rename within
// one folder.
void move_file_into_place(const std::string& source_path, const std::string& output_path) {
  refuse_special_destination(output_path);
  if (::rename(source_path.c_str(), output_path.c_str()) == 0) return;
  const int err = errno;
  if (err != EXDEV) throw std::system_error(err, std::generic_category(), output_path);
  const std::string hidden = hidden_beside(output_path, ".kdnmove");
  std::error_code ec;
  fs::copy_file(source_path, hidden, fs::copy_options::overwrite_existing, ec);
  // A copy of the wrong length is treated as an I/O error, so it never reaches the final name.
  if (!ec && fs::file_size(hidden, ec) != fs::file_size(source_path)) ec = std::make_error_code(std::errc::io_error);
  if (ec || ::rename(hidden.c_str(), output_path.c_str()) != 0) {
    // The rename is not tried after a failed copy, so errno matters only when ec is empty. It is
    // read before the cleanup, which could change it.
    const std::error_code failure = ec ? ec : std::error_code(errno, std::generic_category());
    std::error_code ignored;
    fs::remove(hidden, ignored);
    throw std::system_error(failure, output_path);
  }
  // The source goes last; if this deletion throws, the destination already holds the whole file.
  delete_file(source_path);
}

// Removes an empty regular file only when a hidden download file lies beside it, the sign of an
// unfinished transfer. An empty file without one may be a genuine empty object and stays.
void remove_previous_download_file(const std::string& output_path) {
  struct stat st {};
  if (::stat(output_path.c_str(), &st) != 0) {
    if (errno != ENOENT) app_log().error("{}:Failed to read file stats", output_path);
    return;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != 0) return;
  if (!fs::exists(download_metadata_path(output_path)) && !fs::exists(download_data_path(output_path))) return;
  app_log().info("{}:Found empty file on transfer destination location", output_path);
  app_log().info("{}:Removing empty file", output_path);
  delete_file(output_path);
}

// Fetches the file record anew for its URL and reads the length from the response headers. No URL,
// a failed status and an unreadable length all give nothing, so the caller cannot tell them apart.
std::optional<long long> get_remote_file_object_size(TarnelAPI& tarnel_api, const nlohmann::json& remote_file_json) {
  nlohmann::json file = tarnel_api.get_asset_file(utils::text_field(remote_file_json, "asset_id"),
                                                  utils::text_field(remote_file_json, "id"));
  const std::string url = utils::text_field(file, "url");
  if (url.empty()) return std::nullopt;
  Requester requester;
  RequestOptions options;
  options.timeout = Config::TIMEOUT;
  options.headers_only = true;
  utils::HttpResponse response = requester.get(url, options);
  if (!response.ok()) return std::nullopt;
  return integer_of(response.header("Content-Length"));
}

// False means the upload may go ahead, true that it is to be skipped because an object of equal
// size is there. A different size, or one that cannot be determined from a successful response,
// throws.
bool file_already_present_on_remote_storage(FileModel& local_file_record, Database& db,
                                            const std::string& remote_file_id, const std::string& transfer_job_id,
                                            TarnelAPI& tarnel_api, bool retry, double restart_delay) {
  const std::string asset_id = tarnel::id_text(local_file_record.asset_id);
  nlohmann::json file = tarnel_api.get_asset_file(asset_id, remote_file_id);
  const std::string url = utils::text_field(file, "url");
  Requester requester;
  RequestOptions options;
  options.timeout = Config::TIMEOUT;
  options.headers_only = true;
  utils::HttpResponse response = requester.get(url, options);
  std::optional<long long> size;
  // A server error is tried once more: the call repeats itself with retry set, which also fetches
  // a new file record and URL, and a second 5xx throws. Without a sleeper the repeat follows
  // immediately.
  if (response.status >= 500) {
    app_log().error("Request raised unexpected error for \"{}\"! {}: {}", utils::strip_url_query(url), response.status,
                cut(response.body, 10000));
    if (retry) throw http_status_error(response, url);
    if (tarnel_api.sleeper) tarnel_api.sleeper(restart_delay);
    return file_already_present_on_remote_storage(local_file_record, db, remote_file_id, transfer_job_id, tarnel_api,
                                                  true, restart_delay);
  } else if (response.status == 404) {
    return false;
  } else if (response.status == 403) {
    app_log().warning("{}:Failed to request existing file {}: {}", local_file_record.filename,
                  utils::strip_url_query(url), response.status);
    // A 403 does not tell whether the object exists, so its size is looked up by storage and path
    // instead; no size there counts as absent.
    size = tarnel::get_remote_object_size_by_path(tarnel_api, utils::text_field(file, "storage_id"),
                                                  utils::text_field(file, "directory_path"), utils::text_field(file, "name"));
    if (!size) return false;
  } else if (response.status >= 400) {
    app_log().warning("Failed to request existing file \"{}\" {}: {}", utils::strip_url_query(url), response.status,
                  cut(response.body, 1000));
    return false;
  } else {
    size = integer_of(response.header("Content-Length"));
    if (!size)
      throw RemoteStorageConflictException(
          fmt::format("Failed to extract the remote file size!url: \"{}\"; content: {}; headers: {}",
                      utils::strip_url_query(url), cut(response.body, 5000),
                      utils::format_headers_masked(response.headers)));
  }
  // An unknown local size becomes -1, which no length read by integer_of can equal, so it ends in
  // the size conflict below and not in a skip.
  const long long local_size = local_file_record.size.value_or(-1);
  const std::string path = local_file_record.directory_path.empty()
                               ? local_file_record.filename
                               : local_file_record.directory_path + "/" + local_file_record.filename;
  if (*size == local_size) {
    app_log().warning("File of same size present at the remote storage \"{}\" (size:{})", path, *size);
    // The skip is saved locally before the remote updates, so it persists even if one of them
    // throws.
    local_file_record.skip_upload = true;
    db.atomic_save(local_file_record);
    tarnel_api.update_file(asset_id, remote_file_id, nullptr, {{"status", "CLOSED"}});
    if (!transfer_job_id.empty()) {
      try {
        tarnel::update_job(tarnel_api, transfer_job_id,
                           {{"status", "SKIPPED"}, {"error_message", "File already exists on storage."}});
      } catch (const APIException& e) {
        // A job that no longer exists needs no status; other API errors go to the caller.
        if (e.status_code != 404) throw;
      }
    }
    return true;
  }
  throw RemoteFileValidationError(fmt::format(
      "File present on the remote storage at the destination path with different size!path: \"{}\"; local file "
      "size: {}; cloud file size: {}",
      path, local_size, *size));
}

}  // namespace tsg::remote_storage
