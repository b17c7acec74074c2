// The metadata readers: REDline and EditReady through their stand-ins in
// tests/fakes, XMP, EXIF and IPTC of an ExifTool-tagged JPEG, ffprobe and
// ExifTool on ffmpeg-made media, the program probes, the outside-program
// runner, and the format updates against the cloud fake.
#include <gtest/gtest.h>

#include "cloud/catalogue_fixture.h"
#include "cloud_fake_fixture.h"
#include "db/models.h"
#include "test_support.h"
#include "media/media_info.h"
#include "media/metadata.h"
#include "media/metadata_readers.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"
#include "platform/program_probes.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CaptureSink;

// Goes up two levels from the cloud fake's script: a path a/b/script gives a. The script must
// therefore stay exactly one folder below the fakes folder.
fs::path fakes_dir() { return testing::cloud_fake_script().parent_path().parent_path(); }

// Sets environment variables for the scope and restores them after.
class EnvScope {
 public:
  EnvScope() = default;
  // Restores in reverse order, so that a name set twice ends with its first saved value. If PATH
  // goes from A to B to C, the saved list is A, B; B is put back first and A last.
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // An empty optional means the variable did not exist, so it is removed and not set to an
      // empty text.
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the change.
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  // Holds one entry for each set call, in call order, with the value from just before that call.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The temporary stream is closed at the end of the statement, so a program started next sees the
// whole content.
void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// Runs a media-making tool; fails the test when it fails.
void make_media(const std::vector<std::string>& argv) {
  // The limit is 120 seconds. A failed assertion returns from this helper only, so the calling
  // test runs on with the failure recorded.
  auto result = utils::run_program(argv, 120);
  ASSERT_EQ(result.returncode, 0) << argv[0] << ": " << result.stderr_text;
}

// Gives each test its own folder, the paths of the fake programs and a log capture. Tests steer
// the fakes through environment variables, because the readers start them as ordinary programs.
class Readers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::fresh_dir("tsg_readers", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    redline_ = (fakes_dir() / "redline").string();
    editready_ = (fakes_dir() / "editready").string();
    sink_ = std::make_shared<CaptureSink>();
    logging::add_sink(sink_);
    // The level is saved before it is lowered to DEBUG, so that the tests can look for low-level
    // messages and TearDown can put the old level back.
    old_level_ = logging::get_level();
    logging::set_level(logging::Level::DEBUG);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    logging::set_level(old_level_);
    // Some tests shorten this global limit; without the reset the later tests would inherit half a
    // second.
    utils::METADATA_PROGRAM_TIMEOUT = 60;
    fs::remove_all(dir_);
  }
  // The content is plain text, so what a RED or EditReady test reads comes from the fake program's
  // output, not from the clip.
  fs::path clip(const std::string& name = "clip.R3D") {
    fs::path p = dir_ / name;
    write_file(p, "not really a RED clip");
    return p;
  }

  fs::path dir_;
  std::string redline_, editready_;
  std::shared_ptr<CaptureSink> sink_;
  logging::Level old_level_{};
  // Its variables last for the whole test and are restored when the fixture object is destroyed,
  // after TearDown. Tests that loop over cases use a local EnvScope instead, which ends with each
  // pass.
  EnvScope env_;
};

// ---------------------------------------------------------------- REDline

TEST_F(Readers, RedlineExitCodesDecideWhetherTheOutputCounts) {
  // Exit 0 counts even with a note on stderr. Exit 1 depends on stderr, where "cannot decode"
  // rejects the output, and exit 2 is rejected.
  struct Case {
    const char* exit_code;
    const char* stderr_text;
    bool has_metadata;
  } cases[] = {{"0", "", true}, {"0", "note", true}, {"1", "", true}, {"1", "cannot decode", false}, {"2", "", false}};
  fs::path file = clip();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("exit ") + c.exit_code + " stderr '" + c.stderr_text + "'");
    EnvScope env;
    env.set("FAKE_REDLINE_EXIT", c.exit_code);
    env.set("FAKE_REDLINE_STDERR", c.stderr_text);
    // Without clearing, a message from an earlier case could satisfy the log check of this one.
    sink_->clear();
    auto metadata = utils::red::read_metadata(file.string(), redline_);
    if (c.has_metadata) {
      EXPECT_EQ(metadata["Record FPS"], "25");
      EXPECT_EQ(metadata["File Name"], "clip.R3D");
    } else {
      EXPECT_TRUE(metadata.empty());
      EXPECT_TRUE(sink_->contains(fmt::format("redline result:returncode: {}, stderr: {}", c.exit_code,
                                              c.stderr_text)));
    }
  }
}

TEST_F(Readers, RedlineGetsItsArgumentsAndSkipsLinesWithoutTab) {
  fs::path args_log = dir_ / "args.txt";
  env_.set("FAKE_REDLINE_ARGS_LOG", args_log.string());
  // A line is split at its first tab and the key loses its colon, so "Note:\ta:\tb" gives the key
  // "Note" and the value "a:\tb". The line without a tab is logged and left out, and the blank
  // line adds no entry.
  env_.set("FAKE_REDLINE_METADATA", "Camera: no tab here\n\nRecord FPS:\t23.976\nNote:\ta:\tb\n");
  fs::path file = clip();
  auto metadata = utils::red::read_metadata(file.string(), redline_);
  EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"Record FPS", "23.976"}, {"Note", "a:\tb"}}));
  EXPECT_TRUE(sink_->contains("redline metadata parse error: Camera: no tab here"));
  // The fake logs one argument per line, so the comparison fixes the order as well as the content.
  EXPECT_EQ(testing::lines_of(testing::read_file(args_log)),
            (std::vector<std::string>{"-i", file.string(), "--printMeta", "1", "--useMeta"}));
}

