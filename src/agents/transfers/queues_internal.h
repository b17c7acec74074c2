// Pieces shared by the queue sources of this folder (not for other modules).
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "agents/transfers/queues.h"
#include "db/models.h"

namespace tsg::transfers::detail {


// Handles up to `limit` agent-action rows of `type`, oldest first: each is
// logged "%s:Received parent request %s", checked for `id`, `job_id` (and an
// integer `priority` when `with_priority`), handled, and deleted whatever the
// outcome. An error of `handle` leaves the pass after its row is deleted.
void handle_agent_actions(const std::string& type, int limit, bool with_priority,
                          const std::function<void(const std::string& transfer_id, const std::string& job_id,
                                                   int64_t priority)>& handle);

// Inserts `row` unless a row with its transfer id exists, in one write
// transaction of main.db. False (nothing written) when one exists.
template <typename M>
bool insert_unique_transfer_row(M& row) {
  auto& conn = db.connection();
  utils::Transaction tx(conn);
  auto existing = select_first<M>(conn, "WHERE \"transfer_id\" = ?", row.transfer_id.hex());
  if (existing) return false;
  save_row(conn, row);
  tx.commit();
  return true;
}

// Deletes one row in its own transaction.
template <typename M>
void delete_queue_row(const M& row) {
  db.atomic_delete_instance(row);
}

// The priority change of a waiting transfer. With rows of the transfer, the
// first takes `priority` while QUEUED or AWAITING_START (else logged as it
// is). Without, a transfer id that is a UUID is fetched from the cloud
// (`fetch`; a 404 logs "not found") and queued again, elevated, at
// `priority` through `create`. `kind` is "Download" or "Upload".
template <typename M>
void change_waiting_transfer_priority(std::vector<M> rows, const char* kind, const std::string& transfer_id,
                                      const std::string& tarnel_job_id, int64_t priority,
                                      const std::function<nlohmann::json()>& fetch,
                                      const std::function<void(const nlohmann::json&)>& create) {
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
    record = fetch();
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

// Whether the queue log is due (first pass of a handler, then every 30 s); updates the time.
bool queue_log_due(std::optional<std::chrono::steady_clock::time_point>& last_logged);
std::string format_log_files(const std::vector<QueueLogFile>& files);

}  // namespace tsg::transfers::detail
