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

// Whether the queue log is due (first pass of a handler, then every 30 s); updates the time.
bool queue_log_due(std::optional<std::chrono::steady_clock::time_point>& last_logged);
std::string format_log_files(const std::vector<QueueLogFile>& files);

}  // namespace tsg::transfers::detail
