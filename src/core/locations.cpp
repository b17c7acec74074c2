// The gateway's own folders: data, log, run and temporary folders, folder
// creation with an explicit mode, and the link-safe tree delete.
#include "core/files.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "core/logging/logging.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tsg::utils {

namespace fs = std::filesystem;

namespace {

using namespace tsg::constants;

#if defined(__APPLE__)
// An ordinary constant rather than further #if blocks: both sides of each choice below are
// compiled on every platform.
constexpr bool kIsMac = true;
#else
constexpr bool kIsMac = false;
#endif


// Takes the error number as an argument because cleanup calls made before the throw, such as
// close, may change errno. The number stays readable through the exception's code().
[[noreturn]] void throw_errno(int err, const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::generic_category()));
}

// A name that must be a single path component inside a folder of ours.
void require_single_component(const std::string& name, const std::string& what) {
  // A separator or ".." would lead out of the parent folder. An embedded NUL would cut the path
  // short at c_str(), so the folder used would differ from the name tested.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    throw PathOutsideRootError(fmt::format("{} \"{}\" is not a plain folder name", what, name));
}

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : "None"; }

// Removes the entries of the open folder `dirfd` without following links.
void remove_contents(int dirfd, const std::string& shown) {
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is spent
  // on that, while `dirfd` stays open for the calls below and remains the caller's to close.
  int dup_fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) throw_errno(errno, "delete_tree: dup", shown);
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(dup_fd);
    throw_errno(err, "delete_tree: fdopendir", shown);
  }
  // All names are collected before anything is removed, because deleting entries during a readdir
  // scan leaves it unspecified which of the remaining ones are still returned.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string child = shown + "/" + name;
    struct stat st {};
    // The entry is looked up relative to the open folder and without following links, so a link to
    // a folder counts as a link and is unlinked below, never entered.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that has vanished meanwhile is already in the wanted state; the same holds for
      // each ENOENT below.
      if (errno == ENOENT) continue;
      throw_errno(errno, "delete_tree: stat", child);
    }
    if (S_ISDIR(st.st_mode)) {
      // The entry may change between the stat and this open. O_NOFOLLOW and O_DIRECTORY make the
      // open fail for anything but a real folder, so the recursion stays inside the tree.
      int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        // Replaced by a link or a file since the stat: remove that entry itself.
        if (errno == ELOOP || errno == ENOTDIR) {
          if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(errno, "delete_tree: unlink", child);
          continue;
        }
        if (errno == ENOENT) continue;
        throw_errno(errno, "delete_tree: open", child);
      }
      // The subfolder's descriptor is closed on both ways out. One stays open per level during the
      // recursion, so very deep trees need as many descriptors.
      try {
        remove_contents(sub, child);
      } catch (...) {
        ::close(sub);
        throw;
      }
      ::close(sub);
      // Works only on an empty folder: an entry added since the recursion makes this fail and
      // throw.
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        throw_errno(errno, "delete_tree: rmdir", child);
    } else {
      if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(errno, "delete_tree: unlink", child);
    }
  }
}

// The folder must be a real folder (not a link) of this user; its mode is set
// to owner-only.
void verify_private_dir(const std::string& path) {
  struct stat st {};
  // lstat describes the path itself; stat would describe the target of a link and hide that it is
  // one.
  if (::lstat(path.c_str(), &st) != 0) throw_errno(errno, "temporary folder", path);
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
    throw fs::filesystem_error("temporary folder is not a real folder", fs::path(path),
                               std::make_error_code(std::errc::not_a_directory));
  // Compared with the effective user, which is the one that owns folders this process creates.
  if (st.st_uid != ::geteuid())
    throw fs::filesystem_error("temporary folder belongs to another user", fs::path(path),
                               std::make_error_code(std::errc::permission_denied));
  // The mask takes in the setuid, setgid and sticky bits, so 02700 is reset as well as 0755; a
  // folder already at 0700 is left untouched.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) throw_errno(errno, "temporary folder chmod", path);
}

}  // namespace

std::string get_win_app_path() {
  const char* base = std::getenv("ALLUSERSPROFILE");
  // getenv gives null for an unset variable, hence the fixed folder as a substitute; a variable
  // set to an empty text is passed on as it is.
  return get_absolute_path_nt(base ? base : "C:\\ProgramData\\", "Ostwick", "TarnelStorageGateway");
}

std::string get_default_data_location(bool is_edge_transcoder) {
  if (is_edge_transcoder) return kIsMac ? EDGE_TRANSCODER_DATA_LOCATION_OSX : EDGE_TRANSCODER_DATA_LOCATION;
  return kIsMac ? APP_DATA_LOCATION_OSX : APP_DATA_LOCATION;
}

std::string get_default_log_location(bool is_edge_transcoder) {
  if (is_edge_transcoder) return kIsMac ? EDGE_TRANSCODER_LOG_LOCATION_OSX : EDGE_TRANSCODER_LOG_LOCATION;
  return kIsMac ? APP_LOG_LOCATION_OSX : APP_LOG_LOCATION;
}

