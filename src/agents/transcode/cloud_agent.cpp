/*
 * Registers this machine with the cloud service as one transcoder and works off the job queues of
 * the storages attached to it. Construction has a fixed order: client, databases, program probes,
 * the transcoder record, the local transcoder built from that record, then one worker record per
 * storage. Each loop pass checks local conditions, sends the heartbeat, confirms the attachments
 * at intervals and hands `transcode_workers` and `worker_storage_ids` to the cloud transcoder.
 * Those two containers describe the same storages and have to change together. At start-up, rows
 * left over from an earlier run are requeued or dropped before the loop begins; at its end the
 * worker records are set inactive.
 */
#include "agents/transcode/cloud_agent.h"

#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/progress_recorder.h"
#include "db/shared_cache.h"
#include "platform/process_child.h"
#include "platform/process_pipe.h"
#include "platform/process_signals.h"
#include "platform/program_probes.h"
#include "platform/time_source.h"
#include "transcoding/queue.h"
#include "transcoding/transcode_cloud.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

// Returns "" for a missing key, a null and a record that is not an object, so callers test for an
// absent id with empty(). Other non-string values are dumped: an id sent as the number 42 and one
// sent as the string "42" both give 42 and compare equal.
std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  const json& v = record[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The records of a page answer (a list, or a map with `objects`).
json page_objects(const json& answer) {
  // An answer of any other shape gives an empty list, so callers simply loop zero times;
  // is_worker_transcoder_active then reports the transcoder as detached.
  if (answer.is_array()) return answer;
  if (answer.is_object() && answer.contains("objects") && answer["objects"].is_array()) return answer["objects"];
  return json::array();
}

std::string system_host_name() {
  char name[256] = {0};
  // The buffer is zeroed and its last byte is kept out of the call, so the name stays terminated
  // even when a long host name is cut off.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "unknown";
  return name;
}

// Every "Started" row, oldest first.
std::vector<TranscodingJobModel> started_rows() {
  const TableInfo& t = TranscodingJobModel::table();
  auto st = db.connection().prepare(
      fmt::format("SELECT {} FROM \"{}\" WHERE \"job_status\" = ? ORDER BY \"id\"", t.select_list, t.name));
  st.bind(1, c::TRANSCODING_STATUS_STARTED);
  // All rows are copied out before returning, so the caller can save and delete rows while it
  // walks the result without disturbing an open query.
  std::vector<TranscodingJobModel> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  return out;
}

// A hook, when set, decides alone and the program itself is not tried.
bool probe_program(const std::string& program) {
  auto& hooks = agent::agent_hooks();
  return hooks.program_available ? hooks.program_available(program) : utils::can_run_util(program, true);
}

}  // namespace

// ---- construction --------------------------------------------------------------------

