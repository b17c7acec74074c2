// The edge transcode worker's agent and the queue side of its transcoder,
// against the cloud fake, on a real main.db and cache.db in the edge data
// folder.
#include "agents/helpers_fixture.h"

#include "agents/transcode/cloud_agent.h"
#include "core/constants.h"
#include "db/shared_cache.h"
#include "platform/process_child.h"
#include "platform/http.h"
#include "platform/process_pipe.h"
#include "transcoding/queue.h"
#include "transcoding/transcode_cloud.h"

#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;
namespace c = tsg::constants;

// Follows edge transcode jobs from the cloud to the local queue and back. The agent resolves its
// worker transcoder, keeps a worker record per storage and sends heartbeats; its transcoder takes
// waiting jobs into TranscodingJobModel rows, starts them and reports the result. State lives in
// three places that must stay in step: the records of the fake cloud, the rows in main.db and the
// cached records that a later start reuses. An edge job is acknowledged only once it is settled,
// so many checks compare the row, the cloud job's status and that flag together.
const std::string EDGE_TRANSCODER = "edededed-0000-4000-8000-000000000001";
const std::string OTHER_TRANSCODER = "edededed-0000-4000-8000-000000000002";
const std::string EDIT_PROXY_TRANSCODER = "edededed-0000-4000-8000-000000000003";
const std::string STORAGE_A = "5a5a5a5a-0000-4000-8000-00000000000a";
const std::string STORAGE_B = "5a5a5a5a-0000-4000-8000-00000000000b";

