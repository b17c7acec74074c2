// The Elemental Server transcoder: submission, polling, the uploads of a
// complete job and the registration.
#include "transcoding/elemental.h"

#include "cloud/job_status_task.h"
#include "cloud/objects/common_assets.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/datetime.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "db/sqlite.h"
#include "media/media_facts.h"
#include "platform/process_child.h"
#include "storage/keyframe.h"
#include "storage/proxy.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/helpers.h"
#include "transcoding/queue.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

const logging::Logger& el_log() {
  static const auto& logger = logging::get_logger("elemental");
  return logger;
}

// Keys of the row's spec that note the uploads already done for a complete job.
constexpr const char* EL_SPEC_UPLOADED = "elemental_uploaded";

// The `program_available` seam, when set, answers for both programs and the real probes do not
// run. A name other than ffmpeg or montage answers false.
bool el_program_can_run(const std::string& program) {
  if (elemental_seams().program_available) return elemental_seams().program_available(program);
  if (program == "ffmpeg") return can_run_ffmpeg(true);
  if (program == "montage") return can_run_magick_montage(true);
  return false;
}

std::string el_row_context(const TranscodingJobModel& job) {
  return fmt::format("{}:{}:Elemental job {}", job.asset_id.str(), job.file_id.str(), job.transcoder_job_id.value_or(""));
}

// Whether `path` lies at or below `folder` (both lexical, normalised).
bool el_inside_folder(const std::string& path, const std::string& folder) {
  // Compares whole path components, so "/m/proxy/12/a.mp4" is not inside "/m/proxy/1", which a
  // plain text prefix test would accept. Equal paths count as inside; a caller that needs
  // something strictly below has to test that itself. Normalising is lexical, so links on disk are
  // not followed.
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path f = fs::path(folder).lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    // A folder "/m/p/" iterates as "/", "m", "p" and an empty element; comparing that last one
    // with "a.mp4" would refuse each file in the folder.
    if (fi->empty()) continue;  // the trailing separator of a folder
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

// Gives an object even when the spec is absent or parses to an array, text or null, because
// `value()` on the result throws for a json that is not an object.
json el_spec_of(const TranscodingJobModel& job) {
  json spec = job.spec ? utils::parse_outside_json(*job.spec, false) : json::object();
  return spec.is_object() ? spec : json::object();
}

// Without a cloud job there is nothing to report and the call returns at once. Progress and error
// text are sent just when given, so a failure report without progress leaves that field out of the
// update.
void el_report_status(TarnelAPI& api, const TranscodingJobModel& job, const std::string& status,
                   const std::optional<std::string>& error_message, std::optional<int> progress) {
  if (!job.tarnel_job_id) return;
  json fields = {{"job_id", job.tarnel_job_id->str()}, {"status", status},
                 {"date_modified", utils::isoformat(utc_now())}};
  if (progress) fields["progress_processed"] = *progress;
  if (error_message) fields["error_message"] = cut_job_text(*error_message);
  update_job_status_task(api, job.directory_path, job.filename, false, fields);
}

}  // namespace

// One instance for the process, made on first use and handed out by mutable reference, so a change
// is seen by transcoders that already exist.
ElementalSeams& elemental_seams() {
  static ElementalSeams seams;
  return seams;
}

// The client's timeout is read from `cfg` before `cfg` is moved into `config`. Members are
// initialised in the order the class declares them, not in the order of this list, so `server` has
// to be declared before `client` and `config` after it. A null `cfg` gives a timeout of 60.
Elemental::Elemental(std::string transcoder_id, int max_jobs, nlohmann::json record_settings, std::string mount,
                     std::shared_ptr<const Config> cfg, std::pair<int, int> resolution,
                     std::optional<long long> bitrate)
    : Transcoder(false),
      server(utils::ElementalServer::from_settings(record_settings)),
      client(server, cfg ? static_cast<long>(cfg->timeout) : 60),
      config(std::move(cfg)),
      proxy_resolution(resolution),
      proxy_bitrate(bitrate) {
  type = ELEMENTAL_TRANSCODER_TYPE;
  transcoder_id_value = std::move(transcoder_id);
  // Zero or a negative limit becomes 1.
  max_allowed_jobs = std::max(1, max_jobs);
  // Moved here and not earlier because `server` was built from these settings in the initialiser
  // list.
  settings = std::move(record_settings);
  mount_point = std::move(mount);
  if (elemental_seams().prepare_client) elemental_seams().prepare_client(client);
}

