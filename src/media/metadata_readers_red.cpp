// RED clips through REDline, and EditReady's JSON and XML metadata.
#include "media/metadata_readers.h"

#include "core/logging/logging.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "core/numbers.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include "core/text.h"
#include "core/json_fields.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace tsg::utils {

namespace {


using utils::lower;

// Recognises RED clips and reads their metadata through the REDline program, and reads metadata of
// other clips through EditReady. REDline prints lines of text that are split into a map, from
// which duration and frame rate are derived. EditReady writes a JSON or XML file into a temporary
// folder that is loaded before the folder is removed. Both public extractors return components,
// format metadata and flags for video, audio and image, or null when nothing was read. The small
// helpers here throw on malformed numbers or absent keys, and the extractors catch that so one bad
// entry does not lose the rest.
bool has_suffix(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text made only of blanks gives an empty string. The early return is needed because the position
// arithmetic below assumes at least one other character.
std::string strip(const std::string& s) {
  constexpr const char* blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// A floating number spelled whole by `text` (blanks around allowed).
std::optional<double> parse_float(const std::string& text) {
  std::string t = strip(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a stale value would
  // make a good number look bad.
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // The end pointer must reach the end of the text, so "23.976" is accepted while "24 fps" and
  // "24000/1001" are refused.
  if (end != t.c_str() + t.size() || errno == ERANGE) return std::nullopt;
  return v;
}

// A number of a JSON value (numbers, or text spelling one); throws otherwise.
double number_of(const json& value, const char* what) {
  // EditReady values may be numbers or text, and both 24 and "24" give 24. The name in 'what'
  // serves only the error message.
  if (value.is_number()) return value.get<double>();
  if (value.is_string())
    if (auto v = parse_float(value.get<std::string>())) return *v;
  throw std::runtime_error(fmt::format("'{}' is not a number: {}", what, value.dump()));
}

// Returns a reference into the map it was given, so that map must outlive the result. Calls can be
// nested, since a value that is not an object throws just like an absent key.
const json& member(const json& map, const char* key) {
  if (!map.is_object() || !map.contains(key)) throw std::runtime_error(fmt::format("missing '{}'", key));
  return map.at(key);
}

// The lenient counterpart of member: an absent key, a null or a value that is no map gives the
// fallback and does not throw.
std::string text_or(const json& map, const char* key, const std::string& fallback) {
  if (!map.is_object() || !map.contains(key) || map.at(key).is_null()) return fallback;
  return metadata_value_text(map.at(key));
}

std::string whole_text(double v) { return std::to_string(static_cast<long long>(round_half_even(v))); }

// A fresh private folder under the system temporary folder, removed with the scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place and creates the folder for this user alone,
    // so it needs a writable buffer, and path_ is taken only after the call.
    std::string pattern = (fs::temp_directory_path() / "tsg_editready_XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary directory");
    path_ = pattern;
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Copying is ruled out because the first copy destroyed would remove the folder while the other
  // still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs EditReady writing its metadata to `output`; false (logged) on a fault.
bool run_editready(const std::string& er_binary, const std::string& sourcefile, const fs::path& output,
                   const std::optional<std::string>& preset) {
  // The preset is optional and goes in as its own -p pair. Success means an exit code of zero, not
  // that the output file exists, so callers check or open the file themselves.
  std::vector<std::string> argv = {er_binary, "-s", sourcefile, "-m", output.string()};
  if (preset) {
    argv.push_back("-p");
    argv.push_back(*preset);
  }
  try {
    ProgramResult result = run_program(argv, METADATA_PROGRAM_TIMEOUT);
    if (result.returncode != 0) {
      metadata_log().error("editready metadata exited with errorcode {}: {}", result.returncode, result.stderr_text);
      return false;
    }
    return true;
  } catch (const ProgramTimeout&) {
    metadata_log().error("Timeout error during editready metadata extraction");
  } catch (const ProcessStartError& e) {
    metadata_log().error("editready metadata exited with errorcode {}: {}", -1, e.what());
  }
  return false;
}

std::string xml_attribute(xmlNode* node, const char* name, const std::string& fallback) {
  // xmlGetProp returns an allocated copy that has to be released with xmlFree. An attribute that
  // is present but empty gives an empty string, not the fallback.
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return fallback;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

bool named(xmlNode* node, const char* name) {
  // The type is tested first because text and comment nodes also carry a name. The comparison
  // respects case.
  return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

void collect_common_elements(xmlNode* node, json& result) {
  // Siblings are walked by the loop and deeper levels by recursion, so a commonElement is found at
  // any depth.
  for (xmlNode* n = node; n; n = n->next) {
    if (named(n, "commonElement")) {
      std::string key = xml_attribute(n, "commonKey", "");
      for (xmlNode* m = n->children; m; m = m->next) {
        if (!named(m, "metadataElement")) continue;
        std::string keyspace = xml_attribute(m, "keyspace", "unknown");
        xmlChar* content = xmlNodeGetContent(m);
        std::string text = content ? reinterpret_cast<const char*>(content) : "";
        if (content) xmlFree(content);
        // Files the text under keyspace and then commonKey, creating the inner object on first
        // use. A repeated pair keeps the last text.
        result[keyspace][key] = text;
      }
    }
    if (n->type == XML_ELEMENT_NODE) collect_common_elements(n->children, result);
  }
}

}  // namespace

// ---------------------------------------------------------------- RED

bool has_red_extension(const std::string& file_path) { return has_suffix(lower(file_path), ".r3d"); }

bool is_red_metadata(const std::string& file_name, std::int64_t file_size) {
  // The suffix and the size limit must both hold, and a file of exactly the limit still counts.
  return has_suffix(lower(file_name), ".rmd") && file_size <= RED_METADATA_MAX_SIZE;
}

bool is_red_thumbnail(const std::string& file_name, std::int64_t file_size) {
  return has_suffix(lower(file_name), ".rtn") && file_size <= RED_THUMBNAIL_MAX_SIZE;
}

std::optional<std::string> get_redline_utility_path(const std::optional<std::string>& redline_binary) {
  // An empty setting is treated like an absent one and falls back to "redline".
  const std::string name = redline_binary && !redline_binary->empty() ? *redline_binary : "redline";
  // The name is returned as given and not as the location found, so run_program receives the same
  // text that was looked up here.
  if (find_executable(name)) return name;
  return std::nullopt;
}

namespace red {
std::map<std::string, std::string> read_metadata(const std::string& file_path,
                                                 const std::optional<std::string>& redline_binary) {
  std::map<std::string, std::string> metadata;
  auto redline = get_redline_utility_path(redline_binary);
  // An empty map is the answer for every failure here, so callers cannot tell a missing program
  // from a file without metadata except through the log.
  if (!redline) {
    metadata_log().info("{}:No redline path found!", file_path);
    return metadata;
  }
  ProgramResult result;
  try {
    result = run_program({*redline, "-i", file_path, "--printMeta", "1", "--useMeta"}, METADATA_PROGRAM_TIMEOUT);
  } catch (const ProgramTimeout&) {
    metadata_log().error("Timeout error during redline metadata extraction");
    return metadata;
  } catch (const ProcessStartError& e) {
    metadata_log().warning("redline result:returncode: {}, stderr: {}", -1, e.what());
    return metadata;
  }
  // Exit code 1 is accepted as success when nothing was written to standard error. With error text
  // it counts as a failure.
  if (result.returncode == 0 || (result.returncode == 1 && result.stderr_text.empty())) {
    std::istringstream lines(result.stdout_text);
    for (std::string line; std::getline(lines, line);) {
      if (strip(line).empty()) continue;
      // The separator is a colon followed by a tab, so a colon inside a value such as a time code
      // does not split it. "Record FPS:\t24" gives the key "Record FPS" and the value "24".
      auto at = line.find(":\t");
      if (at == std::string::npos) {
        metadata_log().warning("redline metadata parse error: {}", strip(line));
        // A line without the separator is logged and skipped, and the remaining lines are still
        // read.
        continue;
      }
      // The offset of 2 steps over both separator characters. A repeated key keeps its last value.
      metadata[strip(line.substr(0, at))] = strip(line.substr(at + 2));
    }
  } else {
    metadata_log().warning("redline result:returncode: {}, stderr: {}", result.returncode, result.stderr_text);
  }
  return metadata;
}
}  // namespace red

bool is_red_file(const std::string& file_path, const MediaInfoCustom* media_info,
                 const std::optional<std::string>& redline_binary) {
  const std::string name = lower(file_path);
  // The cheap tests on the name come first: .xml is refused and .r3d accepted even when REDline is
  // not installed.
  if (has_suffix(name, ".xml")) return false;
  if (has_suffix(name, ".r3d")) return true;
  if (!get_redline_utility_path(redline_binary)) return false;
  // A file in which a video, audio or image track was already recognised is not handed to REDline.
  // A null media_info skips this test.
  if (media_info && (media_info->has_track_type("Video") || media_info->has_track_type("Audio") ||
                     media_info->has_track_type("Image")))
    return false;
  // Last resort, since it runs the external program: whatever REDline can describe counts as a RED
  // file.
  return !red::read_metadata(file_path, redline_binary).empty();
}

json extract_red_metadata(const std::string& filepath, const json* format_metadata,
                          const std::optional<std::string>& redline_binary) {
  if (!get_redline_utility_path(redline_binary)) return nullptr;
  auto fields = red::read_metadata(filepath, redline_binary);
  if (fields.empty()) return nullptr;
  json metadata = json::object();
  for (const auto& [k, v] : fields) metadata[k] = v;
  try {
    // Both values are parsed before anything derived is written, so a malformed number leaves the
    // raw fields as they came and adds none of the three derived ones.
    auto total = fields.count("Total Frames") ? parse_integer(fields.at("Total Frames")) : std::nullopt;
    auto fps = fields.count("Record FPS") ? parse_float(fields.at("Record FPS")) : std::nullopt;
    if (!total) throw std::runtime_error("'Total Frames' is missing or not a whole number");
    if (!fps) throw std::runtime_error("'Record FPS' is missing or not a number");
    if (*fps == 0) throw std::runtime_error("'Record FPS' is 0");
    // Frames divided by frames per second gives seconds, times 1000 milliseconds: 240 frames at 24
    // give 10000.
    metadata["duration"] = float_text(static_cast<double>(*total) / *fps * 1000);
    metadata["commercial_name"] = "RED";
    // The frame rate keeps REDline's own spelling and not the parsed number.
    metadata["frame_rate"] = fields.at("Record FPS");
  } catch (const std::exception& e) {
    metadata_log().warning("{} has malformed metadata: {}", filepath, e.what());
  }
  // The flags are fixed for RED clips and not derived from the fields. Format metadata is copied
  // through when it is an object and is empty otherwise.
  return json{{"components", json::array({make_component("RED", "VIDEO", metadata)})},
              {"format_metadata", format_metadata && format_metadata->is_object() ? *format_metadata : json::object()},
              {"has_video", true},
              {"has_audio", true},
              {"has_image", false}};
}

// ---------------------------------------------------------------- EditReady

namespace editready {
json editready_json_metadata(const std::string& er_binary, const std::string& sourcefile,
                             const std::optional<std::string>& preset) {
  try {
    // The folder lives until the function returns, so the file is read into memory first and the
    // returned data does not depend on it.
    TempDir dir;
    fs::path output = dir.path() / "metadata.json";
    if (!run_editready(er_binary, sourcefile, output, preset)) return json::object();
    try {
      std::ifstream in(output, std::ios::binary);
      if (!in) throw std::runtime_error(fmt::format("No such file: '{}'", output.string()));
      std::stringstream text;
      text << in.rdbuf();
      json data = parse_outside_json(to_valid_utf8(text.str()));
      // Later code looks up keys by name, so any other JSON value is treated as a failed load.
      if (!data.is_object()) throw std::runtime_error("the metadata is not a map");
      return data;
    } catch (const std::exception& e) {
      metadata_log().error("failed to load editready metadata: {}", e.what());
    }
  } catch (const std::exception& e) {
    metadata_log().error("failed to load editready metadata: {}", e.what());
  }
  // An empty object stands for every failure, and extract_editready_metadata turns it into null.
  return json::object();
}

json extract_metadata(const std::string& er_binary, const std::string& sourcefile,
                      const std::optional<std::string>& preset, bool must_use_preset) {
  json result = json::object();
  try {
    TempDir dir;
    std::optional<std::string> used_preset = preset;
    if (must_use_preset && !used_preset) {
      fs::path preset_file = dir.path() / "empty_preset.epreset";
      // The temporary stream is closed at the end of this statement, so the preset is completely
      // written before EditReady starts. An explicit preset takes precedence over this empty one.
      std::ofstream(preset_file) << "{}";
      used_preset = preset_file.string();
    }
    fs::path output = dir.path() / "metadata.xml";
    if (!run_editready(er_binary, sourcefile, output, used_preset)) return result;
    std::error_code ec;
    // EditReady can exit with zero and still leave no file, and this gives that case its own
    // message.
    if (!fs::is_regular_file(output, ec)) {
      metadata_log().error("failed to load editready metadata: No such file: '{}'", output.string());
      return result;
    }
    // NONET keeps the parser from fetching anything over the network, and the other two flags keep
    // its messages off standard error.
    xmlDoc* doc = xmlReadFile(output.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
      metadata_log().error("failed to load editready metadata: {}", "XML parse error");
      return result;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    // Line breaks between tags are text nodes in the tree, so the first child is often not an
    // element. The loop moves on to the first real element, whose attributes describe the clip.
    xmlNode* first = root ? root->children : nullptr;
    while (first && first->type != XML_ELEMENT_NODE) first = first->next;
    if (!first) {
      xmlFreeDoc(doc);
      metadata_log().error("failed to load editready metadata: {}", "no clip information");
      return result;
    }
    json clipinfo = json::object();
    for (xmlAttr* a = first->properties; a; a = a->next)
      clipinfo[reinterpret_cast<const char*>(a->name)] = xml_attribute(first, reinterpret_cast<const char*>(a->name), "");
    // The result holds the clip's attributes under "clipinfo" beside one object per keyspace.
    result["clipinfo"] = clipinfo;
    collect_common_elements(root->children, result);
    // The nodes belong to the document, so it is freed only after their texts have been copied
    // into the result.
    xmlFreeDoc(doc);
  } catch (const std::exception& e) {
    metadata_log().error("failed to load editready metadata: {}", e.what());
    // Returns a fresh object so that a partly filled result is not mistaken for a complete one.
    return json::object();
  }
  return result;
}
}  // namespace editready

json extract_editready_metadata(const std::string& filepath, const std::string& er_binary) {
  json data = editready::editready_json_metadata(er_binary, filepath);
  if (data.empty()) return nullptr;
  json format_metadata = {{"format", text_or(data, "format", "UNKNOWN")}};
  json components = json::array();
  // The default covers an absent key only. A value of another type passes through, which is why
  // the loops and flags below test for an array.
  const json video_tracks = data.value("videoTracks", json::array());
  const json audio_tracks = data.value("audioTracks", json::array());
  std::optional<json> video;
  for (const auto& track : video_tracks.is_array() ? video_tracks : json::array()) {
    try {
      // The value is used as the length of one frame in timescale units, despite its key. With a
      // timescale of 24000 and a value of 1001 the rate is 23.976.
      double frame_duration = number_of(member(member(track, "frameRate"), "value"), "frameRate.value");
      if (frame_duration == 0) throw std::runtime_error("frame duration is 0");
      const json& duration = member(track, "duration");
      const json& size = member(track, "encodedSize");
      // A throw from any entry abandons the track before it is added, so no half-filled component
      // appears. With 1001 units per frame, a duration of 240240 units gives a frame count of 240,
      // and 10.01 seconds give 10010 milliseconds.
      json fields = {
          {"frame_rate", float_text(round_half_even(number_of(member(track, "timescale"), "timescale") / frame_duration, 3))},
          {"frame_count", whole_text(number_of(member(duration, "value"), "duration.value") / frame_duration)},
          {"duration", whole_text(number_of(member(duration, "seconds"), "duration.seconds") * 1000)},
          {"height", metadata_value_text(member(size, "height"))},
          {"width", metadata_value_text(member(size, "width"))},
          {"codec", text_or(track, "codec", "UNKNOWN")}};
      // Overwritten by each good track, so the format metadata below describes the last video
      // track that could be read.
      video = fields;
      components.push_back(make_component("VIDEO", "VIDEO", fields));
    } catch (const std::exception& e) {
      metadata_log().error("failed during metadata extraction: {}", e.what());
    }
  }
  if (video)
    for (const char* key : {"codec", "frame_count", "frame_rate"}) format_metadata[key] = (*video)[key];
  for (const auto& track : audio_tracks.is_array() ? audio_tracks : json::array()) {
    try {
      json fields = {{"codec", text_or(track, "codec", "UNKNOWN")},
                     {"duration", whole_text(number_of(member(member(track, "duration"), "seconds"),
                                                       "duration.seconds") * 1000)}};
      components.push_back(make_component("AUDIO", "AUDIO", fields));
    } catch (const std::exception& e) {
      metadata_log().error("failed during metadata extraction: {}", e.what());
    }
  }
  json extra = json::object();
  if (data.contains("metaData") && data["metaData"].is_object())
    for (const auto& [k, v] : data["metaData"].items())
      extra[k] = v.is_structured() ? v.dump() : metadata_value_text(v);
  // Added even when there is no metaData, in which case its fields are empty.
  components.push_back(make_component("EDITREADY", "OTHER", extra));
  return json{{"components", components},
              {"format_metadata", format_metadata},
              {"has_video", video_tracks.is_array() && !video_tracks.empty()},
              {"has_audio", audio_tracks.is_array() && !audio_tracks.empty()},
              {"has_image", false}};
}

}  // namespace tsg::utils
