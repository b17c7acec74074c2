/*
 * Fetches the work records the service holds for a storage and removes them there once they are
 * handled. The readers pass the queue's stored cursor to the API call; the delete functions make
 * the remote call first and only then move the cursor through update_queue_last_id. That order
 * matters, because a cursor moved too early would skip a record still waiting. The shared state is
 * the cursor in the local database, one per queue name and storage.
 */
#include "cloud/objects/storage.h"

#include <functional>

#include "core/constants.h"
#include "db/database.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "db/shared_cache.h"

namespace tsg::tarnel {

namespace {
using nlohmann::json;

std::optional<std::string> cursor_of(const std::string& queue_name, const std::string& storage_id) {
  return get_queue_last_id(queue_name, storage_id);
}

// Tests the shape before indexing, because operator[] on a const json with an absent key is
// undefined behaviour. Any other shape counts as no records.
json objects_or_empty(const json& page) {
  if (page.is_object() && page.contains("objects") && page["objects"].is_array()) return page["objects"];
  return json::array();
}
}  // namespace

std::optional<std::string> get_queue_last_id(const std::string& queue_name, const std::string& storage_id) {
  auto sid = Uuid::parse(storage_id);
  // An unparsable storage id and an empty stored cursor both read as no cursor.
  if (!sid) return std::nullopt;
  auto last = utils::QueueCursor(queue_name, db).get_last_id(*sid);
  if (!last || last->empty()) return std::nullopt;
  return last->str();
}

void update_queue_last_id(const std::string& queue_name, const std::string& storage_id, const std::string& record_id) {
  auto sid = Uuid::parse(storage_id);
  auto rid = Uuid::parse(record_id);
  // Both ids are checked before the write; the warning is the only sign to the caller that nothing
  // was stored.
  if (!sid || !rid) {
    app_log().warning("{}:{}:cursor not moved, id is not a UUID: {}", queue_name, storage_id, record_id);
    return;
  }
  utils::QueueCursor(queue_name, db).update_last_id(*sid, *rid);
}

json get_transfer_to_records(TarnelAPI& api, const std::string& storage_id) {
  return api.get_transfers_to_storage(storage_id, cursor_of(constants::STORAGE_TRANSFER_TO_QUEUE, storage_id));
}

// Takes the list out of the "objects" field of the answer, while the other readers return what the
// API call gives them.
json get_transfer_from_records(TarnelAPI& api, const std::string& storage_id) {
  return objects_or_empty(
      api.get_transfers_from_storage(storage_id, cursor_of(constants::STORAGE_TRANSFER_FROM_QUEUE, storage_id)));
}

json get_file_deletion_records(TarnelAPI& api, const std::string& storage_id) {
  return api.get_deletions_from_storage(storage_id, cursor_of(constants::STORAGE_DELETE_QUEUE, storage_id));
}

json get_transcode_request_records(TarnelAPI& api, const std::string& storage_id) {
  try {
    return api.get_re_transcode_records(storage_id, cursor_of(constants::STORAGE_TRANSCODE_QUEUE, storage_id), {404});
  } catch (const APIException& e) {
    if (status_of(e) == 404) return json::array();
    throw;
  }
}

namespace {
// Common path of both transfer directions: `remove` makes the remote call, and the queue name
// decides which cursor moves.
void acknowledge_transfer(const std::function<utils::HttpResponse()>& remove, const std::string& queue_name,
                          const std::string& storage_id, const std::string& transfer_id, bool update_last_id) {
  utils::HttpResponse response;
  try {
    response = remove();
  } catch (const APIException& e) {
    if (status_of(e) != 404) throw;
    app_log().info("Transfer already was handled {} / {}: {}", storage_id, transfer_id, e.what());
    return;
  }
  // An unexpected success status is logged but does not stop the cursor update below.
  if (response.status != 204) app_log().error("{}:Failed to acknowledge the transfer! {}", transfer_id, response.body);
  if (update_last_id) update_queue_last_id(queue_name, storage_id, transfer_id);
}
}  // namespace

void delete_transfer_to_record(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id,
                               bool update_last_id, std::optional<bool> failed, bool completed) {
  // Capturing by reference is fine here, since acknowledge_transfer runs the lambda before it
  // returns.
  acknowledge_transfer([&] { return api.delete_transfer_to_storage_job(storage_id, transfer_id, failed, completed); },
                       constants::STORAGE_TRANSFER_TO_QUEUE, storage_id, transfer_id, update_last_id);
}

void delete_transfer_from_record(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id,
                                 bool update_last_id, bool failed, bool completed) {
  acknowledge_transfer(
      [&] { return api.delete_transfer_from_storage_job(storage_id, transfer_id, failed, completed); },
      constants::STORAGE_TRANSFER_FROM_QUEUE, storage_id, transfer_id, update_last_id);
}

void delete_file_deletion_record(TarnelAPI& api, const std::string& storage_id, const std::string& deletion_id,
                                 const std::string& file_id) {
  if (!deletion_id.empty()) {
    try {
      api.delete_deletion_job_from_storage_by_id(storage_id, deletion_id);
      update_queue_last_id(constants::STORAGE_DELETE_QUEUE, storage_id, deletion_id);
      return;
    } catch (const APIException& e) {
      // A 404 leaves the catch block without a throw, so control goes on to the deletion by file
      // id at the end.
      if (status_of(e) != 404) {
        app_log().error("{}:failed to delete file deletion job", deletion_id);
        throw;
      }
    }
  }
  // Reached with an empty deletion id or after a 404 on it.
  api.delete_deletion_job_from_storage(storage_id, file_id);
}

void delete_transcode_request_record(TarnelAPI& api, const std::string& storage_id, const std::string& record_id,
                                     const std::string& file_id, bool update_last_id) {
  if (!record_id.empty()) {
    try {
      api.delete_re_transcode_record_by_id(storage_id, record_id);
      // Runs only if the delete above did not throw.
      if (update_last_id) update_queue_last_id(constants::STORAGE_TRANSCODE_QUEUE, storage_id, record_id);
      return;
    } catch (const APIException& e) {
      if (status_of(e) != 404) {
        app_log().error("{}:failed to delete transcode request job", record_id);
        throw;
      }
    }
  }
  api.delete_re_transcode_record(storage_id, file_id, {404});
}

void delete_events(TarnelAPI& api, const std::string& storage_id, const std::vector<std::string>& event_ids) {
  // Also protects event_ids.back() below, which is undefined on an empty vector.
  if (event_ids.empty()) return;
  try {
    api.delete_tarnel_storage_events_in_bulk(storage_id, event_ids);
  } catch (const APIException& e) {
    if (status_of(e) != 404) throw;
    // The single deletes move the cursor themselves, hence the return before the update below.
    delete_events_by_one(api, storage_id, event_ids);
    return;
  }
  // The last element becomes the cursor, so callers must pass the ids in queue order.
  update_queue_last_id(constants::STORAGE_EVENT_QUEUE, storage_id, event_ids.back());
}

void delete_events_by_one(TarnelAPI& api, const std::string& storage_id, const std::vector<std::string>& event_ids) {
  for (const auto& id : event_ids) {
    try {
      api.delete_tarnel_storage_event(storage_id, id);
    } catch (const APIException& e) {
      // A swallowed 404 still reaches the cursor update. With ids a, b, c, a 404 on b and a 500 on
      // c, the cursor ends at b and the 500 is raised.
      if (status_of(e) != 404) throw;
    }
    update_queue_last_id(constants::STORAGE_EVENT_QUEUE, storage_id, id);
  }
}

std::vector<json> get_storage_transcoders(TarnelAPI& api, const std::string& storage_id,
                                          const std::optional<std::string>& transcoder_type) {
  std::vector<json> out;
  for (const auto& transcoder : api.get_storage_transcoders(storage_id)) {
    if (transcoder_type) {
      // value() throws on anything but an object, hence the check before it. A missing type reads
      // as null, which equals no string, so such an entry is left out.
      if (!transcoder.is_object() || transcoder.value("type", json()) != json(*transcoder_type)) continue;
    }
    out.push_back(transcoder);
  }
  return out;
}

}  // namespace tsg::tarnel
