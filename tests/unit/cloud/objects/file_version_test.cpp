// Version facts of file names and the default format name.
#include "cloud/objects/file_version.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tsg {
namespace {

// Checks that parse_file_version() splits a file name into lower-case root, extension and version,
// and that bad input throws.
const std::string SUFFIX = "_v(?P<version>\\d+)";

TEST(TarnelFileVersion, ParsesNameRootExtensionAndVersion) {
  struct Case {
    std::string filename;
    std::optional<std::string> suffix;
    tarnel::FileVersion expected;
  };
  // The version falls back to 1 without a pattern or a match. The last dot starts the extension,
  // so archive.tar.gz splits into archive.tar and gz, but a leading dot does not count.
  const std::vector<Case> cases = {
      {"Clip_V3.MOV", SUFFIX, {"clip", "mov", 3}},
      {"a_v1_v2.mov", SUFFIX, {"a_v1", "mov", 2}},  // the longest text before the suffix wins
      {"clip.mov", SUFFIX, {"clip", "mov", 1}},
      {"clip_v3.mov", std::nullopt, {"clip_v3", "mov", 1}},
      {"archive.tar.gz", SUFFIX, {"archive.tar", "gz", 1}},
      {"noext_v12", SUFFIX, {"noext", "", 12}},
      {".hidden_v2", SUFFIX, {".hidden", "", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(tarnel::parse_file_version(c.filename, c.suffix), c.expected);
  }
}

// The first pattern lacks its closing parenthesis; the second number exceeds 64 bits and must
// throw rather than wrap.
TEST(TarnelFileVersion, RejectsABadPatternAndAnOversizedNumber) {
  EXPECT_THROW(tarnel::parse_file_version("a_v1.mov", "_v(?P<version>\\d+"), std::invalid_argument);
  EXPECT_THROW(tarnel::parse_file_version("a_v99999999999999999999999.mov", SUFFIX), std::out_of_range);
}

}  // namespace
}  // namespace tsg
