/*
 * Checks MediaInfo data at three levels: values built from XML or JSON, a read through the library
 * in the test process, and a read in a child process with a time limit and a cache. The value
 * tests need no files, while the MediaInfoRun tests work in the fixture's temporary folder with
 * its cache database and log capture. Children are counted from captured log messages, so a cache
 * hit or a skip shows as a count that does not grow. The library name set in the last test stays
 * in force until it is set again.
 */
#include "media/media_info.h"

#include "media/media_test_fixture.h"
#include "db/shared_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace tsg {
namespace {

using namespace tsg::utils;
using tsg::testing::MediaTest;
using nlohmann::json;

// The cases fit one rule: lower-case the name, turn each character such as "(" or "/" into an
// underscore, then drop the trailing underscore. "Channel(s)_Original" keeps two underscores in
// the middle, one from ")" and one of its own, so inner runs must not be merged.
TEST(MediaInfoNaming, FieldNamesBecomeAttributeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Channel(s)", "channel_s"},
      {"Channel(s)_Original", "channel_s__original"},
      {"Channel_s_", "channel_s"},
      {"Bit_depth", "bit_depth"},
      {"Format/Info", "format_info"},
      {"Duration", "duration"},
      {"File_last_modification_date__local_", "file_last_modification_date__local"},
  };
  for (const auto& [field, attribute] : cases) EXPECT_EQ(media_info_attribute_name(field), attribute) << field;
}

TEST(MediaInfoValue, ReportFieldsBecomeAttributesWithFurtherRenderings) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<Mediainfo version="23.04"><File>
<track type="General"><Format>MPEG-4</Format><Duration>1000</Duration><Duration>1 s 0 ms</Duration>
<Duration>00:00:01.000</Duration><Frame_rate>25.000</Frame_rate></track>
<track type="Audio"><Channel_s_>2</Channel_s_><Channel_s_>2 channels</Channel_s_></track>
</File></Mediainfo>)";
  MediaInfoCustom value = MediaInfoCustom::from_mediainfo_xml(xml);
  ASSERT_EQ(value.tracks.size(), 2u);
  const MediaInfoTrack& general = value.tracks[0];
  EXPECT_EQ(general.track_type(), "General");
  // The first of several equal fields gives the plain attribute, and the later ones are gathered
  // in order under the "other_" name. Whole numbers such as 1000 become JSON numbers.
  EXPECT_EQ(*general.get("duration"), json(1000));
  EXPECT_EQ(*general.get("other_duration"), json({"1 s 0 ms", "00:00:01.000"}));
  // A decimal stays text, which keeps its trailing zeros; get_number converts it on demand.
  EXPECT_EQ(*general.get("frame_rate"), json("25.000"));
  EXPECT_EQ(general.get_number("frame_rate"), 25.0);
  // An absent attribute is a null pointer, so the dereferences in this test hold only for
  // attributes known to be present.
  EXPECT_EQ(general.get("width"), nullptr);
  EXPECT_EQ(*value.tracks[1].get("channel_s"), json(2));
  EXPECT_THROW(MediaInfoCustom::from_mediainfo_xml("not xml"), std::runtime_error);
}

TEST(MediaInfoValue, JsonFormRebuildsTheSameValueAndAppliesTheLutRuleOnlyFromJson) {
  MediaInfoCustom value;
  value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{
      {"track_type", "General"}, {"file_extension", "cube"}, {"format", "Unknown"}});
  value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{
      {"track_type", "Video"}, {"width", 1920}, {"frame_rate", "25.000"}, {"other_width", {"1 920 pixels"}}});
  const json form = value.to_json();
  EXPECT_EQ(form["tracks"][1]["width"], 1920);
  MediaInfoCustom rebuilt = MediaInfoCustom::from_json(form);
  EXPECT_EQ(rebuilt.to_json(), form);

  // The copy keeps the source value free of overrides. The cube track gets its type only on the
  // way through media_info_from_json, not from apply_media_info_overrides alone.
  MediaInfoCustom read = value;
  apply_media_info_overrides(read);  // a value read from MediaInfo
  EXPECT_FALSE(read.tracks[0].has("internet_media_type"));
  MediaInfoCustom from_text = media_info_from_json(form.dump());
  EXPECT_EQ(from_text.tracks[0].get_text("internet_media_type"), "application/lut");
  // get_text also renders a numeric attribute, here 1920, as text.
  EXPECT_EQ(from_text.tracks[1].get_text("width"), "1920");

  // Absent or malformed JSON text gives a value without tracks, whereas malformed XML throws.
  EXPECT_TRUE(media_info_from_json(std::string()).tracks.empty());
  EXPECT_TRUE(media_info_from_json(std::string("{not json")).tracks.empty());
}

