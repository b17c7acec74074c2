/*
 * Moves local file rows to another asset after a merge and strips an asset of its proxies and
 * keyframes. The local half works on two databases, file rows first and then the missing-file
 * cache, with no transaction spanning both. The cloud half lists the records and deletes them one
 * at a time, so a failure midway leaves the earlier deletions done.
 */
#include "cloud/objects/common_assets.h"

#include "db/database.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::tarnel {

void move_file_to_new_asset(const std::string& asset_id, const std::string& file_id,
                            const std::string& destination_asset_id, const std::string& destination_version_id) {
  auto fid = Uuid::parse(file_id);
  auto new_asset = Uuid::parse(destination_asset_id);
  auto new_version = Uuid::parse(destination_version_id);
  if (fid && new_asset) {
    for (auto& row : db_files.select<FileModel>("WHERE \"local_file_id\" = ?", fid->hex())) {
      const std::string old_asset = id_text(row.asset_id);
      row.asset_id = *new_asset;
      // An unparsable version clears the field, so the row never keeps a version of its former
      // asset.
      row.version_id = new_version ? std::optional<Uuid>(*new_version) : std::nullopt;
      db_files.atomic_save(row);
      app_log().info("{}:{}:{}:{}:{}:{}:Move file to new asset version", row.full_path(), old_asset, asset_id, file_id,
                 destination_asset_id, destination_version_id);
    }
  }
  // Depends on asset_id alone, so it runs even when the ids above did not parse or no row matched.
  remove_missing_file_cache_by_asset_id(asset_id);
}

void remove_missing_file_cache_by_asset_id(const std::string& asset_id) {
  auto id = Uuid::parse(asset_id);
  if (!id) return;
  for (const auto& row : db_files_cache.select<MissingFileCacheModel>("WHERE \"asset_id\" = ?", id->hex())) {
    db_files_cache.atomic_delete_instance(row);
    app_log().info("{}:{}:{}:remove missing file cache", row.full_path(), asset_id, id_text(row.local_file_id));
  }
}

void remove_proxies_from_asset(TarnelAPI& api, const std::string& asset_id, const std::string& version_id) {
  for (const auto& proxy : get_asset_proxies(api, asset_id, version_id))
    api.delete_proxy(asset_id, utils::any_text_field(proxy, "id"));
}

void remove_keyframes_from_asset(TarnelAPI& api, const std::string& asset_id) {
  for (const auto& keyframe : page_objects(api.get_asset_keyframes(asset_id)))
    if (utils::any_text_field(keyframe, "type") != "POSTER")
      api.delete_keyframe(asset_id, utils::any_text_field(keyframe, "id"));
}

void remove_asset_keyframes_and_proxies(TarnelAPI& api, const std::string& asset_id, const std::string& version_id) {
  // A failure here leaves the keyframes untouched.
  remove_proxies_from_asset(api, asset_id, version_id);
  remove_keyframes_from_asset(api, asset_id);
}

}  // namespace tsg::tarnel
