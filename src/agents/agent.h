// The agent base: the working settings of every worker process, its loop, its
// pipe to the supervisor, its exits and its databases.
//
// The initialisation process builds an Agent with `initialize` set and lets the
// constructor do the whole initialisation (environment checks, comparison with
// the storage record of the last start, toggles, root collection, start
// report); every agent process builds an Agent (or a subclass) and runs
// infinite_loop() with its work function.
//
// Stops: a "stop" of the construction or of the loop goes through sys_exit(),
// which runs on_exit() (in the initialisation process: the start report
// "FAILED" and the scanner status "FAILING") and then throws
// utils::ProcessExit(1); the process entry returns that code.
//
// Threads: the loop runs in the thread that calls infinite_loop(); work
// functions may start threads, which watch `main_threading_stop_event` and
// `is_idle_event` (Event is thread-safe). Everything else is used by the
// loop's thread only.
//
// Later modules plug in through AgentHooks (ignore patterns, root collection,
// data migrations, program probes, ...): each hook has a working default or
// does nothing until its module sets it.
#pragma once

#include "core/profiler.h"

#include "transcoding/transcoder_registry.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
class SqliteExtDatabaseWrapper;
using Database = SqliteExtDatabaseWrapper;
}  // namespace tsg

namespace tsg::utils {
class FileProgressRecorder;
class PipeConnection;
class SignalHandler;
class Connection;
}  // namespace tsg::utils

namespace tsg::agent {

// A request to leave the loop normally (logged "Agent stopped: <message>").
class StopAgent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fatal agent error; its message is logged in red when the agent ends.
class AgentException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A flag that threads of one process share (set, clear, wait).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const { return flag_.load(); }
  // Waits up to `seconds`; true when the event is set.
  bool wait(double seconds);

