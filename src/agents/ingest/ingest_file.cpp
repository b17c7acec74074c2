// Per-file ingest: the list, its folders, and the per-file decision.
#include "agents/ingest/ingest_file_internal.h"

#include "agents/helpers.h"
#include "agents/records.h"
#include "agents/scanner/sidecars.h"
#include "core/config/config.h"
#include "db/database.h"
#include "cloud/objects/file.h"
#include "cloud/objects/file_version.h"
#include "cloud/tarnel_api.h"
#include "media/metadata.h"
#include "core/profiler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>
#include "core/text.h"
#include "core/json_fields.h"

namespace fs = std::filesystem;

namespace tsg::agent {

// Takes rows for newly found files and folders and turns them into cloud folders, assets, versions
// or sidecar attachments. handle_new_files first works through the list's folders, then runs
// process_new_file on each file, and finally hands the collected sidecars to their handlers. The
// row's transferring flag carries the state between passes: clearing it closes the row, leaving it
// set keeps the row open. A per-thread progress recorder holds start, finish and intermediate
// records, which decide the retry limit and whether a cut-off registration is resumed.
// Interruption is checked between rows, so a stopped pass leaves the remaining rows as they were.
std::function<void(double seconds)> ingest_sleeper = [](double seconds) {
  // The duration is a double count of seconds, so fractions work: 0.25 sleeps for 250 ms. Being a
  // std::function variable, the sleep can be replaced as a whole.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
};

namespace ingest {

using nlohmann::json;


// One recorder per thread, built on that thread's first call, so helpers called on the same thread
// share it without locking. The reference must not be handed to another thread that could outlive
// this one.
utils::FileProgressRecorder& recorder() {
  thread_local utils::FileProgressRecorder rec("scanner");
  return rec;
}

// Throws instead of returning null, so callers can use the reference directly; it stays valid only
// while the agent keeps its client.
TarnelAPI& api(Agent& agent) {
  if (!agent.API) throw AgentException("No cloud client");
  return *agent.API;
}

// Log prefix of the form id:path. Without a local id the checksum stands in, and with neither the
// prefix begins with a bare colon.
std::string tag(const FileModel& file) {
  std::string id = file.local_file_id ? file.local_file_id->str() : file.checksum.value_or("");
  return fmt::format("{}:{}", id, file.full_path());
}

using utils::lower;

// An empty text value gives nullopt and never reaches the parser.
std::optional<Uuid> uuid_of(const json& object, const char* key) {
  std::string text = utils::string_field(object, key);
  if (text.empty()) return std::nullopt;
  return Uuid::parse(text);
}

std::optional<std::string> text_of(const std::optional<Uuid>& id) {
  if (!id) return std::nullopt;
  return id->str();
}

// Gives 0 when the exception carries no status code, so callers can compare against real codes
// without testing the optional first.
int status_of(const APIException& error) { return error.status_code.value_or(0); }

std::string absolute_path(const Agent& agent, const FileModel& file) {
  return get_mount_absolute_path(agent, file.directory_path, file.filename);
}

// Changes the row in memory only; the caller has to save it, or the stored row stays transferring.
// The agent name is reset with the flag so that a closed row names no owner.
void clear_transferring(FileModel& file) {
  file.transferring = false;
  file.transferring_agent_name.reset();
}

void save(FileModel& file) { db_files.atomic_save(file); }

void finish(FileModel& file) { recorder().add_record(file, SCAN_FINISH); }

// Both timeouts take the same fast-extract setting, which keeps this probe short enough to run
// inside the scan. The result is returned and not stored in the row.
json fast_metadata(Agent& agent, const FileModel& file) {
  utils::ExtractMetadataOptions options;
  options.file_size = file.size;
  options.metadata_timeout = agent.config->fast_extract_mediainfo_timeout;
  options.mediainfo_timeout = agent.config->fast_extract_mediainfo_timeout;
  options.image_extensions = agent.config->image_extensions_override;
  options.video_extensions = agent.config->video_extensions_override;
  options.audio_extensions = agent.config->audio_extensions_override;
  return utils::extract_metadata(absolute_path(agent, file), agent.config->no_data_read_during_scan, options);
}

void archive_asset(Agent& agent, const std::string& asset_id) {
  if (agent.archive_scanned_files) api(agent).update_asset(asset_id, {{"archive_status", "ARCHIVED"}});
}

}  // namespace ingest

using namespace ingest;
using nlohmann::json;

// Closes a row that has used up its attempts. The cleared flag is saved before the records are
// deleted: if the save throws, the records remain and the row is still recognised as faulty next
// time.
bool is_faulty_file(ScannerAgent&, FileModel& file) {
  if (!recorder().is_faulty_file(file)) return false;
  scanner_log().error("File reached scanner retry limit {}", file.full_path());
  clear_transferring(file);
  save(file);
  recorder().delete_entity_records(file);
  return true;
}

bool possibly_rediscovered(ScannerAgent& agent, FileModel& file) {
  if (!possibly_rediscovered_file(agent, file)) return false;
  clear_transferring(file);
  save(file);
  finish(file);
  return true;
}

// Returns true only when the file was matched to an edit proxy and its row closed. On false the
// caller goes on with the normal per-file ingest, with both skip flags already saved.
bool close_new_file_inside_edit_proxy_folders(ScannerAgent& agent, FileModel& file) {
  scanner_log().warning(
      "{}:File located inside of the edit proxy folder. Skip transcode and transfer for new files found inside edit "
      "proxy folders.",
      file.full_path());
  file.skip_upload = true;
  file.skip_transcode = true;
  save(file);
  // A failed size lookup is logged but doesn't stop the rediscovery below; the row then keeps the
  // size it had.
  std::error_code ec;
  auto size = fs::file_size(absolute_path(agent, file), ec);
  if (ec) {
    scanner_log().error("{}:{}", file.full_path(), ec.message());
  } else {
    file.size = static_cast<int64_t>(size);
    save(file);
  }
  auto found = tarnel::rediscover_edit_proxy(api(agent), file, agent.local_storage_id);
  if (!found) return false;
  clear_transferring(file);
  file.growing = false;
  save(file);
  finish(file);
  return true;
}

// Runs before any file of the list is handled. A folder left early by an interruption, a missing
// scan directory or a failed create keeps its transferring flag.
void handle_new_directories(ScannerAgent& agent, std::vector<FileModel>& new_files) {
  for (auto& folder : new_files) {
    if (!folder.is_directory()) continue;
    if (agent.agent_interrupted()) break;
    if (agent.belongs_to_unmounted_scan_directory(folder.full_path())) {
      recorder().delete_entity_records(folder);
      scanner_log().warning("{}:Scan directory went missing", folder.full_path());
      continue;
    }
    auto timing = agent.app_profiler->time_log(folder.str(), "Ingesting folder", "scanner");
    if (is_faulty_file(agent, folder)) continue;
    // Recorded only after the retry check, so a row that is closed as faulty gets no new start
    // record.
    recorder().add_record(folder, SCAN_START);
    if (possibly_rediscovered(agent, folder)) continue;
    if (!create_folder(agent, folder, json::object())) continue;  // stays transferring for a later pass
    recorder().add_record(folder, CREATED_FOLDER);
    request_collection_map(agent, folder);
    clear_transferring(folder);
    save(folder);
    finish(folder);
  }
}

namespace {

// Only the text is lowered, so the suffix must be passed in lower case: "A001_C002_001.R3D"
// matches ".r3d", but nothing would match ".R3D".
bool ends_with_lower(const std::string& text, const std::string& suffix) {
  std::string low = lower(text);
  return low.size() >= suffix.size() && low.compare(low.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Sidecars {
  std::vector<FileModel> subtitles, metadata, generic, proxies;
};

// Rows for the sidecar module stay transferring until it handles them.
void leave_for_sidecar_handling(std::vector<FileModel>& list, const FileModel& file, const char* kind) {
  scanner_log().info("{}:Left for {} handling", file.full_path(), kind);
  list.push_back(file);
}

// Leaves saving to the caller, whose last step writes the row. When registration returns false the
// flag is untouched, so that same save keeps the row transferring.
bool register_new_asset(ScannerAgent& agent, FileModel& file) {
  if (!register_asset(agent, file)) return false;
  clear_transferring(file);
  finish(file);
  return true;
}

// The per-file decision; true when the row was added or closed out.
bool process_new_file(ScannerAgent& agent, FileModel& file, Sidecars& sidecars) {
  const std::string full_path = absolute_path(agent, file);
  // 1. upload ignore
  if (matches_upload_ignore_patterns(agent, &file)) {
    file.skip_upload = true;
    scanner_log().info("{}:Not uploaded due to matching upload ignore pattern", tag(file));
  }
  // 2. size
  std::error_code ec;
  auto status = fs::status(full_path, ec);
  // A path that is really gone closes the row, since waiting can't help. Other errors, such as
  // denied permission, fall to the check below and leave the row open for another attempt.
  if (ec && (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) {
    scanner_log().warning("{}:File not found {}, removed from transferring", tag(file), full_path);
    clear_transferring(file);
    save(file);
    finish(file);
    return true;
  }
  // The size is read only if the status call succeeded, so an earlier error in ec isn't
  // overwritten by a second call.
  auto size = ec ? 0 : fs::file_size(full_path, ec);
  if (ec || !fs::exists(status)) {
    scanner_log().error("{}:{}:{}", tag(file), full_path, ec ? ec.message() : "unreadable");
    return true;  // stays transferring: done for now
  }
  if (!file.size || *file.size != static_cast<int64_t>(size)) file.size = static_cast<int64_t>(size);
  // 3. version information
  if (!file.name_root) {
    // Parsed only while name_root is unset, so a row seen in an earlier pass keeps its version
    // fields.
    auto version = tarnel::parse_file_version(file.filename, agent.asset_versions_suffix);
    file.name_root = version.name_root;
    file.file_extension = version.extension;
    file.version_number = version.version_number;
  }
  // Stores the skip flag, size and version parts now, because some of the later exits return
  // without saving.
  save(file);
  // A registration that was cut off after its file call went out (its answer
  // lost or not yet saved in the row) finds its own cloud file at this path
  // and by its checksum: it is resumed through the journal instead of being
  // taken for a rediscovered or an identical file.
  const bool own_file_call_made = recorder().record_exists(file, CREATED_FILE) ||
                                  recorder().record_exists(file, utils::ProgressRecorder::intent_status(CREATED_FILE));
  // 4. rediscovery at the same path
  if (!own_file_call_made && possibly_rediscovered(agent, file)) return true;
  // 5. RED clip parts; 6. moved files
  const bool red = ends_with_lower(file.filename, ".r3d");
  if (red) {
    auto& seams = helper_seams();
    RedObjects objects;
    if (seams.get_related_red_tarnel_objects)
      // The clip root of the part's name (A001_C002 of A001_C002_001.R3D),
      // which the other parts share; the name root would name this part only.
      objects = seams.get_related_red_tarnel_objects(agent, file,
                                                      red_clip_root(file.filename, false).value_or(file.filename),
                                                      text_of(file.asset_id), text_of(file.format_id), false, false);
    // All three objects are needed to attach this part to the existing clip's asset. If one is
    // null or the registration fails, the part continues through the steps below like an ordinary
    // file.
    if (!objects.asset.is_null() && !objects.format.is_null() && !objects.file_set.is_null() &&
        register_asset(agent, file, &objects.asset)) {
      clear_transferring(file);
      finish(file);
      save(file);
      scanner_log().info("{}:Added new file", tag(file));
      return true;
    }
  } else if (!own_file_call_made && rediscovered_by_checksum_and_filename(agent, file)) {
    return true;
  }
  // 7. metadata for the sidecar decisions
  json metadata = fast_metadata(agent, file);
  // The fast probe's result lives only in the local variable; the row's own metadata is emptied
  // and written that way by the next save.
  file.metadata.reset();
  // 8. remote-storage copy
  if (aggregate_with_matching_remote_storage_file(agent, file)) {
    scanner_log().info("{}:Aggregated with matched remote storage file", tag(file));
    clear_transferring(file);
    request_collection_map(agent, file);
    finish(file);
    save(file);
    return true;
  }
  // 9. versions
  if (agent.raw_asset_versions_suffix && file.version_number > 1) {
    // Returning here leaves the row transferring and without a finish record, so it can be taken
    // up again once the earlier version has its asset.
    if (wait_for_previous_version_ingest(agent, file)) {
      scanner_log().info("{}:Wait for previous file version ingest", tag(file));
      return true;
    }
    // Candidate assets come back in two groups. Creating a version is tried first, and matching
    // against a version file only if that fails; when neither works the file continues as an asset
    // of its own.
    auto [available, busy] = get_file_related_asset_ids(agent, file);
    if (!busy.empty() && available.empty()) {
      scanner_log().error("{}:No available assets for new version file!", tag(file));
    } else if (create_new_asset_version(agent, file, available, busy) ||
               aggregate_with_matching_version_file(agent, file)) {
      clear_transferring(file);
      finish(file);
      save(file);
      return true;
    }
    scanner_log().info("{}:No previous version found for the file! Ingesting as separate asset", tag(file));
  }
  // 10. sidecars, identical files, new assets
  const int64_t file_size = file.size.value_or(0);
  // The name up to its last dot, or the whole name if it has none: "clip_proxy.mov" gives
  // "clip_proxy", which a suffix "_proxy" matches. The suffix comparison is case-sensitive.
  std::string stem = file.filename.substr(0, file.filename.rfind('.') == std::string::npos ? file.filename.size()
                                                                                             : file.filename.rfind('.'));
  bool proxy_sidecar = std::any_of(agent.proxy_suffixes.begin(), agent.proxy_suffixes.end(), [&](const auto& s) {
    return stem.size() >= s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0;
  });
  // The first matching branch wins, so a subtitle is never also tested as metadata or proxy. The
  // sidecar branches come before the asset branches to keep such files from being registered as
  // assets.
  if (utils::is_subtitle_file(metadata)) {
    file.subtitle = true;
    leave_for_sidecar_handling(sidecars.subtitles, file, "subtitle");
  } else if (agent.metadata_view_id && utils::is_sidecar_metadata(file.filename, file_size)) {
    file.sidecar_metadata = true;
    leave_for_sidecar_handling(sidecars.metadata, file, "sidecar metadata");
  } else if (utils::is_cube_file(file.filename, file_size)) {
    leave_for_sidecar_handling(sidecars.generic, file, "LUT sidecar");
  } else if (proxy_sidecar) {
    leave_for_sidecar_handling(sidecars.proxies, file, "edit proxy sidecar");
  } else if (!own_file_call_made && should_aggregate_file(agent, full_path)) {
    // Checked before the search for an identical file; returning false leaves the row
    // transferring.
    if (agent.agent_interrupted()) return false;
    json identical = find_identical_file(agent, file);
    if (!identical.is_null() && copy_tarnel_file(agent, identical, file)) {
      scanner_log().info("{}:Aggregated with identical file: {}", tag(file), utils::string_field(identical, "id"));
      clear_transferring(file);
      request_collection_map(agent, file);
      finish(file);
    } else {
      register_new_asset(agent, file);
    }
  } else {
    register_new_asset(agent, file);
  }
  // 11.
  save(file);
  scanner_log().info("{}:Added new file", tag(file));
  return true;
}

// The collected sidecars by kind; a row its handler leaves for a later pass
// stays transferring.
void handle_collected_sidecars(ScannerAgent& agent, Sidecars& sidecars) {
  using Handler = bool (*)(ScannerAgent&, FileModel&);
  // The array order is the handling order: subtitles, metadata, generic files, then edit proxies.
  const std::pair<std::vector<FileModel>*, Handler> kinds[] = {
      {&sidecars.subtitles, [](ScannerAgent& a, FileModel& f) { return handle_subtitle(a, f); }},
      {&sidecars.metadata, [](ScannerAgent& a, FileModel& f) { return handle_sidecar_metadata(a, f); }},
      {&sidecars.generic, [](ScannerAgent& a, FileModel& f) { return handle_sidecar_generic_file(a, f); }},
      {&sidecars.proxies, [](ScannerAgent& a, FileModel& f) { return handle_proxy_sidecar_files(a, f); }}};
  for (const auto& [list, handler] : kinds) {
    for (const auto& collected : *list) {
      if (agent.agent_interrupted()) return;
      // The lists hold copies taken while the files were being processed, before their last save.
      // Reading the row again avoids writing old values back, and a row deleted meanwhile is
      // skipped.
      auto file = db_files.get_by_id<FileModel>(collected.id);
      if (!file) continue;
      try {
        // On false or a FileIngestError nothing is saved here, and the loop moves on to the next
        // sidecar.
        if (!handler(agent, *file)) continue;
      } catch (const FileIngestError& e) {
        scanner_log().error("{}:File ingest failed: {}", file->full_path(), e.what());
        continue;
      }
      clear_transferring(*file);
      save(*file);
    }
  }
}

}  // namespace

// A FileIngestError ends only the file that raised it; other exceptions leave the function, and
// the sidecars collected so far are then not handled.
void handle_new_files(ScannerAgent& agent, std::vector<FileModel>& new_files) {
  if (agent.config->debug) {
    std::set<std::string> dirs;
    std::size_t folders = 0;
    for (const auto& f : new_files) {
      dirs.insert(f.directory_path);
      if (f.is_directory()) ++folders;
    }
    // Files are counted by subtraction: a list of 5 rows with 2 folders logs 2 folders and 3
    // files.
    scanner_log().debug("Ingest list: directories {}; {} folders, {} files", fmt::join(dirs, ", "), folders,
                new_files.size() - folders);
  }
  handle_new_directories(agent, new_files);
  Sidecars sidecars;
  for (auto& file : new_files) {
    if (file.is_directory()) continue;
    if (agent.agent_interrupted()) break;
    if (is_faulty_file(agent, file)) continue;
    if (agent.belongs_to_unmounted_scan_directory(file.full_path())) {
      recorder().delete_entity_records(file);
      scanner_log().warning("{}:Scan directory went missing", file.full_path());
      continue;
    }
    recorder().add_record(file, SCAN_START);
    // The second call runs only for files inside such a folder, and its false result lets the file
    // continue below.
    if (inside_edit_proxy_folders(agent, &file) && close_new_file_inside_edit_proxy_folders(agent, file)) continue;
    auto timing = agent.app_profiler->time_log(fmt::format("{} ({})", file.str(), file.size.value_or(0)), "Ingesting",
                                               "scanner");
    try {
      process_new_file(agent, file, sidecars);
    } catch (const FileIngestError& e) {
      scanner_log().error("{}:File ingest failed: {}", file.full_path(), e.what());
      continue;
    }
    // Sidecars parked for this file are handled in this list, after it.
    if (file.asset_id)
      re_schedule_sidecar_files_handling(file, sidecars.subtitles, sidecars.metadata, sidecars.generic,
                                         sidecars.proxies, "scanner");
  }
  // Runs after the whole file loop, so that assets registered from this list exist before their
  // sidecars are handled, whatever the order of the rows.
  handle_collected_sidecars(agent, sidecars);
  agent.app_profiler->flush_thread_stats("scanner");
}

// True means the direct predecessor is still being ingested. For version 3 it looks for version 2
// with the same directory, name root and extension; version 1 or a row without a name root never
// waits.
bool wait_for_previous_version_ingest(ScannerAgent&, const FileModel& file) {
  if (!file.name_root || file.version_number <= 1) return false;
  // The extension is compared with IS because = is never true for NULL; this way files without an
  // extension find each other too. The row's own id is excluded.
  auto rows = db_files.select<FileModel>(
      "WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ? AND lower(\"name_root\") = ? AND "
      "\"file_extension\" IS ? AND \"version_number\" = ? AND \"id\" != ? ORDER BY \"id\"",
      file.directory_path, lower(*file.name_root), file.file_extension, file.version_number - 1, file.id);
  // The first row that settles the question decides. An asset id ends the wait at once, while
  // closed or faulty rows are passed over, since waiting for them could go on forever.
  for (const auto& row : rows) {
    if (row.asset_id) {
      scanner_log().debug("{}:File version has asset_id set", row.full_path());
      return false;
    }
    if (!row.transferring) {
      scanner_log().debug("{}:File version not transferring", row.full_path());
      continue;
    }
    if (recorder().is_faulty_file(row)) {
      scanner_log().debug("{}:File version marked faulty", row.full_path());
      continue;
    }
    return true;
  }
  scanner_log().debug("{}:Continue ingest", file.full_path());
  return false;
}

}  // namespace tsg::agent
