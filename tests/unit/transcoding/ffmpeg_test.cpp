// The ffmpeg transcoder's job run: output lines, progress and the start
// timecode, "HTTP error 416", the failure table of a job, keyframe maps from
// real frames (thinning and the ImageMagick policy folder) and the XMP tags.
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/queue.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

// A PATH entry restored when the scope ends.
class PathScope {
 public:
  explicit PathScope(const std::string& front, bool replace = false) {
    const char* old = std::getenv("PATH");
    // The old value is copied into a string because the pointer from getenv may go stale once
    // setenv changes the variable.
    old_ = old ? old : "";
    std::string value = replace ? front : front + ":" + old_;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathScope() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writes an executable shell script, replacing an earlier one at the same path. The temporary
// stream is closed at the end of its statement, so the script is complete on disk before its mode
// changes and before a test starts it.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The first parent_path drops the script's file name and the other three climb three folders, so
// this holds only while the fake's script lies exactly three folders below the root.
fs::path source_root() { return tsg::testing::cloud_fake_script().parent_path().parent_path().parent_path().parent_path(); }

// Stands in for a media probe: the tests hand this to execute_wrapper, so the input file need not
// be real media. The duration is in milliseconds; the default 10000 is the "10.000 s" that the
// cut-short proxy is measured against.
json video_media_info(double duration_ms = 10000) {
  return {{"tracks", json::array({{{"track_type", "General"}, {"duration", duration_ms}},
                                  {{"track_type", "Video"},
                                   {"duration", duration_ms},
                                   {"width", 320},
                                   {"height", 240},
                                   {"frame_rate", "25.000"}}})}};
}

// A clock that tests move by hand.
struct ManualClock {
  // Seconds. The clock seam reads this through the fixture on each call, so changing it takes
  // effect at the next reading.
  double now = 1000;
};

}  // namespace

// ---- pure functions ---------------------------------------------------------------

TEST(FfmpegOutput, ProgressTable) {
  struct Case {
    std::string line;
    std::optional<double> duration;
    std::optional<int> expected;
  };
  // Encoding fills the first 90 percent of the progress: 5 s of 10 s gives 45 and the full 10 s
  // gives 90. Fractions are cut off, so 60 s of 240 s is 22.5 and becomes 22. A missing or zero
  // duration yields no value instead of a division by zero, and "time=" counts only after a blank.
  const std::vector<Case> cases = {
      {"frame=  125 fps=0.0 q=-1.0 size=N/A time=00:00:05.00 bitrate=N/A speed=10x", 10000, 45},
      {"size=N/A time=00:00:10.00 bitrate=N/A", 10000, 90},
      {"size=N/A time=00:01:00.00 bitrate=N/A", 240000, 22},
      {"size=N/A time=01:00:00.00 bitrate=N/A", 7200000, 45},
      {"size=N/A time=00:00:05.00 bitrate=N/A", std::nullopt, std::nullopt},
      {"size=N/A time=00:00:05.00 bitrate=N/A", 0, std::nullopt},
      {"Stream #0:0: Video: h264", 10000, std::nullopt},
      {"time=00:00:05.00 has no leading blank", 10000, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(get_ffmpeg_progress(c.line, c.duration), c.expected) << c.line;
}

TEST(FfmpegOutput, TimecodeTable) {
  // The separators between hours, minutes and seconds come out as colons. The one before the
  // frames keeps its meaning: a semicolon or comma becomes ";" and a colon or point becomes ":". A
  // Duration line has a similar shape but must not be taken for a timecode.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"      timecode        : 01:00:00:00", "01:00:00:00"},
      {"    timecode: 10:20:30;15", "10:20:30;15"},
      {"timecode : 00:59:59,29", "00:59:59;29"},
      {"timecode : 00:00:10.05", "00:00:10:05"},
      {"timecode : 00;00;10;05", "00:00:10;05"},
      {"Duration: 00:00:10.00, start: 0.000000", std::nullopt},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(get_ffmpeg_timecode(line), expected) << line;
}

TEST(FfmpegOutput, LinesEndAtCarriageReturnAndNewline) {
  FfmpegLineSplitter splitter;
  std::vector<std::string> lines;
  auto take = [&](const std::string& l) { lines.push_back(l); };
  const std::string text = "header\nframe=1 time=00:00:01.00\rframe=2 time=00:00:02.00\r\nlast";
  // Fed in awkward pieces: a "\r\n" pair split over two reads still ends one line.
  const std::size_t cut = text.find("\r\n") + 1;
  // The first piece ends with the carriage return and the second starts with the newline. The
  // splitter must remember the return across calls, or the newline would add an empty line to the
  // list.
  splitter.feed(text.data(), cut, take);
  splitter.feed(text.data() + cut, text.size() - cut, take);
  // "last" has no line end yet, so it is held back until finish hands over the remainder.
  EXPECT_EQ(lines, (std::vector<std::string>{"header", "frame=1 time=00:00:01.00", "frame=2 time=00:00:02.00"}));
  splitter.finish(take);
  EXPECT_EQ(lines.back(), "last");
}

TEST(FfmpegOutput, FailureTextTable) {
  // A default result has exit code 0, so the thumbnails decide this case; an entry with code 0 and
  // empty text is no failure.
  FfmpegRunResult ok;
  ok.thumbnail = json::array({{{"errorcode", 0}, {"stderr", ""}}});
  EXPECT_FALSE(ok.failed());
  EXPECT_EQ(ok.failure_text(), "");

  FfmpegRunResult ffmpeg_failed;
  ffmpeg_failed.errorcode = 1;
  // 1504 characters go in and the last 1000 are kept: 996 "x" and the four of "tail". The prefix
  // with the exit code is added after the cut and does not count towards the 1000.
  ffmpeg_failed.stderr_text = std::string(1500, 'x') + "tail";
  EXPECT_TRUE(ffmpeg_failed.failed());
  EXPECT_EQ(ffmpeg_failed.failure_text(), "Ffmpeg exited with code 1: " + std::string(996, 'x') + "tail");

  // ffmpeg itself succeeded here, yet one failed montage is enough to fail the run. The texts of
  // the failed entries are joined by newlines, and the successful entry between them leaves no
  // blank line.
  FfmpegRunResult montages_failed;
  montages_failed.thumbnail = json::array({{{"errorcode", 1}, {"stderr", "first broke"}},
                                           {{"errorcode", 0}, {"stderr", ""}},
                                           {{"errorcode", 2}, {"stderr", "third broke"}}});
  EXPECT_TRUE(montages_failed.failed());
  EXPECT_EQ(montages_failed.failure_text(), "first broke\nthird broke");
}

TEST(FfmpegXmp, TagsInOrder) {
  auto tags = tarnel_premiere_metadata_tags("app.example", "sdi-1", "asset-1", "user-1", "TARNEL_PROXY");
  // Compared as a list of pairs, so the order counts as well as the values. The blank at the end
  // of the Manager value is part of what is expected.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"DocumentID", "asset-1"},
      {"Manager", "Halvenmark tarnel 3.0 "},
      {"ManagerVariant",
       "protocol:https;hostname:app.example;userId:user-1;sdi:sdi-1;usingProxy:true;proxyFormat:TARNEL_PROXY"},
      {"ManageTo", "https://app.example/asset/asset-1"},
      {"ManageUI", "https://app.example/asset/asset-1"}};
  EXPECT_EQ(tags, expected);
}

// ---- with databases, the cloud fake and outside programs -----------------------------

class FfmpegTest : public tsg::testing::TranscodingTest {
 protected:
  // The base set-up runs first because the paths below are built from its dir. The seams are
  // shared by the whole process, so they are reset before the clock is put in; the fixed version
  // and the empty timecode answer keep the results apart from the installed tools.
  void SetUp() override {
    TranscodingTest::SetUp();
    ffmpeg_seams() = FfmpegSeams{};
    ffmpeg_seams().clock = [this] { return clock.now; };
    ffmpeg_command_seams().ffmpeg_version = [] { return FfmpegVersion{5, 1, 0}; };
    ffmpeg_command_seams().ffprobe_timecode = [](const std::string&) { return std::nullopt; };
    bin = dir / "bin";
    fs::create_directories(bin);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // TMPDIR points here, inside the test's own folder, so that JobFailureTable can search it for
    // working directories left behind.
    fs::create_directories(dir / "tmp");
  }
  void TearDown() override {
    // The clock lambda holds a pointer to this fixture, so it must be gone before the fixture is
    // destroyed; the next test would otherwise read a dead object.
    ffmpeg_seams() = FfmpegSeams{};
    ffmpeg_command_seams() = FfmpegCommandSeams{};
    ::unsetenv("TMPDIR");
    TranscodingTest::TearDown();
  }

  // Makes the agent first; the tests that use tagent_->API call this before they touch it. The
  // default minimum of 1 byte lets the free-space check pass, while a huge min_size forces it to
  // fail. The transcoder gets its own copy of the agent's configuration.
  std::unique_ptr<Ffmpeg> transcoder(json settings = {{"local", true}}, std::optional<std::uint64_t> min_size = 1) {
    auto& a = make_tagent();
    FfmpegArgs args;
    args.transcoder_id = TC_STUB_TRANSCODER_ID;
    args.mount_point = mnt();
    args.app_id = "app-1";
    args.tarnel_url = fake_->url;
    args.auth_token = "token-1";
    args.settings = std::move(settings);
    args.local_storage_id = tsg::testing::HELPER_STORAGE_ID;
    args.system_domain_id = "domain-1";
    args.temp_dir_min_size = min_size;
    auto t = std::make_unique<Ffmpeg>(args, std::make_shared<const Config>(*a.config));
    return t;
  }

  // A job description of one file for execute_ffmpeg_transcode.
  json job_description(const std::optional<std::string>& job_id, double duration_ms = 10000) {
    // Without a job id the field is JSON null, which the tests use when they look at the run
    // itself and not at a cloud job. The empty thumbnail list leaves no montage to make.
    return {{"job_id", job_id ? json(*job_id) : json()},
            {"duration", duration_ms},
            {"asset_id", tsg::testing::TC_ASSET_1},
            {"directory_path", "scan"},
            {"filename", "clip.mp4"},
            {"input", {{"endpoint", {{"url", mnt() + "/scan/clip.mp4"}}}}},
            {"thumbnail", json::array()},
            {"transcode", json::array({{{"width", 320}, {"height", 180}}})}};
  }

  // Returns the progress values sent for one job in the order the fake recorded them. PATCH
  // requests without progress_processed, such as a mere status change, are left out.
  json progress_patches(const std::string& job_id) {
    json out = json::array();
    for (const auto& r : fake_->requests("jobs/" + job_id)) {
      if (r.value("method", "") != "PATCH") continue;
      // The fake may have stored the body already parsed or as text. Text is parsed without
      // exceptions, so a broken body becomes a discarded value that fails the is_object test and
      // is skipped.
      json body = r.contains("json") ? r["json"] : (r.contains("body") ? r["body"] : json());
      if (body.is_string()) body = json::parse(body.get<std::string>(), nullptr, false);
      if (body.is_object() && body.contains("progress_processed")) out.push_back(body["progress_processed"]);
    }
    return out;
  }

  // A fake ffmpeg that prints `lines` (each ending with `end`), sleeping a little between them.
  fs::path fake_ffmpeg(const std::vector<std::string>& lines, int code = 0, const std::string& end = "\\r") {
    std::string body;
    // The text goes in as an argument to %s, so percent signs in it are harmless. It is wrapped in
    // single quotes, so a quote inside a line ends the quoting. The default end is a backslash and
    // an "r", which the shell's printf turns into a real carriage return. Output goes to stderr,
    // where ffmpeg reports its progress.
    for (const auto& l : lines) body += "printf '%s" + end + "' '" + l + "' >&2\n";
    body += "exit " + std::to_string(code) + "\n";
    write_script(bin / "ffmpeg", body);
    return bin / "ffmpeg";
  }

  static inline const std::string TC_STUB_TRANSCODER_ID = tsg::testing::TC_STUB_TRANSCODER;
  ManualClock clock;
  fs::path bin;
};

TEST_F(FfmpegTest, ProgressIsPatchedAtMostEveryFiveSecondsAndTheTimecodeIsRead) {
  auto t = transcoder();
  FileModel record = add_file("scan", "clip.mp4");
  // The record must carry the asset id of the job description; with neither record nor asset the
  // run stops, as RemovedAssetStopsTheRun shows.
  record.asset_id = Uuid(tsg::testing::TC_ASSET_1);
  db_files.atomic_save(record);
  const std::string job_id = seed_job("STARTED");
  // With a 10 s source the three times give 22.5, 45 and 67.5, cut to 22, 45 and 67. The timecode
  // line comes first and must reach the result with its semicolon kept.
  const std::vector<std::string> lines = {"  timecode        : 01:00:00;12", "frame=1 size=N/A time=00:00:02.50 bitrate=N/A",
                                          "frame=2 size=N/A time=00:00:05.00 bitrate=N/A",
                                          "frame=3 size=N/A time=00:00:07.50 bitrate=N/A"};
  // A standing clock: only the first change is sent.
  auto script = fake_ffmpeg(lines);
  auto r = t->execute_ffmpeg_transcode({script.string()}, job_description(job_id), *tagent_->API, "Video", nullptr,
                                       json::object());
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.start_time_code, "01:00:00;12");
  EXPECT_EQ(progress_patches(job_id), json::array({22}));

  // A clock that moves 6 s per reading: every change is sent; 50 % is 45.
  fake_->clear_requests();
  // The log is cleared first because progress_patches reads everything recorded for this job, and
  // the 22 of the first run would show up again. Six seconds per reading is more than the
  // five-second gap, so no change is held back.
  ffmpeg_seams().clock = [this] { return clock.now += 6; };
  r = t->execute_ffmpeg_transcode({script.string()}, job_description(job_id), *tagent_->API, "Video", nullptr,
                                  json::object());
  EXPECT_EQ(progress_patches(job_id), json::array({22, 45, 67}));
  // The run itself does not close the cloud job, even after exit code 0; its status is as it was
  // seeded.
  EXPECT_EQ(cloud_job(job_id)["status"], "STARTED");
}

TEST_F(FfmpegTest, FailedRunKeepsTheTailWithoutUrlQueries) {
  auto t = transcoder();
  auto script = fake_ffmpeg({"Opening 'https://bucket.example/clip.mp4?X-Amz-Signature=secret' for reading",
                             "Server returned 403 Forbidden"},
                            8, "\\n");
  auto r = t->execute_ffmpeg_transcode({script.string()}, job_description(std::nullopt), *tagent_->API, "Video",
                                       nullptr, json::object());
  EXPECT_EQ(r.returncode, 8);
  // Only the query is cut from the address. Host and path stay, so the failure text still says
  // which input was being read.
  EXPECT_NE(r.stderr_text.find("https://bucket.example/clip.mp4"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(r.stderr_text.find("secret"), std::string::npos) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("Server returned 403 Forbidden"), std::string::npos);
  // The log is checked too, since the same lines could reach it by another way than the result.
  for (const auto& m : sink->messages()) EXPECT_EQ(m.find("secret"), std::string::npos) << m;
}

TEST_F(FfmpegTest, Http416Table) {
  auto t = transcoder();
  const std::vector<std::string> lines = {"[https @ 0x1] HTTP error 416 Requested Range Not Satisfiable",
                                          "[https @ 0x1] HTTP error 416 Requested Range Not Satisfiable"};
  auto script = fake_ffmpeg(lines, 0, "\\n");
  // Runs the same script each time; the outcome depends on the clock seam and on the restarted
  // flag, not on the output.
  auto run = [&](bool restarted) {
    return t->execute_ffmpeg_transcode({script.string()}, job_description(std::nullopt), *tagent_->API, "Video",
                                       nullptr, json::object(), restarted);
  };
  // Video: lines within the hour are followed; past it the run gives up.
  EXPECT_EQ(run(false).returncode, 0);
  ffmpeg_seams().idle_limit = 1e9;  // the moving clock must not stop the run for silence
  // 4000 s per reading is more than the 3600 s of an hour, so the limit is passed by the next
  // reading after the first such line.
  ffmpeg_seams().clock = [this] { return clock.now += 4000; };
  EXPECT_THROW(run(false), TranscoderError);
  // A restarted run gives up at the first such line.
  ffmpeg_seams().clock = [this] { return clock.now; };
  EXPECT_THROW(run(true), TranscoderError);
}

TEST_F(FfmpegTest, AudioHttp416RestartsOnceThroughTheDownloadProgram) {
  auto t = transcoder();
  // The rebuilt command starts with wget and reads ffmpeg's input from the pipe.
  write_script(bin / "wget", "echo audio-bytes\n");
  // One script plays both runs. Given the argument pipe:0 it drains its input, so that wget can
  // finish writing, and exits 0. Otherwise it reports the 416 and sleeps, so the run has to be
  // ended from outside.
  write_script(bin / "ffmpeg",
               "for a in \"$@\"; do [ \"$a\" = pipe:0 ] && { cat >/dev/null; echo 'restarted run' >&2; exit 0; }; done\n"
               "echo 'HTTP error 416 Requested Range Not Satisfiable' >&2\nsleep 30\n");
  // The folder is put in front and does not replace the path, because the scripts need cat and
  // sleep from the system.
  PathScope path(bin.string());
  json job = job_description(std::nullopt);
  job["input"]["endpoint"]["url"] = "https://media.example/a.wav?sig=secret";
  job["transcode"] = json::array({{{"output", (dir / "out.mp3").string()}}});
  auto r = t->execute_ffmpeg_transcode({"ffmpeg", "-i", "https://media.example/a.wav?sig=secret"}, job,
                                       *tagent_->API, "Audio", nullptr, json::object());
  // Not enough alone to show a restart, since the first script would also end with 0 after its
  // sleep. The log line below settles it, and there the address has lost its query: "a.wav" is
  // followed directly by the pipe sign.
  EXPECT_EQ(r.returncode, 0);
  bool restart_logged = false;
  for (const auto& m : sink->messages())
    if (m.find("Restart ffmpeg with command: wget -q -O- https://media.example/a.wav |") != std::string::npos)
      restart_logged = true;
  EXPECT_TRUE(restart_logged);
}

TEST_F(FfmpegTest, RemovedAssetStopsTheRun) {
  auto t = transcoder();
  // No file record and no asset in the cloud.
  auto script = fake_ffmpeg({"frame=1 size=N/A time=00:00:02.50 bitrate=N/A"});
  // Caught by hand instead of with EXPECT_THROW because the message is compared too. Without FAIL
  // a run that ends normally would pass unnoticed.
  try {
    t->execute_ffmpeg_transcode({script.string()}, job_description(std::nullopt), *tagent_->API, "Video", nullptr,
                                json::object());
    FAIL() << "no error";
  } catch (const TranscoderError& e) {
    EXPECT_STREQ(e.what(), "File record missing/re-ingested and related asset was removed.");
  }
}

// The failure table of one job, through execute with stand-in programs.
TEST_F(FfmpegTest, JobFailureTable) {
  struct Case {
    std::string name;
    std::string ffmpeg;   // script body; empty: no ffmpeg on the search path
    std::string montage;  // script body
    std::string filename;
    std::optional<std::uint64_t> min_size;
    std::string cloud_status;
    // Compared as the start of the cloud job's error message; an empty prefix skips the
    // comparison, as in the "too little space" case.
    std::string error_prefix;
    bool row_failed;  // else deleted
  };
  // The search path holds nothing but bin, so the scripts rely on shell built-ins, and the last
  // one calls ffmpeg by its full path. Its "for last" loop leaves the final argument, the output
  // file, in $last. The minimum of 1 << 62 bytes is more than a disk has free, and this case ends
  // as ABORTED where the others end as FAILED.
  const std::vector<Case> cases = {
      {"ffmpeg exits non-zero", "echo 'Invalid data found' >&2; exit 3\n", "exit 0\n", "clip.mp4", 1, "FAILED",
       "Ffmpeg exited with code 3: Invalid data found", false},
      {"montage fails", "exit 0\n", "echo 'montage: no images' >&2; exit 1\n", "clip.mp4", 1, "FAILED",
       "montage: no images", false},
      {"too little space", "exit 0\n", "exit 0\n", "clip.mp4", std::uint64_t{1} << 62, "ABORTED", "", false},
      {"ffmpeg missing", "", "exit 0\n", "clip.mp4", 1, "FAILED", "ffmpeg is missing.", true},
      {"xml input", "exit 0\n", "exit 0\n", "clip.xml", 1, "FAILED", "Wrong transcoder used for file extension .xml",
       true},
      // An ffmpeg that stops early (as on a "q" key) exits 0 with a 2 s
      // proxy of the 10 s source.
      {"proxy cut short",
       "for last; do :; done\n"
       "/usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 \"$last\"\n",
       "exit 0\n", "clip.mp4", 1, "FAILED", "Proxy ends early: 2.000 s of the source's 10.000 s", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that a script from the case before cannot answer where ffmpeg is
    // meant to be missing.
    fs::remove_all(bin);
    fs::create_directories(bin);
    if (!c.ffmpeg.empty()) write_script(bin / "ffmpeg", c.ffmpeg);
    write_script(bin / "montage", c.montage);
    PathScope path(bin.string(), true);
    auto t = transcoder({{"local", true}}, c.min_size);
    fs::create_directories(fs::path(mnt()) / "scan");
    std::ofstream(fs::path(mnt()) / "scan" / c.filename) << "not really media";
    const std::string job_id = seed_job("STARTED");
    json asset = tagent_->API->create_asset("clip");
    auto row = add_job("Started", TC_STUB_TRANSCODER_ID, "scan", c.filename, job_id, asset["id"].get<std::string>());
    row.version_id = Uuid::generate_random();
    db.atomic_save(row);
    // execute_wrapper is expected to return normally even when the job fails, so the outcome is
    // read back from the cloud job and from the local row.
    t->execute_wrapper(row, json{{"version", "5.1"}, {"configuration", "configuration:"}}, video_media_info());
    json j = cloud_job(job_id);
    EXPECT_EQ(j.value("status", ""), c.cloud_status);
    // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
    // with".
    if (!c.error_prefix.empty())
      EXPECT_EQ(j.value("error_message", "").rfind(c.error_prefix, 0), 0u) << j.dump();
    // The local variable row hides the fixture's method of that name, hence the this->.
    auto left = this->row(row.id);
    if (c.row_failed) {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->job_status, "Failed");
    } else {
      EXPECT_FALSE(left);
    }
    // No working directory is left behind.
    std::size_t leftovers = 0;
    for (const auto& root : fs::recursive_directory_iterator(dir / "tmp"))
      if (root.path().filename().string().rfind("ffmpeg_", 0) == 0) ++leftovers;
    EXPECT_EQ(leftovers, 0u);
  }
}

// ---- keyframe maps from real frames ------------------------------------------------------

class FfmpegMontageTest : public FfmpegTest {
 protected:
  // `count` frames of w x h in tn0 of a fresh working directory.
  json frames(int count, int w, int h) {
    // Replaces the transcoder of an earlier call. No execute runs in these tests, so tmp_dir is
    // set by hand before keyframes_dir() is asked for the place of the frames.
    t = transcoder();
    t->tmp_dir = (dir / "work").string();
    const fs::path tn = fs::path(t->keyframes_dir()) / "tn0";
    fs::create_directories(tn);
    // The test source has no end of its own; -frames:v stops it after count images, numbered from
    // img-000001.bmp.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" +
                            std::to_string(h) + ":rate=25 -frames:v " + std::to_string(count) + " '" +
                            (tn / "img-%06d.bmp").string() + "'";
    // An EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
    // the test goes on with missing frames.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return {{"tn_dir", tn.string()}, {"output", (tn / "img-%06d.bmp").string()}, {"max_number", 160}};
  }
  // Asks identify for the size by way of a file. If that fails, both numbers are 0 and the
  // caller's comparison fails as well.
  std::pair<int, int> jpeg_size(const std::string& path) {
    std::string cmd = "identify -format '%w %h' '" + path + "' > '" + (dir / "size.txt").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    int w = 0, h = 0;
    std::ifstream(dir / "size.txt") >> w >> h;
    return {w, h};
  }
  std::unique_ptr<Ffmpeg> t;
};

TEST_F(FfmpegMontageTest, MoreThan180FramesAreThinnedBeforeTheMontage) {
  struct Case {
    int frames;
    int rows;
  };
  // 180 frames are still used whole. At 181 every second one is kept, 1, 3, 5 up to 181, which
  // makes 91 rows.
  for (const Case c : {Case{180, 180}, Case{181, 91}}) {
    SCOPED_TRACE(c.frames);
    json output = frames(c.frames, 16, 9);
    t->make_keyframe_map(output, 0);
    // The result is written back into output. The default of -1 makes a missing error code fail
    // the test instead of passing as 0.
    EXPECT_EQ(output.value("errorcode", -1), 0) << output.dump();
    EXPECT_EQ(output.value("output", ""), (fs::path(t->keyframes_dir()) / "map-0.jpg").string());
    // The map is a single column: 16 wide, and 180 * 9 = 1620 or 91 * 9 = 819 high.
    EXPECT_EQ(jpeg_size(output["output"]), std::make_pair(16, 9 * c.rows));
    // The next case uses the same folder, so images left here could mix with its frames.
    fs::remove_all(dir / "work");
  }
}

TEST_F(FfmpegMontageTest, ThePolicyFolderLiftsTheHeightLimit) {
  // 100 frames of 180 pixels: 18,000 pixels in one column, above the stock 16KP.
  const std::string policy = (source_root() / "config" / "imagemagick").string();
  ASSERT_TRUE(fs::exists(fs::path(policy) / "policy.xml"));
  const char* old = std::getenv("MAGICK_CONFIGURE_PATH");
  // Copied before the variable is changed, as the pointer may not outlive that. An empty string
  // also stands for "was not set" when the variable is restored below.
  const std::string saved = old ? old : "";
  ::unsetenv("MAGICK_CONFIGURE_PATH");
  json stock = frames(100, 320, 180);
  t->make_keyframe_map(stock, 0);
  // The default here is 0, so a result without an error code does not count as stopped by the
  // limit.
  const bool stock_limited = stock.value("errorcode", 0) != 0;
  fs::remove_all(dir / "work");

  ::setenv("MAGICK_CONFIGURE_PATH", policy.c_str(), 1);
  json wide = frames(100, 320, 180);
  t->make_keyframe_map(wide, 0);
  // These checks are EXPECTs so that the test reaches the line that restores the variable; an
  // early return would leave the policy folder set for later tests.
  EXPECT_EQ(wide.value("errorcode", -1), 0) << wide.dump();
  EXPECT_EQ(jpeg_size(wide["output"]), std::make_pair(320, 18000));
  if (saved.empty()) ::unsetenv("MAGICK_CONFIGURE_PATH"); else ::setenv("MAGICK_CONFIGURE_PATH", saved.c_str(), 1);
  // Debian's stock policy stops such a map (other systems may allow it).
  if (fs::exists("/etc/ImageMagick-6/policy.xml")) EXPECT_TRUE(stock_limited) << stock.dump();
}

TEST_F(FfmpegTest, XmpTagsAreWrittenWithExifTool) {
  if (!can_run_exiftool(true)) GTEST_SKIP() << "no exiftool";
  const fs::path mp4 = dir / "proxy.mp4";
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x36:rate=5 -c:v libx264 '" +
                          mp4.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  set_tarnel_premiere_metadata_tags(dir.string(), "sdi-1", "job-1", "asset-1", "user-1", mp4.string(), "TARNEL_PROXY",
                                    "app.example");
  // The configuration file written for exiftool must not stay behind in the working folder.
  EXPECT_FALSE(fs::exists(dir / "xmp_mm_exiftool.cfg"));
  // With -s exiftool prints tag names such as DocumentID instead of descriptions with blanks,
  // which the searches below rely on.
  const std::string read = "exiftool -s -XMP-xmpMM:all '" + mp4.string() + "' > '" + (dir / "tags.txt").string() + "'";
  ASSERT_EQ(std::system(read.c_str()), 0);
  std::stringstream tags;
  tags << std::ifstream(dir / "tags.txt").rdbuf();
  EXPECT_NE(tags.str().find("DocumentID"), std::string::npos) << tags.str();
  EXPECT_NE(tags.str().find("asset-1"), std::string::npos);
  EXPECT_NE(tags.str().find("https://app.example/asset/asset-1"), std::string::npos);
  EXPECT_NE(tags.str().find("proxyFormat:TARNEL_PROXY"), std::string::npos);
}

// A proxy left AWAITED by a cut-off run of the same row does not make the
// re-run skip (it is deleted); on a first run an existing proxy still does.
TEST_F(FfmpegTest, RetriedRowDropsTheAwaitedProxyOfTheCutOffRun) {
  struct Case {
    int retry_count;
    std::string proxy_status;  // of the proxy after the run
    std::string cloud_status;
  };
  // On the first run the existing proxy ends the job as SKIPPED. With retry_count 1 the proxy is
  // deleted and the run goes on to the failing ffmpeg, so FAILED proves that it was not skipped.
  const std::vector<Case> cases = {{0, "AWAITED", "SKIPPED"}, {1, "DELETED", "FAILED"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_count);
    fs::remove_all(bin);
    fs::create_directories(bin);
    // Fails on purpose: had this program run in the first case, the cloud job would read FAILED
    // and not SKIPPED.
    write_script(bin / "ffmpeg", "echo 'Invalid data found' >&2; exit 3\n");
    write_script(bin / "montage", "exit 0\n");
    PathScope path(bin.string(), true);
    auto t = transcoder();
    fs::create_directories(fs::path(mnt()) / "scan");
    std::ofstream(fs::path(mnt()) / "scan" / "clip.mp4") << "not really media";
    const std::string job_id = seed_job("STARTED");
    json asset = tagent_->API->create_asset("clip");
    const std::string asset_id = asset["id"].get<std::string>();
    json proxy = tagent_->API->create_proxy(asset_id, "S3", {{"name", "clip-lowres.mp4"}});
    // Checks the starting point, since the test means nothing if the fresh proxy has another
    // status.
    ASSERT_EQ(proxy.value("status", ""), "AWAITED");
    auto row = add_job("Started", TC_STUB_TRANSCODER_ID, "scan", "clip.mp4", job_id, asset_id);
    row.retry_count = c.retry_count;
    db.atomic_save(row);
    t->execute_wrapper(row, json{{"version", "5.1"}, {"configuration", "configuration:"}}, video_media_info());
    EXPECT_EQ(cloud_job(job_id).value("status", ""), c.cloud_status);
    // A deleted proxy can still be fetched from the fake, so its status is compared instead of
    // expecting an error.
    json after = tagent_->API->get_proxy(asset_id, proxy["id"].get<std::string>(), false);
    EXPECT_EQ(after.value("status", ""), c.proxy_status);
  }
}
