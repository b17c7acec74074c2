/*
 * Hands a transcoder's queued job rows out to free slots, records how they end in the local row
 * and the cloud job, and watches the child processes that do the work. A row goes from
 * get_queued_transcoder_jobs to a start callback; start_job_child launches a child and registers
 * it by pid. The child writes its status under a shared cache key made of its job id and pid, and
 * the parent reads that key to tell a working child from a hung one. Failures run through
 * update_job_on_crash and handle_failed_transcode_job down to update_transcode_job_status, which
 * talks to the cloud. Rows and keys need open databases, which init_databases provides in a child
 * from a map like the one database_locations returns.
 */
#include "transcoding/transcoder.h"
#include "transcoding/helpers.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "transcoding/queue.h"
#include "platform/child_entry.h"
#include "platform/http.h"
#include "platform/process_child.h"
#include "db/shared_cache.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;
namespace fs = std::filesystem;

namespace {

// An end status is final for update_transcode_job_status: a cloud job that has one keeps it, and a
// change to one takes the job status task instead of a plain update.
bool is_end_status(const std::string& status) {
  return status == c::TARNEL_JOB_STATUS_FINISHED || status == c::TARNEL_JOB_STATUS_FAILED ||
         status == c::TARNEL_JOB_STATUS_SKIPPED;
}

std::string transcoder_path_of(const TranscodingJobModel& job) { return join_relative_path(job.directory_path, job.filename); }

}  // namespace

// The limit counts std::string units, that is bytes: a text of 1200 is cut to its first 1000, one
// of exactly 1000 goes through whole.
std::string cut_job_text(const std::string& text) {
  return text.size() > JOB_ERROR_TEXT_LIMIT ? text.substr(0, JOB_ERROR_TEXT_LIMIT) : text;
}

// The empty result doubles as the "no cloud job" mark: update_transcode_job_status returns early
// on it and process_status_key turns it into "None".
std::string job_id_text(const TranscodingJobModel& job) { return job.tarnel_job_id ? job.tarnel_job_id->str() : ""; }

std::string JobCustomHandler::str() const {
  return fmt::format("{}/{}/{}/{}", job_id, pid, start_time, status);
}

// The static is built on first use and handed out by reference, so what one module fills in is
// seen by the whole process.
TranscoderSeams& transcoder_seams() {
  static TranscoderSeams seams;
  return seams;
}

Transcoder::Transcoder(bool process_monitoring_supported, bool allow_access_outside, std::vector<std::string> dirs)
    : job_process_monitoring_supported(process_monitoring_supported),
      all_scan_directories(std::move(dirs)),
      allow_access_outside_scan_directories(allow_access_outside) {}

Transcoder::~Transcoder() = default;

