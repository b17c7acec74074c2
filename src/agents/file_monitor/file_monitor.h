// The file monitor agent (`file_monitor`): follows each ingested file until it
// stops changing (the growing walk), then closes it (closed-files thread):
// the local transcode or the reason why none is made, the upload of the
// original or a SKIPPED transfer job, the asset version made ACTIVE when
// nothing else will, and the local cloud file CLOSED.
//
// Threads: the loop pass runs on the agent's loop thread; the closed-files
// thread owns the growing walk and hands closed files to a pool of
// `file_monitor_concurrency_value` workers, each running handle_closed_file.
// The seams are read by every thread and must be set before the agent runs.
//
// Seams: the modules that fill them come later. An unset seam that a file's
// closing needs (local transcoding, uploads, rediscovered files)
// leaves the file growing without a journal start, so nothing is closed half
// done; see FileMonitorSeams.
#pragma once

#include "agents/agent.h"
#include "db/models.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tsg {
struct FileModel;
}

namespace tsg::utils {
struct AgentContext;
}

namespace tsg::agent {

class FileMonitorAgent;

// The growing-queue toggles (shared cache keys) of this agent.
inline constexpr const char* GROWING_QUEUE_IGNORE_PATTERN_CHANGED = "growing_queue_ignore_pattern_changed";
inline constexpr const char* GROWING_QUEUE_SCAN_DIRECTORIES_CHANGED = "growing_queue_scan_directories_changed";
inline constexpr const char* FILE_UPLOAD_QUEUE_IGNORE_PATTERN_CHANGED = "file_upload_queue_ignore_pattern_changed";
inline constexpr const char* FILE_UPLOAD_QUEUE_SCAN_DIRECTORIES_CHANGED = "file_upload_queue_scan_directories_changed";

inline constexpr int GROWING_FILES_PAGE_SIZE = 100;
inline constexpr int CLOSED_FILES_BATCH_FACTOR = 5;

// The new version's upload target of an auto-versioned file.
struct NewVersionTarget {
  nlohmann::json remote_storage;  // the remote storage record
  std::string remote_file_id;
  std::string remote_file_set_id;
};

// Seams to the modules that fill them. Process-wide; set before agents run.
// run_file_monitor installs the modules built so far; each comment says which
// module fills the seam, or will once it is built, and which ones tests swap.
struct FileMonitorSeams {
  // LucidLink: whether the instance is still uploading the file to its
  // filespace (true), finished (false), or gives no answer (absent; also
  // when unset).
  // Filled by install_lucidlink_client (agents/lucidlink.h); tests swap it.
  std::function<std::optional<bool>(LucidLinkClient& client, const std::string& absolute_path)>
      lucidlink_file_is_uploading;
  // Deletes the storage's old Google Cloud Storage composite-upload chunks
  // before the loop starts (unset: nothing).
  // Filled by install_file_monitor_upload_seams (components older than a week).
  std::function<void(FileMonitorAgent&)> remove_gcs_upload_chunks;
  // The Windows share-mode test: true when another program holds the file
  // open for writing (unset: not growing). A no-op on this platform, which has
  // no share modes: nothing fills it, so only the quiet time closes a file.
  std::function<bool(const std::string& absolute_path)> file_is_growing_share_mode;
  // Metadata stage: a WAITING cloud transcode job and its local row.
  // Filled by the metadata stage (install_metadata_stage_seams); tests swap it.
  std::function<void(FileMonitorAgent&, FileModel& file, int64_t priority)> queue_mediainfo_extraction;
  // Cloud transcode job creation (unset: a POST of a TRANSCODE job).
  // Filled by the transcoding queue's job creation (install_transcoding_queue_seams).
  std::function<nlohmann::json(FileMonitorAgent&, const nlohmann::json& job_fields)> create_transcode_job;
  // Rediscovered files: (handled, changed) of a possibly rediscovered file;
  // whether the rediscovered file was processed.
  // Both filled by the file monitor's rediscovered-file handling
  // (install_file_monitor_rediscovered_seams).
  std::function<std::pair<bool, bool>(FileMonitorAgent&, FileModel& file)> mark_missing_rediscovered;
  std::function<bool(FileMonitorAgent&, FileModel& file, bool overwrite_proxy)> processed_rediscovered_file;
  // A copy of the file in a cloud storage found by checksum (null when none).
  // Filled by the file monitor's transfer jobs for scanned files
  // (install_file_monitor_transfer_seams); tests swap it.
  std::function<nlohmann::json(FileMonitorAgent&, const FileModel& file, bool match_exact_path,
                               bool any_cloud_storage)>
      re_discover_remote_file_by_checksum;
  // Transfers: queue the upload of the original (true when an upload is
  // queued; false when nothing will upload the file); create a transfer job
  // with a status and error message (a SKIPPED one against the storage named
  // for skipped jobs).
  // Both filled by the file monitor's transfer jobs for scanned files
  // (install_file_monitor_transfer_seams); tests swap both.
  std::function<bool(FileMonitorAgent&, FileModel& file, const std::optional<NewVersionTarget>& target,
                     int64_t priority)>
      create_file_transfer;
  std::function<void(FileMonitorAgent&, FileModel& file, const std::string& status, const std::string& error_message)>
      create_file_transfer_job;
  // The `ingest_upload` agent actions of a pass (unset: nothing).
  // Filled by the file monitor's transfer jobs for scanned files
  // (install_file_monitor_transfer_seams).
  std::function<void(FileMonitorAgent&)> handle_agent_actions__ingest_uploads;
  // The upload thread: its body, run until it returns (unset: no thread).
  // Filled by the file monitor's uploads (install_file_monitor_upload_seams).
  std::function<void(FileMonitorAgent&)> file_upload_target;
};
FileMonitorSeams& file_monitor_seams();
// Fills the rediscovery seams with the agent's own methods.
void install_file_monitor_rediscovered_seams();

// Counters of one growing walk.
struct GrowingCounters {
  long changed_size = 0;
  long changed_modification_date = 0;
  long waiting_for_threshold = 0;
};

class FileMonitorAgent;

// The lazy growing walk (check_growing_files): next() gives the next file
// that is ready to close, or absent when the walk ended. Every row a call
// examines is saved before the call returns. Throws StopAgent when a stop is
// asked for; other errors (cloud, database) pass.
class GrowingFilesWalk {
 public:
  GrowingFilesWalk(FileMonitorAgent& agent, int64_t last_id = 0);
  std::optional<FileModel> next();
  const GrowingCounters& counters() const { return counters_; }

