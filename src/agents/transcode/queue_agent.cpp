/*
 * Keeps the local transcoding queue moving and connects it to the agent helpers and the file
 * monitor. The rows of TranscodingJobModel are the shared state, and their job_status decides
 * which step picks them up. run_transcode_agent starts one of two roles: the worker first repairs
 * rows left by the previous run and then scans the queue in a loop, while the status updater first
 * deals with jobs of removed transcoders and then refreshes started ones. During a scan each
 * transcoder's run receives create_tarnel_job as a callback, which ties the local row to its cloud
 * job. Seams must be installed before other agents use them.
 */
#include "agents/transcode/queue_agent.h"

#include "agents/tasks/task_worker.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/collection_mapper/records.h"
#include "agents/helpers.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "db/base_task.h"
#include "transcoding/child_job.h"
#include "transcoding/edit_proxy.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/queue.h"
#include "transcoding/queue_actions.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

// Map keys and row ids have to be spelled alike, so a valid UUID is reduced to its hex form. An id
// that does not parse is used unchanged and matches only itself.
std::string key_of(const std::string& id) {
  auto u = Uuid::parse(id);
  return u ? u->hex() : id;
}

std::string job_path_of(const TranscodingJobModel& job) { return join_relative_path(job.directory_path, job.filename); }

// Builds one placeholder for each status, so two statuses give "?, ?", and binds the values in the
// same order. All rows are read into memory before returning, which lets callers save or delete
// them without a query still open on the table.
std::vector<TranscodingJobModel> rows_in(const std::vector<std::string>& statuses) {
  std::string marks;
  for (size_t i = 0; i < statuses.size(); ++i) marks += i ? ", ?" : "?";
  const TableInfo& t = TranscodingJobModel::table();
  auto st = db.connection().prepare(
      fmt::format("SELECT {} FROM \"{}\" WHERE \"job_status\" IN ({}) ORDER BY \"id\"", t.select_list, t.name, marks));
  // Parameter positions in SQLite start at 1, while the vector starts at 0.
  for (size_t i = 0; i < statuses.size(); ++i) st.bind(static_cast<int>(i) + 1, statuses[i]);
  std::vector<TranscodingJobModel> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  return out;
}
}  // namespace

TranscodeAgentSeams& transcode_agent_seams() {
  static TranscodeAgentSeams seams;
  return seams;
}

// Turns a missing client into an exception, so the callers below can use the reference without
// testing it.
TarnelAPI& TranscodeAgent::api() {
  if (!API) throw agent::AgentException("transcode agent without cloud client");
  return *API;
}

void TranscodeAgent::sleep_one_second() {
  if (one_second_sleeper) one_second_sleeper();
  else pause_step(1);
}

// Objects that are not a Transcoder are left out. The pointers do not own anything and stay valid
// only as long as storage_transcoders holds the objects.
std::vector<Transcoder*> TranscodeAgent::transcoders() {
  std::vector<Transcoder*> out;
  for (auto& t : storage_transcoders)
    if (auto* tr = dynamic_cast<Transcoder*>(t.get())) out.push_back(tr);
  return out;
}

// ---- start-up ------------------------------------------------------------------------

