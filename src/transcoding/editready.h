// The EditReady transcoder: proxies made with EditReady's command-line tool,
// transcoder type "EDITREADY".
//
// For each job the child process writes EditReady presets (".epreset" JSON),
// runs EditReady in the child's process group, follows its line protocol
// ("STATUS: {json}" progress lines, "ERROR: text" log lines) and uploads what
// it made: an H.264 web proxy with keyframes and a keyframe map, and, when
// the record asks for one, a QuickTime edit proxy stored through the
// edit-proxy store (transcoding/redline.h). The row's cloud job reports the
// web proxy, an "[Edit Proxy]" sibling the edit proxy; both are kept in the
// row's spec (`subjobs`) so that a restarted row redoes only what is open.
//
// Threads: one object per worker loop thread; in the child two reader threads
// per EditReady run. Logger "editready".
//
// Errors: TranscoderError for a job that cannot go on (its text goes to the
// cloud job); database failures throw tsg::DatabaseError, cloud failures
// tsg::APIException where a function does not say that it logs them.
#pragma once

#include "transcoding/helpers.h"
#include "transcoding/redline.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
struct TranscodingJobModel;
}  // namespace tsg

namespace tsg::transcoding {

inline constexpr const char* EDITREADY_TRANSCODER_TYPE = "EDITREADY";
inline constexpr std::size_t EDITREADY_QUEUE_LINES = 1000;

inline constexpr long long EDITREADY_H264 = 1635148593;  // avc1
inline constexpr long long EDITREADY_AAC = 1633772397;   // aacm
inline constexpr long long EDITREADY_PCM = 1819304813;   // lpcm
// Edit-proxy video codec names to their codes.
extern const std::vector<std::pair<std::string, long long>> EDITREADY_VIDEO_CODECS;

// One keyframe made from the first thumbnail: its size and the suffix it is uploaded with.
struct EditReadyKeyframe {
  int width = 0;
  int height = 0;
  std::string suffix;
};
// The keyframe (320 x 180) and the max keyframe (960 x 540).
extern const std::vector<EditReadyKeyframe> EDITREADY_KEYFRAMES;

// Test seams (process-wide). Tests only.
struct EditReadySeams {
  // Seconds without a line after which EditReady is stopped (unset: SUBPROCESS_IDLE_TIME_LIMIT).
  std::optional<double> idle_limit;
  // Monotonic seconds for the idle limit and the progress interval (unset: the steady clock).
  std::function<double()> clock;
};
EditReadySeams& editready_seams();

// What execute_editready_command answers.
struct EditReadyRunResult {
  std::string stdout_text;
  std::string stderr_text;
  int errorcode = 0;
  std::optional<std::string> destination_file;  // the status `destination` as given
};

class EditReadyTranscoder : public SimpleTranscoder {
 public:
  EditReadyTranscoder(std::string editready_binary, std::string system_domain_id, SimpleTranscoderArgs args,
                      std::shared_ptr<const Config> config);

  std::shared_ptr<const Config> config;
  std::string editready_binary;
  std::string system_domain_id;
  long long proxy_bitrate = 3000;  // kbit/s
  std::pair<int, int> proxy_resolution{1280, 720};
  std::optional<std::string> edit_proxy_preset_file;
  bool overwrite_edit_proxy = false;
  std::optional<EditProxyTarget> edit_proxy_handler;
  std::string work_dir;  // the running job's work directory
  // Rows to start without reopening their settled row job (worker side).
  std::set<int64_t> rows_keeping_their_job;

  // The child process carries the configuration: its own entry. A
  // restarted row whose web proxy is done keeps that cloud job as it is.
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // A restarted row whose row job (the web proxy) is settled while its
  // edit-proxy sub-job is open still runs; otherwise the base rule.
  bool queued_job_handled(TarnelAPI& api, TranscodingJobModel& job) override;
  int execute_wrapper(TranscodingJobModel& job, const nlohmann::json& media_info_json = nullptr,
                      const nlohmann::json& tarnel_job_steps = nullptr) override;

