// Edit proxies shared by their producers: the edit-proxy folders of the
// storage's transcoders, the whole placement of a finished file, and
// SimpleEditProxyHandler.
#include "transcoding/edit_proxy.h"

#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/objects/file_version.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/datetime.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "db/database.h"
#include "media/metadata.h"
#include "platform/process.h"
#include "storage/remote_storage.h"
#include "transcoding/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace tsg::transcoding {

namespace {

// Upper-cases the first byte and lower-cases the rest, so "ABC" becomes "Abc". The casts to
// unsigned char are needed because toupper and tolower are undefined for negative char values
// other than EOF.
std::string capitalized(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(text[i]))
                                       : std::tolower(static_cast<unsigned char>(text[i])));
  return text;
}

// Settings that are no object, a missing key and a value that is no string all give "", which the
// folder scan reads as no folder configured. A badly typed setting therefore skips one transcoder
// instead of throwing.
std::string settings_text(const json& settings, const std::string& key) {
  if (!settings.is_object()) return "";
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

[[noreturn]] void throw_os_error(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// An absent id stays nullopt instead of becoming empty text, so the API calls can tell "no
// version" from a version.
std::optional<std::string> version_text(const std::optional<Uuid>& id) {
  return id ? std::optional<std::string>(id->str()) : std::nullopt;
}

// Entries without an id are passed over, and a format without components gives an empty array. The
// ids stay JSON values and go into request bodies unchanged.
json component_ids_of(const json& format) {
  json ids = json::array();
  if (format.is_object())
    for (const auto& c : format.value("components", json::array()))
      if (c.is_object() && c.contains("id")) ids.push_back(c["id"]);
  return ids;
}

// The file at `path` has the size and MD5 of the finished edit proxy.
bool same_file_in_place(const std::string& path, const EditProxyFacts& facts) {
  // The size is compared first because it costs only a stat, while the MD5 reads the whole file.
  // With an empty checksum in the facts an equal size is enough. A file that cannot be hashed
  // counts as different, so the caller treats the placement as failed.
  utils::RawFileFacts raw;
  if (utils::file_system_ops().stat(path, raw) != 0 || raw.size != facts.size) return false;
  try {
    return facts.checksum.empty() || utils::calc_hash_md5(path) == facts.checksum;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// One instance serves the whole process, so a hook set here is seen by every handler.
// store_transcode_result_as_edit_proxy tests the collection hook before calling it, which lets it
// stay unset.
EditProxySeams& edit_proxy_seams() {
  static EditProxySeams seams;
  return seams;
}

// ---- edit-proxy folders ----------------------------------------------------------------

std::set<std::string> get_edge_proxy_folders_list(const json& transcoders, const std::string& mount_point,
                                                  bool initialize) {
  // A set, so transcoders that share a folder give one entry.
  std::set<std::string> folders;
  if (!transcoders.is_array()) return folders;
  for (const auto& transcoder : transcoders) {
    if (!transcoder.is_object()) continue;
    const std::string type = utils::text_field(transcoder, "type");
    const json settings = transcoder.value("settings", json());
    std::string folder;
    // This type has its own settings key, and its folder is written as a Windows path that must be
    // converted before it can be joined to the mount point. The other types find their key in the
    // map. A type absent from the map leaves the folder empty and is skipped.
    bool vantage = type == constants::TRANSCODER_TYPE_VANTAGE;
    if (vantage) {
      folder = settings_text(settings, "temp_proxy_folder");
      if (!folder.empty()) folder = utils::windows_path_to_unix(folder);
    } else {
      for (const auto& [mapped_type, key] : TRANSCODER_TYPE_EDIT_PROXY_FOLDERS_MAP)
        if (mapped_type == type) folder = settings_text(settings, key);
    }
    if (folder.empty()) continue;
    std::string absolute;
    try {
      // A folder that resolves outside the mount point is logged and left out, so one bad setting
      // does not cost the caller the folders of the other transcoders.
      absolute = utils::get_absolute_path(mount_point, folder);
    } catch (const utils::PathOutsideRootError& e) {
      utils_transcode_log().warning("{} edit proxies path \"{}\" leaves the mount point: {}", type, folder, e.what());
      continue;
    }
    if (initialize) {
      if (vantage)
        utils_transcode_log().info("Vantage local edit proxies path: {}", absolute);
      else
        utils_transcode_log().info("{} local edit proxies path: {}", capitalized(type), absolute);
    }
    folders.insert(absolute);
  }
  return folders;
}

// ---- local paths and placement --------------------------------------------------------------

std::string edit_proxy_local_path(const std::string& mount_point, const std::vector<std::string>& parts,
                                  const std::string& what) {
  // The joined text serves only the error message. The path itself is resolved from the separate
  // parts, and a result outside the mount point becomes a TranscoderError that names what was
  // being placed.
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : "/") + p;
  try {
    return utils::resolve_under_root(mount_point, parts);
  } catch (const utils::PathOutsideRootError& e) {
    throw TranscoderError(fmt::format("{} leaves the mount point: \"{}\"", what, joined));
  }
}

// Puts a file at its destination so that a half-written one never appears under the final name.
// The file operations return 0 or a negative errno, hence the sign change before each throw. When
// the source may go, a plain rename is tried first, and only EXDEV, meaning two different file
// systems, leads on to the copy. Any other rename error is thrown with the source still in place.
void place_file_whole(const std::string& source, const std::string& destination, bool keep_source) {
  const auto& ops = utils::file_system_ops();
  if (!keep_source) {
    const int rc = ops.rename(source, destination);
    if (rc == 0) return;
    if (-rc != EXDEV) throw_os_error(-rc, "rename \"" + source + "\" to \"" + destination + "\"");
  }
  const fs::path target(destination);
  // The copy is written beside the destination, because a rename within one folder stays on one
  // file system and swaps the name in a single step. For /mnt/a/clip.mov the working name is
  // /mnt/a/.clip.mov.part.
  const std::string hidden = (target.parent_path() / ("." + target.filename().string() + ".part")).string();
  auto drop_hidden = [&] { ops.remove(hidden); };
  // Clears what an interrupted earlier run may have left under the working name. The result is
  // ignored, as normally there is nothing to remove.
  drop_hidden();
  if (int rc = ops.copy(source, hidden); rc != 0) {
    drop_hidden();
    throw_os_error(-rc, "copy \"" + source + "\" to \"" + hidden + "\"");
  }
  utils::RawFileFacts from, to;
  if (int rc = ops.stat(source, from); rc != 0) {
    drop_hidden();
    throw_os_error(-rc, "stat \"" + source + "\"");
  }
  // A copy that reported success is still measured against the source. If the stat worked but the
  // sizes differ, rc is 0 and carries no error, so EIO is thrown in its place.
  if (int rc = ops.stat(hidden, to); rc != 0 || to.size != from.size) {
    drop_hidden();
    throw_os_error(rc != 0 ? -rc : EIO, "copy of \"" + source + "\" is incomplete");
  }
  if (int rc = ops.rename(hidden, destination); rc != 0) {
    drop_hidden();
    throw_os_error(-rc, "rename \"" + hidden + "\" to \"" + destination + "\"");
  }
  // By now the destination is complete, so a source that cannot be removed is only logged.
  // Throwing here would make the caller treat a finished placement as failed.
  if (!keep_source)
    if (int rc = ops.remove(source); rc != 0)
      edit_proxy_log().warning("Could not remove \"{}\" after copying it: {}", source, std::strerror(-rc));
}

void upload_file_to_remote_storage(TarnelAPI& api, const Config& config, const json& file, const json& storage,
                                   const std::string& local_path, const std::string& key,
                                   const std::string& access_directory, const std::string& job_id) {
  remote_storage::StorageContext context;
  context.app_id = api.app_id;
  // No auth token is copied into the context. Setting tarnel_api below makes upload_client return
  // this client before it would build one from the credentials, so `api` must outlive the backend,
  // which is local to this function.
  context.tarnel_url = api.tarnel_url;
  context.disable_gcs_parallel_upload = config.disable_gcs_parallel_upload;
  context.storage_settings = storage.is_object() ? storage.value("settings", json::object()) : json::object();
  context.config = &config;
  context.tarnel_api = &api;
  // The method named on the file wins over the one on the storage. The context carries no transfer
  // record, so new_storage refuses the method FILE here with NotImplementedError.
  std::string method = utils::text_field(file, "storage_method");
  if (method.empty()) method = utils::text_field(storage, "method");
  auto backend = remote_storage::RemoteStorage::new_storage(method, context);
  json credentials = file.contains("upload_credentials") && file["upload_credentials"].is_object()
                         ? file["upload_credentials"]
                         : json::object();
  // A configured count of zero or less still gives one worker.
  const int workers = static_cast<int>(std::max<long long>(1, config.file_upload_parallel_upload_threads_num));
  backend->upload_file_by_path(key, local_path,
                               {{"forbidden_dirs", json::array()},
                                {"access_directories", json::array({access_directory})},
                                {"file", file},
                                {"upload_url", utils::text_field(file, "upload_url")},
                                {"upload_credentials", credentials},
                                {"job_id", job_id},
                                {"max_workers", workers}});
}

// Collects the size, MD5 and metadata of the finished file before it is moved. The same values
// later fill the database row and the cloud records, and they let same_file_in_place recognise the
// file at its destination. The metadata cache is switched off for this read.
EditProxyFacts read_edit_proxy_facts(const std::string& path, const Config& config) {
  EditProxyFacts facts;
  facts.size = utils::get_file_stats(path).size.value_or(0);
  facts.checksum = utils::calc_hash_md5(path);
  utils::ExtractMetadataOptions o;
  o.cache_result = false;
  o.redline_binary = config.redline_binary;
  o.image_extensions = config.image_extensions_override;
  o.video_extensions = config.video_extensions_override;
  o.audio_extensions = config.audio_extensions_override;
  facts.metadata = utils::extract_metadata(path, config.no_data_read_during_scan, o);
  return facts;
}

// Undoes what this run did to the row when the bytes could not be placed. A row made by this run
// is deleted, if it was saved at all, and an earlier row gets its old fields back. Failures are
// only logged, because the caller is about to throw the error that matters.
void EditProxyRecordState::restore() const {
  try {
    if (made_by_this_run) {
      if (record.id) db_files.atomic_delete_instance(record);
      return;
    }
    if (!before || !record.id) return;
    FileModel back = *before;
    // The old values are written over the current row: the id and stored_values come from the live
    // record, everything else from the copy taken before the change.
    back.id = record.id;
    back.stored_values = record.stored_values;  // what the row holds now
    db_files.atomic_save(back);
  } catch (const std::exception& e) {
    edit_proxy_log().error("{}:Failed to restore the edit proxy record: {}", record.full_path(), e.what());
  }
}

// ---- SimpleEditProxyHandler ------------------------------------------------------------------

SimpleEditProxyHandler::SimpleEditProxyHandler(std::string mp, std::string local_id,
                                               std::optional<std::string> upload_id,
                                               std::optional<std::string> upload_path, std::string local_path,
                                               bool mapping, std::shared_ptr<const Config> cfg, bool delete_after)
    : mount_point(std::move(mp)),
      local_storage_id(std::move(local_id)),
      upload_storage_id(std::move(upload_id)),
      upload_storage_path(std::move(upload_path)),
      local_storage_path(std::move(local_path)),
      enable_collection_directory_mapping(mapping),
      config(std::move(cfg)),
      delete_after_upload(delete_after) {
  // Empty text is turned into nullopt once, so the later tests for an upload storage or path need
  // only check whether a value is present.
  if (upload_storage_id && upload_storage_id->empty()) upload_storage_id.reset();
  if (upload_storage_path && upload_storage_path->empty()) upload_storage_path.reset();
}

std::string SimpleEditProxyHandler::get_destination_edit_proxy_filename(const std::string& filename,
                                                                       const std::string& sufix,
                                                                       const std::optional<std::string>& extension) {
  // The suffix goes between the root and the extension. If the extension of "clip.mov" is ".mov",
  // the suffix "_proxy" gives "clip_proxy.mov", or "clip_proxy.mp4" when ".mp4" is passed. An
  // extension passed as empty text drops the extension altogether.
  const std::string own = utils::get_file_extension(filename);
  const std::string root = filename.substr(0, filename.size() - own.size());
  return root + sufix + (extension ? *extension : own);
}

// Returns the directory relative to the mount point, with local_storage_path in front when one is
// set, and makes sure it exists on disk. Trailing slashes are cut because the result is stored in
// the row and later matched by plain text equality: "a/b/" and "a/b" would count as two
// directories.
std::string SimpleEditProxyHandler::select_edit_proxy_directory_path(const std::string& directory_path) {
  std::string relative;
  try {
    relative = local_storage_path.empty() ? utils::get_relative_path(directory_path)
                                          : utils::get_relative_path(local_storage_path, directory_path);
  } catch (const utils::PathOutsideRootError&) {
    throw TranscoderError(fmt::format("Edit proxy directory leaves the mount point: \"{}\"",
                                      local_storage_path.empty() ? directory_path
                                                                 : local_storage_path + "/" + directory_path));
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  const std::string absolute = edit_proxy_local_path(mount_point, {relative}, "Edit proxy directory");
  std::error_code ec;
  // The error_code form does not throw. A check that fails reads as "not a directory", so makedirs
  // runs and reports the real problem.
  if (!fs::is_directory(absolute, ec)) {
    edit_proxy_log().info("Add new directory: {}", absolute);
    utils::makedirs(absolute, 0755);
  }
  return relative;
}

json SimpleEditProxyHandler::create_format_and_files(TarnelAPI& api, const std::string& filename,
                                                     const std::string& full_path, const std::string& directory_path,
                                                     const std::string& asset_id,
                                                     const std::optional<std::string>& version_id,
                                                     const std::string& storage_id, json metadata,
                                                     const std::optional<std::string>& checksum, long long size,
                                                     const std::string& format_name) {
  // The order is fixed by the ids: the file set needs the format id and its components, and the
  // file needs both the file set id and the format id. The file is created as OPEN, and
  // upload_proxy_to_remote_storage sets it to CLOSED once the upload has returned.
  json format = api.create_format(asset_id, metadata, format_name, version_id);
  const std::string format_id = utils::any_text_field(format, "id");
  json file_set = api.create_fileset(asset_id, component_ids_of(format), format_id, storage_id, directory_path,
                                     filename, false, std::nullopt, version_id);
  return api.create_file(asset_id, utils::any_text_field(file_set, "id"), storage_id, filename, directory_path,
                         full_path, filename, checksum, false, format_id, std::string("OPEN"), version_id, size);
}

void SimpleEditProxyHandler::upload_edit_proxy(TarnelAPI& api, json file, long long file_size,
                                               const std::string& full_path, const std::string& remote_storage_id,
                                               const std::string& asset_id, const std::optional<std::string>& job_id) {
  const std::string file_id = utils::any_text_field(file, "id");
  const std::string format_id = utils::any_text_field(file, "format_id");
  // Removes the format made for this upload. Its own failure is logged and swallowed, so that the
  // error which led here is the one the caller gets.
  auto delete_format = [&] {
    if (format_id.empty()) return;
    try {
      api.delete_format(asset_id, format_id, true, {404});
    } catch (const std::exception& e) {
      edit_proxy_log().error("could not delete format for failed upload {}", e.what());
    }
  };
  // 1. Upload URLs.
  if (!file.contains("upload_url") && !file.contains("url"))
    file = api.get_asset_file(asset_id, file_id, {}, "inline", true);
  // 2. The backend.
  json storage;
  json storage_settings;
  // Storage data that cannot be read does not end the upload, since the file may name its own
  // storage_method. Only when the file has none does the method depend on this answer.
  try {
    storage = api.get_storage(remote_storage_id);
    storage_settings = storage.value("settings", json::object());
  } catch (const APIException& e) {
    edit_proxy_log().warning("{} could not get storage settings {}", remote_storage_id, e.what());
  }
  std::string method = utils::text_field(file, "storage_method");
  if (method.empty()) method = utils::text_field(storage, "method");
  const std::string directory = utils::text_field(file, "directory_path");
  // original_name is preferred, and name is used when it is empty. The same value is used for the
  // remote check and for the upload key.
  const std::string name = utils::text_field(file, "original_name").empty() ? utils::text_field(file, "name")
                                                                            : utils::text_field(file, "original_name");
  // 3. An object already there is not overwritten.
  std::optional<long long> existing;
  try {
    existing = tarnel::get_remote_object_size_by_path(api, remote_storage_id, directory, name);
  } catch (const std::exception& e) {
    edit_proxy_log().warning("{}:Could not check the remote object {}/{}: {}", asset_id, directory, name, e.what());
  }
  // The upload stops here only if the remote object has the same byte count. With a file_size of
  // 500, an object of 500 bytes ends in the error, while one of 400 bytes, or a check that failed,
  // goes on to the upload.
  if (existing && *existing == file_size) {
    delete_format();
    throw TranscoderError(fmt::format("Failed to upload edit proxy: {} exists on path {} on storage {} ", name,
                                      directory, remote_storage_id));
  }
  // 4. The upload.
  try {
    // After a failed lookup the storage is still null, so it is made an object before the chosen
    // method and the settings are written into it.
    if (!storage.is_object()) storage = json::object();
    if (!method.empty()) storage["method"] = method;
    storage["settings"] = storage_settings;
    upload_file_to_remote_storage(api, *config, file, storage, full_path,
                                  directory.empty() ? name : directory + "/" + name, utils::get_system_tmp_dir(),
                                  job_id.value_or(""));
  } catch (const TranscoderError&) {
    throw;
  } catch (const std::exception& e) {
    // 5. Nothing half made stays in the cloud.
    delete_format();
    // Every other exception type is turned into a TranscoderError, so callers of this method need
    // to handle only one kind of upload failure.
    throw TranscoderError(fmt::format("Failed to upload edit proxy file to the remote storage {}", e.what()));
  }
}

void SimpleEditProxyHandler::upload_proxy_to_remote_storage(TarnelAPI& api, const TranscodingJobModel& job,
                                                            const std::string& proxy_full_path,
                                                            const std::string& filename, long long proxy_size,
                                                            const std::string& proxy_checksum,
                                                            const json& proxy_metadata,
                                                            const std::optional<std::string>& job_id) {
  // The caller checks that an upload storage is set before calling.
  const std::string storage_id = upload_storage_id.value_or("");
  const std::string asset_id = job.asset_id.str();
  std::string directory = upload_storage_path ? *upload_storage_path : job.directory_path;
  try {
    // The path is made relative before it is used in cloud records. After the trailing slashes are
    // cut, "a/b/" and "clip.mov" give "a/b/clip.mov", and an empty directory gives just
    // "clip.mov".
    directory = utils::get_relative_path_posix(directory);
  } catch (const utils::PathOutsideRootError&) {
    throw TranscoderError(fmt::format("Edit proxy directory leaves the storage: \"{}\"", directory));
  }
  while (!directory.empty() && directory.back() == '/') directory.pop_back();
  const std::string path = directory.empty() ? filename : directory + "/" + filename;
  // A file already known at this path ends the call without an error, before any format or file
  // record is created.
  if (tarnel::get_remote_file_by_path(api, storage_id, path)) {
    edit_proxy_log().warning("file {} exists on storage {}", path, storage_id);
    return;
  }
  json file;
  try {
    file = create_format_and_files(api, filename, proxy_full_path, directory, asset_id, version_text(job.version_id),
                                   storage_id, proxy_metadata, proxy_checksum, proxy_size);
  } catch (const APIException& e) {
    throw TranscoderError(fmt::format("Failed to create format and files: {}", e.what()));
  }
  // The job id passed in wins, and the one stored on the job row is the fallback. With neither,
  // the upload gets an empty id.
  std::optional<std::string> upload_job = job_id;
  if (!upload_job && job.tarnel_job_id) upload_job = job.tarnel_job_id->str();
  upload_edit_proxy(api, file, proxy_size, proxy_full_path, storage_id, asset_id, upload_job);
  // Reached only when the upload did not throw, so CLOSED marks a file whose upload has finished.
  // The final size and checksum go into the same request, which is sent through the retrying
  // client.
  api.retry_errors().update_file(asset_id, utils::any_text_field(file, "id"), nullptr,
                                 {{"status", "CLOSED"}, {"size", proxy_size}, {"checksum", proxy_checksum}});
}

// Decides whether an existing row may be reused for this proxy. A row without an asset, or with
// another asset, is refused, and so is one whose format is the original. The second rule keeps a
// proxy from replacing the source material it was made from.
bool SimpleEditProxyHandler::confirm_overwriting_file(TarnelAPI& api, const FileModel& file,
                                                      const TranscodingJobModel& job) {
  if (!file.asset_id || *file.asset_id != job.asset_id) {
    edit_proxy_log().warning("{}:File record belongs to another asset {}, job asset {}", file.full_path(),
                             file.asset_id ? file.asset_id->str() : "None", job.asset_id.str());
    return false;
  }
  if (file.format_id) {
    json format;
    try {
      format = api.get_format(file.asset_id->str(), file.format_id->str(), {404});
    } catch (const APIException& e) {
      // A format that no longer exists cannot be the original, so a 404 falls through to the name
      // check with no data. Other API errors are passed up, because then the answer is unknown.
      if (e.status_code != 404) throw;
    }
    if (utils::text_field(format, "name") == constants::FORMAT_NAME_ORIGINAL) {
      edit_proxy_log().warning("{}:File record format {} is ORIGINAL, asset {}", file.full_path(),
                               file.format_id->str(), file.asset_id->str());
      return false;
    }
  }
  return true;
}

bool SimpleEditProxyHandler::skip_edit_proxy_creation(const TranscodingJobModel* job) {
  if (!job || !job->spec) return false;
  // Parsing runs with exceptions off, so a broken spec comes back as a discarded value. That, a
  // missing key and a spec that is no object all mean the proxy is created as usual.
  json spec = json::parse(*job->spec, nullptr, false);
  if (spec.is_discarded() || !spec.is_object()) return false;
  auto it = spec.find("skip_edit_proxy_creation");
  return it != spec.end() && utils::json_truthy(*it);
}

std::optional<json> SimpleEditProxyHandler::move_proxy_to_new_format(TarnelAPI& api, FileModel& proxy_file,
                                                                     const json& proxy_metadata) {
  if (!proxy_file.asset_id || !proxy_file.format_id) return std::nullopt;
  const std::string asset_id = proxy_file.asset_id->str();
  json sets = tarnel::page_objects(
      api.get_file_sets_by_format_and_storage(asset_id, proxy_file.format_id->str(), local_storage_id));
  // With at most one file set for this format on the local storage, nothing else there shares the
  // format, and nullopt tells the caller to update it in place. With two or more, new metadata
  // would also describe the other files, so this proxy gets a format of its own.
  if (!sets.is_array() || sets.size() <= 1) return std::nullopt;
  json metadata = proxy_metadata;
  json format = api.create_format(asset_id, metadata, constants::FORMAT_NAME_PREMIERE_PRO,
                                  version_text(proxy_file.version_id));
  const std::string format_id = utils::any_text_field(format, "id");
  if (proxy_file.local_file_set_id)
    api.update_file_set(asset_id, proxy_file.local_file_set_id->str(),
                        {{"format_id", format_id}, {"component_ids", component_ids_of(format)}});
  if (proxy_file.local_file_id)
    api.update_file(asset_id, proxy_file.local_file_id->str(), nullptr, {{"format_id", format_id}});
  // The row is changed only after the cloud calls have returned. If one of them throws, the row
  // still holds the old format id.
  proxy_file.format_id = Uuid(format_id);
  db_files.atomic_save(proxy_file);
  return format;
}

json SimpleEditProxyHandler::update_existing_edit_proxy(FileModel& proxy_file, TarnelAPI& api,
                                                        const json& proxy_metadata,
                                                        const std::optional<std::string>& proxy_checksum,
                                                        long long proxy_size) {
  const std::string full_path = utils::get_absolute_path(mount_point, proxy_file.directory_path, proxy_file.filename);
  json body = json::object();
  try {
    // The dates are expected as text, and std::get throws if the variant holds another type. That
    // case and an unreadable file both use the fallback, which takes the current time and the size
    // measured earlier.
    utils::FileStats stats = utils::get_file_stats(full_path, true, true, true, true);
    body["file_date_created"] = std::get<std::string>(*stats.c_time);
    body["file_date_modified"] = std::get<std::string>(*stats.m_time);
    body["size"] = stats.size.value_or(proxy_size);
  } catch (const std::exception&) {
    const std::string now = utils::isoformat(utc_now());
    edit_proxy_log().warning("{}:failed to read file stats! Set time to '{}' and size to '{}'", full_path, now,
                             proxy_size);
    body["file_date_created"] = now;
    body["file_date_modified"] = now;
    body["size"] = proxy_size;
  }
  if (proxy_checksum && !proxy_checksum->empty()) body["checksum"] = *proxy_checksum;
  const std::string asset_id = tarnel::id_text(proxy_file.asset_id);
  if (proxy_file.local_file_id) api.update_file(asset_id, proxy_file.local_file_id->str(), nullptr, body);
  // Runs after the file update. A returned value means that the proxy now has a new format,
  // created with this metadata, so the metadata update below is needed only when nothing was
  // moved.
  if (auto moved = move_proxy_to_new_format(api, proxy_file, proxy_metadata)) {
    edit_proxy_log().info("{}:Edit proxy moved to a new format {}", full_path, utils::any_text_field(*moved, "id"));
    return *moved;
  }
  return update_format_metadata(api, asset_id, tarnel::id_text(proxy_file.format_id),
                                version_text(proxy_file.local_file_set_id), proxy_metadata, full_path);
}

// Turns a finished transcode into an edit proxy known to the disk, the database and the cloud. The
// row is saved before the bytes move and can be restored if the move fails, and the cloud records
// follow once the file is in place. Returns the saved row, or nullopt when the proxy goes only to
// the upload storage. Failures up to and including the move are mostly reported as
// TranscoderError.
std::optional<FileModel> SimpleEditProxyHandler::store_transcode_result_as_edit_proxy(
    TarnelAPI& api, const TranscodingJobModel& job, const std::string& proxy_full_path, const std::string& filename,
    bool overwrite, bool keep_source_file, const std::optional<std::string>& job_id) {
  // 1. The finished file.
  EditProxyFacts facts;
  try {
    facts = read_edit_proxy_facts(proxy_full_path, *config);
  } catch (const TranscoderError&) {
    throw;
  } catch (const std::exception& e) {
    throw TranscoderError(std::string("Failed to access edit proxy: ") + e.what());
  }
  // 2. Straight to the upload storage.
  if (delete_after_upload && upload_storage_id) {
    // On this path there is no local placement, no database row and no collection mapping, which
    // is why the result is nullopt. The source file is not removed here.
    upload_proxy_to_remote_storage(api, job, proxy_full_path, filename, facts.size, facts.checksum, facts.metadata,
                                   job_id);
    return std::nullopt;
  }
  // 3. The record of the destination.
  const std::string directory = select_edit_proxy_directory_path(job.directory_path);
  // The filename passes the mount point check together with the directory, so a name that climbs
  // out is refused before the row is looked up.
  const std::string destination = edit_proxy_local_path(mount_point, {directory, filename});
  const std::string relative = join_relative_path(directory, filename);
  EditProxyRecordState state;
  auto existing = db_files.select_first<FileModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", directory, filename,
      std::string(FILE_TYPE_FILE));
  if (existing) {
    // Asked before any field changes, so a refusal leaves the row as it was and needs no restore.
    if (!confirm_overwriting_file(api, *existing, job))
      throw TranscoderError(fmt::format("File record exists for proxy destination \"{}\"", relative));
    state.record = *existing;
    // A second copy, because `record` is edited below and restore() needs the untouched values.
    state.before = *existing;
  } else {
    state.made_by_this_run = true;
    state.record.directory_path = directory;
    state.record.filename = filename;
    state.record.file_type = FILE_TYPE_FILE;
    // Only a new row gets its name root, extension and version from the filename. An existing row
    // has the same filename already and keeps what it holds.
    const auto version = tarnel::parse_file_version(filename, asset_versions_suffix);
    state.record.name_root = version.name_root;
    state.record.file_extension = version.extension;
    state.record.version_number = version.version_number;
  }
  // 4. The destination is checked before the record says anything about it.
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as an
  // existing destination. Plain fs::exists on the path would follow it and report nothing there.
  if (fs::exists(fs::symlink_status(destination, ec))) {
    if (!overwrite) throw TranscoderError(fmt::format("Proxy destination path already exist \"{}\"", destination));
    edit_proxy_log().info("Overwrite path \"{}\"", destination);
  }
  // 5. The record, held while the bytes move.
  FileModel& record = state.record;
  // Both flags are saved before the bytes move, so other readers of the row can see that the file
  // is not finished. They are cleared together at the end.
  record.growing = true;
  record.possibly_rediscovered = false;
  record.transferring = true;
  record.transferring_agent_name = EDIT_PROXY_AGENT_NAME;
  record.size = facts.size;
  record.checksum = facts.checksum;
  record.metadata = facts.metadata;
  record.asset_id = job.asset_id;
  record.version_id = job.version_id;
  // The lookup above may be out of date by now. A row that appeared in between shows up as
  // AlreadyExistsError and gives the same message as a row that may not be overwritten.
  try {
    db_files.atomic_save(record);
  } catch (const AlreadyExistsError&) {
    throw TranscoderError(fmt::format("File record exists for proxy destination \"{}\"", relative));
  }
  // 6. The bytes.
  try {
    place_file_whole(proxy_full_path, destination, keep_source_file);
  } catch (const std::exception& e) {
    // An error from the move does not prove that the file is missing, so the destination is
    // compared with the facts taken from the source. If size and checksum match, the run goes on.
    // Otherwise the row is put back first and the error is thrown after that.
    if (!same_file_in_place(destination, facts)) {
      state.restore();
      throw TranscoderError(fmt::format("error when transferring edit proxy to mount point: {}", e.what()));
    }
    if (keep_source_file) {
      edit_proxy_log().info("File found on destination path of same size");
    } else {
      edit_proxy_log().warning("edit proxy could not be moved, was copied to {}", destination);
      // The failed move may have left the source behind, and the caller did not ask to keep it.
      // The result is ignored because the proxy is already in place.
      utils::file_system_ops().remove(proxy_full_path);
    }
  }
  // 7. The cloud records.
  json format;
  // A row that existed before may already have cloud records, so those are updated. A row made by
  // this run gets a new format and files instead.
  if (!state.made_by_this_run) {
    format = update_existing_edit_proxy(record, api, facts.metadata, facts.checksum, facts.size);
  } else {
    ExtensionOverrides overrides{config->image_extensions_override, config->video_extensions_override,
                                 config->audio_extensions_override};
    format = create_new_format_and_files(api, record, constants::FORMAT_NAME_PREMIERE_PRO, mount_point,
                                         local_storage_id, config->no_data_read_during_scan, overrides);
    db_files.atomic_save(record);
  }
  // 8. A copy on the upload storage.
  if (upload_storage_id && record.format_id)
    api.transfer_format(tarnel::id_text(record.asset_id), record.format_id->str(), *upload_storage_id,
                        upload_storage_path.value_or(record.directory_path));
  // 9. Collection mapping.
  if (enable_collection_directory_mapping && edit_proxy_seams().request_collection_map)
    edit_proxy_seams().request_collection_map(record);
  // 10. Released.
  record.growing = false;
  // Cleared only after the cloud records, the transfer request and the mapping hook, so the row
  // counts as busy until all of them have returned.
  record.transferring = false;
  db_files.atomic_save(record);
  return record;
}

}  // namespace tsg::transcoding
