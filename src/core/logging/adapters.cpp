// Logger adapters and logging helpers: the process-monitor adapter, file and
// job prefixes, thread lists, scan state blocks and the scan trace.
#include "core/logging/logging.h"
#include "core/logging/logging_internal.h"

#include <dirent.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <typeinfo>

namespace tsg::logging {

using detail::local_strftime;
using detail::py_bool;

// Puts the pid in front of the message and sets the process-monitor flag, which
// process_monitor_log_filter tests later. Level check and masking are left to log_record. For pid
// 42, "started" becomes "process_monitor:42:started".
void ProcessMonitorLoggingAdapter::log(Level level, std::string_view message) const {
  logger_.log_record(level, fmt::format("process_monitor:{}:{}", pid_, message), true, false);
}

// Has the signature that Sink::set_filter takes, so it can be installed on a sink directly.
bool process_monitor_log_filter(const Record& record) { return record.process_monitor && !record.message.empty(); }

void log_unhandled_exception(const Logger* logger, const std::exception& exception, bool log_traceback) {
  std::string message = fmt::format("Process exit. Caught \"{}\"", exception.what());
  // std::exception is polymorphic, so typeid yields the type actually thrown, not the base class.
  // The text is the implementation's own type name, which GCC and Clang give in mangled form.
  if (log_traceback) message += fmt::format(" ({})", typeid(exception).name());
  if (logger) {
    ProcessMonitorLoggingAdapter(*logger, static_cast<int>(::getpid())).log(Level::ERROR, message);
  } else {
    // Without a logger no level is checked: the line is written even when logging is disabled, and
    // log_to_stderr adds the pid itself.
    log_to_stderr(message, Level::WARNING);
  }
}

namespace {
// Reads the name the kernel keeps for a thread of this process. A thread can end between the
// listing of its id and this call; the open then fails and the name is empty.
std::string thread_name(const std::string& tid) {
  // The "e" makes the descriptor close-on-exec, so a child started by another thread at this
  // moment does not inherit it.
  std::FILE* in = std::fopen(("/proc/self/task/" + tid + "/comm").c_str(), "re");
  if (!in) return "";
  char buffer[64] = {0};
  std::string name = std::fgets(buffer, sizeof buffer, in) ? buffer : "";
  std::fclose(in);
  // The kernel ends the name with a newline, which would otherwise split the log line.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}
}  // namespace

void threads_debug_log(const Logger* logger) {
  std::vector<std::string> tids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(dir)) {
      // Skips "." and ".."; the remaining entries are named by thread id.
      if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
    }
    ::closedir(dir);
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Active threads count: {}", tids.size()));
  // With a single thread the count says it all, so no thread lines are added.
  if (tids.size() > 1) {
    // On Linux the thread id of the main thread equals the pid. This finds the main thread, which
    // is listed first and then left out of the loop below.
    std::string main_tid = std::to_string(::getpid());
    lines.push_back(fmt::format("Thread(main) {}:{}", main_tid, thread_name(main_tid)));
    for (const auto& tid : tids) {
      if (tid != main_tid) lines.push_back(fmt::format("Thread {}:{}:{}:{}", tid, thread_name(tid), "True", "False"));
    }
  }
  for (const auto& line : lines) {
    if (logger) {
      // Checked before the adapter formats the line, so nothing is built when DEBUG is off. The
      // branch without a logger has no such check and prints every line.
      if (logger->enabled_for(Level::DEBUG))
        ProcessMonitorLoggingAdapter(*logger, static_cast<int>(::getpid())).log(Level::DEBUG, line);
    } else {
      log_to_stderr(line, Level::DEBUG);
    }
  }
}

nlohmann::json remove_url_fields(const nlohmann::json& map) {
  // Arrays, strings, numbers and null come back unchanged, as does an empty object, so the loop
  // below can rely on it.key().
  if (!map.is_object() || map.empty()) return map;
  nlohmann::json out = nlohmann::json::object();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // Matches anywhere in the key: "url", "upload_url" and "urls" are all dropped.
    if (it.key().find("url") == std::string::npos) out[it.key()] = it.value();
  }
  return out;
}

// ------------------------------------------------------------------ adapters and blocks

PrefixLoggerAdapter::PrefixLoggerAdapter(const Logger& logger, std::string id, std::string key,
                                         std::optional<std::chrono::steady_clock::time_point> start_time)
    : logger_(logger), id_(std::move(id)), key_(std::move(key)), start_time_(start_time) {
  // Done once here, so that prefix() can use the key as it is: "a%20b" is kept as "a20b".
  key_.erase(std::remove(key_.begin(), key_.end(), '%'), key_.end());
}

std::string PrefixLoggerAdapter::prefix() const {
  double elapsed = 0;
  // Uses the steady clock, so a change of the system time cannot make the elapsed time jump or
  // turn negative.
  if (start_time_) elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *start_time_).count();
  // With 1.5 seconds elapsed, id 42 and key "a/b" this gives 1.50:42:"a/b": and the message
  // follows without a space.
  return fmt::format("{:.2f}:{}:\"{}\":", elapsed, id_, key_);
}

void PrefixLoggerAdapter::log(Level level, std::string_view message) const {
  logger_.log(level, prefix() + std::string(message));
}

