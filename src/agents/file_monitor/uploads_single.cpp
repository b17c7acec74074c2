// One automatic upload of a closed original (upload_single_closed_file): the
// skip decisions, the remote record it goes into, the bytes under a change
// guard, and the ends of an upload (skipped, failed, re-queued with a
// growing delay, changed while sent, finished).
#include "agents/file_monitor/uploads.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/file_monitor/transfers.h"
#include "agents/helpers.h"
#include "agents/records.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/storage_errors.h"
#include "storage/remote_file.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "agents/tasks/single_file_upload_tasks.h"
#include "core/files.h"
#include "platform/http.h"
#include "db/progress_recorder.h"
#include "core/text.h"
#include "core/json_fields.h"

#include <filesystem>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

// Both caps bound the exception text copied into a job message: the smaller one for failures of
// the skip decision, the larger one for the change check and for everything that goes wrong while
// sending.
constexpr std::size_t kFmSingleBeforeSendLimit = 2000;
constexpr std::size_t kFmSingleSendLimit = 10000;
const char* const kFmSingleExistsMessage = "File already exists on storage.";
const char* const kFmSingleCopyMessage = "Another cloud file copy discovered";
const char* const kFmSingleChangedMessage = "File changed in size";

bool fm_single_deleted(const json& record) { return utils::any_text_field(record, "status") == "DELETED"; }

// An empty object counts as absent just like null, so callers can hand over an answer without
// first checking which of the two they got.
bool fm_single_present(const json& record) { return record.is_object() && !record.empty(); }

// Whether the record, its file set or its format is in the recycle bin.
bool fm_single_in_recycle_bin(TarnelAPI& api, const json& record) {
  // The record's own status is tested first because it needs no request; the file set and the
  // format each cost one call.
  if (fm_single_deleted(record)) return true;
  const std::string asset_id = utils::any_text_field(record, "asset_id");
  const std::string file_set_id = utils::any_text_field(record, "file_set_id");
  try {
    if (!file_set_id.empty() && fm_single_deleted(api.get_file_set(asset_id, file_set_id, {404}))) return true;
  } catch (const APIException& e) {
    // A 404 that arrives as an exception is swallowed, so a file set that no longer exists does
    // not count as being in the bin and the format is still looked at. Other statuses reach the
    // caller, since the question could not be answered. The format below follows the same rule.
    if (tarnel::status_of(e) != 404) throw;
  }
  const std::string format_id = utils::any_text_field(record, "format_id");
  try {
    if (!format_id.empty() && fm_single_deleted(api.get_format(asset_id, format_id, {404}))) return true;
  } catch (const APIException& e) {
    if (tarnel::status_of(e) != 404) throw;
  }
  return false;
}

// The remote record with its signed upload URLs.
json fm_single_signed(TarnelAPI& api, const json& record) {
  // A record that already carries one of the URLs is used as it is, which saves a request;
  // otherwise it is read again by its own asset and file id.
  if (record.contains("upload_url") || record.contains("multipart_upload_url")) return record;
  return api.get_asset_file(utils::any_text_field(record, "asset_id"), utils::any_text_field(record, "id"), {},
                            "inline", true);
}

