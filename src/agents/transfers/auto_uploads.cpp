// The auto-upload queue functions of the file monitor: queueing, retries,
// delays, starting a granted row and removing rows.
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/text.h"
#include "platform/wake_channel.h"

#include <cmath>

namespace tsg::transfers {

namespace {

// The directory path binds to the first mark and the filename to the second. The clause must stay
// a bare WHERE, because get_file_upload and delete_file_upload append an ORDER BY to it.
const char* const kAutoUploadPathClause = "WHERE \"directory_path\" = ? AND \"filename\" = ?";
// Cuts only the exception text in start_file_upload; the path and the retry remark are added after
// the cut and stay whole.
constexpr std::size_t kAutoUploadErrorTextLimit = 1000;

// Both the delay written to a row and the cut-off in file_uploads_wait_for_slot are taken from
// here, so a swapped clock moves the two together.
DateTime auto_upload_now() {
  const auto& clock = auto_upload_seams().utc_clock;
  return clock ? clock() : utc_now();
}

DateTime auto_upload_after(double seconds) {
  // Fractions of a second are kept, rounded to whole microseconds: 1.5 s becomes 1500000.
  return auto_upload_now() + std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

std::optional<Uuid> auto_upload_uuid(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return Uuid::parse(*text);
}

// A null id and an empty one both read as "", so keys and the chunk clean-up see a single form for
// "no id".
std::string auto_upload_id_text(const std::optional<Uuid>& id) { return id && !id->empty() ? id->str() : ""; }

// Shown as the absolute path when it stays inside the storage, else as stored.
std::string auto_upload_shown_path(const std::string& mount_point, const std::string& directory_path,
                                   const std::string& filename) {
  try {
    return utils::get_absolute_path(mount_point, directory_path, filename);
  } catch (const std::exception&) {
    return mount_point + "/" + join_relative_path(directory_path, filename);
  }
}

}  // namespace

// The object is built on the first call and handed out by reference, so what is set on it is seen
// by every later caller. The fields have no lock of their own.
AutoUploadSeams& auto_upload_seams() {
  static AutoUploadSeams seams;
  return seams;
}

double auto_upload_delay_seconds(int64_t retry_num, std::optional<double> delay_delta) {
  // A given 0 counts as given and makes the row ready at once; only an absent value leads to the
  // back-off.
  if (delay_delta) return *delay_delta;
  // The wait doubles with each attempt: retry_num 0 gives 60 s, 1 gives 120 s, 3 gives 480 s. A
  // negative count is read as 0, so the back-off never drops below the base.
  return AUTO_UPLOAD_BASE_DELAY_SECONDS * std::pow(2.0, static_cast<double>(std::max<int64_t>(retry_num, 0)));
}

std::optional<double> queue_file_upload(const FileModel& file, const std::optional<std::string>& remote_storage_id,
                                        const std::optional<std::string>& remote_file_id,
                                        const std::optional<std::string>& remote_file_set_id,
                                        const std::optional<std::string>& tarnel_job_id,
                                        std::optional<double> delay_delta, int64_t priority, TarnelAPI* api) {
  if (file.file_type != FILE_TYPE_FILE) return std::nullopt;
  const std::string destination = remote_storage_id.value_or("");
  const std::string file_set = auto_upload_id_text(file.local_file_set_id);
  if (check_duplicate_transfer_request(destination, file_set, {{"transfer_type", "GENERAL"}, {"add_file_set", true}})) {
    transfers_log().info("upload for file {} to storage {} already queued from a transfer request, skipping",
                         file.full_path(), destination);
    // No upload row will carry this job, so nothing in this queue could report its end later; it
    // is closed here.
    if (tarnel_job_id && !tarnel_job_id->empty() && api)
      update_job_status_task(*api, file.directory_path, file.filename, false,
                             {{"job_id", *tarnel_job_id},
                              {"status", constants::TARNEL_JOB_STATUS_SKIPPED},
                              {"error_message", UPLOAD_ALREADY_QUEUED_FROM_REQUEST_MESSAGE}});
    return std::nullopt;
  }
  // The lookup and the write share one write transaction, so two writers
  // never make two rows for one path.
  auto& conn = db.connection();
  utils::Transaction tx(conn);
  auto row = select_first<FileUploadModel>(conn, kAutoUploadPathClause, file.directory_path, file.filename);
  // The asset and remote ids are set only on a new row. A row that already exists keeps its own
  // ids and its retry_num, so queueing the same path again continues its back-off.
  if (!row) {
    row.emplace();
    row->directory_path = file.directory_path;
    row->filename = file.filename;
    row->retry_num = 0;
    row->asset_id = file.asset_id;
    row->remote_storage_id = auto_upload_uuid(remote_storage_id);
    row->remote_file_id = auto_upload_uuid(remote_file_id);
    row->remote_file_set_id = auto_upload_uuid(remote_file_set_id);
  }
  // Must read retry_num before it is raised below: a new row waits 60 s and is saved with 1, and
  // queueing it again then waits 120 s.
  const double delay = auto_upload_delay_seconds(row->retry_num, delay_delta);
  row->delay_time = auto_upload_after(delay);
  row->status = "QUEUED";
  row->tarnel_job_id = auto_upload_uuid(tarnel_job_id);
  row->retry_num += 1;
  // Zero means "keep what the row has", so an earlier priority cannot be set back to 0 through
  // this call.
  if (priority != 0) row->priority = priority;
  save_row(conn, *row);
  // Committed before the wake below, so that a thread woken by it can already read the row.
  tx.commit();
  // A row ready now is granted by the uploader at once.
  if (delay <= 0) utils::wake(utils::WAKE_UPLOAD_SLOTS);
  return delay;
}

// The caller's object is changed along with the stored row; start_file_upload relies on that when
// it compares the raised retry_num with the limit.
double retry_file_upload(FileUploadModel& file_upload, std::optional<double> delay_delta) {
  const double delay = auto_upload_delay_seconds(file_upload.retry_num, delay_delta);
  file_upload.delay_time = auto_upload_after(delay);
  file_upload.status = "QUEUED";
  file_upload.retry_num += 1;
  db.atomic_save(file_upload);
  return delay;
}

// Waiting is not a failed attempt: the count stays as it is, so a row can be put off again and
// again without coming closer to deletion.
void delay_started_upload_for_seconds(FileUploadModel& file_upload, double delay_delta) {
  file_upload.delay_time = auto_upload_after(delay_delta);
  file_upload.status = "QUEUED";
  transfers_log().info("{}:File transfer delayed: {}", file_upload.full_path_from_storage_root(),
                       format_datetime(file_upload.delay_time));
  db.atomic_save(file_upload);
}

// The checks run in order: file row present, file readable on disk, same content not already
// uploading. Each early exit has by then deleted the upload row or queued it again, so on an
// absent result the caller has nothing left to do for it.
std::optional<FileModel> start_file_upload(TarnelAPI& api, const std::string& mount_point,
                                           FileUploadModel& file_upload,
                                           const std::set<std::string>& file_aggregation_keys) {
  const std::string absolute = auto_upload_shown_path(mount_point, file_upload.directory_path, file_upload.filename);
  auto file = db_files.select_first<FileModel>(
      "WHERE \"file_type\" = ? AND \"directory_path\" = ? AND \"filename\" = ?", std::string(FILE_TYPE_FILE),
      file_upload.directory_path, file_upload.filename);
  if (!file) {
    std::string message = fmt::format("File not found \"{}\", removed from file upload", absolute);
    transfers_log().warning("{}", message);
    // The queue is changed before the cloud is told. The object in memory still supplies the job
    // id once its row is gone.
    db.atomic_delete_instance(file_upload);
    tarnel_file_transfer_job_failed(api, file_upload, message);
    return std::nullopt;
  }
  try {
    // Called only for its SkipFileError, the result being dropped. Other exceptions leave this
    // function with the upload row unchanged.
    utils::get_file_stats(absolute);
  } catch (const SkipFileError& e) {
    // Saves the raised count first, and the limit test below uses that new value. A row at 3 waits
    // 480 s, is stored with 4 and is reported as "Retry in 8 minute(s)"; a row at 9 reaches 10 and
    // is deleted.
    const double delay = retry_file_upload(file_upload);
    std::string message;
    if (file_upload.retry_num < constants::MAX_FAILED_FILE_UPLOAD_RETRY_NUM) {
      const double minutes = (delay > 0 ? delay : AUTO_UPLOAD_BASE_DELAY_SECONDS) / 60.0;
      message = fmt::format("{}, \"{}\". Retry in {:.0f} minute(s).", utils::cut(e.what(), kAutoUploadErrorTextLimit),
                            file->full_path(), minutes);
      transfers_log().warning("{}", message);
    } else {
      message = fmt::format("{}, \"{}\" removed from file upload", utils::cut(e.what(), kAutoUploadErrorTextLimit),
                            file->full_path());
      transfers_log().warning("{}", message);
      db.atomic_delete_instance(file_upload);
    }
    tarnel_file_transfer_job_failed(api, file_upload, message);
    return std::nullopt;
  }
  // Both parts are required because missing ones leave gaps in the key: files without asset,
  // checksum and version would all share "__" and wait for each other.
  if (file->asset_id && !file->asset_id->empty() && file->checksum && !file->checksum->empty()) {
    const std::string key = unique_upload_file_key(*file);
    // The set is only read here; the key of an upload started below is not added to it.
    if (file_aggregation_keys.count(key)) {
      transfers_log().info("{}:{}:{}:Waiting for aggregated file upload to finish: {}",
                           auto_upload_id_text(file->asset_id), auto_upload_id_text(file->local_file_id),
                           file->full_path(), key);
      delay_started_upload_for_seconds(file_upload, AGGREGATED_UPLOAD_WAIT_SECONDS);
      return std::nullopt;
    }
  }
  file_upload.status = "STARTED";
  db.atomic_save(file_upload);
  return file;
}

// The chunk clean-up runs even when no row was found or none had a wanted status.
void delete_file_upload(TarnelAPI* api, const FileModel& file, const std::optional<std::string>& remote_file_id,
                        const std::optional<std::vector<std::string>>& statuses) {
  transfers_log().info("Delete file upload \"{}\"", file.full_path());
  std::optional<FileUploadModel> row;
  if (statuses) {
    // Only the first match in id order is deleted. An empty status list matches nothing, so no row
    // goes.
    for (auto& candidate : db.select<FileUploadModel>(std::string(kAutoUploadPathClause) + " ORDER BY \"id\"",
                                                      file.directory_path, file.filename)) {
      // A row without a status counts as queued, as in the SQL checks of this queue.
      const std::string status = candidate.status.empty() ? "QUEUED" : candidate.status;
      if (std::find(statuses->begin(), statuses->end(), status) != statuses->end()) {
        row = std::move(candidate);
        break;
      }
    }
  } else {
    row = get_file_upload(file);
  }
  // The object outlives its stored row, since its remote_file_id may be needed just below.
  if (row) db.atomic_delete_instance(*row);
  // Without a given id and without a row there is no remote file to name:
  // only the asset's own chunk records go.
  std::optional<std::string> remote = remote_file_id;
  // A given id wins over the row's own.
  if ((!remote || remote->empty()) && row && row->remote_file_id) remote = row->remote_file_id->str();
  // Empty text has to become absent here, because the hook takes an absent id to mean the whole
  // asset.
  if (remote && remote->empty()) remote.reset();
  if (auto_upload_seams().delete_upload_chunks)
    auto_upload_seams().delete_upload_chunks(api, auto_upload_id_text(file.asset_id), remote);
}

std::optional<FileUploadModel> get_file_upload(const FileModel& file) {
  return db.select_first<FileUploadModel>(std::string(kAutoUploadPathClause) + " ORDER BY \"id\"",
                                          file.directory_path, file.filename);
}

bool file_upload_exists(const FileModel& file) {
  // Only whether a row came back matters; the selected 1 is never looked at.
  return db
      .query_int("SELECT 1 FROM \"fileuploadmodel\" WHERE \"directory_path\" = ? AND \"filename\" = ? LIMIT 1",
                 file.directory_path, file.filename)
      .has_value();
}

// Reading does not claim the rows: they are returned again until their status changes.
std::vector<FileUploadModel> get_awaiting_file_uploads(int limit) {
  return db.select<FileUploadModel>(
      "WHERE \"status\" = 'AWAITING_START' ORDER BY \"priority\" DESC, \"id\" ASC LIMIT ?", limit);
}

int update_file_upload(const FileModel& file, const nlohmann::json& data) {
  auto& conn = db.connection();
  utils::Transaction tx(conn);
  auto rows = select_rows<FileUploadModel>(conn, kAutoUploadPathClause, file.directory_path, file.filename);
  for (auto& row : rows) {
    update_model_fields(row, data, {"id"});
    save_row(conn, row);
  }
  tx.commit();
  // Counts the rows of the path, including those whose values were already the same; 0 means the
  // path has no row.
  return static_cast<int>(rows.size());
}

void tarnel_file_transfer_job_failed(TarnelAPI& api, const FileUploadModel& file_upload,
                                     const std::string& error_message) {
  if (!file_upload.tarnel_job_id || file_upload.tarnel_job_id->empty()) return;
  tarnel::update_job_to_failed(api, file_upload.tarnel_job_id->str(), error_message);
}

// Ignores delays and retry counts, so a row that is still waiting counts here though
// file_uploads_wait_for_slot may pass over it.
bool is_transfer_queue_has_records() {
  return db
      .query_int("SELECT 1 FROM \"fileuploadmodel\" WHERE \"status\" IS NULL OR \"status\" IN ('QUEUED', "
                 "'AWAITING_START') LIMIT 1")
      .has_value();
}

bool file_uploads_wait_for_slot() {
  // A granted row counts whatever its delay or retries. The cut-off is bound as text, so the test
  // relies on delay_time being stored in the same sortable format.
  return db
      .query_int("SELECT 1 FROM \"fileuploadmodel\" WHERE \"status\" = 'AWAITING_START' OR ((\"status\" IS NULL OR "
                 "\"status\" = 'QUEUED') AND \"delay_time\" < ? AND \"retry_num\" < ?) LIMIT 1",
                 format_datetime(auto_upload_now()), constants::MAX_FAILED_FILE_UPLOAD_RETRY_NUM)
      .has_value();
}

bool check_queued_transfer_request(const FileModel& file, const std::string& remote_storage_id) {
  auto destination = Uuid::parse(remote_storage_id);
  // Without a valid destination or a local file set there is nothing to match, and the answer is
  // no without a query.
  if (!destination || !file.local_file_set_id || file.local_file_set_id->empty()) return false;
  return db
      .query_int("SELECT 1 FROM \"uploadrequestmodel\" WHERE \"destination_storage_id\" = ? AND "
                 "\"original_file_set_id\" = ? LIMIT 1",
                 destination->hex(), file.local_file_set_id->hex())
      .has_value();
}

std::string unique_upload_file_key(const FileModel& file) {
  // A missing part leaves its place empty but keeps the underscores, so a file without a version
  // gives "<asset>_<checksum>_".
  return fmt::format("{}_{}_{}", auto_upload_id_text(file.asset_id), file.checksum.value_or(""),
                     auto_upload_id_text(file.version_id));
}

}  // namespace tsg::transfers
