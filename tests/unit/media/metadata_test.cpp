/*
 * Checks how facts about a media file become one JSON map of components, format metadata and
 * has_video, has_audio and has_image flags. The first tests call pure helpers that turn values
 * into text, filter fields and pick defaults from a file extension. The ExtractMetadata tests then
 * run the whole path on files and judge it by the returned map, by the messages caught in sink_
 * and by mediainfo_children(), which shows whether a process was started. Some of them replace
 * entries in the shared metadata_sources() to force a reader's result or failure. The last group
 * runs the extractors registered at start-up, by name, under a time limit.
 */
#include "media/metadata.h"

#include "media/media_test_fixture.h"
#include "media/metadata_sources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tsg {
namespace {

using namespace tsg::utils;
using tsg::testing::MediaTest;
using nlohmann::json;

// Data extractors for the child process tests.
const bool extractors_registered = [] {
  // Registration happens while the constant above is initialised, before any test body runs, so
  // the tests can refer to the extractors by name alone. This one returns its inputs, which shows
  // that both the source and the arguments reach the extractor unchanged.
  register_data_extractor("test.echo", [](const std::string& source, const json& args) {
    return json{{"source", source}, {"args", args}};
  });
  register_data_extractor("test.throw", [](const std::string&, const json&) -> json {
    throw std::runtime_error("damaged file");
  });
  // Never returns, so only the time limit can end a call to it.
  register_data_extractor("test.hang", [](const std::string&, const json&) -> json {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  // Answers at once, then lingers in its exit (a library's clean-up that
  // hangs): the answer has arrived while the child still runs.
  register_data_extractor("test.linger", [](const std::string&, const json&) {
    struct Linger {
      ~Linger() { std::this_thread::sleep_for(std::chrono::seconds(60)); }
    };
    // A function-local static is built on the first call, so only a process that ran this
    // extractor pays for the slow destructor. It runs during normal exit, after the answer below
    // has been returned.
    static Linger linger;
    return json{{"name", "XMP"}};
  });
  // Copies file_size from the arguments into the component, or 0 when it is absent, so that a test
  // can check which size the caller passed. The result is a list holding one component, not a bare
  // object.
  register_data_extractor("test.xmp", [](const std::string&, const json& args) {
    return json::array({{{"name", "http://ns.adobe.com/xap/1.0/"},
                         {"type", "XMP"},
                         {"metadata", {{"CreatorTool", "convert"}, {"size", args.value("file_size", 0)}}}}});
  });
  return true;
}();

// Whole doubles keep a trailing ".0" and booleans are capitalised, as Python's str() prints them.
// The cases sit on both sides of the switch to exponents: 1e15 is written in full but 1e16 is not,
// and 0.0001 stays plain while 1.5e-5 becomes "1.5e-05".
TEST(MetadataValues, TextsOfValues) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json(25.0), "25.0"},   {json(0.1), "0.1"},        {json(1e16), "1e+16"}, {json(1.5e-5), "1.5e-05"},
      {json(123.456), "123.456"}, {json(-2.0), "-2.0"},  {json(true), "True"},  {json(false), "False"},
      {json(3), "3"},         {json("text"), "text"},   {json(0.0001), "0.0001"}, {json(1e15), "1000000000000000.0"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(metadata_value_text(value), text) << value.dump();
}

TEST(MetadataValues, RoundsHalvesToEven) {
  const std::vector<std::tuple<double, int, double>> cases = {
      {0.5, 0, 0.0}, {1.5, 0, 2.0}, {2.5, 0, 2.0}, {-2.5, 0, -2.0}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.4, 0, 2.0}};
  for (const auto& [value, digits, expected] : cases) EXPECT_EQ(round_half_even(value, digits), expected) << value;
}

TEST(MetadataNames, SubtitleSidecarCubeAndFormatName) {
  EXPECT_TRUE(is_subtitle_file({{"format_metadata", {{"format", "WebVTT"}}}}));
  EXPECT_FALSE(is_subtitle_file({{"format_metadata", {{"format", "MPEG-4"}}}}));
  EXPECT_FALSE(is_subtitle_file(json()));

  // Video wins when both flags are set. A subtitle format needs no flag at all, and a null map
  // counts as non-media instead of raising an error.
  EXPECT_EQ(format_name_from_metadata({{"has_video", true}, {"has_audio", true}}), "Video");
  EXPECT_EQ(format_name_from_metadata({{"has_video", false}, {"has_audio", true}}), "Audio");
  EXPECT_EQ(format_name_from_metadata({{"has_image", true}}), "Image");
  EXPECT_EQ(format_name_from_metadata({{"format_metadata", {{"format", "SubRip"}}}}), "SUBTITLES");
  EXPECT_EQ(format_name_from_metadata(json()), "Non-Media");

  // The size limit is inclusive and an empty file is refused: MAX_SIDECAR_FILE_SIZE passes, one
  // byte more does not, and neither does 0. The extension is compared without regard to case.
  const std::vector<std::tuple<std::string, int64_t, bool>> sidecars = {
      {"a.JSON", 10, true}, {"a.xml", MAX_SIDECAR_FILE_SIZE, true}, {"a.csv", MAX_SIDECAR_FILE_SIZE + 1, false},
      {"a.csv", 0, false},  {"a.txt", 10, false}};
  for (const auto& [name, size, expected] : sidecars) EXPECT_EQ(is_sidecar_metadata(name, size), expected) << name;
  // Unlike the side files above, a cube file of size 0 is accepted. The upper limit is the same
  // constant.
  EXPECT_TRUE(is_cube_file("grade.CUBE", 0));
  EXPECT_FALSE(is_cube_file("grade.cube", MAX_SIDECAR_FILE_SIZE + 1));
  EXPECT_FALSE(is_cube_file("grade.look", 10));
}

TEST(MetadataFilter, DropsExcludedPrefixedAndNonScalarFields) {
  const std::vector<std::string> general = {"complete_name", "folder_name"};
  struct Case {
    std::string key;
    json value;
    bool valid;
  };
  // Integers, booleans and strings pass, but a floating-point number, a list and null do not.
  // Other rows fail on the key alone, such as format_profile with its plain string value. The
  // other_width row has both a dropped prefix and a list value, so it does not show which of the
  // two rejects it.
  const std::vector<Case> cases = {
      {"width", 1920, true},           {"codec_id", "avc1", true},       {"flag", true, true},
      {"frame_rate", 25.0, false},     {"other_width", {"1 920"}, false}, {"format_profile", "High", false},
      {"codec_id_url", "http://x", false}, {"encoded_date", "2020", false}, {"track_type", "Video", false},
      {"count_of_stream_of_this_kind", 1, false}, {"complete_name", "/a.mov", false}, {"title", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_component_metadata(c.key, c.value, &general), c.valid) << c.key;
  // Without the list of general keys the same complete_name field is valid, so that exclusion
  // depends on the caller passing the list.
  EXPECT_TRUE(is_valid_component_metadata("complete_name", "/a.mov"));
}

TEST(MetadataDefaults, ExtensionDefaultsByListAndTable) {
  // Joins name and type as "name/type", so one comparison covers the order, the names and the
  // types of the components.
  auto names = [](const json& map) {
    std::vector<std::string> out;
    for (const auto& c : map["components"]) out.push_back(c["name"].get<std::string>() + "/" + c["type"].get<std::string>());
    return out;
  };
  // The listed ".cr3" matches the upper-case file extension, and the format text is that extension
  // in capitals without its dot. These defaults carry no warnings key at all, not even an empty
  // list.
  json r = extract_extension_media_info_metadata("/m/a.CR3", std::nullopt, {".cr3"});
  EXPECT_EQ(names(r), std::vector<std::string>{"IMAGE/IMAGE"});
  EXPECT_EQ(r["format_metadata"], json({{"format", "CR3"}}));
  EXPECT_TRUE(r["has_image"]);
  EXPECT_FALSE(r.contains("warnings"));

  // One entry is written without a dot and the other with one, and both match. An extension in
  // both lists gives two components, video first.
  r = extract_extension_media_info_metadata("/m/a.mxf", std::nullopt, {}, {"mxf"}, {".mxf"});
  EXPECT_EQ(names(r), (std::vector<std::string>{"VIDEO/VIDEO", "AUDIO/AUDIO"}));
  EXPECT_TRUE(r["has_video"] && r["has_audio"]);

  // No list is given here, so both the component and the descriptive format name come from the
  // built-in knowledge of the extension.
  r = extract_extension_media_info_metadata("/m/report.docx");
  EXPECT_EQ(names(r), std::vector<std::string>{"DATA/NON_MEDIA"});
  EXPECT_EQ(r["format_metadata"], json({{"format", "Microsoft Word Document 2007+"}}));

  r = extract_extension_media_info_metadata("/m/a.psd");
  EXPECT_EQ(r["format_metadata"], json({{"format", "Adobe Photoshop"}}));
  EXPECT_TRUE(r["has_image"]);

  // An unknown extension gives the non-media component, while the format metadata passed by the
  // caller is kept as it is. The component has no metadata key when there is nothing to put in it.
  r = extract_extension_media_info_metadata("/m/a.bin", json{{"format", "X"}});
  EXPECT_EQ(names(r), std::vector<std::string>{"NON_MEDIA/NON_MEDIA"});
  EXPECT_EQ(r["format_metadata"], json({{"format", "X"}}));
  EXPECT_FALSE(r["components"][0].contains("metadata"));

  // An explicit empty list as the last argument replaces the non-media default, so the result has
  // no components. The time-out test below expects the same shape.
  r = extract_extension_media_info_metadata("/m/a.bin", std::nullopt, {}, {}, {}, json::array());
  EXPECT_EQ(r["components"], json::array());
}

// ---------------------------------------------------------------------------
// extract_metadata on files
// ---------------------------------------------------------------------------

class ExtractMetadata : public MediaTest {
 protected:
  // Keeps the order of the map, because the tests check which component leads as well as which are
  // present.
  static std::vector<std::string> component_names(const json& map) {
    std::vector<std::string> out;
    for (const auto& c : map["components"]) out.push_back(c["name"].get<std::string>());
    return out;
  }
  // Returns a reference into the map, so the map must be a named object that outlives the result.
  // A missing name gives a shared null value; indexing that constant null by key throws, so a
  // lookup of an absent component fails the test instead of passing quietly.
  static const json& component(const json& map, const std::string& name) {
    for (const auto& c : map["components"])
      if (c["name"] == name) return c;
    static const json none;
    return none;
  }
  // GoogleTest builds a new fixture for each test, so this object's lifetime encloses every test
  // body, including those that assign to metadata_sources().
  MetadataSourcesOverride restore_;
};

// Empty and missing files both end in the same fixed map, and the empty list of children proves
// that this is decided before MediaInfo is started. The last check spells the map out in full,
// since the comparisons above would still pass if no_metadata() itself changed.
TEST_F(ExtractMetadata, EmptyOrMissingFileGivesExactlyTheNoMetadataMapWithoutAChild) {
  const std::string empty = write_file("empty.mov", "");
  EXPECT_EQ(extract_metadata(empty, false), no_metadata());
  EXPECT_TRUE(sink_->contains(empty + ":extract_metadata:empty file"));
  EXPECT_EQ(extract_metadata((dir_ / "gone.mov").string(), false), no_metadata());
  EXPECT_TRUE(mediainfo_children().empty());
  EXPECT_EQ(no_metadata(), json({{"components", {{{"name", "NON_MEDIA"}, {"type", "NON_MEDIA"}}}},
                                 {"format_metadata", json::object()},
                                 {"has_video", false},
                                 {"has_audio", false},
                                 {"has_image", false}}));
}

TEST_F(ExtractMetadata, MovGivesOneComponentPerTrackWithFilteredTextFields) {
  const std::string mov = make_mov();
  json map = extract_metadata(mov, false, {.metadata_timeout = 30});
  std::vector<std::string> names = component_names(map);
  // Must stop the test on failure: the next check takes an iterator three places past the
  // beginning. More than three tracks are allowed, but the first three have a fixed order.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"GENERAL", "VIDEO", "AUDIO"}));
  EXPECT_TRUE(map["has_video"] && map["has_audio"]);
  EXPECT_FALSE(map["has_image"]);
  // When the tracks are used, the warnings key is present even with nothing to report; the results
  // built from extension defaults leave it out.
  EXPECT_EQ(map["warnings"], json::array());
  // Every stored field must be text, even where the source value was a number. The prefixes are
  // tested with rfind at position 0, which returns 0 only when the key starts with them.
  for (const auto& c : map["components"]) {
    ASSERT_TRUE(c["metadata"].is_object());
    for (auto it = c["metadata"].begin(); it != c["metadata"].end(); ++it) {
      EXPECT_TRUE(it.value().is_string()) << it.key();
      EXPECT_NE(it.key().rfind("other_", 0), 0u) << it.key();
      EXPECT_NE(it.key().rfind("format_", 0), 0u) << it.key();
      EXPECT_NE(it.key(), "track_type");
    }
  }
  const json& general = component(map, "GENERAL")["metadata"];
  EXPECT_FALSE(general.contains("complete_name"));
  EXPECT_EQ(general["file_extension"], "mov");
  EXPECT_EQ(component(map, "VIDEO")["metadata"]["width"], "160");
  EXPECT_EQ(map["format_metadata"]["format"], "MPEG-4");
  EXPECT_EQ(map["format_metadata"]["frame_rate"], "25.000");
  // The format keys removed from the components are gathered here instead, and only keys from
  // format_metadata_keys() may appear.
  for (auto it = map["format_metadata"].begin(); it != map["format_metadata"].end(); ++it) {
    const auto& keys = format_metadata_keys();
    EXPECT_NE(std::find(keys.begin(), keys.end(), it.key()), keys.end()) << it.key();
  }
}

TEST_F(ExtractMetadata, WavIsAudioOnly) {
  json map = extract_metadata(make_wav(), false, {.metadata_timeout = 30});
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"GENERAL", "AUDIO"}));
  EXPECT_TRUE(map["has_audio"]);
  EXPECT_FALSE(map["has_video"] || map["has_image"]);
}

