// The metadata side-file writers, byte for byte, each read back by its reader.
#include "media/sidecar_writers.h"

#include "core/logging/logging.h"
#include "media/sidecar_readers.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// Fields of 3, 1 and 0 values, in an order that is not alphabetical; cells
// with a comma, quotes, a line break and a non-ASCII letter.
ojson small_view() {
  // ordered_json keeps the fields in the order written here; the writers take their column and
  // element order from it. Plain json would sort the keys and hide a writer that reorders fields.
  return ojson::parse(R"({"id": "v1", "metadata_values": {
      "title": {"field_values": [{"value": "a, b"}, {"value": "caf\u00e9 \"x\""}, {"value": "two\nlines"}]},
      "_gcvi_tags": {"field_values": [{"value": "car", "score": 0.87}]},
      "empty": {"field_values": []}}})");
}

TEST(SidecarWriters, CsvOfFieldsWithThreeOneAndNoValues) {
  // The longest field sets the row count: title has three values, so three data rows follow the
  // header, and the other two fields leave blank cells once their values run out.
  const std::string csv = utils::metadata_view_to_csv(small_view());
  // The score is folded into the cell as "car (0.87)". Rows end in \r\n, while the line break
  // inside a quoted cell stays a bare \n.
  EXPECT_EQ(csv,
            "title,_gcvi_tags,empty\r\n"
            "\"a, b\",car (0.87),\r\n"
            "\"caf\xc3\xa9 \"\"x\"\"\",,\r\n"
            "\"two\nlines\",,\r\n");
  const json back = utils::metadata_view_read_from_csv(csv);
  // The CSV round trip loses two things: the score comes back as the text "0.87", and the field
  // "empty" is gone, since none of its cells holds a value.
  EXPECT_EQ(back, json::parse(R"({"metadata_values": {
      "title": {"field_values": [{"value": "a, b"}, {"value": "caf\u00e9 \"x\""}, {"value": "two\nlines"}]},
      "_gcvi_tags": {"field_values": [{"value": "car", "score": "0.87"}]}}})"));
}

TEST(SidecarWriters, CsvRowsAndCells) {
  struct Case {
    std::vector<std::string> cells;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"plain", "with space", ""}, "plain,with space,\r\n"},
      {{""}, "\"\"\r\n"},  // a row of one empty cell is not a blank line
      {{}, "\r\n"},
      {{"cr\rhere", "q\"", "x,y"}, "\"cr\rhere\",\"q\"\"\",\"x,y\"\r\n"},
  };
  for (const auto& c : cases) {
    utils::CsvWriter writer;
    writer.writerow(c.cells);
    EXPECT_EQ(writer.text(), c.line);
  }
  // Values that are not text, and a view without values (a header line only).
  const ojson view = ojson::parse(
      R"({"metadata_values": {"n": {"field_values": [{"value": 3}, {"value": 0.5}, {"value": true}, {"value": null}]},
                              "none": {}}})");
  // Four values of n give four rows: true is spelled True and null becomes an empty cell. "none"
  // lacks the field_values key altogether and is treated like an empty list.
  EXPECT_EQ(utils::metadata_view_to_csv(view), "n,none\r\n3,\r\n0.5,\r\nTrue,\r\n,\r\n");
  EXPECT_EQ(utils::metadata_view_to_csv(ojson::parse(R"({"metadata_values": {}})")), "\r\n");
}

