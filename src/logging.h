// Logging front end used by every module.
//
// Loggers are named per module (`get_logger("config")`). A record goes to the
// process's installed sinks; until a process sets up its logging, records are
// written to standard error in the gateway's line format. Thread-safe.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tsg::logging {

enum class Level { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(Level level);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  bool enabled_for(Level level) const;
  void log(Level level, std::string_view message) const;

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::DEBUG)) log(Level::DEBUG, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::INFO)) log(Level::INFO, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::WARNING)) log(Level::WARNING, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::ERROR)) log(Level::ERROR, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_for(Level::CRITICAL)) log(Level::CRITICAL, fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  std::string name_;
};

// The logger of one module; the returned reference lives for the whole process.
const Logger& get_logger(const std::string& name);

}  // namespace tsg::logging
