// The checksum thread of the file worker: the queue walk, the quiet-file
// gate, the calculations on the pool and their results.
#include "agents/file_worker/checksum_stornext.h"
#include "agents/file_worker/file_worker.h"

#include "agents/helpers.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "core/datetime.h"
#include "core/files.h"
#include "platform/http.h"
#include "db/progress_recorder.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace tsg::agent {

namespace {

constexpr auto QUEUE_LOG_INTERVAL = std::chrono::seconds(60);

// The NUL byte cannot occur in a path, so directory "a" with "b/c" and directory "a/b" with "c"
// get different keys.
std::string in_flight_key(const std::string& directory_path, const std::string& filename) {
  return directory_path + '\0' + filename;
}

std::string unsent_key(const ChecksumQueueModel& row) {
  return std::string(CHECKSUM_UNSENT_KEY_PREFIX) + row.full_path_from_storage_root();
}

// Has the form "checksum|size|date", where an unknown size or date leaves its place empty. Called
// with an empty checksum it gives just the "|size|date" tail that the gate compares.
std::string unsent_value(const std::string& checksum, const ChecksumQueueModel& row) {
  return fmt::format("{}|{}|{}", checksum, row.size ? std::to_string(*row.size) : std::string(),
                     row.modification_date ? format_datetime(*row.modification_date) : std::string());
}

// A cloud answer that will not change when asked again: a 4xx other than 408 and 429.
bool final_refusal(const APIException& e) {
  // Connection errors are tested before the status code, so they count as worth retrying whatever
  // code they carry. Of the plain answers 404 is final, while 429 and 503 are not.
  if (dynamic_cast<const APIConnectionError*>(&e)) return false;
  if (!e.status_code) return false;
  int s = *e.status_code;
  return s >= 400 && s < 500 && s != 408 && s != 429;
}
}  // namespace

// Looks up the file record and, when it is gone, deletes the queue row as a side effect. Callers
// therefore simply stop on an absent result. The id test skips the delete for a row that has no
// id.
std::optional<FileModel> get_filemodel_for_checksum(const ChecksumQueueModel& queued_row) {
  auto file = db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                                               queued_row.directory_path, queued_row.filename,
                                               std::string(constants::FILE_TYPE_FILE));
  if (file) return file;
  file_worker_log().info("{} does not exist in database, remove from checksum queue", queued_row.full_path_from_storage_root());
  if (queued_row.id) db.atomic_delete_instance(queued_row);
  return std::nullopt;
}

std::optional<DateTime> FileWorkerAgent::get_file_date_modified(const std::string& path) {
  try {
    auto stats = utils::get_file_stats(path, false, true, false, false, false);
    if (stats.m_time)
      if (auto* dt = std::get_if<DateTime>(&*stats.m_time)) return *dt;
    // Sends a missing or differently typed time through the same warning as a failed stat. The
    // gate takes an absent result as leave to skip the quiet-time test.
    throw std::runtime_error("no modification time");
  } catch (const std::exception& e) {
    file_worker_log().warning("{}:Failed to extract date modified: {}! Skip modification threshold check and continue file ingest!",
                  path, e.what());
    return std::nullopt;
  }
}

// --- the walk -----------------------------------------------------------------------------------

std::vector<ChecksumQueueModel> FileWorkerAgent::query_checksuming_files(const std::optional<WalkCursor>& after,
                                                                        int64_t page_size) {
  const TableInfo& t = ChecksumQueueModel::table();
  // The constant condition lets each optional filter be appended with AND, whichever of them
  // apply.
  std::string sql = "SELECT " + t.select_list + " FROM \"" + t.name + "\" WHERE 1";
  auto exclude = get_exclude_unmounted_scan_directories_expression();
  if (exclude) sql += " AND " + exclude->sql;
  // Keyset paging on the walk's own order, so that each row comes once.
  if (after) sql += " AND (\"priority\" < ? OR (\"priority\" = ? AND \"id\" > ?))";
  // The order must match the cursor condition above: after a row with priority 5 and id 40 come
  // ids above 40 at priority 5, then the lower priorities.
  sql += " ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?";
  auto st = db.connection().prepare(sql);
  // Values are bound in the order of their placeholders: the exclude parameters, the priority
  // twice, the id, then the limit. A new condition in the SQL needs its binding at the same place.
  int i = 0;
  if (exclude)
    for (const auto& p : exclude->params) st.bind(++i, p);
  if (after) {
    st.bind(++i, after->priority);
    st.bind(++i, after->priority);
    st.bind(++i, after->id);
  }
  st.bind(++i, page_size);
  std::vector<ChecksumQueueModel> rows;
  while (st.step()) {
    ChecksumQueueModel row;
    decode_row(st, row);
    rows.push_back(std::move(row));
  }
  return rows;
}

