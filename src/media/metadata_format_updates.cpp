// Writing extracted metadata back to a format and its file set.
#include "media/metadata_readers.h"

#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace tsg::utils {

namespace {


bool is_not_found(const APIException& e) { return e.status_code && *e.status_code == 404; }

// The ids of the answer's components; empty when it has none.
json component_ids_of(const json& format) {
  json ids = json::array();
  if (!format.is_object() || !format.contains("components") || !format["components"].is_array()) return ids;
  for (const auto& component : format["components"])
    if (component.is_object() && component.contains("id") && !component["id"].is_null()) ids.push_back(component["id"]);
  return ids;
}

// The format's PATCH body: {components, metadata: [format_metadata]}, the
// latter only when there are format-level values.
json format_body(const json& file_metadata) {
  json body = {{"components", file_metadata.value("components", json::array())}};
  json format_metadata = file_metadata.value("format_metadata", json::object());
  if (!format_metadata.empty()) body["metadata"] = json::array({format_metadata});
  return body;
}

}  // namespace

void request_and_update_file_format_fields(const FileModel& file_record, TarnelAPI& tarnel_api,
                                           const json& file_metadata) {
  const std::string path = file_record.full_path();
  const std::string asset_id = file_record.asset_id ? file_record.asset_id->str() : "";
  const std::string format_id = file_record.format_id ? file_record.format_id->str() : "";
  json body = format_body(file_metadata);
  json format;
  try {
    format = tarnel_api.update_format(asset_id, format_id, body);
  } catch (const APIException& e) {
    if (!is_not_found(e)) throw;
    metadata_log().warning("Format<{}> does not exist! \"{}\"", format_id, path);
    return;
  }
  json ids = component_ids_of(format);
  if (ids.empty() || !file_record.local_file_set_id || file_record.local_file_set_id->empty()) return;
  const std::string file_set_id = file_record.local_file_set_id->str();
  try {
    tarnel_api.update_file_set(asset_id, file_set_id, json{{"component_ids", ids}});
  } catch (const APIException& e) {
    if (!is_not_found(e)) throw;
    metadata_log().warning("File set<{}> does not exist! \"{}\"", file_set_id, path);
  }
}

void update_format_fields(TarnelAPI& tarnel_api, const std::string& asset_id, const std::string& format_id,
                          const std::optional<std::string>& file_set_id, const json& file_metadata,
                          const std::string& full_path) {
  // The format takes the map's components and its format-level values; the
  // map's own flags are no fields of a format, and the cloud refuses them.
  json body = format_body(file_metadata);
  json format;
  try {
    format = tarnel_api.update_format(asset_id, format_id, body);
  } catch (const APIException& e) {
    if (!is_not_found(e)) throw;
    metadata_log().warning("{}: Format<{}> does not exist!", full_path, format_id);
    return;
  }
  json ids = component_ids_of(format);
  if (ids.empty() || !file_set_id || file_set_id->empty()) return;
  try {
    tarnel_api.update_file_set(asset_id, *file_set_id, json{{"component_ids", ids}});
  } catch (const APIException& e) {
    if (!is_not_found(e)) throw;
    metadata_log().warning("{}: File set<{}> does not exist!", full_path, *file_set_id);
  }
}

}  // namespace tsg::utils
