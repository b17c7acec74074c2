// Outside JSON: the nesting limit and the field readers that take null as absent.
#include "core/json_fields.h"
#include "core/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace {

using nlohmann::json;
using namespace tsg::utils;

// Depth 2 gives "[[]]", which is valid JSON, so only its nesting can get it refused.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Depth 2 gives {"a":{"a":1}}. The innermost 1 is needed for valid syntax and, being a scalar,
// adds no level of its own.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// The limit is inclusive: text nested exactly OUTSIDE_JSON_MAX_DEPTH deep is read and one level
// more is refused, for arrays and objects alike. The check and both forms of the parser must agree
// on each text.
TEST(OutsideJson, NestingBeyondTheLimitIsRefusedLikeBadSyntax) {
  struct Case {
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {nested_arrays(OUTSIDE_JSON_MAX_DEPTH), true},
      {nested_objects(OUTSIDE_JSON_MAX_DEPTH), true},
      {nested_arrays(OUTSIDE_JSON_MAX_DEPTH + 1), false},
      {nested_objects(OUTSIDE_JSON_MAX_DEPTH + 1), false},
      {nested_arrays(100000), false},
      {"[" + nested_objects(100000) + "]", false},
      {R"({"objects": [)", false},
      {"<html>busy</html>", false},
      {R"({"objects": [{"id": 1}], "total": 1})", true},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that a failure doesn't print a text of 100000 brackets or more.
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string reason;
    EXPECT_EQ(outside_json_readable(c.text, &reason), c.readable) << reason;
    // With false as the second argument the parser reports a refusal through a discarded value;
    // without it, as below, it throws.
    EXPECT_EQ(!parse_outside_json(c.text, false).is_discarded(), c.readable);
    if (c.readable) {
      EXPECT_NO_THROW(parse_outside_json(c.text));
    } else {
      EXPECT_FALSE(reason.empty());
      // Too deep and malformed texts raise the same exception type, so a caller's one handler
      // covers both.
      EXPECT_THROW(parse_outside_json(c.text), json::parse_error);
    }
  }
  // Since the type is the same, the message is what tells excessive depth from bad syntax, both in
  // reason and in the exception.
  std::string reason;
  EXPECT_FALSE(outside_json_readable(nested_arrays(100000), &reason));
  EXPECT_NE(reason.find("nested deeper than"), std::string::npos) << reason;
  try {
    parse_outside_json(nested_arrays(100000));
    // Reached only if the parser returned normally. The try block is used because the exception's
    // text has to be examined, not just its type.
    FAIL() << "no error";
  } catch (const json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("nested deeper than"), std::string::npos) << e.what();
  }
}

// A key holding null must give the caller's fallback, just as a missing key does. The fallbacks
// here, such as -1 and true, differ from a plain zero or false, so a null converted to a value
// would show.
TEST(OutsideJsonFields, NullIsTakenAsAbsent) {
  const json record = {{"name", nullptr}, {"size", nullptr}, {"is_online", nullptr}, {"id", nullptr},
                       {"settings", nullptr}};
  EXPECT_EQ(text_field(record, "name", "x"), "x");
  EXPECT_EQ(integer_field(record, "size", -1), -1);
  EXPECT_TRUE(bool_field(record, "is_online", true));
  EXPECT_EQ(id_field(record), "");
  EXPECT_EQ(json_field(record, "settings", json::object()), json::object());
  // Absent keys and records that are no object.
  for (const json& other : {json::object(), json(nullptr), json::array({1}), json("text")}) {
    EXPECT_EQ(text_field(other, "name", "x"), "x");
    EXPECT_EQ(integer_field(other, "size", 7), 7);
    EXPECT_FALSE(bool_field(other, "is_online"));
    EXPECT_EQ(id_field(other), "");
    EXPECT_EQ(json_field(other, "settings", json::array()), json::array());
  }
}

// Readers convert a value only where nothing is lost, and otherwise return the fallback.
TEST(OutsideJsonFields, ValuesOfEachKind) {
  const json record = {{"text", "clip.mov"},  {"number", 12},        {"float", 3.0},   {"fraction", 2.5},
                       {"digits", "42"},      {"flag", true},        {"flag_text", "True"},
                       {"zero", 0},           {"list", json::array({1})}, {"big", 9007199254740993LL}};
  EXPECT_EQ(text_field(record, "text"), "clip.mov");
  EXPECT_EQ(text_field(record, "number"), "12");
  EXPECT_EQ(text_field(record, "flag"), "true");
  // A list isn't written out as text here, unlike in any_text_field, which gives its JSON form.
  EXPECT_EQ(text_field(record, "list", "none"), "none");
  EXPECT_EQ(id_field(record, "number"), "12");
  EXPECT_EQ(integer_field(record, "number"), 12);
  // 3.0 is a whole number and reads as 3, while 2.5 gives the fallback and is not truncated to 2.
  EXPECT_EQ(integer_field(record, "float"), 3);
  EXPECT_EQ(integer_field(record, "fraction", -1), -1);
  EXPECT_EQ(integer_field(record, "digits"), 42);
  EXPECT_EQ(integer_field(record, "text", -1), -1);
  // This is 2^53 + 1, which a double can't hold: a reader going through floating point would
  // return 9007199254740992.
  EXPECT_EQ(integer_field(record, "big"), 9007199254740993LL);
  EXPECT_TRUE(bool_field(record, "flag"));
  EXPECT_TRUE(bool_field(record, "flag_text"));
  // Zero is a real value and reads as false, overriding the true fallback; the text "clip.mov" on
  // the next line means neither, so its fallback stands.
  EXPECT_FALSE(bool_field(record, "zero", true));
  EXPECT_TRUE(bool_field(record, "text", true));
  EXPECT_EQ(json_field(record, "list", nullptr), json::array({1}));
}

