// Removal of a local file together with its database records.
#include "agents/file_deletion.h"

#include "agents/helpers.h"
#include "agents/collection_mapper/records.h"
#include "agents/records.h"

#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace tsg::agent {

namespace file_deletion_detail {

// The function-local static looks the logger up on the first call and keeps the reference for
// later ones.
const logging::Logger& deleter_log() {
  static const auto& logger = logging::get_logger("agent.file_set_deleter");
  return logger;
}

// The absolute path of the file, or none when it is not one this agent may
// delete (outside the mount point or the scan folders, or ignored).
std::optional<std::string> allowed_path(const std::string& directory_path, const std::string& name,
                                        const std::string& mount_point,
                                        const std::vector<std::string>& scan_directories,
                                        const IgnorePatterns& scan_ignore_patterns) {
  // Stays empty when get_absolute_path throws, which is why that log line prints the three parts
  // instead of the joined path.
  std::string path;
  try {
    path = utils::get_absolute_path(mount_point, directory_path, name);
  } catch (const utils::PathOutsideRootError&) {
    deleter_log().info("File deletion is not allowed: \"{}/{}/{}\".", mount_point, directory_path, name);
    return std::nullopt;
  }
  bool inside = false;
  // An invalid_argument from the list check counts as outside, so a path that cannot be placed is
  // refused and the exception does not reach the caller.
  try {
    inside = utils::inside_directory_list(path, scan_directories, true);
  } catch (const std::invalid_argument&) {
    inside = false;
  }
  // The ignore patterns are tested only for a path inside the scan folders, and a single match is
  // enough to refuse it.
  if (!inside || !matches_ignore_patterns(mount_point, scan_ignore_patterns, path).empty()) {
    deleter_log().info("File deletion is not allowed: \"{}\".", path);
    return std::nullopt;
  }
  return path;
}

// Whether the cloud still has the record's own file (an error other than 404
// is logged and counts as absent).
bool cloud_file_present(TarnelAPI& api, const FileModel& file, const std::string& path) {
  // Both ids are needed to ask the cloud. A record lacking either counts as absent without a
  // request.
  if (!file.asset_id || !file.local_file_id) return false;
  try {
    nlohmann::json found = api.get_file_by_id(file.asset_id->str(), file.local_file_id->str());
    return !found.is_null();
  } catch (const APIException& e) {
    // Answering false after a failed lookup does not lead to the disk file being removed. The
    // caller asks only when the record's id differs from the wanted one, and unsafe_reason then
    // still returns a reason that keeps the file in place.
    if (e.status_code == 404) return false;
    deleter_log().error("{}:{}:File<{}> lookup failed: {}", path, file.asset_id->str(), file.local_file_id->str(),
                        e.what());
    return false;
  }
}

// Why the file at `path` is not the one the record describes; none when it is
// (its safe form).
std::optional<std::string> unsafe_reason(const std::string& mount_point, const std::string& path,
                                         const FileModel& file, const std::optional<Uuid>& wanted_id,
                                         const std::string& delete_file_id) {
  // The checks run from the record to the disk and the first failure is the one reported, so the
  // file system is not touched for a record that is already ruled out.
  if (file.file_type != constants::FILE_TYPE_FILE) return "not a file record";
  // An id missing on either side counts as a mismatch. A `delete_file_id` that does not parse
  // leaves `wanted_id` empty and so can match no record.
  if (!file.local_file_id || !wanted_id || *file.local_file_id != *wanted_id)
    return "file UUIDs do not match: " + (file.local_file_id ? file.local_file_id->str() : std::string("None")) +
           " != " + delete_file_id;
  struct stat st {};
  // lstat describes the link itself. With stat the link test below could not succeed, because the
  // target would be described instead. Any lstat failure, a permission error included, is reported
  // as not found.
  if (::lstat(path.c_str(), &st) != 0) return "file not found";
  if (S_ISLNK(st.st_mode)) return "symbolic link";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  try {
    // The exception is turned into a reason here, so the caller handles this case like the other
    // failed conditions.
    utils::refuse_path_leaving_root(mount_point, path);
  } catch (const utils::PathOutsideRootError&) {
    return "path leaves the mount point";
  }
  // A record without a size fails as well. The message gives the disk first: 1200 bytes on disk
  // against 1000 in the record reads "size mismatch: 1200 != 1000".
  if (!file.size || *file.size != static_cast<int64_t>(st.st_size))
    return "size mismatch: " + std::to_string(st.st_size) + " != " +
           (file.size ? std::to_string(*file.size) : std::string("None"));
  using namespace std::chrono;
  // Nanoseconds are cut down to whole microseconds before the comparison: 10 s and 1999 ns become
  // 10000001 microseconds. Without the cut, the leftover nanoseconds could make an unchanged file
  // look newer than a date kept in microseconds.
  const DateTime modified{duration_cast<microseconds>(seconds(st.st_mtim.tv_sec)) +
                          duration_cast<microseconds>(nanoseconds(st.st_mtim.tv_nsec))};
  // Only a strictly later time fails; an equal or older one passes.
  if (modified > file.modification_date) return "file modified after its record";
  return std::nullopt;
}

}  // namespace file_deletion_detail

