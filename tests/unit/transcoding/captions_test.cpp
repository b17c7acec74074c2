// The caption converter and the format recognition, checked against the
// real ffmpeg and the real MediaInfo: SubRip and SCC files written here are
// converted, and their cue texts and start times must match what ffmpeg
// reads from the same files; MediaInfo's answers on WebVTT, SubRip, EBU STL
// and SCC files give their subtitle formats.
#include "transcoding/subtitles/captions.h"
#include "transcoding/subtitles/subtitle_utils.h"
#include "transcoding/subtitles/subtitles.h"

#include "media/media_info.h"
#include "test_support.h"
#include "transcoding/stl_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>

using namespace tsg;
using namespace tsg::transcoding;
using tsg::captions::CaptionError;



namespace tsg::captions_test {
namespace {

// Compares the caption converters with ffmpeg on the same input. Small builders assemble SCC words
// and files, captions_temp writes the bytes to disk, and expect_same_as_ffmpeg converts each file
// both ways, parses the two WebVTT texts with cues_of and compares texts and start times. Other
// tests call the readers directly to pin exact texts, drop-frame times and rejected input. The
// last test feeds real and hand-made media information to the subtitle format recognition.
struct Seen {
  double start;
  std::string text;
};

// (start, text) of each cue of a WebVTT document.
std::vector<Seen> cues_of(const std::string& vtt) {
  // The hours are optional, since WebVTT may leave them out; the milliseconds must have three
  // digits. The end time and any cue settings are matched but not kept.
  static const std::regex timing(R"(^(?:(\d+):)?(\d{2}):(\d{2})\.(\d{3}) --> .*$)");
  std::vector<Seen> out;
  auto lines = testing::lines_of(vtt);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, timing)) continue;
    // For "01:02.040" the hours group is unmatched and counts as 0, giving 60 + 2 + 0.04 = 62.04
    // seconds.
    double start = (m[1].matched ? std::stoi(m[1].str()) * 3600 : 0) + std::stoi(m[2].str()) * 60 +
                   std::stoi(m[3].str()) + std::stoi(m[4].str()) / 1000.0;
    std::string text;
    // The cue's text runs to the next blank line or the end of the document, with its lines joined
    // by line breaks.
    for (size_t k = i + 1; k < lines.size() && !lines[k].empty(); ++k) text += (text.empty() ? "" : "\n") + lines[k];
    out.push_back({start, text});
  }
  return out;
}