bool FileWorkerAgent::in_flight_has(const std::string& key) const {
  for (const auto& f : in_flight_)
    if (f.key == key) return true;
  return false;
}

// Alternates between filling the pool from the queue and collecting results, until a full walk
// starts nothing and nothing is in flight. Rows still waiting to become quiet stay in the table
// for a later call.
void FileWorkerAgent::calculate_files_checksum() {
  // Both toggles are read once, so the whole run applies the same removals and clears at the end
  // only those it acted on.
  const bool ignore_changed = toggle_is_on(CHECKSUM_QUEUE_IGNORE_PATTERN_CHANGED);
  const bool dirs_changed = toggle_is_on(CHECKSUM_QUEUE_SCAN_DIRECTORIES_CHANGED);
  // With 4 workers up to 8 calculations are in flight and pages hold 40 rows, which keeps work
  // ready for a worker that finishes between two passes.
  const size_t max_in_flight = static_cast<size_t>(checksum_max_workers) * 2;
  const int64_t page_size = static_cast<int64_t>(checksum_max_workers) * 10;
  if (!pool_) pool_ = std::make_unique<ChecksumPool>(checksum_max_workers);
  std::optional<std::chrono::steady_clock::time_point> last_queue_log;
  bool whole_walk = false;
  // Runs on each way out, returns and exceptions alike. Dropped calculations lose no work order,
  // since a queue row is deleted only when its result is handled or the file is given up.
  struct PoolGuard {
    FileWorkerAgent* self;
    ~PoolGuard() { self->shutdown_pool(); }
  } guard{this};

  for (;;) {
    if (is_idle_event.is_set()) {
      file_worker_log().info("calc-md5:Scanner idle, skip");
      return;
    }
    if (!logged_pool_size_ || *logged_pool_size_ != in_flight_.size()) {
      file_worker_log().info("Current checksum pool size: {}", in_flight_.size());
      logged_pool_size_ = in_flight_.size();
    }
    // A fresh walk from the head of the queue.
    std::optional<WalkCursor> cursor;
    bool walk_ended = false;
    // Compared after the walk to learn whether it started anything, even if those calculations
    // have already ended and left the in-flight list.
    const long submitted_before = submitted_;
    while (in_flight_.size() < max_in_flight) {
      if (is_idle_event.is_set()) {
        file_worker_log().info("calc-md5-2:Scanner idle, skip");
        return;
      }
      auto page = query_checksuming_files(cursor, page_size);
      if (page.empty()) {
        walk_ended = true;
        break;
      }
      // Taken before the rows are moved out of the page below, and advanced even if all of them
      // are removed, so the walk cannot repeat a page.
      cursor = WalkCursor{page.back().priority, page.back().id};
      std::vector<ChecksumQueueModel> rows;
      for (auto& row : page) {
        // The scope check covers the whole page before any calculation starts, so it also reaches
        // rows that the in-flight limit then leaves for another walk.
        if ((ignore_changed || dirs_changed) &&
            remove_missing_file_from_local_queues(*this, row, ignore_changed, dirs_changed))
          continue;
        rows.push_back(std::move(row));
      }
      for (auto& row : rows) {
        // The remaining rows of the page are not lost: the next pass starts again from the head of
        // the queue and meets them there.
        if (in_flight_.size() >= max_in_flight) break;
        // A row stays in the table while its file is being calculated, so each new walk sees it
        // again and must pass over it.
        if (in_flight_has(in_flight_key(row.directory_path, row.filename))) continue;
        put_file_in_checksum_calculation_worker_queue(row);
      }
    }
    // Stays true once any walk of this run has reached the end of the queue, even if later walks
    // stop early at the in-flight limit.
    if (walk_ended) whole_walk = true;

    auto steady_now = std::chrono::steady_clock::now();
    if (!last_queue_log || steady_now - *last_queue_log >= QUEUE_LOG_INTERVAL) {
      auto size = db.query_int("SELECT COUNT(*) FROM \"" + ChecksumQueueModel::table().name + "\"").value_or(0);
      if (size > 0) {
        // The time is noted only for a non-empty queue, so after an empty count the next pass
        // counts again without waiting out the interval.
        last_queue_log = steady_now;
        auto head = query_checksuming_files(std::nullopt, 100);
        std::vector<std::string> names;
        for (const auto& r : head) names.push_back(r.full_path_from_storage_root());
        file_worker_log().info("Checksum queue size: {}; first rows: {}", size, fmt::join(names, ", "));
      }
    }

    handle_checksum_result();
    // Leave when nothing is in flight and this walk found nothing to start;
    // calculations that all ended within the walk are followed by another.
    if (in_flight_.empty()) {
      // If the walk started something that has already ended, or stopped before the end of the
      // queue, another walk follows at once without the pause below.
      if (walk_ended && submitted_ == submitted_before) break;
      continue;
    }
    // The pause keeps the loop from polling the futures without rest. Waiting on the stop event
    // lets a stop request cut it short; checksum_sleeper, when set, replaces that wait.
    if (checksum_sleeper)
      checksum_sleeper(1);
    else
      main_threading_stop_event.wait(1);
    if (stop_requested()) throw StopAgent("file_worker");
  }
  // Only a run that saw the whole queue clears the scope-change toggles.
  if (whole_walk) {
    if (ignore_changed) turn_off_toggle(CHECKSUM_QUEUE_IGNORE_PATTERN_CHANGED);
    if (dirs_changed) turn_off_toggle(CHECKSUM_QUEUE_SCAN_DIRECTORIES_CHANGED);
  }
}

