// The collection mirror of a file record: map requests, the collections that
// mirror a record, and the deletion of those collections.
#include "agents/records.h"

#include "agents/agent.h"
#include "agents/collection_mapper/records.h"
#include "agents/helpers.h"

#include "core/config/config.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tsg::agent {

namespace {


// Ids in the dashed form, each once.
void add_unique(std::vector<std::string>& ids, const std::string& text) {
  // Empty text is dropped, and text that is not a UUID is kept as it stands, so two spellings of
  // such an id count as two.
  if (text.empty()) return;
  auto uuid = Uuid::parse(text);
  const std::string id = uuid ? uuid->str() : text;
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

// The root collection of the mirror: the configured one, else the local row
// that init_root_collection recorded; absent when neither exists.
std::optional<std::string> local_root_collection_id(Agent& agent) {
  // An empty configured id counts as not configured and leads to the lookup of the local row.
  if (agent.root_collection_id && !agent.root_collection_id->empty()) return agent.root_collection_id;
  auto storage = Uuid::parse(agent.local_storage_id);
  if (!storage) return std::nullopt;
  // The row must match both the external id computed from the storage id alone and the storage id
  // itself, compared in its hex form.
  auto row = db.select_first<CollectionModel>("WHERE \"external_id\" = ? AND \"local_storage_id\" = ?",
                                              mapper::get_collection_external_id(agent.local_storage_id), storage->hex());
  if (!row) return std::nullopt;
  return row->collection_id.str();
}

}  // namespace

// Each check that fails returns before the save, so `save_file_model` has an effect only when a
// request is really made. A caller that needs the record stored in any case must save it itself.
void request_collection_map(Agent& agent, FileModel& file, bool silent, bool save_file_model) {
  agent_log().debug("{}:Request collection map", file.full_path_from_storage_root());
  if (!agent.enable_collection_directory_mapping) return;
  if (!can_map_file_to_collection(agent, file, silent)) return;
  if (agent.enable_directory_assets && file.directory_asset_content) return;
  if (save_file_model) db_files.atomic_save(file);
  // A hook that is set takes the place of the mapper call; the two never both run.
  auto& seams = helper_seams();
  if (seams.queue_collection_map_request)
    seams.queue_collection_map_request(agent, file);
  else
    mapper::request_collection_map(file);
}

// Joins two sources: first the ids the record itself carries, then the local collection rows whose
// external id matches the record's path. The second finds collections that the record no longer
// names, and add_unique removes the overlap.
std::vector<std::string> get_file_map_collection_ids(Agent& agent, const FileModel& file_model) {
  std::vector<std::string> ids;
  for (const auto& id : file_model.map_collection_ids()) add_unique(ids, id);
  // A record mapped as collection content sits in its folder's collection, so the folder's path is
  // looked up: "docs" for "docs/a.txt". Other records are looked up by their own full path.
  const std::string path = mapper::is_mapped_as_collection_content(file_model) ? file_model.directory_path
                                                                       : file_model.full_path();
  const std::string external_id =
      mapper::get_collection_external_id(agent.local_storage_id, local_root_collection_id(agent), path);
  for (const auto& row : db.select<CollectionModel>("WHERE \"external_id\" = ?", external_id))
    add_unique(ids, row.collection_id.str());
  return ids;
}

bool belongs_to_scan_directory_path(Agent& agent, const FileModel& file_model) {
  if (!file_model.is_directory()) return false;
  const std::string folder = get_mount_absolute_path(agent, file_model.directory_path, file_model.filename);
  // The scan directory is tested against the folder, not the folder against the scan directory:
  // the question is whether removing this folder would touch a directory that is being scanned.
  for (const auto& scan_directory : agent.mounted_scan_directories)
    if (utils::inside_directory_list(scan_directory, {folder}, true)) return true;
  return false;
}

void schedule_collection_deletion(Agent& agent, const FileModel& file_model) {
  const std::string path = get_mount_absolute_path(agent, file_model.directory_path, file_model.filename);
  // Such a folder is only logged, and the method returns before any id is gathered, so its
  // collections stay until someone deletes them by hand.
  if (belongs_to_scan_directory_path(agent, file_model)) {
    agent_log().info("Manual collection deletion required for path \"{}\"", path);
    return;
  }
  // The list can be empty; it is logged and passed on all the same.
  std::vector<std::string> ids = get_file_map_collection_ids(agent, file_model);
  agent_log().info("{}:Schedule collection deletion <{}>", path, fmt::join(ids, ","));
  auto& seams = helper_seams();
  if (seams.queue_collection_deletion)
    seams.queue_collection_deletion(agent, file_model, ids);
  else
    mapper::schedule_collection_deletion(file_model, ids);
}

}  // namespace tsg::agent
