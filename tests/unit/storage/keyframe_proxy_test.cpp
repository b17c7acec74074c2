// Keyframe and proxy upload against the cloud fake and a real s3rver bucket
// (started on a free loopback port): the record is created AWAITED, the bytes
// reach the bucket through the fake's signed URL, the record is closed; a
// failed upload leaves no record. Then the proxy upload task run at once.
#include "storage/keyframe.h"
#include "storage/proxy.h"
#include "transcoding/proxy_upload_task.h"

#include "s3rver_fixture.h"
#include "azurite_fixture.h"
#include "cloud_fake_fixture.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "db/models.h"
#include "core/storage_errors.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"
#include "transcoding/helpers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace tsg::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string KP_ASSET = "2e7a3c2e-0000-4000-8000-000000000001";
const std::string KP_VERSION = "2e7a3c2e-0000-4000-8000-000000000002";
const std::string KP_FILE = "2e7a3c2e-0000-4000-8000-000000000003";
const std::string KP_STORAGE = "2e7a3c2e-0000-4000-8000-000000000004";

using KpS3rver = ::tsg::testing::S3rverProcess;

// Each test gets its own s3rver bucket, database file and API client, plus a keyframe and a proxy
// that ffmpeg really encodes. The cloud fake is shared by the suite and signs the bucket URLs, so
// an upload can be checked from both ends: the record in the fake's state and the bytes read back
// through a signed URL.
class KeyframeProxyUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    // Both skips come before anything is created. TearDown still runs after a skip, so it has to
    // cope with a null peer and an empty dir.
    if (!fs::exists("/usr/bin/s3rver")) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
    if (!transcoding::can_run_ffmpeg(true)) GTEST_SKIP() << "ffmpeg is not installed";
    dir = fresh_dir("tsg_kf_proxy", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The bucket server starts before the fake is seeded, because its endpoint goes into the
    // s3_peers row.
    peer = std::make_unique<KpS3rver>(dir / "s3rver");
    fake_.fresh({{"s3_peers", json::array({{{"id", "default"},
                                            {"endpoint", peer->endpoint},
                                            {"bucket", "tsg"},
                                            {"directory", (dir / "s3rver").string()}}})},
                 {"assets", json::array({{{"id", KP_ASSET}, {"title", "clip"}, {"status", "ACTIVE"},
                                          {"version_id", KP_VERSION}}})},
                 {"storages", json::array({{{"id", "ks-1"}, {"method", "S3"}, {"purpose", "KEYFRAMES"},
                                            {"name", "keyframes"}, {"settings", json::object()}},
                                           {{"id", "ps-1"}, {"method", "S3"}, {"purpose", "PROXIES"},
                                            {"name", "proxies"}, {"settings", json::object()}}})}});
    init_database(db, (dir / "main.db").string(), {.models = get_all_models(&db)});
    api = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    api->sleeper = [](double) {};
    // This sleeper belongs to the process and not to the fixture, so TearDown has to install a
    // real sleep again for later tests.
    tarnel::media_upload_sleeper() = [](double) {};
    fs::create_directories(dir / "job/proxies");
    // One frame of 320x540, the same size the keyframe tests pass as the resolution.
    keyframe = make("map-0.jpg", {"-f", "lavfi", "-i", "testsrc=size=320x540", "-frames:v", "1"});
    // One second at 25 frames per second, 320x180. The proxy test expects that size in the record
    // without passing it in.
    proxy = make("job/proxies/output-0.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=1",
                                              "-c:v", "libx264", "-pix_fmt", "yuv420p"});
  }
  void TearDown() override {
    tarnel::media_upload_sleeper() = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    // The server is stopped first because the directory it works in lies under dir, which is
    // removed next.
    peer.reset();
    // An empty dir means SetUp skipped before the database was bound, so there is nothing to
    // unbind or remove. Otherwise the database is unbound before its file is deleted.
    if (!dir.empty()) {
      db.unbind();
      fs::remove_all(dir);
    }
  }
  // The output path goes last because ffmpeg applies the options before it to that output. A
  // failed command is recorded but does not stop the test, and the path is returned all the same.
  std::string make(const std::string& name, transcoding::Command inputs) {
    const std::string out = (dir / name).string();
    transcoding::Command cmd = {"ffmpeg", "-y", "-loglevel", "error"};
    cmd.insert(cmd.end(), inputs.begin(), inputs.end());
    cmd.push_back(out);
    EXPECT_EQ(transcoding::execute_command(cmd).returncode, 0);
    return out;
  }
  // The table must be present in the fake's state, since indexing a const json by a missing key is
  // undefined. An unknown id gives an empty object, whose status reads as null and so matches no
  // expected text.
  json record(const std::string& table, const std::string& id) {
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r["id"] == id) return r;
    return json::object();
  }
  // The object behind a record's signed GET URL.
  std::string object(const json& signed_record) {
    // The URL carries its own signature, so the request is sent without credentials or extra
    // headers.
    utils::HttpRequest r;
    r.url = signed_record.at("url").get<std::string>();
    const auto out = utils::perform(r);
    EXPECT_EQ(out.status, 200);
    return out.body;
  }
  std::string bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline SuiteCloudFake fake_;
  fs::path dir;
  std::unique_ptr<KpS3rver> peer;
  std::unique_ptr<TarnelAPI> api;
  std::string keyframe, proxy;
};

