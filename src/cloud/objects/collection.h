// Helpers over collections: deletes that treat 404 as done, the check for
// deleted parent collections (with a per-process cache), and the restore and
// delete that wait for the service to confirm the change.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
}

namespace tsg::tarnel {

// Deletes the collection (through retry_500); nothing without an id; 404 is
// done; other failures are logged and raised.
void delete_collection(TarnelAPI& api, const std::string& collection_id, const std::string& file_path);
// Removes the asset from the collection; 404 is done; other failures raised.
void delete_collection_content(TarnelAPI& api, const std::string& collection_id, const std::string& asset_id,
                               const std::string& file_path);
// True when any of the collections is deleted or purged; each such collection
// also loses its local deletion requests. Failures other than 404 are raised.
bool contains_deleted_collections(TarnelAPI& api, const std::vector<std::string>& collection_ids);
// The same with the answers kept, for up to 128 distinct (client, ids)
// arguments, least recently used first out, until
// clear_deleted_collections_cache() (the collection mapper clears them when
// it ends). Safe to call from several threads.
bool contains_deleted_collections_cached(TarnelAPI& api, const std::vector<std::string>& collection_ids);
void clear_deleted_collections_cache();
inline constexpr size_t DELETED_COLLECTIONS_CACHE_SIZE = 128;

// Sends the restore and polls the collection once a second (the client's
// sleeper and clock) until it is no longer DELETED (true), it is purged
// (false), or `max_wait_time` seconds have passed (false). The request is sent
// again after each round of min(60, max_wait_time) polls. Failures other than
// a 404 of a poll are raised.
bool restore_collection_with_acknowledge(TarnelAPI& api, const std::string& collection_id,
                                         double max_wait_time = 600);
// The same for a delete: true once the collection is DELETED or purged.
bool delete_collection_with_acknowledge(TarnelAPI& api, const std::string& collection_id,
                                        double max_wait_time = 600);

}  // namespace tsg::tarnel
