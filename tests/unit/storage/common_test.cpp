// Shared rules of the remote-storage layer: CRC-32C, back-off, the upload
// chunk rule, time-out retries, the job reporter, the backend table and the
// left-over placeholder of an interrupted download.
#include "storage/common.h"
#include "storage/backends/azure.h"
#include "storage/backends/b2.h"
#include "storage/backends/gcs.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "storage/crc32c.h"
#include "storage/job_handler.h"
#include "storage/remote_file.h"
#include "storage/remote_storage.h"
#include "cloud/objects/helpers_fixture.h"
#include "test_support.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace rs = remote_storage;

// Each vector goes through crc32c and, started from 0, through the portable routine, so both are
// held to the same value and not merely to each other.
TEST(RemoteStorageCrc32c, PublishedVectorsAndBothImplementationsAgree) {
  // The strings of 32 equal bytes are built from a length and a character, because a plain literal
  // would end at its first NUL byte.
  const std::vector<std::pair<std::string, uint32_t>> vectors = {
      {"", 0u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const auto& [data, expected] : vectors) {
    EXPECT_EQ(rs::crc32c(data), expected);
    EXPECT_EQ(rs::crc32c_extend_portable(0, data.data(), data.size()), expected);
  }
  std::string mixed;
  // The product alone would repeat its low byte every 256 steps; mixing in the shifted index
  // breaks that period, so neighbouring blocks of the 5000 bytes differ.
  for (int i = 0; i < 5000; ++i) mixed += static_cast<char>((i * 131) ^ (i >> 3));
  // The cuts cover an empty first part, parts shorter than eight bytes, exactly eight, and a
  // second part of a single byte (5000 - 4999).
  for (size_t cut : {0u, 1u, 7u, 8u, 999u, 4999u}) {
    const uint32_t whole = rs::crc32c(mixed);
    // crc32c_extend takes the finished checksum of the first part and carries on with the rest, so
    // a file can be summed piece by piece with the same result as in one go.
    const uint32_t parts = rs::crc32c_extend(rs::crc32c(mixed.substr(0, cut)), mixed.data() + cut, mixed.size() - cut);
    EXPECT_EQ(parts, whole);
    EXPECT_EQ(rs::crc32c_extend_portable(0, mixed.data(), mixed.size()), whole);
  }
  // The text form encodes the four checksum bytes with the highest first: E3 06 92 83 gives
  // 4waSgw==. Lowest first would give another string.
  EXPECT_EQ(rs::crc32c_base64(0xE3069283u), "4waSgw==");
}

TEST(RemoteStorageBackoff, PausesDoubleToTheCapAndTotalsFollowTheRule) {
  struct Case {
    int retry;
    double pause, total;
  };
  // First pause 0.1 s: K = 12.
  const std::vector<Case> cases = {{0, 0.1, 0.1},   {1, 0.2, 0.2},      {2, 0.4, 0.4},  {11, 204.8, 204.8},
                                   {12, 300, 409.6}, {13, 300, 709.6}, {14, 300, 1009.6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry);
    // The last argument stands in for the random source. A draw of 0.5 means no jitter, which lets
    // the exact values be compared.
    auto [pause, total] = rs::get_exponential_backoff_timing(c.retry, 0.1, [] { return 0.5; });
    EXPECT_NEAR(pause, c.pause, 1e-9);
    EXPECT_NEAR(total, c.total, 1e-9);
    // The extreme draws 0.0 and 1.0 move the pause by ten percent down and up. The jitter comes
    // after the cap, so a capped pause can reach 300 * 1.1 = 330 seconds.
    EXPECT_NEAR(rs::get_exponential_backoff_timing(c.retry, 0.1, [] { return 0.0; }).first, c.pause * 0.9, 1e-9);
    EXPECT_NEAR(rs::get_exponential_backoff_timing(c.retry, 0.1, [] { return 1.0; }).first, c.pause * 1.1, 1e-9);
  }
}

TEST(RemoteStorageChunkRule, ChunkGrowsInWholeMultiplesOnlyPastThePartLimit) {
  // The unit is 50 MiB, held as long long because 10000 * U is about 524 billion and does not fit
  // in 32 bits.
  const long long U = 50LL << 20;
  struct Case {
    long long size, parts, chunk, count;
  };
  // One byte past 10000 units needs 10001 parts of size U, so the chunk doubles, and 5000 full
  // chunks plus one for the last byte make 5001. With a limit of 1024 parts, 3072 units need a
  // chunk of 3 * U. A size of 0 keeps the unit and counts no chunks.
  const std::vector<Case> cases = {
      {0, 10000, U, 0},
      {U, 10000, U, 1},
      {U + 1, 10000, U, 2},
      {10000 * U, 10000, U, 10000},
      {10000 * U + 1, 10000, 2 * U, 5001},
      {1024 * U * 3, 1024, 3 * U, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const long long chunk = rs::get_upload_chunk_size(c.size, U, c.parts);
    EXPECT_EQ(chunk, c.chunk);
    EXPECT_EQ(rs::get_upload_chunks_count(c.size, chunk), c.count);
  }
}

TEST(RemoteStorageRetry, TimeoutsAreRepeatedRetryNumPlusOneTimes) {
  std::vector<double> slept;
  auto sleeper = [&](double s) { slept.push_back(s); };
  int calls = 0;
  // A retry number of 2 allows three repeats after the first call, hence four calls with a pause
  // of 3 seconds between them. The last failure is passed on without another pause. The sleeper
  // records the pauses, so the test does not wait.
  EXPECT_THROW(rs::retry_timeout_errors([&]() -> int { ++calls; throw utils::HttpTimeoutError("slow"); }, 2, 3,
                                        sleeper),
               utils::HttpTimeoutError);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(slept, std::vector<double>({3, 3, 3}));

  calls = 0;
  // RemoteStorageUploadFailed is repeated like a time-out. Calls one and two throw, the third
  // returns 42, and the value of the successful call comes back to the caller.
  EXPECT_EQ(rs::retry_timeout_errors(
                [&]() -> int {
                  if (++calls < 3) throw rs::RemoteStorageUploadFailed("again");
                  return 42;
                },
                2, 1, sleeper),
            42);
  EXPECT_EQ(calls, 3);

  calls = 0;
  // An error of another type leaves at once: one call and no repeat.
  EXPECT_THROW(rs::retry_timeout_errors([&]() -> int { ++calls; throw std::runtime_error("other"); }, 2, 1, sleeper),
               std::runtime_error);
  EXPECT_EQ(calls, 1);
}

// Gives each test one READY transfer job in the fake cloud, and reads back the PATCH requests that
// a job handler sends for it.
class RemoteStorageJobHandler : public testing::TarnelHelpersTest {
 protected:
  const std::string JOB = "0b1c2d3e-0000-4000-8000-0000000000e1";
  void SetUp() override {
    TarnelHelpersTest::SetUp();
    fake_->seed({{"jobs", json::array({{{"id", JOB}, {"status", "READY"}, {"type", "TRANSFER"}}})}});
    fake_->clear_requests();
  }
  // The pattern ends in $, so only requests to the job itself are taken and not those to a path
  // below it. The bodies keep the order in which the fake lists them.
  std::vector<json> patches() {
    std::vector<json> out;
    for (const auto& r : requests("PATCH", "jobs/v1/jobs/" + JOB + "/$")) out.push_back(r["body"]);
    return out;
  }
};

TEST_F(RemoteStorageJobHandler, StartsAndSendsProgressAtEachStepAndAtTheTotal) {
  // No processed count is given here, and the handler opens with a STARTED update that states 0.
  // With a step of 5 and a total of 7, the calls bringing the count to 5 and to 7 send an update;
  // those at 1 to 4 and at 6 send nothing.
  rs::TarnelJobHandler job(JOB, 7, std::nullopt, 5, api_.get());
  for (int i = 0; i < 7; ++i) job.update_progress(1);
  const std::vector<json> sent = patches();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], json({{"progress_total", 7}, {"progress_processed", 0}, {"status", "STARTED"}}));
  EXPECT_EQ(sent[1], json({{"progress_processed", 5}}));
  EXPECT_EQ(sent[2], json({{"progress_processed", 7}}));
  job.set_status("FAILED", "boom");
  EXPECT_EQ(patches().back(), json({{"status", "FAILED"}, {"error_message", "boom"}}));
}

