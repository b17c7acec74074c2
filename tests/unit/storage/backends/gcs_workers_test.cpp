// The composite upload on worker processes: real workers (fresh starts of
// this test binary), the cloud fake signing URLs for the GCS bucket stand-in
// (tests/fakes/gcs/server.py), a real main.db and a log queue drained here.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <fstream>
#include <mutex>
#include <thread>

#include "cloud/tarnel_api.h"
#include "cloud_fake_fixture.h"
#include "gcs_standin_fixture.h"
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "db/database.h"
#include "db/models.h"
#include "fake_process_fixture.h"
#include "platform/process_child.h"
#include "core/json_fields.h"
#include "storage/backends/gcs.h"
#include "storage/job_handler.h"
#include "test_support.h"

namespace gcs_workers_test {

using namespace tsg;
namespace rs = tsg::remote_storage;
namespace fs = std::filesystem;
using nlohmann::json;

// 64 KiB, so a file of 4 * UNIT + 100 bytes is four full components and one of 100 bytes.
constexpr long long UNIT = 64 * 1024;
const std::string ASSET = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string FILE_ID = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Built from FILE_ID, so it must stay below it: globals in one source file are initialised from
// top to bottom.
const std::string FINAL_KEY = "files/" + FILE_ID;
const std::string SIGNING_KEY = "gcs-workers-test-key";

// Reads the log queue so that the workers never find it full; keeps the text.
class QueueDrain {
 public:
  // The thread starts while the object is being built, so run() may use the queue at once; the
  // member order below makes that possible.
  QueueDrain() : queue(logging::LogQueue::create()), thread_([this] { run(); }) {}
  ~QueueDrain() {
    // The flag must be set before the join, or run() would never leave its loop.
    stop_ = true;
    thread_.join();
  }
  std::string text() {
    // Returns a copy made under the lock, since the thread may append at the same moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  logging::LogQueue queue;

 private:
  void run() {
    std::string buffer(1 << 20, '\0');
    while (!stop_) {
      pollfd p{queue.read_fd(), POLLIN, 0};
      // The 50 ms limit lets the loop look at stop_ again when no log arrives, so the destructor
      // does not hang on a silent queue.
      if (::poll(&p, 1, 50) <= 0) continue;
      // MSG_DONTWAIT keeps the thread from blocking if nothing can be read after all; that result
      // is -1 and is skipped below.
      const ssize_t n = ::recv(queue.read_fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      text_.append(buffer.data(), static_cast<size_t>(n)).push_back('\n');
    }
  }
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stop_{false};
  // Kept last, because members are built in declaration order and run() uses the queue, the mutex,
  // the text and the flag.
  std::thread thread_;
};

std::string md5_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
  // A 16-byte digest encodes to 24 characters plus the closing zero that EVP_EncodeBlock writes,
  // so 64 bytes are ample.
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return reinterpret_cast<char*>(out);
}

std::vector<std::shared_ptr<utils::CustomProcess>> upload_workers() {
  std::vector<std::shared_ptr<utils::CustomProcess>> out;
  // Finished workers are still listed, which lets the tests count them and check that none is
  // alive. The owner check leaves out processes that another process started, and rfind with
  // position 0 is a prefix test.
  for (auto& [process, owner] : utils::live_sub_processes())
    if (owner == ::getpid() && process->name().rfind("gcs_upload_worker_", 0) == 0) out.push_back(process);
  return out;
}

// The upload code here runs in other processes, so the in-process transport and sleeper cannot be
// used: tests watch the bucket's and the cloud fake's own request lists, and pauses are real.
class GcsWorkerUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = tsg::testing::fresh_dir("tsg", "gcs_workers");
    bucket_ = std::make_unique<tsg::testing::GcsStandIn>(suite_dir_ / "bucket", "tsg", SIGNING_KEY);
    fake_.start();
  }
  static void TearDownTestSuite() {
    fake_.stop();
    bucket_.reset();
    fs::remove_all(suite_dir_);
  }
  void SetUp() override {
    dir_ = suite_dir_ / "run";
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    bucket_->reset();
    fake_.fresh({{"gcs_peers", json::array({bucket_->peer_row()})},
                 {"jobs", json::array({{{"id", "J1"}, {"status", "QUEUED"}}})}});
    InitDatabaseOptions o;
    o.models = get_all_models(&db);
    init_database(db, (dir_ / "main.db").string(), o);
    api_ = std::make_unique<TarnelAPI>(fake_->app_id, fake_->url, fake_->auth_token);
    use_config(5);
    // The wait is a static member shared by all uploads in this process, so its old value is kept
    // for TearDown. The short wait makes a lost worker show up quickly.
    saved_wait_ = rs::GoogleCloudParallelUpload::result_wait_seconds;
    rs::GoogleCloudParallelUpload::result_wait_seconds = 0.2;
  }
  void TearDown() override {
    rs::GoogleCloudParallelUpload::result_wait_seconds = saved_wait_;
    // Workers that a failed test left running are stopped before their database and source file
    // are deleted.
    for (auto& w : upload_workers()) w->stop(2, 5);
    api_.reset();
    db.unbind();
    fs::remove_all(dir_);
  }

