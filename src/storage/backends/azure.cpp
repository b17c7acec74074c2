// AzureStorage: Put Blob for a small file, Put Block on worker threads and
// Put Block List for a larger one; the single-object upload of proxies and
// keyframes.
#include "storage/backends/azure.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "storage/job_handler.h"

namespace tsg::remote_storage {

namespace azure_detail {



// The text between <tag> and </tag> of an XML body, "" when there is none.
std::string xml_element(const std::string& body, const std::string& tag) {
  // Only a tag written without attributes matches, and the text comes back as it stands, with XML
  // entities left undecoded.
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  const size_t start = body.find(open);
  if (start == std::string::npos) return "";
  // The closing tag is sought after the opening one, so an earlier stray one cannot make the
  // length negative. For "<Code>AB</Code>" the text starts at 6, the end is found at 8, and two
  // characters are returned.
  const size_t end = body.find(close, start + open.size());
  if (end == std::string::npos) return "";
  return body.substr(start + open.size(), end - start - open.size());
}

// The block requests, the block list and Put Blob all pass through here; each caller then adds the
// headers of its own operation.
void add_common_headers(utils::HttpRequest& request) {
  request.headers.emplace_back("x-ms-version", AZURE_API_VERSION);
  request.timeout_seconds = AZURE_REQUEST_TIMEOUT;
}

// The outcome of one attempt: done, or a message and whether to repeat it.
struct Attempt {
  // When this is true, the other two fields carry nothing.
  bool ok = false;
  bool retryable = false;
  std::string message;
};

// Folds a refusal and a transport failure into one Attempt, so that put_blob can give up and
// put_blocks can repeat by the same two flags. An exception other than HttpError passes through to
// the caller.
Attempt send_once(const S3Seams& seams, const utils::HttpRequest& request) {
  try {
    const utils::HttpResponse response = seams.perform(request);
    if (response.status >= 200 && response.status < 300) return {true, false, ""};
    // A time-out, a rate limit or a server error may pass by itself. Another status, such as 403,
    // would meet the same answer again and is final.
    const bool retryable = response.status == 408 || response.status == 429 || response.status >= 500;
    return {false, retryable, azure_error_text(response)};
  } catch (const utils::HttpError& e) {
    // No answer came, so nothing says the request was wrong and it may be repeated. The text is
    // masked because an error message can quote the signed URL.
    return {false, true, utils::mask_secrets_text(e.what())};
  }
}

// Block `index` of `block_size` bytes; shorter at the end of the file.
std::string read_block(const std::string& file_path, long long block_size, long long index) {
  // Each call opens its own stream, so blocks read at the same time on several threads share no
  // file position.
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw RemoteStorageUploadFailed(fmt::format("Could not read {}", file_path));
  // With blocks of 100 bytes, index 2 starts at offset 200.
  in.seekg(static_cast<std::streamoff>(index * block_size));
  std::string bytes(static_cast<size_t>(block_size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(block_size));
  // A read past the end delivers fewer bytes than asked for: the third block of a 250-byte file is
  // cut from 100 to 50 bytes here. Without this the zero padding would be uploaded as content.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

}  // namespace azure_detail

// Index 7 gives "block-000007" before encoding. Six digits are enough for AZURE_MAX_BLOCKS, and
// put_blocks relies on the same index giving the same id when a block is sent and when the list is
// written.
std::string azure_block_id(long long index) { return utils::base64_encode(fmt::format("block-{:06d}", index)); }

// The order of the ids becomes the order of the content in the blob. They go in unescaped because
// the Base64 alphabet has no character that is special in XML.
std::string azure_block_list_body(const std::vector<std::string>& block_ids) {
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& id : block_ids) body += "<Latest>" + id + "</Latest>";
  body += "</BlockList>";
  return body;
}

// "/blob" becomes "/blob?comp=blocklist", "/blob?a=1" becomes "/blob?a=1&comp=blocklist", and a
// URL already ending in '?' or '&' gets no further joint.
std::string azure_url_with(const std::string& url, const std::string& extra) {
  // A fragment is cut off, as anything added after it would not be part of the query. Without one,
  // npos makes substr take the whole URL.
  const size_t fragment = url.find('#');
  const std::string base = url.substr(0, fragment);
  // The value '\0' stands for "no joint needed" and is tested below.
  const char joint = base.find('?') == std::string::npos ? '?' : (base.back() == '?' || base.back() == '&' ? '\0' : '&');
  std::string out = base;
  if (joint) out += joint;
  return out + extra;
}

// A body with message "Denied" and code "AuthorizationFailure" under status 403 reads "Denied (403
// AuthorizationFailure)".
std::string azure_error_text(const utils::HttpResponse& response) {
  std::string code = azure_detail::xml_element(response.body, "Code");
  // An error answer can come without an XML body, and then the header is the one place that names
  // the code.
  if (code.empty()) code = response.header("x-ms-error-code").value_or("");
  // The service's message carries its request id and time on lines of their own.
  std::string message = azure_detail::xml_element(response.body, "Message");
  message = message.substr(0, message.find('\n'));
  // The raw body is shown only when neither a message nor a code was found, and is cut so that a
  // long page does not fill the log.
  if (message.empty() && code.empty()) message = response.body.substr(0, 1000);
  // The status and code come last: a code such as "AuthorizationFailure"
  // followed by ':' would read as a credential to the log masking.
  const std::string status =
      std::to_string(response.status) + " " + (code.empty() ? utils::reason_phrase(response.status) : code);
  // Masking runs over the finished text, so it covers the raw body fallback as well.
  return utils::mask_secrets_text(message.empty() ? status : message + " (" + status + ")");
}

AzureStorage::AzureStorage(StorageContext ctx, S3Seams seams)
    : RemoteStorage(std::move(ctx)), seams_(std::move(seams)) {}

AzureStorage::~AzureStorage() = default;

// Matches the single update_progress(1) that upload reports, for one blob and for many blocks
// alike.
long long AzureStorage::get_upload_chunks_num(const std::string&) { return 1; }

// Goes through upload, so the path check and the failure handling are the same as for a direct
// call.
void AzureStorage::upload_file_by_path(const std::string& file_key, const std::string& file_path,
                                       const nlohmann::json& options) {
  upload(file_key, file_path, upload_args_from_options(options, 5));
}

// Makes one attempt and throws on any failure. The file is read once for the hash and again when
// it is sent.
void AzureStorage::put_blob(const std::string& file_path, const std::string& upload_url) {
  utils::HttpRequest request;
  request.method = "PUT";
  request.url = upload_url;
  request.upload_file_path = file_path;
  azure_detail::add_common_headers(request);
  request.headers.emplace_back("x-ms-blob-type", "BlockBlob");
  // Content-MD5 is the Base64 of the 16 raw digest bytes, not of their hex text, hence the step
  // through hex_bytes.
  request.headers.emplace_back("Content-MD5", utils::base64_encode(utils::hex_bytes(utils::calc_hash_md5(file_path))));
  remote_storage_log().debug("Put Blob {}", utils::strip_url_query(upload_url));
  const azure_detail::Attempt a = azure_detail::send_once(seams_, request);
  if (!a.ok) throw RemoteStorageUploadFailed(a.message);
}

// Sends the blocks in any order on several threads, waits for all of them, and only then commits
// the list that fixes their order. The caller passes a file larger than one chunk, so there is at
// least one block.
void AzureStorage::put_blocks(const std::string& file_path, const std::string& upload_url, long long file_size,
                              int max_workers, TarnelJobHandler* job) {
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  // The size is settled before the threads start, because read_block derives each offset from it;
  // all blocks must use the same value.
  const long long block_size = get_upload_chunk_size(file_size, unit, AZURE_MAX_BLOCKS);
  const long long blocks = get_upload_chunks_count(file_size, block_size);
  const double retry_timeout =
      upload_retry_timeout > 0 ? upload_retry_timeout : static_cast<double>(Config::UPLOAD_RETRY_TIMEOUT);
  // Shared by the workers: `next` hands out each index once, `failed` tells the others to stop,
  // and `error` is written under the mutex.
  std::atomic<long long> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::string error;
  auto fail = [&](const std::string& message) {
    std::lock_guard<std::mutex> lock(error_mutex);
    // The first failure is kept, and the text is stored before the flag is raised.
    if (error.empty()) error = message;
    failed = true;
  };
  // Sends `request` until it is done; false (with the failure recorded) when
  // refused for good, out of retry time, or stopped by another failure.
  auto send_with_retries = [&](const utils::HttpRequest& request, const std::string& what) {
    for (int retry_num = 0;; ++retry_num) {
      const azure_detail::Attempt a = azure_detail::send_once(seams_, request);
      if (a.ok) return true;
      if (!a.retryable) {
        fail(a.message);
        return false;
      }
      // The limit counts the computed pauses, not the time spent in requests, and is checked
      // before sleeping, so the pause that reaches it is not taken.
      const auto [pause, total] = get_exponential_backoff_timing(retry_num, sleep_time, seams_.random01);
      if (total >= retry_timeout) {
        remote_storage_log().error("Reached retry timeout for {}: {}", what, a.message);
        fail(a.message);
        return false;
      }
      // Checked on both sides of the pause, since another worker may fail during it. The error is
      // then already recorded, so this worker adds none.
      if (failed) return false;
      remote_storage_log().warning("Retry attempt {} for {} ({})", retry_num + 1, what, a.message);
      seams_.sleep(pause);
      if (failed) return false;
    }
  };
  // A block read from disk with its Content-MD5, ready to send.
  auto prepare = [&](long long index) {
    utils::HttpRequest request;
    request.method = "PUT";
    // The id is encoded because Base64 may contain '+', '/' and '=', which have meanings of their
    // own in a query.
    request.url = azure_url_with(upload_url, "comp=block&blockid=" + utils::url_encode(azure_block_id(index)));
    // The bytes stay in the request, so a retry sends the same block without reading the file
    // again.
    request.body = azure_detail::read_block(file_path, block_size, index);
    azure_detail::add_common_headers(request);
    request.headers.emplace_back("Content-MD5", utils::base64_encode(utils::md5_digest(*request.body)));
    return request;
  };
  // Each worker reads and hashes its next block while the current one is on
  // the wire, so its connection does not sit idle for a block's read and MD5
  // (at most two blocks per worker in memory).
  auto worker = [&] {
    // Declared outside the try block so that the handler can still wait for a read in progress.
    std::future<utils::HttpRequest> coming;
    try {
      long long index = next++;
      if (index >= blocks || failed) return;
      coming = std::async(std::launch::async, prepare, index);
      while (coming.valid()) {
        // get() rethrows what prepare threw and leaves `coming` invalid, so the loop ends unless
        // another block is started below.
        utils::HttpRequest request = coming.get();
        const long long current = index;
        // The next index is claimed before the current block is sent. With one worker and three
        // blocks, 0 is sent while 1 is read, then 1 while 2 is read; index 3 starts nothing and
        // the loop ends after block 2.
        index = next++;
        if (index < blocks && !failed) coming = std::async(std::launch::async, prepare, index);
        if (!send_with_retries(request, fmt::format("block #{}", current + 1))) break;
        if (failed) break;
      }
      // The read task refers to variables of put_blocks, so it must end before the worker does,
      // even if its block will not be sent.
      if (coming.valid()) coming.wait();
    } catch (const std::exception& e) {
      // An exception leaving a std::thread would terminate the process, so it is turned into the
      // shared failure.
      fail(utils::mask_secrets_text(e.what()));
      if (coming.valid()) coming.wait();
    }
  };
  // Eight workers for three blocks give three threads, and zero workers give one. The clamp needs
  // `blocks` to be at least 1.
  const int threads = static_cast<int>(std::clamp<long long>(max_workers, 1, blocks));
  remote_storage_log().debug("Put {} blocks of {} bytes on {} threads to {}", blocks, block_size, threads,
                             utils::strip_url_query(upload_url));
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
  // After the joins no worker is left, so `error` can be read without the lock and the list cannot
  // be committed ahead of a block.
  for (auto& t : pool) t.join();
  if (failed) {
    if (job) job->set_status("FAILED", error);
    throw RemoteStorageUploadFailed(error);
  }

  std::vector<std::string> ids;
  ids.reserve(static_cast<size_t>(blocks));
  // The ids are rebuilt by index, because the order in which blocks were completed says nothing
  // about their place in the file.
  for (long long i = 0; i < blocks; ++i) ids.push_back(azure_block_id(i));
  utils::HttpRequest commit;
  commit.method = "PUT";
  commit.url = azure_url_with(upload_url, "comp=blocklist");
  commit.body = azure_block_list_body(ids);
  azure_detail::add_common_headers(commit);
  commit.headers.emplace_back("Content-Type", "application/xml");
  if (!send_with_retries(commit, "the block list")) {
    if (job) job->set_status("FAILED", error);
    throw RemoteStorageUploadFailed(error);
  }
}

// The path is checked before the file is touched, and that PermissionError is thrown outside the
// try block, so it reaches the caller unconverted.
void AzureStorage::upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args) {
  if (file_path_forbidden(file_path, args.forbidden_dirs, args.access_directories))
    throw PermissionError(fmt::format("Upload from location is not allowed {}", file_path));
  if (args.upload_url.empty()) {
    remote_storage_log().error("No upload method available, could not perform upload for {}", file_key);
    throw RemoteStorageUploadFailed(fmt::format("No upload method available for {}", file_key));
  }
  // Declared before `job` so that it is destroyed after it: the job holds a pointer to a client
  // that may live here.
  std::unique_ptr<TarnelAPI> own_api;
  std::unique_ptr<TarnelJobHandler> job;
  if (!args.job_id.empty())
    job = std::make_unique<TarnelJobHandler>(args.job_id, args.job_progress_total, args.job_progress_processed, 1,
                                             &upload_client(args.tarnel_api, own_api));
  try {
    const long long size = upload_file_size(file_path);
    const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
    // A file of exactly one unit still goes up whole; one byte more makes it a block upload.
    if (size <= unit)
      put_blob(file_path, args.upload_url);
    else
      put_blocks(file_path, args.upload_url, size, args.max_workers, job.get());
  } catch (const RemoteStorageException& e) {
    // Already of the module's own exception family, so it is logged and passed on unchanged.
    remote_storage_log().error("Azure upload of file '{}' failed: {}", file_key, e.what());
    throw;
  } catch (const std::exception& e) {
    // Other errors, such as a failed file read, are masked and converted, so callers see one
    // exception type for them.
    const std::string text = utils::mask_secrets_text(e.what());
    remote_storage_log().error("Azure upload of file '{}' failed: {}", file_key, text);
    throw RemoteStorageUploadFailed(text);
  }
  remote_storage_log().info("Performed Azure upload of file '{}'", file_key);
  // Progress and the callback follow only a successful upload, and stand outside the try block so
  // that an error in the callback is not logged as a failed upload.
  if (job) job->update_progress(1);
  if (args.finish_upload_callback) args.finish_upload_callback();
}

void AzureStorage::download_file(const std::string& output_path, const DownloadOptions& options,
                                 const std::vector<std::string>& forbidden_dirs,
                                 const std::vector<std::string>& access_directories) {
  // The base class does the transfer; if it throws, the success line below is not written.
  RemoteStorage::download_file(output_path, options, forbidden_dirs, access_directories);
  remote_storage_log().info("Performed Azure download to '{}'", output_path);
}

void azure_upload(const nlohmann::json& response_json, const std::string& file_path, TarnelAPI& tarnel_api,
                  const S3Seams& seams) {
  AzureStorage storage(StorageContext{}, seams);
  S3UploadArgs args;
  args.file = response_json;
  args.upload_url = utils::string_field(response_json, "upload_url");
  // Allows just the folder of the file itself, which lets the path check in upload pass without
  // opening other locations.
  args.access_directories = {std::filesystem::path(file_path).parent_path().string()};
  args.tarnel_api = &tarnel_api;
  storage.upload(utils::any_text_field(response_json, "id"), file_path, args);
}

}  // namespace tsg::remote_storage