std::string get_pid_folder_location(bool is_edge_transcoder) {
  if (is_edge_transcoder) return kIsMac ? EDGE_TRANSCODER_PID_FOLDER_LOCATION_OSX : EDGE_TRANSCODER_PID_FOLDER_LOCATION;
  return kIsMac ? PID_FOLDER_LOCATION_OSX : PID_FOLDER_LOCATION;
}

std::string get_data_folder(const std::optional<std::string>& data_location, bool is_edge_transcoder) {
  // An empty location counts as none given.
  if (data_location && !data_location->empty()) return *data_location;
  return get_default_data_location(is_edge_transcoder);
}

std::string get_storage_data_dir(const std::string& storage_id, const std::optional<std::string>& data_location,
                                 bool is_edge_transcoder) {
  // Must come before the join: an id such as "a/b" or ".." throws PathOutsideRootError before any
  // path is built from it.
  require_single_component(storage_id, "Storage id");
  return get_absolute_path(get_data_folder(data_location, is_edge_transcoder), storage_id);
}

std::optional<std::string> get_app_data_file_path(const std::string& key,
                                                  const std::optional<std::string>& base_data_path, bool initialize,
                                                  const std::optional<std::string>& default_location,
                                                  const std::optional<std::string>& default_osx_location,
                                                  const std::string& db_file_name) {
  std::string base;
  // A non-empty base path wins over everything; after it comes the caller's default for this
  // platform, and last the gateway's built-in location.
  if (base_data_path && !base_data_path->empty())
    base = *base_data_path;
  else if (kIsMac)
    base = default_osx_location.value_or(APP_DATA_LOCATION_OSX);
  else
    base = default_location.value_or(APP_DATA_LOCATION);
  std::string folder = get_absolute_path(base, key);
  // Without `initialize` nothing is created or tested, so the returned path may lie in a folder
  // that does not exist. Only a failed creation gives nullopt.
  if (initialize) {
    try {
      makedirs(folder, DATA_FOLDER_MODE);
    } catch (const std::exception&) {
      app_log().warning("Failed to access data path: \"{}\"", folder);
      return std::nullopt;
    }
  }
  return get_absolute_path(folder, db_file_name);
}

std::optional<std::string> get_edge_transcoder_data_file_path(const std::string& key, bool is_edge_transcoder,
                                                              const std::optional<std::string>& base_data_path,
                                                              bool initialize, const std::string& db_file_name) {
  // Leaving both defaults empty makes the callee use the gateway's own data locations; the branch
  // below supplies the transcoder's for both platforms.
  if (!is_edge_transcoder) return get_app_data_file_path(key, base_data_path, initialize, std::nullopt, std::nullopt, db_file_name);
  return get_app_data_file_path(key, base_data_path, initialize, std::string(EDGE_TRANSCODER_DATA_LOCATION),
                                std::string(EDGE_TRANSCODER_DATA_LOCATION_OSX), db_file_name);
}

std::optional<std::string> get_tarnel_app_log_file_path(const std::optional<std::string>& key,
                                                        const std::string& filename,
                                                        const std::optional<std::string>& default_location,
                                                        const std::optional<std::string>& default_osx_location,
                                                        const std::optional<std::string>& default_win_location) {
  std::string base = kIsMac ? default_osx_location.value_or(APP_LOG_LOCATION_OSX)
                            : default_location.value_or(APP_LOG_LOCATION);
  std::string folder = get_absolute_path(base, key.value_or(""));
  // A folder that cannot be created is reported on the console and gives nullopt instead of an
  // exception, which lets get_base_app_log_file_path try another location.
  try {
    makedirs(folder, LOG_FOLDER_MODE);
  } catch (const std::exception&) {
    std::cout << fmt::format("Write permission required for log directory: {}", folder) << std::endl;
    return std::nullopt;
  }
  std::string path = get_absolute_path(folder, filename);
  // Opened only to prove that the file can be written. An existing log keeps its content, as
  // O_TRUNC is not set; a missing one is created empty, with 0666 reduced by the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::cerr << fmt::format("Write permission for file required: {}", path) << std::endl;
    return std::nullopt;
  }
  ::close(fd);
  return path;
}

std::optional<std::string> get_base_app_log_file_path(const std::optional<std::string>& key, bool is_edge_transcoder,
                                                      const std::string& filename,
                                                      const std::optional<std::string>& fallback_log_location) {
  std::optional<std::string> path;
  if (is_edge_transcoder)
    path = get_tarnel_app_log_file_path(key, filename, std::string(EDGE_TRANSCODER_LOG_LOCATION),
                                        std::string(EDGE_TRANSCODER_LOG_LOCATION_OSX));
  else
    path = get_tarnel_app_log_file_path(key, filename);
  // Printed before the fallback is tried, so the path can read "None" here although a path is
  // returned in the end.
  std::cout << fmt::format("log_file_path: {}, fallback_log_location: {}", opt_text(path), opt_text(fallback_log_location))
            << std::endl;
  // Runs only when the first location failed. The same folder is passed for each platform, so the
  // choice by platform inside the callee makes no difference.
  if (!path && fallback_log_location)
    path = get_tarnel_app_log_file_path(key, filename, fallback_log_location, fallback_log_location,
                                        fallback_log_location);
  return path;
}

