/*
 * Takes queued subtitle rows one at a time, converts each file to a WebVTT document and uploads it
 * to its asset. run() pulls the rows and announces each through the start callback; transcode()
 * then reads the media information, picks a converter by format, uploads the result and settles
 * both the local row and the cloud job. The converters share one file reader and one result
 * builder. Errors that concern a single file stay with that file, while cloud and database errors
 * that leave transcode() end the run.
 */
#include "transcoding/subtitles/subtitles.h"

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "db/sqlite.h"
#include "media/media_info.h"
#include "platform/process_child.h"
#include "transcoding/queue.h"
#include "transcoding/subtitles/captions.h"
#include "transcoding/subtitles/stlutils.h"
#include "transcoding/subtitles/subtitle_utils.h"
#include "transcoding/transcoder_registry.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

using json = nlohmann::json;
namespace c = tsg::constants;

namespace tsg::transcoding {

namespace {

// Reads in binary mode so that the converters get the exact bytes; the STL reader depends on fixed
// block offsets. An empty file gives an empty string, and rejecting it is left to the converter.
std::string subtitle_file_bytes(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("Cannot open \"{}\"", file_path));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("Cannot read \"{}\"", file_path));
  return data;
}

SubtitleConversion subtitle_result(std::string data, const std::string& language, bool closed_captions) {
  SubtitleConversion out;
  out.data = std::move(data);
  out.language = language;
  out.closed_captions = closed_captions;
  out.name = "Subtitle " + language + (closed_captions ? " (CC)" : "");
  return out;
}

void subtitle_job_update(TarnelAPI& api, const TranscodingJobModel& job, const json& fields) {
  // A row without a cloud job id has nothing to update, so callers may report progress for each
  // row without testing for one.
  if (job.tarnel_job_id) api.update_tarnel_job(job.tarnel_job_id->str(), fields);
}

void subtitle_job_failed(TarnelAPI& api, const TranscodingJobModel& job, const std::string& message) {
  subtitle_job_update(api, job, {{"status", c::TARNEL_JOB_STATUS_FAILED}, {"error_message", message}});
}

}  // namespace

// ---- conversions ---------------------------------------------------------------------------

SubtitleConversion convert_subrip(const std::string& file_path, const std::string& language, bool closed_captions) {
  return subtitle_result(captions::write_webvtt(captions::read_subrip(subtitle_file_bytes(file_path))), language, closed_captions);
}

SubtitleConversion convert_scc(const std::string& file_path, const std::string& language, bool closed_captions) {
  return subtitle_result(captions::write_webvtt(captions::read_scc(subtitle_file_bytes(file_path))), language, closed_captions);
}

SubtitleConversion convert_stl(const std::string& file_path, const std::string& language, bool closed_captions) {
  // Rich formatting is on, so italic, underline and similar codes come out as tags in the cue
  // text. The loop below reads one block after another from this object and moves its position, so
  // it can be walked only once.
  stlutils::STL stl(subtitle_file_bytes(file_path), true);
  // Each cue begins with its own newline, which makes the blank line WebVTT needs after the header
  // and between cues: "WEBVTT\n" and then "\n00:01.000 --> 00:02.500\nHello\n".
  std::string out = "WEBVTT\n";
  for (const auto& subtitle : stl) {
    std::string text;
    std::istringstream lines(subtitle.text);
    for (std::string line; std::getline(lines, line);) {
      // A blank line ends a cue in WebVTT, so text after one would be cut off from its cue.
      // "Hello\n\nWorld" becomes "Hello\nWorld".
      if (line.empty()) continue;
      if (!text.empty()) text += '\n';
      text += line;
    }
    out += "\n" + format_vtt_time(subtitle.start) + " --> " + format_vtt_time(subtitle.end) + "\n" + text + "\n";
  }
  return subtitle_result(std::move(out), language, closed_captions);
}

SubtitleConversion convert_webvtt(const std::string& file_path, const std::string& language, bool closed_captions) {
  std::string data = subtitle_file_bytes(file_path);
  // The cloud takes the document as text: a file that is not UTF-8 fails
  // here, in the conversion, rather than when it is sent.
  if (!captions::is_utf8(data)) throw captions::CaptionError("WebVTT file is not UTF-8 text");
  return subtitle_result(std::move(data), language, closed_captions);
}

// ---- the transcoder -------------------------------------------------------------------------

SubtitlesTranscode::SubtitlesTranscode(int max_jobs, std::string mount, std::string app, std::string url,
                                       std::string token, std::shared_ptr<const Config> cfg)
    : config(std::move(cfg)), app_id(std::move(app)), tarnel_url(std::move(url)), auth_token_(std::move(token)) {
  // These four fields are inherited, so they are assigned here and cannot stand in the initializer
  // list.
  type = SUBTITLES_TRANSCODER_TYPE;
  transcoder_id_value = c::SUBTITLES_TRANSCODER_ID;
  max_allowed_jobs = max_jobs;
  mount_point = std::move(mount);
}

SubtitlesTranscode::~SubtitlesTranscode() = default;

