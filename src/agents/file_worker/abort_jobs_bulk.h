// Bulk job aborts: the "abort_jobs_bulk" agent actions that the supervisor
// writes for an ABORT_JOBS_BULK event, handled on the file worker's loop.
//
// One request selects rows of the transfer queues (auto-uploads, user uploads,
// downloads) or of the transcoding queue, deletes them and aborts (or, with
// `delete_jobs`, deletes) their cloud jobs, reporting on a cloud job of type
// DELETE: FINISHED (rows handled), FINISHED_WITH_WARNING (some aborts were not
// confirmed by the cloud and are retried by the task worker), SKIPPED (no
// row), or FAILED "Failed to process all records" when the request could not
// be completed. The reporting job a request creates is written into its
// action row before any queue row is touched, so a request taken up again
// after a kill reports on the same job.
//
// Errors: a malformed id list drops the request (logged); other errors end
// the request and are raised after its row is gone. Logs under "abort_jobs".
#pragma once

#include <memory>
#include <string>

namespace tsg {
class TarnelAPI;
}

namespace tsg::agent {

// Handles up to `limit` rows, oldest first. `mount_point` makes an absolute
// `path` relative; `update_interval_sec` paces the progress reports.
void handle_agent_actions__abort_jobs_in_bulk(const std::shared_ptr<TarnelAPI>& api,
                                              const std::string& local_storage_id, const std::string& mount_point,
                                              int limit = 100, double update_interval_sec = 10);

}  // namespace tsg::agent
