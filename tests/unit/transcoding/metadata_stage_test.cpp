// The metadata stage: selection, patterns, the access check, queueing, the
// stage on real media in this process and in its child, and the refusals.
#include "transcoding/metadata_stage.h"
#include "transcoding/selection.h"

#include "agents/scanner/ignore_patterns.h"
#include "agents/helpers_fixture.h"
#include "core/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;
using agent::PendingTranscoder;
using agent::TranscoderPtr;

namespace {

// Builds a candidate in memory with no database behind it. The selection tests use readable ids,
// while tests that let the stage queue a row pass a generated uuid, because the row holds its
// transcoder id as a Uuid.
TranscoderPtr tc(const std::string& type, const std::string& id, json settings = json::object()) {
  return std::make_shared<PendingTranscoder>(type, json{{"id", id}, {"type", type}, {"settings", settings}});
}

// Turns a null selection into "none", so a table can expect "nothing chosen" with the same string
// comparison as a real id. No candidate may use "none" as its id.
std::string picked(const TranscoderPtr& t) { return t ? t->transcoder_id() : "none"; }

// Has both flags set, as a clip with sound does, so a video case also proves that the audio flag
// does not pull the file to an audio choice.
const json VIDEO = {{"has_video", true}, {"has_audio", true}, {"has_image", false}};
const json AUDIO = {{"has_video", false}, {"has_audio", true}, {"has_image", false}};
const json IMAGE = {{"has_video", false}, {"has_audio", false}, {"has_image", true}};
// All three flags are false, as in NOTHING, so the format name is the only thing that can lead to
// the subtitles transcoder.
const json SUBRIP = {{"has_video", false}, {"has_audio", false}, {"has_image", false},
                     {"format_metadata", {{"format", "SubRip"}}}};
const json NOTHING = {{"has_video", false}, {"has_audio", false}, {"has_image", false}};

}  // namespace

