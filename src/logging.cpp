/*
 * Filters, masks and formats log records and hands them to a replaceable set of sinks. A Logger
 * checks the global level and the disable counter, masks the text, builds a Record and dispatches
 * it; dispatch copies the sink list under the registry lock, then each sink applies its own level
 * and filter and writes under its own lock. In a worker process one sink turns records into JSON,
 * and a feeder thread sends them through a Unix socket pair to a reader in another process. Call
 * setup_worker_logging before logging through that queue and close_logging_queue_handler at the
 * end, because records still buffered when the feeder stops are lost. log_to_stderr bypasses all
 * of this, so the logging code can report its own failures with it.
 */
#include "logging.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <unordered_map>

#if __has_include("config.h")
#include "config.h"
#include "utils/files.h"
// Without the configuration header the overload of setup_worker_logging that takes plain settings
// still works; process_logging_settings then throws std::logic_error.
#define TSG_LOGGING_HAS_CONFIG 1
#endif

namespace fs = std::filesystem;

namespace tsg::logging {

namespace {

// Atomic, so that the level check made for each log call needs no lock.
std::atomic<int> g_level{static_cast<int>(Level::INFO)};
// A counter rather than a flag, so that DisableLogging scopes may nest or overlap between threads;
// logging resumes when the last one ends.
std::atomic<int> g_disabled{0};

// A function-local static is built on first use, so loggers that run during the static
// initialisation of other files find a ready mutex.
std::mutex& worker_mutex() {
  static std::mutex m;
  return m;
}
// Read and write the returned string only while holding worker_mutex(). It is "main" until
// set_worker_name is called.
std::string& worker_name_storage() {
  static std::string name = "main";
  return name;
}

// Sinks in `root` receive the records of every logger; those in `by_logger` only the records whose
// logger name equals the key. Both containers are guarded by `mutex`.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> root;
  std::map<std::string, std::vector<std::shared_ptr<Sink>>> by_logger;
};

// Starts with one sink on standard error, so records made before any set-up are still shown.
Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: loggers may run during static destruction
    reg->root.push_back(std::make_shared<StreamSink>(stderr));
    return reg;
  }();
  return *r;
}

// Set while this thread is inside a sink, so that a log call made by the sink can be recognised.
thread_local bool t_dispatching = false;

// The kernel's thread id, the same number that /proc/self/task lists, so log lines can be matched
// with the output of threads_debug_log.
long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Sinks run outside the registry lock: a slow write doesn't hold up add_sink or other threads, and
// the copied shared_ptrs keep a sink alive if it is removed in the meantime.
void dispatch(const Record& record) {
  if (t_dispatching) {
    // A sink logged while writing: keep the line, but never recurse.
    std::string line = format_record(record) + "\n";
    // Written directly: going through the sinks again would lock the mutex that Sink::handle
    // already holds on this thread.
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    sinks = reg.root;
    if (!reg.by_logger.empty()) {
      // Names are compared whole, without a hierarchy: a sink added for "a" gets nothing from a
      // logger named "a.b". Root sinks come first, then those of the logger.
      auto it = reg.by_logger.find(record.name);
      if (it != reg.by_logger.end()) sinks.insert(sinks.end(), it->second.begin(), it->second.end());
    }
  }
  t_dispatching = true;
  // Sink::handle catches std::exception, so a failing write neither skips the remaining sinks nor
  // leaves the flag set.
  for (auto& sink : sinks) sink->handle(record);
  t_dispatching = false;
}

// Formats in local time with the thread-safe localtime_r. A result that does not fit the 128-byte
// buffer comes back empty, since strftime then returns 0.
std::string local_strftime(std::time_t secs, const char* format) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buffer[128];
  size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

// Only `text` is lower-cased, so `word` must be given in lower case. A word that would run past
// the end of the text does not match.
bool ieq_at(std::string_view text, size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  }
  return true;
}

// The hyphen counts as part of a word because key names such as "auth-token" contain it.
bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
}

