// The supervisor's event dispatch, stop and initialisation retries.
#include "app/application.h"

#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "db/models.h"
#include "platform/child_entry.h"
#include "platform/process.h"
#include "db/sqlite.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using tsg::APIException;
using tsg::utils::PipeConnection;

// Goes into the config as storage_id and is also the cursor key in the main.db store test.
const std::string kStorage = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Pads n to twelve digits, so 1 gives 00000000-0000-1000-8000-000000000001. The text stays a
// well-formed UUID, which the main.db test needs when it compares event_id.str() with it.
std::string uuid_n(int n) { return fmt::format("00000000-0000-1000-8000-{:012d}", n); }

// The cloud's queue: creation order, records after `last_id` (even a deleted one).
class MemoryCloud : public tsg::EventCloud {
 public:
  // Keeps deleted events too, so that get_events can still find the position of a deleted last_id.
  // What has been removed is recorded in `deleted`.
  std::vector<json> created;
  std::set<std::string> deleted;
  bool fail_fetch = false;
  // Makes purge_events answer 404 for the whole call, after the call has been recorded in
  // `purges`.
  bool bulk_route_missing = false;
  std::vector<std::vector<std::string>> purges;
  std::vector<std::string> single_deletes;

  // The id comes from the number of events created so far, so ids are unique and rise in creation
  // order. Null data leaves the "data" key out of the event altogether, instead of storing a null
  // there.
  std::string add(const std::string& type, json data = nullptr) {
    std::string id = uuid_n(static_cast<int>(created.size()) + 1);
    json e = {{"id", id}, {"type", type}};
    if (!data.is_null()) e["data"] = data;
    created.push_back(e);
    return id;
  }
  std::vector<std::string> queued() const {
    std::vector<std::string> ids;
    for (const auto& e : created)
      if (!deleted.count(e["id"])) ids.push_back(e["id"]);
    return ids;
  }
  // Walks the list once and starts collecting behind last_id, or at the front when there is none.
  // The flag is set after the push, so last_id itself is not returned. With events 1, 2, 3, event
  // 2 deleted and last_id 2, the answer is [3]. An id that was never created gives an empty array.
  json get_events(const std::string&, const std::optional<std::string>& last_id) override {
    if (fail_fetch) throw APIException("down", 503);
    bool after = !last_id;
    json out = json::array();
    for (const auto& e : created) {
      if (after && !deleted.count(e["id"])) out.push_back(e);
      if (last_id && e["id"] == *last_id) after = true;
    }
    return out;
  }
  // All or nothing: each id is checked before the first one is marked deleted, so one id that is
  // already gone rejects the list and leaves the others queued. That failure has the same 404
  // status as a missing route.
  void purge_events(const std::string&, const std::vector<std::string>& ids) override {
    purges.push_back(ids);
    if (bulk_route_missing) throw APIException("no route", 404);
    for (const auto& id : ids)
      if (deleted.count(id)) throw APIException("unknown", 404);
    deleted.insert(ids.begin(), ids.end());
  }
  // Records the attempt before it can fail, so single_deletes shows the calls made and not the
  // successes.
  void delete_event(const std::string&, const std::string& id) override {
    single_deletes.push_back(id);
    if (deleted.count(id)) throw APIException("unknown", 404);
    deleted.insert(id);
  }
};

struct Row {
  std::string type, event_id, reason;
  json payload;
};

// Stands in for main.db. It has a single cursor whatever storage id is passed, which is enough
// because the fixture uses one storage.
class MemoryStore : public tsg::EventStore {
 public:
  std::vector<Row> rows;
  std::set<std::string> failing;  // event ids whose insert fails (disk full)
  std::optional<std::string> cursor;

  // The simulated disk failure is checked before the duplicate, and neither failure adds a row.
  // Uniqueness depends on event_id alone: the same event with another type or reason is still a
  // duplicate.
  void add_agent_action(const std::string& type, const std::string& event_id, const std::string& reason,
                        const json& payload) override {
    if (failing.count(event_id)) throw tsg::DatabaseError("database or disk is full", 13, 13);
    for (const auto& r : rows)
      if (r.event_id == event_id) throw tsg::AlreadyExistsError("already exists: event_id", 19, 2067);
    rows.push_back({type, event_id, reason, payload});
  }
  std::optional<std::string> get_last_id(const std::string&) override { return cursor; }
  void update_last_id(const std::string&, const std::string& id) override { cursor = id; }
};