TEST_F(KeyframeProxyUpload, KeyframeIsAwaitedThenClosedWithTheBytesInTheBucket) {
  const std::string id = tarnel::upload_keyframe(*api, KP_ASSET, "clip.mov", keyframe, "media/clip.mov", "S3",
                                                 {{"format", "jpg"}, {"resolution", {{"width", 320}, {"height", 540}}}},
                                                 std::nullopt, "KEYFRAME_MAP", KP_VERSION, 5, 2, std::string("ks-1"),
                                                 "keyframe_map");
  const json created = fake_->requests("method/S3/keyframes/");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["body"]["status"], "AWAITED");
  // The name joins the stem of clip.mov, the suffix passed as the last argument and the jpg
  // extension: clip, keyframe_map, jpg.
  EXPECT_EQ(created[0]["body"]["name"], "clip-keyframe_map.jpg");
  EXPECT_EQ(created[0]["body"]["type"], "KEYFRAME_MAP");
  EXPECT_EQ(created[0]["body"]["storage_id"], "ks-1");
  EXPECT_EQ(created[0]["body"]["version_id"], KP_VERSION);
  EXPECT_EQ(record("keyframes", id)["status"], "CLOSED");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two whole images into the test
  // log.
  EXPECT_TRUE(object(api->get_keyframe(KP_ASSET, id, true)) == bytes(keyframe));

  // An existing record is updated with only its format, storage and resolution.
  fake_->clear_requests();
  // Passing the id of the record made above selects an update, and the same id comes back.
  EXPECT_EQ(tarnel::upload_keyframe(*api, KP_ASSET, "clip.mov", keyframe, "media/clip.mov", "S3",
                                    {{"format", "jpg"}, {"resolution", {{"width", 320}, {"height", 540}}}}, id,
                                    "KEYFRAME"),
            id);
  const json patches = fake_->requests("keyframes/" + id + "/");
  // The update and the closing of the record both go to this path, so at least two requests are
  // expected, the update first.
  ASSERT_GE(patches.size(), 2u);
  EXPECT_EQ(patches[0]["method"], "PATCH");
  // An exact comparison: name, type, status and version must not be sent again. This call names no
  // storage, so there is no storage_id either.
  EXPECT_EQ(patches[0]["body"], (json{{"format", "jpg"}, {"resolution", {{"width", 320}, {"height", 540}}}}));
  EXPECT_EQ(record("keyframes", id)["status"], "CLOSED");
}

