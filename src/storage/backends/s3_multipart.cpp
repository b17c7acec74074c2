// MultipartUpload: one S3 multipart upload through signed URLs, with resume
// from the progress journal.
//
// Retry rule: every cloud call and S3 request is repeated with the common
// back-off (first pause `sleep_time`) until the pauses add up to the retry
// time-out; a part that read fewer bytes than its share is not retried (the
// file changed) and fails the upload at once.
#include "storage/backends/s3.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <thread>

#include <openssl/evp.h>

#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "storage/common.h"
#include "storage/job_handler.h"
#include "cloud/tarnel_api.h"
#include "core/xml_maps.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "db/progress_recorder.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::remote_storage {

namespace {



// Works one character at a time, so the ampersand of an inserted entity is not escaped again: a&b
// becomes a&amp;b. Quotes stay as they are, which is legal in element text and lets a quoted ETag
// reach the complete body unchanged.
std::string xml_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

using utils::cut;

// The ETag is the part's MD5 when it is 32 hexadecimal digits in quotes.
std::optional<std::string> etag_md5(const std::string& etag) {
  // The quotes are optional here: one surrounding pair is dropped when present. The ETag of a
  // multipart object, 32 digits followed by a hyphen and a count, fails the length test and gives
  // nullopt. The digits come back in lower case so that an ETag in capitals still compares equal
  // to a computed hash.
  std::string t = etag;
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  if (t.size() != 32) return std::nullopt;
  for (char& c : t) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return t;
}

// Reads a setting that may have been stored as a boolean, a number or a text. A missing key, null,
// an array or an object counts as false. Texts are matched against a fixed list in any case, so
// "TRUE" is true and the text "2" is false, while the number 2 is true.
bool setting_true(const nlohmann::json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return false;
  const auto& v = settings.at(key);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true" || s == "1" || s == "yes" || s == "on";
  }
  return false;
}

// The `Part` entries of a ListPartsResult: none when absent or unreadable.
std::vector<nlohmann::ordered_json> listed_parts(const std::string& body, bool& parsed) {
  // An empty result has two meanings, and this flag separates them: true with no parts is a
  // readable listing without a Part entry, false is a body that could not be understood.
  parsed = true;
  try {
    auto doc = utils::xml2dict(body);
    const auto& result = doc.at("ListPartsResult");
    if (!result.is_object() || !result.contains("Part")) return {};
    const auto& parts = result.at("Part");
    // A single Part element arrives as an object and repeated ones as an array; both leave here as
    // a list, so callers need just one loop.
    if (parts.is_object()) return {parts};
    if (parts.is_array()) return std::vector<nlohmann::ordered_json>(parts.begin(), parts.end());
  } catch (const std::exception&) {
  }
  parsed = false;
  return {};
}

}  // namespace

utils::HttpResponse S3Seams::perform(const utils::HttpRequest& request) const {
  return transport ? transport(request) : utils::perform(request);
}

