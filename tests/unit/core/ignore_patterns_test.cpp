/*
 * Checks how ignore entries become a pattern set and what that set then rejects. Plain entries are
 * globs kept in unix, while entries written re:/.../ are joined into the one expression re; the
 * matching, filtering and logging calls all take the compiled set. A path is tested as a whole and
 * by component. The fixture captures log output, because a bad expression or a stopped match is
 * reported there.
 */
#include "core/ignore_patterns.h"

#include "core/logging/logging.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace tsg;
using namespace tsg::agent;

namespace {

class IgnorePatternsTest : public ::testing::Test {
 protected:
  // A new sink for each test keeps a message logged by one test from satisfying another's contains
  // check.
  void SetUp() override {
    sink = std::make_shared<tsg::testing::CaptureSink>();
    logging::add_sink(sink);
  }
  void TearDown() override { logging::remove_sink(sink); }
  std::shared_ptr<tsg::testing::CaptureSink> sink;
};

struct MatchCase {
  const char* name;
  std::vector<std::string> entries;
  std::string path;
  bool ignored;
};

TEST_F(IgnorePatternsTest, PathAndComponentsAgainstTable) {
  const std::vector<MatchCase> cases = {
      {"glob ignores case", {"*.tmp", "re:/^.*/cache/.*$/"}, "/m/a/b.TMP", true},
      {"expression on the whole path", {"*.tmp", "re:/^.*/cache/.*$/"}, "/m/cache/x", true},
      {"expression is case-sensitive", {"*.tmp", "re:/^.*/cache/.*$/"}, "/m/Cache/x", false},
      {"a glob still catches what the expression misses", {"cache", "re:/^.*/cache/.*$/"}, "/m/Cache/x", true},
      {"a component in any case", {"Temp"}, "/m/projects/TEMP/deep/file.mov", true},
      {"a component is whole, not a part", {"Temp"}, "/m/projects/temporary/file.mov", false},
      {"star crosses separators", {"/m/*/file.mov"}, "/m/a/b/c/file.mov", true},
      {"question mark is one character", {"clip?.mov"}, "/m/clip1.mov", true},
      {"question mark needs one", {"clip?.mov"}, "/m/clip.mov", false},
      {"set", {"[abc].mov"}, "/m/b.mov", true},
      {"range", {"take[0-9]"}, "/m/take7/x", true},
      {"[!a]* as Python reads it: first character not a", {"[!a]*"}, "/m", true},
      {"[!a]* on a relative name starting with a", {"[!a]*"}, "abc", false},
      {"[!a]* on a relative name not starting with a", {"[!a]*"}, "bcd", true},
      {"an open bracket is literal", {"[abc"}, "/m/[abc", true},
      {"regex metacharacters in a glob are literal", {"a+b.(1)"}, "/m/a+b.(1)", true},
      {"regex metacharacters do not act", {"a+b"}, "/m/aab", false},
      {"no patterns", {}, "/m/x", false},
  };
  for (const auto& c : cases) {
    auto patterns = compile_ignore_patterns(c.entries);
    // Matching returns the hits, so a non-empty result means ignored. With "/m/take7/x" the glob
    // take[0-9] misses the whole path but hits the component take7.
    auto matches = matches_ignore_patterns("/m", patterns, c.path);
    EXPECT_EQ(!matches.empty(), c.ignored) << c.name;
  }
}

// The whole path comes first, then its components; the double slash in "/m/a//b" adds no empty
// component.
TEST_F(IgnorePatternsTest, ObjectsTestedAreThePathAndItsComponents) {
  EXPECT_EQ(path_objects("/m/a//b"), (std::vector<std::string>{"/m/a//b", "m", "a", "b"}));
  auto patterns = compile_ignore_patterns({"a"});
  // The record's path under the mount point when no absolute path is given.
  EXPECT_EQ(matches_ignore_patterns("/mnt", patterns, std::nullopt, std::string("a/b.mov")),
            (std::vector<std::string>{"a"}));
  EXPECT_TRUE(matches_ignore_patterns("/mnt", patterns).empty());
}

// The regex text itself is compared, so an equivalent spelling would fail. A "]" right after "["
// or "[!" is a member of the set, which leaves "[!]" unclosed and therefore literal. The reversed
// range [z-a] holds nothing and becomes (?!), which can't match.
TEST_F(IgnorePatternsTest, TranslationFollowsPythonFnmatch) {
  struct Case {
    const char* glob;
    const char* regex;
  };
  const Case cases[] = {
      {"*.mov", ".*\\.mov"},   {"a**b", "a.*b"},        {"[!a]*", "[^a].*"},  {"[^a]", "[\\^a]"},
      {"[]]", "[]]"},          {"[!]]", "[^]]"},        {"[z-a]", "(?!)"},    {"[a-c-e]", "[a-c\\-e]"},
      {"[a-]", "[a\\-]"},      {"[", "\\["},            {"[!]", "\\[!\\]"},   {"a\\b", "a\\\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_glob(c.glob), c.regex) << c.glob;
}

TEST_F(IgnorePatternsTest, BadExpressionLeavesTheGlobs) {
  auto patterns = compile_ignore_patterns({"*.tmp", "re:/[/"});
  EXPECT_FALSE(patterns.re);
  EXPECT_TRUE(sink->contains("Bad regexp pattern!"));
  EXPECT_TRUE(is_ignored("/m/x.tmp", patterns));
  // The rejected expression "[" must not be reused as a glob, or this path's last component would
  // match it.
  EXPECT_FALSE(is_ignored("/m/[", patterns));
}

TEST_F(IgnorePatternsTest, ExpressionsAreJoinedIntoOne) {
  auto patterns = compile_ignore_patterns({"re:/\\.bak$/", "*.tmp", "re:/^~/"});
  ASSERT_TRUE(patterns.re);
  // The re:/ and / wrappers are dropped and the parts joined with "|" in entry order. Alternation
  // binds loosest, so $ applies to the first part only and ^ to the second.
  EXPECT_EQ(patterns.re->pattern(), "\\.bak$|^~");
  EXPECT_EQ(patterns.unix, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(match_ignored({"a.bak", "~lock", "b.tmp", "c.mov"}, patterns),
            (std::vector<std::string>{"a.bak", "~lock", "b.tmp"}));
}

TEST_F(IgnorePatternsTest, BacktrackingExpressionIsStoppedByTheMatchLimit) {
  auto patterns = compile_ignore_patterns({"re:/^(a+)+$/"});
  ASSERT_TRUE(patterns.re);
  // Forty a's can be split among the nested repeats in 2^39 ways, and the final "!" makes each of
  // them fail. The answer is no match with or without a limit, so the log line is what shows the
  // stop.
  std::string subject(40, 'a');
  subject += "!";
  EXPECT_FALSE(is_ignored(subject, patterns));
  EXPECT_TRUE(sink->contains("Ignore pattern match stopped by its limit"));
  EXPECT_TRUE(is_ignored("aaaa", patterns));
}

TEST_F(IgnorePatternsTest, ExcludeIgnoredTestsNameAndJoinedPath) {
  auto patterns = compile_ignore_patterns({"/m/skip/*", "*.tmp"});
  // b.tmp falls to its bare name. In the next check a.mov is dropped only because joining gives
  // "/m/skip/a.mov".
  EXPECT_EQ(exclude_ignored({"a.mov", "b.tmp"}, patterns, "/m/keep"), std::vector<std::string>{"a.mov"});
  EXPECT_TRUE(exclude_ignored({"a.mov"}, patterns, "/m/skip").empty());
}

TEST_F(IgnorePatternsTest, LogLinesOfTheSets) {
  log_ignore_patterns("Scan ignore patterns", compile_ignore_patterns({"*.tmp", "x", "re:/^a/"}));
  EXPECT_TRUE(sink->contains("Scan ignore patterns unix: *.tmp,x regex: ^a"));
  log_ignore_patterns("", compile_ignore_patterns({}));
  EXPECT_TRUE(sink->contains("Ignore patterns are not set"));
}

}  // namespace
