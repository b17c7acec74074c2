// S3 uploads: cloud calls go to the cloud fake; the S3 side is an in-test
// bucket behind the injected transport (initiate, parts, list, complete,
// abort, single PUT and POST form), so that faults and crashes are exact and
// no test waits: pauses go to a recording sleeper.
#include <atomic>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "s3rver_fixture.h"
#include "cloud_fake_fixture.h"
#include <openssl/evp.h>

#include "core/config/config.h"
#include "core/constants.h"
#include "db/database.h"
#include "db/models.h"
#include "storage/job_handler.h"
#include "storage/backends/s3.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"
#include "core/files.h"
#include "db/progress_recorder.h"

namespace {

using namespace tsg;
namespace rs = tsg::remote_storage;
namespace fs = std::filesystem;
using nlohmann::json;

// Returns the raw value without percent-decoding, and an empty string both for an absent key and
// for one with no value. The key goes into the pattern unescaped, so pass plain names only:
// "partNumber" on "?partNumber=2&uploadId=up1" gives "2".
std::string query_value(const std::string& url, const std::string& key) {
  std::smatch m;
  const std::regex rx("[?&]" + key + "=([^&]*)");
  return std::regex_search(url, m, rx) ? m[1].str() : "";
}
// Needed for bare keys such as "?uploads", where query_value finds no "=" and returns the same
// empty string as for a missing key. The closing group stops a longer name that merely starts with
// the key from matching.
bool has_query_key(const std::string& url, const std::string& key) {
  return std::regex_search(url, std::regex("[?&]" + key + "(=|&|$)"));
}

// An S3 bucket as S3 answers: keys are the URL path after "/objects/".
class FakeBucket {
 public:
  struct Upload {
    std::string key;
    // Ordered by part number; a part sent again under the same number replaces the earlier bytes.
    std::map<long long, std::string> parts;
  };
  // Held for a whole request and by count(), and not recursive, so a part_status callback, which
  // runs under it, must not call count(). Tests read the other fields directly, after the upload
  // call has returned.
  std::mutex m;
  std::map<std::string, std::string> objects;
  std::map<std::string, Upload> uploads;
  // Single PUTs and forms also add detail entries here, "Content-MD5 <value>" and "field
  // <name>=<value>", so the length of this list is not the number of requests.
  std::vector<std::string> calls;  // "METHOD part=<n>" / "METHOD kind"
  // Filled before the part is accepted or refused, so failed attempts count as well; a multiset
  // makes a part sent twice visible.
  std::multiset<long long> part_puts;
  // Called a second time to fill in the status when the first answer is not 0, so a callback has
  // to give the same answer for both calls.
  std::function<int(long long part)> part_status;  // 0: normal
  bool omit_etag = false;
  bool abort_keeps_upload = false;  // after an abort the listing answers 200 with no part
  // The first upload of each test is therefore "up1", which the resume tests compare against;
  // clearing uploads does not reset it.
  int next_id = 1;

  // The 9 is the length of "/objects/": "/objects/files/F1" becomes "files/F1". A path without
  // that marker is used whole as the key.
  static std::string key_of(const std::string& url) {
    const std::string path = utils::split_url(url).path;
    const auto at = path.find("/objects/");
    return at == std::string::npos ? path : path.substr(at + 9);
  }
  // The double quotes belong to the value, as in S3's ETag header, so comparisons with the ETags
  // in a complete body include them.
  static std::string etag_of(const std::string& data) { return "\"" + utils::md5_hex(data) + "\""; }

