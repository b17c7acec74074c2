// Tables, value texts, the field filter and the extension defaults of the
// file metadata map.
#include "media/metadata.h"

#include "core/logging/logging.h"
#include "core/files.h"
#include "media/media_info_internal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include "core/text.h"

namespace tsg::utils {

namespace {

using utils::lower;
using utils::upper;

// The size test comes first because the unsigned subtraction would wrap for a text shorter than
// the suffix. Case counts, so the file-name checks below pass lower-case text.
bool ends_with(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Linear search for an exact, lower-case extension without the dot. The pointer refers into the
// table; it stays valid here because the tables passed in are function-local statics.
const std::string* table_lookup(const std::vector<std::pair<std::string, std::string>>& table,
                                const std::string& key) {
  for (const auto& [extension, name] : table)
    if (extension == key) return &name;
  return nullptr;
}
}  // namespace

// Built once on first call, which the language makes thread-safe, and never changed; the returned
// reference stays valid until static objects are destroyed at exit.
const std::vector<std::string>& component_types() {
  static const std::vector<std::string> types = {COMPONENT_VIDEO, COMPONENT_AUDIO, COMPONENT_IMAGE, COMPONENT_TEXT,
                                                 COMPONENT_OTHER, COMPONENT_NON_MEDIA, COMPONENT_EXIF, COMPONENT_IPTC,
                                                 COMPONENT_XMP, COMPONENT_GENERAL};
  return types;
}

bool is_component_type(const std::string& type) {
  const auto& types = component_types();
  return std::find(types.begin(), types.end(), type) != types.end();
}

const std::vector<std::string>& format_metadata_keys() {
  static const std::vector<std::string> keys = {"codec",    "format",    "frame_count",           "frame_rate",
                                                "internet_media_type", "overall_bit_rate", "overall_bit_rate_mode",
                                                "tim"};
  return keys;
}

nlohmann::json no_metadata() {
  // array() and object() are spelled out because bare braces are ambiguous in nlohmann::json: an
  // empty pair would give null, and readers would find no object under "format_metadata".
  return {{"components", nlohmann::json::array({make_component("NON_MEDIA", COMPONENT_NON_MEDIA)})},
          {"format_metadata", nlohmann::json::object()},
          {"has_video", false},
          {"has_audio", false},
          {"has_image", false}};
}

// Consulted only when the caller's extension lists do not match. So "jpg" gives "JPEG" from here,
// but "JPG" when it is in a caller's image list.
const std::vector<std::pair<std::string, std::string>>& image_extension_formats() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"ai", "Adobe Illustrator"},   {"svg", "Scalable Vector Graphics"},
      {"eps", "Encapsulated PostScript"}, {"rw2", "Panasonic RAW"},
      {"cr2", "Canon RAW"},          {"cr3", "Canon RAW (3)"},
      {"nef", "Nikon RAW"},          {"jpg", "JPEG"},
      {"jpeg", "JPEG"},              {"psd", "Adobe Photoshop"},
      {"png", "PNG"},                {"gif", "GIF"},
      {"tif", "TIFF"},               {"tiff", "TIFF"},
      {"bmp", "Bitmap"},             {"mpo", "Multi-Picture Format"},
      {"psb", "Large Document Format"}, {"pcx", "Personal Computer Exchange"},
      {"jpf", "JPEG 2000"},          {"raf", "Fuji Camera Raw"}};
  return table;
}

// Looked up before the image table. A match gives a component named "DATA" with all three media
// flags false.
const std::vector<std::pair<std::string, std::string>>& non_media_extension_formats() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"doc", "Microsoft Word Document"},           {"docx", "Microsoft Word Document 2007+"},
      {"xls", "Microsoft SpreadSheet Document"},    {"xlsx", "Microsoft SpreadSheet Document"},
      {"ppt", "Microsoft PowerPoint Presentation"}, {"pptx", "Microsoft PowerPoint Presentation"}};
  return table;
}

// Exact and case-sensitive: "XML" does not match.
bool is_extension_without_metadata_reading(const std::string& extension) {
  return extension == "xml" || extension == ".xml";
}

std::string float_text(double value) { return shortest_float_text(value); }

// Scales, rounds to an integer and scales back. With 0 digits 2.5 gives 2.0 and 3.5 gives 4.0;
// with 2 digits 0.125 becomes 12.5, then 12, then 0.12.
double round_half_even(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  const double scaled = value * scale;
  // nearbyint rounds to even under the default rounding mode.
  return std::nearbyint(scaled) / scale;
}

// Strings are returned without JSON quotes, which dump() would add. Examples: 25.0 gives "25.0",
// true gives "True", null gives "None". Arrays and objects fall through to the last line as
// compact JSON.
std::string metadata_value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) return shortest_float_text(value.get<double>());
  if (value.is_null()) return "None";
  return value.dump();
}

nlohmann::json make_component(const std::string& name, const std::string& type,
                              const std::optional<nlohmann::json>& metadata) {
  nlohmann::json component = {{"name", name}, {"type", type}};
  // The key is left out, not set to null, when there is no metadata, so readers have to test for
  // its presence.
  if (metadata) component["metadata"] = *metadata;
  return component;
}