  // The configuration the workers get, with their retry time.
  void use_config(long long upload_retry_timeout) {
    // A worker cannot share api_, so the cloud address and token are passed to it in this
    // configuration. The multiprocessing preference is what makes the upload choose workers.
    config_ = std::make_unique<Config>(Config::from_json({{"app_id", fake_->app_id},
                                                          {"tarnel_url", fake_->url},
                                                          {"auth_token", fake_->auth_token},
                                                          {"upload_retry_timeout", upload_retry_timeout},
                                                          {"prefer_multiprocessing_for_multipart_uploads", true}}));
  }
  std::string make_file(long long size) {
    data_.assign(static_cast<size_t>(size), '\0');
    // Each component starts at another letter, so swapped or repeated components change the MD5:
    // byte 0 is 'a', and byte 65536 gives (458752 + 1) % 23 = 18, which is 's'.
    for (long long i = 0; i < size; ++i) data_[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + i / UNIT) % 23);
    const std::string path = (dir_ / "clip.bin").string();
    std::ofstream(path, std::ios::binary) << data_;
    return path;
  }
  rs::GoogleCloudParallelUpload::Options options(const std::string& path, int threads) {
    rs::GoogleCloudParallelUpload::Options o;
    o.file_key = "clip.bin";
    o.file_path = path;
    o.asset_id = ASSET;
    o.file_id = FILE_ID;
    o.max_workers = threads;  // THREADS_PER_WORKER threads per worker process
    o.job_id = "J1";
    o.upload_chunk_size = UNIT;
    // A plain pointer into config_, and use_config() replaces that object, so a test must call
    // use_config() before options().
    o.config = config_.get();
    o.log_queue_fd = logs_.queue.write_fd();
    return o;
  }
  json job() { return api_->make_request("GET", "jobs/v1/jobs/J1/").json(); }
  // The job updates that reported the upload stuck.
  size_t stuck_reports() {
    size_t n = 0;
    // The is_object() test comes first because value() throws on a body that is not an object.
    for (const auto& r : fake_->requests("jobs/v1/jobs/J1"))
      if (r["method"] == "PATCH" && r["body"].is_object() && r["body"].value("error_message", "") == "Upload is very slow or stuck")
        ++n;
    return n;
  }
  json bucket_requests() { return bucket_->requests(); }
  size_t component_rows() { return db.select<GoogleStorageParallelUploadChunk>("").size(); }

  static inline fs::path suite_dir_;
  static inline std::unique_ptr<tsg::testing::GcsStandIn> bucket_;
  static inline tsg::testing::SuiteCloudFake fake_;
  fs::path dir_;
  std::string data_;
  QueueDrain logs_;
  std::unique_ptr<TarnelAPI> api_;
  std::unique_ptr<Config> config_;
  double saved_wait_ = 0;
};

TEST_F(GcsWorkerUpload, ThreeWorkersUploadFiveComponentsAndCompose) {
  const std::string path = make_file(4 * UNIT + 100);
  // Six threads at two per process give three workers; four threads, as in the tests below, give
  // two.
  rs::GoogleCloudParallelUpload upload(options(path, 6), *api_);
  ASSERT_TRUE(upload.use_multiprocessing);
  ASSERT_EQ(upload.chunks_num, 5);
  upload.start();

  // The composed object is the file; the components were cleaned up, in the
  // bucket and in main.db.
  const json objects = bucket_->objects();
  ASSERT_EQ(objects.size(), 1u) << objects.dump();
  EXPECT_EQ(objects[0]["key"], FINAL_KEY);
  EXPECT_EQ(objects[0]["md5"], md5_base64(data_));
  EXPECT_EQ(objects[0]["size"], static_cast<long long>(data_.size()));
  EXPECT_EQ(component_rows(), 0u);

  // Composed from the workers' components in number order, each with the
  // generation its upload answered.
  ASSERT_EQ(upload.uploaded_components.size(), 5u);
  std::vector<std::string> puts_of_components;
  json compose;
  for (const auto& r : bucket_requests()) {
    // The compose is a PUT as well, so the flag separates it from the component uploads.
    if (r["method"] == "PUT" && r.value("compose", false)) compose = r;
    if (r["method"] == "PUT" && !r.value("compose", false)) puts_of_components.push_back(r["key"]);
  }
  EXPECT_EQ(puts_of_components.size(), 5u);
  EXPECT_EQ(compose["key"], FINAL_KEY);
  for (size_t i = 0; i < 5; ++i) {
    // Workers finish in any order, so the list must be sorted by number before composing;
    // otherwise the object would hold the pieces in the wrong order.
    EXPECT_EQ(upload.uploaded_components[i]["number"], static_cast<long long>(i + 1));
    EXPECT_EQ(upload.uploaded_components[i]["key"], FINAL_KEY + ".components/part-" + std::to_string(i + 1));
    EXPECT_FALSE(utils::any_text_field(upload.uploaded_components[i], "generation").empty());
  }
  // Every result counted one unit of progress.
  EXPECT_EQ(upload.job()->progress_processed(), 5);
  EXPECT_NE(job()["status"], "FAILED");
  EXPECT_EQ(stuck_reports(), 0u);
  // Three workers, each sent home by its empty message, none left running.
  const auto workers = upload_workers();
  EXPECT_EQ(workers.size(), 3u);
  for (auto& w : workers) EXPECT_FALSE(w->is_alive()) << w->name();
  const std::string logs = logs_.text();
  EXPECT_NE(logs.find("Empty message, exit upload worker"), std::string::npos);
  EXPECT_EQ(logs.find("signature="), std::string::npos) << "no signed URL in the workers' logs";
}

