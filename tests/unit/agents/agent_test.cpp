/*
 * Exercises the agent from construction to shutdown, using real databases and folders in a
 * temporary directory and either an in-memory cloud or an HTTP fake. AgentTest builds the
 * configuration, storage settings and app data and hands them to the Agent constructor; invalid
 * input comes back as the text of a ProcessExit. AgentTranscoderTest adds stub transcoder classes
 * to a shared registry, and AgentLoopTest adds a pipe whose parent end the test drives. Loop tests
 * replace the step sleeper, so they count steps instead of waiting. Hooks, bound databases,
 * transcoder types and the installed profiler are process-wide state, so each test must put back
 * what it changes.
 */
#include "agents/agent.h"
#include "db/progress_recorder.h"

#include "cloud_fake_fixture.h"
#include "test_support.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "cloud/tarnel_api.h"
#include "platform/child_entry.h"
#include "platform/process.h"
#include "core/profiler.h"

// Must come before pcre2.h, which maps its generic names to the functions of this width. With 8,
// the bytes of a std::string can be passed as they are.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace tsg;
using namespace tsg::agent;
using json = nlohmann::json;

namespace {

// Records what the agent sends; answers from `storage`.
class RecordingCloud : public AgentCloud {
 public:
  // Stays null until a test fills it; tests that pass app data straight to the constructor leave
  // it so.
  json storage;
  json transcoders = json::array();
  int storage_failures = 0;  // the first N reads of the storage fail with 500
  int storage_reads = 0;
  std::vector<json> reports;
  std::vector<std::string> statuses;

  bool tarnel_connectable() override { return true; }
  json get_current_user() override { return {{"is_admin", true}, {"system_domain_id", "domain-1"}}; }
  bool user_has_enough_roles(const json&) override { return true; }
  json get_storage(const std::string&) override {
    // The counter goes up on failed reads too. With storage_failures = 3, reads 0, 1 and 2 throw
    // and the fourth answers. Setting storage_reads back to 0 makes the same failures happen
    // again.
    if (storage_reads++ < storage_failures) throw APIException("server error", 500);
    return storage;
  }
  // Returns an array that is empty by default, so load_app_data gets a well-formed answer without
  // any setup.
  json get_storage_transcoders(const std::string&) override { return transcoders; }
  void update_storage_status(const std::string&, const std::string& status) override { statuses.push_back(status); }
  void send_app_report(const std::string&, const json& fields) override { reports.push_back(fields); }
};

// Also a path part: the agent's databases lie in data/<id>, and hidden copies of files.db lie in
// .kdn/<id> below a scan folder.
const std::string kStorageId = "7e0d6b0c-8a3f-11ee-b9d1-0242ac120002";

// Gives each test its own directory tree and recording cloud, plus builders whose `extra` argument
// overrides single defaults. A test thus states only the settings it is about.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the counter keeps the tests of one
    // process apart.
    dir = fs::temp_directory_path() / fmt::format("tsg_agent_{}_{}", ::getpid(), counter++);
    // A directory left by an earlier process with the same id would bring old databases into the
    // test, so it is removed first.
    fs::remove_all(dir);
    fs::create_directories(dir / "data" / kStorageId);
    fs::create_directories(dir / "mnt");
    cloud = std::make_shared<RecordingCloud>();
    // Hooks are global. Resetting them before setting one makes the test start from defaults even
    // if something else changed them.
    agent_hooks() = AgentHooks{};
    // Every program counts as available, so results do not depend on what is installed on the
    // machine running the tests.
    agent_hooks().program_available = [](const std::string&) { return true; };
  }
  void TearDown() override {
    // The database records outlive the agents. They are unbound before the directory is deleted,
    // so that none stays bound to a removed file when the next test starts.
    for (auto& record : tsg::databases) record.db().unbind();
    agent_hooks() = AgentHooks{};
    fs::remove_all(dir);
  }

  // Configuration values for a minimal agent. Keys in `extra` are written last and win, which is
  // how the tests using the HTTP fake replace the URL, app id and token.
  json overrides(json extra = json::object()) const {
    json o = {{"tarnel_url", "http://127.0.0.1:9"},
              {"app_id", "app"},
              {"auth_token", "token"},
              {"storage_id", kStorageId},
              {"data_location", (dir / "data").string()}};
    for (auto& [k, v] : extra.items()) o[k] = v;
    return o;
  }
  // The tests do not create none.ini, so the values they rely on come from the overrides.
  Config config(json extra = json::object()) const { return Config((dir / "none.ini").string(), overrides(extra)); }

  // The smallest storage settings with which construction succeeds. Local keyframe and proxy
  // creation are off, so transcoder tests have to turn one of them on.
  json settings(json extra = json::object()) const {
    json s = {{"upload_files", false},
              {"mount_point", (dir / "mnt").string()},
              {"local_keyframe_creation", false},
              {"local_proxy_creation", false},
              {"growing_files_threshold", 5}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  // Builds the same three-part object that load_app_data returns: storage, transcoders and
  // system_domain_id. This lets a test skip the loading step and go straight to construction.
  json app_data(json s, const std::string& method = "FILE", json transcoders = json::array()) const {
    return {{"storage",
             {{"id", kStorageId}, {"method", method}, {"purpose", "FILES"}, {"scanner_status", "ACTIVE"},
              {"settings", std::move(s)}}},
            {"transcoders", std::move(transcoders)},
            {"system_domain_id", "domain-1"}};
  }
  // Overwrites tarnel_data and cloud in the options it is given, so whatever the constructor sends
  // lands in the fixture's RecordingCloud. Other options pass through unchanged.
  std::unique_ptr<Agent> make(json data, AgentOptions o = {}, json config_extra = json::object()) {
    o.tarnel_data = std::move(data);
    o.cloud = cloud;
    return std::make_unique<Agent>(config(config_extra), std::move(o));
  }
  // The stop message of a construction, or "" when it succeeded.
  std::string stop_message(json data, AgentOptions o = {}, json config_extra = json::object()) {
    // A successful agent is a temporary and is destroyed within this statement. Exceptions other
    // than ProcessExit are not caught and fail the calling test.
    try {
      make(std::move(data), std::move(o), std::move(config_extra));
    } catch (const utils::ProcessExit& e) {
      EXPECT_EQ(e.code, 1);
      return e.what();
    }
    return "";
  }

  // Static because the test framework creates a new fixture object for each test; a plain member
  // would start at 0 every time and give all tests the same directory.
  static inline int counter = 0;
  fs::path dir;
  std::shared_ptr<RecordingCloud> cloud;
};

// Runs a version pattern the way PCRE2 reads it, since the (?P<version>...) group is not part of
// std::regex syntax. Gives nullopt when the pattern does not compile, the subject does not match,
// or the version does not fit the buffer.
std::optional<std::string> match_version(const std::string& pattern, const std::string& subject) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, 0, &err,
                                 &offset, nullptr);
  if (!re) return std::nullopt;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  std::optional<std::string> out;
  // A positive result is the number of the highest matched group plus one; no match and errors are
  // negative. The search is not anchored, so "shot_v12" matches "_v(?P<version>\d+)" in its
  // middle.
  if (pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, md, nullptr) > 0) {
    PCRE2_UCHAR buf[64];
    // Used in both directions: the call reads the buffer size from it, terminating zero included,
    // and writes back the length of the text without that zero. 63 characters is therefore the
    // longest version that fits.
    PCRE2_SIZE len = sizeof buf;
    if (pcre2_substring_copy_byname(md, reinterpret_cast<PCRE2_SPTR>("version"), buf, &len) == 0)
      out = std::string(reinterpret_cast<char*>(buf), len);
  }
  // Both objects belong to this function and are released whether or not there was a match; the
  // early return above happens before the match data exists.
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return out;
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

