// Agent processes of the gateway: the process table, the supervisor's side of
// each agent's pipe, and the wrapper every agent process runs first.
//
// Other pieces of the process layer:
//   process_pipe.h     PipeConnection, PipeMessage, PipeError
//   process_child.h    CustomProcess, the live child registry, ProcessExit, kill_process
//   process_signals.h  SignalHandler
//   process_lock.h     the single-instance pid-file locks
//   process_watchdog.h Subprocess, kill_process_after_timeout, output_reader
//   process_threads.h  thread and lock helpers
//
// An agent's entry is registered by its target name (register_agent_entry).
// Every row of the tables has a stand-in registered by default, which runs no
// work but answers its pipe ("stop_agent" ends it); registering the real entry
// under the same name replaces it, whatever the order of static initialisation.
//
// All functions here run in the supervisor's main thread unless said otherwise.
#pragma once

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/process_child.h"
#include "platform/process_pipe.h"
#include "platform/process_signals.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg::utils {

// What an agent entry receives in its process.
struct AgentContext {
  std::string name;              // agent name: process name, log worker name, pid-file name
  int parent_pid = 0;            // the supervisor's process id
  std::optional<Config> config;  // the configuration; absent when the start data had none
  nlohmann::json app_data;       // the app data map
  nlohmann::json args;           // further arguments of the entry (a map, may be empty)
  int log_queue_fd = -1;         // write end of the log queue; -1 when absent
  PipeConnection* pipe = nullptr;          // this agent's end of the pipe; null when none
  SignalHandler* signal_handler = nullptr; // installed by the wrapper
};

// Runs the agent until it ends. Exceptions end the process with a non-zero
// code (logged by the wrapper); ProcessExit gives its code.
using AgentEntry = std::function<void(AgentContext&)>;

// Registers `entry` as the child entry `target`, wrapped in process_wrapper.
bool register_agent_entry(const std::string& target, AgentEntry entry);
// The same, unless an entry is already registered under `target`.
bool register_default_agent_entry(const std::string& target, AgentEntry entry);

// The stand-in body: answers the pipe until "stop_agent", a signal, the end
// of the pipe or the end of the supervisor.
void run_stand_in_agent(AgentContext& context);

// When the supervisor starts a row.
enum class StartCondition { ALWAYS, STORAGE_ADDR, SQLITE_WAL, PRIO_DIRS };

struct ProcessTableRow {
  const char* name;
  const char* target;  // child entry name
  bool daemon;
  StartCondition start_condition;
};

// The agents in start order (13 rows) and the edge transcode worker's table.
extern const std::vector<ProcessTableRow> STORAGE_GATEWAY_PROCESSES;
extern const std::vector<ProcessTableRow> TRANSCODE_WORKER_PROCESSES;
// Entry names that no table starts.
inline constexpr const char* ENTRY_INITIALIZE = "initialize";
inline constexpr const char* ENTRY_TRANSCODE_PREVIEW_WORKER = "create_transcode_preview_worker";

class StorageGatewayProcess {
 public:
  StorageGatewayProcess(std::string name, std::string target, bool daemon = true,
                        StartCondition start_condition = StartCondition::ALWAYS);

  std::string name;
  std::string target;
  bool daemon = true;
  StartCondition start_condition = StartCondition::ALWAYS;
  // The supervisor's end of the current run's pipe; null before the first run.
  std::unique_ptr<PipeConnection> pipe_conn;
  bool start_proc = true;

  // New pipe (pipe_conn replaced), then a started CustomProcess named `name`
  // that runs `target` through process_wrapper. Throws ProcessStartError or
  // PipeError when it cannot start.
  // `log_queue_fd` is the write end of the log queue (LogQueue::write_fd), or
  // -1 for none.
  std::shared_ptr<CustomProcess> run(const Config& config, const nlohmann::json& app_data, int log_queue_fd = -1);

  // Nothing when `process` is not alive; otherwise sends the message; a failed
  // send (closed, broken or full pipe, no pipe) logs `log_message` as a
  // warning and terminates the process.
  void request_action(const std::string& action, CustomProcess* process, const logging::Logger& log,
                      const std::string& log_message, const std::string& reason = "",
                      std::optional<nlohmann::json> payload = std::nullopt);

  // request_action("stop_agent", ...) with "Terminate process <pid>".
  void stop_process(CustomProcess* process, const logging::Logger& log);

  // Whether the row is started, given the storage settings and the configured
  // journal mode (sets start_proc and returns it).
  bool update_start_proc(const nlohmann::json& storage_settings, const std::string& sqlite_journal_mode);
};

// The runnable tables (fresh rows, no pipes yet).
using ProcessTable = std::vector<StorageGatewayProcess>;
ProcessTable make_storage_gateway_processes();
ProcessTable make_transcode_worker_processes();
StorageGatewayProcess* find_process(ProcessTable& table, const std::string& name);

// In a child: the wrapper of every agent process (see register_agent_entry).
// Logging as worker `name` is already set up by the child runner; then
// SignalHandler(name), the pid lock `name` when the configuration's
// `single_instance` is on (no configuration: on), then the entry, and the
// thread list at DEBUG. An escaping exception is logged "Process exit. Caught
// \"...\"" and passed on (exit code 1).
int process_wrapper(const nlohmann::json& start_data, const AgentEntry& entry);

// Handles at most one waiting message of one agent's pipe; returns true when
// the application must stop. `restart_application` performs the supervisor's
// restart and returns whether it succeeded. Throws PipeError after logging
// "Failed to get child process request." when the read fails.
bool handle_child_process_request(PipeConnection& pipe_connection,
                                  const std::map<std::string, std::shared_ptr<CustomProcess>>& child_processes,
                                  const std::function<bool()>& restart_application,
                                  ProcessTable& storage_gateway_processes, const logging::Logger& logger);

// Starts the initialisation process: a daemon child "init" running the entry
// ENTRY_INITIALIZE (through process_wrapper, without a pipe).
std::shared_ptr<CustomProcess> start_initialize_process(const Config& config, const nlohmann::json& app_data,
                                                        int log_queue_fd = -1);

// The inter-process log queue (logging::LogQueue). `maxsize` is the wanted
// capacity in records (100000; at most 32767 on macOS); the queue is a socket
// pair whose capacity the system bounds by bytes, so the value is advisory.
// Throws std::system_error when no queue can be made.
logging::LogQueue init_process_queue(int maxsize = 100000);

// Storage settings that may arrive as text. Texts: blanks stripped,
// lower-cased; "true", "yes", "on", "y", "t", "1" / "false", "no", "off",
// "n", "f", "0"; other texts throw std::invalid_argument
// "String is not true/false: '<text>'". Other values by their truth (null,
// false, 0, empty list or map are false).
bool as_bool(const nlohmann::json& value);
bool as_bool(const std::string& value);
// Truth of a JSON value as a condition (what "a true setting" means).
bool json_truthy(const nlohmann::json& value);

// The map itself when `keys` is absent or empty; an empty map for an empty
// map; else only the listed keys that it has.
nlohmann::json filter_dictionary(const nlohmann::json& map,
                                 const std::optional<std::vector<std::string>>& keys = std::nullopt);

constexpr bool is_windows() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace tsg::utils
