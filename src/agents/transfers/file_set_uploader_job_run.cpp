// One upload job of the uploader agent, the check that a RED clip is whole
// before it is sent, and the remote file set of sibling files.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "agents/agent.h"
#include "agents/scanner/ignore_patterns.h"
#include "agents/transfers/archive.h"
#include "agents/transfers/failures.h"
#include "agents/transfers/file_set_uploader.h"
#include "agents/transfers/file_set_uploader_internal.h"
#include "agents/transfers/local_export.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "media/metadata_readers.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::transfers {

using nlohmann::json;
using uploader_detail::flag_of;

namespace {

// The key under which the record's "job_steps" holds the id of the step that this job reports.
inline const char* const UPLOAD_JOB_STEP_TRANSFER_FILE = "transfer_file";
inline const char* const UPLOAD_JOB_STEP_LABEL = "Transfer files";

// A key the job cannot run without: absent or empty fails the job naming it.
std::string upload_run_required(const json& record, const char* key) {
  std::string value = utils::any_text_field(record, key);
  if (value.empty()) throw TransferError(fmt::format("Transfer record lacks the required key '{}'", key));
  return value;
}

bool upload_run_is_object_storage(const std::string& method) {
  // These methods take the cloud storage road and must also be listed in upload_methods_available.
  // "FILE" means another gateway, and a remote destination with any other method fails the job.
  return method == "AZURE" || method == "S3" || method == "GCS" || method == "B2";
}

// Python's set notation of names: {'a', 'b'} (sorted, so that logs and
// messages are stable).
std::string upload_run_set_text(const std::set<std::string>& names) {
  std::string out = "{";
  bool first = true;
  for (const auto& name : names) {
    if (!first) out += ", ";
    first = false;
    out += "'" + name + "'";
  }
  return out + "}";
}

// The root of a RED clip part named root + "_" + three digits + ".r3d" (any
// case), or absent for any other name.
std::optional<std::string> upload_run_red_root(const std::string& name) {
  // Built once and shared by the parallel jobs; C++ makes the first initialisation of a local
  // static thread-safe. The greedy group reaches to the last underscore that fits:
  // "clip_001_002.R3D" gives "clip_001", while "clip_12.r3d" gives nothing because it has only two
  // digits.
  static const std::regex pattern("^(.*)_[0-9]{3}\\.[rR]3[dD]$");
  std::smatch match;
  if (!std::regex_match(name, match, pattern)) return std::nullopt;
  return match[1].str();
}

}  // namespace

// ---- one job --------------------------------------------------------------------

void FileSetUploaderAgent::upload_file_set(const std::string& job_id, const std::string& file_set_id, json& transfer,
                                           const std::shared_ptr<std::mutex>& thread_lock) {
  // The wrapper deals with whatever run_upload_job throws, so the code below fails a job simply by
  // throwing. Capturing thread_lock by reference is fine because the wrapper is called before this
  // function returns.
  auto wrapped = fail_transfer_from_job_on_exception(
      [this, &thread_lock](agent::Agent&, const std::string& job, const std::string& set, json& record) {
        run_upload_job(job, set, record, thread_lock);
      });
  wrapped(agent, job_id, file_set_id, transfer);
}

