// Subtitles and metadata sidecars: matching to their main file by full name
// or stem, the placing on its asset, and the metadata-view load.
#include "agents/scanner/sidecars.h"

#include "agents/ingest/ingest_file_internal.h"

#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "media/sidecar_readers.h"
#include "core/json_fields.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {

using nlohmann::json;

// "sidecar metadata" -> "Sidecar Metadata".
std::string sidecars_title_case(const std::string& text) {
  // A letter is raised when the character before it is not an ASCII letter. Digits count as a
  // break too, so "r3d" becomes "R3D". Other bytes are copied as they are.
  std::string out = text;
  bool start = true;
  for (char& c : out) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    start = !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  return out;
}

// The placing steps shared by both matches: park the sidecar while the main
// file has no asset; load a metadata sidecar's values; add the sidecar to the
// main file's asset as a new format. False when the metadata sidecar held no
// usable values.
bool sidecars_place(ScannerAgent& agent, FileModel& row, FileModel& main_row, const std::string& file_subtype,
                    const std::string& format_name, bool stem_match) {
  // This comes first because the later steps need an asset. Parking counts as handled: the row is
  // finished and comes back through the map once the main file is ready.
  if (!main_row.asset_id) {
    scanner_log().info("Original file is not yet processed {}", main_row.full_path());
    create_sidecar_file_map(main_row, row);
    ingest::finish(row);
    return true;
  }
  // The values are loaded before the sidecar is attached. If they are unusable the sidecar stays
  // unattached and the caller can go on, while MetadataViewUnavailable passes through to
  // handle_sidecar_metadata.
  if (file_subtype == SIDECAR_SUBTYPE_METADATA) {
    try {
      edit_metadata_view(agent, main_row, row);
    } catch (const EditMetadataViewValidationError&) {
      if (stem_match) scanner_log().info("{}:Saving as a new asset", row.full_path());
      return false;
    }
  }
  // The row is finished only if the sidecar was added. True is returned either way, so that a
  // failed addition does not lead the caller to register a second asset for it.
  if (add_to_previous_asset(agent, main_row, row, format_name)) ingest::finish(row);
  return true;
}

}  // namespace

// Handles names that keep the main file's extension: "clip.mov.srt" is matched to exactly
// "clip.mov". Returns false when there is no such file or its metadata could not be used, and the
// caller then tries the stem.
bool matched_file_with_double_extensions(ScannerAgent& agent, FileModel& row, const std::string& file_subtype,
                                         const std::string& format_name) {
  const std::string name = sidecar_without_last_extension(row.filename);
  auto main_row = db_files.select_first<FileModel>(
      "WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ? AND \"subtitle\" = 0 AND \"sidecar_metadata\" = 0 "
      "AND \"filename\" = ? AND \"id\" != ?",
      row.directory_path, name, row.id);
  if (!main_row) return false;
  scanner_log().info("Matched {} file '{}' with '{}'. Adding to the same asset.", file_subtype, row.full_path(),
                     main_row->full_path());
  return sidecars_place(agent, row, *main_row, file_subtype, format_name, false);
}

// Handles names that replace the extension: "clip.srt" is matched to "clip.mov". With both
// "clip.mov" and "clip.mxf" in the folder the match is ambiguous and is refused, since nothing
// tells which one is meant.
bool matched_same_filename_but_different_extension(ScannerAgent& agent, FileModel& row,
                                                   const std::string& file_subtype, const std::string& format_name) {
  auto candidates = sidecar_stem_candidates(row, sidecar_without_last_extension(row.filename), 2);
  if (candidates.size() > 1) {
    scanner_log().info("{} file '{}' matched ambiguously to to other files.", sidecars_title_case(file_subtype),
                       row.filename);
    return false;
  }
  if (candidates.empty()) {
    scanner_log().info("{} file '{}' could not be matched to other file.", sidecars_title_case(file_subtype),
                       row.filename);
    return false;
  }
  FileModel& main_row = candidates.front();
  scanner_log().info("Uniquely matched {} file '{}' to '{}'. Adding to the same asset.", file_subtype,
                     row.full_path(), main_row.full_path());
  return sidecars_place(agent, row, main_row, file_subtype, format_name, true);
}

// The full-name match goes first because it is the more exact: beside "clip.mov" and "clip.mxf",
// "clip.mov.srt" still finds its file. Only when both matches fail does the subtitle become its
// own asset.
bool handle_subtitle(ScannerAgent& agent, FileModel& row) {
  if (matched_file_with_double_extensions(agent, row, SIDECAR_SUBTYPE_SUBTITLE, "SUBTITLES")) return true;
  if (matched_same_filename_but_different_extension(agent, row, SIDECAR_SUBTYPE_SUBTITLE, "SUBTITLES")) return true;
  scanner_log().info("{}:No related file found, ingest as a new asset", row.full_path());
  if (register_asset(agent, row)) ingest::finish(row);
  return true;
}

