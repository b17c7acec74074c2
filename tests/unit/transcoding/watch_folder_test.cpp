// The watch-folder transcoder on real folders with the cloud fake: placing
// originals (links, copies, RED sequences), the closing rule of output files
// with injected clocks, the missing-original and time-out rules, and the
// clean-up of every mode.
#include "transcoding/watch_folder.h"

#include "transcoding/ffmpeg.h"
#include "transcoding/transcoding_fixture.h"

#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "platform/process_child.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tsg::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using transcoding::CommonDirectoryHandler;
using transcoding::WatchFolderVideoTranscoder;
using transcoding::job_id_text;

// Rows and transcoder share this id. A row that carries another one would not be picked up by the
// transcoder under test.
const std::string WF_TRANSCODER = "5b5b5b5b-0000-4000-8000-0000000000f1";

// Creates missing parent folders and overwrites an existing file, so a test can grow an output by
// writing it again with more bytes.
void wf_write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the bytes are on the file
  // system before the next pass looks at the size.
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string wf_read(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
ino_t wf_inode(const fs::path& p) {
  struct stat st {};
  // lstat reports the link itself, so equal inodes prove a hard link and a symbolic link gets a
  // number of its own. A missing path gives 0, which means that two missing paths would compare
  // equal.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The two clocks are apart because the code stores both: last_updated and original_missing_since
// hold monotonic time, changed_at holds wall time. A test moves only the clock whose rule it
// examines, or both.
struct WfClock {
  double mono = 5000;
  double wall = 1'700'000'000;
  // Waits are recorded and not carried out; they do not move the clocks either.
  std::vector<double> sleeps;
};

// Gives each test an empty watch folder, controllable clocks, a fake cloud that knows one asset,
// and an API client bound to it. The seams are global to the process, so set-up and tear-down have
// to bracket every test.
class WatchFolderTest : public TranscodingTest {
 protected:
  void SetUp() override {
    TranscodingTest::SetUp();
    watch = dir / "watch";
    fs::create_directories(watch);
    auto& seams = transcoding::watch_folder_seams();
    // Clears whatever an earlier test may have put in place, including hard_link, before the three
    // time functions are set.
    seams = {};
    // The functions hold a pointer to this fixture and read the clock on each call, so a test
    // changes time by assigning to clock. They must not outlive the fixture, which is why TearDown
    // resets them.
    seams.monotonic = [this] { return clock.mono; };
    seams.wall = [this] { return clock.wall; };
    seams.sleep = [this](double s) { clock.sleeps.push_back(s); };
    make_tagent();
    // The seeded asset is the one whose id names the job folder in unique mode.
    fake_->seed({{"assets", json::array({{{"id", TC_ASSET_1}, {"title", "clip"}, {"status", "ACTIVE"}}})}});
    api = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    api->sleeper = [](double) {};
  }
  void TearDown() override {
    // Done before the base class tears down, so that nothing run there can reach the fixture's
    // clock through the seams.
    transcoding::watch_folder_seams() = {};
    TranscodingTest::TearDown();
  }

  // Builds a transcoder straight from settings, without the agent's registration. Both edit-proxy
  // options are turned off here, since the transcoder gets no ffmpeg instances.
  std::unique_ptr<WatchFolderVideoTranscoder> make(json settings = json::object()) {
    json s = {{"watch_folder_location", watch.string()}, {"keep_as_edit_proxy", false},
              {"create_web_proxy_from_edit_proxy", false}, {"file_grow_threshold", 10}};
    // Overrides key by key, so a test can change the threshold or even the watch folder itself and
    // keep the rest.
    for (auto& [k, v] : settings.items()) s[k] = v;
    transcoding::SimpleTranscoderArgs a;
    a.mount_point = mnt();
    a.local_storage_id = HELPER_STORAGE_ID;
    a.transcoder_id = WF_TRANSCODER;
    a.transcoder_name = "watch_folder:wf";
    a.settings = s;
    a.process_monitoring_supported = false;
    a.allow_access_outside_scan_directories = true;
    return std::make_unique<WatchFolderVideoTranscoder>(std::vector<std::shared_ptr<transcoding::Ffmpeg>>{},
                                                        std::move(a), tagent_->config);
  }

  // Creates the cloud job first, because the local row carries its id, and returns a row in the
  // state in which execute() and the folder handlers expect it.
  TranscodingJobModel started_row(const std::string& directory, const std::string& name) {
    std::string job = seed_job("STARTED");
    TranscodingJobModel r = add_job(constants::TRANSCODING_STATUS_STARTED, WF_TRANSCODER, directory, name, job);
    r.requested_from_tarnel = true;
    // Stored at once, because the tests read the row again from the database by its id.
    db.atomic_save(r);
    return r;
  }
  json spec_of(const TranscodingJobModel& r) {
    // Reads the stored row again instead of trusting r, which may be an old copy after execute()
    // or update() has worked on it. A deleted row or one without a spec gives a null JSON value.
    auto fresh = row(r.id);
    return fresh && fresh->spec ? json::parse(*fresh->spec) : json();
  }

  fs::path watch;
  WfClock clock;
  std::shared_ptr<TarnelAPI> api;
};

// ---- settings and paths -----------------------------------------------------------------------

TEST(WatchFolderSettings, BooleanTextsAndDefaults) {
  struct Case {
    json value;
    // The fallback is set to the opposite of the expected value for the recognised words, so that
    // none of those rows can pass merely by falling back. Only the unknown word and null are
    // expected to return the fallback.
    bool fallback, expected;
  } cases[] = {{true, false, true},   {"yes", false, true}, {"On", false, true}, {"y", false, true},
               {"T", false, true},    {"1", false, true},   {1, false, true},    {false, true, false},
               {"no", true, false},   {"OFF", true, false}, {"n", true, false},  {"f", true, false},
               {"0", true, false},    {0, true, false},     {"maybe", true, true}, {nullptr, false, false}};
  for (const auto& c : cases)
    EXPECT_EQ(transcoding::watch_folder_setting_bool(json{{"k", c.value}}, "k", c.fallback), c.expected) << c.value;
  // Pins the defaults that a record without settings gets. Unique folders and both edit-proxy
  // options are on, links are hard, and no time-out applies unless one is configured.
  auto d = transcoding::WatchFolderSettings::from_settings(json::object());
  EXPECT_EQ(d.proxy_folder_name, "Proxy");
  EXPECT_EQ(d.keyframe_folder_name, "Keyframe");
  EXPECT_EQ(d.keyframe_map_folder_name, "KeyframeMap");
  EXPECT_EQ(d.file_grow_threshold, 10);
  EXPECT_TRUE(d.use_unique_sub_folder_workflow);
  EXPECT_TRUE(d.keep_as_edit_proxy);
  EXPECT_TRUE(d.create_web_proxy_from_edit_proxy);
  EXPECT_FALSE(d.use_symlink);
  EXPECT_FALSE(d.proxy_timeout);
  // Settings may arrive as text: "false" must not count as true for being a non-empty string, and
  // "2" must be read as a number.
  auto t = transcoding::WatchFolderSettings::from_settings(
      {{"use_unique_sub_folder_workflow", "false"}, {"file_grow_threshold", "2"}, {"proxy_timeout", 30}});
  EXPECT_FALSE(t.use_unique_sub_folder_workflow);
  EXPECT_EQ(t.file_grow_threshold, 2);
  EXPECT_EQ(t.proxy_timeout, 30);
}

// This check decides whether a path may be treated as part of the watch folder, so it has to look
// through links in the parent folders and through "..".
TEST_F(WatchFolderTest, LiesBelowFolderFollowsNoLink) {
  fs::create_directories(watch / "job" / "Proxy");
  fs::create_directories(dir / "outside");
  fs::create_directory_symlink(dir / "outside", watch / "linked");
  // The last component is not followed, so the link itself lies below and can be removed, while
  // anything reached through it does not. The watch folder is not below itself, which keeps a
  // clean-up from taking it away, and a relative path is refused.
  struct Case {
    fs::path path;
    bool below;
  } cases[] = {{watch / "job", true},
               {watch / "job" / "Proxy" / "a.mp4", true},
               {watch / "linked", true},  // the link itself may be removed
               {watch / "linked" / "x", false},
               {watch / ".." / "mnt" / "a", false},
               {watch, false},
               {dir / "outside" / "x", false},
               {"relative/x", false}};
  for (const auto& c : cases)
    EXPECT_EQ(transcoding::lies_below_folder(c.path.string(), watch.string()), c.below) << c.path;
}

// ---- placing ---------------------------------------------------------------------------------

TEST_F(WatchFolderTest, UniqueModeLinksIntoAssetFolderOrANewUuidFolder) {
  wf_write(fs::path(mnt()) / "clips" / "a.mov", "original bytes");
  // The first round starts without a folder named after the asset, the second finds one already
  // there, as an earlier job on the same asset would leave it.
  for (bool asset_folder_present : {false, true}) {
    // The first round's job folder would otherwise still be present and decide the second round.
    fs::remove_all(watch);
    fs::create_directories(watch);
    if (asset_folder_present) fs::create_directories(watch / Uuid(TC_ASSET_1).str());
    auto t = make();
    auto r = started_row("clips", "a.mov");
    t->execute(*api, r, nullptr, nullptr);
    json spec = spec_of(r);
    ASSERT_TRUE(spec.is_object()) << asset_folder_present;
    const fs::path folder = spec["cleanup_folder"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), watch);
    if (asset_folder_present) {
      // An existing asset folder is not shared. The job gets a folder with a random UUID as its
      // name, 36 characters long, so that its outputs and its later clean-up cannot touch those of
      // the other job.
      EXPECT_NE(folder.filename(), Uuid(TC_ASSET_1).str());
      EXPECT_EQ(folder.filename().string().size(), 36u);
    } else {
      EXPECT_EQ(folder.filename(), Uuid(TC_ASSET_1).str());
    }
    EXPECT_EQ(spec["file_path"], (folder / "a.mov").string());
    // The same inode on both sides means that no bytes were copied. Deleting the placed name later
    // leaves the original's data intact.
    EXPECT_EQ(wf_inode(folder / "a.mov"), wf_inode(fs::path(mnt()) / "clips" / "a.mov"));  // a hard link
    EXPECT_EQ(spec["proxy_folder"], (folder / "Proxy").string());
    EXPECT_EQ(spec["keyframe_folder"], (folder / "Keyframe").string());
    EXPECT_EQ(spec["keyframe_map_folder"], (folder / "KeyframeMap").string());
    // The steps start as WAITING and the folders are only named in the spec at this point. Later
    // passes take the work up from these stored values, so a restart in between loses nothing.
    for (const char* s : {"proxy_status", "keyframe_status", "keyframe_map_status"}) EXPECT_EQ(spec[s], "WAITING");
    EXPECT_EQ(spec["keyframe_folder_created"], false);
    EXPECT_EQ(spec["monitored_files"], json::object());
    EXPECT_EQ(spec["last_updated"], clock.mono);
  }
}

// In shared mode the jobs use one folder, so the job id in the file name is what tells their files
// apart.
TEST_F(WatchFolderTest, SharedModeNamesTheLinkWithTheJobIdAndKeepsEarlierSpecKeys) {
  wf_write(fs::path(mnt()) / "a.b.mov", "x");
  auto t = make({{"use_unique_sub_folder_workflow", "no"}});
  auto r = started_row("", "a.b.mov");
  // The row already has a spec from another step. execute() must add its own keys to it and not
  // write a new object over it.
  r.spec = json{{"transcode", json::array({{{"id", "proxy-1"}}})}}.dump();
  db.atomic_save(r);
  t->execute(*api, r, nullptr, nullptr);
  json spec = spec_of(r);
  // The id goes before the last extension only: a.b.mov becomes a.b_ID.mov, and the transcoder
  // that watches the folder still sees a .mov file.
  const std::string expected = (watch / ("a.b_" + job_id_text(r) + ".mov")).string();
  EXPECT_EQ(spec["file_path"], expected);
  // There is no folder of the job's own to remove here. Naming the watch folder instead would
  // delete other jobs' files at clean-up.
  EXPECT_TRUE(spec["cleanup_folder"].is_null());
  EXPECT_EQ(spec["proxy_folder"], (watch / "Proxy").string());
  EXPECT_EQ(spec["transcode"][0]["id"], "proxy-1");
  EXPECT_TRUE(fs::is_regular_file(expected));
}

TEST_F(WatchFolderTest, LinkKindsAndTheCopyFallback) {
  const fs::path original = fs::path(mnt()) / "v.mov";
  wf_write(original, "video bytes");
  // Each row forces one way of placing the file: the default, the setting, the agent-wide switch,
  // and a hard link that fails.
  struct Case {
    json settings;
    bool force_soft, fail_hard_link;
    const char* expect;  // "hard", "soft", "copy"
  } cases[] = {{json::object(), false, false, "hard"},
               {{{"use_symlink", "true"}}, false, false, "soft"},
               {json::object(), true, false, "soft"},
               {json::object(), false, true, "copy"}};
  for (const auto& c : cases) {
    fs::remove_all(watch);
    fs::create_directories(watch);
    // The agent's configuration is shared and constant, so the switch is set on a copy that only
    // this transcoder receives.
    Config cfg = *tagent_->config;
    cfg.force_soft_link_on_all_watch_folder_transcoders = c.force_soft;
    auto t = make(c.settings);
    t->config = std::make_shared<const Config>(cfg);
    // The constructor ran before the changed configuration was put in place, so the derived flag
    // has to be worked out again by hand.
    t->use_symlink = t->wf.use_symlink || c.force_soft;
    int attempts = 0;
    // Counts the attempts and either refuses with -EXDEV, the error for a link across file
    // systems, or makes a real hard link to the place that unique mode is known to choose.
    transcoding::watch_folder_seams().hard_link = [&](const std::string&, const std::string&) {
      ++attempts;
      return c.fail_hard_link ? -EXDEV : ::link(original.c_str(), (watch / Uuid(TC_ASSET_1).str() / "v.mov").c_str());
    };
    auto r = started_row("", "v.mov");
    t->execute(*api, r, nullptr, nullptr);
    const fs::path placed = spec_of(r)["file_path"].get<std::string>();
    // Reading goes through a symbolic link, so one check of the content serves all three kinds of
    // placement.
    EXPECT_EQ(wf_read(placed), "video bytes") << c.expect;
    if (std::string(c.expect) == "soft") {
      EXPECT_TRUE(fs::is_symlink(placed));
      // With soft links requested, the hard link must not even be tried first.
      EXPECT_EQ(attempts, 0);
    } else if (std::string(c.expect) == "hard") {
      EXPECT_EQ(wf_inode(placed), wf_inode(original));
    } else {
      EXPECT_FALSE(fs::is_symlink(placed));
      // A different inode together with no symbolic link leaves only a real copy. Both log lines
      // are required, because a copy of a large original takes time and space that a link would
      // not.
      EXPECT_NE(wf_inode(placed), wf_inode(original));
      EXPECT_TRUE(sink->contains("Failed to create a link:")) << "copy warning";
      EXPECT_TRUE(sink->contains("Copy took"));
    }
    EXPECT_EQ(wf_read(original), "video bytes");
    // The function refers to locals of this round, so it must be gone before they are.
    transcoding::watch_folder_seams().hard_link = nullptr;
  }
}

// Repeats the copy fallback with a refusal from the kernel itself instead of an injected error
// code.
TEST_F(WatchFolderTest, AHardLinkAcrossFileSystemsFallsBackToACopy) {
  // The watch folder on tmpfs, the storage on the test folder's file system.
  const fs::path shm = "/dev/shm";
  struct stat a {}, b {};
  // The test has meaning only when the two paths are on different devices, which st_dev tells.
  // Otherwise the hard link would succeed and the expected warning would not appear.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(mnt().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  // This folder lies outside the fixture's own directory, so it needs a random name against
  // collisions between runs.
  const fs::path other = shm / ("tsg-wf-" + Uuid::generate_random().hex());
  fs::create_directories(other);
  // Removes the folder however the test ends, also after a failed assertion or an exception. The
  // error_code overload keeps the destructor from throwing.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove{other};
  wf_write(fs::path(mnt()) / "v.mov", "video bytes");
  auto t = make({{"watch_folder_location", other.string()}});
  auto r = started_row("", "v.mov");
  t->execute(*api, r, nullptr, nullptr);
  const fs::path placed = spec_of(r)["file_path"].get<std::string>();
  EXPECT_EQ(placed, other / Uuid(TC_ASSET_1).str() / "v.mov");
  EXPECT_EQ(wf_read(placed), "video bytes");
  EXPECT_FALSE(fs::is_symlink(placed));
  EXPECT_TRUE(sink->contains("Failed to create a link:"));
  EXPECT_TRUE(sink->contains("Copy took"));
  EXPECT_EQ(wf_read(fs::path(mnt()) / "v.mov"), "video bytes");
}

// A RED clip is a set of files, so the name of one segment has to bring in the rest of the set.
TEST_F(WatchFolderTest, RedSequenceTakesTheRootsFilesAndTheFirstCube) {
  const fs::path clip = fs::path(mnt()) / "red";
  // The root of the clip is A001_C002_0101AB, the name without its segment number. It matches
  // regardless of case and anywhere in a name, which takes in the .rtn and the other_ file. Of the
  // cubes a.cube wins by name although b.cube is written first.
  for (const char* n : {"A001_C002_0101AB_001.R3D", "A001_C002_0101AB_002.R3D", "a001_c002_0101ab.rtn",
                        "other_A001_C002_0101AB.mov", "b.cube", "a.cube", "unrelated.txt"})
    wf_write(clip / n, n);
  auto t = make();
  auto r = started_row("red", "A001_C002_0101AB_001.R3D");
  t->execute(*api, r, nullptr, nullptr);
  json spec = spec_of(r);
  const fs::path folder = watch / Uuid(TC_ASSET_1).str();
  // There is no single placed file to record, so file_path is null. Code that watches or removes
  // the original has to use cleanup_folder for such a clip.
  EXPECT_TRUE(spec["file_path"].is_null());
  EXPECT_EQ(spec["cleanup_folder"], folder.string());
  EXPECT_EQ(spec["proxy_folder"], (folder / "Proxy").string());
  // Collected in a set because a directory listing has no defined order. The comparison also fails
  // on a surplus file such as b.cube.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"A001_C002_0101AB_001.R3D", "A001_C002_0101AB_002.R3D",
                                          "a001_c002_0101ab.rtn", "other_A001_C002_0101AB.mov", "a.cube"}));
  EXPECT_EQ(wf_inode(folder / "a.cube"), wf_inode(clip / "a.cube"));
}

