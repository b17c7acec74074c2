// The `ingest_upload` agent actions of the file monitor: a user's request
// from the cloud to upload an original again.
#include "agents/file_monitor/transfers.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/helpers.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/auto_uploads.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/common.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/json_fields.h"

#include <map>
#include <variant>

namespace tsg::agent {

namespace {

using json = nlohmann::json;

// The request of one action, checked.
struct IngestUploadRequest {
  std::string filename;
  std::string directory_path;
  Uuid asset_id;
  Uuid original_file_id;
  Uuid original_file_set_id;
  Uuid destination_storage_id;
  std::string destination_storage_name;
  std::string destination_storage_method;
};

// The request, or the name of the first key that is missing or bad.
std::variant<IngestUploadRequest, std::string> ingest_upload_request(const json& payload) {
  if (!payload.is_object()) return std::string("payload");
  IngestUploadRequest r;
  auto text = [&](const char* key, std::string& out, bool allow_empty) -> bool {
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return allow_empty || !out.empty();
  };
  auto id = [&](const char* key, Uuid& out) -> bool {
    std::string value;
    if (!text(key, value, false)) return false;
    auto parsed = Uuid::parse(value);
    if (!parsed) return false;
    out = *parsed;
    return true;
  };
  if (!text("filename", r.filename, false)) return std::string("filename");
  if (!text("directory_path", r.directory_path, true)) return std::string("directory_path");
  if (!id("asset_id", r.asset_id)) return std::string("asset_id");
  if (!id("original_file_id", r.original_file_id)) return std::string("original_file_id");
  if (!id("original_file_set_id", r.original_file_set_id)) return std::string("original_file_set_id");
  if (!id("destination_storage_id", r.destination_storage_id)) return std::string("destination_storage_id");
  if (!text("destination_storage_name", r.destination_storage_name, true)) return std::string("destination_storage_name");
  if (!text("destination_storage_method", r.destination_storage_method, true))
    return std::string("destination_storage_method");
  return r;
}

// The file that a refused request's job describes.
FileModel ingest_upload_job_file(const IngestUploadRequest& r) {
  FileModel f;
  f.file_type = FILE_TYPE_FILE;
  f.filename = r.filename;
  f.directory_path = r.directory_path;
  f.asset_id = r.asset_id;
  f.local_file_id = r.original_file_id;
  f.local_file_set_id = r.original_file_set_id;
  return f;
}

class IngestUploadPass {
 public:
  explicit IngestUploadPass(FileMonitorAgent& agent) : agent_(agent), api_(api_of(agent)) {}