 private:
  enum class Decision { next, skip, closed };
  Decision examine(FileModel& file);
  bool read_page();
  void finish();

  FileMonitorAgent& agent_;
  int64_t last_id_;
  bool ignore_pattern_changed_ = false;
  bool scan_directories_changed_ = false;
  bool started_ = false;
  bool ended_ = false;
  std::vector<FileModel> in_progress_;
  std::size_t in_progress_index_ = 0;
  std::set<int64_t> yielded_ids_;
  std::vector<FileModel> page_;
  std::size_t page_index_ = 0;
  std::optional<std::pair<int64_t, int64_t>> cursor_;  // (ingest_priority, id) of the last row read
  GrowingCounters counters_;
};

class FileMonitorAgent : public Agent {
 public:
  FileMonitorAgent(const Config& config, AgentOptions options = {});
  ~FileMonitorAgent() override;

  // --- state ----------------------------------------------------------------
  std::mutex remote_file_set_lock;
  // Whether LucidLink plays a part (`enable_lucidlink_upload_api`); the
  // clients are the base's `lucidlink_instances`.
  bool lucidlink_enabled = false;
  int file_monitor_concurrency_value = 2;
  bool enable_checksum_calculation = true;
  // Clocks: UTC now for stored times and the quiet limit, and the start of
  // the file loggers' elapsed seconds. Tests replace `utc_clock`.
  std::function<DateTime()> utc_clock;
  std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

