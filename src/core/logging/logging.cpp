// The logging front end: levels, records and their line format, the sink
// registry and dispatch, loggers, and the standard-error channel.
#include "core/logging/logging.h"
#include "core/logging/logging_internal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <unordered_map>

namespace tsg::logging {

namespace {

// Held as int because the level test compares numbers: a record passes when its value is at least
// this one.
std::atomic<int> g_level{static_cast<int>(Level::INFO)};
// A count rather than a flag, so that nested DisableLogging scopes work: after two constructors
// and one destructor it is 1 and logging stays off.
std::atomic<int> g_disabled{0};

// The mutex and the name below are function-local statics, built on first use, so code that logs
// during static initialization of another source file finds them ready.
std::mutex& worker_mutex() {
  static std::mutex m;
  return m;
}
std::string& worker_name_storage() {
  static std::string name = "main";
  return name;
}

// One mutex guards both containers. `root` receives every dispatched record, `by_logger` adds
// sinks for the records of one logger name.
struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> root;
  std::map<std::string, std::vector<std::shared_ptr<Sink>>> by_logger;
};

Registry& registry() {
  static Registry* r = [] {
    auto* reg = new Registry;  // never destroyed: loggers may run during static destruction
    // Gives a process output before it has configured any logging; replace_root_sinks later swaps
    // this sink out.
    reg->root.push_back(std::make_shared<StreamSink>(stderr));
    return reg;
  }();
  return *r;
}

// Per thread, so that a record from another thread still takes the normal path while this one is
// inside a sink.
thread_local bool t_dispatching = false;

// The kernel's id, which matches the entries of /proc/self/task, unlike the value of
// pthread_self().
long current_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// Hands a finished record to the root sinks, then to those of its logger. Level and masking are
// already settled by log_record.
void dispatch(const Record& record) {
  if (t_dispatching) {
    // A sink logged while writing: keep the line, but never recurse.
    std::string line = format_record(record) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  // The list is copied under the lock and used after it is released. A slow sink then does not
  // block the registry, a sink may itself call add_sink or remove_sink without deadlock, and the
  // shared pointers keep a sink alive if another thread removes it meanwhile.
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    sinks = reg.root;
    if (!reg.by_logger.empty()) {
      // find() rather than [], which would create an empty entry for every logger name that ever
      // logs.
      auto it = reg.by_logger.find(record.name);
      if (it != reg.by_logger.end()) sinks.insert(sinks.end(), it->second.begin(), it->second.end());
    }
  }
  t_dispatching = true;
  for (auto& sink : sinks) sink->handle(record);
  t_dispatching = false;
}

}  // namespace

namespace detail {
std::string local_strftime(std::time_t secs, const char* format) {
  std::tm tm{};
  // The reentrant form: localtime() returns a shared buffer that other threads could overwrite.
  localtime_r(&secs, &tm);
  char buffer[128];
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string here.
  size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}
}  // namespace detail

using detail::local_strftime;

// ------------------------------------------------------------------ names

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached only by a value outside the enumeration, such as a number cast to Level.
  return "INFO";
}

std::optional<Level> level_from_name(std::string_view name) {
  std::string upper(name);
  // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast to unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "DEBUG") return Level::DEBUG;
  if (upper == "INFO") return Level::INFO;
  if (upper == "WARNING" || upper == "WARN") return Level::WARNING;
  if (upper == "ERROR") return Level::ERROR;
  if (upper == "CRITICAL" || upper == "FATAL") return Level::CRITICAL;
  return std::nullopt;
}

// Stores the message as given. Masking is the caller's part, as log_record does it.
Record make_record(Level level, std::string_view logger_name, std::string_view message) {
  Record r;
  r.created = Clock::now();
  r.level = level;
  r.name = std::string(logger_name);
  r.message = std::string(message);
  r.worker_name = get_worker_name();
  r.process = static_cast<int>(::getpid());
  r.thread = current_thread_id();
  return r;
}

std::string format_time(Clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past also before 1970, which the correction of `ms` relies on. For
  // 1.5 seconds before the epoch, secs is -2 and ms goes from -500 to 500, and -2 + 0.5 is -1.5
  // again.
  auto secs = Clock::to_time_t(time_point_cast<Clock::duration>(floor<seconds>(t)));
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  // The milliseconds stand between the time and the zone offset and strftime has no field for
  // them, so it is called twice.
  return fmt::format("{}.{:03}{}", local_strftime(secs, "%Y-%m-%dT%H:%M:%S"), ms, local_strftime(secs, "%z"));
}

