// The remote side of an automatic upload: the remote file set and file an
// original goes into (reused when they match it, else created), and the
// cloud work asked for after an upload or a skip.
#include "agents/file_monitor/uploads.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/helpers.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "storage/remote_file.h"
#include "cloud/objects/common.h"
#include "cloud/objects/create_lookup.h"
#include "cloud/tarnel_api.h"
#include "agents/tasks/single_file_upload_tasks.h"
#include "db/progress_recorder.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::agent {

namespace {

using json = nlohmann::json;

// The match ignores case and looks only at the end of the name, so "A001.R3D" and "a001.r3d" both
// count as RED. The file set search in step 2 and the transcode choice in
// finalize_remote_file_copy both depend on it.
bool fm_remote_is_red(const std::string& filename) { return utils::lower(filename).ends_with(".r3d"); }

// Takes a listing either as a bare array or as an object with an "objects" array. Any other shape
// gives an empty array, so callers can loop over the result or test it with empty() without
// checking the answer themselves.
json fm_remote_list(const json& page) {
  if (page.is_array()) return page;
  if (page.is_object() && page.contains("objects") && page["objects"].is_array()) return page["objects"];
  return json::array();
}

// Whether every component id of the row is among the file set's.
bool fm_remote_holds_components(const json& file_set, const json& component_ids) {
  // Without this test an empty list would pass the loop below and match every file set.
  if (!component_ids.is_array() || component_ids.empty()) return false;
  // A set without the field gives an empty array, and a null field fails the array test on the
  // next line; both mean no match.
  const json held = file_set.value("component_ids", json::array());
  if (!held.is_array()) return false;
  // This is a subset test, not equality: for a row with [a, b], a set holding [a, b, c] matches
  // and a set holding only [a] does not.
  for (const auto& id : component_ids)
    if (std::find(held.begin(), held.end(), id) == held.end()) return false;
  return true;
}

// The remote file set that another file of the same local file set went
// into: the first sibling row whose set still reads (a 404 clears that row's id).
std::optional<json> fm_remote_sibling_file_set(TarnelAPI& api, const FileModel& file) {
  // Without a local file set there are no siblings to look for, and the query below would have no
  // id to compare with.
  if (!file.local_file_set_id || file.local_file_set_id->empty()) return std::nullopt;
  // Leaves out the file's own row and rows that have no remote set yet. The fixed order by id
  // makes repeated calls try the siblings in the same sequence.
  auto rows = db_files.select<FileModel>(
      "WHERE \"local_file_set_id\" = ? AND \"remote_file_set_id\" IS NOT NULL AND \"id\" != ? ORDER BY \"id\" LIMIT 100",
      file.local_file_set_id->hex(), file.id);
  for (auto& row : rows) {
    agent_file_monitor_log().info("{}:{}:Found another file from same local file set", file.full_path(),
                                  row.full_path());
    // The set is read through the sibling row's own asset id. The first successful read ends the
    // search, so the caller judges one set only, even if a later sibling points to a different
    // one.
    try {
      return api.get_file_set(tarnel::id_text(row.asset_id), tarnel::id_text(row.remote_file_set_id), {404});
    } catch (const APIException& e) {
      // Only a 404 proves that the set is gone. Any other error leaves the function, because
      // clearing the id after a passing failure would lose a valid link and lead to a second file
      // set.
      if (tarnel::status_of(e) != 404) throw;
      // The cleared id is saved at once, so the query above no longer returns this row and later
      // uploads do not ask for the missing set again.
      row.remote_file_set_id.reset();
      db_files.atomic_save(row);
    }
  }
  return std::nullopt;
}

}  // namespace

