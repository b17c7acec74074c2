/*
 * Turns the stream of records arriving on one descriptor into log files, cloud uploads and a
 * periodic report. The supervisor calls logging_listener_start; the child it starts enters
 * run_log_listener_entry, which builds the settings and the cloud client and hands both to
 * listener_process. That loop masks a record, gives it to the report and then to the file sinks.
 * The report's sender and the upload of a rotated file run on background threads with their own
 * copies and clear a shared atomic flag when done, so a slow network does not stop the reading. At
 * start the previous storage log is dealt with before its handler is built, and at the end the
 * last report goes out before the sinks close.
 */
#include "app/log_listener.h"

#include "core/exceptions.h"
#include "platform/child_entry.h"
#include "core/text.h"
#include "core/files.h"
#include "platform/http.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace fs = std::filesystem;

namespace tsg::utils {

using logging::Clock;
using logging::Level;
using logging::Record;

namespace {


// One mutex guards both seams below. They are function-local statics, built at first use, so they
// also work when called during the start-up of static objects.
std::mutex& seam_mutex() {
  static std::mutex m;
  return m;
}
LogCloudFactory& cloud_factory() {
  static LogCloudFactory f;
  return f;
}
UploadTransport& upload_transport() {
  static UploadTransport t;
  return t;
}

// Copies the transport under the lock and calls it after the lock is released, so a long transfer
// blocks neither a setter nor a request from another thread.
HttpResponse transport_perform(const HttpRequest& request) {
  UploadTransport t;
  {
    std::lock_guard<std::mutex> lock(seam_mutex());
    t = upload_transport();
  }
  return t ? t(request) : perform(request);
}

// Uses localtime_r because the loop and the upload threads can format times at once, and localtime
// shares one buffer. A text that does not fit in 64 bytes makes strftime return 0, which gives an
// empty string.
std::string local_time_text(Clock::time_point t, const char* format) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buffer[64];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, format, &tm));
}

std::string stack_free_what(const std::exception& e) { return logging::mask_log_secrets(e.what()); }

