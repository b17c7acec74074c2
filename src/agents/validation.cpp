// The closed-file check, the re-ingest counter, transfers left open and
// folder-name tags.
#include "agents/agent.h"
#include "agents/helpers.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "db/sqlite.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tsg::agent {

namespace {


// Shared by queries on several tables that have both columns. The directory must be bound before
// the file name, and values for appended conditions come after these two.
const std::string kValidationByPath = "WHERE \"directory_path\" = ? AND \"filename\" = ?";

// An error without a status code matches none of the codes, so callers treat it as neither missing
// nor denied.
bool status_is(const std::optional<int>& code, std::initializer_list<int> codes) {
  if (!code) return false;
  for (int c : codes)
    if (*code == c) return true;
  return false;
}

void drop_mediainfo(const Agent& agent, const FileModel& file) {
  if (helper_seams().drop_mediainfo_cache)
    helper_seams().drop_mediainfo_cache(agent.mount_point, file.directory_path, file.filename);
}

// After a re-ingest that gave up, whether the record is still there: with a
// record type it stays (marked faulty), without one it was deleted and must
// not be saved back.
bool file_record_remains(const FileModel& file) {
  return db_files.select_first<FileModel>(kValidationByPath, file.directory_path, file.filename).has_value();
}

}  // namespace

// Counts the attempt, then removes the record for a new ingest, or gives up once the count exceeds
// `max_retries`. With a maximum of 3, calls one to three return true and the fourth, at count 4,
// returns false. After true the caller must not save its copy of the record. After false the
// record may or may not exist, depending on the record type, so callers check with
// file_record_remains.
bool repeat_file_ingest(Agent& agent, const FileModel& file_model, int max_retries) {
  std::string path = file_model.full_path_from_storage_root();
  agent_log().info("Repeat file ingest: \"{}\"", path);
  auto counter = db.select_first<FileReIngestCountModel>(kValidationByPath, file_model.directory_path, file_model.filename);
  if (!counter) {
    counter = FileReIngestCountModel{};
    counter->directory_path = file_model.directory_path;
    counter->filename = file_model.filename;
    counter->count = 1;
  } else {
    counter->count += 1;
  }
  // Saved before anything is deleted, so an attempt that fails halfway still counts and a file
  // that keeps failing reaches the limit.
  db.atomic_save(*counter);
  if (counter->count > max_retries) {
    agent_log().error("Repeat file ingest failed: \"{}\"", path);
    if (agent.record_type) {
      if (helper_seams().file_reached_retry_limit) {
        helper_seams().file_reached_retry_limit(file_model, *agent.record_type);
      } else {
        agent_log().warning("{}:File reached its retry limit for {}", path, *agent.record_type);
      }
    } else {
      agent_log().info("{}:Delete file from db", path);
      delete_file_from_db(file_model.directory_path, file_model.filename, agent.mount_point, false,
                          "Failed file ingest");
    }
    return false;
  }
  agent_log().info("File re-ingest #{}: \"{}\"", counter->count, path);
  delete_file_from_db(file_model.directory_path, file_model.filename, agent.mount_point, true, "Repeat file ingest");
  return true;
}

// False asks the caller for a re-ingest. That happens when the cloud has no such file, or when it
// reports OPEN, GROWING or MISSING for a file that locally is neither growing nor transferring.
// Other mismatches are only logged and still return true. API errors other than 404 are thrown on,
// so denied access or an outage does not cause a re-ingest.
bool is_valid_file_record(Agent& agent, const FileModel& file_record) {
  std::string path = file_record.full_path_from_storage_root();
  nlohmann::json file;
  try {
    file = api_of(agent).get_asset_file(file_record.asset_id ? file_record.asset_id->str() : "",
                                        file_record.local_file_id ? file_record.local_file_id->str() : "");
  } catch (const APIException& e) {
    if (status_is(e.status_code, {404})) {
      agent_log().error("File not found \"{}\": {}", path, e.what());
      return false;
    }
    if (status_is(e.status_code, {403})) agent_log().error("Access denied \"{}\": {}", path, e.what());
    throw;
  }
  std::string status = utils::any_text_field(file, "status", "None");
  if (status != "CLOSED") {
    agent_log().warning("File status should be CLOSED \"{}\": {}!", path, status);
    // A file marked OPEN in the cloud is accepted while the local record is still transferring,
    // since both sides then agree that it is unfinished.
    if (!file_record.growing && !file_record.transferring &&
        (status == "OPEN" || status == "GROWING" || status == "MISSING"))
      return false;
  }
  // Compared only when both sides have a checksum. A difference is a warning and does not make the
  // record invalid.
  if (file_record.checksum && !file_record.checksum->empty() && file.contains("checksum") &&
      file["checksum"].is_string() && !file["checksum"].get<std::string>().empty() &&
      *file_record.checksum != file["checksum"].get<std::string>())
    agent_log().warning("Checksum does not match \"{}\": {} != {}", path, *file_record.checksum,
                  file["checksum"].get<std::string>());
  struct Field {
    const char* cloud;
    std::optional<std::string> local;
    const char* message;
  };
  const Field fields[] = {
      {"file_set_id", file_record.local_file_set_id ? std::optional(file_record.local_file_set_id->str()) : std::nullopt,
       "File set ID does not match"},
      {"directory_path", file_record.directory_path, "File directory path does not match"},
      {"name", file_record.filename, "File name does not match"},
  };
  for (const auto& f : fields) {
    // A field with no local value has nothing to compare, so it is skipped instead of being logged
    // as a mismatch.
    if (!f.local || f.local->empty()) continue;
    std::string cloud = utils::any_text_field(file, f.cloud, "None");
    if (*f.local != cloud) agent_log().warning("{} \"{}\": {} != {}", f.message, path, *f.local, cloud);
  }
  return true;
}

