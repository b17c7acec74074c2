// The REDline transcoder: proxies and keyframes of RED camera clips (R3D
// files), transcoder type "REDLINE".
//
// Each job runs in one child process ("redline") in two stages: REDline
// renders the clip into a QuickTime movie in a working directory below the
// gateway's temporary root, then the ffmpeg transcoder makes the keyframes
// and the web proxy from that movie and uploads them. The row's cloud job
// reports the REDline stage; a sibling "ffmpeg" job, made once and kept in the
// REDline job's `metadata.ffmpeg_job_id`, reports the second stage. With the
// record's `keep_redline_proxy` the movie is also stored as the asset's edit
// proxy. A member of a multi-file clip is rendered from the clip's first file.
//
// REDline and ffmpeg run in the process group that the child leads, so that
// nothing of a job outlives the child (a stop, a crash, a kill).
//
// Threads: one Redline object belongs to the transcode worker's loop thread
// (run), in the child to its main thread. Logger "redline".
//
// Errors: TranscoderError for a job that cannot go on (its text goes to the
// cloud job), SkipTranscodeError for a job that is skipped; database failures
// throw tsg::DatabaseError, cloud failures tsg::APIException where a function
// does not say that it logs them.
#pragma once

#include "transcoding/ffmpeg.h"
#include "transcoding/helpers.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
struct TranscodingJobModel;
}  // namespace tsg

namespace tsg::transcoding {

inline constexpr const char* REDLINE_TRANSCODER_TYPE = "REDLINE";
inline constexpr const char* REDLINE_WORKER_NAME = "redline";

// `--QTcodec` values of the record's `qt_codec`, and `--format` values of its `format`.
extern const std::map<std::string, int> REDLINE_QT_CODECS;
extern const std::map<std::string, int> REDLINE_FORMATS;

// Where an edit proxy goes: the settings of the transcoder record.
struct EditProxyTarget {
  std::optional<std::string> upload_storage_id;
  std::optional<std::string> upload_storage_path;
  std::string local_storage_path;  // relative to the mount point; "" when none
  bool delete_after_upload = false;
  bool enable_collection_directory_mapping = false;
  std::string mount_point;
  std::string local_storage_id;
  static EditProxyTarget from_settings(const nlohmann::json& settings);
};

// What a stored edit proxy answers: the stored file's directory (relative to
// the mount point) and name; absent when it went straight to a remote storage.
struct StoredEditProxy {
  std::string directory_path;
  std::string filename;
};

// The edit-proxy store (process-wide): stores the finished file `proxy_path`
// as the job's edit proxy named `filename`. Throws TranscoderError. Tests
// may fill it; unset, SimpleEditProxyHandler stores the file.
struct EditProxyStoreSeams {
  std::function<std::optional<StoredEditProxy>(TarnelAPI& api, const Config& config, const EditProxyTarget& target,
                                               const TranscodingJobModel& job, const std::string& proxy_path,
                                               const std::string& filename, bool overwrite,
                                               const std::optional<std::string>& job_id)>
      store;
  // The file name the handler gives an edit proxy of `filename` ("clip.mov"
  // with "_editproxy": "clip_editproxy.mov"; unset: that rule).
  std::function<std::string(const std::string& filename, const std::string& suffix,
                            const std::optional<std::string>& extension)>
      destination_name;
};
EditProxyStoreSeams& edit_proxy_store_seams();
std::optional<StoredEditProxy> store_edit_proxy(TarnelAPI& api, const Config& config, const EditProxyTarget& target,
                                                const TranscodingJobModel& job, const std::string& proxy_path,
                                                const std::string& filename, bool overwrite,
                                                const std::optional<std::string>& job_id);
std::string edit_proxy_destination_name(const std::string& filename, const std::string& suffix = "_editproxy",
                                        const std::optional<std::string>& extension = std::nullopt);

// Test seams of the REDline transcoder (process-wide). Tests only.
struct RedlineSeams {
  // Seconds without an output line after which REDline is stopped (unset: SUBPROCESS_IDLE_TIME_LIMIT).
  std::optional<double> idle_limit;
  // Monotonic seconds for the progress and record-check intervals (unset: the steady clock).
  std::function<double()> clock;
};
RedlineSeams& redline_seams();

// What a Redline object is built from; it crosses to the child whole.
struct RedlineArgs {
  std::string transcoder_id;
  int max_allowed_jobs = 5;
  nlohmann::json settings;  // the transcoder record's settings (null when none)
  std::string mount_point;
  std::string app_id;
  std::string tarnel_url;
  std::string auth_token;  // secret: travels only in the child's start data
  nlohmann::json redline_options = nlohmann::json::object();  // export_preset, preset_file, gpu_platform
  std::string local_storage_id;
  std::string system_domain_id;
  bool enable_collection_directory_mapping = false;
  int timeout = 60;
  bool process_monitoring_supported = true;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> all_scan_directories;
  nlohmann::json to_json() const;
  static RedlineArgs from_json(const nlohmann::json& data);
};

// What run_redline_cmdline answers.
struct RedlineRunResult {
  int returncode = 0;
  std::string stderr_text;
  std::optional<std::string> stdout_text;  // on the OpenCL error-line path
};

class Redline : public Transcoder {
 public:
  Redline(RedlineArgs args, std::shared_ptr<const Config> config);
  ~Redline() override;

