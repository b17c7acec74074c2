// Rediscovered files, processing: a file found again (at its path after it
// went missing, or moved to a new path) keeps its cloud asset. Its cloud file
// is closed, and the upload and the local transcode are queued again only
// when no usable copy or proxy exists; on an archive storage the asset of an
// ACTIVE ORIGINAL format is marked archived again.
#include "agents/file_monitor/file_monitor.h"

#include "agents/file_monitor/transfers.h"
#include "agents/helpers.h"
#include "agents/records.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "media/media_info.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

constexpr long long REDISCOVERED_FILE_SETS_PAGE = 100;

}  // namespace

bool FileMonitorAgent::processed_rediscovered_file(FileModel& file, bool overwrite_proxy) {
  const std::string path = file.full_path();
  TarnelAPI& api = api_of(*this);

  // 1. The cloud file: by path, else by the row's ids.
  std::optional<json> record = tarnel::get_file_by_path(api, file, local_storage_id, {404});
  if (!record) {
    const std::string asset_id = tarnel::id_text(file.asset_id);
    const std::string file_id = tarnel::id_text(file.local_file_id);
    if (asset_id.empty() || file_id.empty()) {
      agent_file_monitor_log().error("Failed to request rediscovered file \"{}\" by path.", path);
      return false;
    }
    try {
      record = api.get_asset_file(asset_id, file_id, {403, 404});
    } catch (const APIException& e) {
      const int status = tarnel::status_of(e);
      if (status != 403 && status != 404) throw;
      agent_file_monitor_log().error("Failed to request rediscovered file \"{}\" by id {}:{}.", path, file_id,
                                     e.what());
      return false;
    }
  }

  // 2. Nothing is done for a file whose file set or format was deleted.
  if (utils::any_text_field(*record, "file_set_status") == "DELETED" ||
      utils::any_text_field(*record, "format_status") == "DELETED") {
    agent_file_monitor_log().error("{}:Rediscovered file belongs to a DELETED file set or format: {}", path,
                                   tarnel::log_file_response_helper(record).dump());
    return false;
  }

  // 3. The upload, and the cloud file closed.
  const std::string status = utils::any_text_field(*record, "status");
  agent_file_monitor_log().info("{}:Rediscovered file is {}", path, status);
  if (upload_files) re_upload_rediscovered_file(file);
  if (status != constants::FILE_STATUS_CLOSED) finalize_file(file, &api);

  // 4. The local transcode; the archive mark of an archive storage.
  const bool retranscode =
      local_transcoding && local_transcode_enabled && can_transcode(file, true, !overwrite_proxy);
  if (retranscode || archive_scanned_files) {
    const bool active_original = tarnel::file_belongs_to_active_original_format(
        api, tarnel::id_text(file.asset_id), tarnel::id_text(file.local_file_set_id));
    if (active_original) {
      if (retranscode) re_transcode_rediscovered_file(file, overwrite_proxy);
      if (archive_scanned_files) tarnel::mark_asset_archived(file, api);
    }
  }

  agent_file_monitor_log().info("Finished processing of rediscovered file \"{}\"", path);
  return true;
}

void FileMonitorAgent::re_upload_rediscovered_file(FileModel& file) {
  const std::string path = file.full_path();
  json file_sets = json::array();
  if (file.asset_id && file.format_id)
    file_sets = api_of(*this).retry_errors().get_file_sets_sources_for_format(
        file.asset_id->str(), file.format_id->str(), REDISCOVERED_FILE_SETS_PAGE);
  json copy;
  if (file.checksum && !file.checksum->empty())
    copy = re_discover_remote_file_by_checksum(*this, file, file_sets, false, std::nullopt, std::nullopt,
                                               skip_upload_on_any_remote_copy_found);
  else
    copy = re_discover_remote_file_by_original_name_and_size(*this, file, file_sets);
  if (copy.is_object() && !copy.empty()) {
    agent_file_monitor_log().info("{}:Cloud file discovered: {}", path, logging::remove_url_fields(copy).dump());
    return;
  }
  create_file_transfer(*this, file, file.ingest_priority);
}

void FileMonitorAgent::re_transcode_rediscovered_file(FileModel& file, bool overwrite_proxy) {
  const std::string path = file.full_path();
  if (local_proxy_transcoding &&
      (overwrite_proxy || tarnel::file_transcode_required(api_of(*this), tarnel::id_text(file.asset_id),
                                                          tarnel::id_text(file.version_id), file.filename))) {
    agent_file_monitor_log().info("Try to queue transcoding job for the file \"{}\"", path);
    utils::delete_all_files_media_info_data(mount_point, file);
    const json media_info = read_media_info_with_format_update(*this, file);
    queue_transcoding_job(*this, file, media_info, std::nullopt, static_cast<int>(file.ingest_priority),
                          overwrite_proxy);
    return;
  }
  agent_file_monitor_log().info("Skip keyframe and proxy creation \"{}\"", path);
}

}  // namespace tsg::agent
