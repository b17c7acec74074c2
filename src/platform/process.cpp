/*
 * Connects the supervisor with its agent processes: fixed tables say which agents exist and when
 * they start, and each agent body is registered under its target name. StorageGatewayProcess::run
 * creates a pipe and starts a child, in which process_wrapper rebuilds the context from the start
 * data and calls the agent body. Afterwards the supervisor sends actions down that pipe with
 * request_action, and handle_child_process_request takes the messages coming back. The last
 * functions interpret loosely typed settings and filter maps.
 */
#include "platform/process.h"

#include "core/logging/logging.h"
#include "platform/child_entry.h"
#include "platform/process_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tsg::utils {

namespace {

// Adapts an agent body to the child entry signature. The closure owns its copy of `entry`, so it
// stays usable for as long as the registration keeps it.
ChildEntry wrap(AgentEntry entry) {
  return [entry = std::move(entry)](const nlohmann::json& start_data) { return process_wrapper(start_data, entry); };
}

// Text of blanks alone gives "". For " Yes " the first and last kept positions are 1 and 3, so 3
// characters are taken and the result is "yes".
std::string trim_lower(const std::string& text) {
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  std::string out = text.substr(begin, end - begin + 1);
  // The unsigned char parameter is needed: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A Python-like repr of a text: single quotes unless the text holds one.
std::string repr(const std::string& text) {
  // Double quotes are chosen just for text that has a single quote and no double quote. With both
  // present, single quotes enclose it and the inner ones are escaped.
  char quote = text.find('\'') != std::string::npos && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == quote) out += std::string("\\") + c;
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  out += quote;
  return out;
}

}  // namespace

// `name` is what find_process looks up, `target` is the key under which the agent body is
// registered; the two can differ, as in the transcode table below. Must stay above
// g_stand_ins_registered, which reads both tables during static initialisation: within one source
// file that runs from top to bottom.
const std::vector<ProcessTableRow> STORAGE_GATEWAY_PROCESSES = {
    {"scanner", "agent.scanner", true, StartCondition::ALWAYS},
    {"scanner_ingest_worker", "agent.scanner_ingest_worker", false, StartCondition::ALWAYS},
    {"scanner_missing_files_worker", "agent.scanner_missing_files_worker", true, StartCondition::ALWAYS},
    {"file_monitor", "agent.file_monitor", false, StartCondition::ALWAYS},
    {"file_worker", "agent.file_worker", false, StartCondition::ALWAYS},
    {"transcode_worker", "agent.transcode_worker", false, StartCondition::ALWAYS},
    {"transcode_status_updater", "agent.transcode_status_updater", false, StartCondition::ALWAYS},
    {"file_set_deleter", "agent.file_set_deleter", true, StartCondition::ALWAYS},
    {"file_set_downloader", "agent.file_set_downloader", true, StartCondition::ALWAYS},
    {"file_set_uploader", "agent.file_set_uploader", false, StartCondition::ALWAYS},
    {"file_server", "agent.file_server", false, StartCondition::STORAGE_ADDR},
    {"checkpointer", "agent.checkpointer", false, StartCondition::SQLITE_WAL},
    {"priority_scanner", "agent.priority_scanner", false, StartCondition::PRIO_DIRS},
};

const std::vector<ProcessTableRow> TRANSCODE_WORKER_PROCESSES = {
    {"transcode_worker", "create_transcode_cloud_worker", false, StartCondition::ALWAYS},
};

namespace {
// Stand-ins for every row until the real agents register themselves.
const bool g_stand_ins_registered = [] {
  for (const auto* table : {&STORAGE_GATEWAY_PROCESSES, &TRANSCODE_WORKER_PROCESSES})
    for (const auto& row : *table) register_default_agent_entry(row.target, run_stand_in_agent);
  register_default_agent_entry(ENTRY_INITIALIZE, [](AgentContext&) {});
  register_default_agent_entry(ENTRY_TRANSCODE_PREVIEW_WORKER, run_stand_in_agent);
  return true;
}();
}  // namespace