// Without an absolute location the files would land relative to the process's working directory,
// so the job has to fail before a folder or link is made.
TEST_F(WatchFolderTest, AnEmptyOrRelativeWatchFolderFailsTheJobBeforeLinking) {
  wf_write(fs::path(mnt()) / "v.mov", "x");
  for (const std::string location : {"", "relative/watch"}) {
    auto t = make({{"watch_folder_location", location}});
    auto r = started_row("", "v.mov");
    // execute() reports the problem by throwing. The wrapper turns that into a failed row and a
    // failed cloud job with the message, so the test covers both ends of the path.
    t->update_job_on_crash(*api, r, mnt(), [&] { t->execute(*api, r, nullptr, nullptr); });
    auto fresh = row(r.id);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->job_status, constants::TRANSCODING_STATUS_FAILED) << location;
    EXPECT_EQ(cloud_job(job_id_text(r))["status"], "FAILED");
    EXPECT_NE(cloud_job(job_id_text(r)).value("error_message", "").find("absolute"), std::string::npos);
    // Shows that the relative path was not created below the current directory on the way to the
    // error.
    EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  }
  EXPECT_TRUE(fs::is_empty(watch));
}

// ---- the closing rule ----------------------------------------------------------------------

// A handler that records what it is offered.
class RecordingHandler : public CommonDirectoryHandler {
 public:
  using CommonDirectoryHandler::CommonDirectoryHandler;
  std::vector<std::string> offered;
  bool accept = true;
  int timeouts = 0;
  void handle_timeout() override { ++timeouts; }
  // Stands in for the upload that a real handler would do at this point, so a test sees which file
  // the scan considers closed, and in which order.
  bool on_file_stopped_growing(const std::string&, const std::string& filename) override {
    offered.push_back(filename);
    return accept;
  }
};