// Each case lists its candidates in a deliberate order. Where a type preference is tested, the
// winner is usually not first, so picking the head of the list would fail. For example {ffmpeg,
// vantage} must give "vantage" for a video.
TEST(TranscoderSelection, TypeOrderAndPatternsTable) {
  auto ffmpeg = tc("FFMPEG", "ffmpeg");
  auto vantage = tc("VANTAGE", "vantage");
  // Patterns may arrive as a JSON array, as here, or as a string holding JSON text, as in the next
  // candidate. Both forms have to keep working.
  auto vantage_no_mov = tc("VANTAGE", "vantage-no-mov", {{"exclude_patterns", json::array({"*.mov"})}});
  auto ffmpeg_proxies = tc("FFMPEG", "ffmpeg-proxies", {{"include_patterns", R"(["proxies"])"}});
  // The "re:" prefix marks a regular expression. It matches none of the table's paths, which shows
  // that a candidate with an unmatched include list is left out even when it is the only one.
  auto only_include = tc("FFMPEG", "only-include", {{"include_patterns", json::array({"re:/never-[0-9]+/"})}});
  auto watch = tc("WATCH_FOLDER_VIDEO", "watch");
  auto redline = tc("REDLINE", "redline");
  auto editready = tc("EDITREADY", "editready");
  auto magick = tc("IMAGEMAGICK", "magick");
  auto subtitles = tc("SUBTITLES", "subs");
  // Text that does not parse counts as having no include patterns, so this candidate stays
  // selectable. Treating it as a list that matches nothing would turn the expected "bad-json" into
  // "none".
  auto bad_json = tc("FFMPEG", "bad-json", {{"include_patterns", "[not json"}});
  struct Case {
    std::string name;
    std::string path;
    json metadata;
    std::vector<TranscoderPtr> candidates;
    bool red;
    std::string expected;
  };
  // Two pairs are worth tracing. For /m/proxies/a.mp4 the matching include folder lifts
  // ffmpeg-proxies over the plain ffmpeg listed before it, while /m/other/a.mp4 drops it and
  // leaves ffmpeg. For red files redline wins from last place, and without it vantage is taken
  // ahead of the watch folder and editready. Red material with audio only gives "none", although
  // ffmpeg accepts a wav.
  std::vector<Case> cases = {
      {"video prefers vantage", "/m/a.mov", VIDEO, {ffmpeg, vantage}, false, "vantage"},
      {"vantage excludes mov", "/m/a.mov", VIDEO, {ffmpeg, vantage_no_mov}, false, "ffmpeg"},
      {"include folder wins", "/m/proxies/a.mp4", VIDEO, {ffmpeg, ffmpeg_proxies}, false, "ffmpeg-proxies"},
      {"include elsewhere", "/m/other/a.mp4", VIDEO, {ffmpeg, ffmpeg_proxies}, false, "ffmpeg"},
      {"unmatched include never", "/m/a.mp4", VIDEO, {only_include}, false, "none"},
      {"bad json is no pattern", "/m/a.mp4", VIDEO, {bad_json}, false, "bad-json"},
      {"red first part", "/m/A_001.R3D", VIDEO, {watch, editready, vantage, redline}, true, "redline"},
      {"red without redline", "/m/A_001.R3D", VIDEO, {watch, editready, vantage}, true, "vantage"},
      {"audio only red", "/m/A.R3D", AUDIO, {ffmpeg, vantage}, true, "none"},
      {"wav with watch folder only", "/m/a.wav", AUDIO, {watch}, false, "none"},
      {"wav to ffmpeg", "/m/a.wav", AUDIO, {vantage, ffmpeg}, false, "ffmpeg"},
      {"image to imagemagick", "/m/a.png", IMAGE, {vantage, magick}, false, "magick"},
      {"subrip to subtitles", "/m/a.srt", SUBRIP, {ffmpeg, subtitles}, false, "subs"},
      {"nothing", "/m/a.bin", NOTHING, {ffmpeg, vantage, magick}, false, "none"},
  };
  for (const auto& c : cases) {
    // The bare file name and the full path are separate arguments, since folder patterns such as
    // "proxies" can only match the path. The null is the media info, which these cases do without.
    auto t = select_file_local_transcoder(fs::path(c.path).filename().string(), c.metadata, c.candidates, nullptr,
                                          c.red, false, c.path);
    EXPECT_EQ(picked(t), c.expected) << c.name;
  }
}

// Parts are told apart by the number at the end of the name: _001 starts the sequence and is
// transcoded, while _002 is refused by an exception rather than by a null result, so callers can
// report why.
TEST(TranscoderSelection, LaterRedSequencePartIsSkippedUnlessRequested) {
  auto redline = tc("REDLINE", "redline");
  EXPECT_THROW(select_file_local_transcoder("A001_002.R3D", VIDEO, {redline}, nullptr, true, false, "/m/A001_002.R3D"),
               SelectTranscoderError);
  try {
    select_file_local_transcoder("A001_002.r3d", VIDEO, {redline}, nullptr, true, false, "/m/A001_002.r3d");
  } catch (const SelectTranscoderError& e) {
    // The message quotes the name exactly as passed in, here with a lower-case extension, which
    // also shows that the extension check ignores case.
    EXPECT_EQ(std::string(e.what()), "Local transcode skipped for \"A001_002.r3d\", part of the red sequence");
  }
  // The last argument set here marks an explicit request. It lifts the skip, and the same later
  // part then goes to redline.
  EXPECT_EQ(picked(select_file_local_transcoder("A001_002.R3D", VIDEO, {redline}, nullptr, true, true)), "redline");
  EXPECT_FALSE(is_later_red_sequence_part("A001_001.R3D"));
  // The character before the extension need not be a dot, and the case of the extension may be
  // mixed. A stricter pattern would change which names count as later parts.
  EXPECT_TRUE(is_later_red_sequence_part("A001_010xr3D"));
}