// Start times and the timeout check both read this clock, so a test that sets the seam moves them
// together.
double Transcoder::now() const {
  if (transcoder_seams().now) return transcoder_seams().now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void Transcoder::update(TarnelAPI&, std::vector<TranscodingJobModel>&, const std::string&) {}

// ---- scheduling --------------------------------------------------------------------

void Transcoder::handle_process_monitoring(TarnelAPI& api) {
  if (!job_process_monitoring_supported || job_proc_custom_handlers.empty()) return;
  // Dead children go first, so the stuck check that follows deals with those still running. A
  // child that dies in between is kept by that check and reaped in the next cycle.
  remove_finished_processes(api);
  remove_stuck_processes(api, monitoring_timeout, c::TRANSCODE_RETRY_LOCAL_LIMIT);
}

void Transcoder::get_queued_transcoder_jobs(TarnelAPI& api, const std::string& tid,
                                            const std::function<void(TranscodingJobModel&)>& start,
                                            std::optional<int> jobs_to_start, const QueryFilters& query_filters) {
  // With max_allowed_jobs 5 and 3 started rows, 2 slots are free. A maximum of 0 or less still
  // counts as 1, and more started rows than slots gives a negative number, which ends the call. A
  // given jobs_to_start skips the count altogether.
  int64_t free_slots = jobs_to_start ? *jobs_to_start
                                     : std::max(1, max_allowed_jobs) - get_transcoder_jobs_started_count(tid, query_filters);
  if (free_slots <= 0) return;
  for (auto& job : get_transcoder_jobs_queued(tid, 500, query_filters)) {
    // Tested before the checks below, so no cloud question is asked about a row that could not
    // start anyway.
    if (free_slots <= 0) break;
    // A row passed over here stays queued and uses no slot, so a later row for another asset can
    // still start in this cycle.
    if (auto other = first_ongoing_transcode_on_same_asset(job)) {
      transcode_log().info("{}:{}:{}:{}:Same asset transcoding job found:{}:{}", transcoder_path_of(job), job.asset_id.str(),
                 job.version_id ? job.version_id->str() : "None", job_id_text(job), other->id,
                 job_id_text(*other));
      continue;
    }
    // A settled row costs no slot either; the default check has already deleted it.
    if (queued_job_handled(api, job)) continue;
    start(job);
    // `start` returns nothing, so a row whose start fails without throwing still uses up its slot
    // for this call. A throw ends the loop and leaves the remaining rows queued.
    --free_slots;
  }
}

bool Transcoder::skip_handled_transcode_job(TarnelAPI& api, TranscodingJobModel& job) {
  if (!tarnel::transcode_job_already_handled(api.retry_500(), job_id_text(job), job.asset_id.str(),
                                             job.version_id ? job.version_id->str() : "", job.filename))
    return false;
  transcode_log().info("{}:{}:Transcode job canceled", transcoder_path_of(job), job_id_text(job));
  // The row must go, or the next cycle would pick it up and ask the cloud again.
  delete_job(job);
  return true;
}

// ---- failures and reporting ----------------------------------------------------------

void Transcoder::handle_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                             const std::optional<std::string>& tmp_dir,
                                             const std::string& error_message, const std::string&,
                                             bool is_edge_transcode, const std::optional<std::string>& job_temp_root) {
  // The seam takes a plain string and is therefore called only with a directory at hand, while the
  // default helper is given the optional as it is.
  if (transcoder_seams().delete_dir) {
    if (tmp_dir) transcoder_seams().delete_dir(*tmp_dir, job_temp_root);
  } else {
    delete_dir(tmp_dir, job_temp_root);
  }
  // No steps are passed, so the default null value applies and the steps of the cloud job are left
  // as they are.
  update_failed_transcode_job(api, job, error_message);
  // The edge job is acknowledged although it failed. A cloud error here is only logged, so it does
  // not turn a failure already reported into a new exception.
  if (is_edge_transcode) {
    try {
      api.acknowledge_edge_transcode_job(job_id_text(job));
    } catch (const APIException&) {
      transcode_log().error("Failed to acknowledge edge transcoder job <{}>.", job_id_text(job));
    }
  }
}

