// Checks of a job's working directory, file and asset; the preview-row scope;
// the media information of a run and the FINISHED report of a job;
// keyframe thinning and names; the readers of a job's spec.
#include "transcoding/helpers.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/job_status_task.h"
#include "cloud/objects/common.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "media/media_info.h"
#include "platform/http.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/transcoder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace tsg::transcoding {

namespace {
}  // namespace

// Supports a transcoding job before, during and after its run. Before it, checks look at free
// space, the local file record and the cloud asset; a failed space probe or asset request lets the
// job go on, since only a definite answer should stop it. A scope object claims a queued preview
// row and deletes it at the end. Later helpers get the media information, thin and rename
// keyframes, and report the finished job. The last group reads ids and media information out of
// the job's spec, with empty results for absent entries.
bool validate_temp_dir(const std::string& input_path, const std::string& dir_path, TarnelAPI* tarnel_api,
                       const std::optional<std::string>& job_id, std::optional<std::uint64_t> min_size,
                       const FreeSpaceProbe& free_space) {
  try {
    // Without a given minimum, a fiftieth of the input's size must be free: a 5 GB input needs 100
    // MB. If the size can't be read, the exception leads to the catch below and the check passes.
    std::uint64_t minimum = min_size ? *min_size : static_cast<std::uint64_t>(fs::file_size(input_path) / 50);
    std::uint64_t free = free_space ? free_space(dir_path) : fs::space(dir_path).available;
    if (free < minimum) {
      // The same text goes to the log and to the cloud job. The input may be a URL, so its query
      // is stripped first.
      std::string text = fmt::format(
          "Temporary working directory has insufficient space to transcode file \"{}\". Path: \"{}\"; free: {}; "
          "required minimum: {}.",
          strip_text_url_queries(input_path), dir_path, free, minimum);
      utils_transcode_log().error("{}", text);
      if (tarnel_api && job_id && !job_id->empty()) tarnel::update_job_to_aborted(*tarnel_api, *job_id, text);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    utils_transcode_log().warning("Failed to validate temp_dir: {}", strip_text_url_queries(e.what()));
    return true;
  }
}

// True means the job has lost its file: either no row exists at the path, or the row now belongs
// to another asset.
bool file_record_missing_or_re_ingested(const std::string& directory_path, const std::string& filename,
                                        const std::optional<std::string>& job_id,
                                        const std::optional<std::string>& asset_id) {
  auto record = db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", directory_path,
                                                 filename);
  std::string path = join_relative_path(directory_path, filename);
  if (!record) {
    utils_transcode_log().debug("File record missing \"{}\". Transcode job<{}>", path, job_id.value_or("None"));
    return true;
  }
  // The assets are compared only if both sides have an id; a missing or empty one on either side
  // counts as no conflict.
  if (asset_id && !asset_id->empty() && record->asset_id && !record->asset_id->empty() &&
      !tarnel::same_id(*asset_id, record->asset_id)) {
    utils_transcode_log().error("File re-ingested \"{}\". Transcode job<{}>", path, job_id.value_or("None"));
    return true;
  }
  return false;
}

// Only a DELETED status or a 404 counts as missing. Other failures are logged and return false, so
// a passing outage of the service doesn't drop a job.
bool asset_missing(TarnelAPI& tarnel_api, const std::optional<std::string>& asset_id,
                   const std::optional<std::string>& job_id) {
  // Without an asset id there is nothing to ask, and no request is made.
  if (!asset_id || asset_id->empty()) return false;
  try {
    json asset = tarnel_api.get_asset(*asset_id);
    if (utils::any_text_field(asset, "status") == "DELETED") {
      utils_transcode_log().info("File asset<{}> is DELETED! Transcode job<{}>", *asset_id, job_id.value_or("None"));
      return true;
    }
    return false;
  } catch (const APIException& e) {
    if (tarnel::status_of(e) == 404) {
      utils_transcode_log().info("File asset<{}> does not exist! Transcode job<{}>", *asset_id, job_id.value_or("None"));
      return true;
    }
    utils_transcode_log().warning("Failed to check asset<{}> status for the transcode job<{}>. {}", *asset_id,
                  job_id.value_or("None"), e.what());
    return false;
  } catch (const std::exception& e) {
    utils_transcode_log().warning("Failed to check asset<{}> status for the transcode job<{}>. {}", *asset_id,
                  job_id.value_or("None"), e.what());
    return false;
  }
}

