/*
 * Applies stored abort and priority actions to the local transcode rows and, where no row exists,
 * to the cloud's re-transcode queue. Both handlers read a batch of action rows of one type, check
 * the payload, pass it to the function that does the work, and delete the action row whether that
 * work returned or threw. A priority change looks for local rows first; only without them is a
 * cloud record fetched and stored as an elevated request. Ids are parsed as UUIDs before they
 * reach a query.
 */
#include "transcoding/queue_actions.h"

#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/sqlite.h"
#include "transcoding/queue.h"

#include <nlohmann/json.hpp>

#include <climits>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

constexpr const char* ABORT_MESSAGE = "Transcode job aborted";

// The stored form of a cloud job id; absent for a text that is no UUID.
std::optional<std::string> job_key(const std::string& text) {
  // The queries below bind this text, so a caller's id passes through Uuid first; a malformed one
  // gives no key, and the callers return before touching the table.
  auto id = Uuid::parse(text);
  if (!id) return std::nullopt;
  return id->hex();
}

std::vector<AgentActionModel> actions_of(const std::string& type, int limit) {
  return db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?", type, limit);
}

// The payload's `job_id` as a UUID text; absent when missing or malformed.
std::optional<std::string> payload_job_id(const json& payload) {
  std::string text = utils::text_field(payload, "job_id");
  if (text.empty() || !Uuid::parse(text)) return std::nullopt;
  return text;
}

// Reads the field twice with different fallbacks, to tell a missing value from a real one. A
// priority of 7 gives 7 both times; a missing field gives LLONG_MIN and LLONG_MAX, which differ,
// so the result is absent.
std::optional<int64_t> payload_priority(const json& payload) {
  const long long a = utils::integer_field(payload, "priority", LLONG_MIN);
  const long long b = utils::integer_field(payload, "priority", LLONG_MAX);
  if (a != b) return std::nullopt;
  return a;
}

}  // namespace

void remove_waiting_local_transcode_jobs_by_job_id(const std::string& tarnel_job_id, const std::string& error_message,
                                                   const std::string& new_status) {
  auto key = job_key(tarnel_job_id);
  if (!key) return;
  auto rows = db.select<TranscodingJobModel>("WHERE \"tarnel_job_id\" = ? ORDER BY \"id\"", *key);
  for (const auto& row : rows) {
    if (row.job_status != c::TRANSCODING_STATUS_QUEUED) continue;
    // Several rows may share the cloud job, but they stand for one cloud status, so the first
    // queued row schedules the update and the loop ends. This comes before the delete, while the
    // row is still there.
    schedule_remove_transcode_job_update(row, new_status, error_message);
    break;
  }
  // Deletes by cloud job id, not by the rows read above, so a row added since the select goes too.
  db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\" WHERE \"tarnel_job_id\" = ?", *key);
}

void handle_agent_actions__abort_transcode_jobs(int limit) {
  const std::string& type = c::AGENT_ACTION_TRANSCODE_ABORT;
  for (auto& action : actions_of(type, limit)) {
    transcode_log().info("{}:Received parent request {}", type, action.payload.dump());
    try {
      if (auto job_id = payload_job_id(action.payload))
        remove_waiting_local_transcode_jobs_by_job_id(*job_id, ABORT_MESSAGE, c::TARNEL_JOB_STATUS_ABORTED);
      else
        transcode_log().warning("{}:Action lacks important data {}: {}", type, "job_id", action.payload.dump());
    } catch (...) {
      // A failed action is not tried again: its row goes before the error is passed on. The later
      // actions of the batch stay stored for the next call.
      db.atomic_delete_instance(action);
      throw;
    }
    db.atomic_delete_instance(action);
  }
}

