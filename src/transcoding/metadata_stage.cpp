// The metadata stage: queueing a file's first stage, the stage itself, and the
// second stage that selects and queues a transcoder.
#include "transcoding/metadata_stage.h"

#include "db/base_task.h"

#include "core/ignore_patterns.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/common.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "transcoding/queue.h"
#include "transcoding/selection.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "media/metadata_readers.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace tsg::transcoding {

namespace {


// Moves a file through two queue stages. queue_mediainfo_extraction saves a row for this stage;
// execute takes such a row, reads the file's media info, fills in the cloud format's components
// where needed, hands over to queue_transcoding and then deletes the row. queue_transcoding picks
// a transcoder and either saves a row for it or settles the cloud job as failed, skipped or
// aborted. Both queueing methods run the duplicate rule before prepare_row builds the row to save,
// and both reuse a given cloud job id rather than create a second job. The media info travels as
// JSON, where null means that none could be read.
std::optional<Uuid> uuid_of(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return Uuid::parse(*text);
}

std::string text_of(const std::optional<Uuid>& id) { return tarnel::id_text(id); }

// The id a transcoder's rows carry.
std::string row_transcoder_id(const agent::TranscoderObject& t) {
  // The fallback applies to the subtitles type alone; a transcoder of another type with an empty
  // id keeps the empty text.
  std::string id = t.transcoder_id();
  if (id.empty() && t.transcoder_type() == constants::TRANSCODER_TYPE_SUBTITLES)
    return constants::SUBTITLES_TRANSCODER_ID;
  return id;
}

// Shortens text by bytes before it goes to the cloud as an error message: 1200 bytes become the
// first 1000, while exactly 1000 stay whole.
std::string cut(const std::string& text, std::size_t n = 1000) { return text.size() > n ? text.substr(0, n) : text; }

// A file's rows of one storage, cloud file and asset.
std::vector<TranscodingJobModel> file_rows(const std::string& storage_id, const FileModel& file) {
  // Without a file id or an asset id there is nothing to match on, so the answer is empty and no
  // query runs. The transcoder is not part of the condition, so the result mixes the rows of
  // different transcoders, this stage's own row included.
  if (!file.local_file_id || !file.asset_id) return {};
  return db.select<TranscodingJobModel>("WHERE \"storage_id\" = ? AND \"file_id\" = ? AND \"asset_id\" = ?",
                                        Uuid(storage_id).hex(), file.local_file_id->hex(), file.asset_id->hex());
}

}  // namespace

namespace {

// Creates the cloud job and returns its id as text. A missing key other than priority throws from
// at(), while a missing priority becomes 5. Callers pass the result through uuid_of, which turns
// an empty id into no job id.
std::string create_waiting_job(TarnelAPI& api, const json& fields) {
  json created = create_tarnel_trascode_job(api, fields.at("title").get<std::string>(),
                                            fields.at("asset_id").get<std::string>(),
                                            fields.at("transcoder_id").get<std::string>(),
                                            fields.at("storage_id").get<std::string>(),
                                            fields.at("file_id").get<std::string>(), fields.value("priority", 5));
  return utils::any_text_field(created, "id");
}

// The duplicate rule of the queue for one transcoder of the file. The list
// it judges removed transcoders against holds the candidates and this stage.
bool priority_raised(TarnelAPI& api, const MediaInfoExtractorSettings& s, const std::string& transcoder_id,
                     const FileModel& file, const std::optional<std::string>& job_id, std::int64_t priority,
                     bool requested_from_tarnel) {
  // A true result makes both callers stop without saving a row of their own.
  DuplicateRequest r;
  r.transcoder_id = transcoder_id;
  r.local_storage_id = s.local_storage_id;
  r.file_id = text_of(file.local_file_id);
  r.asset_id = text_of(file.asset_id);
  r.directory_path = file.directory_path;
  r.filename = file.filename;
  r.job_id = job_id;
  r.priority = priority;
  r.requested_from_tarnel = requested_from_tarnel;
  // This is a copy, so adding the entry for this stage leaves the configured transcoder list as it
  // was.
  std::vector<agent::TranscoderPtr> known = s.storage_transcoders;
  known.push_back(std::make_shared<agent::PendingTranscoder>(
      MEDIAINFO_TRANSCODER_TYPE, json{{"id", EXTRACT_MEDIAINFO_TRANSCODER_ID}}));
  return existing_transcoding_jobs_priority_raised(api, r, known);
}

// Does nothing unless both the asset id and the version id are known, so a missing version id has
// to be repaired by prepare_row before this call. An API failure is only logged, so the caller
// still goes on to update the job.
void set_version_active(TarnelAPI& api, const FileModel& file) {
  if (!file.asset_id || !file.version_id) return;
  try {
    api.update_asset_version(file.asset_id->str(), file.version_id->str(), json{{"status", "ACTIVE"}});
  } catch (const APIException& e) {
    extract_metadata_log().warning("{}:Failed to set the asset version ACTIVE: {}", file.full_path_from_storage_root(), e.what());
  }
}

}  // namespace

