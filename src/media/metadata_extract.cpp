// extract_metadata: MediaInfo tracks, the extension overrides and the extra
// sources, combined into one file metadata map.
#include "core/logging/logging.h"
#include "core/files.h"
#include "media/media_info_internal.h"
#include "media/metadata.h"
#include "media/metadata_sources.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include "core/text.h"

namespace tsg::utils {

namespace {

using utils::lower;
using utils::upper;

// Builds the metadata map of one file from MediaInfo tracks, then corrects it by file extension
// and adds the extra sources. The order matters: the has_* flags are corrected first because they
// choose which extra sources run, and the field limit comes after the extras are appended so that
// it covers them too. Components stay in an ordered working form until the end, when they become
// JSON. RED clips, time-outs and files without tracks leave early with a map from another reader
// or one based on the extension. Extension lists may hold entries with or without the leading dot.
bool listed(const std::vector<std::string>& list, const std::string& extension) {
  if (extension.empty()) return false;
  const std::string bare = extension.substr(1);
  return std::find(list.begin(), list.end(), extension) != list.end() ||
         std::find(list.begin(), list.end(), bare) != list.end();
}

// A component while it is built: its fields keep the order of their source,
// so that a cut to the field limit keeps the first ones.
struct Component {
  std::string name;
  std::string type;
  // Absent and empty differ: absent gives make_component no metadata at all, empty gives it {}.
  std::optional<std::vector<std::pair<std::string, std::string>>> fields;
  // When this is not null it takes precedence over the fields above in every method here.
  nlohmann::json extra;  // a component of an extra source, kept as it came