void Transcoder::update_job_on_crash(TarnelAPI& api, TranscodingJobModel& job, const std::string& mount_point,
                                     const std::function<void()>& work, const CrashGuardOptions& options) {
  // A local copy, because the path for unexpected errors clears it once the version has been
  // activated.
  bool activate = options.activate_asset_version;
  // Swallows standard exceptions: this runs while another error may be on its way to the caller,
  // and must not take its place.
  auto set_active = [&] {
    try {
      tarnel::set_asset_version_to_active(api, job.asset_id.str(), job.file_id.str(), job.filename,
                                          job.version_id ? std::optional<std::string>(job.version_id->str())
                                                         : std::nullopt);
    } catch (const std::exception& e) {
      transcode_log().warning("{}:Failed to set asset version active: {}", transcoder_path_of(job), e.what());
    }
  };
  // Cleanup shared by the success path and the handlers below. C++ has no finally block, so each
  // path calls it by hand, before its return or rethrow; a new exit needs the same call.
  auto finally = [&] {
    auto& drop = transcoder_seams().drop_mediainfo_cache;
    if (drop) {
      // A job may have a local path, an input URL or both, and each is dropped under its own key.
      // Normalizing gives the path one spelling: mount point "/mnt/a", an empty directory and
      // "b.mov" give "/mnt/a/b.mov".
      if (!job.directory_path.empty() || !job.filename.empty())
        drop((fs::path(mount_point) / job.directory_path / job.filename).lexically_normal().string());
      if (job.input_url) drop(*job.input_url);
    }
    if (activate) set_active();
  };
  auto fail = [&](const std::string& text) {
    handle_failed_transcode_job(api, job, options.tmp_dir, text, mount_point, options.is_edge_transcode,
                                options.job_temp_root);
  };
  try {
    work();
  } catch (const TranscoderError& e) {
    transcode_log().error("Transcode job<{}> failed: {}", job_id_text(job), e.what());
    fail(e.what());
    finally();
    // Returning instead of throwing makes a TranscoderError an ordinary failed job in the eyes of
    // the caller.
    return;
  } catch (const APIException& e) {
    transcode_log().error("Transcode job<{}> failed: {}", job_id_text(job), e.what());
    fail(e.what());
    finally();
    // With 404 or 403 the job ends here as failed. Another status, such as 500, also reaches the
    // caller, after the row and the cloud job have been dealt with.
    if (e.status_code == 404 || e.status_code == 403) return;
    throw;
  } catch (const std::exception& e) {
    transcode_log().error("Transcode job<{}> crashed. {}", job_id_text(job), e.what());
    // Reporting can fail for the same reason as the work, for example a broken database. The inner
    // catch keeps that second error from replacing the first, so the bare throw at the end still
    // raises the original one.
    try {
      fail(e.what());
    } catch (const std::exception& inner) {
      transcode_log().error("{}:Failed to report the crash: {}", transcoder_path_of(job), inner.what());
    }
    // Activation comes before the cache drop on this path; clearing the flag then keeps `finally`
    // from doing it a second time.
    if (activate) set_active();
    activate = false;
    finally();
    throw;
  }
  finally();
}

json Transcoder::update_transcode_tarnel_job_step(TarnelAPI& api, const TranscodingJobModel& job,
                                                  const json& job_steps, size_t index, const std::string& status,
                                                  const std::optional<std::string>& message) {
  // Covers jobs without steps, whose value is null rather than an array, and an index past the
  // end: index 3 of three steps returns an empty object without a cloud call.
  if (!job_steps.is_array() || index >= job_steps.size()) return json::object();
  const std::string step_id = utils::text_field(job_steps[index], "id");
  try {
    return api.update_tarnel_job_step(job_id_text(job), step_id,
                                      {{"status", status}, {"message", cut_job_text(message.value_or(""))}});
  } catch (const APIException&) {
    transcode_log().error("Failed to update job<{}> step<{}>", job_id_text(job), step_id);
    return json::object();
  }
}

namespace {
// Common end of skipped and failed jobs. The local row becomes "Failed" in both cases; only the
// cloud status tells them apart. The same status goes to the cloud job and to the step at `index`.
json end_job(TarnelAPI& api, TranscodingJobModel& job, const std::string& status,
             const std::optional<std::string>& error_message, const json& job_steps, size_t index) {
  job.job_status = c::TRANSCODING_STATUS_FAILED;
  // Saved before the cloud is asked, so the row has left the queue even if the report does not get
  // through.
  db.atomic_save(job);
  if (!job.tarnel_job_id) return json::object();
  return Transcoder::update_transcode_job_status(api, job, status, status, error_message, job_steps, index);
}
}  // namespace

json Transcoder::update_skipped_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                              const std::optional<std::string>& error_message, const json& job_steps,
                                              size_t index) {
  return end_job(api, job, c::TARNEL_JOB_STATUS_SKIPPED, error_message, job_steps, index);
}

json Transcoder::update_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                             const std::optional<std::string>& error_message, const json& job_steps,
                                             size_t index) {
  return end_job(api, job, c::TARNEL_JOB_STATUS_FAILED, error_message, job_steps, index);
}