TEST(MediaInfoValue, ProjectOverrides) {
  struct Case {
    std::string extension, format, expected;
  };
  // Extension and format must both match: "prproj" gets the project type with GZip but not with
  // ZIP.
  const std::vector<Case> cases = {
      {"prproj", "GZip", "application/premiere_pro_project"},
      {"prproj", "ZIP", ""},
      {"aep", "RIFF", "application/after_effects_project"},
      {"mov", "MPEG-4", ""},
  };
  for (const auto& c : cases) {
    MediaInfoCustom value;
    value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{
        {"track_type", "General"}, {"file_extension", c.extension}, {"format", c.format}});
    apply_media_info_overrides(value);
    // The default lets an absent attribute be compared with the expected text in the same way as a
    // present one.
    EXPECT_EQ(value.tracks[0].get_text("internet_media_type").value_or(""), c.expected) << c.extension;
  }
}

using MediaInfoRun = MediaTest;

TEST_F(MediaInfoRun, LibraryReadsTheTracksOfAMovInThisProcess) {
  auto value = get_mediainfo(make_mov());
  ASSERT_TRUE(value);
  ASSERT_TRUE(value->has_track_type("General"));
  auto video = value->tracks_of_type("Video");
  ASSERT_EQ(video.size(), 1u);
  // The size and rate are those that make_mov passes to ffmpeg: 160x120 at 25 frames per second.
  EXPECT_EQ(*video[0]->get("width"), json(160));
  EXPECT_EQ(video[0]->get_number("frame_rate"), 25.0);
  EXPECT_EQ(video[0]->get_text("format"), "AVC");
  EXPECT_TRUE(value->has_track_type("Audio"));
  EXPECT_EQ(value->tracks[0].track_type(), "General");
  // A missing file gives an empty result, not an exception.
  EXPECT_FALSE(get_mediainfo((dir_ / "missing.mov").string()));
}

TEST_F(MediaInfoRun, ChildReadsTheFileAndTheCacheAnswersTheNextCall) {
  const std::string mov = make_mov();
  auto first = get_media_info_with_timeout(mov, false, {.timeout = 30});
  ASSERT_TRUE(first);
  ASSERT_EQ(mediainfo_children().size(), 1u);
  // A signal 0 still succeeds on a zombie, so this also proves that the child was waited for.
  EXPECT_TRUE(process_gone(mediainfo_children()[0]));
  EXPECT_EQ(first->to_json(), get_mediainfo(mov)->to_json());

  auto record = get_cache_record(get_files_media_info_cache_key(mov));
  ASSERT_TRUE(record);
  json entry = json::parse(record->value);
  EXPECT_EQ(entry["file_size"], static_cast<int64_t>(std::filesystem::file_size(mov)));
  // The media info is stored as JSON text inside the JSON entry, so a reader has to parse twice.
  EXPECT_TRUE(entry["media_info"].is_string());

  auto second = get_media_info_with_timeout(mov, false, {.timeout = 30});
  ASSERT_TRUE(second);
  EXPECT_EQ(mediainfo_children().size(), 1u);  // no second child
  EXPECT_EQ(second->to_json(), first->to_json());
}

