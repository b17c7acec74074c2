// Agent-side asset helpers (the agents' common/assets module): local rows
// that follow an asset merge, and the removal of an asset's keyframes and
// proxies. Local rows live in files.db and files_cache.db.
#pragma once

#include <string>

namespace tsg {
class TarnelAPI;
}

namespace tsg::tarnel {

// Every FileModel row whose local_file_id is `file_id` gets the destination
// asset and version (one transaction per row); then the missing-file cache
// rows of `asset_id` are removed. Ids that are not UUIDs change nothing.
void move_file_to_new_asset(const std::string& asset_id, const std::string& file_id,
                            const std::string& destination_asset_id, const std::string& destination_version_id);
// Deletes every MissingFileCacheModel row of the asset (one transaction each).
void remove_missing_file_cache_by_asset_id(const std::string& asset_id);
// Deletes every proxy of the version.
void remove_proxies_from_asset(TarnelAPI& api, const std::string& asset_id, const std::string& version_id);
// Deletes every keyframe of the asset that is not a POSTER.
void remove_keyframes_from_asset(TarnelAPI& api, const std::string& asset_id);
// Proxies first, then keyframes; failures are raised.
void remove_asset_keyframes_and_proxies(TarnelAPI& api, const std::string& asset_id, const std::string& version_id);

}  // namespace tsg::tarnel
