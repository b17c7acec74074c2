// Custom formats: storing a transcoder's output file as a format of its asset,
// removing earlier ones, and refreshing a format's metadata.
#include "transcoding/helpers.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/objects/create_lookup.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "media/metadata.h"
#include "media/metadata_readers.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace tsg::transcoding {

namespace {


// Stores a transcoder's output file as a named format of its asset, and refreshes the metadata of
// an existing format. create_custom_format hashes and probes the source, saves a local FileModel
// row marked as growing and transferring, puts the bytes in place, removes same-named formats if
// asked, then calls create_new_format_and_files. That makes the cloud format, file set and file in
// this order, because each later one needs the ids of those before, and writes the ids into the
// same record. The record is saved again once its flags are cleared. update_format takes a
// separate path: it extracts metadata again and pushes it to a known format.
std::string utc_date_folder() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The text is eight digits and a terminator, such as "20240305" for 5 March 2024, taken in UTC
  // so the folder doesn't depend on the host's time zone.
  char text[16];
  std::strftime(text, sizeof text, "%Y%m%d", &tm);
  return text;
}

// Caching is off here; update_format switches it back on when it reads the file itself and not a
// sparse copy.
utils::ExtractMetadataOptions metadata_options(const ExtensionOverrides& overrides) {
  utils::ExtractMetadataOptions o;
  o.cache_result = false;
  o.image_extensions = overrides.image;
  o.video_extensions = overrides.video;
  o.audio_extensions = overrides.audio;
  return o;
}

// Copies `source` to a hidden name beside `target`, checks its size and
// renames it into place.
void copy_whole(const fs::path& source, const fs::path& target) {
  // The part file shares the target's directory, so the final rename stays on one file system and
  // nobody sees a half-written target. "a/clip.mp4" is first written as "a/.clip.mp4.part".
  fs::path part = target.parent_path() / ("." + target.filename().string() + ".part");
  std::error_code ec;
  // Overwriting lets a part file left by an interrupted run be replaced.
  fs::copy_file(source, part, fs::copy_options::overwrite_existing, ec);
  // If the size of the part can't be read, ec is already set and the last !ec keeps that error.
  // Only a real size mismatch without an error becomes io_error.
  if (!ec && fs::file_size(part, ec) != fs::file_size(source) && !ec)
    ec = std::make_error_code(std::errc::io_error);
  if (!ec) fs::rename(part, target, ec);
  if (ec) {
    // A separate code, so a failed cleanup doesn't replace the error that is thrown.
    std::error_code ignored;
    fs::remove(part, ignored);
    throw fs::filesystem_error("copy", source, target, ec);
  }
}

// Tries a plain rename first, which moves no data. Only a target on another file system leads to a
// copy, and the source is removed after copy_whole has returned, so a failed copy leaves it in
// place.
void move_whole(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("move", source, target, ec);
  copy_whole(source, target);
  fs::remove(source);
}

// Used when the caller passes no create_file. It reads format_id and local_file_set_id from the
// record, so the format and file set steps must have filled them in first.
json default_create_file(TarnelAPI& api, FileModel& record, const std::string& mount_point,
                         const std::string& local_storage_id) {
  return api.create_file(tarnel::id_text(record.asset_id), tarnel::id_text(record.local_file_set_id), local_storage_id,
                         record.filename, record.directory_path,
                         utils::get_absolute_path(mount_point, record.directory_path, record.filename), record.filename,
                         record.checksum, false, tarnel::id_text(record.format_id), std::string("CLOSED"),
                         record.version_id ? std::optional<std::string>(record.version_id->str()) : std::nullopt,
                         record.size ? std::optional<long long>(*record.size) : std::nullopt);
}

// The named fields of a cloud answer (null where absent): what a step of
// create_new_format_and_files keeps.
json format_step_fields(const json& answer, std::initializer_list<const char*> keys) {
  json kept = json::object();
  for (const char* key : keys) kept[key] = answer.is_object() && answer.contains(key) ? answer[key] : json();
  return kept;
}

}  // namespace

