// The common base of the bulk aborts of the queues of main.db (the transfer
// queues, the transcoding queue): a selection of rows and the rows it keeps.
//
// DeleteInBulkBaseClass holds what every selection is built with; the
// deletion of the selected rows and the progress reports of the reporting
// job belong to the bulk-abort handler, which builds on this base.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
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

  std::shared_ptr<TarnelAPI> api;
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
