/*
 * Supervises the gateway's agent processes: it loads the storage settings, runs an initialization
 * process, starts the agents and then repeats a round of work until a stop is requested. A round
 * fetches queued cloud events, answers or restarts agents, and keeps the log listener and the
 * report thread running. Every full restart goes through restart_application(), which ends all
 * agents and initializes again; the agents come back in handle_sub_processes(). Giving up is
 * signalled by a ProcessExit exception that passes through the loop. WindowsApplication reuses
 * this with a stop event in place of a signal handler and returns messages where run() would exit.
 */
#include "application.h"

#include "agent/agent.h"
#include "constants.h"
#include "database.h"
#include "exceptions.h"
#include "models.h"
#include "tarnel_api.h"
#include "utils/files.h"
#include "utils/http.h"
#include "utils/log_listener.h"
#include "utils/process_lock.h"
#include "utils/process_threads.h"
#include "utils/shared_cache.h"
#include "utils/sqlite.h"
#include "windows_service.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace tsg {

namespace {

// Steady clock, so the values are good for comparing start times within this system's uptime, not
// as dates.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void real_sleep(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Lets ids and types of an unexpected JSON kind be handled as text: null gives an empty string,
// the number 42 gives "42".
std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

std::string alive_word(const std::shared_ptr<utils::CustomProcess>& process) {
  return process && process->is_alive() ? "ALIVE" : "TERMINATED";
}

int pid_of(const std::shared_ptr<utils::CustomProcess>& process) { return process ? process->pid() : 0; }

// "None" covers two cases: no process at all, and a process that has no exit code.
std::string exit_code_text(const std::shared_ptr<utils::CustomProcess>& process) {
  if (!process) return "None";
  auto code = process->exitcode();
  return code ? std::to_string(*code) : "None";
}

}  // namespace

// ---------------------------------------------------------------- time

TimeSource TimeSource::from_environment() {
  // Unset, empty, unparsable, zero and negative values all fall back to the default time source.
  // stod() stops at the first character it can't use, so "0.5x" counts as 0.5.
  const char* text = std::getenv("TSG_TEST_TIME_SCALE");
  if (!text || !*text) return TimeSource();
  try {
    double scale = std::stod(text);
    if (scale > 0) return TimeSource(scale);
  } catch (const std::exception&) {
  }
  return TimeSource();
}

// ---------------------------------------------------------------- event map

const std::map<std::string, StorageGatewayEventHandling>& storage_gateway_processes_event_map() {
  // Built once, on first use. An entry takes one of three forms: a row for the agents' action
  // table, a request sent down the owner's pipe, or RESTART, which has neither and is handled by
  // the supervisor itself.
  static const std::map<std::string, StorageGatewayEventHandling> map = [] {
    std::map<std::string, StorageGatewayEventHandling> m;
    // `row_type` is what gets stored as the action type and `entity` only shapes the reason.
    // DOWNLOAD_ABORT, for instance, is stored as "download_abort" with the reason "download job
    // action requested from tarnel".
    auto action = [&m](const char* type, const char* owner, const char* row_type, const char* entity) {
      m[type] = {owner, std::string(row_type), std::string(entity) + " action requested from tarnel", false};
    };
    auto jobs = [&m](const char* type, const char* owner) { m[type] = {owner, std::nullopt, std::nullopt, true}; };
    m["RESTART"] = {EVENT_OWNER_MAIN, std::nullopt, std::nullopt, false};
    jobs("DOWNLOAD", "file_set_downloader");
    action("DOWNLOAD_ABORT", "file_set_downloader", "download_abort", "download job");
    action("DOWNLOAD_CHANGE_PRIORITY", "file_set_downloader", "download_change_priority", "download job");
    jobs("UPLOAD", "file_set_uploader");
    action("UPLOAD_ABORT", "file_set_uploader", "upload_abort", "upload job");
    action("UPLOAD_CHANGE_PRIORITY", "file_set_uploader", "upload_change_priority", "upload job");
    action("INGEST_UPLOAD", "file_monitor", "ingest_upload", "ingest upload job");
    jobs("DELETE", "file_set_deleter");
    jobs("TRANSCODE", "transcode_worker");
    action("TRANSCODE_ABORT", "transcode_status_updater", "transcode_abort", "transcode job");
    action("TRANSCODE_CHANGE_PRIORITY", "transcode_worker", "transcode_change_priority", "transcode job");
    action("ASSET_MERGED", "file_worker", "asset_merged", "asset");
    action("COLLECTION_DELETED", "file_worker", "collection_deleted", "collection deleted");
    action("REQUEST_COLLECTION_MAP", "file_worker", "request_collection_map", "collection map job");
    action("ABORT_COLLECTION_MAP", "file_worker", "abort_collection_map", "abort collection map job");
    action("SCHEDULE_CHECKSUM_CALCULATION", "file_worker", "schedule_checksum_calculation",
           "schedule checksum calculation job");
    action("ABORT_JOBS_BULK", "file_worker", "abort_jobs_bulk", "schedule bulk jobs abort");
    action("RESET_INGEST_VALIDATION", "scanner_missing_files_worker", "reset_ingest_validation",
           "reset validation job");
    action("MARK_MISSING_OUTSIDE_SCAN_DIRS", "scanner_missing_files_worker", "mark_missing_outside_scan_dirs",
           "mark missing outside scan dirs");
    return m;
  }();
  return map;
}

const std::set<std::string>& tarnel_storage_gateway_bulk_events() {
  // Types for which one handling answers all queued events of that type, since asking for new jobs
  // or restarting twice adds nothing. A type whose payload matters must stay out: the payloads of
  // the later events would be dropped unread.
  static const std::set<std::string> bulk = {"RESTART", "DOWNLOAD", "UPLOAD", "DELETE", "TRANSCODE"};
  return bulk;
}

// ---------------------------------------------------------------- event cloud and store

