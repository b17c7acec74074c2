// Which paths the agent may touch, the ACLs of created objects and the
// hand-over of files to local transcoding.
#include "agents/agent.h"
#include "agents/collections.h"
#include "agents/helpers.h"
#include "agents/scanner/ignore_patterns.h"
#include "agents/transfers/auto_uploads.h"

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/data_migrations.h"
#include "db/models.h"
#include "db/patches.h"
#include "storage/backends/gcs.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::agent {

namespace {


// Leading slashes are dropped from rel first, so a directory stored as "/a/b" still lands below
// root: "/mnt" and "/a/b" give "/mnt/a/b". An empty rel returns root unchanged, and a root that
// already ends in a slash, such as "/", gets no second one.
std::string join_under(const std::string& root, const std::string& rel) {
  std::string r = rel;
  while (!r.empty() && r.front() == '/') r.erase(r.begin());
  if (r.empty()) return root;
  if (root.empty() || root.back() == '/') return root + r;
  return root + "/" + r;
}

// Compares text only, without resolving links or "..", so callers should pass paths built the same
// way as the folders. The match must end on a separator: "/mnt/media/x" is within "/mnt/media",
// but "/mnt/media2/x" is not. The folder itself also counts as within.
bool path_within(const std::string& path, const std::string& folder) {
  std::string f = folder;
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  // This test runs after the trailing slashes are cut, so a folder written "/mnt/media/" still
  // matches the path "/mnt/media".
  if (path == f) return true;
  // The root needs its own case: with f equal to "/", the general test below would look for a
  // second slash at index 1 and reject "/mnt".
  if (f == "/") return !path.empty() && path.front() == '/';
  return path.size() > f.size() && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

// Shared by the five public matchers below, which differ just in the setting they pass. The full
// path and the path relative to the storage may both be given; whichever is absent goes on as
// nullopt.
std::vector<std::string> matches_of(Agent& agent, const Agent::IgnoreSetting& setting, const FileModel* file_model,
                                    const std::optional<std::string>& full_file_path) {
  auto patterns = patterns_of(setting.compiled, setting.entries);
  std::optional<std::string> relative;
  if (file_model) relative = file_model->full_path();
  return matches_ignore_patterns(agent.mount_point, *patterns, full_file_path, relative);
}

}  // namespace

// The list is built on the first call and lives as long as the process, so callers may keep the
// returned reference.
const std::vector<std::string>& local_queue_names() {
  static const std::vector<std::string> names = {"transcode", "file_upload", "growing", "checksum", "ingest"};
  return names;
}

// Fills the process-wide hook table that Agent::construct reads. It has to run before an agent is
// constructed: construct tests each of these hooks for presence and skips the step when one is
// unset, so a late call would leave the root collection uninitialised without an error.
void install_agent_helper_hooks() {
  install_ignore_pattern_hooks();
  install_journal_and_cloud_helper_seams();
  // The lambdas wrap free functions of the same name, which keeps the agent base free of a direct
  // call to them.
  agent_hooks().scan_directories_changed = [](Agent& agent) { return scan_directories_changed(agent); };
  agent_hooks().init_root_collection = [](Agent& agent) { return init_root_collection(agent); };
  agent_hooks().get_root_collection_id = [](Agent& agent) { return get_root_collection_id(agent); };
  // The initialisation process brings an earlier release's set up to date.
  migrations::install_schema_patches();
  agent_hooks().pre_init_migrations = [](Agent&) { migrations::pre_init_database_migrations(tsg::databases); };
  agent_hooks().post_init_migrations = [](Agent&) { migrations::post_init_database_migrations(); };
  // A dropped auto-upload row takes the composite-upload components of its
  // cloud file along (rows and objects).
  transfers::auto_upload_seams().delete_upload_chunks = [](TarnelAPI* api, const std::string& asset_id,
                                                           const std::optional<std::string>& remote_file_id) {
    // The seam receives a bare client pointer and passes it straight on; the auto-upload code
    // calling the seam stays the one to supply the client.
    remote_storage::delete_asset_uploaded_component_chunks(api, asset_id, remote_file_id);
  };
}

// ---- ignore patterns ------------------------------------------------------------

std::vector<std::string> matches_scan_ignore_patterns(Agent& agent, const FileModel* file_model,
                                                      const std::optional<std::string>& full_file_path) {
  return matches_of(agent, agent.scan_ignore_patterns, file_model, full_file_path);
}

std::vector<std::string> matches_transcode_ignore_patterns(Agent& agent, const FileModel* file_model,
                                                           const std::optional<std::string>& full_file_path) {
  return matches_of(agent, agent.transcode_ignore_patterns, file_model, full_file_path);
}

std::vector<std::string> matches_aggregate_ignore_patterns(Agent& agent, const FileModel* file_model,
                                                           const std::optional<std::string>& full_file_path) {
  return matches_of(agent, agent.aggregate_ignore_patterns, file_model, full_file_path);
}

std::vector<std::string> matches_auto_version_ignore_patterns(Agent& agent, const FileModel* file_model,
                                                              const std::optional<std::string>& full_file_path) {
  return matches_of(agent, agent.auto_version_ignore_patterns, file_model, full_file_path);
}

// Unlike its siblings this one answers yes or no and insists on a path. With neither a record nor
// a full path, an empty match list would read as "not ignored", so it throws std::invalid_argument
// instead.
bool matches_upload_ignore_patterns(Agent& agent, const FileModel* file_model,
                                    const std::optional<std::string>& full_file_path) {
  if (!file_model && !full_file_path) throw std::invalid_argument("Function arguments are missing");
  return !matches_of(agent, agent.upload_ignore_patterns, file_model, full_file_path).empty();
}

// ---- access -----------------------------------------------------------------------

std::string get_mount_absolute_path(const std::string& mount_point, const std::string& directory_path,
                                    const std::string& filename) {
  // Records may come from the cloud: one whose path climbs out of the mount
  // point is refused (PathOutsideRootError) before any file is touched.
  utils::get_absolute_path(mount_point, directory_path, filename);
  // The call above is made for its exception alone; the result is built here by joining twice.
  // "/mnt", "/a/" and "c.mov" become "/mnt/a/" and then "/mnt/a/c.mov". An empty filename yields
  // the directory path.
  return join_under(join_under(mount_point, directory_path), filename);
}

std::string get_mount_absolute_path(const Agent& agent, const std::string& directory_path,
                                    const std::string& filename) {
  return get_mount_absolute_path(agent.mount_point, directory_path, filename);
}

// Takes the file as a cloud JSON record. A missing or non-string field counts as empty text, so a
// record with neither field resolves to the mount point itself and not to an error.
std::string get_mount_absolute_file_path(const Agent& agent, const nlohmann::json& file) {
  auto text = [&](const char* key) {
    return file.contains(key) && file[key].is_string() ? file[key].get<std::string>() : std::string();
  };
  return get_mount_absolute_path(agent, text("directory_path"), text("original_name"));
}

// With no scan directories the answer is false, so the callers below then refuse access unless
// access outside them is allowed.
bool inside_scan_directories(Agent& agent, const std::string& absolute_path) {
  for (const auto& folder : agent.scan_directories())
    if (path_within(absolute_path, folder)) return true;
  return false;
}

// A given full path wins over the record, which is resolved against the mount point only when no
// path came along. With neither, the answer is false.
bool inside_edit_proxy_folders(Agent& agent, const FileModel* file_record,
                               const std::optional<std::string>& file_full_path) {
  // Leaves before any path is built, so a record whose path climbs out of the mount point does not
  // throw here when there are no edit proxy folders.
  if (agent.edit_proxy_folders.empty()) return false;
  std::string path;
  if (file_full_path) {
    path = *file_full_path;
  } else if (file_record) {
    path = get_mount_absolute_path(agent, file_record->directory_path, file_record->filename);
  } else {
    return false;
  }
  for (const auto& folder : agent.edit_proxy_folders)
    if (path_within(path, folder)) return true;
  return false;
}

// The scan ignore patterns apply here even when allow_access_outside_scan_directories is on; that
// option lifts just the folder test. The transcode check below differs, as it skips both tests
// when the option is on.
bool can_access_file_path_for_upload(Agent& agent, const std::string& full_path, const std::string& asset_id,
                                     const std::string& local_file_id) {
  if (!matches_scan_ignore_patterns(agent, nullptr, full_path).empty()) {
    agent_log().warning("{}:{}:{}:File path matched ignore scan patterns", asset_id, local_file_id, full_path);
    return false;
  }
  if (!agent.allow_access_outside_scan_directories && !inside_scan_directories(agent, full_path)) {
    agent_log().warning("{}:{}:{}:File path located outside scan directories", asset_id, local_file_id, full_path);
    return false;
  }
  return true;
}

// Returns the verdict together with the refusal reason, which is nullopt on success. A path that
// climbs out of the mount point does not come back as a refusal: get_mount_absolute_path throws.
std::pair<bool, std::optional<std::string>> can_access_file_path_for_transcode(Agent& agent,
                                                                               const std::string& filename,
                                                                               const std::string& directory_path,
                                                                               bool check_ignore_patterns) {
  std::string path = get_mount_absolute_path(agent, directory_path, filename);
  // This test depends on the caller's flag alone. Passing false skips the transcode patterns but
  // leaves the scan rules below in force.
  if (check_ignore_patterns && !matches_transcode_ignore_patterns(agent, nullptr, path).empty()) {
    std::string reason = "File path matched ignore transcode patterns";
    agent_log().warning("{}:{}", path, reason);
    return {false, reason};
  }
  // Both scan rules hang on this option. A file matching a scan ignore pattern can therefore be
  // transcoded once access outside the scan directories is allowed.
  if (!agent.allow_access_outside_scan_directories) {
    if (!matches_scan_ignore_patterns(agent, nullptr, path).empty()) {
      agent_log().warning("{}:File path matched scan ignore patterns", path);
      return {false, "File path matched ignore scan patterns"};
    }
    if (!inside_scan_directories(agent, path)) {
      std::string reason = "File path located outside scan directories";
      agent_log().warning("{}:{}", path, reason);
      return {false, reason};
    }
  }
  return {true, std::nullopt};
}

// Decides in a fixed order: edit proxy folder, the general permission, the seam, then the path
// test. The silent flag changes only the log level, from info to debug, and not the answer.
bool can_map_file_to_collection(Agent& agent, const FileModel& file, bool silent) {
  auto say = [&](const std::string& text) {
    if (silent) {
      agent_log().debug("{}", text);
    } else {
      agent_log().info("{}", text);
    }
  };
  // Must stay ahead of the permission test below, or files in edit proxy folders would be mapped
  // to collections whenever access outside the scan directories is allowed.
  if (inside_edit_proxy_folders(agent, &file)) {
    say(fmt::format("Skip collection mapping. File is inside of edit proxy folder \"{}\" - {}.",
                    file.full_path_from_storage_root(), fmt::join(agent.edit_proxy_folders, ", ")));
    return false;
  }
  if (agent.allow_access_outside_scan_directories) return true;
  auto& seams = helper_seams();
  // The seam can only say yes early. If it is not installed or answers false, the decision falls
  // through to the comparison with the scan directories.
  if (seams.belongs_to_scan_directory_path && seams.belongs_to_scan_directory_path(agent, file)) return true;
  std::string path = get_mount_absolute_path(agent, file.directory_path, file.filename);
  if (!inside_scan_directories(agent, path)) {
    say(fmt::format("{}:Path located outside of scan directories: {}", path, fmt::join(agent.scan_directories(), ", ")));
    return false;
  }
  return true;
}

namespace {
// Common path for assets and collections. It does nothing without an id, without an ACL template
// or access group, or without the seam, so callers may pass the id of an object that was not
// created.
void apply_acls(Agent& agent, const std::optional<std::string>& id, const std::string& type,
                const std::vector<std::string>& permissions, const nlohmann::json& log_context) {
  if (!id || id->empty()) return;
  // One of the two is enough; the step is skipped only when both the template and the group are
  // absent.
  if (!agent.acl_template_id && !agent.access_group_id) return;
  auto& seams = helper_seams();
  if (seams.apply_required_acls_to_object) seams.apply_required_acls_to_object(agent, type, *id, permissions, log_context);
}
}  // namespace

void apply_required_acls_to_asset(Agent& agent, const std::optional<std::string>& asset_id,
                                  const nlohmann::json& log_context) {
  apply_acls(agent, asset_id, "assets", {"read", "write", "delete"}, log_context);
}

// Collections get read permission alone, whereas assets above also get write and delete.
void apply_required_acls_to_collection(Agent& agent, const std::optional<std::string>& collection_id,
                                       const nlohmann::json& log_context) {
  apply_acls(agent, collection_id, "collections", {"read"}, log_context);
}

// ---- local transcoding ------------------------------------------------------------------

namespace {
// An installed seam replaces the cloud call completely. Without a seam the agent needs its own
// client, which is unset when a cloud object was injected through the options; that case throws
// AgentException.
void set_job_status(Agent& agent, const std::string& job_id, const std::string& status,
                    const std::string& error_message) {
  auto& seams = helper_seams();
  if (seams.update_job_status) {
    seams.update_job_status(agent, job_id, status, error_message);
    return;
  }
  if (!agent.API) throw AgentException("cloud client not set");
  agent.API->update_tarnel_job(job_id, {{"status", status}, {"error_message", error_message}});
}
}  // namespace

bool is_transcoder_removed(Agent& agent, const nlohmann::json& transcoding_job) {
  auto& seams = helper_seams();
  return seams.is_transcoder_removed ? seams.is_transcoder_removed(agent, transcoding_job) : false;
}

// Without the seam the answer is false, meaning no existing job was raised.
bool existing_transcoding_jobs_priority_raised(Agent& agent, const nlohmann::json& transcoder,
                                               const FileModel& local_file, const std::optional<std::string>& job_id,
                                               int priority, bool requested_from_tarnel) {
  auto& seams = helper_seams();
  if (!seams.existing_transcoding_jobs_priority_raised) return false;
  return seams.existing_transcoding_jobs_priority_raised(agent, transcoder, local_file, job_id, priority,
                                                         requested_from_tarnel);
}

void queue_transcoding_job(Agent& agent, FileModel& local_file, const nlohmann::json& media_info,
                           const std::optional<std::string>& job_id, int priority, bool requested_from_tarnel) {
  // The extractor doubles as the sign that transcoders were set up: _init_transcoders assigns it,
  // and construct calls that only for agents with the transcoding option and local keyframes
  // enabled.
  if (!agent.mediainfo_extractor) {
    agent_log().error("{}:{}:Local transcoding disabled", job_id.value_or("None"), local_file.full_path_from_storage_root());
    if (job_id) {
      // Only a cloud failure is swallowed, because the file is skipped whether or not the job
      // record could be updated. The AgentException for a missing client still reaches the caller.
      try {
        set_job_status(agent, *job_id, "SKIPPED", "Local transcoding disabled");
      } catch (const APIException& e) {
        agent_log().error("{}:Failed to update job status: {}", *job_id, e.what());
      }
    }
    return;
  }
  auto& seams = helper_seams();
  // A missing selector is an error here and not a quiet skip, since the file would otherwise drop
  // out of transcoding without a trace.
  if (!seams.queue_transcoding) throw AgentException("transcoder selection is not available");
  seams.queue_transcoding(agent, local_file, media_info, job_id, priority, requested_from_tarnel);
}

// Updates local_transcode_enabled from the free space and returns it. Transcoding can recover:
// once space is back, the next call turns the flag on again. The free_space argument replaces the
// real disk reading when it is set.
bool validate_local_transcode(Agent& agent, const FreeSpaceReader& free_space) {
  if (!agent.local_transcoding) return true;
  unsigned long long available = 0;
  try {
    available = free_space ? free_space() : fs::space(fs::temp_directory_path()).available;
  } catch (const std::exception& e) {
    // A failed reading does not count as a full disk: the flag keeps its value and the caller is
    // told to go on.
    agent_log().warning("Failed to check available space for local transcode temporary files: {}", e.what());
    return true;
  }
  // The limit itself is enough; only less than LOCAL_TRANSCODE_MIN_FREE_SPACE disables. The
  // messages below are written just when the flag changes, so repeated calls on a full disk log
  // one error.
  if (available < LOCAL_TRANSCODE_MIN_FREE_SPACE) {
    if (agent.local_transcode_enabled)
      agent_log().error("Temporary working directory has insufficient space to transcode: {}.  Local transcode disabled.",
                  available);
    agent.local_transcode_enabled = false;
  } else {
    if (!agent.local_transcode_enabled)
      agent_log().info("Temporary working directory has enough space to transcode: {}.  Local transcode enabled.", available);
    agent.local_transcode_enabled = true;
  }
  return agent.local_transcode_enabled;
}

}  // namespace tsg::agent