TEST_F(AgentTest, ConstructorStopsWithTheMessageOfEachInvalidSetting) {
  // One invalid input and the exact text it must stop with. The texts are compared in full, so
  // rewording a message in the agent means changing it here too.
  struct Case {
    const char* name;
    json settings;
    std::string method;
    bool initialize;
    std::string message;
  };
  // Erasing the key differs from setting it to "": the first gives "Required storage setting is
  // missing: mount_point", the second "Mount point is empty."
  json no_mount = settings();
  no_mount.erase("mount_point");
  json no_upload = settings();
  no_upload.erase("upload_files");
  const std::vector<Case> cases = {
      {"two hashes", settings({{"asset_versions_suffix", "_v##"}}), "FILE", false,
       "Invalid version pattern _v##. Example: _v#"},
      {"no hash", settings({{"asset_versions_suffix", "_v"}}), "FILE", false, "Invalid version pattern _v. Example: _v#"},
      {"directory assets with aggregation",
       settings({{"enable_directory_assets", true}, {"aggregate_identical_files", true}}), "FILE", false,
       "`enable_directory_assets` and `aggregate_identical_files` options  could not yet be enabled together!"},
      {"empty mount point", settings({{"mount_point", ""}}), "FILE", false, "Mount point is empty."},
      {"missing mount point", no_mount, "FILE", false, "Required storage setting is missing: mount_point"},
      {"missing upload_files", no_upload, "FILE", false, "Required storage setting is missing: upload_files"},
      {"S3 storage", settings(), "S3", true, "Only FILE storages are supported at the moment"},
      {"root folder", settings({{"mount_point", "/"}}), "FILE", false, "Can't scan root directory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o;
    // Only the S3 row sets this. The other rows show that their checks run in a plain construction
    // as well.
    o.initialize = c.initialize;
    EXPECT_EQ(stop_message(app_data(c.settings, c.method), o), c.message);
  }
}

// Packs many settings into one agent and then reads the fields they became. The second agent shows
// the values used when scan directories and the threshold override are left out.
TEST_F(AgentTest, ConstructorTurnsSettingsIntoWorkingFields) {
  fs::create_directories(dir / "mnt" / "rel");
  auto a = make(app_data(settings({{"asset_versions_suffix", "[X]_v#"},
                                   {"scan_directories", {"/abs", "rel", ""}},
                                   {"remote_path", "/bucket/prefix/"},
                                   {"enable_directory_assets", true},
                                   {"directory_assets_original_patterns", {"*.R3D", "*.Mov"}},
                                   {"skip_upload_on_any_remote_copy_found", "yes"},
                                   {"scan_ignore", {"*.tmp"}}})),
                {}, {{"growing_files_threshold_override", 0}});
  // Checked before the dereference below, since a missing suffix would otherwise be undefined
  // behaviour instead of a failed test.
  ASSERT_TRUE(a->asset_versions_suffix);
  // Three changes are made to "[X]_v#": the brackets are escaped, the letters become lower case,
  // and # becomes a named group of digits. Matching "clip[x]_v12.mov" then yields "12".
  EXPECT_EQ(*a->asset_versions_suffix, "\\[x\\]_v(?P<version>\\d+)");
  EXPECT_EQ(match_version(*a->asset_versions_suffix, "clip[x]_v12.mov"), std::optional<std::string>("12"));
  // Of "/abs", "rel" and "", the absolute path and the empty entry are dropped. The next field
  // holds the remaining entry joined to the mount point.
  EXPECT_EQ(a->_scan_directories, std::vector<std::string>({"rel"}));
  EXPECT_EQ(a->all_scan_directories, std::vector<std::string>({(dir / "mnt" / "rel").string()}));
  // Slashes at both ends are stripped: "/bucket/prefix/" becomes "bucket/prefix".
  EXPECT_EQ(a->remote_path, "bucket/prefix");
  EXPECT_EQ(a->directory_assets_settings["original_patterns"], json({"*.r3d", "*.mov"}));
  // The setting was the text "yes", not a JSON boolean, so the agent has to accept words for true.
  EXPECT_TRUE(a->skip_upload_on_any_remote_copy_found);
  // The configuration's override of 0 beats the 5 from the storage settings, so 0 must count as a
  // given value and not as absent. The subtitle interval follows it down to 0.
  EXPECT_EQ(a->growing_files_threshold, 0);
  EXPECT_EQ(a->subtitles_growing_timedelta, std::chrono::seconds(0));
  EXPECT_EQ(a->scan_ignore_patterns.entries, std::vector<std::string>({"*.tmp"}));
  EXPECT_EQ(a->db_location, (dir / "data" / kStorageId / "main.db").string());

  auto b = make(app_data(settings({{"asset_versions_suffix", "_v#"}, {"growing_files_threshold", 30}})));
  EXPECT_EQ(match_version(*b->asset_versions_suffix, "shot_v12"), std::optional<std::string>("12"));
  EXPECT_EQ(b->growing_files_threshold, 30);
  // The subtitle interval does not grow with the threshold: at a threshold of 30 it is 5 seconds.
  EXPECT_EQ(b->subtitles_growing_timedelta, std::chrono::seconds(5));
  // Without scan_directories the mount point itself is the one folder to scan.
  EXPECT_EQ(b->all_scan_directories, std::vector<std::string>({(dir / "mnt").string()}));
}

// ---------------------------------------------------------------------------
// Transcoders
// ---------------------------------------------------------------------------

class StubTranscoder : public TranscoderObject {
 public:
  // Keeps what the factory saw at build time, so a test can check the build order after the whole
  // list is finished.
  StubTranscoder(std::string type, std::string id, int ffmpeg_seen)
      : type_(std::move(type)), id_(std::move(id)), ffmpeg_seen(ffmpeg_seen) {}
  std::string transcoder_type() const override { return type_; }
  std::string transcoder_id() const override { return id_; }
  std::string type_, id_;
  // How many FFMPEG objects had already been built when this one was; 0 means that it came before
  // them.
  int ffmpeg_seen;
};

// Registers stub classes for four transcoder types around each test. EDIT_PROXY and VANTAGE stay
// unregistered, which the list test uses to see how such types are handled.
class AgentTranscoderTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    // The factory captures `type` by value because it is called long after this loop variable has
    // gone.
    for (const std::string type : {"FFMPEG", "WATCH_FOLDER_VIDEO", "SUBTITLES", "MEDIAINFO"})
      register_transcoder_type(type, [type](const TranscoderContext& ctx) {
        int seen = 0;
        // ctx.built holds the objects made so far in this construction. Each comparison adds 0 or
        // 1, so the sum counts the ffmpeg objects among them.
        for (const auto& t : ctx.built) seen += t->transcoder_type() == "FFMPEG";
        // Some objects are built without a record of their own. The test for an object keeps
        // value() from throwing on them, and their id becomes "".
        std::string id = ctx.record.is_object() ? ctx.record.value("id", "") : "";
        return std::make_shared<StubTranscoder>(type, id, seen);
      });
  }
  void TearDown() override {
    // The registry is not part of the fixture, so the stubs must be taken out or later tests would
    // build them too.
    for (const char* type : {"FFMPEG", "WATCH_FOLDER_VIDEO", "SUBTITLES", "MEDIAINFO"}) unregister_transcoder_type(type);
    AgentTest::TearDown();
  }
  // A transcoder entry as it appears in the storage's list. Passing local = false produces the
  // entries that the agent refuses.
  json record(const std::string& id, const std::string& type, bool local = true) {
    return {{"id", id}, {"type", type}, {"name", id}, {"settings", {{"local", local}, {"api_key", "secret"}}}};
  }
  // Flattens the built objects to "TYPE:id" strings, so type, id and order are checked in one
  // comparison. An object without an id ends in a bare colon.
  std::vector<std::string> types(const Agent& a) {
    std::vector<std::string> out;
    for (const auto& t : a.storage_transcoders) out.push_back(t->transcoder_type() + ":" + t->transcoder_id());
    return out;
  }
  AgentOptions transcoding() {
    AgentOptions o;
    o.transcoding = true;
    return o;
  }
};

