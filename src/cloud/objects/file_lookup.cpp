// Lookups and raising checks of the file-matching helpers.
#include <set>

#include "db/models.h"
#include "core/storage_errors.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/json_fields.h"

namespace tsg::tarnel {

using nlohmann::json;

// Gives nullopt for a null answer or for an error whose status is in acceptable_error_codes. With
// {404}, a 404 means no file while a 500 is thrown; with an empty list every APIException reaches
// the caller.
std::optional<json> get_file_by_path(TarnelAPI& api, const FileModel& file, const std::string& local_storage_id,
                                     const std::vector<int>& acceptable_error_codes) {
  try {
    json record = api.get_file(local_storage_id, file.full_path_from_storage_root(), std::nullopt,
                               acceptable_error_codes, {{"type", file.file_type}});
    if (record.is_null()) return std::nullopt;
    return record;
  } catch (const APIException& e) {
    const int status = status_of(e);
    // The client gets the same list, but an exception may still carry one of its codes, so the
    // status is compared again here.
    for (int code : acceptable_error_codes)
      if (code == status) return std::nullopt;
    throw;
  }
}

// Tries the ids in the row first and the path second. API errors are logged and not thrown, so
// nullopt means either that there is no such file or that the cloud could not be asked; a caller
// must not take it as proof of absence.
std::optional<json> get_local_storage_file(TarnelAPI& api, const FileModel& file,
                                           const std::string& local_storage_id) {
  const std::string asset_id = id_text(file.asset_id);
  const std::string file_id = id_text(file.local_file_id);
  if (!asset_id.empty() && !file_id.empty()) {
    try {
      return api.get_asset_file(asset_id, file_id, {404});
    } catch (const APIException& e) {
      // Any API error, not just 404, leads on to the path lookup, so a stale or forbidden id does
      // not end the search.
      app_log().error("{}:{}", file.full_path(), e.what());
    }
  }
  try {
    // The empty list makes even a 404 throw, which sends it to the handler below to be logged with
    // the path.
    return get_file_by_path(api, file, local_storage_id, {});
  } catch (const APIException& e) {
    app_log().error("{}:{}", file.full_path(), e.what());
    return std::nullopt;
  }
}

// Asks for a plain file by a path whose separator is given as "/". Only a 404 or a null answer
// becomes nullopt; other errors are thrown, so here nullopt does mean that the file was not found.
std::optional<json> get_remote_file_by_path(TarnelAPI& api, const std::string& remote_storage_id,
                                            const std::string& full_path) {
  try {
    json record = api.get_file(remote_storage_id, full_path, "/", {404}, {{"type", "FILE"}});
    if (record.is_null()) return std::nullopt;
    return record;
  } catch (const APIException& e) {
    if (status_of(e) == 404) return std::nullopt;
    throw;
  }
}

// Keeps three results apart: a size, nullopt when the path gives 404, and an exception when the
// request fails or the answer has no usable size.
std::optional<long long> get_remote_object_size_by_path(TarnelAPI& api, const std::string& storage_id,
                                                        const std::string& directory_path,
                                                        const std::string& file_name) {
  // Used only in messages; the request takes directory and name separately. An empty directory
  // gives "a.mov" rather than "/a.mov".
  const std::string object_path = directory_path.empty() ? file_name : directory_path + "/" + file_name;
  json answer;
  try {
    answer = api.check_file_exists_on_cloud_storage(storage_id, directory_path, file_name, true).json();
  } catch (const APIException& e) {
    if (status_of(e) == 404) {
      app_log().info("{}:{}:Remote path not found", object_path, storage_id);
      return std::nullopt;
    }
    app_log().error("{}:{}:Failed to get remote file size", object_path, storage_id);
    throw;
  } catch (const json::exception&) {
    // A body that is not valid JSON is treated like an answer without a size and ends in the
    // exception at the bottom.
    answer = nullptr;
  }
  if (answer.is_object() && answer.contains("size") && answer["size"].is_number_integer())
    return answer["size"].get<long long>();
  // A size sent as a floating-point number is accepted too and cut to an integer, so 1024.0 gives
  // 1024.
  if (answer.is_object() && answer.contains("size") && answer["size"].is_number_float())
    return static_cast<long long>(answer["size"].get<double>());
  // An answer without a size must not become nullopt, which would tell the caller that the object
  // does not exist.
  throw remote_storage::RemoteStorageConflictException(
      fmt::format("{}:{}:Failed to extract the remote file size: no size returned", storage_id, object_path));
}

// Collects candidates by checksum, from the given storage first, and returns the first whose asset
// can be read and is not deleted. With only_latest_version the file must also belong to the
// asset's last listed version. Errors other than the expected 404 and 403 are thrown.
std::optional<json> get_first_file_by_checksum_not_in_recycle_bin(TarnelAPI& api, const std::string& checksum,
                                                                  const std::optional<std::string>& storage_id,
                                                                  bool check_only_storage_id,
                                                                  bool only_latest_version) {
  json records = json::array();
  if (storage_id && !storage_id->empty()) {
    try {
      records = page_objects(api.get_storage_files(*storage_id, {404}, {{"checksum", checksum}}));
    } catch (const APIException& e) {
      if (status_of(e) != 404) throw;
      app_log().debug("{}:{}:No storage files with checksum: {}", *storage_id, checksum, e.what());
    }
  }
  // The wider search runs only when the storage search returned no records or was not made.
  // Records that were found there but are rejected in the loop below do not trigger it.
  if (records.empty() && !check_only_storage_id) {
    try {
      records = page_objects(api.get_files_by_checksum(checksum, {404}));
    } catch (const APIException& e) {
      if (status_of(e) != 404) throw;
      app_log().debug("{}:No files with checksum: {}", checksum, e.what());
    }
  }
  // Remembers assets that were denied or deleted, so further files of the same asset are skipped
  // without fetching it again.
  std::set<std::string> bad_assets;
  for (const auto& record : records) {
    const std::string asset_id = utils::any_text_field(record, "asset_id");
    const std::string file_id = utils::any_text_field(record, "id");
    if (bad_assets.count(asset_id)) continue;
    std::optional<json> asset;
    try {
      asset = get_asset(api, asset_id);
    } catch (const APIException& e) {
      // A 403 rules out only this asset and the search goes on; any other error ends the search.
      if (status_of(e) != 403) throw;
      app_log().warning("{}:Asset access denied!", asset_id);
      bad_assets.insert(asset_id);
      continue;
    }
    if (!asset) {
      app_log().warning("{}:{}:File's asset is missing!", asset_id, file_id);
      continue;
    }
    if (utils::any_text_field(*asset, "status") == "DELETED") {
      app_log().info("{}:{}:{}:file belongs to deleted asset", checksum, asset_id, file_id);
      bad_assets.insert(asset_id);
      continue;
    }
    if (!only_latest_version) return record;
    const std::string version_id = utils::any_text_field(record, "version_id");
    const json versions = asset->value("versions", json());
    std::string latest;
    // The last element of the array is taken as the latest version, so this depends on the order
    // in which the cloud lists them. With versions [A, B], a file of A is passed over and a file
    // of B is returned.
    if (versions.is_array() && !versions.empty()) latest = utils::any_text_field(versions.back(), "id");
    // Both ids must be present, so a record without a version or an asset without versions is not
    // accepted as latest.
    if (!version_id.empty() && !latest.empty() && same_id(version_id, latest)) {
      app_log().info("{}:{}:{}:File belongs to the latest version <{}>", checksum, asset_id, file_id, latest);
      return record;
    }
    app_log().info("{}:{}:File does not belong to the latest version <{}>: {}", asset_id, file_id, latest, version_id);
  }
  return std::nullopt;
}

// Follows the file set to its format and needs both status ACTIVE and name ORIGINAL.
bool file_belongs_to_active_original_format(TarnelAPI& api, const std::string& asset_id,
                                            const std::string& file_set_id) {
  try {
    json file_set = api.get_file_set(asset_id, file_set_id);
    json format = api.get_format(asset_id, utils::any_text_field(file_set, "format_id"));
    return utils::any_text_field(format, "status") == "ACTIVE" && utils::any_text_field(format, "name") == "ORIGINAL";
  } catch (const APIException& e) {
    // A client error such as 404 is answered with false, while 500 and above is thrown, so an
    // outage is not mistaken for an inactive format.
    if (status_of(e) >= 500) throw;
    return false;
  }
}

// One proxy with status CLOSED is enough to make transcoding unnecessary. An empty list, or
// proxies that all have other statuses, gives true.
bool file_transcode_required(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
                             const std::string& filename) {
  json proxies;
  try {
    std::optional<std::string> version;
    // An empty version id is passed on as no version at all, not as an empty string.
    if (!version_id.empty()) version = version_id;
    proxies = page_objects(api.get_asset_proxies(asset_id, version, {403, 404}));
  } catch (const APIException& e) {
    // Proxies that are forbidden or not found count as absent, so the answer is to transcode;
    // other errors go to the caller.
    if (status_of(e) != 403 && status_of(e) != 404) throw;
    app_log().error("Failed to fetch proxy and keyframe for file \"{}\": {}", filename, e.what());
    return true;
  }
  for (const auto& proxy : proxies)
    if (utils::any_text_field(proxy, "status") == "CLOSED") return false;
  return true;
}

// The size alone decides the result. The lookup uses the row's asset_id and remote_file_id, and
// its API errors are not caught here.
bool remote_and_local_files_of_same_size(TarnelAPI& api, const FileModel& local_file) {
  json record = api.get_asset_file(id_text(local_file.asset_id), id_text(local_file.remote_file_id));
  const json size = record.value("size", json());
  // An unknown size on either side counts as different, so true is returned only for two known and
  // equal sizes.
  const bool same = local_file.size && size.is_number_integer() && size.get<long long>() == *local_file.size;
  if (!same) {
    app_log().info(
        "Remote file stored on tarnel with different size!path: \"{}\"; local file size: {}; cloud file size: {}",
        local_file.full_path(), local_file.size ? std::to_string(*local_file.size) : "None",
        size.is_null() ? "None" : size.dump());
    return false;
  }
  const std::string remote_checksum = utils::any_text_field(record, "checksum");
  // Differing checksums are only logged; with equal sizes the result is still true. A checksum
  // missing on either side is not compared.
  if (local_file.checksum && !local_file.checksum->empty() && !remote_checksum.empty() &&
      *local_file.checksum != remote_checksum)
    app_log().warning("Remote file stored on tarnel with different checksum!path: \"{}\"; local file checksum: {}; cloud "
                  "file checksum: {}",
                  local_file.full_path(), *local_file.checksum, remote_checksum);
  return true;
}

// A file also counts as deleted when its file set or format is, even if its own status says
// otherwise. The status of the asset is not covered; raise_on_file_in_recycle_bin checks that with
// a request.
bool tarnel_file_is_deleted(const json& file_json) {
  return utils::any_text_field(file_json, "status") == "DELETED" ||
         utils::any_text_field(file_json, "file_set_status") == "DELETED" ||
         utils::any_text_field(file_json, "format_status") == "DELETED";
}

// Cuts a response down to the fields worth logging. The result is a JSON object in every case,
// empty when there is no usable response, so callers can dump it without a check; fields absent
// from the response are left out.
json log_file_response_helper(const std::optional<json>& file_response, const std::vector<std::string>& fields_to_log) {
  json out = json::object();
  if (!file_response || !file_response->is_object()) return out;
  static const std::vector<std::string> defaults = {"id",           "asset_id", "version_id", "name",
                                                    "original_name", "checksum", "storage_id"};
  // An empty fields_to_log selects the default list.
  for (const auto& key : fields_to_log.empty() ? defaults : fields_to_log)
    if (file_response->contains(key)) out[key] = (*file_response)[key];
  return out;
}

// ---------------------------------------------------------------- checks that raise

namespace {
std::string record_relative_path(const json& record) {
  return join_relative_path(utils::any_text_field(record, "directory_path"), utils::any_text_field(record, "name"));
}
// Joins with "/" whatever the platform, for messages about remote files, and leaves the slash out
// when the directory is empty.
std::string record_posix_path(const json& record) {
  const std::string dir = utils::any_text_field(record, "directory_path");
  const std::string name = utils::any_text_field(record, "name");
  return dir.empty() ? name : dir + "/" + name;
}
}  // namespace

// Returns quietly only when the asset exists and is not DELETED. A deleted or absent asset raises
// FileIngestError with the file's path, and errors thrown by get_asset pass through unchanged.
void raise_on_file_in_recycle_bin(TarnelAPI& api, const json& file_json) {
  const std::string asset_id = utils::any_text_field(file_json, "asset_id");
  const std::string file_id = utils::any_text_field(file_json, "id");
  std::optional<json> asset = get_asset(api, asset_id);
  if (asset && utils::any_text_field(*asset, "status") == "DELETED") {
    app_log().warning("{}:{}:Rediscovered file belongs to deleted asset", file_id, asset_id);
    throw FileIngestError(fmt::format("\"{}\" file<{}> belongs to deleted asset<{}>", record_relative_path(file_json),
                                      file_id, asset_id));
  }
  if (!asset) {
    app_log().error("{}:{}:Asset not found!", file_id, asset_id);
    throw FileIngestError(
        fmt::format("\"{}\" file<{}> without an asset<{}>!", record_relative_path(file_json), file_id, asset_id));
  }
}

// Checks in turn that the remote file has the same asset, is not deleted and has no conflicting
// checksum. It makes no request, and the first failed check throws with the remote record attached
// for the handler.
void validate_remote_file_against_local_file_record(const json& remote_file_json, const FileModel& file) {
  const std::string path = file.full_path();
  const std::string remote_id = utils::any_text_field(remote_file_json, "id");
  const std::string remote_asset = utils::any_text_field(remote_file_json, "asset_id");
  if (!same_id(remote_asset, file.asset_id))
    throw remote_storage::RemoteFileValidationError(
        fmt::format("Remote file found at destination path for local file '{}'. Path belongs to another asset<{}> "
                    "(remote file<{}:{}>)",
                    path, remote_asset, remote_id, record_posix_path(remote_file_json)),
        remote_file_json);
  if (tarnel_file_is_deleted(remote_file_json))
    throw remote_storage::RemoteFileValidationError(
        fmt::format("Remote file found at destination path for local file '{}'. Path belongs to deleted entities "
                    "(asset<{}>, remote file<{}:{}>)",
                    path, remote_asset, remote_id, record_posix_path(remote_file_json)),
        remote_file_json);
  const std::string remote_checksum = utils::any_text_field(remote_file_json, "checksum");
  const std::string local_checksum = file.checksum.value_or("");
  // A remote file without a checksum passes. If the remote has "abc" and the row has none, the
  // local side is empty, the two differ and the upload is refused.
  if (!remote_checksum.empty() && remote_checksum != local_checksum) {
    app_log().warning("{}:Files checksums do not match '{}' != '{}'! Fail upload.", path, local_checksum, remote_checksum);
    throw remote_storage::RemoteFileValidationError(
        fmt::format("Remote file found at destination path for local file '{}'. Local file file checksum '{}' != "
                    "remote file's<{}> checksum '{}'",
                    path, local_checksum, remote_id, remote_checksum),
        remote_file_json);
  }
}

// True means a conflict with a value that was asked for. An absent or empty field_value sets no
// condition, so it gives false.
bool check_file_field_mismatch(const std::string& field_name, const std::optional<std::string>& field_value,
                               const json& file_json) {
  if (!field_value || field_value->empty()) return false;
  const std::string have = utils::any_text_field(file_json, field_name);
  // Names ending in "_id", such as "asset_id", are compared with same_id and others, such as
  // "name", as plain text. The length test comes first because for a name like "id" the unsigned
  // size() - 3 would wrap round and substr would throw.
  const bool differs = field_name.size() > 3 && field_name.substr(field_name.size() - 3) == "_id"
                           ? !same_id(have, *field_value)
                           : have != *field_value;
  if (differs)
    app_log().info("{}:{} mismatch:{}:{}", utils::any_text_field(file_json, "id"), field_name, *field_value, have);
  return differs;
}

}  // namespace tsg::tarnel
