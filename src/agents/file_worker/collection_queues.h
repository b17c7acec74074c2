// The queues of the folder-to-collection mirror that the file worker's
// collection sync thread works through (main.db): map requests, deletions of
// collections and collection contents, and the unmap of objects that were
// added to a mirrored collection in the cloud but have no local counterpart.
//
// The sync thread is the only consumer of these queues; other agents insert
// rows concurrently, and the tables' unique keys keep them consistent. Every
// write is its own transaction. Database failures throw tsg::DatabaseError;
// cloud failures throw tsg::APIException unless a function says otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/models.h"

namespace tsg {
class TarnelAPI;
}

namespace tsg::agent::collection_queues {

// Rows of map requests, filtered by an SQL condition over `directory_path`
// with its bound values (the exclusion of unmounted scan folders), or none.
struct RequestFilters {
  std::string sql;
  std::vector<std::string> params;
};

// Hands out the map requests of one pass of the map step: parents before
// their children, at most `limit` requests in all (counted over both ways of
// taking them). Requests are compared by id.
class CollectionMapRequestsConsumer {
 public:
  explicit CollectionMapRequestsConsumer(std::optional<RequestFilters> filters = std::nullopt)
      : filters_(std::move(filters)) {}

  // One page of requests by offset, ordered by priority (highest first),
  // system priority (lowest first), directory path and id.
  static std::vector<CollectionMapRequestModel> get_collection_map_requests_by_priority(
      const std::optional<RequestFilters>& filters, int64_t offset, int64_t limit = 50);
  // The queued requests of the folder `directory_path` and `file_type`, in id
  // order, `limit` a page after `after_id`.
  static std::vector<CollectionMapRequestModel> get_all_collection_map_requests(const std::string& directory_path,
                                                                                const std::string& file_type,
                                                                                int64_t after_id = 0,
                                                                                int64_t limit = 500);

  // Calls `handle` with each request handed out, until it answers false or
  // `limit` requests were handed out in this pass. From each request by
  // priority the consumer climbs to its top-most queued ancestor folder
  // request that was not handed out yet, and hands out that one.
  void query_collection_map_requests(int64_t limit,
                                     const std::function<bool(CollectionMapRequestModel&)>& handle);
  // The requests of one folder and type in id order, each handed out once,
  // until `limit` requests were handed out in this pass.
  std::vector<CollectionMapRequestModel> query_collection_map_requests_by_directory_path(
      const std::string& directory_path, const std::string& file_type, int64_t limit);

  size_t returned_count() const { return returned_requests_.size(); }

 private:
  std::optional<CollectionMapRequestModel> parent_request(const std::string& directory_path);

  std::optional<RequestFilters> filters_;
  std::map<std::string, std::optional<CollectionMapRequestModel>> parent_map_;
  std::set<int64_t> returned_requests_;
};

// The queued DIRECTORY request of the folder at `directory_path` (its
// directory and last part), absent for the top of the storage or when none.
std::optional<CollectionMapRequestModel> get_parent_collection_map_request(const std::string& directory_path);

// Rows directly inside the folder (path under the mount point) that are a
// FILE with an asset id or a DIRECTORY, not transferring, growing,
// checksuming or exported; one page of `limit` rows after `after_id`.
std::vector<FileModel> get_children_files_for_collection_mapping(const std::string& folder_path, int64_t after_id = 0,
                                                                 int64_t limit = 500);
// Queues map requests (bulk, 100 a statement) with the job and priority for
// every child of the folder that `can_map` admits, in pages of 500.
void schedule_children_map(const std::string& folder_path, const std::optional<std::string>& job_id, int priority,
                           const std::function<bool(const FileModel&)>& can_map);

// FILE rows at or below `directory_path` (every one for the empty path), not
// transferring, growing, checksuming or exported. The prefix is matched as
// text (no wildcards), through the directory_path index.
int64_t get_closed_files_count_by_directory_path(const std::string& directory_path);

// The process-local set of collection ids deleted or found deleted, kept for
// 5 seconds after its last change.
inline const char* const DELETED_COLLECTION_IDS_CACHE_KEY = "file_worker.deleted_collection_ids_cache";
inline constexpr int DELETED_COLLECTION_IDS_CACHE_TTE = 5;
bool can_skip_collection_deletion(const std::string& collection_id);
void cache_deleted_collection_id(const std::string& collection_id);
// Deletes every deletion row of the collection; answers how many.
int bulk_delete_collection_delete_records_by_collection_id(const std::string& collection_id);

// Queues map requests for every row mapped to the collection (chunks of 100).
void schedule_re_map_by_collection_id(const std::string& collection_id);

// Removes one object from a collection's contents, with `retry_num` retries:
// a 404 counts as done; the last failure is logged. True when removed or gone.
bool unmap_collection_content(TarnelAPI& api, const std::string& collection_id, const std::string& object_type,
                              const std::string& object_id, int retry_num = 2);

// Removes from the request's collection the sub-collections and assets that
// have no local row directly inside its folder (archived assets stay), at
// most `pages_to_process` pages of 100 and while at most
// `max_unmap_requests_count` objects were removed. A page that gave removals
// is read again (the later objects move onto it); `current_page` moves only
// past a page without any and is saved. True when the contents are exhausted
// (or the collection is gone), false when work is left.
bool unmap_remotely_added_objects(TarnelAPI& api, NonLocalCollectionUnMapRequestModel& request,
                                  const std::function<bool()>& stopped, int pages_to_process = 5,
                                  int max_unmap_requests_count = 200);

}  // namespace tsg::agent::collection_queues
