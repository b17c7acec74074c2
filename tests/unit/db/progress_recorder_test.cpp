// The progress journal on real pr.db, main.db and files.db files in a temp
// folder, with an injected clock; restores go to the cloud fake.
#include <gtest/gtest.h>

#include "cloud_fake_fixture.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"
#include "transcoding/helpers.h"
#include "db/progress_recorder.h"

#include <fstream>

#include <nlohmann/json.hpp>

namespace {

using namespace tsg;
using namespace std::chrono_literals;
using nlohmann::json;
using utils::FileProgressRecorder;
using utils::JobProgressRecorder;
using utils::ProgressRecorder;
using JournalCaptureSink = tsg::testing::CaptureSink;

// Gives each test three new databases, a wall clock at a fixed start and a log capture. Recorders
// made here hold pointers to the databases and clock callbacks that capture this object, so they
// must not outlive the test.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tsg::testing::fresh_dir("tsg", "journal");
    open_db(pr_, "pr.db");
    open_db(main_, "main.db");
    open_db(files_, "files.db");
    wall_ = *parse_datetime("2026-03-10 12:00:00");
    sink_ = std::make_shared<JournalCaptureSink>();
    logging::add_sink(sink_);
    // The level belongs to the whole process, so the old one is kept for TearDown. DEBUG lets the
    // tests see the low-level messages too.
    old_level_ = logging::get_level();
    logging::set_level(logging::Level::DEBUG);
  }
  // Asks for the model list by handle and then initialises that handle on a file under dir_.
  void open_db(Database& h, const std::string& name) {
    InitDatabaseOptions o;
    o.models = get_all_models(&h);
    init_database(h, (dir_ / name).string(), o);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    logging::set_level(old_level_);
    // The handles are unbound before the folder goes, so none of them still refers to a deleted
    // database file.
    pr_.unbind();
    main_.unbind();
    files_.unbind();
    std::filesystem::remove_all(dir_);
  }

  utils::ProgressRecorderOptions options() {
    utils::ProgressRecorderOptions o;
    o.progress_db = &pr_;
    o.main_db = &main_;
    o.files_db = &files_;
    // The callbacks read wall_ and mono_ when they are called, so moving the clocks also affects
    // recorders that already exist.
    o.clock.utc_now = [this] { return wall_; };
    o.clock.elapsed = [this] { return mono_; };
    return o;
  }
  // Each call builds a new recorder over the same databases, so recorders of different types in
  // one test see the same journal table and are told apart by their type.
  FileProgressRecorder recorder(const std::string& type) {
    return FileProgressRecorder(type, std::nullopt, std::nullopt, utils::PROGRESS_RECORDER_DEFAULT_LIMIT,
                                utils::PROGRESS_RECORDER_RETRIES_NUMBER, options());
  }
  // Saving fills in the id of f, which the returned copy carries; tests use it to find the row
  // again.
  FileModel add_file(const std::string& dir, const std::string& name, bool growing = false, bool transferring = false) {
    FileModel f;
    f.directory_path = dir;
    f.filename = name;
    f.file_type = FILE_TYPE_FILE;
    f.growing = growing;
    f.transferring = transferring;
    files_.atomic_save(f);
    return f;
  }
  // Ordering by id gives the rows in the order they were inserted, which lets tests index into the
  // result.
  std::vector<ProgressRecord> all_records() { return pr_.select<ProgressRecord>("ORDER BY \"id\""); }
  std::vector<FaultyFileModel> faulty_rows() { return main_.select<FaultyFileModel>("ORDER BY \"id\""); }
  // Moves both clocks on.
  void advance(std::chrono::seconds d) {
    // Both clocks move by the same amount, as they would in real time. A test that needs a record
    // with an old date shifts wall_ alone.
    wall_ += d;
    mono_ += d;
  }

  std::filesystem::path dir_;
  Database pr_{constants::PROGRESS_DATABASE_NAME};
  Database main_{constants::MAIN_DATABASE_NAME};
  Database files_{constants::FILES_DATABASE_NAME};
  DateTime wall_;
  // Starts 1000 hours past the clock's epoch and changes only through advance(), so elapsed time
  // is exact whatever the speed of the test.
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::shared_ptr<JournalCaptureSink> sink_;
  logging::Level old_level_{};
};

// ---- recording -------------------------------------------------------------

TEST_F(Journal, RecordingTwiceKeepsOneRowWithCountTwoAndTheSecondValue) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("media/day1", "clip.mov");
  rec.add_record(f, constants::SCANNER_ASSET_CREATED_STATUS, constants::PROGRESS_RECORDER_JSON_TYPE, json{{"id", "a1"}});
  // The entity, type and status match the first call, so its row is updated in place: call_count
  // goes from 1 to 2 and the value from a1 to a2.
  rec.add_record(f, constants::SCANNER_ASSET_CREATED_STATUS, constants::PROGRESS_RECORDER_JSON_TYPE, json{{"id", "a2"}});

  auto rows = all_records();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entity_key, "media/day1/clip.mov");
  EXPECT_EQ(rows[0].call_count, 2);
  // JSON is stored in compact form without spaces, which makes an exact text comparison possible.
  EXPECT_EQ(rows[0].data_value, "{\"id\":\"a2\"}");
  EXPECT_EQ(rec.get_record_value(f, constants::SCANNER_ASSET_CREATED_STATUS), (json{{"id", "a2"}}));
}