nlohmann::json TarnelEventCloud::get_events(const std::string& storage_id,
                                            const std::optional<std::string>& last_id) {
  return api_->get_tarnel_storage_events(storage_id, last_id);
}

void TarnelEventCloud::purge_events(const std::string& storage_id, const std::vector<std::string>& event_ids) {
  api_->delete_tarnel_storage_events_in_bulk(storage_id, nlohmann::json(event_ids));
}

void TarnelEventCloud::delete_event(const std::string& storage_id, const std::string& event_id) {
  api_->delete_tarnel_storage_event(storage_id, event_id);
}

DatabaseEventStore::DatabaseEventStore(SqliteExtDatabaseWrapper* database) : database_(database) {}

// Without a database of its own the store falls back to the global `db`, looked up at each call.
SqliteExtDatabaseWrapper& DatabaseEventStore::database() { return database_ ? *database_ : db; }

void DatabaseEventStore::add_agent_action(const std::string& type, const std::string& event_id,
                                          const std::string& reason, const nlohmann::json& payload) {
  AgentActionModel row;
  row.type = type;
  row.event_id = Uuid(event_id);
  row.reason = reason;
  // A null payload is stored as an empty object, so the row holds an object where the event had no
  // data.
  row.payload = payload.is_null() ? nlohmann::json::object() : payload;
  database().atomic_save(row);
}

// The cursor is the shared queue cursor of the event queue; ids that are not
// uuids read as no cursor and are not stored.

std::optional<std::string> DatabaseEventStore::get_last_id(const std::string& storage_id) {
  auto sid = Uuid::parse(storage_id);
  if (!sid) return std::nullopt;
  auto last_id = utils::QueueCursor(constants::STORAGE_EVENT_QUEUE, database()).get_last_id(*sid);
  if (!last_id || last_id->empty()) return std::nullopt;
  return last_id->str();
}

void DatabaseEventStore::update_last_id(const std::string& storage_id, const std::string& last_id) {
  auto sid = Uuid::parse(storage_id);
  auto lid = Uuid::parse(last_id);
  if (!sid || !lid) return;
  utils::QueueCursor(constants::STORAGE_EVENT_QUEUE, database()).update_last_id(*sid, *lid);
}

// ---------------------------------------------------------------- event dispatch

void delete_events(EventCloud& cloud, EventStore& store, const std::string& storage_id,
                   const std::vector<std::string>& event_ids, const std::optional<std::string>& cursor_id) {
  // Tries one bulk purge first and goes id by id only if that answers 404. Other API errors are
  // thrown to the caller. The cursor is written after the matching delete, so a failed delete
  // leaves it behind the events still queued.
  if (event_ids.empty()) return;
  try {
    cloud.purge_events(storage_id, event_ids);
    if (cursor_id) store.update_last_id(storage_id, *cursor_id);
    return;
  } catch (const APIException& e) {
    if (e.status_code.value_or(0) != 404) throw;
  }
  // One at a time; the cursor follows the deletes up to `cursor_id`.
  bool cursor_may_move = cursor_id.has_value();
  for (const auto& id : event_ids) {
    try {
      cloud.delete_event(storage_id, id);
    } catch (const APIException& e) {
      // A 404 for a single event means that it is already gone, which is as good as deleted.
      // Another error ends the loop, with the cursor at the last event dealt with.
      if (e.status_code.value_or(0) != 404) throw;
    }
    // With ids a, b, c and cursor b, the cursor is stored at a and then at b. Event c is deleted
    // too but does not move it, because an unhandled event may lie between b and c.
    if (cursor_may_move) {
      store.update_last_id(storage_id, id);
      if (id == *cursor_id) cursor_may_move = false;
    }
  }
}

