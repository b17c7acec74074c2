// B2Storage: the small-file POST and the choice of a large file;
// BackblazeB2MultipartUpload: the large file's start, part runs, finish and
// cancel through the cloud service.
#include "storage/backends/b2.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/progress_recorder.h"
#include "storage/concurrent_download.h"
#include "storage/job_handler.h"

namespace tsg::remote_storage {

namespace b2_detail {

using utils::cut;

// A size that cannot be determined counts as 0, which sends the file down the single POST route of
// B2Storage::upload and makes get_upload_chunks_num answer 1.
long long b2_file_size(const std::string& path) {
  try {
    return utils::get_file_stats(path).size.value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// The keys of `required` that `answer` lacks (or holds empty), comma-joined.
std::string missing_keys(const nlohmann::json& answer, std::initializer_list<const char*> required) {
  // Only key names are collected, not values, so the result can go into a message about an answer
  // that holds a token. With both keys absent get_upload_url sees "authorization_token,
  // upload_url".
  std::string out;
  for (const char* key : required)
    if (utils::string_field(answer, key).empty()) out += std::string(out.empty() ? "" : ", ") + key;
  return out;
}

}  // namespace b2_detail

using namespace b2_detail;

// Percent-encodes byte by byte for the X-Bz-File-Name header: a space becomes "%20" and a two-byte
// UTF-8 letter such as C3 A9 becomes "%C3%A9". The slash stays as it is, so folder-like names keep
// their shape.
std::string b2_encoded_file_name(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char would be invalid for isalnum and would index
  // outside the hex table.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- BackblazeB2MultipartUpload ---------------------------------------------

std::pair<long long, long long> BackblazeB2MultipartUpload::calculate_chunks(long long file_size,
                                                                             long long upload_chunk_size) {
  // A 250-byte file with a unit of 100 gives {100, 3}, the last part holding 50 bytes.
  // B2Storage::get_upload_chunks_num uses the same function, so the announced number of steps
  // matches the parts sent.
  const long long size = get_upload_chunk_size(file_size, upload_chunk_size, BACKBLAZE_B2_MAX_PART_NUMBER);
  const long long num = get_upload_chunks_count(file_size, size);
  // The chunk size has been chosen with the part limit in mind; this stops the upload before it
  // starts if the count is still above it.
  if (num > BACKBLAZE_B2_MAX_PART_NUMBER)
    throw RemoteStorageUploadFailed(
        fmt::format("{} parts of {} bytes are more than B2 takes ({})", num, size, BACKBLAZE_B2_MAX_PART_NUMBER));
  return {size, num};
}

// Splits the part numbers, which start at 1, into consecutive runs, one per worker. Ten parts for
// four workers give 1-3, 4-6, 7-8 and 9-10. The runs must stay consecutive, because run() joins
// their SHA-1 lists end to end to get them in part order.
std::vector<std::vector<long long>> BackblazeB2MultipartUpload::part_runs(long long chunks_num, int workers) {
  const long long n = std::max(1, workers);
  std::vector<std::vector<long long>> runs(static_cast<size_t>(n));
  long long next = 1;
  for (long long i = 0; i < n; ++i) {
    // The remainder goes to the first runs, one part each: 10 / 4 leaves 2, so two runs have three
    // parts. With more workers than parts the last runs are empty.
    const long long length = chunks_num / n + (i < chunks_num % n ? 1 : 0);
    for (long long k = 0; k < length; ++k) runs[static_cast<size_t>(i)].push_back(next++);
  }
  return runs;
}

BackblazeB2MultipartUpload::BackblazeB2MultipartUpload(Options opts, TarnelAPI& tarnel_api, S3Seams seams)
    : options(std::move(opts)), api_(tarnel_api), seams_(std::move(seams)) {
  // Size and part plan are fixed here, before the service is asked for anything, so an unreadable
  // or oversized file throws without leaving a large file behind.
  file_size = upload_file_size(options.file_path);
  const long long unit = options.upload_chunk_size > 0 ? options.upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  std::tie(chunk_size, chunks_num) = calculate_chunks(file_size, unit);
  retry_timeout_ = options.upload_retry_timeout > 0 ? options.upload_retry_timeout
                                                    : static_cast<double>(Config::UPLOAD_RETRY_TIMEOUT);
  // Without a total from the caller the job counts parts, which fits the one step that upload_part
  // reports per part.
  if (!options.job_id.empty())
    job_ = std::make_unique<TarnelJobHandler>(options.job_id, options.job_progress_total.value_or(chunks_num),
                                              options.job_progress_processed, std::max(1, options.max_workers), &api_);
}

// Destroying job_ needs the complete TarnelJobHandler type, which this source file includes.
BackblazeB2MultipartUpload::~BackblazeB2MultipartUpload() = default;

// The journal object is a short-lived view built from the recorder and the file model on each
// call; nothing is cached between calls.
bool BackblazeB2MultipartUpload::progress_record_exists(const std::string& status) {
  return UploadJournal{options.progress_recorder, options.file_model}.exists(status);
}

void BackblazeB2MultipartUpload::add_progress_record(const std::string& status, const std::string& data_type,
                                                     const nlohmann::json& value) {
  UploadJournal{options.progress_recorder, options.file_model}.add(status, data_type, value);
}

std::optional<std::string> BackblazeB2MultipartUpload::get_progress_record_value(const std::string& status) {
  return UploadJournal{options.progress_recorder, options.file_model}.text(status);
}

// Either sleeps and returns true for another attempt, or the retry time is used up. Then
// `retry_only` returns false quietly, while the default cancels the whole upload and throws.
// Callers without `retry_only` can therefore ignore the result.
bool BackblazeB2MultipartUpload::retry_or_abort(int retry_num, const std::string& message,
                                                const std::string& upload_file_id, bool retry_only) {
  // retry_num counts from 0 and each loop starts its own count, so a nested get_upload_url has a
  // retry budget separate from that of the part it serves.
  const auto [pause, total] = get_exponential_backoff_timing(retry_num, sleep_time, seams_.random01);
  if (total < retry_timeout_) {
    remote_storage_log().debug("Retry attempt {} for ({})", retry_num + 1, message);
    seams_.sleep(pause);
    return true;
  }
  // abort() passes `retry_only`, which keeps it from calling itself again through the branch
  // below.
  if (retry_only) return false;
  // The flag is raised first, so the other workers stop at their next check while this thread
  // cancels the large file.
  upload_canceled = true;
  remote_storage_log().error("{}", message);
  remote_storage_log().error("Backblaze B2 upload to '{}' failed", options.file_key);
  // start() passes an empty id, as there is nothing to cancel before the service has created the
  // large file.
  if (!upload_file_id.empty()) abort(upload_file_id);
  if (job_) job_->set_status("FAILED", message);
  throw RemoteStorageException(message);
}

std::string BackblazeB2MultipartUpload::start() {
  for (int retry_num = 0;; ++retry_num) {
    nlohmann::json answer;
    try {
      // The missing third argument asks for a new large file; get_upload_url makes the same call
      // with the id to get a part URL.
      answer = api_.b2_start_multipart_upload(options.asset_id, options.file_id, std::nullopt, options.temporary_file)
                   .json();
    } catch (const APIException& e) {
      // Returns after a pause or throws, so `continue` is reached only for another attempt.
      retry_or_abort(retry_num, fmt::format("Failed to start upload. Response: {}", e.what()), "");
      continue;
    }
    // A successful answer without an id is final and not repeated, unlike an APIException.
    const std::string id = utils::any_text_field(answer, "upload_file_id");
    if (id.empty())
      throw RemoteStorageUploadFailed(
          fmt::format("Empty upload_file_id. Response: {}", utils::mask_secrets(answer).dump()));
    // Recorded before any part is sent, so that a later run can find this large file and either
    // cancel it or recognise it as finished.
    add_progress_record(UPLOAD_STARTED, "str", id);
    return id;
  }
}

// Returns the token first and the URL second; the callers unpack the pair in that order. An answer
// lacking either one is retried like a failed call.
std::pair<std::string, std::string> BackblazeB2MultipartUpload::get_upload_url(const std::string& upload_file_id) {
  for (int retry_num = 0;; ++retry_num) {
    remote_storage_log().info("Get B2 upload url for file<{}> with fileId={}", options.file_key, upload_file_id);
    std::string message;
    try {
      const nlohmann::json answer =
          api_.b2_start_multipart_upload(options.asset_id, options.file_id, upload_file_id, options.temporary_file)
              .json();
      const std::string missing = missing_keys(answer, {"authorization_token", "upload_url"});
      if (missing.empty())
        return {utils::string_field(answer, "authorization_token"), utils::string_field(answer, "upload_url")};
      // The answer may hold a part token: only the missing keys are named.
      message = fmt::format("Get B2 upload url got an error: {}.", "missing " + missing);
    } catch (const APIException& e) {
      message = fmt::format("Failed to get B2 upload url. {}", e.what());
    }
    // Another worker may have failed meanwhile; stopping here avoids pausing and asking again for
    // an upload that is already lost.
    if (upload_canceled) throw RemoteStorageException("Upload canceled");
    retry_or_abort(retry_num, message, upload_file_id);
  }
}

// Repeats one part until the service confirms its SHA-1, and returns the token and URL that worked
// so the next part can reuse them. No value means the upload was cancelled or the file has no
// bytes at this place.
std::optional<BackblazeB2MultipartUpload::PartResult> BackblazeB2MultipartUpload::upload_part(
    const std::string& upload_file_id, long long part_number, const std::string& auth_token,
    const std::string& upload_url) {
  // Working copies, because a failed attempt may replace both.
  std::string token = auth_token, url = upload_url;
  for (int retry_num = 0;; ++retry_num) {
    if (upload_canceled) {
      remote_storage_log().info("Upload canceled. Skip part upload #{}", part_number);
      return std::nullopt;
    }
    std::string bytes;
    try {
      // Part numbers start at 1, so part 3 with chunks of 100 bytes is read from offset 200. The
      // read is repeated on each attempt, since the bytes are moved into the request below.
      bytes = utils::read_file_range(options.file_path, chunk_size * (part_number - 1), chunk_size);
    } catch (const std::system_error& e) {
      // A read error is not retried: the other workers are stopped, the large file is cancelled,
      // and the exception reaches the handler in run().
      upload_canceled = true;
      abort(upload_file_id);
      throw RemoteStorageUploadFailed(e.what());
    }
    // The file has become shorter since the plan was made. The missing part shows up in the count
    // that run() compares with chunks_num.
    if (bytes.empty()) return std::nullopt;
    const std::string sha1 = utils::sha1_hex(bytes);
    remote_storage_log().debug("Backblaze B2 part {} SHA1: {} content length {}", part_number, sha1, bytes.size());
    utils::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Authorization", token},
                       {"X-Bz-Part-Number", std::to_string(part_number)},
                       {"User-Agent", utils::user_agent()},
                       {"X-Bz-Content-Sha1", sha1}};
    request.body = std::move(bytes);
    request.timeout_seconds = PART_UPLOAD_TIMEOUT;
    std::string message;
    // Starts as true so that a transport error or a missing confirmation also leads to a new URL.
    bool new_url = true;
    try {
      utils::HttpResponse r = seams_.perform(request);
      if (r.status < 400) {
        // A body that is not JSON leaves this null; the SHA-1 comparison then fails and the part
        // is sent again.
        nlohmann::json answer;
        try {
          answer = r.json();
        } catch (const std::exception&) {
        }
        // A good status alone is not enough: the part counts as stored only when the service
        // returns the same hash that was sent.
        if (utils::string_field(answer, "contentSha1") == sha1) {
          remote_storage_log().debug("Upload response: ({}): {}", r.status, cut(r.body, 1000));
          if (job_) job_->update_progress(1);
          return PartResult{answer, url, token};
        }
        message = fmt::format("Part upload #{} retry #{} failed. Response: {} without the part's SHA-1", part_number,
                              retry_num, r.status);
      } else {
        // Busy or timed out: the same URL takes the part again.
        new_url = r.status != 408 && r.status != 409;
        message = fmt::format("Part upload #{} retry #{} failed. Response: {} {}", part_number, retry_num, r.status,
                              utils::mask_secrets_text(cut(r.body, 1000)));
      }
    } catch (const utils::HttpError& e) {
      message = fmt::format("Part upload #{} retry #{} request error {}", part_number, retry_num,
                            utils::mask_secrets_text(e.what()));
    }
    remote_storage_log().warning("{}", message);
    // The new token and URL are fetched before the pause, and the next attempt uses them. This
    // call can itself throw when the upload is cancelled or its own retries run out.
    if (new_url) std::tie(token, url) = get_upload_url(upload_file_id);
    retry_or_abort(retry_num, message, upload_file_id);
  }
}

// Sends one worker's run in sequence. Each worker asks for its own URL, because a B2 part URL is
// meant for one upload at a time, and keeps it from part to part while it works.
std::vector<std::string> BackblazeB2MultipartUpload::upload_parts(const std::string& upload_file_id,
                                                                  const std::vector<long long>& part_numbers) {
  auto [token, url] = get_upload_url(upload_file_id);
  std::vector<std::string> sha1s;
  for (long long n : part_numbers) {
    if (upload_canceled) break;
    auto result = upload_part(upload_file_id, n, token, url);
    // A part without a result adds no hash, so the list becomes shorter and run() refuses to
    // finish the file.
    if (!result) continue;
    token = result->auth_token;
    url = result->upload_url;
    sha1s.push_back(utils::string_field(result->response, "contentSha1"));
  }
  return sha1s;
}

// The position in the list identifies the part: the first hash belongs to part 1. The list must
// therefore be complete and in part order.
void BackblazeB2MultipartUpload::finish(const std::string& upload_file_id, const std::vector<std::string>& sha1_list) {
  for (int retry_num = 0;; ++retry_num) {
    try {
      api_.b2_complete_multipart_upload(options.asset_id, options.file_id, upload_file_id, sha1_list,
                                        options.temporary_file);
      // Stores the same id as the start record; a later run() compares the two to tell a finished
      // upload from an interrupted one.
      add_progress_record(UPLOAD_FINISHED, "str", upload_file_id);
      break;
    } catch (const APIException& e) {
      // When the retry time is used up, this cancels the large file, marks the job FAILED and
      // throws.
      retry_or_abort(retry_num,
                     fmt::format("Failed to complete Backblaze B2 upload of file '{}': {}", options.file_key, e.what()),
                     upload_file_id);
    }
  }
  remote_storage_log().info("Performed Backblaze B2 upload");
}

// Cancelling is done as well as possible: after a refusal or too many retries it logs and returns,
// so that the failure which led here remains the one reported.
void BackblazeB2MultipartUpload::abort(const std::string& upload_file_id) {
  if (upload_file_id.empty()) return;
  for (int retry_num = 0;; ++retry_num) {
    try {
      // With `temporary`, as start and finish: a temporary file's large file
      // lives in its own place.
      api_.b2_cancel_multipart_upload(options.asset_id, options.file_id, upload_file_id, options.temporary_file);
      remote_storage_log().info("Cancelled B2 large file {} of \"{}\"", upload_file_id, options.file_key);
      return;
    } catch (const APIException& e) {
      remote_storage_log().warning("Failed to cancel multipart upload of file \"{}\": {}", options.file_key, e.what());
      // A refusal (not a time-out or a rate limit) is final: the large file
      // is no longer unfinished (finished or cancelled before), so there is
      // nothing left to cancel.
      if (const int code = e.status_code.value_or(0); code >= 400 && code < 500 && code != 408 && code != 429)
        return;
      // The last argument makes retry_or_abort return false at the end of the retry time, without
      // throwing or calling abort again.
      if (!retry_or_abort(retry_num, fmt::format("Failed to cancel multipart upload \"{}\"", upload_file_id),
                          upload_file_id, true))
        return;
    }
  }
}

// Deals with an earlier attempt, starts a large file, sends the runs on one thread each, and
// finishes only if no worker failed and each planned part has a hash.
void BackblazeB2MultipartUpload::run() {
  // A B2 large file is never resumed: one left by an earlier attempt goes.
  if (progress_record_exists(UPLOAD_STARTED))
    if (auto earlier = get_progress_record_value(UPLOAD_STARTED); earlier && !earlier->empty()) {
      // Finished by an earlier attempt that ended before the file was closed:
      // its version is the file, and a new large file would add another one.
      if (get_progress_record_value(UPLOAD_FINISHED) == earlier && already_uploaded()) {
        remote_storage_log().info("B2 large file {} of \"{}\" was finished before; not uploaded again", *earlier,
                                  options.file_key);
        // Returning normally lets B2Storage::upload go on to its finish callback, as after a fresh
        // upload.
        return;
      }
      // Reached when the earlier large file was not finished, or when its stored version could not
      // be confirmed.
      abort(*earlier);
    }
  const std::string upload_file_id = start();
  remote_storage_log().info("Chunks number: {}, chunk_size: {}", chunks_num, chunk_size);
  const auto runs = part_runs(chunks_num, options.max_workers);
  // Sized before the threads start, so each one writes its own slot without a lock and no slot
  // moves.
  std::vector<std::vector<std::string>> sha1s(runs.size());
  std::mutex m;
  std::exception_ptr first_error;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        // An exception must not leave the thread function, as that would terminate the process;
        // the handler below keeps it for the main thread.
        sha1s[i] = upload_parts(upload_file_id, runs[i]);
      } catch (...) {
        upload_canceled = true;
        std::lock_guard<std::mutex> lock(m);
        // The first exception to arrive is kept, since later ones may only be the other workers
        // noticing the cancellation.
        if (!first_error) first_error = std::current_exception();
      }
    });
  // The hashes and first_error are read without the mutex below, which is valid only because all
  // threads have ended.
  for (auto& t : threads) t.join();
  if (upload_canceled) {
    if (job_) job_->set_status("FAILED");
    if (first_error) {
      try {
        // Rethrown to sort it by type: RemoteStorageUploadFailed goes on unchanged, and another
        // standard exception is converted to it with its message kept.
        std::rethrow_exception(first_error);
      } catch (const RemoteStorageUploadFailed&) {
        throw;
      } catch (const std::exception& e) {
        throw RemoteStorageUploadFailed(e.what());
      }
    }
    // Covers the case where the flag is set but no worker threw.
    throw RemoteStorageUploadFailed(fmt::format("Backblaze B2 upload of {} was cancelled", options.file_key));
  }
  std::vector<std::string> sha1_list;
  // The runs are consecutive, so joining them in worker order gives the hashes of parts 1 to
  // chunks_num in order.
  for (const auto& run : sha1s) sha1_list.insert(sha1_list.end(), run.begin(), run.end());
  // With a part skipped, each later hash would stand for the wrong part number, so the large file
  // is cancelled, not finished.
  if (static_cast<long long>(sha1_list.size()) != chunks_num) {
    // The file is shorter than when the upload began: its end is missing.
    const std::string message =
        fmt::format("Large file of {} holds {} of {} parts", options.file_key, sha1_list.size(), chunks_num);
    abort(upload_file_id);
    if (job_) job_->set_status("FAILED", message);
    throw RemoteStorageUploadFailed(message);
  }
  finish(upload_file_id, sha1_list);
}