TEST_F(KeyframeProxyUpload, ProxyCarriesItsFactsAndLandsInTheBucket) {
  const std::string id = tarnel::upload_proxy(*api, KP_ASSET, "clip.mov", proxy, "media/clip.mov", "S3",
                                              std::nullopt, std::string("01:00:00:00"), false, KP_VERSION, 5, 2,
                                              std::string("ps-1"));
  const json created = fake_->requests("method/S3/proxies/");
  ASSERT_EQ(created.size(), 1u);
  const json body = created[0]["body"];
  EXPECT_EQ(body["name"], "clip-lowres.mp4");
  EXPECT_EQ(body["status"], "AWAITED");
  EXPECT_EQ(body["storage_id"], "ps-1");
  // The call passes no width or height, so these come from the encoded file itself.
  EXPECT_EQ(body["resolution"], (json{{"width", 320}, {"height", 180}}));
  EXPECT_EQ(body["start_time_code"], "01:00:00:00");
  EXPECT_EQ(record("proxies", id)["status"], "CLOSED");
  EXPECT_TRUE(object(api->get_proxy(KP_ASSET, id, true)) == bytes(proxy));
  // A missing local file surfaces as a filesystem error and not as a cloud or HTTP error.
  EXPECT_THROW(tarnel::upload_proxy(*api, KP_ASSET, "clip.mov", (dir / "none.mp4").string(), "x", "S3"),
               fs::filesystem_error);
}

