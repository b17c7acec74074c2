// The REDline transcoder: its command line, the first file of a clip, the
// progress lines, the sub-jobs against the cloud fake, and REDline runs of the
// stand-in in tests/fakes (progress cap, the OpenCL line, the idle limit).
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "test_support.h"
#include "core/config/config.h"
#include "db/database.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "transcoding/redline.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

fs::path rl_fakes_dir() { return tsg::testing::cloud_fake_script().parent_path().parent_path(); }

// The temporary stream is closed at the end of the statement, so the content is on disk before a
// child process is started to read it.
void rl_write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that does not exist gives an empty string, so a run that wrote no process ids yields an
// empty list.
std::string rl_read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Signal 0 sends nothing and merely asks whether the process exists. A child that has ended but
// has not been waited for still exists, so the run has to reap its child as well as stop it.
bool rl_pid_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

class RedlineTest : public tsg::testing::TranscodingTest {
 protected:
  // The base class goes first because dir and mnt() are used here. The seams are global, so they
  // are set back to their defaults before the test can change them.
  void SetUp() override {
    TranscodingTest::SetUp();
    redline_seams() = RedlineSeams{};
    state_ = dir / "redline_state";
    fs::create_directories(state_);
    ::setenv("FAKE_REDLINE_STATE_DIR", state_.c_str(), 1);
    fs::create_directories(fs::path(mnt()) / "clips");
  }
  // A clock seam may hold a reference to a local variable of the test body, which is gone by now.
  // Resetting the seams here keeps a later test from calling it.
  void TearDown() override {
    redline_seams() = RedlineSeams{};
    ::unsetenv("FAKE_REDLINE_STATE_DIR");
    TranscodingTest::TearDown();
  }

  std::unique_ptr<Redline> transcoder(json settings = json::object(), json options = json::object()) {
    auto& a = make_tagent();
    auto cfg = std::make_shared<Config>(*a.config);
    cfg->redline_binary = (rl_fakes_dir() / "redline").string();
    RedlineArgs args;
    args.transcoder_id = tsg::testing::TC_STUB_TRANSCODER;
    args.mount_point = mnt();
    args.app_id = "app-1";
    args.tarnel_url = fake_->url;
    args.auth_token = "token-1";
    args.settings = settings;
    args.redline_options = options;
    args.local_storage_id = tsg::testing::HELPER_STORAGE_ID;
    auto t = std::make_unique<Redline>(args, cfg);
    // A fixed path that the command line table can compare with. StandInRunsTable replaces it with
    // a real directory, since its runs leave a movie there.
    t->tmp_dir = "/tmp/out";
    return t;
  }
  void mode(const std::string& m) { rl_write(state_ / "mode", m); }
  // Reads whitespace-separated numbers and stops at the first entry that is not one.
  std::vector<pid_t> standin_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(rl_read(state_ / "pids"));
    for (pid_t p; in >> p;) pids.push_back(p);
    return pids;
  }
  void seed_asset() { fake_->seed({{"assets", json::array({{{"id", tsg::testing::TC_ASSET_1}, {"status", "ACTIVE"}}})}}); }
  // Puts all three parts of a job in place: the asset in the cloud, the file on the mount and a
  // started row in the database. The file holds filler, so it serves only where nothing decodes
  // it.
  TranscodingJobModel clip_job(const std::string& name) {
    seed_asset();
    rl_write(fs::path(mnt()) / "clips" / name, "filler");
    return add_job(constants::TRANSCODING_STATUS_STARTED, tsg::testing::TC_STUB_TRANSCODER, "clips", name);
  }

  fs::path state_;
};