TEST_F(ExtractMetadata, PngIsAnImage) {
  json map = extract_metadata(make_image("red.png"), false, {.metadata_timeout = 30});
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"GENERAL", "IMAGE"}));
  EXPECT_TRUE(map["has_image"]);
  EXPECT_EQ(map["format_metadata"]["format"], "PNG");
}

TEST_F(ExtractMetadata, TifReadAsGeneralOnlyTakesTheImageDefaults) {
  // Bytes MediaInfo does not recognise under a .tif name: a General track only.
  const std::string tif = write_file("scan.tif", "not really a tiff");
  // A lone General track under a listed image extension is not enough to call the file media, so
  // the extension decides. The default IMAGE component leads, GENERAL follows, and the format
  // becomes "TIF" from the name, not from anything read in the file.
  json map = extract_metadata(tif, false, {.image_extensions = {".cr3", ".raf", ".tif", ".tiff", ".heic", ".hdr"},
                                           .metadata_timeout = 30});
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"IMAGE", "GENERAL"}));
  EXPECT_EQ(map["format_metadata"], json({{"format", "TIF"}}));
  EXPECT_TRUE(map["has_image"]);
  EXPECT_FALSE(map.contains("warnings"));
}

TEST_F(ExtractMetadata, DocxTakesTheNonMediaDefaultsWithItsGeneralComponent) {
  // The content is plain text, so the Word format and the DATA component can come only from the
  // .docx extension. The General track is still kept behind the default.
  json map = extract_metadata(write_file("report.docx", "hello world"), false, {.metadata_timeout = 30});
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"DATA", "GENERAL"}));
  EXPECT_EQ(component(map, "DATA")["type"], "NON_MEDIA");
  EXPECT_EQ(map["format_metadata"], json({{"format", "Microsoft Word Document 2007+"}}));
  EXPECT_FALSE(map["has_video"] || map["has_audio"] || map["has_image"]);
}

