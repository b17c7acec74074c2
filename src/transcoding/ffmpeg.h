// The ffmpeg transcoder: the storage's local transcoder of video and audio
// files (transcoder type "FFMPEG").
//
// For each queued row the transcode worker starts a child process
// ("ffmpeg_<job id>") that leads the process group of the job, and makes its
// working directory; the child runs one ffmpeg command (ffmpeg_commands.h),
// in that group, that writes the keyframe frames and the web proxy into the
// working directory, reports progress to the cloud job while ffmpeg runs, joins each
// keyframe folder into one JPEG with ImageMagick's montage, writes the XMP
// Media Management tags into the proxy with ExifTool, uploads the keyframes
// and then the proxy, and finishes the cloud job.
//
// Threads: one Ffmpeg object belongs to the transcode worker's loop thread
// (run); in the child, to the child's main thread. The free functions hold no
// state. Logger "ffmpeg" (the tag writer logs to "transcode").
//
// Errors: TranscoderError for a job that cannot go on (its text goes to the
// cloud job); ProxyUploadFailedException when the proxy upload task reports
// failure; database failures throw tsg::DatabaseError, cloud failures
// tsg::APIException where a function does not say that it logs them.
#pragma once

#include "db/models.h"
#include "transcoding/helpers.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
struct TranscodingJobModel;
}  // namespace tsg

namespace tsg::utils {
class MediaInfoCustom;
class MediaInfoTrack;
}

namespace tsg::transcoding {

inline constexpr const char* FFMPEG_TRANSCODER_TYPE = "FFMPEG";
inline constexpr const char* FFMPEG_WORKER_NAME = "ffmpeg";
// Seconds since the first "HTTP error 416" line after which a video run gives up.
inline constexpr double FFMPEG_HTTP_416_LIMIT = 3600;
// Seconds between two checks that the file record or the asset still exists.
inline constexpr double FFMPEG_RECORD_CHECK_INTERVAL = 60;
// Keyframe folders with more frames than this are thinned before the montage.
inline constexpr std::size_t FFMPEG_KEYFRAMES_THINNING_THRESHOLD = 180;

// Progress (0..90) of one ffmpeg output line: the position of
// " time=HH:MM:SS.ss" over the duration (milliseconds) times 90, truncated.
// Absent without a positive duration or without a time in the line.
std::optional<int> get_ffmpeg_progress(const std::string& status, std::optional<double> duration_ms);
// The start timecode of one header line ("timecode : 01:00:00;00"), written
// "HH:MM:SS" then ";FF" (drop frame: third separator ";" or ",") or ":FF".
std::optional<std::string> get_ffmpeg_timecode(const std::string& status);

// Splits a byte stream into lines that end at "\r" as well as at "\n" (ffmpeg
// rewrites its progress line with "\r"). A "\r\n" pair ends one line.
class FfmpegLineSplitter {
 public:
  // Calls `line` with each completed line, without its ending.
  void feed(const char* data, std::size_t size, const std::function<void(const std::string&)>& line);
  // The unterminated rest, when there is one.
  void finish(const std::function<void(const std::string&)>& line);

 private:
  std::string pending_;
  bool last_was_cr_ = false;
};

// The XMP Media Management tags of one proxy, in the order written.
std::vector<std::pair<std::string, std::string>> tarnel_premiere_metadata_tags(
    const std::string& web_app_hostname, const std::string& system_domain_id, const std::string& asset_id,
    const std::string& created_by, const std::string& proxy_format);
// Writes those tags into `output` with ExifTool (a configuration file
// "xmp_mm_exiftool.cfg" in `tmp_dir`, removed afterwards). Without ExifTool,
// or when it fails, it logs and the job goes on. Never raises.
void set_tarnel_premiere_metadata_tags(const std::string& tmp_dir, const std::string& system_domain_id,
                                       const std::string& job_id, const std::string& asset_id,
                                       const std::string& created_by, const std::string& output,
                                       const std::string& proxy_format = "TARNEL_PROXY",
                                       const std::string& web_app_hostname = "");

// The result of one run (transcoder_response).
struct FfmpegRunResult {
  std::string cmd;          // the command joined with blanks (URLs without their query)
  std::string stdout_text;
  std::string stderr_text;  // the last 1000 characters of ffmpeg's output when it failed
  int errorcode = 0;        // ffmpeg's return code
  nlohmann::json thumbnail = nlohmann::json::array();  // keyframe outputs merged with their montage result
  nlohmann::json transcode = nlohmann::json::array();  // proxy outputs
  std::optional<std::string> start_time_code;
  std::optional<bool> is_drop_frame;
  bool skip_job_update = false;  // the run never started for lack of space
  // ffmpeg or any montage failed.
  bool failed() const;
  // The error text of a failed run ("" when ffmpeg and every montage succeeded).
  std::string failure_text() const;
};

// What follow_ffmpeg_output answers.
struct FfmpegFollowResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::string> start_time_code;
};

