// The files of one download: choosing them, the destination locks and
// conflicts, the local file set, each file's download and cloud record, and
// the copies of a restore into the other archived sets.
#include "agents/transfers/download_job.h"

#include "agents/agent.h"
#include "agents/file_worker/checksum_queue.h"
#include "agents/helpers.h"
#include "agents/collection_mapper/records.h"
#include "agents/records.h"
#include "agents/transfers/archived_file_sets.h"
#include "agents/transfers/destination_folders.h"
#include "agents/transfers/download_internal.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "storage/common.h"
#include "storage/job_handler.h"
#include "storage/remote_file.h"
#include "storage/remote_storage.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/file.h"
#include "cloud/objects/file_version.h"
#include "cloud/tarnel_api.h"
#include "core/datetime.h"
#include "core/files.h"
#include "db/sqlite.h"
#include "core/json_fields.h"

#include <set>

namespace tsg::transfers {

using nlohmann::json;
using download_detail::download_flag_of;

namespace {

// Absent when the field is missing or empty, so callers can test the result before overwriting an
// id they already have. Only non-empty text reaches Uuid::parse.
std::optional<Uuid> uuid_of(const json& r, const char* key) {
  std::string t = utils::any_text_field(r, key);
  if (t.empty()) return std::nullopt;
  return Uuid::parse(t);
}

// Rows and cloud records name folders relative to the mount point, with an empty string for the
// mount point itself. With mount point /mnt/a, folder /mnt/a/x/y gives "x/y" and /mnt/a gives "."
// and so "".
std::string relative_folder(const std::string& folder, const std::string& mount_point) {
  std::string rel = utils::get_relpath(folder, mount_point);
  return rel == "." ? std::string() : rel;
}

}  // namespace

// Runs one download from source list to cloud records. Everything up to the locks only reads or
// plans, apart from row cleanup for an archive and a possible rename of a restored set. Then come
// locks, conflict checks, the local file set and the files one after another. Returns the local
// set id, the records of the files in it and the untouched source list. download_file_set_file
// does the work for a single file.
DownloadedFiles FileSetDownloaderAgent::download_file_set_files(
    const std::string& job_id, const std::string& file_set_id, const std::optional<std::string>& download_folder_in,
    const json& transfer, FileSetTransfer& file_set_transfer, const std::string& transfer_job_step_id,
    const json& remote_file_storage_json) {
  TarnelAPI& api = *agent.API;
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  const std::string format_id = utils::any_text_field(transfer, "format_id");
  const std::string transfer_type = utils::any_text_field(transfer, "transfer_type", "GENERAL");
  // On unless the transfer says otherwise. When off, no local file set is created, the rows are
  // saved as exported, and download_file_set_file makes no cloud file record, so the returned list
  // gains nothing from those files.
  const bool add_file_set = download_flag_of(transfer, "add_file_set", true);
  // Either flag means the source set is a temporary one, whose files are listed through a
  // different API call.
  const bool temporary = download_flag_of(transfer, "temporary_file_set_source") ||
                         download_flag_of(transfer, "delete_remote_file_set_after_download");
  const std::string transfer_id = utils::any_text_field(transfer, "id");
  const std::string lock_owner = transfer_id.empty() ? TRANSFER_WITHOUT_ID : transfer_id;

  // 1. Source files.
  json source_files = temporary ? api.get_files_for_temporary_file_set(asset_id, file_set_id)
                                : api.get_files_for_file_set(asset_id, file_set_id);
  // A reply that is not a list counts as an empty one. An empty list is logged as an error but
  // does not stop the run here; the loops below then have nothing to do, and a set created for it
  // is a candidate for cleanup_empty_set.
  if (!source_files.is_array()) source_files = json::array();
  if (source_files.empty()) file_set_downloader_log().error("No files found in the original file set<{}>!", file_set_id);
  // These states are only reported. The files stay in the list and are still attempted; whether
  // the object really exists is checked per file in download_file_set_file.
  for (const auto& f : source_files) {
    const std::string status = utils::any_text_field(f, "status");
    if (status == "MISSING" || status == "DELETED" || status == "FAILED")
      file_set_downloader_log().warning(
          "Found {} file<{}> \"{}\" inside of the original file set<{}>! Removing the file might be required.", status,
          utils::any_text_field(f, "id"), utils::any_text_field(f, "original_name", utils::any_text_field(f, "name")),
          file_set_id);
  }

  // 2. Output names and the source's remote storage.
  const std::optional<std::string> destination_filename =
      transfer.contains("destination_filename") && transfer["destination_filename"].is_string() &&
              !transfer["destination_filename"].get<std::string>().empty()
          ? std::optional<std::string>(transfer["destination_filename"].get<std::string>())
          : std::nullopt;
  // Keyed by source file id, not by name. An empty destination_filename was turned into an absent
  // one above, so it is never passed on as a requested name.
  const auto output_names = utils::get_file_to_output_filename_map(source_files, destination_filename);
  const json source_storage = api.get_storage(utils::any_text_field(transfer, "original_storage_id"));
  remote_storage::StorageContext context;
  context.app_id = api.app_id;
  context.tarnel_url = api.tarnel_url;
  context.auth_token = api.auth_token();
  context.transfer = transfer;
  context.storage_settings = source_storage.value("settings", json::object());
  context.config = agent.config.get();
  auto remote = remote_storage::RemoteStorage::new_storage(utils::any_text_field(source_storage, "method"), context);
  // Tested before any lock is taken or set created, since both the new file set and every row need
  // the value.
  if (!transfer.contains("component_ids")) throw TransferError("Transfer record lacks the required key 'component_ids'");
  const json component_ids = transfer["component_ids"];
  std::optional<std::string> version_id;
  // The version of the format, when it has one, is stamped on a newly created set and on each row,
  // so that the downloaded files belong to the same version as the format.
  if (auto format = tarnel::get_format(api, asset_id, format_id)) {
    std::string v = utils::any_text_field(*format, "version_id");
    if (!v.empty()) version_id = v;
  }

  std::optional<std::string> download_folder = download_folder_in;
  std::optional<std::string> local_file_set_id;
  std::optional<json> local_file_set;
  json files_to_download = source_files;
  // Planned name of a source file, falling back to its own name when the map has no entry for its
  // id. It reads output_names, so it does not see the rename a restore may put into `names`.
  auto output_name_of = [&output_names](const json& f) {
    auto it = output_names.find(utils::any_text_field(f, "id"));
    return it != output_names.end() ? it->second : utils::any_text_field(f, "name");
  };
  // A separate copy, because a restore of a single file may replace its name with that of the
  // archived set it goes into.
  std::map<std::string, std::string> names = output_names;

  // 3. An archive into a folder that already holds an archive set of the
  // format fetches only the files missing there.
  json downloaded = json::array();
  // Needs a known folder, because the plan compares the source files with what already lies there.
  if (transfer_type == "ARCHIVE" && download_folder) {
    ArchiveFilesToDownload plan =
        archive_files_to_download(file_set_transfer, asset_id, format_id, source_files, *download_folder, output_names);
    if (plan.archive_file_set) {
      const std::string archive_id = utils::any_text_field(*plan.archive_file_set, "id");
      // Nothing is missing, so the archive's own records are returned as the result. No lock has
      // been taken and no set created at this point, so there is nothing to undo.
      if (plan.files_to_download.empty()) {
        file_set_downloader_log().info("all archive files found for asset {} fileset {}", asset_id, archive_id);
        return {archive_id, plan.archived_files.value_or(json::array()), source_files};
      }
      file_set_downloader_log().info("downloading missing files for asset {} to fileset {}", asset_id, archive_id);
      local_file_set = *plan.archive_file_set;
      local_file_set_id = archive_id;
      // Old rows for these paths have to go first: transferring_single_file saves a new row for
      // each path, and a leftover one could make that save fail with an IntegrityError.
      cleanup_filemodels_before_download(plan.files_to_download, *download_folder, output_names);
      // The files already there stay in the result; the ones fetched again
      // replace their records below.
      const std::set<std::string> fetched = [&] {
        // Compared by output name, since the archive's records have ids of their own that differ
        // from the source ids. If the archive holds a, b and c and b is fetched again, the result
        // starts with a and c, and b is appended after its download.
        std::set<std::string> out;
        for (const auto& f : plan.files_to_download) out.insert(output_name_of(f));
        return out;
      }();
      for (const auto& record : plan.archived_files.value_or(json::array()))
        if (!fetched.count(utils::any_text_field(record, "name"))) downloaded.push_back(record);
    }
    // Applies even when the plan found no archive set; in that case local_file_set_id stays absent
    // and a new set is created further down.
    files_to_download = plan.files_to_download;
  }

  // 4. A restore picks an archived set of this storage to restore into.
  if (transfer_type == "RESTORE" && add_file_set) {
    // Archived sets must be asked for explicitly, as they are the very ones a restore can reuse.
    // At most 100 are considered.
    json sets = api.get_file_sets_by_format_and_storage(asset_id, format_id, agent.local_storage_id, 100,
                                                        {{"skip_archived", false}});
    // The reply may be a bare list or a page with the list under "objects"; both end up as a list.
    if (sets.is_object() && sets.contains("objects")) sets = sets["objects"];
    // Null when the caller passed a plain FileSetTransfer; the folder given by the caller is then
    // kept.
    auto* restore = dynamic_cast<FileSetTransferRestore*>(&file_set_transfer);
    const std::string wanted_name = utils::any_text_field(transfer, "destination_file_set_name");
    if (sets.is_array()) {
      for (const auto& candidate : sets) {
        if (utils::any_text_field(candidate, "status") != "ARCHIVED") continue;
        file_set_downloader_log().info("{}:Select another file set to restore to", job_id);
        const std::string folder =
            utils::get_absolute_path(agent.mount_point, utils::any_text_field(candidate, "base_dir"));
        json checked = json::array();
        // The names checked must be those the files will finally have. A single file takes the
        // name of the chosen set: if "b.mov" is wanted and the candidate is called "a.mov", the
        // path to test is a.mov. Several files keep their output names, because then the set is
        // renamed instead.
        if (files_to_download.size() == 1 && !wanted_name.empty() &&
            wanted_name != utils::any_text_field(candidate, "name"))
          checked.push_back({{"name", utils::any_text_field(candidate, "name")}});
        else
          for (const auto& f : files_to_download) checked.push_back({{"name", output_name_of(f)}});
        // Overwriting is off here whatever the transfer asks for, so any file in the way rules the
        // candidate out. The first archived set whose paths are all free is taken; if there is
        // none, local_file_set stays absent and a new set is created later.
        try {
          file_set_transfer.check_for_local_file_conflict_bulk(folder, checked, false);
        } catch (const FilePathExist& e) {
          // Lowercased only because the message continues a sentence in the log. The cast to
          // unsigned char is required by std::tolower, which is undefined for negative values
          // other than EOF.
          std::string lower = e.what();
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          file_set_downloader_log().info("Continue, {}", lower);
          continue;
        }
        local_file_set = candidate;
        break;
      }
    }
    // Replaces the folder passed in, also when no archived set was chosen. The result may be
    // absent, which ends the transfer at the folder check below.
    if (restore) download_folder = restore->choose_download_folder(local_file_set);
    if (local_file_set) {
      local_file_set_id = utils::any_text_field(*local_file_set, "id");
      // Brings the set name and the wanted name together. With one file, the file adopts the name
      // of the set and the set stays as it is. With several, their names stay and the set is
      // renamed in the cloud.
      if (!wanted_name.empty() && wanted_name != utils::any_text_field(*local_file_set, "name")) {
        if (files_to_download.size() == 1) {
          names[utils::any_text_field(files_to_download[0], "id")] = utils::any_text_field(*local_file_set, "name");
          file_set_downloader_log().info("Use name of archived file set: {}",
                                         utils::any_text_field(*local_file_set, "name"));
        } else {
          api.retry_500().update_file_set(asset_id, *local_file_set_id, {{"name", wanted_name}});
          file_set_downloader_log().info("Use name of restored file set: {}", wanted_name);
        }
      }
    }
  }
  // The name a file really gets on disk. Locks, conflict checks, rows and downloads must all use
  // this one; mixing in output_name_of would lock one path and write another for a renamed
  // restore.
  auto final_name = [&names, &output_name_of](const json& f) {
    auto it = names.find(utils::any_text_field(f, "id"));
    return it != names.end() ? it->second : output_name_of(f);
  };

  // 5. A folder is needed.
  if (!download_folder) throw TransferError("Failed to calculate download path");
  // 7. The folder relative to the mount point.
  const std::string destination_directory_path = relative_folder(*download_folder, agent.mount_point);

  // 8, 9. The path locks first, then the conflicts: a second transfer to a path
  // being written is refused at its lock and never touches the first one's
  // placeholder or row.
  std::vector<std::string> taken;
  // Gives back the locks listed in `taken` and empties the list, so that calling it twice does not
  // release a path that someone else has locked in the meantime.
  auto release_taken = [&] {
    for (const auto& name : taken) release_download_destination_lock(*download_folder, name);
    taken.clear();
  };
  for (const auto& f : files_to_download) {
    const std::string name = final_name(f);
    // Locks are won one path at a time, in list order. One refusal ends the whole transfer, not
    // just that file.
    auto [ok, holder] = acquire_download_destination_lock(*download_folder, name, lock_owner);
    if (!ok) {
      // The holder's job id can be absent even though the path is locked; the message then shows
      // "None".
      const std::string text = fmt::format("Another transfer job present <{}>", holder.value_or("None"));
      file_set_transfer.update_job_step(job_id, transfer_job_step_id, {{"status", "FAILED"}, {"error_message", text}});
      throw TransferError(text);
    }
    // Listed only after the lock was won, so release_taken cannot drop a lock that belongs to
    // another transfer.
    taken.push_back(name);
  }
  try {
    for (const auto& f : files_to_download)
      file_set_transfer.check_for_local_file_conflict(*download_folder, final_name(f), download_flag_of(transfer, "overwrite"));
  } catch (const FilePathExist& e) {
    // The job step gets the conflict text before the exception leaves, so the user sees which path
    // was occupied.
    file_set_transfer.update_job_step(job_id, transfer_job_step_id,
                                      {{"status", "FAILED"}, {"error_message", e.what()}});
    release_taken();
    throw;
  }

  // 10. The local file set.
  if (add_file_set && !local_file_set_id) {
    // Created only after locks and conflict checks have passed, so a refused transfer leaves no
    // empty set in the cloud. An archive set or a restored set found earlier is reused instead.
    json created =
        api.create_fileset(asset_id, component_ids, format_id, agent.local_storage_id, destination_directory_path,
                           utils::any_text_field(transfer, "destination_file_set_name"), transfer_type == "ARCHIVE",
                           std::nullopt, version_id);
    local_file_set_id = utils::any_text_field(created, "id");
    local_file_set = created;
  }

  // Deletes the local set if nothing ended up in it. It keeps the set if a record in `downloaded`
  // names it, if the cloud lists files for it, or if its status is ARCHIVED, which protects a
  // reused archive whose restore failed. It runs after success as well as after failure.
  auto cleanup_empty_set = [&] {
    if (!local_file_set_id || local_file_set_id->empty()) return;
    for (const auto& d : downloaded)
      if (utils::any_text_field(d, "file_set_id") == *local_file_set_id) return;
    json files = api.get_files_for_file_set(asset_id, *local_file_set_id);
    if (files.is_array() && !files.empty()) return;
    json set = api.get_file_set(asset_id, *local_file_set_id, {404});
    if (utils::any_text_field(set, "status") == "ARCHIVED") return;
    try {
      api.delete_file_set(asset_id, *local_file_set_id, true);
    } catch (const APIException& e) {
      // A set that is already gone is the wanted outcome; other API errors go to the caller.
      if (e.status_code != 404) throw;
    }
  };

  try {
    // 11. Progress plan.
    const auto progress = remote_storage::TarnelJobHandler::prepare_file_set_download(files_to_download, *remote);
    const std::vector<std::string> access = access_directories();
    // 12. Each file.
    for (size_t i = 0; i < files_to_download.size(); ++i) {
      const json& f = files_to_download[i];
      const std::string name = final_name(f);
      // Parsed from the final name rather than the source name, so the version fields of the row
      // describe the file as it is stored here.
      const tarnel::FileVersion version = tarnel::parse_file_version(name, agent.asset_versions_suffix);
      const long long size = utils::integer_field(f, "size");
      try {
        // The first callback fills the row before it is saved; the second runs with the saved row
        // and does the transfer. If the second throws, the row is deleted and the exception comes
        // through to the handlers below.
        file_set_transfer.transferring_single_file(
            name, std::nullopt, destination_directory_path, utils::any_text_field(f, "type", FILE_TYPE_FILE),
            [&](FileModel& row) {
              row.growing = false;
              row.size = size;
              // Left unset when the source has no checksum, which is what later makes
              // download_file_set_file schedule a calculation.
              if (!utils::any_text_field(f, "checksum").empty()) row.checksum = utils::any_text_field(f, "checksum");
              if (local_file_set_id && !local_file_set_id->empty()) row.local_file_set_id = Uuid::parse(*local_file_set_id);
              row.asset_id = Uuid::parse(asset_id);
              row.format_id = Uuid::parse(format_id);
              row.component_ids = component_ids.dump();
              // Decides the path through download_file_set_file: an exported row gets its bytes
              // but no cloud file record.
              row.exported = !add_file_set;
              row.name_root = version.name_root;
              row.file_extension = version.extension;
              row.version_number = version.version_number;
              if (version_id) row.version_id = Uuid::parse(*version_id);
            },
            [&](FileModel& row) {
              auto download = [&](FileModel& r) {
                remote_storage::DownloadOptions o;
                // The remote side is addressed by the source's own name, while the target path
                // comes from the row. A rename therefore affects the local file only.
                o.file_key = utils::any_text_field(f, "name");
                o.download_url = utils::any_text_field(f, "url");
                o.file_id = utils::any_text_field(f, "id");
                o.transfer_id = transfer_id;
                o.job_id = job_id;
                o.asset_id = asset_id;
                // The plan is matched to the files by position. Without an entry the options keep
                // their own defaults.
                if (i < progress.size()) {
                  o.job_progress_total = progress[i].value("job_progress_total", 1LL);
                  o.job_progress_processed = progress[i].value("job_progress_processed", 0LL);
                }
                o.tarnel_api = &api;
                o.max_workers = static_cast<int>(agent.config->file_download_parallel_downloads_threads_num);
                o.chunk_size = download_chunk_size;
                remote->download_file(utils::get_absolute_path(agent.mount_point, r.full_path()), o,
                                      agent.forbidden_dirs, access);
              };
              // Exported files return no record, so `downloaded` lists only files that have one in
              // the cloud.
              auto record = download_file_set_file(f, row, job_id, download);
              if (record) downloaded.push_back(*record);
            });
      } catch (const IntegrityError& e) {
        // The row could not be saved or changed because it clashes with one already in the
        // database. It is reported as an occupied path, the same kind of error as the conflict
        // check gives.
        release_download_destination_lock(*download_folder, name);
        file_set_downloader_log().error("IntegrityError raised: {}", e.what());
        throw FilePathExist(fmt::format("Local file <{}> of asset<{}> present on path '{}'",
                                        utils::any_text_field(f, "id"), utils::any_text_field(f, "asset_id"),
                                        join_relative_path(destination_directory_path, name)));
      } catch (...) {
        release_download_destination_lock(*download_folder, name);
        throw;
      }
      // Released as soon as this file is finished rather than at the end of the transfer, so its
      // path is not blocked while the remaining files download.
      release_download_destination_lock(*download_folder, name);
    }
    // 13. The set is active; a restore copies into the other archived sets.
    if (local_file_set) tarnel::mark_file_set_active(api, local_file_set);
    // Copies to other sets are made only if the collection's storage is this one. The call sits
    // inside the try block, so a failure in it also passes through cleanup_empty_set.
    if (transfer_type == "RESTORE" &&
        utils::any_text_field(transfer, "collection_storage_id") == agent.local_storage_id) {
      restore_downloaded_files(downloaded, version_id, file_set_transfer, transfer);
      file_set_downloader_log().info("{}:File set restore done", job_id);
    }
  } catch (...) {
    // A failing cleanup is only logged, so that the exception which stopped the download is the
    // one that gets raised again.
    try {
      cleanup_empty_set();
    } catch (const std::exception& e) {
      file_set_downloader_log().error("{}:Failed to delete the empty file set<{}>: {}", job_id, local_file_set_id.value_or(""), e.what());
    }
    throw;
  }
  // Here, unlike in the handler above, an error from the cleanup reaches the caller.
  cleanup_empty_set();
  return {local_file_set_id, downloaded, source_files};
}

// Brings one file into place and keeps its cloud record in step: OPEN before the bytes move, then
// CLOSED or FAILED. The source of the bytes is the callback's business, which lets a download and
// a local restore copy share this code. It changes `row` in place and returns the cloud record, or
// absent for an exported row.
std::optional<json> FileSetDownloaderAgent::download_file_set_file(const json& file_json, FileModel& row,
                                                                   const std::string& job_id,
                                                                   const DownloadFunction& download_function) {
  TarnelAPI& api = *agent.API;
  // 1. Collection map.
  if (row.local_file_set_id && agent.enable_collection_directory_mapping) {
    // The hook takes the place of the direct request when one is installed; the two are never both
    // called.
    if (agent::helper_seams().queue_collection_map_request)
      agent::helper_seams().queue_collection_map_request(agent, row);
    else
      agent::mapper::request_collection_map(row);
  }
  // 2. The source object must be there.
  bool size_update = false;
  const std::string url = utils::any_text_field(file_json, "url");
  // Skipped without a URL and a numeric size. A restore copy passes an empty object and so goes
  // straight to the cloud record.
  if (!url.empty() && file_json.contains("size") && file_json["size"].is_number()) {
    file_set_downloader_log().info("{}:confirm that object is present at remote destination", job_id);
    try {
      bool present = remote_storage::object_already_present_on_remote_storage(
          api, url, file_json["size"].get<long long>(), "", "", "", false, 10, false);
      if (!present) {
        file_set_downloader_log().info("{}:could not find a cloud object for the file<{}>", job_id,
                                       utils::any_text_field(file_json, "id"));
        // The source record is marked MISSING before the failure is raised, so the cloud shows the
        // loss and not just a failed transfer.
        api.update_file(utils::any_text_field(file_json, "asset_id"), utils::any_text_field(file_json, "id"), nullptr,
                        {{"status", "MISSING"}});
        throw TransferError(
            fmt::format("File<{}> \"{}\" is missing!", utils::any_text_field(file_json, "id"),
                        utils::any_text_field(file_json, "original_name", utils::any_text_field(file_json, "name"))));
      }
    } catch (const remote_storage::RemoteStorageConflictException& e) {
      // The object exists but does not match the recorded size. The download still goes ahead, and
      // the size is read from the written file afterwards.
      file_set_downloader_log().warning("{}:{}", job_id, e.what());
      size_update = true;
    }
  }
  // 3. The local cloud record.
  std::optional<json> record;
  const std::string asset_id = row.asset_id ? row.asset_id->str() : std::string();
  if (!row.exported) {
    // Looked up by path first, so that repeating a transfer reopens the record at that path
    // instead of adding a second one.
    record = tarnel::get_file_by_path(api, row, agent.local_storage_id);
    if (record && record->is_object() && !record->empty()) {
      // A record of another asset at this path would be overwritten with foreign content, so the
      // transfer stops before any byte is written.
      if (utils::any_text_field(*record, "asset_id") != asset_id) {
        file_set_downloader_log().error("File record of asset<{}> found at path {}",
                                        utils::any_text_field(*record, "asset_id"), row.full_path());
        throw TransferError("File<" + utils::any_text_field(*record, "id") + "> already exists in asset<" +
                            utils::any_text_field(*record, "asset_id") + ">, remove it and repeat the transfer");
      }
      file_set_downloader_log().info("Update existing {} file record<{}>", row.full_path(),
                                     utils::any_text_field(*record, "id"));
      api.update_file(asset_id, utils::any_text_field(*record, "id"), nullptr, {{"status", "OPEN"}});
    } else {
      // Both names are the local output name, not the source's. A missing set id or size is sent
      // as JSON null, while version and format are left out entirely when absent.
      json data = {{"name", row.filename},
                   {"directory_path", row.directory_path},
                   {"status", "OPEN"},
                   {"original_name", row.filename},
                   {"storage_id", agent.local_storage_id},
                   {"file_set_id", row.local_file_set_id ? json(row.local_file_set_id->str()) : json()},
                   {"size", row.size ? json(*row.size) : json()},
                   {"type", "FILE"}};
      if (row.version_id) data["version_id"] = row.version_id->str();
      if (row.format_id) data["format_id"] = row.format_id->str();
      record = api.create_file_simple(asset_id, data);
    }
    // The row names its cloud record before any byte moves: after a crash
    // mid-download the closing of the transfer marks that record FAILED and
    // the row stays a registered file, instead of a row without a cloud file
    // that the closed-file check sends to ingest, where the placeholder would
    // become a second record (of a new asset) at this path.
    if (auto id = uuid_of(*record, "id")) {
      row.local_file_id = id;
      db_files.atomic_save(row);
    }
  }
  // 4. The bytes. Any failure closes the cloud record as FAILED.
  std::string status = "CLOSED";
  // Holds a checksum failure until the cloud record has been updated. Unlike other failures, this
  // one still lets size and modification date be written along with FAILED, and is raised at the
  // end.
  std::exception_ptr kept;
  try {
    download_function(row);
  } catch (const remote_storage::ChecksumValidationError&) {
    status = "FAILED";
    kept = std::current_exception();
  } catch (...) {
    if (record) {
      try {
        // An error while marking the record is logged and swallowed, so the download's own
        // exception is the one the caller sees.
        api.update_file(asset_id, utils::any_text_field(*record, "id"), nullptr, {{"status", "FAILED"}});
      } catch (const std::exception& e) {
        file_set_downloader_log().error("{}:Failed to mark file<{}> FAILED: {}", job_id,
                                        utils::any_text_field(*record, "id"), e.what());
      }
    }
    throw;
  }
  const std::string output_path = utils::get_absolute_path(agent.mount_point, row.full_path());
  // 5. The size after a size conflict.
  if (size_update) {
    try {
      // The checksum came from the source record and no longer fits once the size differs. With
      // 1000 bytes recorded and 1200 on disk, the row gets 1200 and loses its checksum, so step 7
      // can have a new one calculated. If the file cannot be read, the old values stay.
      auto size = utils::get_file_stats(output_path).size;
      if (size && size != row.size) {
        row.size = size;
        row.checksum.reset();
      }
    } catch (const std::exception&) {
      file_set_downloader_log().error("{}:Failed to update file size", job_id);
    }
  }
  // 6. The record.
  if (row.exported) {
    // There is no cloud record to update, so a kept checksum failure is raised right here.
    if (kept) std::rethrow_exception(kept);
    return std::nullopt;
  }
  json update = {{"size", row.size ? json(*row.size) : json()},
                 {"file_date_modified", utils::isoformat(row.modification_date)},
                 {"status", status}};
  // Sent only when known, so an absent value does not wipe a checksum the cloud may hold.
  if (row.checksum) update["checksum"] = *row.checksum;
  json updated = api.update_file(asset_id, utils::any_text_field(*record, "id"), nullptr, update);
  // With an empty reply the earlier record serves as the base. The fields just sent are then laid
  // over it, so the returned record has the new size, date and status either way.
  if (!updated.is_object() || updated.empty()) updated = *record;
  for (const auto& [k, v] : update.items()) updated[k] = v;
  // The row follows the cloud record, which may be an older one found by path and belong to a
  // different set than the row named. Set, format, asset and version keep the row's value when the
  // record has none.
  row.local_file_id = uuid_of(updated, "id");
  row.local_file_set_id = uuid_of(updated, "file_set_id") ? uuid_of(updated, "file_set_id") : row.local_file_set_id;
  if (uuid_of(updated, "format_id")) row.format_id = uuid_of(updated, "format_id");
  if (uuid_of(updated, "asset_id")) row.asset_id = uuid_of(updated, "asset_id");
  if (uuid_of(updated, "version_id")) row.version_id = uuid_of(updated, "version_id");
  // 7. Checksum.
  if (!row.checksum && agent.config->enable_checksum_calculation && !kept) {
    // Reached when the source gave no checksum or a size conflict removed it. A file that failed
    // its checksum validation is left out.
    row.ingest_priority = 7;
    db_files.atomic_save(row);
    agent::schedule_checksum_calculation_if_enabled(agent, {row});
  }
  if (kept) std::rethrow_exception(kept);
  return updated;
}

// Removes what the local databases know about paths that are about to be downloaded again. It does
// not touch files on disk or cloud records.
void FileSetDownloaderAgent::cleanup_filemodels_before_download(
    const json& files_to_download, const std::string& download_folder,
    const std::map<std::string, std::string>& file_to_output_filename_map) {
  const std::string directory_path = relative_folder(download_folder, agent.mount_point);
  for (const auto& f : files_to_download) {
    auto it = file_to_output_filename_map.find(utils::any_text_field(f, "id"));
    const std::string name = it != file_to_output_filename_map.end() ? it->second : utils::any_text_field(f, "name");
    file_set_downloader_log().info("{}: deleting from file and missing file models before download",
               join_relative_path(directory_path, name));
    // Restricted to the file type, so a row of another type with the same folder and name
    // survives. Only the table name is formatted into the statement; the path values are bound, so
    // quotes in file names do no harm.
    db_files.execute(fmt::format("DELETE FROM \"{}\" WHERE \"directory_path\" = ? AND \"filename\" = ? AND "
                                 "\"file_type\" = ?",
                                 FileModel::table().name),
                     directory_path, name, std::string(FILE_TYPE_FILE));
    db_files_cache.execute(fmt::format("DELETE FROM \"{}\" WHERE \"directory_path\" = ? AND \"filename\" = ?",
                                       MissingFileCacheModel::table().name),
                           directory_path, name);
  }
}

// Copies the files just downloaded into the other archived sets of the same format on this
// storage, from the local disk rather than from the remote storage. Sets are filtered first,
// because the job's total depends on how many qualify. A set that is locked or occupied is skipped
// and the others go on.
void FileSetDownloaderAgent::restore_downloaded_files(const json& downloaded_files,
                                                      const std::optional<std::string>& version_id,
                                                      FileSetTransfer& file_set_transfer, const json& transfer) {
  TarnelAPI& api = *agent.API;
  const std::string job_id = utils::any_text_field(transfer, "job_id");
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  const std::string format_id = utils::any_text_field(transfer, "format_id");
  const std::string transfer_id = utils::any_text_field(transfer, "id");
  const std::vector<std::string> access = access_directories();
  std::string own_set;
  // The set just restored is the copy source and must not be a target as well. Its id is read from
  // the first record.
  if (!downloaded_files.empty()) own_set = utils::any_text_field(downloaded_files[0], "file_set_id");
  json sets = api.get_file_sets_by_format_and_storage(asset_id, format_id, agent.local_storage_id, 100,
                                                      {{"skip_archived", false}});
  if (sets.is_object() && sets.contains("objects")) sets = sets["objects"];
  std::vector<json> qualifying;
  for (const auto& set : sets.is_array() ? sets : json::array()) {
    if (utils::any_text_field(set, "status") != "ARCHIVED" || utils::any_text_field(set, "id") == own_set) continue;
    // One unsuitable path rules out the whole set, so that it is not restored with some of its
    // files left out.
    bool ok = true;
    for (const auto& d : downloaded_files) {
      std::string path;
      try {
        path = utils::get_absolute_path(agent.mount_point, utils::any_text_field(set, "base_dir"),
                                        utils::any_text_field(d, "name"));
      } catch (const ForbiddenPath&) {
        ok = false;
        break;
      }
      // The forbidden-folder rule of every destination: "<dir>*" covers the
      // folder and all below it, "<dir>" that folder alone.
      if (utils::inside_forbidden_directory(path, agent.forbidden_dirs)) {
        file_set_downloader_log().error("Restore to destination is not allowed {}.Belongs to forbidden dirs: {}", path,
                    fmt::join(agent.forbidden_dirs, ", "));
        ok = false;
        break;
      }
      // The forbidden list is passed empty because it was tested just above; this call checks only
      // the access folders.
      if (remote_storage::RemoteStorage::file_path_forbidden(path, {}, access)) {
        file_set_downloader_log().error("Restore to destination is not allowed {}.Outside access scope: {}", path, fmt::join(access, ", "));
        ok = false;
        break;
      }
    }
    if (ok) qualifying.push_back(set);
  }
  long long total = 0;
  for (const auto& d : downloaded_files) total += d.value("size", 0LL);
  // The finished download counts as the first share of the work. With 300 bytes downloaded and two
  // qualifying sets, the job starts at 300 of 900, and each set copied adds 300.
  long long processed = total;
  try {
    api.retry_500().update_tarnel_job(job_id, {{"progress_processed", processed},
                                              {"progress_total", total * static_cast<long long>(1 + qualifying.size())}});
  } catch (const std::exception& e) {
    file_set_downloader_log().error("{}:failed to update job: {}", job_id, e.what());
  }
  for (const auto& set : qualifying) {
    const std::string base_dir = utils::any_text_field(set, "base_dir");
    const std::string folder = utils::get_absolute_path(agent.mount_point, base_dir);
    json names = json::array();
    for (const auto& d : downloaded_files) names.push_back({{"name", utils::any_text_field(d, "name")}});
    // If another transfer holds these paths, the set is passed over and not marked active.
    if (!acquire_file_set_files_group_lock(folder, names, transfer_id.empty() ? TRANSFER_WITHOUT_ID : transfer_id))
      continue;
    try {
      file_set_transfer.check_for_local_file_conflict_bulk(folder, names, false);
    } catch (const FilePathExist& e) {
      file_set_downloader_log().error("{}:Failed to restore files: {}", job_id, e.what());
      // Only the message is set, not the status: the main restore has succeeded, and the step
      // merely notes that this set was left out.
      file_set_transfer.update_job_step(
          job_id, utils::any_text_field(transfer.value("job_steps", json::object()), "transfer_file"),
          {{"error_message", fmt::format("Failed to restore all files: {}", e.what())}});
      for (const auto& n : names) release_download_destination_lock(folder, utils::any_text_field(n, "name"));
      continue;
    }
    for (const auto& d : downloaded_files) {
      const std::string name = utils::any_text_field(d, "name");
      // The record's own folder and name lead to the file that was downloaded moments ago.
      const std::string source =
          utils::get_absolute_path(agent.mount_point, utils::any_text_field(d, "directory_path"), name);
      const tarnel::FileVersion version = tarnel::parse_file_version(name, agent.asset_versions_suffix);
      try {
        file_set_transfer.transferring_single_file(
            name, std::nullopt, base_dir, FILE_TYPE_FILE,
            [&](FileModel& row) {
              row.growing = false;
              row.size = d.value("size", 0LL);
              if (!utils::any_text_field(d, "checksum").empty()) row.checksum = utils::any_text_field(d, "checksum");
              // The copy belongs to the target set, not to the one it was copied from;
              // download_file_set_file passes this id on to the cloud record it creates.
              row.local_file_set_id = uuid_of(set, "id");
              row.asset_id = Uuid::parse(asset_id);
              row.format_id = Uuid::parse(format_id);
              if (set.contains("component_ids")) row.component_ids = set["component_ids"].dump();
              row.exported = false;
              row.name_root = version.name_root;
              row.file_extension = version.extension;
              row.version_number = version.version_number;
              if (version_id) row.version_id = Uuid::parse(*version_id);
            },
            [&](FileModel& row) {
              // The empty object switches off the remote presence check, and the callback supplies
              // the bytes by a local copy. Record handling is otherwise the same as for a
              // download.
              download_file_set_file(json::object(), row, job_id,
                                     [&](FileModel&) { copy_local_file(source, folder, name); });
            });
        // Counted only after the copy and its record are done. A failed progress report does not
        // undo the copy; the next one sends the full running sum, so it catches up.
        processed += d.value("size", 0LL);
        file_set_downloader_log().info("{}:Restored {} bytes", job_id, d.value("size", 0LL));
        try {
          api.update_tarnel_job(job_id, {{"progress_processed", processed}});
        } catch (const APIException& e) {
          file_set_downloader_log().error("{}:Failed to update job progress: {}", job_id, e.what());
        }
      } catch (const IntegrityError&) {
        // A row already exists for this path. That file is left alone and the loop moves on,
        // whereas any other exception ends the restore.
        file_set_downloader_log().info("Found file at path: {}", join_relative_path(base_dir, name));
      } catch (...) {
        release_download_destination_lock(folder, name);
        throw;
      }
      release_download_destination_lock(folder, name);
    }
    // Last, so the set stays ARCHIVED while its files are still being copied, and remains so if a
    // copy fails.
    tarnel::mark_file_set_active(api, set);
  }
}

}  // namespace tsg::transfers
