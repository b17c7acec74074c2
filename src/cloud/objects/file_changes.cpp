// Changes in the cloud made by the file-matching helpers: folders, missing
// and rediscovered marks, unlink and relink, edit proxies, archive statuses
// and earlier versions.
#include <filesystem>
#include <mutex>
#include <set>

#include "db/database.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/objects/file_version.h"
#include "cloud/tarnel_api.h"
#include "platform/process.h"
#include "core/json_fields.h"

namespace tsg::tarnel {

using nlohmann::json;

namespace {

// Addresses the cloud record by directory and name instead of by id, so a status can be set even
// for a row whose asset and file ids are unset.
json by_path_body(const std::string& status, const FileModel& file) {
  return {{"status", status}, {"directory_path", file.directory_path}, {"name", file.filename}};
}

void save(FileModel& file) { db_files.atomic_save(file); }

// A flag that as_bool rejects counts as false, so one unreadable "is_archive" value skips its file
// set instead of ending the whole archive check with an exception.
bool truthy_setting(const json& value) {
  try {
    return utils::as_bool(value);
  } catch (const std::invalid_argument&) {
    return false;
  }
}
}  // namespace

// Returns false, after logging, for an API error, a missing file or a filesystem error; any other
// exception reaches the caller.
bool create_folder(TarnelAPI& api, FileModel& file, const std::string& local_storage_id, const std::string& mount_point,
                   const json& options) {
  try {
    api.create_folder(local_storage_id, file, mount_point, false, options);
  } catch (const APIException& e) {
    app_log().error("Folder creation failed!");
    return false;
  } catch (const MissingFileError& e) {
    app_log().error("Folder creation failed! {}", e.what());
    return false;
  } catch (const std::filesystem::filesystem_error& e) {
    app_log().error("Folder creation failed! {}", e.what());
    return false;
  }
  // Reached only when the cloud call succeeded. The failure branches return before this point, so
  // the row is not saved as settled for a folder the cloud did not accept.
  file.growing = false;
  save(file);
  return true;
}

// API errors are reported through the return value, not thrown. When failed_status is not null it
// receives the status of the refusal; on success it is not written, so the caller must initialise
// it before the call.
bool mark_file_missing(TarnelAPI& api, const FileModel& missing_file, const std::string& storage_id,
                       int* failed_status) {
  const std::string path = missing_file.full_path();
  try {
    api.update_file_by_path(storage_id, nullptr, by_path_body("MISSING", missing_file));
  } catch (const APIException& e) {
    if (failed_status) *failed_status = static_cast<int>(status_of(e));
    // A 404 means the cloud has no record at that path, so there was nothing to mark; it is logged
    // at debug level while other statuses are logged as errors. The caller gets false in both
    // cases.
    if (status_of(e) == 404) {
      app_log().debug("File was not marked as missing \"{}\"!", path);
    } else {
      app_log().error("File was not marked as missing \"{}\"!", path);
    }
    return false;
  }
  app_log().info("Marked file as missing \"{}\"", path);
  return true;
}

// Takes one of two routes. If the cloud record has no checksum but the row has one, for example ""
// against "abc", the record is updated by its ids with status and checksum together. Otherwise
// only the status is sent, addressed by path. API errors from either route go to the caller.
void patch_rediscovered_file(TarnelAPI& api, const FileModel& file_model, const json& file_json,
                             const std::string& local_storage_id) {
  const std::string checksum = utils::any_text_field(file_json, "checksum");
  if (checksum.empty() && file_model.checksum && !file_model.checksum->empty()) {
    app_log().info("{}:Set checksum <{}> for rediscovered file", file_model.full_path(), *file_model.checksum);
    const std::string storage = utils::any_text_field(file_json, "storage_id");
    // A storage mismatch is logged but does not stop the update, which is addressed by the asset
    // and file ids of the record and not by storage.
    if (!same_id(storage, local_storage_id))
      app_log().warning("{}:File storage not equal: {} != {}", file_model.full_path(), storage, local_storage_id);
    api.update_file(utils::any_text_field(file_json, "asset_id"), utils::any_text_field(file_json, "id"), nullptr,
                    {{"status", "REDISCOVERED"}, {"checksum", *file_model.checksum}});
    return;
  }
  api.update_file_by_path(local_storage_id, nullptr, by_path_body("REDISCOVERED", file_model));
}

// Clears the row's cloud link only when the lookup by ids fails with 404. If the lookup succeeds,
// the row is neither changed nor saved.
void unlink_file_if_not_found(TarnelAPI& api, FileModel& file) {
  const std::string asset_id = id_text(file.asset_id);
  const std::string file_id = id_text(file.local_file_id);
  if (asset_id.empty() || file_id.empty()) {
    // Without both ids there is nothing to look up, and nothing to unlink.
    app_log().warning("{}:Unlink lacks info: file<{}>, asset<{}>", file.full_path(), file_id, asset_id);
    return;
  }
  try {
    api.get_asset_file(asset_id, file_id, {404});
  } catch (const APIException& e) {
    // A status such as 403 or 500 does not prove that the file is gone, so the ids are kept and
    // the error is passed on.
    if (status_of(e) != 404) throw;
    app_log().info("{}:File<{}> not found in asset<{}>!", file.full_path(), file_id, asset_id);
    // The four ids describe one link and are dropped together before a single save, so the stored
    // row does not keep, say, a file set id without its asset.
    file.asset_id.reset();
    file.version_id.reset();
    file.local_file_id.reset();
    file.local_file_set_id.reset();
    save(file);
  }
}

// A normal return means the ids in the row lead to an existing cloud file, either as they were or
// after the row was moved to another asset. When the file cannot be found, the caller gets an
// APIException with status 404 and must handle it.
void relink_file_if_not_found(TarnelAPI& api, FileModel& file, const std::string& local_storage_id) {
  const std::string asset_id = id_text(file.asset_id);
  const std::string file_id = id_text(file.local_file_id);
  if (asset_id.empty() || file_id.empty()) {
    // No request is made with a missing id; the caller treats the row as one
    // whose cloud file is gone.
    app_log().warning("{}:Relink lacks info: file<{}>, asset<{}>", file.full_path(), file_id, asset_id);
    throw APIException(fmt::format("File<{}> of asset<{}> not found: the local record lacks its ids", file_id, asset_id),
                       404);
  }
  try {
    api.get_asset_file(asset_id, file_id, {404});
    return;
  } catch (const APIException& not_found) {
    if (status_of(not_found) != 404) throw;
    app_log().info("{}:File<{}> not found in asset<{}>!", file.full_path(), file_id, asset_id);
    // The file id is part of the filter along with checksum and type, because the search looks for
    // the same file under a different asset and not for a copy of its content. A row without a
    // checksum sends an empty one.
    json query = {{"checksum", file.checksum.value_or("")}, {"id", file_id}, {"type", file.file_type}};
    json records = json::array();
    try {
      records = page_objects(api.get_storage_files(local_storage_id, {404}, query));
    } catch (const APIException& e) {
      // A 404 from the search means no match: records stays an empty array and control falls
      // through to the final throw. Other statuses leave the function at once.
      if (status_of(e) != 404) throw;
    }
    if (!records.empty()) {
      const json& record = records[0];
      // Only the first record is examined, and its id must equal the one in the row. A record with
      // another id is logged and not linked, even if its checksum agrees.
      if (same_id(utils::any_text_field(record, "id"), file_id)) {
        // The file id was just found equal, so local_file_id stays as it is; only the asset,
        // version and file set around it are replaced.
        file.asset_id = Uuid::parse(utils::any_text_field(record, "asset_id"));
        file.version_id = Uuid::parse(utils::any_text_field(record, "version_id"));
        file.local_file_set_id = Uuid::parse(utils::any_text_field(record, "file_set_id"));
        save(file);
        app_log().info("{}:Linked to new file_set<{}> and asset<{}> pair (assets merge?)", file.full_path(),
                   utils::any_text_field(record, "file_set_id"), utils::any_text_field(record, "asset_id"));
        return;
      }
      app_log().info("{}:File found with different id: {}", file.full_path(), utils::any_text_field(record, "id"));
    } else {
      app_log().info("{}:{}:{}:No file found", file.full_path(), asset_id, file_id);
    }
    // The handler for the search has already ended, so this bare throw passes on the first error,
    // the 404 of the lookup by ids.
    throw;
  }
}

// True means that the cloud knows this path with the same type and the row's transfer state has
// been reset. A directory is marked REDISCOVERED here; for a file no status is sent, only checks
// are made. A deleted path or asset raises FileIngestError instead of returning false.
bool possibly_rediscovered_file(TarnelAPI& api, FileModel& file, const std::string& local_storage_id) {
  const std::string path = file.full_path();
  std::optional<json> record = get_file_by_path(api, file, local_storage_id, {404});
  if (!record) {
    app_log().info("File is not a rediscovered missing file \"{}\"", path);
    // With no cloud record at the path the suspicion is settled, so the flag is cleared and saved.
    // The other false returns leave the flag set.
    file.possibly_rediscovered = false;
    save(file);
    return false;
  }
  if (utils::any_text_field(*record, "type") != file.file_type) {
    app_log().info("Bad file type response {}", log_file_response_helper(record).dump());
    return false;
  }
  if (file.is_directory()) {
    try {
      api.update_file_by_path(local_storage_id, nullptr, by_path_body("REDISCOVERED", file));
    } catch (const APIException& e) {
      // A 403 or 404 for a directory is logged and answered with false, and the row is not saved;
      // any other status goes to the caller.
      if (status_of(e) != 403 && status_of(e) != 404) throw;
      app_log().error("Failed to rediscover directory \"{}\": {}", path, e.what());
      return false;
    }
    file.growing = false;
    app_log().info("Marked folder as rediscovered \"{}\"", path);
  } else {
    // This check reads only statuses already in the record and needs no request. It therefore
    // comes before the recycle bin check, which has to fetch the asset.
    if (tarnel_file_is_deleted(*record)) {
      app_log().error("The file path is DELETED \"{}\": {}", path, log_file_response_helper(record).dump());
      throw FileIngestError(
          fmt::format("The file path is deleted \"{}\" (asset<{}>/file<{}>/fileset<{}>/format<{}>)", path,
                      utils::any_text_field(*record, "asset_id"), utils::any_text_field(*record, "id"),
                      utils::any_text_field(*record, "file_set_id"), utils::any_text_field(*record, "format_id")));
    }
    app_log().info("Possibly a rediscovered file \"{}\"", path);
    raise_on_file_in_recycle_bin(api, *record);
    // The record was found by path, while the ids in the row may point to some other file that no
    // longer exists. Such stale ids are cleared here; the ids of the found record are not copied
    // into the row.
    if (file.asset_id && file.local_file_id) unlink_file_if_not_found(api, file);
  }
  // The transfer fields are reset only after the checks have passed, since each earlier exit skips
  // these lines.
  file.transferring = false;
  file.transferring_agent_name.reset();
  save(file);
  return true;
}

// Looks for the proxy by the ids in the row first and by path second, and returns nullopt if
// neither finds it. Only the path lookup rewrites the row, because a hit by ids shows that the
// link still works.
std::optional<json> rediscover_edit_proxy(TarnelAPI& api, FileModel& file_model, const std::string& local_storage_id) {
  std::optional<json> record;
  const std::string asset_id = id_text(file_model.asset_id);
  const std::string file_id = id_text(file_model.local_file_id);
  if (!asset_id.empty() && !file_id.empty()) {
    try {
      record = api.get_asset_file(asset_id, file_id, {404});
    } catch (const APIException& e) {
      if (status_of(e) != 404) throw;
    }
  }
  // This also runs when the row had ids but they led to a 404, so a stale link is replaced by the
  // one found at the path.
  if (!record) {
    try {
      json found = api.get_file(local_storage_id, file_model.full_path(), std::nullopt, {404},
                                {{"type", file_model.file_type}});
      if (!found.is_null()) {
        record = found;
        update_model_fields(file_model, found, {"id", "size", "checksum"});
        // The link ids are set by hand because the names differ between the two sides: "id" in the
        // record is local_file_id in the row, and "file_set_id" is local_file_set_id.
        file_model.asset_id = Uuid::parse(utils::any_text_field(found, "asset_id"));
        file_model.version_id = Uuid::parse(utils::any_text_field(found, "version_id"));
        file_model.local_file_id = Uuid::parse(utils::any_text_field(found, "id"));
        file_model.local_file_set_id = Uuid::parse(utils::any_text_field(found, "file_set_id"));
        save(file_model);
      }
    } catch (const APIException& e) {
      if (status_of(e) != 404) throw;
    }
  }
  // The record was read before this update, so the caller still sees "MISSING" in the returned
  // JSON after the cloud was told CLOSED.
  if (record && utils::any_text_field(*record, "status") == "MISSING")
    api.update_file(utils::any_text_field(*record, "asset_id"), utils::any_text_field(*record, "id"), nullptr,
                    {{"status", "CLOSED"}});
  return record;
}

// Deletes the file first and then its file set, the latter only if no files are left in it. An
// empty id skips the steps that need it, so a call without a file id can still remove an empty
// set.
void delete_asset_file_record(TarnelAPI& api, const std::string& asset_id, const std::string& file_id,
                              const std::string& file_set_id) {
  TarnelAPI& api500 = api.retry_500();
  if (!asset_id.empty() && !file_id.empty()) {
    try {
      api500.delete_asset_file(asset_id, file_id);
    } catch (const APIException& e) {
      // A 404 means the file is already gone, so a repeated call can carry on to the file set.
      if (status_of(e) != 404) throw;
    }
  }
  if (!asset_id.empty() && !file_set_id.empty()) {
    // The listing must follow the file deletion, or the deleted file would itself keep the set
    // alive. Of a set with two files, one remains here and the set stays; of a set with one file,
    // nothing remains and the set is deleted.
    if (!page_objects(api500.get_files_for_file_set(asset_id, file_set_id)).empty()) return;
    try {
      api.delete_file_set(asset_id, file_set_id, true, true);
    } catch (const APIException& e) {
      if (status_of(e) != 404) throw;
    }
  }
}

// Works out what an archived format becomes when one of its files goes missing. Another archive
// copy that matches leaves it unchanged, a closed file of the same name that does not match gives
// FAILED_TO_ARCHIVE, and no candidate gives NOT_ARCHIVED. API errors are logged and end the work
// without being thrown.
void handle_missing_file_archive_status(TarnelAPI& api, const FileModel& missing_file) {
  TarnelAPI& api500 = api.retry_500();
  const std::string path = missing_file.full_path();
  const std::string asset_id = id_text(missing_file.asset_id);
  const std::string format_id = id_text(missing_file.format_id);
  const std::string version_id = id_text(missing_file.version_id);
  // Asset and format ids are needed to read and update the format, and the version id for the last
  // step, so all three are required before the first request.
  if (asset_id.empty() || format_id.empty() || version_id.empty()) {
    app_log().warning("{}: File lacks information to update archive status, asset/version/format {}/{}/{}", path,
                  asset_id, version_id, format_id);
    return;
  }
  json format;
  try {
    format = api500.get_format(asset_id, format_id, {404});
  } catch (const APIException& e) {
    if (status_of(e) == 404) {
      app_log().info("{}/{}: format no longer exists", asset_id, format_id);
    } else {
      app_log().error("{}/{}: Failed to get format {}", asset_id, format_id, e.what());
    }
    return;
  }
  if (utils::any_text_field(format, "archive_status") != "ARCHIVED") {
    app_log().info("{}/{}: format is not archived, will not update status", asset_id, format_id);
    return;
  }
  std::string new_status = "NOT_ARCHIVED";
  try {
    for (const auto& file_set : page_objects(api500.get_file_sets_for_format(asset_id, format_id))) {
      const std::string file_set_id = utils::any_text_field(file_set, "id");
      if (!file_set.contains("is_archive") || !truthy_setting(file_set["is_archive"])) continue;
      // The set that held the missing file cannot serve as proof of another copy.
      if (same_id(file_set_id, missing_file.local_file_set_id)) continue;
      for (const auto& f : page_objects(api500.get_files_for_file_set(asset_id, file_set_id))) {
        if (utils::any_text_field(f, "original_name") != missing_file.filename ||
            utils::any_text_field(f, "status") != "CLOSED")
          continue;
        const json size = f.value("size", json());
        // Both sizes must be known and equal; a size absent on either side counts as no match.
        const bool same_size = missing_file.size && size.is_number_integer() && size.get<long long>() == *missing_file.size;
        const std::string checksum = utils::any_text_field(f, "checksum");
        // Checksums count against a candidate only when both sides have one. With 500 bytes on
        // each side and no cloud checksum the file matches; with "abc" against "abd" it does not.
        const bool checksums_differ =
            !checksum.empty() && missing_file.checksum && !missing_file.checksum->empty() && checksum != *missing_file.checksum;
        if (same_size && !checksums_differ) {
          app_log().info("{}/{}: found another archive fileset {} matching missing file", asset_id, format_id,
                     file_set_id);
          return;
        }
        app_log().info(
            "{}/{}: closed file with the same name as missing file in different archive fileset {} has different "
            "size or checksum",
            asset_id, format_id, file_set_id);
        // The loop goes on after a mismatch, because a later file set may still hold a matching
        // copy and return before any status is written.
        new_status = "FAILED_TO_ARCHIVE";
      }
    }
  } catch (const APIException& e) {
    // Returning here avoids writing a status worked out from only some of the file sets.
    app_log().error("{}/{}: Failed to get filesets for format {}", asset_id, format_id, e.what());
    return;
  }
  try {
    json data = {{"archive_status", new_status}};
    api500.update_format(asset_id, format_id, data);
  } catch (const APIException& e) {
    app_log().error("{}/{} failed to update format to {}: {}", asset_id, format_id, new_status, e.what());
    return;
  }
  // Only the format named ORIGINAL passes its status on to the asset version; a change to another
  // format ends here.
  if (utils::any_text_field(format, "name") != "ORIGINAL") return;
  try {
    api500.update_asset_version(asset_id, version_id, {{"archive_status", new_status}});
  } catch (const APIException& e) {
    if (status_of(e) == 404) return;
    app_log().error("{}: failed to update asset to archive status {}: {}", asset_id, new_status, e.what());
  }
}

// Returns newly built rows that are not saved, highest version first. Missing or empty suffixes
// and a failed cloud query all give an empty list, so the caller cannot tell a failure from no
// matches except through the log.
std::vector<FileModel> search_for_file_version_matches(TarnelAPI& api, const FileModel& file,
                                                       const std::string& local_storage_id,
                                                       const std::optional<std::string>& asset_versions_suffix,
                                                       const std::optional<std::string>& raw_asset_versions_suffix) {
  std::vector<FileModel> out;
  if (!asset_versions_suffix || asset_versions_suffix->empty() || !raw_asset_versions_suffix ||
      raw_asset_versions_suffix->empty())
    return out;
  // Keeps the part before the first '#'. A suffix "_v##" gives "_v", and with the root "clip" the
  // query name becomes "clip_v*". Without a '#', find returns npos and substr keeps the whole
  // suffix.
  const std::string version_text = raw_asset_versions_suffix->substr(0, raw_asset_versions_suffix->find('#'));
  const std::string name_root = file.name_root.value_or("");
  json records;
  try {
    records = page_objects(api.retry_500().get_storage_files(local_storage_id, {},
                                                             {{"directory_path", file.directory_path},
                                                              {"path_separator", "/"},
                                                              {"type", "FILE"},
                                                              {"name", name_root + version_text + "*"}}));
  } catch (const APIException& e) {
    app_log().error("{}:Failed to discover previous file version {}", file.full_path(), e.what());
    return out;
  }
  std::set<std::string> seen;
  for (const auto& record : records) {
    const std::string name = utils::any_text_field(record, "name");
    // Leaves out the file itself and repeated names, so each name yields at most one match.
    if (name.empty() || name == file.filename || seen.count(name)) continue;
    FileVersion version = parse_file_version(name, asset_versions_suffix);
    // The wildcard can also catch names that merely begin alike, so the root parsed from the found
    // name must equal the root of this file.
    if (version.name_root != name_root) continue;
    seen.insert(name);
    FileModel match;
    match.directory_path = file.directory_path;
    match.filename = name;
    match.file_type = FILE_TYPE_FILE;
    match.name_root = version.name_root;
    match.asset_id = Uuid::parse(utils::any_text_field(record, "asset_id"));
    match.file_extension = version.extension;
    match.version_number = version.version_number;
    out.push_back(std::move(match));
  }
  // Versions 1, 3, 2 come out as 3, 2, 1; the stable sort keeps the cloud's order among equal
  // version numbers.
  std::stable_sort(out.begin(), out.end(),
                   [](const FileModel& a, const FileModel& b) { return a.version_number > b.version_number; });
  return out;
}

}  // namespace tsg::tarnel