void S3Seams::sleep(double seconds) const {
  if (sleeper) {
    sleeper(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

std::pair<long long, long long> MultipartUpload::calculate_chunks(long long file_size, long long upload_chunk_size) {
  // The size is settled first and the count follows from it. With 5 MiB parts a file of 60000 MiB
  // would need 12000 of them, above the S3 limit, so the part size has to grow for such a file.
  // The check below stops the upload here if the two helpers ever disagree with the limit.
  const long long size = get_upload_chunk_size(file_size, upload_chunk_size, MAX_AWS_CHUNK_NUMBER);
  const long long num = get_upload_chunks_count(file_size, size);
  if (num > MAX_AWS_CHUNK_NUMBER) throw std::logic_error("more than 10000 parts");
  return {size, num};
}

// The order of the steps matters: the file size gives the part size and count, and the count is
// the job's default total. These numbers are fixed from here on, so later reads compare the file
// with the size it had at this moment.
MultipartUpload::MultipartUpload(Options opts, TarnelAPI& tarnel_api, S3Seams seams)
    : options(std::move(opts)), api_(tarnel_api), seams_(std::move(seams)) {
  file_size = upload_file_size(options.file_path);
  const long long unit = options.upload_chunk_size > 0 ? options.upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  std::tie(chunk_size, chunks_num) = calculate_chunks(file_size, unit);
  retry_timeout_ = options.upload_retry_timeout > 0 ? options.upload_retry_timeout
                                                    : static_cast<double>(Config::UPLOAD_RETRY_TIMEOUT);
  // Without a job id job_ stays null, which is why its uses are guarded. The total falls back to
  // the number of parts because progress is reported as one step per part.
  if (!options.job_id.empty())
    job_ = std::make_unique<TarnelJobHandler>(options.job_id, options.job_progress_total.value_or(chunks_num),
                                              options.job_progress_processed, options.max_workers, &api_);
}

MultipartUpload::~MultipartUpload() = default;

// A missing journal and a missing record both give false, so start() treats them alike and opens a
// new upload.
bool UploadJournal::exists(const std::string& status) const {
  return recorder && file_model && recorder->record_exists(*file_model, status);
}

void UploadJournal::add(const std::string& status, const std::string& data_type, const nlohmann::json& value) const {
  if (recorder && file_model) recorder->add_record(*file_model, status, data_type, value);
}

// A record whose value is not a text is reported as absent instead of throwing, so start() passes
// over an unusable upload id.
std::optional<std::string> UploadJournal::text(const std::string& status) const {
  if (!recorder || !file_model) return std::nullopt;
  auto value = recorder->get_record_value(*file_model, status);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

bool MultipartUpload::progress_record_exists(const std::string& status) {
  return UploadJournal{options.progress_recorder, options.file_model}.exists(status);
}

void MultipartUpload::add_progress_record(const std::string& status, const std::string& data_type,
                                          const nlohmann::json& value) {
  UploadJournal{options.progress_recorder, options.file_model}.add(status, data_type, value);
}

std::optional<std::string> MultipartUpload::get_progress_record_value(const std::string& status) {
  return UploadJournal{options.progress_recorder, options.file_model}.text(status);
}

// Ends by throwing in every case. The cancel flag goes up first so that other part threads stop
// taking work, and timed_out_ tells upload_all_parts() to report a time-out after its threads have
// joined. Several threads may get here together; the mutex protects the text and the last writer's
// message stays.
void MultipartUpload::give_up(const std::string& message, bool cancel_upload) {
  upload_canceled = true;
  timed_out_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    upload_error = message;
  }
  remote_storage_log().error("{}", message);
  remote_storage_log().error("Amazon S3 upload to '{}' failed", options.file_key);
  // A failing abort is logged and swallowed, so the caller still receives the message of the
  // failure that led here and not that of the clean-up.
  if (cancel_upload) {
    try {
      cancel_multipart_upload();
    } catch (const std::exception& e) {
      remote_storage_log().error("Multipart upload[{}] abort failed: {}", upload_id, utils::mask_secrets_text(e.what()));
    }
  }
  throw RemoteStorageException(message);
}

// The presence of a result decides, not its value. An attempt has three ways out: a value ends the
// loop, nullopt with a message asks for another try, and an exception leaves at once without a
// retry. Callers use the exception for failures that repeating cannot cure. At least one attempt
// is made, because the time limit is looked at after a failure.
template <typename T, typename F>
T MultipartUpload::retry_or_abort(F&& attempt, bool cancel_upload) {
  for (int retry_num = 0;; ++retry_num) {
    std::string message;
    if (std::optional<T> result = attempt(retry_num, message)) return std::move(*result);
    const auto [pause, total] = get_exponential_backoff_timing(retry_num, sleep_time, seams_.random01);
    // A stop ends the retries of the upload itself (not those of an abort).
    if (!cancelling_ && stop_seen()) {
      stopped_ = true;
      throw UploadStopped(fmt::format("Upload of {} stopped: {}", options.file_key, message));
    }
    if (total >= retry_timeout_) give_up(message, cancel_upload);
    remote_storage_log().debug("Retry attempt {} for ({})", retry_num + 1, message);
    seams_.sleep(pause);
  }
}

// Returns true when the upload named by upload_id can go on, with the parts that still match the
// file in uploaded_parts, and false when start() must open a new one. It expects upload_id to be
// set from the journal.
bool MultipartUpload::restore_multipart_upload() {
  const nlohmann::json urls = retry_or_abort<nlohmann::json>(
      [&](int, std::string& message) -> std::optional<nlohmann::json> {
        try {
          return api_
              .get_multipart_upload_list_parts_url(options.asset_id, options.object_type, options.object_id,
                                                   upload_id, chunks_num, options.temporary_file)
              .json();
        } catch (const APIException& e) {
          message = fmt::format("Get multipart upload list parts url api exception: {}", e.what());
          return std::nullopt;
        }
      },
      false);
  if (!urls.is_object() || !urls.contains("list_parts_url") || !urls.at("list_parts_url").is_array()) {
    remote_storage_log().error("Failed to restore Amazon S3 multipart upload for file \"{}\".", options.file_key);
    throw RemoteStorageException(fmt::format("Get multipart upload presigned list parts url failed. Response: {}",
                                             utils::mask_secrets(urls).dump()));
  }
  // The listing may be spread over several URLs; the parts found through each are added to the
  // same set.
  for (const auto& url_json : urls.at("list_parts_url")) {
    const std::string url = url_json.get<std::string>();
    // Only transport errors are repeated here. A response with an error status counts as a result,
    // because the status decides below whether the upload is gone or has to be aborted.
    utils::HttpResponse response = retry_or_abort<utils::HttpResponse>(
        [&](int, std::string& message) -> std::optional<utils::HttpResponse> {
          utils::HttpRequest request;
          request.method = "GET";
          request.url = url;
          request.timeout_seconds = Config::TIMEOUT;
          try {
            return seams_.perform(request);
          } catch (const utils::HttpError& e) {
            message = fmt::format("List multipart upload parts request error: {}", utils::mask_secrets_text(e.what()));
            return std::nullopt;
          }
        },
        false);
    // S3 no longer knows this upload, so there is nothing to abort. Parts taken from an earlier
    // listing URL may already be in the set; start() clears them.
    if (response.status == 404) {
      remote_storage_log().info("Could not find active multipart upload with id \"{}\". Starting new Amazon S3 multipart upload.",
                 upload_id);
      return false;
    }
    if (!response.ok()) {
      remote_storage_log().error("Failed to restore Amazon S3 multipart upload for file \"{}\". Response: {}", options.file_key,
                  utils::mask_secrets_text(cut(response.body, 10000)));
      // Unlike after a 404, the old upload may still hold parts, so it is aborted before start()
      // opens another one.
      cancel_multipart_upload();
      return false;
    }
    remote_storage_log().info("Restored multipart s3 upload of file \"{}\": {}", options.file_key, utils::strip_url_query(url));
    bool parsed = true;
    auto parts = listed_parts(response.body, parsed);
    // An unreadable listing restores nothing but does not end the resume. Its parts are simply
    // sent again, and S3 replaces a stored part when the same number is uploaded to the same
    // upload.
    if (!parsed) remote_storage_log().warning("Failed to parse response, skip parts restore: {}", cut(response.body, 10000));
    for (const auto& part : parts) {
      if (!part.is_object() || !part.contains("ETag") || !part.contains("PartNumber")) continue;
      const std::string etag = utils::any_text_field(part, "ETag");
      long long number = 0;
      try {
        number = std::stoll(utils::any_text_field(part, "PartNumber"));
      } catch (const std::exception&) {
        continue;
      }
      // A number outside the current part count cannot belong to this file's division into parts,
      // and finish() would refuse a list that contains it.
      if (number < 1 || number > chunks_num) continue;
      // A part counts only when it still holds this file's bytes: its size,
      // and where the ETag is an MD5, its contents.
      const long long expected = part_size(number);
      // Sizes are compared as text, and a listing without a Size passes. For a file of 12 MiB in 5
      // MiB parts, part 3 must be listed with 2097152 bytes; 5242880 would mean that it came from
      // other contents.
      if (part.contains("Size") && utils::any_text_field(part, "Size") != std::to_string(expected)) {
        remote_storage_log().info("Multipart upload[{}] part {} has another size, sending it again", upload_id, number);
        continue;
      }
      // The same range is read back from disk and hashed, which catches a file edited without a
      // change of size. When the ETag is not an MD5, the part is accepted on the checks above
      // alone.
      if (auto md5 = etag_md5(etag)) {
        std::string bytes;
        try {
          bytes = read_part(number, expected);
        } catch (const std::exception&) {
          // A range that cannot be read now is left out of the set, so upload_part() tries it
          // again and reports the error if it lasts.
          continue;
        }
        if (utils::md5_hex(bytes) != *md5) {
          remote_storage_log().info("Multipart upload[{}] part {} differs from the file, sending it again", upload_id, number);
          continue;
        }
      }
      uploaded_parts.emplace(number, etag);
      remote_storage_log().debug("Multipart upload[{}] part ETag restored [{}]", upload_id, etag);
      // Restored parts count towards progress too; otherwise a resumed job would stop short of a
      // total that counts all parts.
      if (job_) job_->update_progress(1);
    }
  }
  remote_storage_log().info("Multipart upload[{}] successfully restored!", upload_id);
  return true;
}

// On return upload_id names an open upload, either resumed or new, and later calls depend on it. A
// journal record with an empty or non-text id is ignored and a new upload begins.
void MultipartUpload::start() {
  if (progress_record_exists(UPLOAD_STARTED)) {
    if (auto id = get_progress_record_value(UPLOAD_STARTED); id && !id->empty()) {
      upload_id = *id;
      if (restore_multipart_upload()) return;
      // ETags gathered from the old upload mean nothing under a new id. Left in the set, they
      // would make upload_all_parts() skip those numbers.
      uploaded_parts.clear();
      upload_id.clear();
    }
  }
  utils::HttpResponse response = retry_or_abort<utils::HttpResponse>(
      [&](int, std::string& message) -> std::optional<utils::HttpResponse> {
        utils::HttpRequest request;
        request.method = "POST";
        request.url = options.upload_url;
        request.body = std::string();
        request.timeout_seconds = Config::TIMEOUT;
        request.fresh_connection = true;
        try {
          utils::HttpResponse r = seams_.perform(request);
          if (r.status >= 400) {
            message = fmt::format("Init multipart upload request failed: {} {}", r.status,
                                  utils::mask_secrets_text(cut(r.body, 1000)));
            return std::nullopt;
          }
          return r;
        } catch (const utils::HttpError& e) {
          message = fmt::format("Init multipart upload request request error: {}", utils::mask_secrets_text(e.what()));
          return std::nullopt;
        }
      },
      true);
  // XML that cannot be parsed and XML without an UploadId both leave the id empty and end in the
  // same error. This is not retried, since the server did answer the request.
  std::string id;
  try {
    id = utils::any_text_field(utils::xml2dict(response.body).at("InitiateMultipartUploadResult"), "UploadId");
  } catch (const std::exception&) {
  }
  if (id.empty()) {
    remote_storage_log().error("Multipart upload failed. Bad response: {}", cut(response.body, 10000));
    throw RemoteStorageUploadFailed("Bad response: " + cut(response.body, 10000));
  }
  upload_id = id;
  // Written as soon as the id is known and before the first part goes out, so that a crash at any
  // later moment leaves an id to resume from.
  add_progress_record(UPLOAD_STARTED, "str", upload_id);
}

// For a file of 12 MiB in 5 MiB parts, part 3 starts at 10 MiB and gets min(5, 2) = 2 MiB. A part
// 4 would start at 15 MiB, past the end, and the negative rest is raised to 0. An empty file gives
// 0 for part 1.
long long MultipartUpload::part_size(long long part_number) const {
  const long long offset = chunk_size * (part_number - 1);
  return std::max(0LL, std::min(chunk_size, file_size - offset));
}

// Part numbers start at 1 and file offsets at 0, hence the minus one. The result can be shorter
// than asked when the file has shrunk; upload_part() checks for that.
std::string MultipartUpload::read_part(long long part_number, long long expected) {
  return utils::read_file_range(options.file_path, chunk_size * (part_number - 1), expected);
}

// Runs on the worker threads. It does not touch uploaded_parts but hands back the ETag and number,
// which the worker collects under the queue's lock.
std::optional<std::pair<std::string, long long>> MultipartUpload::upload_part(long long part_number,
                                                                              const std::string& part_upload_url,
                                                                              bool add_checksum) {
  if (upload_canceled) {
    remote_storage_log().info("Upload canceled. Skip part upload #{}", part_number);
    return std::nullopt;
  }
  // The stop callback is called from several threads, so it must bear concurrent calls. The
  // exception also lands in the worker's error slot, but stopped_ is tested first after the join,
  // so a stop keeps the parts already sent instead of aborting them.
  if (stop_seen()) {
    stopped_ = true;
    throw UploadStopped(fmt::format("Upload of {} stopped before part {}", options.file_key, part_number));
  }
  const long long expected = part_size(part_number);
  auto etag = retry_or_abort<std::string>(
      [&](int, std::string& message) -> std::optional<std::string> {
        // Asked again before each retry, so a thread that was waiting in its back-off ends soon
        // after another part has failed.
        if (upload_canceled) throw RemoteStorageException("Upload canceled");
        // Read anew for each attempt because the buffer is moved into the request below. One part
        // per worker is held in memory, so the part size times max_workers bounds these buffers.
        std::string bytes;
        try {
          bytes = read_part(part_number, expected);
        } catch (const std::system_error& e) {
          upload_canceled = true;
          throw RemoteStorageUploadFailed(e.what());
        }
        if (static_cast<long long>(bytes.size()) != expected) {
          // The file is shorter than when the upload began: completing would
          // store a shorter object, so the whole upload fails.
          const std::string text = fmt::format("Part {} of {} read {} of {} bytes: the file changed during upload",
                                               part_number, options.file_path, bytes.size(), expected);
          {
            // The text is stored under the lock because another part may be failing on its own
            // thread at the same time.
            std::lock_guard<std::mutex> lock(mutex_);
            upload_error = text;
          }
          upload_canceled = true;
          throw RemoteStorageUploadFailed(text);
        }
        utils::HttpRequest request;
        request.method = "PUT";
        request.url = part_upload_url;
        request.timeout_seconds = PART_UPLOAD_TIMEOUT;
        // In this mode the URL is requested for one checksum, so it can be asked for only after
        // the bytes are read, and each retry gets a new one. In the other mode part_upload_url
        // came with the part's number and is used again on retries.
        if (add_checksum) {
          // Content-MD5 carries the 16 raw digest bytes in base64, 24 characters, and not the 32
          // hexadecimal digits of an ETag.
          const std::string md5 = utils::base64_encode(utils::md5_digest(bytes));
          nlohmann::json answer;
          try {
            answer = api_.get_s3_multipart_part_upload_url(
                             options.asset_id, options.object_id,
                             {{"upload_id", upload_id}, {"parts", {{{"checksum", md5}, {"part_number", part_number}}}}},
                             options.temporary_file)
                         .json();
          } catch (const APIException& e) {
            message = fmt::format("Get multipart part upload url api exception: {}", e.what());
            return std::nullopt;
          }
          try {
            request.url = answer.at("parts").at(0).at("url").get<std::string>();
          } catch (const std::exception&) {
            remote_storage_log().error("{}: unexptected response getting upload url for file {}: {}", options.object_id,
                        options.file_key, utils::mask_secrets(answer).dump());
            // An answer of the wrong shape is not retried: the exception leaves the retry loop and
            // fails the whole upload.
            throw RemoteStorageUploadFailed(
                fmt::format("Unexpected response getting upload url for part {}", part_number));
          }
          // Must be the very value the URL was requested with, or the storage would reject the
          // request.
          request.headers.emplace_back("Content-MD5", md5);
        }
        request.body = std::move(bytes);
        try {
          utils::HttpResponse r = seams_.perform(request);
          if (r.status >= 400) {
            message = fmt::format("Multipart part upload failed. Response: {} {}", r.status,
                                  utils::mask_secrets_text(cut(r.body, 1000)));
            return std::nullopt;
          }
          auto tag = r.header("ETag");
          // The complete request has to name each part's ETag, so a stored part without one is of
          // no use and is sent again under the same number.
          if (!tag || tag->empty()) {
            message = fmt::format("Multipart part upload failed. Response without ETag for part {}", part_number);
            return std::nullopt;
          }
          return *tag;
        } catch (const utils::HttpError& e) {
          remote_storage_log().warning("Multipart part upload request failed \"{}\" {}", utils::strip_url_query(request.url),
                        utils::mask_secrets_text(e.what()));
          message = fmt::format("Multipart part upload request error: {}", utils::mask_secrets_text(e.what()));
          return std::nullopt;
        }
      },
      // The abort waits for the parts still in flight (upload_all_parts):
      // a part stored after it would leave the upload behind.
      false);
  // Counted after the retries have ended in success, so a part that needed three attempts still
  // adds one step.
  if (job_) job_->update_progress(1);
  return std::make_pair(std::move(etag), part_number);
}

// The calling thread fills a queue while the workers empty it; m guards the queue, closed,
// first_error and results. Once the threads have joined, the outcomes are tested in a fixed order:
// stop, time-out, other error, success. A stop comes first because it also leaves an exception
// behind, and must not lead to an abort.
void MultipartUpload::upload_all_parts() {
  const bool with_checksums = setting_true(options.storage_settings, "presign_md5_checksum");
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<long long, std::string>> queue;
  bool closed = false;
  std::exception_ptr first_error;
  std::vector<std::pair<std::string, long long>> results;

  auto worker = [&] {
    for (;;) {
      std::pair<long long, std::string> item;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return closed || !queue.empty(); });
        // The wait ends with an empty queue only when it is closed, so this is the normal end of a
        // worker. While items remain, a closed queue is still worked off.
        if (queue.empty()) return;
        if (stop_seen()) {
          // No further part after a stop; the ones in flight end on their own.
          stopped_ = true;
          queue.clear();
          return;
        }
        item = std::move(queue.front());
        queue.pop_front();
      }
      // An exception that left the thread function would terminate the program, so it is kept for
      // the calling thread. The worker then carries on: with upload_canceled set, the remaining
      // items are skipped quickly and the queue drains.
      try {
        if (auto r = upload_part(item.first, item.second, with_checksums)) {
          std::lock_guard<std::mutex> lock(m);
          results.push_back(std::move(*r));
        }
      } catch (...) {
        upload_canceled = true;
        std::lock_guard<std::mutex> lock(m);
        if (!first_error) first_error = std::current_exception();
      }
    }
  };
  auto push = [&](long long number, std::string url) {
    std::lock_guard<std::mutex> lock(m);
    queue.emplace_back(number, std::move(url));
    cv.notify_one();
  };
  // Taken before the threads start and read by the calling thread alone, so it needs no lock.
  std::set<long long> done;
  for (const auto& p : uploaded_parts) done.insert(p.first);

  std::vector<std::thread> threads;
  // A value of zero or less still gives one worker; with none, the queued parts would stay unsent.
  const int workers = std::max(1, options.max_workers);
  for (int i = 0; i < workers; ++i) threads.emplace_back(worker);
  try {
    // With checksums the URL depends on the part's bytes, so only numbers are queued and
    // upload_part() asks for the URL. Otherwise the signed URLs are fetched in pages and queued
    // with their numbers.
    if (with_checksums) {
      for (long long n = 1; n <= chunks_num; ++n)
        if (!done.count(n)) push(n, "");
    } else {
      // With 250 parts the pages hold 100, and the loop ends after page 3 because 3 * 100 >= 250.
      // With 40 parts one page of 40 is enough. A worker's failure also ends the paging.
      const long long per_page = std::min<long long>(chunks_num, 100);
      for (long long page = 1; !upload_canceled; ++page) {
        if (stop_seen()) {
          stopped_ = true;
          break;
        }
        nlohmann::json answer = retry_or_abort<nlohmann::json>(
            [&](int, std::string& message) -> std::optional<nlohmann::json> {
              try {
                return api_
                    .get_multipart_part_upload_url(options.asset_id, options.object_type, options.object_id,
                                                   upload_id, chunks_num, page, per_page, options.temporary_file)
                    .json();
              } catch (const APIException& e) {
                message = fmt::format("Get multipart part upload url api exception: {}", e.what());
                return std::nullopt;
              }
            },
            false);
        const auto objects = answer.value("objects", nlohmann::json::array());
        // An empty page ends the loop early without an error here; run() notices the shortfall
        // when it counts the parts.
        if (!objects.is_array() || objects.empty()) break;
        for (const auto& o : objects) {
          const long long n = o.at("number").get<long long>();
          if (!done.count(n)) push(n, o.at("url").get<std::string>());
        }
        if (page * per_page >= chunks_num) break;
      }
    }
  } catch (...) {
    // The error is kept instead of thrown on, because the threads must be joined first: destroying
    // a joinable std::thread terminates the program.
    upload_canceled = true;
    std::lock_guard<std::mutex> lock(m);
    if (!first_error) first_error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the lock so that a worker cannot test the condition, miss this change and then
    // sleep through the wake-up that follows.
    closed = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  if (stopped_) {
    // Resumable: the parts sent stay, the journal keeps the upload id.
    for (auto& [etag, number] : results) uploaded_parts.emplace(number, etag);
    remote_storage_log().info("Multipart upload[{}] of \"{}\" stopped with {} of {} parts sent", upload_id,
                              options.file_key, uploaded_parts.size(), chunks_num);
    throw UploadStopped(fmt::format("Upload of {} stopped with {} of {} parts sent", options.file_key,
                                    uploaded_parts.size(), chunks_num));
  }
  if (timed_out_) {
    std::string message = fmt::format("Upload retry timeout {}s reached", static_cast<long long>(retry_timeout_));
    // Copied before the abort, because an abort that runs out of time goes through give_up()
    // itself and overwrites upload_error.
    std::string error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      error = upload_error;
    }
    if (!error.empty()) message += ", last error was: " + error;
    // Every part thread has ended: nothing is stored after the abort.
    try {
      cancel_multipart_upload();
    } catch (const std::exception& e) {
      remote_storage_log().error("Multipart upload[{}] abort failed: {}", upload_id, utils::mask_secrets_text(e.what()));
    }
    // The abort already sets FAILED, but without a reason; this call adds the message, and also
    // covers an abort that did not succeed.
    if (job_) job_->set_status("FAILED", message);
    throw RemoteStorageUploadFailed(message);
  }
  if (first_error) {
    // Not a time-out (a short read, an unreadable file): nothing of it may
    // be completed, so the parts sent go away.
    try {
      cancel_multipart_upload();
    } catch (const std::exception& e) {
      remote_storage_log().error("Multipart upload[{}] abort failed: {}", upload_id, utils::mask_secrets_text(e.what()));
    }
    if (job_) job_->set_status("FAILED");
    std::rethrow_exception(first_error);
  }
  // The parts sent now join the restored ones. From here the set should hold one entry per part,
  // which run() and finish() check.
  for (auto& [etag, number] : results) uploaded_parts.emplace(number, etag);
}

