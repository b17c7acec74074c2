// Plain HTTP over libcurl, and the helpers that keep secrets out of logs.
//
// `perform` runs one request on the calling thread's libcurl easy handle, so
// connections to the same host are reused by later calls of that thread. Any
// number of threads may call it at once; nothing is shared between them.
//
// A failure of the transport (no whole answer) throws HttpConnectionError or
// HttpTimeoutError; an answer of any status, 4xx and 5xx included, is returned.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsg::utils {

// Header list in sending order. Names are matched without regard to case.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Value of the first header named `name` (any case), absent when none.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);
// Replaces every header named `name` (any case) with one `name: value`.
void set_header(HttpHeaders& headers, const std::string& name, const std::string& value);

// One part of a multipart/form-data body: a text field, or a file read from
// `file_path` when that is not empty.
struct MultipartField {
  std::string name;
  std::string value;
  std::string file_path;
  std::string file_name;
};

struct HttpRequest {
  std::string method = "GET";  // upper case
  std::string url;             // absolute, query included
  HttpHeaders headers;
  std::optional<std::string> body;       // sent as is
  std::vector<MultipartField> multipart;  // a multipart form when not empty
  std::string upload_file_path;           // streamed as the body when set (re-read per attempt)
  // A 2xx body is written there instead of kept in memory: into a hidden part
  // file beside it, renamed onto it once the whole body arrived. Any other
  // answer keeps its body in `HttpResponse::body` and leaves the file untouched.
  // A target that exists and is not a regular file (a device, a FIFO, a
  // folder) is refused with HttpError before any request is sent.
  std::string download_file_path;
  // Only the status and headers are wanted: the transfer ends as soon as the
  // headers of a 2xx answer have arrived, before any of its body is read (a
  // GET that stands in for a HEAD the source refuses). Any other answer keeps
  // its body in `HttpResponse::body`.
  bool headers_only = false;
  // Limit of connecting and of each silence of the peer while sending or
  // waiting (no byte for that long); a live transfer may take longer.
  long timeout_seconds = 60;
  bool no_proxy = false;  // ignore the proxy settings of the environment
  bool follow_redirects = false;
  int max_redirects = 10;
  // Use a new connection: libcurl silently re-sends a request whose reused
  // connection died, which must not happen to a POST.
  bool fresh_connection = false;
  // Check the peer's certificate and host name (off only where a setting says so).
  bool verify_tls = true;
  // With `verify_tls`: trust only the certificates of this PEM file (a pinned
  // peer); empty: the system's certificate authorities.
  std::string ca_file;
};

struct HttpResponse {
  int status = 0;
  std::string url;  // the URL that gave this answer (after redirects)
  HttpHeaders headers;
  std::string body;
  double elapsed = 0;  // seconds
  std::string method;  // upper case, of the request

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  bool ok() const { return status > 0 && status < 400; }
  bool is_redirect() const;
  // The body parsed as outside JSON (parse_outside_json); throws
  // nlohmann::json::parse_error when it is not JSON or nests too deeply.
  nlohmann::json json() const;
};

// No answer was received.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection could not be made (`connect_failed`: refused, no route, name
// not resolved, time-out while connecting, the TLS handshake or the peer's
// certificate refused) or broke off before a whole answer arrived, or the
// answer was not readable HTTP (`connect_failed` false). Every failure of the
// transport is one of these or HttpTimeoutError.
class HttpConnectionError : public HttpError {
 public:
  HttpConnectionError(const std::string& message, bool connect_failed)
      : HttpError(message), connect_failed(connect_failed) {}
  bool connect_failed;
};

// The connection was made but the answer did not come within the time-out.
class HttpTimeoutError : public HttpError {
 public:
  using HttpError::HttpError;
};

// Performs one request (one attempt, no retries). Throws HttpConnectionError or
// HttpTimeoutError for a failure of the transport; HttpError (the base only)
// for faults of this side: a local file that cannot be read or written, a
// malformed URL, an unsupported scheme.
HttpResponse perform(const HttpRequest& request);

// For a child made by fork: the calling thread's open connections are the
// parent's sockets too, and a request on one would mix both processes'
// traffic. Later requests of this thread open connections of their own; the
// old ones are left untouched (closing them could write on the parent's).
void forget_thread_connections();

// "Tarnel-Storage-Gateway/<version> <system>-<release>-<machine>", or
// "Tarnel-Edge-Transcoder/..." when `edge_transcoder` is set.
std::string user_agent(bool edge_transcoder = false);

// Standard reason phrase of an HTTP status ("Not Found"); "Unknown" when the
// status has none.
std::string reason_phrase(int status);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (for path segments and
// query values).
std::string url_encode(std::string_view text);

// Components of an absolute URL; `valid` false when `url` has no scheme and host.
struct UrlParts {
  bool valid = false;
  std::string scheme, host, path, query, fragment;
  std::optional<int> port;
  std::string netloc() const;  // host[:port]
};
UrlParts split_url(std::string_view url);

// Standard reference resolution of `reference` against the absolute `base`
// (an absolute reference is returned unchanged).
std::string resolve_url(const std::string& base, const std::string& reference);

// True when `url` has the scheme, host and port of `prefix` and its path starts
// with the prefix's path.
bool url_has_prefix(const std::string& url, const std::string& prefix);

// The URL without its query and fragment: what logs and messages may show.
std::string strip_url_query(std::string_view url);

// A copy of `value` with every secret replaced by "***": the values under keys
// that carry credentials or signatures (`upload_credentials`, `signature`,
// `authorization_token`, `policy`, tokens, passwords, keys ...), and the query
// part of every URL found in a text value.
nlohmann::json mask_secrets(const nlohmann::json& value);
// The same for any text: a JSON text is masked as above and re-serialised;
// other text has the query part of each URL in it masked.
std::string mask_secrets_text(std::string_view text);

// Header list rendered "{'Name': 'value', ...}" with credential headers
// (Authorization, Auth-Token, X-Amz-Security-Token, ...) masked.
std::string format_headers_masked(const HttpHeaders& headers);

}  // namespace tsg::utils
