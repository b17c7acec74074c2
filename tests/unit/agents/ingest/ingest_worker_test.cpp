// The ingest pool and its pass over real databases, with stand-in per-file
// handlers that call the cloud fake.
#include "agents/ingest/ingest_worker.h"

#include "agents/missing_files/queue.h"
#include "agents/records.h"
#include "agents/scanner/scanner_fixture.h"
#include "platform/child_entry.h"
#include "platform/process.h"
#include "platform/process_child.h"
#include "db/progress_recorder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tsg::testing {
namespace {

using agent::FileIngestWorker;
using agent::FileIngestWorkersManager;
using agent::IngestWorker;
using nlohmann::json;

// A gate the stand-in handler waits at until the test opens it.
struct IngestGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  // The arrival is counted before blocking, and the count never goes down, so it tells how many
  // rows have reached the gate, not how many are held now. Once the gate is open, later callers
  // pass straight through. The 60 second limit lets the thread end even if a failing test never
  // opens the gate.
  void pass() {
    std::unique_lock<std::mutex> lock(m);
    ++waiting;
    // Both sides share one condition variable, so this wakes a test blocked in wait_for_waiters().
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  bool wait_for_waiters(int n) {
    std::unique_lock<std::mutex> lock(m);
    // Gives up after 30 seconds, before the first held row would run into the gate's own 60 second
    // limit. The result is false if fewer than n rows arrived.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return waiting >= n; });
  }
};

// Handled rows with the thread that handled them, in order.
struct IngestRecorder {
  std::mutex m;
  std::vector<std::pair<std::string, std::thread::id>> handled;
  // Stores the id of the calling thread, so it must be called from the handler itself, on the
  // worker's thread.
  void add(const FileModel& f) {
    std::lock_guard<std::mutex> lock(m);
    handled.emplace_back(f.full_path(), std::this_thread::get_id());
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> out;
    for (auto& h : handled) out.push_back(h.first);
    return out;
  }
  // A path that was never handled gives the default id, which belongs to no running thread. Two
  // such paths would compare equal, so the tests check the number of handled rows first.
  std::thread::id thread_of(const std::string& path) {
    std::lock_guard<std::mutex> lock(m);
    for (auto& h : handled)
      if (h.first == path) return h.second;
    return {};
  }
};

// A row that passes the readiness checks of a batch; tests then spoil one property at a time. The
// checksum is built from the path, such as "sum-a/f0.mov", so two rows do not share one by
// accident and end up on the same worker. No file is written to disk.
FileModel ingest_ready_row(const std::string& directory_path, const std::string& filename, const std::string& type = "FILE") {
  FileModel f;
  f.directory_path = directory_path;
  f.filename = filename;
  f.file_type = type;
  f.growing = false;
  f.transferring = true;
  f.checksum = "sum-" + directory_path + "/" + filename;
  f.size = 10;
  return f;
}

// Tests the two halves of the ingest separately: the pool, which spreads rows over threads, and
// the pass, which picks rows from files.db and forms batches. The per-file handler is replaced, so
// the results depend on placement and order and not on the ingest of a file.
class IngestWorkerTest : public ScannerCloudTest {
 protected:
  agent::ScannerAgent& make_ingest_agent(json settings = json::object()) {
    agent::ScannerAgent& agent = make_scanner(std::move(settings));
    agent.API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    agent.API->sleeper = [](double) {};
    return agent;
  }

  // Hands the row back after saving, so a test can build, store and queue it in one expression.
  FileModel add(FileModel f) {
    db_files.atomic_save(f);
    return f;
  }

