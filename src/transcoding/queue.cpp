/*
 * Picks, counts, changes and deletes the rows of the local transcoding table and carries the
 * matching changes to their cloud jobs. Queries are put together as text with "?" marks, and
 * values are bound separately in the same order, so a condition and its parameter must be added
 * together. Ids are bound in the hex form of the UUID but go to the cloud and the log in the form
 * of str(), and the conversions between the two keep comparisons from failing silently. The table
 * is the shared state: most functions read it afresh and act on what they find.
 */
#include "transcoding/queue.h"

#include "cloud/job_status_task.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "db/base_task.h"
#include "core/datetime.h"
#include "platform/http.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace tsg::transcoding {

using nlohmann::json;
namespace c = tsg::constants;

namespace {


const TableInfo& T() { return TranscodingJobModel::table(); }

// The stored form of a UUID text (the text itself when it is no UUID, so
// that it matches nothing).
std::string uuid_hex(const std::string& text) {
  auto id = Uuid::parse(text);
  return id ? id->hex() : text;
}

// Rows of "SELECT ... WHERE <where> <tail>" with text values bound in order.
std::vector<TranscodingJobModel> select_jobs(const std::string& where, const std::vector<std::string>& params,
                                             const std::string& tail = "") {
  std::string sql = fmt::format("SELECT {} FROM \"{}\" WHERE {} {}", T().select_list, T().name, where, tail);
  auto st = db.connection().prepare(sql);
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  std::vector<TranscodingJobModel> out;
  while (st.step()) {
    out.emplace_back();
    decode_row(st, out.back());
  }
  return out;
}

// Filter parameters are appended after those already present, so the caller must first fill in the
// ones for its own condition. With two of them, a filter "a = ? OR b = ?" takes places 3 and 4.
// The brackets keep its OR from reaching past the conditions before it. A filter without SQL is
// skipped together with its parameters.
std::string with_filters(std::string where, std::vector<std::string>& params, const QueryFilters& filters) {
  for (const auto& f : filters) {
    if (f.sql.empty()) continue;
    where += " AND (" + f.sql + ")";
    params.insert(params.end(), f.params.begin(), f.params.end());
  }
  return where;
}

std::string path_of(const TranscodingJobModel& job) { return join_relative_path(job.directory_path, job.filename); }

}  // namespace

// ---- rows ----------------------------------------------------------------------

void delete_job(const TranscodingJobModel& job) {
  // The row is read again, and asset and file are compared, because the id alone does not prove
  // that it is still the same job. A row that now belongs to another file is left in place. The
  // process status of the given job is removed in every one of these cases.
  auto stored = db.get_by_id<TranscodingJobModel>(job.id);
  if (!stored) {
    transcode_log().warning("{}:transcoding job doesn't exist!", job.id);
  } else if (stored->asset_id == job.asset_id && stored->file_id == job.file_id) {
    db.atomic_delete_instance(*stored);
  } else {
    transcode_log().info("{}:{}:{}:transcode job already deleted", job.id, job.asset_id.str(), job.file_id.str());
  }
  Transcoder::delete_process_status(job);
}

std::vector<TranscodingJobModel> get_transcoder_jobs_queued(const std::string& transcoder_id, int limit,
                                                            const QueryFilters& query_filters) {
  std::vector<std::string> params = {c::TRANSCODING_STATUS_QUEUED, uuid_hex(transcoder_id)};
  // This call extends params, so it has to come before the query that binds them.
  std::string where = with_filters("\"job_status\" = ? AND \"transcoder_id\" = ?", params, query_filters);
  // Higher priority goes first, then the older row, then the lower id, which makes the order
  // repeatable. Rows with priority 5 from 10:00, 7 from 10:05 and 5 from 09:00 come out as 7, 5
  // (09:00), 5 (10:00).
  return select_jobs(where, params,
                     fmt::format("ORDER BY \"priority\" DESC, \"created_at\" ASC, \"id\" ASC LIMIT {}", limit));
}

