/*
 * Exports a file set within one mounted storage: side files first, then copies of the original
 * files. The constructor unpacks a single transfer record into fields, and everything afterwards
 * works from those fields and the base class's settings. Originals pass through locking, conflict
 * checking and copying, in that order, and progress is reported on a job step as it goes. A
 * failure while fetching or copying originals ends as a FAILED status in the returned map and on
 * the job step, not as an exception, so callers have to read the map.
 */
#include "agents/transfers/local_export.h"

#include "agents/transfers/metadata_export.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "core/storage_errors.h"
#include "cloud/tarnel_api.h"
#include "core/files.h"
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::transfers {

namespace fs = std::filesystem;

namespace {

// Only a JSON boolean true counts; a missing key, null, the number 1 or the string "true" gives
// false.
bool is_true(const nlohmann::json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}
// Null, false and "" mean not asked for, and any other value means asked for, so both true and a
// text such as "abc" switch a side file on.
bool requested(const nlohmann::json& v) {
  return !(v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()));
}
using utils::cut;
}  // namespace

FileSetExportLocal::FileSetExportLocal(TarnelAPI& tarnel_api, FileSetTransferSettings settings,
                                       nlohmann::json transfer, std::shared_ptr<std::mutex> lock)
    : FileSetTransfer(tarnel_api, std::move(settings), std::move(transfer), std::move(lock)) {
  // The parameters were moved into the base class before this body runs, so the record and the
  // settings must be read through `this`; the parameters of the same names may already be emptied.
  const nlohmann::json& r = this->transfer;
  job_id = utils::string_field(r, "job_id");
  transfer_id = utils::optional_string_field(r, "id");
  // An original_file_set_id in the record takes precedence over file_set_id, and the files to copy
  // are later looked up by the id chosen here.
  file_set_id = r.contains("original_file_set_id") ? utils::string_field(r, "original_file_set_id")
                                                   : utils::string_field(r, "file_set_id");
  destination_directory_path =
      download_folder ? utils::get_relpath(*download_folder, this->settings.mount_point) : std::string();
  destination_filename = utils::optional_string_field(r, "destination_filename");
  destination_file_set_name = utils::optional_string_field(r, "destination_file_set_name");
  asset_id = utils::string_field(r, "asset_id");
  overwrite = is_true(r, "overwrite");
  export_metadata_view = r.value("export_metadata_view", nlohmann::json());
  export_metadata_format = r.value("export_metadata_format", nlohmann::json());
  export_transcription_format = r.value("export_transcription_format", nlohmann::json());
  export_posters = is_true(r, "export_posters");
  export_original = is_true(r, "export_original");
  export_proxy = is_true(r, "export_proxy");
  // When job_steps is missing or not an object, the step ids stay empty strings and the rest of
  // the record still applies.
  const nlohmann::json steps = r.value("job_steps", nlohmann::json());
  if (steps.is_object()) {
    transfer_file_step = utils::string_field(steps, "transfer_file");
    export_metadata_step = utils::string_field(steps, "export_metadata");
    export_transcription_step = utils::string_field(steps, "export_transcription");
    export_posters_step = utils::string_field(steps, "export_posters");
    export_proxy_step = utils::string_field(steps, "export_proxy");
  }
}

void FileSetExportLocal::export_file_started() {
  update_job_step(job_id, transfer_file_step,
                  {{"status", "IN_PROGRESS"}, {"label", "Export files"}, {"message", "Export files locally"}});
}
void FileSetExportLocal::export_file_done() {
  update_job_step(job_id, transfer_file_step, {{"status", "DONE"}, {"label", "Export files"}, {"message", ""}});
}
// Exception texts can be long, so the message is cut with a limit of 1000 before it goes to the
// job step.
void FileSetExportLocal::export_file_failed(const std::string& error_message) {
  update_job_step(job_id, transfer_file_step,
                  {{"status", "FAILED"}, {"label", "Export files"}, {"message", cut(error_message, 1000)}});
}
void FileSetExportLocal::export_file_skipped(const std::string& error_message) {
  update_job_step(job_id, transfer_file_step,
                  {{"status", "SKIPPED"}, {"label", "Export files"}, {"message", cut(error_message, 1000)}});
}