// Settings shared by most tests here. The test for the join limit builds its own config because it
// also needs single_instance set to false.
tsg::Config test_config() {
  return tsg::Config("", json{{"tarnel_url", "http://127.0.0.1:9"},
                              {"app_id", "app"},
                              {"auth_token", "token"},
                              {"storage_id", kStorage}});
}

// Runs the dispatcher against in-memory cloud and store, with real pipes but no agent processes. A
// test queues events in `cloud`, calls dispatch() for one round, then looks at what is still
// queued, which rows were written, where the cursor stands and what the agents were sent.
class AppEventDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    table = tsg::utils::make_storage_gateway_processes();
    for (const char* name : {"file_set_downloader", "file_set_uploader", "file_set_deleter", "transcode_worker"}) {
      // The table gets the parent end, as if the agent had been started, and the fixture keeps the
      // child end so that the test can read as the agent. These four names are the ones that
      // receive() lookups can use.
      auto [parent, child] = PipeConnection::create_pair();
      tsg::utils::find_process(table, name)->pipe_conn = std::make_unique<PipeConnection>(std::move(parent));
      agent_ends.emplace(name, std::move(child));
    }
  }

  // Runs one round and passes on the dispatcher's result, which the tests expect to be true after
  // a successful restart and false otherwise. The callback counts each restart before it answers
  // with restart_ok.
  bool dispatch() {
    return tsg::handle_tarnel_storage_gateway_events(
        cloud, store, config, [this] { ++restarts; return restart_ok; }, children, table,
        tsg::logging::get_logger("main"));
  }

  // Messages waiting at the agent's end of the pipe.
  std::vector<std::string> received(const std::string& name) {
    // poll(0) does not wait, so this returns what has already arrived. Reading drains the pipe,
    // and a second call shows just the messages sent since the first.
    std::vector<std::string> actions;
    auto& end = agent_ends.at(name);
    while (end.poll(0)) actions.push_back(end.recv().action);
    return actions;
  }

  tsg::Config config = test_config();
  MemoryCloud cloud;
  MemoryStore store;
  tsg::utils::ProcessTable table;
  tsg::ChildProcesses children;
  // Holding the child ends here keeps the pipes open for the whole test;
  // ClosedPipeStillPurgesTheEvent closes one on purpose.
  std::map<std::string, PipeConnection> agent_ends;
  int restarts = 0;
  // The restart callback's answer; false simulates a restart that did not work.
  bool restart_ok = true;
};

// Mixes three DOWNLOAD events with two that write rows. The downloads collapse into one wake-up,
// while the rows must follow the order of the queue.
TEST_F(AppEventDispatch, BulkEventsGoTogetherAndActionRowsKeepCloudOrder) {
  cloud.add("DOWNLOAD");
  cloud.add("REQUEST_COLLECTION_MAP", {{"collection_id", "c"}});
  cloud.add("DOWNLOAD");
  cloud.add("ABORT_COLLECTION_MAP");
  std::string last = cloud.add("DOWNLOAD");
  EXPECT_FALSE(dispatch());
  EXPECT_EQ(received("file_set_downloader"), std::vector<std::string>{"request_jobs"});
  ASSERT_EQ(store.rows.size(), 2u);
  EXPECT_EQ(store.rows[0].type, "request_collection_map");
  EXPECT_EQ(store.rows[0].reason, "collection map job action requested from tarnel");
  EXPECT_EQ(store.rows[0].payload, json({{"collection_id", "c"}}));
  EXPECT_EQ(store.rows[1].type, "abort_collection_map");
  // This event was queued without data, and its row gets an empty object instead of null.
  EXPECT_EQ(store.rows[1].payload, json::object());
  EXPECT_TRUE(cloud.queued().empty());
  // One purge call carries all five ids, those of the wake-up events as well as those of the rows.
  ASSERT_EQ(cloud.purges.size(), 1u);
  EXPECT_EQ(cloud.purges[0].size(), 5u);
  EXPECT_EQ(store.cursor, last);
}

