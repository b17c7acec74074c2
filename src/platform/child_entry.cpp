#include "platform/child_entry.h"

#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tsg::utils {

namespace {
struct Registered {
  ChildEntry entry;
  bool is_default = false;
};
std::map<std::string, Registered>& registry() {
  static std::map<std::string, Registered> entries;
  return entries;
}
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::string g_child_name;
pid_t g_child_parent_pid = 0;

bool read_all(int fd, std::string& out) {
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
}

// The logging settings of this child: from its configuration when the start
// data carry one (which also applies the process-wide settings), else the
// defaults (standard error and the queue only).
logging::ProcessLoggingSettings child_logging_settings(const nlohmann::json& start_data) {
  auto it = start_data.find("config");
  if (it == start_data.end() || !it->is_object()) return {};
  try {
    return logging::process_logging_settings(Config::from_json(*it));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot read the configuration of the start data: %s\n", e.what());
    return {};
  }
}

// Marks every descriptor above standard error close-on-exec: what the parent
// handed over stays this process's own, and its children and outside
// programs get only what they are handed in turn.
void set_close_on_exec_above_stderr() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels without CLOSE_RANGE_CLOEXEC: one by one.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
      int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
  }
}

// Ends this process (SIGTERM, as a signal from outside would) once the
// parent's end of the parent-death pipe closes, that is when the parent
// process ends, whatever thread of it started this one.
void watch_parent_death(int fd) {
  std::thread([fd] {
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    for (;;) {
      int rc = ::poll(&p, 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      break;  // hang-up (or an error): the parent is gone
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

int run_entry(const ChildEntry& entry, const nlohmann::json& start_data) {
  const auto& log = logging::get_logger("process");
  try {
    return entry(start_data);
  } catch (const ProcessExit& e) {
    log.info("SystemExit: {}", e.what());
    return e.code;
  } catch (const APIException& e) {
    log.error("API error: {}", e.what());
  } catch (const std::exception& e) {
    log.error("Uncaught exception: {}", e.what());
  } catch (...) {
    log.error("Uncaught exception");
  }
  return 1;
}
}  // namespace

bool register_child_entry(const std::string& name, ChildEntry entry) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry()[name] = Registered{std::move(entry), false};
  return true;
}

bool register_default_child_entry(const std::string& name, ChildEntry entry) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& slot = registry()[name];
  if (!slot.entry) slot = Registered{std::move(entry), true};
  return true;
}

const ChildEntry* find_child_entry(const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(name);
  return it == registry().end() || !it->second.entry ? nullptr : &it->second.entry;
}

const std::string& current_child_name() { return g_child_name; }
int current_child_parent_pid() { return g_child_parent_pid; }

std::optional<int> run_child_entry_if_requested(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[1], CHILD_ENTRY_FLAG) != 0 || std::strcmp(argv[3], CHILD_START_FD_FLAG) != 0)
    return std::nullopt;
  const std::string entry_name = argv[2];
  int fd = -1;
  try {
    fd = std::stoi(argv[4]);
  } catch (...) {
    std::fprintf(stderr, "%s: bad start data descriptor '%s'\n", entry_name.c_str(), argv[4]);
    return 2;
  }
  set_close_on_exec_above_stderr();
  std::string text;
  bool ok = read_all(fd, text);
  ::close(fd);
  auto start_data = ok ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  if (!ok || !start_data.is_object()) {
    std::fprintf(stderr, "%s: cannot read start data\n", entry_name.c_str());
    return 2;
  }
  g_child_name = start_data.value("name", entry_name);
  g_child_parent_pid = static_cast<pid_t>(start_data.value("parent_pid", 0LL));
  if (start_data.value("daemon", false)) {
    // End with the parent; a parent already gone by now means we end at once.
    if (auto it = start_data.find("parent_death_fd"); it != start_data.end() && it->is_number_integer())
      watch_parent_death(it->get<int>());
    if (g_child_parent_pid > 0 && ::getppid() != g_child_parent_pid) return 1;
  }
  // A child that leads its own group keeps what it starts in that group.
  if (start_data.value("own_process_group", false) && ::getpgrp() == ::getpid())
    keep_outside_programs_in_group(::getpgrp());
  if (auto it = start_data.find("pid_folder"); it != start_data.end() && it->is_string())
    set_pid_folder_override(it->get<std::string>());
  const ChildEntry* entry = find_child_entry(entry_name);
  if (!entry) {
    std::fprintf(stderr, "%s: no such child entry\n", entry_name.c_str());
    return 2;
  }
  int log_queue_fd = -1;
  if (auto it = start_data.find("log_queue_fd"); it != start_data.end() && it->is_number_integer())
    log_queue_fd = it->get<int>();
  // Logging as worker "name" for the whole run; the scope flushes the queue
  // handler when the entry is done.
  logging::ProcessLogging logging_scope(child_logging_settings(start_data), g_child_name, log_queue_fd);
  return run_entry(*entry, start_data);
}

}  // namespace tsg::utils
