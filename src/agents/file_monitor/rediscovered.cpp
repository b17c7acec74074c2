// Rediscovered files, first look: a scanned file that the cloud already
// knows at its path (it was marked missing and came back). The cloud record
// is brought in line with the file on disk (new size and checksum: CLOSED
// with a file-modified history entry; unchanged: REDISCOVERED) and the row
// takes the cloud's ids. Also the copy of the cloud fields into the row and
// the installation of the file monitor's rediscovery seams.
#include "agents/file_monitor/file_monitor.h"

#include "agents/helpers.h"
#include "agents/records.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "media/metadata.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

// The cloud id in `key` as a row id; absent for a missing or bad value.
std::optional<Uuid> rediscovered_uuid_field(const json& record, const char* key) {
  const std::string text = utils::any_text_field(record, key);
  if (text.empty()) return std::nullopt;
  return Uuid::parse(text);
}

// The row fields that carry the same name and meaning as a cloud file
// record's fields, copied by update_local_file_fields. `id`, `size` and
// `checksum` stay the row's own (the row holds the facts of the file on
// disk); `directory_path` too: the row's folder is where the file lies and
// part of the row's identity, and the record was found at that very path.
struct RediscoveredSharedField {
  const char* cloud_name;
  std::optional<Uuid> FileModel::*row_field;
};
const RediscoveredSharedField REDISCOVERED_SHARED_FIELDS[] = {
    {"asset_id", &FileModel::asset_id},
    {"version_id", &FileModel::version_id},
    {"format_id", &FileModel::format_id},
};

}  // namespace

std::pair<bool, bool> FileMonitorAgent::mark_missing_rediscovered(FileModel& file) {
  const std::string path = file.full_path();
  TarnelAPI& api = api_of(*this);
  std::optional<json> record = tarnel::get_file_by_path(api, file, local_storage_id, {404});
  if (!record) return {false, false};

  long long size = 0;
  try {
    size = utils::get_file_stats(get_mount_absolute_path(*this, file.directory_path, file.filename)).size.value_or(0);
  } catch (const MissingFileError&) {
    agent_file_monitor_log().info("File not found {}", path);
    return {false, false};
  } catch (const SkipFileError& e) {
    agent_file_monitor_log().warning("{}:Cannot read the rediscovered file now: {}", path, e.what());
    return {false, false};
  }

  const json cloud_size = record->value("size", json());
  const bool size_differs = !cloud_size.is_number_integer() || cloud_size.get<long long>() != size;
  const std::string cloud_checksum = utils::any_text_field(*record, "checksum");
  const bool checksum_differs =
      !cloud_checksum.empty() && file.checksum && !file.checksum->empty() && cloud_checksum != *file.checksum;

  if (file.file_type == constants::FILE_TYPE_FILE && (size_differs || checksum_differs)) {
    agent_file_monitor_log().info("{}:Rediscovered file changed: size {} -> {}, checksum {} -> {}", path,
                                  cloud_size.dump(), size, cloud_checksum.empty() ? "None" : cloud_checksum,
                                  file.checksum.value_or("None"));
    const std::string asset_id = utils::any_text_field(*record, "asset_id");
    json body = {{"size", file.size ? json(*file.size) : json(nullptr)},
                 {"checksum", file.checksum ? json(*file.checksum) : json(nullptr)},
                 {"file_date_modified", utils::isoformat(file.modification_date)},
                 {"status", constants::FILE_STATUS_CLOSED},
                 {"file_date_created", utils::isoformat(file.creation_date)}};
    try {
      api.update_file(asset_id, utils::any_text_field(*record, "id"), {{"file_name", path}}, body);
    } catch (const APIException&) {
      // The cloud still holds the old size and checksum: the file must not be
      // closed on them. The error ends this closing; the file stays growing
      // and is tried again on a later pass.
      agent_file_monitor_log().error("'{}' failed to update file size.", path);
      throw;
    }
    tarnel::create_file_modified_asset_history_entry(file, api, asset_id);
    update_local_file_fields(file, *record);
    request_collection_map(*this, file);
    return {true, true};
  }

  try {
    tarnel::patch_rediscovered_file(api, file, *record, local_storage_id);
  } catch (const APIException& e) {
    const int status = tarnel::status_of(e);
    if (status != 403 && status != 404) throw;
    agent_file_monitor_log().error("Failed to rediscover file \"{}\": {}", path, e.what());
    return {false, false};
  }
  update_local_file_fields(file, *record);
  agent_file_monitor_log().info("Marked file as rediscovered \"{}\"", path);
  request_collection_map(*this, file);
  return {true, false};
}

void FileMonitorAgent::update_local_file_fields(FileModel& file, const json& cloud_file) {
  const std::string path = file.full_path();
  for (const auto& field : REDISCOVERED_SHARED_FIELDS)
    if (cloud_file.contains(field.cloud_name)) file.*field.row_field = rediscovered_uuid_field(cloud_file, field.cloud_name);
  file.metadata.reset();
  file.local_file_id = rediscovered_uuid_field(cloud_file, "id");
  file.local_file_set_id = rediscovered_uuid_field(cloud_file, "file_set_id");
  if (auto version = rediscovered_uuid_field(cloud_file, "version_id")) file.version_id = version;

  TarnelAPI& api = api_of(*this);
  const std::string asset_id = tarnel::id_text(file.asset_id);
  const std::string format_id = tarnel::id_text(file.format_id);
  if (!asset_id.empty() && !format_id.empty()) {
    try {
      json format = api.get_format(asset_id, format_id, {404});
      json ids = json::array();
      for (const auto& component : format.value("components", json::array()))
        if (component.is_object() && component.contains("id")) ids.push_back(component["id"]);
      file.component_ids = ids.dump();
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      agent_file_monitor_log().warning("Format<{}> does not exist! \"{}\" (asset_id={})", format_id, path, asset_id);
    }
  }

  utils::ExtractMetadataOptions options;
  options.file_size = file.size;
  options.extract_iptc_exif = false;
  options.metadata_timeout = static_cast<double>(config->extract_mediainfo_timeout);
  const json metadata = utils::extract_metadata(get_mount_absolute_path(*this, file.directory_path, file.filename),
                                                config->no_data_read_during_scan, options);
  file.subtitle = utils::is_subtitle_file(metadata);
  file.sidecar_metadata = utils::is_sidecar_metadata(file.filename, file.size.value_or(0));

  const std::string file_set_id = tarnel::id_text(file.local_file_set_id);
  if (!asset_id.empty() && !file_set_id.empty()) {
    try {
      const json file_set = api.get_file_set(asset_id, file_set_id, {404});
      const std::string name = utils::any_text_field(file_set, "name");
      if (!name.empty()) file.file_set_name = name;
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      agent_file_monitor_log().warning("{}:File set<{}> does not exist", path, file_set_id);
    }
  }
  db_files.atomic_save(file);
}

void install_file_monitor_rediscovered_seams() {
  auto& s = file_monitor_seams();
  s.mark_missing_rediscovered = [](FileMonitorAgent& agent, FileModel& file) {
    return agent.mark_missing_rediscovered(file);
  };
  s.processed_rediscovered_file = [](FileMonitorAgent& agent, FileModel& file, bool overwrite_proxy) {
    return agent.processed_rediscovered_file(file, overwrite_proxy);
  };
}

}  // namespace tsg::agent