// Masks the text itself, so callers can pass it raw, and writes the line with its newline in one
// call so that lines from several threads do not mix.
void stderr_line(const std::string& text) {
  std::string line = logging::mask_log_secrets(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The listener's own records reach its files (not the report).
class ForwardSink : public logging::Sink {
 public:
  explicit ForwardSink(std::vector<std::shared_ptr<logging::Sink>> targets) : targets_(std::move(targets)) {}

 protected:
  void write(const Record& record) override {
    for (auto& t : targets_) t->handle(record);
  }

 private:
  // A copy of the list made at construction: sinks added to the listener's handlers later are not
  // seen here, so this sink is installed after all of them are built.
  std::vector<std::shared_ptr<logging::Sink>> targets_;
};

bool is_permission_error(int e) { return e == EACCES || e == EPERM || e == EROFS; }
bool is_missing_path_error(int e) { return e == ENOENT || e == ENOTDIR; }

// Makes the log folder (and its parents) when missing.
bool make_log_folder(const std::string& folder) {
  // A folder that cannot be made gives false instead of an exception, so the listener can fall
  // back to another folder.
  try {
    makedirs(folder, LOG_FOLDER_MODE);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Has a side effect: the folder is made first, since the two tests after it need it to exist.
bool folder_writable(const std::string& folder) {
  std::error_code ec;
  return make_log_folder(folder) && fs::is_directory(folder, ec) && ::access(folder.c_str(), W_OK) == 0;
}

}  // namespace

// An empty factory brings back the default choice made in run_log_listener_entry.
void set_log_cloud_factory(LogCloudFactory factory) {
  std::lock_guard<std::mutex> lock(seam_mutex());
  cloud_factory() = std::move(factory);
}

// An empty transport brings back perform.
void set_log_upload_transport(UploadTransport transport) {
  std::lock_guard<std::mutex> lock(seam_mutex());
  upload_transport() = std::move(transport);
}

// ---------------------------------------------------------------- settings

ListenerSettings ListenerSettings::from_config(const nlohmann::json& config,
                                               const std::optional<std::string>& log_folder) {
  ListenerSettings s;
  // A missing key or a value of another type gives an empty string, so a wrong entry in the
  // configuration does not throw.
  auto text = [&](const char* key) {
    return config.contains(key) && config[key].is_string() ? config[key].get<std::string>() : std::string();
  };
  // Takes any JSON number, so a fraction is cut: 2.9 becomes 2. Text such as "15" is not a number
  // and gives the fallback.
  auto integer = [&](const char* key, std::int64_t fallback) {
    return config.contains(key) && config[key].is_number() ? config[key].get<std::int64_t>() : fallback;
  };
  s.debug = config.contains("debug") && config["debug"].is_boolean() && config["debug"].get<bool>();
  s.storage_id = text("storage_id");
  s.transcoder_id = text("transcoder_id");
  s.log_filename = text("log_filename");
  s.log_max_bytes = integer("log_max_bytes", 0);
  s.log_backup_count = static_cast<int>(integer("log_backup_count", 0));
  // The default depends on debug, which must be read before this line: 12 backups with it, 3
  // without.
  s.app_log_backup_count = static_cast<int>(integer("app_log_backup_count", s.debug ? 12 : 3));
  s.app_log_rotation_interval_min = static_cast<int>(integer("app_log_rotation_interval_min", 15));
  s.timeout = static_cast<long>(integer("timeout", 60));
  const bool edge = config.contains("is_edge_transcoder_binary") && config["is_edge_transcoder_binary"].is_boolean() &&
                    config["is_edge_transcoder_binary"].get<bool>();
  // An override that is present wins even when it is an empty string.
  s.log_folder = log_folder ? *log_folder : get_default_log_location(edge);
  return s;
}

// ---------------------------------------------------------------- report

StorageReport::StorageReport(std::shared_ptr<LogCloud> cloud, std::string storage_id,
                             std::function<Clock::time_point()> now)
    : cloud_(std::move(cloud)),
      storage_id_(std::move(storage_id)),
      now_(std::move(now)),
      sending_(std::make_shared<std::atomic<bool>>(false)) {}

// Destroying a std::thread that is still joinable ends the process, so the sender is joined first.
StorageReport::~StorageReport() { wait_idle(); }

void StorageReport::wait_idle() {
  if (sender_.joinable()) sender_.join();
}

void StorageReport::insert_new_log_line(const Record& record) {
  std::string line = cut_to_chars(logging::format_record(record), REPORT_LINE_MAX_CHARS);
  // An error line goes into both buffers. It is copied here because the general buffer takes the
  // original by move just below.
  if (record.level >= Level::ERROR) {
    error_log_lines_.push_back(line);
    while (error_log_lines_.size() > REPORT_ERROR_LOG_LINES) error_log_lines_.pop_front();
  }
  log_lines_.push_back(std::move(line));
  while (log_lines_.size() > REPORT_LOG_LINES) log_lines_.pop_front();
}

// Before the first report the number of lines decides; afterwards only the time does. Once a
// report has gone out, 200 lines within the next 15 minutes trigger nothing, and the last 50 of
// them are kept. Exactly 15 minutes is not yet due. No timer calls this: after a quiet hour the
// report waits for the next record.
bool StorageReport::due(bool force) const {
  if (force) return true;
  auto now = now_ ? now_() : Clock::now();
  if (last_date_) return now - *last_date_ > std::chrono::minutes(15);
  return log_lines_.size() >= REPORT_LOG_LINES;
}

// Moves the buffered lines into the report and empties both buffers, whatever becomes of the send.
// An empty buffer leaves its key out instead of sending an empty list.
nlohmann::json StorageReport::take_fields(const std::string& status) {
  nlohmann::json fields = {{"status", status}};
  if (!log_lines_.empty()) fields["log_lines"] = std::vector<std::string>(log_lines_.begin(), log_lines_.end());
  if (!error_log_lines_.empty())
    fields["error_log_lines"] = std::vector<std::string>(error_log_lines_.begin(), error_log_lines_.end());
  log_lines_.clear();
  error_log_lines_.clear();
  return fields;
}

void StorageReport::send(const nlohmann::json& fields) {
  if (!cloud_) return;
  send_app_report(*cloud_, storage_id_, nullptr, fields);
}

void StorageReport::post_gateway_report(const std::string& status, bool force) {
  if (!due(force)) return;
  if (!force && sending_->load()) return;  // lines stay buffered until the running send ends
  // The flag was clear for an unforced send, so this join meets a sender at its very end or none.
  // A forced send may really wait here. Either way sender_ is free for the assignment below.
  wait_idle();
  // Set before sending, so a failed attempt also starts a new 15-minute wait.
  last_date_ = now_ ? now_() : Clock::now();
  auto fields = take_fields(status);
  if (force) {
    send(fields);
    return;
  }
  // Set before the thread exists; otherwise the thread could clear the flag first and leave it set
  // for good.
  sending_->store(true);
  auto flag = sending_;
  auto cloud = cloud_;
  auto storage_id = storage_id_;
  // The thread holds copies and does not touch the buffers, so the loop can go on filling them
  // without a lock.
  sender_ = std::thread([flag, cloud, storage_id, fields] {
    if (cloud) send_app_report(*cloud, storage_id, nullptr, fields);
    flag->store(false);
  });
}

// The line goes in before the check, so the 50th line both triggers the first report and is part
// of it.
void StorageReport::write(const Record& record) {
  insert_new_log_line(record);
  post_gateway_report();
}

// ---------------------------------------------------------------- uploads

bool upload_logs_to_cloud(const nlohmann::json& answer, const std::string& path, long timeout) {
  const auto& log = logging_log();
  std::string url = answer.is_object() && answer.contains("upload_url") && answer["upload_url"].is_string()
                        ? answer["upload_url"].get<std::string>()
                        : std::string();
  if (url.empty()) return false;
  HttpResponse started;
  try {
    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"x-goog-resumable", "start"}};
    request.body = std::string();
    request.timeout_seconds = timeout;
    started = transport_perform(request);
  } catch (const HttpError& e) {
    log.warning("logs backup failed: {}", stack_free_what(e));
    return false;
  } catch (const std::exception& e) {
    stderr_line(fmt::format("logs backup failed: {}", stack_free_what(e)));
    return false;
  }
  if (!started.ok()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    log.warning("Log file is missing");
    return false;
  }
  // A file of exactly 104857600 bytes (100 MiB) still passes.
  if (static_cast<std::int64_t>(fs::file_size(path, ec)) > LOG_UPLOAD_MAX_BYTES) {
    log.warning("Log file size is too large");
    return false;
  }
  // The answer to the POST names the upload session in this header; without it there is nowhere to
  // PUT the file.
  auto location = started.header("Location");
  if (!location || location->empty()) return false;
  try {
    HttpRequest put;
    put.method = "PUT";
    put.url = *location;
    put.upload_file_path = path;
    put.timeout_seconds = timeout;
    return transport_perform(put).ok();
  } catch (const HttpError& e) {
    log.warning("logs backup failed: {}", stack_free_what(e));
  } catch (const std::exception& e) {
    stderr_line(fmt::format("logs backup failed: {}", stack_free_what(e)));
  }
  return false;
}

namespace {
// The time of a ".%Y-%m-%d_%H-%M" extension (local time), absent otherwise.
std::optional<Clock::time_point> parse_rotation_extension(const std::string& name) {
  // The last dot splits off the suffix: "tarnel_storage_gateway.log.2024-05-01_12-30" gives
  // "2024-05-01_12-30", 16 characters, while the current log gives "log" and is turned down by its
  // length.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  // strptime also takes numbers without leading zeros, such as "2024-5-1_9-5"; the length test
  // keeps those out.
  if (ext.size() != 16) return std::nullopt;
  std::tm tm{};
  const char* end = ::strptime(ext.c_str(), "%Y-%m-%d_%H-%M", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // Lets mktime work out whether daylight saving applies. The zero from the initialization would
  // mean standard time and shift summer stamps by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return Clock::from_time_t(t);
}
}  // namespace

// Takes the time from the file names, not from the files' modification times. With the newest
// stamp at 12:30, a start at 12:34 gives true and one at 12:35 gives false. A folder that cannot
// be read gives false, and the scan ends after 1000 entries.
bool log_file_upload_disabled(const std::string& folder, Clock::time_point now) {
  std::optional<Clock::time_point> newest;
  std::error_code ec;
  int seen = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator() && seen < 1000;
       it.increment(ec), ++seen) {
    auto t = parse_rotation_extension(it->path().filename().string());
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest && (now - *newest) < std::chrono::minutes(5);
}

void upload_last_log_file(LogCloud* cloud, const std::string& storage_id, const std::string& transcoder_id,
                          const std::string& path, long timeout, Clock::time_point now) {
  const auto& log = logging_log();
  if (storage_id.empty() && transcoder_id.empty()) {
    log.error("Either storage-id or transcoder-id must be provided!");
    return;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) == 0) return;
  // Returns before the rename too, so the log keeps its name and is not uploaded at this start.
  if (log_file_upload_disabled(fs::path(path).parent_path().string(), now)) return;
  if (cloud) {
    std::string filename = local_time_text(now, "%Y%m%d%H%M%S") + ".log";
    try {
      // The storage id wins when both ids are set.
      auto answer = !storage_id.empty() ? cloud->post_storage_log_file(storage_id, filename)
                                        : cloud->post_transcoder_log_file(transcoder_id, filename);
      upload_logs_to_cloud(answer, path, timeout);
    } catch (const APIException& e) {
      log.error("request failed {}", e.what());
    } catch (const std::exception& e) {
      stderr_line(fmt::format("log upload failed: {}", e.what()));
    }
  }
  // Runs whether or not the upload worked, and also without a cloud, so the old file makes room
  // for the new handler. The suffix is the one log_file_upload_disabled looks for at the next
  // start. A failed rename ends up in ec and does not stop the listener.
  fs::rename(path, path + "." + local_time_text(now, logging::TimedRotatingFileSink::SUFFIX_FORMAT), ec);
}

TarnelFileHandler::TarnelFileHandler(std::string path, std::chrono::seconds interval, int backup_count,
                                     std::shared_ptr<LogCloud> cloud, std::string storage_id,
                                     std::string transcoder_id, long timeout,
                                     std::function<Clock::time_point()> now)
    : TimedRotatingFileSink(std::move(path), interval, backup_count, true, std::move(now)),
      cloud_(std::move(cloud)),
      storage_id_(std::move(storage_id)),
      transcoder_id_(std::move(transcoder_id)),
      timeout_(timeout),
      uploading_(std::make_shared<std::atomic<bool>>(false)) {}

// Joins the upload thread, for the same reason as in StorageReport.
TarnelFileHandler::~TarnelFileHandler() { wait_upload(); }

void TarnelFileHandler::wait_upload() {
  if (upload_thread_.joinable()) upload_thread_.join();
}

// May block for as long as the running upload takes.
void TarnelFileHandler::close() {
  wait_upload();
  TimedRotatingFileSink::close();
}

void TarnelFileHandler::rotate(const std::string& source, const std::string& dest) {
  // This handler is itself a target of ForwardSink, so a record logged during the rotation could
  // come back to it.
  logging::DisableLogging off;
  TimedRotatingFileSink::rotate(source, dest);
  // If the previous upload still runs, the new file stays on disk without being uploaded; waiting
  // here would hold up the listener's loop.
  if (uploading_->load()) {
    logging::log_to_stderr("log upload thread still alive", Level::WARNING);
    return;
  }
  // The thread has finished but is still joinable, and assigning to a joinable std::thread ends
  // the process.
  wait_upload();
  if (!cloud_) return;
  uploading_->store(true);
  auto flag = uploading_;
  auto cloud = cloud_;
  std::string storage_id = storage_id_, transcoder_id = transcoder_id_;
  long timeout = timeout_;
  Clock::time_point stamp = now();
  // Captures local copies and no member. The string behind the reference dest is copied as well,
  // so it outlives the caller's.
  upload_thread_ = std::thread([=] {
    std::string filename = local_time_text(stamp, "%Y%m%d%H%M%S") + ".log";
    try {
      nlohmann::json answer;
      if (!storage_id.empty()) answer = cloud->post_storage_log_file(storage_id, filename);
      else if (!transcoder_id.empty()) answer = cloud->post_transcoder_log_file(transcoder_id, filename);
      else logging::log_to_stderr("Either storage-id or transcoder-id must be provided!", Level::ERROR);
      // The answer stays null when neither id is set.
      if (!answer.is_null()) upload_logs_to_cloud(answer, dest, timeout);
    } catch (const APIException& e) {
      logging_log().error("Request failed, rotate log file.");
    } catch (const std::exception& e) {
      stderr_line(fmt::format("log upload failed: {}", e.what()));
    }
    // Comes after both handlers, so a failed upload also frees the slot for the next rotation.
    flag->store(false);
  });
}

// ---------------------------------------------------------------- listener

int listener_process(int read_fd, int parent_pid, const ListenerSettings& settings,
                     std::shared_ptr<LogCloud> cloud) {
  SignalHandler signals("logging");
  logging::set_worker_name("logging");
  // Until the file sinks exist, the listener's own records go to stderr alone, including those of
  // the upload at start.
  logging::replace_root_sinks({std::make_shared<logging::StreamSink>(stderr)});
  logging::set_level(settings.debug ? Level::DEBUG : Level::INFO);

  std::string folder = settings.log_folder;
  // Falls back to the folder of the user's log file: "/data/my.log" gives "/data". A bare "my.log"
  // has no parent, so the folder stays as it was. The fallback is not tested here; trouble with it
  // shows up when the sinks are built.
  if (!folder_writable(folder) && !settings.log_filename.empty()) {
    std::string user_folder = fs::path(settings.log_filename).parent_path().string();
    if (!user_folder.empty()) folder = user_folder;
  }

  std::vector<std::shared_ptr<logging::Sink>> handlers;
  std::shared_ptr<logging::Sink> storage_log, user_log;
  std::shared_ptr<TarnelFileHandler> storage_handler;
  // Wraps each sink on its own, so a system_error from one prints a message and the others are
  // still built.
  auto build = [&](const std::function<void()>& make) {
    try {
      make();
    } catch (const std::system_error& e) {
      int code = e.code().value();
      if (is_permission_error(code)) stderr_line("You need write permission for log file!");
      else if (is_missing_path_error(code)) stderr_line("Wrong log file path!");
      else stderr_line(fmt::format("Cannot open log file: {}", e.what()));
    }
  };
  build([&] {
    auto errors = std::make_shared<logging::RotatingFileSink>((fs::path(folder) / ERRORS_LOG_FILE_NAME).string(),
                                                              logging::LOG_FILE_MAX_BYTES,
                                                              settings.app_log_backup_count);
    errors->set_level(Level::ERROR);
    handlers.push_back(errors);
  });
  std::string key = !settings.storage_id.empty() ? settings.storage_id : settings.transcoder_id;
  // The id becomes a folder name, so values that would change the path's depth are turned down,
  // and then there is no storage log.
  if (!key.empty() && key.find('/') == std::string::npos && key != "." && key != "..") {
    build([&] {
      std::string path = (fs::path(folder) / key / STORAGE_LOG_FILE_NAME).string();
      make_log_folder(fs::path(path).parent_path().string());
      // Must come before the handler is built on the same path, because it renames the file. It
      // runs on this thread, so the loop starts only after the upload ends.
      upload_last_log_file(cloud.get(), settings.storage_id, settings.transcoder_id, path, settings.timeout,
                           Clock::now());
      // An interval of 0 or less becomes one minute.
      storage_handler = std::make_shared<TarnelFileHandler>(
          path, std::chrono::minutes(std::max(1, settings.app_log_rotation_interval_min)),
          settings.app_log_backup_count, cloud, settings.storage_id, settings.transcoder_id, settings.timeout);
      storage_log = storage_handler;
      handlers.push_back(storage_log);
    });
  }
  if (settings.debug) {
    build([&] {
      auto pm = std::make_shared<logging::RotatingFileSink>(
          (fs::path(folder) / PROCESS_MONITOR_LOG_FILE_NAME).string(), logging::LOG_FILE_MAX_BYTES,
          settings.app_log_backup_count);
      pm->set_filter(logging::process_monitor_log_filter);
      handlers.push_back(pm);
    });
  }
  if (!settings.log_filename.empty()) {
    build([&] {
      user_log = std::make_shared<logging::RotatingFileSink>(settings.log_filename, settings.log_max_bytes,
                                                             settings.log_backup_count, true);
      handlers.push_back(user_log);
    });
  }
  stderr_line("Stderr encoding: utf-8");

  std::shared_ptr<StorageReport> report;
  // A transcoder without a storage id gets no report.
  if (!settings.storage_id.empty() && cloud) report = std::make_shared<StorageReport>(cloud, settings.storage_id);

  // The listener's own records go to its files directly.
  logging::replace_root_sinks(
      {std::make_shared<logging::StreamSink>(stderr), std::make_shared<ForwardSink>(handlers)});

  // One recv is parsed as one complete JSON document, so an item has to fit in these 8 MiB.
  // Allocated once and reused for each item.
  std::vector<char> buffer(8 * 1024 * 1024);
  auto last_size_line = std::chrono::steady_clock::now();
  while (true) {
    if (settings.debug && std::chrono::steady_clock::now() - last_size_line >= std::chrono::seconds(10)) {
      stderr_line("logging: size not_implemented");
      last_size_line = std::chrono::steady_clock::now();
    }
    // When the parent dies, the system gives this process another parent, so the id changes.
    if (parent_pid > 0 && ::getppid() != parent_pid) {
      stderr_line(fmt::format("logging: parent process closed: {}", parent_pid));
      break;
    }
    if (signals.interrupted()) {
      stderr_line("logging: interrupted");
      break;
    }
    pollfd pfd{read_fd, POLLIN, 0};
    // The 10-second limit bounds the wait, so the parent and signal checks above also run while no
    // records arrive.
    int ready = ::poll(&pfd, 1, 10000);
    if (ready < 0) {
      // A signal ends poll early; going back to the top lets the interrupted check see it.
      if (errno == EINTR) continue;
      stderr_line(fmt::format("logging: queue failed: {}", std::strerror(errno)));
      break;
    }
    if (ready == 0) continue;
    ssize_t n = ::recv(read_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      stderr_line(fmt::format("logging: queue failed: {}", std::strerror(errno)));
      break;
    }
    if (n == 0) {
      stderr_line("logging: every writer closed the queue");
      break;
    }
    try {
      auto item = nlohmann::json::parse(buffer.data(), buffer.data() + n);
      std::string kind = item.value("k", "");
      // Leaves the loop at once; items queued behind the marker are not read.
      if (kind == "e") {
        stderr_line("logging: exit");
        break;
      }
      // A plain text item goes to stderr, the user's log and the storage log, but not to
      // errors.log or the report.
      if (kind == "t") {
        std::string text = item.value("x", "");
        stderr_line("logging: " + text);
        Record r = logging::make_record(Level::INFO, "logging", logging::mask_log_secrets(text));
        r.worker_name = "logging";
        if (user_log) user_log->handle(r);
        if (storage_log) storage_log->handle(r);
        continue;
      }
      Record record = Record::from_wire(std::string_view(buffer.data(), static_cast<size_t>(n)));
      // Must come before both the report and the files, since the report and the storage log go to
      // the cloud.
      record.message = logging::mask_log_secrets(record.message);
      if (report) report->handle(record);
      for (auto& h : handlers) h->handle(record);
    } catch (const std::exception& e) {
      // The loop goes on with the next item. If a handler threw, those after it in the list miss
      // this record.
      logging::log_to_stderr("logging: logger raised exception", Level::ERROR);
      stderr_line(e.what());
    }
  }

  if (report) {
    // Forced, so it goes out even when no lines are buffered, and it first waits for a send still
    // running.
    report->post_gateway_report("OFFLINE", true);
    report->wait_idle();
  }
  // Takes ForwardSink away before the files close, so that later records of this process do not
  // reach closed sinks.
  logging::replace_root_sinks({std::make_shared<logging::StreamSink>(stderr)});
  // For the storage handler this includes waiting for its upload.
  for (auto& h : handlers) h->close();
  logging::log_to_stderr("Closed logging. Exit process.", Level::INFO);
  return 0;
}

// Throws when the descriptor is missing, since nothing can be read without it. A missing
// parent_pid becomes 0, which turns the parent check off.
int run_log_listener_entry(const nlohmann::json& start_data) {
  int fd = start_data.at("log_queue_read_fd").get<int>();
  int parent_pid = static_cast<int>(start_data.value("parent_pid", 0LL));
  nlohmann::json config = start_data.value("config", nlohmann::json::object());
  std::optional<std::string> folder;
  if (start_data.contains("log_folder") && start_data["log_folder"].is_string())
    folder = start_data["log_folder"].get<std::string>();
  auto settings = ListenerSettings::from_config(config, folder);
  std::shared_ptr<LogCloud> cloud;
  LogCloudFactory factory;
  {
    std::lock_guard<std::mutex> lock(seam_mutex());
    factory = cloud_factory();
  }
  try {
    // A factory that was set wins over the default client, which needs both keys.
    if (factory) cloud = factory(config);
    else if (config.contains("tarnel_url") && config.contains("auth_token")) cloud = TarnelLogCloud::from_config(config);
  } catch (const std::exception& e) {
    // The cloud stays null and the listener goes on with files alone.
    stderr_line(fmt::format("logging: no cloud client: {}", e.what()));
  }
  return listener_process(fd, parent_pid, settings, cloud);
}

namespace {
// Registers the entry while static objects are initialized, so a child process can find it by name
// once it runs.
const bool g_listener_registered =
    register_child_entry(LOG_LISTENER_ENTRY, [](const nlohmann::json& start_data) {
      return run_log_listener_entry(start_data);
    });
}  // namespace

std::shared_ptr<CustomProcess> logging_listener_start(const logging::LogQueue& queue, const nlohmann::json& config,
                                                      const std::optional<std::string>& log_folder) {
  nlohmann::json start_data = {{"config", config}};
  if (log_folder) start_data["log_folder"] = *log_folder;
  auto process = CustomProcess::create(LOG_LISTENER_ENTRY, start_data, "logging");
  process->set_daemon(true);
  // Must come before start, and the name has to match the key run_log_listener_entry reads.
  process->inherit_fd("log_queue_read_fd", queue.read_fd());
  process->start();
  return process;
}

void logging_listener_stop(logging::LogQueue& queue, CustomProcess& listener,
                           std::chrono::milliseconds wait_unit) {
  if (!queue.put_end_marker()) logging::log_to_stderr("Could not put the end marker on the log queue", Level::ERROR);
  // While this copy stays open, the queue still has a reader even if the listener is gone.
  queue.close_read();
  double unit = std::chrono::duration<double>(wait_unit).count();
  // The waits add up to 63 units: 63 seconds by default, or 0.63 seconds with a unit of 10 ms. The
  // first successful join returns.
  for (int wait : {1, 2, 4, 8, 16, 32}) {
    if (listener.join(wait * unit)) return;
  }
  // Reached when all six waits ran out. A failed kill is logged and tried again after up to 60
  // units, so this does not return while the listener counts as alive.
  while (listener.is_alive()) {
    if (::kill(listener.pid(), SIGKILL) != 0) {
      logging::log_to_stderr(fmt::format("Could not kill log listener {} ", listener.pid()), Level::ERROR);
    }
    listener.join(60 * unit);
  }
  listener.join();
}

}  // namespace tsg::utils