void MultipartUpload::run() {
  start();
  remote_storage_log().info("Chunks number: {}, chunk_size: {}", chunks_num, chunk_size);
  upload_all_parts();
  // A cheap count that catches parts for which no URL was handed out. It cannot see a repeated
  // number that hides a missing one; finish() checks the numbers themselves.
  if (static_cast<long long>(uploaded_parts.size()) != chunks_num) {
    const std::string message =
        fmt::format("Multipart upload of {} holds {} of {} parts", options.file_key, uploaded_parts.size(), chunks_num);
    if (job_) job_->set_status("FAILED", message);
    throw RemoteStorageUploadFailed(message);
  }
  finish();
}

// The set is ordered by part number first, which gives the ascending order that S3 demands of this
// list. ETags go back as they were received, quotes included.
std::string MultipartUpload::construct_complete_body() const {
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& [number, etag] : uploaded_parts)
    body += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", number, xml_escape(etag));
  body += "</CompleteMultipartUpload>";
  return body;
}

// The set holds pairs, so one number can occur with two ETags. With 3 parts expected and the
// entries 1, 2, 2 and 4, the text names 3 as missing, 2 as repeated and 4 as out of range.
std::string MultipartUpload::part_list_fault() const {
  std::map<long long, int> seen;
  for (const auto& [number, etag] : uploaded_parts) ++seen[number];
  std::string missing, repeated, foreign;
  for (long long n = 1; n <= chunks_num; ++n) {
    auto it = seen.find(n);
    if (it == seen.end()) missing += (missing.empty() ? "" : ", ") + std::to_string(n);
    else if (it->second > 1) repeated += (repeated.empty() ? "" : ", ") + std::to_string(n);
  }
  for (const auto& [number, count] : seen)
    if (number < 1 || number > chunks_num) foreign += (foreign.empty() ? "" : ", ") + std::to_string(number);
  if (missing.empty() && repeated.empty() && foreign.empty()) return "";
  std::string text = fmt::format("Multipart upload of {} cannot be completed: its part list must name each part "
                                 "from 1 to {} once",
                                 options.file_key, chunks_num);
  if (!missing.empty()) text += "; missing parts: " + missing;
  if (!repeated.empty()) text += "; repeated parts: " + repeated;
  if (!foreign.empty()) text += "; parts out of range: " + foreign;
  return text;
}

