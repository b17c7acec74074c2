// Auto-versioning of a closed file: the file monitor's mark_file_as_new_version.
#include "agents/file_monitor/auto_version.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/helpers.h"
#include "agents/records.h"
#include "agents/remote_storage_cache.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"
#include "media/metadata.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

using nlohmann::json;

namespace {

// Journal key for the final answer of mark_file_as_new_version. Its presence is what counts: a
// recorded null means the work ended without a target, and a later try returns that without
// touching the cloud.
constexpr const char* AUTO_VERSION_RESULT = "auto_version_result";

std::string avk_text(const json& record, const char* key) { return utils::any_text_field(record, key); }

// An absent target is stored as JSON null, so that avk_target_of can tell it from a real one by
// testing for an object.
json avk_target_json(const std::optional<NewVersionTarget>& target) {
  if (!target) return nullptr;
  return {{"remote_storage", target->remote_storage},
          {"remote_file_id", target->remote_file_id},
          {"remote_file_set_id", target->remote_file_set_id}};
}

std::optional<NewVersionTarget> avk_target_of(const json& recorded) {
  if (!recorded.is_object()) return std::nullopt;
  return NewVersionTarget{recorded.value("remote_storage", json(nullptr)), avk_text(recorded, "remote_file_id"),
                          avk_text(recorded, "remote_file_set_id")};
}

// Reads the local file through its mount path. The result is not journaled, so a later try that
// gets this far extracts it again; it becomes the metadata of formats created by the run.
json avk_metadata(FileMonitorAgent& agent, const FileModel& file) {
  utils::ExtractMetadataOptions options;
  options.file_size = file.size;
  options.extract_iptc_exif = agent.config->additional_metadata_extraction;
  options.metadata_timeout = static_cast<double>(agent.config->extract_mediainfo_timeout);
  options.image_extensions = agent.config->image_extensions_override;
  options.video_extensions = agent.config->video_extensions_override;
  options.audio_extensions = agent.config->audio_extensions_override;
  return utils::extract_metadata(get_mount_absolute_path(agent, file.directory_path, file.filename),
                                 agent.config->no_data_read_during_scan, options);
}

}  // namespace