namespace {
constexpr const char* COLOR_BRIGHT_BLUE = "\033[94m";
constexpr const char* COLOR_GREEN = "\033[32m";
constexpr const char* COLOR_RED = "\033[31m";
constexpr const char* COLOR_MAGENTA = "\033[35m";
constexpr const char* COLOR_RESET = "\033[0m";

// One row of the table below. The pointer to member names a list without tying the row to an
// object, so a single loop can print every list of whatever DiffedFiles it is given.
struct DiffedList {
  std::vector<std::string> DiffedFiles::*list;
  const char* title;
  const char* color;
};

// The order of the rows is the order of the sections in the block. A list added to DiffedFiles
// shows up only once it has a row here.
const DiffedList DIFFED_LISTS[] = {
    {&DiffedFiles::found_files, "Found files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::growing_files, "Growing files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::closed_files, "Files closed", COLOR_GREEN},
    {&DiffedFiles::new_files, "Scanner will handle", COLOR_GREEN},
    {&DiffedFiles::missing_files, "Missing files", COLOR_RED},
    {&DiffedFiles::files_to_transcode, "Files waiting for transcode", COLOR_MAGENTA},
    {&DiffedFiles::files_transcoding, "Files transcoding", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::files_to_delete, "Deleting files", COLOR_RED},
    {&DiffedFiles::files_to_download, "Downloading filesets", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::files_download_queue, "Download queue", COLOR_MAGENTA},
    {&DiffedFiles::ingested_files_waiting_for_upload, "Files waiting for upload", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::ingested_files_to_upload, "Uploading files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::files_to_upload, "Uploading filesets", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::checksuming_files, "Calculate checksum for files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::transferring_files, "Transferring files", COLOR_BRIGHT_BLUE},
    {&DiffedFiles::non_scanner_transferring_files, "Transferring files(upload/download/move/delete)",
     COLOR_BRIGHT_BLUE},
    {&DiffedFiles::skipped_files, "Skipped files", COLOR_RED},
};

// Splits a path into the sort key used below. Trailing slashes are dropped first, so a folder
// sorts by its own name: "a/b/" gives {"a", "b"}. A path without a slash has an empty folder.
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  return {p.substr(0, slash), p.substr(slash + 1)};
}
}  // namespace

std::string format_diffed_files(const Logger* logger, Level level, std::optional<std::size_t> files_count,
                                const DiffedFiles& lists, bool use_colors) {
  std::string text = "diffed_files:\n\n";
  for (const auto& entry : DIFFED_LISTS) {
    // A copy, because the caller's lists are const and the sort works in place.
    std::vector<std::string> lines = lists.*(entry.list);
    if (lines.empty()) continue;
    // Comparing pairs keeps the files of one folder together: "a/z" comes before "a/b/c" since "a"
    // < "a/b", while plain string order would put "a/b/c" first. Lines with equal keys keep the
    // caller's order.
    std::stable_sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return folder_and_name(a) < folder_and_name(b);
    });
    // A given files_count replaces the number of lines in each title: three lines with a count of
    // 500 are headed "(500)".
    text += fmt::format("{}({}):\n", entry.title, files_count ? *files_count : lines.size());
    for (const auto& line : lines) {
      text += use_colors ? fmt::format("{}{}{}\n", entry.color, line, COLOR_RESET) : line + "\n";
    }
    text += "\n";
  }
  // The last argument marks the record as a scan state block, which file sinks may shorten. The
  // returned text is complete whether or not the level lets the record through.
  if (logger) logger->log_record(level, text, false, true);
  return text;
}

std::string skipped_file_line(const std::string& full_path, const std::string& reason, const std::string& skipped_at) {
  return fmt::format("{} (reason: {}, skipped at: {})", full_path, reason, skipped_at);
}

std::string growing_file_line(const std::string& file_path, std::optional<Clock::time_point> last_modified,
                              Clock::time_point now) {
  // Without a time there is nothing to compare with, so the path stands alone.
  if (!last_modified) return file_path;
  // The cast drops fractions: 3599.9 seconds count as 3599 and still read "3599 seconds ago",
  // while 3600 switches to the date.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - *last_modified).count();
  std::string when;
  if (seconds < 3600) {
    when = fmt::format("{} seconds ago", seconds);
  } else {
    auto t = Clock::to_time_t(*last_modified);
    when = local_strftime(t, "%Y-%m-%d %H:%M:%S");
  }
  return fmt::format("{} (Last modified {})", file_path, when);
}

// Goes straight to standard error, past loggers, sinks and levels, so neither set_level nor
// DisableLogging affects it.
void log_scan_result(const std::string& action, const std::string& parent_folder, const std::string& name) {
  std::string line = fmt::format("{}:log_scan_result: {} {}\n", parent_folder, action, name);
  // The line, newline included, is written in one call; stdio locks the stream for each call, so
  // lines of different threads do not mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_scan_result_dir_entry(const std::string& action, const std::string& parent_folder, const std::string& name,
                               bool is_dir, bool is_symlink) {
  std::string line = fmt::format("{}:log_scan_result: {} {} (dir: {}, symlink: {})\n", parent_folder, action, name,
                                 py_bool(is_dir), py_bool(is_symlink));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tsg::logging