TEST(TranscoderSelection, PdfMediaInfoGoesToImageMagick) {
  // The flags passed with this are all false, so the PDF format in the tracks is what must bring
  // the file to ImageMagick.
  json media_info = {{"tracks", json::array({{{"track_type", "General"}, {"format", "PDF"}},
                                             {{"track_type", "Text"}, {"format", "PDF"}}})}};
  auto magick = tc("IMAGEMAGICK", "magick");
  EXPECT_EQ(picked(select_file_local_transcoder("a.pdf", NOTHING, {magick}, media_info, false, false)), "magick");
}

TEST(TranscoderAccess, CheckOrderTable) {
  // The settings below take raw pointers from these two shared pointers, so both must stay alive
  // for the whole loop.
  auto transcode_ignore = std::make_shared<agent::IgnorePatterns>(agent::compile_ignore_patterns({"*.tmp.mov"}));
  auto scan_ignore = std::make_shared<agent::IgnorePatterns>(agent::compile_ignore_patterns({"hidden"}));
  // An empty reason stands for "allowed". The loop derives the expected flag from it, so a case
  // cannot state a refusal without its text.
  struct Case {
    std::string dir, name;
    bool outside_allowed;
    bool check_ignore;
    std::optional<std::string> reason;
  };
  // "scanner" begins with the same letters as the allowed "/mnt/scan", so a plain string prefix
  // test would wrongly let it in; whole path components must be compared. When files outside the
  // scan directories are allowed, the scan ignore patterns no longer refuse "scan/hidden" either.
  std::vector<Case> cases = {
      {"scan", "a.mov", false, true, std::nullopt},
      {"scan", "a.tmp.mov", false, true, "File path matched ignore transcode patterns"},
      {"scan", "a.tmp.mov", false, false, std::nullopt},  // a user asked for it
      {"scan/hidden", "a.mov", false, true, "File path matched ignore scan patterns"},
      {"scan/hidden", "a.mov", true, true, std::nullopt},
      {"scanner", "a.mov", false, true, "File path located outside scan directories"},
      {"scanner", "a.mov", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    AccessSettings s{"/mnt", c.outside_allowed, {"/mnt/scan"}, transcode_ignore.get(), scan_ignore.get()};
    auto [allowed, reason] = can_access_file_path_for_transcode(c.name, c.dir, s, c.check_ignore);
    EXPECT_EQ(allowed, !c.reason.has_value()) << c.dir << "/" << c.name;
    EXPECT_EQ(reason, c.reason) << c.dir << "/" << c.name;
  }
}

// ---- with databases, the cloud fake and real media ----

class MetadataStageTest : public tsg::testing::AgentCloudTest {
 protected:
  // The seams are state shared by the whole process, so they are reset both before and after each
  // test; otherwise a replacement made in one test would carry over into the next.
  void SetUp() override {
    AgentCloudTest::SetUp();
    metadata_stage_seams() = MetadataStageSeams{};
  }
  void TearDown() override {
    // Has to come before the base class is torn down, so that a child is not left working against
    // a fixture that is going away.
    MediaInfoExtractor::wait_children(60);
    metadata_stage_seams() = MetadataStageSeams{};
    AgentCloudTest::TearDown();
  }

  // Builds a stage limited to "scan" under the mount point. The config stays null for tests that
  // call the stage directly in this process; the test that starts real children passes one.
  std::unique_ptr<MediaInfoExtractor> extractor(std::vector<TranscoderPtr> candidates, bool local_proxy = true,
                                                std::shared_ptr<const Config> config = nullptr) {
    MediaInfoExtractorSettings s;
    s.mount_point = mnt();
    s.local_storage_id = tsg::testing::HELPER_STORAGE_ID;
    s.scan_directories = {mnt() + "/scan"};
    s.storage_transcoders = std::move(candidates);
    s.local_proxy_transcoding = local_proxy;
    s.max_allowed_jobs = 2;
    s.extract_mediainfo_timeout = 60;
    return std::make_unique<MediaInfoExtractor>(std::move(config), std::move(s));
  }

  // A closed file of the fake's asset with a format that has no component metadata.
  FileModel cloud_file(const std::string& dir, const std::string& name) {
    json asset = agent_->API->create_asset(name);
    // The component deliberately has no "metadata" key, so finding one later proves that the stage
    // wrote it.
    json metadata = {{"components", json::array({{{"name", "VIDEO"}, {"type", "VIDEO"}}})}};
    json format = agent_->API->create_format(asset["id"], metadata, "ORIGINAL");
    FileModel f = add_file(dir, name);
    f.asset_id = Uuid(asset["id"].get<std::string>());
    f.format_id = Uuid(format["id"].get<std::string>());
    // Queueing relies on the version id: the missing-file test clears it and gets an error back.
    f.local_file_id = Uuid::generate_time();
    f.version_id = Uuid::generate_time();
    // The stored record and the returned copy are separate. A test that changes the copy must save
    // it again for the database to follow.
    db_files.atomic_save(f);
    return f;
  }

  // Writes a one-second clip of 25 frames at 160x120. It needs ffmpeg with libx264 on the machine,
  // and the path must not contain a single quote because the shell command quotes it that way.
  fs::path make_video(const std::string& dir, const std::string& name) {
    fs::path p = fs::path(mnt()) / dir / name;
    fs::create_directories(p.parent_path());
    // An MP4 container whatever the name (ffmpeg cannot tell one from .R3D).
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=160x120:rate=25 -c:v libx264 -f mp4 '" +
                      p.string() + "' >/dev/null 2>&1";
    // EXPECT is used because gtest's ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return p;
  }

  // The order by id matters to tests that index the result, such as the one that expects the new
  // row at position 1 after an ended one.
  std::vector<TranscodingJobModel> rows() { return db.select<TranscodingJobModel>("ORDER BY \"id\""); }
  // Dereferences the id without a check, so callers must know that the row has a cloud job.
  json job(const std::optional<Uuid>& id) { return agent_->API->get_tarnel_job(id->str()); }
};

TEST_F(MetadataStageTest, QueueingMakesOneRowAndOneWaitingJob) {
  make_agent();
  FileModel f = cloud_file("scan", "a.mov");
  auto stage = extractor({tc("FFMPEG", Uuid::generate_time().str())});
  // An empty result means that queueing succeeded; an error text would be returned otherwise. The
  // 7 is the priority, checked on the row below.
  EXPECT_EQ(stage->queue_mediainfo_extraction(*agent_->API, f, std::nullopt, 7), std::nullopt);
  auto queued = rows();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].job_status, "Queued");
  EXPECT_EQ(queued[0].transcoder_id->str(), EXTRACT_MEDIAINFO_TRANSCODER_ID);
  EXPECT_EQ(queued[0].priority, 7);
  ASSERT_TRUE(queued[0].tarnel_job_id);
  json j = job(queued[0].tarnel_job_id);
  EXPECT_EQ(j["status"], "WAITING");
  EXPECT_EQ(j["title"], "a");

  // Again with a new cloud job: the queued row takes it, the old one is aborted.
  json newer = agent_->API->create_tarnel_job({{"title", "a"}, {"type", "TRANSCODE"}, {"status", "WAITING"}});
  // The second request reuses the waiting row instead of adding one: it takes the new job id and
  // priority 9. The replaced job must be aborted, or it would stay WAITING with no row left to
  // finish it.
  stage->queue_mediainfo_extraction(*agent_->API, f, newer["id"].get<std::string>(), 9);
  auto again = rows();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].priority, 9);
  EXPECT_EQ(again[0].tarnel_job_id->str(), newer["id"]);
  EXPECT_EQ(job(queued[0].tarnel_job_id)["status"], "ABORTED");
}