// Puts changed content on a new version: the changed file set moves to a fresh ORIGINAL format,
// then a new version takes over what is not excluded, leaving the earlier copies behind. The
// caller's file gets the new cloud ids. A target comes back only for a single-file set with a
// prepared remote file; an empty result can also mean that the versioning was done.
// handle_closed_file calls this under remote_file_set_lock.
std::optional<NewVersionTarget> FileMonitorAgent::mark_file_as_new_version(FileModel& file, bool skip_upload) {
  // An earlier try of this closing that got to the end answered this.
  if (progress_recorder->record_exists(file, AUTO_VERSION_RESULT))
    return avk_target_of(progress_recorder->get_record_value(file, AUTO_VERSION_RESULT));
  // Each normal exit after this point goes through here. An exception does not, so the result
  // stays unrecorded and the next try resumes from the journaled steps.
  auto finish = [&](const std::optional<NewVersionTarget>& target) {
    progress_recorder->add_record(file, AUTO_VERSION_RESULT, "json", avk_target_json(target));
    return target;
  };

  TarnelAPI& api = api_of(*this);
  // The three null slots are cloud_file, metadata and remote_storage, filled in as the method
  // advances. The helpers read them from the run, so they have to be set before the calls that
  // need them.
  VersioningRun run{*this, api, file, nullptr, nullptr, nullptr, auto_version_sleep};
  const std::string path = run.path();
  // The candidate as first found: a later try sees the cloud file as the
  // first one left it.
  run.cloud_file = run.once("candidate", [&] { return ingest_file_as_new_version(*this, api, file).value_or(nullptr); });
  if (!run.cloud_file.is_object()) return finish(std::nullopt);
  const std::string asset_id = avk_text(run.cloud_file, "asset_id");
  const std::string version_id = avk_text(run.cloud_file, "version_id");
  file.asset_id = Uuid::parse(asset_id);

  // Recorded before a new version exists. Suppose the cloud file is on version A and A is the
  // latest: after B is created and a later step fails, a fresh question would answer B, and the
  // retry would wrongly take the old-version road.
  const json latest = run.once("latest_version", [&] {
    auto id = get_asset_latest_version(api, asset_id);
    return id ? json(*id) : json(nullptr);
  });
  // With no latest version known, the file is treated as being on the latest one.
  const bool old_version = latest.is_string() && latest.get<std::string>() != version_id;

  auto count = file_set_auto_version_supported(api, run.cloud_file, path);
  if (!count) return finish(std::nullopt);
  run.metadata = avk_metadata(*this, file);
  run.remote_storage = remote_storage_id && !remote_storage_id->empty() ? remote_storage(*this) : json(nullptr);

  // This road moves or closes the cloud file itself and yields no target, so closing goes on
  // without one.
  if (old_version) {
    process_auto_versioning_of_old_version(run, latest.get<std::string>());
    return finish(std::nullopt);
  }

  // Searched once, because the steps below change the format and version ids of the cloud records
  // and of the file.
  const json copies = run.once("copies", [&] {
    PreviousCopy copy = find_latest_version_file_copy(*this, api, file, run.cloud_file, run.remote_storage);
    return json{{"object_present", copy.object_present}, {"remote", copy.remote}, {"local", copy.local}};
  });
  const json& remote = copies["remote"];
  const json& local = copies["local"];
  const json& found = remote.is_object() ? remote : local;
  // The remote copy is preferred over the local one, but either has to sit on the same asset and
  // version as the changed file. Otherwise there is nothing on this version to set apart.
  if (!found.is_object() || avk_text(found, "asset_id") != asset_id || avk_text(found, "version_id") != version_id)
    return finish(std::nullopt);
  // A remote record without an object behind it, and no local copy beside it, holds no earlier
  // content worth keeping as a version.
  if (!local.is_object() && !copies["object_present"].get<bool>()) {
    agent_file_monitor_log().info("{}:Skip adding new version, found empty file entry: {}", path, remote.dump());
    return finish(std::nullopt);
  }
  // Asked again just before the first change to the cloud; this newer count also decides between a
  // single upload and a bulk transfer below.
  count = file_set_auto_version_supported(api, run.cloud_file, path);
  if (!count) return finish(std::nullopt);

  agent_file_monitor_log().info("{}:Duplicate original format", path);
  // A remote file is prepared only for a set of one file. With a count of 3 this is false, and the
  // whole asset is sent by the bulk transfer at the end.
  const bool create_remote = remote.is_object() && *count == 1 && !skip_upload;
  MovedFileSet moved = move_changed_file_set_to_separate_format(run, "ORIGINAL", remote, create_remote);

  agent_file_monitor_log().info("{}:Create new version", path);
  // Formats that stay on the old version: those of the earlier copies and the proxies. The format
  // just created is left out of the list, which is how the changed file reaches the new version.
  std::vector<std::string> excluded;
  if (remote.is_object()) excluded.push_back(avk_text(remote, "format_id"));
  if (local.is_object()) excluded.push_back(avk_text(local, "format_id"));
  for (auto& id : get_list_of_ppro_proxy_format_ids(api, asset_id, version_id)) excluded.push_back(id);
  const std::string new_version = create_asset_version_from_existing_version(run, version_id, excluded);

  const std::string file_set_id = avk_text(run.cloud_file, "file_set_id");
  const json file_set = api.retry_500().get_file_set(asset_id, file_set_id);
  agent_file_monitor_log().info("{}:Adding new version from {}", path, version_id);
  agent_file_monitor_log().info("{}:Add new record to a new asset's version", path);
  // The row is saved with the raised number further down. If it was 3, a retry that reads the
  // saved 4 would produce 5; the journaled 3 gives 4 again.
  const json version_number = run.once("version_number", [&] { return json(file.version_number); });
  file.format_id = Uuid::parse(avk_text(moved.format, "id"));
  // The local file and file set keep their cloud ids, since the set was moved to another format
  // and not copied.
  file.local_file_id = Uuid::parse(avk_text(run.cloud_file, "id"));
  file.local_file_set_id = Uuid::parse(file_set_id);
  file.file_set_name = avk_text(file_set, "name");
  file.remote_file_id = Uuid::parse(moved.remote_file_id);
  file.remote_file_set_id = Uuid::parse(moved.remote_file_set_id);
  file.version_id = Uuid::parse(new_version);
  file.version_number = version_number.get<int64_t>() + 1;
  if (folder_name_tags_metadata_view_id && folder_name_tags_metadata_field_name) add_folder_names_as_tags(*this, file);

  // A failure here reaches the closing: the new version's ORIGINAL must not
  // keep the old size and checksum.
  run.once("file_closed", [&] {
    return api.retry_500().update_file(asset_id, avk_text(run.cloud_file, "id"), {{"file_name", file.filename}},
                                       {{"size", file.size ? json(*file.size) : json(nullptr)},
                                        {"checksum", file.checksum ? json(*file.checksum) : json(nullptr)},
                                        {"file_date_modified", utils::isoformat(file.modification_date)},
                                        {"status", "CLOSED"},
                                        {"file_date_created", utils::isoformat(file.creation_date)}});
  });
  // Reached only once the cloud file is closed. If that update throws, the next try rebuilds the
  // same ids from the journal.
  db_files.atomic_save(file);
  request_collection_map(*this, file);

  if (*count == 1 && run.remote_storage.is_object() && !moved.remote_file_id.empty() &&
      !moved.remote_file_set_id.empty())
    return finish(NewVersionTarget{run.remote_storage, moved.remote_file_id, moved.remote_file_set_id});
  if (!skip_upload && *count > 1) {
    agent_file_monitor_log().warning("{}:Issue asset transfer for multi files file sets", path);
    // Closing reads this flag and then skips its own transfer of the single file, which the bulk
    // transfer already covers.
    file.skip_upload = true;
    const std::string target_id =
        run.remote_storage.is_object() ? avk_text(run.remote_storage, "id") : remote_storage_id.value_or("");
    // Journaled, so a retry does not order the transfer of the asset a second time.
    run.once("bulk_transfer",
             [&] { return api.retry_500().transfer_objects_bulk(target_id, "assets", json::array({asset_id})); });
  }
  return finish(std::nullopt);
}

}  // namespace tsg::agent
