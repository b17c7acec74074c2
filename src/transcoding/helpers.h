// Helpers shared by the transcoders: outside-program pipelines under an idle
// limit, safe deletion of temporary directories, the free-space check of a
// working directory, the file and asset checks of a job, custom formats and
// format metadata updates, keyframe thinning and names, the program probes and
// the readers of a job's `spec`.
//
// None of these hold shared state; they run in a job's child process or in
// the transcode worker. The helpers log and go on for a missing file or
// directory; only raise_on_inaccesible_file_destination throws
// (TranscoderError). Cloud failures throw tsg::APIException where a function
// does not say that it logs them. Database failures throw tsg::DatabaseError.
#pragma once

#include "transcoding/errors.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
struct TranscodingJobModel;
}  // namespace tsg

namespace tsg::utils {
class MediaInfoCustom;
}

namespace tsg::transcoding {


// One hour without output kills a pipeline.
inline constexpr double SUBPROCESS_IDLE_TIME_LIMIT = 3600;
// Output kept of a command: the tail of what it printed while it ran.
inline constexpr std::size_t COMMAND_OUTPUT_KEPT = 1000;

using Command = std::vector<std::string>;
using Environment = std::map<std::string, std::string>;

// `stdout_text` holds the kept output when `returncode` is 0, `stderr_text`
// when it is not (the other one is empty). Standard error is merged into
// standard output. A process killed by a signal has minus the signal number.
struct CommandResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};

// Splits `cmd` at each "|" item; an empty trailing command is dropped.
std::vector<Command> construct_pipeline_commands(const Command& cmd);

// A started pipeline. Each stage leads its own process group, or joins the
// group of this process's job (utils::keep_outside_programs_in_group); stage i reads
// the output of stage i-1 (the first reads an input that is at its end from the
// start: utils::empty_input_fd). The destructor kills
// and reaps whatever still runs.
class Pipeline {
 public:
  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  Pipeline(Pipeline&& other) noexcept;
  Pipeline& operator=(Pipeline&& other) noexcept;
  ~Pipeline();

  // Read end of the last stage's merged stdout/stderr (-1 when it was not piped).
  int output_fd() const { return output_fd_; }
  // Pid of the last stage.
  int last_pid() const { return pids_.empty() ? -1 : pids_.back(); }
  const std::vector<int>& pids() const { return pids_; }
  // Waits for every stage; answers the last stage's return code (minus the
  // signal number when killed).
  int wait();
  // SIGKILL to every stage (and to its process group when it leads one).
  void kill();

 private:
  friend Pipeline construct_pipeline(const Command&, bool, const std::optional<Environment>&);
  std::vector<int> pids_;
  std::vector<int> codes_;
  int output_fd_ = -1;
};

// Starts `program` (a path) with `argv` and the null-terminated `envp`, with
// `stdin_fd`, `stdout_fd` and `stderr_fd` as its descriptors 0, 1 and 2 and no
// other descriptor open, in process group `group` (0: a group of its own), with
// SIGPIPE, SIGTERM, SIGINT, SIGHUP and SIGCHLD at their defaults and no signal
// blocked. Answers the pid, or minus the error number when it cannot start.
int spawn_in_group(const std::string& program, const Command& argv, char* const envp[], int stdin_fd, int stdout_fd,
                   int stderr_fd, int group);

// Starts the pipeline of `cmd`. `pipe_stdout` false lets the last stage write
// to /dev/null. `env` absent: the outside-program environment (the start-up
// library path restored). Throws tsg::utils::ProcessStartError when a stage
// cannot start (the stages already started are killed and reaped).
Pipeline construct_pipeline(const Command& cmd, bool pipe_stdout = true,
                            const std::optional<Environment>& env = std::nullopt);

// Runs the pipeline to its end; a read that waits more than `timeout` seconds
// kills it. Output lines are logged at debug ("Status: %s").
CommandResult execute_command(const Command& cmd, const std::optional<Environment>& env = std::nullopt,
                              double timeout = SUBPROCESS_IDLE_TIME_LIMIT);

// Deletes a temporary directory with its content, only when it lies strictly
// inside the system temporary directory, or is or lies inside
// `job_temp_root`, judged on the normalised path without following links.
// Never raises.
void delete_dir(const std::optional<std::string>& dir_path,
                const std::optional<std::string>& job_temp_root = std::nullopt);
// Deletes one file, logging each outcome. Never raises.
void delete_file(const std::optional<std::string>& file_path);

// The system temporary directory as the platform reports it.
std::string system_temp_dir();