class TranscodeCloudAgentTest : public AgentCloudTest {
 protected:
  void TearDown() override {
    // The agent goes first, while the fake, the folder and the databases set up by the base class
    // still exist.
    cagent_.reset();
    AgentCloudTest::TearDown();
  }
  // The worker transcoder linked to both storages; storage B also has an
  // edit-proxy transcoder.
  void seed_worker_transcoder() {
    fake_->seed({{"storages", json::array({{{"id", STORAGE_A}, {"name", "Storage A"}},
                                           {{"id", STORAGE_B}, {"name", "Storage B"}}})},
                 {"transcoders", json::array({{{"id", EDGE_TRANSCODER},
                                               {"name", "Edge transcoder #test"},
                                               {"type", "TARNEL_EDGE_TRANSCODER"},
                                               {"settings", {{"max_transcoding_jobs", 4}, {"local", false}}}},
                                              {{"id", EDIT_PROXY_TRANSCODER}, {"type", "EDIT_PROXY"},
                                               {"settings", json::object()}}})},
                 {"storage_transcoders", {{STORAGE_A, json::array({EDGE_TRANSCODER})},
                                          {STORAGE_B, json::array({EDGE_TRANSCODER, EDIT_PROXY_TRANSCODER})}}}});
  }
  Config edge_config(std::optional<std::string> transcoder_id = EDGE_TRANSCODER) {
    json overrides = {{"tarnel_url", fake_->url},
                      {"app_id", "app-1"},
                      {"auth_token", "token-1"},
                      {"transcode_worker", true},
                      {"data_location", (dir / "data").string()}};
    // Without an id the setting is left out entirely, and the agent has to use its cached record
    // or, during initialisation, create a transcoder.
    if (transcoder_id) overrides["transcoder_id"] = *transcoder_id;
    // The edge transcoder has no storage id: its settings come from a file.
    const auto ini = dir / "edge.ini";
    // The file is written once and then kept, so extra_ini has to be set before the first agent of
    // a test is made; later changes to it have no effect.
    if (!std::filesystem::exists(ini)) {
      std::ofstream out(ini);
      out << "[main]\n" << extra_ini;
    }
    return Config(ini.string(), overrides, /*is_edge_transcoder_binary=*/true);
  }
  transcoding::TranscodeCloudAgent& make_cloud_agent(bool initialize = true,
                                                    std::optional<std::string> transcoder_id = EDGE_TRANSCODER,
                                                    utils::PipeConnection* pipe = nullptr) {
    agent::AgentOptions o;
    o.initialize = initialize;
    o.tarnel_data = json{{"system_domain_id", "domain-1"}};
    o.pipe_conn = pipe;
    // Destroys the old agent before the new one is built. The assignment alone would construct the
    // new one first and have both alive at once. References returned by earlier calls are invalid
    // from here on.
    cagent_.reset();
    cagent_ = std::make_unique<transcoding::TranscodeCloudAgent>(edge_config(transcoder_id), std::move(o));
    // These hooks are set after construction, so whatever the constructor does still uses the
    // defaults. From here on time moves only when a test changes now, and the free space reads as
    // 1 TiB.
    cagent_->API->sleeper = [](double) {};
    cagent_->clock = [this] { return now; };
    cagent_->free_space_reader = [] { return 1ULL << 40; };
    return *cagent_;
  }
  json table(const std::string& name) {
    json all = fake_->state()[name];
    json out = json::array();
    // The fake keeps some tables as objects keyed by id and others as arrays. Both come out as an
    // array, and an unknown table as an empty one.
    if (all.is_object())
      for (auto& [k, v] : all.items()) out.push_back(v);
    if (all.is_array()) out = all;
    return out;
  }
  json record(const std::string& name, const std::string& id) {
    for (auto& r : table(name))
      if (r.value("id", "") == id) return r;
    // A miss gives JSON null, on which value() throws. Callers that may meet a missing record test
    // is_object() first, as acknowledged() does.
    return nullptr;
  }
  std::string seed_cloud_job(const std::string& status) {
    std::string id = Uuid::generate_random().str();
    fake_->seed({{"jobs", json::array({{{"id", id}, {"status", status}, {"type", "TRANSCODE"}}})}});
    return id;
  }
  // A waiting edge job of `storage` whose file exists in the fake.
  std::string seed_edge_job(const std::string& storage, const std::string& name, const std::string& status = "READY",
                            const json& extra = json::object(), bool with_format = true) {
    const std::string job = seed_cloud_job(status);
    const std::string asset = Uuid::generate_random().str();
    const std::string file = Uuid::generate_random().str();
    // Remembers only the newest seeded job. put_original() and original_url() refer to it, so they
    // have to be called before the next job is seeded.
    last_asset = asset;
    last_file = file;
    fake_->seed({{"assets", json::array({{{"id", asset}, {"title", name}}})},
                 {"files", json::array({{{"id", file},
                                         {"asset_id", asset},
                                         {"storage_id", storage},
                                         {"version_id", Uuid::generate_time().str()},
                                         {"name", name}}})},
                 {"edge_transcode_jobs",
                  json::array({{{"id", job},
                                {"job_id", job},
                                {"storage_id", storage},
                                {"input", input_of(asset, file, storage, name, with_format)}}})}});
    // The extra fields go in as a second record with the same id. This relies on the fake merging
    // records of one id, as the input seeded above must survive.
    if (!extra.empty()) {
      json entry = extra;
      entry["id"] = job;
      fake_->seed({{"edge_transcode_jobs", json::array({entry})}});
    }
    return job;
  }
  static json input_of(const std::string& asset, const std::string& file, const std::string& storage,
                       const std::string& name, bool with_format) {
    json input = {{"asset_id", asset}, {"file_id", file}, {"storage_id", storage}, {"original_name", name}};
    // Format and file set ids are optional in the input, and the routing test leaves them out.
    if (with_format) {
      input["format_id"] = Uuid::generate_random().str();
      input["file_set_id"] = Uuid::generate_random().str();
    }
    return input;
  }
  // Stores `data` as the original of the last seeded file (the fake's own
  // object store serves it, with ranges).
  void put_original(const std::string& data) {
    utils::HttpRequest put;
    put.method = "PUT";
    put.url = fake_->url + "/objects/files/" + last_file;
    put.body = data;
    // A fatal assertion leaves only this function, not the calling test, and it is allowed here
    // because the function returns nothing.
    ASSERT_EQ(utils::perform(put).status, 200);
  }
  std::string original_url() const { return fake_->url + "/objects/files/" + last_file; }
  // The one queued row of `job_id`.
  TranscodingJobModel row_of(const std::string& job_id) {
    for (auto& r : rows())
      if (r.tarnel_job_id && r.tarnel_job_id->str() == job_id) return r;
    // ASSERT macros cannot be used in a function that returns a value, so the miss is recorded as
    // a failure and an empty row is handed back.
    ADD_FAILURE() << "no row of " << job_id;
    return {};
  }
  json steps_of(const std::string& job_id) { return record("jobs", job_id).value("steps", json::array()); }
  std::vector<TranscodingJobModel> rows() { return db.select<TranscodingJobModel>("ORDER BY \"id\""); }
  // Plants a row in the STARTED state, as it would be found after a process ended in the middle of
  // a transcode. The transcoder id and retry count are the two values on which the recovery
  // decides.
  TranscodingJobModel add_started(const std::string& transcoder, int64_t retry_count, const std::string& job_id) {
    TranscodingJobModel j;
    j.storage_id = Uuid(STORAGE_A);
    j.file_id = Uuid::generate_random();
    j.asset_id = Uuid::generate_random();
    j.transcoder_id = Uuid(transcoder);
    j.tarnel_job_id = Uuid(job_id);
    j.filename = "clip.mov";
    j.job_status = c::TRANSCODING_STATUS_STARTED;
    j.retry_count = retry_count;
    db.atomic_save(j);
    return j;
  }
  bool acknowledged(const std::string& job_id) {
    json r = record("edge_transcode_jobs", job_id);
    return r.is_object() && r.value("acknowledged", false);
  }
  // Counts heartbeats since the last clear_requests(). With two attached storages one round adds
  // 2.
  int worker_patches() {
    int n = 0;
    for (auto& r : fake_->requests("edge_transcode/workers/"))
      if (r.value("method", "") == "PATCH") ++n;
    return n;
  }
  // The agent's time in seconds, read through the clock hook.
  double now = 1000;
  std::string last_asset, last_file;
  std::string extra_ini;  // more lines of the configuration file
  std::unique_ptr<transcoding::TranscodeCloudAgent> cagent_;
};