TEST_F(AgentTranscoderTest, ObjectsFollowTheListOrderWithSubtitlesAndMediaInfo) {
  // Watch folders stand on both sides of the ffmpeg entry on purpose, to show that what a factory
  // can see depends on its position in the list.
  json list = {record("w1", "WATCH_FOLDER_VIDEO"), record("f1", "FFMPEG"), record("e1", "EDIT_PROXY"),
               record("w2", "WATCH_FOLDER_VIDEO"), record("v1", "VANTAGE")};
  auto a = make(app_data(settings({{"local_keyframe_creation", true}}), "FILE", list), transcoding());
  // Five records give seven objects. e1 leaves no EDIT_PROXY entry, a SUBTITLES object without an
  // id stands between f1 and w2, and MEDIAINFO and a second SUBTITLES close the list. The indexes
  // 0, 3, 4 and 5 used below rely on this order.
  EXPECT_EQ(types(*a), std::vector<std::string>({"WATCH_FOLDER_VIDEO:w1", "FFMPEG:f1", "SUBTITLES:",
                                                 "WATCH_FOLDER_VIDEO:w2", "VANTAGE:v1",
                                                 std::string("MEDIAINFO:") + MEDIAINFO_EXTRACTOR_TRANSCODER_ID,
                                                 "SUBTITLES:"}));
  // The watch folder listed before ffmpeg gets no ffmpeg object; the one after it gets one.
  EXPECT_EQ(std::dynamic_pointer_cast<StubTranscoder>(a->storage_transcoders[0])->ffmpeg_seen, 0);
  EXPECT_EQ(std::dynamic_pointer_cast<StubTranscoder>(a->storage_transcoders[3])->ffmpeg_seen, 1);
  // A type without a registered class keeps its record in place.
  EXPECT_TRUE(std::dynamic_pointer_cast<PendingTranscoder>(a->storage_transcoders[4]));
  // Compares pointers: the agent's shortcut must be the very object in the list, not a second one.
  EXPECT_EQ(a->mediainfo_extractor, a->storage_transcoders[5]);
}

TEST_F(AgentTranscoderTest, InvalidTranscoderListsStop) {
  struct Case {
    json list;
    std::string message;
  };
  // Each row is refused for a different reason: an empty list, two types that must be local but
  // are not, and a type that is not supported even when local.
  const std::vector<Case> cases = {
      {json::array(), "No transcoders configured for storage"},
      {json{record("f1", "FFMPEG", false)}, "Only local Ffmpeg instances can be local transcoders"},
      {json{record("i1", "IMAGEMAGICK", false)}, "Only local ImageMagick instances can be local transcoders"},
      {json{record("x1", "ENCODING_COM")}, "Transcoders of type 'ENCODING_COM' not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(stop_message(app_data(settings({{"local_keyframe_creation", true}}), "FILE", c.list), transcoding()),
              c.message);
  }
}

// The storage has no transcoders, which alone would stop with "No transcoders configured for
// storage". Construction succeeding shows that the configured ones are added before that check.
TEST_F(AgentTranscoderTest, LocalTranscodersFromTheConfigurationAreAppended) {
  json local = json::array({record("f9", "FFMPEG")});
  auto a = make(app_data(settings({{"local_keyframe_creation", true}}), "FILE", json::array()), transcoding(),
                {{"local_transcoders", local.dump()}});
  // The setting is JSON text, hence the dump() above. With nothing from the storage, the
  // configured entry comes first.
  EXPECT_EQ(types(*a)[0], "FFMPEG:f9");
}

// ---------------------------------------------------------------------------
// Initialisation: change detection and start report
// ---------------------------------------------------------------------------

