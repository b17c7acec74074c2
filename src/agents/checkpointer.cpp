/*
 * Compares the size of each database's "-wal" file with a byte threshold and runs a RESTART
 * checkpoint over that database's connection when the file is larger. The agent builds the
 * checkpointer on its first pass, from the databases initialized by then, and keeps it, so the
 * targets and the time of the last success carry over between passes. Since that time is shared, a
 * success on one database holds back the ones after it until the interval is over.
 */
#include "agents/checkpointer.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/sqlite.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include "core/text.h"

namespace fs = std::filesystem;

namespace tsg::agent {

namespace {

using utils::monotonic_seconds;
}  // namespace

CheckpointResult manual_wal_checkpoint(utils::Connection& conn, const std::string& mode) {
  // The mode is joined into the statement text, so only these exact upper-case words may pass;
  // "restart" throws.
  if (mode != "PASSIVE" && mode != "FULL" && mode != "RESTART" && mode != "TRUNCATE")
    throw std::invalid_argument("unknown checkpoint mode: " + mode);
  auto row = conn.pragma("wal_checkpoint(" + mode + ")");
  CheckpointResult result;
  // Without a row of three values the defaults stay: not busy, zero pages.
  if (row && row->size() >= 3) {
    result.busy = std::stoll((*row)[0]) != 0;
    result.log_pages = std::stoll((*row)[1]);
    result.checkpointed_pages = std::stoll((*row)[2]);
  }
  return result;
}

long long wal_checkpoint_threshold(utils::Connection& conn) {
  long long page_size = std::stoll(conn.pragma_value("page_size"));
  // The cast comes first so that the product is computed in 64 bits. With pages of 4096 bytes,
  // each unit of the multiplier adds 4,096,000 bytes.
  return static_cast<long long>(constants::SQLITE_WAL_CHECKPOINT_MULTI) * 1000 * page_size;
}

WalCheckpointer::WalCheckpointer(std::vector<Target> targets, int interval_seconds, Clock clock)
    : targets_(std::move(targets)),
      interval_seconds_(interval_seconds),
      clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
  // A threshold set by the caller is kept; computing one needs a connection.
  for (auto& t : targets_)
    if (t.threshold == 0 && t.conn) t.threshold = wal_checkpoint_threshold(*t.conn);
}

void WalCheckpointer::wal_checkpoint() {
  for (auto& t : targets_) {
    const std::string wal = t.path + "-wal";
    std::error_code ec;
    auto size = fs::file_size(wal, ec);
    if (ec) {
      checkpointer_log().error("wal file not found at {}", wal);
      continue;
    }
    if (static_cast<long long>(size) <= t.threshold) continue;
    // 0 stands for no success yet, so the first oversized log does not wait. With an interval of
    // 300 and a success at 1000, a pass at 1300 still skips and one at 1301 runs.
    if (last_checkpoint_ != 0 && clock_() - last_checkpoint_ <= interval_seconds_) continue;
    try {
      checkpointer_log().info("doing manual checkpoint of wal file");
      auto started = std::chrono::steady_clock::now();
      CheckpointResult r = manual_wal_checkpoint(*t.conn, "RESTART");
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      checkpointer_log().info("checkpoint execution took {:.1f} seconds", took);
      checkpointer_log().debug("{} {} {}", r.busy ? "busy" : "ok", r.log_pages, r.checkpointed_pages);
      if (r.busy)
        checkpointer_log().error("Checkpoint failed with busy timeout");
      else
        last_checkpoint_ = clock_();
    } catch (const DatabaseError& e) {
      // The error ends here so that the remaining targets still get their turn.
      checkpointer_log().error("checkpoint operation failed: {}", e.what());
    }
  }
}

void CheckpointAgent::wal_checkpoint() {
  if (!checkpointer_) {
    std::vector<WalCheckpointer::Target> targets;
    for (auto& record : tsg::databases)
      if (record.location && record.db().is_initialized())
        targets.push_back({record.name(), *record.location, &record.db().connection(), 0});
    checkpointer_.emplace(std::move(targets), static_cast<int>(config->sqlite_wal_checkpoint_interval));
  }
  checkpointer_->wal_checkpoint();
}

}  // namespace tsg::agent