// Errors are discarded, and a failed start gives an empty text, which shows up as a wrong cue
// count in the caller. The path stands in single quotes, so it must not contain one.
std::string ffmpeg_webvtt(const std::string& path) {
  const std::string cmd = "ffmpeg -nostdin -v error -i '" + path + "' -f webvtt - 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Files go to one folder of this process, removed when the tests end.
std::string captions_temp(const std::string& name, const std::string& bytes) {
  // A function-local static: the folder is made on the first call, shared by later ones and
  // removed at process exit. The error_code form keeps the destructor from throwing.
  static const struct Folder {
    std::filesystem::path path = testing::fresh_dir("captions", "files");
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder;
  auto path = folder.path / name;
  // The temporary stream is closed at the end of this statement, so the bytes are on disk before a
  // converter or ffmpeg opens the path. An existing file of that name is overwritten.
  std::ofstream(path, std::ios::binary) << bytes;
  return path.string();
}

// SCC words of text and commands, with odd parity.
uint8_t parity(uint8_t b) { return __builtin_popcount(b) % 2 == 0 ? static_cast<uint8_t>(b | 0x80) : b; }
// word(0x14, 0x20) gives "9420": 0x14 has two bits set, so parity adds 0x80, while 0x20 has one
// and stays as it is.
std::string word(uint8_t a, uint8_t b) { return fmt::format("{:02x}{:02x}", parity(a), parity(b)); }
// Two characters go into each word, and an odd last one is paired with 0, which parity turns into
// 80. "Hello" becomes "c8e5 ecec ef80".
std::string text_words(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    out += (out.empty() ? "" : " ") + word(s[i], i + 1 < s.size() ? s[i + 1] : 0);
  }
  return out;
}
// Caption commands are sent twice in a row, and a decoder acts on the pair once.
std::string command(uint8_t a, uint8_t b) { return word(a, b) + " " + word(a, b); }
const std::string RCL = command(0x14, 0x20), EOC = command(0x14, 0x2F), EDM = command(0x14, 0x2C),
                  ENM = command(0x14, 0x2E), CR = command(0x14, 0x2D), RU2 = command(0x14, 0x25),
                  RDC = command(0x14, 0x29);
// These come out as 9440, 94e0 and 94f4, each doubled. The tests put one before the text to choose
// where it is placed.
const std::string ROW14 = command(0x14, 0x40), ROW15 = command(0x14, 0x60), ROW15_INDENT8 = command(0x14, 0x74);

// Each entry becomes a blank line, then the time code, a tab and the words, under the fixed header
// line.
std::string scc(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string out = "Scenarist_SCC V1.0\n";
  for (const auto& [tc, words] : lines) out += "\n" + tc + "\t" + words + "\n";
  return out;
}

// The converter is chosen by ".scc" in the name; any other name is read as SubRip. The expected
// count is given by the caller, because two converters that both lose a cue would still agree. The
// ASSERTs on the counts also protect the indexing below, but they leave only this helper, not the
// calling test.
void expect_same_as_ffmpeg(const std::string& name, const std::string& bytes, double tolerance, size_t count) {
  const std::string path = captions_temp(name, bytes);
  const std::string ours = name.find(".scc") != std::string::npos ? convert_scc(path).data : convert_subrip(path).data;
  auto mine = cues_of(ours);
  auto theirs = cues_of(ffmpeg_webvtt(path));
  ASSERT_EQ(mine.size(), count) << ours;
  ASSERT_EQ(theirs.size(), mine.size()) << ours << "\n-- ffmpeg --\n" << ffmpeg_webvtt(path);
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].text, theirs[i].text) << name << " cue " << i;
    EXPECT_NEAR(mine[i].start, theirs[i].start, tolerance) << name << " cue " << i;
  }
}

// Windows line ends, a cue of two lines and UTF-8 accents, with no blank line after the last cue.
const std::string SUBRIP =
    "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello there\r\n\r\n"
    "2\r\n00:00:03,250 --> 00:00:05,000\r\nTwo lines\r\nof text\r\n\r\n"
    "3\r\n00:01:02,040 --> 00:01:04,000\r\nCaf\xC3\xA9 cr\xC3\xA8me\r\n";

// Half a millisecond of tolerance means that the millisecond start times must be equal. The exact
// text at the end also fixes the output form: hours are left out when zero, so 00:01:02,040 is
// written as 01:02.040.
TEST(CaptionConverter, SubRipMatchesFfmpegWithAndWithoutBom) {
  expect_same_as_ffmpeg("plain.srt", SUBRIP, 0.0005, 3);
  expect_same_as_ffmpeg("bom.srt", "\xEF\xBB\xBF" + SUBRIP, 0.0005, 3);
  const std::string path = captions_temp("bom.srt", "\xEF\xBB\xBF" + SUBRIP);
  const std::string plain = captions_temp("plain.srt", SUBRIP);
  EXPECT_EQ(convert_subrip(path).data, convert_subrip(plain).data);
  EXPECT_EQ(convert_subrip(plain).data,
            "WEBVTT\n\n00:01.000 --> 00:02.500\nHello there\n\n00:03.250 --> 00:05.000\nTwo lines\nof text\n\n"
            "01:02.040 --> 01:04.000\nCaf\xC3\xA9 cr\xC3\xA8me\n\n");
}

TEST(CaptionConverter, SubRipTagsAndEscapes) {
  // Checks several lenient readings at once. The coordinates after the end time and the font tag
  // are dropped, the italic tag stays, and a bare "&" or "<" is escaped. ".5" means 500 ms, so cue
  // two starts at 3600.5. A line after a blank one that begins no new cue joins the cue before it,
  // without the blank line.
  auto cues = captions::read_subrip(
      "1\n00:00:01,000 --> 00:00:02,000 X1:10 X2:20\n<i>It</i> is <font color=\"red\">a</font> & b < c\n\n"
      "2\n01:00:00.5 --> 01:00:01.25\n<B>Bold</B>\n\nstray line\n");
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "<i>It</i> is a &amp; b &lt; c");
  EXPECT_DOUBLE_EQ(cues[1].start, 3600.5);
  EXPECT_DOUBLE_EQ(cues[1].end, 3601.25);
  EXPECT_EQ(cues[1].text, "<b>Bold</b>\nstray line");
}