// Works in three steps: fetch the events after the cursor, handle them in order while marking
// `handled`, then delete the marked ones and move the cursor. Returns true only when a RESTART
// event was seen and the restart succeeded.
bool handle_tarnel_storage_gateway_events(EventCloud& cloud, EventStore& store, const Config& config,
                                          const std::function<bool()>& restart, const ChildProcesses& child_processes,
                                          utils::ProcessTable& storage_gateway_processes,
                                          const logging::Logger& logger) {
  const std::string& storage_id = config.storage_id;
  const auto& event_map = storage_gateway_processes_event_map();
  const auto& bulk = tarnel_storage_gateway_bulk_events();

  nlohmann::json events = nlohmann::json::array();
  try {
    // Only API errors are turned into an empty list here. A database error while reading the
    // cursor goes up to Application::handle_events(), which logs it and skips the round's events.
    events = cloud.get_events(storage_id, store.get_last_id(storage_id));
    if (!events.is_array()) events = nlohmann::json::array();
  } catch (const APIException& e) {
    logger.error("Failed to fetch storage events from tarnel!");
    logger.debug("{}", e.what());
    events = nlohmann::json::array();
  }

  // Oldest first: the cloud lists the queue in creation order.
  const std::size_t count = events.size();
  std::vector<bool> handled(count, false);
  std::set<std::string> handled_types;
  std::optional<bool> restart_result;

  for (std::size_t i = 0; i < count; ++i) {
    if (handled[i]) continue;
    if (!events[i].is_object()) events[i] = nlohmann::json::object();  // handled as an unknown type
    const auto& event = events[i];
    const std::string id = text_of(event.value("id", nlohmann::json()));
    const std::string type = text_of(event.value("type", nlohmann::json()));
    nlohmann::json payload = event.contains("data") && !event["data"].is_null() ? event["data"]
                                                                                 : nlohmann::json::object();
    bool keep_in_queue = false;
    auto it = event_map.find(type);
    if (it == event_map.end()) {
      // An unknown type is logged and then counts as handled, so it leaves the queue instead of
      // coming back each round.
      logger.error("Current version does not support incoming event \"{}\" <{}>", type, id);
    } else if (type == "RESTART") {
      logger.info("User requested application restart \"{}\" <{}>", type, id);
      // Having a value, even false, is what ends the loop below, so a failed restart stops the
      // event handling just as a successful one does.
      restart_result = restart ? restart() : false;
    } else if (it->second.agent_action) {
      try {
        store.add_agent_action(*it->second.agent_action, id, *it->second.reason, payload);
        logger.info("{}:Added new agent action {}", id, payload.dump());
      } catch (const AlreadyExistsError&) {
        logger.warning("{}:Event already added! {}", id, payload.dump());
      } catch (const std::invalid_argument& e) {
        // An id that can never be stored: drop the event rather than block the queue.
        logger.error("{}:Event can not be added: {}", id, e.what());
      } catch (const std::exception& e) {
        logger.error("{}:Failed to add agent action {}: {}", id, payload.dump(), e.what());
        // Unlike the two cases above, this failure may pass, so the event stays queued for another
        // try.
        keep_in_queue = true;
      }
    } else if (it->second.request_jobs) {
      const std::string& owner = it->second.owner;
      std::shared_ptr<utils::CustomProcess> process;
      // The process handle serves the log lines only. The request itself goes through the pipe
      // held in the process table.
      if (auto p = child_processes.find(owner); p != child_processes.end()) process = p->second;
      const int pid = pid_of(process);
      const std::string status = alive_word(process);
      logger.debug("Process: {}({}); status: {}. Request new jobs.", pid, owner, status);
      auto* gateway_process = utils::find_process(storage_gateway_processes, owner);
      try {
        // A missing pipe is treated like a failed send. Either way the failure is only logged and
        // the event still counts as handled.
        if (!gateway_process || !gateway_process->pipe_conn) throw utils::PipeError("no pipe");
        gateway_process->pipe_conn->send(utils::PipeMessage{"request_jobs", "received tarnel event", std::nullopt});
      } catch (const utils::PipeError&) {
        logger.error("Process: {}({}); status: {}. Failed to trigger jobs request.", pid, owner, status);
      }
    }
    if (keep_in_queue) break;  // this event and the later ones wait for the next round, in order

    handled[i] = true;
    handled_types.insert(type);
    // For DOWNLOAD, UPLOAD, DOWNLOAD the first event also marks the third, so the downloader is
    // asked once and all three are deleted.
    if (bulk.count(type)) {
      for (std::size_t j = i + 1; j < count; ++j)
        if (!handled[j] && text_of(events[j].value("type", nlohmann::json())) == type) handled[j] = true;
    }
    // Events after a restart wait for the next round, when the agents that should act on them have
    // been started again.
    if (restart_result.has_value()) break;
  }

  // The cursor may only cover an unbroken run of handled events from the start. Take DOWNLOAD e1,
  // DOWNLOAD_ABORT e2 and DOWNLOAD e3, where storing e2 fails: e1 and e3 are deleted, but the
  // cursor stops at e1. Moving it to e3 would skip e2 in the next fetch.
  std::vector<std::string> handled_ids;
  std::optional<std::string> cursor_id;
  bool prefix = true;
  for (std::size_t i = 0; i < count; ++i) {
    if (!handled[i]) {
      prefix = false;
      continue;
    }
    std::string id = text_of(events[i].value("id", nlohmann::json()));
    // An event without an id can't be deleted or serve as cursor.
    if (id.empty()) continue;
    handled_ids.push_back(id);
    if (prefix) cursor_id = id;
  }
  try {
    delete_events(cloud, store, storage_id, handled_ids, cursor_id);
  } catch (const APIException& e) {
    logger.error("Failed to delete storage events from tarnel!");
    logger.debug("{}", e.what());
  }
  return restart_result.value_or(false);
}

// ---------------------------------------------------------------- stop and restart

const std::set<std::string>& killable_sub_processes() {
  // Agents that may be killed at the end of the first waiting phase. Those not named here get the
  // further AGENT_JOIN_TIMEOUT to finish by themselves.
  static const std::set<std::string> names = {"scanner",     "scanner_ingest_worker", "scanner_missing_files_worker",
                                              "file_worker", "file_monitor",          "transcode_preview_worker"};
  return names;
}

// Ends all agents in growing steps: a polite stop, a wait with doubling intervals, a kill for the
// killable ones, one more shared wait, then SIGTERM and SIGKILL for whatever is left. The handles
// stay in the map, so callers can still look up pids and exit codes.
void join_sub_processes(ChildProcesses& child_processes, utils::ProcessTable& storage_gateway_processes,
                        const logging::Logger& logger, const TimeSource& time) {
  for (auto& [name, process] : child_processes) {
    if (!process) continue;
    logger.info("Stop process {}[{}]", name, process->pid());
    if (auto* gateway_process = utils::find_process(storage_gateway_processes, name))
      gateway_process->stop_process(process.get(), logger);
    else
      process->terminate();
  }
  auto any_alive = [&] {
    for (auto& [name, process] : child_processes)
      if (process && process->is_alive()) return true;
    return false;
  };
  // Waits up to `seconds`, leaving early once every agent ended.
  auto wait_while_any_alive = [&](double seconds) {
    // The deadline is shared by all agents, not granted to each in turn. Checks run at most 0.05
    // seconds apart, so a quick stop is noticed early.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until && any_alive()) real_sleep(std::min(0.05, seconds));
  };
  // Seven passes of 1, 2, 4, 8, 16, 32 and 64 units before scaling, so 127 in total at most. The
  // doubling keeps the "Waiting for" lines few.
  for (int wait = 1; wait <= 64 && any_alive(); wait *= 2) {
    wait_while_any_alive(time.scaled(wait));
    std::vector<std::string> live;
    for (auto& [name, process] : child_processes) {
      if (process && process->is_alive()) {
        logger.info("Waiting for {} [{}]", name, process->pid());
        live.push_back(name);
      }
    }
    if (wait == 64) {
      for (const auto& name : live) {
        auto& process = child_processes[name];
        if (!killable_sub_processes().count(name)) continue;
        // Looked at again because the agent may have ended since `live` was filled.
        if (process->is_alive())
          process->kill();
        else
          logger.info("Could not kill subprocess {} ", name);
      }
    }
  }
  // The agents left get one shared limit to end, then SIGTERM, then SIGKILL:
  // a hung agent never hangs the stop.
  wait_while_any_alive(time.scaled(AGENT_JOIN_TIMEOUT));
  if (any_alive()) {
    for (auto& [name, process] : child_processes) {
      if (!process || !process->is_alive()) continue;
      logger.warning("Terminate process {} [{}]", name, process->pid());
      process->terminate();
    }
    wait_while_any_alive(time.scaled(AGENT_TERMINATE_TIMEOUT));
    for (auto& [name, process] : child_processes) {
      if (!process || !process->is_alive()) continue;
      logger.warning("Kill process {} [{}]", name, process->pid());
      process->kill();
    }
  }
  for (auto& [name, process] : child_processes) {
    if (!process) continue;
    // This limit is not scaled, unlike the waits above. An agent that can't be joined is logged
    // and passed over, so it doesn't hold up the others.
    if (!process->join(AGENT_KILL_TIMEOUT)) {
      logger.error("Could not join process {} [{}]", name, process->pid());
      continue;
    }
    utils::pm_log_info(::getpid(), fmt::format("Joined {}", name));
  }
}

