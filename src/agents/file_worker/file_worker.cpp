// The file worker agent: construction, loop pass, threads, agent actions and
// the start-up refill of the checksum queue. The checksum thread itself is in
// checksums.cpp.
#include "agents/file_worker/file_worker.h"

#include "agents/file_worker/abort_jobs_bulk.h"
#include "agents/tasks/task_worker.h"
#include "db/base_task.h"

#include "agents/file_worker/checksum_queue.h"
#include "agents/helpers.h"
#include "agents/lucidlink.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "db/shared_cache.h"
#include "cloud/objects/common_assets.h"
#include "core/files.h"
#include "media/metadata.h"
#include "platform/process.h"
#include "platform/process_signals.h"

#include <fmt/format.h>

#include <filesystem>
#include <set>

namespace tsg::agent {

namespace {

// The refill is skipped only above this count: a queue of exactly 10000 rows is still refilled,
// one of 10001 is not.
constexpr int64_t REFILL_QUEUE_LIMIT = 10000;
// Bounds how many FILE rows the refill holds in memory at once. A page shorter than this also
// tells the refill that it has reached the end.
constexpr int64_t REFILL_PAGE_SIZE = 10000;
constexpr size_t REQUEST_CHUNK_SIZE = 500;

// The NUL byte cannot occur in a path, so it keeps different pairs apart: "a" with "bc" and "ab"
// with "c" would be the same key if simply joined.
std::string queue_key(const std::string& directory_path, const std::string& filename) {
  return directory_path + '\0' + filename;
}
}  // namespace

// The table is built on the first call and shared by the whole process. It is returned by
// reference so that callers can assign its slots in place.
FileWorkerSeams& file_worker_seams() {
  static FileWorkerSeams seams;
  return seams;
}

// Brings the stored queues in line with the configuration before the first loop pass: map
// requests, the collection mirror, then the checksum queue. Only the restore of the mirror gets
// its own thread; the other steps run on the constructing thread and delay the start until they
// return.
FileWorkerAgent::FileWorkerAgent(const Config& cfg, AgentOptions options) : Agent(cfg, std::move(options)) {
  checksum_max_workers = static_cast<int>(config->checksum_max_workers);
  // Zero or a negative setting falls back to 5 threads; a setting of 8 stays 8.
  if (checksum_max_workers <= 0) checksum_max_workers = 5;
  file_worker_log().info("Checksum max workers: {}", checksum_max_workers);

  if (!enable_collection_directory_mapping) {
    file_worker_log().info("Remove all collection map requests");
    db.execute("DELETE FROM \"" + CollectionMapRequestModel::table().name + "\"");
  }
  // Called before the restore thread is created, so this step has returned by the time the restore
  // begins.
  delete_files_map_to_collections();
  if (utils::SharedToggle("restore_storage_collection_map").is_on())
    restore_collection_map_thread_ = std::make_unique<std::thread>([this] {
      // An exception that leaves a thread's function ends the whole process, so a failed restore
      // is logged here and the agent goes on.
      try {
        schedule_all_files_to_collection_map();
      } catch (const std::exception& e) {
        file_worker_log().error("Restore collections map failed: {}", e.what());
      }
    });

  // With calculation off, file_worker_loop does not start the checksum thread, so rows left in the
  // queue would wait for nothing; they are deleted instead.
  if (config->enable_checksum_calculation) {
    reschedule_transferring_files();
  } else {
    wipe_current_checksumming_queue();
  }

  // Calling an empty std::function throws, hence the test of the slot. When either condition
  // fails, the list of filespaces stays empty.
  if (config->enable_lucidlink_upload_api && file_worker_seams().lucidlink_filespaces)
    lucidlink_filespaces_ = file_worker_seams().lucidlink_filespaces(*this);
}

// A destructor must not let an exception out, or the process terminates. After run_file_worker has
// already joined the threads, the three slots are empty and the loop over them does nothing.
FileWorkerAgent::~FileWorkerAgent() {
  try {
    join_threads();
  } catch (...) {
  }
}

DateTime FileWorkerAgent::now() const { return clock ? clock() : utc_now(); }

// Two sources can ask for a stop: the agent's own event, set by join_threads, and the process
// signal handler, which may be null.
bool FileWorkerAgent::stop_requested() {
  return main_threading_stop_event.is_set() || (signal_handler && signal_handler->interrupted());
}

// The stop event must be set before the first join, because a join waits until the thread's body
// returns. Resetting each slot lets the method be called again.
void FileWorkerAgent::join_threads() {
  set_stop_event();
  for (auto* slot : {&sync_collection_map_thread, &calculate_files_checksum_thread, &execute_scheduled_tasks_thread}) {
    if (*slot && (*slot)->joinable()) (*slot)->join();
    slot->reset();
  }
  join_restore_thread();
}

// False before the first start, when there is no flag yet, and again once the body has ended, even
// though the finished thread still sits in its slot until it is joined.
bool FileWorkerAgent::checksum_thread_alive() const { return checksum_alive_ && checksum_alive_->load(); }

// Runs at most one thread per slot. The flag in `alive`, not the thread object, tells whether the
// body is still running, since a finished std::thread stays joinable.
void FileWorkerAgent::start_thread(std::unique_ptr<std::thread>& slot, std::shared_ptr<std::atomic<bool>>& alive,
                                   const std::string& name, std::function<void()> body) {
  if (slot && alive && alive->load()) {
    skip_sleep_event.set();
    return;
  }
  // The earlier body has ended, but its thread must still be joined: destroying a joinable
  // std::thread terminates the process. The wait is short, as clearing the flag is the thread's
  // last step.
  if (slot && slot->joinable()) slot->join();
  // Each run gets a fresh flag, and the thread holds its own shared reference to it, so the flag
  // outlives any later change of the `alive` member.
  alive = std::make_shared<std::atomic<bool>>(true);
  auto flag = alive;
  slot = std::make_unique<std::thread>([flag, name, body = std::move(body)] {
    try {
      body();
    } catch (const StopAgent& e) {
      file_worker_log().info("{} stopped: {}", name, e.what());
    } catch (const std::exception& e) {
      file_worker_log().error("{} failed: {}", name, e.what());
    }
    // Reached after a normal end and after both handlers above. Without it the slot would look
    // busy and start_thread would not start this work again.
    flag->store(false);
  });
}

// Agent actions are handled on the loop thread before the threads are started, so a checksum
// thread started in this pass comes after the requests this pass has handled. The begin steps
// return without waiting for the work they start.
void FileWorkerAgent::file_worker_loop() {
  check_agent_status();
  handle_agent_actions__merge_assets(500);
  handle_agent_actions__request_collection_map(100);
  handle_agent_actions__collection_deleted(100);
  handle_schedule_checksum_calculation_request(100);
  if (API) handle_agent_actions__abort_jobs_in_bulk(API, local_storage_id, mount_point, 100);
  begin_sync_collection_map();
  if (config->enable_checksum_calculation) begin_calculate_files_checksum();
  begin_execute_scheduled_tasks();
}

void FileWorkerAgent::begin_calculate_files_checksum() {
  // An idle agent starts no new run; this test alone does not end one that is already going.
  if (is_idle_event.is_set()) return;
  start_thread(calculate_files_checksum_thread, checksum_alive_, "calculate_files_checksum",
               [this] { calculate_files_checksum(); });
}

void FileWorkerAgent::begin_execute_scheduled_tasks() {
  start_thread(execute_scheduled_tasks_thread, tasks_alive_, "execute_scheduled_tasks", [this] {
    // Handed to the task run so that going idle ends the pass as well as a stop request does.
    auto interrupted = [this] { return stop_requested() || is_idle_event.is_set(); };
    if (!API) return;
    // One pass; the loop starts the next once this one has ended.
    tasks::execute_tasks(*API, *config, interrupted, {tasks::TASK_WORKER_DEFAULT, tasks::TASK_WORKER_CRASHED_REQUESTS});
  });
}

// --- agent actions ---------------------------------------------------------------------------

void FileWorkerAgent::handle_agent_actions__merge_assets(int limit) {
  auto actions = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?",
                                             std::string(constants::AGENT_ACTION_ASSET_MERGED), limit);
  // The order matters: the values are collected in this order and passed by position to
  // move_file_to_new_asset.
  static const char* const keys[] = {"asset_id", "file_id", "destination_asset_id", "destination_version_id"};
  for (const auto& action : actions) {
    try {
      std::vector<std::string> values;
      std::string problem;
      for (const char* key : keys) {
        // find() throws on JSON that is not an object, so such a payload gets end() and is
        // reported under the first key.
        auto it = action.payload.is_object() ? action.payload.find(key) : action.payload.end();
        if (!action.payload.is_object() || it == action.payload.end()) {
          problem = fmt::format("missing {}", key);
          break;
        }
        // The type is tested before get, which would throw on a number. Checking stops at the
        // first problem: a payload with only "asset_id": 5 is logged as "bad asset_id", and the
        // other three keys are not mentioned.
        if (!it->is_string() || !Uuid::parse(it->get<std::string>())) {
          problem = fmt::format("bad {}", key);
          break;
        }
        values.push_back(it->get<std::string>());
      }
      if (!problem.empty()) {
        file_worker_log().error("{}:Action lacks important data {}: {}", action.type, action.payload.dump(), problem);
      } else {
        tarnel::move_file_to_new_asset(values[0], values[1], values[2], values[3]);
      }
    } catch (const std::exception& e) {
      file_worker_log().error("{}:Action failed {}: {}", action.type, action.payload.dump(), e.what());
    }
    // Reached after success, a bad payload and a failed move alike, so a failing action is not
    // tried again and cannot hold up the ones behind it.
    db.atomic_delete_instance(action);
  }
}

