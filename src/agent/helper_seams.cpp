// The helper seams that modules built since the helpers fill: the progress
// journal, the cloud-object helpers and the record helpers.
#include "agent/agent.h"
#include "agent/helpers.h"
#include "agent/records.h"
#include "exceptions.h"
#include "models.h"
#include "tarnel/asset.h"
#include "tarnel/file.h"
#include "tarnel_api.h"
#include "utils/progress_recorder.h"

namespace tsg::agent {

namespace {
// Turns an unset client into an AgentException instead of a null dereference. It runs when a seam
// is called, not at installation, so the agent may receive its client later.
TarnelAPI& cloud_of(Agent& agent) {
  if (!agent.API) throw AgentException("cloud client not set");
  return *agent.API;
}
}  // namespace

// Call this before anything uses these seams. Calling it again just assigns the same handlers once
// more.
void install_journal_and_cloud_helper_seams() {
  auto& seams = helper_seams();
  // The recorder is built for each call, so the handler keeps no recorder object between calls.
  seams.is_faulty_file = [](const FileModel& file) { return utils::FileProgressRecorder("").is_faulty_file(file); };
  seams.file_reached_retry_limit = [](const FileModel& file, const std::string& record_type) {
    utils::FileProgressRecorder(record_type).file_reached_retry_limit(file);
  };
  seams.delete_file_records = [](const std::string& directory_path, const std::string& filename) {
    utils::FileProgressRecorder("").delete_file_records(directory_path, filename);
  };
  seams.apply_required_acls_to_object = [](Agent& agent, const std::string& object_type, const std::string& object_id,
                                           const std::vector<std::string>& permissions,
                                           const nlohmann::json& log_context) {
    // The template and group ids are read from the agent at each call, so later changes to them
    // take effect.
    tarnel::apply_required_acls_to_object(cloud_of(agent), agent.acl_template_id, agent.access_group_id, object_type,
                                          object_id, nlohmann::json(permissions), log_context);
  };
  seams.get_local_storage_file = [](Agent& agent, const FileModel& file) -> nlohmann::json {
    // A file without a cloud record comes back as JSON null, which callers must test for.
    return tarnel::get_local_storage_file(cloud_of(agent), file, agent.local_storage_id).value_or(nullptr);
  };
  seams.belongs_to_scan_directory_path = [](Agent& agent, const FileModel& file) {
    return belongs_to_scan_directory_path(agent, file);
  };
  seams.remove_file_from_ingestion_queue = [](Agent& agent, FileModel& file, const std::string& error_message) {
    // The third argument is fixed to false; callers of the seam can't choose it.
    remove_file_from_ingestion_queue(agent, file, false, error_message);
  };
}

}  // namespace tsg::agent