  RedlineArgs args;
  std::shared_ptr<const Config> config;
  std::string redline_binary;
  std::pair<int, int> proxy_resolution;
  std::optional<long long> proxy_bitrate;  // kept, not used
  std::map<std::string, std::string> db_locations_cache;
  std::unique_ptr<Ffmpeg> ffmpeg;  // the second stage
  std::string tmp_dir;
  EditProxyTarget edit_proxy_handler;

  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  nlohmann::json create_ffmpeg_subjob(TarnelAPI& api, const TranscodingJobModel& job,
                                      const std::optional<std::string>& parent_id);
  static std::string get_redline_error_message(const std::string& exc_message);
  // Switches a later part of a clip to its first file (the row is saved).
  static void validate_redline_filename(const std::string& mount_point, TranscodingJobModel& job);
  // The child-job frame; returns the exit code.
  int execute_wrapper(TranscodingJobModel& job);
  // (ffmpeg job id, REDline job id). A new sub-job's id goes into the
  // REDline job's metadata and the row's spec (saved).
  std::pair<std::string, std::string> get_subjob_ids(TarnelAPI& api, TranscodingJobModel& job);
  void execute(TarnelAPI& api, TranscodingJobModel& job, const std::string& redline_tarnel_job_id,
               const std::string& ffmpeg_tarnel_job_id);
  // (proxy file {directory_path, filename}, ffmpeg input path or absent).
  std::pair<nlohmann::json, std::optional<std::string>> create_redline_proxy_file(
      TarnelAPI& api, const TranscodingJobModel& job, const std::string& redline_tarnel_job_id,
      const std::string& tmp_dir, const std::string& created_by);
  static std::optional<int> get_redline_progress(const std::string& status);
  RedlineRunResult run_redline_cmdline(const Command& cmd, const std::optional<std::string>& job_id, TarnelAPI& api,
                                       const std::string& asset_id, const std::string& directory_path,
                                       const std::string& filename);
  Command create_transcode_cmdline(const TranscodingJobModel& job,
                                   const std::optional<std::string>& rmd_file_full_path) const;

  // The ".rmd" sidecar of a clip in `directory` (the last matching name in
  // name order); absent when there is none.
  static std::optional<std::string> find_rmd_file(const std::string& directory, const std::string& clip_filename);
};

// Registers the REDLINE transcoder type with the agent (idempotent).
void install_redline_transcoder();

}  // namespace tsg::transcoding