TEST(CaptionConverter, SccPopOnRollUpAndExtendedCharactersMatchFfmpeg) {
  // One frame at 29.97 frames per second: the time codes are frame counts.
  const double frame = 1001.0 / 30000.0 + 0.001;
  expect_same_as_ffmpeg("popon.scc",
                        scc({{"00:00:01:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("Hello") + " " +
                                                 ROW15 + " " + text_words("world") + " " + EOC},
                             {"00:00:03:15", RCL + " " + ENM + " " + ROW15_INDENT8 + " " +
                                                 text_words("Second caption") + " " + EOC},
                             {"00:00:05;20", EDM}}),
                        frame, 2);
  // The same with a byte-order mark.
  expect_same_as_ffmpeg("bom.scc",
                        "\xEF\xBB\xBF" + scc({{"00:00:01:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("Hello") +
                                                               " " + EOC},
                                              {"00:00:02:10", EDM}}),
                        frame, 1);
  // Each of the three roll-up lines starts a cue of its own; the closing erase ends the last one
  // and starts none.
  expect_same_as_ffmpeg("rollup.scc",
                        scc({{"00:00:01:00", RU2 + " " + CR + " " + ROW15 + " " + text_words("Line one")},
                             {"00:00:02:00", RU2 + " " + CR + " " + ROW15 + " " + text_words("Line two")},
                             {"00:00:03:00", RU2 + " " + CR + " " + ROW15 + " " + text_words("Line three")},
                             {"00:00:05:00", EDM}}),
                        frame, 3);
  // "Caf" + "e", then the extended E acute that replaces it; a special
  // character (a note) after a space.
  expect_same_as_ffmpeg("extended.scc",
                        scc({{"00:00:01:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("Cafe") + " " +
                                                 command(0x12, 0x21) + " " + text_words(" ") + " " +
                                                 command(0x11, 0x37) + " " + text_words("x") + " " + EOC},
                             {"00:00:03;00", EDM}}),
                        frame, 1);
  // No erase at the end: the last caption is kept.
  expect_same_as_ffmpeg("noend.scc",
                        scc({{"00:00:01:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("First") + " " + EOC},
                             {"00:00:03:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("Last one") + " " + EOC}}),
                        frame, 2);
  // Agreement with ffmpeg does not name the letter, so the reader's text is pinned here: the
  // extended character replaces the "e" before it and does not follow it.
  auto cues = captions::read_scc(scc({{"00:00:01:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("Cafe") + " " +
                                                          command(0x12, 0x21) + " " + EOC},
                                      {"00:00:03;00", EDM}}));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].text, "Caf\xC3\x89");
}

// Paint-on text is shown as it arrives, without a command that flips it on. The second line
// therefore begins a new cue that holds both rows.
TEST(CaptionConverter, SccPaintOnAndDropFrameTimeCodes) {
  auto cues = captions::read_scc(scc({{"00:00:01:00", RDC + " " + ROW14 + " " + text_words("Paint on")},
                                      {"00:00:02:00", ROW15 + " " + text_words("More")},
                                      {"00:00:04:00", EDM}}));
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[0].text, "Paint on");
  EXPECT_EQ(cues[1].text, "Paint on\nMore");
  // Four seconds of time code are 120 frames at 30 per counted second, but each lasts 1001/30000
  // s, so the real end is 4.004 s.
  EXPECT_NEAR(cues[1].end, 120 * 1001.0 / 30000, 1e-9);
  // Drop-frame: 00:01:00;02 is frame 1800 (frames 0 and 1 of the minute are
  // skipped); 00:10:00;00 is frame 17982.
  cues = captions::read_scc(scc({{"00:01:00;02", RCL + " " + ROW15 + " " + text_words("x") + " " + EOC},
                                 {"00:10:00;00", EDM}}));
  ASSERT_EQ(cues.size(), 1u);
  // That is 60.06 s for the start and 599.9994 s for the end: with the skipped numbers, ten
  // minutes of time code stay close to ten real minutes.
  EXPECT_NEAR(cues[0].start, 1800 * 1001.0 / 30000, 1e-9);
  EXPECT_NEAR(cues[0].end, 17982 * 1001.0 / 30000, 1e-9);
}

TEST(CaptionConverter, MalformedSccAndSubRip) {
  // The same builder's well-formed file must be accepted first, so that the rejections below can
  // be put down to the one defect in each case.
  const std::string good = scc({{"00:00:01:00", RCL + " " + text_words("Hi") + " " + EOC}, {"00:00:02:00", EDM}});
  EXPECT_NO_THROW(captions::read_scc(good));
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no header", good.substr(good.find('\n') + 1)},
      {"bad time code", scc({{"00:00:1:00", RCL}})},
      {"frames past 29", scc({{"00:00:01:30", RCL}})},
      {"word of three digits", scc({{"00:00:01:00", "942 942c"}})},
      {"word not hex", scc({{"00:00:01:00", "94zz"}})},
      {"not UTF-8", good + "\xFF\xFE"},
  };
  for (const auto& c : cases) EXPECT_THROW(captions::read_scc(c.text), CaptionError) << c.what;
  // A lone E9 byte is Latin-1 and not valid UTF-8. It must be refused by the reader and also
  // through the file converters, WebVTT included.
  EXPECT_THROW(captions::read_subrip("1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9\n"), CaptionError);
  const std::string path = captions_temp("latin1.srt", "1\n00:00:01,000 --> 00:00:02,000\nCaf\xE9\n");
  EXPECT_THROW(convert_subrip(path), CaptionError);
  const std::string vtt = captions_temp("latin1.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nCaf\xE9\n");
  EXPECT_THROW(convert_webvtt(vtt), CaptionError);
}

