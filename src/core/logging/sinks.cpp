// Sinks: the sink base, the standard-error stream, and the size- and
// time-rotated log files.
#include "core/logging/logging.h"
#include "core/logging/logging_internal.h"
#include "core/files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace tsg::logging {

using detail::local_strftime;

// Steps over up to 20 newlines. A message with fewer comes back unchanged, as does one whose 20th
// newline is its last character.
std::string truncate_diffed_files_message(const std::string& message) {
  size_t pos = 0;
  for (int line = 0; line < 20; ++line) {
    pos = message.find('\n', pos);
    if (pos == std::string::npos) return message;
    ++pos;
  }
  if (pos >= message.size()) return message;
  // More than 20 lines: keep the first 20.
  std::string kept = message.substr(0, pos - 1);
  // `kept` stops before the 20th newline, so the marker brings its own line breaks.
  return kept + "\n\n ... log truncated ...\n\n";
}

// ------------------------------------------------------------------ sinks

Sink::~Sink() = default;

// Level and filter are checked before the lock is taken, so rejected records do not wait on a slow
// write. The lock lets one write run at a time, and an exception from it is reported on standard
// error instead of reaching the code that logs.
void Sink::handle(const Record& record) {
  if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
  if (filter_ && !filter_(record)) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    write(record);
  } catch (const std::exception& e) {
    log_to_stderr(fmt::format("log sink failed: {}", e.what()), Level::ERROR);
  }
}

// Text and newline go out in a single fwrite, so lines from several threads of the process do not
// mix. The flush leaves nothing in the stdio buffer if the process dies afterwards.
void StreamSink::write(const Record& record) {
  std::string line = format_record(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

namespace {
// Shortens a copy, because the same record may still go to other sinks in full.
std::string line_for_file(const Record& record, bool truncate_diffed) {
  if (truncate_diffed && record.diffed_files_log) {
    Record copy = record;
    copy.message = truncate_diffed_files_message(record.message);
    return format_record(copy) + "\n";
  }
  return format_record(record) + "\n";
}

// Returns an open stream that the caller must close, or throws system_error. A bare file name has
// no parent folder, so nothing is created for it.
std::FILE* open_append(const std::string& path) {
  fs::path p(path);
  if (p.has_parent_path()) {
    try {
      utils::makedirs(p.parent_path().string(), utils::LOG_FOLDER_MODE);
    } catch (const std::exception&) {
      // fopen below reports the folder that cannot be made.
    }
  }
  // "a" keeps what the file already holds and "e" closes the descriptor on exec, so child programs
  // do not inherit it.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
  return f;
}
}  // namespace

// Throws when the file cannot be opened, so a constructed sink starts with an open file.
RotatingFileSink::RotatingFileSink(std::string path, std::int64_t max_bytes, int backup_count, bool truncate_diffed)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count), truncate_diffed_(truncate_diffed) {
  open();
}

RotatingFileSink::~RotatingFileSink() {
  if (file_) std::fclose(file_);
}

void RotatingFileSink::open() {
  file_ = open_append(path_);
  // The starting position of an append stream is not reliable before the first write, so seek
  // first. Text from earlier runs then counts towards max_bytes_.
  std::fseek(file_, 0, SEEK_END);
  size_ = std::ftell(file_);
}

void RotatingFileSink::flush() {
  if (file_) std::fflush(file_);
}

// The sink stays usable: write() opens the file again when file_ is null.
void RotatingFileSink::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// Shifts numbered backups up, highest first, so none is overwritten before it has moved. With
// backup_count_ 3, .2 replaces .3, .1 becomes .2, the live file becomes .1 and a new one is
// opened.
void RotatingFileSink::rollover() {
  if (file_) std::fclose(file_);
  // Cleared before open(), which may throw; otherwise the destructor would close the same stream
  // twice.
  file_ = nullptr;
  std::error_code ec;
  for (int i = backup_count_ - 1; i >= 1; --i) {
    std::string src = fmt::format("{}.{}", path_, i);
    if (fs::exists(src, ec)) fs::rename(src, fmt::format("{}.{}", path_, i + 1), ec);
  }
  std::string first = path_ + ".1";
  fs::remove(first, ec);
  // Rename errors are ignored: if the live file cannot be moved, open() goes on appending to it.
  fs::rename(path_, first, ec);
  open();
}

void RotatingFileSink::write(const Record& record) {
  std::string line = line_for_file(record, truncate_diffed_);
  if (!file_) open();
  // A limit or backup count of zero turns rotation off. The size_ > 0 test stops a line longer
  // than the limit from rotating an empty file. With a limit of 100 and 90 bytes written, a
  // 10-byte line already rotates.
  if (max_bytes_ > 0 && backup_count_ > 0 && size_ > 0 &&
      size_ + static_cast<std::int64_t>(line.size()) >= max_bytes_) {
    rollover();
  }
  // The exception is caught in Sink::handle, and size_ is left as it was.
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    throw std::system_error(errno, std::generic_category(), "cannot write log file " + path_);
  }
  std::fflush(file_);
  size_ += static_cast<std::int64_t>(line.size());
}