// Swaps the server's mount point for this host's. With a server mount point of "/data/mnt", the
// path "/data/mnt/proxy/7/a.mp4" leaves the segments proxy, 7 and a.mp4, which are joined to
// `mount_point`. A relative path, one outside the mount point and the mount point itself throw
// PathOutsideRootError.
std::string Elemental::local_path_of(const std::string& server_path) const {
  // Server paths are Unix paths whatever the host; "." and empty segments drop out.
  auto segments = [](const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    // The last segment has no closing slash, so its end is the end of the text and `i` then passes
    // the size, which ends the loop. "/a//./b" gives a and b; ".." is kept for get_absolute_path
    // to judge.
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string part = path.substr(i, j - i);
      if (!part.empty() && part != ".") out.push_back(std::move(part));
      i = j + 1;
    }
    return out;
  };
  if (server_path.empty() || server_path.front() != '/')
    throw utils::PathOutsideRootError("\"" + server_path + "\" is not an absolute server path");
  const std::vector<std::string> root = segments(server.mount_point);
  const std::vector<std::string> given = segments(server_path);
  // The size test comes first: it refuses the mount point itself and keeps `std::equal` from
  // reading past the end of `given`. Comparing segments keeps "/data/mnt2/x" apart from
  // "/data/mnt".
  if (given.size() <= root.size() || !std::equal(root.begin(), root.end(), given.begin()))
    throw utils::PathOutsideRootError("\"" + server_path + "\" lies outside the server's mount point");
  // The rest joined as host path segments; a ".." that climbs out is refused.
  return utils::get_absolute_path(mount_point, std::vector<std::string>(given.begin() + root.size(), given.end()));
}

// Maps each output group order to the row's folder for that group. It is used on submission and
// again when the job is complete, where the outputs are checked against it, so both calls must
// give the same folders: the result rests on the profile's destinations and the row's file id.
// Orders have to differ, since a repeated one replaces the earlier entry.
std::map<int, std::string> Elemental::get_new_output_group_destinations(const TranscodingJobModel& job) {
  const std::vector<std::string> destinations = utils::elemental_profile_destinations(client.job_profile(server.profile));
  std::map<int, std::string> out;
  const std::pair<int, const char*> groups[] = {{server.proxy_output_group_order, "proxy"},
                                                {server.keyframe_output_group_order, "keyframe"},
                                                {server.keyframe_map_output_group_order, "keyframe_map"}};
  for (const auto& [order, word] : groups) {
    // Orders count from 1: with three destinations 1 to 3 are valid, while 0 and 4 throw.
    if (order < 1 || static_cast<size_t>(order) > destinations.size())
      throw utils::ElementalResponseError(
          fmt::format("Elemental job profile {} has no output group {} ({})", server.profile, order, word));
    out[order] = utils::get_absolute_path_posix(destinations[order - 1], word, job.file_id.str(), "");
  }
  return out;
}

