// Purges of the local queues after the ignore patterns or the scan folders changed.
#include "agents/agent.h"
#include "agents/helpers.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>

namespace tsg::agent {

namespace {


// Takes files out of the agent's queues once changed settings exclude them. For transcoding, a
// sweep guarded by a toggle pages through the queued and started jobs and deletes those whose path
// now matches an ignore pattern. For ingestion, scan_directories_changed decides whether the scan
// scope may have shrunk, enable_missing_files_from_local_queues_removal turns such answers into
// one toggle per queue and reason, and the remove_missing overloads test single records or rows
// against the new rules. When both of their flags are false, those overloads test and remove
// nothing.
std::vector<std::string> text_list_of(const nlohmann::json& settings, const char* key) {
  std::vector<std::string> out;
  if (!settings.is_object() || !settings.contains(key) || !settings[key].is_array()) return out;
  for (const auto& v : settings[key])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

void remove_ignored_files_from_transcode_queue(Agent& agent, const std::function<bool()>& interrupted,
                                               int page_size) {
  if (!agent.toggle_is_on(REMOVE_IGNORED_FILES_FROM_TRANSCODE_QUEUE)) return;
  // A callback given by the caller replaces the agent's own interrupt check; an empty
  // std::function falls back to the agent.
  auto stop_now = [&] { return interrupted ? interrupted() : agent.agent_interrupted(); };
  agent_log().info("Ignore transcode pattern updated. Refresh transcoding queue.");
  int64_t last_id = 0;
  long removed = 0;
  std::string last_removed = "None";
  auto last_report = std::chrono::steady_clock::now();
  while (true) {
    // Paging goes by id and not by OFFSET, because rows are deleted on the way and an offset would
    // then skip rows. With page_size 2 and ids 3, 7, 9 the first page is 3 and 7, and the second
    // asks for ids above 7.
    auto page = db.select<TranscodingJobModel>(
        "WHERE \"job_status\" IN (?, ?) AND \"id\" > ? ORDER BY \"id\" LIMIT ?", "Queued", "Started", last_id,
        static_cast<int64_t>(page_size));
    if (page.empty()) break;
    for (const auto& row : page) {
      if (stop_now()) return;  // the toggle stays on: the next start goes over the queue again
      last_id = row.id;
      std::string path = get_mount_absolute_path(agent, row.directory_path, row.filename);
      if (matches_transcode_ignore_patterns(agent, nullptr, path).empty()) continue;
      agent_log().debug("File matched ignore transcode pattern. Remove from transcode queue: \"{}\"", path);
      // The status update needs the job id held by the row, so it is scheduled before the row is
      // deleted. Rows without a job id are deleted without an update.
      if (row.tarnel_job_id)
        schedule_job_status_update(row.directory_path, row.filename, row.tarnel_job_id->str(), "SKIPPED",
                                   "Matched updated transcode ignore patterns");
      db.atomic_delete_instance(row);
      ++removed;
      last_removed = path;
      auto now = std::chrono::steady_clock::now();
      // The clock is read after a removal, so a long run of rows that match nothing logs no
      // progress.
      if (now - last_report >= std::chrono::seconds(5)) {
        agent_log().info("Files removed from transcode queue(in progress): {}", removed);
        agent_log().info("Last file removed: {}", last_removed);
        last_report = now;
      }
    }
    // A short page is the last one, which saves a further query. When the row count is an exact
    // multiple of page_size, the empty page above ends the loop instead.
    if (static_cast<int>(page.size()) < page_size) break;
  }
  // Reached after a full pass only; an interrupt or an exception leaves the toggle on.
  agent.turn_off_toggle(REMOVE_IGNORED_FILES_FROM_TRANSCODE_QUEUE);
  agent_log().info("Files removed from transcode queue: {}", removed);
}

// True when files may have fallen out of the scan scope. Adding folders does not count: if the old
// list resolves to /a and the mounted folders are /a and /b, the result is false; if it resolves
// to /a and /b and just /a is mounted, it is true. An agent that may read outside its scan folders
// has no scope to leave.
bool scan_directories_changed(Agent& agent) {
  if (agent.allow_access_outside_scan_directories) return false;
  auto current = text_list_of(agent.storage_settings, "scan_directories");
  if (current.empty()) return false;
  if (!agent.storage_settings_field_value_changed(agent.local_storage_id, agent.storage_settings, "scan_directories"))
    return false;
  std::vector<std::string> old;
  if (auto previous = agent.get_local_storage_data(agent.local_storage_id); previous && previous->contains("settings"))
    old = text_list_of((*previous)["settings"], "scan_directories");
  const auto& mounted = agent.scan_directories();
  // Without a readable old list nothing proves that the scope merely grew, so the change counts as
  // a possible removal.
  if (!old.empty()) {
    auto old_existing = agent.get_scan_directories(old, true);
    bool all_present = std::all_of(old_existing.begin(), old_existing.end(), [&](const std::string& d) {
      return std::find(mounted.begin(), mounted.end(), d) != mounted.end();
    });
    if (all_present) {
      agent_log().debug("Scan directories were extended but all old directories are still present (old:{}, new:{})",
                  fmt::join(old, ", "), fmt::join(current, ", "));
      return false;
    }
  }
  agent_log().debug("Some directories could be removed from scan scope (old:{}, new:{})", fmt::join(old, ", "),
              fmt::join(current, ", "));
  return true;
}

// Sets the toggles under names built from the queue name, so a queue called "x" gets
// "x_queue_ignore_pattern_changed". The two reasons have separate toggles and both can be on at
// once.
void enable_missing_files_from_local_queues_removal(Agent& agent, bool ignore_pattern_updated,
                                                    bool scan_directories_changed) {
  if (!ignore_pattern_updated && !scan_directories_changed) return;
  agent_log().info("Refresh ingestion queue.");
  for (const auto& queue : local_queue_names()) {
    if (ignore_pattern_updated) agent.turn_on_toggle(queue + "_queue_ignore_pattern_changed");
    if (scan_directories_changed) agent.turn_on_toggle(queue + "_queue_scan_directories_changed");
  }
}

namespace {

// Whether the path left the scope; logs why.
bool left_scope(Agent& agent, const std::string& directory_path, const std::string& filename,
                bool ignore_pattern_updated, bool scan_directories_changed) {
  std::string path = get_mount_absolute_path(agent, directory_path, filename);
  bool out = false;
  if (ignore_pattern_updated && !matches_scan_ignore_patterns(agent, nullptr, path).empty()) {
    agent_log().info("File matched ignore scan pattern. Remove from local queues: \"{}\"", path);
    out = true;
  }
  // The folder test runs when the pattern test did not already exclude the path, so a file is
  // logged with one reason.
  if (!out && !agent.allow_access_outside_scan_directories && scan_directories_changed &&
      !inside_scan_directories(agent, path)) {
    agent_log().info("File does not belong to scan directories. Remove from local queues: \"{}\"", path);
    out = true;
  }
  return out;
}

// A file that has a cloud asset keeps its record and loses its ingest state; a file without one is
// deleted from the database.
void remove_record(Agent& agent, FileModel& file) {
  if (file.asset_id) {
    // An installed handler takes over the whole job, so the flags below are left to it.
    if (helper_seams().remove_file_from_ingestion_queue) {
      helper_seams().remove_file_from_ingestion_queue(agent, file, "File is missing");
      return;
    }
    // The cleared flags are saved before the related records go.
    file.transferring = false;
    file.transferring_agent_name.reset();
    file.growing = false;
    file.checksuming = false;
    db_files.atomic_save(file);
    delete_related_file_records(file.directory_path, file.filename, agent.mount_point, false, "File is missing");
  } else {
    delete_file_from_db(file.directory_path, file.filename, agent.mount_point, false, "File is missing");
  }
}

}  // namespace

// True means the record was handled by remove_record, which may also have changed file_model in
// memory.
bool remove_missing_file_from_local_queues(Agent& agent, FileModel& file_model, bool ignore_pattern_updated,
                                           bool scan_directories_changed) {
  if (!ignore_pattern_updated && !scan_directories_changed) return false;
  if (!left_scope(agent, file_model.directory_path, file_model.filename, ignore_pattern_updated,
                  scan_directories_changed))
    return false;
  remove_record(agent, file_model);
  return true;
}

// The checksum queue form of the same test. It returns true for a row out of scope even when no
// file record matches it, since the queue row alone may be what had to go.
bool remove_missing_file_from_local_queues(Agent& agent, const ChecksumQueueModel& row, bool ignore_pattern_updated,
                                           bool scan_directories_changed) {
  if (!ignore_pattern_updated && !scan_directories_changed) return false;
  if (!left_scope(agent, row.directory_path, row.filename, ignore_pattern_updated, scan_directories_changed))
    return false;
  auto file = db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                                               row.directory_path, row.filename, constants::FILE_TYPE_FILE);
  // The queue row is deleted first and apart from the file record, which may not exist.
  if (row.id) db.atomic_delete_instance(row);
  if (file) remove_record(agent, *file);
  return true;
}

// Returns the files still in scope, in their input order. A file is moved into the result after
// its test, so the test sees it intact.
std::vector<FileModel> remove_missing_files_from_local_queues(Agent& agent, std::vector<FileModel> files,
                                                              bool ignore_pattern_updated,
                                                              bool scan_directories_changed) {
  if (!ignore_pattern_updated && !scan_directories_changed) return files;
  std::vector<FileModel> kept;
  for (auto& file : files)
    if (!remove_missing_file_from_local_queues(agent, file, ignore_pattern_updated, scan_directories_changed))
      kept.push_back(std::move(file));
  return kept;
}

}  // namespace tsg::agent
