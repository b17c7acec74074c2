// The ffmpeg transcoder's edit proxy: the cloud's edit-proxy request before
// the run, its local record, closing it locally or on another storage after
// the run, the transfer to the edit-proxy transcoder's storage, and the
// clean-up of a failed job.
#include "transcoding/edit_proxy.h"
#include "transcoding/ffmpeg.h"

#include "cloud/objects/common.h"
#include "cloud/objects/file_version.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "db/database.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "platform/process.h"
#include "storage/remote_file.h"

#include <fmt/format.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes of non-ASCII names.
std::string lower_text(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Falls back to an empty object when the transcoder is null, is no object or has no settings
// object, so callers can look up keys in the result without checking first.
json settings_of(const json& transcoder) {
  if (transcoder.is_object() && transcoder.contains("settings") && transcoder["settings"].is_object())
    return transcoder["settings"];
  return json::object();
}

// Folds a missing field and an empty one into nullopt, so callers have a single "not given" case
// to test.
std::optional<std::string> nonempty_text(const json& record, const char* key) {
  std::string text = utils::any_text_field(record, key);
  if (text.empty()) return std::nullopt;
  return text;
}

std::string posix_join(const std::string& front, const std::string& back) {
  return utils::get_relative_path_posix(front, back);
}

// Trims every slash at both ends and leaves inner ones alone: "/a/b//" becomes "a/b", and "/"
// becomes "". Directories trimmed this way can be compared as text and joined with a single slash.
std::string strip_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  return path;
}

// Prefix for log lines: the job's id, or the asset's id when the job has none.
std::string job_context(const TranscodingJobModel& job) {
  const std::string id = job_id_text(job);
  return id.empty() ? job.asset_id.str() : id;
}

// Repairs the shape on the way: metadata that is no object is replaced by an empty one, and so is
// a format_metadata that is no object. The mark is the text "true", not a JSON boolean.
void mark_created_by_tarnel(json& metadata) {
  if (!metadata.is_object()) metadata = json::object();
  if (!metadata.contains("format_metadata") || !metadata["format_metadata"].is_object())
    metadata["format_metadata"] = json::object();
  metadata["format_metadata"]["created_by_tarnel"] = "true";
}

}  // namespace

// A name given in the settings wins unchanged. Otherwise the name is built from the original's:
// "clip.MXF" with audio codec "pcm" gives "clip_editproxy.mxf", while the same file with "aac", or
// with no codec given, gives "clip_editproxy.mov".
std::string Ffmpeg::get_destination_edit_proxy_filename(const json& settings, const std::string& filename) {
  if (auto name = nonempty_text(settings, "name")) return *name;
  const std::string extension = utils::get_file_extension(filename);
  // Cuts by length, so the root keeps its own case and any inner dots; the extension still carries
  // its dot, as the comparison with ".mxf" below relies on.
  const std::string root = filename.substr(0, filename.size() - extension.size());
  std::string audio_codec = utils::text_field(settings, "audio_codec");
  if (audio_codec.empty()) audio_codec = "aac";
  // MXF is kept only when the source is MXF and the audio is not AAC; every other combination goes
  // into a MOV.
  const bool mxf = audio_codec != "aac" && lower_text(extension) == ".mxf";
  return root + "_editproxy" + (mxf ? ".mxf" : ".mov");
}

