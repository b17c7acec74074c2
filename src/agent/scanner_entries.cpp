// Process entry of the main and the priority scanner.
#include "agent/scanner.h"

#include "config.h"

namespace tsg::agent {

void run_scanner_process(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler) {
  options.record_type = "scanner";
  ScannerAgent agent(config, std::move(options));
  agent.infinite_loop(signal_handler, [&agent] { agent.diff_scanned_files(); }, std::nullopt, "diff_scanned_files");
}

}  // namespace tsg::agent