TEST_F(MetadataStageTest, AnEndedRowDoesNotSwallowANewRequest) {
  make_agent();
  FileModel f = cloud_file("scan", "a.mov");
  auto stage = extractor({});
  stage->queue_mediainfo_extraction(*agent_->API, f, std::nullopt);
  auto first = rows();
  // Ends the row directly in the database. Only a row that is still waiting may absorb a repeated
  // request, so this one must be left alone and a second row added.
  first[0].job_status = "Failed";
  db.atomic_save(first[0]);
  stage->queue_mediainfo_extraction(*agent_->API, f, std::nullopt);
  auto now = rows();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].job_status, "Queued");
}

TEST_F(MetadataStageTest, MissingCloudFileReturnsItsErrorAndQueuesNothing) {
  make_agent();
  FileModel f = cloud_file("scan", "a.mov");
  // Without a version id the file counts as missing in the cloud, and the refusal has to come
  // before a row is written.
  f.version_id.reset();
  db_files.atomic_save(f);
  auto stage = extractor({});
  auto error = stage->queue_mediainfo_extraction(*agent_->API, f, std::nullopt);
  EXPECT_TRUE(error);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(sink->contains("File is missing!"));
}

TEST_F(MetadataStageTest, StageOnRealVideoRefreshesFormatAndQueuesFfmpegUnderTheSameJob) {
  make_agent();
  make_video("scan", "clip.mp4");
  FileModel f = cloud_file("scan", "clip.mp4");
  std::string ffmpeg_id = Uuid::generate_time().str();
  // Vantage would win for a video, but its exclude pattern rules out clip.mp4, so ffmpeg is
  // expected. This shows that the stage applies the candidates' settings to the real path.
  auto stage = extractor({tc("VANTAGE", Uuid::generate_time().str(), {{"exclude_patterns", json::array({"*.mp4"})}}),
                          tc("FFMPEG", ffmpeg_id)});
  stage->queue_mediainfo_extraction(*agent_->API, f, std::nullopt);
  auto row = rows().at(0);
  // Forgets the requests made while setting up and queueing, so the ones checked below can only
  // come from the stage's own run.
  fake_->clear_requests();
  stage->execute(*agent_->API, row);

  auto after = rows();
  ASSERT_EQ(after.size(), 1u);  // the stage's own row is gone
  EXPECT_EQ(after[0].transcoder_id->str(), ffmpeg_id);
  EXPECT_EQ(after[0].job_status, "Queued");
  // The follow-up row inherits the cloud job, which goes back to WAITING, so one job covers both
  // the metadata stage and the transcode.
  EXPECT_EQ(after[0].tarnel_job_id, row.tarnel_job_id);
  EXPECT_EQ(job(row.tarnel_job_id)["status"], "WAITING");
  EXPECT_FALSE(fake_->requests("formats/" + f.format_id->str()).empty());
  json format = agent_->API->get_format(f.asset_id->str(), f.format_id->str());
  bool has_metadata = false;
  // One component with non-empty metadata is enough, as the result is gathered with a logical or
  // over the list.
  for (const auto& c : format["components"]) has_metadata |= c.contains("metadata") && !c["metadata"].empty();
  EXPECT_TRUE(has_metadata);
  EXPECT_FALSE(fake_->requests("history").empty());
}