// Works in three passes over the same list: lock every output, check every output, then copy. A
// lock or conflict problem with the last file is therefore found before the first file has been
// copied.
void FileSetExportLocal::copy_files(const nlohmann::json& files) {
  const auto names = utils::get_file_to_output_filename_map(files, destination_filename);
  const std::string folder = *download_folder;
  const std::string owner = transfer_id.value_or(TRANSFER_WITHOUT_ID);
  // Gives the output name for a file, falling back to its own name when the map has no entry. All
  // three passes must use this one function, or the path locked would differ from the path
  // written.
  auto output_of = [&](const nlohmann::json& file) {
    // The map is keyed by text, so a numeric id is dumped first: 17 is looked up as "17".
    const std::string id = file["id"].is_string() ? file["id"].get<std::string>() : file["id"].dump();
    auto it = names.find(id);
    return it != names.end() ? it->second : utils::text_field(file, "name");
  };
  for (const auto& file : files) {
    auto [acquired, holder] = acquire_download_destination_lock(folder, output_of(file), owner);
    if (!acquired) throw TransferError(fmt::format("Another job present <{}>", holder.value_or("")));
  }
  for (const auto& file : files) check_for_local_file_conflict(folder, output_of(file), overwrite);
  for (const auto& file : files) {
    const std::string output = output_of(file);
    const std::string source =
        utils::get_absolute_path(settings.mount_point, {utils::text_field(file, "directory_path"), utils::text_field(file, "name")});
    transferring_single_file(
        output, folder, std::nullopt, utils::text_field(file, "file_type", FILE_TYPE_FILE),
        [&](FileModel& row) {
          if (file.contains("size") && file["size"].is_number_integer()) row.size = file["size"].get<long long>();
          if (file.contains("checksum") && file["checksum"].is_string())
            row.checksum = file["checksum"].get<std::string>();
          row.growing = false;
          row.exported = true;
        },
        [&](FileModel&) {
          try {
            copy_local_file(source, folder, output);
          } catch (const std::system_error& e) {
            // A permission error alone does not fail the copy: it is accepted if the destination
            // exists with the same size as the source. Other system errors go straight up.
            if (e.code().value() != EACCES && e.code().value() != EPERM) throw;
            app_log().error("{}:Local export raised error. {}", job_id, e.what());
            const std::string destination = utils::get_absolute_path(folder, {output});
            std::error_code ec;
            const auto got = fs::file_size(destination, ec);
            // Without a readable destination there is nothing to compare, and this bare throw
            // passes on the original permission error, not the one in `ec`.
            if (ec) throw;
            // `ec` is reused, so a source whose size cannot be read also ends in the TransferError
            // below. With 100 bytes at the destination and 120 at the source, the copy fails as
            // well.
            const auto want = fs::file_size(source, ec);
            // A copy of another size is not a copy.
            if (ec || got != want) {
              app_log().warning("{}:Local export size differ: {} != {}", job_id, got, want);
              throw TransferError(fmt::format("Local export size differ: {} != {}", got, want));
            }
          }
        });
    // Each lock is given up as soon as its own file is done, not at the end of the whole set.
    release_download_destination_lock(folder, output);
  }
}

nlohmann::json FileSetExportLocal::export_file_set() {
  nlohmann::json results = nlohmann::json::object();
  const std::string folder = download_folder.value_or(settings.mount_point);
  // The explicit file name wins, then the file set name, then an empty string. Exporters of
  // metadata and transcripts append their extension to it.
  const std::string side_name = destination_filename.value_or(destination_file_set_name.value_or(""));
  // The first element doubles as key in the result map and as the step name that export_side_file
  // compares, so a changed spelling there raises std::invalid_argument.
  const std::vector<std::tuple<std::string, bool, std::string>> side_files = {
      {"export_metadata", requested(export_metadata_view), export_metadata_step},
      {"export_transcription", requested(export_transcription_format), export_transcription_step},
      {"export_posters", export_posters, export_posters_step},
      {"export_proxy", export_proxy, export_proxy_step},
  };
  for (const auto& [step, wanted, step_id] : side_files) {
    if (!wanted) continue;
    results[step] = export_side_file(*this, step, folder, side_name, step_id, overwrite);
  }
  // Side files have been handled by now, so a record may ask for them alone; the originals are
  // then reported as SKIPPED.
  if (!export_original) {
    results["transfer_file"] = "SKIPPED";
    export_file_skipped();
    return results;
  }
  // The file lookup sits inside the try too, so a failed API request marks the step FAILED just
  // like a failed copy.
  try {
    export_file_started();
    const nlohmann::json files = tarnel_api.get_files_for_file_set(asset_id, file_set_id);
    copy_files(files);
    results["transfer_file"] = "DONE";
    export_file_done();
  } catch (const std::exception& e) {
    export_file_failed(e.what());
    results["transfer_file"] = "FAILED";
  }
  return results;
}

}  // namespace tsg::transfers