// Decides by key first, then by value type. The exclude list is matched against whole keys only.
bool is_valid_component_metadata(const std::string& key, const nlohmann::json& value,
                                 const std::vector<std::string>* exclude_list) {
  if (exclude_list && std::find(exclude_list->begin(), exclude_list->end(), key) != exclude_list->end()) return false;
  // rfind() with position 0 can match only at the start, so this is a prefix test: "format_info"
  // is rejected, while "format" itself passes.
  if (key.rfind("format_", 0) == 0 || key.rfind("other_", 0) == 0 || ends_with(key, "_url")) return false;
  if (key == "encoded_date" || key == "tagged_date" || key == "track_type" || key == "count_of_stream_of_this_kind")
    return false;
  // Floating values, nulls, arrays and objects are dropped, although metadata_value_text() could
  // turn them into text.
  return value.is_string() || value.is_number_integer() || value.is_boolean();
}

// Works from the file name alone and does not open the file. The caller's lists come first, then
// the built-in tables, then the default component; a later source is used only when the earlier
// ones gave no component.
nlohmann::json extract_extension_media_info_metadata(const std::string& file_path,
                                                     const std::optional<nlohmann::json>& format_metadata,
                                                     const std::vector<std::string>& image_extensions,
                                                     const std::vector<std::string>& video_extensions,
                                                     const std::vector<std::string>& audio_extensions,
                                                     const std::optional<nlohmann::json>& default_component) {
  const std::string e = lower(get_file_extension(file_path));
  // The extension without its leading character, the dot. The empty case is kept apart because
  // substr(1) on an empty string throws.
  const std::string n = e.empty() ? e : e.substr(1);
  // Accepts list entries with or without the dot. They must be lower case, since the file's
  // extension has been lowered. A file without an extension matches nothing, even if a list holds
  // an empty entry.
  auto listed = [&](const std::vector<std::string>& list) {
    if (e.empty()) return false;
    return std::find(list.begin(), list.end(), n) != list.end() || std::find(list.begin(), list.end(), e) != list.end();
  };
  nlohmann::json components = nlohmann::json::array();
  std::optional<nlohmann::json> format;
  bool has_image = false, has_video = false, has_audio = false;
  // The three list tests are independent. An extension in both the video and the audio list gets
  // two components and both flags; the format text is the same either way, such as "MOV" for
  // "mov".
  if (listed(image_extensions)) {
    has_image = true;
    components.push_back(make_component("IMAGE", COMPONENT_IMAGE));
    format = nlohmann::json{{"format", upper(n)}};
  }
  if (listed(video_extensions)) {
    has_video = true;
    components.push_back(make_component("VIDEO", COMPONENT_VIDEO));
    format = nlohmann::json{{"format", upper(n)}};
  }
  if (listed(audio_extensions)) {
    has_audio = true;
    components.push_back(make_component("AUDIO", COMPONENT_AUDIO));
    format = nlohmann::json{{"format", upper(n)}};
  }
  if (components.empty()) {
    // Document types are tried first; the image table is searched only when they do not match.
    // Both give a descriptive name in place of the upper-case extension.
    if (const std::string* name = table_lookup(non_media_extension_formats(), n)) {
      components.push_back(make_component("DATA", COMPONENT_NON_MEDIA));
      format = nlohmann::json{{"format", *name}};
    } else if (const std::string* image_name = table_lookup(image_extension_formats(), n)) {
      has_image = true;
      components.push_back(make_component("IMAGE", COMPONENT_IMAGE));
      format = nlohmann::json{{"format", *image_name}};
    }
  }
  if (components.empty()) {
    // A default component list that is given but empty is kept, so the result can have no
    // components. The flags stay false whatever the default contains.
    components = default_component ? *default_component
                                   : nlohmann::json::array({make_component("NON_MEDIA", COMPONENT_NON_MEDIA)});
  }
  // The caller's format_metadata is only a fallback: once a list or table has set the format it is
  // ignored. Anything other than an object is replaced by an empty one.
  if (!format) format = format_metadata && format_metadata->is_object() ? *format_metadata : nlohmann::json::object();
  return {{"components", std::move(components)},
          {"format_metadata", std::move(*format)},
          {"has_video", has_video},
          {"has_audio", has_audio},
          {"has_image", has_image}};
}

// Both size limits matter: an empty file is refused, 5242880 bytes are accepted and 5242881 are
// not. The name is lowered first, so "CLIP.XML" counts.
bool is_sidecar_metadata(const std::string& file_name, int64_t file_size) {
  const std::string name = lower(file_name);
  return file_size > 0 && file_size <= MAX_SIDECAR_FILE_SIZE &&
         (ends_with(name, ".json") || ends_with(name, ".xml") || ends_with(name, ".csv"));
}

// Has only the upper size limit, so unlike the sidecar check it accepts a size of 0.
bool is_cube_file(const std::string& file_name, int64_t file_size) {
  return ends_with(lower(file_name), ".cube") && file_size <= MAX_SIDECAR_FILE_SIZE;
}

}  // namespace tsg::utils