// Reads the cloud job first, then changes its status if that is still open, then its steps. The
// result is the job as it was read, so its "status" is the one from before this update.
json Transcoder::update_transcode_job_status(TarnelAPI& api, const TranscodingJobModel& job,
                                             const std::optional<std::string>& new_job_status,
                                             const std::optional<std::string>& new_job_step_status,
                                             const std::optional<std::string>& error_message, const json& job_steps,
                                             size_t failed_job_step_index) {
  const std::string id = job_id_text(job);
  json read = json::object();
  if (id.empty()) return read;
  try {
    try {
      read = api.get_tarnel_job(id, {404});
    } catch (const APIException& e) {
      // A cloud job that no longer exists ends the call quietly, steps included. Other errors are
      // thrown on to the outer catch, which logs them.
      if (e.status_code == 404) return json::object();
      throw;
    }
    const std::string current = utils::text_field(read, "status");
    // A job read as FINISHED stays so even when FAILED is reported, and a status it already has is
    // not sent again. The steps below are still set in both cases.
    if (new_job_status && !is_end_status(current) && current != *new_job_status) {
      json fields = {{"status", *new_job_status}};
      if (error_message && !error_message->empty()) fields["error_message"] = cut_job_text(*error_message);
      if (is_end_status(*new_job_status)) {
        // The task is called with the path of the file, so the id of the cloud job has to travel
        // among the fields.
        fields["job_id"] = id;
        update_job_status_task(api, job.directory_path, job.filename, true, fields);
      } else {
        api.update_tarnel_job(id, fields);
      }
    }
    if (job_steps.is_array() && new_job_step_status) {
      // Steps before the failed one keep their status. With three steps, index 1 and status
      // FAILED, step 0 is untouched, step 1 becomes FAILED with the message, and step 2 becomes
      // SKIPPED with an empty message.
      for (size_t i = failed_job_step_index; i < job_steps.size(); ++i) {
        const std::string step_id = utils::text_field(job_steps[i], "id");
        if (i == failed_job_step_index)
          api.update_tarnel_job_step(id, step_id,
                                     {{"status", *new_job_step_status},
                                      {"message", cut_job_text(error_message.value_or(""))}});
        else
          api.update_tarnel_job_step(id, step_id, {{"status", c::TARNEL_JOB_STATUS_SKIPPED}, {"message", ""}});
      }
    }
  } catch (const APIException& e) {
    transcode_log().warning("{}: Job status update failed: {}", id, e.what());
  }
  return read;
}

bool Transcoder::skip_transcode_job(TarnelAPI& api, TranscodingJobModel& job) {
  // An unset flag counts as not requested. A job requested from the cloud goes ahead without the
  // proxy lookup, so it can replace an existing proxy.
  if (job.requested_from_tarnel.value_or(false)) {
    transcode_log().info("{}:force proxy creation, continue transcoding.", transcoder_path_of(job));
    return false;
  }
  const std::string version = job.version_id ? job.version_id->str() : "";
  if (tarnel::has_proxy(api, job.asset_id.str(), version, transcoder_path_of(job))) {
    transcode_log().warning("{}:{}:Skip transcode job. Asset has closed proxy.", transcoder_path_of(job), job_id_text(job));
    // No step status is given, so only the job itself is marked. Cloud errors are logged inside
    // that call, which lets the row be deleted afterwards all the same.
    if (job.tarnel_job_id)
      update_transcode_job_status(api, job, c::TARNEL_JOB_STATUS_SKIPPED, std::nullopt,
                                  "Asset has closed proxy. Issue a manual re-transcode to overwrite existing proxy.");
    delete_job(job);
    return true;
  }
  transcode_log().info("{}:{}:{}:{}:Proxy not found.", transcoder_path_of(job), job.asset_id.str(), version, job_id_text(job));
  return false;
}