// Starts no agent: after a true result all agents are down, and the supervisor's rounds bring them
// back. The callback may throw ProcessExit at its retry limit, which is let through. False means
// that initialization failed with the agents already stopped.
bool restart_application(ChildProcesses& child_processes,
                         const std::function<std::shared_ptr<utils::CustomProcess>()>& initialize_callback,
                         utils::ProcessTable& storage_gateway_processes, const logging::Logger& logger,
                         const TimeSource& time) {
  join_sub_processes(child_processes, storage_gateway_processes, logger, time);
  auto handle = initialize_callback();
  if (handle && handle->exitcode() == 0) {
    logger.info("Re-initialization successful.");
    return true;
  }
  logger.error("Re-initialization failed {}", exit_code_text(handle));
  return false;
}

// ---------------------------------------------------------------- supervisor

bool mediainfo_library_available() {
  // RTLD_NOW resolves the symbols at load time, so a library with unresolved ones counts as
  // unavailable here instead of failing later in use.
  void* handle = ::dlopen("libmediainfo.so.0", RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr;  // stays loaded for the metadata readers
}

// Without a tarnel_url there is no API client and no event cloud, and the methods that use them
// check for null. `pm_log_` is built from `log`, so `log` has to be declared before it in the
// class.
Application::Application(Config config_in, utils::SignalHandler* signal_handler_in, utils::ProcessTable sub_processes_in,
                         InitTarget init_target_in, std::string db_location_folder_in, ApplicationOptions options)
    : config(std::move(config_in)),
      signal_handler(signal_handler_in),
      sub_processes(std::move(sub_processes_in)),
      init_target(std::move(init_target_in)),
      db_location_folder(std::move(db_location_folder_in)),
      main_threading_stop_event(std::make_unique<agent::Event>()),
      log(logging::get_logger("main")),
      options_(std::move(options)),
      pm_log_(std::make_unique<logging::ProcessMonitorLoggingAdapter>(log, ::getpid())) {
  if (options_.pid_folder) utils::set_pid_folder_override(*options_.pid_folder);
  logging_queue = utils::init_process_queue(logging::LOG_QUEUE_MAXSIZE);
  if (!config.tarnel_url.empty()) {
    // Trailing slashes are cut so that paths can be appended: "host/api//" becomes "host/api".
    std::string url = config.tarnel_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    tarnel_api = std::make_shared<TarnelAPI>(config.app_id, url, config.auth_token);
    const double scale = options_.time.scale();
    // Captures the scale by value rather than `this`, because the shared client may outlive the
    // application.
    tarnel_api->sleeper = [scale](double seconds) { real_sleep(seconds * scale); };
    event_cloud = std::make_shared<TarnelEventCloud>(tarnel_api);
  }
  event_store = std::make_shared<DatabaseEventStore>();
}

Application::~Application() {
  // The event has to be set before the join: the report thread loops until it sees it, and the
  // join would otherwise not return. This matters when a ProcessExit skipped stop_everything().
  if (main_threading_stop_event) main_threading_stop_event->set();
  if (storage_report_update_thread) storage_report_update_thread->join();
  storage_report_update_thread.reset();
}

// The start order matters: lock, listener, settings, temporary folder, initialization, agents,
// databases. exit() throws, so no step runs after a failed one, and callers see the failure as a
// ProcessExit.
void Application::run() {
  if (config.debug_process_logging) enable_logging_into_file_per_process();
  // The lock comes first: a second instance must never touch the live one's log files.
  if (config.single_instance) lock_app_process();
  start_log_listener();
  pm_log().info("Starting app");
  const bool mediainfo = options_.mediainfo_available ? options_.mediainfo_available() : mediainfo_library_available();
  if (!mediainfo) {
    log.error("Could not find MediaInfo");
    exit();
  }
  if (!load_data()) exit();
  if (config.shell) {
    // The developer console: shows the app data and waits for an empty line.
    std::cout << data.dump(2) << std::endl << "Press Enter to continue..." << std::endl;
    std::string line;
    std::getline(std::cin, line);
  }
  init_root_temp_dir();
  auto init = run_init_process();
  if (!init || init->exitcode() != 0) exit();
  // A stop may have arrived just as initialization succeeded; without this check the agents would
  // be started only to be stopped again.
  if (is_interrupted()) exit();
  start_child_processes();
  init_databases();
  main_loop();
  send_offline_report();
}

// Returns false when the loader gives nothing back, and `data` then keeps its earlier value. The
// callbacks go through is_interrupted() and pause(), so a derived class decides how a stop is
// noticed and how the waits are done.
bool Application::load_data() {
  const double scale = options_.time.scale();
  auto cloud = agent::make_cloud(config, tarnel_api);
  auto loaded = agent::load_app_data(
      config, [this] { return is_interrupted(); }, cloud, [this, scale](double seconds) { pause(seconds * scale); });
  if (!loaded) return false;
  data = *loaded;
  return true;
}

void Application::pause(double seconds) {
  if (signal_handler)
    signal_handler->sleep(seconds);
  else
    real_sleep(seconds);
}

// Sliced so that a stop is noticed between steps: 2.5 seconds become pauses of 1, 1 and 0.5, with
// a check before each. In WindowsApplication the check itself may add a short wait.
void Application::sleep(double seconds) {
  while (seconds > 0 && !is_interrupted()) {
    double step = std::min(1.0, seconds);
    pause(step);
    seconds -= step;
  }
}

bool Application::is_interrupted() { return signal_handler ? signal_handler->interrupted() : false; }

// The exception is dropped here; WindowsApplication overrides this to keep it.
void Application::terminate_app(std::exception_ptr) {
  if (signal_handler) signal_handler->terminate(SIGTERM);
}

void Application::enable_logging_into_file_per_process() {
  const std::string folder = options_.log_folder.value_or(utils::get_default_log_location(false));
  const std::string path = folder + "/process_monitor/" + std::to_string(::getpid()) + "_main.log";
  try {
    logging::debug_process_logging_directly_to_file(path, "main");
  } catch (const std::exception&) {
    // Printed directly because the logging being set up is what failed.
    std::cout << fmt::format("{}:main:Failed to init process log handler", ::getpid()) << std::endl;
  }
}

void Application::lock_app_process() { utils::lock_process("main", config.is_edge_transcoder_binary); }

// Also used to replace a dead listener, so it must work with whatever `logging_queue` holds at the
// moment. The main logger is pointed at the queue's write end only after the reader has been
// started.
void Application::start_log_listener() {
  listener = utils::logging_listener_start(logging_queue, config.to_json(), options_.log_folder);
  logging::setup_worker_logging(config, "main", logging_queue.write_fd());
  pm_log_ = std::make_unique<logging::ProcessMonitorLoggingAdapter>(log, ::getpid());
}

void Application::stop_log_listener() {
  logging::threads_debug_log(&log);
  pm_log().info("Stop app");
  // The supervisor's own records go first, then the listener ends; later
  // records reach standard error only.
  logging::close_logging_queue_handler(true, std::chrono::seconds(5));
  if (listener) {
    utils::logging_listener_stop(
        logging_queue, *listener,
        std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(options_.time.scaled(1000)))));
  }
}

