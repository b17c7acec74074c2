// The watch-folder transcoder (transcoder type "WATCH_FOLDER_VIDEO"): video
// goes to an outside program that watches a folder. The job's child links
// the original (or a whole RED sequence) into the watch folder and writes the
// row's `spec` column once; the status updater then watches the output folders beside
// it on each pass, waits until an output has kept its size for the grow
// threshold, and uploads proxy, keyframe and keyframe map (keyframes and the
// web proxy made with ffmpeg where the outside program gives none, the
// outside result kept as edit proxy on request).
//
// Only what lies in the output folders as a regular file (no link) counts as
// an output; every deletion and search stays below the watch folder and
// follows no link. The row's `spec` column holds all state between passes; each write
// is a read-modify-write of the row in one transaction, so that the child and
// the status updater never lose each other's keys.
//
// Threads: one object belongs to its agent's loop thread; the child job runs
// `execute` in its own process. Errors: TranscoderError for a job that cannot
// go on; tsg::APIException for cloud failures; tsg::DatabaseError.
#pragma once

#include "transcoding/edit_proxy.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
class TarnelAPI;
}  // namespace tsg

namespace tsg::transcoding {

class Ffmpeg;

inline constexpr const char* WATCH_FOLDER_TRANSCODER_TYPE = "WATCH_FOLDER_VIDEO";
inline constexpr const char* WATCH_FOLDER_NAME_PREFIX = "watch_folder:";

// Clocks and pauses of the watch-folder code (process-wide). Tests only: the
// program runs with every one unset.
struct WatchFolderSeams {
  std::function<double()> monotonic;  // seconds (unset: the steady clock)
  std::function<double()> wall;       // seconds since the epoch (unset: the system clock)
  std::function<void(double seconds)> sleep;
  // link(2) of `target` as `link_path`: 0 or -errno (unset: link(2)).
  std::function<int(const std::string& target, const std::string& link_path)> hard_link;
};
WatchFolderSeams& watch_folder_seams();

// A boolean setting that may be a boolean, a number or a text (true, yes,
// on, y, t, 1 and their opposites, any case); anything else gives `fallback`.
bool watch_folder_setting_bool(const nlohmann::json& settings, const std::string& key, bool fallback);

struct WatchFolderSettings {
  std::string watch_folder_location;
  std::string proxy_folder_name = "Proxy";
  std::string keyframe_folder_name = "Keyframe";
  std::string keyframe_map_folder_name = "KeyframeMap";
  double file_grow_threshold = 10;
  bool use_unique_sub_folder_workflow = true;
  bool use_symlink = false;
  std::optional<double> proxy_timeout;
  bool create_web_proxy_from_edit_proxy = true;
  bool keep_as_edit_proxy = true;
  std::optional<std::string> edit_proxy_upload_storage_id;
  std::optional<std::string> edit_proxy_upload_storage_path;
  std::string edit_proxy_local_storage_path;
  static WatchFolderSettings from_settings(const nlohmann::json& settings);
};

// A step is done in FAILED, FINISHED, FINISHED_WITH_WARNING, SKIPPED, ABORTED, ABORT_PENDING.
bool watch_folder_step_done(const std::string& status);

// Merges `changes` into the `spec` column of row `job` in one transaction (objects key
// by key, other values replaced), then refreshes `job.spec` from it. False
// when the row is gone (nothing written).
bool save_watch_folder_spec(TranscodingJobModel& job, const nlohmann::json& changes);

// Whether `path` lies strictly below `root` on the lexically normal paths,
// with no link among the folders between them (the last part may be a link).
bool lies_below_folder(const std::string& path, const std::string& root);
// Deletes `path` (a file, a link, or a folder with all below it) without
// following links; removals go through utils::file_system_ops(). Missing:
// nothing. Throws std::system_error.
void remove_without_following(const std::string& path);

struct WatchFolderContext;

class CommonDirectoryHandler {
 public:
  CommonDirectoryHandler(std::string directory_path, TranscodingJobModel& job, double file_grow_threshold,
                         std::string status_field, std::optional<std::string> keyframe_storage_id,
                         std::string local_storage_id, TarnelAPI& api, bool use_unique_sub_folder_workflow = true,
                         std::optional<double> timeout = std::nullopt);
  virtual ~CommonDirectoryHandler();

  std::string directory_path;
  TranscodingJobModel& job;
  nlohmann::json spec;  // the parsed copy, refreshed on each write
  double file_grow_threshold;
  std::string status_field;
  std::optional<std::string> keyframe_storage_id;
  std::string local_storage_id;
  TarnelAPI& api;
  bool use_unique_sub_folder_workflow;
  std::optional<double> timeout;

  std::string status() const;
  void update_status(const std::string& status, const std::string& field = "");
  // Writes `changes` into the row's `spec` column and refreshes `spec`.
  void save(const nlohmann::json& changes);
  // The names of the folder (shared mode: those that contain the cloud job
  // id), sorted; none when the folder is no real folder.
  std::vector<std::string> list_work_directory();
  void scan_folder();
  virtual void handle_timeout() = 0;
  // The recorded size (0 when none) and `changed_at` (now when none).
  std::pair<long long, double> get_previous_file_stats(const std::string& path) const;
  void growing_file_update(const std::string& path, long long new_size, bool update_job = false);

  // Lines "<seconds since start>:<job id>:"<path>":<text>".
  class JobLogger {
   public:
    JobLogger(const CommonDirectoryHandler& handler, std::string path) : handler_(handler), path_(std::move(path)) {}
    void debug(const std::string& text) const;
    void info(const std::string& text) const;
    void warning(const std::string& text) const;
    void error(const std::string& text) const;
    std::string line(const std::string& text) const;

