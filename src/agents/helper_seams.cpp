// The helper seams that modules built since the helpers fill: the progress
// journal, the cloud-object helpers and the record helpers.
#include "agents/agent.h"
#include "agents/helpers.h"
#include "agents/records.h"
#include "agents/scanner/sidecars.h"
#include "core/exceptions.h"
#include "db/models.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "media/metadata_readers.h"
#include "db/progress_recorder.h"
#include "transcoding/helpers.h"

#include <filesystem>

namespace tsg::agent {

namespace {
// Turns a null client into an AgentException at the moment of use. The test is made on each call,
// so the seams can be installed before an agent has its client.
TarnelAPI& cloud_of(Agent& agent) {
  if (!agent.API) throw AgentException("cloud client not set");
  return *agent.API;
}
}  // namespace

// Fills the process-wide table with functions that capture nothing: the agent, its client and its
// settings are read from the arguments at each call, so one table serves whichever agent calls. A
// slot that was already set is overwritten.
void install_journal_and_cloud_helper_seams() {
  auto& seams = helper_seams();
  seams.is_faulty_file = [](const FileModel& file) { return utils::FileProgressRecorder("").is_faulty_file(file); };
  seams.file_reached_retry_limit = [](const FileModel& file, const std::string& record_type) {
    // The slot's record type goes to the recorder's constructor and the file to the call. A
    // recorder is built for each call, so none is kept between calls.
    utils::FileProgressRecorder(record_type).file_reached_retry_limit(file);
  };
  seams.delete_file_records = [](const std::string& directory_path, const std::string& filename) {
    utils::FileProgressRecorder("").delete_file_records(directory_path, filename);
  };
  seams.apply_required_acls_to_object = [](Agent& agent, const std::string& object_type, const std::string& object_id,
                                           const std::vector<std::string>& permissions,
                                           const nlohmann::json& log_context) {
    // The ACL template and access group are read from the agent at call time, and the list of
    // permissions is passed on as a JSON array.
    tarnel::apply_required_acls_to_object(cloud_of(agent), agent.acl_template_id, agent.access_group_id, object_type,
                                          object_id, nlohmann::json(permissions), log_context);
  };
  seams.get_local_storage_file = [](Agent& agent, const FileModel& file) -> nlohmann::json {
    // A file without a cloud record becomes JSON null, which is how the slot's callers tell that
    // there is none.
    return tarnel::get_local_storage_file(cloud_of(agent), file, agent.local_storage_id).value_or(nullptr);
  };
  seams.belongs_to_scan_directory_path = [](Agent& agent, const FileModel& file) {
    // Inside the lambda the name means the namespace's function, not the slot being assigned, so
    // this does not call itself.
    return belongs_to_scan_directory_path(agent, file);
  };
  seams.remove_file_from_ingestion_queue = [](Agent& agent, FileModel& file, const std::string& error_message) {
    // The slot has no parameter for the third argument, so it is fixed to false for every caller.
    remove_file_from_ingestion_queue(agent, file, false, error_message);
  };
  // MediaInfo: the cached or fresh reading of the file, with the agent's
  // time-out; a time-out becomes the run's error text.
  seams.drop_mediainfo_cache = [](const std::string& mount_point, const std::string& directory_path,
                                  const std::string& filename) {
    // The cache is addressed by absolute path, so the mount point, folder and name are joined
    // first, with the same helper family that get_media_info_with_timeout uses below.
    utils::delete_files_media_info_cache(get_mount_absolute_path(mount_point, directory_path, filename));
  };
  install_sidecar_helper_seams();
  // RED clips: a metadata or thumbnail sidecar by name and size (the size on
  // disk when the row has none).
  seams.is_red_sidecar_file = [](Agent& agent, const FileModel& file) {
    std::int64_t size = 0;
    // This tests whether a size is recorded, not whether it is above zero: a recorded size of 0 is
    // used as it stands and the disk is not asked.
    if (file.size) {
      size = *file.size;
    } else {
      std::error_code ec;
      auto on_disk = std::filesystem::file_size(get_mount_absolute_path(agent, file.directory_path, file.filename), ec);
      // A file that is gone or unreadable counts as no sidecar and raises no exception. The test
      // must come before the cast, since on error file_size returns the largest unsigned value,
      // which would become -1.
      if (ec) return false;
      size = static_cast<std::int64_t>(on_disk);
    }
    return utils::is_red_metadata(file.filename, size) || utils::is_red_thumbnail(file.filename, size);
  };
  // The metadata map of a new RED format (clip part or sidecar), with the
  // configured RED and EditReady programs.
  seams.extract_metadata = [](Agent& agent, const FileModel& file) {
    utils::ExtractMetadataOptions options;
    options.file_size = file.size;
    options.extract_iptc_exif = agent.config->additional_metadata_extraction;
    // The two limits come from different settings: the metadata limit from
    // extract_mediainfo_timeout, the MediaInfo limit from the fast one. Changing one setting
    // leaves the other limit as it was.
    options.metadata_timeout = static_cast<double>(agent.config->extract_mediainfo_timeout);
    options.mediainfo_timeout = agent.config->fast_extract_mediainfo_timeout;
    options.image_extensions = agent.config->image_extensions_override;
    options.video_extensions = agent.config->video_extensions_override;
    options.audio_extensions = agent.config->audio_extensions_override;
    options.redline_binary = agent.config->redline_binary;
    options.editready_binary = agent.config->editready_binary;
    return utils::extract_metadata(get_mount_absolute_path(agent, file.directory_path, file.filename),
                                   agent.config->no_data_read_during_scan, options);
  };
  // The format of a changed file takes the metadata of its MediaInfo reading.
  seams.update_format = [](Agent& agent, const FormatUpdate& update) {
    // Nearly all values come from the update; only no_data_read_during_scan and the cloud client
    // are taken from the agent.
    transcoding::FormatUpdateRequest request;
    request.asset_id = update.asset_id;
    request.format_id = update.format_id;
    request.file_set_id = update.file_set_id;
    request.file_path = update.file_path;
    // The request holds only a pointer to the reading, and `update` is const, so a local copy is
    // made. It must live until update_format returns. For a null reading the pointer is left
    // unset.
    nlohmann::json media_info = update.media_info;
    if (!media_info.is_null()) request.media_info = &media_info;
    request.additional_metadata_extraction = update.additional_metadata_extraction;
    request.no_data_read_during_scan = agent.config->no_data_read_during_scan;
    // Filled by position: image, video, audio.
    request.overrides = {update.image_extensions_override, update.video_extensions_override,
                         update.audio_extensions_override};
    request.metadata_timeout = static_cast<double>(update.extract_mediainfo_timeout);
    transcoding::update_format(cloud_of(agent), request);
  };
  seams.get_media_info_with_timeout = [](Agent& agent, const FileModel& file) {
    // The caller can meet three outcomes: a reading, the text of a time-out, or neither when
    // MediaInfo gave no result.
    MediaInfoRun run;
    utils::MediaInfoOptions options;
    options.timeout = static_cast<double>(agent.config->extract_mediainfo_timeout);
    options.file_size = file.size;
    try {
      auto media_info = utils::get_media_info_with_timeout(
          get_mount_absolute_path(agent, file.directory_path, file.filename), agent.config->no_data_read_during_scan,
          options);
      if (media_info) run.media_info = media_info->to_json();
    } catch (const utils::MediaInfoTimeoutError& e) {
      run.timeout_error = e.what();
    }
    return run;
  };
}

}  // namespace tsg::agent