TEST_F(RemoteStorageJobHandler, RefusedOrTimedOutUpdatesDoNotStopTheTransfer) {
  // The fault stays in force for every PATCH until it is cleared. With a step of 1 the single
  // update_progress call is due to send one, so the refusal is really met.
  fault("PATCH", "jobs/v1/jobs/", 400, -1);
  rs::TarnelJobHandler refused(JOB, 2, 0, 1, api_.get());
  EXPECT_NO_THROW(refused.update_progress(1));
  EXPECT_NO_THROW(refused.set_status("FAILED", "x"));
  fake_->clear_faults();
  const long long old_timeout = Config::TIMEOUT;
  // One second is shorter than the 3 second delay of the fault below, so the update runs into its
  // time-out.
  Config::TIMEOUT = 1;
  fake_->add_fault({{"method", "PATCH"}, {"path", "jobs/v1/jobs/"}, {"delay", 3}, {"times", -1}});
  // EXPECT_NO_THROW catches an exception and lets the test go on, so the line restoring the global
  // time-out is reached even when this check fails.
  EXPECT_NO_THROW(rs::TarnelJobHandler(JOB, 2, 0, 1, api_.get()).set_error_message("late"));
  Config::TIMEOUT = old_timeout;
  // The local count moves on although the cloud refused the update that reported it.
  EXPECT_EQ(refused.progress_processed(), 1);
}

