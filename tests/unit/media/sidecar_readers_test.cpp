// The metadata side-file readers over real files.
#include "media/sidecar_readers.h"

#include "core/logging/logging.h"
#include "test_support.h"
#include "core/xml_maps.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;

// Gives each test an own directory and an own log sink. The sink is removed from the logger again
// in TearDown, so messages of later tests do not reach it.
class SidecarReadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("tsg_sidecar_readers", std::to_string(counter++));
    sink = std::make_shared<CaptureSink>();
    logging::add_sink(sink);
  }
  void TearDown() override {
    logging::remove_sink(sink);
    std::filesystem::remove_all(dir);
  }
  std::string file(const std::string& name, const std::string& content) {
    auto path = dir / name;
    // The stream is a temporary that closes at the end of this statement, so the content is fully
    // written before the path is returned. Binary mode keeps line ends and zero bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  // Shared by all tests of the process, because a fixture object lives for one test only; a plain
  // member would give the same directory name each time.
  static inline int counter = 0;
  std::filesystem::path dir;
  std::shared_ptr<CaptureSink> sink;
};

TEST_F(SidecarReadersTest, CsvColumnsOfDifferentLengthsAndScoredTags) {
  // Cells are collected by column and blank ones are skipped, so the titles come from rows one and
  // three and the tags from rows one and two. The last row may be shorter than the header. "car
  // (0.87)" is split into value and score, a tag without brackets gets the score "1", and a column
  // without values is left out.
  json read = utils::metadata_view_read_from_csv(
      "title,_gcvi_tags,empty\r\n"
      "Clip one,car (0.87),\r\n"
      ",bus,\r\n"
      "\"Quoted, title\"\r\n");
  json expected = {{"metadata_values",
                    {{"title", {{"field_values", {{{"value", "Clip one"}}, {{"value", "Quoted, title"}}}}}},
                     {"_gcvi_tags",
                      {{"field_values", {{{"value", "car"}, {"score", "0.87"}}, {{"value", "bus"}, {"score", "1"}}}}}}}}};
  EXPECT_EQ(read, expected);
}

TEST_F(SidecarReadersTest, XmlWithOneAndWithTwoValues) {
  // The XML side file as the export writes it: one field with one value, one
  // with two scored values.
  nlohmann::ordered_json view = {
      {"metadata_view",
       {{"metadata_values",
         {{"title", {{"field_values", {{{"value", "Clip one"}}}}}},
          {"_gcvi_tags",
           {{"field_values", {{{"value", "car"}, {"score", "0.87"}}, {{"value", "bus"}, {"score", "0.5"}}}}}},
          {"empty", {{"field_values", nlohmann::ordered_json::array()}}}}}}}};
  json read = utils::metadata_view_read_from_xml(utils::dict2xml(view));
  EXPECT_EQ(read["metadata_values"]["title"]["field_values"], json::parse(R"([{"value": "Clip one"}])"));
  EXPECT_EQ(read["metadata_values"]["_gcvi_tags"]["field_values"],
            json::parse(R"([{"value": "car", "score": "0.87"}, {"value": "bus", "score": "0.5"}])"));
  EXPECT_EQ(read["metadata_values"]["empty"]["field_values"], json::array());
}

TEST_F(SidecarReadersTest, EachFileIsReadByTheFirstReaderThatSucceeds) {
  const json csv_values = {{"title", {{"field_values", {{{"value", "Clip"}}}}}}};
  struct Case {
    const char* name;
    std::string content;
    json values;  // null: nothing read
  };
  // The binary case passes its length of 4 because the text contains a zero byte; without it the
  // string would end after two bytes.
  const Case cases[] = {
      {"clip.json", R"({"metadata_values": {"title": {"field_values": [{"value": "Clip"}]}}})", csv_values},
      {"clip.xml",
       "<metadata_view><metadata_values><title><field_values><value>Clip</value></field_values></title>"
       "</metadata_values></metadata_view>",
       csv_values},
      // CSV text in a .json: the JSON reader fails, the CSV reader reads it.
      {"csv_in.json", "title\r\nClip\r\n", csv_values},
      // Bytes that no reader takes.
      {"binary.json", std::string("\xff\xfe\x00\x01", 4), nullptr},
  };
  for (const auto& c : cases) {
    // The sink keeps messages from earlier cases, which could otherwise satisfy or break the log
    // checks of this one.
    sink->clear();
    json read = utils::convert_sidecar_metadata_body_to_json(file(c.name, c.content));
    if (c.values.is_null()) {
      EXPECT_EQ(read, json::object()) << c.name;
      EXPECT_TRUE(sink->contains("Failed to read sidecar metadata \"")) << c.name;
    } else {
      EXPECT_EQ(read, json({{"metadata_values", c.values}})) << c.name;
      EXPECT_FALSE(sink->contains("Failed to read sidecar metadata")) << c.name;
    }
  }
}

TEST_F(SidecarReadersTest, DeeplyNestedJsonIsAnUnreadableSidecar) {
  // Nesting that would exhaust the stack when the values are copied or sent.
  const std::size_t depth = 200000;
  const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    const char* name;
    std::string content;
  };
  // The first case is nested from its first character; the second hides the same nesting at the
  // place where field values belong, inside an otherwise normal document.
  const Case cases[] = {
      {"arrays.json", arrays},
      {"values.json", R"({"metadata_values": {"title": {"field_values": )" + arrays + "}}}"},
  };
  // The level is shared by the whole process, so it is saved here and put back after the loop. The
  // loop uses EXPECT checks, which carry on after a failure and so reach that line.
  const logging::Level old_level = logging::get_level();
  logging::set_level(logging::Level::DEBUG);
  for (const auto& c : cases) {
    sink->clear();
    json read = utils::convert_sidecar_metadata_body_to_json(file(c.name, c.content));
    EXPECT_TRUE(sink->contains("nested deeper than")) << c.name;
    // No reader gives metadata values from it.
    const bool no_values = read.empty() || read.value("metadata_values", json::object()).empty();
    EXPECT_TRUE(no_values) << c.name;
  }
  logging::set_level(old_level);
}

}  // namespace
}  // namespace tsg::testing
