// The supervisor: the gateway's first process.
//
// Application starts the log listener, the agents of the process table and
// the initialisation process, then loops every `sleep_time` seconds: it
// reports the storage LIVE, turns the cloud's storage-gateway events into
// agent actions, pipe requests or a restart, serves the agents' pipe requests,
// restarts dead agents and a dead log listener and keeps the report thread
// running. At a stop it stops every agent and the listener and reports the
// storage OFFLINE.
//
// Errors: a failed start ends through exit(): the listener is stopped and
// utils::ProcessExit(1) is thrown (the program entry returns its code).
// Cloud and database failures of a round are logged and retried next round.
//
// Threads: everything runs in the thread that calls run(), except the report
// thread (update_storage_report), which reads only the configuration and a
// copy of `subprocess_start_times` taken under its lock.
//
// Time: every long pause of the supervisor (initialisation retries, app-data
// retries, the stop waits of 1..64 s, the 300 s report period) goes through
// TimeSource, whose scale the test harness may lower with the hidden
// environment variable TSG_TEST_TIME_SCALE (e.g. 0.01: one second lasts 10 ms).
#pragma once

#include "app/events.h"
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/process.h"
#include "platform/time_source.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tsg {

class TarnelAPI;
namespace agent {
class Event;
}
namespace utils {
class BackgroundThread;
}

// ---------------------------------------------------------------- stop and restart

// Stops every agent with a handle ("stop_agent"), waits 1, 2, ... 64 s while
// any is alive, kills the live ones of the kill set, then joins all within
// the limits below (the others are terminated, then killed, past them).
void join_sub_processes(ChildProcesses& child_processes, utils::ProcessTable& storage_gateway_processes,
                        const logging::Logger& logger, const TimeSource& time = TimeSource());

// Limits of a stop, in supervisor seconds (scaled by TimeSource) unless said
// otherwise. After the waits of join_sub_processes the agents still running
// get AGENT_JOIN_TIMEOUT more to end, then SIGTERM and
// AGENT_TERMINATE_TIMEOUT, then SIGKILL and AGENT_KILL_TIMEOUT real seconds
// for the reap. An agent or initialisation process that is terminated by
// the supervisor gets the last two limits too.
inline constexpr double AGENT_JOIN_TIMEOUT = 3600;
inline constexpr double AGENT_TERMINATE_TIMEOUT = 30;
inline constexpr double AGENT_KILL_TIMEOUT = 10;

// The agents killed after the last wait of join_sub_processes.
const std::set<std::string>& killable_sub_processes();

// join_sub_processes, then `initialize_callback` (its process handle). True
// after "Re-initialization successful.".
bool restart_application(ChildProcesses& child_processes,
                         const std::function<std::shared_ptr<utils::CustomProcess>()>& initialize_callback,
                         utils::ProcessTable& storage_gateway_processes, const logging::Logger& logger,
                         const TimeSource& time = TimeSource());

// ---------------------------------------------------------------- supervisor

// What the platform and tests may choose besides the configuration.
struct ApplicationOptions {
  std::optional<std::string> log_folder;  // the listener's log folder (default: the platform's)
  std::optional<std::string> pid_folder;  // the run folder of the pid locks (default: the platform's)
  TimeSource time = TimeSource::from_environment();
  // Seams: the MediaInfo probe (default: dlopen of libmediainfo.so.0) and the
  // scan report of the report thread (default: sends nothing).
  std::function<bool()> mediainfo_available;
  std::function<void(const Config& config, const std::map<std::string, std::vector<double>>& start_times)>
      scan_report_sender;
};

// The folder options both programs take from their environment: TSG_LOG_DIR
// moves the log folder (the listener's files and the configuration's own log
// file), TSG_RUN_DIR the run folder of the pid locks. Unset or empty: the
// platform's folders. Sets the process-wide pid folder override and
// `Config::log_file_path_resolver` accordingly.
ApplicationOptions folder_options_from_environment();

// dlopen of "libmediainfo.so.0" (the library stays loaded).
bool mediainfo_library_available();

class Application {
 public:
  using InitTarget = std::string;  // child entry name of the initialisation process

