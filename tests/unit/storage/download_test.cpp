// Downloads through URLs (single GET and chunked, resumable ranges) against
// the cloud fake's object store, with KiB chunks.
#include "storage/common.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "storage/concurrent_download.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"
#include "platform/child_entry.h"
#include "core/files.h"
#include "platform/process_child.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using remote_storage::DownloadOptions;

// Tests set the download chunk size to this value, so a few KiB are enough to reach the chunked
// road.
constexpr long long CHUNK = 1024;
const std::string JOB = "0b1c2d3e-0000-4000-8000-0000000000d1";
const std::string TRANSFER = "0b1c2d3e-0000-4000-8000-0000000000d2";
const std::string SOURCE_STORAGE = "0b1c2d3e-0000-4000-8000-0000000000d3";
const std::string FILE_ID = "0b1c2d3e-0000-4000-8000-0000000000d4";

// A fixed generator: the same size and seed give the same bytes, so a test can compare without
// storing data. The byte is taken from bits 16 to 23 because the lowest bits of such a generator
// repeat after very few steps.
std::string bytes_of(size_t n, unsigned seed = 7) {
  std::string out(n, '\0');
  unsigned v = seed;
  for (auto& c : out) {
    v = v * 1103515245u + 12345u;
    c = static_cast<char>(v >> 16);
  }
  return out;
}

// A download in a child process of this binary (for the kill test).
const bool g_download_child = utils::register_child_entry("remote_storage_test.download", [](const json& start) {
  // The child is a process of its own and does not see the settings changed by the test, so the
  // chunk size is handed over as a start value.
  Config::DOWNLOAD_CHUNK_SIZE = start.at("chunk_size").get<long long>();
  DownloadOptions options;
  options.file_key = "child";
  options.download_url = start.at("url").get<std::string>();
  // The parent resumes this download with the same file id, which the side record is matched
  // against. The file_key differs between the two and does not prevent the resume.
  options.file_id = FILE_ID;
  remote_storage::download_file(start.at("output").get<std::string>(), options);
  return 0;
});

// Runs downloads against one cloud fake shared by the suite. Each test gets a fresh fake state,
// its own folder and small limits; the helpers place objects, inject faults and read back which
// ranges were asked for.
class RemoteStorageDownload : public ::testing::Test {
 protected:
  // The fake is a static member, so a derived fixture inherits both this start and the stop below
  // and uses the same object for its own suite.
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh();
    // These settings are global to the process. The old values are kept here and put back in
    // TearDown so that other suites do not run with KiB chunks.
    old_chunk_ = Config::DOWNLOAD_CHUNK_SIZE;
    old_timeout_ = Config::TIMEOUT;
    Config::DOWNLOAD_CHUNK_SIZE = CHUNK;
    Config::TIMEOUT = 20;
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    time_.attach(*api_);
    dir_ = testing::fresh_dir("rs_download", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    out_ = (dir_ / "clip.mov").string();
  }
  void TearDown() override {
    Config::DOWNLOAD_CHUNK_SIZE = old_chunk_;
    Config::TIMEOUT = old_timeout_;
    fs::remove_all(dir_);
  }