void Transcoder::remove_any_preview_jobs(const std::string& directory_path, const std::string& filename) {
  for (const auto& tid : {c::FFMPEG_PREVIEW_TRANSCODER_ID, c::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID}) {
    // Takes at most one row per preview transcoder and only a queued one; a preview that has
    // started is left to run. The id is converted to its hex form to match the column.
    auto row = db.select_first<TranscodingJobModel>(
        "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"transcoder_id\" = ? AND \"job_status\" = ?",
        directory_path, filename, Uuid(tid).hex(), c::TRANSCODING_STATUS_QUEUED);
    if (!row) continue;
    transcode_log().info("{}:remove preview job", join_relative_path(directory_path, filename));
    db.atomic_delete_instance(*row);
  }
}

// ---- child processes -------------------------------------------------------------------

std::string Transcoder::process_status_key(const std::string& job_id, pid_t process_pid) {
  // An empty id and "None" give the same key, for example "None_4711". That matters because the
  // handler stores "None" while the child passes the empty text. The pid keeps jobs without a
  // cloud id apart.
  return fmt::format("{}_{}", job_id.empty() ? "None" : job_id, process_pid);
}

void Transcoder::add_process_for_monitoring(const TranscodingJobModel& job, pid_t process_pid,
                                            std::shared_ptr<utils::CustomProcess> process) {
  if (!job_process_monitoring_supported) return;
  JobCustomHandler h;
  h.job_id = job_id_text(job).empty() ? "None" : job_id_text(job);
  h.pid = process_pid;
  h.start_time = now();
  h.row_id = job.id;
  // Kept in hex form because started_row_of compares it with the transcoder_id column as it is.
  h.transcoder_id = job.transcoder_id ? job.transcoder_id->hex() : "";
  h.process = std::move(process);
  transcode_log().debug("Added new custom handler {}", h.str());
  job_proc_custom_handlers.push_back(std::move(h));
}

// Daemon flag, process group and inherited descriptor are all set before start(), as they shape
// how the child is launched. Only ProcessStartError is turned into on_failure and a null result;
// other exceptions go to the caller.
std::shared_ptr<utils::CustomProcess> Transcoder::start_job_child(
    const TranscodingJobModel& job, const std::string& entry, json start_data, const std::string& name,
    int log_queue_fd, const logging::Logger& log, const std::function<void(const std::string& error_message)>& on_failure) {
  try {
    auto process = utils::CustomProcess::create(entry, std::move(start_data), name);
    process->set_daemon(true);
    process->set_own_process_group(true);
    if (log_queue_fd >= 0) process->inherit_fd("log_queue_fd", log_queue_fd);
    process->start();
    // Registered right after the start, since there is no pid before it. Without monitoring
    // support this does nothing, and the returned pointer is then the caller's one hold on the
    // child.
    add_process_for_monitoring(job, process->pid(), process);
    return process;
  } catch (const utils::ProcessStartError& e) {
    log.error("{}:Failed to start transcode process: {}", job.str(), e.what());
    on_failure(std::string("Failed to start transcode process: ") + e.what());
    return nullptr;
  }
}

bool Transcoder::handler_alive(JobCustomHandler& handler) const {
  if (handler.process) return handler.process->is_alive();
  // Signal 0 sends nothing and only tests whether the process can be signalled. The pid must be
  // positive, because kill() takes 0 and negative values as process groups.
  return handler.pid > 0 && ::kill(handler.pid, 0) == 0;
}

namespace {
// The "Started" row of a handler: by its row id (same transcoder), so that a
// row without cloud job is found as well.
std::optional<TranscodingJobModel> started_row_of(const JobCustomHandler& h) {
  // Asking for "Started" makes the lookup double as a test for unfinished work: once the row has
  // moved on or been deleted, nothing is found and nothing is reported as failed.
  auto row = db.select_first<TranscodingJobModel>("WHERE \"id\" = ? AND \"job_status\" = ? AND \"transcoder_id\" = ?",
                                                  h.row_id, c::TRANSCODING_STATUS_STARTED, h.transcoder_id);
  if (!row) return std::nullopt;
  // A row that now carries another cloud job id is not this child's attempt and is left alone. A
  // handler with "None" has no id to compare and accepts the row.
  if (h.job_id != "None" && job_id_text(*row) != h.job_id) return std::nullopt;
  return row;
}
}  // namespace

