// The storage-gateway event dispatch of the supervisor (app/events.h).
#include "app/events.h"

#include "app/application_internal.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "db/shared_cache.h"

namespace tsg {

namespace {

// Strings come back without the quotes that dump() would add, null becomes empty, and other values
// become their JSON text, so the number 42 reads as "42".
std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// A missing handle counts as TERMINATED.
std::string alive_word(const std::shared_ptr<utils::CustomProcess>& process) {
  return process && process->is_alive() ? "ALIVE" : "TERMINATED";
}

using detail::pid_of;

}  // namespace

// ---------------------------------------------------------------- event map

const std::map<std::string, StorageGatewayEventHandling>& storage_gateway_processes_event_map() {
  // Built once, on the first call; later calls return the same map.
  static const std::map<std::string, StorageGatewayEventHandling> map = [] {
    std::map<std::string, StorageGatewayEventHandling> m;
    // Completes the reason text from `entity`: DOWNLOAD_ABORT gets "download job action requested
    // from tarnel". Row type and reason are set together, which lets the dispatch dereference both
    // after testing only the first.
    auto action = [&m](const char* type, const char* owner, const char* row_type, const char* entity) {
      m[type] = {owner, std::string(row_type), std::string(entity) + " action requested from tarnel", false};
    };
    // The owner must be spelled as in the process table, because the dispatch finds the child
    // handle and the pipe by this name.
    auto jobs = [&m](const char* type, const char* owner) { m[type] = {owner, std::nullopt, std::nullopt, true}; };
    // Neither a row nor a jobs request: the dispatch recognises this type by name before it looks
    // at the other fields.
    m["RESTART"] = {EVENT_OWNER_MAIN, std::nullopt, std::nullopt, false};
    jobs("DOWNLOAD", "file_set_downloader");
    action("DOWNLOAD_ABORT", "file_set_downloader", "download_abort", "download job");
    action("DOWNLOAD_CHANGE_PRIORITY", "file_set_downloader", "download_change_priority", "download job");
    jobs("UPLOAD", "file_set_uploader");
    action("UPLOAD_ABORT", "file_set_uploader", "upload_abort", "upload job");
    action("UPLOAD_CHANGE_PRIORITY", "file_set_uploader", "upload_change_priority", "upload job");
    action("INGEST_UPLOAD", "file_monitor", "ingest_upload", "ingest upload job");
    jobs("DELETE", "file_set_deleter");
    jobs("TRANSCODE", "transcode_worker");
    action("TRANSCODE_ABORT", "transcode_status_updater", "transcode_abort", "transcode job");
    action("TRANSCODE_CHANGE_PRIORITY", "transcode_worker", "transcode_change_priority", "transcode job");
    action("ASSET_MERGED", "file_worker", "asset_merged", "asset");
    action("COLLECTION_DELETED", "file_worker", "collection_deleted", "collection deleted");
    action("REQUEST_COLLECTION_MAP", "file_worker", "request_collection_map", "collection map job");
    action("ABORT_COLLECTION_MAP", "file_worker", "abort_collection_map", "abort collection map job");
    action("SCHEDULE_CHECKSUM_CALCULATION", "file_worker", "schedule_checksum_calculation",
           "schedule checksum calculation job");
    action("ABORT_JOBS_BULK", "file_worker", "abort_jobs_bulk", "schedule bulk jobs abort");
    action("RESET_INGEST_VALIDATION", "scanner_missing_files_worker", "reset_ingest_validation",
           "reset validation job");
    action("MARK_MISSING_OUTSIDE_SCAN_DIRS", "scanner_missing_files_worker", "mark_missing_outside_scan_dirs",
           "mark missing outside scan dirs");
    return m;
  }();
  return map;
}

const std::set<std::string>& tarnel_storage_gateway_bulk_events() {
  // Handling one of these uses nothing from its payload, so one event can stand for its
  // duplicates. The agent-action types are absent because each such event needs a row with its own
  // id and payload.
  static const std::set<std::string> bulk = {"RESTART", "DOWNLOAD", "UPLOAD", "DELETE", "TRANSCODE"};
  return bulk;
}

// ---------------------------------------------------------------- event cloud and store

nlohmann::json TarnelEventCloud::get_events(const std::string& storage_id,
                                            const std::optional<std::string>& last_id) {
  return api_->get_tarnel_storage_events(storage_id, last_id);
}

void TarnelEventCloud::purge_events(const std::string& storage_id, const std::vector<std::string>& event_ids) {
  api_->delete_tarnel_storage_events_in_bulk(storage_id, nlohmann::json(event_ids));
}

void TarnelEventCloud::delete_event(const std::string& storage_id, const std::string& event_id) {
  api_->delete_tarnel_storage_event(storage_id, event_id);
}

DatabaseEventStore::DatabaseEventStore(SqliteExtDatabaseWrapper* database) : database_(database) {}

// The fallback to the global handle is decided at each call, not at construction.
SqliteExtDatabaseWrapper& DatabaseEventStore::database() { return database_ ? *database_ : db; }

void DatabaseEventStore::add_agent_action(const std::string& type, const std::string& event_id,
                                          const std::string& reason, const nlohmann::json& payload) {
  AgentActionModel row;
  row.type = type;
  // The id is converted before the save, so an exception from the conversion leaves no row behind.
  row.event_id = Uuid(event_id);
  row.reason = reason;
  row.payload = payload.is_null() ? nlohmann::json::object() : payload;
  database().atomic_save(row);
}

// The cursor is the shared queue cursor of the event queue; ids that are not
// uuids read as no cursor and are not stored.

std::optional<std::string> DatabaseEventStore::get_last_id(const std::string& storage_id) {
  auto sid = Uuid::parse(storage_id);
  if (!sid) return std::nullopt;
  auto last_id = utils::QueueCursor(constants::STORAGE_EVENT_QUEUE, database()).get_last_id(*sid);
  // An empty stored id also means no cursor, and the next fetch then asks for the whole queue.
  if (!last_id || last_id->empty()) return std::nullopt;
  return last_id->str();
}

void DatabaseEventStore::update_last_id(const std::string& storage_id, const std::string& last_id) {
  auto sid = Uuid::parse(storage_id);
  auto lid = Uuid::parse(last_id);
  // Both ids must parse; otherwise the stored cursor stays where it was.
  if (!sid || !lid) return;
  utils::QueueCursor(constants::STORAGE_EVENT_QUEUE, database()).update_last_id(*sid, *lid);
}

// ---------------------------------------------------------------- event dispatch

void delete_events(EventCloud& cloud, EventStore& store, const std::string& storage_id,
                   const std::vector<std::string>& event_ids, const std::optional<std::string>& cursor_id) {
  // With nothing to purge the cursor stays too, even when `cursor_id` is given.
  if (event_ids.empty()) return;
  try {
    // The purge comes before the cursor move. If it throws, the cursor still lies before these
    // events and the next fetch returns them; the other order could skip events still in the
    // queue.
    cloud.purge_events(storage_id, event_ids);
    if (cursor_id) store.update_last_id(storage_id, *cursor_id);
    return;
  } catch (const APIException& e) {
    // An exception without a status counts as 0 and is rethrown; only a 404 goes on to the single
    // deletes.
    if (e.status_code.value_or(0) != 404) throw;
  }
  // One at a time; the cursor follows the deletes up to `cursor_id`.
  bool cursor_may_move = cursor_id.has_value();
  for (const auto& id : event_ids) {
    try {
      cloud.delete_event(storage_id, id);
    } catch (const APIException& e) {
      // A 404 here means the event is already gone, which is as good as deleted, so the cursor may
      // still pass it.
      if (e.status_code.value_or(0) != 404) throw;
    }
    if (cursor_may_move) {
      // Stored after each delete, so progress survives a later failure. With ids a, b, c and
      // cursor b, it moves to a, then b, and stays there while c is deleted.
      store.update_last_id(storage_id, id);
      if (id == *cursor_id) cursor_may_move = false;
    }
  }
}

bool handle_tarnel_storage_gateway_events(EventCloud& cloud, EventStore& store, const Config& config,
                                          const std::function<bool()>& restart, const ChildProcesses& child_processes,
                                          utils::ProcessTable& storage_gateway_processes,
                                          const logging::Logger& logger) {
  const std::string& storage_id = config.storage_id;
  const auto& event_map = storage_gateway_processes_event_map();
  const auto& bulk = tarnel_storage_gateway_bulk_events();

  nlohmann::json events = nlohmann::json::array();
  try {
    // Only API failures are caught here; an exception from reading the cursor leaves the function.
    // After a failed fetch the list is empty, so the round does nothing and returns false.
    events = cloud.get_events(storage_id, store.get_last_id(storage_id));
    if (!events.is_array()) events = nlohmann::json::array();
  } catch (const APIException& e) {
    logger.error("Failed to fetch storage events from tarnel!");
    logger.debug("{}", e.what());
    events = nlohmann::json::array();
  }

  // Oldest first: the cloud lists the queue in creation order.
  const std::size_t count = events.size();
  // Runs parallel to `events`. Marking instead of erasing keeps the order, which the cursor
  // calculation below depends on.
  std::vector<bool> handled(count, false);
  std::set<std::string> handled_types;
  std::optional<bool> restart_result;

  for (std::size_t i = 0; i < count; ++i) {
    if (handled[i]) continue;
    if (!events[i].is_object()) events[i] = nlohmann::json::object();  // handled as an unknown type
    const auto& event = events[i];
    const std::string id = text_of(event.value("id", nlohmann::json()));
    const std::string type = text_of(event.value("type", nlohmann::json()));
    // Missing and null data both become an empty object, so a row always gets an object when the
    // event carries none.
    nlohmann::json payload = event.contains("data") && !event["data"].is_null() ? event["data"]
                                                                                 : nlohmann::json::object();
    bool keep_in_queue = false;
    auto it = event_map.find(type);
    if (it == event_map.end()) {
      // An unknown type still ends up marked as handled and is purged; left in the queue, it would
      // hold the cursor back in every round.
      logger.error("Current version does not support incoming event \"{}\" <{}>", type, id);
    } else if (type == "RESTART") {
      logger.info("User requested application restart \"{}\" <{}>", type, id);
      // Without a callback the result is false, but it is set, and that alone ends the loop below.
      restart_result = restart ? restart() : false;
    } else if (it->second.agent_action) {
      try {
        store.add_agent_action(*it->second.agent_action, id, *it->second.reason, payload);
        logger.info("{}:Added new agent action {}", id, payload.dump());
      } catch (const AlreadyExistsError&) {
        // The row can exist from an earlier round whose purge failed. The event counts as handled,
        // so the purge is tried again without a second row.
        logger.warning("{}:Event already added! {}", id, payload.dump());
      } catch (const std::invalid_argument& e) {
        // An id that can never be stored: drop the event rather than block the queue.
        logger.error("{}:Event can not be added: {}", id, e.what());
      } catch (const std::exception& e) {
        logger.error("{}:Failed to add agent action {}: {}", id, payload.dump(), e.what());
        keep_in_queue = true;
      }
    } else if (it->second.request_jobs) {
      const std::string& owner = it->second.owner;
      std::shared_ptr<utils::CustomProcess> process;
      // The handle serves only the log lines; without one they show pid 0 and TERMINATED. Whether
      // the message can be sent depends on the pipe in the process table.
      if (auto p = child_processes.find(owner); p != child_processes.end()) process = p->second;
      const int pid = pid_of(process);
      const std::string status = alive_word(process);
      logger.debug("Process: {}({}); status: {}. Request new jobs.", pid, owner, status);
      auto* gateway_process = utils::find_process(storage_gateway_processes, owner);
      try {
        // A missing pipe takes the same path as a failed send: it is logged, and the event still
        // counts as handled.
        if (!gateway_process || !gateway_process->pipe_conn) throw utils::PipeError("no pipe");
        gateway_process->pipe_conn->send(utils::PipeMessage{"request_jobs", "received tarnel event", std::nullopt});
      } catch (const utils::PipeError&) {
        logger.error("Process: {}({}); status: {}. Failed to trigger jobs request.", pid, owner, status);
      }
    }
    if (keep_in_queue) break;  // this event and the later ones wait for the next round, in order

    handled[i] = true;
    handled_types.insert(type);
    // For UPLOAD, DELETE, UPLOAD the first event also marks the third, so the uploader gets one
    // message and both ids are purged.
    if (bulk.count(type)) {
      for (std::size_t j = i + 1; j < count; ++j)
        if (!handled[j] && text_of(events[j].value("type", nlohmann::json())) == type) handled[j] = true;
    }
    // Comes after the bulk marking, so further RESTART events in the list are purged with this one
    // and do not restart again. Later events of other types stay queued unless already marked.
    if (restart_result.has_value()) break;
  }

  std::vector<std::string> handled_ids;
  std::optional<std::string> cursor_id;
  bool prefix = true;
  // Every handled event is purged, but the cursor stops before the first gap. If DOWNLOAD a and c
  // are handled and the DOWNLOAD_ABORT b between them failed to insert, a and c are purged and the
  // cursor is a; at c, the next fetch would skip b.
  for (std::size_t i = 0; i < count; ++i) {
    if (!handled[i]) {
      prefix = false;
      continue;
    }
    std::string id = text_of(events[i].value("id", nlohmann::json()));
    // An event without an id cannot be deleted by id, but it was handled, so it does not end the
    // prefix.
    if (id.empty()) continue;
    handled_ids.push_back(id);
    if (prefix) cursor_id = id;
  }
  try {
    delete_events(cloud, store, storage_id, handled_ids, cursor_id);
  } catch (const APIException& e) {
    // A failed purge does not change the return value; events still in the queue after the cursor
    // are fetched again next round.
    logger.error("Failed to delete storage events from tarnel!");
    logger.debug("{}", e.what());
  }
  return restart_result.value_or(false);
}
}  // namespace tsg
