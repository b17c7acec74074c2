// The re-transcode intake of the transcode worker: the user requests of the
// storage's re-transcode queue in the cloud (with the elevated requests that
// a priority change stored), each file sent to the metadata stage again.
#include "agents/transcode/queue_agent.h"

#include "agents/records.h"
#include "agents/scanner/ignore_patterns.h"
#include "cloud/objects/common.h"
#include "cloud/objects/file.h"
#include "cloud/objects/file_version.h"
#include "cloud/objects/job.h"
#include "cloud/objects/storage.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "media/media_info.h"
#include "transcoding/metadata_stage.h"
#include "transcoding/selection.h"

#include <nlohmann/json.hpp>

#include <climits>
#include <set>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {

constexpr size_t JOB_ERROR_LIMIT = 1000;

// A key of the record that is present and not null.
bool present(const json& record, const char* key) {
  // The order of the tests matters: reading an absent key of a const json object with [] is
  // undefined, so contains() has to come before the null test.
  return record.is_object() && record.contains(key) && !record[key].is_null();
}

// Brings ids to one spelling, so an id written with dashes and the same id without them give one
// key. Text that does not parse as an id is returned unchanged.
std::string uuid_hex_of(const std::string& text) {
  auto id = Uuid::parse(text);
  return id ? id->hex() : text;
}

// The record's priority: a whole number, else the re-transcode queue's default.
int64_t record_priority(const json& record) {
  if (!present(record, "priority")) return c::TRANSCODER_PRIORITY_RE_TRANSCODE_QUEUE;
  // The field is read twice with opposite fallbacks to tell a real number from a fallback. A
  // priority of 7 gives 7 both times and is returned; a value that is no whole number gives
  // LLONG_MIN and then LLONG_MAX, so the two differ and the queue's default is used.
  const long long a = utils::integer_field(record, "priority", LLONG_MIN);
  const long long b = utils::integer_field(record, "priority", LLONG_MAX);
  if (a == b) return a;
  transcode_log().warning("{}:Re-transcode priority is not a whole number: {}", utils::text_field(record, "job_id"),
                          record["priority"].dump());
  return c::TRANSCODER_PRIORITY_RE_TRANSCODE_QUEUE;
}

void fail_job(TarnelAPI& api, const std::string& job_id, const std::string& text) {
  // Records may come without a cloud job, and then the log is the only place where the failure
  // shows.
  if (job_id.empty()) return;
  tarnel::update_job_to_failed(api, job_id, text.substr(0, JOB_ERROR_LIMIT));
}

}  // namespace

void TranscodeAgent::queue_re_transcode_job(FileModel& local_file, const std::optional<std::string>& tarnel_job_id,
                                            int64_t priority, bool requested_from_tarnel) {
  transcode_log().info("Queue transcoding job \"{}\"", local_file.full_path_from_storage_root());
  utils::delete_all_files_media_info_data(mount_point, local_file);
  try {
    // The inner try only adds the clean-up of local records for a 404. It rethrows in each case,
    // so the outer catch reports a missing cloud file on the job just like the other failures.
    try {
      tarnel::relink_file_if_not_found(api(), local_file, local_storage_id);
    } catch (const APIException& e) {
      if (tarnel::status_of(e) == 404)
        agent::delete_file_from_db(*this, local_file.directory_path, local_file.filename, false,
                                   std::string(e.what()));
      throw;
    }
    // The cast gives null when no stage is set and also when the stage is of another type. Both
    // become an error on the job instead of a null dereference.
    auto* extractor = dynamic_cast<MediaInfoExtractor*>(mediainfo_extractor.get());
    if (!extractor) throw agent::AgentException("the metadata stage is not built");
    // The stage reports failure as a returned text, not as an exception; throwing it here sends it
    // through the same log and job update as the rest.
    if (auto error = extractor->queue_mediainfo_extraction(api(), local_file, tarnel_job_id, priority,
                                                           requested_from_tarnel))
      throw agent::AgentException(*error);
  } catch (const std::exception& e) {
    transcode_log().error("Failed to queue re-transcode job <{}>.", tarnel_job_id.value_or("None"));
    if (tarnel_job_id) fail_job(api(), *tarnel_job_id, e.what());
  }
}