std::string red_sequence_skip_text(const std::string& file_name) {
  return fmt::format("Local transcode skipped for \"{}\", part of the red sequence", file_name);
}

// The whole name must match: an underscore, three digits, one character and R3D in either case.
// "A001_002.R3D" gives true; "A001_001.R3D" gives false because it is the first part, and
// "A001.R3D" gives false because it has no part number.
bool is_later_red_sequence_part(const std::string& file_name) {
  static const std::regex pattern("^(.*)_([0-9]{3}).[rR]3[dD]$");
  std::smatch m;
  return std::regex_match(file_name, m, pattern) && m[2].str() != "001";
}

// One instance is shared by the whole process and created on first use. The reference is mutable,
// so a function set here affects later calls of queue_transcoding on every extractor.
MetadataStageSeams& metadata_stage_seams() {
  static MetadataStageSeams seams;
  return seams;
}

// The base class is initialised before the members, so it can still read the settings parameter;
// after settings_ takes it over by move, the body must use settings_ instead. A job limit of 0 or
// less becomes 1. Without a config, monitoring_timeout keeps the value the base class gave it.
MediaInfoExtractor::MediaInfoExtractor(std::shared_ptr<const Config> config, MediaInfoExtractorSettings settings)
    : Transcoder(true, settings.allow_access_outside_scan_directories, settings.scan_directories),
      config_(std::move(config)),
      settings_(std::move(settings)) {
  type = MEDIAINFO_TRANSCODER_TYPE;
  transcoder_id_value = EXTRACT_MEDIAINFO_TRANSCODER_ID;
  max_allowed_jobs = std::max(1, settings_.max_allowed_jobs);
  mount_point = settings_.mount_point;
  if (config_) monitoring_timeout = static_cast<int>(config_->timeout);
}
MediaInfoExtractor::~MediaInfoExtractor() = default;