  // Tells the S3 operations apart by method and query alone, so the branch order matters: a part
  // PUT has to be caught before the plain object PUT, which accepts any other PUT. Running
  // entirely under the lock, it handles requests from parallel workers one at a time.
  utils::HttpResponse operator()(const utils::HttpRequest& r) {
    std::lock_guard<std::mutex> lock(m);
    utils::HttpResponse out;
    out.status = 200;
    out.method = r.method;
    const std::string key = key_of(r.url);
    const std::string upload_id = query_value(r.url, "uploadId");
    const std::string part = query_value(r.url, "partNumber");
    if (r.method == "POST" && has_query_key(r.url, "uploads")) {
      calls.push_back("POST initiate");
      const std::string id = "up" + std::to_string(next_id++);
      uploads[id].key = key;
      out.body = "<?xml version=\"1.0\"?><InitiateMultipartUploadResult><Bucket>b</Bucket><Key>" + key +
                 "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>";
    } else if (r.method == "PUT" && !part.empty()) {
      const long long n = std::stoll(part);
      calls.push_back("PUT part=" + part);
      part_puts.insert(n);
      // A refused part is not stored, so it shows up in part_puts but not in a later listing.
      if (part_status && part_status(n)) {
        out.status = part_status(n);
        out.body = "<Error><Code>InternalError</Code></Error>";
      } else if (!uploads.count(upload_id)) {
        out.status = 404;
      } else {
        uploads[upload_id].parts[n] = r.body.value_or("");
        if (!omit_etag) out.headers.emplace_back("ETag", etag_of(*r.body));
      }
    } else if (r.method == "GET" && !upload_id.empty()) {
      calls.push_back("GET list");
      // Complete and abort both erase the upload, so a listing after either answers 404, the same
      // as for an id that was never issued.
      if (!uploads.count(upload_id)) {
        out.status = 404;
        out.body = "<Error><Code>NoSuchUpload</Code></Error>";
      } else {
        // The listing is a single page built from the stored bytes, so its ETags and sizes reflect
        // what the bucket really received.
        out.body = "<ListPartsResult>";
        for (const auto& [n, data] : uploads[upload_id].parts)
          out.body += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag_of(data) +
                      "</ETag><Size>" + std::to_string(data.size()) + "</Size></Part>";
        out.body += "</ListPartsResult>";
      }
    } else if (r.method == "POST" && !upload_id.empty()) {
      calls.push_back("POST complete");
      if (!uploads.count(upload_id)) {
        out.status = 404;
        return out;
      }
      std::string data;
      const std::string body = r.body.value_or("");
      // Expects each ETag directly after its PartNumber, and joins the parts in the order the body
      // names them, without sorting; a client that lists them out of order gets a scrambled
      // object.
      std::regex rx("<PartNumber>(\\d+)</PartNumber><ETag>([^<]*)</ETag>");
      for (auto it = std::sregex_iterator(body.begin(), body.end(), rx); it != std::sregex_iterator(); ++it) {
        // Naming a part that was never stored makes at() throw out of the transport rather than
        // produce an error response.
        const std::string& bytes = uploads[upload_id].parts.at(std::stoll((*it)[1].str()));
        EXPECT_EQ((*it)[2].str(), etag_of(bytes));
        data += bytes;
      }
      // The key is read from the upload entry, so this has to come before the erase.
      objects[uploads[upload_id].key] = data;
      uploads.erase(upload_id);
    } else if (r.method == "DELETE" && !upload_id.empty()) {
      calls.push_back("DELETE abort");
      // Clearing only the parts keeps the id known, so the next listing answers 200 with an empty
      // list instead of 404.
      if (abort_keeps_upload) uploads[upload_id].parts.clear();
      else uploads.erase(upload_id);
      out.status = 204;
    } else if (r.method == "PUT") {
      calls.push_back("PUT object");
      // A single PUT may carry its data either as a path to stream from or as an in-memory body;
      // the path wins when it is set.
      objects[key] = r.upload_file_path.empty() ? r.body.value_or("") : read(r.upload_file_path);
      if (auto md5 = utils::find_header(r.headers, "Content-MD5")) calls.push_back("Content-MD5 " + *md5);
    } else if (r.method == "POST" && !r.multipart.empty()) {
      calls.push_back("POST form");
      // The object is stored under the key from the URL; the form's own "key" field is only
      // logged, for tests to check.
      for (const auto& f : r.multipart)
        if (f.name == "file") objects[key] = read(f.file_path);
        else calls.push_back("field " + f.name + "=" + f.value);
    } else {
      out.status = 400;
    }
    return out;
  }
  // A file that cannot be opened reads as an empty string, with no error raised.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Compares whole entries, so a part has to be asked for with its number, as in "PUT part=2".
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> lock(m);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

// Far below the 5 MiB that S3 requires of every part but the last; the in-test bucket does not
// enforce that limit, so multipart files can stay a few kilobytes long.
constexpr long long UNIT = 1024;  // chunk unit of the tests

class S3Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tsg::testing::fresh_dir("tsg", "s3");
    fake_ = std::make_unique<tsg::testing::CloudFake>();
    // The fake has to exist first, because the client is built from its URL and token.
    api_ = std::make_unique<TarnelAPI>(fake_->app_id, fake_->url, fake_->auth_token);
    time_.attach(*api_);
    // The job starts as QUEUED, so a FAILED status seen later comes from the upload under test.
    fake_->seed({{"jobs", json::array({{{"id", "J1"}, {"status", "QUEUED"}}})}});
    // Goes through this fixture's bucket_ on every call, so a test can change part_status or the
    // flags after the seams are handed to an upload and still have an effect.
    seams_.transport = [this](const utils::HttpRequest& r) { return bucket_(r); };
    // Adds up the requested pauses instead of waiting; the lock covers uploads that run with
    // several workers.
    seams_.sleeper = [this](double s) {
      std::lock_guard<std::mutex> lock(sleep_m_);
      slept_ += s;
    };
    // A constant in place of the random source makes any delay derived from it repeatable.
    seams_.random01 = [] { return 0.5; };
  }
  // The client goes before the server it talks to, and the directory goes last.
  void TearDown() override {
    api_.reset();
    fake_.reset();
    fs::remove_all(dir_);
  }
  // The content depends only on size and seed, and neighbouring units differ: byte 0 is 'a', while
  // byte 1024 is 'a' + (7168 + 1) % 23 = 'q'. Parts that are swapped or repeated therefore change
  // the object, and another seed gives other bytes for the same size.
  std::string make_file(const std::string& name, long long size, char seed = 'a') {
    std::string data(static_cast<size_t>(size), '\0');
    for (long long i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(seed + (i * 7 + i / UNIT) % 23);
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // Carries both a single-PUT URL and a multipart one, leaving the choice to the storage by file
  // size. The bare "?uploads" is what the bucket recognises as an initiate.
  json record(const std::string& id = "F1") {
    return {{"id", id},
            {"asset_id", "A1"},
            {"multipart_upload_url", fake_->url + "/objects/files/" + id + "?uploads"},
            {"upload_url", fake_->url + "/objects/files/" + id}};
  }
  rs::S3UploadArgs args(const json& file) {
    rs::S3UploadArgs a;
    // Only the test directory is allowed as a source, which BadInputSendsNothing relies on.
    a.access_directories = {dir_.string()};
    a.file = file;
    a.upload_url = file.value("upload_url", "");
    a.tarnel_api = api_.get();
    a.max_workers = 3;
    return a;
  }
  // With the chunk size lowered to UNIT, a file over 1024 bytes already takes the multipart path.
  std::unique_ptr<rs::S3Storage> storage() {
    auto s = std::make_unique<rs::S3Storage>(rs::StorageContext{}, seams_);
    s->upload_chunk_size = UNIT;
    return s;
  }
  // Names no job, so tests that check the status of J1 set job_id themselves. The id determines
  // the object key: "F1" ends up as "files/F1" in the bucket.
  rs::MultipartUpload::Options mp_options(const std::string& path, const std::string& id = "F1") {
    rs::MultipartUpload::Options o;
    o.file_key = "clip.mov";
    o.file_path = path;
    o.asset_id = "A1";
    o.object_id = id;
    o.upload_url = record(id)["multipart_upload_url"];
    o.upload_chunk_size = UNIT;
    o.max_workers = 3;
    return o;
  }
  // Fetched from the fake on every call, so it shows the status as the cloud side holds it now.
  json job() { return api_->make_request("GET", "jobs/v1/jobs/J1/").json(); }

  fs::path dir_;
  std::unique_ptr<tsg::testing::CloudFake> fake_;
  std::unique_ptr<TarnelAPI> api_;
  tsg::testing::FakeTime time_;
  FakeBucket bucket_;
  rs::S3Seams seams_;
  std::mutex sleep_m_;
  double slept_ = 0;
};

TEST(S3Chunks, CalculateChunksKeepsTenThousandPartsAtMost) {
  struct Case {
    long long size, chunk, count;
  };
  const long long U = 50LL * 1024 * 1024;
  // The last case would need 10001 parts at 50 MiB, so the chunk doubles to 100 MiB: 5000 full
  // parts plus one byte make 5001. Exactly 10000 parts is still allowed and keeps the chunk as it
  // was.
  for (const Case& c : std::vector<Case>{{U, U, 1}, {U + 1, U, 2}, {10000 * U, U, 10000}, {10000 * U + 1, 2 * U, 5001}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(rs::MultipartUpload::calculate_chunks(c.size, U), std::make_pair(c.chunk, c.count));
  }
}

TEST(S3Chunks, SignedHeadersAreReadFromTheQuery) {
  struct Case {
    std::string url;
    bool signed_md5;
  };
  // The header list may be percent-encoded or plain and in any letter case, but "content-md5"
  // counts only inside X-Amz-SignedHeaders, not as the value of another parameter.
  for (const Case& c : std::vector<Case>{
           {"https://b.s3/k?X-Amz-SignedHeaders=content-md5%3Bhost&X-Amz-Signature=x", true},
           {"https://b.s3/k?X-Amz-SignedHeaders=host;Content-MD5", true},
           {"https://b.s3/k?X-Amz-SignedHeaders=host", false},
           {"https://b.s3/k?other=content-md5", false},
           {"https://b.s3/k", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(rs::check_signed_headers(c.url), c.signed_md5);
  }
}

// Pins the boundary: 1024 bytes equal the chunk size and go as one PUT, while 1025 bytes become
// parts of 1024 and 1 byte.
TEST_F(S3Upload, ExactlyOneChunkIsOnePutAndOneByteMoreIsTwoParts) {
  auto s = storage();
  const std::string small = make_file("small.bin", UNIT);
  s->upload("small.bin", small, args(record("F1")));
  EXPECT_EQ(bucket_.count("PUT object"), 1u);
  EXPECT_EQ(bucket_.count("POST initiate"), 0u);
  EXPECT_EQ(bucket_.objects["files/F1"], FakeBucket::read(small));

  const std::string big = make_file("big.bin", UNIT + 1, 'k');
  s->upload("big.bin", big, args(record("F2")));
  EXPECT_EQ(bucket_.count("POST initiate"), 1u);
  // Comparing multisets also proves that neither part was sent twice.
  EXPECT_EQ(bucket_.part_puts, (std::multiset<long long>{1, 2}));
  EXPECT_EQ(bucket_.count("POST complete"), 1u);
  EXPECT_EQ(bucket_.objects["files/F2"], FakeBucket::read(big));
  EXPECT_EQ(s->get_upload_chunks_num(small), 1);
  EXPECT_EQ(s->get_upload_chunks_num(big), 2);
  // Counted over both uploads, so the two together make a single cleanup request.
  EXPECT_EQ(fake_->requests("multipart/cleanup").size(), 1u);
}

TEST_F(S3Upload, PostFormSendsCredentialsAndFileAndPutSignsContentMd5) {
  auto s = storage();
  const std::string path = make_file("form.bin", 300);
  json file = {{"id", "F3"}, {"upload_url", fake_->url + "/objects/files/F3"}};
  auto a = args(file);
  // Having credentials turns the upload into a form POST; the second upload below has none and
  // goes out as a PUT.
  a.upload_credentials = {{"key", "files/F3"}, {"policy", "p"}};
  s->upload("form.bin", path, a);
  EXPECT_EQ(bucket_.count("POST form"), 1u);
  EXPECT_EQ(bucket_.count("field key=files/F3"), 1u);
  EXPECT_EQ(bucket_.objects["files/F3"], FakeBucket::read(path));

  // The record holds the MD5 as hex while the header carries base64 of the raw 16 bytes, so the
  // upload must convert it. The signed header list in the URL is what calls for the header.
  json signed_file = {{"id", "F4"},
                      {"checksum", utils::md5_hex(FakeBucket::read(path))},
                      {"upload_url", fake_->url + "/objects/files/F4?X-Amz-SignedHeaders=content-md5%3Bhost"}};
  s->upload("form.bin", path, args(signed_file));
  std::string expected_md5;
  {
    const std::string digest = utils::md5_digest(FakeBucket::read(path));
    std::string out(32, '\0');
    // EVP_EncodeBlock turns 16 bytes into 24 characters and adds a terminating NUL, which the
    // 32-byte buffer has room for; resizing to the returned length drops the NUL and the unused
    // tail.
    out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                   reinterpret_cast<const unsigned char*>(digest.data()), 16)));
    expected_md5 = out;
  }
  EXPECT_EQ(bucket_.count("Content-MD5 " + expected_md5), 1u);
}

// Covers a file outside the allowed directories and a record with no upload URL at all. Both must
// be refused before any request, so a single check of the call log at the end serves for both.
TEST_F(S3Upload, BadInputSendsNothing) {
  auto s = storage();
  const std::string outside = (fs::temp_directory_path() / "tsg_s3_outside.bin").string();
  std::ofstream(outside) << "x";
  EXPECT_THROW(s->upload("k", outside, args(record())), rs::PermissionError);
  fs::remove(outside);
  const std::string path = make_file("none.bin", 10);
  EXPECT_THROW(s->upload("k", path, args(json{{"id", "F5"}})), rs::RemoteStorageUploadFailed);
  EXPECT_TRUE(bucket_.calls.empty());
}

TEST_F(S3Upload, InitiateAnswerWithoutUploadIdFails) {
  const std::string path = make_file("clip.mov", 3 * UNIT);
  // Copied before the seam is replaced, so the wrapper forwards to the bucket instead of calling
  // itself.
  auto transport = seams_.transport;
  seams_.transport = [&](const utils::HttpRequest& r) {
    if (r.method == "POST" && has_query_key(r.url, "uploads")) {
      utils::HttpResponse out;
      out.status = 200;
      out.body = "<InitiateMultipartUploadResult><Bucket>b</Bucket></InitiateMultipartUploadResult>";
      return out;
    }
    return transport(r);
  };
  rs::MultipartUpload upload(mp_options(path), *api_, seams_);
  try {
    upload.run();
    FAIL() << "no error";
  } catch (const rs::RemoteStorageUploadFailed& e) {
    // rfind with position 0 matches only at the start of the text, so this is a prefix check.
    EXPECT_EQ(std::string(e.what()).rfind("Bad response: ", 0), 0u);
  }
  EXPECT_TRUE(bucket_.part_puts.empty());
}

TEST_F(S3Upload, PartAlwaysFailingTimesOutFailsJobAndAbortsOnce) {
  const std::string path = make_file("clip.mov", 3 * UNIT);
  // Parts 1 and 3 succeed, so a single stubborn part is enough to fail the whole upload.
  bucket_.part_status = [](long long n) { return n == 2 ? 500 : 0; };
  auto o = mp_options(path);
  o.job_id = "J1";
  rs::MultipartUpload upload(o, *api_, seams_);
  try {
    upload.run();
    FAIL() << "no error";
  } catch (const rs::RemoteStorageUploadFailed& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Upload retry timeout 300s reached, last error was: Multipart part upload failed.", 0), 0u)
        << text;
    // The signature in a presigned URL grants access to whoever holds it, so error texts must not
    // repeat the query.
    EXPECT_EQ(text.find("uploadId"), std::string::npos) << "no signed query in the message";
  }
  EXPECT_EQ(job()["status"], "FAILED");
  EXPECT_EQ(bucket_.count("DELETE abort"), 1u);
  EXPECT_EQ(bucket_.count("POST complete"), 0u);
  EXPECT_TRUE(bucket_.uploads.empty());
  // Half of the 300 s limit is the lower bound; the sum comes from recorded pauses, so no real
  // time passes.
  EXPECT_GE(slept_, 150.0);  // the back-off ran its course on the sleeper
}

// The complete names each part from 1 to N once; any other list fails the
// upload with the numbers at fault, and no complete is sent.
TEST_F(S3Upload, APartListThatMissesOrRepeatsANumberSendsNoComplete) {
  struct Case {
    std::string name;
    std::set<std::pair<long long, std::string>> parts;
    std::string fault;
  };
  // The set orders pairs of number and ETag, so part 1 with two ETags is two entries. The
  // "repeated" case thus holds three entries for a three-part file, and comparing sizes alone
  // would let it through; the numbers themselves have to be checked.
  const std::vector<Case> cases = {
      {"repeated", {{1, "\"a\""}, {1, "\"b\""}, {2, "\"c\""}}, "; missing parts: 3; repeated parts: 1"},
      {"missing", {{1, "\"a\""}, {3, "\"c\""}}, "; missing parts: 2"},
      {"out of range", {{1, "\"a\""}, {2, "\"b\""}, {3, "\"c\""}, {4, "\"d\""}}, "; parts out of range: 4"},
  };
  const std::string path = make_file("clip.mov", 3 * UNIT);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = mp_options(path);
    o.job_id = "J1";
    rs::MultipartUpload upload(o, *api_, seams_);
    // The state is set by hand instead of through start() and upload_part(), so finish() is tested
    // alone and nothing reaches the bucket beforehand.
    upload.upload_id = "up1";
    upload.uploaded_parts = c.parts;
    try {
      upload.finish();
      ADD_FAILURE() << "no error";
    } catch (const rs::RemoteStorageUploadFailed& e) {
      EXPECT_EQ(std::string(e.what()),
                "Multipart upload of clip.mov cannot be completed: its part list must name each part from 1 to 3 "
                "once" + c.fault);
    }
    EXPECT_EQ(bucket_.count("POST complete"), 0u);
    EXPECT_EQ(job()["status"], "FAILED");
  }
}

// After the DELETE the upload lists its parts to see whether the abort took hold. An empty listing
// and a 404 both count as done, so one DELETE and one listing are enough and no pause follows.
TEST_F(S3Upload, AbortEndsOnNoPartsAndOn404) {
  const std::string path = make_file("clip.mov", 3 * UNIT);
  for (bool keeps : {true, false}) {
    SCOPED_TRACE(keeps);
    bucket_.calls.clear();
    bucket_.uploads.clear();
    bucket_.abort_keeps_upload = keeps;
    auto o = mp_options(path);
    o.job_id = "J1";
    rs::MultipartUpload upload(o, *api_, seams_);
    upload.start();
    // Stores one part so that the abort has something to remove. The id is taken from the upload
    // because the second round gets "up2".
    upload.upload_part(1, fake_->url + "/objects/files/F1?partNumber=1&uploadId=" + upload.upload_id, false);
    upload.cancel_multipart_upload();
    EXPECT_EQ(bucket_.count("DELETE abort"), 1u);
    EXPECT_EQ(bucket_.count("GET list"), 1u);
    EXPECT_EQ(slept_, 0.0);
    // The entry that stays behind is the emptied upload that abort_keeps_upload leaves in the
    // bucket.
    EXPECT_EQ(bucket_.uploads.size(), keeps ? 1u : 0u);
    EXPECT_EQ(job()["status"], "FAILED");
  }
}

TEST_F(S3Upload, ShortPartFailsTheUploadInsteadOfCompletingAShorterObject) {
  const std::string path = make_file("clip.mov", 3 * UNIT);
  rs::MultipartUpload upload(mp_options(path), *api_, seams_);
  // From 3072 down to 2058 bytes: parts 1 and 2 are still whole, but part 3 finds 10 bytes where
  // 1024 were planned.
  fs::resize_file(path, 2 * UNIT + 10);  // shrinks after the size was taken
  EXPECT_THROW(upload.run(), rs::RemoteStorageUploadFailed);
  EXPECT_EQ(bucket_.count("POST complete"), 0u);
  EXPECT_TRUE(bucket_.objects.empty());
  EXPECT_EQ(bucket_.count("DELETE abort"), 1u);
}

// The bucket stores the part and answers 200, yet the complete has to name an ETag for every part,
// so a part without one cannot count as uploaded.
TEST_F(S3Upload, MissingEtagFailsThePart) {
  const std::string path = make_file("clip.mov", 2 * UNIT);
  bucket_.omit_etag = true;
  rs::MultipartUpload upload(mp_options(path), *api_, seams_);
  EXPECT_THROW(upload.run(), rs::RemoteStorageUploadFailed);
  EXPECT_EQ(bucket_.count("POST complete"), 0u);
}

TEST_F(S3Upload, ChecksumUrlsCarryContentMd5PerPart) {
  const std::string path = make_file("clip.mov", 2 * UNIT + 5);
  auto o = mp_options(path);
  o.storage_settings = {{"presign_md5_checksum", "true"}};
  rs::MultipartUpload upload(o, *api_, seams_);
  upload.run();
  // 2053 bytes make parts of 1024, 1024 and 5. A URL signed for a checksum fits only the part with
  // that content, hence one URL request for each of the three.
  EXPECT_EQ(fake_->requests("multipart_url/s3/part").size(), 3u);
  EXPECT_EQ(bucket_.objects["files/F1"], FakeBucket::read(path));
}

// The journal of a scanned file on real databases.
class S3Resume : public S3Upload {
 protected:
  // The base comes first because it creates dir_, where the database files are placed.
  void SetUp() override {
    S3Upload::SetUp();
    open_db(pr_, "pr.db");
    open_db(main_, "main.db");
    open_db(files_, "files.db");
    file_.directory_path = "d";
    file_.filename = "clip.mov";
    file_.file_type = FILE_TYPE_FILE;
    files_.atomic_save(file_);
  }
  // The databases are unbound before the base removes the directory that holds their files.
  void TearDown() override {
    pr_.unbind();
    main_.unbind();
    files_.unbind();
    S3Upload::TearDown();
  }
  void open_db(Database& h, const std::string& name) {
    InitDatabaseOptions o;
    o.models = get_all_models(&h);
    init_database(h, (dir_ / name).string(), o);
  }
  // Points at the fixture's own databases, so a recorder must not be used after TearDown.
  utils::FileProgressRecorder recorder() {
    utils::ProgressRecorderOptions o;
    o.progress_db = &pr_;
    o.main_db = &main_;
    o.files_db = &files_;
    return utils::FileProgressRecorder("upload", std::nullopt, std::nullopt, utils::PROGRESS_RECORDER_DEFAULT_LIMIT,
                                       utils::PROGRESS_RECORDER_RETRIES_NUMBER, o);
  }
  // Parts 1-3 of 10 sent under upload id `up1`, recorded in the journal, then the process died.
  void crashed_after_three_parts(const std::string& path, utils::FileProgressRecorder& rec) {
    // These options carry no recorder, so the upload id is journaled by hand below. The object
    // goes out of scope with neither finish() nor an abort, which leaves the upload open in the
    // bucket as a dead process would.
    rs::MultipartUpload first(mp_options(path), *api_, seams_);
    first.start();
    for (long long n = 1; n <= 3; ++n)
      first.upload_part(n, fake_->url + "/objects/files/F1?partNumber=" + std::to_string(n) + "&uploadId=" +
                               first.upload_id, false);
    rec.add_record(file_, rs::MultipartUpload::UPLOAD_STARTED, "str", json(first.upload_id));
    // Only the logs are cleared, so later counts cover the resumed run alone; the open upload and
    // its three parts stay.
    bucket_.calls.clear();
    bucket_.part_puts.clear();
  }
  // The recorder and file_ are passed by pointer and have to outlive the upload. One worker sends
  // the parts in order, which makes the stop test exact.
  rs::MultipartUpload::Options resume_options(const std::string& path, utils::FileProgressRecorder& rec) {
    auto o = mp_options(path);
    o.progress_recorder = &rec;
    o.file_model = &file_;
    o.job_id = "J1";
    o.max_workers = 1;
    return o;
  }