void Transcoder::remove_finished_processes(TarnelAPI& api) {
  if (transcoder_id().empty()) return;
  utils::refresh_live_sub_processes_handlers();
  std::vector<JobCustomHandler> live;
  for (auto& h : job_proc_custom_handlers) {
    // A living child is copied into the new list, not moved, so the member list stays whole until
    // it is replaced after the loop, even if a cloud call throws.
    if (handler_alive(h)) {
      live.push_back(h);
      continue;
    }
    // The child is gone but its row still says "Started", so it ended without settling the job.
    // The row is deleted, and the cloud job, if there is one, is set to failed.
    if (auto row = started_row_of(h)) {
      transcode_log().info("{}:{}:Job removed from transcoding queue and marked failed", row->input_url ? utils::strip_url_query(*row->input_url) : transcoder_path_of(*row),
                 h.job_id);
      db.atomic_delete_instance(*row);
      if (row->tarnel_job_id)
        tarnel::update_ongoing_job_to_failed(api, row->tarnel_job_id->str(), "Transcoding failed abruptly");
    }
    // The child has already ended, so join gets a timeout of 0. Its status key goes too, since the
    // system may give the same pid to a later process.
    if (h.process) h.process->join(0);
    if (db_cache.is_initialized()) utils::delete_cache_value(process_status_key(h.job_id, h.pid));
  }
  job_proc_custom_handlers = std::move(live);
  for (const auto& h : job_proc_custom_handlers) transcode_log().debug("Ongoing jobs: {}", h.str());
}

void Transcoder::remove_stuck_processes(TarnelAPI& api, int timeout, int retry_limit) {
  if (transcoder_id().empty()) return;
  utils::refresh_live_sub_processes_handlers();
  const double t = now();
  std::vector<JobCustomHandler> kept;
  for (auto& h : job_proc_custom_handlers) {
    // The timeout limits the wait for the first status, not the length of the job. With a timeout
    // of 60 and a start at 1000, the child is left alone up to 1060 and looked into after that.
    // Dead children are kept here for remove_finished_processes.
    if (!handler_alive(h) || h.status != PROCESS_STATUS_PENDING || t - h.start_time <= timeout) {
      kept.push_back(h);
      continue;
    }
    // The child has reported after all. Storing its status in the handler ends the pending state,
    // so later cycles skip this cache lookup.
    if (auto status = read_process_status(h.job_id, h.pid)) {
      h.status = *status;
      kept.push_back(h);
      continue;
    }
    auto row = started_row_of(h);
    // Without a matching "Started" row there is no job to retry or fail, so the child is not
    // killed and is looked at again next cycle.
    if (!row) {
      kept.push_back(h);
      continue;
    }
    transcode_log().warning("Timeout reached. Kill {}", h.str());
    // A child started through CustomProcess is killed and joined by its object; one known by pid
    // alone can only be sent the signal.
    if (h.process) {
      h.process->kill();
      h.process->join(10);
    } else if (::kill(h.pid, SIGKILL) != 0) {
      transcode_log().info("Could not kill transcode process {}", h.pid);
    }
    // The child may have written its key between the lookup above and the kill.
    utils::delete_cache_value(process_status_key(h.job_id, h.pid));
    // With a limit of 2, a row at 0 or 1 is queued again with its count raised by one, and a row
    // at 2 is given up: three timeouts in all. The killed handler is not kept in either case, so a
    // retry is registered as a new child.
    if (row->retry_count < retry_limit) {
      row->job_status = c::TRANSCODING_STATUS_QUEUED;
      row->retry_count += 1;
      transcode_log().info("{}:{}:Retry job", transcoder_path_of(*row), h.job_id);
      db.atomic_save(*row);
    } else {
      transcode_log().info("{}:{}:Max retry reached", transcoder_path_of(*row), h.job_id);
      db.atomic_delete_instance(*row);
      if (row->tarnel_job_id) tarnel::update_ongoing_job_to_failed(api, row->tarnel_job_id->str(), "Timeout");
    }
  }
  job_proc_custom_handlers = std::move(kept);
}