// Decides whether this job gets an edit proxy and returns its cloud settings. An empty object
// means that none is to be made, which covers a job that already works from an edit proxy, a
// missing transcoder, and media without a video track.
json Ffmpeg::get_edit_proxy_settings(TarnelAPI& api, const TranscodingJobModel& job,
                                     const utils::MediaInfoCustom* media_info) {
  const std::string context = job_context(job);
  // 1. A run that makes a proxy from an edit proxy makes none of its own.
  if (SimpleEditProxyHandler::skip_edit_proxy_creation(&job)) {
    ffmpeg_log().info("Avoid edit proxy creation from another edit proxy");
    return json::object();
  }
  // 2. Only with an EDIT_PROXY transcoder.
  if (edit_proxy_ext_transcoder.is_null()) return json::object();
  // 3. The settings of an earlier run of this row, while the cloud keeps them.
  json settings = json::object();
  // Cached settings count only with an id, since the id is what the cloud is asked about next.
  // Reusing them keeps a repeated run from requesting a second edit proxy.
  if (job.edit_proxy_settings && job.edit_proxy_settings->is_object() && nonempty_text(*job.edit_proxy_settings, "id")) {
    settings = *job.edit_proxy_settings;
    ffmpeg_log().info("{}:Found cached edit proxy settings: {}", context, settings.dump());
    try {
      json file = api.retry_500().get_asset_file(job.asset_id.str(), utils::any_text_field(settings, "id"));
      // A deletion can show on the file, on its file set or on its format, and one of the three is
      // enough to drop the cached settings.
      const bool deleted = utils::text_field(file, "status") == "DELETED" ||
                           utils::text_field(file, "file_set_status") == "DELETED" ||
                           utils::text_field(file, "format_status") == "DELETED";
      if (!deleted) {
        ffmpeg_log().info("edit_proxy_settings {}", settings.dump());
        return settings;
      }
      ffmpeg_log().info("{}:Cached edit proxy is marked deleted {}", context, settings.dump());
    } catch (const APIException& e) {
      // Only a 404 says that the proxy is gone. Other errors leave that open, so they are thrown
      // rather than answered with a new edit proxy beside one that may still exist.
      if (e.status_code != 404) throw;
      ffmpeg_log().info("{}:Cached edit proxy is marked deleted {}", context, settings.dump());
    }
    // What the cloud deleted is not written again.
    settings = json::object();
  }
  // 4. A new edit proxy for the video track.
  const utils::MediaInfoTrack* video = media_info ? utils::get_track(*media_info, "Video") : nullptr;
  // Reached with empty settings, either because nothing was cached or because the cached proxy was
  // deleted. Without media info there is no video track either, so the result stays empty and the
  // reason is logged.
  if (video) {
    settings = create_edit_proxy(api, job, *video);
  } else if (settings.empty()) {
    if (!media_info)
      ffmpeg_log().warning("Edit proxy not created due to missing mediainfo. ");
    else
      ffmpeg_log().warning("Edit proxy not created. Mediainfo: {} None", media_info->to_json().dump());
  }
  // 5.
  ffmpeg_log().info("edit_proxy_settings {}", settings.dump());
  return settings;
}

