// Seams, agent actions and queue logs shared by the download and upload queues.
#include "agents/transfers/queues.h"
#include "agents/transfers/queues_internal.h"

#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "cloud/job_status_task.h"
#include "cloud/tarnel_api.h"

namespace tsg::transfers {

using nlohmann::json;

// The function-local static is built on first use and shared by the whole process, so a seam set
// through the returned reference is seen by later callers.
QueueSeams& queue_seams() {
  static QueueSeams seams;
  return seams;
}

int64_t record_priority(const json& record) {
  if (record.is_object()) {
    auto it = record.find("priority");
    // A priority sent as text ("7") or as a float (7.0) is not an integer here and falls through
    // to the default.
    if (it != record.end() && it->is_number_integer()) return it->get<int64_t>();
  }
  return constants::TRANSFER_PRIORITY_DEFAULT;
}

namespace detail {


// Takes up to `limit` actions of one type, oldest id first, and consumes each row whatever its
// outcome. Without `with_priority`, `handle` gets 0.
void handle_agent_actions(const std::string& type, int limit, bool with_priority,
                          const std::function<void(const std::string&, const std::string&, int64_t)>& handle) {
  auto rows = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?", type, limit);
  for (const auto& row : rows) {
    transfers_log().info("{}:Received parent request {}", type, row.payload.dump());
    std::optional<std::string> missing;
    const json& p = row.payload;
    if (!p.is_object()) {
      missing = "payload";
    } else {
      // Only presence is tested, and the first absent key is the one logged.
      for (const char* key : {"id", "job_id"})
        if (!missing && !p.contains(key)) missing = key;
      if (!missing && with_priority) {
        auto it = p.find("priority");
        if (it == p.end() || !it->is_number_integer()) missing = "priority";
      }
    }
    if (missing) {
      transfers_log().warning("{}:Action lacks important data {}: {}", type, *missing, p.dump());
      db.atomic_delete_instance(row);
      continue;
    }
    try {
      handle(utils::any_text_field(p, "id"), utils::any_text_field(p, "job_id"),
             with_priority ? p["priority"].get<int64_t>() : 0);
    } catch (...) {
      // Deleting before the rethrow keeps a failing action from being retried on every pass; the
      // rows after it stay for a later call.
      db.atomic_delete_instance(row);
      throw;
    }
    db.atomic_delete_instance(row);
  }
}

bool queue_log_due(std::optional<std::chrono::steady_clock::time_point>& last_logged) {
  auto now = std::chrono::steady_clock::now();
  // An empty mark is due at once. After a log at 0 s, a call at 30 s is refused and one at 31 s
  // passes, moving the mark.
  if (last_logged && now - *last_logged <= std::chrono::duration<double>(QUEUE_LOG_INTERVAL_SECONDS)) return false;
  last_logged = now;
  return true;
}

// Each entry starts with its own line break, so the text can follow a heading directly; no files
// give an empty string.
std::string format_log_files(const std::vector<QueueLogFile>& files) {
  std::string text;
  for (const auto& f : files)
    text += fmt::format("\n  [{}] {} \"{}\"", f.priority, f.status, join_relative_path(f.directory_path, f.filename));
  return text;
}

}  // namespace detail
}  // namespace tsg::transfers