// Does not return. Callers such as run() and run_init_process() rely on this and have no return
// after it. The listener check avoids stopping one that has already ended, or one that was not
// started yet.
void Application::exit() {
  if (main_threading_stop_event) main_threading_stop_event->set();
  if (listener && listener->is_alive()) stop_log_listener();
  throw utils::ProcessExit(EXIT_FAILURE, "supervisor start failed");
}

void Application::init_root_temp_dir() {
  try {
    root_tmp_dir = utils::get_root_tmp_dir(config);
    log.debug("using temp dir {}", root_tmp_dir);
    utils::recreate_root_tmp_dir(root_tmp_dir);
  } catch (const std::exception& e) {
    log.error("Error creating app temp directory");
    log.debug("{}", e.what());
    exit();
  }
}

// Has to follow load_data() and come before start_child_processes(), which reads start_proc.
// Missing settings, or settings that aren't an object, are passed on as an empty object.
void Application::update_start_conditions() {
  nlohmann::json settings = nlohmann::json::object();
  if (data.is_object() && data.contains("storage") && data["storage"].is_object() &&
      data["storage"].contains("settings") && data["storage"]["settings"].is_object())
    settings = data["storage"]["settings"];
  const std::string journal_mode = config.sqlite_journal_mode.value_or("");
  for (auto& process : sub_processes) process.update_start_proc(settings, journal_mode);
}

// Runs the initialization until it succeeds, a stop is requested or the retries run out. Returned
// handles are not proof of success: the caller must check for null and for exit code 0. Reaching
// the limit does not return but throws ProcessExit through exit().
std::shared_ptr<utils::CustomProcess> Application::run_init_process(bool reload_app_data, bool freeze_app_data,
                                                                    bool wait_feedback, int num_retries) {
  double pause_seconds = 5;
  int counter = 1;
  std::shared_ptr<utils::CustomProcess> handle;
  while (true) {
    // If the settings can't be loaded, the result is the handle of the previous attempt, which is
    // null on the first one.
    if (reload_app_data && !load_data()) return handle;
    update_start_conditions();
    try {
      handle = utils::CustomProcess::create(init_target, {{"config", config.to_json()}, {"app_data", data}}, "init");
      handle->set_daemon(true);
      // The child writes its log records to the supervisor's queue, so the listener must be
      // running before this.
      handle->inherit_fd("log_queue_fd", logging_queue.write_fd());
      handle->start();
      // Waits for the end; a stop requested meanwhile ends the process.
      while (!handle->join(0.2)) {
        if (is_interrupted()) {
          log.warning("Stop requested during the initialization: terminate it");
          handle->stop(options_.time.scaled(AGENT_TERMINATE_TIMEOUT), AGENT_KILL_TIMEOUT);
          break;
        }
      }
    } catch (const utils::ProcessStartError& e) {
      log.error("Could not start the initialization process: {}", e.what());
    }
    // Having no exit code does not equal 0, so a process that could not be started counts as a
    // failed attempt.
    if (handle && handle->exitcode() == 0) {
      log.info("Initialization successful");
      return handle;
    }
    // The count starts at 1 and is compared before it grows, so num_retries of 3 allows four
    // attempts: the checks 1 > 3, 2 > 3 and 3 > 3 fail, and 4 > 3 exits.
    if (counter > num_retries) {
      log.error("Init reached retry limit, exiting");
      exit();
    }
    ++counter;
    log.error("Initialization failed {}", exit_code_text(handle));
    sleep(options_.time.scaled(pause_seconds));
    // Squaring gives pauses of 5, 25, 60 and then 60 seconds before scaling, since 25 squared is
    // 625 and gets capped.
    pause_seconds = std::min(pause_seconds * pause_seconds, 60.0);
    // With wait_feedback false the first failure is handed back after the pause, which leaves any
    // further try to the caller.
    if (is_interrupted() || !wait_feedback) return handle;
    // Later attempts fetch the settings again unless they are frozen. With reload and freeze both
    // true, they are loaded once and kept for the retries.
    reload_app_data = !freeze_app_data;
  }
}

