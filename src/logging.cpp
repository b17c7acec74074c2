#include "logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace tsg::logging {

namespace {
std::atomic<int> g_level{static_cast<int>(Level::INFO)};
std::mutex g_write_mutex;

std::string format_time() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = system_clock::to_time_t(now);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  return fmt::format("{}.{:03}{}", date, ms, zone);
}
}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  return "INFO";
}

bool Logger::enabled_for(Level level) const { return static_cast<int>(level) >= g_level.load(); }

void Logger::log(Level level, std::string_view message) const {
  std::string line = fmt::format("[{}]:{}:{}:{}:{}:{}:{}\n", format_time(), level_name(level), "main",
                                 ::getpid(), static_cast<long>(::syscall(SYS_gettid)), name_, message);
  std::lock_guard<std::mutex> lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

const Logger& get_logger(const std::string& name) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::unique_ptr<Logger>> loggers;
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = loggers[name];
  if (!slot) slot = std::make_unique<Logger>(name);
  return *slot;
}

}  // namespace tsg::logging
