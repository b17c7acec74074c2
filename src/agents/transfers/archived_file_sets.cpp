/*
 * Finds the place on this storage where an archive copy or a restore may land, by matching cloud
 * records against folders and the local disk. A download into an archive folder looks up the
 * archive set there and fetches just the listed files that are not on disk yet. A restore first
 * gathers archived sets that pass the storage and folder tests, then takes the first whose folder
 * has no conflicting files. The check for deleted files stands apart: it changes cloud records and
 * then raises. No state is kept between calls, and folders are compared as text after separators
 * are normalized.
 */
#include "agents/transfers/archived_file_sets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "agents/transfers/destination_folders.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"

namespace tsg::transfers {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder path of a cloud record in this system's separators, without a
// trailing separator.
std::string folder_path(std::string path) {
  // Both separator styles end up equal: "projects\a\" becomes "projects/a". The size test keeps a
  // lone "/" from shrinking to an empty string, and an empty path stays empty. A leading slash is
  // kept, so "/a" and "a" are different folders.
  std::replace(path.begin(), path.end(), '\\', '/');
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Only the list entries are normalized here, so the caller must pass `path` through folder_path
// first. An empty list gives false; callers that treat an empty list as "no restriction" test for
// it beforehand.
bool among(const std::string& path, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return folder_path(p) == path; });
}

// The map is keyed by file id, not by name. A file without an entry keeps the name from its
// record.
std::string output_name(const json& file, const std::map<std::string, std::string>& names) {
  auto it = names.find(utils::any_text_field(file, "id"));
  return it != names.end() ? it->second : utils::any_text_field(file, "name");
}

// Only a JSON true counts; the text "true", the number 1 and null give false. The contains test
// must come first, because operator[] on a const json object requires the key to exist.
bool truthy(const json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_boolean() && record[key].get<bool>();
}

// The storage and destination tests shared by both archived-set lookups;
// false (logged) when the set may not take the restore.
bool on_this_storage_at(const json& file_set, const std::optional<std::string>& destination_directory_path,
                        const std::optional<std::string>& collection_storage_id, const std::string& local_storage_id) {
  const std::string id = utils::any_text_field(file_set, "id");
  // Without a collection storage this test is skipped. With one, it must be the local storage,
  // even if the set itself lies here.
  if (collection_storage_id && *collection_storage_id != local_storage_id) {
    app_log().info("{}:{}:Wrong storage: {}", id, local_storage_id, *collection_storage_id);
    return false;
  }
  if (utils::any_text_field(file_set, "storage_id") != local_storage_id) {
    app_log().info("Another storage: {}", utils::any_text_field(file_set, "storage_id"));
    return false;
  }
  // An absent destination accepts the set's own folder. A destination that is present but empty is
  // still compared, so it matches only an empty base_dir.
  if (destination_directory_path &&
      folder_path(*destination_directory_path) != folder_path(utils::any_text_field(file_set, "base_dir"))) {
    app_log().info("New destination selected: {}", *destination_directory_path);
    return false;
  }
  return true;
}
}  // namespace

std::optional<json> get_archive_file_set(TarnelAPI& tarnel_api, const std::string& asset_id,
                                         const std::string& format_id, const std::string& local_storage_id,
                                         const std::string& destination_directory_path) {
  const std::string destination = folder_path(destination_directory_path);
  // Returns before any cloud request. archive_files_to_download relies on this when the download
  // folder is the mount point itself.
  if (destination.empty()) return std::nullopt;
  json file_sets = tarnel_api.get_file_sets_by_format_and_storage(asset_id, format_id, local_storage_id);
  for (const json& file_set : file_sets) {
    if (folder_path(utils::any_text_field(file_set, "base_dir")) != destination) continue;
    // A set on the same path that is not an archive doesn't end the search; a later set in the
    // listing may still match.
    if (truthy(file_set, "is_archive")) {
      app_log().info("{}/{}, found existing archive fileset id {}", asset_id, format_id,
                     utils::any_text_field(file_set, "id"));
      return file_set;
    }
    app_log().info("{}/{}, fileset {} on the same path is not an archive", asset_id, format_id,
                   utils::any_text_field(file_set, "id"));
  }
  return std::nullopt;
}