// The report thread reads the start times while the supervisor changes them, so it works on a copy
// taken under the lock.
std::map<std::string, std::vector<double>> Application::subprocess_start_times_copy() {
  std::lock_guard<std::mutex> lock(start_times_mutex_);
  std::map<std::string, std::vector<double>> copy;
  for (const auto& [name, times] : subprocess_start_times_) copy[name] = {times.begin(), times.end()};
  return copy;
}

// Newest first, with the ten latest kept. First starts are not recorded, so an agent without an
// entry has not been restarted since the last full start.
void Application::record_restart(const std::string& name) {
  std::lock_guard<std::mutex> lock(start_times_mutex_);
  auto& times = subprocess_start_times_[name];
  times.push_front(monotonic_seconds());
  while (times.size() > 10) times.pop_back();
}

// On failure the old entry in process_handlers, if there is one, stays as it was. The next round
// then finds a dead or missing handle and tries again, so a failed start needs no retry here.
std::shared_ptr<utils::CustomProcess> Application::start_agent(utils::StorageGatewayProcess& process) {
  try {
    auto handle = process.run(config, data, logging_queue.write_fd());
    process_handlers[process.name] = handle;
    return handle;
  } catch (const std::exception& e) {
    log.error("Could not start {}: {}", process.name, e.what());
    return nullptr;
  }
}

void Application::start_child_processes() {
  {
    std::lock_guard<std::mutex> lock(start_times_mutex_);
    // A full start begins with a clean restart history.
    subprocess_start_times_.clear();
  }
  for (auto& process : sub_processes) {
    if (!process.start_proc) {
      log.debug("Did not start {} process", process.name);
      continue;
    }
    auto handle = start_agent(process);
    log.debug("Started new process {}({})", pid_of(handle), process.name);
  }
}

// Runs at startup and again after each successful re-initialization. A database that can't be
// opened is logged and the rest are still tried.
void Application::init_databases() {
  for (auto& record : databases) {
    const std::string location = db_location_folder + "/" + record.db().name();
    record.location = location;
    log.info("Connect to database[{}]: {}", record.name(), location);
    try {
      init_database(record.db(), location);
    } catch (const std::exception& e) {
      log.error("Could not open database[{}]: {}", record.name(), e.what());
    }
  }
  databases_open_ = true;
}

// Returns true when the agents were taken down by a successful restart, which tells
// handle_sub_processes() to start them all. Errors other than ProcessExit are logged and end only
// this round's event handling.
bool Application::handle_events() {
  if (!event_cloud || !event_store) return false;
  auto restart = [this] {
    bool ok = restart_application(
        process_handlers, [this] { return run_init_process(true); }, sub_processes, log, options_.time);
    // A repair may have replaced the database files under the open connections.
    if (ok) init_databases();
    return ok;
  };
  try {
    return handle_tarnel_storage_gateway_events(*event_cloud, *event_store, config, restart, process_handlers,
                                                sub_processes, log);
  } catch (const utils::ProcessExit&) {
    throw;
  } catch (const APIException& e) {
    log.error("Handle gateway events failed! {}", e.what());
  } catch (const utils::HttpError& e) {
    log.error("Handle gateway events failed! {}", e.what());
  } catch (const DatabaseError& e) {
    log.error("Handle gateway events failed! {}", e.what());
  } catch (const std::exception& e) {
    log.error("Caught unknown exception during storage event handling! {}", e.what());
  }
  return false;
}

// Either restarts every agent after a full restart, or serves each one's requests and revives the
// dead. Agents whose start_proc is false are stopped and forgotten in the first case and skipped
// in the second.
void Application::handle_sub_processes(bool app_restarted) {
  for (auto& process : sub_processes) {
    std::shared_ptr<utils::CustomProcess> handle;
    if (auto it = process_handlers.find(process.name); it != process_handlers.end()) handle = it->second;
    log.debug("Process: {}({}); alive: {}.", pid_of(handle), process.name, handle && handle->is_alive());
    if (app_restarted) {
      log.info("Restart sub-process: {}({})", pid_of(handle), process.name);
      // Covers an agent that survived the joint stop; two copies of the same agent must not run
      // together.
      if (handle) handle->stop(options_.time.scaled(AGENT_TERMINATE_TIMEOUT), AGENT_KILL_TIMEOUT);
      if (process.start_proc) {
        start_agent(process);
        std::lock_guard<std::mutex> lock(start_times_mutex_);
        subprocess_start_times_.erase(process.name);
      } else {
        process_handlers.erase(process.name);
        log.debug("{} process is stopped and did not start it", process.name);
      }
      continue;
    }
    if (!process.start_proc) continue;
    if (handle) {
      handle_sub_process_requests(process.name, handle, process);
    } else if (!is_interrupted()) {
      // Never started (its start failed): try again.
      if (start_agent(process)) record_restart(process.name);
    }
  }
}

