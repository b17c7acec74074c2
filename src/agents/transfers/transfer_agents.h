// The file-set downloader and uploader agents: one scheduling pass per loop
// pass, and the registry through which the transfer workers run granted rows.
#pragma once

#include <functional>

namespace tsg::agent {
class Agent;
}

namespace tsg::transfers {

// The workers of the granted rows, filled by the download and upload job
// modules. Each runs after the scheduling pass of its agent, on the loop
// thread; unset, granted rows wait in AWAITING_START. Process-wide; set
// before the agents run.
struct TransferWorkers {
  std::function<void(agent::Agent& agent)> run_granted_downloads;
  std::function<void(agent::Agent& agent)> run_granted_uploads;
};
TransferWorkers& transfer_workers();

// One pass of each agent's loop: stuck rows, the scheduling pass, the worker,
// and a quick re-read of the cloud queue while rows are left.
void file_set_downloader_pass(agent::Agent& agent);
void file_set_uploader_pass(agent::Agent& agent);
// Whether the uploader's scheduling takes in the auto-upload queue.
bool uploader_grants_auto_uploads(agent::Agent& agent);

}  // namespace tsg::transfers
