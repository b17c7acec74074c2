// The cloud records of a local file: its cloud file, a copy of a file the
// cloud knows already, rediscovery and folder records.
#include "agents/records.h"

#include "agents/agent.h"
#include "agents/helpers.h"

#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tsg::agent {

namespace {

using json = nlohmann::json;


// Links a local file record to its counterparts in the cloud. The main path is copy_tarnel_file,
// which checks the format of an already known file, then either lets add_file_to_red_asset handle
// the record or creates a file set and a file in it, saving the record after each step.
// create_single_file only sends the request and leaves storing the returned ids to its caller. Ids
// are read from cloud JSON as optional UUIDs, so a missing or unparsable id leaves the field
// empty. Rediscovery and folder creation delegate to the tarnel functions.
std::optional<Uuid> record_uuid_of(const json& object, const char* key) {
  std::string text = utils::any_text_field(object, key);
  if (text.empty()) return std::nullopt;
  return Uuid::parse(text);
}

// Gives an empty array, not null, when the format has no component list; components without an id
// are skipped and the order is kept.
json record_component_ids(const json& format) {
  json ids = json::array();
  if (format.is_object() && format.contains("components") && format["components"].is_array())
    for (const auto& component : format["components"])
      if (component.is_object() && component.contains("id")) ids.push_back(component["id"]);
  return ids;
}

}  // namespace

json create_single_file(TarnelAPI& tarnel_api, const FileModel& new_file, const std::string& storage_id,
                        const std::string& fileset_id, bool auto_generate_name, const std::string& mount_point,
                        const std::optional<std::string>& full_path, const std::optional<std::string>& file_status,
                        const std::optional<std::string>& version_id) {
  if (!new_file.asset_id)
    throw std::invalid_argument(fmt::format("{}:File record has no asset id", new_file.full_path_from_storage_root()));
  // A given full_path wins; otherwise the path is built from the mount point, the directory and
  // the file name.
  const std::string path = full_path ? *full_path
                                     : utils::get_absolute_path(mount_point, new_file.directory_path, new_file.filename);
  std::optional<std::string> format_id;
  if (new_file.format_id) format_id = new_file.format_id->str();
  return tarnel_api.create_file(new_file.asset_id->str(), fileset_id, storage_id, new_file.filename,
                                new_file.directory_path, path, new_file.filename, new_file.checksum,
                                auto_generate_name, format_id, file_status, version_id,
                                new_file.size ? std::optional<long long>(*new_file.size) : std::nullopt);
}

// False means the format is missing or deleted, and the record is then still unchanged. Other API
// errors are thrown, possibly after some of the saves below.
bool copy_tarnel_file(Agent& agent, const json& old_file_json, FileModel& new_file) {
  TarnelAPI& api = api_of(agent);
  const std::string path = new_file.full_path_from_storage_root();
  const std::string asset_id = utils::any_text_field(old_file_json, "asset_id");
  const std::string format_id = utils::any_text_field(old_file_json, "format_id");
  agent_log().info("{}:Copy file info <{}/{}/{}>", path, asset_id, format_id,
                   utils::any_text_field(old_file_json, "id"));

  json format;
  try {
    format = api.get_format(asset_id, format_id, {404});
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
    agent_log().error("Format<{}> does not exist! \"{}\" (asset_id={})", format_id, path, asset_id);
    return false;
  }
  if (utils::any_text_field(format, "status") == "DELETED") {
    agent_log().error("Format<{}> is deleted! \"{}\" (asset_id={})", format_id, path, asset_id);
    return false;
  }

  // Tried before the old file's ids are copied; when it answers true, no file set or file is
  // created here.
  if (add_file_to_red_asset(agent, new_file, asset_id, format_id)) return true;

  new_file.asset_id = record_uuid_of(old_file_json, "asset_id");
  new_file.version_id = record_uuid_of(old_file_json, "version_id");
  new_file.format_id = record_uuid_of(old_file_json, "format_id");
  const json component_ids = record_component_ids(format);
  new_file.component_ids = component_ids.dump();
  // Saved before the cloud calls, so if creating the file set throws, the record already holds its
  // asset, format and component ids. The later saves keep each new id in the same way.
  db_files.atomic_save(new_file);

  std::optional<std::string> version_id;
  if (new_file.version_id) version_id = new_file.version_id->str();
  json file_set = api.create_fileset(asset_id, component_ids, format_id, agent.local_storage_id,
                                     new_file.directory_path, new_file.filename, agent.archive_scanned_files,
                                     std::nullopt, version_id);
  new_file.local_file_set_id = record_uuid_of(file_set, "id");
  db_files.atomic_save(new_file);

  // The file set's id is needed here, which is why the set is created first.
  json created = create_single_file(api, new_file, agent.local_storage_id, utils::any_text_field(file_set, "id"), false,
                                    agent.mount_point, std::nullopt, std::nullopt, version_id);
  new_file.local_file_id = record_uuid_of(created, "id");
  // Replaces the version copied from the old file only when the answer names one; otherwise the
  // copied version stays.
  if (auto version = record_uuid_of(created, "version_id")) new_file.version_id = version;
  db_files.atomic_save(new_file);

  if (agent.archive_scanned_files) {
    // An already archived format is not updated again, while the asset update below is sent either
    // way.
    if (utils::any_text_field(format, "archive_status") != "ARCHIVED") {
      json data = {{"archive_status", "ARCHIVED"}};
      api.retry_500().update_format(asset_id, format_id, data);
    }
    api.retry_500().update_asset(asset_id, {{"archive_status", "ARCHIVED"}});
  }
  return true;
}

bool possibly_rediscovered_file(Agent& agent, FileModel& file) {
  if (!tarnel::possibly_rediscovered_file(api_of(agent), file, agent.local_storage_id)) return false;
  // Reached only for a rediscovered file; otherwise no map request is made.
  request_collection_map(agent, file);
  return true;
}

bool create_folder(Agent& agent, FileModel& file, const json& options) {
  return tarnel::create_folder(api_of(agent), file, agent.local_storage_id, agent.mount_point, options);
}

}  // namespace tsg::agent