 private:
  std::atomic<bool> flag_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The app data map: {"storage": {...}, "transcoders": [...], "system_domain_id": ...}.
using AppData = nlohmann::json;

// The cloud calls the agent base makes. The default (make_cloud) goes through
// TarnelAPI; tests may replace it. Cloud failures throw tsg::APIException.
class AgentCloud {
 public:
  virtual ~AgentCloud() = default;
  virtual bool tarnel_connectable() = 0;
  virtual nlohmann::json get_current_user() = 0;
  virtual bool user_has_enough_roles(const nlohmann::json& user) = 0;
  virtual nlohmann::json get_storage(const std::string& storage_id) = 0;
  virtual nlohmann::json get_storage_transcoders(const std::string& storage_id) = 0;  // list
  virtual void update_storage_status(const std::string& storage_id, const std::string& status) = 0;
  // The gateway report with the given fields; never throws (errors logged).
  virtual void send_app_report(const std::string& storage_id, const nlohmann::json& fields) = 0;
};

// A cloud client over the configuration (URL without a trailing "/"), or over
// `api` when given.
std::shared_ptr<AgentCloud> make_cloud(const Config& config, std::shared_ptr<TarnelAPI> api = nullptr);

class Agent;
class LucidLinkClient;

// Seams to modules that come later. Process-wide; set before agents are built.
struct AgentHooks {
  // Ignore patterns (compiled form owned by the ignore-pattern module).
  std::function<std::shared_ptr<const void>(const std::vector<std::string>& entries)> compile_ignore_patterns;
  std::function<void(const std::string& title, const std::vector<std::string>& entries)> log_ignore_patterns;
  // Queue clean-up toggles after a change of the scan scope.
  std::function<bool(Agent&)> scan_directories_changed;
  std::function<void(bool ignore_pattern_updated, bool scan_directories_changed)>
      enable_missing_files_from_local_queues_removal;
  // Root collection: creates or checks it (true when created) / looks its id up.
  std::function<bool(Agent&)> init_root_collection;
  std::function<std::optional<std::string>(Agent&)> get_root_collection_id;
  // Data migrations of the initialisation process (before / after the databases open).
  std::function<void(Agent&)> pre_init_migrations;
  std::function<void(Agent&)> post_init_migrations;
  // Whether an outside program runs (ffmpeg, convert, montage, pdftoppm, identify, exiftool, redline).
  std::function<bool(const std::string& program)> program_available;
  // Checks of ImageMagick's resource limits; throws with the stop message.
  std::function<void(Agent&)> validate_image_magick_resource_limits;
  // Absolute folders into which the transcoders write edit proxies.
  std::function<std::set<std::string>(const nlohmann::json& transcoders, const std::string& mount_point,
                                      bool initialize)>
      get_edge_proxy_folders_list;
  // Whether the scanner's failure mark allows the status "ACTIVE" again; marking and unmarking.
  std::function<bool(Agent&)> can_set_storage_scanner_status_back_to_active;
  std::function<void(Agent&, const std::string& status)> storage_scanner_error_raised;
  std::function<void(Agent&)> delete_storage_scanner_error_cache;
};
AgentHooks& agent_hooks();

// Loads the app data once: an empty map on any failure (logged).
AppData get_tarnel_data(const Config& config, std::shared_ptr<AgentCloud> cloud = nullptr);

// Pauses of load_app_data: called with the seconds of one step (1) and
// returns false to stop waiting. The default sleeps.
using Sleeper = std::function<void(double seconds)>;

// Repeats get_tarnel_data until it gives data: pauses 20, 40, 60, 60, ...
// seconds in one-second steps; absent as soon as `is_interrupted()` or when no
// storage id is configured.
std::optional<AppData> load_app_data(const Config& config, const std::function<bool()>& is_interrupted,
                                     std::shared_ptr<AgentCloud> cloud = nullptr, Sleeper sleeper = {});

// What an agent is built with besides the configuration.
struct AgentOptions {
  bool initialize = false;
  bool transcoding = false;
  std::optional<long> parent_pid;                   // the supervisor; absent: no parent check
  utils::SignalHandler* signal_handler = nullptr;   // not owned
  std::optional<AppData> tarnel_data;
  utils::PipeConnection* pipe_conn = nullptr;       // not owned
  std::optional<int> logging_queue;                 // write end of the log queue
  std::shared_ptr<AgentCloud> cloud;                // default: make_cloud(config)
  bool main_scanner_agent = false;
  // The progress-journal type of the agent's kind ("scanner", "file_monitor", ...).
  std::optional<std::string> record_type;
};

class Agent {
 public:
  Agent(const Config& config, AgentOptions options = {});
  virtual ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // --- process --------------------------------------------------------------
  std::shared_ptr<Config> config;
  bool debug_mode = false;
  int sleep_time = 5;
  bool initialize = false;
  std::optional<int> logging_queue;
  utils::SignalHandler* signal_handler = nullptr;
  std::optional<long> parent_pid;
  utils::PipeConnection* pipe_connection = nullptr;
  std::vector<std::string> forbidden_dirs;
  Event main_threading_stop_event;
  Event is_idle_event;
  Event skip_sleep_event;
  // The process's profiler: fed by its own queue with `debug_performance` in an
  // agent process, disabled (and free) otherwise.
  std::shared_ptr<utils::AppProfiler> app_profiler;
  std::set<std::string> edit_proxy_folders;
  int request_new_tarnel_jobs_iter_count = 0;
  // Set when the parent asked for jobs ("request_jobs"): the loop's pause
  // ends so that the next pass reads the cloud queue at once.
  bool jobs_requested = false;
  std::optional<std::string> record_type;
  // The journal of `record_type` (a recorder without a type when absent).
  std::shared_ptr<utils::FileProgressRecorder> progress_recorder;
  bool main_scanner_agent = false;

  // --- cloud ------------------------------------------------------------------
  std::shared_ptr<AgentCloud> cloud;
  std::shared_ptr<TarnelAPI> API;  // the agent's own client (null when AgentOptions::cloud was given)
  std::string local_storage_id;
  nlohmann::json storage_data;
  nlohmann::json storage_settings;
  std::optional<std::string> remote_storage_id;
  std::optional<std::string> metadata_view_id;
  std::optional<std::string> acl_template_id;
  std::optional<std::string> access_group_id;
  std::optional<std::string> root_collection_id;
  bool archive_scanned_files = false;
  nlohmann::json tarnel_data;  // the app data map
  // LucidLink instances (configure_lucidlink, agents/lucidlink_instances.h).
  std::vector<std::shared_ptr<LucidLinkClient>> lucidlink_instances;

  // --- paths ------------------------------------------------------------------
  std::string mount_point;
  std::string remote_path;
  std::vector<std::string> _scan_directories;
  std::vector<std::string> all_scan_directories;
  std::vector<std::string> mounted_scan_directories;
  std::optional<std::chrono::steady_clock::time_point> scan_directories_last_check;
  std::string db_location;

