// LUT files beside RED clips and edit proxies made by editing software.
#include "agents/scanner/sidecars.h"

#include "agents/ingest/ingest_file_internal.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "cloud/objects/asset.h"
#include "cloud/tarnel_api.h"
#include "transcoding/helpers.h"
#include "core/json_fields.h"

#include <nlohmann/json.hpp>

namespace tsg::agent {

namespace {

// ".cube" of "look.cube" (lower case); "" without extension.
std::string sidecars_lower_extension(const std::string& filename) {
  // Only the last dot counts, so "look.v2.cube" gives ".cube". A name whose only dot is the first
  // character, such as ".cube", counts as having no extension.
  auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return utils::lower(filename.substr(dot));
}

}  // namespace

// Looks up which main extensions belong to the sidecar's extension, searches the same folder for
// such a file, and then either attaches the sidecar to that file's asset, parks it in the sidecar
// map, or registers it as an asset of its own.
bool handle_sidecar_generic_file(ScannerAgent& agent, FileModel& row) {
  const std::string path = row.full_path();
  const std::string extension = sidecars_lower_extension(row.filename);
  std::optional<FileModel> match;
  auto mains = constants::SIDECAR_GENERIC_FILE_EXT_MAP.find(extension);
  if (mains != constants::SIDECAR_GENERIC_FILE_EXT_MAP.end() && !mains->second.empty()) {
    std::string alternatives;
    // The escaped extensions are joined into one alternation, so two main extensions a and b give
    // the pattern ".(?:a|b)$". An empty list never gets here, because the empty group would match
    // almost any name.
    for (const auto& main_extension : mains->second)
      alternatives += (alternatives.empty() ? "" : "|") + sidecar_pattern_escape(main_extension);
    const std::string pattern = ".(?:" + alternatives + ")$";
    scanner_log().info("{}:Generic sidecar file, related file pattern '{}'", row.filename, pattern);
    // The match is by extension alone and the names need not share a stem. With descending
    // asset_id, a database that sorts null lowest, as SQLite does, offers a file that already has
    // an asset first, and the lowest id breaks ties.
    match = db_files.select_first<FileModel>(
        "WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ? AND \"filename\" != ? AND lower(\"filename\") "
        "REGEXP ? ORDER BY \"asset_id\" DESC, \"id\" ASC",
        row.directory_path, row.filename, pattern);
  }
  bool placed = false;
  // A row with an asset id still needs a check in the cloud, since the asset may have been deleted
  // after the row was stored. In that case placed stays false and the sidecar is registered below.
  if (match && match->asset_id) {
    const std::string asset_id = match->asset_id->str();
    auto asset = tarnel::get_asset(ingest::api(agent), asset_id);
    if (asset && utils::text_field(*asset, "status") != "DELETED") {
      // The format is named after the extension without its dot, so ".cube" becomes "CUBE".
      add_to_previous_asset(agent, *match, row, utils::upper(extension.substr(1)));
      placed = true;
    } else {
      scanner_log().warning("{}:Matched asset<{}> does not exist!", path, asset_id);
    }
  } else if (match && (match->growing || match->transferring)) {
    // The main file is still being written or transferred, so the sidecar waits in the map until
    // query_sidecar_files opens it again for that file.
    scanner_log().info("{}:Original file is not yet processed.", path);
    create_sidecar_file_map(*match, row, constants::SIDECAR_TYPE_GENERIC);
    placed = true;
  } else if (match) {
    scanner_log().info("{}:Bad file match, skip", path);
  }
  if (!placed) {
    scanner_log().info("{}:Could not find any related file for generic sidecar file. Register as a new asset.", path);
    register_asset(agent, row);
  }
  ingest::finish(row);
  return true;
}

// Strips a proxy suffix from the stem, finds the one main file with the remaining name, and adds
// the proxy to that file's asset as a new format. It returns true on each path, also when nothing
// matched.
bool handle_proxy_sidecar_files(ScannerAgent& agent, FileModel& proxy_row, const std::string& format_name) {
  const std::string stem = sidecar_without_last_extension(proxy_row.filename);
  std::optional<std::string> asset_name;
  // The first suffix that fits wins, so the order of proxy_suffixes matters. With the suffix
  // "_proxy", "clip_proxy.mp4" has the stem "clip_proxy" and yields the asset name "clip". An
  // empty suffix is passed over because it would fit every stem.
  for (const auto& suffix : agent.proxy_suffixes) {
    if (!suffix.empty() && stem.size() >= suffix.size() &&
        stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
      asset_name = stem.substr(0, stem.size() - suffix.size());
      break;
    }
  }
  if (!asset_name) {
    scanner_log().warning("failed to match file {} in handling", proxy_row.full_path());
    return true;
  }
  // Two rows are enough to tell a unique match from an ambiguous one.
  auto candidates = sidecar_stem_candidates(proxy_row, *asset_name, 2);
  if (candidates.size() > 1) {
    scanner_log().info("file '{}' matched to multiple files.", proxy_row.filename);
    return true;
  }
  if (candidates.empty()) {
    scanner_log().info("file '{}' could not be matched to other file.", proxy_row.filename);
    return true;
  }
  FileModel& main_row = candidates.front();
  scanner_log().info("Matched file '{}' to previous file '{}'", proxy_row.full_path(), main_row.full_path());
  if (!main_row.asset_id) {
    scanner_log().info("Original file is not yet processed {}", main_row.full_path());
    // The type is passed explicitly, because the row's own flags cannot mark an edit proxy and the
    // map would otherwise file it under another type.
    create_sidecar_file_map(main_row, proxy_row, constants::SIDECAR_TYPE_EDIT_PROXY);
    ingest::finish(proxy_row);
    return true;
  }
  // The proxy takes over the asset and version of its main file, and is saved with them before the
  // first cloud step.
  proxy_row.asset_id = main_row.asset_id;
  proxy_row.version_id = main_row.version_id;
  proxy_row.skip_transcode = true;
  ingest::save(proxy_row);
  const Config& config = *agent.config;
  transcoding::ExtensionOverrides overrides{config.image_extensions_override, config.video_extensions_override,
                                            config.audio_extensions_override};
  // Each cloud step is kept in the ingest journal, so that a retry after a
  // crash or a failed step reuses the format, file set and file already made
  // (the journal is cleared when the proxy is finished).
  auto journaled = [&proxy_row](transcoding::FormatStep step, const std::function<nlohmann::json()>& create,
                                const std::function<nlohmann::json(const nlohmann::json&)>& restore,
                                const std::function<std::optional<nlohmann::json>()>& lookup) {
    // Each step has its own journal status, so a restored entry is matched to the step that made
    // it.
    const char* status = step == transcoding::FormatStep::FORMAT     ? ingest::CREATED_FORMAT
                         : step == transcoding::FormatStep::FILE_SET ? ingest::CREATED_FILESET
                                                                     : ingest::CREATED_FILE;
    return ingest::recorder().restore_or_execute(proxy_row, status, create, restore, "json", lookup);
  };
  try {
    transcoding::create_new_format_and_files(ingest::api(agent), proxy_row, format_name, agent.mount_point,
                                             agent.local_storage_id, config.no_data_read_during_scan, overrides,
                                             agent.archive_scanned_files, {}, journaled);
    ingest::save(proxy_row);
    ingest::finish(proxy_row);
  } catch (const APIException& e) {
    // The row is saved but not finished, which leaves the journal in place for the next attempt.
    // Exceptions of other types pass through to the caller.
    scanner_log().error("Failed to add {} to asset {}: {}", proxy_row.filename, main_row.asset_id->str(), e.what());
    ingest::save(proxy_row);
  }
  return true;
}

}  // namespace tsg::agent