// Submits queued rows and does not wait for them; `update` follows them later. When the server
// does not answer, the call ends with a log line before any row is fetched.
void Elemental::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int /*log_queue_fd*/,
                    const QueryFilters& /*query_filters: not applied*/) {
  try {
    client.test_connectivity();
  } catch (const DatabaseError&) {
    throw;
  } catch (const std::exception& e) {
    el_log().error("Elemental server {} not available: {}", utils::strip_url_query(server.base_url), e.what());
    return;
  }
  const std::string id = transcoder_id();
  // Errors of the four types caught below end this submission round with a log line. Others,
  // database errors among them, go on to the caller.
  try {
    get_queued_transcoder_jobs(
        api, id,
        [&](TranscodingJobModel& job) {
          if (skip_transcode_job(api, job)) return;
          // Runs after the skip test, so a skipped row keeps the keyframes and proxies its asset
          // has. A row without a version passes an empty version id.
          tarnel::remove_asset_keyframes_and_proxies(api, job.asset_id.str(),
                                                     job.version_id ? job.version_id->str() : std::string());
          const std::string relative = utils::get_relative_path_posix(job.directory_path, job.filename);
          // The destinations are worked out before `create_job` is entered, so a profile that
          // lacks an output group throws while no server job exists yet.
          const std::string elemental_job_id = client.create_job(relative, get_new_output_group_destinations(job));
          el_log().info("{}:{}:\"{}\":Elemental job {} created", job.asset_id.str(), job.file_id.str(),
                               relative, elemental_job_id);
          // Has to follow `create_job`, whose id it passes on; `update` polls the server with the
          // id held in the row.
          create_tarnel_job(job, id, elemental_job_id, std::nullopt);
        },
        max_allowed_jobs);
  } catch (const utils::ElementalStatusError& e) {
    el_log().error("Elemental job submission failed: {}", e.what());
  } catch (const utils::ElementalResponseError& e) {
    el_log().error("Elemental job submission failed: {}", e.what());
  } catch (const utils::HttpError& e) {
    el_log().error("Elemental job submission failed: {}", e.what());
  } catch (const utils::PathOutsideRootError& e) {
    el_log().error("Elemental job submission failed: {}", e.what());
  }
}

// Polls each row once. Errors are caught per row, so one failing job does not keep the rest from
// being polled; database errors and ProcessExit do stop the loop.
void Elemental::update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs, const std::string& /*mount_point*/) {
  for (TranscodingJobModel& job : jobs) {
    try {
      auto [status, progress] = client.job_status(job.transcoder_job_id.value_or(""));
      el_log().info("GOT STATUS: {} {}", status, progress);
      // `deleted` keeps a removed row from being saved again. `settled` keeps a plain progress
      // update from following the final status report.
      bool deleted = false;
      bool settled = false;
      if (status == "complete") {
        progress = 100;
        // The row's status changes only once every upload is done: the
        // uploads save the row (their notes) on the way.
        deleted = upload_proxy_and_keyframes(api, job);
        settled = true;
      } else if (status == "error") {
        job.job_status = c::TRANSCODING_STATUS_FAILED;
        el_report_status(api, job, c::TARNEL_JOB_STATUS_FAILED, std::nullopt, std::nullopt);
        settled = true;
      }
      // Also stores the failed status that upload_proxy_and_keyframes sets on the row when it
      // answers false. A running row gets a new `modified_at` with each poll.
      if (!deleted) {
        job.modified_at = utc_now();
        db.atomic_save(job);
      }
      if (!settled && job.tarnel_job_id) {
        json fields = {{"date_modified", utils::isoformat(utc_now())}};
        // A progress of 0 is left out, so the cloud job keeps the value it has.
        if (progress > 0) fields["progress_processed"] = progress;
        api.update_tarnel_job(job.tarnel_job_id->str(), fields);
      }
    } catch (const DatabaseError&) {
      throw;
    } catch (const utils::ProcessExit&) {
      // Passed on so that the general handler below does not turn the end of a process into a
      // logged row error.
      throw;
    } catch (const std::exception& e) {
      el_log().error("{}: {}", el_row_context(job), e.what());
    }
  }
}