void FileWorkerAgent::handle_schedule_checksum_calculation_request(int limit) {
  auto actions = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?",
                                             std::string(constants::AGENT_ACTION_SCHEDULE_CHECKSUM_CALCULATION), limit);
  for (const auto& action : actions) {
    try {
      file_worker_log().info("{}:Received request {}", action.type, action.payload.dump());
      // Stays empty when the payload is no object, has no "path" or holds something other than a
      // string there; an empty path requests every folder.
      std::string path;
      if (action.payload.is_object()) {
        auto it = action.payload.find("path");
        if (it != action.payload.end() && it->is_string()) path = it->get<std::string>();
      }
      if (path.empty()) {
        schedule_checksum_calculation_from_request("");
      } else {
        std::string relative;
        std::string absolute;
        try {
          relative = utils::get_relative_path(path);
          absolute = utils::get_absolute_path(mount_point, relative);
        } catch (const utils::PathOutsideRootError&) {
          file_worker_log().error("{}:Requested path leaves the mount point, dropped: {}", action.type, path);
          // The continue skips the common delete at the end of the loop, so the row is deleted
          // here; otherwise the same request would come back on the next pass.
          db.atomic_delete_instance(action);
          continue;
        }
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        // Trailing slashes are gone by now, as the query compares whole folder names: "Shows/A/"
        // has become "Shows/A". With the error code, exists() does not throw, and a path that
        // cannot be examined counts as not existing.
        std::error_code ec;
        if (relative.empty()) {
          schedule_checksum_calculation_from_request("");
        } else if (!std::filesystem::exists(absolute, ec)) {
          file_worker_log().warning("{} does not exist", absolute);
        } else {
          schedule_checksum_calculation_from_request(relative);
        }
      }
    } catch (const DatabaseError&) {
      // Leaves the loop before the row is deleted, so a request that met a database failure is
      // still there for a later pass. Other errors are logged and the row goes.
      throw;
    } catch (const std::exception& e) {
      file_worker_log().error("{}:Action failed {}: {}", action.type, action.payload.dump(), e.what());
    }
    db.atomic_delete_instance(action);
  }
}