TEST_F(MediaInfoRun, CacheEntryOfAGrownFileOrOlderThanThirtyDaysIsDropped) {
  const std::string mov = make_mov();
  const std::string key = get_files_media_info_cache_key(mov);
  auto value = get_mediainfo(mov);
  ASSERT_TRUE(value);

  set_files_media_info_cache(mov, *value);
  ASSERT_TRUE(get_files_media_info_cache(mov));
  // The temporary stream closes at the end of this statement, so the file is 5 bytes longer before
  // the next lookup compares sizes.
  std::ofstream(mov, std::ios::app) << "grown";
  EXPECT_FALSE(get_files_media_info_cache(mov));
  // The lookup itself deletes the stale row; it does not merely ignore it.
  EXPECT_FALSE(get_cache_record(key));

  // Saving again records the grown size, so age is the one reason left for the next drop.
  set_files_media_info_cache(mov, *value);
  auto record = get_cache_record(key);
  ASSERT_TRUE(record);
  // 31 days is just past the limit of 30; the row is saved back directly because the cache
  // function would stamp its own time.
  record->created_at = utc_now() - std::chrono::hours(24 * 31);
  atomic_save(db_cache, *record);
  EXPECT_FALSE(get_files_media_info_cache(mov));
  EXPECT_FALSE(get_cache_record(key));

  // A file without a media track is not cached.
  const std::string text = write_file("notes.bin", "just some text");
  // The caller still gets the General track; just the saving is left out.
  auto general_only = get_media_info_with_timeout(text, false, {.timeout = 30});
  ASSERT_TRUE(general_only);
  EXPECT_FALSE(general_only->has_track_type("Video"));
  EXPECT_FALSE(get_cache_record(get_files_media_info_cache_key(text)));
}

TEST_F(MediaInfoRun, TimeOutKillsTheChildAndLeavesNoZombie) {
  // No fresh start of the program reads a file within 10 ms.
  const std::string mov = make_mov("x.mov");
  try {
    get_media_info_with_timeout(mov, false, {.timeout = 0.01, .cache_result = false});
    // FAIL leaves the test at once, so the checks after the catch run only when the time-out was
    // raised.
    FAIL() << "no time-out";
  } catch (const MediaInfoTimeoutError& e) {
    // The message starts with the time limit as given, then a colon.
    EXPECT_EQ(std::string(e.what()), "0.01:Timeout error during mediainfo extraction \"" + mov + "\"");
  }
  ASSERT_EQ(mediainfo_children().size(), 1u);
  EXPECT_TRUE(process_gone(mediainfo_children()[0]));
  EXPECT_TRUE(sink_->contains("Kill mediainfo subprocess by timeout " + mov));
}

TEST_F(MediaInfoRun, SkipsWithoutStartingAChild) {
  const std::string mov = make_mov();
  // The second argument turns data reading off. The logged URL must lose its query string, as that
  // can carry a signature.
  EXPECT_FALSE(get_media_info_with_timeout("https://edge.example/a.mov?X-Signature=secret", true));
  EXPECT_TRUE(sink_->contains("Skip mediainfo extraction for https://edge.example/a.mov as data read is disabled"));
  EXPECT_FALSE(sink_->contains("secret"));
  // The given extension decides, although the file itself is a .mov, and the log shows it in upper
  // case.
  EXPECT_FALSE(get_media_info_with_timeout(mov, false, {.file_extension = ".xml"}));
  EXPECT_TRUE(sink_->contains("Skip mediainfo extraction for " + mov + " file \".XML\""));
  EXPECT_FALSE(get_media_info_with_timeout(mov, false, {.timeout = 0}));
  // This has to come before the next call, which does start a child.
  EXPECT_TRUE(mediainfo_children().empty());
  // A source that does not exist: the child answers nothing.
  EXPECT_FALSE(get_media_info_with_timeout((dir_ / "gone.mov").string(), false, {.timeout = 30}));
  EXPECT_EQ(mediainfo_children().size(), 1u);
}

TEST_F(MediaInfoRun, ExistenceCheckPassesWithTheLibraryAndRaisesWithoutIt) {
  const logging::Logger& app_logger = logging::get_logger("app");
  EXPECT_NO_THROW(check_mediainfo_existence(app_logger));
  set_media_info_library("libmediainfo-missing.so.0");
  EXPECT_THROW(check_mediainfo_existence(app_logger), MediaInfoLibraryError);
  // Put the working name back before any further check, as the setting outlives this test and
  // later reads in the same process would fail.
  set_media_info_library("libmediainfo.so.0");
  EXPECT_TRUE(sink_->contains("Could not find MediaInfo"));
  EXPECT_NO_THROW(check_mediainfo_existence(app_logger));
}

}  // namespace
}  // namespace tsg
