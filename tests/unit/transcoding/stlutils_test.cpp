// The EBU STL reader: tables of the ISO 6937 decoder, of the text-field
// formatting and of cue times, and STL files written here to the published
// layout (a 1024-byte GSI block, 128-byte TTI blocks).
#include "transcoding/subtitles/stlutils.h"
#include "transcoding/subtitles/subtitle_utils.h"
#include "transcoding/subtitles/subtitles.h"

#include "test_support.h"
#include "transcoding/stl_builder.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace tsg;
using namespace tsg::transcoding;
using tsg::stlutils::Iso6937;
using tsg::stlutils::STL;
using tsg::stlutils::StlError;

namespace tsg::stl_test {
namespace {

// Files go to one folder of this process, removed when the tests end.
std::string stl_temp(const std::string& name, const std::string& bytes) {
  // Being a function-local static, the folder is made by the first call and shared by later ones;
  // its destructor runs at normal process exit.
  static const struct Folder {
    std::filesystem::path path = testing::fresh_dir("stl", "files");
    ~Folder() {
      // The error_code overload reports a failed removal through ec. The other overload would
      // throw from a destructor, which ends the process.
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder;
  auto path = folder.path / name;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned. Opening it again under the same name truncates the old
  // content.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

}  // namespace

using namespace tsg::stl_testing;

namespace {

// Hours appear only from 3600 seconds on and do not wrap at a day: 90061.5 is 25 hours, 1 minute
// and 1.5 seconds. The difference 36005.04 - 36000 is not exactly 5.04 in binary floating point,
// yet must still print as .040.
TEST(FormatVttTime, Table) {
  struct Case {
    double t;
    const char* text;
  } cases[] = {{0, "00:00.000"},          {65.25, "01:05.250"},         {5.04, "00:05.040"},
               {59.999, "00:59.999"},     {3599.999, "59:59.999"},      {3600, "01:00:00.000"},
               {3725.5, "01:02:05.500"},  {90061.5, "25:01:01.500"},    {36005.04 - 36000, "00:05.040"},
               {0.0004, "00:00.000"}};
  for (const auto& c : cases) EXPECT_EQ(format_vtt_time(c.t), c.text) << c.t;
}

// In this encoding an accent byte comes before its letter, so 0xC2 then "e" gives one composed
// character. The literals are split because a hex escape would otherwise swallow a following
// letter or digit that is itself a hex digit, such as the "e" of "cafe".
TEST(Iso6937, DecodeTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello, world!", "Hello, world!"},
      {"caf\xC2" "e", "caf\xC3\xA9"},                 // acute
      {"\xC8u\xC8O", "\xC3\xBC\xC3\x96"},              // diaeresis
      {"\xC1" "a\xC3o\xC4n", "\xC3\xA0\xC3\xB4\xC3\xB1"},  // grave, circumflex, tilde
      {"\xCFs\xCFZ", "\xC5\xA1\xC5\xBD"},              // caron
      {"\xCB" "c\xCA" "A\xCDo\xCE" "a", "\xC3\xA7\xC3\x85\xC5\x91\xC4\x85"},  // cedilla, ring, double acute, ogonek
      {"\xC5" "a\xC6g\xC7z", "\xC4\x81\xC4\x9F\xC5\xBC"},  // macron, breve, dot above
      {"\xC2" "1x", "x"},                               // no composed character: both dropped
      {"a\xC2", "a"},                                   // a mark at the end
      {"\xA4\xA6x\x01\x7F", "x"},                       // unassigned and control bytes
      {"\xA9quote\xB9", "\xE2\x80\x98quote\xE2\x80\x99"},
      {"\xA3\xA5\xB0\xBD", "\xC2\xA3\xC2\xA5\xC2\xB0\xC2\xBD"},  // positions equal to ISO 8859-1
      {"\xB4\xB8\xD5\xE8\xF8\xEA\xFB", "\xC3\x97\xC3\xB7\xE2\x99\xAA\xC5\x81\xC5\x82\xC5\x92\xC3\x9F"},
      {"one\x8Atwo\ntwo", "one\ntwo\ntwo"},
  };
  for (const auto& c : cases) {
    // The consumed count must cover the whole input even where bytes are dropped, so a mark at the
    // very end is not held back for a later call.
    auto [text, consumed] = Iso6937::decode(c.in);
    EXPECT_EQ(text, c.out) << c.in;
    EXPECT_EQ(consumed, c.in.size());
  }
  // The lookup accepts different case and punctuation and refuses the name of another encoding.
  // The codec only decodes: encode throws even for plain ASCII.
  EXPECT_TRUE(Iso6937::search("iso6937"));
  EXPECT_TRUE(Iso6937::search("ISO_6937-2"));
  EXPECT_FALSE(Iso6937::search("latin-1"));
  EXPECT_THROW(Iso6937::encode("x"), StlError);
}

// Closing a tag that is not the innermost writes its end tag and then opens the later tags again:
// 0x80 0x82 x 0x81 y gives <i><u>x</i><u>y</u>. White, 0x07, writes no font tag, a new colour ends
// the previous one, 0x8F ends the field, and tags still open at the end are closed. Bytes such as
// 0xE9 pass through undecoded at this stage.
TEST(StlParseFormatting, TableWithRichText) {
  struct Case {
    std::string in;
    bool tags;
    std::string out;
  } cases[] = {
      // Italic on, colour red, italic off, text, end of field.
      {"\x80\x01\x81Text\x8F" "after", true, "<i><font color=\"#ff0000\"></i><font color=\"#ff0000\">Text</font>"},
      {"\x80\x01\x81Text\x8F", false, "  Text"},
      {"One\x8A\x8ATwo", true, "One\nTwo"},
      // Every run of line breaks gives one, also the second run of a field.
      {"One\x8A\x8ATwo\x8A\x8AThree", true, "One\nTwo\nThree"},
      {"One\x8A\x0D\x0B\x8ATwo", true, "One\nTwo"},
      {"\x0E" "bold\x0C plain", true, "<b>bold</b> plain"},
      {"\x82open", true, "<u>open</u>"},
      {"\x80\x82x\x81y", true, "<i><u>x</i><u>y</u>"},
      {"\x07white\x17same", true, "whitesame"},
      {"\x02green\x06" "cyan", true,
       "<font color=\"#00ff00\">green</font><font color=\"#00ffff\">cyan</font>"},
      {"a\x1F\x84\x9F" "b\xE9", true, "ab\xE9"},
      {"\x0C\x81\x83x", true, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(STL::_parse_formatting(c.in, c.tags), c.out) << c.in;

  // Opening a tag that is already open writes nothing, and neither does closing one that is not
  // open. to_bytes adds the missing end tags to what it returns, while output itself keeps the
  // unclosed text.
  stlutils::RichText rich(true);
  rich.open_tag("i");
  rich.open_tag("i");
  rich.write('a');
  EXPECT_EQ(rich.to_bytes(), "<i>a</i>");
  rich.close_tag("b");
  EXPECT_EQ(rich.output, "<i>a");
}

TEST(StlFile, CuesOfAFileInThePublishedLayout) {
  std::vector<Tti> blocks;
  // Starts before the TCP of 10:00:00:00, so no cue comes from this block.
  blocks.push_back({{9, 59, 59, 0}, {10, 0, 1, 0}, "Before the programme", 255, 0, 0});
  // A block with cf 1 is a comment and is left out of the cues.
  blocks.push_back({{10, 0, 2, 0}, {10, 0, 3, 0}, "A comment", 255, 1, 1});
  // Times are relative to TCP and frames count at 25 per second: the end 10:00:07:12 becomes 7 +
  // 12/25 = 7.480. Outer spaces are trimmed and the double line break becomes one.
  blocks.push_back({{10, 0, 5, 0}, {10, 0, 7, 12}, "  Hello\x8A\x8A" "world  ", 255, 0, 2});
  // The ebn of 0 says that more text follows, and the next block with the same sn and ebn 255
  // completes the cue. The cue keeps the times of this first block, 10 to 12 seconds, and each
  // part is trimmed before joining, hence "First partand second".
  blocks.push_back({{10, 0, 10, 0}, {10, 0, 12, 0}, "First part ", 0, 0, 3});
  blocks.push_back({{10, 0, 11, 0}, {10, 0, 13, 0}, " and second", 255, 0, 3});
  blocks.push_back({{11, 2, 5, 12}, {11, 2, 8, 0}, "\x80Late\x81 caf\xC2" "e", 255, 0, 4});
  // Holds line breaks only, so its text is empty and no cue is made.
  blocks.push_back({{10, 0, 20, 0}, {10, 0, 21, 0}, "\x8A\x8A", 255, 0, 5});
  Gsi g;
  // TNB may be padded with blanks. It counts TTI blocks and not cues, so seven blocks here give
  // three cues.
  g.tnb = "    7";
  const std::string path = stl_temp("cues.stl", stl_file(g, blocks));
  auto converted = convert_stl(path);
  EXPECT_EQ(converted.data,
            "WEBVTT\n"
            "\n00:05.000 --> 00:07.480\nHello\nworld\n"
            "\n00:10.000 --> 00:12.000\nFirst partand second\n"
            "\n01:02:05.480 --> 01:02:08.000\n<i>Late</i> caf\xC3\xA9\n");
  EXPECT_EQ(converted.name, "Subtitle UNKNOWN");
  EXPECT_EQ(converted.language, "UNKNOWN");
  EXPECT_FALSE(converted.closed_captions);

  // Read directly, the file yields plain text: the third cue has no italic tags, while convert_stl
  // above writes them.
  STL stl(stl_file(g, blocks));
  EXPECT_EQ(stl.fps, 25);
  EXPECT_EQ(stl.codePage, "iso6937");
  EXPECT_EQ(stl.number_of_tti, 7);
  EXPECT_DOUBLE_EQ(stl.start_time, 36000);
  EXPECT_EQ(stl.gsi.at("CPN"), "850");
  EXPECT_EQ(stl.gsi.at("OPT").substr(0, 15), "Programme title");
  std::vector<std::string> texts;
  for (const auto& subtitle : stl) texts.push_back(subtitle.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello\nworld", "First partand second", "Late caf\xC3\xA9"}));
  EXPECT_TRUE(stl.subtitles().empty());  // read to the end
}

TEST(StlFile, StartOfProgrammeFrameRatesAndCodeTables) {
  // TCS other than "1": times are taken as they stand.
  Gsi g;
  g.tcs = "0";
  g.dfc = "STL30.01";
  // At 30 frames per second, frame 15 of second 1 is 1 + 15/30 = 1.5.
  STL plain(stl_file(g, {{{0, 0, 1, 15}, {0, 0, 2, 0}, "Half", 255, 0, 0}}));
  auto s = plain.subtitles();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_DOUBLE_EQ(s[0].start, 1.5);
  EXPECT_DOUBLE_EQ(plain.start_time, 0);

  g = Gsi{};
  // A TCP made up of underscores counts as no start time, so the programme starts at 0 although
  // TCS is "1". Frame 12 at 24 per second is again half a second.
  g.tcp = "________";
  g.dfc = "STL24.01";
  STL underscores(stl_file(g, {{{0, 0, 1, 12}, {0, 0, 2, 0}, "x", 255, 0, 0}}));
  EXPECT_DOUBLE_EQ(underscores.start_time, 0);
  EXPECT_DOUBLE_EQ(underscores.subtitles()[0].start, 1.5);

  g = Gsi{};
  g.tcp = "10000012";
  // The frames of TCP count too: 10:00:00:12 is 36000 + 12/25. The file has no TTI block although
  // TNB says one, and the constructor still accepts it.
  EXPECT_DOUBLE_EQ(STL(stl_file(g, {})).start_time, 36000.48);

  // CCT "01": ISO 8859-5 (Cyrillic).
  g = Gsi{};
  g.cct = "01";
  const std::string path =
      stl_temp("cyrillic.stl", stl_file(g, {{{10, 0, 1, 0}, {10, 0, 2, 0}, "\xBF\xE0\xD8\xD2\xD5\xE2", 255, 0, 0}}));
  EXPECT_EQ(convert_stl(path).data,
            "WEBVTT\n\n00:01.000 --> 00:02.000\n\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\n");
  // CCT "03": ISO 8859-7 (Greek).
  g.cct = "03";
  STL greek(stl_file(g, {{{10, 0, 1, 0}, {10, 0, 2, 0}, "\xE1\xE2", 255, 0, 0}}));
  EXPECT_EQ(greek.subtitles()[0].text, "\xCE\xB1\xCE\xB2");
}

TEST(StlFile, MalformedFilesCannotBeRead) {
  const Tti one{{10, 0, 1, 0}, {10, 0, 2, 0}, "x", 255, 0, 0};
  // Each file made here holds one well-formed block, so the changed GSI field is the only thing
  // that can cause the refusal.
  auto with = [&](auto change) {
    Gsi g;
    change(g);
    return stl_file(g, {one});
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"shorter than its GSI", stl_file(Gsi{}, {}).substr(0, 1000)},
      {"DFC", with([](Gsi& g) { g.dfc = "STL23.01"; })},
      {"CCT", with([](Gsi& g) { g.cct = "05"; })},
      {"TNB", with([](Gsi& g) { g.tnb = "12a45"; })},
      {"blank TNB", with([](Gsi& g) { g.tnb = "     "; })},
      {"TCP", with([](Gsi& g) { g.tcp = "10:00:00"; })},
      {"TCP of digits and underscores", with([](Gsi& g) { g.tcp = "10__0000"; })},
      {"short last block", stl_file(Gsi{}, {one}) + tti_block(one).substr(0, 60)},
  };
  for (const auto& c : cases) {
    const std::string path = stl_temp("bad.stl", c.bytes);
    EXPECT_THROW(convert_stl(path), StlError) << c.what;
  }
  // ISO 8859-6 has no character at 0xA1.
  Gsi g;
  g.cct = "02";
  // A byte without a character raises StlError here, whereas the ISO 6937 decoder drops its
  // unassigned bytes silently.
  EXPECT_THROW(STL(stl_file(g, {{{10, 0, 1, 0}, {10, 0, 2, 0}, "\xA1", 255, 0, 0}})).subtitles(), StlError);
}

}  // namespace

}  // namespace tsg::stl_test
