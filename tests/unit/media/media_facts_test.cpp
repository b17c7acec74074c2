// Media queries over media-information values, and the proxy, low-resolution
// and keyframe facts of files made with ffmpeg and ImageMagick.
#include <gtest/gtest.h>

#include "core/exceptions.h"
#include "test_support.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "platform/outside_program.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <tuple>

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Wraps a track list in the object form that from_json takes, so the queries can be tested on
// hand-written tracks without a media file.
utils::MediaInfoCustom media(const json& tracks) { return utils::MediaInfoCustom::from_json({{"tracks", tracks}}); }

// The sources rank: an Other track of type "Time code", then the Video track's first frame, then
// the General track's tim. Among several time code tracks the last one wins, and a Chapters track
// does not count. The value is searched for inside the text and its separators are made uniform: a
// comma before the frames becomes a semicolon ("02:00:00,12" gives "02:00:00;12"), a dot there
// becomes a colon, and earlier separators become colons. An hour of one digit does not match and
// gives no value.
TEST(MediaQueries, StartTimeCode) {
  struct Case {
    const char* name;
    json tracks;
    std::optional<std::string> expected;
  } cases[] = {
      {"timecode track wins",
       json::array({{{"track_type", "General"}, {"tim", "10:00:00.05"}},
                    {{"track_type", "Video"}, {"time_code_of_first_frame", "02:00:00:00"}},
                    {{"track_type", "Other"}, {"type", "Time code"}, {"time_code_of_first_frame", "01:00:00;00"}}}),
       "01:00:00;00"},
      {"last timecode track",
       json::array({{{"track_type", "Other"}, {"type", "Time code"}, {"time_code_of_first_frame", "01:00:00:00"}},
                    {{"track_type", "Other"}, {"type", "Time code"}, {"time_code_of_first_frame", "03:00:00:00"}},
                    {{"track_type", "Other"}, {"type", "Chapters"}, {"time_code_of_first_frame", "04:00:00:00"}}}),
       "03:00:00:00"},
      {"video track", json::array({{{"track_type", "Video"}, {"time_code_of_first_frame", "02:00:00,12"}}}),
       "02:00:00;12"},
      {"general tim", json::array({{{"track_type", "General"}, {"tim", "10:00:00.05"}}}), "10:00:00:05"},
      {"separators before frames only count",
       json::array({{{"track_type", "General"}, {"tim", "TC 01;02,03:04 here"}}}), "01:02:03:04"},
      {"no match", json::array({{{"track_type", "General"}, {"tim", "1:00:00:00"}}}), std::nullopt},
      {"no timecode", json::array({{{"track_type", "Video"}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utils::get_start_time_code(media(c.tracks)), c.expected);
  }
}

// delay_dropframe outranks delay_settings: "No" beside "DropFrame=Yes" is not drop frame. has_attr
// separates a stated "No" from a file that says nothing, since is_drop_frame is false for both.
TEST(MediaQueries, DropFrame) {
  struct Case {
    json video;
    bool drop_frame;
    bool has_attr;
  } cases[] = {
      {{{"track_type", "Video"}, {"delay_dropframe", "Yes"}}, true, true},
      {{{"track_type", "Video"}, {"delay_dropframe", "No"}, {"delay_settings", "DropFrame=Yes"}}, false, true},
      {{{"track_type", "Video"}, {"delay_settings", "DropFrame=Yes / 24HourMax=No"}}, true, true},
      {{{"track_type", "Video"}, {"delay_settings", "DropFrame=No"}}, false, true},
      {{{"track_type", "Video"}, {"delay_settings", "24HourMax=No"}}, false, false},
      {{{"track_type", "Video"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video.dump());
    // json::array is spelled out because braces around a single json value may copy that value,
    // depending on the compiler, instead of making an array of one.
    auto info = media(json::array({c.video}));
    EXPECT_EQ(utils::is_drop_frame(info.tracks[0]), c.drop_frame);
    EXPECT_EQ(utils::has_drop_frame_attr(info), c.has_attr);
  }
  // An Audio track that carries the attribute does not count.
  EXPECT_FALSE(utils::has_drop_frame_attr(media(json::array({{{"track_type", "Audio"}, {"delay_dropframe", "Yes"}}}))));
}

// Picks the lowest step that is not below the given rate: 64000 stays at 64k, while 64001 goes up
// to 96k. Rates above 160000 end at 192k, and so do zero and negative rates.
TEST(MediaQueries, BitrateLadder) {
  std::pair<long long, const char*> cases[] = {{0, "192k"},      {-5, "192k"},      {1, "64k"},
                                               {64000, "64k"},   {64001, "96k"},    {96000, "96k"},
                                               {128000, "128k"}, {160000, "160k"},  {160001, "192k"}};
  for (const auto& [bitrate, expected] : cases) EXPECT_EQ(utils::bitrate_to_ffmpeg_bitrate(bitrate), expected) << bitrate;
}

TEST(MediaQueries, ProxyShortfallTolerance) {
  // source ms, proxy ms, falls short: the shorter of 1 s and 5 %, at least 0.1 s.
  const std::tuple<double, double, bool> cases[] = {
      {20000, 6600, true},   {20000, 19001, false}, {20000, 18999, true}, {60000, 59001, false},
      {60000, 58999, true},  {10000, 9500, false},  {10000, 9499, true},  {1000, 900, false},
      {1000, 899, true},     {500, 400, false},     {500, 399, true},     {20000, 20040, false}};
  // For 20000 ms both bounds give 1000, so 19001 passes and 18999 is short. At 60000 the 5 % would
  // be 3000 and the 1 s cap applies; at 1000 it would be 50 and the 0.1 s floor applies, so 900
  // passes. A proxy exactly on the limit (9500 of 10000) is not short, nor is one longer than its
  // source.
  for (const auto& [source, proxy, short_of] : cases)
    EXPECT_EQ(utils::proxy_falls_short(source, proxy), short_of) << source << " " << proxy;
}

TEST(MediaQueries, TracksDurationsAndImages) {
  auto info = media(json::array({{{"track_type", "General"}, {"format", "PDF"}},
                                 {{"track_type", "Audio"}, {"duration", "1500"}},
                                 {{"track_type", "Video"}, {"duration", 4000}},
                                 {{"track_type", "Image"}, {"format", "JPEG"}, {"width", 64}, {"height", "48"},
                                  {"color_space", "YUV"}},
                                 {{"track_type", "Text"}, {"format", "PDF"}}}));
  ASSERT_NE(utils::get_track(info, "Audio"), nullptr);
  EXPECT_EQ(utils::get_track(info, "Menu"), nullptr);
  // The Video track's duration wins although the Audio track stands first in the list. Durations
  // may be numbers or numeric strings, and a General track's duration is not used, so a file with
  // nothing else has none.
  EXPECT_EQ(utils::get_duration(info), 4000);
  EXPECT_EQ(utils::get_duration(media(json::array({{{"track_type", "Audio"}, {"duration", "1500"}}}))), 1500);
  EXPECT_EQ(utils::get_duration(media(json::array({{{"track_type", "General"}, {"duration", "9"}}}))), std::nullopt);
  EXPECT_EQ(utils::get_image_resolution(info), std::make_pair(64LL, 48LL));
  EXPECT_EQ(utils::get_image_format(info), "JPEG");
  EXPECT_EQ(utils::get_image_colorspace(info), "YUV");
  EXPECT_TRUE(utils::is_pdf_format(info));

  auto bare = media(json::array({{{"track_type", "General"}, {"format", "PDF"}}, {{"track_type", "Image"}, {"width", 5}}}));
  // A width without a height gives no resolution at all, while the missing format and colour space
  // below read as empty strings.
  EXPECT_EQ(utils::get_image_resolution(bare), std::nullopt);
  EXPECT_EQ(utils::get_image_format(bare), "");
  EXPECT_EQ(utils::get_image_colorspace(bare), "");
  // A General track with the format PDF is not enough on its own to make the file a PDF.
  EXPECT_FALSE(utils::is_pdf_format(bare));
}

// Files made once for the suite.
class MediaFacts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static and held by pointer, because the suite's set-up runs before a fixture object exists;
    // path() works only between set-up and tear-down.
    dir_ = new fs::path(testing::fresh_dir("tsg_media_facts", "suite"));
    auto run = [](const std::vector<std::string>& argv) {
      auto result = utils::run_program(argv, 120);
      // Stops at the tool that failed and shows its own error text; otherwise the tests would fail
      // later on a missing file without the cause.
      if (result.returncode != 0) throw std::runtime_error(argv[0] + ": " + result.stderr_text);
    };
    // One second of 160x120 video with sound and a start time code; LowresVideoFacts expects these
    // very values back.
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
         "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
         "-timecode", "01:00:00:00", path("clip.mov")});
    // Has sound but no picture, so it also serves as the file with the wrong tracks in ErrorTexts.
    run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "1",
         path("tone.wav")});
    run({"convert", "-size", "64x48", "xc:red", path("frame.jpg")});
    run({"convert", "-size", "32x16", "xc:blue", path("still.png")});
    // The unnamed stream creates the file and closes it at once, leaving zero bytes.
    std::ofstream(path("empty.mov"));
    std::ofstream(path("notes.txt")) << "plain text";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  static fs::path* dir_;
};
fs::path* MediaFacts::dir_ = nullptr;

