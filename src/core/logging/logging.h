// Logging front end and the per-process side of the logging pipeline.
//
// Loggers are named per module (`get_logger("config")`). A record goes to the
// process's installed sinks. Until a process sets up its logging, the root
// holds one sink that writes to standard error in the gateway's line format.
//
// Pipeline: the supervisor creates one LogQueue. Every child inherits its write
// end and calls setup_worker_logging() before its entry runs: from then on its
// records go to its standard error and onto the queue. The log-listener process
// (app/log_listener.h) holds the read end and owns every log file. At its end
// a process calls close_logging_queue_handler() (or holds a ProcessLogging /
// ClosingLoggingQueueHandler scope): its records are flushed into the queue, or
// the process kills itself when that does not finish within the time-out.
//
// Every message is masked before it reaches any sink: URLs lose their query
// part, and token, credential and signature values are replaced by "***"
// (mask_log_secrets). Thread-safe unless stated otherwise.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsg {
class Config;
}

namespace tsg::logging {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(Level level);
// "DEBUG", "INFO", ... (also "WARN", "FATAL"); absent for anything else.
std::optional<Level> level_from_name(std::string_view name);

inline constexpr const char* LOGGING_FORMAT =
    "[%(asctime)s]:%(levelname)s:%(worker_name)s:%(process)d:%(thread)d:%(name)s:%(message)s";
inline constexpr const char* LOGGING_DATE_FORMAT = "%Y-%m-%dT%H:%M:%S.uuu%z";

// Queue capacity of one process's queue handler (records waiting to be sent).
inline constexpr std::size_t LOG_QUEUE_MAXSIZE = 100000;
// Size limit of "errors.log", "process_monitor.log" and the per-process files.
inline constexpr std::int64_t LOG_FILE_MAX_BYTES = 104857600;

using Clock = std::chrono::system_clock;

// One log record. `thread` is the kernel thread id of the thread that made it.
struct Record {
  Clock::time_point created{};
  Level level = Level::INFO;
  std::string name;         // logger name
  std::string message;      // already formatted and masked
  std::string worker_name;  // "main", "init", "logging" or the agent name
  int process = 0;
  long thread = 0;
  bool process_monitor = false;   // made through ProcessMonitorLoggingAdapter
  bool diffed_files_log = false;  // a scan state block (format_diffed_files)

  // Wire form used on the log queue (JSON text). from_wire throws
  // std::invalid_argument on a malformed text.
  std::string to_wire() const;
  static Record from_wire(std::string_view text);
};

// Builds a record stamped with the current time, process, thread and worker.
Record make_record(Level level, std::string_view logger_name, std::string_view message);

// "2026-12-14T16:20:01.042+0100" in local time (LOGGING_DATE_FORMAT).
std::string format_time(Clock::time_point t);
// The record in LOGGING_FORMAT, without a trailing newline (FixedFormatter).
std::string format_record(const Record& record);

// Replaces secrets in a log text: URL queries are dropped ("https://h/p?sig=x"
// becomes "https://h/p"), and the values after Auth-Token / auth_token /
// upload_credentials / signature / password / secret / credential keys become
// "***". Pure; safe to call from any thread.
std::string mask_log_secrets(std::string_view text);

// A destination of records. handle() applies the sink's level and filter, then
// calls write() under the sink's own lock; an exception from write() is
// reported on standard error and never reaches the caller.
class Sink {
 public:
  virtual ~Sink();
  void handle(const Record& record);
  void set_level(Level level) { level_ = level; }
  Level level() const { return level_; }
  // Only records for which `filter` returns true are written.
  void set_filter(std::function<bool(const Record&)> filter) { filter_ = std::move(filter); }
  virtual void flush() {}
  virtual void close() {}

 protected:
  virtual void write(const Record& record) = 0;

 private:
  std::mutex mutex_;
  Level level_ = Level::DEBUG;
  std::function<bool(const Record&)> filter_;
};

// Writes formatted lines to a stdio stream (standard error by default).
class StreamSink : public Sink {
 public:
  explicit StreamSink(std::FILE* stream = stderr) : stream_(stream) {}