// Free bytes of a directory; throws std::filesystem::filesystem_error.
using FreeSpaceProbe = std::function<std::uint64_t(const std::string& dir_path)>;
// Free-space check of a working directory: the minimum is `min_size`, else the
// input's size / 50. Too little: logs, sets the cloud job (when given and
// `tarnel_api` is set) ABORTED with the same text, false. A check that
// cannot be made: warning, true. `free_space` empty: the file system's.
bool validate_temp_dir(const std::string& input_path, const std::string& dir_path, TarnelAPI* tarnel_api,
                       const std::optional<std::string>& job_id, std::optional<std::uint64_t> min_size = std::nullopt,
                       const FreeSpaceProbe& free_space = {});

// True when the file record is gone, or when both asset ids are set and differ.
bool file_record_missing_or_re_ingested(const std::string& directory_path, const std::string& filename,
                                        const std::optional<std::string>& job_id,
                                        const std::optional<std::string>& asset_id);
// True when the asset is gone (404) or DELETED; false without id or on other errors.
bool asset_missing(TarnelAPI& tarnel_api, const std::optional<std::string>& asset_id,
                   const std::optional<std::string>& job_id);

// Media-type overrides of the metadata extraction.
struct ExtensionOverrides {
  std::vector<std::string> image;
  std::vector<std::string> video;
  std::vector<std::string> audio;
};

struct CustomFormatRequest {
  std::string file_id;  // the cloud file id of the source's original
  std::string asset_id;
  std::string format_name;
  std::string mount_point;
  std::string local_storage_id;
  std::string edit_proxy_folder;  // relative to the mount point
  bool no_data_read_during_scan = false;
  std::optional<std::string> relative_file_path;  // under the mount point
  std::optional<std::string> absolute_file_path;
  std::optional<std::string> destination_filename;
  bool delete_previous_format = true;
  std::optional<std::string> version_id;
  ExtensionOverrides overrides;
  bool copy_source = false;
};
// Stores an output file as a format of the asset: a file record under
// <edit proxy folder>/<YYYYMMDD>/<file id>/, the bytes copied or moved there,
// earlier formats of that name removed, and format, file set and CLOSED file
// created in the cloud. A copy or move that fails stops it: the earlier format
// stays, no cloud record is made, and the new file record is removed.
// `create_file` creates the cloud file of a record (unset: a POST of the file
// in its file set, status CLOSED); answers the created file.
using CreateCloudFile = std::function<nlohmann::json(TarnelAPI&, FileModel& record)>;
void create_custom_format(TarnelAPI& tarnel_api, const CustomFormatRequest& request,
                          const CreateCloudFile& create_file = {});
// Removes earlier formats of that name whose file sets all live on this storage.
void delete_old_custom_formats(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& format_name,
                               const std::string& local_storage_id);
// The cloud steps of create_new_format_and_files, in their order.
enum class FormatStep { FORMAT, FILE_SET, FILE };
// Runs one step: `create` makes the cloud object, `restore` re-reads the one
// an earlier attempt answered (the value `create` gave then), `lookup` finds
// the one an attempt whose answer was lost made (the value `create` would
// have given; absent when there is none); answers the object. Lets a caller
// keep the steps in its progress journal, so that a retry after a crash
// reuses what was made. Unset: every step is created.
using FormatStepRunner = std::function<nlohmann::json(
    FormatStep step, const std::function<nlohmann::json()>& create,
    const std::function<nlohmann::json(const nlohmann::json&)>& restore,
    const std::function<std::optional<nlohmann::json>()>& lookup)>;
// Creates format, file set and CLOSED file for a local record; fills the
// record's ids (the caller saves it); answers the format. The values of the
// file-set and file steps are {"id"} and {"id", "version_id"}.
nlohmann::json create_new_format_and_files(TarnelAPI& tarnel_api, FileModel& new_file, const std::string& format_name,
                                           const std::string& mount_point, const std::string& local_storage_id,
                                           bool no_data_read_during_scan, const ExtensionOverrides& overrides,
                                           bool is_archive = false, const CreateCloudFile& create_file = {},
                                           const FormatStepRunner& run_step = {});

// The queued preview row of that preview transcoder for the path, set
// "Started" by a single conditional update; the row is deleted when the scope
// ends. Empty when no row changed.
class SingleKeyframeJobScope {
 public:
  SingleKeyframeJobScope(const std::string& directory_path, const std::string& filename,
                         const std::string& preview_transcoder_id);
  ~SingleKeyframeJobScope();
  SingleKeyframeJobScope(const SingleKeyframeJobScope&) = delete;
  SingleKeyframeJobScope& operator=(const SingleKeyframeJobScope&) = delete;
  TranscodingJobModel* job() { return job_.get(); }