void TranscodeAgent::remove_missing_file_transcode_jobs() {
  // The walk over the queue is needed only after the ignore patterns or the scan directories have
  // changed, and both toggles are read once so that the whole walk uses the same values.
  const bool ignore_changed = toggle_is_on(TRANSCODE_QUEUE_IGNORE_PATTERN_CHANGED);
  const bool dirs_changed = toggle_is_on(TRANSCODE_QUEUE_SCAN_DIRECTORIES_CHANGED);
  if (!ignore_changed && !dirs_changed) return;
  transcode_log().info("Update transcode queue.");
  // Paging goes by id and not by offset, because rows may be removed during the walk. With ids 1
  // to 2500 the pages start after 0, 1000 and 2000, and a fourth, empty page ends the loop. An
  // offset would skip rows once earlier ones were gone.
  int64_t last_id = 0;
  while (true) {
    auto page = db.select<TranscodingJobModel>("WHERE \"job_status\" = ? AND \"id\" > ? ORDER BY \"id\" LIMIT 1000",
                                               c::TRANSCODING_STATUS_QUEUED, last_id);
    if (page.empty()) break;
    for (const auto& row : page) {
      // Leaving here keeps both toggles on, so the next start repeats the walk.
      if (agent_interrupted()) return;
      last_id = row.id;
      auto file = db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?",
                                                   row.directory_path, row.filename);
      if (!file) continue;
      agent::remove_missing_file_from_local_queues(*this, *file, ignore_changed, dirs_changed);
    }
  }
  // Cleared only after the last page, when every queued row has been looked at.
  turn_off_toggle(TRANSCODE_QUEUE_IGNORE_PATTERN_CHANGED);
  turn_off_toggle(TRANSCODE_QUEUE_SCAN_DIRECTORIES_CHANGED);
}

// Runs before repeat_started_transcoding at start-up. Jobs in the upload state may be queued again
// there, and a leftover task would otherwise upload the result of the earlier run.
void TranscodeAgent::remove_upload_proxy_tasks() {
  db.execute("DELETE FROM \"" + TaskModel::table().name + "\" WHERE \"worker_name\" = ?",
             std::string(tasks::TASK_WORKER_PROXY_UPLOADS));
}

// Decides what happens to rows that were started or uploading when the worker stopped. The
// transcoder's type settles it: some types are queued again up to a retry limit, a watch folder
// job without a spec is given up, and other rows keep their status.
void TranscodeAgent::repeat_started_transcoding() {
  std::map<std::string, std::string> types;
  for (auto& t : storage_transcoders)
    if (t && !t->transcoder_id().empty()) types[key_of(t->transcoder_id())] = t->transcoder_type();
  // The two preview transcoders are added by their fixed ids, so their jobs are recognised even
  // when the storage list does not name them.
  types[key_of(c::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID)] = c::TRANSCODER_TYPE_IMAGEMAGICK;
  types[key_of(c::FFMPEG_PREVIEW_TRANSCODER_ID)] = c::TRANSCODER_TYPE_FFMPEG;
  const std::string max_text = fmt::format("Reached max retries: {}", c::TRANSCODE_RETRY_LOCAL_LIMIT);
  for (auto& row : rows_in({c::TRANSCODING_STATUS_STARTED, c::TRANSCODING_STATUS_RESULT_UPLOAD})) {
    if (agent_interrupted()) return;
    // A row without a transcoder id is treated like one with an unknown id: nothing can run it, so
    // it is deleted.
    auto it = row.transcoder_id ? types.find(row.transcoder_id->hex()) : types.end();
    if (it == types.end()) {
      transcode_log().warning("Missing storage transcoder. Delete transcode job: {}", job_path_of(row));
      db.atomic_delete_instance(row);
      continue;
    }
    const std::string& type = it->second;
    const auto& restart = c::TRANSCODER_TYPES_REQUIRE_RESTART;
    if (std::find(restart.begin(), restart.end(), type) != restart.end()) {
      // The count rises with each restart. With a limit of 3, rows at 0, 1 and 2 are queued again,
      // and a row already at 3 is deleted and its cloud job reported as failed.
      if (row.retry_count < c::TRANSCODE_RETRY_LOCAL_LIMIT) {
        row.job_status = c::TRANSCODING_STATUS_QUEUED;
        row.retry_count += 1;
        db.atomic_save(row);
      } else {
        transcode_log().warning("{}:{}:Reached max retries, remove from queue", job_id_text(row), row.asset_id.str());
        db.atomic_delete_instance(row);
        if (row.tarnel_job_id) tarnel::update_ongoing_job_to_failed(api(), row.tarnel_job_id->str(), max_text);
      }
    } else if (type == c::TRANSCODER_TYPE_WATCH_FOLDER_VIDEO && (!row.spec || row.spec->empty() || *row.spec == "{}")) {
      // A spec that is absent, empty or "{}" marks a job that was still starting. A watch folder
      // row with a filled spec is left as it is.
      transcode_log().warning("{}:{}:Failed to properly handle watch folder transcode job before application exit",
                    job_id_text(row), row.asset_id.str());
      db.atomic_delete_instance(row);
      if (row.tarnel_job_id)
        tarnel::update_ongoing_job_to_failed(
            api(), row.tarnel_job_id->str(),
            "Removed stuck job. Transcoding job was still starting on application stop, try restarting");
    }
  }
}