 protected:
  void write(const Record& record) override;

 private:
  std::FILE* stream_;
};

// Size-rotated file. Before a line would make the file reach `max_bytes`, the
// file becomes "<path>.1" (older ones shift up to "<path>.<backup_count>",
// the oldest is deleted). max_bytes or backup_count 0: never rotates. The
// parent folder is created. Throws std::system_error when the file cannot be
// opened. With `truncate_diffed`, scan state blocks are cut to 20 lines.
class RotatingFileSink : public Sink {
 public:
  RotatingFileSink(std::string path, std::int64_t max_bytes, int backup_count, bool truncate_diffed = false);
  ~RotatingFileSink() override;
  const std::string& path() const { return path_; }
  void flush() override;
  void close() override;

 protected:
  void write(const Record& record) override;

 private:
  void open();
  void rollover();
  std::string path_;
  std::int64_t max_bytes_;
  int backup_count_;
  bool truncate_diffed_;
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;
};

// Time-rotated file: every `interval` (counted from the file's modification
// time when it exists, else from the creation of the sink) the file is renamed
// to "<path>." + the start of the period as "%Y-%m-%d_%H-%M" (local time),
// files beyond `backup_count` of that form are deleted and a new file begins.
// `now` is the clock (seam for tests). Throws std::system_error when the file
// cannot be opened.
class TimedRotatingFileSink : public Sink {
 public:
  TimedRotatingFileSink(std::string path, std::chrono::seconds interval, int backup_count,
                        bool truncate_diffed = false, std::function<Clock::time_point()> now = {});
  ~TimedRotatingFileSink() override;
  const std::string& path() const { return path_; }
  void flush() override;
  void close() override;
  static constexpr const char* SUFFIX_FORMAT = "%Y-%m-%d_%H-%M";

 protected:
  void write(const Record& record) override;
  // Moves the current file away; subclasses add work after the rename.
  virtual void rotate(const std::string& source, const std::string& dest);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