// Changes new_file in memory only: format_id, component_ids, local_file_set_id, local_file_id and
// possibly version_id. The caller has to save it. Nothing is rolled back here: if a step throws,
// the cloud objects and ids of the earlier steps remain.
json create_new_format_and_files(TarnelAPI& tarnel_api, FileModel& new_file, const std::string& format_name,
                                 const std::string& mount_point, const std::string& local_storage_id,
                                 bool no_data_read_during_scan, const ExtensionOverrides& overrides, bool is_archive,
                                 const CreateCloudFile& create_file, const FormatStepRunner& run_step) {
  // Without run_step each step simply creates its object. A runner receives all three ways: create
  // makes it, restore reads it back by the id in a recorded answer, and lookup searches for it by
  // its attributes.
  auto step = [&run_step](FormatStep which, const std::function<json()>& create,
                          const std::function<json(const json&)>& restore,
                          const std::function<std::optional<json>()>& lookup) {
    return run_step ? run_step(which, create, restore, lookup) : create();
  };
  const std::string asset_id = tarnel::id_text(new_file.asset_id);
  const std::string absolute = utils::get_absolute_path(mount_point, new_file.directory_path, new_file.filename);
  // Taken once at the start, so the format and the file set carry the caller's version; the file's
  // answer may replace new_file.version_id at the end.
  std::optional<std::string> version_id =
      new_file.version_id ? std::optional<std::string>(new_file.version_id->str()) : std::nullopt;
  json format = step(
      FormatStep::FORMAT,
      [&] {
        // The file is probed inside the create callback, so a format that is restored or found by
        // lookup costs no read of the media.
        json metadata = utils::extract_metadata(absolute, no_data_read_during_scan, metadata_options(overrides));
        return tarnel_api.create_format(asset_id, metadata, format_name, version_id, nullptr, 0, is_archive);
      },
      [&](const json& recorded) { return tarnel_api.get_format(asset_id, utils::any_text_field(recorded, "id")); },
      [&] { return tarnel::find_created_format(tarnel_api, asset_id, format_name, version_id); });
  json component_ids = json::array();
  // Components without an id are left out; the remaining ids go both to the file set and to the
  // local record.
  for (const auto& c : format.value("components", json::array()))
    if (c.is_object() && c.contains("id")) component_ids.push_back(c["id"]);
  new_file.format_id = Uuid(utils::any_text_field(format, "id"));
  // Kept as JSON text, so a format without components stores "[]".
  new_file.component_ids = component_ids.dump();
  json file_set = step(
      FormatStep::FILE_SET,
      [&] {
        json created = tarnel_api.create_fileset(asset_id, component_ids, utils::any_text_field(format, "id"),
                                                 local_storage_id, new_file.directory_path, new_file.filename,
                                                 is_archive, std::nullopt, version_id);
        // Create, restore and lookup all reduce their answers to the same fields, so the code
        // after the step needn't know which of them ran.
        return format_step_fields(created, {"id"});
      },
      [&](const json& recorded) {
        json read = tarnel_api.get_file_set(asset_id, utils::any_text_field(recorded, "id"));
        return format_step_fields(read, {"id"});
      },
      [&]() -> std::optional<json> {
        auto found = tarnel::find_created_file_set(tarnel_api, asset_id, utils::any_text_field(format, "id"),
                                                   local_storage_id, new_file.filename);
        if (!found) return std::nullopt;
        return format_step_fields(*found, {"id"});
      });
  utils_transcode_log().info("Created local file set '{}'", utils::any_text_field(file_set, "id"));
  // Must be set before the file step, since default_create_file sends it as the file's file set.
  new_file.local_file_set_id = Uuid(utils::any_text_field(file_set, "id"));
  json file = step(
      FormatStep::FILE,
      [&] {
        json created = create_file ? create_file(tarnel_api, new_file)
                                   : default_create_file(tarnel_api, new_file, mount_point, local_storage_id);
        return format_step_fields(created, {"id", "version_id"});
      },
      [&](const json& recorded) {
        json read = tarnel_api.get_asset_file(asset_id, utils::any_text_field(recorded, "id"));
        return format_step_fields(read, {"id", "version_id"});
      },
      [&]() -> std::optional<json> {
        auto found = tarnel::find_created_file(tarnel_api, asset_id, utils::any_text_field(file_set, "id"),
                                               new_file.directory_path, new_file.filename);
        if (!found) return std::nullopt;
        return format_step_fields(*found, {"id", "version_id"});
      });
  // Parsed, not constructed directly: an answer without a usable id or version_id leaves that
  // field of the record as it was.
  if (auto id = Uuid::parse(utils::any_text_field(file, "id"))) new_file.local_file_id = *id;
  if (auto v = Uuid::parse(utils::any_text_field(file, "version_id"))) new_file.version_id = *v;
  return format;
}