TEST_F(RedlineTest, TranscodeCmdlineTable) {
  const std::string bin = (rl_fakes_dir() / "redline").string();
  const std::string in = (fs::path(mnt()) / "clips" / "clip_001.R3D").string();
  // Common to all cases. The output name is the clip's name without extension plus "_editproxy",
  // and the directory is the transcoder's tmp_dir.
  const std::vector<std::string> head = {bin, "--i", in, "--o", "clip_001_editproxy", "--outDir", "/tmp/out"};
  struct Case {
    const char* name;
    json settings;
    json options;
    std::optional<std::string> rmd;
    std::vector<std::string> tail;
  };
  // A missing format gives 201, but an unknown one such as "WebM" drops the flag altogether. An
  // export preset displaces codec, format and size, and a preset file counts only together with
  // one. Of the OpenCL entries, "1" and " 3 " read as integers while "gpu" and 2.5 do not, which
  // leaves 0, 1 and 3, each with its own flag.
  const std::vector<Case> cases = {
      {"defaults", json::object(), json::object(), std::nullopt,
       {"--format", "201", "--resizeX", "1280", "--resizeY", "720"}},
      {"qt codec H264 and QT format", {{"qt_codec", "H264"}, {"format", "QT transcode"}}, json::object(), std::nullopt,
       {"--QTcodec", "2", "--format", "11", "--resizeX", "1280", "--resizeY", "720"}},
      {"unknown codec and format are left out", {{"qt_codec", "VP9"}, {"format", "WebM"}}, json::object(),
       std::nullopt, {"--resizeX", "1280", "--resizeY", "720"}},
      {"presets replace codec, format and size",
       {{"qt_codec", "H264"}},
       {{"export_preset", "Web"}, {"preset_file", "/p/presets.xml"}, {"gpu_platform", 1}},
       std::nullopt,
       {"--gpuPlatform", "1", "--exportPreset", "Web", "--presetFile", "/p/presets.xml"}},
      {"a preset file alone is not used", json::object(), {{"preset_file", "/p/presets.xml"}}, std::nullopt,
       {"--format", "201", "--resizeX", "1280", "--resizeY", "720"}},
      {"OpenCL entries that read as integers",
       {{"opencl_device_indexes", json::array({0, "1", "gpu", 2.5, " 3 "})}},
       json::object(),
       std::nullopt,
       {"--format", "201", "--resizeX", "1280", "--resizeY", "720", "--openclDeviceIndexes", "0",
        "--openclDeviceIndexes", "1", "--openclDeviceIndexes", "3"}},
      {"an rmd sidecar", json::object(), json::object(), std::string("/m/clips/clip.RMD"),
       {"--format", "201", "--resizeX", "1280", "--resizeY", "720", "--useRMD", "/m/clips/clip.RMD"}},
  };
  for (const auto& c : cases) {
    auto t = transcoder(c.settings, c.options);
    TranscodingJobModel job;
    job.directory_path = "clips";
    job.filename = "clip_001.R3D";
    // Whole argument lists are compared, so a change in the order of the flags fails as well.
    std::vector<std::string> want = head;
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(t->create_transcode_cmdline(job, c.rmd), want) << c.name;
  }
}

TEST_F(RedlineTest, FirstFileOfClipTable) {
  struct Case {
    std::vector<std::string> present;
    std::string job_file;
    std::string want;
  };
  // Names are matched without regard to case, but the result keeps the spelling found on disk:
  // clip_002.R3D leads to CLIP_001.r3d. A first file of another clip, such as other_001.R3D, is
  // not taken.
  const std::vector<Case> cases = {
      {{"clip_001.R3D", "clip_003.R3D"}, "clip_003.R3D", "clip_001.R3D"},
      {{"CLIP_001.r3d", "clip_002.R3D"}, "clip_002.R3D", "CLIP_001.r3d"},
      // The clip's root name without a part number comes first.
      {{"clip.r3d", "clip_001.R3D", "clip_004.R3D"}, "clip_004.R3D", "clip.r3d"},
      {{"clip_005.R3D"}, "clip_005.R3D", "clip_005.R3D"},  // no first file: unchanged
      {{"clip_001.R3D"}, "clip_001.R3D", "clip_001.R3D"},
      {{"take.R3D"}, "take.R3D", "take.R3D"},  // no part number
      {{"other_001.R3D", "clip_002.R3D"}, "clip_002.R3D", "clip_002.R3D"},
  };
  make_tagent();
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own folder. In a shared one, clip_001.R3D of the first case would be
    // found for clip_005.R3D, which is meant to have no first file.
    const std::string folder = "set" + std::to_string(n++);
    for (const auto& f : c.present) rl_write(fs::path(mnt()) / folder / f, "x");
    auto job = add_job(constants::TRANSCODING_STATUS_STARTED, tsg::testing::TC_STUB_TRANSCODER, folder, c.job_file);
    // Changes the job passed in and saves the row too, so the object in hand and the database
    // agree on the file name.
    Redline::validate_redline_filename(mnt(), job);
    EXPECT_EQ(job.filename, c.want) << folder;
    EXPECT_EQ(row(job.id)->filename, c.want) << folder << ": the row is saved";
  }
}