// Works by elimination: a null `file_set` or `remote_file` means that none has been chosen yet.
// Steps 2 and 3 propose a set, steps 4 and 5 may reject it by setting it back to null, and steps 6
// and 7 create whatever is still null. `file` is changed and saved on the way, first with the set
// id and then with the file id.
RemoteFileSetWithFile get_or_create_ingest_remote_file_set_with_file(
    FileMonitorAgent& agent, FileModel& file, const json& component_ids, const std::string& storage_id,
    const std::string& method, TarnelAPI& api, bool auto_generate_name,
    const std::optional<std::string>& destination_name) {
  const std::string path = file.full_path();
  // The ids are handled as text from here on. An empty format or version text stands for an absent
  // id and is passed to the create calls that take an optional as nullopt.
  const std::string asset_id = tarnel::id_text(file.asset_id);
  const std::string format_id = tarnel::id_text(file.format_id);
  const std::string version_id = tarnel::id_text(file.version_id);
  RemoteFileSetWithFile out;

  // 1. Where the file goes.
  const auto remote = remote_storage::prepare_remote_file(
      file, agent.remote_path.empty() ? std::nullopt : std::optional(agent.remote_path), method, destination_name);

  // 2. A RED clip's parts share the file set of their components.
  json file_set;
  if (fm_remote_is_red(file.filename) && component_ids.is_array() && !component_ids.empty() && !format_id.empty()) {
    // The loop does not stop at a match, so with several fitting sets the last one listed is used.
    for (const auto& candidate : fm_remote_list(api.get_file_sets_for_format(asset_id, format_id, 100))) {
      if (!fm_remote_holds_components(candidate, component_ids) ||
          utils::any_text_field(candidate, "storage_id") != storage_id)
        continue;
      if (utils::any_text_field(candidate, "status") == "DELETED") {
        agent_file_monitor_log().info("Matched file set<{}> is deleted", utils::any_text_field(candidate, "id"));
        continue;
      }
      // The version counts only when the file has one; a file without a version accepts a set of
      // any version.
      if (!version_id.empty() && utils::any_text_field(candidate, "version_id") != version_id) {
        agent_file_monitor_log().info("Version mismatch {} != {}", utils::any_text_field(candidate, "version_id"),
                                      version_id);
        continue;
      }
      agent_file_monitor_log().info("{}:Matched file set '{}' on destination_storage {}", path,
                                    utils::any_text_field(candidate, "id"), storage_id);
      file_set = candidate;
    }
  }

  // 3. The set a sibling file went into.
  if (file_set.is_null()) {
    // Reached only when step 2 chose nothing. A sibling's set is taken only if it is on the same
    // storage, is not deleted and has the same format; otherwise `file_set` stays null and step 6
    // creates one.
    if (auto sibling = fm_remote_sibling_file_set(api, file)) {
      const std::string id = utils::any_text_field(*sibling, "id");
      // The empty branch is deliberate control flow: a set on another storage is passed over
      // without a log line, and the tests below are not reached.
      if (utils::any_text_field(*sibling, "storage_id") != storage_id) {
      } else if (utils::any_text_field(*sibling, "status") == "DELETED") {
        agent_file_monitor_log().info("Matched file set<{}> is deleted", id);
      } else if (utils::any_text_field(*sibling, "format_id") != format_id) {
        agent_file_monitor_log().info("Matched file set<{}> belongs to another format<{}>", id,
                                      utils::any_text_field(*sibling, "format_id"));
      } else {
        file_set = *sibling;
      }
    }
  }

  // 4. Another base directory is another place.
  if (file_set.is_object() && utils::any_text_field(file_set, "base_dir") != remote.directory_path) {
    agent_file_monitor_log().info("{}:{}:{}:{}:Base dirs do not match '{}' != '{}'", path, asset_id,
                                  utils::any_text_field(file_set, "id"), storage_id,
                                  utils::any_text_field(file_set, "base_dir"), remote.directory_path);
    // Null skips step 5 and leads to step 6, which creates a set whose base directory is the one
    // computed for this file.
    file_set = nullptr;
  }

  // 5. A file of the set that is this file.
  json remote_file;
  if (file_set.is_object()) {
    const std::string file_set_id = utils::any_text_field(file_set, "id");
    // A copy is needed because one candidate in the loop may set `file_set` to null and a later
    // matching one has to bring it back.
    const json kept_set = file_set;
    agent_file_monitor_log().info("{}:Using existing remote file set <{}>", path, file_set_id);
    // Checksums are compared when their calculation is enabled or when the row already has one.
    // With neither, a candidate is judged by size alone.
    const bool compare_checksums = agent.config->enable_checksum_calculation || (file.checksum && !file.checksum->empty());
    json listed = api.get_storage_files(storage_id, {},
                                        {{"asset_id", asset_id},
                                         {"format_id", format_id},
                                         {"file_set_id", file_set_id},
                                         {"directory_path", remote.directory_path},
                                         {"original_name", file.filename},
                                         {"per_page", 100}});
    for (const auto& candidate : fm_remote_list(listed)) {
      // The set id is checked again on each row, so a row of another set in the answer can neither
      // be chosen nor cause this set to be rejected.
      if (utils::any_text_field(candidate, "file_set_id") != file_set_id) continue;
      const std::string status = utils::any_text_field(candidate, "status");
      const std::string id = utils::any_text_field(candidate, "id");
      // The status only decides the log level. A candidate in any other status still goes through
      // the size and checksum tests below.
      if (status == "OPEN" || status == "MISSING" || status == "FAILED")
        agent_file_monitor_log().info("{}:{}:{}:Discovered remote file match for ingest upload is {}", path, asset_id,
                                      file_set_id, id);
      else
        agent_file_monitor_log().warning("{}:{}:{}:Discovered remote file match for ingest upload is {}", path,
                                         asset_id, file_set_id, id);
      // The tests below use the full record, not the listed row. If the file disappeared between
      // the listing and this read, the 404 skips the candidate and leaves the choice of set as it
      // was.
      json full;
      try {
        full = api.get_asset_file(asset_id, id, {404}, "inline", true);
      } catch (const APIException& e) {
        if (tarnel::status_of(e) != 404) throw;
        continue;
      }
      // Compared only when the local size is known. With a local size of 1000, a remote size of
      // 900 differs, and so does a missing size or one that is not an integer.
      const json size = full.value("size", json());
      if (file.size && !(size.is_number_integer() && size.get<long long>() == *file.size)) {
        agent_file_monitor_log().info("{}:Remote file size differs {} != {}. Create new file set", path, size.dump(),
                                      *file.size);
        // A file with the same name but other content rejects the whole set, not just the
        // candidate. An earlier match is dropped as well, since the last candidate compared
        // decides: match then mismatch ends with a new set, mismatch then match ends with the
        // matching file.
        file_set = nullptr;
        remote_file = nullptr;
        continue;
      }
      const std::string checksum = utils::any_text_field(full, "checksum");
      // A missing local checksum is compared as empty text, so with calculation enabled a remote
      // file that has a checksum does not match a row without one.
      if (compare_checksums && checksum != file.checksum.value_or("")) {
        agent_file_monitor_log().info("{}:Remote file checksum differs {} != {}. Create new file set", path, checksum,
                                      file.checksum.value_or(""));
        file_set = nullptr;
        remote_file = nullptr;
        continue;
      }
      agent_file_monitor_log().info("{}:Using existing remote file {}", path, id);
      // Set and file are restored together, so a chosen `remote_file` always comes with the set it
      // belongs to.
      file_set = kept_set;
      remote_file = full;
    }
    // Reached with the set still chosen but no file in it matching by name. If the set already
    // holds the same checksum under some other entry, the set is given up and this file goes into
    // a new one.
    if (file_set.is_object() && remote_file.is_null() && file.checksum && !file.checksum->empty()) {
      json copies = api.get_storage_files(storage_id, {},
                                          {{"file_set_id", file_set_id}, {"checksum", *file.checksum}, {"per_page", 100}});
      if (!fm_remote_list(copies).empty()) {
        agent_file_monitor_log().info("{}:{}:{}:Discovered remote file copy record. Do not use existing remote file set <{}>.",
                                      path, asset_id, storage_id, file_set_id);
        file_set = nullptr;
      }
    }
  }

  // The new file set and file are kept in the journal by id while the upload
  // runs: a retry after a crash reuses them, also when the crash cut off the
  // answer of their create call (then they are looked up).
  utils::FileProgressRecorder& journal = *agent.progress_recorder;

  // 6. A new file set.
  if (file_set.is_null()) {
    // The set is named after the local file set when that has a name, otherwise after the remote
    // file name. The lookup below searches with the same name, so both must use this one value.
    const std::string name = file.file_set_name && !file.file_set_name->empty() ? *file.file_set_name : remote.filename;
    json created;
    // Each of the three callbacks returns only the id for the journal and leaves the full record
    // in `created`: the first creates the set, the second checks a recorded id, the third looks
    // for a set whose create answer was lost.
    json kept = journal.restore_or_execute(
        file, constants::FILE_MONITOR_REMOTE_FILESET_CREATED_STATUS,
        [&] {
          created = api.create_fileset(asset_id, component_ids, format_id, storage_id, remote.directory_path, name,
                                       false, std::nullopt, version_id.empty() ? std::nullopt : std::optional(version_id));
          return json{{"id", utils::any_text_field(created, "id")}};
        },
        [&](const json& recorded) {
          json read = api.get_file_set(asset_id, utils::any_text_field(recorded, "id"));
          // A recorded set is accepted only if it is not deleted and still has this upload's
          // directory and storage. These can change between two attempts, and the file would then
          // land in the wrong place.
          if (utils::any_text_field(read, "status") == "DELETED" ||
              utils::any_text_field(read, "base_dir") != remote.directory_path ||
              !tarnel::same_id(utils::any_text_field(read, "storage_id"), storage_id))
            throw APIException(fmt::format("{}:Recorded file set <{}> is not this upload's", path,
                                           utils::any_text_field(recorded, "id")),
                               404);
          created = read;
          return recorded;
        },
        constants::PROGRESS_RECORDER_JSON_TYPE,
        [&]() -> std::optional<json> {
          auto found = tarnel::find_created_file_set(api, asset_id, format_id, storage_id, name, remote.directory_path);
          if (!found) return std::nullopt;
          created = *found;
          return json{{"id", utils::any_text_field(*found, "id")}};
        });
    // `created` is the full record left by whichever callback ran; `kept` is the fallback and may
    // hold nothing but the id, which is all the code below reads.
    file_set = created.is_object() ? created : kept;
    agent_file_monitor_log().info("Created file set '{}' on storage '{}'", utils::any_text_field(file_set, "id"),
                                  storage_id);
    // Set for every pass through step 6, so it is also true when the set came from the journal or
    // the lookup and not from a new create call.
    out.fileset_created = true;
  }
  out.file_set_id = utils::any_text_field(file_set, "id");
  // Saved before the file is created, so that fm_remote_sibling_file_set can find this set for
  // other files of the same local file set even if step 7 fails.
  file.remote_file_set_id = Uuid::parse(out.file_set_id);
  db_files.atomic_save(file);

  // 7. A new file.
  if (remote_file.is_null()) {
    const std::string absolute = get_mount_absolute_path(agent, file.directory_path, file.filename);
    const std::string name = destination_name.value_or(remote.filename);
    // Follows the same pattern as step 6, with `remote_file` receiving the full record. It needs
    // the set id settled above, because both the check and the lookup are tied to that set.
    json kept = journal.restore_or_execute(
        file, constants::FILE_MONITOR_REMOTE_FILE_CREATED_STATUS,
        [&] {
          remote_file = api.create_file(asset_id, out.file_set_id, storage_id, file.filename, remote.directory_path,
                                        absolute, name, file.checksum, auto_generate_name,
                                        format_id.empty() ? std::nullopt : std::optional(format_id), std::nullopt,
                                        version_id.empty() ? std::nullopt : std::optional(version_id),
                                        file.size ? std::optional<long long>(*file.size) : std::nullopt);
          return json{{"id", utils::any_text_field(remote_file, "id")}};
        },
        [&](const json& recorded) {
          json read = api.get_asset_file(asset_id, utils::any_text_field(recorded, "id"), {}, "inline", true);
          // A recorded file that belongs to another set is refused. This matters when an earlier
          // attempt recorded a file and this one ended up with a different set.
          if (utils::any_text_field(read, "status") == "DELETED" ||
              !tarnel::same_id(utils::any_text_field(read, "file_set_id"), out.file_set_id))
            throw APIException(fmt::format("{}:Recorded remote file <{}> is not this upload's", path,
                                           utils::any_text_field(recorded, "id")),
                               404);
          remote_file = read;
          return recorded;
        },
        constants::PROGRESS_RECORDER_JSON_TYPE,
        [&]() -> std::optional<json> {
          // A generated name is not known before the answer: the file is
          // found by the name it was registered from.
          auto found = tarnel::find_created_file(api, asset_id, out.file_set_id, remote.directory_path,
                                                 auto_generate_name ? file.filename : name, auto_generate_name);
          if (!found) return std::nullopt;
          remote_file = *found;
          return json{{"id", utils::any_text_field(*found, "id")}};
        });
    // If no callback filled `remote_file`, the journal's value is used when it has an id. Anything
    // else falls through to the error below.
    if (remote_file.is_null() && kept.is_object() && !utils::any_text_field(kept, "id").empty()) remote_file = kept;
    if (!remote_file.is_object() || remote_file.empty()) {
      agent_file_monitor_log().error("Failed to upload file {} on remote storage {}", path, storage_id);
      throw std::runtime_error(fmt::format("{}:{}:Failed to create a remote file", path, asset_id));
    }
    out.file_created = true;
    // The caller needs an upload address. A record with neither URL, such as one holding only the
    // id from the journal, is read again in full.
    if (!remote_file.contains("upload_url") && !remote_file.contains("multipart_upload_url"))
      remote_file = api.get_asset_file(asset_id, utils::any_text_field(remote_file, "id"), {}, "inline", true);
  }
  out.file_response = remote_file;
  // The row gets the file id only once a usable record is at hand; a failure above leaves the row
  // with its set id but without a new file id.
  file.remote_file_id = Uuid::parse(utils::any_text_field(remote_file, "id"));
  db_files.atomic_save(file);
  return out;
}