// A file counts as closed once nothing has grown for longer than the threshold of 10 seconds. Each
// case plays several passes and checks what is offered and what is logged after each one.
TEST_F(WatchFolderTest, ScanFolderClosingRule) {
  auto t = make();
  // One pass over the folder. The clocks move first, then the files change, then the scan runs, so
  // a change is dated with the moved time.
  struct Step {
    std::function<void(const fs::path& folder)> act;  // files changed before the pass
    double advance;                                   // seconds on both clocks before the pass
    std::vector<std::string> offered;
    const char* line;  // a line the pass logs ("" none)
  };
  struct Case {
    const char* name;
    bool unique;
    std::vector<Step> steps;
  };
  auto put = [](const char* n, size_t size) {
    // Captures by value, because the name and size are used long after put() has returned.
    return [=](const fs::path& f) { wf_write(f / n, std::string(size, 'x')); };
  };
  auto none = [](const fs::path&) {};
  const std::string outside = (dir / "outside.mp4").string();
  // In the first case p.mp4 grows at 0 and again at 5 seconds. At 10 only 5 seconds have passed
  // since the last growth, so the pass waits; at 16 it is 11 seconds, more than the threshold, and
  // the file is offered.
  Case cases[] = {
      {"growing, then steady for the threshold",
       true,
       {{put("p.mp4", 10), 0, {}, "File growing"},
        {put("p.mp4", 20), 5, {}, "File growing"},
        {none, 5, {}, "Waiting for file grow threshold"},
        {none, 6, {"p.mp4"}, "Closed file found at watched folder"}}},
      {"hidden and empty files are never offered",
       true,
       {{[](const fs::path& f) {
           wf_write(f / ".p.mp4", "abc");
           wf_write(f / "empty.mp4", "");
         },
         0, {}, "File growing"},
        {none, 11, {}, "Hidden file"},
        {none, 11, {}, "Empty file"}}},
      {"two closed: the larger first, with a warning",
       true,
       {{[](const fs::path& f) {
           wf_write(f / "small.mp4", "ab");
           wf_write(f / "large.mp4", "abcdef");
         },
         0, {}, "File growing"},
        // The larger one has closed, but the smaller one's growth ends the pass.
        {none, 11, {}, "File growing"},
        {none, 11, {"large.mp4"}, "More than one file left in the result directory"}}},
      {"a link output is ignored",
       true,
       {{[&](const fs::path& f) {
           wf_write(outside, "secret");
           fs::create_symlink(outside, f / "l.mp4");
         },
         11, {}, "Not a file"}}},
      {"shared mode takes only names with the job id",
       false,
       {{put("other.mp4", 4), 0, {}, ""}, {none, 11, {}, "Waiting for output file(s)"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = started_row("", "v.mov");
    // The row id in the folder name gives each case a folder of its own, so no file from an
    // earlier case is seen.
    const fs::path folder = watch / ("case" + std::to_string(r.id)) / "Proxy";
    fs::create_directories(folder);
    transcoding::save_watch_folder_spec(r, {{"proxy_status", "WAITING"}, {"monitored_files", json::object()}});
    // Every step makes a new handler, as separate passes would. What is known about sizes and
    // growth therefore has to travel in the job's spec and not in the handler.
    for (auto& s : c.steps) {
      clock.mono += s.advance;
      clock.wall += s.advance;
      s.act(folder);
      // Cleared before each scan, so that a line logged by an earlier pass cannot satisfy this
      // one.
      sink->clear();
      RecordingHandler h(folder.string(), r, 10, "proxy_status", std::nullopt, HELPER_STORAGE_ID, *api, c.unique);
      h.scan_folder();
      EXPECT_EQ(h.offered, s.offered) << s.line;
      if (*s.line) EXPECT_TRUE(sink->contains(s.line)) << s.line;
      // The step leaves WAITING with the first scan of its folder, whether or not a file was
      // offered.
      EXPECT_EQ(spec_of(r)["proxy_status"], "STARTED");
    }
    EXPECT_EQ(wf_read(outside.empty() ? "" : outside), fs::exists(outside) ? "secret" : "");
  }
}

// The folder that the job was given can change on disk between passes. Once a link takes its
// place, the handlers must neither read nor upload what lies behind it.
TEST_F(WatchFolderTest, AJobFolderReplacedByALinkHandsOverNothing) {
  wf_write(fs::path(mnt()) / "v.mov", "x");
  // A short threshold makes the files outside count as closed within the passes below, so only the
  // link can be the reason that nothing is handed over.
  auto t = make({{"file_grow_threshold", 1}});
  auto r = started_row("", "v.mov");
  t->execute(*api, r, nullptr, nullptr);
  // The job folder becomes a link to a folder outside with a closed "output".
  const fs::path job_folder = watch / Uuid(TC_ASSET_1).str();
  const fs::path outside = dir / "elsewhere";
  // A v.mov behind the link keeps the recorded file_path resolvable, so the rule for a removed
  // original does not come into play.
  wf_write(outside / "v.mov", "x");
  wf_write(outside / "Proxy" / "p.mp4", "secret");
  wf_write(outside / "Keyframe" / "k.jpg", "secret");
  fs::remove_all(job_folder);
  fs::create_directory_symlink(outside, job_folder);
  // Drops the requests made while placing the file, so the check at the end sees only those of the
  // update passes.
  fake_->clear_requests();
  for (int pass = 0; pass < 3; ++pass) {
    clock.mono += 5;
    clock.wall += 5;
    std::vector<TranscodingJobModel> jobs = {*row(r.id)};
    t->update(*api, jobs, mnt());
  }
  json spec = spec_of(r);
  // The step stays WAITING, unlike in an ordinary scan, and nothing enters monitored_files: the
  // folder was not scanned at all.
  EXPECT_EQ(spec["proxy_status"], "WAITING");
  EXPECT_EQ(spec["keyframe_status"], "WAITING");
  EXPECT_EQ(spec["keyframe_folder_created"], false);
  EXPECT_TRUE(spec["monitored_files"].empty());
  // Only reads may have reached the cloud. Any other method would mean that a record was created
  // or changed for a file outside.
  for (const auto& req : fake_->requests()) EXPECT_EQ(req.value("method", ""), "GET") << req.dump();
  EXPECT_EQ(wf_read(outside / "Proxy" / "p.mp4"), "secret");
}

// Growth is remembered per file by size, but its time is kept once for the whole job. This test
// shows what that means for a second output folder.
TEST_F(WatchFolderTest, GrowthPatchesTheCloudJobAndOneChangedAtServesEveryOutput) {
  auto r = started_row("", "v.mov");
  const fs::path folder = watch / "j" / "Proxy";
  wf_write(folder / "p.mp4", "12345");
  transcoding::save_watch_folder_spec(r, {{"proxy_status", "WAITING"}});
  RecordingHandler h(folder.string(), r, 10, "proxy_status", std::nullopt, HELPER_STORAGE_ID, *api, true);
  h.scan_folder();
  json job = cloud_job(job_id_text(r));
  EXPECT_EQ(job["status"], "STARTED");
  // The bytes seen so far are reported as both processed and total, since the final size of a
  // growing output is not known.
  EXPECT_EQ(job["progress_processed"], 5);
  EXPECT_EQ(job["progress_total"], 5);
  json spec = spec_of(r);
  EXPECT_EQ(spec["monitored_files"][(folder / "p.mp4").string()]["size"], 5);
  // The fixture's clocks hold very different values, so these two checks would catch the clocks
  // being swapped.
  EXPECT_EQ(spec["changed_at"], clock.wall);
  EXPECT_EQ(spec["last_updated"], clock.mono);
  // A keyframe folder's growth 9 s later holds back the closed proxy.
  clock.wall += 9;
  const fs::path kf = watch / "j" / "Keyframe";
  wf_write(kf / "k.jpg", "jpg");
  RecordingHandler k(kf.string(), r, 10, "keyframe_status", std::nullopt, HELPER_STORAGE_ID, *api, true);
  k.scan_folder();
  // The proxy has now been still for 18 seconds, but the keyframe grew only 9 seconds ago. With
  // one changed_at for the job, 9 is below the threshold of 10 and the proxy is held back.
  clock.wall += 9;
  RecordingHandler again(folder.string(), r, 10, "proxy_status", std::nullopt, HELPER_STORAGE_ID, *api, true);
  again.scan_folder();
  EXPECT_TRUE(again.offered.empty());
}

// A pass that closed the proxy or a keyframe and was killed before it stored
// the step's status: the next pass finds the record closed and makes no second one.
TEST_F(WatchFolderTest, AnOutputWhoseRecordAnEarlierPassClosedIsNotMadeAgain) {
  // Both records already stand as CLOSED for this asset, as they would after a pass that uploaded
  // them and then ended early.
  fake_->seed({{"proxies", json::array({{{"id", Uuid::generate_random().str()}, {"asset_id", TC_ASSET_1},
                                         {"name", "v-lowres.mp4"}, {"status", "CLOSED"}}})},
               {"keyframes", json::array({{{"id", Uuid::generate_random().str()}, {"asset_id", TC_ASSET_1},
                                           {"name", "v-keyframe.jpg"}, {"type", "KEYFRAME"}, {"status", "CLOSED"}}})}});
  auto r = started_row("", "v.mov");
  const fs::path folder = watch / "j";
  wf_write(folder / "Proxy" / "p.mp4", "proxy");
  wf_write(folder / "Keyframe" / "k.jpg", "jpg");
  // The stored sizes 5 and 3 match the files and changed_at is 20 seconds old, so the first scan
  // finds both outputs closed and goes straight to the hand-over.
  transcoding::save_watch_folder_spec(
      r, {{"proxy_status", "STARTED"}, {"keyframe_status", "STARTED"}, {"keyframe_map_status", "WAITING"},
          {"keyframe_folder_created", true}, {"changed_at", clock.wall - 20},
          {"monitored_files", {{(folder / "Proxy" / "p.mp4").string(), {{"size", 5}}},
                               {(folder / "Keyframe" / "k.jpg").string(), {{"size", 3}}}}}});
  fake_->clear_requests();
  // No ffmpeg and the web proxy asked for: a second upload would fail the pass.
  transcoding::ProxyDirectoryHandler proxy(std::nullopt, nullptr, true, false, nullptr, "_editproxy",
                                           (folder / "Proxy").string(), r, 10, "proxy_status", std::nullopt,
                                           HELPER_STORAGE_ID, *api, true, std::nullopt, (dir / "tmp").string());
  proxy.scan_folder();
  transcoding::KeyframeDirectoryHandler keyframe(constants::TRANSCODING_KEYFRAME_TYPE, (folder / "Keyframe").string(),
                                                 r, 10, "keyframe_status", std::nullopt, HELPER_STORAGE_ID, *api);
  keyframe.scan_folder();
  json spec = spec_of(r);
  EXPECT_EQ(spec["proxy_status"], "FINISHED");
  EXPECT_EQ(spec["keyframe_status"], "FINISHED");
  // No file and no record exist for the map, so recognising the keyframe must not finish that step
  // as well.
  EXPECT_EQ(spec["keyframe_map_status"], "WAITING");
  EXPECT_TRUE(sink->contains("Proxy already uploaded"));
  EXPECT_TRUE(sink->contains("Keyframe already uploaded"));
  // The records are found by reading alone. A POST here would mean a duplicate proxy or keyframe
  // on the asset.
  for (const auto& req : fake_->requests())
    EXPECT_EQ(req.value("method", ""), "GET") << req.dump();
}

// Covers the time-out together with a monotonic clock that has restarted. Without the correction a
// stored time 100000 seconds ahead would put the time-out off by that much.
TEST_F(WatchFolderTest, ProxyTimeoutFailsTheJobAndAStoredClockAheadCountsAsNow) {
  auto t = make({{"proxy_timeout", 30}});
  wf_write(fs::path(mnt()) / "v.mov", "x");
  auto r = started_row("", "v.mov");
  t->execute(*api, r, nullptr, nullptr);
  // The host restarted: the stored monotonic time lies ahead of the clock.
  transcoding::save_watch_folder_spec(r, {{"last_updated", clock.mono + 100000}});
  // Each pass gets the row freshly read, because the pass before it has changed the stored spec.
  std::vector<TranscodingJobModel> jobs = {*row(r.id)};
  t->update(*api, jobs, mnt());  // makes the proxy folder
  jobs = {*row(r.id)};
  t->update(*api, jobs, mnt());
  // The time ahead of the clock was replaced by the present one, so the 30 seconds are counted
  // from here.
  EXPECT_EQ(spec_of(r)["last_updated"], clock.mono);
  clock.mono += 29;
  jobs = {*row(r.id)};
  t->update(*api, jobs, mnt());
  // After 29 seconds the limit has not been reached, and the row must still be there for the next
  // pass.
  ASSERT_TRUE(row(r.id));
  EXPECT_EQ(spec_of(r)["proxy_status"], "STARTED");
  clock.mono += 2;
  jobs = {*row(r.id)};
  t->update(*api, jobs, mnt());
  // At 31 seconds the job fails, and its local row is deleted. The outcome can then be read only
  // from the cloud job.
  EXPECT_FALSE(row(r.id));
  json job = cloud_job(job_id_text(r));
  EXPECT_EQ(job["status"], "FAILED");
  EXPECT_EQ(job["error_message"], "No output file found for a set timeout: 30");
  EXPECT_TRUE(sink->contains("No output file found for a set timeout."));
  // Failing includes the clean-up of the job folder. The original has just lost one of its two
  // names and keeps its content.
  EXPECT_FALSE(fs::exists(watch / Uuid(TC_ASSET_1).str()));
  EXPECT_EQ(wf_read(fs::path(mnt()) / "v.mov"), "x");
}

// The file in the watch folder can vanish for a moment, for instance while another program moves
// it, so the job fails only after the absence has lasted longer than two thresholds.
TEST_F(WatchFolderTest, OriginalRemovedFailsOpenStepsAfterTwiceTheThreshold) {
  struct Case {
    bool unique;
    bool red;
    const char* message;
  } cases[] = {{true, false, "Original file removed from the watch folder: "},
               {false, false, "Original file removed from the watch folder: "},
               {true, true, "Working directory removed from the watch folder: "}};
  for (const auto& c : cases) {
    fs::remove_all(watch);
    fs::create_directories(watch);
    const std::string name = c.red ? "A001_C002_0101AB_001.R3D" : "v.mov";
    wf_write(fs::path(mnt()) / name, "orig");
    auto t = make({{"use_unique_sub_folder_workflow", c.unique}});
    auto r = started_row("", name);
    t->execute(*api, r, nullptr, nullptr);
    json spec = spec_of(r);
    // For a RED clip the spec names no single file, so the absence of the whole working folder is
    // the sign, and the message names that folder.
    const std::string gone = c.red ? spec["cleanup_folder"].get<std::string>() : spec["file_path"].get<std::string>();
    fs::remove_all(gone);
    // Reads the row anew on each call, so every pass starts from what the one before it stored.
    auto pass = [&] {
      std::vector<TranscodingJobModel> jobs = {*row(r.id)};
      t->update(*api, jobs, mnt());
    };
    // The first pass that misses the original only notes the time. The job stays open until later
    // passes compare against it.
    pass();
    EXPECT_EQ(spec_of(r)["original_missing_since"], clock.mono) << c.message;
    // Stored before a restart: ahead of the clock, counts from now.
    transcoding::save_watch_folder_spec(r, {{"original_missing_since", clock.mono + 5000}});
    pass();
    EXPECT_EQ(spec_of(r)["original_missing_since"], clock.mono);
    // The threshold is 10, so 20 seconds is exactly the limit and the comparison is strict. One
    // more second, in the next step, fails the job.
    clock.mono += 20;
    pass();
    ASSERT_TRUE(row(r.id)) << "exactly twice the threshold is not yet more";
    clock.mono += 1;
    pass();
    EXPECT_FALSE(row(r.id));
    json job = cloud_job(job_id_text(r));
    EXPECT_EQ(job["status"], "FAILED");
    // The path stands in quotes in the message, and it is the placed path and not that of the
    // original in storage.
    EXPECT_EQ(job["error_message"], std::string(c.message) + "\"" + gone + "\"");
    EXPECT_EQ(wf_read(fs::path(mnt()) / name), "orig");
  }
}

// ---- clean-up -----------------------------------------------------------------------------------

TEST_F(WatchFolderTest, CleanupInEveryModeKeepsOriginalsAndRetriesAFailedRemoval) {
  // The rows cross folder mode and link kind, then add an original that was moved within the watch
  // folder and a removal that fails at first.
  struct Case {
    bool unique, symlink, moved, fail_first;
  } cases[] = {{true, false, false, false}, {true, true, false, false}, {false, false, false, false},
               {false, true, false, false}, {false, false, true, false}, {true, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("unique {} symlink {} moved {} fail {}", c.unique, c.symlink, c.moved, c.fail_first));
    fs::remove_all(watch);
    fs::create_directories(watch);
    const fs::path original = fs::path(mnt()) / "v.mov";
    wf_write(original, "orig bytes");
    // Kept for the end: the same inode afterwards shows that the original was not removed and
    // written again.
    const ino_t inode = wf_inode(original);
    auto t = make({{"use_unique_sub_folder_workflow", c.unique}, {"use_symlink", c.symlink}});
    auto r = started_row("", "v.mov");
    t->execute(*api, r, nullptr, nullptr);
    json spec = spec_of(r);
    fs::path placed = spec["file_path"].get<std::string>();
    // Outputs and an outside file reached through a link in the folder.
    const fs::path outside = dir / "keep.txt";
    wf_write(outside, "keep");
    const fs::path proxy_dir = spec["proxy_folder"].get<std::string>();
    // The job id in the name marks the output as this job's, which shared mode relies on.
    const fs::path output = proxy_dir / ("p_" + job_id_text(r) + ".mp4");
    wf_write(output, "out");
    // Clean-up has to remove this link without following it, or keep.txt outside the watch folder
    // would be lost.
    fs::create_symlink(outside, proxy_dir / ("l_" + job_id_text(r)));
    // In shared mode the folder stays, so the list of monitored files tells the clean-up which
    // outputs belong to the job.
    transcoding::save_watch_folder_spec(
        r, {{"monitored_files", {{output.string(), {{"size", 3}}}, {(proxy_dir / ("l_" + job_id_text(r))).string(), {{"size", 4}}}}}});
    // Some transcoders move a finished source to another folder. The path in the spec is then out
    // of date, and the clean-up has to search below the watch folder for the file.
    if (c.moved) {
      fs::create_directories(watch / "done");
      fs::rename(placed, watch / "done" / placed.filename());
      placed = watch / "done" / placed.filename();
    }
    int failures = c.fail_first ? 2 : 0;
    utils::FileSystemOps ops = utils::default_file_system_ops();
    auto real_remove = ops.remove;
    // Fails the first two removals with a busy error and then passes on to the real function, as
    // with a file that another program holds open for a while.
    ops.remove = [&](const std::string& p) {
      if (failures > 0) {
        --failures;
        return -EBUSY;
      }
      return real_remove(p);
    };
    utils::ScopedFileSystemOps scoped(ops);
    // Leaves only the waits of the clean-up itself for the comparison below.
    clock.sleeps.clear();
    EXPECT_TRUE(t->cleanup_work_dir(*row(r.id)));
    // Looks at the link itself and not at its target. A plain exists() would report a link whose
    // target is missing as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(placed)));
    if (c.unique) EXPECT_FALSE(fs::exists(watch / Uuid(TC_ASSET_1).str()));
    if (!c.unique) {
      // Shared mode removes the job's own files one by one and leaves the Proxy folder, which
      // other jobs may be writing to.
      EXPECT_FALSE(fs::exists(output));
      EXPECT_TRUE(fs::exists(proxy_dir));
    }
    EXPECT_EQ(wf_read(outside), "keep");
    EXPECT_EQ(wf_inode(original), inode);
    EXPECT_EQ(wf_read(original), "orig bytes");
    // Two failures mean two waits, 0 and then 1 second, and the third attempt succeeds.
    if (c.fail_first) EXPECT_EQ(clock.sleeps, (std::vector<double>{0, 1}));
  }
}

// A file that stays busy must not hold up the caller for ever, so the clean-up reports false after
// a fixed number of attempts.
TEST_F(WatchFolderTest, CleanupGivesUpAfterSixAttempts) {
  wf_write(fs::path(mnt()) / "v.mov", "x");
  auto t = make();
  auto r = started_row("", "v.mov");
  t->execute(*api, r, nullptr, nullptr);
  utils::FileSystemOps ops = utils::default_file_system_ops();
  int attempts = 0;
  ops.remove = [&](const std::string&) {
    ++attempts;
    return -EBUSY;
  };
  utils::ScopedFileSystemOps scoped(ops);
  EXPECT_FALSE(t->cleanup_work_dir(*row(r.id)));
  // One removal call per attempt shows that an attempt ends at its first failure.
  EXPECT_EQ(attempts, 6);
  // Five waits lie between six attempts, each the square of its number counted from 0, which makes
  // 30 seconds in all. There is no wait after the last attempt.
  EXPECT_EQ(clock.sleeps, (std::vector<double>{0, 1, 4, 9, 16}));
  EXPECT_EQ(wf_read(fs::path(mnt()) / "v.mov"), "x");
}

TEST_F(WatchFolderTest, NewSourceLocationSearchesBelowWithoutFollowingLinks) {
  fs::create_directories(watch / "sub" / "deeper");
  fs::create_directories(dir / "elsewhere");
  wf_write(dir / "elsewhere" / "v.mov", "outside");
  // The only v.mov at this point lies behind the link. Returning it would let the clean-up delete
  // a file outside the watch folder.
  fs::create_directory_symlink(dir / "elsewhere", watch / "a_link");
  EXPECT_FALSE(WatchFolderVideoTranscoder::get_new_source_file_location((watch / "v.mov").string()));
  wf_write(watch / "sub" / "deeper" / "v.mov", "moved");
  // The argument is the old path. Its file name is looked for at any depth below its folder, and
  // the full new path is returned.
  EXPECT_EQ(WatchFolderVideoTranscoder::get_new_source_file_location((watch / "v.mov").string()),
            (watch / "sub" / "deeper" / "v.mov").string());
}

TEST_F(WatchFolderTest, SpecReadersAndMarkFailed) {
  auto r = started_row("", "v.mov");
  // A row without a spec gives empty results, so callers do not have to check for one first.
  EXPECT_TRUE(WatchFolderVideoTranscoder::get_monitored_files(r).empty());
  EXPECT_FALSE(WatchFolderVideoTranscoder::get_cleanup_folder(r));
  r.spec = "not json";
  // Text that is not JSON is treated like an absent spec. A damaged column must not stop the
  // clean-up or a whole pass with an exception.
  EXPECT_FALSE(WatchFolderVideoTranscoder::get_source_file_path(r));
  r.spec = json{{"proxy_status", "FINISHED"}, {"keyframe_status", "STARTED"}, {"monitored_files", {{"/a", {{"size", 1}}}}}}.dump();
  db.atomic_save(r);
  EXPECT_EQ(WatchFolderVideoTranscoder::get_monitored_files(r), std::vector<std::string>{"/a"});
  WatchFolderVideoTranscoder::mark_failed(r, "boom");
  json spec = spec_of(r);
  // A finished step keeps its state, because its output is already delivered. The open step
  // becomes FAILED, and so does the map step, which had no state in the spec.
  EXPECT_EQ(spec["proxy_status"], "FINISHED");
  EXPECT_EQ(spec["keyframe_status"], "FAILED");
  EXPECT_EQ(spec["keyframe_map_status"], "FAILED");
  EXPECT_EQ(spec["error_message"], "boom");
}

}  // namespace
}  // namespace tsg::testing

namespace tsg::testing {
namespace {

TEST_F(WatchFolderTest, TheAgentBuildsItFromTheRecordAndRunStartsQueuedRows) {
  // Registers the type with the agent and has to come before _init_transcoders, which otherwise
  // could not build a transcoder from the record.
  transcoding::install_watch_folder_transcoder();
  // The edit-proxy options are left out, so both stay at their default of true, unlike in make().
  json record = {{"id", WF_TRANSCODER}, {"type", "WATCH_FOLDER_VIDEO"}, {"name", "wf"},
                 {"settings", {{"local", true}, {"watch_folder_location", watch.string()}}}};
  tagent_->_init_transcoders(json::array({record}), false, std::nullopt);
  WatchFolderVideoTranscoder* built = nullptr;
  // The agent keeps transcoders by their base type, so the cast picks out the watch-folder one.
  // The raw pointer is borrowed: the agent remains the owner.
  for (auto& t : tagent_->storage_transcoders)
    if (auto* w = dynamic_cast<WatchFolderVideoTranscoder*>(t.get())) built = w;
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->args.transcoder_name, "watch_folder:wf");
  EXPECT_FALSE(built->job_process_monitoring_supported);
  ASSERT_TRUE(built->ffmpeg_transcoder);
  EXPECT_EQ(built->ffmpeg_transcoder->transcoder_id(), "");
  auto r = add_job(constants::TRANSCODING_STATUS_QUEUED, WF_TRANSCODER, "", "v.mov");
  std::vector<int64_t> started;
  // The callback only collects ids, so the test sees which rows would be started without starting
  // a child process.
  built->get_queued_transcoder_jobs(*api, built->transcoder_id(), [&](TranscodingJobModel& j) { started.push_back(j.id); });
  EXPECT_EQ(started, std::vector<int64_t>{r.id});
}

}  // namespace
}  // namespace tsg::testing

