// The ImageMagick transcoder: the storage's local transcoder of still images
// and PDF documents (transcoder type "IMAGEMAGICK").
//
// For each queued row the transcode worker starts a child process ("image")
// that renders, with one `convert` run (pdftoppm, or convert through
// Ghostscript, for PDF), a JPEG proxy of at most 2048 x 2048 and the three
// keyframes (960 x 540, 320 x 180, 320 x 180 map) into a working directory
// below the gateway's temporary root, uploads them and finishes the cloud job.
// Camera RAW files may be rendered from their largest embedded preview,
// extracted with ExifTool.
//
// The command builders are pure: they read only their arguments. Logged
// commands, results and job texts carry input URLs without their query.
//
// Threads: one ImageMagick object belongs to the transcode worker's loop
// thread (run), in the child to its main thread. Logger "image".
//
// Errors: TranscoderError for a job that cannot go on (its text goes to the
// cloud job); database failures throw tsg::DatabaseError, cloud failures
// tsg::APIException.
#pragma once

#include "transcoding/helpers.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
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
}

namespace tsg::transcoding {

inline constexpr const char* IMAGEMAGICK_TRANSCODER_TYPE = "IMAGEMAGICK";
inline constexpr const char* IMAGEMAGICK_WORKER_NAME = "image";
inline constexpr int IMAGEMAGICK_PROXY_SIZE = 2048;
// Width and height limits (pixels) below which the resource check stops the gateway.
inline constexpr double IMAGEMAGICK_MIN_PIXEL_LIMIT = 30000;
inline constexpr const char* IMAGEMAGICK_NOT_AUTHORIZED_MESSAGE =
    "ImageMagick not authorized to execute convert. Check ImageMagick policy list.";
inline constexpr const char* RAW_FILE_TOO_LARGE_MESSAGE = "File size is too large for a raw format.";

// What the command builders read of the configuration.
struct ImageMagickSettings {
  std::vector<std::string> layer_extensions;          // ".png", ...
  std::vector<std::string> white_balance_extensions;
  std::map<std::string, std::vector<std::string>> image_convert_profiles;  // ".ext" -> profile paths
  std::vector<std::string> extensions_requiring_download;  // they get no -size hint
  bool windows = false;  // commands start with "magick"
  static ImageMagickSettings from_config(const Config& config);
};

// Output data of a run: {"input": {"endpoint": {"url"}}, "thumbnail": [...],
// "transcode": [...]}, each output with `width`, `height` and `output`.

// The single convert command of an image (outputs in the order given).
Command create_convert_cmdline(const ImageMagickSettings& settings, const nlohmann::json& output_data,
                               const utils::MediaInfoCustom* media_info, const std::string& file_extension);
// One PDF command per output, proxies first, then thumbnails.
Command create_pdftoppm_pdf_thumbnail(const std::string& filename, const nlohmann::json& output);
Command create_gs_pdf_thumbnail(const std::string& filename, const nlohmann::json& output, bool windows = false);
std::vector<Command> iterate_pdftoppm_cmdline(const nlohmann::json& output_data);
std::vector<Command> iterate_gs_cmdline(const nlohmann::json& output_data, bool windows = false);
// The cloud job's text of a failed render: ImageMagick's policy refusals
// become IMAGEMAGICK_NOT_AUTHORIZED_MESSAGE; any other text stays.
std::string get_job_error_message(const std::string& stderr_text);

// ---- resource limits ----
// What `identify -list resource` printed; `timed_out` when it did not end in time.
struct IdentifyResourceOutput {
  bool timed_out = false;
  std::string output;
};
IdentifyResourceOutput image_magick_identify_resource(double timeout = 10);
// The value of `<resource_name>: <number>[KMGTPEZY]P` in pixels (truncated);
// absent when no line holds it.
std::optional<double> extract_image_magick_pixel_value(const std::string& resource_name,
                                                       const std::string& output_text);
// Empty text when Width and Height are both at least 30000 pixels, the
// messages otherwise; absent when identify timed out or printed nothing.
std::optional<std::string> validate_image_magick_resource_limits(double timeout = 10);

// ---- RAW previews ----
struct EmbeddedJpgResult {
  std::optional<std::string> path;  // the extracted preview
  bool timed_out = false;           // ExifTool exceeded its time-out
  std::optional<std::string> warning;
};
// The largest embedded preview of a RAW file, written to destination_dir
// with every tag of the RAW file copied; absent when there is none (or only
// a thumbnail) or ExifTool fails.
EmbeddedJpgResult extract_embedded_jpg(const std::string& input_file, const std::string& destination_dir,
                                       double timeout = 60, const std::optional<Environment>& env = std::nullopt);

// Test seams (process-wide). Tests only: no module fills them.
struct ImageMagickSeams {
  // Whether an outside program runs (unset: looked up on the search path).
  std::function<bool(const std::string& program)> program_available;
  // What `identify -list resource` prints (unset: the real program).
  std::function<IdentifyResourceOutput(double timeout)> identify_resource;
};
ImageMagickSeams& image_magick_seams();

// What an ImageMagick object is built from; it crosses to the child whole.
using ImageMagickArgs = SimpleTranscoderArgs;

// The transcoder response of one render.
struct ImageMagickResponse {
  std::string cmd;
  std::string stdout_text;
  std::string stderr_text;
  int errorcode = 0;
  nlohmann::json thumbnail = nlohmann::json::array();
  nlohmann::json transcode = nlohmann::json::array();
  bool skip_job_update = false;
};

class ImageMagick : public Transcoder {
 public:
  ImageMagick(ImageMagickArgs args, std::shared_ptr<const Config> config);
  ~ImageMagick() override;

