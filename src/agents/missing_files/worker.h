// The missing-files worker: marks files and folders missing in the cloud once
// they have been gone a while (the missing-files queue of main.db), re-checks
// every closed file on disk and its cloud records, and serves the user's
// requests to reset the validation state and to mark everything outside the
// scan directories missing.
//
// Threads: the agent's loop thread runs the queue and the actions; one
// validation thread walks the closed files and hands cloud-record checks to a
// pool of one thread. The worker object belongs to the loop thread; the
// validation thread only uses the agent's events and the databases.
// Database failures throw tsg::DatabaseError; cloud failures are logged where
// a function says so, else they throw tsg::APIException.
#pragma once

#include "agents/scanner/file_scanner.h"
#include "core/datetime.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tsg {
struct FileModel;
class Config;
}  // namespace tsg

namespace tsg::utils {
class SignalHandler;
}

namespace tsg::agent {

class ScannerAgent;
struct AgentOptions;
struct IgnorePatterns;

// validated_count of a row whose cloud records were confirmed.
inline constexpr int64_t FILE_VALIDATION_ITERATION_NUMBER = 2;

// What pop_files_to_mark_as_missing works with. Scan directories are
// absolute; an empty list means "no scope check".
struct MissingPopOptions {
  int64_t limit = 100;
  int64_t threshold = 0;  // seconds an entry must be old; 0: any
  const IgnorePatterns* exclude_patterns = nullptr;
  const IgnorePatterns* include_patterns = nullptr;
  std::string mount_point;
  std::vector<std::string> scan_directories;
  // UTC now (tests inject a clock).
  std::function<DateTime()> now;
};

// Gets each row to mark missing. Returns true once the row was handled (its
// queue entry may then go); false leaves the row's entry queued and ends the
// popping.
using MissingRowHandler = std::function<bool(FileModel& row)>;

// Hands out up to `limit` rows of queue entries at least `threshold` seconds
// old, folders before files, in id order:
//  - a FILE entry whose file exists again inside the scope is dropped (logged);
//    one whose file cannot be checked now stays queued; otherwise its row is
//    handed out (a row that is gone drops the entry, "%s:file not found");
//  - a DIRECTORY entry inside the scope whose folder exists is dropped
//    ("%s in missing queue exists, will remove from missing file handling");
//    otherwise its rows are handed out in slices, the entry deleted with the
//    last slice.
// Returns the number of rows handled.
int64_t pop_files_to_mark_as_missing(const MissingPopOptions& options, const MissingRowHandler& handler);

// The folder's own row and every row below it, folders first, at most
// `batch_size`.
std::vector<FileModel> get_missing_directory_files(const scan::FileIdentity& missing_dir, int64_t batch_size);

// Sets validated_count 0 on validated FILE rows, of the whole storage or of a
// relative folder path and everything below it, in one transaction.
void reset_validated_count(const std::optional<std::string>& path = std::nullopt);

// True on every `skip_iterations_number`-th validation pass, starting with the
// first, when collection mapping is enabled; counts the passes in the shared
// property "empty_collection_map_check".
bool validate_content_still_mapped(bool collection_map_enabled = false, int64_t skip_iterations_number = 5);

// Outcome of the closed-file check of one row.
enum class OldFileCheck { INTACT, GONE, CONTINUE };

class MissingFilesWorker {
 public:
  explicit MissingFilesWorker(ScannerAgent& agent);
  ~MissingFilesWorker();
  MissingFilesWorker(const MissingFilesWorker&) = delete;
  MissingFilesWorker& operator=(const MissingFilesWorker&) = delete;

  ScannerAgent& agent;

  // Seams: UTC now of the queue threshold and of the auto-version throttle,
  // the pause step of the validation thread's wait (default: the agent's stop
  // event).
  std::function<DateTime()> now;
  std::function<void(double seconds)> validation_pause;
  // Seconds the validation thread waits after a pass (60 one-second steps).
  int validation_rest_seconds = 60;

  // The worker's loop: one pass every sleep_time; joins the validation thread
  // and purges shared-cache rows older than 30 days when it ends.
  void handle_missing_files_queue_worker();
  // One pass: idle flag, actions, the validation thread, the queue.
  void handle_missing_files_queue_worker_target();
  // The validation thread's start (unless it runs).
  void handle_missing_files_queue_worker_background_tasks();
  // Consumes the queue; returns the rows marked missing.
  int64_t handle_missing_files_queue();

  // Body of the validation thread: one pass, then a rest.
  void validate_old_files_target();
  // One validation pass; returns the missing rows it saw.
  std::vector<FileModel> handle_old_files();
  // Closed rows in pages of 100 by id; `visit` returns false to stop.
  void get_old_files(const std::function<bool(FileModel& row)>& visit, bool enable_checksum_calc = false);
  OldFileCheck is_old_file_missing(FileModel& row);

  void handle_reset_ingest_validation_request(int64_t limit = 100);
  void handle_mark_missing_request();
  void mark_files_missing_outside_scan_dirs();
  void create_mark_missing_job(const std::string& status, const std::string& message);

  // Joins the validation thread (the agent's stop event ends it).
  void join_validation_thread();
  bool validation_running() const { return validation_running_.load(); }

  // The loop thread refreshes the agent's mounted scan directories; the
  // validation thread reads the copy taken then (the agent's own list is the
  // loop thread's).
  void refresh_mounted_directories();
  std::vector<std::string> mounted_directories_snapshot();

 private:
  std::thread validation_thread_;
  std::atomic<bool> validation_running_{false};
  std::mutex mounted_mutex_;
  std::vector<std::string> mounted_snapshot_;
  bool snapshot_taken_ = false;
};

// Process entry of the missing-files worker.
void run_missing_files_worker(const Config& config, AgentOptions options,
                              utils::SignalHandler* signal_handler);

}  // namespace tsg::agent
