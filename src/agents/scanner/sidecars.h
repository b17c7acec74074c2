// Sidecar files and RED clips: files that belong to another file's asset.
//
// A subtitle becomes a SUBTITLES format of its main file's asset, a metadata
// sidecar (JSON, XML or CSV values) a METADATA format whose values are also
// loaded into the storage's metadata view, a LUT (.cube) a CUBE format of the
// RED clip beside it, an edit proxy a PPRO_PROXY format. A sidecar whose main
// file has no asset yet is parked in the sidecar map (main.db) and re-opened
// right after its main file was ingested.
//
// The handle_* functions run on the ingest threads, for rows the per-file
// ingest collected (still transferring, owner "scanner"). Each answers true
// when the row is done with for now: the caller then clears `transferring`
// and its owner and saves it. False leaves the row transferring for a later
// pass (the metadata view could not be reached). Cloud errors while attaching
// are logged; FileIngestError from a registration and database errors are
// raised.
//
// Name patterns: every name or name part taken from disk goes through
// sidecar_pattern_escape before it reaches a regular expression, so
// "clip(1).srt" matches only itself.
#pragma once

#include "agents/helpers.h"
#include "db/models.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsg {
class TarnelAPI;
struct FileModel;
}  // namespace tsg

namespace tsg::agent {

class ScannerAgent;

inline constexpr const char* SIDECAR_SUBTYPE_SUBTITLE = "subtitle";
inline constexpr const char* SIDECAR_SUBTYPE_METADATA = "sidecar metadata";

// `text` with every character that is special in a (PCRE2 / Python)
// regular expression escaped.
std::string sidecar_pattern_escape(const std::string& text);
// The name without its last extension ("clip.mov.srt" -> "clip.mov"); a name
// without a dot (or with only a leading one) as it is.
std::string sidecar_without_last_extension(const std::string& filename);
// The FILE rows of the row's folder, other than the row, that are neither
// subtitles nor metadata sidecars and are named `name` optionally followed by
// one extension ("clip" -> clip, clip.mov; not clip.v2.mov); at most `limit`.
std::vector<FileModel> sidecar_stem_candidates(const FileModel& row, const std::string& name, int limit);

// ---- handling of the collected sidecars -------------------------------------------
bool handle_subtitle(ScannerAgent& agent, FileModel& row);
bool handle_sidecar_metadata(ScannerAgent& agent, FileModel& row);
bool handle_sidecar_generic_file(ScannerAgent& agent, FileModel& row);
bool handle_proxy_sidecar_files(ScannerAgent& agent, FileModel& proxy_row, const std::string& format_name = "PPRO_PROXY");

// The main file that the sidecar belongs to ...
// ... by full name (clip.mov.srt -> clip.mov);
bool matched_file_with_double_extensions(ScannerAgent& agent, FileModel& row, const std::string& file_subtype,
                                         const std::string& format_name);
// ... by stem (clip.srt -> clip or clip.mov, not clip.v2.mov; exactly one candidate).
// Both are true when the sidecar was placed (attached, or parked in the map).
bool matched_same_filename_but_different_extension(ScannerAgent& agent, FileModel& row,
                                                   const std::string& file_subtype, const std::string& format_name);

// The metadata view PUT of a metadata sidecar failed with a 5xx or a
// connection error: the sidecar must wait for a later pass.
class MetadataViewUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads the metadata sidecar's values into the metadata view of the main
// row's asset. Throws EditMetadataViewValidationError when the file holds no
// usable values (nothing read, 400, no values extracted) and
// MetadataViewUnavailable after a 5xx or connection error of the PUT. Other
// cloud errors are logged and leave the flags clear.
void edit_metadata_view(ScannerAgent& agent, FileModel& main_row, FileModel& sidecar_row, bool new_asset = false);

// ---- the sidecar map ------------------------------------------------------------------
// Parks the sidecar (type: the given one, else by the row's flags) and clears
// its `growing`.
void create_sidecar_file_map(const FileModel& original_row, FileModel& sidecar_row,
                             const std::optional<std::string>& sidecar_type = std::nullopt);
struct ReopenedSidecar {
  bool is_subtitle = false;
  bool is_sidecar_metadata = false;
  bool is_generic_sidecar = false;
  bool is_proxy_sidecar = false;
  FileModel file;
};
// Re-opens the parked sidecars of the original (transferring, owner,
// growing) that have no asset yet; every map row of the original is deleted.
std::vector<ReopenedSidecar> query_sidecar_files(const FileModel& original_row,
                                                 const std::optional<std::string>& agent_name = std::nullopt);
// query_sidecar_files, each re-opened row appended to the first list that applies.
void re_schedule_sidecar_files_handling(const FileModel& original_row, std::vector<FileModel>& subtitles,
                                        std::vector<FileModel>& sidecar_metadata_files,
                                        std::vector<FileModel>& generic_sidecar_files,
                                        std::vector<FileModel>& sidecar_proxies,
                                        const std::optional<std::string>& agent_name = std::nullopt);
// A map row names the row as its sidecar.
bool unprocessed_sidecar_file(const FileModel& row);

// ---- RED clips -------------------------------------------------------------------------
// The asset, format and file set of the clip `filename_root` that the row
// belongs to (null members: not found or deleted). Cloud errors other than
// 404 are raised.
RedObjects get_related_red_tarnel_objects(TarnelAPI& tarnel_api, const FileModel& row,
                                          const std::string& filename_root,
                                          const std::optional<std::string>& asset_id,
                                          const std::optional<std::string>& format_id, bool skip_format = false,
                                          bool skip_fileset = false);
// The other clip parts (<root>_NNN.R3D) of the row's folder, with that asset
// id (any asset id when absent) and format id (when given).
std::vector<FileModel> get_related_red_files(const FileModel& row, const std::string& filename_root,
                                             const std::optional<std::string>& asset_id,
                                             const std::optional<std::string>& format_id);
// The RED sidecars (<root>.RMD / .RTN) of the row's folder, other than the row.
std::vector<FileModel> get_related_sidecar_red_files(const FileModel& row, const std::string& filename_root,
                                                     const std::optional<std::string>& asset_id);
// Whether the folder holds a clip part of the root, with or without asset.
bool get_any_related_red_file(const std::string& directory_path, const std::string& filename_root);

// Fills the helper seams of this module (part of install_agent_helper_hooks).
void install_sidecar_helper_seams();

}  // namespace tsg::agent