// Names are compared without regard to case, so "Proxy" also removes "PROXY". create_custom_format
// calls this before it creates the new format, which bears the same name and would otherwise be
// deleted as well.
void delete_old_custom_formats(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& format_name,
                               const std::string& local_storage_id) {
  auto lower = [](std::string s) {
    // The cast matters because tolower is undefined for negative char values, which bytes of
    // non-ASCII names can be.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  json formats = tarnel_api.get_asset_formats(asset_id);
  for (const auto& format : formats) {
    std::string name = utils::any_text_field(format, "name");
    if (lower(name) != lower(format_name)) continue;
    // A format named exactly "ORIGINAL" is kept even when the request asks for that name.
    if (name == "ORIGINAL") {
      utils_transcode_log().warning("{}:Can't use ORIGINAL as custom format name!", asset_id);
      continue;
    }
    const std::string format_id = utils::any_text_field(format, "id");
    bool all_local = true;
    // Stops at the first file set on another storage. With sets local, external, local, the first
    // is deleted, the third stays and so does the format.
    for (const auto& file_set : tarnel_api.get_file_sets_for_format(asset_id, format_id)) {
      if (tarnel::same_id(utils::any_text_field(file_set, "storage_id"), local_storage_id)) {
        tarnel_api.delete_file_set(asset_id, utils::any_text_field(file_set, "id"), true);
      } else {
        utils_transcode_log().warning("{}:External fileset found: {}", asset_id, file_set.dump());
        all_local = false;
        break;
      }
    }
    // Also reached with no file sets at all, so an empty format is removed.
    if (all_local) tarnel_api.delete_format(asset_id, format_id, true);
  }
}

// Returns nothing in both cases, success and skip: an unreadable source, a taken record or a
// failed move is only logged. Errors from the cloud steps are rethrown to the caller after the
// record's flags have been cleared.
void create_custom_format(TarnelAPI& tarnel_api, const CustomFormatRequest& r, const CreateCloudFile& create_file) {
  // 1. The source.
  std::string source;
  // The relative path wins when both are given, and it is resolved against the mount point.
  if (r.relative_file_path) {
    source = utils::get_absolute_path(r.mount_point, *r.relative_file_path);
  } else if (r.absolute_file_path) {
    source = *r.absolute_file_path;
  } else {
    utils_transcode_log().warning("No custom format file given for asset {}", r.asset_id);
    return;
  }
  utils_transcode_log().info("Fetching custom format '{}' file from '{}'", r.format_name, source);

  // 2. The destination.
  const std::string date = utc_date_folder();
  std::string name = r.destination_filename ? *r.destination_filename : fs::path(source).filename().string();
  std::string directory = utils::get_relative_path_posix(r.edit_proxy_folder, date, r.file_id);

  // 3. Size, checksum and metadata of the source.
  std::error_code ec;
  if (!fs::exists(source, ec)) {
    utils_transcode_log().warning("Failed to read custom format file \"{}\". Skip result file.", source);
    return;
  }
  std::int64_t size = 0;
  auto bytes = fs::file_size(source, ec);
  // An unreadable size doesn't stop the import; the record then carries size 0.
  if (ec) {
    utils_transcode_log().warning("{}, failed to get file size \"{}\"", ec.message(), source);
  } else {
    size = static_cast<std::int64_t>(bytes);
  }
  std::string checksum;
  json metadata;
  try {
    // Both are read before the transfer, because a move takes the source path away. Failure here
    // leaves no row, no file and no cloud object behind.
    checksum = utils::calc_hash_md5(source);
    metadata = utils::extract_metadata(source, r.no_data_read_during_scan, metadata_options(r.overrides));
  } catch (const std::exception& e) {
    utils_transcode_log().warning("Failed to read custom format file \"{}\". Skip result file. {}", source, e.what());
    return;
  }

  // 4. A taken destination gets a new folder.
  std::string absolute = utils::get_absolute_path(r.mount_point, directory, name);
  // symlink_status doesn't follow links, so a dangling link also counts as taken. The existing
  // file is left alone; the new one goes into a folder named by a freshly generated id.
  if (fs::exists(fs::symlink_status(absolute, ec))) {
    utils_transcode_log().warning("Destination path already exist '{}'! Delete old format file.", absolute);
    directory = utils::get_relative_path_posix(r.edit_proxy_folder, date, Uuid::generate_time().str());
    absolute = utils::get_absolute_path(r.mount_point, directory, name);
  }

  // 5. The file record, held while the bytes move.
  FileModel record;
  record.directory_path = directory;
  record.filename = name;
  record.file_type = "FILE";
  // growing and transferring mark the row as unfinished. After the first save, a failed transfer
  // deletes the row, and the other ways out clear both flags and save it again.
  record.growing = true;
  record.possibly_rediscovered = false;
  record.transferring = true;
  record.transferring_agent_name = "transcode_worker";
  record.size = size;
  record.checksum = checksum;
  record.metadata = metadata;
  record.asset_id = Uuid(r.asset_id);
  // An empty version id counts as none.
  if (r.version_id && !r.version_id->empty()) record.version_id = Uuid(*r.version_id);
  // Catches a row already at this path. One inserted between this query and the save is caught by
  // AlreadyExistsError below, with the same result.
  if (db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", directory, name)) {
    utils_transcode_log().warning("Destination file record exist at path \"{}\"! Skip result file.", absolute);
    return;
  }
  try {
    db_files.atomic_save(record);
  } catch (const AlreadyExistsError&) {
    utils_transcode_log().warning("Destination file record exist at path \"{}\"! Skip result file.", absolute);
    return;
  }

  try {
    // 6. The bytes. A failed copy or move stops here: the earlier format
    // stays and no cloud record points at bytes that never arrived.
    try {
      utils::makedirs(fs::path(absolute).parent_path().string(), 0755);
      // A copy leaves the transcoder's output where it was; a move consumes it.
      if (r.copy_source) {
        copy_whole(source, absolute);
      } else {
        move_whole(source, absolute);
      }
    } catch (const std::exception& e) {
      utils_transcode_log().warning("Failed to successfully move proxy result: {}", e.what());
      // The row was saved for bytes that never arrived, so it goes, and the path can be used
      // again.
      db_files.atomic_delete_instance(record);
      return;
    }
    // 7. Earlier formats of that name.
    if (r.delete_previous_format) delete_old_custom_formats(tarnel_api, r.asset_id, r.format_name, r.local_storage_id);
    // 8. The cloud records.
    create_new_format_and_files(tarnel_api, record, r.format_name, r.mount_point, r.local_storage_id,
                                r.no_data_read_during_scan, r.overrides, false, create_file);
  } catch (...) {
    // The file is already in place, so the row stays and is saved with whatever ids the cloud
    // steps had set.
    record.growing = false;
    record.transferring = false;
    try {
      db_files.atomic_save(record);
    } catch (const std::exception& e) {
      // Only logged, so that the throw below passes on the original error and not this one.
      utils_transcode_log().error("{}:Failed to release the file record: {}", absolute, e.what());
    }
    throw;
  }
  // 9. Released.
  record.growing = false;
  record.transferring = false;
  // This save also stores the format, file set and file ids that create_new_format_and_files put
  // into the record.
  db_files.atomic_save(record);
}

json update_format_metadata(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& format_id,
                            const std::optional<std::string>& file_set_id, const json& metadata,
                            const std::string& filepath) {
  // The format metadata is sent as an array of one object, and missing parts become an empty array
  // or object.
  json body = {{"components", metadata.value("components", json::array())},
               {"metadata", json::array({metadata.value("format_metadata", json::object())})}};
  json format = tarnel_api.update_format(asset_id, format_id, body);
  json ids = json::array();
  for (const auto& c : format.value("components", json::array()))
    if (c.is_object() && c.contains("id")) ids.push_back(c["id"]);
  // Component ids come from the update's answer. With none in it, the file set isn't touched, so
  // an empty list doesn't replace its present ids.
  if (!ids.empty() && file_set_id && !file_set_id->empty()) {
    tarnel_api.update_file_set(asset_id, *file_set_id, json{{"component_ids", ids}});
    utils_transcode_log().debug("{}:Updated file set<{}> components", filepath, *file_set_id);
  }
  return format;
}

// Returns the warnings of the extraction, leaving out entries that aren't text, for the caller to
// report.
std::vector<std::string> update_format(TarnelAPI& tarnel_api, const FormatUpdateRequest& r) {
  utils::ExtractMetadataOptions o = metadata_options(r.overrides);
  o.file_size = r.file_size;
  o.extract_iptc_exif = r.additional_metadata_extraction;
  o.metadata_timeout = r.metadata_timeout;
  // What is read from a sparse copy isn't cached; only a read of file_path itself may be.
  o.cache_result = !r.sparse_copy_path.has_value();
  if (r.media_info && !r.media_info->is_null()) o.media_info = utils::media_info_from_json(*r.media_info);
  // The sparse copy replaces the file just for reading; log lines still name file_path.
  const std::string& path = r.sparse_copy_path ? *r.sparse_copy_path : r.file_path;
  json metadata = utils::extract_metadata(path, r.no_data_read_during_scan, o);
  update_format_metadata(tarnel_api, r.asset_id, r.format_id, r.file_set_id, metadata, r.file_path);
  std::vector<std::string> warnings;
  for (const auto& w : metadata.value("warnings", json::array()))
    if (w.is_string()) warnings.push_back(w.get<std::string>());
  return warnings;
}

}  // namespace tsg::transcoding
