// The collection agent actions of the file worker (collection deleted, re-map
// requested, re-map aborted) and the construction steps that restore or
// delete the storage's whole collection mirror.
#include "agents/file_worker/file_worker.h"

#include "agents/collection_mapper/records.h"
#include "agents/file_worker/collection_queues.h"
#include "agents/helpers.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <filesystem>

namespace tsg::agent {

namespace {

// The logger is built on the first call; C++ guarantees a single construction even when several
// threads get here at once.
const logging::Logger& actions_log() {
  static const logging::Logger logger("agent.file_worker.collection_actions");
  return logger;
}

// Names under which the two shared switches are looked up. Each gates one whole-mirror step at the
// end, which turns its own switch off after running through.
const char* const kRestoreToggle = "restore_storage_collection_map";
const char* const kDeleteToggle = "delete_storage_collection_map";

// A bad payload: the action cannot be carried out.
struct BadPayload : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The action was handled before its last step.
struct ActionDone {};

// A JSON null counts as absent, so it yields the fallback or, when `required`, a BadPayload. An
// empty string counts as present and passes even when `required`. A value of another type is
// refused rather than converted.
std::string text_of(const nlohmann::json& payload, const char* key, bool required, const std::string& fallback = "") {
  auto it = payload.find(key);
  if (it == payload.end() || it->is_null()) {
    if (required) throw BadPayload(fmt::format("missing {}", key));
    return fallback;
  }
  if (!it->is_string()) throw BadPayload(fmt::format("bad {}", key));
  return it->get<std::string>();
}

// Cuts `prefix` and the separators after it from the front of `text`; false
// when `text` does not begin with it.
bool cut_prefix(std::string& text, const std::string& prefix) {
  // Comparing before erasing leaves `text` unchanged on false. With the prefix `ROOT`, `ROOT//a/b`
  // becomes `a/b`, and `ROOT` alone becomes empty.
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  text.erase(0, prefix.size());
  while (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.erase(0, 1);
  return true;
}

// The path relative to the mount point, refused when it leaves it.
std::string contained(const std::string& path) {
  try {
    // The external_id branch splits the result at its last slash, so a trailing one would give an
    // empty name: `a/b/` has to become `a/b`. A result of `.` becomes empty, which gives the mount
    // point a single spelling.
    std::string relative = utils::get_relative_path(path);
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    if (relative == ".") relative.clear();
    return relative;
  } catch (const utils::PathOutsideRootError&) {
    // Translated so that the action handlers treat an escaping path like other bad input and still
    // finish the action.
    throw BadPayload(fmt::format("path leaves the mount point: {}", path));
  }
}

// The table name goes into the SQL text because a bound parameter can stand for a value but not
// for an identifier.
void delete_all_rows(const TableInfo& table) { db.execute(fmt::format("DELETE FROM \"{}\"", table.name)); }

}  // namespace

// --- collection_deleted --------------------------------------------------------------------------

void FileWorkerAgent::handle_agent_actions__collection_deleted(int limit) {
  // Takes the lowest ids first, at most `limit` per call. A row is deleted after its work, so an
  // exception other than BadPayload leaves it in the table.
  auto actions = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?",
                                             constants::AGENT_ACTION_COLLECTION_DELETED, static_cast<int64_t>(limit));
  for (const auto& action : actions) {
    try {
      if (!action.payload.is_object()) throw BadPayload("payload is not a map");
      const std::string collection_id = text_of(action.payload, "collection_id", true);
      if (!Uuid::parse(collection_id)) throw BadPayload("bad collection_id");
      collection_queues::schedule_re_map_by_collection_id(collection_id);
    } catch (const BadPayload& e) {
      actions_log().error("{}:Action lacks important data {}: {}", action.type, action.payload.dump(), e.what());
      // In debug mode the error travels on to the caller. The row is deleted first because the
      // throw skips the delete below, and the same bad action would be met again on the next call.
      if (config->debug) {
        db.atomic_delete_instance(action);
        throw;
      }
    }
    db.atomic_delete_instance(action);
  }
  // Runs once per batch, after the re-map requests are queued, instead of once per action; an
  // empty batch skips it.
  if (!actions.empty()) confirm_root_collection_exists(true);
}

// --- abort_collection_map ------------------------------------------------------------------------

void FileWorkerAgent::handle_agent_actions__abort_collection_map(int limit) {
  auto actions = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?",
                                             constants::AGENT_ACTION_ABORT_COLLECTION_MAP, static_cast<int64_t>(limit));
  for (const auto& action : actions) {
    try {
      if (!action.payload.is_object()) throw BadPayload("payload is not a map");
      const std::string job_id = text_of(action.payload, "job_id", false);
      if (!job_id.empty()) {
        // Waiting requests go first, then the progress record, which sits in a different database,
        // so one transaction does not cover both deletes. The job is reported as aborted last, and
        // without an API object the local rows are still removed.
        db.execute(fmt::format("DELETE FROM \"{}\" WHERE \"job_id\" = ?", CollectionMapRequestModel::table().name),
                   job_id);
        db_progress.execute(fmt::format("DELETE FROM \"{}\" WHERE \"type\" = ? AND \"entity_key\" = ?",
                                        ProgressRecord::table().name),
                            constants::REMAP_RECORD_TYPE, job_id);
        if (API) tarnel::update_job_to_aborted(*API, job_id, "Aborted by user");
      }
    } catch (const BadPayload& e) {
      actions_log().error("{}:Action lacks important data {}: {}", action.type, action.payload.dump(), e.what());
    }
    // Reached after a bad payload and after an empty job_id too: such an action is dropped instead
    // of being tried again.
    db.atomic_delete_instance(action);
  }
}