TEST_F(RemoteStorageJobHandler, FileSetDownloadSharesOneTotalWithRunningOffsets) {
  const long long old = Config::DOWNLOAD_CHUNK_SIZE;
  Config::DOWNLOAD_CHUNK_SIZE = 1024;
  auto storage = rs::RemoteStorage::new_storage("S3", rs::StorageContext{});
  // With chunks of 1024 bytes the first file has 15 chunks, and the second, three bytes shorter,
  // rounds up to 15 as well. Both share the total of 30, and the second starts counting at 15. The
  // URLs are not fetched.
  const json files = json::array({{{"size", 15 * 1024}, {"url", "http://unused"}},
                                  {{"size", 15 * 1024 - 3}, {"url", "http://unused"}}});
  const auto maps = rs::TarnelJobHandler::prepare_file_set_download(files, *storage);
  // The setting is put back before the first ASSERT, because a failing ASSERT returns from the
  // test and would leave the small chunk size to later tests.
  Config::DOWNLOAD_CHUNK_SIZE = old;
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0], json({{"job_progress_total", 30}, {"job_progress_processed", 0}}));
  EXPECT_EQ(maps[1], json({{"job_progress_total", 30}, {"job_progress_processed", 15}}));
}

TEST(RemoteStorageBackends, MethodsPickTheirBackendAndOthersAreNotImplemented) {
  ASSERT_NE(rs::RemoteStorage::new_storage("S3", rs::StorageContext{}), nullptr);
  // The smart pointer returned here is a temporary that lives until the end of the comparison, so
  // the cast result is compared and not kept.
  EXPECT_NE(dynamic_cast<rs::GoogleCloudStorage*>(rs::RemoteStorage::new_storage("GCS", rs::StorageContext{}).get()),
            nullptr);
  auto azure = rs::RemoteStorage::new_storage("AZURE", rs::StorageContext{});
  ASSERT_NE(dynamic_cast<rs::AzureStorage*>(azure.get()), nullptr);
  // The chunk count is 1 although no file stands at that path: this backend answers without
  // needing the file.
  EXPECT_EQ(azure->get_upload_chunks_num("/nonexistent"), 1);
  EXPECT_THROW(azure->upload_file_by_path("k", "/nonexistent", json::object()), rs::PermissionError);
  auto b2 = rs::RemoteStorage::new_storage("B2", rs::StorageContext{});
  ASSERT_NE(dynamic_cast<rs::B2Storage*>(b2.get()), nullptr);
  EXPECT_THROW(b2->upload_file_by_path("k", "/nonexistent", json::object()), rs::PermissionError);
  rs::StorageContext with_transfer;
  with_transfer.transfer = {{"id", "t"}};
  // FILE gets a backend only when the context carries a transfer. That backend exists but does not
  // offer upload_file_by_path, unlike Azure and B2, which take the call and fail on the path.
  auto peer = rs::RemoteStorage::new_storage("FILE", with_transfer);
  ASSERT_NE(peer, nullptr);
  EXPECT_THROW(peer->upload_file_by_path("k", "/nonexistent", json::object()), rs::NotImplementedError);
  // Both must fail while the storage is being created: FILE because its context has no transfer,
  // FTP because no backend goes by that method.
  for (const auto& [method, context] : std::vector<std::pair<std::string, rs::StorageContext>>{
           {"FILE", rs::StorageContext{}}, {"FTP", rs::StorageContext{}}}) {
    SCOPED_TRACE(method);
    EXPECT_THROW(rs::RemoteStorage::new_storage(method, context), rs::NotImplementedError);
  }
}

