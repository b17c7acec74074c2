/*
 * Deletes, restores and checks cloud collections through the caller's client, treating a 404 as
 * proof that the collection is gone. The parent check searches for a whole id list, falls back to
 * single reads, and drops local deletion requests as it finds deleted parents; its cached form
 * shares one mutex-guarded map across the process. The acknowledged restore and delete run one
 * common loop that sends the request, polls the status, and sends again until confirmation or
 * timeout.
 */
#include "cloud/objects/collection.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "cloud/objects/collection_requests.h"
#include "cloud/objects/common.h"
#include "cloud/objects/search.h"
#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::tarnel {

using nlohmann::json;

void delete_collection(TarnelAPI& api, const std::string& collection_id, const std::string& file_path) {
  if (collection_id.empty()) {
    app_log().info("{}:Collection id missing. Skip collection deletion", file_path);
    return;
  }
  app_log().info("{}:Deleting collection <{}>", file_path, collection_id);
  try {
    api.retry_500().delete_collection(collection_id);
  } catch (const APIException& e) {
    if (status_of(e) == 404) {
      app_log().info("{}:Collection <{}> already deleted", file_path, collection_id);
      return;
    }
    app_log().error("{}:Failed to delete collection <{}>", file_path, collection_id);
    throw;
  }
}

void delete_collection_content(TarnelAPI& api, const std::string& collection_id, const std::string& asset_id,
                               const std::string& file_path) {
  if (collection_id.empty()) {
    app_log().info("{}:Collection id missing. Skip collection content deletion", file_path);
    return;
  }
  if (asset_id.empty()) {
    app_log().info("{}:Asset id missing. Skip collection content deletion", file_path);
    return;
  }
  app_log().info("{}:Deleting collection content <{}:{}>", file_path, collection_id, asset_id);
  try {
    api.delete_collection_content(collection_id, "assets", asset_id, {404});
  } catch (const APIException& e) {
    if (status_of(e) == 404) {
      app_log().info("{}:Collection content <{}:{}> already deleted", file_path, collection_id, asset_id);
      return;
    }
    app_log().error("{}:Failed to delete collection content <{}:{}>", file_path, collection_id, asset_id);
    throw;
  }
}

// Looks up all ids with one search, then walks them in the caller's order. The walk does not stop
// at the first deleted one, because each deleted id must also lose its local requests.
bool contains_deleted_collections(TarnelAPI& api, const std::vector<std::string>& collection_ids) {
  if (collection_ids.empty()) return false;
  json page = collections_search(api, collection_ids);
  json found = page_objects(page);
  // A smaller total is only logged; the ids it leaves out are settled one by one below.
  if (page.is_object() && page.contains("total") && page["total"].is_number_integer() &&
      page["total"].get<long long>() < static_cast<long long>(collection_ids.size()))
    app_log().info("Total number does not match the search result {} != {}", page["total"].get<long long>(),
               collection_ids.size());
  bool any_deleted = false;
  auto deleted = [&](const std::string& id) {
    app_log().info("Found deleted parent collection: {}", id);
    deleted_scheduled_collection_deletion(id);
    any_deleted = true;
  };
  for (const auto& id : collection_ids) {
    const json* record = nullptr;
    for (const auto& c : found)
      if (same_id(utils::any_text_field(c, "id"), id)) {
        record = &c;
        break;
      }
    // Declared outside the branch because record may point to it until the status check at the end
    // of the pass.
    json alone;
    if (!record) {
      try {
        alone = api.get_collection(id, {404});
        record = &alone;
      } catch (const APIException& e) {
        // Only a 404 proves a purge; another failure must not be taken for an answer, so it ends
        // the check.
        if (status_of(e) != 404) throw;
        deleted(id);
        continue;
      }
    }
    if (utils::any_text_field(*record, "status") == "DELETED") deleted(id);
  }
  return any_deleted;
}

namespace {
// A small least-recently-used map of (client, ids) to the answer.
class DeletedCollectionsCache {
 public:
  using Key = std::pair<const TarnelAPI*, std::vector<std::string>>;