TEST_F(AgentTest, AgentHoldsTheJournalOfItsRecordType) {
  AgentOptions o;
  o.record_type = constants::FILE_MONITOR_RECORD_TYPE;
  auto a = make(app_data(settings({})), std::move(o));
  // The recorder is dereferenced below, so the test ends here if it is absent.
  ASSERT_TRUE(a->progress_recorder);
  EXPECT_EQ(a->record_type, constants::FILE_MONITOR_RECORD_TYPE);
  EXPECT_EQ(a->progress_recorder->type, constants::FILE_MONITOR_RECORD_TYPE);
  EXPECT_EQ(a->progress_recorder->start_processing_status, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  // Without a record type the agent still has a recorder, with an empty type. The temporary agent
  // lives until the end of this statement.
  EXPECT_EQ(make(app_data(settings({})))->progress_recorder->type, "");
}

// Starts three agents one after another on the same data directory. Each is compared with what the
// previous start left there, so the order of the blocks matters and none of them can run alone.
TEST_F(AgentTest, InitialisationsTurnOnTogglesForWhatChangedSinceTheLastStart) {
  AgentOptions init;
  init.initialize = true;
  const std::vector<std::string> ignore_toggles = {
      "ingest_queue_ignore_pattern_changed", "checksum_queue_ignore_pattern_changed",
      "growing_queue_ignore_pattern_changed", "file_upload_queue_ignore_pattern_changed",
      "transcode_queue_ignore_pattern_changed"};
  // Turns off every toggle the test reads, so that the next block sees just what its own start
  // turned on. The last block needs no clearing.
  auto clear = [](Agent& a) {
    for (const char* key : {"delete_storage_collection_map", "restore_storage_collection_map",
                            "remove_ignored_files_from_transcode_queue", "ingest_queue_ignore_pattern_changed",
                            "checksum_queue_ignore_pattern_changed", "growing_queue_ignore_pattern_changed",
                            "file_upload_queue_ignore_pattern_changed", "transcode_queue_ignore_pattern_changed"})
      a.turn_off_toggle(key);
  };

  // First start ever, mapping off: the delete toggle.
  {
    // With no earlier start there is nothing to compare scan_ignore with, and that must not count
    // as a change: the five queue toggles stay off.
    auto a = make(app_data(settings()), init);
    EXPECT_TRUE(a->toggle_is_on("delete_storage_collection_map"));
    EXPECT_FALSE(a->toggle_is_on("restore_storage_collection_map"));
    for (const auto& key : ignore_toggles) EXPECT_FALSE(a->toggle_is_on(key)) << key;
    // The size is asserted before reports[0] is read, because indexing an empty vector is
    // undefined.
    ASSERT_EQ(cloud->reports.size(), 1u);
    EXPECT_EQ(cloud->reports[0]["start_status"], "SUCCESS");
    EXPECT_EQ(cloud->reports[0]["start_status_message"], "Started successfully.");
    clear(*a);
  }
  // Mapping switched on and scan_ignore changed: restore toggle, the five queue toggles.
  {
    auto a = make(app_data(settings({{"enable_collection_directory_mapping", true}, {"scan_ignore", {"*.tmp"}}})),
                  init);
    EXPECT_TRUE(a->toggle_is_on("restore_storage_collection_map"));
    EXPECT_FALSE(a->toggle_is_on("delete_storage_collection_map"));
    for (const auto& key : ignore_toggles) EXPECT_TRUE(a->toggle_is_on(key)) << key;
    // A changed scan_ignore does not turn this one on; it belongs to transcode_ignore, as the next
    // block shows.
    EXPECT_FALSE(a->toggle_is_on("remove_ignored_files_from_transcode_queue"));
    clear(*a);
  }
  // Same mapping and scan_ignore, transcode_ignore changed.
  {
    // Mapping and scan_ignore repeat the previous start, so a toggle turned on here can come only
    // from transcode_ignore.
    auto a = make(app_data(settings({{"enable_collection_directory_mapping", true},
                                     {"scan_ignore", {"*.tmp"}},
                                     {"transcode_ignore", {"*.wav"}}})),
                  init);
    EXPECT_FALSE(a->toggle_is_on("restore_storage_collection_map"));
    EXPECT_FALSE(a->toggle_is_on("delete_storage_collection_map"));
    for (const auto& key : ignore_toggles) EXPECT_FALSE(a->toggle_is_on(key)) << key;
    EXPECT_TRUE(a->toggle_is_on("remove_ignored_files_from_transcode_queue"));
  }
  // One report per start: repeated starts are reported too, not just the first.
  EXPECT_EQ(cloud->reports.size(), 3u);
}

// A failing start does two things before its exception reaches the caller: it sends a FAILED
// report carrying the exception's text and sets the storage status to FAILING.
TEST_F(AgentTest, FailedInitialisationReportsFailedAndFailing) {
  AgentOptions init;
  init.initialize = true;
  EXPECT_EQ(stop_message(app_data(settings({{"asset_versions_suffix", "_v##"}})), init),
            "Invalid version pattern _v##. Example: _v#");
  ASSERT_EQ(cloud->reports.size(), 1u);
  EXPECT_EQ(cloud->reports[0]["start_status"], "FAILED");
  EXPECT_EQ(cloud->reports[0]["start_status_message"], "Invalid version pattern _v##. Example: _v#");
  EXPECT_EQ(cloud->statuses, std::vector<std::string>({"FAILING"}));
}

// The number of characters (UTF-8 code points) of a valid UTF-8 text.
size_t utf8_length(const std::string& text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted. The two bytes C3 A9 of
  // one accented letter therefore add 1, for C3. Invalid text would give a meaningless number.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Zero or negative `times` gives an empty string.
std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// "Invalid version pattern " has 24 characters: with one more, a cut at 1000
// bytes falls inside a two-byte character.
const std::string kLongSuffix = "x" + repeated("\u00e9", 1000) + "##";
// 24 + 1 + 975 = 1000 characters, which take 25 + 2 * 975 = 1975 bytes. A limit counted in bytes
// would give a much shorter text, so the two ways of cutting cannot be confused.
const std::string kCutMessage = "Invalid version pattern x" + repeated("\u00e9", 975);

TEST_F(AgentTest, FailedStartReportIsCutByCharacters) {
  AgentOptions init;
  init.initialize = true;
  // The returned message is ignored because the report is what is being tested; the call still
  // checks the exit code and swallows the exception.
  stop_message(app_data(settings({{"asset_versions_suffix", kLongSuffix}})), init);
  ASSERT_EQ(cloud->reports.size(), 1u);
  // dump() throws on invalid UTF-8, so this fails if the cut leaves half a character at the end.
  EXPECT_NO_THROW(cloud->reports[0].dump());
  const std::string message = cloud->reports[0]["start_status_message"];
  EXPECT_EQ(utf8_length(message), 1000u);
  EXPECT_EQ(message, kCutMessage);
}

// The same cut as above, but through a separate process and real HTTP, so the text also has to
// survive being serialised and parsed on the way.
TEST_F(AgentTest, FailedStartReportWithMultibyteTextReachesTheCloudFake) {
  tsg::testing::CloudFake fake;
  fake.seed({{"users", {{{"id", "u1"}, {"is_admin", true}, {"system_domain_id", "d1"}}}},
             {"current_user_id", "u1"},
             {"storages",
              {{{"id", kStorageId}, {"name", "s"}, {"method", "FILE"}, {"purpose", "FILES"},
                {"scanner_status", "ACTIVE"}, {"settings", settings({{"asset_versions_suffix", kLongSuffix}})}}}}});
  // The initialising process works from this configuration and cannot reach the RecordingCloud in
  // the test's memory. The HTTP fake is what receives its report.
  Config c((dir / "none.ini").string(),
           overrides(json{{"tarnel_url", fake.url}, {"app_id", fake.app_id}, {"auth_token", fake.auth_token}}));
  auto data = load_app_data(c, [] { return false; });
  ASSERT_TRUE(data);
  auto process = utils::start_initialize_process(c, *data);
  // Waits at most 60 seconds, and stops the test on a timeout because the exit code below is
  // meaningful only once the process has ended.
  ASSERT_TRUE(process->join(60));
  // The same code 1 that stop_message expects of a ProcessExit, here seen from outside the
  // process.
  EXPECT_EQ(process->exitcode(), std::optional<int>(1));
  auto reports = fake.requests("gateway/report/");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["body"]["start_status"], "FAILED");
  EXPECT_EQ(reports[0]["body"]["start_status_message"], kCutMessage);
}

// Follows the failing start from loading the app data to the requests that arrive at the server:
// one report and one status change.
TEST_F(AgentTest, FailedInitialisationProcessAgainstTheCloudFake) {
  tsg::testing::CloudFake fake;
  json s = settings();
  fake.seed({{"users", {{{"id", "u1"}, {"is_admin", true}, {"system_domain_id", "d1"}}}},
             {"current_user_id", "u1"},
             {"storages",
              {{{"id", kStorageId}, {"name", "s"}, {"method", "S3"}, {"purpose", "FILES"},
                {"scanner_status", "ACTIVE"}, {"settings", s}}}}});
  Config c((dir / "none.ini").string(),
           overrides(json{{"tarnel_url", fake.url}, {"app_id", fake.app_id}, {"auth_token", fake.auth_token}}));
  auto data = load_app_data(c, [] { return false; });
  ASSERT_TRUE(data);
  // Loading passes an S3 storage through without complaint, so the refusal checked below comes
  // from the initialising process.
  ASSERT_EQ((*data)["storage"]["method"], "S3");

  auto process = utils::start_initialize_process(c, *data);
  ASSERT_TRUE(process->join(60));
  EXPECT_EQ(process->exitcode(), std::optional<int>(1));

  auto reports = fake.requests("gateway/report/");
  // Exactly one: a second report from the parent or from a retry would fail here.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["method"], "PUT");
  EXPECT_EQ(reports[0]["body"]["start_status"], "FAILED");
  EXPECT_EQ(reports[0]["body"]["start_status_message"], "Only FILE storages are supported at the moment");
  auto statuses = fake.requests("gateway/status/");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["body"]["status"], "FAILING");
}