// The events go through one at a time, so a message in the owner's pipe can come from no other
// type. received() empties the pipe between rounds.
TEST_F(AppEventDispatch, EachJobTypeWakesItsOwner) {
  struct Case {
    const char* type;
    const char* owner;
  };
  for (const Case& c : {Case{"DOWNLOAD", "file_set_downloader"}, Case{"UPLOAD", "file_set_uploader"},
                        Case{"DELETE", "file_set_deleter"}, Case{"TRANSCODE", "transcode_worker"}}) {
    cloud.add(c.type);
    dispatch();
    EXPECT_EQ(received(c.owner), std::vector<std::string>{"request_jobs"}) << c.type;
  }
  EXPECT_TRUE(cloud.queued().empty());
}

// The first event already has its row, as after a round that stored it but did not get to purge
// it. The duplicate error must count as handled, or the event would come back in each round. A
// type that is not in the map is purged too, without a row.
TEST_F(AppEventDispatch, AlreadyAddedAndUnknownEventsArePurged) {
  std::string first = cloud.add("ASSET_MERGED");
  store.rows.push_back({"asset_merged", first, "asset action requested from tarnel", json::object()});
  cloud.add("NO_SUCH_EVENT");
  std::string last = cloud.add("COLLECTION_DELETED");
  dispatch();
  EXPECT_TRUE(cloud.queued().empty());
  // The row put in by hand and the new one for COLLECTION_DELETED; the duplicate and the unknown
  // type added nothing.
  ASSERT_EQ(store.rows.size(), 2u);
  EXPECT_EQ(store.rows[1].type, "collection_deleted");
  EXPECT_EQ(store.cursor, last);
}

// The second of three inserts fails. The round has to stop writing rows there: storing the third
// and moving the cursor past it would lose the failed event or change the order of the rows.
TEST_F(AppEventDispatch, FailedInsertKeepsItsEventAndTheLaterOnesQueued) {
  std::string first = cloud.add("ASSET_MERGED");
  std::string failing = cloud.add("REQUEST_COLLECTION_MAP");
  std::string later = cloud.add("ABORT_COLLECTION_MAP");
  store.failing.insert(failing);
  dispatch();
  EXPECT_EQ(cloud.queued(), (std::vector<std::string>{failing, later}));
  // The cursor rests on the last event before the failure, so the next fetch begins with the
  // failed one.
  EXPECT_EQ(store.cursor, first);
  ASSERT_EQ(store.rows.size(), 1u);

  // Next round, the database works again: the rows come in the cloud's order.
  store.failing.clear();
  // Nothing new is queued for this round; it works purely on what the first one left behind.
  dispatch();
  EXPECT_TRUE(cloud.queued().empty());
  ASSERT_EQ(store.rows.size(), 3u);
  EXPECT_EQ(store.rows[1].event_id, failing);
  EXPECT_EQ(store.rows[2].event_id, later);
  EXPECT_EQ(store.cursor, later);
}

// Events 1 to 5 are row, RESTART, row, RESTART, row. The first round stores 1, restarts once and
// deletes 1, 2 and 4, which leaves 3 and 5. The cursor must stay at 2, because a cursor at 4 would
// hide event 3 from the next fetch.
TEST_F(AppEventDispatch, RestartInTheMiddleSkipsNothing) {
  std::string before = cloud.add("ASSET_MERGED");
  std::string restart = cloud.add("RESTART");
  std::string waiting = cloud.add("DOWNLOAD_ABORT");
  std::string second_restart = cloud.add("RESTART");
  std::string after = cloud.add("UPLOAD_ABORT");
  EXPECT_TRUE(dispatch());
  EXPECT_EQ(restarts, 1);
  // Everything before the restart and every RESTART is gone; the rest waits.
  EXPECT_EQ(cloud.queued(), (std::vector<std::string>{waiting, after}));
  // The cursor stops before the first event still queued.
  EXPECT_EQ(store.cursor, restart);
  ASSERT_EQ(store.rows.size(), 1u);

  // Fetching after event 2 gives 3 and 5. The second RESTART was deleted in the first round, so
  // two queued requests cause one restart and not a loop of them.
  EXPECT_FALSE(dispatch());
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(cloud.queued().empty());
  ASSERT_EQ(store.rows.size(), 3u);
  EXPECT_EQ(store.rows[1].type, "download_abort");
  EXPECT_EQ(store.rows[2].type, "upload_abort");
  EXPECT_EQ(store.cursor, after);
  (void)before;
  (void)second_restart;
}

