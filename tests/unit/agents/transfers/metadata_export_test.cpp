// Side files (metadata view, transcript, posters, proxies) written into real
// folders from the cloud fake's answers.
#include "agents/transfers/metadata_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agents/transfers/local_export.h"
#include "core/config/config.h"
#include "cloud/objects/helpers_fixture.h"
#include "db/shared_cache.h"
#include "media/sidecar_readers.h"
#include "media/sidecar_writers.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HELPER_STORAGE;

// KEYFRAME_1 to KEYFRAME_3 are seeded in this order, and the poster numbers 1 to 3 in the expected
// names follow it.
const std::string SIDE_ASSET = "0b1c2d3e-0000-4000-8000-00000000cd01";
const std::string SIDE_JOB = "0b1c2d3e-0000-4000-8000-00000000cd02";
const std::string SIDE_STEP = "0b1c2d3e-0000-4000-8000-00000000cd03";
const std::string SIDE_VIEW = "0b1c2d3e-0000-4000-8000-00000000cd04";
const std::string SIDE_TRANSFER = "0b1c2d3e-0000-4000-8000-00000000cd05";
const std::string SIDE_SET = "0b1c2d3e-0000-4000-8000-00000000cd06";
const std::string KEYFRAME_1 = "0b1c2d3e-0000-4000-8000-00000000ce01";
const std::string KEYFRAME_2 = "0b1c2d3e-0000-4000-8000-00000000ce02";
const std::string KEYFRAME_3 = "0b1c2d3e-0000-4000-8000-00000000ce03";
const std::string THUMBNAIL = "0b1c2d3e-0000-4000-8000-00000000ce04";
const std::string PROXY_1 = "0b1c2d3e-0000-4000-8000-00000000cf01";

