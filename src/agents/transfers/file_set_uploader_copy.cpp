// The uploader agent: the copy of a file set's files into a remote file set
// (cloud file records, conflicts with objects already there, uuid-suffixed
// names) and the upload of each file's bytes.
#include "agents/transfers/file_set_uploader.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "agents/agent.h"
#include "agents/helpers.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/file_set_uploader_internal.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/storage_errors.h"
#include "storage/job_handler.h"
#include "storage/remote_file.h"
#include "storage/remote_storage.h"
#include "storage/backends/s3.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "platform/http.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::transfers {

using nlohmann::json;
using uploader_detail::posix_join;
using uploader_detail::size_of;

namespace {

// A folder or name made safe for the storage method; "" for the root.
std::string file_set_uploader_safe_path(const std::string& path, const std::string& method) {
  // Both spellings of the root are caught before the path goes to get_safe_remote_file_path, and a
  // cleaned result of "." is mapped the same way below. Callers therefore see one value for the
  // storage root, the empty string, and never ".".
  if (path.empty() || path == ".") return "";
  std::string safe = remote_storage::get_safe_remote_file_path(path, method);
  return safe == "." ? "" : safe;
}

// Only the exact status DELETED makes a file not live. A record with some other status, such as
// OPEN or MISSING, counts as live and so keeps its set from being deleted.
bool file_set_uploader_is_live(const json& file) { return utils::any_text_field(file, "status") != "DELETED"; }

}  // namespace

// ---- clean-up of a set this job created ---------------------------------------

void FileSetUploaderAgent::delete_created_file_set_if_empty(const std::string& job_id, const std::string& asset_id,
                                                            const std::string& file_set_id,
                                                            const std::string& on_lock_timeout) {
  // The file listing and the deletion must happen under one hold of the lock. Otherwise another
  // upload job of this agent could match the set after the listing and register files in it just
  // before it is deleted. The guard releases the lock on every return below.
  RemoteFileSetLockGuard guard(remote_file_set_lock, remote_file_set_lock_timeout);
  if (!guard.acquired) {
    // `on_lock_timeout` is a format string, not a finished text: its first placeholder takes the
    // job id, its second the file set id. It is parsed at run time, so a caller that passes more
    // than two placeholders gets a format error thrown from here instead of a log line.
    file_set_uploader_log().error("{}", fmt::format(fmt::runtime(on_lock_timeout), job_id, file_set_id));
    return;
  }
  try {
    const json files = agent.API->get_files_for_file_set(asset_id, file_set_id);
    // One live file is enough to keep the set. If a job sent two of three files and failed on the
    // third, the two finished records are still live, so the loop returns at the first of them and
    // nothing is deleted.
    for (const auto& f : files)
      if (file_set_uploader_is_live(f)) {
        file_set_uploader_log().error("{}", fmt::format(fmt::runtime(on_lock_timeout), job_id, file_set_id));
        return;
      }
    agent.API->delete_file_set(asset_id, file_set_id);
    file_set_uploader_log().info("{}:{}:deleted empty remote file set", job_id, file_set_id);
  } catch (const APIException& e) {
    // A cloud error ends here as a log line because callers run this clean-up while handling
    // another exception. Letting it out would replace the error that made the job fail.
    file_set_uploader_log().error("{}:{}:failed to delete remote file set: {}", job_id, file_set_id, e.what());
  }
}

// ---- cleanup rows ----------------------------------------------------------------------