TEST(SubtitleFormat, RealMediaInfoAnswers) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> format;
  } cases[] = {
      {"a.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n\n00:03.000 --> 00:04.000\nWorld\n", "WebVTT"},
      {"a.srt", SUBRIP, "SubRip"},
      {"a.stl", stl_testing::stl_file(stl_testing::Gsi{}, {{{10, 0, 1, 0}, {10, 0, 2, 0}, "Hello", 255, 0, 0}}),
       "EBU-STL"},
      {"a.scc", scc({{"00:00:01:00", RCL + " " + ENM + " " + ROW14 + " " + text_words("Hello") + " " + EOC},
                     {"00:00:03:00", EDM}}),
       "SCC"},
      {"a.txt", "just text\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = utils::get_mediainfo(captions_temp(c.name, c.bytes));
    // The result is dereferenced in the next line, so a missing one must end the test here.
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(get_subtitle_format(*info), c.format) << c.name << " " << info->to_json().dump();
  }
  // Builds media information from hand-written tracks, for combinations that the files above do
  // not produce.
  auto from = [](const nlohmann::json& tracks) { return utils::MediaInfoCustom::from_json({{"tracks", tracks}}); };
  EXPECT_EQ(get_subtitle_format(from({{{"track_type", "General"}, {"format", "SCC"}}})), "SCC");
  // An EIA-608 text track does not contradict the SCC container, so the container's format wins.
  EXPECT_EQ(get_subtitle_format(from({{{"track_type", "General"}, {"format", "SCC"}},
                                      {{"track_type", "Text"}, {"format", "EIA-608"}}})),
            "SCC");
  // Two different subtitle formats in one file are ambiguous and give no answer, unlike the pair
  // above.
  EXPECT_EQ(get_subtitle_format(from({{{"track_type", "General"}, {"format", "WebVTT"}},
                                      {{"track_type", "Text"}, {"format", "SubRip"}}})),
            std::nullopt);
  // N19 on the General track alone is not enough to recognise a format, and an empty track list
  // gives none either.
  EXPECT_EQ(get_subtitle_format(from({{{"track_type", "General"}, {"format", "N19"}}})), std::nullopt);
  EXPECT_EQ(get_subtitle_format(from(nlohmann::json::array())), std::nullopt);
}

}  // namespace

}  // namespace tsg::captions_test