// Any doubt gives false: no record, no URL, a failed request, or part ETags that are not MD5s.
// finish() then handles the answer to its complete request as an ordinary one and does not report
// success on a guess.
bool MultipartUpload::completed_object_matches() {
  // The signed GET URL of the object's cloud record; its headers give the
  // size and ETag that the storage holds now.
  std::string url;
  try {
    nlohmann::json record;
    if (options.object_type == "proxies")
      record = api_.get_proxy(options.asset_id, options.object_id, false);
    else if (options.object_type == "keyframes")
      record = api_.get_keyframe(options.asset_id, options.object_id, false);
    else if (options.object_type == "files")
      record = api_.get_asset_file(options.asset_id, options.object_id);
    if (record.is_object() && record.contains("url") && record.at("url").is_string())
      url = record.at("url").get<std::string>();
  } catch (const std::exception& e) {
    remote_storage_log().warning("Multipart upload[{}]: cannot read the object's record: {}", upload_id,
                                 utils::mask_secrets_text(e.what()));
  }
  if (url.empty()) return false;
  utils::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // It stays a GET because an S3 signature covers the method, so a HEAD sent to the same URL would
  // be refused. Stopping after the headers avoids downloading the object.
  request.headers_only = true;
  request.timeout_seconds = Config::TIMEOUT;
  utils::HttpResponse r;
  try {
    r = seams_.perform(request);
  } catch (const utils::HttpError& e) {
    remote_storage_log().warning("Multipart upload[{}]: cannot read the object: {}", upload_id,
                                 utils::mask_secrets_text(e.what()));
    return false;
  }
  if (!r.ok()) return false;
  const std::string size = r.header("Content-Length").value_or("");
  std::string etag = r.header("ETag").value_or("");
  etag.erase(std::remove(etag.begin(), etag.end(), '"'), etag.end());
  for (char& c : etag) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A missing Content-Length became an empty text above, which equals no number, so it fails here
  // as a wrong size does.
  if (size != std::to_string(file_size) || etag.empty()) return false;
  // S3 names a multipart object by the MD5 of its parts' MD5s and the part
  // count; a store may give the MD5 of the whole object instead.
  std::string digests;
  // The hash depends on the order of the parts, and the set yields them by number.
  for (const auto& [number, part_etag] : uploaded_parts) {
    const auto md5 = etag_md5(part_etag);
    if (!md5) return false;
    // Two hexadecimal digits become one raw byte, so each ETag adds 16 bytes: for 3 parts the hash
    // below runs over 48 bytes, and the expected ETag ends in -3.
    for (size_t i = 0; i < md5->size(); i += 2)
      digests += static_cast<char>(std::stoi(md5->substr(i, 2), nullptr, 16));
  }
  if (etag == utils::md5_hex(digests) + "-" + std::to_string(chunks_num)) return true;
  // A hyphen marks an ETag built from parts, and it has just failed to match, so hashing the whole
  // file could not help.
  if (etag.find('-') != std::string::npos) return false;
  try {
    return etag == utils::calc_hash_md5(options.file_path);
  } catch (const std::exception&) {
    return false;
  }
}

