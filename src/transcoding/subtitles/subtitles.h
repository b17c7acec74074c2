// The subtitle transcoder: a subtitle file of the storage (WebVTT, SubRip,
// EBU STL or SCC) becomes a WebVTT subtitle of its asset in the cloud.
//
// SubtitlesTranscode runs its jobs inline in the transcode worker's process
// (no child process): each row the slot rule hands out is started through
// the worker's start callback, converted and sent with add_subtitle. Every
// outcome deletes the row; the cloud job ends FINISHED or FAILED with the
// texts of transcode(). Runs on the worker's loop thread.
#pragma once

#include "transcoding/transcoder.h"

#include <memory>
#include <string>
#include <variant>

namespace tsg {
class Config;
class TarnelAPI;
}  // namespace tsg

namespace tsg::transcoding {

inline constexpr const char* SUBTITLES_TRANSCODER_TYPE = "SUBTITLES";

// One converted subtitle: the WebVTT document and how the cloud names it.
struct SubtitleConversion {
  std::string data;  // the WebVTT document (UTF-8 for SubRip, SCC and EBU STL; the file's bytes for WebVTT)
  std::string name;  // "Subtitle UNKNOWN"
  std::string language = "UNKNOWN";
  bool closed_captions = false;
};

// Conversions of one file. Throw (captions::CaptionError, stlutils::StlError,
// std::runtime_error for an unreadable file) on bad input.
SubtitleConversion convert_subrip(const std::string& file_path, const std::string& language = "UNKNOWN",
                                  bool closed_captions = false);
SubtitleConversion convert_scc(const std::string& file_path, const std::string& language = "UNKNOWN",
                               bool closed_captions = false);
SubtitleConversion convert_stl(const std::string& file_path, const std::string& language = "UNKNOWN",
                               bool closed_captions = false);
// The file's bytes as they are; throws when they are not UTF-8, since the
// cloud takes the document as text.
SubtitleConversion convert_webvtt(const std::string& file_path, const std::string& language = "UNKNOWN",
                                  bool closed_captions = false);

class SubtitlesTranscode : public Transcoder {
 public:
  SubtitlesTranscode(int max_allowed_jobs, std::string mount_point, std::string app_id, std::string tarnel_url,
                     std::string auth_token, std::shared_ptr<const Config> config);
  ~SubtitlesTranscode() override;

  // For each row the slot rule yields with max_allowed_jobs to start
  // (running rows not subtracted): the start callback, then transcode. An
  // error that transcode raises again after settling its job is logged and
  // the next row goes on; cloud and database errors propagate.
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // One job: media information, format, conversion, add_subtitle. Raises
  // again the errors of reading the media information and of converting,
  // after the row is deleted and the cloud job FAILED.
  void transcode(TarnelAPI& tarnel_api, TranscodingJobModel& job);

  std::shared_ptr<const Config> config;
  std::string app_id;
  std::string tarnel_url;

 private:
  std::string auth_token_;
  std::unique_ptr<TarnelAPI> api_;
};

// Registers the SUBTITLES transcoder type.
void install_subtitles_transcoder();

}  // namespace tsg::transcoding