  Command create_editready_command(const std::string& source, const std::string& output_dir,
                                   const nlohmann::json& mediainfo, const std::optional<std::string>& preset_file,
                                   bool generate_thumbs = true, std::optional<int> keyframe_width = std::nullopt) const;
  // `mediainfo` is {"tracks": [...]} (null: none).
  static double get_thumbnail_interval(const nlohmann::json& mediainfo);
  static long long get_editready_framesize(int width, int height);
  std::string create_editready_web_proxy_preset(const std::string& location, const nlohmann::json& mediainfo) const;
  std::string create_editready_edit_proxy_preset(const std::string& location, const nlohmann::json& settings,
                                                 const nlohmann::json& mediainfo) const;
  // The preset maps themselves (keys in their order).
  nlohmann::ordered_json web_proxy_preset(const nlohmann::json& mediainfo) const;
  static nlohmann::ordered_json edit_proxy_preset(const nlohmann::json& settings, const nlohmann::json& mediainfo);
  static void sort_indexed_files(const std::string& kf_map_dir, const std::string& pattern = "*.png");
  static std::optional<std::string> check_for_files(const std::string& proxy_dir,
                                                    const std::string& expected_ending = ".mp4");
  static nlohmann::json parse_edit_ready_message(const std::string& message);
  EditReadyRunResult execute_editready_command(const Command& cmd, TarnelAPI* api,
                                               const std::optional<std::string>& job_id);
  bool upload_single_keyframe(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path,
                              const std::string& file_suffix);
  bool upload_keyframe_map(TarnelAPI& api, const TranscodingJobModel& job, const std::string& kf_map_file);
  void upload_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path);
  EditReadyRunResult transcode(const std::string& source_file, const std::string& output_dir, TarnelAPI& api,
                               const TranscodingJobModel& job, const nlohmann::json& mediainfo,
                               const std::optional<std::string>& job_id, const std::optional<std::string>& preset_file,
                               bool generate_thumbs = true, std::optional<int> keyframe_width = std::nullopt);
  bool upload_keyframes(TarnelAPI& api, const TranscodingJobModel& job, const std::string& kf_dir,
                        const std::vector<EditReadyKeyframe>& keyframes = EDITREADY_KEYFRAMES);
  void create_and_upload_web_proxy(const std::string& source_file, const std::string& output_dir, TarnelAPI& api,
                                   const TranscodingJobModel& job, const nlohmann::json& tarnel_job,
                                   const nlohmann::json& mediainfo);
  void create_and_upload_edit_proxy(const std::string& source_file, const std::string& output_dir, TarnelAPI& api,
                                    const TranscodingJobModel& job, const nlohmann::json& tarnel_job,
                                    const nlohmann::json& mediainfo);
  bool should_create_edit_proxy(const nlohmann::json& mediainfo) const;
  nlohmann::json create_jobs(TarnelAPI& api, const TranscodingJobModel& job, const nlohmann::json& mediainfo);
  static nlohmann::json create_mediainfo_from_metadata(const std::string& source_file,
                                                       const std::string& editready_binary);
  void add_format_metadata(TarnelAPI& api, const std::string& source_file, const TranscodingJobModel& job,
                           const std::string& component_name = "EDITREADY");
  void execute(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& media_info,
               const nlohmann::json& tarnel_job_steps) override;

  // The local path of a status `destination` (a file URL or a path) when it
  // lies inside `work_dir` (normalised, no links), else the first ".mp4" there.
  static std::optional<std::string> proxy_file_in(const std::optional<std::string>& destination,
                                                  const std::string& work_dir);
};

// Registers the EDITREADY transcoder type with the agent (idempotent).
void install_editready_transcoder();

}  // namespace tsg::transcoding
