// The map-request consumer, the small queue queries of the collection sync
// thread, the deleted-ids cache and the unmap of objects added in the cloud.
#include "agents/file_worker/collection_queues.h"

#include "agents/collection_mapper/records.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/search.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <algorithm>

namespace tsg::agent::collection_queues {

namespace {

const logging::Logger& queues_log() {
  static const logging::Logger logger("agent.file_worker.collection_queues");
  return logger;
}

// A condition for rows that no transfer, growth, checksum or export is holding. It is a bare chain
// of AND terms, so it can be appended to another AND condition without parentheses.
constexpr const char* kNotBusy =
    "\"transferring\" = 0 AND \"growing\" = 0 AND \"checksuming\" = 0 AND \"exported\" = 0";
// Upper bound on the steps from a request to its ancestors, so that a cycle among the rows cannot
// keep the climb going forever.
constexpr int kMaxClimb = 4096;

// Splits a relative folder path into its directory and last part.
std::pair<std::string, std::string> split_folder(const std::string& path) {
  // Gives the form in which a folder's own row is stored: `a/b/c` becomes `a/b` and `c`, while a
  // top-level `a` becomes an empty directory and `a`.
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// ---- consumer -----------------------------------------------------------------------------------

std::vector<CollectionMapRequestModel> CollectionMapRequestsConsumer::get_collection_map_requests_by_priority(
    const std::optional<RequestFilters>& filters, int64_t offset, int64_t limit) {
  const TableInfo& t = CollectionMapRequestModel::table();
  std::string sql = fmt::format("SELECT {} FROM \"{}\"", t.select_list, t.name);
  if (filters && !filters->sql.empty()) sql += " WHERE " + filters->sql;
  // High priority comes first, then low system_priority. Within a tie, path order puts a folder's
  // level before deeper ones, as `a` sorts before `a/b`. The id settles what remains, so the order
  // is total and offset paging has a fixed sequence to count in.
  sql += " ORDER BY \"priority\" DESC, \"system_priority\" ASC, \"directory_path\" ASC, \"id\" ASC LIMIT ? OFFSET ?";
  auto st = db.connection().prepare(sql);
  int i = 0;
  // Placeholders are bound in the order they appear in the text: those of the filter stand in
  // WHERE, ahead of LIMIT and OFFSET.
  if (filters)
    for (const auto& p : filters->params) st.bind(++i, p);
  st.bind(++i, limit);
  st.bind(++i, offset);
  std::vector<CollectionMapRequestModel> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  return out;
}

std::vector<CollectionMapRequestModel> CollectionMapRequestsConsumer::get_all_collection_map_requests(
    const std::string& directory_path, const std::string& file_type, int64_t after_id, int64_t limit) {
  // `after_id` is the last id the caller has seen, 0 at the start. Continuing from an id keeps the
  // paging right even if earlier rows are deleted meanwhile.
  return db.select<CollectionMapRequestModel>(
      "WHERE \"directory_path\" = ? AND \"file_type\" = ? AND \"id\" > ? ORDER BY \"id\" LIMIT ?", directory_path,
      file_type, after_id, limit);
}

std::optional<CollectionMapRequestModel> CollectionMapRequestsConsumer::parent_request(
    const std::string& directory_path) {
  // Misses are remembered as well as hits, so siblings share one query per directory. The price is
  // that a parent request added after the first lookup is not noticed by this consumer.
  auto it = parent_map_.find(directory_path);
  if (it != parent_map_.end()) return it->second;
  auto found = get_parent_collection_map_request(directory_path);
  parent_map_[directory_path] = found;
  return found;
}

// Hands out requests by priority, but replaces each with its topmost waiting ancestor, so a folder
// is handled before what lies in it. `limit` is both the page size and a cap on
// returned_requests_, which this object keeps across calls and shares with the directory query
// below.
void CollectionMapRequestsConsumer::query_collection_map_requests(
    int64_t limit, const std::function<bool(CollectionMapRequestModel&)>& handle) {
  int64_t offset = 0;
  for (;;) {
    auto page = get_collection_map_requests_by_priority(filters_, offset, limit);
    if (page.empty()) return;
    offset += static_cast<int64_t>(page.size());
    for (auto& request : page) {
      if (static_cast<int64_t>(returned_requests_.size()) >= limit) return;
      if (returned_requests_.count(request.id)) continue;
      CollectionMapRequestModel current = request;
      // The climb follows an unbroken chain of parent requests. For a file in `a/b` with requests
      // for `a/b` and `a`, it ends at `a`; if `a/b` has no request, it stops at the file at once.
      // A parent already handed out also ends it, so the next request from that branch yields
      // `a/b`.
      for (int step = 0; step < kMaxClimb; ++step) {
        auto parent = parent_request(current.directory_path);
        if (!parent || returned_requests_.count(parent->id)) break;
        if (parent->id == current.id) {
          queues_log().error("Unexpected loop col_mr:{}; par_col_mr:{}", current.str(), parent->str());
          break;
        }
        current = *parent;
      }
      if (returned_requests_.count(current.id)) continue;
      // Recorded before the callback runs, so a query made from inside the callback does not
      // return the same request again. A false result from the callback ends the whole walk.
      returned_requests_.insert(current.id);
      if (!handle(current)) return;
    }
    if (static_cast<int64_t>(page.size()) < limit) return;
  }
}

// Collects requests lying directly in one directory and marks them as handed out. The cap counts
// what the other query has returned too: with a limit of 100 and 90 already given, at most 10 come
// back, and none once the cap is reached.
std::vector<CollectionMapRequestModel> CollectionMapRequestsConsumer::query_collection_map_requests_by_directory_path(
    const std::string& directory_path, const std::string& file_type, int64_t limit) {
  std::vector<CollectionMapRequestModel> out;
  int64_t last_id = 0;
  while (static_cast<int64_t>(returned_requests_.size()) < limit) {
    auto page = get_all_collection_map_requests(directory_path, file_type, last_id, 500);
    if (page.empty()) break;
    last_id = page.back().id;
    for (auto& request : page) {
      if (static_cast<int64_t>(returned_requests_.size()) >= limit) break;
      // `insert` reports false for an id already in the set, so one step both tests for a repeat
      // and records the new id.
      if (!returned_requests_.insert(request.id).second) continue;
      out.push_back(std::move(request));
    }
  }
  return out;
}

std::optional<CollectionMapRequestModel> get_parent_collection_map_request(const std::string& directory_path) {
  // The root has no row of its own to look for, and splitting an empty path would search for an
  // empty name.
  if (directory_path.empty()) return std::nullopt;
  auto [parent_directory, name] = split_folder(directory_path);
  return db.select_first<CollectionMapRequestModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", parent_directory, name,
      std::string(constants::FILE_TYPE_DIRECTORY));
}

// ---- children and counts ------------------------------------------------------------------------

std::vector<FileModel> get_children_files_for_collection_mapping(const std::string& folder_path, int64_t after_id,
                                                                 int64_t limit) {
  // Files need an asset id before they can be mapped; folders qualify without one. Busy rows are
  // left out in both cases.
  return db_files.select<FileModel>(
      fmt::format("WHERE \"directory_path\" = ? AND ((\"file_type\" = ? AND \"asset_id\" IS NOT NULL) OR "
                  "\"file_type\" = ?) AND {} AND \"id\" > ? ORDER BY \"id\" LIMIT ?",
                  kNotBusy),
      folder_path, std::string(constants::FILE_TYPE_FILE), std::string(constants::FILE_TYPE_DIRECTORY), after_id,
      limit);
}

// Queues the direct children of a folder, leaving deeper levels alone. An empty `can_map` accepts
// each child, and a page in which nothing passes makes no mapper call.
void schedule_children_map(const std::string& folder_path, const std::optional<std::string>& job_id, int priority,
                           const std::function<bool(const FileModel&)>& can_map) {
  int64_t last_id = 0;
  for (;;) {
    auto page = get_children_files_for_collection_mapping(folder_path, last_id, 500);
    if (page.empty()) return;
    last_id = page.back().id;
    std::vector<FileModel> mappable;
    for (auto& f : page)
      if (!can_map || can_map(f)) mappable.push_back(std::move(f));
    if (!mappable.empty()) mapper::request_collection_map_bulk(mappable, job_id, priority);
    // Moving elements out does not change the size of `page`, so it still tells whether this was a
    // full page.
    if (page.size() < 500) return;
  }
}

// An empty path counts the whole storage. For `a`, files in `a` and `a/b` count, but those in `ab`
// do not: `ab` sorts after `a0`, the end of the range. Busy files are left out, and a query
// without a value gives 0.
int64_t get_closed_files_count_by_directory_path(const std::string& directory_path) {
  const std::string base = fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE \"file_type\" = ? AND {}",
                                       FileModel::table().name, kNotBusy);
  if (directory_path.empty()) return db_files.query_int(base, std::string(constants::FILE_TYPE_FILE)).value_or(0);
  // The folder itself, or a path that begins with the folder and a separator:
  // byte-wise, those lie in ["folder/", "folder0") ('0' follows '/'). A range
  // has no wildcards to escape and is searched through the (directory_path,
  // ...) index instead of a scan of every row.
  return db_files
      .query_int(base + std::string(" AND (\"directory_path\" = ? OR (\"directory_path\" >= ? AND "
                                    "\"directory_path\" < ?))"),
                 std::string(constants::FILE_TYPE_FILE), directory_path, directory_path + "/", directory_path + "0")
      .value_or(0);
}

// ---- deleted-ids cache --------------------------------------------------------------------------

bool can_skip_collection_deletion(const std::string& collection_id) {
  // With no cached list, or with something other than an array, the answer is false and the
  // deletion is not skipped. Ids are compared as plain text, so the spelling has to match the one
  // that was cached.
  auto cached = utils::get_memory_cache_value(DELETED_COLLECTION_IDS_CACHE_KEY, DELETED_COLLECTION_IDS_CACHE_TTE);
  if (!cached || !cached->is_array()) return false;
  return std::find(cached->begin(), cached->end(), nlohmann::json(collection_id)) != cached->end();
}

void cache_deleted_collection_id(const std::string& collection_id) {
  auto cached = utils::get_memory_cache_value(DELETED_COLLECTION_IDS_CACHE_KEY, DELETED_COLLECTION_IDS_CACHE_TTE);
  // Works on a copy of the whole list, because one cache key holds all ids. The list is written
  // back even if the id was already in it.
  nlohmann::json ids = cached && cached->is_array() ? *cached : nlohmann::json::array();
  if (std::find(ids.begin(), ids.end(), nlohmann::json(collection_id)) == ids.end()) ids.push_back(collection_id);
  utils::set_memory_cache_value(DELETED_COLLECTION_IDS_CACHE_KEY, std::move(ids));
}

int bulk_delete_collection_delete_records_by_collection_id(const std::string& collection_id) {
  auto id = Uuid::parse(collection_id);
  // Text that is no valid id ends here without touching the database. The query needs the parsed
  // form, as the column is compared with the hex spelling.
  if (!id) return 0;
  return db.execute(fmt::format("DELETE FROM \"{}\" WHERE \"collection_id\" = ?", DeleteCollectionModel::table().name),
                    id->hex());
}

void schedule_re_map_by_collection_id(const std::string& collection_id) {
  auto files = mapper::get_files_by_collection_id(collection_id);
  // Splits the files into groups of 100 to keep each bulk request small: 250 files give 100, 100
  // and 50. Without files the loop does not run.
  for (size_t i = 0; i < files.size(); i += 100) {
    std::vector<FileModel> chunk(files.begin() + static_cast<std::ptrdiff_t>(i),
                                 files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + 100)));
    mapper::request_collection_map_bulk(chunk);
  }
}

