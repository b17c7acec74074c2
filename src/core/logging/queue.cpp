// The inter-process log queue: its wire form, the queue handler that feeds
// it from one process, and that process's logging set-up and close.
#include "core/logging/logging.h"
#include "core/logging/logging_internal.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace tsg::logging {

using detail::py_bool;

namespace {

// ------------------------------------------------------------------ queue sink

// The queue handler: records wait in a bounded in-process buffer and a feeder
// thread sends them into the inter-process queue, so a slow listener never
// blocks the thread that logs. Does not own the descriptor.
class QueueSink : public Sink {
 public:
  explicit QueueSink(int fd) : fd_(fd) { feeder_ = std::thread([this] { feed(); }); }
  ~QueueSink() override { stop_feeder(); }

  // Queues a text item (the closing marker); false when full or closed.
  bool put_nowait(std::string message, std::string* error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ || closed_) {
      *error = "log queue is closed";
      return false;
    }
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
    std::unique_lock<std::mutex> lock(mutex_);
    return drained_cv_.wait_for(lock, timeout, [this] { return (buffer_.empty() && in_flight_ == 0) || broken_; });
  }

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
    close_input();
    join(std::chrono::seconds(2));
    stop_feeder();
  }

 protected:
  void write(const Record& record) override {
    std::string error;
    if (!put_nowait(record.to_wire(), &error)) {
      if (error == "log queue is full") {
        log_to_stderr(fmt::format("{}, record dropped: {}", error, format_record(record)), Level::ERROR);
      }
    }
  }

 private:
  enum class Sent { OK, TOO_LARGE, CLOSED };

  void feed() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !buffer_.empty(); });
      if (stop_) return;
      std::string message = std::move(buffer_.front());
      buffer_.pop_front();
      pass_on(lock, message);
      // Drained: say how many records were lost since the last notice.
      if (buffer_.empty() && dropped_ > 0 && !broken_ && !stop_) {
        std::string notice = fmt::format("{} log record{} dropped: too large for the log queue", dropped_,
                                         dropped_ == 1 ? "" : "s");
        dropped_ = 0;
        log_to_stderr(notice, Level::WARNING);
        pass_on(lock, make_record(Level::WARNING, "logging", notice).to_wire());
      }
      drained_cv_.notify_all();
    }
  }

  // Sends one message with `lock` released. A message the queue can never
  // carry is dropped and counted; a closed queue loses everything after it.
  void pass_on(std::unique_lock<std::mutex>& lock, const std::string& message) {
    ++in_flight_;
    lock.unlock();
    Sent sent = send_blocking(message);
    lock.lock();
    --in_flight_;
    if (sent == Sent::TOO_LARGE) {
      ++dropped_;
    } else if (sent == Sent::CLOSED && !stop_) {
      broken_ = true;
      buffer_.clear();
    }
  }

  // Sends one message, waiting for room; CLOSED when the queue is closed or
  // the feeder is stopped.
  Sent send_blocking(const std::string& message) {
    while (true) {
      if (wire::send_nowait(fd_, message)) return Sent::OK;
      int err = errno;
      if (err == EMSGSIZE) return Sent::TOO_LARGE;
      if (err != EAGAIN && err != EWOULDBLOCK && err != ENOBUFS && err != EINTR) {
        log_to_stderr(fmt::format("log queue closed: {}", std::strerror(err)), Level::ERROR);
        return Sent::CLOSED;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return Sent::CLOSED;
      }
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 100);
    }
  }

  int fd_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable drained_cv_;
  std::deque<std::string> buffer_;
  int in_flight_ = 0;
  std::size_t dropped_ = 0;  // records too large for the queue, not yet reported
  bool stop_ = false;
  bool closed_ = false;
  bool broken_ = false;
  std::thread feeder_;
};

// The direct per-process debug file; kept when the root is set up again.
class ProcessDebugHandler : public RotatingFileSink {
 public:
  explicit ProcessDebugHandler(std::string path) : RotatingFileSink(std::move(path), LOG_FILE_MAX_BYTES, 3) {}
};

// The largest encoded record put on the queue. A longer message is cut so
// that the encoded record fits, and ends with TRUNCATED_MARK.
constexpr size_t MAX_WIRE_RECORD = 200 * 1024;
constexpr std::string_view TRUNCATED_MARK = " ... (truncated)";