bool delete_file_with_database_entry(TarnelAPI* tarnel_api, const std::string& directory_path, const std::string& name,
                                     const std::string& delete_file_id, const std::string& mount_point,
                                     const std::vector<std::string>& scan_directories,
                                     const IgnorePatterns& scan_ignore_patterns,
                                     utils::ProgressRecorder* progress_recorder,
                                     std::function<std::vector<std::string>(const FileModel&)>
                                         get_file_map_collection_ids_callback,
                                     bool skip_deletion_allowed, Agent* agent) {
  namespace d = file_deletion_detail;
  // This gate comes before any database or cloud access, and `skip_deletion_allowed` cannot
  // override it.
  auto allowed = d::allowed_path(directory_path, name, mount_point, scan_directories, scan_ignore_patterns);
  if (!allowed) return false;
  // Refers to the string held by `allowed`, so `allowed` must stay unchanged until the function
  // returns.
  const std::string& path = *allowed;

  auto file = db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", directory_path,
                                               name);
  const std::optional<Uuid> wanted_id = Uuid::parse(delete_file_id);
  // Empty means the disk file may be removed. A set reason either refuses the call or, with
  // `skip_deletion_allowed`, keeps the file while the records still go.
  std::optional<std::string> reason;
  if (!file) {
    d::deleter_log().warning("File to purge '{}'is missing in local db", path);
    reason = "no local record";
  } else {
    const std::string asset = file->asset_id ? file->asset_id->str() : "None";
    // A record without a local file id passes by this cloud question, but unsafe_reason still
    // reports it, so its disk file is kept.
    if (file->local_file_id && (!wanted_id || *file->local_file_id != *wanted_id)) {
      d::deleter_log().warning("{}:{}:File UUIDs do not match: {} != {}", path, asset, file->local_file_id->str(),
                               delete_file_id);
      if (tarnel_api && d::cloud_file_present(*tarnel_api, *file, path)) {
        d::deleter_log().info("{}:{}:File deletion is not allowed. File<{}> still present", path, asset,
                              file->local_file_id->str());
        return false;
      }
    }
    reason = d::unsafe_reason(mount_point, path, *file, wanted_id, delete_file_id);
  }
  // This is the last refusal. It must stay ahead of the journal entry and the record save below,
  // since a false answer promises that nothing was changed.
  if (reason && !skip_deletion_allowed) {
    d::deleter_log().info("{}:Local file failed delete condition: {}", path, *reason);
    return false;
  }

  // Stands for the file in the journal when there is no record to pass. Start and finish use the
  // same form, record or key, so that both entries concern the same entity.
  const std::string entity_key = utils::file_entity_key(directory_path, name);
  if (progress_recorder) {
    if (file)
      progress_recorder->add_record(*file, constants::FILE_SET_DELETER_START_STATUS);
    else
      progress_recorder->add_record(entity_key, constants::FILE_SET_DELETER_START_STATUS);
  }
  if (file) {
    file->transferring = true;
    file->transferring_agent_name = constants::AGENT_NAME_FILE_SET_DELETER;
    db_files.atomic_save(*file);
  }

  if (!reason) {
    // unlink(2) removes what stands at the path; it never follows a link.
    const int rc = utils::file_system_ops().remove(path);
    // The file was seen by lstat a moment earlier, so ENOENT means that it vanished in between.
    // The operation returns negative errno values, hence the sign change before strerror.
    if (rc == -ENOENT)
      d::deleter_log().warning("File '{}' not found error", path);
    else if (rc != 0)
      d::deleter_log().error("{}:Original file removal failed: {}", path, std::strerror(-rc));
  } else {
    d::deleter_log().info("{}:Skip original file removal", path);
  }

  if (file) {
    std::optional<std::vector<std::string>> collection_ids;
    // The callback runs before the local records are deleted, so it can still read them. `file` is
    // held in memory and stays usable for the queueing and the finish status afterwards.
    if (get_file_map_collection_ids_callback) collection_ids = get_file_map_collection_ids_callback(*file);
    delete_file_from_db(directory_path, name, mount_point);
    HelperSeams& seams = helper_seams();
    // An empty list from the callback is still an answer and does not fall back to the record's
    // own ids. Only an unset callback does that, here through value_or.
    if (agent && seams.queue_collection_deletion)
      seams.queue_collection_deletion(*agent, *file, collection_ids.value_or(file->map_collection_ids()));
    else
      mapper::schedule_collection_deletion(*file, collection_ids);
    if (progress_recorder) progress_recorder->add_record(*file, constants::FILE_SET_DELETER_FINISH_STATUS);
  } else if (progress_recorder) {
    progress_recorder->add_record(entity_key, constants::FILE_SET_DELETER_FINISH_STATUS);
  }
  d::deleter_log().info("Deleted '{}' from local storage", path);
  return true;
}

}  // namespace tsg::agent
