// TranscodeCloudTranscoder: the one transcoder of the edge transcode worker.
//
// It takes jobs from the edge-transcode queues of the storages the worker
// serves (one job per storage per round, so no storage starves the others),
// keeps them as TranscodingJobModel rows of main.db (the whole queue entry in
// `spec`) and runs each in a child process "cloud_transcode" that reads the
// original through the URL the cloud service signs. The child reads the
// original's metadata from a local sparse copy (its head and its tail only)
// and hands the job to the ffmpeg or the ImageMagick transcoder in edge mode.
//
// Every job taken is acknowledged in the cloud queue once it ends (finished,
// skipped or failed), and at once when its file cannot be read.
//
// Threads: the worker's loop thread, except execute_wrapper and what it calls
// (the child's main thread).
//
// Errors: database failures throw tsg::DatabaseError, cloud failures
// tsg::APIException, unless a function says that it logs them.
#pragma once

#include "cloud/tarnel_api.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/image_magick.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsg::transcoding {

// The child process of one edge job (its name, and the entry it runs).
inline constexpr const char* CLOUD_TRANSCODE_PROCESS_NAME = "cloud_transcode";
inline constexpr const char* CLOUD_TRANSCODE_CHILD_ENTRY = "transcode_cloud_job";
// The smallest chunk of a sparse copy of an AVI original (its index sits at the end).
inline constexpr std::int64_t SPARSE_COPY_AVI_MIN_CHUNK = 8388608;

// A sparse copy that could not be made: the text says why (URLs without their query).
class SparseCopyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TranscodeCloudTranscoder : public Transcoder {
 public:
  TranscodeCloudTranscoder(std::string transcoder_id, int max_jobs, std::shared_ptr<const Config> config,
                           FfmpegArgs ffmpeg_args, ImageMagickArgs image_magick_args);

  std::shared_ptr<const Config> config;
  FfmpegArgs ffmpeg_args;
  ImageMagickArgs image_magick_args;
  std::shared_ptr<Ffmpeg> ffmpeg;
  std::shared_ptr<ImageMagick> image_magick;
  std::map<std::string, std::string> db_locations;  // database file name -> location, for the children

  // Whether the cloud job is already settled (a completed status, or gone).
  // Another read failure logs a warning and counts as not settled.
  static bool check_abort_job_status(TarnelAPI& api, const std::string& job_id);
  // Takes new jobs round robin over `storage_ids` (those with a worker
  // record); returns the number of running jobs. A file lookup that fails
  // with a status of 500 or above fails the job and is raised.
  int request_transcode_jobs(TarnelAPI& api, const std::vector<std::string>& storage_ids);
  // The cloud job STARTED with this transcoder's metadata (a 404 is only
  // logged), then the row "Started".
  static void start_tarnel_job(TarnelAPI& api, TranscodingJobModel& job, const std::string& transcoder_id,
                               const std::optional<std::string>& transcoder_job_id = std::nullopt);
  // A job that fails before its child starts: row "Failed", cloud job FAILED,
  // the asset version active again, the edge job acknowledged.
  void handle_failed_job(TarnelAPI& api, TranscodingJobModel& job, const std::string& error_message);

  // One pass: ended children reaped, new jobs taken, queued rows started in
  // children (`workers`: storage id -> worker record). 429 and 502 while
  // starting leave the row queued.
  void run(TarnelAPI& api, const std::map<std::string, nlohmann::json>& workers,
           const std::vector<std::string>& storage_ids, bool additional_metadata_extraction, int log_queue_fd);
  // The frame's entry: reaps ended children only (the worker calls the pass above).
  void run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
           const QueryFilters& query_filters) override;
  // The base clean-up in edge mode (the job acknowledged), and the edit proxy
  // that the cloud service pre-created, when the row names one.
  void handle_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job, const std::optional<std::string>& tmp_dir,
                                   const std::string& error_message, const std::string& mount_point,
                                   bool is_edge_transcode = true,
                                   const std::optional<std::string>& job_temp_root = std::nullopt) override;

  // In the child: the frame around start_transcode_job (databases, own
  // client, the crash guard in edge mode). `worker`: the worker record of the
  // row's storage. Returns the exit code.
  int execute_wrapper(TranscodingJobModel& job, const nlohmann::json& worker, const nlohmann::json& ffmpeg_info,
                      bool additional_metadata_extraction);
  // One job: signed input URL, media information, format metadata from a
  // sparse copy, routing to ffmpeg or ImageMagick, acknowledgement.
  void start_transcode_job(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& ffmpeg_info,
                           bool additional_metadata_extraction);
  // The media information of the job (null when none; a MediaInfo time-out
  // fails the job and gives null).
  nlohmann::json extract_media_info(TarnelAPI& api, TranscodingJobModel& job, const nlohmann::json& job_steps);
  // Writes the head and the tail of the original at `url` into `path`, which
  // gets the original's length (the whole body when the original is at most
  // twice `chunk_size`). Throws SparseCopyError; a range answer counts only
  // as 206 with exactly the bytes asked for.
  static void request_file_xmp_chunks(Requester& session, const std::string& url, const std::string& path,
                                      std::int64_t chunk_size);
  // The sparse copy in `dir` (named by a time-based UUID, "_", the asset id
  // and the original's extension); absent when it could not be made, which
  // is reported in the cloud job and its first step. `session` null: one of
  // its own.
  std::optional<std::string> create_local_sparse_file(TarnelAPI& api, const TranscodingJobModel& job,
                                                      const std::string& url, const std::string& dir,
                                                      std::int64_t chunk_size, const nlohmann::json& job_steps,
                                                      Requester* session = nullptr);
  // Deletes from the asset the proxy, keyframe and keyframe map that `spec`
  // names (failures logged).
  static void delete_asset_proxy_and_keyframes(TarnelAPI& api, const std::string& asset_id,
                                               const nlohmann::json& spec);
  // The Content-Length of a GET of `url` (only its headers are read).
  // Throws TranscoderError for an error answer or a missing length.
  static std::int64_t get_cloud_file_size(Requester& session, const std::string& url);

  // The HTTP session of the child (HTTPS requests retried twice); tests may
  // set its transport.
  std::shared_ptr<Requester> session;

 private:
  std::string edit_proxy_transcoder_id_;
};

// A Requester whose requests to https URLs are tried twice more when the
// connection fails.
std::shared_ptr<Requester> make_edge_session();

}  // namespace tsg::transcoding
