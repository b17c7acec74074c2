// The watch-folder transcoder: placing originals, the job's settings, and the clean-up.
#include "transcoding/watch_folder.h"

#include "cloud/objects/common_assets.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "db/sqlite.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/helpers.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>

namespace tsg::transcoding {

namespace fs = std::filesystem;
namespace c = tsg::constants;
using nlohmann::json;

namespace {

// The name that links the two processes: run starts a child with it and the registration below
// binds it to wf_child_entry.
inline constexpr const char* WATCH_FOLDER_CHILD_ENTRY = "transcode_watch_folder_job";

const logging::Logger& wf_log() {
  static const auto& logger = logging::get_logger("watch_folder");
  return logger;
}

// Seconds on a steady clock, not the time of day. Values are stored in the job's spec, so they may
// only be compared with this clock, and a stored one can be larger than the present after a
// restart of the host.
double wf_monotonic() {
  if (watch_folder_seams().monotonic) return watch_folder_seams().monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void wf_sleep(double seconds) {
  if (watch_folder_seams().sleep) return watch_folder_seams().sleep(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Returns 0 or a negative errno, as the file system operations used below do; callers flip the
// sign to get the error code.
int wf_hard_link(const std::string& target, const std::string& link_path) {
  if (watch_folder_seams().hard_link) return watch_folder_seams().hard_link(target, link_path);
  return ::link(target.c_str(), link_path.c_str()) == 0 ? 0 : -errno;
}

bool wf_lstat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// True for a link whose target is gone too, because lstat looks at the link itself.
bool wf_exists_nofollow(const std::string& path) {
  struct stat st {};
  return wf_lstat(path, st);
}

// Absent, empty, malformed and non-object texts all become an empty object. The parse is told not
// to throw and returns a discarded value instead, which is not an object either.
json wf_parse_spec(const std::optional<std::string>& text) {
  if (!text || text->empty()) return json::object();
  json spec = json::parse(*text, nullptr, false);
  return spec.is_object() ? spec : json::object();
}

// Merges nested objects key by key and replaces everything else: {"a":{"x":1}} changed by
// {"a":{"y":2}} keeps x and gains y. A null is stored as null and does not remove the key, and an
// empty object changes nothing in an object that is already there.
void wf_merge(json& target, const json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_object() && target.contains(key) && target[key].is_object())
      wf_merge(target[key], value);
    else
      target[key] = value;
  }
}

// A null or a value of another type reads as absent. The spec relies on this for file_path and
// cleanup_folder, which are written as null when they don't apply.
std::optional<std::string> wf_text(const json& spec, const char* key) {
  if (spec.contains(key) && spec[key].is_string()) return spec[key].get<std::string>();
  return std::nullopt;
}

std::optional<double> wf_number(const json& spec, const char* key) {
  if (spec.contains(key) && spec[key].is_number()) return spec[key].get<double>();
  return std::nullopt;
}

// Accepts a JSON number or a string holding one, such as "12.5". A string that stod can't convert
// gives an absent result instead of an exception.
std::optional<double> wf_setting_number(const json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key)) return std::nullopt;
  const json& v = settings[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      std::size_t used = 0;
      double d = std::stod(v.get<std::string>(), &used);
      return d;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// An empty string counts as not set and gives the fallback.
std::string wf_setting_text(const json& settings, const char* key, const std::string& fallback) {
  if (settings.is_object() && settings.contains(key) && settings[key].is_string() &&
      !settings[key].get<std::string>().empty())
    return settings[key].get<std::string>();
  return fallback;
}

std::optional<std::string> wf_setting_optional(const json& settings, const char* key) {
  if (settings.is_object() && settings.contains(key) && settings[key].is_string() &&
      !settings[key].get<std::string>().empty())
    return settings[key].get<std::string>();
  return std::nullopt;
}

// The spec fields holding the state of the three kinds of output. A job is complete when each of
// them has reached a final state.
const char* STEP_FIELDS[] = {"proxy_status", "keyframe_status", "keyframe_map_status"};

}  // namespace

// One set of replaceable functions for the whole process. An empty member means that the real
// clock, sleep or link call is used.
WatchFolderSeams& watch_folder_seams() {
  static WatchFolderSeams seams;
  return seams;
}

// Reads a boolean from a JSON boolean, an integer (0 is false) or a word in any letter case.
// Anything else, including 1.0 or an unknown word, gives the fallback.
bool watch_folder_setting_bool(const json& settings, const std::string& key, bool fallback) {
  if (!settings.is_object() || !settings.contains(key)) return fallback;
  const json& v = settings[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_string()) {
    const std::string t = utils::lower(v.get<std::string>());
    for (const char* yes : {"true", "yes", "on", "y", "t", "1"})
      if (t == yes) return true;
    for (const char* no : {"false", "no", "off", "n", "f", "0"})
      if (t == no) return false;
  }
  return fallback;
}

// Each fallback is the member's own initial value, so the defaults live in the struct and are not
// repeated here. A missing location stays empty, which execute rejects before it touches the
// folder.
WatchFolderSettings WatchFolderSettings::from_settings(const json& s) {
  WatchFolderSettings w;
  w.watch_folder_location = s.is_object() && s.contains("watch_folder_location") && s["watch_folder_location"].is_string()
                                ? s["watch_folder_location"].get<std::string>()
                                : std::string();
  w.proxy_folder_name = wf_setting_text(s, "proxy_folder_name", w.proxy_folder_name);
  w.keyframe_folder_name = wf_setting_text(s, "keyframe_folder_name", w.keyframe_folder_name);
  w.keyframe_map_folder_name = wf_setting_text(s, "keyframe_map_folder_name", w.keyframe_map_folder_name);
  if (auto t = wf_setting_number(s, "file_grow_threshold")) w.file_grow_threshold = *t;
  w.use_unique_sub_folder_workflow =
      watch_folder_setting_bool(s, "use_unique_sub_folder_workflow", w.use_unique_sub_folder_workflow);
  w.use_symlink = watch_folder_setting_bool(s, "use_symlink", w.use_symlink);
  // Stays absent when not set, unlike the growth threshold above, which then keeps its default.
  w.proxy_timeout = wf_setting_number(s, "proxy_timeout");
  w.create_web_proxy_from_edit_proxy =
      watch_folder_setting_bool(s, "create_web_proxy_from_edit_proxy", w.create_web_proxy_from_edit_proxy);
  w.keep_as_edit_proxy = watch_folder_setting_bool(s, "keep_as_edit_proxy", w.keep_as_edit_proxy);
  w.edit_proxy_upload_storage_id = wf_setting_optional(s, "edit_proxy_upload_storage_id");
  w.edit_proxy_upload_storage_path = wf_setting_optional(s, "edit_proxy_upload_storage_path");
  w.edit_proxy_local_storage_path = wf_setting_text(s, "edit_proxy_local_storage_path", "");
  return w;
}

// Tells whether a step has reached a final state, good or bad. ABORT_PENDING counts as final;
// WAITING, an empty text or an unknown word does not.
bool watch_folder_step_done(const std::string& status) {
  for (const char* s : {"FAILED", "FINISHED", "FINISHED_WITH_WARNING", "SKIPPED", "ABORTED", "ABORT_PENDING"})
    if (status == s) return true;
  return false;
}

// Merges the changes into the spec as it stands in the database, not into the caller's copy, so
// keys that another process saved in the meantime survive. Returns false without writing when the
// row is gone.
bool save_watch_folder_spec(TranscodingJobModel& job, const json& changes) {
  auto tx = db.transaction();
  auto fresh = db.get_by_id<TranscodingJobModel>(job.id);
  if (!fresh) {
    tx.rollback();
    return false;
  }
  json spec = wf_parse_spec(fresh->spec);
  wf_merge(spec, changes);
  fresh->spec = spec.dump();
  save_row(tx.connection(), *fresh);
  tx.commit();
  // The caller's job takes over the merged spec, so code that parsed the spec earlier has to parse
  // it again to see the changes.
  job.spec = fresh->spec;
  remember_values(job);
  return true;
}

// Tells whether a path lies strictly below a root, by its text and then by the folders on disk.
// With root /watch, /watch/a/../b is accepted as /watch/b, while /watch itself and /watch/../etc
// are refused. Empty or relative paths are refused too. The deletions and the output scans depend
// on this check.
bool lies_below_folder(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  const fs::path p = fs::path(path).lexically_normal();
  const fs::path r = fs::path(root).lexically_normal();
  if (!p.is_absolute() || !r.is_absolute()) return false;
  const fs::path rel = p.lexically_relative(r);
  if (rel.empty() || rel == ".") return false;
  if (*rel.begin() == "..") return false;
  // Every folder between the root and the last part must be a real folder.
  fs::path at = r;
  // The last part is left out: for a/b/c the folders a and a/b are checked. It may itself be a
  // link, so callers must treat it without following it.
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != last; ++it) {
    at /= *it;
    struct stat st {};
    if (!wf_lstat(at.string(), st)) return true;  // gone: nothing to reach through it
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// Removes a file, a link or a whole folder tree. A link is removed itself and its target stays. A
// path that is already gone, even if it vanishes midway, counts as removed, so the call can be
// repeated; other errors throw std::system_error.
void remove_without_following(const std::string& path) {
  struct stat st {};
  if (!wf_lstat(path, st)) {
    if (errno == ENOENT) return;
    throw std::system_error(errno, std::generic_category(), path);
  }
  const auto& ops = utils::file_system_ops();
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // The names are collected before anything is removed, so the folder does not change under its
    // iterator.
    std::vector<std::string> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      children.push_back(it->path().string());
    if (ec && ec != std::errc::no_such_file_or_directory) throw std::system_error(ec, path);
    for (const auto& child : children) remove_without_following(child);
    int rc = ops.remove_dir(path);
    if (rc != 0 && rc != -ENOENT) throw std::system_error(-rc, std::generic_category(), path);
    return;
  }
  int rc = ops.remove(path);
  if (rc != 0 && rc != -ENOENT) throw std::system_error(-rc, std::generic_category(), path);
}

// ---- the transcoder ------------------------------------------------------------------------

WatchFolderVideoTranscoder::WatchFolderVideoTranscoder(std::vector<std::shared_ptr<Ffmpeg>> ffmpeg_transcoders,
                                                       SimpleTranscoderArgs a, std::shared_ptr<const Config> cfg)
    : SimpleTranscoder(std::move(a)), config(std::move(cfg)) {
  type = WATCH_FOLDER_TRANSCODER_TYPE;
  job_process_monitoring_supported = false;
  wf = WatchFolderSettings::from_settings(settings);
  // The configuration can force symbolic links for all watch folders, whatever the profile says.
  use_symlink = wf.use_symlink || (config && config->force_soft_link_on_all_watch_folder_transcoders);
  // The first usable FFmpeg transcoder is handed to the proxy scan later. The child process passes
  // an empty list, as it only places the original.
  for (auto& f : ffmpeg_transcoders)
    if (f) {
      ffmpeg_transcoder = f;
      break;
    }
  // The handler exists only when edit proxies are kept, so a null pointer tells execute and the
  // proxy scan that there is nothing to do for them.
  if (wf.keep_as_edit_proxy && config)
    edit_proxy_handler = std::make_unique<SimpleEditProxyHandler>(
        args.mount_point, args.local_storage_id, wf.edit_proxy_upload_storage_id, wf.edit_proxy_upload_storage_path,
        wf.edit_proxy_local_storage_path, args.enable_collection_directory_mapping, config);
}

WatchFolderVideoTranscoder::~WatchFolderVideoTranscoder() = default;

namespace {

// Runs in the child process: rebuilds the transcoder from the JSON that run put together and
// carries out one job. The job itself is loaded from the database by its row id, so the databases
// have to be opened first. A row deleted in the meantime ends the child with 0, as there is
// nothing left to do.
int wf_child_entry(const json& start) {
  auto config = std::make_shared<const Config>(Config::from_json(start.at("config")));
  WatchFolderVideoTranscoder transcoder({}, SimpleTranscoderArgs::from_json(start.at("args")), config);
  // Drops the locations set during construction, so the child opens just those named by the
  // parent.
  transcoder.db_locations.clear();
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) transcoder.db_locations[name] = where.get<std::string>();
  Transcoder::init_databases(transcoder.db_locations, config->sqlite_journal_mode);
  auto job = db.get_by_id<TranscodingJobModel>(start.at("job_row_id").get<int64_t>());
  if (!job) {
    wf_log().warning("watch-folder row {} is gone", start.at("job_row_id").get<int64_t>());
    return 0;
  }
  return transcoder.execute_wrapper(*job);
}

// Initialising this constant performs the registration, so no explicit call is needed before a
// child can look up the entry.
const bool wf_child_registered = utils::register_child_entry(WATCH_FOLDER_CHILD_ENTRY, wf_child_entry);

}  // namespace

// Starts one child process for each queued job. The child shares no objects with this process:
// configuration, arguments and database locations travel as JSON, and the job as a row id.
void WatchFolderVideoTranscoder::run(TarnelAPI& api, const StartCallback& create_tarnel_job, int log_queue_fd,
                                     const QueryFilters& query_filters) {
  (void)wf_child_registered;
  utils::refresh_live_sub_processes_handlers();
  get_queued_transcoder_jobs(
      api, transcoder_id(),
      [&](TranscodingJobModel& job) {
        // The cloud job is created before the child starts, since the child uses the job's id in
        // file names and log lines.
        create_tarnel_job(job, transcoder_id(), std::nullopt, std::nullopt);
        json locations = json::object();
        for (const auto& [name, where] : db_locations) locations[name] = where;
        json start = {{"config", config->to_json()}, {"args", args.to_json()}, {"databases", locations},
                      {"job_row_id", job.id}};
        start_job_child(job, WATCH_FOLDER_CHILD_ENTRY, std::move(start),
                        args.transcoder_name.empty() ? type : args.transcoder_name, log_queue_fd, wf_log(),
                        [&](const std::string& error) { update_failed_transcode_job(api, job, error); });
      },
      std::nullopt, query_filters);
}

// Picks the folder for the original without creating it. In the shared workflow this is the watch
// folder itself; otherwise it is a subfolder named after the asset. When that name is taken, even
// by a dangling link, a random one is used, so the files of two jobs do not mix.
std::string WatchFolderVideoTranscoder::get_destination_folder(const TranscodingJobModel& job) const {
  if (!wf.use_unique_sub_folder_workflow) return wf.watch_folder_location;
  std::string folder = (fs::path(wf.watch_folder_location) / job.asset_id.str()).string();
  if (wf_exists_nofollow(folder)) {
    wf_log().warning("{}:Path already exists: {}", job_id_text(job), folder);
    folder = (fs::path(wf.watch_folder_location) / Uuid::generate_random().str()).string();
  }
  return folder;
}

std::string WatchFolderVideoTranscoder::get_destination_filename(const TranscodingJobModel& job) const {
  if (wf.use_unique_sub_folder_workflow) return job.filename;
  const fs::path name(job.filename);
  return name.stem().string() + "_" + job_id_text(job) + name.extension().string();
}

// The paths are the keys of the monitored_files object; the values are not needed here.
std::vector<std::string> WatchFolderVideoTranscoder::get_monitored_files(const TranscodingJobModel& job) {
  std::vector<std::string> out;
  json spec = wf_parse_spec(job.spec);
  if (spec.contains("monitored_files") && spec["monitored_files"].is_object())
    for (const auto& [path, _] : spec["monitored_files"].items()) out.push_back(path);
  return out;
}

// Absent in the shared workflow, where there is no folder that belongs to one job.
std::optional<std::string> WatchFolderVideoTranscoder::get_cleanup_folder(const TranscodingJobModel& job) {
  return wf_text(wf_parse_spec(job.spec), "cleanup_folder");
}

// Absent when a whole sequence was placed, as the job then has a folder but no single source file.
std::optional<std::string> WatchFolderVideoTranscoder::get_source_file_path(const TranscodingJobModel& job) {
  return wf_text(wf_parse_spec(job.spec), "file_path");
}

// Places one file at the destination as a symbolic or hard link, and copies it when the link can't
// be made. A hard link fails, for example, when source and destination are on different file
// systems.
void WatchFolderVideoTranscoder::link_or_copy(const std::string& source, const std::string& destination,
                                              const std::string& log_id) const {
  // A link left by an earlier attempt of this job is made again.
  if (wf_exists_nofollow(destination)) remove_without_following(destination);
  std::error_code ec;
  if (use_symlink) {
    fs::create_symlink(source, destination, ec);
  } else {
    int rc = wf_hard_link(source, destination);
    if (rc != 0) ec = std::error_code(-rc, std::generic_category());
  }
  if (!ec) return;
  wf_log().warning("{}:Failed to create a link: {}. Copying file instead.", log_id, ec.message());
  const auto began = std::chrono::steady_clock::now();
  // The link's error is only logged; an exception from the copy reaches the caller.
  place_file_whole(source, destination, true);
  wf_log().warning("{}:Copy took {:.2f} seconds", log_id,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
}

// Collects all parts of a RED recording and places them as one folder. The parts are gathered in a
// temporary folder that is then renamed, so the watch folder receives the complete sequence in one
// step. Returns the destination, or nothing when the name has no three-digit part number or no
// matching files are found, in which case the caller falls back to the single file.
std::optional<std::string> WatchFolderVideoTranscoder::prepare_source_path_for_red_sequence(
    const std::string& directory_path, const std::string& filename, const std::string& destination_path,
    const std::string& tarnel_job_id) {
  static const std::regex root_re("^(.*)_[0-9]{3}.[Rr]3[Dd]$");
  std::smatch m;
  if (!std::regex_match(filename, m, root_re)) return std::nullopt;
  // The common part of the names, in lower case: for A001_C002_001.R3D it is a001_c002, which also
  // matches A001_C002_002.R3D.
  const std::string root = utils::lower(m[1].str());
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory_path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // Links and folders are left out; only regular files can belong to a sequence.
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    names.push_back(it->path().filename().string());
  }
  // The order of a directory listing is not defined. Sorting fixes which .cube file is taken when
  // there are several.
  std::sort(names.begin(), names.end());
  std::vector<std::string> sequence;
  bool cube_taken = false;
  for (const auto& n : names) {
    const std::string low = utils::lower(n);
    // A name that contains the root is taken whatever its extension. Of the .cube files without
    // the root, only the first one is added.
    if (low.find(root) != std::string::npos) {
      sequence.push_back(n);
    } else if (!cube_taken && low.size() >= 5 && low.compare(low.size() - 5, 5, ".cube") == 0) {
      wf_log().info("CUBE file found: {}", n);
      sequence.push_back(n);
      cube_taken = true;
    }
  }
  if (sequence.empty()) {
    wf_log().error("Failed to validate folder belongs to red sequence");
    return std::nullopt;
  }
  const std::string temp_root = utils::get_root_tmp_dir(*config);
  // mkdtemp replaces the X characters in this string, so it holds the real folder name after the
  // call.
  std::string pattern = (fs::path(temp_root) / "watch_folder_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw TranscoderError("Failed to add originals to the watch folder: " +
                                                        std::string(std::strerror(errno)));
  const std::string temp = pattern;
  try {
    for (const auto& n : sequence)
      link_or_copy((fs::path(directory_path) / n).string(), (fs::path(temp) / n).string(), tarnel_job_id);
    // A rename works only within one file system. If it fails, the handler below removes the
    // temporary folder and the job fails.
    fs::rename(temp, destination_path);
  } catch (const std::exception& e) {
    wf_log().error("{}:Delete temp folder \"{}\", failed to transfer sequence: {}", tarnel_job_id, temp, e.what());
    try {
      remove_without_following(temp);
    } catch (const std::exception&) {
    }
    throw TranscoderError(fmt::format("Failed to add originals to the watch folder: {}", e.what()));
  }
  return destination_path;
}

// Returns either the destination, with a RED sequence already in it, or the original's own path,
// which still has to be placed. execute tells the two apart by checking for a folder.
std::string WatchFolderVideoTranscoder::prepare_source_path(const TranscodingJobModel& job,
                                                            const std::string& destination_path) {
  const std::string original = utils::get_absolute_path(args.mount_point, job.directory_path, job.filename);
  const std::string low = utils::lower(job.filename);
  if (low.size() >= 4 && low.compare(low.size() - 4, 4, ".r3d") == 0) {
    if (!wf.use_unique_sub_folder_workflow) {
      wf_log().warning(
          "To process a complete red sequence instead of a single red file the \"Use unique sub-folder workflow\" "
          "option must be enabled in the transcoder profile");
      return original;
    }
    auto folder = prepare_source_path_for_red_sequence(utils::get_absolute_path(args.mount_point, job.directory_path),
                                                       job.filename, destination_path, job_id_text(job));
    // Without a sequence the single file is used, as for any other format.
    if (folder) return *folder;
  }
  return original;
}

// Places the original in the watch folder and records in the spec where the outputs are expected.
// It does not wait for them: later calls of update look for the results, guided by that spec.
void WatchFolderVideoTranscoder::execute(TarnelAPI& api, TranscodingJobModel& job, const json& /*media_info*/,
                                         const json& /*tarnel_job_steps*/) {
  if (skip_transcode_job(api, job)) return;
  const std::string id = job_id_text(job);
  const std::string location = wf.watch_folder_location;
  if (location.empty() || !fs::path(location).is_absolute())
    throw TranscoderError(fmt::format("The watch folder location must be an absolute folder path, not \"{}\"",
                                      location));
  tarnel::remove_asset_keyframes_and_proxies(api, job.asset_id.str(), job.version_id ? job.version_id->str() : "");
  // An edit proxy folder that can't be used fails the job here, before anything is placed in the
  // watch folder.
  if (edit_proxy_handler && !edit_proxy_handler->local_storage_path.empty())
    raise_on_inaccesible_file_destination(
        utils::get_absolute_path(args.mount_point, edit_proxy_handler->local_storage_path), all_scan_directories,
        allow_access_outside_scan_directories);

  const std::string destination = get_destination_folder(job);
  const std::string placed = prepare_source_path(job, destination);
  try {
    utils::makedirs(destination, 0755);
  } catch (const std::exception& e) {
    wf_log().error("{}:Failed to create destination folder", id);
    throw TranscoderError(fmt::format("Failed to create destination folder: {}", e.what()));
  }
  // Stays null when a sequence folder was placed. scan_output_dirs then watches the folder instead
  // of a single file.
  json file_path = nullptr;
  std::string proxy_folder;
  struct stat st {};
  const bool placed_folder = wf_lstat(placed, st) && S_ISDIR(st.st_mode);
  if (placed_folder) {
    proxy_folder = (fs::path(placed) / wf.proxy_folder_name).string();
  } else {
    const std::string target = (fs::path(destination) / get_destination_filename(job)).string();
    try {
      link_or_copy(placed, target, id);
    } catch (const std::exception& e) {
      throw TranscoderError(fmt::format("Failed to add originals to the watch folder: {}", e.what()));
    }
    file_path = target;
    proxy_folder = (fs::path(destination) / wf.proxy_folder_name).string();
  }
  const std::string job_folder = placed_folder ? placed : destination;
  // For asset A in its own folder below /watch, cleanup_folder is /watch/A and the output folders
  // lie inside it. In the shared workflow cleanup_folder is null, so the clean-up can't take the
  // whole watch folder for a job's folder. update regards a job as still starting until
  // proxy_folder is present, so the spec is saved last, once the original is in place.
  json spec = {{"monitored_files", json::object()},
               {"file_path", file_path},
               {"cleanup_folder", wf.use_unique_sub_folder_workflow ? json(job_folder) : json(nullptr)},
               {"proxy_folder", proxy_folder},
               {"proxy_status", "WAITING"},
               {"keyframe_folder_created", false},
               {"keyframe_folder", (fs::path(job_folder) / wf.keyframe_folder_name).string()},
               {"keyframe_status", "WAITING"},
               {"keyframe_map_folder", (fs::path(job_folder) / wf.keyframe_map_folder_name).string()},
               {"keyframe_map_status", "WAITING"},
               {"last_updated", wf_monotonic()}};
  if (!save_watch_folder_spec(job, spec)) wf_log().warning("{}:the row is gone; the placed original stays", id);
}

// Removes what the job left in the watch folder and tries again after a failure, waiting retry
// squared seconds. Starting at 1 with a maximum of 3, it waits 1 and then 4 seconds, and a third
// failure returns false. Repeating is harmless because paths that are already gone count as
// removed.
bool WatchFolderVideoTranscoder::cleanup_work_dir(const TranscodingJobModel& job, int retry, int retry_max) {
  const std::string id = job_id_text(job);
  wf_log().info("{}:Cleanup work dir", id);
  const std::string watch = wf.watch_folder_location;
  for (;; ++retry) {
    try {
      if (wf.use_unique_sub_folder_workflow) {
        auto folder = get_cleanup_folder(job);
        auto file = get_source_file_path(job);
        // The job's folder goes as a whole. The single file is used only when no folder was
        // recorded, and a recorded folder outside the watch folder is left alone with a warning.
        if (folder && lies_below_folder(*folder, watch))
          remove_without_following(*folder);
        else if (!folder && file && lies_below_folder(*file, watch))
          remove_without_following(*file);
        else if (folder)
          wf_log().warning("{}:Not removed, outside the watch folder: \"{}\"", id, *folder);
      } else {
        if (auto file = get_source_file_path(job)) {
          // The original may have been moved since it was placed. The place where it is found has
          // to pass the check again, not the recorded one.
          if (auto at = get_new_source_file_location(*file); at && lies_below_folder(*at, watch)) {
            wf_log().info("{}:{}:Removing a file path from a watch folder.", id, *at);
            remove_without_following(*at);
          }
        }
        for (const auto& path : get_monitored_files(job)) {
          if (!lies_below_folder(path, watch)) continue;
          struct stat st {};
          // Files that are already gone are skipped, and so are folders, because in the shared
          // workflow a folder may hold files of other jobs.
          if (!wf_lstat(path, st) || S_ISDIR(st.st_mode)) continue;
          wf_log().info("{}:{}:Removing a file path from a watch folder.", id, path);
          remove_without_following(path);
        }
      }
      return true;
    } catch (const std::exception& e) {
      wf_log().error("{}:Failed to complete work dir cleanup: {}. Retry in {} seconds", id, e.what(), retry * retry);
      if (retry >= retry_max) return false;
      wf_sleep(static_cast<double>(retry) * retry);
    }
  }
}

// Returns the recorded path if something is still there. Otherwise it searches the tree below the
// file's folder for the same name and returns the first file or link found, or nothing. In the
// shared workflow the name contains the job id, which keeps the match to this job's file.
std::optional<std::string> WatchFolderVideoTranscoder::get_new_source_file_location(
    const std::string& source_file_path) {
  if (wf_exists_nofollow(source_file_path)) return source_file_path;
  const fs::path source(source_file_path);
  const std::string name = source.filename().string();
  std::error_code ec;
  // The walk does not enter linked folders.
  fs::recursive_directory_iterator it(source.parent_path(), fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto kind = it->symlink_status(sec).type();
    if (it->path().filename() == name && (kind == fs::file_type::regular || kind == fs::file_type::symlink))
      return it->path().string();
  }
  wf_log().warning("{}:Source file not found.", source_file_path);
  return std::nullopt;
}

// Ends the steps that are still open and keeps the results of finished ones: with the proxy
// FINISHED and the keyframes WAITING, only the keyframes become FAILED. A single FAILED step is
// enough for completed_job_cleanup to report the whole job as failed.
void WatchFolderVideoTranscoder::mark_failed(TranscodingJobModel& job, const std::string& error_message) {
  json spec = wf_parse_spec(job.spec);
  json changes = {{"error_message", error_message}};
  for (const char* field : STEP_FIELDS)
    if (!watch_folder_step_done(spec.value(field, std::string()))) changes[field] = "FAILED";
  save_watch_folder_spec(job, changes);
}

// Does nothing until all three steps are final. Then it clears the watch folder, reports the
// result to the cloud and deletes the row, in that order. A clean-up that gives up does not hold
// back the report.
void WatchFolderVideoTranscoder::completed_job_cleanup(TarnelAPI& api, TranscodingJobModel& job) {
  json spec = wf_parse_spec(job.spec);
  bool failed = false;
  for (const char* field : STEP_FIELDS) {
    const std::string status = spec.value(field, std::string());
    if (!watch_folder_step_done(status)) return;
    if (status == "FAILED") failed = true;
  }
  cleanup_work_dir(job);
  // The cloud job is told before the row goes: a stop in between reports
  // again on the next pass rather than leave the job open.
  const std::string id = job_id_text(job);
  // Without a cloud job id there is nothing to report, and only the row is removed.
  if (!id.empty()) {
    if (failed)
      tarnel::update_ongoing_job_to_failed(api, id, cut_job_text(wf_text(spec, "error_message").value_or("Transcoding failed")));
    else
      tarnel::update_job(api, id, {{"status", "FINISHED"}});
  }
  db.atomic_delete_instance(job);
}

// Makes one pass over the running jobs: scan the outputs, then finish the jobs that are complete.
// An exception is logged for its own job, so the remaining ones still get their turn.
void WatchFolderVideoTranscoder::update(TarnelAPI& api, std::vector<TranscodingJobModel>& jobs,
                                        const std::string& mount) {
  for (auto& job : jobs) {
    json spec = wf_parse_spec(job.spec);
    // The child saves this key once the original is placed. Before that there is no output folder
    // to scan.
    if (!spec.contains("proxy_folder")) {
      wf_log().debug("{}:Job still starting", job_id_text(job));
      continue;
    }
    CrashGuardOptions options;
    options.activate_asset_version = false;
    options.job_temp_root = wf.watch_folder_location;
    try {
      update_job_on_crash(
          api, job, mount,
          [&] {
            try {
              scan_output_dirs(api, job);
              completed_job_cleanup(api, job);
            } catch (...) {
              // The watch folder is cleared before the exception goes on to update_job_on_crash,
              // which deals with the job itself.
              cleanup_work_dir(job);
              throw;
            }
          },
          options);
    } catch (const std::exception& e) {
      wf_log().error("{}:watch-folder pass failed: {}", job_id_text(job), e.what());
    }
  }
}

// Lets a handler examine each output folder that exists, then checks that the original is still in
// place. The handlers run in the order keyframes, keyframe map, proxy. An output folder that is
// missing is skipped in this pass, though the proxy folder is created for the next one.
void WatchFolderVideoTranscoder::scan_output_dirs(TarnelAPI& api, TranscodingJobModel& job) {
  const std::string id = job_id_text(job);
  json spec = wf_parse_spec(job.spec);
  const auto file_path = wf_text(spec, "file_path");
  const auto cleanup_folder = wf_text(spec, "cleanup_folder");
  const std::string work =
      wf.use_unique_sub_folder_workflow ? cleanup_folder.value_or(file_path.value_or("")) : file_path.value_or("");
  wf_log().info("{}:{}:Watch folder working directory: \"{}\"", id, job.str(), work);

  const std::string keyframe_folder = wf_text(spec, "keyframe_folder").value_or("");
  const std::string keyframe_map_folder = wf_text(spec, "keyframe_map_folder").value_or("");
  const std::string proxy_folder = wf_text(spec, "proxy_folder").value_or("");
  const std::optional<std::string> keyframe_storage_id = config ? config->keyframe_storage_id : std::nullopt;
  // An output folder counts only as a real folder below the watch folder,
  // reached through no link (a linked job folder could hand over any file).
  const std::string& watch = wf.watch_folder_location;
  // lies_below_folder leaves the last part of the path unchecked, so lstat makes sure here that it
  // is a folder and not a link to one.
  auto real_folder = [&](const std::string& path) {
    struct stat st {};
    return lies_below_folder(path, watch) && wf_lstat(path, st) && S_ISDIR(st.st_mode);
  };
  if (real_folder(keyframe_folder)) {
    KeyframeDirectoryHandler h(c::TRANSCODING_KEYFRAME_TYPE, keyframe_folder, job, wf.file_grow_threshold,
                               "keyframe_status", keyframe_storage_id, args.local_storage_id, api);
    h.scan_folder();
  }
  if (real_folder(keyframe_map_folder)) {
    KeyframeDirectoryHandler h(c::TRANSCODING_KEYFRAME_MAP_TYPE, keyframe_map_folder, job, wf.file_grow_threshold,
                               "keyframe_map_status", keyframe_storage_id, args.local_storage_id, api);
    h.scan_folder();
  }
  if (real_folder(proxy_folder)) {
    // Parsed again from the job, because the spec read at the top is older than the two keyframe
    // scans.
    const bool created = wf_parse_spec(job.spec).value("keyframe_folder_created", false);
    ProxyDirectoryHandler h(config ? config->proxy_storage_id : std::nullopt, ffmpeg_transcoder,
                            wf.create_web_proxy_from_edit_proxy, created, edit_proxy_handler.get(),
                            config ? config->edit_proxy_suffix : std::string("_editproxy"), proxy_folder, job,
                            wf.file_grow_threshold, "proxy_status", keyframe_storage_id, args.local_storage_id, api,
                            wf.use_unique_sub_folder_workflow, wf.proxy_timeout,
                            config ? utils::get_root_tmp_dir(*config) : std::string());
    // Creates the proxy folder only when nothing has that name. A file or link in its place is
    // left as it is, and the proxy is not scanned.
    h.scan_folder();
  } else if (lies_below_folder(proxy_folder, watch) && !wf_exists_nofollow(proxy_folder)) {
    wf_log().info("{}:Created output dir: {}", id, proxy_folder);
    // Only the output folder itself: a removed job folder is not made again.
    std::error_code ec;
    fs::create_directory(proxy_folder, ec);
  }

  // Read again, so the check below works with the spec as it is after the scans.
  spec = wf_parse_spec(job.spec);
  std::optional<std::string> message;
  // A single file is checked by its own path, a sequence by its folder. A dangling symbolic link
  // still counts as present, since the link itself is what was placed.
  if (file_path && !wf_exists_nofollow(*file_path)) {
    wf_log().warning("{}:{}:Missing original file inside the watch folder: \"{}\"", id, job.str(), *file_path);
    message = fmt::format("Original file removed from the watch folder: \"{}\"", *file_path);
  } else if (!file_path && cleanup_folder && !wf_exists_nofollow(*cleanup_folder)) {
    wf_log().warning("{}:{}:Watch folder working directory does not exist: \"{}\"", id, job.str(), *cleanup_folder);
    message = fmt::format("Working directory removed from the watch folder: \"{}\"", *cleanup_folder);
  }
  const double now = wf_monotonic();
  const auto since = wf_number(spec, "original_missing_since");
  // A missing original fails the job only after more than twice the growth threshold. With a
  // threshold of 10 and a file missing since 100, a pass at 115 still waits and one at 121 marks
  // the job as failed.
  if (message) {
    if (!since || *since > now) {
      // Not set yet, or set before the host restarted: counts from now.
      save_watch_folder_spec(job, {{"original_missing_since", now}});
    } else if (now - *since > 2 * wf.file_grow_threshold) {
      // update calls completed_job_cleanup right after this scan. It then finds all steps final,
      // so the job is reported and removed in the same pass.
      mark_failed(job, *message);
    }
    return;
  }
  // The original is back, so the waiting time starts afresh if it vanishes again. The merge can't
  // remove a key, so null is stored, which wf_number reads as absent.
  if (spec.contains("original_missing_since") && !spec["original_missing_since"].is_null())
    save_watch_folder_spec(job, {{"original_missing_since", nullptr}});
}

// ---- registration --------------------------------------------------------------------------

namespace {

// Builds a watch-folder transcoder from the agent's facts, the configuration and the cloud's
// record of the transcoder.
agent::TranscoderPtr build_watch_folder_transcoder(const agent::TranscoderContext& ctx) {
  const agent::TranscoderAgentFacts& a = ctx.facts;
  const Config& cfg = ctx.config;
  SimpleTranscoderArgs args;
  args.app_id = cfg.app_id;
  args.tarnel_url = cfg.tarnel_url;
  args.auth_token = cfg.auth_token;
  args.mount_point = a.mount_point;
  args.local_storage_id = a.local_storage_id;
  args.transcoder_id = utils::text_field(ctx.record, "id");
  args.transcoder_name = WATCH_FOLDER_NAME_PREFIX + utils::text_field(ctx.record, "name");
  // Without settings in the record this is a JSON null, for which from_settings keeps its
  // defaults.
  args.settings = ctx.record.contains("settings") ? ctx.record["settings"] : json();
  // A limit of zero or less is raised to one.
  args.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  args.timeout = static_cast<int>(cfg.timeout);
  args.sqlite_journal_mode = cfg.sqlite_journal_mode;
  args.enable_collection_directory_mapping = a.enable_collection_directory_mapping;
  args.process_monitoring_supported = false;
  args.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
  args.all_scan_directories = a.all_scan_directories;
  auto config = std::make_shared<const Config>(cfg);
  std::vector<std::shared_ptr<Ffmpeg>> ffmpegs;
  // FFmpeg transcoders that were already built are reused. Only when there is none is a private
  // one made, limited to one job.
  for (const auto& t : ctx.built)
    if (auto f = std::dynamic_pointer_cast<Ffmpeg>(t)) ffmpegs.push_back(f);
  if (ffmpegs.empty()) {
    FfmpegArgs f;
    f.max_allowed_jobs = 1;
    f.mount_point = a.mount_point;
    f.app_id = cfg.app_id;
    f.tarnel_url = cfg.tarnel_url;
    f.auth_token = cfg.auth_token;
    f.local_storage_id = a.local_storage_id;
    f.system_domain_id = ctx.system_domain_id;
    f.enable_collection_directory_mapping = a.enable_collection_directory_mapping;
    f.timeout = static_cast<int>(cfg.timeout);
    f.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
    f.all_scan_directories = a.all_scan_directories;
    ffmpegs.push_back(std::make_shared<Ffmpeg>(std::move(f), config));
  }
  auto t = std::make_shared<WatchFolderVideoTranscoder>(std::move(ffmpegs), std::move(args), config);
  // The handler is created inside the constructor, which is not given this suffix, so it is set
  // afterwards.
  if (t->edit_proxy_handler) t->edit_proxy_handler->asset_versions_suffix = a.asset_versions_suffix;
  return t;
}

}  // namespace

// Makes the type known to the agent. This has to run before the agent builds its transcoders, or
// records of this type find no builder.
void install_watch_folder_transcoder() {
  (void)wf_child_registered;
  agent::register_transcoder_type(WATCH_FOLDER_TRANSCODER_TYPE, build_watch_folder_transcoder);
}

}  // namespace tsg::transcoding