TEST(SidecarWriters, JsonTextAndItsReadBack) {
  const ojson view = small_view();
  const std::string text = utils::metadata_view_to_json(view);
  EXPECT_EQ(text,
            "{\"id\": \"v1\", \"metadata_values\": {\"title\": {\"field_values\": [{\"value\": \"a, b\"}, "
            "{\"value\": \"caf\\u00e9 \\\"x\\\"\"}, {\"value\": \"two\\nlines\"}]}, \"_gcvi_tags\": "
            "{\"field_values\": [{\"value\": \"car\", \"score\": 0.87}]}, \"empty\": {\"field_values\": []}}}");
  const auto dir = fresh_dir("tsg_sidecar_writers", "json");
  const std::string path = (dir / "clip.json").string();
  // The temporary stream is closed at the end of this statement, so the whole text is in the file
  // before the reader opens it.
  std::ofstream(path, std::ios::binary) << text;
  // The reader drops "id" and keeps metadata_values alone. Unlike the CSV path, the score stays a
  // number and the field "empty" survives.
  EXPECT_EQ(utils::convert_sidecar_metadata_body_to_json(path),
            json({{"metadata_values", json(view["metadata_values"])}}));
  std::filesystem::remove_all(dir);
}

TEST(SidecarWriters, JsonNumbersAndEscapes) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"[1.0, 1e-05, 1e16, 1e15, 0.0001, 123456789.123, -2.5e-7, 0.87, 12, -3]",
       "[1.0, 1e-05, 1e+16, 1000000000000000.0, 0.0001, 123456789.123, -2.5e-07, 0.87, 12, -3]"},
      {"{\"b\": true, \"a\": null, \"c\": {}, \"d\": []}", "{\"b\": true, \"a\": null, \"c\": {}, \"d\": []}"},
      {"[\"\\u007f\\u2603\\ud83d\\ude00\\t\\r\\b\\f\\u0001/\\\\\"]",
       "[\"\\u007f\\u2603\\ud83d\\ude00\\t\\r\\b\\f\\u0001/\\\\\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::python_json_dumps(ojson::parse(c.in)), c.out) << c.in;
}

TEST(SidecarWriters, XmlWithOneAndTwoValuesReadsBackToTheSameValues) {
  const std::string xml = utils::metadata_view_to_xml(small_view());
  EXPECT_EQ(xml,
            "<metadata_view><id>v1</id><metadata_values>"
            "<title><field_values><value>a, b</value><value>caf\xc3\xa9 \"x\"</value><value>two\nlines</value>"
            "</field_values></title>"
            "<_gcvi_tags><field_values><value>car</value><score>0.87</score></field_values></_gcvi_tags>"
            "<empty><field_values/></empty></metadata_values></metadata_view>");
  // XML carries text alone, so the score returns as "0.87" in quotes; the empty element keeps the
  // field "empty" in the result, which CSV cannot do.
  EXPECT_EQ(utils::metadata_view_read_from_xml(xml), json::parse(R"({"metadata_values": {
      "title": {"field_values": [{"value": "a, b"}, {"value": "caf\u00e9 \"x\""}, {"value": "two\nlines"}]},
      "_gcvi_tags": {"field_values": [{"value": "car", "score": "0.87"}]},
      "empty": {"field_values": []}}})"));

  // With two scored values, all value and score elements sit side by side in one field_values
  // element, so the reader has to pair a score with the value before it. This view has no "id",
  // and the output then has no id element.
  const ojson two = ojson::parse(R"({"metadata_values": {
      "_gcvi_tags": {"field_values": [{"value": "car", "score": 0.87}, {"value": "road <1>", "score": 0.5}]},
      "one": {"field_values": [{"value": "only & one"}]}}})");
  const std::string two_xml = utils::metadata_view_to_xml(two);
  EXPECT_EQ(two_xml,
            "<metadata_view><metadata_values><_gcvi_tags><field_values><value>car</value><score>0.87</score>"
            "<value>road &lt;1&gt;</value><score>0.5</score></field_values></_gcvi_tags>"
            "<one><field_values><value>only &amp; one</value></field_values></one></metadata_values></metadata_view>");
  EXPECT_EQ(utils::metadata_view_read_from_xml(two_xml), json::parse(R"({"metadata_values": {
      "_gcvi_tags": {"field_values": [{"value": "car", "score": "0.87"}, {"value": "road <1>", "score": "0.5"}]},
      "one": {"field_values": [{"value": "only & one"}]}}})"));
}

}  // namespace
}  // namespace tsg::testing
