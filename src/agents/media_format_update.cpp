// MediaInfo of a scanned file and the update of its cloud format.
#include "agents/records.h"

#include "agents/agent.h"
#include "agents/helpers.h"

#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {
}  // namespace

// Reads a file's MediaInfo through the helper seams and, when the file already has an asset and a
// format, passes the result on to update that format. Null comes back when the seam is unset, the
// run timed out or it produced nothing, and in these cases no update is tried.
nlohmann::json read_media_info_with_format_update(Agent& agent, FileModel& local_file) {
  auto& seams = helper_seams();
  if (!seams.get_media_info_with_timeout) return nullptr;
  const std::string path = local_file.full_path_from_storage_root();
  MediaInfoRun run = seams.get_media_info_with_timeout(agent, local_file);
  if (run.timeout_error) {
    agent_log().error("{} for file \"{}\"", *run.timeout_error, path);
    return nullptr;
  }
  if (run.media_info.is_null()) return nullptr;

  agent_log().debug("{}:update format", path);
  // Both ids are needed to address the format, so a file without them just gets its media info
  // returned.
  if (seams.update_format && local_file.asset_id && local_file.format_id) {
    FormatUpdate update;
    update.file_path = get_mount_absolute_path(agent, local_file.directory_path, local_file.filename);
    update.asset_id = local_file.asset_id->str();
    update.format_id = local_file.format_id->str();
    if (local_file.local_file_set_id) update.file_set_id = local_file.local_file_set_id->str();
    update.media_info = run.media_info;
    const Config& config = *agent.config;
    update.additional_metadata_extraction = config.additional_metadata_extraction;
    update.image_extensions_override = config.image_extensions_override;
    update.video_extensions_override = config.video_extensions_override;
    update.audio_extensions_override = config.audio_extensions_override;
    update.extract_mediainfo_timeout = config.extract_mediainfo_timeout;
    // A failed update is only logged, so the caller still receives the media info; exceptions of
    // other types pass through.
    try {
      seams.update_format(agent, update);
    } catch (const APIException& e) {
      agent_log().error("{}:format update failed {}", path, e.what());
    }
  }
  return run.media_info;
}

}  // namespace tsg::agent
