// The log-listener process and the gateway report.
//
// One listener process, started by the supervisor, reads every process's
// records from the log queue (core/logging/logging.h) and owns every log file:
//   <log folder>/errors.log                       ERROR and above, by size
//   <log folder>/<storage id>/tarnel_storage_gateway.log   every record, by
//        time; each rotated file is uploaded to the cloud service
//   <log folder>/process_monitor.log              only with `debug`
//   `log_filename`                                when configured, by size
// It also keeps the gateway report's buffer of recent lines (StorageReport)
// and sends it to the cloud service.
//
// The cloud is reached through two seams: a LogCloud (the service's own calls,
// with credentials; cloud/objects/report.h) and an upload transport (plain
// HTTP to the signed upload URL, never carrying the service's credentials).
// Tests replace either one.
//
// Start data of the listener entry LOG_LISTENER_ENTRY: "config" (Config
// to_json form), "log_queue_read_fd" (the read end, inherited), "parent_pid"
// (set by the process layer) and optionally "log_folder" (replaces the
// platform log folder).
#pragma once

#include "cloud/objects/report.h"
#include "core/logging/logging.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsg::utils {

class CustomProcess;
struct HttpRequest;
struct HttpResponse;

inline constexpr const char* LOG_LISTENER_ENTRY = "log_listener";
inline constexpr const char* STORAGE_LOG_FILE_NAME = "tarnel_storage_gateway.log";
inline constexpr const char* ERRORS_LOG_FILE_NAME = "errors.log";
inline constexpr const char* PROCESS_MONITOR_LOG_FILE_NAME = "process_monitor.log";
inline constexpr std::size_t REPORT_LOG_LINES = 50;
inline constexpr std::size_t REPORT_ERROR_LOG_LINES = 10;
inline constexpr std::size_t REPORT_LINE_MAX_CHARS = 2000;
inline constexpr std::int64_t LOG_UPLOAD_MAX_BYTES = 104857600;

// What the listener takes from the configuration.
struct ListenerSettings {
  bool debug = false;
  std::string storage_id;
  std::string transcoder_id;
  std::string log_filename;
  std::int64_t log_max_bytes = 0;
  int log_backup_count = 0;
  int app_log_backup_count = 3;
  int app_log_rotation_interval_min = 15;
  long timeout = 60;       // HTTP time-out of the log upload (TIMEOUT)
  std::string log_folder;  // the platform log folder unless overridden

  // From a Config::to_json document; `log_folder` overrides the platform's.
  static ListenerSettings from_config(const nlohmann::json& config,
                                      const std::optional<std::string>& log_folder = std::nullopt);
};

// Seams of the listener process (set before it runs; tests). The factory
// builds the cloud from the configuration (default: TarnelLogCloud); absent
// result: no report and no upload. The transport performs plain requests
// (default: utils::perform).
using LogCloudFactory = std::function<std::shared_ptr<LogCloud>(const nlohmann::json& config)>;
using UploadTransport = std::function<HttpResponse(const HttpRequest&)>;
void set_log_cloud_factory(LogCloudFactory factory);
void set_log_upload_transport(UploadTransport transport);

// ---------------------------------------------------------------- report

// The listener's buffer of the gateway report: the last 50 formatted lines
// (each cut to 2000 characters) and the last 10 of ERROR and above. Sent
// after the 50th line before the first report, then at the first record more
// than 15 minutes after the last report. Sending runs on a background thread
// so that a slow cloud never holds up the listener; while a send runs, the
// lines stay buffered. Not thread-safe beyond the Sink lock: the listener's
// loop is its only writer.
class StorageReport : public logging::Sink {
 public:
  StorageReport(std::shared_ptr<LogCloud> cloud, std::string storage_id,
                std::function<logging::Clock::time_point()> now = {});
  ~StorageReport() override;