// Claims at most one queued preview row for this file and transcoder. job_ stays empty if there is
// none or another worker was faster.
SingleKeyframeJobScope::SingleKeyframeJobScope(const std::string& directory_path, const std::string& filename,
                                               const std::string& preview_transcoder_id) {
  auto row = db.select_first<TranscodingJobModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"transcoder_id\" = ? AND \"job_status\" = ?",
      directory_path, filename, Uuid(preview_transcoder_id).hex(), constants::TRANSCODING_STATUS_QUEUED);
  if (!row) return;
  // The status in the WHERE clause makes the claim exclusive. Two workers may select the same row,
  // but only one update changes it; the other gets 0 and leaves without a job.
  int changed = db.execute("UPDATE \"transcodingjobmodel\" SET \"job_status\" = ? WHERE \"id\" = ? AND \"job_status\" = ?",
                           constants::TRANSCODING_STATUS_STARTED, row->id, constants::TRANSCODING_STATUS_QUEUED);
  if (changed != 1) return;
  // The update went straight to the table, so the object in memory is brought into line by hand.
  row->job_status = constants::TRANSCODING_STATUS_STARTED;
  utils_transcode_log().info("Fetched transcode request from single keyframe transcoding queue: \"{}\"", row->str());
  job_ = std::make_unique<TranscodingJobModel>(std::move(*row));
}

// Deletes the claimed row when the scope ends, also when an exception unwinds it, so a failed run
// doesn't leave a started row. Errors are caught because one escaping a destructor would end the
// process.
SingleKeyframeJobScope::~SingleKeyframeJobScope() {
  if (!job_) return;
  try {
    db.atomic_delete_instance(*job_);
  } catch (const std::exception& e) {
    utils_transcode_log().error("{}:Failed to delete transcode job: {}", job_->str(), e.what());
  }
}

// Information that came with the job is used without opening the input; only a null value leads to
// a probe, bounded by the timeout and not cached.
std::optional<utils::MediaInfoCustom> read_run_media_info(const std::string& input, const json& given,
                                                          const std::string& extension, double timeout,
                                                          bool no_data_read_during_scan) {
  if (!given.is_null()) return utils::media_info_from_json(given);
  utils::MediaInfoOptions options;
  options.timeout = timeout;
  options.file_extension = extension;
  options.cache_result = false;
  return utils::get_media_info_with_timeout(input, no_data_read_during_scan, options);
}

void report_job_finished(TarnelAPI& api, const TranscodingJobModel& job, const json& warnings) {
  // A job unknown to the cloud has nothing to report.
  if (!job.tarnel_job_id) return;
  json fields = {{"job_id", job.tarnel_job_id->str()}, {"progress_processed", 100}};
  if (warnings.is_array() && !warnings.empty()) {
    std::string text;
    // Warnings are joined by line breaks; one that isn't text is written as JSON, so an object
    // such as {"b":1} still shows up in the message.
    for (const auto& w : warnings) text += (text.empty() ? "" : "\n") + (w.is_string() ? w.get<std::string>() : w.dump());
    fields["status"] = constants::TARNEL_JOB_STATUS_FINISHED_WITH_WARNING;
    fields["error_message"] = cut_job_text(text);
  } else {
    fields["status"] = constants::TARNEL_JOB_STATUS_FINISHED;
  }
  tasks::update_job_status_task(api, job.directory_path, job.filename, false, fields);
}