void TranscodeAgent::abort_transcode_jobs() {
  for (auto& row : rows_in({c::TRANSCODING_STATUS_ABORT})) {
    if (agent_interrupted()) return;
    db.atomic_delete_instance(row);
  }
}

// Works in two steps. The first loop sorts the rows of removed transcoders into those to delete
// and those to restart, and the second queues the restarts. Rows whose transcoder is still there
// are not touched.
void TranscodeAgent::restart_removed_transcoder_jobs() {
  std::vector<std::pair<FileModel, TranscodingJobModel>> restart;
  const std::string& tasks_table = TaskModel::table().name;
  for (auto& row : db.select<TranscodingJobModel>("ORDER BY \"id\"")) {
    if (!is_transcoder_removed(row, storage_transcoders)) continue;
    const std::string& st = row.job_status;
    // These rows have no work left to move to another transcoder.
    if (st == c::TRANSCODING_STATUS_FINISHED || st == c::TRANSCODING_STATUS_FAILED || st == c::TRANSCODING_STATUS_ABORT) {
      db.atomic_delete_instance(row);
      continue;
    }
    if (st == c::TRANSCODING_STATUS_RESULT_UPLOAD) {
      // The number of deleted tasks shows whether the upload was still pending. With 0 there was
      // no task to take back and the row is deleted; otherwise the job returns to the queue.
      int n = db.execute("DELETE FROM \"" + tasks_table + "\" WHERE \"worker_name\" = ? AND \"key\" = ?",
                         std::string(tasks::TASK_WORKER_PROXY_UPLOADS),
                         tasks::BaseTask::create_key(row.directory_path, row.filename));
      if (n == 0) {
        transcode_log().warning("{}:{}:No related proxy upload task found.", job_path_of(row), job_id_text(row));
        db.atomic_delete_instance(row);
        continue;
      }
      row.job_status = c::TRANSCODING_STATUS_QUEUED;
      db.atomic_save(row);
      transcode_log().info("{}:transcode job in uploading moved to queued", job_path_of(row));
    } else if (st == c::TRANSCODING_STATUS_STARTED) {
      row.job_status = c::TRANSCODING_STATUS_QUEUED;
      db.atomic_save(row);
    }
    // Only an entry of the file type counts, so a directory with the same path and name does not
    // keep the job alive.
    auto file = db_files.select_first<FileModel>(
        "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?", std::string(FILE_TYPE_FILE),
        row.directory_path, row.filename);
    if (!file) {
      db.atomic_delete_instance(row);
      transcode_log().info("{}:File not found. Transcode job deleted", job_path_of(row));
      continue;
    }
    const std::string tid = row.transcoder_id ? row.transcoder_id->str() : "None";
    // A restart needs at least one of the two local modes switched on and at least one transcoder
    // left to take the job.
    if ((local_transcoding || local_proxy_transcoding) && !storage_transcoders.empty()) {
      restart.emplace_back(*file, row);
      continue;
    }
    transcode_log().info("{}:Local transcoding disabled. Transcode job deleted", job_path_of(row));
    try {
      update_transcode_jobs_status(api(), row, c::TARNEL_JOB_STATUS_SKIPPED,
                                   "Local transcoder<" + tid + "> removed from the storage. Local transcoding disabled.");
    } catch (...) {
      // The row goes whether or not the cloud update succeeds, and the error is still passed on to
      // the caller.
      db.atomic_delete_instance(row);
      throw;
    }
    db.atomic_delete_instance(row);
  }
  for (auto& [file, row] : restart) {
    try {
      // The new job is queued before the old one is marked as skipped and its row deleted, so a
      // failure here does not lose the request.
      queue_re_transcode_job(file, std::nullopt, 5);
    } catch (const std::exception& e) {
      // The old row stays in the table and the loop goes on, so one failing file does not stop the
      // other restarts.
      transcode_log().error("{}:transcode job restart crashed! {}", file.full_path(), e.what());
      continue;
    }
    const std::string tid = row.transcoder_id ? row.transcoder_id->str() : "None";
    try {
      update_transcode_jobs_status(api(), row, c::TARNEL_JOB_STATUS_SKIPPED,
                                   "Local transcoder<" + tid + "> removed from the storage. Transcoding job restarted.");
    } catch (...) {
      db.atomic_delete_instance(row);
      throw;
    }
    db.atomic_delete_instance(row);
  }
}

