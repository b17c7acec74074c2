// The EditReady transcoder: frame sizes, both presets as written, thumbnail
// intervals and names, the line protocol, the proxy path of a status line,
// and runs of the stand-in in tests/fakes (a flood of lines, the idle limit,
// an ERROR line, an exit code, a destination outside the work directory), the
// edit proxy's existing-file check and a restarted row.
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "test_support.h"
#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "db/database.h"
#include "db/models.h"
#include "transcoding/editready.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

fs::path er_fakes_dir() { return tsg::testing::cloud_fake_script().parent_path().parent_path(); }

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the content is on disk before a test starts a program
// that reads it.
void er_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string. standin_pids() and runs() rely on this: after a test
// removes their file they return empty lists instead of failing.
std::string er_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Media facts with a single video track. Without a duration the key is left out altogether, which
// is not the same as 0; the duration is in milliseconds, so 3600000 is one hour.
json video(long long w, long long h, std::optional<double> duration_ms = std::nullopt) {
  json track = {{"track_type", "Video"}, {"width", w}, {"height", h}};
  if (duration_ms) track["duration"] = *duration_ms;
  return {{"tracks", json::array({track})}};
}

// A small real movie with sound, made once per test binary run.
fs::path er_clip(const fs::path& folder) {
  const fs::path clip = folder / "clip.mov";
  // The clip is reused per folder, so web_command() can ask for it on every call of a test without
  // running ffmpeg again.
  if (fs::exists(clip)) return clip;
  fs::create_directories(folder);
  // Two seconds at 320x180, matching the video(320, 180, 2000) facts that the tests pass along
  // with this clip. The single quotes keep a path with blanks in one piece for the shell.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc=size=320x180:rate=25:duration=2 "
                          "-f lavfi -i sine=duration=2 -c:v mpeg4 -c:a aac -shortest '" + clip.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return clip;
}

bool er_alive(pid_t pid) {
  // A zombie left by its reaper counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // An empty text means that the process has no entry under /proc any more, so it has ended and
  // been reaped.
  if (text.empty()) return false;
  // The second field is the program name in parentheses and may itself hold blanks or parentheses,
  // so the search runs from the end. In "42 (a) b) Z 1" the last ")" is at index 8 and the state
  // letter two places later, at 10.
  auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

}  // namespace

class EditReadyTest : public tsg::testing::TranscodingTest {
 protected:
  void SetUp() override {
    // The base class provides dir and mnt(), so its SetUp has to run before the lines below use
    // them.
    TranscodingTest::SetUp();
    // The seams are reached through functions that return references, so a value set by one test
    // would still be there for the next. Both are reset to defaults before the test as well as
    // after it.
    editready_seams() = EditReadySeams{};
    edit_proxy_store_seams() = EditProxyStoreSeams{};
    state_ = dir / "editready_state";
    fs::create_directories(state_);
    ::setenv("FAKE_EDITREADY_STATE_DIR", state_.c_str(), 1);
    fs::create_directories(fs::path(mnt()) / "clips");
  }
  void TearDown() override {
    // Some tests install lambdas that capture their local variables by reference. Those locals are
    // gone once the test body returns, so the lambdas must be replaced here, before the rest of
    // the teardown.
    editready_seams() = EditReadySeams{};
    edit_proxy_store_seams() = EditProxyStoreSeams{};
    ::unsetenv("FAKE_EDITREADY_STATE_DIR");
    TranscodingTest::TearDown();
  }