  // A hit also moves the entry to the front, so reading a key protects it from eviction. Absent
  // means not cached, which differs from a cached false.
  std::optional<bool> get(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    // Splicing relinks the node without copying it, so the iterator stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  // Keeps order_ and index_ in step under the lock: one list node and one map entry per key. The
  // key may already exist when two threads missed it at the same time; the later answer then wins.
  void put(const Key& key, bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, value);
    index_[key] = order_.begin();
    while (order_.size() > DELETED_COLLECTIONS_CACHE_SIZE) {
      // The map entry goes first because its key is read from the list node that the next line
      // destroys. With 128 entries kept, adding a 129th removes the one unused for longest.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  std::mutex mutex_;
  std::list<std::pair<Key, bool>> order_;
  std::map<Key, std::list<std::pair<Key, bool>>::iterator> index_;
};

DeletedCollectionsCache& deleted_collections_cache() {
  static DeletedCollectionsCache cache;
  return cache;
}

// Seconds from the client's clock when it has one, so waits can run on a substituted time together
// with sleep_of.
double now_of(TarnelAPI& api) {
  if (api.clock) return api.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_of(TarnelAPI& api, double seconds) {
  if (api.sleeper) {
    api.sleeper(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

enum class Change { RESTORE, DELETE };

// Each round sends the request, then polls about once a second. A 404 while polling ends both
// changes, with opposite results: a purged collection cannot be restored, but is as good as
// deleted. Failures of the request itself are not caught here.
bool change_with_acknowledge(TarnelAPI& api, const std::string& collection_id, double max_wait_time, Change change) {
  TarnelAPI& api500 = api.retry_500();
  const double start = now_of(api);
  // Polls per round, cut to whole numbers from 0 to 60: 600 gives 60, 12.7 gives 12. With 0 the
  // request is sent once and no status is read.
  const int polls = static_cast<int>(std::max(0.0, std::min(60.0, max_wait_time)));
  while (true) {
    if (change == Change::RESTORE) {
      api500.restore_collection(collection_id);
    } else {
      api500.delete_collection(collection_id);
    }
    for (int i = 0; i < polls; ++i) {
      json collection;
      try {
        collection = api500.get_collection(collection_id, {404});
      } catch (const APIException& e) {
        if (status_of(e) != 404) throw;
        if (change == Change::RESTORE) {
          app_log().info("{}:Restoring collection purged", collection_id);
          return false;
        }
        app_log().info("{}:Deleted collection purged", collection_id);
        return true;
      }
      const std::string status = utils::any_text_field(collection, "status");
      if (change == Change::RESTORE && status != "DELETED") {
        app_log().info("{}:{}:New collection status {}", collection_id, static_cast<long long>(now_of(api) - start),
                   status);
        return true;
      }
      if (change == Change::DELETE && status == "DELETED") {
        app_log().info("{}:{}:Collection deleted", collection_id, static_cast<long long>(now_of(api) - start));
        return true;
      }
      if (change == Change::RESTORE) {
        app_log().info("{}:{}:Waiting for collection restore...", collection_id,
                   static_cast<long long>(now_of(api) - start));
      } else {
        app_log().info("{}:{}:Waiting for collection to be deleted...", collection_id,
                   static_cast<long long>(now_of(api) - start));
      }
      sleep_of(api, 1);
    }
    // Checked only between rounds, so the wait can overrun: with 90, the first round ends near 60
    // seconds, a second full round follows, and the timeout is reported near 120.
    if (now_of(api) - start >= max_wait_time) {
      if (change == Change::RESTORE) {
        app_log().warning("{}:Waiting for collection restore timeout reached!", collection_id);
      } else {
        app_log().warning("{}:Waiting for collection deletion timeout reached!", collection_id);
      }
      return false;
    }
  }
}
}  // namespace

// The lock is not held during the cloud calls, so slow searches do not block other threads. The
// key holds the client's address and the ids in order, so the same ids reordered are asked again.
// A hit skips the removal of local requests, and a raised failure stores nothing.
bool contains_deleted_collections_cached(TarnelAPI& api, const std::vector<std::string>& collection_ids) {
  DeletedCollectionsCache::Key key{&api, collection_ids};
  if (auto hit = deleted_collections_cache().get(key)) return *hit;
  bool value = contains_deleted_collections(api, collection_ids);
  deleted_collections_cache().put(key, value);
  return value;
}

void clear_deleted_collections_cache() { deleted_collections_cache().clear(); }

bool restore_collection_with_acknowledge(TarnelAPI& api, const std::string& collection_id, double max_wait_time) {
  return change_with_acknowledge(api, collection_id, max_wait_time, Change::RESTORE);
}

bool delete_collection_with_acknowledge(TarnelAPI& api, const std::string& collection_id, double max_wait_time) {
  return change_with_acknowledge(api, collection_id, max_wait_time, Change::DELETE);
}

}  // namespace tsg::tarnel