// Asks the proxy to drop a cached file. A refusal or an HttpError is only logged, so cleanup
// doesn't fail the caller.
void cleanup_proxy_cache_file(const std::string& baseurl, const std::string& url) {
  std::string base = baseurl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string encoded;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = url.find('/', from);
    // Each path segment is encoded by itself and the slashes stay literal: "a/b?c" becomes
    // "a/b%3Fc". An unencoded "?" or "&" would be misread in the cleanup query. For the last
    // segment, npos takes the rest of the string.
    encoded += utils::url_encode(std::string_view(url).substr(from, slash == std::string::npos ? slash : slash - from));
    if (slash == std::string::npos) break;
    encoded += '/';
    from = slash + 1;
  }
  utils::HttpRequest request;
  request.url = base + "/cleanup?url=" + encoded;
  request.timeout_seconds = 10;
  request.no_proxy = true;
  try {
    utils::HttpResponse answer = utils::perform(request);
    if (!answer.ok())
      transcode_log().error("error cleaning up file cache data: {} {}", answer.status, utils::reason_phrase(answer.status));
  } catch (const utils::HttpError& e) {
    transcode_log().error("error cleaning up file cache data: {}", strip_text_url_queries(e.what()));
  }
}

// An index of -2 means the frames weren't numbered, -1 that no number could be read: "clip" gives
// "clip__keyframes.jpg" and "clip000000__keyframes.jpg". Otherwise the number at the end is
// replaced by six padded digits, so "clip_12" with index 12 gives "clip_000012__keyframes.jpg".
std::string sorted_keyframe_map_image_name(const std::string& file_base, long index, const std::string& file_ext) {
  if (index == -2) return file_base + "__keyframes" + file_ext;
  if (index == -1) return file_base + "000000__keyframes" + file_ext;
  std::string digits = std::to_string(index);
  // Cuts as many characters as the index has without padding: "clip_0012" loses two and keeps
  // "clip_00". A base no longer than the digits becomes empty.
  std::string base = file_base.size() > digits.size() ? file_base.substr(0, file_base.size() - digits.size()) : "";
  return fmt::format("{}{:06d}__keyframes{}", base, index, file_ext);
}

// Returns quietly when the directory is allowed and throws TranscoderError otherwise; a directory
// that can't be compared is treated as outside.
void raise_on_inaccesible_file_destination(const std::string& output_dir, const std::vector<std::string>& scan_dirs,
                                           bool allow_access_outside_scan_dirs) {
  if (allow_access_outside_scan_dirs) return;
  try {
    if (utils::inside_directory_list(output_dir, scan_dirs, true)) return;
  } catch (const std::invalid_argument&) {
    // a relative directory is inside none of them
  }
  throw TranscoderError("Proxy output directory '" + output_dir +
                        "' is located outside scan directories. Change the path or allow access outside scan "
                        "directories in scan settings. ");
}