// ---------------------------------------------------------------------------
// App data
// ---------------------------------------------------------------------------

TEST_F(AgentTest, LoadAppDataRetriesThroughServerErrorsWithGrowingPauses) {
  cloud->storage = app_data(settings())["storage"];
  // Three failures take three pauses, and the fourth read succeeds.
  cloud->storage_failures = 3;
  int slept = 0;
  // The sleeper adds up the seconds instead of waiting. Summing makes the check independent of how
  // a pause is split into steps, as long as each step is a whole number of seconds, since the cast
  // drops fractions.
  auto data = load_app_data(config(), [] { return false; }, cloud, [&](double s) { slept += static_cast<int>(s); });
  ASSERT_TRUE(data);
  EXPECT_EQ((*data)["storage"]["id"], kStorageId);
  EXPECT_EQ((*data)["system_domain_id"], "domain-1");
  // Each pause is 20 seconds longer than the one before, 120 in all.
  EXPECT_EQ(slept, 20 + 40 + 60);

  // A stop during a pause gives absent at once.
  cloud->storage_reads = 0;
  // Here the sleeper counts its calls, and the stop condition becomes true with the third. Ending
  // at exactly 3 shows that the condition is checked between steps, with no further step after it.
  int steps = 0;
  auto none = load_app_data(config(), [&] { return steps >= 3; }, cloud, [&](double) { ++steps; });
  EXPECT_FALSE(none);
  EXPECT_EQ(steps, 3);
}

TEST_F(AgentTest, LoadAppDataThroughTheCloudFakeRetriesServerErrors) {
  tsg::testing::CloudFake fake;
  fake.seed({{"users", {{{"id", "u1"}, {"is_admin", true}, {"system_domain_id", "d1"}}}},
             {"current_user_id", "u1"},
             {"storages", {{{"id", kStorageId}, {"method", "FILE"}, {"purpose", "FILES"}, {"settings", settings()}}}}});
  // The path is a pattern, and its closing $ limits the fault to the storage itself rather than
  // addresses below it. After two uses the fault is spent, so the third request succeeds.
  fake.add_fault({{"method", "GET"}, {"path", "storages/" + kStorageId + "/$"}, {"status", 500}, {"times", 2}});
  Config c((dir / "none.ini").string(),
           overrides(json{{"tarnel_url", fake.url}, {"app_id", fake.app_id}, {"auth_token", fake.auth_token}}));
  int slept = 0;
  // With nullptr in place of a cloud, load_app_data talks to the server named in the
  // configuration.
  auto data = load_app_data(c, [] { return false; }, nullptr, [&](double s) { slept += static_cast<int>(s); });
  ASSERT_TRUE(data);
  // "d1" comes from the seeded user; the in-memory cloud would have given "domain-1".
  EXPECT_EQ((*data)["system_domain_id"], "d1");
  EXPECT_EQ(slept, 20 + 40);
}

// ---------------------------------------------------------------------------
// Loop and pipe
// ---------------------------------------------------------------------------

class AgentLoopTest : public AgentTest {
 protected:
  // Connects the agent to one end of a pipe and keeps the other as the parent process would. The
  // agent gets a plain pointer, so the fixture owns both ends and must keep `child` alive while
  // the agent uses it.
  void SetUp() override {
    AgentTest::SetUp();
    auto pair = utils::PipeConnection::create_pair();
    parent = std::make_unique<utils::PipeConnection>(std::move(pair.first));
    child = std::make_unique<utils::PipeConnection>(std::move(pair.second));
    AgentOptions o;
    o.pipe_conn = child.get();
    // sleep_time 3 makes a full pause three steps long; the step counts expected in the tests
    // below are built on this.
    a = make(app_data(settings()), o, {{"sleep_time", 3}});
  }
  void TearDown() override {
    // The agent goes first, while its databases are still bound and its directory still exists.
    a.reset();
    AgentTest::TearDown();
  }
  // Collects what the agent has sent so far without waiting. Messages read before a pipe error are
  // kept.
  std::vector<utils::PipeMessage> drain_parent() {
    std::vector<utils::PipeMessage> out;
    try {
      while (parent->poll(0)) out.push_back(parent->recv());
    } catch (const utils::PipeError&) {
      // the agent closed its end when it ended
    }
    return out;
  }
  // Declared before `a`, so that without TearDown the agent would still be destroyed before the
  // pipe ends it points to.
  std::unique_ptr<utils::PipeConnection> parent, child;
  std::unique_ptr<Agent> a;
};

TEST_F(AgentLoopTest, StopRequestDuringAPauseEndsTheLoopAfterThatStep) {
  // The step counter has already gone up when the sleeper runs, so this sends during the second
  // step. The pipe is read after that step, and the third is not taken.
  a->step_sleeper = [&](double) {
    if (a->loop_sleep_steps == 2) parent->send({"stop_agent", "", json(nullptr)});
  };
  int passes = 0;
  a->infinite_loop(nullptr, [&] { ++passes; });
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(a->loop_sleep_steps, 2);
  // infinite_loop handles the stop itself: it returns normally, with the stop event set and the
  // agent's pipe end closed.
  EXPECT_TRUE(a->main_threading_stop_event.is_set());
  EXPECT_TRUE(child->closed());
}

TEST_F(AgentLoopTest, StopEventAndSignalEndTheLoopWithinOneStep) {
  a->step_sleeper = [&](double) {
    if (a->loop_sleep_steps == 4) a->main_threading_stop_event.set();
  };
  // infinite_loop_target is the inner loop and lets StopAgent out when the stop event is set.
  EXPECT_THROW(a->infinite_loop_target(nullptr, [] {}), StopAgent);
  EXPECT_EQ(a->loop_passes, 2);  // steps 1-3 after pass 1, step 4 after pass 2
  EXPECT_EQ(a->loop_sleep_steps, 4);

  // Calls the handler's terminate directly, so no real signal is sent to the test process.
  utils::SignalHandler handler("agent_test");
  // The event and both counters keep their values from the first run. Without clearing the event,
  // the second run would start as already stopped.
  a->main_threading_stop_event.clear();
  a->loop_passes = a->loop_sleep_steps = 0;
  a->step_sleeper = [&](double) {
    if (a->loop_sleep_steps == 1) handler.terminate(SIGTERM);
  };
  // A stop through the signal handler returns instead of throwing StopAgent, and it sets the stop
  // event on the way out.
  a->infinite_loop_target(&handler, [] {});
  EXPECT_EQ(a->loop_passes, 1);
  EXPECT_EQ(a->loop_sleep_steps, 1);
  EXPECT_TRUE(a->main_threading_stop_event.is_set());
}

