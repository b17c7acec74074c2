// The scanner agent: the walk of the scan directories and its diff against
// files.db.
//
// One class serves the main scanner, the priority scanner, the ingest worker
// and the missing-files worker; this header holds the walk, the diff, the
// priority rules and the skipped-path list of the sidecar-required mode.
//
// Threads: folder listings run on the walk's pool threads and only read the
// file system; every database operation (diffs, inserts, revocations,
// queueing, the skipped-path list) runs on the thread that runs the pass.
// Database failures throw tsg::DatabaseError; an interruption throws
// StopAgent("scanner").
#pragma once

#include "agents/agent.h"
#include "agents/scanner/file_scanner.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tsg {
struct FileModel;
}

namespace tsg::agent {

struct IgnorePatterns;
struct ScannerProcessState;

// Shared-cache keys of the scanner module: the counter of validation passes
// and the toggles that tell the ingest worker to re-check its queue.
inline const char* const EMPTY_COLLECTION_MAP_CHECK = "empty_collection_map_check";
inline const char* const INGEST_QUEUE_IGNORE_PATTERN_CHANGED = "ingest_queue_ignore_pattern_changed";
inline const char* const INGEST_QUEUE_SCAN_DIRECTORIES_CHANGED = "ingest_queue_scan_directories_changed";

using IdentitySet = std::unordered_set<scan::FileIdentity, scan::FileIdentityHash>;

// A listing that timed out ("Operation timed out"): it ends the pass.
class ScanTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Priority directories: absolute folder path and priority, in the order of
// the setting (a later entry for the same path replaces the earlier value).
using PrioDirs = std::vector<std::pair<std::string, int64_t>>;

// Absolute folders without those inside (or equal to) another listed folder.
std::vector<std::string> get_scan_queue(const std::vector<std::string>& scan_dirs);
// The priority of a row: the deepest priority directory holding it, else 5.
int64_t get_prio_for_file(const scan::FileIdentity& file, const PrioDirs& prio_dirs, const std::string& mount_point);

// A folder's identity on its file system (device and inode; 0 and 0 unknown).
struct FolderKey {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool known() const { return inode != 0; }
  friend bool operator==(const FolderKey&, const FolderKey&) = default;
};

struct FolderKeyHash {
  std::size_t operator()(const FolderKey& k) const noexcept {
    return std::hash<unsigned long long>()(k.inode) ^ (std::hash<unsigned long long>()(k.device) << 1);
  }
};

// The listing of one folder.
struct FolderListing {
  std::vector<scan::FileIdentity> files;  // candidates of files and folders
  std::vector<std::string> dirs;           // absolute paths of the kept subfolders
  // For each of `dirs`: the folder it leads to, and whether it is a link.
  std::vector<FolderKey> dir_keys;
  std::vector<bool> dir_links;
  std::string scanned_folder;              // relative to the mount point
  // False when the listing ended on an error: the folder's rows that were not
  // read must not be taken as missing.
  bool complete = true;
};

// What the walk hands on: candidates, the folders listed for them, and the
// folders among those whose listing ended early.
struct ScanBatch {
  std::vector<scan::FileIdentity> candidates;
  std::set<std::string> scanned_dirs;
  std::set<std::string> partial_dirs;
};

// A stored row as the diff needs it.
struct ScanRow {
  scan::FileIdentity identity;
  int64_t id = 0;
  bool transferring = false;
  std::optional<std::string> transferring_agent_name;
  bool ingest_revoked = false;
};

// New rows are named by identity only: a pass may insert millions of rows.
struct DiffResult {
  std::vector<scan::FileIdentity> new_rows;
  std::vector<ScanRow> missing;
};

struct ScannedFileCounter {
  int64_t files = 0;
  int64_t folders = 0;
  void add_files(int64_t count) { files += count; }
  void add_folders(int64_t count) { folders += count; }
  int64_t all() const { return files + folders; }
};

// The shared integer properties of one scanner: keys scanned_files_count,
// scanned_folders_count, missing_files_count, last_scan_time,
// skipped_files_count (with the prefix "prio_scanner_" for the priority scanner).
struct ReportProperties {
  std::string prefix;
  std::string key(const std::string& name) const { return prefix + name; }
  int64_t get(const std::string& name) const;
  void set(const std::string& name, int64_t value) const;
};
ReportProperties main_report_properties();
ReportProperties prio_report_properties();

void update_scanned_files_and_folders_count(const ReportProperties& report_properties,
                                            const ScannedFileCounter& scanned_files_counter,
                                            ScannedFileCounter* cached_scan_counter, int64_t threshold = 0);
double get_scanner_progress(int64_t scanned_files_count, int64_t prev_scan_files_count);

// folder_scan_in_progress cleared for one directory path, or for every row
// (no path, or the empty path).
void complete_folder_scan(const std::optional<std::string>& folder_path = std::nullopt);
// ingest_revoked of every FILE row in the folder or below it.
void set_folder_files_revoke_status(const scan::FileIdentity& folder, bool ingest_revoke_status);
void revoke_files(const std::vector<ScanRow>& files, const std::function<bool()>& is_interrupted);
// Every revoked row, in pages of 1000 by id (stops when interrupted).
std::vector<ScanRow> get_revoked_files(const std::function<bool()>& is_interrupted);
// Clears ingest_revoked of the revoked rows that were scanned; returns how many.
int64_t cancel_ingest_revoke_for_scanned_files(const IdentitySet& scanned_files,
                                               const std::function<bool()>& is_interrupted);

// Skipped-path list of the sidecar-required mode (main.db).
std::set<std::string> get_skipped_filenames(const std::string& directory_path, const std::vector<std::string>& filenames);
void add_file_path_to_skipped(const std::string& directory_path, const std::string& filename, int64_t reason);
void remove_file_paths_from_skipped(const std::string& directory_path, const std::vector<std::string>& filenames);
void update_skipped_files_list__required_sidecar_metadata(const std::string& directory_path,
                                                          const std::vector<std::string>& scanned_filenames,
                                                          const std::set<std::string>& included_filenames);
// The names that stay: known files, and new media files with a metadata file
// of matching name (and those metadata files).
std::vector<std::string> exclude_files_without_sidecar_metadata(const std::vector<std::string>& scanned_filenames,
                                                                const std::string& directory_path);

struct PerformScanOptions {
  int max_workers = 1;
  std::size_t chunk_size = 50000;
  double max_iteration_time = 10;
  std::size_t max_threads_num = 1000;
  double sleep_seconds = 0.1;
  int64_t previous_scan_total = 0;
  std::vector<std::string> exclude_dirs;  // absolute
  std::optional<std::vector<std::string>> scan_dirs_queue;  // absolute; default the mounted scan directories
};

class ScannerAgent : public Agent {
 public:
  ScannerAgent(const Config& config, AgentOptions options = {});
  ~ScannerAgent() override;

