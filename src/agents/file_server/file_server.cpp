/*
 * Serves local files to cloud transfers through a TLS listener. Each loop pass ages the signature
 * cache, takes down a listener whose certificate nears expiry, and starts one when none is
 * running; the start first makes sure that a fitting certificate exists and that the cloud knows
 * it. A file request passes id checks and then the signature cache. On a miss, the cloud confirms
 * signature, transfer, file set and file, and the local path rules judge the file's real place.
 * Only then is the path cached, so later requests with that signature get it directly.
 */
#include "agents/file_server/file_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "agents/file_server/listener.h"
#include "agents/helpers.h"
#include "cloud/objects/file_version.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "platform/http.h"
#include "platform/process.h"
#include "platform/tls_certificate.h"

namespace tsg::agent {

namespace {

using nlohmann::json;

constexpr double kRenewBeforeDays = 7;  // a running server renews its pair this close to the expiry
// This has to stay larger than the renewal limit. A pair with 6 days left stops the listener, and
// the restart then sees less than 15 days and makes a new pair. Were this limit the smaller one,
// the restart could accept the same pair and every loop pass would restart the listener again.
constexpr double kReplaceBeforeDays = 15;  // a pair found at start is replaced this close to it
constexpr int kFileSetPageSize = 100;
// Bounds the paging loop if the cloud keeps sending full pages: 100000 pages of 100 files are 10
// million entries.
constexpr int kMaxFileSetPages = 100000;

// The same id written in any accepted UUID form.
bool same_id(const std::string& a, const std::string& b) {
  // Parsing first makes spellings such as upper and lower case compare equal. If either text is
  // not a UUID, the two are compared as they stand.
  auto x = Uuid::parse(a);
  auto y = Uuid::parse(b);
  if (x && y) return *x == *y;
  return a == b;
}

// The third field, the path of a file to send, stays empty in a plain status reply.
FileServerReply reply(int status, const std::string& text) { return {status, {{"status", text}}, {}}; }

// A storage name as one file name: separators cannot lead elsewhere.
std::string file_name_of(std::string text) {
  // For example "a/b\c" becomes "a_b_c". Names that are empty or mean a directory are replaced as
  // a whole.
  for (char& c : text)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (text.empty() || text == "." || text == "..") text = "storage";
  return text;
}

}  // namespace

// ---- signature cache ---------------------------------------------------------------------

std::optional<std::string> SignatureCache::use(const std::string& transfer_id, const std::string& file_id,
                                               const std::string& signature, std::time_t now) {
  // The lock covers both the look-up and the refresh of last_use, so a purge cannot remove the
  // entry in between.
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find({transfer_id, file_id});
  if (it == entries_.end()) return std::nullopt;
  // There is one entry per transfer and file, holding one signature. A different signature is a
  // miss and leaves the entry as it is; the handler replaces it only after the full checks.
  if (it->second.signature != signature) return std::nullopt;
  if (now - it->second.last_use >= max_age_.count()) return std::nullopt;
  // Each hit restarts the age, so an entry lapses after max_age_ without use, not at a fixed time
  // after it was made.
  it->second.last_use = now;
  return it->second.path;
}

void SignatureCache::set(const std::string& transfer_id, const std::string& file_id, const std::string& signature,
                         std::time_t now, const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Overwrites an earlier entry of the same transfer and file, so the latest confirmed signature
  // is the one that counts.
  entries_[{transfer_id, file_id}] = Entry{signature, now, path};
}

void SignatureCache::purge(std::time_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly at the limit is already refused by use() but removed only later: with a
    // limit of 300 seconds it stops matching at 300 and is purged from 301 on. erase returns the
    // next entry, so the iterator advances only when nothing was erased.
    if (now - it->second.last_use > max_age_.count())
      it = entries_.erase(it);
    else
      ++it;
  }
}

size_t SignatureCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

