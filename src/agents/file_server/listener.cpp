// Compiled alone (not in a unity batch) with the definitions the system's
// cpp-httplib library was built with.
#include "agents/file_server/listener.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <atomic>
#include <thread>
#include <vector>

#include "agents/file_server/file_server.h"
#include "core/logging/logging.h"
#include "platform/http.h"

namespace tsg::agent {

namespace {

const char* const kTextType = "text/plain; charset=utf-8";
// Group 1 captures the file set id. It may be empty, as in /v1/transfer//, so such a request still
// reaches the agent's logic instead of ending as an unknown route.
const char* const kTransferRoute = R"(/v1/transfer/([^/]*)/)";
const char* const kHealthRoute = "/v1/healthcheck/";

// Handlers share this for JSON bodies, which go out as plain text unless the caller passes another
// type, as the health route does. dump() throws on text that is not valid UTF-8; inside a route
// handler that ends in the exception handler's 500.
void json_answer(httplib::Response& res, int status, const nlohmann::json& body, const char* type = kTextType) {
  res.status = status;
  res.set_content(body.dump(), type);
}

// The regex is compiled once and must match the whole path, so a longer path that merely contains
// a route does not count.
bool our_route(const std::string& path) {
  static const std::regex transfer(kTransferRoute);
  return path == kHealthRoute || std::regex_match(path, transfer);
}

// The ranges of the request, checked against `size` and made explicit, so
// that the HTTP layer slices only inside the file. The request object is the
// server's own (handlers see it const); its ranges are the one field changed.
// Returns false when the range cannot be served (416).
bool settle_ranges(const httplib::Request& req, long long size) {
  // httplib stores an open end as last = -1 and a suffix as first = -1 with its length in last.
  // With size 1000, "500-" becomes 500..999, "-200" becomes 800..999 and "-5000" becomes 0..999.
  // Clearing several ranges makes the answer a plain 200.
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  if (ranges.size() > 1) {
    ranges.clear();
    return true;
  }
  if (ranges.empty()) return true;
  long long first = ranges[0].first;
  long long last = ranges[0].second;
  if (first < 0) {
    if (last <= 0 || size == 0) return false;
    first = std::max(0LL, size - last);
    last = size - 1;
  } else {
    // For an empty file this refuses even "0-", since 0 >= 0.
    if (first >= size) return false;
    if (last < 0 || last >= size) last = size - 1;
    if (last < first) return false;
  }
  ranges[0] = {static_cast<ssize_t>(first), static_cast<ssize_t>(last)};
  return true;
}

void send_file(const httplib::Request& req, httplib::Response& res, const std::string& path) {
  // Type and size are taken from the open descriptor, not from the path, so they describe the very
  // file that is streamed even if the path is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    // httplib applies a requested range to whatever body is set, so a range left here would cut
    // the JSON text. Every refusal clears the ranges for this reason.
    const_cast<httplib::Request&>(req).ranges.clear();
    json_answer(res, 404, {{"status", "File not found"}});
    return;
  }
  const long long size = st.st_size;
  if (!settle_ranges(req, size)) {
    ::close(fd);
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    json_answer(res, 416, {{"status", "Requested Range Not Satisfiable"}});
    return;
  }
  // No status is set from here on: httplib picks 206 when a range is left in the request and 200
  // otherwise.
  res.set_header("Accept-Ranges", "bytes");
  // No range can be pending here, because settle_ranges refuses each single range on an empty
  // file. The descriptor is closed at once, as no provider will take it over.
  if (size == 0) {
    ::close(fd);
    res.set_content("", "application/octet-stream");
    return;
  }
  // Both callbacks share the descriptor number. The shared pointer frees only the number; the file
  // itself is closed by the release callback, which httplib runs when the response is done with,
  // whether or not sending succeeded.
  auto handle = std::make_shared<int>(fd);
  // httplib calls the provider again with an advanced offset until the announced length is sent. A
  // 600 KiB file takes reads of 256, 256 and 88 KiB; a short read just leads to one more call.
  res.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [handle](size_t offset, size_t length, httplib::DataSink& sink) {
        thread_local std::vector<char> buffer(FileServerListener::STREAM_BUFFER);
        const size_t want = std::min(length, buffer.size());
        ssize_t n;
        do {
          n = ::pread(*handle, buffer.data(), want, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // shrunk or unreadable: the answer ends short
        return sink.write(buffer.data(), static_cast<size_t>(n));
      },
      [handle](bool) { ::close(*handle); });
}

std::string query_value(const httplib::Request& req, const char* key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

bool loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

struct FileServerListener::Impl {
  FileServerAgent& agent;
  std::string cert_file, key_file;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  // Cleared by the listening thread when listening ends for whatever reason, so running() turns
  // false without a stop(). Atomic because other threads read it.
  std::atomic<bool> serving{false};
};

FileServerListener::FileServerListener(FileServerAgent& agent, std::string cert_file, std::string key_file)
    : impl_(new Impl{agent, std::move(cert_file), std::move(key_file), nullptr, {}, {}}) {}

FileServerListener::~FileServerListener() { stop(); }

// Needs a listener that was never started or has been stopped. Even after listening ended by
// itself, the old thread stays joinable until stop(), and assigning a new std::thread over it
// would terminate the process.
bool FileServerListener::start(int port, std::string& error) {
  Impl& s = *impl_;
  std::string setup_error;
  // The callback runs inside the constructor, so setup_error is already filled when is_valid() is
  // checked below. It stays empty if the context itself could not be made.
  s.server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(&ctx, s.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, s.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
      setup_error = "the certificate or its key cannot be loaded";
      return false;
    }
    return true;
  });
  if (!s.server->is_valid()) {
    error = setup_error.empty() ? "no TLS context" : setup_error;
    s.server.reset();
    return false;
  }
  httplib::SSLServer& server = *s.server;
  server.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  server.set_read_timeout(READ_TIMEOUT, 0);
  server.set_write_timeout(WRITE_TIMEOUT, 0);
  server.set_payload_max_length(PAYLOAD_MAX);
  // One request per connection: the HTTP layer reads no body of a GET or a
  // HEAD, so bytes sent after such a request's headers must never be taken
  // for a request of their own on a kept-alive connection.
  server.set_keep_alive_max_count(1);
  // Runs before routing. An absent length or "0" passes; "70000" exceeds 65536 and gets 413;
  // "12abc", a negative or an overflowing number becomes -1 and gets 400, as does any
  // Transfer-Encoding header without a too large length.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    const bool chunked = req.has_header("Transfer-Encoding");
    const std::string length = req.get_header_value("Content-Length");
    long long announced = 0;
    if (!length.empty()) {
      char* end = nullptr;
      // strtoll sets errno on overflow but does not reset it on success, so an old value would
      // look like a failure.
      errno = 0;
      announced = std::strtoll(length.c_str(), &end, 10);
      if (errno != 0 || end == length.c_str() || *end != '\0' || announced < 0) announced = -1;
    }
    if (!chunked && announced == 0) return httplib::Server::HandlerResponse::Unhandled;
    const int status = announced > static_cast<long long>(PAYLOAD_MAX) ? 413 : 400;
    const_cast<httplib::Request&>(req).ranges.clear();
    json_answer(res, status, {{"status", utils::reason_phrase(status)}});
    return httplib::Server::HandlerResponse::Handled;
  });

  FileServerAgent& agent = s.agent;
  server.Get(kHealthRoute, [&agent](const httplib::Request&, httplib::Response& res) {
    const FileServerReply r = agent.is_online();
    json_answer(res, r.status, r.body, "application/json");
  });
  server.Get(kTransferRoute, [&agent](const httplib::Request& req, httplib::Response& res) {
    FileRequest request;
    request.file_set_id = req.matches.size() > 1 ? req.matches[1].str() : std::string();
    request.file_id = query_value(req, "file_id");
    request.user_id = query_value(req, "user_id");
    request.transfer_id = query_value(req, "transfer_id");
    request.signature = query_value(req, "signature");
    request.storage_id = query_value(req, "storage_id");
    const FileServerReply r = agent.asset_transfer_handler(request);
    // A 200 with a path means a file to send; everything else is answered with the reply's JSON
    // body.
    if (r.status == 200 && !r.file_path.empty()) {
      send_file(req, res, r.file_path);
      return;
    }
    const_cast<httplib::Request&>(req).ranges.clear();
    json_answer(res, r.status, r.body);
  });
  auto not_allowed = [](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("Allow", "GET, HEAD");
    json_answer(res, 405, {{"status", "Method Not Allowed"}});
  };
  for (const char* route : {kHealthRoute, kTransferRoute}) {
    // The cast names the overload without a content reader, so httplib reads the body, within the
    // payload limit, before the handler runs.
    server.Post(route, httplib::Server::Handler(not_allowed));
    server.Put(route, httplib::Server::Handler(not_allowed));
    server.Patch(route, httplib::Server::Handler(not_allowed));
    server.Delete(route, httplib::Server::Handler(not_allowed));
    server.Options(route, not_allowed);
  }
  // Reached when a route handler throws, as the agent does on a cloud failure. The reason goes to
  // the log alone; the client gets a fixed text.
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string text = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    file_server_log().error("Request {} failed: {}", req.path, text);
    const_cast<httplib::Request&>(req).ranges.clear();
    json_answer(res, 500, {{"status", "Internal Server Error"}});
  });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    // Methods the HTTP layer does not route (TRACE, CONNECT, unknown ones)
    // on the routes are refused as such.
    if (res.status == 400 && !req.method.empty() && req.method != "GET" && req.method != "HEAD" &&
        our_route(req.path)) {
      res.status = 405;
      res.set_header("Allow", "GET, HEAD");
    }
    // httplib also calls this handler for error answers made above, so a body already set is kept.
    // Only bare statuses, such as 404 for an unknown path, get their reason phrase.
    if (res.body.empty()) json_answer(res, res.status, {{"status", utils::reason_phrase(res.status)}});
  });

  const std::string& host = agent.host;
  const std::string bind_address = loopback_host(host) ? (host == "localhost" ? "127.0.0.1" : host) : "0.0.0.0";
  // Binding happens on the caller's thread so that a port in use is reported by start() itself.
  if (!server.bind_to_port(bind_address, port)) {
    error = "cannot listen on " + bind_address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    s.server.reset();
    return false;
  }
  // Set before the thread exists: set afterwards, it could overwrite the false of a thread that
  // had already finished.
  s.serving = true;
  s.thread = std::thread([&s] {
    s.server->listen_after_bind();
    s.serving = false;
  });
  return true;
}

void FileServerListener::stop() {
  Impl& s = *impl_;
  // The order matters: stop() makes listen_after_bind() return, which lets the join finish, and
  // only then may the server that the thread uses be destroyed. A second call finds no server and
  // no joinable thread.
  if (s.server) s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
  s.serving = false;
}

bool FileServerListener::running() const { return impl_->serving && impl_->server; }

}  // namespace tsg::agent