TEST_F(ExtractMetadata, MediaInfoTimeOutGivesTheDefaultsWithoutDefaultComponent) {
  // No fresh start of the program reads a file within 10 ms.
  json map = extract_metadata(make_mov("x.mov"), false, {.mediainfo_timeout = 0.01});
  // This differs from no_metadata(): the component list is empty, without the NON_MEDIA entry. A
  // caller can therefore tell a file that timed out from one that was empty or missing.
  EXPECT_EQ(map, json({{"components", json::array()},
                       {"format_metadata", json::object()},
                       {"has_video", false},
                       {"has_audio", false},
                       {"has_image", false}}));
  // Stops on failure because the next line indexes the first child. That check makes sure the
  // timed-out process has ended and was not left running.
  ASSERT_EQ(mediainfo_children().size(), 1u);
  EXPECT_TRUE(process_gone(mediainfo_children()[0]));
}

TEST_F(ExtractMetadata, XmlKeepsOnlyTheGeneralFormatKeys) {
  const std::string xml = write_file(
      "subs.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tt xmlns=\"http://www.w3.org/ns/ttml\" xml:lang=\"en\">"
      "<body><div><p begin=\"00:00:00.000\" end=\"00:00:01.000\">Hello</p></div></body></tt>\n");
  json map = extract_metadata(xml, false, {.metadata_timeout = 30});
  // MediaInfo's format name survives, but no component is kept, not even GENERAL.
  EXPECT_EQ(map["components"], json::array());
  EXPECT_EQ(map["format_metadata"]["format"], "TTML");
  EXPECT_FALSE(map["has_video"] || map["has_audio"] || map["has_image"]);
}

