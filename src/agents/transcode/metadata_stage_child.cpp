// The metadata stage's turn in the worker (run), its child process
// ("mediainfo"), and the registration of the stage with the agent.
#include "transcoding/metadata_stage.h"
#include "transcoding/selection.h"

#include "agents/agent.h"
#include "agents/file_monitor/file_monitor.h"
#include "agents/helpers.h"
#include "agents/scanner/ignore_patterns.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "platform/child_entry.h"
#include "core/files.h"
#include "media/media_info.h"
#include "platform/process_child.h"
#include "core/json_fields.h"

#include <nlohmann/json.hpp>

#include <map>

using json = nlohmann::json;

namespace tsg::transcoding {

namespace {


// Registration and process creation both use this name, and the child is found only if the two
// agree.
inline constexpr const char* CHILD_ENTRY = "transcode_mediainfo_job";

// The candidates as records: enough for selection and queueing in the child.
json candidate_records(const std::vector<agent::TranscoderPtr>& transcoders) {
  // Null entries are dropped, so the result can be shorter than the input. The order of the others
  // is kept.
  json out = json::array();
  for (const auto& t : transcoders) {
    if (!t) continue;
    if (auto* pending = dynamic_cast<const agent::PendingTranscoder*>(t.get())) {
      // A pending transcoder already carries its record, which is passed on whole. A record that
      // is not an object is replaced by an empty one, because the type is set by key on the next
      // line and must come from the transcoder itself.
      json r = pending->record().is_object() ? pending->record() : json::object();
      r["type"] = t->transcoder_type();
      out.push_back(r);
    } else if (auto* patterned = dynamic_cast<const PatternedTranscoder*>(t.get())) {
      // Patterned transcoders also send their settings, while the remaining kinds are reduced to
      // id and type.
      out.push_back({{"id", t->transcoder_id()}, {"type", t->transcoder_type()},
                     {"settings", patterned->transcoder_settings()}});
    } else {
      out.push_back({{"id", t->transcoder_id()}, {"type", t->transcoder_type()}});
    }
  }
  return out;
}

// The keys must match those read in settings_from_json, because a key missing there silently falls
// back to its default. Ignore patterns travel as their source entries and are compiled again on
// the other side, and an unset binary path is written as null.
json settings_to_json(const MediaInfoExtractorSettings& s, const json& transcode_ignore, const json& scan_ignore) {
  return {{"max_allowed_jobs", s.max_allowed_jobs},
          {"mount_point", s.mount_point},
          {"local_storage_id", s.local_storage_id},
          {"allow_access_outside_scan_directories", s.allow_access_outside_scan_directories},
          {"scan_directories", s.scan_directories},
          {"transcode_ignore_patterns", transcode_ignore},
          {"scan_ignore_patterns", scan_ignore},
          {"storage_transcoders", candidate_records(s.storage_transcoders)},
          {"local_proxy_transcoding", s.local_proxy_transcoding},
          {"no_data_read_during_scan", s.no_data_read_during_scan},
          {"additional_metadata_extraction", s.additional_metadata_extraction},
          {"image_extensions_override", s.overrides.image},
          {"video_extensions_override", s.overrides.video},
          {"audio_extensions_override", s.overrides.audio},
          {"redline_binary", s.redline_binary ? json(*s.redline_binary) : json(nullptr)},
          {"editready_binary", s.editready_binary ? json(*s.editready_binary) : json(nullptr)},
          {"extract_mediainfo_timeout", s.extract_mediainfo_timeout}};
}

// Entries that are not strings are skipped. If nothing is left, the result is a null pointer
// rather than an empty pattern set, so users of the settings must be ready for null.
std::shared_ptr<const agent::IgnorePatterns> compile_entries(const json& entries) {
  std::vector<std::string> list;
  if (entries.is_array())
    for (const auto& e : entries)
      if (e.is_string()) list.push_back(e.get<std::string>());
  if (list.empty()) return nullptr;
  return std::make_shared<const agent::IgnorePatterns>(agent::compile_ignore_patterns(list));
}

// Rebuilds in the child what settings_to_json wrote in the parent. Missing keys take the defaults
// given here, but a key present with an unfitting type makes the JSON library throw. Every storage
// transcoder comes back as a PendingTranscoder around its record, whatever class it had in the
// parent.
MediaInfoExtractorSettings settings_from_json(const json& j) {
  MediaInfoExtractorSettings s;
  s.max_allowed_jobs = j.value("max_allowed_jobs", 1);
  s.mount_point = j.value("mount_point", "");
  s.local_storage_id = j.value("local_storage_id", "");
  s.allow_access_outside_scan_directories = j.value("allow_access_outside_scan_directories", false);
  s.scan_directories = j.value("scan_directories", std::vector<std::string>{});
  s.transcode_ignore_patterns = compile_entries(j.value("transcode_ignore_patterns", json::array()));
  s.scan_ignore_patterns = compile_entries(j.value("scan_ignore_patterns", json::array()));
  for (const auto& r : j.value("storage_transcoders", json::array()))
    s.storage_transcoders.push_back(std::make_shared<agent::PendingTranscoder>(utils::text_field(r, "type"), r));
  s.local_proxy_transcoding = j.value("local_proxy_transcoding", true);
  s.no_data_read_during_scan = j.value("no_data_read_during_scan", false);
  s.additional_metadata_extraction = j.value("additional_metadata_extraction", false);
  s.overrides.image = j.value("image_extensions_override", std::vector<std::string>{});
  s.overrides.video = j.value("video_extensions_override", std::vector<std::string>{});
  s.overrides.audio = j.value("audio_extensions_override", std::vector<std::string>{});
  // The parent writes null for an unset path, and reading that as a string would throw, hence the
  // type test before the assignment.
  if (j.contains("redline_binary") && j["redline_binary"].is_string()) s.redline_binary = j["redline_binary"];
  if (j.contains("editready_binary") && j["editready_binary"].is_string()) s.editready_binary = j["editready_binary"];
  s.extract_mediainfo_timeout = j.value("extract_mediainfo_timeout", 60.0);
  return s;
}

// Runs in the new process, which has to build its state from the start record alone. The order
// matters: the databases must be open before the job row is loaded, and both the client and the
// extractor must exist before the job is executed. The required keys are read with at(), so a
// start record without one of them throws.
int child_entry(const json& start) {
  install_metadata_stage_seams();
  Config config = Config::from_json(start.at("config"));
  std::map<std::string, std::string> locations;
  for (const auto& [name, where] : start.at("databases").items())
    if (where.is_string()) locations[name] = where.get<std::string>();
  Transcoder::init_databases(locations, config.sqlite_journal_mode);
  std::string url = config.tarnel_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  TarnelAPI api(config.app_id, url, config.auth_token);
  // The child calls execute_wrapper directly and not run, so it handles this one row and starts no
  // further children.
  MediaInfoExtractor extractor(std::make_shared<const Config>(config), settings_from_json(start.at("settings")));
  auto job = db.get_by_id<TranscodingJobModel>(start.at("job_row_id").get<int64_t>());
  // The row can be deleted between the parent's save and this lookup. That counts as a normal end,
  // so the exit code is still 0.
  if (!job) {
    extract_metadata_log().warning("Metadata stage row {} is gone", start.at("job_row_id").get<int64_t>());
    return 0;
  }
  extractor.execute_wrapper(api, *job);
  return 0;
}

const bool child_registered = utils::register_child_entry(CHILD_ENTRY, child_entry);

// The children this process started, for reaping.
std::vector<std::shared_ptr<utils::CustomProcess>>& own_children() {
  // Shared by run, which adds and prunes entries, and wait_children, which empties the list. As a
  // function-local static it is created on first use, whatever the order in which other static
  // objects are set up.
  static std::vector<std::shared_ptr<utils::CustomProcess>> children;
  return children;
}

}  // namespace

// Used in the child and also inside run when there is no configuration. The started status is set
// before the work begins, and the work is handed over as a callback so that update_job_on_crash
// surrounds it.
void MediaInfoExtractor::execute_wrapper(TarnelAPI& tarnel_api, TranscodingJobModel& job) {
  extract_metadata_log().info("Begin transcode job for file \"{}\"", join_relative_path(job.directory_path, job.filename));
  update_process_status(job, PROCESS_STATUS_STARTED);
  update_job_on_crash(tarnel_api, job, settings_.mount_point, [&] { execute(tarnel_api, job); });
}

void MediaInfoExtractor::run(TarnelAPI& tarnel_api, const StartCallback&, int log_queue_fd,
                             const QueryFilters& query_filters) {
  (void)child_registered;
  utils::refresh_live_sub_processes_handlers();
  auto& children = own_children();
  // Ended children are dropped at the start of each pass, which keeps the list from growing with
  // every job the worker has ever started.
  std::erase_if(children, [](const std::shared_ptr<utils::CustomProcess>& c) { return !c->is_alive(); });
  get_queued_transcoder_jobs(
      tarnel_api, transcoder_id(),
      [&](TranscodingJobModel& row) {
        // The row is saved as started before the child exists, since the child loads it by id from
        // the database and must find this state there.
        row.job_status = constants::TRANSCODING_STATUS_STARTED;
        row.modified_at = utc_now();
        db.atomic_save(row);
        if (!config_) {
          // No configuration to hand to a child: the stage runs here.
          execute_wrapper(tarnel_api, row);
          return;
        }
        json locations = json::object();
        // A database without a location is left out of the record, so the child does not receive
        // an entry for it.
        for (auto& record : tsg::databases)
          if (auto where = record.db().location()) locations[record.name()] = *where;
        json start = {{"config", config_->to_json()},
                      {"databases", locations},
                      {"settings", settings_to_json(settings_, transcode_ignore_entries_, scan_ignore_entries_)},
                      {"job_row_id", row.id}};
        std::string name = std::string(MEDIAINFO_WORKER_NAME) + "_" + tarnel::id_text(row.tarnel_job_id);
        try {
          auto process = utils::CustomProcess::create(CHILD_ENTRY, std::move(start), name);
          process->set_daemon(true);
          // A negative descriptor means that there is no log queue to inherit. The descriptor has
          // to be given before start, as the process is launched there.
          if (log_queue_fd >= 0) process->inherit_fd("log_queue_fd", log_queue_fd);
          process->start();
          // Only a child that really started gets here, because a failed start jumps to the
          // handler below. The process is then held both by the list of children and by the
          // monitoring, which needs the pid that start provides.
          children.push_back(process);
          add_process_for_monitoring(row, process->pid(), process);
        } catch (const utils::ProcessStartError& e) {
          // A row left "Started" without a child would hold a slot.
          extract_metadata_log().error("{}:Failed to start the metadata stage: {}", row.str(), e.what());
          row.job_status = constants::TRANSCODING_STATUS_QUEUED;
          db.atomic_save(row);
        }
      },
      std::nullopt, query_filters);
}

// The time-out is passed to each child in turn and is not shared out between them, so the total
// wait can grow with the number of children. The list is cleared afterwards, and a second call
// finds nothing to do.
void MediaInfoExtractor::wait_children(double timeout_seconds) {
  for (auto& child : own_children()) child->join_or_stop(timeout_seconds, 5);
  own_children().clear();
}

namespace {

// Gives null both when the agent has no extractor and when the slot holds another kind of object,
// so callers need only one test.
MediaInfoExtractor* extractor_of(agent::Agent& agent) {
  return dynamic_cast<MediaInfoExtractor*>(agent.mediainfo_extractor.get());
}

// Copies the agent's and the configuration's values as they are at this moment, so later changes
// to those fields do not reach the extractor. The storage transcoders are the ones already built
// in the context, which means they have to be built before this stage.
agent::TranscoderPtr build_extractor(const agent::TranscoderContext& ctx) {
  agent::Agent& a = ctx.agent;
  const Config& c = ctx.config;
  MediaInfoExtractorSettings s;
  // At least one job is allowed: a limit of 0 becomes 1, while 4 stays 4.
  s.max_allowed_jobs = std::max(1, ctx.max_allowed_jobs);
  s.mount_point = a.mount_point;
  s.local_storage_id = a.local_storage_id;
  s.allow_access_outside_scan_directories = a.allow_access_outside_scan_directories;
  s.scan_directories = a.all_scan_directories;
  s.transcode_ignore_patterns = agent::patterns_of(a.transcode_ignore_patterns.compiled, a.transcode_ignore_patterns.entries);
  s.scan_ignore_patterns = agent::patterns_of(a.scan_ignore_patterns.compiled, a.scan_ignore_patterns.entries);
  s.storage_transcoders = ctx.built;
  s.local_proxy_transcoding = a.local_proxy_transcoding;
  s.ffmpeg_enabled = a.ffmpeg_enabled;
  s.magick_montage_enabled = a.magick_montage_enabled;
  s.magick_convert_enabled = a.magick_convert_enabled;
  s.pdftoppm_enabled = a.pdftoppm_enabled;
  s.no_data_read_during_scan = c.no_data_read_during_scan;
  s.additional_metadata_extraction = c.additional_metadata_extraction;
  s.overrides = {c.image_extensions_override, c.video_extensions_override, c.audio_extensions_override};
  s.redline_binary = c.redline_binary;
  s.editready_binary = c.editready_binary;
  s.extract_mediainfo_timeout = static_cast<double>(c.extract_mediainfo_timeout);
  auto extractor = std::make_shared<MediaInfoExtractor>(std::make_shared<const Config>(c), std::move(s));
  // The raw entries are kept beside the compiled patterns because run sends them to the child as
  // JSON.
  extractor->set_ignore_entries(a.transcode_ignore_patterns.entries, a.scan_ignore_patterns.entries);
  return extractor;
}

}  // namespace

// Called in the agent process before the agent is built and again in each child. Repeating the
// seam assignments does no harm, as they set the same functions.
void install_metadata_stage_seams() {
  agent::register_transcoder_type(agent::TRANSCODER_KIND_MEDIAINFO, build_extractor);
  agent::file_monitor_seams().queue_mediainfo_extraction = [](agent::FileMonitorAgent& monitor, FileModel& file,
                                                                int64_t priority) {
    agent::Agent& a = monitor;
    // The extractor is looked up at each call and not captured, because the seam is installed
    // before an agent exists. A missing extractor or client is raised as an AgentException instead
    // of being dereferenced.
    auto* extractor = extractor_of(a);
    if (!extractor) throw agent::AgentException("the metadata stage is not built");
    if (!a.API) throw agent::AgentException("no cloud client");
    extractor->queue_mediainfo_extraction(*a.API, file, std::nullopt, priority);
  };
  agent::helper_seams().queue_transcoding = [](agent::Agent& a, FileModel& file, const json& media_info,
                                               const std::optional<std::string>& job_id, int priority,
                                               bool requested_from_tarnel) {
    auto* extractor = extractor_of(a);
    if (!extractor) throw agent::AgentException("the metadata stage is not built");
    if (!a.API) throw agent::AgentException("no cloud client");
    extractor->queue_transcoding(*a.API, file, job_id, priority, requested_from_tarnel, media_info);
  };
  // Set only when empty, so a function installed earlier stays in force.
  if (!transcoder_seams().drop_mediainfo_cache)
    transcoder_seams().drop_mediainfo_cache = [](const std::string& path) { utils::delete_files_media_info_cache(path); };
}

}  // namespace tsg::transcoding