  // A handler that records each row, registers it as an asset in the fake
  // and clears its transferring flag, as the per-file ingest does.
  agent::NewFilesHandler recording_handler(agent::ScannerAgent& agent, IngestRecorder& recorder, IngestGate* gate = nullptr) {
    // The agent, the recorder and the gate are captured without ownership. Tests that use this
    // handler must join the worker threads before these go out of scope.
    return [&agent, &recorder, gate](std::vector<FileModel>& files) {
      // A worker passes on one row per call, even if many are waiting.
      EXPECT_EQ(files.size(), 1u);
      for (auto& f : files) {
        // Recorded ahead of the gate, so a row that is still held already shows up in names().
        recorder.add(f);
        if (gate) gate->pass();
        agent.API->create_asset(f.filename);
        f.transferring = false;
        // Saved only after the cloud call returned, so a row whose call fails is still
        // transferring for a later pass.
        db_files.atomic_save(f);
      }
    };
  }

  std::vector<std::vector<std::string>> all_batches(IngestWorker& worker, int64_t limit, bool ignore = false,
                                                    bool dirs = false) {
    // The batches are fetched one by one, and an empty optional marks the end, so this loop runs
    // the whole selection, including its side effects on the stored rows.
    auto batches = worker.get_transferring_files(limit, ignore, dirs);
    std::vector<std::vector<std::string>> out;
    while (auto batch = batches.next()) {
      out.emplace_back();
      for (auto& f : *batch) out.back().push_back(f.full_path());
    }
    return out;
  }

  // Each thread ends once nothing waits for it.
  static void join_all(FileIngestWorkersManager& pool) {
    for (auto& worker : pool.workers) ASSERT_TRUE(worker->join_thread(60)) << worker->name;
  }

