// The closed-file validation of the missing-files worker: every closed row is
// re-checked on disk, changes go to the cloud, and rows not yet validated get
// their cloud records confirmed on a pool of one thread.
#include "agents/missing_files/worker.h"

#include "agents/file_monitor/auto_version.h"
#include "agents/file_worker/checksum_queue.h"
#include "agents/helpers.h"
#include "agents/records.h"
#include "agents/scanner/scanner.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/asset.h"
#include "cloud/tarnel_api.h"
#include "core/datetime.h"
#include "core/files.h"
#include "db/progress_recorder.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace tsg::agent {

namespace {

// Runs a validation pass: handle_old_files walks the rows through get_old_files and compares files
// on disk with their rows in is_old_file_missing. The comparison stays on the calling thread,
// while cloud confirmations are handed to the pool as row copies, so a slow cloud holds up the
// walk only when the pending queue is full. The stop and idle events end the walk early, yet
// confirmations already queued still run unless one fails. An error ends the pass and is logged by
// validate_old_files_target, which then rests.
constexpr int64_t OLD_FILES_PAGE = 100;
constexpr std::size_t OLD_FILES_PENDING_LIMIT = 100;
constexpr std::size_t OLD_FILES_REPORT_LIMIT = 500;

// One thread that runs the cloud-record validations in order. The first
// error is kept; later submissions are refused and wait() throws it.
class OldFilesValidationPool {
 public:
  explicit OldFilesValidationPool(std::function<void(FileModel&)> run) : run_(std::move(run)) {
    thread_ = std::thread([this] { loop(); });
  }
  // Closing does not discard work: without an error the loop first runs what is still pending, so
  // the join can take as long as those validations.
  ~OldFilesValidationPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // False once a validation failed (the pass ends).
  bool submit(FileModel row) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Blocks the walk while 100 rows are pending, which bounds memory; an error also wakes it,
    // since the loop then takes no more rows and space would never come.
    cv_.wait(lock, [this] { return pending_.size() < OLD_FILES_PENDING_LIMIT || error_; });
    if (error_) return false;
    pending_.push_back(std::move(row));
    cv_.notify_all();
    return true;
  }