TEST_F(Journal, RootFileKeyStartsWithTheSeparator) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("", "root.mov");
  // The key is the directory, a slash and the file name. An empty directory still leaves the
  // slash, so "root.mov" without it matches no file below.
  EXPECT_EQ(rec.get_entity_key(f), "/root.mov");
  auto found = rec.get_file("/root.mov");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, f.id);
  EXPECT_FALSE(rec.get_file("root.mov"));
  EXPECT_EQ(utils::split_file_entity_key("/root.mov"), (std::pair<std::string, std::string>{"", "root.mov"}));
  // The split is at the last slash, so the earlier ones stay in the directory part.
  EXPECT_EQ(utils::split_file_entity_key("a/b/c.mov"), (std::pair<std::string, std::string>{"a/b", "c.mov"}));
  // The base class has no rule for turning a file into a key; FileProgressRecorder supplies it.
  // Calling it on the base is a logic error, not an empty key.
  ProgressRecorder base("scanner");
  EXPECT_THROW(base.get_entity_key(f), std::logic_error);
}

TEST_F(Journal, FinishStatusEndsOnlyThisTypesHistoryAndInsertsNothing) {
  auto scanner = recorder(constants::SCANNER_RECORD_TYPE);
  auto monitor = recorder(constants::FILE_MONITOR_RECORD_TYPE);
  FileModel f = add_file("d", "a.mov");
  FileModel g = add_file("d", "b.mov");

  // No records at all: nothing inserted, nothing deleted.
  monitor.add_record(g, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  // The file has no scanner history yet, and a finish status must not leave a row of its own
  // behind. The one row counted next is the monitor's record of g.
  scanner.add_record(f, constants::SCANNER_FINISH_STATUS);
  ASSERT_EQ(all_records().size(), 1u);

  scanner.add_record(f, constants::SCANNER_START_PROCESSING_STATUS);
  scanner.add_record(f, constants::SCANNER_FORMAT_CREATED_STATUS, std::nullopt, json("fmt-1"));
  monitor.add_record(f, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  // Removes the two scanner rows of f. The monitor's rows for g and for f itself remain, which
  // makes the two rows below.
  scanner.add_record(f, constants::SCANNER_FINISH_STATUS);

  auto rows = all_records();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.type, constants::FILE_MONITOR_RECORD_TYPE);
}

TEST_F(Journal, ValuesAreStoredAndReadBackByDataType) {
  struct Case {
    const char* name;
    std::optional<std::string> data_type;
    json value;
    std::optional<std::string> stored;
    json read_back;
  };
  // Booleans are stored as "True" and "False", JSON as a compact dump, and untyped values as plain
  // text. The number 42 therefore reads back as the string "42", since no type was recorded to
  // convert it. A null value is stored as a database null and comes back as null.
  const std::vector<Case> cases = {
      {"bool false", "bool", false, "False", false},
      {"bool true", "bool", true, "True", true},
      {"json map", "json", json{{"id", "x"}, {"n", 2}}, "{\"id\":\"x\",\"n\":2}", json{{"id", "x"}, {"n", 2}}},
      {"plain text", std::nullopt, "upload-17", "upload-17", "upload-17"},
      {"plain number", std::nullopt, 42, "42", "42"},
      {"absent", std::nullopt, nullptr, std::nullopt, nullptr},
  };
  auto rec = recorder(constants::FILE_MONITOR_RECORD_TYPE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the entity key, so each case gets a row of its own and none updates
    // another's.
    rec.add_record(c.name, "step", c.data_type, c.value);
    auto row = pr_.select_first<ProgressRecord>("WHERE \"entity_key\" = ?", std::string(c.name));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->data_value, c.stored);
    EXPECT_EQ(rec.get_record_value(c.name, "step"), c.read_back);
  }
  // Only the exact text "True" reads as true.
  pr_.execute("UPDATE \"progressrecord\" SET \"data_value\" = 'true' WHERE \"entity_key\" = 'bool true'");
  EXPECT_EQ(rec.get_record_value("bool true", "step"), json(false));
}

TEST_F(Journal, DatabaseErrorOfARecordIsLoggedNotThrown) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  // Without its table the insert is bound to fail. The journal only assists the work, so the error
  // ends in a log line that names the key, status and data type.
  pr_.execute("DROP TABLE \"progressrecord\"");
  EXPECT_NO_THROW(rec.add_record("k", "created_format", "json", json{{"id", 1}}));
  EXPECT_TRUE(sink_->contains("k:created_format:json:Failed to add record: "));
}

// ---- restore_or_execute ------------------------------------------------------

