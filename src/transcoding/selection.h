// Which of a storage's transcoders takes a file: the access check, the type
// order by media kind, the RED sequence rule, and each transcoder's include
// and exclude patterns.
//
// Pattern sets come from a transcoder's settings keys "include_patterns" and
// "exclude_patterns" (a list of texts or a text holding such a list in JSON),
// built as ignore patterns are: "re:/.../" entries are regular expressions,
// the rest globs. A path matches when a glob matches the whole path or a
// component (lower case), or the expression is found in one of them.
// Thread-safe apart from PatternMatcher, which belongs to one transcoder.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transcoding/transcoder_registry.h"

namespace tsg::agent {
struct IgnorePatterns;
}

namespace tsg::transcoding {

// The compiled include and exclude sets of one transcoder, built on first use
// from its settings and then kept. An empty key, an empty list or text that is
// not JSON (logged "Failed to read settings: %s") gives no patterns.
class PatternMatcher {
 public:
  PatternMatcher();
  ~PatternMatcher();
  // Absent when the set is empty.
  const tsg::agent::IgnorePatterns* include_patterns(const nlohmann::json& settings) const;
  const tsg::agent::IgnorePatterns* exclude_patterns(const nlohmann::json& settings) const;

 private:
  struct Sets;
  mutable std::unique_ptr<Sets> sets_;
};

// Builds a pattern set from a settings value; absent when it holds none.
std::shared_ptr<const tsg::agent::IgnorePatterns> read_pattern_setting(const nlohmann::json& settings,
                                                                       const std::string& key);

// A transcoder object that carries include and exclude patterns. Transcoder
// classes derive from it; PendingTranscoder placeholders are read from their
// record's `settings` directly.
class PatternedTranscoder {
 public:
  virtual ~PatternedTranscoder() = default;
  // The transcoder record's `settings` map (null when none).
  virtual const nlohmann::json& transcoder_settings() const = 0;
  const tsg::agent::IgnorePatterns* include_patterns() const { return matcher_.include_patterns(transcoder_settings()); }
  const tsg::agent::IgnorePatterns* exclude_patterns() const { return matcher_.exclude_patterns(transcoder_settings()); }

 private:
  PatternMatcher matcher_;
};

// Logs the outcome ("%s:%s:%s:Matched patterns %s" info; "No patterns match"
// or "Transcode patterns are empty" debug) and answers whether it matched.
bool matched_by_patterns(const tsg::agent::TranscoderObject& transcoder, const std::string& file_path,
                         const tsg::agent::IgnorePatterns* patterns, const std::string& pattern_name);
bool matched_by_include_patterns(const tsg::agent::TranscoderObject& transcoder, const std::string& file_path);
bool matched_by_exclude_patterns(const tsg::agent::TranscoderObject& transcoder, const std::string& file_path);
// Whether the transcoder has a non-empty include set.
bool has_include_patterns(const tsg::agent::TranscoderObject& transcoder);

// The candidates of `types` in type order, excluded ones dropped; the first
// included one, else the first without include patterns, else null.
tsg::agent::TranscoderPtr pick_transcoder(const std::string& file_path,
                                          const std::vector<tsg::agent::TranscoderPtr>& all_storage_transcoders,
                                          const std::vector<std::string>& types);

// Transcoder of a file by media type (file metadata map of the extraction).
// Throws tsg::SelectTranscoderError for a later part of a RED sequence not
// requested by a user. Null when none fits.
tsg::agent::TranscoderPtr select_file_local_transcoder(
    const std::string& file_name, const nlohmann::json& local_file_metadata,
    const std::vector<tsg::agent::TranscoderPtr>& storage_transcoders, const nlohmann::json& media_info,
    bool is_red_format = false, bool requested_from_tarnel = false,
    const std::optional<std::string>& file_full_path = std::nullopt);

// Subtitle formats and the PDF test of a MediaInfo result.
bool is_subtitle_metadata(const nlohmann::json& local_file_metadata);
bool is_pdf_media_info(const nlohmann::json& media_info);

// What the access check reads.
struct AccessSettings {
  std::string mount_point;
  bool allow_access_outside_scan_directories = false;
  std::vector<std::string> scan_directories;  // absolute
  const tsg::agent::IgnorePatterns* transcode_ignore_patterns = nullptr;
  const tsg::agent::IgnorePatterns* scan_ignore_patterns = nullptr;
};
// (allowed, reason) for the path mount point / directory / name.
std::pair<bool, std::optional<std::string>> can_access_file_path_for_transcode(const std::string& filename,
                                                                               const std::string& directory_path,
                                                                               const AccessSettings& settings,
                                                                               bool check_ignore_patterns = true);

}  // namespace tsg::transcoding
