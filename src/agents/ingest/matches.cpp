// Per-file ingest: matches with cloud files that already exist (a moved
// file, a remote-storage copy, an identical file).
#include "agents/ingest/ingest_file_internal.h"

#include "agents/helpers.h"
#include "agents/missing_files/queue.h"
#include "agents/records.h"
#include "agents/remote_storage_cache.h"
#include "core/config/config.h"
#include "db/database.h"
#include "storage/remote_file.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "media/metadata.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tsg::agent {

using namespace ingest;
using nlohmann::json;

namespace {

// Local storage lookups pass the platform's own separator, while the remote lookup below uses "/".
std::string separator() { return std::string(1, static_cast<char>(fs::path::preferred_separator)); }

// The cloud file's local path: gone (true), present (false), or unreadable (absent).
std::optional<bool> local_file_gone(const Agent& agent, const json& match) {
  std::string path = get_mount_absolute_path(agent, utils::text_field(match, "directory_path"), utils::text_field(match, "name"));
  std::error_code ec;
  // A path that does not exist may show up as a not-found status or as an error code, so both
  // forms count as gone. not_a_directory means that a parent in the path is now a plain file.
  auto status = fs::status(path, ec);
  if (!ec) return !fs::exists(status);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return true;
  // Other errors, such as denied access or a failing mount, prove nothing about the file, so the
  // caller must not treat it as moved.
  return std::nullopt;
}

}  // namespace

// Treats the row as a moved file when the cloud knows its checksum on this storage and the old
// path is gone. The cloud file and file set are pointed at the new path first, and the row is
// saved last; an exception before that leaves it transferring for another pass. False hands the
// row on to the other steps of the per-file decision.
bool rediscovered_by_checksum_and_filename(ScannerAgent& agent, FileModel& file) {
  if (!file.checksum) {
    scanner_log().info("{}:Checksum field is empty, cannot rediscover by checksum, file {}", tag(file), file.full_path());
    return false;
  }
  // A name parsed as version 2 or higher is not taken for a move.
  if (file.version_number > 1) return false;
  TarnelAPI& cloud = api(agent);
  json match;
  try {
    match = cloud.get_file(agent.local_storage_id, file.full_path_from_storage_root(), separator(), {404},
                           {{"checksum", *file.checksum}, {"type", file.file_type}});
  } catch (const APIException& e) {
    // A miss may arrive as null or as a 404. Other statuses are raised, since a failing cloud call
    // does not show that no match exists.
    if (status_of(e) != 404) throw;
  }
  if (match.is_null()) {
    scanner_log().info("{}:File is not a rediscovered by checksum file {}", tag(file), file.full_path());
    return false;
  }
  if (utils::text_field(match, "type") != "FILE" || tarnel::tarnel_file_is_deleted(match)) {
    scanner_log().info("{}:Checksum match is not an active file: {}", tag(file), utils::string_field(match, "id"));
    return false;
  }
  // A file the cloud already lists as MISSING needs no look at the disk. Otherwise the old path
  // decides: if a/x.mov is matched for a new b/x.mov and still exists, the new file is a copy and
  // is left to later steps; if it is gone, the cloud file moves to b.
  if (utils::text_field(match, "status") != "MISSING") {
    auto gone = local_file_gone(agent, match);
    if (!gone) {
      // Unreadable is not gone: the row waits for a later pass.
      scanner_log().warning("{}:Matched file {} cannot be accessed; retry later", tag(file),
                            utils::string_field(match, "id"));
      throw FileIngestError(fmt::format("{}:Matched file by checksum cannot be accessed", file.full_path()));
    }
    if (!*gone) {
      scanner_log().info("{}:Discovered as copy of file {}", tag(file), utils::string_field(match, "id"));
      return false;
    }
    std::string old_dir = utils::text_field(match, "directory_path"), old_name = utils::text_field(match, "name");
    scanner_log().warning("File is missing or cannot be accessed and should be marked as MISSING {}",
                  join_relative_path(old_dir, old_name));
    // The old path's row goes to the missing-files queue. Having no such row does not stop the
    // rediscovery.
    auto old_row = db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND "
                                                    "\"file_type\" = 'FILE'",
                                                    old_dir, old_name);
    if (old_row)
      schedule_missing_files_handling(std::vector<FileModel>{*old_row});
    else
      scanner_log().info("Discovered file not found in local db");
  }
  std::string asset_id = utils::string_field(match, "asset_id");
  // An empty asset id is not looked up and counts as no asset. A deleted asset is not revived by a
  // file that reappears.
  auto asset = asset_id.empty() ? std::nullopt : tarnel::get_asset(cloud, asset_id);
  if (!asset || utils::text_field(*asset, "status") == "DELETED") {
    scanner_log().warning("{}:Matched file belongs to an asset from the recycle bin {}", tag(file), asset_id);
    return false;
  }
  scanner_log().info("{}:Rediscovered file by checksum {}", tag(file), utils::string_field(match, "id"));
  try {
    // Refused (403) or vanished (404) means this cloud file cannot be reused, so the row goes on
    // to the other steps. Other errors are raised.
    cloud.update_file(asset_id, utils::string_field(match, "id"), json{{"file_name", file.full_path()}},
                      {{"status", "REDISCOVERED"},
                       {"checksum", *file.checksum},
                       {"directory_path", file.directory_path},
                       {"name", file.filename}});
  } catch (const APIException& e) {
    if (status_of(e) != 403 && status_of(e) != 404) throw;
    scanner_log().warning("Failed to rediscover file {}: {}", file.full_path(), e.what());
    return false;
  }
  try {
    // The file set carries the folder and name too, so it has to follow the file to the new path.
    cloud.update_file_set(asset_id, utils::string_field(match, "file_set_id"),
                          {{"base_dir", file.directory_path}, {"name", file.filename}});
  } catch (const APIException& e) {
    if (status_of(e) != 404) throw;
    scanner_log().warning("File set<{}> does not exist! {}", utils::string_field(match, "file_set_id"),
                          file.full_path());
    return false;
  }
  if (!utils::string_field(match, "format_id").empty()) {
    auto format = tarnel::get_format(cloud, asset_id, utils::string_field(match, "format_id"));
    if (!format) {
      scanner_log().warning("Format<{}> does not exist! {}", utils::string_field(match, "format_id"), file.full_path());
      return false;
    }
    // Component ids are stored as JSON text: components with ids "a" and "b" give ["a","b"], and a
    // format without components gives [].
    json ids = json::array();
    if (format->contains("components") && (*format)["components"].is_array())
      for (const auto& c : (*format)["components"])
        if (c.contains("id")) ids.push_back(c["id"]);
    file.component_ids = ids.dump();
  }
  file.rediscovered_status = "rediscovered_moved_file_status";
  // The stored metadata is cleared, and the fresh reading serves only the subtitle test below; it
  // is not put on the row here.
  file.metadata.reset();
  utils::ExtractMetadataOptions options;
  options.file_size = file.size;
  options.metadata_timeout = static_cast<double>(agent.config->extract_mediainfo_timeout);
  options.mediainfo_timeout = agent.config->fast_extract_mediainfo_timeout;
  json metadata = utils::extract_metadata(absolute_path(agent, file), agent.config->no_data_read_during_scan, options);
  file.subtitle = utils::is_subtitle_file(metadata);
  // An unknown size is passed as 0.
  file.sidecar_metadata = utils::is_sidecar_metadata(file.filename, file.size.value_or(0));
  file.asset_id = uuid_of(match, "asset_id");
  // Version and format ids are replaced only when the match has them. The asset, file and file set
  // ids are assigned outright, so one absent from the match becomes empty on the row.
  if (auto v = uuid_of(match, "version_id")) file.version_id = v;
  if (auto f = uuid_of(match, "format_id")) file.format_id = f;
  file.local_file_id = uuid_of(match);
  file.local_file_set_id = uuid_of(match, "file_set_id");
  // Cleared only now that the cloud calls above have succeeded, so the row is not saved as done
  // with its cloud record half moved.
  clear_transferring(file);
  save(file);
  request_collection_map(agent, file);
  finish(file);
  return true;
}

