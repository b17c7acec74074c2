// The file worker agent (process-table entry "file_worker").
//
// Every loop pass (file_worker_loop) consumes the agent actions of its kinds
// (asset merges, collection requests, checksum requests), runs the bulk job
// aborts, and keeps three threads going: the collection sync, the checksum
// thread and the task thread. A step whose thread still runs sets the loop's
// skip-sleep flag, so the next pass follows after one second.
//
// Checksums: the checksum thread walks the checksum queue (main.db), lets each
// row through the quiet-file gate once its file has kept its size and
// modification time for the growing threshold, and hands the file to a pool
// of `checksum_max_workers` threads that ask StorNext or read the file's MD5.
// A finished calculation stores the checksum in the file row, sends it to the
// cloud file when the row has cloud ids, and only then deletes the queue row:
// a cloud failure (5xx, no connection) leaves the row for the next pass, which
// sends the stored checksum again without reading the file when size and
// modification time are still those it was computed for. A final refusal
// (4xx) is logged and the row goes.
//
// Threads: the loop thread calls the public methods; the checksum thread owns
// the pool and the calculations in flight; pool threads only read files and
// ask StorNext. The collection sync thread is described beside its methods below.
#pragma once

#include "agents/agent.h"
#include "agents/file_worker/checksum_pool.h"
#include "db/models.h"
#include "core/datetime.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tsg::utils {
struct AgentContext;
}

namespace tsg::agent {

class FileWorkerAgent;

// The shared toggles that the checksum thread reads and turns off after a
// whole walk of the queue.
inline const char* const CHECKSUM_QUEUE_IGNORE_PATTERN_CHANGED = "checksum_queue_ignore_pattern_changed";
inline const char* const CHECKSUM_QUEUE_SCAN_DIRECTORIES_CHANGED = "checksum_queue_scan_directories_changed";
// Shared-cache key prefix of a checksum stored locally but not yet accepted by
// the cloud: value "<checksum>|<size>|<modification date>".
inline const char* const CHECKSUM_UNSENT_KEY_PREFIX = "checksum_unsent:";

// A LucidLink filespace: its mount point and whether the upload of a file
// (absolute path) into it has finished (absent: unknown).
struct LucidLinkFilespace {
  std::string mount_point;
  std::function<std::optional<bool>(const std::string& path)> upload_finished;
};

// Seams to the modules built later. Process-wide; set before agents are built.
// An unset seam does what its comment says. Each comment says which module
// fills the seam, or will once it is built; the unit tests reset the table.
struct FileWorkerSeams {
  // The LucidLink filespaces (unset: none).
  // Filled by install_lucidlink_client (agents/lucidlink.h); tests swap it.
  std::function<std::vector<LucidLinkFilespace>(FileWorkerAgent&)> lucidlink_filespaces;
  // A metadata reading of the file that only fills the MediaInfo cache (unset: nothing).
  // Filled by run_file_worker, when still unset, with the metadata extraction.
  std::function<void(FileWorkerAgent&, const std::string& path)> fill_mediainfo_cache;
};
FileWorkerSeams& file_worker_seams();

// The FILE row of the queue row's path; when there is none, logs "... does not
// exist in database, remove from checksum queue", deletes the queue row and
// answers absent.
std::optional<FileModel> get_filemodel_for_checksum(const ChecksumQueueModel& queued_row);

class FileWorkerAgent : public Agent {
 public:
  FileWorkerAgent(const Config& config, AgentOptions options = {});
  ~FileWorkerAgent() override;

  int checksum_max_workers = 5;
  std::optional<std::chrono::steady_clock::time_point> root_collection_last_check;

  // One loop pass.
  void file_worker_loop();

  // --- collection mirror (collection_sync.cpp, collection_actions.cpp) ---------------
  // The collection sync thread: started by a loop pass when not alive, after
  // the root collection check.
  void begin_sync_collection_map();
  // One run of the sync thread: abort actions, job totals, unmap of objects
  // added in the cloud, deletions, map requests, job progress, finished jobs.
  void sync_collection_map();
  // With mapping on, at most once per 60 s unless forced: a root collection
  // that is gone (404) or DELETED asks the supervisor for a restart; 429 and
  // 502 end the check (logged); other cloud errors propagate.
  void confirm_root_collection_exists(bool force = false);
  void update_jobs_progress_total();
  void update_jobs_progress_processed();
  void finish_remapping_jobs();
  // Deletion rows, folders first and shallow first; 429 and 502 retried up to
  // `retry_limit` times, other cloud errors drop the row.
  void delete_collections(int limit = 10, int retry_limit = 7);
  void unmap_remote_collections(int limit = 5);
  void create_collection_mappings(int limit = 50, int bulk_limit = 500);
  // Agent actions of the collection mirror, oldest first; every row is deleted.
  void handle_agent_actions__collection_deleted(int limit = 100);
  void handle_agent_actions__abort_collection_map(int limit = 100);
  void handle_agent_actions__request_collection_map(int limit = 100);
  // Queues the map (and, for a folder, with `enable_unmapping_of_non_local_objects`,
  // the unmap of objects added in the cloud) of a user's re-map request;
  // true when something was queued.
  bool process_user_request_collection_map(const FileModel& file, const std::optional<std::string>& job_id,
                                           int priority = 5, bool enable_unmapping_of_non_local_objects = false);
  // Construction steps: the restore of the whole mirror (resumable through the
  // toggle's last id) and its deletion.
  void schedule_all_files_to_collection_map(int limit = 500);
  void delete_files_map_to_collections();
  void join_restore_thread();
  // The root collection id of the mirror (configured or recorded), or absent.
  std::optional<std::string> mirror_root_collection_id();
  // Seconds between root collection checks; the clock of the checks.
  double root_collection_check_interval = 60;
  std::function<std::chrono::steady_clock::time_point()> steady_clock_now;
  // Ends the three threads (sets the stop flag first).
  void join_threads();
  bool checksum_thread_alive() const;