  Application(Config config, utils::SignalHandler* signal_handler, utils::ProcessTable sub_processes,
              InitTarget init_target, std::string db_location_folder, ApplicationOptions options = {});
  virtual ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The start sequence, the main loop and the final report.
  void run();
  std::shared_ptr<utils::CustomProcess> run_init_process(bool reload_app_data = false, bool freeze_app_data = false,
                                                         bool wait_feedback = true, int num_retries = 10);
  virtual void main_loop();
  bool handle_events();
  void handle_sub_processes(bool app_restarted = false);
  void handle_sub_process_requests(const std::string& process_name,
                                   const std::shared_ptr<utils::CustomProcess>& process_handler,
                                   utils::StorageGatewayProcess& gateway_process);
  void handle_dead_log_listener();
  void update_storage_report();
  void start_report_update_thread();
  virtual bool is_interrupted();
  virtual void terminate_app(std::exception_ptr exception = nullptr);
  void sleep(double seconds);
  void start_child_processes();
  void init_databases();
  void init_root_temp_dir();
  [[noreturn]] void exit();
  void start_log_listener();
  void stop_log_listener();
  void lock_app_process();
  void enable_logging_into_file_per_process();

  // --- fields ---
  Config config;
  utils::SignalHandler* signal_handler;  // not owned; null in the service host
  utils::ProcessTable sub_processes;
  InitTarget init_target;
  std::string db_location_folder;
  logging::LogQueue logging_queue;
  std::shared_ptr<utils::CustomProcess> listener;
  nlohmann::json data = nlohmann::json::object();
  ChildProcesses process_handlers;
  std::shared_ptr<TarnelAPI> tarnel_api;
  std::string root_tmp_dir;
  std::shared_ptr<utils::BackgroundThread> storage_report_update_thread;
  std::unique_ptr<agent::Event> main_threading_stop_event;

  // Restart times per agent (monotonic seconds, newest first, at most 10);
  // every started agent has an entry, empty until it restarts.
  std::map<std::string, std::vector<double>> subprocess_start_times_copy();
  void record_restart(const std::string& name);

  const logging::Logger& log;
  const logging::ProcessMonitorLoggingAdapter& pm_log() const { return *pm_log_; }
  const ApplicationOptions& options() const { return options_; }

  // Seams of the event dispatch (default: over the cloud client and main.db).
  std::shared_ptr<EventCloud> event_cloud;
  std::shared_ptr<EventStore> event_store;

 protected:
  // Start steps shared with the service host. Each returns false after
  // logging when the start cannot go on.
  virtual bool load_data();
  // One pause step; returns early once stopping.
  virtual void pause(double seconds);
  void report_live_status();
  // The cloud client of `config` (its sleeper follows the time scale) and the
  // event cloud over it.
  void create_cloud_client();
  void send_offline_report();
  void round_work(bool report_thread_first);
  std::optional<std::string> storage_settings_text(const char* key) const;
  void update_start_conditions();
  std::shared_ptr<utils::CustomProcess> start_agent(utils::StorageGatewayProcess& process);
  void stop_everything(bool delete_temp_dir);

  ApplicationOptions options_;
  std::unique_ptr<logging::ProcessMonitorLoggingAdapter> pm_log_;
  std::optional<std::chrono::steady_clock::time_point> last_live_report_;
  bool databases_open_ = false;

 private:
  std::mutex start_times_mutex_;
  std::map<std::string, std::deque<double>> subprocess_start_times_;
};

class StopEvent;
class EventLog;

// The service host's supervisor: reads its configuration itself, watches a
// stop event instead of signals, returns a message instead of ending the
// process, and keeps the temporary folder at the stop.
class WindowsApplication : public Application {
 public:
  WindowsApplication(const std::string& config_path, StopEvent& h_wait_stop_event, ApplicationOptions options = {});

  // "Service stopped" after an orderly stop, else the reason the start failed.
  std::string run_service();
  void main_loop() override;
  bool is_interrupted() override;
  void terminate_app(std::exception_ptr exception = nullptr) override;

  // The configuration error of the construction, when there was one.
  const std::optional<std::string>& config_error() const { return config_error_; }

  // Where "Stop service" is written besides the log (not owned; may be null).
  EventLog* event_log = nullptr;

 protected:
  void pause(double seconds) override;

 private:
  StopEvent& stop_event_;
  std::optional<std::string> config_error_;
  bool stop_seen_ = false;
  std::exception_ptr kept_exception_;
};

}  // namespace tsg