TEST_F(RedlineTest, ProgressLineTable) {
  // The second number after the phrase is the finished fraction and is given as a percentage: 0.25
  // becomes 25. The frame number before it and text on either side are ignored. A line without the
  // numbers gives no value rather than 0, so it cannot pass for a fall in progress.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"Export Job frame complete. 120 0.95", 95},
      {"Export Job frame complete. 1 0.5", 50},
      {"Export Job frame complete. 1 1", 100},
      {"noise Export Job frame complete. 7 0.25 more", 25},
      {"Export Job frame complete.", std::nullopt},
      {"frame 12 of 200", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(Redline::get_redline_progress(line), want) << line;
}

TEST_F(RedlineTest, ErrorMessageKeepsFirst500Characters) {
  // 700 characters go in and 500 come out; the fixed sentence in front does not count towards that
  // limit.
  const std::string text(700, 'e');
  const std::string msg = Redline::get_redline_error_message(text);
  EXPECT_EQ(msg, "Confirm the transcoder is generating a proxy in the correct format.\nError message: " +
                     std::string(500, 'e'));
}

TEST_F(RedlineTest, RmdSidecarIsTheLastMatchInNameOrder) {
  const fs::path d = fs::path(mnt()) / "clips";
  for (const auto& f : {"A001_C002.R3D", "a001_c002.RMD", "A001.rmd", "B001.RMD", "A001_C002_x.RMD"})
    rl_write(d / f, "x");
  // Ignoring case, the clip name begins with both A001 and a001_c002. The second sorts later and
  // is taken. It does not begin with B001 or A001_C002_x, so those sidecars are passed over.
  EXPECT_EQ(Redline::find_rmd_file(d.string(), "A001_C002_001.R3D"), (d / "a001_c002.RMD").string());
  EXPECT_EQ(Redline::find_rmd_file(d.string(), "Z.R3D"), std::nullopt);
}

TEST_F(RedlineTest, SubJobIsMadeOnceAndReused) {
  auto t = transcoder();
  const std::string parent = seed_job("STARTED");
  // This job is itself a child of parent. The ffmpeg job becomes its sibling under the same
  // parent, not its child, which is why two children are counted further down.
  const std::string redline_job =
      seed_job("STARTED", {{"parent_id", parent}, {"metadata", {{"transcoder_id", "keep-me"}}}});
  auto job = clip_job("clip_001.R3D");
  job.tarnel_job_id = Uuid(redline_job);
  db.atomic_save(job);

  TarnelAPI api("app-1", fake_->url, "token-1");
  // The API client's waits return at once, so a retry does not slow the test.
  api.sleeper = [](double) {};
  auto [ffmpeg_id, rl_id] = t->get_subjob_ids(api, job);
  EXPECT_EQ(rl_id, redline_job);
  json sub = cloud_job(ffmpeg_id);
  ASSERT_TRUE(sub.is_object());
  EXPECT_EQ(sub.value("parent_id", ""), parent);
  EXPECT_EQ(sub.value("status", ""), "WAITING");
  EXPECT_EQ(sub.value("title", ""), "clip_001.R3D");
  json meta = cloud_job(redline_job)["metadata"];
  EXPECT_EQ(meta.value("ffmpeg_job_id", ""), ffmpeg_id);
  EXPECT_EQ(meta.value("transcoder_id", ""), "keep-me") << "the job's metadata is kept";

  // A restarted run reuses it.
  auto again = t->get_subjob_ids(api, job);
  EXPECT_EQ(again.first, ffmpeg_id);
  int subs = 0;
  // Kept in a variable because items() refers to the object it is called on, which has to outlive
  // the loop.
  const json all = fake_->state()["jobs"];
  // The parent id is compared as JSON, because a job without a parent may hold null there, and
  // reading null as a string would throw.
  for (const auto& [k, j] : all.items())
    if (j.is_object() && j.value("parent_id", json()) == json(parent)) ++subs;
  EXPECT_EQ(subs, 2) << "the REDline job and one ffmpeg job";

  // The start of a restarted row writes the job's metadata anew: the row
  // still names the sub-job, which goes back into the metadata.
  api.update_tarnel_job(redline_job, {{"metadata", {{"transcoder_id", "keep-me"}}}});
  // Read from the database and not taken from job, so the sub-job's id is found only if the first
  // call saved it.
  auto restarted = row(job.id);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(t->get_subjob_ids(api, *restarted).first, ffmpeg_id);
  EXPECT_EQ(cloud_job(redline_job)["metadata"].value("ffmpeg_job_id", ""), ffmpeg_id);
}

TEST_F(RedlineTest, StandInRunsTable) {
  auto t = transcoder();
  TarnelAPI api("app-1", fake_->url, "token-1");
  api.sleeper = [](double) {};
  auto job = clip_job("clip_001.R3D");
  const std::string job_id = seed_job("STARTED");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  t->tmp_dir = out.string();
  redline_seams().idle_limit = 2;

  struct Case {
    std::string mode;
    int returncode;
    std::string error_has;
    bool movie;
  };
  // A return code of -9 stands for a process ended by signal 9, SIGKILL, so "silence" shows that
  // the idle limit killed it and that it did not exit by itself.
  const std::vector<Case> cases = {
      {"ok", 0, "", true},
      {"fail", 1, "Error: R3D decode failed", false},
      {"opencl", 1, "Error: OCL Stage1 Soft - OCL Stage1 Soft", false},
      {"silence", -9, "", false},
  };
  for (const auto& c : cases) {
    mode(c.mode);
    // The first case leaves a movie behind, which would make the failing ones look as if they had
    // written one. The process ids are cleared for the same reason: the check at the end is about
    // this run.
    fs::remove_all(out / "clip_001_editproxy.mov");
    fs::remove(state_ / "pids");
    Command cmd = t->create_transcode_cmdline(job, std::nullopt);
    RedlineRunResult r = t->run_redline_cmdline(cmd, job_id, api, tsg::testing::TC_ASSET_1, "clips", "clip_001.R3D");
    EXPECT_EQ(r.returncode, c.returncode) << c.mode;
    EXPECT_NE(r.stderr_text.find(c.error_has), std::string::npos) << c.mode << ": " << r.stderr_text;
    EXPECT_EQ(fs::exists(out / "clip_001_editproxy.mov"), c.movie) << c.mode;
    for (pid_t p : standin_pids()) EXPECT_FALSE(rl_pid_alive(p)) << c.mode << ": REDline " << p << " outlived its run";
  }
}

TEST_F(RedlineTest, ProgressIsCappedAt90) {
  auto t = transcoder();
  TarnelAPI api("app-1", fake_->url, "token-1");
  api.sleeper = [](double) {};
  auto job = clip_job("clip_001.R3D");
  const std::string job_id = seed_job("STARTED");
  // Every line comes 10 s after the last one: each new value is sent.
  double now = 0;
  redline_seams().clock = [&] { return now += 10; };
  // run_redline_cmdline launches whatever command it is given, so a script that prints two
  // progress lines is enough. It has to be made executable before the run.
  const fs::path script = dir / "lines.sh";
  rl_write(script, "#!/bin/sh\necho 'Export Job frame complete. 60 0.5'\necho 'Export Job frame complete. 120 0.95'\n");
  fs::permissions(script, fs::perms::owner_all);
  RedlineRunResult r = t->run_redline_cmdline({script.string()}, job_id, api, tsg::testing::TC_ASSET_1, "clips", "clip_001.R3D");
  EXPECT_EQ(r.returncode, 0);
  // The lines report 50 and 95, and the second is held down to 90 although the run ended with code
  // 0. The default of -1 makes a job without any progress fail here.
  EXPECT_EQ(cloud_job(job_id).value("progress_processed", -1), 90);
}
