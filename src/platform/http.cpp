/*
 * Runs HTTP exchanges over libcurl and holds the URL and masking helpers that go with them.
 * perform_to_sink resets the calling thread's easy handle, fills it from the request and lets
 * libcurl call back into one Transfer on its stack, which decides where body bytes go (part file,
 * sink or response) and times the silence. An HTTP error status is a normal return, while failures
 * of the exchange are thrown, sorted by whether the fault is local, came before the request was
 * sent, or came later. URL resolution and prefix checks build on split_url, and the masking
 * functions on secret_key and a scanner for URLs in text.
 */
#include "platform/http.h"
#include "platform/http_sink.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include "core/json_fields.h"
#include "core/text.h"

#ifndef TSG_VERSION
// Goes into user_agent when the build passes no version of its own.
#define TSG_VERSION "0.0.0"
#endif

namespace tsg::utils {

namespace {

using utils::lower;

// The casts to unsigned char are needed: std::tolower is undefined for a negative char, which a
// byte above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string trim(std::string_view s) {
  // In an all-blank text b runs up to e, the second loop stops at once and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// curl_global_init has to be done before the first easy handle is made; call_once also makes other
// threads wait until the first one has finished it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: its connection cache survives curl_easy_reset,
// so consecutive requests of a thread reuse their connections.
struct ThreadHandle {
  // Stays null when curl_easy_init fails; thread_handle turns that into an exception at the time
  // of use.
  CURL* curl = nullptr;
  ThreadHandle() {
    global_init();
    curl = curl_easy_init();
  }
  ~ThreadHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// Gives the slot and not just the CURL pointer, so that forget_thread_connections can put another
// handle in it. The slot is built at a thread's first call and destroyed when the thread ends.
ThreadHandle& thread_handle_slot() {
  thread_local ThreadHandle handle;
  return handle;
}

CURL* thread_handle() {
  ThreadHandle& handle = thread_handle_slot();
  if (!handle.curl) throw HttpError("libcurl could not create a handle");
  return handle.curl;
}

// What the libcurl callbacks of one exchange share. It lives on the stack of perform_to_sink,
// which stays there until libcurl is done, so the pointers in it own nothing.
struct Transfer {
  CURL* curl = nullptr;
  HttpResponse* response = nullptr;
  FILE* download = nullptr;  // the part file of a download
  const BodySink* sink = nullptr;  // where a 2xx body goes instead, piece by piece
  // The status read at the first body bytes, handed to the sink again with each piece.
  int sink_status = 0;
  bool body_to_file = false;  // decided at the first body bytes: only a 2xx body goes to the file
  bool body_to_sink = false;  // the same for the sink
  bool body_seen = false;
  FILE* upload = nullptr;
  // Silence watch: the time of the last byte that moved either way.
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  // The counters of the previous progress call, kept to see whether anything moved since.
  curl_off_t last_up = 0, last_down = 0;
  long silence_limit = 0;  // seconds; 0: none
  bool silent_too_long = false;
  bool headers_only = false;
  bool stopped_after_headers = false;  // a headers-only 2xx answer was cut before its body

  void active() { last_activity = std::chrono::steady_clock::now(); }
};

// Called by libcurl about once a second even while nothing moves. libcurl's
// own low-speed check averages over several seconds, so a short request body
// followed by a silent peer would not trip it: the silence is timed here.
int progress_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  // Tests for a change, not for growth, so a counter that goes back counts as movement too.
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->active();
    return 0;
  }
  // With a limit of 30, the first call that finds 30 seconds or more since the last activity
  // aborts; as calls come about once a second, the abort can be that much late.
  if (t->silence_limit > 0 &&
      std::chrono::steady_clock::now() - t->last_activity >= std::chrono::seconds(t->silence_limit)) {
    // Lets perform_to_sink tell this abort from other failures, since libcurl itself reports just
    // that a callback stopped it.
    t->silent_too_long = true;
    return 1;  // abort the transfer
  }
  return 0;
}

// A return other than n makes libcurl end the transfer with CURLE_WRITE_ERROR. A short fwrite and
// a sink that returns false both stop the exchange this way.
size_t write_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->active();
  // The status is final once body bytes come, so the choice is made once. The body of a 404 to a
  // download goes into response->body, where the caller can read the error text, and neither file
  // nor sink sees it.
  if ((t->download || t->sink) && !t->body_seen) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool success = status >= 200 && status < 300;
    t->body_to_file = t->download && success;
    t->body_to_sink = t->sink && success;
    t->sink_status = static_cast<int>(status);
  }
  t->body_seen = true;
  if (t->body_to_file) return std::fwrite(data, 1, n, t->download);
  if (t->body_to_sink) return (*t->sink)(t->sink_status, std::string_view(data, n)) ? n : 0;
  t->response->body.append(data, n);
  return n;
}