TEST_F(MetadataStageTest, RefusalsTable) {
  make_agent();
  struct Case {
    std::string name;
    std::string dir;
    std::string file;
    bool local_proxy;
    std::string job_status;
    std::string message;
    bool returns_text;
  };
  // Each refusal ends the cloud job in its own state: FAILED for a path that is not allowed,
  // SKIPPED when there is nothing to do, ABORTED when proxies are switched off. Only the case
  // without a matching transcoder also returns its text to the caller.
  std::vector<Case> cases = {
      {"outside scan dirs", "other", "a.mp4", true, "FAILED", "File path located outside scan directories", false},
      {"no transcoder", "scan", "notes.txt", true, "SKIPPED", "No matching transcoder found for file \"scan/notes.txt\"",
       true},
      {"local proxy off", "scan", "b.mp4", false, "ABORTED", "Local proxy creation disabled.", false},
      {"later red part", "scan", "A001_002.R3D", true, "SKIPPED",
       "Local transcode skipped for \"A001_002.R3D\", part of the red sequence", false},
  };
  for (const auto& c : cases) {
    fs::path p = fs::path(mnt()) / c.dir / c.file;
    // The .R3D case needs real video content too, because the stage reads the media before it
    // decides; plain text would end as "no matching transcoder" instead.
    if (p.extension() == ".mp4" || p.extension() == ".R3D") {
      make_video(c.dir, c.file);
    } else {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "plain text";
    }
    FileModel f = cloud_file(c.dir, c.file);
    // Redline is among the candidates, so the later red part is refused because of its number and
    // not for want of a transcoder.
    auto stage = extractor({tc("FFMPEG", Uuid::generate_time().str()), tc("REDLINE", Uuid::generate_time().str())},
                           c.local_proxy);
    json j = agent_->API->create_tarnel_job({{"title", "t"}, {"type", "TRANSCODE"}, {"status", "WAITING"}});
    // The media info is read here in this process and handed on, so queue_transcoding is tested
    // without the extraction row that normally precedes it.
    json media_info = stage->update_file_metadata_field(f);
    auto text = stage->queue_transcoding(*agent_->API, f, j["id"].get<std::string>(), 5, false, media_info);
    json after = agent_->API->get_tarnel_job(j["id"]);
    EXPECT_EQ(after["status"], c.job_status) << c.name;
    EXPECT_EQ(after.value("error_message", ""), c.message) << c.name;
    EXPECT_EQ(text.has_value(), c.returns_text) << c.name;
    // The cases share one database, so a row left behind by one refusal would also make the
    // following cases fail.
    EXPECT_TRUE(rows().empty()) << c.name;
  }
}

