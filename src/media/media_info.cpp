// The media-information value: tracks, attribute naming, JSON and XML forms,
// and the override rules.
#include "media/media_info.h"

#include "core/logging/logging.h"
#include "media/media_info_internal.h"
#include "core/json_fields.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tsg::utils {

namespace {

// Accepts an optional minus and decimal digits that fit in int64_t, so from_mediainfo_xml can pass
// an accepted text to std::stoll without it throwing. "-12" passes; "", "-", "+5" and "2.0" do
// not.
bool is_integer_text(const std::string& text) {
  if (text.empty()) return false;
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  // Digits alone do not prove the range: "9223372036854775808" is one past the int64_t maximum,
  // from_chars reports it as out of range, and the field stays text.
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// libxml2 hands back an allocated copy, so it is freed here once its bytes are in the string; a
// null result reads as "".
std::string node_text(xmlNodePtr node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  if (content) xmlFree(content);
  return text;
}

std::string node_attribute(xmlNodePtr node, const char* name) {
  xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  std::string text = value ? reinterpret_cast<const char*>(value) : "";
  if (value) xmlFree(value);
  return text;
}

// Takes the result of MediaInfoTrack::get as it comes: a null pointer or a value of another kind
// compares unequal. The is_string check must come first, since get_ref throws on a type mismatch.
// Case matters.
bool text_equals(const nlohmann::json* value, const char* text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}
}  // namespace

std::string media_info_attribute_name(std::string_view field_name) {
  std::string name;
  name.reserve(field_name.size());
  for (char c : field_name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each byte is judged by itself, so a two-byte UTF-8 letter becomes two "_"; the 0x80 bound
    // keeps the locale from letting such bytes through. The unsigned cast is needed because
    // std::isalnum is undefined for negative values. A name with no ASCII letter or digit ends up
    // empty.
    name.push_back(std::isalnum(u) && u < 0x80 ? static_cast<char>(std::tolower(u)) : '_');
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// ---------------------------------------------------------------------------
// MediaInfoTrack
// ---------------------------------------------------------------------------

const nlohmann::json* MediaInfoTrack::get(std::string_view name) const {
  // The first entry of that name decides, even when it is null. The pointer refers into
  // attributes_, so a later set that replaces or appends can change or invalidate it.
  for (const auto& [key, value] : attributes_)
    if (key == name) return value.is_null() ? nullptr : &value;
  return nullptr;
}

std::optional<std::string> MediaInfoTrack::get_text(std::string_view name) const {
  const nlohmann::json* value = get(name);
  if (!value) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number_integer()) return value->dump();
  // dump() is not used for floating values, so that their text follows the one layout of
  // shortest_float_text. Booleans, lists and maps, such as the "other_" lists, fall through to
  // absent.
  if (value->is_number_float()) return shortest_float_text(value->get<double>());
  return std::nullopt;
}

std::optional<double> MediaInfoTrack::get_number(std::string_view name) const {
  const nlohmann::json* value = get(name);
  if (!value) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (!value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  double number = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be consumed: "25.000" gives 25, while "25 fps" and " 25" are absent.
  // from_chars also accepts "inf" and "nan", which the isfinite test turns away.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || !std::isfinite(number))
    return std::nullopt;
  return number;
}

// Replacing in place keeps the attribute's position, which media_info_to_json_text later writes
// out as field order.
void MediaInfoTrack::set(const std::string& name, nlohmann::json value) {
  for (auto& [key, existing] : attributes_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  attributes_.emplace_back(name, std::move(value));
}

std::string MediaInfoTrack::track_type() const { return get_text("track_type").value_or(""); }

nlohmann::json MediaInfoTrack::to_json() const {
  // nlohmann::json sorts object keys, so this form loses the report order; media_info_to_json_text
  // is the one that keeps it.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : attributes_)
    if (!value.is_null()) out[key] = value;
  return out;
}

MediaInfoTrack MediaInfoTrack::from_json(const nlohmann::json& data) {
  MediaInfoTrack track;
  if (!data.is_object()) return track;
  for (auto it = data.begin(); it != data.end(); ++it) track.attributes_.emplace_back(it.key(), it.value());
  return track;
}

// ---------------------------------------------------------------------------
// MediaInfoCustom
// ---------------------------------------------------------------------------

nlohmann::json MediaInfoCustom::to_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& track : tracks) list.push_back(track.to_json());
  return {{"tracks", std::move(list)}};
}

MediaInfoCustom MediaInfoCustom::from_json(const nlohmann::json& data) {
  MediaInfoCustom value;
  if (!data.is_object()) return value;
  auto it = data.find("tracks");
  if (it == data.end() || !it->is_array()) return value;
  for (const auto& track : *it)
    if (track.is_object()) value.tracks.push_back(MediaInfoTrack::from_json(track));
  return value;
}

// The pointers refer into `tracks` and hold only while that vector is neither changed nor
// destroyed.
std::vector<const MediaInfoTrack*> MediaInfoCustom::tracks_of_type(std::string_view track_type) const {
  std::vector<const MediaInfoTrack*> out;
  for (const auto& track : tracks)
    if (track.track_type() == track_type) out.push_back(&track);
  return out;
}

MediaInfoCustom MediaInfoCustom::from_mediainfo_xml(const std::string& xml) {
  // NONET bars network access during the parse, NOERROR and NOWARNING keep libxml2 from printing,
  // and HUGE lifts its built-in size limits for long reports.
  xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "mediainfo.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (!doc) throw std::runtime_error("MediaInfo report is not XML");
  MediaInfoCustom value;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  // <Mediainfo><File><track type="General">...</track>...</File></Mediainfo>
  for (xmlNodePtr file = root ? root->children : nullptr; file; file = file->next) {
    // Siblings include the whitespace text between elements, so the node type is tested before the
    // name at each level.
    if (file->type != XML_ELEMENT_NODE || xmlStrcmp(file->name, BAD_CAST "File") != 0) continue;
    for (xmlNodePtr track_node = file->children; track_node; track_node = track_node->next) {
      if (track_node->type != XML_ELEMENT_NODE || xmlStrcmp(track_node->name, BAD_CAST "track") != 0) continue;
      // Field name -> its renderings, in report order.
      std::vector<std::pair<std::string, std::vector<std::string>>> fields;
      for (xmlNodePtr field = track_node->children; field; field = field->next) {
        if (field->type != XML_ELEMENT_NODE) continue;
        std::string name = media_info_attribute_name(reinterpret_cast<const char*>(field->name));
        if (name.empty()) continue;
        std::string text = node_text(field);
        // Renderings are grouped under the converted name, so raw names that differ only in case
        // or punctuation share one entry. A vector with a linear search, not a map, keeps the
        // order of first appearance.
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it == fields.end()) {
          fields.push_back({name, {std::move(text)}});
        } else {
          it->second.push_back(std::move(text));
        }
      }
      std::vector<MediaInfoTrack::Attribute> attributes;
      attributes.emplace_back("track_type", node_attribute(track_node, "type"));
      for (auto& [name, renderings] : fields) {
        // The element's `type` attribute has already supplied track_type, so a child field of that
        // name is dropped rather than stored as a second entry.
        if (name == "track_type") continue;
        const std::string& first = renderings.front();
        // Only the first rendering can become an integer; the rest stay text. Duration renderings
        // "5000" and "5 s" give duration = 5000 and other_duration = ["5 s"].
        nlohmann::json primary = is_integer_text(first) ? nlohmann::json(std::stoll(first)) : nlohmann::json(first);
        attributes.emplace_back(name, std::move(primary));
        if (renderings.size() > 1) {
          nlohmann::json others = nlohmann::json::array();
          for (size_t i = 1; i < renderings.size(); ++i) others.push_back(renderings[i]);
          attributes.emplace_back("other_" + name, std::move(others));
        }
      }
      value.tracks.emplace_back(std::move(attributes));
    }
  }
  xmlFreeDoc(doc);
  return value;
}

// ---------------------------------------------------------------------------
// Ordered JSON text (the cache and the child's answer keep field order)
// ---------------------------------------------------------------------------

std::string media_info_to_json_text(const MediaInfoCustom& media_info) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& track : media_info.tracks) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    // Each value goes through its JSON text because the attributes are plain json while the map is
    // ordered_json; the map then keeps attribute order.
    for (const auto& [key, value] : track.attributes())
      if (!value.is_null()) map[key] = nlohmann::ordered_json::parse(value.dump());
    list.push_back(std::move(map));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["tracks"] = std::move(list);
  return doc.dump();
}