// Quotes, brackets and commas end a URL as well as white space, so that a URL inside JSON or a
// list does not swallow the text behind it.
bool ends_url(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`' || c == ')' || c == ']' || c == '}' || c == ',';
}

// Drops the query (and fragment) of every URL in `text`.
std::string strip_url_queries(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t scheme = text.find("://", i);
    if (scheme == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    // The URL runs from the scheme's start to the first character that ends it.
    size_t end = scheme + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    size_t query = text.find_first_of("?#", scheme + 3);
    out.append(text.substr(i, scheme + 3 - i));
    if (query != std::string_view::npos && query < end) {
      out.append(text.substr(scheme + 3, query - (scheme + 3)));
    } else {
      out.append(text.substr(scheme + 3, end - (scheme + 3)));
    }
    // Continues behind the whole URL, so a second "://" inside a dropped query is not taken for a
    // new URL.
    i = end;
  }
  return out;
}

// Entries must be lower case, see ieq_at. "sig=" carries its own equals sign and is therefore
// handled apart in mask_secret_values.
constexpr std::string_view SECRET_KEYS[] = {
    "auth-token", "auth_token", "authtoken", "upload_credentials", "credential", "signature",
    "password",   "passwd",     "secret",    "authorization",      "api_key",    "apikey",
    "access_token", "refresh_token", "security-token", "security_token", "private_key", "sas_token",
    "x-amz-credential", "account_key", "sig="};

// Length of the value that starts at `pos` (a quoted text, a balanced {...} or
// [...], or a bare word).
size_t value_length(std::string_view text, size_t pos) {
  // Zero tells the caller that there is nothing to mask.
  if (pos >= text.size()) return 0;
  char c = text[pos];
  if (c == '"' || c == '\'') {
    size_t j = pos + 1;
    while (j < text.size() && text[j] != c) {
      // A backslash skips the next character, so an escaped quote does not end the value.
      if (text[j] == '\\') ++j;
      ++j;
    }
    // Counts the closing quote. The minimum covers an unterminated text, where j may stand at or
    // past the end: the value is then the rest of the text.
    return std::min(text.size(), j + 1) - pos;
  }
  if (c == '{' || c == '[') {
    // Curly and square brackets share one depth counter, and brackets inside quotes are ignored:
    // in {"a": ["}"]} the value ends at the last brace.
    int depth = 0;
    char quote = 0;
    size_t j = pos;
    for (; j < text.size(); ++j) {
      char d = text[j];
      if (quote) {
        if (d == '\\') ++j;
        else if (d == quote) quote = 0;
        continue;
      }
      if (d == '"' || d == '\'') quote = d;
      else if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1 - pos;
      }
    }
    // Never balanced, for example because the text was cut: everything up to the end counts as the
    // value.
    return text.size() - pos;
  }
  size_t j = pos;
  // "Bearer xyz" / "Token xyz": the scheme word and its value.
  while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != ',' && text[j] != ';' &&
         text[j] != '&' && text[j] != '}' && text[j] != ']' && text[j] != ')')
    ++j;
  std::string_view word = text.substr(pos, j - pos);
  // Without this step only the scheme word would be masked. For "Bearer abc, next" the word ends
  // at 6 and the token at 10, so the length is 10 and both are hidden.
  if ((word == "Bearer" || word == "Basic" || word == "Token" || word == "bearer") && j < text.size() &&
      text[j] == ' ') {
    size_t k = j + 1;
    while (k < text.size() && !std::isspace(static_cast<unsigned char>(text[k])) && text[k] != ',' && text[k] != ';')
      ++k;
    return k - pos;
  }
  return j - pos;
}

// Scans from left to right; at each position the first key that is followed by a value wins. Key
// and separator stay readable and the value becomes ***: password=abc gives password=***, and
// "auth_token": "xyz" gives "auth_token": "***".
std::string mask_secret_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool matched = false;
    for (auto key : SECRET_KEYS) {
      if (!ieq_at(text, i, key)) continue;
      // A key must not begin in the middle of a word, but "_" and "-" before it are allowed, so
      // my_secret=1 is masked through "secret". "sig=" matches after any character.
      if (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])) && key != "sig=") continue;
      size_t j = i + key.size();
      if (key != "sig=") {
        while (j < text.size() && is_word_char(text[j])) ++j;  // "credentials", "secret_key"
        // Steps over the closing quote of a JSON or Python key, which stands between the name and
        // the colon.
        if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
        while (j < text.size() && text[j] == ' ') ++j;
        // No separator means the word is plain prose, as in "password changed"; the other keys are
        // still tried.
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
        ++j;
        while (j < text.size() && text[j] == ' ') ++j;
      }
      size_t len = value_length(text, j);
      if (len == 0) continue;
      out.append(text.substr(i, j - i));
      char first = text[j];
      // Keeps the quotes around the mask so that the line still reads as quoted text. An
      // unterminated value lacks the closing quote and gets the bare mask.
      if ((first == '"' || first == '\'') && len >= 2 && text[j + len - 1] == first) {
        out.push_back(first);
        out.append("***");
        out.push_back(first);
      } else {
        out.append("***");
      }
      // Resumes behind the value, so its content is neither copied nor searched for further keys.
      i = j + len;
      matched = true;
      break;
    }
    if (!matched) out.push_back(text[i++]);
  }
  return out;
}

// ------------------------------------------------------------------ queue sink

// The queue handler: records wait in a bounded in-process buffer and a feeder
// thread sends them into the inter-process queue, so a slow listener never
// blocks the thread that logs. Does not own the descriptor.
class QueueSink : public Sink {
 public:
  // The thread starts in the constructor body, when all members exist, because feed() uses the
  // mutex, the condition variables and the flags at once.
  explicit QueueSink(int fd) : fd_(fd) { feeder_ = std::thread([this] { feed(); }); }
  ~QueueSink() override { stop_feeder(); }

  // Queues a text item (the closing marker); false when full or closed.
  bool put_nowait(std::string message, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After close_input, or once the connection broke, nothing can be queued any more; there is no
    // way back to the open state.
    if (broken_ || closed_) {
      *error = "log queue is closed";
      return false;
    }
    // Refuses instead of waiting, so the logging thread is never held up by a full buffer.
    if (buffer_.size() >= LOG_QUEUE_MAXSIZE) {
      *error = "log queue is full";
      return false;
    }
    buffer_.push_back(std::move(message));
    cv_.notify_all();
    return true;
  }

  // Accepts no more records.
  void close_input() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }

  // Waits until everything queued so far was passed to the queue (or the
  // queue broke, which loses the rest: nothing more can be done for it).
  bool join(std::chrono::milliseconds timeout) {
    // True also when the queue broke, because waiting longer would not help; false means only that
    // the time ran out.
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_cv_.wait_for(lock, timeout, [this] { return (buffer_.empty() && in_flight_ == 0) || broken_; });
  }

  // Ends the feeder at its next check and drops what is still buffered; call join() first to keep
  // it. May be called repeatedly, and the destructor needs it, since destroying a joinable
  // std::thread terminates the process.
  void stop_feeder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      closed_ = true;
    }
    cv_.notify_all();
    if (feeder_.joinable()) feeder_.join();
  }

  // Replaced or removed: passes on what is queued (briefly), then stops.
  void close() override {
    // The order matters: closing the input first keeps the buffer from refilling during the wait,
    // and stopping the feeder last gives it the chance to send the rest.
    close_input();
    join(std::chrono::seconds(2));
    stop_feeder();
  }

 protected:
  void write(const Record& record) override {
    std::string error;
    if (!put_nowait(record.to_wire(), &error)) {
      // Only a full buffer is reported, with the dropped record in the message. A closed queue is
      // passed over silently, otherwise each later record would produce an error line.
      if (error == "log queue is full") {
        log_to_stderr(fmt::format("{}, record dropped: {}", error, format_record(record)), Level::ERROR);
      }
    }
  }

 private:
  // Holds the lock except while sending, so that other threads can go on queueing during a slow
  // send.
  void feed() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !buffer_.empty(); });
      if (stop_) return;
      std::string message = std::move(buffer_.front());
      buffer_.pop_front();
      // The message has left the buffer but is not sent yet. Without this count join() could
      // report success while the last record is still on its way.
      ++in_flight_;
      lock.unlock();
      bool ok = send_blocking(message);
      lock.lock();
      --in_flight_;
      // A failure caused by stop_ is an ordinary shutdown. Any other failure is final: the rest is
      // dropped and threads waiting in join() are released.
      if (!ok && !stop_) {
        broken_ = true;
        buffer_.clear();
      }
      drained_cv_.notify_all();
    }
  }

  // Sends one message, waiting for room; false when the queue is closed or
  // the feeder is stopped.
  bool send_blocking(const std::string& message) {
    // Must be called without mutex_ held, because it takes the lock itself to look at stop_.
    while (true) {
      if (wire::send_nowait(fd_, message)) return true;
      int err = errno;
      // These errors mean that there is no room yet or that a signal interrupted the call.
      // Anything else, such as EPIPE after the reader has gone, ends the queue for good.
      if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS && err != EINTR) {
        log_to_stderr(fmt::format("log queue closed: {}", std::strerror(err)), Level::ERROR);
        return false;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return false;
      }
      // Waits for room, but at most 100 ms at a time, so that stop_ is noticed soon even if the
      // reader never takes another message.
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
    }
  }

  // Borrowed: it must stay open until the feeder has stopped.
  int fd_;
  // Separate from the mutex of the base class, which Sink::handle holds around write(). With a
  // single mutex for both, put_nowait would deadlock.
  std::mutex mutex_;
  // Wakes the feeder for new messages or a stop; drained_cv_ below wakes threads waiting in
  // join().
  std::condition_variable cv_;
  std::condition_variable drained_cv_;
  std::deque<std::string> buffer_;
  // Messages taken from the buffer whose send has not finished: 0 or 1, as there is one feeder.
  int in_flight_ = 0;
  bool stop_ = false;
  bool closed_ = false;
  bool broken_ = false;
  std::thread feeder_;
};

// The direct per-process debug file; kept when the root is set up again.
class ProcessDebugHandler : public RotatingFileSink {
 public:
  // A type of its own lets set-up code find this sink among the root sinks with a dynamic cast and
  // carry it over. Keeps three rotated files.
  explicit ProcessDebugHandler(std::string path) : RotatingFileSink(std::move(path), LOG_FILE_MAX_BYTES, 3) {}
};

// Limit in bytes for the message text of one record, 204800, applied before JSON escaping.
constexpr size_t MAX_WIRE_MESSAGE = 200 * 1024;

}  // namespace

// ------------------------------------------------------------------ names

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached for numbers that name no level; Record::from_wire casts the received integer without a
  // check.
  return "INFO";
}

// Ignores case and accepts the aliases WARN and FATAL; an unknown name gives nullopt, so the
// caller chooses the default.
std::optional<Level> level_from_name(std::string_view name) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return Level::DEBUG;
  if (upper == "INFO") return Level::INFO;
  if (upper == "WARNING" || upper == "WARN") return Level::WARNING;
  if (upper == "ERROR") return Level::ERROR;
  if (upper == "CRITICAL" || upper == "FATAL") return Level::CRITICAL;
  return std::nullopt;
}

// ------------------------------------------------------------------ records

std::string Record::to_wire() const {
  // One-letter keys keep the messages short. "k" tells the kinds apart: "r" for a record, "t" for
  // a text item and "e" for the end marker. The two flags are sent only when true, and from_wire
  // reads a missing one as false.
  nlohmann::json j;
  j["k"] = "r";
  j["c"] = std::chrono::duration_cast<std::chrono::microseconds>(created.time_since_epoch()).count();
  j["l"] = static_cast<int>(level);
  j["n"] = name;
  std::string_view msg = message;
  if (msg.size() > MAX_WIRE_MESSAGE) msg = msg.substr(0, MAX_WIRE_MESSAGE);
  j["m"] = std::string(msg) + (message.size() > MAX_WIRE_MESSAGE ? " ... (truncated)" : "");
  j["w"] = worker_name;
  j["p"] = process;
  j["t"] = thread;
  if (process_monitor) j["pm"] = true;
  if (diffed_files_log) j["df"] = true;
  // The replace handler substitutes invalid UTF-8 instead of throwing. Cutting the message at a
  // byte count can itself split a character.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Record Record::from_wire(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    // Text items and the end marker are refused here, so a reader has to tell them apart before
    // asking for a record.
    if (!j.is_object() || j.value("k", "") != "r") throw std::invalid_argument("not a log record");
    Record r;
    // Time, level, name and message are required, and at() throws if one is missing; the remaining
    // fields fall back to defaults.
    r.created = Clock::time_point(std::chrono::microseconds(j.at("c").get<std::int64_t>()));
    r.level = static_cast<Level>(j.at("l").get<int>());
    r.name = j.at("n").get<std::string>();
    r.message = j.at("m").get<std::string>();
    r.worker_name = j.value("w", "");
    r.process = j.value("p", 0);
    r.thread = j.value("t", 0L);
    r.process_monitor = j.value("pm", false);
    r.diffed_files_log = j.value("df", false);
    return r;
  } catch (const nlohmann::json::exception& e) {
    // Converts parse, type and missing-key errors so that callers need to catch only
    // std::invalid_argument.
    throw std::invalid_argument(std::string("malformed log record: ") + e.what());
  }
}

Record make_record(Level level, std::string_view logger_name, std::string_view message) {
  Record r;
  r.created = Clock::now();
  r.level = level;
  r.name = std::string(logger_name);
  r.message = std::string(message);
  r.worker_name = get_worker_name();
  // Asked for on each record rather than stored once, so a forked child logs its own process id.
  r.process = static_cast<int>(::getpid());
  r.thread = current_thread_id();
  return r;
}

std::string format_time(Clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, which matters before the epoch: 1 ms before it is second
  // -1, and the remainder of -1 becomes 999 below.
  auto secs = Clock::to_time_t(time_point_cast<Clock::duration>(floor<seconds>(t)));
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  return fmt::format("{}.{:03}{}", local_strftime(secs, "%Y-%m-%dT%H:%M:%S"), ms, local_strftime(secs, "%z"));
}

std::string format_record(const Record& r) {
  return fmt::format("[{}]:{}:{}:{}:{}:{}:{}", format_time(r.created), level_name(r.level), r.worker_name, r.process,
                     r.thread, r.name, r.message);
}

std::string mask_log_secrets(std::string_view text) {
  // URLs are cut before the key search, so parameters in a query are gone altogether, while
  // key-value pairs elsewhere in the text are masked.
  if (text.find("://") == std::string_view::npos) {
    // Fast path: most lines hold neither a URL nor a key-value pair.
    if (text.find_first_of(":=") == std::string_view::npos) return std::string(text);
    return mask_secret_values(text);
  }
  return mask_secret_values(strip_url_queries(text));
}

std::string truncate_diffed_files_message(const std::string& message) {
  size_t pos = 0;
  for (int line = 0; line < 20; ++line) {
    // After the loop pos stands just behind the 20th line break. A message with fewer breaks is
    // returned unchanged.
    pos = message.find('\n', pos);
    if (pos == std::string::npos) return message;
    ++pos;
  }
  // Nothing follows the 20th line break, so the message has exactly 20 lines and nothing to cut.
  if (pos >= message.size()) return message;
  // More than 20 lines: keep the first 20.
  std::string kept = message.substr(0, pos - 1);
  return kept + "\n\n ... log truncated ...\n\n";
}

// ------------------------------------------------------------------ sinks

Sink::~Sink() = default;

void Sink::handle(const Record& record) {
  // Level and filter are checked before the lock is taken, so records this sink ignores cost no
  // waiting.
  if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
  if (filter_ && !filter_(record)) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    write(record);
  } catch (const std::exception& e) {
    // A full disk or similar must not reach the code that merely wanted to log, so the failure is
    // reported on standard error and the record is lost for this sink.
    log_to_stderr(fmt::format("log sink failed: {}", e.what()), Level::ERROR);
  }
}

void StreamSink::write(const Record& record) {
  std::string line = format_record(record);
  line.push_back('\n');
  // Line and line break go out in one call, so that output of other threads on the same stream
  // does not land between them.
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

namespace {
// Shortens a copy, because the same record is passed on to other sinks that may want the full
// text.
std::string line_for_file(const Record& record, bool truncate_diffed) {
  if (truncate_diffed && record.diffed_files_log) {
    Record copy = record;
    copy.message = truncate_diffed_files_message(record.message);
    return format_record(copy) + "\n";
  }
  return format_record(record) + "\n";
}

std::FILE* open_append(const std::string& path) {
  fs::path p(path);
  if (p.has_parent_path()) {
    // The error is ignored on purpose of the next step: if the folder is unusable, fopen fails and
    // its errno is reported.
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
  }
  // "a" makes each write land at the end of the file, and "e" sets close-on-exec so that started
  // programs do not inherit the descriptor.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
  return f;
}
}  // namespace

RotatingFileSink::RotatingFileSink(std::string path, std::int64_t max_bytes, int backup_count, bool truncate_diffed)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), truncate_diffed_(truncate_diffed) {
  open();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

void RotatingFileSink::open() {
  file_ = open_append(path_);
  // The position after opening for append need not be the end until something is written, so it is
  // moved there for ftell to give the existing size.
  std::fseek(file_, 0, SEEK_END);
  size_ = std::ftell(file_);
}

void RotatingFileSink::flush() {
  if (file_) std::fflush(file_);
}

void RotatingFileSink::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void RotatingFileSink::rollover() {
  if (file_) std::fclose(file_);
  // Cleared before open() is called, which can throw; otherwise the destructor would close the
  // same FILE twice.
  file_ = nullptr;
  std::error_code ec;
  // Goes from the oldest down so that no file is overwritten before it has moved. With three
  // backups: .2 to .3 (replacing the oldest), .1 to .2, then the live file to .1.
  for (int i = backup_count_ - 1; i >= 1; --i) {
    std::string src = fmt::format("{}.{}", path_, i);
    if (fs::exists(src, ec)) fs::rename(src, fmt::format("{}.{}", path_, i + 1), ec);
  }
  std::string first = path_ + ".1";
  fs::remove(first, ec);
  fs::rename(path_, first, ec);
  // Measures the size again, so the count is right even if the rename failed and the old file is
  // still in place.
  open();
}

void RotatingFileSink::write(const Record& record) {
  std::string line = line_for_file(record, truncate_diffed_);
  // The file is absent after close() or after a rollover that could not reopen it; a later record
  // simply tries again.
  if (!file_) open();
  // A limit or backup count of 0 turns rotation off. size_ > 0 keeps a line longer than the limit
  // from rotating an empty file. With a limit of 100, a 10-byte line on 90 bytes already rotates.
  if (max_bytes_ > 0 && backup_count_ > 0 && size_ > 0 &&
      size_ + static_cast<std::int64_t>(line.size()) >= max_bytes_) {
    rollover();
  }
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    throw std::system_error(errno, std::generic_category(), "cannot write log file " + path_);
  }
  std::fflush(file_);
  size_ += static_cast<std::int64_t>(line.size());
}

TimedRotatingFileSink::TimedRotatingFileSink(std::string path, std::chrono::seconds interval, int backup_count,
                                             bool truncate_diffed, std::function<Clock::time_point()> now)
    : path_(std::move(path)),
      interval_(interval.count() > 0 ? interval : std::chrono::seconds(60)),
      backup_count_(backup_count),
      truncate_diffed_(truncate_diffed),
      now_(std::move(now)) {
  open();
  struct stat st {};
  Clock::time_point start = this->now();
  // open() has just created a missing file, so the size tells old from new. A file with content
  // counts its interval from its last write: if that was longer ago than the interval, the first
  // record after a restart rotates it.
  if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0) start = Clock::from_time_t(st.st_mtime);
  rollover_at_ = start + interval_;
}

TimedRotatingFileSink::~TimedRotatingFileSink() {
  if (file_) std::fclose(file_);
}

void TimedRotatingFileSink::open() { file_ = open_append(path_); }

void TimedRotatingFileSink::flush() {
  if (file_) std::fflush(file_);
}

void TimedRotatingFileSink::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void TimedRotatingFileSink::rotate(const std::string& source, const std::string& dest) {
  std::error_code ec;
  // A missing source, for example a log deleted from outside, is no error; the next open creates a
  // new file.
  if (fs::exists(source, ec)) fs::rename(source, dest, ec);
}

namespace {
// "%Y-%m-%d_%H-%M", optionally followed by "." and a word.
bool is_rotation_suffix(const std::string& s) {
  // "d" stands for any digit, the other characters for themselves. A name such as app.log.1 does
  // not fit, so files of another origin are not deleted.
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  if (s.size() == shape.size()) return true;
  // A lone "." with nothing behind it is refused; the word may hold letters, digits and
  // underscores.
  if (s[shape.size()] != '.' || s.size() == shape.size() + 1) return false;
  for (size_t i = shape.size() + 1; i < s.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_') return false;
  }
  return true;
}
}  // namespace

void TimedRotatingFileSink::delete_old_files() {
  // Zero or less keeps all rotated files.
  if (backup_count_ <= 0) return;
  fs::path p(path_);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.filename().string() + ".";
  std::vector<std::string> rotated;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        is_rotation_suffix(name.substr(prefix.size()))) {
      rotated.push_back(it->path().string());
    }
  }
  // The fields are zero-padded and run from year to minute, so sorting by name puts the oldest
  // timestamps first.
  std::sort(rotated.begin(), rotated.end());
  if (static_cast<int>(rotated.size()) <= backup_count_) return;
  // Removes the surplus from the front: with 5 files and 3 to keep, indexes 0 and 1 go.
  for (size_t i = 0; i + backup_count_ < rotated.size(); ++i) fs::remove(rotated[i], ec);
}

void TimedRotatingFileSink::rollover() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  auto current = now();
  // The rotated file is named after the start of its period, not after the moment of rotation.
  auto period_start = rollover_at_ - interval_;
  std::string dest = path_ + "." + local_strftime(Clock::to_time_t(period_start), SUFFIX_FORMAT);
  std::error_code ec;
  // A rotated file with the same name, possible since the name ends at the minute, gives way to
  // the new one.
  if (fs::exists(dest, ec)) fs::remove(dest, ec);
  rotate(path_, dest);
  delete_old_files();
  open();
  // Counted from now rather than from the planned time, so a long silence leads to one rotation
  // and not to one per missed interval.
  auto next = current + interval_;
  while (next <= current) next += interval_;
  rollover_at_ = next;
}

void TimedRotatingFileSink::write(const Record& record) {
  std::string line = line_for_file(record, truncate_diffed_);
  // Checked before opening, because rollover() renames the file whether or not it is open and then
  // opens a fresh one.
  if (now() >= rollover_at_) rollover();
  if (!file_) open();
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    throw std::system_error(errno, std::generic_category(), "cannot write log file " + path_);
  }
  std::fflush(file_);
}

// ------------------------------------------------------------------ registry

void add_sink(std::shared_ptr<Sink> sink, const std::string& logger_name) {
  // A null sink is ignored, and adding the same sink object twice to one list has no effect. An
  // empty logger name means the root list.
  if (!sink) return;
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  auto& list = logger_name.empty() ? reg.root : reg.by_logger[logger_name];
  if (std::find(list.begin(), list.end(), sink) == list.end()) list.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.root.erase(std::remove(reg.root.begin(), reg.root.end(), sink), reg.root.end());
  for (auto it = reg.by_logger.begin(); it != reg.by_logger.end();) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), sink), list.end());
    // Drops emptied lists, which restores the quick by_logger.empty() path in dispatch. The sink
    // itself is not closed here.
    it = list.empty() ? reg.by_logger.erase(it) : std::next(it);
  }
}

void replace_root_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  std::vector<std::shared_ptr<Sink>> old;
  {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    old.swap(reg.root);
    reg.root = std::move(sinks);
    // Sinks present in both the old and the new set must survive, so they are taken off the list
    // of those to close.
    for (const auto& s : reg.root) old.erase(std::remove(old.begin(), old.end(), s), old.end());
  }
  // Outside the lock, because closing a queue sink can take about two seconds and other threads
  // need the registry to log meanwhile.
  for (auto& s : old) s->close();
}

std::vector<std::shared_ptr<Sink>> root_sinks() {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.root;
}

void set_level(Level level) { g_level.store(static_cast<int>(level)); }
Level get_level() { return static_cast<Level>(g_level.load()); }

void set_worker_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(worker_mutex());
  worker_name_storage() = name;
}

std::string get_worker_name() {
  std::lock_guard<std::mutex> lock(worker_mutex());
  return worker_name_storage();
}

// Ignores the level setting, the sinks and DisableLogging, and never enters dispatch, so sinks can
// call it while writing. Secrets are masked here too.
void log_to_stderr(std::string_view message, Level level) {
  using namespace std::chrono;
  auto now = Clock::now();
  auto secs = Clock::to_time_t(now);
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string line = fmt::format("[{}.{:06}]:{}:{}:{}\n", local_strftime(secs, "%Y-%m-%dT%H:%M:%S"), us,
                                 level_name(level), ::getpid(), mask_log_secrets(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

DisableLogging::DisableLogging() { g_disabled.fetch_add(1); }
DisableLogging::~DisableLogging() { g_disabled.fetch_sub(1); }

// ------------------------------------------------------------------ queue

LogQueue LogQueue::create() {
  int fds[2];
  // SEQPACKET keeps message boundaries: one send is one record, with no framing needed.
  // Close-on-exec keeps the ends out of programs started later.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create the log queue");
  }
  // Room for bursts: the kernel buffer is the queue's shared part.
  int size = 4 * 1024 * 1024;
  // The FORCE variant may exceed the system limit but needs privileges; without them the plain
  // option asks for the same size and the kernel caps it.
  if (::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return LogQueue(fds[0], fds[1]);
}

LogQueue::LogQueue(LogQueue&& other) noexcept : read_fd_(other.read_fd_), write_fd_(other.write_fd_) {
  // -1 marks an end as not owned, so the moved-from object closes nothing.
  other.read_fd_ = other.write_fd_ = -1;
}

LogQueue& LogQueue::operator=(LogQueue&& other) noexcept {
  if (this != &other) {
    close_read();
    close_write();
    read_fd_ = other.read_fd_;
    write_fd_ = other.write_fd_;
    other.read_fd_ = other.write_fd_ = -1;
  }
  return *this;
}

LogQueue::~LogQueue() {
  close_read();
  close_write();
}

void LogQueue::close_read() {
  // Sets the descriptor to -1 afterwards, which makes a second call harmless; a repeated close
  // could hit a descriptor reused by someone else.
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
}

void LogQueue::close_write() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

// A single attempt without waiting: false when the write end is closed or there is no room at the
// moment.
bool LogQueue::put_end_marker() { return write_fd_ >= 0 && wire::send_nowait(write_fd_, wire::end_item()); }

namespace wire {
bool send_nowait(int fd, std::string_view message) {
  // MSG_NOSIGNAL turns a vanished reader into an EPIPE error instead of a SIGPIPE that would end
  // the process. Callers read errno after a false result.
  ssize_t n = ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(message.size());
}
std::string text_item(std::string_view text) {
  nlohmann::json j;
  j["k"] = "t";
  j["x"] = std::string(text);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string end_item() { return R"({"k":"e"})"; }
}  // namespace wire

// ------------------------------------------------------------------ set-up

ProcessLoggingSettings process_logging_settings(const Config& config) {
#ifdef TSG_LOGGING_HAS_CONFIG
  config.apply_process_settings();
  ProcessLoggingSettings s;
  s.debug = config.debug;
  s.use_colors = config.use_colors;
  // An absent time-out is shown as 0.
  s.extract_mediainfo_timeout = static_cast<double>(Config::EXTRACT_MEDIAINFO_TIMEOUT.value_or(0));
  s.timeout = static_cast<double>(Config::TIMEOUT);
  s.debug_process_logging = config.debug_process_logging;
  s.log_folder = utils::get_default_log_location(config.is_edge_transcoder_binary);
  return s;
#else
  (void)config;
  throw std::logic_error("the configuration module is not built in");
#endif
}

void setup_worker_logging(const Config& config, const std::string& worker_name, int log_queue_fd) {
  setup_worker_logging(process_logging_settings(config), worker_name, log_queue_fd);
}

namespace {
std::string py_bool(bool b) { return b ? "True" : "False"; }
}  // namespace

void setup_worker_logging(const ProcessLoggingSettings& settings, const std::string& worker_name, int log_queue_fd) {
  // Set first, so that records made during the rest of the set-up carry the new name.
  set_worker_name(worker_name);
  if (settings.debug) {
    std::string line = fmt::format("DEBUG={};USE_COLORS={};EXTRACT_MEDIAINFO_TIMEOUT={}; TIMEOUT={};\n",
                                   py_bool(settings.debug), py_bool(settings.use_colors),
                                   settings.extract_mediainfo_timeout, settings.timeout);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::vector<std::shared_ptr<Sink>> sinks;
  sinks.push_back(std::make_shared<StreamSink>(stderr));
  // A negative descriptor means no queue: the process then logs to standard error and its debug
  // file only.
  if (log_queue_fd >= 0) sinks.push_back(std::make_shared<QueueSink>(log_queue_fd));
  for (auto& s : root_sinks()) {
    // Debug files already in use go into the new list, otherwise replace_root_sinks would close
    // them.
    if (std::dynamic_pointer_cast<ProcessDebugHandler>(s)) sinks.push_back(s);
  }
  replace_root_sinks(std::move(sinks));
  set_level(settings.debug ? Level::DEBUG : Level::INFO);
  if (settings.debug_process_logging && !settings.log_folder.empty()) {
    std::string path = (fs::path(settings.log_folder) / "process_monitor" /
                        fmt::format("{}_{}.log", ::getpid(), worker_name))
                           .string();
    // The debug file is an extra: if it can't be opened, the worker continues with the sinks set
    // above.
    try {
      debug_process_logging_directly_to_file(path, worker_name);
    } catch (const std::exception&) {
      std::printf("%d:%s:Failed to init process log handler\n", static_cast<int>(::getpid()), worker_name.c_str());
      std::fflush(stdout);
    }
  }
}

void debug_process_logging_directly_to_file(const std::string& filename, const std::string& worker_name) {
  for (auto& s : root_sinks()) {
    auto d = std::dynamic_pointer_cast<ProcessDebugHandler>(s);
    // A repeated set-up with the same path must not open the file twice, or each record would
    // appear in it twice.
    if (d && d->path() == filename) return;
  }
  (void)worker_name;  // records carry the worker name already
  add_sink(std::make_shared<ProcessDebugHandler>(filename));
}

void close_logging_queue_handler(bool terminate_on_failure, std::chrono::milliseconds timeout) {
  // Holds back new records in the whole process, so the buffer can run empty; log_to_stderr still
  // works.
  DisableLogging off;
  auto sinks = root_sinks();
  for (auto& s : sinks) {
    auto queue = std::dynamic_pointer_cast<QueueSink>(s);
    if (!queue) continue;
    if (terminate_on_failure) {
      std::string error;
      // Goes through the same buffer as the records and so arrives behind them. If it can't be
      // queued, the shutdown carries on regardless.
      if (!queue->put_nowait(wire::text_item(fmt::format("{} stop sending logs", ::getpid())), &error)) {
        log_to_stderr(error, Level::ERROR);
      }
      queue->close_input();
      // A reader that takes nothing would block the exit forever. After the time-out the process
      // is killed, without running destructors or exit handlers.
      if (!queue->join(timeout)) {
        log_to_stderr("Queue join timeout raised, kill process.", Level::ERROR);
        std::fflush(stderr);
        ::kill(::getpid(), SIGKILL);
        ::_exit(137);  // not reached
      }
      log_to_stderr("Logging queue joined.", Level::INFO);
    }
    queue->stop_feeder();
  }
  // Records made from now on still reach standard error.
  replace_root_sinks({std::make_shared<StreamSink>(stderr)});
  log_to_stderr("Closed logging. Exit process.", Level::INFO);
}

ProcessLogging::ProcessLogging(const Config& config, const std::string& worker_name, int log_queue_fd,
                               std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  setup_worker_logging(config, worker_name, log_queue_fd);
}

ProcessLogging::ProcessLogging(const ProcessLoggingSettings& settings, const std::string& worker_name,
                               int log_queue_fd, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  setup_worker_logging(settings, worker_name, log_queue_fd);
}

// Blocks for up to the time-out and may kill the process, see close_logging_queue_handler.
ProcessLogging::~ProcessLogging() { close_logging_queue_handler(true, timeout_); }

ClosingLoggingQueueHandler::~ClosingLoggingQueueHandler() {
  // Must come before the closing call, after which the queue no longer carries the list of
  // threads.
  threads_debug_log(&get_logger("process_monitor"));
  close_logging_queue_handler(true, timeout_);
}

// ------------------------------------------------------------------ loggers

bool Logger::enabled_for(Level level) const {
  return g_disabled.load(std::memory_order_relaxed) == 0 && static_cast<int>(level) >= g_level.load();
}

void Logger::log(Level level, std::string_view message) const { log_record(level, message, false, false); }

void Logger::log_record(Level level, std::string_view message, bool process_monitor, bool diffed_files_log) const {
  // Checked first, so a suppressed message costs neither masking nor a record.
  if (!enabled_for(level)) return;
  // Masking happens before the record exists, so no sink, file or queue receives the raw message
  // from here.
  Record r = make_record(level, name_, mask_log_secrets(message));
  r.process_monitor = process_monitor;
  r.diffed_files_log = diffed_files_log;
  dispatch(r);
}

const Logger& get_logger(const std::string& name) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  std::lock_guard<std::mutex> lock(mutex);
  // Loggers are created on first use and not removed, so callers may keep the reference.
  auto& slot = loggers[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

void ProcessMonitorLoggingAdapter::log(Level level, std::string_view message) const {
  // The flag set here is what process_monitor_log_filter tests, which lets a sink pick out these
  // records.
  logger_.log_record(level, fmt::format("process_monitor:{}:{}", pid_, message), true, false);
}

bool process_monitor_log_filter(const Record& record) { return record.process_monitor && !record.message.empty(); }

void log_unhandled_exception(const Logger* logger, const std::exception& exception, bool log_traceback) {
  std::string message = fmt::format("Process exit. Caught \"{}\"", exception.what());
  // Adds the dynamic type of the exception in the form the compiler's runtime gives it, not a call
  // stack.
  if (log_traceback) message += fmt::format(" ({})", typeid(exception).name());
  if (logger) {
    ProcessMonitorLoggingAdapter(*logger, static_cast<int>(::getpid())).log(Level::ERROR, message);
  } else {
    log_to_stderr(message, Level::WARNING);
  }
}

namespace {
std::string thread_name(const std::string& tid) {
  // A thread may end between listing and reading; the file is then missing and the name stays
  // empty.
  std::ifstream in("/proc/self/task/" + tid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}
}  // namespace

void threads_debug_log(const Logger* logger) {
  std::vector<std::string> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Active threads count: {}", tids.size()));
  if (tids.size() > 1) {
    // On Linux the main thread's id equals the process id.
    std::string main_tid = std::to_string(::getpid());
    lines.push_back(fmt::format("Thread(main) {}:{}", main_tid, thread_name(main_tid)));
    for (const auto& tid : tids) {
      if (tid != main_tid) lines.push_back(fmt::format("Thread {}:{}:{}:{}", tid, thread_name(tid), "True", "False"));
    }
  }
  for (const auto& line : lines) {
    if (logger) {
      if (logger->enabled_for(Level::DEBUG))
        ProcessMonitorLoggingAdapter(*logger, static_cast<int>(::getpid())).log(Level::DEBUG, line);
    } else {
      log_to_stderr(line, Level::DEBUG);
    }
  }
}

nlohmann::json remove_url_fields(const nlohmann::json& map) {
  if (!map.is_object() || map.empty()) return map;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Tests for lower-case "url" anywhere in a top-level key; nested values are copied as they
    // are. Anything but a non-empty object is returned unchanged above.
    if (it.key().find("url") == std::string::npos) out[it.key()] = it.value();
  }
  return out;
}

// ------------------------------------------------------------------ adapters and blocks

PrefixLoggerAdapter::PrefixLoggerAdapter(const Logger& logger, std::string id, std::string key,
                                         std::optional<std::chrono::steady_clock::time_point> start_time)
    : logger_(logger), id_(std::move(id)), key_(std::move(key)), start_time_(start_time) {
  key_.erase(std::remove(key_.begin(), key_.end(), '%'), key_.end());
}

std::string PrefixLoggerAdapter::prefix() const {
  // Stays 0 without a start time. With 12.5 s elapsed, id 42 and key a/b the prefix is
  // 12.50:42:"a/b":.
  double elapsed = 0;
  if (start_time_) elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start_time_).count();
  return fmt::format("{:.2f}:{}:\"{}\":", elapsed, id_, key_);
}

void PrefixLoggerAdapter::log(Level level, std::string_view message) const {
  logger_.log(level, prefix() + std::string(message));
}

namespace {
constexpr const char* COLOR_BRIGHT_BLUE = "\033[94m";
constexpr const char* COLOR_GREEN = "\033[32m";
constexpr const char* COLOR_RED = "\033[31m";
constexpr const char* COLOR_MAGENTA = "\033[35m";
constexpr const char* COLOR_RESET = "\033[0m";

struct DiffedList {
  // Pointer to a member of DiffedFiles, so that one loop can treat all lists alike.
  std::vector<std::string> DiffedFiles::*list;
  const char* title;
  const char* color;
};

// The order of the entries is the order of the sections in the output; a new list in DiffedFiles
// appears only once it is added here.
const DiffedList DIFFED_LISTS[] = {
    {&DiffedFiles::found_files, "Found files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::growing_files, "Growing files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::closed_files, "Files closed", COLOR_GREEN},
    {&DiffedFiles::new_files, "Scanner will handle", COLOR_GREEN},
    {&DiffedFiles::missing_files, "Missing files", COLOR_RED},
    {&DiffedFiles::files_to_transcode, "Files waiting for transcode", COLOR_MAGENTA},
    {&DiffedFiles::files_transcoding, "Files transcoding", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::files_to_delete, "Deleting files", COLOR_RED},
    {&DiffedFiles::files_to_download, "Downloading filesets", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::files_download_queue, "Download queue", COLOR_MAGENTA},
    {&DiffedFiles::ingested_files_waiting_for_upload, "Files waiting for upload", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::ingested_files_to_upload, "Uploading files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::files_to_upload, "Uploading filesets", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::checksuming_files, "Calculate checksum for files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::transferring_files, "Transferring files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::non_scanner_transferring_files, "Transferring files(upload/download/move/delete)",
     COLOR_BRIGHT_BLUE},
    {&DiffedFiles::skipped_files, "Skipped files", COLOR_RED},
};

std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  // Trailing slashes are removed first so that a folder sorts by its own name: /a/b/ gives /a and
  // b. A path without a slash has an empty folder.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}
}  // namespace

std::string format_diffed_files(const Logger* logger, Level level, std::optional<std::size_t> files_count,
                                const DiffedFiles& lists, bool use_colors) {
  std::string text = "diffed_files:\n\n";
  for (const auto& entry : DIFFED_LISTS) {
    std::vector<std::string> lines = lists.*(entry.list);
    if (lines.empty()) continue;
    // Comparing the folder before the name keeps files of one folder together: a/z comes before
    // a/b/c, because folder "a" sorts before "a/b".
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return folder_and_name(a) < folder_and_name(b);
    });
    // A given files_count replaces the number of lines in the title of each section.
    text += fmt::format("{}({}):\n", entry.title, files_count ? *files_count : lines.size());
    for (const auto& line : lines) {
      text += use_colors ? fmt::format("{}{}{}\n", entry.color, line, COLOR_RESET) : line + "\n";
    }
    text += "\n";
  }
  // The last flag marks the record so that file sinks set to truncate keep only its first 20
  // lines; the caller gets the full text. Without a logger the text is only returned.
  if (logger) logger->log_record(level, text, false, true);
  return text;
}

std::string skipped_file_line(const std::string& full_path, const std::string& reason, const std::string& skipped_at) {
  return fmt::format("{} (reason: {}, skipped at: {})", full_path, reason, skipped_at);
}

std::string growing_file_line(const std::string& file_path, std::optional<Clock::time_point> last_modified,
                              Clock::time_point now) {
  if (!last_modified) return file_path;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_modified).count();
  std::string when;
  // Under an hour the age is shown, up to "3599 seconds ago"; from 3600 seconds on, the local date
  // and time.
  if (seconds < 3600) {
    when = fmt::format("{} seconds ago", seconds);
  } else {
    auto t = Clock::to_time_t(*last_modified);
    when = local_strftime(t, "%Y-%m-%d %H:%M:%S");
  }
  return fmt::format("{} (Last modified {})", file_path, when);
}

// Goes straight to standard error, independent of the level and the sinks.
void log_scan_result(const std::string& action, const std::string& parent_folder, const std::string& name) {
  std::string line = fmt::format("{}:log_scan_result: {} {}\n", parent_folder, action, name);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_scan_result_dir_entry(const std::string& action, const std::string& parent_folder, const std::string& name,
                               bool is_dir, bool is_symlink) {
  std::string line = fmt::format("{}:log_scan_result: {} {} (dir: {}, symlink: {})\n", parent_folder, action, name,
                                 py_bool(is_dir), py_bool(is_symlink));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tsg::logging