  std::string put_object(const std::string& key, const std::string& data, const std::string& advertise = "") {
    utils::HttpRequest request;
    request.method = "PUT";
    request.url = fake_->url + "/objects/" + key;
    request.body = data;
    if (!advertise.empty()) request.headers.emplace_back("x-fake-advertise", advertise);
    EXPECT_EQ(utils::perform(request).status, 200);
    // The upload is dropped from the log, so a test sees only the requests made by the download.
    fake_->clear_requests();
    return request.url;
  }
  // Range headers of the GETs on `path_regex` ("" for a GET without one).
  std::vector<std::string> gets(const std::string& path_regex) {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests(path_regex)) {
      if (r.value("method", "") != "GET") continue;
      const json& h = r["headers"];
      // A GET for the whole object has no Range header and is listed as an empty text. Ranges may
      // arrive in any order, so callers with several of them sort or count the list.
      out.push_back(h.contains("Range") ? h["Range"].get<std::string>() : "");
    }
    return out;
  }
  size_t count_of(const std::vector<std::string>& v, const std::string& x) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), x));
  }
  // The fault applies only to GETs whose Range starts with the given text, so 1024- hits the
  // second chunk and leaves the others alone. A times of -1 keeps it in force until the faults are
  // cleared.
  void range_fault(const std::string& key, const std::string& range_prefix, json extra, int times = 1) {
    json spec = {{"method", "GET"}, {"path", "^/objects/" + key + "$"},
                 {"match_headers", {{"Range", "^bytes=" + range_prefix}}}, {"times", times}};
    // The extra fields are merged last, so they decide what the fake answers and could also
    // replace one of the default fields.
    spec.update(extra);
    fake_->add_fault(spec);
  }
  DownloadOptions options(const std::string& url) {
    DownloadOptions o;
    o.file_key = "clip";
    o.download_url = url;
    o.file_id = FILE_ID;
    // The options hold a plain pointer; the fixture owns the API object, which outlives the
    // download call.
    o.tarnel_api = api_.get();
    return o;
  }
  std::string md5_of(const std::string& path) { return utils::calc_hash_md5(path); }
  // True while either the record or the partly filled data file is there. A finished download must
  // have removed both.
  bool side_files_left() {
    return fs::exists(remote_storage::download_metadata_path(out_)) ||
           fs::exists(remote_storage::download_data_path(out_));
  }
  // Throws when the record is missing or not complete JSON, which a test polling a running
  // download has to expect.
  json record() {
    return json::parse(testing::read_file(remote_storage::download_metadata_path(out_)));
  }
  void seed_job() { fake_->seed({{"jobs", json::array({{{"id", JOB}, {"status", "READY"}, {"type", "TRANSFER"}}})}}); }
  std::string job_status() {
    json jobs = fake_->state().value("jobs", json());
    // The table may come as an object keyed by id or as a list of records; both shapes are read.
    // An unknown job gives an empty status.
    if (jobs.is_object()) return jobs.value(JOB, json::object()).value("status", "");
    for (const auto& j : jobs)
      if (j.value("id", "") == JOB) return j.value("status", "");
    return "";
  }

  static inline testing::SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
  testing::FakeTime time_;
  fs::path dir_;
  std::string out_;
  long long old_chunk_ = 0, old_timeout_ = 0;
};