// Test seams of the ffmpeg transcoder (process-wide). Tests only: no module
// fills them, and the program runs with both unset.
struct FfmpegSeams {
  // Monotonic seconds for the progress, record-check and HTTP 416 intervals
  // (unset: the steady clock).
  std::function<double()> clock;
  // Seconds without an output line after which ffmpeg is stopped (unset: one hour).
  std::optional<double> idle_limit;
};
FfmpegSeams& ffmpeg_seams();

// SIGKILL to the stages (and their own groups) of the ffmpeg run in progress in this process
// (none: nothing). Async-signal-unsafe; called from a normal thread.
void kill_running_ffmpeg();

// What an Ffmpeg object is built from; it crosses to the child whole.
struct FfmpegArgs {
  std::string transcoder_id;
  std::string transcoder_name;
  int max_allowed_jobs = 5;
  std::string mount_point;
  std::string app_id;
  std::string tarnel_url;
  std::string auth_token;  // secret: travels only in the child's start data
  nlohmann::json settings;  // the cloud transcoder's settings (null when none)
  std::optional<std::uint64_t> temp_dir_min_size;
  std::string local_storage_id;
  std::optional<std::string> asset_versions_suffix;
  nlohmann::json edit_proxy_extension_transcoders = nlohmann::json::array();
  std::string system_domain_id;
  std::optional<std::string> remote_storage_id;
  std::optional<std::string> remote_storage_path;
  bool enable_collection_directory_mapping = false;
  int timeout = 60;
  bool process_monitoring_supported = true;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> all_scan_directories;
  nlohmann::json to_json() const;
  static FfmpegArgs from_json(const nlohmann::json& data);
};

class Ffmpeg : public Transcoder {
 public:
  Ffmpeg(FfmpegArgs args, std::shared_ptr<const Config> config);
  ~Ffmpeg() override;

  FfmpegArgs args;
  std::shared_ptr<const Config> config;
  std::pair<int, int> proxy_resolution;  // width, height
  std::optional<std::string> proxy_bitrate;
  nlohmann::json edit_proxy_ext_transcoder;  // the last EDIT_PROXY transcoder (null when none)
  std::optional<std::string> edit_proxy_folder;
  std::map<std::string, std::string> db_locations;
  std::optional<TranscodingJobModel> transcoding_job;  // the row being executed
  std::string tmp_dir;                                  // the job's working directory
  // In a child: the working directory the worker made for the job (used by
  // the first run instead of a new one); "" when none was given.
  std::string given_work_dir;
  std::string web_app_hostname;

  // ---- edit proxies (with an EDIT_PROXY transcoder) ----
  // Each operation runs in the job's child. Local destinations are joined
  // under the mount point with the containment helper (TranscoderError for
  // one that leaves it); local edit-proxy records carry `growing` and
  // `transferring` by "transcode_worker" only while their file is placed.

