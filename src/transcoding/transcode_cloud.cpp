/*
 * Runs the cloud's edge transcode jobs, each in its own child process. In the worker, run() first
 * settles children that have ended, then stores newly offered jobs as queue rows and starts a
 * child for each queued row that fits a free slot. The child rebuilds the transcoder from a JSON
 * start message, loads its row and reads the original through a URL, sends format metadata from a
 * partial local copy, and hands the job to ffmpeg or ImageMagick. Worker and child share state
 * only through that message and the database, so a row must be saved before its child starts.
 */
#include "transcoding/transcode_cloud.h"

#include "cloud/objects/asset.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "platform/child_entry.h"
#include "platform/http.h"
#include "platform/process_child.h"
#include "platform/process_signals.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/helpers.h"
#include "transcoding/queue.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;
namespace fs = std::filesystem;

namespace {

const logging::Logger& cloud_log() { return logging::get_logger("transcode_cloud"); }

// Gives text for whatever the cloud sent: a string as it is, 42 as "42", and an empty string for
// null, a missing key or a record that is not an object. Callers can therefore pass the null value
// a failed request left behind.
std::string cloud_text(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  const json& v = record[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Accepts a bare array or an object with an "objects" array; anything else counts as an empty
// page. extract_media_info uses it too, to tell a filled track list from a missing or malformed
// one.
json cloud_page_objects(const json& answer) {
  if (answer.is_array()) return answer;
  if (answer.is_object() && answer.contains("objects") && answer["objects"].is_array()) return answer["objects"];
  return json::array();
}

bool in_list(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::optional<Uuid> uuid_field(const json& record, const char* key) {
  const std::string text = cloud_text(record, key);
  if (text.empty()) return std::nullopt;
  return Uuid::parse(text);
}

std::string title_of(const std::string& filename) { return fs::path(filename).stem().string(); }

std::string lower_extension(const std::string& filename) {
  std::string e = fs::path(filename).extension().string();
  // The character is taken as unsigned because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII names.
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return e;
}

// Whether a row of this cloud job is in the local queue already.
bool edge_job_row_exists(const Uuid& job_id) {
  auto st = db.connection().prepare(
      fmt::format("SELECT 1 FROM \"{}\" WHERE \"tarnel_job_id\" = ? LIMIT 1", TranscodingJobModel::table().name));
  // The id is bound in its hex form, without which the comparison with the column would find
  // nothing; run() compares ids in the same form.
  st.bind(1, job_id.hex());
  return st.step();
}

// An API failure is only logged. The callers have normally settled the job by then, and a missed
// acknowledgement must not turn a finished job into a failed one.
void acknowledge_edge_job(TarnelAPI& api, const std::string& job_id) {
  if (job_id.empty()) return;
  try {
    api.acknowledge_edge_transcode_job(job_id);
  } catch (const APIException&) {
    transcode_log().error("Failed to acknowledge edge transcoder job <{}>.", job_id);
  }
}

json parse_spec(const TranscodingJobModel& job) {
  if (!job.spec) return json::object();
  // Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
  // object, so the caller receives an empty object and every key reads as missing.
  json spec = json::parse(*job.spec, nullptr, false);
  return spec.is_object() ? spec : json::object();
}

// Without a step list the result is null, not an empty array, so users of it test is_array()
// before they index.
json spec_job_steps(const json& spec) {
  return spec.contains("job_steps") && spec["job_steps"].is_array() ? spec["job_steps"] : json();
}

// Copies `count` bytes of `from` into `to` at `offset`.
void copy_into(const std::string& from, int to_fd, std::int64_t offset, std::int64_t count) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw SparseCopyError("cannot read the downloaded range");
  std::vector<char> buffer(1 << 20);
  std::int64_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(in, buffer.data(), static_cast<size_t>(std::min<std::int64_t>(buffer.size(), count - done)));
    if (n <= 0) {
      ::close(in);
      throw SparseCopyError("short read of the downloaded range");
    }
    ssize_t written = 0;
    // pwrite may take fewer bytes than offered, so the rest is sent again from where it stopped.
    // With offset 1000, done 1048576 and written 4096, the next byte goes to position 1053672.
    while (written < n) {
      const ssize_t w = ::pwrite(to_fd, buffer.data() + written, static_cast<size_t>(n - written), offset + done + written);
      if (w <= 0) {
        ::close(in);
        throw SparseCopyError("cannot write the sparse copy");
      }
      written += w;
    }
    done += n;
  }
  ::close(in);
}

std::int64_t file_size_of(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A size of -1 never equals an expected length, so a missing download fails the callers' size
  // checks without a test of its own.
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// The body of `url` (with the optional Range) into `path`; the answer.
utils::HttpResponse fetch_to_file(Requester& session, const std::string& url, const std::string& path,
                                  const std::optional<std::string>& range) {
  // Only transport failures throw here; the HTTP status is left for the caller to check, since 200
  // is right for a whole file and 206 for a range. The error text leaves out the URL's query,
  // which can hold the signature.
  RequestOptions o;
  o.download_file_path = path;
  if (range) o.headers.emplace_back("Range", *range);
  try {
    return session.get(url, o);
  } catch (const utils::HttpError& e) {
    throw SparseCopyError(fmt::format("{}: {}", utils::strip_url_query(url), utils::mask_secrets_text(e.what())));
  }
}

// `value` with the query of `url` taken out of every text in it: MediaInfo
// names its source in the General track, and these values reach logs and
// the format's metadata in the cloud.
json without_url_query(const json& value, const std::string& url) {
  const auto q = url.find('?');
  if (q == std::string::npos) return value;
  // The query is taken with its "?", so it is never empty and each erase below shortens the text.
  // The search resumes at the same place, which also catches a repeat that moves up against the
  // cut.
  const std::string query = url.substr(q);
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (auto at = text.find(query); at != std::string::npos; at = text.find(query, at)) text.erase(at, query.size());
    return text;
  }
  if (value.is_array() || value.is_object()) {
    json out = value;
    // Arrays and objects are rebuilt value by value at any depth; object keys are kept as they
    // are.
    for (auto& item : out) item = without_url_query(item, url);
    return out;
  }
  return value;
}

int cloud_transcode_child_entry(const json& start);
// Registration happens during static initialisation, so a child process can find the entry by name
// before any transcoder exists. The declaration above is needed because the function itself is
// defined further down, after the methods it calls.
const bool g_cloud_child_registered = utils::register_child_entry(CLOUD_TRANSCODE_CHILD_ENTRY, cloud_transcode_child_entry);

}  // namespace

// ---- construction ------------------------------------------------------------------

TranscodeCloudTranscoder::TranscodeCloudTranscoder(std::string id, int max_jobs, std::shared_ptr<const Config> cfg,
                                                   FfmpegArgs ffmpeg_args_in, ImageMagickArgs image_magick_args_in)
    : Transcoder(/*process_monitoring_supported=*/true),
      config(std::move(cfg)),
      ffmpeg_args(std::move(ffmpeg_args_in)),
      image_magick_args(std::move(image_magick_args_in)) {
  (void)g_cloud_child_registered;
  type = c::TRANSCODER_TYPE_TARNEL_EDGE_TRANSCODER;
  transcoder_id_value = std::move(id);
  max_allowed_jobs = max_jobs;
  job_process_monitoring_supported = true;
  // Both helpers get their own copy of their arguments and share the one configuration.
  // execute_wrapper may later replace the ffmpeg helper for a single job.
  ffmpeg = std::make_shared<Ffmpeg>(ffmpeg_args, config);
  image_magick = std::make_shared<ImageMagick>(image_magick_args, config);
  db_locations = database_locations();
}

std::shared_ptr<Requester> make_edge_session() {
  auto session = std::make_shared<Requester>();
  auto plain = session->transport;
  // The original transport is captured by value. Calling session->transport inside the lambda
  // would call the lambda itself, without end.
  session->transport = [plain](const utils::HttpRequest& request) {
    const bool https = request.url.rfind("https://", 0) == 0;
    for (int attempt = 0;; ++attempt) {
      try {
        return plain(request);
      } catch (const utils::HttpConnectionError&) {
        // An https request is tried three times in all, attempts 0, 1 and 2, with no pause between
        // them; a plain http request fails at once. Only connection errors are repeated: an answer
        // with an error status is returned to the caller.
        if (!https || attempt >= 2) throw;
      }
    }
  };
  return session;
}

// ---- the queue --------------------------------------------------------------------

bool TranscodeCloudTranscoder::check_abort_job_status(TarnelAPI& api, const std::string& job_id) {
  json job;
  try {
    job = api.get_tarnel_job(job_id, {404});
  } catch (const APIException& e) {
    if (e.status_code == 404) return true;
    transcode_log().warning("could not get edge job <{}> status, assuming it should be started", job_id);
    return false;
  }
  if (!job.is_object() || job.empty()) return true;
  return in_list(c::TARNEL_JOB_COMPLETED_STATUSES, cloud_text(job, "status"));
}

// Stores up to the number of free slots as new queued rows and returns how many jobs were running
// before that. The new rows are deliberately not in the result, since run() works out from it how
// many queued rows may start.
int TranscodeCloudTranscoder::request_transcode_jobs(TarnelAPI& api, const std::vector<std::string>& storage_ids) {
  const std::string tid = transcoder_id();
  const int started = static_cast<int>(get_transcoder_jobs_started_count(tid));
  const int processes = static_cast<int>(job_proc_custom_handlers.size());
  // The smaller count wins, so a started row without a child, or a child without a started row,
  // does not hold a slot. With 5 allowed, 3 started rows and 2 children, 2 are running and 3 may
  // be fetched.
  const int running = std::min(started, processes);
  int to_fetch = std::max(0, max_allowed_jobs - running);
  transcode_log().debug("Started jobs and processes: {}/{}", started, processes);
  transcode_log().debug("Running jobs: {}", running);
  transcode_log().debug("Fetch new jobs number: {}", to_fetch);
  if (to_fetch <= 0 || storage_ids.empty()) return running;

  // Holds the storages that gave nothing to queue; the loop ends once it is as large as the list,
  // so the ids passed in must be distinct. Each pass takes at most one job per storage, which
  // shares the slots: with 3 to fetch, a busy A and a B with one job, the order is A, B, A.
  std::set<std::string> exhausted;
  while (to_fetch > 0 && exhausted.size() < storage_ids.size()) {
    for (const auto& storage_id : storage_ids) {
      if (to_fetch <= 0) break;
      json entries = cloud_page_objects(api.get_edge_transcode_jobs(storage_id, 1));
      if (entries.empty() || !entries[0].is_object()) {
        exhausted.insert(storage_id);
        continue;
      }
      const json edge_job = entries[0];
      const std::string job_id = cloud_text(edge_job, "job_id");
      transcode_log().info("Received transcode job <{}>", job_id);
      const std::optional<Uuid> job_uuid = Uuid::parse(job_id);
      // Without a valid id the job could not be matched against the queue or stored in the row, so
      // it is passed over and its storage is not waited on.
      if (!job_uuid) {
        transcode_log().warning("Transcode job <{}> has no valid job id", job_id);
        exhausted.insert(storage_id);
        continue;
      }
      if (check_abort_job_status(api, job_id)) {
        transcode_log().info("Transcode job <{}> already completed", job_id);
        exhausted.insert(storage_id);
        continue;
      }
      // A job the service hands out again while its row waits or runs here
      // is not queued twice.
      if (edge_job_row_exists(*job_uuid)) {
        exhausted.insert(storage_id);
        continue;
      }
      const json input = edge_job.value("input", json::object());
      std::string asset_id = cloud_text(input, "asset_id");
      if (asset_id.empty()) asset_id = cloud_text(edge_job, "asset_id");
      const std::string file_id = cloud_text(input, "file_id");
      const std::string original_name = cloud_text(input, "original_name");
      json file;
      try {
        // The file record is fetched before anything is stored, so a job whose file the cloud
        // cannot give never takes a queue row. The record also supplies the version id saved
        // below.
        file = api.get_asset_file(asset_id, file_id);
      } catch (const APIException& e) {
        transcode_log().error("Failed to queue transcoding job: {}", e.what());
        acknowledge_edge_job(api, job_id);
        // An error without a status counts as 500. A status below 500 concerns this one job, which
        // is skipped while the loop goes on; anything else fails the job and is thrown, ending the
        // fetch. Rows saved before that stay queued.
        if (e.status_code.value_or(500) < 500) {
          json current;
          try {
            current = api.get_tarnel_job(job_id, {404});
          } catch (const APIException&) {
          }
          // A job that already has a handled status keeps it. When the query above failed,
          // `current` is still null and its status reads as empty text.
          if (!in_list(c::TARNEL_JOB_HANDLED_STATUSES, cloud_text(current, "status"))) {
            try {
              api.update_tarnel_job(job_id, {{"status", c::TARNEL_JOB_STATUS_SKIPPED},
                                             {"type", "TRANSCODE"},
                                             {"title", title_of(original_name)},
                                             {"object_type", "assets"},
                                             {"object_id", asset_id},
                                             {"error_message", cut_job_text(e.what())}});
            } catch (const APIException& update_error) {
              transcode_log().error("Failed to skip transcode job <{}>: {}", job_id, update_error.what());
            }
          }
          exhausted.insert(storage_id);
          continue;
        }
        tarnel::update_job_to_failed(api, job_id, cut_job_text(e.what()));
        throw;
      }
      TranscodingJobModel row;
      // The storage comes from the job's input, else from the storage that was asked, else it is
      // an empty id.
      row.storage_id = uuid_field(input, "storage_id").value_or(Uuid::parse(storage_id).value_or(Uuid()));
      row.file_id = Uuid::parse(file_id).value_or(Uuid());
      row.asset_id = Uuid::parse(asset_id).value_or(Uuid());
      row.version_id = uuid_field(file, "version_id");
      row.format_id = uuid_field(input, "format_id");
      row.file_set_id = uuid_field(input, "file_set_id");
      row.directory_path = cloud_text(input, "directory_path");
      row.filename = original_name;
      row.job_status = c::TRANSCODING_STATUS_QUEUED;
      row.tarnel_job_id = job_uuid;
      row.transcoder_id = Uuid::parse(tid);
      // The whole job is kept as text, since the child has only the row to work from: the steps,
      // ready media information and the proxy and keyframe ids are read back out of it.
      row.spec = edge_job.dump();
      row.requested_from_tarnel = true;
      // Once saved, the row makes edge_job_row_exists true, which is what stops the same job from
      // being queued again on a later pass.
      db.atomic_save(row);
      --to_fetch;
    }
  }
  return running;
}

// Tells the cloud first and marks the row started only afterwards. When the update throws, the
// stored row is still queued, and run() relies on that to try again after a temporary error.
void TranscodeCloudTranscoder::start_tarnel_job(TarnelAPI& api, TranscodingJobModel& job,
                                                const std::string& transcoder_id,
                                                const std::optional<std::string>& transcoder_job_id) {
  json metadata = {{"transcoder_id", transcoder_id}};
  if (!job.storage_id.empty()) metadata["storage_id"] = job.storage_id.str();
  if (transcoder_job_id) {
    metadata["transcoder_job_id"] = *transcoder_job_id;
    job.transcoder_job_id = transcoder_job_id;
  }
  const std::string job_id = job_id_text(job);
  try {
    api.update_tarnel_job(job_id, {{"title", title_of(job.filename)},
                                   {"type", "TRANSCODE"},
                                   {"status", c::TARNEL_JOB_STATUS_STARTED},
                                   {"object_type", "assets"},
                                   {"object_id", job.asset_id.str()},
                                   {"metadata", metadata}});
  } catch (const APIException& e) {
    // A missing cloud job is only logged and the row starts all the same. An error without a
    // status also differs from 404, so it is thrown.
    if (e.status_code != 404) throw;
    transcode_log().warning("Job<{}> does not exist!", job_id);
  }
  job.job_status = c::TRANSCODING_STATUS_STARTED;
  job.modified_at = utc_now();
  db.atomic_save(job);
}

// Settles a job that could not be started: the job is failed first, then the asset version is made
// active again, and the acknowledgement comes last. A failure of the middle step is only logged,
// so the acknowledgement still goes out.
void TranscodeCloudTranscoder::handle_failed_job(TarnelAPI& api, TranscodingJobModel& job,
                                                 const std::string& error_message) {
  update_failed_transcode_job(api, job, cut_job_text(error_message));
  try {
    tarnel::set_asset_version_to_active(api, job.asset_id.str(), job.file_id.str(), job.filename,
                                        job.version_id ? std::optional<std::string>(job.version_id->str())
                                                       : std::nullopt);
  } catch (const std::exception& e) {
    transcode_log().warning("{}:Failed to set asset version active: {}", job.str(), e.what());
  }
  acknowledge_edge_job(api, job_id_text(job));
}

void TranscodeCloudTranscoder::run(TarnelAPI& api, const std::map<std::string, json>& workers,
                                   const std::vector<std::string>& storage_ids, bool additional_metadata_extraction,
                                   int log_queue_fd) {
  // 1. Ended children: a row they left "Started" failed abruptly; its edge
  // job ends here, so it is acknowledged too.
  utils::refresh_live_sub_processes_handlers();
  // The ids are collected before remove_finished_processes, because that call settles the ended
  // children and the link between a handler and its started row could not be found afterwards.
  std::vector<std::string> ended;
  for (auto& h : job_proc_custom_handlers) {
    if (handler_alive(h)) continue;
    auto id = Uuid::parse(h.job_id);
    for (const auto& row : get_transcoder_jobs_started(transcoder_id()))
      if (id && row.tarnel_job_id && row.tarnel_job_id->hex() == id->hex()) ended.push_back(h.job_id);
  }
  remove_finished_processes(api);
  for (const auto& job_id : ended) {
    auto id = Uuid::parse(job_id);
    // Only a job whose row has gone is acknowledged; while the row exists the job is still in the
    // local queue.
    if (id && !edge_job_row_exists(*id)) acknowledge_edge_job(api, job_id);
  }

  // 2. New jobs, 3. free slots.
  const int running = request_transcode_jobs(api, storage_ids);
  // The running count was taken before the new rows were stored, so these can start in the same
  // call. With 5 allowed and 2 running, up to 3 queued rows start, whether new or left from an
  // earlier call.
  const int free_slots = max_allowed_jobs - running;
  if (free_slots <= 0) return;

  // 4. Queued rows, highest priority first, then oldest.
  std::optional<json> ffmpeg_info;
  for (auto& job : get_transcoder_jobs_queued(transcoder_id(), free_slots)) {
    try {
      start_tarnel_job(api, job, transcoder_id());
    } catch (const APIException& e) {
      // These two statuses are treated as temporary: the row was not saved as started, so it stays
      // queued and a later call picks it up again.
      if (e.status_code == 429 || e.status_code == 502) {
        transcode_log().warning("[{}]Retry failed to schedule job: {}", job_id_text(job), e.what());
        continue;
      }
      handle_failed_job(api, job, e.what());
      continue;
    } catch (const std::exception& e) {
      // Anything but an API error also fails the job, but then leaves the loop, and the remaining
      // rows stay queued.
      handle_failed_job(api, job, e.what());
      throw;
    }
    // The ffmpeg information is read at the first job that really starts and used for the others
    // of this call, so a call that starts nothing does not pay for it.
    if (!ffmpeg_info) ffmpeg_info = get_ffmpeg_info();
    json worker = json::object();
    if (auto it = workers.find(job.storage_id.str()); it != workers.end()) worker = it->second;
    json locations = json::object();
    for (const auto& [name, where] : db_locations) locations[name] = where;
    // The child shares no memory with the worker, so all it needs travels in this message. The
    // keys must match those cloud_transcode_child_entry reads, which throws for a missing one it
    // takes with at(). The row goes by id, and the child loads it from the database.
    json start = {{"config", config->to_json()},
                  {"transcoder_id", transcoder_id()},
                  {"max_allowed_jobs", max_allowed_jobs},
                  {"ffmpeg_args", ffmpeg_args.to_json()},
                  {"image_magick_args", image_magick_args.to_json()},
                  {"databases", locations},
                  {"job_row_id", job.id},
                  {"worker", worker},
                  {"ffmpeg_info", *ffmpeg_info},
                  {"additional_metadata_extraction", additional_metadata_extraction}};
    // What the job starts (ffmpeg, ImageMagick, MediaInfo) ends with it. A
    // row left "Started" without a child would hold a slot.
    start_job_child(job, CLOUD_TRANSCODE_CHILD_ENTRY, std::move(start), CLOUD_TRANSCODE_PROCESS_NAME, log_queue_fd,
                    transcode_log(), [&](const std::string& error) { handle_failed_job(api, job, error); });
  }
}

// This form only clears away finished children. Jobs are started by the other overload, which
// knows the storages and their workers.
void TranscodeCloudTranscoder::run(TarnelAPI& api, const StartCallback&, int, const QueryFilters&) {
  remove_finished_processes(api);
}

// The edge flag passed in is ignored and true is handed on, since the rows of this transcoder are
// edge jobs. The error text is cut to job length on both branches.
void TranscodeCloudTranscoder::handle_failed_transcode_job(TarnelAPI& api, TranscodingJobModel& job,
                                                           const std::optional<std::string>& tmp_dir,
                                                           const std::string& error_message,
                                                           const std::string& mount_point, bool,
                                                           const std::optional<std::string>& job_temp_root) {
  // The ffmpeg transcoder's clean-up is the base's plus the edit proxy of the
  // row, when it has one.
  if (ffmpeg)
    ffmpeg->handle_failed_transcode_job(api, job, tmp_dir, cut_job_text(error_message), mount_point,
                                        /*is_edge_transcode=*/true, job_temp_root);
  else
    Transcoder::handle_failed_transcode_job(api, job, tmp_dir, cut_job_text(error_message), mount_point,
                                            /*is_edge_transcode=*/true, job_temp_root);
}

// ---- the child ---------------------------------------------------------------------

namespace {

int cloud_transcode_child_entry(const json& start) {
  Config config = Config::from_json(start.at("config"));
  auto cfg = std::make_shared<const Config>(config);
  TranscodeCloudTranscoder transcoder(start.value("transcoder_id", ""), start.value("max_allowed_jobs", 5), cfg,
                                      FfmpegArgs::from_json(start.at("ffmpeg_args")),
                                      ImageMagickArgs::from_json(start.at("image_magick_args")));
  // The constructor filled in locations worked out by this process; they are replaced by the
  // worker's, so that both open the same databases.
  transcoder.db_locations.clear();
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) transcoder.db_locations[name] = where.get<std::string>();
  // The databases have to be open before the row is loaded below. The ffmpeg and ImageMagick
  // helpers keep their own copies of the locations, so they are set separately.
  Transcoder::init_databases(transcoder.db_locations, config.sqlite_journal_mode);
  transcoder.ffmpeg->db_locations = transcoder.db_locations;
  transcoder.image_magick->db_locations_cache = transcoder.db_locations;
  const int64_t row_id = start.at("job_row_id").get<int64_t>();
  auto job = db.get_by_id<TranscodingJobModel>(row_id);
  if (!job) {
    cloud_log().warning("Edge transcode row {} is gone", row_id);
    // A row deleted between start and now leaves nothing to do, so the child ends normally and not
    // as a failure.
    return 0;
  }
  return transcoder.execute_wrapper(*job, start.value("worker", json::object()), start.value("ffmpeg_info", json()),
                                    start.value("additional_metadata_extraction", false));
}

}  // namespace

