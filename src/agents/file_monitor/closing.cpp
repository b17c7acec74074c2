// Closing one file of the file monitor: the journal start, the cloud ids, the
// transcode gate, the upload decision, the size check against the uploaded
// copy, the version made ACTIVE when nothing else will, the cloud file CLOSED.
#include "agents/file_monitor/file_monitor.h"

#include "agents/helpers.h"
#include "agents/records.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "agents/tasks/close_open_file_task.h"
#include "db/progress_recorder.h"
#include "core/json_fields.h"

#include <filesystem>

namespace tsg::agent {

namespace {


constexpr const char* REDISCOVERED_MOVED_FILE_STATUS = "rediscovered_moved_file_status";
// Longest text put into a job, counted in bytes: a reason of 1200 bytes keeps its first 1000.
constexpr std::size_t JOB_TEXT_LIMIT = 1000;

std::string cut_job_text(const std::string& text) { return text.size() > JOB_TEXT_LIMIT ? text.substr(0, JOB_TEXT_LIMIT) : text; }

// An empty match result means that no ignore pattern applies. Asked before versioning and again
// when deciding whether a rediscovered file may overwrite its proxy.
bool auto_versioning_applies(FileMonitorAgent& agent, const FileModel& file) {
  return agent.enable_auto_versioning && file.possibly_rediscovered &&
         matches_auto_version_ignore_patterns(agent, &file).empty();
}

// A moved file counts as rediscovered through its status alone, even when possibly_rediscovered is
// not set.
bool is_rediscovered(const FileModel& file) {
  return file.possibly_rediscovered || file.rediscovered_status == REDISCOVERED_MOVED_FILE_STATUS;
}

// The cloud transcode job of a local transcode, as the transcoding queue
// creates it.
nlohmann::json default_create_transcode_job(FileMonitorAgent& agent, const nlohmann::json& f) {
  // Fields read with at() are required, and a missing one throws. The status falls back to WAITING
  // and the priority to 5; can_transcode passes its own, with SKIPPED and the reason.
  nlohmann::json body = {
      {"title", f.at("title")},
      {"type", "TRANSCODE"},
      {"status", f.value("status", "WAITING")},
      {"object_type", "assets"},
      {"object_id", f.at("asset_id")},
      {"metadata",
       {{"transcoder_id", f.at("transcoder_id")},
        {"storage_id", f.at("storage_id")},
        {"local_storage_file_transcode", "true"},
        {"file_id", f.at("file_id")}}},
      {"job_context",
       {{"type", "ASSET_KEYFRAMES"}, {"asset_id", f.at("asset_id")}, {"file_id", f.at("file_id")},
        {"priority", f.value("priority", 5)}}},
  };
  if (f.contains("error_message")) body["error_message"] = f["error_message"];
  return api_of(agent).create_tarnel_job(body);
}

}  // namespace

// Names the first kind of work this file needs but has no hook for, or nothing when closing can go
// ahead. The hooks are called later without further checks, so a new use of one in closing needs
// its condition here too.
std::optional<std::string> FileMonitorAgent::missing_closing_seam(const FileModel& file) {
  const auto& s = file_monitor_seams();
  if (is_rediscovered(file) && (!s.mark_missing_rediscovered || !s.processed_rediscovered_file))
    return "rediscovered files";
  if (local_transcoding && !s.queue_mediainfo_extraction) return "local transcoding";
  // The search by checksum is needed only for a file that has one.
  if (upload_files && (!s.create_file_transfer || !s.create_file_transfer_job ||
                       (file.checksum && !s.re_discover_remote_file_by_checksum)))
    return "uploads";
  return std::nullopt;
}

// Takes its own copy of the file, so changes last only through atomic_save. Versioning and
// rediscovery come before the link check and the upload decision, because they can change the
// cloud ids those steps use. Returning early leaves the finish record unwritten, except on the
// roads that write it themselves.
void FileMonitorAgent::handle_closed_file(FileModel file) {
  if (stop_requested() || is_idle_event.is_set()) return;
  const std::string path = file.full_path();
  std::string id = tarnel::id_text(file.local_file_id);
  if (id.empty()) id = file.checksum.value_or("");
  logging::FileLoggerAdapter flog(agent_file_monitor_log(), id, path, started_at);
  const auto& seams = file_monitor_seams();

  // Tested before the start record is written, so a file that merely has to wait does not collect
  // starts and end up as faulty.
  if (auto missing = missing_closing_seam(file)) {
    flog.debug("Closing needs {}, which this gateway does not run yet: the file stays growing", *missing);
    return;
  }

  // 1. Journal start; a file started too often becomes faulty.
  progress_recorder->add_record(file, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  if (progress_recorder->confirm_file_stuck_in_loop(file)) {
    flog.warning("Closing started too often: file marked as faulty");
    return;
  }

  // 2. Auto-versioning of a changed file.
  std::optional<NewVersionTarget> new_version;
  if (auto_versioning_applies(*this, file)) {
    // Versioning is done for one file at a time. The row is read again under the lock, because
    // work that held it earlier may have changed this file's ids; if the row is gone, the copy
    // passed in is used.
    std::lock_guard<std::mutex> lock(remote_file_set_lock);
    auto fresh = db_files.select_first<FileModel>(
        "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?", file.file_type,
        file.directory_path, file.filename);
    if (fresh) file = *fresh;
    // Any one of the three reasons keeps versioning from preparing a remote file or ordering the
    // bulk transfer.
    const bool skip_upload = !upload_files || file.skip_upload || matches_upload_ignore_patterns(*this, &file);
    new_version = mark_file_as_new_version(file, skip_upload);
    if (new_version)
      agent_file_monitor_log().info("{}:Upload new version to {} storage <{}:{}>", path,
                 utils::text_field(new_version->remote_storage, "name"), new_version->remote_file_set_id,
                 new_version->remote_file_id);
  }

  // 3. Rediscovered files take their own road.
  if (!new_version && is_rediscovered(file)) {
    bool handled = false;
    bool overwrite_proxy = false;
    if (file.possibly_rediscovered) {
      // Only a possible rediscovery is checked here; a file already marked as moved goes straight
      // to the processing below. When neither applies, closing continues as for an ordinary file.
      auto [was_handled, changed] = seams.mark_missing_rediscovered(*this, file);
      handled = was_handled;
      overwrite_proxy = changed && auto_versioning_applies(*this, file);
    }
    if (handled || file.rediscovered_status == REDISCOVERED_MOVED_FILE_STATUS) {
      // Whatever the answer, the ordinary steps are skipped. On false the file keeps its growing
      // flag and gets no finish record.
      if (seams.processed_rediscovered_file(*this, file, overwrite_proxy)) {
        file.growing = false;
        db_files.atomic_save(file);
        progress_recorder->add_record(file, constants::FILE_MONITOR_FINISH_STATUS);
      }
      return;
    }
  }

  // 4. Metadata is not kept past closing.
  file.metadata.reset();
  db_files.atomic_save(file);

  // The steps below dereference the asset and file ids, so nothing after this line may run for an
  // unlinked file.
  if (!confirm_file_is_linked_to_tarnel(file)) return;
  TarnelAPI& api = api_of(*this);

  // 5. Local transcode.
  bool transcode_scheduled = false;
  // can_transcode comes last in the condition because a refusal creates a SKIPPED job, which must
  // not happen when local transcoding is off.
  if (local_transcoding && local_transcode_enabled && can_transcode(file, false)) {
    seams.queue_mediainfo_extraction(*this, file, file.ingest_priority);
    // Step 7 reads this flag together with transfer_scheduled. With local_transcoding on and no
    // transcode scheduled, the version is made ACTIVE at once, even if an upload was scheduled.
    transcode_scheduled = true;
  } else if (helper_seams().drop_mediainfo_cache) {
    // The cached mediainfo is dropped only when no extraction was queued.
    helper_seams().drop_mediainfo_cache(mount_point, file.directory_path, file.filename);
  }

  // 6. Upload of the original, or why none is made.
  bool transfer_scheduled = false;
  if (upload_files) {
    std::optional<std::string> reason;
    // A new version is tested first, so neither the skip flag nor a copy found by checksum can
    // stop the transfer to its prepared target.
    if (new_version) {
      agent_file_monitor_log().info("{}:{}:Schedule a new version transfer", tarnel::id_text(file.asset_id), path);
    } else if (file.skip_upload) {
      reason = "File marked as skipped for upload";
    } else if (file.checksum && !file.checksum->empty()) {
      const bool aggregated = should_aggregate_file(*this, get_mount_absolute_path(*this, file.directory_path, file.filename));
      nlohmann::json copy =
          seams.re_discover_remote_file_by_checksum(*this, file, !aggregated, skip_upload_on_any_remote_copy_found);
      if (!copy.is_null() && !copy.empty()) reason = "Remote file copy found by checksum: " + *file.checksum;
    }
    if (reason) {
      agent_file_monitor_log().info("{}:Do not upload. {}", path, *reason);
      // The skipped upload still gets a job, which carries the reason.
      seams.create_file_transfer_job(*this, file, constants::TARNEL_JOB_STATUS_SKIPPED, cut_job_text(*reason));
    } else {
      // A false result counts as no upload, and step 7 may then activate the version itself.
      transfer_scheduled = seams.create_file_transfer(*this, file, new_version, file.ingest_priority);
    }
  } else if (file.remote_file_id && !file.remote_file_id->empty() && !file.skip_upload) {
    // Nothing is uploaded from here, but a remote copy exists. If its size differs, the cloud file
    // is set to failed and the journal finished, without making the version ACTIVE.
    if (!tarnel::remote_and_local_files_of_same_size(api, file)) {
      api.update_file(file.asset_id->str(), file.local_file_id->str(), {{"file_name", file.filename}},
                      {{"status", constants::FILE_STATUS_FAILED}});
      file.growing = false;
      db_files.atomic_save(file);
      progress_recorder->add_record(file, constants::FILE_MONITOR_FINISH_STATUS);
      return;
    }
  }

  // 7. The version, unless a transcode or an upload activates it later.
  if ((!transcode_scheduled && !transfer_scheduled) || (local_transcoding && !transcode_scheduled))
    api.update_asset_version(tarnel::id_text(file.asset_id), tarnel::id_text(file.version_id),
                             {{"status", "ACTIVE"}}, file.filename);

  // 8. Closed.
  file.growing = false;
  // Saved before the cloud file is closed. The finish record comes last, so an exception in
  // finalize_file leaves this run without one.
  db_files.atomic_save(file);
  finalize_file(file, &api);
  flog.info("Processed closed file successfully");
  progress_recorder->add_record(file, constants::FILE_MONITOR_FINISH_STATUS);
}

// Both cloud ids must be present. When one is missing, the file is sent back to ingest and closing
// stops.
bool FileMonitorAgent::confirm_file_is_linked_to_tarnel(FileModel& file) {
  const std::string path = file.full_path();
  if (!file.asset_id || file.asset_id->empty()) {
    agent_file_monitor_log().error("Failed to set asset_id for file {}. Check gateway user roles/permissions.", path);
  } else if (!file.local_file_id || file.local_file_id->empty()) {
    agent_file_monitor_log().error("Failed to set tarnel file_id for file \"{}\".", path);
  } else {
    return true;
  }
  // A faulty file is not ingested again, which would repeat the failure; its journal is cleared
  // instead, and the log asks for a rename or move.
  if (progress_recorder->is_faulty_file(file)) {
    agent_file_monitor_log().warning("{}:Faulty file. Rename/move the file to repeat ingest", path);
    progress_recorder->delete_entity_records(file);
  } else {
    repeat_file_ingest(*this, file);
  }
  return false;
}

// Gives the ids stored on the row or, failing that, those of the cloud format. No result means the
// format could not be used, while an empty array is a valid answer for a format without
// components.
std::optional<nlohmann::json> FileMonitorAgent::load_closed_file_component_ids(FileModel& file) {
  const std::string path = file.full_path();
  const std::string asset_id = tarnel::id_text(file.asset_id);
  try {
    auto ids = nlohmann::json::parse(file.component_ids.value_or(""));
    // JSON of another type is thrown into the same catch as text that does not parse, so both lead
    // to the request for the format.
    if (ids.is_array()) return ids;
    throw std::invalid_argument("not a list");
  } catch (const std::exception&) {
    agent_file_monitor_log().warning("Bad component_ids value ({}). Request format for file \"{}\"",
                  file.component_ids.value_or("None"), path);
  }
  if (!file.format_id || file.format_id->empty()) {
    agent_file_monitor_log().error("Could not query format for file \"{}\" (asset_id={})", path, asset_id);
    repeat_file_ingest(*this, file);
    return std::nullopt;
  }
  const std::string format_id = file.format_id->str();
  nlohmann::json format;
  try {
    format = api_of(*this).get_format(asset_id, format_id, {404});
  } catch (const APIException& e) {
    // Only a missing format leads to a new ingest; other errors are left to the caller.
    if (tarnel::status_of(e) != 404) throw;
    agent_file_monitor_log().warning("Format<{}> does not exist! \"{}\" (asset_id={})", format_id, path, asset_id);
    repeat_file_ingest(*this, file);
    return std::nullopt;
  }
  // Unlike a missing format, a deleted one does not start a new ingest.
  if (utils::any_text_field(format, "status") == "DELETED") {
    agent_file_monitor_log().warning("Format<{}> is deleted! \"{}\" (asset_id={})", format_id, path, asset_id);
    return std::nullopt;
  }
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& component : format.value("components", nlohmann::json::array()))
    if (component.is_object() && component.contains("id")) ids.push_back(component["id"]);
  // Kept on the row, so the next call can answer without the cloud.
  file.component_ids = ids.dump();
  db_files.atomic_save(file);
  return ids;
}

// Callers that already hold an API object pass it in; with null, the agent's own is used.
void FileMonitorAgent::finalize_file(const FileModel& file, TarnelAPI* api) {
  tasks::close_open_file_task(api ? *api : api_of(*this), file);
}

// The order of the tests sets the priority: the skip flag beats everything, and a subtitle then
// passes even if a proxy exists or an ignore pattern matches. Unless silent is set, a refusal also
// creates a job, so calling this merely to ask needs silent.
bool FileMonitorAgent::can_transcode(const FileModel& file, bool silent, bool check_existing_proxy) {
  std::optional<std::string> reason;
  if (file.skip_transcode) {
    reason = "Marked to skip transcode job.";
  } else if (file.subtitle) {
    return true;
  } else if (check_existing_proxy &&
             tarnel::has_proxy(api_of(*this), tarnel::id_text(file.asset_id), tarnel::id_text(file.version_id))) {
    reason = "Asset already has a proxy.";
  } else if (!transcode_ignore_patterns.entries.empty() && !matches_transcode_ignore_patterns(*this, &file).empty()) {
    reason = "Matched transcode ignore patterns.";
  }
  if (!reason) return true;
  if (!silent) {
    // The title is the file name without its last extension, so "clip.mov" becomes "clip". These
    // keys include the ones default_create_transcode_job requires.
    nlohmann::json fields = {{"title", std::filesystem::path(file.filename).stem().string()},
                             {"asset_id", tarnel::id_text(file.asset_id)},
                             {"transcoder_id", constants::EXTRACT_MEDIAINFO_TRANSCODER_ID},
                             {"storage_id", local_storage_id},
                             {"file_id", tarnel::id_text(file.local_file_id)},
                             {"status", constants::TARNEL_JOB_STATUS_SKIPPED},
                             {"error_message", cut_job_text(*reason)},
                             {"priority", file.ingest_priority}};
    if (file_monitor_seams().create_transcode_job)
      file_monitor_seams().create_transcode_job(*this, fields);
    else
      default_create_transcode_job(*this, fields);
  }
  return false;
}

}  // namespace tsg::agent