// libcurl hands over one whole header line per call, line end included, which is why a blank line
// can be recognised below.
size_t header_cb(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  t->active();
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a redirect or a 100 Continue): its headers replace the old ones.
    t->response->headers.clear();
    return n;
  }
  if (t->headers_only && (line == "\r\n" || line == "\n")) {
    // The end of one answer's headers: a 2xx answer is all that was wanted.
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // Other statuses go on: a 100 or a followed redirect leads to a next answer, and an error
    // answer still delivers its body.
    if (status >= 200 && status < 300) {
      t->stopped_after_headers = true;
      return 0;  // ends the transfer before any body byte is read
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  return n;
}

// Goes on from the file's current position; a return of 0 tells libcurl that the upload is at its
// end.
size_t read_cb(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->active();
  return std::fread(buffer, 1, size * count, t->upload);
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Frees the list from the pointer it gets onward, so the owner must hold the head of the list.
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// A download's bytes go to a hidden part file beside the target; the target is
// replaced only by a whole 2xx body (rename), so an error answer or a broken
// transfer leaves it as it was. The part file is removed on every other way out.
class PartFile {
 public:
  // The target is checked here, before any request goes out, and again in commit(), since it may
  // change during a long transfer.
  explicit PartFile(const std::string& target) : target_(target) {
    refuse_special_target();
    // The part file must lie in the target's own folder because rename() cannot cross file
    // systems. "out/a.bin" splits into "out/" and "a.bin" and gives a name like
    // "out/.a.bin.<hex>.part".
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
      // The random number keeps processes apart and the counter the threads of one process; a
      // clash that still happens fails on O_EXCL and takes another attempt.
      path_ = fmt::format("{}.{}.{:x}{:x}.part", dir, name, random(), counter++);
      // The umask cuts 0666 down, so the finished file gets the permissions of an ordinarily
      // created one.
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        // Another error, such as a missing folder, would come again at each attempt, so the loop
        // ends here.
        break;
      }
      file_ = ::fdopen(fd, "wb");
      if (!file_) ::close(fd);
    }
    if (!file_) {
      path_.clear();
      throw HttpError(fmt::format("cannot write {}", target));
    }
  }
  // After a successful commit() file_ is null and path_ empty, so nothing is done. After a
  // commit() that threw, path_ is still set and the part file is removed.
  ~PartFile() {
    if (file_) std::fclose(file_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  FILE* get() const { return file_; }

  // Closes the part file and renames it onto the target.
  void commit() {
    // Both results count: a full disk may show itself only at the flush or the close, and a rename
    // after that would put a cut file in the place of a good one.
    const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    // Set before the throw below, so that the destructor does not close the file a second time.
    file_ = nullptr;
    if (!written || !closed) throw HttpError(fmt::format("cannot write {}", target_));
    refuse_special_target();
    if (::rename(path_.c_str(), target_.c_str()) != 0)
      throw HttpError(fmt::format("cannot write {}: {}", target_, std::strerror(errno)));
    // The name now belongs to no part file, and the destructor must not unlink it.
    path_.clear();
  }

 private:
  // The rename would put a regular file in the place of a device node, a FIFO
  // or a folder (as root even of /dev/null): only a regular file, or nothing,
  // may stand at the target.
  void refuse_special_target() const {
    // stat() follows links, so a link to a regular file passes, and the rename then replaces the
    // link itself. A stat() that fails counts as nothing standing there.
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      throw HttpError(fmt::format("cannot write {}: it exists and is not a regular file", target_));
  }

  std::string target_;
  // Empty when there is no part file to remove.
  std::string path_;
  FILE* file_ = nullptr;
};

}  // namespace

// The first match wins when a name is repeated; the case of the name does not matter.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Removes each earlier entry of that name, however spelt, before adding, so exactly one is left
// and it stands last.
void set_header(HttpHeaders& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(name, value);
}

// A listed status without a Location header does not count, as it names no place to go; 304 is
// left out because it answers a conditional request.
bool HttpResponse::is_redirect() const {
  return (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
         header("Location").has_value();
}

nlohmann::json HttpResponse::json() const { return parse_outside_json(body); }

// The empty BodySink tests false in perform_to_sink, so a body that is not bound for a file
// collects in the response.
HttpResponse perform(const HttpRequest& request) { return perform_to_sink(request, BodySink()); }

// Whatever libcurl gets a pointer to here (transfer, errbuf, header list, mime, upload file) is a
// local that outlives curl_easy_perform. The handle still holds those pointers after the return,
// so it must be reset before its next use, which the first lines do.
HttpResponse perform_to_sink(const HttpRequest& request, const BodySink& sink) {
  CURL* curl = thread_handle();
  curl_easy_reset(curl);

  HttpResponse response;
  response.method = request.method;
  Transfer transfer;
  transfer.curl = curl;
  transfer.response = &response;
  FilePtr upload;
  std::optional<PartFile> download;
  // Zeroed so that errbuf[0] tells later whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for name lookup time-outs, which do not go together with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects need the limit of their own, so that an answer cannot lead on to another scheme such
  // as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  // The time-out bounds connecting and each silence of the peer, never the
  // whole exchange: a slow but live answer, a long upload or download, goes on.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.timeout_seconds);
  // A time-out of 0 switches the silence watch off; for connecting, libcurl then uses its own
  // default.
  transfer.silence_limit = request.timeout_seconds;
  // libcurl calls progress_cb only when this is 0; with its default of 1 the silence watch would
  // never run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  // The star matches every host and so also overrides proxies set in the environment.
  if (request.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (request.fresh_connection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
  // 2 asks that the certificate carry the host's name; the check of the chain in the line above
  // does not cover that.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
  if (request.verify_tls && !request.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    // Drops the built-in folder of authorities, so that those of ca_file are not joined by the
    // system's.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);

  // A HEAD answer has no body to cut off, so it takes the ordinary way to its end.
  transfer.headers_only = request.headers_only && request.method != "HEAD";
  // A download path wins over a sink when both are given. The part file is made before the
  // transfer, so a target that cannot be written fails without any traffic.
  if (!request.download_file_path.empty()) {
    download.emplace(request.download_file_path);
    transfer.download = download->get();
  } else if (sink) {
    transfer.sink = &sink;
  }

  std::unique_ptr<curl_slist, SlistFree> header_list;
  // Appending to a list that is not empty returns the head the unique_ptr already holds, so
  // release() must come before reset(): reset() alone would free the list just extended. When the
  // append fails, the old list is still owned and gets freed.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (!next) throw HttpError("out of memory for headers");
    header_list.release();
    header_list.reset(next);
  };
  // libcurl takes "Name;" as a header with an empty value, whereas "Name:" with nothing behind it
  // would remove the header.
  for (const auto& [k, v] : request.headers) add_header(v.empty() ? k + ";" : k + ": " + v);
  // Takes out the Expect header that libcurl adds to larger bodies by itself, and with it the wait
  // for a 100 Continue before the body is sent.
  add_header("Expect:");

  // The handle only refers to the form, so it must stay alive until the transfer is over.
  std::unique_ptr<curl_mime, MimeFree> mime;
  const std::string& m = request.method;
  // The first branch that fits decides the body: HEAD, then a form, a file, a body in memory. A
  // request with both a form and an upload file sends the form.
  if (m == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(curl));
    for (const auto& field : request.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, field.name.c_str());
      if (!field.file_path.empty()) {
        if (curl_mime_filedata(part, field.file_path.c_str()) != CURLE_OK)
          throw HttpError(fmt::format("cannot read {}", field.file_path));
        // Must follow curl_mime_filedata, which sets the file's own base name as the name sent.
        if (!field.file_name.empty()) curl_mime_filename(part, field.file_name.c_str());
      } else {
        curl_mime_data(part, field.value.data(), field.value.size());
      }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
    // The form option makes the request a POST; CUSTOMREQUEST then changes just the method word.
    // The branches below do the same with their own defaults, PUT for an upload and GET without a
    // body.
    if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (!request.upload_file_path.empty()) {
    upload.reset(std::fopen(request.upload_file_path.c_str(), "rb"));
    if (!upload) throw HttpError(fmt::format("cannot read {}", request.upload_file_path));
    std::fseek(upload.get(), 0, SEEK_END);
    // Taken from the position at the end of the file, so that the length can be announced up
    // front. The seek back is needed because read_cb starts from wherever the file stands.
    curl_off_t size = std::ftell(upload.get());
    std::fseek(upload.get(), 0, SEEK_SET);
    transfer.upload = upload.get();
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
    if (m != "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (request.body || m == "POST" || m == "PUT" || m == "PATCH") {
    // A POST, PUT or PATCH without a body still announces a length of 0. The pointer must not be
    // null, since libcurl would then ask a read callback for the body.
    static const char empty[] = "";
    const char* data = request.body ? request.body->data() : empty;
    const size_t size = request.body ? request.body->size() : 0;
    // Given explicitly so that a zero byte inside the body does not end it. libcurl does not copy
    // the bytes; they stay in the request, which outlives the call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data);
    if (m != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  // Large bodies (object parts) go out in 1 MiB writes instead of 64 KiB ones.
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 1L << 20);

  CURLcode rc = curl_easy_perform(curl);
  double total = 0;
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &total);
  response.elapsed = total;
  // header_cb ended the transfer on purpose and libcurl reports that as a write error; without
  // this line a successful headers-only request would throw.
  if (rc == CURLE_WRITE_ERROR && transfer.stopped_after_headers) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Must come before the switch: libcurl's code for this abort is CURLE_ABORTED_BY_CALLBACK,
    // which is sorted there with the faults of this side.
    if (transfer.silent_too_long) {
      rc = CURLE_OPERATION_TIMEDOUT;
      text = fmt::format("Operation timed out: no data for {} seconds", request.timeout_seconds);
    }
    switch (rc) {
      // Faults of this side, not of the peer or the network.
      case CURLE_WRITE_ERROR:
      case CURLE_READ_ERROR:
      case CURLE_FILE_COULDNT_READ_FILE:
      case CURLE_OUT_OF_MEMORY:
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_BAD_FUNCTION_ARGUMENT:
      case CURLE_FAILED_INIT:
      case CURLE_NOT_BUILT_IN:
      case CURLE_UNKNOWN_OPTION:
      case CURLE_ABORTED_BY_CALLBACK:
        // A sink that returned false and a part file that took too few bytes also end here,
        // through CURLE_WRITE_ERROR.
        throw HttpError(text);
      // No request reached the peer: the connection, the proxy or the TLS
      // handshake (certificate refused, unknown CA, no common cipher) failed.
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ENGINE_NOTFOUND:
      case CURLE_SSL_ENGINE_SETFAILED:
      case CURLE_SSL_ENGINE_INITFAILED:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_USE_SSL_FAILED:
      case CURLE_PROXY:
        // The second argument is true where the request did not go out. The default branch passes
        // false, because the peer may already have acted on the request.
        throw HttpConnectionError(text, true);
      case CURLE_OPERATION_TIMEDOUT: {
        // Nothing of the request was sent: the time-out hit while connecting.
        // (The connect time reads 0 on a reused connection, so it cannot tell.)
        long request_size = 0;
        curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_size);
        // A host that never accepts the connection leaves the size at 0 and gives a connection
        // error; a peer that took the request and then fell silent gives HttpTimeoutError.
        if (request_size == 0) throw HttpConnectionError(text, true);
        throw HttpTimeoutError(text);
      }
      // Every other failure is the transport's: the connection broke off or
      // the answer was not a readable HTTP answer.
      default:
        throw HttpConnectionError(text, false);
    }
  }
  // After followed redirects this is the status of the last answer.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  // The pointer belongs to the handle, so the text is copied before the next request resets it. It
  // differs from request.url after a followed redirect.
  response.url = effective ? effective : request.url;
  // The whole body of a 2xx answer arrived (a short one fails as CURLE_PARTIAL_FILE).
  if (download && status >= 200 && status < 300 && request.method != "HEAD" && !transfer.stopped_after_headers)
    download->commit();
  // For a download that was not committed, such as a 404, leaving here destroys the PartFile and
  // removes its file. A 2xx answer with an empty body has been committed as an empty file.
  return response;
}

std::string user_agent(bool edge_transcoder) {
  struct utsname u {};
  std::string platform = "unknown";
  // If uname() fails, the platform stays "unknown" and the rest of the text is still built.
  if (::uname(&u) == 0) platform = fmt::format("{}-{}-{}", u.sysname, u.release, u.machine);
  return fmt::format("{}/{} {}", edge_transcoder ? "Tarnel-Edge-Transcoder" : "Tarnel-Storage-Gateway",
                     TSG_VERSION, platform);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Also reached by codes inside the known ranges that are not listed, such as 306, so the
    // phrase is never empty.
    default: return "Unknown";
  }
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two triplets. A slash is encoded too
// (0x2F gives hex[2] and hex[15], "%2F"), which suits a single segment or query value, not a whole
// URL.
std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string UrlParts::netloc() const { return port ? fmt::format("{}:{}", host, *port) : host; }

UrlParts split_url(std::string_view url) {
  UrlParts p;
  auto scheme_end = url.find("://");
  // Returns with valid left as UrlParts sets it; the callers here take such a result for a
  // relative reference or a mismatch.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return p;
  p.scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  std::string_view netloc = rest.substr(0, slash);
  p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // Takes the last '@', so one inside the user info is dropped along with it.
  auto at = netloc.rfind('@');
  if (at != std::string_view::npos) netloc = netloc.substr(at + 1);
  auto colon = netloc.rfind(':');
  auto bracket = netloc.rfind(']');
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" has its last colon behind the
  // bracket and gives port 8080, while "[::1]" has it inside and gives no port. The brackets stay
  // in the host.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string port(netloc.substr(colon + 1));
    netloc = netloc.substr(0, colon);
    if (!port.empty() && std::all_of(port.begin(), port.end(), ::isdigit)) p.port = std::stoi(port);
  }
  p.host = lower(netloc);
  p.valid = !p.host.empty();
  return p;
}

namespace {

// Splits the path at its slashes and builds the result like a stack: "/a/b/../c" gives a, b, ..,
// c; the ".." takes b off again and "/a/c" is left.
std::string remove_dot_segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  std::string seg;
  std::vector<std::string> segs;
  size_t start = absolute ? 1 : 0;
  // Runs one step past the end so that the last segment is stored too. "/a/" yields "a" and an
  // empty segment, which keeps the closing slash when the parts are joined.
  for (i = start; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      segs.push_back(seg);
      seg.clear();
    } else {
      seg.push_back(path[i]);
    }
  }
  for (size_t k = 0; k < segs.size(); ++k) {
    const auto& s = segs[k];
    bool last = k + 1 == segs.size();
    if (s == ".") {
      // A path that ends in a dot segment names a folder, so an empty segment is added for the
      // closing slash: "/a/b/.." becomes "/a/".
      if (last) out.emplace_back();
    } else if (s == "..") {
      // With nothing left to take off, ".." has no effect: "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(s);
    }
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += "/";
    result += out[k];
  }
  return result;
}

// Other schemes give -1, which equals no real port, yet two URLs of the same such scheme without
// ports still compare equal.
int default_port(const std::string& scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : -1; }

}  // namespace