// The client passed in is ignored: the first call builds one from this object's own application
// id, URL and token, and later calls reuse it.
void SubtitlesTranscode::run(TarnelAPI&, const StartCallback& create_tarnel_job, int,
                             const QueryFilters& query_filters) {
  if (!api_) {
    std::string url = tarnel_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    api_ = std::make_unique<TarnelAPI>(app_id, url, auth_token_);
  }
  TarnelAPI& tarnel_api = *api_;
  get_queued_transcoder_jobs(
      tarnel_api, c::SUBTITLES_TRANSCODER_ID,
      [&](TranscodingJobModel& job) {
        create_tarnel_job(job, c::SUBTITLES_TRANSCODER_ID, std::nullopt, std::nullopt);
        try {
          transcode(tarnel_api, job);
        } catch (const APIException&) {
          // Handlers are tried in order, so these three rethrowing ones must stay ahead of the
          // std::exception handler, which would otherwise swallow those derived from it and let
          // the loop go on.
          throw;
        } catch (const DatabaseError&) {
          throw;
        } catch (const utils::ProcessExit&) {
          throw;
        } catch (const std::exception& e) {
          // The job is settled already (row deleted, cloud job FAILED); one
          // bad file must not end the worker.
          transcoding_log().error("{}/{}:{}", job.directory_path, job.filename, e.what());
        }
      },
      max_allowed_jobs, query_filters);
}

void SubtitlesTranscode::transcode(TarnelAPI& tarnel_api, TranscodingJobModel& job) {
  const std::string context = job.asset_id.str();
  transcoding_log().info("{}:Begin transcoding", context);
  subtitle_job_update(tarnel_api, job, {{"status", c::TARNEL_JOB_STATUS_STARTED}, {"progress_processed", 0}});
  const std::string path = utils::get_absolute_path(mount_point, job.directory_path, job.filename);

  std::optional<std::string> format;
  try {
    utils::MediaInfoOptions options;
    if (config) options.timeout = static_cast<double>(config->extract_mediainfo_timeout);
    options.file_extension = std::filesystem::path(job.filename).extension().string();
    options.cache_result = false;
    auto media_info =
        utils::get_media_info_with_timeout(path, config ? config->no_data_read_during_scan : false, options);
    // No media information leaves the format absent, so such a file ends as "Subtitle format not
    // supported" below and not as a read error.
    if (media_info) format = get_subtitle_format(*media_info);
  } catch (const std::exception&) {
    transcoding_log().error("Failed to read media_info");
    // The row goes before the cloud job is updated, here and in the other failure paths, so an
    // update that throws cannot leave a row that would be run again.
    delete_job(job);
    subtitle_job_failed(tarnel_api, job, "Failed to read media_info");
    throw;
  }
  if (!format) {
    delete_job(job);
    transcoding_log().error("Invalid subtitle format");
    subtitle_job_failed(tarnel_api, job, "Subtitle format not supported");
    return;
  }

  SubtitleConversion converted;
  try {
    // get_subtitle_format yields just four names, so the last branch is SCC. A format added there
    // needs its own branch here, or it would be read as SCC.
    if (*format == "SubRip")
      converted = convert_subrip(path);
    else if (*format == "EBU-STL")
      converted = convert_stl(path);
    else if (*format == "WebVTT")
      converted = convert_webvtt(path);
    else
      converted = convert_scc(path);
  } catch (const std::exception& e) {
    transcoding_log().error("Failed to convert subtitles");
    delete_job(job);
    subtitle_job_failed(tarnel_api, job, "Failed to convert subtitles");
    // Thrown again so that run() can log the file's path with the reason; the cloud job carries
    // only the general text.
    throw;
  }

  try {
    tarnel_api.add_subtitle(job.asset_id.str(), converted.data, converted.name,
                            job.format_id ? job.format_id->str() : std::string(), converted.language,
                            converted.closed_captions);
  } catch (const APIException& e) {
    transcoding_log().error("Failed to upload subtitles: {}", e.what());
    delete_job(job);
    subtitle_job_failed(tarnel_api, job, "Failed to upload subtitles");
    // Returns where the other failures throw: run() lets an APIException through, so throwing here
    // would stop the remaining rows because of one failed upload.
    return;
  }
  delete_job(job);
  subtitle_job_update(tarnel_api, job, {{"status", c::TARNEL_JOB_STATUS_FINISHED}, {"progress_processed", 100}});
  transcoding_log().info("{}:Finished transcoding", context);
}

// ---- registration ---------------------------------------------------------------------------

namespace {

agent::TranscoderPtr build_subtitles_transcoder(const agent::TranscoderContext& ctx) {
  const Config& cfg = ctx.config;
  // At least one slot is asked for even when the context allows none. The configuration is copied
  // into shared ownership, so the transcoder does not depend on how long the context lives.
  return std::make_shared<SubtitlesTranscode>(std::max(1, ctx.max_allowed_jobs), ctx.facts.mount_point, cfg.app_id,
                                              cfg.tarnel_url, cfg.auth_token, std::make_shared<const Config>(cfg));
}

}  // namespace

void install_subtitles_transcoder() {
  agent::register_transcoder_type(agent::TRANSCODER_KIND_SUBTITLES, build_subtitles_transcoder);
}

}  // namespace tsg::transcoding