// The key holds the pid of the caller, so this has to run in the child itself:
// remove_stuck_processes looks under the pid it noted at the start.
void Transcoder::update_process_status(const TranscodingJobModel& job, const std::string& status) {
  if (!job_process_monitoring_supported) return;
  transcode_log().debug("{}:{}:Set process status", transcoder_path_of(job), status);
  utils::add_cache_value(process_status_key(job_id_text(job), ::getpid()), status);
}

void Transcoder::delete_process_status(const TranscodingJobModel& job) {
  // Static, so it cannot see the monitoring flag; it tests instead whether this process has opened
  // the shared cache.
  if (!db_cache.is_initialized()) return;
  utils::delete_cache_value(process_status_key(job_id_text(job), ::getpid()));
}

std::optional<std::string> Transcoder::read_process_status(const std::string& job_id, pid_t process_pid) {
  return utils::get_cache_value(process_status_key(job_id, process_pid));
}

void Transcoder::init_databases(const std::map<std::string, std::string>& locations,
                                const std::optional<std::string>& journal_mode) {
  for (auto& record : databases) {
    auto it = locations.find(record.name());
    const std::string location = it == locations.end() ? "" : it->second;
    transcode_log().debug("Connect to database[{}]: {}", record.name(), location.empty() ? "None" : location);
    // A database without a location is skipped and its record stays as it was, so a partial map
    // opens just the databases it names.
    if (location.empty()) continue;
    InitDatabaseOptions o;
    o.journal_mode = journal_mode;
    init_database(record.db(), location, o);
    // Set only after the open has gone through; database_locations prefers this value to asking
    // the database.
    record.location = location;
  }
}

// Databases without a location are left out, which init_databases treats the same as an empty one.
std::map<std::string, std::string> Transcoder::database_locations() {
  std::map<std::string, std::string> out;
  for (auto& record : databases) {
    auto location = record.location ? record.location : record.db().location();
    if (location) out[record.name()] = *location;
  }
  return out;
}

std::optional<json> Transcoder::get_optional_settings_field(const std::string& field_name) const {
  // The test for the key is required: operator[] on a const json object must not be used with a
  // missing key. A field that is present but null comes back as a json null, not as absent.
  if (!settings.is_object() || !settings.contains(field_name)) return std::nullopt;
  return settings[field_name];
}

void Transcoder::update_job_spec(TranscodingJobModel& job, const json& data) {
  // Parsing with exceptions off gives a discarded value for broken text. That is not an object, so
  // the merge starts from an empty one and the unreadable text is overwritten.
  json spec = job.spec ? json::parse(*job.spec, nullptr, false) : json::object();
  if (!spec.is_object()) spec = json::object();
  // The merge is shallow: {"a":{"x":1}} updated with {"a":{"y":2}} becomes {"a":{"y":2}}.
  for (const auto& [k, v] : data.items()) spec[k] = v;
  job.spec = spec.dump();
  db.atomic_save(job);
}

// ---- profile -------------------------------------------------------------------------------

TranscodeProfile::TranscodeProfile(std::vector<std::string> cmd, std::string source, std::string transcoder_name)
    : cmd_(std::move(cmd)), source_(std::move(source)), name_(std::move(transcoder_name)),
      start_(std::chrono::steady_clock::now()) {}

// Runs on every way out of the scope, exceptions included, so failed commands are timed as well.
// The steady clock keeps the figure right when the system time is changed meanwhile.
TranscodeProfile::~TranscodeProfile() {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  transcode_log().debug("stats:{}:{}:Took {:.2f} seconds; command: {}", name_, source_, seconds, fmt::join(cmd_, " "));
}

}  // namespace tsg::transcoding