class JournalRestore : public Journal {
 protected:
  // Starting the fake once per suite spares each test a server start; SetUp gives it new seed data
  // before every test.
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    Journal::SetUp();
    fake_.fresh({{"assets", json::array({{{"id", "asset-1"}, {"title", "clip"}, {"status", "ACTIVE"}}})}});
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    // The client's waits become no-ops, so a test that provokes errors does not sleep for real.
    api_->sleeper = [](double) {};
  }
  // The scanner's asset step: create the asset, or fetch the recorded one.
  json create_or_restore_asset(ProgressRecorder& rec, const FileModel& f, int* created) {
    // The first callback runs the step when no usable result is recorded; the second gets the
    // recorded value and turns it into a current asset. The JSON data type is what lets the second
    // one read the id from the record.
    return rec.restore_or_execute(
        f, constants::SCANNER_ASSET_CREATED_STATUS,
        [&] {
          // Counted before the request, so the number covers attempts that fail as well as assets
          // that were made.
          ++*created;
          return api_->create_asset(f.filename);
        },
        [&](const json& recorded) { return api_->get_asset(recorded.at("id").get<std::string>()); },
        constants::PROGRESS_RECORDER_JSON_TYPE);
  }

  // Shared with the fixtures derived from this one. Each suite inherits the static set-up and
  // tear-down and so starts and stops the same object in turn.
  static inline tsg::testing::SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
};

TEST_F(JournalRestore, RecordedStepIsRestoredNotRunAgain) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  int created = 0;
  json first = create_or_restore_asset(rec, f, &created);
  json second = create_or_restore_asset(rec, f, &created);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(second.at("id"), first.at("id"));
  int posts = 0;
  // The pattern matches the path alone, so the method is checked to count creations and not reads.
  for (const auto& r : fake_->requests("assets/v1/assets/$")) posts += r.at("method") == "POST";
  EXPECT_EQ(posts, 1);
}

TEST_F(JournalRestore, RestoreMeeting404RunsTheStepAgainAndRecordsTheNewResult) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  // The seeded cloud knows asset-1 but not this id, so fetching it answers 404. That means the
  // recorded result is gone, and it is the case in which a recorded step may run again.
  rec.add_record(f, constants::SCANNER_ASSET_CREATED_STATUS, "json", json{{"id", "asset-deleted"}});
  int created = 0;
  json result = create_or_restore_asset(rec, f, &created);
  EXPECT_EQ(created, 1);
  ASSERT_NE(result.at("id"), "asset-deleted");
  EXPECT_EQ(rec.get_record_value(f, constants::SCANNER_ASSET_CREATED_STATUS).at("id"), result.at("id"));
  EXPECT_TRUE(sink_->contains("Failed to restore previous call: "));
}

TEST_F(JournalRestore, RestoreMeeting500ReachesTheCallerAndTheRecordStays) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  rec.add_record(f, constants::SCANNER_ASSET_CREATED_STATUS, "json", json{{"id", "asset-1"}});
  // The asset does exist here, so the error says nothing about the record being out of date.
  // Running the step again would create a second asset, which is why the error must go to the
  // caller.
  fake_->add_fault({{"method", "GET"}, {"path", "assets/asset-1/$"}, {"status", 500}, {"times", -1}});
  int created = 0;
  // Caught by hand because the status code is checked as well as the type.
  try {
    create_or_restore_asset(rec, f, &created);
    FAIL() << "no error";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 500);
  }
  EXPECT_EQ(created, 0);
  EXPECT_EQ(rec.get_record_value(f, constants::SCANNER_ASSET_CREATED_STATUS), (json{{"id", "asset-1"}}));
}

TEST_F(JournalRestore, FailedStepRecordsNothing) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  fake_->add_fault({{"method", "POST"}, {"path", "assets/v1/assets/$"}, {"status", 400}, {"times", 1}});
  int created = 0;
  EXPECT_THROW(create_or_restore_asset(rec, f, &created), APIException);
  // A failed step must leave no result, or the next run would try to restore something that was
  // never made. With the single fault used up, the second run creates the asset, giving two
  // attempts in all.
  EXPECT_FALSE(rec.record_exists(f, constants::SCANNER_ASSET_CREATED_STATUS));
  create_or_restore_asset(rec, f, &created);
  EXPECT_EQ(created, 2);
  EXPECT_TRUE(rec.record_exists(f, constants::SCANNER_ASSET_CREATED_STATUS));
}

// ---- create calls cut off before their answer ---------------------------------

class JournalIntent : public JournalRestore {
 protected:
  // The asset step with a lookup that answers `found` (counting its calls).
  json asset_step(ProgressRecorder& rec, const FileModel& f, int* created, int* looked_up,
                  std::optional<json> found) {
    // With a lookup as last argument, an intent is journaled before the create call. If a later
    // run finds that intent and no result, it asks the lookup first and creates only when nothing
    // is found.
    return rec.restore_or_execute(
        f, constants::SCANNER_ASSET_CREATED_STATUS,
        [&] {
          ++*created;
          return api_->create_asset(f.filename);
        },
        [&](const json& recorded) { return api_->get_asset(recorded.at("id").get<std::string>()); },
        constants::PROGRESS_RECORDER_JSON_TYPE,
        [&, found]() -> std::optional<json> {
          ++*looked_up;
          return found;
        });
  }
  int asset_posts() {
    int posts = 0;
    for (const auto& r : fake_->requests("assets/v1/assets/$")) posts += r.at("method") == "POST";
    return posts;
  }
  // The intent has a status of its own, derived from the step's status, so it is a separate row
  // that can exist without the result.
  const std::string intent = ProgressRecorder::intent_status(constants::SCANNER_ASSET_CREATED_STATUS);
};