// The part list is checked before the first request, since S3 joins what the list names and a gap
// would give a wrong object. Then come the signed URL, the complete request and the clean-up
// notice.
void MultipartUpload::finish() {
  if (const std::string fault = part_list_fault(); !fault.empty()) {
    remote_storage_log().error("{}", fault);
    if (job_) job_->set_status("FAILED", fault);
    throw RemoteStorageUploadFailed(fault);
  }
  const std::string complete_url = retry_or_abort<std::string>(
      [&](int, std::string& message) -> std::optional<std::string> {
        try {
          auto answer = api_.get_multipart_complete_upload_url(options.asset_id, options.object_type,
                                                               options.object_id, upload_id, options.temporary_file)
                            .json();
          if (answer.is_object() && answer.contains("complete_url") && answer.at("complete_url").is_string())
            return answer.at("complete_url").get<std::string>();
          message = fmt::format("Get multipart upload complete url request failed. Response: {}",
                                utils::mask_secrets(answer).dump());
        } catch (const APIException& e) {
          message = fmt::format("Get multipart upload complete url request api exception: {}", e.what());
        }
        return std::nullopt;
      },
      true);
  const std::string body = construct_complete_body();
  remote_storage_log().debug("Complete upload ({}) body: {}", upload_id, body);
  // Lives outside the attempt so that it survives from one retry to the next. It is set before the
  // request goes out, because a request that throws may still have reached S3. On the first
  // attempt NoSuchUpload is therefore a plain failure; from the second on it may mean success.
  bool complete_sent = false;
  retry_or_abort<bool>(
      [&](int, std::string& message) -> std::optional<bool> {
        utils::HttpRequest request;
        request.method = "POST";
        request.url = complete_url;
        request.body = body;
        request.timeout_seconds = Config::TIMEOUT;
        try {
          const bool sent_before = complete_sent;
          complete_sent = true;
          utils::HttpResponse r = seams_.perform(request);
          // An earlier complete whose answer was lost may have made the object
          // already: S3 then knows the upload no more. The object counts as
          // done when it has this file's size and parts.
          if (sent_before && r.body.find("NoSuchUpload") != std::string::npos && completed_object_matches()) {
            remote_storage_log().info("Multipart upload[{}] was completed by an earlier request whose answer was lost",
                                      upload_id);
            return true;
          }
          // S3 may answer 200 with an Error document when the complete fails late.
          if (r.status >= 400 || r.body.find("<Error>") != std::string::npos) {
            message = fmt::format("Complete multipart upload request failed. Response: {} {}", r.status,
                                  utils::mask_secrets_text(cut(r.body, 1000)));
            return std::nullopt;
          }
          return true;
        } catch (const utils::HttpError& e) {
          message =
              fmt::format("Complete multipart upload request request error: {}", utils::mask_secrets_text(e.what()));
          return std::nullopt;
        }
      },
      true);
  remote_storage_log().info("Performed Amazon S3 upload");
  // Reached only after a confirmed complete. An APIException from this call is logged there and
  // does not turn the finished upload into a failure.
  request_remote_cleanup(false);
}

