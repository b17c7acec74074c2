/*
 * Runs the gateway as a supervisor over a group of agent processes. run() takes the process lock,
 * starts the log listener, loads the app data, runs a one-shot init process, starts the agents and
 * then loops until a stop is requested. A loop round handles cloud events, then agent requests and
 * deaths, then the health of the log listener. The rounds share the agent table, the map of live
 * handles, the app data and the log queue, whose write end is handed to the children. A fatal
 * start error leaves through exit(), which throws rather than ending the process.
 */
#include "app/application.h"

#include "agents/agent.h"
#include "app/application_internal.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "db/models.h"
#include "cloud/objects/report.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "platform/http.h"
#include "app/log_listener.h"
#include "platform/process_lock.h"
#include "platform/process_threads.h"
#include "db/sqlite.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>
#include "core/text.h"

namespace tsg {

namespace {

using utils::monotonic_seconds;

using detail::exit_code_text;
using detail::pid_of;
using detail::real_sleep;

}  // namespace

// ---------------------------------------------------------------- stop and restart

const std::set<std::string>& killable_sub_processes() {
  // Agents listed here are killed when the long wait in join_sub_processes runs out; the others
  // still get SIGTERM and one more chance first.
  static const std::set<std::string> names = {"scanner",     "scanner_ingest_worker", "scanner_missing_files_worker",
                                              "file_worker", "file_monitor",          "transcode_preview_worker"};
  return names;
}

// Stops the agents in growing steps: a polite request, a long wait, SIGTERM, then SIGKILL. The
// handles stay in the map afterwards, so later code sees dead handles rather than missing entries
// and can start those agents again.
void join_sub_processes(ChildProcesses& child_processes, utils::ProcessTable& storage_gateway_processes,
                        const logging::Logger& logger, const TimeSource& time) {
  for (auto& [name, process] : child_processes) {
    // An entry can hold a null handle, since start_agent stores whatever run() of the agent
    // returned.
    if (!process) continue;
    logger.info("Stop process {}[{}]", name, process->pid());
    // An agent found in the table is stopped through its own entry; one without an entry is
    // terminated directly.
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
    // The steady clock keeps the limit right when the system time is changed. The nap is capped at
    // `seconds`, so a wait scaled down below 0.05 does not overshoot by a full nap.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until && any_alive()) real_sleep(std::min(0.05, seconds));
  };
  // The waits double: 1, 2, 4, 8, 16, 32 and 64, so up to 127 seconds before scaling. Names still
  // alive are logged after each wait, and the loop ends as soon as no agent is alive.
  for (int wait = 1; wait <= 64 && any_alive(); wait *= 2) {
    wait_while_any_alive(time.scaled(wait));
    std::vector<std::string> live;
    for (auto& [name, process] : child_processes) {
      if (process && process->is_alive()) {
        logger.info("Waiting for {} [{}]", name, process->pid());
        live.push_back(name);
      }
    }
    // Reached only after the last and longest wait.
    if (wait == 64) {
      for (const auto& name : live) {
        auto& process = child_processes[name];
        if (!killable_sub_processes().count(name)) continue;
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
  // Collects the ended processes. A join that times out is logged and skipped, so one stuck agent
  // does not keep the others from being joined.
  for (auto& [name, process] : child_processes) {
    if (!process) continue;
    if (!process->join(AGENT_KILL_TIMEOUT)) {
      logger.error("Could not join process {} [{}]", name, process->pid());
      continue;
    }
    utils::pm_log_info(::getpid(), fmt::format("Joined {}", name));
  }
}

// Stops the agents and runs the initialization again, but starts no agent itself: callers rely on
// handle_sub_processes or handle_sub_process_requests for that. Returns true only when the init
// process ended with exit code 0. A ProcessExit thrown by the callback passes through.
bool restart_application(ChildProcesses& child_processes,
                         const std::function<std::shared_ptr<utils::CustomProcess>()>& initialize_callback,
                         utils::ProcessTable& storage_gateway_processes, const logging::Logger& logger,
                         const TimeSource& time) {
  join_sub_processes(child_processes, storage_gateway_processes, logger, time);
  auto handle = initialize_callback();
  // The handle is null when the app data could not be loaded, which counts as a failure too.
  if (handle && handle->exitcode() == 0) {
    logger.info("Re-initialization successful.");
    return true;
  }
  logger.error("Re-initialization failed {}", exit_code_text(handle));
  return false;
}

// ---------------------------------------------------------------- supervisor

ApplicationOptions folder_options_from_environment() {
  auto env_folder = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the default folder stays in use.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
  };
  ApplicationOptions options;
  options.log_folder = env_folder("TSG_LOG_DIR");
  options.pid_folder = env_folder("TSG_RUN_DIR");
  // Applied at once, so that a lock taken later uses this folder.
  if (options.pid_folder) utils::set_pid_folder_override(*options.pid_folder);
  if (options.log_folder) {
    const std::string log_folder = *options.log_folder;
    // The folder is captured by value because the resolver outlives this function. It creates the
    // folder on each call and reports no path when that fails.
    Config::log_file_path_resolver = [log_folder](bool) -> std::optional<std::string> {
      try {
        utils::makedirs(log_folder, utils::LOG_FOLDER_MODE);
      } catch (const std::exception&) {
        return std::nullopt;
      }
      return log_folder + "/tarnel_storage_gateway.log";
    };
  }
  return options;
}

bool mediainfo_library_available() {
  // RTLD_NOW resolves the symbols during the load, so a library with unresolved symbols fails here
  // and not in the middle of reading metadata.
  void* handle = ::dlopen("libmediainfo.so.0", RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr;  // stays loaded for the metadata readers
}

// Prepares the state but starts no process or thread. The signal handler is kept as a plain
// pointer: it may be null, and otherwise must outlive this object.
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
  // The parameters have been moved from by now, so the body must read the members instead.
  if (options_.pid_folder) utils::set_pid_folder_override(*options_.pid_folder);
  logging_queue = utils::init_process_queue(logging::LOG_QUEUE_MAXSIZE);
  // Without a URL there is no cloud client, and event handling, live status and the offline report
  // each return early.
  if (!config.tarnel_url.empty()) create_cloud_client();
  event_store = std::make_shared<DatabaseEventStore>();
}

// The report thread uses members of this object, so it must be told to stop and joined before they
// are destroyed.
Application::~Application() {
  if (main_threading_stop_event) main_threading_stop_event->set();
  if (storage_report_update_thread) storage_report_update_thread->join();
  storage_report_update_thread.reset();
}

// The order matters: the listener must run before the first records are sent, the app data must be
// loaded before the init process receives it, and the agents start only after that process
// succeeded. Returns normally only after a requested stop; a failed start throws ProcessExit.
void Application::run() {
  if (config.debug_process_logging) enable_logging_into_file_per_process();
  // The lock comes first: a second instance must never touch the live one's log files.
  if (config.single_instance) lock_app_process();
  start_log_listener();
  pm_log().info("Starting app");
  // A check supplied in the options replaces the real library lookup.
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
  // A stop may arrive while the init process is finishing; without this check the agents would be
  // started just to be stopped.
  if (is_interrupted()) exit();
  start_child_processes();
  init_databases();
  main_loop();
  // Sent last, when main_loop has already tried to end the agents.
  send_offline_report();
}

// Replaces `data` only on success, so a failed reload keeps the earlier app data. The loader gets
// the stop check and a scaled pause.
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

// Sleeps in steps of at most one second and checks for a stop between them: 2.5 becomes 1, 1 and
// 0.5. A long pause therefore does not delay the shutdown by its full length.
void Application::sleep(double seconds) {
  while (seconds > 0 && !is_interrupted()) {
    double step = std::min(1.0, seconds);
    pause(step);
    seconds -= step;
  }
}

// Without a signal handler no stop is ever seen, so main_loop then ends only through an exception.
bool Application::is_interrupted() { return signal_handler ? signal_handler->interrupted() : false; }

// Hands SIGTERM to the signal handler and returns. The exception argument is ignored, and the
// shutdown itself is left to main_loop.
void Application::terminate_app(std::exception_ptr) {
  if (signal_handler) signal_handler->terminate(SIGTERM);
}

void Application::enable_logging_into_file_per_process() {
  const std::string folder = options_.log_folder.value_or(utils::get_default_log_location(config.is_edge_transcoder_binary));
  const std::string path = folder + "/process_monitor/" + std::to_string(::getpid()) + "_main.log";
  try {
    logging::debug_process_logging_directly_to_file(path, "main");
  } catch (const std::exception&) {
    // Goes to standard output because the log listener has not been started at this point.
    std::cout << fmt::format("{}:main:Failed to init process log handler", ::getpid()) << std::endl;
  }
}

void Application::lock_app_process() { utils::lock_process("main", config.is_edge_transcoder_binary); }

// Starts the reader of the queue before this process begins to write to it. Also used after a
// listener died, when logging_queue has already been replaced by a new one.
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
  // The limit is kept at 1 millisecond or more: a scaled value such as 0.4 would be cut to 0 by
  // the cast.
  if (listener) {
    utils::logging_listener_stop(
        logging_queue, *listener,
        std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(options_.time.scaled(1000)))));
  }
}