void FileWorkerAgent::schedule_checksum_calculation_from_request(const std::string& path) {
  std::string clause =
      "WHERE \"file_type\" = ? AND (\"checksum\" IS NULL OR \"checksum\" = '') AND \"ingest_revoked\" = 0 AND "
      "\"exported\" = 0";
  std::vector<FileModel> files;
  // Chunks are cut from this order, so files of higher ingest priority are handed over first.
  const std::string order = " ORDER BY \"ingest_priority\" DESC, \"id\" ASC";
  if (path.empty()) {
    files = db_files.select<FileModel>(clause + order, std::string(constants::FILE_TYPE_FILE));
  } else {
    // The folder itself, or a folder whose path begins with it and the separator.
    clause += std::string(" AND (\"directory_path\" = ? OR \"directory_path\" LIKE ?") + utils::LIKE_ESCAPE_CLAUSE + ")";
    // For "Shows/A" this finds "Shows/A" and "Shows/A/Day1" but not "Shows/AB". Escaping makes a %
    // or _ in a folder name match only itself.
    files = db_files.select<FileModel>(clause + order, std::string(constants::FILE_TYPE_FILE), path,
                                       utils::like_escape(path + "/") + "%");
  }
  for (size_t i = 0; i < files.size(); i += REQUEST_CHUNK_SIZE) {
    // The end is capped at the size of the list: 1200 files give chunks of 500, 500 and 200.
    std::vector<FileModel> chunk(files.begin() + static_cast<std::ptrdiff_t>(i),
                                 files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), i + REQUEST_CHUNK_SIZE)));
    schedule_checksum_calculation(chunk);
  }
}

// --- queue at start -----------------------------------------------------------------------------

void FileWorkerAgent::wipe_current_checksumming_queue() {
  auto count = db.query_int("SELECT COUNT(*) FROM \"" + ChecksumQueueModel::table().name + "\"").value_or(0);
  if (count == 0) return;
  file_worker_log().info("will disable checksumming for {} queued files", count);
  db.execute("DELETE FROM \"" + ChecksumQueueModel::table().name + "\"");
}