// Answers true when the row was deleted, which happens once no output has an error. A problem with
// one output is kept in its `error` and the other outputs are still uploaded; an exception leaves
// at once with the row's status unchanged, and a later poll skips the uploads already noted in the
// spec.
bool Elemental::upload_proxy_and_keyframes(TarnelAPI& api, TranscodingJobModel& job) {
  const std::string job_id = job.transcoder_job_id.value_or("");
  const std::vector<std::string> outputs = client.get_output_filenames(job_id);
  const std::map<int, std::string> destinations = get_new_output_group_destinations(job);

  struct Output {
    const char* word;
    int order;
    std::string path;  // the gateway's path of the server's output
    std::string folder;  // the folder removed after the upload
    std::string error;
  };
  // The references `keyframe`, `map` and `proxy` below are taken by index, so the order of these
  // entries is fixed.
  Output kinds[] = {{"keyframe", server.keyframe_output_group_order, "", "", ""},
                    {"keyframe_map", server.keyframe_map_output_group_order, "", "", ""},
                    {"proxy", server.proxy_output_group_order, "", "", ""}};
  for (Output& o : kinds) {
    if (o.order < 1 || static_cast<size_t>(o.order) > outputs.size()) {
      o.error = fmt::format("no {} output (output group {})", o.word, o.order);
      continue;
    }
    const std::string& given = outputs[o.order - 1];
    try {
      const std::string local = local_path_of(given);
      const std::string own_folder = local_path_of(destinations.at(o.order));
      // el_inside_folder accepts the folder itself, hence the second test: for an output equal to
      // its folder, `parent_path` would name the folder above, shared with other jobs, and the
      // removal at the end would delete it.
      if (!el_inside_folder(local, own_folder) || fs::path(local).lexically_normal() == fs::path(own_folder).lexically_normal()) {
        o.error = fmt::format("{} output \"{}\" lies outside the job's {} folder", o.word, given, o.word);
        continue;
      }
      o.path = local;
      // Set after the checks have passed, so an output that was refused has an empty folder and
      // the removal skips it.
      o.folder = fs::path(local).parent_path().string();
    } catch (const utils::PathOutsideRootError&) {
      o.error = fmt::format("{} output \"{}\" lies outside the server's mount point", o.word, given);
    }
  }
  Output& keyframe = kinds[0];
  Output& map = kinds[1];
  Output& proxy = kinds[2];
  // The map folder is the folder of the map output.
  el_log().info("Fetching transcoded files from '{}', '{}', '{}'", keyframe.path, map.folder, proxy.path);

  const std::string asset_id = job.asset_id.str();
  const std::optional<std::string> version_id =
      job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt;
  json uploaded = el_spec_of(job).value(EL_SPEC_UPLOADED, json::object());
  if (!uploaded.is_object()) uploaded = json::object();
  // Called straight after each upload, so an error in a later one does not repeat it. The whole
  // map is written each time, which keeps the words noted before.
  auto note_upload = [&](const char* word, const std::string& record_id) {
    uploaded[word] = record_id;
    update_job_spec(job, {{EL_SPEC_UPLOADED, uploaded}});
  };

  // A row whose preview already exists skips this upload without an error, so it can still finish.
  if (keyframe.error.empty() && !job.preview_created && !uploaded.contains("keyframe")) {
    json storage = api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
    json info = utils::get_keyframe_info(keyframe.path);
    note_upload("keyframe", tarnel::upload_keyframe(api, asset_id, job.filename, keyframe.path,
                                                    fs::path(keyframe.path).filename().string(),
                                                    utils::text_field(storage, "method"), info, std::nullopt,
                                                    c::TRANSCODING_KEYFRAME_TYPE, version_id));
  }

  if (map.error.empty() && !uploaded.contains("keyframe_map")) {
    if (el_program_can_run("ffmpeg") && el_program_can_run("montage")) {
      bool frames = false;
      // With an error code the scan ends instead of throwing; a folder that cannot be read
      // therefore counts as one without frames. Subfolders are not searched.
      std::error_code ec;
      for (fs::directory_iterator it(map.folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file() && utils::lower(it->path().extension().string()) == ".jpg") frames = true;
      if (!frames) {
        map.error = fmt::format("no keyframe map frames in \"{}\"", map.folder);
      } else {
        const std::string root = utils::get_root_tmp_dir(*config);
        utils::makedirs(root, 0700);
        // `mkdtemp` replaces the six X in this buffer with a unique ending, so afterwards `tmp`
        // holds the real directory name.
        std::string tmp = (fs::path(root) / "elemental_XXXXXX").string();
        if (!::mkdtemp(tmp.data())) throw TranscoderError("Could not create a working directory in " + root);
        try {
          const std::string image = (fs::path(tmp) / "map-0001.jpg").string();
          json montage = create_image_map((fs::path(map.folder) / "*.jpg").string(), image);
          // A result without an `errorcode` counts as failed through the default -1, and a
          // reported success still needs the image on disk.
          if (montage.value("errorcode", -1) != 0 || !fs::exists(image)) {
            map.error = fmt::format("keyframe map not made: {}", montage.value("stderr", std::string()));
          } else {
            json storage = api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
            json info = utils::get_keyframe_info(image);
            note_upload("keyframe_map",
                        tarnel::upload_keyframe(api, asset_id, job.filename, image, "map-0001.jpg",
                                                utils::text_field(storage, "method"), info, std::nullopt,
                                                c::TRANSCODING_KEYFRAME_MAP_TYPE, version_id));
          }
        } catch (...) {
          // The error code form does not throw for a failed removal, so the exception being
          // handled is the one that goes on.
          std::error_code rm;
          fs::remove_all(tmp, rm);
          throw;
        }
        utils::delete_tree(tmp);
      }
    } else {
      // Logged without setting `map.error`, so missing programs do not fail the job: it can finish
      // without a keyframe map.
      el_log().error("For keyframe map generation ffmpeg and imagemagick required!");
    }
  }

  if (proxy.error.empty() && !uploaded.contains("proxy")) {
    json storage = api.get_matching_remote_storage(c::STORAGE_PURPOSE_PROXIES);
    note_upload("proxy", tarnel::upload_proxy(api, asset_id, job.filename, proxy.path,
                                              fs::path(proxy.path).filename().string(),
                                              utils::text_field(storage, "method"), std::nullopt, std::nullopt,
                                              std::nullopt, version_id));
  }

  std::vector<std::string> errors;
  for (const Output& o : kinds)
    if (!o.error.empty()) errors.push_back(o.error);
  bool deleted = false;
  if (errors.empty()) {
    // Reported before the row is deleted, while its cloud job id and path are still at hand.
    el_report_status(api, job, c::TARNEL_JOB_STATUS_FINISHED, std::nullopt, 100);
    delete_job(job);
    deleted = true;
  } else {
    // With two problems the text reads like "Elemental job 42: no keyframe output (output group
    // 4); no proxy output (output group 5)".
    std::string text = fmt::format("Elemental job {}: {}", job_id, fmt::join(errors, "; "));
    el_log().error("{}:{}:{}", job.asset_id.str(), job.file_id.str(), text);
    // Set in memory here; `update` saves it after this function returns false.
    job.job_status = c::TRANSCODING_STATUS_FAILED;
    el_report_status(api, job, c::TARNEL_JOB_STATUS_FAILED, text, std::nullopt);
  }
  // Applies to failed jobs too, for each output whose path was accepted.
  if (server.remove_uploaded_transcode_files) {
    for (const Output& o : kinds) {
      if (o.folder.empty()) continue;
      try {
        if (elemental_seams().delete_tree)
          elemental_seams().delete_tree(o.folder);
        else
          utils::delete_tree(o.folder);
      } catch (const std::exception& e) {
        // Logged and not thrown: an exception here would skip the save in `update` that stores a
        // failed status.
        el_log().error("{}: the output folder \"{}\" was not removed: {}", el_row_context(job), o.folder, e.what());
      }
    }
  }
  return deleted;
}

// ---- registration --------------------------------------------------------------------------

namespace {

// A record without settings gives an empty object. The configuration is copied into shared
// ownership, so the transcoder does not depend on how long the context lives.
agent::TranscoderPtr el_build_transcoder(const agent::TranscoderContext& ctx) {
  const Config& cfg = ctx.config;
  json record_settings = ctx.record.contains("settings") ? ctx.record["settings"] : json::object();
  return std::make_shared<Elemental>(utils::text_field(ctx.record, "id"), ctx.max_allowed_jobs, record_settings,
                                     ctx.facts.mount_point, std::make_shared<const Config>(cfg), cfg.proxy_resolution,
                                     cfg.proxy_bitrate);
}

}  // namespace

void install_elemental_transcoder() {
  // Passes on the builder function; no transcoder is made and no server is contacted here.
  agent::register_transcoder_type(ELEMENTAL_TRANSCODER_TYPE, el_build_transcoder);
}

}  // namespace tsg::transcoding