TEST_F(ExtractMetadata, RedClipWithoutReadersTakesTheR3dDefaultsAndAFailingReaderFallsBackToMediaInfo) {
  const std::string clip = write_file("A001.R3D", "red bytes");
  // No redline_binary is set, so the clip gets its defaults from the extension. The bytes are
  // never given to MediaInfo, as the empty list of children shows.
  json map = extract_metadata(clip, false, {.metadata_timeout = 30});
  EXPECT_EQ(map["components"], json::array({{{"name", "VIDEO"}, {"type", "VIDEO"}}}));
  EXPECT_EQ(map["format_metadata"], json({{"format", "R3D"}}));
  EXPECT_TRUE(map["has_video"]);
  EXPECT_TRUE(mediainfo_children().empty());

  // The replaced reader always throws. Its message must reach the log, and the exception must not
  // leave extract_metadata.
  metadata_sources().red = [](const std::string&, const json&, const std::optional<std::string>&) -> json {
    throw std::runtime_error("REDline crashed");
  };
  // The content is a real MOV under a RED name, so the fallback has something to read. The child
  // count is the telling check, since the extension defaults also contain a component named VIDEO.
  const std::string mov_as_red = make_mov("B001.r3d");
  map = extract_metadata(mov_as_red, false, {.redline_binary = "redline", .metadata_timeout = 30});
  EXPECT_TRUE(sink_->contains(mov_as_red + ":failed to read red metadata - REDline crashed"));
  EXPECT_EQ(mediainfo_children().size(), 1u);
  EXPECT_NE(component(map, "VIDEO"), json());
}