// The size of the object behind a signed GET URL; absent when unknown.
std::optional<long long> fm_single_object_size(const std::string& url) {
  if (url.empty()) return std::nullopt;
  // Network errors and headers that std::stoll cannot read both end in the empty result, so a
  // failed probe never stops the caller's clean-up.
  try {
    utils::HttpRequest r;
    r.url = url;
    // One byte is enough, because the answer to a range request names the full size:
    // "Content-Range: bytes 0-0/1234" gives 1234, the text after the last slash. A GET without the
    // range would pull the whole object.
    r.headers.emplace_back("Range", "bytes=0-0");
    r.timeout_seconds = 60;
    auto response = utils::perform(r);
    if (!response.ok()) return std::nullopt;
    if (auto range = response.header("Content-Range")) {
      auto slash = range->rfind('/');
      if (slash != std::string::npos && range->substr(slash + 1) != "*") return std::stoll(range->substr(slash + 1));
    }
    if (auto length = response.header("Content-Length")) return std::stoll(*length);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// Returns normally when the upload was skipped, finished or dropped because the file changed.
// Throws SkipFailedFileUploadError when it failed or was re-queued; conflicts, missing files and
// API errors that are not handled below pass through. The steps depend on their order: the early
// ones may return before a remote record exists, and everything from step 9 on relies on the
// record chosen in step 8.
void upload_single_closed_file(FileMonitorAgent& agent, TarnelAPI& api, FileUploadData& data,
                               const FileUploadCall& upload_call) {
  FileModel& file = data.file;
  const std::string path = file.full_path();
  const std::string relative = join_relative_path(file.directory_path, file.filename);
  const std::string asset_id = tarnel::id_text(file.asset_id);
  // Empty when the upload has no cloud job; the helpers below then leave the job calls out, and
  // the rest of the flow is the same.
  const std::string& job_id = data.transfer_job_id;
  const std::string absolute = get_mount_absolute_path(agent, file.directory_path, file.filename);
  utils::FileProgressRecorder journal(constants::FILE_MONITOR_RECORD_TYPE);
  auto journal_finish = [&] { journal.add_record(file, constants::FILE_MONITOR_FINISH_STATUS); };
  auto delete_row = [&] { transfers::delete_file_upload(&api, file); };
  auto job_update = [&](const std::string& status, const std::string& message) {
    if (job_id.empty()) return;
    // A failed status update is only logged, so the local clean-up that follows a skip still runs.
    try {
      transfers::update_job_status_task(api, file.directory_path, file.filename, false,
                                        {{"job_id", job_id}, {"status", status}, {"error_message", message}});
    } catch (const std::exception& e) {
      agent_file_monitor_log().error("{}:Job<{}> update failed: {}", path, job_id, e.what());
    }
  };
  auto job_failed = [&](const std::string& message) {
    if (!job_id.empty()) tarnel::update_job_to_failed(api, job_id, message);
  };

  // 1. Unique-id names.
  const bool add_uuid = should_add_uuid_to_remote_filename(agent, data.remote_storage_uuid_setting,
                                                           data.remote_storage_id);
  agent_file_monitor_log().info("{}:Add unique id to the filenames: {}", path, add_uuid);

  // 2. A job that ended meanwhile.
  if (!job_id.empty() && tarnel::job_already_completed(api, job_id)) {
    agent_file_monitor_log().info("{}:{}:Wrong job status. Cancel upload.", job_id, path);
    delete_row();
    // No remote copy came out of this upload, so the copy is finalized with an empty remote id.
    finalize_remote_file_copy(agent, file, "", api);
    journal_finish();
    return;
  }

  // 3. Another cloud copy is enough.
  if (agent.skip_upload_on_any_remote_copy_found && file.format_id) {
    json file_sets = api.retry_errors().get_file_sets_sources_for_format(asset_id, file.format_id->str(), 100);
    // With a checksum the copy is searched by content on this storage's terms; without one, the
    // original name and size have to do.
    json copy = file.checksum && !file.checksum->empty()
                    ? re_discover_remote_file_by_checksum(agent, file, file_sets, false, data.remote_storage_id,
                                                          data.remote_storage_method, true)
                    : re_discover_remote_file_by_original_name_and_size(agent, file, file_sets);
    if (fm_single_present(copy)) {
      agent_file_monitor_log().info("{}:Another cloud file copy discovered: {}", path,
                                    utils::any_text_field(copy, "id"));
      // The decision is saved in the file's own row before the upload row goes, so it outlives the
      // queue entry. The pattern and existing-file skips in step 7 keep the same order.
      file.skip_upload = true;
      db_files.atomic_save(file);
      job_update(constants::TARNEL_JOB_STATUS_SKIPPED, kFmSingleCopyMessage);
      delete_row();
      finalize_remote_file_copy(agent, file, utils::any_text_field(copy, "id"), api,
                                fm_single_in_recycle_bin(api, copy));
      journal_finish();
      return;
    }
  }

  // 4. The target named by the row.
  json target;
  if (!data.remote_file_id.empty()) {
    try {
      target = api.get_asset_file(asset_id, data.remote_file_id, {404}, "inline", true);
    } catch (const APIException& e) {
      // A target that is gone is no failure: it stays null, and step 8 then uses a record found by
      // the skip decision or makes a new one.
      if (tarnel::status_of(e) != 404) throw;
      agent_file_monitor_log().warning("{}:File re-upload: file<{}> does not exist!", path, data.remote_file_id);
    }
    if (fm_single_present(target) && fm_single_in_recycle_bin(api, target)) {
      agent_file_monitor_log().warning("{}:Target remote file<{}> is in the Recycle Bin", path, data.remote_file_id);
      target = nullptr;
    }
  }
  // From here on the target is either null or a filled object, which lets the later is_null and
  // is_object tests cover every case between them.
  if (!fm_single_present(target)) target = nullptr;

  // 5. The skip decision.
  const bool aggregated = should_aggregate_file(agent, absolute);
  std::optional<std::string> destination_name;
  // A known target fixes the name that the skip decision works with, instead of one derived from
  // the local file.
  if (target.is_object()) destination_name = utils::any_text_field(target, "name");
  bool skip = false;
  json found;
  try {
    auto [decision, record] = tarnel::skip_upload_for_already_uploaded_file(
        api, file, data.remote_storage_id, agent.remote_path.empty() ? std::nullopt : std::optional(agent.remote_path),
        data.remote_storage_method, !aggregated, add_uuid, agent.local_storage_id, std::nullopt, std::nullopt,
        destination_name);
    skip = decision;
    // A record can come back even when the decision is not to skip; step 8 then uploads into it
    // rather than creating another.
    if (record && fm_single_present(*record)) found = *record;
  } catch (const remote_storage::RemoteFileValidationError& e) {
    // A validation error ends the upload unless auto versioning is on and names carry no unique
    // id. In that one case the upload goes on under a new name, with skip still false and nothing
    // found.
    if (!(agent.enable_auto_versioning && !add_uuid)) {
      agent_file_monitor_log().error("Upload failed \"{}\". {}", path, e.what());
      delete_row();
      job_failed(fmt::format("Failed to upload file \"{}\": {}", relative, utils::cut(e.what(), kFmSingleBeforeSendLimit)));
      throw SkipFailedFileUploadError(e.what());
    }
    agent_file_monitor_log().warning("{}:Failed validation {}: {}", path, absolute, e.what());
    const std::filesystem::path name(file.filename);
    // The id goes before the last extension only: "clip.mov" becomes "clip_<uuid>.mov" and
    // "archive.tar.gz" becomes "archive.tar_<uuid>.gz". The name matters only if step 8 has to
    // create a record.
    destination_name = name.stem().string() + "_" + Uuid::generate_random().str() + name.extension().string();
  } catch (const remote_storage::RemoteStorageException& e) {
    agent_file_monitor_log().error("Upload failed \"{}\". {}", path, e.what());
    delete_row();
    job_failed(fmt::format("Failed to upload file \"{}\": {}", relative, utils::cut(e.what(), kFmSingleBeforeSendLimit)));
    throw SkipFailedFileUploadError(e.what());
  }

  // 6-7. Skipped uploads.
  std::optional<std::string> reason;
  // An existing copy takes precedence over the ignore patterns, and the patterns count only
  // without a target: a row that already names its remote record is not held back by them.
  if (skip)
    reason = kFmSingleExistsMessage;
  else if (target.is_null() && matches_upload_ignore_patterns(agent, &file))
    reason = UPLOAD_IGNORE_PATTERN_MESSAGE;
  const bool target_is_found = target.is_object() && found.is_object() &&
                               utils::any_text_field(target, "id") == utils::any_text_field(found, "id");
  // A reason alone is not enough when the row names a target. If the target is A and the copy
  // found is B, the upload still goes ahead, because A itself has not been shown to be there; it
  // is skipped only when both are the same record.
  if (reason && (target.is_null() || target_is_found)) {
    agent_file_monitor_log().info("{}:Do not upload. {}", path, *reason);
    file.skip_upload = true;
    db_files.atomic_save(file);
    job_update(constants::TARNEL_JOB_STATUS_SKIPPED, *reason);
    delete_row();
    if (found.is_object())
      finalize_remote_file_copy(agent, file, utils::any_text_field(found, "id"), api, fm_single_deleted(found));
    else
      finalize_remote_file_copy(agent, file, "", api);
    journal_finish();
    return;
  }

  // 8. The remote record to upload into.
  json record;
  std::string file_set_id;
  bool file_created = false;
  bool fileset_created = false;
  if (found.is_object() && target.is_object() && !target_is_found) {
    agent_file_monitor_log().warning("{}:Conflicting remote storage files. A: {}; B: {}", path,
                                     utils::any_text_field(found, "id"), utils::any_text_field(target, "id"));
    // When the two disagree, the record named by the row wins over the one found by search.
    record = target;
  } else if (found.is_object() || target.is_object()) {
    // At this point either just one of them exists or both have the same id, so the choice does
    // not change which record is filled.
    record = found.is_object() ? found : target;
    agent_file_monitor_log().info("{}:{}:{}:User remote file set for upload", path, utils::any_text_field(record, "id"),
                                  utils::any_text_field(record, "file_set_id"));
  }
  if (record.is_object()) {
    record = fm_single_signed(api, record);
    file_set_id = utils::any_text_field(record, "file_set_id");
  } else {
    // Held across look-up and creation, so that two uploads of this agent cannot both find no file
    // set and each make one. The clean-up of step 11 and the completion in step 14 take the same
    // lock.
    std::lock_guard<std::mutex> lock(agent.remote_file_set_lock);
    auto made = get_or_create_ingest_remote_file_set_with_file(agent, file, data.component_ids, data.remote_storage_id,
                                                               data.remote_storage_method, api, add_uuid,
                                                               destination_name);
    record = made.file_response;
    file_set_id = made.file_set_id;
    // These two flags say what this call made itself. The clean-up paths delete on the strength of
    // them, so they must stay false for a record that was there before.
    file_created = made.file_created;
    fileset_created = made.fileset_created;
  }
  const std::string remote_file_id = utils::any_text_field(record, "id");

  // 9. The row names its remote record from now on.
  agent_file_monitor_log().info("Start file upload \"{}\"", path);
  // Written before the bytes go, so a later attempt from this row comes back to the same record
  // through step 4 instead of making a second one.
  transfers::update_file_upload(file, {{"asset_id", asset_id},
                                       {"remote_storage_id", data.remote_storage_id},
                                       {"remote_file_id", remote_file_id},
                                       {"remote_file_set_id", file_set_id}});

  // 10. Already there as a whole.
  if (!add_uuid) {
    // An unknown size is passed as 0. The check is made only for plain names, where an object from
    // an earlier upload can sit under the same name.
    const bool present = remote_storage::object_already_present_on_remote_storage(
        api, utils::any_text_field(record, "url"), file.size.value_or(0), data.remote_storage_id,
        utils::any_text_field(record, "directory_path"), utils::any_text_field(record, "name"), false, 10, false);
    if (present) {
      agent_file_monitor_log().info("{}:Do not upload. {}", path, kFmSingleExistsMessage);
      // The record may still be open from an attempt that stopped early, so it is closed before
      // the job is reported as skipped.
      api.retry_500().update_file(asset_id, remote_file_id, {{"file_name", file.filename}}, {{"status", "CLOSED"}});
      job_update(constants::TARNEL_JOB_STATUS_SKIPPED, kFmSingleExistsMessage);
      delete_row();
      finalize_remote_file_copy(agent, file, remote_file_id, api);
      journal_finish();
      return;
    }
  }

  const bool compare_mtime = agent.config->enable_mtime_comparison;
  // The facts come from the file's row, not from a fresh look at the disk: they describe the file
  // as it was ingested, and both change checks measure against that.
  const utils::FileModelFacts facts{absolute, file.size, file.modification_date};
  auto repeat_ingest = [&] {
    journal_finish();
    agent_file_monitor_log().warning("{}:File might be growing. Repeat file ingest", path);
    // The true asks for a repeated ingest, which makes delete_file_from_db keep the file's
    // re-ingest count while its other local records go. The count would otherwise start anew each
    // time a growing file comes through here.
    delete_file_from_db(file.directory_path, file.filename, agent.mount_point, true, kFmSingleChangedMessage);
  };

  // 11. Changed before sending: nothing goes, what this upload made goes.
  try {
    utils::raise_exception_if_file_model_is_outdated(absolute, facts, compare_mtime);
  } catch (const FileModifiedException& e) {
    agent_file_monitor_log().warning("{}:File changed before auto-upload started: {}", path, e.what());
    {
      std::lock_guard<std::mutex> lock(agent.remote_file_set_lock);
      try {
        if (file_created) api.delete_asset_file(asset_id, remote_file_id);
        // The file set goes only if it is empty, since another upload may have put a file into it
        // in the meantime; asking for one file is enough to tell. The file has to be deleted first
        // or the set would not look empty.
        if (fileset_created && api.get_files_for_file_set(asset_id, file_set_id, 1).empty())
          api.delete_file_set(asset_id, file_set_id, true);
      } catch (const APIException& de) {
        agent_file_monitor_log().error("{}:failed to delete remote file {}", path, de.what());
      }
    }
    // The job is marked as failed and the upload row removed before repeat_ingest, because
    // delete_file_from_db schedules SKIPPED for the job of any upload row it still finds.
    job_failed(utils::cut(e.what(), kFmSingleSendLimit));
    delete_row();
    repeat_ingest();
    return;
  }

  // 12-13. The bytes.
  auto send_failed_text = [&](const std::string& what) {
    return fmt::format("Failed to upload file \"{}\": {}", relative, utils::cut(what, kFmSingleSendLimit));
  };
  auto requeue = [&](const std::string& what) {
    agent_file_monitor_log().error("Failed to upload file to the remote storage \"{}\". {}", path, what);
    // The returned delay is in seconds: 600 gives "Retry in 10 minutes." No delay means that no
    // further try was queued, so the row is removed.
    auto delay = transfers::queue_file_upload(file, data.remote_storage_id, remote_file_id, file_set_id,
                                              job_id.empty() ? std::nullopt : std::optional(job_id), std::nullopt, 0,
                                              &api);
    if (!delay) delete_row();
    if (!job_id.empty() && delay)
      job_failed(fmt::format("{} Retry in {:.0f} minutes.", send_failed_text(what), *delay / 60.0));
    // Every path through this helper throws. The handlers below that call it rely on this, as they
    // would otherwise run on into the completion of step 14.
    throw SkipFailedFileUploadError(what);
  };
  try {
    json credentials = record.contains("upload_credentials") && record["upload_credentials"].is_object()
                           ? record["upload_credentials"]
                           : json::object();
    // The message callback turns its text into a RemoteStorageException, which leads to the
    // re-queue handler below, whereas a FileModifiedException leads to the one that repeats the
    // ingest.
    utils::raise_exception_if_file_was_modified(
        absolute, compare_mtime,
        [&] {
          upload_call(api, utils::any_text_field(record, "name"), utils::any_text_field(record, "upload_url"),
                      credentials, record);
        },
        [](const std::string& message) { throw remote_storage::RemoteStorageException(message); });
    // The same test as in step 11, made again after sending, so that bytes from a file that no
    // longer matches its row are not completed as a good copy.
    utils::raise_exception_if_file_model_is_outdated(absolute, facts, compare_mtime);
  } catch (const remote_storage::RemoteStorageConflictException& e) {
    agent_file_monitor_log().error("Failed to upload file to the remote storage \"{}\". {}", path, e.what());
    // A conflict is final: the row goes, no retry is queued and the exception passes on unchanged.
    delete_row();
    journal_finish();
    job_failed(send_failed_text(e.what()));
    throw;
  } catch (const remote_storage::RemoteStorageException& e) {
    requeue(e.what());
  } catch (const MissingFileError&) {
    // Passed on with the row, the job and the journal untouched, so the caller decides what a
    // vanished file means.
    throw;
  } catch (const SkipFileError& e) {
    requeue(e.what());
  } catch (const utils::HttpError& e) {
    requeue(e.what());
  } catch (const FileModifiedException& e) {
    agent_file_monitor_log().warning("{}:File changed on upload to the remote storage: {}", path, e.what());
    job_failed(utils::cut(e.what(), kFmSingleSendLimit));
    delete_row();
    // The hook may be unset. Where it is set, the cached media info goes because it was read from
    // the earlier content.
    if (helper_seams().drop_mediainfo_cache)
      helper_seams().drop_mediainfo_cache(agent.mount_point, file.directory_path, file.filename);
    // Only when both the file and its set were made here can the whole set be deleted. In the
    // other cases something existed before this upload, so the record is kept and corrected
    // instead.
    if (file_created && fileset_created) {
      std::lock_guard<std::mutex> lock(agent.remote_file_set_lock);
      try {
        api.delete_file_set(asset_id, file_set_id, true);
      } catch (const APIException& de) {
        // A 404 means that the set is already gone, which is the wanted result, so it is not
        // logged.
        if (tarnel::status_of(de) != 404)
          agent_file_monitor_log().error("{}:failed to delete remote file {}", path, de.what());
      }
    } else {
      // The old checksum no longer describes what was sent, so it is cleared. The size is asked
      // from the storage, since the local file has moved on, and is left out if the storage gives
      // none.
      json fields = {{"checksum", ""}, {"status", "CLOSED"}};
      if (auto size = fm_single_object_size(utils::any_text_field(record, "url"))) fields["size"] = *size;
      if (auto mtime = e.stats_mtime()) fields["file_date_modified"] = *mtime;
      try {
        api.update_file(asset_id, remote_file_id, {{"file_name", file.filename}}, fields);
      } catch (const APIException&) {
        agent_file_monitor_log().error("{}:failed to update remote file size.", path);
      }
      if (fileset_created) {
        try {
          // The set was made here but its file was not, so the set stays and only its component
          // ids are emptied.
          api.update_file_set(asset_id, file_set_id, {{"component_ids", json::array()}});
        } catch (const APIException&) {
          agent_file_monitor_log().error("{}:failed to update remote file set.", path);
        }
      }
    }
    repeat_ingest();
    return;
  }

  // 14. Done: the copy is closed and its job finished (or a retry row holds
  // that) before the row goes, so a crash in between repeats the completion.
  agent_file_monitor_log().info("{}:Handle finished file upload \"{}\"", path, relative);
  {
    std::lock_guard<std::mutex> lock(agent.remote_file_set_lock);
    tasks::complete_single_file_upload_task(api, file, remote_file_id, file_set_id, job_id);
  }
  delete_row();
  finalize_remote_file_copy(agent, file, remote_file_id, api);
  journal_finish();
}

}  // namespace tsg::agent
