// The service host's supervisor, WindowsApplication (app/application.h).
#include "app/application.h"

#include "agents/agent.h"
#include "app/application_internal.h"
#include "core/exceptions.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "app/windows_service.h"

namespace tsg {

using detail::exit_code_text;
using detail::real_sleep;

// ---------------------------------------------------------------- service host

namespace {
// When `error` is set, the other fields may be half filled: a config that loads but whose data
// folder lookup throws leaves `config` replaced and `db_folder` empty. Check `error` before using
// either.
struct ConfigResult {
  Config config;
  std::optional<std::string> error;
  std::string db_folder;
};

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

// The base starts with a config made from an empty JSON object and no signal handler; the body
// then swaps in the real config before create_cloud_client() runs. A config error does not throw
// from here: it is kept, and run_service() returns it as its message.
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
  create_cloud_client();
}

// While no stop is set, a call blocks for up to sleep_time / 1000 seconds, so a sleep_time of 5
// waits at most 5 ms. Once a stop was seen, stop_seen_ keeps the answer true without waiting, even
// if the event is reset later.
bool WindowsApplication::is_interrupted() {
  if (stop_seen_) return true;
  if (stop_event_.wait(static_cast<double>(config.sleep_time) / 1000.0)) stop_seen_ = true;
  return stop_seen_;
}

void WindowsApplication::terminate_app(std::exception_ptr exception) {
  if (exception) kept_exception_ = exception;
  stop_event_.set();
}

// Waiting on the stop event lets a stop request end the pause early.
void WindowsApplication::pause(double seconds) { stop_event_.wait(seconds); }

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
  // From here on an early return must stop the listener first. The exceptions are the two
  // ProcessExit paths, where that has already happened.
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

void WindowsApplication::main_loop() {
  while (true) {
    if (is_interrupted()) {
      main_threading_stop_event->set();
      log.info("Stop service");
      if (event_log) event_log->write("Stop service");
      stop_everything(false);  // the temporary folder is kept
      send_offline_report();
      // Rethrown last, so the stop work and the offline report are done first. run_service()
      // catches only ProcessExit around this loop; another exception goes on to SvcDoRun(), which
      // records it as a crash and raises SIGABRT.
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
