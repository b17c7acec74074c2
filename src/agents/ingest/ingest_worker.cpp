// The ingest pass: revoked rows, the batches of rows ready for ingest, the
// pool's run and its end; and the process entry of the ingest worker.
#include "agents/ingest/ingest_worker.h"

#include "agents/helpers.h"
#include "agents/missing_files/queue.h"
#include "agents/records.h"
#include "agents/scanner/scanner.h"

#include "core/config/config.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "cloud/objects/file_version.h"
#include "db/progress_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace tsg::agent {

namespace {

// The rows of `sql` (a whole statement over filemodel), `before` bound first,
// then the condition's values, then `after`.
std::vector<FileModel> select_ingest_rows(const std::string& sql, const std::vector<int64_t>& before,
                                    const std::optional<Agent::QueryCondition>& condition,
                                    const std::vector<int64_t>& after) {
  // Values are bound by position, so the statement must hold its question marks in this same
  // order: those for `before`, then the condition's own, then those for `after`. A condition
  // appended behind the LIMIT mark would shift the values that follow it.
  auto st = db_files.connection().prepare(sql);
  int i = 0;
  for (int64_t v : before) st.bind(++i, v);
  if (condition)
    for (const auto& p : condition->params) st.bind(++i, p);
  for (int64_t v : after) st.bind(++i, v);
  std::vector<FileModel> out;
  while (st.step()) {
    FileModel f;
    decode_row(st, f);
    out.push_back(std::move(f));
  }
  return out;
}

std::string ingest_select_head() {
  return "SELECT " + FileModel::table().select_list + " FROM \"" + FileModel::table().name + "\" ";
}

}  // namespace

// Batches::next takes a set name_root as the sign that a row is already parsed, so the three facts
// are written together. A row whose filename changes keeps its old facts until this runs again.
void fill_file_version(FileModel& file, const std::optional<std::string>& asset_versions_suffix) {
  tarnel::FileVersion version = tarnel::parse_file_version(file.filename, asset_versions_suffix);
  file.name_root = version.name_root;
  file.file_extension = version.extension;
  file.version_number = version.version_number;
}

// Without a config the header's defaults stay: 2 workers, 600 s for a row, and checksums required.
IngestWorker::IngestWorker(ScannerAgent& scanner) : agent(scanner) {
  if (agent.config) {
    ingest_concurrency = static_cast<int>(agent.config->ingest_concurrency_value);
    file_ingest_timeout = static_cast<double>(agent.config->file_ingest_timeout);
    enable_checksum_calculation = agent.config->enable_checksum_calculation;
  }
}

