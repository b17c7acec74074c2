/*
 * Pins the general helpers of core/data.h to exact expected values: time conversion, cutting text,
 * padding names, XML to and from JSON, chunking lists, transfer statistics and the purge of upload
 * rows that ran out of retries. Much of it is plain input against output, but some tests touch
 * state shared by the whole process. The local time test changes TZ and puts it back, and the
 * statistics and purge tests attach a capture sink to the "app" logger, run the helper, detach the
 * sink and then read what it caught. The purge test also runs on a real database file, which has
 * to be closed before its temporary folder is deleted.
 */
#include "core/data.h"

#include "db/database.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include <stdlib.h>

using namespace tsg::utils;
using nlohmann::ordered_json;

namespace {

using DataCaptureSink = tsg::testing::CaptureSink;

}  // namespace

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

TEST(DataTime, ConvertFromTimestamp) {
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(0))), "1970-01-01T00:00:00");
  // A fraction is printed with six digits, while whole seconds get no fraction at all.
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(1.5))), "1970-01-01T00:00:01.500000");
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(-1))), "1969-12-31T23:59:59");
  // This is the last second of year 9999. One second more, 253402300800, is the first entry of the
  // failing list below.
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(253402300799))), "9999-12-31T23:59:59");

  // Values outside the convertible range do not throw. By default they give the 1980 fallback
  // date, and with the second argument true the original double comes back, which is why the
  // result is a variant.
  for (double bad : std::vector<double>{253402300800.0, 1e20, -1e20, INFINITY, NAN}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(std::get<DateTime>(convert_from_timestamp(bad)), default_file_datetime());
    auto raw = convert_from_timestamp(bad, true);
    ASSERT_TRUE(std::holds_alternative<double>(raw));
    // NaN is unequal to itself, so comparing the value would fail even when the right double came
    // back.
    if (!std::isnan(bad)) EXPECT_EQ(std::get<double>(raw), bad);
  }
  EXPECT_EQ(isoformat(default_file_datetime()), "1980-01-01T00:00:00");
}