// The result is false although a RESTART was handled, so the caller can tell a failed restart from
// a successful one. The callback is tried once in the round.
TEST_F(AppEventDispatch, FailedRestartIsReported) {
  restart_ok = false;
  cloud.add("RESTART");
  EXPECT_FALSE(dispatch());
  EXPECT_EQ(restarts, 1);
}

// Without a list of events the round must leave everything as it was: no row, no purge, and the
// event still waiting for the next attempt.
TEST_F(AppEventDispatch, FetchFailureHandlesNothing) {
  cloud.add("ASSET_MERGED");
  cloud.fail_fetch = true;
  EXPECT_FALSE(dispatch());
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(cloud.queued().size(), 1u);
  EXPECT_TRUE(cloud.purges.empty());
}

// The bulk call is answered with 404, so the ids are deleted one at a time in queue order, and the
// cursor still reaches the last of them.
TEST_F(AppEventDispatch, MissingBulkRouteDeletesOneByOne) {
  cloud.bulk_route_missing = true;
  std::string a = cloud.add("ASSET_MERGED");
  std::string b = cloud.add("COLLECTION_DELETED");
  dispatch();
  EXPECT_EQ(cloud.single_deletes, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(cloud.queued().empty());
  EXPECT_EQ(store.cursor, b);
}

// The wake-up has no reader here. The event must leave the queue all the same, or each later round
// would fetch it again and fail in the same way.
TEST_F(AppEventDispatch, ClosedPipeStillPurgesTheEvent) {
  agent_ends.at("file_set_uploader").close();
  cloud.add("UPLOAD");
  dispatch();
  EXPECT_TRUE(cloud.queued().empty());
}

// Pins the size of both groups in the event map, so that adding or dropping a type needs a
// deliberate change here.
TEST(AppEventMap, FifteenTypesWriteRowsFourWakeAgents) {
  int rows = 0, jobs = 0;
  for (const auto& [type, handling] : tsg::storage_gateway_processes_event_map()) {
    if (handling.agent_action) {
      ++rows;
      // reason is dereferenced without a check, so each entry that writes a row must have one.
      EXPECT_NE(handling.reason->find(" action requested from tarnel"), std::string::npos) << type;
    }
    if (handling.request_jobs) ++jobs;
  }
  EXPECT_EQ(rows, 15);
  EXPECT_EQ(jobs, 4);
  // The owner of the abort differs from transcode_worker, which the TRANSCODE event wakes.
  EXPECT_EQ(tsg::storage_gateway_processes_event_map().at("TRANSCODE_ABORT").owner, "transcode_status_updater");
  EXPECT_EQ(tsg::storage_gateway_processes_event_map().at("ABORT_JOBS_BULK").reason,
            "schedule bulk jobs abort action requested from tarnel");
}

// ---------------------------------------------------------------- the main.db store

TEST(AppEventStore, RowsAndCursorInMainDb) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / fmt::format("app_event_store_{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  tsg::Database main_db("main.db");
  tsg::InitDatabaseOptions options;
  // Creates just the two tables that the event store works with.
  options.models = std::vector<const tsg::TableInfo*>{&tsg::AgentActionModel::table(), &tsg::QueueCursorModel::table()};
  tsg::init_database(main_db, (dir / "main.db").string(), options);
  tsg::DatabaseEventStore store(&main_db);

  EXPECT_EQ(store.get_last_id(kStorage), std::nullopt);
  store.add_agent_action("asset_merged", uuid_n(1), "asset action requested from tarnel", json{{"a", 1}});
  // The second insert has another reason and payload but the same event id, and that alone makes
  // it a duplicate. MemoryStore imitates this behaviour.
  EXPECT_THROW(store.add_agent_action("asset_merged", uuid_n(1), "r", json::object()), tsg::AlreadyExistsError);
  store.update_last_id(kStorage, uuid_n(1));
  // The second update replaces the first, so the storage keeps a single cursor row, as the count
  // further down confirms.
  store.update_last_id(kStorage, uuid_n(2));
  EXPECT_EQ(store.get_last_id(kStorage), uuid_n(2));
  auto rows = main_db.select<tsg::AgentActionModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id.str(), uuid_n(1));
  EXPECT_EQ(rows[0].payload, json({{"a", 1}}));
  EXPECT_EQ(main_db.query_int("SELECT COUNT(*) FROM queuecursormodel"), 1);
  // The database is released before its directory is removed.
  main_db.unbind();
  fs::remove_all(dir);
}

