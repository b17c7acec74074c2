// The metadata stage: the first of the two stages of every local transcode.
//
// MediaInfoExtractor is the transcoder with the fixed id
// EXTRACT_MEDIAINFO_TRANSCODER_ID and type MEDIAINFO. A closed or re-requested
// file gets one queued row of it (queue_mediainfo_extraction) and, unless a
// cloud job is given, a WAITING cloud transcode job. When the row's turn comes
// a child process ("mediainfo") reads the file's media information, refreshes
// the format's metadata when it has none or a user asked, checks the path,
// selects a transcoder and queues that transcoder's row under the same cloud
// job (queue_transcoding), then deletes its own row.
//
// Logger "extract_metadata". Database failures throw tsg::DatabaseError; cloud
// failures throw tsg::APIException where a step does not say it logs them.
// One object belongs to the transcode worker's thread; the functions that take
// all they need as arguments may run anywhere.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcoding/transcoder_registry.h"
#include "transcoding/helpers.h"
#include "transcoding/transcoder.h"

namespace tsg {
class Config;
class TarnelAPI;
struct FileModel;
struct TranscodingJobModel;
}  // namespace tsg

namespace tsg::agent {
struct IgnorePatterns;
}

namespace tsg::transcoding {

inline constexpr const char* EXTRACT_MEDIAINFO_TRANSCODER_ID = tsg::agent::MEDIAINFO_EXTRACTOR_TRANSCODER_ID;
inline constexpr const char* MEDIAINFO_TRANSCODER_TYPE = "MEDIAINFO";
inline constexpr const char* MEDIAINFO_WORKER_NAME = "mediainfo";

// The text of a later part of a RED sequence.
std::string red_sequence_skip_text(const std::string& file_name);
// True for a RED name "<root>_NNN.R3D" (any case) with NNN other than "001".
bool is_later_red_sequence_part(const std::string& file_name);

// Seams to modules built later; unset ones fall back as noted.
struct MetadataStageSeams {
  // RED detection of a path (unset: the metadata readers' detection).
  // No module is to fill it: the default is the detection itself. Left for
  // tests; none sets it today.
  std::function<bool(const std::string& absolute_path, const nlohmann::json& media_info)> is_red_format;
};
MetadataStageSeams& metadata_stage_seams();

// What the stage is built with.
struct MediaInfoExtractorSettings {
  int max_allowed_jobs = 1;
  std::string mount_point;
  std::string local_storage_id;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> scan_directories;
  std::shared_ptr<const tsg::agent::IgnorePatterns> transcode_ignore_patterns;
  std::shared_ptr<const tsg::agent::IgnorePatterns> scan_ignore_patterns;
  std::vector<tsg::agent::TranscoderPtr> storage_transcoders;  // candidates, in build order
  bool local_proxy_transcoding = true;
  bool ffmpeg_enabled = false;
  bool magick_montage_enabled = false;
  bool magick_convert_enabled = false;
  bool pdftoppm_enabled = false;
  // Metadata extraction options of the configuration.
  bool no_data_read_during_scan = false;
  bool additional_metadata_extraction = false;
  ExtensionOverrides overrides;
  std::optional<std::string> redline_binary;
  std::optional<std::string> editready_binary;
  double extract_mediainfo_timeout = 60;
};

class MediaInfoExtractor : public Transcoder {
 public:
  MediaInfoExtractor(std::shared_ptr<const Config> config, MediaInfoExtractorSettings settings);
  ~MediaInfoExtractor() override;

  const MediaInfoExtractorSettings& stage_settings() const { return settings_; }
  MediaInfoExtractorSettings& stage_settings() { return settings_; }

  // Reaps finished children, then sets each row that the slot rule hands out
  // "Started" (the cloud job is not touched), starts its child "mediainfo"
  // and registers it for monitoring. The start callback is not used.
  void run(TarnelAPI& tarnel_api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // The stage of one row (in the child). Throws TranscoderError
  // "<file name>:File not found" when the file record is gone.
  void execute(TarnelAPI& tarnel_api, TranscodingJobModel& job,
               const std::optional<nlohmann::json>& media_info = std::nullopt);
  // The child-job frame around execute: process status "started", then the
  // stage inside the crash guard.
  void execute_wrapper(TarnelAPI& tarnel_api, TranscodingJobModel& job);
  // The second stage; answers an error text when nothing was queued for a
  // reason the caller reports.
  std::optional<std::string> queue_transcoding(TarnelAPI& tarnel_api, FileModel& local_file,
                                               const std::optional<std::string>& job_id, std::int64_t priority,
                                               bool requested_from_tarnel, const nlohmann::json& media_info);
  // The file's media information (null: none, also after a time-out).
  nlohmann::json update_file_metadata_field(const FileModel& file_record);
  // Queues the stage of a file; answers the error text when the cloud file is gone.
  std::optional<std::string> queue_mediainfo_extraction(TarnelAPI& tarnel_api, FileModel& local_file,
                                                        const std::optional<std::string>& job_id,
                                                        std::int64_t priority = 5,
                                                        bool requested_from_tarnel = false);

  // The ignore-pattern entries as configured, handed to the children.
  void set_ignore_entries(std::vector<std::string> transcode_ignore, std::vector<std::string> scan_ignore) {
    transcode_ignore_entries_ = std::move(transcode_ignore);
    scan_ignore_entries_ = std::move(scan_ignore);
  }
  // Waits up to `timeout_seconds` for each child this process started, then
  // stops it (SIGTERM, then SIGKILL), and forgets them.
  static void wait_children(double timeout_seconds);

 private:
  std::shared_ptr<const Config> config_;
  MediaInfoExtractorSettings settings_;
  std::vector<std::string> transcode_ignore_entries_;
  std::vector<std::string> scan_ignore_entries_;
};

// Fills FileMonitorSeams::queue_mediainfo_extraction, HelperSeams::queue_transcoding
// and the frame's media-information cache seam with this module, and registers
// the MEDIAINFO transcoder type.
void install_metadata_stage_seams();

}  // namespace tsg::transcoding