namespace {
// The inverse of media_info_to_json_text: fields are appended in document order. Entries of
// "tracks" that are not maps are skipped, and a missing or non-list "tracks" gives a value without
// tracks.
MediaInfoCustom from_ordered(const nlohmann::ordered_json& data) {
  MediaInfoCustom value;
  auto it = data.find("tracks");
  if (it == data.end() || !it->is_array()) return value;
  for (const auto& track : *it) {
    if (!track.is_object()) continue;
    std::vector<MediaInfoTrack::Attribute> attributes;
    for (auto field = track.begin(); field != track.end(); ++field)
      attributes.emplace_back(field.key(), nlohmann::json::parse(field.value().dump()));
    value.tracks.emplace_back(std::move(attributes));
  }
  return value;
}
}  // namespace

std::optional<MediaInfoCustom> media_info_from_child_answer(const std::string& text) {
  auto doc = parse_outside_ordered_json(text, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find("value");
  // Absent means the answer carried no map under "value"; a map without tracks still gives a
  // present, empty value.
  if (it == doc.end() || !it->is_object()) return std::nullopt;
  return from_ordered(*it);
}

// ---------------------------------------------------------------------------
// Overrides
// ---------------------------------------------------------------------------

void apply_media_info_overrides(MediaInfoCustom& media_info, bool from_json) {
  for (auto& track : media_info.tracks) {
    if (track.track_type() != "General") continue;
    // This pointer refers into the track's own attributes, and set may append and move them. Each
    // branch therefore reads it before calling set, and nothing reads it afterwards.
    const nlohmann::json* extension = track.get("file_extension");
    // The extension alone is not enough here: a "prproj" whose format is not "GZip" keeps the type
    // it had.
    if (text_equals(extension, "prproj") && text_equals(track.get("format"), "GZip")) {
      track.set("internet_media_type", "application/premiere_pro_project");
    } else if (text_equals(extension, "aep")) {
      track.set("internet_media_type", "application/after_effects_project");
    } else if (from_json && (text_equals(extension, "cube") || text_equals(extension, "look"))) {
      track.set("internet_media_type", "application/lut");
    }
  }
}

MediaInfoCustom media_info_from_json(const std::string& media_info_json) {
  if (media_info_json.empty()) return {};
  auto data = parse_outside_ordered_json(media_info_json, false);
  if (data.is_discarded() || !data.is_object()) return {};
  // A missing "tracks" is only logged; the result is then a value without tracks, as from_ordered
  // gives.
  if (!data.contains("tracks")) utils_media_info_log().warning("Media info error: {}", "'tracks'");
  MediaInfoCustom value = from_ordered(data);
  apply_media_info_overrides(value, true);
  return value;
}

MediaInfoCustom media_info_from_json(const nlohmann::json& media_info_json) {
  if (!media_info_json.is_object()) return {};
  if (!media_info_json.contains("tracks")) utils_media_info_log().warning("Media info error: {}", "'tracks'");
  // The tracks' attributes come out in the key order of the json value, which is sorted, unlike
  // the text overload, which keeps the order of the document.
  MediaInfoCustom value = MediaInfoCustom::from_json(media_info_json);
  apply_media_info_overrides(value, true);
  return value;
}

}  // namespace tsg::utils