void TranscodeAgent::add_jobs_with_raised_priority(json& re_transcode_records) {
  const int64_t limit = config ? config->max_transcoding_jobs : 5;
  // Highest priority first and, among equals, the oldest first. The order also decides which of
  // two requests for one job survives below.
  auto requests = db.select<RequestTranscodeModel>("ORDER BY \"priority\" DESC, \"created_at\" ASC LIMIT ?", limit);
  // Both sets start with the ids of the cloud page, in hex form, because a request can clash with
  // the page by its record or by its job alone.
  std::set<std::string> record_ids, job_ids;
  for (const auto& r : re_transcode_records) {
    record_ids.insert(uuid_hex_of(utils::text_field(r, "id")));
    job_ids.insert(uuid_hex_of(utils::text_field(r, "job_id")));
  }
  for (auto& request : requests) {
    const std::string record_id = request.tarnel_queue_record_id.str();
    const std::string job_id = request.tarnel_job_id.str();
    if (record_ids.count(request.tarnel_queue_record_id.hex())) {
      transcode_log().info("{}:{}:Transcode record already added", record_id, job_id);
      db.atomic_delete_instance(request);
    } else if (job_ids.count(request.tarnel_job_id.hex())) {
      transcode_log().info("{}:{}:Transcode job already added", record_id, job_id);
      db.atomic_delete_instance(request);
    } else {
      json record = request.transcode_data.is_object() ? request.transcode_data : json::object();
      record["elevated"] = true;
      // An appended request enters the sets too, so a later row with the same record or job is
      // dropped. With priorities 9 and 5 for one job, the 9 comes first and is appended, and the
      // row with 5 is deleted.
      record_ids.insert(request.tarnel_queue_record_id.hex());
      job_ids.insert(request.tarnel_job_id.hex());
      // The row of an appended request is kept here; queue_re_transcode_file deletes it once its
      // record has been handled.
      re_transcode_records.push_back(std::move(record));
    }
  }
}

std::optional<FileModel> TranscodeAgent::get_re_transcode_file(const std::string& directory_path,
                                                               const std::string& filename,
                                                               const json& re_transcode_record) {
  // A row that exists is returned as it is; the record's values are used just for a file that has
  // no row yet.
  if (auto row = db_files.select_first<FileModel>(
          "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?", std::string(FILE_TYPE_FILE),
          directory_path, filename))
    return row;
  const json& r = re_transcode_record;
  // Only the presence of the keys is tested. A null checksum or null component_ids passes and
  // leaves that field of the new row at its default.
  if (!r.is_object() || !r.contains("checksum") || !r.contains("size") || !r.contains("component_ids"))
    return std::nullopt;
  const tarnel::FileVersion version = tarnel::parse_file_version(filename, asset_versions_suffix);
  FileModel row;
  row.name_root = version.name_root;
  row.file_extension = version.extension;
  row.version_number = version.version_number;
  row.file_type = FILE_TYPE_FILE;
  row.directory_path = directory_path;
  row.filename = filename;
  row.asset_id = Uuid::parse(utils::text_field(r, "asset_id"));
  row.version_id = Uuid::parse(utils::text_field(r, "version_id"));
  row.local_file_id = Uuid::parse(utils::text_field(r, "file_id"));
  if (present(r, "metadata")) row.metadata = r["metadata"];
  if (present(r, "checksum")) row.checksum = utils::any_text_field(r, "checksum");
  row.format_id = Uuid::parse(utils::text_field(r, "format_id"));
  row.local_file_set_id = Uuid::parse(utils::text_field(r, "file_set_id"));
  row.size = utils::integer_field(r, "size");
  const json& components = r["component_ids"];
  // The column holds text: a string is stored as given, while a list such as ["a","b"] is stored
  // as its JSON text.
  if (!components.is_null()) row.component_ids = components.is_string() ? components.get<std::string>() : components.dump();
  row.collection_id = Uuid::parse(utils::text_field(r, "collection_id"));
  // The new row starts as a finished file, neither growing nor rediscovered.
  row.growing = false;
  row.possibly_rediscovered = false;
  row.rediscovered_status.reset();
  db_files.atomic_save(row);
  transcode_log().info("File {} for asset {} added via re-transcode queue", row.full_path(),
                       row.asset_id ? row.asset_id->str() : "None");
  return row;
}