 private:
  void open();
  void rollover();
  void delete_old_files();
  std::string path_;
  std::chrono::seconds interval_;
  int backup_count_;
  bool truncate_diffed_;
  std::function<Clock::time_point()> now_;
  std::FILE* file_ = nullptr;
  Clock::time_point rollover_at_{};
};

// Cuts a scan state block to its first 20 lines plus "\n\n ... log truncated ...\n\n".
std::string truncate_diffed_files_message(const std::string& message);

// Sinks of the root (every record) or, with `logger_name`, of one logger only
// (besides the root). Adding the same sink twice has no effect.
void add_sink(std::shared_ptr<Sink> sink, const std::string& logger_name = "");
void remove_sink(const std::shared_ptr<Sink>& sink);
// Removes every root sink (closing them) and installs `sinks` instead.
void replace_root_sinks(std::vector<std::shared_ptr<Sink>> sinks);
std::vector<std::shared_ptr<Sink>> root_sinks();

// The lowest level that is recorded (INFO at start).
void set_level(Level level);
Level get_level();

// The worker name stamped on this process's records ("main" at start).
void set_worker_name(const std::string& name);
std::string get_worker_name();

// "[{}]:{}:{}:{}" (local ISO time with microseconds, level, pid, message) on
// standard error: the channel used where the pipeline is not available.
void log_to_stderr(std::string_view message, Level level = Level::INFO);

// Within the scope no record is made at any level (process-wide, nests).
class DisableLogging {
 public:
  DisableLogging();
  ~DisableLogging();
  DisableLogging(const DisableLogging&) = delete;
  DisableLogging& operator=(const DisableLogging&) = delete;
};

// The inter-process log queue: a socketpair(AF_UNIX, SOCK_SEQPACKET), one
// record per message. The supervisor creates it; children inherit write_fd()
// and the listener reads read_fd(). Both descriptors are close-on-exec: the
// process layer passes them on explicitly. Owns its descriptors.
class LogQueue {
 public:
  // Throws std::system_error when the socket pair cannot be made.
  static LogQueue create();
  LogQueue() = default;
  LogQueue(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  LogQueue(LogQueue&& other) noexcept;
  LogQueue& operator=(LogQueue&& other) noexcept;
  LogQueue(const LogQueue&) = delete;
  LogQueue& operator=(const LogQueue&) = delete;
  ~LogQueue();

  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  void close_read();
  void close_write();

  // Puts the end marker without waiting (listener stop); false when the queue
  // is full or closed.
  bool put_end_marker();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Wire helpers shared with the listener.
namespace wire {
// Sends one message without blocking; false on a full or closed queue
// (errno tells which).
bool send_nowait(int fd, std::string_view message);
std::string text_item(std::string_view text);
std::string end_item();
}  // namespace wire

// Settings of a process's logging, taken from the configuration.
struct ProcessLoggingSettings {
  bool debug = false;
  bool use_colors = false;
  double extract_mediainfo_timeout = 0;
  double timeout = 0;
  bool debug_process_logging = false;
  std::string log_folder;  // for "process_monitor/{pid}_{name}.log"
};
// Reads the settings from `config`; calls config.apply_process_settings().
ProcessLoggingSettings process_logging_settings(const Config& config);

// Sets up this process's logging (logging_handlers_configurer): worker name,
// root sinks = standard error + the queue handler on `log_queue_fd` (a
// negative descriptor: standard error only), keeping a ProcessDebugHandler,
// level INFO or DEBUG with `debug`; with `debug` also the settings line on
// standard error and, with `debug_process_logging`, the direct file.
void setup_worker_logging(const Config& config, const std::string& worker_name, int log_queue_fd);
// The same from settings already read (tests, the listener).
void setup_worker_logging(const ProcessLoggingSettings& settings, const std::string& worker_name,
                          int log_queue_fd);

// Closes the queue handlers of the root (see the header comment). With
// `terminate_on_failure`, sends "<pid> stop sending logs", then waits up to
// `timeout` for the queue handler to pass on everything; when it does not,
// writes "Queue join timeout raised, kill process." and kills this process
// (SIGKILL). Then every root sink is closed and removed, and standard error
// gets "Closed logging. Exit process.". Records made afterwards go to
// standard error only.
void close_logging_queue_handler(bool terminate_on_failure = true,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Scope: setup_worker_logging at its start, close_logging_queue_handler at its end.
class ProcessLogging {
 public:
  ProcessLogging(const Config& config, const std::string& worker_name, int log_queue_fd,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ProcessLogging(const ProcessLoggingSettings& settings, const std::string& worker_name, int log_queue_fd,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~ProcessLogging();
  ProcessLogging(const ProcessLogging&) = delete;
  ProcessLogging& operator=(const ProcessLogging&) = delete;

 private:
  std::chrono::milliseconds timeout_;
};

// Scope: at its end, logs the thread list at DEBUG and closes the queue
// handler with `timeout` (the program entries use 5 seconds).
class ClosingLoggingQueueHandler {
 public:
  explicit ClosingLoggingQueueHandler(std::chrono::milliseconds timeout = std::chrono::seconds(10))
      : timeout_(timeout) {}
  ~ClosingLoggingQueueHandler();
  ClosingLoggingQueueHandler(const ClosingLoggingQueueHandler&) = delete;
  ClosingLoggingQueueHandler& operator=(const ClosingLoggingQueueHandler&) = delete;

 private:
  std::chrono::milliseconds timeout_;
};

// Adds a ProcessDebugHandler (size-rotated, 104857600 bytes, 3 kept) on
// `filename` to the root. Throws std::system_error when it cannot be opened.
void debug_process_logging_directly_to_file(const std::string& filename, const std::string& worker_name);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  bool enabled_for(Level level) const;
  void log(Level level, std::string_view message) const;
  // Same, with the record flags of the adapters.
  void log_record(Level level, std::string_view message, bool process_monitor, bool diffed_files_log) const;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::DEBUG)) log(Level::DEBUG, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::INFO)) log(Level::INFO, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::WARNING)) log(Level::WARNING, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::ERROR)) log(Level::ERROR, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::CRITICAL)) log(Level::CRITICAL, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string name_;
};

