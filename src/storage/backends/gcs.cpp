// GoogleCloudStorage: the one resumable upload, the choice of a composite
// upload, the single-object upload of proxies and keyframes; the component
// steps shared by threads and worker processes; the clean-up of component
// rows and objects.
#include "storage/backends/gcs.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "storage/crc32c.h"
#include "storage/job_handler.h"

namespace tsg::remote_storage {

namespace gcs_detail {

using utils::cut;

// A file whose size can't be read counts as 0 bytes instead of raising. Since 0 is not above two
// chunks, `get_upload_chunks_num` then answers 1 and `upload` takes the single-object way.
long long gcs_file_size(const std::string& path) {
  try {
    return utils::get_file_stats(path).size.value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Cuts blanks and tabs only, not line ends; a text of nothing else gives "". For " ab " the first
// kept index is 1 and the last is 2, so 2 - 1 + 1 = 2 characters are taken.
std::string trimmed(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// The hex form is what the queries on component rows take as parameter. Text that is no UUID gives
// "", which the callers read as "no such rows" and stop before the database is asked.
std::string uuid_hex(const std::string& text) {
  auto id = Uuid::parse(text);
  return id ? id->hex() : std::string();
}

// POST with `x-goog-resumable: start`: the resumable upload's URL. Throws
// HttpError (no answer) and returns absent with `message` on a refusal.
std::optional<std::string> start_resumable_upload(const S3Seams& seams, const std::string& url, long timeout,
                                                  std::string& message) {
  utils::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::string();
  request.headers.emplace_back("x-goog-resumable", "start");
  request.timeout_seconds = timeout;
  request.fresh_connection = true;
  utils::HttpResponse r = seams.perform(request);
  if (r.status >= 400) {
    // The reply is shortened and masked here because the caller puts `message` into log lines or
    // into the text of an exception.
    message = fmt::format("{} {}", r.status, utils::mask_secrets_text(cut(r.body, 1000)));
    return std::nullopt;
  }
  auto location = r.header("Location");
  // A reply below 400 still fails when it names no session URL, as there would be nowhere to PUT
  // the bytes.
  if (!location || location->empty()) {
    message = fmt::format("{} without a Location", r.status);
    return std::nullopt;
  }
  return *location;
}

}  // namespace gcs_detail

using namespace gcs_detail;

// Label for log lines: number 3 with key "a/b" reads "#3 (a/b)". A component without a number
// shows as #0.
std::string gcs_component_name(const nlohmann::json& component) {
  return fmt::format("#{} ({})", component.value("number", 0LL), utils::string_field(component, "key"));
}

// Finds the journal row of one component. `composed` is part of the lookup because uploaded parts
// and composed objects are kept in the same table, each with a `number`. With several matches the
// lowest id wins; ids that are not UUIDs give no row.
std::optional<GoogleStorageParallelUploadChunk> get_uploaded_chunk(const std::string& asset_id,
                                                                   const std::string& file_id, long long number,
                                                                   bool composed) {
  const std::string a = uuid_hex(asset_id), f = uuid_hex(file_id);
  if (a.empty() || f.empty()) return std::nullopt;
  return db.select_first<GoogleStorageParallelUploadChunk>(
      "WHERE \"asset_id\" = ? AND \"file_id\" = ? AND \"number\" = ? AND \"composed\" = ? ORDER BY \"id\"", a, f,
      static_cast<int64_t>(number), composed ? 1 : 0);
}

// The header can list several checksums separated by commas. From "crc32c=AAAAAA==, md5=xyz" the
// first entry loses its 7-character prefix and "AAAAAA==" is returned: the "=" padding stays, so
// the value can be compared directly with the result of `crc32c_base64`.
std::optional<std::string> parse_crc32c_from_response_headers(const utils::HttpResponse& response) {
  const std::string hash = response.header("x-goog-hash").value_or("");
  size_t start = 0;
  while (start < hash.size()) {
    size_t end = hash.find(',', start);
    if (end == std::string::npos) end = hash.size();
    std::string entry = trimmed(hash.substr(start, end - start));
    if (entry.rfind("crc32c=", 0) == 0) return entry.substr(7);
    // Steps over the comma. For the last entry `end` is the header's length, so `start` passes it
    // and the loop ends.
    start = end + 1;
  }
  return std::nullopt;
}

// Component numbers start at 1. With chunks of 100 bytes, number 1 is read from offset 0 and
// number 3 from offset 200. The chunk size must be the one the components were numbered with, or
// the wrong bytes are read.
std::string read_component(const std::string& file_path, long long chunk_size, long long number) {
  return utils::read_file_range(file_path, chunk_size * (number - 1), chunk_size);
}

// One attempt: opens a new upload session, PUTs the whole component and compares checksums. The
// result is the object's generation; an empty string is still a success (no generation header),
// and only an absent result is a failure, explained in `message`. Request errors are turned into
// such failures too, so the retry loop of `upload_component_with_retries` treats them like
// refusals.
std::optional<std::string> send_component_once(const ComponentUploadContext& ctx, const nlohmann::json& component,
                                               const std::string& bytes, const std::string& crc32c,
                                               std::string& message) {
  const long long number = component.value("number", 0LL);
  std::optional<std::string> location;
  try {
    std::string refusal;
    location = start_resumable_upload(ctx.seams, utils::string_field(component, "url"), Config::TIMEOUT, refusal);
    if (!location) {
      message = fmt::format("Component part upload init failed: {}", refusal);
      return std::nullopt;
    }
    utils::HttpRequest put;
    put.method = "PUT";
    // The session URL comes from the start request just made and is not kept: a further attempt
    // opens its own session and sends the component from its first byte.
    put.url = *location;
    put.body = bytes;
    put.timeout_seconds = PART_UPLOAD_TIMEOUT;
    const auto began = std::chrono::steady_clock::now();
    utils::HttpResponse r = ctx.seams.perform(put);
    remote_storage_log().debug("{}:part-{:03d}:upload_request took {:.3f} s", ctx.file_key, number,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    if (r.status >= 400) {
      message = fmt::format("Component part upload failed: {} {}", r.status,
                            utils::mask_secrets_text(cut(r.body, 1000)));
      return std::nullopt;
    }
    const auto returned = parse_crc32c_from_response_headers(r);
    // The comparison is made only when the reply carries a CRC32C; without one, the status alone
    // decides. A mismatch is a failed attempt, so the component is sent again.
    if (returned && *returned != crc32c) {
      message = fmt::format("Part<{}> of key<{}> upload wrong crc32c value! {} != {}", number, ctx.file_key, crc32c,
                            *returned);
      remote_storage_log().warning("{}", message);
      return std::nullopt;
    }
    return r.header("x-goog-generation").value_or("");
  } catch (const utils::HttpError& e) {
    remote_storage_log().warning("Request error \"{}\" for component {}", utils::mask_secrets_text(e.what()),
                                 gcs_component_name(component));
    message = fmt::format("Component part upload request error. {}", utils::mask_secrets_text(e.what()));
    return std::nullopt;
  }
}

// Tries to spare an upload by using what an earlier attempt left. The row must match the
// component's key and the checksum of the local bytes, and the stored object must confirm that
// checksum. On success the component comes back with its generation; otherwise the old row is
// discarded and the absent result tells the caller to upload.
std::optional<nlohmann::json> reuse_stored_component(const ComponentUploadContext& ctx, nlohmann::json component,
                                                     const std::string& crc32c) {
  const long long number = component.value("number", 0LL);
  auto row = get_uploaded_chunk(ctx.asset_id, ctx.file_id, number, false);
  if (!row) return std::nullopt;
  const std::string download_url = utils::string_field(component, "download_url");
  // A row with another key describes another object, and another checksum means the local bytes
  // differ from those sent then. Without a download URL the object can't be asked, so the row is
  // not relied on either.
  if (row->key == utils::string_field(component, "key") && row->crc32c && *row->crc32c == crc32c &&
      !download_url.empty()) {
    remote_storage_log().info("Validate uploaded component {}", gcs_component_name(component));
    utils::HttpRequest get;
    get.method = "GET";
    get.url = download_url;
    // Checksum and generation both come in the headers, so the component's body need not be
    // fetched.
    get.headers_only = true;
    get.timeout_seconds = Config::TIMEOUT;
    try {
      utils::HttpResponse r = ctx.seams.perform(get);
      // Here a missing checksum does not pass: an absent optional never equals a string. This is
      // stricter than after a fresh PUT, because the only other evidence is the local row.
      if (r.ok() && parse_crc32c_from_response_headers(r) == crc32c) {
        if (ctx.progress) ctx.progress();
        // The object's current generation is preferred, then the one recorded in the row, then an
        // empty string.
        component["generation"] = r.header("x-goog-generation").value_or(row->generation.value_or(""));
        remote_storage_log().info("Component already uploaded {}", gcs_component_name(component));
        return component;
      }
    } catch (const utils::HttpError& e) {
      remote_storage_log().warning("Component request failed: {}", utils::mask_secrets_text(e.what()));
    }
  }
  // Reached whenever a row exists but was not confirmed, including after a refused or failed
  // request. The row is removed before the new upload, so that the one inserted afterwards does
  // not stand beside a stale row of the same number.
  remote_storage_log().info("Discard uploaded component {}", gcs_component_name(component));
  // With a cloud client the stored object is deleted as well; without one only the local row can
  // go.
  if (ctx.tarnel_api)
    GoogleCloudParallelUpload::delete_uploaded_component_chunk_complete(*row, *ctx.tarnel_api, ctx.seams);
  else
    db.atomic_delete_instance(*row);
  return std::nullopt;
}

// Records an uploaded component, which lets a later attempt reuse it and lets the clean-up find
// its object. If an id is not a UUID the upload itself still counts, but neither of these is
// possible for it.
void insert_component_row(const ComponentUploadContext& ctx, const nlohmann::json& component,
                          const std::string& crc32c) {
  auto a = Uuid::parse(ctx.asset_id), f = Uuid::parse(ctx.file_id);
  if (!a || !f) {
    remote_storage_log().warning("{}:{}: ids are not UUIDs, component {} not recorded", ctx.asset_id, ctx.file_id,
                                 gcs_component_name(component));
    return;
  }
  GoogleStorageParallelUploadChunk row;
  row.asset_id = *a;
  row.file_id = *f;
  row.crc32c = crc32c;
  row.key = utils::string_field(component, "key");
  row.temporary = ctx.temporary_file;
  // Kept so that the clean-up can first try this URL before it asks the cloud for a fresh one.
  row.delete_url = utils::optional_string_field(component, "delete_url");
  const std::string generation = utils::any_text_field(component, "generation");
  // An empty generation leaves the column unset, so "unknown" is not stored as a value.
  if (!generation.empty()) row.generation = generation;
  row.number = component.value("number", 0LL);
  row.composed = false;
  db.atomic_save(row);
}

// Takes one component from file to journal: read, checksum, reuse if possible, else send until it
// succeeds or the retry time is used up. An absent result means cancelled, nothing to read, or
// given up.
std::optional<nlohmann::json> upload_component_with_retries(const ComponentUploadContext& ctx,
                                                            nlohmann::json component) {
  const long long number = component.value("number", 0LL);
  if (ctx.aborted && ctx.aborted()) {
    remote_storage_log().info("Upload canceled. Skip part upload #{}", number);
    return std::nullopt;
  }
  std::string bytes = read_component(ctx.file_path, ctx.chunk_size, number);
  // An empty read skips the component without calling `set_abort`, so it is not treated as a
  // failed upload.
  if (bytes.empty()) {
    remote_storage_log().info("Component is empty : {}", gcs_component_name(component));
    return std::nullopt;
  }
  // Computed once, from the first read. Later attempts read the file again but are still compared
  // with this value, so if the file changes in between, a returned checksum of the new bytes no
  // longer matches and the attempt fails.
  const std::string crc = crc32c_base64(crc32c(bytes));
  if (auto reused = reuse_stored_component(ctx, component, crc)) return reused;
  for (int attempt = 1;; ++attempt) {
    std::string message;
    // Tests whether a result is present, not whether it is empty: an empty generation must leave
    // the loop as a success, or the component would be sent again.
    if (auto generation = send_component_once(ctx, component, bytes, crc, message)) {
      if (!generation->empty()) component["generation"] = *generation;
      // The row is written only after the upload succeeded, so a row stands for an object that was
      // accepted.
      insert_component_row(ctx, component, crc);
      remote_storage_log().info("{}:{}:Finished upload: {}", ctx.asset_id, ctx.file_id, gcs_component_name(component));
      return component;
    }
    const auto [pause, total] = get_exponential_backoff_timing(attempt, ctx.sleep_time, ctx.seams.random01);
    // Checked before the sleep, so giving up costs no further pause. A cancel seen here ends the
    // loop the same way as the time limit, with the same log lines.
    if (total >= ctx.retry_timeout || (ctx.aborted && ctx.aborted())) {
      remote_storage_log().error("{}", message);
      remote_storage_log().error("Reached retry timeout. Upload canceled. Skip part upload #{}", number);
      // Giving up on one component is passed on through this hook, since the absent result alone
      // looks the same as a skipped empty part.
      if (ctx.set_abort) ctx.set_abort();
      return std::nullopt;
    }
    remote_storage_log().warning("Retry attempt {} for ({})", attempt, message);
    ctx.seams.sleep(pause);
    bytes = read_component(ctx.file_path, ctx.chunk_size, number);
  }
}

// ---- clean-up ---------------------------------------------------------------

bool GoogleCloudParallelUpload::delete_uploaded_component_chunk(const std::string& delete_url,
                                                                const S3Seams& seams) {
  // Counts as not deleted, which sends the caller on to ask for a fresh URL; an entry of a cloud
  // answer without a `delete_url` ends here too.
  if (delete_url.empty()) return false;
  utils::HttpRequest request;
  request.method = "DELETE";
  request.url = delete_url;
  request.timeout_seconds = Config::TIMEOUT;
  try {
    utils::HttpResponse r = seams.perform(request);
    // Only a successful status counts. A refusal, be it an expired URL or an object already gone,
    // gives false without raising.
    return r.ok();
  } catch (const utils::HttpError& e) {
    remote_storage_log().warning("Delete request error: {}", utils::mask_secrets_text(e.what()));
    return false;
  }
}

// Removes a component's object and then its row. The stored delete URL is tried first; if it is
// missing or refused, the cloud is asked for new ones. Errors of the cloud steps are logged and
// not raised, so one bad component does not stop the loops that call this.
void GoogleCloudParallelUpload::delete_uploaded_component_chunk_complete(
    const GoogleStorageParallelUploadChunk& uploaded_chunk, TarnelAPI& tarnel_api, const S3Seams& seams) {
  const std::string asset = uploaded_chunk.asset_id.str(), file = uploaded_chunk.file_id.str();
  if (uploaded_chunk.delete_url && delete_uploaded_component_chunk(*uploaded_chunk.delete_url, seams)) {
    remote_storage_log().info("Deleted uploaded chunk {}", uploaded_chunk.key);
  } else {
    if (uploaded_chunk.delete_url) remote_storage_log().warning("Failed to delete uploaded chunk {}", uploaded_chunk.key);
    // A fresh signed URL from the cloud.
    try {
      nlohmann::json answer;
      if (uploaded_chunk.composed) {
        answer = tarnel_api.get_compose_object_url(asset, file, uploaded_chunk.number, uploaded_chunk.temporary).json();
        // A compose answer may be the bare object. It is wrapped, {"delete_url": u} becoming
        // {"objects": [{"delete_url": u}]}, so that the loop below handles both kinds of row.
        if (answer.is_object() && !answer.contains("objects")) answer = {{"objects", nlohmann::json::array({answer})}};
      } else {
        answer = tarnel_api
                     .get_parallel_component_upload_url(asset, file, uploaded_chunk.number + 1, uploaded_chunk.number,
                                                        1, uploaded_chunk.temporary)
                     .json();
      }
      const nlohmann::json objects = answer.is_object() ? answer.value("objects", nlohmann::json::array())
                                                        : nlohmann::json::array();
      bool deleted = false;
      // Each listed object is tried, even after a first success; one deletion is enough to avoid
      // the warning.
      if (objects.is_array())
        for (const auto& o : objects)
          if (delete_uploaded_component_chunk(utils::string_field(o, "delete_url"), seams)) {
            remote_storage_log().info("Partial GCS upload chunk deleted {}", uploaded_chunk.key);
            deleted = true;
          }
      if (!deleted)
        remote_storage_log().warning("Failed to retrieve delete url for chunk of asset's<{}> file<{}>", asset, file);
    } catch (const std::exception& e) {
      remote_storage_log().warning("Failed to retrieve delete url for chunk part of asset's<{}> file<{}>: {}", asset,
                                   file, utils::mask_secrets_text(e.what()));
    }
  }
  // Done whatever happened above, so a row is handled once: an object that could not be deleted is
  // not tried again from this table.
  db.atomic_delete_instance(uploaded_chunk);
}

// Clears the rows of one file, parts and composed objects alike. When the cloud has been asked to
// clean up, only the rows are deleted here; otherwise each object is deleted along with its row.
// Empty ids or ids that are not UUIDs leave everything as it is.
void GoogleCloudParallelUpload::delete_file_uploaded_component_chunks(const std::string& asset_id,
                                                                      const std::string& file_id,
                                                                      TarnelAPI& tarnel_api,
                                                                      bool remote_cleanup_requested,
                                                                      const S3Seams& seams) {
  if (asset_id.empty() || file_id.empty()) return;
  const std::string a = uuid_hex(asset_id), f = uuid_hex(file_id);
  if (a.empty() || f.empty()) return;
  for (const auto& row : db.select<GoogleStorageParallelUploadChunk>(
           "WHERE \"asset_id\" = ? AND \"file_id\" = ? ORDER BY \"id\"", a, f)) {
    if (remote_cleanup_requested)
      db.atomic_delete_instance(row);
    else
      delete_uploaded_component_chunk_complete(row, tarnel_api, seams);
  }
}

// Clears the component rows of an asset, or of one of its files when `file_id` is given and not
// empty. Without a cloud client the rows go but the objects are not touched.
void delete_asset_uploaded_component_chunks(TarnelAPI* tarnel_api, const std::string& asset_id,
                                            const std::optional<std::string>& file_id, const S3Seams& seams) {
  const std::string a = uuid_hex(asset_id);
  if (a.empty()) return;
  std::vector<GoogleStorageParallelUploadChunk> rows;
  if (file_id && !file_id->empty()) {
    const std::string f = uuid_hex(*file_id);
    // A given but unreadable file id must stop here: falling through to the query by asset would
    // delete the components of its other files.
    if (f.empty()) return;
    rows = db.select<GoogleStorageParallelUploadChunk>("WHERE \"asset_id\" = ? AND \"file_id\" = ? ORDER BY \"id\"", a,
                                                       f);
  } else {
    rows = db.select<GoogleStorageParallelUploadChunk>("WHERE \"asset_id\" = ? ORDER BY \"id\"", a);
  }
  for (const auto& row : rows) {
    if (tarnel_api)
      GoogleCloudParallelUpload::delete_uploaded_component_chunk_complete(row, *tarnel_api, seams);
    else
      db.atomic_delete_instance(row);
  }
}

// Clean-up by age, over all assets and files. Rows created before the limit are removed together
// with their objects, through the same steps as a single component, which may mean several
// requests per row.
void GoogleCloudParallelUpload::delete_all_old_uploaded_component_chunks(TarnelAPI& tarnel_api,
                                                                         const S3Seams& seams) {
  const DateTime limit = utc_now() - std::chrono::hours(24 * GCS_COMPONENT_ROWS_MAX_AGE_DAYS);
  for (const auto& row : db.select<GoogleStorageParallelUploadChunk>("WHERE \"created_at\" < ? ORDER BY \"id\"",
                                                                     format_datetime(limit)))
    delete_uploaded_component_chunk_complete(row, tarnel_api, seams);
}

// ---- GoogleCloudStorage -----------------------------------------------------

GoogleCloudStorage::GoogleCloudStorage(StorageContext ctx, S3Seams seams)
    : RemoteStorage(std::move(ctx)), seams_(std::move(seams)) {
  // Reads the base class's `context`, not the parameter `ctx`, which has already been moved from.
  // It is only the starting value: the member can be changed before an upload, as `gcs_upload`
  // does.
  disable_parallel_upload = context.disable_gcs_parallel_upload;
}

GoogleCloudStorage::~GoogleCloudStorage() = default;

// Must use the same test as `upload`, or the announced number of chunks would not fit the way
// chosen. With a unit of 100 bytes, a file of 200 is one chunk, while 201 goes to
// `calculate_chunks`.
long long GoogleCloudStorage::get_upload_chunks_num(const std::string& file_path) {
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  const long long size = gcs_file_size(file_path);
  if (disable_parallel_upload || size <= 2 * unit) return 1;
  return GoogleCloudParallelUpload::calculate_chunks(size, unit).second;
}

void GoogleCloudStorage::upload_file_by_path(const std::string& file_key, const std::string& file_path,
                                             const nlohmann::json& options) {
  upload(file_key, file_path, upload_args_from_options(options, 6));
}

// Checks the path before any request, then chooses between the component upload and one resumable
// session. The choice rests on the size: only files strictly above two chunks are split. The
// finish callback runs after either way, and not at all when an exception leaves the function.
void GoogleCloudStorage::upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args) {
  if (file_path_forbidden(file_path, args.forbidden_dirs, args.access_directories))
    throw PermissionError(fmt::format("Upload from location is not allowed {}", file_path));
  std::unique_ptr<TarnelAPI> own_api;
  TarnelAPI* api = &upload_client(args.tarnel_api, own_api);
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  if (!disable_parallel_upload && gcs_file_size(file_path) > 2 * unit) {
    // Both ids are kept in members because `delete_trash` needs them after this call has ended.
    // The single-object way doesn't set them.
    asset_id = utils::any_text_field(args.file, "asset_id");
    remote_file_id = utils::any_text_field(args.file, "id");
    GoogleCloudParallelUpload::Options p;
    p.file_key = file_key;
    p.file_path = file_path;
    p.asset_id = asset_id;
    p.file_id = remote_file_id;
    p.temporary_file = args.temporary_file;
    p.max_workers = args.max_workers;
    p.job_id = args.job_id;
    p.job_progress_total = args.job_progress_total;
    p.job_progress_processed = args.job_progress_processed;
    // The resolved size is handed over, so the parts are cut with the same unit that decided for
    // splitting.
    p.upload_chunk_size = unit;
    p.upload_retry_timeout = upload_retry_timeout;
    p.config = context.config;
    p.log_queue_fd = context.log_queue_fd;
    // Destroys the previous upload object before the next is built; the assignment alone would
    // construct the new one while the old still existed.
    google_cloud_parallel_upload.reset();
    google_cloud_parallel_upload = std::make_unique<GoogleCloudParallelUpload>(std::move(p), *api, seams_);
    const auto began = std::chrono::steady_clock::now();
    google_cloud_parallel_upload->start();
    remote_storage_log().debug("{}:full_upload took {:.3f} s", file_key,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  } else {
    // Checked before the job handler is made, so a record without an upload URL fails with no
    // progress reported.
    if (args.upload_url.empty()) {
      remote_storage_log().error("No upload method available, could not perform upload for {}", file_key);
      throw RemoteStorageUploadFailed(fmt::format("No upload method available for {}", file_key));
    }
    std::unique_ptr<TarnelJobHandler> job;
    // The file goes up as a single step, hence one chunk here and `update_progress(1)` after the
    // PUT. No job id means no progress reports.
    if (!args.job_id.empty())
      job = std::make_unique<TarnelJobHandler>(args.job_id, args.job_progress_total, args.job_progress_processed, 1,
                                               api);
    try {
      std::string refusal;
      auto location = start_resumable_upload(seams_, args.upload_url, Config::TIMEOUT, refusal);
      if (!location) throw RemoteStorageUploadFailed(refusal);
      utils::HttpRequest put;
      put.method = "PUT";
      put.url = *location;
      // The request gets the path instead of the bytes, so this function does not load the file
      // into memory as the component upload does with its parts.
      put.upload_file_path = file_path;
      put.timeout_seconds = Config::TIMEOUT;
      utils::HttpResponse r = seams_.perform(put);
      // A refusal is raised at once; neither the start request nor the PUT is repeated here.
      if (r.status >= 400) throw RemoteStorageUploadFailed(utils::mask_secrets_text(cut(r.body, 10000)));
    } catch (const utils::HttpError& e) {
      throw RemoteStorageUploadFailed(utils::mask_secrets_text(e.what()));
    }
    remote_storage_log().info("Performed Google Cloud upload of file '{}'", file_key);
    if (job) job->update_progress(1);
  }
  if (args.finish_upload_callback) args.finish_upload_callback();
}

void GoogleCloudStorage::download_file(const std::string& output_path, const DownloadOptions& options,
                                       const std::vector<std::string>& forbidden_dirs,
                                       const std::vector<std::string>& access_directories) {
  RemoteStorage::download_file(output_path, options, forbidden_dirs, access_directories);
  remote_storage_log().info("Performed Google Cloud download to '{}'", output_path);
}

// Does something only after this object has taken the component way, which sets the ids. The cloud
// is asked to clean up first, since its answer decides whether the objects must be deleted one by
// one or only the local rows.
void GoogleCloudStorage::delete_trash(TarnelAPI& tarnel_api) {
  if (asset_id.empty() || remote_file_id.empty()) return;
  remote_storage_log().info("Final temp cloud objects cleanup {}:{}", asset_id, remote_file_id);
  bool requested = false;
  if (google_cloud_parallel_upload) requested = google_cloud_parallel_upload->request_remote_cleanup(false);
  GoogleCloudParallelUpload::delete_file_uploaded_component_chunks(asset_id, remote_file_id, tarnel_api, requested,
                                                                   seams_);
}

// Uploads one small object, such as a proxy or keyframe, with the URL found in the cloud's answer.
// It has no job and no callback, so the only outcomes are a normal return or an exception.
void gcs_upload(const nlohmann::json& response_json, const std::string& file_path, TarnelAPI& tarnel_api,
                const S3Seams& seams) {
  StorageContext context;
  GoogleCloudStorage storage(context, seams);
  // Without this a file above two chunks would be split and uploaded as components, and the
  // `upload_url` of the answer would not be used.
  storage.disable_parallel_upload = true;
  S3UploadArgs args;
  args.file = response_json;
  args.upload_url = utils::string_field(response_json, "upload_url");
  // Names the file's own folder as the accessible one for the path check at the start of `upload`.
  args.access_directories = {std::filesystem::path(file_path).parent_path().string()};
  args.tarnel_api = &tarnel_api;
  // The id stands in as file key; on the single-object way the key appears only in log lines and
  // error texts.
  storage.upload(utils::any_text_field(response_json, "id"), file_path, args);
}

}  // namespace tsg::remote_storage