int file_server_port_of(const std::string& storage_addr) {
  const utils::UrlParts parts = utils::split_url(storage_addr);
  if (parts.port && storage_addr.find(std::to_string(*parts.port)) != std::string::npos) return *parts.port;
  return 8443;
}

// ---- agent ---------------------------------------------------------------------------------

FileServerAgent::FileServerAgent(const Config& cfg, AgentOptions options) : Agent(cfg, std::move(options)) {
  // Must be set before set_platform_variables, which builds the certificate and key file names
  // from it.
  name = utils::any_text_field(storage_data, "name");
  set_platform_variables();
  const json& settings = storage_settings;
  // Only a real boolean true turns serving on. With a missing setting or one of another type the
  // agent is still built, but enabled_ is not set and its loop passes do nothing.
  const bool read = settings.is_object() && settings.contains("read") && settings["read"].is_boolean() &&
                    settings["read"].get<bool>();
  if (!read) return;
  scan_delay = static_cast<int>(config->sleep_time);
  if (settings.contains("public_identity") && settings["public_identity"].is_string())
    public_identity = settings["public_identity"].get<std::string>();
  const std::string address = utils::any_text_field(settings, "storage_addr");
  if (address.empty()) {
    file_server_log().info("No eventloop set for the file server, not running");
    return;
  }
  const utils::UrlParts parts = utils::split_url(address);
  host = parts.host;
  // An IPv6 host loses its brackets, "[::1]" becoming "::1", because the bare address is what the
  // certificate is made for and checked against.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  server_port = file_server_port_of(address);
  // The first loop pass starts the listener.
  enabled_ = true;
}

FileServerAgent::~FileServerAgent() { shutdown(); }

// Can be called repeatedly: the reset makes a second call do nothing. The renewal, the restart,
// the end of run_file_server and the destructor all depend on that.
void FileServerAgent::shutdown() {
  if (listener_) {
    listener_->stop();
    listener_.reset();
  }
}

// False also for a listener object that exists but has stopped by itself, which is how file_server
// notices that it must start a new one.
bool FileServerAgent::server_running() const { return listener_ && listener_->running(); }

void FileServerAgent::set_platform_variables() {
  // The Windows firewall rule has no counterpart here: Linux, macOS and
  // FreeBSD need none for a listening service.
  auto path = utils::get_app_data_file_path(local_storage_id, config->data_location);
  if (!path) throw std::runtime_error("Failed to access data path");
  // Only the folder of the app data path is used; the pair is placed next to that file under the
  // storage's name, or under its id if it has no name.
  const std::string folder = std::filesystem::path(*path).parent_path().string();
  const std::string base = file_name_of(name.empty() ? local_storage_id : name);
  cert_file = (std::filesystem::path(folder) / (base + ".crt")).string();
  key_file = (std::filesystem::path(folder) / (base + ".key")).string();
}

bool FileServerAgent::is_valid_uuid1(const std::string& value) {
  if (value.empty()) {
    file_server_log().debug("Invalid uuid: {}", value);
    return false;
  }
  return utils::is_valid_uuid1(value);
}

// One pass of the agent loop. Purging, renewal and restart all happen here, so a lapsed
// certificate or a stopped listener is noticed no sooner than the next pass.
void FileServerAgent::file_server() {
  if (!enabled_) {
    file_server_log().debug("No eventloop set for the file server, not running");
    return;
  }
  const std::time_t now = clock();
  allowed_signatures.purge(now);
  // cert_expiracy is set by get_ssl_context during a start, so it is only looked at while a
  // listener exists. The limit is 7 * 86400 = 604800 seconds. The shutdown makes server_running
  // false, and the block below then starts again with a new pair.
  if (listener_ && cert_expiracy - now < static_cast<std::time_t>(kRenewBeforeDays * 86400)) {
    file_server_log().info("Cert expiracy {:%Y-%m-%d %H:%M:%S}, too short. Generating new one.", fmt::gmtime(cert_expiracy));
    shutdown();
  }
  if (!server_running()) {
    // Clears away a listener that stopped on its own before its successor is started on the same
    // port.
    shutdown();
    start_server_thread();
  }
}