  std::unique_ptr<EditReadyTranscoder> transcoder(json settings = json::object()) {
    auto& a = make_tagent();
    auto cfg = std::make_shared<Config>(*a.config);
    SimpleTranscoderArgs args;
    args.app_id = "app-1";
    args.tarnel_url = fake_->url;
    args.auth_token = "token-1";
    args.mount_point = mnt();
    args.local_storage_id = tsg::testing::HELPER_STORAGE_ID;
    args.transcoder_id = tsg::testing::TC_STUB_TRANSCODER;
    args.transcoder_name = "EditReady";
    args.settings = settings;
    args.allow_access_outside_scan_directories = true;
    return std::make_unique<EditReadyTranscoder>(binary(), "domain-1", args, cfg);
  }
  std::string binary() const { return (er_fakes_dir() / "editready").string(); }
  void mode(const std::string& m) { er_write(state_ / "mode", m); }
  // Process ids in the order in which they stand in the file, separated by any white space. Remove
  // the file first to see only the ids of the next run.
  std::vector<pid_t> standin_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(er_read(state_ / "pids"));
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
  // One JSON value per line and per run, so the size of the result is the number of EditReady
  // starts since the file was last removed. Each value lists the arguments of that run.
  std::vector<json> runs() {
    std::vector<json> out;
    std::istringstream in(er_read(state_ / "runs"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::unique_ptr<TarnelAPI> api() {
    auto a = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits that go through the sleeper take no time, so retries do not slow the tests down.
    a->sleeper = [](double) {};
    return a;
  }
  void seed_asset() {
    fake_->seed({{"assets", json::array({{{"id", tsg::testing::TC_ASSET_1}, {"status", "ACTIVE"}}})}});
  }
  // The stand-in's transcoding command for the web proxy preset.
  Command web_command(EditReadyTranscoder& t, const fs::path& out) {
    // The folder has to exist before the preset is written into it; without it, writing a preset
    // fails with a TranscoderError.
    fs::create_directories(out);
    // The 320x180 facts are smaller than the proxy's target size, so this preset carries no
    // selectedFrameSize.
    const std::string preset = t.create_editready_web_proxy_preset(out.string(), video(320, 180, 2000));
    return t.create_editready_command(er_clip(dir / "media").string(), out.string(), video(320, 180, 2000), preset,
                                      true, 960);
  }

  fs::path state_;
};

TEST_F(EditReadyTest, FrameSizeTable) {
  // Packs four characters into one number, first character highest: "1207" has the bytes 0x31 0x32
  // 0x30 0x37, which gives 0x31323037 or 825372727.
  auto code = [](const char* c) {
    long long v = 0;
    for (const char* p = c; *p; ++p) v = (v << 8) | static_cast<unsigned char>(*p);
    return v;
  };
  // The codes cannot be worked out from the sizes by one rule: 720x576 is "0705" while 720x480 is
  // "7480". A new size therefore needs its own entry.
  const std::vector<std::tuple<int, int, const char*>> sizes = {
      {640, 480, "6480"},   {640, 486, "6486"},   {720, 480, "7480"},   {720, 486, "7486"},   {720, 576, "0705"},
      {960, 720, "0907"},   {1280, 720, "1207"},  {1280, 1080, "1210"}, {1440, 1080, "1410"}, {1920, 1080, "1910"},
      {2048, 1080, "2010"}, {2048, 1556, "2015"}, {3840, 2160, "3821"}, {4096, 2160, "4021"}};
  for (const auto& [w, h, c] : sizes) EXPECT_EQ(EditReadyTranscoder::get_editready_framesize(w, h), code(c)) << c;
  // A plain number, independent of the lambda above, so a mistake in the packing cannot hide by
  // being made on both sides.
  EXPECT_EQ(EditReadyTranscoder::get_editready_framesize(1280, 720), 825372727);
  // Only exact sizes have a code. 1000x562 is not moved to a neighbour, and 720x1280 shows that
  // width and height may not be swapped.
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{960, 540}, {1000, 562}, {720, 1280}, {0, 0}}) {
    try {
      EditReadyTranscoder::get_editready_framesize(w, h);
      ADD_FAILURE() << w << "x" << h << " has no code";
    } catch (const TranscoderError& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("unsupported resolution setting {}x{}", w, h));
    }
  }
}

TEST_F(EditReadyTest, WebProxyPresetTable) {
  // The presets are compared as text, so the order of the keys counts as well as their values. A
  // key added or moved in the transcoder has to be added or moved here too.
  const std::string head =
      R"({"fileTypeFormat":3,"fileNameTemplate":"{{sourcename}}","autoBitrate":false,"entropyCoding":0,)"
      R"("scalingMode":0,"targetBitrate":%BITRATE%,"videosettings":{"framerate":0,"videocodec":1635148593},)"
      R"("enableH264Options":true,"audiosettings":{"audiocodec":1633772397},"enableScalingOptions":true,)"
      R"("presetName":"TARNEL_WEB_PROXY","encodingProfile":0)";
  const std::string colour =
      R"(,"targetColorTransfer":1,"targetColorMatrix":1,"targetColorPrimaries":1,"enableColorConversion":true,)"
      R"("targetColorspace":1)";
  // Builds the wanted text in the order the transcoder writes it: the fixed head with the bitrate
  // put in place of the nine-character placeholder, then the colour keys if wanted, then the frame
  // size as the last key.
  auto expected = [&](const std::string& bitrate, bool with_colour, std::optional<long long> size) {
    std::string text = head;
    text.replace(text.find("%BITRATE%"), 9, bitrate);
    if (with_colour) text += colour;
    if (size) text += ",\"selectedFrameSize\":" + std::to_string(*size);
    return text + "}";
  };
  struct Case {
    const char* name;
    json settings;
    json mediainfo;
    std::string want;
  };
  const long long size_720 = 825372727;
  // The target is 1280x720 unless the record sets a width. A clip that is taller but no wider
  // still gets the frame size, unlike in the edit proxy preset, and so does a clip without media
  // facts. The record's bitrate is in bit/s and is divided by 1000: 5000000 becomes 5000. Width
  // 1920 selects 1920x1080, whose code "1910" is 825831728.
  const std::vector<Case> cases = {
      {"1280x720 clip: no frame size", json::object(), video(1280, 720), expected("3000", true, std::nullopt)},
      {"1920x1080 clip: the 1280x720 code", json::object(), video(1920, 1080), expected("3000", true, size_720)},
      {"no media facts: the code", json::object(), nullptr, expected("3000", true, size_720)},
      {"a taller clip only", json::object(), video(1280, 1080), expected("3000", true, size_720)},
      {"colour keys off", {{"apply_color_conversion", false}}, video(640, 360), expected("3000", false, std::nullopt)},
      {"record bitrate in kbit/s", {{"bitrate", 5000000}}, video(640, 360), expected("5000", true, std::nullopt)},
      {"record width 1920", {{"width", 1920}}, video(3840, 2160), expected("3000", true, 825831728)},
  };
  for (const auto& c : cases) {
    auto t = transcoder(c.settings);
    EXPECT_EQ(t->web_proxy_preset(c.mediainfo).dump(), c.want) << c.name;
    // The file holds the same bytes.
    const fs::path out = dir / "presets";
    // All cases write to the same folder and file name, so every case after the first also shows
    // that an earlier preset is replaced completely.
    fs::create_directories(out);
    const std::string path = t->create_editready_web_proxy_preset(out.string(), c.mediainfo);
    EXPECT_EQ(path, (out / "tarnel_web_proxy.epreset").string());
    EXPECT_EQ(er_read(path), c.want) << c.name;
  }
  // A 960-wide record asks for 960x540, which EditReady lacks.
  auto t = transcoder({{"width", 960}});
  EXPECT_EQ(t->proxy_resolution, std::make_pair(960, 540));
  try {
    // The clip is larger than 960x540, so a frame size is needed and the lookup throws. The error
    // comes when the preset is built, not when the transcoder is created with this width.
    t->web_proxy_preset(video(1920, 1080));
    ADD_FAILURE() << "960x540 has no code";
  } catch (const TranscoderError& e) {
    EXPECT_EQ(std::string(e.what()), "unsupported resolution setting 960x540");
  }
  // The same transcoder still works for a clip that needs no scaling, because the frame size is
  // not looked up in that case.
  EXPECT_EQ(t->web_proxy_preset(video(640, 360)).dump(), expected("3000", true, std::nullopt))
      << "a smaller clip needs no size";
}