// Works like handle_subtitle, but the values must also reach the metadata view. It returns false
// in one case only, when the view could not be reached, and the row is then left unfinished.
bool handle_sidecar_metadata(ScannerAgent& agent, FileModel& row) {
  try {
    if (matched_file_with_double_extensions(agent, row, SIDECAR_SUBTYPE_METADATA, "METADATA")) return true;
    if (matched_same_filename_but_different_extension(agent, row, SIDECAR_SUBTYPE_METADATA, "METADATA"))
      return true;
  } catch (const MetadataViewUnavailable& e) {
    // Not attached: the next pass loads the values and attaches the sidecar.
    scanner_log().warning("{}:Sidecar file left for a later pass: {}", row.full_path(), e.what());
    return false;
  }
  scanner_log().info("{}:No related file found, ingest as a new asset", row.full_path());
  // A failed registration leaves the row unfinished and skips the loading, which needs the new
  // asset's id.
  if (!register_asset(agent, row)) return true;
  try {
    // The row is passed as main file and sidecar at once, since the values now describe the
    // sidecar's own asset. Errors in loading no longer matter for the placing, so the row is
    // finished all the same.
    edit_metadata_view(agent, row, row, true);
  } catch (const EditMetadataViewValidationError&) {
    scanner_log().debug("{}:Failed to parse tarnel metadata values", row.full_path());
  } catch (const MetadataViewUnavailable&) {
    // Logged; the sidecar is its own asset already.
  }
  ingest::finish(row);
  return true;
}

// Reads the sidecar's values and writes them to the metadata view of the main file's asset. A
// normal return lets the caller attach the sidecar, even where nothing was loaded; a validation
// error means the values are unusable, and MetadataViewUnavailable asks for a later try.
void edit_metadata_view(ScannerAgent& agent, FileModel& main_row, FileModel& sidecar_row, bool new_asset) {
  const std::string asset_id = main_row.asset_id ? main_row.asset_id->str() : std::string();
  // The values are loaded once per main file. A second metadata sidecar is attached without
  // overwriting those of the first.
  if (main_row.sidecar_metadata_view_updated) {
    scanner_log().info("Asset <{}> already loaded sidecar metadata contents.", asset_id);
    return;
  }
  // Without a configured view there is no place for the values, but the sidecar can still be
  // attached as a file.
  if (!agent.metadata_view_id) {
    scanner_log().warning("{}:Storage setting 'metadata_view_id' is required to load sidecar metadata",
                          sidecar_row.full_path());
    return;
  }
  const std::string& view_id = *agent.metadata_view_id;
  TarnelAPI& api = ingest::api(agent);
  // An existing asset may have got its metadata while this row's flag was not set, so its formats
  // are asked as well. A new asset has no earlier sidecar and saves the request.
  if (!new_asset) {
    json formats = api.get_asset_formats(asset_id);
    if (!formats.is_object() || !formats.contains("objects") || !formats["objects"].is_array()) {
      scanner_log().error("Failed to load asset<{}> formats.", asset_id);
      return;
    }
    for (const auto& format : formats["objects"]) {
      // A format with this name is the trace of an earlier metadata sidecar. The flag is stored on
      // the main row, so the next call ends at the top without a request.
      if (utils::text_field(format, "name") != constants::SIDECAR_TYPE_METADATA) continue;
      scanner_log().info("Asset <{}> already loaded sidecar metadata contents.", asset_id);
      main_row.sidecar_metadata_view_updated = true;
      sidecar_row.sidecar_metadata_view_updated = true;
      ingest::save(main_row);
      return;
    }
  }
  const std::string path = ingest::absolute_path(agent, sidecar_row);
  json body = utils::convert_sidecar_metadata_body_to_json(path);
  // An empty result is rejected before the request, so a sidecar that yields no values does not
  // touch the view.
  if (body.empty() || !body.contains("metadata_values") || body["metadata_values"].empty()) {
    scanner_log().warning("{}:No metadata values read from sidecar file", sidecar_row.full_path());
    throw EditMetadataViewValidationError("No metadata values in " + sidecar_row.full_path());
  }
  // The values go to the main file's version, or carry an explicit null when the row has none.
  body["version_id"] = main_row.version_id ? json(main_row.version_id->str()) : json(nullptr);
  json answer;
  try {
    answer = api.edit_metadata_view(asset_id, view_id, body, {400});
  } catch (const APIException& e) {
    // The status decides the outcome: 400 means that the values were refused, and trying again
    // would not help. 500 and above, or 0 for no answer, call for a later pass. Any other status,
    // such as 403, is logged and the sidecar is attached without values.
    const int status = ingest::status_of(e);
    if (status == 400) {
      scanner_log().error("Sidecar file {} could not be loaded into metadata view {}: {}", sidecar_row.full_path(),
                          view_id, e.what());
      throw EditMetadataViewValidationError(e.what());
    }
    scanner_log().error("{}:Failed to update metadata view: {}", sidecar_row.full_path(), e.what());
    ingest::save(main_row);
    // The service could not be reached or failed: the values must still
    // arrive, so the sidecar may not be attached now.
    if (status >= 500 || status == 0) throw MetadataViewUnavailable(e.what());
    return;
  }
  // Only an answer with an explicitly empty set of values counts as a failure. An answer without
  // that field is taken as success.
  if (answer.is_object() && answer.contains("metadata_values") && answer["metadata_values"].is_object() &&
      answer["metadata_values"].empty()) {
    scanner_log().warning("{}:tarnel was unable to extract metadata values", sidecar_row.full_path());
    throw EditMetadataViewValidationError("No metadata values extracted from " + sidecar_row.full_path());
  }
  // The flags are set only after the view has accepted the values, so that a failed try does not
  // block the next one. Only the main row is saved here; the caller finishes the sidecar's row.
  main_row.sidecar_metadata_view_updated = true;
  sidecar_row.sidecar_metadata_view_updated = true;
  ingest::save(main_row);
}

}  // namespace tsg::agent