namespace {

// The row of a file for a transcoder, with its `version_id` repaired from the
// cloud when the record lacks it. Absent with the error text in `error` when
// the cloud file is gone.
std::optional<TranscodingJobModel> prepare_row(TarnelAPI& api, FileModel& file, const std::string& storage_id,
                                               const std::string& transcoder_id, std::int64_t priority,
                                               bool requested_from_tarnel, std::string& error) {
  // The row is only built here, and saving it is left to the caller. The file record, by contrast,
  // is saved at once when its version id is repaired.
  TranscodingJobModel row;
  row.storage_id = Uuid(storage_id);
  if (file.local_file_id) row.file_id = *file.local_file_id;
  if (file.asset_id) row.asset_id = *file.asset_id;
  row.version_id = file.version_id;
  row.format_id = file.format_id;
  row.file_set_id = file.local_file_set_id;
  row.directory_path = file.directory_path;
  row.filename = file.filename;
  row.job_status = constants::TRANSCODING_STATUS_QUEUED;
  row.transcoder_id = Uuid(transcoder_id);
  row.priority = priority;
  row.requested_from_tarnel = requested_from_tarnel;
  // The version id was copied into the row above, so a repaired one has to be written to both the
  // file and the row. If the cloud answer holds no usable id, the row is still returned, without a
  // version.
  if (!file.version_id || file.version_id->empty()) {
    try {
      json cloud_file = api.get_file_by_id(text_of(file.asset_id), text_of(file.local_file_id));
      if (auto v = Uuid::parse(utils::any_text_field(cloud_file, "version_id"))) {
        file.version_id = *v;
        db_files.atomic_save(file);
        row.version_id = *v;
      }
    } catch (const APIException& e) {
      // Only a 404 means that the cloud file is gone. Other API errors are rethrown, so a passing
      // outage is not taken for a missing file.
      if (tarnel::status_of(e) != 404) throw;
      error = e.what();
      extract_metadata_log().error("{}:File is missing! {}", file.full_path_from_storage_root(), e.what());
      return std::nullopt;
    }
  }
  return row;
}

json job_fields(const FileModel& file, const std::string& transcoder_id, const std::string& storage_id,
                std::int64_t priority) {
  // The title drops only the last extension: "clip.final.mov" becomes "clip.final".
  return json{{"title", fs::path(file.filename).stem().string()},
              {"asset_id", text_of(file.asset_id)},
              {"transcoder_id", transcoder_id},
              {"storage_id", storage_id},
              {"file_id", text_of(file.local_file_id)},
              {"priority", priority}};
}

}  // namespace

// Returns text only when the cloud file is gone. An absent result covers both a saved row and a
// duplicate that the queue rule has already dealt with, so it does not prove that a new row
// exists.
std::optional<std::string> MediaInfoExtractor::queue_mediainfo_extraction(TarnelAPI& tarnel_api, FileModel& local_file,
                                                                          const std::optional<std::string>& job_id,
                                                                          std::int64_t priority,
                                                                          bool requested_from_tarnel) {
  const std::string& storage_id = settings_.local_storage_id;
  // Runs first, so a duplicate causes neither a version lookup nor a new cloud job.
  if (priority_raised(tarnel_api, settings_, EXTRACT_MEDIAINFO_TRANSCODER_ID, local_file, job_id, priority,
                      requested_from_tarnel))
    return std::nullopt;
  std::string error;
  auto row = prepare_row(tarnel_api, local_file, storage_id, EXTRACT_MEDIAINFO_TRANSCODER_ID, priority,
                         requested_from_tarnel, error);
  if (!row) return error;
  if (job_id && !job_id->empty()) {
    row->tarnel_job_id = uuid_of(job_id);
  } else {
    // Failing to create the cloud job does not stop the stage: the row is saved without a job id,
    // and execute later passes that absence on to queue_transcoding.
    try {
      row->tarnel_job_id =
          uuid_of(create_waiting_job(tarnel_api, job_fields(local_file, EXTRACT_MEDIAINFO_TRANSCODER_ID, storage_id,
                                                            priority)));
    } catch (const std::exception& e) {
      extract_metadata_log().error("{}:Failed to create a transcode job {}", local_file.full_path_from_storage_root(), e.what());
    }
  }
  db.atomic_save(*row);
  extract_metadata_log().info("{}:{}:extract mediainfo job queued <{}>", text_of(row->tarnel_job_id),
             local_file.full_path_from_storage_root(), row->id);
  return std::nullopt;
}

// Returns the media info and saves nothing to the record. No result and a time-out both give JSON
// null, which callers test with is_null(); other exceptions pass through to the caller.
json MediaInfoExtractor::update_file_metadata_field(const FileModel& file_record) {
  const std::string path = utils::get_absolute_path(settings_.mount_point, file_record.directory_path,
                                                    file_record.filename);
  utils::MediaInfoOptions options;
  options.timeout = settings_.extract_mediainfo_timeout;
  options.file_extension = file_record.file_extension;
  try {
    auto info = utils::get_media_info_with_timeout(path, settings_.no_data_read_during_scan, options);
    if (!info) return nullptr;
    return info->to_json();
  } catch (const utils::MediaInfoTimeoutError& e) {
    extract_metadata_log().warning("{} for file \"{}\"", e.what(), path);
    return nullptr;
  }
}