std::string FileServerAgent::create_self_signed_cert() {
  std::string pem = utils::create_self_signed_cert(host, cert_file, key_file);
  file_server_log().debug("certificate subjects: O=Tarnel, OU=Tarnel Storage Gateway, CN={}", host);
  return pem;
}

void FileServerAgent::update_public_identity(const std::string& cert) {
  file_server_log().info(
      "Updating settings certificate as it is missmatching the currently used one:\n{}new cert vs the old one{}", cert,
      public_identity.value_or(""));
  public_identity = cert;
  api_of(*this).update_storage(local_storage_id, "ACTIVE", cert);
}

// Makes sure that a usable pair is on disk and returns its expiry. Each state except VALID writes
// a new pair; afterwards the certificate is read back from the file in every case, so the identity
// and expiry recorded here are those of the file that the listener is given.
std::time_t FileServerAgent::get_ssl_context() {
  const std::time_t now = clock();
  const auto state = utils::check_certificate(cert_file, key_file, host, now, kReplaceBeforeDays);
  std::string pem;
  switch (state) {
    case utils::CertificateState::MISSING:
      // MISSING also covers a file that exists but could not be read. The two differ only in the
      // log line; both get a new pair.
      if (std::filesystem::exists(cert_file))
        file_server_log().info("Could not read certificate");
      else
        file_server_log().debug("Cert did not exist");
      file_server_log().info("No certificate found, generating new one");
      pem = create_self_signed_cert();
      break;
    case utils::CertificateState::KEY_MISMATCH:
      file_server_log().info("The key does not belong to the certificate, generating new one");
      pem = create_self_signed_cert();
      break;
    case utils::CertificateState::EXPIRING:
      file_server_log().info("Certificate has expiered, or is expiring soon. Generating new one.");
      pem = create_self_signed_cert();
      break;
    case utils::CertificateState::HOST_CHANGED:
      file_server_log().info("URL has changed, generating new certificate");
      pem = create_self_signed_cert();
      break;
    case utils::CertificateState::VALID:
      file_server_log().info("Found valid certificate");
      break;
  }
  auto facts = utils::read_certificate(cert_file);
  if (!facts) throw std::runtime_error("Could not read certificate");
  // The cloud is told only when the certificate differs from the known identity or none is known,
  // so a restart with an unchanged pair makes no call.
  if (!public_identity || *public_identity != facts->pem)
    update_public_identity(facts->pem);
  else
    file_server_log().info("The cert is still valid for this kdn");
  cert_expiracy = facts->not_after;
  return cert_expiracy;
}

void FileServerAgent::start_server_thread() {
  // Has to come first, as it creates the certificate and key files that the listener is handed by
  // name.
  get_ssl_context();
  auto listener = std::make_unique<FileServerListener>(*this, cert_file, key_file);
  std::string error;
  if (!listener->start(server_port, error)) {
    file_server_log().error("Failed to start server ({})\nShutting down KDN", error);
    // The parent is asked to stop as well. Ids of 1 and below are left out because kill() treats
    // them specially: 0 means the caller's own process group, -1 nearly every process, and 1 is
    // the init process.
    if (parent_pid && *parent_pid > 1) ::kill(static_cast<pid_t>(*parent_pid), SIGINT);
    throw StopAgent("Fileserver could not be started");
  }
  file_server_log().info("File server listening on port {}", server_port);
  // Stored only after a successful start, so a failed one leaves no listener behind in the agent.
  listener_ = std::move(listener);
}

FileServerReply FileServerAgent::is_online() const { return {200, {{"status", "Ok"}}, {}}; }

// ---- cloud requests -------------------------------------------------------------------------