// Compares the length of the stored file with the local size, without downloading it. Only the
// length is checked, not the content. Any doubt gives false, and run() then uploads again.
bool BackblazeB2MultipartUpload::already_uploaded() {
  for (int retry_num = 0;; ++retry_num) {
    std::string message;
    try {
      const nlohmann::json record = api_.get_asset_file(options.asset_id, options.file_id, {}, "attachment");
      utils::HttpRequest request;
      request.url = utils::string_field(record, "url");
      // The headers are enough, as only Content-Length is needed.
      request.headers_only = true;
      request.timeout_seconds = Config::TIMEOUT;
      utils::HttpResponse r = seams_.perform(request);
      if (!r.ok()) return false;
      long long length = 0;
      // An absent or unreadable length stays 0, which counts as not uploaded.
      try {
        length = std::stoll(r.header("Content-Length").value_or("0"));
      } catch (const std::exception&) {
      }
      if (length > 0 && length != file_size)
        remote_storage_log().warning("File already exists at BackBlaze bucket, but sizes differ. Content-Length: {} != {}",
                                     length, file_size);
      return length > 0 && length == file_size;
    } catch (const APIException& e) {
      message = e.what();
    } catch (const utils::HttpError& e) {
      message = utils::mask_secrets_text(e.what());
    }
    // Passes no id and asks for retries only, so running out of time here cancels nothing and just
    // answers false.
    if (!retry_or_abort(retry_num, message, "", true)) return false;
  }
}