// Picks the directory first, asks the cloud for the edit proxy there, and then writes the local
// record if the file is to lie under the mount point. Returns the cloud's settings, or an empty
// object when the cloud gave none or the local place is taken.
json Ffmpeg::create_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job, const utils::MediaInfoTrack& track) {
  const std::string context = job_context(job);
  ffmpeg_log().info("{}:Create new edit proxy file", context);
  const json ext = settings_of(edit_proxy_ext_transcoder);
  const std::optional<std::string> storage_id = nonempty_text(ext, "storage_id");
  const bool delete_after_upload = ext.contains("delete_after_upload") && utils::json_truthy(ext["delete_after_upload"]);
  const std::string destination_path = utils::text_field(ext, "destination_path");
  // Both settings are needed to go straight to the other storage. With a storage id but no
  // delete_after_upload the proxy gets its place locally, through one of the two branches further
  // down.
  const bool direct = storage_id && delete_after_upload;
  const bool edge = edge_mode();

  // The request names the job's own storage unless the direct branch replaces it.
  std::string request_storage = job.storage_id.str();
  std::string directory;
  if (direct) {
    // 2. Straight to that storage.
    json storage = api.get_storage(*storage_id);
    try {
      directory = destination_path.empty() ? job.directory_path : posix_join(destination_path, job.directory_path);
      // The agent's own path on the storage is put in front only when the transcoder points at
      // that same storage. It goes on last and so ends up outermost: path "root", destination
      // "proxies" and directory "day1" give "root/proxies/day1".
      if (args.remote_storage_id && tarnel::same_id(*args.remote_storage_id, *storage_id) && args.remote_storage_path &&
          !args.remote_storage_path->empty())
        directory = posix_join(*args.remote_storage_path, directory);
      directory = remote_storage::get_safe_remote_file_path(directory, utils::text_field(storage, "method"));
    } catch (const utils::PathOutsideRootError&) {
      throw TranscoderError(fmt::format("Edit proxy destination leaves the storage: \"{}\"", directory));
    }
    request_storage = *storage_id;
  } else if (const std::string local = utils::text_field(ext, "local_destination_path"); !local.empty() && !edge) {
    // 3. A local folder in front of the original's directory.
    const std::string output_dir = edit_proxy_local_path(args.mount_point, {local}, "Edit proxy destination");
    // Checked before any folder is created and before the cloud is asked, so a refused destination
    // leaves nothing to undo.
    raise_on_inaccesible_file_destination(output_dir, args.all_scan_directories,
                                          args.allow_access_outside_scan_directories);
    try {
      // Stays relative to the mount point, because this value goes into the cloud request, while
      // the absolute path is worked out separately below. With local folder "proxies" and
      // directory "day1" it is "proxies/day1".
      directory = strip_slashes(utils::get_relative_path(local, job.directory_path));
    } catch (const utils::PathOutsideRootError&) {
      throw TranscoderError(fmt::format("Edit proxy destination leaves the mount point: \"{}/{}\"", local,
                                        job.directory_path));
    }
    // Resolved again for the joined path: the first check covered the configured folder alone, not
    // the original's directory below it.
    const std::string absolute = edit_proxy_local_path(args.mount_point, {directory}, "Edit proxy destination");
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as no
    // directory, and makedirs then has to deal with it.
    if (!fs::is_directory(absolute, ec)) {
      ffmpeg_log().info("Create local destination folder: {}", absolute);
      utils::makedirs(absolute, 0755);
    }
  } else {
    directory = job.directory_path;
  }
  // 4. The cloud's edit-proxy request.
  const json height = track.get("height") ? *track.get("height") : json();
  const json width = track.get("width") ? *track.get("width") : json();
  const std::optional<std::string> version =
      job.version_id ? std::optional<std::string>(job.version_id->str()) : std::nullopt;
  json settings = api.create_edit_proxy(request_storage, job.asset_id.str(), version, job.file_id.str(), directory,
                                        job.filename, height, width, true, config->edit_proxy_suffix);
  // Nothing local has been recorded yet, so an unusable answer can simply end here.
  if (!settings.is_object() || settings.empty()) return json::object();
  // 5. The local record, unless the file goes elsewhere.
  if (edge) {
    ffmpeg_log().info("{}:Skip local file creation", context);
    return settings;
  }
  if (direct) {
    ffmpeg_log().info("{}:Upload directly to remote storage", context);
    return settings;
  }
  // From here on the cloud knows an edit proxy. If its local record cannot be made, whether by
  // exception or by a false return, the cloud's side is withdrawn so that it does not keep a proxy
  // nobody will write.
  bool ready = false;
  try {
    ready = create_local_edit_proxy_file(settings, job);
  } catch (...) {
    delete_edit_proxy(api, job.asset_id.str(), utils::any_text_field(settings, "id"),
                      nonempty_text(settings, "format_id"), context);
    throw;
  }
  // False means that another record holds the destination. That is no error for the job: it goes
  // on without an edit proxy.
  if (!ready) {
    delete_edit_proxy(api, job.asset_id.str(), utils::any_text_field(settings, "id"),
                      nonempty_text(settings, "format_id"), context);
    return json::object();
  }
  return settings;
}

