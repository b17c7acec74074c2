// Version facts of a file name.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tsg::tarnel {

struct FileVersion {
  std::string name_root;  // lower case, without extension and version suffix
  std::string extension;  // lower case, without the dot
  int64_t version_number = 1;
  bool operator==(const FileVersion&) const = default;
};

// Splits `filename` at its last dot; both parts lower case. With a version
// suffix pattern (a regular expression with a group named `version` of
// digits, e.g. "_v(?P<version>\d+)"), a name ending in that suffix gives the
// text before it (the longest possible) and the digits; otherwise the version
// is 1. An invalid pattern throws std::invalid_argument; a version that does
// not convert is logged and throws std::out_of_range.
FileVersion parse_file_version(const std::string& filename, const std::optional<std::string>& asset_versions_suffix);


}  // namespace tsg::tarnel