json FileServerAgent::make_get_request(const std::string& path, const QueryParams& query, int* status) {
  RequestOptions options;
  options.params = query;
  utils::HttpResponse response = api_of(*this).request_call("GET", path, static_cast<long>(Config::TIMEOUT), options);
  file_server_log().debug("GET {} answered {}", path, response.status);
  // An error status does not throw here. It is handed back, and each caller decides which statuses
  // are answers and which are failures.
  if (status) *status = response.status;
  // Parsing runs without exceptions. A body that is not JSON becomes null, so callers need only
  // test the type they expect.
  json body = json::parse(response.body, nullptr, false);
  if (body.is_discarded()) body = json();
  return body;
}

bool FileServerAgent::verify_signed_url(const std::string& transfer_id, const std::string& user_id,
                                        const std::string& signature) {
  int status = 0;
  make_get_request(fmt::format("files/v1/transfers/{}/urls/verify/", utils::url_encode(transfer_id)),
                   {{"user_id", user_id}, {"signature", signature}}, &status);
  // The status alone is the answer: any 2xx confirms the signature, and the body is ignored.
  return status >= 200 && status < 300;
}

json FileServerAgent::get_transfer_to_storage(const std::string& storage_id, const std::string& transfer_id,
                                              int* status_out) {
  int status = 0;
  json body = make_get_request(fmt::format("files/v1/storages/{}/transfers_to/{}/", utils::url_encode(storage_id),
                                           utils::url_encode(transfer_id)),
                               {}, &status);
  if (status_out) *status_out = status;
  // A 404 and a body with "errors" are answers that asset_transfer_handler turns into replies of
  // its own. Other failures throw: a 400 with "errors" is returned, a 500 without it is not.
  if (status >= 400 && status != 404 && !(body.is_object() && body.contains("errors")))
    throw APIException(fmt::format("Reading the transfer failed with status {}", status), status);
  return body;
}

json FileServerAgent::get_transfers_to_storage(const std::string& storage_id) {
  int status = 0;
  json body = make_get_request(fmt::format("files/v1/storages/{}/transfers_to/", utils::url_encode(storage_id)), {},
                               &status);
  if (status >= 400) throw APIException(fmt::format("Reading the transfers failed with status {}", status), status);
  return body;
}

json FileServerAgent::get_file_details(const std::string& asset_id, const std::string& file_id) {
  int status = 0;
  json body = make_get_request(
      fmt::format("files/v1/assets/{}/files/{}/", utils::url_encode(asset_id), utils::url_encode(file_id)), {},
      &status);
  // Null instead of an exception, because local_file_row can still find the file by its id in the
  // local database without any cloud details.
  if (status == 404) return json();
  if (status >= 400) throw APIException(fmt::format("Reading the file failed with status {}", status), status);
  return body;
}

bool FileServerAgent::verify_file_in_file_set(const std::string& file_id, const std::string& file_set_id) {
  long long seen = 0;
  for (int page = 1; page <= kMaxFileSetPages; ++page) {
    int status = 0;
    json body = make_get_request(fmt::format("files/v1/file_sets/{}/files/", utils::url_encode(file_set_id)),
                                 {{"page", page}, {"per_page", kFileSetPageSize}}, &status);
    if (status == 404) return false;
    if (status >= 400) throw APIException(fmt::format("Reading the file set failed with status {}", status), status);
    // The answer may be an object holding "objects" or a bare array; only the first form can carry
    // a total.
    const json objects = body.is_object() ? body.value("objects", json::array()) : body;
    if (!objects.is_array() || objects.empty()) return false;
    for (const auto& f : objects)
      if (f.is_object() && same_id(utils::any_text_field(f, "id"), file_id)) return true;
    seen += static_cast<long long>(objects.size());
    const long long total = body.is_object() ? utils::integer_field(body, "total", -1) : -1;
    // With a total of 250 the search ends after pages of 100, 100 and 50 files. Without a total, a
    // page of fewer than 100 is taken as the last, and a set of exactly 200 files needs a third,
    // empty page to end it.
    if (total >= 0 && seen >= total) return false;
    if (total < 0 && static_cast<long long>(objects.size()) < kFileSetPageSize) return false;
  }
  return false;
}

