/*
 * Runs one scheduling pass for downloads and one for uploads, each on a handler built for that
 * pass alone. A pass first requires a cloud client, then deals with stuck rows, grants free slots
 * and calls the registered worker, if one is set, to run what was granted. While work remains, it
 * asks for another early look at the cloud queue.
 */
#include "agents/transfers/transfer_agents.h"

#include "agents/agent.h"
#include "agents/transfers/queues.h"
#include "core/config/config.h"

namespace tsg::transfers {

// Built on first use, so a module can register its worker at startup whatever the initialization
// order.
TransferWorkers& transfer_workers() {
  static TransferWorkers workers;
  return workers;
}

namespace {
void need_client(agent::Agent& agent) {
  if (!agent.API) throw agent::AgentException("agent has no cloud client");
}
}  // namespace

void file_set_downloader_pass(agent::Agent& agent) {
  need_client(agent);
  DownloadsHandler handler(agent.API, agent.local_storage_id);
  handler.resolve_stuck_downloads();
  bool active = handler.start_downloads(static_cast<int>(agent.config->file_download_parallel_downloads_num),
                                        agent.request_new_tarnel_jobs());
  if (transfer_workers().run_granted_downloads) transfer_workers().run_granted_downloads(agent);
  if (active || handler.get_total_downloads_sum() > 0) agent.repeat_jobs_request();
}

bool uploader_grants_auto_uploads(agent::Agent& agent) {
  // Auto-upload rows get slots here; the file monitor's upload thread runs them.
  return agent.upload_files;
}

void file_set_uploader_pass(agent::Agent& agent) {
  need_client(agent);
  UploadsHandler handler(agent.API, agent.local_storage_id, agent.mount_point, uploader_grants_auto_uploads(agent));
  try {
    // Auto-upload rows in STARTED belong to the file monitor, which resets them itself.
    handler.file_set_upload_request_handler->resolve_stuck_file_uploads();
    bool active = handler.start_uploads(static_cast<int>(agent.config->file_upload_parallel_uploads_num),
                                        agent.request_new_tarnel_jobs());
    if (transfer_workers().run_granted_uploads) transfer_workers().run_granted_uploads(agent);
    if (active || handler.file_set_upload_request_handler->total_uploads_num() > 0 ||
        handler.file_set_upload_request_handler->loader_running())
      agent.repeat_jobs_request();
  } catch (...) {
    // The pass may have started the loader thread, so it is waited for on the error path too
    // before the exception goes on.
    handler.shutdown();
    throw;
  }
  handler.shutdown();
}

}  // namespace tsg::transfers