  Database pr_{constants::PROGRESS_DATABASE_NAME};
  Database main_{constants::MAIN_DATABASE_NAME};
  Database files_{constants::FILES_DATABASE_NAME};
  FileModel file_;
};

// The journal supplies the upload id and the bucket's listing supplies the parts already there, so
// the new run needs no initiate and sends only parts 4 to 10.
TEST_F(S3Resume, ResumeSendsOnlyMissingPartsAndCountsRestoredOnes) {
  const std::string path = make_file("clip.mov", 10 * UNIT);
  auto rec = recorder();
  crashed_after_three_parts(path, rec);
  rs::MultipartUpload upload(resume_options(path, rec), *api_, seams_);
  upload.run();
  EXPECT_EQ(upload.upload_id, "up1");
  // 3 restored without sending, 7 sent.
  EXPECT_EQ(upload.job()->progress_processed(), 10);
  EXPECT_EQ(bucket_.count("POST initiate"), 0u);
  EXPECT_EQ(bucket_.part_puts, (std::multiset<long long>{4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(bucket_.objects.size(), 1u);
  EXPECT_EQ(bucket_.objects["files/F1"], FakeBucket::read(path));
}

TEST_F(S3Resume, ListingOf404StartsANewUpload) {
  const std::string path = make_file("clip.mov", 4 * UNIT);
  auto rec = recorder();
  // The bucket never issued this id, so the listing answers 404 and the journaled value is of no
  // use.
  rec.add_record(file_, rs::MultipartUpload::UPLOAD_STARTED, "str", json("gone"));
  rs::MultipartUpload upload(resume_options(path, rec), *api_, seams_);
  upload.run();
  EXPECT_EQ(bucket_.count("POST initiate"), 1u);
  EXPECT_EQ(bucket_.part_puts, (std::multiset<long long>{1, 2, 3, 4}));
  // The new id must replace the old one in the journal, or the next resume would look for the dead
  // upload again.
  EXPECT_EQ(rec.get_record_value(file_, rs::MultipartUpload::UPLOAD_STARTED), json("up1"));
  EXPECT_EQ(bucket_.objects["files/F1"], FakeBucket::read(path));
}

TEST_F(S3Resume, PartChangedInPlaceIsSentAgain) {
  const std::string path = make_file("clip.mov", 10 * UNIT);
  auto rec = recorder();
  crashed_after_three_parts(path, rec);
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 1029 lies in part 2, which spans bytes 1024 to 2047, and the 7 new bytes end within
    // it. The file size stays the same, so only comparing content with the listed ETag reveals the
    // change.
    f.seekp(UNIT + 5);  // inside the second part
    f << "CHANGED";
  }
  rs::MultipartUpload upload(resume_options(path, rec), *api_, seams_);
  upload.run();
  EXPECT_EQ(bucket_.part_puts, (std::multiset<long long>{2, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(bucket_.objects["files/F1"], FakeBucket::read(path));
}

TEST_F(S3Resume, AStopBetweenPartsLeavesTheUploadToResumeAndTheNextRunCompletesIt) {
  const std::string path = make_file("clip.mov", 10 * UNIT);
  auto rec = recorder();
  std::atomic<bool> stop{false};
  // The stop comes while part 3 is on its way.
  bucket_.part_status = [&](long long n) {
    // The PUT of part 3 still succeeds, so a stop takes effect between parts: part 3 is kept and
    // part 4 is never started.
    if (n == 3) stop = true;
    return 0;
  };
  auto o = resume_options(path, rec);
  o.stop_requested = [&] { return stop.load(); };
  {
    rs::MultipartUpload upload(o, *api_, seams_);
    EXPECT_THROW(upload.run(), rs::UploadStopped);
  }
  EXPECT_EQ(bucket_.part_puts, (std::multiset<long long>{1, 2, 3}));
  // Neither aborted nor completed, the job untouched, the upload id kept.
  EXPECT_EQ(bucket_.count("DELETE abort"), 0u);
  EXPECT_EQ(bucket_.count("POST complete"), 0u);
  EXPECT_TRUE(bucket_.objects.empty());
  EXPECT_NE(job()["status"], "FAILED");
  // The kept id is what lets the next run find the three stored parts.
  EXPECT_EQ(rec.get_record_value(file_, rs::MultipartUpload::UPLOAD_STARTED), json("up1"));

  stop = false;
  bucket_.part_status = nullptr;
  // Cleared so that the next check sees only what the second run sends.
  bucket_.part_puts.clear();
  rs::MultipartUpload again(resume_options(path, rec), *api_, seams_);
  again.run();
  EXPECT_EQ(bucket_.part_puts, (std::multiset<long long>{4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(bucket_.objects["files/F1"], FakeBucket::read(path));
}

// ---- against a real s3rver bucket, URLs signed by the cloud fake ----

using S3rver = ::tsg::testing::S3rverProcess;

class S3rverUpload : public S3Resume {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp, so fake_ stays null; TearDown tests for that and
    // leaves out the base cleanup.
    if (!fs::exists("/usr/bin/s3rver")) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
    S3Resume::SetUp();
    peer_ = std::make_unique<S3rver>(dir_ / "s3rver");
    fake_->seed({{"s3_peers", json::array({{{"id", "default"},
                                             {"endpoint", peer_->endpoint},
                                             {"bucket", "tsg"},
                                             {"directory", (dir_ / "s3rver").string()}}})},
                 {"assets", json::array({{{"id", "A1"}, {"title", "a"}, {"status", "ACTIVE"}}})}});
    // Drops the in-test bucket, so requests now go over real HTTP to s3rver; only the sleeper is
    // replaced again, to avoid waiting.
    seams_ = {};
    seams_.sleeper = [](double) {};
  }
  void TearDown() override {
    // The server stores its data under dir_, so it is stopped before the base removes that
    // directory.
    peer_.reset();
    if (fake_) S3Resume::TearDown();
  }
  // Seeds the file and reads it back through the API, because the answer carries the URLs the
  // tests upload to and read from.
  json file_record(const std::string& id) {
    fake_->seed({{"files", json::array({{{"id", id}, {"asset_id", "A1"}, {"name", id}, {"status", "OPEN"}}})}});
    return api_->make_request("GET", "files/v1/assets/A1/files/" + id + "/").json();
  }
  // If the read fails, the error body is returned after the failed check, so the caller's
  // comparison fails too and shows what the server said.
  std::string object(const json& record) {
    utils::HttpRequest r;
    r.url = record.at("url").get<std::string>();
    utils::HttpResponse out = utils::perform(r);
    EXPECT_EQ(out.status, 200) << out.body;
    return out.body;
  }
  std::unique_ptr<S3rver> peer_;
};

TEST_F(S3rverUpload, ChunkSizeIsOnePutAndOneByteMoreIsTwoParts) {
  // S3's minimum size for any part but the last, so the one-byte second part is still valid.
  const long long chunk = 5LL * 1024 * 1024;
  rs::S3Storage s(rs::StorageContext{});
  s.upload_chunk_size = chunk;
  const json one = file_record("P1");
  const std::string small = make_file("small.bin", chunk);
  auto a = args(one);
  s.upload("small.bin", small, a);
  EXPECT_EQ(object(one), FakeBucket::read(small));
  // A single PUT creates no multipart agent, which shows the path taken without looking at the
  // traffic.
  EXPECT_EQ(s.multipart_upload_agent, nullptr);

  const json two = file_record("P2");
  const std::string big = make_file("big.bin", chunk + 1, 'q');
  s.upload("big.bin", big, args(two));
  ASSERT_NE(s.multipart_upload_agent, nullptr);
  EXPECT_EQ(s.multipart_upload_agent->uploaded_parts.size(), 2u);
  EXPECT_EQ(object(two), FakeBucket::read(big));
  // Completed: the listing of that upload now answers 404, as S3 does.
  auto urls = api_->get_multipart_upload_list_parts_url("A1", "files", "P2", s.multipart_upload_agent->upload_id, 2)
                  .json();
  utils::HttpRequest list;
  list.url = urls["list_parts_url"][0];
  EXPECT_EQ(utils::perform(list).status, 404);
}

TEST_F(S3rverUpload, ResumeAfterThreePartsSendsTheRest) {
  const long long chunk = 5LL * 1024 * 1024;
  const json rec = file_record("P3");
  const std::string path = make_file("clip.mov", 4 * chunk + 100);
  std::vector<long long> sent;
  std::mutex m;
  // Forwards everything and only notes the part PUTs. Every PUT in this test carries a partNumber;
  // without one, stoll would throw on the empty string.
  seams_.transport = [&](const utils::HttpRequest& r) {
    if (r.method == "PUT") {
      std::lock_guard<std::mutex> lock(m);
      sent.push_back(std::stoll(query_value(r.url, "partNumber")));
    }
    return utils::perform(r);
  };
  auto journal = recorder();
  auto o = resume_options(path, journal);
  // resume_options is built for F1, so the object id, URL and chunk size are replaced to match the
  // s3rver file.
  o.object_id = "P3";
  o.upload_url = rec["multipart_upload_url"];
  o.upload_chunk_size = chunk;
  {
    // The first process: started (upload id journaled), parts 1-3 sent, then gone.
    rs::MultipartUpload first(o, *api_, seams_);
    first.start();
    // One page holds the URLs for parts 1 to 5, so part n is at index n - 1.
    auto page = api_->get_multipart_part_upload_url("A1", "files", "P3", first.upload_id, 5, 1, 5).json();
    for (long long n = 1; n <= 3; ++n) ASSERT_TRUE(first.upload_part(n, page["objects"][n - 1]["url"], false));
  }
  sent.clear();
  rs::MultipartUpload second(o, *api_, seams_);
  second.run();
  std::sort(sent.begin(), sent.end());
  // The file is four full chunks plus 100 bytes, five parts in all, of which three are already
  // stored.
  EXPECT_EQ(sent, (std::vector<long long>{4, 5}));
  EXPECT_EQ(second.job()->progress_processed(), 5);
  EXPECT_EQ(object(rec), FakeBucket::read(path));
}

// The answer to a complete is lost after s3rver made the object; the complete
// sent again finds the upload gone (S3's NoSuchUpload). The object is read:
// this file's size and bytes end the upload as done, with each part sent
// once; an object of the same size but other bytes fails the upload.
TEST_F(S3rverUpload, ALostCompleteAnswerEndsTheUploadWhenTheObjectIsThisFile) {
  const long long chunk = 5LL * 1024 * 1024;
  struct Case {
    std::string id;
    bool replaced;  // another writer puts other bytes under the key meanwhile
  };
  for (const Case& c : {Case{"P4", false}, Case{"P5", true}}) {
    SCOPED_TRACE(c.id);
    const json rec = file_record(c.id);
    const std::string path = make_file(c.id + ".mov", 2 * chunk + 100);
    // Same length as the uploaded file but a different seed, so comparing sizes cannot tell the
    // two apart and the bytes have to be read.
    const std::string other = make_file(c.id + ".other", 2 * chunk + 100, 'k');
    std::mutex m;
    std::multiset<long long> sent;
    int completes = 0;
    seams_.transport = [&](const utils::HttpRequest& r) {
      // An initiate is a POST too, so the complete is recognised by its body.
      const bool complete = r.method == "POST" && r.body && r.body->find("<CompleteMultipartUpload>") != std::string::npos;
      if (!complete) {
        if (r.method == "PUT") {
          std::lock_guard<std::mutex> lock(m);
          sent.insert(std::stoll(query_value(r.url, "partNumber")));
        }
        return utils::perform(r);
      }
      // The complete really runs before the error is thrown, so the object exists although the
      // client sees a broken connection.
      utils::HttpResponse answer = utils::perform(r);
      if (++completes == 1) {
        if (c.replaced) {
          // Sent directly rather than through the seam, so it is not counted in sent and needs no
          // partNumber.
          utils::HttpRequest put;
          put.method = "PUT";
          put.url = rec.at("upload_url").get<std::string>();
          put.upload_file_path = other;
          EXPECT_EQ(utils::perform(put).status, 200);
        }
        throw utils::HttpConnectionError("Connection reset by peer", false);
      }
      // s3rver answers the complete of a finished upload with an error of its
      // own; S3 answers this.
      if (answer.status >= 400) {
        answer.status = 404;
        answer.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchUpload</Code><Message>The "
                      "specified upload does not exist.</Message></Error>";
      }
      return answer;
    };
    auto o = mp_options(path, c.id);
    o.upload_url = rec["multipart_upload_url"];
    o.upload_chunk_size = chunk;
    // Keeps the retry window short, so the failing case gives up soon.
    o.upload_retry_timeout = 3;
    rs::MultipartUpload upload(o, *api_, seams_);
    if (c.replaced) {
      EXPECT_THROW(upload.run(), rs::RemoteStorageException);
      // The failed upload must leave the other writer's object as it is.
      EXPECT_EQ(object(rec), FakeBucket::read(other));
    } else {
      upload.run();
      // One complete whose answer was lost and one sent again; the second gets NoSuchUpload and
      // leads to the check of the object.
      EXPECT_EQ(completes, 2);
      EXPECT_EQ(object(rec), FakeBucket::read(path));
    }
    // Holds in both cases: doubt about the complete must not cause any part to be sent again.
    EXPECT_EQ(sent, (std::multiset<long long>{1, 2, 3}));
  }
}

}  // namespace
