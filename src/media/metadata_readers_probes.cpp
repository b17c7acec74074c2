// ffprobe and ExifTool readers.
#include "media/metadata_readers.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "media/metadata.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"
#include "core/json_fields.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

using json = nlohmann::json;

namespace tsg::utils {

namespace {


// Runs ffprobe and ExifTool on a media file and turns their JSON output into flat components. The
// ffprobe path runs the program, parses its output and joins nested keys with underscores, so
// {"streams":[{"codec":"h264"}]} becomes streams_0__codec. The ExifTool path returns the grouped
// object of the file, which a separate filter reduces to chosen groups with keys such as
// ID3:Title. The two paths report trouble differently: ffprobe faults are thrown, while ExifTool
// faults other than a time-out are logged and give null.
void flatten_into(const json& value, const std::string& prefix, json& out) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) flatten_into(v, prefix + "_" + k, out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) flatten_into(value[i], prefix + "_" + std::to_string(i) + "_", out);
  } else {
    out[prefix.empty() ? prefix : prefix.substr(1)] = metadata_value_text(value);
  }
}

}  // namespace

// Compared exactly and with case against the group names ExifTool prints, so a spelling change
// here silently drops that group from the audio metadata.
const std::vector<std::string> EXIFTOOL_AUDIO_GROUPS = {"AIFF", "MPEG", "ID3", "XMP", "QuickTime", "RIFF"};

// Starts with an empty prefix. The recursion puts an underscore before each key and strips the
// first one at the leaf. Empty objects and arrays leave no key behind.
json flatten_ffprobe_json(const json& data) {
  json out = json::object();
  flatten_into(data, "", out);
  return out;
}

json extract_via_ffprobe(const std::string& filepath, std::int64_t file_size) {
  // An empty file gives an empty object without starting ffprobe, not the null other readers use.
  if (file_size == 0) return json::object();
  const double timeout = static_cast<double>(Config::EXTRACT_MEDIAINFO_TIMEOUT.value_or(60));
  ProgramResult result = run_program(
      {"ffprobe", "-loglevel", " 0", "-print_format", "json", "-show_format", "-show_streams", filepath}, timeout);
  // The error text is cut to 1000 characters so that a talkative failure does not flood the
  // message.
  if (result.returncode != 0)
    throw OutsideProgramError(
        fmt::format("ffprobe exited with code {}: {}", result.returncode, result.stderr_text.substr(0, 1000)));
  // Output is repaired to valid UTF-8 before parsing, since file tags may carry other encodings.
  // Unparsable text comes back as a discarded value, tested next.
  json data = parse_outside_json(to_valid_utf8(result.stdout_text), false);
  if (data.is_discarded()) throw OutsideProgramError("ffprobe printed no valid JSON");
  return make_component("FFPROBE", "OTHER", flatten_ffprobe_json(data));
}

json extract_exiftool_metadata(const std::string& input_file, double timeout,
                               const std::optional<std::vector<std::string>>& tags,
                               const std::optional<std::map<std::string, std::string>>& env) {
  // -a keeps duplicate tags, -g nests tags under their group, which the filter relies on, and -sep
  // joins list values into one text.
  std::vector<std::string> argv = {"exiftool", "-a", "-json", "-g", "-sep", ", "};
  if (tags)
    argv.insert(argv.end(), tags->begin(), tags->end());
  else
    argv.push_back("-all:all");
  argv.push_back(input_file);
  ProgramResult result;
  try {
    result = run_program(argv, timeout, env);  // a time-out reaches the caller
  } catch (const ProcessStartError& e) {
    metadata_log().warning("error running exiftool: {}", std::string(e.what()).substr(0, 1000));
    return nullptr;
  }
  if (result.returncode != 0) {
    metadata_log().warning("error running exiftool: {}", result.stderr_text.substr(0, 1000));
    return nullptr;
  }
  json data = parse_outside_json(to_valid_utf8(result.stdout_text), false);
  // The order matters: the array must be known to be filled before its first element is looked at.
  // ExifTool prints one object per input file, and one file was passed.
  if (data.is_discarded() || !data.is_array() || data.empty() || !data[0].is_object()) {
    metadata_log().warning("error running exiftool: {}",
                  (data.is_discarded() ? "invalid JSON output" : "no metadata in the output"));
    return nullptr;
  }
  return data[0];
}

json filter_exiftool_metadata(const json& metadata, const std::vector<std::string>& filter_groups,
                              const std::string& component_name, const std::string& component_type) {
  if (!metadata.is_object()) return nullptr;
  json fields = json::object();
  for (const auto& [group, entries] : metadata.items()) {
    // Skips top-level entries that belong to no group, such as SourceFile, whose value is plain
    // text.
    if (!entries.is_object()) continue;
    // An empty filter list lets every group through.
    if (!filter_groups.empty() && std::find(filter_groups.begin(), filter_groups.end(), group) == filter_groups.end())
      continue;
    // Nulls are dropped, and nested values are stored as their JSON text so that each field stays
    // a single value.
    for (const auto& [key, value] : entries.items())
      if (!value.is_null()) fields[group + ":" + key] = value.is_structured() ? value.dump() : metadata_value_text(value);
  }
  if (fields.empty()) return nullptr;
  return make_component(component_name, component_type, fields);
}

json extract_audio_metadata(const std::string& filepath) {
  json metadata = extract_exiftool_metadata(filepath, METADATA_PROGRAM_TIMEOUT);
  // A null from a failed run needs no check here, because the filter answers null to anything but
  // an object.
  return filter_exiftool_metadata(metadata, EXIFTOOL_AUDIO_GROUPS, "EXIF", "EXIF");
}

}  // namespace tsg::utils