  void handle(const IngestUploadRequest& r) {
    const std::string asset = r.asset_id.str();
    const std::string file_id = r.original_file_id.str();
    const std::string own_remote = own_remote_storage_id();
    if (!tarnel::same_id(own_remote, r.destination_storage_id))
      agent_file_monitor_log().warning("{}:{}:Destination storage does not match current remote storage", asset,
                                       file_id);
    const json destination = destination_storage(r);
    const json named = {{"id", r.destination_storage_id.str()},
                        {"name", r.destination_storage_name},
                        {"method", r.destination_storage_method}};
    auto refuse = [&](const std::string& status, const std::string& reason) {
      create_file_transfer_job(agent_, ingest_upload_job_file(r), named, status, TRANSFER_JOB_DEFAULT_PRIORITY,
                               {{"error_message", reason}});
    };

    auto file = db_files.select_first<FileModel>(
        "WHERE \"file_type\" = ? AND \"filename\" = ? AND \"directory_path\" = ? AND \"asset_id\" = ? AND "
        "\"local_file_id\" = ? AND \"local_file_set_id\" = ?",
        std::string(FILE_TYPE_FILE), r.filename, r.directory_path, r.asset_id.hex(), r.original_file_id.hex(),
        r.original_file_set_id.hex());
    if (!file) {
      agent_file_monitor_log().warning("{}:{}:Local file record at required location is missing", asset, file_id);
      refuse(constants::TARNEL_JOB_STATUS_SKIPPED, "Original file is missing");
      return;
    }
    if (destination.is_null()) {
      refuse(constants::TARNEL_JOB_STATUS_SKIPPED, "Destination storage not found");
      return;
    }
    const std::string absolute = get_mount_absolute_path(agent_, file->directory_path, file->filename);
    if (!can_access_file_path_for_upload(agent_, absolute, asset, file_id)) {
      refuse(constants::TARNEL_JOB_STATUS_SKIPPED, "Original file located outside scanner scope");
      return;
    }
    try {
      utils::get_file_stats(absolute);
    } catch (const SkipFileError& e) {
      agent_file_monitor_log().warning("{}:{}:Skip ingest upload request: {}", asset, file_id, e.what());
      refuse(constants::TARNEL_JOB_STATUS_FAILED, "Original file not found");
      return;
    }
    const std::string path = file->full_path();
    agent_file_monitor_log().info("{}:{}:{}:Create transfer based on restart job request from tarnel", asset, file_id,
                                  path);
    if (file->skip_upload) {
      agent_file_monitor_log().info("{}:{}:{}:Ingest upload requested by user", asset, file_id, path);
      file->skip_upload = false;
      db_files.atomic_save(*file);
    }
    if (transfers::file_upload_exists(*file)) {
      agent_file_monitor_log().info("File transfer already created \"{}\". Reset delay.", path);
      transfers::update_file_upload(*file, {{"delay_time", format_datetime(agent_.now())}});
      return;
    }
    create_file_transfer(agent_, *file, INGEST_UPLOAD_PRIORITY);
  }

 private:
  std::string own_remote_storage_id() {
    if (!own_remote_) {
      if (agent_.remote_storage_id && !agent_.remote_storage_id->empty()) {
        own_remote_ = *agent_.remote_storage_id;
      } else {
        try {
          own_remote_ = utils::any_text_field(fetch_remote_files_storage(agent_), "id");
        } catch (const APIException& e) {
          if (tarnel::status_of(e) != 404) throw;
          own_remote_ = "";
        }
      }
    }
    return *own_remote_;
  }

  // The destination's record, read once per pass; null when it is gone.
  json destination_storage(const IngestUploadRequest& r) {
    const std::string id = r.destination_storage_id.str();
    auto it = destinations_.find(id);
    if (it != destinations_.end()) return it->second;
    json record;
    try {
      record = api_.get_storage(id);
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      agent_file_monitor_log().warning("{}:{}:Destination storage not found {}", r.asset_id.str(),
                                       r.original_file_id.str(), id);
      record = nullptr;
    }
    destinations_[id] = record;
    return record;
  }

  FileMonitorAgent& agent_;
  TarnelAPI& api_;
  std::optional<std::string> own_remote_;
  std::map<std::string, json> destinations_;
};

}  // namespace

void handle_agent_actions__ingest_uploads(FileMonitorAgent& agent, int limit) {
  const std::string type = constants::AGENT_ACTION_INGEST_UPLOAD;
  auto rows = db.select<AgentActionModel>("WHERE \"type\" = ? ORDER BY \"id\" LIMIT ?", type, limit);
  if (rows.empty()) return;
  IngestUploadPass pass(agent);
  for (const auto& row : rows) {
    agent_file_monitor_log().info("{}:Received parent request {}", type, row.payload.dump());
    auto request = ingest_upload_request(row.payload);
    try {
      if (auto* missing = std::get_if<std::string>(&request))
        agent_file_monitor_log().warning("{}:Action lacks important data {}: {}", type, *missing, row.payload.dump());
      else
        pass.handle(std::get<IngestUploadRequest>(request));
    } catch (...) {
      db.atomic_delete_instance(row);
      throw;
    }
    db.atomic_delete_instance(row);
  }
}

}  // namespace tsg::agent
