// The transcode abort and priority actions, which the supervisor writes as
// agent actions ("transcode_abort", "transcode_change_priority") from the
// cloud's storage-gateway events, and the elevated re-transcode requests
// (RequestTranscodeModel rows of main.db) that a priority change of a job
// still waiting in the cloud's re-transcode queue stores.
//
// Runs on the transcode worker's thread. Database failures throw
// tsg::DatabaseError; cloud failures are handled as each function says.
// Log lines go to the logger "transcode".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
}

namespace tsg::transcoding {

// Schedules one status update (`new_status`, `error_message`) when a "Queued"
// row of that cloud job exists, then deletes every row of the cloud job,
// whatever its status. An empty or malformed job id matches nothing.
void remove_waiting_local_transcode_jobs_by_job_id(const std::string& tarnel_job_id, const std::string& error_message,
                                                   const std::string& new_status = "SKIPPED");

// Consumes up to `limit` "transcode_abort" actions in id order: the rows of
// the payload's `job_id` go (ABORTED "Transcode job aborted"). A payload
// without a usable `job_id` is logged; the action row is deleted in every
// case.
void handle_agent_actions__abort_transcode_jobs(int limit = 100);

// Rows of the cloud job: each gets `priority`. No row, a queue record id and
// a priority above 5: the record is read from the cloud's re-transcode queue
// and stored as an elevated request (updated when one exists for the record).
// Otherwise nothing. A 502 or 429 from the cloud, or a request that can be
// neither inserted nor found, repeats the whole operation once. Other cloud
// errors are logged, not raised.
void change_transcode_job_priority(TarnelAPI& tarnel_api, const std::string& storage_id,
                                   const std::optional<std::string>& tarnel_queue_record_id,
                                   const std::string& job_id, int64_t priority, bool retry = false);

// Consumes up to `limit` "transcode_change_priority" actions in id order. A
// payload without `job_id`, or whose `priority` is not a whole number (a
// number or a text of one), is logged and changes nothing. The action row is
// deleted in every case.
void handle_agent_actions__change_priority(TarnelAPI& tarnel_api, const std::string& storage_id, int limit = 100);

}  // namespace tsg::transcoding