// ---------------------------------------------------------------- stop of all agents

// An agent that ignores "stop_agent" and SIGTERM and runs until killed, or
// for `args.seconds` when given.
const bool g_stubborn = tsg::utils::register_agent_entry("app_test.stubborn", [](tsg::utils::AgentContext& context) {
  ::signal(SIGTERM, SIG_IGN);
  // Real seconds: the TimeSource scale given to join_sub_processes does not change them.
  double seconds = context.app_data.value("seconds", 3600.0);
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) ::usleep(20000);
});

// Two agents that both ignore SIGTERM show the difference: the scanner is killed, while
// transcode_worker gets the time to finish.
TEST(AppJoinSubProcesses, KillSetIsKilledOthersAreWaitedFor) {
  tsg::Config config = test_config();
  tsg::utils::ProcessTable table;
  table.emplace_back("scanner", "app_test.stubborn", false);
  table.emplace_back("transcode_worker", "app_test.stubborn", false);
  table.emplace_back("file_set_deleter", "agent.file_set_deleter", false);
  tsg::ChildProcesses children;
  children["scanner"] = table[0].run(config, json::object());
  // Long enough to outlast the stop request, short enough to end by itself within the scaled join
  // limit.
  children["transcode_worker"] = table[1].run(config, json{{"seconds", 1.5}});
  children["file_set_deleter"] = table[2].run(config, json::object());
  // 127 supervisor seconds last about 0.25 s here.
  tsg::join_sub_processes(children, table, tsg::logging::get_logger("main"), tsg::TimeSource(0.002));
  EXPECT_EQ(children["scanner"]->exitcode(), -SIGKILL);
  EXPECT_EQ(children["transcode_worker"]->exitcode(), 0);  // not killed: it ended by itself
  // Any exit code will do for this agent; what counts is that it is no longer running.
  EXPECT_NE(children["file_set_deleter"]->exitcode(), std::nullopt);
}

TEST(AppJoinSubProcesses, AgentOutsideTheKillSetIsEndedPastTheJoinLimit) {
  tsg::Config config("", json{{"tarnel_url", "http://127.0.0.1:9"},
                              {"app_id", "app"},
                              {"auth_token", "token"},
                              {"storage_id", kStorage},
                              {"single_instance", false}});
  tsg::utils::ProcessTable table;
  table.emplace_back("file_set_uploader", "app_test.stubborn", false);
  tsg::ChildProcesses children;
  // Thirty seconds is far beyond the scaled limits. An agent that was left to finish would exit
  // with 0 and fail the check on the signal below.
  children["file_set_uploader"] = table[0].run(config, json{{"seconds", 30}});
  // The waits, the join limit and the SIGTERM limit last about two seconds here.
  tsg::join_sub_processes(children, table, tsg::logging::get_logger("main"), tsg::TimeSource(0.0005));
  // Ended by a signal: SIGKILL, or SIGTERM when it came before the agent ignored it.
  auto code = children["file_set_uploader"]->exitcode();
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(*code == -SIGKILL || *code == -SIGTERM) << *code;
}

// ---------------------------------------------------------------- initialisation retries

const bool g_init_fails = tsg::utils::register_child_entry("app_test.init_fail", [](const json& start_data) {
  // Adds one character per run. The attempts happen in separate child processes, so a file carries
  // the count back to the test.
  std::ofstream(start_data.at("app_data").at("counter_file").get<std::string>(), std::ios::app) << "x";
  // A non-zero exit code marks the attempt as failed.
  return 3;
});

