// tollgarth: the service host of the gateway.
//
//   tollgarth --config PATH     runs the service in the foreground until its
//                               stop event (SIGTERM or SIGINT set it here)
//   tollgarth --version         prints the version
// Any other argument is a service command line (install, remove, start, stop,
// ...), which this platform's service layer does not have: exit code 2.
// TSG_LOG_DIR and TSG_RUN_DIR place the log and run folders as for brennick.
#include "app/application.h"
#include "core/constants.h"
#include "core/logging/logging.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"
#include "app/windows_service.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (auto rc = tsg::utils::run_child_entry_if_requested(argc, argv)) return *rc;

  const tsg::ApplicationOptions folders = tsg::folder_options_from_environment();

  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--version") {
      std::printf("tarnel Storage Gateway, version %s\n", TSG_VERSION);
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      tsg::StorageGatewayWindowsService::config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      tsg::StorageGatewayWindowsService::config_path = arg.substr(9);
    } else {
      rest.push_back(arg);
    }
  }

  tsg::StorageGatewayWindowsService service(folders.log_folder.value_or(""));
  service.event_log().write("Prepare service");
  if (!rest.empty()) {
    std::fprintf(stderr, "Service command \"%s\" is not available on this platform\n", rest.front().c_str());
    return 2;
  }
  // The service control manager's stop request: SIGTERM / SIGINT.
  tsg::install_stop_signals(service.stop_event());
  // A stop request is reported to the service layer as SvcStop does.
  std::atomic<bool> done{false};
  std::thread stopper([&service, &done] {
    while (!done.load()) {
      if (service.stop_event().wait(0.2)) {
        service.status().report(tsg::ServiceState::STOP_PENDING);
        return;
      }
    }
  });
  service.SvcDoRun();
  done.store(true);
  stopper.join();
  const auto& message = service.last_message();
  std::printf("%s\n", message ? message->c_str() : "");
  if (message && *message == tsg::SERVICE_NO_CONFIG_MESSAGE) return tsg::constants::EXIT_CODE_ERROR;
  return message && *message == "Service stopped" ? 0 : tsg::constants::EXIT_CODE_ERROR;
}
