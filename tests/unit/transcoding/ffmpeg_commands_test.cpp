// The ffmpeg command lines: golden argument lists from media-information
// fixtures, the graph text, the keyframe-map rate, ffprobe timecodes and
// build information, and the real ffmpeg running built commands on short
// lavfi clips.
#include <gtest/gtest.h>

#include "test_support.h"
#include "transcoding/ffmpeg_commands.h"
#include "media/media_info.h"
#include "db/shared_cache.h"

#include <fmt/format.h>

#include <filesystem>

namespace tsg {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using transcoding::Command;
namespace ffc = transcoding;

// Builds the media document that a test passes as the probed source. A General track comes first,
// then the video track, then the audio tracks in the order given. A null video leaves the Video
// track out altogether, which is how the audio-only cases are made. Both arguments are taken by
// value, so adding track_type does not touch the caller's fixture.
utils::MediaInfoCustom media(json video, json audio = json::array()) {
  json tracks = json::array({{{"track_type", "General"}}});
  if (!video.is_null()) {
    video["track_type"] = "Video";
    tracks.push_back(video);
  }
  for (auto a : audio) {
    a["track_type"] = "Audio";
    tracks.push_back(a);
  }
  return utils::MediaInfoCustom::from_json({{"tracks", tracks}});
}

// Fits the picture inside the box without distortion, then centres it with bars. A 640x480 picture
// becomes 240x180 in the 320x180 box, and (320-240)/2 puts a 40 pixel bar on each side. The code
// under test must produce this text character for character, because the tests compare strings.
const std::string KF_PAD_320 = "scale=320:180:force_original_aspect_ratio=decrease,pad=320:180:(ow-iw)/2:(oh-ih)/2";
const std::string KF_PAD_960 = "scale=960:540:force_original_aspect_ratio=decrease,pad=960:540:(ow-iw)/2:(oh-ih)/2";

// Returns one picture sequence of up to 160 frames and two single pictures. The position in the
// array decides the graph label, so the first entry is cut as [tn0] and the directory names follow
// the same numbering. A null duration means the length is unknown, and the expected commands then
// use a rate of 0.1 and a seek of 0.00000.
json keyframes(const std::string& dir, const json& duration = nullptr) {
  return json::array({{{"width", 320}, {"height", 180}, {"max_number", 160}, {"min_interval", 200},
                       {"file_suffix", "keyframe_map"}, {"duration", duration},
                       {"output", dir + "/tn0/img-%06d.bmp"}},
                      {{"width", 320}, {"height", 180}, {"max_number", 1}, {"file_suffix", "keyframe"},
                       {"duration", duration}, {"output", dir + "/tn1/img-%06d.bmp"}},
                      {{"width", 960}, {"height", 540}, {"max_number", 1}, {"file_suffix", "max-keyframe"},
                       {"duration", duration}, {"output", dir + "/tn2/img-%06d.bmp"}}});
}

// Takes the ordinary job skeleton and replaces its transcode and thumbnail lists, so a test alone
// decides which outputs the command has. Passing an empty array for one of them gives a proxy-only
// or a keyframe-only job.
json job_for(const std::string& input, json transcode, json thumbnail) {
  json job = ffc::get_job_spec_body("/mnt", "clip.mov", "dir", input, std::string("J1"), "A1", "V1", "F1", "S1");
  job["transcode"] = std::move(transcode);
  job["thumbnail"] = std::move(thumbnail);
  return job;
}

class FfmpegCommands : public ::testing::Test {
 protected:
  // Pins the two lookups that would make the golden lists depend on the machine. The version
  // matters because 2.8.0 adds "-strict experimental" to the arguments, and a found timecode adds
  // "-timecode". Tests that need another answer assign the seam again in their own body.
  void SetUp() override {
    ffc::ffmpeg_command_seams().ffmpeg_version = [] { return ffc::FfmpegVersion{5, 1, 0}; };
    ffc::ffmpeg_command_seams().ffprobe_timecode = [](const std::string&) { return std::optional<std::string>(); };
  }
  // The seams are shared state, so they are reset after each test. Otherwise a version or timecode
  // set inside one test would still be in force for the next one in the same process, including
  // the tests that run the real programs.
  void TearDown() override { ffc::ffmpeg_command_seams() = {}; }
};

// Runs without media information, so the expected values are the fallbacks: the requested width of
// 1280, "-g 15", two audio channels and an audio track taken for granted. The source is decoded
// and scaled once, and the proxy and all three keyframe outputs branch off that scaled picture.
TEST_F(FfmpegCommands, DefaultLocalVideoJobIsOneGraphCutFromTheScaledPicture) {
  ffc::FfmpegCommandSettings settings;
  const json job = job_for("/mnt/dir/clip.mov", json::array({{{"width", 1280}, {"height", 720},
                                                              {"output", "/w/proxies/output-0.mp4"}}}),
                           keyframes("/w/keyframes"));
  // Four branches serve one proxy and three keyframe outputs. The proxy needs no further filter,
  // so the split writes straight to [proxy], while the others get numbered labels by position.
  // That is why the numbering starts at _o1 here.
  const std::string graph =
      "[0:a]anull[audio];[0:v]scale=1280:-2[scaled];[scaled]split=4[proxy][scaled_o1][scaled_o2][scaled_o3];"
      "[scaled_o1]" + KF_PAD_320 + "[tn0];[scaled_o2]" + KF_PAD_320 + "[tn1];[scaled_o3]" + KF_PAD_960 + "[tn2]";
  // The order is part of the contract, since ffmpeg applies options to the output file that
  // follows them. Each keyframe output therefore carries its own -map and its rate or seek before
  // its path, and the proxy with its encoder options comes last.
  const Command expected = {"ffmpeg", "-nostdin", "-y", "-loglevel", "verbose", "-stats", "-i", "/mnt/dir/clip.mov",
                            "-filter_complex", graph,
                            "-map", "[tn0]", "-r", "0.1", "/w/keyframes/tn0/img-%06d.bmp",
                            "-map", "[tn1]", "-ss", "0.00000", "-vframes", "1", "/w/keyframes/tn1/img-%06d.bmp",
                            "-map", "[tn2]", "-ss", "0.00000", "-vframes", "1", "/w/keyframes/tn2/img-%06d.bmp",
                            "-map", "[audio]", "-map", "[proxy]", "-pix_fmt", "yuv420p", "-g", "15", "-preset",
                            "medium", "-crf", "21", "-bf", "0", "-ac", "2", "-ar", "48000", "-c:v", "libx264",
                            "/w/proxies/output-0.mp4"};
  EXPECT_EQ(ffc::create_ffmpeg_cmdline(settings, job, "Video", nullptr, json::object()), expected);
}

// One source with the proxy it should give. The graph is only the video part: the audio chain is
// put in front by create_ffmpeg_cmdline, which this table does not go through. The args list is
// complete, from the first option to the output file.
struct ProxyCase {
  const char* name;
  json video;
  json audio;
  int entry_width;
  std::string graph;
  Command args;
};

TEST_F(FfmpegCommands, ProxyArgumentsFollowTheSource) {
  const json stereo = json::array({{{"channel_s", 2}}});
  // Returns the common arguments in two halves, because the rate limits belong between the preset
  // and -crf. Without audio only the "-map [audio]" pair goes away; -ac and -ar stay in the list.
  const auto tail = [](const std::string& g, const std::string& ch, bool audio = true) {
    Command c;
    if (audio) c = {"-map", "[audio]"};
    c.insert(c.end(), {"-map", "[proxy]", "-pix_fmt", "yuv420p", "-g", g, "-preset", "medium"});
    return std::pair<Command, Command>{c, {"-crf", "21", "-bf", "0", "-ac", ch, "-ar", "48000", "-c:v", "libx264",
                                           "out.mp4"}};
  };
  // Joins the pieces in the order the command needs: leading options such as -aspect, the first
  // half, the rate limits, the second half. The head is a copy, so appending to it is local to the
  // call.
  const auto args = [&](Command head, const std::string& g, const std::string& ch, Command rate = {},
                        bool audio = true) {
    auto [a, b] = tail(g, ch, audio);
    head.insert(head.end(), a.begin(), a.end());
    head.insert(head.end(), rate.begin(), rate.end());
    head.insert(head.end(), b.begin(), b.end());
    return head;
  };
  // The -g value is half the frame rate as a whole number: 25 gives 13, 29.97 gives 15, and an
  // unknown rate gives 15 too. A narrower source keeps its own width, made even (959 becomes 960),
  // and gets a rate cap of 3M or 4M. A quarter turn uses the 720 side as width. Where
  // original_height is larger, the extra lines are cut from the top: 608-576 gives an offset of
  // 32, 512-486 gives 26. DV audio and a missing audio track both drop the audio map.
  const std::vector<ProxyCase> cases = {
      {"hd_no_bitrate", {{"width", 1920}, {"height", 1080}, {"display_aspect_ratio", "1.778"}, {"frame_rate", "25.000"}},
       stereo, 1280, "[0:v]scale=1280:-2[proxy]", args({}, "13", "2")},
      {"narrow_960", {{"width", 960}, {"height", 540}, {"frame_rate", "29.970"}}, stereo, 1280,
       "[0:v]scale=960:-2[proxy]", args({}, "15", "2", {"-maxrate", "3M", "-bufsize", "3M"})},
      {"odd_959", {{"width", 959}, {"height", 540}}, stereo, 1280, "[0:v]scale=960:-2[proxy]",
       args({}, "15", "2", {"-maxrate", "3M", "-bufsize", "3M"})},
      {"1500_for_1920", {{"width", 1500}, {"height", 844}}, stereo, 1920, "[0:v]scale=1500:-2[proxy]",
       args({}, "15", "2", {"-maxrate", "4M", "-bufsize", "4M"})},
      {"rotated_phone", {{"width", 1920}, {"height", 1080}, {"rotation", "90.000"}, {"frame_rate", "30.000"}}, stereo,
       1280, "[0:v]scale=720:-2[proxy]", args({}, "15", "2")},
      {"pal_vbi_interlaced", {{"width", 720}, {"height", 576}, {"original_height", 608}, {"scan_type", "Interlaced"},
                              {"display_aspect_ratio", "16:9"}, {"frame_rate", "25.000"}},
       stereo, 1280, "[0:v]crop=720:576:0:32,yadif,scale=720:576[proxy]", args({"-aspect", "16:9"}, "13", "2")},
      {"ntsc_vbi", {{"width", 720}, {"height", 486}, {"original_height", 512}, {"display_aspect_ratio", "4:3"},
                    {"frame_rate", "29.970"}},
       stereo, 1280, "[0:v]crop=720:486:0:26,scale=720:486[proxy]", args({"-aspect", "4:3"}, "15", "2")},
      {"mono_single_track", {{"width", 1920}, {"height", 1080}}, json::array({{{"channel_s", 1}}}), 1280,
       "[0:v]scale=1280:-2[proxy]", args({}, "15", "1")},
      {"dv_audio", {{"width", 1920}, {"height", 1080}}, json::array({{{"channel_s", 2}, {"muxing_mode", "DV"}}}), 1280,
       "[0:v]scale=1280:-2[proxy]", args({}, "15", "2", {}, false)},
      {"no_audio_track", {{"width", 1920}, {"height", 1080}}, json::array(), 1280, "[0:v]scale=1280:-2[proxy]",
       args({}, "15", "2", {}, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mi = media(c.video, c.audio);
    const json entry = {{"width", c.entry_width}, {"height", c.entry_width * 9 / 16}, {"output", "out.mp4"}};
    // The two nullopt values are the fixed bit rate and the overlay image. Without an overlay the
    // "0:0" coordinates leave no trace in the graph, so the tables here see plain scaling only.
    auto t = ffc::create_transcode_cmdline(entry, &mi, std::nullopt, std::nullopt, "0:0", {}, "/mnt/clip.mov");
    EXPECT_EQ(t.args, c.args);
    EXPECT_EQ(ffc::generate_filter_complex(*t.tree), c.graph);
  }
}

// Checks rotation and scan type apart and together, on both the proxy graph and the keyframe
// filter. Rotation arrives as text in several spellings, with or without decimals, negative, or
// beyond a full turn: 450 is 360+90 and must act like 90. The yadif step stands before the
// scaling, because resizing first would blend the two fields.
TEST_F(FfmpegCommands, QuarterTurnsAndInterlacedScanTypesShapeTheScaledPicture) {
  struct Case {
    json rotation;
    json scan_type;
    std::string graph;
  };
  // A 1920x1080 source for a 1280x720 proxy: a quarter turn either way makes
  // it portrait (720 wide), a half turn does not; every interlaced coding
  // MediaInfo names is deinterlaced.
  const std::vector<Case> cases = {
      {"90.000", nullptr, "[0:v]scale=720:-2[proxy]"},
      {"270", nullptr, "[0:v]scale=720:-2[proxy]"},
      {"270.000", nullptr, "[0:v]scale=720:-2[proxy]"},
      {"-90.000", nullptr, "[0:v]scale=720:-2[proxy]"},
      {"-270", nullptr, "[0:v]scale=720:-2[proxy]"},
      {"450", nullptr, "[0:v]scale=720:-2[proxy]"},
      {"180.000", nullptr, "[0:v]scale=1280:-2[proxy]"},
      {"-180", nullptr, "[0:v]scale=1280:-2[proxy]"},
      {"0.000", nullptr, "[0:v]scale=1280:-2[proxy]"},
      {nullptr, "Interlaced", "[0:v]yadif,scale=1280:-2[proxy]"},
      {nullptr, "MBAFF", "[0:v]yadif,scale=1280:-2[proxy]"},
      {nullptr, "PAFF", "[0:v]yadif,scale=1280:-2[proxy]"},
      {nullptr, "Progressive", "[0:v]scale=1280:-2[proxy]"},
      {"270", "MBAFF", "[0:v]yadif,scale=720:-2[proxy]"},
  };
  const json entry = {{"width", 1280}, {"height", 720}, {"output", "out.mp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rotation.dump() + " " + c.scan_type.dump());
    json video = {{"width", 1920}, {"height", 1080}, {"frame_rate", "30.000"}};
    // The key is added only when the case has a value, so a null in the table stands for a source
    // that lacks the field, not for one with an explicit null.
    if (!c.rotation.is_null()) video["rotation"] = c.rotation;
    if (!c.scan_type.is_null()) video["scan_type"] = c.scan_type;
    const auto mi = media(video, json::array({{{"channel_s", 2}}}));
    auto t = ffc::create_transcode_cmdline(entry, &mi, std::nullopt, std::nullopt, "0:0", {}, "/mnt/clip.mov");
    EXPECT_EQ(ffc::generate_filter_complex(*t.tree), c.graph);
    // The keyframes of a turned picture keep its aspect inside their box.
    json video_16_9 = video;
    // With a known 16:9 aspect an unturned source fills the 320x180 box exactly and gets the plain
    // scale. The turned one has to fall back to the aspect-keeping form, so the two outcomes can
    // be told apart.
    video_16_9["display_aspect_ratio"] = "16:9";
    const auto mi_16_9 = media(video_16_9);
    const json kf = {{"width", 320}, {"height", 180}, {"max_number", 1}, {"duration", 60000}, {"output", "o.bmp"}};
    // Reads the turn from the expected proxy graph, so the table needs no extra column. The text
    // "720:-2" occurs only in the quarter-turn rows; "1280:-2" does not contain it. A new row
    // whose graph holds that text for another reason would break this shortcut.
    const bool turned = c.graph.find("720:-2") != std::string::npos;
    // No yadif is expected here even for the interlaced rows; the scan type changes the proxy
    // graph but not the keyframe filter.
    EXPECT_EQ(ffc::create_thumbnail_cmdline(kf, "Video", "tn1", &mi_16_9).video_filter,
              turned ? KF_PAD_320 : "scale=320:180,pad=320:180:(ow-iw)/2:(oh-ih)/2");
  }
}

// Covers the end of the argument list, where the optional parts are added: a fixed bit rate, a
// chosen encoder, the start timecode from the media information, the temporary output path and the
// flag for old versions. The parts before it are checked in full by the proxy table.
TEST_F(FfmpegCommands, TimecodeTmpOutputEncoderAndOldFfmpeg) {
  const auto mi = media({{"width", 1920}, {"height", 1080}, {"time_code_of_first_frame", "01:00:00:00"}},
                        json::array({{{"channel_s", 2}}}));
  json entry = {{"width", 1280}, {"height", 720}, {"output", "out.mp4"}};
  auto t = ffc::create_transcode_cmdline(entry, &mi, std::string("2000000"), std::nullopt, "0:0", {}, "/m/c.mov",
                                        "h264_videotoolbox");
  const Command tail = {"-b:v", "2000000", "-maxrate", "2000000", "-bufsize", "2000000", "-crf", "21", "-bf", "0",
                        "-ac", "2", "-ar", "48000", "-c:v", "h264_videotoolbox", "-timecode", "01:00:00:00",
                        "out.mp4"};
  // Has to be a fatal check: stepping back from end() by more elements than the list holds would
  // be undefined behaviour in the next line.
  ASSERT_GE(t.args.size(), tail.size());
  EXPECT_EQ(Command(t.args.end() - tail.size(), t.args.end()), tail);

  // With tmp_output set, the command writes to that path and not to output. Leaving out the
  // encoder argument gives libx264. The expected ending has no -timecode between the codec and the
  // file, although the source information is the same as above.
  entry["tmp_output"] = "out-tmp.mp4";
  ffc::ffmpeg_command_seams().ffmpeg_version = [] { return ffc::FfmpegVersion{2, 8, 0}; };
  t = ffc::create_transcode_cmdline(entry, &mi, std::nullopt, std::nullopt, "0:0", {}, "/m/c.mov");
  const Command old_tail = {"-c:v", "libx264", "-strict", "experimental", "out-tmp.mp4"};
  EXPECT_EQ(Command(t.args.end() - old_tail.size(), t.args.end()), old_tail);
}

// The keyframe box is fixed at 320x180, so what varies is how the picture is sized before padding.
// Each case also repeats the check of the plain arguments, which must not depend on the source's
// shape.
TEST_F(FfmpegCommands, KeyframeFiltersFollowAspectAndVbiRules) {
  const std::string pad = ",pad=320:180:(ow-iw)/2:(oh-ih)/2";
  struct Case {
    const char* name;
    json video;
    std::string filter;
  };
  // Without track information the aspect-keeping form is used. A 4:3 source is sized to 180*4/3 =
  // 240 wide. The HDV case stores 1440x1080, which is 4:3 in pixels, yet fills the whole box. For
  // the anamorphic case the pixel aspect decides: 720*1.2/480 is 1.8, and 320/1.8 is cut down to
  // 177, whereas the stated 1.500 would give another height. The 16:9 picture of 486 lines is the
  // one row that expects no pad step.
  const std::vector<Case> cases = {
      {"no_track_info", json(), KF_PAD_320},
      {"wide", {{"width", 1920}, {"height", 1080}, {"display_aspect_ratio", "1.778"}}, "scale=320:180" + pad},
      {"wide_rotated", {{"width", 1920}, {"height", 1080}, {"display_aspect_ratio", "16:9"}, {"rotation", "90.000"}},
       KF_PAD_320},
      {"hdv", {{"width", 1440}, {"height", 1080}, {"commercial_name", "HDV"}}, "scale=320:180" + pad},
      {"anamorphic", {{"width", 720}, {"height", 480}, {"pixel_aspect_ratio", "1.200"}, {"display_aspect_ratio", "1.500"}},
       "scale=320:177" + pad},
      {"pal_vbi", {{"width", 720}, {"height", 576}, {"original_height", 608}, {"display_aspect_ratio", "16:9"}},
       "crop=720:576:0:32,scale=320:180" + pad},
      {"ntsc_vbi_4_3", {{"width", 720}, {"height", 486}, {"original_height", 512}, {"display_aspect_ratio", "4:3"}},
       "crop=720:486:0:26,scale=240:180" + pad},
      {"ntsc_vbi_16_9", {{"width", 720}, {"height", 486}, {"original_height", 512}, {"display_aspect_ratio", "16:9"}},
       "crop=720:486:0:26,scale=320:180"},
      {"ntsc_4_3", {{"width", 720}, {"height", 480}, {"display_aspect_ratio", "4:3"}}, "scale=240:180" + pad},
  };
  const json entry = {{"width", 320}, {"height", 180}, {"max_number", 1}, {"duration", 60000}, {"output", "o.bmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mi = media(c.video);
    auto t = ffc::create_thumbnail_cmdline(entry, "Video", "tn1", c.video.is_null() ? nullptr : &mi);
    EXPECT_EQ(t.video_filter, c.filter);
    // A single picture is taken with a seek and "-vframes 1" rather than a rate. The 60000 ms
    // duration gives a seek of 3 seconds, one twentieth of the length.
    EXPECT_EQ(t.args, (Command{"-map", "[tn1]", "-ss", "3.00000", "-vframes", "1", "o.bmp"}));
  }
}

// The same HDR job is built twice, and only the ffmpeg build information differs. The zscale
// filter comes from libzimg, so a build without it must get the ordinary keyframe chain; a command
// that named the filter would fail to start.
TEST_F(FfmpegCommands, HdrKeyframesOnlyWithLibzimg) {
  const auto mi = media({{"width", 3840}, {"height", 2160}, {"display_aspect_ratio", "16:9"},
                         {"color_primaries", "BT.2020"}},
                        json::array({{{"channel_s", 2}}}));
  const json entry = json::array({{{"width", 320}, {"height", 180}, {"max_number", 160}, {"duration", 20000},
                                   {"output", "m/img-%06d.bmp"}}});
  const json job = job_for("/mnt/hdr.mov", json::array(), entry);
  ffc::FfmpegCommandSettings settings;
  // The two settings show different treatment. A peak of 0 is not passed on, and the expected
  // filter has peak=10.0, while the gamma given as text appears unchanged as gamma=0.5.
  settings.transcoder_settings = {{"hdr_tonemap_peak", 0}, {"hdr_gamma", "0.5"}};
  const json zimg = {{"version", "5.1"}, {"configuration", "configuration: --enable-gpl --enable-libzimg"}};
  const json plain = {{"version", "5.1"}, {"configuration", "configuration: --enable-gpl"}};

  const Command with = ffc::create_ffmpeg_cmdline(settings, job, "Video", &mi, zimg);
  // The rate is 5.0 although 160 frames over 20 s would allow 8 per second. The entry has no
  // min_interval, and the result equals that of a 200 ms interval.
  const Command expected_tail = {"-map", "[tn0]", "-r", "5.0", "-color_primaries", "bt2020", "-color_trc",
                                 "bt2020-12", "-colorspace", "bt2020nc", "-color_range", "pc", "-crf", "10",
                                 "m/img-%06d.bmp"};
  EXPECT_EQ(Command(with.end() - expected_tail.size(), with.end()), expected_tail);
  // The graph is the element just before the tail. The picture is made linear before the tone
  // mapping, which works on linear light, and is converted back before scaling. With one keyframe
  // output and no proxy there is nothing to split, so the chain goes directly from [scaled] to
  // [tn0].
  EXPECT_EQ(with[with.size() - expected_tail.size() - 1],
            "[0:v]scale=1280:-2[scaled];[scaled]zscale=transfer=linear,tonemap=hable:desat=0.0:peak=10.0,"
            "zscale=transfer=2020_10:r=pc,scale=320:180,pad=320:180:(ow-iw)/2:(oh-ih)/2,"
            "eq=brightness=0.15:contrast=1.0:gamma=0.5:saturation=2.0[tn0]");

  const Command without = ffc::create_ffmpeg_cmdline(settings, job, "Video", &mi, plain);
  EXPECT_EQ(std::find(without.begin(), without.end(), "-color_primaries"), without.end());
  // Five arguments follow the graph here: -map, its label, -r, the rate and the path. The graph is
  // therefore the sixth element from the end.
  EXPECT_EQ(without[without.size() - 6],
            "[0:v]scale=1280:-2[scaled];[scaled]scale=320:180,pad=320:180:(ow-iw)/2:(oh-ih)/2[tn0]");
}

TEST_F(FfmpegCommands, AudioLayouts) {
  struct Case {
    const char* name;
    json audio;
    Command tail;
  };
  // Bit rates are written in thousands, so 128000 becomes 128k, and 320000 is held to 192k. Two
  // mono tracks are merged into one stereo stream, with the rate of the track that has one. Tails
  // that begin with "-i" also prove that no graph or -map was put between the input and the bit
  // rate, as for mono and for stereo made from a mono original.
  const std::vector<Case> cases = {
      {"stereo_forced", json::array({{{"channel_s", 2}, {"bit_rate", 128000}}}),
       {"-filter_complex", "[a:0]channelmap=0|1:channel_layout=stereo[audioin]", "-map", "[audioin]", "-b:a", "128k",
        "a.mp3"}},
      {"two_mono_tracks_merged", json::array({{{"channel_s", 1}, {"stream_identifier", 1}},
                                              {{"channel_s", 1}, {"stream_identifier", 0}, {"bit_rate", 96000}}}),
       {"-filter_complex", "[0:a:0][0:a:1]amerge=inputs=2[audioin]", "-map", "[audioin]", "-b:a", "96k", "a.mp3"}},
      {"single_mono", json::array({{{"channel_s", 1}, {"bit_rate", 64000}}}), {"-i", "/m/a.wav", "-b:a", "64k", "a.mp3"}},
      {"stereo_from_mono_original", json::array({{{"channel_s", 2}, {"channel_s__original", 1}, {"bit_rate", 320000}}}),
       {"-i", "/m/a.wav", "-b:a", "192k", "a.mp3"}},
  };
  ffc::FfmpegCommandSettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mi = media(nullptr, c.audio);
    const Command cmd = ffc::create_ffmpeg_cmdline(settings, job_for("/m/a.wav", json::array({{{"output", "a.mp3"}}}),
                                                                    json::array()),
                                                  "Audio", &mi, json::object());
    ASSERT_GE(cmd.size(), c.tail.size());
    EXPECT_EQ(Command(cmd.end() - c.tail.size(), cmd.end()), c.tail);
  }
  // Audio chains of video jobs.
  const std::vector<std::pair<json, std::string>> chains = {
      {json::array({{{"channel_s", 1}}, {{"channel_s", 1}}}), "[0:a:0][0:a:1]amerge=inputs=2[audio];"},
      {json::array({{{"channel_s", 6}}}), "[0:a]pan=stereo|c0=c0|c1=c1[audio];"},
      {json::array({{{"channel_s", 2}}}), "[0:a]anull[audio];"},
  };
  // In a video job the audio chain stands in front of the video chain within one graph. Six
  // channels are reduced to the first two, and plain stereo passes through anull so that the
  // [audio] label exists for the later -map.
  for (const auto& [audio, chain] : chains) {
    const auto mi = media({{"width", 1280}, {"height", 720}}, audio);
    const Command cmd = ffc::create_ffmpeg_cmdline(
        settings, job_for("/m/v.mov", json::array({{{"width", 1280}, {"output", "o.mp4"}}}), json::array()), "Video",
        &mi, json::object());
    // Index 9 is the graph when there is one input and no input option: six leading elements, "-i"
    // and the path, then -filter_complex.
    EXPECT_EQ(cmd[9], chain + "[0:v]scale=1280:-2[proxy]");
  }
}

// Looks at what changes the front of the command. Input options and extra inputs shift everything
// behind them, so the graph moves from index 9 to 11 in the ipcm and overlay parts.
TEST_F(FfmpegCommands, InputPartIpcmWgetOverlayAndStreamOverride) {
  ffc::FfmpegCommandSettings settings;
  // The key is in lower case while the first input ends in ".MXF", so the extension must be
  // matched regardless of case. The override replaces 0:v with 0:v:1 as the graph's source.
  settings.video_stream_overrides = {{".mxf", "0:v:1"}};
  const auto ipcm = media({{"width", 1280}, {"height", 720}}, json::array({{{"channel_s", 2}, {"codec_id", "ipcm"}}}));
  const json proxy = json::array({{{"width", 1280}, {"output", "o.mp4"}}});
  Command cmd = ffc::create_ffmpeg_cmdline(settings, job_for("/m/v.MXF", proxy, json::array()), "Video", &ipcm,
                                          json::object());
  // The audio decoder has to be named before "-i": ffmpeg treats options there as belonging to the
  // input, while after it they would choose an encoder for the output.
  EXPECT_EQ(Command(cmd.begin(), cmd.begin() + 10),
            (Command{"ffmpeg", "-nostdin", "-y", "-loglevel", "verbose", "-stats", "-c:a", "pcm_s24be", "-i",
                     "/m/v.MXF"}));
  EXPECT_EQ(cmd[11], "[0:a]anull[audio];[0:v:1]scale=1280:-2[proxy]");
  // The keyframe-only graph takes the override too.
  cmd = ffc::create_ffmpeg_cmdline(settings, job_for("/m/v.mxf", json::array(), keyframes("k")), "Video", nullptr,
                                  json::object());
  EXPECT_EQ(cmd[8], "-filter_complex");
  // Only the start of the graph is compared, as rfind with position 0 matches nowhere else. No
  // proxy takes the first branch here, so the numbered labels begin at _o0.
  EXPECT_EQ(cmd[9].rfind("[0:v:1]scale=1280:-2[scaled];[scaled]split=3[scaled_o0]", 0), 0u) << cmd[9];

  const std::string url = "https://cdn.example/x.wav?X-Amz-Signature=secret";
  cmd = ffc::create_ffmpeg_cmdline(settings, job_for(url, json::array({{{"output", "a.mp3"}}}), json::array()),
                                  "Audio", nullptr, json::object(), true);
  // The download runs as the left side of a pipe and ffmpeg reads from standard input. The full
  // address with its query has to stay in the command, since a signed address does not work
  // without it. No media information is given, so the bit rate is 192k.
  EXPECT_EQ(cmd, (Command{"wget", "-q", "-O-", url, "|", "ffmpeg", "-nostdin", "-y", "-loglevel", "verbose", "-stats",
                          "-i", "pipe:0", "-b:a", "192k", "a.mp3"}));
  // The query is dropped only from the text meant for logs, because it can carry a signature. The
  // command itself keeps it.
  EXPECT_EQ(ffc::command_text_for_log(cmd),
            "wget -q -O- https://cdn.example/x.wav | ffmpeg -nostdin -y -loglevel verbose -stats -i pipe:0 -b:a 192k a.mp3");
  // In free text a quote or a space ends the address. Everything after the query, such as the
  // closing quote and "for reading", must survive.
  EXPECT_EQ(ffc::strip_text_url_queries("Opening 'https://h/a.mov?sig=1' for reading; http://x/y?z=2"),
            "Opening 'https://h/a.mov' for reading; http://x/y");

  settings.video_stream_overrides.clear();
  settings.overlay_url = "/m/logo.png";
  settings.overlay_coordinates = "10:20";
  cmd = ffc::create_ffmpeg_cmdline(settings, job_for("/m/v.mov", proxy, json::array()), "Video", nullptr,
                                  json::object());
  // The overlay image is the second -i, which makes it input 1 and explains [1:v] in the graph.
  // Reversing the inputs would draw the video over the logo.
  EXPECT_EQ(Command(cmd.begin() + 6, cmd.begin() + 10), (Command{"-i", "/m/v.mov", "-i", "/m/logo.png"}));
  EXPECT_EQ(cmd[11], "[0:a]anull[audio];[0:v]scale=1280:-2[scaled];[scaled][1:v]overlay=10:20[proxy]");
}

// The edit proxy is cut from the source picture, not from the scaled one. The split thus comes
// before any scaling, the overlay touches only the [proxy] branch, and the edit proxy stays free
// of it at its own width of 960.
TEST_F(FfmpegCommands, EditProxyBranchKeepsItsLabelWithAnOverlay) {
  const auto mi = media({{"width", 1920}, {"height", 1080}, {"frame_rate", "25.000"}},
                        json::array({{{"channel_s", 1}}, {{"channel_s", 1}}}));
  const json entry = {{"width", 1280},
                      {"output", "o.mp4"},
                      {"edit_proxy_settings", {{"width", 960}, {"bitrate", 35000000}, {"absolute_temp_path", "o.mov"}}}};
  // The media information has no timecode, so the expected "-timecode 10:00:00:00" can only come
  // from this lookup.
  ffc::ffmpeg_command_seams().ffprobe_timecode = [](const std::string&) { return std::optional<std::string>("10:00:00:00"); };
  auto t = ffc::create_transcode_cmdline(entry, &mi, std::nullopt, std::string("/m/logo.png"), "0:0", {}, "/m/v.mov");
  EXPECT_EQ(ffc::generate_filter_complex(*t.tree),
            "[0:v]split=2[video_input_o0][video_input_o1];[video_input_o0]scale=1280:-2[scaled];"
            "[scaled][1:v]overlay=0:0[proxy];[video_input_o1]scale=960:-2[edit_proxy]");
  // A constant bit rate is asked for: minimum, target and maximum are all 35M, and the buffer is
  // twice that, 70M. With keyint=1 every frame is a key frame, so an editor can cut anywhere. The
  // audio is mapped from the input itself, since a graph label such as [audio] can be used by one
  // output only.
  const Command edit_tail = {"-map", "[edit_proxy]", "-map", "0:a", "-af", "channelmap=0", "-acodec", "aac", "-c:v",
                             "libx264", "-pix_fmt", "yuv420p", "-crf", "20", "-preset", "veryfast", "-profile", "high",
                             "-x264opts", "keyint=1:min-keyint=1:nal-hrd=cbr", "-b:v", "35M", "-minrate", "35M",
                             "-maxrate", "35M", "-bufsize", "70M", "-timecode", "10:00:00:00", "o.mov"};
  EXPECT_EQ(Command(t.args.end() - edit_tail.size(), t.args.end()), edit_tail);
}

TEST(FfmpegGraph, GenerateFilterComplexShapes) {
  // Makes a child node. A missing filter means the child adds no step of its own and only gives
  // its name to the branch it receives.
  auto leaf = [](std::string label, std::optional<std::string> filter) {
    auto n = std::make_shared<ffc::FilterNode>();
    n->output_name = std::move(label);
    n->filter = std::move(filter);
    return n;
  };
  // A node without a filter and without children yields an empty text.
  ffc::FilterNode no_filter;
  no_filter.output_name = "x";
  EXPECT_EQ(ffc::generate_filter_complex(no_filter), "");
  ffc::FilterNode root;
  root.inputs = {"0:v"};
  root.filter = "scale=1:2";
  root.output_name = "s";
  EXPECT_EQ(ffc::generate_filter_complex(root), "[0:v]scale=1:2[s]");
  // A single child reads the parent's label directly, so no split is written.
  root.next = {leaf("tn0", "fps=1")};
  EXPECT_EQ(ffc::generate_filter_complex(root), "[0:v]scale=1:2[s];[s]fps=1[tn0]");
  // Two children need a split, as a label in the graph can be read only once. The child without a
  // filter takes the branch under its own name, and the other gets s_o1 from its position before
  // its filter follows.
  root.next = {leaf("proxy", std::nullopt), leaf("tn0", "fps=1")};
  EXPECT_EQ(ffc::generate_filter_complex(root), "[0:v]scale=1:2[s];[s]split=2[proxy][s_o1];[s_o1]fps=1[tn0]");
}

TEST(FfmpegRate, KeyframeRateTable) {
  struct Case {
    std::optional<double> duration, min_interval, max_number;
    std::string text;
  };
  // Durations and intervals are in milliseconds. The rate is the smaller of 1000/min_interval and
  // max_number per second of duration: 20000 with 200 and 160 compares 5 with 8 and gives 5.0,
  // while 100000 compares 5 with 1.6 and gives 1.6. With one limit alone, that one decides. A zero
  // or missing duration gives 0.1 and must not lead to a division.
  const std::vector<Case> cases = {
      {20000, 200, 160, "5.0"},   {10000, 200, 160, "5.0"},   {100000, 200, 160, "1.6"},
      {1000000, 200, 160, "0.16"}, {0, 200, 160, "0.1"},      {std::nullopt, 200, 160, "0.1"},
      {60000, std::nullopt, std::nullopt, "0.1"}, {60000, 500, std::nullopt, "2.0"},
      {60000, std::nullopt, 30, "0.5"},
  };
  for (const auto& c : cases) {
    const json entry = {{"width", 320}, {"height", 180}, {"duration", c.duration ? json(*c.duration) : json()},
                        {"output", "o"}};
    EXPECT_EQ(fmt::format("{}", ffc::get_thumbnail_rate(c.duration, c.min_interval, c.max_number)),
              fmt::format("{}", std::stod(c.text)));
    // The argument text is checked only when both limits are set, because create_thumbnail_cmdline
    // applies its own default for a missing max_number and its result could differ from the bare
    // function.
    if (c.min_interval && c.max_number) {
      json e = entry;
      e["min_interval"] = *c.min_interval;
      e["max_number"] = *c.max_number;
      auto t = ffc::create_thumbnail_cmdline(e);
      // Element 3 is the value after -r. It is compared as text, so a whole rate has to be written
      // "5.0" and not "5".
      EXPECT_EQ(t.args[3], c.text);
    }
  }
  // Without max_number an entry is a sequence with 160 frames at most.
  auto t = ffc::create_thumbnail_cmdline({{"width", 320}, {"height", 180}, {"duration", 1000000}, {"output", "o"}});
  EXPECT_EQ(t.args, (Command{"-map", "[tn0]", "-r", "0.16", "o"}));
}

TEST(FfmpegProbe, TimecodeFromFfprobeDocuments) {
  struct Case {
    const char* name;
    json doc;
    std::optional<std::string> tc;
  };
  // A stream tagged tmcd wins wherever it stands; here it is in the middle. If no stream has that
  // tag, the last one with a timecode is used. The semicolon before the frames marks drop-frame
  // counting and must be kept. A document in which streams is not a list gives no value and must
  // not throw.
  const std::vector<Case> cases = {
      {"format_tag", {{"format", {{"tags", {{"timecode", "01:00:00:00"}}}}}, {"streams", json::array()}},
       "01:00:00:00"},
      {"tmcd_wins", {{"format", json::object()},
                     {"streams", json::array({{{"codec_tag_string", "avc1"}, {"tags", {{"timecode", "00:00:01:00"}}}},
                                              {{"codec_tag_string", "tmcd"}, {"tags", {{"timecode", "02:00:00;00"}}}},
                                              {{"codec_tag_string", "mp4a"}, {"tags", {{"timecode", "03:00:00:00"}}}}})}},
       "02:00:00;00"},
      {"last_stream", {{"streams", json::array({{{"tags", {{"timecode", "00:00:01:00"}}}},
                                                {{"tags", {{"timecode", "00:00:02:00"}}}}})}},
       "00:00:02:00"},
      {"none", {{"format", json::object()}, {"streams", json::array({json::object()})}}, std::nullopt},
      {"bad_shape", {{"streams", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ffc::ffprobe_timecode_from_json(c.doc), c.tc);
  }
}

// The version is cut to its numeric part, so the packaging suffix after 5.1.6 goes. The library
// lines are those after the configuration line. Text with a non-numeric version or with too few
// lines gives an empty object, and an empty object counts as having no HDR support.
TEST(FfmpegInfo, ParseVersionOutput) {
  const std::string text =
      "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n"
      "built with gcc 12 (Debian 12.2.0-14)\n"
      "configuration: --prefix=/usr --enable-libzimg\n"
      "libavutil      57. 28.100 / 57. 28.100\n";
  const json info = ffc::parse_ffmpeg_info(text);
  EXPECT_EQ(info["version"], "5.1.6");
  EXPECT_EQ(info["compiler_info"], "built with gcc 12 (Debian 12.2.0-14)");
  EXPECT_TRUE(ffc::supports_hdr_to_sdr(info));
  EXPECT_EQ(info["lib_versions"], json::array({"libavutil      57. 28.100 / 57. 28.100"}));
  EXPECT_EQ(ffc::parse_ffmpeg_info("ffmpeg version N-1\nx\nconfiguration:"), json::object());
  EXPECT_EQ(ffc::parse_ffmpeg_info("ffmpeg version 4.4\nonly two"), json::object());
  EXPECT_FALSE(ffc::supports_hdr_to_sdr(json::object()));
}

// ---- the real programs ----

class FfmpegRealRun : public ::testing::Test {
 protected:
  // GTEST_SKIP leaves SetUp before dir_ is set, and the test body does not run. The cached build
  // information is cleared so that a value left by an earlier test is not read here.
  void SetUp() override {
    if (!ffc::can_run_ffmpeg(true)) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = testing::fresh_dir("ffcmd", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    utils::clear_memory_cache(ffc::FFMPEG_INFO_CACHE_KEY);
  }
  // Runs after a skipped SetUp as well, when dir_ is still empty; the check keeps remove_all away
  // from an empty path.
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Creates a source file with ffmpeg, the output path going last as its syntax demands. The check
  // is non-fatal because a fatal gtest assertion cannot be used in a function that returns a
  // value, so the path is returned even if ffmpeg failed.
  std::string make(const std::string& name, const Command& inputs) {
    const std::string out = (dir_ / name).string();
    Command cmd = {"ffmpeg", "-y", "-loglevel", "error"};
    cmd.insert(cmd.end(), inputs.begin(), inputs.end());
    cmd.push_back(out);
    const auto r = ffc::execute_command(cmd);
    EXPECT_EQ(r.returncode, 0) << r.stderr_text;
    return out;
  }
  // The directories must exist before the command runs, as ffmpeg does not create them. The
  // duration of 3000 ms lets the sequence entry reach its full 5 frames per second.
  json outputs(bool video) {
    fs::create_directories(dir_ / "keyframes/tn0");
    fs::create_directories(dir_ / "keyframes/tn1");
    fs::create_directories(dir_ / "keyframes/tn2");
    fs::create_directories(dir_ / "proxies");
    (void)video;
    return keyframes((dir_ / "keyframes").string(), 3000);
  }
  // Counts the pictures actually written. The directory has to exist, or the iterator throws.
  size_t frames(const std::string& tn) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "keyframes" / tn))
      if (e.path().extension() == ".bmp") ++n;
    return n;
  }
  // The fatal check ends only this helper, not the calling test, which goes on to its own checks.
  // The command is printed with address queries removed.
  void run(const Command& cmd) {
    const auto r = ffc::execute_command(cmd);
    ASSERT_EQ(r.returncode, 0) << ffc::command_text_for_log(cmd) << "\n" << r.stderr_text;
  }
  fs::path dir_;
};

TEST_F(FfmpegRealRun, VideoWithAudioMakesKeyframesAndProxy) {
  const std::string clip = make("va.mov", {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=3", "-f",
                                           "lavfi", "-i", "sine=frequency=440:duration=3", "-ac", "2", "-c:v",
                                           "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                           "-timecode", "01:00:00:00"});
  const auto mi = utils::get_mediainfo(clip);
  ASSERT_TRUE(mi.has_value());
  const std::string proxy = (dir_ / "proxies/output-0.mp4").string();
  json job = job_for(clip, json::array({{{"width", 1280}, {"height", 720}, {"output", proxy}}}), outputs(true));
  const Command cmd = ffc::create_ffmpeg_cmdline(ffc::FfmpegCommandSettings{}, job, "Video", &*mi);
  run(cmd);
  EXPECT_GT(fs::file_size(proxy), 0u);
  EXPECT_GE(frames("tn0"), 10u);  // 5 frames per second over 3 s
  EXPECT_EQ(frames("tn1"), 1u);
  EXPECT_EQ(frames("tn2"), 1u);
  const auto proxy_info = utils::get_mediainfo(proxy);
  ASSERT_TRUE(proxy_info);
  // The request was for 1280, but the clip is 640 wide.
  EXPECT_EQ(proxy_info->tracks_of_type("Video").front()->get_number("width"), 640.0);  // never upscaled
  EXPECT_EQ(ffc::get_ffprobe_timecode(clip), "01:00:00:00");

  // The map image: the frames stacked in one column.
  const json map = ffc::create_image_map((dir_ / "keyframes/tn0/*.bmp").string(), (dir_ / "map-0.jpg").string());
  ASSERT_EQ(map["errorcode"], 0) << map.dump();
  const auto map_info = utils::get_mediainfo((dir_ / "map-0.jpg").string());
  ASSERT_TRUE(map_info);
  EXPECT_EQ(map_info->tracks_of_type("Image").front()->get_number("width"), 320.0);
  // The expected height follows the real number of frames, so 15 pictures of 180 lines make 2700.
  // A dropped or extra frame at the end of the clip does not upset the check.
  EXPECT_EQ(map_info->tracks_of_type("Image").front()->get_number("height"), 180.0 * static_cast<double>(frames("tn0")));
}

// Uses a clock the test moves by hand, so no waiting is needed. The stored value must survive 899
// seconds and be gone at 901; the exact boundary of 900 is left open.
TEST_F(FfmpegRealRun, BuildInformationIsCachedFor900Seconds) {
  double now = 1'000'000;
  auto previous = utils::set_memory_cache_clock([&] { return now; });
  utils::set_memory_cache_value(ffc::FFMPEG_INFO_CACHE_KEY, {{"version", "cached"}});
  now += 899;
  EXPECT_EQ(ffc::get_ffmpeg_info()["version"], "cached");
  now += 2;
  const json fresh = ffc::get_ffmpeg_info();
  EXPECT_NE(fresh["version"], "cached");
  EXPECT_EQ(fresh, ffc::run_ffmpeg_info());
  EXPECT_FALSE(fresh.empty());
  // The clock reads a local variable by reference, so it has to be put back before the function
  // ends. The entry is removed too, because it was stamped with the made-up time.
  utils::set_memory_cache_clock(previous);
  utils::clear_memory_cache(ffc::FFMPEG_INFO_CACHE_KEY);
}

// Runs the most branched graph for real: overlay, proxy, edit proxy and three keyframe outputs
// from one command. Text comparison cannot show that ffmpeg accepts every label and mapping
// together, and an exit code of 0 with both files filled does.
TEST_F(FfmpegRealRun, OverlayWithEditProxyRuns) {
  const std::string clip = make("va.mov", {"-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=2", "-f",
                                           "lavfi", "-i", "sine=frequency=440:duration=2", "-ac", "2", "-c:v",
                                           "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest"});
  const std::string logo = make("logo.png", {"-f", "lavfi", "-i", "color=red:size=32x32", "-frames:v", "1"});
  const auto mi = utils::get_mediainfo(clip);
  ASSERT_TRUE(mi.has_value());
  const std::string proxy = (dir_ / "proxies/output-0.mp4").string();
  const std::string edit = (dir_ / "proxies/output-0.mov").string();
  json job = job_for(clip,
                     json::array({{{"width", 1280},
                                   {"height", 720},
                                   {"output", proxy},
                                   {"edit_proxy_settings", {{"width", 320}, {"bitrate", 2000000},
                                                            {"absolute_temp_path", edit}}}}}),
                     outputs(true));
  ffc::FfmpegCommandSettings settings;
  settings.overlay_url = logo;
  run(ffc::create_ffmpeg_cmdline(settings, job, "Video", &*mi));
  EXPECT_GT(fs::file_size(proxy), 0u);
  EXPECT_GT(fs::file_size(edit), 0u);
  EXPECT_EQ(frames("tn1"), 1u);
}

TEST_F(FfmpegRealRun, AudioJobsStereoForcedAndMono) {
  for (const std::string channels : {"2", "1"}) {
    SCOPED_TRACE(channels);
    const std::string clip = make("a" + channels + ".wav", {"-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                                                             "-ac", channels});
    const auto mi = utils::get_mediainfo(clip);
    ASSERT_TRUE(mi.has_value());
    const std::string proxy = (dir_ / ("proxies/output-" + channels + ".mp3")).string();
    json job = job_for(clip, json::array({{{"output", proxy}}}), outputs(false));
    const Command cmd = ffc::create_ffmpeg_cmdline(ffc::FfmpegCommandSettings{}, job, "Audio", &*mi);
    // The stereo file must pass through the channel graph that ends in [audioin], and the mono
    // file must not, as in the table of audio layouts.
    EXPECT_EQ(std::find(cmd.begin(), cmd.end(), "[audioin]") != cmd.end(), channels == "2");
    run(cmd);
    EXPECT_GT(fs::file_size(proxy), 0u);
    EXPECT_GE(frames("tn0"), 10u);
    EXPECT_GE(frames("tn1"), 1u);
    // Both rounds use the same keyframe directories. Removing them keeps the pictures of the
    // stereo round from being counted for the mono one; outputs() makes them again.
    for (const char* tn : {"tn0", "tn1", "tn2"}) fs::remove_all(dir_ / "keyframes" / tn);
  }
}

}  // namespace
}  // namespace tsg
