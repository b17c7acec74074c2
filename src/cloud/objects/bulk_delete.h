// The common base of the bulk aborts of the queues of main.db (the transfer
// queues, the transcoding queue): a selection of rows, the rows it keeps, and
// their deletion with the progress reports of the reporting job.
//
// Errors: the selection and the bulk deletion of cloud jobs raise (the
// request then ends); progress reports and single aborts are logged. One
// thread (the file worker's loop).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/models.h"

namespace tsg {
class TarnelAPI;
}

namespace tsg::transfers {

// A selection: a clause after "SELECT ... FROM <table> " with its text values.
struct BulkQuery {
  std::string clause;
  std::vector<std::string> params;
  bool empty_selection = false;  // selects no row at all
};

class DeleteInBulkBaseClass {
 public:
  DeleteInBulkBaseClass(std::shared_ptr<TarnelAPI> api, std::string deletion_job_id, std::string path,
                        std::string job_status, std::vector<std::string> job_ids,
                        std::vector<std::string> transfer_ids);
  virtual ~DeleteInBulkBaseClass() = default;

  virtual std::string queue_name() const { return "unknown"; }
  virtual const TableInfo& table() const = 0;
  virtual BulkQuery build_query() = 0;
  // Runs the selection, keeps the rows (`records`, as JSON maps of their
  // columns with `id`) and returns their number.
  virtual int64_t calculate_progress_total() = 0;
  // The cloud job of a kept row as text, or an empty text.
  virtual std::string get_tarnel_job_id(const nlohmann::json& job_record) const = 0;

  // Sets the reporting job STARTED with `progress_processed` = count; a cloud
  // error logs "<job>:Failed to update job <count>".
  void update_job_progress_processed(int64_t count);
  // Deletes the kept rows in their order, each in its own transaction, and
  // returns how many were handled:
  // - without `delete_jobs`, each row's cloud job is set ABORTED with
  //   "Processed bulk request" first; an abort that the cloud does not confirm
  //   (5xx, no connection) is scheduled as a job status update and counted in
  //   `unconfirmed_aborts`; a 4xx is logged;
  // - with `delete_jobs`, the jobs go in bulk calls of at most 100 ids, each
  //   before the local rows of its batch: a failed call raises with that
  //   batch's rows kept.
  // A row without a cloud job is deleted with no cloud call. Progress is
  // reported every `update_interval_sec` seconds.
  int64_t delete_local_records(double update_interval_sec = 10, bool delete_jobs = false);

  // The folder and name of a kept row for its job-status retry ("" when the
  // queue holds no paths).
  virtual std::pair<std::string, std::string> record_path(const nlohmann::json& job_record) const;

  std::shared_ptr<TarnelAPI> api;
  int64_t unconfirmed_aborts = 0;
  std::string deletion_job_id;
  std::string path;
  std::string job_status;
  std::vector<std::string> job_ids;
  std::vector<std::string> transfer_ids;
  std::vector<nlohmann::json> records;

 protected:
  // The status part shared by the transfer queues: WAITING selects QUEUED,
  // STARTED selects AWAITING_START and STARTED, another non-empty status itself.
  void add_status_filter(BulkQuery& query) const;
  // A non-empty path is not supported: warns "%s:No path filter!" and
  // selects nothing.
  void refuse_path_filter(BulkQuery& query) const;
  // Runs `query` on `table()` and keeps the rows whose record job id is in
  // `job_ids` (every row when the list is empty).
  int64_t keep_selected_rows(const BulkQuery& query);
};

}  // namespace tsg::transfers