  // --- upload and transcoding ---------------------------------------------------
  bool upload_files = false;
  bool skip_upload_on_any_remote_copy_found = false;
  bool local_keyframe_transcoding = false;
  bool local_proxy_transcoding = false;
  bool local_transcoding = false;
  bool local_transcode_enabled = true;
  bool ffmpeg_enabled = false, magick_convert_enabled = false, magick_montage_enabled = false,
       pdftoppm_enabled = false;
  int max_allowed_jobs = 0;
  TranscoderPtr mediainfo_extractor;
  std::vector<TranscoderPtr> storage_transcoders;

  // --- growing files ------------------------------------------------------------
  long long growing_files_threshold = 0;
  std::chrono::seconds growing_files_timedelta{0};
  std::chrono::seconds subtitles_growing_timedelta{0};

  // --- ingest -------------------------------------------------------------------
  bool enable_collection_directory_mapping = false;
  bool allow_access_outside_scan_directories = false;
  bool title_includes_extension = false;
  bool filename_is_external_id = false;
  std::optional<std::string> asset_versions_suffix;      // regular expression (PCRE2 syntax)
  std::optional<std::string> raw_asset_versions_suffix;  // the setting as given
  bool enable_auto_versioning = false;
  long long auto_version_ingest_throttle_value = 0;
  bool enable_directory_assets = false;
  nlohmann::json directory_assets_settings;  // {"original_patterns": [...], "transcode_patterns": [...]}
  bool aggregate_identical_files = false;
  bool aggregate_only_on_same_storage = false;
  bool sidecar_metadata_required = false;
  std::optional<std::string> folder_name_tags_metadata_view_id;
  std::optional<std::string> folder_name_tags_metadata_field_name;

  // --- ignore patterns (entries as configured; compiled form from the hook) ------
  struct IgnoreSetting {
    std::vector<std::string> entries;
    std::shared_ptr<const void> compiled;
  };
  IgnoreSetting scan_ignore_patterns, transcode_ignore_patterns, upload_ignore_patterns,
      aggregate_ignore_patterns, auto_version_ignore_patterns;

  // --- transcoders --------------------------------------------------------------
  void _init_transcoders(const nlohmann::json& transcoders, bool initialize,
                         const std::optional<std::string>& system_domain_id);

  // --- cloud job cadence ----------------------------------------------------------
  // True on the first read and then once every 61 reads.
  bool request_new_tarnel_jobs();
  void repeat_jobs_request() { request_new_tarnel_jobs_iter_count = 0; }

  // --- loop ---------------------------------------------------------------------
  using WorkFunction = std::function<void()>;
  // Runs the loop and ends the agent in order; returns when it is done.
  void infinite_loop(utils::SignalHandler* signal_handler, const WorkFunction& func,
                     std::optional<int> sleep_time = std::nullopt, const std::string& func_name = "work");
  // The loop itself; leaves by StopAgent or by returning.
  void infinite_loop_target(utils::SignalHandler* signal_handler, const WorkFunction& func,
                            std::optional<int> sleep_time = std::nullopt, const std::string& func_name = "work");
  // Closes the pipe and ends this agent's own child jobs: each gets
  // `close_worker_join_timeout` seconds to end, then SIGTERM and
  // `close_worker_terminate_timeout` more, then SIGKILL.
  void close_worker();
  double close_worker_join_timeout = 30;
  double close_worker_terminate_timeout = 10;
  bool agent_interrupted();
  void set_stop_event();
  // Reads one waiting pipe message; true when the agent must stop.
  bool handle_parent_process_requests();
  bool request_agent_action(const std::string& action, const std::string& reason,
                            const std::optional<nlohmann::json>& payload = std::nullopt);
  // True when no restart could be asked for (the caller carries on itself);
  // false when the restart was asked for.
  bool request_agent_restart(const std::string& reason);
  [[noreturn]] void sys_exit(const std::optional<std::string>& error_message = std::nullopt,
                             const std::optional<std::string>& exception_message = std::nullopt);
  void on_exit(const std::optional<std::string>& error_message = std::nullopt,
               const std::optional<std::string>& exception_message = std::nullopt);

  // Loop seams (tests): one pause step and the parent's process id.
  std::function<void(double seconds)> step_sleeper;
  std::function<long()> parent_pid_reader;
  // Counters the loop keeps: passes started and one-second pause steps taken.
  long loop_passes = 0;
  long loop_sleep_steps = 0;