// Has to finish before the scanning loop starts. Ignored and missing files are taken out first,
// then upload tasks are dropped, and only then are interrupted jobs queued again, so the first
// scan sees a settled queue.
void TranscodeAgent::transcode_worker_startup() {
  delete_old_failed_transcoder_jobs();
  agent::remove_ignored_files_from_transcode_queue(*this);
  remove_missing_file_transcode_jobs();
  remove_upload_proxy_tasks();
  repeat_started_transcoding();
  abort_transcode_jobs();
  agent::stop_failed_transfers(*this, c::AGENT_NAME_TRANSCODE_WORKER);
}

// ---- passes -----------------------------------------------------------------------------

void TranscodeAgent::create_tarnel_job(TranscodingJobModel& job, const std::string& transcoder_id,
                                       const std::optional<std::string>& transcoder_job_id,
                                       const std::optional<std::string>& job_title) {
  if (transcoder_job_id) job.transcoder_job_id = *transcoder_job_id;
  // A given title wins. Otherwise it is the file name, and without the extension only the last
  // suffix is cut: "clip.final.mov" becomes "clip.final".
  std::string title = job_title.value_or(
      title_includes_extension ? job.filename : std::filesystem::path(job.filename).stem().string());
  if (job.tarnel_job_id) {
    try {
      api().update_tarnel_job(
          job.tarnel_job_id->str(),
          {{"title", title},
           {"type", c::JOB_TYPE_TRANSCODE},
           {"status", c::TARNEL_JOB_STATUS_STARTED},
           {"object_type", "assets"},
           {"object_id", job.asset_id.str()},
           {"metadata", get_transcode_job_metadata(transcoder_id, local_storage_id, job.file_id.str(),
                                                   job.transcoder_job_id, true)}});
    } catch (const APIException& e) {
      // A 404 means that the cloud job has been deleted. Clearing the id lets the next block
      // create a new one, while any other error leaves the method before the row is saved.
      if (e.status_code != 404) throw;
      transcode_log().warning("Job<{}> does not exist!", job.tarnel_job_id->str());
      job.tarnel_job_id.reset();
    }
  }
  if (!job.tarnel_job_id) {
    json created = create_tarnel_trascode_job(api(), title, job.asset_id.str(), transcoder_id, local_storage_id,
                                              job.file_id.str(), job.priority, job.transcoder_job_id,
                                              c::TARNEL_JOB_STATUS_STARTED);
    // An answer without a string id leaves the row without a cloud job, but it is still marked as
    // started below.
    if (created.is_object() && created.contains("id") && created["id"].is_string())
      job.tarnel_job_id = Uuid::parse(created["id"].get<std::string>());
  }
  // Saved last and in one go, so the started status, the transcoder's job id and the cloud job id
  // reach the database together.
  job.job_status = c::TRANSCODING_STATUS_STARTED;
  job.modified_at = utc_now();
  db.atomic_save(job);
}

