/*
 * Works out where a transfer may write below the mount point, creates the folders and guards each
 * target path. A requested folder is cleaned, moved into a scan directory where needed, checked,
 * and then made both on disk and as file rows; this happens during construction, so a forbidden
 * destination leaves no object behind. File conflicts and access are checked per file afterwards.
 * Path locks are entries in the cache database, paired with a set of the locks this process holds,
 * both used under one mutex.
 */
#include "agents/transfers/destination_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "storage/common.h"
#include "core/storage_errors.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "db/shared_cache.h"
#include "db/sqlite.h"
#include "core/json_fields.h"

namespace tsg::transfers {

namespace fs = std::filesystem;

namespace {

const char* NO_HOST_PATH = "No host path available. Confirm that the volume is still mounted!";
constexpr unsigned DESTINATION_FOLDER_MODE = 0755;

// Slashes of both kinds go, so "//a" and "\a" become "a" and a later join cannot start at the file
// system root.
std::string strip_leading_separators(std::string p) {
  while (!p.empty() && (p.front() == '/' || p.front() == '\\')) p.erase(0, 1);
  return p;
}

// Lexical normal form of a relative path ("" for the start itself).
std::string normalise_relative(const std::string& p) {
  // "/a/b/" and "a/b" both end up as "a/b". The start itself is always "", the form that within
  // and join_rel expect.
  std::string n = utils::get_relative_path(strip_leading_separators(p));
  while (!n.empty() && n.back() == '/') n.pop_back();
  return n == "." ? "" : n;
}

// An empty side adds no slash, so joining "" and "a" gives "a", not "/a".
std::string join_rel(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "/" + b;
}

std::vector<std::string> components_of(const std::string& relative) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : relative) {
    if (c == '/') {
      // Empty parts are dropped: "a//b/" gives "a" and "b".
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool within(const std::string& path, const std::string& dir) {
  // The added slash makes this a match on whole folder names: "media2/x" is not within "media". An
  // empty dir stands for the start and contains everything.
  return dir.empty() || path == dir || path.rfind(dir + "/", 0) == 0;
}

std::string label_of(const std::string& step_name) {
  std::string label = step_name;
  for (auto& c : label)
    if (c == '_') c = ' ';
  // "copy_files" becomes "Copy files". The cast is needed because toupper is undefined for
  // negative char values.
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

// Only rows of type file are returned, so a folder row of the same name is never taken for a
// conflict.
std::vector<FileModel> file_rows(const std::string& directory_path, const std::string& filename) {
  return db_files.select<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?",
                                    directory_path, filename, std::string(FILE_TYPE_FILE));
}

// Guards the set below and is held across the database work of both taking and releasing a lock.
std::mutex& process_lock() {
  static std::mutex m;
  return m;
}

// Paths whose lock this process took and has not released (under process_lock).
std::set<std::string>& destination_locks_held_here() {
  // Starts empty with each process. That is how an entry left in the cache by an earlier run is
  // told from a download running here.
  static std::set<std::string> held;
  return held;
}
}  // namespace

// ---------------------------------------------------------------------------
// FileSetTransfer
// ---------------------------------------------------------------------------

FileSetTransfer::FileSetTransfer(TarnelAPI& tarnel_api, FileSetTransferSettings settings, nlohmann::json transfer,
                                 std::shared_ptr<std::mutex> lock, bool defer_init)
    : tarnel_api(tarnel_api),
      settings(std::move(settings)),
      transfer(transfer.is_object() ? std::move(transfer) : nlohmann::json::object()),
      lock(lock ? std::move(lock) : std::make_shared<std::mutex>()) {
  // FileSetTransferRestore passes true and runs the same step in its own constructor; without this
  // the folder would be prepared twice.
  if (defer_init) return;
  try {
    // Has effects outside the object: it can create folders on disk, file rows and cloud folders.
    download_folder = init_download_folder();
  } catch (const ForbiddenPath& e) {
    // Paths that climb out of the mount point arrive here too, as PathOutsideRootError is a
    // ForbiddenPath. Other errors leave the constructor without touching the job steps.
    fail_job_steps(e.what());
    throw;
  }
}

// Marks every step of the job as failed. A cloud error on one step is logged and the next is
// tried, so it does not replace the ForbiddenPath that the caller is about to throw again.
void FileSetTransfer::fail_job_steps(const std::string& message) {
  const nlohmann::json steps = transfer.value("job_steps", nlohmann::json::object());
  if (!steps.is_object()) return;
  const std::string job_id = utils::text_field(transfer, "job_id");
  for (auto it = steps.begin(); it != steps.end(); ++it) {
    // The values are the step ids; an entry whose value is not text has no step to update.
    if (!it.value().is_string()) continue;
    try {
      update_job_step(job_id, it.value().get<std::string>(),
                      {{"status", "FAILED"},
                       {"label", label_of(it.key())},
                       {"message", message.empty() ? "Can't write to destination directory path" : message}});
    } catch (const APIException& e) {
      app_log().error("{}:Failed to update job step {}: {}", job_id, it.key(), e.what());
    }
  }
}

std::optional<std::string> FileSetTransfer::init_download_folder() {
  const auto& d = transfer.value("destination_directory_path", nlohmann::json());
  // A missing or non-text destination becomes "", which the validation answers with the first scan
  // directory.
  std::string path = d.is_string() ? d.get<std::string>() : "";
  return validate_download_destination_location(utils::convert_to_current_systems_path(path));
}

std::string FileSetTransfer::position_accordingly_to_scan_directory(const std::string& directory_path) const {
  if (settings.scan_directories.empty()) throw std::runtime_error(NO_HOST_PATH);
  std::vector<std::string> relative;
  for (const auto& scan : settings.scan_directories) relative.push_back(utils::get_relpath(scan, settings.mount_point));
  if (!directory_path.empty() && (directory_path.front() == '/' || directory_path.front() == '\\'))
    return relative.front();
  // A single scan directory equal to the mount point contains every path, so nothing needs to
  // move.
  if (relative.size() == 1 && relative.front().empty()) return directory_path;
  // With mount point /mnt and scan directory /mnt/media, "media/a" is returned unchanged while
  // "other" becomes "media/other". The first scan directory is the one used when none contains the
  // path.
  const std::string path = normalise_relative(directory_path);
  for (const auto& scan : relative)
    if (within(path, scan)) return directory_path;
  return join_rel(relative.front(), path);
}

// Walks down from the mount point one name at a time, making the missing row and then the missing
// folder of each level. Parents therefore exist before their children, and the rows made here stay
// marked as transferring until the whole path is there.
std::string FileSetTransfer::create_folders_before_downloading(const std::string& folder_path) {
  const std::string relative = normalise_relative(folder_path);
  std::vector<FileModel> created;
  std::string parent;
  for (const auto& name : components_of(relative)) {
    if (!db_files.select_first<FileModel>(
            "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", parent, name,
            std::string(FILE_TYPE_DIRECTORY))) {
      FileModel row;
      row.directory_path = parent;
      row.filename = name;
      row.file_type = FILE_TYPE_DIRECTORY;
      row.transferring = true;
      row.transferring_agent_name = settings.transferring_agent_name;
      // The cloud is asked before the local row is saved; if either call throws, no row for this
      // level is left behind.
      if (!tarnel::possibly_rediscovered_file(tarnel_api, row, settings.local_storage_id))
        tarnel::create_folder(tarnel_api, row, settings.local_storage_id, settings.mount_point);
      try {
        db_files.atomic_save(row);
        // Only rows saved here are collected. When another writer was quicker, its row is left
        // alone, and so is its transferring flag.
        created.push_back(row);
      } catch (const AlreadyExistsError&) {
        // another writer was quicker
      }
    }
    const std::string on_disk = utils::get_absolute_path(settings.mount_point, {join_rel(parent, name)});
    // Checked for every level, also when the row was already there, since a row can outlive its
    // folder on disk.
    if (!fs::is_directory(on_disk)) utils::makedirs(on_disk, DESTINATION_FOLDER_MODE);
    parent = join_rel(parent, name);
  }
  const std::string absolute =
      relative.empty() ? settings.mount_point : utils::get_absolute_path(settings.mount_point, {relative});
  if (!created.empty()) utils::makedirs(absolute, DESTINATION_FOLDER_MODE);
  // The flag is cleared only once the full path exists on disk.
  for (auto& row : created) {
    row.transferring = false;
    db_files.atomic_save(row);
  }
  return absolute;
}

std::string FileSetTransfer::prepare_download_destination_path(const std::string& destination_directory_path) {
  const std::string relative = normalise_relative(destination_directory_path);
  // Lexical join, then the real path: neither "../" nor a linked folder may
  // lead out of the mount point (PathOutsideRootError is a ForbiddenPath).
  const std::string absolute =
      relative.empty() ? settings.mount_point : utils::get_absolute_path(settings.mount_point, {relative});
  if (!relative.empty()) utils::resolve_under_root(settings.mount_point, {relative});
  // Checked before anything is created, so a refused path leaves neither rows nor folders.
  if (utils::belongs_to_forbidden_directory(absolute, settings.forbidden_dirs))
    throw ForbiddenPath("Can't write to destination directory path");
  // The mutex may be shared with other transfers through the constructor; those sharing it create
  // their folders one after another and do not race for the same missing row.
  std::lock_guard<std::mutex> guard(*lock);
  return create_folders_before_downloading(relative);
}

// The order matters: strip spaces, normalise, drop a leading storage id, check the export rule,
// and only then move the path into a scan directory and create it.
std::string FileSetTransfer::validate_download_destination_location(const std::string& requested) {
  std::string path = requested;
  if (!path.empty())
    path = utils::strip_path_from_spaces(path, settings.remove_folder_name_start_spaces,
                                         settings.remove_folder_name_end_spaces);
  if (!path.empty()) {
    path = normalise_relative(path);  // a climb above the start raises here
    const std::string& id = settings.local_storage_id;
    // A path may come with the storage id in front: "<id>/a/b" becomes "a/b". Normalising again
    // removes the slash that is left.
    if (!id.empty() && path.rfind(id, 0) == 0) path = normalise_relative(path.substr(id.size()));
  }
  // Must look at the path as requested. After the move into a scan directory below, an export to
  // an outside folder would pass instead of being refused. An export without a path is tested as
  // the mount point itself.
  if (utils::text_field(transfer, "transfer_type") == "EXPORT" && !settings.allow_access_outside_scan_directories) {
    const std::string absolute =
        path.empty() ? settings.mount_point : utils::get_absolute_path(settings.mount_point, {path});
    if (settings.scan_directories.empty() || !utils::inside_directory_list(absolute, settings.scan_directories, true))
      throw ForbiddenPath(
          "Export download folder is outside of scan directories, change the export location or allow access "
          "outside scan directories.");
  }
  if (!path.empty()) {
    // Other transfers are not refused for lying outside the scan directories; their path is placed
    // below the first one.
    if (!settings.allow_access_outside_scan_directories) path = position_accordingly_to_scan_directory(path);
    return prepare_download_destination_path(path);
  }
  if (settings.scan_directories.empty()) throw std::runtime_error(NO_HOST_PATH);
  // No folder was asked for, so the first scan directory is returned as configured, without going
  // through folder creation.
  return settings.scan_directories.front();
}

void FileSetTransfer::check_for_local_file_conflict(const std::string& destination_folder,
                                                    const std::string& destination_filename, bool overwrite) {
  const std::string path = utils::get_absolute_path(destination_folder, {destination_filename});
  // The download replaces what stands at the path: never a link that leads
  // out of the mount point (nor what it points to).
  try {
    utils::refuse_path_leaving_root(settings.mount_point, path);
  } catch (const utils::PathOutsideRootError&) {
    throw FilePathExist(fmt::format("Path '{}' leads out of the mount point", path));
  }
  remote_storage::remove_previous_download_file(path);
  // Split again from the full path because the name may contain folders: with mount point /mnt,
  // folder /mnt/d and name "sub/a.txt" give directory "d/sub" and filename "a.txt".
  const std::string directory_path = utils::get_relpath(fs::path(path).parent_path().string(), settings.mount_point);
  const std::string filename = fs::path(path).filename().string();
  struct stat st {};
  // stat follows links, so a link to a regular file counts as a file here.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (!overwrite) throw FilePathExist(fmt::format("Path '{}' already exists on storage", path));
    std::vector<FileModel> rows = file_rows(directory_path, filename);
    // One row that is not from an export is enough to refuse, and this is settled before any row
    // is deleted.
    for (const auto& row : rows)
      if (!row.exported)
        throw FilePathExist(fmt::format("Local file <{}> present on path '{}'", tarnel::id_text(row.local_file_id),
                                        path));
    // Only a file that an export wrote may be replaced: one without any row
    // (not scanned yet) belongs to a user.
    if (rows.empty()) throw FilePathExist(fmt::format("Path '{}' already exists on storage", path));
    // Only the rows go; the file stays on disk until the download replaces it.
    for (const auto& row : rows) db_files.atomic_delete_instance(row);
    return;
  }
  // No regular file stands at the path, so rows still naming one are stale. They are removed
  // whatever `overwrite` says, as they would clash with the row of the new download.
  for (const auto& row : file_rows(directory_path, filename)) db_files.atomic_delete_instance(row);
}

void FileSetTransfer::check_for_local_file_conflict_bulk(const std::string& download_folder,
                                                         const nlohmann::json& files, bool overwrite) {
  // The first conflict throws and ends the loop; rows already removed for earlier files stay
  // removed.
  for (const auto& file : files) check_for_local_file_conflict(download_folder, utils::text_field(file, "name"), overwrite);
}

// Never answers false: a refusal is thrown as PermissionError.
bool FileSetTransfer::can_download_to_destination(const std::string& full_destination_path) const {
  // With outside access allowed the whole mount point is open, but the forbidden directories below
  // still apply. An empty scan list refuses everything.
  const std::vector<std::string> access = settings.allow_access_outside_scan_directories
                                              ? std::vector<std::string>{settings.mount_point}
                                              : settings.scan_directories;
  const std::string folder = fs::path(full_destination_path).parent_path().string();
  if (utils::belongs_to_forbidden_directory(folder, settings.forbidden_dirs) || access.empty() ||
      !utils::inside_directory_list(full_destination_path, access, true))
    throw remote_storage::PermissionError(
        fmt::format("Download to destination is not allowed {}", full_destination_path));
  return true;
}

// Keeps a file row marked as transferring while `block` does the work. The row is saved before the
// work starts, removed if it throws, and saved again afterwards with whatever `block` changed in
// it.
void FileSetTransfer::transferring_single_file(const std::string& filename,
                                               const std::optional<std::string>& destination_folder,
                                               const std::optional<std::string>& directory_path,
                                               const std::string& file_type,
                                               const std::function<void(FileModel&)>& fill,
                                               const std::function<void(FileModel&)>& block) {
  FileModel row;
  // An absolute destination folder wins over `directory_path`, which is taken as already relative
  // to the mount point.
  row.directory_path = destination_folder ? utils::get_relpath(*destination_folder, settings.mount_point)
                                          : directory_path.value_or("");
  row.filename = filename;
  row.file_type = file_type;
  // Runs before the flags are set, so it cannot override the transferring state, but it can
  // replace the path, name and type set above.
  if (fill) fill(row);
  row.transferring = true;
  row.transferring_agent_name = settings.transferring_agent_name;
  row.possibly_rediscovered = false;
  db_files.atomic_save(row);  // a clash on (folder, name, type) goes to the caller
  try {
    if (block) block(row);
  } catch (...) {
    db_files.atomic_delete_instance(row);
    throw;
  }
  row.transferring = false;
  db_files.atomic_save(row);
}

void FileSetTransfer::update_job_step(const std::string& job_id, const std::string& job_step_id,
                                      const nlohmann::json& fields) {
  // An empty id means the transfer has no such step, and no cloud call is made.
  if (job_step_id.empty()) return;
  tarnel_api.update_tarnel_job_step(job_id, job_step_id, fields);
}

// ---------------------------------------------------------------------------
// FileSetTransferRestore
// ---------------------------------------------------------------------------

FileSetTransferRestore::FileSetTransferRestore(TarnelAPI& tarnel_api, FileSetTransferSettings settings,
                                               nlohmann::json transfer, std::shared_ptr<std::mutex> lock)
    : FileSetTransfer(tarnel_api, std::move(settings), std::move(transfer), std::move(lock), true) {
  try {
    // Runs here because the base was told to defer it, with the same handling of a forbidden path.
    download_folder = init_download_folder();
  } catch (const ForbiddenPath& e) {
    fail_job_steps(e.what());
    throw;
  }
}

// The first case that applies wins: the archived base folder, a custom path, the collection's path
// on this storage, then the source path. An absent result means that no folder could be chosen
// yet.
std::optional<std::string> FileSetTransferRestore::choose_download_folder(
    const std::optional<nlohmann::json>& archived, const std::optional<std::string>& base_directory,
    const std::optional<std::string>& destination_directory_path, const std::vector<std::string>& asset_paths,
    const std::optional<std::string>& collection_storage_id) {
  const std::string key = utils::text_field(transfer, "job_id");
  if (archived && archived->is_object()) {
    const std::string base_dir = utils::convert_to_current_systems_path(utils::text_field(*archived, "base_dir"));
    // Called for its checks and for creating the folders. An archived folder keeps its own place:
    // it is not moved into a scan directory.
    prepare_download_destination_path(base_dir);
    const std::string relative = normalise_relative(base_dir);
    return relative.empty() ? settings.mount_point : utils::get_absolute_path(settings.mount_point, {relative});
  }
  // `base_directory` only selects this case; the path itself comes from
  // `destination_directory_path`, and an absent one leads to the default folder.
  if (base_directory) {
    app_log().info("{}:Restore to custom path: {}", key, destination_directory_path.value_or(""));
    return validate_download_destination_location(
        utils::convert_to_current_systems_path(destination_directory_path.value_or("")));
  }
  // The collection's path means something only on the storage that holds it, hence the comparison
  // with the local id. Only the first asset path is used.
  if (!asset_paths.empty() && collection_storage_id && *collection_storage_id == settings.local_storage_id) {
    app_log().info("{}:Restore to collection path: {}", key, asset_paths.front());
    return validate_download_destination_location(utils::convert_to_current_systems_path(asset_paths.front()));
  }
  if (destination_directory_path) {
    app_log().info("{}:Restore to source path: {}", key, *destination_directory_path);
    return validate_download_destination_location(utils::convert_to_current_systems_path(*destination_directory_path));
  }
  app_log().info("{}:Restore. Delay destination path selection.", key);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Module functions
// ---------------------------------------------------------------------------

std::string position_accordingly_to_destination_storage(const std::string& directory_path,
                                                        const std::vector<std::string>& scan_directories,
                                                        bool allow_access_outside_scan_directories) {
  if (scan_directories.empty() || allow_access_outside_scan_directories) return directory_path;
  if (!directory_path.empty() && (directory_path.front() == '/' || directory_path.front() == '\\'))
    return directory_path;
  // Unlike the member function, this takes scan directories already relative to the storage. With
  // "media" as the first, "x" becomes "media/x" and "media/x" is returned as given.
  const std::string path = normalise_relative(directory_path);
  for (const auto& scan : scan_directories)
    if (within(path, normalise_relative(scan))) return directory_path;
  return join_rel(normalise_relative(scan_directories.front()), path);
}

namespace {
// Whether a queued download or user upload names `holder` as its transfer.
std::optional<nlohmann::json> queued_transfer(const std::string& holder) {
  auto id = Uuid::parse(holder);
  // A holder that is no valid id cannot be looked up in the queues, so its lock never blocks a new
  // transfer.
  if (!id) return std::nullopt;
  if (auto row = db.select_first<DownloadRequestModel>("WHERE \"transfer_id\" = ?", id->hex())) return row->transfer_data;
  if (auto row = db.select_first<UploadRequestModel>("WHERE \"transfer_id\" = ?", id->hex())) return row->transfer_data;
  return std::nullopt;
}
}  // namespace

// Answers true when the path is now locked for this transfer, or false with the job id of the
// holder where one is known. A stored entry blocks only while its transfer still has a queue row;
// otherwise it is taken over.
std::pair<bool, std::optional<std::string>> acquire_download_destination_lock(const std::string& destination_folder,
                                                                              const std::string& destination_filename,
                                                                              const std::string& transfer_id) {
  const std::string key = utils::get_absolute_path(destination_folder, {destination_filename});
  const std::string owner = transfer_id.empty() ? TRANSFER_WITHOUT_ID : transfer_id;
  // The process mutex is taken before the database transaction, and release uses the same mutex,
  // so the set and the cache entries change together within this process.
  std::lock_guard<std::mutex> guard(process_lock());
  // Read and set in one write transaction of cache.db: another process cannot
  // take the same path between the two.
  utils::Connection& conn = db_cache.connection();
  utils::Transaction tx(conn);
  auto current = select_first<CacheModel>(conn, "WHERE \"key\" = ?", key);
  // An entry of this very transfer that no download of this process holds
  // was left by an earlier run of it (a crash, or the cloud re-queueing the
  // transfer under its id): the transfer's own queue row must not make it
  // refuse itself. One held here is a running download and refused below.
  const bool own_leftover =
      current && current->value == owner && owner != TRANSFER_WITHOUT_ID && !destination_locks_held_here().count(key);
  if (own_leftover)
    app_log().info("{}:{}:Lock left by an earlier run of transfer <{}>! Continue download.", destination_folder,
                   destination_filename, owner);
  if (current && !own_leftover) {
    if (auto record = queued_transfer(current->value)) {
      app_log().warning("{}:{}:Another file transfer present <{}>!", destination_folder, destination_filename,
                    current->value);
      std::optional<std::string> job;
      // The type is tested first because the holder may have no job id; the refusal then carries
      // no job.
      if (record->is_object() && (*record)["job_id"].is_string()) job = (*record)["job_id"].get<std::string>();
      // Leaves before anything is written, so the holder's entry stays as it was.
      return {false, job};
    }
    app_log().info("{}:{}:Cached transfer not found <{}>! Continue download.", destination_folder, destination_filename,
               current->value);
  }
  // Clears a stale or leftover entry in the same transaction that writes the new one.
  conn.execute("DELETE FROM \"cache\" WHERE \"key\" = ?", key);
  CacheModel row;
  row.key = key;
  row.value = owner;
  save_row(conn, row);
  tx.commit();
  // Recorded only after the commit: a failed write must not leave a path marked as held here.
  destination_locks_held_here().insert(key);
  return {true, std::nullopt};
}

void release_download_destination_lock(const std::string& destination_folder,
                                       const std::string& destination_filename) {
  const std::string key = utils::get_absolute_path(destination_folder, {destination_filename});
  std::lock_guard<std::mutex> guard(process_lock());
  // The entry is removed by path alone, without comparing the owner, so only the transfer that
  // holds the lock may call this.
  utils::delete_cache_value(key, db_cache);
  destination_locks_held_here().erase(key);
}

bool acquire_file_set_files_group_lock(const std::string& destination_folder, const nlohmann::json& files,
                                       const std::string& transfer_id) {
  for (const auto& file : files) {
    auto [acquired, holder] = acquire_download_destination_lock(destination_folder, utils::text_field(file, "name"), transfer_id);
    // Stops at the first refusal. With files a, b and c and b taken, a stays locked and c is never
    // tried; this function does not release a.
    if (!acquired) {
      app_log().warning("Another transfer job present <{}>", holder.value_or(""));
      return false;
    }
  }
  return true;
}

// Copies to a temporary name, checks the size and renames, so the destination name never shows a
// half-written file. Each failure handled here removes the temporary copy before throwing.
std::string copy_local_file(const std::string& source_path, const std::string& destination_directory,
                            const std::string& destination_filename) {
  if (!fs::is_directory(destination_directory)) utils::makedirs(destination_directory, DESTINATION_FOLDER_MODE);
  const std::string destination = utils::get_absolute_path(destination_directory, {destination_filename});
  const std::string hidden = remote_storage::download_data_path(destination);
  std::error_code ec;
  // Overwriting lets a new attempt replace what an interrupted copy left under the temporary name.
  fs::copy_file(source_path, hidden, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(hidden);
    throw std::system_error(ec, "copy " + source_path + " to " + destination);
  }
  // A failure to set the permissions is put in `ec` and not checked, so it does not fail the copy.
  fs::permissions(hidden, fs::status(source_path).permissions(), ec);
  const auto want = fs::file_size(source_path);
  const auto got = fs::file_size(hidden);
  // Catches a short copy, and also a source that changed size while it was being copied.
  if (want != got) {
    fs::remove(hidden);
    throw TransferError(fmt::format("Local copy of {} is {} bytes, {} expected", source_path, got, want));
  }
  // Within one file system rename replaces an existing destination in a single step.
  if (::rename(hidden.c_str(), destination.c_str()) != 0) {
    // Saved at once, because the removal that follows may change errno.
    const int err = errno;
    fs::remove(hidden);
    throw std::system_error(err, std::generic_category(), destination);
  }
  return destination;
}

}  // namespace tsg::transfers