TEST_F(ExtractMetadata, GivenValueWithMenuTrackAndTheFieldLimit) {
  MediaInfoCustom value;
  value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{
      {"track_type", "General"}, {"format", "MPEG-4"}, {"complete_name", "/x"}, {"overall_bit_rate", 1000}});
  std::vector<MediaInfoTrack::Attribute> many = {{"track_type", "Video"}};
  // Names in falling order, so that "the first fields" differ from sorted keys.
  for (int i = MAX_METADATA_FIELDS_NUM; i >= 0; --i) many.emplace_back(fmt::format("field_{:05}", i), i);
  value.tracks.emplace_back(std::move(many));
  value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{{"track_type", "Menu"}, {"chapter", "1"}});
  const std::string mov = write_file("given.mov", "bytes");
  json map = extract_metadata(mov, false, {.media_info = value});
  // The Menu track gives a log message but no component, and it does not stop the other tracks
  // from being used.
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"GENERAL", "VIDEO"}));
  EXPECT_TRUE(sink_->contains("Unsupported component type: MENU, skip component for file " + mov));
  EXPECT_EQ(map["format_metadata"], json({{"format", "MPEG-4"}, {"overall_bit_rate", "1000"}}));
  const json& video = component(map, "VIDEO")["metadata"];
  // Exactly the limit remains although track_type came first in the track, so a filtered field
  // does not use up a place.
  EXPECT_EQ(video.size(), static_cast<size_t>(MAX_METADATA_FIELDS_NUM));
  EXPECT_TRUE(video.contains(fmt::format("field_{:05}", MAX_METADATA_FIELDS_NUM)));
  EXPECT_FALSE(video.contains("field_00000"));
  EXPECT_EQ(map["warnings"], json({"Too many fields for metadata component VIDEO, will truncate to 10000."}));
  // Tracks handed in by the caller replace the MediaInfo run completely; the file holds only the
  // text "bytes".
  EXPECT_TRUE(mediainfo_children().empty());
}