// Handles what one agent sent through its pipe, which may lead to a full restart or to a stop of
// the whole service, and starts the agent again if it has ended.
void Application::handle_sub_process_requests(const std::string& process_name,
                                              const std::shared_ptr<utils::CustomProcess>& process_handler,
                                              utils::StorageGatewayProcess& gateway_process) {
  auto restart = [this] {
    bool ok = restart_application(
        process_handlers, [this] { return run_init_process(true, false, false); }, sub_processes, log,
        options_.time);
    if (ok) init_databases();
    return ok;
  };
  bool stop = false;
  try {
    if (!gateway_process.pipe_conn) throw utils::PipeError("no pipe");
    stop = utils::handle_child_process_request(*gateway_process.pipe_conn, process_handlers, restart, sub_processes,
                                               log);
  } catch (const utils::PipeError&) {
    const bool alive = process_handler->is_alive();
    log.error("Process: {}({}); status: {}.", process_handler->pid(), process_name, alive ? "ALIVE" : "TERMINATED");
    // An agent that runs but can't be talked to is of no use, so it is stopped here. The next
    // round finds it dead and starts a new one.
    if (alive) {
      log.error("Terminate sub-process: {}", process_name);
      process_handler->stop(options_.time.scaled(AGENT_TERMINATE_TIMEOUT), AGENT_KILL_TIMEOUT);
    } else if (is_interrupted()) {
      log.warning("Application is interrupted");
    } else {
      log.error("Restart sub-process: {}", process_name);
      if (start_agent(gateway_process)) record_restart(process_name);
    }
    return;
  }
  if (stop) {
    log.warning("Stop service. Initiated by {}({})", process_name, process_handler->pid());
    terminate_app();
  }
  // The handle may have been replaced during a restart.
  auto current = process_handlers[process_name];
  // Covers agents that ended without a pipe error, and also those taken down by a restart in the
  // call above. Nothing is started while a stop is under way.
  if (current && !current->is_alive() && !is_interrupted()) {
    auto handle = start_agent(gateway_process);
    log.debug("Restarted process {}({}) new pid: {}", pid_of(current), process_name, pid_of(handle));
    if (handle) record_restart(process_name);
  }
}

// A new listener comes with a new queue, while the running agents still write to the old one whose
// descriptor they were given at their start. That is why all of them are stopped and
// initialization runs again; later rounds start them with the new queue.
void Application::handle_dead_log_listener() {
  const bool alive = listener && listener->is_alive();
  if (alive || is_interrupted()) {
    log.debug("Process: {}(logging); alive: {}.", pid_of(listener), alive);
    return;
  }
  // Taken now because start_log_listener() replaces `listener`.
  const int old_pid = pid_of(listener);
  logging::close_logging_queue_handler(false);
  if (listener) listener->join();
  logging_queue = utils::init_process_queue(logging::LOG_QUEUE_MAXSIZE);
  start_log_listener();
  log.info("Process: {}(logging); alive: {}.", old_pid, false);
  log.info("New logging listener process started: {}", pid_of(listener));
  bool ok = restart_application(
      process_handlers, [this] { return run_init_process(true, true); }, sub_processes, log, options_.time);
  if (ok)
    init_databases();
  else
    terminate_app();
}

// Body of the report thread. It sends a report and then waits 300 scaled seconds, five minutes at
// normal speed, in one-second steps on the stop event. A failed report is logged and the thread
// carries on to the next.
void Application::update_storage_report() {
  auto* stop = main_threading_stop_event.get();
  while (true) {
    if (stop->is_set()) {
      log.info("exit storage report thread");
      return;
    }
    if (options_.scan_report_sender) {
      try {
        options_.scan_report_sender(config, subprocess_start_times_copy());
      } catch (const std::exception& e) {
        log.error("Failed to update storage scan report: {}", e.what());
      }
    }
    for (int i = 0; i < 300; ++i) {
      if (stop->wait(options_.time.scaled(1))) {
        log.info("exit scan report thread");
        return;
      }
    }
  }
}

// Called in every round, so a report thread that has ended is replaced.
void Application::start_report_update_thread() {
  storage_report_update_thread = utils::start_thread_if_not_running(
      storage_report_update_thread, [this] { update_storage_report(); }, "storage report thread");
}

// Called in every round but sends at most once per ten minutes; the first call sends at once. The
// time is noted after the send returns, so an exception from it would leave the next round free to
// try again.
void Application::report_live_status() {
  if (is_interrupted() || !config.configured_as_storage_gateway() || !tarnel_api) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_live_report_ && now - *last_live_report_ < std::chrono::minutes(10)) return;
  utils::send_app_report(*tarnel_api, config.storage_id, &log, {{"status", "LIVE"}});
  last_live_report_ = now;
}

void Application::send_offline_report() {
  if (!tarnel_api || config.storage_id.empty()) return;
  // By now the log listener has been stopped, so logging is switched off for this last request.
  logging::DisableLogging off;
  utils::send_app_report(*tarnel_api, config.storage_id, nullptr, {{"status", "OFFLINE"}});
}

// The order is needed: the stop event first so that the report thread can end, then the agents,
// then the listener that takes their last records, and the temporary folder once its users are
// gone. Messages logged after the listener has stopped reach standard error only.
void Application::stop_everything(bool delete_temp_dir) {
  main_threading_stop_event->set();
  join_sub_processes(process_handlers, sub_processes, log, options_.time);
  if (storage_report_update_thread) storage_report_update_thread->join();
  stop_log_listener();
  if (delete_temp_dir && !root_tmp_dir.empty()) {
    log.debug("Deleting temp dir {}", root_tmp_dir);
    try {
      utils::delete_tree(root_tmp_dir);
    } catch (const std::exception& e) {
      log.error("Could not delete temp dir {}: {}", root_tmp_dir, e.what());
    }
  }
}

