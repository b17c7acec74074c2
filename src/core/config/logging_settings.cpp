// The configuration's part of a process's logging set-up: the settings that
// logging takes from a Config. Logging itself never reads the configuration.
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "core/files.h"

namespace tsg::logging {

ProcessLoggingSettings process_logging_settings(const Config& config) {
  config.apply_process_settings();
  ProcessLoggingSettings s;
  s.debug = config.debug;
  s.use_colors = config.use_colors;
  s.extract_mediainfo_timeout = static_cast<double>(Config::EXTRACT_MEDIAINFO_TIMEOUT.value_or(0));
  s.timeout = static_cast<double>(Config::TIMEOUT);
  s.debug_process_logging = config.debug_process_logging;
  s.log_folder = utils::get_default_log_location(config.is_edge_transcoder_binary);
  return s;
}

void setup_worker_logging(const Config& config, const std::string& worker_name, int log_queue_fd) {
  setup_worker_logging(process_logging_settings(config), worker_name, log_queue_fd);
}

ProcessLogging::ProcessLogging(const Config& config, const std::string& worker_name, int log_queue_fd,
                               std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  setup_worker_logging(config, worker_name, log_queue_fd);
}

}  // namespace tsg::logging
