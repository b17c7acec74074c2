// The outputs of a completed Vantage job: ordered by kind, each uploaded as
// the proxy, a keyframe, the keyframe map or a custom format; only files
// inside the job's own folder are taken, moved or deleted.
#include "transcoding/vantage.h"

#include "cloud/objects/asset.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/text.h"
#include "db/models.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "storage/keyframe.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/proxy_upload_task.h"

#include <fmt/format.h>

#include <filesystem>
#include <queue>
#include <set>
#include <tuple>

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace tsg::transcoding {

namespace c = constants;

namespace {

// Absent when the job has no version. The uploads take it as an optional, while
// proxy_already_closed turns absence into an empty string.
std::optional<std::string> version_text(const TranscodingJobModel& job) {
  return job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt;
}

// The error_code overload keeps a missing or unreadable path from throwing; it reads as false, and
// so does a folder.
bool file_exists(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The version has a CLOSED proxy.
bool proxy_already_closed(TarnelAPI& api, const TranscodingJobModel& job) {
  // One CLOSED proxy is enough. Entries that are not JSON objects are passed over rather than
  // raising a type error.
  for (const auto& proxy : tarnel::get_asset_proxies(api, job.asset_id.str(), version_text(job).value_or("")))
    if (proxy.is_object() && utils::text_field(proxy, "status") == "CLOSED") return true;
  return false;
}

// (priority, content id, name, relative path, why the path is unusable)
using HeapEntry = std::tuple<int, std::string, std::string, std::string, std::string>;

}  // namespace

// A timeout is logged and becomes an absent result, so the caller can turn to another file. Other
// exceptions pass through to the caller.
std::optional<utils::MediaInfoCustom> Vantage::extract_media_info(const std::string& file_path) {
  try {
    return utils::get_media_info_with_timeout(file_path, config ? config->no_data_read_during_scan : false);
  } catch (const utils::MediaInfoTimeoutError& e) {
    vantage_log().warning("{}:MediaInfo timed out: {}", file_path, e.what());
    return std::nullopt;
  }
}

// Finds the start time code and the drop-frame flag, asking the original first and the proxy for
// what is still lacking. Either result stays absent when neither file gives it, and the upload is
// then made without it.
std::pair<std::optional<std::string>, std::optional<bool>> Vantage::extract_media_info_attrs(
    const TranscodingJobModel& job, const std::string& proxy_file_path) {
  const std::string original = utils::get_absolute_path(mount_point, job.directory_path, job.filename);
  auto original_info = extract_media_info(original);
  std::optional<utils::MediaInfoCustom> proxy_info;
  // Reads the proxy on first need and keeps the result. When the original supplies both values,
  // the proxy is not scanned at all.
  auto proxy = [&]() -> std::optional<utils::MediaInfoCustom>& {
    if (!proxy_info) proxy_info = extract_media_info(proxy_file_path);
    return proxy_info;
  };
  std::optional<std::string> start_time_code;
  if (original_info) start_time_code = utils::get_start_time_code(*original_info);
  if (!start_time_code && proxy()) start_time_code = utils::get_start_time_code(*proxy());
  std::optional<bool> drop_frame;
  // Once the original passes has_drop_frame_attr, the proxy is not asked for the flag, even if the
  // original turns out to have no Video track.
  if (original_info && utils::has_drop_frame_attr(*original_info)) {
    if (const auto* video = utils::get_track(*original_info, "Video")) drop_frame = utils::is_drop_frame(*video);
  } else if (proxy()) {
    if (const auto* video = utils::get_track(*proxy(), "Video")) drop_frame = utils::is_drop_frame(*video);
  }
  return {start_time_code, drop_frame};
}

// Uploads one proxy output and tells whether that worked; an absent result from the upload task
// counts as a failure. contained_output_path throws TranscoderError for a path outside the job's
// folder, so a bad path never gets as far as the media scan.
bool Vantage::upload_vantage_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path) {
  const std::string absolute = contained_output_path(job, file_path);
  const std::string folder = get_vantage_file_output_path(job.file_id.str());
  auto [start_time_code, drop_frame] = extract_media_info_attrs(job, absolute);
  tasks::ProxyUploadArgs args;
  args.absolute_file_path = absolute;
  args.relative_file_path = file_path;
  // The same job folder bounds the upload task's clean-up and its temporary root, so both
  // arguments have to change together.
  args.cleanup_folder = folder;
  args.job_temp_root = folder;
  args.proxy_storage_id = config ? config->proxy_storage_id : std::nullopt;
  args.start_time_code = start_time_code;
  args.is_drop_frame = drop_frame;
  std::optional<bool> uploaded = tasks::upload_proxy_task(api, job, args);
  return uploaded.value_or(false);
}

// Uploads one image as a keyframe of the given type. A file that can't be found is logged and
// skipped without an exception, so the caller does not count it as a failed keyframe.
void Vantage::upload_vantage_keyframe(TarnelAPI& api, const TranscodingJobModel& job, const std::string& file_path,
                                      const std::string& keyframe_type) {
  std::string full = contained_output_path(job, file_path);
  if (!file_exists(full)) {
    vantage_log().warning("File path doesn't exist: {}", full);
    const fs::path p(full);
    // The expected name may be missing because the image was written as part of a numbered series.
    // The names that sorted_keyframe_map_image_name builds for indexes 0, 1 and 2 are tried in
    // that order and the first existing file wins.
    for (long index : {0L, 1L, 2L}) {
      const std::string candidate =
          (p.parent_path() / sorted_keyframe_map_image_name(p.stem().string(), index, p.extension().string())).string();
      if (file_exists(candidate)) {
        full = candidate;
        break;
      }
    }
  }
  if (!file_exists(full)) {
    vantage_log().error("File path doesn't exist: {}. {} upload canceled.", full, keyframe_type);
    return;
  }
  // The conditional yields a temporary optional, and binding it to a const reference keeps it
  // alive until the function ends.
  const auto& storage_id_cfg = config ? config->keyframe_storage_id : std::nullopt;
  // A configured storage is used as it is; otherwise the cloud is asked for a remote storage meant
  // for keyframes. The upload takes only the method from this answer.
  json storage = storage_id_cfg ? api.retry_500().get_storage(*storage_id_cfg)
                                : api.retry_500().get_matching_remote_storage(c::STORAGE_PURPOSE_KEYFRAMES);
  tarnel::upload_keyframe(api, job.asset_id.str(), job.filename, full, fs::path(full).filename().string(),
                          utils::text_field(storage, "method"), utils::get_keyframe_info(full), std::nullopt,
                          keyframe_type, version_text(job), 5, 2, storage_id_cfg);
}

// Gathers the outputs of all contents of the job and returns them sorted. Tuple comparison with
// std::greater pops the smallest entry first: priority 1 with content "b" comes before priority 2
// with content "a", and equal priorities fall back to content id, name and path. The order is
// therefore the same on each pass over the same outputs.
std::vector<Vantage::OrderedOutput> Vantage::ordered_outputs(const std::string& job_guid) {
  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<>> heap;
  for (const auto& content_id : get_job_content_ids(job_guid))
    for (const auto& item : get_job_content_media_item_relative_paths(content_id))
      heap.emplace(get_media_item_priority(item.name), content_id, item.name, item.path, item.error.value_or(""));
  std::vector<OrderedOutput> out;
  while (!heap.empty()) {
    const auto& [priority, content_id, name, path, error] = heap.top();
    OrderedOutput o;
    o.priority = priority;
    o.content_id = content_id;
    // An empty error text stood for "no error" inside the tuple and becomes absent again here.
    o.item = {name, path, error.empty() ? std::nullopt : std::optional<std::string>(error)};
    out.push_back(std::move(o));
    // The bindings above refer into the top entry, so the pop has to wait until its values have
    // been copied out.
    heap.pop();
  }
  return out;
}

// Handles the outputs in priority order: 0 is the original and is skipped, 1 a proxy, 2 a single
// keyframe, 3 a keyframe map, and the rest are custom formats. Most failures are noted and thrown
// after the loop, so one bad keyframe does not keep the other outputs from being uploaded.
void Vantage::handle_completed_vantage_job(TarnelAPI& api, TranscodingJobModel& job) {
  const std::string folder = get_vantage_file_output_path(job.file_id.str());
  vantage_log().info("Transcoded files expected location '{}'", folder);
  const std::string guid = job.transcoder_job_id.value_or("");

  std::vector<OrderedOutput> outputs = ordered_outputs(guid);

  bool proxy_failed = false;
  std::optional<std::string> proxy_refused;
  bool keyframes_failed = false;
  bool custom_formats_failed = false;
  bool keyframe_map_handled = false;
  std::vector<std::string> delete_list;
  const std::string job_path = job.str();

  for (const auto& output : outputs) {
    const int priority = output.priority;
    const std::string& content_id = output.content_id;
    const std::string& name = output.item.name;
    const std::string& path = output.item.path;
    const std::string path_error = output.item.error.value_or("");
    if (priority == 0) {
      vantage_log().debug("Skip original.");
      continue;
    }
    // An output that is not a file of this job's folder is refused: it is
    // neither uploaded, moved nor deleted.
    std::string refusal = path_error;
    // A path already found unusable while listing keeps that reason; the containment check runs
    // for the others.
    if (refusal.empty()) {
      try {
        contained_output_path(job, path);
      } catch (const TranscoderError& e) {
        refusal = e.what();
      }
    }
    if (!refusal.empty()) {
      vantage_log().error("{}:{}:Output refused: {}", job_path, name, refusal);
      if (priority == 1) proxy_refused = refusal;
      else if (priority == 4) custom_formats_failed = true;
      else keyframes_failed = true;
      continue;
    }
    if (priority == 1) {
      // The file is looked for first, so the cloud is asked about proxies only when it is gone. A
      // missing file without a CLOSED proxy still goes to the upload.
      if (!file_exists(contained_output_path(job, path)) && proxy_already_closed(api, job)) {
        // An earlier poll uploaded it (the upload task deletes the file once
        // the proxy is closed) and ended before the job did.
        vantage_log().info("{}:{}:Proxy already uploaded.", job_path, name);
        continue;
      }
      proxy_failed = !upload_vantage_proxy(api, job, path);
    } else if (priority == 2) {
      try {
        upload_vantage_keyframe(api, job, path, c::TRANSCODING_KEYFRAME_TYPE);
      } catch (const std::exception& e) {
        vantage_log().error("{}:{}:Single keyframe upload failed.\n{}", job_path, name, e.what());
        keyframes_failed = true;
      }
      // Queued whether or not the upload worked. The path is checked again because the catch above
      // may have been entered at any point.
      try {
        delete_list.push_back(contained_output_path(job, path));
      } catch (const TranscoderError&) {
      }
    } else if (priority == 3) {
      // Names the file to delete afterwards. It is set before the montage and the upload run, so
      // the file is also removed when one of these fails.
      std::optional<std::string> map_file;
      try {
        const std::string item_file = contained_output_path(job, path);
        if (can_run_magick_montage()) {
          std::vector<std::string> frames;
          // The frames of a map are the items of the same content that share its name. One frame
          // with an unusable path stops the whole map.
          for (const auto& other : get_job_content_media_items_relative_paths(content_id)) {
            if (other.name != name) continue;
            if (other.error) throw TranscoderError(*other.error);
            contained_output_path(job, other.path);
            frames.push_back(other.path);
          }
          // A failed preparation is only logged, and the montage is still tried with the images as
          // they are.
          try {
            // Frames are prepared at half the keyframe width, in whole numbers: a width of 321
            // gives 160.
            const long keyframe_width = std::stol(c::TRANSCODING_VARIABLES.at("keyframe_width"));
            prepare_keyframes_map_for_montage(mount_point, frames, static_cast<std::size_t>(keyframe_width / 2), true,
                                              &Vantage::sorted_keyframe_map_image_name);
          } catch (const std::exception& e) {
            vantage_log().error("Failed to prepare keyframes map for montage: {}.", e.what());
          }
          const fs::path item_dir = fs::path(item_file).parent_path();
          const std::string pattern =
              (item_dir / ("*" + c::VANTAGE_KEYFRAMES_MAP_SUFIX + fs::path(item_file).extension().string())).string();
          // The montage is written one level above the frames: frames in job/frames give
          // job/keyframe-map.jpg. The pattern looks inside the frames' folder, so it can't pick up
          // the finished map.
          const std::string output = (item_dir.parent_path() / "keyframe-map.jpg").string();
          const std::string output_relative = fs::path(output).lexically_relative(mount_point).string();
          // Going up one level can leave the job's folder when the frames lie directly in it. The
          // check comes before map_file is set, so a refused path is not queued for deletion
          // either.
          contained_output_path(job, output_relative);
          map_file = output;
          json result = create_image_map(pattern, output);
          // An answer without an errorcode counts as success.
          if (result.value("errorcode", 0) != 0)
            throw TranscoderError(fmt::format("montage failed: {}", result.value("stderr", std::string())));
          upload_vantage_keyframe(api, job, output_relative, c::TRANSCODING_KEYFRAME_MAP_TYPE);
        } else {
          map_file = item_file;
          upload_vantage_keyframe(api, job, path, c::TRANSCODING_KEYFRAME_MAP_TYPE);
        }
      } catch (const std::exception& e) {
        vantage_log().error("{}:{}:Keyframe map upload failed.\n{}", job_path, name, e.what());
        keyframes_failed = true;
      }
      keyframe_map_handled = true;
      if (map_file) delete_list.push_back(*map_file);
    } else {
      try {
        CustomFormatRequest request;
        request.file_id = job.file_id.str();
        request.asset_id = job.asset_id.str();
        // The output's name, in upper case, selects the custom format.
        request.format_name = utils::upper(name);
        request.mount_point = mount_point;
        request.local_storage_id = storage_id;
        request.edit_proxy_folder = nt_path::to_posix(temp_proxy_folder);
        request.no_data_read_during_scan = config ? config->no_data_read_during_scan : false;
        request.absolute_file_path = contained_output_path(job, path);
        request.relative_file_path = path;
        request.version_id = version_text(job);
        request.overrides = overrides;
        create_custom_format(api, request);
      } catch (const std::exception& e) {
        vantage_log().error("{}:{}:Custom format upload failed.\n{}", job_path, name, e.what());
        custom_formats_failed = true;
      }
    }
  }

  // Deletion waits until the loop is over, so no output loses its file to the clean-up of an
  // earlier one.
  if (keyframe_map_handled) delete_dir(utils::get_absolute_path(folder, c::KEYFRAMES_FOLDER), folder);
  for (const auto& file : delete_list) delete_file(file);

  // The order decides which failure is reported: a failed proxy upload hides all others, and its
  // own exception type sets it apart from them.
  if (proxy_failed) throw ProxyUploadRetryError("Proxy upload failed");
  // A refused proxy has no upload task to retry it: the job fails with the reason.
  if (proxy_refused) throw GenericUploadException("Proxy output refused: " + *proxy_refused);
  if (keyframes_failed) throw GenericUploadException("Keyframe upload raised exception");
  if (custom_formats_failed) throw GenericUploadException("Custom format creation raised exception");
  // Reached only when nothing failed. After a throw above, the job's folder and whatever is left
  // in it stay in place.
  delete_dir(folder, folder);
}

}  // namespace tsg::transcoding