TEST_F(ExtractMetadata, ExtensionOverridesKeepGeneralOnly) {
  MediaInfoCustom value;
  value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{{"track_type", "General"}, {"format", "Data"}});
  value.tracks.emplace_back(std::vector<MediaInfoTrack::Attribute>{{"track_type", "Audio"}, {"format", "PCM"}});
  const std::string file = write_file("take.vid", "bytes");
  // The extension list overrules the tracks: the Audio track is dropped along with its flag, and
  // has_video is set although no video track exists.
  json map = extract_metadata(file, false, {.media_info = value, .video_extensions = {"vid"}});
  EXPECT_TRUE(map["has_video"]);
  EXPECT_FALSE(map["has_audio"]);
  // Only GENERAL is left: the extension defaults lead, GENERAL follows.
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"VIDEO", "GENERAL"}));
  EXPECT_EQ(map["format_metadata"], json({{"format", "VID"}}));
}

TEST_F(ExtractMetadata, ExtraSourcesAddTheirComponents) {
  MetadataSources& sources = metadata_sources();
  // XMP and EXIF are given as names of registered extractors, while IPTC and ffprobe are plain
  // functions. One of each kind fails, so the test covers both ways of failing.
  sources.xmp_extractor = "test.xmp";
  sources.exif_extractor = "test.throw";
  sources.iptc = [](const std::string&, std::optional<uint64_t>) -> json {
    return {{"name", "IPTC"}, {"type", "IPTC"}, {"metadata", {{"keywords", "['a', 'b']"}}}};
  };
  sources.ffprobe = [](const std::string&, uint64_t) -> json { throw std::runtime_error("ffprobe failed"); };
  sources.can_run_ffmpeg = [] { return true; };
  json map = extract_metadata(make_image("red.png"), false, {.extract_iptc_exif = true, .metadata_timeout = 30});
  EXPECT_EQ(component_names(map), (std::vector<std::string>{"GENERAL", "IMAGE", "http://ns.adobe.com/xap/1.0/", "IPTC"}));
  // The size arrives through the file_size argument that "test.xmp" copies, so this checks what
  // was sent to the extractor.
  EXPECT_EQ(component(map, "http://ns.adobe.com/xap/1.0/")["metadata"]["size"],
            static_cast<int64_t>(std::filesystem::file_size(dir_ / "red.png")));
  // The two failed sources add neither a component nor a warning, and the others are still used.
  EXPECT_EQ(map["warnings"], json::array());
}

