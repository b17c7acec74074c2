// The readers that extract_metadata combines, as one table of functions, so
// that tests can put a failing or slow reader in the place of a real one.
// The defaults call the readers of metadata_readers.h; an empty function
// means the reader is not available and is skipped.
//
// Not thread-safe to change: tests replace entries before extracting and
// restore them after (MetadataSourcesOverride).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tsg::utils {

struct MetadataSources {
  // RED clip through REDline / EditReady: a file metadata map, or null for nothing.
  std::function<nlohmann::json(const std::string& path, const nlohmann::json& format_metadata,
                               const std::optional<std::string>& redline_binary)>
      red;
  std::function<nlohmann::json(const std::string& path, const std::string& editready_binary)> editready;
  // Names of the data extractors run in a child (extract_data_with_timeout):
  // the XMP reader answers a list of components, the EXIF reader one
  // component or null. Both get {"file_size": n} as their arguments.
  std::string xmp_extractor;
  std::string exif_extractor;
  // IPTC-IIM component or null, in the calling process.
  std::function<nlohmann::json(const std::string& path, std::optional<uint64_t> file_size)> iptc;
  // ExifTool audio component or null; probes of the outside programs.
  std::function<nlohmann::json(const std::string& path)> audio;
  std::function<bool()> can_run_exiftool;
  // ffprobe component; throws on a failed run.
  std::function<nlohmann::json(const std::string& path, uint64_t file_size)> ffprobe;
  std::function<bool()> can_run_ffmpeg;
};

// The table in use (the defaults until replaced).
MetadataSources& metadata_sources();
MetadataSources default_metadata_sources();

// Scope that restores the table as it was.
class MetadataSourcesOverride {
 public:
  MetadataSourcesOverride() : saved_(metadata_sources()) {}
  ~MetadataSourcesOverride() { metadata_sources() = saved_; }
  MetadataSourcesOverride(const MetadataSourcesOverride&) = delete;
  MetadataSourcesOverride& operator=(const MetadataSourcesOverride&) = delete;

 private:
  MetadataSources saved_;
};

}  // namespace tsg::utils
