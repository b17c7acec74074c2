// Auto-versioning: the throttle, the reset for a new ingest, the candidate
// test, the version lookups and the searches for copies of the old content.
#include "agents/file_monitor/auto_version.h"

#include "agents/agent.h"
#include "agents/helpers.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/storage_errors.h"
#include "db/database.h"
#include "db/models.h"
#include "storage/remote_file.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

using nlohmann::json;

namespace {


// Callers here read an empty text as a missing field. Null JSON is passed too, for example when
// the id of a search without a result is logged.
std::string av_text(const json& record, const char* key) { return utils::any_text_field(record, key); }

bool av_has_text(const json& record, const char* key) { return !av_text(record, key).empty(); }

// The row as a probe of the upload-skip decision: its name and folder with
// the given checksum, asset, format and version.
FileModel av_probe_of(const FileModel& file, const std::string& checksum, const std::string& asset_id,
                   const std::string& format_id, const std::string& version_id) {
  // Works on a copy, so the caller's row keeps its own values. An id text that does not parse
  // leaves that id unset in the probe.
  FileModel probe = file;
  probe.checksum = checksum;
  probe.asset_id = Uuid::parse(asset_id);
  probe.format_id = Uuid::parse(format_id);
  probe.version_id = Uuid::parse(version_id);
  return probe;
}

// The cloud storages (id, method) whose copies are searched: `first` (when
// given), then every other S3, GCS, B2 or AZURE storage holding a source file
// set of the format.
std::vector<std::pair<std::string, std::string>> av_cloud_storages_of_format(TarnelAPI& api, const std::string& asset_id,
                                                                          const std::string& format_id,
                                                                          const json& first) {
  std::vector<std::pair<std::string, std::string>> storages;
  // The given storage goes in front, so it is searched first, and its method is not filtered as
  // those of the later ones are.
  if (first.is_object() && av_has_text(first, "id")) storages.emplace_back(av_text(first, "id"), av_text(first, "method"));
  json sets = api.retry_500().get_file_sets_sources_for_format(asset_id, format_id, 100);
  // The answer may be a page object with "objects" or a bare array; both are walked the same way.
  for (const auto& set : sets.is_object() ? sets.value("objects", json::array()) : sets) {
    const std::string method = av_text(set, "storage_method");
    const std::string id = av_text(set, "storage_id");
    if (method != "S3" && method != "GCS" && method != "B2" && method != "AZURE") continue;
    bool seen = false;
    // Several file sets can lie on one storage, which should be searched once. With A given first
    // and sets on A, B and B, the result is A, B.
    for (const auto& s : storages) seen = seen || s.first == id;
    if (!seen && !id.empty()) storages.emplace_back(id, method);
  }
  return storages;
}

// A RemoteStorageException can come out of this check. Both callers catch it: one goes on to the
// next storage, the other falls back to the storage search.
bool av_object_present(TarnelAPI& api, const json& remote) {
  return remote_storage::object_already_present_on_remote_storage(
      api, av_text(remote, "url"), remote.value("size", json(0)).is_number() ? remote["size"].get<long long>() : 0,
      av_text(remote, "storage_id"), av_text(remote, "directory_path"), av_text(remote, "name"), false, 10, false);
}

// The first storage whose skip decision finds a present copy of the probe:
// (true, the record read again), else (false, null).
std::pair<bool, json> av_search_storages(Agent& agent, TarnelAPI& api, const FileModel& probe,
                                      const std::vector<std::pair<std::string, std::string>>& storages,
                                      const std::string& format_id) {
  const std::string path = probe.full_path();
  const std::string asset_id = tarnel::id_text(probe.asset_id);
  // Storages are tried in list order and the first hit ends the search. A storage exception caught
  // below costs only that storage's turn.
  for (const auto& [storage_id, method] : storages) {
    json found;
    try {
      auto [skip, record] = tarnel::skip_upload_for_already_uploaded_file(
          api, probe, storage_id, agent.remote_path, method, false, true, agent.local_storage_id, format_id);
      // A skip decision without a record is not a hit, because the caller needs the record of the
      // copy.
      if (skip && record) found = *record;
    } catch (const remote_storage::RemoteFileValidationError& e) {
      agent_file_monitor_log().warning("{}:Skip upload check failed: {}", path, e.what());
      if (e.file_response_json) {
        try {
          // When this check fails too, `found` stays null and the loop goes on with the next
          // storage.
          if (av_object_present(api, *e.file_response_json)) found = *e.file_response_json;
        } catch (const remote_storage::RemoteStorageException&) {
        }
      }
    } catch (const remote_storage::RemoteStorageException& e) {
      agent_file_monitor_log().debug("{}:Skip upload check failed: {}", path, e.what());
    }
    // The record is read again by id, so the caller gets the asset file itself and not the form
    // carried by the skip decision or the error.
    if (found.is_object() && av_has_text(found, "id"))
      return {true, api.retry_500().get_asset_file(asset_id, av_text(found, "id"))};
  }
  return {false, nullptr};
}

}  // namespace

