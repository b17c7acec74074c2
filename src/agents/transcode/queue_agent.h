// TranscodeAgent: the transcode worker (start-up clean-ups, then one
// scheduling pass per loop pass) and the transcode status updater (jobs of
// detached transcoders, then polls of the external transcoders).
//
// Runs on the agent's loop thread; the scheduling loop is the only place
// where child jobs start. Cloud calls use the agent's own client (`API`).
#pragma once

#include "agents/agent.h"
#include "agents/helpers.h"
#include "transcoding/transcoder.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tsg {
struct FileModel;
}

namespace tsg::transcoding {

inline constexpr const char* TRANSCODE_QUEUE_IGNORE_PATTERN_CHANGED = "transcode_queue_ignore_pattern_changed";
inline constexpr const char* TRANSCODE_QUEUE_SCAN_DIRECTORIES_CHANGED = "transcode_queue_scan_directories_changed";

class TranscodeAgent;

// Seams left for tests. Unset: nothing happens. The unit-test fixtures reset
// the table.
struct TranscodeAgentSeams {
  // One scheduling turn of a storage transcoder that is not a Transcoder
  // (such as a metadata stage built on TranscoderObject alone).
  // No module is to fill it: the metadata stage is now a Transcoder, and so
  // is every transcoder still to be built; a type not built yet stays a
  // PendingTranscoder, which has no turn. Left for tests; none sets it today.
  std::function<void(TranscodeAgent&, agent::TranscoderObject&)> run_transcoder_object;
};
TranscodeAgentSeams& transcode_agent_seams();

class TranscodeAgent : public agent::Agent {
 public:
  using agent::Agent::Agent;

  void remove_missing_file_transcode_jobs();
  void restart_removed_transcoder_jobs();
  static void remove_upload_proxy_tasks();
  void repeat_started_transcoding();
  void abort_transcode_jobs();
  void scan_transcoding_queue();
  // The re-transcode intake. queue_re_transcode_job sends one file to the
  // metadata stage again; a failure is logged and fails the cloud job (its
  // text cut to 1000 characters), never raised. A 404 of the cloud file
  // deletes the file's records first.
  void queue_re_transcode_job(FileModel& local_file, const std::optional<std::string>& tarnel_job_id,
                              int64_t priority, bool requested_from_tarnel = false);
  // Appends the waiting elevated requests (with `elevated` true) to a page of
  // queue records; a request whose record or cloud job is in the page already
  // is deleted instead.
  void add_jobs_with_raised_priority(nlohmann::json& re_transcode_records);
  // One page after the TRANSCODE_QUEUE cursor plus the elevated requests,
  // each record handled and removed from the cloud queue; a failed removal
  // (other than 404) ends the intake.
  void queue_re_transcode_file();
  // The file row at the path, else one inserted from the record when it has
  // `checksum`, `size` and `component_ids`, else absent.
  std::optional<FileModel> get_re_transcode_file(const std::string& directory_path, const std::string& filename,
                                                 const nlohmann::json& re_transcode_record);
  void update_transcoding_job_statuses();
  // The start callback: the row "Started" with its cloud job STARTED (created
  // when the row has none or it is gone).
  void create_tarnel_job(TranscodingJobModel& job, const std::string& transcoder_id,
                         const std::optional<std::string>& transcoder_job_id = std::nullopt,
                         const std::optional<std::string>& job_title = std::nullopt);

  // The start-up clean-ups of the transcode worker, in their order.
  void transcode_worker_startup();
  // The storage transcoders that are built transcoder classes.
  std::vector<Transcoder*> transcoders();
  // One-second pause of the scheduling loop and the connection wait (tests).
  std::function<void()> one_second_sleeper;
  // Free bytes of the system temporary folder (tests; unset: the file system).
  agent::FreeSpaceReader free_space_reader;

 private:
  TarnelAPI& api();
  void sleep_one_second();
};

// The bodies of the processes `transcode_worker` and `transcode_status_updater`:
// the start-up, then the agent loop.
void run_transcode_agent(const Config& config, agent::AgentOptions options, utils::SignalHandler* signal_handler,
                         bool status_updater);

// Fills the seams that the agent helpers and the file monitor leave to the
// transcoding queue (transcoder removal, duplicate rule, cloud job creation).
void install_transcoding_queue_seams();

// Fills the agents' edit-proxy hooks: the edit-proxy folders of the storage's
// transcoders (AgentHooks::get_edge_proxy_folders_list) and the collection
// map request of a placed edit proxy (edit_proxy_seams). Also installed when
// the program starts, for the transcoders' child jobs.
void install_edit_proxy_hooks();

}  // namespace tsg::transcoding
