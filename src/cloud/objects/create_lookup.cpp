// Lookups of objects made by create calls whose answers were lost.
#include "cloud/objects/create_lookup.h"

#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::tarnel {

using nlohmann::json;

namespace {

// Any status other than DELETED counts as live; a value that is not an object does not.
bool lookup_live_record(const json& record) {
  return record.is_object() && utils::any_text_field(record, "status") != "DELETED";
}

// Strips leading slashes only, so "/a/b" and "a/b" compare equal, "/" becomes the empty root
// folder, and a trailing slash still makes a difference.
std::string lookup_relative_folder(const std::string& path) {
  auto first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

}  // namespace

// Tries the file's path first, since a record there names its asset directly, and falls back to
// the title only when that gives no live asset. For example, of three assets with the same title
// where only the first has a format, the third is answered.
std::optional<json> find_created_asset(TarnelAPI& api, const FileModel& file, const std::string& local_storage_id,
                                       bool title_includes_extension) {
  if (auto record = get_file_by_path(api, file, local_storage_id); record && lookup_live_record(*record)) {
    const std::string asset_id = utils::any_text_field(*record, "asset_id");
    if (!asset_id.empty()) {
      try {
        json asset = api.get_asset(asset_id, nullptr, {404});
        if (lookup_live_record(asset) && !utils::any_text_field(asset, "id").empty()) return asset;
      } catch (const APIException& e) {
        // A 404 means the file record outlived its asset, so the title search still gets its turn.
        // Other failures are raised, because answering absent would let the caller create a
        // duplicate.
        if (status_of(e) != 404) throw;
      }
    }
  }
  const std::string title = TarnelAPI::asset_title(file.filename, title_includes_extension);
  std::optional<json> newest;
  for (const auto& asset : page_objects(api.get_assets_by_title(title))) {
    // The title is compared again here, so a looser match from the listing is not accepted.
    if (!lookup_live_record(asset) || utils::any_text_field(asset, "title") != title) continue;
    const std::string id = utils::any_text_field(asset, "id");
    if (id.empty()) continue;
    // An asset that already has a format belongs to a registration that went
    // on; only an empty one can be the one this file's call made.
    if (!page_objects(api.get_asset_formats(id)).empty()) continue;
    newest = asset;  // listed in creation order: keep the last
  }
  if (!newest) return std::nullopt;
  // Reads the asset again by id, so both paths answer the record that get_asset gives rather than
  // a list entry.
  return api.get_asset(utils::any_text_field(*newest, "id"));
}

// Takes the first match in listing order, then reads it by id for the full record.
std::optional<json> find_created_format(TarnelAPI& api, const std::string& asset_id, const std::string& format_name,
                                        const std::optional<std::string>& version_id) {
  for (const auto& format : page_objects(api.get_asset_formats(asset_id, version_id))) {
    if (!lookup_live_record(format) || utils::any_text_field(format, "name") != format_name) continue;
    // Filters again after the listing: a format that names another version is skipped, while one
    // that names none is accepted.
    if (version_id && !utils::any_text_field(format, "version_id").empty() &&
        !same_id(utils::any_text_field(format, "version_id"), *version_id))
      continue;
    const std::string id = utils::any_text_field(format, "id");
    if (!id.empty()) return api.get_format(asset_id, id);
  }
  return std::nullopt;
}

// Name and storage must both match, since a format can hold sets of the same name on different
// storages. The list entry itself is the answer, with no second read.
std::optional<json> find_created_file_set(TarnelAPI& api, const std::string& asset_id, const std::string& format_id,
                                          const std::string& storage_id, const std::string& name,
                                          const std::optional<std::string>& base_dir) {
  for (const auto& file_set : page_objects(api.get_file_sets_for_format(asset_id, format_id, 100))) {
    if (!lookup_live_record(file_set) || utils::any_text_field(file_set, "name") != name) continue;
    if (!same_id(utils::any_text_field(file_set, "storage_id"), storage_id)) continue;
    // Compared as exact text, without the slash trimming used for file folders.
    if (base_dir && utils::any_text_field(file_set, "base_dir") != *base_dir) continue;
    if (!utils::any_text_field(file_set, "id").empty()) return file_set;
  }
  return std::nullopt;
}

// Both folders lose their leading slashes before the comparison, so a caller's "/clips" finds a
// record stored as "clips". The name must match exactly in the chosen field.
std::optional<json> find_created_file(TarnelAPI& api, const std::string& asset_id, const std::string& file_set_id,
                                      const std::string& directory_path, const std::string& filename,
                                      bool by_original_name) {
  const std::string folder = lookup_relative_folder(directory_path);
  for (const auto& file : page_objects(api.get_files_for_file_set(asset_id, file_set_id, 100))) {
    if (!lookup_live_record(file) ||
        utils::any_text_field(file, by_original_name ? "original_name" : "name") != filename)
      continue;
    if (lookup_relative_folder(utils::any_text_field(file, "directory_path")) != folder) continue;
    if (!utils::any_text_field(file, "id").empty()) return file;
  }
  return std::nullopt;
}

namespace {

// Shared by keyframes and proxies; a null type skips the type check. Only AWAITED records qualify,
// so a finished upload of the same name is never answered.
std::optional<json> lookup_awaited_media(const json& page, const std::string& name, const char* type,
                                         const std::optional<std::string>& version_id) {
  for (const auto& record : page_objects(page)) {
    if (!record.is_object() || utils::any_text_field(record, "status") != "AWAITED" ||
        utils::any_text_field(record, "name") != name)
      continue;
    if (type && utils::any_text_field(record, "type") != type) continue;
    const std::string version = utils::any_text_field(record, "version_id");
    // Versions are compared only when both sides have one; a record without a version matches any
    // request.
    if (version_id && !version_id->empty() && !version.empty() && !same_id(version, *version_id)) continue;
    if (!utils::any_text_field(record, "id").empty()) return record;
  }
  return std::nullopt;
}

}  // namespace

std::optional<json> find_awaited_keyframe(TarnelAPI& api, const std::string& asset_id, const std::string& name,
                                          const std::string& keyframe_type,
                                          const std::optional<std::string>& version_id) {
  // The listing covers the whole asset, so the version is filtered only in the helper.
  return lookup_awaited_media(api.get_asset_keyframes(asset_id), name, keyframe_type.c_str(), version_id);
}

std::optional<json> find_awaited_proxy(TarnelAPI& api, const std::string& asset_id, const std::string& name,
                                       const std::optional<std::string>& version_id) {
  std::optional<std::string> version;
  // An empty version is passed on as absent, so the listing is not asked for a version with an
  // empty id.
  if (version_id && !version_id->empty()) version = version_id;
  return lookup_awaited_media(api.get_asset_proxies(asset_id, version), name, nullptr, version_id);
}

}  // namespace tsg::tarnel