TEST_F(TranscodeCloudAgentTest, ConstructionKeepsOneActiveWorkerRecordPerAttachedStorage) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  // The databases are in the edge data folder, under the app id.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "app-1" / "main.db"));
  EXPECT_EQ(a.worker_transcoder_id(), EDGE_TRANSCODER);
  EXPECT_EQ(a.max_allowed_jobs, 4);  // the worker transcoder's setting wins
  ASSERT_EQ(a.worker_storage_ids, (std::vector<std::string>{STORAGE_A, STORAGE_B}));
  for (const auto& storage : {STORAGE_A, STORAGE_B}) {
    const json& worker = a.transcode_workers[storage];
    json cloud = record("edge_transcode_workers", worker.value("id", ""));
    ASSERT_TRUE(cloud.is_object()) << storage;
    EXPECT_EQ(cloud["status"], "ACTIVE");
    EXPECT_EQ(cloud["storage_id"], storage);
    // The key is the prefix followed by the storage id, so every storage has its own cached worker
    // record and a later start can find it without asking for a new one.
    auto cached = utils::get_cache_value(std::string(transcoding::EDGE_TRANSCODE_WORKER_CACHE_PREFIX) + storage);
    ASSERT_TRUE(cached);
    EXPECT_EQ(json::parse(*cached)["id"], worker["id"]);
  }
  // Only storage B was linked to an edit-proxy transcoder, so only its worker record may carry
  // one.
  EXPECT_FALSE(a.transcode_workers[STORAGE_A].contains("edit_proxy_transcoder"));
  EXPECT_EQ(a.transcode_workers[STORAGE_B]["edit_proxy_transcoder"]["id"], EDIT_PROXY_TRANSCODER);
  EXPECT_TRUE(utils::get_cache_value(transcoding::WORKER_TRANSCODER_CACHE_KEY));

  // A second start reuses the cached records instead of making new ones.
  const size_t workers = table("edge_transcode_workers").size();
  make_cloud_agent(false);
  EXPECT_EQ(table("edge_transcode_workers").size(), workers);
}

TEST_F(TranscodeCloudAgentTest, WorkerTranscoderIsCreatedOnlyDuringInitialisation) {
  fake_->seed({{"storages", json::array({{{"id", STORAGE_A}, {"name", "Storage A"}}})}});
  auto& a = make_cloud_agent(true, std::nullopt);
  // A copy of the cloud record, which stays usable when make_cloud_agent() below destroys the
  // agent that a refers to.
  json created = record("transcoders", a.worker_transcoder_id());
  ASSERT_TRUE(created.is_object());
  EXPECT_EQ(created["type"], "TARNEL_EDGE_TRANSCODER");
  EXPECT_EQ(created["name"].get<std::string>().rfind("Edge transcoder #", 0), 0u);
  EXPECT_EQ(created["settings"]["local"], false);
  EXPECT_EQ(created["settings"]["max_transcoding_jobs"], 5);
  // The cached record is used by the worker process.
  EXPECT_EQ(make_cloud_agent(false, std::nullopt).worker_transcoder_id(), created["id"]);

  struct Case {
    std::string name;
    bool initialize;
    std::optional<std::string> transcoder_id;
    bool clear_cache;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no record outside initialisation", false, std::nullopt, true, "Failed to init worker transcoder!"},
      {"unknown configured id", true, OTHER_TRANSCODER, true,
       "The provided transcoder<" + OTHER_TRANSCODER + "> does not exist!"},
      {"cached record gone", false, std::nullopt, false, "--clear-transcoder-data"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    cagent_.reset();
    if (cs.clear_cache) {
      utils::delete_cache_value(transcoding::WORKER_TRANSCODER_CACHE_KEY);
    } else {
      // Caches an id that the fake does not know, as if the transcoder had been deleted in the
      // cloud after an earlier start. The log must then point to the option that clears the cached
      // data.
      utils::add_cache_value(transcoding::WORKER_TRANSCODER_CACHE_KEY, json{{"id", OTHER_TRANSCODER}}.dump());
    }
    sink->clear();
    // The constructor throws instead of ending the test process. No agent is stored in that case,
    // so the next case starts without one.
    EXPECT_THROW(make_cloud_agent(cs.initialize, cs.transcoder_id), utils::ProcessExit);
    EXPECT_TRUE(sink->contains(cs.message));
  }
}

TEST_F(TranscodeCloudAgentTest, JobsAreTakenRoundRobinOneStorageAtATime) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  // Maps job ids back to storages, so that the order of the queue can be read as an order of
  // storages.
  std::map<std::string, std::string> storage_of;
  for (int i = 0; i < 3; ++i) {
    storage_of[seed_edge_job(STORAGE_A, "a" + std::to_string(i) + ".mov")] = STORAGE_A;
    storage_of[seed_edge_job(STORAGE_B, "b" + std::to_string(i) + ".mov")] = STORAGE_B;
  }
  auto* t = a.cloud_transcoder();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->max_allowed_jobs, 4);
  EXPECT_EQ(t->request_transcode_jobs(*a.API, a.worker_storage_ids), 0);
  auto queued = rows();
  ASSERT_EQ(queued.size(), 4u);
  std::vector<std::string> order;
  for (auto& r : queued) order.push_back(storage_of[r.tarnel_job_id->str()]);
  // Six jobs wait and the limit is 4, so the turns go A, B, A, B and the third job of each storage
  // stays in the cloud. Draining storage A first would give A, A, A, B.
  EXPECT_EQ(order, (std::vector<std::string>{STORAGE_A, STORAGE_B, STORAGE_A, STORAGE_B}));
  const auto& r = queued[0];
  EXPECT_EQ(r.job_status, c::TRANSCODING_STATUS_QUEUED);
  EXPECT_EQ(r.transcoder_id, Uuid(EDGE_TRANSCODER));
  EXPECT_EQ(r.requested_from_tarnel, std::optional<bool>(true));
  EXPECT_TRUE(r.version_id.has_value());
  EXPECT_EQ(r.filename, "a0.mov");
  ASSERT_TRUE(r.spec);
  EXPECT_EQ(json::parse(*r.spec)["job_id"], r.tarnel_job_id->str());
  // Nothing is acknowledged before the job ends.
  for (auto& row : queued) EXPECT_FALSE(acknowledged(row.tarnel_job_id->str()));
}