TimedRotatingFileSink::TimedRotatingFileSink(std::string path, std::chrono::seconds interval, int backup_count,
                                             bool truncate_diffed, std::function<Clock::time_point()> now)
    : path_(std::move(path)),
      interval_(interval.count() > 0 ? interval : std::chrono::seconds(60)),
      backup_count_(backup_count),
      truncate_diffed_(truncate_diffed),
      now_(std::move(now)) {
  open();
  struct stat st {};
  // `this->` is needed because the constructor parameter `now`, already moved from, hides the
  // method.
  Clock::time_point start = this->now();
  // A file with content counts its period from its last change, so a restart does not postpone
  // rotation: with a one-hour interval, a file last written two hours ago rotates on the first
  // record.
  if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0) start = Clock::from_time_t(st.st_mtime);
  rollover_at_ = start + interval_;
}

TimedRotatingFileSink::~TimedRotatingFileSink() {
  if (file_) std::fclose(file_);
}

void TimedRotatingFileSink::open() { file_ = open_append(path_); }

void TimedRotatingFileSink::flush() {
  if (file_) std::fflush(file_);
}

void TimedRotatingFileSink::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

// A missing source is no error, and a failed rename leaves the source in place.
void TimedRotatingFileSink::rotate(const std::string& source, const std::string& dest) {
  std::error_code ec;
  if (fs::exists(source, ec)) fs::rename(source, dest, ec);
}

namespace {
// "%Y-%m-%d_%H-%M", optionally followed by "." and a word.
bool is_rotation_suffix(const std::string& s) {
  // 'd' stands for any digit and other characters must match exactly, so a numbered backup such as
  // "app.log.1" is not taken for a timed one.
  static constexpr std::string_view shape = "dddd-dd-dd_dd-dd";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  if (s.size() == shape.size()) return true;
  if (s[shape.size()] != '.' || s.size() == shape.size() + 1) return false;
  for (size_t i = shape.size() + 1; i < s.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(s[i])) && s[i] != '_') return false;
  }
  return true;
}
}  // namespace

// Runs after the rename in rollover(), so the newest rotated file counts towards backup_count_.
// Zero or less keeps every file.
void TimedRotatingFileSink::delete_old_files() {
  if (backup_count_ <= 0) return;
  fs::path p(path_);
  fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  std::string prefix = p.filename().string() + ".";
  std::vector<std::string> rotated;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        is_rotation_suffix(name.substr(prefix.size()))) {
      rotated.push_back(it->path().string());
    }
  }
  // The stamps have fixed width and run from year to minute, so name order is age order. With five
  // files and backup_count_ 3, the first two are removed.
  std::sort(rotated.begin(), rotated.end());
  if (static_cast<int>(rotated.size()) <= backup_count_) return;
  for (size_t i = 0; i + backup_count_ < rotated.size(); ++i) fs::remove(rotated[i], ec);
}

// Names the old file after the start of its period, in local time, and replaces any file with that
// name. The next deadline counts from the current time, so a long quiet spell causes one rotation:
// with a 60-second interval due at 12:00, a record at 12:05 yields a file stamped 11:59 and a
// deadline of 12:06.
void TimedRotatingFileSink::rollover() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  auto current = now();
  auto period_start = rollover_at_ - interval_;
  std::string dest = path_ + "." + local_strftime(Clock::to_time_t(period_start), SUFFIX_FORMAT);
  std::error_code ec;
  if (fs::exists(dest, ec)) fs::remove(dest, ec);
  rotate(path_, dest);
  delete_old_files();
  open();
  auto next = current + interval_;
  while (next <= current) next += interval_;
  rollover_at_ = next;
}

void TimedRotatingFileSink::write(const Record& record) {
  std::string line = line_for_file(record, truncate_diffed_);
  // Rotation is checked only here, before writing, so the record that finds the period over goes
  // into the new file.
  if (now() >= rollover_at_) rollover();
  if (!file_) open();
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
    throw std::system_error(errno, std::generic_category(), "cannot write log file " + path_);
  }
  std::fflush(file_);
}

}  // namespace tsg::logging