TEST_F(EditReadyTest, EditProxyPresetTable) {
  const std::string tail =
      R"(},"fileNameTemplate":"{{sourcename}}","fileTypeFormat":0,"audiosettings":{"audiocodec":1819304813},)"
      R"("scalingMode":0,"enableScalingOptions":true,"presetName":"TARNEL_EDIT_PROXY")";
  // Wanted text for one codec number; the frame size, if there is one, is again the last key.
  auto expected = [&](long long codec, std::optional<long long> size) {
    std::string text = R"({"videosettings":{"framerate":0,"videocodec":)" + std::to_string(codec) + tail;
    if (size) text += ",\"selectedFrameSize\":" + std::to_string(*size);
    return text + "}";
  };
  struct Case {
    const char* name;
    json settings;
    json mediainfo;
    std::string want;
  };
  // Without a requested size there is no selectedFrameSize, even if the media facts are missing.
  // With one, the clip must be larger in both directions: 1920x1080 against 1280x720 is scaled,
  // 1280x1080 is not, as its width is only equal. A requested width or height of 0 counts as no
  // size at all. An unknown codec name falls back to ProRes 422 and raises no error.
  const std::vector<Case> cases = {
      {"defaults: ProRes 422", json::object(), video(1920, 1080), expected(1634755438, std::nullopt)},
      {"HQ", {{"videocodec", "Apple_ProRes_422_HQ"}}, video(1920, 1080), expected(1634755432, std::nullopt)},
      {"4444", {{"videocodec", "Apple_ProRes_4444"}}, nullptr, expected(1634743400, std::nullopt)},
      {"LT", {{"videocodec", "Apple_ProRes_422_LT"}}, nullptr, expected(1634755443, std::nullopt)},
      {"Proxy", {{"videocodec", "Apple_ProRes_422_Proxy"}}, nullptr, expected(1634755439, std::nullopt)},
      {"unknown codec: ProRes 422", {{"videocodec", "DNxHD"}}, nullptr, expected(1634755438, std::nullopt)},
      {"a size for a larger clip", {{"edit_proxy_width", 1280}, {"edit_proxy_height", 720}}, video(1920, 1080),
       expected(1634755438, 825372727)},
      {"a size without media facts", {{"edit_proxy_width", 1280}, {"edit_proxy_height", 720}}, nullptr,
       expected(1634755438, 825372727)},
      {"not larger both ways", {{"edit_proxy_width", 1280}, {"edit_proxy_height", 720}}, video(1280, 1080),
       expected(1634755438, std::nullopt)},
      {"one side 0 keeps the size", {{"edit_proxy_width", 1280}, {"edit_proxy_height", 0}}, video(1920, 1080),
       expected(1634755438, std::nullopt)},
  };
  for (const auto& c : cases) {
    auto t = transcoder();
    // The edit proxy's settings are passed in as an argument and are not taken from the
    // transcoder, so a transcoder with empty settings serves all cases.
    EXPECT_EQ(EditReadyTranscoder::edit_proxy_preset(c.settings, c.mediainfo).dump(), c.want) << c.name;
    const fs::path out = dir / "edit_presets";
    fs::create_directories(out);
    const std::string path = t->create_editready_edit_proxy_preset(out.string(), c.settings, c.mediainfo);
    EXPECT_EQ(path, (out / "tarnel_edit_proxy.epreset").string());
    EXPECT_EQ(er_read(path), c.want) << c.name;
  }
  auto t = transcoder();
  try {
    // The folder is not created on demand: a missing one ends in a TranscoderError, so the caller
    // has to create it first.
    t->create_editready_edit_proxy_preset((dir / "missing" / "folder").string(), json::object(), nullptr);
    ADD_FAILURE() << "no folder to write into";
  } catch (const TranscoderError& e) {
    // A search limited to position 0 tests for a prefix. Only the start of the message is fixed;
    // the reason that follows may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Failed to create EditReady preset: ", 0), 0u) << e.what();
  }
}