  // --- loop pass --------------------------------------------------------------
  void monitor_growing_files_and_upload();
  void begin_handle_closed_files_thread();
  void begin_file_upload_thread();
  bool handle_closed_files_thread_alive() const;
  // Stops and joins both threads (also done by the destructor).
  void join_threads();
  // Set by the upload thread when a stop left uploads running on their pool
  // threads (past the stop's wait): the process must then end without
  // tearing down what they use, as a crash would.
  std::atomic<bool> uploads_left_running{false};

  // --- closed files -----------------------------------------------------------
  void handle_closed_files();
  GrowingFilesWalk check_growing_files(int64_t last_id = 0) { return GrowingFilesWalk(*this, last_id); }
  // PATCH of the local cloud file while it grows (nothing without asset and local file ids).
  void update_growing_local_file(const FileModel& file, const nlohmann::json& fields);
  void handle_closed_file(FileModel file);
  // False (the file sent back to ingest, or a faulty file's journal dropped)
  // when the row lacks its asset or local file id.
  bool confirm_file_is_linked_to_tarnel(FileModel& file);
  std::optional<nlohmann::json> load_closed_file_component_ids(FileModel& file);
  // The local cloud file CLOSED (a retry row on a 5xx answer).
  void finalize_file(const FileModel& file, TarnelAPI* api = nullptr);
  bool can_transcode(const FileModel& file, bool silent = true, bool check_existing_proxy = true);

  // --- auto-versioning (auto_version*.cpp) -------------------------------------
  // Makes the changed file the ORIGINAL of a new version of its asset (see
  // agents/file_monitor/auto_version.h): the new version's upload target, or
  // absent (not a candidate, a file set of several files, a file of an old
  // version). Updates the row (saved unless it says otherwise: `skip_upload`
  // of a multi-file set and the old-version moves are saved by the closing).
  // Cloud errors pass. Called under remote_file_set_lock.
  std::optional<NewVersionTarget> mark_file_as_new_version(FileModel& file, bool skip_upload = false);
  // Waits between version migration polls (unset: the stop event, 1 s).
  std::function<void(double seconds)> auto_version_sleep;

  // --- rediscovered files (file_monitor_rediscovered*.cpp) ---------------------
  // First look at a possibly rediscovered file: (handled, changed). Not
  // handled when the cloud has no file at the path, the file cannot be read
  // on disk, or marking it REDISCOVERED meets a 403 or 404. A file whose size
  // or checksum changed is PATCHed CLOSED with its new facts; a failure of
  // that PATCH is logged and raised (the file stays growing). Other cloud
  // errors pass.
  std::pair<bool, bool> mark_missing_rediscovered(FileModel& file);
  // Brings the rediscovered file's cloud record in line and queues its upload
  // and local transcode when no usable copy or proxy exists. False (the file
  // stays growing) when the cloud file cannot be found or its file set or
  // format is DELETED; other cloud errors pass.
  bool processed_rediscovered_file(FileModel& file, bool overwrite_proxy = false);
  // Copies the fields the cloud file record shares with the row (not `id`,
  // `size`, `checksum`), the cloud ids, the format's component ids and the
  // subtitle and sidecar marks into the row and saves it.
  void update_local_file_fields(FileModel& file, const nlohmann::json& cloud_file);
  void re_upload_rediscovered_file(FileModel& file);
  void re_transcode_rediscovered_file(FileModel& file, bool overwrite_proxy = false);

  // Whether a stop was asked for (the stop event or the signal flag); safe
  // from any thread.
  bool stop_requested() const;
  DateTime now() const { return utc_clock ? utc_clock() : utc_now(); }
  // The journal of the scanner (files still being ingested).
  std::shared_ptr<utils::FileProgressRecorder> scanner_progress_recorder;

 private:
  // The seam that the file's closing needs and that is not set; absent when
  // the closing can run.
  std::optional<std::string> missing_closing_seam(const FileModel& file);
  std::thread closed_files_thread_;
  std::atomic<bool> closed_files_running_{false};
  std::thread upload_thread_;
  std::atomic<bool> upload_running_{false};
};

// The process entry of the `file_monitor` agent.
void run_file_monitor(utils::AgentContext& context);

}  // namespace tsg::agent
