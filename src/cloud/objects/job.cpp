#include "cloud/objects/job.h"

#include <algorithm>
#include <set>

#include "core/constants.h"
#include "core/json_fields.h"
#include "db/database.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"

namespace tsg::tarnel {

namespace {

using nlohmann::json;

bool status_in(const json& job, const std::vector<std::string>& statuses) {
  if (!job.is_object()) return false;
  auto it = job.find("status");
  if (it == job.end() || !it->is_string()) return false;
  return std::find(statuses.begin(), statuses.end(), it->get<std::string>()) != statuses.end();
}

json with_status(const std::string& status, const json& fields) {
  json body = json::object();
  body["status"] = status;
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  return body;
}

// The common shape of the setters: 404 is a warning, every other failure an
// error with `label` ("FINISHED", ...).
void log_setter_failure(const APIException& e, const std::string& job_id, const std::string& label) {
  if (status_of(e) == 404) {
    app_log().warning("Job<{}> does not exist!", job_id);
  } else {
    app_log().error("{}:Failed to update job to {}: {}", job_id, label, e.what());
  }
}

}  // namespace

bool update_tarnel_job_to_finished(TarnelAPI& api, const std::string& job_id, const std::string& status,
                                   const json& fields) {
  try {
    json job = api.get_tarnel_job(job_id, {404});
    if (status_in(job, {constants::TARNEL_JOB_STATUS_ABORTED, constants::TARNEL_JOB_STATUS_ABORT_PENDING,
                        constants::TARNEL_JOB_STATUS_FINISHED, constants::TARNEL_JOB_STATUS_FINISHED_WITH_WARNING,
                        constants::TARNEL_JOB_STATUS_FAILED, constants::TARNEL_JOB_STATUS_SKIPPED}))
      return false;
    api.update_tarnel_job(job_id, with_status(status, fields));
    return true;
  } catch (const APIException& e) {
    log_setter_failure(e, job_id, "FINISHED");
    return false;
  }
}

void update_tarnel_job_to_skipped(TarnelAPI& api, const std::string& job_id, const json& fields) {
  try {
    json job = api.get_tarnel_job(job_id, {404});
    if (status_in(job, {constants::TARNEL_JOB_STATUS_ABORTED, constants::TARNEL_JOB_STATUS_ABORT_PENDING,
                        constants::TARNEL_JOB_STATUS_FINISHED, constants::TARNEL_JOB_STATUS_SKIPPED,
                        constants::TARNEL_JOB_STATUS_FAILED}))
      return;
    api.update_tarnel_job(job_id, with_status(constants::TARNEL_JOB_STATUS_SKIPPED, fields));
  } catch (const APIException& e) {
    log_setter_failure(e, job_id, "SKIPPED");
  }
}

void update_job_to_failed(TarnelAPI& api, const std::string& job_id, const std::string& error_message) {
  try {
    api.update_tarnel_job(job_id, {{"status", constants::TARNEL_JOB_STATUS_FAILED}, {"error_message", error_message}});
  } catch (const APIException& e) {
    log_setter_failure(e, job_id, "FAILED");
  }
}

void update_ongoing_job_to_failed(TarnelAPI& api, const std::string& job_id, const std::string& error_message) {
  json job;
  try {
    job = api.get_tarnel_job(job_id);
  } catch (const APIException& e) {
    app_log().error("Failed to request a job<{}>", job_id);
    return;
  }
  if (!status_in(job, {constants::TARNEL_JOB_STATUS_READY, constants::TARNEL_JOB_STATUS_STARTED,
                       constants::TARNEL_JOB_STATUS_WAITING}))
    return;
  try {
    api.update_tarnel_job(job_id, {{"status", constants::TARNEL_JOB_STATUS_FAILED}, {"error_message", error_message}});
  } catch (const APIException& e) {
    app_log().error("Failed to request job<{}> update", job_id);
  }
}

void update_waiting_job_to_aborted(TarnelAPI& api, const std::string& job_id, const std::string& error_message) {
  try {
    json job = api.get_tarnel_job(job_id, {404});
    if (!status_in(job, {constants::TARNEL_JOB_STATUS_WAITING})) return;
    api.update_tarnel_job(job_id, {{"status", constants::TARNEL_JOB_STATUS_ABORTED}, {"error_message", error_message}});
  } catch (const APIException& e) {
    log_setter_failure(e, job_id, "ABORTED");
  }
}

void update_job_to_aborted(TarnelAPI& api, const std::string& job_id, const std::string& error_message) {
  try {
    api.update_tarnel_job(job_id, {{"status", constants::TARNEL_JOB_STATUS_ABORTED}, {"error_message", error_message}});
  } catch (const APIException& e) {
    log_setter_failure(e, job_id, "ABORTED");
  }
}

void update_job(TarnelAPI& api, const std::string& job_id, const json& fields) {
  if (job_id.empty()) return;
  try {
    api.update_tarnel_job(job_id, fields);
  } catch (const APIException& e) {
    if (status_of(e) != 404) throw;
  }
}

std::optional<std::string> get_job_parent_id(TarnelAPI& api, const std::string& job_id) {
  if (job_id.empty()) return std::nullopt;
  try {
    json job = api.get_tarnel_job(job_id);
    if (job.is_object() && job.contains("parent_id") && job["parent_id"].is_string() &&
        !job["parent_id"].get<std::string>().empty())
      return job["parent_id"].get<std::string>();
    return std::nullopt;
  } catch (const std::exception& e) {
    app_log().error("{}:Failed to job parent: {}", job_id, e.what());
    return std::nullopt;
  }
}

bool job_already_completed(TarnelAPI& api, const std::string& job_id) {
  json job;
  try {
    job = api.get_tarnel_job(job_id, {404});
  } catch (const APIException& e) {
    if (status_of(e) == 404) {
      app_log().warning("{}:Job not found! Cancel job.", job_id);
      return true;
    }
    app_log().error("Failed to request a job<{}>", job_id);
    throw;
  }
  if (status_in(job, constants::TARNEL_JOB_COMPLETED_STATUSES)) {
    app_log().info("{}:Job already completed. Cancel job: {}", job_id, utils::string_field(job, "status"));
    return true;
  }
  return false;
}

std::map<std::string, json> get_completed_jobs(TarnelAPI& api, const std::vector<std::string>& job_ids) {
  constexpr size_t CHUNK = 50;
  std::map<std::string, json> indexed;
  for (size_t start = 0; start < job_ids.size(); start += CHUNK) {
    std::string ids;
    for (size_t i = start; i < std::min(job_ids.size(), start + CHUNK); ++i) {
      if (!ids.empty()) ids += ",";
      ids += job_ids[i];
    }
    json page = api.get_tarnel_jobs({}, false, {{"ids", ids}, {"per_page", CHUNK}});
    if (!page.is_object() || !page.contains("objects") || !page["objects"].is_array()) continue;
    for (const auto& job : page["objects"])
      if (job.is_object() && job.contains("id") && job["id"].is_string()) indexed[job["id"].get<std::string>()] = job;
  }

  // The list answers ids in the service's form; a requested id matches its
  // record whatever the case or dashes.
  auto find_indexed = [&](const std::string& id) -> const json* {
    auto it = indexed.find(id);
    if (it != indexed.end()) return &it->second;
    for (const auto& [key, job] : indexed)
      if (same_id(key, id)) return &job;
    return nullptr;
  };

  std::map<std::string, json> completed;
  for (const auto& id : job_ids) {
    if (completed.count(id)) continue;
    const json* job = find_indexed(id);
    json alone;
    if (!job) {
      try {
        alone = api.get_tarnel_job(id, {404});
        job = &alone;
      } catch (const APIException& e) {
        if (status_of(e) == 404) {
          app_log().info("{}:Job not found!", id);
          completed[id] = json::object();
        } else {
          app_log().error("Failed to request job<{}>: {}", id, e.what());
        }
        continue;
      }
    }
    if (status_in(*job, constants::TARNEL_JOB_COMPLETED_STATUSES)) completed[id] = *job;
  }
  return completed;
}

bool transcode_job_already_handled(TarnelAPI& api, const std::string& job_id, const std::string& asset_id,
                                   const std::string& version_id, const std::string& filename) {
  if (!job_id.empty()) {
    json job;
    try {
      job = api.get_tarnel_job(job_id, {404});
    } catch (const APIException& e) {
      if (status_of(e) == 404) {
        app_log().warning("{}:Transcode job not found! Cancel transcode.", job_id);
        return true;
      }
      app_log().error("Failed to request a job<{}>", job_id);
      throw;
    }
    const std::string status = utils::string_field(job, "status");
    if (status == constants::TARNEL_JOB_STATUS_ABORT_PENDING) {
      app_log().info("{}:Transcode job aborted: {}", job_id, status);
      update_job_to_aborted(api, job_id, "Aborted");
      return true;
    }
    if (status == constants::TARNEL_JOB_STATUS_FINISHED || status == constants::TARNEL_JOB_STATUS_SKIPPED) {
      app_log().warning("{}:Transcode job already finished: {}", job_id, status);
      return true;
    }
    if (status == constants::TARNEL_JOB_STATUS_ABORTED) {
      app_log().warning("{}:Transcode job was aborted: {}", job_id, status);
      return true;
    }
    return false;
  }
  if (!file_transcode_required(api, asset_id, version_id, filename)) {
    app_log().warning("{}:Found existing CLOSED proxy! Cancel transcode", filename);
    return true;
  }
  return false;
}

void clean_previous_transcode_job(TarnelAPI& api, const FileModel& missing_file) {
  if (!missing_file.asset_id || missing_file.asset_id->empty()) return;
  auto local_job = db.select_first<TranscodingJobModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?",
                                                        missing_file.directory_path, missing_file.filename);
  if (local_job) return;
  const std::string asset_id = missing_file.asset_id->str();
  try {
    json page = api.get_tarnel_jobs({}, false,
                                    {{"type", "TRANSCODE"},
                                     {"status", constants::TARNEL_JOB_STATUS_WAITING},
                                     {"object_id", asset_id}});
    if (!page.is_object() || !page.contains("objects") || !page["objects"].is_array()) {
      app_log().warning("Could not find job in response: {} ", page.dump());
      return;
    }
    for (const auto& job : page["objects"]) {
      if (!job.is_object() || !job.contains("id") || !job["id"].is_string()) continue;
      const std::string id = job["id"].get<std::string>();
      api.update_tarnel_job(id, {{"status", constants::TARNEL_JOB_STATUS_SKIPPED}});
      app_log().info("Updated job {} for {} to {}", id, missing_file.full_path(), constants::TARNEL_JOB_STATUS_SKIPPED);
    }
  } catch (const APIException& e) {
    app_log().warning("Could not update remote jobs: {}", e.what());
  }
}

}  // namespace tsg::tarnel
