/*
 * Works through queued bulk-abort requests one by one. Each request's payload is decoded, tied to
 * a cloud job that reports on it, and turned into a list of delete handlers chosen by job type and
 * include flags. The handlers are first asked for their totals, then run in turn, and their counts
 * decide the final job status. A shared finish step removes the action row on normal, malformed
 * and failing exits alike, so a request that ends with an error is not picked up again.
 */
#include "agents/file_worker/abort_jobs_bulk.h"

#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/delete_in_bulk.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "transcoding/queue.h"

#include <optional>
#include <vector>

namespace tsg::agent {

using nlohmann::json;

namespace {

constexpr const char* ABORT_JOBS_BULK = "abort_jobs_bulk";

// A list of ids given as JSON text ("[]" when absent); absent when the text
// is not JSON or not a list.
std::optional<std::vector<std::string>> decode_ids(const json& payload, const char* key) {
  // An absent or null key keeps this empty list, which is a valid answer and differs from nullopt.
  // Text that does not parse yields a discarded value, which fails the array test below instead of
  // throwing.
  json value = json::array();
  if (payload.contains(key) && !payload[key].is_null()) {
    value = payload[key];
    if (value.is_string()) value = json::parse(value.get<std::string>(), nullptr, false);
  }
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : value) {
    // Null entries are skipped and other non-strings keep their JSON text, so [7, "a", null]
    // becomes "7" and "a".
    if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else if (!v.is_null()) {
      out.push_back(v.dump());
    }
  }
  return out;
}

// Strips the mount point and then the outer slashes: with mount point "/mnt/a", the path
// "/mnt/a/b/c/" becomes "b/c". The mount point itself becomes an empty path.
std::string relative_path(std::string path, const std::string& mount_point) {
  if (!mount_point.empty() && path.rfind(mount_point, 0) == 0) path.erase(0, mount_point.size());
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Takes the row by value because it writes the job id into it and later deletes it. Errors are
// rethrown to the caller after finish() has run.
void handle_request(const std::shared_ptr<TarnelAPI>& api, const std::string& local_storage_id,
                    const std::string& mount_point, AgentActionModel row, double update_interval_sec) {
  auto& log = abort_jobs_log();
  const json payload = row.payload.is_object() ? row.payload : json::object();
  log.info("{}:Received request {}", row.type, payload.dump());
  std::string job_id = utils::text_field(payload, "job_id");
  const std::string job_type = utils::text_field(payload, "job_type");
  bool complete = false;
  // Shared by every exit below. The job is failed only if one is known and the final report was
  // not reached; if creating the job itself failed, job_id is still empty and just the row is
  // deleted.
  auto finish = [&] {
    if (!job_id.empty() && !complete) tarnel::update_job_to_failed(*api, job_id, "Failed to process all records");
    db.atomic_delete_instance(row);
  };
  try {
    auto job_ids = decode_ids(payload, "job_ids");
    auto transfer_ids = decode_ids(payload, "transfer_ids");
    if (!job_ids || !transfer_ids) {
      log.error("failed to decode payload job_ids {}", payload.dump());
      finish();
      return;
    }
    // A job_id already in the payload means the job exists, so no second one is created. The title
    // carries the lowered type: "TRANSFER" gives "Bulk transfer jobs delete".
    if (job_id.empty()) {
      json job = api->create_tarnel_job({{"title", "Bulk " + utils::lower(job_type) + " jobs delete"},
                                         {"type", "DELETE"},
                                         {"status", "WAITING"},
                                         {"object_type", "storages"},
                                         {"object_id", local_storage_id},
                                         {"job_context", payload},
                                         {"metadata", {{"storage_id", local_storage_id}}}});
      job_id = utils::id_field(job);
      // Taken up again after a kill, the request reports on this job.
      row.payload["job_id"] = job_id;
      db.atomic_save(row);
    }
    const std::string path = relative_path(utils::text_field(payload, "path"), mount_point);
    const std::string job_status = utils::text_field(payload, "job_status");
    log.info("{}:job type {}, path '{}', job status '{}', job ids {}, transfer ids {}", job_id, job_type, path,
             job_status, json(*job_ids).dump(), json(*transfer_ids).dump());

    // The handlers share the job id, path, status and job id filters. A job type matching neither
    // branch, or a transfer request with no include flag set, leaves the list empty, and the job
    // then ends as SKIPPED.
    std::vector<std::unique_ptr<transfers::DeleteInBulkBaseClass>> handlers;
    if (job_type == constants::JOB_TYPE_TRANSFER) {
      if (utils::bool_field(payload, "include_auto_uploads")) {
        log.info("Delete auto uploads");
        handlers.push_back(std::make_unique<transfers::DeleteAutoUploadsInBulk>(api, job_id, path, job_status,
                                                                                *job_ids, *transfer_ids));
      } else {
        log.info("Exclude auto-uploads");
      }
      if (utils::bool_field(payload, "include_user_uploads")) {
        log.info("Delete user local uploads");
        auto destination = utils::text_field(payload, "destination_storage_id");
        // An empty destination is passed as nullopt, so the handler can tell "no destination
        // given" from a real storage id.
        handlers.push_back(std::make_unique<transfers::DeleteUploadsInBulk>(
            api, job_id, path, job_status, *job_ids, *transfer_ids,
            destination.empty() ? std::nullopt : std::optional<std::string>(destination)));
      } else {
        log.info("Exclude user local uploads");
      }
      if (utils::bool_field(payload, "include_downloads")) {
        log.info("Delete local downloads");
        handlers.push_back(std::make_unique<transfers::DeleteDownloadsInBulk>(api, job_id, path, job_status,
                                                                              *job_ids, *transfer_ids));
      } else {
        log.info("Exclude local downloads");
      }
    } else if (job_type == constants::JOB_TYPE_TRANSCODE) {
      auto transcoder = utils::text_field(payload, "transcoder_id");
      handlers.push_back(std::make_unique<transcoding::DeleteTranscodesInBulk>(
          api, job_id, path, job_status, *job_ids,
          transcoder.empty() ? std::nullopt : std::optional<std::string>(transcoder)));
    }

    // Totals are collected from all handlers before the first one deletes anything, so that the
    // job starts with one figure for the whole request.
    int64_t total = 0;
    for (auto& h : handlers) total += h->calculate_progress_total();
    try {
      // An APIException here costs only the progress display and the deletion goes on. Other
      // exceptions reach the outer handler and fail the job.
      api->update_tarnel_job(job_id, {{"status", "STARTED"}, {"progress_total", total}, {"progress_processed", 0}});
    } catch (const APIException&) {
      log.warning("{}:Failed to start the job {}", job_id, total);
    }
    const bool delete_jobs = utils::bool_field(payload, "delete_jobs");
    int64_t handled = 0, unconfirmed = 0;
    for (auto& h : handlers) {
      // The deletion comes first and the handler's unconfirmed_aborts is read after it, so the sum
      // reflects the finished run.
      handled += h->delete_local_records(update_interval_sec, delete_jobs);
      unconfirmed += h->unconfirmed_aborts;
    }
    // The starting total is replaced by the number really handled: a job started with 10 that
    // handled 8 ends at 8 of 8.
    json fields = {{"progress_total", handled}, {"progress_processed", handled}};
    // The order of the tests matters, as zero handled rows means SKIPPED whatever the unconfirmed
    // count. With 5 handled and 2 unconfirmed the job finishes with a warning; with 5 and 0 it is
    // plainly finished.
    if (handled == 0) {
      fields["status"] = constants::TARNEL_JOB_STATUS_SKIPPED;
    } else if (unconfirmed > 0) {
      fields["status"] = constants::TARNEL_JOB_STATUS_FINISHED_WITH_WARNING;
      fields["error_message"] =
          fmt::format("The cloud did not confirm the abort of {} jobs; their status update is retried", unconfirmed);
    } else {
      fields["status"] = constants::TARNEL_JOB_STATUS_FINISHED;
    }
    try {
      api->update_tarnel_job(job_id, fields);
    } catch (const APIException&) {
      log.warning("{}:Failed to finish the job {}", job_id, handled);
    }
    // Set even when the final update failed with an APIException, because the local rows are
    // already processed and finish() must not report the request as failed.
    complete = true;
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

}  // namespace

void handle_agent_actions__abort_jobs_in_bulk(const std::shared_ptr<TarnelAPI>& api,
                                              const std::string& local_storage_id, const std::string& mount_point,
                                              int limit, double update_interval_sec) {
  // An exception from one request leaves the loop. The rows after it stay in the table, so a later
  // call can select them again.
  auto rows = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?", ABORT_JOBS_BULK, limit);
  for (auto& row : rows) handle_request(api, local_storage_id, mount_point, std::move(row), update_interval_sec);
}

}  // namespace tsg::agent