  // Counts messages, for tests where a warning must appear an exact number of times.
  int64_t logged_count(const std::string& fragment) {
    int64_t n = 0;
    for (const auto& m : sink->messages())
      if (m.find(fragment) != std::string::npos) ++n;
    return n;
  }
};

// ---- affinity and the worker-full line ----------------------------------------------------------

TEST_F(IngestWorkerTest, OneFolderGoesToOneWorkerAndTheOverflowIsRefused) {
  agent::ScannerAgent& agent = make_ingest_agent();
  IngestRecorder recorder;
  IngestGate gate;
  std::vector<FileModel> batch;
  // The batch holds f00 to f44 in one folder and one row in another. f00 is queued alone first; of
  // the 44 that follow, f01 to f20 fill the 20 waiting places and f21 to f44, 24 rows, are
  // refused.
  for (int i = 0; i < 45; ++i) batch.push_back(add(ingest_ready_row("shoot", fmt::format("f{:02d}.mov", i))));
  batch.push_back(add(ingest_ready_row("other", "x.mov")));
  FileIngestWorkersManager pool(2);
  auto handler = recording_handler(agent, recorder, &gate);
  // The first row is taken by worker 0 before the rest arrives.
  ASSERT_TRUE(pool.queue_file_ingest(handler, {batch[0]}));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  ASSERT_TRUE(pool.queue_file_ingest(handler, std::vector<FileModel>(batch.begin() + 1, batch.end())));
  // Worker 0 holds one row, 20 wait behind it; the other folder went to worker 1.
  ASSERT_TRUE(gate.wait_for_waiters(2));
  EXPECT_EQ(pool.workers[0]->waiting_count(), 20u);
  EXPECT_EQ(logged_count("ingest_thread_0:Worker is full (24)"), 1);
  // Exactly one such line in total: worker 1 had room, and the refusals of worker 0 are summed up
  // in one message rather than logged per row.
  EXPECT_EQ(logged_count("Worker is full"), 1);
  gate.release();
  join_all(pool);
  auto handled = recorder.names();
  // One row in hand, 20 waiting and one from the other folder make 22.
  ASSERT_EQ(handled.size(), 22u);
  EXPECT_EQ(recorder.thread_of("other/x.mov") != recorder.thread_of("shoot/f00.mov"), true);
  // f00 to f20 all ran on the thread that took f00, so files of a folder are not handled side by
  // side.
  for (int i = 0; i < 21; ++i)
    EXPECT_EQ(recorder.thread_of(fmt::format("shoot/f{:02d}.mov", i)), recorder.thread_of("shoot/f00.mov"));
  EXPECT_EQ(fake_->requests("/API/assets/v1/assets/$").size(), 22u);
  // The refused rows are still transferring for a later pass.
  EXPECT_TRUE(file_row("shoot", "f44.mov")->transferring);
  EXPECT_FALSE(file_row("shoot", "f00.mov")->transferring);
}

TEST_F(IngestWorkerTest, VersionsShareAWorkerLowestFirstAndSameChecksumJoins) {
  agent::ScannerAgent& agent = make_ingest_agent({{"asset_versions_suffix", "_v#"}});
  IngestRecorder recorder;
  IngestGate gate;
  // The two versions lie in different folders, so only their common root "clip" can bring them to
  // the same worker.
  auto v2 = ingest_ready_row("b", "clip_v2.mov");
  auto v1 = ingest_ready_row("a", "clip_v1.mov");
  auto copy = ingest_ready_row("c", "copy.mov");
  // This row shares neither folder nor version root with v1; the equal checksum is its only link.
  copy.checksum = v1.checksum;
  auto lone = ingest_ready_row("d", "lone.mov");
  auto folder = ingest_ready_row("", "a", "DIRECTORY");
  std::vector<FileModel> batch;
  // Version 2 comes before version 1 in the batch on purpose: the order checked at the end must
  // then come from the pool and not from the input.
  for (FileModel f : {v2, v1, copy, lone, folder}) {
    // These rows go straight to the pool and skip get_transferring_files(), which otherwise stores
    // the version fields, so they are filled here before saving.
    agent::fill_file_version(f, agent.asset_versions_suffix);
    batch.push_back(add(f));
  }
  FileIngestWorkersManager pool(3);
  auto handler = recording_handler(agent, recorder, &gate);
  pool.queue_file_ingest(handler, batch);
  // The gate stays shut while the batch is being placed, so no worker can finish its rows and
  // become free halfway through.
  gate.release();
  join_all(pool);
  auto handled = recorder.names();
  ASSERT_EQ(handled.size(), 5u);
  const auto t = recorder.thread_of("a/clip_v1.mov");
  EXPECT_EQ(recorder.thread_of("b/clip_v2.mov"), t);
  EXPECT_EQ(recorder.thread_of("c/copy.mov"), t);
  EXPECT_NE(recorder.thread_of("d/lone.mov"), t);
  auto pos = [&](const std::string& p) { return std::find(handled.begin(), handled.end(), p) - handled.begin(); };
  // Both rows ran on one thread, so their positions in the list give the order in which the worker
  // took them.
  EXPECT_LT(pos("a/clip_v1.mov"), pos("b/clip_v2.mov"));
}

TEST_F(IngestWorkerTest, TheSameFolderTwiceIsRefusedWithAWarning) {
  agent::ScannerAgent& agent = make_ingest_agent();
  IngestRecorder recorder;
  IngestGate gate;
  auto folder = add(ingest_ready_row("", "shoot", "DIRECTORY"));
  FileIngestWorkersManager pool(2);
  auto handler = recording_handler(agent, recorder, &gate);
  // The same row is passed twice in one call. The first is accepted and the second is refused with
  // the warning, so the folder is handled once.
  pool.queue_file_ingest(handler, {folder, folder});
  gate.release();
  join_all(pool);
  EXPECT_EQ(recorder.names().size(), 1u);
  EXPECT_EQ(logged_count(":shoot:Same file/folder match found"), 1);
}

TEST_F(IngestWorkerTest, QueueingGivesUpWhenNoWorkerComesFree) {
  agent::ScannerAgent& agent = make_ingest_agent();
  IngestRecorder recorder;
  IngestGate gate;
  FileIngestWorkersManager pool(1);
  int waits = 0;
  // Replaces the real wait with a counter, so the test takes no time and can tell how often the
  // pool was ready to wait.
  pool.wait_for_free_worker = [&] { ++waits; };
  pool.max_free_worker_waits = 3;
  auto handler = recording_handler(agent, recorder, &gate);
  ASSERT_TRUE(pool.queue_file_ingest(handler, {add(ingest_ready_row("a", "busy.mov"))}));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  // Another folder cannot join the busy worker and no other worker exists.
  EXPECT_FALSE(pool.queue_file_ingest(handler, {add(ingest_ready_row("b", "later.mov"))}));
  // The pool waits exactly as often as max_free_worker_waits allows, 3 times, and then returns
  // false.
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(logged_count("Waiting for an available worker"), 3);
  // The refused row was not parked behind the busy worker.
  EXPECT_EQ(pool.workers[0]->waiting_count(), 0u);
  gate.release();
  join_all(pool);
  EXPECT_EQ(recorder.names(), std::vector<std::string>{"a/busy.mov"});
  // Its flag is untouched, so the row is still there for a later pass to pick up.
  EXPECT_TRUE(file_row("b", "later.mov")->transferring);
}

// ---- batches ----------------------------------------------------------------------------------

TEST_F(IngestWorkerTest, BatchesTakeOnlyReadyRowsInPriorityOrder) {
  agent::ScannerAgent& agent = make_ingest_agent();
  // Two scan directories are known but only "on" is mounted. The row added under "off" is ready in
  // all other ways and still must not appear.
  agent.all_scan_directories = {mnt() + "/on", mnt() + "/off"};
  agent.mounted_scan_directories = {mnt() + "/on"};
  struct Case {
    const char* name;
    // Applied to a ready row, so a refusal can be traced to what the case changed.
    std::function<void(FileModel&)> change;
    bool batched;
  };
  const std::vector<Case> cases = {
      {"plain.mov", [](FileModel&) {}, true},
      {"idle.mov", [](FileModel& f) { f.transferring = false; }, false},
      {"scanning.mov", [](FileModel& f) { f.folder_scan_in_progress = true; }, false},
      {"revoked.mov", [](FileModel& f) { f.ingest_revoked = true; f.asset_id = Uuid::generate_random(); }, false},
      {"uploader.mov", [](FileModel& f) { f.transferring_agent_name = "file_set_uploader"; }, false},
      {"scanner.mov", [](FileModel& f) { f.transferring_agent_name = "scanner"; }, true},
      {"nosum.mov", [](FileModel& f) { f.checksum.reset(); }, false},
      {"emptysum.mov", [](FileModel& f) { f.checksum = ""; }, false},
      {"urgent.mov", [](FileModel& f) { f.ingest_priority = 9; }, true},
  };
  for (const auto& c : cases) {
    FileModel f = ingest_ready_row("on", c.name);
    c.change(f);
    add(f);
  }
  add(ingest_ready_row("off", "unmounted.mov"));
  FileModel folder = ingest_ready_row("on", "sub", "DIRECTORY");
  // A folder needs no checksum to be ready, while nosum.mov and emptysum.mov are left out for
  // lacking one.
  folder.checksum.reset();
  add(folder);

  IngestWorker worker(agent);
  auto batches = all_batches(worker, 100);
  ASSERT_EQ(batches.size(), 1u);
  // Priority comes first, so urgent.mov with 9 leads. Among equal priorities the folder precedes
  // the files, although it was saved last.
  EXPECT_EQ(batches[0], (std::vector<std::string>{"on/urgent.mov", "on/sub", "on/plain.mov", "on/scanner.mov"}));
  for (const auto& c : cases) {
    auto stored = file_row("on", c.name);
    ASSERT_TRUE(stored);
    // Taking a row into a batch also stores its name root, for example "plain" for plain.mov.
    if (c.batched) EXPECT_EQ(stored->name_root, std::string(c.name).substr(0, std::string(c.name).find('.')));
  }

  // Without checksum calculation a file without checksum is ready too.
  worker.enable_checksum_calculation = false;
  auto without = all_batches(worker, 100);
  ASSERT_EQ(without.size(), 1u);
  // The same row was refused above; only the switch on the worker changed.
  EXPECT_NE(std::find(without[0].begin(), without[0].end(), "on/nosum.mov"), without[0].end());
}

TEST_F(IngestWorkerTest, BatchesSplitAtTheLimitAndHoldLaterVersions) {
  agent::ScannerAgent& agent = make_ingest_agent({{"asset_versions_suffix", "_v#"}});
  for (int i = 0; i < 5; ++i) add(ingest_ready_row("a", fmt::format("f{}.mov", i)));
  add(ingest_ready_row("a", "clip_v3.mov"));
  IngestWorker worker(agent);
  std::vector<std::string> asked;
  // Stands in for the question whether an earlier version is still being ingested. Answering true
  // holds the row back.
  worker.wait_for_previous_version_ingest = [&](const FileModel& f) {
    asked.push_back(f.filename);
    return true;
  };
  auto batches = all_batches(worker, 2);
  // The held version takes no place in a batch: five files at a limit of 2 give batches of 2, 2
  // and 1.
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a/f0.mov", "a/f1.mov"}, {"a/f2.mov", "a/f3.mov"},
                                                            {"a/f4.mov"}}));
  // Asked in the first sweep and again in the sweep from the start.
  EXPECT_EQ(asked, (std::vector<std::string>{"clip_v3.mov", "clip_v3.mov"}));
  auto stored = file_row("a", "clip_v3.mov");
  EXPECT_EQ(stored->name_root, "clip");
  EXPECT_EQ(stored->file_extension, "mov");
  // The version fields are stored even though the row was held back: clip_v3.mov gives root
  // "clip", extension "mov" and version 3.
  EXPECT_EQ(stored->version_number, 3);
  EXPECT_TRUE(logged("a/clip_v3.mov:waiting for previous version ingest"));

  worker.wait_for_previous_version_ingest = [](const FileModel&) { return false; };
  auto released = all_batches(worker, 100);
  ASSERT_EQ(released.size(), 1u);
  // Once nothing holds it, the version is batched with the others and comes last.
  EXPECT_EQ(released[0].back(), "a/clip_v3.mov");
}

