// The supervisor's storage-gateway events: the owner table of the event
// types, the cloud and local sides of the event queue, and the dispatch of
// one round (handle_tarnel_storage_gateway_events), which turns the cloud's
// events into agent-action rows, "request_jobs" messages on the agents' pipes
// or a restart.
//
// Threads: the supervisor's main thread only.
#pragma once

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/process.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tsg {

class TarnelAPI;
class SqliteExtDatabaseWrapper;

// ---------------------------------------------------------------- events

inline constexpr const char* EVENT_OWNER_MAIN = "main";

// How the supervisor handles one event type.
struct StorageGatewayEventHandling {
  std::string owner;                           // agent name, or "main"
  std::optional<std::string> agent_action;     // type of the agent-action row
  std::optional<std::string> reason;           // reason of the row
  bool request_jobs = false;                   // "request_jobs" on the owner's pipe
};

// Event type -> handling (the owner table).
const std::map<std::string, StorageGatewayEventHandling>& storage_gateway_processes_event_map();
// RESTART, DOWNLOAD, UPLOAD, DELETE, TRANSCODE.
const std::set<std::string>& tarnel_storage_gateway_bulk_events();

// The cloud side of the event queue. Failures throw APIException.
class EventCloud {
 public:
  virtual ~EventCloud() = default;
  // Events of the storage after `last_id` (all when absent), in the cloud's
  // order of creation (oldest first).
  virtual nlohmann::json get_events(const std::string& storage_id, const std::optional<std::string>& last_id) = 0;
  // All or nothing; APIException with status 404 when the bulk route is
  // unknown or an id is unknown.
  virtual void purge_events(const std::string& storage_id, const std::vector<std::string>& event_ids) = 0;
  virtual void delete_event(const std::string& storage_id, const std::string& event_id) = 0;
};

// EventCloud over the cloud client.
class TarnelEventCloud : public EventCloud {
 public:
  explicit TarnelEventCloud(std::shared_ptr<TarnelAPI> api) : api_(std::move(api)) {}
  nlohmann::json get_events(const std::string& storage_id, const std::optional<std::string>& last_id) override;
  void purge_events(const std::string& storage_id, const std::vector<std::string>& event_ids) override;
  void delete_event(const std::string& storage_id, const std::string& event_id) override;

 private:
  std::shared_ptr<TarnelAPI> api_;
};

// The local side: agent-action rows and the event-queue cursor in main.db.
class EventStore {
 public:
  virtual ~EventStore() = default;
  // Inserts an agent-action row; throws AlreadyExistsError when a row with
  // the same event id exists, DatabaseError on any other failure.
  virtual void add_agent_action(const std::string& type, const std::string& event_id, const std::string& reason,
                                const nlohmann::json& payload) = 0;
  virtual std::optional<std::string> get_last_id(const std::string& storage_id) = 0;
  virtual void update_last_id(const std::string& storage_id, const std::string& last_id) = 0;
};

// EventStore over a database handle of main.db (default: tsg::db).
class DatabaseEventStore : public EventStore {
 public:
  explicit DatabaseEventStore(SqliteExtDatabaseWrapper* database = nullptr);
  void add_agent_action(const std::string& type, const std::string& event_id, const std::string& reason,
                        const nlohmann::json& payload) override;
  std::optional<std::string> get_last_id(const std::string& storage_id) override;
  void update_last_id(const std::string& storage_id, const std::string& last_id) override;

 private:
  SqliteExtDatabaseWrapper& database();
  SqliteExtDatabaseWrapper* database_;
};

using ChildProcesses = std::map<std::string, std::shared_ptr<utils::CustomProcess>>;

// Purges `event_ids` (in order) from the cloud queue and moves the cursor:
// one bulk purge; on 404 one delete per id, tolerating 404. The cursor moves
// to `cursor_id` once every id up to and including it in `event_ids` is gone
// (absent: it stays). Other failures propagate after the cursor moved as far
// as the deletes went.
void delete_events(EventCloud& cloud, EventStore& store, const std::string& storage_id,
                   const std::vector<std::string>& event_ids, const std::optional<std::string>& cursor_id);

// The event dispatch of one round. Events are handled oldest first; one event
// of a bulk type stands for every other event of that type in the list; a
// RESTART ends the dispatch after `restart` ran; an agent-action insert that
// fails for any reason but "already exists" ends it too and leaves that event
// and the later ones in the cloud queue. Handled events are purged; the cursor
// moves to the newest event before which nothing is left unhandled.
// Returns the restart's result when a RESTART was handled, else false.
// Throws only what the store's reads and the purge throw (logged by the caller).
bool handle_tarnel_storage_gateway_events(EventCloud& cloud, EventStore& store, const Config& config,
                                          const std::function<bool()>& restart, const ChildProcesses& child_processes,
                                          utils::ProcessTable& storage_gateway_processes,
                                          const logging::Logger& logger);

}  // namespace tsg