int TranscodeCloudTranscoder::execute_wrapper(TranscodingJobModel& job, const json& worker, const json& ffmpeg_info,
                                              bool additional_metadata_extraction) {
  const std::string id = job_id_text(job);
  utils::SignalHandler signal_handler(std::string("transcode_cloud_") + (id.empty() ? "None" : id));
  // A stop (the worker ended, or stops its children) ends the job at once,
  // with what it started: the row stays "Started" and the next start of the
  // worker runs it again. A request waiting on its peer would otherwise keep
  // the job going for up to its time-out.
  struct StopWatcher {
    // Atomic because the job's thread sets it while the watcher thread reads it.
    std::atomic<bool> done{false};
    std::thread thread;
    // Destroying a joinable std::thread ends the program, so the thread is told to stop and joined
    // on every way out. The watcher is declared after the signal handler and so is destroyed
    // first, which keeps the handler alive as long as the thread reads it.
    ~StopWatcher() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } watcher;
  // Signalling process 0 reaches the whole process group. The watcher therefore runs only when
  // this process leads its own group; otherwise a stop would also kill whoever started it.
  if (::getpgrp() == ::getpid()) {
    watcher.thread = std::thread([&watcher, &signal_handler] {
      while (!watcher.done) {
        // The flag is polled about ten times a second. SIGKILL cannot be caught, so no clean-up or
        // failure report runs and the row keeps its status.
        if (signal_handler.interrupted()) ::kill(0, SIGKILL);
        ::usleep(100000);
      }
    });
  }
  cloud_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  update_process_status(job, PROCESS_STATUS_STARTED);

  // 2. The storage's edit-proxy transcoder joins the ffmpeg transcoder.
  if (worker.is_object() && worker.contains("edit_proxy_transcoder") && worker["edit_proxy_transcoder"].is_object()) {
    cloud_log().info("{}:Re-init Ffmpeg with edit proxy transcoder attached", id);
    // The arguments are copied so that the edit proxy joins only the ffmpeg helper built here, not
    // the stored arguments.
    FfmpegArgs with_edit_proxy = ffmpeg_args;
    with_edit_proxy.edit_proxy_extension_transcoders = json::array({worker["edit_proxy_transcoder"]});
    ffmpeg = std::make_shared<Ffmpeg>(with_edit_proxy, config);
    // The new helper knows nothing of the locations given to the one it replaces, so they are set
    // again.
    ffmpeg->db_locations = db_locations;
  }

  // 3. Its own cloud client and HTTP session.
  std::string url = config->tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(config->app_id, url, config->auth_token);
  // A session set beforehand is kept; otherwise requests go through the one that repeats failed
  // https connections.
  if (!session) session = make_edge_session();

  // 4. The job inside the crash guard, in edge mode (no mount point).
  CrashGuardOptions options;
  options.is_edge_transcode = true;
  options.job_temp_root = utils::get_root_tmp_dir(*config);
  try {
    update_job_on_crash(
        api, job, "", [&] { start_transcode_job(api, job, ffmpeg_info, additional_metadata_extraction); }, options);
  } catch (const APIException& e) {
    cloud_log().error("Transcode job failed during start: \"{}\"", e.what());
    throw;
  }
  // Also reached when the job ended as failed or skipped without an exception: the outcome stands
  // in the row and the cloud job, not in this value.
  return 0;
}