  // Waits until everything submitted ran; rethrows the first error.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough, because the last row is popped before it runs; busy_ covers
    // that gap.
    cv_.wait(lock, [this] { return (pending_.empty() && !busy_) || error_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // After an error the thread sleeps here until the destructor closes the pool, and the
      // pending rows are left unrun.
      cv_.wait(lock, [this] { return closing_ || (!pending_.empty() && !error_); });
      if (pending_.empty() || error_) return;
      FileModel row = std::move(pending_.front());
      pending_.pop_front();
      busy_ = true;
      // The validation runs unlocked, so the walk can submit further rows meanwhile.
      lock.unlock();
      std::exception_ptr failure;
      try {
        run_(row);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      busy_ = false;
      if (failure && !error_) error_ = failure;
      // Submitters, wait() and the loop share one condition variable, so all are woken; waking a
      // single one could pick a thread whose condition is still false.
      cv_.notify_all();
    }
  }

  std::function<void(FileModel&)> run_;
  // Guards pending_, busy_, closing_ and error_, which both threads use.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<FileModel> pending_;
  bool busy_ = false;
  bool closing_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

void old_files_report_missing(const std::vector<FileModel>& missing) {
  if (missing.empty()) return;
  std::vector<std::string> paths;
  // Only the listed paths are capped; the logged total still counts the whole vector.
  for (std::size_t i = 0; i < missing.size() && i < OLD_FILES_REPORT_LIMIT; ++i)
    paths.push_back(missing[i].full_path_from_storage_root());
  scanner_log().info("Missing files found by closed files validation ({} in total): {}", missing.size(),
                     fmt::join(paths, ", "));
}

std::string old_files_size_text(const std::optional<int64_t>& size) {
  return size ? std::to_string(*size) : std::string("None");
}

}  // namespace

// ---- validation thread -----------------------------------------------------------------------

void MissingFilesWorker::validate_old_files_target() {
  try {
    auto missing = handle_old_files();
    old_files_report_missing(missing);
  } catch (const StopAgent&) {
  } catch (const std::exception& e) {
    scanner_log().error("closed files validation failed: {}", e.what());
  }
  // The rest is taken in steps of one second, also after a failed pass, so a stop or idle event is
  // noticed between steps.
  for (int i = 0; i < validation_rest_seconds; ++i) {
    if (agent.main_threading_stop_event.is_set()) {
      scanner_log().debug("handler:Exit");
      return;
    }
    if (agent.is_idle_event.is_set()) {
      scanner_log().debug("handler:Scanner stopped");
      return;
    }
    if (validation_pause)
      validation_pause(1);
    else
      agent.main_threading_stop_event.wait(1);
  }
}

// Pages by id instead of by offset, so rows that visit changes or deletes do not shift the next
// page. If a full page ends at id 340, the next query asks for ids above 340. The walk ends when
// visit returns false, a page has fewer than 100 rows, or nothing is mounted.
void MissingFilesWorker::get_old_files(const std::function<bool(FileModel& row)>& visit, bool enable_checksum_calc) {
  int64_t last_id = 0;
  while (true) {
    // Read again for each page, so a folder mounted or unmounted during a long walk counts from
    // the next page on.
    auto mounted = mounted_directories_snapshot();
    if (mounted.empty()) return;
    std::string sql = "WHERE \"growing\" = 0 AND \"transferring\" = 0 AND \"id\" > ?";
    std::vector<std::string> params;
    std::vector<std::string> parts;
    bool whole_mount = false;
    for (const auto& d : mounted) {
      std::string rel = utils::get_relpath(d, agent.mount_point);
      if (rel.empty()) {
        whole_mount = true;
        break;
      }
      // The slash on both sides keeps the match to whole components: "a/b" matches "a/b" and
      // "a/b/c" but not "a/bc". The text is bound twice, once for its length and once for the
      // compare.
      parts.push_back("substr(\"directory_path\" || '/', 1, length(?)) = ?");
      params.push_back(rel + "/");
      params.push_back(rel + "/");
    }
    if (!whole_mount && !parts.empty()) sql += " AND (" + fmt::format("{}", fmt::join(parts, " OR ")) + ")";
    // With checksums enabled, a row still waiting for its checksum is passed over; an empty file
    // is let through without one. A changed file, whose checksum is_old_file_missing clears, thus
    // returns to the walk once it has a new one.
    if (enable_checksum_calc) sql += " AND ((\"checksum\" IS NOT NULL AND \"checksum\" != '') OR \"size\" = 0)";
    sql += " ORDER BY \"id\" ASC LIMIT " + std::to_string(OLD_FILES_PAGE);
    // Directories seen before the one that covers the whole mount have already added values, but
    // the query then has no placeholders for them.
    if (whole_mount) params.clear();
    const TableInfo& t = FileModel::table();
    auto st = db_files.connection().prepare(fmt::format("SELECT {} FROM \"{}\" {}", t.select_list, t.name, sql));
    st.bind(1, last_id);
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 2, params[i]);
    // The page is read completely before the first visit, so visit can write to the table while no
    // select is being stepped.
    std::vector<FileModel> page;
    while (st.step()) {
      page.emplace_back();
      decode_row(st, page.back());
    }
    for (auto& row : page) {
      last_id = row.id;
      if (!visit(row)) return;
    }
    if (static_cast<int64_t>(page.size()) < OLD_FILES_PAGE) return;
  }
}

