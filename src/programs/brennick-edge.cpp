// brennick-edge: the edge transcoder in the foreground, with its command line
// and Unix signals.
//
// It serves no storage of its own: it registers a transcoder in the cloud
// service and transcodes the jobs of the storages attached to it. Its
// folders are the edge transcoder's (data, log and run folders; the
// configuration defaults to /etc/tarnel/tarnel_edge_transcoder/config.ini).
// TSG_LOG_DIR and TSG_RUN_DIR place the log and run folders as for brennick.
//
//   --clear-transcoder-data  forgets the cached worker transcoder before the
//                            start, so that a new one is created
#include "app/edge_application.h"
#include "core/config/command_line.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/shared_cache.h"
#include "platform/child_entry.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"
#include "agents/transcode/cloud_agent.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace {

void prepend_to_path(const std::string& folder) {
  const char* current = std::getenv("PATH");
  std::string path = current ? current : "";
  std::string padded = ":" + path + ":";
  if (padded.find(":" + folder + ":") != std::string::npos) return;
  std::string value = path.empty() ? folder : folder + ":" + path;
  ::setenv("PATH", value.c_str(), 1);
}

// Deletes the cached worker transcoder from cache.db of `folder`.
void clear_transcoder_data(const std::string& folder) {
  tsg::utils::makedirs(folder, tsg::utils::DATA_FOLDER_MODE);
  tsg::init_database(tsg::db_cache, folder + "/" + tsg::constants::CACHE_DATABASE_NAME);
  tsg::utils::delete_cache_value(tsg::transcoding::WORKER_TRANSCODER_CACHE_KEY);
  tsg::db_cache.close();
}

}  // namespace

int main(int argc, char** argv) {
  tsg::transcoding::link_transcode_cloud_entries();
  if (auto rc = tsg::utils::run_child_entry_if_requested(argc, argv)) return *rc;

  prepend_to_path("/usr/local/bin");
  prepend_to_path("/opt/homebrew/bin");
  tsg::utils::SignalHandler signal_handler("main");

  nlohmann::json args = tsg::parse_command_line_arguments(argc, argv, /*edge_transcoder=*/true);
  if (args.value("version", false)) {
    std::printf("tarnel Edge Transcoder, version %s\n", TSG_VERSION);
    return 0;
  }

  tsg::ApplicationOptions options = tsg::folder_options_from_environment();
  std::string config_path = args.value("config", std::string());
  nlohmann::json overrides = tsg::command_line_overrides(args);
  const bool clear = overrides.value("clear_transcoder_data", false);
  overrides.erase("clear_transcoder_data");
  overrides["transcode_worker"] = true;
  std::optional<tsg::Config> config;
  try {
    config.emplace(config_path, overrides, /*is_edge_transcoder_binary=*/true);
  } catch (const tsg::ConfigError&) {
    return tsg::constants::EXIT_CODE_ERROR;
  }

  try {
    const std::string db_folder = tsg::edge_database_folder(*config);
    if (clear) clear_transcoder_data(db_folder);
    tsg::logging::ClosingLoggingQueueHandler closing(std::chrono::seconds(5));
    tsg::EdgeApplication app(*config, &signal_handler, db_folder, std::move(options));
    app.run();
  } catch (const tsg::utils::ProcessExit& e) {
    return e.code;
  } catch (const std::exception& e) {
    tsg::logging::log_to_stderr(std::string("Supervisor failed: ") + e.what(), tsg::logging::Level::CRITICAL);
    return tsg::constants::EXIT_CODE_ERROR;
  }
  return 0;
}