void IngestWorker::pause(double seconds) {
  if (sleeper)
    sleeper(seconds);
  else
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- batches ---------------------------------------------------------------------------------

IngestWorker::Batches::Batches(IngestWorker& owner, int64_t limit, bool ignore_pattern_updated,
                               bool scan_directories_changed)
    : owner_(owner),
      limit_(std::max<int64_t>(limit, 1)),
      ignore_pattern_updated_(ignore_pattern_updated),
      scan_directories_changed_(scan_directories_changed) {}

// The generator keeps a reference to this worker and must not outlive it. A limit below 1 is
// raised to 1: with 0, the full-batch test in next() would hold for an empty batch and hand out
// empty batches for ever.
IngestWorker::Batches IngestWorker::get_transferring_files(int64_t limit, bool ignore_pattern_updated,
                                                           bool scan_directories_changed) {
  return Batches(*this, limit, ignore_pattern_updated, scan_directories_changed);
}

std::vector<FileModel> IngestWorker::Batches::query_page() {
  std::string sql = ingest_select_head() +
                    "WHERE \"id\" > ? AND \"transferring\" = 1 AND \"folder_scan_in_progress\" = 0 AND "
                    "\"ingest_revoked\" = 0 AND "
                    "(\"transferring_agent_name\" IS NULL OR \"transferring_agent_name\" IN ('', 'scanner'))";
  // The condition goes between the id mark and the LIMIT mark, matching the order in which
  // select_ingest_rows binds its values.
  auto excluded = owner_.agent.get_exclude_unmounted_scan_directories_expression();
  if (excluded) sql += " AND " + excluded->sql;
  // With checksums on, a file stays out of the batches until its checksum is filled in. Folders
  // have none to wait for and pass at once.
  if (owner_.enable_checksum_calculation)
    sql += " AND (\"file_type\" = '" + std::string(FILE_TYPE_DIRECTORY) +
           "' OR (\"checksum\" IS NOT NULL AND \"checksum\" != ''))";
  // At equal priority "DIRECTORY" sorts before "FILE", so folders come ahead of files. Since
  // priority is compared first, the last row of a page need not have the highest id.
  sql += " ORDER BY \"ingest_priority\" DESC, \"file_type\" ASC, \"id\" ASC LIMIT ?";
  return select_ingest_rows(sql, {last_id_}, excluded, {INGEST_PAGE_SIZE});
}

// Moves rows from pending_ to batch_ and reads a new page when pending_ runs dry. With a limit of
// 200 and 250 ready rows of equal priority, the calls give 200 rows, then 50, then look again from
// id 0 and end when nothing new is found.
std::optional<std::vector<FileModel>> IngestWorker::Batches::next() {
  ScannerAgent& agent = owner_.agent;
  auto hand_out = [this]() {
    std::vector<FileModel> out;
    out.swap(batch_);
    return out;
  };
  for (;;) {
    while (!pending_.empty()) {
      FileModel& row = pending_.front();
      if (!row.name_root) {
        fill_file_version(row, agent.asset_versions_suffix);
        // Saved at once, because the check for an earlier version compares name roots and
        // extensions of rows.
        db_files.atomic_save(row);
      }
      // Tested before the front row is taken, so that row stays in pending_ and opens the next
      // batch.
      if (static_cast<int64_t>(batch_.size()) >= limit_) return hand_out();
      // One generator hands out a row once. Example: id 8 with priority 1 and id 5 with priority 0
      // are read as 8, 5; last_id_ becomes 5, and the next page brings 8 again if it is still
      // transferring.
      if (returned_.count(row.id)) {
        pending_.pop_front();
        continue;
      }
      // A waiting row is dropped without entering returned_, so a later read from id 0, or the
      // next pass, can still pick it up once the lower version is through.
      if (agent.asset_versions_suffix && row.version_number > 1 && owner_.wait_for_previous_version_ingest &&
          owner_.wait_for_previous_version_ingest(row)) {
        scanner_log().debug("{}:waiting for previous version ingest", row.full_path_from_storage_root());
        pending_.pop_front();
        continue;
      }
      returned_.insert(row.id);
      batch_.push_back(std::move(row));
      pending_.pop_front();
    }
    if (done_) {
      if (batch_.empty()) return std::nullopt;
      return hand_out();
    }
    // An interruption stops further reading, but rows already collected still go out as a last
    // batch before the end is reported.
    if (agent.agent_interrupted()) {
      done_ = true;
      continue;
    }
    std::vector<FileModel> page = query_page();
    if (page.empty()) {
      // The pages are used up: the partial batch goes out and reading restarts at id 0, to catch
      // rows that became ready meanwhile. With no batch collected the generator ends, so it cannot
      // circle over rows it has already returned.
      if (last_id_ > 0 && !batch_.empty()) {
        last_id_ = 0;
        return hand_out();
      }
      done_ = true;
      continue;
    }
    // Taken before the filter below, which may remove the last row or empty the page; back() on an
    // empty vector is undefined.
    last_id_ = page.back().id;
    if (ignore_pattern_updated_ || scan_directories_changed_)
      page = remove_missing_files_from_local_queues(agent, std::move(page), ignore_pattern_updated_,
                                                    scan_directories_changed_);
    for (auto& row : page) pending_.push_back(std::move(row));
  }
}

// ---- revoked rows -----------------------------------------------------------------------------

void IngestWorker::handle_revoked_files(int64_t limit, int64_t fast_limit) {
  auto excluded = agent.get_exclude_unmounted_scan_directories_expression();
  std::string sql = ingest_select_head() + "WHERE \"ingest_revoked\" = 1";
  if (excluded) sql += " AND " + excluded->sql;
  sql += " ORDER BY \"id\" ASC LIMIT ?";
  std::vector<FileModel> revoked = select_ingest_rows(sql, {}, excluded, {limit});
  std::vector<FileModel> known;
  for (const auto& file : revoked) {
    scanner_log().info("{}:revoked from ingest", file.full_path_from_storage_root());
    // A row that finished transferring, or that carries an asset or collection id, may have a
    // cloud record, so it takes the missing-files route.
    if (!file.transferring || file.asset_id || file.collection_id) known.push_back(file);
  }
  if (!known.empty()) schedule_missing_files_handling(known, false);

  const int64_t last_id = revoked.empty() ? 0 : revoked.back().id;
  std::vector<FileModel> unknown = select_ingest_rows(
      ingest_select_head() +
          "WHERE \"id\" > ? AND \"ingest_revoked\" = 1 AND \"transferring\" = 1 AND \"asset_id\" IS NULL AND "
          "\"collection_id\" IS NULL ORDER BY \"id\" ASC LIMIT ?",
      {last_id}, std::nullopt, {fast_limit});
  for (const auto& file : unknown) {
    // Cached before the delete, while the row's data is still at hand.
    if (!file.is_directory() && file.checksum && !file.checksum->empty()) cache_missing_file_data(file);
    delete_file_from_db(agent, file.directory_path, file.filename, false, "File is missing");
  }
}

// ---- the pass -----------------------------------------------------------------------------------

void IngestWorker::ingest_new_files() {
  // Both toggles are read once and cleared only at the end of a pass without errors, so a failed
  // pass leaves them on and the next one filters the queue again.
  const bool ignore_pattern_updated = agent.toggle_is_on(INGEST_QUEUE_IGNORE_PATTERN_CHANGED);
  const bool scan_directories_changed = agent.toggle_is_on(INGEST_QUEUE_SCAN_DIRECTORIES_CHANGED);
  const auto started = std::chrono::steady_clock::now();
  const int concurrency = std::max(ingest_concurrency, 1);
  FileIngestWorkersManager pool(concurrency);
  pool.interrupted = [this] { return agent.agent_interrupted(); };
  // A row waits for a free worker no longer than a worker may take for one row.
  pool.max_free_worker_waits = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(file_ingest_timeout / 10)));
  Batches batches = get_transferring_files(INGEST_BATCH_PER_WORKER * concurrency, ignore_pattern_updated,
                                           scan_directories_changed);
  NewFilesHandler handler = new_files_handler;
  // Thrown before any worker has started, so no shutdown is needed on this way out.
  if (!handler) throw AgentException("ingest worker without a new files handler");

  // An error is kept rather than thrown at once: the threads use the agent and must be stopped by
  // the shutdown below first.
  std::exception_ptr error;
  try {
    for (;;) {
      if (agent.agent_interrupted()) throw StopAgent("scanner_worker");
      agent.check_agent_status(20);
      while (agent.is_idle_event.is_set()) {
        pause(1);
        if (agent.agent_interrupted()) throw StopAgent("scanner_worker");
        agent.check_agent_status(20);
      }
      handle_revoked_files();
      std::optional<std::vector<FileModel>> batch = batches.next();
      if (!batch) break;
      const bool all_queued = pool.queue_file_ingest(handler, std::move(*batch));
      // A worker's thread ends when its queue is empty, so a row queued at that moment needs a
      // fresh thread.
      pool.force_start_workers(handler);
      // Every worker stayed busy: the rest waits for the next pass.
      if (!all_queued) break;
    }
  } catch (...) {
    error = std::current_exception();
  }

  scanner_log().info("Complete files ingest cycle");
  for (;;) {
    // Stretches a short pass in steps of at most 1 s, so an interruption is noticed quickly. After
    // 1.5 s of work and a minimum of 5, it pauses 1, 1, 1 and about 0.5 s.
    double left = min_pass_seconds - std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (left <= 0 || agent.agent_interrupted()) break;
    pause(std::min(1.0, left));
  }
  try {
    pool.shutdown(file_ingest_timeout, agent.progress_recorder.get());
  } catch (const FileIngestTimeout&) {
    scanner_log().warning("Restart ingest worker due to raised ingest timeout");
    // Set before the throw, because run_ingest_worker_process reads it once the loop has returned.
    // A stuck thread takes precedence over an error kept from the pass.
    stuck_worker_left = true;
    throw StopAgent("scanner");
  }
  if (error) std::rethrow_exception(error);
  if (!agent.main_threading_stop_event.is_set()) {
    agent.turn_off_toggle(INGEST_QUEUE_IGNORE_PATTERN_CHANGED);
    agent.turn_off_toggle(INGEST_QUEUE_SCAN_DIRECTORIES_CHANGED);
  }
}

// ---- process entry ------------------------------------------------------------------------------

void run_ingest_worker_process(const Config& config, AgentOptions options, utils::SignalHandler* signal_handler,
                               const std::function<void(IngestWorker&)>& setup) {
  options.transcoding = true;
  options.record_type = "scanner";
  ScannerAgent agent(config, std::move(options));
  IngestWorker worker(agent);
  // The worker starts without a handler, and a pass without one throws, so `setup` has to bind it,
  // for instance through use_per_file_ingest.
  if (setup) setup(worker);
  agent.infinite_loop(signal_handler, [&worker] { worker.ingest_new_files(); }, std::nullopt, "ingest_new_files");
  if (!worker.stuck_worker_left) return;
  // A thread is still inside its row and uses the agent, the databases and
  // the cloud client: end now, before any destructor runs under it. The
  // supervisor starts a fresh ingest worker.
  scanner_log().warning("Ingest worker ends with a stuck ingest thread");
  // _Exit runs no destructors and flushes no streams, so buffered log lines would be lost without
  // this.
  for (const auto& sink : logging::root_sinks())
    if (sink) sink->flush();
  std::_Exit(1);
}

}  // namespace tsg::agent
