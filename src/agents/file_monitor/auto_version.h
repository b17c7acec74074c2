// Auto-versioning: a closed ORIGINAL file whose content changed becomes the
// ORIGINAL of a new version of its asset; the old version keeps the old
// content and its cloud copy.
//
// The road: the missing-files validation sees the change and, past the
// throttle, resets the row for a new ingest (ingest_new_file_version); the
// ingest finds the cloud file again by path; the file monitor's closing then
// calls FileMonitorAgent::mark_file_as_new_version under its
// remote_file_set_lock, which answers the new version's upload target.
//
// The chain runs once per change: its reads that decide what to make (the
// candidate, the latest version, the copies of the old content) and every
// step that creates or moves something in the cloud go through the file
// monitor's progress journal, so a closing repeated after an error or a kill
// reuses what an earlier try made. The journal of a file is dropped when its
// closing finishes.
//
// Failures: cloud errors other than the 404s named below reach the caller
// (APIException); the closing then ends and the file stays growing.
// AutoVersionError when a moved file set lacks the changed file.
// Threads: the closed-files workers of the file monitor, under its
// remote_file_set_lock.
#pragma once

#include "core/datetime.h"

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::agent {

class Agent;
class FileMonitorAgent;

class AutoVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Files of a set at which it is no longer versioned.
inline constexpr long AUTO_VERSION_MAX_FILE_SET_FILES = 100;
// Polls of a version migration (one a second).
inline constexpr int AUTO_VERSION_MIGRATION_TIMEOUT = 60;

// True when more than `throttle_seconds` passed between the row's
// modification_date and `now` (the whole elapsed time).
bool modified_file_version_threshold_check(const FileModel& file, long long throttle_seconds,
                                           DateTime now = utc_now());

// Drops everything of the file's current ingest (checksum queue, journal,
// caches, local queues, transcode and transfer jobs, the jobs ended with
// `error_message`) and resets the row for a new ingest as possibly
// rediscovered; saves it.
void ingest_new_file_version(FileModel& file, const std::string& mount_point, bool repeat_ingest = false,
                             const std::optional<std::string>& error_message = std::nullopt);

// The cloud file of the row when the file should become a new version (an
// ORIGINAL whose size or checksum differs from the file's, both checksums
// known), else absent (logged why).
std::optional<nlohmann::json> ingest_file_as_new_version(Agent& agent, TarnelAPI& api, const FileModel& file);

// The number of files of the cloud file's set; absent for 100 or more
// (logged: the set is not versioned).
std::optional<long> file_set_auto_version_supported(TarnelAPI& api, const nlohmann::json& cloud_file,
                                                    const std::string& path);
// The id of the last entry of the asset's `versions`; absent (warning) when
// it has none.
std::optional<std::string> get_asset_latest_version(TarnelAPI& api, const std::string& asset_id);
// Ids of the version's formats named "PPRO_PROXY".
std::vector<std::string> get_list_of_ppro_proxy_format_ids(TarnelAPI& api, const std::string& asset_id,
                                                           const std::string& version_id);

// The copy of the previous content: `remote` with `object_present` (its
// object is in the object storage), else `local` (a copy on a FILE storage).
struct PreviousCopy {
  bool object_present = false;
  nlohmann::json remote;  // null: none
  nlohmann::json local;   // null: none
};
std::pair<bool, nlohmann::json> search_for_previous_file_remote_copy(Agent& agent, TarnelAPI& api,
                                                                     const FileModel& file,
                                                                     const nlohmann::json& cloud_file,
                                                                     const nlohmann::json& remote_storage);
nlohmann::json search_for_file_local_copy(Agent& agent, TarnelAPI& api, const FileModel& file,
                                          const std::string& asset_id, const std::string& checksum,
                                          const std::string& format_id, const std::string& version_id);
PreviousCopy find_latest_version_file_copy(Agent& agent, TarnelAPI& api, const FileModel& file,
                                           const nlohmann::json& cloud_file, const nlohmann::json& remote_storage);

// One versioning of one file: the journal of the file monitor, the cloud
// file, the row, the clock of the migration polls.
struct VersioningRun {
  FileMonitorAgent& agent;
  TarnelAPI& api;
  FileModel& file;
  nlohmann::json cloud_file;     // as first found
  nlohmann::json metadata;       // extracted from the changed file, for new formats
  nlohmann::json remote_storage;  // null: none
  // Waits between migration polls (unset: the agent's stop event, 1 s).
  std::function<void(double seconds)> sleep;
  std::string path() const;
  // Runs `execute` once for this file under `step` (see the top of the file).
  nlohmann::json once(const std::string& step, const std::function<nlohmann::json()>& execute,
                      const std::function<std::optional<nlohmann::json>()>& lookup = {});
};

// (new format, new remote file set or "", new remote file or "").
struct MovedFileSet {
  nlohmann::json format;
  std::string remote_file_set_id;
  std::string remote_file_id;
};
MovedFileSet move_changed_file_set_to_separate_format(VersioningRun& run, const std::string& format_name,
                                                      const nlohmann::json& remote_copy, bool create_remote);
// (remote file set id, remote file id) of the new content's upload.
std::pair<std::string, std::string> create_remote_file_set_for_versioned_file_transfer(
    VersioningRun& run, const nlohmann::json& new_format, const nlohmann::json& remote_copy);
// The new version's id (also after a time-out or with nothing to migrate).
std::string create_asset_version_from_existing_version(VersioningRun& run, const std::string& source_version_id,
                                                       const std::vector<std::string>& exclude_format_ids,
                                                       int timeout = AUTO_VERSION_MIGRATION_TIMEOUT);
void process_auto_versioning_of_old_version(VersioningRun& run, const std::string& latest_version_id);
void slow_move_changed_file_set_to_new_format_on_latest_version(VersioningRun& run);
void slow_move_file_set_to_another_version(VersioningRun& run, const nlohmann::json& target_format,
                                           const nlohmann::json& source_file_set, const nlohmann::json& component_ids);

}  // namespace tsg::agent
