// Auto-versioning: the changed file set moved to a new format, the remote
// target of its upload, the new version and its migration, the roads of a file
// on an old version.
#include "agents/file_monitor/auto_version.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/helpers.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/common.h"
#include "cloud/objects/create_lookup.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/exceptions.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/storage_errors.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"

#include <nlohmann/json.hpp>

#include <set>

namespace tsg::agent {

using nlohmann::json;

namespace {

std::string avm_text(const json& record, const char* key) { return utils::any_text_field(record, key); }

// Accepts both shapes of a listing, a bare array or an object with an "objects" array. Anything
// else counts as an empty page, so callers can loop without checks.
json avm_objects(const json& page) {
  if (page.is_array()) return page;
  if (page.is_object() && page.contains("objects") && page["objects"].is_array()) return page["objects"];
  return json::array();
}

// The format has to be a JSON object, because value() throws on other types. Components without an
// id are passed over.
json avm_component_ids(const json& format) {
  json ids = json::array();
  for (const auto& c : format.value("components", json::array()))
    if (c.is_object() && c.contains("id")) ids.push_back(c["id"]);
  return ids;
}

// Ids of the records of a page.
json avm_ids(const json& page) {
  json ids = json::array();
  for (const auto& r : avm_objects(page)) ids.push_back(avm_text(r, "id"));
  return ids;
}

// Compares strings only, so the lists given to it must hold ids as text, the way avm_ids builds
// them.
bool avm_listed(const json& ids, const std::string& id) {
  for (const auto& i : ids)
    if (i.is_string() && i.get<std::string>() == id) return true;
  return false;
}

// A copy of a cloud file record for a create call: every field that has a
// value, without its id and without the URLs signed for the object of the
// record copied.
json avm_file_copy(const json& record) {
  // Nulls and the two status fields are left out as well. The version, format and file set ids are
  // still those of the source, so callers overwrite them before creating the record.
  static const std::set<std::string> dropped = {"id",         "url",           "upload_url", "upload_credentials",
                                                "multipart_upload_url", "file_set_status", "format_status"};
  json copy = json::object();
  for (const auto& [key, value] : record.items())
    if (!value.is_null() && !dropped.count(key)) copy[key] = value;
  return copy;
}

// The format of that name on the version that the ids listed before its
// creation do not hold (the one a create call whose answer was lost made).
std::optional<json> avm_created_format(TarnelAPI& api, const std::string& asset_id, const std::string& version_id,
                                       const std::string& name, const json& before) {
  // The name alone does not identify the new format, because the version may already have one
  // called ORIGINAL. With "a" listed before and "a" and "b" found now under that name, "b" is the
  // one created.
  for (const auto& f : avm_objects(api.get_asset_formats(asset_id, version_id, {}, {{"per_page", 100}})))
    if (avm_text(f, "name") == name && avm_text(f, "status") != "DELETED" && !avm_listed(before, avm_text(f, "id")))
      return f;
  return std::nullopt;
}

// Two journal steps: the ids present beforehand, then the creation. The order matters, since a
// list taken after the creation would contain the new format and the lookup would pass over it.
// Each use within one closing needs its own step name, as "format" and "latest_format" have.
json avm_create_format(VersioningRun& run, const std::string& step, const std::string& name,
                       const std::string& version_id) {
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  const json before = run.once(step + "_before", [&] {
    return avm_ids(run.api.retry_500().get_asset_formats(asset_id, version_id, {}, {{"per_page", 100}}));
  });
  return run.once(
      step,
      [&] {
        json metadata = run.metadata.is_null() ? json::object() : run.metadata;
        // Create calls use run.api directly, while reads and updates go through retry_500().
        // Repeating a create could leave a second record, so a lost answer is settled by the
        // lookup instead.
        return run.api.create_format(asset_id, metadata, name, version_id);
      },
      [&] { return avm_created_format(run.api, asset_id, version_id, name, before); });
}

}  // namespace

std::string VersioningRun::path() const { return file.full_path(); }

// Runs a step under a journal key of the file, for example "auto_version_format" for "format", and
// gives back the recorded value when there is one. Step names must therefore be distinct among the
// steps of one closing and stay the same between tries. A step without a lookup has to bear being
// run again, as it may fail after its cloud call but before its record.
json VersioningRun::once(const std::string& step, const std::function<json()>& execute,
                         const std::function<std::optional<json>()>& lookup) {
  return agent.progress_recorder->restore_or_execute(file, "auto_version_" + step, execute, {}, "json", lookup);
}

// Prepares the place the new content will be uploaded to: a file set on the storage of the earlier
// remote copy, then one file in it. remote_copy has to be a real record, which the caller makes
// sure of through create_remote. The result is the file set id first, then the file id.
std::pair<std::string, std::string> create_remote_file_set_for_versioned_file_transfer(VersioningRun& run,
                                                                                       const json& new_format,
                                                                                       const json& remote_copy) {
  FileModel& file = run.file;
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  const std::string format_id = avm_text(new_format, "id");
  const std::string storage_id = avm_text(remote_copy, "storage_id");
  const std::string version_id = avm_text(new_format, "version_id");
  json file_set = run.once(
      "remote_file_set",
      [&] {
        return run.api.create_fileset(asset_id, avm_component_ids(new_format), format_id, storage_id,
                                      file.directory_path, file.filename, false, std::nullopt, version_id);
      },
      [&] {
        // The format was created for this run, so a set on it with the same storage, folder and
        // name is the one this step made.
        return tarnel::find_created_file_set(run.api, asset_id, format_id, storage_id, file.filename,
                                             file.directory_path);
      });
  const std::string file_set_id = avm_text(file_set, "id");
  json remote_file = run.once(
      "remote_file",
      [&] {
        // The earlier remote record supplies the remaining fields; whatever describes the content
        // or its place in the asset is replaced below.
        json body = avm_file_copy(remote_copy);
        body["version_id"] = version_id;
        body["format_id"] = format_id;
        body["file_set_id"] = file_set_id;
        // The stored name carries a random part, so it differs from the earlier object's name. It
        // also cannot be known again after a lost answer, which is why the lookup does not search
        // by name.
        body["name"] = utils::pad_name_with_random_id(file.filename);
        // The content is not there yet; it is uploaded later, when closing passes the new target
        // to the transfer.
        body["status"] = "OPEN";
        body["size"] = file.size ? json(*file.size) : json(nullptr);
        body["checksum"] = file.checksum ? json(*file.checksum) : json(nullptr);
        body["file_date_modified"] = utils::isoformat(file.modification_date);
        return run.api.create_file_simple(asset_id, body);
      },
      [&]() -> std::optional<json> {
        // The file set is new and gets a single file from this method, so the first entry is that
        // file.
        json files = avm_objects(run.api.get_files_for_file_set(asset_id, file_set_id, 100));
        if (files.empty()) return std::nullopt;
        return files.front();
      });
  return {file_set_id, avm_text(remote_file, "id")};
}

// Creates the format on the changed file's current version and attaches the existing file set to
// it, keeping the set's id. The format must exist before
// create_asset_version_from_existing_version runs, because the migration carries it over. Without
// create_remote the two remote ids stay unset, and the caller tests for that.
MovedFileSet move_changed_file_set_to_separate_format(VersioningRun& run, const std::string& format_name,
                                                      const json& remote_copy, bool create_remote) {
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  const std::string file_set_id = avm_text(run.cloud_file, "file_set_id");
  MovedFileSet moved;
  moved.format = avm_create_format(run, "format", format_name, avm_text(run.cloud_file, "version_id"));
  const std::string format_id = avm_text(moved.format, "id");
  // Sets fixed values, so a repeat after a lost answer gives the same state and no lookup is
  // needed.
  run.once("file_set_moved", [&] {
    return run.api.retry_500().update_file_set(
        asset_id, file_set_id, {{"format_id", format_id}, {"component_ids", avm_component_ids(moved.format)}});
  });
  // File records carry their own format_id, apart from that of their set. The whole loop is one
  // step: a failure halfway starts it over, which only writes the same id again.
  run.once("files_moved", [&] {
    json ids = json::array();
    for (const auto& f : avm_objects(run.api.retry_500().get_files_for_file_set(asset_id, file_set_id, 100))) {
      run.api.retry_500().update_file(asset_id, avm_text(f, "id"), nullptr, {{"format_id", format_id}});
      ids.push_back(avm_text(f, "id"));
    }
    return ids;
  });
  if (create_remote) {
    auto [set_id, file_id] = create_remote_file_set_for_versioned_file_transfer(run, moved.format, remote_copy);
    moved.remote_file_set_id = set_id;
    moved.remote_file_id = file_id;
  }
  return moved;
}

// Creates a version out of another and waits until the files outside the excluded formats report
// the new version id. The id is returned even when the wait runs out; a failed creation is thrown.
std::string create_asset_version_from_existing_version(VersioningRun& run, const std::string& source_version_id,
                                                       const std::vector<std::string>& exclude_format_ids,
                                                       int timeout) {
  const std::string path = run.path();
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  TarnelAPI& api = run.api.retry_500();
  const json excluded(exclude_format_ids);
  agent_file_monitor_log().info("{}:Exclude formats: {}", path, excluded.dump());

  json to_migrate = json::array();
  // Files of excluded formats stay behind and must not be waited for, or the loop below would run
  // to its timeout. A file listed by both sources is taken once.
  auto consider = [&](const json& f) {
    const std::string id = avm_text(f, "id");
    if (!id.empty() && !avm_listed(excluded, avm_text(f, "format_id")) && !avm_listed(to_migrate, id))
      to_migrate.push_back(id);
  };
  for (const auto& f : avm_objects(api.get_asset_files(asset_id, source_version_id, {{"per_page", 100}}))) consider(f);
  // The changed file's own set is added separately, so its files are waited for even if the
  // listing of the version, a page of 100, does not show them. On a retry they may already have
  // left the source version; the first poll then clears them.
  for (const auto& f : avm_objects(api.get_files_for_file_set(asset_id, avm_text(run.cloud_file, "file_set_id"), 100)))
    consider(f);
  agent_file_monitor_log().info("{}:{}:Files to migrate: {}", asset_id, path, to_migrate.dump());

  // Taken before the creation, so the lookup can recognise the new version as the one missing from
  // this list.
  const json before = run.once("versions_before", [&] {
    json asset = api.get_asset(asset_id);
    return avm_ids(asset.value("versions", json::array()));
  });
  json version;
  try {
    version = run.once(
        "version",
        [&] {
          return run.api.create_asset_version_from_another_version(
              asset_id, source_version_id, run.file.filename,
              {{"title", run.file.filename}, {"exclude_format_ids", excluded}});
        },
        [&]() -> std::optional<json> {
          json asset = api.get_asset(asset_id);
          for (const auto& v : asset.value("versions", json::array()))
            if (!avm_listed(before, avm_text(v, "id"))) return v;
          return std::nullopt;
        });
  } catch (const APIException& e) {
    agent_file_monitor_log().error("{}:Failed to add a new version: {}", path, e.what());
    // Thrown on so that the closing fails without a recorded result and can be tried again.
    throw;
  }
  const std::string version_id = avm_text(version, "id");

  std::set<std::string> remaining;
  for (const auto& id : to_migrate) remaining.insert(id.get<std::string>());
  // Kept apart because the remaining set is also empty after a successful wait; the log lines
  // below tell the two cases apart.
  const bool empty = remaining.empty();
  // The timeout counts rounds with a pause of about one second between them, and the time of the
  // requests comes on top. With 0 there is no round at all, and pending files lead straight to the
  // timeout warning.
  for (int poll = 0; poll < timeout && !remaining.empty(); ++poll) {
    agent_file_monitor_log().info("{}:Waiting for version migration to complete", path);
    // A round ends at the first file that has not arrived, which saves requests. With a, b and c
    // pending and only a moved, a is erased and the next round starts at b.
    for (auto it = remaining.begin(); it != remaining.end();) {
      json f;
      try {
        f = run.api.get_asset_file(asset_id, *it);
      } catch (const APIException& e) {
        // A failed request ends this round only. The file stays pending and is asked for again in
        // the next one.
        agent_file_monitor_log().warning("Failed to request a file: {}", e.what());
        break;
      }
      if (avm_text(f, "version_id") != version_id) break;
      it = remaining.erase(it);
    }
    if (remaining.empty()) break;
    // A supplied sleep replaces the real pause. Without one, the wait is on the agent's stop event
    // instead of a plain sleep.
    if (run.sleep)
      run.sleep(1.0);
    else
      run.agent.main_threading_stop_event.wait(1.0);
  }
  if (empty)
    agent_file_monitor_log().info("{}:auto-version:empty version", path);
  else if (remaining.empty())
    agent_file_monitor_log().info("{}:auto-version:ready", path);
  else
    agent_file_monitor_log().warning("{}:auto-version:timeout reached", path);
  return version_id;
}

// Moves a file set across versions by copying records, where the other road re-attaches the set.
// The order protects the data: copies are made first, local rows are pointed at them next, and the
// source records are deleted last. The given file gets its new ids in memory only; saving it is
// left to the caller.
void slow_move_file_set_to_another_version(VersioningRun& run, const json& target_format, const json& source_file_set,
                                           const json& component_ids) {
  FileModel& file = run.file;
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  const std::string changed_id = avm_text(run.cloud_file, "id");
  const std::string source_set_id = avm_text(source_file_set, "id");
  const std::string source_version_id = avm_text(run.cloud_file, "version_id");
  const std::string format_id = avm_text(target_format, "id");
  const std::string version_id = avm_text(target_format, "version_id");
  const std::string storage_id = avm_text(source_file_set, "storage_id");
  const std::string base_dir = avm_text(source_file_set, "base_dir");
  const std::string set_name = avm_text(source_file_set, "name");
  // The new set keeps the storage, folder and name of the source, so the copied records describe
  // the same files on disk.
  json new_set = run.once(
      "moved_file_set",
      [&] {
        return run.api.create_fileset(asset_id, component_ids, format_id, storage_id, base_dir, set_name, false,
                                      std::nullopt, version_id);
      },
      [&] { return tarnel::find_created_file_set(run.api, asset_id, format_id, storage_id, set_name, base_dir); });
  const std::string new_set_id = avm_text(new_set, "id");
  // Journaled because the sources are deleted further down. A retry that listed them again could
  // find none and fail for want of the changed file.
  const json sources = run.once("moved_source_files", [&] {
    json live = json::array();
    for (const auto& f : avm_objects(run.api.retry_500().get_files_for_file_set(asset_id, source_set_id, 100)))
      if (avm_text(f, "status") != "DELETED") live.push_back(f);
    return live;
  });

  std::vector<std::pair<json, json>> copies;  // (source, copy)
  json changed_copy;
  for (const auto& source : sources) {
    const std::string source_id = avm_text(source, "id");
    // One step per source file, named by its id. If the third of five fails, the next try restores
    // the first two and goes on from there.
    json made = run.once(
        "moved_file_" + source_id,
        [&] {
          json body = avm_file_copy(source);
          body["version_id"] = version_id;
          body["format_id"] = format_id;
          body["file_set_id"] = new_set_id;
          // Only the changed file takes its size and dates from the local row; its siblings keep
          // what their source records say.
          if (source_id == changed_id) {
            body["size"] = file.size ? json(*file.size) : json(nullptr);
            // Without a new checksum, the one copied from the source has to go, since it describes
            // the content before the change.
            if (file.checksum)
              body["checksum"] = *file.checksum;
            else
              body.erase("checksum");
            body["file_date_modified"] = utils::isoformat(file.modification_date);
            body["file_date_created"] = utils::isoformat(file.creation_date);
            // The copy is created as closed with its final values, so this road needs no separate
            // closing update.
            body["status"] = "CLOSED";
          }
          return run.api.create_file_simple(asset_id, body);
        },
        [&] {
          return tarnel::find_created_file(run.api, asset_id, new_set_id, avm_text(source, "directory_path"),
                                           avm_text(source, "name"));
        });
    if (source_id == changed_id) changed_copy = made;
    copies.emplace_back(source, made);
  }
  // Checked before any local row is changed or any source deleted, so stopping here leaves the
  // source files in place.
  if (!changed_copy.is_object()) throw AutoVersionError("failed to find rediscovered file");

  file.local_file_id = Uuid::parse(avm_text(changed_copy, "id"));
  file.local_file_set_id = Uuid::parse(new_set_id);
  file.format_id = Uuid::parse(format_id);
  file.version_id = Uuid::parse(version_id);
  // Stored as JSON text, the form load_closed_file_component_ids parses.
  file.component_ids = component_ids.dump();

  for (const auto& [source, copy] : copies) {
    const std::string name = avm_text(source, "name");
    const std::string folder = avm_text(source, "directory_path");
    agent_file_monitor_log().info("{}:{}:Update old file version missing", asset_id, join_relative_path(folder, name));
    // Finds the local rows of the moved files that still name the old version. The row being
    // closed is left out by its id, because its new values are held in memory and a save here
    // would compete with them.
    auto rows = db_files.select<FileModel>(
        "WHERE \"asset_id\" = ? AND \"version_id\" = ? AND \"filename\" = ? AND \"directory_path\" = ? AND \"id\" != ?",
        Uuid::parse(asset_id).value_or(Uuid()).hex(), Uuid::parse(source_version_id).value_or(Uuid()).hex(), name, folder, file.id);
    for (auto& row : rows) {
      row.version_id = file.version_id;
      row.format_id = file.format_id;
      row.local_file_set_id = file.local_file_set_id;
      row.local_file_id = Uuid::parse(avm_text(copy, "id"));
      // The component ids belong to the former format, so they are cleared and can be requested
      // again from the new one. The remote ids go as well, since they name copies made for the old
      // version.
      row.component_ids.reset();
      row.remote_file_id.reset();
      row.remote_file_set_id.reset();
      db_files.atomic_save(row);
    }
  }
  // Deletions are not journaled, so a retry repeats them. A 404 then means the record is already
  // gone and is accepted; other errors are thrown.
  for (const auto& [source, copy] : copies) {
    try {
      run.api.retry_500().delete_asset_file(asset_id, avm_text(source, "id"));
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
    }
  }
  // The source set is removed only when no live file is left in it. A file added after the source
  // list was journaled was not copied, so it keeps the set alive.
  try {
    json left = json::array();
    for (const auto& f : avm_objects(run.api.retry_500().get_files_for_file_set(asset_id, source_set_id, 100)))
      if (avm_text(f, "status") != "DELETED") left.push_back(avm_text(f, "id"));
    if (left.empty())
      run.api.retry_500().delete_file_set(asset_id, source_set_id, true, true);
    else
      agent_file_monitor_log().info("{}:Files left in file set: {}", run.path(), left.dump());
  } catch (const APIException& e) {
    if (tarnel::status_of(e) != 404) throw;
  }
}

// Builds a new version from the one the changed file is on, then recreates the file's format there
// under the same name and copies the file set into it.
void slow_move_changed_file_set_to_new_format_on_latest_version(VersioningRun& run) {
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  const std::string version_id = avm_text(run.cloud_file, "version_id");
  // The changed file's format stays on the old version because its set is moved by the copying
  // below. Left in the migration, it would reach the new version as well.
  std::vector<std::string> excluded = {avm_text(run.cloud_file, "format_id")};
  for (auto& id : get_list_of_ppro_proxy_format_ids(run.api, asset_id, version_id)) excluded.push_back(id);
  const std::string new_version = create_asset_version_from_existing_version(run, version_id, excluded);
  const json old_format = run.once("old_format", [&] {
    return run.api.retry_500().get_format(asset_id, avm_text(run.cloud_file, "format_id"));
  });
  const json format = avm_create_format(run, "latest_format", avm_text(old_format, "name"), new_version);
  // Read once and kept, because the move may delete this set at its end and a retry could no
  // longer fetch it.
  const json file_set = run.once("old_file_set", [&] {
    return run.api.retry_500().get_file_set(asset_id, avm_text(run.cloud_file, "file_set_id"));
  });
  slow_move_file_set_to_another_version(run, format, file_set, avm_component_ids(format));
}

// Handles a changed file whose version is not the latest, by one of three roads: join the latest
// version's original format when a copy of the file is found there, promote the old version when
// the file is alone on its format, or make a new version. The choice is journaled, so a retry
// stays on the road it started.
void process_auto_versioning_of_old_version(VersioningRun& run, const std::string& latest_version_id) {
  FileModel& file = run.file;
  const std::string path = run.path();
  const std::string asset_id = avm_text(run.cloud_file, "asset_id");
  agent_file_monitor_log().info("{}:File is not part of latest version: {}", path, latest_version_id);
  // The remote ids belong to the content before the change. Kept, they would let closing compare
  // the new file with an outdated upload.
  file.remote_file_id.reset();
  file.remote_file_set_id.reset();

  // What the road takes is decided once: the moves change what a second look
  // would find.
  const json plan = run.once("old_version_plan", [&] {
    json original = tarnel::get_original_format(run.api.retry_500(), asset_id, latest_version_id).value_or(nullptr);
    bool copy = false;
    if (original.is_object()) {
      const std::string format_id = avm_text(original, "id");
      const std::string checksum = file.checksum.value_or("");
      // The local copy is looked for first; the remote check runs only when none is found and a
      // remote storage is known.
      copy = search_for_file_local_copy(run.agent, run.api, file, asset_id, checksum, format_id, latest_version_id)
                 .is_object();
      if (!copy && run.remote_storage.is_object()) {
        // The check needs a file that claims to be on the latest version. A copy is changed for
        // that, so the ids of the real one stay as they are.
        FileModel probe = file;
        probe.asset_id = Uuid::parse(asset_id);
        probe.format_id = Uuid::parse(format_id);
        probe.version_id = Uuid::parse(latest_version_id);
        try {
          auto [skip, record] = tarnel::skip_upload_for_already_uploaded_file(
              run.api, probe, avm_text(run.remote_storage, "id"), run.agent.remote_path,
              avm_text(run.remote_storage, "method"), false, true, run.agent.local_storage_id, format_id);
          copy = skip && record;
        } catch (const remote_storage::RemoteStorageException& e) {
          agent_file_monitor_log().warning("{}:Skip upload check failed: {}", path, e.what());
          // A failed check still counts as a copy when the exception carries a file record;
          // without one, no copy is assumed.
          copy = e.file_response_json.has_value();
        }
      }
    }
    json on_format = avm_objects(run.api.retry_500().get_asset_files(
        asset_id, avm_text(run.cloud_file, "version_id"), {{"format_id", avm_text(run.cloud_file, "format_id")}}));
    // Counts live files on the old format, the changed one included. One means it is alone there;
    // 0 or 2 and more rule out the promotion.
    long live = 0;
    for (const auto& f : on_format)
      if (avm_text(f, "status") != "DELETED") ++live;
    return json{{"original", original}, {"copy", copy}, {"only_file", live == 1}};
  });

  // A copy on the latest version wins over the promotion, even when the changed file is alone on
  // its format.
  if (plan["original"].is_object() && plan["copy"].get<bool>()) {
    const json file_set = run.once("old_file_set", [&] {
      return run.api.retry_500().get_file_set(asset_id, avm_text(run.cloud_file, "file_set_id"));
    });
    slow_move_file_set_to_another_version(run, plan["original"], file_set, avm_component_ids(plan["original"]));
  } else if (plan["only_file"].get<bool>()) {
    const std::string version_id = avm_text(run.cloud_file, "version_id");
    // The old version is promoted as it stands: no file moves and the cloud ids remain valid. The
    // file record still describes the former content, which is why the closing update follows.
    run.once("promoted", [&] { return run.api.retry_500().promote_asset_version(asset_id, version_id); });
    agent_file_monitor_log().info("{}:{}:Version promoted", asset_id, path);
    run.once("file_closed", [&] {
      return run.api.retry_500().update_file(
          asset_id, avm_text(run.cloud_file, "id"), nullptr,
          {{"size", file.size ? json(*file.size) : json(nullptr)},
           {"checksum", file.checksum ? json(*file.checksum) : json(nullptr)},
           {"file_date_modified", utils::isoformat(file.modification_date)},
           {"status", "CLOSED"},
           {"file_date_created", utils::isoformat(file.creation_date)}});
    });
  } else {
    // Reached when no copy was found on the latest version and the file does not stand alone on
    // its format.
    slow_move_changed_file_set_to_new_format_on_latest_version(run);
  }
}

}  // namespace tsg::agent