bool register_agent_entry(const std::string& target, AgentEntry entry) {
  return register_child_entry(target, wrap(std::move(entry)));
}

bool register_default_agent_entry(const std::string& target, AgentEntry entry) {
  return register_default_child_entry(target, wrap(std::move(entry)));
}

// Waits in steps of 0.2 seconds, so that a signal or the loss of the supervisor is noticed between
// messages. Actions other than "stop_agent" are read and dropped.
void run_stand_in_agent(AgentContext& context) {
  while (!(context.signal_handler && context.signal_handler->interrupted())) {
    // When the supervisor dies, the system gives this process another parent, so a changed getppid
    // means nobody is left to stop it. A parent_pid of 0 means unknown and turns the check off.
    if (context.parent_pid > 0 && ::getppid() != context.parent_pid) return;
    if (!context.pipe) {
      if (context.signal_handler) context.signal_handler->sleep(0.2);
      else ::usleep(200000);
      continue;
    }
    try {
      if (!context.pipe->poll(0.2)) continue;
      if (context.pipe->recv().action == "stop_agent") return;
    } catch (const PipeError&) {
      // A failed poll or receive means no "stop_agent" can be relied on any more, so the agent
      // ends.
      return;
    }
  }
}

StorageGatewayProcess::StorageGatewayProcess(std::string name, std::string target, bool daemon,
                                             StartCondition start_condition)
    : name(std::move(name)), target(std::move(target)), daemon(daemon), start_condition(start_condition) {}

// Descriptors are handed over before start, under the keys "pipe_fd" and "log_queue_fd" that
// process_wrapper reads in the child.
std::shared_ptr<CustomProcess> StorageGatewayProcess::run(const Config& config, const nlohmann::json& app_data,
                                                          int log_queue_fd) {
  auto [parent_end, child_end] = PipeConnection::create_pair();
  // Replaces the end kept from an earlier run, so messages now go to the new child. This happens
  // before the start, so it holds even when start throws.
  pipe_conn = std::make_unique<PipeConnection>(std::move(parent_end));
  auto process = CustomProcess::create(target, {{"config", config.to_json()}, {"app_data", app_data}}, name);
  process->set_daemon(daemon);
  process->inherit_fd("pipe_fd", child_end.fd());
  process->inherit_fd("log_queue_fd", log_queue_fd);
  process->start();
  return process;  // child_end closes here: only the child holds it now
}

void StorageGatewayProcess::request_action(const std::string& action, CustomProcess* process,
                                           const logging::Logger& log, const std::string& log_message,
                                           const std::string& reason, std::optional<nlohmann::json> payload) {
  if (!process || !process->is_alive()) return;
  try {
    // A missing pipe is raised as an error to share the handling of a failed send: warn, then
    // terminate.
    if (!pipe_conn) throw PipeError("no pipe");
    pipe_conn->send(PipeMessage{action, reason, std::move(payload)});
  } catch (const PipeError& e) {
    log.warning("{}", log_message);
    log.debug("{}: {}", log_message, e.what());
    // An agent that cannot be told what to do is ended by signal instead, so a stop request still
    // takes effect when the pipe is broken.
    process->terminate();
  }
}

// The text with the pid is logged only when the message cannot be sent. The payload is a present
// JSON null, not an absent one.
void StorageGatewayProcess::stop_process(CustomProcess* process, const logging::Logger& log) {
  request_action("stop_agent", process, log, fmt::format("Terminate process {}", process ? process->pid() : 0), "",
                 nlohmann::json(nullptr));
}

