// File and path utilities: path joins under a root, path conversions, folder
// membership tests, file facts with the one mapping of file-system errors to
// the shared file errors, MD5 reads, transfer destination names, and the
// gateway's own data, log, run and temporary folders.
//
// All functions are free functions without state and may be called from any
// thread; the file-system seam (set_file_system_ops) may be swapped while
// other threads use it. File, path and membership functions log under the
// logger "file"; location functions under "app".
//
// Paths are UTF-8 text. A "stored path" is relative to the storage's mount
// point with the host separator ("/" here).
#pragma once

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/datetime.h"

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tsg {
class Config;
}

namespace tsg::utils {

// ---------------------------------------------------------------------------
// Path joins under a root (the one containment helper).
// ---------------------------------------------------------------------------

// A joined path that would leave its root ("..", a drive, a path that climbs
// above the start). It is a ForbiddenPath, so transfer code that fails a job
// on a forbidden destination fails it the same way here.
class PathOutsideRootError : public ForbiddenPath {
 public:
  using ForbiddenPath::ForbiddenPath;
};

// Which separator and drive rules a join uses: the host's, POSIX ("/" only,
// no drives) or Windows ("\" and "/" both separators, "C:" and "\\server\share"
// drives, "\" written).
enum class PathRules { HOST, POSIX, NT };

// Joins `root_path` with each of `parts`. This is the helper every path that
// arrives from outside (cloud records, stored rows, side files, peer requests,
// transcoder answers) goes through:
//  - a part's drive is dropped and its leading separators removed, so
//    "/etc/passwd" under "/mnt/storage" gives "/mnt/storage/etc/passwd";
//  - the joined tail is normalised lexically ("a/./b" and "a//b" give "a/b");
//  - a tail whose ".." climbs above the root throws PathOutsideRootError
//    ("../x", "a/../../x"); "a/../b" is accepted as "b".
// `root_path` itself is trusted and kept as given. An empty last part adds a
// trailing separator ("x" + "" gives "x/"); an empty root gives a relative
// path. The check is lexical: symbolic links inside the root are not followed
// (use resolve_under_root before writing where links may be planted).
std::string get_absolute_path(std::string_view root_path, const std::vector<std::string>& parts,
                              PathRules rules = PathRules::HOST);

template <typename... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
std::string get_absolute_path(std::string_view root_path, const Parts&... parts) {
  return get_absolute_path(root_path, std::vector<std::string>{std::string(std::string_view(parts))...});
}
template <typename... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
std::string get_absolute_path_posix(std::string_view root_path, const Parts&... parts) {
  return get_absolute_path(root_path, std::vector<std::string>{std::string(std::string_view(parts))...},
                           PathRules::POSIX);
}
template <typename... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
std::string get_absolute_path_nt(std::string_view root_path, const Parts&... parts) {
  return get_absolute_path(root_path, std::vector<std::string>{std::string(std::string_view(parts))...},
                           PathRules::NT);
}

// get_absolute_path with an empty root: a relative path that never climbs
// above its start (PathOutsideRootError otherwise). "" + "a.mov" gives "a.mov".
template <typename... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
std::string get_relative_path(const Parts&... parts) {
  return get_absolute_path("", std::vector<std::string>{std::string(std::string_view(parts))...});
}
// With POSIX rules ("/" separators): task keys, object keys, cloud paths.
template <typename... Parts>
  requires(std::convertible_to<const Parts&, std::string_view> && ...)
std::string get_relative_path_posix(const Parts&... parts) {
  return get_absolute_path("", std::vector<std::string>{std::string(std::string_view(parts))...},
                           PathRules::POSIX);
}

// get_absolute_path, then the real path of the result (links followed, missing
// trailing components allowed) must still lie under the real path of
// `root_path`; throws PathOutsideRootError otherwise. Returns the lexical join
// (not the resolved one). Costs a few system calls: for destinations that are
// about to be written.
std::string resolve_under_root(std::string_view root_path, const std::vector<std::string>& parts);

// The real path of `path` (made absolute against the working folder): each
// link followed where it stands, a dangling one too, and the components below
// the first missing one kept as they are. A loop of links, or a component that
// cannot be read, throws PathOutsideRootError.
std::string real_path_of(const std::string& path);

// The check before a step deletes, overwrites, moves or writes what stands at
// `path` (a path under `root_path`): throws PathOutsideRootError when its real
// path lies outside the real path of the root, as through a link to an outside
// file or folder. Reading through such links stays allowed.
void refuse_path_leaving_root(std::string_view root_path, const std::string& path);

// `full_path` relative to `root_path` (both made absolute against the working
// folder and normalised); "." becomes "".
std::string get_relpath(const std::string& full_path, const std::string& root_path);

// Appends "/" to a non-empty path that does not end with it.
std::string add_tailing_separator(const std::string& path);

// The extension of the last component with its dot ("a.tar.gz" gives ".gz";
// ".bashrc" and "a" give ""), as Python's splitext does.
std::string get_file_extension(const std::string& name);

// Walks up from the absolute form of `path` to the nearest mount point;
// returns (mount point, `path` relative to it, "" when `path` is the mount point).
std::pair<std::string, std::string> split_on_mount_point(const std::string& path);

// "/" to "\" and back: split at the separator, drop empty pieces except a last
// one, join with the other separator ("\a\b\" gives "a/b/").
std::string unix_path_to_windows(const std::string& path);
std::string windows_path_to_unix(const std::string& path);
// To the host form (POSIX here); an absent path stays absent.
std::optional<std::string> convert_to_current_systems_path(const std::optional<std::string>& path);
std::string convert_to_current_systems_path(const std::string& path);
std::vector<std::string> cleanup_asset_paths(const std::vector<std::string>& paths);

// Puts `text` and ";" in front of the process's PATH.
void append_to_windows_path(const std::string& text);

// Drops names that begin with "." and the name "Thumbs.db".
std::vector<std::string> list_without_dot_objects(const std::vector<std::string>& names);

// "" for "." and for an absent path, else the path unchanged.
std::string process_remote_storage_remote_path(const std::optional<std::string>& remote_path);

// The POSIX join of `remote_path` and `directory_path` with "/" removed at both
// ends; warns "Key length is longer ..." when that folder joined with
// `filename` is MAX_KEY_LENGTH bytes or more. Throws PathOutsideRootError when
// the folder would climb above the bucket root.
std::string get_remote_upload_destination_path(const std::string& directory_path, const std::string& filename,
                                               const std::optional<std::string>& remote_path);

// Strips spaces from the left and/or right of every folder name; drops names
// that become empty (with a warning). Neither flag: `dir_path` unchanged.
std::string strip_path_from_spaces(const std::string& dir_path, bool left, bool right);

// LIKE patterns: escapes `%`, `_` and the escape character itself with
// LIKE_ESCAPE_CHAR, so a path is matched literally. Use with
// "... LIKE ? ESCAPE '\'" (LIKE_ESCAPE_CLAUSE) and, for a prefix match, append
// "%" after escaping: like_escape(dir) + "%".
inline constexpr char LIKE_ESCAPE_CHAR = '\\';
inline constexpr const char* LIKE_ESCAPE_CLAUSE = " ESCAPE '\\'";
std::string like_escape(std::string_view text);

// ---------------------------------------------------------------------------
// Membership
// ---------------------------------------------------------------------------

// True when `full_path` is one of `directories` or lies below one (whole path
// components, normalised). No directories: logs "No directories provided." and
// false. A relative path compared with an absolute one: logs and throws
// std::invalid_argument.
bool inside_directory_list(const std::string& full_path, const std::vector<std::string>& directories,
                           bool silent = false);
// The directory (with a trailing separator) that contains `full_path`, absent
// when none.
std::optional<std::string> extract_scan_directory_from_path(const std::string& full_path,
                                                            const std::vector<std::string>& scan_directories);
// "dir*" forbids dir and everything below; "dir" forbids only dir itself.
bool belongs_to_forbidden_directory(const std::string& folder_path, const std::vector<std::string>& forbidden_dirs,
                                    logging::Level log_level = logging::Level::DEBUG);
// belongs_to_forbidden_directory of the parent folder of `full_path`.
bool inside_forbidden_directory(const std::string& full_path, const std::vector<std::string>& forbidden_dirs);
// False as soon as a folder of the tree holds a file; true otherwise (also for
// a missing folder).
bool is_folder_empty(const std::string& folder);
// Whether `directories` hold nothing but the scan directories themselves
// (".kdn" folders and dot files ignored). A scan directory inside is walked
// too: a file or other folder anywhere in it makes the answer false.
bool directories_are_empty(bool is_idle_event, const std::vector<std::string>& scan_directories,
                           const std::vector<std::string>& directories, bool silent = false);
void log_folder_exists_info(const std::string& path);

// ---------------------------------------------------------------------------
// File-system seam: every stat and every open for reading of this module goes
// through these functions, so tests can produce failures that root cannot
// (an unreadable file). The database split of the initialisation process
// copies, syncs and renames through it too, and so does the placement of
// finished transcoder outputs (copy, rename, remove). Each returns 0 / a descriptor, or
// -errno.
// ---------------------------------------------------------------------------

struct RawFileFacts {
  long long size = 0;
  double m_time = 0;      // seconds since the epoch
  double c_time = 0;      // status change
  std::optional<double> birth_time;
};

struct FileSystemOps {
  std::function<int(const std::string& path, RawFileFacts& out)> stat;
  std::function<int(const std::string& path)> open_read;  // O_RDONLY|O_CLOEXEC
  // rename(2) and unlink(2).
  std::function<int(const std::string& from, const std::string& to)> rename;
  std::function<int(const std::string& path)> remove;
  // fsync of a file or a folder (opened read-only for it).
  std::function<int(const std::string& path)> sync;
  // A whole-database copy of `from` into the new file `to`. Empty by default:
  // the database layer then uses SQLite's online backup. A test sets it to
  // fail the copy (return -errno).
  std::function<int(const std::string& from, const std::string& to)> copy_database;
  // A byte copy of the file `from` into `to` (created or truncated, mode
  // 0644, synced before it returns). Placements of finished files copy
  // through it to their hidden name before the rename.
  std::function<int(const std::string& from, const std::string& to)> copy;
  // rmdir(2) of an empty folder (the watch-folder clean-up removes through
  // `remove` and this).
  std::function<int(const std::string& path)> remove_dir;
};

// The real operations (statx, open).
FileSystemOps default_file_system_ops();
// The operations in use.
const FileSystemOps& file_system_ops();
// Replaces the operations; returns the previous ones (never freed: safe during calls).
FileSystemOps set_file_system_ops(FileSystemOps ops);

// RAII replacement for tests.
class ScopedFileSystemOps {
 public:
  explicit ScopedFileSystemOps(FileSystemOps ops) : previous_(set_file_system_ops(std::move(ops))) {}
  ~ScopedFileSystemOps() { set_file_system_ops(std::move(previous_)); }
  ScopedFileSystemOps(const ScopedFileSystemOps&) = delete;
  ScopedFileSystemOps& operator=(const ScopedFileSystemOps&) = delete;

