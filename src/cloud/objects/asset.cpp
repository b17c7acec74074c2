/*
 * Wraps cloud calls on assets, formats, file sets, proxies and access rules, and settles for each
 * call which failures become a plain result, which are logged and which reach the caller. The
 * functions share no state; each works from its arguments and the API object. Listings go through
 * page_objects and are then filtered here by type, status, name or component ids. The longest path
 * is the archive reset after a file deletion, which reads the asset, the format and its file sets
 * before it writes the format and then the version.
 */
#include "cloud/objects/asset.h"

#include <cctype>

#include "core/constants.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "platform/process.h"

namespace tsg::tarnel {

using nlohmann::json;

namespace {
bool is_404(const APIException& e) { return status_of(e) == 404; }
}  // namespace

// ---------------------------------------------------------------- assets

std::optional<json> get_asset(TarnelAPI& api, const std::string& asset_id) {
  try {
    // Although 404 is passed as an acceptable code, the handler below still deals with it as an
    // exception and turns it into nullopt.
    return api.get_asset(asset_id, nullptr, {404});
  } catch (const APIException& e) {
    if (is_404(e)) return std::nullopt;
    throw;
  }
}

bool is_asset_archived(TarnelAPI& api, const std::string& asset_id) {
  json asset;
  try {
    asset = api.get_asset(asset_id, nullptr, {403, 404});
  } catch (const APIException& e) {
    if (status_of(e) == 403 || status_of(e) == 404) {
      app_log().error("Asset request failed <{}>: {}", asset_id, e.what());
      return false;
    }
    throw;
  }
  // Both fields count: ACTIVE with ARCHIVED gives true, DELETED with ARCHIVED gives false. Since
  // an asset answered with 403 or 404 also gave false above, a false result does not prove that
  // the asset is out of the archive.
  return utils::any_text_field(asset, "status") != "DELETED" &&
         utils::any_text_field(asset, "archive_status") == "ARCHIVED";
}

std::optional<json> get_first_active_placeholder_asset_by_external_id(TarnelAPI& api, const std::string& external_id) {
  // Both tests must hold, so an ACTIVE asset of another type is passed over, as is a PLACEHOLDER
  // in another status. With several matches, the first in the order of the answer wins.
  for (const auto& asset : page_objects(api.get_assets_by_external_id(external_id)))
    if (utils::any_text_field(asset, "type") == "PLACEHOLDER" && utils::any_text_field(asset, "status") == "ACTIVE")
      return asset;
  return std::nullopt;
}

void set_asset_version_to_active(TarnelAPI& api, const std::string& asset_id, const std::string& file_id,
                                 const std::string& filename, const std::optional<std::string>& version_id) {
  try {
    std::string version = version_id.value_or("");
    // An absent and an empty version_id are treated alike, and either costs one extra request to
    // read the version from the file. The lookup sits inside the try, so its failure is logged in
    // the same way as a failed update.
    if (version.empty()) version = utils::any_text_field(api.get_asset_file(asset_id, file_id), "version_id");
    api.update_asset_version(asset_id, version, {{"status", "ACTIVE"}}, filename);
  } catch (const APIException&) {
    app_log().error("Failed to close asset<{}> version on file<{}> transcode!", asset_id, file_id);
    throw;
  }
}

void create_export_asset_history_entry(TarnelAPI& api, const std::string& asset_id, const std::string& file_set_name,
                                       const std::string& export_storage_name, const std::string& tarnel_job_id) {
  try {
    api.create_asset_history_entry(
        asset_id, {{"operation_type", "EXPORT"},
                   {"operation_description",
                    fmt::format("Exported asset '{}' to '{}'", file_set_name, export_storage_name)},
                   {"job_id", tarnel_job_id}});
  } catch (const APIException& e) {
    app_log().error("Failed to create asset history entry: {}", e.what());
  }
}

void create_transfer_asset_history_entry(TarnelAPI& api, const std::string& file_set_name, const std::string& asset_id,
                                         const std::string& job_id, const std::string& transfer_type,
                                         const std::string& original_storage, const std::string& destination_storage) {
  // Builds the first word of the description: all letters are lowered, then the first is raised,
  // so "COPY" reads "Copy" while operation_type keeps the caller's spelling. The casts to unsigned
  // char are needed because tolower and toupper are undefined for negative char values.
  std::string kind;
  for (char c : transfer_type) kind += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!kind.empty()) kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  try {
    api.create_asset_history_entry(
        asset_id, {{"operation_type", transfer_type},
                   {"operation_description", fmt::format("{} {} from {} to {}", kind, file_set_name, original_storage,
                                                         destination_storage)},
                   {"job_id", job_id}});
  } catch (const APIException& e) {
    app_log().error("{} failed to create history entry for transfer job: {}", asset_id, e.what());
  }
}