void FileSetUploaderAgent::queue_remote_file_set_deletion(const json& transfer, const json& file_response_json,
                                                          bool delete_source_file_set_after_download) {
  const std::string transfer_id = utils::any_text_field(transfer, "id");
  const std::string asset_id = utils::any_text_field(file_response_json, "asset_id");
  const std::string file_set_id = utils::any_text_field(file_response_json, "file_set_id");
  // A cleanup row needs all three ids as well as the flag. With the flag off, which is the default
  // of copy_file_set_to_remote_storage, this method does nothing for each file.
  if (transfer_id.empty() || !delete_source_file_set_after_download || asset_id.empty() || file_set_id.empty())
    return;
  // The ids arrive as text, while the row's fields hold parsed UUIDs. One id that does not parse
  // drops the whole row with a log entry; the upload itself goes on.
  auto t = Uuid::parse(transfer_id), a = Uuid::parse(asset_id), s = Uuid::parse(file_set_id);
  if (!t || !a || !s) {
    file_set_uploader_log().error("{}:{}:{}:ids are not UUIDs, no cleanup row", transfer_id, asset_id, file_set_id);
    return;
  }
  FileSetDeleteOnTransferFailureModel row;
  row.transfer_id = *t;
  row.asset_id = *a;
  row.file_set_id = *s;
  // The ids are saved before the file's bytes are sent, since the caller queues right after it has
  // the record. A transfer that breaks off during the upload therefore already has its row.
  db.atomic_save(row);
  file_set_uploader_log().info("{}:{}:{}:file set added to transfer's cleanup queue", transfer_id, asset_id,
                               file_set_id);
}

// ---- step 4 -----------------------------------------------------------------------------