// Builds the remote path with forward slashes under the base folder, where "." means the storage
// root. For base "media", a\b.mov becomes media/a/b.mov; for "." it becomes a/b.mov. The path must
// be relative, because joining one that starts with a slash would drop the base.
json remote_storage_match_found(TarnelAPI& tarnel_api, const std::string& file_relative_path,
                                const std::string& remote_storage_id, const std::string& remote_storage_method,
                                const std::string& remote_path, const std::string& file_type) {
  std::string base = remote_path == "." ? "" : remote_path;
  std::string relative = file_relative_path;
  for (auto& c : relative)
    if (c == '\\') c = '/';
  std::string joined = base.empty() ? relative : (fs::path(base) / relative).generic_string();
  std::string safe = remote_storage::get_safe_remote_file_path(joined, remote_storage_method);
  try {
    return tarnel_api.get_file(remote_storage_id, safe, "/", {404}, {{"type", file_type}});
  } catch (const APIException& e) {
    // Gives JSON null, so callers need one test for a miss. An error without a status code counts
    // as 0 and is raised.
    if (e.status_code.value_or(0) == 404) return nullptr;
    throw;
  }
}

bool aggregate_with_matching_remote_storage_file(ScannerAgent& agent, FileModel& file) {
  // When remote names get a uuid added, a file cannot be found there under its own path, so the
  // lookup is skipped.
  if (!agent.remote_storage_id || should_add_uuid_to_remote_filename(agent)) return false;
  TarnelAPI& cloud = api(agent);
  json method_value = remote_storage_method(agent);
  // A storage method that is absent or not text becomes an empty string rather than a JSON type
  // error.
  std::string method = method_value.is_string() ? method_value.get<std::string>() : "";
  json match = remote_storage_match_found(cloud, file.full_path(), *agent.remote_storage_id, method, agent.remote_path);
  if (match.is_null()) return false;
  if (utils::text_field(match, "type") == "DIRECTORY") {
    scanner_log().warning("{}:{}:matched with directory {}", tag(file), *agent.remote_storage_id,
                          utils::string_field(match, "id"));
    return false;
  }
  std::string asset_id = utils::string_field(match, "asset_id");
  if (asset_id.empty()) {
    // Left alone: the asset read that would follow can only fail.
    scanner_log().error("{}:file not bound to asset!: {}", tag(file), utils::string_field(match, "id"));
    return false;
  }
  // Not caught here: a failed read leaves this function before the row has been changed.
  json asset = cloud.get_asset(asset_id);
  if (utils::text_field(asset, "status") == "DELETED") {
    scanner_log().info("{}:{}:{}:asset is in the recycle bin!", tag(file), utils::string_field(match, "id"), asset_id);
    return false;
  }
  scanner_log().info("{}:{}:{}:remote storage match found", tag(file), utils::string_field(match, "id"), asset_id);
  // When the copy does not go through, the row joins the matched asset with a format and files of
  // its own. The asset id must be set first, because create_new_format_and_files works on the
  // row's asset.
  if (!copy_tarnel_file(agent, match, file)) {
    file.asset_id = Uuid::parse(asset_id);
    create_new_format_and_files(agent, file);
  }
  // The remote ids come from the match in both cases and are saved together with whatever the step
  // above put on the row.
  file.remote_file_id = uuid_of(match);
  file.remote_file_set_id = uuid_of(match, "file_set_id");
  save(file);
  return true;
}