// Claims the proxy's place in the local database before the file exists, with growing and
// transferring set until close_edit_proxy_file releases it. Returns false when the place belongs
// to something else. It also remembers whether the row was new or already there, which the close
// step needs to undo its work.
bool Ffmpeg::create_local_edit_proxy_file(const json& settings, const TranscodingJobModel& job) {
  const std::string directory = nonempty_text(settings, "directory_path").value_or(job.directory_path);
  const std::string name = get_destination_edit_proxy_filename(settings, job.filename);
  // The answered place must lie under the mount point.
  edit_proxy_local_path(args.mount_point, {directory, name});
  const std::optional<std::string> format_id = nonempty_text(settings, "format_id");
  auto existing = db_files.select_first<FileModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", directory, name,
      std::string(FILE_TYPE_FILE));
  if (existing) {
    // A reused row must belong to the same format; a missing format id on either side counts as
    // different. Passing the answered id through Uuid gives both sides the same spelling, so case
    // or dashes cannot cause a false mismatch.
    if (!format_id || !existing->format_id || existing->format_id->str() != Uuid(*format_id).str()) {
      ffmpeg_log().warning("{}:Found existing file record for a different format, asset {} format {}",
                           existing->full_path(), job.asset_id.str(), format_id.value_or("None"));
      return false;
    }
    // Copied before the flags change, so that a failed close can put the row back as it was before
    // this run.
    edit_proxy_record_before_ = *existing;
    existing->growing = true;
    existing->transferring = true;
    existing->transferring_agent_name = EDIT_PROXY_AGENT_NAME;
    db_files.atomic_save(*existing);
    // At most one of the two markers is set after success: "made" for a new row, "before" for one
    // that was already there.
    edit_proxy_record_made_.reset();
    return true;
  }
  FileModel record;
  record.directory_path = directory;
  record.filename = name;
  record.file_type = FILE_TYPE_FILE;
  const auto version = tarnel::parse_file_version(name, args.asset_versions_suffix);
  record.name_root = version.name_root;
  record.file_extension = version.extension;
  record.version_number = version.version_number;
  record.growing = true;
  record.possibly_rediscovered = false;
  record.transferring = true;
  record.transferring_agent_name = EDIT_PROXY_AGENT_NAME;
  record.asset_id = job.asset_id;
  record.version_id = job.version_id;
  // Ids missing from the answer stay unset in the record. local_file_id matters later:
  // delete_local_edit_proxy finds the row by it.
  if (format_id) record.format_id = Uuid(*format_id);
  if (auto id = nonempty_text(settings, "id")) record.local_file_id = Uuid(*id);
  if (auto id = nonempty_text(settings, "file_set_id")) record.local_file_set_id = Uuid(*id);
  try {
    // The lookup above and this save are separate steps, so a row for the same place can appear in
    // between. That ends like the mismatch above, with false, and the caller withdraws the cloud's
    // proxy.
    db_files.atomic_save(record);
  } catch (const AlreadyExistsError&) {
    ffmpeg_log().warning("{}:Found existing file record for a different format, asset {} format {}",
                         record.full_path(), job.asset_id.str(), format_id.value_or("None"));
    return false;
  }
  // Set after the save, so the marker stands for a row that was really written.
  edit_proxy_record_made_ = record;
  edit_proxy_record_before_.reset();
  return true;
}

// Removes the edit proxy through its format, not file by file. Without an asset id, a file id or,
// in the end, a format id it does nothing.
void Ffmpeg::delete_edit_proxy(TarnelAPI& api, const std::string& asset_id, const std::string& file_id,
                               const std::optional<std::string>& format_id_in, const std::string& job_id,
                               bool keep_original) {
  if (asset_id.empty() || file_id.empty()) return;
  std::optional<std::string> format_id = format_id_in;
  // The file is first reported as missing, and the format id in the answer takes precedence over
  // the one passed in, which may be absent or out of date. An error from this update is thrown
  // before the format is touched.
  if (keep_original) {
    json answer = api.update_file(asset_id, file_id, nullptr, {{"status", "MISSING"}});
    if (auto id = nonempty_text(answer, "format_id")) format_id = id;
  }
  if (!format_id || format_id->empty()) return;
  ffmpeg_log().warning("{}:Delete edit proxy format<{}>", job_id, *format_id);
  try {
    // A format that is already gone is the wanted result, so 404 is accepted and the clean-up can
    // be repeated.
    api.retry_500().delete_format(asset_id, *format_id, true, {404});
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
  }
}

// Closes a proxy that goes straight to a storage, without touching the local database. Size and
// checksum are read from the local file first, then the file is uploaded, and only after that does
// the cloud hear CLOSED, so a failed upload never leaves a closed file.
void Ffmpeg::close_remote_edit_proxy_file(TarnelAPI& api, const std::string& storage_id,
                                          const std::string& absolute_file_path, const std::string& asset_id,
                                          const std::string& format_id, const std::string& local_file_id,
                                          const std::string& local_file_set_id, const std::string& directory_path,
                                          const std::string& filename, const std::string& job_id) {
  EditProxyFacts facts;
  try {
    facts = read_edit_proxy_facts(absolute_file_path, *config);
  } catch (const std::exception& e) {
    throw TranscoderError(e.what());
  }
  json file = api.get_asset_file(asset_id, local_file_id, {}, "inline", true);
  ffmpeg_log().info("{}:Upload edit proxy", job_id);
  json storage = api.get_storage(storage_id);
  // The remote path has no leading slash: "/day1/" and "clip.mov" give "day1/clip.mov", and an
  // empty directory gives just "clip.mov".
  const std::string directory = strip_slashes(directory_path);
  try {
    upload_file_to_remote_storage(api, *config, file, storage, absolute_file_path,
                                  directory.empty() ? filename : directory + "/" + filename,
                                  utils::get_system_tmp_dir(), job_id);
  } catch (const std::exception& e) {
    ffmpeg_log().error("Failed to upload edit proxy file to the remote storage \"{}\".", storage_id);
    throw TranscoderError(std::string("Failed to upload edit proxy file to the remote storage ") + e.what());
  }
  ffmpeg_log().info("{}:Edit proxy uploaded", job_id);
  // The values measured before the upload are reported, so they describe the bytes that ffmpeg
  // wrote.
  api.update_file(asset_id, local_file_id, nullptr,
                  {{"status", "CLOSED"}, {"size", facts.size}, {"checksum", facts.checksum}});
  mark_created_by_tarnel(facts.metadata);
  // An empty file set id is passed on as "none" rather than as an empty text.
  update_format_metadata(api, asset_id, format_id,
                         local_file_set_id.empty() ? std::nullopt : std::optional<std::string>(local_file_set_id),
                         facts.metadata, absolute_file_path);
}

