// The file server agent: other gateways pull this storage's files over HTTPS.
//
// A pulling gateway asks the cloud for a URL of this server signed for its
// transfer, adds the file id and requests the file. The request is answered
// only after the cloud has accepted the signature, has the transfer queued
// for the requesting storage with this file set, and lists the file in that
// set; the file is then found in the local database (or registered from its
// cloud record), its path is joined under the mount point and must stay there
// (links followed), outside the forbidden folders and inside the access
// folders. The server identifies itself with a self-signed certificate kept
// in the storage's data folder and published in the storage record, so that
// the pulling gateway can pin it.
//
// Routes (HTTPS on every interface at `server_port`, HEAD answers the headers
// alone):
//   GET /v1/healthcheck/                 200 {"status": "Ok"}
//   GET /v1/transfer/{file_set_id}/      the file (206 for one byte range),
//       query file_id, user_id, transfer_id, signature, storage_id
// Refusals carry {"status": <text>} as UTF-8 text (see asset_transfer_handler).
//
// Threads: requests run on the server's worker threads; the signature cache
// is locked. The agent's loop thread starts, renews and stops the server.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent.h"
#include "cloud/tarnel_api.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "platform/process.h"

namespace tsg::agent {

inline const logging::Logger& file_server_log() {
  static const auto& logger = logging::get_logger("file_server");
  return logger;
}

// (transfer id, file id) -> [signature, last use, absolute path]. An entry
// serves a request with the same signature while its last use is less than
// `max_age` old; stale entries go at purge().
class SignatureCache {
 public:
  explicit SignatureCache(std::chrono::seconds max_age = std::chrono::minutes(1)) : max_age_(max_age) {}
  // The cached path of the pair when the signature matches and the entry is
  // fresh at `now` (its last use becomes `now`); absent otherwise.
  std::optional<std::string> use(const std::string& transfer_id, const std::string& file_id,
                                 const std::string& signature, std::time_t now);
  void set(const std::string& transfer_id, const std::string& file_id, const std::string& signature,
           std::time_t now, const std::string& path);
  // Removes the entries last used more than `max_age` before `now`.
  void purge(std::time_t now);
  size_t size() const;

 private:
  struct Entry {
    std::string signature;
    std::time_t last_use = 0;
    std::string path;
  };
  std::chrono::seconds max_age_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

// The port of `storage_addr`: its explicit port when the text names one, else 8443.
int file_server_port_of(const std::string& storage_addr);

// One answer of the request logic, before it meets the HTTP layer: a JSON
// body with its status, or (status 200) the absolute path of a file to send.
struct FileServerReply {
  int status = 200;
  nlohmann::json body;
  std::string file_path;
};

// The query and path values of a file request.
struct FileRequest {
  std::string file_set_id;
  std::string file_id, user_id, transfer_id, signature, storage_id;
};

class FileServerListener;

class FileServerAgent : public Agent {
 public:
  FileServerAgent(const Config& config, AgentOptions options);
  ~FileServerAgent() override;

  // Stops the listener (its worker threads end); safe to call twice.
  void shutdown();
  // The loop pass: stale cache entries go, a certificate about to expire
  // (< 7 days) is renewed by a restart of the listener, a listener that does
  // not run is started.
  void file_server();
  // Whether the server is to run at all (`read` and `storage_addr` set).
  bool serving_enabled() const { return enabled_; }
  bool server_running() const;

  FileServerReply is_online() const;
  // The request logic (see the file comment); refusals:
  //   400 "Not a valid file_id" / "Not a valid file_set_id" /
  //       "Not a valid storage_id, must be uuid" /
  //       "Not a valid transfer_id, must be uuid" (not version-1 UUIDs)
  //   403 "Invalid signature" (the cloud refused the signature)
  //   400 "No valid web transfer found with supplied ID's, not a valid transfer"
  //   400 the transfer answer's `errors`
  //   404 "No transfer found for supplied ID's, not authorized to get the requested file"
  //   404 "File not part of the signed urls fileset"
  //   404 "File not found"
  //   400 "Original file inside of forbidden directories"
  //   400 "Original file outside of allowed directories"
  // A cloud failure throws (the HTTP layer answers 500).
  FileServerReply asset_transfer_handler(const FileRequest& request);

  // Reads the pair on disk, makes a new one when it is missing, does not
  // match, expires within 15 days or names another host; publishes it when
  // its PEM differs from the published one. Returns the certificate's expiry.
  std::time_t get_ssl_context();
  std::string create_self_signed_cert();
  void update_public_identity(const std::string& cert);

  // Cloud requests of a file request (GET, this gateway's credentials).
  nlohmann::json get_transfer_to_storage(const std::string& storage_id, const std::string& transfer_id,
                                         int* status = nullptr);
  nlohmann::json get_transfers_to_storage(const std::string& storage_id);
  nlohmann::json get_file_details(const std::string& asset_id, const std::string& file_id);
  // Whether the file is listed among the set's files (every page is read).
  bool verify_file_in_file_set(const std::string& file_id, const std::string& file_set_id);
  bool verify_signed_url(const std::string& transfer_id, const std::string& user_id, const std::string& signature);

  static FileServerReply invalid_parameter_error(const std::string& text) { return {400, {{"status", text}}, {}}; }
  static FileServerReply invalid_auth_error(const std::string& text) { return {403, {{"status", text}}, {}}; }

  // Starts the listener; when it cannot listen, SIGINT goes to the parent
  // and StopAgent("Fileserver could not be started") is thrown.
  void start_server_thread();
  void set_platform_variables();
  static bool is_valid_uuid1(const std::string& value);

  // Seams: the wall clock (seconds since the epoch, UTC) for the cache and
  // the certificate checks.
  std::function<std::time_t()> clock = [] { return std::time(nullptr); };

  std::string name;
  int scan_delay = 5;
  std::optional<std::string> public_identity;
  std::string host;
  int server_port = 8443;
  std::string cert_file, key_file;
  std::time_t cert_expiracy = 0;
  SignatureCache allowed_signatures;

 private:
  // The row of the file (made from the cloud records when there is none and
  // they hold enough); absent: no row.
  std::optional<FileModel> local_file_row(const std::string& file_id, const nlohmann::json& transfer,
                                          const nlohmann::json& file_details);
  nlohmann::json make_get_request(const std::string& path, const QueryParams& query, int* status);

  bool enabled_ = false;
  std::unique_ptr<FileServerListener> listener_;
};

// The file_server agent's process body: the loop until the agent stops, then
// the listener's stop.
void run_file_server(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler);

}  // namespace tsg::agent