  std::vector<std::string> scan_directories_handlers;
  PrioDirs prio_dirs;
  std::vector<std::string> _prio_scan_queue;
  std::vector<std::string> proxy_suffixes;

  // Seams: the folder listing, and the checksum request of new files (by
  // default the checksum queue; unset: nothing is queued).
  std::shared_ptr<scan::DirectoryLister> directory_lister;
  std::function<void(const std::vector<FileModel>& files)> schedule_checksum_calculation;

  // Throws std::invalid_argument for an absolute priority directory.
  PrioDirs set_prio_scan_dirs();
  std::vector<scan::FileIdentity> scan_folders_in_path(const std::vector<std::string>& scan_dirs);
  // The parallel breadth-first walk; `consumer` gets each batch on this thread.
  void perform_scan(const std::function<void(ScanBatch& batch)>& consumer, const PerformScanOptions& options = {});
  // Lists one folder (thread-safe); absent when there is nothing to hand on.
  std::optional<FolderListing> perform_folder_scan(const std::string& folder);
  bool should_stop_scan();
  std::vector<FileModel> recover_stored_missing_files(const std::vector<scan::FileIdentity>& scanned_files_chunk,
                                                      const std::optional<std::string>& folder_path = std::nullopt);
  DiffResult diff_scanned_folder_files(const std::vector<scan::FileIdentity>& scanned_folder_files,
                                       const std::vector<ScanRow>& old_folder_files, int64_t max_file_id,
                                       const std::set<std::string>& partial_dirs = {});
  DiffResult diff_scanned_folders(const std::vector<scan::FileIdentity>& folder_records,
                                  const std::set<std::string>& scanned_dirs, int64_t max_file_id,
                                  const std::set<std::string>& partial_dirs = {});
  // One scan pass: walk and diff.
  void diff_scanned_files();
  void adjust_missing_files_by_unmounted_scan_dirs(std::vector<ScanRow>& missing_files,
                                                   std::vector<ScanRow>& missing_folders);
  void remove_scanned_files_from_revoked_and_missing(const IdentitySet& scanned,
                                                     const std::vector<scan::FileIdentity>& queued,
                                                     std::vector<ScanRow>& missing_files,
                                                     std::vector<ScanRow>& missing_folders);
  // Revokes and queues; returns the entries added to the missing-files queue.
  int64_t enqueue_missing_files_and_folders(const std::vector<ScanRow>& missing_files,
                                            const std::vector<ScanRow>& missing_folders,
                                            const ReportProperties& report_properties);