TEST_F(EditReadyTest, ThumbnailIntervalAndCommandTable) {
  // The wanted values fit a 160th of the duration in seconds, rounded up to hundredths and never
  // below 0.5. 3600 s gives 22.5; 60 s would give 0.375 and is raised to 0.5; 160.001 s is just
  // above 1 and becomes 1.01. Without facts or without a duration the lowest value is used.
  const std::vector<std::pair<json, double>> cases = {
      {nullptr, 0.5},
      {video(1280, 720, 60000), 0.5},
      {video(1280, 720, 3600000), 22.5},
      {video(1280, 720, 160001), 1.01},
      {video(1280, 720), 0.5},
  };
  for (const auto& [mi, want] : cases) EXPECT_DOUBLE_EQ(EditReadyTranscoder::get_thumbnail_interval(mi), want) << mi.dump();

  auto t = transcoder();
  const std::string b = binary();
  // By default thumbnails are on and 320 wide. The interval is written in its shortest form,
  // "22.5", without trailing zeros.
  EXPECT_EQ(t->create_editready_command("/m/clip.mov", "/w", video(1, 1, 3600000), std::string("/w/p.epreset")),
            (Command{b, "-s", "/m/clip.mov", "-d", "/w", "-t", "-v", "22.5", "-x", "320", "-p", "/w/p.epreset"}));
  EXPECT_EQ(t->create_editready_command("/m/clip.mov", "/w", nullptr, std::string("/w/p.epreset"), true, 960),
            (Command{b, "-s", "/m/clip.mov", "-d", "/w", "-t", "-v", "0.5", "-x", "960", "-p", "/w/p.epreset"}));
  // Turning thumbnails off drops -t, -v and -x together, and a missing preset drops -p, so no
  // switch is left without its value.
  EXPECT_EQ(t->create_editready_command("/m/clip.mov", "/w", nullptr, std::nullopt, false),
            (Command{b, "-s", "/m/clip.mov", "-d", "/w"}));
}

// Numbers are padded to three digits so that sorting by name gives the order in time:
// "clip_12.png" sorts before "clip_7.png", but "clip_007.png" before "clip_012.png". Only a number
// after the last underscore of a .png file is touched.
TEST_F(EditReadyTest, SortIndexedFilesTable) {
  const fs::path d = dir / "thumbs";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clip_7.png", "clip_007.png"},   {"clip_12.png", "clip_012.png"}, {"clip_120.png", "clip_120.png"},
      {"clip_0.png", "clip_000.png"},   {"clip_99.png", "clip_099.png"}, {"clip_005.png", "clip_005.png"},
      {"my_clip_3.png", "my_clip_003.png"}, {"clip_x.png", "clip_x.png"},  {"clip_4.jpg", "clip_4.jpg"},
  };
  // Each file holds its own old name, so the content shows afterwards which file ended up under
  // which new name.
  for (const auto& [from, to] : cases) er_write(d / from, from);
  EditReadyTranscoder::sort_indexed_files(d.string());
  for (const auto& [from, to] : cases) {
    EXPECT_TRUE(fs::exists(d / to)) << from << " -> " << to;
    EXPECT_EQ(er_read(d / to), from) << to;
  }
  // The count must not change: a higher one would mean that old names were left beside the new
  // ones, a lower one that a rename had overwritten another file.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(d)) (void)e, ++n;
  EXPECT_EQ(n, cases.size());
}