void FileWorkerAgent::shutdown_pool() {
  // The threads are joined before the in-flight list is cleared, because running calculations use
  // this object. This may take as long as the running calculations need to end.
  if (pool_) pool_->shutdown();
  pool_.reset();
  in_flight_.clear();
}

// Waits for all calculations in flight and then stores their results. The results are not stored
// when the agent is idle, and a stop request raises StopAgent instead.
void FileWorkerAgent::finish_calculations() {
  for (auto& f : in_flight_)
    if (f.result.valid()) f.result.wait();
  handle_checksum_result();
}

// --- the gate -----------------------------------------------------------------------------------

void FileWorkerAgent::remove_empty_file(FileModel& file, ChecksumQueueModel& row, const std::string& full_path) {
  file_worker_log().info("File is empty {}. Skip ingest.", full_path);
  if (row.id) db.atomic_delete_instance(row);
  // An installed helper takes over the removal completely; otherwise the related records are
  // deleted directly with the same reason text.
  if (helper_seams().remove_file_from_ingestion_queue) {
    helper_seams().remove_file_from_ingestion_queue(*this, file, "File is empty");
  } else {
    delete_related_file_records(file.directory_path, file.filename, mount_point, false, std::string("File is empty"));
  }
}

// Decides whether a queued file is at rest and may be read. The file must keep its recorded size,
// not be growing, and have gone unchanged for the threshold time; otherwise the row is updated
// with what was seen and a later pass decides.
void FileWorkerAgent::put_file_in_checksum_calculation_worker_queue(ChecksumQueueModel& row) {
  if (stop_requested()) throw StopAgent("file_worker");
  if (is_idle_event.is_set()) return;
  // Finished results are stored first, which frees places and may delete queue rows, so the row is
  // read again afterwards.
  if (!in_flight_.empty()) handle_checksum_result();

  // The row as it stands now: a page read earlier may hold rows finished since.
  if (row.id) {
    auto fresh = db.get_by_id<ChecksumQueueModel>(row.id);
    if (!fresh) return;
    row = std::move(*fresh);
  }
  auto file = get_filemodel_for_checksum(row);
  if (!file) return;
  const std::string full_path = utils::get_absolute_path(mount_point, row.directory_path, row.filename);

  // The first filespace that contains the path and can answer decides. No answer or "not finished"
  // leads to the ordinary size and time tests.
  std::optional<bool> lucidlink_finished;
  for (const auto& fs : lucidlink_filespaces_) {
    if (fs.upload_finished && utils::inside_directory_list(full_path, {fs.mount_point}, true)) {
      lucidlink_finished = fs.upload_finished(full_path);
      break;
    }
  }

  const DateTime now_time = now();
  bool dates_set = false;
  // A missing date is filled with the current time, so the quiet period starts now and the later
  // comparisons have a value to read.
  if (!row.modification_date_update_time) {
    file_worker_log().warning("Modification date update time is empty.");
    row.modification_date_update_time = now_time;
    dates_set = true;
  }
  if (!row.modification_date) {
    file_worker_log().warning("Modification date update time is empty.");
    row.modification_date = now_time;
    dates_set = true;
  }
  if (dates_set) db.atomic_save(row);

  const auto threshold = file->subtitle ? subtitles_growing_timedelta : growing_files_timedelta;
  // Changes must be older than this moment: at 12:00:00 with a threshold of 30 seconds the limit
  // is 11:59:30.
  const DateTime quiet_limit = now_time - std::chrono::duration_cast<std::chrono::microseconds>(threshold);

  long long size = 0;
  try {
    size = utils::get_file_stats(full_path, true).size.value_or(0);
  } catch (const SkipFileError& e) {
    // A file that cannot be read because its scan directory is not mounted keeps its row, so it is
    // taken up again after the mount returns. In other cases the row is deleted.
    if (belongs_to_unmounted_scan_directory(full_path)) return;
    file_worker_log().warning("{}:remove from checksum queue:{}", e.what(), full_path);
    db.atomic_delete_instance(row);
    if (progress_recorder && progress_recorder->type == "scanner" && progress_recorder->confirm_file_stuck_in_loop(*file)) {
      file_worker_log().warning("{}:File raises errors on ingest and stuck in a loop. Removed from ingest queue for 24h", full_path);
    } else {
      utils::FileProgressRecorder scanner_journal("scanner");
      if (scanner_journal.confirm_file_stuck_in_loop(*file))
        file_worker_log().warning("{}:File raises errors on ingest and stuck in a loop. Removed from ingest queue for 24h",
                      full_path);
    }
    return;
  }
  const std::optional<DateTime> mtime = get_file_date_modified(full_path);
  // A row without a size adopts the one on disk and can pass the equality test at once. An empty
  // file is not adopted here: it goes through the last branch first and is removed as empty on a
  // later pass at the earliest.
  if (!row.size && size != 0) row.size = size;

  // A finished upload skips the growth and quiet-time tests. The size is saved before the
  // calculation because the in-flight entry takes a copy of the row.
  if (lucidlink_finished.value_or(false)) {
    row.size = size;
    db.atomic_save(row);
    if (size == 0)
      remove_empty_file(*file, row, full_path);
    else
      calculate_files_checksum_main(row, full_path);
    return;
  }

  const bool growing = utils::file_is_growing__win(full_path).value_or(false);
  if (row.size && *row.size == size && !growing) {
    // Say 10:00 is recorded and the disk shows 10:05 at 10:06: the update time becomes 10:06 and
    // the recorded date 10:05. The next pass sees equal dates and measures the quiet period from
    // 10:06.
    const bool newer = mtime && row.modification_date && *mtime > *row.modification_date;
    if (newer) {
      row.modification_date_update_time = now_time;
      file_worker_log().info("Checksum calculation waiting for modification threshold check \"{}\"", full_path);
    } else if (!mtime || *row.modification_date_update_time < quiet_limit) {
      if (size == 0) {
        remove_empty_file(*file, row, full_path);
        // Returning here skips the save at the end, which would otherwise act on a row that has
        // just been deleted.
        return;
      }
      file_worker_log().info("Calculate checksum for {}", full_path);
      // A checksum stored for this very size and time but not yet taken by the
      // cloud is sent again without reading the file.
      std::optional<std::string> known;
      if (auto unsent = get_cache_value(unsent_key(row))) {
        // The text from the first bar on must equal the tail for this row: "ab12|100|D" gives
        // "ab12" only if the row still has size 100 and date D. A changed file fails the match and
        // is read again.
        auto bar = unsent->find('|');
        if (bar != std::string::npos && unsent->substr(bar) == unsent_value("", row)) known = unsent->substr(0, bar);
      }
      calculate_files_checksum_main(row, full_path, known);
    } else {
      file_worker_log().info("Checksum calculation waiting for modification threshold check \"{}\"", full_path);
    }
    // Stored only after the comparison and the log above, so the same modification does not
    // restart the wait on the next pass.
    if (newer) row.modification_date = *mtime;
    db.atomic_save(row);
  } else {
    // A file seen at 100 bytes and now at 150 is recorded with 150; it must show 150 again on a
    // later pass before it can go on.
    row.size = size;
    db.atomic_save(row);
    file_worker_log().info("Wait for file to stop growing \"{}\"", full_path);
  }
}

