// Process entries of the agents built on the agent base.
//
// Each row of the process table runs an Agent in the loop of the agent base.
// The checkpointer and the initialisation process do their real work here;
// the other rows hand the agent to their module's process body.
#include "agents/agent.h"
#include "agents/checkpointer.h"
#include "agents/file_monitor/file_monitor.h"
#include "agents/file_server/file_server.h"
#include "agents/file_worker/file_worker.h"
#include "agents/helpers.h"
#include "agents/ingest/ingest_worker.h"
#include "agents/missing_files/worker.h"
#include "agents/transfers/download_job.h"
#include "agents/transfers/file_set_deleter.h"
#include "agents/transfers/file_set_uploader.h"
#include "agents/transfers/transfer_agents.h"
#include "agents/scanner/scanner.h"
#include "transcoding/elemental.h"
#include "transcoding/watch_folder.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/image_magick.h"
#include "transcoding/editready.h"
#include "transcoding/redline.h"
#include "transcoding/vantage.h"
#include "transcoding/metadata_stage.h"
#include "transcoding/subtitles/subtitles.h"
#include "agents/transcode/queue_agent.h"

#include "agents/lucidlink.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/logging/logging.h"
#include "platform/process.h"

namespace tsg::agent {

namespace {

// The initialisation's check of ImageMagick's pixel-size limits: a text
// stops the gateway with it.
void install_image_magick_resource_check() {
  // This only stores the check; it runs when the hook is called. Absent or empty text means the
  // limits passed, and other text becomes the message of the exception.
  agent_hooks().validate_image_magick_resource_limits = [](Agent&) {
    std::optional<std::string> text = transcoding::validate_image_magick_resource_limits();
    if (text && !text->empty()) throw std::runtime_error(*text);
  };
}

// More than a getter: it installs the hooks and transcoders of this process, so it has to run
// before an Agent is built or a module's process body starts. Missing configuration throws before
// anything is installed. The configuration is returned by value, which gives the caller its own
// copy.
Config config_of(utils::AgentContext& context) {
  if (!context.config) throw std::runtime_error("start data without configuration");
  install_agent_helper_hooks();
  install_lucidlink_client();
  transcoding::install_transcoding_queue_seams();
  transcoding::install_metadata_stage_seams();
  transcoding::install_ffmpeg_transcoder();
  transcoding::install_image_magick_transcoder();
  transcoding::install_redline_transcoder();
  transcoding::install_editready_transcoder();
  transcoding::install_subtitles_transcoder();
  transcoding::install_elemental_transcoder();
  transcoding::install_vantage_transcoder();
  transcoding::install_watch_folder_transcoder();
  install_image_magick_resource_check();
  return *context.config;
}

// Translates the context's sentinel numbers into optionals: a parent pid of 0 or less and a
// negative descriptor stay unset. For example, log_queue_fd -1 leaves logging_queue empty, while 0
// is a valid descriptor and is kept. Entries adjust the result afterwards, so their overrides must
// follow this call.
AgentOptions options_of(utils::AgentContext& context) {
  AgentOptions o;
  if (context.parent_pid > 0) o.parent_pid = context.parent_pid;
  o.signal_handler = context.signal_handler;
  o.tarnel_data = context.app_data;
  o.pipe_conn = context.pipe;
  if (context.log_queue_fd >= 0) o.logging_queue = context.log_queue_fd;
  return o;
}

// Fixed settings of one process. With log_queue false the entry drops the queue that options_of
// took from the context. The rows below fill the fields by position, so reordering the fields
// silently changes the meaning of the three flags.
struct Row {
  const char* target;
  bool transcoding;
  bool main_scanner;
  bool log_queue;
};

// An agent whose loop runs `pass` with the agent.
[[maybe_unused]] void run_pass_agent(utils::AgentContext& context, const Row& row, void (*pass)(Agent&), const char* name) {
  Config config = config_of(context);
  AgentOptions o = options_of(context);
  o.transcoding = row.transcoding;
  if (!row.log_queue) o.logging_queue.reset();
  Agent agent(config, std::move(o));
  agent.infinite_loop(context.signal_handler, [&agent, pass] { pass(agent); }, std::nullopt, name);
}

// Of these three, only the downloader runs with transcoding on and only the uploader keeps the log
// queue.
const Row kDownloaderRow = {"agent.file_set_downloader", true, false, false};
const Row kUploaderRow = {"agent.file_set_uploader", false, false, true};
const Row kDeleterRow = {"agent.file_set_deleter", false, false, false};

// The main and the priority scanner: their scanner processes.
void run_scanner(utils::AgentContext& context, bool main_scanner) {
  Config config = config_of(context);
  AgentOptions o = options_of(context);
  // One flag drives both options, so the priority scanner runs with transcoding off as well as
  // without the main scanner role.
  o.transcoding = main_scanner;
  o.main_scanner_agent = main_scanner;
  o.logging_queue.reset();
  run_scanner_process(config, std::move(o), context.signal_handler);
}

void run_checkpointer(utils::AgentContext& context) {
  Config config = config_of(context);
  AgentOptions o = options_of(context);
  o.logging_queue.reset();
  CheckpointAgent agent(config, std::move(o));
  // Each pass of the loop is one wal_checkpoint call. The lambda holds the agent by reference, so
  // the agent must outlive the loop.
  agent.infinite_loop(context.signal_handler, [&agent] { agent.wal_checkpoint(); }, std::nullopt, "wal_checkpoint");
}

// There is no loop: building the Agent with initialize set is the whole job, and the agent is
// destroyed on return. The hooks from config_of must therefore be in place before the constructor
// runs. The log queue, if the context has one, is kept.
void run_initialize(utils::AgentContext& context) {
  Config config = config_of(context);
  AgentOptions o = options_of(context);
  o.initialize = true;
  o.transcoding = true;
  // Undoes what options_of copied from the context, so this agent runs with neither a pipe nor a
  // parent pid.
  o.pipe_conn = nullptr;
  o.parent_pid.reset();
  Agent agent(config, std::move(o));
}

// The lambda runs while this constant is initialised, which registers the entries as a side
// effect; the value true carries no information. The rows it reads are defined earlier in the same
// file, so they are ready by then.
const bool g_registered = [] {
  utils::register_agent_entry(kDeleterRow.target, [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.transcoding = kDeleterRow.transcoding;
    // Must be set before the options are moved into the Agent; the deleter is the only entry here
    // that sets a record type.
    o.record_type = constants::FILE_SET_DELETER_RECORD_TYPE;
    if (!kDeleterRow.log_queue) o.logging_queue.reset();
    Agent agent(config, std::move(o));
    transfers::run_file_set_deleter(agent, context.signal_handler);
  });
  utils::register_agent_entry(kDownloaderRow.target, [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.transcoding = kDownloaderRow.transcoding;
    if (!kDownloaderRow.log_queue) o.logging_queue.reset();
    Agent agent(config, std::move(o));
    transfers::run_file_set_downloader(agent, context.signal_handler);
  });
  utils::register_agent_entry(kUploaderRow.target, [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.transcoding = kUploaderRow.transcoding;
    // The uploader's row has log_queue true, so the queue stays; the test keeps the row as the one
    // place to change that.
    if (!kUploaderRow.log_queue) o.logging_queue.reset();
    Agent agent(config, std::move(o));
    transfers::run_file_set_uploader(agent, context.signal_handler);
  });
  utils::register_agent_entry("agent.scanner", [](utils::AgentContext& context) { run_scanner(context, true); });
  utils::register_agent_entry("agent.priority_scanner",
                              [](utils::AgentContext& context) { run_scanner(context, false); });
  utils::register_agent_entry("agent.scanner_ingest_worker", [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.logging_queue.reset();
    // The options are moved to the module instead of an Agent being built here, so every override
    // has to come before this call.
    run_ingest_worker_process(config, std::move(o), context.signal_handler, use_per_file_ingest);
  });
  utils::register_agent_entry("agent.scanner_missing_files_worker", [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.logging_queue.reset();
    run_missing_files_worker(config, std::move(o), context.signal_handler);
  });
  utils::register_agent_entry("agent.checkpointer", run_checkpointer);
  utils::register_agent_entry("agent.transcode_worker", [](utils::AgentContext& context) {
    // A statement of its own, not an argument of the call below: C++ does not fix the order in
    // which arguments are evaluated, and the hooks should be installed first.
    Config config = config_of(context);
    transcoding::run_transcode_agent(config, options_of(context), context.signal_handler, false);
  });
  utils::register_agent_entry("agent.transcode_status_updater", [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.logging_queue.reset();
    // The same function as the transcode worker, told apart by the last argument; unlike the
    // worker, this process gives up the log queue.
    transcoding::run_transcode_agent(config, std::move(o), context.signal_handler, true);
  });
  // The file monitor and the file worker take the context directly, so no option is adjusted for
  // them here.
  utils::register_agent_entry("agent.file_monitor", run_file_monitor);
  utils::register_agent_entry("agent.file_worker", run_file_worker);
  utils::register_agent_entry("agent.file_server", [](utils::AgentContext& context) {
    Config config = config_of(context);
    AgentOptions o = options_of(context);
    o.logging_queue.reset();
    run_file_server(config, std::move(o), context.signal_handler);
  });
  utils::register_agent_entry(utils::ENTRY_INITIALIZE, run_initialize);
  return true;
}();

}  // namespace

// Referenced from the agent base so that this file is always linked in.
void link_agent_entries() { (void)g_registered; }

}  // namespace tsg::agent
