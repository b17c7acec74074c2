// The statistics line logged after a transfer, and a scope that logs it.
// Logs under the logger "app" unless given another.
#pragma once

#include "core/logging/logging.h"

#include <chrono>
#include <optional>
#include <string>

namespace tsg::utils {

// The statistics line: "stats:<key>:<operation> for <s.ss> seconds; <speed>"
// with speed " processed total <X> MB; speed <Y> MB/sec." when `bytes_total`
// is non-zero (X = bytes/1048576, Y = X/seconds; with zero seconds Y is taken
// over one microsecond, so it is finite), else "". With `use_colors` the
// operation and seconds are wrapped in the green colour codes.
std::string format_transfer_stats(const std::string& key, const std::string& operation_name, double seconds,
                                  long long bytes_total, bool use_colors);

// A scope that measures the seconds until it ends and then, when enabled, logs
// the statistics line at info level (also when the scope ends by an
// exception). `logger` absent means the logger "app"; the logger must outlive
// the scope (get_logger's loggers do). `use_colors` absent means the process
// setting `log_use_colors`. Not copyable.
class TransferProfile {
 public:
  TransferProfile(std::string key, long long bytes_total, std::string operation_name = "Uploading",
                  const logging::Logger* logger = nullptr, bool enabled = true,
                  std::optional<bool> use_colors = std::nullopt);
  ~TransferProfile();
  TransferProfile(const TransferProfile&) = delete;
  TransferProfile& operator=(const TransferProfile&) = delete;

  // The byte count may be known only after the transfer.
  void set_bytes_total(long long bytes_total) { bytes_total_ = bytes_total; }

 private:
  std::string key_;
  long long bytes_total_;
  std::string operation_name_;
  const logging::Logger* logger_;
  bool enabled_;
  std::optional<bool> use_colors_;
  std::chrono::steady_clock::time_point start_;
};

// Runs `body` inside a TransferProfile and returns its result.
template <typename F>
auto transfer_profile(const std::string& key, long long bytes_total, F&& body,
                      const std::string& operation_name = "Uploading", const logging::Logger* logger = nullptr,
                      bool enabled = true) {
  TransferProfile scope(key, bytes_total, operation_name, logger, enabled);
  return body();
}

}  // namespace tsg::utils
