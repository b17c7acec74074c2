// The Vantage transcoder (transcoder type "VANTAGE"): queued files go to a
// Telestream Vantage workflow through the Vantage SDK REST interface, the
// running Vantage jobs are polled, and the media files a completed job wrote
// (proxy, keyframe, keyframe-map frames, further renditions) are uploaded as
// proxy, keyframes and custom formats.
//
// Vantage sees the storage through a Windows share (`share_name`) that maps
// to the mount point; each job writes into its own folder
// "<temp_proxy_folder>\.transcode\<file id>" under the share, which is the
// job's temporary folder seen locally. Output paths that Vantage answers are
// taken only when they lie inside that folder: anything else is that
// output's failure, and nothing outside it is ever moved or deleted.
//
// Threads: one object belongs to its agent's loop thread (the transcode
// worker submits, the status updater polls); its Vantage client is its own.
//
// Errors: an answer that is not XML or lacks what is needed raises
// vantage_xml::VantageAnswerError (a TranscoderError); HTTP failures
// APIException (GenericAPI). Both end in the frame's crash guard for the job.
#pragma once

#include "cloud/tarnel_api.h"
#include "transcoding/helpers.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
}

namespace tsg::utils {
class MediaInfoCustom;
}

namespace tsg::transcoding {

inline constexpr const char* VANTAGE_TRANSCODER_TYPE = "VANTAGE";

inline const logging::Logger& vantage_log() {
  static const auto& logger = logging::get_logger("vantage");
  return logger;
}

// The proxy of a completed job could not be uploaded; its upload task keeps
// the retry, the row waits in "Upload".
class ProxyUploadRetryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Keyframes or custom formats of a completed job failed (the others were done).
class GenericUploadException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Windows path rules on any host: "\" and "/" are separators, "C:" and
// "\\server\share" are drives, "\" is written. Pure functions.
namespace nt_path {
// ntpath.join: a later absolute part replaces what came before.
std::string join(const std::vector<std::string>& parts);
// Lexical normalisation ("a/./b\..\c" gives "a\c"); ".." never climbs above the drive's root.
std::string normpath(const std::string& path);
// `path` relative to `start`, both absolute and on the same drive (compared
// without regard to case); throws std::invalid_argument otherwise. "." when equal.
std::string relpath(const std::string& path, const std::string& start);
// "\" replaced by "/".
std::string to_posix(const std::string& path);
}  // namespace nt_path

// The Vantage SDK REST client: GenericAPI on "<host>:<port>/" (only
// User-Agent, 429 retried after 60 s, APIException from status 400 on), each
// request with the configured `timeout`.
class VantageAPI : public GenericAPI {
 public:
  explicit VantageAPI(const std::string& base_url);
  utils::HttpResponse get(const std::string& path, const QueryParams& params,
                          const std::vector<int>& acceptable_error_codes = {});
  utils::HttpResponse post(const std::string& path, const QueryParams& params);
};

// "http://" in front of `host` unless it has a scheme, then ":" and the port, then "/".
std::string vantage_base_url(const std::string& host, const std::string& port);

struct VantageJobStatus {
  bool finished = false;
  bool completed = false;
  bool failed = false;
  bool aborted = false;
  std::optional<int> progress;  // absent for a failed job
};

// One output file of a content: the media item's name and a path, or the
// reason the path cannot be used (`error` set, `path` then the answer's).
struct VantageItemPath {
  std::string name;
  std::string path;
  std::optional<std::string> error;
};

struct VantageArgs {
  std::string transcoder_id;
  int max_allowed_jobs = 5;
  nlohmann::json settings;  // host, port, share_name, temp_proxy_folder, workflow_id
  std::string storage_id;
  std::string mount_point;
  std::shared_ptr<const Config> config;
  std::optional<long long> proxy_bitrate;
  std::pair<int, int> proxy_resolution{1280, 720};
  std::optional<std::vector<std::string>> skip_nicknames;
  std::optional<std::vector<std::string>> lowres_nicknames;
  std::optional<std::vector<std::string>> keyframe_nicknames;
  std::optional<std::vector<std::string>> keyframe_map_nicknames;
  ExtensionOverrides overrides;
};

using VantageVariables = std::vector<std::pair<std::string, std::string>>;

class Vantage : public Transcoder {
 public:
  explicit Vantage(VantageArgs args);
  ~Vantage() override;

  std::string storage_id;
  std::shared_ptr<const Config> config;
  std::optional<long long> proxy_bitrate;
  std::pair<int, int> proxy_resolution;
  std::vector<std::string> skip_nicknames;
  std::vector<std::string> lowres_nicknames;
  std::vector<std::string> keyframe_nicknames;
  std::vector<std::string> keyframe_map_nicknames;
  ExtensionOverrides overrides;
  std::string base_url;
  std::string share_name;
  std::string temp_proxy_folder;  // Windows form, relative; may be empty
  std::string workflow_id;
  std::unique_ptr<VantageAPI> client;

