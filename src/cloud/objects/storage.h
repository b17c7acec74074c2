// Readers and acknowledgers of the storage's cloud queues, and the filter of
// the storage's transcoders.
//
// Each queue is read from the id after its stored QueueCursor (main.db), and
// the cursor moves only after the service confirmed that a record is gone, so
// a crash between the two makes the next read return the record again, and its
// next deletion meets a 404. Ids that are not UUIDs are never stored as a
// cursor. Failures other than the ones named are raised (APIException).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
}

namespace tsg::tarnel {

// The stored cursor of `queue_name` for the storage, as id text; absent when
// none is stored.
std::optional<std::string> get_queue_last_id(const std::string& queue_name, const std::string& storage_id);
// Moves the cursor of `queue_name` to `record_id` (nothing when either id is
// not a UUID).
void update_queue_last_id(const std::string& queue_name, const std::string& storage_id, const std::string& record_id);

// The records after the cursor (a list).
nlohmann::json get_transfer_to_records(TarnelAPI& api, const std::string& storage_id);
nlohmann::json get_transfer_from_records(TarnelAPI& api, const std::string& storage_id);
nlohmann::json get_file_deletion_records(TarnelAPI& api, const std::string& storage_id);
// A 404 gives an empty list.
nlohmann::json get_transcode_request_records(TarnelAPI& api, const std::string& storage_id);

// Deletes the transfer record. 404: already handled, the cursor stays. A
// success other than 204 logs the acknowledge error; then, with
// `update_last_id`, the cursor moves to `transfer_id`.
void delete_transfer_to_record(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id,
                               bool update_last_id, std::optional<bool> failed = std::nullopt, bool completed = true);
void delete_transfer_from_record(TarnelAPI& api, const std::string& storage_id, const std::string& transfer_id,
                                 bool update_last_id, bool failed = false, bool completed = true);
// By deletion id (moving the DELETE_QUEUE cursor); without one, or after a
// 404, by file id (the cursor stays).
void delete_file_deletion_record(TarnelAPI& api, const std::string& storage_id, const std::string& deletion_id,
                                 const std::string& file_id);
// The same shape with the TRANSCODE_QUEUE cursor (moved only with
// `update_last_id`).
void delete_transcode_request_record(TarnelAPI& api, const std::string& storage_id, const std::string& record_id,
                                     const std::string& file_id, bool update_last_id);
// Purges handled storage-gateway events: one bulk purge (the EVENT_QUEUE
// cursor moves to the last id); a 404 on it deletes them one by one.
void delete_events(TarnelAPI& api, const std::string& storage_id, const std::vector<std::string>& event_ids);
// Deletes each event alone, in order, tolerating 404; the cursor moves to
// each id after its delete. Any other failure is raised at once and leaves
// the cursor at the last id done.
void delete_events_by_one(TarnelAPI& api, const std::string& storage_id, const std::vector<std::string>& event_ids);

// The storage's transcoders (the first 100), only those of `transcoder_type`
// when one is given.
std::vector<nlohmann::json> get_storage_transcoders(TarnelAPI& api, const std::string& storage_id,
                                                    const std::optional<std::string>& transcoder_type = std::nullopt);

}  // namespace tsg::tarnel
