#include "cloud/objects/format_name.h"

#include "core/logging/logging.h"

#include <nlohmann/json.hpp>

namespace tsg::utils {

bool is_subtitle_file(const nlohmann::json& metadata) {
  if (!metadata.is_object()) return false;
  auto fm = metadata.find("format_metadata");
  if (fm == metadata.end() || !fm->is_object()) return false;
  auto format = fm->find("format");
  if (format == fm->end() || !format->is_string()) return false;
  const std::string& text = format->get_ref<const std::string&>();
  return text == "TTML" || text == "N19" || text == "SCC" || text == "SubRip" || text == "WebVTT";
}

std::string format_name_from_metadata(const nlohmann::json& metadata) {
  auto truthy = [&](const char* key) {
    if (!metadata.is_object()) return false;
    auto it = metadata.find(key);
    return it != metadata.end() && it->is_boolean() && it->get<bool>();
  };
  std::string name = "Non-Media";
  if (truthy("has_video")) {
    name = "Video";
  } else if (truthy("has_audio")) {
    name = "Audio";
  } else if (truthy("has_image")) {
    name = "Image";
  } else if (is_subtitle_file(metadata)) {
    name = "SUBTITLES";
  }
  utils_metadata_log().warning("Format name not provided, defaulting to {}", name);
  return name;
}

}  // namespace tsg::utils