std::string format_record(const Record& r) {
  return fmt::format("[{}]:{}:{}:{}:{}:{}:{}", format_time(r.created), level_name(r.level), r.worker_name, r.process,
                     r.thread, r.name, r.message);
}

// ------------------------------------------------------------------ registry

void add_sink(std::shared_ptr<Sink> sink, const std::string& logger_name) {
  if (!sink) return;
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  // operator[] creates the list when the logger gets its first sink.
  auto& list = logger_name.empty() ? reg.root : reg.by_logger[logger_name];
  // Compares pointers, not settings: two sinks on the same path count as different.
  if (std::find(list.begin(), list.end(), sink) == list.end()) list.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.root.erase(std::remove(reg.root.begin(), reg.root.end(), sink), reg.root.end());
  for (auto it = reg.by_logger.begin(); it != reg.by_logger.end();) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), sink), list.end());
    // Erasing an emptied entry lets dispatch() skip its lookup once no logger has sinks of its
    // own. erase() returns the next valid iterator, so the loop has no increment.
    it = list.empty() ? reg.by_logger.erase(it) : std::next(it);
  }
}

// The pointers in `sinks` must not be null, since dispatch() dereferences them without a check.
void replace_root_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  std::vector<std::shared_ptr<Sink>> old;
  {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    old.swap(reg.root);
    reg.root = std::move(sinks);
    // A sink that is in both sets must stay open: with A and B installed and B and C given, only A
    // is closed.
    for (const auto& s : reg.root) old.erase(std::remove(old.begin(), old.end(), s), old.end());
  }
  // Closing happens after the lock is released, so other threads can log while a sink takes its
  // time to finish.
  for (auto& s : old) s->close();
}

std::vector<std::shared_ptr<Sink>> root_sinks() {
  auto& reg = registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.root;
}

void set_level(Level level) { g_level.store(static_cast<int>(level)); }
Level get_level() { return static_cast<Level>(g_level.load()); }

void set_worker_name(const std::string& name) {
  std::lock_guard<std::mutex> lock(worker_mutex());
  worker_name_storage() = name;
}

// Returns a copy made under the lock, so a later set_worker_name cannot change the text while the
// caller uses it.
std::string get_worker_name() {
  std::lock_guard<std::mutex> lock(worker_mutex());
  return worker_name_storage();
}

// Uses neither the registry nor the level: `level` is only printed. Since log_record is bypassed,
// the message is masked here.
void log_to_stderr(std::string_view message, Level level) {
  using namespace std::chrono;
  auto now = Clock::now();
  auto secs = Clock::to_time_t(now);
  auto us = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::string line = fmt::format("[{}.{:06}]:{}:{}:{}\n", local_strftime(secs, "%Y-%m-%dT%H:%M:%S"), us,
                                 level_name(level), ::getpid(), mask_log_secrets(message));
  std::fwrite(line.data(), 1, line.size(), stderr);
}

DisableLogging::DisableLogging() { g_disabled.fetch_add(1); }
DisableLogging::~DisableLogging() { g_disabled.fetch_sub(1); }

// ------------------------------------------------------------------ loggers

bool Logger::enabled_for(Level level) const {
  // Both conditions must hold: no DisableLogging scope is open anywhere in the process, and the
  // level reaches the threshold.
  return g_disabled.load(std::memory_order_relaxed) == 0 && static_cast<int>(level) >= g_level.load();
}

void Logger::log(Level level, std::string_view message) const { log_record(level, message, false, false); }

void Logger::log_record(Level level, std::string_view message, bool process_monitor, bool diffed_files_log) const {
  // Comes first so that a suppressed message costs neither masking nor a record.
  if (!enabled_for(level)) return;
  // dispatch() is called only from this method, so masking at this point covers all sinks at once.
  Record r = make_record(level, name_, mask_log_secrets(message));
  r.process_monitor = process_monitor;
  r.diffed_files_log = diffed_files_log;
  dispatch(r);
}

// Creates the logger on the first request for a name and returns the same object afterwards; the
// mutex keeps two threads from creating it twice.
const Logger& get_logger(const std::string& name) {
  static std::mutex mutex;
  // Each Logger is held through a pointer, so references already handed out stay valid when the
  // map grows.
  static std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = loggers[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

}  // namespace tsg::logging
