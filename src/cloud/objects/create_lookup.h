// Lookups of objects that a create call made although its answer never
// arrived (the process was killed while it waited): the progress journal asks
// these before it creates an object a second time. Each answers what the
// create call would have answered, or absent when the cloud holds no such
// live object. Failures of the reads are raised (APIException).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::tarnel {

// The asset of a new file: the asset of the live cloud file at the row's path
// on the local storage, else the newest ACTIVE asset titled as create_asset
// titles the file that has no format yet (one whose registration stopped
// right after the asset was made). Answers the asset record.
std::optional<nlohmann::json> find_created_asset(TarnelAPI& api, const FileModel& file,
                                                 const std::string& local_storage_id, bool title_includes_extension);
// The live format of that name of the asset (of that version when given);
// answers the whole format record.
std::optional<nlohmann::json> find_created_format(TarnelAPI& api, const std::string& asset_id,
                                                  const std::string& format_name,
                                                  const std::optional<std::string>& version_id);
// The live file set of that name and storage of the format (with that base
// folder when given).
std::optional<nlohmann::json> find_created_file_set(TarnelAPI& api, const std::string& asset_id,
                                                    const std::string& format_id, const std::string& storage_id,
                                                    const std::string& name,
                                                    const std::optional<std::string>& base_dir = std::nullopt);
// The live file of the set at that folder (relative to the storage root) and
// name; with `by_original_name`, the name the file was registered from
// (`original_name`, for a file whose stored name the cloud generated).
std::optional<nlohmann::json> find_created_file(TarnelAPI& api, const std::string& asset_id,
                                                const std::string& file_set_id, const std::string& directory_path,
                                                const std::string& filename, bool by_original_name = false);

// A keyframe or proxy record that an upload made and never closed (status
// AWAITED: an upload that fails deletes its record, so one left AWAITED is
// the record of a call whose answer was lost) of that name, of the version
// when both name one, and for keyframes of that type.
std::optional<nlohmann::json> find_awaited_keyframe(TarnelAPI& api, const std::string& asset_id,
                                                    const std::string& name, const std::string& keyframe_type,
                                                    const std::optional<std::string>& version_id);
std::optional<nlohmann::json> find_awaited_proxy(TarnelAPI& api, const std::string& asset_id, const std::string& name,
                                                 const std::optional<std::string>& version_id);

}  // namespace tsg::tarnel
