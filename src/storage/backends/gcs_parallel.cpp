// GoogleCloudParallelUpload: the composite upload on threads, the compose
// steps and the cloud's clean-up request.
#include "storage/backends/gcs.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <thread>

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "storage/crc32c.h"
#include "storage/job_handler.h"

namespace tsg::remote_storage {

namespace gcs_parallel_detail {

using utils::cut;

// Keys and generations go into the compose request as XML text, so the five reserved characters
// are replaced one character at a time. Since the input is read only once, an inserted entity is
// never escaped again: "a&b<c" becomes "a&amp;b&lt;c".
std::string compose_xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A compose step to be repeated (no answer, or the cloud refused the URL request).
class ComposeRetry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fixed set of threads running submitted calls in order of submission.
class ComponentPool {
 public:
  // A count of zero or less still starts one thread, as submitted calls would otherwise wait
  // forever.
  explicit ComponentPool(int threads) {
    for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { work(); });
  }
  ~ComponentPool() { close(); }

  // The future carries the call's result or its exception. Calls must be submitted before close():
  // once the threads have ended, nothing would run a later one.
  std::future<std::optional<nlohmann::json>> submit(std::function<std::optional<nlohmann::json>()> call) {
    std::packaged_task<std::optional<nlohmann::json>()> task(std::move(call));
    auto future = task.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
    return future;
  }