namespace tsg::utils {

std::string shortest_float_text(double value) {
  // NaN and infinities have no exponent part, so they must leave before the split at 'e', where
  // std::stoi would throw.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. The
  // code below only moves the point: 23.976 arrives as "2.3976e+01", which gives digits "23976"
  // and exponent 1.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, ec == std::errc() ? end : buffer);
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mantissa = sci.substr(0, e);
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits.push_back(c);
  std::string out;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      // Exponent -4 with digits "12" puts three zeros after the point: "0.00012".
      out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
      // All digits lie before the point, so zeros fill up to it and ".0" marks a floating value:
      // 1000 has digits "1" and exponent 3, giving "1000.0".
      out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
  } else {
    // Outside exponents -4 to 15 the scientific form stays, with a sign and at least two exponent
    // digits: "1e+16", "1.5e-07".
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_text;
  }
  return negative ? "-" + out : out;
}

std::string source_for_log(const std::string& source) {
  // A local path may hold "?" or "#" in its name, so only sources with "://" are cut. A URL ending
  // in "clip.mxf?k=1" is logged up to "clip.mxf".
  if (source.find("://") == std::string::npos) return source;
  size_t cut = source.find_first_of("?#");
  return cut == std::string::npos ? source : source.substr(0, cut);
}

bool is_url_source(const std::string& source) { return source.find("://") != std::string::npos; }

}  // namespace tsg::utils