std::string resolve_url(const std::string& base, const std::string& reference) {
  // A reference with its own scheme and host needs no base and comes back unchanged, dot segments
  // included.
  if (split_url(reference).valid) return reference;
  UrlParts b = split_url(base);
  if (!b.valid) return reference;
  std::string origin = b.scheme + "://" + b.netloc();
  // "//h2/x" names its own host and takes just the scheme from the base.
  if (reference.rfind("//", 0) == 0) return b.scheme + ":" + reference;
  std::string ref_path = reference, ref_query;
  auto q = reference.find('?');
  if (q != std::string::npos) {
    ref_path = reference.substr(0, q);
    ref_query = reference.substr(q);
  }
  if (ref_path.empty()) {
    return origin + (b.path.empty() ? "/" : b.path) + (q != std::string::npos ? ref_query : (b.query.empty() ? "" : "?" + b.query));
  }
  std::string merged;
  if (ref_path[0] == '/') {
    merged = ref_path;
  } else {
    // Keeps the base path up to its last slash: "/a/b" gives "/a/", so the reference "c" becomes
    // "/a/c".
    std::string dir = b.path.empty() ? "/" : b.path.substr(0, b.path.rfind('/') + 1);
    merged = dir + ref_path;
  }
  // The query is joined after the dot segments are gone, so a "../" inside it stays as written.
  return origin + remove_dot_segments(merged) + ref_query;
}

