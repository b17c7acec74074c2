// The sidecar map (parking and re-opening of sidecars whose main file has no
// asset yet), the pattern escape of names from disk, and the lookup of a RED
// clip's cloud objects with its row queries.
#include "agents/scanner/sidecars.h"

#include "agents/agent.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "core/json_fields.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <set>

namespace tsg::agent {

namespace {

using nlohmann::json;

// The clause of the FILE rows of one folder that are neither subtitles nor
// metadata sidecars.
constexpr const char* SIDECARS_MAIN_ROWS =
    "WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ? AND \"subtitle\" = 0 AND \"sidecar_metadata\" = 0 ";

// Turns an id into the hex form used to compare with stored ids. A missing or empty id becomes
// null, which the related-file queries read as no filter.
std::optional<std::string> sidecars_hex(const std::optional<std::string>& id) {
  if (!id || id->empty()) return std::nullopt;
  auto uuid = Uuid::parse(*id);
  if (!uuid) return *id;  // not a UUID: it cannot match a stored one
  return uuid->hex();
}

// The root is escaped, so characters in it are taken literally. For the root "A001_C001" the
// pattern accepts "A001_C001_001.R3D" and "A001_C001_002.r3d", but not "A001_C001_1.R3D", since
// exactly three digits are required.
std::string sidecars_red_part_pattern(const std::string& root) {
  return "^" + sidecar_pattern_escape(root) + "_[0-9]{3}.(?i:r3d)$";
}

// Sidecars belong to the clip as a whole and carry no part number: the root "A001_C001" matches
// "A001_C001.RMD" and "A001_C001.rtn".
std::string sidecars_red_sidecar_pattern(const std::string& root) {
  return "^" + sidecar_pattern_escape(root) + ".(?i:rmd|rtn)$";
}

bool sidecars_deleted(const json& object) { return utils::string_field(object, "status") == "DELETED"; }

// An error without an HTTP status counts as 0, so it is not taken for a 404.
int sidecars_status(const APIException& e) { return e.status_code.value_or(0); }

// The cloud object, or null for a 404.
json sidecars_read_or_null(const std::function<json()>& read) {
  // Only a 404 is turned into null. Other errors are thrown on, so that an outage is not mistaken
  // for a deleted object.
  try {
    return read();
  } catch (const APIException& e) {
    if (sidecars_status(e) == 404) return nullptr;
    throw;
  }
}

}  // namespace

// Puts a backslash before each character with a meaning in patterns, so that a file name matches
// itself only: "a+b.mov" becomes "a\+b\.mov". Bytes outside the list, UTF-8 sequences among them,
// pass unchanged.
std::string sidecar_pattern_escape(const std::string& text) {
  static const std::string special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  // Twice the length is the worst case, when every character needs a backslash.
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Removes one extension only: "clip.mov.srt" becomes "clip.mov" and "clip.mov" becomes "clip". A
// name without a dot, or with its only dot in front, comes back whole.
std::string sidecar_without_last_extension(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return filename;
  return filename.substr(0, dot);
}

// Finds main files in the row's folder whose name is the given stem with at most one extension.
// For "clip" these are "clip" and "clip.mov", but not "clip.en.mov". The row itself, subtitles and
// metadata sidecars are left out, and callers pass a limit of 2 to detect ambiguity.
std::vector<FileModel> sidecar_stem_candidates(const FileModel& row, const std::string& name, int limit) {
  return db_files.select<FileModel>(std::string(SIDECARS_MAIN_ROWS) +
                                        "AND \"id\" != ? AND \"filename\" REGEXP ? ORDER BY \"id\" LIMIT ?",
                                    row.directory_path, row.id, "^" + sidecar_pattern_escape(name) + "(\\.[^.]*)?$",
                                    static_cast<int64_t>(limit));
}

// ---- the sidecar map ------------------------------------------------------------------

void create_sidecar_file_map(const FileModel& original_row, FileModel& sidecar_row,
                             const std::optional<std::string>& sidecar_type) {
  // Both files are recorded by folder, name and type rather than by row id, and
  // query_sidecar_files looks them up by the same three values.
  SidecarFileMapModel map;
  map.original_directory_path = original_row.directory_path;
  map.original_filename = original_row.filename;
  map.original_file_type = original_row.file_type;
  // A type given by the caller wins. Otherwise the row's flags decide, subtitle before metadata,
  // and a row with neither flag is stored as generic.
  map.sidecar_type = sidecar_type                 ? *sidecar_type
                     : sidecar_row.subtitle         ? constants::SIDECAR_TYPE_SUBTITLES
                     : sidecar_row.sidecar_metadata ? constants::SIDECAR_TYPE_METADATA
                                                    : constants::SIDECAR_TYPE_GENERIC;
  map.sidecar_directory_path = sidecar_row.directory_path;
  map.sidecar_filename = sidecar_row.filename;
  map.sidecar_file_type = sidecar_row.file_type;
  db.atomic_save(map);
  // A parked sidecar must not look as if it were still being written. query_sidecar_files sets the
  // flag again when it re-opens the file.
  sidecar_row.growing = false;
  db_files.atomic_save(sidecar_row);
}

// Takes the parked sidecars of a main file out of the map and marks their rows as being handled
// again. The map entries are used up by the call, so a second call finds nothing unless a sidecar
// was parked again in between.
std::vector<ReopenedSidecar> query_sidecar_files(const FileModel& original_row,
                                                 const std::optional<std::string>& agent_name) {
  std::vector<ReopenedSidecar> out;
  auto maps = db.select<SidecarFileMapModel>(
      "WHERE \"original_directory_path\" = ? AND \"original_filename\" = ? AND \"original_file_type\" = ? "
      "ORDER BY \"id\"",
      original_row.directory_path, original_row.filename, original_row.file_type);
  for (const auto& map : maps) {
    auto sidecar = db_files.select_first<FileModel>(
        "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", map.sidecar_directory_path,
        map.sidecar_filename, map.sidecar_file_type);
    // A sidecar that has received an asset in the meantime, or whose row is gone, is not
    // re-opened. Its map entry is still deleted below.
    if (sidecar && !sidecar->asset_id) {
      // The row is put back into a transferring state under the given agent name, and saved before
      // its map entry goes away.
      sidecar->transferring = true;
      sidecar->transferring_agent_name = agent_name;
      sidecar->growing = true;
      db_files.atomic_save(*sidecar);
      ReopenedSidecar reopened;
      // Subtitle and metadata come from the row's flags, generic and proxy from the type stored in
      // the map. More than one can be true, and the caller settles which counts.
      reopened.is_subtitle = sidecar->subtitle;
      reopened.is_sidecar_metadata = sidecar->sidecar_metadata;
      reopened.is_generic_sidecar = map.sidecar_type == constants::SIDECAR_TYPE_GENERIC;
      reopened.is_proxy_sidecar = map.sidecar_type == constants::SIDECAR_TYPE_EDIT_PROXY;
      // The row is moved last, because the flags above are still read from it.
      reopened.file = std::move(*sidecar);
      out.push_back(std::move(reopened));
    }
    // Deleting after the save means that a stop between the two leaves the entry behind, and the
    // sidecar is found again by a later call.
    db.atomic_delete_instance(map);
  }
  return out;
}

void re_schedule_sidecar_files_handling(const FileModel& original_row, std::vector<FileModel>& subtitles,
                                        std::vector<FileModel>& sidecar_metadata_files,
                                        std::vector<FileModel>& generic_sidecar_files,
                                        std::vector<FileModel>& sidecar_proxies,
                                        const std::optional<std::string>& agent_name) {
  // Sorts the re-opened sidecars into the caller's lists, which are added to and not cleared.
  for (auto& reopened : query_sidecar_files(original_row, agent_name)) {
    scanner_log().info("{}:Sidecar file re-opened for handling after {}", reopened.file.full_path(),
                       original_row.full_path());
    // The order of the tests decides when several flags are set: a row flagged as a subtitle goes
    // to the subtitles even if the map calls it generic.
    if (reopened.is_subtitle)
      subtitles.push_back(std::move(reopened.file));
    else if (reopened.is_sidecar_metadata)
      sidecar_metadata_files.push_back(std::move(reopened.file));
    else if (reopened.is_generic_sidecar)
      generic_sidecar_files.push_back(std::move(reopened.file));
    else if (reopened.is_proxy_sidecar)
      sidecar_proxies.push_back(std::move(reopened.file));
  }
}

// Tells whether the file is still parked, that is, waiting in the map for its main file. A query
// without a result counts as not parked.
bool unprocessed_sidecar_file(const FileModel& row) {
  return db.query_int(
             "SELECT count(*) FROM \"sidecarfilemapmodel\" WHERE \"sidecar_directory_path\" = ? AND "
             "\"sidecar_filename\" = ? AND \"sidecar_file_type\" = ?",
             row.directory_path, row.filename, row.file_type)
             .value_or(0) > 0;
}

// ---- RED clip rows ----------------------------------------------------------------------

std::vector<FileModel> get_related_red_files(const FileModel& row, const std::string& filename_root,
                                             const std::optional<std::string>& asset_id,
                                             const std::optional<std::string>& format_id) {
  // Builds a query for the other parts of a clip in the same folder, narrowed by asset and format
  // where these are given.
  std::string clause = std::string(SIDECARS_MAIN_ROWS) + "AND \"id\" != ? AND \"filename\" REGEXP ? ";
  // Each variant keeps exactly one placeholder, so the argument list below fits whichever is
  // chosen. Without an asset id the bound value is null, "? IS NULL" holds, and any row that has
  // an asset qualifies.
  clause += asset_id ? "AND \"asset_id\" = ? " : "AND \"asset_id\" IS NOT NULL AND ? IS NULL ";
  // The format works the same way, except that rows without a format are accepted when no format
  // id is given.
  clause += format_id ? "AND \"format_id\" = ? " : "AND ? IS NULL ";
  clause += "ORDER BY \"id\"";
  return db_files.select<FileModel>(clause, row.directory_path, row.id, sidecars_red_part_pattern(filename_root),
                                    sidecars_hex(asset_id), sidecars_hex(format_id));
}

std::vector<FileModel> get_related_sidecar_red_files(const FileModel& row, const std::string& filename_root,
                                                     const std::optional<std::string>& asset_id) {
  // The same scheme as get_related_red_files, but for the clip's sidecars and without a format
  // filter. Rows flagged as metadata sidecars are left out by the shared clause.
  std::string clause = std::string(SIDECARS_MAIN_ROWS) + "AND \"id\" != ? AND \"filename\" REGEXP ? ";
  clause += asset_id ? "AND \"asset_id\" = ? " : "AND \"asset_id\" IS NOT NULL AND ? IS NULL ";
  clause += "ORDER BY \"id\"";
  return db_files.select<FileModel>(clause, row.directory_path, row.id,
                                    sidecars_red_sidecar_pattern(filename_root), sidecars_hex(asset_id));
}

// Tells whether the folder holds at least one part of the clip. No row is excluded here, so a part
// that asks about its own clip counts itself, and parts without an asset count too.
bool get_any_related_red_file(const std::string& directory_path, const std::string& filename_root) {
  return db_files
             .query_int(std::string("SELECT count(*) FROM \"filemodel\" ") + SIDECARS_MAIN_ROWS +
                            "AND \"filename\" REGEXP ?",
                        directory_path, sidecars_red_part_pattern(filename_root))
             .value_or(0) > 0;
}

// ---- RED clip cloud objects ---------------------------------------------------------------

RedObjects get_related_red_tarnel_objects(TarnelAPI& tarnel_api, const FileModel& row,
                                          const std::string& filename_root,
                                          const std::optional<std::string>& asset_id_in,
                                          const std::optional<std::string>& format_id_in, bool skip_format,
                                          bool skip_fileset) {
  // Finds the usable asset, format and file set of a clip in three stages: check the ids passed
  // in, then look at the clip's sidecars for an asset, then go through its other parts for
  // whatever is still lacking.
  const std::string path = row.full_path();
  std::optional<std::string> asset_id = asset_id_in;
  std::optional<std::string> format_id = format_id_in;
  json asset, format, file_set;
  // The asset ids and format ids found deleted or missing on the way.
  std::set<std::string> deleted_assets, deleted_formats;
  auto asset_warning = [&](const std::string& id) {
    scanner_log().warning("Related R3D asset<{}> could not be found for file {}", id, path);
  };

  if (asset_id) {
    asset = sidecars_read_or_null([&] { return tarnel_api.get_asset(*asset_id, nullptr, {404}); });
    if (asset.is_null()) asset_warning(*asset_id);
    // A missing asset and one marked DELETED are treated alike, but only the missing one is logged
    // as a warning.
    if (asset.is_null() || sidecars_deleted(asset)) deleted_assets.insert(*asset_id);
  }
  if (format_id) {
    // A format cannot outlive its asset, so a deleted asset rules the format out without a
    // request. A format id without an asset id cannot be read at all and stays only as a filter
    // for the parts.
    bool gone = asset_id && deleted_assets.count(*asset_id);
    if (!gone && asset_id) {
      format = sidecars_read_or_null([&] { return tarnel_api.get_format(*asset_id, *format_id, {404}); });
      gone = format.is_null() || sidecars_deleted(format);
    }
    if (gone) deleted_formats.insert(*format_id);
  }
  // The id is cleared only now, because the format check above still needs it. With the id gone,
  // the queries below are no longer bound to the deleted asset and may find a newer one.
  if (asset_id && deleted_assets.count(*asset_id)) {
    scanner_log().info("{}:{}:Asset is deleted!", path, *asset_id);
    asset = nullptr;
    asset_id.reset();
  }
  // Dropping the format id widens the search in the same way, to parts that carry another format
  // or none.
  if (format_id && deleted_formats.count(*format_id)) {
    scanner_log().info("{}:{}:{}:Format is deleted!", path, asset_id.value_or(""), *format_id);
    format = nullptr;
    format_id.reset();
  }

  auto asset_usable = [&](const std::string& id) -> bool {
    // Reads the asset into `asset`; false when it is missing or deleted.
    json found = sidecars_read_or_null([&] { return tarnel_api.get_asset(id, nullptr, {404}); });
    // The id is remembered in both failing cases, so the next row with the same asset is skipped
    // without a request.
    if (found.is_null()) {
      asset_warning(id);
      deleted_assets.insert(id);
      return false;
    }
    if (sidecars_deleted(found)) {
      deleted_assets.insert(id);
      return false;
    }
    asset = std::move(found);
    return true;
  };

  // The sidecars serve only to find an asset. If the given asset was usable, the loop ends before
  // its first request.
  if (get_any_related_red_file(row.directory_path, filename_root)) {
    for (const auto& sidecar : get_related_sidecar_red_files(row, filename_root, asset_id)) {
      if (!asset.is_null()) break;
      if (!sidecar.asset_id) continue;
      const std::string id = sidecar.asset_id->str();
      if (deleted_assets.count(id)) continue;
      // The result is not needed here: success shows in asset, which ends the loop on the next
      // round.
      asset_usable(id);
    }
  } else {
    scanner_log().info("{}:No related R3D file record found", path);
  }

  // The rows come in id order, so the earliest stored part with a usable object supplies it.
  for (const auto& part : get_related_red_files(row, filename_root, asset_id, format_id)) {
    // Stops as soon as everything wanted is there. An object the caller skips counts as present.
    if (!asset.is_null() && (skip_format || !format.is_null()) && (skip_fileset || !file_set.is_null())) break;
    if (!part.asset_id) continue;
    const std::string part_asset = part.asset_id->str();
    if (deleted_assets.count(part_asset)) continue;
    // Without an asset there is nothing to read formats or file sets from, so a part with an
    // unusable asset is passed over.
    if (asset.is_null() && !asset_usable(part_asset)) continue;
    // The format and file set are read under the asset actually chosen, which may have come from a
    // sidecar and differ from the part's own. The part's id stands in when the object has no id.
    const std::string owner = utils::string_field(asset, "id").empty() ? part_asset : utils::string_field(asset, "id");
    if (!skip_format && part.format_id && format.is_null()) {
      const std::string id = part.format_id->str();
      // A part with a deleted format is skipped as a whole, so its file set is not taken either.
      if (deleted_formats.count(id)) continue;
      json found = sidecars_read_or_null([&] { return tarnel_api.get_format(owner, id, {404}); });
      if (found.is_null() || sidecars_deleted(found)) {
        deleted_formats.insert(id);
        continue;
      }
      format = std::move(found);
    }
    if (!skip_fileset && part.local_file_set_id) {
      const std::string id = part.local_file_set_id->str();
      json found = sidecars_read_or_null([&] { return tarnel_api.get_file_set(owner, id, {404}); });
      // A missing or deleted file set only ends the work on this part; a format found above is
      // kept.
      if (found.is_null() || sidecars_deleted(found)) continue;
      file_set = std::move(found);
    }
  }
  // Any of the three can be null, and callers have to check each one.
  return RedObjects{asset, format, file_set};
}

// ---- seams ----------------------------------------------------------------------------------

void install_sidecar_helper_seams() {
  // Registers this file's functions in the shared helper table, so that code calling through the
  // table reaches them. It must run before the first such call.
  auto& seams = helper_seams();
  seams.is_unprocessed_sidecar_file = [](Agent&, const FileModel& file) { return unprocessed_sidecar_file(file); };
  seams.get_related_red_tarnel_objects = [](Agent& agent, const FileModel& file, const std::string& root,
                                            const std::optional<std::string>& asset_id,
                                            const std::optional<std::string>& format_id, bool skip_format,
                                            bool skip_fileset) {
    // The lookup dereferences the client, so an agent without one is reported as an error here.
    if (!agent.API) throw AgentException("cloud client not set");
    return get_related_red_tarnel_objects(*agent.API, file, root, asset_id, format_id, skip_format, skip_fileset);
  };
  seams.get_any_related_red_file = [](const std::string& directory_path, const std::string& root) {
    return get_any_related_red_file(directory_path, root);
  };
}

}  // namespace tsg::agent
