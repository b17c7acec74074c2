// The growing walk of the file monitor: which growing files stopped changing.
//
// Order: first the files whose closing the journal still holds as started
// (a crash or a stop cut it short) and the faulty files it re-admits, then
// the growing rows by ingest priority (highest first) and id. Pages continue
// after the (priority, id) of the last row read, in the walk's own order, so
// every growing row is examined once per walk even when rows of several
// priorities interleave by id.
#include "agents/file_monitor/file_monitor.h"

#include "agents/file_worker/checksum_queue.h"
#include "agents/helpers.h"
#include "agents/lucidlink_instances.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/datetime.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "db/progress_recorder.h"

#include <cmath>

namespace tsg::agent {

namespace {


// Rounds to the nearest microsecond, since a double often falls just short of the exact value:
// 1.9999 microseconds becomes 2, where truncation would give 1.
DateTime from_epoch_seconds(double seconds) {
  return DateTime(std::chrono::microseconds(std::llround(seconds * 1e6)));
}

}  // namespace

// Reads nothing yet; the toggles and the journal are loaded by the first next(). last_id limits
// only the paged rows, not the files taken from the journal.
GrowingFilesWalk::GrowingFilesWalk(FileMonitorAgent& agent, int64_t last_id) : agent_(agent), last_id_(last_id) {}

std::optional<FileModel> GrowingFilesWalk::next() {
  if (ended_) return std::nullopt;
  if (!started_) {
    started_ = true;
    // Both toggles are read once, so every row of this walk is judged by the same settings.
    ignore_pattern_changed_ = agent_.toggle_is_on(GROWING_QUEUE_IGNORE_PATTERN_CHANGED);
    scan_directories_changed_ = agent_.toggle_is_on(GROWING_QUEUE_SCAN_DIRECTORIES_CHANGED);
    // The faulty list is updated first so that files it re-admits can appear among those in
    // progress.
    agent_.progress_recorder->update_faulty_file_list(agent_.enable_checksum_calculation);
    in_progress_ = agent_.progress_recorder->files_in_progress(agent_.enable_checksum_calculation);
  }
  while (in_progress_index_ < in_progress_.size()) {
    FileModel& file = in_progress_[in_progress_index_++];
    // Remembering the id drops duplicates here and keeps the paged part from handing the same file
    // out again. These files are returned without being examined, as their closing had already
    // begun.
    if (!yielded_ids_.insert(file.id).second) continue;
    return file;
  }
  for (;;) {
    if (page_index_ >= page_.size() && !read_page()) {
      finish();
      return std::nullopt;
    }
    FileModel& file = page_[page_index_++];
    if (agent_.stop_requested()) throw StopAgent(constants::AGENT_NAME_FILE_MONITOR);
    // Going idle ends the walk without finish(), as the StopAgent above does, so the toggles stay
    // on and the next walk applies them again.
    if (agent_.is_idle_event.is_set()) {
      ended_ = true;
      return std::nullopt;
    }
    if (yielded_ids_.count(file.id)) continue;
    if (examine(file) == Decision::closed) return file;
  }
}

// Continues by key rather than by offset, because examining rows takes some out of the growing set
// and an offset would then skip others. After a last row of priority 5 and id 40, the next page
// holds priority 5 with ids above 40, then lower priorities with any id.
bool GrowingFilesWalk::read_page() {
  std::string sql = "SELECT " + FileModel::table().select_list + " FROM \"" + FileModel::table().name +
                    "\" WHERE \"growing\" = 1 AND \"transferring\" = 0 AND \"file_type\" = ? AND "
                    "\"ingest_revoked\" = 0 AND \"id\" > ?";
  if (cursor_) sql += " AND (\"ingest_priority\" < ? OR (\"ingest_priority\" = ? AND \"id\" > ?))";
  auto excluded = agent_.get_exclude_unmounted_scan_directories_expression();
  if (excluded) sql += " AND " + excluded->sql;
  sql += " ORDER BY \"ingest_priority\" DESC, \"id\" ASC LIMIT ?";
  auto st = db_files.connection().prepare(sql);
  // The binds must follow the order of the placeholders: file type, last id, the three cursor
  // values, the excluded directories' parameters, then the limit.
  int index = 0;
  st.bind(++index, constants::FILE_TYPE_FILE);
  st.bind(++index, last_id_);
  if (cursor_) {
    st.bind(++index, cursor_->first);
    st.bind(++index, cursor_->first);
    st.bind(++index, cursor_->second);
  }
  if (excluded)
    for (const auto& p : excluded->params) st.bind(++index, p);
  st.bind(++index, GROWING_FILES_PAGE_SIZE);
  page_.clear();
  page_index_ = 0;
  while (st.step()) {
    page_.emplace_back();
    decode_row(st, page_.back());
  }
  // Only an empty page ends the walk. A short one is followed by another query, which can pick up
  // rows added behind the cursor position in the meantime.
  if (page_.empty()) return false;
  cursor_ = std::make_pair(page_.back().ingest_priority, page_.back().id);
  return true;
}

// Reached only when the pages run out, so the toggles are turned off only after a walk that got
// through all its pages.
void GrowingFilesWalk::finish() {
  ended_ = true;
  agent_.turn_off_toggle(GROWING_QUEUE_IGNORE_PATTERN_CHANGED);
  agent_.turn_off_toggle(GROWING_QUEUE_SCAN_DIRECTORIES_CHANGED);
  if (counters_.changed_size || counters_.changed_modification_date || counters_.waiting_for_threshold) {
    agent_file_monitor_log().info("Growing files (file size changed): {}", counters_.changed_size);
    agent_file_monitor_log().info("Growing files (modified date changed): {}", counters_.changed_modification_date);
    agent_file_monitor_log().info("Growing files (waiting for ingest threshold): {}", counters_.waiting_for_threshold);
  }
}

// Judges one row, cheapest reasons first: toggles and journals, then size, then modification time
// and quiet time. Both next and skip make the walk move on; only closed hands the file out.
GrowingFilesWalk::Decision GrowingFilesWalk::examine(FileModel& file) {
  FileMonitorAgent& agent = agent_;
  const std::string path = file.full_path();
  const std::string absolute = get_mount_absolute_path(agent, file.directory_path, file.filename);
  // Clearing the flag takes the row out of the page query, so later walks no longer see it.
  auto leave_growing = [&] {
    file.growing = false;
    db_files.atomic_save(file);
    return Decision::next;
  };

  if ((ignore_pattern_changed_ || scan_directories_changed_) &&
      remove_missing_file_from_local_queues(agent, file, ignore_pattern_changed_, scan_directories_changed_))
    return Decision::next;
  // Still being ingested.
  if (agent.scanner_progress_recorder->any_record_exists(file)) return Decision::skip;
  if (agent.progress_recorder->is_faulty_file(file)) {
    agent_file_monitor_log().info("File reached scanner retry limit \"{}\", removed from growing.", path);
    // The row leaves the growing set before its journal records go, so an interruption between the
    // two cannot bring the file back as a fresh one.
    leave_growing();
    agent.progress_recorder->delete_entity_records(file);
    return Decision::next;
  }

  // Three answers matter below: true keeps the file growing, false closes it without a quiet time,
  // and absent leaves the decision to the modification time.
  std::optional<bool> lucidlink_uploading;
  if (agent.lucidlink_enabled) {
    for (const auto& client : agent.lucidlink_instances) {
      const std::string mount = client->mount_point.value_or("");
      if (!mount.empty() && utils::inside_directory_list(absolute, {mount}, true)) {
        if (file_monitor_seams().lucidlink_file_is_uploading)
          lucidlink_uploading = file_monitor_seams().lucidlink_file_is_uploading(*client, absolute);
        // The first instance whose mount holds the path decides, even when it gives no answer.
        break;
      }
    }
  }

  long long size = 0;
  try {
    size = utils::get_file_stats(absolute).size.value_or(0);
  } catch (const MissingFileError&) {
    agent_file_monitor_log().info("File not found {}, removed from growing.", path);
    return leave_growing();
  } catch (const SkipFileError& e) {
    agent_file_monitor_log().warning("{}:Skip growing file check: {}", path, e.what());
    // Nothing is saved, so the row stays growing and a later walk tries again, unlike a missing
    // file.
    return Decision::skip;
  }

  const DateTime now = agent.now();
  // A row without a size counts as changed, so a file needs at least two looks before it can close
  // this way.
  if (!file.size || *file.size != size) {
    file.size = size;
    file.modification_date = now;
    db_files.atomic_save(file);
    ++counters_.changed_size;
    agent.update_growing_local_file(
        file, {{"file_date_modified", utils::isoformat(file.modification_date)}, {"size", size}, {"status", "GROWING"}});
    return Decision::next;
  }
  // Checked after the size, so growth is still recorded while LucidLink is uploading.
  if (lucidlink_uploading == true) return Decision::skip;

  DateTime modified{};
  // Any failure in this step, the SkipFileError thrown here included, takes the file out of
  // growing, whereas the size check above keeps a skipped file.
  try {
    auto stats = utils::get_file_stats(absolute, false, true);
    if (!stats.m_time || !std::holds_alternative<DateTime>(*stats.m_time))
      throw SkipFileError("modification time unreadable");
    modified = std::get<DateTime>(*stats.m_time);
    file.creation_date = from_epoch_seconds(utils::get_creation_time(absolute));
  } catch (const std::exception& e) {
    agent_file_monitor_log().error("{}, removed from growing \"{}\".", e.what(), path);
    return leave_growing();
  }

  std::optional<std::string> cloud_date_modified;
  // Only a later time counts as a change; a file carrying an older date keeps the stored one. The
  // optional also serves below as the mark that the time moved.
  if (modified > file.modification_date) {
    file.modification_date = modified;
    cloud_date_modified = utils::isoformat(modified);
  }
  const auto threshold = file.subtitle ? agent.subtitles_growing_timedelta : agent.growing_files_timedelta;
  // With a threshold of 60 seconds at 12:00:00 the limit is 11:59:00: a last change seen at
  // 11:58:59 closes the file, one at exactly 11:59:00 still waits.
  const DateTime quiet_limit = now - std::chrono::duration_cast<std::chrono::microseconds>(threshold);

  bool closed = false;
  if (lucidlink_uploading == false) {
    closed = true;
  } else if (cloud_date_modified) {
    // The quiet time restarts from the moment the change was seen, not from the file's own
    // timestamp.
    file.modification_date_update_time = now;
    ++counters_.changed_modification_date;
  } else if (file.modification_date_update_time < quiet_limit &&
             !(file_monitor_seams().file_is_growing_share_mode &&
               file_monitor_seams().file_is_growing_share_mode(absolute))) {
    closed = true;
  } else {
    ++counters_.waiting_for_threshold;
  }

  if (closed && (!file.checksum || file.checksum->empty())) {
    if (agent.enable_checksum_calculation) {
      agent_file_monitor_log().info("Calculate checksum for closed file \"{}\".", path);
      // Saved before scheduling, so the new dates are already stored when the checksum work
      // begins.
      db_files.atomic_save(file);
      schedule_checksum_calculation({file});
    } else {
      agent_file_monitor_log().info("Checksum calculation is turned off \"{}\"", path);
    }
  }
  // The row is saved (and the cloud told of a newer modification time)
  // before the walk goes on, also for a file handed out as closed.
  db_files.atomic_save(file);
  if (cloud_date_modified) agent.update_growing_local_file(file, {{"file_date_modified", *cloud_date_modified}});
  // A closed file still has growing set here, so if its closing never runs, the next walk finds it
  // again.
  return closed ? Decision::closed : Decision::next;
}

// A row not yet linked to an asset and a local cloud file is passed over silently. The ids are
// checked before the client, so such a row does not need one.
void FileMonitorAgent::update_growing_local_file(const FileModel& file, const nlohmann::json& fields) {
  if (!file.asset_id || file.asset_id->empty() || !file.local_file_id || file.local_file_id->empty()) return;
  if (!API) throw AgentException("file_monitor: no cloud client");
  API->update_file(file.asset_id->str(), file.local_file_id->str(), {{"file_name", file.filename}}, fields);
}

}  // namespace tsg::agent