TEST(RemoteStorageBackends, ForbiddenDestinationIsRefusedBeforeAnyRequest) {
  const fs::path dir = testing::fresh_dir("rs_forbidden", "case");
  fs::create_directories(dir / "scan" / "locked");
  auto storage = rs::RemoteStorage::new_storage("S3", rs::StorageContext{});
  rs::DownloadOptions options;
  options.download_url = "http://127.0.0.1:9/never";
  const std::vector<std::string> access = {(dir / "scan").string()};
  const std::vector<std::string> forbidden = {(dir / "scan" / "locked").string()};
  // The first target lies outside the allowed folder. The second lies inside it but also under the
  // forbidden one, which shows that a forbidden folder wins over an allowed parent.
  for (const fs::path target : {dir / "outside.mov", dir / "scan" / "locked" / "clip.mov"}) {
    SCOPED_TRACE(target.string());
    // The exception is caught by hand because its text is compared too. A request to the URL would
    // have ended in a different error than PermissionError.
    try {
      storage->download_file(target.string(), options, forbidden, access);
      ADD_FAILURE() << "no error";
    } catch (const rs::PermissionError& e) {
      EXPECT_EQ(std::string(e.what()), "Download to destination is not allowed " + target.string());
    }
    EXPECT_FALSE(fs::exists(target));
  }
  fs::remove_all(dir);
}