bool StorageGatewayProcess::update_start_proc(const nlohmann::json& storage_settings,
                                              const std::string& sqlite_journal_mode) {
  // contains comes first because reading a missing key of a const JSON object is undefined. A
  // setting that is missing, null, empty or false counts as off, so a "storage_addr" of "" does
  // not start the file server.
  auto setting = [&](const char* key) {
    return storage_settings.is_object() && storage_settings.contains(key) && json_truthy(storage_settings[key]);
  };
  switch (start_condition) {
    case StartCondition::ALWAYS: start_proc = true; break;
    case StartCondition::STORAGE_ADDR: start_proc = setting("storage_addr"); break;
    // Exact comparison: "WAL" in upper case would not match.
    case StartCondition::SQLITE_WAL: start_proc = sqlite_journal_mode == "wal"; break;
    case StartCondition::PRIO_DIRS: start_proc = setting("prio_dirs"); break;
  }
  return start_proc;
}

namespace {
// The rows own their pipe through a unique_ptr, so a table can be moved but not copied. Building
// from the constant rows gives each call a table with no pipes and start_proc at its default.
ProcessTable make_table(const std::vector<ProcessTableRow>& rows) {
  ProcessTable table;
  table.reserve(rows.size());
  for (const auto& row : rows) table.emplace_back(row.name, row.target, row.daemon, row.start_condition);
  return table;
}
}  // namespace

ProcessTable make_storage_gateway_processes() { return make_table(STORAGE_GATEWAY_PROCESSES); }
ProcessTable make_transcode_worker_processes() { return make_table(TRANSCODE_WORKER_PROCESSES); }

// Returns the first match, or null when there is none. The pointer refers into the vector and is
// invalid once the table grows or is destroyed.
StorageGatewayProcess* find_process(ProcessTable& table, const std::string& name) {
  for (auto& process : table)
    if (process.name == name) return &process;
  return nullptr;
}

// The context holds plain pointers to the signal handler and the pipe, which are locals here; they
// are valid until the entry returns, so an entry must not keep them for longer.
int process_wrapper(const nlohmann::json& start_data, const AgentEntry& entry) {
  AgentContext context;
  context.name = start_data.value("name", std::string("unknown"));
  context.parent_pid = static_cast<int>(start_data.value("parent_pid", 0LL));
  if (auto it = start_data.find("config"); it != start_data.end() && it->is_object())
    context.config = Config::from_json(*it);
  context.app_data = start_data.value("app_data", nlohmann::json::object());
  context.args = start_data.value("args", nlohmann::json::object());
  context.log_queue_fd = start_data.value("log_queue_fd", -1);
  SignalHandler signal_handler(context.name);
  context.signal_handler = &signal_handler;
  std::unique_ptr<PipeConnection> pipe;
  // A missing or negative "pipe_fd" leaves context.pipe null, as for the init process; entries
  // must check it before use.
  if (int fd = start_data.value("pipe_fd", -1); fd >= 0) {
    pipe = std::make_unique<PipeConnection>(fd);
    context.pipe = pipe.get();
  }
  const bool single_instance = context.config ? context.config->single_instance : true;
  const bool is_edge = context.config ? context.config->is_edge_transcoder_binary : false;
  // The lock is taken before the entry runs, so an agent does no work until it holds its pid file.
  if (single_instance) lock_process(context.name, is_edge);
  try {
    entry(context);
  } catch (const ProcessExit&) {
    // ProcessExit is a deliberate end with its own code, so it passes through without being logged
    // as a failure.
    throw;
  } catch (const std::exception& e) {
    // Logged here, inside the child, and then rethrown so that the process still ends with a
    // failure code.
    logging::log_unhandled_exception(&process_log(), e, Config::DEBUG);
    throw;
  }
  logging::threads_debug_log(&process_log());
  return 0;
}