// --- request_collection_map ----------------------------------------------------------------------

bool FileWorkerAgent::process_user_request_collection_map(const FileModel& file, const std::optional<std::string>& job_id,
                                                          int priority, bool enable_unmapping_of_non_local_objects) {
  // True means that a request was passed to the mapper, not that the mapping is done. The refusals
  // all come before the first scheduling call, so a false result leaves neither a map nor an unmap
  // request behind.
  if (!enable_collection_directory_mapping) return false;
  if (!can_map_file_to_collection(*this, file)) return false;
  if (!matches_scan_ignore_patterns(*this, &file).empty()) {
    actions_log().info("{}:Collection matches scan ignore patterns", file.full_path_from_storage_root());
    return false;
  }
  // A file is mapped through its asset, so one without an asset id is refused. Folders need none,
  // which lets a folder without a database row through.
  if (file.file_type == constants::FILE_TYPE_FILE && !file.asset_id) return false;
  if (file.file_type == constants::FILE_TYPE_DIRECTORY && enable_unmapping_of_non_local_objects)
    mapper::schedule_unmap_for_non_local_objects(file, job_id);
  mapper::request_collection_map(file, job_id, priority);
  return true;
}

// Works in two stages. The try block turns the payload into a target and queues it, leaving the
// outcome in `failure` and `closed_files`; the code after it reports that outcome to the job and
// deletes the action. ActionDone ends the first stage early without skipping the second.
void FileWorkerAgent::handle_agent_actions__request_collection_map(int limit) {
  auto actions = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?",
                                             constants::AGENT_ACTION_REQUEST_COLLECTION_MAP,
                                             static_cast<int64_t>(limit));
  for (const auto& action : actions) {
    // Both live outside the try block because the reporting below needs them. The job id is the
    // first field read, so an error in a later field can still be reported to its job.
    std::optional<std::string> job_id;
    std::optional<int64_t> closed_files;
    // Why nothing was queued; empty when something was.
    std::string failure = "Nothing to map";
    try {
      if (!action.payload.is_object()) throw BadPayload("payload is not a map");
      const nlohmann::json& p = action.payload;
      if (auto j = text_of(p, "job_id", false); !j.empty()) job_id = j;
      if (!enable_collection_directory_mapping) {
        actions_log().warning("Skip requested collection map: {}. Collection directory mapping must be enabled!",
                              p.dump());
        failure = "Collection directory mapping must be enabled!";
        throw ActionDone{};
      }
      // 7 applies when the field is absent or null. A string or a fractional number is refused
      // instead of being rounded.
      int priority = 7;
      if (auto it = p.find("priority"); it != p.end() && !it->is_null()) {
        if (!it->is_number_integer()) throw BadPayload("bad priority");
        priority = it->get<int>();
      }
      bool unmapping = false;
      if (auto it = p.find("enable_unmapping_of_non_local_objects"); it != p.end() && !it->is_null()) {
        if (!it->is_boolean()) throw BadPayload("bad enable_unmapping_of_non_local_objects");
        unmapping = it->get<bool>();
      }
      const auto root = mirror_root_collection_id();
      // Does nothing unless the action has a job, an API object exists and a collection is known,
      // so callers can pass an empty optional.
      auto point_job_at = [&](const std::optional<std::string>& collection_id) {
        if (job_id && API && collection_id)
          tarnel::update_job(*API, *job_id, {{"object_type", "collections"}, {"object_id", *collection_id}});
      };
      FileModel target;
      const std::string external_id = text_of(p, "external_id", false);
      if (!external_id.empty()) {
        // The root collection stands in when no row has this external_id, so a job for a folder
        // that is not mapped yet still points at a collection.
        std::optional<std::string> collection_id = root;
        if (auto row = db.select_first<CollectionModel>("WHERE \"external_id\" = ?", external_id))
          collection_id = row->collection_id.str();
        point_job_at(collection_id);
        std::string rest = external_id;
        // An external_id is taken apart from the left: storage id, root collection id, folder
        // path. `STORAGE/ROOT/a/b` shrinks to `ROOT/a/b`, then to `a/b`, giving directory `a` and
        // name `b`. `STORAGE` alone leaves nothing and means the whole root.
        if (!cut_prefix(rest, local_storage_id)) throw BadPayload("external_id of another storage");
        if (rest.empty()) {
          actions_log().info("Root collection map request received!");
          closed_files = collection_queues::get_closed_files_count_by_directory_path("");
          bool queued = false;
          int64_t last = 0;
          for (;;) {
            // Pages by id, not by offset, so rows that vanish during the walk do not shift later
            // ones out of view. Entries directly under the root are the ones queued here.
            auto page = db_files.select<FileModel>("WHERE \"directory_path\" = '' AND \"id\" > ? ORDER BY \"id\" LIMIT 500", last);
            if (page.empty()) break;
            last = page.back().id;
            // The call stands left of `||` so that it runs for each entry; with `queued` first,
            // one success would short-circuit the remaining calls. Unmapping is passed as false
            // because the root gets one request of its own below.
            for (const auto& f : page) queued = process_user_request_collection_map(f, job_id, priority, false) || queued;
          }
          if (unmapping && root) {
            FileModel root_folder;
            root_folder.file_type = constants::FILE_TYPE_DIRECTORY;
            root_folder.collection_id = Uuid(*root);
            mapper::schedule_unmap_for_non_local_objects(root_folder, job_id);
            queued = true;
          }
          if (queued) failure.clear();
          // Thrown even if nothing was queued; `failure` then still holds its initial text and the
          // job is reported as failed.
          throw ActionDone{};
        }
        if (!root || !cut_prefix(rest, *root)) throw BadPayload("external_id outside the root collection");
        const std::string relative = contained(rest);
        if (relative.empty()) throw BadPayload("external_id names no folder");
        auto slash = relative.rfind('/');
        target.directory_path = slash == std::string::npos ? "" : relative.substr(0, slash);
        target.filename = slash == std::string::npos ? relative : relative.substr(slash + 1);
        target.file_type = constants::FILE_TYPE_DIRECTORY;
        actions_log().info("Parsed location: {}", relative);
      } else {
        point_job_at(root);
        std::string directory = contained(text_of(p, "directory_path", true));
        std::string name = text_of(p, "filename", true);
        if (name.find('/') != std::string::npos || name == "..") throw BadPayload("bad filename");
        // Called for its exception alone: the directory passed by itself, and now the joined path
        // has to stay inside the mount point as well.
        contained(join_relative_path(directory, name));
        target.directory_path = directory;
        target.filename = name;
        target.file_type = text_of(p, "file_type", false, constants::FILE_TYPE_DIRECTORY);
        if (target.file_type != constants::FILE_TYPE_DIRECTORY && target.file_type != constants::FILE_TYPE_FILE)
          throw BadPayload("bad file_type");
      }
      // A known row brings its asset id and other columns. Without one the target keeps just path
      // and type: a folder can still be queued, while a file has no asset id and is refused.
      if (auto row = db_files.select_first<FileModel>(
              "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", target.directory_path,
              target.filename, target.file_type))
        target = *row;
      closed_files = collection_queues::get_closed_files_count_by_directory_path(target.full_path());
      std::error_code ec;
      // The error_code overload returns false instead of throwing, so a path that cannot be
      // examined is reported as not found.
      if (!std::filesystem::exists(get_mount_absolute_path(*this, target.directory_path, target.filename), ec)) {
        failure = fmt::format("{}:Path not found", target.full_path_from_storage_root());
        actions_log().warning("{}", failure);
      } else if (process_user_request_collection_map(target, job_id, priority, unmapping)) {
        failure.clear();
      } else {
        failure = fmt::format("{}:Path cannot be mapped to a collection", target.full_path_from_storage_root());
      }
    } catch (const BadPayload& e) {
      actions_log().error("{}:Action lacks important data {}: {}", action.type, action.payload.dump(), e.what());
      failure = fmt::format("Action lacks important data: {}", e.what());
      // The throw skips the reporting and the delete at the end of the loop, so both are done here
      // first.
      if (config->debug) {
        db.atomic_delete_instance(action);
        if (job_id && API) tarnel::update_job_to_failed(*API, *job_id, failure);
        throw;
      }
    } catch (const ActionDone&) {
      // Handled above: the mapping is off, or the root was queued.
    }
    // An empty `failure` means success and starts a progress record with the number of closed
    // files as its total; otherwise the job fails with the text, cut to 1000 bytes.
    if (job_id) {
      if (failure.empty()) {
        utils::JobProgressRecorder::add_record(*job_id, closed_files.value_or(0));
      } else if (API) {
        tarnel::update_job_to_failed(*API, *job_id, failure.substr(0, 1000));
      }
    }
    db.atomic_delete_instance(action);
  }
}