// Thins the frames to at most max_frames_number, renames those kept and returns their paths
// relative to the mount point. Dropped frames stay on disk under their old names. The folder is
// taken from the first entry, so all the frames must lie in the same one.
std::vector<std::string> prepare_keyframes_map_for_montage(const std::string& mount_point,
                                                           const std::vector<std::string>& keyframe_map_filenames,
                                                           std::size_t max_frames_number, bool sort_by_index,
                                                           const KeyframeMapNamer& namer) {
  std::vector<std::string> kept_names;
  if (keyframe_map_filenames.empty()) return kept_names;
  const fs::path folder = fs::path(keyframe_map_filenames.front()).parent_path();
  std::vector<std::string> names;
  for (const auto& n : keyframe_map_filenames) names.push_back(fs::path(n).filename().string());
  std::sort(names.begin(), names.end());
  std::size_t max_frames = std::max<std::size_t>(max_frames_number, 1);
  // Rounded up so the limit holds: 10 frames with a maximum of 4 give step 3 and frames 0, 3, 6
  // and 9. Rounding down would give step 2 and five frames. A maximum of 0 is treated as 1.
  std::size_t step = std::max<std::size_t>(1, (names.size() + max_frames - 1) / max_frames);

  struct Frame {
    long index;
    std::string name;
  };
  std::vector<Frame> frames;
  for (const auto& name : names) {
    long index = -2;
    if (sort_by_index) {
      std::string stem = fs::path(name).stem().string();
      // The index is what follows the last underscore, so "clip_0012.jpg" gives 12.
      auto underscore = stem.rfind('_');
      std::string digits = underscore == std::string::npos ? std::string() : stem.substr(underscore + 1);
      // At most 17 digits keep stol within a 64-bit long, and the digit test rules out signs and
      // trailing text.
      bool ok = !digits.empty() && digits.size() < 18 &&
                std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); });
      if (ok) {
        index = std::stol(digits);
      } else {
        // Unreadable frames aren't dropped; -1 sorts them ahead of the numbered ones.
        index = -1;
        utils_transcode_log().debug("{}:{}:Failed to parse keyframe index: {}", mount_point, folder.string(), name);
      }
    }
    frames.push_back({index, name});
  }
  // Sorting by number puts "clip_9" before "clip_10", which the name sort had the other way round.
  // Being stable, it keeps name order among equal indexes, so nothing moves when sort_by_index is
  // off and each index is -2.
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.index < b.index; });
  for (std::size_t i = 0; i < frames.size(); i += step) {
    const Frame& f = frames[i];
    fs::path p(f.name);
    std::string base = p.stem().string();
    std::string new_name = namer ? namer(base, f.index, p.extension().string())
                                       : sorted_keyframe_map_image_name(base, f.index, p.extension().string());
    fs::path dir = fs::path(mount_point) / folder;
    std::error_code ec;
    fs::rename(dir / f.name, dir / new_name, ec);
    // A frame that couldn't be renamed is left out of the result, so the montage gets only names
    // that exist; the rest go on.
    if (ec) {
      utils_transcode_log().error("{}:{}:Final keyframe rename failed. {}", mount_point, (folder / f.name).string(), ec.message());
      continue;
    }
    kept_names.push_back((folder / new_name).string());
  }
  return kept_names;
}

// ---- spec readers ----

namespace {

// The pointer refers into spec, so it is valid only while spec lives unchanged. A missing key or a
// value that isn't an array gives nullptr.
const json* spec_entries(const json& spec, const char* key) {
  if (!spec.is_object() || !spec.contains(key) || !spec[key].is_array()) return nullptr;
  return &spec[key];
}

// A missing, null or unreadable number counts as 1, which makes the entry a single keyframe.
// Numbers given as text are accepted, so "25" gives 25.
long long max_number_of(const json& entry) {
  if (!entry.contains("max_number") || entry["max_number"].is_null()) return 1;
  const json& v = entry["max_number"];
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (const std::exception&) {
      return 1;
    }
  }
  return 1;
}

// A single keyframe has max_number 1 and a keyframe map more than 1; 0 or less matches neither.
// With entries of 1 and 25, the first supplies the keyframe id and the second the map id. The
// search ends at the first match, even if that entry has no id.
std::optional<std::string> first_thumbnail(const json& spec, bool single) {
  const json* entries = spec_entries(spec, "thumbnail");
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    long long n = max_number_of(entry);
    if (single ? n == 1 : n > 1) return utils::optional_any_text_field(entry, "id");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get_job_spec_keyframe_id(const json& spec) { return first_thumbnail(spec, true); }
std::optional<std::string> get_job_spec_keyframe_map_id(const json& spec) { return first_thumbnail(spec, false); }

// Only the first transcode entry is considered; later ones are ignored.
std::optional<std::string> get_job_spec_proxy_id(const json& spec) {
  const json* entries = spec_entries(spec, "transcode");
  if (!entries || entries->empty()) return std::nullopt;
  return utils::optional_any_text_field(entries->front(), "id");
}

// Accepts the information as an object or as JSON text and returns it in the form MediaInfoCustom
// writes. Without any, the result is null, the value on which read_run_media_info probes the input
// itself.
json get_job_spec_media_info(const json& spec) {
  if (!spec.is_object() || !spec.contains("media_info") || spec["media_info"].is_null()) return nullptr;
  const json& value = spec["media_info"];
  utils::MediaInfoCustom info =
      value.is_string() ? utils::media_info_from_json(value.get<std::string>()) : utils::media_info_from_json(value);
  return info.to_json();
}

}  // namespace tsg::transcoding