  // The edit-proxy settings of the run for `job` (the cached ones of a
  // restarted job while the cloud keeps them, else a new edit proxy), or an
  // empty map when none is made.
  nlohmann::json get_edit_proxy_settings(TarnelAPI& api, const TranscodingJobModel& job,
                                         const utils::MediaInfoCustom* media_info);
  // The settings' `name`; else the original's name without extension,
  // "_editproxy" and ".mov" (".mxf" for an MXF original whose edit proxy's
  // audio codec is not "aac").
  static std::string get_destination_edit_proxy_filename(const nlohmann::json& edit_proxy_settings,
                                                         const std::string& filename);
  // True when the local record of the edit proxy is ready (made, or the
  // record of the same format marked as being placed); false for a record of
  // another format.
  bool create_local_edit_proxy_file(const nlohmann::json& edit_proxy_settings, const TranscodingJobModel& job);
  // The cloud's edit-proxy request for the job and its video track: the
  // settings, or an empty map (nothing made, or what was made removed again).
  nlohmann::json create_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job, const utils::MediaInfoTrack& track);
  // Removes an edit proxy's format (marking its file MISSING first with
  // `keep_original`). Nothing without asset or file id; a 404 is ignored.
  static void delete_edit_proxy(TarnelAPI& api, const std::string& asset_id, const std::string& file_id,
                                const std::optional<std::string>& format_id, const std::string& job_id,
                                bool keep_original = true);
  // Uploads the edit proxy to `storage_id` (reading only from the system
  // temporary directory) and closes it. TranscoderError on failure.
  void close_remote_edit_proxy_file(TarnelAPI& api, const std::string& storage_id,
                                    const std::string& absolute_file_path, const std::string& asset_id,
                                    const std::string& format_id, const std::string& local_file_id,
                                    const std::string& local_file_set_id, const std::string& directory_path,
                                    const std::string& filename, const std::string& job_id);
  // Places the edit proxy whole at `directory_path`/`filename` under the mount
  // point and closes it; answers its record. A failed placement leaves an
  // earlier file and record as they were (a record made by this run is
  // deleted) and throws TranscoderError.
  FileModel close_edit_proxy_file(TarnelAPI& api, const std::string& absolute_file_path, const std::string& asset_id,
                                  const std::optional<std::string>& version_id, const std::string& format_id,
                                  const std::string& local_file_id, const std::string& local_file_set_id,
                                  const std::string& directory_path, const std::string& original_file_directory_path,
                                  const std::string& filename, const std::optional<std::string>& remote_storage_id);
  // Replaces the first file of `destination_file_set` on its remote storage
  // with the local edit proxy. Logs its failures.
  void overwrite_remote_edit_proxy(TarnelAPI& api, const FileModel& edit_proxy, const std::string& asset_id,
                                   const nlohmann::json& destination_file_set, const nlohmann::json& edit_proxy_format);
  // Brings the local edit proxy to the edit-proxy transcoder's storage: a
  // transfer of its format, or an overwrite in place of the file set there
  // when that storage may not delete.
  void schedule_edit_proxy_transfer(TarnelAPI& api, const FileModel& proxy_file,
                                    const std::string& original_file_directory_path, const std::string& filename,
                                    const nlohmann::json& proxy_format, const std::string& remote_storage_id);
  // Failure clean-up: the remote edit proxy's format unless its file is
  // CLOSED; the local one's unless its file is in place.
  void delete_remote_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job);
  void delete_local_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& mount_point);
  // The clean-up of the run's edit proxy (the one saved in the row), when there is one.
  void cleanup_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& mount_point,
                          bool is_edge_transcode);

  // Reaps finished children; for each row to start: the start callback, a
  // child "ffmpeg_<job id>" running execute_wrapper with the build
  // information read here, registration for monitoring.
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // The child-job frame: logging name, databases, "started", own client,
  // execute inside the crash guard. Returns the exit code.
  int execute_wrapper(TranscodingJobModel& job, const nlohmann::json& ffmpeg_info,
                      const nlohmann::json& media_info_json = nullptr, const nlohmann::json& tarnel_job_steps = nullptr);
  // One job (in the child). `is_edge_transcode`: a job of the edge worker:
  // the input is the row's `input_url` (TranscoderError "Job missing
  // required data" without one; through the file-cache proxy with its buffer
  // multiplier, released when the run ends), the outputs are the row's
  // `spec` entries (`thumbnail`, `transcode`; each proxy of the transcoder's
  // proxy size), and the results replace the cloud records the job names.
  // No existing-proxy rule and no deletion of the version's keyframes and
  // proxies; edit proxies go to the remote storage. A working directory of
  // the run is removed when an error leaves it.
  void execute(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& ffmpeg_info,
               const nlohmann::json& media_info = nullptr, const nlohmann::json& tarnel_job_steps = nullptr,
               bool is_edge_transcode = false, const std::optional<nlohmann::json>& job_warnings = std::nullopt);

  // The base clean-up, then the edit proxy's when the row has edit-proxy
  // settings with an id (remote in the edge build, local otherwise).
  void handle_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job, const std::optional<std::string>& tmp_dir,
                                   const std::string& error_message, const std::string& mount_point,
                                   bool is_edge_transcode = false,
                                   const std::optional<std::string>& job_temp_root = std::nullopt) override;

  // A run with the keyframe outputs (`thumbnails`, default KEYFRAMES) and the
  // proxy outputs (`transcodes`, default one of the transcoder's size).
  FfmpegRunResult create_keyframes_and_proxy(const std::string& filename, const std::string& directory_path,
                                             const std::optional<std::string>& input_url,
                                             const std::optional<std::string>& ffmpeg_job_id, TarnelAPI& api,
                                             const std::string& asset_id, const std::string& version_id,
                                             const std::string& file_id, const std::string& storage_id,
                                             const nlohmann::json& media_info = nullptr,
                                             const nlohmann::json& ffmpeg_info = nullptr,
                                             const std::optional<std::string>& created_by = std::nullopt,
                                             bool skip_edit_proxy_creation = false,
                                             const std::optional<nlohmann::json>& thumbnails = std::nullopt,
                                             const std::optional<nlohmann::json>& transcodes = std::nullopt);

  // Prepares, runs and post-processes one run of the job description `job`
  // (Throws TranscoderError "You have to supply either thumbnail or transcode"
  // without outputs, for the failures of the failure table, and for a proxy
  // that ends before its source: utils::proxy_falls_short).
  FfmpegRunResult transcode(nlohmann::json& job, TarnelAPI& api, const nlohmann::json& media_info = nullptr,
                            const nlohmann::json& ffmpeg_info = nullptr, bool skip_edit_proxy_creation = false);

  // Runs ffmpeg and follows its output: progress, record checks, the start
  // timecode, "HTTP error 416". `job_type` is "Video" or "Audio".
  FfmpegFollowResult execute_ffmpeg_transcode(const Command& cmd, const nlohmann::json& job, TarnelAPI& api,
                                              const std::string& job_type, const utils::MediaInfoCustom* media_info,
                                              const nlohmann::json& ffmpeg_info, bool restarted = false);

  // Uploads the map images of the result's keyframe outputs, in order, then
  // deletes the "keyframes" folder.
  void upload_keyframes(TarnelAPI& api, const std::string& asset_id, const std::string& filename,
                        const FfmpegRunResult& result, const std::optional<std::string>& version_id = std::nullopt);
  // Keyframes, then the PPRO_PROXY copy (edit_proxy_folder), then the proxy
  // through the proxy-upload task. Throws ProxyUploadFailedException.
  void upload_ffmpeg_proxy_and_keyframes(TarnelAPI& api, const std::string& asset_id, const std::string& filename,
                                         const std::string& directory_path, const FfmpegRunResult& result,
                                         const std::optional<std::string>& keyframe_map_id = std::nullopt,
                                         const std::optional<std::string>& proxy_id = std::nullopt,
                                         const std::optional<std::string>& file_id = std::nullopt,
                                         const std::optional<std::string>& version_id = std::nullopt,
                                         const std::optional<std::string>& storage_id = std::nullopt,
                                         const std::optional<std::string>& job_id = std::nullopt);

  std::string keyframes_dir() const;
  std::string proxies_dir() const;

  // Makes the keyframe-map image of keyframe output `index` (thinning a
  // folder of more than 180 frames to at most 160 first) and merges the
  // montage result into `output`.
  void make_keyframe_map(nlohmann::json& output, std::size_t index);

 private:
  // True while an edge job runs (or in the edge-transcoder program).
  bool edge_mode() const;
  void execute_job(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& ffmpeg_info,
                   const nlohmann::json& media_info, const nlohmann::json& tarnel_job_steps,
                   const std::optional<nlohmann::json>& job_warnings);
  bool is_edge_transcode_ = false;
  // The local record create_local_edit_proxy_file prepared in this run.
  std::optional<FileModel> edit_proxy_record_made_;
  std::optional<FileModel> edit_proxy_record_before_;
};

// In the transcode worker: forgets the ffmpeg job children that have ended.
// Their process groups are killed by the reap (nothing a killed child started
// goes on), and the working directory of a child that did not end with 0 is
// removed; an empty one is removed in any case.
void settle_ffmpeg_children();

// Registers the FFMPEG transcoder type with the agent (idempotent).
void install_ffmpeg_transcoder();

}  // namespace tsg::transcoding