bool url_has_prefix(const std::string& url, const std::string& prefix) {
  UrlParts u = split_url(url), p = split_url(prefix);
  if (!u.valid || !p.valid) return false;
  if (u.scheme != p.scheme || u.host != p.host) return false;
  if (u.port.value_or(default_port(u.scheme)) != p.port.value_or(default_port(p.scheme))) return false;
  std::string upath = u.path.empty() ? "/" : u.path, ppath = p.path.empty() ? "/" : p.path;
  return upath.rfind(ppath, 0) == 0;
}

std::string strip_url_query(std::string_view url) {
  // Without either sign cut is npos, and the whole URL is returned.
  auto cut = url.find_first_of("?#");
  return std::string(url.substr(0, cut));
}

namespace {

// Some names must match whole because as fragments they would hit too much: "sig" is also in
// "design". The fragments below catch families of names, such as "client_secret". Case does not
// matter.
bool secret_key(const std::string& key) {
  std::string k = lower(key);
  static const char* exact[] = {"upload_credentials", "signature", "x-amz-signature", "policy",
                                "authorization", "authorization_token", "credentials", "credential",
                                "x-amz-credential", "sas", "sig", "private_key", "account_key", "auth_token",
                                "key_id", "application_key", "access_key", "access_key_id"};
  for (const char* e : exact)
    if (k == e) return true;
  for (const char* part : {"secret", "password", "token", "signature"})
    if (k.find(part) != std::string::npos) return true;
  return false;
}

// Masks the query of every URL inside `text`.
std::string mask_urls_in_text(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t http = text.find("http", i);
    if (http == std::string_view::npos) break;
    size_t scheme_end = text.find("://", http);
    // "://" must follow "http" directly or after one "s". Otherwise the word is copied as plain
    // text and the search goes on behind it.
    bool is_url = scheme_end != std::string_view::npos &&
                  (scheme_end == http + 4 || (scheme_end == http + 5 && text[http + 4] == 's'));
    if (!is_url) {
      out.append(text.substr(i, http + 4 - i));
      i = http + 4;
      continue;
    }
    size_t end = scheme_end + 3;
    // Quotes and angle brackets end a URL as blanks do, so one inside JSON or markup does not
    // swallow the text after it.
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
           text[end] != '\'' && text[end] != '<' && text[end] != '>')
      ++end;
    std::string_view url = text.substr(http, end - http);
    out.append(text.substr(i, http - i));
    auto q = url.find('?');
    if (q == std::string_view::npos) {
      out.append(url);
    } else {
      out.append(url.substr(0, q));
      out.append("?***");
    }
    i = end;
  }
  if (i < text.size()) out.append(text.substr(i));
  return out;
}

}  // namespace