TEST_F(EditReadyTest, ParseMessageTable) {
  struct Case {
    std::string line;
    json want;
  };
  const std::string status = R"(STATUS: {"action": "transcode", "progress": 0.5, "destination": "file:///tmp/x/clip.mp4"})";
  // A status line keeps the keys of its JSON object and gains messagetype and the whole line as
  // message. Broken JSON and JSON that is no object give an empty object and do not throw. For log
  // lines, text before the severity is dropped, a blank after the colon is required, and only the
  // first separator splits, so "DEBUG: x: y" keeps "x: y".
  const std::vector<Case> cases = {
      {status,
       {{"action", "transcode"}, {"progress", 0.5}, {"destination", "file:///tmp/x/clip.mp4"},
        {"messagetype", "status"}, {"message", status}}},
      {"STATUS: {not json", json::object()},
      {"STATUS: [1, 2]", json::object()},
      {"ERROR: could not open clip", {{"messagetype", "log"}, {"severity", "ERROR"}, {"message", "could not open clip"}}},
      {"12:00:01 WARNING: low disk", {{"messagetype", "log"}, {"severity", "WARNING"}, {"message", "low disk"}}},
      {"INFO: done", {{"messagetype", "log"}, {"severity", "INFO"}, {"message", "done"}}},
      {"DEBUG: x: y", {{"messagetype", "log"}, {"severity", "DEBUG"}, {"message", "x: y"}}},
      {"ERROR:no blank", json::object()},
      {"frame 12 of 200", json::object()},
      {"", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(EditReadyTranscoder::parse_edit_ready_message(c.line), c.want) << c.line;
}

TEST_F(EditReadyTest, ProxyFileInTheWorkDirectoryTable) {
  // The blank in the folder name is deliberate: it makes the %20 case below depend on the URL
  // being decoded.
  const fs::path work = dir / "work dir";
  // b.mp4 is written before a.mp4, so the fallback to a.mp4 has to come from the names and not
  // from the order of creation.
  er_write(work / "b.mp4", "b");
  er_write(work / "a.mp4", "a");
  er_write(work / "sub" / "clip.mp4", "c");
  er_write(dir / "outside.mp4", "o");
  // Both links have paths inside the work directory but lead out of it, one as a file and one as a
  // folder on the way. Comparing path prefixes alone would accept them; the links have to be
  // resolved first.
  fs::create_symlink(dir / "outside.mp4", work / "link.mp4");
  fs::create_directory_symlink(dir, work / "up");
  const std::string first = (work / "a.mp4").string();
  // The destination may be a plain path or a file URL, with or without "localhost" and with blanks
  // encoded or not. It is used only if it resolves to an existing regular file below the work
  // directory. In every other case, including the work directory itself and an empty text, the
  // first .mp4 by name is taken.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"file://" + (work / "sub" / "clip.mp4").string(), (work / "sub" / "clip.mp4").string()},
      {"file://" + dir.string() + "/work%20dir/b.mp4", (work / "b.mp4").string()},
      {(work / "b.mp4").string(), (work / "b.mp4").string()},
      {"file://localhost" + (work / "b.mp4").string(), (work / "b.mp4").string()},
      {"file://" + (dir / "outside.mp4").string(), first},
      {"file://" + (work / ".." / "outside.mp4").string(), first},
      {"file://" + (work / "link.mp4").string(), first},
      {"file://" + (work / "up" / "outside.mp4").string(), first},
      {"file://" + (work / "missing.mp4").string(), first},
      {"file://" + work.string(), first},
      {std::nullopt, first},
      {std::string(""), first},
  };
  for (const auto& [destination, want] : cases)
    EXPECT_EQ(EditReadyTranscoder::proxy_file_in(destination, work.string()), want) << destination.value_or("none");
  // This folder was never created. The result is then no file at all, not an exception.
  EXPECT_EQ(EditReadyTranscoder::proxy_file_in(std::nullopt, (dir / "empty").string()), std::nullopt);
}

TEST_F(EditReadyTest, StandInRunsTable) {
  auto t = transcoder();
  // client owns the API object and a only refers to it, so client has to stay in scope for as long
  // as a is used.
  auto client = api();
  TarnelAPI& a = *client;
  struct Case {
    std::string mode;
    int errorcode;
    std::string stdout_has;
    std::string stderr_has;
    bool destination_inside;
  };
  // A negative code stands for the signal that ended the program: the silent run is killed with
  // signal 9 when its idle limit passes, hence -9. Where destination_inside is false, the
  // destination is not checked by the loop at all.
  const std::vector<Case> cases = {
      {"ok", 0, "INFO: done", "", true},
      // 5000 lines on each output at once: the readers' queues fill, the
      // program ends with most of them still queued, and every line is read.
      {"flood", 0, "INFO: done", "", true},
      {"exit", 3, "STATUS: ", "encoder failed", false},
      {"silence", -9, "", "", false},
      {"escape", 0, "INFO: done", "", false},
  };
  for (const auto& c : cases) {
    // A short idle limit only where silence is the case: a loaded machine
    // can keep the other runs quiet for a few seconds.
    editready_seams().idle_limit = c.mode == "silence" ? 2 : 120;
    mode(c.mode);
    // Without this, the ids of earlier cases would stay in the file and the check at the end of
    // the loop would no longer speak for this run alone.
    fs::remove(state_ / "pids");
    const fs::path out = dir / ("out_" + c.mode);
    Command cmd = web_command(*t, out);
    // Without a job id there is no job to report progress to, so only the returned result is
    // looked at.
    EditReadyRunResult r = t->execute_editready_command(cmd, &a, std::nullopt);
    EXPECT_EQ(r.errorcode, c.errorcode) << c.mode;
    EXPECT_NE(r.stdout_text.find(c.stdout_has), std::string::npos) << c.mode << ": " << r.stdout_text;
    // The result keeps just the end of each output, at most 1000 bytes, even after a flood of
    // thousands of lines.
    EXPECT_LE(r.stdout_text.size(), 1000u) << c.mode;
    if (c.stderr_has.empty()) EXPECT_EQ(r.stderr_text, "") << c.mode;
    else EXPECT_NE(r.stderr_text.find(c.stderr_has), std::string::npos) << c.mode << ": " << r.stderr_text;
    if (c.destination_inside) {
      // Stops the test if there is no destination, as the next check is meaningless without one.
      ASSERT_TRUE(r.destination_file) << c.mode;
      EXPECT_EQ(EditReadyTranscoder::proxy_file_in(r.destination_file, out.string()), (out / "clip.mp4").string())
          << c.mode;
      // The name is still unpadded here: running the command does not rename thumbnails, that is
      // the job of sort_indexed_files().
      EXPECT_TRUE(fs::exists(out / "clip_0.png")) << c.mode << ": thumbnails";
    }
    // The program must be gone by the time execute_editready_command() returns, including the one
    // that was killed for being silent.
    for (pid_t p : standin_pids()) EXPECT_FALSE(er_alive(p)) << c.mode << ": EditReady " << p << " outlived its run";
  }
  // The flood's last standard-output lines came through.
  mode("flood");
  // The idle limit is still the 120 set by the table's last case. The destination has to appear in
  // the kept end of the output, so losing the lines queued when the program ended would show here.
  EditReadyRunResult flood = t->execute_editready_command(web_command(*t, dir / "out_flood2"), &a, std::nullopt);
  EXPECT_NE(flood.stdout_text.find("\"destination\": \"file://"), std::string::npos) << flood.stdout_text;

  // An escaping destination is named, but the proxy is the work directory's
  // own file, and the file outside stays where it is.
  mode("escape");
  // A new folder, so that a clip.mp4 left by the escape run of the table cannot make the check
  // below pass.
  const fs::path out = dir / "out_escape2";
  EditReadyRunResult escape = t->execute_editready_command(web_command(*t, out), &a, std::nullopt);
  ASSERT_TRUE(escape.destination_file);
  EXPECT_NE(escape.destination_file->find("outside.mp4"), std::string::npos);
  EXPECT_EQ(EditReadyTranscoder::proxy_file_in(escape.destination_file, out.string()), (out / "clip.mp4").string());
  EXPECT_EQ(er_read(state_ / "outside.mp4"), "not a proxy");
}

TEST_F(EditReadyTest, ProgressGoesToTheJobCappedAt90) {
  auto t = transcoder();
  auto client = api();
  TarnelAPI& a = *client;
  const std::string job_id = seed_job("STARTED");
  // Every clock reading is 10 s after the last: each new value may go out.
  double now = 0;
  // The readings are 10, 20, 30 and so on. The lambda refers to the local now, which is why the
  // seam must not outlive the test; TearDown puts the default back.
  editready_seams().clock = [&] { return now += 10; };
  const fs::path script = dir / "lines.sh";
  // Three status lines: a valid one, one whose progress is text, which must neither stop the run
  // nor count as a value, and one with a higher progress and a different destination.
  er_write(script,
           "#!/bin/sh\n"
           "echo 'STATUS: {\"action\": \"transcode\", \"progress\": 0.5, \"destination\": \"file:///tmp/x/clip.mp4\"}'\n"
           "echo 'STATUS: {\"action\": \"transcode\", \"progress\": \"half\"}'\n"
           "echo 'STATUS: {\"action\": \"transcode\", \"progress\": 0.95, \"destination\": \"file:///tmp/y.mp4\"}'\n");
  // The script is started directly by its path, so it needs the execute permission, which a newly
  // written file does not have.
  fs::permissions(script, fs::perms::owner_all);
  EditReadyRunResult r = t->execute_editready_command({script.string()}, &a, job_id);
  EXPECT_EQ(r.errorcode, 0);
  EXPECT_EQ(r.destination_file, std::optional<std::string>("file:///tmp/x/clip.mp4")) << "the first one counts";
  // 0.95 would be 95 percent and is held at 90. Reaching 90 also shows that the bad second line
  // did not block the third, since the first alone gives 50.
  EXPECT_EQ(cloud_job(job_id).value("progress_processed", -1), 90);
  // Running the command only reports progress. Setting the job's final status is left to the code
  // around it.
  EXPECT_EQ(cloud_job(job_id).value("status", ""), "STARTED");
}

TEST_F(EditReadyTest, ErrorLineFailsTheJobOnceEditReadyExited) {
  seed_asset();
  auto t = transcoder();
  auto client = api();
  TarnelAPI& a = *client;
  mode("error");
  // The clip has to lie in "clips" below the mount point, because the row added below names it by
  // that folder and its file name.
  const fs::path clip = er_clip(fs::path(mnt()) / "clips");
  const std::string job_id = seed_job("STARTED", {{"object_id", tsg::testing::TC_ASSET_1}});
  auto job = add_job(constants::TRANSCODING_STATUS_STARTED, tsg::testing::TC_STUB_TRANSCODER, "clips",
                     clip.filename().string(), job_id);
  // execute() makes its work directory below this folder, with a name starting with "editready_";
  // the loop at the end searches for leftovers by that prefix.
  const std::string root = utils::get_root_tmp_dir(*t->config);
  // update_job_on_crash() wraps the work: a failure inside execute() does not reach the test but
  // becomes the job's FAILED status and error message.
  t->update_job_on_crash(a, job, mnt(), [&] { t->execute(a, job, video(320, 180, 2000), nullptr); });
  const json cloud = cloud_job(job_id);
  EXPECT_EQ(cloud.value("status", ""), "FAILED");
  EXPECT_NE(cloud.value("error_message", "").find("could not decode"), std::string::npos) << cloud.dump();
  // The stand-in had ended by itself (it goes on for a second after the line).
  const auto pids = standin_pids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(er_alive(pids[0]));
  // A single start: the failed run is not repeated.
  EXPECT_EQ(runs().size(), 1u);
  bool left = false;
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().rfind("editready_", 0) == 0) left = true;
  EXPECT_FALSE(left) << "the work directory goes";
}