  // --- scanner status -------------------------------------------------------------
  void update_scanner_status(nlohmann::json& storage_data, const std::string& new_status);
  void update_scanner_status_to_inactive(nlohmann::json& storage_data);
  void update_scanner_status_to_active(nlohmann::json& storage_data);
  void update_scanner_status_to_failing(nlohmann::json& storage_data);

  // --- scan directories -------------------------------------------------------------
  std::vector<std::string> get_scan_directories(const std::optional<std::vector<std::string>>& storage_scan_directories = std::nullopt,
                                                bool only_existing = true);
  std::vector<std::string> get_mounted_scan_directories();
  bool has_scanned_files(const std::string& scan_directory);
  void clear_scanned_files_cache() { scanned_files_cache_.clear(); }
  const std::vector<std::string>& scan_directories();
  bool refresh_mounted_scan_directories();
  std::vector<std::string> unmounted_scan_directories() const;
  bool belongs_to_unmounted_scan_directory(const std::string& file_path) const;
  bool belongs_to_forbidden_directory(const std::string& folder_path) const;

  // A query condition on filemodel-like rows (column `directory_path`) with its
  // bound values, for the queue queries that skip unmounted folders.
  struct QueryCondition {
    std::string sql;
    std::vector<std::string> params;
  };
  // OR over the mounted scan folders other than the mount point of a prefix
  // match; absent when there is none.
  std::optional<QueryCondition> get_only_mounted_scan_directories_expression() const;
  // AND over the unmounted scan folders of the negated prefix match; absent when none.
  std::optional<QueryCondition> get_exclude_unmounted_scan_directories_expression() const;

  // --- idle state ----------------------------------------------------------------------
  void check_agent_status(int cache_expire = 10);
  bool pause_storage_jobs(const std::vector<std::string>& directories);
  std::optional<bool> get_agent_status_cache(int expire = 60);
  void set_agent_status_cache(bool value);

  // --- databases ----------------------------------------------------------------------
  // The process-wide database set (db/database.h) is bound by initialize_databases();
  // database(name) gives the handle of one file ("files.db", ...) once bound.
  Database* database(const std::string& name);
  void initialize_databases();
  virtual std::string initialize_database_location(const std::string& db_file_name);
  void backup_db(const std::string& db_name, bool forced = false);
  void backup_db_to_scan_directory(const std::string& db_name, bool forced = false);

  // --- previous storage record (shared cache) -------------------------------------------
  std::optional<nlohmann::json> get_local_storage_data(const std::string& storage_id);
  void reset_local_storage_data(const std::string& storage_id, const nlohmann::json& storage_data);
  bool storage_settings_field_value_changed(const std::string& storage_id, const nlohmann::json& settings,
                                            const std::string& field);
  bool restore_storage_collection_map(const std::string& storage_id, const nlohmann::json& settings);
  bool delete_storage_collection_map(const std::string& storage_id, const nlohmann::json& settings);

  // Shared cache of cache.db (key/value rows) and toggles.
  std::optional<std::string> get_cache_value(const std::string& key);
  void add_cache_value(const std::string& key, const std::string& value);
  void delete_cache_value(const std::string& key);
  bool toggle_is_on(const std::string& key) { return get_cache_value(key).has_value(); }
  void turn_on_toggle(const std::string& key) { add_cache_value(key, "0"); }
  void turn_off_toggle(const std::string& key) { delete_cache_value(key); }

 protected:
  // For an agent without a storage that sets the fields it uses itself: keeps
  // the configuration and the options and runs none of the construction.
  struct Unconstructed {};
  Agent(const Config& config, AgentOptions options, Unconstructed);
  const AgentOptions& agent_options() const { return options_; }
  void construct();
  // With debug_performance: every SQL statement and every database write of
  // the process is timed into app_profiler under the source "db", until
  // stop_database_timings() (the end of the loop, or the agent's end).
  void start_database_timings();
  void stop_database_timings();
  void init_branch_checks();
  [[noreturn]] void stop(const std::string& message) { sys_exit(message); }
  void pause_step(double seconds);

 private:
  AgentOptions options_;
  std::map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>> scanned_files_cache_;
};

// The agent's own cloud client; AgentException when it has none.
TarnelAPI& api_of(Agent& agent);

}  // namespace tsg::agent