  static void wipe_current_checksumming_queue();
  // `asset_merged` actions, oldest first, at most `limit`; every row is deleted.
  static void handle_agent_actions__merge_assets(int limit = 500);
  // `schedule_checksum_calculation` actions, oldest first, at most `limit`.
  void handle_schedule_checksum_calculation_request(int limit = 100);
  // Queues every FILE row without checksum (neither revoked nor exported) at
  // `path` (relative; empty: everywhere) or below it, in chunks of 500.
  void schedule_checksum_calculation_from_request(const std::string& path);
  void reschedule_transferring_files();

  void begin_execute_scheduled_tasks();
  void begin_calculate_files_checksum();
  // The checksum thread's body (may also run on the caller's thread).
  void calculate_files_checksum();

  // The walk of the checksum queue: rows by priority descending then id, after
  // the cursor (priority, id) when given, excluding unmounted scan folders.
  struct WalkCursor {
    int64_t priority = 0;
    int64_t id = 0;
  };
  std::vector<ChecksumQueueModel> query_checksuming_files(const std::optional<WalkCursor>& after, int64_t page_size);

  // The quiet-file gate of one queue row (see the .cpp).
  void put_file_in_checksum_calculation_worker_queue(ChecksumQueueModel& row);
  // Hands the row's file to the pool (with a checksum known to be current,
  // the calculation answers it without reading).
  void calculate_files_checksum_main(const ChecksumQueueModel& row, const std::string& full_path,
                                     const std::optional<std::string>& known_checksum = std::nullopt);
  // Handles the finished calculations.
  void handle_checksum_result();
  void update_aggregated_files_without_checksum(FileModel& row);

  // One calculation: StorNext when configured, else (unless data reads are
  // off) the file's MD5. `stopped` interrupts the MD5 read with a StopAgent.
  ChecksumResult get_file_checksum(const std::string& path, const std::function<bool()>& stopped);

  // The file's modification time in UTC, absent (warning logged) when it
  // cannot be read.
  static std::optional<DateTime> get_file_date_modified(const std::string& path);

  // --- seams and state for the checksum thread ----------------------------------------
  std::function<DateTime()> clock;                   // default utc_now
  std::function<void(double seconds)> checksum_sleeper;  // default: waits on the stop flag
  long stornext_timeout_seconds = 60;
  size_t in_flight_count() const { return in_flight_.size(); }
  // Waits until every calculation in flight finished, then handles them.
  void finish_calculations();
  // Shuts the pool down and forgets what is in flight.
  void shutdown_pool();
  bool stop_requested();

 private:
  struct InFlight {
    ChecksumQueueModel row;
    std::string key;
    std::future<ChecksumResult> result;
  };
  DateTime now() const;
  void start_thread(std::unique_ptr<std::thread>& slot, std::shared_ptr<std::atomic<bool>>& alive,
                    const std::string& name, std::function<void()> body);
  bool in_flight_has(const std::string& key) const;
  void remove_empty_file(FileModel& file, ChecksumQueueModel& row, const std::string& full_path);
  void send_checksum(FileModel& file, const ChecksumQueueModel& row);

  std::unique_ptr<std::thread> restore_collection_map_thread_;
  // Unmap requests whose sub-folders were queued by this process.
  std::set<int64_t> unmap_children_scheduled_;
  std::unique_ptr<std::thread> sync_collection_map_thread, calculate_files_checksum_thread,
      execute_scheduled_tasks_thread;
  std::shared_ptr<std::atomic<bool>> sync_alive_, checksum_alive_, tasks_alive_;
  std::vector<LucidLinkFilespace> lucidlink_filespaces_;
  std::unique_ptr<ChecksumPool> pool_;
  std::vector<InFlight> in_flight_;
  long submitted_ = 0;
  // The pool size last logged: the checksum thread ends whenever the queue is
  // idle and starts again on the next loop pass, so the line follows changes
  // across its runs, not each run.
  std::optional<size_t> logged_pool_size_;
};

// The process entry of "agent.file_worker".
void run_file_worker(utils::AgentContext& context);

}  // namespace tsg::agent