TEST_F(Readers, RedlineTimeOutGivesNothing) {
  // Half a second against a sleep of 60 makes the time-out certain while the test stays quick.
  utils::METADATA_PROGRAM_TIMEOUT = 0.5;
  env_.set("FAKE_REDLINE_SLEEP", "60");
  auto metadata = utils::red::read_metadata(clip().string(), redline_);
  EXPECT_TRUE(metadata.empty());
  EXPECT_TRUE(sink_->contains("Timeout error during redline metadata extraction"));
}

TEST_F(Readers, RedlineProgramIsTheConfiguredOneOrRedlineOnThePath) {
  EXPECT_EQ(utils::get_redline_utility_path(redline_), redline_);
  // A configured path that does not exist gives no program.
  EXPECT_EQ(utils::get_redline_utility_path((dir_ / "missing-redline").string()), std::nullopt);
  // Leaves the fakes folder out of the search, so the lookup fails as long as the system folders
  // hold no redline.
  env_.set("PATH", "/usr/bin:/bin");
  EXPECT_EQ(utils::get_redline_utility_path(), std::nullopt);
  sink_->clear();
  EXPECT_TRUE(utils::red::read_metadata(clip().string()).empty());
  EXPECT_TRUE(sink_->contains(":No redline path found!"));
  // With the fakes folder in front, the result is the bare name and not the full path; starting it
  // relies on PATH still being the same.
  env_.set("PATH", fakes_dir().string() + ":/usr/bin:/bin");
  EXPECT_EQ(utils::get_redline_utility_path(), "redline");
  // A configured bare name is also looked up on PATH, unlike the path with folders above.
  EXPECT_EQ(utils::get_redline_utility_path("redline"), "redline");
}

TEST_F(Readers, RedClipBecomesOneRedComponent) {
  json format_metadata = {{"format", "R3D"}};
  json result = utils::extract_red_metadata(clip().string(), &format_metadata, redline_);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["format_metadata"], format_metadata);
  // The flags do not follow from the component list: has_audio is true although the single
  // component is of type VIDEO.
  EXPECT_EQ(result["has_video"], true);
  EXPECT_EQ(result["has_audio"], true);
  EXPECT_EQ(result["has_image"], false);
  ASSERT_EQ(result["components"].size(), 1u);
  const json& red = result["components"][0];
  EXPECT_EQ(red["name"], "RED");
  EXPECT_EQ(red["type"], "VIDEO");
  // Milliseconds as text with a decimal part: at 25 frames per second, 4000.0 equals 100 frames
  // (100 / 25 * 1000).
  EXPECT_EQ(red["metadata"]["duration"], "4000.0");
  EXPECT_EQ(red["metadata"]["frame_rate"], "25");
  EXPECT_EQ(red["metadata"]["commercial_name"], "RED");
  EXPECT_EQ(red["metadata"]["Camera Model"], "RED DSMC2");
  // A null pointer for the format metadata is turned into an empty object, so the key is present
  // either way.
  EXPECT_EQ(utils::extract_red_metadata(clip().string(), nullptr, redline_)["format_metadata"], json::object());
}

TEST_F(Readers, MalformedRedMetadataKeepsTheFieldsWithoutDerivedOnes) {
  // Each text spoils the duration sum in one way: a zero rate to divide by, no frame count, a rate
  // that is not a number, and a frame count that is not whole.
  const char* cases[] = {"Record FPS:\t0\nTotal Frames:\t100\n", "Record FPS:\t25\n",
                         "Record FPS:\tfast\nTotal Frames:\t100\n", "Record FPS:\t25\nTotal Frames:\t99.5\n"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EnvScope env;
    env.set("FAKE_REDLINE_METADATA", text);
    sink_->clear();
    json result = utils::extract_red_metadata(clip().string(), nullptr, redline_);
    ASSERT_TRUE(result.is_object());
    const json& metadata = result["components"][0]["metadata"];
    // The derived fields come together or not at all. Even in the case with a valid rate of 25,
    // frame_rate is absent, while the raw "Record FPS" stays.
    EXPECT_FALSE(metadata.contains("duration"));
    EXPECT_FALSE(metadata.contains("commercial_name"));
    EXPECT_FALSE(metadata.contains("frame_rate"));
    EXPECT_TRUE(metadata.contains("Record FPS"));
    EXPECT_TRUE(sink_->contains("has malformed metadata: "));
  }
}

TEST_F(Readers, RedReadingGivesNothingWithoutProgramOrOutput) {
  // A null result, not an empty object, tells the caller that there is no RED data; a missing
  // program and missing output look the same.
  EXPECT_TRUE(utils::extract_red_metadata(clip().string(), nullptr, (dir_ / "none").string()).is_null());
  env_.set("FAKE_REDLINE_METADATA", "");
  EXPECT_TRUE(utils::extract_red_metadata(clip().string(), nullptr, redline_).is_null());
}