TEST_F(AgentLoopTest, RequestJobsMakesTheNextPassReadTheQueue) {
  std::vector<bool> reads;
  a->step_sleeper = [&](double) {
    // Step 5 is the second step of the pause after pass 2: steps 1 to 3 belong to pass 1, and 4
    // and 5 to pass 2.
    if (a->loop_sleep_steps == 5) parent->send({"request_jobs", "received tarnel event", std::nullopt});
  };
  EXPECT_THROW(a->infinite_loop_target(nullptr,
                                       [&] {
                                         // Asked once per pass, as a worker would. The request
                                         // makes one read true and is then used up, so the fourth
                                         // is false again.
                                         reads.push_back(a->request_new_tarnel_jobs());
                                         if (reads.size() == 4) a->main_threading_stop_event.set();
                                       }),
               StopAgent);
  // Read 1 (first pass), read 3 (the pass after the message, in pass 2's pause).
  EXPECT_EQ(reads, std::vector<bool>({true, false, true, false}));
}

TEST_F(AgentLoopTest, RequestJobsEndsThePauseSoThatThePassComesAtOnce) {
  // The message arrives in the first step of a pause of three; also when it
  // came during a pass, no pause follows that pass.
  std::vector<long> steps_at_pass;
  a->step_sleeper = [&](double) {
    if (a->loop_sleep_steps == 1) parent->send({"request_jobs", "received tarnel event", std::nullopt});
  };
  EXPECT_THROW(a->infinite_loop_target(nullptr,
                                       [&] {
                                         // Recording the total number of steps at the start of
                                         // each pass shows how long the pause before it was.
                                         steps_at_pass.push_back(a->loop_sleep_steps);
                                         if (steps_at_pass.size() == 2)
                                           parent->send({"request_jobs", "received tarnel event", std::nullopt});
                                         // agent_interrupted is called right after the message is
                                         // sent and must not take request_jobs for a stop: true
                                         // would end the loop before the fourth pass.
                                         if (a->agent_interrupted() || steps_at_pass.size() == 4)
                                           a->main_threading_stop_event.set();
                                       }),
               StopAgent);
  // Pass 1 starts at 0 steps. The message in step 1 cuts the pause short, so pass 2 starts at 1.
  // The message sent during pass 2 removes its pause, so pass 3 also starts at 1. A full pause of
  // three steps follows, giving 4.
  EXPECT_EQ(steps_at_pass, std::vector<long>({0, 1, 1, 4}));
}

TEST_F(AgentLoopTest, ParentDeathEndsTheLoopBeforeTheNextPass) {
  // The reader returns this variable, so the test can change the parent without ending a process.
  // On Unix an orphaned process gets a new parent, often process 1.
  long ppid = 4242;
  a->parent_pid = 4242;
  a->parent_pid_reader = [&] { return ppid; };
  // The parent changes during the pause after pass 2. loop_passes staying at 2 shows that the
  // check comes before the work of a third pass.
  a->step_sleeper = [&](double) {
    if (a->loop_passes == 2) ppid = 1;
  };
  a->infinite_loop(nullptr, [] {});
  EXPECT_EQ(a->loop_passes, 2);
  EXPECT_TRUE(a->main_threading_stop_event.is_set());
}

// A child job that ignores SIGTERM (then writes the file `ready` when given)
// and runs for `seconds`.
const bool g_hung_job = utils::register_child_entry("agent_test.hung_job", [](const json& start_data) {
  ::signal(SIGTERM, SIG_IGN);
  // Written after SIGTERM is ignored, so whoever sees the file knows that SIGTERM no longer ends
  // this job.
  if (auto ready = start_data.value("ready", std::string()); !ready.empty()) std::ofstream(ready) << "ready";
  const double seconds = start_data.value("seconds", 60.0);
  // With 0 seconds the deadline has passed at once and the job exits with 0. A steady clock keeps
  // the length right when the system time is changed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) ::usleep(20000);
  return 0;
});

TEST_F(AgentLoopTest, CloseWorkerEndsAHungChildJobPastItsLimits) {
  // A job that has already ended stands next to the hung one, to show that close_worker leaves its
  // exit code 0 untouched. The entry name is registered during static initialisation, before any
  // test runs.
  auto finished = utils::start_process("agent_test.hung_job", {{"seconds", 0}}, "quick_job");
  const fs::path ready = fs::temp_directory_path() / fmt::format("agent_test_hung_job_{}", ::getpid());
  // A leftover file would end the wait below before the new job ignores SIGTERM.
  fs::remove(ready);
  auto hung = utils::start_process("agent_test.hung_job", {{"seconds", 30}, {"ready", ready.string()}}, "hung_job");
  // Waits up to 3000 * 10 ms = 30 seconds. Without it, SIGTERM could reach the child too early and
  // end it, and the exit code would not be that of SIGKILL.
  for (int i = 0; i < 3000 && !fs::exists(ready); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(ready));
  fs::remove(ready);
  ASSERT_TRUE(finished->join(30));
  // Shortens the limits so that the test is quick: 0.3 seconds for the job to end by itself and
  // 0.1 after the request to terminate. The job runs for 30 seconds, so it outlasts both.
  a->close_worker_join_timeout = 0.3;
  a->close_worker_terminate_timeout = 0.1;
  a->close_worker();
  EXPECT_EQ(finished->exitcode(), 0);
  // A process ended by a signal has the negative signal number as its exit code. SIGKILL shows
  // that the polite request was tried without effect.
  EXPECT_EQ(hung->exitcode(), -SIGKILL);
  // Clean-up for a failed expectation, so that no child keeps running after the test.
  if (hung->is_alive()) hung->kill();
  hung->join(10);
}

TEST_F(AgentLoopTest, SkipSleepEventReplacesThePauseByOneStep) {
  a->step_sleeper = [&](double) {};
  EXPECT_THROW(a->infinite_loop_target(nullptr,
                                       [&] {
                                         // loop_passes already includes the running pass, so it is
                                         // 1 inside the first one.
                                         if (a->loop_passes == 1) a->skip_sleep_event.set();
                                         if (a->loop_passes == 2) a->main_threading_stop_event.set();
                                       }),
               StopAgent);
  EXPECT_EQ(a->loop_sleep_steps, 2);  // one step after pass 1, the first pause step after pass 2
  // The event works for one pause; the loop clears it when using it.
  EXPECT_FALSE(a->skip_sleep_event.is_set());
}

TEST_F(AgentLoopTest, CadenceIsTrueOnReadsOneSixtyTwoAndAfterRequestJobs) {
  std::vector<int> true_reads;
  // 130 reads are enough to see the third true one, which shows that the distance of 61 repeats:
  // 1, 62, 123.
  for (int i = 1; i <= 130; ++i)
    if (a->request_new_tarnel_jobs()) true_reads.push_back(i);
  EXPECT_EQ(true_reads, std::vector<int>({1, 62, 123}));
  // By the cadence the next true read would be number 184, so read 131 is true only because of
  // this call.
  a->repeat_jobs_request();
  EXPECT_TRUE(a->request_new_tarnel_jobs());
}