// One turn of the worker loop. It applies pending actions first, then lets the transcoders start
// jobs in rounds about a second apart until the queue is empty, a stop is requested or the budget
// is used up.
void TranscodeAgent::scan_transcoding_queue() {
  if (!agent::validate_local_transcode(*this, free_space_reader)) {
    transcode_log().warning("Transcode queue handling skipped. Resolve local transcode errors!");
    return;
  }
  check_agent_status(70);
  if (is_idle_event.is_set()) return;
  auto& seams = transcode_agent_seams();
  // Collected before the try block because the queue state is logged at the end even after a
  // handled API error.
  std::vector<std::string> ids;
  for (auto& t : storage_transcoders)
    if (t) ids.push_back(t->transcoder_id());
  try {
    // Aborts and priority changes come before the rounds, so the transcoders choose from a queue
    // that already reflects them.
    handle_agent_actions__abort_transcode_jobs(100);
    handle_agent_actions__change_priority(api(), local_storage_id, 100);
    if (request_new_tarnel_jobs()) queue_re_transcode_file();
    tasks::repeat_proxy_uploads(api(), *config, [this] { return agent_interrupted() || is_idle_event.is_set(); }, 1);
    QueryFilters filters;
    // The condition is passed to every transcoder's run, and without one the filter list stays
    // empty.
    if (auto cond = get_exclude_unmounted_scan_directories_expression()) filters.push_back({cond->sql, cond->params});
    StartCallback start = [this](TranscodingJobModel& job, const std::string& tid,
                                 const std::optional<std::string>& tjid, const std::optional<std::string>& title) {
      create_tarnel_job(job, tid, tjid, title);
    };
    // The value -1 stands for no log queue, which run recognises by testing for a descriptor of at
    // least 0.
    const int log_fd = logging_queue.value_or(-1);
    // Counts rounds, not measured time: a sleep_time of 30 allows up to 30 rounds with a pause
    // after each, and the time spent inside the rounds comes on top. With 0 or less no transcoder
    // runs in this turn.
    int budget = sleep_time;
    while (budget > 0) {
      for (auto& object : storage_transcoders) {
        if (!object) continue;
        if (auto* t = dynamic_cast<Transcoder*>(object.get())) {
          // Processes from earlier rounds are handled before the same transcoder is asked to start
          // more.
          t->handle_process_monitoring(api());
          t->run(api(), start, log_fd, filters);
        } else if (seams.run_transcoder_object) {
          // Objects outside the Transcoder class are run through this seam, and are passed over
          // when it is not set.
          seams.run_transcoder_object(*this, *object);
        }
      }
      // Tested after the transcoders have run, so even an empty queue gets one round of
      // monitoring.
      if (!queued_transcoder_jobs_exists() || agent_interrupted()) break;
      transcode_log().info("Continue transcode jobs scheduling");
      budget -= 1;
      sleep_one_second();
    }
  } catch (const APIConnectionError&) {
    // Holds the worker here until the cloud can be reached again, testing about once a second,
    // because further scheduling would meet the same error. A stop request ends the wait.
    while (!cloud->tarnel_connectable()) {
      if (agent_interrupted()) break;
      sleep_one_second();
      transcode_log().warning("{}:Connection is unsuccessful", config->tarnel_url);
    }
  } catch (const APIException& e) {
    // The error ends only this turn, and the loop calls the method again later.
    transcode_log().error("Caught unhandled error: {}", e.what());
  }
  log_transcode_job_queue_state(ids);
}

void TranscodeAgent::update_transcoding_job_statuses() {
  for (Transcoder* t : transcoders()) {
    // Started jobs are looked up by transcoder id, so an object without one has nothing to ask
    // for.
    if (t->transcoder_id().empty()) continue;
    auto jobs = get_transcoder_jobs_started(t->transcoder_id());
    t->update(api(), jobs, mount_point);
  }
}