TEST_F(Readers, RedFileTest) {
  fs::path other = clip("clip.bin");
  auto video = utils::MediaInfoCustom::from_json(
      {{"tracks", json::array({{{"track_type", "General"}}, {{"track_type", "Video"}}})}});
  auto general_only = utils::MediaInfoCustom::from_json({{"tracks", json::array({{{"track_type", "General"}}})}});
  const std::string none = (dir_ / "none").string();
  // The cases show the order of the tests. An .xml name is refused although the program would
  // answer, and an .R3D name is accepted without any program. For other names a Video track in the
  // media info says no, and otherwise the program's answer decides.
  struct Case {
    std::string path;
    // Points at the values built above, which must outlive the table; null means that no media
    // info was given.
    const utils::MediaInfoCustom* media_info;
    std::string redline;
    bool expected;
  } cases[] = {
      {(dir_ / "clip.xml").string(), nullptr, redline_, false},
      {(dir_ / "CLIP.R3D").string(), nullptr, none, true},
      {other.string(), &video, redline_, false},
      {other.string(), &general_only, redline_, true},
      {other.string(), nullptr, redline_, true},
      {other.string(), nullptr, none, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.media_info ? " with media info" : "") + " redline " + c.redline);
    EXPECT_EQ(utils::is_red_file(c.path, c.media_info, c.redline), c.expected);
  }
  EnvScope env;
  // The same path was accepted in the table, so only the program's exit code can change the answer
  // here.
  env.set("FAKE_REDLINE_EXIT", "2");
  EXPECT_FALSE(utils::is_red_file(other.string(), nullptr, redline_));
}

TEST_F(Readers, RedNamesAndSizes) {
  // A 64-bit type keeps the products exact when the limits grow.
  const long long MiB = 1024 * 1024;
  EXPECT_TRUE(utils::has_red_extension("/a/B.R3D"));
  // Only the last extension counts, so ".r3d" in the middle of a name is not enough.
  EXPECT_FALSE(utils::has_red_extension("/a/b.r3d.mov"));
  // The limit is inclusive: 5 MiB is 5242880 bytes, and one byte more is refused. Letter case in
  // the extension does not matter.
  EXPECT_TRUE(utils::is_red_metadata("a.RMD", 5 * MiB));
  EXPECT_FALSE(utils::is_red_metadata("a.rmd", 5 * MiB + 1));
  // The size would fit, but the extension belongs to a thumbnail.
  EXPECT_FALSE(utils::is_red_metadata("a.rtn", 10));
  // Thumbnails have their own inclusive limit of 100 MiB, which is 104857600 bytes.
  EXPECT_TRUE(utils::is_red_thumbnail("a.rtn", 100 * MiB));
  EXPECT_FALSE(utils::is_red_thumbnail("a.rtn", 100 * MiB + 1));
}

// ---------------------------------------------------------------- EditReady

TEST_F(Readers, EditReadyJsonBecomesVideoAudioAndEditReadyComponents) {
  fs::path args_log = dir_ / "args.txt";
  env_.set("FAKE_EDITREADY_ARGS_LOG", args_log.string());
  fs::path file = clip("clip.mov");
  json result = utils::extract_editready_metadata(file.string(), editready_);
  ASSERT_TRUE(result.is_object());
  // Numbers are turned into text here, so the comparison would fail on a JSON number 100 or 25.0.
  EXPECT_EQ(result["format_metadata"], (json{{"format", "QuickTime"},
                                             {"codec", "Apple ProRes 422"},
                                             {"frame_count", "100"},
                                             {"frame_rate", "25.0"}}));
  EXPECT_EQ(result["has_video"], true);
  EXPECT_EQ(result["has_audio"], true);
  EXPECT_EQ(result["has_image"], false);
  // Arrays compare by position, so the order VIDEO, AUDIO, EDITREADY is part of the contract. The
  // duration of 100 frames at 25 per second is written "4000", without the decimal part that the
  // RED reader gives.
  json expected = json::array(
      {{{"name", "VIDEO"},
        {"type", "VIDEO"},
        {"metadata",
         {{"frame_rate", "25.0"}, {"frame_count", "100"}, {"duration", "4000"}, {"height", "1080"},
          {"width", "1920"}, {"codec", "Apple ProRes 422"}}}},
       {{"name", "AUDIO"}, {"type", "AUDIO"}, {"metadata", {{"codec", "Linear PCM"}, {"duration", "4000"}}}},
       {{"name", "EDITREADY"},
        {"type", "OTHER"},
        {"metadata", {{"com.apple.quicktime.make", "RED"}, {"reel", "A001"}}}}});
  EXPECT_EQ(result["components"], expected);
  // The output went to a temporary folder that is gone afterwards.
  auto args = testing::lines_of(testing::read_file(args_log));
  // Has to stop the test on a mismatch, as the next checks index up to args[3].
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "-s");
  EXPECT_EQ(args[1], file.string());
  EXPECT_EQ(fs::path(args[3]).filename(), "metadata.json");
  EXPECT_FALSE(fs::exists(fs::path(args[3]).parent_path()));
}