TEST_F(JournalIntent, IntentWithoutAResultIsLookedUpAndWhatTheCloudMadeIsReused) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  // A call that went out, made asset-1 and was killed before its answer.
  rec.add_record(f, intent);
  int created = 0, looked_up = 0;
  // What the lookup finds takes the place of the create call's answer: it is returned and recorded
  // as the step's result, the intent is removed, and nothing is posted.
  json result = asset_step(rec, f, &created, &looked_up, json{{"id", "asset-1"}});
  EXPECT_EQ(result.at("id"), "asset-1");
  EXPECT_EQ(created, 0);
  EXPECT_EQ(looked_up, 1);
  EXPECT_EQ(asset_posts(), 0);
  EXPECT_EQ(rec.get_record_value(f, constants::SCANNER_ASSET_CREATED_STATUS).at("id"), "asset-1");
  EXPECT_FALSE(rec.record_exists(f, intent));
  // From now on the recorded result is restored; nothing is looked up again.
  asset_step(rec, f, &created, &looked_up, std::nullopt);
  // This lookup would have found nothing and led to a second asset. That created stays 0 shows the
  // recorded result was used instead.
  EXPECT_EQ(created, 0);
  EXPECT_EQ(looked_up, 1);
}

TEST_F(JournalIntent, IntentWithoutAResultCreatesWhenTheLookupFindsNothing) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  rec.add_record(f, intent);
  int created = 0, looked_up = 0;
  // An intent alone does not prove that the asset exists. When the lookup finds nothing, the
  // earlier call had no effect and creating cannot make a duplicate.
  json result = asset_step(rec, f, &created, &looked_up, std::nullopt);
  EXPECT_EQ(looked_up, 1);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(asset_posts(), 1);
  EXPECT_EQ(rec.get_record_value(f, constants::SCANNER_ASSET_CREATED_STATUS).at("id"), result.at("id"));
  EXPECT_FALSE(rec.record_exists(f, intent));
}

TEST_F(JournalIntent, FirstCallWritesItsIntentBeforeTheCallAndLooksNothingUp) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  bool intent_during_call = false;
  int looked_up = 0;
  rec.restore_or_execute(
      f, constants::SCANNER_ASSET_CREATED_STATUS,
      [&] {
        // Reads the journal from inside the step. If the process died at this point, the intent
        // would be the only trace of a call that may have reached the cloud, so it has to be
        // stored by now.
        intent_during_call = rec.record_exists(f, intent);
        return json{{"id", "asset-1"}};
      },
      {}, constants::PROGRESS_RECORDER_JSON_TYPE,
      [&]() -> std::optional<json> {
        ++looked_up;
        return std::nullopt;
      });
  EXPECT_TRUE(intent_during_call);
  // No intent was there when the run began, so no earlier call can have acted and the extra
  // request is spared.
  EXPECT_EQ(looked_up, 0);
  EXPECT_FALSE(rec.record_exists(f, intent));
  EXPECT_TRUE(rec.record_exists(f, constants::SCANNER_ASSET_CREATED_STATUS));
}

// A failed call keeps its intent unless the cloud refused it (4xx: nothing made).
struct FailedCallCase {
  // Becomes the suffix of the test name, so it may hold only letters, digits and underscores.
  const char* name;
  json fault;
  // Whether the intent must survive the failure, and with it whether the next attempt starts with
  // a lookup.
  bool intent_kept;
};

class JournalIntentFailure : public JournalIntent, public ::testing::WithParamInterface<FailedCallCase> {};

TEST_P(JournalIntentFailure, FailedCallKeepsItsIntentUnlessRefused) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "clip.mov");
  fake_->add_fault(GetParam().fault);
  int created = 0, looked_up = 0;
  EXPECT_THROW(asset_step(rec, f, &created, &looked_up, std::nullopt), APIException);
  EXPECT_FALSE(rec.record_exists(f, constants::SCANNER_ASSET_CREATED_STATUS));
  EXPECT_EQ(rec.record_exists(f, intent), GetParam().intent_kept);
  // The second attempt has to reach the cloud undisturbed, so no fault may remain from the first.
  fake_->clear_faults();
  // The next attempt looks up first only when the failed call may have acted.
  asset_step(rec, f, &created, &looked_up, std::nullopt);
  EXPECT_EQ(looked_up, GetParam().intent_kept ? 1 : 0);
  // Both cases give two: one for the failed attempt and one for the second, where the lookup
  // either is not asked or finds nothing.
  EXPECT_EQ(created, 2);
}

// A 400 is an answer, so the outcome is known. A dropped connection gives none: the asset may or
// may not exist, and only a lookup can tell.
INSTANTIATE_TEST_SUITE_P(
    Calls, JournalIntentFailure,
    ::testing::Values(
        FailedCallCase{"refused",
                       {{"method", "POST"}, {"path", "assets/v1/assets/$"}, {"status", 400}, {"times", 1}},
                       false},
        FailedCallCase{"dropped",
                       {{"method", "POST"}, {"path", "assets/v1/assets/$"}, {"drop", true}, {"times", -1}},
                       true}),
    [](const ::testing::TestParamInfo<FailedCallCase>& info) { return std::string(info.param.name); });