void TranscodeAgent::queue_re_transcode_file() {
  json records;
  try {
    records = tarnel::get_transcode_request_records(api(), local_storage_id);
  } catch (const APIException& e) {
    transcode_log().error("Failed to query tarnel transcode jobs. {}", e.what());
    return;
  }
  if (!records.is_array()) records = json::array();
  add_jobs_with_raised_priority(records);
  // Requested before the loop, so the request stands even if an interruption or a failed removal
  // ends this intake early.
  if (!records.empty()) repeat_jobs_request();

  AccessSettings access;
  access.mount_point = mount_point;
  access.allow_access_outside_scan_directories = allow_access_outside_scan_directories;
  access.scan_directories = all_scan_directories;
  // access receives a bare pointer to these patterns, so scan_ignore has to stay alive until the
  // loop ends.
  auto scan_ignore = agent::patterns_of(scan_ignore_patterns.compiled, scan_ignore_patterns.entries);
  access.scan_ignore_patterns = scan_ignore.get();

  for (const json& record : records) {
    // Tested between records, so a record that has been started is finished with its clean-up, and
    // the others keep their cloud entries.
    if (agent_interrupted()) return;
    const std::string record_id = utils::text_field(record, "id");
    const std::string job_id = utils::text_field(record, "job_id");
    const std::string file_id = utils::text_field(record, "file_id");
    const bool elevated = utils::bool_field(record, "elevated");
    const std::string directory_path = utils::text_field(record, "directory_path");
    const std::string filename = utils::text_field(record, "filename");
    const std::string relative = join_relative_path(directory_path, filename);
    // Holds the reason for turning the record down. The checks run from cheap to costly, and a
    // later one is skipped once a reason is set.
    std::optional<std::string> refusal;
    if (filename.empty()) {
      refusal = "Re-transcode record lacks the key \"filename\"";
    } else {
      // The record's path stays under the mount point before anything reads
      // or writes a row for it.
      try {
        // Called for its exception alone; the resulting path is not used. A directory such as
        // "../other" that leaves the mount point ends up as a refusal.
        utils::get_absolute_path(mount_point, {directory_path, filename});
      } catch (const utils::PathOutsideRootError&) {
        refusal = "File path located outside the mount point";
      }
    }
    if (!refusal) {
      auto [allowed, reason] = can_access_file_path_for_transcode(filename, directory_path, access, false);
      if (!allowed) refusal = reason.value_or("File path not accessible");
    }
    // None of the three outcomes leaves the loop here. A refused or unknown file goes on to the
    // removal below like a queued one, so a bad record does not come back on each later pass.
    if (refusal) {
      transcode_log().warning("Re-transcode failed. {}: \"{}\".", *refusal, relative);
      fail_job(api(), job_id, fmt::format("{} \"{}\".", *refusal, relative));
    } else if (auto file = get_re_transcode_file(directory_path, filename, record)) {
      queue_re_transcode_job(*file, job_id.empty() ? std::nullopt : std::optional<std::string>(job_id),
                             record_priority(record), true);
    } else {
      transcode_log().warning("Re-transcode failed. File not found \"{}\".", relative);
      fail_job(api(), job_id, fmt::format("File not found \"{}\".", relative));
    }
    // Removes the stored elevated request of this record, if there is one. This precedes the cloud
    // removal and does not depend on its success.
    if (auto id = Uuid::parse(record_id))
      db.execute("DELETE FROM \"" + RequestTranscodeModel::table().name + "\" WHERE \"tarnel_queue_record_id\" = ?",
                 id->hex());
    // With neither id there is nothing to name the record by in the cloud call, so just this
    // record is passed over and the intake continues.
    if (record_id.empty() && file_id.empty()) {
      transcode_log().warning("{}:Re-transcode record without id and file id", job_id);
      continue;
    }
    try {
      tarnel::delete_transcode_request_record(api(), local_storage_id, record_id, file_id, !elevated);
    } catch (const APIException& e) {
      transcode_log().error("Failed to delete tarnel transcode job <{}>.", job_id);
      return;
    }
  }
}

}  // namespace tsg::transcoding