TEST_F(IngestWorkerTest, AChangedIgnorePatternDropsMatchingRows) {
  agent::ScannerAgent& agent = make_ingest_agent({{"scan_ignore", json::array({"*.tmp"})}});
  add(ingest_ready_row("a", "keep.mov"));
  add(ingest_ready_row("a", "junk.tmp"));
  IngestWorker worker(agent);
  // The third argument turns on the ignore check for files; the last one leaves it off for
  // folders.
  auto batches = all_batches(worker, 100, true, false);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], std::vector<std::string>{"a/keep.mov"});
  // The matching row is deleted from files.db and not merely skipped, so later passes do not meet
  // it again.
  EXPECT_FALSE(file_row("a", "junk.tmp"));
  EXPECT_TRUE(logged("File matched ignore scan pattern"));
}

// ---- revoked rows -----------------------------------------------------------------------------

TEST_F(IngestWorkerTest, RevokedRowsGoToTheQueueOrAreDeleted) {
  agent::ScannerAgent& agent = make_ingest_agent();
  auto known = ingest_ready_row("a", "known.mov");
  known.ingest_revoked = true;
  // The asset id decides the outcome. A revoked row with one keeps its row and goes to the
  // missing-file queue, while a row without one is unknown to the cloud and is deleted.
  known.asset_id = Uuid::generate_random();
  add(known);
  auto unknown = ingest_ready_row("a", "unknown.mov");
  unknown.ingest_revoked = true;
  add(unknown);
  auto nosum = ingest_ready_row("a", "nosum.mov");
  nosum.ingest_revoked = true;
  nosum.checksum.reset();
  add(nosum);
  IngestWorker worker(agent);
  worker.handle_revoked_files(1, 500);
  EXPECT_EQ(queue(), std::set<std::string>{"a:known.mov:FILE"});
  EXPECT_TRUE(file_row("a", "known.mov"));
  EXPECT_FALSE(file_row("a", "unknown.mov"));
  EXPECT_FALSE(file_row("a", "nosum.mov"));
  auto cached = db_files_cache.select<MissingFileCacheModel>("ORDER BY \"id\"");
  // Only the deleted row with a checksum is remembered in the cache; nosum.mov is deleted without
  // an entry.
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].filename, "unknown.mov");
  EXPECT_TRUE(logged("a/known.mov:revoked from ingest"));
}