TranscodeCloudAgent::TranscodeCloudAgent(const Config& cfg, agent::AgentOptions options)
    : agent::Agent(cfg, std::move(options), Unconstructed{}) {
  const Config& conf = *config;
  // `options` was moved from in the initialiser list and must not be read any more; the values
  // come from agent_options() instead.
  const agent::AgentOptions& o = agent_options();
  // 1. Process fields and the cloud client; no storage.
  initialize = o.initialize;
  debug_mode = conf.debug;
  sleep_time = static_cast<int>(conf.sleep_time);
  logging_queue = o.logging_queue;
  signal_handler = o.signal_handler;
  parent_pid = o.parent_pid;
  pipe_connection = o.pipe_conn;
  app_profiler = utils::AppProfiler::get();
  progress_recorder = std::make_shared<utils::FileProgressRecorder>("");
  tarnel_data = o.tarnel_data.value_or(json::object());
  if (!tarnel_data.is_object()) tarnel_data = json::object();
  // All trailing slashes are removed before the client gets the address, so "host//" becomes
  // "host".
  std::string url = conf.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (o.cloud) {
    cloud = o.cloud;
  } else {
    API = std::make_shared<TarnelAPI>(conf.app_id, url, conf.auth_token);
    cloud = agent::make_cloud(conf, API);
  }
  if (initialize) agent_log().info("Version: {}", TSG_VERSION);

  // 2. Databases in the edge data folder.
  initialize_databases();

  // 3. Local transcoding and the programs.
  local_transcoding = true;
  local_keyframe_transcoding = true;
  local_proxy_transcoding = true;
  // The probes have to come before step 5: init_storage_transcoders reads these flags and exits
  // when ffmpeg, convert or montage is missing. A missing pdftoppm is only recorded.
  ffmpeg_enabled = probe_program("ffmpeg");
  magick_convert_enabled = probe_program("convert");
  magick_montage_enabled = probe_program("montage");
  pdftoppm_enabled = probe_program("pdftoppm");
  max_allowed_jobs = static_cast<int>(conf.max_transcoding_jobs);

  // 4. The worker transcoder; its setting wins over the configured maximum.
  init_worker_transcoder();
  if (worker_transcoder.is_object() && worker_transcoder.contains("settings") &&
      worker_transcoder["settings"].is_object()) {
    // Only an integer overrides the configuration: with 2 configured, a setting of 4 gives 4,
    // while the text "4" is ignored and leaves 2.
    const json& settings = worker_transcoder["settings"];
    if (settings.contains("max_transcoding_jobs") && settings["max_transcoding_jobs"].is_number_integer())
      max_allowed_jobs = settings["max_transcoding_jobs"].get<int>();
  }

  // 5. The storage transcoders, 6. the worker records.
  init_storage_transcoders();
  // No storage is known yet, so the detach check has nothing to do and each attached storage is
  // taken in as new. It needs the id that init_worker_transcoder has set.
  update_active_transcoder_workers();

  // 7. Scanner-side fields keep their neutral defaults (no uploads, no
  // journal, no ignore patterns, no mapping, no edit-proxy folders).

  // 8. ImageMagick's resource limits.
  if (initialize && probe_program("identify") && agent::agent_hooks().validate_image_magick_resource_limits) {
    try {
      agent::agent_hooks().validate_image_magick_resource_limits(*this);
    } catch (const utils::ProcessExit&) {
      // Caught ahead of the general handler so that an exit requested inside the check passes
      // through unchanged and is not wrapped in a second sys_exit.
      throw;
    } catch (const std::exception& e) {
      sys_exit(e.what());
    }
  }
}

TranscodeCloudAgent::~TranscodeCloudAgent() = default;

TarnelAPI& TranscodeCloudAgent::api() { return agent::api_of(*this); }

double TranscodeCloudAgent::now() {
  if (clock) return clock();
  // TSG_TEST_TIME_SCALE (tests) shortens the periods as it does the supervisor's pauses.
  static const double scale = TimeSource::from_environment().scale();
  // Dividing makes time run faster for scales below 1: at 0.1, six real seconds count as the 60 of
  // a heartbeat period. The scale is read once, on first use, and an injected `clock` is not
  // scaled.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() / scale;
}

std::string TranscodeCloudAgent::initialize_database_location(const std::string& db_file_name) {
  const Config& conf = *config;
  std::optional<std::string> path;
  try {
    path = utils::get_app_data_file_path(conf.app_id, conf.data_location, initialize, c::EDGE_TRANSCODER_DATA_LOCATION,
                                         c::EDGE_TRANSCODER_DATA_LOCATION_OSX, db_file_name);
  } catch (const std::invalid_argument&) {
    path.reset();
  }
  // An invalid location and a path that came back empty end in the same message. The dereference
  // below relies on sys_exit not returning.
  if (!path)
    sys_exit(fmt::format("Write permission for path required! {}",
                         utils::get_data_folder(conf.data_location, /*is_edge_transcoder=*/true)));
  return *path;
}