// Moves the finished proxy to its place under the mount point and closes it there. The record is
// saved as held first, then the bytes move, then the cloud is told, and last the record is
// released. A failed move restores the record. Returns the record as finally saved.
FileModel Ffmpeg::close_edit_proxy_file(TarnelAPI& api, const std::string& absolute_file_path,
                                        const std::string& asset_id, const std::optional<std::string>& version_id,
                                        const std::string& format_id, const std::string& local_file_id,
                                        const std::string& local_file_set_id, const std::string& directory_path,
                                        const std::string& original_file_directory_path, const std::string& filename,
                                        const std::optional<std::string>& remote_storage_id) {
  // 1. The file ffmpeg wrote.
  EditProxyFacts facts;
  try {
    facts = read_edit_proxy_facts(absolute_file_path, *config);
  } catch (const std::exception&) {
    throw TranscoderError("no output file from ffmpeg found at " + absolute_file_path);
  }
  // 2. Its place.
  const std::string destination = edit_proxy_local_path(args.mount_point, {directory_path, filename});
  const std::string relative = join_relative_path(directory_path, filename);
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone is reported as an
  // existing file too.
  if (fs::exists(fs::symlink_status(destination, ec))) ffmpeg_log().info("overwriting edit proxy file {}", destination);
  utils::makedirs(fs::path(destination).parent_path().string(), 0755);
  // 3. Its record, held while the bytes move.
  EditProxyRecordState state;
  // Looked up by place instead of taken from create_local_edit_proxy_file, so that a row made by
  // an earlier run, or no row at all, is handled as well.
  auto existing = db_files.select_first<FileModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", directory_path, filename,
      std::string(FILE_TYPE_FILE));
  if (existing) {
    state.record = *existing;
    // Decides what an undo returns to. A row this run created has no earlier state. One it took
    // over goes back to the copy made before its flags were set, and one it did not know goes back
    // to how it was found just now.
    if (edit_proxy_record_made_ && edit_proxy_record_made_->id == existing->id)
      state.made_by_this_run = true;
    else
      state.before = edit_proxy_record_before_ && edit_proxy_record_before_->id == existing->id
                         ? *edit_proxy_record_before_
                         : *existing;
  } else {
    state.made_by_this_run = true;
    FileModel& r = state.record;
    r.directory_path = directory_path;
    r.filename = filename;
    r.file_type = FILE_TYPE_FILE;
    const auto version = tarnel::parse_file_version(filename, args.asset_versions_suffix);
    r.name_root = version.name_root;
    r.file_extension = version.extension;
    r.version_number = version.version_number;
    r.possibly_rediscovered = false;
    r.asset_id = Uuid(asset_id);
    if (version_id && !version_id->empty()) r.version_id = Uuid(*version_id);
    if (!format_id.empty()) r.format_id = Uuid(format_id);
    if (!local_file_id.empty()) r.local_file_id = Uuid(local_file_id);
    if (!local_file_set_id.empty()) r.local_file_set_id = Uuid(local_file_set_id);
  }
  // A reference, not a copy: the changes below go into state.record, which belongs to the state
  // that restore() works on.
  FileModel& record = state.record;
  record.growing = true;
  record.transferring = true;
  record.transferring_agent_name = EDIT_PROXY_AGENT_NAME;
  record.size = facts.size;
  record.checksum = facts.checksum;
  try {
    // Saved before the file is moved, so a conflict over the place stops the run while the file at
    // the destination is still untouched.
    db_files.atomic_save(record);
  } catch (const AlreadyExistsError&) {
    throw TranscoderError(fmt::format("File record exists for proxy destination \"{}\".", relative));
  }
  // 4. The bytes, whole under the final name.
  try {
    place_file_whole(absolute_file_path, destination, false);
  } catch (const std::exception& e) {
    // The move can fail after the bytes have arrived, for instance when only removing the source
    // goes wrong. The destination is therefore examined before the step is given up: the cheap
    // size comparison comes first, and the whole file is hashed only if the sizes agree.
    utils::RawFileFacts raw;
    bool in_place = utils::file_system_ops().stat(destination, raw) == 0 && raw.size == facts.size;
    if (in_place) {
      try {
        in_place = utils::calc_hash_md5(destination) == facts.checksum;
      } catch (const std::exception&) {
        // A destination that cannot be read cannot be confirmed, so it counts as not in place.
        in_place = false;
      }
    }
    if (!in_place) {
      // The record is undone before the error is thrown. The marker for a row made by this run is
      // cleared along with it, so that it cannot match in a later call.
      state.restore();
      if (state.made_by_this_run) edit_proxy_record_made_.reset();
      throw TranscoderError(std::string("error when transferring edit proxy to mount point: ") + e.what());
    }
    ffmpeg_log().warning("edit proxy could not be moved, was copied to {}", destination);
    // The destination is proven whole here, so removing the source finishes the move by hand.
    utils::file_system_ops().remove(absolute_file_path);
  }
  // 5. Closed in the cloud.
  api.update_file(asset_id, local_file_id, nullptr,
                  {{"status", "CLOSED"}, {"size", facts.size}, {"checksum", facts.checksum}});
  // 6. Its metadata.
  mark_created_by_tarnel(facts.metadata);
  // The answered format is kept because the transfer below takes its id, and the component ids for
  // an overwrite, from it.
  json format = update_format_metadata(
      api, asset_id, format_id, local_file_set_id.empty() ? std::nullopt : std::optional<std::string>(local_file_set_id),
      facts.metadata, destination);
  // 7. Released.
  record.metadata = facts.metadata;
  // Released only once the cloud has the size, checksum and metadata. If one of those calls
  // throws, the row stays held, and delete_local_edit_proxy lets go of it when it finds the file
  // on disk.
  record.growing = false;
  record.transferring = false;
  db_files.atomic_save(record);
  // The work on this row is complete, so no later call may take its old state as something to
  // restore.
  edit_proxy_record_made_.reset();
  edit_proxy_record_before_.reset();
  // 8. A copy on the edit-proxy transcoder's storage.
  if (remote_storage_id && !remote_storage_id->empty())
    schedule_edit_proxy_transfer(api, record, original_file_directory_path, filename, format, *remote_storage_id);
  // 9. Collection mapping.
  if (args.enable_collection_directory_mapping && edit_proxy_seams().request_collection_map)
    edit_proxy_seams().request_collection_map(record);
  return record;
}