ArchiveFilesToDownload archive_files_to_download(FileSetTransfer& transfer, const std::string& asset_id,
                                                 const std::string& format_id, const json& files,
                                                 const std::string& download_folder,
                                                 const std::map<std::string, std::string>& file_to_output_filename_map) {
  ArchiveFilesToDownload result;
  const std::string& mount_point = transfer.settings.mount_point;
  // Set folders are compared relative to the mount point: with mount point /mnt/a and download
  // folder /mnt/a/x, the lookup is for "x". A result of "." is passed on as an empty string, which
  // finds no archive set, so every file is downloaded.
  const std::string relative = utils::get_relpath(download_folder, mount_point);
  auto archive = get_archive_file_set(transfer.tarnel_api, asset_id, format_id, transfer.settings.local_storage_id,
                                      relative == "." ? "" : relative);
  if (!archive) {
    result.files_to_download = files;
    return result;
  }
  json archived =
      transfer.tarnel_api.retry_500().get_files_for_file_set(asset_id, utils::any_text_field(*archive, "id"));
  // Built with the same get_absolute_path as the destinations below, so that plain string lookup
  // can match them.
  std::set<std::string> archived_paths;
  for (const json& file : archived)
    archived_paths.insert(utils::get_absolute_path(
        mount_point, {utils::any_text_field(file, "directory_path"), utils::any_text_field(file, "name")}));
  for (const json& file : files) {
    const std::string destination = utils::get_absolute_path(download_folder, {output_name(file, file_to_output_filename_map)});
    if (!archived_paths.count(destination)) {
      app_log().error("destination path {} not found in existing archive fileset {}", destination,
                      utils::any_text_field(*archive, "id"));
      continue;
    }
    struct stat st {};
    if (::stat(destination.c_str(), &st) != 0) {
      // Only ENOENT means the file still has to be fetched. Any other failure, such as a denied
      // directory, leaves it unknown whether a file is there, so the whole call is aborted.
      if (errno == ENOENT) {
        result.files_to_download.push_back(file);
        continue;
      }
      // Saved before logging, since the logging call may overwrite errno.
      int error = errno;
      app_log().error("failed to get file stats for {}", destination);
      throw std::system_error(error, std::generic_category(), destination);
    }
    // A missing or non-numeric size becomes -1, which no file on disk can have, so an existing
    // file then counts as a conflict. With 1000 bytes on disk, a record of 1000 skips the download
    // and a record of 999 raises.
    long long source_size = file.contains("size") && file["size"].is_number() ? file["size"].get<long long>() : -1;
    if (static_cast<long long>(st.st_size) != source_size)
      throw FilePathExist(fmt::format("file with different size exists on path {}", destination));
  }
  // The complete listing of the archive set is returned, including files already on disk, while
  // files_to_download may be empty.
  result.archived_files = archived;
  result.archive_file_set = archive;
  return result;
}

void check_for_local_deleted_files(FileSetTransfer& transfer, const json& files, const std::string& download_folder,
                                   const std::map<std::string, std::string>& file_to_output_filename_map) {
  TarnelAPI& api = transfer.tarnel_api;
  bool restored = false;
  for (const json& file : files) {
    const std::string destination = utils::get_absolute_path(download_folder, {output_name(file, file_to_output_filename_map)});
    const std::string relative = utils::get_relpath(destination, transfer.settings.mount_point);
    json record = api.get_file(transfer.settings.local_storage_id, relative, std::string("/"), {}, {{"type", "FILE"}});
    if (!record.is_object() || record.empty()) continue;
    const std::string asset_id = utils::any_text_field(record, "asset_id");
    const std::string file_set_id = utils::any_text_field(record, "file_set_id");
    // The set and the file are tested independently, so one record can lead to a restored set, a
    // closed file, or both.
    if (!file_set_id.empty()) {
      json file_set = api.get_file_set(asset_id, file_set_id);
      if (utils::any_text_field(file_set, "status") == "DELETED") {
        api.restore_file_set(asset_id, file_set_id);
        restored = true;
      }
    }
    if (utils::any_text_field(record, "status") == "DELETED") {
      api.update_file(asset_id, utils::any_text_field(record, "id"), nullptr, {{"status", "CLOSED"}});
      restored = true;
    }
  }
  // Raised only after the loop, so one call handles every file; raising at the first hit would
  // leave the later records untouched.
  if (restored) throw FileRestoredFromDeletedError("File restored from deleted.");
}

std::optional<json> get_archived_file_set(TarnelAPI& tarnel_api, const std::optional<std::string>& destination_directory_path,
                                          const std::string& asset_id, const std::string& file_set_id,
                                          const std::optional<std::string>& collection_storage_id,
                                          const std::string& local_storage_id,
                                          const std::vector<std::string>& asset_paths) {
  json file_set;
  try {
    file_set = tarnel_api.get_file_set(asset_id, file_set_id, {404});
  } catch (const APIException& e) {
    // Only a 404 means "absent". An exception without a status code counts as 0 and is passed on
    // like the other errors.
    if (e.status_code.value_or(0) != 404) throw;
    app_log().warning("{}:File set not found", file_set_id);
    return std::nullopt;
  }
  if (!on_this_storage_at(file_set, destination_directory_path, collection_storage_id, local_storage_id))
    return std::nullopt;
  const std::string base_dir = folder_path(utils::any_text_field(file_set, "base_dir"));
  // The collection paths are checked here only when a collection storage is given, whereas
  // get_archived_file_sets checks them whenever the list is not empty.
  if (collection_storage_id && !asset_paths.empty() && !among(base_dir, asset_paths)) {
    app_log().info("Base dir path does not match restore collection path: {}", base_dir);
    return std::nullopt;
  }
  app_log().info("Restore to existing file set:{}:{}", utils::any_text_field(file_set, "id"), base_dir);
  return file_set;
}