std::optional<json> TranscodeCloudAgent::cached_json(const std::string& key) {
  auto text = get_cache_value(key);
  if (!text) return std::nullopt;
  try {
    json value = json::parse(*text);
    // Valid JSON that is not an object, such as a list or a number, also counts as absent, so
    // callers can treat the result as a record.
    if (value.is_object()) return value;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

std::string TranscodeCloudAgent::worker_transcoder_id() const { return text_of(worker_transcoder, "id"); }

// ---- the worker transcoder ----------------------------------------------------------

void TranscodeCloudAgent::init_worker_transcoder() {
  const Config& conf = *config;
  std::optional<json> cached = cached_json(WORKER_TRANSCODER_CACHE_KEY);
  // A configured id wins over the cached one. With neither, the id is empty, the fetch is skipped
  // and `record` stays null, which leads to the creation branch below.
  std::string id = conf.transcoder_id.value_or(cached ? text_of(*cached, "id") : "");
  json record;
  if (!id.empty()) {
    try {
      record = api().get_transcoder(id, {404});
      // An answer without an id is treated like an unknown transcoder: null sends it to the same
      // branch as a 404 that was let through.
      if (!record.is_object() || record.empty() || !record.contains("id")) record = nullptr;
    } catch (const APIException& e) {
      // With a cached record, a 404 ends the process instead of falling through. Otherwise an
      // initialising run without a configured id would register a second transcoder and replace
      // the cached record.
      if (e.status_code == 404 && cached) {
        transcode_log().warning(
            "Could not find transcoder <{}> in tarnel. Execute program with --clear-transcoder-data flag to delete it "
            "from local cache",
            id);
        sys_exit(e.what());
      }
      // A configured id that the cloud service does not know is no record.
      if (e.status_code != 404) {
        transcode_log().error("Failed to fetch data for transcoder <{}>.", id);
        sys_exit(e.what());
      }
    }
  }
  if (record.is_null()) {
    // Only the initialisation process may create a transcoder; a normal worker start without a
    // record exits. A configured id is never replaced by a new transcoder either.
    if (!initialize) sys_exit("Failed to init worker transcoder!");
    if (conf.transcoder_id) sys_exit(fmt::format("The provided transcoder<{}> does not exist!", *conf.transcoder_id));
    // The configured maximum is written into the new record's settings, and the constructor
    // prefers that setting. A later change of the configuration therefore has no effect while the
    // record holds an integer there.
    json body = {{"name", "Edge transcoder #" + (host_name ? host_name() : system_host_name())},
                 {"type", c::TRANSCODER_TYPE_TARNEL_EDGE_TRANSCODER},
                 {"settings", {{"max_transcoding_jobs", conf.max_transcoding_jobs}, {"local", false}}}};
    try {
      record = api().create_transcoder(body);
    } catch (const APIException& e) {
      transcode_log().error("Failed to create new tarnel worker transcoder.");
      sys_exit(e.what());
    }
    if (!record.is_object() || text_of(record, "id").empty()) sys_exit("Failed to create new tarnel worker transcoder.");
  }
  worker_transcoder = record;
  // Both a fetched and a new record are stored, so the cache is refreshed at each start. Only its
  // id is used when it is read back here.
  add_cache_value(WORKER_TRANSCODER_CACHE_KEY, record.dump());
}

void TranscodeCloudAgent::init_ffmpeg_transcoder_handler() {
  if (!ffmpeg_enabled) sys_exit("ffmpeg must be available through system PATH.");
}

void TranscodeCloudAgent::init_imagemagick_transcoder_handler() {
  if (!magick_convert_enabled) sys_exit("ImageMagick `convert` must be available through system PATH.");
  if (!magick_montage_enabled) sys_exit("ImageMagick `montage` must be available through system PATH.");
}

void TranscodeCloudAgent::init_storage_transcoders() {
  init_ffmpeg_transcoder_handler();
  init_imagemagick_transcoder_handler();
  // Clearing first makes a repeated call replace the transcoder rather than add another one, of
  // which cloud_transcoder would find only the first.
  storage_transcoders.clear();
  storage_transcoders.push_back(make_transcode_cloud_transcoder(*this));
}

TranscodeCloudTranscoder* TranscodeCloudAgent::cloud_transcoder() {
  // The returned pointer is not owned by the caller; it stays valid only until
  // `storage_transcoders` is cleared or rebuilt.
  for (auto& t : storage_transcoders)
    if (auto* cloud_t = dynamic_cast<TranscodeCloudTranscoder*>(t.get())) return cloud_t;
  return nullptr;
}

// ---- worker records --------------------------------------------------------------------

void TranscodeCloudAgent::remember_worker(const std::string& storage_id, const json& worker) {
  // The vector keeps the order and the map the records, and both must hold the same ids: the
  // status loops index the map with ids from the vector, and a missing one would be inserted as a
  // null record. Remembering a known storage replaces its record and keeps its place.
  if (std::find(worker_storage_ids.begin(), worker_storage_ids.end(), storage_id) == worker_storage_ids.end())
    worker_storage_ids.push_back(storage_id);
  transcode_workers[storage_id] = worker;
}

void TranscodeCloudAgent::forget_worker(const std::string& storage_id) {
  // Only the memory of this process is cleared. The cached record stays, so a storage that is
  // attached again can pick up its former worker id.
  worker_storage_ids.erase(std::remove(worker_storage_ids.begin(), worker_storage_ids.end(), storage_id),
                           worker_storage_ids.end());
  transcode_workers.erase(storage_id);
}

void TranscodeCloudAgent::populate_transcode_worker_with_edit_proxy_if_attached(json& worker) {
  const std::string storage_id = text_of(worker, "storage_id");
  if (storage_id.empty()) return;
  json transcoders = page_objects(api().get_storage_transcoders(storage_id));
  for (const auto& t : transcoders) {
    // The first edit proxy in the answer's order wins. Without one the key stays absent, so its
    // presence tells whether the storage has an edit proxy.
    if (text_of(t, "type") == c::TRANSCODER_TYPE_EDIT_PROXY) {
      worker["edit_proxy_transcoder"] = t;
      return;
    }
  }
}

std::optional<json> TranscodeCloudAgent::init_transcode_worker(const std::string& storage_id) {
  const std::string key = EDGE_TRANSCODE_WORKER_CACHE_PREFIX + storage_id;
  std::optional<json> worker;
  // A cached id is only a hint: the record is read again from the cloud, and a new one is created
  // when it is gone or belongs to another storage.
  if (auto cached = cached_json(key); cached && !text_of(*cached, "id").empty()) {
    try {
      json record = api().get_edge_transcode_worker(text_of(*cached, "id"), {404});
      if (record.is_object() && !record.empty() && record.contains("id")) worker = record;
    } catch (const APIException& e) {
      // Only a 404 leads to creating a new worker. Other errors are raised, as a passing outage
      // would otherwise leave a second record for the same storage.
      if (e.status_code != 404) throw;
    }
    if (worker && text_of(*worker, "storage_id") != storage_id) {
      const std::string other = text_of(*worker, "storage_id");
      transcode_log().warning("Remote transcode worker is using wrong storage<{}>! ", other);
      // This removes the entry of the storage that the record names; the entry under `key` is
      // written again at the end with the new worker.
      delete_cache_value(EDGE_TRANSCODE_WORKER_CACHE_PREFIX + other);
      worker.reset();
    }
    if (worker) populate_transcode_worker_with_edit_proxy_if_attached(*worker);
  }
  if (!worker) {
    try {
      json record = api().create_edge_transcode_worker(
          {{"status", c::EDGE_TRANSCODE_WORKER_STATUS_ACTIVE}, {"storage_id", storage_id}});
      // Thrown inside the try block on purpose of sharing its handler: an answer without an id is
      // logged and raised just like a failed call.
      if (!record.is_object() || text_of(record, "id").empty())
        throw APIException("Failed to create new edge transcode worker.");
      worker = record;
    } catch (const APIException&) {
      transcode_log().error("Failed to create new edge transcode worker.");
      throw;
    }
    populate_transcode_worker_with_edit_proxy_if_attached(*worker);
  }
  // The cached copy is the cloud record itself.
  json stored = *worker;
  stored.erase("edit_proxy_transcoder");
  add_cache_value(key, stored.dump());
  return worker;
}

bool TranscodeCloudAgent::is_worker_transcoder_active(const std::string& storage_id) {
  json transcoders = page_objects(api().get_storage_transcoders(storage_id, std::nullopt, 100));
  const std::string id = worker_transcoder_id();
  for (const auto& t : transcoders)
    if (text_of(t, "id") == id) return true;
  return false;
}

void TranscodeCloudAgent::update_active_transcoder_workers() {
  // The loop walks a copy because forget_worker erases from `worker_storage_ids`, which would
  // invalidate the iterators of a loop over the original.
  for (const auto& storage_id : std::vector<std::string>(worker_storage_ids)) {
    if (!is_worker_transcoder_active(storage_id)) {
      transcode_log().warning("Transcoder is detached from the storage <{}>.", storage_id);
      forget_worker(storage_id);
    }
  }
  // Known storages go through init_transcode_worker again as well, so each call refreshes their
  // records and picks up an edit proxy that was added or removed. Only the warning is limited to
  // new ones.
  json storages = page_objects(api().get_transcoder_storages(worker_transcoder_id()));
  for (const auto& storage : storages) {
    const std::string storage_id = text_of(storage, "id");
    if (storage_id.empty()) continue;
    if (!transcode_workers.count(storage_id))
      transcode_log().warning("New storage added \"{}\"<{}>", text_of(storage, "name"), storage_id);
    if (auto worker = init_transcode_worker(storage_id)) remember_worker(storage_id, *worker);
  }
}

void TranscodeCloudAgent::update_worker_status(json& worker, const std::string& status) {
  json answer = api().update_edge_transcode_worker(text_of(worker, "id"), {{"status", status}});
  // The local status changes only after the cloud accepted the update; if the call throws, the
  // record keeps its old status.
  worker["status"] = status;
  (void)answer;
}

void TranscodeCloudAgent::request_restart(const std::string& reason, const std::string& subject) {
  // Without a pipe there is no supervisor to ask, so the request ends as a log entry and the
  // worker carries on.
  if (!pipe_connection) {
    transcode_log().error("{} Restart of the application is required.", subject);
    return;
  }
  try {
    pipe_connection->send(utils::PipeMessage{"restart_application", reason, std::nullopt});
    transcode_log().error("{} Application restart requested.", subject);
  } catch (const utils::PipeError&) {
    transcode_log().error("{} Failed to request worker restart.", subject);
  }
}

void TranscodeCloudAgent::update_workers_status(const std::string& status, bool force) {
  const double t = now();
  // A change of status goes out at once; the same status once per period.
  if (!force && last_heartbeat_ && status == last_heartbeat_status_ && t - *last_heartbeat_ < EDGE_WORKER_STATUS_PERIOD)
    return;
  // The time is noted before the calls, so a failed heartbeat is not repeated at once. With
  // "ACTIVE" sent at 100 s, a call at 159 s is skipped and one at 160 s goes out.
  last_heartbeat_ = t;
  last_heartbeat_status_ = status;
  for (const auto& storage_id : worker_storage_ids) {
    try {
      update_worker_status(transcode_workers[storage_id], status);
    } catch (const APIException& e) {
      if (e.status_code != 404) throw;
      // The first missing record ends the round: one restart request is enough, and the remaining
      // storages are not updated.
      request_restart("Edge transcoder record is missing.", "Edge transcoder worker record is missing.");
      return;
    }
  }
}

void TranscodeCloudAgent::set_workers_inactive() {
  if (workers_set_inactive_) return;
  // The signal callback and the end of run_transcode_cloud_worker can both arrive here; the flag
  // lets the first call do the work. It is set before the updates, so a failed one is not tried
  // again.
  workers_set_inactive_ = true;
  for (const auto& storage_id : worker_storage_ids) {
    // The error is caught per storage so that one failure does not keep the others from being
    // marked inactive. These updates bypass the heartbeat period.
    try {
      update_worker_status(transcode_workers[storage_id], c::EDGE_TRANSCODE_WORKER_STATUS_INACTIVE);
    } catch (const APIException& e) {
      transcode_log().error("Failed to update transcode worker: {}", e.what());
    }
  }
}

bool TranscodeCloudAgent::worker_transcoder_exists() {
  try {
    api().get_transcoder(worker_transcoder_id());
    return true;
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
  }
  if (!pipe_connection) {
    transcode_log().error("Transcoder is missing. Restart of the application is required.");
    // Reports true although the record is missing, as nobody can restart the process;
    // confirm_active_workers then goes on to refresh the storages.
    return true;
  }
  request_restart("Transcoder is missing.", "Transcoder is missing.");
  return false;
}

void TranscodeCloudAgent::confirm_active_workers() {
  const double t = now();
  // The first loop pass always gets through, because construction does not set the time. As the
  // time is noted before the cloud calls, an error among them also postpones the next attempt by a
  // full period.
  if (last_confirmation_ && t - *last_confirmation_ < EDGE_WORKER_STATUS_PERIOD) return;
  last_confirmation_ = t;
  if (!worker_transcoder_exists()) {
    worker_active = false;
    return;
  }
  update_active_transcoder_workers();
  if (worker_storage_ids.empty()) {
    transcode_log().warning("Transcoder is detached from the storage.");
    worker_active = false;
  } else {
    // Being inactive is not final: once a storage is attached again, the next confirmation
    // switches the worker back on.
    worker_active = true;
  }
}

// ---- the loop ----------------------------------------------------------------------------

void TranscodeCloudAgent::scan_transcoding_queue() {
  // Set back on each pass because a pass with started jobs lowers it to 1 below.
  sleep_time = static_cast<int>(config->sleep_time);
  if (!agent::validate_local_transcode(*this, free_space_reader)) {
    transcode_log().error("Transcode queue handling skipped. Resolve local transcode errors!");
    // A change to inactive is sent at once, outside the period, and so is the change back when the
    // check passes again. The confirmation and the queue are left alone until then.
    update_workers_status(c::EDGE_TRANSCODE_WORKER_STATUS_INACTIVE);
    return;
  }
  update_workers_status(c::EDGE_TRANSCODE_WORKER_STATUS_ACTIVE);
  confirm_active_workers();
  if (!worker_active) transcode_log().warning("Transcoder is not active.");
  if (auto* transcoder = cloud_transcoder()) {
    transcoder->run(api(), transcode_workers, worker_storage_ids, config->additional_metadata_extraction,
                    logging_queue.value_or(-1));
    if (get_transcoder_jobs_started_count(transcoder->transcoder_id()) > 0) {
      transcode_log().debug("Pool more jobs");
      sleep_time = 1;
    }
  }
  log_transcode_job_queue_state({worker_transcoder_id()});
}

void TranscodeCloudAgent::repeat_started_transcoding() {
  const std::string own = worker_transcoder_id();
  const std::string max_text = fmt::format("Reached max retries: {}", c::TRANSCODE_RETRY_CLOUD_LIMIT);
  // Rows without a cloud job have nothing to acknowledge. A failure is only logged, so the
  // remaining rows are still handled.
  auto acknowledge = [this](const TranscodingJobModel& row) {
    if (!row.tarnel_job_id) return;
    try {
      api().acknowledge_edge_transcode_job(row.tarnel_job_id->str());
    } catch (const APIException&) {
      transcode_log().error("Failed to acknowledge edge transcoder job <{}>.", row.tarnel_job_id->str());
    }
  };
  for (auto& row : started_rows()) {
    // Ids are compared in parsed form, so differences in spelling do not matter. A row without a
    // transcoder id does not count as ours, and neither does any row if our own id is not a valid
    // UUID; such rows are dropped.
    const bool ours = row.transcoder_id && Uuid::parse(own) && row.transcoder_id->hex() == Uuid::parse(own)->hex();
    if (!ours) {
      transcode_log().warning("Missing storage transcoder. Delete transcode job: {}", row.str());
      db.atomic_delete_instance(row);
      // The taken job ends here: failed and acknowledged, not left STARTED.
      if (row.tarnel_job_id)
        tarnel::update_ongoing_job_to_failed(api(), row.tarnel_job_id->str(), "Missing storage transcoder");
      acknowledge(row);
      continue;
    }
    if (row.retry_count < c::TRANSCODE_RETRY_CLOUD_LIMIT) {
      transcode_log().info("{}:{}:Restart transcode job", job_id_text(row), row.asset_id.str());
      row.job_status = c::TRANSCODING_STATUS_QUEUED;
      // The count is saved together with the new status, so a row cannot be requeued uncounted.
      // With a limit of 2, a row goes from 0 to 1 to 2 and is dropped when it is found started a
      // third time.
      row.retry_count += 1;
      db.atomic_save(row);
    } else {
      transcode_log().warning("{}:{}:Reached max retries, remove from queue", job_id_text(row), row.asset_id.str());
      // The row goes first, so a stop during the cloud calls cannot bring the job back at the next
      // start. The copy in memory still supplies the job id.
      db.atomic_delete_instance(row);
      if (row.tarnel_job_id) tarnel::update_ongoing_job_to_failed(api(), row.tarnel_job_id->str(), max_text);
      acknowledge(row);
    }
  }
}

std::unique_ptr<TranscodeCloudTranscoder> make_transcode_cloud_transcoder(TranscodeCloudAgent& agent) {
  const Config& conf = *agent.config;
  // Reads the transcoder record as it is now, so init_worker_transcoder must have run; later
  // changes to the record do not reach the transcoder built here.
  const json settings = agent.worker_transcoder.is_object() && agent.worker_transcoder.contains("settings")
                            ? agent.worker_transcoder["settings"]
                            : json::object();
  const std::string id = agent.worker_transcoder_id();
  const std::string name = text_of(agent.worker_transcoder, "name");
  const std::string system_domain_id = text_of(agent.tarnel_data, "system_domain_id");
  FfmpegArgs f;
  f.transcoder_id = id;
  f.transcoder_name = name;
  // A maximum of 0 or below still gives each of the two tools one job.
  f.max_allowed_jobs = std::max(1, agent.max_allowed_jobs);
  f.app_id = conf.app_id;
  f.tarnel_url = conf.tarnel_url;
  f.auth_token = conf.auth_token;
  f.settings = settings;
  f.temp_dir_min_size = EDGE_FFMPEG_TEMP_DIR_MIN_SIZE;
  f.system_domain_id = system_domain_id;
  f.timeout = static_cast<int>(conf.timeout);
  ImageMagickArgs im;
  im.transcoder_id = id;
  im.transcoder_name = name;
  im.max_allowed_jobs = std::max(1, agent.max_allowed_jobs);
  im.app_id = conf.app_id;
  im.tarnel_url = conf.tarnel_url;
  im.auth_token = conf.auth_token;
  im.settings = settings;
  im.timeout = static_cast<int>(conf.timeout);
  im.sqlite_journal_mode = conf.sqlite_journal_mode;
  return std::make_unique<TranscodeCloudTranscoder>(id, agent.max_allowed_jobs, agent.config, std::move(f),
                                                    std::move(im));
}

// ---- the process body --------------------------------------------------------------------

void run_transcode_cloud_worker(const Config& config, agent::AgentOptions options,
                                utils::SignalHandler* signal_handler) {
  // Has to be set before the options are moved into the agent, whose constructor reads them.
  options.transcoding = true;
  TranscodeCloudAgent agent(config, std::move(options));
  if (signal_handler) signal_handler->set_terminate_callback([&agent] { agent.set_workers_inactive(); });
  delete_old_failed_transcoder_jobs();
  // Must run before the loop: at this point a started row can only be left over from an earlier
  // run, while later it could belong to a job in progress and would be queued twice.
  agent.repeat_started_transcoding();
  agent.close_worker_join_timeout = 0;
  // A stop by the supervisor ("stop_agent") ends the loop without a signal:
  // the records go INACTIVE then as well.
  try {
    agent.infinite_loop(signal_handler, [&agent] { agent.scan_transcoding_queue(); }, std::nullopt,
                        "scan_transcoding_queue");
  } catch (...) {
    // Covers exceptions of every type, including a requested exit, and passes them on unchanged
    // after the records are updated.
    agent.set_workers_inactive();
    throw;
  }
  agent.set_workers_inactive();
}

}  // namespace tsg::transcoding
