/*
 * Ensures that one process per name runs, using an exclusive flock on a pid file. The lock
 * decides, not the file's existence, so a file left by an ended process does no harm. An attempt
 * creates the folder, opens the file, locks it without waiting, writes the pid and keeps the
 * descriptor open. If access to the folder or file is denied, the same steps run in a private
 * folder below the temp root, with stricter ownership checks. lock_unix_process turns a lock held
 * elsewhere into a ProcessExit.
 */
#include "platform/process_lock.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "core/files.h"
#include "core/path_rules.h"
#include "platform/process_child.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tsg::utils {

namespace fs = std::filesystem;

namespace {

// Pid files that this process holds, kept open for its whole life.
std::mutex g_held_mutex;
// Closing one of these descriptors would release its lock, so they are only collected here; the
// kernel drops the locks when the process ends.
std::vector<int>& held_fds() {
  static std::vector<int> fds;
  return fds;
}

// A read-only file system counts as denied access too, so it leads to the fallback folder.
bool is_access_error(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Marks the failures that allow the fallback. It does not derive from std::exception, so it must
// be caught by its own type before leaving this file.
struct AccessDenied {
  int err;
};

// makedirs; throws AccessDenied on rights errors, runtime_error otherwise.
void make_folders(const fs::path& folder, mode_t mode) {
  try {
    makedirs(folder.string(), mode);
  } catch (const fs::filesystem_error& e) {
    if (is_access_error(e.code().value())) throw AccessDenied{e.code().value()};
    throw std::runtime_error(fmt::format("cannot create '{}': {}", e.path1().string(), e.code().message()));
  }
}

// Every folder from `root` (exclusive) down to `folder` must be a real folder
// of this user that nobody else can write to.
void check_private_folders(const fs::path& root, const fs::path& folder) {
  fs::path current = root;
  for (const auto& part : folder.lexically_relative(root)) {
    current /= part;
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the path fails the folder test below. For
    // root /tmp and folder /tmp/run/tsg, /tmp/run and /tmp/run/tsg are checked but not /tmp.
    if (::lstat(current.c_str(), &st) != 0)
      throw std::runtime_error(fmt::format("cannot check '{}': {}", current.string(), std::strerror(errno)));
    // Mode 0755 passes, while 0775 is refused because the group may write.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      throw std::runtime_error(fmt::format("refusing pid folder '{}': not a private folder of this user",
                                           current.string()));
  }
}

int open_pid_file(const fs::path& path, bool check_owner) {
  // There is no O_TRUNC because the content belongs to the current holder until the lock is won.
  // O_NOFOLLOW refuses a link as the file itself, and O_CLOEXEC keeps an exec'd program from
  // holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (is_access_error(errno)) throw AccessDenied{errno};
    throw std::runtime_error(fmt::format("cannot open '{}': {}", path.string(), std::strerror(errno)));
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the result applies to the very file that
  // gets locked.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (check_owner && st.st_uid != ::geteuid())) {
    ::close(fd);
    throw std::runtime_error(fmt::format("refusing pid file '{}': not a file of this user", path.string()));
  }
  return fd;
}

std::string read_content(int fd) {
  std::string text;
  char buffer[64];
  off_t offset = 0;
  for (;;) {
    // Reads at explicit offsets and stops at the end or on an error, returning what it has. The
    // text can be empty if the holder has locked the file but not yet written its pid.
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Takes over `fd`: it is closed when the lock fails and kept for the life of the process
// otherwise. A second attempt by the same process opens the file anew and is refused as well.
PidLockResult lock_fd(int fd, const fs::path& path, const std::string& name) {
  PidLockResult result;
  result.path = path.string();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    result.holder = read_content(fd);
    ::close(fd);
    return result;
  }
  process_log().debug("{}:{}:{}:Started new process", name, ::getpid(), path.string());
  std::string pid = std::to_string(::getpid());
  // Without the truncation, writing 789 over an old 123456 would leave 789456. A failed write only
  // warns, since the lock is already held.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    process_log().warning("{}: cannot write pid file '{}': {}", name, path.string(), std::strerror(errno));
  ::fsync(fd);
  result.locked = true;
  std::lock_guard<std::mutex> lock(g_held_mutex);
  held_fds().push_back(fd);
  return result;
}

std::string default_folder(bool is_edge_transcoder) {
  if (auto override_folder = pid_folder_override(); !override_folder.empty()) return override_folder;
  return get_pid_folder_location(is_edge_transcoder);
}
}  // namespace

std::string pid_fallback_folder(const std::string& folder, const std::string& temp_root) {
  fs::path root = temp_root.empty() ? fs::path(get_system_tmp_dir()) : fs::path(temp_root);
  // relative_path drops the leading slash; joining an absolute path would discard the root.
  // /run/tsg below /tmp becomes /tmp/run/tsg.
  return path_rules::normpath_posix((root / fs::path(folder).relative_path()).string());
}

PidLockResult try_lock_unix_process(const std::string& folder, const std::string& name,
                                    const std::string& temp_root) {
  const std::string file_name = name + ".pid";
  try {
    make_folders(folder, RUN_FOLDER_MODE);
    int fd = open_pid_file(fs::path(folder) / file_name, false);
    // A lock held by another process returns from here with `locked` false and never reaches the
    // fallback, where a second instance could otherwise get its own lock.
    return lock_fd(fd, fs::path(folder) / file_name, name);
  } catch (const AccessDenied&) {
    if (Config::DEBUG)
      process_log().error("Can't access '{}'", folder);
    else
      process_log().warning("Can't access '{}'", folder);
  }
  return try_lock_pid_file_in_fallback(folder, name, temp_root);
}

PidLockResult try_lock_pid_file_in_fallback(const std::string& folder, const std::string& name,
                                            const std::string& temp_root) {
  fs::path root = temp_root.empty() ? fs::path(get_system_tmp_dir()) : fs::path(temp_root);
  fs::path fallback = pid_fallback_folder(folder, root.string());
  try {
    make_folders(fallback, 0700);
    // Has to follow the creation and precede the open: the folders may have existed before, with
    // another owner or wider rights.
    check_private_folders(root, fallback);
    int fd = open_pid_file(fallback / (name + ".pid"), true);
    return lock_fd(fd, fallback / (name + ".pid"), name);
  } catch (const AccessDenied& e) {
    throw std::runtime_error(fmt::format("Can't access '{}': {}", fallback.string(), std::strerror(e.err)));
  }
}

void lock_unix_process(const std::string& folder, const std::string& name) {
  auto result = try_lock_unix_process(folder, name);
  if (!result.locked) {
    process_log().warning("Process {} already running: {}", name, result.holder);
    throw ProcessExit(1, fmt::format("Process {} already running: {}", name, result.holder));
  }
}

void lock_kdn_process(const std::string& name) { lock_unix_process(default_folder(false), name); }

void lock_edge_transcoder_process(const std::string& name) { lock_unix_process(default_folder(true), name); }

// On Windows this takes no lock and returns normally.
void lock_process(const std::string& name, bool is_edge_transcoder) {
#ifdef _WIN32
  (void)name;
  (void)is_edge_transcoder;
#else
  if (is_edge_transcoder)
    lock_edge_transcoder_process(name);
  else
    lock_kdn_process(name);
#endif
}

}  // namespace tsg::utils
