/*
 * Finishes archive transfers: it marks the asset and format archived and, where the transfer and
 * the storage settings ask for it, removes the source files and matching copies. The constructor
 * reads the transfer record, the local storage settings and the source file set; the finish
 * methods then drive the work. ArchiveTransferHandler ends uploads and deletes files of this
 * storage, while LocalArchiveTransferHandler ends downloads and deletes whole file sets in the
 * cloud, leaving an archived placeholder. File sets and file lists are fetched once and shared by
 * the checks and the deletions. A source is compared with the archive set before it is deleted,
 * and a failed check on the original set throws.
 */
#include "agents/transfers/archive.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agents/file_deletion.h"
#include "cloud/objects/asset.h"
#include "cloud/tarnel_api.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/storage_errors.h"
#include "platform/process.h"
#include "storage/remote_file.h"

namespace tsg::transfers {

using nlohmann::json;

namespace archive_detail {

// A record that is no object, a missing key and a null all count as off, so an option that deletes
// something has to be switched on explicitly.
bool setting_on(const json& record, const char* key) {
  if (!record.is_object()) return false;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return false;
  return utils::as_bool(*it);
}

json settings_of(const json& storage) {
  // value() covers a missing key only. Settings that are present but null or of another type are
  // caught by the next line, so callers can look up keys without a type check.
  json settings = storage.is_object() ? storage.value("settings", json::object()) : json::object();
  return settings.is_object() ? settings : json::object();
}

// Accepts a response object with an "objects" list as well as a bare list, which lets callers pass
// either a whole response or a list already taken out of one. Anything else counts as no records.
json objects_of(const json& response) {
  if (response.is_object() && response.contains("objects") && response["objects"].is_array())
    return response["objects"];
  if (response.is_array()) return response;
  return json::array();
}

// Brings paths to forward slashes so that they can be compared as text: "show\day1" and
// "show/day1" become equal.
std::string system_separators(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// A missing or null value becomes an empty list, so two sets without components compare as equal.
json component_ids_of(const json& file_set) {
  if (!file_set.is_object()) return json::array();
  auto it = file_set.find("component_ids");
  if (it == file_set.end() || it->is_null()) return json::array();
  return *it;
}

// The (size, checksum) sort key of a file record: 0 and "" for null.
std::tuple<long long, std::string> size_and_checksum(const json& file) {
  // Tuples compare by size first and by checksum only for equal sizes, which is what the pairing
  // in confirm_checksum_match relies on.
  long long size = 0;
  if (file.is_object() && file.contains("size") && file["size"].is_number()) size = file["size"].get<long long>();
  return {size, utils::any_text_field(file, "checksum")};
}

// Text for the logs, such as "show/a.mov(2048, abc)" for directory, name, size and checksum.
std::string file_text(const json& file) {
  return fmt::format("{}/{}({}, {})", utils::any_text_field(file, "directory_path"),
                     utils::any_text_field(file, "name"), utils::integer_field(file, "size", 0),
                     utils::any_text_field(file, "checksum"));
}

}  // namespace archive_detail

// ---- the log adapter ------------------------------------------------------------

ArchiveJobLoggerAdapter::ArchiveJobLoggerAdapter(const logging::Logger& logger, std::string asset_id,
                                                 std::string file_set_id, std::string file_set_name,
                                                 std::chrono::steady_clock::time_point start_time)
    : logger_(logger),
      asset_id_(std::move(asset_id)),
      file_set_id_(std::move(file_set_id)),
      file_set_name_(std::move(file_set_name)),
      start_time_(start_time) {}

// The time is taken anew for each message, so a line starts with the seconds since the start time,
// such as "12.35:", followed by the asset and the file set.
std::string ArchiveJobLoggerAdapter::prefix() const {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_time_).count();
  return fmt::format("{:.2f}:{}:{}:{}:", elapsed, asset_id_, file_set_id_, file_set_name_);
}

void ArchiveJobLoggerAdapter::log(logging::Level level, std::string_view message) const {
  logger_.log(level, prefix() + std::string(message));
}

// ---- the handler --------------------------------------------------------------------

ArchiveTransferHandler::ArchiveTransferHandler(TarnelAPI& api, const json& transfer_record,
                                               std::string archive_set_id, std::string storage_id,
                                               std::string mount, bool allow_outside,
                                               std::vector<std::string> scan_dirs, agent::IgnorePatterns ignore_patterns)
    : tarnel_api(api),
      transfer(transfer_record),
      mount_point(std::move(mount)),
      allow_access_outside_scan_directories(allow_outside),
      scan_directories(std::move(scan_dirs)),
      scan_ignore_patterns(std::move(ignore_patterns)),
      archive_file_set_id(std::move(archive_set_id)),
      local_storage_id(std::move(storage_id)) {
  // Taken before the requests below, so the times in the job's log include the set-up.
  const auto start = std::chrono::steady_clock::now();
  if (!transfer.is_object() || !transfer.contains("asset_paths"))
    throw TransferError("Transfer record lacks the required key 'asset_paths'");
  // A null list is accepted and leaves no paths, and entries that are not strings are skipped.
  // Another type is an error, since the paths may later limit what is deleted.
  const json& paths = transfer["asset_paths"];
  if (paths.is_array()) {
    for (const auto& path : paths)
      if (path.is_string()) transfer_asset_paths.push_back(archive_detail::system_separators(path.get<std::string>()));
  } else if (!paths.is_null()) {
    throw TransferError("Transfer record's 'asset_paths' is not a list");
  }
  original_file_set_id = utils::any_text_field(transfer, "original_file_set_id");
  // Records without "original_file_set_id" name the source under "file_set_id".
  if (original_file_set_id.empty()) original_file_set_id = utils::any_text_field(transfer, "file_set_id");
  asset_id = utils::any_text_field(transfer, "asset_id");
  format_id = utils::any_text_field(transfer, "format_id");
  try {
    // Requested here because the job's own logger does not exist yet and the finish methods need
    // the "delete" setting. A failure is logged and ends the construction.
    local_storage_settings = archive_detail::settings_of(tarnel_api.retry_500().get_storage(local_storage_id));
  } catch (const std::exception&) {
    transfers_log().error("{}:Failed to request storage settings", local_storage_id);
    throw;
  }
  delete_local_file_set_after_upload = archive_detail::setting_on(transfer, "delete_local_file_set_after_upload");
  delete_source_file_set_after_download =
      archive_detail::setting_on(transfer, "delete_source_file_set_after_download");
  delete_only_from_source_folder = archive_detail::setting_on(transfer, "delete_only_from_source_folder");
  // Comes last because original_file_set() needs asset_id and original_file_set_id and sends a
  // cloud request to get the name. Methods that use log_ must not be called before this point.
  log_ = std::make_unique<ArchiveJobLoggerAdapter>(transfers_log(), asset_id, original_file_set_id,
                                                   utils::any_text_field(original_file_set(), "name"), start);
}

const json& ArchiveTransferHandler::archive_file_set() {
  // Fetched at the first call and then kept, so the later checks judge the same state of the set.
  // A change made in the cloud meanwhile is not seen.
  if (!archive_file_set_) archive_file_set_ = tarnel_api.get_file_set(asset_id, archive_file_set_id);
  return *archive_file_set_;
}

const json& ArchiveTransferHandler::archive_file_set_files_response() {
  if (!archive_file_set_files_response_) archive_file_set_files_response_ = files_response_of(archive_file_set_id);
  return *archive_file_set_files_response_;
}

const json& ArchiveTransferHandler::archive_file_set_files() {
  // at() finds its key because files_response_of sets "objects" in each response it returns.
  return archive_file_set_files_response().at("objects");
}

const json& ArchiveTransferHandler::original_file_set() {
  if (!original_file_set_) original_file_set_ = tarnel_api.retry_500().get_file_set(asset_id, original_file_set_id);
  return *original_file_set_;
}

const json& ArchiveTransferHandler::original_file_set_files_response() {
  if (!original_file_set_files_response_) original_file_set_files_response_ = files_response_of(original_file_set_id);
  return *original_file_set_files_response_;
}

const json& ArchiveTransferHandler::original_file_set_files() {
  return original_file_set_files_response().at("objects");
}

json ArchiveTransferHandler::files_response_of(const std::string& file_set_id) {
  // Asks for one page only. Whether that page holds the full set is decided by
  // confirm_has_supported_files_amount, which needs "per_page", so the other keys of the response
  // are kept.
  json response = tarnel_api.get_files_for_file_set_response(asset_id, file_set_id, ARCHIVE_FILE_SET_FILES_PAGE);
  if (!response.is_object()) response = json::object();
  // Replaces a missing or malformed list with an empty one, so callers can iterate without a type
  // check.
  response["objects"] = archive_detail::objects_of(response);
  return response;
}

void ArchiveTransferHandler::mark_asset_archived() {
  TarnelAPI& retrying = tarnel_api.retry_500();
  json data = {{"archive_status", constants::ARCHIVE_STATUS_ARCHIVED}};
  // Two separate updates, the format first. If the second one throws, the format is already marked
  // and the asset is not.
  retrying.update_format(asset_id, format_id, data);
  retrying.update_asset(asset_id, {{"archive_status", constants::ARCHIVE_STATUS_ARCHIVED}});
}

// ---- marking a set archived ---------------------------------------------------------

void ArchiveTransferHandler::mark_original_file_set_archived_and_delete_files(
    const std::string& set_id, const json& set_files, const std::optional<std::string>& archive_set_id) {
  // Given for the original set only: the archive set is then linked to the set it was made from.
  // Copies come without it and leave that link alone.
  if (archive_set_id) {
    tarnel_api.update_file_set(asset_id, *archive_set_id, {{"archive_file_set_id", set_id}});
    log_->info("Set source file set id to a new archived file set");
  }
  // The status changes only after the files are gone. If a deletion is refused, the set keeps its
  // former status and a warning is logged, without an exception.
  if (delete_original_file_set_files(set_files)) {
    tarnel_api.update_file_set(asset_id, set_id, {{"status", constants::FILE_SET_STATUS_ARCHIVED}});
    log_->info("Source file set marked archived");
  } else {
    log_->warning("Failed to delete source files after archive");
  }
}

bool ArchiveTransferHandler::delete_original_file_set_files(const json& set_files) {
  // A list as long as the page limit may be cut off, and deleting from it could leave files behind
  // in a set marked archived. It throws before the first file is touched.
  if (set_files.is_array() && static_cast<long long>(set_files.size()) >= ARCHIVE_FILE_SET_FILES_PAGE) {
    log_->error("Too many files inside a file set. Delete not supported.");
    throw ArchiveTransferHandlerError("Too many files inside a file set. Delete not supported.");
  }
  // The folders in which deletion is permitted: the whole mount point if access outside the scan
  // directories is allowed, else the scan directories alone.
  const std::vector<std::string> access =
      allow_access_outside_scan_directories ? std::vector<std::string>{mount_point} : scan_directories;
  for (const auto& file : archive_detail::objects_of(set_files)) {
    const std::string file_id = utils::any_text_field(file, "id");
    const std::string directory_path = utils::any_text_field(file, "directory_path");
    const std::string name = utils::any_text_field(file, "name");
    const bool deleted = agent::delete_file_with_database_entry(&tarnel_api, directory_path, name, file_id,
                                                                mount_point, access, scan_ignore_patterns, nullptr,
                                                                {}, false);
    // Stops at the first failure. Files handled earlier in the loop stay deleted, and the reason
    // is put on the cloud job when the transfer names one.
    if (!deleted) {
      log_->warning("Failed to delete a file: {}", archive_detail::file_text(file));
      const std::string job_id = utils::any_text_field(transfer, "job_id");
      if (!job_id.empty()) tarnel_api.update_tarnel_job(job_id, {{"error_message", "Failed to delete a file"}});
      return false;
    }
    // The file's cloud record is removed only after the file itself, so a failed deletion leaves
    // the record in place.
    tarnel_api.delete_asset_file(asset_id, file_id);
    log_->info("Source file deleted: {}", archive_detail::file_text(file));
  }
  return true;
}

// ---- the end of an upload archive ---------------------------------------------------

void ArchiveTransferHandler::finish_archive_job() {
  mark_asset_archived();
  // Both sides have to agree: the transfer asks for the deletion and the storage's own settings
  // permit it. Otherwise the job ends with the archive marks alone.
  if (delete_local_file_set_after_upload && archive_detail::setting_on(local_storage_settings, "delete")) {
    // Has to come before the deletions. It throws when the archive copy is incomplete, and then no
    // source file has been touched.
    confirm_archive_file_set_present_on_storage();
    mark_original_file_set_archived_and_delete_files(original_file_set_id, original_file_set_files(),
                                                     archive_file_set_id);
    log_->info("{}", delete_only_from_source_folder ? "Delete only from source folder" : "Delete all original file sets");
    // Runs after the original set and judges each copy by itself; a copy that does not match is
    // skipped with a log line instead of failing the job.
    archive_original_file_set_copies();
  }
  log_->info("Archive finished");
}

// Narrows the format's file sets down to candidates for deletion. Sets that are not active,
// archive sets, the source set itself and, on request, sets of other storages are left out. The
// contents are not compared here; deletable_copies does that.
std::vector<json> ArchiveTransferHandler::file_set_copies(bool skip_other_storages) {
  std::vector<json> copies;
  const json sets =
      archive_detail::objects_of(tarnel_api.get_file_sets_for_format(asset_id, format_id, ARCHIVE_FILE_SET_FILES_PAGE));
  for (const auto& set : sets) {
    const std::string id = utils::any_text_field(set, "id");
    const std::string status = utils::any_text_field(set, "status");
    if (status != constants::FILE_SET_STATUS_ACTIVE) {
      log_->info("File set is {}", status);
      continue;
    }
    // The id is tested as well as the flag, so the archive set of this transfer is kept out even
    // when its record lacks "is_archive".
    if (archive_detail::setting_on(set, "is_archive") || id == archive_file_set_id) {
      log_->info("Archived file set: {}", id);
      continue;
    }
    if (id == original_file_set_id) {
      log_->info("Source file set: {}", id);
      continue;
    }
    if (skip_other_storages && utils::any_text_field(set, "storage_id") != local_storage_id) {
      log_->info("File set from another storage: {}", id);
      continue;
    }
    if (delete_only_from_source_folder) {
      const std::string base_dir = archive_detail::system_separators(utils::any_text_field(set, "base_dir"));
      // The folder must equal one of the transfer's paths exactly. With the path "show/day1", a
      // set in "show/day1" stays a candidate and one in "show/day1/raw" is skipped.
      if (std::find(transfer_asset_paths.begin(), transfer_asset_paths.end(), base_dir) ==
          transfer_asset_paths.end()) {
        log_->info("Delete only from source folder. Located outside of collection: {}", base_dir);
        log_->info("Asset paths: {}", fmt::join(transfer_asset_paths, ", "));
        continue;
      }
    }
    copies.push_back(set);
  }
  return copies;
}

// Pairs each accepted set with the file list it was judged by, so the deletion works on the same
// list that was checked. The verdicts are all reached before the first copy is deleted.
std::vector<std::pair<json, json>> ArchiveTransferHandler::deletable_copies(bool skip_other_storages) {
  std::vector<std::pair<json, json>> out;
  for (const auto& set : file_set_copies(skip_other_storages)) {
    const std::string id = utils::any_text_field(set, "id");
    json response = files_response_of(id);
    if (!can_delete_file_set_copy(set, response)) continue;
    log_->info("{}:Archiving related file set<{}:{}:{}> matched by format and components: {}", asset_id, id,
               utils::any_text_field(set, "name"), utils::any_text_field(set, "base_dir"),
               archive_detail::component_ids_of(set).dump());
    out.emplace_back(set, std::move(response));
  }
  return out;
}

void ArchiveTransferHandler::archive_original_file_set_copies() {
  // Limited to this storage, because the files are deleted under the local mount point. No archive
  // set id is passed, so the archive set keeps its link to the original.
  for (const auto& [set, response] : deletable_copies(true))
    mark_original_file_set_archived_and_delete_files(utils::any_text_field(set, "id"), response.at("objects"));
}

// Decides whether a copy may go because the archive holds the same content. Each failed test is
// logged and gives false; the cheap comparison of components comes before the file lists. Without
// a given response the files are fetched here.
bool ArchiveTransferHandler::can_delete_file_set_copy(const json& file_set,
                                                      const std::optional<json>& file_set_files_response) {
  const std::string id = utils::any_text_field(file_set, "id");
  const json response = file_set_files_response ? *file_set_files_response : files_response_of(id);
  const json files = archive_detail::objects_of(response);
  const json theirs = archive_detail::component_ids_of(file_set);
  const json archived = archive_detail::component_ids_of(archive_file_set());
  // Lists are compared as JSON, order included: ["a","b"] and ["b","a"] do not match, and the copy
  // is kept.
  if (theirs != archived) {
    log_->info("{}:{}:component_ids do not match: {} vs {}", asset_id, id, theirs.dump(), archived.dump());
    return false;
  }
  log_->info("{}:Files count: {}", id, files.size());
  if (files.size() > archive_file_set_files().size()) {
    log_->info("{}:File set has more files than archived file set. Skip file set deletion", id);
    return false;
  }
  if (!confirm_has_supported_files_amount(response, id)) {
    log_->info("{}:File set files number is too large. Skip file set deletion", id);
    return false;
  }
  if (!confirm_checksum_match(files, archive_file_set_files())) {
    log_->info("{}:Skip file set deletion", id);
    return false;
  }
  return true;
}

// ---- verifying the archive copy -----------------------------------------------------

void ArchiveTransferHandler::confirm_archive_file_set_present_on_storage() {
  // The checks run from the set's status over file counts and checksums to the objects on the
  // remote storage, so the costly requests come last. Each failure throws, which keeps
  // finish_archive_job from reaching its deletions.
  const json& set = archive_file_set();
  const std::string status = utils::any_text_field(set, "status");
  if (status != constants::FILE_SET_STATUS_ACTIVE)
    throw ArchiveTransferHandlerError(fmt::format("File set<{}> is {}", archive_file_set_id, status));
  const json& archive_files = archive_file_set_files();
  // Tested separately, because an empty source set would otherwise compare as equal to an empty
  // archive.
  if (archive_files.empty())
    throw ArchiveTransferHandlerError("Remote file set<" + archive_file_set_id + "> has no files");
  const json& source_files = original_file_set_files();
  if (source_files.size() > archive_files.size()) {
    log_->error("Local file set<{}> has more files: {} vs {}", original_file_set_id, source_files.size(),
                archive_files.size());
    throw ArchiveTransferHandlerError("Archived file set has less files than original");
  }
  if (!confirm_has_supported_files_amount(original_file_set_files_response(), original_file_set_id))
    throw ArchiveTransferHandlerError("Files number is too large");
  if (!confirm_checksum_match(source_files, archive_files))
    throw ArchiveTransferHandlerError("Archive file differs from source files, cannot delete source");

  const std::string archive_storage_id = utils::any_text_field(set, "storage_id");
  std::vector<std::string> lines;
  for (const auto& file : archive_files) {
    const std::string file_id = utils::any_text_field(file, "id");
    const std::string file_status = utils::any_text_field(file, "status");
    // The cloud record must show a finished file; in any other state its object is not even looked
    // up.
    if (file_status != constants::FILE_STATUS_CLOSED && file_status != constants::FILE_STATUS_ARCHIVED)
      throw ArchiveTransferHandlerError(
          fmt::format("File set<{}> file<{}> is {}", archive_file_set_id, file_id, file_status));
    bool present = false;
    try {
      // Asks the remote storage itself, with the recorded size, since the cloud record alone does
      // not prove that the object exists.
      present = remote_storage::object_already_present_on_remote_storage(
          tarnel_api, utils::any_text_field(file, "url"), utils::integer_field(file, "size", 0), archive_storage_id,
          utils::any_text_field(file, "directory_path"), utils::any_text_field(file, "name"), false, 10, false);
    } catch (const remote_storage::RemoteStorageConflictException& e) {
      // A conflict is turned into the handler's own error with the set and file ids. Other
      // exceptions pass through, and they too prevent the deletion.
      throw ArchiveTransferHandlerError(
          fmt::format("File set<{}> file<{}> check failed: {}", archive_file_set_id, file_id, e.what()));
    }
    if (!present)
      throw ArchiveTransferHandlerError(
          fmt::format("File set<{}> file's<{}> object not found", archive_file_set_id, file_id));
    lines.push_back(fmt::format("{} {} {}/{} {}", utils::any_text_field(file, "storage_id"), file_id,
                                utils::any_text_field(file, "directory_path"), utils::any_text_field(file, "name"),
                                file_status));
  }
  log_->info("{}:Local file set<{}> uploaded to remote storage: {}", asset_id, original_file_set_id,
             fmt::join(lines, "\n\t "));
}

bool ArchiveTransferHandler::confirm_has_supported_files_amount(const json& files_response,
                                                                const std::string& file_set_id) {
  const json files = archive_detail::objects_of(files_response);
  // A page that is not full proves that the list is complete. With a "per_page" of 100, 99 files
  // pass, while 100 are refused because more may follow. A response without a numeric "per_page"
  // is refused as well.
  if (files_response.is_object() && files_response.contains("per_page") && files_response["per_page"].is_number() &&
      static_cast<long long>(files.size()) < files_response["per_page"].get<long long>())
    return true;
  const json total = files_response.is_object() ? files_response.value("total", json()) : json();
  log_->warning("{}:Fileset files number archive not supported: {}", file_set_id,
                total.is_null() ? std::string("None") : total.dump());
  return false;
}

bool ArchiveTransferHandler::confirm_checksum_match(const json& source_files, const json& remote_files) {
  // Sorts copies of both lists by size and checksum and compares them place by place, so neither
  // the order nor the names of the files matter. Files (5, "b"), (5, "a") and (5, "a"), (5, "b")
  // match after sorting.
  std::vector<json> source(source_files.begin(), source_files.end());
  std::vector<json> remote(remote_files.begin(), remote_files.end());
  auto by_key = [](const json& a, const json& b) {
    return archive_detail::size_and_checksum(a) < archive_detail::size_and_checksum(b);
  };
  std::stable_sort(source.begin(), source.end(), by_key);
  std::stable_sort(remote.begin(), remote.end(), by_key);
  // Demands equal counts, which is stricter than the callers' own tests: 3 source files against 4
  // archived ones pass those but fail here. It also keeps the index below within both lists.
  if (source.size() != remote.size()) {
    log_->info("Files amount differs: {} != {}", source.size(), remote.size());
    return false;
  }
  // A mismatch does not end the loop, so the log shows each differing pair and not just the first.
  bool all = true;
  for (size_t i = 0; i < source.size(); ++i) {
    const auto [source_size, source_checksum] = archive_detail::size_and_checksum(source[i]);
    const auto [remote_size, remote_checksum] = archive_detail::size_and_checksum(remote[i]);
    const std::string a = archive_detail::file_text(source[i]), b = archive_detail::file_text(remote[i]);
    if (source_size != remote_size) {
      log_->info("Size differs between files: {} vs {}", a, b);
      all = false;
    } else if (source_checksum.empty() || remote_checksum.empty()) {
      log_->info("Empty checksum field: {} vs {}", a, b);
    } else if (source_checksum != remote_checksum) {
      log_->info("Checksum differs between files: {} vs {}", a, b);
      all = false;
    } else {
      log_->info("File matches size and checksum: {} vs {}", a, b);
    }
  }
  return all;
}

// ---- archives into this storage -----------------------------------------------------

void LocalArchiveTransferHandler::finish_archive_to_local_storage() {
  mark_asset_archived();
  // The setting of the storage that holds the source counts here, not that of the local storage,
  // because the files to be removed lie there.
  const json source_storage = tarnel_api.get_storage(utils::any_text_field(transfer, "original_storage_id"));
  if (archive_detail::setting_on(archive_detail::settings_of(source_storage), "delete") &&
      delete_source_file_set_after_download) {
    // The archive set id is passed for the original only, which links the archive to the
    // original's placeholder. The copies that follow get placeholders without such a link.
    delete_source_files_and_create_archive(original_file_set(), archive_file_set_id);
    archive_original_file_set_copies();
  }
  log_->info("Archive finished");
}

// Throws unless the source list is complete, matches the archive set's records, and those archive
// files lie on the local disk with their recorded sizes. The disk test is needed because matching
// records say nothing about the files themselves.
void LocalArchiveTransferHandler::confirm_local_copy_of(const json& file_set, const json& files_response) {
  const std::string id = utils::any_text_field(file_set, "id");
  if (!confirm_has_supported_files_amount(files_response, id))
    throw ArchiveTransferHandlerError("Files number is too large");
  const json files = archive_detail::objects_of(files_response);
  const json& archive_files = archive_file_set_files();
  if (!confirm_checksum_match(files, archive_files))
    throw ArchiveTransferHandlerError("Archive file differs from source files, cannot delete source");
  for (const auto& file : archive_files) {
    const std::string path = utils::get_absolute_path(mount_point, utils::any_text_field(file, "directory_path"),
                                                      utils::any_text_field(file, "name"));
    // Stays at -1 when the file cannot be examined, so an absent file with a recorded size of 2048
    // fails the comparison below and is reported with -1.
    long long on_disk = -1;
    try {
      on_disk = utils::get_file_stats(path).size.value_or(-1);
    } catch (const std::exception&) {
    }
    if (on_disk != utils::integer_field(file, "size", -1))
      throw ArchiveTransferHandlerError(fmt::format("Archive file<{}> {} is not on disk with its size {}: {}",
                                                    utils::any_text_field(file, "id"), path,
                                                    utils::integer_field(file, "size", -1), on_disk));
  }
}

void LocalArchiveTransferHandler::delete_source_files_and_create_archive(
    const json& file_set, const std::optional<std::string>& archive_set_id) {
  const std::string id = utils::any_text_field(file_set, "id");
  // Comes first because it throws before anything in the cloud is changed. For the original set
  // the list already fetched is used; a copy's list is requested anew.
  confirm_local_copy_of(file_set,
                        id == original_file_set_id ? original_file_set_files_response() : files_response_of(id));
  // A placeholder an interrupted run already made for this place is used
  // again rather than doubled.
  json placeholder;
  // "skip_archived" is false because the placeholder sought here is itself an archived set.
  const json sets = archive_detail::objects_of(tarnel_api.get_file_sets_for_format(
      asset_id, format_id, ARCHIVE_FILE_SET_FILES_PAGE, {{"skip_archived", false}}));
  for (const auto& set : sets) {
    // A placeholder is another archived set, not an archive itself, with the same storage, folder
    // and name as the source. The id test keeps the source from being taken for its own
    // placeholder.
    if (utils::any_text_field(set, "id") != id &&
        utils::any_text_field(set, "status") == constants::FILE_SET_STATUS_ARCHIVED &&
        !archive_detail::setting_on(set, "is_archive") &&
        utils::any_text_field(set, "storage_id") == utils::any_text_field(file_set, "storage_id") &&
        utils::any_text_field(set, "base_dir") == utils::any_text_field(file_set, "base_dir") &&
        utils::any_text_field(set, "name") == utils::any_text_field(file_set, "name")) {
      placeholder = set;
      log_->info("{}:Archived placeholder already present: {}", id, utils::any_text_field(set, "id"));
      break;
    }
  }
  if (placeholder.is_null()) {
    json fields = {{"status", constants::FILE_SET_STATUS_ARCHIVED}};
    json source = file_set;
    // The copy is made from this record, so an asset id missing there is filled in from the
    // transfer.
    if (!source.contains("asset_id") || source["asset_id"].is_null()) source["asset_id"] = asset_id;
    placeholder = tarnel::create_fileset_copy(tarnel_api, source, fields);
  }
  // Done before the source set is deleted, so the archive set never points to a place whose
  // placeholder is still to be made.
  if (archive_set_id)
    tarnel_api.update_file_set(asset_id, *archive_set_id,
                               {{"archive_file_set_id", utils::any_text_field(placeholder, "id")}});
  log_->info("{}:{}:Delete remote file set copy {}/{}", asset_id, id, utils::any_text_field(file_set, "base_dir"),
             utils::any_text_field(file_set, "name"));
  // The last step on purpose: a run that stops earlier leaves the source set in place, and the
  // next run finds the placeholder again.
  tarnel_api.delete_file_set(asset_id, id, true);
}

void LocalArchiveTransferHandler::archive_original_file_set_copies() {
  // Every storage's copy counts here.
  for (const auto& [set, response] : deletable_copies(false)) delete_source_files_and_create_archive(set);
}

}  // namespace tsg::transfers