// Returns a masked copy and goes down through objects and arrays, leaving the argument as it was.
nlohmann::json mask_secrets(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // A secret name hides its whole value, even an object or array, without looking inside. Null
      // and booleans stay visible, as they tell at most whether something is set.
      if (secret_key(it.key()) && !it.value().is_null() && !it.value().is_boolean())
        out[it.key()] = "***";
      else
        out[it.key()] = mask_secrets(it.value());
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(mask_secrets(item));
    return out;
  }
  // A string under a harmless name can still hold a signed URL, so its queries are masked as well.
  if (value.is_string()) return mask_urls_in_text(value.get_ref<const std::string&>());
  return value;
}

std::string mask_secrets_text(std::string_view text) {
  auto parsed = parse_outside_json(text, false);
  // Objects and arrays are masked by key and printed anew, so spacing and key order may differ
  // from the input. A bare JSON string or number takes the plain text way below.
  if (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) return mask_secrets(parsed).dump();
  return mask_urls_in_text(text);
}

std::string format_headers_masked(const HttpHeaders& headers) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!first) out += ", ";
    first = false;
    // The || tests bind tighter than ?:, so a match of any of the three hides the value.
    std::string shown = secret_key(k) || iequals(k, "x-amz-security-token") || iequals(k, "cookie") ? "***" : v;
    out += fmt::format("'{}': '{}'", k, shown);
  }
  return out + "}";
}

// Replaces the handle of the calling thread alone. If curl_easy_init fails here, the slot holds
// null and the thread's next request throws in thread_handle.
void forget_thread_connections() {
  // The old handle is dropped without curl_easy_cleanup: that could send on
  // sockets the parent still uses.
  thread_handle_slot().curl = curl_easy_init();
}

}  // namespace tsg::utils