void create_file_modified_asset_history_entry(const FileModel& file, TarnelAPI& api, const std::string& asset_id) {
  try {
    api.create_asset_history_entry(
        asset_id, {{"operation_type", "MODIFY_FILESET"},
                   {"operation_description", "File " + file.full_path() + " was modififed"}});
  } catch (const APIException& e) {
    app_log().error("'{}' failed to create history entry for modified file. {}", file.full_path(), e.what());
  }
}

void mark_asset_archived(const FileModel& file, TarnelAPI& api) {
  const std::string asset_id = id_text(file.asset_id);
  const std::string format_id = id_text(file.format_id);
  // A row without a link to both an asset and a format has nothing to mark, so it is logged and no
  // request is made.
  if (asset_id.empty() || format_id.empty()) {
    app_log().error("file {} lacks asset_id or format_id {}/{}", file.full_path(), asset_id, format_id);
    return;
  }
  json data = {{"archive_status", "ARCHIVED"}};
  // Neither call is guarded here. If the first raises, the version is not written; if the second
  // raises, the format is already ARCHIVED. The caller gets the exception in both cases.
  api.retry_500().update_format(asset_id, format_id, data);
  api.retry_500().update_asset_version(asset_id, id_text(file.version_id), {{"archive_status", "ARCHIVED"}});
}

// Call this after the file set's deletion has reached the cloud: the search below leaves out no
// set by id, so the deleted one would still count as a remaining archive while it is ACTIVE. For
// example, an ARCHIVED format with one DELETED archive set and one ACTIVE ordinary set becomes
// NOT_ARCHIVED. Each read can end the work early, and then nothing is written.
void update_archive_status_on_file_delete(const std::string& asset_id, const std::string& format_id,
                                          const std::string& version_id, TarnelAPI& api) {
  TarnelAPI& api500 = api.retry_500();
  json asset;
  try {
    asset = api500.get_asset(asset_id, nullptr, {404});
  } catch (const APIException& e) {
    if (is_404(e)) {
      app_log().debug("asset {} no longer exists", asset_id);
    } else {
      app_log().error("failed to update archive status for {}, {}", asset_id, e.what());
    }
    return;
  }
  json format;
  try {
    format = api500.get_format(asset_id, format_id, {404});
  } catch (const APIException& e) {
    if (is_404(e)) {
      app_log().info("format {} no longer exists on asset {}", format_id, asset_id);
    } else {
      app_log().error("failed to update archive status for asset {} format {}, {}", asset_id, format_id, e.what());
    }
    return;
  }
  // A format with another archive status, or with none, needs no reset, and the version is then
  // left alone too.
  if (utils::any_text_field(format, "archive_status") != "ARCHIVED") return;
  try {
    for (const auto& file_set : page_objects(api.get_file_sets_for_format(asset_id, format_id))) {
      // The contains test comes first because operator[] on a const JSON object is undefined for a
      // missing key; a set without is_archive counts as an ordinary one. A single ACTIVE archive
      // set is enough to keep the format archived.
      bool archive = file_set.contains("is_archive") && utils::json_truthy(file_set["is_archive"]);
      if (archive && utils::any_text_field(file_set, "status") == "ACTIVE") {
        app_log().info("found another archive fileset {} for format {}", utils::any_text_field(file_set, "id"),
                       format_id);
        return;
      }
    }
    json data = {{"archive_status", "NOT_ARCHIVED"}};
    api500.update_format(asset_id, format_id, data);
  } catch (const APIException& e) {
    app_log().error("failed to update archive status for asset {} format {}, {}", asset_id, format_id, e.what());
    // Stops before the version is touched, so it is not reset when the file sets could not be
    // listed or the format could not be written.
    return;
  }
  const std::string latest = utils::any_text_field(asset, "version_id");
  // A mismatch is only logged. The steps below still run, and the version they write is the one
  // passed in, not the latest.
  if (!same_id(latest, version_id))
    app_log().info("deleted file is from asset {} version {}, not the latest version {}", asset_id, version_id, latest);
  if (utils::any_text_field(asset, "archive_status") != "ARCHIVED") {
    app_log().info("asset {} is not archived", asset_id);
    return;
  }
  // Only the ORIGINAL format passes its archive status on to the version. For a format of another
  // name the work ends with the format's own reset.
  if (utils::any_text_field(format, "name") != "ORIGINAL") return;
  app_log().info("updated asset {} to not archived as archive file was deleted", asset_id);
  try {
    api500.update_asset_version(asset_id, version_id, {{"archive_status", "NOT_ARCHIVED"}});
  } catch (const APIException& e) {
    app_log().error("failed to update archive status for asset {} format {}, {}", asset_id, format_id, e.what());
  }
}