// The any_text readers turn non-string values into their JSON form and leave strings unquoted, so
// 12 gives "12". The string readers accept strings only, so 12 gives the fallback or nothing.
TEST(OutsideJsonFields, AnyTextAndStringReaders) {
  using Opt = std::optional<std::string>;
  const Opt none;
  struct Case {
    const char* what;
    json record;
    std::string any_text;             // any_text_field, fallback "-"
    // These two differ only for an empty string: the first returns it, the second treats it as
    // absent.
    Opt optional_any, nonempty_any;   // optional_any_text_field, nonempty_any_text_field
    std::string string_text;          // string_field, fallback "-"
    Opt optional_string;              // optional_string_field
  };
  const Case cases[] = {
      {"absent", json::object(), "-", none, none, "-", none},
      {"null", {{"k", nullptr}}, "-", none, none, "-", none},
      {"string", {{"k", "clip.mov"}}, "clip.mov", Opt("clip.mov"), Opt("clip.mov"), "clip.mov", Opt("clip.mov")},
      {"empty string", {{"k", ""}}, "", Opt(""), none, "", Opt("")},
      {"integer", {{"k", 12}}, "12", Opt("12"), Opt("12"), "-", none},
      {"float", {{"k", 2.5}}, "2.5", Opt("2.5"), Opt("2.5"), "-", none},
      {"bool", {{"k", false}}, "false", Opt("false"), Opt("false"), "-", none},
      {"array", {{"k", json::array({1, "a"})}}, "[1,\"a\"]", Opt("[1,\"a\"]"), Opt("[1,\"a\"]"), "-", none},
      {"object", {{"k", {{"a", 1}}}}, "{\"a\":1}", Opt("{\"a\":1}"), Opt("{\"a\":1}"), "-", none},
      {"record is null", json(nullptr), "-", none, none, "-", none},
      {"record is a list", json::array({"k"}), "-", none, none, "-", none},
      {"record is text", json("k"), "-", none, none, "-", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(any_text_field(c.record, "k", "-"), c.any_text);
    // The same reader must also work on ordered_json, which is a different type from json.
    EXPECT_EQ(any_text_field(nlohmann::ordered_json(c.record), "k", "-"), c.any_text);
    EXPECT_EQ(optional_any_text_field(c.record, "k"), c.optional_any);
    EXPECT_EQ(nonempty_any_text_field(c.record, "k"), c.nonempty_any);
    EXPECT_EQ(string_field(c.record, "k", "-"), c.string_text);
    EXPECT_EQ(optional_string_field(c.record, "k"), c.optional_string);
  }
  // The fallbacks default to "".
  EXPECT_EQ(any_text_field(json::object(), "k"), "");
  // The key is present but holds a number, so this is the default fallback and not a conversion to
  // "1".
  EXPECT_EQ(string_field(json{{"k", 1}}, "k"), "");
  // Keys as std::string and as string_view.
  const std::string key = "k";
  EXPECT_EQ(any_text_field(json{{"k", 7}}, key), "7");
  EXPECT_EQ(string_field(json{{"k", "v"}}, std::string_view(key)), "v");
}

// A sequence cut short becomes one U+FFFD, as with E2 82. Where the second byte can't follow the
// first, as in ED A0 80, each byte is replaced separately, giving three. A valid byte after a
// broken lead survives: C3 28 keeps its "(".
TEST(OutsideText, IllFormedUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
      {"\xC3\x28", fffd + "("},                   // lead byte without continuation
      {"a\xFF" "z", "a" + fffd + "z"},             // never valid
      {"\xC0\xAF", fffd + fffd},                  // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", fffd},                         // cut short: one replacement
      {"x\xF0\x9F\x8E", "x" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string out = to_valid_utf8(c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(invalid_utf8_at(out), std::string::npos);
    // Checked in both directions: well-formed input comes back unchanged, and ill-formed input
    // must change.
    EXPECT_EQ(invalid_utf8_at(c.in) == std::string::npos, c.in == c.out);
    // By default nlohmann's dump throws on ill-formed UTF-8, so the repaired text has to pass
    // through it.
    EXPECT_NO_THROW(json(out).dump());
  }
}

}  // namespace