// An edit proxy's format, file set and file kept in the journal: the step
// whose answer was cut off is found in the cloud, the steps before it are
// restored, and only the steps after it are posted.
class JournalIntentFormatSteps : public JournalIntent,
                                 public ::testing::WithParamInterface<transcoding::FormatStep> {
 protected:
  // Fixed ids let the seeded cloud, the journal records and the final checks refer to the same
  // objects.
  static constexpr const char* ASSET = "0a000000-0000-1000-8000-00000000000a";
  static constexpr const char* VERSION = "0b000000-0000-1000-8000-00000000000a";
  static constexpr const char* FORMAT = "0c000000-0000-1000-8000-00000000000a";
  static constexpr const char* FILE_SET = "0d000000-0000-1000-8000-00000000000a";
  static constexpr const char* FILE = "0e000000-0000-1000-8000-00000000000a";
  static constexpr const char* STORAGE = "5d6f0a40-0000-1000-8000-00000000000a";

  // Each step is journaled under its own scanner status. The returned pointers refer to the
  // strings in constants and are not copies.
  static const char* status_of_step(transcoding::FormatStep step) {
    return step == transcoding::FormatStep::FORMAT     ? constants::SCANNER_FORMAT_CREATED_STATUS.c_str()
           : step == transcoding::FormatStep::FILE_SET ? constants::SCANNER_FILESET_CREATED_STATUS.c_str()
                                                       : constants::SCANNER_FILE_CREATED_STATUS.c_str();
  }
  int posts(const std::string& regex) {
    int n = 0;
    for (const auto& r : fake_->requests(regex)) n += r.at("method") == "POST";
    return n;
  }
};