void FileWorkerAgent::calculate_files_checksum_main(const ChecksumQueueModel& row, const std::string& full_path,
                                                    const std::optional<std::string>& known_checksum) {
  if (stop_requested()) throw StopAgent("file_worker");
  if (is_idle_event.is_set()) return;
  if (!pool_) pool_ = std::make_unique<ChecksumPool>(checksum_max_workers);
  InFlight entry;
  // The copy fixes the size and dates that the gate approved, and the result is later stored with
  // these values.
  entry.row = row;
  entry.key = in_flight_key(row.directory_path, row.filename);
  if (known_checksum) {
    // A known checksum becomes an already fulfilled future, so it takes the same path through
    // result handling without using a worker.
    std::promise<ChecksumResult> done;
    done.set_value(ChecksumResult{full_path, known_checksum});
    entry.result = done.get_future();
  } else {
    // The path is captured by value because the calculation outlives this call. The stop callback
    // lets a long read end early.
    entry.result = pool_->submit([this, full_path] { return get_file_checksum(full_path, [this] { return stop_requested(); }); });
  }
  in_flight_.push_back(std::move(entry));
  ++submitted_;
}

// --- one calculation ------------------------------------------------------------------------------

ChecksumResult FileWorkerAgent::get_file_checksum(const std::string& path, const std::function<bool()>& stopped) {
  // Runs on a pool thread. StorNext is asked first and the file is read only when it gave no
  // checksum; an exception from StorNext ends the calculation without that fallback.
  ChecksumResult result{path, std::nullopt};
  if (config->stornext_url && !config->stornext_url->empty()) {
    if (auto info = get_stornext_file_info(path, *config, stornext_timeout_seconds); info && info->checksum) {
      result.checksum = info->checksum;
      return result;
    }
  }
  // With data reading turned off the result carries no checksum, but it is still a normal result
  // and not an error.
  if (!config->no_data_read_during_scan) {
    // A stop during the read is raised as StopAgent, travels through the future and is rethrown by
    // handle_checksum_result.
    result.checksum = utils::calc_hash_md5(path, stopped, [](const std::string& text) { throw StopAgent(text); });
    if (file_worker_seams().fill_mediainfo_cache) {
      // A failure to read metadata is only logged, so the checksum already calculated is kept.
      try {
        file_worker_seams().fill_mediainfo_cache(*this, path);
      } catch (const std::exception& e) {
        file_worker_log().warning("{}:metadata reading failed: {}", path, e.what());
      }
    }
  }
  return result;
}