  // Submits queued rows; `create_tarnel_job` links each submitted row.
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // Polls the given "Started" rows.
  void update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs, const std::string& mount_point) override;

  // 0 skip, 1 proxy, 2 keyframe, 3 keyframe map, 4 custom format (the
  // name in lower case against the lists as written).
  int get_media_item_priority(const std::string& name) const;
  // The outputs of a job in the order they are handled: by priority, then
  // content id, name and path (the first file path of each item).
  struct OrderedOutput {
    int priority = 4;
    std::string content_id;
    VantageItemPath item;
  };
  std::vector<OrderedOutput> ordered_outputs(const std::string& job_guid);
  // Uploads a completed job's outputs; ProxyUploadRetryError or
  // GenericUploadException when some failed; deletes the job's folder when
  // all went well.
  void handle_completed_vantage_job(TarnelAPI& api, TranscodingJobModel& job);
  // `file_path` relative to the mount point, inside the job's folder.
  void upload_vantage_keyframe(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path,
                               const std::string& keyframe_type = "KEYFRAME");
  // MediaInfo of a file; absent on a time-out or when none is read.
  std::optional<utils::MediaInfoCustom> extract_media_info(const std::string& file_path);
  // (start time code, drop-frame flag) for the proxy upload.
  std::pair<std::optional<std::string>, std::optional<bool>> extract_media_info_attrs(
      const TranscodingJobModel& job, const std::string& proxy_file_path);
  // True when the proxy upload task uploaded it.
  bool upload_vantage_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path);

  std::string get_workflow_variables();
  // The workflow's variable requirements with `variables` filled in, as text.
  std::string set_vantage_variables(const VantageVariables& variables);
  // The job identifier of a submission answer (VantageAnswerError without one).
  static std::string get_job_guid(const std::string& submit_response);
  // The edit behind set_vantage_variables, on a document given as text.
  static std::string apply_vantage_variables(const std::string& document, const VantageVariables& variables);

  std::string get_vantage_file_input_path__nt(const std::string& filename, const std::string& directory_path) const;
  std::string get_vantage_base_output_path(bool for_vantage = false) const;
  std::string get_vantage_file_output_path(const std::string& file_id, bool for_vantage = false) const;
  // The configured variables: TRANSCODING_VARIABLES with the proxy resolution and bitrate.
  VantageVariables transcoding_variables() const;

  // Returns {"transcoder_job_id": <Vantage job identifier>}.
  nlohmann::json start_vantage_job(const std::string& file_id, const std::string& filename,
                                   const std::string& directory_path, const VantageVariables& variables);

  bool job_exists(const std::string& job_guid);
  int get_job_progress(const std::string& job_guid);
  std::string get_job_contents(const std::string& job_id);
  std::vector<std::string> get_job_content_ids(const std::string& job_id);
  std::string get_job_content_media_items_response(const std::string& content_id);
  // (item id, item name) in answer order.
  std::vector<std::pair<std::string, std::string>> get_job_content_media_items(const std::string& content_id);
  // name -> item id; a later item of the same name replaces an earlier one.
  std::map<std::string, std::string> get_job_content_media_item_ids(const std::string& content_id);
  // Every file path of the item (full UNC paths).
  std::vector<std::string> get_media_item_file_paths(const std::string& media_item_id);
  // The first file path; absent when the item has none.
  std::optional<std::string> get_media_item_file_path(const std::string& media_item_id);

  std::vector<VantageItemPath> get_job_content_media_item_full_paths(const std::string& content_id);
  std::vector<VantageItemPath> get_job_content_media_item_relative_paths(const std::string& content_id);
  std::vector<VantageItemPath> get_job_content_media_items_full_paths(const std::string& content_id);
  std::vector<VantageItemPath> get_job_content_media_items_relative_paths(const std::string& content_id);
  // The full path made relative to the share, "/" separators; std::invalid_argument
  // for a path that is not under the share.
  std::string relative_to_share(const std::string& full_path) const;

  std::string get_job(const std::string& job_guid);
  // The root text of the job state; APIException 400 passes through.
  std::string get_job_state(const std::string& job_guid);
  std::string get_job_error_message_response(const std::string& job_guid);
  std::string get_job_error_message(const std::string& job_guid);
  VantageJobStatus get_job_status(const std::string& job_guid);
  // The job state text classified as the data model says.
  static VantageJobStatus classify_job_state(const std::string& state);

  static std::string sorted_keyframe_map_image_name(const std::string& file_base, long index,
                                                    const std::string& file_ext);

  // The local file of an output path relative to the mount point, refused
  // (TranscoderError) unless it lies inside the folder of `job` (links
  // inside the folder are followed for the check).
  std::string contained_output_path(const TranscodingJobModel& job, const std::string& relative_path) const;

 private:
  std::string require_xml_text(const std::string& body, const std::string& xpath, const std::string& what);
};

// Registers the VANTAGE transcoder type with the agent (idempotent).
void install_vantage_transcoder();

}  // namespace tsg::transcoding