TEST_F(TranscodeCloudAgentTest, SettledOrUnreadableJobsAreNotQueued) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  auto* t = a.cloud_transcoder();
  ASSERT_NE(t, nullptr);

  // An aborted cloud job: not queued, not acknowledged.
  const std::string aborted = seed_edge_job(STORAGE_A, "aborted.mov", "ABORTED");
  // Only storage A is asked. The queue has to stay empty, and the missing acknowledgement shows
  // that an aborted job is passed over rather than settled by the worker.
  t->request_transcode_jobs(*a.API, {STORAGE_A});
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(acknowledged(aborted));

  // The file lookup answers 404: acknowledged and SKIPPED.
  const std::string missing = seed_edge_job(STORAGE_A, "missing.mov");
  fake_->add_fault({{"method", "GET"}, {"path", "files/v1/assets/.*/files/"}, {"status", 404}, {"times", 1}});
  t->request_transcode_jobs(*a.API, {STORAGE_A});
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(acknowledged(missing));
  json skipped = record("jobs", missing);
  EXPECT_EQ(skipped["status"], "SKIPPED");
  // The title is the file name without its extension: missing.mov becomes missing.
  EXPECT_EQ(skipped["title"], "missing");
  EXPECT_EQ(skipped["object_type"], "assets");

  // A 500: FAILED, acknowledged and raised.
  const std::string broken = seed_edge_job(STORAGE_A, "broken.mov");
  // The 404 above is final after one answer. This fault is set for 20 answers, so that repeated
  // attempts of the client do not get past it.
  fake_->add_fault({{"method", "GET"}, {"path", "files/v1/assets/.*/files/"}, {"status", 500}, {"times", 20}});
  // The exception reaches the caller, yet the checks below find the job FAILED and acknowledged.
  // The report to the cloud therefore has to happen before the error is passed on.
  EXPECT_THROW(t->request_transcode_jobs(*a.API, {STORAGE_A}), APIException);
  fake_->clear_faults();
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(acknowledged(broken));
  EXPECT_EQ(record("jobs", broken)["status"], "FAILED");
}