// Only errors that a restart may cure are passed on to the parent. A locked database ends the loop
// without a message, and in neither case does the exception leave infinite_loop.
TEST_F(AgentLoopTest, DatabaseErrorsAskForARestartUnlessTheDatabaseIsLocked) {
  struct Case {
    DatabaseError error;
    bool restart;
  };
  for (const Case& c : {Case{DatabaseError("disk I/O error", 10, 10), true},
                        Case{DatabaseError("database is locked", 5, 5), false}}) {
    SCOPED_TRACE(c.error.what());
    // infinite_loop closes the agent's pipe end when it returns, so every round needs a new pair.
    // Replacing `child` destroys the object the agent points to, hence the new pointer must be set
    // before the loop runs.
    auto pair = utils::PipeConnection::create_pair();
    parent = std::make_unique<utils::PipeConnection>(std::move(pair.first));
    child = std::make_unique<utils::PipeConnection>(std::move(pair.second));
    a->pipe_connection = child.get();
    // The previous round left the stop event set, which would end this one before its pass could
    // throw.
    a->main_threading_stop_event.clear();
    a->infinite_loop(nullptr, [&] { throw c.error; });
    auto messages = drain_parent();
    // Counting first protects messages[0] and also catches a request sent for the locked case.
    ASSERT_EQ(messages.size(), c.restart ? 1u : 0u);
    if (c.restart) {
      EXPECT_EQ(messages[0].action, "restart_application");
      EXPECT_EQ(messages[0].reason, std::optional<std::string>("disk I/O error"));
    }
  }
}

TEST_F(AgentLoopTest, PipeMessagesAndFailures) {
  // A mounted-folder list with a folder that is not ours is ignored.
  const std::string ours = (dir / "mnt").string();
  // Emptied so that the value read after the message is known to have been set while handling it.
  a->mounted_scan_directories = {};
  parent->send({"update_mounted_scan_directories", "x", json{{"mounted_scan_directories", {ours, "/elsewhere"}}}});
  EXPECT_FALSE(a->handle_parent_process_requests());
  EXPECT_EQ(a->mounted_scan_directories, std::vector<std::string>({ours}));  // recomputed
  a->mounted_scan_directories = {};
  // A list holding only configured folders is accepted, and like the other it does not stop the
  // agent: the handler returns false.
  parent->send({"update_mounted_scan_directories", "x", json{{"mounted_scan_directories", {ours}}}});
  EXPECT_FALSE(a->handle_parent_process_requests());
  EXPECT_EQ(a->mounted_scan_directories, std::vector<std::string>({ours}));

  // A restart that could be sent is "asked for" (false); one that could not is not (true).
  EXPECT_FALSE(a->request_agent_restart("reason one"));
  EXPECT_EQ(drain_parent().at(0).action, "restart_application");
  // From here on the agent's writes and reads fail, as they would after the parent process ended.
  parent->close();
  EXPECT_TRUE(a->request_agent_restart("reason two"));
  // The return values run opposite ways: for a message that could not be sent,
  // request_agent_restart gives true and request_agent_action gives false.
  EXPECT_FALSE(a->request_agent_action("update_mounted_scan_directories", "reason three"));
  // A broken pipe stops the agent.
  EXPECT_TRUE(a->handle_parent_process_requests());
  // Having no pipe at all counts like a failed send, and the null pointer is not followed.
  a->pipe_connection = nullptr;
  EXPECT_TRUE(a->request_agent_restart("no pipe"));
}

// ---------------------------------------------------------------------------
// Scan directories and the restore of files.db
// ---------------------------------------------------------------------------

TEST_F(AgentTest, EmptyScanFolderCountsAsUnmountedOnlyWithFilesOnRecord) {
  fs::create_directories(dir / "mnt" / "a");
  fs::create_directories(dir / "mnt" / "b");
  { std::ofstream(dir / "mnt" / "b" / "clip.mov") << "x"; }
  // Folder c holds nothing but the hidden .kdn folder, which must not count as content.
  fs::create_directories(dir / "mnt" / "c" / ".kdn");
  auto a = make(app_data(settings({{"scan_directories", {"a", "b", "c"}}})));
  EXPECT_EQ(a->mounted_scan_directories.size(), 3u);  // nothing on record yet
  auto& files = *a->database(constants::FILES_DATABASE_NAME);
  // Paths are relative to the mount point. "c/sub" lies below c, so it shows that files on record
  // in subfolders count for the scan folder too.
  for (const char* folder : {"a", "b", "c/sub"}) {
    FileModel row;
    row.directory_path = folder;
    row.filename = "f.mov";
    row.file_type = constants::FILE_TYPE_FILE;
    files.atomic_save(row);
  }
  // Construction already looked when nothing was on record. Without clearing, that remembered
  // answer could hide the rows just saved.
  a->clear_scanned_files_cache();
  auto mounted = a->get_mounted_scan_directories();
  // a is empty and c holds only .kdn although both have files on record, so both drop out. b still
  // has a file.
  EXPECT_EQ(mounted, std::vector<std::string>({(dir / "mnt" / "b").string()}));
}

TEST_F(AgentTest, ScanFolderHoldingOnlyAnotherScanFolderWithFilesStaysMounted) {
  // a has no file of its own, just the folder b, which is a scan folder itself.
  fs::create_directories(dir / "mnt" / "a" / "b");
  { std::ofstream(dir / "mnt" / "a" / "b" / "clip.mov") << "x"; }
  auto a = make(app_data(settings({{"scan_directories", {"a", "a/b"}}})));
  FileModel row;
  // This path lies below both scan folders, so a also has files on record and its contents are
  // really put to the test.
  row.directory_path = "a/b";
  row.filename = "clip.mov";
  row.file_type = constants::FILE_TYPE_FILE;
  a->database(constants::FILES_DATABASE_NAME)->atomic_save(row);
  a->clear_scanned_files_cache();
  EXPECT_EQ(a->get_mounted_scan_directories(),
            std::vector<std::string>({(dir / "mnt" / "a").string(), (dir / "mnt" / "a" / "b").string()}));
}

// Creates every table files.db holds in `c`.
void create_files_db_tables(utils::Connection& c) {
  // Takes the tables from the model list, so a newly added model is included without changing the
  // tests.
  for (const TableInfo* t : get_all_models(&db_files)) c.exec(t->create_table_sql);
}

TEST_F(AgentTest, MissingFilesDbIsRestoredFromTheHiddenCopyOfTheSecondScanFolder) {
  // The first scan folder has no copy, so the search must go on to the second.
  fs::create_directories(dir / "mnt" / "one");
  fs::path copy_dir = dir / "mnt" / "two" / ".kdn" / kStorageId;
  fs::create_directories(copy_dir);
  {
    // The enclosing block closes this connection before the agent is built, so the copy is
    // complete on disk when it is looked for.
    utils::Connection c((copy_dir / "files.db").string());
    create_files_db_tables(c);
    FileModel row;
    row.directory_path = "two";
    row.filename = "kept.mov";
    row.file_type = constants::FILE_TYPE_FILE;
    save_row(c, row);
  }
  auto a = make(app_data(settings({{"scan_directories", {"one", "two"}}})));
  auto n = a->database(constants::FILES_DATABASE_NAME)->query_int("SELECT count(*) FROM filemodel");
  // The agent saved no row itself, so the one found came from the copy.
  EXPECT_EQ(n, std::optional<int64_t>(1));
}