  // Stops intake but not work: calls already queued still run before the threads are joined. A
  // caller that wants a quick end must make the queued calls return early, as run() does through
  // the abort flag. A second call, such as the destructor's after run()'s own, finds no joinable
  // thread and does nothing.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<std::optional<nlohmann::json>()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // The wait ends either with work or with closing, so an empty queue here means closed and
        // drained. Testing the queue rather than closed_ is what lets the remaining calls finish.
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock so that the other threads can take work meanwhile. An exception of
      // the call is stored in its future and does not end this thread.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::optional<nlohmann::json>()>> queue_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace gcs_parallel_detail

using namespace gcs_parallel_detail;

std::pair<long long, long long> GoogleCloudParallelUpload::calculate_chunks(long long file_size,
                                                                            long long upload_chunk_size) {
  // The size is settled first, because the compose limit may raise it above the requested unit,
  // and the count must be taken from the raised size.
  const long long size = get_upload_chunk_size(file_size, upload_chunk_size, constants::MAX_GCS_COMPOSE_OBJECTS_NUMBER);
  return {size, get_upload_chunks_count(file_size, size)};
}

GoogleCloudParallelUpload::GoogleCloudParallelUpload(Options opts, TarnelAPI& tarnel_api, S3Seams seams)
    : options(std::move(opts)), api_(tarnel_api), seams_(std::move(seams)) {
  file_size = upload_file_size(options.file_path);
  max_threads = std::max(1, options.max_workers.value_or(6));
  // Rounds up, so an odd thread count still gets enough processes: 6 threads give 3 workers, and 5
  // threads also give 3.
  max_workers = (max_threads + THREADS_PER_WORKER - 1) / THREADS_PER_WORKER;
  const long long unit = options.upload_chunk_size > 0 ? options.upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  // Size and count are fixed here from the file as it is now. Paging, component offsets and the
  // completeness check in run() all rely on them, so they must not change during an upload.
  std::tie(chunk_size, chunks_num) = calculate_chunks(file_size, unit);
  retry_timeout_ = options.upload_retry_timeout > 0 ? options.upload_retry_timeout
                                                    : static_cast<double>(Config::UPLOAD_RETRY_TIMEOUT);
  // Without a job id job_ stays null, which is why each use of it is guarded. The progress total
  // defaults to one unit per component.
  if (!options.job_id.empty())
    job_ = std::make_unique<TarnelJobHandler>(options.job_id, options.job_progress_total.value_or(chunks_num),
                                              options.job_progress_processed, max_threads, &api_);
  if (options.config) enable_multiprocessing(options.config, options.log_queue_fd);
}

GoogleCloudParallelUpload::~GoogleCloudParallelUpload() = default;

bool GoogleCloudParallelUpload::enable_multiprocessing(const Config* config, int log_queue_fd) {
  // Reset first, so that a call without a config, the setting or a log queue puts the upload back
  // into thread mode.
  use_multiprocessing = false;
  if (!config || !config->prefer_multiprocessing_for_multipart_uploads) {
    if (!config) remote_storage_log().debug("Missing log-queue/config: {}/{}", log_queue_fd, "none");
  } else if (log_queue_fd < 0) {
    remote_storage_log().warning("Missing log-queue/config: {}/{}", log_queue_fd, "present");
  } else {
    // Every process of the gateway may start children of its own: they are
    // fresh starts of the binary, tied to their parent by its death pipe.
    use_multiprocessing = true;
  }
  if (use_multiprocessing)
    remote_storage_log().info("Max processes: {}, threads per process: {}", max_workers, THREADS_PER_WORKER);
  else
    remote_storage_log().info("Max threads: {}", max_threads);
  return use_multiprocessing;
}

void GoogleCloudParallelUpload::start() {
  if (use_multiprocessing)
    run_mp();
  else
    run();
}

// The abort flag goes up before anything else so that other upload threads stop taking components.
// Clean-up is left out when `cancel_upload` is false: the caller may be a pool thread while others
// still upload, and run() cleans up once they have all been joined.
void GoogleCloudParallelUpload::give_up(const std::string& message, bool cancel_upload) {
  abort_upload_ = true;
  remote_storage_log().error("{}", message);
  remote_storage_log().error("Google cloud upload to '{}' failed", options.file_key);
  if (cancel_upload) cleanup(true);
  if (job_) job_->set_status("FAILED", message);
  throw RemoteStorageException(message);
}

// The attempt runs at least once. Only an absent result leads to a repeat; an exception thrown by
// the attempt passes straight through.
template <typename T, typename F>
T GoogleCloudParallelUpload::retry_or_abort(F&& attempt, bool cancel_upload) {
  for (int retry_num = 0;; ++retry_num) {
    std::string message;
    if (std::optional<T> result = attempt(retry_num, message)) return std::move(*result);
    // Checked before the back-off so that an abort raised elsewhere ends this loop at once,
    // without reporting a second failure to the job.
    if (aborted() || (mp_aborted_ && mp_aborted_())) throw RemoteStorageException("Upload canceled");
    const auto [pause, total] = get_exponential_backoff_timing(retry_num, sleep_time, seams_.random01);
    if (total >= retry_timeout_) give_up(message, cancel_upload);
    remote_storage_log().debug("Retry attempt {} for ({})", retry_num + 1, message);
    seams_.sleep(pause);
  }
}

void GoogleCloudParallelUpload::cleanup(bool force) {
  // The cloud request comes first because its outcome, kept in remote_cleanup_requested, is handed
  // to the row clean-up below. An exception there is only logged, so that it can't replace the
  // upload's own result or error.
  request_remote_cleanup(force);
  try {
    delete_file_uploaded_component_chunks(options.asset_id, options.file_id, api_, remote_cleanup_requested, seams_);
  } catch (const std::exception& e) {
    remote_storage_log().error("Component rows clean-up failed: {}", e.what());
  }
}

bool GoogleCloudParallelUpload::request_remote_cleanup(bool force) {
  // Without `force` a request that already succeeded is not sent again. With it the request is
  // repeated, which matters when more objects have appeared since.
  if (remote_cleanup_requested && !force) return remote_cleanup_requested;
  if (options.asset_id.empty() || options.file_id.empty()) return remote_cleanup_requested;
  try {
    // Number of intermediate objects, rounded up: with groups of 32, 100 components make 4. The
    // figure comes from the planned chunk count, not from what was really uploaded.
    const long long groups = (chunks_num + constants::MAX_GCS_COMPONENTS_NUMBER - 1) / constants::MAX_GCS_COMPONENTS_NUMBER;
    utils::HttpResponse r = api_.multipart_upload_cleanup(options.asset_id, options.file_id, "files",
                                                          options.temporary_file, false, std::nullopt, groups,
                                                          chunks_num);
    remote_cleanup_requested = r.ok();
  } catch (const APIException& e) {
    remote_storage_log().error("Remote cleanup request failed! {}", e.what());
    remote_cleanup_requested = false;
  }
  return remote_cleanup_requested;
}

// The callbacks capture this object, so a context must not outlive the upload. `progress` stays
// empty when there is no job.
ComponentUploadContext GoogleCloudParallelUpload::component_context() {
  ComponentUploadContext ctx;
  ctx.file_key = options.file_key;
  ctx.file_path = options.file_path;
  ctx.asset_id = options.asset_id;
  ctx.file_id = options.file_id;
  ctx.chunk_size = chunk_size;
  ctx.temporary_file = options.temporary_file;
  ctx.sleep_time = sleep_time;
  ctx.retry_timeout = retry_timeout_;
  ctx.tarnel_api = &api_;
  ctx.seams = seams_;
  ctx.aborted = [this] { return aborted(); };
  ctx.set_abort = [this] { abort_upload_ = true; };
  if (job_) ctx.progress = [this] { job_->update_progress(1); };
  return ctx;
}

nlohmann::json GoogleCloudParallelUpload::get_parallel_component_upload_url(long long page) {
  // A page holds at most 100 descriptions, and a smaller upload asks for exactly its chunk count.
  const long long per_page = std::min<long long>(chunks_num, 100);
  nlohmann::json answer = retry_or_abort<nlohmann::json>(
      [&](int, std::string& message) -> std::optional<nlohmann::json> {
        try {
          return api_
              .get_parallel_component_upload_url(options.asset_id, options.file_id, chunks_num, page, per_page,
                                                 options.temporary_file)
              .json();
        } catch (const APIException& e) {
          message = fmt::format("Get component part upload url api exception: {}", e.what());
          return std::nullopt;
        }
      },
      false);
  // The whole page is checked before any of it is submitted. A number outside 1 to chunks_num
  // would address a part of the file that the plan does not have, and a missing url or key would
  // only fail later, in the upload or the compose.
  bool sound = answer.is_object() && answer.contains("objects") && answer.at("objects").is_array();
  if (sound)
    for (const auto& o : answer.at("objects"))
      if (!o.is_object() || !o.contains("number") || !o.at("number").is_number_integer() ||
          utils::string_field(o, "url").empty() || utils::string_field(o, "key").empty() ||
          o.at("number").get<long long>() < 1 || o.at("number").get<long long>() > chunks_num)
        sound = false;
  // The answer may hold signed URLs, so it is masked before it becomes part of an error text.
  if (!sound)
    throw RemoteStorageException(
        fmt::format("Get component part upload url failed. Response {}", utils::mask_secrets(answer).dump()));
  return answer.at("objects");
}

void GoogleCloudParallelUpload::page_components(const std::function<void(nlohmann::json)>& submit) {
  long long seen = 0;
  for (long long page = 1; seen < chunks_num && !aborted(); ++page) {
    const nlohmann::json objects = get_parallel_component_upload_url(page);
    // An empty page ends the loop, which would otherwise ask forever when the service describes
    // fewer components than planned. run() then notices the shortfall by its count.
    if (objects.empty()) break;
    for (const auto& o : objects) {
      submit(o);
      ++seen;
    }
  }
}

std::optional<nlohmann::json> GoogleCloudParallelUpload::upload_component(nlohmann::json component) {
  const long long number = component.value("number", 0LL);
  // Components still queued when the upload is aborted leave here, which lets the pool drain
  // quickly.
  if (aborted()) {
    remote_storage_log().info("Upload canceled. Skip part upload #{}", number);
    return std::nullopt;
  }
  const ComponentUploadContext ctx = component_context();
  std::string bytes = read_component(options.file_path, chunk_size, number);
  // Nothing to read means the file now ends before this component. It is skipped without an error,
  // and the count check in run() turns the gap into a failure.
  if (bytes.empty()) {
    remote_storage_log().info("Component is empty : {}", gcs_component_name(component));
    return std::nullopt;
  }
  const std::string crc = crc32c_base64(crc32c(bytes));
  // The checksum is taken from the local bytes before any sending, so a component left by an
  // earlier attempt is reused only if the file still has the same content there. Reuse counts its
  // own progress, hence the return before the update below.
  if (auto reused = reuse_stored_component(ctx, component, crc)) return reused;
  const std::string generation = retry_or_abort<std::string>(
      [&](int retry_num, std::string& message) -> std::optional<std::string> {
        if (retry_num > 0) bytes = read_component(options.file_path, chunk_size, number);
        return send_component_once(ctx, component, bytes, crc, message);
      },
      false);
  // An empty generation means the bucket gave none. The field is then left as it was, and without
  // one the compose request names the object by key alone.
  if (!generation.empty()) component["generation"] = generation;
  // Recorded only after the upload has succeeded, so that a later attempt can find and reuse the
  // component.
  insert_component_row(ctx, component, crc);
  if (job_) job_->update_progress(1);
  return component;
}

void GoogleCloudParallelUpload::fail_aborted() {
  if (job_) job_->set_status("FAILED");
  cleanup(true);
  throw RemoteStorageUploadFailed("chunk upload failure");
}

void GoogleCloudParallelUpload::run() {
  abort_upload_ = false;
  remote_storage_log().info("Chunks number: {}, chunk_size: {}", chunks_num, chunk_size);
  std::vector<std::future<std::optional<nlohmann::json>>> futures;
  std::exception_ptr paging_error;
  {
    ComponentPool pool(max_threads);
    try {
      // Descriptions are fetched on this thread while the pool already uploads earlier ones. Only
      // this thread touches `futures`, so the vector needs no lock.
      page_components([&](nlohmann::json component) {
        futures.push_back(pool.submit([this, component]() mutable { return upload_component(std::move(component)); }));
      });
    } catch (...) {
      paging_error = std::current_exception();
      // Must be set before the pool is closed, or close() would wait for every queued component to
      // be uploaded for nothing.
      abort_upload_ = true;
    }
    pool.close();
  }
  if (aborted()) {
    for (auto& f : futures) {
      try {
        f.get();
      } catch (const std::exception&) {
      }
    }
    if (paging_error) {
      // A page that could not be had, or an answer without the URLs: that
      // error is the upload's.
      if (job_) job_->set_status("FAILED");
      // Runs after the pool has been joined, so no thread can add an object or a row behind the
      // clean-up.
      cleanup(true);
      std::rethrow_exception(paging_error);
    }
    fail_aborted();
  }
  // store_component_responses: in submission order; a component that raised
  // fails the upload here.
  uploaded_components.clear();
  // Compose joins the parts in the order listed, so the results are collected in submission order,
  // not in order of completion. Nothing sorts them by number: the pages have to list the
  // components in file order.
  for (auto& f : futures)
    if (auto c = f.get()) uploaded_components.push_back(std::move(*c));
  if (static_cast<long long>(uploaded_components.size()) != chunks_num) {
    // The file is shorter than when the upload began: a composed object would
    // miss its end.
    const std::string message = fmt::format("Composite upload of {} holds {} of {} components", options.file_key,
                                            uploaded_components.size(), chunks_num);
    remote_storage_log().error("{}", message);
    if (job_) job_->set_status("FAILED", message);
    cleanup(true);
    throw RemoteStorageUploadFailed(message);
  }
  finish();
}

std::string GoogleCloudParallelUpload::get_compose_body(const std::vector<nlohmann::json>& component_objects) {
  std::string body = "<ComposeRequest>";
  for (const auto& c : component_objects) {
    body += "<Component><Name>" + compose_xml_escape(utils::string_field(c, "key")) + "</Name>";
    // The generation pins the exact version of the object that was uploaded, even if the key has
    // been written again since.
    const std::string generation = utils::any_text_field(c, "generation");
    if (!generation.empty()) body += "<Generation>" + compose_xml_escape(generation) + "</Generation>";
    body += "</Component>";
  }
  body += "</ComposeRequest>";
  return body;
}

std::string GoogleCloudParallelUpload::get_file_crc32c_value(const std::string& file_path, long long chunk_size) {
  // The read size is at least 64 KiB, so a small or zero chunk size still works; it affects only
  // the reading, not the checksum.
  return crc32c_base64(crc32c_file(file_path, static_cast<size_t>(std::max(1LL << 16, chunk_size))));
}

// Failures are split in two. A failed URL request or a PUT without an answer raises ComposeRetry,
// which finish() repeats. An answer lacking the URL or key, or a status of 400 and above, raises
// RemoteStorageException, which leaves finish() without a repeat or clean-up.
nlohmann::json GoogleCloudParallelUpload::compose(const nlohmann::json& parts_group,
                                                  const std::vector<nlohmann::json>& parts) {
  nlohmann::json answer;
  try {
    answer = api_.get_compose_object_url(options.asset_id, options.file_id, parts_group, options.temporary_file).json();
  } catch (const APIException& e) {
    throw ComposeRetry(fmt::format("Compose object error. {}", e.what()));
  }
  const std::string compose_url = utils::string_field(answer, "compose_url");
  const std::string key = utils::string_field(answer, "key");
  if (compose_url.empty() || key.empty())
    throw RemoteStorageException(
        fmt::format("Get compose object url failed. Response: {}", utils::mask_secrets(answer).dump()));
  utils::HttpRequest put;
  put.method = "PUT";
  put.url = compose_url;
  put.body = get_compose_body(parts);
  put.headers.emplace_back("Content-Type", "application/xml");
  put.timeout_seconds = Config::TIMEOUT;
  utils::HttpResponse r;
  try {
    r = seams_.perform(put);
  } catch (const utils::HttpError& e) {
    throw ComposeRetry(fmt::format("Compose object error. {}", utils::mask_secrets_text(e.what())));
  }
  if (r.status >= 400)
    throw RemoteStorageException(
        fmt::format("Compose object failed. Response: {} {}", r.status, utils::mask_secrets_text(cut(r.body, 1000))));
  nlohmann::json composed = {{"key", key}};
  if (auto g = r.header("x-goog-generation")) composed["generation"] = *g;
  if (auto crc = parse_crc32c_from_response_headers(r)) composed["crc32c"] = *crc;
  if (auto d = utils::optional_string_field(answer, "delete_url")) composed["delete_url"] = *d;
  return composed;
}

void GoogleCloudParallelUpload::finish(size_t last_index, std::vector<nlohmann::json> composed_parts) {
  const size_t group_size = constants::MAX_GCS_COMPONENTS_NUMBER;
  // Groups and the final compose share this one retry count, so the pauses of all steps count
  // against the same retry time. `last_index` and `composed_parts` live outside the loop: a repeat
  // resumes at the group that failed and keeps those already composed.
  for (int retry_num = 0;; ++retry_num) {
    std::string message;
    try {
      std::vector<nlohmann::json> parts;
      if (uploaded_components.size() > group_size) {
        // With 70 components there are 3 groups: indexes 0 to 31, 32 to 63 and 64 to 69. The limit
        // of 1024 components gives at most 32 groups, which still fit into a single final compose.
        const size_t groups = (uploaded_components.size() + group_size - 1) / group_size;
        for (; last_index < groups; ++last_index) {
          const long long group_number = static_cast<long long>(last_index) + 1;
          // Groups are not reused as components are: a row left under this group number by an
          // earlier attempt is removed before the group is composed again.
          if (auto row = get_uploaded_chunk(options.asset_id, options.file_id, group_number, true))
            delete_uploaded_component_chunk_complete(*row, api_, seams_);
          const auto first = uploaded_components.begin() + static_cast<long>(last_index * group_size);
          const auto last = uploaded_components.begin() +
                            static_cast<long>(std::min(uploaded_components.size(), (last_index + 1) * group_size));
          nlohmann::json group = compose(group_number, std::vector<nlohmann::json>(first, last));
          group["number"] = group_number;
          // The row lets a later clean-up find the intermediate object. Ids that don't parse as
          // UUIDs skip the row, but the compose goes on.
          if (auto a = Uuid::parse(options.asset_id), f = Uuid::parse(options.file_id); a && f) {
            GoogleStorageParallelUploadChunk row;
            row.asset_id = *a;
            row.file_id = *f;
            row.temporary = options.temporary_file;
            row.composed = true;
            row.number = group_number;
            row.key = utils::string_field(group, "key");
            row.crc32c = utils::optional_string_field(group, "crc32c");
            row.delete_url = utils::optional_string_field(group, "delete_url");
            row.generation = utils::optional_string_field(group, "generation");
            db.atomic_save(row);
          }
          composed_parts.push_back(std::move(group));
        }
        parts = composed_parts;
      } else {
        parts = uploaded_components;
      }
      std::string keys;
      for (const auto& p : parts) keys += (keys.empty() ? "" : ", ") + utils::string_field(p, "key");
      remote_storage_log().debug("Compose final object with {}", keys);
      // The null group asks for the final object. It is reached only when every group has been
      // composed, since a failed one throws out of the loop above.
      compose(nullptr, parts);
      break;
    } catch (const ComposeRetry& e) {
      message = e.what();
    }
    const auto [pause, total] = get_exponential_backoff_timing(retry_num, sleep_time, seams_.random01);
    // No upload threads are left at this point, so giving up may clean up directly.
    if (total >= retry_timeout_) give_up(message, true);
    remote_storage_log().debug("Retry attempt {} for ({})", retry_num + 1, message);
    seams_.sleep(pause);
  }
  remote_storage_log().info("Performed Google Cloud Parallel upload of file '{}'", options.file_key);
  // The final object now holds the content, so the components and groups are no longer needed.
  // Forced, so that the request goes out even if an earlier one had succeeded.
  cleanup(true);
}

}  // namespace tsg::remote_storage