// ---------------------------------------------------------------- proxies

json get_asset_proxies(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
                       const std::optional<std::string>& full_path) {
  try {
    std::optional<std::string> version;
    // An empty version_id becomes nullopt, so the request is made without a version instead of
    // with an empty one.
    if (!version_id.empty()) version = version_id;
    return page_objects(api.get_asset_proxies(asset_id, version, {404}));
  } catch (const APIException& e) {
    if (!is_404(e)) throw;
    app_log().error("{}:{}:{}:get asset proxies request failed: {}", full_path.value_or(""), asset_id, version_id,
                e.what());
    return json::array();
  }
}

bool has_proxy(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
               const std::optional<std::string>& full_path) {
  for (const auto& proxy : get_asset_proxies(api, asset_id, version_id, full_path)) {
    const std::string status = utils::any_text_field(proxy, "status");
    // The test works by exclusion, so a status unknown to this code counts as a usable proxy. A
    // 404 has already become an empty list and therefore gives false.
    if (status != "FAILED" && status != "MISSING" && status != "DELETED") return true;
  }
  return false;
}

// ---------------------------------------------------------------- formats

std::optional<json> get_format(TarnelAPI& api, const std::string& asset_id, const std::string& format_id) {
  try {
    return api.get_format(asset_id, format_id, {404});
  } catch (const APIException& e) {
    if (!is_404(e)) throw;
    app_log().warning("{}:{}:Format not found!", asset_id, format_id);
    return std::nullopt;
  }
}

