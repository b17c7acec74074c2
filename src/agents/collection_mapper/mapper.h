// The folder-to-collection mapper: makes a folder's collection (under its
// parent folder's collection, the storage's root collection at the top) and
// adds a file's asset to its folder's collection, in the cloud and in the
// local rows.
//
// Contract:
// - FilePathCollectionMapFailed: this request must be mapped again later (it
//   stays queued). Every 429 and 502 after the client's retries raises it, as
//   does a parent that is missing, DELETED or in a deleted branch (the parent
//   is then queued for mapping first), and, for files, any 5xx or lost
//   connection.
// - Other cloud failures of a folder's mapping (tsg::APIException) and
//   database failures reach the caller.
// - The mapper is used by one thread (the collection sync thread). It keeps
//   per-process memory-cache entries: "collection_created_key_<folder path>"
//   (4 s) and "collection_cache_<collection id>" (5 s). Its end clears the
//   cached deleted-collection answers of the cloud helpers.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/datetime.h"
#include "core/logging/logging.h"

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::agent::mapper {

class FilePathCollectionMapFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Puts "<asset id>:\"<absolute path>\":" before each message ("%" removed
// from the path).
class CollectionMapLoggingAdapter : public logging::FormattingAdapter<CollectionMapLoggingAdapter> {
 public:
  CollectionMapLoggingAdapter(const logging::Logger& logger, const std::string& asset_id,
                              const std::string& absolute_path);
  void log(logging::Level level, std::string_view message) const;
  const logging::Logger& logger() const { return logger_; }

 private:
  const logging::Logger& logger_;
  std::string prefix_;
};

// How deep keep_collection_tree_in_sync climbs from a folder before it gives up.
inline constexpr int COLLECTION_TREE_DEPTH_LIMIT = 256;

class FilePathCollectionMapper {
 public:
  // `api` must outlive the mapper.
  FilePathCollectionMapper(std::string mount_point, std::string local_storage_id, std::string root_collection_id,
                           std::optional<std::string> access_group_id, std::optional<std::string> acl_template_id,
                           TarnelAPI& api, bool enable_directory_assets = false);
  ~FilePathCollectionMapper();
  FilePathCollectionMapper(const FilePathCollectionMapper&) = delete;
  FilePathCollectionMapper& operator=(const FilePathCollectionMapper&) = delete;

  // Forgets the answers kept by the cloud helpers' cached deleted-collection check.
  static void cache_clear();

  // Maps files of one folder together (see add_files_to_collection).
  void map_path_to_collection_in_bulk(const std::string& directory_path, std::vector<FileModel>& files);
  // A FILE goes to add_file_to_collection; a DIRECTORY not mapped to an active
  // collection gets map_folder_to_collection and is saved.
  void map_path_to_collection(FileModel& file);
  // Whether the folder's collection_id names a live collection in the right
  // place; a stale map is forgotten (saved) and false answered.
  bool is_folder_mapped_to_active_collection(FileModel& folder);
  // The cloud record of the parent folder's collection.
  nlohmann::json request_parent_folder_collection(const FileModel& parent_folder);
  // The collection a record belongs under: the root collection at the top of
  // the storage, else its parent folder's collection.
  std::string get_parent_folder_collection_id(const FileModel& file);
  // Records CollectionModel rows for the folder's collection and for those of
  // its ancestors that lack one.
  void keep_collection_tree_in_sync(const FileModel& folder);
  // Finds (restoring or moving it when needed) or creates the folder's
  // collection; the record takes collection_id and collection_created_at
  // (the caller saves it). Answers the collection id.
  std::string map_folder_to_collection(FileModel& folder);
  // Adds the file's asset to its folder's collection; the record is saved.
  void add_file_to_collection(FileModel& file);
  // The same for FILE records of one folder: one parent lookup, one contents
  // query per 100 assets.
  void add_files_to_collection(std::vector<FileModel>& files);
  // The parent collection of a record whose folder has no record yet: taken
  // from the memory cache when made within 4 s, else made now; absent when
  // the folder is not on disk or cannot be read.
  std::optional<std::string> resolve_wrong_ingest_order(const FileModel& file);

  // The time of "now" (tests replace it).
  std::function<DateTime()> now = [] { return utc_now(); };

 private:
  std::string parent_collection_id(const FileModel& file, bool sync_tree);
  std::string folder_external_id(const FileModel& folder) const;
  std::string absolute_path(const FileModel& file) const;
  nlohmann::json contents_of(const std::string& collection_id, const std::vector<std::string>& asset_ids);

  std::string mount_point_;
  std::string local_storage_id_;
  std::string root_collection_id_;
  std::optional<std::string> access_group_id_;
  std::optional<std::string> acl_template_id_;
  TarnelAPI& api_;
  bool enable_directory_assets_;
};

}  // namespace tsg::agent::mapper