// Takes the same kind of filters as the queued query, so that running and waiting rows can be
// measured over the same selection.
int64_t get_transcoder_jobs_started_count(const std::string& transcoder_id, const QueryFilters& query_filters) {
  std::vector<std::string> params = {c::TRANSCODING_STATUS_STARTED, uuid_hex(transcoder_id)};
  std::string where = with_filters("\"job_status\" = ? AND \"transcoder_id\" = ?", params, query_filters);
  auto st = db.connection().prepare(fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE {}", T().name, where));
  for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
  return st.step() ? st.column_int(0) : 0;
}

// The row untouched for longest comes first. No filters apply here, so the list can be longer than
// a filtered started count.
std::vector<TranscodingJobModel> get_transcoder_jobs_started(const std::string& transcoder_id) {
  return select_jobs("\"job_status\" = ? AND \"transcoder_id\" = ?",
                     {c::TRANSCODING_STATUS_STARTED, uuid_hex(transcoder_id)},
                     "ORDER BY \"modified_at\" ASC, \"id\" ASC");
}

// Asks for one row only, as the mere presence of an answer decides. Rows of all transcoders count.
bool queued_transcoder_jobs_exists() {
  return db.query_int("SELECT 1 FROM \"" + T().name + "\" WHERE \"job_status\" = ? LIMIT 1",
                      c::TRANSCODING_STATUS_QUEUED)
      .has_value();
}

std::vector<TranscodingJobModel> get_file_transcoder_jobs(const FileModel& file_model) {
  return get_file_transcoder_jobs_by_path(file_model.directory_path, file_model.filename);
}

// Matches by path alone: rows of any status, transcoder or storage are included.
std::vector<TranscodingJobModel> get_file_transcoder_jobs_by_path(const std::string& directory_path,
                                                                  const std::string& filename) {
  return select_jobs("\"directory_path\" = ? AND \"filename\" = ?", {directory_path, filename}, "ORDER BY \"id\"");
}

void delete_old_failed_transcoder_jobs() {
  // The status is the only test; the modification time is just logged, so a row that failed a
  // moment ago goes as well.
  for (auto& row : select_jobs("\"job_status\" = ?", {c::TRANSCODING_STATUS_FAILED}, "ORDER BY \"id\"")) {
    transcode_log().info("Delete old failed transcode jobs \"{}\" {}", path_of(row), format_datetime(row.modified_at));
    db.atomic_delete_instance(row);
  }
}

// Answers true when a started row was found and deleted. The text "None" counts as no id, like an
// empty one. At most one row is removed, the one with the lowest id.
bool update_started_jobs_by_tarnel_job_id(const std::string& tarnel_job_id, const std::string& transcoder_id) {
  if (tarnel_job_id.empty() || tarnel_job_id == "None") return false;
  auto rows = select_jobs("\"job_status\" = ? AND \"tarnel_job_id\" = ? AND \"transcoder_id\" = ?",
                          {c::TRANSCODING_STATUS_STARTED, uuid_hex(tarnel_job_id), uuid_hex(transcoder_id)},
                          "ORDER BY \"id\" LIMIT 1");
  if (rows.empty()) return false;
  auto& row = rows.front();
  // The query part of an input URL is kept out of the log. Rows without a URL are named by their
  // path.
  transcode_log().info("{}:{}:Job removed from transcoding queue and marked failed", row.input_url ? utils::strip_url_query(*row.input_url) : path_of(row),
             tarnel_job_id);
  db.atomic_delete_instance(row);
  return true;
}

std::optional<TranscodingJobModel> first_ongoing_transcode_on_same_asset(const TranscodingJobModel& job) {
  // Without a transcoder or an asset there is nothing to compare, so such a job has no rival.
  if (!job.transcoder_id || job.transcoder_id->empty() || job.asset_id.empty()) return std::nullopt;
  // The job's own row is left out, or a started job would find itself. A row that is still
  // uploading its result counts as ongoing too.
  std::string where =
      "\"id\" != ? AND \"transcoder_id\" = ? AND \"asset_id\" = ? AND \"job_status\" IN (?, ?) AND ";
  // The order follows the marks in the condition above. select_jobs binds text only, which is why
  // the numeric id is turned into text.
  std::vector<std::string> params = {std::to_string(job.id), job.transcoder_id->hex(), job.asset_id.hex(),
                                     c::TRANSCODING_STATUS_STARTED, c::TRANSCODING_STATUS_RESULT_UPLOAD};
  // In SQL a comparison with NULL is not true even for NULL itself, so a missing version needs its
  // own condition. A job without a version therefore meets only rows without one.
  if (job.version_id) {
    where += "\"version_id\" = ?";
    params.push_back(job.version_id->hex());
  } else {
    where += "\"version_id\" IS NULL";
  }
  auto rows = select_jobs(where, params, "ORDER BY \"id\" LIMIT 1");
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

void log_transcode_job_queue_state(const std::vector<std::string>& transcoder_ids) {
  std::vector<std::string> ids;
  for (const auto& id : transcoder_ids)
    if (!id.empty()) ids.push_back(uuid_hex(id));
  // Without ids there would be an empty IN list, so nothing is logged.
  if (ids.empty()) return;
  std::string marks;
  // Builds one mark for each id: three ids give "?, ?, ?".
  for (size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
  auto block = [&](const std::string& status, bool queued) {
    std::vector<std::string> params = {status};
    params.insert(params.end(), ids.begin(), ids.end());
    const std::string where = "\"job_status\" = ? AND \"transcoder_id\" IN (" + marks + ")";
    auto st = db.connection().prepare(fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE {}", T().name, where));
    for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i) + 1, params[i]);
    int64_t count = st.step() ? st.column_int(0) : 0;
    if (count == 0) return;
    if (queued) transcode_log().info("Transcode queue size: {}", count);
    logging::DiffedFiles lists;
    // The list stops at 50 paths while the count covers all rows: with 120 queued rows the log
    // says 120 and the formatter gets 50 paths.
    for (const auto& row : select_jobs(where, params, "ORDER BY \"id\" LIMIT 50"))
      (queued ? lists.files_to_transcode : lists.files_transcoding).push_back(path_of(row));
    logging::format_diffed_files(&transcode_log(), logging::Level::INFO, static_cast<std::size_t>(count), lists);
  };
  block(c::TRANSCODING_STATUS_QUEUED, true);
  block(c::TRANSCODING_STATUS_STARTED, false);
}

// Leaves the cloud update to a stored task of the default worker, so it needs no cloud connection
// here. A row without a cloud job has nothing to report.
void schedule_remove_transcode_job_update(const TranscodingJobModel& job, const std::string& new_status,
                                          const std::string& error_message) {
  if (!job.tarnel_job_id) return;
  json payload = {{"job_id", job.tarnel_job_id->str()},
                  {"status", new_status},
                  {"error_message", error_message.empty() ? "Local file record deleted" : error_message},
                  {"directory_path", job.directory_path},
                  {"filename", job.filename}};
  tasks::schedule_task(tasks::TASK_WORKER_DEFAULT, tasks::BaseTask::create_key(job.directory_path, job.filename),
                       "UpdateJobStatusTask", 0, payload, true);
}

// ---- cloud jobs ------------------------------------------------------------------

json get_transcode_job_metadata(const std::string& transcoder_id, const std::string& storage_id,
                                const std::string& file_id, const std::optional<std::string>& transcoder_job_id,
                                bool started) {
  // The local-storage mark is the text "true", not a JSON boolean. The last two keys are left out
  // when they do not apply, rather than sent as null.
  json m = {{"transcoder_id", transcoder_id},
            {"storage_id", storage_id},
            {"local_storage_file_transcode", "true"},
            {"file_id", file_id}};
  if (transcoder_job_id) m["transcoder_job_id"] = *transcoder_job_id;
  if (started) m["started_at"] = utils::utcnow_isoformat();
  return m;
}

json create_tarnel_trascode_job(TarnelAPI& api, const std::string& title, const std::string& asset_id,
                                const std::string& transcoder_id, const std::string& storage_id,
                                const std::string& file_id, int64_t priority,
                                const std::optional<std::string>& transcoder_job_id, const std::string& status,
                                const json& further) {
  json body = {
      {"title", title},
      {"type", c::JOB_TYPE_TRANSCODE},
      {"status", status},
      {"object_type", "assets"},
      {"object_id", asset_id},
      {"metadata", get_transcode_job_metadata(transcoder_id, storage_id, file_id, transcoder_job_id,
                                              status == c::TARNEL_JOB_STATUS_STARTED)},
      {"job_context", {{"type", "ASSET_KEYFRAMES"}, {"asset_id", asset_id}, {"file_id", file_id}, {"priority", priority}}},
      {"action_context",
       {{"CHANGE_PRIORITY", {{"url", std::string(TRANSCODE_SERVICE_ADDRESS) + "/v1/transcode/jobs/priority/"}, {"bulk", true}}},
        {"ABORT", {{"url", std::string(TRANSCODE_SERVICE_ADDRESS) + "/v1/transcode/jobs/state/"}, {"bulk", true}}},
        {"RESTART", {{"url", std::string(FILES_SERVICE_ADDRESS) + "/v1/transcode/jobs/state/"}, {"bulk", true}}}}},
  };
  // Entries given by the caller replace whole top-level keys and are not merged: a further
  // {"metadata": {"a": 1}} drops the metadata built above, transcoder and file ids included.
  // Anything but an object, null for instance, is ignored.
  if (further.is_object())
    for (const auto& [k, v] : further.items()) body[k] = v;
  return api.create_tarnel_job(body);
}

void update_transcode_jobs_status(TarnelAPI& api, const TranscodingJobModel& job, const std::string& status,
                                  const std::optional<std::string>& error_message) {
  if (!job.tarnel_job_id) return;
  auto fields_for = [&](const std::string& id) {
    json f = {{"job_id", id}, {"status", status}};
    // The text is sent only when given. An empty one is still sent, while an absent one leaves the
    // field out.
    if (error_message) f["error_message"] = cut_job_text(*error_message);
    return f;
  };
  const std::string parent = job.tarnel_job_id->str();
  // The parent is updated before its children are asked for, so it gets its status even if listing
  // them fails.
  update_job_status_task(api, job.directory_path, job.filename, true, fields_for(parent));
  json children = api.get_tarnel_jobs({}, false, {{"parent_id", parent}});
  // The answer may be an object with the list under "objects" or the bare list. With any other
  // shape the work ends at the parent.
  const json& list = children.is_object() && children.contains("objects") ? children["objects"] : children;
  if (!list.is_array()) return;
  for (const auto& child : list)
    if (child.is_object() && child.contains("id"))
      update_job_status_task(api, job.directory_path, job.filename, true, fields_for(child["id"].get<std::string>()));
}

// ---- transcoders of the storage -----------------------------------------------------

bool is_transcoder_removed(const TranscodingJobModel& job, const std::vector<agent::TranscoderPtr>& storage_transcoders) {
  const std::string id = job.transcoder_id ? job.transcoder_id->str() : "";
  // Preview transcoders are exempt before the search, so their rows do not count as orphaned even
  // when the storage's list lacks them.
  if (id == c::FFMPEG_PREVIEW_TRANSCODER_ID || id == c::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID) return false;
  for (const auto& t : storage_transcoders) {
    if (!t) continue;
    // Both sides are compared as parsed UUIDs, so the spelling of the id does not matter. A job
    // without a transcoder id matches none and counts as removed.
    auto tid = Uuid::parse(t->transcoder_id());
    if (tid && job.transcoder_id && *tid == *job.transcoder_id) return false;
  }
  transcode_log().warning("{}:{}:{}:Transcode job found, but transcoder is missing!", path_of(job), id.empty() ? "None" : id,
                job_id_text(job).empty() ? "None" : job_id_text(job));
  return true;
}

// Answers true when a queued row for the same storage, file, asset and transcoder exists, which
// tells the caller that no new one is needed. Rows that have already started are not looked at and
// give false.
bool existing_transcoding_jobs_priority_raised(TarnelAPI& api, const DuplicateRequest& request,
                                               const std::vector<agent::TranscoderPtr>& storage_transcoders) {
  // Runs before the query, so that preview rows it removes are not updated and saved below.
  if (request.requested_from_tarnel) Transcoder::remove_any_preview_jobs(request.directory_path, request.filename);
  auto rows = select_jobs(
      "\"storage_id\" = ? AND \"file_id\" = ? AND \"asset_id\" = ? AND \"transcoder_id\" = ? AND \"job_status\" = ?",
      {uuid_hex(request.local_storage_id), uuid_hex(request.file_id), uuid_hex(request.asset_id),
       uuid_hex(request.transcoder_id), c::TRANSCODING_STATUS_QUEUED},
      "ORDER BY \"id\"");
  for (auto& row : rows) {
    const std::string tid = row.transcoder_id ? row.transcoder_id->str() : "";
    const bool preview = tid == c::FFMPEG_PREVIEW_TRANSCODER_ID || tid == c::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID;
    if (is_transcoder_removed(row, storage_transcoders)) {
      transcode_log().info("{}:{}:{}:{}:{}:Transcoder is missing, set new transcoder!", path_of(row), row.asset_id.str(),
                 row.file_id.str(), tid, request.transcoder_id);
      row.transcoder_id = Uuid::parse(request.transcoder_id);
    }
    // The new value replaces the old one in either direction: a row at 9 goes down to 5 when the
    // request says 5.
    row.priority = request.priority;
    transcode_log().info("{}:{}:{}:Update transcode job priority to {}", row.asset_id.str(), row.file_id.str(), job_id_text(row),
               request.priority);
    if (!preview && request.requested_from_tarnel) row.preview_created = false;
    std::optional<std::string> old_job;
    if (!preview && request.job_id && !request.job_id->empty()) {
      auto new_id = Uuid::parse(*request.job_id);
      // The row moves to the requested cloud job only if that id is valid and differs from its
      // present one. The former id is remembered, because that job would otherwise wait for a row
      // that no longer refers to it.
      if (new_id && (!row.tarnel_job_id || *row.tarnel_job_id != *new_id)) {
        if (row.tarnel_job_id) old_job = row.tarnel_job_id->str();
        row.tarnel_job_id = new_id;
      }
    }
    // Saved before the old cloud job is aborted, so that the row already points to the new job
    // when the old one closes.
    db.atomic_save(row);
    if (old_job)
      tarnel::update_waiting_job_to_aborted(api, *old_job, fmt::format("Another transcode job queued <{}>", *request.job_id));
  }
  return !rows.empty();
}

// ---- bulk delete -----------------------------------------------------------------------

namespace {
// Brings the ids into the form that get_tarnel_job_id answers. Text that is no UUID is kept as it
// is and sorted out later in build_query.
std::vector<std::string> dashed_ids(std::vector<std::string> ids) {
  for (auto& id : ids)
    if (auto u = Uuid::parse(id)) id = u->str();
  return ids;
}
}  // namespace

DeleteTranscodesInBulk::DeleteTranscodesInBulk(std::shared_ptr<TarnelAPI> api, std::string deletion_job_id,
                                               std::string path, std::string job_status,
                                               std::vector<std::string> job_ids,
                                               std::optional<std::string> transcoder_id)
    : DeleteInBulkBaseClass(std::move(api), std::move(deletion_job_id), std::move(path), std::move(job_status),
                            dashed_ids(std::move(job_ids)), {}),
      transcoder_id(std::move(transcoder_id)) {}

// Each condition narrows the selection further, and an unset field adds none. Parameters must be
// pushed in the order in which their marks appear in the clause.
transfers::BulkQuery DeleteTranscodesInBulk::build_query() {
  transfers::BulkQuery q;
  auto add = [&q](const std::string& cond) { q.clause += (q.clause.empty() ? "WHERE " : " AND ") + cond; };
  if (!path.empty()) {
    // The folder itself or a folder below it; a folder that merely starts
    // with the same letters is not below it.
    std::string prefix = path;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    // For "/a/b/" the prefix is "/a/b" and this is "/a/b/", five characters long. "/a/b/c" starts
    // with those five and matches; the first five of "/a/bc" are "/a/bc", so it does not.
    // Comparing with substr instead of LIKE keeps "%" and "_" in folder names literal.
    const std::string below = prefix + "/";
    add(fmt::format("(\"directory_path\" = ? OR substr(\"directory_path\", 1, {}) = ?)", below.size()));
    q.params.push_back(prefix);
    q.params.push_back(below);
  }
  // The cloud's waiting and started are translated to the row's own words. Any other text is taken
  // to be a row status already.
  if (job_status == c::TARNEL_JOB_STATUS_WAITING) {
    add("\"job_status\" = ?");
    q.params.push_back(c::TRANSCODING_STATUS_QUEUED);
  } else if (job_status == c::TARNEL_JOB_STATUS_STARTED) {
    add("\"job_status\" = ?");
    q.params.push_back(c::TRANSCODING_STATUS_STARTED);
  } else if (!job_status.empty()) {
    add("\"job_status\" = ?");
    q.params.push_back(job_status);
  }
  if (!job_ids.empty()) {
    std::string marks;
    for (const auto& text : job_ids) {
      auto id = Uuid::parse(text);
      if (!id) continue;
      marks += marks.empty() ? "?" : ", ?";
      q.params.push_back(id->hex());
    }
    // Ids were asked for but none is valid. Leaving the condition out would widen the selection to
    // every row that passes the other conditions, so the query is marked as selecting nothing.
    if (marks.empty()) q.empty_selection = true;
    else add("\"tarnel_job_id\" IN (" + marks + ")");
  }
  if (transcoder_id && !transcoder_id->empty()) {
    add("\"transcoder_id\" = ?");
    // An id that is no UUID is bound as it is and matches no row, which is narrower than dropping
    // the condition.
    q.params.push_back(uuid_hex(*transcoder_id));
  }
  return q;
}

// Turns the record's id into the form used for job_ids. A missing key, null or text that is no
// UUID gives an empty string, meaning no cloud job.
std::string DeleteTranscodesInBulk::get_tarnel_job_id(const json& job_record) const {
  if (!job_record.contains("tarnel_job_id") || !job_record["tarnel_job_id"].is_string()) return "";
  auto id = Uuid::parse(job_record["tarnel_job_id"].get<std::string>());
  return id ? id->str() : "";
}

}  // namespace tsg::transcoding
