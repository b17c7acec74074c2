// Grouping of the files of a RED clip (.R3D parts, .RMD and .RTN sidecars)
// under one cloud asset.
#include "agents/agent.h"
#include "agents/helpers.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include "core/text.h"
#include "core/json_fields.h"

namespace tsg::agent {

namespace {


using utils::lower;
using utils::upper;

// Attaches one file of a RED clip to the cloud asset shared by the clip's other files. The clip
// root taken from the file name is the key for finding related cloud objects; then asset, format,
// file set and file are found or created in that order, since each step needs the ids of the one
// before. The ids are saved to the local record along the way, so a later cloud failure leaves
// those already obtained. Optional hooks from helper_seams() supply the lookup, the sidecar test
// and the metadata, with plain defaults when unset.
bool present(const nlohmann::json& object) { return object.is_object() && !object.empty(); }

// Empty text gives nullopt before any parsing, so a field without a value leaves the record's id
// unset.
std::optional<Uuid> red_uuid_of(const nlohmann::json& object, const char* key = "id") {
  std::string text = utils::string_field(object, key);
  if (text.empty()) return std::nullopt;
  return Uuid::parse(text);
}

// Returns the extension without its dot and in its original case: "A001.R3D" gives "R3D". A name
// without a dot, or with its single dot in front as in ".rmd", gives an empty string.
std::string extension_of(const std::string& filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return filename.substr(dot + 1);
}

}  // namespace

// The name shared by all files of a clip, in its original case. The part "A001_C002_003.R3D" gives
// "A001_C002", and so does the sidecar "A001_C002.RMD". The flag selects which extensions are
// accepted, so a .R3D name asked for as a sidecar gives nullopt.
std::optional<std::string> red_clip_root(const std::string& filename, bool sidecar) {
  std::string low = lower(filename);
  auto ends = [&](const std::string& suffix) {
    // The strict size test refuses a name that is nothing but the suffix, which would leave an
    // empty root.
    return low.size() > suffix.size() && low.compare(low.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (sidecar) {
    if (ends(".rmd") || ends(".rtn")) return filename.substr(0, filename.size() - 4);
    return std::nullopt;
  }
  if (!ends(".r3d")) return std::nullopt;
  std::string stem = filename.substr(0, filename.size() - 4);
  // Removes an underscore and exactly three digits. "clip_01" keeps its ending, and so does a stem
  // that is just "_001", because the root would be empty.
  if (stem.size() > 4 && stem[stem.size() - 4] == '_' &&
      std::all_of(stem.end() - 3, stem.end(), [](unsigned char c) { return std::isdigit(c); }))
    return stem.substr(0, stem.size() - 4);
  return stem;
}

std::optional<std::string> add_file_to_red_asset(Agent& agent, FileModel& file,
                                                 const std::optional<std::string>& asset_id_in,
                                                 const std::optional<std::string>& format_id_in) {
  HelperSeams& seams = helper_seams();
  std::string path = file.full_path_from_storage_root();
  // The hook's answer wins over the name. If it reports a sidecar whose extension is neither .rmd
  // nor .rtn, the root below is null and the file is not grouped.
  bool sidecar = seams.is_red_sidecar_file ? seams.is_red_sidecar_file(agent, file)
                                           : red_clip_root(file.filename, true).has_value();
  if (sidecar) agent_log().info("File discovered as RED sidecar file \"{}\"", path);
  auto root = red_clip_root(file.filename, sidecar);
  if (!root) return std::nullopt;
  agent_log().info("File \"{}\" is related to RED video \"{}\".", path, *root);
  if (!agent.API) throw AgentException("cloud client not set");
  TarnelAPI& api = *agent.API;

  RedObjects related;
  if (seams.get_related_red_tarnel_objects)
    related = seams.get_related_red_tarnel_objects(agent, file, *root, asset_id_in, format_id_in, sidecar, sidecar);
  nlohmann::json asset = related.asset, format = related.format, file_set = related.file_set;

  // An asset found without a matching format may already hold a different original. Being online
  // or having a format named ORIGINAL shows that, and the asset is then dropped so that a new one
  // is created for this part.
  if (!sidecar && present(asset) && !present(format)) {
    if (utils::bool_field(asset, "is_online")) {
      agent_log().info("{}:Asset already has non-media original format. Adding a new asset.", path);
      asset = nullptr;
    } else {
      auto formats = api.get_asset_formats(utils::string_field(asset, "id"), std::nullopt, {}, {{"per_page", 100}});
      const nlohmann::json* list = &formats;
      // The list may come bare or wrapped in an "objects" field; both shapes are accepted.
      if (formats.is_object() && formats.contains("objects")) list = &formats["objects"];
      if (list->is_array()) {
        for (const auto& f : *list) {
          if (utils::text_field(f, "name") == "ORIGINAL") {
            agent_log().info("{}:Asset already has non-media original format: {}.Adding a new asset.", path,
                             utils::string_field(f, "id"));
            asset = nullptr;
            break;
          }
        }
      }
    }
  }

  if (present(asset)) {
    agent_log().info("{}:Found related red asset<{}>", path, utils::string_field(asset, "id"));
  } else if (!sidecar || (seams.get_any_related_red_file && seams.get_any_related_red_file(file.directory_path, *root))) {
    asset = api.create_asset(*root, agent.title_includes_extension);
    // Any format or file set found earlier belongs to another asset and must not be mixed with the
    // new one.
    format = nullptr;
    file_set = nullptr;
  } else {
    agent_log().info("{}:No r3d file found, adding file as new asset.", path);
    return std::nullopt;
  }
  std::string asset_id = utils::string_field(asset, "id");
  file.asset_id = red_uuid_of(asset);
  file.version_id = red_uuid_of(asset, "version_id");
  db_files.atomic_save(file);
  std::optional<std::string> version;
  if (file.version_id) version = file.version_id->str();

  // Taken before format and file_set are replaced below, so it tells whether both were found
  // rather than created.
  bool reused = present(format) && present(file_set);
  nlohmann::json component_ids = nlohmann::json::array();
  // A sidecar gets a format of its own, named after its extension, such as "RMD". A part shares
  // the clip's format and creates "ORIGINAL" when there is none.
  if (sidecar || !present(format)) {
    nlohmann::json metadata = seams.extract_metadata ? seams.extract_metadata(agent, file)
                                                     : nlohmann::json{{"components", nlohmann::json::array()}};
    std::string name = sidecar ? upper(extension_of(file.filename)) : "ORIGINAL";
    format = api.create_format(asset_id, metadata, name, version, nullptr, 0, agent.archive_scanned_files);
    if (agent.archive_scanned_files) api.update_asset(asset_id, {{"archive_status", "ARCHIVED"}});
    if (format.contains("components") && format["components"].is_array())
      for (const auto& c : format["components"])
        if (c.contains("id")) component_ids.push_back(c["id"]);
    file.format_id = red_uuid_of(format);
    file.component_ids = component_ids.dump();
    db_files.atomic_save(file);
  } else if (file.component_ids) {
    try {
      component_ids = nlohmann::json::parse(*file.component_ids);
    } catch (const std::exception&) {
      component_ids = nlohmann::json::array();
    }
  }
  std::string format_id = utils::string_field(format, "id");

  // A reused file set may already hold this name. The nullopt returned then does not undo the
  // asset and version ids saved above.
  if (!sidecar && reused) {
    auto files = api.get_storage_files(agent.local_storage_id, {},
                                       {{"asset_id", asset_id}, {"format_id", format_id},
                                        {"name", file.filename}, {"per_page", 100}});
    const nlohmann::json* list = &files;
    if (files.is_object() && files.contains("objects")) list = &files["objects"];
    if (list->is_array() && !list->empty()) {
      agent_log().info("{}:File with the same name already present in the file set: {}", path,
                       utils::string_field(file_set, "id"));
      return std::nullopt;
    }
  }

  if (sidecar || !present(file_set)) {
    std::string ext = lower(extension_of(file.filename));
    // A sidecar's set carries its full file name, while the parts share one name built from the
    // root: root "A001_C002" and a .R3D file give "A001_C002.r3d".
    std::string name = sidecar ? file.filename : (ext.empty() ? *root : *root + "." + ext);
    file_set = api.create_fileset(asset_id, component_ids, format_id, agent.local_storage_id, file.directory_path,
                                  name, agent.archive_scanned_files, std::nullopt, version);
  }
  file.local_file_set_id = red_uuid_of(file_set);
  file.file_set_name = utils::text_field(file_set, "name");
  db_files.atomic_save(file);

  auto created = api.create_file(
      asset_id, utils::string_field(file_set, "id"), agent.local_storage_id, file.filename, file.directory_path,
      get_mount_absolute_path(agent, file.directory_path, file.filename), file.filename, file.checksum, false,
      format_id, std::nullopt, version, file.size ? std::optional<long long>(*file.size) : std::nullopt);
  file.local_file_id = red_uuid_of(created);
  // The version from the created file replaces the asset's version when the answer has one;
  // otherwise the earlier value stays.
  if (auto v = red_uuid_of(created, "version_id")) file.version_id = v;
  db_files.atomic_save(file);
  return asset_id;
}

}  // namespace tsg::agent