TEST_F(MediaFacts, LowresVideoFacts) {
  json facts = utils::get_lowres_video_info(path("clip.mov"));
  EXPECT_EQ(facts["format"], "MPEG-4");
  EXPECT_EQ(facts["codec"], "AVC");
  EXPECT_EQ(facts["resolution"]["width"], 160);
  EXPECT_EQ(facts["resolution"]["height"], 120);
  // Reading an absent key of a non-const json with [] yields null, so this also proves that the
  // key is there.
  EXPECT_FALSE(facts["bit_rate"].is_null());
  EXPECT_FALSE(facts["frame_rate"].is_null());
  EXPECT_EQ(facts["start_time_code"], "01:00:00:00");
  EXPECT_EQ(facts["is_drop_frame"], false);

  // A time code and drop-frame flag given by the caller replace the ones in the file, which are
  // 01:00:00:00 and false.
  json given = utils::get_lowres_video_info(path("clip.mov"), "10:00:00;00", true);
  EXPECT_EQ(given["start_time_code"], "10:00:00;00");
  EXPECT_EQ(given["is_drop_frame"], true);
  // For a video, the proxy facts equal the low-resolution facts read without overrides.
  EXPECT_EQ(utils::get_proxy_metadata(path("clip.mov")), facts);
}

TEST_F(MediaFacts, ProxyFactsOfAudioAndImage) {
  json audio = utils::get_proxy_metadata(path("tone.wav"));
  EXPECT_EQ(audio["codec"], "PCM");
  // The expected number equals the sample rate the tone was made with. bit_rate is a number here,
  // while frame_rate is text.
  EXPECT_EQ(audio["bit_rate"], 48000);
  EXPECT_EQ(audio["format"], "Wave");
  EXPECT_EQ(audio["frame_rate"], "1000");
  EXPECT_EQ(audio["is_drop_frame"], false);
  // Sound has no resolution key at all, unlike an image's start_time_code, which is present but
  // null.
  EXPECT_FALSE(audio.contains("resolution"));

  json image = utils::get_proxy_metadata(path("still.png"));
  EXPECT_EQ(image["codec"], "PNG");
  EXPECT_EQ(image["format"], "PNG");
  EXPECT_EQ(image["resolution"], (json{{"width", 32}, {"height", 16}}));
  EXPECT_EQ(image["frame_rate"], "0");
  // Has to come before the [] below, which would add the missing key and make this check pass
  // regardless.
  EXPECT_TRUE(image.contains("start_time_code"));
  EXPECT_TRUE(image["start_time_code"].is_null());

  json other = utils::get_proxy_metadata(path("notes.txt"));
  EXPECT_EQ(other["frame_rate"], "0");
  EXPECT_EQ(other["bit_rate"], 0);
  // A file without media tracks is no error: the rates fall back to zero, and codec and format
  // agree, whatever their value.
  EXPECT_EQ(other["codec"], other["format"]);
}