// Fixture for single side files. A test seeds what the cloud should answer, calls run() for one
// step, then compares three traces of it: the step updates from steps(), the folder contents from
// names() and the database rows from exported_rows().
class TransfersSideFiles : public testing::TarnelHelpersTest {
 protected:
  void SetUp() override {
    TarnelHelpersTest::SetUp();
    InitDatabaseOptions options;
    options.models = get_all_models(&db_cache);
    init_database(db_cache, (dir_ / db_cache.name()).string(), options);
    mount_ = (dir_ / "mount").string();
    fs::create_directories(mount_ + "/scan/out");
    // The file set SIDE_SET is named by the record but not seeded: the side files come from the
    // asset's views, segments, keyframes and proxies.
    fake_->seed({{"jobs", json::array({{{"id", SIDE_JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                                        {"steps", json::array({{{"id", SIDE_STEP}}})}}})},
                 {"assets", json::array({{{"id", SIDE_ASSET}, {"status", "ACTIVE"}}})}});
  }
  void TearDown() override {
    db_cache.unbind();
    TarnelHelpersTest::TearDown();
  }
  transfers::FileSetTransferSettings settings() {
    transfers::FileSetTransferSettings s;
    s.mount_point = mount_;
    s.scan_directories = {mount_ + "/scan"};
    s.local_storage_id = HELPER_STORAGE;
    s.transferring_agent_name = "file_set_downloader";
    return s;
  }
  json record(const json& extra = json::object()) {
    // The destination name "clip" has no extension; the metadata and transcript steps add one, as
    // in clip.csv. export_original is false, so a full local export built from this record reports
    // transfer_file as SKIPPED.
    json r = {{"id", SIDE_TRANSFER},
              {"job_id", SIDE_JOB},
              {"transfer_type", "EXPORT"},
              {"destination_directory_path", "scan/out"},
              {"destination_filename", "clip"},
              {"asset_id", SIDE_ASSET},
              {"file_set_id", SIDE_SET},
              {"export_original", false}};
    r.update(extra);
    return r;
  }
  std::string folder() const { return mount_ + "/scan/out"; }
  // The step updates sent, as (status, message).
  std::vector<std::pair<std::string, std::string>> steps() {
    // A body without a message reads as an empty string, so an expected "" covers both an absent
    // and an empty message.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : requests("PATCH", "steps/" + SIDE_STEP + "/$"))
      out.emplace_back(r["body"].value("status", ""), r["body"].value("message", ""));
    return out;
  }
  // Each call builds a new FileSetTransfer, so state held in an earlier one does not carry over;
  // files, rows and recorded requests do. overwrite goes in as an argument and is not part of the
  // record.
  std::string run(const std::string& step, const json& extra = json::object(), bool overwrite = false) {
    transfers::FileSetTransfer destination(*api_, settings(), record(extra));
    return transfers::export_side_file(destination, step, destination.download_folder, "clip", SIDE_STEP, overwrite);
  }
  std::vector<std::string> names() {
    // directory_iterator gives no fixed order, hence the sort, and it lists dot files too, so a
    // leftover temporary file would break the comparisons.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<FileModel> exported_rows() {
    return db_files.select<FileModel>("WHERE \"file_type\" = 'FILE' ORDER BY \"filename\"");
  }
  void seed_view() {
    // The view holds cases that the writers must treat differently: a value with a comma, a
    // non-ASCII value, a value with a score and a field without values. Moving the ordered object
    // into plain json sorts its keys, so "title" ends up last.
    fake_->seed({{"asset_metadata_views",
                  json::array({{{"id", SIDE_ASSET + ":" + SIDE_VIEW}, {"asset_id", SIDE_ASSET}, {"view_id", SIDE_VIEW},
                                {"metadata_values", nlohmann::ordered_json::parse(R"({
                                    "title": {"field_values": [{"value": "a, b"}, {"value": "caf\u00e9"}, {"value": "x"}]},
                                    "_gcvi_tags": {"field_values": [{"value": "car", "score": 0.87}]},
                                    "empty": {"field_values": []}})")}}})}});
  }
  void fault(const std::string& path, int status) {
    // Aimed at GET so that the PATCH step updates still get through, and asked for one time.
    fake_->add_fault({{"method", "GET"}, {"path", path}, {"status", status}, {"times", 1}});
  }
  std::string mount_;
};

TEST_F(TransfersSideFiles, MetadataViewsAreWrittenInEachFormatAndReadBack) {
  seed_view();
  for (const std::string format : {"CSV", "JSON", "XML"}) {
    fake_->clear_requests();
    EXPECT_EQ(run("export_metadata", {{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", format}}),
              "DONE");
    std::string ext = format;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    // "CSV" gives the expected file clip.csv.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string path = folder() + "/clip." + ext;
    const std::string body = testing::read_file(path);
    // The fake's answer, in its own key order, through the writers.
    const auto view = api_->get_metadata_view_ordered(SIDE_ASSET, SIDE_VIEW);
    const std::string want = format == "CSV"    ? utils::metadata_view_to_csv(view)
                             : format == "JSON" ? utils::metadata_view_to_json(view)
                                                : utils::metadata_view_to_xml(view);
    EXPECT_EQ(body, want) << format;
    // Reading back checks that the formats keep the structure: in CSV the three titles are spread
    // over three rows, and the cell "car (0.87)" has to come back as the value "car".
    const json back = utils::convert_sidecar_metadata_body_to_json(path);
    EXPECT_EQ(back["metadata_values"]["title"]["field_values"].size(), 3u) << format << back.dump();
    EXPECT_EQ(back["metadata_values"]["_gcvi_tags"]["field_values"][0]["value"], "car");
    EXPECT_EQ(steps(), (std::vector<std::pair<std::string, std::string>>{{"IN_PROGRESS", "Exporting"}, {"DONE", ""}}));
  }
  // The columns in the answer's order (this seed reaches the fake sorted).
  EXPECT_EQ(testing::read_file(folder() + "/clip.csv"),
            "_gcvi_tags,empty,title\r\ncar (0.87),,\"a, b\"\r\n,,caf\xc3\xa9\r\n,,x\r\n");
  // One row for each format. The sizes are compared with the files on disk, so a row saved with
  // the size of partial content would be caught.
  const auto rows = exported_rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const auto& row : rows) {
    EXPECT_TRUE(row.exported);
    EXPECT_FALSE(row.transferring);
    EXPECT_FALSE(row.growing);
    EXPECT_EQ(row.directory_path, "scan/out");
    EXPECT_EQ(row.size, static_cast<long long>(fs::file_size(folder() + "/" + row.filename)));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"clip.csv", "clip.json", "clip.xml"}));  // no hidden file left

  // The same name again: taken without overwrite, replaced with it.
  fake_->clear_requests();
  EXPECT_EQ(run("export_metadata", {{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", "CSV"}}),
            "FAILED");
  ASSERT_EQ(steps().size(), 2u);
  EXPECT_EQ(steps()[1], std::make_pair(std::string("FAILED"),
                                       "Path '" + folder() + "/clip.csv' already exists on storage"));
  EXPECT_EQ(run("export_metadata", {{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", "CSV"}}, true),
            "DONE");
}

TEST_F(TransfersSideFiles, MissingAndFailingCloudAnswers) {
  // path and status describe a failing GET; status 0 means that no fault is set. message_start is
  // compared as a prefix, so an empty one accepts any message.
  struct Case {
    std::string step;
    json extra;
    std::string path;
    int status;
    std::string result, message_start;
  };
  const json metadata = {{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", "JSON"}};
  const json transcript = {{"export_transcription_format", "WEBVTT"}};
  // The pattern in the table: a 404 counts as nothing to export and gives SKIPPED, a 500 gives
  // FAILED. Posters and proxies are also SKIPPED when the answer is merely empty, and an unknown
  // metadata format fails with no fault set.
  const std::vector<Case> cases = {
      {"export_metadata", metadata, "/views/", 404, "SKIPPED", "Metadata view missing"},
      {"export_metadata", metadata, "/views/", 500, "FAILED", "Failed to load metadata view: "},
      {"export_metadata", {{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", "YAML"}}, "", 0,
       "FAILED", "Unsupported metadata format: YAML"},
      {"export_transcription", transcript, "/segments/", 404, "SKIPPED", "Asset has no transcriptions"},
      {"export_transcription", transcript, "/segments/", 500, "FAILED", "Failed to load transcript: "},
      {"export_posters", json::object(), "/keyframes/$", 404, "SKIPPED", "Asset has no posters"},
      {"export_posters", json::object(), "/keyframes/$", 500, "FAILED", ""},
      {"export_posters", json::object(), "", 0, "SKIPPED", "Asset has no posters"},
      {"export_proxy", json::object(), "/proxies/$", 404, "SKIPPED", "Asset has no proxies"},
      {"export_proxy", json::object(), "/proxies/$", 500, "FAILED", ""},
      {"export_proxy", json::object(), "", 0, "SKIPPED", "Asset has no proxies"},
  };
  for (const auto& c : cases) {
    fake_->clear_requests();
    // A fault that the previous case did not use up would otherwise hit this one.
    fake_->clear_faults();
    if (c.status) fault(c.path, c.status);
    EXPECT_EQ(run(c.step, c.extra), c.result) << c.step << " " << c.status;
    const auto sent = steps();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().first, c.result) << c.step << " " << c.status;
    // rfind with position 0 can match at the start alone, so a result of 0 means "starts with".
    EXPECT_EQ(sent.back().second.rfind(c.message_start, 0), 0u) << c.step << " " << c.status << " " << sent.back().second;
    EXPECT_TRUE(names().empty()) << c.step;
  }
  fake_->clear_faults();
}

TEST_F(TransfersSideFiles, ASideFileNameLeavingTheFolderFailsThatFileOnly) {
  seed_view();
  // The folder has to exist: otherwise "../elsewhere/clip" could fail for lack of a folder and the
  // test would pass for the wrong reason.
  fs::create_directories(mount_ + "/scan/elsewhere");
  const json extra = {{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", "CSV"}};
  // From mount/scan/out the names lead to dir_/outside.csv, mount/scan/elsewhere/clip.csv and,
  // once the leading slash is gone, mount/x.csv. The checks after the loop look at these three
  // places.
  for (const std::string name : {"../../../outside", "../elsewhere/clip", "/../../x"}) {
    fake_->clear_requests();
    transfers::FileSetTransfer destination(*api_, settings(), record(extra));
    EXPECT_EQ(transfers::export_side_file(destination, "export_metadata", destination.download_folder, name,
                                          SIDE_STEP, false),
              "FAILED")
        << name;
    const std::string shown = name.substr(name.find_first_not_of('/'));  // leading separators dropped
    EXPECT_EQ(steps().back(), std::make_pair(std::string("FAILED"), "Side file name '" + shown +
                                                                         ".csv' leaves the destination folder"));
  }
  EXPECT_TRUE(names().empty());
  EXPECT_TRUE(fs::is_empty(mount_ + "/scan/elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "outside.csv"));
  EXPECT_FALSE(fs::exists(mount_ + "/x.csv"));
  // Leading separators alone are dropped: the file lands in the folder.
  transfers::FileSetTransfer destination(*api_, settings(), record(extra));
  EXPECT_EQ(transfers::export_side_file(destination, "export_metadata", destination.download_folder, "//clip",
                                        SIDE_STEP, false),
            "DONE");
  EXPECT_EQ(names(), std::vector<std::string>{"clip.csv"});
}

TEST_F(TransfersSideFiles, WithoutAFolderTheStepFails) {
  transfers::FileSetTransfer destination(*api_, settings(), record());
  // nullopt stands for a destination without a folder. The step must fail before it asks the cloud
  // for keyframes.
  EXPECT_EQ(transfers::export_side_file(destination, "export_posters", std::nullopt, "clip", SIDE_STEP, false),
            "FAILED");
  EXPECT_EQ(steps().back().first, "FAILED");
  EXPECT_TRUE(requests("GET", "/keyframes/").empty());
}

TEST_F(TransfersSideFiles, ATranscriptAskedAsWebvttIsFetchedAsVttAndKeepsTheRequestedExtension) {
  const std::string text = "WEBVTT\n\n00:00.000 --> 00:01.000\nhall\xc3\xa5\n";
  fake_->seed({{"segments", json::array({{{"asset_id", SIDE_ASSET}, {"format", "vtt"}, {"content", text}}})}});
  EXPECT_EQ(run("export_transcription", {{"export_transcription_format", "WEBVTT"}}), "DONE");
  // Two names for one format: the request path uses "vtt", while the file name takes the requested
  // word in lower case, so WEBVTT gives clip.webvtt.
  EXPECT_EQ(testing::read_file(folder() + "/clip.webvtt"), text);
  const auto gets = requests("GET", "/segments/");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_NE(gets[0]["path"].get<std::string>().find("/segments/vtt/"), std::string::npos);
}

TEST_F(TransfersSideFiles, PostersOneNameTakenAndOneLeavingTheFolder) {
  // Three posters share one name, so each gets a number: frame.jpg becomes frame_poster_1.jpg and
  // so on. The thumbnail is not a poster and is not counted in "out of 3".
  fake_->seed({{"keyframes",
                json::array({{{"id", KEYFRAME_1}, {"asset_id", SIDE_ASSET}, {"type", "POSTER"}, {"name", "frame.jpg"},
                              {"content", "one"}},
                             {{"id", KEYFRAME_2}, {"asset_id", SIDE_ASSET}, {"type", "POSTER"}, {"name", "frame.jpg"},
                              {"content", "two"}},
                             {{"id", KEYFRAME_3}, {"asset_id", SIDE_ASSET}, {"type", "POSTER"}, {"name", "frame.jpg"},
                              {"content", "three"}},
                             {{"id", THUMBNAIL}, {"asset_id", SIDE_ASSET}, {"type", "THUMBNAIL"}, {"name", "t.jpg"},
                              {"content", "thumb"}}})}});
  // Takes the name of the second poster. That poster is given up, the file keeps its content, and
  // the step still ends DONE because two others were written.
  std::ofstream(folder() + "/frame_poster_2.jpg") << "mine";
  EXPECT_EQ(run("export_posters"), "DONE");
  EXPECT_EQ(steps().back(), std::make_pair(std::string("DONE"), std::string("Not all posters were exported, 2 out of 3")));
  EXPECT_EQ(names(), (std::vector<std::string>{"frame_poster_1.jpg", "frame_poster_2.jpg", "frame_poster_3.jpg"}));
  EXPECT_EQ(testing::read_file(folder() + "/frame_poster_1.jpg"), "one");
  EXPECT_EQ(testing::read_file(folder() + "/frame_poster_2.jpg"), "mine");
  EXPECT_EQ(testing::read_file(folder() + "/frame_poster_3.jpg"), "three");
  const auto rows = exported_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].filename, "frame_poster_1.jpg");
  EXPECT_EQ(rows[0].size, 3);
  EXPECT_TRUE(rows[0].exported);

  // A single poster whose name climbs out of the folder: nothing is written.
  fake_->seed({{"keyframes", json::array({{{"id", KEYFRAME_2}, {"type", "THUMBNAIL"}},
                                          {{"id", KEYFRAME_3}, {"type", "THUMBNAIL"}},
                                          {{"id", KEYFRAME_1}, {"name", "../x.jpg"}}})}});
  fake_->clear_requests();
  // Reseeding turned two posters into thumbnails, so one is left, and a single poster keeps its
  // own name without a number. "../x.jpg" would land in mount/scan, so it is refused; with nothing
  // exported the step fails.
  EXPECT_EQ(run("export_posters"), "FAILED");
  EXPECT_EQ(steps().back(), std::make_pair(std::string("FAILED"), std::string("Failed to export posters")));
  EXPECT_FALSE(fs::exists(mount_ + "/scan/x.jpg"));
  // The name is judged before the download: no media request is sent.
  EXPECT_TRUE(requests("GET", "/media/").empty());
}

TEST_F(TransfersSideFiles, ProxiesAndAFailingDownloadEscapesWithoutARow) {
  fake_->seed({{"proxies", json::array({{{"id", PROXY_1}, {"asset_id", SIDE_ASSET}, {"name", "proxy.mp4"},
                                         {"content", std::string(2000, 'p')}}})}});
  EXPECT_EQ(run("export_proxy"), "DONE");
  EXPECT_EQ(testing::read_file(folder() + "/proxy.mp4"), std::string(2000, 'p'));
  EXPECT_EQ(steps().back(), std::make_pair(std::string("DONE"), std::string()));

  // The proxy's own GET fails: the error goes to the job, and no row or file
  // is left for it.
  fs::remove(folder() + "/proxy.mp4");
  // times is -1 here instead of the 1 used by fault(), and the path matches the proxy's media, not
  // the proxy listing. A failing listing ends the step as FAILED; a failing download throws out of
  // export_side_file().
  fake_->add_fault({{"method", "*"}, {"path", "/media/proxies/"}, {"status", 500}, {"times", -1}});
  EXPECT_ANY_THROW(run("export_proxy"));
  fake_->clear_faults();
  EXPECT_TRUE(names().empty());
  // The row of the first, successful export has gone too: no row may stand for a file that is no
  // longer on disk.
  EXPECT_TRUE(exported_rows().empty());
}

TEST_F(TransfersSideFiles, AProxyLargerThanOneChunkIsFetchedInRanges) {
  std::string data;
  // The letters repeat every 26 bytes and 1024 is not a multiple of 26, so the five chunks start
  // at different letters and swapped chunks would change the content.
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>('a' + (i * 7) % 26));
  fake_->seed({{"proxies", json::array({{{"id", PROXY_1}, {"asset_id", SIDE_ASSET}, {"name", "proxy.mp4"},
                                         {"content", data}}})}});
  // DOWNLOAD_CHUNK_SIZE is shared by the whole process, so it is put back before the first check.
  const long long saved = Config::DOWNLOAD_CHUNK_SIZE;
  Config::DOWNLOAD_CHUNK_SIZE = 1024;
  const std::string status = run("export_proxy");
  Config::DOWNLOAD_CHUNK_SIZE = saved;
  EXPECT_EQ(status, "DONE");
  EXPECT_EQ(testing::read_file(folder() + "/proxy.mp4"), data);
  EXPECT_EQ(names(), std::vector<std::string>{"proxy.mp4"});  // no side record or data file left
  int ranges = 0;
  for (const auto& r : requests("GET", "/media/proxies/"))
    if (r["headers"].contains("Range")) ++ranges;
  // 5000 bytes in chunks of 1024 take four full ranges, 4096 bytes, and a fifth of 904.
  EXPECT_EQ(ranges, 5);
}

TEST_F(TransfersSideFiles, ALocalExportWritesItsSideFilesBeforeTheOriginals) {
  seed_view();
  fake_->seed({{"keyframes", json::array({{{"id", KEYFRAME_1}, {"asset_id", SIDE_ASSET}, {"type", "POSTER"},
                                           {"name", "poster.jpg"}, {"content", "P"}}})}});
  transfers::FileSetExportLocal local(
      *api_, settings(),
      record({{"export_metadata_view", SIDE_VIEW}, {"export_metadata_format", "CSV"}, {"export_posters", true},
              {"export_proxy", true}}));
  // No proxy is seeded, so that step is SKIPPED without stopping the others. The metadata file
  // takes the transfer's name, clip.csv, while the one poster keeps its own.
  EXPECT_EQ(local.export_file_set(), json({{"export_metadata", "DONE"},
                                           {"export_posters", "DONE"},
                                           {"export_proxy", "SKIPPED"},
                                           {"transfer_file", "SKIPPED"}}));
  EXPECT_EQ(names(), (std::vector<std::string>{"clip.csv", "poster.jpg"}));
  EXPECT_EQ(testing::read_file(folder() + "/poster.jpg"), "P");
}

}  // namespace
}  // namespace tsg