// Puts files marked as transferring but without a checksum back into the queue, page by page,
// leaving out those whose folder and name are already queued.
void FileWorkerAgent::reschedule_transferring_files() {
  const std::string queue_table = ChecksumQueueModel::table().name;
  auto queued_count = db.query_int("SELECT COUNT(*) FROM \"" + queue_table + "\"").value_or(0);
  if (queued_count > REFILL_QUEUE_LIMIT) return;

  std::set<std::string> queued;
  {
    auto st = db.connection().prepare("SELECT \"directory_path\", \"filename\" FROM \"" + queue_table + "\"");
    while (st.step()) queued.insert(queue_key(st.column_text(0), st.column_text(1)));
  }
  // Fixed once, so rows added while the refill runs do not prolong it. An empty table gives NULL,
  // hence 0, and the first page is then empty.
  const int64_t highest = db_files.query_int("SELECT MAX(\"id\") FROM \"" + FileModel::table().name + "\"").value_or(0);
  auto exclude = get_exclude_unmounted_scan_directories_expression();

  int64_t last_id = 0;
  for (;;) {
    std::string sql = "SELECT " + FileModel::table().select_list + " FROM \"" + FileModel::table().name +
                      "\" WHERE \"transferring\" = 1 AND (\"checksum\" IS NULL OR \"checksum\" = '') AND "
                      "\"folder_scan_in_progress\" = 0 AND \"ingest_revoked\" = 0 AND "
                      "(\"transferring_agent_name\" IS NULL OR \"transferring_agent_name\" IN ('', 'scanner')) AND "
                      "\"id\" > ? AND \"id\" <= ?";
    // The condition's placeholders fall between the two ids and the LIMIT, so the binds below must
    // follow the same order.
    if (exclude) sql += " AND " + exclude->sql;
    sql += " ORDER BY \"id\" ASC LIMIT ?";
    auto st = db_files.connection().prepare(sql);
    int i = 0;
    st.bind(++i, last_id);
    st.bind(++i, highest);
    if (exclude)
      for (const auto& p : exclude->params) st.bind(++i, p);
    st.bind(++i, REFILL_PAGE_SIZE);
    std::vector<FileModel> page;
    while (st.step()) {
      FileModel f;
      decode_row(st, f);
      page.push_back(std::move(f));
    }
    if (page.empty()) break;
    // Paging goes by id, not by offset, so rows changed in between do not shift later pages. It
    // moves on even when every file of the page is already queued.
    last_id = page.back().id;
    // Inserting into the set both tests and records the key, so a second FILE row with the same
    // folder and name, in this page or a later one, is not scheduled again.
    std::vector<FileModel> missing;
    for (auto& f : page)
      if (queued.insert(queue_key(f.directory_path, f.filename)).second) missing.push_back(std::move(f));
    if (!missing.empty()) schedule_checksum_calculation(missing);
    // 25000 matching rows take three queries, the last returning 5000. With exactly 20000 the
    // third page is empty and ends the loop above.
    if (static_cast<int64_t>(page.size()) < REFILL_PAGE_SIZE) break;
  }
}

// --- process entry --------------------------------------------------------------------------------

void run_file_worker(utils::AgentContext& context) {
  if (!context.config) throw std::runtime_error("start data without configuration");
  // The seams must be filled before the agent is built, because its constructor already asks for
  // the LucidLink filespaces.
  install_agent_helper_hooks();
  install_lucidlink_client();
  // A function set beforehand is kept.
  if (!file_worker_seams().fill_mediainfo_cache) {
    // After a checksum the file is read once more for its metadata, without
    // IPTC and EXIF, only so that the MediaInfo cache holds it for ingest.
    file_worker_seams().fill_mediainfo_cache = [](FileWorkerAgent& agent, const std::string& path) {
      const Config& c = *agent.config;
      utils::ExtractMetadataOptions options;
      options.image_extensions = c.image_extensions_override;
      options.video_extensions = c.video_extensions_override;
      options.audio_extensions = c.audio_extensions_override;
      options.redline_binary = c.redline_binary;
      options.editready_binary = c.editready_binary;
      options.mediainfo_timeout = static_cast<double>(c.extract_mediainfo_timeout);
      utils::extract_metadata(path, c.no_data_read_during_scan, options);
    };
  }
  AgentOptions o;
  // Zero or a negative id leaves the option at its default.
  if (context.parent_pid > 0) o.parent_pid = context.parent_pid;
  o.signal_handler = context.signal_handler;
  o.tarnel_data = context.app_data;
  o.pipe_conn = context.pipe;
  FileWorkerAgent agent(*context.config, std::move(o));
  agent.infinite_loop(context.signal_handler, [&agent] { agent.file_worker_loop(); }, std::nullopt,
                      "file_worker_loop");
  // Joining here lets an error surface to the caller; the destructor, which joins when the loop
  // throws, swallows it.
  agent.join_threads();
}

}  // namespace tsg::agent