// Each attempt fails, so the supervisor uses up its retries and then leaves through ProcessExit.
// The exception lets the test see the exit code without ending the test program.
TEST(AppInitRetries, ElevenAttemptsThenExitCode1) {
  namespace fs = std::filesystem;
  fs::path counter = fs::temp_directory_path() / fmt::format("app_init_counter_{}", ::getpid());
  fs::remove(counter);
  tsg::ApplicationOptions options;
  options.time = tsg::TimeSource(0.0005);  // 535 s of pauses in about 0.3 s
  tsg::Application app(test_config(), nullptr, tsg::utils::make_storage_gateway_processes(), "app_test.init_fail",
                       "", options);
  // counter_file reaches the child inside its start data. The prio_dirs setting is there for the
  // start condition of priority_scanner, checked at the end.
  app.data = json{{"counter_file", counter.string()}, {"storage", {{"settings", {{"prio_dirs", "x"}}}}}};
  try {
    app.run_init_process(false, /*freeze_app_data=*/true);
    // Reached when the call returns normally, which would mean that the retry limit did not end
    // the program.
    FAIL() << "expected the retry limit";
  } catch (const tsg::utils::ProcessExit& e) {
    EXPECT_EQ(e.code, 1);
  }
  std::ifstream in(counter);
  std::string marks((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One mark per attempt: the first one and ten retries.
  EXPECT_EQ(marks.size(), 11u);
  // The start conditions were computed from the app data.
  EXPECT_TRUE(tsg::utils::find_process(app.sub_processes, "priority_scanner")->start_proc);
  EXPECT_FALSE(tsg::utils::find_process(app.sub_processes, "file_server")->start_proc);
  fs::remove(counter);
}

TEST(AppInitRetries, NoFeedbackMeansOneAttempt) {
  namespace fs = std::filesystem;
  fs::path counter = fs::temp_directory_path() / fmt::format("app_init_counter1_{}", ::getpid());
  fs::remove(counter);
  tsg::ApplicationOptions options;
  options.time = tsg::TimeSource(0.001);
  tsg::Application app(test_config(), nullptr, tsg::utils::make_storage_gateway_processes(), "app_test.init_fail",
                       "", options);
  app.data = json{{"counter_file", counter.string()}};
  // The third argument turns feedback off: the failed child's handle comes back after a single
  // run, and no ProcessExit is thrown.
  auto handle = app.run_init_process(false, false, false);
  ASSERT_TRUE(handle);
  // The child's own exit code is passed through, unlike the 1 that ends the program after the
  // retries.
  EXPECT_EQ(handle->exitcode(), 3);
  EXPECT_EQ(fs::file_size(counter), 1u);
  fs::remove(counter);
}

// Ignores SIGTERM and runs for a while.
const bool g_init_hangs = tsg::utils::register_child_entry("app_test.init_hangs", [](const json&) {
  ::signal(SIGTERM, SIG_IGN);
  // Limits the child to thirty seconds, so that it cannot outlive a failed test for long.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) ::usleep(20000);
  return 0;
});

// The child ignores SIGTERM, so a supervisor that just waited for it would hang for the child's
// full run time.
TEST(AppInitRetries, StopRequestEndsAHungInitialisation) {
  tsg::ApplicationOptions options;
  options.time = tsg::TimeSource(0.001);
  tsg::utils::SignalHandler handler("main");
  tsg::Application app(test_config(), &handler, tsg::utils::make_storage_gateway_processes(), "app_test.init_hangs",
                       "", options);
  // Called before the child is started, so the request is already pending when the wait for the
  // child begins.
  handler.terminate(SIGTERM);  // the stop request
  auto handle = app.run_init_process();
  // Signal handlers belong to the whole process and would otherwise stay in place for the tests
  // that follow.
  tsg::utils::reset_signal_handlers();
  ASSERT_TRUE(handle);
  // Ended by a signal: SIGKILL, or SIGTERM when it came before the child ignored it.
  auto code = handle->exitcode();
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(*code == -SIGKILL || *code == -SIGTERM) << *code;
}

TEST(AppTimeSource, ScaleFromEnvironment) {
  ::setenv("TSG_TEST_TIME_SCALE", "0.25", 1);
  // 4 seconds times 0.25 gives 1.
  EXPECT_DOUBLE_EQ(tsg::TimeSource::from_environment().scaled(4), 1.0);
  ::setenv("TSG_TEST_TIME_SCALE", "nonsense", 1);
  // Text that is not a number falls back to real time, a scale of 1, just as an unset variable
  // does below.
  EXPECT_DOUBLE_EQ(tsg::TimeSource::from_environment().scale(), 1.0);
  ::unsetenv("TSG_TEST_TIME_SCALE");
  EXPECT_DOUBLE_EQ(tsg::TimeSource::from_environment().scale(), 1.0);
}

}  // namespace