// Writes new bytes into the file that the set already has, for a storage where the old set may not
// be deleted. Works on the first file of the set. Failed updates and a failed upload are logged
// and not thrown, so they do not fail a proxy that is already closed locally.
void Ffmpeg::overwrite_remote_edit_proxy(TarnelAPI& api, const FileModel& edit_proxy, const std::string& asset_id,
                                         const json& destination_file_set, const json& edit_proxy_format) {
  const std::string file_set_id = utils::any_text_field(destination_file_set, "id");
  json files = api.get_files_for_file_set(asset_id, file_set_id);
  // A set without files offers no place to write to, so nothing is changed.
  if (!files.is_array() || files.empty()) return;
  const std::string file_id = utils::any_text_field(files[0], "id");
  const std::string size_text = std::to_string(edit_proxy.size.value_or(0));
  const std::string checksum = edit_proxy.checksum.value_or("");
  try {
    // The file is opened again before its bytes are replaced. A failure here is only logged, and
    // the upload is still tried.
    api.update_file(asset_id, file_id, nullptr, {{"status", "OPEN"}, {"size", size_text}, {"checksum", checksum}});
  } catch (const std::exception& e) {
    ffmpeg_log().error("failed to update asset {} file {} status: {}", asset_id, file_id, e.what());
  }
  const std::string local = utils::get_absolute_path(args.mount_point, edit_proxy.directory_path, edit_proxy.filename);
  try {
    json file = api.get_asset_file(asset_id, file_id, {}, "inline", true);
    json storage = api.get_storage(utils::any_text_field(destination_file_set, "storage_id"));
    // The target path comes from the cloud's file, not from the local record, so the same remote
    // file is replaced. original_name is preferred, and name serves when it is empty.
    const std::string directory = strip_slashes(utils::text_field(file, "directory_path"));
    std::string name = utils::text_field(file, "original_name");
    if (name.empty()) name = utils::text_field(file, "name");
    upload_file_to_remote_storage(api, *config, file, storage, local, directory.empty() ? name : directory + "/" + name,
                                  fs::path(local).parent_path().string(), "");
  } catch (const std::exception& e) {
    ffmpeg_log().error("Edit proxy upload failed for asset {} file {} status: {}", asset_id, file_id, e.what());
    // Returning here skips the CLOSED update, so the cloud is not told that the new bytes arrived.
    return;
  }
  try {
    api.update_file(asset_id, file_id, nullptr,
                    {{"status", "CLOSED"}, {"size", edit_proxy.size.value_or(0)}, {"checksum", checksum}});
    // The set is pointed at the components of the current format. Entries without an id are passed
    // over: [{"id": "a"}, {"name": "b"}] gives ["a"].
    json ids = json::array();
    for (const auto& component : edit_proxy_format.value("components", json::array()))
      if (component.is_object() && component.contains("id")) ids.push_back(component["id"]);
    api.update_file_set(asset_id, file_set_id, {{"component_ids", ids}});
  } catch (const std::exception& e) {
    ffmpeg_log().error("Failed to update asset {} file {} status: {}", asset_id, file_id, e.what());
  }
}