  // Figures of the last pass.
  int64_t last_pass_new_rows = 0;

  // --- scanner processes (scanner_process*.cpp) ----------------------------
  // Entries of the main and the priority scanner; return when the loop ends.
  void start_scanner();
  void start_prio_scanner();
  // One pass of either scanner, and its wrapper that sets FAILING on an error.
  void scan_folder();
  void update_storage_scanner_status_on_exception(const std::function<void()>& func);
  // Logs the failure, sets FAILING, then ends like every agent (throws utils::ProcessExit).
  [[noreturn]] void sys_exit(const std::optional<std::string>& error_message = std::nullopt,
                             const std::optional<std::string>& exception_message = std::nullopt);
  // The stop callback: INACTIVE, then forced backups of files.db and main.db.
  void on_scanner_terminate();
  void begin_background_tasks();
  void run_database_vacuum_and_reindex();
  void handle_stuck_transferring_files();
  void handle_skipped_files(const std::string& mount_point, const std::function<bool()>& is_aborted_func,
                            bool sidecar_metadata_required);
  // Body of the mount monitor thread; returns when the agent stops or a change cannot be reported.
  void scan_directories_mount_monitor();
  // One check of the mount monitor; false when the monitor must end.
  bool check_scan_directories_mounts();
  // Threads, handlers and schedules of the scanner process.
  std::shared_ptr<ScannerProcessState> process_state;

 private:
  bool stop_requested() const { return main_threading_stop_event.is_set(); }
  void check_interrupted();
  std::vector<std::string> unmounted_snapshot() const;
  void take_unmounted_snapshot();
  std::vector<ScanRow> read_folder_rows(const std::set<std::string>& dirs, bool directories, std::size_t chunk);

  mutable std::mutex unmounted_mutex_;
  std::vector<std::string> unmounted_;
  // The compiled scan-ignore patterns of the running walk.
  std::shared_ptr<const IgnorePatterns> ignore_patterns_;
  // Folders skipped as walked already in their pass (each is logged once).
  std::unordered_set<std::string> repeated_folders_logged_;
  // Sizes read by the missing-file cache restore for candidates it did not restore.
  std::unordered_map<scan::FileIdentity, int64_t, scan::FileIdentityHash> recovered_sizes_;
};

// Process entries of the main (start_scanner) and the priority scanner (start_prio_scanner).
void run_scanner_process(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler);

}  // namespace tsg::agent