// --- the whole mirror ------------------------------------------------------------------------------

void FileWorkerAgent::schedule_all_files_to_collection_map(int limit) {
  utils::SharedToggle toggle(kRestoreToggle);
  if (toggle.is_off()) return;
  actions_log().info("Restore collections map");
  // Resumes after the last stored id, so an interrupted run does not start from the beginning.
  int64_t last_id = toggle.last_id();
  for (;;) {
    // Checked once per page. Returning here leaves the toggle on, so the next call continues from
    // the stored id.
    if (stop_requested()) {
      actions_log().info("Restore files map to collections interrupted on id: {}", last_id);
      return;
    }
    auto page = db_files.select<FileModel>(
        "WHERE \"id\" > ? AND \"transferring\" = 0 AND \"growing\" = 0 AND \"checksuming\" = 0 AND "
        "\"exported\" = 0 ORDER BY \"id\" LIMIT ?",
        last_id, static_cast<int64_t>(limit));
    if (page.empty()) break;
    std::vector<FileModel> queued;
    for (auto& f : page) {
      std::error_code ec;
      // Entries missing on disk or matching an ignore pattern are left out of the request, but the
      // stored id still moves past them.
      if (!std::filesystem::exists(get_mount_absolute_path(*this, f.directory_path, f.filename), ec)) continue;
      if (!matches_scan_ignore_patterns(*this, &f).empty()) continue;
      queued.push_back(std::move(f));
    }
    if (!queued.empty()) mapper::request_collection_map_bulk(queued);
    // Stored only once the page is queued: a kill in between repeats it.
    last_id = page.back().id;
    toggle.set_last_id(last_id);
    // A short page is the last one: with a limit of 500 and 620 matching rows, the second page has
    // 120 and ends the loop without another query.
    if (static_cast<int64_t>(page.size()) < limit) break;
  }
  toggle.turn_off();
}

