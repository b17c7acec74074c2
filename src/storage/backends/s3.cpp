// S3Storage: single-request uploads (PUT or POST form) and the choice of a
// multipart upload; the single-object upload of proxies and keyframes.
#include "storage/backends/s3.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>
#include <chrono>
#include <filesystem>

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "storage/job_handler.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::remote_storage {

namespace {


using utils::lower;

// Decodes one query name or value: "%3B" gives ";" and "+" gives a space. A "%" without two hex
// digits after it is copied as it stands, so "5%" stays "5%".
std::string url_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length and digit checks come before stoi, which would throw on text that is not hex. The
    // casts are needed because isxdigit is undefined for negative char values.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}


// Checks the form only: 32 hex digits, the 16 bytes of an MD5. upload uses it to decide whether
// the record's checksum can serve as Content-MD5.
bool is_md5_hex(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A file that cannot be read counts as 0 bytes, which keeps it below the multipart limit in upload
// and makes get_upload_chunks_num answer 1.
long long local_file_size(const std::string& path) {
  try {
    return utils::get_file_stats(path).size.value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// One PUT of the whole file or one POST form; RemoteStorageUploadFailed on
// failure. `md5_hex` (when not empty) gives the Content-MD5 of a PUT.
void single_request_upload(const S3Seams& seams, const std::string& file_path, const std::string& upload_url,
                           const nlohmann::json& credentials, const std::string& md5_hex) {
  utils::HttpRequest request;
  request.url = upload_url;
  request.timeout_seconds = Config::TIMEOUT;
  // Credentials choose the request: a non-empty object makes a POST form with its entries as
  // fields, anything else, null included, a PUT of the raw file.
  if (credentials.is_object() && !credentials.empty()) {
    request.method = "POST";
    remote_storage_log().debug("POSTing {}", utils::strip_url_query(upload_url));
    for (const auto& [name, value] : credentials.items())
      request.multipart.push_back({name, value.is_string() ? value.get<std::string>() : value.dump(), "", ""});
    // The file part goes last, because S3 ignores form fields that follow it.
    request.multipart.push_back({"file", "", file_path, std::filesystem::path(file_path).filename().string()});
  } else {
    request.method = "PUT";
    request.upload_file_path = file_path;
    // Content-MD5 carries the base64 of the 16 raw bytes, not of the hex text, hence the
    // conversion through hex_bytes first.
    if (!md5_hex.empty()) request.headers.emplace_back("Content-MD5", utils::base64_encode(utils::hex_bytes(md5_hex)));
  }
  utils::HttpResponse response;
  try {
    response = seams.perform(request);
  } catch (const utils::HttpError& e) {
    // Transport errors become the same exception type as HTTP refusals, so callers handle one kind
    // of failure. The text is masked because it may quote the signed URL.
    throw RemoteStorageUploadFailed(utils::mask_secrets_text(e.what()));
  }
  if (response.status >= 400)
    throw RemoteStorageUploadFailed(utils::mask_secrets_text(response.body.substr(0, 10000)));
}

}  // namespace

// Tells whether the URL's signature covers `header`. With the key "SH" and the header
// "Content-MD5", the query "a=1&SH=content-md5%3Bhost" decodes to the list "content-md5;host",
// whose first entry matches. Header names compare without regard to case, the key exactly. An
// empty query gives false.
bool check_signed_headers(const std::string& url, const std::string& header, const std::string& signed_header_key) {
  const std::string query = utils::split_url(url).query;
  size_t start = 0;
  // The last piece ends at size(), so start becomes size() + 1 and the loop stops; start == size()
  // is still valid for substr and yields an empty piece.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && url_decode(pair.substr(0, eq)) == signed_header_key) {
      // Decoded before the split, since the ";" between header names may arrive as "%3B".
      const std::string value = lower(url_decode(pair.substr(eq + 1)));
      size_t s = 0;
      while (s <= value.size()) {
        size_t e = value.find(';', s);
        if (e == std::string::npos) e = value.size();
        if (value.substr(s, e - s) == lower(header)) return true;
        s = e + 1;
      }
    }
    start = end + 1;
  }
  return false;
}

S3Storage::S3Storage(StorageContext context, S3Seams seams)
    : RemoteStorage(std::move(context)), seams_(std::move(seams)) {}

S3Storage::~S3Storage() = default;

// Uses the same unit and limit as upload: with a unit of 10, a size of 10 is one chunk and 11 goes
// to calculate_chunks. It does not look at whether a multipart URL exists.
long long S3Storage::get_upload_chunks_num(const std::string& file_path) {
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  const long long size = local_file_size(file_path);
  if (size <= unit) return 1;
  return MultipartUpload::calculate_chunks(size, unit).second;
}

// Anything but an object is read as an empty one and gives the defaults. The client, the stop
// check and the finish callback are not read from JSON and stay unset here.
S3UploadArgs upload_args_from_options(const nlohmann::json& options, int default_max_workers) {
  S3UploadArgs args;
  const nlohmann::json o = options.is_object() ? options : nlohmann::json::object();
  args.forbidden_dirs = o.value("forbidden_dirs", std::vector<std::string>{});
  args.access_directories = o.value("access_directories", std::vector<std::string>{});
  args.file = o.value("file", nlohmann::json());
  args.upload_url = utils::string_field(o, "upload_url");
  args.upload_credentials = o.value("upload_credentials", nlohmann::json());
  args.job_id = utils::string_field(o, "job_id");
  // The is_number checks let a null count as absent; value() would throw on a key that is present
  // with the wrong type.
  if (o.contains("job_progress_total") && o.at("job_progress_total").is_number())
    args.job_progress_total = o.at("job_progress_total").get<long long>();
  if (o.contains("job_progress_processed") && o.at("job_progress_processed").is_number())
    args.job_progress_processed = o.at("job_progress_processed").get<long long>();
  args.temporary_file = o.value("temporary_file", false);
  args.content_type = utils::string_field(o, "content_type");
  args.sha1 = utils::string_field(o, "sha1");
  args.max_workers = o.contains("max_workers") && o.at("max_workers").is_number() ? o.at("max_workers").get<int>()
                                                                                  : default_max_workers;
  return args;
}

void S3Storage::upload_file_by_path(const std::string& file_key, const std::string& file_path,
                                    const nlohmann::json& options) {
  upload(file_key, file_path, upload_args_from_options(options, 5));
}

// Checks the path before any request, then takes the first way that fits: multipart, POST form,
// PUT. A failure leaves by exception, so the finish callback runs only after an upload that
// returned normally.
void S3Storage::upload(const std::string& file_key, const std::string& file_path, const S3UploadArgs& args) {
  if (file_path_forbidden(file_path, args.forbidden_dirs, args.access_directories))
    throw PermissionError(fmt::format("Upload from location is not allowed {}", file_path));
  std::unique_ptr<TarnelAPI> own_api;
  // Evaluated only where a client is needed: a single request without a job id never calls
  // upload_client.
  auto client = [&]() -> TarnelAPI& { return upload_client(args.tarnel_api, own_api); };
  const long long unit = upload_chunk_size > 0 ? upload_chunk_size : Config::UPLOAD_CHUNK_SIZE;
  const std::string multipart_url = utils::string_field(args.file, "multipart_upload_url");
  // Both conditions are required, so a large file without a multipart URL still goes out as a
  // single request.
  if (!multipart_url.empty() && local_file_size(file_path) > unit) {
    MultipartUpload::Options m;
    m.file_key = file_key;
    m.file_path = file_path;
    m.asset_id = utils::string_field(args.file, "asset_id");
    m.object_type = "files";
    m.object_id = utils::string_field(args.file, "id");
    m.temporary_file = args.temporary_file;
    m.upload_url = multipart_url;
    m.max_workers = args.max_workers;
    m.job_id = args.job_id;
    m.job_progress_total = args.job_progress_total;
    m.job_progress_processed = args.job_progress_processed;
    m.progress_recorder = args.progress_recorder;
    m.file_model = args.file_model;
    m.storage_settings = context.storage_settings;
    m.upload_chunk_size = unit;
    // A stop check passed with the call takes precedence over the storage's own.
    m.stop_requested = args.stop_requested ? args.stop_requested : stop_requested;
    // Destroys the previous agent first; make_unique alone would build the new one while the old
    // one still existed.
    multipart_upload_agent.reset();
    multipart_upload_agent = std::make_unique<MultipartUpload>(std::move(m), client(), seams_);
    const auto began = std::chrono::steady_clock::now();
    multipart_upload_agent->run();
    remote_storage_log().debug("{}:full_upload took {:.3f} s", file_key,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  } else if (args.upload_credentials.is_object() && !args.upload_credentials.empty()) {
    std::unique_ptr<TarnelJobHandler> job;
    if (!args.job_id.empty())
      job = std::make_unique<TarnelJobHandler>(args.job_id, args.job_progress_total, args.job_progress_processed, 1,
                                               &client());
    single_request_upload(seams_, file_path, args.upload_url, args.upload_credentials, "");
    // Reached only when the request succeeded, as a failed one throws past it.
    if (job) job->update_progress(1);
  } else if (!args.upload_url.empty()) {
    std::unique_ptr<TarnelJobHandler> job;
    if (!args.job_id.empty())
      job = std::make_unique<TarnelJobHandler>(args.job_id, args.job_progress_total, args.job_progress_processed, 1,
                                               &client());
    std::string md5;
    // Hashing reads the whole file, so it happens only when the URL signs the header and the
    // record holds no well-formed MD5. A signed header has to be sent, or S3 rejects the
    // signature.
    if (check_signed_headers(args.upload_url)) {
      md5 = utils::string_field(args.file, "checksum");
      if (!is_md5_hex(md5)) md5 = utils::calc_hash_md5(file_path);
    }
    // The nullptr credentials select the PUT branch.
    single_request_upload(seams_, file_path, args.upload_url, nullptr, md5);
    if (job) job->update_progress(1);
  } else {
    remote_storage_log().error("No upload method available, could not perform upload for {}", file_key);
    throw RemoteStorageUploadFailed(fmt::format("No upload method available for {}", file_key));
  }
  if (args.finish_upload_callback) args.finish_upload_callback();
}

// Uploads one object described by the cloud's record, without job progress or a callback. An
// unreadable size is logged and stays 0, which leads to the single request.
void s3_upload(const nlohmann::json& response_json, const std::string& file_path, TarnelAPI& tarnel_api,
               const S3Seams& seams) {
  const std::string id = utils::string_field(response_json, "id");
  long long size = 0;
  try {
    size = utils::get_file_stats(file_path).size.value_or(0);
  } catch (const std::exception& e) {
    remote_storage_log().warning("{}:Could not read file size: {}", id, e.what());
  }
  remote_storage_log().info("{}:Proxy size {}", id, size);
  const std::string multipart_url = utils::string_field(response_json, "multipart_upload_url");
  // A file above the limit whose record has no multipart URL falls through to the single request
  // below.
  if (size > SINGLE_PART_UPLOAD_PROXY_MAX_SIZE && !multipart_url.empty()) {
    MultipartUpload::Options m;
    m.file_key = utils::string_field(response_json, "name");
    m.file_path = file_path;
    m.asset_id = utils::string_field(response_json, "asset_id");
    m.object_type = "proxies";
    m.object_id = id;
    m.upload_url = multipart_url;
    MultipartUpload(std::move(m), tarnel_api, seams).run();
    return;
  }
  const nlohmann::json credentials = response_json.value("upload_credentials", nlohmann::json());
  const std::string url = utils::string_field(response_json, "upload_url");
  // Checked only here because the multipart branch does not need upload_url.
  if (url.empty()) throw RemoteStorageUploadFailed(fmt::format("{}: the record has no upload address", id));
  // The empty MD5 means that a PUT from here carries no Content-MD5.
  single_request_upload(seams, file_path, url, credentials, "");
}

}  // namespace tsg::remote_storage