TEST_F(EditReadyTest, ExistingEditProxyIsLookedForWhereTheHandlerWrites) {
  seed_asset();
  const fs::path clip = er_clip(fs::path(mnt()) / "clips");
  std::vector<std::string> stored;
  // Takes the place of the real storing step and records where each proxy would go. It is called
  // while the finished proxy still exists, which the check inside confirms.
  edit_proxy_store_seams().store = [&](TarnelAPI&, const Config&, const EditProxyTarget& target,
                                       const TranscodingJobModel&, const std::string& proxy_path,
                                       const std::string& filename, bool, const std::optional<std::string>&) {
    EXPECT_TRUE(fs::exists(proxy_path));
    stored.push_back(target.local_storage_path + "|" + filename);
    return std::optional<StoredEditProxy>(StoredEditProxy{"proxies/clips", filename});
  };
  struct Case {
    const char* name;
    std::vector<std::string> present;  // relative to the mount point
    bool skipped;
  };
  // The handler writes to the configured "proxies" path plus the clip's own folder, so only
  // proxies/clips/clip_editproxy.mov counts as an existing proxy. The same name beside the source
  // clip must not prevent the run.
  const std::vector<Case> cases = {
      {"a stray file in the job's folder", {"clips/clip_editproxy.mov"}, false},
      {"one where the handler writes", {"proxies/clips/clip_editproxy.mov"}, true},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    for (const char* f : {"clips/clip_editproxy.mov", "proxies/clips/clip_editproxy.mov"}) fs::remove(fs::path(mnt()) / f);
    for (const auto& f : c.present) er_write(fs::path(mnt()) / f, "earlier");
    fs::remove(state_ / "runs");
    stored.clear();
    auto t = transcoder({{"create_edit_proxy", true}, {"edit_proxy_local_storage_path", "proxies"}});
    auto client = api();
  TarnelAPI& a = *client;
    // The edit proxy has a cloud job of its own, separate from the one the row carries. The status
    // and message checked below belong to this one.
    const std::string sub = seed_job("STARTED");
    auto job = add_job(constants::TRANSCODING_STATUS_STARTED, tsg::testing::TC_STUB_TRANSCODER, "clips",
                       clip.filename().string(), seed_job("STARTED"));
    // One output folder per case, so a proxy made by an earlier case cannot be taken for a new
    // one.
    const fs::path out = dir / "edit_out" / c.name;
    fs::create_directories(out);
    t->create_and_upload_edit_proxy(clip.string(), out.string(), a, job, {{"id", sub}}, video(320, 180, 2000));
    const json cloud = cloud_job(sub);
    if (c.skipped) {
      // An existing proxy is not an error: the job ends as SKIPPED with a message that names the
      // file, and neither EditReady nor the storing step is reached.
      EXPECT_EQ(cloud.value("status", ""), "SKIPPED") << c.name;
      EXPECT_EQ(cloud.value("error_message", ""), "edit proxy clip_editproxy.mov already exists") << c.name;
      EXPECT_TRUE(runs().empty()) << c.name << ": EditReady is not run";
      EXPECT_TRUE(stored.empty()) << c.name;
    } else {
      EXPECT_EQ(cloud.value("status", ""), "FINISHED") << c.name << ": " << cloud.dump();
      EXPECT_EQ(stored, std::vector<std::string>{"proxies|clip_editproxy.mov"}) << c.name;
      ASSERT_EQ(runs().size(), 1u) << c.name;
    }
  }
}