std::vector<FileModel> MissingFilesWorker::handle_old_files() {
  // The pass counter behind validate_content_still_mapped advances only while the collection map
  // monitor is active.
  const bool request_mapping =
      agent.config->active_collection_map_monitor && validate_content_still_mapped(agent.enable_collection_directory_mapping);
  std::vector<FileModel> missing;
  std::vector<FileModel> reported;
  // If the walk throws, the pool's destructor still joins the thread before the exception leaves
  // this method.
  OldFilesValidationPool pool([this](FileModel& row) { validate_closed_file(agent, row); });
  auto mounted = mounted_directories_snapshot();
  auto last_refresh = std::chrono::steady_clock::now();
  int64_t count = 0;
  bool pool_failed = false;
  utils::FileProgressRecorder closing_journal(constants::FILE_MONITOR_RECORD_TYPE);
  get_old_files(
      [&](FileModel& row) {
        if (agent.main_threading_stop_event.is_set() || agent.is_idle_event.is_set()) return false;
        ++count;
        auto now = std::chrono::steady_clock::now();
        // Status check, progress line and mount snapshot are renewed at most every 5 seconds, not
        // for each row.
        if (now - last_refresh >= std::chrono::seconds(5)) {
          last_refresh = now;
          mounted = mounted_directories_snapshot();
          agent.check_agent_status(30);
          scanner_log().debug("Closed files validation: {} rows, at {}", count, row.full_path_from_storage_root());
          // Looked at again because the idle event may have been set since the check at the top.
          if (agent.is_idle_event.is_set()) return false;
        }
        const std::string full = get_mount_absolute_path(agent, row.directory_path, row.filename);
        // A file below an unmounted folder would look gone, so the disk is asked only inside the
        // mounted directories; the page query may be older than this snapshot.
        if (!row.is_directory() && utils::inside_directory_list(full, mounted, true)) {
          OldFileCheck check = is_old_file_missing(row);
          if (check == OldFileCheck::GONE) {
            missing.push_back(row);
            // Reported in portions: the 101st entry triggers a log line and empties the list, so
            // the caller receives only the remainder.
            if (missing.size() > 100) {
              old_files_report_missing(missing);
              missing.clear();
            }
          }
          if (check == OldFileCheck::CONTINUE) return true;
        }
        // A closing that the file monitor started and has not finished (cut off
        // by a crash, or its cloud call still running) is the monitor's to end:
        // its cloud file is not CLOSED yet, and the check would re-ingest it.
        if (closing_journal.any_record_exists(row)) return true;
        // An absent count is taken as 0, so such a row is confirmed as well.
        if (!row.exported && row.validated_count.value_or(0) < FILE_VALIDATION_ITERATION_NUMBER) {
          scanner_log().info("Confirm that asset and file exist for the file \"{}\"", row.full_path_from_storage_root());
          if (!pool.submit(row)) {
            pool_failed = true;
            return false;
          }
        } else if (request_mapping && !row.collection_id) {
          request_collection_map(agent, row, true, false);
        }
        return true;
      },
      agent.config->enable_checksum_calculation);
  if (agent.main_threading_stop_event.is_set()) scanner_log().debug("handler:Exit");
  else if (agent.is_idle_event.is_set()) scanner_log().debug("handler:Scanner stopped");
  // Throws the first validation error, so the lines below run only after a pass without one.
  pool.wait();
  (void)pool_failed;
  scanner_log().info("Finished old files handling.");
  return missing;
}