TEST_F(TranscodeCloudAgentTest, RestartRecoveryRequeuesTwiceThenFailsAndAcknowledges) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  struct Case {
    std::string name;
    std::string transcoder;
    int64_t retry_count;
    bool kept;
    std::string cloud_status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"first restart", EDGE_TRANSCODER, 0, true, "STARTED", ""},
      {"second restart", EDGE_TRANSCODER, 1, true, "STARTED", ""},
      {"third start", EDGE_TRANSCODER, 2, false, "FAILED", "Reached max retries: 2"},
      {"another transcoder's row", OTHER_TRANSCODER, 0, false, "FAILED", "Missing storage transcoder"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // One agent serves all cases, so the row of the previous case has to go before the recovery
    // scans the table again.
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    const std::string job = seed_edge_job(STORAGE_A, "clip.mov", "STARTED");
    add_started(cs.transcoder, cs.retry_count, job);
    a.repeat_started_transcoding();
    auto left = rows();
    if (cs.kept) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].job_status, c::TRANSCODING_STATUS_QUEUED);
      // Counts 0 and 1 go back to the queue as 1 and 2. A row found with 2 has used its retries
      // and is failed, so a job that keeps ending the process cannot loop forever.
      EXPECT_EQ(left[0].retry_count, cs.retry_count + 1);
      EXPECT_FALSE(acknowledged(job));
    } else {
      EXPECT_TRUE(left.empty());
      EXPECT_TRUE(acknowledged(job));
      EXPECT_EQ(record("jobs", job).value("error_message", ""), cs.message);
    }
    // For a requeued row the cloud job keeps the STARTED status it was seeded with; only a dropped
    // row changes it.
    EXPECT_EQ(record("jobs", job)["status"], cs.cloud_status);
  }
}

TEST_F(TranscodeCloudAgentTest, HeartbeatAndConfirmationRunAtMostOncePerMinute) {
  seed_worker_transcoder();
  auto [parent, child] = utils::PipeConnection::create_pair();
  make_cloud_agent(true);  // the initialisation makes the data folder
  auto& a = make_cloud_agent(false, EDGE_TRANSCODER, &child);
  // Drops the requests made while the agent was constructed, so the counts below come from the
  // scans alone.
  fake_->clear_requests();
  a.scan_transcoding_queue();
  EXPECT_EQ(worker_patches(), 2);  // one per worker record
  // The first scan ran at 1000. At 1030 nothing may be sent, and at 1061, more than 60 seconds
  // after the first, the next round is due and the count goes from 2 to 4.
  now += 30;
  a.scan_transcoding_queue();
  EXPECT_EQ(worker_patches(), 2);
  EXPECT_EQ(fake_->requests("files/v1/transcoders/" + EDGE_TRANSCODER + "/$").size(), 1u);
  now += 31;
  a.scan_transcoding_queue();
  EXPECT_EQ(worker_patches(), 4);
  EXPECT_EQ(fake_->requests("files/v1/transcoders/" + EDGE_TRANSCODER + "/$").size(), 2u);
  EXPECT_FALSE(parent.poll(0));

  // Too little temporary space: the heartbeat says INACTIVE at once.
  a.free_space_reader = [] { return 1ULL; };
  // The clock has not moved since the last heartbeat. The change of state alone must trigger the
  // two extra calls, 4 to 6, without waiting for the minute to pass.
  a.scan_transcoding_queue();
  EXPECT_EQ(worker_patches(), 6);
  EXPECT_EQ(record("edge_transcode_workers", a.transcode_workers[STORAGE_A].value("id", ""))["status"], "INACTIVE");
  a.free_space_reader = [] { return 1ULL << 40; };

  // A worker record gone in the cloud service: a restart is asked for.
  fake_->add_fault({{"method", "PATCH"},
                    {"path", "edge_transcode/workers/" + a.transcode_workers[STORAGE_A].value("id", "") + "/$"},
                    {"status", 404},
                    {"times", 5}});
  // Moves past the next minute, to 1122, so that the heartbeat meets the 404. The fault matches
  // the worker of storage A only, which shows that one lost record is enough to ask for a restart.
  now += 61;
  a.scan_transcoding_queue();
  // Waits up to the given time for the message; asserting it first keeps recv() from blocking when
  // nothing was sent.
  ASSERT_TRUE(parent.poll(1));
  auto message = parent.recv();
  EXPECT_EQ(message.action, "restart_application");
  EXPECT_EQ(message.reason, std::optional<std::string>("Edge transcoder record is missing."));
}

TEST_F(TranscodeCloudAgentTest, AMissingWorkerTranscoderAsksForARestart) {
  seed_worker_transcoder();
  auto [parent, child] = utils::PipeConnection::create_pair();
  make_cloud_agent(true);  // the initialisation makes the data folder
  auto& a = make_cloud_agent(false, EDGE_TRANSCODER, &child);
  fake_->add_fault({{"method", "GET"}, {"path", "files/v1/transcoders/" + EDGE_TRANSCODER + "/$"}, {"status", 404},
                    {"times", 5}});
  // The very first scan already confirms the transcoder, so no clock change is needed. Besides
  // asking for the restart, the agent must mark itself inactive.
  a.scan_transcoding_queue();
  ASSERT_TRUE(parent.poll(1));
  auto message = parent.recv();
  EXPECT_EQ(message.action, "restart_application");
  EXPECT_EQ(message.reason, std::optional<std::string>("Transcoder is missing."));
  EXPECT_FALSE(a.worker_active);
}