 private:
  FileSystemOps previous_;
};

// ---------------------------------------------------------------------------
// File facts and content
// ---------------------------------------------------------------------------

// A file time: a UTC date-time, its ISO 8601 text (when asked), or the raw
// time stamp (when it could not be converted and conversion errors are
// skipped).
using FileTime = std::variant<DateTime, std::string, double>;

struct FileStats {
  std::optional<long long> size;
  std::optional<FileTime> m_time;
  std::optional<FileTime> c_time;

  // {"size": int, "m_time": seconds since the epoch (a date-time) | text |
  // raw number, "c_time": same}; only the entries present.
  nlohmann::json to_json() const;
};

// The facts asked for. Throws MissingFileError for a file that is gone and
// SkipFileError for one that cannot be read now (permission, time-out, name
// too long, other system errors); logs first as the mapping requires.
FileStats get_file_stats(const std::string& full_path, bool get_size = true, bool get_mtime = false,
                         bool get_ctime = false, bool isoformat = false, bool skip_convert_on_error = false);

// Logs an error for each folder name of `full_path` that ends with a space.
void log_file_path_errors(const std::string& full_path);

// Birth time where reported, else status-change time; MissingFileError /
// SkipFileError as get_file_stats.
double get_creation_time(const std::string& path);

inline constexpr std::size_t MD5_BLOCK_SIZE = 5242880;

// Lower-case hexadecimal MD5 of the file, read in MD5_BLOCK_SIZE blocks.
// Before each block `is_interrupted` (when set) is asked; when it says so the
// line "Checksum calculation interrupted "<path>"" is logged and
// `raise_interrupted("checksum interrupted")` is called (it must throw the
// caller's error; when empty std::runtime_error is thrown). A file that is gone
// throws MissingFileError, one that cannot be opened or read SkipFileError.
std::string calc_hash_md5(const std::string& path, const std::function<bool()>& is_interrupted = {},
                          const std::function<void(const std::string&)>& raise_interrupted = {});

// MD5 of bytes in memory: 16 raw bytes, or lower-case hexadecimal.
std::string md5_digest(std::string_view data);
std::string md5_hex(std::string_view data);
// SHA-1 of bytes in memory, lower-case hexadecimal.
std::string sha1_hex(std::string_view data);
// Standard Base64 (with padding) of bytes; the bytes of hexadecimal text.
std::string base64_encode(std::string_view bytes);
std::string hex_bytes(std::string_view hex);

// Windows only; elsewhere always absent (unknown).
std::optional<bool> file_is_growing__win(const std::string& full_path);

// The row facts compared with the file (FileModifiedException on a change).
struct FileModelFacts {
  std::string full_path;                       // for the message
  std::optional<long long> size;
  std::optional<DateTime> modification_date;
};
void raise_exception_if_file_model_is_outdated(const std::string& file_path, const FileModelFacts& file_model,
                                               bool compare_mtime = false);

// Reads the facts of `file_path` before and after `body`; a change raises
// FileModifiedException. A SkipFileError on either read is raised as the
// error that `raise_remote_storage_error` throws (given the read error's text;
// the remote-storage layer passes its RemoteStorageException), or rethrown
// when that is empty. The body's own errors pass unchanged.
void raise_exception_if_file_was_modified(const std::string& file_path, bool compare_mtime,
                                          const std::function<void()>& body,
                                          const std::function<void(const std::string&)>& raise_remote_storage_error = {});

// ---------------------------------------------------------------------------
// Transfer destination names
// ---------------------------------------------------------------------------

// See the contract in files.cpp; a `destination_filename` keeps its relative
// folders, so the caller joins the result under the destination folder with
// get_absolute_path (which refuses a name that climbs out).
std::string get_transfer_destination_file_name(const std::string& file_name,
                                               const std::optional<std::string>& destination_filename,
                                               const std::optional<std::string>& file_original_name,
                                               int file_index = 1, int files_count = 1);
// File maps (`id`, `name`, `original_name`) sorted by `original_name`, numbered
// from 1: id (as text) to destination name.
std::map<std::string, std::string> get_file_to_output_filename_map(const nlohmann::json& files,
                                                                   const std::optional<std::string>& destination_filename);

// ---------------------------------------------------------------------------
// Locations
// ---------------------------------------------------------------------------

// Platform folders (this build: Linux/Unix values; macOS values under __APPLE__).
std::string get_win_app_path();
std::string get_default_data_location(bool is_edge_transcoder = false);
std::string get_default_log_location(bool is_edge_transcoder = false);
// The run folder of the pid files.
std::string get_pid_folder_location(bool is_edge_transcoder = false);

// The data folder: `data_location` when set, else the platform default.
std::string get_data_folder(const std::optional<std::string>& data_location, bool is_edge_transcoder = false);
// The per-storage database folder: <data folder>/<storage_id>. Not created.
// `storage_id` is one path component (PathOutsideRootError otherwise).
std::string get_storage_data_dir(const std::string& storage_id, const std::optional<std::string>& data_location,
                                 bool is_edge_transcoder = false);

// <data folder>/<key>/<db_file_name>. With `initialize` a missing folder is
// created with its parents; on failure logs "Failed to access data path: ..."
// and returns absent. Absent defaults mean the platform defaults.
std::optional<std::string> get_app_data_file_path(const std::string& key,
                                                  const std::optional<std::string>& base_data_path = std::nullopt,
                                                  bool initialize = false,
                                                  const std::optional<std::string>& default_location = std::nullopt,
                                                  const std::optional<std::string>& default_osx_location = std::nullopt,
                                                  const std::string& db_file_name = "main.db");
std::optional<std::string> get_edge_transcoder_data_file_path(const std::string& key, bool is_edge_transcoder,
                                                              const std::optional<std::string>& base_data_path = std::nullopt,
                                                              bool initialize = false,
                                                              const std::string& db_file_name = "main.db");

// <log folder>/<key>/<filename>: folder and file created when missing; absent
// (with the message on stdout / stderr) when that is not permitted.
std::optional<std::string> get_tarnel_app_log_file_path(const std::optional<std::string>& key,
                                                        const std::string& filename = "tarnel_storage_gateway.log",
                                                        const std::optional<std::string>& default_location = std::nullopt,
                                                        const std::optional<std::string>& default_osx_location = std::nullopt,
                                                        const std::optional<std::string>& default_win_location = std::nullopt);
std::optional<std::string> get_base_app_log_file_path(const std::optional<std::string>& key, bool is_edge_transcoder,
                                                      const std::string& filename = "tarnel_storage_gateway.log",
                                                      const std::optional<std::string>& fallback_log_location = std::nullopt);

// The system temporary folder: TMPDIR, TEMP or TMP when it names a folder,
// else "/tmp".
std::string get_system_tmp_dir();

// The process's temporary folder <system tmp>/tarnel_storage_gateway_<storage id>
// (edge transcoder: tarnel_edge_transcoder_<transcoder id>; TMP_FOLDER_ID when
// the id is absent). Created when missing, owner-only (0700). An existing one
// must be a real folder (not a link) owned by this user, else
// std::filesystem::filesystem_error. Returns the path.
std::string get_root_tmp_dir(const std::optional<std::string>& id, bool is_edge_transcoder = false);
std::string get_root_tmp_dir(const Config& config);
// The start-up preparation: computes the folder, deletes it with its contents
// without following links (delete_tree), creates it again (0700, this user).
// Throws std::filesystem::filesystem_error.
std::string recreate_root_tmp_dir(const std::string& path);

// Deletes `path` and everything below it without following symbolic links: a
// link inside is removed as a link, its target is untouched; a link given as
// `path` is removed itself. Missing `path`: nothing. Throws
// std::filesystem::filesystem_error.
void delete_tree(const std::string& path);

// Modes of the folders the gateway makes for itself. It runs as root: the
// data folder and everything below it are owner-only; log and run folders are
// readable by all; none is writable by others.
inline constexpr unsigned DATA_FOLDER_MODE = 0700;
inline constexpr unsigned LOG_FOLDER_MODE = 0755;
inline constexpr unsigned RUN_FOLDER_MODE = 0755;

// The one mkdir -p of the gateway. Creates the folder and every missing
// parent, setting `mode` on each folder it creates (chmod after mkdir, so the
// umask does not reduce it); callers pass one of the modes above or another
// explicit one. An existing folder is accepted unchanged; other errors throw
// std::filesystem::filesystem_error.
void makedirs(const std::string& path, unsigned mode);

}  // namespace tsg::utils