bool modified_file_version_threshold_check(const FileModel& file, long long throttle_seconds, DateTime now) {
  // The cast drops fractions of a second before a strict comparison. With a throttle of 60, an
  // elapsed 60.9 s counts as 60 and fails, while 61 s passes. A modification date in the future
  // gives a negative or zero value and fails for any throttle of zero or more.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - file.modification_date).count();
  return elapsed > throttle_seconds;
}

void ingest_new_file_version(FileModel& file, const std::string& mount_point, bool repeat_ingest,
                             const std::optional<std::string>& error_message) {
  // Runs before the row is changed, so if it throws, the row in memory still describes the old
  // ingest.
  delete_related_file_records(file.directory_path, file.filename, mount_point, repeat_ingest, error_message);
  // ingest_file_as_new_version needs a checksum to see a change, so the row gives no candidate
  // until a new one is set.
  file.checksum.reset();
  file.transferring = true;
  file.growing = true;
  file.transferring_agent_name = "scanner";
  file.possibly_rediscovered = true;
  file.skip_transcode = false;
  file.skip_upload = false;
  file.folder_scan_in_progress = false;
  file.ingest_revoked = false;
  file.component_ids.reset();
  // Without a local file id the row also drops out of the query in search_for_file_local_copy. The
  // asset and remote file ids are not reset here; search_for_previous_file_remote_copy reads them
  // to find the old content's record directly.
  file.local_file_id.reset();
  file.local_file_set_id.reset();
  db_files.atomic_save(file);
}

std::optional<json> ingest_file_as_new_version(Agent& agent, TarnelAPI& api, const FileModel& file) {
  const std::string path = file.full_path();
  if (file.is_directory()) {
    agent_file_monitor_log().warning("{}:Wrong file type", path);
    return std::nullopt;
  }
  // The match goes by path because ingest_new_file_version has cleared the row's local file id.
  auto found = tarnel::get_file_by_path(api.retry_500(), file, agent.local_storage_id);
  if (!found || found->is_null()) {
    agent_file_monitor_log().warning("{}:No file match found", path);
    return std::nullopt;
  }
  long long size = 0;
  const std::string absolute = get_mount_absolute_path(agent, file.directory_path, file.filename);
  try {
    // An unknown size becomes 0. The size is read from disk now and not taken from the row, so the
    // comparison uses the present state of the file.
    size = utils::get_file_stats(absolute).size.value_or(0);
  } catch (const MissingFileError&) {
    agent_file_monitor_log().info("File not found {}", absolute);
    return std::nullopt;
  } catch (const SkipFileError& e) {
    agent_file_monitor_log().warning("{}, skip missing file \"{}\"", e.what(), path);
    return std::nullopt;
  }
  // The asset id comes from the matched cloud record, not from the row, and is used for the reads
  // that follow.
  const std::string asset_id = av_text(*found, "asset_id");
  json cloud_file = api.retry_500().get_asset_file(asset_id, av_text(*found, "id"));
  json format = api.retry_500().get_format(asset_id, av_text(cloud_file, "format_id"));
  if (av_text(format, "name") != "ORIGINAL") {
    agent_file_monitor_log().warning("{}:Skip adding new version, auto-version ORIGINAL files only [{}]", path, av_text(format, "name"));
    return std::nullopt;
  }
  const std::string cloud_checksum = av_text(cloud_file, "checksum");
  const std::string checksum = file.checksum.value_or("");
  // A cloud file without a numeric size gets -1, which no real size equals. It therefore counts as
  // different once both checksums are known.
  const long long cloud_size =
      cloud_file.contains("size") && cloud_file["size"].is_number() ? cloud_file["size"].get<long long>() : -1;
  // With both checksums known, either difference is enough: 1000 against 1200 bytes, or equal
  // sizes with different checksums. With one checksum missing there is no candidate even when the
  // sizes differ, and the message below is logged in that case too.
  if (!checksum.empty() && !cloud_checksum.empty() && (cloud_size != size || cloud_checksum != checksum)) {
    agent_file_monitor_log().info("{}:{}:Return candidate for new version", asset_id, path);
    return cloud_file;
  }
  agent_file_monitor_log().info("{}:No content change found", path);
  return std::nullopt;
}

