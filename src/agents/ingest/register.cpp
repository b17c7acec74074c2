// Per-file ingest: asset registration, the format, file set and file of a
// row, and new versions of earlier assets.
#include "agents/ingest/ingest_file_internal.h"

#include "agents/helpers.h"
#include "agents/records.h"
#include "core/config/config.h"
#include "db/database.h"
#include "cloud/objects/asset.h"
#include "cloud/objects/create_lookup.h"
#include "cloud/objects/file.h"
#include "cloud/tarnel_api.h"
#include "media/metadata.h"
#include "core/json_fields.h"

#include <fmt/format.h>

#include <map>

namespace tsg::agent {

using namespace ingest;
using nlohmann::json;

namespace {

std::string last_version_id(const json& asset) {
  // The last entry of a non-empty version list wins; the asset's own version_id is used only when
  // there is no such list.
  if (asset.contains("versions") && asset["versions"].is_array() && !asset["versions"].empty())
    return utils::string_field(asset["versions"].back(), "id");
  return utils::string_field(asset, "version_id");
}

// Components without an id are skipped, and a format without a component list gives an empty array
// rather than null.
json component_ids_of(const json& format) {
  json ids = json::array();
  if (format.contains("components") && format["components"].is_array())
    for (const auto& c : format["components"])
      if (c.contains("id")) ids.push_back(c["id"]);
  return ids;
}

json format_metadata(Agent& agent, const FileModel& file) {
  utils::ExtractMetadataOptions options;
  options.file_size = file.size;
  options.extract_iptc_exif = agent.config->additional_metadata_extraction;
  options.metadata_timeout = static_cast<double>(agent.config->extract_mediainfo_timeout);
  options.mediainfo_timeout = agent.config->fast_extract_mediainfo_timeout;
  options.image_extensions = agent.config->image_extensions_override;
  options.video_extensions = agent.config->video_extensions_override;
  options.audio_extensions = agent.config->audio_extensions_override;
  options.redline_binary = agent.config->redline_binary;
  return utils::extract_metadata(absolute_path(agent, file), agent.config->no_data_read_during_scan, options);
}

void add_folder_tags(Agent& agent, const FileModel& file) {
  // Both settings are needed; with either one unset, no tags are added.
  if (agent.folder_name_tags_metadata_view_id && agent.folder_name_tags_metadata_field_name)
    add_folder_names_as_tags(agent, file);
}

}  // namespace

// Makes the format, then the file set, then the file, in that order because each needs the ids of
// the one before. Every step hands the recorder three callables: one creates the entity, one reads
// it back from a recorded value, and one searches for it by what is known of the row. The row must
// already carry its asset_id, and its version_id if the entities belong to a certain version.
void create_new_format_and_files(ScannerAgent& agent, FileModel& new_file, const std::string& format_name) {
  TarnelAPI& cloud = api(agent);
  const std::string asset_id = text_of(new_file.asset_id).value_or("");
  json format = recorder().restore_or_execute(
      new_file, CREATED_FORMAT,
      [&] {
        // Metadata is extracted inside the creating callable, so a format that is restored or
        // found does not cost another read of the media.
        json metadata = format_metadata(agent, new_file);
        return cloud.create_format(asset_id, metadata, format_name, text_of(new_file.version_id), nullptr, 0,
                                   agent.archive_scanned_files);
      },
      [&](const json& recorded) { return cloud.get_format(asset_id, utils::string_field(recorded, "id")); }, "json",
      [&] { return tarnel::find_created_format(cloud, asset_id, format_name, text_of(new_file.version_id)); });
  new_file.format_id = uuid_of(format);
  json component_ids = component_ids_of(format);
  // The row keeps the ids as JSON text, while the file set call below takes the array itself.
  new_file.component_ids = component_ids.dump();

  json file_set_id = recorder().restore_or_execute(
      new_file, CREATED_FILESET,
      [&] {
        json file_set = cloud.create_fileset(asset_id, component_ids, utils::string_field(format, "id"),
                                             agent.local_storage_id, new_file.directory_path, new_file.filename,
                                             agent.archive_scanned_files, std::nullopt, text_of(new_file.version_id));
        // This step's value is the bare id string, not an object as in the other two steps, so all
        // three callables here must return that same shape.
        return json(utils::string_field(file_set, "id"));
      },
      [&](const json& recorded) {
        // The recorded id is looked up again, so a file set that can no longer be read shows up
        // here and not when the file is created.
        return json(utils::string_field(cloud.get_file_set(asset_id, recorded.get<std::string>()), "id"));
      },
      std::nullopt,
      [&]() -> std::optional<json> {
        auto found = tarnel::find_created_file_set(cloud, asset_id, utils::string_field(format, "id"),
                                                   agent.local_storage_id, new_file.filename);
        // An empty result tells the recorder that nothing was found; a match is reduced to its id
        // like a newly created set.
        if (!found) return std::nullopt;
        return json(utils::string_field(*found, "id"));
      });
  scanner_log().info("{}:Created local file set '{}'", tag(new_file), file_set_id.get<std::string>());
  new_file.local_file_set_id = Uuid::parse(file_set_id.get<std::string>());

  json file = recorder().restore_or_execute(
      new_file, CREATED_FILE,
      [&] {
        json created = create_single_file(cloud, new_file, agent.local_storage_id, file_set_id.get<std::string>(),
                                          false, agent.mount_point);
        // Only the two ids are kept. A field absent from the response becomes JSON null, so both
        // keys exist whichever callable supplied the value.
        return json{{"id", created.value("id", json())}, {"version_id", created.value("version_id", json())}};
      },
      [&](const json& recorded) {
        json read = cloud.get_asset_file(asset_id, utils::string_field(recorded, "id"));
        return json{{"id", read.value("id", json())}, {"version_id", read.value("version_id", json())}};
      },
      "json",
      [&]() -> std::optional<json> {
        auto found = tarnel::find_created_file(cloud, asset_id, file_set_id.get<std::string>(),
                                               new_file.directory_path, new_file.filename);
        if (!found) return std::nullopt;
        return json{{"id", found->value("id", json())}, {"version_id", found->value("version_id", json())}};
      });
  new_file.local_file_id = uuid_of(file);
  // The version is replaced only if the file carries one that parses; otherwise the one set by the
  // caller stays.
  if (auto version = uuid_of(file, "version_id")) new_file.version_id = version;
  // The format, file set and file ids are saved together, so a failure in an earlier step leaves
  // this save undone.
  save(new_file);
}

// Settles first where the asset comes from, then runs that choice as one recorded step. The
// default is a new asset; a placeholder, a given asset or a red asset replaces the action, the red
// one taking precedence over the others. An APIException from any step is logged and becomes
// false, possibly after the asset id has already been saved.
bool register_asset(ScannerAgent& agent, FileModel& new_file, const json* asset_given) {
  scanner_log().info("{}:Register asset", tag(new_file));
  TarnelAPI& cloud = api(agent);
  try {
    std::function<json()> action = [&] { return cloud.create_asset(new_file.filename, agent.title_includes_extension); };
    // Only a new asset is made here; the other actions read one that exists.
    utils::ProgressRecorder::StepLookup lookup = [&] {
      return tarnel::find_created_asset(cloud, new_file, agent.local_storage_id, agent.title_includes_extension);
    };
    // A placeholder is searched for only when the caller gave no asset and file names serve as
    // external ids.
    if (!asset_given && agent.filename_is_external_id) {
      auto placeholder = tarnel::get_first_active_placeholder_asset_by_external_id(cloud, new_file.filename);
      if (placeholder) {
        std::string placeholder_id = utils::string_field(*placeholder, "id");
        // The placeholder is turned into a real asset before the recorded step, which then only
        // reads it.
        cloud.update_asset(placeholder_id, {{"type", "ASSET"}});
        action = [&cloud, placeholder_id] { return cloud.get_asset(placeholder_id); };
        // An emptied lookup means there is no search for a created asset, because this action
        // reads a known id.
        lookup = {};
      }
    }
    std::optional<std::string> given_id;
    if (asset_given) given_id = utils::string_field(*asset_given, "id");
    if (given_id && given_id->empty()) given_id.reset();
    bool red_grouped = false;
    // Tried for given assets too, with their id passed along. A result here overrides the
    // placeholder action chosen above.
    if (auto red_asset = add_file_to_red_asset(agent, new_file, given_id)) {
      red_grouped = true;
      std::string red_id = *red_asset;
      action = [&cloud, red_id] { return cloud.get_asset(red_id); };
      lookup = {};
    } else if (asset_given) {
      std::string id = *given_id;
      action = [&cloud, id] { return cloud.get_asset(id); };
      lookup = {};
    }
    json asset = recorder().restore_or_execute(
        new_file, CREATED_ASSET, action,
        [&](const json& recorded) { return cloud.get_asset(utils::string_field(recorded, "id")); }, "json", lookup);
    if (utils::text_field(asset, "status") == "DELETED") {
      // The records go before the throw, so a later attempt is not led back to the deleted asset.
      recorder().delete_entity_records(new_file);
      throw FileIngestError(
          fmt::format("{}:File's asset<{}> got deleted", new_file.full_path(), utils::string_field(asset, "id")));
    }
    new_file.asset_id = uuid_of(asset);
    // Must be set before the format and file set are made, as both are created for this version.
    // An id that does not parse leaves the old value.
    if (auto version = Uuid::parse(last_version_id(asset))) new_file.version_id = version;
    // Saved ahead of the remaining calls, so the row keeps its asset even if one of them fails.
    save(new_file);
    apply_required_acls_to_asset(agent, utils::string_field(asset, "id"), json{{"file_name", new_file.full_path()}});
    request_collection_map(agent, new_file);
    // A file grouped into a red asset gets no format or file set from here, and its asset is not
    // archived here.
    if (!red_grouped) {
      create_new_format_and_files(agent, new_file);
      archive_asset(agent, utils::string_field(asset, "id"));
    }
    add_folder_tags(agent, new_file);
    return true;
  } catch (const APIException& e) {
    scanner_log().error("{}:Asset was not created! {}", tag(new_file), e.what());
    return false;
  }
}

bool add_to_previous_asset(ScannerAgent& agent, const FileModel& previous_file, FileModel& new_file,
                           const std::string& format_name) {
  try {
    // The id stays on new_file even when the calls below fail and false is returned. The
    // version_id is not taken from the previous file.
    new_file.asset_id = previous_file.asset_id;
    create_new_format_and_files(agent, new_file, format_name);
    return true;
  } catch (const APIException& e) {
    scanner_log().error("{}:Files was not added to previous asset! {}", tag(new_file), e.what());
    return false;
  }
}

// Sorts the assets of files with the same directory, name root and extension into those that can
// take this version and those that cannot. The service is searched only if the local rows give no
// match.
std::pair<std::set<std::string>, std::set<std::string>> get_file_related_asset_ids(ScannerAgent& agent,
                                                                                   const FileModel& file) {
  TarnelAPI& cloud = api(agent);
  std::vector<FileModel> matches = db_files.select<FileModel>(
      "WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ? AND lower(\"name_root\") = ? AND "
      "\"file_extension\" IS ? AND \"asset_id\" IS NOT NULL AND \"id\" != ? ORDER BY \"id\"",
      file.directory_path, lower(file.name_root.value_or("")), file.file_extension, file.id);
  if (matches.empty())
    matches = tarnel::search_for_file_version_matches(cloud, file, agent.local_storage_id, agent.asset_versions_suffix,
                                                      agent.raw_asset_versions_suffix);
  std::set<std::string> available, all;
  std::map<std::string, std::optional<json>> assets;
  for (const auto& match : matches) {
    auto asset_id = text_of(match.asset_id);
    if (!asset_id) continue;
    all.insert(*asset_id);
    // Several rows can share an asset, so each is fetched once. A failed lookup is kept as well
    // and is not repeated.
    if (!assets.count(*asset_id)) assets[*asset_id] = tarnel::get_asset(cloud, *asset_id);
    const auto& asset = assets[*asset_id];
    if (!asset) {
      scanner_log().warning("Asset<{}> not found for file {}", *asset_id, file.full_path());
      // The id is already in the full set, so an asset that was not found ends up among the busy
      // ones.
      continue;
    }
    // An asset without a version list counts as having one version.
    int64_t versions = asset->contains("versions") && (*asset)["versions"].is_array()
                           ? static_cast<int64_t>((*asset)["versions"].size())
                           : 1;
    // For a file of version 3, an asset with three versions is refused and one with two is
    // available. One with a single version is available only if the matching row is itself version
    // 2; otherwise there is a gap.
    if (versions >= file.version_number) {
      scanner_log().warning("Asset<{}> version already exists: {}", *asset_id, file.full_path());
    } else if (utils::text_field(*asset, "status") == "DELETED") {
      scanner_log().warning("Asset<{}> is deleted", *asset_id);
    } else if (versions == file.version_number - 1 || match.version_number == file.version_number - 1) {
      available.insert(*asset_id);
    } else {
      scanner_log().warning("Asset<{}> previous version does not exists: {}", *asset_id, file.full_path());
    }
  }
  std::set<std::string> busy;
  // Busy is whatever no match made available: from A and B with only A available, B is busy. One
  // good match is enough even if another row of the same asset was refused.
  for (const auto& id : all)
    if (!available.count(id)) busy.insert(id);
  return {available, busy};
}

// Throws while attempts remain, so that the whole ingest is tried again, and returns on the last
// one so that the caller can go on without this asset. With a retry number of 3, counts 0 and 1
// throw and count 2 returns.
void handle_asset_version_lock_exception(ScannerAgent&, const FileModel& file, double lock_sleep_time) {
  // The wait comes before the count is read, so the last attempt waits too.
  ingest_sleeper(lock_sleep_time);
  int64_t count = recorder().get_start_processing_status_records_count(file);
  if (count < utils::PROGRESS_RECORDER_RETRIES_NUMBER - 1)
    throw FileIngestError(fmt::format("{}:{}:Retry file ingest when lock is released", file.full_path(), count));
  scanner_log().warning("{}:Failed to acquire asset version lock! Add new asset", file.full_path());
}

namespace {

// POSTs a new version of the asset; false after a 423 that the lock rule let pass.
bool new_version_on(ScannerAgent& agent, FileModel& file, const std::string& asset_id, const std::string& line) {
  TarnelAPI& cloud = api(agent);
  json version;
  try {
    version = cloud.create_asset_version(asset_id, file.full_path());
  } catch (const APIException& e) {
    // Only the lock status is handled here; other API errors go on to the caller.
    if (status_of(e) != 423) throw;
    handle_asset_version_lock_exception(agent, file);
    return false;
  }
  // The row is changed only once the version exists, so a locked asset leaves it as it was for the
  // next candidate.
  file.asset_id = Uuid::parse(asset_id);
  std::string version_id = last_version_id(version);
  // The response may be the asset with its versions or the version alone; in the second case its
  // own id is the one wanted.
  if (version_id.empty()) version_id = utils::string_field(version, "id");
  file.version_id = Uuid::parse(version_id);
  // The new version must be on the row before the next call, which reads it for the format and the
  // file set.
  save(file);
  scanner_log().info("{}", line);
  create_new_format_and_files(agent, file);
  add_folder_tags(agent, file);
  archive_asset(agent, asset_id);
  return true;
}

}  // namespace

// Tries candidates until one accepts the version: first the assets of local rows one version
// lower, then the available set. False means that none of them took it.
bool create_new_asset_version(ScannerAgent& agent, FileModel& file, const std::set<std::string>& available_asset_ids,
                              const std::set<std::string>& busy_asset_ids) {
  auto previous = db_files.select<FileModel>(
      "WHERE \"file_type\" = 'FILE' AND \"directory_path\" = ? AND lower(\"name_root\") = ? AND "
      "\"file_extension\" IS ? AND \"version_number\" = ? AND \"asset_id\" IS NOT NULL ORDER BY \"id\"",
      file.directory_path, lower(file.name_root.value_or("")), file.file_extension, file.version_number - 1);
  for (const auto& row : previous) {
    // The query admits only rows with an asset_id, which makes this dereference valid.
    std::string asset_id = row.asset_id->str();
    if (busy_asset_ids.count(asset_id)) continue;
    if (new_version_on(agent, file, asset_id,
                       fmt::format("Created new version<{}> from previous version file {}",
                                   file.version_number, row.full_path())))
      return true;
  }
  // The set is not reduced by the first pass, so an asset that was locked there is tried again if
  // it is listed here.
  for (const auto& asset_id : available_asset_ids)
    if (new_version_on(agent, file, asset_id,
                       fmt::format("Created new version<{}> from matched available asset<{}>", file.version_number,
                                   asset_id)))
      return true;
  return false;
}

bool aggregate_with_matching_version_file(ScannerAgent& agent, FileModel& file) {
  // An interrupted agent or a row without a checksum ends here, before any request is made.
  if (agent.agent_interrupted() || !file.checksum) return false;
  std::optional<json> match;
  try {
    match = tarnel::get_first_file_by_checksum_not_in_recycle_bin(api(agent), *file.checksum);
  } catch (const APIException& e) {
    // Not found is an ordinary answer and leaves match empty; other statuses are real failures and
    // go on to the caller.
    if (status_of(e) != 404) throw;
  }
  // Equal content is not enough: a file with the same checksum but another name is not aggregated.
  if (!match || utils::text_field(*match, "name") != file.filename) return false;
  // If the copy fails, the caller gets false, as with no match, and no collection mapping is
  // requested.
  if (!copy_tarnel_file(agent, *match, file)) return false;
  scanner_log().info("{}:Aggregated with matched version file: {}", tag(file), utils::string_field(*match, "id"));
  request_collection_map(agent, file);
  return true;
}

}  // namespace tsg::agent
