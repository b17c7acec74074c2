// The stuck rows, aborts and priority changes of the two transfer-request
// queues (downloadrequestmodel and uploadrequestmodel), written once for both
// row types; RequestQueueTraits<M> holds what differs. Included only by
// downloads.cpp and uploads.cpp, which instantiate these for
// DownloadRequestModel and UploadRequestModel.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "agents/transfers/queues_internal.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::transfers::detail {

template <typename M>
struct RequestQueueTraits;

template <>
struct RequestQueueTraits<DownloadRequestModel> {
  static constexpr const char* kind = "Download";  // as the log lines name the job
  static nlohmann::json fetch_record(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id) {
    return api.get_transfer_to_storage_by_id(storage_id, transfer_id);
  }
};

template <>
struct RequestQueueTraits<UploadRequestModel> {
  static constexpr const char* kind = "Upload";
  static nlohmann::json fetch_record(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id) {
    return api.get_transfer_from_storage_by_id(storage_id, transfer_id);
  }
};

// Rows of a transfer id in id order, `extra` (an "AND ..." condition) added to
// the filter; none when the id is not a UUID.
template <typename M>
std::vector<M> request_rows_of_transfer(const std::string& transfer_id, const std::string& extra = "") {
  auto id = Uuid::parse(transfer_id);
  if (!id) return {};
  return db.select<M>("WHERE \"transfer_id\" = ? " + extra + " ORDER BY \"id\"", id->hex());
}

// Rows a crash left in STARTED: the job of each (when it has one) is failed
// with "Transfer interrupted abruptly", the row is logged and deleted.
template <typename M>
void resolve_stuck_requests(TarnelAPI& api, const std::vector<M>& started_rows) {
  for (const auto& row : started_rows) {
    std::string job_id = utils::any_text_field(row.transfer_data, "job_id");
    if (!job_id.empty()) tarnel::update_ongoing_job_to_failed(api, job_id, "Transfer interrupted abruptly");
    std::string file_set = utils::any_text_field(row.transfer_data, "file_set_id");
    transfers_log().warning("Fileset<{}> transfer interrupted, job<{}>. Local queue record deleted.",
                            file_set.empty() ? "None" : file_set, job_id.empty() ? "None" : job_id);
    db.atomic_delete_instance(row);
  }
}

// Each row of the transfer still waiting (AWAITING_START or QUEUED): the cloud
// job (when there is one) is aborted with `error_message`, the row is logged
// "<job>:<transfer>:<Kind> job aborted" and deleted.
template <typename M>
void abort_waiting_requests(TarnelAPI& api, const std::string& transfer_id, const std::string& tarnel_job_id,
                            const std::string& error_message) {
  for (const auto& row : request_rows_of_transfer<M>(transfer_id, "AND \"status\" IN ('AWAITING_START', 'QUEUED')")) {
    if (!tarnel_job_id.empty()) tarnel::update_job_to_aborted(api, tarnel_job_id, error_message);
    transfers_log().info("{}:{}:{} job aborted", tarnel_job_id, transfer_id, RequestQueueTraits<M>::kind);
    db.atomic_delete_instance(row);
  }
}

// The priority change of a waiting transfer. With rows of the transfer, the
// first takes `priority` while QUEUED or AWAITING_START (else logged as it
// is). Without, a transfer id that is a UUID is fetched from the cloud queue
// of `storage_id` (a 404 logs "not found") and queued again, elevated, at
// `priority` through `create`.
template <typename M>
void change_waiting_request_priority(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id,
                                     const std::string& tarnel_job_id, int64_t priority,
                                     const std::function<void(const nlohmann::json&)>& create) {
  const char* const kind = RequestQueueTraits<M>::kind;
  std::vector<M> rows = request_rows_of_transfer<M>(transfer_id);
  if (!rows.empty()) {
    auto& row = rows.front();
    if (row.status == "QUEUED" || row.status == "AWAITING_START") {
      int64_t old = row.priority;
      row.priority = priority;
      db.atomic_save(row);
      transfers_log().info("{}:{}:{} job priority changed from {} to {}", tarnel_job_id, transfer_id, kind, old,
                           priority);
    } else {
      transfers_log().info("{}:{}:{} job already {}", tarnel_job_id, transfer_id, kind, utils::lower(row.status));
    }
    return;
  }
  if (!Uuid::parse(transfer_id)) {
    transfers_log().info("{}:{}:{} request not found", tarnel_job_id, transfer_id, kind);
    return;
  }
  nlohmann::json record;
  try {
    record = RequestQueueTraits<M>::fetch_record(api, storage_id, transfer_id);
  } catch (const APIException& e) {
    if (e.status_code == 404) {
      transfers_log().info("{}:{}:{} request not found", tarnel_job_id, transfer_id, kind);
      return;
    }
    throw;
  }
  if (!record.is_object() || !record.contains("id")) {
    transfers_log().error("{}:{}:{} request returned: {}", tarnel_job_id, transfer_id, kind, record.dump());
    return;
  }
  record["elevated"] = true;
  record["priority"] = priority;
  create(record);
}

}  // namespace tsg::transfers::detail