// Meant to be called repeatedly: it takes one message per call and never waits for one. Unknown
// actions are consumed and answered with false, so the application carries on.
bool handle_child_process_request(PipeConnection& pipe_connection,
                                  const std::map<std::string, std::shared_ptr<CustomProcess>>& child_processes,
                                  const std::function<bool()>& restart_application,
                                  ProcessTable& storage_gateway_processes, const logging::Logger& logger) {
  PipeMessage message;
  try {
    // A time-out of 0 only asks whether a message is waiting.
    if (!pipe_connection.poll(0)) return false;
    message = pipe_connection.recv();
  } catch (const PipeError&) {
    logger.error("Failed to get child process request.");
    throw;
  }
  const std::string reason = message.reason_or_unknown();
  if (message.action == "stop_agent") {
    logger.info("Stop the application. Reason: {}", reason);
    return true;
  }
  if (message.action == "restart_application") {
    logger.info("Restart the application. Reason: {}", reason);
    // Inverted on purpose: a successful restart returns false and the application goes on, a
    // failed one returns true and stops it.
    return !restart_application();
  }
  if (message.action == "update_mounted_scan_directories") {
    // Goes to the children that have a row in the table; one without a row is logged and skipped,
    // and request_action ignores a null or dead process. The reason is passed twice, as the text
    // to log on a failed send and as the reason in the message.
    for (const auto& [name, process] : child_processes) {
      logger.info("{}:{}:forwarding requested action. Reason: {}", name, process ? process->pid() : 0, reason);
      if (auto* gateway_process = find_process(storage_gateway_processes, name))
        gateway_process->request_action(message.action, process.get(), logger, reason, reason, message.payload);
    }
  }
  return false;
}

// Unlike StorageGatewayProcess::run, this keeps no table row, so request_action cannot reach the
// child; the returned process is the caller's handle on it.
std::shared_ptr<CustomProcess> start_initialize_process(const Config& config, const nlohmann::json& app_data,
                                                        int log_queue_fd) {
  auto process =
      CustomProcess::create(ENTRY_INITIALIZE, {{"config", config.to_json()}, {"app_data", app_data}}, "init");
  process->set_daemon(true);
  process->inherit_fd("log_queue_fd", log_queue_fd);
  process->start();
  return process;
}

logging::LogQueue init_process_queue(int maxsize) {
  (void)maxsize;
  return logging::LogQueue::create();
}

// Whole words are compared after trimming and lower-casing: " Yes " is true, while "" and "maybe"
// throw. The error quotes the value as it was given, blanks included.
bool as_bool(const std::string& value) {
  const std::string text = trim_lower(value);
  for (const char* word : {"true", "yes", "on", "y", "t", "1"})
    if (text == word) return true;
  for (const char* word : {"false", "no", "off", "n", "f", "0"})
    if (text == word) return false;
  throw std::invalid_argument("String is not true/false: " + repr(value));
}

bool as_bool(const nlohmann::json& value) {
  // Text must go through the word lists: "false" is false here, but json_truthy would call it true
  // because it is not empty.
  if (value.is_string()) return as_bool(value.get<std::string>());
  return json_truthy(value);
}

// Strings are judged by length alone, so "0" and "false" are true. Types without a case of their
// own, such as binary, count as true.
bool json_truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return false;
    case nlohmann::json::value_t::boolean: return value.get<bool>();
    case nlohmann::json::value_t::number_integer: return value.get<long long>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case nlohmann::json::value_t::number_float: return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return !value.empty();
    default: return true;
  }
}

// With {"a": 1, "b": 2} and the keys "b" and "c" the result is {"b": 2}: keys that the map lacks
// are skipped, not added as null. Without keys, a value that is not a map is returned as it is;
// with keys it gives an empty map.
nlohmann::json filter_dictionary(const nlohmann::json& map, const std::optional<std::vector<std::string>>& keys) {
  if (!keys || keys->empty()) return map;
  nlohmann::json out = nlohmann::json::object();
  if (!map.is_object() || map.empty()) return out;
  for (const auto& key : *keys)
    if (auto it = map.find(key); it != map.end()) out[key] = *it;
  return out;
}

}  // namespace tsg::utils