// Only reports. API errors are logged and not passed on, so validate_closed_file stamps a folder
// as checked even when the cloud lookup fails.
void is_valid_folder_file_record(Agent& agent, const FileModel& file_record) {
  std::string path = file_record.full_path_from_storage_root();
  try {
    auto file = api_of(agent).get_file(agent.local_storage_id, file_record.full_path());
    if (file.is_null()) agent_log().error("File not found \"{}\": {}", path, "no record");
  } catch (const APIException& e) {
    if (status_is(e.status_code, {404})) {
      agent_log().error("File not found \"{}\": {}", path, e.what());
    } else if (status_is(e.status_code, {403})) {
      agent_log().error("Access denied \"{}\": {}", path, e.what());
    } else {
      agent_log().error("{}: \"{}\"", e.what(), path);
    }
  }
}

// Picks the check by file type and state, then stamps the record as checked. The early returns
// leave it unstamped, either because the record was removed for a re-ingest or because the check
// must be made again later. Storages whose purpose is not FILES are not checked at all.
void validate_closed_file(Agent& agent, FileModel& file_model) {
  if (utils::any_text_field(agent.storage_data, "purpose", "None") != "FILES") return;
  if (agent.agent_interrupted() || agent.is_idle_event.is_set()) return;
  std::string path = file_model.full_path_from_storage_root();
  auto& seams = helper_seams();
  // A re-ingest refused at its limit ends the check too: the record that
  // stays is stamped like a checked one, so the next pass does not ask the
  // cloud again, and its re-ingest counter is kept at the limit.
  bool reingest_refused = false;
  if (file_model.file_type == constants::FILE_TYPE_FILE) {
    if (file_model.size && *file_model.size == 0) {
      std::error_code ec;
      // The error_code form reports a missing or unreadable file without throwing; such a file is
      // logged and then stamped like the rest.
      auto size = fs::file_size(get_mount_absolute_path(agent, file_model.directory_path, file_model.filename), ec);
      if (ec) {
        agent_log().error("Validation of empty file \"{}\" raised error: {}", path, ec.message());
      } else if (size > 0) {
        agent_log().info("Empty file started growing \"{}\"", path);
        drop_mediainfo(agent, file_model);
        // Returning at once matters when the record was removed, since the save at the end would
        // otherwise write back a deleted record. Only a refused re-ingest whose record remains
        // goes on to the stamp.
        if (repeat_file_ingest(agent, file_model) || !file_record_remains(file_model)) return;
        reingest_refused = true;
      } else {
        agent_log().info("Skip validation of empty file \"{}\"", path);
      }
    } else if (inside_edit_proxy_folders(agent, &file_model)) {
      agent_log().info("Skip edit proxy file validation \"{}\".", path);
    } else if (!file_model.asset_id || !file_model.local_file_id) {
      // Known faulty files and sidecars still to be processed may lack an asset, so they are ruled
      // out before a re-ingest is tried. A seam that is not set rules out nothing.
      if (seams.is_faulty_file && seams.is_faulty_file(file_model)) {
        agent_log().warning("Faulty file: \"{}\"", path);
      } else if (seams.is_unprocessed_sidecar_file && seams.is_unprocessed_sidecar_file(agent, file_model)) {
        agent_log().info("Skip unprocessed sidecar file: \"{}\"", path);
      } else {
        agent_log().warning("Handle file without an asset \"{}\"", path);
        // A database error is retried once: attempt 0 goes round again, and attempt 1 logs the
        // error and returns without a stamp, which leaves the file for a later check.
        for (int attempt = 0;; ++attempt) {
          try {
            if (repeat_file_ingest(agent, file_model) || !file_record_remains(file_model)) return;
            reingest_refused = true;
            break;
          } catch (const DatabaseError& e) {
            if (attempt == 0) continue;
            agent_log().error("Repeat file ingest failed {}, \"{}\"", e.what(), path);
            return;
          }
        }
      }
    } else {
      // While a transcode job is queued or started, the check is put off by returning without a
      // stamp. One matching row is enough to know.
      auto jobs = db.select<TranscodingJobModel>(kValidationByPath + " AND \"job_status\" IN (?, ?) LIMIT 1",
                                                 file_model.directory_path, file_model.filename, "Queued", "Started");
      if (!jobs.empty()) {
        agent_log().debug("Wait for transcode job to finish \"{}\"", path);
        return;
      }
      drop_mediainfo(agent, file_model);
      try {
        if (is_valid_file_record(agent, file_model)) {
          agent_log().debug("File record is valid \"{}\"", path);
        } else {
          // Handled inside the outer try, so a database error from the re-ingest is caught here,
          // while API errors from the check or the re-ingest reach the outer handler.
          try {
            if (repeat_file_ingest(agent, file_model) || !file_record_remains(file_model)) return;
            reingest_refused = true;
          } catch (const DatabaseError& e) {
            agent_log().error("Repeat file ingest failed {}, \"{}\"", e.what(), path);
            return;
          }
        }
      } catch (const APIException& e) {
        // Left for the next check.
        agent_log().error("{}: \"{}\"", e.what(), path);
        return;
      }
    }
  } else if (file_model.file_type == constants::FILE_TYPE_DIRECTORY) {
    // The seam is called only for a folder at rest; one that is growing or transferring is left
    // alone. The cloud lookup below runs in both cases.
    if (!file_model.growing && !file_model.transferring && seams.delete_file_records)
      seams.delete_file_records(file_model.directory_path, file_model.filename);
    is_valid_folder_file_record(agent, file_model);
  } else {
    agent_log().warning("Wrong file type \"{}\": {}", path, file_model.file_type);
  }
  // Reached by checked and by deliberately skipped files alike. The count is set to a fixed 2, not
  // increased, so repeated checks leave it the same.
  file_model.status_checked_at = utc_now();
  file_model.validated_count = 2;
  file_model.metadata.reset();
  db_files.atomic_save(file_model);
  if (reingest_refused) return;
  // Passing the check clears the re-ingest counter, so a later problem starts again at attempt 1
  // instead of adding to old failures.
  db.execute("DELETE FROM \"" + FileReIngestCountModel::table().name + "\" " + kValidationByPath, file_model.directory_path,
             file_model.filename);
}

