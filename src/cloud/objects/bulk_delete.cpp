/*
 * Carries out a bulk deletion on one local queue table and the cloud jobs linked to its rows. The
 * filter methods fill a BulkQuery, keep_selected_rows runs it and stores the matches in records,
 * and delete_local_records then works through records, so the selection has to come first. Cloud
 * jobs are either deleted in batches or set to aborted one by one, with progress reported on the
 * deletion job along the way.
 */
#include "cloud/objects/bulk_delete.h"

#include "cloud/job_status_task.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tsg::transfers {

using nlohmann::json;

// Parameters and members share their names, so code added to the body would see the moved-from
// parameters unless it used this->.
DeleteInBulkBaseClass::DeleteInBulkBaseClass(std::shared_ptr<TarnelAPI> api, std::string deletion_job_id,
                                             std::string path, std::string job_status,
                                             std::vector<std::string> job_ids, std::vector<std::string> transfer_ids)
    : api(std::move(api)),
      deletion_job_id(std::move(deletion_job_id)),
      path(std::move(path)),
      job_status(std::move(job_status)),
      job_ids(std::move(job_ids)),
      transfer_ids(std::move(transfer_ids)) {}

void DeleteInBulkBaseClass::add_status_filter(BulkQuery& query) const {
  if (job_status.empty()) return;
  // Extends an earlier filter or starts the clause. AND binds tighter than OR, so an earlier
  // filter that uses OR needs its own parentheses.
  query.clause += query.clause.empty() ? "WHERE " : " AND ";
  if (job_status == "WAITING") {
    query.clause += "\"status\" = 'QUEUED'";
  } else if (job_status == "STARTED") {
    query.clause += "\"status\" IN ('AWAITING_START', 'STARTED')";
  } else {
    query.clause += "\"status\" = ?";
    // Values are bound by position, so each must be pushed in the same order as its "?" enters the
    // clause.
    query.params.push_back(job_status);
  }
}

void DeleteInBulkBaseClass::refuse_path_filter(BulkQuery& query) const {
  if (path.empty()) return;
  // These queues hold no local paths; aborting every row of the other
  // filters would reach beyond the folder asked for.
  transfers_log().warning("{}:No path filter!", deletion_job_id);
  query.empty_selection = true;
}

int64_t DeleteInBulkBaseClass::keep_selected_rows(const BulkQuery& query) {
  // Cleared before the early return, so an empty selection cannot leave rows of an earlier one for
  // delete_local_records.
  records.clear();
  if (query.empty_selection) return 0;
  const TableInfo& t = table();
  std::string sql = fmt::format("SELECT {} FROM \"{}\" {} ORDER BY \"id\"", t.select_list, t.name, query.clause);
  auto st = db.connection().prepare(sql);
  for (size_t i = 0; i < query.params.size(); ++i) st.bind(static_cast<int>(i) + 1, query.params[i]);
  while (st.step()) {
    json row = json::object();
    row["id"] = st.column_int(0);
    // The id takes result column 0, so entry c of t.columns is read from c + 1; select_list has to
    // keep that order.
    for (size_t c = 0; c < t.columns.size(); ++c) {
      const auto& col = t.columns[c];
      if (st.is_null(static_cast<int>(c) + 1)) {
        row[col.name] = nullptr;
      } else if (col.type == ColumnType::INT || col.type == ColumnType::BOOL) {
        row[col.name] = st.column_int(static_cast<int>(c) + 1);
      } else if (col.type == ColumnType::JSON) {
        // With exceptions turned off, malformed text gives a discarded value instead of ending the
        // selection.
        row[col.name] = json::parse(st.column_text_view(static_cast<int>(c) + 1), nullptr, false);
      } else {
        row[col.name] = std::string(st.column_text_view(static_cast<int>(c) + 1));
      }
    }
    // This filter runs on the finished row because the job id is worked out from it. With job_ids
    // {"7"}, rows of job 9 or without a job are dropped.
    if (!job_ids.empty()) {
      std::string job = get_tarnel_job_id(row);
      if (std::find(job_ids.begin(), job_ids.end(), job) == job_ids.end()) continue;
    }
    records.push_back(std::move(row));
  }
  return static_cast<int64_t>(records.size());
}

// A failed report is only logged, so it does not stop the deletion.
void DeleteInBulkBaseClass::update_job_progress_processed(int64_t count) {
  try {
    api->update_tarnel_job(deletion_job_id, {{"status", "STARTED"}, {"progress_processed", count}});
  } catch (const APIException&) {
    abort_jobs_log().warning("{}:Failed to update job {}", deletion_job_id, count);
  }
}

std::pair<std::string, std::string> DeleteInBulkBaseClass::record_path(const json& job_record) const {
  return {utils::any_text_field(job_record, "directory_path"), utils::any_text_field(job_record, "filename")};
}

int64_t DeleteInBulkBaseClass::delete_local_records(double update_interval_sec, bool delete_jobs) {
  using clock = std::chrono::steady_clock;
  const TableInfo& t = table();
  auto last_report = clock::now();
  int64_t handled = 0;
  auto delete_row = [&](const json& row, const std::string& job) {
    abort_jobs_log().info("{}:{}:deleted job record", queue_name(), job.empty() ? "None" : job);
    db.execute(t.delete_sql, row["id"].get<int64_t>());
    ++handled;
    // Reports depend on time and are sent only after a row was deleted, so the final count may
    // reach the caller through the return value alone.
    if (std::chrono::duration<double>(clock::now() - last_report).count() >= update_interval_sec) {
      update_job_progress_processed(handled);
      last_report = clock::now();
    }
  };
  // With delete_jobs: rows whose jobs wait for the next bulk call.
  std::vector<std::pair<const json*, std::string>> batch;
  auto flush = [&] {
    if (batch.empty()) return;
    std::vector<std::string> ids;
    for (const auto& [row, job] : batch) ids.push_back(job);
    // The cloud goes first: if this call throws, the batch's local rows are still there. The batch
    // points into records, which must not change before the last flush.
    api->delete_jobs_bulk(ids);
    for (const auto& [row, job] : batch) delete_row(*row, job);
    batch.clear();
  };
  for (const auto& row : records) {
    const std::string job = get_tarnel_job_id(row);
    if (!job.empty() && delete_jobs) {
      batch.emplace_back(&row, job);
      // With 250 jobs, two calls of 100 go out here and the final flush sends the other 50.
      if (batch.size() >= 100) flush();
      continue;
    }
    if (!job.empty()) {
      try {
        api->update_tarnel_job(job, {{"status", constants::TARNEL_JOB_STATUS_ABORTED},
                                     {"error_message", "Processed bulk request"}});
      } catch (const APIException& e) {
        abort_jobs_log().warning("{}:{}:failed to update job status", queue_name(), job);
        const int status = tarnel::status_of(e);
        // A lower status, such as 404, is final and is not scheduled again.
        if (status >= 500 || status == 0) {
          // Not confirmed: the row goes, the abort is retried by the task worker.
          auto [directory_path, filename] = record_path(row);
          tasks::schedule_job_status_update(directory_path, filename, job, constants::TARNEL_JOB_STATUS_ABORTED,
                                            "Processed bulk request");
          ++unconfirmed_aborts;
        }
      }
    }
    // Reached by rows without a job and by aborted ones, whether or not the cloud confirmed the
    // abort.
    delete_row(row, job);
  }
  flush();
  return handled;
}

}  // namespace tsg::transfers
