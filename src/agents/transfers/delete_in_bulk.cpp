/*
 * Builds the row selections for aborting downloads and user uploads in bulk. Each selection
 * refuses a path filter, then takes the status filter; the upload one goes on to narrow by
 * destination and transfer ids. Clause marks and parameters grow side by side and must stay in the
 * same order.
 */
#include "agents/transfers/delete_in_bulk.h"
#include "agents/transfers/queues_internal.h"

#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::transfers {

using nlohmann::json;

BulkQuery DeleteDownloadsInBulk::build_query() {
  BulkQuery q;
  refuse_path_filter(q);
  add_status_filter(q);
  return q;
}

std::string DeleteDownloadsInBulk::get_tarnel_job_id(const json& job_record) const {
  return utils::string_field(job_record.value("transfer_data", json::object()), "job_id");
}

DeleteUploadsInBulk::DeleteUploadsInBulk(std::shared_ptr<TarnelAPI> api, std::string deletion_job_id,
                                         std::string path, std::string job_status, std::vector<std::string> job_ids,
                                         std::vector<std::string> transfer_ids,
                                         std::optional<std::string> destination_storage_id)
    : DeleteInBulkBaseClass(std::move(api), std::move(deletion_job_id), std::move(path), std::move(job_status),
                            std::move(job_ids), std::move(transfer_ids)),
      destination_storage_id(std::move(destination_storage_id)) {}

BulkQuery DeleteUploadsInBulk::build_query() {
  BulkQuery q;
  refuse_path_filter(q);
  add_status_filter(q);
  // The first condition opens the WHERE and later ones join with AND, so this continues whatever
  // the status filter has already written.
  auto add = [&q](const std::string& cond) { q.clause += (q.clause.empty() ? "WHERE " : " AND ") + cond; };
  if (destination_storage_id && !destination_storage_id->empty()) {
    auto id = Uuid::parse(*destination_storage_id);
    // An unreadable destination must select nothing; dropping the condition instead would abort
    // uploads to every storage.
    if (!id) q.empty_selection = true;
    add("\"destination_storage_id\" = ?");
    q.params.push_back(id ? id->hex() : "");
  }
  if (!transfer_ids.empty()) {
    std::string marks;
    for (const auto& text : transfer_ids) {
      auto id = Uuid::parse(text);
      // Unreadable ids are skipped and the rest still apply. If none is left, the selection is
      // marked empty below.
      if (!id) continue;
      marks += marks.empty() ? "?" : ", ?";
      q.params.push_back(id->hex());
    }
    if (marks.empty()) q.empty_selection = true;
    else add("\"transfer_id\" IN (" + marks + ")");
  }
  return q;
}

std::string DeleteUploadsInBulk::get_tarnel_job_id(const json& job_record) const {
  return utils::string_field(job_record.value("transfer_data", json::object()), "job_id");
}

}  // namespace tsg::transfers
