// The one integer parser.
#include "core/numbers.h"

#include <gtest/gtest.h>

namespace tsg::utils {
namespace {

// Blanks around the number and single underscores between digits are accepted; inner blanks and
// doubled or outer underscores are not. The last two inputs are the long long maximum, and one
// more, which gives no value instead of wrapping.
TEST(ParseInteger, ReadsWhatPythonIntReads) {
  struct Case {
    const char* text;
    std::optional<long long> value;
  } cases[] = {
      {"42", 42},         {" \t-7\n", -7},  {"+3", 3},          {"1_000_000", 1000000},
      {"007", 7},         {"", {}},         {"   ", {}},         {"-", {}},
      {"1__0", {}},       {"_1", {}},       {"1_", {}},          {"12abc", {}},
      {"1.5", {}},        {"0x10", {}},     {"1 2", {}},         {"9223372036854775807", 9223372036854775807LL},
      {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
}  // namespace tsg::utils