TEST(RemoteStorageLeftovers, EmptyPlaceholderGoesOnlyBesideSideFiles) {
  const fs::path dir = testing::fresh_dir("rs_leftover", "case");
  struct Case {
    std::string name, content;
    bool side_file, removed;
  };
  const std::vector<Case> cases = {
      {"empty with record", "", true, true},
      {"empty without side files", "", false, false},
      {"not empty with record", "bytes", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (dir / "clip.mov").string();
    // The unnamed stream closes at the end of the statement, so the content is on disk before the
    // removal looks at the file size.
    std::ofstream(out) << c.content;
    if (c.side_file) std::ofstream(rs::download_metadata_path(out)) << "{}";
    rs::remove_previous_download_file(out);
    EXPECT_EQ(fs::exists(out), !c.removed);
    // Removing a path that is already gone is not an error here, so one clean-up serves every case
    // and the next one starts without leftovers.
    fs::remove(out);
    fs::remove(rs::download_metadata_path(out));
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tsg

namespace tsg {
namespace {

// A cloud copy of a local row: one cloud file record and transfer job per
// case and, when given, the file's object in the fake's store.
class RemoteStoragePresence : public testing::TarnelHelpersTest {
 protected:
  const std::string ASSET = "0b1c2d3e-0000-4000-8000-0000000000d1";
  void SetUp() override {
    TarnelHelpersTest::SetUp();
    fake_->seed({{"assets", json::array({{{"id", ASSET}}})}});
    // The local row states a size of 100; the checks compare the object in the store with it. Its
    // asset is the one seeded in the cloud.
    row_.directory_path = "media";
    row_.filename = "clip.mov";
    row_.file_type = "FILE";
    row_.size = 100;
    row_.asset_id = Uuid::parse(ASSET);
    db_files.atomic_save(row_);
  }
  // The ids of case `n`: (file, job).
  std::pair<std::string, std::string> seed_case(int n, const std::optional<std::string>& object) {
    // Two digits complete the last group of the id to the twelve a UUID needs, so case 3 ends in
    // 000000000103. Numbers above 99 would not fit.
    const std::string file_id = fmt::format("0b1c2d3e-0000-4000-8000-0000000001{:02d}", n);
    const std::string job_id = fmt::format("0b1c2d3e-0000-4000-8000-0000000002{:02d}", n);
    fake_->seed({{"files", json::array({{{"id", file_id}, {"asset_id", ASSET}, {"type", "FILE"}, {"name", "clip.mov"},
                                         {"directory_path", "media"}, {"status", "OPEN"},
                                         {"storage_id", testing::HELPER_REMOTE_STORAGE}}})},
                 {"jobs", json::array({{{"id", job_id}, {"status", "STARTED"}, {"type", "TRANSFER"}}})}});
    // Without an object only the cloud records exist, and a GET for the file finds nothing. The
    // PUT made here also shows up in the list of requests of the fake.
    if (object) {
      utils::HttpRequest request;
      request.method = "PUT";
      request.url = fake_->url + "/objects/files/" + file_id;
      request.body = *object;
      EXPECT_LT(utils::perform(request).status, 300);
    }
    return {file_id, job_id};
  }
  json cloud(const std::string& table, const std::string& id) {
    const json state = fake_->state();
    for (const json& r : state[table])
      if (r.value("id", "") == id) return r;
    // A missing record becomes a null value, on which a lookup of status gives null again; the
    // comparison in the test then fails instead of crashing.
    return nullptr;
  }
  // Reads the row from the database again, because the copy held by a test would not show whether
  // the flag was really saved.
  bool skip_upload_saved() { return db_files.select<FileModel>("WHERE \"id\" = ?", row_.id).at(0).skip_upload; }
  FileModel row_;
};

TEST_F(RemoteStoragePresence, OnlyACopyOfTheSameSizeCountsAsPresent) {
  struct Case {
    std::string name;
    std::optional<std::string> object;  // absent: no object (404)
    int server_errors;                  // 500 answers before the object's
    std::string outcome;                // "present", "absent", "other size", "error"
  };
  // One 500 is survived and a second in a row is not, so the check makes two attempts. A size of
  // 99 against the 100 of the row is an error, whereas a missing object is an ordinary no.
  const std::vector<Case> cases = {
      {"same size", std::string(100, 'x'), 0, "present"},
      {"same size after one server error", std::string(100, 'x'), 1, "present"},
      {"server errors twice", std::string(100, 'x'), 2, "error"},
      {"other size", std::string(99, 'x'), 0, "other size"},
      {"no object", std::nullopt, 0, "absent"},
  };
  // Each case gets its own file and job ids, so a file closed by one case cannot satisfy the
  // checks of the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [file_id, job_id] = seed_case(++n, c.object);
    fake_->clear_faults();
    if (c.server_errors)
      fake_->add_fault({{"method", "GET"}, {"path", "^/objects/files/"}, {"status", 500}, {"times", c.server_errors}});
    // A case that found its copy has saved skip_upload as true. The row is read and reset, or the
    // later checks for an unset flag would see the old result.
    FileModel row = db_files.select<FileModel>("WHERE \"id\" = ?", row_.id).at(0);
    row.skip_upload = false;
    db_files.atomic_save(row);
    if (c.outcome == "present") {
      EXPECT_TRUE(rs::file_already_present_on_remote_storage(row, db_files, file_id, job_id, *api_));
      EXPECT_TRUE(skip_upload_saved());
      EXPECT_EQ(cloud("files", file_id)["status"], "CLOSED");
      EXPECT_EQ(cloud("jobs", job_id)["status"], "SKIPPED");
      EXPECT_EQ(cloud("jobs", job_id)["error_message"], "File already exists on storage.");
      continue;
    }
    if (c.outcome == "absent") {
      EXPECT_FALSE(rs::file_already_present_on_remote_storage(row, db_files, file_id, job_id, *api_));
    } else if (c.outcome == "other size") {
      EXPECT_THROW(rs::file_already_present_on_remote_storage(row, db_files, file_id, job_id, *api_),
                   rs::RemoteFileValidationError);
    } else {
      EXPECT_ANY_THROW(rs::file_already_present_on_remote_storage(row, db_files, file_id, job_id, *api_));
    }
    // All three outcomes other than present must leave the local row, the cloud file and the job
    // as they were, so that an upload can still follow.
    EXPECT_FALSE(skip_upload_saved());
    EXPECT_EQ(cloud("files", file_id)["status"], "OPEN");
    EXPECT_EQ(cloud("jobs", job_id)["status"], "STARTED");
  }
}

// The answer of the trickled GET on `path_regex` once the fake has finished
// with it: how many body bytes it wrote before the client went away.
long long trickled_body_bytes(testing::CloudFake& fake, const std::string& path_regex) {
  // The fake may notice the closed connection only after the check has returned, so this polls for
  // up to 1500 * 20 ms, or 30 seconds.
  for (int i = 0; i < 1500; ++i) {
    for (const json& r : fake.requests(path_regex))
      if (r.value("method", "") == "GET" && r.value("body_done", false)) return r.value("body_sent", -1LL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The -1 would pass the upper limit that the caller compares it with; the failure recorded here
  // is what makes the test fail.
  ADD_FAILURE() << "no finished GET on " << path_regex;
  return -1;
}

// Each check that needs only an object's headers reads them without its body:
// the body of a GET that a slow source sends byte by byte is cut after at most
// a byte or two instead of being fetched whole.
TEST_F(RemoteStoragePresence, HeadersOnlyChecksFetchNoBody) {
  const std::vector<std::string> checks = {"object check", "cloud copy check", "object size",
                                           "source headers with HEAD refused"};
  int n = 0;
  for (const std::string& check : checks) {
    SCOPED_TRACE(check);
    auto [file_id, job_id] = seed_case(++n, std::string(100, 'x'));
    // The pattern is anchored to the object of this case, so a finished GET of an earlier case
    // cannot be taken for the current one.
    const std::string object = "^/objects/files/" + file_id + "$";
    const std::string url = fake_->url + "/objects/files/" + file_id;
    fake_->clear_faults();
    fake_->add_fault({{"method", "GET"}, {"path", object}, {"trickle", 0.05}});
    FileModel row = db_files.select<FileModel>("WHERE \"id\" = ?", row_.id).at(0);
    if (check == "object check") {
      EXPECT_TRUE(remote_storage::object_already_present_on_remote_storage(*api_, url, 100, "", "", "", false, 10,
                                                                           false));
    } else if (check == "cloud copy check") {
      EXPECT_TRUE(rs::file_already_present_on_remote_storage(row, db_files, file_id, job_id, *api_));
    } else if (check == "object size") {
      EXPECT_EQ(rs::get_remote_file_object_size(*api_, {{"asset_id", ASSET}, {"id", file_id}}), 100);
    } else {
      // Added beside the slow GET, this refusal forces the header lookup to fall back to a GET,
      // whose body must be cut as well.
      fake_->add_fault({{"method", "HEAD"}, {"path", object}, {"status", 403}});
      const utils::HttpHeaders headers = rs::get_source_file_headers(url);
      EXPECT_EQ(utils::find_header(headers, "Content-Length"), "100");
    }
    // A body read whole would count 100 bytes. The limit of 2 leaves room for what is sent before
    // the closed connection is noticed.
    EXPECT_LE(trickled_body_bytes(*fake_, object), 2);
  }
}

// The checks in a child with its own /dev (a private mount namespace): exit 0
// when its /dev/null is still the character device afterwards, 3 when it is
// not, 77 when this host gives no mount namespace.
const bool g_private_dev_child = utils::register_child_entry("remote_storage_test.private_dev", [](const json& start) {
  // The mounts are made private before the tmpfs goes over /dev; otherwise the new mount could
  // spread back to the namespace of the host. These calls need privileges, so a refusal is
  // reported as 77 and not as a failure.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
    return 77;
  // The fresh /dev is empty, so the nodes the process may need are made by hand, all under major
  // number 1.
  for (const auto& [name, minor] : std::vector<std::pair<std::string, int>>{{"null", 3}, {"zero", 5}, {"urandom", 9}})
    if (::mknod(("/dev/" + name).c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return 77;
  const std::string url = start.at("url").get<std::string>();
  TarnelAPI api("app-1", start.at("cloud").get<std::string>(), "token-1");
  remote_storage::object_already_present_on_remote_storage(api, url, 100, "", "", "", false, 10, false);
  rs::get_remote_file_object_size(api, start.at("file"));
  rs::get_source_file_headers(url);  // its HEAD is refused: the GET stands in
  struct stat st {};
  // Type and device number are both compared: a regular file put in place of the node fails the
  // first, another device the second.
  return ::stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3) ? 0 : 3;
});

// /dev/null, the target that headers-only requests once had, stays the device.
TEST_F(RemoteStoragePresence, HeadersOnlyChecksLeaveDevNullTheDevice) {
  auto [file_id, job_id] = seed_case(1, std::string(100, 'x'));
  const std::string url = fake_->url + "/objects/files/" + file_id;
  fake_->add_fault({{"method", "HEAD"}, {"path", "^/objects/files/"}, {"status", 403}});
  // The work runs in a child because unshare changes the process that calls it, and the test
  // process must keep its own view of /dev.
  auto child = utils::start_process("remote_storage_test.private_dev",
                                    {{"url", url}, {"cloud", fake_->url}, {"file", {{"asset_id", ASSET}, {"id", file_id}}}},
                                    "private_dev_child");
  ASSERT_TRUE(child->join(120));
  if (child->exitcode() == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(child->exitcode(), 0);
  std::vector<std::string> asked;
  for (const json& r : fake_->requests("^/objects/files/"))
    if (r.value("method", "") != "PUT") asked.push_back(r.value("method", ""));
  // One GET each for the object check and the size, then the refused HEAD and the GET replacing
  // it. This shows that the child really ran all three checks before it looked at the device.
  EXPECT_EQ(asked, std::vector<std::string>({"GET", "GET", "HEAD", "GET"}));
}

// The finished file reaches its final name whole, also when it lies on
// another file system (/dev/shm is a tmpfs), replacing what stood there and
// leaving no hidden copy; a destination that cannot be written keeps the
// source for a later attempt.
TEST(RemoteStorageMove, FinishedFileReachesItsNameWholeAcrossFileSystems) {
  const fs::path dir = testing::fresh_dir("rs_move", "across");
  const fs::path shm = testing::fresh_dir("/dev/shm/rs_move", "across");
  struct Case {
    fs::path source_dir;
    bool destination_exists;
  };
  int n = 0;
  // The destination is in dir each time, so the cases with a source in shm have to cross file
  // systems, where a plain rename does not work.
  for (const Case& c : {Case{dir, false}, Case{dir, true}, Case{shm, false}, Case{shm, true}}) {
    SCOPED_TRACE(c.source_dir.string() + (c.destination_exists ? " over a file" : ""));
    const std::string source = (c.source_dir / (".data" + std::to_string(++n))).string();
    const std::string output = (dir / ("clip" + std::to_string(n) + ".mov")).string();
    // Length and letter both depend on the case: case 2 writes 100002 times the letter c. A short
    // copy or bytes from another case would show.
    const std::string bytes(100000 + n, 'a' + static_cast<char>(n));
    std::ofstream(source, std::ios::binary) << bytes;
    if (c.destination_exists) std::ofstream(output) << "old";
    rs::move_file_into_place(source, output);
    EXPECT_EQ(testing::read_file(output), bytes);
    EXPECT_FALSE(fs::exists(source));
  }
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no hidden copy left

  const std::string source = (shm / ".data").string();
  std::ofstream(source) << "kept";
  // The parent folder of the destination does not exist, so the move fails, and the source must
  // still hold its bytes afterwards.
  EXPECT_THROW(rs::move_file_into_place(source, (dir / "missing" / "clip.mov").string()), std::system_error);
  EXPECT_EQ(testing::read_file(source), "kept");
  fs::remove_all(dir);
  fs::remove_all(shm);
}

}  // namespace
}  // namespace tsg