namespace tsg::testing {
namespace {

// The transcode worker's own pass: it builds the transcoder from the cloud
// record, hands it the queued row, and the row's child (a fresh start of
// this binary) places the original and writes the row's `spec` column.
TEST_F(WatchFolderTest, TheWorkersPassStartsTheQueuedRowAndItsChildPlacesTheOriginal) {
  transcoding::install_watch_folder_transcoder();
  // The options arrive as the texts "false", so the record also exercises the reading of booleans
  // from text on the way through the agent.
  json record = {{"id", WF_TRANSCODER},
                 {"type", "WATCH_FOLDER_VIDEO"},
                 {"name", "wf"},
                 {"settings", {{"local", true}, {"watch_folder_location", watch.string()},
                               {"keep_as_edit_proxy", "false"}, {"create_web_proxy_from_edit_proxy", "false"}}}};
  tagent_->_init_transcoders(json::array({record}), false, std::nullopt);
  WatchFolderVideoTranscoder* built = nullptr;
  for (auto& t : tagent_->storage_transcoders)
    if (auto* w = dynamic_cast<WatchFolderVideoTranscoder*>(t.get())) built = w;
  ASSERT_NE(built, nullptr);
  const fs::path original = fs::path(mnt()) / "v.mov";
  wf_write(original, "orig");
  const std::string job = seed_job("WAITING");
  auto r = add_job(constants::TRANSCODING_STATUS_QUEUED, WF_TRANSCODER, "", "v.mov", job);
  // The child reads the process's databases from the files.
  built->db_locations = transcoding::Transcoder::database_locations();

  tagent_->scan_transcoding_queue();
  // No process monitoring: the child is known only to the process's list of live children.
  EXPECT_TRUE(built->job_proc_custom_handlers.empty());
  // Holding the shared pointer keeps the process object alive until its exit code has been read,
  // even if the list lets go of it.
  std::shared_ptr<utils::CustomProcess> child;
  // A child is named after its transcoder, type and record name joined by a colon, and is found by
  // that name.
  for (auto& [process, pid] : utils::live_sub_processes())
    if (process && process->name() == "watch_folder:wf") child = process;
  ASSERT_TRUE(child);
  // The wait has to come before the row is read: the child writes the spec from its own process,
  // and until it ends the column may still be empty.
  EXPECT_TRUE(child->join(60));
  EXPECT_EQ(child->exitcode(), 0);

  auto fresh = row(r.id);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->job_status, constants::TRANSCODING_STATUS_STARTED);
  EXPECT_EQ(cloud_job(job)["status"], "STARTED");
  // The child is a fresh process, so the clocks injected in SetUp do not reach it. That is why the
  // times in the spec are not compared here.
  json spec = spec_of(r);
  const fs::path placed = watch / Uuid(TC_ASSET_1).str() / "v.mov";
  EXPECT_EQ(spec.value("file_path", ""), placed.string()) << spec.dump();
  EXPECT_EQ(spec.value("proxy_status", ""), "WAITING");
  // The hard link proves that the child worked on the real storage and watch folders, and that it
  // took the same route as execute() called directly.
  EXPECT_EQ(wf_inode(placed), wf_inode(original));
}

}  // namespace
}  // namespace tsg::testing