// ---- a file request -------------------------------------------------------------------------

std::optional<FileModel> FileServerAgent::local_file_row(const std::string& file_id, const json& transfer,
                                                         const json& details) {
  // A row in the local database wins, and the cloud details are then not used at all. Otherwise a
  // row is put together from the transfer and the details, but not saved here; its id stays 0, by
  // which the handler recognizes it.
  if (auto row = db_files.select_first<FileModel>("WHERE \"local_file_id\" = ?", Uuid(file_id).hex())) return row;
  if (!details.is_object()) return std::nullopt;
  auto present = [](const json& j, const char* key) { return j.contains(key) && !j[key].is_null(); };
  // A row is not built without checksum, size and component ids, and a null value counts as
  // missing. The caller then answers that the file was not found.
  if (!present(details, "checksum") || !present(details, "size") || !present(transfer, "component_ids"))
    return std::nullopt;
  FileModel row;
  row.directory_path = utils::any_text_field(details, "directory_path");
  row.file_type = utils::any_text_field(details, "type", FILE_TYPE_FILE);
  row.filename = utils::any_text_field(details, "original_name", utils::any_text_field(details, "name"));
  const tarnel::FileVersion version = tarnel::parse_file_version(row.filename, asset_versions_suffix);
  row.name_root = version.name_root;
  row.file_extension = version.extension;
  row.version_number = version.version_number;
  row.asset_id = Uuid::parse(utils::any_text_field(transfer, "asset_id"));
  row.format_id = Uuid::parse(utils::any_text_field(transfer, "format_id"));
  const json& components = transfer["component_ids"];
  // The row holds the component ids as text, so an array is written out as JSON while a string is
  // taken over as it is.
  row.component_ids = components.is_string() ? components.get<std::string>() : components.dump();
  row.local_file_set_id = Uuid::parse(utils::any_text_field(transfer, "file_set_id"));
  if (transfer.contains("metadata") && !transfer["metadata"].is_null()) row.metadata = transfer["metadata"];
  row.version_id = Uuid::parse(utils::any_text_field(details, "version_id"));
  row.local_file_id = Uuid::parse(utils::any_text_field(details, "id", file_id));
  row.checksum = utils::any_text_field(details, "checksum");
  row.size = utils::integer_field(details, "size");
  if (present(details, "collection_id")) row.collection_id = Uuid::parse(utils::any_text_field(details, "collection_id"));
  row.growing = false;
  row.possibly_rediscovered = false;
  row.rediscovered_status.reset();
  return row;
}

