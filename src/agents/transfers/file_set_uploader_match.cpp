// The uploader agent: the lock of remote file sets, the search for a file
// set on the destination that already holds the source's files, and the
// choice of the files still to send.
#include "agents/transfers/file_set_uploader.h"

#include <fmt/format.h>

#include "agents/agent.h"
#include "agents/helpers.h"
#include "agents/missing_files/queue.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/file_set_uploader_internal.h"
#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "storage/remote_file.h"
#include "storage/remote_storage.h"
#include "cloud/tarnel_api.h"

namespace tsg::transfers {

using nlohmann::json;
using uploader_detail::same_id;
using uploader_detail::size_of;

// ---- the remote file-set lock -------------------------------------------------

bool RemoteFileSetLock::acquire(double timeout_seconds) {
  // A second call from the holding thread succeeds at once without touching the mutex. No depth is
  // counted, so one release() frees the lock however often acquire() returned true.
  if (held()) return true;
  // A negative timeout becomes zero, which means a single try without waiting: -1 gives 0 s, while
  // 0.5 waits up to half a second.
  const auto wait = std::chrono::duration<double>(timeout_seconds < 0 ? 0 : timeout_seconds);
  if (!mutex_.try_lock_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) return false;
  // The owner is written only once the mutex is taken, so a failed try leaves the present holder's
  // id untouched.
  owner_.store(std::this_thread::get_id());
  return true;
}

// True only for the calling thread. A default thread id stands for no owner, and since a thread
// stores nobody's id but its own, the answer can't change behind the caller's back.
bool RemoteFileSetLock::held() const { return owner_.load() == std::this_thread::get_id(); }

// Does nothing for a thread that doesn't hold the lock, which lets the end-of-scope guards call it
// on every path, including after an explicit release.
void RemoteFileSetLock::release() {
  if (!held()) return;
  // The owner is cleared while the mutex is still locked. After the unlock another thread could
  // already have stored its id, and this write would erase it.
  owner_.store(std::thread::id());
  mutex_.unlock();
}

// ---- agent ------------------------------------------------------------------------

FileSetUploaderAgent::FileSetUploaderAgent(agent::Agent& agent) : agent(agent) {
  if (!agent.API) throw agent::AgentException("The file set uploader needs a cloud client");
  // Backends are made through this replaceable member, so putting another function here changes
  // what every upload path in this class writes to.
  remote_storage_factory = [](const std::string& method, const remote_storage::StorageContext& context) {
    return remote_storage::RemoteStorage::new_storage(method, context);
  };
}

// The worker is joined before the members are destroyed, so it can't go on using them.
FileSetUploaderAgent::~FileSetUploaderAgent() { join_worker(); }

// With access outside the scan directories allowed, the whole mount point is the single entry.
// Otherwise the full list wins, and the agent's own list serves only when that one is empty.
std::vector<std::string> FileSetUploaderAgent::access_directories() const {
  if (agent.allow_access_outside_scan_directories) return {agent.mount_point};
  return agent.all_scan_directories.empty() ? agent._scan_directories : agent.all_scan_directories;
}

namespace {

bool file_set_uploader_status_in(const json& record, std::initializer_list<const char*> statuses) {
  const std::string status = utils::any_text_field(record, "status");
  for (const char* s : statuses)
    if (status == s) return true;
  return false;
}

// Checksums that prove two records hold the same bytes: both present and equal.
bool file_set_uploader_checksums_equal(const json& a, const json& b) {
  const std::string x = utils::any_text_field(a, "checksum"), y = utils::any_text_field(b, "checksum");
  return !x.empty() && !y.empty() && x == y;
}

// Returns the first record with that name, or null. The pointer leads into `records`, so the
// caller must keep that array alive and unchanged while using it.
const json* file_set_uploader_find_by_original_name(const json& records, const std::string& original_name) {
  for (const auto& r : records)
    if (utils::any_text_field(r, "original_name") == original_name) return &r;
  return nullptr;
}

}  // namespace

// ---- step 1 --------------------------------------------------------------------------

std::optional<std::string> FileSetUploaderAgent::upload_file_set__cloud_storage(
    const json& transfer, const json& file_sets, const json& original_files, const json& destination_storage_data) {
  // Whatever happens below, the lock this job may hold is not kept past here.
  struct ReleaseAtEnd {
    RemoteFileSetLock& lock;
    ~ReleaseAtEnd() { lock.release(); }
  } release_at_end{remote_file_set_lock};
  const std::string job_id = utils::any_text_field(transfer, "job_id");
  const std::string asset_id = utils::any_text_field(transfer, "asset_id");
  const std::string destination_id = utils::any_text_field(destination_storage_data, "id");
  // Components are compared as JSON arrays, where order counts: ["a","b"] doesn't equal ["b","a"].
  // A missing key on either side reads as an empty array.
  const json wanted_components = transfer.value("component_ids", json::array());

  std::optional<std::string> remote_file_set_id;
  // The starting point is that every source file has to be sent. Only a validated set on the
  // destination shortens this list.
  json files_to_upload = original_files.is_array() ? original_files : json::array();
  json remote_files = json::array();

  for (const auto& file_set : file_sets.is_array() ? file_sets : json::array()) {
    if (!same_id(utils::any_text_field(file_set, "storage_id"), destination_id)) continue;
    if (file_set.value("component_ids", json::array()) != wanted_components) continue;
    // This comes after the storage and component checks because it can purge the set it is given.
    // It also throws when the asset itself is deleted, which ends the whole transfer.
    if (skip_deleted_file_set(asset_id, file_set, original_files, destination_id)) continue;
    const std::string set_id = utils::any_text_field(file_set, "id");
    json matched_files = agent.API->retry_errors().get_files_for_file_set(asset_id, set_id);
    if (!validate_remote_file_set_files(asset_id, set_id, original_files, matched_files)) {
      file_set_uploader_log().info("Fileset files failed validation for asset {} fileset {}", asset_id, set_id);
      continue;
    }
    file_set_uploader_log().info("Matched file set '{}' on destination_storage {}", set_id, destination_id);
    // Both lists are replaced together. If the set already holds a.mov but lacks b.mov,
    // files_to_upload shrinks to b.mov; if it holds both, the list is empty and the upload below
    // is skipped.
    std::tie(files_to_upload, remote_files) =
        get_original_files_for_upload(asset_id, file_set, original_files, matched_files);
    remote_file_set_id = set_id;
  }

  // An empty list means there is nothing to send: the matched set's id is returned at the end, or
  // nullopt when there were no source files and no match.
  if (!files_to_upload.empty()) {
    const bool own_remote_storage =
        agent.remote_storage_id && same_id(*agent.remote_storage_id, destination_id);
    // The agent's remote path applies only to its own remote storage; on another storage the
    // prefix stays empty.
    const std::string remote_storage_path = own_remote_storage ? agent.remote_path : "";
    const std::string method = utils::any_text_field(destination_storage_data, "method");
    const json settings = destination_storage_data.value("settings", json::object());
    remote_storage::StorageContext context;
    context.app_id = agent.config->app_id;
    context.tarnel_url = agent.config->tarnel_url;
    context.auth_token = agent.config->auth_token;
    context.disable_gcs_parallel_upload = agent.config->disable_gcs_parallel_upload;
    context.log_queue_fd = agent.logging_queue.value_or(-1);
    context.storage_settings = settings.is_object() ? settings : json::object();
    // A borrowed pointer: the agent keeps ownership of the config, which has to outlive the
    // backend built from this context.
    context.config = agent.config.get();
    auto storage = remote_storage_factory(method, context);
    const std::string id = copy_file_set_to_remote_storage(
        transfer, job_id, files_to_upload, remote_files, remote_file_set_id, *storage, destination_id,
        remote_storage_path, method, context.storage_settings,
        uploader_detail::flag_of(transfer, "delete_source_file_set_after_download"));
    file_set_uploader_log().info("File set not found on destination storage, created destination file set '{}' on {} ({})",
                                 id, utils::any_text_field(destination_storage_data, "name"), destination_id);
    return id;
  }
  file_set_uploader_log().info("job {} No fileset files found for asset {}", job_id, asset_id);
  return remote_file_set_id;
}

// ---- step 2 ----------------------------------------------------------------------------

bool FileSetUploaderAgent::skip_deleted_file_set(const std::string& asset_id, const json& file_set,
                                                 const json& original_files,
                                                 const std::string& destination_storage_id) {
  // A deleted asset stops the transfer with an error, whatever the state of the file set. This
  // check therefore comes before the set's own status is read.
  const json asset = agent.API->get_asset(asset_id);
  if (utils::any_text_field(asset, "status") == "DELETED")
    throw TransferError(fmt::format(
        "The transferred asset<{}> is deleted! Remove \"{}\" asset from recycle bin and repeat the transfer.", asset_id,
        utils::any_text_field(asset, "title")));
  if (utils::any_text_field(file_set, "status") != "DELETED") return false;
  const std::string set_id = utils::any_text_field(file_set, "id");
  file_set_uploader_log().info("Matched file set<{}> for asset {} is deleted", set_id, asset_id);
  // A deleted set matters beyond being skipped only when remote names get no uuid, because then a
  // new upload could land on the names the deleted set still occupies.
  if (!agent::should_add_uuid_to_remote_filename(agent, std::nullopt, destination_storage_id)) {
    const json deleted_files = agent.API->get_files_for_file_set(asset_id, set_id);
    bool overlap = false;
    // One shared non-empty name is enough: remote [a.mov, b.mov] against source [b.mov, c.mov]
    // overlaps through b.mov. Blank names never count, or two records without a name would look
    // like a clash.
    for (const auto& remote : deleted_files)
      for (const auto& source : original_files)
        if (!utils::any_text_field(remote, "name").empty() &&
            utils::any_text_field(remote, "name") == utils::any_text_field(source, "name"))
          overlap = true;
    if (overlap) {
      file_set_uploader_log().info("Purge deleted file set<{}>", set_id);
      agent.API->purge_file_set(asset_id, set_id);
    }
  }
  // A deleted set is never reused, whether or not it was purged.
  return true;
}

bool FileSetUploaderAgent::validate_remote_file_set_files(const std::string& asset_id, const std::string& file_set_id,
                                                          const json& original_files,
                                                          const json& matched_file_set_files) {
  // The counts must agree before any name is compared, so a set with one extra or one missing
  // record is refused as a whole. Two empty lists pass.
  if (original_files.size() != matched_file_set_files.size()) {
    file_set_uploader_log().debug("{}:{}:file count differs ({} source, {} remote)", asset_id, file_set_id,
                                  original_files.size(), matched_file_set_files.size());
    return false;
  }
  for (const auto& source : original_files) {
    bool matched = false;
    for (const auto& remote : matched_file_set_files) {
      if (utils::any_text_field(remote, "original_name") != utils::any_text_field(source, "original_name")) continue;
      const std::string a = utils::any_text_field(source, "checksum"), b = utils::any_text_field(remote, "checksum");
      // Checksums rule a pair out only when both are known and differ: "abc" against "" still
      // matches, "abc" against "abd" doesn't.
      if (!a.empty() && !b.empty() && a != b) continue;
      // OPEN and MISSING records are accepted although their objects may not be there, since
      // get_original_files_for_upload() then checks them and sends the file again where needed.
      // Any other status except CLOSED disqualifies the record.
      if (!file_set_uploader_status_in(remote, {"MISSING", "CLOSED", "OPEN"})) continue;
      matched = true;
      break;
    }
    if (!matched) return false;
  }
  return true;
}

// ---- step 3 -------------------------------------------------------------------------------

std::pair<json, json> FileSetUploaderAgent::get_original_files_for_upload(const std::string& asset_id,
                                                                          const json& file_set,
                                                                          const json& original_files,
                                                                          const json& matched_file_set_files) {
  const std::string set_id = utils::any_text_field(file_set, "id");
  const std::string storage_id = utils::any_text_field(file_set, "storage_id");
  // The lists are not parallel. A source without a remote record enters `files` alone, so sources
  // a (no record) and b (OPEN, no url) give files [a, b] but remotes [b]; never pair them by
  // index.
  json files = json::array(), remotes = json::array();
  if (matched_file_set_files.empty()) {
    std::string names;
    for (const auto& f : original_files) names += (names.empty() ? "" : ", ") + utils::any_text_field(f, "name");
    file_set_uploader_log().info("File set<{}> is present, but file(s) \"{}\" missing.", set_id, names);
    return {original_files, remotes};
  }
  // Whether the source goes up again into `remote`.
  auto decide = [&](const json& source, const json& remote) {
    const std::string url = utils::any_text_field(remote, "url");
    const std::string status = utils::any_text_field(remote, "status");
    // With a url the storage itself is asked, and its answer outweighs the recorded status: a
    // CLOSED record whose object is gone is sent again, an OPEN one whose object is there is not.
    if (!url.empty()) {
      // An unknown source size is passed as 0. The last argument is true unless both checksums are
      // present and equal.
      const bool present = remote_storage::object_already_present_on_remote_storage(
          *agent.API, url, size_of(source).value_or(0), storage_id, utils::any_text_field(remote, "directory_path"),
          utils::any_text_field(remote, "name"), false, 10, !file_set_uploader_checksums_equal(source, remote));
      if (present) {
        if (status == "OPEN" || status == "MISSING") {
          if (status == "OPEN")
            file_set_uploader_log().info("Closing OPEN file: {}", utils::any_text_field(remote, "name"));
          else
            file_set_uploader_log().info("File rediscovered during transfer: {}",
                                         utils::any_text_field(remote, "name"));
          // The object is there but its record says otherwise, so the record is closed in place of
          // a new upload.
          agent.API->update_file(asset_id, utils::any_text_field(remote, "id"), nullptr, {{"status", "CLOSED"}});
        }
        return;
      }
      file_set_uploader_log().info("File at destination storage is missing! {}", utils::any_text_field(remote, "name"));
      files.push_back(source);
      remotes.push_back(remote);
      return;
    }
    // Without a url there is no object to look up and the status alone decides: OPEN and MISSING
    // go up again, anything else is left as it is.
    if (status == "OPEN" || status == "MISSING") {
      file_set_uploader_log().info("File set<{}> is present, but file \"{}\" status is {}.", set_id,
                                   utils::any_text_field(remote, "name"), status);
      files.push_back(source);
      remotes.push_back(remote);
    }
  };
  // A lone source and a lone record are paired directly, without a lookup by name.
  if (original_files.size() == 1 && matched_file_set_files.size() == 1) {
    decide(original_files[0], matched_file_set_files[0]);
    return {files, remotes};
  }
  for (const auto& source : original_files) {
    const json* remote = file_set_uploader_find_by_original_name(matched_file_set_files,
                                                                 utils::any_text_field(source, "original_name"));
    if (!remote) {
      file_set_uploader_log().info("File set<{}> is present, but file \"{}\" missing.", set_id,
                                   utils::any_text_field(source, "name"));
      // There is no record to reuse, so nothing is added to `remotes` for this file.
      files.push_back(source);
      continue;
    }
    decide(source, *remote);
  }
  return {files, remotes};
}

// ---- a source file gone from disk -------------------------------------------------------

void FileSetUploaderAgent::handle_missing_local_file_on_requested_upload(const json& local_file) {
  const std::string directory_path = utils::any_text_field(local_file, "directory_path");
  const std::string original_name = utils::any_text_field(local_file, "original_name");
  const std::string shown = uploader_detail::posix_join(directory_path, original_name);
  // The local `filename` column is compared with the record's original_name, not its name. The
  // type filter keeps out other kinds of row at the same path.
  auto row = db_files.select_first<FileModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = 'FILE'", directory_path, original_name);
  if (!row) {
    file_set_uploader_log().warning("{}:File record not found", shown);
    try {
      // Without a local row the usual missing-file handling has nothing to work on, so the cloud
      // is told directly by path. A cloud error is only logged and doesn't reach the caller.
      agent.API->update_file_by_path(agent.local_storage_id, nullptr,
                                     {{"directory_path", directory_path},
                                      {"name", utils::any_text_field(local_file, "name")},
                                      {"status", "MISSING"}});
    } catch (const APIException&) {
      file_set_uploader_log().error("{}:File was not marked as missing!", shown);
    }
    return;
  }
  // A known file goes through the same queue as other missing files, here as a batch of one.
  agent::schedule_missing_files_handling(std::vector<FileModel>{*row});
}

}  // namespace tsg::transfers
