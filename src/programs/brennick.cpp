// brennick: the gateway in the foreground, with the full command line and Unix signals.
//
// Besides the configuration, two environment variables place the folders that
// have no configuration key (both optional; the platform folders otherwise):
//   TSG_LOG_DIR  the log folder (log listener files, the configuration's own log)
//   TSG_RUN_DIR  the run folder of the single-instance pid files
#include "agents/scanner/scan_report.h"
#include "app/application.h"
#include "core/config/command_line.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "platform/child_entry.h"
#include "core/files.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Puts `folder` in front of PATH unless PATH already holds it.
void prepend_to_path(const std::string& folder) {
  const char* current = std::getenv("PATH");
  std::string path = current ? current : "";
  std::string padded = ":" + path + ":";
  if (padded.find(":" + folder + ":") != std::string::npos) return;
  std::string value = path.empty() ? folder : folder + ":" + path;
  ::setenv("PATH", value.c_str(), 1);
}


}  // namespace

int main(int argc, char** argv) {
  if (auto rc = tsg::utils::run_child_entry_if_requested(argc, argv)) return *rc;

  prepend_to_path("/usr/local/bin");
  prepend_to_path("/opt/homebrew/bin");
#ifdef __APPLE__
  std::cout << "Process creation method: spawn" << std::endl;
#endif
  tsg::utils::SignalHandler signal_handler("main");

  // Parsing also overwrites the --auth-token value in argv (process list).
  nlohmann::json args = tsg::parse_command_line_arguments(argc, argv, /*edge_transcoder=*/false);
  if (args.value("version", false)) {
    std::printf("tarnel Storage Gateway, version %s\n", TSG_VERSION);
    return 0;
  }

  tsg::ApplicationOptions options = tsg::folder_options_from_environment();
  options.scan_report_sender = tsg::agent::send_scan_report;

  std::string config_path = args.value("config", std::string());
  nlohmann::json overrides = tsg::command_line_overrides(args);
  std::optional<tsg::Config> config;
  try {
    config.emplace(config_path, overrides);
  } catch (const tsg::ConfigError&) {
    // Already logged as "Failed to configure application: <message>".
    return tsg::constants::EXIT_CODE_ERROR;
  }

  try {
    const std::string db_folder = tsg::utils::get_storage_data_dir(config->storage_id, config->data_location);
    tsg::logging::ClosingLoggingQueueHandler closing(std::chrono::seconds(5));
    tsg::Application app(*config, &signal_handler, tsg::utils::make_storage_gateway_processes(),
                         tsg::utils::ENTRY_INITIALIZE, db_folder, std::move(options));
    app.run();
  } catch (const tsg::utils::ProcessExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    tsg::logging::log_to_stderr(std::string("Supervisor failed: ") + e.what(), tsg::logging::Level::CRITICAL);
    return tsg::constants::EXIT_CODE_ERROR;
  }
  return 0;
}