namespace ingest {

// Searches by checksum first and, only if that finds nothing and file names serve as external ids,
// by name. A checksum match returns without touching the row; a match by name also sets its skip
// flags.
json find_identical_file(ScannerAgent& agent, FileModel& file) {
  TarnelAPI& cloud = api(agent);
  if (file.checksum) {
    std::optional<json> match;
    try {
      match = tarnel::get_first_file_by_checksum_not_in_recycle_bin(cloud, *file.checksum, agent.local_storage_id,
                                                                    agent.aggregate_only_on_same_storage,
                                                                    agent.enable_auto_versioning);
    } catch (const APIException& e) {
      // A 404 is simply no match, and the search by external id still gets its turn.
      if (status_of(e) != 404) throw;
    }
    if (match) {
      scanner_log().info("{}:Found matching file by checksum {}", tag(file), utils::string_field(*match, "id"));
      return *match;
    }
  }
  if (!agent.filename_is_external_id) return nullptr;
  json found = nullptr;
  json assets = cloud.get_assets_by_external_id(file.filename, std::nullopt, "ACTIVE");
  for (const auto& asset : assets) {
    std::string asset_id = utils::string_field(asset, "id");
    json formats = cloud.get_asset_formats(asset_id);
    // Lists may come wrapped in an object under "objects" or as a plain array; both are reduced to
    // the array.
    if (formats.is_object() && formats.contains("objects")) formats = formats["objects"];
    for (const auto& format : formats) {
      if (utils::text_field(format, "name") != "ORIGINAL") continue;
      json files = cloud.get_asset_files(asset_id);
      if (files.is_object() && files.contains("objects")) files = files["objects"];
      for (const auto& candidate : files) {
        // No checksum is compared on this path, so the candidate must belong to the ORIGINAL
        // format and agree in name and size. A size unknown on either side rules it out.
        if (utils::text_field(candidate, "format_id") != utils::string_field(format, "id")) continue;
        if (utils::text_field(candidate, "name") != file.filename) continue;
        if (!candidate.contains("size") || !file.size || candidate["size"] != *file.size) continue;
        if (agent.aggregate_only_on_same_storage && utils::text_field(candidate, "storage_id") != agent.local_storage_id)
          continue;
        found = candidate;
        // The type may stand under "type" or "asset_type". An asset of another type is turned into
        // an ASSET once one of its files matches.
        if (utils::text_field(asset, "type", utils::text_field(asset, "asset_type")) != "ASSET") cloud.update_asset(asset_id, {{"type", "ASSET"}});
      }
    }
  }
  if (!found.is_null()) {
    scanner_log().info("{}:Skip upload and transcode. Found by external_id: {}", tag(file),
                       utils::string_field(found, "id"));
    // Set on the row in memory only; saving it is up to the caller.
    file.skip_upload = true;
    file.skip_transcode = true;
  }
  return found;
}

}  // namespace ingest

}  // namespace tsg::agent