  void insert_new_log_line(const logging::Record& record);
  // Sends when due (or `force`); a forced send waits for a running one and
  // runs on the calling thread.
  void post_gateway_report(const std::string& status = "LIVE", bool force = false);
  // Waits until no send is running.
  void wait_idle();

  const std::deque<std::string>& log_lines() const { return log_lines_; }
  const std::deque<std::string>& error_log_lines() const { return error_log_lines_; }
  std::optional<logging::Clock::time_point> last_date() const { return last_date_; }

 protected:
  void write(const logging::Record& record) override;

 private:
  bool due(bool force) const;
  nlohmann::json take_fields(const std::string& status);
  void send(const nlohmann::json& fields);

  std::shared_ptr<LogCloud> cloud_;
  std::string storage_id_;
  std::function<logging::Clock::time_point()> now_;
  std::deque<std::string> log_lines_;
  std::deque<std::string> error_log_lines_;
  std::optional<logging::Clock::time_point> last_date_;
  std::thread sender_;
  std::shared_ptr<std::atomic<bool>> sending_;
};

// ---------------------------------------------------------------- uploads

// POST `answer["upload_url"]` with "x-goog-resumable: start", then PUT the
// file to the answer's Location. Returns true when the file was accepted.
// Failures are logged (URLs without their query) and return false.
bool upload_logs_to_cloud(const nlohmann::json& answer, const std::string& path, long timeout);

// True when the newest rotated storage log in `folder` (suffix
// ".%Y-%m-%d_%H-%M") is less than 5 minutes old at `now`.
bool log_file_upload_disabled(const std::string& folder, logging::Clock::time_point now);

// At listener start: uploads the previous run's non-empty storage log at
// `path` and renames it to "<path>.<%Y-%m-%d_%H-%M>" (unless disabled above).
void upload_last_log_file(LogCloud* cloud, const std::string& storage_id, const std::string& transcoder_id,
                          const std::string& path, long timeout, logging::Clock::time_point now);

// The storage log's handler: time-rotated; after each rotation the rotated
// file is uploaded on a background thread (at most one at a time).
class TarnelFileHandler : public logging::TimedRotatingFileSink {
 public:
  TarnelFileHandler(std::string path, std::chrono::seconds interval, int backup_count,
                    std::shared_ptr<LogCloud> cloud, std::string storage_id, std::string transcoder_id,
                    long timeout, std::function<logging::Clock::time_point()> now = {});
  ~TarnelFileHandler() override;
  // Waits for a running upload.
  void wait_upload();
  void close() override;

 protected:
  void rotate(const std::string& source, const std::string& dest) override;

 private:
  std::shared_ptr<LogCloud> cloud_;
  std::string storage_id_;
  std::string transcoder_id_;
  long timeout_;
  std::thread upload_thread_;
  std::shared_ptr<std::atomic<bool>> uploading_;
};

// ---------------------------------------------------------------- listener

// The listener's loop over `read_fd` until the end marker, a signal, the end
// of every writer, or the parent (`parent_pid`, 0: not checked) going away.
// Returns the process exit code (0).
int listener_process(int read_fd, int parent_pid, const ListenerSettings& settings,
                     std::shared_ptr<LogCloud> cloud);

// The listener entry's body (start data as in the file comment); test
// entries call it after setting the seams.
int run_log_listener_entry(const nlohmann::json& start_data);

// Supervisor side: starts the listener as a daemon child reading `queue`;
// throws ProcessStartError when it cannot start.
std::shared_ptr<CustomProcess> logging_listener_start(const logging::LogQueue& queue, const nlohmann::json& config,
                                                      const std::optional<std::string>& log_folder = std::nullopt);
// Puts the end marker, closes the supervisor's read end, and waits for the
// listener: 1, 2, 4, 8, 16 and 32 seconds, then kills it (again every 60 s).
// `wait_unit` scales the waits (tests).
void logging_listener_stop(logging::LogQueue& queue, CustomProcess& listener,
                           std::chrono::milliseconds wait_unit = std::chrono::seconds(1));

}  // namespace tsg::utils