TEST_P(JournalIntentFormatSteps, CutOffStepIsFoundAndOnlyLaterStepsArePosted) {
  using transcoding::FormatStep;
  const FormatStep cut = GetParam();
  const std::string folder = "media";
  std::filesystem::create_directories(dir_ / folder);
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before anything reads it.
  std::ofstream(dir_ / folder / "clip_proxy.mov") << "proxy bytes";
  FileModel proxy = add_file(folder, "clip_proxy.mov");
  proxy.asset_id = Uuid(ASSET);
  proxy.version_id = Uuid(VERSION);
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);

  // What the cloud made up to the cut-off step, and what the journal holds:
  // results before it, the intent of the cut-off step.
  json seed = {{"assets", json::array({{{"id", ASSET}, {"title", "clip"}, {"status", "ACTIVE"}}})},
               {"formats", json::array({{{"id", FORMAT}, {"asset_id", ASSET}, {"name", "proxy"},
                                         {"version_id", VERSION}, {"status", "ACTIVE"}, {"components", json::array()}}})}};
  // The seed grows with the cut: the file set exists when the cut is at FILE_SET or FILE, and the
  // file only when it is at FILE.
  if (cut != FormatStep::FORMAT)
    seed["file_sets"] = json::array({{{"id", FILE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                      {"storage_id", STORAGE}, {"name", "clip_proxy.mov"}, {"status", "ACTIVE"}}});
  if (cut == FormatStep::FILE)
    seed["files"] = json::array({{{"id", FILE}, {"asset_id", ASSET}, {"file_set_id", FILE_SET}, {"format_id", FORMAT},
                                  {"storage_id", STORAGE}, {"directory_path", folder}, {"name", "clip_proxy.mov"},
                                  {"version_id", VERSION}, {"status", "CLOSED"}, {"type", "FILE"}}});
  fake_->seed(seed);
  // The journal stays one step behind the cloud. With the cut at FILE_SET, the cloud holds a
  // format and a file set, while the journal holds the format's result and only an intent for the
  // file set.
  if (cut != FormatStep::FORMAT)
    rec.add_record(proxy, constants::SCANNER_FORMAT_CREATED_STATUS, "json", json{{"id", FORMAT}});
  if (cut == FormatStep::FILE)
    rec.add_record(proxy, constants::SCANNER_FILESET_CREATED_STATUS, "json", json{{"id", FILE_SET}});
  rec.add_record(proxy, ProgressRecorder::intent_status(status_of_step(cut)));
  // The counts below should cover only the requests made by the call under test.
  fake_->clear_requests();

  // Routes each step through the recorder, so the transcoding helper supplies the create, restore
  // and lookup callbacks and needs no knowledge of the journal. It captures rec and proxy by
  // reference and is valid only within this test.
  auto journaled = [&](FormatStep step, const std::function<json()>& create,
                       const std::function<json(const json&)>& restore,
                       const std::function<std::optional<json>()>& lookup) {
    return rec.restore_or_execute(proxy, status_of_step(step), create, restore, "json", lookup);
  };
  transcoding::create_new_format_and_files(*api_, proxy, "proxy", dir_.string(), STORAGE, true, {}, false, {},
                                           journaled);

  // The format is never posted: it is found by lookup when it is the cut-off step and restored
  // from the journal otherwise. The file set is posted only after a cut at FORMAT, and the file
  // after a cut at FORMAT or FILE_SET.
  EXPECT_EQ(posts("/formats/$"), 0);
  EXPECT_EQ(posts("/file_sets/$"), cut == FormatStep::FORMAT ? 1 : 0);
  EXPECT_EQ(posts("/files/$"), cut == FormatStep::FILE ? 0 : 1);
  EXPECT_EQ(proxy.format_id->str(), FORMAT);
  // The id can be compared only if the object was seeded. One created during the call gets its id
  // from the cloud.
  if (cut != FormatStep::FORMAT) EXPECT_EQ(proxy.local_file_set_id->str(), FILE_SET);
  if (cut == FormatStep::FILE) EXPECT_EQ(proxy.local_file_id->str(), FILE);
  json state = fake_->state();
  // Seeded and newly posted objects are counted together, so one of each proves that nothing was
  // duplicated.
  EXPECT_EQ(state.at("formats").size(), 1u);
  EXPECT_EQ(state.at("file_sets").size(), 1u);
  EXPECT_EQ(state.at("files").size(), 1u);
  for (auto step : {FormatStep::FORMAT, FormatStep::FILE_SET, FormatStep::FILE}) {
    // Wherever the cut was, the journal ends in the same state, with a result for each step and no
    // intent left to trigger a lookup.
    EXPECT_TRUE(rec.record_exists(proxy, status_of_step(step)));
    EXPECT_FALSE(rec.record_exists(proxy, ProgressRecorder::intent_status(status_of_step(step))));
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, JournalIntentFormatSteps,
                         ::testing::Values(transcoding::FormatStep::FORMAT, transcoding::FormatStep::FILE_SET,
                                           transcoding::FormatStep::FILE),
                         [](const ::testing::TestParamInfo<transcoding::FormatStep>& info) {
                           return std::string(info.param == transcoding::FormatStep::FORMAT     ? "format"
                                              : info.param == transcoding::FormatStep::FILE_SET ? "file_set"
                                                                                                : "file");
                         });

// ---- faulty files ------------------------------------------------------------

TEST_F(Journal, TenthStartMakesTheFileFaultyTheNinthDoesNot) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  auto monitor = recorder(constants::FILE_MONITOR_RECORD_TYPE);
  FileModel f = add_file("media", "bad.mov");
  // A record of another type for the same file shows that counting and clearing are kept apart by
  // type.
  monitor.add_record(f, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  rec.add_record(f, constants::SCANNER_FORMAT_CREATED_STATUS, std::nullopt, json("fmt-1"));
  for (int i = 0; i < 9; ++i) rec.add_record(f, constants::SCANNER_START_PROCESSING_STATUS);
  // Repeated starts share one row, so the 9 comes from its call_count and not from a number of
  // rows.
  EXPECT_EQ(rec.get_start_processing_status_records_count(f), 9);
  EXPECT_FALSE(rec.confirm_file_stuck_in_loop(f));
  EXPECT_FALSE(rec.is_faulty_file(f));

  rec.add_record(f, constants::SCANNER_START_PROCESSING_STATUS);
  // More than a query: at the tenth start it also stores the faulty file and deletes this type's
  // history. The start count is 0 afterwards, so a repeated call would not give the same answer.
  EXPECT_TRUE(rec.confirm_file_stuck_in_loop(f));
  EXPECT_TRUE(rec.is_faulty_file(f));
  EXPECT_TRUE(sink_->contains("File marked as faulty: \"media/bad.mov\""));

  auto faulty = faulty_rows();
  ASSERT_EQ(faulty.size(), 1u);
  EXPECT_EQ(faulty[0].crashed_progress_type, "scanner");
  // This path stores the start record alone, as one object. The periodic pass stores an array with
  // the whole history.
  json data = json::parse(faulty[0].crashed_progress_data);
  EXPECT_EQ(data.at("status"), constants::SCANNER_START_PROCESSING_STATUS);
  EXPECT_EQ(data.at("key"), "media/bad.mov");
  // The scanner's history is gone; the file monitor's stays.
  EXPECT_FALSE(rec.any_record_exists(f));
  EXPECT_TRUE(monitor.any_record_exists(f));
  EXPECT_EQ(rec.get_start_processing_status_records_count(f), 0);
}

TEST_F(Journal, PeriodicPassMovesLoopingFilesWithTheirWholeHistory) {
  auto rec = recorder(constants::FILE_MONITOR_RECORD_TYPE);
  FileModel root = add_file("", "root.mov");
  FileModel fine = add_file("d", "fine.mov");
  // An extra step before the starts, to show that the history is kept whole and not just the start
  // record.
  rec.add_record(root, constants::FILE_MONITOR_SUBTITLE_CREATED_STATUS, "bool", json(true));
  for (int i = 0; i < 10; ++i) rec.add_record(root, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  for (int i = 0; i < 3; ++i) rec.add_record(fine, constants::FILE_MONITOR_START_PROCESSING_STATUS);

  rec.update_faulty_file_list(true);

  auto faulty = faulty_rows();
  ASSERT_EQ(faulty.size(), 1u);
  EXPECT_EQ(faulty[0].directory_path, "");
  EXPECT_EQ(faulty[0].filename, "root.mov");
  json history = json::parse(faulty[0].crashed_progress_data);
  // The ten starts are one row, so the history has two entries in the order they were recorded,
  // the subtitle first.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].at("status"), constants::FILE_MONITOR_SUBTITLE_CREATED_STATUS);
  EXPECT_EQ(history[0].at("data_value"), "True");
  EXPECT_FALSE(rec.any_record_exists(root));
  EXPECT_TRUE(rec.any_record_exists(fine));
}

TEST_F(Journal, FaultyFileIsRetriedAfterADayNotBefore) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel older = add_file("d", "older.mov");
  FileModel newer = add_file("d", "newer.mov");
  rec.create_faulty_file("d", "older.mov", json{{"status", "scan_start_processing"}});
  advance(2h);
  rec.create_faulty_file("d", "newer.mov", json{{"status", "scan_start_processing"}});
  advance(23h);  // older: 25 hours, newer: 23 hours

  // The limit lies between the two ages: at 25 hours older.mov is released and its faulty record
  // removed, while newer.mov at 23 hours keeps its record.
  auto files = rec.handle_old_faulty_files(true);

  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename, "older.mov");
  auto faulty = faulty_rows();
  ASSERT_EQ(faulty.size(), 1u);
  EXPECT_EQ(faulty[0].filename, "newer.mov");
  EXPECT_TRUE(sink_->contains("Remove faulty file record \"d/older.mov\""));
  // The scanner takes the file back: growing, transferring, queued for its checksum.
  auto row = files_.get_by_id<FileModel>(older.id);
  EXPECT_TRUE(row->growing);
  EXPECT_TRUE(row->transferring);
  EXPECT_EQ(row->transferring_agent_name, "scanner");
  auto queued = main_.select<ChecksumQueueModel>("");
  // Only the released file is queued; the one still waiting has no entry here and its row is
  // untouched.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].filename, "older.mov");
  EXPECT_FALSE(files_.get_by_id<FileModel>(newer.id)->transferring);
}