std::string get_system_tmp_dir() {
  // The order is the priority: the first variable that names an existing folder wins.
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      std::error_code ec;
      // With the error_code form an unreadable or missing path gives false instead of throwing,
      // and the search moves on to the next variable.
      if (fs::is_directory(v, ec)) return v;
    }
  }
  return "/tmp";
}

std::string get_root_tmp_dir(const std::optional<std::string>& id, bool is_edge_transcoder) {
  // An absent and an empty id both use the shared default id. With id "7" the gateway's folder is
  // named tarnel_storage_gateway_7.
  std::string name_id = id && !id->empty() ? *id : TMP_FOLDER_ID;
  require_single_component(name_id, "Temporary folder id");
  std::string prefix = is_edge_transcoder ? "tarnel_edge_transcoder" : "tarnel_storage_gateway";
  std::string path = get_absolute_path(get_system_tmp_dir(), prefix + "_" + name_id);
  // An existing folder is accepted at this point, but in a shared temporary folder another user
  // may have made it. The check that follows must therefore pass before the path is handed out.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, "Cannot create temporary folder", path);
  verify_private_dir(path);
  return path;
}

std::string get_root_tmp_dir(const Config& config) {
  const bool edge = config.is_edge_transcoder_binary || config.configured_as_transcode_cloud();
  // Stays unset for an empty storage id, which makes the overload above use its default id.
  std::optional<std::string> id;
  if (edge)
    id = config.transcoder_id;
  else if (!config.storage_id.empty())
    id = config.storage_id;
  return get_root_tmp_dir(id, edge);
}

std::string recreate_root_tmp_dir(const std::string& path) {
  // Everything under the path is lost, so no other part of the process may still be using files
  // there.
  delete_tree(path);
  // Unlike in get_root_tmp_dir, EEXIST is an error here: if something takes the name between the
  // delete and this call, the folder would not be a fresh one.
  if (::mkdir(path.c_str(), 0700) != 0) throw_errno(errno, "Cannot create temporary folder", path);
  verify_private_dir(path);
  return path;
}

void delete_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing path counts as deleted, so the call can be repeated.
    if (errno == ENOENT) return;
    throw_errno(errno, "delete_tree: stat", path);
  }
  // Files and links go in one step; for a link only the link is removed and its target stays.
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(errno, "delete_tree: unlink", path);
    return;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // The path became a link or a file after the lstat, so that entry itself is removed, as
    // remove_contents does for its children.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_errno(errno, "delete_tree: unlink", path);
      return;
    }
    throw_errno(errno, "delete_tree: open", path);
  }
  try {
    remove_contents(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  // remove_contents leaves the folder itself standing, and rmdir takes it only once it is empty.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw_errno(errno, "delete_tree: rmdir", path);
}

// Builds the path up one component at a time and creates each missing level. Levels created before
// a failure are not removed again.
void makedirs(const std::string& path, unsigned mode) {
  if (path.empty()) throw_errno(ENOENT, "makedirs", path);
  std::string prefix;
  std::size_t pos = 0;
  // A relative path starts with an empty prefix, so its first component is created in the current
  // folder.
  if (path.starts_with('/')) {
    prefix = "/";
    pos = 1;
  }
  // The last component sets `pos` to size + 1, which ends the loop. For "/a//b" (size 5) the
  // components are "a", "" and "b", with `pos` going 1, 3, 4, 6.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string comp = path.substr(pos, end - pos);
    pos = end + 1;
    // Doubled and trailing slashes give empty components, which add nothing to the prefix.
    if (comp.empty()) continue;
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += comp;
    // These stay in the prefix so that later levels resolve correctly, but there is nothing to
    // create for them.
    if (comp == "." || comp == "..") continue;
    if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) == 0) {
      // mkdir reduces the mode by the umask: 0775 under umask 022 would become 0755. The chmod
      // sets the full mode, on newly made levels only; existing folders keep theirs.
      if (::chmod(prefix.c_str(), static_cast<mode_t>(mode)) != 0) throw_errno(errno, "makedirs: chmod", prefix);
      continue;
    }
    // Saved because the stat below may overwrite errno, and the mkdir error is the one to report.
    int err = errno;
    struct stat st {};
    // Creating first and examining EEXIST afterwards tolerates another process making the same
    // folder at the same moment. stat follows links, so a link to a folder is accepted, while a
    // plain file in the way throws.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw_errno(err, "makedirs", prefix);
  }
}

}  // namespace tsg::utils