// Compares size, and optionally modification time, with the row and passes a change on. CONTINUE
// tells the caller to leave this row for now, while INTACT lets it go on to the cloud
// confirmation; INTACT is therefore also returned for a changed file whose update was saved, or
// whose update failed and must be found again.
OldFileCheck MissingFilesWorker::is_old_file_missing(FileModel& stored) {
  // Changes reach `stored` only when they are saved.
  FileModel row = stored;
  const std::string full = get_mount_absolute_path(agent, row.directory_path, row.filename);
  const std::string path = row.full_path_from_storage_root();
  const bool compare_mtime = agent.config->enable_mtime_comparison;
  utils::FileStats stats;
  try {
    stats = utils::get_file_stats(full, true, compare_mtime);
  } catch (const MissingFileError&) {
    scanner_log().info("'{}' file not found.", full);
    return OldFileCheck::GONE;
  } catch (const SkipFileError& e) {
    scanner_log().warning("{}: '{}'", e.what(), full);
    return OldFileCheck::CONTINUE;
  }
  const std::optional<int64_t> old_size = row.size;
  const int64_t new_size = stats.size.value_or(0);
  std::optional<DateTime> mtime;
  if (stats.m_time)
    if (auto* t = std::get_if<DateTime>(&*stats.m_time)) mtime = *t;
  // A row without a size counts as changed. With equal sizes only a later time counts: stored
  // 10:00 and found 10:05 is a change, found 09:55 is not.
  if (old_size && *old_size == new_size) {
    if (!(compare_mtime && mtime && *mtime > row.modification_date)) return OldFileCheck::INTACT;
    scanner_log().info("file {} modified without size change", full);
  } else {
    scanner_log().info("'{}' file size changed! (old: {}, new: {}),  calculating new checksum.", full,
                       old_files_size_text(old_size), new_size);
  }
  // The first call asks for the time only when times are compared, so a size change may need this
  // second one. If it fails, nothing is saved and the next pass sees the same difference.
  if (!mtime) {
    try {
      auto again = utils::get_file_stats(full, false, true);
      if (again.m_time)
        if (auto* t = std::get_if<DateTime>(&*again.m_time)) mtime = *t;
      if (!mtime) throw SkipFileError("no modification time");
    } catch (const std::exception& e) {
      scanner_log().error("'{}' failed to get modification time: {}", full, e.what());
      return OldFileCheck::INTACT;
    }
  }
  scanner_log().info("'{}' modification date: {} -> {}", full, format_datetime(row.modification_date),
                     format_datetime(*mtime));
  row.modification_date = *mtime;
  row.size = new_size;
  // The old checksum belongs to the earlier content.
  row.checksum.reset();
  row.ingest_priority =
      agent.prio_dirs.empty() ? 5 : get_prio_for_file(scan::identity_of(row), agent.prio_dirs, agent.mount_point);

  // Files in edit proxy folders are updated locally and get a new checksum, without a new version
  // or a cloud update.
  if (inside_edit_proxy_folders(agent, &row)) {
    db_files.atomic_save(row);
    stored = row;
    schedule_checksum_calculation({row});
    return OldFileCheck::INTACT;
  }
  // Without both ids there is no cloud file to update, so the file is ingested again, unless it is
  // known as faulty and only its new facts are saved.
  if (!row.asset_id || !row.local_file_id) {
    auto& seams = helper_seams();
    if (seams.is_faulty_file && seams.is_faulty_file(row)) {
      scanner_log().warning("Faulty file \"{}\"", path);
      db_files.atomic_save(row);
      stored = row;
    } else {
      repeat_file_ingest(agent, row);
    }
    return OldFileCheck::CONTINUE;
  }
  TarnelAPI& api = api_of(agent);
  if (agent.enable_auto_versioning && matches_auto_version_ignore_patterns(agent, &row).empty() && row.format_id) {
    std::optional<nlohmann::json> format;
    try {
      format = tarnel::get_format(api.retry_500(), row.asset_id->str(), row.format_id->str());
    } catch (const APIException& e) {
      scanner_log().error("{}:failed to read the file's format: {}", path, e.what());
      // Nothing has been saved yet, so a later pass meets the same change and asks again.
      return OldFileCheck::INTACT;
    }
    std::string name = format && format->contains("name") && (*format)["name"].is_string()
                           ? (*format)["name"].get<std::string>()
                           : std::string();
    // Only the original format leads to a new version; a file of another or unnamed format is
    // updated in place below.
    if (name == "ORIGINAL") {
      // A new version of the asset, once the throttle let it through; until
      // then the row is left as it was, so that no version's record is
      // overwritten.
      const long long throttle = agent.auto_version_ingest_throttle_value;
      if (modified_file_version_threshold_check(row, throttle, now ? now() : utc_now())) {
        scanner_log().info("{}:File was modified, ingest new version", path);
        ingest_new_file_version(row, agent.mount_point, false, "File was modified");
        stored = row;
        schedule_checksum_calculation({row});
      } else {
        scanner_log().info("{}:File was modified. Wait for auto-version threshold check: {}", path, throttle);
      }
      return OldFileCheck::CONTINUE;
    }
    scanner_log().info("{}:File belongs to {} format", path, name.empty() ? std::string("None") : name);
  }
  const std::string asset_id = row.asset_id->str();
  // The checksum is sent empty because the new one is not calculated yet.
  nlohmann::json body = {{"size", new_size}, {"checksum", ""}, {"file_date_modified", utils::isoformat(*mtime)}};
  try {
    api.retry_500().update_file(asset_id, row.local_file_id->str(), nullptr, body);
  } catch (const APIException& e) {
    scanner_log().error("'{}' failed to update file stats. {}", full, e.what());
    // The cloud no longer has this file record, so the file is ingested anew. Any other failure
    // leaves the local row unsaved, which keeps the change visible to a later pass.
    if (e.status_code && *e.status_code == 404) {
      repeat_file_ingest(agent, row);
      return OldFileCheck::CONTINUE;
    }
    return OldFileCheck::INTACT;
  }
  tarnel::create_file_modified_asset_history_entry(row, api, asset_id);
  // A file that was empty and now has content is treated as still being written: growing takes it
  // out of this walk, and its validations start from the beginning.
  if (old_size && *old_size == 0 && new_size != 0) {
    row.growing = true;
    row.validated_count.reset();
  }
  auto uploads = db.select<FileUploadModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", row.directory_path,
                                            row.filename);
  // An upload record means that the content changed around an upload, so the file goes back to
  // growing. Only queued uploads are deleted; those in another state stay.
  if (!uploads.empty()) {
    scanner_log().info("{}:file got modified", path);
    row.growing = true;
    row.validated_count.reset();
    db.execute("DELETE FROM \"" + FileUploadModel::table().name +
                   "\" WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"status\" = ?",
               row.directory_path, row.filename, "QUEUED");
  }
  // Saved only after the cloud took the update; saving earlier would hide the change from later
  // passes if the call failed.
  db_files.atomic_save(row);
  stored = row;
  schedule_checksum_calculation({row});
  return OldFileCheck::INTACT;
}

}  // namespace tsg::agent