  ImageMagickArgs args;
  std::shared_ptr<const Config> config;
  std::map<std::string, std::string> db_locations_cache;
  std::string tmp_dir;  // the current render's working directory
  std::vector<std::string> layer_extensions;
  std::vector<std::string> white_balance_extensions;
  std::map<std::string, std::vector<std::string>> image_convert_profiles;
  std::optional<std::string> overlay_url;  // kept, not used
  std::string overlay_coordinates = "0:0";

  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // The child-job frame; returns the exit code.
  int execute_wrapper(TranscodingJobModel& job, const nlohmann::json& media_info_json = nullptr,
                      const nlohmann::json& tarnel_job_steps = nullptr);
  void execute(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& media_info = nullptr,
               const nlohmann::json& tarnel_job_steps = nullptr, bool is_edge_transcode = false,
               const std::optional<nlohmann::json>& job_warnings = std::nullopt);

  // The legacy preview pass (nothing queues preview rows): each queued row of
  // the ImageMagick preview transcoder, at most `limit`, is taken ("Started"
  // by one conditional update) and gets one keyframe per entry of the default
  // keyframe list; the row is deleted after. A failed preview is logged, a
  // crash logged and raised. Before each row `is_agent_interrupted` is asked;
  // when it says so `raise_interrupted` is called with "agent interrupted"
  // (it throws the agent's stop error; unset: std::runtime_error).
  void create_previews(TarnelAPI& api, int limit, const std::function<bool()>& is_agent_interrupted,
                       const QueryFilters& query_filters = {},
                       const std::function<void(const std::string&)>& raise_interrupted = {});
  // One keyframe of a preview row (`keyframe`: width, height, file_suffix,
  // id): rendered from `input_url` (else the file under the mount point) and
  // uploaded. Throws TranscoderError when the render fails.
  void create_and_upload_single_keyframe(TarnelAPI& api, const TranscodingJobModel& job, const nlohmann::json& keyframe,
                                         const std::optional<std::string>& input_url);
  // The render of one keyframe: no proxy, the one thumbnail with max_number 1.
  ImageMagickResponse create_single_keyframe(const TranscodingJobModel& job, const nlohmann::json& keyframe,
                                             const std::optional<std::string>& input_url);
  // Uploads the rendered keyframe as "KEYFRAME" with the keyframe entry's
  // suffix (default "keyframe"); deletes the working directory.
  void upload_single_keyframe(TarnelAPI& api, const TranscodingJobModel& job, const ImageMagickResponse& response,
                              const nlohmann::json& keyframe);

  ImageMagickResponse create_keyframes_and_proxy(const std::string& filename, const std::string& directory_path,
                                                 const std::optional<std::string>& input_url,
                                                 const nlohmann::json& thumbnails, TarnelAPI* api,
                                                 const std::optional<std::string>& job_id,
                                                 const nlohmann::json& media_info = nullptr);
  // One render of the job description `job` (see the output data above,
  // plus `filename` and `job_id`). `api` may be null (no ABORTED report).
  ImageMagickResponse transcode(nlohmann::json job, TarnelAPI* api, const nlohmann::json& media_info = nullptr);
  // Keyframes in the response's order, then the first proxy; deletes the
  // working directory.
  void upload_proxy_and_keyframes(TarnelAPI& api, const TranscodingJobModel& job,
                                  const ImageMagickResponse& response);
  Command create_convert_cmdline(const nlohmann::json& output_data, const utils::MediaInfoCustom* media_info,
                                 const std::string& file_extension) const;
  // Edge jobs: the job's input URL fetched whole into `dir` (the name joined
  // through the containment helper, the body counted against
  // max_image_download_file_size); answers the local path, which is this
  // run's input only. Throws TranscoderError.
  std::string download_raw_image(const TranscodingJobModel& job, const std::string& dir);

  ImageMagickSettings command_settings() const;
  // The storage that receives keyframes: `keyframe_storage_id` when set,
  // else the cloud's matching storage of purpose "KEYFRAMES".
  nlohmann::json keyframe_storage(TarnelAPI& api) const;
  // The embedded preview of a RAW job's input (`source`), extracted into a new
  // folder below the temporary root that `raw_dir` then names; absent when
  // previews are not used, ExifTool does not run or the file is no RAW file.
  std::optional<EmbeddedJpgResult> extract_raw_preview(const TranscodingJobModel& job, const std::string& source,
                                                       std::string& raw_dir);

  // `-resize <w>x<h>> -write <output>` (include_resize), else `-write <output>`.
  static Command create_transcode_cmdline(const nlohmann::json& transcode_job, bool include_resize);
  // `-resize <w>x<h> -write <output>` (thumbnails are also enlarged).
  static Command create_thumbnail_cmdline(const nlohmann::json& thumbnail_job);
  // montage of <input_dir>/*.jpg into one column (no caller).
  static Command create_image_map(const std::string& input_dir, const std::string& output);
};

// Registers the IMAGEMAGICK transcoder type with the agent (idempotent).
void install_image_magick_transcoder();

}  // namespace tsg::transcoding