// Throws, so the code after a call does not run and the stack is unwound. The listener is stopped
// first to let the last records, usually the reason for the failure, get out.
void Application::exit() {
  if (main_threading_stop_event) main_threading_stop_event->set();
  if (listener && listener->is_alive()) stop_log_listener();
  throw utils::ProcessExit(EXIT_FAILURE, "supervisor start failed");
}

// Picks and recreates the temp folder. A failure ends the start; the cause is logged at debug
// level only.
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

void Application::update_start_conditions() {
  nlohmann::json settings = nlohmann::json::object();
  // Each level is checked before it is indexed: operator[] on a non-const json object would insert
  // a missing key into `data`, and on a string or number it would throw. Missing or malformed
  // settings become an empty object.
  if (data.is_object() && data.contains("storage") && data["storage"].is_object() &&
      data["storage"].contains("settings") && data["storage"]["settings"].is_object())
    settings = data["storage"]["settings"];
  const std::string journal_mode = config.sqlite_journal_mode.value_or("");
  for (auto& process : sub_processes) process.update_start_proc(settings, journal_mode);
}

// Runs the init process until it succeeds, a stop is requested or the retries are used up. With
// num_retries 2, the third failure calls exit(). The result can be null or the handle of a failed
// run, so callers must check the exit code.
std::shared_ptr<utils::CustomProcess> Application::run_init_process(bool reload_app_data, bool freeze_app_data,
                                                                    bool wait_feedback, int num_retries) {
  double pause_seconds = 5;
  int counter = 1;
  std::shared_ptr<utils::CustomProcess> handle;
  while (true) {
    // A failed load returns what is there: null on the first pass, the failed handle of the
    // previous attempt later.
    if (reload_app_data && !load_data()) return handle;
    update_start_conditions();
    try {
      handle = utils::CustomProcess::create(init_target, {{"config", config.to_json()}, {"app_data", data}}, "init");
      handle->set_daemon(true);
      // Gives the child the write end of the log queue, so that its records reach the same
      // listener.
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
    if (handle && handle->exitcode() == 0) {
      log.info("Initialization successful");
      return handle;
    }
    if (counter > num_retries) {
      log.error("Init reached retry limit, exiting");
      exit();
    }
    ++counter;
    log.error("Initialization failed {}", exit_code_text(handle));
    sleep(options_.time.scaled(pause_seconds));
    // The pause is squared and capped: 5, 25, then 60 seconds before scaling, as 25 times 25 is
    // over the cap.
    pause_seconds = std::min(pause_seconds * pause_seconds, 60.0);
    // Without wait_feedback the caller gets the failed handle after the first failure and its
    // pause, instead of a retry.
    if (is_interrupted() || !wait_feedback) return handle;
    // From the second attempt on, the freeze flag decides about reloading, whatever the caller
    // passed first. Called with (true, true), the data is loaded once and reused in the retries.
    reload_app_data = !freeze_app_data;
  }
}

// Called from the report thread while the main loop changes the map, so it copies under the lock
// and the sender works without holding it.
std::map<std::string, std::vector<double>> Application::subprocess_start_times_copy() {
  std::lock_guard<std::mutex> lock(start_times_mutex_);
  std::map<std::string, std::vector<double>> copy;
  for (const auto& [name, times] : subprocess_start_times_) copy[name] = {times.begin(), times.end()};
  return copy;
}

// Keeps the ten latest restart times, newest first; an eleventh drops the oldest. The values are
// monotonic seconds, not wall clock times.
void Application::record_restart(const std::string& name) {
  std::lock_guard<std::mutex> lock(start_times_mutex_);
  auto& times = subprocess_start_times_[name];
  times.push_front(monotonic_seconds());
  while (times.size() > 10) times.pop_back();
}

// Starts one agent and stores its handle. If run() throws, the old entry stays as it was and null
// is returned, so a later round sees a dead or absent handle and tries again.
std::shared_ptr<utils::CustomProcess> Application::start_agent(utils::StorageGatewayProcess& process) {
  try {
    auto handle = process.run(config, data, logging_queue.write_fd());
    process_handlers[process.name] = handle;
    // A started agent has its entry, empty until it restarts: the scan
    // report lists every running agent, not only the restarted ones.
    if (handle) {
      std::lock_guard<std::mutex> lock(start_times_mutex_);
      // try_emplace leaves an existing history alone; an assignment would erase the earlier
      // restarts. The lock ends with this block, because callers go on to record_restart, which
      // takes the same non-recursive mutex.
      subprocess_start_times_.try_emplace(process.name);
    }
    return handle;
  } catch (const std::exception& e) {
    log.error("Could not start {}: {}", process.name, e.what());
    return nullptr;
  }
}

void Application::start_child_processes() {
  {
    std::lock_guard<std::mutex> lock(start_times_mutex_);
    subprocess_start_times_.clear();
  }
  for (auto& process : sub_processes) {
    // A skipped agent gets no handle here.
    if (!process.start_proc) {
      log.debug("Did not start {} process", process.name);
      continue;
    }
    auto handle = start_agent(process);
    log.debug("Started new process {}({})", pid_of(handle), process.name);
  }
}

// Runs after the first initialization and again after each successful restart. A database that
// fails to open is logged and the remaining ones are still tried.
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

// Returns true when the event handler reports a restart, which makes round_work start the agents
// afresh. A missing cloud client and errors other than ProcessExit give false, and the round goes
// on.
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
    // exit() inside a restart must reach the caller of main_loop and not be logged as a failed
    // event.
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

// After an app restart the agents are stopped and, where wanted, started with fresh histories. In
// a normal round a running or dead agent goes to handle_sub_process_requests, and one without a
// handle gets a new start attempt.
void Application::handle_sub_processes(bool app_restarted) {
  for (auto& process : sub_processes) {
    std::shared_ptr<utils::CustomProcess> handle;
    if (auto it = process_handlers.find(process.name); it != process_handlers.end()) handle = it->second;
    log.debug("Process: {}({}); alive: {}.", pid_of(handle), process.name, handle && handle->is_alive());
    if (app_restarted) {
      log.info("Restart sub-process: {}({})", pid_of(handle), process.name);
      // Covers agents that still run, for example when a join timed out in join_sub_processes.
      if (handle) handle->stop(options_.time.scaled(AGENT_TERMINATE_TIMEOUT), AGENT_KILL_TIMEOUT);
      {
        std::lock_guard<std::mutex> lock(start_times_mutex_);
        // A restart of the whole app does not count as a restart of the agent, so its list begins
        // empty again.
        subprocess_start_times_.erase(process.name);
      }
      if (process.start_proc) {
        start_agent(process);
      } else {
        // Drops the old handle, so that later stops do not join an agent that is no longer wanted.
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

// Serves one agent for one round: reads its pipe, passes on a stop request and starts the agent
// again if it died. While a stop is pending, no dead agent is started.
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
    // A missing pipe takes the same path as a broken one.
    if (!gateway_process.pipe_conn) throw utils::PipeError("no pipe");
    stop = utils::handle_child_process_request(*gateway_process.pipe_conn, process_handlers, restart, sub_processes,
                                               log);
  } catch (const utils::PipeError&) {
    const bool alive = process_handler->is_alive();
    log.error("Process: {}({}); status: {}.", process_handler->pid(), process_name, alive ? "ALIVE" : "TERMINATED");
    if (alive) {
      log.error("Terminate sub-process: {}", process_name);
      // Only stops the agent; a later round finds it dead and starts it.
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
  // Also catches agents ended by the restart callback above: this one starts at once, the others
  // on their next turn in handle_sub_processes.
  if (current && !current->is_alive() && !is_interrupted()) {
    auto handle = start_agent(gateway_process);
    log.debug("Restarted process {}({}) new pid: {}", pid_of(current), process_name, pid_of(handle));
    if (handle) record_restart(process_name);
  }
}

// Replaces a dead listener together with its queue. The agents still hold the write end of the old
// queue, so they must all be stopped; the following round starts them with the new descriptor. If
// the initialization fails, the app is told to stop.
void Application::handle_dead_log_listener() {
  const bool alive = listener && listener->is_alive();
  if (alive || is_interrupted()) {
    log.debug("Process: {}(logging); alive: {}.", pid_of(listener), alive);
    return;
  }
  // Read before start_log_listener overwrites the handle.
  const int old_pid = pid_of(listener);
  logging::close_logging_queue_handler(false);
  if (listener) listener->join();
  logging_queue = utils::init_process_queue(logging::LOG_QUEUE_MAXSIZE);
  start_log_listener();
  log.info("Process: {}(logging); alive: {}.", old_pid, false);
  log.info("New logging listener process started: {}", pid_of(listener));
  // Loads the app data once and keeps it for the retries.
  bool ok = restart_application(
      process_handlers, [this] { return run_init_process(true, true); }, sub_processes, log, options_.time);
  if (ok)
    init_databases();
  else
    terminate_app();
}

// Body of the report thread: sends a report, then waits. The raw event pointer stays valid because
// the destructor joins this thread before the event is freed.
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
        // Caught here so that one failed report does not end the loop.
        log.error("Failed to update storage scan report: {}", e.what());
      }
    }
    // 300 waits of one second make five minutes between reports before scaling. A wait returns
    // true once the stop event is set, which ends the thread promptly.
    for (int i = 0; i < 300; ++i) {
      if (stop->wait(options_.time.scaled(1))) {
        log.info("exit scan report thread");
        return;
      }
    }
  }
}

// Called in each round with the current thread, so a report thread that has ended is replaced.
void Application::start_report_update_thread() {
  storage_report_update_thread = utils::start_thread_if_not_running(
      storage_report_update_thread, [this] { update_storage_report(); }, "storage report thread");
}

void Application::create_cloud_client() {
  std::string url = config.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // All trailing slashes are gone by now, so a URL ending in two of them gives the same base as
  // one without.
  tarnel_api = std::make_shared<TarnelAPI>(config.app_id, url, config.auth_token);
  const double scale = options_.time.scale();
  // Captures the scale by value, so the client does not depend on the lifetime of this object.
  tarnel_api->sleeper = [scale](double seconds) { real_sleep(seconds * scale); };
  event_cloud = std::make_shared<TarnelEventCloud>(tarnel_api);
}

void Application::report_live_status() {
  if (!tarnel_api) return;
  const auto now = std::chrono::steady_clock::now();
  // The time moves forward only when the call returns true; otherwise the next round passes the
  // older time again.
  if (tarnel::update_storage_live_status(*tarnel_api, config, log, last_live_report_, is_interrupted(), now))
    last_live_report_ = now;
}

void Application::send_offline_report() {
  if (!tarnel_api || config.storage_id.empty()) return;
  // Stays in force until the function returns, so the send logs nothing after the listener was
  // stopped. It must be a named object, as a temporary would end at once.
  logging::DisableLogging off;
  utils::send_app_report(*tarnel_api, config.storage_id, nullptr, {{"status", "OFFLINE"}});
}

// The event is set first so the report thread can end while the agents are joined. The listener
// stops after the agents, so their last records are still read, and the temp folder goes last,
// when the agents should no longer need it.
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

// Events come before the agents because their result decides whether the agents are restarted or
// just served. The flag merely swaps the last two steps.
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

void Application::main_loop() {
  while (true) {
    utils::refresh_live_sub_processes_handlers();
    report_live_status();
    // Checked before the round's work, so a stop seen here starts nothing new. A stop during the
    // sleep cuts it short and is handled on the next pass.
    if (is_interrupted()) {
      stop_everything(true);
      return;
    }
    round_work(false);
    sleep(static_cast<double>(config.sleep_time));
  }
}
}  // namespace tsg