namespace {

utils::ExtractMetadataOptions extraction_options(const MediaInfoExtractorSettings& s, const json& media_info,
                                                 bool exif_iptc) {
  utils::ExtractMetadataOptions o;
  o.extract_iptc_exif = exif_iptc;
  o.image_extensions = s.overrides.image;
  o.video_extensions = s.overrides.video;
  o.audio_extensions = s.overrides.audio;
  o.redline_binary = s.redline_binary;
  o.editready_binary = s.editready_binary;
  o.mediainfo_timeout = s.extract_mediainfo_timeout;
  // Null media info leaves the option unset rather than passing an empty object.
  if (!media_info.is_null()) o.media_info = utils::media_info_from_json(media_info);
  return o;
}

// True as soon as one component is an object with non-empty metadata. Components [{"metadata":
// {}}, {"metadata": null}] give false; adding {"metadata": {"a": 1}} gives true. A missing or
// empty list gives false.
bool components_have_metadata(const json& format) {
  for (const auto& c : format.value("components", json::array()))
    if (c.is_object() && c.contains("metadata") && !c["metadata"].is_null() && !c["metadata"].empty()) return true;
  return false;
}

}  // namespace

// Runs one queued row of this stage. The file is found by directory, name and type rather than by
// the ids in the row, and a missing record throws before any cloud call.
void MediaInfoExtractor::execute(TarnelAPI& tarnel_api, TranscodingJobModel& job,
                                 const std::optional<json>& media_info_given) {
  auto file = db_files.select_first<FileModel>(
      "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", job.directory_path, job.filename,
      std::string("FILE"));
  if (!file) throw TranscoderError(job.filename + ":File not found");
  // A given value is used even when it is JSON null; the file is read only when the optional
  // itself is empty.
  json media_info = media_info_given ? *media_info_given : update_file_metadata_field(*file);
  const bool requested = job.requested_from_tarnel.value_or(false);
  const std::string path = utils::get_absolute_path(settings_.mount_point, file->directory_path, file->filename);

  // The cloud format is touched only when the file has a format id and its media info could be
  // read. Otherwise this part is skipped and transcoder selection still follows.
  if (file->format_id && !file->format_id->empty() && !media_info.is_null()) {
    json format;
    bool present = true;
    try {
      format = tarnel_api.get_format(text_of(file->asset_id), file->format_id->str());
    } catch (const APIException& e) {
      if (tarnel::status_of(e) != 404) throw;
      extract_metadata_log().warning("{}: Format<{}> does not exist!", path, file->format_id->str());
      present = false;
    }
    // Component metadata already in the cloud is left alone unless the job was requested from
    // there. A background job therefore fills gaps only, while a requested one extracts and writes
    // again.
    if (present && (!components_have_metadata(format) || requested)) {
      extract_metadata_log().info("Update format components");
      json metadata = utils::extract_metadata(path, settings_.no_data_read_during_scan,
                                              extraction_options(settings_, media_info,
                                                                 settings_.additional_metadata_extraction));
      std::optional<std::string> file_set;
      if (file->local_file_set_id && !file->local_file_set_id->empty()) file_set = file->local_file_set_id->str();
      utils::update_format_fields(tarnel_api, text_of(file->asset_id), file->format_id->str(), file_set, metadata,
                                  path);
    }
  }
  std::optional<std::string> job_id;
  if (job.tarnel_job_id) job_id = job.tarnel_job_id->str();
  queue_transcoding(tarnel_api, *file, job_id, job.priority, requested, media_info);
  // The row goes last. If a step above throws, it is still there, so the stage's work is not lost
  // from the queue.
  delete_job(job);
}