// The logger of one module; the returned reference lives for the whole process.
const Logger& get_logger(const std::string& name);

// The fmt-style level methods of a logger adapter: `Derived` provides
// `logger()` (whose level decides) and `log(level, message)`.
template <typename Derived>
class FormattingAdapter {
 public:
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const { emit(Level::DEBUG, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const { emit(Level::INFO, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const { emit(Level::WARNING, f, std::forward<Args>(args)...); }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const { emit(Level::ERROR, f, std::forward<Args>(args)...); }

 private:
  template <typename... Args>
  void emit(Level level, fmt::format_string<Args...> f, Args&&... args) const {
    const auto& self = static_cast<const Derived&>(*this);
    if (self.logger().enabled_for(level)) self.log(level, fmt::format(f, std::forward<Args>(args)...));
  }
};

// Marks records for "process_monitor.log" and writes "process_monitor:{pid}:{message}".
class ProcessMonitorLoggingAdapter : public FormattingAdapter<ProcessMonitorLoggingAdapter> {
 public:
  ProcessMonitorLoggingAdapter(const Logger& logger, int pid) : logger_(logger), pid_(pid) {}
  void log(Level level, std::string_view message) const;
  const Logger& logger() const { return logger_; }

 private:
  const Logger& logger_;
  int pid_;
};

// Passes only records with a message made through the process-monitor adapter.
bool process_monitor_log_filter(const Record& record);

// "Process exit. Caught \"<what>\"" at ERROR through the process-monitor
// adapter of `logger` (with the exception type when `log_traceback`); without
// a logger, on standard error at WARNING.
void log_unhandled_exception(const Logger* logger, const std::exception& exception, bool log_traceback = false);

// "Active threads count: N" at DEBUG (with the thread ids when more than one).
void threads_debug_log(const Logger* logger = nullptr);

// The map without every key that contains "url" (the map itself when empty).
// Signed URLs are never logged, so DEBUG keeps them out as well.
nlohmann::json remove_url_fields(const nlohmann::json& map);

// Puts "<elapsed>:<id>:\"<key>\":" in front of each message: the seconds since
// `start_time` with two decimals (0 without one), the file id (or job id) and
// the file key (or job path) with every "%" removed.
class PrefixLoggerAdapter : public FormattingAdapter<PrefixLoggerAdapter> {
 public:
  PrefixLoggerAdapter(const Logger& logger, std::string id, std::string key,
                      std::optional<std::chrono::steady_clock::time_point> start_time = std::nullopt);
  std::string prefix() const;
  void log(Level level, std::string_view message) const;
  const Logger& logger() const { return logger_; }

 private:
  const Logger& logger_;
  std::string id_;
  std::string key_;
  std::optional<std::chrono::steady_clock::time_point> start_time_;
};
// FileLoggerAdapter(logger, file_id, file_key, start_time) and
// JobLoggerAdapter(logger, job_id, job_path, start_time).
using FileLoggerAdapter = PrefixLoggerAdapter;
using JobLoggerAdapter = PrefixLoggerAdapter;

// The lists of a scan state block, each line already rendered (a path from
// the storage root, folders marked; see skipped_file_line and
// growing_file_line).
struct DiffedFiles {
  std::vector<std::string> found_files, growing_files, closed_files, new_files, missing_files, files_to_transcode,
      files_transcoding, files_to_delete, files_to_download, files_download_queue,
      ingested_files_waiting_for_upload, ingested_files_to_upload, files_to_upload, checksuming_files,
      transferring_files, non_scanner_transferring_files, skipped_files;
};
// "diffed_files:\n\n" then, per non-empty list in the fixed order, "<title>(<n>):\n",
// its lines sorted by folder and file name (coloured when `use_colors`) and an
// empty line. Logs the block at `level` through `logger` (when given) with
// the diffed-files flag, so files get at most 20 of its lines; returns it.
std::string format_diffed_files(const Logger* logger, Level level, std::optional<std::size_t> files_count,
                                const DiffedFiles& lists, bool use_colors = false);
// "{} (reason: {}, skipped at: {})".
std::string skipped_file_line(const std::string& full_path, const std::string& reason, const std::string& skipped_at);
// "{path} (Last modified {N} seconds ago)" under an hour, else with the
// modification date; the bare path without a modification time.
std::string growing_file_line(const std::string& file_path, std::optional<Clock::time_point> last_modified,
                              Clock::time_point now = Clock::now());

// Scan trace on standard error: "<parent>:log_scan_result: <action> <name>"
// (and " (dir: True, symlink: False)" for a folder entry).
void log_scan_result(const std::string& action, const std::string& parent_folder, const std::string& name);
void log_scan_result_dir_entry(const std::string& action, const std::string& parent_folder, const std::string& name,
                               bool is_dir, bool is_symlink);

}  // namespace tsg::logging

namespace tsg {
// The module loggers, one shared accessor per logger name: source files call
// these instead of keeping file-local accessors, which would collide when
// several files are compiled as one unit.
#define TSG_NAMED_LOGGER(function, name)                    \
  inline const logging::Logger& function##_log() {          \
    static const auto& logger = logging::get_logger(name);  \
    return logger;                                          \
  }
TSG_NAMED_LOGGER(abort_jobs, "abort_jobs")
TSG_NAMED_LOGGER(agent, "agent")
TSG_NAMED_LOGGER(agent_file_monitor, "agent.file_monitor")
TSG_NAMED_LOGGER(agent_scan_report, "agent.scan_report")
TSG_NAMED_LOGGER(agent_scanner, "agent.scanner")
TSG_NAMED_LOGGER(api, "api")
TSG_NAMED_LOGGER(app, "app")
TSG_NAMED_LOGGER(cache, "cache")
TSG_NAMED_LOGGER(checkpointer, "checkpointer")
TSG_NAMED_LOGGER(config, "config")
TSG_NAMED_LOGGER(data_migrations, "data_migrations")
TSG_NAMED_LOGGER(db, "db")
TSG_NAMED_LOGGER(extract_metadata, "extract_metadata")
TSG_NAMED_LOGGER(ffmpeg, "ffmpeg")
TSG_NAMED_LOGGER(file, "file")
TSG_NAMED_LOGGER(file_set_downloader, "file_set_downloader")
TSG_NAMED_LOGGER(file_set_uploader, "file_set_uploader")
TSG_NAMED_LOGGER(file_worker, "file_worker")
TSG_NAMED_LOGGER(local_backup, "local_backup")
TSG_NAMED_LOGGER(logging, "logging")
TSG_NAMED_LOGGER(lucidlink, "lucidlink")
TSG_NAMED_LOGGER(metadata, "metadata")
TSG_NAMED_LOGGER(process, "process")
TSG_NAMED_LOGGER(profiler, "profiler")
TSG_NAMED_LOGGER(progress_recorder, "progress_recorder")
TSG_NAMED_LOGGER(remote_storage, "remote_storage")
TSG_NAMED_LOGGER(root, "root")
TSG_NAMED_LOGGER(scanner, "scanner")
TSG_NAMED_LOGGER(service, "service")
TSG_NAMED_LOGGER(tasks, "tasks")
TSG_NAMED_LOGGER(tasks_asset, "tasks.asset")
TSG_NAMED_LOGGER(tasks_file, "tasks.file")
TSG_NAMED_LOGGER(tasks_job, "tasks.job")
TSG_NAMED_LOGGER(transcode, "transcode")
TSG_NAMED_LOGGER(transcoding, "transcoding")
TSG_NAMED_LOGGER(transfers, "transfers")
TSG_NAMED_LOGGER(utils, "utils")
TSG_NAMED_LOGGER(utils_media_info, "utils.media_info")
TSG_NAMED_LOGGER(utils_metadata, "utils.metadata")
TSG_NAMED_LOGGER(utils_queue_cursor, "utils.queue_cursor")
TSG_NAMED_LOGGER(utils_transcode, "utils.transcode")
#undef TSG_NAMED_LOGGER
}  // namespace tsg