// Brings a copy of the closed proxy to the transcoder's storage. When that place already has a
// file set, the storage's delete setting decides: the set is either deleted and transferred anew,
// or overwritten in place.
void Ffmpeg::schedule_edit_proxy_transfer(TarnelAPI& api, const FileModel& proxy_file,
                                          const std::string& original_file_directory_path, const std::string& filename,
                                          const json& proxy_format, const std::string& remote_storage_id) {
  // 1. The transfer storage.
  json storage;
  try {
    storage = api.retry_500().get_storage(remote_storage_id);
  } catch (const APIException& e) {
    // A storage that no longer exists needs no copy, and the proxy itself is already closed, so
    // this is no error.
    if (e.status_code == 404) return;
    throw;
  }
  // 2. The destination directory there.
  const std::string destination_path = utils::text_field(settings_of(edit_proxy_ext_transcoder), "destination_path");
  std::string directory;
  try {
    directory = destination_path.empty() ? original_file_directory_path
                                         : posix_join(destination_path, original_file_directory_path);
    // Trimmed on both ends to match the equally trimmed base_dir in the search below.
    directory = strip_slashes(remote_storage::get_safe_remote_file_path(directory, utils::text_field(storage, "method")));
  } catch (const utils::PathOutsideRootError&) {
    throw TranscoderError(fmt::format("Edit proxy destination leaves the storage: \"{}\"", directory));
  }
  // 3. The edit proxy's file set already there.
  const std::string asset_id = tarnel::id_text(proxy_file.asset_id);
  // The id in the cloud's format answer is preferred; the record's own format id serves when the
  // answer has none.
  const std::string format_id = utils::any_text_field(proxy_format, "id").empty()
                                    ? tarnel::id_text(proxy_file.format_id)
                                    : utils::any_text_field(proxy_format, "id");
  json destination_set;
  for (const auto& set : tarnel::page_objects(api.get_file_sets_for_format(asset_id, format_id))) {
    if (!tarnel::same_id(utils::any_text_field(set, "storage_id"), remote_storage_id)) continue;
    // Storage, directory and name must all agree. With directory "proxies/day1", a base_dir of
    // "/proxies/day1/" matches, while the same name in another folder does not.
    if (strip_slashes(utils::text_field(set, "base_dir")) == directory && utils::text_field(set, "name") == filename) {
      destination_set = set;
      break;
    }
  }
  const json storage_settings = settings_of(storage);
  // A storage without a delete setting counts as one where deleting is not allowed, which leads to
  // the overwrite.
  const bool may_delete = storage_settings.contains("delete") && utils::json_truthy(storage_settings["delete"]);
  if (!destination_set.is_null()) {
    // After the delete, control goes on to the transfer below, which makes the set anew. The other
    // branch has uploaded the bytes itself and returns.
    if (may_delete) {
      // 4. Replaced by a new transfer.
      api.delete_file_set(asset_id, utils::any_text_field(destination_set, "id"), true);
    } else {
      // 5. Overwritten in place.
      ffmpeg_log().info("overwriting existing edit proxy file for asset {} on storage {}", asset_id, remote_storage_id);
      overwrite_remote_edit_proxy(api, proxy_file, asset_id, destination_set, proxy_format);
      return;
    }
  }
  // 6. The transfer.
  try {
    api.transfer_format(asset_id, format_id, remote_storage_id, directory);
  } catch (const APIException& e) {
    // 404 and 409 are logged and passed over, so they do not fail a job whose proxy is already
    // closed; other errors are thrown.
    if (e.status_code != 404 && e.status_code != 409) throw;
    ffmpeg_log().warning("{}:Failed to schedule transfer {}", asset_id, e.what());
  }
}