TEST_F(MetadataStageTest, MissingFileRecordFailsRowAndJobInTheChild) {
  agent::Agent& a = make_agent();
  make_video("scan", "clip.mp4");
  FileModel f = cloud_file("scan", "clip.mp4");
  // The child has to reach the same fake server and the same data folder as this process, or it
  // would not find the row it is meant to handle.
  json overrides = {{"tarnel_url", fake_->url}, {"app_id", "app-1"}, {"auth_token", "token-1"},
                    {"storage_id", tsg::testing::HELPER_STORAGE_ID}, {"data_location", (dir / "data").string()}};
  auto config = std::make_shared<const Config>((dir / "none.ini").string(), overrides);
  std::string ffmpeg_id = Uuid::generate_time().str();
  auto stage = extractor({tc("FFMPEG", ffmpeg_id)}, true, config);

  // A real child reads the file and queues ffmpeg under the same cloud job.
  stage->queue_mediainfo_extraction(*a.API, f, std::nullopt);
  auto first = rows().at(0);
  stage->run(*a.API, {}, -1, {});
  EXPECT_EQ(db.get_by_id<TranscodingJobModel>(first.id).value_or(first).job_status == "Queued", false);
  MediaInfoExtractor::wait_children(120);
  auto after = rows();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].transcoder_id->str(), ffmpeg_id);
  EXPECT_EQ(after[0].tarnel_job_id, first.tarnel_job_id);

  // A row whose file record is gone: "Failed", and its cloud job FAILED.
  db.atomic_delete_instance(after[0]);
  FileModel g = cloud_file("scan", "gone.mp4");
  stage->queue_mediainfo_extraction(*a.API, g, std::nullopt);
  // The record is removed after queueing, so the row already exists and refers to a file that can
  // no longer be looked up. The child must then close both the row and its cloud job, with the
  // file name in front of the message.
  db_files.atomic_delete_instance(g);
  stage->run(*a.API, {}, -1, {});
  MediaInfoExtractor::wait_children(120);
  auto failed = rows();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].job_status, "Failed");
  json j = job(failed[0].tarnel_job_id);
  EXPECT_EQ(j["status"], "FAILED");
  EXPECT_EQ(j["error_message"], "gone.mp4:File not found");
}
