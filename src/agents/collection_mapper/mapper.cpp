// FilePathCollectionMapper: one folder's collection or one file's collection
// content at a time, against the cloud and the local rows.
#include "agents/collection_mapper/mapper.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "agents/collection_mapper/records.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/collection.h"
#include "cloud/objects/common.h"
#include "cloud/objects/search.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "db/shared_cache.h"

namespace tsg::agent::mapper {

namespace {

using json = nlohmann::json;

const logging::Logger& mapper_log() {
  static const auto& logger = logging::get_logger("agent.collection_mapper");
  return logger;
}

// Two kinds of cache entry: kCreatedKey plus a folder path holds the answer for a collection
// created here, and kParentOkKey plus a collection id holds "ok" for a parent collection that
// passed its checks.
const std::string kCreatedKey = "collection_created_key_";
const std::string kParentOkKey = "collection_cache_";
// Both Tte values are handed to the cache when an entry is read, not when it is written.
constexpr int kCreatedTte = 4;
constexpr int kParentOkTte = 5;
constexpr int kRecentSeconds = 4;
// Serves both as the number of asset ids asked about at once and as the page size of the answer,
// so one page has room for a whole chunk.
constexpr std::size_t kContentsChunk = 100;

int status_or_zero(const APIException& e) { return e.status_code.value_or(0); }
// Rate limits and gateway errors: the request is mapped again on a later pass.
bool retry_later(const APIException& e) {
  // 500 and 503 are not in this set; file_retry_later adds them for content calls.
  const int s = status_or_zero(e);
  return s == 429 || s == 502;
}
// A file's content calls: also every other 5xx and a lost connection.
bool file_retry_later(const APIException& e) { return retry_later(e) || status_or_zero(e) >= 500; }

std::string status_text(const APIException& e) {
  return e.status_code ? std::to_string(*e.status_code) : std::string("none");
}

bool is_deleted(const json& collection) { return utils::any_text_field(collection, "status") == "DELETED"; }

std::string id_of(const json& record) { return utils::any_text_field(record, "id"); }

// Builds an unsaved folder record from a path: "a/b/c" gives the directory "a/b" and the name "c",
// while "c" alone gives an empty directory, which means the top level. The record has no id and no
// collection.
FileModel folder_record(const std::string& folder_path) {
  FileModel folder;
  const auto slash = folder_path.rfind('/');
  folder.directory_path = slash == std::string::npos ? std::string() : folder_path.substr(0, slash);
  folder.filename = slash == std::string::npos ? folder_path : folder_path.substr(slash + 1);
  folder.file_type = FILE_TYPE_DIRECTORY;
  return folder;
}

std::string lower_text(std::string text) {
  // The unsigned char parameter is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be. The change is made byte by byte.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The asset ids a contents page holds (the content's object id, else its id).
std::set<std::string> content_asset_ids(const json& objects) {
  std::set<std::string> out;
  if (!objects.is_array()) return out;
  for (const auto& o : objects) {
    std::string id = utils::any_text_field(o, "object_id");
    if (id.empty()) id = utils::any_text_field(o, "id");
    // Ids that do not parse are left out. The rest are stored in the form of Uuid::str(), the same
    // form callers use when they look up a file's asset id.
    if (auto u = Uuid::parse(id)) out.insert(u->str());
  }
  return out;
}

// A failed content call of a file's mapping: a 404 (the parent collection is
// gone, so its cached confirmation is dropped), 429, any 5xx and a lost
// connection keep the request for later: `log_failure` runs and
// FilePathCollectionMapFailed is raised. Other failures return for the
// caller to handle.
void raise_if_content_retry_later(const APIException& e, const std::string& parent_id,
                                  const std::function<void()>& log_failure) {
  const bool gone = status_or_zero(e) == 404;
  if (!gone && !file_retry_later(e)) return;
  // Without this the next attempt would take the parent from the cache and meet the same 404 until
  // the entry runs out.
  if (gone) utils::clear_memory_cache(kParentOkKey + parent_id);
  log_failure();
  throw FilePathCollectionMapFailed(e.what());
}

// To be called only once the asset is known to be in the collection. The scheduled deletions are
// removed after the save, so they stay in place if the save throws.
void mapped_as_content(FileModel& file, const std::string& collection_id) {
  file.collection_id = Uuid(collection_id);
  file.previous_collection_id.reset();
  db_files.atomic_save(file);
  delete_scheduled_collection_deletions(file);
}

}  // namespace

// ---- CollectionMapLoggingAdapter ---------------------------------------------------------------

CollectionMapLoggingAdapter::CollectionMapLoggingAdapter(const logging::Logger& logger, const std::string& asset_id,
                                                         const std::string& absolute_path)
    : logger_(logger) {
  std::string path = absolute_path;
  // Percent signs are taken out of the path before it becomes part of the prefix: "/a/50%/b" is
  // logged as "/a/50/b".
  path.erase(std::remove(path.begin(), path.end(), '%'), path.end());
  prefix_ = asset_id + ":\"" + path + "\":";
}

void CollectionMapLoggingAdapter::log(logging::Level level, std::string_view message) const {
  logger_.log(level, prefix_ + std::string(message));
}

// ---- FilePathCollectionMapper ------------------------------------------------------------------

FilePathCollectionMapper::FilePathCollectionMapper(std::string mount_point, std::string local_storage_id,
                                                   std::string root_collection_id,
                                                   std::optional<std::string> access_group_id,
                                                   std::optional<std::string> acl_template_id, TarnelAPI& api,
                                                   bool enable_directory_assets)
    : mount_point_(std::move(mount_point)),
      local_storage_id_(std::move(local_storage_id)),
      root_collection_id_(std::move(root_collection_id)),
      access_group_id_(std::move(access_group_id)),
      acl_template_id_(std::move(acl_template_id)),
      api_(api),
      enable_directory_assets_(enable_directory_assets) {}

FilePathCollectionMapper::~FilePathCollectionMapper() { cache_clear(); }

// The cache of deleted collections belongs to tarnel, not to this object. Clearing it when the
// mapper ends keeps its answers from being used by the next mapper.
void FilePathCollectionMapper::cache_clear() { tarnel::clear_deleted_collections_cache(); }

// The id follows from the storage, the root collection and the folder's path, so a moved or
// renamed folder gets a different one. The check for an active mapping relies on that to notice
// the change.
std::string FilePathCollectionMapper::folder_external_id(const FileModel& folder) const {
  return get_collection_external_id(local_storage_id_, root_collection_id_, folder.full_path());
}

std::string FilePathCollectionMapper::absolute_path(const FileModel& file) const {
  std::string path = mount_point_;
  const std::string relative = file.full_path();
  if (!relative.empty()) {
    // The slash is added only where it is lacking, so "/mnt" and "/mnt/" both give "/mnt/a" for
    // the file "a". An empty relative path gives the mount point itself.
    if (path.empty() || path.back() != '/') path += "/";
    path += relative;
  }
  return path;
}

// The directory path serves only the log line; the target collection is resolved from the files
// themselves, which must therefore share one folder.
void FilePathCollectionMapper::map_path_to_collection_in_bulk(const std::string& directory_path,
                                                              std::vector<FileModel>& files) {
  CollectionMapLoggingAdapter log(mapper_log(), "-", absolute_path(folder_record(directory_path)));
  log.debug("bulk:Map {} files", files.size());
  add_files_to_collection(files);
}

// Files save their own record on the way, while for a folder map_folder_to_collection only changes
// the record in memory and the save happens here.
void FilePathCollectionMapper::map_path_to_collection(FileModel& file) {
  if (file.file_type == FILE_TYPE_FILE) {
    add_file_to_collection(file);
  } else if (file.file_type == FILE_TYPE_DIRECTORY) {
    if (is_folder_mapped_to_active_collection(file)) return;
    map_folder_to_collection(file);
    db_files.atomic_save(file);
    // The created entry helps only while the folder has no stored link, so it is dropped after the
    // save and not before.
    utils::clear_memory_cache(kCreatedKey + file.full_path());
  } else {
    mapper_log().error("Wrong file type: {}", file.file_type);
  }
}

// Returns true when the folder needs no mapping. On the way it may replace the whole record with
// the stored row, or clear its link and save it, so values read from `folder` before the call may
// no longer hold.
bool FilePathCollectionMapper::is_folder_mapped_to_active_collection(FileModel& folder) {
  CollectionMapLoggingAdapter log(mapper_log(), tarnel::id_text(folder.asset_id), absolute_path(folder));
  // A fresh mapping is accepted without asking the cloud.
  if (is_recently_mapped_to_collection(folder, kRecentSeconds, now())) {
    log.debug("Recently mapped");
    return true;
  }
  if (!folder.collection_id) return false;
  const std::string collection_id = folder.collection_id->str();
  // The stored row changes under the record: read it again, so that a later
  // save of the record writes what differs from the row as it now is.
  auto forget = [&] {
    remove_collection_map(collection_id, true);
    std::optional<FileModel> stored;
    if (folder.id) stored = db_files.get_by_id<FileModel>(folder.id);
    if (stored) {
      folder = std::move(*stored);
    } else {
      // With no stored row to read, the link is cleared in memory, and the old id is kept as the
      // previous one.
      folder.previous_collection_id = folder.collection_id;
      folder.collection_id.reset();
      folder.collection_created_at.reset();
    }
  };

  json collection;
  try {
    collection = api_.get_collection(collection_id, {404});
  } catch (const APIException& e) {
    if (status_or_zero(e) == 404) {
      forget();
      return false;
    }
    // A temporary failure says nothing about the collection, so the link is left alone and the
    // request fails for a later pass.
    if (retry_later(e)) throw FilePathCollectionMapFailed(e.what());
    throw;
  }
  if (is_deleted(collection)) {
    log.info("Folder mounted to existing DELETED collection <{}>", collection_id);
    forget();
    return false;
  }
  try {
    // A collection can be active itself and still lie below a deleted one, so its parents are
    // checked too, both those known locally and those the cloud names.
    if (tarnel::contains_deleted_collections_cached(api_, unite_local_and_remote_parent_ids(collection))) {
      log.info("Folder already mounted to existing deleted collection <{}>", collection_id);
      forget();
      return false;
    }
  } catch (const APIException& e) {
    if (retry_later(e)) throw FilePathCollectionMapFailed(e.what());
    throw;
  }

  // Used where the collection is alive but in the wrong place or under the wrong external id. The
  // record is unlinked and saved, and the mapping that follows can find the same collection again
  // and correct it.
  auto reset = [&] {
    folder.previous_collection_id = folder.collection_id;
    folder.collection_id.reset();
    folder.collection_created_at.reset();
    db_files.atomic_save(folder);
  };
  // This throws while the parent is not ready, which leaves the folder's present link untouched.
  const std::string parent_id = get_parent_folder_collection_id(folder);
  const std::string current_parent = utils::any_text_field(collection, "parent_id");
  if (!tarnel::same_id(current_parent, parent_id)) {
    log.info("{}:Collection parent<{}> changed: {}", collection_id, current_parent, parent_id);
    reset();
    return false;
  }
  const std::string external_id = folder_external_id(folder);
  if (utils::any_text_field(collection, "external_id") != external_id) {
    log.info("{}:Collection external link changed (new: {}): {}", collection_id, external_id,
             utils::any_text_field(collection, "external_id"));
    reset();
    return false;
  }
  log.debug("Folder already mounted to existing collection <{}>", collection_id);
  return true;
}

// Needs a parent that has a collection id. Either returns the collection or throws; on a 404 the
// parent's own mapping is requested first, so that a later try of the child can find it mapped.
json FilePathCollectionMapper::request_parent_folder_collection(const FileModel& parent_folder) {
  const std::string collection_id = tarnel::id_text(parent_folder.collection_id);
  try {
    return api_.get_collection(collection_id, {404});
  } catch (const APIException& e) {
    if (status_or_zero(e) == 404) {
      request_collection_map(parent_folder);
      throw FilePathCollectionMapFailed("Parent folder returned 404");
    }
    if (retry_later(e)) throw FilePathCollectionMapFailed("Parent folder returned " + status_text(e));
    throw;
  }
}

std::string FilePathCollectionMapper::get_parent_folder_collection_id(const FileModel& file) {
  return parent_collection_id(file, true);
}

// Finds the collection a record goes into, or throws FilePathCollectionMapFailed while that is not
// settled. `sync_tree` is false when keep_collection_tree_in_sync calls, because with true the two
// methods would call each other again.
std::string FilePathCollectionMapper::parent_collection_id(const FileModel& file, bool sync_tree) {
  const std::string path = file.full_path_from_storage_root();
  // A record at the top level has no parent folder, so it goes into the root collection. That one
  // is asked for on each call and is not cached.
  if (file.directory_path.empty()) {
    json root;
    try {
      root = api_.get_collection(root_collection_id_, {404});
    } catch (const APIException& e) {
      if (retry_later(e)) throw FilePathCollectionMapFailed("Failed to get root collection: " + status_text(e));
      if (status_or_zero(e) == 404) throw FilePathCollectionMapFailed("Root collection not found!");
      throw;
    }
    if (is_deleted(root)) throw FilePathCollectionMapFailed("Root collection marked as deleted!");
    return root_collection_id_;
  }

  std::optional<FileModel> parent = query_file_parent_folder(file);
  if (!parent) {
    mapper_log().info("{}:{}:Parent folder not found", path, file.directory_path);
    // A child can be mapped before its folder has a record. If the folder exists on disk its
    // collection is found or created now; otherwise the child waits for the folder.
    if (auto id = resolve_wrong_ingest_order(file)) return *id;
    mapper_log().info("{}:{}:Retry mapping after parent folder creation", path, file.directory_path);
    throw FilePathCollectionMapFailed("Parent folder not found");
  }

  // A parent mapped within the last kRecentSeconds is taken without a cloud request and without
  // reading the cache.
  if (parent->collection_id && is_recently_mapped_to_collection(*parent, kRecentSeconds, now())) {
    if (sync_tree) keep_collection_tree_in_sync(*parent);
    return parent->collection_id->str();
  }
  if (!parent->collection_id) {
    // The request for the parent is made before the throw; without it the child would fail again
    // on each retry unless something else mapped the parent.
    request_collection_map(*parent);
    throw FilePathCollectionMapFailed("Parent folder not mapped to collection yet");
  }

  const std::string parent_id = parent->collection_id->str();
  auto cached = utils::get_memory_cache_value(kParentOkKey + parent_id, kParentOkTte);
  // A cached "ok" skips the cloud checks and the sync of the local tree, so files of one folder
  // mapped in quick succession share one check.
  if (cached && cached->is_string() && cached->get<std::string>() == "ok") {
    mapper_log().debug("Return cached parent {}", parent_id);
    return parent_id;
  }
  json collection = request_parent_folder_collection(*parent);
  if (is_deleted(collection)) {
    // The dead link is removed before the new request is made, so that the parent is no longer
    // recorded as mapped to this collection.
    remove_collection_map(parent_id, true);
    request_collection_map(*parent);
    throw FilePathCollectionMapFailed("Parent folder marked DELETED");
  }
  bool deleted_branch = false;
  try {
    deleted_branch = tarnel::contains_deleted_collections_cached(api_, unite_local_and_remote_parent_ids(collection));
  } catch (const APIException& e) {
    if (retry_later(e)) throw FilePathCollectionMapFailed("Parent folder returned " + status_text(e));
    throw;
  }
  if (deleted_branch) {
    // The parent keeps its link here. When it is mapped, is_folder_mapped_to_active_collection
    // makes the same test and drops the link itself.
    request_collection_map(*parent);
    throw FilePathCollectionMapFailed("Parent could belong to deleted branch");
  }
  if (sync_tree) keep_collection_tree_in_sync(*parent);
  // Written after all the checks, so a parent that failed one of them is not remembered as good.
  utils::set_memory_cache_value(kParentOkKey + parent_id, "ok");
  mapper_log().debug("Cached parent collection {}", parent_id);
  return parent_id;
}

// Fills in local rows as a side task: a parent that is not ready or a tree that is too deep is
// logged and ends the work, but does not fail the mapping that called it.
void FilePathCollectionMapper::keep_collection_tree_in_sync(const FileModel& folder) {
  // The folder and those of its ancestors whose collection has no local row,
  // nearest first; their rows are then made from the top down, so that each
  // parent's row exists before its child's.
  std::vector<FileModel> missing;
  std::optional<FileModel> current = folder;
  // The walk goes upward and ends at the first folder that has a local row, has no collection, or
  // has no parent record.
  for (int depth = 0; current && current->collection_id; ++depth) {
    if (collection_model_exists(current->collection_id->str())) break;
    const std::string path = current->full_path_from_storage_root();
    // No row has been made at this point, since creation starts after the walk. A tree with more
    // missing levels than the limit therefore gets none, not a part.
    if (depth >= COLLECTION_TREE_DEPTH_LIMIT) {
      mapper_log().error("{}:Failed to create local collection tree: {}", path, "too deep");
      return;
    }
    mapper_log().info("{}:Collection model record not found. Create new record", path);
    missing.push_back(*current);
    current = query_file_parent_folder(*current);
  }
  // If "a/b" and "a/b/c" lack rows, they were collected as c, b and are created as b, c. Stopping
  // at a failure keeps a child from being recorded without its parent; rows already made stay.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::string parent_id;
    try {
      parent_id = parent_collection_id(*it, false);
    } catch (const FilePathCollectionMapFailed& e) {
      mapper_log().error("{}:Failed to create local collection tree: {}", it->full_path_from_storage_root(), e.what());
      return;
    }
    create_or_update_collection_model(it->collection_id->str(), parent_id, folder_external_id(*it), local_storage_id_);
  }
}

// Finds, restores or creates the folder's collection, corrects its parent and external id, and
// sets the link on the record in memory. Saving is left to the caller: map_path_to_collection does
// it, while resolve_wrong_ingest_order needs only the returned id.
std::string FilePathCollectionMapper::map_folder_to_collection(FileModel& folder) {
  CollectionMapLoggingAdapter log(mapper_log(), tarnel::id_text(folder.asset_id), absolute_path(folder));
  const std::string path = folder.full_path_from_storage_root();
  const std::string parent_id = get_parent_folder_collection_id(folder);
  const std::string external_id = folder_external_id(folder);

  // Candidates: sub-collections of the parent with this external id or this
  // title (without an external id of their own), else any collection with
  // this external id.
  json candidates = json::array();
  try {
    json page = tarnel::collections_search_by_external_id_or_title_in_parent(api_, parent_id, external_id,
                                                                             lower_text(folder.filename));
    for (const auto& c : tarnel::page_objects(page)) {
      const std::string theirs = utils::any_text_field(c, "external_id");
      // A title match that carries another external id is already tied to something else, and
      // taking it would pull the collection away from there.
      if (theirs.empty() || theirs == external_id) candidates.push_back(c);
    }
    // Searching everywhere is the second choice. A match outside the parent is moved under it
    // further down, which is how a collection follows its folder.
    if (candidates.empty())
      candidates = tarnel::page_objects(tarnel::collections_search_by_external_id(api_, external_id));
  } catch (const APIException& e) {
    if (retry_later(e))
      throw FilePathCollectionMapFailed("Parent collection content request returned " + status_text(e));
    throw;
  }

  json used;
  bool restored = false;
  // Only a 404 moves on to the next candidate; any other candidate ends the loop. If that one is
  // deleted and cannot be restored, `used` stays null and a new collection is created.
  for (const auto& candidate : candidates) {
    json collection;
    try {
      collection = api_.get_collection(id_of(candidate), {404});
    } catch (const APIException& e) {
      if (status_or_zero(e) == 404) continue;
      // Here any error other than a 404 is kept for a later pass, also those that retry_later does
      // not name.
      throw FilePathCollectionMapFailed(e.what());
    }
    if (is_deleted(collection)) {
      auto deleted_at = parse_datetime(utils::any_text_field(collection, "date_deleted"));
      // A deleted collection can be brought back only while its `date_deleted` still lies ahead; a
      // missing or past date rules it out.
      if (deleted_at && *deleted_at > now()) {
        log.info("{}:{}:Restore collection from Recycle Bin", path, id_of(collection));
        bool back = false;
        try {
          back = tarnel::restore_collection_with_acknowledge(api_, id_of(collection));
        } catch (const APIException& e) {
          if (retry_later(e)) throw FilePathCollectionMapFailed(e.what());
          throw;
        }
        if (back) {
          log.info("{}:Restored successfully", id_of(collection));
          used = collection;
          restored = true;
        } else {
          log.warning("{}:Failed to restore in time", id_of(collection));
        }
      }
    } else {
      used = collection;
    }
    break;
  }

  try {
    if (!used.is_null()) {
      const std::string id = id_of(used);
      const json body = {{"parent_id", parent_id},
                         {"external_id", external_id},
                         {"storage_id", local_storage_id_},
                         {"title", folder.filename}};
      // The move sends the external id and title as well, so the second branch is needed only when
      // the parent is already right. A collection that matches in both gets no edit call.
      if (!tarnel::same_id(utils::any_text_field(used, "parent_id"), parent_id)) {
        log.info("{}:Move collection to parent <{}>", id, parent_id);
        json answer = api_.edit_collection(id, {}, {{"change_parent_mode", "move"}}, body);
        // An empty answer leaves the collection as it was read before, so its id is still there
        // for the steps below.
        if (answer.is_object() && !answer.empty()) used = answer;
      } else if (utils::any_text_field(used, "external_id") != external_id) {
        json answer = api_.edit_collection(
            id, {}, nullptr,
            {{"external_id", external_id}, {"storage_id", local_storage_id_}, {"title", folder.filename}});
        if (answer.is_object() && !answer.empty()) used = answer;
      }
    } else {
      try {
        used = api_.create_collection(folder.filename, parent_id, external_id, local_storage_id_);
      } catch (const APIException& e) {
        const int s = status_or_zero(e);
        // A 404 on creation is also kept for later, since the parent may have gone after it was
        // checked.
        if (s == 404 || retry_later(e)) {
          log.error("Failed to create collection: {}", e.what());
          throw FilePathCollectionMapFailed(std::string("Failed to create collection: ") + e.what());
        }
        throw;
      }
      // Lets resolve_wrong_ingest_order find the new collection for the folder's next file while
      // the folder still has no record.
      utils::set_memory_cache_value(kCreatedKey + folder.full_path(), used);
    }
  } catch (const APIException& e) {
    if (retry_later(e)) throw FilePathCollectionMapFailed(e.what());
    throw;
  }

  const std::string collection_id = id_of(used);
  // Nothing has been written to the local rows or the record yet, so an unusable answer stops
  // before it can be stored.
  if (collection_id.empty() || !Uuid::parse(collection_id)) throw APIException("Collection answer without an id");
  std::optional<std::string> recorded_parent = utils::nonempty_any_text_field(used, "parent_id");
  // The parent named by the cloud's answer wins; the one computed here is used only when the
  // answer names none.
  create_or_update_collection_model(collection_id, recorded_parent ? recorded_parent : std::optional(parent_id),
                                    external_id, local_storage_id_);

  if (acl_template_id_ || access_group_id_) {
    try {
      tarnel::apply_required_acls_to_object(api_, acl_template_id_, access_group_id_, "collections", collection_id,
                                            json::array({"read"}));
    } catch (const std::exception& e) {
      // Failed access rules do not undo the mapping: the collection exists by now, and the link to
      // it is still recorded.
      log.error("Failed to apply acls for collection<{}>: {}", collection_id, e.what());
    }
  }

  log.info("Collection <{}> mapped to directory path", collection_id);
  folder.collection_id = Uuid(collection_id);
  folder.previous_collection_id.reset();
  folder.collection_created_at = now();
  delete_scheduled_collection_deletions(folder);
  // A restored collection comes back with the contents it had, which may no longer match the
  // folder. One that was found active or newly created skips this step.
  if (restored) schedule_unmap_for_non_local_objects(folder, std::nullopt);
  return collection_id;
}

// Asks only which of the given assets the collection holds, not for all its contents. Just the
// first page is read, so callers must pass no more than kContentsChunk ids.
json FilePathCollectionMapper::contents_of(const std::string& collection_id,
                                           const std::vector<std::string>& asset_ids) {
  return api_.get_collection_contents(
      collection_id, 1, static_cast<long long>(kContentsChunk), {404},
      {{"object_types", "assets"}, {"object_ids", fmt::format("{}", fmt::join(asset_ids, ","))}});
}

void FilePathCollectionMapper::add_file_to_collection(FileModel& file) {
  CollectionMapLoggingAdapter log(mapper_log(), tarnel::id_text(file.asset_id), absolute_path(file));
  // Returns normally with the record unchanged, so the caller sees no failure and only the log
  // tells of it.
  if (!file.asset_id) {
    log.error("Create collection content failed: missing asset id");
    return;
  }
  const std::string asset_id = file.asset_id->str();
  // Throws while the parent is not ready, before any content call is made for the file.
  const std::string parent_id = get_parent_folder_collection_id(file);

  std::set<std::string> present;
  try {
    present = content_asset_ids(contents_of(parent_id, {asset_id}));
  } catch (const APIException& e) {
    raise_if_content_retry_later(
        e, parent_id, [&] { log.error("Get parent collection <{}> content raised {}", parent_id, e.what()); });
    log.error("Failed to create collection <{}> content: {}", parent_id, e.what());
    // Reached for failures such as a 403, which are not kept for later. The file's link is cleared
    // and saved, because its place in the collection could not be confirmed.
    file.collection_id.reset();
    db_files.atomic_save(file);
    return;
  }

  // Looking first means that mapping a file again, after an earlier try stopped halfway, does not
  // add the asset twice.
  if (!present.count(asset_id)) {
    try {
      api_.create_collection_content(parent_id, "assets", asset_id);
    } catch (const APIException& e) {
      raise_if_content_retry_later(
          e, parent_id, [&] { log.error("Create parent collection <{}> content raised {}", parent_id, e.what()); });
      log.error("Failed to create new collection content for collection <{}>: {}", parent_id, e.what());
      // Unlike after a failed read, the record is left just as it was.
      return;
    }
  }
  mapped_as_content(file, parent_id);
  log.info("Collection content successfully added to collection<{}>", parent_id);
}

void FilePathCollectionMapper::add_files_to_collection(std::vector<FileModel>& files) {
  std::vector<FileModel*> mappable;
  for (auto& f : files)
    if (f.file_type == FILE_TYPE_FILE && f.asset_id) mappable.push_back(&f);
  if (mappable.empty()) {
    mapper_log().error("bulk:Create collection content failed: empty list");
    return;
  }
  // The parent is resolved once, from the first usable file, and applied to all of them. A file of
  // another folder would land in this folder's collection.
  const std::string parent_id = get_parent_folder_collection_id(*mappable.front());

  // Works in chunks of kContentsChunk: 250 files are handled as 0 to 99, 100 to 199 and 200 to
  // 249.
  for (std::size_t start = 0; start < mappable.size(); start += kContentsChunk) {
    const std::size_t end = std::min(mappable.size(), start + kContentsChunk);
    std::vector<std::string> asset_ids;
    for (std::size_t i = start; i < end; ++i) {
      const std::string id = mappable[i]->asset_id->str();
      // Several files can carry the same asset id; it is asked about once, though each file is
      // still linked below.
      if (std::find(asset_ids.begin(), asset_ids.end(), id) == asset_ids.end()) asset_ids.push_back(id);
    }
    std::set<std::string> present;
    try {
      present = content_asset_ids(contents_of(parent_id, asset_ids));
    } catch (const APIException& e) {
      raise_if_content_retry_later(e, parent_id, [&] {
        mapper_log().error("bulk:Get parent collection <{}> content raised {}", parent_id, e.what());
      });
      mapper_log().error("bulk:Failed to create collection <{}> content: {}", parent_id, e.what());
      for (auto* f : mappable) {
        f->collection_id.reset();
        db_files.atomic_save(*f);
      }
      return;
    }
    for (std::size_t i = start; i < end; ++i) {
      FileModel& file = *mappable[i];
      const std::string asset_id = file.asset_id->str();
      if (!present.count(asset_id)) {
        try {
          api_.create_collection_content(parent_id, "assets", asset_id);
        } catch (const APIException& e) {
          // A throw here ends the whole run. Files linked so far are already saved, and a repeat
          // finds their assets present and adds only the rest.
          raise_if_content_retry_later(e, parent_id, [&] {
            mapper_log().error("bulk:Create parent collection <{}> content raised {}", parent_id, e.what());
          });
          mapper_log().error("bulk:Failed to create new collection content for collection <{}>: {}", parent_id,
                             e.what());
          // Only this file is passed over, with its record unchanged; the others go on.
          continue;
        }
        // A second file with the same asset in this chunk now counts as present and is linked
        // without another create call.
        present.insert(asset_id);
      }
      mapped_as_content(file, parent_id);
    }
  }
  mapper_log().info("bulk:Collection content successfully added to collection<{}>", parent_id);
}

// Gives a file its parent collection when the folder is on disk but has no record. Mapping the
// folder resolves its own parent in the same way, so for "a/b/c.txt" with neither folder recorded,
// the collection of "a" is settled before that of "a/b". Only filesystem errors are caught; a
// failed mapping passes through to the caller.
std::optional<std::string> FilePathCollectionMapper::resolve_wrong_ingest_order(const FileModel& file) {
  const std::string path = file.full_path_from_storage_root();
  const std::string folder_path = file.directory_path;
  try {
    std::error_code ec;
    const std::filesystem::path on_disk = absolute_path(folder_record(folder_path));
    if (!std::filesystem::is_directory(on_disk, ec)) {
      // A folder that is simply absent is a normal answer and gives no id. Any other error, such
      // as denied access, goes to the handler below, which logs it and also gives none.
      if (ec && ec != std::errc::no_such_file_or_directory)
        throw std::filesystem::filesystem_error("cannot read the parent folder", on_disk, ec);
      return std::nullopt;
    }
    FileModel folder = folder_record(folder_path);
    std::optional<std::string> id;
    auto cached = utils::get_memory_cache_value(kCreatedKey + folder_path, kCreatedTte);
    // Another file of the same folder may have had the collection created moments ago. Using that
    // answer saves the searches and does not depend on the new collection already showing up in
    // them.
    if (cached && cached->is_object() && !id_of(*cached).empty()) {
      id = id_of(*cached);
      mapper_log().info("{}:Recovered from cache {}", path, *id);
    } else {
      // The folder record built here is never saved, so the link set on it is lost and only the id
      // is used.
      id = map_folder_to_collection(folder);
    }
    mapper_log().info("{}:{}:parent collection created but link is not stored", path, *id);
    return id;
  } catch (const std::filesystem::filesystem_error& e) {
    mapper_log().error("{}:{}:failed to create parent collection: {}", path, folder_path, e.what());
    return std::nullopt;
  }
}

}  // namespace tsg::agent::mapper
