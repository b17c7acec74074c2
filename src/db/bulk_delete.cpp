/*
 * Builds and runs the row selection behind a bulk abort. A derived class supplies the table, the
 * query and the way to read a job id from a row; the helpers here add the status clause, turn a
 * path filter into an empty selection and load the matching rows as JSON. Job ids are compared in
 * memory after the read, because they come from get_tarnel_job_id and not from a column known
 * here.
 */
#include "db/bulk_delete.h"

#include "db/database.h"
#include "core/logging/logging.h"

#include <fmt/format.h>

#include <algorithm>

namespace tsg::transfers {

using nlohmann::json;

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
  query.clause += query.clause.empty() ? "WHERE " : " AND ";
  if (job_status == "WAITING") {
    query.clause += "\"status\" = 'QUEUED'";
  } else if (job_status == "STARTED") {
    query.clause += "\"status\" IN ('AWAITING_START', 'STARTED')";
  } else {
    query.clause += "\"status\" = ?";
    // Values are bound by position, so this push must match the placeholder just appended at the
    // end of the clause.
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
  // Cleared before the early return, so an empty selection leaves no rows of an earlier run.
  records.clear();
  if (query.empty_selection) return 0;
  const TableInfo& t = table();
  // The reads below need the id first and then the table's columns in order: column c is read at
  // index c + 1.
  std::string sql = fmt::format("SELECT {} FROM \"{}\" {} ORDER BY \"id\"", t.select_list, t.name, query.clause);
  auto st = db.connection().prepare(sql);
  for (size_t i = 0; i < query.params.size(); ++i) st.bind(static_cast<int>(i) + 1, query.params[i]);
  while (st.step()) {
    json row = json::object();
    row["id"] = st.column_int(0);
    for (size_t c = 0; c < t.columns.size(); ++c) {
      const auto& col = t.columns[c];
      if (st.is_null(static_cast<int>(c) + 1)) {
        row[col.name] = nullptr;
      } else if (col.type == ColumnType::INT || col.type == ColumnType::BOOL) {
        row[col.name] = st.column_int(static_cast<int>(c) + 1);
      } else if (col.type == ColumnType::JSON) {
        // Broken JSON becomes a discarded value instead of an exception that would end the whole
        // selection.
        row[col.name] = json::parse(st.column_text_view(static_cast<int>(c) + 1), nullptr, false);
      } else {
        row[col.name] = std::string(st.column_text_view(static_cast<int>(c) + 1));
      }
    }
    if (!job_ids.empty()) {
      std::string job = get_tarnel_job_id(row);
      if (std::find(job_ids.begin(), job_ids.end(), job) == job_ids.end()) continue;
    }
    records.push_back(std::move(row));
  }
  return static_cast<int64_t>(records.size());
}

}  // namespace tsg::transfers