void FileSetUploaderAgent::run_upload_job(const std::string& job_id, const std::string& file_set_id, json& transfer,
                                          const std::shared_ptr<std::mutex>& thread_lock) {
  TarnelAPI& api = *agent.API;
  TarnelAPI& retrying = api.retry_errors();
  file_set_uploader_log().info("{}:Start upload job.", job_id);
  tarnel::update_job(retrying, job_id, {{"status", "STARTED"}});

  // The ids needed on every road are read first, so a record lacking one fails before anything is
  // copied or marked.
  const std::string transfer_id = upload_run_required(transfer, "id");
  const std::string asset_id = upload_run_required(transfer, "asset_id");
  const std::string destination_storage_id = upload_run_required(transfer, "destination_storage_id");
  const std::string destination_file_set_name = utils::any_text_field(transfer, "destination_file_set_name");
  // An absent or empty type counts as GENERAL; only ARCHIVE adds steps of its own, before and
  // after the upload.
  const std::string transfer_type = utils::any_text_field(transfer, "transfer_type").empty()
                                        ? "GENERAL"
                                        : utils::any_text_field(transfer, "transfer_type");
  const bool elevated = flag_of(transfer, "elevated");

  auto source_file_set = tarnel::get_file_set(api, asset_id, file_set_id);
  if (!source_file_set)
    throw TransferError(fmt::format("Source file set<{}> not found in asset<{}>!", file_set_id, asset_id));

  // Must come before the ARCHIVING marks below: a clip that is still being ingested then fails the
  // job with the asset's archive status untouched.
  validate_red_sequence_ready_for_upload(transfer);

  if (transfer_type == "ARCHIVE") {
    // Checked before the status is written, so that a set already archived is not put back to
    // ARCHIVING. The job ends as skipped, not failed.
    if (utils::any_text_field(*source_file_set, "status") == constants::FILE_SET_STATUS_ARCHIVED) {
      file_set_uploader_log().warning("{}:Origin file set already marked ARCHIVED!", job_id);
      tarnel::update_tarnel_job_to_skipped(retrying, job_id,
                                           {{"error_message", "Source file already marked as archived"}});
      return;
    }
    // The archive's finishing needs it: refused before anything changes.
    if (!transfer.contains("asset_paths")) throw TransferError("Transfer record lacks the required key 'asset_paths'");
    json archiving = {{"archive_status", constants::ARCHIVE_STATUS_ARCHIVING}};
    // The format id is checked while the arguments are built, so a record without it throws before
    // either status is changed.
    api.update_format(asset_id, upload_run_required(transfer, "format_id"), archiving);
    api.update_asset(asset_id, {{"archive_status", constants::ARCHIVE_STATUS_ARCHIVING}});
  }

  // A record without steps, or without this one, leaves the id empty, and set_step then does
  // nothing; the job itself is still reported.
  const json steps = transfer.value("job_steps", json());
  const std::string step_id = steps.is_object() ? utils::any_text_field(steps, UPLOAD_JOB_STEP_TRANSFER_FILE) : "";
  auto set_step = [&](const std::string& status, const std::string& message) {
    if (step_id.empty()) return;
    retrying.update_tarnel_job_step(job_id, step_id,
                                    {{"status", status}, {"label", UPLOAD_JOB_STEP_LABEL}, {"message", message}});
  };
  // True, also when the key is absent, means the asset gets a remote file set; false means a plain
  // export that registers none.
  const bool add_file_set = flag_of(transfer, "add_file_set", true);

  bool handed_over = false;  // to another gateway, which then reports the job
  // The destination is this gateway's own storage. Only an export makes sense here, so a request
  // to add a file set is refused; a record without the key is refused too, as the default is true.
  if (uploader_detail::same_id(destination_storage_id, agent.local_storage_id)) {
    if (add_file_set) throw TransferError("Invalid request!");
    FileSetTransferSettings settings;
    settings.mount_point = agent.mount_point;
    settings.forbidden_dirs = agent.forbidden_dirs;
    // The full list of scan directories is preferred, with the agent's own list as the fallback
    // when it is empty. The archive handler below is given the same choice.
    settings.scan_directories =
        agent.all_scan_directories.empty() ? agent._scan_directories : agent.all_scan_directories;
    settings.allow_access_outside_scan_directories = agent.allow_access_outside_scan_directories;
    settings.local_storage_id = agent.local_storage_id;
    settings.transferring_agent_name = "file_set_uploader";
    settings.remove_folder_name_start_spaces = agent.config->remove_folder_name_start_spaces_on_download;
    settings.remove_folder_name_end_spaces = agent.config->remove_folder_name_end_spaces_on_download;
    FileSetExportLocal local(api, settings, transfer, thread_lock);
    local.export_file_set();
  } else {
    json destination;
    // Only a 404 is turned into a message naming the storage. Other API errors keep their type and
    // go on to the wrapper.
    try {
      destination = api.get_storage(destination_storage_id);
    } catch (const APIException& e) {
      if (e.status_code != 404) throw;
      throw TransferError(fmt::format("Destination storage<{}> not found!", destination_storage_id));
    }
    const std::string method = utils::any_text_field(destination, "method");
    const bool to_gateway = method == "FILE";
    // Refused before the step is set to IN_PROGRESS and before any file is sent.
    if (upload_run_is_object_storage(method) &&
        std::find(upload_methods_available.begin(), upload_methods_available.end(), method) ==
            upload_methods_available.end())
      throw TransferError(fmt::format("Uploads to {} storages are not available yet", method));

    set_step("IN_PROGRESS", "Uploading files");

    // The export road ends in this block: it takes no remote set lock, writes no history entry and
    // deletes no cleanup rows.
    if (!add_file_set) {
      if (upload_run_is_object_storage(method)) {
        export_file_set__cloud_storage(transfer, job_id);
      } else if (to_gateway) {
        export_file_set__file_storage(transfer);
      } else {
        // No export road for this method: nothing was copied, so the job
        // fails rather than reporting an export that did not happen.
        file_set_uploader_log().warning("{}:Destination storage method {} is not supported for export of {}",
                                        job_id, method, destination_file_set_name);
        throw TransferError(fmt::format("Destination storage method not supported: {}", method));
      }
      // Reached only if the export did not throw. For another gateway the finish call after this
      // is skipped by the `||`, and the step is closed at once; otherwise the step is closed only
      // if the job really changed to finished.
      acknowledge_transfer(transfer_id, elevated);
      // The destination gateway ends an export it downloads.
      if (to_gateway || tarnel::update_tarnel_job_to_finished(retrying, job_id)) set_step("DONE", "");
      return;
    }

    // Declared outside the locked block because the id is needed after the lock is released, for
    // the archive work.
    std::optional<std::string> remote_file_set_id;
    {
      // The lock covers reading the format's file sets, the upload that decides from that list,
      // and the history entry. Moving the listing out of the block would let the upload act on a
      // list that a job holding the lock has since made outdated.
      RemoteFileSetLockGuard guard(remote_file_set_lock, remote_file_set_lock_timeout);
      file_set_uploader_log().info("{}:{}:Remote file set lock acquired:{}", job_id, transfer_id,
                                   guard.acquired ? "True" : "False");
      const json file_sets =
          retrying.get_file_sets_sources_for_format(asset_id, upload_run_required(transfer, "format_id"));
      const json original_files = retrying.get_files_for_file_set(asset_id, file_set_id);
      if (upload_run_is_object_storage(method)) {
        remote_file_set_id = upload_file_set__cloud_storage(transfer, file_sets, original_files, destination);
      } else if (to_gateway) {
        remote_file_set_id = upload_file_set__file_storage(transfer, file_sets, original_files, destination);
        // Handed over only if a set id came back. Without one the job remains this gateway's,
        // which is why the failure below may be reported unconditionally.
        handed_over = remote_file_set_id.has_value();
      } else {
        file_set_uploader_log().warning("{}:Destination storage method {} is not supported for {}", job_id, method,
                                        destination_file_set_name);
        throw TransferError(fmt::format("Destination storage method not supported: {}", method));
      }
      // The history entry needs some name for the source, so a storage without a name is shown by
      // its id.
      const std::string own_name = utils::any_text_field(agent.storage_data, "name").empty()
                                       ? agent.local_storage_id
                                       : utils::any_text_field(agent.storage_data, "name");
      // Once handed over, the job is the destination gateway's to report.
      const std::string history_job_id = handed_over ? std::string() : job_id;
      tarnel::create_transfer_asset_history_entry(api, destination_file_set_name, asset_id, history_job_id,
                                                  transfer_type == "GENERAL" ? "TRANSFER" : transfer_type, own_name,
                                                  utils::any_text_field(destination, "name"));
    }

    // The remote set stays now, whatever follows.
    delete_remote_file_set_deletion(transfer_id);

    // Reported directly instead of thrown, so the function returns normally and the wrapper has no
    // exception to handle.
    if (!remote_file_set_id) {
      const std::string text = "no file set found or created for destination file" + destination_file_set_name;
      tarnel::update_job_to_failed(retrying, job_id, text);
      set_step("FAILED", text);
      return;
    }
    if (transfer_type == "ARCHIVE") {
      // The originals are dealt with only now that a remote set id exists. This handler takes
      // ArchiveTransferHandlerError alone; other exceptions go to the wrapper.
      try {
        ArchiveTransferHandler handler(
            api, transfer, *remote_file_set_id, agent.local_storage_id, agent.mount_point,
            agent.allow_access_outside_scan_directories,
            agent.all_scan_directories.empty() ? agent._scan_directories : agent.all_scan_directories,
            *agent::patterns_of(agent.scan_ignore_patterns.compiled, agent.scan_ignore_patterns.entries));
        handler.finish_archive_job();
      } catch (const ArchiveTransferHandlerError& e) {
        file_set_uploader_log().error("{}:{}", transfer_id, e.what());
        // The upload itself is done, so the transfer is acknowledged even though the archive step
        // failed; only the job is marked failed.
        acknowledge_transfer(transfer_id, elevated);
        // A job handed to another gateway is that gateway's to report.
        if (!handed_over) {
          tarnel::update_job_to_failed(retrying, job_id, e.what());
          set_step("FAILED", e.what());
        }
        return;
      }
    }
  }

  // The local export and the upload to a remote storage meet here, both complete. The transfer is
  // acknowledged first, then the job is closed.
  acknowledge_transfer(transfer_id, elevated);
  if (handed_over) return;
  // The step follows the job: if the job could not be moved to finished, for whatever reason the
  // call reports, the step is not shown as done.
  if (tarnel::update_tarnel_job_to_finished(retrying, job_id)) set_step("DONE", "");
}