TEST_F(Readers, EditReadyBadTrackIsSkippedAndNamesDefault) {
  // The rate is timescale divided by the frameRate value. The first track would divide 25 by 0 and
  // is dropped. The second gives 30000 / 1001 = 29.97, a frame count of 300300 / 1001 = 300 and a
  // duration of 10.01 s = 10010 ms.
  env_.set("FAKE_EDITREADY_JSON", json{{"videoTracks", json::array({{{"timescale", 25},
                                                                      {"frameRate", {{"value", 0}}},
                                                                      {"duration", {{"value", 100}, {"seconds", 4}}},
                                                                      {"encodedSize", {{"width", 8}, {"height", 6}}}},
                                                                     {{"timescale", 30000},
                                                                      {"frameRate", {{"value", 1001}}},
                                                                      {"duration", {{"value", 300300}, {"seconds", 10.01}}},
                                                                      {"encodedSize", {{"width", 8}, {"height", 6}}}}})},
                                       {"audioTracks", json::array({{{"codec", "AAC"}}})}}
                                      .dump());
  json result = utils::extract_editready_metadata(clip("clip.mov").string(), editready_);
  ASSERT_TRUE(result.is_object());
  // Without a name in the JSON the format falls back to "UNKNOWN", as does the codec of the
  // remaining video track.
  EXPECT_EQ(result["format_metadata"]["format"], "UNKNOWN");
  ASSERT_EQ(result["components"].size(), 2u);  // one video track; the bad audio track skipped too
  EXPECT_EQ(result["components"][0]["metadata"]["frame_rate"], "29.97");
  EXPECT_EQ(result["components"][0]["metadata"]["frame_count"], "300");
  EXPECT_EQ(result["components"][0]["metadata"]["duration"], "10010");
  EXPECT_EQ(result["components"][0]["metadata"]["codec"], "UNKNOWN");
  EXPECT_EQ(result["components"][1]["name"], "EDITREADY");
  // The EDITREADY component is present even when there is no metadata to put in it.
  EXPECT_EQ(result["components"][1]["metadata"], json::object());
  EXPECT_EQ(result["has_video"], true);
  // The flag stays true although the audio track was skipped and no AUDIO component exists, so
  // callers cannot take it as proof of one.
  EXPECT_EQ(result["has_audio"], true);
  EXPECT_TRUE(sink_->contains("failed during metadata extraction: "));
}

TEST_F(Readers, EditReadyFaultsGiveNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* log;
    // Cases that leave this out run with 60 seconds, so only the time-out case can reach its
    // limit.
    double timeout = 60;
  } cases[] = {
      {"exit code", {{"FAKE_EDITREADY_EXIT", "5"}, {"FAKE_EDITREADY_STDERR", "licence expired"}},
       "editready metadata exited with errorcode 5: licence expired"},
      {"no output", {{"FAKE_EDITREADY_NO_OUTPUT", "1"}}, "failed to load editready metadata: "},
      {"bad json", {{"FAKE_EDITREADY_JSON", "{not json"}}, "failed to load editready metadata: "},
      {"time-out", {{"FAKE_EDITREADY_SLEEP", "60"}}, "Timeout error during editready metadata extraction", 0.5},
  };
  fs::path file = clip("clip.mov");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnvScope env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    // Set on every pass, so that one case's limit does not carry over to the next.
    utils::METADATA_PROGRAM_TIMEOUT = c.timeout;
    sink_->clear();
    // The lower function reports each fault as an empty object, and extract_editready_metadata
    // turns that into null. The second call starts the program again, so the time-out case waits
    // for its limit twice.
    EXPECT_EQ(utils::editready::editready_json_metadata(editready_, file.string()), json::object());
    EXPECT_TRUE(sink_->contains(c.log));
    EXPECT_TRUE(utils::extract_editready_metadata(file.string(), editready_).is_null());
  }
}

TEST_F(Readers, EditReadyXmlGivesClipInfoAndKeyspaces) {
  fs::path args_log = dir_ / "args.txt";
  env_.set("FAKE_EDITREADY_ARGS_LOG", args_log.string());
  fs::path file = clip("clip.mov");
  json result = utils::editready::extract_metadata(editready_, file.string());
  EXPECT_EQ(result, (json{{"clipinfo", {{"name", "clip.mov"}, {"duration", "4.0"}, {"timecode", "01:00:00:00"}}},
                          {"com.apple.quicktime", {{"Camera Manufacturer", "RED"}}},
                          {"unknown", {{"Reel", "A001"}}}}));
  auto args = testing::lines_of(testing::read_file(args_log));
  // Six arguments: the four of the JSON run, with an .xml output name, then "-p" and a preset.
  // With no preset given, an empty one is passed.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(fs::path(args[3]).filename(), "metadata.xml");
  EXPECT_EQ(args[4], "-p");
  EXPECT_EQ(fs::path(args[5]).filename(), "empty_preset.epreset");

  fs::path preset = dir_ / "mine.epreset";
  write_file(preset, "{}");
  utils::editready::extract_metadata(editready_, file.string(), preset.string());
  // The fake's log holds the latest run only, so its last line is the preset of the call just
  // made.
  EXPECT_EQ(testing::lines_of(testing::read_file(args_log)).back(), preset.string());
  // With the last argument false, "-p" and its path are both left out, which takes the count from
  // 6 to 4.
  utils::editready::extract_metadata(editready_, file.string(), std::nullopt, false);
  EXPECT_EQ(testing::lines_of(testing::read_file(args_log)).size(), 4u);

  // One text is cut off and cannot be parsed, the other is well formed but has no clip; both give
  // an empty object.
  const char* broken[] = {"<metadata><clip", "<metadata/>"};
  for (const char* xml : broken) {
    SCOPED_TRACE(xml);
    EnvScope env;
    env.set("FAKE_EDITREADY_XML", xml);
    EXPECT_EQ(utils::editready::extract_metadata(editready_, file.string()), json::object());
  }
}