void MultipartUpload::cancel_multipart_upload() {
  // One abort at a time: parts that fail together share it, and the abort's
  // own retries never start another.
  if (cancelling_.exchange(true)) return;
  // The destructor lowers the flag on the exception paths too; if it stayed up, later aborts would
  // return at once and stop requests would be ignored by retry_or_abort().
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{cancelling_};
  // One abort, repeated until a listing shows the upload gone (404) or empty.
  retry_or_abort<bool>(
      [&](int, std::string& message) -> std::optional<bool> {
        // Both signed URLs are asked for again in each attempt, so a retry does not depend on
        // those of an earlier one.
        nlohmann::json urls;
        try {
          urls = api_.get_multipart_upload_urls(
                         options.asset_id, options.object_type, options.object_id, upload_id,
                         {{"type", {"list_parts_url", "abort_url"}}, {"temporary", options.temporary_file}})
                     .json();
        } catch (const APIException& e) {
          message = fmt::format("Get presigned urls api exception: {}", e.what());
          return std::nullopt;
        }
        // A bad answer throws and is not retried. An empty list of listing URLs counts as bad,
        // since the first of them is needed to confirm the abort.
        if (!urls.is_object() || !urls.contains("abort_url") || !urls.contains("list_parts_url") ||
            !urls.at("list_parts_url").is_array() || urls.at("list_parts_url").empty())
          throw RemoteStorageException(
              fmt::format("Get presigned urls failed. Response {}", utils::mask_secrets(urls).dump()));
        try {
          utils::HttpRequest abort;
          abort.method = "DELETE";
          abort.url = urls.at("abort_url").get<std::string>();
          abort.timeout_seconds = Config::TIMEOUT;
          // The status of the abort is not looked at; the listing that follows decides whether
          // another round is needed.
          seams_.perform(abort);
          utils::HttpRequest list;
          list.method = "GET";
          list.url = urls.at("list_parts_url").at(0).get<std::string>();
          list.timeout_seconds = Config::TIMEOUT;
          utils::HttpResponse r = seams_.perform(list);
          if (r.status == 404) return true;
          if (!r.ok()) {
            message = fmt::format("List multipart upload parts request error: {}", r.status);
            return std::nullopt;
          }
          bool parsed = true;
          // A part that was in flight during the abort can still be stored after it, so remaining
          // parts call for a further abort and not just a second look.
          if (!listed_parts(r.body, parsed).empty()) {
            message = "Some parts of multipart upload still present on s3";
            return std::nullopt;
          }
          return true;
        } catch (const utils::HttpError& e) {
          message = fmt::format("Multipart upload abort request error: {}", utils::mask_secrets_text(e.what()));
          return std::nullopt;
        }
      },
      false);
  remote_storage_log().info("Multipart upload[{}] aborted", upload_id);
  if (job_) job_->set_status("FAILED");
}

// True means that this call's request went through. A repeat after a success returns false, as
// does an upload without an id. The flag is raised only after the request succeeds, so a failed
// one can be tried again by a later call.
bool MultipartUpload::request_remote_cleanup(bool abort) {
  if (remote_cleanup_requested) {
    remote_storage_log().info("Multipart upload cleanup already requested");
    return false;
  }
  if (upload_id.empty() || options.object_id.empty() || options.object_type.empty()) return false;
  try {
    api_.retry_500().multipart_upload_cleanup(options.asset_id, options.object_id, options.object_type,
                                              options.temporary_file, abort, upload_id);
    remote_cleanup_requested = true;
  } catch (const APIException& e) {
    remote_storage_log().error("Remote cleanup request failed! {}", e.what());
  }
  return remote_cleanup_requested;
}

}  // namespace tsg::remote_storage
