// The statistics line logged after a transfer.
#include "core/transfer_stats.h"

#include "core/config/config.h"

#include <fmt/format.h>

#include <algorithm>

namespace tsg::utils {

namespace chr = std::chrono;

namespace {

// Read when a scope ends, not when it starts, so the setting in force at logging time decides.
bool default_use_colors() { return Config::USE_COLORS; }

}  // namespace

std::string format_transfer_stats(const std::string& key, const std::string& operation_name, double seconds,
                                  long long bytes_total, bool use_colors) {
  std::string secs = fmt::format("{:.2f}", seconds);
  std::string op = operation_name;
  // Colour goes on after the number is formatted, so the escape codes wrap the finished text and
  // leave its two decimals alone.
  if (use_colors) {
    op = "\x1b[32m" + op + "\x1b[0m";
    secs = "\x1b[32m" + secs + "\x1b[0m";
  }
  std::string speed;
  // Zero bytes leaves speed empty, and the line then ends in "seconds; ". For 10485760 bytes in 4
  // seconds, mb is 10 and per_second 2.5, printed as "10.00 MB" and "2.50 MB/sec.".
  if (bytes_total != 0) {
    double mb = static_cast<double>(bytes_total) / 1048576.0;
    double per_second = mb / std::max(seconds, 1e-6);
    speed = fmt::format(" processed total {:.2f} MB; speed {:.2f} MB/sec.", mb, per_second);
  }
  return fmt::format("stats:{}:{} for {} seconds; {}", key, op, secs, speed);
}

TransferProfile::TransferProfile(std::string key, long long bytes_total, std::string operation_name,
                                 const logging::Logger* logger, bool enabled, std::optional<bool> use_colors)
    : key_(std::move(key)),
      bytes_total_(bytes_total),
      operation_name_(std::move(operation_name)),
      logger_(logger ? logger : &app_log()),
      enabled_(enabled),
      use_colors_(use_colors),
      start_(chr::steady_clock::now()) {}

TransferProfile::~TransferProfile() {
  if (!enabled_) return;
  try {
    double seconds = chr::duration<double>(chr::steady_clock::now() - start_).count();
    // A choice given to the constructor wins, false included; an absent one falls back to the
    // process setting.
    bool colors = use_colors_.value_or(default_use_colors());
    logger_->info("{}", format_transfer_stats(key_, operation_name_, seconds, bytes_total_, colors));
  } catch (...) {
    // A destructor must not throw; the statistics line is not worth a crash.
  }
}

}  // namespace tsg::utils
