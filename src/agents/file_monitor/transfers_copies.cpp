// The two searches of the file monitor for a copy of a scanned file that
// already lies in a cloud object storage: by checksum (content proven
// equal) and by original name and size (the object checked in the storage).
#include "agents/file_monitor/transfers.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/remote_storage_cache.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "core/storage_errors.h"
#include "storage/remote_file.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"

#include <utility>
#include <vector>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

// (id, method) of each cloud storage that holds one of the file sets, once each.
void copies_add_file_set_storages(const json& file_sets, std::vector<std::pair<std::string, std::string>>& out) {
  if (!file_sets.is_array()) return;
  for (const auto& file_set : file_sets) {
    const std::string id = utils::any_text_field(file_set, "storage_id");
    const std::string method = utils::any_text_field(file_set, "storage_method");
    if (id.empty() || !is_cloud_storage_method(method)) continue;
    bool seen = false;
    for (const auto& [known, _] : out) seen = seen || tarnel::same_id(known, id);
    if (!seen) out.emplace_back(id, method);
  }
}

}  // namespace

json re_discover_remote_file_by_checksum(FileMonitorAgent& agent, const FileModel& file, const json& file_sets,
                                         bool match_exact_path, const std::optional<std::string>& remote_storage_id,
                                         const std::optional<std::string>& remote_storage_method,
                                         bool any_cloud_storage) {
  const std::string path = file.full_path();
  std::vector<std::pair<std::string, std::string>> storages;
  if (remote_storage_id && !remote_storage_id->empty()) {
    storages.emplace_back(*remote_storage_id, remote_storage_method.value_or(""));
  } else if (agent.remote_storage_id && !agent.remote_storage_id->empty()) {
    storages.emplace_back(*agent.remote_storage_id, utils::any_text_field(remote_storage(agent), "method"));
  }
  if (storages.empty() || any_cloud_storage) copies_add_file_set_storages(file_sets, storages);
  TarnelAPI& api = api_of(agent);
  for (const auto& [storage_id, method] : storages) {
    // The storage's own remote folder applies to its own remote storage only.
    std::optional<std::string> remote_path;
    if (agent.remote_storage_id && tarnel::same_id(*agent.remote_storage_id, storage_id) && !agent.remote_path.empty())
      remote_path = agent.remote_path;
    std::pair<bool, std::optional<json>> decision;
    try {
      decision = tarnel::skip_upload_for_already_uploaded_file(api, file, storage_id, remote_path, method,
                                                               match_exact_path, true, agent.local_storage_id);
    } catch (const remote_storage::RemoteStorageException& e) {
      agent_file_monitor_log().warning("{}:Skip upload check failed: {}", path, e.what());
      continue;
    } catch (const remote_storage::NotImplementedError& e) {
      // A backend that cannot check for the object yet: that storage is
      // passed over like one whose check failed.
      agent_file_monitor_log().warning("{}:Skip upload check failed: {}", path, e.what());
      continue;
    }
    if (!decision.first) continue;
    json copy = decision.second.value_or(json{{"storage_id", storage_id}});
    agent_file_monitor_log().info("{}:Skip upload. Remote file<{}> found on {}", path,
                                  utils::any_text_field(copy, "id"), storage_id);
    return copy;
  }
  return nullptr;
}

json re_discover_remote_file_by_original_name_and_size(FileMonitorAgent& agent, const FileModel& file,
                                                       const json& file_sets) {
  if (!file_sets.is_array() || !file.size) return nullptr;
  const std::string path = file.full_path();
  const std::string asset_id = tarnel::id_text(file.asset_id);
  TarnelAPI& api = api_of(agent);
  for (const auto& file_set : file_sets) {
    if (!is_cloud_storage_method(utils::any_text_field(file_set, "storage_method"))) continue;
    const std::string storage_id = utils::any_text_field(file_set, "storage_id");
    const json files = api.retry_errors().get_files_for_file_set(asset_id, utils::any_text_field(file_set, "id"));
    if (!files.is_array()) continue;
    for (const auto& candidate : files) {
      if (utils::any_text_field(candidate, "original_name") != file.filename) continue;
      auto size = candidate.find("size");
      if (size == candidate.end() || !size->is_number_integer() || size->get<long long>() != *file.size) continue;
      bool present = false;
      try {
        present = remote_storage::object_already_present_on_remote_storage(
            api, utils::any_text_field(candidate, "url"), *file.size, storage_id,
            utils::any_text_field(candidate, "directory_path"), utils::any_text_field(candidate, "name"), false, 10,
            false);
      } catch (const remote_storage::RemoteFileValidationError&) {
        present = false;  // an object of another size is no copy
      }
      if (!present) {
        agent_file_monitor_log().info("{}:Remote file object not found: {}", path,
                                      utils::any_text_field(candidate, "id"));
        continue;
      }
      json copy = candidate;
      const std::string status = utils::any_text_field(candidate, "status");
      if (status == "MISSING" || status == "OPEN") {
        if (status == "OPEN")
          agent_file_monitor_log().info("Closing OPEN file: {}", utils::any_text_field(candidate, "id"));
        api.update_file(utils::any_text_field(candidate, "asset_id").empty()
                            ? asset_id
                            : utils::any_text_field(candidate, "asset_id"),
                        utils::any_text_field(candidate, "id"), {{"file_name", file.filename}}, {{"status", "CLOSED"}});
        copy["status"] = "CLOSED";
      }
      return copy;
    }
  }
  return nullptr;
}

}  // namespace tsg::agent