TEST(DataTime, IsoTextRoundTripAndLocalOffset) {
  // At this size neighbouring doubles lie about 0.00000024 seconds apart, so the stored value is
  // merely close to .123456 and the conversion still has to arrive at exactly that microsecond.
  DateTime t = std::get<DateTime>(convert_from_timestamp(1700000000.123456));
  EXPECT_EQ(isoformat(t), "2023-11-14T22:13:20.123456");
  EXPECT_EQ(parse_datetime(isoformat(t)), t);
  EXPECT_EQ(parse_datetime("2023-11-14 22:13:20Z"), std::get<DateTime>(convert_from_timestamp(1700000000)));
  EXPECT_EQ(parse_datetime("2023-11-14T22:13:20.5+00:00"), std::get<DateTime>(convert_from_timestamp(1700000000.5)));
  // Any UTC offset is turned into UTC.
  EXPECT_EQ(parse_datetime("2023-11-15T00:13:20+02:00"), std::get<DateTime>(convert_from_timestamp(1700000000)));
  // The offset may also lack its colon: 20:43:20 at an hour and a half behind UTC is 20:43:20 +
  // 1:30 = 22:13:20.
  EXPECT_EQ(parse_datetime("2023-11-14T20:43:20-0130"), std::get<DateTime>(convert_from_timestamp(1700000000)));
  // Bad text yields nullopt instead of an exception. The list covers a month 13, a 30 February,
  // missing seconds, a one-digit offset hour, an offset of 24 hours and a zone given by name.
  for (const char* bad : {"", "2023-13-01T00:00:00", "2023-02-30T00:00:00", "2023-11-14T22:13", "2023-11-14T22:13:20+2:00",
                          "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20 UTC"})
    EXPECT_EQ(parse_datetime(bad), std::nullopt) << bad;
  EXPECT_TRUE(parse_datetime(utcnow_isoformat()).has_value());

  // Offsets follow the date: a winter and a summer instant in a zone with DST.
  const char* old_tz = std::getenv("TZ");
  // The value is copied because setenv may invalidate the buffer that getenv returned; old_tz
  // itself is later tested just for null.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // Text without an offset is read as UTC, so the changed TZ does not move these two instants. The
  // shifts checked below come from the conversion to local time alone.
  DateTime winter = *parse_datetime("2024-01-15T12:00:00");
  DateTime summer = *parse_datetime("2024-07-15T12:00:00");
  // Berlin is one hour ahead of UTC in January and two in July, so noon becomes 13:00 and 14:00.
  EXPECT_EQ(isoformat(datetime_from_utc_to_local(winter)), "2024-01-15T13:00:00");
  EXPECT_EQ(isoformat(datetime_from_utc_to_local(summer)), "2024-07-15T14:00:00");
  // An empty TZ is not the same setting as an absent one, so a variable that was absent is removed
  // again.
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// The limit counts characters, not bytes. Text shorter than the limit comes back unchanged, and a
// limit of zero gives an empty string.
TEST(DataText, CutToCharsNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  // In UTF-8 these take two, three and four bytes, so a cut counted in bytes would land inside a
  // character. Cutting euro + smile + "x" at 2 keeps 3 + 4 = 7 bytes.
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
  // The pattern is that of a version 4 UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b. With its hyphens it is 36 characters long.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = pad_name_with_random_id("clip.mov");
  // The id goes between stem and extension: 5 characters for "clip_", 36 for the id and 4 for
  // ".mov" make 45. The substr below depends on this layout.
  ASSERT_EQ(a.size(), std::string("clip_").size() + 36 + 4);
  EXPECT_TRUE(a.starts_with("clip_"));
  EXPECT_TRUE(a.ends_with(".mov"));
  EXPECT_TRUE(std::regex_match(a.substr(5, 36), uuid));
  EXPECT_NE(a, pad_name_with_random_id("clip.mov"));
  EXPECT_TRUE(pad_name_with_random_id("noext").starts_with("noext_"));
  // Without an extension the name ends with the id, with no dot added.
  EXPECT_EQ(pad_name_with_random_id("noext").size(), 6u + 36);
  EXPECT_TRUE(pad_name_with_random_id("dir/a.b.wav").ends_with(".wav"));
}

// ---------------------------------------------------------------------------
// XML
// ---------------------------------------------------------------------------

TEST(DataXml, RepeatedTagsBecomeListsAndEmptyTextIsNull) {
  // The list stands where the tag first appeared, so "item" precedes "name" although its second
  // value comes later in the document.
  auto d = xml2dict("<root><item>a</item><name>x</name><item>b</item><empty/><blank></blank></root>");
  EXPECT_EQ(d.dump(), R"({"root":{"item":["a","b"],"name":"x","empty":null,"blank":null}})");
  // A childless root becomes an empty object, unlike a childless inner element, which becomes
  // null.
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
  // A lone Part is a plain object, not a list of one, while two Parts in the next document form a
  // list. Code that reads parts has to accept both shapes. The quotation marks belong to the ETag
  // text and are kept.
  EXPECT_EQ(one["ListPartsResult"]["Part"]["ETag"], "\"e1\"");
  EXPECT_EQ(one["ListPartsResult"]["UploadId"], "u1");

  // An element of another namespace keeps its URI in braces before the name, so it cannot collide
  // with a plain key; the prefix "o" itself disappears.
  auto two = xml2dict(R"(<L xmlns="urn:a"><Part><N>1</N></Part><Part><N>2</N></Part><o:x xmlns:o="urn:o">v</o:x></L>)");
  EXPECT_EQ(two.dump(), R"({"L":{"Part":[{"N":"1"},{"N":"2"}],"{urn:o}x":"v"}})");
}

TEST(DataXml, HostileDocumentsAreNotExpanded) {
  std::string secret_file = (std::filesystem::temp_directory_path() / "data_test_secret.txt").string();
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the parser runs.
  std::ofstream(secret_file) << "TOP-SECRET";
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret_file +
                               "\">]><r><a>&x;</a><b>ok</b></r>";
  // The reference stays unexpanded (no text), the file is never read.
  EXPECT_EQ(xml2dict(external).dump(), R"({"r":{"a":null,"b":"ok"}})");
  // An entity defined inside the document is treated like the external one: the reference adds no
  // text and the element becomes null.
  EXPECT_EQ(xml2dict("<!DOCTYPE r [<!ENTITY y \"inner\">]><r><a>&y;</a></r>").dump(), R"({"r":{"a":null}})");
  std::filesystem::remove(secret_file);

  // The DTD named here cannot be expected to load, and the document must parse to its normal
  // result regardless.
  const std::string network = R"(<!DOCTYPE r SYSTEM "http://127.0.0.1:1/evil.dtd"><r><a>1</a></r>)";
  EXPECT_EQ(xml2dict(network).dump(), R"({"r":{"a":"1"}})");

  // Nine levels of ten references each would expand "ha" to a thousand million copies, about 2 GB
  // of text.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY l0 \"ha\">";
  for (int i = 1; i < 10; ++i)
    laughs += fmt::format("<!ENTITY l{} \"&l{};&l{};&l{};&l{};&l{};&l{};&l{};&l{};&l{};&l{};\">", i, i - 1, i - 1,
                          i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  laughs += "]><l><v>&l9;</v></l>";
  // Two outcomes are accepted: the value is null because the reference stayed unexpanded, or the
  // parser rejects the document with XmlParseError. Expanded text or another exception type fails
  // the test.
  try {
    auto r = xml2dict(laughs);
    EXPECT_TRUE(r["l"]["v"].is_null());
  } catch (const XmlParseError&) {
  }

  EXPECT_THROW(xml2dict("<a><b></a>"), XmlParseError);
  // Empty input is a parse error, not an empty object.
  EXPECT_THROW(xml2dict(""), XmlParseError);
}

TEST(DataXml, Dict2XmlBuildsTheDocumentInOrder) {
  ordered_json upload = {{"CompleteMultipartUpload",
                          {{"Part", ordered_json::array({ordered_json{{"PartNumber", 1}, {"ETag", "\"e1\""}},
                                                         ordered_json{{"PartNumber", 2}, {"ETag", "\"e2\""}}})}}}};
  EXPECT_EQ(dict2xml(upload),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>\"e1\"</ETag>"
            "<PartNumber>2</PartNumber><ETag>\"e2\"</ETag></Part></CompleteMultipartUpload>");

  // Booleans and null are written as the words True and None, so xml2dict would read them back as
  // text. An empty object becomes a self-closing element.
  ordered_json scalars = {{"r", {{"s", "a<b&c"}, {"t", true}, {"n", nullptr}, {"f", 1.5}, {"m", ordered_json::object()}}}};
  EXPECT_EQ(dict2xml(scalars), "<r><s>a&lt;b&amp;c</s><t>True</t><n>None</n><f>1.5</f><m/></r>");

  // Several top-level entries: the last element made is returned.
  EXPECT_EQ(dict2xml(ordered_json{{"a", "1"}, {"b", "2"}}), "<b>2</b>");

  // The round trip holds because the leaves are strings; xml2dict yields text, so a number 1 would
  // come back as "1".
  ordered_json round = {{"root", {{"x", "1"}, {"y", {{"z", "2"}}}}}};
  EXPECT_EQ(xml2dict(dict2xml(round)), round);

  EXPECT_THROW(dict2xml(ordered_json{{"bad name", "x"}}), std::invalid_argument);
  EXPECT_THROW(dict2xml(ordered_json{{"<x>", "x"}}), std::invalid_argument);
  // An empty object offers no element to return, so it is refused like an invalid tag name.
  EXPECT_THROW(dict2xml(ordered_json::object()), std::invalid_argument);
  // A bare scalar in an array has no key to serve as its tag.
  EXPECT_THROW(dict2xml(ordered_json{{"r", ordered_json::array({1})}}), std::invalid_argument);
  EXPECT_EQ(dict2xml(nlohmann::json{{"k", "v"}}), "<k>v</k>");
}

// ---------------------------------------------------------------------------
// Chunks
// ---------------------------------------------------------------------------

TEST(DataChunks, EdgeCases) {
  using V = std::vector<int>;
  using VV = std::vector<V>;
  // The first occurrence of a value decides its place, and the result is not sorted.
  EXPECT_EQ(remove_duplicates(V{3, 1, 3, 2, 1}), (V{3, 1, 2}));
  EXPECT_EQ(remove_duplicates(V{}), V{});

  EXPECT_EQ(split_list_to_chunks(V{1, 2, 3, 4, 5}, 2), (VV{{1, 2}, {3, 4}, {5}}));
  EXPECT_EQ(split_list_to_chunks(V{1, 2}, 5), (VV{{1, 2}}));
  EXPECT_EQ(split_list_to_chunks(V{}, 3), VV{});
  // A chunk size of zero throws, whereas asking for zero sub lists in the table below gives an
  // empty result.
  EXPECT_THROW(split_list_to_chunks(V{1}, 0), std::invalid_argument);

  struct Case {
    int items;
    std::size_t n;
    std::vector<std::size_t> lengths;
  };
  // Here n is the number of lists, not their size. Ten items in 3 lists give 10 / 3 = 3 each, and
  // the one left over goes to the front: 4, 3, 3. With fewer items than lists the last ones stay
  // empty instead of being dropped.
  for (const auto& c : std::vector<Case>{{10, 3, {4, 3, 3}}, {2, 3, {1, 1, 0}}, {0, 2, {0, 0}}, {6, 3, {2, 2, 2}}, {5, 0, {}}}) {
    V list(c.items);
    for (int i = 0; i < c.items; ++i) list[i] = i;
    auto parts = split_list_in_sub_lists(list, c.n);
    std::vector<std::size_t> lengths;
    V joined;
    for (auto& p : parts) {
      lengths.push_back(p.size());
      joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(lengths, c.lengths) << c.items << " in " << c.n;
    // Zero lists cannot hold the five items, so the comparison is skipped for that case.
    if (c.n) EXPECT_EQ(joined, list);  // consecutive, nothing lost
  }

  int next_value = 0;
  VV chunks;
  // The source is called until it returns nullopt. Values 0 to 6 fill two chunks of three, and the
  // remaining 6 is delivered as a short chunk after the source ends.
  split_generator_to_chunks<int>([&]() -> std::optional<int> { return next_value < 7 ? std::optional(next_value++) : std::nullopt; },
                                 3, [&](V&& chunk) { chunks.push_back(std::move(chunk)); });
  EXPECT_EQ(chunks, (VV{{0, 1, 2}, {3, 4, 5}, {6}}));
  chunks.clear();
  split_generator_to_chunks<int>([]() -> std::optional<int> { return std::nullopt; }, 3,
                                 [&](V&& chunk) { chunks.push_back(std::move(chunk)); });
  // An empty source leads to no call of the consumer, not to a call with an empty chunk.
  EXPECT_TRUE(chunks.empty());

  // The grouping accepts this local struct, so a row type needs no base class for it.
  struct Row {
    std::string directory_path;
    int id;
  };
  // Groups follow the first appearance of their folder, so "b" comes before "a", and rows 1 and 3
  // share a group although row 2 stands between them.
  auto groups = group_files_by_directory_path(std::vector<Row>{{"b", 1}, {"a", 2}, {"b", 3}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].first, "b");
  EXPECT_EQ(groups[0].second.size(), 2u);
  EXPECT_EQ(groups[1].first, "a");
}

// ---------------------------------------------------------------------------
// Transfer statistics
// ---------------------------------------------------------------------------

TEST(DataTransferStats, LineText) {
  // With zero bytes the text stops after the seconds, including the trailing space; total and
  // speed are left out.
  EXPECT_EQ(format_transfer_stats("k1", "Uploading", 1.5, 0, false), "stats:k1:Uploading for 1.50 seconds; ");
  // One MB is 1048576 bytes here, so three of them in 2 seconds give 1.50 MB/sec.
  EXPECT_EQ(format_transfer_stats("k1", "Downloading", 2, 3 * 1048576, false),
            "stats:k1:Downloading for 2.00 seconds;  processed total 3.00 MB; speed 1.50 MB/sec.");
  // The last argument adds the green terminal codes, around the action and the number of seconds.
  EXPECT_EQ(format_transfer_stats("k", "Uploading", 1, 0, true),
            "stats:k:\x1b[32mUploading\x1b[0m for \x1b[32m1.00\x1b[0m seconds; ");
  // Zero seconds would make the speed a division by zero, and neither of its usual printed results
  // may reach the log.
  std::string zero = format_transfer_stats("k", "Uploading", 0, 1048576, false);
  EXPECT_EQ(zero.find("inf"), std::string::npos);
  EXPECT_EQ(zero.find("nan"), std::string::npos);
}

// TransferProfile writes its line when the scope ends. The exception unwinds the scope before
// EXPECT_THROW catches it, so the line for key1 must exist although the body failed.
TEST(DataTransferStats, ScopeLogsAlsoWhenTheBodyThrows) {
  auto sink = std::make_shared<DataCaptureSink>();
  tsg::logging::add_sink(sink, "app");
  EXPECT_THROW(
      {
        TransferProfile scope("key1", 0, "Uploading", nullptr, true, false);
        throw std::runtime_error("failed upload");
      },
      std::runtime_error);
  { TransferProfile off("key2", 0, "Uploading", nullptr, false, false); }
  // The function form hands the result of its callback through, here 42.
  int value = transfer_profile("key3", 1048576, [] { return 42; });
  // The sink is detached before the checks, because a failing ASSERT would leave the test with it
  // still attached.
  tsg::logging::remove_sink(sink);
  EXPECT_EQ(value, 42);
  auto messages = sink->messages();
  // Two lines, not three: the scope for key2 was made with its fifth argument false and logs
  // nothing.
  ASSERT_EQ(messages.size(), 2u);
  // The elapsed time is real and varies, so the digits are matched by pattern.
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(stats:key1:Uploading for \d+\.\d\d seconds; )")));
  EXPECT_TRUE(messages[1].starts_with("stats:key3:"));
  EXPECT_NE(messages[1].find(" processed total 1.00 MB; speed "), std::string::npos);
}

// ---------------------------------------------------------------------------
// Auto-upload purge
// ---------------------------------------------------------------------------

TEST(DataUploadPurge, RowsAtTheRetryLimitAreRemoved) {
  std::string folder = (std::filesystem::temp_directory_path() / "data_test_purge_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer, and folder holds
  // the real name afterwards.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  {
    tsg::Database h("main.db");
    tsg::init_database(h, folder + "/main.db", {.models = tsg::get_all_models(&h)});
    // The three values surround the limit: rows with 10 and 11 retries go, the row with 9 stays.
    for (int64_t retries : {9, 10, 11}) {
      tsg::FileUploadModel row;
      row.directory_path = "dir";
      row.filename = fmt::format("f{}.mov", retries);
      row.retry_num = retries;
      h.atomic_save(row);
    }
    auto sink = std::make_shared<DataCaptureSink>();
    tsg::logging::add_sink(sink, "app");
    int removed = remove_crashing_file_uploads("/mnt/st", h);
    tsg::logging::remove_sink(sink);
    EXPECT_EQ(removed, 2);
    auto left = h.select<tsg::FileUploadModel>("");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].retry_num, 9);
    // One line is logged for each removed row, with the path built from the storage root, the
    // row's folder and its file name.
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{"Max number of retries reached \"/mnt/st/dir/f10.mov\", removed from file upload",
                                        "Max number of retries reached \"/mnt/st/dir/f11.mov\", removed from file upload"}));
    // A second run finds nothing at the limit and reports zero, so repeating the purge does no
    // harm to the remaining row.
    EXPECT_EQ(remove_crashing_file_uploads("/mnt/st", h), 0);
    h.close();
  }
  std::filesystem::remove_all(folder);
}