// ---- RED sequences ----------------------------------------------------------------

void FileSetUploaderAgent::validate_red_sequence_ready_for_upload(const json& transfer) {
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  const std::string file_set_id = utils::any_text_field(transfer, "original_file_set_id");
  const std::string job_id = utils::any_text_field(transfer, "job_id");
  const json files = agent.API->retry_errors().get_files_for_file_set(asset_id, file_set_id);
  // An empty listing gives nothing to compare; it is logged and does not fail the job here.
  if (!files.is_array() || files.empty()) {
    file_set_uploader_log().warning("{}:No files found for the file set<{}>", job_id, file_set_id);
    return;
  }
  // Being a set, it folds the parts of one clip into one entry: "A_001.R3D" and "a_002.r3d" in the
  // same directory both give ("a", directory). The same parts in two directories give two entries,
  // which is refused below.
  std::set<std::pair<std::string, std::string>> clips;  // (root in lower case, directory_path)
  std::set<std::string> source_names;
  for (const auto& file : files) {
    const std::string name = utils::any_text_field(file, "name");
    source_names.insert(name);
    if (!utils::has_red_extension(name)) continue;
    if (auto root = upload_run_red_root(name))
      clips.emplace(utils::lower(*root), utils::any_text_field(file, "directory_path"));
  }
  if (clips.empty()) return;
  if (clips.size() > 1) throw TransferError("Bad red sequence, please try to re-ingest the asset");
  const auto& [root, directory_path] = *clips.begin();
  const std::string folder = utils::get_absolute_path(agent.mount_point, directory_path);

  std::set<std::string> sequence;
  // With an error code the constructor does not throw for a missing or unreadable folder, so the
  // failure can be raised as a TransferError that names it.
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) throw TransferError("No such file or directory: " + folder);
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!utils::has_red_extension(name)) continue;
    auto entry_root = upload_run_red_root(name);
    // Other clips may share the folder, so only parts with this root count. Both roots are in
    // lower case for the test, while the name is kept as it is on disk for the comparison with the
    // listed names.
    if (entry_root && utils::lower(*entry_root) == root) sequence.insert(name);
  }
  file_set_uploader_log().info("{}:RED sequence: {}", folder, upload_run_set_text(sequence));
  if (sequence == source_names) return;
  // Example: with _001, _002 and _003 on disk and _001 and _002 listed, not_ingested holds _003
  // and the job fails as waiting. With the two sides swapped, missing_on_disk holds _003 and the
  // job goes on. std::set_difference needs sorted input, which std::set provides.
  std::set<std::string> not_ingested, missing_on_disk;
  std::set_difference(sequence.begin(), sequence.end(), source_names.begin(), source_names.end(),
                      std::inserter(not_ingested, not_ingested.end()));
  if (!not_ingested.empty())
    throw TransferError("Red sequence ingest in progress. Waiting for " + upload_run_set_text(not_ingested));
  std::set_difference(source_names.begin(), source_names.end(), sequence.begin(), sequence.end(),
                      std::inserter(missing_on_disk, missing_on_disk.end()));
  // Only a warning: nothing is thrown for these names, so the upload continues after it.
  file_set_uploader_log().warning("Red sequence files missing: {}", upload_run_set_text(missing_on_disk));
}