TEST_F(MediaFacts, KeyframeFacts) {
  // The format is in lower case here, unlike the proxy facts. Comparing the whole object also
  // rules out extra keys.
  EXPECT_EQ(utils::get_keyframe_info(path("frame.jpg")), (json{{"format", "jpeg"}, {"resolution", {{"width", 64}, {"height", 48}}}}));
  // For a video the format names the codec, not the MPEG-4 container.
  EXPECT_EQ(utils::get_keyframe_info(path("clip.mov"))["format"], "avc");
}

TEST_F(MediaFacts, ErrorTexts) {
  auto message = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const MediaInfoException& e) {
      return e.what();
    }
    // Returned when the call throws nothing, so a missing error shows up as a text mismatch. An
    // exception of another type passes through and fails the test.
    return "no MediaInfoException";
  };
  const std::string missing = path("gone.mov");
  const std::string empty = path("empty.mov");
  EXPECT_EQ(message([&] { utils::get_lowres_video_info(missing); }), "Lowres file not found");
  EXPECT_EQ(message([&] { utils::get_lowres_video_info(empty); }), "Lowres file is empty");
  EXPECT_EQ(message([&] { utils::get_lowres_video_info(path("tone.wav")); }),
            "Lowres does not have the correct media tracks");
  // Keyframe errors quote the path, while the low-resolution ones above do not.
  EXPECT_EQ(message([&] { utils::get_keyframe_info(missing); }), "Keyframe file not found \"" + missing + "\"");
  EXPECT_EQ(message([&] { utils::get_keyframe_info(empty); }), "Keyframe file is empty \"" + empty + "\"");
  EXPECT_EQ(message([&] { utils::get_keyframe_info(path("tone.wav")); }),
            "Keyframe does not have the correct media tracks \"" + path("tone.wav") + "\"");
  EXPECT_EQ(message([&] { utils::get_proxy_metadata(missing); }), "Proxy file not found/empty");
}

}  // namespace
}  // namespace tsg