// Runs one job from its URL to its acknowledgement. The steps build on each other: the stored URL
// is what extract_media_info reads, its result feeds the metadata update, and both the media
// information and the update's warnings go to the transcoder. An exception leaves the settling of
// the job to the caller's crash guard.
void TranscodeCloudTranscoder::start_transcode_job(TarnelAPI& api, TranscodingJobModel& job, const json& ffmpeg_info,
                                                   bool additional_metadata_extraction) {
  // 1.
  if (!job.spec) throw TranscoderError("Job missing required data");
  const json spec = parse_spec(job);
  const std::string job_id = job_id_text(job);
  const std::string asset_id = job.asset_id.str();

  if (!session) session = make_edge_session();

  // 2. The signed URL of the original (through the file-cache proxy when set).
  json file = api.get_asset_file(asset_id, job.file_id.str());
  std::string input_url = cloud_text(file, "url");
  if (input_url.empty()) throw TranscoderError("The cloud file has no URL to read");
  if (config->use_file_cache_proxy) {
    std::string base = config->file_cache_url;
    if (!base.empty() && base.back() != '/') base += '/';
    // The URL is encoded because its own "?" and "&" would otherwise be taken as parts of the
    // proxy's query.
    input_url = base + "proxy/?url=" + utils::url_encode(input_url);
  }
  // Stored on the row because extract_media_info takes the URL from there and not as an argument.
  job.input_url = input_url;
  db.atomic_save(job);

  // 3.
  const json job_steps = spec_job_steps(spec);
  json media_info = extract_media_info(api, job, job_steps);

  // 4. Format metadata from a sparse copy of the original.
  json warnings = json::array();
  // Format metadata can be sent only when the asset, the format and the file set are all known;
  // without one of them the job goes straight on to transcoding.
  if (!job.asset_id.empty() && job.format_id && job.file_set_id) {
    const std::string root = utils::get_root_tmp_dir(*config);
    utils::makedirs(root, 0700);
    std::string pattern = (fs::path(root) / "edge_XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder, so it needs the string's own
    // writable buffer, and jobs running side by side each get a folder of their own.
    if (!::mkdtemp(pattern.data())) throw TranscoderError("Could not create a working directory in " + root);
    const std::string tmp_dir = pattern;
    cloud_log().info("Created temp directory: {}", tmp_dir);
    // Deletes the folder when this block is left, by an exception too. The partial copy is
    // therefore gone before the transcoder starts; only the media information and the warnings
    // outlive the block.
    struct DirGuard {
      std::string dir, root;
      ~DirGuard() {
        cloud_log().debug("Delete temp dir.");
        delete_dir(dir, root);
      }
    } guard{tmp_dir, root};
    // Absent when the copy could not be made. That has been reported by then and does not end the
    // job: the update below goes on without a copy.
    const std::optional<std::string> sparse =
        create_local_sparse_file(api, job, input_url, tmp_dir, config->extract_metadata_chunk_size, job_steps,
                                 session.get());
    const std::int64_t size = get_cloud_file_size(*session, input_url);
    // Second chance when reading through the URL gave nothing: the copy has the beginning and the
    // end of the file at their true offsets, which can be enough to recognise the format.
    if (media_info.is_null() && sparse) {
      cloud_log().info("reading mediainfo from local sparse file {}", *sparse);
      try {
        if (auto info = read_run_media_info(*sparse, nullptr, lower_extension(job.filename),
                                            static_cast<double>(config->extract_mediainfo_timeout),
                                            config->no_data_read_during_scan))
          media_info = info->to_json();
      } catch (const utils::MediaInfoTimeoutError& e) {
        cloud_log().error("{}", e.what());
      }
    }
    FormatUpdateRequest request;
    request.asset_id = asset_id;
    request.format_id = job.format_id->str();
    request.file_set_id = job.file_set_id->str();
    // Without a copy only the name is read: the given media information or
    // the extension defaults.
    request.file_path = (fs::path(tmp_dir) / fs::path(job.filename).filename()).string();
    request.sparse_copy_path = sparse;
    request.file_size = size;
    // A pointer to the local value, which may have just been filled from the copy; it has to stay
    // alive until update_format returns.
    request.media_info = &media_info;
    request.additional_metadata_extraction = additional_metadata_extraction;
    request.no_data_read_during_scan = config->no_data_read_during_scan;
    request.overrides = {config->image_extensions_override, config->video_extensions_override,
                         config->audio_extensions_override};
    request.metadata_timeout = static_cast<double>(config->extract_mediainfo_timeout);
    for (const auto& w : update_format(api, request)) warnings.push_back(w);
  }

  // 5. The transcoder.
  const json defaults =
      utils::extract_extension_media_info_metadata(job.filename, std::nullopt, config->image_extensions_override,
                                                   config->video_extensions_override, config->audio_extensions_override);
  auto flag = [&](const char* key) { return defaults.value(key, false); };
  const std::string extension = lower_extension(job.filename);
  std::optional<utils::MediaInfoCustom> info;
  if (!media_info.is_null()) info = utils::media_info_from_json(media_info);
  auto run_ffmpeg = [&] {
    ffmpeg->execute(api, job, ffmpeg_info, media_info, job_steps, /*is_edge_transcode=*/true, warnings);
  };
  auto run_image_magick = [&] {
    image_magick->execute(api, job, media_info, job_steps, /*is_edge_transcode=*/true, warnings);
  };
  // The extension decides before the tracks do: a name listed as video or audio goes to ffmpeg and
  // one listed as image to ImageMagick, even when no media information could be read.
  if (flag("has_video") || flag("has_audio")) {
    cloud_log().info("{}:{}:override transcode selection by file extension: video", job_id, asset_id);
    run_ffmpeg();
  } else if (flag("has_image")) {
    cloud_log().info("{}:{}:override transcode selection by file extension: image", job_id, asset_id);
    run_image_magick();
  } else if (!info) {
    // Formats whose metadata is not read on purpose count as skipped, not failed. This branch
    // returns early, so it acknowledges the job itself; the other branches reach the
    // acknowledgement at the end.
    if (utils::is_extension_without_metadata_reading(extension)) {
      update_skipped_transcode_job(api, job, "Media Info extraction skipped", job_steps);
      acknowledge_edge_job(api, job_id);
      delete_asset_proxy_and_keyframes(api, asset_id, spec);
      return;
    }
    cloud_log().error("Failed to read media info.");
    update_failed_transcode_job(api, job, "Failed to read media info", job_steps);
  } else if (info->has_track_type("Video") || info->has_track_type("Audio")) {
    run_ffmpeg();
  } else if (info->has_track_type("Image")) {
    run_image_magick();
  } else if (info->has_track_type("General") && info->has_track_type("Text") &&
             [&] {
               // A PDF shows up as a General and a Text track, with "PDF" as the format of the
               // General one. extract_media_info builds the same two tracks when it knows a PDF
               // only by its extension.
               for (const auto* t : info->tracks_of_type("General"))
                 if (t->get_text("format").value_or("") == "PDF") return true;
               return false;
             }()) {
    run_image_magick();
  } else {
    cloud_log().warning("Unsupported media <{}>", job.filename);
    update_skipped_transcode_job(api, job, "Unsupported media", job_steps);
    delete_asset_proxy_and_keyframes(api, asset_id, spec);
  }

  // 6.
  acknowledge_edge_job(api, job_id);
}

json TranscodeCloudTranscoder::extract_media_info(TarnelAPI& api, TranscodingJobModel& job, const json& job_steps) {
  if (!job.spec) throw TranscoderError("Job missing required data");
  const json spec = parse_spec(job);
  // Media information that came with the job wins, and the original is then not read at all.
  if (spec.contains("media_info") && !spec["media_info"].is_null()) return get_job_spec_media_info(spec);
  json media_info;
  try {
    if (auto info = read_run_media_info(job.input_url.value_or(""), nullptr, lower_extension(job.filename),
                                        static_cast<double>(config->extract_mediainfo_timeout),
                                        config->no_data_read_during_scan))
      media_info = without_url_query(info->to_json(), job.input_url.value_or(""));
  } catch (const utils::MediaInfoTimeoutError& e) {
    cloud_log().error("{}", e.what());
    // A time-out fails the job here, with the reader's own message, and gives null.
    update_failed_transcode_job(api, job, cut_job_text(e.what()), job_steps);
    return nullptr;
  }
  // An answer without tracks counts as no answer. It is set to null so that callers have a single
  // case to test.
  if (media_info.is_null() || cloud_page_objects(media_info.value("tracks", json::array())).empty()) {
    media_info = nullptr;
    cloud_log().warning("{}:failed to read mediainfo", job_id_text(job));
    if (lower_extension(job.filename) == ".pdf") {
      cloud_log().info("{}:pdf discovered by extension", job_id_text(job));
      // Just enough for start_transcode_job to send the file to ImageMagick: a General and a Text
      // track, both "PDF".
      media_info = {{"tracks", json::array({{{"track_type", "General"}, {"format", "PDF"}},
                                            {{"track_type", "Text"}, {"format", "PDF"}}})}};
    }
  }
  // Only a job with exactly three steps has its metadata step marked DONE, and only when media
  // information was read here.
  if (!media_info.is_null() && job_steps.is_array() && job_steps.size() == 3)
    update_transcode_tarnel_job_step(api, job, job_steps, EDGE_JOB_METADATA_STEP, "DONE", "");
  return media_info;
}

// ---- the sparse copy ----------------------------------------------------------------

std::int64_t TranscodeCloudTranscoder::get_cloud_file_size(Requester& session, const std::string& url) {
  RequestOptions o;
  // Only the headers are wanted, so the size of a large original is known without downloading it.
  o.headers_only = true;
  utils::HttpResponse response;
  try {
    response = session.get(url, o);
  } catch (const utils::HttpError& e) {
    throw TranscoderError(fmt::format("Failed to read the size of {}: {}", utils::strip_url_query(url),
                                      utils::mask_secrets_text(e.what())));
  }
  if (response.status < 200 || response.status >= 300)
    throw TranscoderError(
        fmt::format("Failed to read the size of {}: HTTP {}", utils::strip_url_query(url), response.status));
  const auto length = response.header("Content-Length");
  try {
    // stoll throws for text that is not a number or does not fit. The empty handler lets that fall
    // through to the same error as a missing header.
    if (length) return std::stoll(*length);
  } catch (const std::exception&) {
  }
  throw TranscoderError(fmt::format("Failed to read the size of {}: no Content-Length", utils::strip_url_query(url)));
}

// Builds a file of the original's full length with only its beginning and end filled in. The gap
// is never written and reads as zeros, so offsets inside the file stay true while little is
// downloaded. On failure it may leave a partial file at `path`, which create_local_sparse_file
// removes.
void TranscodeCloudTranscoder::request_file_xmp_chunks(Requester& session, const std::string& url,
                                                       const std::string& path, std::int64_t chunk_size) {
  const std::string shown = utils::strip_url_query(url);
  std::int64_t size = 0;
  try {
    size = get_cloud_file_size(session, url);
  } catch (const TranscoderError& e) {
    // Changed to SparseCopyError because the caller catches only that type; a TranscoderError
    // would end the whole job for the sake of metadata.
    throw SparseCopyError(e.what());
  }
  // With a chunk of 1000, a file of 2000 bytes is fetched whole and one of 2001 is fetched as two
  // ranges, which then cannot overlap by more than a byte.
  if (size <= 2 * chunk_size) {
    // Small enough: the whole original.
    utils::HttpResponse whole = fetch_to_file(session, url, path, std::nullopt);
    // The length is compared as well as the status, so a download that broke off is not taken for
    // the whole file.
    if (whole.status != 200 || file_size_of(path) != size) {
      std::error_code ec;
      fs::remove(path, ec);
      throw SparseCopyError(fmt::format("{}: HTTP {} for the whole file of {} bytes", shown, whole.status, size));
    }
    return;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw SparseCopyError("cannot create " + path);
  // Each range is downloaded beside the copy and moved in only after it has been checked, so a
  // wrong answer never reaches the copy itself.
  const std::string part = path + ".range";
  // Closes the copy and removes the range file on every way out, exceptions included.
  struct Cleanup {
    int fd;
    std::string part;
    ~Cleanup() {
      ::close(fd);
      std::error_code ec;
      fs::remove(part, ec);
    }
  } cleanup{fd, part};
  // The head (chunk size + 1 bytes) at 0, the last chunk at size - chunk.
  const std::vector<std::pair<std::int64_t, std::int64_t>> ranges = {{0, chunk_size}, {size - chunk_size, size}};
  for (const auto& [first, last] : ranges) {
    // Range ends are inclusive. For 10000 bytes and a chunk of 1000, 0-1000 is 1001 bytes, while
    // 9000-10000 runs one past the last byte, 9999, and so yields 1000.
    const std::int64_t expected = std::min(last, size - 1) - first + 1;
    utils::HttpResponse answer = fetch_to_file(session, url, part, fmt::format("bytes={}-{}", first, last));
    // Only a partial answer with exactly the bytes asked for is a range; a
    // server that ignores Range answers 200 with the whole file.
    const std::int64_t got = file_size_of(part);
    // Stays -1 when the answer has no readable Content-Range; the start is then not compared, and
    // the status and the byte count have to do.
    std::int64_t range_start = -1;
    if (auto content_range = answer.header("Content-Range")) {
      long long a = -1, b = -1;
      if (std::sscanf(content_range->c_str(), "bytes %lld-%lld", &a, &b) == 2) range_start = a;
    }
    if (answer.status != 206 || got != expected || (range_start >= 0 && range_start != first))
      throw SparseCopyError(fmt::format("{}: HTTP {} with {} bytes for the range {}-{}", shown, answer.status, got,
                                        first, last));
    copy_into(part, fd, first, expected);
  }
  // Fixes the length at exactly that of the original, so readers see its true size.
  if (::ftruncate(fd, size) != 0) throw SparseCopyError("cannot size the sparse copy");
}

// Returns the path of the copy, or nothing after reporting why. Only SparseCopyError is turned
// into an absent result; other exceptions go on to the caller.
std::optional<std::string> TranscodeCloudTranscoder::create_local_sparse_file(TarnelAPI& api,
                                                                              const TranscodingJobModel& job,
                                                                              const std::string& url,
                                                                              const std::string& dir,
                                                                              std::int64_t chunk_size,
                                                                              const json& job_steps,
                                                                              Requester* given_session) {
  std::shared_ptr<Requester> own;
  Requester* s = given_session;
  if (!s) {
    // Kept in a local shared pointer because `s` is a bare pointer and the session must last until
    // the download ends.
    own = make_edge_session();
    s = own.get();
  }
  const std::string extension = fs::path(job.filename).extension().string();
  // AVI files get a larger minimum chunk; a larger configured value is kept.
  if (lower_extension(job.filename) == ".avi") chunk_size = std::max(chunk_size, SPARSE_COPY_AVI_MIN_CHUNK);
  std::string path;
  try {
    // The name holds cloud values: it is joined inside the folder or refused.
    const std::string name = Uuid::generate_time().str() + "_" + job.asset_id.str() + extension;
    try {
      path = utils::get_absolute_path(dir, name);
    } catch (const utils::PathOutsideRootError&) {
      throw SparseCopyError(fmt::format("the name {} leaves the working directory", name));
    }
    // get_absolute_path refuses names outside the folder; this also refuses one that would land in
    // a folder below it.
    if (fs::path(path).parent_path() != fs::path(dir))
      throw SparseCopyError(fmt::format("the name {} leaves the working directory", name));
    request_file_xmp_chunks(*s, url, path, chunk_size);
    return path;
  } catch (const SparseCopyError& e) {
    // An empty path means the name was refused before any file existed. The error code is ignored,
    // since the file may never have been created.
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
    cloud_log().error("Failed to create sparse file for XMP/IPTC/EXIF extraction: {}", e.what());
    // Only a message is sent, with no status, so the cloud job goes on and merely shows why its
    // metadata is missing. The first step gets the same message when it has an id.
    const json body = {{"error_message", cut_job_text(std::string("Failed to extract XMP/IPCT/EXIF metadata: ") + e.what())}};
    const std::string job_id = job_id_text(job);
    if (!job_id.empty()) {
      try {
        api.update_tarnel_job(job_id, body);
        if (job_steps.is_array() && !job_steps.empty() && job_steps[0].is_object() && job_steps[0].contains("id"))
          api.update_tarnel_job_step(job_id, cloud_text(job_steps[0], "id"), body);
      } catch (const APIException& report_error) {
        cloud_log().error("{}:Failed to report the sparse copy error: {}", job_id, report_error.what());
      }
    }
    return std::nullopt;
  }
}

// Removes the proxy, keyframe and keyframe map the job names, for a job that ends without being
// transcoded. Each is tried on its own, so a failed deletion is logged and the others still run.
void TranscodeCloudTranscoder::delete_asset_proxy_and_keyframes(TarnelAPI& api, const std::string& asset_id,
                                                                const json& spec) {
  struct Target {
    std::optional<std::string> id;
    bool proxy;
    const char* failure;
  };
  // The flag picks the cloud call: true deletes a proxy, false a keyframe. The keyframe map is
  // deleted by the keyframe call too.
  const std::vector<Target> targets = {{get_job_spec_proxy_id(spec), true, "Failed to cleanup proxy."},
                                       {get_job_spec_keyframe_id(spec), false, "Failed to cleanup keyframe."},
                                       {get_job_spec_keyframe_map_id(spec), false, "Failed to cleanup keyframe map."}};
  for (const auto& t : targets) {
    if (!t.id || t.id->empty()) continue;
    try {
      if (t.proxy)
        api.delete_proxy(asset_id, *t.id);
      else
        api.delete_keyframe(asset_id, *t.id);
    } catch (const APIException& e) {
      cloud_log().error("{}", t.failure);
      cloud_log().debug("{}: {}", t.failure, e.what());
    }
  }
}

}  // namespace tsg::transcoding
