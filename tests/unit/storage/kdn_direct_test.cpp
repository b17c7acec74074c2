// The backend of a FILE source (another gateway's storage): what it asks the
// cloud, which certificate it trusts, and how a failed pull ends.
#include "storage/backends/kdn_direct.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cloud/tarnel_api.h"
#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "test_support.h"

namespace tsg {
namespace kdn_direct_test {

namespace fs = std::filesystem;
namespace rs = remote_storage;
using nlohmann::json;

const std::string JOB = "0c1c2d3e-0000-4000-8000-0000000000e1";
const std::string TRANSFER = "0c1c2d3e-0000-4000-8000-0000000000e2";
const std::string SOURCE = "0c1c2d3e-0000-4000-8000-0000000000e3";
const std::string DESTINATION = "0c1c2d3e-0000-4000-8000-0000000000e4";
const std::string FILE_SET = "0c1c2d3e-0000-4000-8000-0000000000e5";
const std::string FILE_ID = "0c1c2d3e-0000-4000-8000-0000000000e6";

// One cloud fake serves the whole suite and is reset before each test, while the API client and
// the temporary directory are made anew. A test seeds a source storage, a transfer and a job,
// drives the backend against them, then reads the job and the recorded requests back from the
// fake.
class RemoteKDNStorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh();
    // TIMEOUT is shared by the whole process, so TearDown puts the old value back; without that,
    // tests run later would inherit the 5.
    old_timeout_ = Config::TIMEOUT;
    Config::TIMEOUT = 5;
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    // An empty sleeper keeps waits between retries from slowing the tests.
    api_->sleeper = [](double) {};
    dir_ = testing::fresh_dir("kdn_direct", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    Config::TIMEOUT = old_timeout_;
    fs::remove_all(dir_);
  }
  // The source storage (another gateway on a port where nothing listens),
  // the transfer queued for this storage and its job.
  json seed(const json& source_settings) {
    // The transfer is both seeded and returned, so the context a test builds names the same ids
    // that the cloud holds.
    const json transfer = {{"id", TRANSFER},          {"original_storage_id", SOURCE},
                           {"file_set_id", FILE_SET}, {"destination_storage_id", DESTINATION},
                           {"job_id", JOB},           {"asset_id", "0c1c2d3e-0000-4000-8000-0000000000e7"}};
    fake_->seed({{"storages", json::array({{{"id", SOURCE}, {"name", "peer"}, {"method", "FILE"},
                                            {"settings", source_settings}},
                                           {{"id", DESTINATION}, {"name", "here"}, {"method", "FILE"}}})},
                 {"transfers_to", json::array({transfer})},
                 {"jobs", json::array({{{"id", JOB}, {"status", "STARTED"}, {"type", "TRANSFER"}}})}});
    return transfer;
  }
  json job() {
    json jobs = fake_->state().value("jobs", json());
    // Accepts jobs as an object keyed by id or as an array. A missing job gives an empty object,
    // so callers using value() fail on a comparison instead of an exception.
    if (jobs.is_object()) return jobs.value(JOB, json::object());
    for (const auto& j : jobs)
      if (j.value("id", "") == JOB) return j;
    return json::object();
  }

  static inline testing::SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
  fs::path dir_;
  long long old_timeout_ = 0;
};

TEST_F(RemoteKDNStorageTest, FileSourceWithATransferIsPulledFromThePeer) {
  rs::StorageContext context;
  // The method is FILE, as for a local storage, so the transfer in the context is what this test
  // adds to get the remote backend.
  context.transfer = {{"id", TRANSFER}};
  auto storage = rs::RemoteStorage::new_storage("FILE", context);
  EXPECT_NE(dynamic_cast<rs::RemoteKDNStorage*>(storage.get()), nullptr);
}

TEST_F(RemoteKDNStorageTest, ThePublishedCertificateIsTheOnlyOneTrustedAndGoesWithTheBackend) {
  const json transfer = seed({{"storage_addr", "https://127.0.0.1:9"}, {"public_identity", "PEM TEXT"}});
  rs::StorageContext context;
  context.transfer = transfer;
  std::string path;
  {
    // The inner scope ends the storage's life before the last check, which shows that the
    // destructor removes the certificate file.
    rs::RemoteKDNStorage storage(context);
    storage.parse_storage(*api_, transfer);
    path = storage.remote_identity_path;
    EXPECT_EQ(testing::read_file(path), "PEM TEXT");
    // The mask leaves only the nine permission bits, which must be exactly 0600: the owner reads
    // and writes, and nobody else has access.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    storage.parse_storage(*api_, transfer);  // written anew: the first file goes
    EXPECT_FALSE(fs::exists(path));
    // The path is read again because the second parse wrote a different file; the check after the
    // scope is about this one.
    path = storage.remote_identity_path;
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

// A source that cannot be pulled (no published certificate, nothing
// listening) fails the cloud job with the pull's own reason and raises an
// HTTP error without text, so that the job's reason stays.
TEST_F(RemoteKDNStorageTest, AFailedPullFailsTheJobWithItsReason) {
  // No public_identity here, unlike the certificate test, so the identity file read at the end has
  // no text.
  const json transfer = seed({{"storage_addr", "https://127.0.0.1:9"}});
  rs::StorageContext context;
  context.transfer = transfer;
  rs::RemoteKDNStorage storage(context);
  rs::DownloadOptions options;
  options.file_id = FILE_ID;
  options.job_id = JOB;
  options.download_url = "https://ignored.invalid/";
  options.tarnel_api = api_.get();
  const std::string out = (dir_ / "clip.mov").string();
  try {
    storage.download_file(out, options, {}, {dir_.string()});
    ADD_FAILURE() << "the pull succeeded";
  } catch (const utils::HttpError& e) {
    EXPECT_STREQ(e.what(), "");
  }
  EXPECT_EQ(job().value("status", ""), "FAILED");
  // Searching backwards from position 0 can match only at the start, so 0 means the message begins
  // with the prefix and npos means it does not.
  EXPECT_EQ(job().value("error_message", "").rfind("Transfer failed: ", 0), 0u) << job().dump();
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(testing::read_file(storage.remote_identity_path), "");
  const json urls = fake_->requests("transfers/" + TRANSFER + "/urls/$");
  // Stops the test before urls[0] is read from an empty list, and shows that the failed pull asked
  // for its URLs just once.
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0].value("method", ""), "POST");
}

}  // namespace kdn_direct_test
}  // namespace tsg