TEST_F(Journal, OldFaultyFileOfAnotherTypeGetsItsStartStatusBack) {
  auto rec = recorder(constants::FILE_SET_DELETER_RECORD_TYPE);
  FileModel f = add_file("d", "gone.mov");
  rec.create_faulty_file("d", "gone.mov", json::array());
  // This entry has no row in files.db. It expires with the other one, but there is no file to
  // return, so it is logged and its faulty record removed all the same.
  rec.create_faulty_file("d", "no-row.mov", json::array());
  advance(25h);
  auto files = rec.handle_old_faulty_files(false);
  ASSERT_EQ(files.size(), 1u);
  // For this type the start status goes back into the journal, in place of the transfer flags and
  // checksum queue entry that the scanner uses.
  EXPECT_TRUE(rec.record_exists(f, constants::FILE_SET_DELETER_START_STATUS));
  EXPECT_TRUE(sink_->contains("File record not found \"d/no-row.mov\""));
  EXPECT_TRUE(faulty_rows().empty());
}

TEST_F(Journal, FileReachedRetryLimitIsStoredOnceAndReplaced) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel f = add_file("d", "a.mov");
  rec.file_reached_retry_limit(f);
  advance(10min);
  rec.file_reached_retry_limit(f);
  auto faulty = faulty_rows();
  ASSERT_EQ(faulty.size(), 1u);
  // The second call replaces the row but keeps its created_at, so the gap equals the ten minutes
  // between the calls.
  EXPECT_EQ(faulty[0].updated_at - faulty[0].created_at, 10min);
  json data = json::parse(faulty[0].crashed_progress_data);
  EXPECT_EQ(data.at("status"), "reached_retry_limit");
  EXPECT_EQ(data.at("entity_key"), "d/a.mov");
  EXPECT_EQ(data.at("data_type"), "");
}

// ---- resuming ----------------------------------------------------------------

TEST_F(Journal, FilesInProgressDropsTheHistoryOfAKeyWithoutARow) {
  auto rec = recorder(constants::FILE_MONITOR_RECORD_TYPE);
  FileModel b = add_file("d", "b.mov");
  FileModel a = add_file("d", "a.mov");
  rec.add_record(b, constants::FILE_MONITOR_START_STATUS);
  // Recorded by key alone, so the journal knows a file that files.db does not.
  rec.add_record("d/deleted.mov", constants::FILE_MONITOR_START_PROCESSING_STATUS);
  rec.add_record("d/deleted.mov", constants::FILE_MONITOR_TRANSCODING_JOB_CREATED_STATUS, "bool", json(true));
  rec.add_record(a, constants::FILE_MONITOR_START_PROCESSING_STATUS);
  rec.add_record(a, constants::FILE_MONITOR_START_STATUS);
  // This file has a later step but no start record, so it does not count as in progress.
  rec.add_record(add_file("d", "done.mov"), constants::FILE_MONITOR_TRANSCODING_JOB_CREATED_STATUS, "bool",
                 json(true));

  auto files = rec.files_in_progress(false);

  ASSERT_EQ(files.size(), 2u);
  // The files come in the order of their records and not by name, as b was recorded before a.
  EXPECT_EQ(files[0].filename, "b.mov");
  EXPECT_EQ(files[1].filename, "a.mov");
  EXPECT_TRUE(
      sink_->contains("Failed to recover file by progress recorder \"d/deleted.mov\". Delete file history."));
  // The whole history goes, including the transcoding row that the query for started files did not
  // ask for.
  EXPECT_FALSE(rec.any_record_exists("d/deleted.mov"));
  // The three are b.mov, deleted.mov and a.mov. The last has both a start and a start-processing
  // row and still counts once.
  EXPECT_TRUE(sink_->contains("Progress query fetched 3 records"));
}