TEST_F(GcsWorkerUpload, KilledWorkerFailsTheUploadWithoutCompose) {
  const std::string path = make_file(4 * UNIT + 100);
  // The first four component PUTs wait at the bucket: two workers, two each.
  bucket_->add_fault(json{{"method", "PUT"}, {"key", "part-"}, {"times", 4}, {"hold", 60}});
  rs::GoogleCloudParallelUpload upload(options(path, 4), *api_);
  ASSERT_EQ(upload.chunks_num, 5);
  std::exception_ptr error;
  // run_mp blocks until the upload ends, so it runs on its own thread while the test kills a
  // worker. The exception is carried out by hand, since one that leaves a thread function ends the
  // program.
  std::thread runner([&] {
    try {
      upload.run_mp(/*timeout_without_result=*/0);
    } catch (...) {
      error = std::current_exception();
    }
  });
  bool all_held = false;
  // At most 600 rounds of 50 ms, about 30 s, which is shorter than the 60 s hold.
  for (int i = 0; i < 600 && !all_held; ++i) {
    all_held = bucket_->held().size() == 4;
    if (!all_held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::shared_ptr<utils::CustomProcess> victim;
  for (auto& w : upload_workers())
    if (w->name() == "gcs_upload_worker_0") victim = w;
  // No assertion is made until the runner is joined: an ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program.
  if (all_held && victim) ::kill(victim->pid(), SIGKILL);
  bucket_->release();
  runner.join();
  ASSERT_TRUE(all_held) << bucket_->held().dump();
  ASSERT_TRUE(victim);
  // Still the two that were started: the killed worker is not replaced.
  EXPECT_EQ(upload_workers().size(), 2u);

  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const rs::RemoteStorageUploadFailed& e) {
    // Worker 0 took its two components with it. The other worker finishes its two held ones and
    // then the fifth, which makes 3 of 5.
    EXPECT_NE(std::string(e.what()).find("3 of 5 components"), std::string::npos) << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
  }
  EXPECT_EQ(job()["status"], "FAILED");
  // Every wait without a result was "stuck" here (no result time allowed).
  EXPECT_GE(stuck_reports(), 1u);
  // With two components missing nothing may be composed, and the final key must not exist in the
  // bucket.
  for (const auto& r : bucket_requests()) EXPECT_FALSE(r.value("compose", false)) << r.dump();
  for (const auto& o : bucket_->objects()) EXPECT_NE(o["key"], FINAL_KEY);
  EXPECT_EQ(component_rows(), 0u);
  // The forced clean-up request reached the cloud.
  const json cleanups = fake_->requests("multipart/cleanup");
  EXPECT_EQ(cleanups.size(), 1u) << cleanups.dump();
  for (auto& w : upload_workers()) EXPECT_FALSE(w->is_alive()) << w->name();
}

TEST_F(GcsWorkerUpload, ComponentPastItsRetryTimeAbortsEveryWorker) {
  // Called before options(), which takes the pointer to the new configuration; one second keeps
  // the real retry pauses short.
  use_config(1);
  const std::string path = make_file(4 * UNIT + 100);
  // Part 3 is answered with 503 each time, a retryable status, so the retries run until the time
  // is used up.
  bucket_->add_fault(json{{"method", "PUT"}, {"key", "part-3$"}, {"times", -1}, {"status", 503}});
  rs::GoogleCloudParallelUpload upload(options(path, 4), *api_);
  try {
    upload.start();
    FAIL() << "no error";
  } catch (const rs::RemoteStorageUploadFailed& e) {
    // The same message as for the in-process upload, so the reason survives the way back from the
    // worker.
    EXPECT_STREQ(e.what(), "chunk upload failure");
  }
  EXPECT_EQ(job()["status"], "FAILED");
  for (const auto& r : bucket_requests()) EXPECT_FALSE(r.value("compose", false)) << r.dump();
  EXPECT_EQ(component_rows(), 0u);
  EXPECT_EQ(fake_->requests("multipart/cleanup").size(), 1u);
  // Workers whose own components succeeded must end too, not just the one that gave up on part 3.
  for (auto& w : upload_workers()) EXPECT_FALSE(w->is_alive()) << w->name();
}

}  // namespace gcs_workers_test