std::optional<long> file_set_auto_version_supported(TarnelAPI& api, const json& cloud_file, const std::string& path) {
  json page = api.retry_500().get_files_for_file_set_response(av_text(cloud_file, "asset_id"),
                                                              av_text(cloud_file, "file_set_id"), 100);
  long count = 0;
  // The total is preferred because the page holds at most 100 objects. Counting the page still
  // works for the limit: a full page gives 100, which is already refused, while 99 is returned.
  if (page.contains("total") && page["total"].is_number())
    count = page["total"].get<long>();
  else
    count = static_cast<long>(page.value("objects", json::array()).size());
  if (count > 1) agent_file_monitor_log().info("{}:File set has {} files", path, count);
  if (count >= AUTO_VERSION_MAX_FILE_SET_FILES) {
    agent_file_monitor_log().warning("{}:Too large file set to version", path);
    return std::nullopt;
  }
  return count;
}

std::optional<std::string> get_asset_latest_version(TarnelAPI& api, const std::string& asset_id) {
  json asset = api.retry_500().get_asset(asset_id);
  // The last array entry is taken as the latest; no dates or numbers are compared, so the result
  // rests on the order of the answer.
  if (asset.contains("versions") && asset["versions"].is_array() && !asset["versions"].empty())
    return av_text(asset["versions"].back(), "id");
  agent_file_monitor_log().warning("{}:Version check failed {}", asset_id, asset.dump());
  return std::nullopt;
}

std::vector<std::string> get_list_of_ppro_proxy_format_ids(TarnelAPI& api, const std::string& asset_id,
                                                           const std::string& version_id) {
  std::vector<std::string> ids;
  json page = api.retry_500().get_asset_formats(asset_id, version_id, {}, {{"per_page", 100}});
  // An empty result is a normal answer and means that the version has no such format.
  for (const auto& format : page.is_object() ? page.value("objects", json::array()) : page)
    if (av_text(format, "name") == "PPRO_PROXY") ids.push_back(av_text(format, "id"));
  return ids;
}

std::pair<bool, json> search_for_previous_file_remote_copy(Agent& agent, TarnelAPI& api, const FileModel& file,
                                                           const json& cloud_file, const json& remote_storage) {
  const std::string path = file.full_path();
  const std::string asset_id = av_text(cloud_file, "asset_id");
  std::pair<bool, json> result{false, nullptr};
  // Tells a completed object check from one that could not be made. Only the latter leads to the
  // storage search; a check that finds the object missing is final.
  bool answered = false;
  if (file.asset_id && file.remote_file_id) {
    json remote;
    try {
      remote = api.retry_500().get_asset_file(asset_id, file.remote_file_id->str(), {404});
    } catch (const APIException& e) {
      // A 404 leaves `remote` null, so a deleted record leads to the storage search. Other
      // statuses go to the caller.
      if (tarnel::status_of(e) != 404) throw;
    }
    // The row's remote file must belong to the same version as the cloud file. Otherwise it could
    // hold different content and would be wrongly taken for the previous copy.
    if (remote.is_object() && av_text(remote, "version_id") == av_text(cloud_file, "version_id")) {
      try {
        // The record is kept even when its object is absent, so the caller must look at the flag
        // and not only at the record.
        result = {av_object_present(api, remote), remote};
        answered = true;
      } catch (const remote_storage::RemoteStorageException& e) {
        agent_file_monitor_log().warning("{}:Remote object check failed: {}", path, e.what());
      }
    }
  }
  if (!answered) {
    // The probe takes the checksum from the cloud file, since the row describes the changed
    // content and the search is for the old one.
    const FileModel probe = av_probe_of(file, av_text(cloud_file, "checksum"), asset_id, av_text(cloud_file, "format_id"),
                                     av_text(cloud_file, "version_id"));
    result = av_search_storages(agent, api, probe,
                             av_cloud_storages_of_format(api, asset_id, av_text(cloud_file, "format_id"), remote_storage),
                             av_text(cloud_file, "format_id"));
  }
  agent_file_monitor_log().info("{}:Remote search result: {}, {}", path, result.first, av_text(result.second, "id"));
  return result;
}

