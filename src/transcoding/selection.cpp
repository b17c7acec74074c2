// Transcoder selection: type order by media kind, the RED sequence rule, and
// include and exclude patterns of each transcoder.
#include "transcoding/selection.h"

#include "core/ignore_patterns.h"
#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "transcoding/metadata_stage.h"
#include "core/files.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "core/json_fields.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <regex>

using json = nlohmann::json;

namespace tsg::transcoding {

namespace {


bool is_empty_set(const agent::IgnorePatterns& p) { return p.unix.empty() && !p.re; }

std::string patterns_text(const agent::IgnorePatterns* p) {
  if (!p) return "[]";
  std::vector<std::string> items = p->unix;
  if (p->re) items.push_back("re:/" + p->re->pattern() + "/");
  return fmt::format("[{}]", fmt::join(items, ", "));
}

// The pattern set of a PendingTranscoder placeholder (compiled per call).
std::shared_ptr<const agent::IgnorePatterns> placeholder_set(const agent::TranscoderObject& t, const char* key) {
  auto* pending = dynamic_cast<const agent::PendingTranscoder*>(&t);
  if (!pending) return nullptr;
  const json& record = pending->record();
  if (!record.is_object() || !record.contains("settings")) return nullptr;
  return read_pattern_setting(record["settings"], key);
}

// The returned pointer is borrowed. For a PatternedTranscoder its own matcher keeps the set; for a
// placeholder only `holder` does, so the caller must keep `holder` alive while it uses the
// pointer. An object that is neither gives null, as if it had no patterns.
const agent::IgnorePatterns* set_of(const agent::TranscoderObject& t, const char* key,
                                    std::shared_ptr<const agent::IgnorePatterns>& holder) {
  if (auto* patterned = dynamic_cast<const PatternedTranscoder*>(&t))
    return std::string(key) == "include_patterns" ? patterned->include_patterns() : patterned->exclude_patterns();
  holder = placeholder_set(t, key);
  return holder.get();
}

}  // namespace

std::shared_ptr<const agent::IgnorePatterns> read_pattern_setting(const json& settings, const std::string& key) {
  // The key has to be known to exist before settings[key] is read: on a const json, operator[]
  // with a missing key is undefined behaviour.
  if (!settings.is_object() || !settings.contains(key) || settings[key].is_null()) return nullptr;
  json value = settings[key];
  if (value.is_string()) {
    try {
      value = utils::parse_outside_json(value.get<std::string>());
    } catch (const json::exception& e) {
      utils_transcode_log().warning("Failed to read settings: {}", e.what());
      return nullptr;
    }
  }
  if (!value.is_array() || value.empty()) return nullptr;
  std::vector<std::string> entries;
  // Entries that are not text, or are empty, are passed over and the rest still count: ["*.mov",
  // "", 5] leaves one entry.
  for (const auto& item : value)
    if (item.is_string() && !item.get<std::string>().empty()) entries.push_back(item.get<std::string>());
  if (entries.empty()) return nullptr;
  auto set = std::make_shared<const agent::IgnorePatterns>(agent::compile_ignore_patterns(entries));
  if (is_empty_set(*set)) return nullptr;
  return set;
}

// Each set has its own flag, so asking for one does not build the other. Null is a kept result
// too: settings without patterns are not read again.
struct PatternMatcher::Sets {
  std::once_flag include_once, exclude_once;
  std::shared_ptr<const agent::IgnorePatterns> include, exclude;
};

PatternMatcher::PatternMatcher() : sets_(std::make_unique<Sets>()) {}
// Defined here because unique_ptr needs the complete type of Sets to delete it, and the header
// only declares it.
PatternMatcher::~PatternMatcher() = default;

const agent::IgnorePatterns* PatternMatcher::include_patterns(const json& settings) const {
  // Only the settings of the first call count; later calls get the kept set even if they pass
  // other settings. If building throws, call_once leaves the flag unset and the next call tries
  // again.
  std::call_once(sets_->include_once, [&] { sets_->include = read_pattern_setting(settings, "include_patterns"); });
  return sets_->include.get();
}

const agent::IgnorePatterns* PatternMatcher::exclude_patterns(const json& settings) const {
  std::call_once(sets_->exclude_once, [&] { sets_->exclude = read_pattern_setting(settings, "exclude_patterns"); });
  return sets_->exclude.get();
}

// An empty set answers false, the same as a set that does not match. A caller that must tell the
// two apart asks has_include_patterns. pattern_name only labels the log lines.
bool matched_by_patterns(const agent::TranscoderObject& transcoder, const std::string& file_path,
                         const agent::IgnorePatterns* patterns, const std::string& pattern_name) {
  const std::string type = transcoder.transcoder_type();
  if (!patterns || is_empty_set(*patterns)) {
    transcode_log().debug("{}:{}:{}:Transcode patterns are empty", pattern_name, type, file_path);
    return false;
  }
  if (!agent::match_ignored(agent::path_objects(file_path), *patterns).empty()) {
    transcode_log().info("{}:{}:{}:Matched patterns {}", pattern_name, type, file_path, patterns_text(patterns));
    return true;
  }
  transcode_log().debug("{}:{}:{}:No patterns match {}", pattern_name, type, file_path, patterns_text(patterns));
  return false;
}

bool matched_by_include_patterns(const agent::TranscoderObject& transcoder, const std::string& file_path) {
  // Declared outside the call so that a placeholder's set lives until the match is done.
  std::shared_ptr<const agent::IgnorePatterns> holder;
  return matched_by_patterns(transcoder, file_path, set_of(transcoder, "include_patterns", holder), "include");
}

bool matched_by_exclude_patterns(const agent::TranscoderObject& transcoder, const std::string& file_path) {
  std::shared_ptr<const agent::IgnorePatterns> holder;
  return matched_by_patterns(transcoder, file_path, set_of(transcoder, "exclude_patterns", holder), "exclude");
}

bool has_include_patterns(const agent::TranscoderObject& transcoder) {
  std::shared_ptr<const agent::IgnorePatterns> holder;
  const auto* set = set_of(transcoder, "include_patterns", holder);
  return set && !is_empty_set(*set);
}

// A matching include set outweighs the type order. With Vantage listed before FFmpeg, a Vantage
// transcoder without include patterns loses to an FFmpeg one whose include set matches the path;
// if that set misses, Vantage is taken.
agent::TranscoderPtr pick_transcoder(const std::string& file_path,
                                     const std::vector<agent::TranscoderPtr>& all_storage_transcoders,
                                     const std::vector<std::string>& types) {
  std::vector<agent::TranscoderPtr> ordered;
  // Types form the outer loop, so the storage's own order only decides between transcoders of one
  // type. Exclusion is tested first and so beats an include match.
  for (const auto& type : types)
    for (const auto& t : all_storage_transcoders)
      if (t && t->transcoder_type() == type && !matched_by_exclude_patterns(*t, file_path)) ordered.push_back(t);
  for (const auto& t : ordered)
    if (matched_by_include_patterns(*t, file_path)) return t;
  // A transcoder that has include patterns reaches this loop only after missing them, so it cannot
  // serve as the fallback.
  for (const auto& t : ordered)
    if (!has_include_patterns(*t)) return t;
  return nullptr;
}

bool is_subtitle_metadata(const json& local_file_metadata) {
  if (!local_file_metadata.is_object()) return false;
  return utils::is_subtitle_file(local_file_metadata);
}

bool is_pdf_media_info(const json& media_info) {
  if (!media_info.is_object() && !media_info.is_array()) return false;
  // Media info that cannot be converted counts as not PDF, so a damaged result does not stop the
  // selection.
  try {
    return utils::is_pdf_format(utils::media_info_from_json(media_info));
  } catch (const std::exception&) {
    return false;
  }
}

agent::TranscoderPtr select_file_local_transcoder(const std::string& file_name, const json& local_file_metadata,
                                                  const std::vector<agent::TranscoderPtr>& storage_transcoders,
                                                  const json& media_info, bool is_red_format,
                                                  bool requested_from_tarnel,
                                                  const std::optional<std::string>& file_full_path) {
  utils_transcode_log().debug("{}:metadata: {}", file_name, local_file_metadata.dump());
  if (!local_file_metadata.is_object()) return nullptr;
  // Only a JSON true sets a flag; a missing key, 1 or "true" reads as false.
  auto flag = [&](const char* key) {
    return local_file_metadata.contains(key) && local_file_metadata[key].is_boolean() &&
           local_file_metadata[key].get<bool>();
  };
  // Goes by type order, then storage order, and reads no include or exclude patterns.
  auto first_of = [&](const std::vector<std::string>& types) -> agent::TranscoderPtr {
    for (const auto& type : types)
      for (const auto& t : storage_transcoders)
        if (t && t->transcoder_type() == type) return t;
    return nullptr;
  };
  const std::string path = file_full_path.value_or(file_name);
  // This branch returns or throws on each path, so a video that also has has_audio or has_image
  // set is handled as video only.
  if (flag("has_video")) {
    if (!is_red_format)
      return pick_transcoder(path, storage_transcoders,
                             {constants::TRANSCODER_TYPE_VANTAGE, constants::TRANSCODER_TYPE_ELEMENTAL_SERVER,
                              constants::TRANSCODER_TYPE_FFMPEG, constants::TRANSCODER_TYPE_WATCH_FOLDER_VIDEO,
                              constants::TRANSCODER_TYPE_EDITREADY});
    // Tested before the transcoders are looked at, so a later part is refused even when none would
    // fit. The rule goes by file_name, while the patterns see the full path if one is given.
    if (!requested_from_tarnel && is_later_red_sequence_part(file_name))
      throw SelectTranscoderError(red_sequence_skip_text(file_name));
    return pick_transcoder(path, storage_transcoders,
                           {constants::TRANSCODER_TYPE_REDLINE, constants::TRANSCODER_TYPE_VANTAGE,
                            constants::TRANSCODER_TYPE_EDITREADY, constants::TRANSCODER_TYPE_WATCH_FOLDER_VIDEO});
  }
  if (flag("has_audio")) {
    if (is_red_format) return nullptr;
    return first_of({constants::TRANSCODER_TYPE_FFMPEG, constants::TRANSCODER_TYPE_VANTAGE});
  }
  if (flag("has_image") || is_pdf_media_info(media_info))
    return first_of({constants::TRANSCODER_TYPE_IMAGEMAGICK, constants::TRANSCODER_TYPE_VANTAGE});
  if (is_subtitle_metadata(local_file_metadata)) return first_of({constants::TRANSCODER_TYPE_SUBTITLES});
  return nullptr;
}

std::pair<bool, std::optional<std::string>> can_access_file_path_for_transcode(const std::string& filename,
                                                                               const std::string& directory_path,
                                                                               const AccessSettings& settings,
                                                                               bool check_ignore_patterns) {
  std::string path = utils::get_absolute_path(settings.mount_point, directory_path, filename);
  auto matches = [&](const agent::IgnorePatterns* p) {
    return p && !is_empty_set(*p) && !agent::match_ignored(agent::path_objects(path), *p).empty();
  };
  // check_ignore_patterns turns off this test alone; the scan patterns below still apply.
  if (check_ignore_patterns && matches(settings.transcode_ignore_patterns)) {
    utils_transcode_log().warning("{}:File path matched ignore transcode patterns", path);
    return {false, "File path matched ignore transcode patterns"};
  }
  // Allowing access outside the scan directories lifts the scan ignore patterns as well as the
  // directory test.
  if (!settings.allow_access_outside_scan_directories) {
    if (matches(settings.scan_ignore_patterns)) {
      utils_transcode_log().warning("{}:File path matched scan ignore patterns", path);
      return {false, "File path matched ignore scan patterns"};
    }
    // The answer starts as refused, and an invalid_argument from the directory test leaves it so.
    bool inside = false;
    try {
      inside = utils::inside_directory_list(path, settings.scan_directories, true);
    } catch (const std::invalid_argument&) {
      inside = false;
    }
    if (!inside) {
      utils_transcode_log().warning("{}:File path located outside scan directories", path);
      return {false, "File path located outside scan directories"};
    }
  }
  return {true, std::nullopt};
}

}  // namespace tsg::transcoding
