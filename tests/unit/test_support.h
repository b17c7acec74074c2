// Small helpers shared by the unit tests: a log sink that keeps what it is
// given, and file and folder helpers.
#pragma once

#include "core/logging/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tsg::testing {

// Keeps every record it is given; safe to read while other threads log.
class CaptureSink : public logging::Sink {
 public:
  std::vector<logging::Record> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  // Whether any message holds `text`.
  bool contains(const std::string& text) {
    for (const auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  // The records of one logger.
  std::vector<logging::Record> from(const std::string& logger) {
    std::vector<logging::Record> out;
    for (const auto& r : records())
      if (r.name == logger) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
  }

 protected:
  void write(const logging::Record& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }

 private:
  std::mutex mutex_;
  std::vector<logging::Record> records_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

// An empty folder "<prefix>_<name>_<pid>" in the system temporary folder.
inline std::filesystem::path fresh_dir(const std::string& prefix, const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("{}_{}_{}", prefix, name, ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace tsg::testing
