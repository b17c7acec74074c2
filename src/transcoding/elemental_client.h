// A small client of the AWS Elemental Server REST API (XML over HTTP or HTTPS).
//
// Every request carries `content-type` and `accept` "application/xml" (JSON
// where a call says so), the program's User-Agent and, when the server record
// has both a user name and an API key, the three X-Auth headers of the
// server's published signing scheme (create_elemental_auth_token). HTTPS is
// verified against the system's certificate authorities; redirects are not
// followed. Each request has a time-out: 3 s for the connectivity test, 30 s
// for the mount check, the configured `timeout` for the others.
//
// Secrets: the API key and the X-Auth-Key value never reach a log line or an
// error text; URLs are logged without their query.
//
// Errors: a transport failure (refused, certificate refused, no answer within
// the time-out) throws utils::HttpConnectionError or utils::HttpTimeoutError;
// an answer of status 400 and above logs "Elemental server returned: %s" and
// throws ElementalStatusError; an answer that cannot be read (not XML, no job
// link) throws ElementalResponseError. The client keeps no state between
// requests; one object may be used by one thread at a time.
#pragma once

#include "platform/http.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tsg::utils {

// An error status (400 and above) of the Elemental server.
class ElementalStatusError : public std::runtime_error {
 public:
  ElementalStatusError(int status, std::string url, std::string body);
  int status_code;
  std::string url;   // without its query
  std::string body;  // the answer as it came
};

// A failed connectivity test: its text is the server's `error`, else its
// body, else the status's reason phrase.
class ElementalConnectivityError : public std::runtime_error {
 public:
  ElementalConnectivityError(int status, const std::string& text) : std::runtime_error(text), status_code(status) {}
  int status_code;
};

// An answer the client cannot use (not XML, a missing element or attribute).
class ElementalResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The server record: the `settings` of a cloud transcoder of type
// "ELEMENTAL_SERVER".
struct ElementalServer {
  std::string base_url;  // without a trailing "/"
  std::string username;
  std::string api_key;  // secret
  std::string mount_point;  // where the server sees the storage's mount point (a Unix path)
  std::string profile;
  int proxy_output_group_order = 1;
  int keyframe_output_group_order = 2;
  int keyframe_map_output_group_order = 3;
  bool remove_uploaded_transcode_files = true;
  nlohmann::json settings;  // every key as given

  // Reads the settings. `username` and `api_key` must both be present (empty
  // for an unsigned server) and `base_url` set; std::invalid_argument
  // otherwise (its text names the key, never a value).
  static ElementalServer from_settings(const nlohmann::json& settings);
};

// The signing headers for the REST path `path` (the part after "/api",
// without the query): X-Auth-User, X-Auth-Expires (now + 3600 s) and
// X-Auth-Key = md5hex(key + md5hex(path + user + key + expires)). Empty when
// `user` or `key` is empty.
HttpHeaders create_elemental_auth_token(const std::string& path, const std::string& user, const std::string& key,
                                        int64_t now_seconds);

// The job document of create_job (the XML text, declaration included).
std::string elemental_job_document(const std::string& input_uri, const std::map<int, std::string>& destinations,
                                   const std::string& profile);

// The `output_group/file_group_settings/destination/uri` texts of a job
// profile document, in document order. Throws ElementalResponseError.
std::vector<std::string> elemental_profile_destinations(const std::string& profile_document);

class ElementalClient {
 public:
  // `timeout_seconds`: the configured request time-out of the calls that have
  // no fixed one.
  explicit ElementalClient(ElementalServer server, long timeout_seconds = 60);

  ElementalServer server;
  long timeout_seconds;
  // Seams: wall clock in seconds since the epoch, and the transport (one
  // attempt of one request). Tests set them.
  std::function<double()> clock;
  std::function<HttpResponse(const HttpRequest&)> transport;

  // The common headers and, with credentials, the signing headers of `url`
  // (a REST path such as "/jobs").
  HttpHeaders default_headers(const std::string& url) const;
  // True when the server answers 200; otherwise the warning "Failed to connect
  // to Elemental server %s: %s %s" and an error whose text is
  // the JSON body's `error`, else the raw body, else the reason phrase
  // (ElementalConnectivityError).
  bool test_connectivity();
  // Whether a mounted `mount_folder` ("/data/mnt/" + its last part) is a prefix of `file_path`.
  bool check_mount(const std::string& file_path);
  nlohmann::json preset_categories();
  nlohmann::json presets();
  // The job profile document (XML text).
  std::string job_profile(const std::string& job_profile_id);
  // (status, progress): "unknown" without a `status`; 0 without an integer `pct_complete`.
  std::pair<std::string, int> job_status(const std::string& job_id);
  // The `output_group/output/full_uri` texts of the job, in document order.
  std::vector<std::string> get_output_filenames(const std::string& job_id);
  // Submits the job; answers its id (the root's `href` without "/jobs/").
  // `input_file` is the file's path relative to the storage (POSIX).
  std::string create_job(const std::string& input_file,
                         const std::map<int, std::string>& new_output_destinations = {});

 private:
  struct Call {
    std::string method = "GET";
    std::string path;        // after the base URL ("/api/jobs?format=xml")
    std::string signed_path;  // "/jobs"
    long timeout = 0;        // 0: timeout_seconds
    bool json_accept = false;
    bool json_content = false;
    std::optional<std::string> body;
  };
  HttpResponse send(const Call& call) const;
  // send, then the status rule (400 and above: warning and ElementalStatusError).
  HttpResponse checked(const Call& call) const;
};

}  // namespace tsg::utils