// --- results ----------------------------------------------------------------------------------------

void FileWorkerAgent::handle_checksum_result() {
  if (stop_requested()) throw StopAgent("file_worker");
  if (is_idle_event.is_set()) return;
  // The index moves on only past unfinished entries; erasing an entry brings the next one to the
  // same index.
  for (size_t i = 0; i < in_flight_.size();) {
    if (in_flight_[i].result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ++i;
      continue;
    }
    // The entry leaves the list before its result is read, so an exception further down cannot
    // leave a used-up future behind for the next call.
    InFlight done = std::move(in_flight_[i]);
    in_flight_.erase(in_flight_.begin() + static_cast<std::ptrdiff_t>(i));
    ChecksumQueueModel& row = done.row;

    auto file = get_filemodel_for_checksum(row);
    if (!file) continue;
    ChecksumResult result;
    try {
      result = done.result.get();
    } catch (const StopAgent&) {
      // The queue row is left in place, so the file is calculated again after a restart.
      throw;
    } catch (const std::exception& e) {
      file_worker_log().error("{}, failed to get checksum for \"{}\"", e.what(), row.full_path_from_storage_root());
      // A failed calculation gives the file up: its transfer marks are cleared, its queue row is
      // deleted, and it is not retried from this queue.
      file->transferring = false;
      file->transferring_agent_name = std::string();
      db_files.atomic_save(*file);
      db.atomic_delete_instance(row);
      continue;
    }
    file_worker_log().info("Set checksum {} for {}", result.checksum.value_or(""), result.path);
    file->checksum = result.checksum;
    // Size and dates come from the queue row, so the record describes the file as the gate judged
    // it, together with the checksum.
    if (row.size) file->size = row.size;
    if (row.modification_date) file->modification_date = *row.modification_date;
    if (row.modification_date_update_time) file->modification_date_update_time = *row.modification_date_update_time;
    file->ingest_priority = row.priority ? row.priority : 5;
    db_files.atomic_save(*file);

    // A file lacking either cloud id has nothing to update there, so it just leaves the queue. If
    // send_checksum throws, the row stays and the aggregate update below is not reached.
    if (file->asset_id && !file->asset_id->empty() && file->local_file_id && !file->local_file_id->empty()) {
      send_checksum(*file, row);
    } else {
      db.atomic_delete_instance(row);
    }
    if (file->transferring_agent_name && *file->transferring_agent_name == "file_set_downloader")
      update_aggregated_files_without_checksum(*file);
  }
}