TEST_F(EditReadyTest, RestartedRowMakesOnlyItsOpenEditProxy) {
  seed_asset();
  const fs::path clip = er_clip(fs::path(mnt()) / "clips");
  int stores = 0;
  edit_proxy_store_seams().store = [&](TarnelAPI&, const Config&, const EditProxyTarget&, const TranscodingJobModel&,
                                       const std::string&, const std::string& filename, bool,
                                       const std::optional<std::string>&) {
    ++stores;
    return std::optional<StoredEditProxy>(StoredEditProxy{"clips", filename});
  };
  auto t = transcoder({{"create_edit_proxy", true}});
  auto client = api();
  TarnelAPI& a = *client;
  // The state after an interruption between the two steps: the web proxy's job is finished in the
  // cloud, the edit proxy's job is still open.
  const std::string proxy_job = seed_job("FINISHED", {{"object_id", tsg::testing::TC_ASSET_1}, {"progress_processed", 100}});
  const std::string edit_job = seed_job("STARTED", {{"object_id", tsg::testing::TC_ASSET_1}});
  auto job = add_job(constants::TRANSCODING_STATUS_QUEUED, tsg::testing::TC_STUB_TRANSCODER, "clips",
                     clip.filename().string(), proxy_job);
  // The statuses stored in the row differ on purpose from those in the cloud: the row still has
  // the proxy as STARTED. The proxy is not made again below, so the cloud's status is the one that
  // decides.
  Transcoder::update_job_spec(job, {{"subjobs", {{"proxy", {{"id", proxy_job}, {"status", "STARTED"}}},
                                                 {"edit_proxy", {{"id", edit_job}, {"status", "WAITING"}}}}}});

  // The slot rule keeps the row although its own job is finished, and the
  // start leaves that job as it is.
  EXPECT_FALSE(t->queued_job_handled(a, job));
  EXPECT_TRUE(row(job.id)) << "the row stays";
  // The row is remembered in this set, which marks that its own job is already settled although
  // the row still has work.
  EXPECT_EQ(t->rows_keeping_their_job.count(job.id), 1u);

  // Stands for the step from queued to started. The row is saved so that the database agrees with
  // the object before execute() works on it.
  job.job_status = constants::TRANSCODING_STATUS_STARTED;
  db.atomic_save(job);
  t->update_job_on_crash(a, job, mnt(), [&] { t->execute(a, job, video(320, 180, 2000), nullptr); });
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u) << "only the edit proxy is made";
  const json& args = all[0];
  // -t is the thumbnail switch and belongs to the web proxy's command, so its absence tells the
  // two kinds of run apart.
  EXPECT_EQ(std::find(args.begin(), args.end(), "-t"), args.end()) << "the edit-proxy run has no thumbnails";
  EXPECT_EQ(stores, 1);
  EXPECT_EQ(cloud_job(proxy_job).value("status", ""), "FINISHED");
  EXPECT_EQ(cloud_job(edit_job).value("status", ""), "FINISHED");
  EXPECT_EQ(cloud_job(edit_job).value("progress_processed", -1), 100);
  EXPECT_FALSE(row(job.id)) << "the row is done";

  // With both settled the base rule drops the row.
  auto again = add_job(constants::TRANSCODING_STATUS_QUEUED, tsg::testing::TC_STUB_TRANSCODER, "clips",
                       clip.filename().string(), proxy_job);
  // A second row for the same two jobs, this time without stored statuses; both jobs are now
  // FINISHED in the cloud, so nothing is left to do and the row is removed.
  Transcoder::update_job_spec(again, {{"subjobs", {{"proxy", {{"id", proxy_job}}}, {"edit_proxy", {{"id", edit_job}}}}}});
  EXPECT_TRUE(t->queued_job_handled(a, again));
  EXPECT_FALSE(row(again.id));
}