// Both roles share the options and the agent class but differ in start-up work and loop body. The
// start-up work runs once, before the loop, and an exception from it keeps the loop from starting.
void run_transcode_agent(const Config& config, agent::AgentOptions options, utils::SignalHandler* signal_handler,
                         bool status_updater) {
  options.transcoding = true;
  TranscodeAgent agent(config, std::move(options));
  if (status_updater) {
    agent.restart_removed_transcoder_jobs();
    agent.infinite_loop(signal_handler, [&agent] { agent.update_transcoding_job_statuses(); }, std::nullopt,
                        "update_transcoding_job_statuses");
  } else {
    // A stop ends the running jobs at once (their rows run again at the next
    // start) rather than wait for them: SIGTERM to each job child, SIGKILL
    // to its group after the terminate time-out.
    agent.close_worker_join_timeout = 0;
    agent.transcode_worker_startup();
    agent.infinite_loop(signal_handler, [&agent] { agent.scan_transcoding_queue(); }, std::nullopt,
                        "scan_transcoding_queue");
    // Placed after the loop because only then does this worker start no more jobs.
    settle_ffmpeg_children();
  }
}

// ---- seams of the agent helpers and the file monitor ---------------------------------------

void install_edit_proxy_hooks() {
  // The hooks are plain assignments, so installing them at program start and again with the queue
  // seams leaves the same result.
  agent::agent_hooks().get_edge_proxy_folders_list = [](const json& transcoders, const std::string& mount_point,
                                                        bool initialize) {
    return get_edge_proxy_folders_list(transcoders, mount_point, initialize);
  };
  edit_proxy_seams().request_collection_map = [](const FileModel& file) {
    agent::mapper::request_collection_map(file);
  };
}

namespace {
// The job children start no agent: the hooks are in place from the start.
const bool edit_proxy_hooks_installed = (install_edit_proxy_hooks(), true);
}  // namespace

void install_transcoding_queue_seams() {
  (void)edit_proxy_hooks_installed;
  install_edit_proxy_hooks();
  auto& h = agent::helper_seams();
  // The row arrives as JSON and is turned back into a model, so that helpers use the same test as
  // restart_removed_transcoder_jobs.
  h.is_transcoder_removed = [](agent::Agent& agent, const json& row) {
    return is_transcoder_removed(job_from_json(row), agent.storage_transcoders);
  };
  h.existing_transcoding_jobs_priority_raised = [](agent::Agent& agent, const json& transcoder,
                                                   const FileModel& file, const std::optional<std::string>& job_id,
                                                   int priority, bool requested) {
    if (!agent.API) throw agent::AgentException("cloud client not set");
    // Gathers the identity of the requested job in one record. Ids the file does not have yet
    // become empty strings, so the comparison receives a text in every field.
    DuplicateRequest r;
    r.transcoder_id = utils::text_field(transcoder, "id");
    r.local_storage_id = agent.local_storage_id;
    r.file_id = file.local_file_id ? file.local_file_id->str() : "";
    r.asset_id = file.asset_id ? file.asset_id->str() : "";
    r.directory_path = file.directory_path;
    r.filename = file.filename;
    r.job_id = job_id;
    r.priority = priority;
    r.requested_from_tarnel = requested;
    return existing_transcoding_jobs_priority_raised(*agent.API, r, agent.storage_transcoders);
  };
  agent::file_monitor_seams().create_transcode_job = [](agent::FileMonitorAgent& agent, const json& f) {
    if (!agent.API) throw agent::AgentException("file_monitor: no cloud client");
    // Only the error message is taken over as an extra field, and it is left out entirely when the
    // request has none.
    json further = json::object();
    if (f.contains("error_message")) further["error_message"] = f["error_message"];
    // Missing fields get defaults: the texts become empty, the priority 5 and the status waiting.
    // No transcoder job id is passed, as the local transcoder has not started anything yet.
    return create_tarnel_trascode_job(*agent.API, f.value("title", ""), f.value("asset_id", ""),
                                      f.value("transcoder_id", ""), f.value("storage_id", ""), f.value("file_id", ""),
                                      f.value("priority", int64_t{5}), std::nullopt,
                                      f.value("status", std::string(c::TARNEL_JOB_STATUS_WAITING)), further);
  };
}

}  // namespace tsg::transcoding
