// Side files of downloads and local exports: the asset's metadata view (CSV,
// JSON or XML), its transcript, its poster images and its proxy files,
// written beside the copied media and each reported as its own job step.
//
// Contract:
// - run_export() returns the step status (DONE, FAILED or SKIPPED) after
//   reporting it. Missing views, transcripts, keyframes and proxies are
//   SKIPPED. Errors raised while a file is being written (a refused write
//   permission, a unique clash of a poster or proxy row, a failed poster or
//   proxy download, a file-system error) escape to the job, after the file's
//   row was removed again.
// - Every side-file name (the output name, a poster's or proxy's `name`) is
//   joined to the output folder through the containment helper: a name that
//   would leave the folder (or run through a link out of it) fails that file.
// - Bytes reach the final name only whole: each file is written under a
//   hidden name beside it and renamed into place.
//
// Threads: one export object per step, used by one thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tsg::transfers {

class FileSetTransfer;

inline constexpr const char* EXPORT_STEP_DONE = "DONE";
inline constexpr const char* EXPORT_STEP_FAILED = "FAILED";
inline constexpr const char* EXPORT_STEP_SKIPPED = "SKIPPED";

class ExportBase {
 public:
  // `file_set_transfer` must outlive the object; `output_folder` is absolute.
  ExportBase(FileSetTransfer& file_set_transfer, std::string output_folder, std::string output_filename,
             std::string asset_id, std::string tarnel_job_id, std::string tarnel_job_step_id,
             std::optional<std::string> poster_download_url = std::nullopt,
             std::optional<std::string> metadata_view_id = std::nullopt,
             std::optional<std::string> metadata_format = std::nullopt,
             std::optional<std::string> transcription_format = std::nullopt, bool overwrite = false);
  virtual ~ExportBase() = default;
  ExportBase(const ExportBase&) = delete;
  ExportBase& operator=(const ExportBase&) = delete;

  // The destination object's update_job_step for this job and step (nothing
  // when the step id is empty).
  void update_export_job_step(const nlohmann::json& fields);
  void export_started(const std::string& message = "Exporting");
  void export_done(const std::string& message = "");
  void export_failed(const std::string& message);   // cut to 1000 characters
  void export_skipped(const std::string& message);  // cut to 1000 characters

  // The data to write, or absent (the step was reported SKIPPED). Throws
  // ExportError for data that cannot be had.
  virtual std::optional<nlohmann::ordered_json> get_export_data();
  // The text written to the file: the base gives the data's text.
  virtual std::string get_data_stream(const nlohmann::ordered_json& export_data);
  // The output file name, or absent. Throws FilePathExist for an occupied
  // destination (after reporting the step FAILED).
  virtual std::optional<std::string> confirm_that_destination_location_is_available();
  // The export (`export` in the design; the word is reserved here).
  virtual std::string run_export();

  FileSetTransfer& file_set_transfer;
  std::string output_folder;
  std::string output_filename;
  std::string asset_id;
  std::string tarnel_job_id;
  std::string tarnel_job_step_id;
  std::optional<std::string> poster_download_url;
  std::optional<std::string> metadata_view_id;
  std::optional<std::string> metadata_format;
  std::optional<std::string> transcription_format;
  bool overwrite = false;

 protected:
  // The absolute path of `name` inside `output_folder` (containment helper,
  // links followed); throws utils::PathOutsideRootError.
  std::string contained_path(const std::string& name) const;
  // "{output name without leading separators}.{extension}", checked for a
  // conflict with `overwrite`; `what` names the export in the log line.
  std::string side_file_name(const std::string& extension, const char* what);
  // Writes the media files of `objects` (posters or proxies): shared by
  // ExportPoster and ExportProxy.
  std::string export_media_objects(const nlohmann::json& objects, const char* kind);
};

class ExportMetadata : public ExportBase {
 public:
  using ExportBase::ExportBase;
  std::optional<std::string> confirm_that_destination_location_is_available() override;
  std::optional<nlohmann::ordered_json> get_export_data() override;
  std::string get_data_stream(const nlohmann::ordered_json& export_data) override;
};

class ExportTranscription : public ExportBase {
 public:
  using ExportBase::ExportBase;
  std::optional<std::string> confirm_that_destination_location_is_available() override;
  std::optional<nlohmann::ordered_json> get_export_data() override;
};

class ExportPoster : public ExportBase {
 public:
  using ExportBase::ExportBase;
  std::optional<nlohmann::ordered_json> get_export_data() override;  // the POSTER keyframes
  std::string run_export() override;
};

class ExportProxy : public ExportBase {
 public:
  using ExportBase::ExportBase;
  std::optional<nlohmann::ordered_json> get_export_data() override;  // the asset's proxies
  std::string run_export() override;
};

// The side file of `step_name` (export_metadata, export_transcription,
// export_posters, export_proxy) that the destination's transfer record asks
// for, written into `folder` under `name` and reported on `step_id`; returns
// the step status. Without a folder (a restore that has not chosen one) the
// step is reported FAILED. Throws as run_export does.
std::string export_side_file(FileSetTransfer& destination, const std::string& step_name,
                             const std::optional<std::string>& folder, const std::string& name,
                             const std::string& step_id, bool overwrite);

}  // namespace tsg::transfers