// Clean-up for a proxy that went straight to a storage. There is no local record to consult, so
// the cloud's file status decides whether it is kept.
void Ffmpeg::delete_remote_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job) {
  if (!job.edit_proxy_settings || !job.edit_proxy_settings->is_object()) return;
  const json& settings = *job.edit_proxy_settings;
  const std::string id = utils::any_text_field(settings, "id");
  const std::string context = job_context(job);
  std::optional<std::string> format_id = nonempty_text(settings, "format_id");
  try {
    json file = api.retry_500().get_asset_file(job.asset_id.str(), id);
    // close_remote_edit_proxy_file sets CLOSED after the upload, so a closed file is complete and
    // is kept even though the job failed.
    if (utils::text_field(file, "status") == "CLOSED") {
      ffmpeg_log().info("{}:Edit proxy file is closed", context);
      return;
    }
    // The format the cloud names now takes precedence over the one stored in the job's settings.
    if (auto f = nonempty_text(file, "format_id")) format_id = f;
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
    // No return here: the format can outlive its file, so it is still deleted, using the id from
    // the settings.
    ffmpeg_log().info("{}:Edit proxy file already deleted", context);
  }
  // The false skips reporting the file as missing, an update that would fail for a file the cloud
  // no longer has.
  delete_edit_proxy(api, job.asset_id.str(), id, format_id, context, false);
}

// Clean-up for a proxy placed under the mount point. Here the file on disk decides: if it is
// there, the proxy is kept and its record released; if not, both the record and the cloud's format
// go.
void Ffmpeg::delete_local_edit_proxy(TarnelAPI& api, const TranscodingJobModel& job, const std::string& mp) {
  if (!job.edit_proxy_settings || !job.edit_proxy_settings->is_object()) return;
  const json& settings = *job.edit_proxy_settings;
  const std::string id = utils::any_text_field(settings, "id");
  const std::string context = job_context(job);
  std::optional<FileModel> record;
  // An id that does not parse finds no record, and the cloud's side is then still cleaned up.
  if (auto uuid = Uuid::parse(id))
    record = db_files.select_first<FileModel>("WHERE \"local_file_id\" = ? AND \"file_type\" = ?", uuid->hex(),
                                              std::string(FILE_TYPE_FILE));
  if (record) {
    std::string path;
    try {
      path = utils::get_absolute_path(mp, record->directory_path, record->filename);
    } catch (const utils::PathOutsideRootError&) {
      // A record that points outside the mount point is treated as one without a file; nothing is
      // looked up at that path.
      path.clear();
    }
    std::error_code ec;
    if (!path.empty() && fs::is_regular_file(path, ec)) {
      ffmpeg_log().info("{}:Keep edit proxy at path \"{}\"", context, path);
      // Written back only when a flag is still set, so a record that was already released is left
      // alone.
      if (record->growing || record->transferring) {
        // The file is whole (placed by rename); what this run held is released.
        record->growing = false;
        record->transferring = false;
        db_files.atomic_save(*record);
      }
      return;
    }
    // No file behind the record: the record would describe nothing.
    db_files.atomic_delete_instance(*record);
  }
  // Reached when there was no record or no file behind it, so the cloud does not keep announcing a
  // proxy that does not exist here.
  delete_edit_proxy(api, job.asset_id.str(), id, nonempty_text(settings, "format_id"), context);
}

}  // namespace tsg::transcoding
