// The AWS Elemental Server transcoder: each queued video becomes an Elemental
// job built on a job profile of the server, with the profile's first output
// groups redirected into per-file folders ("<destination>/<word>/<file id>/");
// the status updater polls the job, and a complete job's keyframe, keyframe
// map (made here from the map frames) and proxy are uploaded to the cloud,
// after which the job's output folders are removed.
//
// The server reads the original and writes its outputs on a volume it mounts
// under the record's `mount_point`, which maps to the storage's mount point.
// Every output path of a server answer is mapped through the containment
// helper and must lie inside the job's own folder for that output; one that
// does not is that output's failure (the job ends FAILED naming it), and
// nothing outside those folders is ever read for upload or removed.
//
// `run` runs in the transcode worker, `update` in the status updater, each on
// its agent's loop thread. Errors of the Elemental server (ElementalClient's)
// end the submission pass, or the poll of one row, with an error line; cloud
// errors of the submission propagate to the worker; database errors always
// propagate.
#pragma once

#include "transcoding/elemental_client.h"
#include "transcoding/transcoder.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class Config;
}

namespace tsg::transcoding {

inline constexpr const char* ELEMENTAL_TRANSCODER_TYPE = "ELEMENTAL_SERVER";

// Tests only.
struct ElementalSeams {
  // Whether an outside program ("ffmpeg", "montage") can run (unset: the probes).
  std::function<bool(const std::string& program)> program_available;
  // Removes an output folder with its content (unset: utils::delete_tree).
  std::function<void(const std::string& folder)> delete_tree;
  // Called with each client built (clock and transport seams).
  std::function<void(utils::ElementalClient&)> prepare_client;
};
ElementalSeams& elemental_seams();

class Elemental : public Transcoder {
 public:
  // `settings` are the cloud record's (ElementalServer::from_settings:
  // std::invalid_argument on a bad record).
  Elemental(std::string transcoder_id, int max_allowed_jobs, nlohmann::json settings, std::string mount_point,
            std::shared_ptr<const Config> config, std::pair<int, int> proxy_resolution,
            std::optional<long long> proxy_bitrate);

  utils::ElementalServer server;
  utils::ElementalClient client;
  std::shared_ptr<const Config> config;
  std::pair<int, int> proxy_resolution;
  std::optional<long long> proxy_bitrate;

  // Submits up to max_allowed_jobs queued rows (whatever already runs).
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // Polls the given Started rows; each row's failure is logged and the next
  // row polled.
  void update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs, const std::string& mount_point) override;
  // Uploads the outputs of a complete job and reports its end status through
  // the job-status task. True when the row was deleted (FINISHED); false when
  // an output was missing or outside its folder: the row is then "Failed"
  // (not yet saved) and the cloud job FAILED naming the outputs. Upload
  // errors propagate with the row untouched; uploads already done are noted
  // in the row's spec and not repeated.
  bool upload_proxy_and_keyframes(TarnelAPI& api, TranscodingJobModel& job);
  // Output group order -> "<profile destination>/<word>/<file id>/" for the
  // proxy, keyframe and keyframe-map orders. Throws ElementalResponseError
  // when the profile has fewer destinations than an order.
  std::map<int, std::string> get_new_output_group_destinations(const TranscodingJobModel& job);

  // The gateway path of a server path (a Unix path): its part below the
  // server's mount point joined to the storage's mount point as host path
  // segments. Throws
  // utils::PathOutsideRootError when it is not below the server's mount point
  // or climbs out of it.
  std::string local_path_of(const std::string& server_path) const;
};

void install_elemental_transcoder();

}  // namespace tsg::transcoding