TEST_F(AgentTest, PlantedHiddenCopyWithoutTheCurrentSchemaGivesAFreshFilesDb) {
  // A copy that lacks a table or a column, or does not pass the integrity
  // check, is left where it is and the agent starts from an empty files.db.
  struct Case {
    // Each case has a function that writes a bad copy to the given path; the loop below then
    // expects the same outcome for all of them.
    const char* what;
    std::function<void(const std::string& path)> plant;
  };
  const std::vector<Case> cases = {
      {"other tables, filemodel without most columns",
       [](const std::string& path) {
         utils::Connection c(path);
         c.exec("CREATE TABLE something (id INTEGER PRIMARY KEY, v TEXT)");
         // The table name is right but most columns are missing, so looking at table names alone
         // would accept this copy.
         c.exec("CREATE TABLE filemodel (id INTEGER PRIMARY KEY, filename TEXT)");
         c.exec("INSERT INTO filemodel (filename) VALUES ('planted.mov')");
       }},
      {"every table but one",
       [](const std::string& path) {
         utils::Connection c(path);
         create_files_db_tables(c);
         // Every other table is complete and filemodel holds a valid row, so a check of filemodel
         // alone would not notice what is missing.
         c.exec("DROP TABLE dbbackupmodel");
         FileModel row;
         row.directory_path = "two";
         row.filename = "planted.mov";
         row.file_type = constants::FILE_TYPE_FILE;
         save_row(c, row);
       }},
      {"corrupt file",
       [](const std::string& path) {
         {
           utils::Connection c(path);
           create_files_db_tables(c);
           // Enough rows to spread the file over many pages, so its middle holds data and the
           // damage is not limited to the header.
           for (int i = 0; i < 200; ++i) {
             FileModel row;
             row.directory_path = "two";
             row.filename = fmt::format("planted{}.mov", i);
             row.file_type = constants::FILE_TYPE_FILE;
             save_row(c, row);
           }
         }
         // Overwrite the middle of the file: pages of rows and indexes break.
         std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
         // Opening for both reading and writing keeps the contents; writing alone would empty the
         // file. The database connection is closed by now, so it cannot write its own pages over
         // the damage.
         f.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
         const std::string junk(8192, '\x5a');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from empty folders. A files.db left by the previous case would be used as
    // it is, and the planted copy would not be looked at.
    fs::remove_all(dir / "mnt");
    fs::remove_all(dir / "data");
    fs::create_directories(dir / "data" / kStorageId);
    fs::create_directories(dir / "mnt" / "one");
    fs::path copy_dir = dir / "mnt" / "two" / ".kdn" / kStorageId;
    fs::create_directories(copy_dir);
    const std::string copy = (copy_dir / "files.db").string();
    c.plant(copy);
    // Compared at the end of the case. It would differ if the copy were overwritten, and file_size
    // throws if the copy were moved away.
    const auto planted_size = fs::file_size(copy);
    auto a = make(app_data(settings({{"scan_directories", {"one", "two"}}})));
    Database* files = a->database(constants::FILES_DATABASE_NAME);
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->query_int("SELECT count(*) FROM filemodel"), std::optional<int64_t>(0));
    // The fresh database has the whole schema: a full row saves.
    FileModel row;
    row.directory_path = "one";
    row.filename = "new.mov";
    row.file_type = constants::FILE_TYPE_FILE;
    EXPECT_NO_THROW(files->atomic_save(row));
    EXPECT_EQ(fs::file_size(copy), planted_size);
    // The order of TearDown: the agent first, then the bindings, and only then are the files
    // deleted, at the start of the next round.
    a.reset();
    for (auto& record : tsg::databases) record.db().unbind();
  }
}

// ---------------------------------------------------------------------------
// Database timings in the profiler
// ---------------------------------------------------------------------------

// Runs one save on files.db and returns the summary lines of source "db" that
// `profiler` writes for the records it holds.
std::vector<std::string> db_summary_after_a_save(Agent& agent, utils::AppProfiler& profiler,
                                                 const std::string& filename) {
  auto sink = std::make_shared<tsg::testing::CaptureSink>();
  FileModel row;
  row.directory_path = "a";
  row.filename = filename;
  row.file_type = constants::FILE_TYPE_FILE;
  // One save and one query, so there is database work to be timed.
  agent.database(constants::FILES_DATABASE_NAME)->atomic_save(row);
  agent.database(constants::FILES_DATABASE_NAME)->query_int("SELECT count(*) FROM filemodel");
  // Attached only around the flush, so lines logged by the save and the query themselves are not
  // captured.
  logging::add_sink(sink);
  profiler.flush_stats(std::nullopt, true);
  logging::remove_sink(sink);
  std::vector<std::string> out;
  for (const auto& r : sink->from("profiler"))
    if (r.message.find(":db:") != std::string::npos) out.push_back(r.message);
  return out;
}

TEST_F(AgentTest, DebugPerformanceSendsDatabaseTimingsToTheProfiler) {
  // The agent installs its profiler as the process's one: leave a disabled one.
  struct RestoreProfiler {
    // A destructor also runs when an ASSERT leaves the test early. It is declared before the
    // agents and so runs after they are gone.
    ~RestoreProfiler() { utils::AppProfiler::install(nullptr); }
  } restore;
  auto on = make(app_data(settings()), {}, {{"debug_performance", true}});
  ASSERT_TRUE(on->app_profiler && !on->app_profiler->disabled());
  // Held in its own variable because it is used again after `on` has been destroyed.
  auto profiler = on->app_profiler;
  profiler->flush_stats(std::nullopt, true);  // what the construction recorded
  auto lines = db_summary_after_a_save(*on, *profiler, "on.mov");
  ASSERT_EQ(lines.size(), 1u);
  // The save (one operation) and its statements.
  EXPECT_NE(lines[0].find(" calls in "), std::string::npos);
  // A save is timed as a whole and also statement by statement, so the count must be above 1.
  // Exactly 1 would mean that one of the two levels is not measured.
  EXPECT_EQ(lines[0].find(":db:1 calls"), std::string::npos) << lines[0];

  // Without debug_performance nothing reaches a profiler, not even the one
  // an earlier agent of this process fed.
  on.reset();
  auto off = make(app_data(settings()));
  // Flushes the first agent's profiler, which would still show a line if the database kept sending
  // timings there.
  EXPECT_TRUE(db_summary_after_a_save(*off, *profiler, "off.mov").empty());
  // Nothing is held back either, so the missing line does not come from records still waiting to
  // be written.
  EXPECT_EQ(profiler->held(), 0u);
}

// ---------------------------------------------------------------------------
// Agent processes of the process table
// ---------------------------------------------------------------------------

TEST_F(AgentTest, AgentProcessRunsTheLoopAndStopsOnRequest) {
  // The table stays in a variable for the whole test because `row` is a pointer obtained from it.
  auto table = utils::make_storage_gateway_processes();
  auto* row = utils::find_process(table, constants::AGENT_NAME_FILE_WORKER);
  ASSERT_NE(row, nullptr);
  Config c = config({{"single_instance", false}});
  // The app data is passed in ready-made, so this test covers running and stopping, not loading.
  auto process = row->run(c, app_data(settings()));
  // Without this, a process that ended at once with 0 could pass for one that stopped on request.
  ASSERT_TRUE(process->is_alive());
  row->stop_process(process.get(), logging::get_logger("agent_test"));
  ASSERT_TRUE(process->join(60));
  // 0 means that the loop ended by itself; a process ended by a signal would show a negative
  // number.
  EXPECT_EQ(process->exitcode(), std::optional<int>(0));
}

}  // namespace