std::vector<json> get_archived_file_sets(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& format_id,
                                         const std::vector<std::string>& asset_paths,
                                         const std::optional<std::string>& collection_storage_id,
                                         const std::string& local_storage_id,
                                         const std::optional<std::string>& destination_directory_path) {
  std::vector<json> found;
  // The loop keeps only ARCHIVED sets, so the listing is requested with skip_archived off.
  json file_sets = tarnel_api.get_file_sets_for_format(asset_id, format_id, 100, {{"skip_archived", false}});
  for (const json& file_set : file_sets) {
    if (utils::any_text_field(file_set, "status") != "ARCHIVED") continue;
    app_log().info("Found archived fileset: {}", utils::any_text_field(file_set, "id"));
    if (!on_this_storage_at(file_set, destination_directory_path, collection_storage_id, local_storage_id)) continue;
    const std::string base_dir = folder_path(utils::any_text_field(file_set, "base_dir"));
    if (!asset_paths.empty() && !among(base_dir, asset_paths)) {
      json paths = asset_paths;
      app_log().info("Collection map \"{}\" not in {}", base_dir, paths.dump());
      continue;
    }
    found.push_back(file_set);
  }
  return found;
}

std::vector<json> gather_archived_file_sets(TarnelAPI& tarnel_api, const json& source_file_set,
                                            const std::string& asset_id, const std::string& format_id,
                                            const std::vector<std::string>& asset_paths,
                                            const std::optional<std::string>& collection_storage_id,
                                            const std::string& local_storage_id,
                                            const std::optional<std::string>& destination_directory_path) {
  std::vector<json> found;
  const std::string archive_id = utils::any_text_field(source_file_set, "archive_file_set_id");
  // The set named by the source goes in first. The order matters, because
  // pick_archived_file_set_to_restore takes the first candidate that fits.
  if (!archive_id.empty()) {
    if (auto set = get_archived_file_set(tarnel_api, destination_directory_path, asset_id, archive_id,
                                         collection_storage_id, local_storage_id, asset_paths))
      found.push_back(*set);
  }
  // The returned vector lives until the loop ends, so its elements can be moved out instead of
  // copied.
  for (json& set : get_archived_file_sets(tarnel_api, asset_id, format_id, asset_paths, collection_storage_id,
                                          local_storage_id, destination_directory_path))
    found.push_back(std::move(set));
  return found;
}

std::optional<json> pick_archived_file_set_to_restore(const std::string& asset_id, const std::string& mount_point,
                                                      const std::optional<std::string>& destination_file_set_name,
                                                      const json& file_names, FileSetTransfer& file_set_transfer,
                                                      const std::vector<json>& archived_file_set_jsons) {
  for (const json& candidate : archived_file_set_jsons) {
    app_log().info("{}:Select another file set to restore to", asset_id);
    // Copied for each candidate, so that a name replaced for one doesn't carry over to the next.
    json names = file_names;
    const std::string candidate_name = utils::any_text_field(candidate, "name");
    // With one file, requested set name "a.mov" and candidate "b.mov", the conflict check looks
    // for "b.mov". With two or more files the given names are used unchanged.
    if (names.size() == 1 && destination_file_set_name && !destination_file_set_name->empty() &&
        *destination_file_set_name != candidate_name)
      names = json::array({{{"name", candidate_name}}});
    try {
      const std::string folder =
          utils::get_absolute_path(mount_point, {folder_path(utils::any_text_field(candidate, "base_dir"))});
      // A FilePathExist rejects just this candidate; other exceptions end the whole search.
      file_set_transfer.check_for_local_file_conflict_bulk(folder, names, false);
    } catch (const FilePathExist& e) {
      std::string message = e.what();
      // The unsigned char parameter matters: std::tolower is undefined for negative values, which
      // bytes of non-ASCII file names can be where char is signed.
      std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
      app_log().info("Continue, {}", message);
      continue;
    }
    return candidate;
  }
  // Also reached when the candidate list is empty.
  app_log().warning("{}:Could not find a previous path to restore", asset_id);
  return std::nullopt;
}

}  // namespace tsg::transfers