std::optional<json> get_original_format(TarnelAPI& api, const std::string& asset_id,
                                        const std::optional<std::string>& version_id) {
  try {
    // The result is empty in two cases that only the log tells apart: a 404 leaves a warning,
    // while a listing without an ORIGINAL format is silent.
    for (const auto& format : page_objects(api.get_asset_formats(asset_id, version_id, {404})))
      if (utils::any_text_field(format, "name") == "ORIGINAL") return format;
    return std::nullopt;
  } catch (const APIException& e) {
    if (!is_404(e)) throw;
    app_log().warning("{}:{}:ORIGINAL format not found!", asset_id, version_id.value_or(""));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- file sets

std::optional<json> get_file_set(TarnelAPI& api, const std::string& asset_id, const std::string& file_set_id) {
  try {
    return api.get_file_set(asset_id, file_set_id, {404});
  } catch (const APIException& e) {
    if (!is_404(e)) throw;
    app_log().warning("{}:{}:File set not found!", asset_id, file_set_id);
    return std::nullopt;
  }
}

void delete_empty_file_set(TarnelAPI& api, const std::string& asset_id, const std::string& file_set_id) {
  if (!page_objects(api.get_files_for_file_set(asset_id, file_set_id)).empty()) return;
  try {
    api.delete_file_set(asset_id, file_set_id, true, true);
  } catch (const APIException& e) {
    // The set can vanish between the listing and this delete. As its absence is the goal, a 404
    // counts as done, while other statuses are raised.
    if (!is_404(e)) throw;
    app_log().info("File set already deleted {}", file_set_id);
  }
}

std::vector<json> get_format_file_sets_by_component_ids(TarnelAPI& api, const std::string& asset_id,
                                                        const std::string& format_id, const json& component_ids) {
  std::vector<json> out;
  // JSON equality also compares types, so ["1"] does not match [1]. A set without component_ids is
  // read as null and matches only a null argument. The is_object test must come first, because
  // value() throws on anything but an object.
  for (const auto& file_set : page_objects(api.get_file_sets_sources_for_format(asset_id, format_id, 100)))
    if (file_set.is_object() && file_set.value("component_ids", json()) == component_ids) out.push_back(file_set);
  return out;
}

void mark_file_set_active(TarnelAPI& api, const std::optional<json>& file_set) {
  // Taking an optional lets the result of get_file_set be passed straight in; an absent set is
  // skipped without a request.
  if (!file_set || !file_set->is_object()) return;
  const std::string status = utils::any_text_field(*file_set, "status");
  if (status == "ACTIVE") return;
  api.update_file_set(utils::any_text_field(*file_set, "asset_id"), utils::any_text_field(*file_set, "id"),
                      {{"status", "ACTIVE"}});
  // The status logged is the one read before the update, so the line shows what the set was
  // changed from.
  app_log().info("{}:{}:File set marked active", utils::any_text_field(*file_set, "id"), status);
}

json create_fileset_copy(TarnelAPI& api, const json& original_fileset, const json& fields) {
  json data = json::object();
  for (auto it = original_fileset.begin(); it != original_fileset.end(); ++it) {
    // The original's id must not be carried into the copy, and asset_id travels as an argument of
    // the create call instead. Nulls are left out of the request.
    if (it.key() == "id" || it.key() == "asset_id" || it.value().is_null()) continue;
    data[it.key()] = it.value();
  }
  // Applied last so that the caller's values replace the copied ones: {"id": "a", "name": "x",
  // "status": "ACTIVE"} with fields {"status": "NEW"} sends name "x" and status "NEW". Unlike
  // above, a null given here is sent.
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) data[it.key()] = it.value();
  return api.create_fileset_simple(utils::any_text_field(original_fileset, "asset_id"), data);
}

// ---------------------------------------------------------------- ACLs

void apply_required_acls_to_object(TarnelAPI& api, const std::optional<std::string>& acl_template_id,
                                   const std::optional<std::string>& access_group_id, const std::string& object_type,
                                   const std::string& object_key, const json& permissions, const json& log_context) {
  if (object_type.empty() && object_key.empty()) {
    app_log().warning("Called with empty object info {} {} {}", acl_template_id.value_or(""),
                  access_group_id.value_or(""), log_context.is_null() ? "" : log_context.dump());
    return;
  }
  // The template takes precedence: when both ids are given, only the template is applied, and
  // permissions and log_context go unused. When both are absent or empty, nothing is sent.
  if (acl_template_id && !acl_template_id->empty()) {
    api.apply_acl_template(*acl_template_id, object_type, object_key);
  } else if (access_group_id && !access_group_id->empty()) {
    api.create_group_acl_record(*access_group_id, object_type, object_key, permissions, log_context);
  }
}

}  // namespace tsg::tarnel