TEST_F(EditReadyTest, OutputTailsKeepWholeCharacters) {
  auto t = transcoder();
  auto client = api();
  const fs::path script = dir / "accents.sh";
  std::string accents;
  // Every character takes two bytes. If the last 1000 bytes including the newline were cut out,
  // 999 bytes of accents would remain, an odd number, and the text would start in the middle of a
  // character.
  for (int i = 0; i < 701; ++i) accents += "\xc3\xa9";  // 1402 bytes of "é"
  er_write(script, "#!/bin/sh\necho 'INFO: " + accents + "'\necho '" + accents + "' >&2\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  EditReadyRunResult r = t->execute_editready_command({script.string()}, client.get(), std::nullopt);
  EXPECT_EQ(r.errorcode, 1);
  for (const std::string* text : {&r.stdout_text, &r.stderr_text}) {
    EXPECT_LE(text->size(), 1000u);
    // The lower bound shows that only the few bytes of a broken character are given up, not the
    // whole tail.
    EXPECT_GE(text->size(), 990u);
    // The JSON library throws when it writes text that is not valid UTF-8, so dump() serves as the
    // check.
    EXPECT_NO_THROW((void)json(*text).dump()) << "a tail that starts inside a character is no valid text";
  }
}

TEST_F(EditReadyTest, SubJobsTable) {
  seed_asset();
  auto client = api();
  TarnelAPI& a = *client;
  const std::string parent = seed_job("STARTED");
  struct Case {
    const char* name;
    json settings;
    bool edit;
  };
  // The clip is 1920x1080. The minimums are inclusive: 1920 and 1080 are enough, while 1921 or
  // 1081 alone rules the edit proxy out.
  const std::vector<Case> cases = {
      {"no edit proxy asked", json::object(), false},
      {"asked", {{"create_edit_proxy", true}}, true},
      {"narrower than the minimum", {{"create_edit_proxy", true}, {"min_width", 1921}}, false},
      {"lower than the minimum", {{"create_edit_proxy", true}, {"min_height", 1081}}, false},
      {"exactly the minimum", {{"create_edit_proxy", true}, {"min_width", 1920}, {"min_height", 1080}}, true},
  };
  for (const auto& c : cases) {
    auto t = transcoder(c.settings);
    // The row's job hangs below a parent, so that the test can show that the new edit proxy job
    // gets the same parent and is not placed under the row's job.
    const std::string row_job = seed_job("STARTED", {{"parent_id", parent}});
    auto job = add_job(constants::TRANSCODING_STATUS_STARTED, tsg::testing::TC_STUB_TRANSCODER, "clips", "clip.mov",
                       row_job);
    const json subs = t->create_jobs(a, job, video(1920, 1080));
    // The web proxy reuses the row's own job; only the edit proxy gets a newly created one.
    EXPECT_EQ(subs["proxy"].value("id", ""), row_job) << c.name;
    ASSERT_EQ(subs.contains("edit_proxy"), c.edit) << c.name;
    // subs is const, and reading a key that is missing from a const JSON object is not allowed, so
    // cases without an edit proxy have to stop here.
    if (!c.edit) continue;
    const json edit = cloud_job(subs["edit_proxy"].value("id", ""));
    EXPECT_EQ(edit.value("title", ""), "clip.mov [Edit Proxy]") << c.name;
    EXPECT_EQ(edit.value("status", ""), "WAITING") << c.name;
    EXPECT_EQ(edit.value("parent_id", ""), parent) << c.name;
    EXPECT_EQ(edit.value("progress_processed", -1), 0) << c.name;
    EXPECT_EQ(edit.value("progress_total", -1), 100) << c.name;
    EXPECT_EQ(edit.value("object_id", ""), tsg::testing::TC_ASSET_1) << c.name;
  }
  // The edit proxy needs the clip's video facts.
  auto t = transcoder({{"create_edit_proxy", true}});
  // With an edit proxy asked for, missing media facts are an error and not a silent "no", because
  // the minimum size cannot be judged without them.
  EXPECT_THROW(t->should_create_edit_proxy(nullptr), TranscoderError);
}