void FileWorkerAgent::send_checksum(FileModel& file, const ChecksumQueueModel& row) {
  if (!API) throw AgentException("file worker without cloud client");
  const std::string key = unsent_key(row);
  // Stored before the request, so that after a failed send or a kill the next pass can send the
  // checksum again without reading the file.
  if (file.checksum) add_cache_value(key, unsent_value(*file.checksum, row));
  nlohmann::json body = {{"size", file.size ? nlohmann::json(*file.size) : nlohmann::json(nullptr)},
                         {"checksum", file.checksum ? nlohmann::json(*file.checksum) : nlohmann::json(nullptr)},
                         {"file_date_modified", utils::isoformat(file.modification_date)}};
  try {
    API->update_file(file.asset_id->str(), file.local_file_id->str(), {{"file", file.full_path()}}, body);
  } catch (const APIException& e) {
    // Retryable errors are rethrown with both the row and the cached checksum kept. A final
    // refusal falls through to the cleanup below, since sending the same data again would not
    // help.
    if (!final_refusal(e)) {
      file_worker_log().warning("Checksum of \"{}\" not sent, kept for the next pass: {}", file.full_path(), e.what());
      throw;
    }
    file_worker_log().error("Checksum of \"{}\" refused by the cloud: {}", file.full_path(), e.what());
  }
  // The row goes before the cached value: a kill between the two leaves a spare cache entry, not a
  // queued file that must be read again.
  db.atomic_delete_instance(row);
  delete_cache_value(key);
}

// Passes the checksum on to files in the other file sets of the same format that have the same
// size and no checksum yet. Equal size is the only test of likeness made here.
void FileWorkerAgent::update_aggregated_files_without_checksum(FileModel& row) {
  if (row.size && row.checksum && !row.checksum->empty() && row.asset_id && row.format_id && row.local_file_set_id &&
      API) {
    const std::string asset_id = row.asset_id->str();
    const std::string format_id = row.format_id->str();
    try {
      nlohmann::json file_sets = API->get_file_sets_for_format(asset_id, format_id);
      for (const auto& fs : file_sets) {
        const std::string fs_id = utils::text_field(fs, "id");
        if (fs_id.empty() || Uuid::parse(fs_id) == row.local_file_set_id) continue;
        nlohmann::json files = API->get_files_for_file_set(asset_id, fs_id);
        for (const auto& f : files) {
          const std::string file_id = utils::text_field(f, "id");
          if (file_id.empty() || (row.local_file_id && Uuid::parse(file_id) == row.local_file_id)) continue;
          // The path falls back to the name and then to the id, so the request and the log have
          // something to show.
          const std::string path = utils::text_field(f, "path", utils::text_field(f, "name", file_id));
          try {
            bool has_checksum = f.contains("checksum") && f["checksum"].is_string() &&
                                !f["checksum"].get<std::string>().empty();
            // A size that is missing or not an integer counts as different, so such a file is left
            // alone.
            bool same_size = f.contains("size") && f["size"].is_number_integer() && f["size"].get<int64_t>() == *row.size;
            if (!same_size) {
              file_worker_log().info("{}/{}/{}: asset/fileset/file has different size compared to downloaded file {}", asset_id,
                         fs_id, file_id, row.full_path());
              continue;
            }
            if (has_checksum) continue;
            API->update_file(asset_id, file_id, {{"file", path}}, {{"checksum", *row.checksum}});
          } catch (const APIException& e) {
            file_worker_log().warning("{}:{}:{}: failed to set the checksum: {}", asset_id, format_id, path, e.what());
          }
        }
      }
    } catch (const APIException& e) {
      file_worker_log().warning("{}:{}:{}: failed to set the checksum of identical files: {}", asset_id, format_id, row.full_path(),
                    e.what());
    }
  }
  // Done even when the conditions above do not hold or the cloud calls fail with an APIException,
  // so the file does not stay assigned to the downloader.
  row.transferring_agent_name = std::string();
  db_files.atomic_save(row);
}

}  // namespace tsg::agent