TEST_F(ExtractMetadata, RealReadersAddExifIptcXmpAndFfprobeComponents) {
  const std::string jpg = make_image("photo.jpg");
  // The option -overwrite_original stops exiftool from leaving a backup copy beside the picture.
  // The tags cover all three kinds of metadata, and Keywords is given twice to show that two
  // values still make one IPTC component.
  run("exiftool -overwrite_original -Artist=Tester -Keywords=alpha -Keywords=beta -XMP-dc:Creator=Tester '" + jpg +
      "'");
  json map = extract_metadata(jpg, false, {.extract_iptc_exif = true, .metadata_timeout = 30});
  std::vector<std::string> types;
  for (const auto& c : map["components"]) types.push_back(c["type"]);
  EXPECT_EQ(std::count(types.begin(), types.end(), "EXIF"), 1) << map.dump();
  EXPECT_EQ(std::count(types.begin(), types.end(), "IPTC"), 1) << map.dump();
  EXPECT_GE(std::count(types.begin(), types.end(), "XMP"), 1) << map.dump();
  EXPECT_TRUE(map["has_image"]);

  json mov = extract_metadata(make_mov(), false, {.extract_iptc_exif = true, .metadata_timeout = 30});
  // A reference into mov, so mov has to stay alive. The assertion below guards the lookup of
  // "type", which would throw on the null returned for a missing component.
  const json& ffprobe = component(mov, "FFPROBE");
  ASSERT_TRUE(ffprobe.is_object()) << mov.dump();
  EXPECT_EQ(ffprobe["type"], "OTHER");
  EXPECT_EQ(mov["warnings"], json::array());
}

// ---------------------------------------------------------------------------
// extract_data_with_timeout
// ---------------------------------------------------------------------------

using ExtractData = MediaTest;

TEST_F(ExtractData, ResultOfTheChild) {
  auto [result, warning] = extract_data_with_timeout("/m/a.png", "test.echo", 30, {{"file_size", 7}});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, json({{"source", "/m/a.png"}, {"args", {{"file_size", 7}}}}));
  EXPECT_EQ(warning, "");
}

TEST_F(ExtractData, ResultThatArrivesBeforeTheChildExitsIsKept) {
  // The child's exit takes 60 seconds and the limit is 30, so code that waited for the exit before
  // reading the answer would report a time-out here.
  auto [result, warning] = extract_data_with_timeout("/m/a.png", "test.linger", 30);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, json({{"name", "XMP"}}));
  EXPECT_EQ(warning, "");
}

TEST_F(ExtractData, FailuresAndTimeOut) {
  // An extractor that throws and a name that was never registered look the same to the caller: no
  // result and an empty warning.
  EXPECT_EQ(extract_data_with_timeout("/m/a.png", "test.throw", 30), std::make_pair(std::optional<json>(), std::string()));
  EXPECT_EQ(extract_data_with_timeout("/m/a.png", "no.such.extractor", 30),
            std::make_pair(std::optional<json>(), std::string()));
  // The extractor itself would succeed, so the missing result comes from the limit of 0. No
  // warning is given, unlike the real time-out below.
  EXPECT_EQ(extract_data_with_timeout("/m/a.png", "test.echo", 0), std::make_pair(std::optional<json>(), std::string()));
  // Only a call that runs out of time returns a warning text. The two log messages show that the
  // hanging child was killed and that the kill succeeded.
  auto [result, warning] = extract_data_with_timeout("/m/a.png", "test.hang", 1);
  EXPECT_FALSE(result);
  EXPECT_EQ(warning, "Metadata extraction failed with timeout");
  EXPECT_TRUE(sink_->contains("kill data extraction by timeout"));
  EXPECT_TRUE(sink_->contains("successfully killed data extraction process"));
}

}  // namespace
}  // namespace tsg