namespace {

// Stores the elevated request of `record`; false when a request for the
// record exists and could not be found for the update (a lost race).
bool store_elevated_request(const std::string& record_id, const std::string& job_id, int64_t priority,
                            json record) {
  record["elevated"] = true;
  RequestTranscodeModel request;
  request.tarnel_queue_record_id = Uuid(record_id);
  request.tarnel_job_id = Uuid(job_id);
  request.priority = priority;
  request.transcode_data = record;
  try {
    // The insert is tried first and AlreadyExistsError leads to the update below. Other database
    // errors leave the function.
    db.atomic_save(request);
    transcode_log().info("{}:Transcode job request queued", job_id);
    return true;
  } catch (const AlreadyExistsError&) {
  }
  auto existing = db.select_first<RequestTranscodeModel>("WHERE \"tarnel_queue_record_id\" = ?", Uuid(record_id).hex());
  // The row that blocked the insert is gone again; the caller answers false by repeating the
  // operation once.
  if (!existing) return false;
  existing->tarnel_job_id = Uuid(job_id);
  existing->priority = priority;
  existing->transcode_data = record;
  db.atomic_save(*existing);
  transcode_log().info("{}:Transcode job request updated", job_id);
  return true;
}

}  // namespace

void change_transcode_job_priority(TarnelAPI& tarnel_api, const std::string& storage_id,
                                   const std::optional<std::string>& tarnel_queue_record_id,
                                   const std::string& job_id, int64_t priority, bool retry) {
  auto key = job_key(job_id);
  if (!key) return;
  auto rows = db.select<TranscodingJobModel>("WHERE \"tarnel_job_id\" = ? ORDER BY \"id\"", *key);
  if (!rows.empty()) {
    for (auto& row : rows) {
      const int64_t old = row.priority;
      row.priority = priority;
      db.atomic_save(row);
      transcode_log().info("{}:{}:Priority changed from {} to {}", job_id, row.str(), old, priority);
    }
    return;
  }
  // A priority of 5, the default for new transcode jobs, ends here; 6 goes on to the cloud.
  if (!tarnel_queue_record_id || tarnel_queue_record_id->empty() || priority <= 5) return;
  // Checked before the cloud is asked, because store_elevated_request builds a Uuid from this
  // text.
  if (!Uuid::parse(*tarnel_queue_record_id)) return;
  transcode_log().info("{}:Request transcode job", job_id);
  json record;
  try {
    record = tarnel_api.get_re_transcode_record(storage_id, *tarnel_queue_record_id);
  } catch (const APIException& e) {
    const int status = tarnel::status_of(e);
    if (status == 404 || status == 403) return;
    if ((status == 502 || status == 429) && !retry) {
      // Starts again from the top, so a local row that appeared meanwhile takes the priority
      // instead. Passing true for retry limits this to one repeat.
      change_transcode_job_priority(tarnel_api, storage_id, tarnel_queue_record_id, job_id, priority, true);
      return;
    }
    transcode_log().error("{}:{}:Failed to change transcode priority: {}", job_id, *tarnel_queue_record_id, e.what());
    return;
  }
  if (!record.is_object() || record.empty()) return;
  if (store_elevated_request(*tarnel_queue_record_id, job_id, priority, record)) return;
  if (retry) {
    transcode_log().warning("{}:{}:Failed to change transcode priority.", job_id, *tarnel_queue_record_id);
    return;
  }
  change_transcode_job_priority(tarnel_api, storage_id, tarnel_queue_record_id, job_id, priority, true);
}

void handle_agent_actions__change_priority(TarnelAPI& tarnel_api, const std::string& storage_id, int limit) {
  const std::string& type = c::AGENT_ACTION_TRANSCODE_CHANGE_PRIORITY;
  for (auto& action : actions_of(type, limit)) {
    const json& p = action.payload;
    transcode_log().info("{}:Received parent request {}", type, p.dump());
    try {
      auto job_id = payload_job_id(p);
      auto priority = payload_priority(p);
      if (!job_id) {
        transcode_log().warning("{}:Action lacks important data {}: {}", type, "job_id", p.dump());
      } else if (!priority) {
        transcode_log().warning("{}:Action lacks important data {}: {}", type, "priority", p.dump());
      } else {
        std::optional<std::string> record_id;
        std::string id = utils::text_field(p, "id");
        // An empty id stays absent; the change then affects local rows only.
        if (!id.empty()) record_id = id;
        change_transcode_job_priority(tarnel_api, storage_id, record_id, *job_id, *priority);
      }
    } catch (...) {
      db.atomic_delete_instance(action);
      throw;
    }
    db.atomic_delete_instance(action);
  }
}

}  // namespace tsg::transcoding
