// Single-instance locks: one pid file "<name>.pid" per process name.
//
// The file holds the decimal id of its holder and stays open and locked
// (flock, exclusive) for the life of the process; the descriptor is
// close-on-exec, so children never hold their parent's lock and the lock goes
// with its holder, however it ends.
#pragma once

#include <optional>
#include <string>

namespace tsg::utils {

struct PidLockResult {
  bool locked = false;        // true: this process holds the lock now
  std::string path;           // the pid file used
  std::string holder;         // when not locked: the file's content (the holder's id)
};

// Tries the lock without waiting. When `folder` or the file cannot be
// accessed for lack of rights, logs "Can't access '<folder>'" and uses the
// same relative path under `temp_root` (default: the system's temporary
// folder); there every created folder is owner-only, each folder of the path
// must belong to this user and be writable by nobody else, and the file is
// opened without following links and must belong to this user. Throws
// std::runtime_error when neither place can be used.
PidLockResult try_lock_unix_process(const std::string& folder, const std::string& name,
                                    const std::string& temp_root = "");

// The fallback step alone: the lock in pid_fallback_folder(folder, temp_root)
// under the rules above.
PidLockResult try_lock_pid_file_in_fallback(const std::string& folder, const std::string& name,
                                            const std::string& temp_root = "");

// try_lock_unix_process, and when another process holds the lock: WARNING
// "Process <name> already running: <holder>" and ProcessExit(1).
void lock_unix_process(const std::string& folder, const std::string& name);

// The run folder of this platform (core/files.h get_pid_folder_location;
// the override of set_pid_folder_override first), then lock_unix_process.
// Windows takes no lock.
void lock_kdn_process(const std::string& name);
void lock_edge_transcoder_process(const std::string& name);
void lock_process(const std::string& name, bool is_edge_transcoder = false);

// The folder under `temp_root` that stands in for `folder`.
std::string pid_fallback_folder(const std::string& folder, const std::string& temp_root = "");

}  // namespace tsg::utils