// Takes one of three paths: a subtitle is registered, local transcoding asks nothing of the cloud,
// and any other file gets either a cloud transcode or an activated version. A deleted remote file
// or an empty id rules out the two requests that need a remote file.
void finalize_remote_file_copy(FileMonitorAgent& agent, const FileModel& file, const std::string& remote_file_id,
                               TarnelAPI& api, bool is_remote_file_deleted) {
  const std::string path = file.full_path();
  const std::string asset_id = tarnel::id_text(file.asset_id);
  utils::FileProgressRecorder journal(constants::FILE_MONITOR_RECORD_TYPE);
  // Both cloud requests below name the remote file by id, so they depend on this flag.
  const bool live = !is_remote_file_deleted && !remote_file_id.empty();
  if (is_remote_file_deleted)
    agent_file_monitor_log().warning("{}:{}:Remote file is DELETED! Cloud transcode job will not be scheduled.",
                                     asset_id, path);
  if (file.subtitle) {
    agent_file_monitor_log().info("{}:{}File discovered as subtitle.", path,
                                  agent.local_transcoding ? "Remote transcode skipped. " : "");
    if (!agent.local_transcoding && live &&
        !journal.record_exists(file, constants::FILE_MONITOR_SUBTITLE_CREATED_STATUS)) {
      api.create_subtitle(asset_id, remote_file_id, {{"file_name", file.filename}});
      // Recorded after the call returns: if the request throws, no record is left and a later run
      // asks again.
      journal.add_record(file, constants::FILE_MONITOR_SUBTITLE_CREATED_STATUS);
    }
  } else if (agent.local_transcoding) {
    agent_file_monitor_log().info("{}:Remote transcode skipped. Local transcoding enabled", path);
  } else {
    // The tests run in order and the first that applies gives the logged reason. All of them lead
    // to the same result, no cloud transcode.
    bool allowed = true;
    if (fm_remote_is_red(file.filename)) {
      agent_file_monitor_log().info("{}:Remote transcode skipped. File discovered as R3D file.", path);
      allowed = false;
    } else if (!agent.can_transcode(file)) {
      agent_file_monitor_log().info("{}:Remote transcode skipped.", path);
      allowed = false;
    } else if (file.sidecar_metadata) {
      agent_file_monitor_log().info("{}:Remote transcode skipped. File discovered as sidecar metadata.", path);
      allowed = false;
    }
    if (allowed && live) {
      agent_file_monitor_log().info("{}:Schedule remote transcode job.", path);
      // An existing record means the transcode was already requested. The request is then skipped,
      // and the version is not activated here either.
      if (!journal.record_exists(file, constants::FILE_MONITOR_CLOUD_TRANSCODING_STATUS)) {
        api.create_cloud_keyframes_and_proxy(asset_id, remote_file_id,
                                             {{"priority", agent.config->keyframes_and_proxy_creation_priority}});
        journal.add_record(file, constants::FILE_MONITOR_CLOUD_TRANSCODING_STATUS);
      }
    } else {
      // Reached when the file is not to be transcoded or has no live remote file. No transcode job
      // will follow in these cases, so the version is activated directly.
      tasks::activate_asset_version_task(api, file);
    }
  }
  // Runs at the end of every path that did not throw, and is skipped when the seam is unset.
  if (helper_seams().drop_mediainfo_cache)
    helper_seams().drop_mediainfo_cache(agent.mount_point, file.directory_path, file.filename);
}

}  // namespace tsg::agent