// Text comes back when no transcoder fits or the cloud file is gone. The result is absent when a
// row was queued, but also for refused access, a later RED part, a duplicate and switched-off
// proxy creation; those outcomes show in the cloud job or the log, not in the return value.
std::optional<std::string> MediaInfoExtractor::queue_transcoding(TarnelAPI& tarnel_api, FileModel& local_file,
                                                                 const std::optional<std::string>& job_id,
                                                                 std::int64_t priority, bool requested_from_tarnel,
                                                                 const json& media_info) {
  const auto& s = settings_;
  auto& seams = metadata_stage_seams();
  const std::string storage_path = local_file.full_path_from_storage_root();
  const std::string path = utils::get_absolute_path(s.mount_point, local_file.directory_path, local_file.filename);
  const std::string job_text = job_id.value_or("None");

  // 1. Access.
  AccessSettings access{s.mount_point, s.allow_access_outside_scan_directories, s.scan_directories,
                        s.transcode_ignore_patterns.get(), s.scan_ignore_patterns.get()};
  // The last argument is true only for files that were not requested from the cloud, so the two
  // kinds of request can be judged differently.
  auto [allowed, reason] =
      can_access_file_path_for_transcode(local_file.filename, local_file.directory_path, access, !requested_from_tarnel);
  if (!allowed) {
    // The version becomes ACTIVE even though no proxy will be made. The same happens for a later
    // RED part and when no transcoder fits, so the asset version does not wait for a transcode
    // that never comes.
    set_version_active(tarnel_api, local_file);
    if (job_id) tarnel::update_job_to_failed(tarnel_api, *job_id, reason.value_or(""));
    return std::nullopt;
  }

  // 2. RED detection.
  bool is_red = false;
  // A function set in the seams replaces the real detection entirely, so neither the parsed media
  // info nor the REDLINE binary is used then.
  if (seams.is_red_format) {
    is_red = seams.is_red_format(path, media_info);
  } else {
    std::optional<utils::MediaInfoCustom> info;
    if (!media_info.is_null()) info = utils::media_info_from_json(media_info);
    is_red = utils::is_red_file(path, info ? &*info : nullptr, s.redline_binary);
  }
  extract_metadata_log().info("{}:red format: {}", path, is_red ? "True" : "False");

  // 3.-4. Metadata and selection.
  json metadata = utils::extract_metadata(path, s.no_data_read_during_scan, extraction_options(s, media_info, false));
  agent::TranscoderPtr transcoder;
  try {
    transcoder = select_file_local_transcoder(local_file.filename, metadata, s.storage_transcoders, media_info, is_red,
                                              requested_from_tarnel, path);
  } catch (const SelectTranscoderError& e) {
    // 5. A later part of a RED sequence.
    extract_metadata_log().warning("{}", e.what());
    set_version_active(tarnel_api, local_file);
    if (job_id) {
      // Every API error is only logged here, not just a 404: the skip is already decided and there
      // is no row to undo.
      try {
        tarnel_api.update_tarnel_job(*job_id, json{{"status", constants::TARNEL_JOB_STATUS_SKIPPED},
                                                   {"error_message", cut(e.what())}});
      } catch (const APIException& api_error) {
        extract_metadata_log().warning("{}:Failed to update job status: {}", *job_id, api_error.what());
      }
    }
    return std::nullopt;
  }

  // 6. None fits.
  if (!transcoder) {
    std::string text = fmt::format("No matching transcoder found for file \"{}\"", storage_path);
    extract_metadata_log().info("{}", text);
    // Drops the cached media info and clears the metadata on the record, so nothing read for this
    // file is kept once no transcoder wants it.
    utils::delete_files_media_info_cache(path);
    local_file.metadata.reset();
    db_files.atomic_save(local_file);
    if (!local_file.version_id || local_file.version_id->empty()) {
      std::string error;
      // Called for its side effects only: it repairs the version id that set_version_active needs,
      // or finds that the cloud file is gone. The row it builds is thrown away, so the transcoder
      // id passed here does not matter.
      if (!prepare_row(tarnel_api, local_file, s.local_storage_id, EXTRACT_MEDIAINFO_TRANSCODER_ID, priority,
                       requested_from_tarnel, error))
        return error;
    }
    set_version_active(tarnel_api, local_file);
    if (job_id) tarnel::update_tarnel_job_to_skipped(tarnel_api, *job_id, json{{"error_message", text}});
    return text;
  }

  // 7. The chosen one; earlier rows of the file that ended or wait for upload go.
  const std::string transcoder_id = row_transcoder_id(*transcoder);
  extract_metadata_log().info("{}:{}:Selected transcoder: {}", job_text, storage_path, transcoder->transcoder_type());
  // Proxy uploads of the file are aborted before their rows are deleted below. The loop repeats
  // the abort with each row's own path, which covers rows stored under a directory or name other
  // than the file's current one.
  tasks::abort_tasks(tasks::TASK_WORKER_PROXY_UPLOADS, local_file.directory_path, local_file.filename);
  for (auto& row : file_rows(s.local_storage_id, local_file)) {
    tasks::abort_tasks(tasks::TASK_WORKER_PROXY_UPLOADS, row.directory_path, row.filename);
    // Rows that are waiting or running stay, this stage's own row among them, and are left to the
    // duplicate rule. Ended rows and those in upload are gone before that rule runs.
    if (row.job_status == constants::TRANSCODING_STATUS_RESULT_UPLOAD || row.is_done()) db.atomic_delete_instance(row);
  }

  // 8. The duplicate rule.
  if (priority_raised(tarnel_api, s, transcoder_id, local_file, job_id, priority, requested_from_tarnel))
    return std::nullopt;

  // 9. The row.
  std::string error;
  auto row = prepare_row(tarnel_api, local_file, s.local_storage_id, transcoder_id, priority, requested_from_tarnel,
                         error);
  if (!row) return error;
  // A given job id is reused, so the job that asked for the file follows the transcode too. A new
  // job is created only when local proxy creation is on, because otherwise no row is saved and the
  // job would have nothing behind it.
  if (job_id && !job_id->empty()) {
    row->tarnel_job_id = uuid_of(job_id);
  } else if (s.local_proxy_transcoding) {
    try {
      row->tarnel_job_id =
          uuid_of(create_waiting_job(tarnel_api, job_fields(local_file, transcoder_id, s.local_storage_id, priority)));
    } catch (const std::exception& e) {
      extract_metadata_log().error("{}:Failed to create a transcode job {}", storage_path, e.what());
    }
  }

  // 10. Queued.
  if (s.local_proxy_transcoding) {
    // The row is saved before the history entry is sent, so a failing history call is logged and
    // the transcode stays queued. The entry's job id is null when no cloud job could be created.
    db.atomic_save(*row);
    extract_metadata_log().info("{}:{}:transcoding job queued <{}>", text_of(row->tarnel_job_id), storage_path, row->id);
    json entry = {{"operation_type", "TRANSCODE"},
                  {"operation_description", "Generated proxy"},
                  {"job_id", row->tarnel_job_id ? json(row->tarnel_job_id->str()) : json(nullptr)}};
    try {
      tarnel_api.create_asset_history_entry(text_of(local_file.asset_id), entry);
    } catch (const APIException& e) {
      extract_metadata_log().error("Failed to add asset history for proxy generation of asset {}: {}", text_of(local_file.asset_id),
                  e.what());
    }
    return std::nullopt;
  }

  // 11. Local proxy creation is off.
  if (job_id && !job_id->empty()) {
    try {
      tarnel_api.update_tarnel_job(*job_id, json{{"status", constants::TARNEL_JOB_STATUS_ABORTED},
                                                 {"error_message", "Local proxy creation disabled."}});
    } catch (const APIException& e) {
      // A job that no longer exists needs no update, so a 404 is only logged. Other errors are
      // rethrown, and in execute that leaves this stage's row in place.
      if (tarnel::status_of(e) != 404) throw;
      extract_metadata_log().warning("Job<{}> does not exist! \"{}\"", *job_id, storage_path);
    }
  }
  return std::nullopt;
}

}  // namespace tsg::transcoding