// ---- B2Storage --------------------------------------------------------------

B2Storage::B2Storage(StorageContext ctx, S3Seams seams) : RemoteStorage(std::move(ctx)), seams_(std::move(seams)) {
  remote_storage_log().debug("Init B2");
}

B2Storage::~B2Storage() = default;

// Uses the same limit as upload, or the job's total would not match its steps. With a unit of 100,
// a file of 200 bytes is one step and one of 201 bytes is three parts.
long long B2Storage::get_upload_chunks_num(const std::string& file_path) {
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  const long long size = b2_file_size(file_path);
  if (size <= 2 * unit) return 1;
  return BackblazeB2MultipartUpload::calculate_chunks(size, unit).second;
}

void B2Storage::upload_file_by_path(const std::string& file_key, const std::string& file_path,
                                    const nlohmann::json& options) {
  upload(file_key, file_path, upload_args_from_options(options, 5));
}

// Picks the route by size: above two units a large file in parts, otherwise one POST with the
// record's credentials. A small file whose record lacks the token, the POST method or the URL has
// no route and fails.
void B2Storage::upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args) {
  if (file_path_forbidden(file_path, args.forbidden_dirs, args.access_directories))
    throw PermissionError(fmt::format("Upload from location is not allowed {}", file_path));
  // Holds a client when upload_client has to create one; otherwise the caller's is used.
  std::unique_ptr<TarnelAPI> own_api;
  TarnelAPI* api = &upload_client(args.tarnel_api, own_api);
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  const std::string record_id = utils::any_text_field(args.file, "id");
  // Credentials in the file record win over those in the arguments. For the URL below it is the
  // other way round: the argument wins and the record is the fallback.
  const nlohmann::json credentials = args.file.is_object() && args.file.contains("upload_credentials")
                                         ? args.file.at("upload_credentials")
                                         : args.upload_credentials;
  const std::string upload_url = args.upload_url.empty() ? utils::string_field(args.file, "upload_url") : args.upload_url;
  if (b2_file_size(file_path) > 2 * unit) {
    BackblazeB2MultipartUpload::Options m;
    m.file_key = file_key;
    m.file_path = file_path;
    m.asset_id = utils::any_text_field(args.file, "asset_id");
    m.file_id = record_id;
    m.temporary_file = args.temporary_file;
    m.max_workers = args.max_workers;
    m.job_id = args.job_id;
    m.job_progress_total = args.job_progress_total;
    m.job_progress_processed = args.job_progress_processed;
    m.progress_recorder = args.progress_recorder;
    m.file_model = args.file_model;
    // The unit is already resolved here, so the size test above and the part plan work from the
    // same number.
    m.upload_chunk_size = unit;
    m.upload_retry_timeout = upload_retry_timeout;
    // Clears the previous upload first; a plain assignment would build the new object while the
    // old one still exists.
    multipart_upload_agent.reset();
    multipart_upload_agent = std::make_unique<BackblazeB2MultipartUpload>(std::move(m), *api, seams_);
    multipart_upload_agent->run();
  } else if (credentials.is_object() && !utils::string_field(credentials, "authorizationToken").empty() &&
             utils::string_field(args.file, "upload_method") == "POST" && !upload_url.empty()) {
    // Only the single POST makes its job here; the multipart object creates and reports its own.
    std::unique_ptr<TarnelJobHandler> job;
    if (!args.job_id.empty())
      job = std::make_unique<TarnelJobHandler>(args.job_id, args.job_progress_total, args.job_progress_processed, 1,
                                               api);
    // Throws on each call, so the code after a call to it does not run and needs no return.
    auto fail = [&](const std::string& message) {
      if (job) job->set_status("FAILED");
      throw RemoteStorageUploadFailed(message);
    };
    std::string sha1 = args.sha1;
    // A hash supplied by the caller saves reading the whole file once more before it is sent.
    if (sha1.empty()) {
      remote_storage_log().debug("Will calculate SHA1");
      try {
        sha1 = get_content_sha1(file_path);
      } catch (const std::exception& e) {
        remote_storage_log().error("{}:Failed b2 upload. {}", record_id, e.what());
        fail(e.what());
      }
    }
    std::string name = utils::string_field(args.file, "upload_filename");
    // The name from the record takes precedence, and file_key is the fallback.
    if (name.empty()) name = file_key;
    utils::HttpRequest request;
    request.method = "POST";
    request.url = upload_url;
    request.upload_file_path = file_path;
    request.headers = {{"Authorization", utils::string_field(credentials, "authorizationToken")},
                       {"X-Bz-File-Name", b2_encoded_file_name(name)},
                       {"Content-Type", args.content_type.empty() ? "application/octet-stream" : args.content_type},
                       {"User-Agent", utils::user_agent()},
                       {"X-Bz-Content-Sha1", sha1}};
    request.timeout_seconds = Config::TIMEOUT;
    utils::HttpResponse r;
    try {
      // The POST is attempted once; a transport error goes straight to `fail`, without the
      // back-off that parts have.
      r = seams_.perform(request);
    } catch (const utils::HttpError& e) {
      const std::string text = utils::mask_secrets_text(e.what());
      remote_storage_log().warning("{}:Error: {}", record_id, text);
      fail(text);
    }
    if (r.status >= 400) {
      nlohmann::json error;
      try {
        error = r.json();
      } catch (const std::exception&) {
      }
      // The status reported is the one in the JSON error, not the HTTP one. A body with "status":
      // 401 gives 401, while a body that is not JSON or has no integer there gives 500.
      const long long status = error.is_object() && error.contains("status") && error.at("status").is_number_integer()
                                   ? error.at("status").get<long long>()
                                   : 500;
      const std::string message = utils::string_field(error, "message");
      remote_storage_log().warning("{}:Error {}: {}", record_id, status, message);
      fail(fmt::format("B2 refused the upload of {}: {} {}", file_key, status, message));
    }
    remote_storage_log().info("{}:Performed BackBlaze B2 upload", record_id);
    // One step, matching the answer of get_upload_chunks_num for a file of this size.
    if (job) job->update_progress(1);
  } else {
    remote_storage_log().error("No upload method available, could not perform upload for {}", file_key);
    throw RemoteStorageUploadFailed(fmt::format("No upload method available for {}", file_key));
  }
  // Shared by both routes and reached only on success, since each failure above leaves by an
  // exception.
  if (args.finish_upload_callback) args.finish_upload_callback();
}

void B2Storage::download_file(const std::string& output_path, const DownloadOptions& options,
                              const std::vector<std::string>& forbidden_dirs,
                              const std::vector<std::string>& access_directories) {
  // The base class does the transfer and the path handling; an exception from it skips the success
  // message.
  RemoteStorage::download_file(output_path, options, forbidden_dirs, access_directories);
  remote_storage_log().info("Performed Backblaze B2 download to '{}'", output_path);
}

}  // namespace tsg::remote_storage