// ---- transfers left open ------------------------------------------------------------------

void stop_failed_transfer(Agent& agent, FileModel& file) {
  // Closes a transfer that never finished. If the cloud knows the file, it is set to FAILED there
  // and the local transfer marks are cleared; if not, the file is ingested again.
  nlohmann::json cloud_file;
  if (helper_seams().get_local_storage_file) {
    cloud_file = helper_seams().get_local_storage_file(agent, file);
  } else {
    cloud_file = api_of(agent).get_file(agent.local_storage_id, file.full_path());
  }
  // A null answer and an empty object both mean that there is no cloud record. The local record is
  // then left to repeat_file_ingest and is not saved afterwards, as it may be gone.
  if (cloud_file.is_null() || cloud_file.empty()) {
    repeat_file_ingest(agent, file);
    return;
  }
  std::string asset = utils::any_text_field(cloud_file, "asset_id", "None"),
              id = utils::any_text_field(cloud_file, "id", "None");
  agent_log().warning("Stop failed transfer: update asset<{}> file<{}> status to FAILED", asset, id);
  // A failed cloud update is only logged. The local marks are cleared anyway, so
  // stop_failed_transfers does not select the same file again.
  try {
    api_of(agent).update_file(asset, id, nullptr, {{"status", "FAILED"}});
  } catch (const APIException& e) {
    agent_log().error("{}:{}:Failed to update file status: {}", asset, id, e.what());
  }
  file.growing = false;
  file.transferring = false;
  file.transferring_agent_name.reset();
  db_files.atomic_save(file);
}