// Events come first because their result decides how the agents are treated. The two callers
// differ only in whether the report thread or the listener is looked at first.
void Application::round_work(bool report_thread_first) {
  const bool restarted = handle_events();
  handle_sub_processes(restarted);
  if (report_thread_first) {
    start_report_update_thread();
    handle_dead_log_listener();
  } else {
    handle_dead_log_listener();
    start_report_update_thread();
  }
}

// Left by a requested stop, which cleans up first, or by an exception such as the ProcessExit of a
// failed re-initialization, which skips stop_everything().
void Application::main_loop() {
  while (true) {
    utils::refresh_live_sub_processes_handlers();
    report_live_status();
    if (is_interrupted()) {
      stop_everything(true);
      return;
    }
    round_work(false);
    sleep(static_cast<double>(config.sleep_time));
  }
}

// ---------------------------------------------------------------- service host

namespace {
struct ConfigResult {
  Config config;
  std::optional<std::string> error;
  std::string db_folder;
};

// Turns every standard exception into text in `error`, so the constructor can finish and the
// service can report the reason in its own way.
ConfigResult read_service_config(const std::string& config_path) {
  ConfigResult result{Config::from_json(nlohmann::json::object()), std::nullopt, ""};
  try {
    result.config = Config(config_path);
    result.db_folder = utils::get_storage_data_dir(result.config.storage_id, result.config.data_location);
  } catch (const ConfigError& e) {
    result.error = e.what();
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}
}  // namespace

// The base constructor has not seen the real config, so the API client and the event cloud are
// made here from it. After a config error the object is good only for run_service(), which returns
// that error at once.
WindowsApplication::WindowsApplication(const std::string& config_path, StopEvent& h_wait_stop_event,
                                       ApplicationOptions options)
    : Application(Config::from_json(nlohmann::json::object()), nullptr, utils::make_storage_gateway_processes(),
                  utils::ENTRY_INITIALIZE, "", std::move(options)),
      stop_event_(h_wait_stop_event) {
  auto result = read_service_config(config_path);
  config_error_ = result.error;
  if (config_error_) return;
  config = std::move(result.config);
  db_location_folder = result.db_folder;
  std::string url = config.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  tarnel_api = std::make_shared<TarnelAPI>(config.app_id, url, config.auth_token);
  const double scale = options_.time.scale();
  tarnel_api->sleeper = [scale](double seconds) { real_sleep(seconds * scale); };
  event_cloud = std::make_shared<TarnelEventCloud>(tarnel_api);
}

// Not a plain check: until a stop is seen, it waits on the event for sleep_time / 1000 seconds.
// The result is latched, so the shutdown code sees the same answer from then on.
bool WindowsApplication::is_interrupted() {
  if (stop_seen_) return true;
  if (stop_event_.wait(static_cast<double>(config.sleep_time) / 1000.0)) stop_seen_ = true;
  return stop_seen_;
}

void WindowsApplication::terminate_app(std::exception_ptr exception) {
  // Stored before the event is set, so the loop finds it when it wakes. A later call without an
  // exception leaves it in place.
  if (exception) kept_exception_ = exception;
  stop_event_.set();
}

void WindowsApplication::pause(double seconds) { stop_event_.wait(seconds); }

// The service counterpart of run(): failures come back as messages for the caller to log, not as
// ProcessExit. "Service stopped" is the result for a requested stop, whether it came right after
// initialization or from the main loop.
std::string WindowsApplication::run_service() {
  if (config_error_) return *config_error_;
  const bool mediainfo = options_.mediainfo_available ? options_.mediainfo_available() : mediainfo_library_available();
  if (!mediainfo) {
    log.error("Could not find MediaInfo");
    return "Failed to find MediaInfo.dll";
  }
  // The pid lock is the POSIX stand-in's own: two hosts must not share one storage.
  if (config.single_instance) {
    try {
      lock_app_process();
    } catch (const utils::ProcessExit&) {
      return "Process main already running";
    }
  }
  start_log_listener();
  pm_log().info("Starting app");
  if (!load_data()) {
    stop_log_listener();
    return "Could not load storage settings";
  }
  try {
    root_tmp_dir = utils::get_root_tmp_dir(config);
    log.debug("using temp dir {}", root_tmp_dir);
    utils::recreate_root_tmp_dir(root_tmp_dir);
  } catch (const std::exception& e) {
    log.error("Error creating app temp directory");
    stop_log_listener();
    return "Error creating app temp directory";
  }
  std::shared_ptr<utils::CustomProcess> init;
  try {
    init = run_init_process();
  } catch (const utils::ProcessExit&) {
    return "Initialization failed";  // the retry limit; the listener is already stopped
  }
  if (!init || init->exitcode() != 0) {
    stop_log_listener();
    // Reached when an attempt was cut short by a stop or the settings could not be reloaded. The
    // text ends in the exit code, or in "None" if there is none.
    return fmt::format("Initialization failed {}", exit_code_text(init));
  }
  if (is_interrupted()) {
    stop_log_listener();
    return "Service stopped";
  }
  start_child_processes();
  init_databases();
  try {
    main_loop();
  } catch (const utils::ProcessExit&) {
    // A re-initialisation reached its retry limit (the agents and the
    // listener are already stopped): the service ends as a failed start does.
    return "Initialization failed";
  }
  return "Service stopped";
}

// Differs from the base loop in that it looks for a stop before any other work, keeps the
// temporary folder and sends the offline report itself.
void WindowsApplication::main_loop() {
  while (true) {
    if (is_interrupted()) {
      main_threading_stop_event->set();
      log.info("Stop service");
      if (event_log) event_log->write("Stop service");
      stop_everything(false);  // the temporary folder is kept
      send_offline_report();
      // Left to the very end so that the agents are stopped and the offline report is sent even
      // when an error caused the stop.
      if (kept_exception_) std::rethrow_exception(kept_exception_);
      return;
    }
    utils::refresh_live_sub_processes_handlers();
    report_live_status();
    round_work(true);
    sleep(static_cast<double>(config.sleep_time));
  }
}

}  // namespace tsg
