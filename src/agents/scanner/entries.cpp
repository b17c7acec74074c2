// Process entry of the main and the priority scanner.
#include "agents/scanner/scanner.h"
#include "agents/scanner/process.h"

#include "core/config/config.h"

namespace tsg::agent {

void run_scanner_process(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler) {
  install_scanner_status_hooks();
  options.record_type = "scanner";
  // A handler already set in the options wins over the argument. The choice has to be made before
  // the options are moved into the agent, because they must not be read after that.
  if (!options.signal_handler) options.signal_handler = signal_handler;
  ScannerAgent agent(config, std::move(options));
  if (!agent.signal_handler) agent.signal_handler = signal_handler;
  if (agent.main_scanner_agent)
    agent.start_scanner();
  else
    agent.start_prio_scanner();
}

}  // namespace tsg::agent