std::string FileSetUploaderAgent::copy_file_set_to_remote_storage(
    const json& transfer, const std::string& job_id, const json& files, const json& remote_files,
    const std::optional<std::string>& remote_file_set_id, remote_storage::RemoteStorage& remote_storage,
    const std::string& remote_storage_id, const std::string& remote_storage_path,
    const std::string& remote_storage_method, const json& remote_storage_settings,
    bool delete_source_file_set_after_download) {
  TarnelAPI& api = *agent.API;
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  std::string source_set_id = utils::any_text_field(transfer, "original_file_set_id");
  // `original_file_set_id` wins when the transfer carries one; `file_set_id` is only the fallback.
  // The set read here supplies the defaults for folder, name, format and components further down.
  if (source_set_id.empty()) source_set_id = utils::any_text_field(transfer, "file_set_id");
  const json source_set = api.retry_errors().get_file_set(asset_id, source_set_id);

  // 4.1: place and name of the remote set.
  const std::string prefix = remote_storage_path == "." ? "" : remote_storage_path;
  const std::string destination_directory_path = utils::any_text_field(transfer, "destination_directory_path");
  // A destination folder in the transfer replaces the source set's `base_dir` but still lies below
  // the storage's own path: with prefix "media" and destination "out/a", the joined path is
  // "media/out/a" before it is made safe for the method.
  const std::string base_dir = file_set_uploader_safe_path(
      posix_join(prefix, destination_directory_path.empty() ? utils::any_text_field(source_set, "base_dir")
                                                            : destination_directory_path),
      remote_storage_method);
  const std::string set_name = utils::get_transfer_destination_file_name(
      utils::any_text_field(source_set, "name"), utils::nonempty_any_text_field(transfer, "destination_file_set_name"),
      std::nullopt);
  // Format and components follow one rule: the transfer's value first, then the source set's. The
  // resolved `format_id` is used again for every file record created below, so set and files
  // agree.
  std::string format_id = utils::any_text_field(transfer, "format_id");
  if (format_id.empty()) format_id = utils::any_text_field(source_set, "format_id");
  json component_ids = transfer.value("component_ids", source_set.value("component_ids", json::array()));

  // 4.2: the set, then the lock goes.
  std::string set_id;
  // `created` decides every later clean-up of the set: only a set made by this call may be deleted
  // after a failure. A set handed in through `remote_file_set_id` leaves it false and is never
  // removed here.
  bool created = false;
  if (!remote_file_set_id) {
    const json created_set = api.create_fileset(asset_id, component_ids, format_id, remote_storage_id, base_dir,
                                                set_name, utils::any_text_field(transfer, "transfer_type") == "ARCHIVE",
                                                agent.local_storage_id);
    set_id = utils::any_text_field(created_set, "id");
    created = true;
    file_set_uploader_log().info("Created new file set '{}' on remote storage '{}'", set_id, remote_storage_id);
  } else {
    set_id = *remote_file_set_id;
    file_set_uploader_log().info("Using already existing file set '{}' on remote storage '{}'", set_id,
                                 remote_storage_id);
  }
  // From here the set has an id that other jobs can find, so the search-and-create section is
  // over. Keeping the lock during the transfer would make the agent's other jobs wait for all the
  // bytes of this one. The failure paths below take the lock afresh through
  // delete_created_file_set_if_empty.
  remote_file_set_lock.release();

  // 4.3: the progress plan needs every file readable.
  json plan_files = json::array();
  // Filled in the order of `files`, one path per file. The main loop is reached only when no file
  // threw, so `local_paths[i]` belongs to `files[i]` there.
  std::vector<std::string> local_paths;
  try {
    for (const auto& f : files) {
      const std::string path = agent::get_mount_absolute_path(agent, utils::any_text_field(f, "directory_path"),
                                                              utils::any_text_field(f, "original_name"));
      // The result is dropped on purpose: the call is here for the exception it raises on a file
      // that cannot be read. As the whole list is checked first, an unreadable last file stops the
      // job before a file record is made or a byte is sent.
      utils::get_file_stats(path);
      local_paths.push_back(path);
      json entry = f;
      entry["full_path"] = path;
      plan_files.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    file_set_uploader_log().error("{}", job_id);
    file_set_uploader_log().error("Exception occured during file set upload of asset {}: {}", asset_id, e.what());
    // The loop above stopped at its first bad file, so the list is walked again from the start to
    // report each file that is gone, not just the first.
    for (const auto& f : files) {
      std::error_code ec;
      std::string path;
      // A path that cannot be resolved says nothing about whether the file exists, so that entry
      // is passed over rather than reported as missing.
      try {
        path = agent::get_mount_absolute_path(agent, utils::any_text_field(f, "directory_path"),
                                              utils::any_text_field(f, "original_name"));
      } catch (const std::exception&) {
        continue;
      }
      // The overload with an error code does not throw, so a file system error at this point
      // cannot take the place of the exception being handled.
      if (!std::filesystem::exists(path, ec)) handle_missing_local_file_on_requested_upload(f);
    }
    // No file record has been created by this job yet, so a set it made is normally still empty
    // and can go.
    if (created)
      delete_created_file_set_if_empty(job_id, asset_id, set_id,
                                       "{}:{}:Failed to cleanup remote file set on file not found error");
    throw;
  }
  // The plan is computed once for the whole set, because progress is counted over all files. Entry
  // i describes file i and is passed to do_upload as `job_kwargs`.
  const std::vector<json> plan = remote_storage::TarnelJobHandler::prepare_file_set_upload(plan_files, remote_storage);
  const std::map<std::string, std::string> output_names =
      utils::get_file_to_output_filename_map(files, utils::nonempty_any_text_field(transfer, "destination_filename"));
  // `add_uuid_to_filenames` counts as on when the storage settings do not mention it. The decision
  // holds for all files of this call.
  const bool uuid_suffixes = agent::should_add_uuid_to_remote_filename(
      agent, uploader_detail::flag_of(remote_storage_settings, "add_uuid_to_filenames", true), remote_storage_id);

  std::vector<std::string> skipped_texts;
  for (size_t i = 0; i < files.size(); ++i) {
    const json& file = files[i];
    const std::string& source_path = local_paths[i];
    // A file without a known size is compared as 0 bytes in the presence checks. The cloud record
    // created below gets the optional size instead, so an unknown size is not registered as 0.
    const long long size = size_of(file).value_or(0);
    // The map is keyed by file id, so two source files that share a name in different folders keep
    // separate output names. A file without an entry keeps its original name.
    auto named = output_names.find(utils::any_text_field(file, "id"));
    const std::string output_name =
        named != output_names.end() ? named->second : utils::any_text_field(file, "original_name");

    // 4.4: the remote place; 4.4.1: a reused record, or a free place.
    json record;
    bool record_created = false;
    std::string remote_folder, safe_name, remote_name;
    // Everything in this block runs before a record is created for the file, so its handler has at
    // most the set to clean up, not a record.
    try {
      safe_name = file_set_uploader_safe_path(output_name, remote_storage_method);
      remote_folder = file_set_uploader_safe_path(
          posix_join(prefix, destination_directory_path.empty() ? utils::any_text_field(file, "directory_path")
                                                                : destination_directory_path),
          remote_storage_method);
      // `safe_name` stays without the random id because it becomes the record's `original_name`;
      // only `remote_name` is padded. Swapping the two would keep a later upload of the set from
      // matching it.
      remote_name = uuid_suffixes ? utils::pad_name_with_random_id(safe_name) : safe_name;
      const json* reused = nullptr;
      // There is no break, so with several records of the same original name the last one is used.
      for (const auto& r : remote_files)
        if (utils::any_text_field(r, "original_name") == utils::any_text_field(file, "original_name")) reused = &r;
      if (reused) {
        // The listed record serves only for its id; the full record is fetched again, and its
        // `upload_url`, `upload_credentials` and own place are what do_upload works with.
        record = api.get_asset_file(asset_id, utils::any_text_field(*reused, "id"), {}, "inline", true);
      } else {
        try {
          if (remote_storage::object_already_present_on_remote_storage(api, "", size, remote_storage_id,
                                                                        remote_folder, remote_name, false, 10, true))
            throw remote_storage::RemoteStorageConflictException(
                fmt::format("Remote path exists: {}", posix_join(remote_folder, remote_name)));
        } catch (const remote_storage::RemoteFileValidationError& e) {
          // Auto versioning answers a refused name by choosing a padded one. With suffixes on, the
          // name already carried a random id, so another would not help and the error goes up.
          if (!agent.enable_auto_versioning || uuid_suffixes) throw;
          file_set_uploader_log().warning("{}:Failed to create remote file: {}", job_id, e.what());
          remote_name = utils::pad_name_with_random_id(safe_name);
        }
      }
    } catch (const std::exception& e) {
      const bool storage_error = dynamic_cast<const remote_storage::RemoteStorageException*>(&e) != nullptr;
      const bool refused_path = dynamic_cast<const utils::PathOutsideRootError*>(&e) != nullptr;
      // Storage errors and refused paths get the log entry and the set's clean-up; other
      // exceptions pass through unchanged.
      if (!storage_error && !refused_path) throw;
      file_set_uploader_log().error("{}:Failed to create remote file on tarnel: {}", job_id, e.what());
      if (created)
        delete_created_file_set_if_empty(job_id, asset_id, set_id,
                                         "{}:{}:Failed to cleanup remote file set on failed upload");
      throw;
    }

    // 4.4.3: the cloud record. Its original name is the output name; only its
    // name carries a generated id, so the set matches the source again.
    if (record.is_null()) {
      record = api.create_file(asset_id, set_id, remote_storage_id, safe_name, remote_folder, source_path, remote_name,
                               utils::nonempty_any_text_field(file, "checksum"), false, format_id, std::nullopt,
                               utils::nonempty_any_text_field(file, "version_id"), size_of(file));
      // Set only after create_file returned, so undo_record never deletes a reused record, which
      // belongs to an earlier upload.
      record_created = true;
    }
    queue_remote_file_set_deletion(transfer, record, delete_source_file_set_after_download);
    const std::string record_id = utils::any_text_field(record, "id");
    // The order inside matters: the file record goes first, because while it is live the set does
    // not count as empty and would be kept. A failed record deletion is only logged, so the
    // caller's `throw;` still raises the upload error.
    auto undo_record = [&] {
      if (record_created) {
        try {
          api.delete_asset_file(asset_id, record_id);
        } catch (const APIException& e) {
          file_set_uploader_log().error("{}:{}:failed to delete remote file record: {}", job_id, record_id, e.what());
        }
      }
      if (created)
        delete_created_file_set_if_empty(job_id, asset_id, set_id,
                                         "{}:{}:Failed to cleanup remote file set on failed upload");
    };

    // 4.4.5: the very bytes may be there already.
    try {
      // This looks at the record's own folder and name, not at `remote_folder` and `remote_name`:
      // a reused record may lie under a name padded by an earlier job. Size is the criterion, as
      // the log text says; no checksum is passed.
      if (remote_storage::object_already_present_on_remote_storage(
              api, utils::any_text_field(record, "url"), size, remote_storage_id,
              utils::any_text_field(record, "directory_path"), utils::any_text_field(record, "name"), false, 10,
              false)) {
        file_set_uploader_log().info("{}:{}:{}:Remote file found with exact size match", job_id, asset_id, record_id);
        skipped_texts.push_back(fmt::format(
            "Remote file of same size already present on the cloud storage: {}",
            posix_join(utils::any_text_field(record, "directory_path"), utils::any_text_field(record, "name"))));
        api.retry_errors().update_file(asset_id, record_id, nullptr, {{"status", "CLOSED"}});
        file_set_uploader_log().info("{}:{}:{}:Skip file upload.", job_id, asset_id, record_id);
        // Skips the upload, the trash deletion and the second status update; the record was
        // already set to CLOSED above.
        continue;
      }
    } catch (const remote_storage::RemoteStorageException& e) {
      file_set_uploader_log().error("{}:Failed to request remote file on the remote storage: {}", job_id, e.what());
      undo_record();
      throw;
    }

    // 4.4.6: the bytes.
    try {
      // `remote_folder` and `remote_name` are only a fallback here, used by do_upload when the
      // record has no name. The size test on `plan` gives a file without a plan entry an empty
      // object, so it is sent without progress figures.
      do_upload(remote_folder, record, remote_name, static_cast<int>(i), job_id,
                i < plan.size() ? plan[i] : json::object(), remote_storage, source_path, asset_id, set_id, created);
    } catch (const std::exception& e) {
      // These are the kinds of failure after which the record is taken back: storage errors, a
      // file that changed twice, a refused source path, a skipped file and operating system
      // errors.
      const bool upload_error = dynamic_cast<const remote_storage::RemoteStorageException*>(&e) ||
                                dynamic_cast<const FileModifiedException*>(&e) ||
                                dynamic_cast<const remote_storage::PermissionError*>(&e) ||
                                dynamic_cast<const SkipFileError*>(&e) || dynamic_cast<const std::system_error*>(&e);
      if (upload_error) {
        file_set_uploader_log().error("{}:Failed to upload file to the remote storage: {}", job_id, e.what());
        undo_record();
      }
      uploader_detail::delete_trash_after_attempt(remote_storage, api, job_id);
      // Rethrows the upload's exception with its type intact. The exceptions caught inside
      // undo_record are finished by now, so the current one is again the one from do_upload.
      throw;
    }
    remote_storage.delete_trash(api);

    // 4.4.7
    api.retry_errors().update_file(asset_id, record_id, nullptr, {{"status", "CLOSED"}});
  }

  // 4.5
  if (!skipped_texts.empty()) {
    std::string joined;
    // The separator is added only once there is text before it, so two skipped files give "first;
    // second" and one gives its text alone.
    for (const auto& t : skipped_texts) joined += (joined.empty() ? "" : "; ") + t;
    tarnel::update_tarnel_job_to_skipped(api, job_id, {{"error_message", "Skipped file upload"}});
    const json steps = transfer.value("job_steps", json());
    // `job_steps` may be absent, null or something other than an object; each of these leaves the
    // id empty and the step is not updated.
    const std::string step_id = steps.is_object() ? utils::any_text_field(steps, "transfer_file") : "";
    if (!step_id.empty()) {
      // By now the files are in place, so an error while updating the step is logged and does not
      // fail the copy.
      try {
        api.update_tarnel_job_step(job_id, step_id,
                                   {{"status", "SKIPPED"}, {"label", "Transfer files"}, {"message", utils::cut(joined, 1000)}});
      } catch (const APIException& e) {
        file_set_uploader_log().error("{}:{}:job step update failed: {}", job_id, step_id, e.what());
      }
    }
  }
  // The id is returned for a created and a reused set alike, also when some files were already
  // present and not sent.
  return set_id;
}

// ---- step 5 -------------------------------------------------------------------------------

void FileSetUploaderAgent::do_upload(const std::string& destination_directory_path, const json& file_response_json,
                                     const std::string& filename, int index, const std::string& job_id,
                                     const json& job_kwargs, remote_storage::RemoteStorage& remote_storage,
                                     const std::string& source_file_path, const std::string& asset_id,
                                     const std::string& remote_file_set_id, bool remote_file_set_created, bool retry,
                                     std::exception_ptr prev_exception) {
  // The key names the record's own place; the bytes go by its upload address.
  std::string record_folder = utils::any_text_field(file_response_json, "directory_path");
  std::string record_name = utils::any_text_field(file_response_json, "name");
  // Folder and name are replaced together, so the key never mixes the record's folder with the
  // caller's name. A record in "media/a" named "clip.mov" gives the key "media/a/clip.mov".
  if (record_name.empty()) {
    record_folder = destination_directory_path;
    record_name = filename;
  }
  const std::string file_key = posix_join(record_folder, record_name);
  // `forbidden_dirs` and `access_directories` travel with each upload so that the backend can
  // check the source path. `upload_url` is a credential, so these options must not be logged as
  // they are.
  json options = {{"forbidden_dirs", agent.forbidden_dirs},
                  {"access_directories", access_directories()},
                  {"upload_url", utils::any_text_field(file_response_json, "upload_url")},
                  {"upload_credentials", file_response_json.value("upload_credentials", json::object())},
                  {"file", file_response_json},
                  {"job_id", job_id},
                  {"max_workers", agent.config->file_upload_parallel_upload_threads_num}};
  // Only the two progress figures are taken from the plan entry, and only when present; its other
  // fields, such as `full_path`, do not reach the backend.
  if (job_kwargs.is_object())
    for (const char* key : {"job_progress_total", "job_progress_processed"})
      if (job_kwargs.contains(key)) options[key] = job_kwargs[key];
  // The default given to `value()` above applies only when the key is missing. A record that holds
  // an explicit null gets through it, and this line turns that null into an empty object.
  if (options["upload_credentials"].is_null()) options["upload_credentials"] = json::object();
  // A stop of the agent ends a multipart upload at its next part.
  if (auto* s3 = dynamic_cast<remote_storage::S3Storage*>(&remote_storage))
    s3->stop_requested = [this] { return agent.main_threading_stop_event.is_set(); };
  try {
    // The guard runs the upload through the first callback. The second turns a message from the
    // guard into a RemoteStorageException, a type that copy_file_set_to_remote_storage answers by
    // undoing the record.
    utils::raise_exception_if_file_was_modified(
        source_file_path, true, [&] { remote_storage.upload_file_by_path(file_key, source_file_path, options); },
        [](const std::string& message) { throw remote_storage::RemoteStorageException(message); });
    if (!retry) file_set_uploader_log().info("Retry successful!");
  } catch (const FileModifiedException&) {
    // On the second attempt `prev_exception` holds the first change, and that one is raised. The
    // current exception serves only when a caller passes `retry` as false without an earlier
    // exception.
    if (!retry) std::rethrow_exception(prev_exception ? prev_exception : std::current_exception());
    file_set_uploader_log().warning(
        "Failed to upload file to the remote storage \"{}\": file was modified during upload. Retrying.", file_key);
    // The retry sends the whole file again to the same record and key. It is called inside the
    // handler, where `std::current_exception()` is still the first change; `retry` false makes
    // this the last attempt, so the recursion is one level deep.
    do_upload(destination_directory_path, file_response_json, filename, index, job_id, job_kwargs, remote_storage,
              source_file_path, asset_id, remote_file_set_id, remote_file_set_created, false, std::current_exception());
  }
}

}  // namespace tsg::transfers