// Bytes that differ at every offset of a block, so that a piece written at
// the wrong place shows.
std::string pattern_bytes(int64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  // Values run from 1 to 251 and are never zero, so data cannot be mistaken for a hole. The term i
  // / 4093 shifts the pattern: offset 0 gives 1, offset 1 gives 8, and offset 4093 gives 39
  // instead of 38. Without it the bytes would repeat every 251 positions.
  for (int64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(1 + (i * 7 + i / 4093) % 251);
  return data;
}

std::string read_range(const std::string& path, int64_t offset, int64_t count) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string out(static_cast<size_t>(count), '\0');
  in.read(out.data(), count);
  // Shortens the result to what was really read, so a file that ends too early shows as a
  // difference and not as zero bytes that look like a hole.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

TEST_F(TranscodeCloudAgentTest, SparseCopyHoldsTheHeadAndTheTailOfTheOriginal) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  auto* t = a.cloud_transcoder();
  ASSERT_NE(t, nullptr);
  const int64_t MiB = 1 << 20;
  struct Case {
    std::string name;
    std::string filename;
    int64_t size;
    int64_t chunk;
    bool ignore_range;
    // Expected Range headers; with none, one plain GET of the whole file.
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  // The 10 MiB file is smaller than two chunks of 8 MiB and is fetched whole. The 100 MiB file
  // needs only 0 to 8 and 92 to 100 MiB. For AVI the requested 1 MiB is raised to 8 MiB, and the
  // upper-case extension must be recognised as well.
  const std::vector<Case> cases = {
      {"whole small original", "small.mov", 10 * MiB, 8 * MiB, false, {}},
      {"head and tail", "big.mov", 100 * MiB, 8 * MiB, false, {{0, 8 * MiB}, {92 * MiB, 100 * MiB}}},
      {"avi minimum chunk", "clip.AVI", 20 * MiB, 1 * MiB, false, {{0, 8 * MiB}, {12 * MiB, 20 * MiB}}},
      {"range ignored", "big.mov", 20 * MiB, 1 * MiB, true, {{0, 1 * MiB}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    const std::string job_id = seed_edge_job(STORAGE_A, cs.filename);
    const std::string data = pattern_bytes(cs.size);
    put_original(data);
    const json steps = json::array({{{"id", "s1"}}, {{"id", "s2"}}, {{"id", "s3"}}});
    // Gives the cloud job its steps, because a failed copy is also reported in the first of them.
    fake_->seed({{"jobs", json::array({{{"id", job_id}, {"steps", steps}}})}});
    TranscodingJobModel job;
    job.tarnel_job_id = Uuid(job_id);
    job.asset_id = Uuid(last_asset);
    job.filename = cs.filename;
    fake_->clear_requests();
    if (cs.ignore_range)
      fake_->add_fault({{"method", "GET"}, {"path", "objects/files/"}, {"whole", true}, {"times", 10}});
    // The distance from the first element is the index of the case, which gives each case its own
    // folder. The check for an empty folder depends on that.
    const auto work = dir / ("sparse_" + std::to_string(&cs - &cases[0]));
    std::filesystem::create_directories(work);
    auto path = t->create_local_sparse_file(*a.API, job, original_url() + "?signature=secret-part", work.string(),
                                            cs.chunk, steps);
    fake_->clear_faults();

    std::vector<std::string> seen;
    for (auto& r : fake_->requests("objects/files/")) {
      const json& h = r["headers"];
      std::string range;
      // Header names are not case-sensitive in HTTP, so both common spellings are accepted.
      for (auto& [k, v] : h.items())
        if (k == "Range" || k == "range") range = v.get<std::string>();
      // A plain GET adds nothing to the list, which is why the whole-file case expects an empty
      // one.
      if (!range.empty()) seen.push_back(range);
    }
    std::vector<std::string> expected;
    for (auto& [first, last] : cs.ranges) expected.push_back(fmt::format("bytes={}-{}", first, last));
    EXPECT_EQ(seen, expected);

    if (cs.ignore_range) {
      // A whole answer to a range request is no range: no copy, the error
      // reported in the job and its first step, without the URL's query.
      EXPECT_FALSE(path);
      EXPECT_TRUE(std::filesystem::is_empty(work));
      const std::string message = record("jobs", job_id).value("error_message", "");
      EXPECT_EQ(message.rfind("Failed to extract XMP/IPCT/EXIF metadata: ", 0), 0u) << message;
      EXPECT_EQ(message.find("secret-part"), std::string::npos);
      EXPECT_EQ(steps_of(job_id)[0].value("error_message", ""), message);
      EXPECT_FALSE(sink->contains("secret-part"));
      continue;
    }
    ASSERT_TRUE(path);
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), work);
    const std::string name = std::filesystem::path(*path).filename().string();
    EXPECT_NE(name.find("_" + last_asset + std::filesystem::path(cs.filename).extension().string()), std::string::npos)
        << name;
    // The copy has the full length of the original although only its ends were fetched, so offsets
    // counted from the end of the file stay right.
    ASSERT_EQ(static_cast<int64_t>(std::filesystem::file_size(*path)), cs.size);
    if (cs.ranges.empty()) {
      // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on a
      // mismatch.
      EXPECT_TRUE(read_range(*path, 0, cs.size) == data);
      continue;
    }
    // Both ends of an HTTP byte range are inclusive, so bytes=0-8388608 delivers 8 MiB and one
    // byte more. The tail range ends at the size itself, one past the last byte, and the server
    // stops at the end of the file.
    const int64_t head = cs.ranges[0].second + 1;
    const int64_t tail_at = cs.ranges[1].first;
    EXPECT_TRUE(read_range(*path, 0, head) == data.substr(0, static_cast<size_t>(head)));
    EXPECT_TRUE(read_range(*path, tail_at, cs.size - tail_at) == data.substr(static_cast<size_t>(tail_at)));
    // Between them a hole.
    EXPECT_EQ(read_range(*path, head + MiB, 4096), std::string(4096, '\0'));
  }
}

TEST_F(TranscodeCloudAgentTest, StartingAQueuedRowLeavesItQueuedOn429And502) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  auto* t = a.cloud_transcoder();
  struct Case {
    std::string name;
    int status;
    int times;
    std::string row_status;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"rate limited", 429, 4, c::TRANSCODING_STATUS_QUEUED, false},
      {"bad gateway", 502, 4, c::TRANSCODING_STATUS_QUEUED, false},
      {"other cloud error", 400, 1, c::TRANSCODING_STATUS_FAILED, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    const std::string job_id = seed_edge_job(STORAGE_A, "clip.mov");
    // The job is queued before the fault is added, so the error meets the start of the job and not
    // the request for it.
    t->request_transcode_jobs(*a.API, {STORAGE_A});
    fake_->add_fault({{"method", "PATCH"}, {"path", "jobs/v1/jobs/" + job_id + "/$"}, {"status", cs.status},
                      {"times", cs.times}});
    t->run(*a.API, a.transcode_workers, {}, false, -1);
    fake_->clear_faults();
    auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    // After 429 or 502 the row is still QUEUED and unacknowledged, so a later run can pick it up
    // again. A 400 is final: the row stays in the table as FAILED and the cloud is told.
    EXPECT_EQ(left[0].job_status, cs.row_status);
    EXPECT_EQ(acknowledged(job_id), cs.acknowledged);
    // No case may leave a handler behind, as none of these jobs got as far as running.
    EXPECT_TRUE(t->job_proc_custom_handlers.empty());
    if (cs.acknowledged) {
      EXPECT_EQ(record("jobs", job_id)["status"], "FAILED");
    }
  }
}