// ---- failures ---------------------------------------------------------------------------------

TEST_F(IngestWorkerTest, AHandlerThatRaisesEndsTheThreadAndTheRestWaitsForTheNextStart) {
  agent::ScannerAgent& agent = make_ingest_agent();
  IngestRecorder recorder;
  bool raised = false;
  auto inner = recording_handler(agent, recorder);
  agent::NewFilesHandler handler = [&](std::vector<FileModel>& files) {
    // A plain bool is enough: one worker runs the handler, and the test joins its thread before
    // starting it again.
    if (!raised) {
      raised = true;
      throw std::runtime_error("broken row");
    }
    inner(files);
  };
  auto worker = std::make_shared<FileIngestWorker>(0);
  auto semaphore = std::make_shared<agent::IngestSemaphore>(1);
  // All three rows are queued before the thread starts, so the number left after the failure is
  // exact.
  for (const char* name : {"1.mov", "2.mov", "3.mov"}) ASSERT_TRUE(worker->enqueue(add(ingest_ready_row("a", name))));
  worker->start(handler, semaphore);
  ASSERT_TRUE(worker->join_thread(60));
  // The row that raised is already off the queue, so 2 of 3 remain.
  EXPECT_EQ(worker->waiting_count(), 2u);
  EXPECT_TRUE(logged("new files handler raised unhandled exception!"));
  EXPECT_TRUE(logged("broken row"));
  worker->start(handler, semaphore);
  ASSERT_TRUE(worker->join_thread(60));
  // The second start continues with the remaining rows and does not repeat 1.mov.
  EXPECT_EQ(recorder.names(), (std::vector<std::string>{"a/2.mov", "a/3.mov"}));
  EXPECT_EQ(fake_->requests("/API/assets/v1/assets/$").size(), 2u);
}