FileServerReply FileServerAgent::asset_transfer_handler(const FileRequest& r) {
  // The signature is left out of the logged parameters.
  const json shown = {{"file_id", r.file_id},
                      {"user_id", r.user_id},
                      {"transfer_id", r.transfer_id},
                      {"storage_id", r.storage_id},
                      {"file_set_id", r.file_set_id}};
  file_server_log().debug("params: {} ", shown.dump());
  // The ids are checked before anything else, since they go into cloud paths and file_id is later
  // turned into a Uuid for the database query.
  if (!is_valid_uuid1(r.file_id)) return invalid_parameter_error("Not a valid file_id");
  if (!is_valid_uuid1(r.file_set_id)) return invalid_parameter_error("Not a valid file_set_id");
  if (!is_valid_uuid1(r.storage_id)) return invalid_parameter_error("Not a valid storage_id, must be uuid");
  if (!is_valid_uuid1(r.transfer_id)) return invalid_parameter_error("Not a valid transfer_id, must be uuid");

  // A hit skips the cloud and path checks below: they were passed when the entry was made, and the
  // entry holds the resolved path.
  if (auto path = allowed_signatures.use(r.transfer_id, r.file_id, r.signature, clock())) {
    file_server_log().debug("Used cached values");
    return {200, json(), *path};
  }

  // An empty signature is refused without asking the cloud.
  if (r.signature.empty() || !verify_signed_url(r.transfer_id, r.user_id, r.signature)) {
    file_server_log().warning("A invalid signature was parsed. Returning errors.");
    file_server_log().info("Refused parameters: {}", shown.dump());
    return invalid_auth_error("Invalid signature");
  }

  int status = 0;
  const json transfer = get_transfer_to_storage(r.storage_id, r.transfer_id, &status);
  if (status == 404 || !transfer.is_object() || transfer.empty())
    return invalid_parameter_error("No valid web transfer found with supplied ID's, not a valid transfer");
  if (transfer.contains("errors")) return {400, {{"status", transfer["errors"]}}, {}};
  // The signature speaks for the transfer only. The file set in the request must therefore be the
  // transfer's own, and the next check ties the file to that set.
  if (!same_id(utils::any_text_field(transfer, "id"), r.transfer_id) ||
      !same_id(utils::any_text_field(transfer, "file_set_id"), r.file_set_id))
    return reply(404, "No transfer found for supplied ID's, not authorized to get the requested file");
  if (!verify_file_in_file_set(r.file_id, r.file_set_id)) return reply(404, "File not part of the signed urls fileset");
  const json details = get_file_details(utils::any_text_field(transfer, "asset_id"), r.file_id);

  std::optional<FileModel> row = local_file_row(r.file_id, transfer, details);
  if (!row) return reply(404, "File not found");
  const bool new_row = row->id == 0;

  // The row's place is joined under the mount point first: a stored or cloud
  // path that climbs out of it, or a link that leads out, is outside.
  std::string lexical;
  std::string real;
  try {
    lexical = utils::resolve_under_root(mount_point, {row->directory_path, row->filename});
    // The mount point is resolved too, so that one which is itself a link still matches. With
    // /mnt/a leading to /data, a file at /data/x/f.mov has the relative path x/f.mov and is judged
    // as /mnt/a/x/f.mov.
    const std::string real_mount = utils::real_path_of(mount_point);
    real = utils::real_path_of(lexical);
    // The real place, seen under the mount point as configured, is what the
    // folder rules judge.
    lexical = utils::get_absolute_path(mount_point, utils::get_relpath(real, real_mount));
  } catch (const utils::PathOutsideRootError&) {
    return invalid_parameter_error("Original file outside of allowed directories");
  }
  if (utils::inside_forbidden_directory(lexical, forbidden_dirs))
    return invalid_parameter_error("Original file inside of forbidden directories");
  const std::string asset = row->asset_id ? row->asset_id->str() : "";
  if (!can_access_file_path_for_upload(*this, lexical, asset, r.file_id))
    return invalid_parameter_error("Original file outside of allowed directories");
  struct stat st {};
  // A row can outlive its file, and a directory or device is not something to send, so only an
  // existing regular file goes on.
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return reply(404, "File not found");

  // A row built from cloud data is saved only now, after all the checks, so a refused request
  // leaves nothing in the database.
  if (new_row) {
    try {
      db_files.atomic_save(*row);
      file_server_log().info("File {} for asset {} added via transfer queue", r.file_id, asset);
    } catch (const AlreadyExistsError&) {
      // Another request of the same file made it first.
    }
  }
  // Stored last, with the resolved path, so only a request that passed every check above can be
  // answered from the cache later.
  allowed_signatures.set(r.transfer_id, r.file_id, r.signature, clock(), real);
  return {200, json(), real};
}

// ---- process entry -------------------------------------------------------------------------

void run_file_server(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler) {
  FileServerAgent agent(config, std::move(options));
  agent.infinite_loop(signal_handler, [&agent] { agent.file_server(); }, agent.scan_delay, "file_server");
  // Stops the listener when the loop ends normally; if the loop throws, the agent's destructor
  // does the same.
  agent.shutdown();
}

}  // namespace tsg::agent
