/*
 * Writes the side files of an export, namely metadata views, transcripts, posters and proxies, and
 * reports each one's outcome on its job step. export_side_file picks an exporter by step name and
 * runs it. Metadata and transcripts share the base run: fetch the data, settle the destination
 * path, turn the data into text, then write it within a tracked file transfer. Posters and proxies
 * replace that run, because they fetch a list of objects and download each from its URL. The
 * exporters hold a reference to the transfer object, which supplies the API client, conflict
 * checks and step updates and must outlive them.
 */
#include "agents/transfers/metadata_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "agents/transfers/destination_folders.h"
#include "cloud/tarnel_api.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/json_fields.h"
#include "core/logging/logging.h"
#include "core/storage_errors.h"
#include "core/text.h"
#include "db/models.h"
#include "db/sqlite.h"
#include "media/sidecar_writers.h"
#include "storage/common.h"

namespace tsg::transfers {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

const logging::Logger& export_log() { return file_set_downloader_log(); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 have where char is signed.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Keeps writing until the whole text is out, since write() may take only part of it. With 10000
// bytes and a first call that takes 4096, the next call starts at offset 4096 and asks for 5904.
void write_all(int fd, const std::string& text, const std::string& path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is simply
      // tried again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
}

// Writes `text` to `path` through a hidden file beside it, synced and renamed
// into place, then syncs the folder; returns the size written.
long long write_file_into_place(const std::string& path, const std::string& text) {
  // The hidden file has to be on the same filesystem as the target, because rename() cannot cross
  // filesystems. Readers of `path` see either the previous file or the complete new one.
  const std::string hidden = remote_storage::download_data_path(path);
  // O_TRUNC clears what an earlier interrupted write may have left under the hidden name.
  const int fd = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + hidden);
  try {
    write_all(fd, text, hidden);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // pointing at incomplete content.
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync " + hidden);
  } catch (...) {
    ::close(fd);
    ::unlink(hidden.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(hidden.c_str(), path.c_str()) != 0) {
    // The error code is saved first because unlink() may overwrite errno.
    const int err = errno;
    ::unlink(hidden.c_str());
    throw std::system_error(err, std::generic_category(), "rename " + hidden);
  }
  // Syncing the folder makes the rename itself durable. A folder that cannot be opened is passed
  // over, as the file is already in place by then.
  const std::string folder = fs::path(path).parent_path().string();
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return static_cast<long long>(text.size());
}

void fill_exported_row(FileModel& row, const std::string& asset_id) {
  // An asset id that does not parse as a UUID leaves the row's asset_id as it was and raises no
  // error.
  if (auto id = Uuid::parse(asset_id)) row.asset_id = *id;
  row.growing = false;
  row.exported = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// ExportBase
// ---------------------------------------------------------------------------

ExportBase::ExportBase(FileSetTransfer& file_set_transfer, std::string output_folder, std::string output_filename,
                       std::string asset_id, std::string tarnel_job_id, std::string tarnel_job_step_id,
                       std::optional<std::string> poster_download_url, std::optional<std::string> metadata_view_id,
                       std::optional<std::string> metadata_format, std::optional<std::string> transcription_format,
                       bool overwrite)
    : file_set_transfer(file_set_transfer),
      output_folder(std::move(output_folder)),
      output_filename(std::move(output_filename)),
      asset_id(std::move(asset_id)),
      tarnel_job_id(std::move(tarnel_job_id)),
      tarnel_job_step_id(std::move(tarnel_job_step_id)),
      poster_download_url(std::move(poster_download_url)),
      metadata_view_id(std::move(metadata_view_id)),
      metadata_format(std::move(metadata_format)),
      transcription_format(std::move(transcription_format)),
      overwrite(overwrite) {}

// The status methods below all go through here, so an exporter only ever updates the one step it
// was constructed with.
void ExportBase::update_export_job_step(const json& fields) {
  file_set_transfer.update_job_step(tarnel_job_id, tarnel_job_step_id, fields);
}
void ExportBase::export_started(const std::string& message) {
  update_export_job_step({{"status", "IN_PROGRESS"}, {"message", message}});
}
void ExportBase::export_done(const std::string& message) {
  update_export_job_step({{"status", EXPORT_STEP_DONE}, {"message", message}});
}
void ExportBase::export_failed(const std::string& message) {
  update_export_job_step({{"status", EXPORT_STEP_FAILED}, {"message", utils::cut(message, 1000)}});
}
void ExportBase::export_skipped(const std::string& message) {
  update_export_job_step({{"status", EXPORT_STEP_SKIPPED}, {"message", utils::cut(message, 1000)}});
}

// An empty optional tells run_export to stop with SKIPPED. run_export does not update the step in
// that case, so an override has to call export_skipped itself before returning it.
std::optional<ojson> ExportBase::get_export_data() { return std::nullopt; }

// A JSON string is returned as its bare text, without the quotes and escapes dump() would add.
// Transcripts rely on this, since they arrive here as one JSON string.
std::string ExportBase::get_data_stream(const ojson& export_data) {
  return export_data.is_string() ? export_data.get<std::string>() : export_data.dump();
}

std::optional<std::string> ExportBase::confirm_that_destination_location_is_available() { return std::nullopt; }

// Throws PathOutsideRootError when the name would resolve outside the output folder; callers turn
// that into a failed step or a skipped object.
std::string ExportBase::contained_path(const std::string& name) const {
  return utils::resolve_under_root(output_folder, {name});
}

// Builds the full path of a side file and checks it for conflicts. Whenever it throws
// FilePathExist it has already marked the step FAILED, so run_export returns without reporting
// again.
std::string ExportBase::side_file_name(const std::string& extension, const char* what) {
  // Leading separators are dropped so that the name is taken as relative to the output folder:
  // "/reports/a" with extension "csv" becomes "reports/a.csv".
  std::size_t start = 0;
  while (start < output_filename.size() && (output_filename[start] == '/' || output_filename[start] == '\\')) ++start;
  const std::string name = output_filename.substr(start) + "." + extension;
  try {
    const std::string path = contained_path(name);
    const fs::path p(path);
    // The name may contain subfolders, so the check gets the parent of the resolved path and not
    // output_folder.
    file_set_transfer.check_for_local_file_conflict(p.parent_path().string(), p.filename().string(), overwrite);
    return path;
  } catch (const FilePathExist& e) {
    export_log().error("Failed to export {}. {}", what, e.what());
    export_failed(e.what());
    throw;
  } catch (const utils::PathOutsideRootError& e) {
    export_log().error("Failed to export {}. {}", what, e.what());
    export_failed(fmt::format("Side file name '{}' leaves the destination folder", name));
    // Rethrown as FilePathExist because that is the one exception run_export handles around this
    // call.
    throw FilePathExist(e.what());
  }
}

// Data is fetched before the destination is checked, so a missing view or transcript ends as
// SKIPPED even if the target file already exists. The order also lets an override validate its
// format before that format is used as a file extension.
std::string ExportBase::run_export() {
  export_started();
  std::optional<ojson> data;
  try {
    data = get_export_data();
  } catch (const ExportError& e) {
    // Overrides used with this run only throw ExportError and leave the reporting to this line.
    // The poster and proxy exporters report for themselves, as their own run does not.
    export_failed(e.what());
    return EXPORT_STEP_FAILED;
  }
  if (!data) return EXPORT_STEP_SKIPPED;
  std::optional<std::string> path;
  try {
    path = confirm_that_destination_location_is_available();
  } catch (const FilePathExist&) {
    return EXPORT_STEP_FAILED;
  }
  // Reached when an exporter keeps the base version of the path method, which returns no path.
  if (!path) {
    export_log().warning("Did not get any file name, will abort metadata export");
    export_failed("Did not get any file name");
    return EXPORT_STEP_FAILED;
  }
  // The text is built before the transfer begins, so an error in a format writer leaves the
  // destination untouched.
  const std::string text = get_data_stream(*data);
  const fs::path target(*path);
  try {
    // The first callback fills in the database row, and the second does the write and stores the
    // size that was written.
    file_set_transfer.transferring_single_file(
        target.filename().string(), target.parent_path().string(), std::nullopt, FILE_TYPE_FILE,
        [&](FileModel& row) { fill_exported_row(row, asset_id); },
        [&](FileModel& row) {
          file_set_transfer.can_download_to_destination(*path);
          row.size = write_file_into_place(*path, text);
        });
  } catch (const IntegrityError& e) {
    export_log().error("Failed to export data. {}", e.what());
    export_failed(e.what());
    return EXPORT_STEP_FAILED;
  }
  export_done();
  return EXPORT_STEP_DONE;
}

// Downloads each object in turn and carries on past those without a usable name or with a
// conflict. The step fails only if none was exported; a partial result still counts as DONE, with
// the numbers in the message.
std::string ExportBase::export_media_objects(const json& objects, const char* kind) {
  const std::string label = kind;  // "poster" or "proxy"
  const std::size_t total = objects.size();
  std::size_t exported = 0;
  std::size_t index = 0;
  for (const auto& object : objects) {
    // Counts skipped objects as well, so the number in a file name is the object's position in the
    // list, not the count of exports so far.
    ++index;
    const std::string own_name = utils::any_text_field(object, "name");
    std::string name = own_name;
    // Several objects may share one name, so each gets a suffix to keep them apart. With the name
    // "a.jpg" and ".jpg" as its extension, the second of three posters becomes "a_poster_2.jpg"; a
    // single object keeps its own name.
    if (total > 1) {
      const std::string ext = utils::get_file_extension(own_name);
      const std::string root = own_name.substr(0, own_name.size() - ext.size());
      name = fmt::format("{}_{}_{}{}", root, label, index, ext);
    }
    // Tests the object's own name, because with several objects `name` already holds a generated
    // suffix and is never empty.
    if (own_name.empty()) {
      export_log().warning("Failed to export {} {} of {}, it has no name", label, index, asset_id);
      continue;
    }
    std::string path;
    try {
      path = contained_path(name);
    } catch (const utils::PathOutsideRootError& e) {
      export_log().warning("Failed to export {} {}, the name leaves the destination folder: {}", label, name,
                           e.what());
      continue;
    }
    const fs::path target(path);
    try {
      file_set_transfer.check_for_local_file_conflict(target.parent_path().string(), target.filename().string(),
                                                      overwrite);
    } catch (const FilePathExist&) {
      // A conflict costs only this object and leaves the step alone, unlike side_file_name, where
      // the single output decides the whole step.
      export_log().warning("Failed to export {} {}, file exists", label, name);
      continue;
    }
    file_set_transfer.transferring_single_file(
        target.filename().string(), target.parent_path().string(), std::nullopt, FILE_TYPE_FILE,
        [&](FileModel& row) { fill_exported_row(row, asset_id); },
        [&](FileModel& row) {
          file_set_transfer.can_download_to_destination(path);
          remote_storage::DownloadOptions options;
          options.file_key = name;
          options.download_url = utils::any_text_field(object, "url");
          options.asset_id = asset_id;
          remote_storage::download_file(path, options);
          // The size is read from the finished file on disk and not taken from the object's
          // record.
          row.size = static_cast<long long>(fs::file_size(path));
        });
    ++exported;
  }
  const std::string plural = label == "proxy" ? "proxies" : "posters";
  if (exported == 0) {
    export_failed(fmt::format("Failed to export {}", plural));
    return EXPORT_STEP_FAILED;
  }
  // With 2 of 3 posters written the message reads "Not all posters were exported, 2 out of 3".
  if (exported < total) {
    export_done(fmt::format("Not all {} were exported, {} out of {}", plural, exported, total));
    return EXPORT_STEP_DONE;
  }
  export_done();
  return EXPORT_STEP_DONE;
}

// ---------------------------------------------------------------------------
// ExportMetadata
// ---------------------------------------------------------------------------

std::optional<std::string> ExportMetadata::confirm_that_destination_location_is_available() {
  // run_export calls this after get_export_data has accepted the format, so the extension can only
  // be csv, json or xml, in lower case whatever the record's spelling.
  return side_file_name(lower(metadata_format.value_or("")), "metadata");
}

// Rejects an unknown format before any request is made. A 404 means the asset has no such view and
// skips the step, while other API errors and an empty view fail it.
std::optional<ojson> ExportMetadata::get_export_data() {
  const std::string format = upper(metadata_format.value_or(""));
  if (format != "CSV" && format != "JSON" && format != "XML")
    throw ExportError(fmt::format("Unsupported metadata format: {}", metadata_format.value_or("")));
  ojson view;
  try {
    view = file_set_transfer.tarnel_api.get_metadata_view_ordered(asset_id, metadata_view_id.value_or(""),
                                                                  std::nullopt, {404});
  } catch (const APIException& e) {
    if (e.status_code == 404) {
      export_log().info("Metadata view missing {}", asset_id);
      export_skipped("Metadata view missing");
      return std::nullopt;
    }
    throw ExportError(fmt::format("Failed to load metadata view: {}", utils::cut(e.what(), 500)));
  }
  // Null, {} and [] are all empty here.
  if (view.is_null() || view.empty()) {
    export_log().error("Failed to request metadata view {}", asset_id);
    throw ExportError("Metadata view missing.");
  }
  // Catches what empty() lets through, such as a string, a number or a filled array; the format
  // writers are given an object only.
  if (!view.is_object()) throw ExportError("Metadata view missing.");
  return view;
}

std::string ExportMetadata::get_data_stream(const ojson& export_data) {
  const std::string format = upper(metadata_format.value_or(""));
  if (format == "CSV") return utils::metadata_view_to_csv(export_data);
  if (format == "JSON") return utils::metadata_view_to_json(export_data);
  // XML needs no test of its own, as get_export_data has already refused everything but the three
  // formats.
  return utils::metadata_view_to_xml(export_data);
}

// ---------------------------------------------------------------------------
// ExportTranscription
// ---------------------------------------------------------------------------

std::optional<std::string> ExportTranscription::confirm_that_destination_location_is_available() {
  // The extension comes from the format in the record, not from the shortened value that
  // get_export_data sends to the API.
  return side_file_name(lower(transcription_format.value_or("")), "transcription");
}

std::optional<ojson> ExportTranscription::get_export_data() {
  const std::string requested = transcription_format.value_or("");
  // Any format ending in "vtt", in any letter case, is requested as "vtt", for example "WebVTT".
  // Other formats are sent exactly as the record has them.
  const std::string asked = ends_with(lower(requested), "vtt") ? "vtt" : requested;
  std::string body;
  try {
    body = file_set_transfer.tarnel_api.get_transcription(asset_id, asked, {404});
  } catch (const APIException& e) {
    if (e.status_code == 404) {
      export_log().info("Transcription missing {}", asset_id);
      export_skipped("Asset has no transcriptions");
      return std::nullopt;
    }
    throw ExportError(fmt::format("Failed to load transcript: {}", utils::cut(e.what(), 500)));
  }
  // An empty answer is a failure, whereas a 404 above is a skip.
  if (body.empty()) throw ExportError(fmt::format("Failed to request transcript {}", body));
  // Wraps the text as one JSON string, which the base get_data_stream unwraps again unchanged.
  return ojson(body);
}

// ---------------------------------------------------------------------------
// ExportPoster and ExportProxy
// ---------------------------------------------------------------------------

std::optional<ojson> ExportPoster::get_export_data() {
  json page;
  try {
    page = file_set_transfer.tarnel_api.get_keyframes(asset_id, true);
  } catch (const APIException& e) {
    if (e.status_code == 404) {
      export_log().info("Keyframes missing {}", asset_id);
      export_skipped("Asset has no keyframes.");
      // An empty list, not an empty optional; run_export treats both as nothing to export.
      return ojson::array();
    }
    // Reported here because ExportPoster::run_export only logs the ExportError. Without this call
    // the step would stay IN_PROGRESS.
    export_failed(e.what());
    throw ExportError(fmt::format("Failed to load keyframes: {}", utils::cut(e.what(), 500)));
  }
  ojson posters = ojson::array();
  // An answer that is not an object counts as one without keyframes, so the step ends SKIPPED and
  // not FAILED.
  const json objects = page.is_object() ? page.value("objects", json::array()) : json::array();
  for (const auto& keyframe : objects)
    if (keyframe.is_object() && utils::any_text_field(keyframe, "type") == "POSTER") posters.push_back(ojson(keyframe));
  return posters;
}

// Replaces the base run, since there may be several outputs, each named after its own object and
// not after output_filename.
std::string ExportPoster::run_export() {
  export_started();
  std::optional<ojson> posters;
  try {
    posters = get_export_data();
  } catch (const ExportError& e) {
    export_log().error("{}:{}", asset_id, e.what());
    return EXPORT_STEP_FAILED;
  }
  if (!posters || posters->empty()) {
    export_skipped("Asset has no posters");
    return EXPORT_STEP_SKIPPED;
  }
  // Converted from ordered to plain JSON because export_media_objects takes the plain type, which
  // posters and proxies share.
  return export_media_objects(json(*posters), "poster");
}

std::optional<ojson> ExportProxy::get_export_data() {
  json page;
  try {
    page = file_set_transfer.tarnel_api.get_asset_proxies(asset_id, std::nullopt, {404});
  } catch (const APIException& e) {
    if (e.status_code == 404) {
      export_log().info("Proxy missing {}", asset_id);
      export_skipped("Asset has no proxies.");
      return ojson::array();
    }
    // As with posters, the step must be marked FAILED before throwing, because the run method
    // below only logs.
    export_failed(e.what());
    throw ExportError(fmt::format("Failed to load proxies: {}", utils::cut(e.what(), 500)));
  }
  ojson proxies = ojson::array();
  const json objects = page.is_object() ? page.value("objects", json::array()) : json::array();
  // Every object in the list is kept, without a filter on type as there is for posters.
  for (const auto& proxy : objects)
    if (proxy.is_object()) proxies.push_back(ojson(proxy));
  return proxies;
}

std::string ExportProxy::run_export() {
  export_started();
  std::optional<ojson> proxies;
  try {
    proxies = get_export_data();
  } catch (const ExportError& e) {
    export_log().error("{}:{}", asset_id, e.what());
    return EXPORT_STEP_FAILED;
  }
  if (!proxies || proxies->empty()) {
    export_skipped("Asset has no proxies");
    return EXPORT_STEP_SKIPPED;
  }
  return export_media_objects(json(*proxies), "proxy");
}

// ---------------------------------------------------------------------------
// Entry of the download job and the local export
// ---------------------------------------------------------------------------

std::string export_side_file(FileSetTransfer& destination, const std::string& step_name,
                             const std::optional<std::string>& folder, const std::string& name,
                             const std::string& step_id, bool overwrite) {
  const json& record = destination.transfer;
  const std::string job_id = utils::any_text_field(record, "job_id");
  const std::string asset_id = utils::any_text_field(record, "asset_id");
  // No exporter exists yet at this point, so the step is updated directly on the transfer. The
  // local export always passes a folder, falling back to the mount point.
  if (!folder) {
    const std::string message = "Side files need a destination folder, and none is chosen yet";
    export_log().warning("{}:{}: {}", job_id, step_name, message);
    destination.update_job_step(job_id, step_id, {{"status", EXPORT_STEP_FAILED}, {"message", message}});
    return EXPORT_STEP_FAILED;
  }
  auto optional_text = [&](const char* key) -> std::optional<std::string> {
    const auto it = record.find(key);
    // Booleans carry no id or format, so they count as absent, as null does; a number or string is
    // passed on as text.
    if (it == record.end() || it->is_null() || it->is_boolean()) return std::nullopt;
    return utils::any_text_field(record, key);
  };
  if (step_name == "export_metadata") {
    ExportMetadata exporter(destination, *folder, name, asset_id, job_id, step_id, std::nullopt,
                            optional_text("export_metadata_view"), optional_text("export_metadata_format"),
                            std::nullopt, overwrite);
    return exporter.run_export();
  }
  if (step_name == "export_transcription") {
    ExportTranscription exporter(destination, *folder, name, asset_id, job_id, step_id, std::nullopt, std::nullopt,
                                 std::nullopt, optional_text("export_transcription_format"), overwrite);
    return exporter.run_export();
  }
  if (step_name == "export_posters") {
    ExportPoster exporter(destination, *folder, name, asset_id, job_id, step_id, std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt, overwrite);
    return exporter.run_export();
  }
  if (step_name == "export_proxy") {
    ExportProxy exporter(destination, *folder, name, asset_id, job_id, step_id, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, overwrite);
    return exporter.run_export();
  }
  // A step name outside the four is a programming error and raises an exception, where an export
  // that goes wrong returns a status.
  throw std::invalid_argument("Unknown side-file step: " + step_name);
}

}  // namespace tsg::transfers
