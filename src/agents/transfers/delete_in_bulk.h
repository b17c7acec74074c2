// Bulk aborts of the transfer queues: the selections of the download and user
// upload queues on the common base of the bulk-abort handling
// (cloud/objects/bulk_delete.h).
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/objects/bulk_delete.h"
#include "db/models.h"

namespace tsg {
// Only a shared_ptr to it is named here, so the declaration is enough.
class TarnelAPI;
}

namespace tsg::transfers {

// Takes the base's constructors unchanged, as it has no filter of its own to store.
class DeleteDownloadsInBulk : public DeleteInBulkBaseClass {
 public:
  using DeleteInBulkBaseClass::DeleteInBulkBaseClass;
  std::string queue_name() const override { return "Downloads"; }
  const TableInfo& table() const override { return DownloadRequestModel::table(); }
  BulkQuery build_query() override;
  // Counting and selecting use the same build_query, so the progress total and the aborted rows
  // follow the same filters.
  int64_t calculate_progress_total() override { return keep_selected_rows(build_query()); }
  std::string get_tarnel_job_id(const nlohmann::json& job_record) const override;
};

// Needs its own constructor for the destination filter; the other arguments go straight to the
// base.
class DeleteUploadsInBulk : public DeleteInBulkBaseClass {
 public:
  DeleteUploadsInBulk(std::shared_ptr<TarnelAPI> api, std::string deletion_job_id, std::string path,
                      std::string job_status, std::vector<std::string> job_ids, std::vector<std::string> transfer_ids,
                      std::optional<std::string> destination_storage_id);
  std::string queue_name() const override { return "Uploads"; }
  const TableInfo& table() const override { return UploadRequestModel::table(); }
  BulkQuery build_query() override;
  int64_t calculate_progress_total() override { return keep_selected_rows(build_query()); }
  std::string get_tarnel_job_id(const nlohmann::json& job_record) const override;

  // Absent or empty means uploads to any destination. Text that is no valid id selects no rows at
  // all.
  std::optional<std::string> destination_storage_id;
};

}  // namespace tsg::transfers