// ---------------------------------------------------------------- XMP, EXIF, IPTC

class ImageReaders : public Readers {
 protected:
  // The base set-up has to come first, because it creates the folder in which the picture is made.
  void SetUp() override {
    Readers::SetUp();
    jpg_ = dir_ / "tagged.jpg";
    make_media({"convert", "-size", "64x48", "xc:red", jpg_.string()});
    // The option -overwrite_original keeps ExifTool from leaving a backup copy beside the picture.
    // Keywords is given twice to produce a repeated IPTC dataset.
    make_media({"exiftool", "-q", "-overwrite_original", "-EXIF:Make=TestCam", "-EXIF:Model=X1",
                "-IPTC:Keywords=alpha", "-IPTC:Keywords=beta", "-IPTC:City=Oslo", "-IPTC:ObjectName=Sunset",
                "-XMP-dc:Title=Hello", "-XMP-dc:Creator=Ann", jpg_.string()});
  }
  fs::path jpg_;
};

TEST_F(ImageReaders, XmpNamespacesBecomeComponents) {
  json components = utils::extract_xmp_metadata_components(jpg_.string(), std::nullopt);
  ASSERT_TRUE(components.is_array());
  const json* dc = nullptr;
  // Searches by namespace name, so the test does not depend on the position or number of the other
  // components.
  for (const auto& c : components)
    if (c["name"] == "http://purl.org/dc/elements/1.1/") dc = &c;
  // On failure the message prints all components, which shows the namespaces that were found.
  ASSERT_NE(dc, nullptr) << components.dump();
  EXPECT_EQ((*dc)["type"], "XMP");
  // Title and creator are arrays in XMP, and their items count from 1, hence the "[1]" in the key.
  // Using value() with a default turns a missing key into a failed comparison instead of an
  // invalid access.
  EXPECT_EQ((*dc)["metadata"].value("dc:title[1]", ""), "Hello");
  EXPECT_EQ((*dc)["metadata"].value("dc:creator[1]", ""), "Ann");
}

TEST_F(ImageReaders, ExifTagsByName) {
  json component = utils::extract_exif_metadata_component(jpg_.string(), std::nullopt);
  ASSERT_TRUE(component.is_object());
  EXPECT_EQ(component["name"], "EXIF");
  EXPECT_EQ(component["type"], "EXIF");
  EXPECT_EQ(component["metadata"]["Make"], "TestCam");
  EXPECT_EQ(component["metadata"]["Model"], "X1");
}

TEST_F(ImageReaders, ExifTextThatIsNotUtf8ReachesJsonWithReplacementCharacters) {
  // An Artist of the bytes C3 28 (a lead byte without its continuation).
  fs::path jpg = dir_ / "artist.jpg";
  make_media({"convert", "-size", "16x16", "xc:green", jpg.string()});
  make_media({"exiftool", "-q", "-overwrite_original", "-EXIF:Artist=Ann \xC3\x28 Lee", "-EXIF:Make=TestCam",
              jpg.string()});
  // Confirms that ExifTool wrote the raw bytes unchanged; otherwise the replacement check below
  // would prove nothing about the reader.
  ASSERT_NE(testing::read_file(jpg.string()).find("Ann \xC3\x28 Lee"), std::string::npos);
  // Read in a child process, as the metadata helper does: the result crosses
  // the pipe as JSON.
  auto [result, warning] = utils::extract_data_with_timeout(jpg.string(), "extract_exif_metadata_component", 60,
                                                            {{"file_size", fs::file_size(jpg)}});
  ASSERT_TRUE(result) << warning;
  // Only the stray lead byte C3 is replaced, by EF BF BD, the UTF-8 form of U+FFFD. The byte 28 is
  // a plain "(" and survives.
  EXPECT_EQ((*result)["metadata"]["Artist"], "Ann \xEF\xBF\xBD( Lee");
  // One undecodable tag must not cost the other tags.
  EXPECT_EQ((*result)["metadata"]["Make"], "TestCam");
}

TEST_F(ImageReaders, IptcDatasetsByNameWithListsAsText) {
  json component = utils::extract_iptc_iim_component(jpg_.string(), std::nullopt);
  ASSERT_TRUE(component.is_object());
  EXPECT_EQ(component["name"], "IPTC");
  EXPECT_EQ(component["type"], "IPTC");
  // A repeated dataset becomes one text with brackets and single quotes, not a JSON array, so
  // consumers see strings throughout.
  EXPECT_EQ(component["metadata"]["keywords"], "['alpha', 'beta']");
  EXPECT_EQ(component["metadata"]["city"], "Oslo");
  EXPECT_EQ(component["metadata"]["object name"], "Sunset");
  EXPECT_FALSE(component["metadata"].contains("0"));
  // Number 25 has a known name; a number without one, such as 250, is given back as its digits.
  EXPECT_EQ(utils::iptc_dataset_name(25), "keywords");
  EXPECT_EQ(utils::iptc_dataset_name(250), "250");
}