std::string dump_item(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `size` moved back to the start of a UTF-8 character of `text`.
size_t utf8_boundary(const std::string& text, size_t size) {
  while (size > 0 && size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return size;
}

}  // namespace

// ------------------------------------------------------------------ records

std::string Record::to_wire() const {
  nlohmann::json j;
  j["k"] = "r";
  j["c"] = std::chrono::duration_cast<std::chrono::microseconds>(created.time_since_epoch()).count();
  j["l"] = static_cast<int>(level);
  j["n"] = name;
  j["m"] = message;
  j["w"] = worker_name;
  j["p"] = process;
  j["t"] = thread;
  if (process_monitor) j["pm"] = true;
  if (diffed_files_log) j["df"] = true;
  std::string item = dump_item(j);
  // Escaping can make the encoded message several times longer than the
  // message, so the cut is measured on the encoded record: each round keeps
  // the share of the message that the limit allows.
  size_t keep = std::min(message.size(), MAX_WIRE_RECORD);
  while (item.size() > MAX_WIRE_RECORD) {
    keep = utf8_boundary(message, keep);
    j["m"] = message.substr(0, keep) + std::string(TRUNCATED_MARK);
    item = dump_item(j);
    if (item.size() <= MAX_WIRE_RECORD || keep == 0) break;
    size_t shorter = static_cast<size_t>(static_cast<double>(keep) * MAX_WIRE_RECORD / item.size());
    keep = std::min(shorter, keep - 1);
  }
  return item;
}

Record Record::from_wire(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object() || j.value("k", "") != "r") throw std::invalid_argument("not a log record");
    Record r;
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
    throw std::invalid_argument(std::string("malformed log record: ") + e.what());
  }
}

// ------------------------------------------------------------------ queue

LogQueue LogQueue::create() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot create the log queue");
  }
  // Room for bursts: the kernel buffer is the queue's shared part.
  int size = 4 * 1024 * 1024;
  if (::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  return LogQueue(fds[0], fds[1]);
}

LogQueue::LogQueue(LogQueue&& other) noexcept : read_fd_(other.read_fd_), write_fd_(other.write_fd_) {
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
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = -1;
}

void LogQueue::close_write() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

bool LogQueue::put_end_marker() { return write_fd_ >= 0 && wire::send_nowait(write_fd_, wire::end_item()); }

namespace wire {
bool send_nowait(int fd, std::string_view message) {
  ssize_t n = ::send(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return n == static_cast<ssize_t>(message.size());
}
std::string text_item(std::string_view text) {
  nlohmann::json j;
  j["k"] = "t";
  j["x"] = std::string(text);
  return dump_item(j);
}
std::string end_item() { return R"({"k":"e"})"; }
}  // namespace wire

// ------------------------------------------------------------------ set-up

void setup_worker_logging(const ProcessLoggingSettings& settings, const std::string& worker_name, int log_queue_fd) {
  set_worker_name(worker_name);
  if (settings.debug) {
    std::string line = fmt::format("DEBUG={};USE_COLORS={};EXTRACT_MEDIAINFO_TIMEOUT={}; TIMEOUT={};\n",
                                   py_bool(settings.debug), py_bool(settings.use_colors),
                                   settings.extract_mediainfo_timeout, settings.timeout);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  std::vector<std::shared_ptr<Sink>> sinks;
  sinks.push_back(std::make_shared<StreamSink>(stderr));
  if (log_queue_fd >= 0) sinks.push_back(std::make_shared<QueueSink>(log_queue_fd));
  for (auto& s : root_sinks()) {
    if (std::dynamic_pointer_cast<ProcessDebugHandler>(s)) sinks.push_back(s);
  }
  replace_root_sinks(std::move(sinks));
  set_level(settings.debug ? Level::DEBUG : Level::INFO);
  if (settings.debug_process_logging && !settings.log_folder.empty()) {
    std::string path = (fs::path(settings.log_folder) / "process_monitor" /
                        fmt::format("{}_{}.log", ::getpid(), worker_name))
                           .string();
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
    if (d && d->path() == filename) return;
  }
  (void)worker_name;  // records carry the worker name already
  add_sink(std::make_shared<ProcessDebugHandler>(filename));
}

void close_logging_queue_handler(bool terminate_on_failure, std::chrono::milliseconds timeout) {
  DisableLogging off;
  auto sinks = root_sinks();
  for (auto& s : sinks) {
    auto queue = std::dynamic_pointer_cast<QueueSink>(s);
    if (!queue) continue;
    if (terminate_on_failure) {
      std::string error;
      if (!queue->put_nowait(wire::text_item(fmt::format("{} stop sending logs", ::getpid())), &error)) {
        log_to_stderr(error, Level::ERROR);
      }
      queue->close_input();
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

ProcessLogging::ProcessLogging(const ProcessLoggingSettings& settings, const std::string& worker_name,
                               int log_queue_fd, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  setup_worker_logging(settings, worker_name, log_queue_fd);
}

ProcessLogging::~ProcessLogging() { close_logging_queue_handler(true, timeout_); }

ClosingLoggingQueueHandler::~ClosingLoggingQueueHandler() {
  threads_debug_log(&get_logger("process_monitor"));
  close_logging_queue_handler(true, timeout_);
}
}  // namespace tsg::logging
