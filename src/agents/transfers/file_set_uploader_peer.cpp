// The uploader agent's roads to other gateways and its exports: a file set
// for another gateway's storage goes through an intermediate cloud storage
// (a matching copy there is reused) and the cloud queues its download for the
// destination; an export uploads a temporary file set, either straight into
// a cloud storage (the objects stay, the records go) or into an intermediate
// storage that the destination gateway downloads from.
#include "agents/transfers/file_set_uploader.h"

#include <fmt/format.h>

#include <map>

#include "agents/agent.h"
#include "agents/helpers.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/destination_folders.h"
#include "agents/transfers/file_set_uploader_internal.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/storage_errors.h"
#include "core/text.h"
#include "db/database.h"
#include "db/models.h"
#include "db/shared_cache.h"
#include "storage/job_handler.h"
#include "storage/remote_storage.h"
#include "storage/backends/s3.h"

namespace tsg::transfers {

using nlohmann::json;
using uploader_detail::flag_of;
using uploader_detail::posix_join;
using uploader_detail::same_id;

namespace {

// cache.db keys of temporary sets not yet handed over or dropped:
// prefix + transfer id -> {"asset_id", "file_set_id"}.
inline const char* const PEER_TEMPORARY_SET_KEY_PREFIX = "uploader_temporary_file_set:";

// Transfer "42" gives "uploader_temporary_file_set:42", so each transfer remembers at most one set
// and a new one takes the place of the old.
std::string peer_temporary_set_key(const std::string& transfer_id) {
  return PEER_TEMPORARY_SET_KEY_PREFIX + transfer_id;
}

// Yields an object for every input: a storage that isn't an object, absent settings, and settings
// that are null or of another type all become {}. Callers can then read and add keys without
// checking.
json peer_settings_of(const json& storage) {
  json settings = storage.is_object() ? storage.value("settings", json::object()) : json::object();
  return settings.is_object() ? settings : json::object();
}

// The record's value under `key` when it is not null.
void peer_copy_when_set(const json& from, json& to, const char* key) {
  if (!from.is_object()) return;
  auto it = from.find(key);
  if (it != from.end() && !it->is_null()) to[key] = *it;
}

// Entries that aren't strings are dropped and a value that isn't an array gives an empty list, so
// ["/a", 5, "/b"] becomes ["/a", "/b"].
std::vector<std::string> peer_text_list(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Deletes a temporary set with its objects and forgets it; a cloud error is
// logged and the set stays remembered for a later attempt.
void peer_drop_temporary_set(TarnelAPI& api, const std::string& asset_id, const std::string& set_id,
                             const std::string& transfer_id) {
  try {
    // The cache row goes only after the cloud call has succeeded. In the other order a failed
    // deletion would leave a set that nothing remembers.
    api.delete_files_for_temporary_file_set(asset_id, set_id, true);
    if (!transfer_id.empty()) utils::delete_cache_value(peer_temporary_set_key(transfer_id));
  } catch (const APIException& e) {
    file_set_uploader_log().error("Failed to delete temporary file set<{}>: {}", set_id, e.what());
  }
}

}  // namespace

// ---- backends ---------------------------------------------------------------------

namespace {

// The settings come apart from the storage record so that a caller can alter them for one upload.
// An unavailable method throws a TransferError before the factory is called.
std::unique_ptr<remote_storage::RemoteStorage> peer_backend(FileSetUploaderAgent& uploader, const json& storage,
                                                            const json& settings) {
  agent::Agent& agent = uploader.agent;
  const std::string method = utils::any_text_field(storage, "method");
  const auto& available = uploader.upload_methods_available;
  if (std::find(available.begin(), available.end(), method) == available.end())
    throw TransferError(fmt::format("Uploads to {} storages are not available yet", method));
  remote_storage::StorageContext context;
  context.app_id = agent.config->app_id;
  context.tarnel_url = agent.config->tarnel_url;
  context.auth_token = agent.config->auth_token;
  context.disable_gcs_parallel_upload = agent.config->disable_gcs_parallel_upload;
  // -1 stands for no logging queue.
  context.log_queue_fd = agent.logging_queue.value_or(-1);
  context.storage_settings = settings;
  context.config = agent.config.get();
  return uploader.remote_storage_factory(method, context);
}

// Builds the error without throwing it; the callers throw. The text names the configured storage
// when there is one, so a wrong id can be told from having no storage at all.
TransferError peer_no_remote_storage(const agent::Agent& agent) {
  if (agent.remote_storage_id && !agent.remote_storage_id->empty())
    return TransferError(fmt::format("Remote files storage<{}> not found!", *agent.remote_storage_id));
  return TransferError("No remote files storage found!");
}

// This storage's remote files storage; a TransferError when none exists.
json peer_remote_files_storage(agent::Agent& agent) {
  json storage;
  try {
    storage = agent::fetch_remote_files_storage(agent);
  } catch (const APIException& e) {
    // A 404 is read as "no such storage" and turned into the clearer TransferError below. Other
    // cloud errors pass through unchanged, as they say nothing about whether the storage exists.
    if (e.status_code != 404) throw;
  }
  if (!storage.is_object() || utils::any_text_field(storage, "id").empty()) throw peer_no_remote_storage(agent);
  return storage;
}

}  // namespace

// ---- to another gateway through a cloud storage -----------------------------------

std::optional<std::string> FileSetUploaderAgent::upload_file_set__file_storage(const json& transfer,
                                                                               const json& file_sets,
                                                                               const json& original_files,
                                                                               const json& destination_storage_data) {
  // Covers the exits by exception and early return. The normal path releases the lock earlier,
  // after which this second release does nothing.
  struct ReleaseAtEnd {
    RemoteFileSetLock& lock;
    ~ReleaseAtEnd() { lock.release(); }
  } release_at_end{remote_file_set_lock};
  TarnelAPI& api = *agent.API;
  TarnelAPI& retrying = api.retry_errors();
  const std::string job_id = utils::any_text_field(transfer, "job_id");
  const std::string transfer_id = utils::any_text_field(transfer, "id");
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  const std::string destination_id = utils::any_text_field(destination_storage_data, "id");
  const json wanted_components = transfer.value("component_ids", json::array());

  // 1. A reused copy is never deleted by the destination.
  bool delete_source_file_set_after_download = flag_of(transfer, "delete_source_file_set_after_download");

  // 2. A copy of the same components on a cloud storage.
  std::optional<std::string> intermediate_set_id;
  std::string matched_storage_id;
  // Until a copy is found all source files are due for upload; a match replaces both lists.
  json files_to_upload = original_files.is_array() ? original_files : json::array();
  json remote_files = json::array();
  for (const auto& file_set : file_sets.is_array() ? file_sets : json::array()) {
    if (file_set.value("component_ids", json::array()) != wanted_components) continue;
    // Sets on FILE storages are passed over, as the copy has to sit on a cloud storage that the
    // destination can download from.
    if (utils::any_text_field(file_set, "storage_method") == "FILE") continue;
    if (skip_deleted_file_set(asset_id, file_set, original_files, destination_id)) continue;
    const std::string set_id = utils::any_text_field(file_set, "id");
    const json matched_files = retrying.get_files_for_file_set(asset_id, set_id);
    if (!validate_remote_file_set_files(asset_id, set_id, original_files, matched_files)) continue;
    intermediate_set_id = set_id;
    matched_storage_id = utils::any_text_field(file_set, "storage_id");
    // The copy existed before this transfer, so the transfer's wish to delete the source set after
    // the download is overruled. It holds only for a set uploaded here for the purpose.
    delete_source_file_set_after_download = false;
    file_set_uploader_log().info("Matched file set '{}' on {}", set_id, matched_storage_id);
    std::tie(files_to_upload, remote_files) =
        get_original_files_for_upload(asset_id, file_set, original_files, matched_files);
  }

  // 3. The files still missing go to the intermediate storage: the matched
  // copy's own storage, else this storage's remote files storage.
  if (!files_to_upload.empty()) {
    // If the matched copy is already complete this whole block is skipped, and no storage is
    // looked up and no backend built.
    json storage;
    if (intermediate_set_id) {
      // The missing files must join the rest of their set, so they go to the storage where the
      // match was found, even if that isn't this agent's remote storage.
      storage = api.get_storage(matched_storage_id);
    } else {
      storage = peer_remote_files_storage(agent);
    }
    const std::string storage_id = utils::any_text_field(storage, "id");
    const bool own_remote_storage = agent.remote_storage_id && same_id(*agent.remote_storage_id, storage_id);
    const std::string prefix = own_remote_storage ? agent.remote_path : "";
    json settings = peer_settings_of(storage);
    // Set on a copy of the settings, which goes to both the backend and
    // copy_file_set_to_remote_storage(), so the two work from the same value. The storage record
    // keeps its own.
    settings["add_uuid_to_filenames"] = true;
    auto backend = peer_backend(*this, storage, settings);
    intermediate_set_id = copy_file_set_to_remote_storage(
        transfer, job_id, files_to_upload, remote_files, intermediate_set_id, *backend, storage_id, prefix,
        utils::any_text_field(storage, "method"), settings, delete_source_file_set_after_download);
    file_set_uploader_log().info("File set not found on remote storage, created new file set '{}' on {}",
                                 *intermediate_set_id, storage_id);
  }
  // From here on only the cloud is called, so another job needn't wait for the lock until this
  // function returns.
  release_at_end.lock.release();

  // 4.
  if (!intermediate_set_id) {
    file_set_uploader_log().warning("Failed to find/create remote file set for file transfer \"{}\"", transfer_id);
    return std::nullopt;
  }

  // 5. The transfer the destination gateway runs.
  json queued = json::object();
  for (const char* key :
       {"destination_storage_id", "destination_directory_path", "destination_filename", "temporary_file_set_source"})
    peer_copy_when_set(transfer, queued, key);
  const json destination_settings = peer_settings_of(destination_storage_data);
  // Replaces the directory just copied with one placed by the destination's own scan directories.
  // Since it is assigned outright, the key is present even when the transfer had none.
  queued["destination_directory_path"] = position_accordingly_to_destination_storage(
      utils::any_text_field(transfer, "destination_directory_path"),
      peer_text_list(destination_settings.value("scan_directories", json::array())),
      agent.allow_access_outside_scan_directories);
  // Uses the local value and not the transfer's flag, so a reused copy is queued with false.
  queued["delete_source_file_set_after_download"] = delete_source_file_set_after_download;
  queued["job_id"] = job_id;

  // 6. Every file of the intermediate set must be whole.
  const json intermediate_files = retrying.get_files_for_file_set(asset_id, *intermediate_set_id);
  std::string unclosed;
  for (const auto& f : intermediate_files.is_array() ? intermediate_files : json::array()) {
    // Every status but CLOSED counts as unfinished. All such names are gathered before the throw,
    // so with a.mov OPEN and b.mov MISSING the error ends in "a.mov, b.mov".
    if (utils::any_text_field(f, "status") == "CLOSED") continue;
    const std::string name = utils::any_text_field(f, "original_name");
    file_set_uploader_log().warning(
        "{}:{}:something went wrong during the transfer. Unclosed file<{}> found in remote fileset", job_id,
        transfer_id, name);
    unclosed += (unclosed.empty() ? "" : ", ") + name;
  }
  if (!unclosed.empty()) {
    // The set stays for review: no cleanup row may delete it.
    delete_remote_file_set_deletion(transfer_id);
    throw TransferError(fmt::format(
        "Transfer stopped because not all of the remote files are closed. Please review the files of the original "
        "file set and the matching remote file set<{}>: {}",
        *intermediate_set_id, unclosed));
  }

  // 7. The hand-over.
  api.queue_transfer_to_storage(destination_id, *intermediate_set_id, queued);
  file_set_uploader_log().info("Queued copying of file set '{}' to storage '{}'", *intermediate_set_id, destination_id);
  return intermediate_set_id;
}

// ---- exports ------------------------------------------------------------------------

void FileSetUploaderAgent::export_file_set__cloud_storage(const json& transfer, const std::string& job_id) {
  TarnelAPI& api = *agent.API;
  const std::string destination_id = utils::any_text_field(transfer, "destination_storage_id");
  const json destination = api.get_storage(destination_id);
  // The method is checked here, before any temporary set is created, so an unavailable one leaves
  // nothing to clean up.
  auto backend = peer_backend(*this, destination, peer_settings_of(destination));
  const std::string set_id = upload_file_set_to_remote_storage(transfer, *backend, destination_id, true);
  // An empty id means the cloud gave no temporary set. The export ends without an error and
  // without a history entry.
  if (set_id.empty()) return;
  file_set_uploader_log().info("File set '{}' exported to destination storage {} ({})", set_id,
                               utils::any_text_field(destination, "name"), destination_id);
  tarnel::create_export_asset_history_entry(api, utils::any_text_field(transfer, "asset_id"),
                                            utils::any_text_field(transfer, "destination_file_set_name"),
                                            utils::any_text_field(destination, "name"), job_id);
}

json FileSetUploaderAgent::get_preferred_storage_with_delete_permission() {
  json storage = json::object();
  try {
    json found = agent::fetch_remote_files_storage(agent);
    if (found.is_object()) storage = found;
  } catch (const APIException& e) {
    // A 404 leaves `storage` as {}, whose delete flag reads as off, so the search below can still
    // find another storage.
    if (e.status_code != 404) throw;
  }
  if (flag_of(peer_settings_of(storage), "delete")) return storage;
  file_set_uploader_log().warning("Remote storage's<{}> delete option disabled!", utils::any_text_field(storage, "id"));
  // A configured remote storage is kept even though it can't delete; only an agent without one
  // looks elsewhere. If the configured one wasn't found, the returned {} has no id and the caller
  // throws.
  if (agent.remote_storage_id && !agent.remote_storage_id->empty()) return storage;

  file_set_uploader_log().info("Search for another remote storage with enabled delete option");
  // Only storages that allow reading, writing and deleting qualify: the set is uploaded,
  // downloaded by the destination and then removed.
  const json candidates = agent.API->retry_errors().get_storages({{"purpose", "EXPORTS,FILES"},
                                                                  {"method", "S3,GCS"},
                                                                  {"settings.delete", true},
                                                                  {"settings.write", true},
                                                                  {"settings.read", true}});
  // Points into `candidates` and is copied on return. The strict comparison below keeps the first
  // of equals: FILES x, EXPORTS y, EXPORTS z selects y.
  const json* chosen = nullptr;
  if (!candidates.is_array()) return storage;
  for (const auto& c : candidates) {
    if (!c.is_object()) continue;
    // Ascending purpose: EXPORTS before FILES; the cloud's order otherwise.
    if (!chosen || utils::any_text_field(c, "purpose") < utils::any_text_field(*chosen, "purpose")) chosen = &c;
  }
  if (!chosen) return storage;
  file_set_uploader_log().info("Selected remote storage - {} <{}>", utils::any_text_field(*chosen, "name"),
                               utils::any_text_field(*chosen, "id"));
  return *chosen;
}

void FileSetUploaderAgent::export_file_set__file_storage(const json& transfer) {
  TarnelAPI& api = *agent.API;
  const std::string destination_id = utils::any_text_field(transfer, "destination_storage_id");
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  const std::string transfer_id = utils::any_text_field(transfer, "id");
  // May come back without an id; that case is caught below, before a backend is built or a set
  // created.
  const json storage = get_preferred_storage_with_delete_permission();
  const std::string storage_id = utils::any_text_field(storage, "id");
  if (storage_id.empty()) throw peer_no_remote_storage(agent);
  auto backend = peer_backend(*this, storage, peer_settings_of(storage));
  // The final false marks an intermediate storage: the objects get padded names outside the
  // destination folder, and the set outlives the call for the other gateway.
  const std::string set_id = upload_file_set_to_remote_storage(transfer, *backend, storage_id, false);
  // Needed only for the name in the messages, so a destination answering 404 leaves the name blank
  // and doesn't stop the export here.
  json destination = json::object();
  try {
    destination = api.get_storage(destination_id);
  } catch (const APIException& e) {
    if (e.status_code != 404) throw;
  }
  if (set_id.empty()) {
    const std::string text =
        fmt::format("File set export to {} ({}) failed!", utils::any_text_field(destination, "name"), destination_id);
    file_set_uploader_log().warning("{}", text);
    throw TransferError(text);
  }
  file_set_uploader_log().info("File set '{}' exported to {} ({})", set_id, utils::any_text_field(destination, "name"),
                               destination_id);

  // The uploaded temporary set and its storage are given as the original ones, because that is
  // where the destination downloads from.
  json body = {{"job_id", utils::any_text_field(transfer, "job_id")},
               {"original_file_set_id", set_id},
               {"original_storage_id", storage_id}};
  for (const char* key : {"asset_id", "destination_directory_path", "destination_filename", "destination_file_set_name",
                          "overwrite", "add_file_set", "export_metadata_view", "export_metadata_format",
                          "export_transcription_format", "export_posters", "job_steps_map"})
    peer_copy_when_set(transfer, body, key);
  try {
    api.complete_export_to_storages(destination_id, set_id, body);
  } catch (...) {
    // Nobody will download it: the set goes with its objects.
    peer_drop_temporary_set(api, asset_id, set_id, transfer_id);
    throw;
  }
  // Once the export is handed over the set must be forgotten. A row left behind would let a later
  // cleanup delete the set while the destination still needs it.
  utils::delete_cache_value(peer_temporary_set_key(transfer_id));
  file_set_uploader_log().info("Queued copying of file set '{}' to storage '{}'", set_id, destination_id);
}

// ---- the temporary file set ---------------------------------------------------------

void FileSetUploaderAgent::delete_abandoned_temporary_file_sets(const std::optional<std::string>& transfer_id) {
  std::vector<CacheModel> rows;
  // With an id only that transfer's set is looked at; without one, each remembered set is.
  if (transfer_id) {
    if (auto row = utils::get_cache_record(peer_temporary_set_key(*transfer_id))) rows.push_back(*row);
  } else {
    const std::string prefix = PEER_TEMPORARY_SET_KEY_PREFIX;
    // Compares the first 28 characters with the prefix. LIKE would treat the underscores in it as
    // wildcards and could match other keys.
    rows = db_cache.select<CacheModel>("WHERE substr(\"key\", 1, ?) = ? ORDER BY \"id\"",
                                       static_cast<int64_t>(prefix.size()), prefix);
  }
  for (const auto& row : rows) {
    json remembered = json::parse(row.value, nullptr, false);
    const std::string asset_id = utils::any_text_field(remembered, "asset_id");
    const std::string set_id = utils::any_text_field(remembered, "file_set_id");
    // A row lacking either id can't be acted on, so it is removed without a cloud call.
    if (!asset_id.empty() && !set_id.empty()) {
      try {
        agent.API->delete_files_for_temporary_file_set(asset_id, set_id, true);
        file_set_uploader_log().info("Deleted temporary file set<{}> of an earlier attempt", set_id);
      } catch (const APIException& e) {
        // A 404 means the set is already gone and the row can go too. After any other error the
        // row stays for the next attempt, and the loop moves on to the next set.
        if (e.status_code != 404) {
          file_set_uploader_log().error("Failed to delete temporary file set<{}>: {}", set_id, e.what());
          continue;
        }
      }
    }
    utils::delete_cache_value(row.key);
  }
}

// Creates a temporary set, uploads each source file into it and returns its id, empty when none
// was created. Any failure after creation drops the set with its objects and rethrows, so callers
// don't clean up after a throw.
std::string FileSetUploaderAgent::upload_file_set_to_remote_storage(const json& transfer,
                                                                    remote_storage::RemoteStorage& remote_storage,
                                                                    const std::string& remote_storage_id,
                                                                    bool is_destination_storage) {
  TarnelAPI& api = *agent.API;
  TarnelAPI& retrying = api.retry_errors();
  const std::string job_id = utils::any_text_field(transfer, "job_id");
  const std::string transfer_id = utils::any_text_field(transfer, "id");
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  std::string source_set_id = utils::any_text_field(transfer, "original_file_set_id");
  // original_file_set_id takes precedence; file_set_id serves only when that is empty.
  if (source_set_id.empty()) source_set_id = utils::any_text_field(transfer, "file_set_id");
  const bool overwrite = flag_of(transfer, "overwrite");
  const bool delete_after = flag_of(transfer, "delete_source_file_set_after_download");

  // A set an earlier attempt of this transfer left (killed or failed) would
  // make its records look like files already there.
  delete_abandoned_temporary_file_sets(transfer_id);

  // 1.
  const json source_set = retrying.get_file_set(asset_id, source_set_id);
  const json files = retrying.get_files_for_file_set(asset_id, source_set_id);
  // Only the real destination gets the requested folder. On an intermediate storage it stays
  // empty, as the final place is passed on in the export request.
  const std::string folder =
      is_destination_storage ? utils::any_text_field(transfer, "destination_directory_path") : std::string();
  std::string format_id = utils::any_text_field(transfer, "format_id");
  if (format_id.empty()) format_id = utils::any_text_field(source_set, "format_id");

  // 2. Remembered before anything is uploaded into it.
  const json created =
      api.create_temporary_fileset(asset_id, source_set.value("component_ids", json::array()), format_id,
                                   remote_storage_id, folder, utils::any_text_field(source_set, "name"), job_id);
  const std::string set_id = utils::any_text_field(created, "id");
  // Returned before anything is remembered, since there is no set to delete later.
  if (set_id.empty()) return set_id;
  if (!transfer_id.empty())
    utils::add_cache_json(peer_temporary_set_key(transfer_id), {{"asset_id", asset_id}, {"file_set_id", set_id}});

  try {
    // 3.
    const auto output_names =
        utils::get_file_to_output_filename_map(files, utils::nonempty_any_text_field(transfer, "destination_filename"));
    json plan_files = json::array();
    std::vector<std::string> local_paths;
    for (const auto& f : files) {
      // The local path is built from original_name, the name on disk, which may differ from the
      // name the file gets on the storage.
      const std::string path = agent::get_mount_absolute_path(agent, utils::any_text_field(f, "directory_path"),
                                                              utils::any_text_field(f, "original_name"));
      local_paths.push_back(path);
      json entry = f;
      entry["full_path"] = path;
      plan_files.push_back(std::move(entry));
    }
    // The plan is read by the same index as `files` and `local_paths`, so all three must keep the
    // same order.
    const std::vector<json> plan =
        remote_storage::TarnelJobHandler::prepare_file_set_upload(plan_files, remote_storage);
    const long long chunk_size = agent.config->upload_chunk_size;

    // 4.
    for (size_t i = 0; i < files.size(); ++i) {
      const json& file = files[i];
      const std::string& source_path = local_paths[i];
      auto named = output_names.find(utils::any_text_field(file, "id"));
      // A destination gets its mapped name. An intermediate storage, or a file without a mapping,
      // gets the original name with a random id, which keeps equal names from different exports
      // apart.
      const std::string remote_name =
          is_destination_storage && named != output_names.end()
              ? named->second
              : utils::pad_name_with_random_id(utils::any_text_field(file, "original_name"));
      const std::string key = posix_join(folder, remote_name);

      // 4.1
      if (tarnel::get_remote_file_by_path(api, remote_storage_id, key)) {
        file_set_uploader_log().error("File exists on destination path \"{}\" on remote storage <{}>.", key,
                                      remote_storage_id);
        continue;
      }
      // 4.2
      const long long size = static_cast<long long>(utils::get_file_stats(source_path).size.value_or(0));
      // For a destination only files larger than one chunk are stored: with a chunk of 100 bytes,
      // 101 gives true and 100 gives false. On an intermediate storage it is always true. Only
      // stored records are closed after the upload.
      const bool store = size > chunk_size || !is_destination_storage;
      // 4.3
      const json record = api.create_temporary_file(set_id, remote_storage_id, asset_id, remote_name,
                                                    utils::any_text_field(file, "original_name"), folder, source_path,
                                                    format_id, store);
      // Queued before the bytes are sent, so the entry exists even if the process stops during the
      // upload.
      queue_remote_file_set_deletion(transfer, record, delete_after);
      // 4.4
      if (!overwrite && flag_of(record, "path_exist")) {
        file_set_uploader_log().info("Path '{}' exists on remote storage <{}>", key, remote_storage_id);
        continue;
      }
      // 4.5 to 4.7
      json options = {{"forbidden_dirs", agent.forbidden_dirs},
                      {"access_directories", access_directories()},
                      {"upload_url", utils::any_text_field(record, "upload_url")},
                      {"upload_credentials", record.value("upload_credentials", json::object())},
                      {"file", record},
                      {"job_id", job_id},
                      {"temporary_file", true},
                      {"max_workers", agent.config->file_upload_parallel_upload_threads_num}};
      // value() falls back only on an absent key; one that is present but null comes through as
      // null, so it is turned into an object here.
      if (options["upload_credentials"].is_null()) options["upload_credentials"] = json::object();
      // The progress figures are optional: a short plan or an entry without them just leaves the
      // two options out.
      if (i < plan.size() && plan[i].is_object())
        for (const char* k : {"job_progress_total", "job_progress_processed"})
          if (plan[i].contains(k)) options[k] = plan[i][k];
      // Gives an S3 upload a way to notice that the agent is stopping. The hook captures this
      // uploader, which must therefore outlive its use by the backend.
      if (auto* s3 = dynamic_cast<remote_storage::S3Storage*>(&remote_storage))
        s3->stop_requested = [this] { return agent.main_threading_stop_event.is_set(); };
      try {
        // The upload runs inside the check for changes to the source, and a change is raised as a
        // RemoteStorageException, so it takes the same path as a failed upload.
        utils::raise_exception_if_file_was_modified(
            source_path, true, [&] { remote_storage.upload_file_by_path(key, source_path, options); },
            [](const std::string& message) { throw remote_storage::RemoteStorageException(message); });
        const std::string record_id = utils::any_text_field(record, "id");
        // Closed only after the upload has returned without an exception, so a CLOSED status
        // stands for a finished object.
        if (store && !record_id.empty()) retrying.update_temporary_file(asset_id, record_id, {{"status", "CLOSED"}});
      } catch (const remote_storage::RemoteStorageException&) {
        file_set_uploader_log().error("Failed to upload temporary file to the remote storage \"{}\".", key);
        uploader_detail::delete_trash_after_attempt(remote_storage, api, job_id);
        throw;
      } catch (...) {
        // Other exceptions get the same trash cleanup as storage errors, only without the log
        // line, and then reach the outer handler, which drops the whole set.
        uploader_detail::delete_trash_after_attempt(remote_storage, api, job_id);
        throw;
      }
      remote_storage.delete_trash(api);
    }

    // 5. The exported objects stay as plain objects of the destination.
    if (is_destination_storage) {
      // The false here keeps the objects, whereas the cleanup paths pass true to remove them as
      // well. The cache row goes next, so that no later cleanup treats this finished export as
      // abandoned.
      api.delete_files_for_temporary_file_set(asset_id, set_id, false);
      utils::delete_cache_value(peer_temporary_set_key(transfer_id));
    }
  } catch (...) {
    // Whatever failed, the set and the objects uploaded into it go.
    peer_drop_temporary_set(api, asset_id, set_id, transfer_id);
    throw;
  }
  return set_id;
}

}  // namespace tsg::transfers