TEST_F(ImageReaders, SizeRulesAndUntaggedFiles) {
  fs::path plain = dir_ / "plain.png";
  make_media({"convert", "-size", "8x8", "xc:blue", plain.string()});
  fs::path missing = dir_ / "gone.jpg";
  fs::path empty = dir_ / "empty.jpg";
  write_file(empty, "");
  // A given size of 0 stops the reading although the file on disk has tags, so the argument counts
  // and not the real size.
  EXPECT_TRUE(utils::extract_exif_metadata(jpg_.string(), 0).is_null());
  EXPECT_TRUE(utils::extract_iptc_iim(jpg_.string(), 0).is_null());
  // XMP reports nothing as an empty array, while EXIF and IPTC report null; callers must check for
  // the right one.
  EXPECT_EQ(utils::extract_xmp_metadata_components(jpg_.string(), 0), json::array());
  // The first path is never created, the second is an empty file and the third is a picture
  // without tags. With no size given, the readers have to cope with each on their own.
  for (const fs::path& p : {missing, empty, plain}) {
    SCOPED_TRACE(p.string());
    EXPECT_TRUE(utils::extract_exif_metadata_component(p.string(), std::nullopt).is_null());
    EXPECT_TRUE(utils::extract_iptc_iim_component(p.string(), std::nullopt).is_null());
    EXPECT_EQ(utils::extract_xmp_metadata_components(p.string(), std::nullopt), json::array());
  }
  EXPECT_TRUE(sink_->contains("File missing " + missing.string()));
}

// ---------------------------------------------------------------- ffprobe, ExifTool

TEST(FfprobeFlattening, MapsAndListsGetPrefixes) {
  // Map keys are joined with one underscore. A list item adds its index with an underscore of its
  // own, so "streams", 0 and "codec_name" become "streams_0__codec_name", with two after the
  // index.
  json data = {{"format", {{"filename", "a.mov"}, {"duration", "1.0"}, {"probe_score", 100}}},
               {"streams", json::array({{{"codec_name", "h264"}, {"disposition", {{"default", 1}}}},
                                        {{"codec_name", "aac"}, {"is_avc", true}, {"ratio", 0.5}}})}};
  // Every value is rendered as text: 100 becomes "100", 0.5 becomes "0.5" and true becomes "True"
  // with a capital letter.
  EXPECT_EQ(utils::flatten_ffprobe_json(data), (json{{"format_filename", "a.mov"},
                                                     {"format_duration", "1.0"},
                                                     {"format_probe_score", "100"},
                                                     {"streams_0__codec_name", "h264"},
                                                     {"streams_0__disposition_default", "1"},
                                                     {"streams_1__codec_name", "aac"},
                                                     {"streams_1__is_avc", "True"},
                                                     {"streams_1__ratio", "0.5"}}));
}

TEST_F(Readers, FfprobeReadsAVideo) {
  fs::path mov = dir_ / "clip.mov";
  make_media({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi",
              "-i", "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p",
              "-c:a", "aac", mov.string()});
  // The size is passed in by the caller, and the next part shows that it decides whether the file
  // is read.
  json component = utils::extract_via_ffprobe(mov.string(), static_cast<std::int64_t>(fs::file_size(mov)));
  EXPECT_EQ(component["name"], "FFPROBE");
  EXPECT_EQ(component["type"], "OTHER");
  EXPECT_EQ(component["metadata"]["format_filename"], mov.string());
  EXPECT_EQ(component["metadata"]["streams_0__codec_name"], "h264");
  EXPECT_EQ(component["metadata"]["streams_1__codec_name"], "aac");
  EXPECT_EQ(component["metadata"]["streams_0__width"], "160");

  // A size of 0 gives an empty object although the file on disk is a good video.
  EXPECT_EQ(utils::extract_via_ffprobe(mov.string(), 0), json::object());
  fs::path text = dir_ / "notes.mov";
  write_file(text, "plain text, no video");
  // The 20 is the true length of the text. As it is not 0, ffprobe does run, and its failure comes
  // out as an exception, not as an empty result.
  EXPECT_THROW(utils::extract_via_ffprobe(text.string(), 20), utils::OutsideProgramError);
}

TEST(ExiftoolFilter, GroupsKeysAndNulls) {
  json metadata = {{"SourceFile", "a.wav"},
                   {"RIFF", {{"Encoding", "Microsoft PCM"}, {"NumChannels", 1}, {"Gone", nullptr}}},
                   {"File", {{"FileType", "WAV"}}},
                   {"ID3", {{"Title", "Song"}}}};
  // Keys become "group:key", numbers become text and the null entry is dropped. The File group is
  // left out because it is not in the list.
  EXPECT_EQ(utils::filter_exiftool_metadata(metadata, {"RIFF", "ID3"}, "EXIF", "EXIF"),
            (json{{"name", "EXIF"},
                  {"type", "EXIF"},
                  {"metadata", {{"RIFF:Encoding", "Microsoft PCM"}, {"RIFF:NumChannels", "1"}, {"ID3:Title", "Song"}}}}));
  // An empty list selects all groups: two entries from RIFF, one from File and one from ID3 make
  // 4. SourceFile is not inside a group and is not counted.
  EXPECT_EQ(utils::filter_exiftool_metadata(metadata, {}, "ALL", "OTHER")["metadata"].size(), 4u);
  // When no listed group is found the result is null, not a component with empty metadata.
  EXPECT_TRUE(utils::filter_exiftool_metadata(metadata, {"AIFF"}, "EXIF", "EXIF").is_null());
}

