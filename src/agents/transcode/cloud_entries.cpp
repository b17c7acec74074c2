// Process entries of the edge transcoder: its `transcode_worker` and its
// initialisation process.
#include "agents/helpers.h"
#include "agents/transcode/cloud_agent.h"
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "platform/process.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/image_magick.h"
#include "transcoding/metadata_stage.h"
#include "agents/transcode/queue_agent.h"

namespace tsg::transcoding {

namespace {

// Both entries call this before they construct an agent, so the seams and the two transcoders are
// in place by then. A start without configuration throws first and installs nothing. The caller
// gets its own copy of the configuration.
Config edge_config_of(utils::AgentContext& context) {
  if (!context.config) throw std::runtime_error("start data without configuration");
  agent::install_agent_helper_hooks();
  install_transcoding_queue_seams();
  install_metadata_stage_seams();
  install_ffmpeg_transcoder();
  install_image_magick_transcoder();
  // A returned text becomes an exception, while no text or an empty one counts as a pass.
  agent::agent_hooks().validate_image_magick_resource_limits = [](agent::Agent&) {
    std::optional<std::string> text = validate_image_magick_resource_limits();
    if (text && !text->empty()) throw std::runtime_error(*text);
  };
  return *context.config;
}

// Values are copied only when they are real: a parent pid of 0 or a log descriptor of -1 leaves
// its option unset, while descriptor 0 is accepted.
agent::AgentOptions edge_options_of(utils::AgentContext& context) {
  agent::AgentOptions o;
  if (context.parent_pid > 0) o.parent_pid = context.parent_pid;
  o.signal_handler = context.signal_handler;
  o.tarnel_data = context.app_data;
  o.pipe_conn = context.pipe;
  if (context.log_queue_fd >= 0) o.logging_queue = context.log_queue_fd;
  return o;
}

void run_transcode_cloud_worker_entry(utils::AgentContext& context) {
  Config config = edge_config_of(context);
  run_transcode_cloud_worker(config, edge_options_of(context), context.signal_handler);
}

void run_initialize_transcode_cloud_worker(utils::AgentContext& context) {
  Config config = edge_config_of(context);
  agent::AgentOptions o = edge_options_of(context);
  o.initialize = true;
  o.transcoding = true;
  o.pipe_conn = nullptr;
  // The pipe and parent pid set by edge_options_of are withdrawn again before construction. No
  // loop follows: the agent is built and destroyed at the end of this scope.
  o.parent_pid.reset();
  TranscodeCloudAgent agent(config, std::move(o));
}

const bool g_cloud_entries_registered = [] {
  utils::register_agent_entry(ENTRY_TRANSCODE_CLOUD_WORKER, run_transcode_cloud_worker_entry);
  utils::register_agent_entry(ENTRY_INITIALIZE_TRANSCODE_CLOUD_WORKER, run_initialize_transcode_cloud_worker);
  return true;
}();

}  // namespace

// Calling this ties the caller to this object file, so a linker taking it from a static library
// keeps the registrations.
void link_transcode_cloud_entries() { (void)g_cloud_entries_registered; }

}  // namespace tsg::transcoding