 private:
  std::unique_ptr<TranscodingJobModel> job_;
};

struct FormatUpdateRequest {
  std::string asset_id;
  std::string format_id;
  std::optional<std::string> file_set_id;
  std::string file_path;                         // the file's absolute path
  std::optional<std::string> sparse_copy_path;   // read instead when given
  std::optional<std::int64_t> file_size;
  nlohmann::json* media_info = nullptr;          // at hand; null: read it
  bool additional_metadata_extraction = false;   // EXIF and IPTC
  bool no_data_read_during_scan = false;
  ExtensionOverrides overrides;
  double metadata_timeout = 60;
};
// Extracts the metadata and writes it into the format; answers its warnings.
std::vector<std::string> update_format(TarnelAPI& tarnel_api, const FormatUpdateRequest& request);
// PATCHes the format's `components` and `metadata`, then the file set's
// `component_ids` when the answer has components and a file set is given.
nlohmann::json update_format_metadata(TarnelAPI& tarnel_api, const std::string& asset_id,
                                      const std::string& format_id, const std::optional<std::string>& file_set_id,
                                      const nlohmann::json& metadata, const std::string& filepath);

std::string sorted_keyframe_map_image_name(const std::string& file_base, long index, const std::string& file_ext);
// Throws TranscoderError when `output_dir` lies outside the scan directories
// and access outside them is not allowed.
void raise_on_inaccesible_file_destination(const std::string& output_dir, const std::vector<std::string>& scan_dirs,
                                           bool allow_access_outside_scan_dirs);
// The new name of a kept keyframe-map frame: (base, index, extension).
using KeyframeMapNamer = std::function<std::string(const std::string&, long, const std::string&)>;
// Thins the keyframe frames to about `max_frames_number` and renames the kept
// ones (by `namer`, unset: sorted_keyframe_map_image_name); answers the kept
// names (relative as given, renamed).
std::vector<std::string> prepare_keyframes_map_for_montage(const std::string& mount_point,
                                                           const std::vector<std::string>& keyframe_map_filenames,
                                                           std::size_t max_frames_number = 160,
                                                           bool sort_by_index = true,
                                                           const KeyframeMapNamer& namer = {});

// ---- program probes (looked up on the search path on every call) ----
bool can_run_ffmpeg(bool silent = false);
bool can_run_pdftoppm(bool silent = false);
bool can_run_exiftool(bool silent = false);
bool can_run_magick_convert(bool silent = false);
bool can_run_magick_identify(bool silent = true);
bool can_run_magick_montage(bool silent = false);

struct FfmpegVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
};
// The version of the ffmpeg on the search path; absent when it cannot be read.
std::optional<FfmpegVersion> get_ffmpeg_version();
// The version line parser behind it (the first line that begins with "ffmpeg version").
std::optional<FfmpegVersion> parse_ffmpeg_version(const std::string& output);

// ---- the ends of a transcoder's job ----
// The media information of a run's input: the given media-info JSON when it
// is not null, else read with MediaInfo (`timeout` seconds, the extension as
// hint, nothing cached). Throws utils::MediaInfoTimeoutError.
std::optional<utils::MediaInfoCustom> read_run_media_info(const std::string& input, const nlohmann::json& given,
                                                          const std::string& extension, double timeout,
                                                          bool no_data_read_during_scan);
// Sets the row's cloud job FINISHED with progress_processed 100, or
// FINISHED_WITH_WARNING with the warnings joined by line feeds as its text
// (the job-status task; a 4xx answer is not raised). Nothing without a cloud job.
void report_job_finished(TarnelAPI& api, const TranscodingJobModel& job, const nlohmann::json& warnings);

// Tells the edge worker's local file-cache proxy at `baseurl` (the
// `file_cache_url` setting) to drop its copy of `url`: GET <baseurl without
// its trailing "/">/cleanup?url=<url percent-encoded, slashes kept>. A
// failed request is logged ("error cleaning up file cache data: ").
void cleanup_proxy_cache_file(const std::string& baseurl, const std::string& url);

// ---- readers of a job's spec (absent: empty spec or no such entry) ----
std::optional<std::string> get_job_spec_keyframe_id(const nlohmann::json& spec);
std::optional<std::string> get_job_spec_keyframe_map_id(const nlohmann::json& spec);
std::optional<std::string> get_job_spec_proxy_id(const nlohmann::json& spec);
// The `media_info` entry of a job spec as media information (null when absent).
nlohmann::json get_job_spec_media_info(const nlohmann::json& spec);

}  // namespace tsg::transcoding