TEST_F(IngestWorkerTest, AStuckWorkerMarksItsRowFaultyAndRaises) {
  // Called for the databases it binds; the handler below does not use the agent.
  make_ingest_agent();
  IngestRecorder recorder;
  auto gate = std::make_shared<IngestGate>();
  FileIngestWorkersManager pool(1);
  // The gate outlives the test's scope: the thread holds it.
  agent::NewFilesHandler handler = [gate, &recorder](std::vector<FileModel>& files) {
    recorder.add(files[0]);
    gate->pass();
  };
  pool.queue_file_ingest(handler, {add(ingest_ready_row("a", "slow.mov"))});
  ASSERT_TRUE(gate->wait_for_waiters(1));
  utils::FileProgressRecorder journal("scanner");
  // The row is held at the gate, so 0.1 seconds run out with the thread still busy. The row is
  // marked faulty before the exception reaches the caller, as the checks below rely on.
  EXPECT_THROW(pool.shutdown(0.1, &journal), agent::FileIngestTimeout);
  EXPECT_TRUE(logged("ingest_thread_0:Thread is stuck"));
  EXPECT_TRUE(logged("a/slow.mov:Ingest raised timeout. File marked as faulty"));
  auto faulty = db.select<FaultyFileModel>("ORDER BY \"id\"");
  ASSERT_EQ(faulty.size(), 1u);
  EXPECT_EQ(faulty[0].filename, "slow.mov");
  gate->release();
  // The thread uses the recorder by reference, so it has to end before the test returns.
  ASSERT_TRUE(pool.workers[0]->join_thread(60));
}

