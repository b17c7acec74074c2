// The WAL checkpointer: moves write-ahead logs back into their database files.
//
// With the journal mode "wal", a log grows until a checkpoint empties it. The
// checkpointer agent runs one pass every `sleep_time` seconds: for each
// database of the set, in set order, when its "-wal" file exceeds
// SQLITE_WAL_CHECKPOINT_MULTI x 1000 pages and more than
// `sqlite_wal_checkpoint_interval` seconds passed since the last successful
// checkpoint (one time shared by all databases), it runs
// "PRAGMA wal_checkpoint(RESTART)". A busy answer leaves the time unchanged,
// so the next pass tries again.
//
// WalCheckpointer is the pass itself over given connections (tests use it
// directly); CheckpointAgent is the agent process that runs it in the loop of
// the agent base over the agent's own database connections. Both are used by
// one thread. Log lines go to the logger "checkpointer".
#pragma once

#include "agents/agent.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tsg::utils {
class Connection;
}

namespace tsg::agent {

// The answer row of "PRAGMA wal_checkpoint(<mode>)".
struct CheckpointResult {
  bool busy = false;
  long long log_pages = 0;           // pages in the log
  long long checkpointed_pages = 0;  // pages moved back into the database
};

// Runs the checkpoint of `mode` ("PASSIVE", "FULL", "RESTART" or "TRUNCATE";
// anything else throws std::invalid_argument) on `conn`. Database errors throw
// tsg::DatabaseError.
CheckpointResult manual_wal_checkpoint(utils::Connection& conn, const std::string& mode = "RESTART");

// SQLITE_WAL_CHECKPOINT_MULTI x 1000 x the page size of `conn`.
long long wal_checkpoint_threshold(utils::Connection& conn);

class WalCheckpointer {
 public:
  struct Target {
    std::string name;              // database file name ("files.db", ...)
    std::string path;              // database file path; its log is path + "-wal"
    utils::Connection* conn = nullptr;  // not owned
    long long threshold = 0;       // bytes; computed from conn when 0
  };
  // Monotonic seconds.
  using Clock = std::function<double()>;

  WalCheckpointer(std::vector<Target> targets, int interval_seconds, Clock clock = {});

  // One pass over the targets.
  void wal_checkpoint();

  double last_checkpoint() const { return last_checkpoint_; }
  const std::vector<Target>& targets() const { return targets_; }

 private:
  std::vector<Target> targets_;
  int interval_seconds_;
  Clock clock_;
  double last_checkpoint_ = 0;
};

// The agent of the process-table entry "checkpointer".
class CheckpointAgent : public Agent {
 public:
  using Agent::Agent;
  // One loop pass (the loop function of the entry).
  void wal_checkpoint();

 private:
  std::optional<WalCheckpointer> checkpointer_;
};

}  // namespace tsg::agent
