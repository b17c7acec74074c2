/*
 * Checks cutting UTF-8 text by characters and putting a random id between the stem and the
 * extension of a file name. The two helpers are independent of each other.
 */
#include "core/text.h"
#include <gtest/gtest.h>
#include <regex>

using namespace tsg::utils;

TEST(DataText, CutToCharsNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  // These take two, three and four bytes, so a limit counted in bytes would give a different cut.
  const std::string e = "\u00e9", euro = "\u20ac", smile = "\U0001F600";
  for (const Case& c : std::vector<Case>{{"abcdef", 3, "abc"},
                                         {"abc", 10, "abc"},
                                         {"a" + e + e, 2, "a" + e},
                                         {euro + smile + "x", 2, euro + smile},
                                         {e + e, 0, ""},
                                         {"", 5, ""}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_to_chars(c.text, c.max), c.cut);
  }
}

TEST(DataNames, PadNameWithRandomId) {
  // The fixed 4 and the [89ab] group are the version and variant of a random UUID.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = pad_name_with_random_id("clip.mov");
  // The sizes are 5 for "clip_", 36 for the id and 4 for ".mov".
  ASSERT_EQ(a.size(), std::string("clip_").size() + 36 + 4);
  EXPECT_TRUE(a.starts_with("clip_"));
  EXPECT_TRUE(a.ends_with(".mov"));
  EXPECT_TRUE(std::regex_match(a.substr(5, 36), uuid));
  EXPECT_NE(a, pad_name_with_random_id("clip.mov"));
  EXPECT_TRUE(pad_name_with_random_id("noext").starts_with("noext_"));
  EXPECT_EQ(pad_name_with_random_id("noext").size(), 6u + 36);
  EXPECT_TRUE(pad_name_with_random_id("dir/a.b.wav").ends_with(".wav"));
}