// A record left AWAITED by an upload whose create answer was lost is used
// (and closed) instead of a second one; other records are left alone.
TEST_F(KeyframeProxyUpload, RecordLeftAwaitedByALostAnswerIsUsedNotMadeTwice) {
  struct Case {
    const char* name;
    json left;  // the record already there
    bool reused;
  };
  const std::string left_id = "2e7a3c2e-0000-4000-8000-0000000000aa";
  // The base record matches the upload in every field. Each case changes one field at most, so a
  // refusal to reuse it can be put down to that field.
  auto keyframe_record = [&](json changes) {
    json r = {{"id", left_id}, {"asset_id", KP_ASSET}, {"name", "clip-keyframe_map.jpg"}, {"type", "KEYFRAME_MAP"},
              {"status", "AWAITED"}, {"version_id", KP_VERSION}, {"storage_id", "ks-1"}};
    r.update(changes);
    return r;
  };
  // KP_FILE serves here merely as an id that differs from KP_VERSION.
  const std::vector<Case> cases = {
      {"awaited, same name", keyframe_record(json::object()), true},
      {"closed, same name", keyframe_record({{"status", "CLOSED"}}), false},
      {"awaited, another name", keyframe_record({{"name", "other-keyframe_map.jpg"}}), false},
      {"awaited, another type", keyframe_record({{"type", "KEYFRAME"}}), false},
      {"awaited, another version", keyframe_record({{"version_id", KP_FILE}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->seed({{"keyframes", json::array({c.left})}});
    fake_->clear_requests();
    const std::string id = tarnel::upload_keyframe(
        *api, KP_ASSET, "clip.mov", keyframe, "media/clip.mov", "S3",
        {{"format", "jpg"}, {"resolution", {{"width", 320}, {"height", 540}}}}, std::nullopt, "KEYFRAME_MAP",
        KP_VERSION, 5, 2, std::string("ks-1"), "keyframe_map");
    EXPECT_EQ(id == left_id, c.reused) << id;
    // Reuse must skip the create request altogether; otherwise exactly one new record is asked
    // for.
    EXPECT_EQ(fake_->requests("method/S3/keyframes/").size(), c.reused ? 0u : 1u);
    EXPECT_EQ(record("keyframes", id)["status"], "CLOSED");
    // A record that was not reused keeps the status it was seeded with: CLOSED in the second case,
    // AWAITED in the three after it.
    EXPECT_EQ(record("keyframes", left_id)["status"], c.reused ? "CLOSED" : c.left["status"]);
    // Removes what this case left so that the next one starts with its own seed alone. When the
    // record was reused both ids are the same, and the second delete is skipped.
    api->retry_500().delete_keyframe(KP_ASSET, id);
    if (id != left_id) api->retry_500().delete_keyframe(KP_ASSET, left_id);
  }

  // This record has no storage_id although the upload names ps-1, and it is still picked up, so a
  // record without a storage counts as a match.
  fake_->seed({{"proxies", json::array({{{"id", left_id}, {"asset_id", KP_ASSET}, {"name", "clip-lowres.mp4"},
                                         {"status", "AWAITED"}, {"version_id", KP_VERSION}}})}});
  fake_->clear_requests();
  EXPECT_EQ(tarnel::upload_proxy(*api, KP_ASSET, "clip.mov", proxy, "media/clip.mov", "S3", std::nullopt, std::nullopt,
                                 false, KP_VERSION, 5, 2, std::string("ps-1")),
            left_id);
  EXPECT_TRUE(fake_->requests("method/S3/proxies/").empty());
  // Closed only once its bytes went up (a failed upload deletes the record).
  EXPECT_EQ(record("proxies", left_id)["status"], "CLOSED");
}

TEST_F(KeyframeProxyUpload, FailedUploadLeavesNoRecord) {
  struct Case {
    const char* name;
    std::string method;
    bool stop_peer;
    json seed;  // of the cloud fake, null for none
  };
  // Nothing listens there.
  const std::string closed_endpoint = "http://127.0.0.1:" + std::to_string(s3rver_free_port()) + "/devstoreaccount1";
  // Three ways to fail: no handler for the method, a blob endpoint on a free port, and a stopped
  // bucket server. The last case stops the peer for the rest of the test, so it has to stay last.
  const std::vector<Case> cases = {
      {"method without a handler", "B2", false, nullptr},
      {"blob service unreachable", "AZURE", false,
       {{"azure_peers", json::array({{{"id", "default"}, {"endpoint", closed_endpoint}, {"container", "tsg"}}})}}},
      {"bucket unreachable", "S3", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop_peer) peer->stop();
    // A nullptr in the table becomes a json null, which means the case needs no extra seed.
    if (!c.seed.is_null()) fake_->seed(c.seed);
    fake_->clear_requests();
    // The three causes fail in different layers, so the exception type is left open. Cleaning up
    // the record is what matters here.
    EXPECT_ANY_THROW(tarnel::upload_keyframe(*api, KP_ASSET, "clip.mov", keyframe, "r", c.method,
                                             {{"format", "jpg"}}));
    EXPECT_ANY_THROW(tarnel::upload_proxy(*api, KP_ASSET, "clip.mov", proxy, "r", c.method));
    for (const char* table : {"keyframes", "proxies"}) {
      const json created = fake_->requests(std::string("method/") + c.method + "/" + table + "/");
      // The record must have been created first; otherwise its absence afterwards would prove
      // nothing about the cleanup.
      ASSERT_EQ(created.size(), 1u) << table;
      // The pattern matches requests to a single record whatever their HTTP method, so the loop
      // picks out the DELETE.
      const json deleted = fake_->requests(std::string(table) + "/[^/]+/$");
      bool seen = false;
      for (const auto& r : deleted) seen = seen || r["method"] == "DELETE";
      EXPECT_TRUE(seen) << table;
    }
    const json state = fake_->state();
    // The fake drops a deleted keyframe from its state but may keep a deleted proxy with the
    // status DELETED, hence two different checks.
    EXPECT_TRUE(state["keyframes"].empty());
    for (const auto& p : state["proxies"]) EXPECT_EQ(p["status"], "DELETED");
  }
}

// Each method with a handler: the bytes land where the record's read URL
// points (an S3 bucket in s3rver, an AZURE container in azurite).
TEST_F(KeyframeProxyUpload, KeyframeAndProxyGoUpThroughTheHandlerOfTheirMethod) {
  // Stays null when azurite is missing. Being local to the test, the process ends before TearDown
  // removes the directory it works in.
  std::unique_ptr<AzuriteProcess> azurite;
  if (fs::exists(AZURITE_PROGRAM)) {
    azurite = std::make_unique<AzuriteProcess>(dir / "azurite");
    fake_->seed({{"azure_peers", json::array({azurite->peer_row()})}});
  }
  for (const std::string method : {"S3", "AZURE"}) {
    SCOPED_TRACE(method);
    // Passes over this method only; GTEST_SKIP would leave the test and report it as skipped after
    // S3 had already been checked.
    if (method == "AZURE" && !azurite) continue;  // azurite-blob is not installed
    fake_->clear_requests();
    const std::string keyframe_id = tarnel::upload_keyframe(*api, KP_ASSET, "clip.mov", keyframe, "media/clip.mov",
                                                            method, {{"format", "jpg"}});
    const std::string proxy_id = tarnel::upload_proxy(*api, KP_ASSET, "clip.mov", proxy, "media/clip.mov", method);
    EXPECT_EQ(fake_->requests("method/" + method + "/keyframes/").size(), 1u);
    EXPECT_EQ(record("keyframes", keyframe_id)["status"], "CLOSED");
    EXPECT_EQ(record("proxies", proxy_id)["status"], "CLOSED");
    EXPECT_TRUE(object(api->get_keyframe(KP_ASSET, keyframe_id, true)) == bytes(keyframe));
    EXPECT_TRUE(object(api->get_proxy(KP_ASSET, proxy_id, true)) == bytes(proxy));
  }
}

// Runs the whole upload task on top of the same fake, bucket and files. Its result has three
// values in these tests: true when the job finished, false when the upload failed and a retry row
// was stored, and nullopt when the job was aborted.
class ProxyUploadTaskRun : public KeyframeProxyUpload {
 protected:
  // The paths nest: the proxy lies in job/proxies, the folder to clean up, which lies in job, the
  // temporary root. Without a job id the task has to create a cloud job itself.
  tasks::ProxyUploadArgs args(const std::optional<std::string>& job_id) {
    tasks::ProxyUploadArgs a;
    a.storage_id = KP_STORAGE;
    a.asset_id = KP_ASSET;
    a.version_id = KP_VERSION;
    a.file_id = KP_FILE;
    a.directory_path = "media";
    a.filename = "clip.mov";
    a.absolute_file_path = proxy;
    a.relative_file_path = "media/clip.mov";
    a.cleanup_folder = (dir / "job/proxies").string();
    a.job_id = job_id;
    a.job_temp_root = (dir / "job").string();
    return a;
  }
  std::string seed_job(const std::string& status) {
    const std::string id = Uuid::generate_random().str();
    fake_->seed({{"jobs", json::array({{{"id", id}, {"status", status}, {"type", "TRANSCODE"}}})}});
    return id;
  }
  // Stores the local row of a transcoding job waiting for its upload. Its storage, file and asset
  // ids equal those in args(), which ties the row to the task that should remove it.
  void add_upload_row() {
    TranscodingJobModel row;
    row.storage_id = Uuid(KP_STORAGE);
    row.file_id = Uuid(KP_FILE);
    row.asset_id = Uuid(KP_ASSET);
    row.directory_path = "media";
    row.filename = "clip.mov";
    row.job_status = "Upload";
    db.atomic_save(row);
  }
};

TEST_F(ProxyUploadTaskRun, UploadFinishesTheJobAndCleansUp) {
  const std::string job = seed_job("STARTED");
  add_upload_row();
  EXPECT_EQ(tasks::upload_proxy_task_base(*api, args(job)), std::optional<bool>(true));
  const json j = record("jobs", job);
  EXPECT_EQ(j["status"], "FINISHED");
  EXPECT_EQ(j["progress_processed"], 100);
  // After a success the local proxy is no longer needed; the failure tests below check the
  // opposite.
  EXPECT_FALSE(fs::exists(proxy));
  EXPECT_FALSE(fs::exists(dir / "job/proxies"));  // emptied by the upload
  EXPECT_TRUE(db.select<TranscodingJobModel>("").empty());
  // No task row may remain, or the finished upload would be run again.
  EXPECT_TRUE(db.select<TaskModel>("").empty());
  const json state = fake_->state();
  ASSERT_EQ(state["proxies"].size(), 1u);
  EXPECT_EQ(state["proxies"][0]["status"], "CLOSED");
}

TEST_F(ProxyUploadTaskRun, ServerErrorLeavesARetryRowWithANewFailedJob) {
  // The fault hits the creation of the record, so the task fails before any byte goes to the
  // bucket.
  fake_->add_fault({{"method", "POST"}, {"path", "method/S3/proxies/"}, {"status", 503}, {"times", -1}});
  EXPECT_EQ(tasks::upload_proxy_task_base(*api, args(std::nullopt)), std::optional<bool>(false));
  // Lifted before the retry further down, which has to get past the same request.
  fake_->clear_faults();
  const auto rows = db.select<TaskModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].worker_name, "proxy_uploads");
  EXPECT_EQ(rows[0].name, "ProxyUploadTask");
  EXPECT_EQ(rows[0].key, "media/clip.mov");
  EXPECT_EQ(rows[0].retries_number, 1);
  // No job id was passed in, so the stored payload is the only place to learn which job the task
  // created.
  const std::string new_job = rows[0].payload["job_id"];
  const json j = record("jobs", new_job);
  EXPECT_EQ(j["status"], "FAILED");
  EXPECT_EQ(j["type"], "TRANSFER");
  EXPECT_EQ(j["title"], "Proxy upload for clip.mov");
  EXPECT_TRUE(fs::exists(proxy));  // kept for the retry
  // The retry, run as the worker would, finishes the same job.
  tasks::ProxyUploadTask task;
  // The run gets only what the row holds, which shows that the row is enough for a retry. The job
  // id in its payload is why the failed job turns FINISHED instead of a second one appearing.
  EXPECT_EQ(task.run(*api, rows[0].key, rows[0].task_id.str(), rows[0].retries_number, rows[0].payload),
            std::optional<bool>(true));
  EXPECT_EQ(record("jobs", new_job)["status"], "FINISHED");
}

TEST_F(ProxyUploadTaskRun, UnreachableBucketKeepsTheProxyForARetry) {
  const std::string job = seed_job("STARTED");
  // Only the bucket is down. The cloud fake still answers, so the record can be created and the
  // failure comes while sending the bytes.
  peer->stop();
  EXPECT_EQ(tasks::upload_proxy_task_base(*api, args(job)), std::optional<bool>(false));
  const json j = record("jobs", job);
  EXPECT_EQ(j["status"], "FAILED");
  // The reason for the failed connection has to reach the job's message, not just a general
  // failure text.
  EXPECT_NE(j["error_message"].get<std::string>().find("Couldn't connect"), std::string::npos);
  const auto rows = db.select<TaskModel>("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].retries_number, 1);
  // A job that was passed in is kept for the retry, in contrast to the test above where the task
  // had to create one.
  EXPECT_EQ(rows[0].payload["job_id"], job);
  EXPECT_TRUE(fs::exists(proxy));
  const json state = fake_->state();
  // A proxy record made before the failure must not stay open. The loop also passes when no record
  // is left at all.
  for (const auto& p : state["proxies"]) EXPECT_EQ(p["status"], "DELETED");
}

TEST_F(ProxyUploadTaskRun, AbortedJobIsCleanedUpWithoutUpload) {
  const std::string job = seed_job("ABORT_PENDING");
  add_upload_row();
  // An abort gives nullopt and not false, so a caller can tell it from a failed upload.
  EXPECT_EQ(tasks::upload_proxy_task_base(*api, args(job)), std::nullopt);
  const json j = record("jobs", job);
  EXPECT_EQ(j["status"], "ABORTED");
  EXPECT_EQ(j["error_message"], "Job aborted successfully");
  // Unlike after a failed upload, the proxy is deleted although it never reached the bucket, and
  // the local row goes with it.
  EXPECT_FALSE(fs::exists(proxy));
  EXPECT_TRUE(db.select<TranscodingJobModel>("").empty());
  // The job's status is looked at before the record is created, so an aborted job leaves nothing
  // to undo in the cloud.
  EXPECT_TRUE(fake_->requests("method/S3/proxies/").empty());
}

}  // namespace
}  // namespace tsg::testing
