// Helpers over assets, asset versions, formats, file sets, proxies and ACLs
// (modules asset, asset_proxy, format, file_set and acl).
//
// Readers give absent (or an empty list) for a 404 and raise other failures
// (APIException) unless a function says otherwise. History entries never
// raise an APIException (the failure is logged).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::tarnel {

// ---- assets ----
std::optional<nlohmann::json> get_asset(TarnelAPI& api, const std::string& asset_id);
// The asset is not DELETED and its archive_status is ARCHIVED; 403 and 404
// give false (logged).
bool is_asset_archived(TarnelAPI& api, const std::string& asset_id);
std::optional<nlohmann::json> get_first_active_placeholder_asset_by_external_id(TarnelAPI& api,
                                                                                const std::string& external_id);
// Writes ACTIVE to the version (without `version_id`: the cloud file's
// version); failures are logged and raised.
void set_asset_version_to_active(TarnelAPI& api, const std::string& asset_id, const std::string& file_id,
                                 const std::string& filename,
                                 const std::optional<std::string>& version_id = std::nullopt);
void create_export_asset_history_entry(TarnelAPI& api, const std::string& asset_id, const std::string& file_set_name,
                                       const std::string& export_storage_name, const std::string& tarnel_job_id);
void create_transfer_asset_history_entry(TarnelAPI& api, const std::string& file_set_name, const std::string& asset_id,
                                         const std::string& job_id, const std::string& transfer_type,
                                         const std::string& original_storage, const std::string& destination_storage);
void create_file_modified_asset_history_entry(const FileModel& file, TarnelAPI& api, const std::string& asset_id);
// Writes ARCHIVED to the row's format, then its version (through retry_500).
void mark_asset_archived(const FileModel& file, TarnelAPI& api);
// Resets the archive status of a format (and of an ORIGINAL's version) to
// NOT_ARCHIVED once its last archive file set is gone. Never raises an
// APIException.
void update_archive_status_on_file_delete(const std::string& asset_id, const std::string& format_id,
                                          const std::string& version_id, TarnelAPI& api);

// ---- proxies ----
// The version's proxies; a 404 gives an empty list (logged).
nlohmann::json get_asset_proxies(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
                                 const std::optional<std::string>& full_path = std::nullopt);
// Any proxy whose status is not FAILED, MISSING or DELETED (none counts too).
bool has_proxy(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
               const std::optional<std::string>& full_path = std::nullopt);

// ---- formats ----
std::optional<nlohmann::json> get_format(TarnelAPI& api, const std::string& asset_id, const std::string& format_id);
std::optional<nlohmann::json> get_original_format(TarnelAPI& api, const std::string& asset_id,
                                                  const std::optional<std::string>& version_id = std::nullopt);

// ---- file sets ----
std::optional<nlohmann::json> get_file_set(TarnelAPI& api, const std::string& asset_id,
                                           const std::string& file_set_id);
// Deletes the file set (immediately, keeping the source) when it has no files.
void delete_empty_file_set(TarnelAPI& api, const std::string& asset_id, const std::string& file_set_id);
// The source file sets of the format whose component_ids equal the list, order included.
std::vector<nlohmann::json> get_format_file_sets_by_component_ids(TarnelAPI& api, const std::string& asset_id,
                                                                  const std::string& format_id,
                                                                  const nlohmann::json& component_ids);
void mark_file_set_active(TarnelAPI& api, const std::optional<nlohmann::json>& file_set);
nlohmann::json create_fileset_copy(TarnelAPI& api, const nlohmann::json& original_fileset,
                                   const nlohmann::json& fields = nlohmann::json::object());

// ---- ACLs ----
void apply_required_acls_to_object(TarnelAPI& api, const std::optional<std::string>& acl_template_id,
                                   const std::optional<std::string>& access_group_id, const std::string& object_type,
                                   const std::string& object_key, const nlohmann::json& permissions,
                                   const nlohmann::json& log_context = nullptr);

}  // namespace tsg::tarnel