TEST_F(Journal, FileIdsRecordsMapAndBulkDelete) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  auto monitor = recorder(constants::FILE_MONITOR_RECORD_TYPE);
  FileModel a = add_file("d", "a.mov");
  FileModel b = add_file("d", "b.mov");
  rec.add_record(a, constants::SCANNER_START_PROCESSING_STATUS);
  monitor.add_record(b, constants::FILE_MONITOR_START_STATUS);
  auto map = rec.get_file_ids_records_map({a, b});
  // The map is keyed by file id and covers this recorder's type only. b has nothing but a monitor
  // record, so it is absent.
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(a.id).status, constants::SCANNER_START_PROCESSING_STATUS);

  // Unlike a finish status, the bulk delete goes by key and ignores the type: the monitor's record
  // of b is removed through the scanner's recorder.
  rec.delete_records_bulk({"d/a.mov", "d/b.mov"});
  EXPECT_TRUE(all_records().empty());
}

// ---- clean-up ----------------------------------------------------------------

TEST_F(Journal, CleanUpRunsAtMostOnceAnHour) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  FileModel idle = add_file("d", "idle.mov");
  FileModel growing = add_file("d", "growing.mov", /*growing=*/true);
  FileModel moving = add_file("d", "moving.mov", false, /*transferring=*/true);
  for (const auto* f : {&idle, &growing, &moving}) rec.add_record(*f, constants::SCANNER_START_PROCESSING_STATUS);
  rec.add_record("d/no-row.mov", constants::SCANNER_START_PROCESSING_STATUS);
  advance(24h * 31);
  // Age is judged per record and not per file, so this fresh one stays while the 31-day-old start
  // record of the same file goes.
  rec.add_record(idle, constants::SCANNER_FORMAT_CREATED_STATUS, std::nullopt, json("recent"));

  auto no_stop = [] { return false; };
  rec.clean_up_outdated_progress_records(no_stop);
  std::set<std::string> left;
  for (const auto& r : all_records()) left.insert(r.entity_key + ":" + r.status);
  // Growing and transferring files keep their old records, as work on them may still be going on.
  // The old record whose key has no file row is removed like that of an idle file.
  EXPECT_EQ(left, (std::set<std::string>{"d/idle.mov:created_format", "d/growing.mov:scan_start_processing",
                                         "d/moving.mov:scan_start_processing"}));

  // New old history, ten minutes later: the walk does not run.
  wall_ -= 24h * 31;
  rec.add_record("d/late.mov", constants::SCANNER_START_PROCESSING_STATUS);
  wall_ += 24h * 31;
  advance(10min);
  rec.clean_up_outdated_progress_records(no_stop);
  EXPECT_TRUE(rec.any_record_exists("d/late.mov"));
  EXPECT_TRUE(sink_->contains("Clean up \"scanner\" history skipped."));

  // Brings the clock past the hourly limit, so the walk runs and this time finds the old record.
  advance(24h + 10min);
  rec.clean_up_outdated_progress_records(no_stop);
  EXPECT_FALSE(rec.any_record_exists("d/late.mov"));
}

TEST_F(Journal, CleanUpStopsWhenInterrupted) {
  auto rec = recorder(constants::SCANNER_RECORD_TYPE);
  rec.add_record("d/old.mov", constants::SCANNER_START_PROCESSING_STATUS);
  advance(24h * 31);
  // The callback asks for a stop from the start, so even a record old enough to be deleted
  // survives.
  rec.clean_up_outdated_progress_records([] { return true; });
  EXPECT_TRUE(rec.any_record_exists("d/old.mov"));
}

// ---- re-map jobs ---------------------------------------------------------------

TEST_F(Journal, RemapJobProgressCounts) {
  JobProgressRecorder::add_record("job-1", 7, &pr_);
  JobProgressRecorder::increase_progress_processed("job-1", 3, &pr_);
  JobProgressRecorder::increase_progress_processed("job-1", 2, &pr_);
  // An empty job id changes nothing: the count stays at 3 + 2 = 5 of 7.
  JobProgressRecorder::increase_progress_processed("", 2, &pr_);
  auto row = JobProgressRecorder::get_record("job-1", &pr_);
  ASSERT_TRUE(row);
  EXPECT_EQ(json::parse(*row->data_value), (json{{"progress_total", 7}, {"progress_processed", 5}}));
  EXPECT_EQ(row->status, constants::REMAP_START_STATUS);

  JobProgressRecorder::add_record("job-2", 1, &pr_);
  // Text that is not JSON makes the increase fail while reading the old counts. The failure is
  // logged and the row stays, so both jobs are listed at the end.
  pr_.execute("UPDATE \"progressrecord\" SET \"data_value\" = 'oops' WHERE \"entity_key\" = 'job-2'");
  EXPECT_NO_THROW(JobProgressRecorder::increase_progress_processed("job-2", 1, &pr_));
  EXPECT_TRUE(sink_->contains("Failed to increase processed progress "));
  EXPECT_EQ(JobProgressRecorder::get_all_remap_records(&pr_).size(), 2u);
}

}  // namespace