// Selects by agent name, so transfers recorded under other agents are not touched. An interruption
// is honoured between files, and those not reached keep their marks for a later call.
void stop_failed_transfers(Agent& agent, const std::string& agent_name) {
  auto files = db_files.select<FileModel>("WHERE \"transferring\" = 1 AND \"transferring_agent_name\" = ?", agent_name);
  for (auto& file : files) {
    if (agent.agent_interrupted()) return;
    agent_log().error("File failed to complete transferring \"{}\". Closing a transfer.", file.full_path_from_storage_root());
    // On an error the file is sent for re-ingest and the exception goes on, which ends the loop.
    // The remaining files still carry their transferring mark and can be picked up by another
    // call.
    try {
      stop_failed_transfer(agent, file);
    } catch (const std::exception& e) {
      agent_log().error("Crashed during handling un-complete transferring files: {}", e.what());
      repeat_file_ingest(agent, file);
      throw;
    }
  }
}

// ---- folder-name tags ---------------------------------------------------------------------

void add_folder_names_as_tags(Agent& agent, const FileModel& file_model) {
  // Both the view and the field must be configured. The result is one list with the values already
  // in the field first, followed by the folder names of the path that are not among them.
  if (!agent.folder_name_tags_metadata_view_id || !agent.folder_name_tags_metadata_field_name) return;
  const std::string& view = *agent.folder_name_tags_metadata_view_id;
  const std::string& field = *agent.folder_name_tags_metadata_field_name;
  std::string path = file_model.full_path_from_storage_root();
  std::string asset_id = file_model.asset_id ? file_model.asset_id->str() : "";
  TarnelAPI& api = api_of(agent);
  try {
    // The answer is not used; the call only shows whether the asset can be reached. A 403 or 404
    // ends the work here, and other errors go to the caller.
    api.get_asset(asset_id);
  } catch (const APIException& e) {
    if (!status_is(e.status_code, {403, 404})) throw;
    agent_log().error("Asset<{}> does not exist! \"{}\"", asset_id, path);
    return;
  }
  std::optional<std::string> version;
  if (file_model.version_id) version = file_model.version_id->str();
  std::vector<std::string> values;
  // Drops empty and repeated values and keeps the order of first appearance, so running it again
  // for the same path adds nothing new.
  auto add = [&](const std::string& v) {
    if (v.empty() || std::find(values.begin(), values.end(), v) != values.end()) return;
    values.push_back(v);
  };
  // The current values are read so that the update carries them along with the new ones. A 403 or
  // 404 is taken as no values yet, and the update is still tried.
  try {
    auto current = api.get_metadata_view(asset_id, view, version);
    const nlohmann::json* entries = nullptr;
    if (current.contains("metadata_values") && current["metadata_values"].contains(field))
      entries = &current["metadata_values"][field]["field_values"];
    if (entries && entries->is_array())
      for (const auto& v : *entries)
        if (v.contains("value") && v["value"].is_string()) add(v["value"].get<std::string>());
  } catch (const APIException& e) {
    if (!status_is(e.status_code, {403, 404})) throw;
  }
  // Splits the path at slashes. "shows/2024//raw" gives "shows", "2024", "" and "raw", and `add`
  // drops the empty part; if the field already held "raw", the list becomes raw, shows, 2024. The
  // <= lets the loop handle an empty path or a trailing slash as one last empty part and then
  // stop.
  size_t start = 0;
  const std::string& dir = file_model.directory_path;
  while (start <= dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string::npos) end = dir.size();
    add(dir.substr(start, end - start));
    start = end + 1;
  }
  nlohmann::json field_values = nlohmann::json::array();
  for (const auto& v : values) field_values.push_back({{"value", v}});
  // A file without a version sends version_id as an explicit null; the key is not left out.
  nlohmann::json body = {{"metadata_values", {{field, {{"field_values", field_values}}}}},
                         {"version_id", version ? nlohmann::json(*version) : nlohmann::json(nullptr)}};
  // A 403 or 404 on the update is logged, so missing tags do not fail the caller; other errors are
  // thrown on.
  try {
    api.edit_metadata_view(asset_id, view, body);
  } catch (const APIException& e) {
    if (!status_is(e.status_code, {403, 404})) throw;
    agent_log().error("Metadata view<{}> update request failed for file \"{}\"! {}", view, path, e.what());
  }
}

}  // namespace tsg::agent