TEST_F(Readers, ExiftoolReadsAudioGroups) {
  fs::path wav = dir_ / "tone.wav";
  make_media({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1",
              wav.string()});
  json component = utils::extract_audio_metadata(wav.string());
  ASSERT_TRUE(component.is_object());
  EXPECT_EQ(component["name"], "EXIF");
  EXPECT_EQ(component["type"], "EXIF");
  EXPECT_EQ(component["metadata"]["RIFF:Encoding"], "Microsoft PCM");
  EXPECT_EQ(component["metadata"]["RIFF:SampleRate"], "48000");
  // Calling rfind with position 0 tests for a prefix: it returns 0 only when the key starts with
  // "File:".
  for (const auto& [key, value] : component["metadata"].items()) EXPECT_NE(key.rfind("File:", 0), 0u) << key;

  // The extra argument limits what ExifTool itself reports, so here the File group is already
  // absent before any filtering.
  json all = utils::extract_exiftool_metadata(wav.string(), 60, std::vector<std::string>{"-RIFF:all"});
  ASSERT_TRUE(all.is_object());
  EXPECT_TRUE(all.contains("RIFF"));
  EXPECT_FALSE(all.contains("File"));

  // A failed run gives null and a log message, in contrast to the ffprobe reader, which throws.
  EXPECT_TRUE(utils::extract_exiftool_metadata((dir_ / "gone.wav").string()).is_null());
  EXPECT_TRUE(sink_->contains("error running exiftool: "));
}

// ---------------------------------------------------------------- probes and the runner

TEST_F(Readers, ProgramProbes) {
  EXPECT_TRUE(utils::can_run_ffmpeg());
  EXPECT_TRUE(utils::can_run_exiftool());
  // The second argument silences the warning. The silent call has to come first, because the log
  // is not cleared before the check that the message is absent.
  EXPECT_FALSE(utils::can_run_util("tsg-no-such-program", true));
  EXPECT_FALSE(sink_->contains("tsg-no-such-program is missing."));
  EXPECT_FALSE(utils::can_run_util("tsg-no-such-program"));
  EXPECT_TRUE(sink_->contains("tsg-no-such-program is missing."));
  // The folder holds no ffmpeg, so the probe fails although it passed above; an earlier success
  // must not be remembered.
  env_.set("PATH", dir_.string());
  EXPECT_FALSE(utils::can_run_ffmpeg(true));
}