// ---- the remote file set of sibling files -----------------------------------------

std::optional<std::string> get_existing_remote_file_set_id(const FileModel& file_model, TarnelAPI& tarnel_api) {
  // Without a local file set there are no siblings to ask, and the answer is the same as when none
  // of them has a usable remote set.
  if (!file_model.local_file_set_id) return std::nullopt;
  // Looks for other files of the same local set that already know a remote set, lowest id first
  // and at most 100 of them. The file itself is excluded.
  auto siblings = db_files.select<FileModel>(
      "WHERE \"local_file_set_id\" = ? AND \"remote_file_set_id\" IS NOT NULL AND \"id\" != ? ORDER BY \"id\" "
      "LIMIT 100",
      file_model.local_file_set_id->hex(), file_model.id);
  for (auto& sibling : siblings) {
    const std::string remote_id = sibling.remote_file_set_id->str();
    file_set_uploader_log().info("{}:{}:Found another file from same local file set", file_model.id, sibling.id);
    // The sibling's own asset is preferred; the asked file's asset stands in when the sibling has
    // none.
    const std::string asset_id = sibling.asset_id ? sibling.asset_id->str()
                                                  : (file_model.asset_id ? file_model.asset_id->str() : "");
    json remote;
    try {
      // The stored id is not taken at its word: the cloud must still know the set before it is
      // reused.
      remote = tarnel_api.get_file_set(asset_id, remote_id);
    } catch (const APIException& e) {
      if (e.status_code != 404) throw;
      // The set is gone, so the link is cleared and saved. The query asks for non-null links, so
      // later lookups no longer spend a request on this row.
      sibling.remote_file_set_id.reset();
      db_files.atomic_save(sibling);
      continue;
    }
    const std::string id = utils::any_text_field(remote, "id");
    if (!id.empty()) return id;
    // An answer without an id names no set: the next sibling is tried.
    file_set_uploader_log().warning("{}:{}:Bad response:{}", file_model.id, sibling.id, remote.dump());
  }
  return std::nullopt;
}

}  // namespace tsg::transfers