  nlohmann::json to_json() const {
    if (!extra.is_null()) return extra;
    std::optional<nlohmann::json> metadata;
    if (fields) {
      metadata = nlohmann::json::object();
      // A JSON object sorts its keys, so the source order is lost here and any cut must come
      // before this conversion. A repeated key keeps its last value.
      for (const auto& [key, value] : *fields) (*metadata)[key] = value;
    }
    return make_component(name, type, metadata);
  }
  // An extra component without a metadata object counts as 0, so it never exceeds the limit and is
  // never passed to truncate.
  size_t field_count() const {
    if (!extra.is_null()) {
      auto it = extra.find("metadata");
      return it != extra.end() && it->is_object() ? it->size() : 0;
    }
    return fields ? fields->size() : 0;
  }
  // Keeps the first `limit` fields.
  void truncate(size_t limit) {
    if (!extra.is_null()) {
      // Indexing would insert a missing "metadata", so call this only after field_count has
      // exceeded the limit, which proves that the object is there.
      nlohmann::json& metadata = extra["metadata"];
      nlohmann::json kept = nlohmann::json::object();
      size_t n = 0;
      // For an extra component, "first" means key order, not source order: a limit of 2 on keys c,
      // a, b keeps a and b.
      for (auto it = metadata.begin(); it != metadata.end() && n < limit; ++it, ++n) kept[it.key()] = it.value();
      metadata = std::move(kept);
    } else if (fields && fields->size() > limit) {
      fields->resize(limit);
    }
  }
};

// Needs a JSON object, since value() throws on other types; callers check with is_component_map.
// The name is copied out for the truncation warning, while the output uses the whole component.
Component from_extra(const nlohmann::json& component) {
  Component c;
  c.name = component.value("name", "");
  c.type = component.value("type", "");
  c.extra = component;
  return c;
}

// Turns away null and {}, so a source that found nothing adds no blank component.
bool is_component_map(const nlohmann::json& value) { return value.is_object() && !value.empty(); }

// With several General tracks, a later track overwrites the keys it shares with an earlier one.
void add_format_keys(const MediaInfoTrack& track, nlohmann::json& format_metadata) {
  for (const auto& key : format_metadata_keys())
    if (auto text = track.get_text(key)) format_metadata[key] = *text;
}

// Null means that the type has no excluded keys. The list is static, so the pointer stays valid.
const std::vector<std::string>* exclude_list_of(const std::string& type) {
  static const std::vector<std::string> general = {"complete_name", "folder_name"};
  return type == COMPONENT_GENERAL ? &general : nullptr;
}

void keep_only_general(std::vector<Component>& components) {
  components.erase(std::remove_if(components.begin(), components.end(),
                                  [](const Component& c) { return c.type != COMPONENT_GENERAL; }),
                   components.end());
}

// The extra sources, in their order; each failure leaves its component out.
std::vector<Component> read_extra_sources(const std::string& filepath, int64_t size, bool has_video, bool has_audio,
                                          bool has_image, const std::optional<double>& metadata_timeout,
                                          std::vector<std::string>& warnings) {
  const MetadataSources& sources = metadata_sources();
  std::vector<Component> extras;
  const nlohmann::json args = {{"file_size", size}};
  // XMP can belong to images and videos alike. Its extractor answers with a list, and each element
  // is checked on its own, so one unusable entry does not cost the others.
  if ((has_image || has_video) && !sources.xmp_extractor.empty()) {
    try {
      auto [result, warning] = extract_data_with_timeout(filepath, sources.xmp_extractor, metadata_timeout, args);
      if (!warning.empty()) warnings.push_back(warning);
      if (result && result->is_array())
        for (const auto& component : *result)
          if (is_component_map(component)) extras.push_back(from_extra(component));
    } catch (const std::exception& e) {
      utils_metadata_log().debug("Failed to read XMP metadata: {}", e.what());
    }
  }
  if (has_image) {
    if (!sources.exif_extractor.empty()) {
      try {
        // Unlike XMP, the answer here is a single component, not a list.
        auto result = extract_data_with_timeout(filepath, sources.exif_extractor, metadata_timeout, args).first;
        if (result && is_component_map(*result)) extras.push_back(from_extra(*result));
      } catch (const std::exception& e) {
        utils_metadata_log().debug("Failed to read EXIF metadata: {}", e.what());
      }
    }
    if (sources.iptc) {
      try {
        auto component = sources.iptc(filepath, static_cast<uint64_t>(size));
        if (is_component_map(component)) extras.push_back(from_extra(component));
      } catch (const std::exception& e) {
        utils_metadata_log().debug("Failed to read IPTC/IIM metadata: {}", e.what());
      }
    }
  }
  // ExifTool is used just for pure audio; a picture or video flag rules it out. Each hook is
  // tested for being set before it is called, and the check for the program itself comes last.
  if (has_audio && !has_video && !has_image && sources.audio && sources.can_run_exiftool &&
      sources.can_run_exiftool()) {
    // A time-out of ExifTool reaches the caller.
    auto component = sources.audio(filepath);
    if (is_component_map(component)) extras.push_back(from_extra(component));
  }
  if (has_video && sources.ffprobe && sources.can_run_ffmpeg && sources.can_run_ffmpeg()) {
    try {
      auto component = sources.ffprobe(filepath, static_cast<uint64_t>(size));
      if (is_component_map(component)) extras.push_back(from_extra(component));
    } catch (const std::exception& e) {
      utils_metadata_log().debug("Failed to read metadata with ffprobe: {}", e.what());
    }
  }
  return extras;
}
}  // namespace

nlohmann::json extract_metadata(const std::string& filepath, bool no_data_read_during_scan,
                                const ExtractMetadataOptions& options) {
  // MediaInfo falls back to the general metadata time-out; the XMP and EXIF extractors get the
  // general one regardless.
  const std::optional<double> mediainfo_timeout =
      options.mediainfo_timeout ? options.mediainfo_timeout : options.metadata_timeout;
  const auto& image_list = options.image_extensions;
  const auto& video_list = options.video_extensions;
  const auto& audio_list = options.audio_extensions;

  int64_t size = 0;
  // A size given by the caller is used as it is, without looking at the disk, so the "File
  // missing" exit applies only when none was given.
  if (options.file_size) {
    size = *options.file_size;
  } else {
    std::error_code ec;
    auto read = std::filesystem::file_size(filepath, ec);
    if (ec) {
      utils_metadata_log().info("File missing {}", filepath);
      return no_metadata();
    }
    size = static_cast<int64_t>(read);
  }
  if (size == 0) {
    utils_metadata_log().warning("{}:extract_metadata:empty file", filepath);
    return no_metadata();
  }

  const std::string extension = lower(get_file_extension(filepath));
  // The length test keeps size() - 4 from wrapping around on short extensions. Only the ending is
  // compared, after lower-casing, so ".R3D" matches too.
  if (extension.size() >= 4 && extension.compare(extension.size() - 4, 4, ".r3d") == 0) {
    try {
      const MetadataSources& sources = metadata_sources();
      nlohmann::json result;
      // REDline goes first; EditReady gets its turn only when REDline's binary or hook is absent,
      // not when REDline gave nothing.
      if (options.redline_binary && sources.red) {
        result = sources.red(filepath, nlohmann::json::object(), options.redline_binary);
      } else if (options.editready_binary && sources.editready) {
        result = sources.editready(filepath, *options.editready_binary);
      }
      if (result.is_object() && !result.empty()) return result;
      // Passes ".r3d" as the video list in place of the caller's, so the clip does not depend on
      // the configured extensions.
      return extract_extension_media_info_metadata(filepath, std::nullopt, image_list, {".r3d"}, audio_list);
    } catch (const std::exception& e) {
      // After an exception, control goes on to the MediaInfo path below instead of returning.
      utils_metadata_log().error("{}:failed to read red metadata - {}", filepath, e.what());
    }
  }

  // Media information supplied by the caller saves the MediaInfo run, and the options below then
  // play no part.
  std::optional<MediaInfoCustom> media_info = options.media_info;
  if (!media_info) {
    MediaInfoOptions mi_options;
    mi_options.timeout = mediainfo_timeout;
    mi_options.cache_result = options.cache_result;
    mi_options.file_size = size;
    try {
      media_info = get_media_info_with_timeout(filepath, no_data_read_during_scan, mi_options);
    } catch (const MediaInfoTimeoutError& e) {
      // Only the time-out is handled here; other exceptions go to the caller.
      utils_metadata_log().error("{}:{}", filepath, e.what());
      return extract_extension_media_info_metadata(filepath, std::nullopt, image_list, video_list, audio_list,
                                                   nlohmann::json::array());
    }
  }

  // Tested after MediaInfo has run, because the General tracks still supply format-level values
  // even though no component is reported.
  if (is_extension_without_metadata_reading(extension)) {
    nlohmann::json format_metadata = nlohmann::json::object();
    if (media_info)
      for (const auto* track : media_info->tracks_of_type("General")) add_format_keys(*track, format_metadata);
    return {{"components", nlohmann::json::array()},
            {"format_metadata", std::move(format_metadata)},
            {"has_video", false},
            {"has_audio", false},
            {"has_image", false}};
  }

  if (!media_info || media_info->tracks.empty())
    return extract_extension_media_info_metadata(filepath, std::nullopt, image_list, video_list, audio_list);

  nlohmann::json format_metadata = nlohmann::json::object();
  bool has_video = false, has_audio = false, has_image = false;
  // The has_* flags may be rewritten by the extension checks below, while the *_track flags keep
  // what MediaInfo reported and decide whether those checks apply.
  bool video_track = false, audio_track = false, image_track = false;
  std::vector<Component> components;
  for (const auto& track : media_info->tracks) {
    const std::string track_type = track.track_type();
    if (track_type == "General") add_format_keys(track, format_metadata);
    if (track_type == "Video") has_video = video_track = true;
    if (track_type == "Audio") has_audio = audio_track = true;
    if (track_type == "Image") has_image = image_track = true;
    const std::string type = upper(track_type);
    // The flags above are already set at this point, so skipping a component does not undo them.
    if (!is_component_type(type)) {
      utils_metadata_log().warning("Unsupported component type: {}, skip component for file {}", type, filepath);
      continue;
    }
    Component component;
    component.name = type;
    component.type = type;
    // Starts with an empty list, so a track whose attributes are all rejected still yields a
    // component with {} as metadata.
    component.fields.emplace();
    const auto* exclude = exclude_list_of(type);
    for (const auto& [key, value] : track.attributes())
      if (is_valid_component_metadata(key, value, exclude)) component.fields->emplace_back(key, metadata_value_text(value));
    components.push_back(std::move(component));
  }

  // The keys of image_extension_formats are compared without the dot; an empty extension must not
  // reach substr(1), which would throw.
  const std::string bare = extension.empty() ? extension : extension.substr(1);
  const bool image_by_name = std::any_of(image_extension_formats().begin(), image_extension_formats().end(),
                                         [&](const auto& entry) { return entry.first == bare; });
  // The extension outweighs the tracks when no Image track exists. A listed image that MediaInfo
  // reports as General and Video keeps only General and ends with has_image true and has_video
  // false.
  if ((listed(image_list, extension) || image_by_name) && !image_track) {
    keep_only_general(components);
    has_audio = has_video = false;
    has_image = true;
  }
  // The checks run in turn, so an extension listed as both image and video, with neither track
  // present, ends as video.
  if (listed(video_list, extension) && !video_track) {
    keep_only_general(components);
    has_audio = has_image = false;
    has_video = true;
  }
  if (listed(audio_list, extension) && !audio_track) {
    keep_only_general(components);
    has_audio = true;
    has_image = false;
  }

  std::vector<std::string> warnings;
  std::vector<Component> extras;
  // Must follow the corrections above: a file turned into an image gets EXIF and IPTC reading, and
  // no ffprobe run.
  if (options.extract_iptc_exif)
    extras = read_extra_sources(filepath, size, has_video, has_audio, has_image, options.metadata_timeout, warnings);

  // Without a media track, the map by extension is the base; the General component and then the
  // extras are appended to its list.
  if (components.empty() || (components.size() == 1 && components.front().type == COMPONENT_GENERAL)) {
    nlohmann::json result =
        extract_extension_media_info_metadata(filepath, format_metadata, image_list, video_list, audio_list);
    for (const auto& component : components) result["components"].push_back(component.to_json());
    for (const auto& component : extras) result["components"].push_back(component.to_json());
    return result;
  }

  // Moves the extras out, so the vector must not be read after this loop.
  for (auto& component : extras) components.push_back(std::move(component));
  for (auto& component : components) {
    // A component exactly at the limit passes untouched: with a limit of 3, three fields stay
    // without a warning and four are cut to three.
    if (component.field_count() > static_cast<size_t>(MAX_METADATA_FIELDS_NUM)) {
      warnings.push_back(fmt::format("Too many fields for metadata component {}, will truncate to {}.",
                                     component.name, MAX_METADATA_FIELDS_NUM));
      component.truncate(MAX_METADATA_FIELDS_NUM);
    }
  }
  if (!warnings.empty()) utils_metadata_log().warning("{}", fmt::join(warnings, " "));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& component : components) list.push_back(component.to_json());
  return {{"components", std::move(list)},
          {"format_metadata", std::move(format_metadata)},
          {"has_video", has_video},
          {"has_audio", has_audio},
          {"has_image", has_image},
          {"warnings", warnings}};
}

}  // namespace tsg::utils