TEST_F(Readers, RunnerKillsTheWholeSessionAtItsTimeOut) {
  fs::path pid_file = dir_ / "pid";
  // The shell starts a helper in the background, writes down its process id and waits. The limit
  // of 3 seconds leaves the shell time to write the file before it is killed.
  EXPECT_THROW(utils::run_program({"sh", "-c", "sleep 60 & echo $! > " + pid_file.string() + "; wait"}, 3),
               utils::ProgramTimeout);
  std::string pid = testing::read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  // An empty id would make the path below point at no process, and the test would pass without
  // checking anything.
  ASSERT_FALSE(pid.empty());
  // The helper got the kill too: gone, or a zombie awaiting its new parent.
  // A SIGKILL takes effect asynchronously, so give it a moment to land.
  std::string stat = testing::read_file("/proc/" + pid + "/stat");
  // Waits at most 200 * 50 ms = 10 s and stops early when the stat file is gone or shows a zombie.
  // The state letter follows the program name in parentheses, hence the search for ") Z ".
  for (int i = 0; i < 200 && !stat.empty() && stat.find(") Z ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stat = testing::read_file("/proc/" + pid + "/stat");
  }
  // An empty text means that the process is gone, which is also a pass; otherwise it must be a
  // zombie and no longer running.
  if (!stat.empty()) EXPECT_NE(stat.find(") Z "), std::string::npos) << stat;
}

TEST_F(Readers, RunnerGivesTheOutsideProgramEnvironment) {
  env_.set("LD_LIBRARY_PATH", "/opt/bundled/lib");
  // The child must see this saved value as its LD_LIBRARY_PATH, so that outside programs load
  // their own libraries and not those set for the calling process.
  env_.set("LD_LIBRARY_PATH_ORIG", "/usr/lib/own");
  auto result = utils::run_program({"sh", "-c", "echo \"$LD_LIBRARY_PATH\"; echo err >&2; exit 3"}, 10);
  // A non-zero exit code is returned as data with both output streams kept apart; it does not
  // throw.
  EXPECT_EQ(result.returncode, 3);
  EXPECT_EQ(result.stdout_text, "/usr/lib/own\n");
  EXPECT_EQ(result.stderr_text, "err\n");
  auto own = utils::run_program({"sh", "-c", "echo \"$ONLY\""}, 10, std::map<std::string, std::string>{{"ONLY", "x"}});
  EXPECT_EQ(own.stdout_text, "x\n");
  // A program that cannot be started has no exit code, so this case is an exception of its own
  // type.
  EXPECT_THROW(utils::run_program({"tsg-no-such-program"}, 10), utils::ProcessStartError);
}

// ---------------------------------------------------------------- format updates

class FormatUpdates : public testing::CatalogueFake {
 protected:
  // The three ids tie the seeded rows together: the format and the file set name the asset, and
  // the file set also names the format.
  static constexpr const char* ASSET = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static constexpr const char* FORMAT = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  static constexpr const char* FILE_SET = "16fd2706-8baf-433b-82eb-8c7fada847da";
  void SetUp() override {
    // Runs before the seeding, as fake_ belongs to the base class.
    CatalogueFake::SetUp();
    fake_->seed({{"assets", json::array({{{"id", ASSET}, {"status", "ACTIVE"}}})},
                 {"formats", json::array({{{"id", FORMAT}, {"asset_id", ASSET}, {"name", "ORIGINAL"}}})},
                 {"file_sets", json::array({{{"id", FILE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                             {"storage_id", testing::CAT_STORAGE}}})}});
    // Folder and file name are joined to "media/clip.mov" in the warnings that the tests look for.
    record_.directory_path = "media";
    record_.filename = "clip.mov";
    record_.asset_id = Uuid(ASSET);
    record_.format_id = Uuid(FORMAT);
    record_.local_file_set_id = Uuid(FILE_SET);
  }
  // Builds a new value on each call, so a test can change its copy and still compare with the
  // original.
  json metadata() const {
    return {{"components", json::array({{{"name", "VIDEO"}, {"type", "VIDEO"}, {"metadata", {{"codec", "AVC"}}}}})},
            {"format_metadata", {{"format", "MPEG-4"}}},
            {"has_video", true}};
  }
  FileModel record_;
};

TEST_F(FormatUpdates, FileRecordFormatThenFileSetComponentIds) {
  utils::request_and_update_file_format_fields(record_, *api_, metadata());
  auto patches = requests("formats/" + std::string(FORMAT));
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["method"], "PATCH");
  // The format metadata is sent as an array with one object, and has_video is not sent at all. The
  // whole body is compared, so an additional field would fail the test.
  EXPECT_EQ(patches[0]["body"], (json{{"components", metadata()["components"]},
                                      {"metadata", json::array({{{"format", "MPEG-4"}}})}}));
  auto file_sets = requests("file_sets/" + std::string(FILE_SET));
  ASSERT_EQ(file_sets.size(), 1u);
  EXPECT_EQ(file_sets[0]["method"], "PATCH");
  // One id for the one component. The metadata passed in carries no ids.
  ASSERT_EQ(file_sets[0]["body"]["component_ids"].size(), 1u);
  EXPECT_TRUE(file_sets[0]["body"]["component_ids"][0].is_string());

  // Clears the first run's requests, so that index 0 below is the request of the second run.
  fake_->clear_requests();
  json bare = metadata();
  // Empty format metadata must leave the "metadata" key out of the body instead of sending an
  // empty entry.
  bare["format_metadata"] = json::object();
  // Without a file set id the format is still updated and no file set request is made.
  record_.local_file_set_id.reset();
  utils::request_and_update_file_format_fields(record_, *api_, bare);
  EXPECT_FALSE(requests("formats/" + std::string(FORMAT))[0]["body"].contains("metadata"));
  EXPECT_TRUE(requests("file_sets/").empty());
}

TEST_F(FormatUpdates, WholeMapUpdateWithGivenIds) {
  // Takes the ids and the full path as arguments instead of a file record, and must send the same
  // format body.
  utils::update_format_fields(*api_, ASSET, FORMAT, std::string(FILE_SET), metadata(), "/mnt/media/clip.mov");
  auto patches = requests("formats/" + std::string(FORMAT));
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["body"], (json{{"components", metadata()["components"]},
                                      {"metadata", json::array({{{"format", "MPEG-4"}}})}}));
  EXPECT_EQ(requests("file_sets/" + std::string(FILE_SET)).size(), 1u);
}

TEST_F(FormatUpdates, MissingFormatOrFileSetIsAWarning) {
  // The fault answers two requests, one for each of the two update functions called below.
  fake_->add_fault({{"method", "PATCH"}, {"path", "/file_sets/"}, {"status", 404}, {"times", 2}});
  utils::request_and_update_file_format_fields(record_, *api_, metadata());
  EXPECT_TRUE(sink_->contains(fmt::format("File set<{}> does not exist! \"media/clip.mov\"", FILE_SET)));
  utils::update_format_fields(*api_, ASSET, FORMAT, std::string(FILE_SET), metadata(), "/mnt/clip.mov");
  // The two functions word the same warning differently: this one puts the path in front, the
  // record-based one puts it in quotes at the end.
  EXPECT_TRUE(sink_->contains(fmt::format("/mnt/clip.mov: File set<{}> does not exist!", FILE_SET)));

  fake_->add_fault({{"method", "PATCH"}, {"path", "/formats/"}, {"status", 404}, {"times", 2}});
  // Removes the file set requests made above, so that the last check of this part sees only the
  // runs with a missing format.
  fake_->clear_requests();
  utils::request_and_update_file_format_fields(record_, *api_, metadata());
  EXPECT_TRUE(sink_->contains(fmt::format("Format<{}> does not exist! \"media/clip.mov\"", FORMAT)));
  utils::update_format_fields(*api_, ASSET, FORMAT, std::string(FILE_SET), metadata(), "/mnt/clip.mov");
  EXPECT_TRUE(sink_->contains(fmt::format("/mnt/clip.mov: Format<{}> does not exist!", FORMAT)));
  // A missing format ends the update early: neither function may go on to the file set.
  EXPECT_TRUE(requests("file_sets/").empty());

  // Only a 404 is turned into a warning here; a 403 reaches the caller as an exception.
  fake_->add_fault({{"method", "PATCH"}, {"path", "/formats/"}, {"status", 403}, {"times", 1}});
  EXPECT_THROW(utils::request_and_update_file_format_fields(record_, *api_, metadata()), APIException);
}

}  // namespace
}  // namespace tsg