TEST_F(RemoteStorageDownload, ExactlyOneChunkIsOneGetAndOneByteMoreIsTwoRanges) {
  struct Case {
    size_t size;
    std::vector<std::string> expected_gets;
  };
  // At exactly 1024 bytes there is one plain GET. At 1025 the second range still asks for a full
  // chunk up to 2047, although the object ends at byte 1024, and the answer is simply shorter.
  const std::vector<Case> cases = {
      {CHUNK, {""}},
      {CHUNK + 1, {"bytes=0-1023", "bytes=1024-2047"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = bytes_of(c.size);
    const std::string url = put_object("k", data);
    remote_storage::download_file(out_, options(url));
    std::vector<std::string> got = gets("^/objects/k$");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected_gets);
    EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
    EXPECT_FALSE(side_files_left());
    fs::remove(out_);
  }
}

TEST_F(RemoteStorageDownload, ChunkFailingFivePassesKeepsTheRecordAndARerunFetchesOnlyIt) {
  seed_job();
  // 3082 bytes make four chunks, the last of 10 bytes. Only the third, bytes 2048 to 3071, fails,
  // and it does so on every pass.
  const std::string data = bytes_of(3 * CHUNK + 10);
  const std::string url = put_object("k", data);
  range_fault("k", "2048-", {{"status", 500}}, -1);
  DownloadOptions o = options(url);
  o.job_id = JOB;
  EXPECT_THROW(remote_storage::download_file(out_, o), remote_storage::RetryDownload);
  // The failing chunk is asked for once in each of five passes. The other three are marked 1 in
  // the record and kept for the next run.
  EXPECT_EQ(count_of(gets("^/objects/k$"), "bytes=2048-3071"), 5u);
  EXPECT_FALSE(fs::exists(out_));  // the empty placeholder is gone again
  EXPECT_EQ(record()["chunks_download_status"], json({{"1", 1}, {"2", 1}, {"3", 0}, {"4", 1}}));
  EXPECT_EQ(job_status(), "FAILED");

  fake_->clear_faults();
  fake_->clear_requests();
  remote_storage::download_file(out_, o);
  // The rerun trusts the chunks marked 1 and asks for the missing one alone. The checksum below
  // shows that old and new bytes fit together.
  EXPECT_EQ(gets("^/objects/k$"), std::vector<std::string>({"bytes=2048-3071"}));
  EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
  EXPECT_FALSE(side_files_left());
}

// A resumable download whose part file was swapped for a link to a file
// elsewhere never writes through that link: the resume is refused, the link
// goes, and the next run downloads afresh; the other file keeps its bytes.
TEST_F(RemoteStorageDownload, PartFileSwappedForALinkIsNeverWrittenThrough) {
  const std::string data = bytes_of(3 * CHUNK + 10);
  const std::string url = put_object("k", data);
  range_fault("k", "2048-", {{"status", 500}}, -1);
  // This first run is meant to fail: it leaves the record and the part file that the rest of the
  // test tampers with.
  EXPECT_THROW(remote_storage::download_file(out_, options(url)), remote_storage::RetryDownload);
  const std::string part = remote_storage::download_data_path(out_);
  ASSERT_TRUE(fs::exists(part));
  ASSERT_TRUE(fs::exists(remote_storage::download_metadata_path(out_)));
  // The target lies beside the test folder, not in it, so TearDown does not remove it and the test
  // has to do so at its end.
  const fs::path outside = dir_.parent_path() / (dir_.filename().string() + "_outside");
  // It has the full length of the download, so a check of the file size alone would not tell it
  // from the real part file.
  std::ofstream(outside) << std::string(data.size(), 'o');
  fs::remove(part);
  fs::create_symlink(outside, part);

  fake_->clear_faults();
  // Both endings are accepted here, an error or a fresh download. What counts is that the outside
  // file is unchanged and the link is gone.
  try {
    remote_storage::download_file(out_, options(url));
  } catch (const std::exception&) {
    // refused: a later run starts over
  }
  EXPECT_TRUE(testing::read_file(outside) == std::string(data.size(), 'o'));
  EXPECT_FALSE(fs::is_symlink(part));
  // If the run above was refused, one more run must succeed from the start. The outside file is
  // then compared a second time.
  if (!fs::exists(out_) || md5_of(out_) != utils::md5_hex(data)) remote_storage::download_file(out_, options(url));
  EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
  EXPECT_TRUE(testing::read_file(outside) == std::string(data.size(), 'o'));
  EXPECT_FALSE(side_files_left());
  fs::remove(outside);
}

TEST_F(RemoteStorageDownload, SideRecordsThatDoNotDescribeTheSourceAreDiscarded) {
  const std::string data = bytes_of(2 * CHUNK + 5);
  const std::string url = put_object("k", data);
  // Describes 2053 bytes in three chunks, all marked done. The job and the asset are null because
  // the default options name neither.
  const json full = {{"chunks_download_status", {{"1", 1}, {"2", 1}, {"3", 1}}},
                     {"file_size", data.size()},
                     {"chunk_size", CHUNK},
                     {"chunks_num", 3},
                     {"job_id", nullptr},
                     {"source_asset_id", nullptr},
                     {"source_file_id", FILE_ID}};
  struct Case {
    std::string name;
    std::string record;
    std::string data_file;
    size_t range_gets;
  };
  json no_source = full;
  no_source.erase("source_file_id");
  json other_size = full;
  other_size["file_size"] = data.size() + 1;
  json other_source = full;
  other_source["source_file_id"] = "0b1c2d3e-0000-4000-8000-0000000000ff";
  // In the valid case the data file is already right, so no range is fetched. The others hold X
  // bytes: if the record were believed, the wrong bytes would reach the destination and the
  // checksum would differ. The last case has a matching record but only 1024 of the 2053 bytes.
  const std::vector<Case> cases = {
      {"valid record resumes", full.dump(), data, 0},
      {"without source_file_id", no_source.dump(), std::string(data.size(), 'X'), 3},
      {"another file_size", other_size.dump(), std::string(data.size(), 'X'), 3},
      {"another source", other_source.dump(), std::string(data.size(), 'X'), 3},
      {"unreadable", "{not json", std::string(data.size(), 'X'), 3},
      {"data file shorter than the record", full.dump(), std::string(CHUNK, 'X'), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    std::ofstream(remote_storage::download_metadata_path(out_)) << c.record;
    std::ofstream(remote_storage::download_data_path(out_), std::ios::binary) << c.data_file;
    remote_storage::download_file(out_, options(url));
    // Zero ranges means the earlier data was taken over; three means everything was fetched again.
    EXPECT_EQ(gets("^/objects/k$").size(), c.range_gets);
    EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
    EXPECT_FALSE(side_files_left());
    fs::remove(out_);
  }
}

// Adds the cloud records for a transfer from a source storage, including the object key of the
// file, which the fake needs to answer requests for new URLs.
class RemoteStorageTransferDownload : public RemoteStorageDownload {
 protected:
  void SetUp() override {
    RemoteStorageDownload::SetUp();
    fake_->seed({{"storages", json::array({{{"id", SOURCE_STORAGE}, {"name", "s3"}, {"method", "S3"},
                                            {"settings", json::object()}}})},
                 {"transfers_to", json::array({{{"id", TRANSFER}, {"original_storage_id", SOURCE_STORAGE},
                                                {"destination_storage_id", "dest"}}})},
                 {"files", json::array({{{"id", FILE_ID}, {"object_key", "obj"}}})}});
  }
  // Each POST to this path is one request for a fresh URL, so the length of the list is the number
  // of refreshes.
  std::vector<json> url_posts() {
    std::vector<json> out;
    for (const auto& r : fake_->requests("transfers/" + TRANSFER + "/urls/$"))
      if (r.value("method", "") == "POST") out.push_back(r);
    return out;
  }
};

TEST_F(RemoteStorageTransferDownload, RefusedRangeGetsANewUrlForTheFile) {
  const std::string data = bytes_of(2 * CHUNK + 1);
  DownloadOptions o = options(put_object("obj", data));
  o.transfer_id = TRANSFER;
  // The 403 is given once, to the second of three chunks (2049 bytes). It is read as a URL that is
  // no longer accepted, so a new one is requested instead of repeating the old.
  range_fault("obj", "1024-", {{"status", 403}});
  remote_storage::download_file(out_, o);
  EXPECT_EQ(url_posts().size(), 1u);
  // Only the refused chunk travels over the new signed URL, with its range unchanged; the single
  // entry shows that the finished chunks were not fetched again.
  json signed_gets = fake_->requests("^/signed/" + TRANSFER + "/$");
  ASSERT_EQ(signed_gets.size(), 1u);
  EXPECT_EQ(signed_gets[0]["query"].value("file_id", ""), FILE_ID);
  EXPECT_EQ(signed_gets[0]["headers"].value("Range", ""), "bytes=1024-2047");
  EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
}

TEST_F(RemoteStorageTransferDownload, RangesRefusedForEverEndTheDownload) {
  DownloadOptions o = options(put_object("obj", bytes_of(2 * CHUNK + 1)));
  o.transfer_id = TRANSFER;
  // The pattern covers the first URL and every signed one, so a refresh cannot help. The test
  // shows that the loop of refusal and refresh still comes to an end.
  fake_->add_fault({{"method", "GET"}, {"path", "^/(objects/obj|signed/)"}, {"status", 403},
                    {"match_headers", {{"Range", "^bytes=1024-"}}}, {"times", -1}});
  EXPECT_THROW(remote_storage::download_file(out_, o), remote_storage::RetryDownload);
  // Three refreshes that bring nothing are free, then every pass counts.
  EXPECT_EQ(url_posts().size(), 7u);
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(RemoteStorageDownload, WrongRangeAnswersAreFetchedAgain) {
  const std::vector<std::pair<std::string, json>> cases = {
      {"whole-object 200", {{"whole", true}}},
      {"short body", {{"short", 5}}},
      {"dropped connection", {{"drop", true}}},
      {"server error", {{"status", 500}}},
  };
  const std::string data = bytes_of(2 * CHUNK + 1);
  const std::string url = put_object("k", data);
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    fake_->clear_requests();
    // The fault strikes once, so the chunk must be asked for exactly twice: the bad answer is
    // thrown away and the second one is used.
    range_fault("k", "1024-", fault);
    remote_storage::download_file(out_, options(url));
    EXPECT_EQ(count_of(gets("^/objects/k$"), "bytes=1024-2047"), 2u);
    EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
    EXPECT_FALSE(side_files_left());
    fs::remove(out_);
  }
}

// Ranges are written to the data file as they arrive: an answer longer than
// its range must never reach the next chunk's bytes, which the record of an
// earlier run already claims.
TEST_F(RemoteStorageDownload, OverlongRangeAnswerLeavesTheNextChunkAlone) {
  const std::string data = bytes_of(3 * CHUNK);
  const std::string url = put_object("k", data);
  range_fault("k", "1024-", {{"status", 500}}, -1);
  EXPECT_THROW(remote_storage::download_file(out_, options(url)), remote_storage::RetryDownload);
  // Chunk 3 is marked done after the first run, so the next run will not fetch it again, and
  // damage to its bytes would stay in the file.
  EXPECT_EQ(record()["chunks_download_status"], json({{"1", 1}, {"2", 0}, {"3", 1}}));

  fake_->clear_faults();
  fake_->clear_requests();
  // The answer brings 2048 bytes for a range of 1024. Written in full, it would cover offsets 1024
  // to 3071 and overwrite all of chunk 3 with Z.
  range_fault("k", "1024-", {{"status", 206}, {"body", std::string(2 * CHUNK, 'Z')}});
  remote_storage::download_file(out_, options(url));
  // The overlong answer does not count as a finished chunk; the same range is asked for again and
  // chunk 3 is not.
  EXPECT_EQ(gets("^/objects/k$"), std::vector<std::string>({"bytes=1024-2047", "bytes=1024-2047"}));
  EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
  EXPECT_FALSE(side_files_left());
}

TEST_F(RemoteStorageDownload, ChecksumsAreCheckedBeforeTheMove) {
  struct Case {
    std::string name;
    size_t size;
    std::string advertise;
    json wrong;  // fields of the object's record that state another checksum
    std::string error_start;
  };
  // 100 bytes arrive in a single GET, 3000 in three ranges, so each checksum is tested on both
  // roads. The last case states nothing wrong and must pass with both checksums present.
  const std::vector<Case> cases = {
      {"sha1 single", 100, "sha1", {{"content_sha1", std::string(40, '0')}}, "SHA1 doesn't match"},
      {"sha1 chunked", 3000, "sha1", {{"content_sha1", std::string(40, '0')}}, "SHA1 doesn't match"},
      {"crc32c single", 100, "crc32c", {{"goog_hash", "crc32c=AAAAAA==, md5=x"}}, "crc32c doesn't match"},
      {"crc32c chunked", 3000, "crc32c", {{"goog_hash", "crc32c=AAAAAA==, md5=x"}}, "crc32c doesn't match"},
      {"both right", 3000, "sha1,crc32c", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = bytes_of(c.size);
    const std::string url = put_object("k", data, c.advertise);
    if (!c.wrong.empty()) {
      json upload = c.wrong;
      upload["id"] = "k";
      // Overrides what the fake states about the object while the bytes stay right, so the
      // mismatch can only come from the stated checksum.
      fake_->seed({{"uploads", json::array({upload})}});
    }
    if (c.error_start.empty()) {
      remote_storage::download_file(out_, options(url));
      EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
    } else {
      try {
        remote_storage::download_file(out_, options(url));
        ADD_FAILURE() << "no error";
      } catch (const remote_storage::ChecksumValidationError& e) {
        // rfind with position 0 looks only at the start of the text, so this tests the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
      }
      EXPECT_FALSE(fs::exists(out_));
    }
    // Unlike a download with a missing chunk, one with a wrong checksum keeps no side files: there
    // is nothing in them worth resuming.
    EXPECT_FALSE(side_files_left());
    fs::remove(out_);
  }
}

TEST_F(RemoteStorageDownload, UnwritableDestinationLeavesNothing) {
  const std::string url = put_object("k", bytes_of(3000));
  std::ofstream(dir_ / "plain") << "a file, not a folder";
  // The path runs through a regular file, so no file can be created there. The error has to come
  // before the first GET.
  const std::string out = (dir_ / "plain" / "clip.mov").string();
  try {
    remote_storage::download_file(out, options(url));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Download to file location<" + out +
                                         "> failed. Cannot open/write to target location to start download"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(testing::read_file(dir_ / "plain"), "a file, not a folder");
  EXPECT_TRUE(gets("^/objects/k$").empty());
}

// A destination that is not a regular file (a FIFO here, standing in for a
// device node such as /dev/null) is refused before any byte is fetched, on
// both roads, and stays what it was.
TEST_F(RemoteStorageDownload, DestinationThatIsNotARegularFileIsLeftAlone) {
  // One chunk takes the single GET, three chunks the ranges; both have to make the same check.
  for (size_t size : {static_cast<size_t>(CHUNK), static_cast<size_t>(3 * CHUNK)}) {
    SCOPED_TRACE(size);
    const std::string url = put_object("k", bytes_of(size));
    // Opening a FIFO for writing normally blocks until a reader comes, so a download that simply
    // opened its destination would hang here.
    ASSERT_EQ(::mkfifo(out_.c_str(), 0600), 0);
    try {
      remote_storage::download_file(out_, options(url));
      ADD_FAILURE() << "no error";
    } catch (const remote_storage::PermissionError& e) {
      EXPECT_EQ(std::string(e.what()), "Download destination " + out_ + " exists and is not a regular file");
    }
    struct stat st {};
    // lstat looks at the name itself, so a link put in its place would be noticed too.
    ASSERT_EQ(::lstat(out_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(gets("^/objects/k$").empty());
    EXPECT_FALSE(side_files_left());
    fs::remove(out_);
  }
}

// The single GET syncs its whole data file while the destination still holds
// the old bytes, and the folder once the new file stands under its name.
TEST_F(RemoteStorageDownload, SingleGetSyncsTheBytesBeforeTheRenameAndTheFolderAfter) {
  const std::string data = bytes_of(CHUNK);
  const std::string url = put_object("k", data);
  std::ofstream(out_) << "previous bytes";
  struct Sync {
    std::string path, synced, destination;  // what the synced path and the destination held then
  };
  std::vector<Sync> syncs;
  // The observer is told the path of each sync. It reads the destination at that very moment,
  // which is the only way to see the order of sync and rename from outside.
  remote_storage::download_sync_observer() = [&](const std::string& path) {
    syncs.push_back({path, fs::is_regular_file(path) ? testing::read_file(path) : "(folder)",
                     testing::read_file(out_)});
  };
  remote_storage::download_file(out_, options(url));
  // The lambda refers to local variables of this test, so it must be removed before they go out of
  // scope.
  remote_storage::download_sync_observer() = nullptr;
  // Exactly two syncs, in this order: the data file under its temporary name while the old bytes
  // still stand, then the folder, which makes the rename itself durable.
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].path, remote_storage::download_data_path(out_));
  EXPECT_TRUE(syncs[0].synced == data);
  EXPECT_EQ(syncs[0].destination, "previous bytes");
  EXPECT_EQ(fs::path(syncs[1].path), dir_);
  EXPECT_EQ(syncs[1].synced, "(folder)");
  EXPECT_TRUE(syncs[1].destination == data);
}

TEST_F(RemoteStorageDownload, ExistingFileIsReplacedOnlyByTheWholeDownload) {
  const std::string data = bytes_of(3000);
  const std::string url = put_object("k", data);
  std::ofstream(out_) << "previous bytes";
  // The third chunk of the 3000 bytes fails on every pass, so the first run ends without a whole
  // file and the old content must still be there.
  range_fault("k", "2048-", {{"status", 500}}, -1);
  EXPECT_THROW(remote_storage::download_file(out_, options(url)), remote_storage::RetryDownload);
  EXPECT_EQ(testing::read_file(out_), "previous bytes");
  fake_->clear_faults();
  remote_storage::download_file(out_, options(url));
  EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
}

TEST_F(RemoteStorageDownload, KilledDownloadLeavesAtMostThePlaceholderAndResumes) {
  const std::string data = bytes_of(6 * CHUNK);
  const std::string url = put_object("k", data);
  range_fault("k", "3072-", {{"delay", 60}});  // chunk 4 is held until the kill
  auto child = utils::start_process("remote_storage_test.download",
                                    {{"url", url}, {"output", out_}, {"chunk_size", CHUNK}}, "download_child");
  const json done_but_4 = {{"1", 1}, {"2", 1}, {"3", 1}, {"4", 0}, {"5", 1}, {"6", 1}};
  bool reached = false;
  // Waits up to 3000 * 20 ms, or one minute, for the record to show every chunk but the fourth,
  // and stops early if the child ends by itself.
  for (int i = 0; i < 3000 && !reached && child->is_alive(); ++i) {
    try {
      // The record may not exist yet or may not be readable at that instant; the exception is
      // swallowed and the next round looks again.
      reached = record().value("chunks_download_status", json()) == done_but_4;
    } catch (const std::exception&) {
    }
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is ended before the ASSERT, so a test that gives up there leaves no process behind.
  // SIGKILL cannot be caught, so only what was already on disk survives.
  child->kill();
  child->join(30);
  ASSERT_TRUE(reached);
  EXPECT_EQ(child->exitcode(), -SIGKILL);
  // The destination may be absent or an empty placeholder, but it must not hold part of the data.
  EXPECT_TRUE(!fs::exists(out_) || fs::file_size(out_) == 0);

  fake_->clear_faults();
  fake_->clear_requests();
  remote_storage::download_file(out_, options(url));
  // Five of six chunks are taken from the killed run; only bytes 3072 to 4095 are fetched.
  EXPECT_EQ(gets("^/objects/k$"), std::vector<std::string>({"bytes=3072-4095"}));
  EXPECT_EQ(md5_of(out_), utils::md5_hex(data));
  EXPECT_FALSE(side_files_left());
}

// `verify` with a certificate file trusts that certificate alone: a source
// serving it is downloaded (single GET and ranges); the system's authorities,
// or another certificate, refuse the peer before any byte is written.
TEST(RemoteStorageDownloadTls, VerifyTrustsOnlyTheGivenCertificate) {
  const fs::path dir = testing::fresh_dir("rs_download_tls", "verify");
  auto make_cert = [&](const std::string& name) {
    const std::string cert = (dir / (name + ".pem")).string(), key = (dir / (name + ".key")).string();
    const std::string command = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{}' -out '{}' >/dev/null 2>&1",
        key, cert);
    EXPECT_EQ(std::system(command.c_str()), 0);
    return std::make_pair(cert, key);
  };
  const auto [cert, key] = make_cert("peer");
  const auto [other_cert, other_key] = make_cert("other");
  const long long old_chunk = Config::DOWNLOAD_CHUNK_SIZE;
  // This test does not use the fixture, so it sets and restores the chunk size itself.
  Config::DOWNLOAD_CHUNK_SIZE = CHUNK;
  {
    // The inner block ends the life of this fake before the folder with its certificate and key is
    // removed.
    testing::CloudFake tls("app-1", "token-1", {"--tls-cert", cert, "--tls-key", key});
    ASSERT_EQ(tls.url.rfind("https://", 0), 0u) << tls.url;
    struct Case {
      size_t size;
      std::string verify;
      bool arrives;
    };
    const std::vector<Case> cases = {
        {CHUNK / 2, cert, true},  {3 * CHUNK + 5, cert, true},  {CHUNK / 2, "", false},
        {3 * CHUNK + 5, "", false}, {CHUNK / 2, other_cert, false}, {3 * CHUNK + 5, other_cert, false},
    };
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("size {} verify '{}'", c.size, c.verify));
      // A new seed for each case gives different bytes, so a file from another case would not pass
      // the comparison.
      const std::string data = bytes_of(c.size, static_cast<unsigned>(++n));
      const std::string key_name = "tls-" + std::to_string(n);
      utils::HttpRequest put;
      put.method = "PUT";
      put.url = tls.url + "/objects/" + key_name;
      put.body = data;
      // The upload trusts the right certificate in every case, so a failure later on can only come
      // from the verify value of the download.
      put.ca_file = cert;
      ASSERT_EQ(utils::perform(put).status, 200);
      const std::string out = (dir / (key_name + ".mov")).string();
      DownloadOptions options;
      options.file_key = key_name;
      options.download_url = put.url;
      options.verify = c.verify;
      if (c.arrives) {
        remote_storage::download_file(out, options);
        EXPECT_TRUE(testing::read_file(out) == data);
      } else {
        EXPECT_THROW(remote_storage::download_file(out, options), utils::HttpError);
        EXPECT_FALSE(fs::exists(out));
      }
      // No side files may remain in either outcome: a finished download clears them, and a refused
      // peer has sent nothing to resume from.
      EXPECT_FALSE(fs::exists(remote_storage::download_metadata_path(out)));
      EXPECT_FALSE(fs::exists(remote_storage::download_data_path(out)));
    }
  }
  Config::DOWNLOAD_CHUNK_SIZE = old_chunk;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tsg