// ---- unmap of objects added in the cloud --------------------------------------------------------

bool unmap_collection_content(TarnelAPI& api, const std::string& collection_id, const std::string& object_type,
                              const std::string& object_id, int retry_num) {
  // "assets" -> "asset" in the log lines.
  std::string singular = object_type;
  if (!singular.empty() && singular.back() == 's') singular.pop_back();
  // `retry_num` counts repeats after the first try, so 2 allows three calls and 0 allows one. They
  // follow each other without a pause, and an exception of another type leaves at once.
  for (int attempt = 0;; ++attempt) {
    try {
      api.delete_collection_content(collection_id, object_type, object_id, {404});
      return true;
    } catch (const APIException& e) {
      // Content that is already gone is the wanted result, so it counts as success and is not
      // retried.
      if (e.status_code == 404) {
        queues_log().info("{} {} already deleted", singular, object_id);
        return true;
      }
      if (attempt >= retry_num) {
        queues_log().error("Failed to unmap {} {}: {}", singular, object_id, e.what());
        return false;
      }
      queues_log().warning("Failed to unmap {} {}", singular, object_id);
    }
  }
}

bool unmap_remotely_added_objects(TarnelAPI& api, NonLocalCollectionUnMapRequestModel& request,
                                  const std::function<bool()>& stopped, int pages_to_process,
                                  int max_unmap_requests_count) {
  // A true result tells the caller that the request is finished: there is no collection, the
  // collection or page is not found, or the contents have run out. False means that work may
  // remain and the request is still needed.
  if (!request.collection_id) return true;
  const std::string collection_id = request.collection_id->str();
  const std::string folder_path = join_relative_path(request.directory_path, request.filename);
  int unmapped = 0;
  for (int pages = 0; pages < pages_to_process && unmapped <= max_unmap_requests_count; ++pages) {
    // The stop test runs between pages, so a page once begun is completed. The request keeps its
    // current page for the next call.
    if (stopped && stopped()) return false;
    queues_log().info("{}:{}:{}:{}:Iterating over collection contents", folder_path, collection_id,
                      request.current_page, unmapped);
    nlohmann::json page;
    try {
      page = api.get_collection_contents(collection_id, request.current_page, 100, {404});
    } catch (const APIException& e) {
      // Other API errors go to the caller, with the page number unchanged.
      if (e.status_code != 404) throw;
      queues_log().info("{}:Collection/collection's page not found", collection_id);
      return true;
    }
    const nlohmann::json objects = tarnel::page_objects(page);
    if (!objects.is_array() || objects.empty()) {
      queues_log().info("{}:Finished handling collection content", collection_id);
      return true;
    }
    // Local children of the folder: sub-folders' collections and files' assets.
    std::set<std::string> local_collections, local_assets;
    {
      // The local children are read again for each remote page, so files added meanwhile are taken
      // into account. Busy rows are included on purpose of the query's wider condition: an asset
      // whose file is still being worked on counts as local and stays mapped.
      const std::string clause = "WHERE \"directory_path\" = ? AND \"file_type\" = ? AND \"id\" > ? ORDER BY \"id\" LIMIT 1000";
      for (const std::string type : {std::string(constants::FILE_TYPE_DIRECTORY), std::string(constants::FILE_TYPE_FILE)}) {
        int64_t last = 0;
        for (;;) {
          auto rows = db_files.select<FileModel>(clause, folder_path, type, last);
          for (const auto& r : rows) {
            if (type == constants::FILE_TYPE_DIRECTORY && r.collection_id) local_collections.insert(r.collection_id->str());
            if (type == constants::FILE_TYPE_FILE && r.asset_id) local_assets.insert(r.asset_id->str());
          }
          if (rows.size() < 1000) break;
          last = rows.back().id;
        }
      }
    }
    int removed_on_page = 0;
    std::vector<std::string> foreign_assets;
    for (const auto& o : objects) {
      const std::string type = utils::any_text_field(o, "object_type");
      const std::string id = utils::any_text_field(o, "object_id");
      if (id.empty()) continue;
      auto parsed = Uuid::parse(id);
      // The local sets hold ids as written by `str()`. Parsing the remote id and writing it the
      // same way keeps a different spelling from making a local object look foreign; an id that
      // does not parse is compared as it is.
      const std::string key = parsed ? parsed->str() : id;
      if (type == constants::TARNEL_COLLECTIONS_OBJECT_TYPE) {
        if (local_collections.count(key)) continue;
        try {
          // A foreign sub-collection is itself deleted, whereas a foreign asset further down is
          // just taken out of this collection.
          api.retry_500().delete_collection(id);
          ++removed_on_page;
        } catch (const APIException& e) {
          if (e.status_code == 404) {
            queues_log().info("{}:Collection already deleted", id);
            ++removed_on_page;
          } else {
            // A failed deletion is not counted. If nothing else on the page was removed, the walk
            // moves on instead of reading the same page until the budget is gone.
            queues_log().error("Failed to delete collection {}: {}", id, e.what());
          }
        }
      } else if (type == "assets") {
        // Assets are gathered first because their archive status has to be looked up, which is
        // done in groups.
        if (!local_assets.count(key)) foreign_assets.push_back(id);
      }
    }
    // Groups of 100 match the page size of the search, so a single result page can hold the answer
    // for the whole group.
    for (size_t i = 0; i < foreign_assets.size(); i += 100) {
      std::vector<std::string> chunk(foreign_assets.begin() + static_cast<std::ptrdiff_t>(i),
                                     foreign_assets.begin() +
                                         static_cast<std::ptrdiff_t>(std::min(foreign_assets.size(), i + 100)));
      std::set<std::string> archived;
      for (const auto& a : tarnel::page_objects(tarnel::assets_search(api, chunk, 1, 100)))
        if (utils::any_text_field(a, "archive_status") == "ARCHIVED") archived.insert(utils::any_text_field(a, "id"));
      for (const auto& asset_id : chunk) {
        if (archived.count(asset_id)) {
          queues_log().info("{}:Keep archived asset", asset_id);
          continue;
        }
        // Up to three tries per asset. One that still fails is logged and left uncounted, like a
        // failed collection.
        if (unmap_collection_content(api, collection_id, "assets", asset_id, 2)) ++removed_on_page;
      }
    }
    unmapped += removed_on_page;
    // Removals shift the later objects onto this page: read it again then, and
    // move on only past a page that gave none.
    if (removed_on_page == 0) {
      // If 5 of 100 objects on page 3 were removed, page 3 is read again with 5 later ones moved
      // up; once a reading removes nothing, page 4 is stored. Saving at each advance lets a later
      // call continue from there. A repeated reading also uses up one of `pages_to_process`.
      ++request.current_page;
      db.atomic_save(request);
    }
    // Tested after a whole page, so the count can pass the limit: with a limit of 100, removals of
    // 60 and then 70 stop at 130.
    if (unmapped >= max_unmap_requests_count) break;
  }
  return false;
}

}  // namespace tsg::agent::collection_queues