json search_for_file_local_copy(Agent& agent, TarnelAPI& api, const FileModel& file, const std::string& asset_id,
                                const std::string& checksum, const std::string& format_id,
                                const std::string& version_id) {
  const std::string path = file.full_path();
  agent_file_monitor_log().info("{}:Local copy query: {}/{}/{}/{}", path, asset_id, version_id, format_id, checksum);
  json found;
  // First stage: other local rows with the same asset, version, format and checksum, the changed
  // row itself excluded. Ids are compared in hex form, and the limit keeps this stage to ten cloud
  // reads.
  auto rows = db_files.select<FileModel>(
      "WHERE \"asset_id\" = ? AND \"version_id\" = ? AND \"format_id\" = ? AND \"checksum\" = ? AND \"id\" != ? "
      "AND \"local_file_id\" IS NOT NULL ORDER BY \"id\" LIMIT 10",
      Uuid::parse(asset_id).value_or(Uuid()).hex(), Uuid::parse(version_id).value_or(Uuid()).hex(), Uuid::parse(format_id).value_or(Uuid()).hex(), checksum, file.id);
  for (const auto& row : rows) {
    try {
      // A row can outlive its cloud file, so the record is confirmed first. A 404 moves on to the
      // next row; other errors end the search.
      found = api.retry_500().get_asset_file(asset_id, row.local_file_id->str(), {404});
      if (found.is_object()) break;
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
    }
  }
  // Second stage, reached only when no local row led to a cloud record.
  if (!found.is_object()) {
    json sets = api.retry_500().get_file_sets_sources_for_format(asset_id, format_id, 100);
    for (const auto& set : sets.is_object() ? sets.value("objects", json::array()) : sets) {
      const std::string storage_id = av_text(set, "storage_id");
      // Only FILE storages other than the agent's own are asked here.
      if (av_text(set, "storage_method") != "FILE" || storage_id == agent.local_storage_id) continue;
      // A page with fewer than 100 objects is the last. With 250 files and no match the loop reads
      // 100, 100 and 50; with exactly 200, a third, empty page ends it.
      for (long page = 1; !found.is_object(); ++page) {
        json answer = api.retry_500().get_storage_files(
            storage_id, {},
            {{"asset_id", asset_id}, {"checksum", checksum}, {"format_id", format_id}, {"status", "CLOSED"},
             {"type", "FILE"}, {"per_page", 100}, {"page", page}});
        json objects = answer.value("objects", json::array());
        for (const auto& candidate : objects)
          if (av_text(candidate, "version_id") == version_id) {
            agent_file_monitor_log().info("File found by search {}", av_text(candidate, "id"));
            found = candidate;
            break;
          }
        if (objects.size() < 100) break;
      }
      if (found.is_object()) break;
    }
  }
  agent_file_monitor_log().info("{}:Local file search result: {}", path, av_text(found, "id"));
  // Anything but an object becomes null, which leaves callers a single form of "none" to test.
  return found.is_object() ? found : json(nullptr);
}

PreviousCopy find_latest_version_file_copy(Agent& agent, TarnelAPI& api, const FileModel& file,
                                           const json& cloud_file, const json& remote_storage) {
  PreviousCopy copy;
  auto [present, remote] = search_for_previous_file_remote_copy(agent, api, file, cloud_file, remote_storage);
  copy.object_present = present;
  // Kept even if the object is absent, so a non-null `remote` alone does not prove that a copy
  // exists.
  copy.remote = remote;
  // The local search can cost many requests, and it runs only when the object storage has no copy.
  // `local` therefore stays null whenever `object_present` is true.
  if (!present)
    copy.local = search_for_file_local_copy(agent, api, file, av_text(cloud_file, "asset_id"),
                                            av_text(cloud_file, "checksum"), av_text(cloud_file, "format_id"),
                                            av_text(cloud_file, "version_id"));
  return copy;
}

}  // namespace tsg::agent