TEST_F(TranscodeCloudAgentTest, JobsAreRoutedByExtensionAndMediaInformation) {
  seed_worker_transcoder();
  // Set before the agent is made, because the configuration file is written only once.
  extra_ini = "video-extensions-override = .mov\n";
  auto& a = make_cloud_agent();
  auto* t = a.cloud_transcoder();
  // Media information without a video or audio track gives no type to go by, so the extension has
  // to decide: the override list takes clip.mov, while data.bin is unsupported.
  const json general_only = {{"tracks", json::array({{{"track_type", "General"}, {"format", "MPEG-4"}}})}};
  // One proxy and two keyframe outputs, three records in all. A skipped job has to delete each of
  // them, as nothing will fill them any more.
  const json spec_outputs = {
      {"transcode", json::array({{{"id", "proxy-1"}}})},
      {"thumbnail", json::array({{{"id", "keyframe-1"}, {"max_number", 1}}, {{"id", "map-1"}, {"max_number", 40}}})}};
  struct Case {
    std::string name;
    std::string filename;
    json media_info;  // given with the edge job (null: read from the original)
    std::string content;
    std::string log_line;
    std::string cloud_status;  // "" when a transcoder took the job
    std::string message;
    bool outputs_deleted;
  };
  const std::vector<Case> cases = {
      {"mov with only a General track", "clip.mov", general_only, "not a movie",
       "override transcode selection by file extension: video", "", "", false},
      // MediaInfo reads nothing (the original is gone from the store).
      {"pdf by extension", "paper.pdf", nullptr, "", "pdf discovered by extension", "", "", false},
      {"xml is not read", "sidecar.xml", nullptr, "<a/>", "", "SKIPPED", "Media Info extraction skipped", true},
      {"unsupported media", "data.bin", general_only, "bytes", "Unsupported media <data.bin>", "SKIPPED",
       "Unsupported media", true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    json extra = spec_outputs;
    if (!cs.media_info.is_null()) extra["media_info"] = cs.media_info;
    const std::string job_id = seed_edge_job(STORAGE_A, cs.filename, "READY", extra, /*with_format=*/false);
    // An empty content leaves the original out of the store, so reading it fails and only the
    // extension is left to go by.
    if (!cs.content.empty()) put_original(cs.content);
    t->request_transcode_jobs(*a.API, {STORAGE_A});
    TranscodingJobModel job = row_of(job_id);
    const json steps = json::parse(*job.spec)["job_steps"];
    ASSERT_EQ(steps.size(), 3u);  // the fake's three steps
    // Clears the log and the requests of the queueing step, so that a route or a deletion found
    // later belongs to the start of this job.
    sink->clear();
    fake_->clear_requests();
    try {
      t->start_transcode_job(*a.API, job, json::object(), false);
    } catch (const std::exception& e) {
      // A transcoder that could not read the (fake) original fails the job;
      // the route taken is what this table is about.
      (void)e;
    }
    if (!cs.log_line.empty()) {
      EXPECT_TRUE(sink->contains(cs.log_line));
    }
    // The input is the signed URL of the cloud file.
    EXPECT_EQ(db.get_by_id<TranscodingJobModel>(job.id) ? db.get_by_id<TranscodingJobModel>(job.id)->input_url
                                                        : job.input_url,
              std::optional<std::string>(original_url()));
    if (!cs.cloud_status.empty()) {
      json cloud = record("jobs", job_id);
      EXPECT_EQ(cloud["status"], cs.cloud_status);
      EXPECT_EQ(cloud.value("error_message", ""), cs.message);
      EXPECT_TRUE(acknowledged(job_id));
    }
    if (cs.filename == "paper.pdf") {
      // ImageMagick took it: its transcode step (after the metadata step).
      EXPECT_EQ(steps_of(job_id)[1].value("message", ""), "Using built in transcoder");
    }
    // Counts DELETE calls on proxies and keyframes of this asset: 3 for a skipped job, that is 1
    // proxy and 2 keyframes, and 0 when a transcoder took the job and still needs them.
    int deletes = 0;
    for (auto& r : fake_->requests("assets/" + last_asset + "/(proxies|keyframes)/"))
      if (r.value("method", "") == "DELETE") ++deletes;
    EXPECT_EQ(deletes, cs.outputs_deleted ? 3 : 0);
  }
}


TEST_F(TranscodeCloudAgentTest, AFailedJobIsAcknowledgedAndItsPreCreatedEditProxyRemoved) {
  seed_worker_transcoder();
  auto& a = make_cloud_agent();
  auto* t = a.cloud_transcoder();
  struct Case {
    std::string name;
    bool edit_proxy;
  };
  for (const auto& cs : std::vector<Case>{{"plain job", false}, {"job with an edit proxy", true}}) {
    SCOPED_TRACE(cs.name);
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    const std::string job_id = seed_edge_job(STORAGE_A, "clip.mov", "STARTED");
    t->request_transcode_jobs(*a.API, {STORAGE_A});
    TranscodingJobModel job = row_of(job_id);
    // Both ids are made for every case but seeded only for the second, so in the plain case the
    // count of deletions on this format has to stay 0.
    const std::string edit_file = Uuid::generate_random().str();
    const std::string edit_format = Uuid::generate_random().str();
    if (cs.edit_proxy) {
      fake_->seed({{"formats", json::array({{{"id", edit_format}, {"asset_id", last_asset}, {"name", "EDIT_PROXY"}}})},
                   {"files", json::array({{{"id", edit_file}, {"asset_id", last_asset}, {"format_id", edit_format},
                                           {"name", "clip_editproxy.mov"}, {"status", "OPEN"}}})}});
      // The link to the edit proxy exists only in the row. It is saved to the database as well, so
      // that the stored row and the object passed in agree.
      job.edit_proxy_settings = json{{"id", edit_file}, {"format_id", edit_format}};
      db.atomic_save(job);
    }
    // From here on only requests made by the failure handling are counted.
    fake_->clear_requests();
    t->handle_failed_transcode_job(*a.API, job, std::nullopt, "ffmpeg exited with code 1", "");
    EXPECT_EQ(record("jobs", job_id)["status"], "FAILED");
    EXPECT_EQ(record("jobs", job_id).value("error_message", ""), "ffmpeg exited with code 1");
    EXPECT_TRUE(acknowledged(job_id));
    // The failed row is marked and kept. It is read again from the database, because the object
    // held by the test need not show what was stored.
    EXPECT_EQ(db.get_by_id<TranscodingJobModel>(job.id)->job_status, c::TRANSCODING_STATUS_FAILED);
    int format_deletes = 0;
    for (auto& r : fake_->requests("formats/" + edit_format + "/"))
      if (r.value("method", "") == "DELETE") ++format_deletes;
    // The proxy is removed through its format, with exactly one DELETE; a second call would mean
    // that the cleanup ran twice.
    EXPECT_EQ(format_deletes, cs.edit_proxy ? 1 : 0);
  }
}

}  // namespace
}  // namespace tsg::testing