// The stuck worker in a real ingest process: its cloud call is held by the
// fake; the process records the row faulty and ends by itself.
const bool ingest_stuck_entry_registered = utils::register_agent_entry("ingest_test.stuck_worker", [](utils::AgentContext&
                                                                                                   context) {
  // The child process shares no memory with the test. The folder and the fake's address arrive as
  // arguments, and the agent is built again from them with the same settings that make() uses.
  const json& args = context.args;
  const std::string dir = args.at("dir");
  json settings = {{"upload_files", false},          {"mount_point", dir + "/mnt"},
                   {"local_keyframe_creation", false}, {"local_proxy_creation", false},
                   {"growing_files_threshold", 5}};
  json data = {{"storage",
                {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"}, {"scanner_status", "ACTIVE"},
                 {"settings", settings}}},
               {"transcoders", json::array()},
               {"system_domain_id", "domain-1"}};
  json overrides = {{"tarnel_url", args.at("url")}, {"app_id", "app-1"}, {"auth_token", "token-1"},
                    {"storage_id", HELPER_STORAGE_ID}, {"data_location", dir + "/data"}};
  agent::AgentOptions o;
  o.tarnel_data = data;
  o.cloud = std::make_shared<NoCloud>();
  o.signal_handler = context.signal_handler;
  // The callback adjusts the worker inside the child, since a hook set in the test's process would
  // not reach it.
  agent::run_ingest_worker_process(Config(dir + "/none.ini", overrides), std::move(o), context.signal_handler,
                                   [url = args.at("url").get<std::string>()](IngestWorker& worker) {
                                     worker.agent.API = std::make_shared<TarnelAPI>("app-1", url, "token-1");
                                     // Far below the 120 seconds for which the fake holds the
                                     // call, so the timeout is what ends the wait.
                                     worker.file_ingest_timeout = 2;
                                     worker.min_pass_seconds = 0;
                                     worker.new_files_handler = [&worker](std::vector<FileModel>& files) {
                                       // This call is the one the fake holds; the worker thread is
                                       // stuck inside it.
                                       worker.agent.API->create_asset(files[0].filename);
                                     };
                                   });
});

TEST_F(IngestWorkerTest, AStuckWorkerEndsTheIngestProcess) {
  make_ingest_agent();
  // The file is on disk: a scan folder whose rows have no files looks
  // unmounted and keeps the agent idle.
  write("a/held.mov");
  add(ingest_ready_row("a", "held.mov"));
  // Closes the test's connections before the child opens the same database files. The reads after
  // the child has ended open them again.
  for (auto& record : tsg::databases) record.db().close();
  fake_->add_fault({{"method", "POST"}, {"path", "/API/assets/v1/assets/$"}, {"hold", 120}});
  auto process = utils::CustomProcess::create("ingest_test.stuck_worker",
                                              {{"args", {{"dir", dir.string()}, {"url", fake_->url}}}}, "ingest_stuck");
  process->start();
  bool ended = process->join(120);
  // A child that did not end is stopped before the assertion fails, so that no process is left
  // behind.
  if (!ended) process->stop(5, 5);
  ASSERT_TRUE(ended) << "the ingest process did not end";
  // The stuck worker must end the process with an error code and not as a normal finish.
  EXPECT_EQ(process->exitcode(), 1);
  auto faulty = db.select<FaultyFileModel>("ORDER BY \"id\"");
  ASSERT_EQ(faulty.size(), 1u);
  EXPECT_EQ(faulty[0].filename, "held.mov");
  // The row is recorded as faulty but its ingest was not completed, so the flag stays set.
  EXPECT_TRUE(file_row("a", "held.mov")->transferring);
  // The held call reached the fake and was never acted on.
  json calls;
  // The request list may lag behind the end of the child, so it is polled up to 100 times at 100
  // ms, about 10 seconds in total.
  for (int i = 0; i < 100 && calls.empty(); ++i) {
    calls = fake_->requests("/API/assets/v1/assets/$");
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Exactly one request: the child did not send the create call again before it ended.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].value("held", false));
  EXPECT_TRUE(fake_->state().value("assets", json::array()).empty()) << "a held call must not be acted on";
}

}  // namespace
}  // namespace tsg::testing
