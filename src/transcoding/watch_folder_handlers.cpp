// The watch-folder output handlers: the closing rule of output files and
// what is done with a closed one (keyframe, keyframe map, proxy).
#include "transcoding/watch_folder.h"

#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/common_assets.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "media/media_facts.h"
#include "storage/keyframe.h"
#include "storage/proxy.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/helpers.h"
#include "transcoding/queue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace tsg::transcoding {

namespace fs = std::filesystem;
namespace c = tsg::constants;
using nlohmann::json;

namespace {

const logging::Logger& wfh_log() {
  static const auto& logger = logging::get_logger("watch_folder");
  return logger;
}

// Values from this clock go into the row as `last_updated` and are compared on later passes. They
// measure a span only while the host stays up, so scan_folder has to cope with a stored value that
// lies ahead of the current one.
double wfh_monotonic() {
  if (watch_folder_seams().monotonic) return watch_folder_seams().monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Wall time is used for `changed_at`, since the age of a file's last change must still make sense
// when a later process or a restarted host reads the row.
double wfh_wall() {
  if (watch_folder_seams().wall) return watch_folder_seams().wall();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Parsing runs without exceptions: broken text yields a discarded value, which is no object, so
// absent, empty, malformed and non-object texts all end as an empty object. Callers can therefore
// look up keys without checking the type of the whole first.
json wfh_parse(const std::optional<std::string>& text) {
  if (!text || text->empty()) return json::object();
  json spec = json::parse(*text, nullptr, false);
  return spec.is_object() ? spec : json::object();
}

// A job without a version gives an absent value; the lookups that need plain text turn that into
// an empty string.
std::optional<std::string> wfh_version(const TranscodingJobModel& job) {
  return job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt;
}

// The placing removed the asset's proxies of the version and its keyframes
// (posters apart), so a CLOSED record found when an output has closed is
// this job's own: a pass that uploaded and closed it ended (killed, or the
// answer lost) before it stored the step's status. It is not made twice.
bool wfh_proxy_closed(TarnelAPI& api, const TranscodingJobModel& job) {
  for (const auto& proxy : tarnel::get_asset_proxies(api.retry_500(), job.asset_id.str(), wfh_version(job).value_or("")))
    if (utils::any_text_field(proxy, "status") == "CLOSED") return true;
  return false;
}

// Looks for a finished keyframe of the given type on the asset. Type and status must both match;
// the version rules a keyframe out only when both sides name one and they differ. For example, a
// CLOSED keyframe of the right type with no version_id counts for a job of any version.
bool wfh_keyframe_closed(TarnelAPI& api, const TranscodingJobModel& job, const std::string& keyframe_type) {
  const std::string version = wfh_version(job).value_or("");
  for (const auto& keyframe : tarnel::page_objects(api.retry_500().get_asset_keyframes(job.asset_id.str()))) {
    if (utils::any_text_field(keyframe, "type") != keyframe_type) continue;
    if (utils::any_text_field(keyframe, "status") != "CLOSED") continue;
    const std::string of = utils::any_text_field(keyframe, "version_id");
    // Both ids are parsed before the comparison, so it is between ids and not between their
    // spellings.
    if (!of.empty() && !version.empty() && Uuid::parse(of) != Uuid::parse(version)) continue;
    return true;
  }
  return false;
}

}  // namespace

// ---- CommonDirectoryHandler ------------------------------------------------------------

CommonDirectoryHandler::CommonDirectoryHandler(std::string directory, TranscodingJobModel& j, double threshold,
                                               std::string field, std::optional<std::string> kf_storage,
                                               std::string local_storage, TarnelAPI& a, bool unique,
                                               std::optional<double> time_out)
    : directory_path(std::move(directory)),
      job(j),
      spec(wfh_parse(j.spec)),
      file_grow_threshold(threshold),
      status_field(std::move(field)),
      keyframe_storage_id(std::move(kf_storage)),
      local_storage_id(std::move(local_storage)),
      api(a),
      use_unique_sub_folder_workflow(unique),
      timeout(time_out),
      started_(std::chrono::steady_clock::now()) {}

CommonDirectoryHandler::~CommonDirectoryHandler() = default;

std::string CommonDirectoryHandler::job_id() const { return job_id_text(job); }

// An absent key reads as an empty text, which stands for a step not yet begun. The stored value
// must be a text, as value() throws on another type.
std::string CommonDirectoryHandler::status() const { return spec.value(status_field, std::string()); }

// `spec` is parsed again after the write because the row may have gained keys from the child
// process since this handler last read it. Change the state through here and not by editing
// `spec`, or the next refresh drops the change.
void CommonDirectoryHandler::save(const json& changes) {
  save_watch_folder_spec(job, changes);
  spec = wfh_parse(job.spec);
}

// An empty `field` means the handler's own step. Naming another one lets the proxy handler settle
// steps that are not its own.
void CommonDirectoryHandler::update_status(const std::string& status, const std::string& field) {
  save({{field.empty() ? status_field : field, status}});
}

// lstat is used so that a link in place of the folder is seen as a link and gives an empty list.
// In shared mode a job without an id gets no names at all, since an empty id would be found in
// every name and claim the outputs of other jobs. A read error ends the walk and keeps the names
// gathered so far.
std::vector<std::string> CommonDirectoryHandler::list_work_directory() {
  std::vector<std::string> names;
  struct stat st {};
  if (::lstat(directory_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return names;
  std::error_code ec;
  const std::string id = job_id();
  for (fs::directory_iterator it(directory_path, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!use_unique_sub_folder_workflow && (id.empty() || name.find(id) == std::string::npos)) continue;
    names.push_back(std::move(name));
  }
  // Directory order is arbitrary; sorting makes each pass look at the files in the same order.
  std::sort(names.begin(), names.end());
  return names;
}

// Size 0 serves as "not seen yet": process_file drops empty files before it asks, so a real size
// never equals it and a new file is always taken as growing first. `changed_at` is one value for
// the whole row, not one per file, so a change in one output restarts the wait for the others too.
std::pair<long long, double> CommonDirectoryHandler::get_previous_file_stats(const std::string& path) const {
  long long size = 0;
  if (spec.contains("monitored_files") && spec["monitored_files"].is_object() &&
      spec["monitored_files"].contains(path) && spec["monitored_files"][path].is_object()) {
    const json& entry = spec["monitored_files"][path];
    if (entry.contains("size") && entry["size"].is_number()) size = entry["size"].get<long long>();
  }
  // Without a recorded time the file counts as changed just now, so a positive threshold still has
  // to pass in full.
  double changed_at = spec.contains("changed_at") && spec["changed_at"].is_number() ? spec["changed_at"].get<double>()
                                                                                     : wfh_wall();
  return {size, changed_at};
}

// Size and time go in with one write, so that no reader sees the new size with the old time and
// closes the file too early. The merge works key by key, which keeps the sizes of other paths. The
// final size is unknown while the file grows, so the cloud job gets the current size both as
// processed and as total.
void CommonDirectoryHandler::growing_file_update(const std::string& path, long long new_size, bool update_job) {
  save({{"monitored_files", {{path, {{"size", new_size}}}}}, {"changed_at", wfh_wall()}});
  if (update_job && !job_id().empty())
    tarnel::update_job(api, job_id(),
                       {{"status", "STARTED"}, {"progress_processed", new_size}, {"progress_total", new_size}});
}

// The seconds count from the construction of the handler, on the real steady clock and not the
// replaceable one, so the start of a line differs from run to run even in tests.
std::string CommonDirectoryHandler::JobLogger::line(const std::string& text) const {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - handler_.started_).count();
  return fmt::format("{:.2f}:{}:\"{}\":{}", seconds, handler_.job_id(), path_, text);
}
// The finished line is passed as an argument and not as the format, since a file name or message
// may hold braces.
void CommonDirectoryHandler::JobLogger::debug(const std::string& text) const { wfh_log().debug("{}", line(text)); }
void CommonDirectoryHandler::JobLogger::info(const std::string& text) const { wfh_log().info("{}", line(text)); }
void CommonDirectoryHandler::JobLogger::warning(const std::string& text) const {
  wfh_log().warning("{}", line(text));
}
void CommonDirectoryHandler::JobLogger::error(const std::string& text) const { wfh_log().error("{}", line(text)); }

// Decides from one look at the file and the values stored by earlier passes; it never waits
// itself. With a threshold of 10, a file of 500 bytes first seen at second 100 is GROWING (500
// against 0) and stored. At 105 the size is the same but only 5 seconds old, so it is WAITING. At
// 110 the age is no longer below 10 and it is CLOSED. A change of size at any point starts this
// again.
CommonDirectoryHandler::FileVerdict CommonDirectoryHandler::process_file(const std::string& filename,
                                                                         double threshold) {
  const std::string path = (fs::path(directory_path) / filename).string();
  const JobLogger logger = get_job_logger(path);
  // Only a regular file that is no link counts: a link could hand over any
  // file of the host.
  struct stat st {};
  // The name comes from a listing made a moment ago, so the file may be gone by now. That is no
  // error, the name is just left out of this pass.
  if (::lstat(path.c_str(), &st) != 0) {
    logger.info(fmt::format("Failed to get file size: {}", std::strerror(errno)));
    return FileVerdict::IGNORED;
  }
  if (!S_ISREG(st.st_mode)) {
    logger.info("Not a file");
    return FileVerdict::IGNORED;
  }
  const long long size = static_cast<long long>(st.st_size);
  // An empty file neither counts as an output nor holds the scan back. It is looked at again on
  // the next pass, when it may have content.
  if (size == 0) {
    logger.info("Empty file");
    return FileVerdict::IGNORED;
  }
  const auto [recorded, changed_at] = get_previous_file_stats(path);
  if (size != recorded) {
    growing_file_update(path, size, true);
    logger.info("File growing");
    return FileVerdict::GROWING;
  }
  if (wfh_wall() - changed_at < threshold) {
    logger.info("Waiting for file grow threshold");
    return FileVerdict::WAITING;
  }
  // This test comes after the size checks on purpose to be aware of: a hidden file that still
  // grows holds the folder back like any other, and it is dropped only once it has settled.
  if (!filename.empty() && filename[0] == '.') {
    logger.info("Hidden file");
    return FileVerdict::IGNORED;
  }
  logger.info("Closed file found at watched folder");
  return FileVerdict::CLOSED;
}

// One pass over the folder. It ends early when the step is already done or a file is still
// changing; otherwise it offers the closed files to on_file_stopped_growing, and only when none
// was taken does it look at the timeout.
void CommonDirectoryHandler::scan_folder() {
  // Several handlers share one job but each has its own parsed copy, so writes made through
  // another handler become visible only by parsing again here.
  spec = wfh_parse(job.spec);
  if (watch_folder_step_done(status())) return;
  if (status() != "STARTED") update_status("STARTED");
  std::vector<std::string> closed;
  for (const auto& name : list_work_directory()) {
    FileVerdict verdict = process_file(name, file_grow_threshold);
    // One unsettled file stops the whole pass, even if others are closed, because the largest
    // output can be chosen only when all have settled. Storing the time restarts the timeout, so
    // it measures silence in the folder and not the length of the job.
    if (verdict == FileVerdict::GROWING || verdict == FileVerdict::WAITING) {
      save({{"last_updated", wfh_monotonic()}});
      return;
    }
    if (verdict == FileVerdict::CLOSED) closed.push_back(name);
  }
  if (closed.size() > 1)
    wfh_log().warning("{}:{}:More than one file left in the result directory: {}", job_id(), job.str(),
                      fmt::join(closed, ", "));
  // Largest first, as the biggest file is taken for the real output and small side files come
  // after it. With a.mp4 at 20 bytes and b.mp4 at 900, b.mp4 is offered first. The recorded sizes
  // can be used because process_file has just found them equal to the real ones; equal sizes keep
  // their name order.
  std::stable_sort(closed.begin(), closed.end(), [&](const std::string& a, const std::string& b) {
    return get_previous_file_stats((fs::path(directory_path) / a).string()).first >
           get_previous_file_stats((fs::path(directory_path) / b).string()).first;
  });
  // The first file that is taken ends the pass. Both handlers here return true unless they throw,
  // so the smaller files are not uploaded.
  for (const auto& name : closed)
    if (on_file_stopped_growing((fs::path(directory_path) / name).string(), name)) return;
  wfh_log().info("{}:{}:Waiting for output file(s)", job_id(), job.str());
  if (!timeout) return;
  // Without a stored time there is no point to count from, so the timeout cannot strike yet.
  if (!spec.contains("last_updated") || !spec["last_updated"].is_number()) return;
  const double now = wfh_monotonic();
  const double last = spec["last_updated"].get<double>();
  if (last > now) {
    // Stored before the host restarted: the wait counts from now.
    save({{"last_updated", now}});
    return;
  }
  // The limit itself is still allowed: with 1000 stored and a timeout of 60, second 1060 passes
  // and 1061 gives up.
  if (now - last > *timeout) handle_timeout();
}

// Uses the configured storage, or the one the cloud matches for keyframes when none is set. The
// status is written last, so a failed upload leaves the step open. A pass that dies between the
// two is caught by the closed-keyframe check in the keyframe handler.
void CommonDirectoryHandler::upload_keyframe(const std::string& path, const std::string& keyframe_type) {
  json storage = keyframe_storage_id ? api.retry_500().get_storage(*keyframe_storage_id)
                                     : api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
  json info = utils::get_keyframe_info(path);
  // The upload needs a size, so an image whose resolution could not be read goes up with the
  // standard keyframe size.
  if (!info.contains("resolution") || !info["resolution"].is_object())
    info["resolution"] = {{"width", c::KEYFRAME_RESOLUTION.width}, {"height", c::KEYFRAME_RESOLUTION.height}};
  tarnel::upload_keyframe(api, job.asset_id.str(), job.filename, path, fs::path(path).filename().string(),
                          utils::text_field(storage, "method"), info, std::nullopt, keyframe_type, wfh_version(job), 5,
                          2, keyframe_storage_id);
  // Every type other than the plain keyframe settles the map step. The handler's status_field must
  // belong to its keyframe_type, or scan_folder would keep seeing its step as open.
  update_status("FINISHED", keyframe_type == c::TRANSCODING_KEYFRAME_TYPE ? "keyframe_status" : "keyframe_map_status");
}

// ---- KeyframeDirectoryHandler -----------------------------------------------------------

KeyframeDirectoryHandler::KeyframeDirectoryHandler(std::string type, std::string directory, TranscodingJobModel& j,
                                                   double threshold, std::string field,
                                                   std::optional<std::string> kf_storage, std::string local_storage,
                                                   TarnelAPI& a)
    : CommonDirectoryHandler(std::move(directory), j, threshold, std::move(field), std::move(kf_storage),
                             std::move(local_storage), a, true, std::nullopt),
      keyframe_type(std::move(type)) {
  // Notes in the row that the outside program has a keyframe folder. The check avoids a database
  // write each time a handler is built for the same job.
  if (!spec.value("keyframe_folder_created", false)) save({{"keyframe_folder_created", true}});
}

bool KeyframeDirectoryHandler::on_file_stopped_growing(const std::string& path, const std::string& /*filename*/) {
  if (wfh_keyframe_closed(api, job, keyframe_type)) {
    get_job_logger(path).info("Keyframe already uploaded");
    update_status("FINISHED");
    return true;
  }
  upload_keyframe(path, keyframe_type);
  return true;
}

// ---- ProxyDirectoryHandler --------------------------------------------------------------

ProxyDirectoryHandler::ProxyDirectoryHandler(std::optional<std::string> proxy_storage, std::shared_ptr<Ffmpeg> ffmpeg,
                                             bool web_proxy, bool kf_created, SimpleEditProxyHandler* handler,
                                             std::string suffix, std::string directory, TranscodingJobModel& j,
                                             double threshold, std::string field,
                                             std::optional<std::string> kf_storage, std::string local_storage,
                                             TarnelAPI& a, bool unique, std::optional<double> time_out,
                                             std::string root)
    : CommonDirectoryHandler(std::move(directory), j, threshold, std::move(field), std::move(kf_storage),
                             std::move(local_storage), a, unique, time_out),
      proxy_storage_id(std::move(proxy_storage)),
      ffmpeg_transcoder(std::move(ffmpeg)),
      create_web_proxy_from_edit_proxy(web_proxy),
      keyframe_folder_created(kf_created),
      edit_proxy_handler(handler),
      edit_proxy_suffix(std::move(suffix)),
      temp_root(std::move(root)) {}

// `proxy_status` becomes FINISHED only after the upload has returned, so an exception leaves the
// step open. The proxy id is read from `spec`, which must hold the row's current state at this
// point.
void ProxyDirectoryHandler::upload_proxy_file(const std::string& proxy_file_path) {
  json storage = proxy_storage_id ? api.retry_500().get_storage(*proxy_storage_id)
                                  : api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_PROXIES);
  tarnel::upload_proxy(api, job.asset_id.str(), job.filename, proxy_file_path,
                       fs::path(proxy_file_path).filename().string(), utils::text_field(storage, "method"),
                       get_job_spec_proxy_id(spec), std::nullopt, std::nullopt, wfh_version(job), 5, 2,
                       proxy_storage_id);
  update_status("FINISHED", "proxy_status");
}

// Returns the stored sub-job if the cloud still knows it, else makes a new one. Failing to make
// one is not fatal: the web proxy is then produced without a sub-job to report on.
std::optional<std::string> ProxyDirectoryHandler::create_ffmpeg_job() {
  // A pass that made the sub-job and ended before the web proxy was up left
  // its id in the row's `spec` column: that job goes on, no second one is made.
  if (auto known = utils::optional_string_field(spec, "ffmpeg_job_id")) {
    try {
      // Called only for its exception: a job that cannot be fetched leads on to the creation of a
      // new one.
      api.get_tarnel_job(*known);
      return known;
    } catch (const std::exception& e) {
      wfh_log().warning("{}:Failed to get old job: {}", job_id(), e.what());
    }
  }
  try {
    json further = {{"progress_processed", 0}, {"progress_total", 100}};
    // The sub-job gets the same parent as the job itself, where there is one, so that both appear
    // under it.
    if (auto parent = tarnel::get_job_parent_id(api, job_id())) further["parent_id"] = *parent;
    json created = create_tarnel_trascode_job(api, job.filename + " [FFmpeg]", job.asset_id.str(),
                                              ffmpeg_transcoder ? ffmpeg_transcoder->transcoder_id() : std::string(),
                                              local_storage_id, job.file_id.str(), job.priority, std::nullopt,
                                              "WAITING", further);
    auto id = utils::optional_string_field(created, "id");
    // Stored at once, before the long ffmpeg run, so that a pass that ends during the run leaves
    // the id for the next one.
    if (id) save({{"ffmpeg_job_id", *id}});
    return id;
  } catch (const std::exception& e) {
    wfh_log().error("{}:Failed to create a transcode sub-job: {}", job_id(), e.what());
    return std::nullopt;
  }
}

// Makes and uploads both keyframe kinds from the proxy. Failures stay inside: they are logged and
// recorded as FAILED, and the caller goes on to the proxy, which is of use without keyframes. The
// caller must have checked that ffmpeg_transcoder is set.
void ProxyDirectoryHandler::create_and_upload_keyframes_with_ffmpeg(const std::string& proxy_filename,
                                                                    const std::string& proxy_file_path) {
  (void)proxy_filename;
  try {
    // The placing removed the asset's keyframes (posters apart): any found
    // now are this job's, from a pass that ended half-way through them, and
    // go before the whole set is made again.
    tarnel::remove_keyframes_from_asset(api.retry_500(), job.asset_id.str());
    // The last two arguments are the reverse of those in the web proxy's call. This run is judged
    // by `thumbnail`, that one by `transcode`.
    FfmpegRunResult result = ffmpeg_transcoder->create_keyframes_and_proxy(
        job.filename, job.directory_path, proxy_file_path, std::nullopt, api, job.asset_id.str(),
        wfh_version(job).value_or(""), job.file_id.str(), local_storage_id, nullptr, nullptr, std::nullopt, true,
        std::nullopt, json::array());
    if (result.failed() || result.thumbnail.empty())
      throw TranscoderError(
          "Failed to create keyframes from a Watch Folder transcoder result. Check local logs for more information.");
    ffmpeg_transcoder->upload_keyframes(api, job.asset_id.str(), job.filename, result, wfh_version(job));
    save({{"keyframe_status", "FINISHED"}, {"keyframe_map_status", "FINISHED"}});
  } catch (const std::exception& e) {
    wfh_log().error("Failed to create/upload keyframes: {}", e.what());
    // FAILED counts as done, so later passes do not try the keyframes again. Both steps are
    // written together, as one run produces both.
    save({{"keyframe_status", "FAILED"}, {"keyframe_map_status", "FAILED"}});
  }
  // Reached after success and failure alike. The path is cleared because the same ffmpeg object is
  // used next for the web proxy, and its cleanup must not act on a folder that is already gone.
  if (!ffmpeg_transcoder->tmp_dir.empty()) delete_dir(ffmpeg_transcoder->tmp_dir, temp_root);
  ffmpeg_transcoder->tmp_dir.clear();
}

// Transcodes, checks the output, uploads it, removes the temporary folder and then ends the
// sub-job. Unlike the keyframe step, a failure here is thrown on after the cleanup, because
// without the web proxy the job has no result.
void ProxyDirectoryHandler::create_and_upload_proxy_with_ffmpeg(const std::string& proxy_filename,
                                                                const std::string& proxy_file_path,
                                                                const std::optional<std::string>& ffmpeg_job_id) {
  (void)proxy_filename;
  try {
    // Thrown inside the try block so that a missing ffmpeg also marks the sub-job as failed.
    if (!ffmpeg_transcoder) throw TranscoderError("Failed to create web proxy");
    FfmpegRunResult result = ffmpeg_transcoder->create_keyframes_and_proxy(
        job.filename, job.directory_path, proxy_file_path, ffmpeg_job_id, api, job.asset_id.str(),
        wfh_version(job).value_or(""), job.file_id.str(), local_storage_id, nullptr, nullptr, std::nullopt, true,
        json::array(), std::nullopt);
    std::string output;
    if (!result.transcode.empty()) output = result.transcode[0].value("output", "");
    std::error_code ec;
    // A zero exit code alone is not enough: there must also be an output path with a regular file
    // behind it. The error_code form makes a missing file read as false instead of throwing a
    // filesystem error.
    if (result.errorcode != 0 || output.empty() || !fs::is_regular_file(output, ec))
      throw TranscoderError(!result.stderr_text.empty()
                                ? result.stderr_text
                                : "Failed to create a web proxy from a Watch Folder transcoder result. Check local "
                                  "logs for more information.");
    // Must come before the temporary folder is deleted, since the output is expected to lie in it.
    upload_proxy_file(output);
  } catch (const std::exception& e) {
    // The null check is needed here because the missing-ffmpeg error ends up in this handler too.
    if (ffmpeg_transcoder && !ffmpeg_transcoder->tmp_dir.empty()) delete_dir(ffmpeg_transcoder->tmp_dir, temp_root);
    if (ffmpeg_transcoder) ffmpeg_transcoder->tmp_dir.clear();
    wfh_log().error("{}:Web proxy result failed {}", job_id(), e.what());
    if (ffmpeg_job_id) {
      // Only the text of a TranscoderError is shown on the cloud job. Other exceptions give a
      // general text there, and their details go to the local log.
      const auto* te = dynamic_cast<const TranscoderError*>(&e);
      tarnel::update_ongoing_job_to_failed(api, *ffmpeg_job_id,
                                           cut_job_text(te ? te->what() : "Failed to create web proxy"));
    }
    throw;
  }
  if (!ffmpeg_transcoder->tmp_dir.empty()) delete_dir(ffmpeg_transcoder->tmp_dir, temp_root);
  ffmpeg_transcoder->tmp_dir.clear();
  // The sub-job is finished only now, when the web proxy is uploaded, so it never shows success
  // for a file that is not there.
  if (ffmpeg_job_id)
    update_job_status_task(api, job.directory_path, job.filename, false,
                           {{"job_id", *ffmpeg_job_id}, {"status", "FINISHED"}, {"progress_processed", 100}});
}

// The stored name takes its extension from the outside program's output, not from the original.
// Later steps must read the returned path, as the output may no longer lie at `path`. A
// TranscoderError only skips the edit proxy and work goes on with `path`; other exceptions pass
// through and stop the pass.
std::string ProxyDirectoryHandler::create_edit_proxy(const std::string& path, const JobLogger& logger,
                                                     const std::string& filename) {
  const std::string name = SimpleEditProxyHandler::get_destination_edit_proxy_filename(
      job.filename, edit_proxy_suffix, fs::path(filename).extension().string());
  try {
    auto record = edit_proxy_handler->store_transcode_result_as_edit_proxy(api, job, path, name, false, true,
                                                                           job_id().empty() ? std::nullopt
                                                                                            : std::optional(job_id()));
    if (record) return utils::get_absolute_path(edit_proxy_handler->mount_point, record->directory_path, record->filename);
  } catch (const TranscoderError& e) {
    logger.warning(fmt::format("Skip edit proxy creation: {}", e.what()));
  }
  return path;
}

// Order matters: the edit proxy comes first because it may change where the file lies, then the
// keyframes, and the proxy upload last. A closed proxy in the cloud thus shows that the earlier
// steps were already dealt with, which is why finding one is enough to finish at once.
bool ProxyDirectoryHandler::on_file_stopped_growing(const std::string& path, const std::string& filename) {
  const JobLogger logger = get_job_logger(path);
  if (wfh_proxy_closed(api, job)) {
    logger.info("Proxy already uploaded");
    update_status("FINISHED");
    // The web proxy's sub-job of that pass ends with it.
    if (auto sub_job = utils::optional_string_field(spec, "ffmpeg_job_id"); sub_job && create_web_proxy_from_edit_proxy)
      update_job_status_task(api, job.directory_path, job.filename, false,
                             {{"job_id", *sub_job}, {"status", "FINISHED"}, {"progress_processed", 100}});
    return true;
  }
  std::string used = path;
  if (edit_proxy_handler) used = create_edit_proxy(path, logger, filename);
  // Keyframe steps that an earlier pass of this output settled are not made again.
  const bool keyframes_done =
      watch_folder_step_done(spec.value("keyframe_status", std::string())) &&
      watch_folder_step_done(spec.value("keyframe_map_status", std::string()));
  // Runs only when the outside program has no keyframe folder of its own. Both steps must be done
  // to skip it: with one FINISHED and the other still empty, the whole set is made again.
  if (!keyframe_folder_created && !keyframes_done) {
    if (ffmpeg_transcoder && can_run_ffmpeg(true)) {
      logger.info("Creating keyframe & keyframe_map based on the proxy");
      create_and_upload_keyframes_with_ffmpeg(fs::path(used).filename().string(), used);
    } else {
      // Missing ffmpeg is no failure for keyframes. SKIPPED counts as done, and the text on the
      // cloud job tells the user why there are none.
      save({{"keyframe_status", "SKIPPED"}, {"keyframe_map_status", "SKIPPED"}});
      if (!job_id().empty()) tarnel::update_job(api, job_id(), {{"error_message", "Keyframes creation skipped. Ffmpeg not found."}});
    }
  }
  // With this setting the outside result is only the source and ffmpeg makes the proxy that is
  // uploaded; without it the outside result is uploaded as it is.
  if (create_web_proxy_from_edit_proxy) {
    logger.info("Create web proxy");
    create_and_upload_proxy_with_ffmpeg(fs::path(used).filename().string(), used, create_ffmpeg_job());
    return true;
  }
  upload_proxy_file(used);
  return true;
}

// Settles all three steps in one write, so that no pass sees the proxy failed while the keyframes
// still look open. Only the row is changed here, not the cloud job.
void ProxyDirectoryHandler::handle_timeout() {
  wfh_log().error("{}:No output file found for a set timeout.", job_id());
  save({{"error_message", fmt::format("No output file found for a set timeout: {}", timeout ? *timeout : 0.0)},
        {"keyframe_status", "SKIPPED"},
        {"keyframe_map_status", "SKIPPED"},
        {"proxy_status", "FAILED"}});
}

}  // namespace tsg::transcoding