void FileWorkerAgent::delete_files_map_to_collections() {
  utils::SharedToggle toggle(kDeleteToggle);
  if (toggle.is_off()) return;
  // Leaves before the toggle is touched, so the deletion stays pending until an API object exists.
  if (!API) return;
  actions_log().info("Delete collections map started");
  if (auto root = mirror_root_collection_id()) {
    try {
      API->retry_500().delete_collection(*root, false);
    } catch (const APIException& e) {
      actions_log().error("{}:failed to delete root collection {}", *root, e.what());
    }
  } else {
    actions_log().info("Root collection not found! Collection deletion skipped.");
  }
  // Files lose their link to the mirror before the collection rows and the waiting requests are
  // cleared. These statements can be repeated without harm, and the toggle goes off last, so a run
  // cut short is done again from the start.
  db_files.execute(fmt::format("UPDATE \"{}\" SET \"collection_id\" = NULL WHERE \"collection_id\" IS NOT NULL",
                               FileModel::table().name));
  delete_all_rows(CollectionModel::table());
  delete_all_rows(DeleteCollectionModel::table());
  delete_all_rows(CollectionUnMapRequestModel::table());
  delete_all_rows(NonLocalCollectionUnMapRequestModel::table());
  delete_all_rows(CollectionMapRequestModel::table());
  toggle.turn_off();
  actions_log().info("Delete collections map completed");
}

void FileWorkerAgent::join_restore_thread() {
  // Joining a thread that is not joinable throws, hence the test. The call blocks until the
  // thread's function returns; the reset afterwards makes a second call do nothing.
  if (restore_collection_map_thread_ && restore_collection_map_thread_->joinable())
    restore_collection_map_thread_->join();
  restore_collection_map_thread_.reset();
}

}  // namespace tsg::agent
