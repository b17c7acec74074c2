/*
 * Checks the conversion between XML text and ordered JSON in both directions. Parsing turns
 * elements into keys, repeated tags into arrays and empty elements into null, and it must not
 * expand entities or load anything from outside the document. Building walks the JSON in order and
 * rejects names and shapes that cannot form an element. Results are mostly compared as dumped
 * text, which also fixes the order of the keys.
 */
#include "core/xml_maps.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

using namespace tsg::utils;
using nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// XML
// ---------------------------------------------------------------------------

TEST(DataXml, RepeatedTagsBecomeListsAndEmptyTextIsNull) {
  // The two items are separated by another tag and still end up in one list, placed where the
  // first one stood.
  auto d = xml2dict("<root><item>a</item><name>x</name><item>b</item><empty/><blank></blank></root>");
  EXPECT_EQ(d.dump(), R"({"root":{"item":["a","b"],"name":"x","empty":null,"blank":null}})");
  // An empty root gives an empty object, unlike an empty child, which gives null.
  EXPECT_EQ(xml2dict("<root/>").dump(), R"({"root":{}})");
  // Attributes and the text of elements with children are ignored; CDATA is text.
  EXPECT_EQ(xml2dict("<r a='1'>t<x k='v'><![CDATA[<c>]]></x>u</r>").dump(), R"({"r":{"x":"<c>"}})");
}

TEST(DataXml, RootNamespaceIsRemovedEverywhere) {
  const std::string s3 = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Bucket>b</Bucket><UploadId>u1</UploadId>
  <Part><PartNumber>1</PartNumber><ETag>"e1"</ETag></Part>
</ListPartsResult>)";
  auto one = xml2dict(s3);
  EXPECT_EQ(one["ListPartsResult"]["Part"]["ETag"], "\"e1\"");
  EXPECT_EQ(one["ListPartsResult"]["UploadId"], "u1");

  // Only the namespace of the root is removed. An element from another one keeps it in braces, as
  // in "{urn:o}x".
  auto two = xml2dict(R"(<L xmlns="urn:a"><Part><N>1</N></Part><Part><N>2</N></Part><o:x xmlns:o="urn:o">v</o:x></L>)");
  EXPECT_EQ(two.dump(), R"({"L":{"Part":[{"N":"1"},{"N":"2"}],"{urn:o}x":"v"}})");
}

TEST(DataXml, HostileDocumentsAreNotExpanded) {
  std::string secret_file = (std::filesystem::temp_directory_path() / "data_test_secret.txt").string();
  // The file really exists, so an empty result cannot be explained by a missing file.
  std::ofstream(secret_file) << "TOP-SECRET";
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret_file +
                               "\">]><r><a>&x;</a><b>ok</b></r>";
  // The reference stays unexpanded (no text), the file is never read.
  EXPECT_EQ(xml2dict(external).dump(), R"({"r":{"a":null,"b":"ok"}})");
  EXPECT_EQ(xml2dict("<!DOCTYPE r [<!ENTITY y \"inner\">]><r><a>&y;</a></r>").dump(), R"({"r":{"a":null}})");
  std::filesystem::remove(secret_file);

  const std::string network = R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:1/evil.dtd"><r><a>1</a></r>)";
  EXPECT_EQ(xml2dict(network).dump(), R"({"r":{"a":"1"}})");

  // Each entity repeats the one before it ten times, so l9 would expand to 10^9 copies of "ha",
  // about 2 GB.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i)
    laughs += fmt::format("<!ENTITY l{} \"&l{};&l{};&l{};&l{};&l{};&l{};&l{};&l{};&l{};&l{};\">", i, i - 1, i - 1,
                          i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  laughs += "]><l><v>&l9;</v></l>";
  // The parser may either reject the document or leave the reference without text; both count as
  // passing.
  try {
    auto r = xml2dict(laughs);
    EXPECT_TRUE(r["l"]["v"].is_null());
  } catch (const XmlParseError&) {
  }

  EXPECT_THROW(xml2dict("<a><b></a>"), XmlParseError);
  EXPECT_THROW(xml2dict(""), XmlParseError);
}

TEST(DataXml, Dict2XmlBuildsTheDocumentInOrder) {
  // Both entries of the array go into a single Part element instead of one Part each, so this
  // shape does not survive a round trip.
  ordered_json upload = {{"CompleteMultipartUpload",
                          {{"Part", ordered_json::array({ordered_json{{"PartNumber", 1}, {"ETag", "\"e1\""}},
                                                         ordered_json{{"PartNumber", 2}, {"ETag", "\"e2\""}}})}}}};
  EXPECT_EQ(dict2xml(upload),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag>"
            "<PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");

  // Scalars are written in Python style, True and None, while an empty object becomes an empty
  // element.
  ordered_json scalars = {{"r", {{"s", "a<b&c"}, {"t", true}, {"n", nullptr}, {"f", 1.5}, {"m", ordered_json::object()}}}};
  EXPECT_EQ(dict2xml(scalars), "<r><s>a&lt;b&amp;c</s><t>True</t><n>None</n><f>1.5</f><m/></r>");

  // Several top-level entries: the last element made is returned.
  EXPECT_EQ(dict2xml(ordered_json{{"a", "1"}, {"b", "2"}}), "<b>2</b>");

  ordered_json round = {{"root", {{"x", "1"}, {"y", {{"z", "2"}}}}}};
  EXPECT_EQ(xml2dict(dict2xml(round)), round);

  EXPECT_THROW(dict2xml(ordered_json{{"bad name", "x"}}), std::invalid_argument);
  EXPECT_THROW(dict2xml(ordered_json{{"<x>", "x"}}), std::invalid_argument);
  EXPECT_THROW(dict2xml(ordered_json::object()), std::invalid_argument);
  // Entries of an array have to be objects, because a bare number has no tag name.
  EXPECT_THROW(dict2xml(ordered_json{{"r", ordered_json::array({1})}}), std::invalid_argument);
  EXPECT_EQ(dict2xml(nlohmann::json{{"k", "v"}}), "<k>v</k>");
}