   private:
    const CommonDirectoryHandler& handler_;
    std::string path_;
  };
  JobLogger get_job_logger(const std::string& path) const { return JobLogger(*this, path); }

  enum class FileVerdict { IGNORED, GROWING, WAITING, CLOSED };
  FileVerdict process_file(const std::string& filename, double threshold);
  virtual bool on_file_stopped_growing(const std::string& path, const std::string& filename) = 0;
  void upload_keyframe(const std::string& path, const std::string& keyframe_type);

  std::string job_id() const;

 protected:
  std::chrono::steady_clock::time_point started_;
};

class KeyframeDirectoryHandler : public CommonDirectoryHandler {
 public:
  KeyframeDirectoryHandler(std::string keyframe_type, std::string directory_path, TranscodingJobModel& job,
                           double file_grow_threshold, std::string status_field,
                           std::optional<std::string> keyframe_storage_id, std::string local_storage_id,
                           TarnelAPI& api);
  std::string keyframe_type;
  void handle_timeout() override {}
  bool on_file_stopped_growing(const std::string& path, const std::string& filename) override;
};

class ProxyDirectoryHandler : public CommonDirectoryHandler {
 public:
  ProxyDirectoryHandler(std::optional<std::string> proxy_storage_id, std::shared_ptr<Ffmpeg> ffmpeg_transcoder,
                        bool create_web_proxy_from_edit_proxy, bool keyframe_folder_created,
                        SimpleEditProxyHandler* edit_proxy_handler, std::string edit_proxy_suffix,
                        std::string directory_path, TranscodingJobModel& job, double file_grow_threshold,
                        std::string status_field, std::optional<std::string> keyframe_storage_id,
                        std::string local_storage_id, TarnelAPI& api, bool use_unique_sub_folder_workflow,
                        std::optional<double> timeout, std::string temp_root);
  std::optional<std::string> proxy_storage_id;
  std::shared_ptr<Ffmpeg> ffmpeg_transcoder;
  bool create_web_proxy_from_edit_proxy;
  bool keyframe_folder_created;
  SimpleEditProxyHandler* edit_proxy_handler;
  std::string edit_proxy_suffix;
  std::string temp_root;

  // The "[FFmpeg]" sub-job's id; absent when it could not be made. Kept in
  // the row's `spec` column (`ffmpeg_job_id`), so that a pass after a crash goes on with it.
  std::optional<std::string> create_ffmpeg_job();
  void create_and_upload_proxy_with_ffmpeg(const std::string& proxy_filename, const std::string& proxy_file_path,
                                           const std::optional<std::string>& ffmpeg_job_id = std::nullopt);
  void create_and_upload_keyframes_with_ffmpeg(const std::string& proxy_filename, const std::string& proxy_file_path);
  void upload_proxy_file(const std::string& proxy_file_path);
  bool on_file_stopped_growing(const std::string& path, const std::string& filename) override;
  // The stored edit proxy's path, or `path` when it went to the upload storage.
  std::string create_edit_proxy(const std::string& path, const JobLogger& logger, const std::string& filename);
  void handle_timeout() override;
};

class WatchFolderVideoTranscoder : public SimpleTranscoder {
 public:
  WatchFolderVideoTranscoder(std::vector<std::shared_ptr<Ffmpeg>> ffmpeg_transcoders, SimpleTranscoderArgs args,
                             std::shared_ptr<const Config> config);
  ~WatchFolderVideoTranscoder() override;

  std::shared_ptr<const Config> config;
  WatchFolderSettings wf;
  bool use_symlink = false;  // the setting or the configuration's force flag
  std::shared_ptr<Ffmpeg> ffmpeg_transcoder;  // may be null (in the child)
  std::unique_ptr<SimpleEditProxyHandler> edit_proxy_handler;  // with keep_as_edit_proxy

  // Starts one child per queued row (the child entry rebuilds this class).
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  void execute(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& media_info,
               const nlohmann::json& tarnel_job_steps) override;
  std::optional<std::string> prepare_source_path_for_red_sequence(const std::string& directory_path,
                                                                  const std::string& filename,
                                                                  const std::string& destination_path,
                                                                  const std::string& tarnel_job_id);
  std::string prepare_source_path(const TranscodingJobModel& job, const std::string& destination_path);
  std::string get_destination_folder(const TranscodingJobModel& job) const;
  std::string get_destination_filename(const TranscodingJobModel& job) const;
  static std::vector<std::string> get_monitored_files(const TranscodingJobModel& job);
  static std::optional<std::string> get_cleanup_folder(const TranscodingJobModel& job);
  static std::optional<std::string> get_source_file_path(const TranscodingJobModel& job);
  void update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs, const std::string& mount_point) override;
  // False when the folder could not be cleaned in every attempt (logged).
  bool cleanup_work_dir(const TranscodingJobModel& job, int retry = 0, int retry_max = 5);
  static std::optional<std::string> get_new_source_file_location(const std::string& source_file_path);
  void completed_job_cleanup(TarnelAPI& api, TranscodingJobModel& job);
  static void mark_failed(TranscodingJobModel& job, const std::string& error_message);
  void scan_output_dirs(TarnelAPI& api, TranscodingJobModel& job);

  // Links (or copies) `source` as `destination`: a symbolic link with
  // `use_symlink`, else a hard link, a whole copy when linking fails.
  void link_or_copy(const std::string& source, const std::string& destination, const std::string& log_id) const;
};

// Registers the WATCH_FOLDER_VIDEO transcoder type with the agent (idempotent).
void install_watch_folder_transcoder();

}  // namespace tsg::transcoding
