// The deleter agent: reads the storage's cloud deletion queue and, for each
// record, removes the file from disk together with its local records (the
// guarded deletion of agents/file_deletion.h), or, where the storage or the
// record does not allow the removal, only drops the local records so that the
// scanner ingests the file again.
//
// Contract:
// - delete_file never raises: any error reaches the deletion failure wrapper
//   (failures.h), which fails the job and its parent with the error's text and
//   acknowledges the record.
// - A record is acknowledged after its deletion, its refusal or its failure;
//   a record whose job is completed (or gone) is passed over and stays queued.
// - An interrupted deletion whose file is still on disk keeps its row: the
//   next pass clears the row's transferring mark and closes its journal
//   entry, and the record, still queued, is handled again with every check.
//   Only a file already gone from disk has its records dropped then.
// - The job update that follows an acknowledgement is kept in cache.db until
//   it is sent: a deleter killed after the acknowledgement sends it on its
//   next pass, once the queue shows the record gone (see
//   finish_acknowledged_deletion).
//
// Threads: everything runs on the agent's loop thread. One FileSetDeleterAgent
// per agent.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace tsg::agent {
class Agent;
}
namespace tsg::utils {
class SignalHandler;
}

namespace tsg::transfers {

// Jobs of the deletion records are read in groups of this many ids.
inline constexpr std::size_t DELETE_JOBS_CHUNK = 50;

// The cache.db key holding the deletion whose record is being acknowledged:
// {"id", "job_id"} of the record.
std::string pending_finish_key(const std::string& storage_id);

class FileSetDeleterAgent {
 public:
  // `agent` must hold a cloud client and outlive this object. The agent's
  // journal becomes the one of the file_set_deleter record type.
  explicit FileSetDeleterAgent(agent::Agent& agent);

  // One pass of the agent loop.
  void file_set_deleter();
  // The deletion records after the DELETE_QUEUE cursor whose job is not
  // completed, in the order received. Cloud errors are raised (APIException).
  std::vector<nlohmann::json> get_file_set_delete_jobs();
  // Closes the deletions that a crash interrupted (see the contract above).
  void handle_failed_deletions();
  // Sends the FINISHED update of a deletion that a crash cut off after its
  // record was acknowledged. The record counts as acknowledged when the queue
  // cursor stands at it, or when the first page after the cursor (where it
  // was read) no longer holds it; a record still queued is handled again
  // from the start.
  void finish_acknowledged_deletion();
  // One deletion under the deletion failure wrapper; never raises.
  void delete_file(const std::string& job_id, nlohmann::json& delete_job);

  // The folders a deletion may reach: the mount point when access outside the
  // scan folders is allowed, else every scan folder.
  std::vector<std::string> access_directories() const;

  agent::Agent& agent;

 private:
  void run_delete_file(const std::string& job_id, const nlohmann::json& delete_job);
  // Drops the records of a file that may not be removed, unless its row
  // belongs to another cloud file that still exists.
  void reingest_file(const std::string& directory_path, const std::string& filename, const std::string& file_id);
};

// The deleter agent's process body: file_set_deleter as the agent's loop function.
void run_file_set_deleter(agent::Agent& agent, utils::SignalHandler* signal_handler);

}  // namespace tsg::transfers
