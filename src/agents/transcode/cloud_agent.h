// The edge transcode worker: the process `transcode_worker` of the edge
// transcoder's process table (and, with `initialize`, its initialisation).
//
// TranscodeCloudAgent has no storage: it registers a worker transcoder of type
// TARNEL_EDGE_TRANSCODER in the cloud service, keeps one edge-transcode worker
// record per storage the cloud service attached that transcoder to, sends a
// heartbeat with those records and hands the storages' edge-transcode queues
// to its one cloud transcoder. Everything runs on the agent's loop thread.
//
// Shared cache (cache.db of the edge data folder): the worker transcoder under
// WORKER_TRANSCODER_CACHE_KEY, each worker record under
// "edge_transcode_worker:" + storage id, both as JSON text (a value that is
// not JSON reads as absent).
#pragma once

#include "agents/agent.h"
#include "agents/helpers.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tsg::transcoding {

// Child entries of the edge worker: its `transcode_worker` and its initialisation process.
inline constexpr const char* ENTRY_TRANSCODE_CLOUD_WORKER = "create_transcode_cloud_worker";
inline constexpr const char* ENTRY_INITIALIZE_TRANSCODE_CLOUD_WORKER = "initialize_transcode_cloud_worker";

// The shared-cache key of the worker transcoder record (JSON text).
inline constexpr const char* WORKER_TRANSCODER_CACHE_KEY = "worker_transcoder";
inline constexpr const char* EDGE_TRANSCODE_WORKER_CACHE_PREFIX = "edge_transcode_worker:";
// Seconds between two heartbeats, and between two confirmations.
inline constexpr double EDGE_WORKER_STATUS_PERIOD = 60;
// The least free space the worker's ffmpeg transcoder asks of its temporary folder.
inline constexpr std::uint64_t EDGE_FFMPEG_TEMP_DIR_MIN_SIZE = 100ULL * 1024 * 1024;

class TranscodeCloudTranscoder;

class TranscodeCloudAgent : public agent::Agent {
 public:
  TranscodeCloudAgent(const Config& config, agent::AgentOptions options);
  ~TranscodeCloudAgent() override;

  // One loop pass.
  void scan_transcoding_queue();
  // At most once per EDGE_WORKER_STATUS_PERIOD: the worker transcoder still
  // exists (else a restart is asked for) and is still attached to a storage.
  void confirm_active_workers();
  // Database files in the edge data folder, in the folder of the app id.
  std::string initialize_database_location(const std::string& db_file_name) override;
  void init_worker_transcoder();
  void init_ffmpeg_transcoder_handler();
  void init_imagemagick_transcoder_handler();
  // The storage's worker record, read again or created (and cached).
  std::optional<nlohmann::json> init_transcode_worker(const std::string& storage_id);
  void populate_transcode_worker_with_edit_proxy_if_attached(nlohmann::json& worker);
  void init_storage_transcoders();
  // The heartbeat: each worker record's status, at most once per
  // EDGE_WORKER_STATUS_PERIOD while the status stays the same (`force`:
  // now). A 404 asks the supervisor for a restart; other cloud errors are
  // raised.
  void update_workers_status(const std::string& status = "ACTIVE", bool force = false);
  void update_worker_status(nlohmann::json& worker, const std::string& status);
  // The rows left "Started" by a stop: queued again up to twice, then
  // dropped with their cloud job failed and acknowledged; a row of another
  // transcoder is dropped the same way.
  void repeat_started_transcoding();
  // False after a 404 of the worker transcoder (a restart is asked for).
  bool worker_transcoder_exists();
  // Whether the worker transcoder is among the storage's transcoders.
  bool is_worker_transcoder_active(const std::string& storage_id);
  void update_active_transcoder_workers();

  // The stop callback: every worker record "INACTIVE" (once; failures logged).
  void set_workers_inactive();

  nlohmann::json worker_transcoder;                              // the cloud record
  std::vector<std::string> worker_storage_ids;                   // storages with a record, in order
  std::map<std::string, nlohmann::json> transcode_workers;       // storage id -> worker record
  bool worker_active = true;
  std::string worker_transcoder_id() const;
  TranscodeCloudTranscoder* cloud_transcoder();

  // Seams (tests): a monotonic clock in seconds (unset: the steady clock,
  // divided by the TSG_TEST_TIME_SCALE scale), the free space of the
  // temporary folder, the host name.
  std::function<double()> clock;
  agent::FreeSpaceReader free_space_reader;
  std::function<std::string()> host_name;

 private:
  TarnelAPI& api();
  std::optional<nlohmann::json> cached_json(const std::string& key);
  void forget_worker(const std::string& storage_id);
  void remember_worker(const std::string& storage_id, const nlohmann::json& worker);
  // Sends restart_application with `reason`; logs `subject` + the outcome.
  void request_restart(const std::string& reason, const std::string& subject);
  double now();
  std::optional<double> last_heartbeat_;
  std::optional<double> last_confirmation_;
  std::string last_heartbeat_status_;
  bool workers_set_inactive_ = false;
};

// The body of the edge transcoder's `transcode_worker`: the agent, its stop
// callback, the start-up clean-ups and the loop.
void run_transcode_cloud_worker(const Config& config, agent::AgentOptions options,
                                utils::SignalHandler* signal_handler);

// The worker's transcoder for `agent` (its worker transcoder's id, maximum
// and settings, the app data's system_domain_id).
std::unique_ptr<TranscodeCloudTranscoder> make_transcode_cloud_transcoder(TranscodeCloudAgent& agent);

// Referenced by the edge transcoder's program so that its entries are linked
// in: "create_transcode_cloud_worker" and "initialize_transcode_cloud_worker".
void link_transcode_cloud_entries();

}  // namespace tsg::transcoding
