/*
 * Runs one transcoding job in a child process and holds both ends of the handover. The parent
 * calls start_child_job, which packs the transcoder type, its arguments and the job row into one
 * JSON object and starts the process. In the child, child_job_entry reads the same keys, finds the
 * factory registered for the type, rebuilds the transcoder and runs execute_wrapper. The factory
 * map is per process, so the type must be registered in the child before the entry runs.
 */
#include "transcoding/child_job.h"

#include "core/logging/logging.h"
#include "transcoding/transcoder.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"

#include <map>
#include <mutex>

namespace tsg::transcoding {

using nlohmann::json;

namespace {

// Function-local statics are built on first use, so a registration made during static
// initialisation elsewhere finds the mutex and map ready.
std::mutex& factories_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, SimpleTranscoderFactory>& factories() {
  static std::map<std::string, SimpleTranscoderFactory> map;
  return map;
}

// The child side: rebuild the transcoder and run the job frame.
int child_job_entry(const json& start_data) {
  const std::string type = start_data.value("transcoder_type", "");
  auto factory = find_simple_transcoder_child(type);
  // An unregistered type and a factory that returns null both end with 2, before the job row is
  // read.
  if (!factory) {
    transcode_log().error("{}:no transcoder of this type in this program", type);
    return 2;
  }
  auto args = SimpleTranscoderArgs::from_json(start_data.value("transcoder_args", json::object()));
  auto transcoder = (*factory)(args);
  if (!transcoder) return 2;
  if (start_data.contains("db_locations") && start_data["db_locations"].is_object())
    for (const auto& [name, location] : start_data["db_locations"].items())
      if (location.is_string()) transcoder->db_locations[name] = location.get<std::string>();
  TranscodingJobModel job = job_from_json(start_data.value("job", json::object()));
  return transcoder->execute_wrapper(job, start_data.value("media_info", json()), start_data.value("job_steps", json()));
}

// Initialising this constant registers the entry as a side effect, under the name that
// start_child_job passes to create().
const bool g_registered = utils::register_child_entry(CHILD_JOB_ENTRY, child_job_entry);
}  // namespace

bool register_simple_transcoder_child(const std::string& type, SimpleTranscoderFactory factory) {
  (void)g_registered;
  std::lock_guard<std::mutex> lock(factories_mutex());
  // Registering a type again replaces its earlier factory.
  factories()[type] = std::move(factory);
  return true;
}

std::optional<SimpleTranscoderFactory> find_simple_transcoder_child(const std::string& type) {
  std::lock_guard<std::mutex> lock(factories_mutex());
  auto it = factories().find(type);
  if (it == factories().end()) return std::nullopt;
  // The factory is copied out under the lock, so the caller can run it after the lock is released.
  return it->second;
}

json job_to_json(const TranscodingJobModel& job) { return row_to_json(job); }

TranscodingJobModel job_from_json(const json& data) {
  TranscodingJobModel job;
  update_model_fields(job, data, {"id"});
  // The id is kept out of the general field copy and set by hand, with 0 when the data has none.
  // remember_values follows so that it sees the complete row.
  job.id = data.value("id", int64_t{0});
  remember_values(job);
  return job;
}

std::shared_ptr<utils::CustomProcess> start_child_job(const ChildJobStart& start, const TranscodingJobModel& job) {
  json data = {{"transcoder_type", start.transcoder_type},
               {"transcoder_args", start.transcoder_args},
               {"db_locations", start.db_locations},
               {"media_info", start.media_info},
               {"job_steps", start.job_steps},
               {"job", job_to_json(job)}};
  auto process = utils::CustomProcess::create(CHILD_JOB_ENTRY, std::move(data), start.process_name);
  // Daemon mode, the process group and the inherited descriptor are all set before start().
  process->set_daemon(true);
  process->set_own_process_group(true);  // what the job starts ends with it
  if (start.log_queue_fd >= 0) process->inherit_fd("log_queue_fd", start.log_queue_fd);
  process->start();
  return process;
}

}  // namespace tsg::transcoding
