// Google Cloud Storage uploads: cloud calls go to the cloud fake, whose
// gcs_peers row signs URLs for the bucket stand-in (tests/fakes/gcs); every
// bucket request goes through the injected transport, which records it and
// passes it on; pauses go to a recording sleeper, so that no test waits.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <regex>


#include "backend_upload_fixture.h"
#include "cloud_fake_fixture.h"
#include "gcs_standin_fixture.h"

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "storage/backends/gcs.h"
#include "storage/crc32c.h"
#include "test_support.h"

namespace {

using namespace tsg;
namespace rs = tsg::remote_storage;
namespace fs = std::filesystem;
using nlohmann::json;

namespace gcs_test {

// storage() sets the chunk size to this value, so a file of n * UNIT bytes makes n components once
// it is past the two-chunk limit.
constexpr long long UNIT = tsg::testing::BackendUploadTest::UNIT;
const char* const SIGNING_KEY = "unit-gcs-key";
const char* const BUCKET = "unit-bucket";
const char* const ASSET = "6f1c0a52-0000-4000-8000-0000000000a1";
const char* const STORAGE = "6f1c0a52-0000-4000-8000-0000000000b1";
const char* const JOB = "6f1c0a52-0000-4000-8000-0000000000c1";

// Keys of the bucket's objects that hold `part`.
std::vector<std::string> keys_with(tsg::testing::GcsStandIn& bucket, const std::string& part) {
  // The match is a plain substring test, so ".components/" finds parts and groups alike, and the
  // result keeps the order of bucket.keys().
  std::vector<std::string> out;
  for (const auto& k : bucket.keys())
    if (k.find(part) != std::string::npos) out.push_back(k);
  return out;
}

// Turns "a%2Fb" into "a/b": at i = 1 the two digits "2F" become byte 47, i moves to 3 and the loop
// goes on with "b". std::stoi throws if the two characters do not start with a hex digit.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' with fewer than two characters after it is copied as it stands; in "%41" the test is 0
    // + 2 < 3, so an escape at the very end is still decoded.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The stand-in's form of an MD5: Base64 of the digest.
std::string md5_of(const std::string& data) { return utils::base64_encode(utils::md5_digest(data)); }

// One cloud fake and one bucket serve the whole suite, while the client, the seeded rows and
// main.db are set up again for each test. Tests build a cloud record with record(), wrap it with
// args(), upload through storage() and then compare what the transport recorded with what the
// bucket holds.
class GcsUpload : public tsg::testing::BackendUploadTest {
 protected:
  static void SetUpTestSuite() {
    fake_.start();
    store_ = tsg::testing::fresh_dir("tsg", "gcs_store");
    bucket_ = std::make_unique<tsg::testing::GcsStandIn>(store_, BUCKET, SIGNING_KEY);
  }
  static void TearDownTestSuite() {
    bucket_.reset();
    fake_.stop();
    fs::remove_all(store_);
  }
  void SetUp() override {
    start_client(*fake_, "gcs");
    bucket_->reset();
    // Record ids and object keys of earlier tests are gone after this, so request counts such as
    // those for multipart/cleanup start from zero in each test.
    fake_.fresh({{"gcs_peers", json::array({bucket_->peer_row()})},
                 {"storages", json::array({{{"id", STORAGE}, {"name", "gcs"}, {"method", "GCS"}, {"purpose", "FILES"},
                                            {"settings", json::object()}}})},
                 {"assets", json::array({{{"id", ASSET}, {"title", "a"}, {"status", "ACTIVE"}}})},
                 {"jobs", json::array({{{"id", JOB}, {"status", "QUEUED"}}})}});
    // The component rows live in this database, so the table must exist before the first upload; a
    // new uploader object finds earlier components through it.
    InitDatabaseOptions o;
    o.models = get_all_models(&db);
    init_database(db, (dir_ / "main.db").string(), o);
  }

  void TearDown() override {
    // db is a global that the next SetUp opens on another main.db, so it is closed here before the
    // client is taken down.
    db.close();
    end_client();
  }

  // A cloud file record of the GCS storage, read back with its signed URLs.
  json record(const std::string& id, const std::string& object_key = "") {
    // With an empty object_key the file is stored under the default key that key_of() works out,
    // "files/" plus the record's id.
    return file_record(*fake_, ASSET, STORAGE, id, object_key);
  }
  static std::string key_of(const json& file) {
    return file.contains("object_key") ? file["object_key"].get<std::string>() : "files/" + file["id"].get<std::string>();
  }
  // Only the test's own folder is allowed as a source, so a file elsewhere is refused. An empty
  // job_id means that no job is updated by the upload.
  rs::S3UploadArgs args(const json& file, const std::string& job_id = "") {
    rs::S3UploadArgs a;
    a.access_directories = {dir_.string()};
    a.file = file;
    // A record without an upload URL gives an empty string here instead of throwing, which lets a
    // test hand such a record to the uploader.
    a.upload_url = file.value("upload_url", "");
    a.tarnel_api = api_.get();
    a.max_workers = 3;
    a.job_id = job_id;
    return a;
  }
  // The limit is compared with the pauses made so far, so even 0 allows one retry after 0.1 s.
  // Each call returns a fresh object; what two uploads share is then in main.db and the bucket.
  std::unique_ptr<rs::GoogleCloudStorage> storage(double retry_timeout = 0) {
    auto s = std::make_unique<rs::GoogleCloudStorage>(rs::StorageContext{}, seams_);
    s->upload_chunk_size = UNIT;
    s->upload_retry_timeout = retry_timeout;
    return s;
  }
  // Bucket requests sent so far: "METHOD <what>" with what = start, put,
  // get, delete or compose, and the key's last path piece.
  std::vector<std::string> calls(const std::string& filter = "") {
    // The uploads run with up to three workers, so the record is read under the same lock that
    // guards it while requests may still be arriving.
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto& r : sent_) {
      // Decoding comes before the cut, so an escaped slash in a key separates pieces too:
      // "files%2Fabc" ends in "abc". Without any slash rfind gives npos, and npos + 1 wraps to 0,
      // which keeps the whole path.
      std::string path = percent_decoded(utils::split_url(r.url).path);
      // Compose is tested before put because both use the PUT method and differ in the query
      // alone. Any method not named here falls through to "delete".
      std::string what = r.method == "POST"                                       ? "start"
                         : r.method == "PUT" && r.url.find("&compose") != std::string::npos ? "compose"
                         : r.method == "PUT"                                        ? "put"
                         : r.method == "GET"                                        ? "get"
                                                                                    : "delete";
      std::string line = what + " " + path.substr(path.rfind('/') + 1);
      // The filter is a substring of the finished line, so it may name a kind ("put"), a key piece
      // or both ("put part-2").
      if (filter.empty() || line.find(filter) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> compose_bodies() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    // Bodies come out in sending order, which the grouped test relies on to tell group requests
    // from the final one. A compose without a body still gets an entry, so the count stays right.
    for (const auto& r : sent_)
      if (r.url.find("&compose") != std::string::npos) out.push_back(r.body.value_or(""));
    return out;
  }
  long long component_rows() {
    // A query that gives no value becomes -1, so it can never pass for an expected 0 rows.
    return db.query_int("SELECT COUNT(*) FROM googlestorageparalleluploadchunk").value_or(-1);
  }
  // The job is read back through the cloud API, so a test sees what the upload reported there and
  // not a local copy.
  json job() { return api_->make_request("GET", std::string("jobs/v1/jobs/") + JOB + "/").json(); }

  static inline tsg::testing::SuiteCloudFake fake_;
  static inline std::unique_ptr<tsg::testing::GcsStandIn> bucket_;
  static inline fs::path store_;
};

TEST(GcsChunks, ComponentRuleKeepsAtMost1024Components) {
  struct Case {
    long long size, chunk, count;
  };
  // 50 MiB, passed as the wished chunk size; calculate_chunks makes it larger when the file would
  // need more than 1024 components.
  const long long U = 50LL * 1024 * 1024;
  // The chunk grows in whole multiples of U. 1024 * U + 1 bytes would need 1025 chunks, so 2 * U
  // is taken and gives 513. For 3000 * U a chunk of 2 * U still leaves 1500, so 3 * U gives 1000.
  for (const Case& c : std::vector<Case>{{2 * U + 1, U, 3},
                                         {1024 * U, U, 1024},
                                         {1024 * U + 1, 2 * U, 513},
                                         {3000 * U, 3 * U, 1000}}) {
    SCOPED_TRACE(c.size);
    // The pair is chunk size first, count second; the last chunk may be shorter, so the count is
    // rounded up, as 2 * U + 1 bytes in 3 chunks shows.
    EXPECT_EQ(rs::GoogleCloudParallelUpload::calculate_chunks(c.size, U), std::make_pair(c.chunk, c.count));
  }
}

TEST(GcsChunks, Crc32cIsBase64OfFourBigEndianBytesAndIsReadFromTheHashHeader) {
  // The check value's bytes are E3 06 92 83 in that order; a little-endian dump would encode to
  // other text.
  EXPECT_EQ(rs::crc32c_base64(rs::crc32c("123456789")), "4waSgw==");  // 0xE3069283
  // Leading zero bytes are kept, so a checksum of 0 still encodes four bytes.
  EXPECT_EQ(rs::crc32c_base64(0), "AAAAAA==");
  struct Case {
    std::string header;
    std::optional<std::string> crc;
  };
  // The checksum may stand first or after md5, with or without a space after the comma. Its own
  // text ends in "==", so the name must be split off at the first '=' and the padding kept. No
  // crc32c entry gives nullopt, not an empty string.
  for (const Case& c : std::vector<Case>{{"crc32c=4waSgw==, md5=XUFAKrxLKna5cZ2REBfFkg==", "4waSgw=="},
                                         {"md5=XUFAKrxLKna5cZ2REBfFkg==,crc32c=AAAAAA==", "AAAAAA=="},
                                         {"md5=XUFAKrxLKna5cZ2REBfFkg==", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.header);
    utils::HttpResponse r;
    // The empty case adds no header at all, so it covers an answer that lacks x-goog-hash.
    if (!c.header.empty()) r.headers.emplace_back("x-goog-hash", c.header);
    EXPECT_EQ(rs::parse_crc32c_from_response_headers(r), c.crc);
  }
}

TEST(GcsChunks, ComposeRequestEscapesKeysAndNamesGenerations) {
  // Names go into XML, so &, < and > must be escaped. The second component has no generation and
  // therefore gets no Generation element rather than an empty one.
  EXPECT_EQ(rs::GoogleCloudParallelUpload::get_compose_body(
                {{{"key", "a&b<c>.mov"}, {"generation", "17"}}, {{"key", "plain"}}}),
            "<ComposeRequest><Component><Name>a&amp;b&lt;c&gt;.mov</Name><Generation>17</Generation></Component>"
            "<Component><Name>plain</Name></Component></ComposeRequest>");
}

TEST_F(GcsUpload, TwoChunksGoUpInOneResumableUploadAndOneByteMoreInThreeComponents) {
  auto s = storage();
  const json small_record = record("6f1c0a52-0000-4000-8000-000000000001");
  // Exactly two chunks is the largest size that stays a single resumable upload; the file below
  // with one byte more takes the component route.
  const std::string small = make_file("small.bin", 2 * UNIT);
  s->upload("small.bin", small, args(small_record));
  EXPECT_EQ(calls(), (std::vector<std::string>{"start 6f1c0a52-0000-4000-8000-000000000001", "put 6f1c0a52-0000-4000-8000-000000000001"}));
  EXPECT_EQ(bucket_->object(key_of(small_record))["md5"], md5_of(tsg::testing::read_whole_file(small)));
  // A single upload counts as one unit of progress even though the file is two chunks long.
  EXPECT_EQ(s->get_upload_chunks_num(small), 1);

  // Clears the recorded requests, and the recorded pauses with them, so the next expectations
  // start from nothing.
  forget_calls();
  const json big_record = record("6f1c0a52-0000-4000-8000-000000000002");
  const std::string big = make_file("big.bin", 2 * UNIT + 1, 'k');
  auto a = args(big_record, JOB);
  s->upload("big.bin", big, a);
  EXPECT_EQ(s->get_upload_chunks_num(big), 3);
  // Each component is a resumable upload of its own, with one start and one put. Just the counts
  // are compared, because parallel workers may interleave them.
  EXPECT_EQ(calls("start").size(), 3u);
  EXPECT_EQ(calls("put").size(), 3u);
  // The last key piece is the record's id, so this one compose writes the final object directly,
  // without a group in between.
  EXPECT_EQ(calls("compose"), (std::vector<std::string>{"compose 6f1c0a52-0000-4000-8000-000000000002"}));
  EXPECT_EQ(bucket_->object(key_of(big_record))["md5"], md5_of(tsg::testing::read_whole_file(big)));
  // The cloud removed the components; no row is left, and the job counted them.
  EXPECT_EQ(fake_->requests("multipart/cleanup").size(), 1u);
  EXPECT_TRUE(keys_with(*bucket_, ".components/").empty());
  EXPECT_EQ(component_rows(), 0);
  EXPECT_EQ(job()["progress_processed"], 3);
  // Without parallel upload the large file is one resumable upload too.
  forget_calls();
  s->disable_parallel_upload = true;
  EXPECT_EQ(s->get_upload_chunks_num(big), 1);
  s->upload("big.bin", big, args(record("6f1c0a52-0000-4000-8000-000000000003")));
  EXPECT_EQ(calls(), (std::vector<std::string>{"start 6f1c0a52-0000-4000-8000-000000000003", "put 6f1c0a52-0000-4000-8000-000000000003"}));
}

TEST_F(GcsUpload, ThirtyTwoComponentsComposeDirectlyAndThirtyThreeInGroupsOfThirtyTwo) {
  auto s = storage();
  const json direct = record("6f1c0a52-0000-4000-8000-000000000011");
  const std::string path32 = make_file("c32.bin", 32 * UNIT);
  s->upload("c32.bin", path32, args(direct));
  // Cloud Storage accepts at most 32 source objects in one compose request, so 32 components are
  // the most that fit without groups. The assertion also guards the [0] on the next line.
  ASSERT_EQ(compose_bodies().size(), 1u);
  const std::string body = compose_bodies()[0];
  size_t components = 0;
  // The search text includes the opening bracket, so closing tags are not counted.
  for (size_t at = body.find("<Component>"); at != std::string::npos; at = body.find("<Component>", at + 1)) ++components;
  EXPECT_EQ(components, 32u);
  EXPECT_EQ(calls("compose"), (std::vector<std::string>{"compose 6f1c0a52-0000-4000-8000-000000000011"}));

  forget_calls();
  const json grouped = record("6f1c0a52-0000-4000-8000-000000000012");
  const std::string path33 = make_file("c33.bin", 33 * UNIT, 'q');
  // The cloud refuses the second group's compose URL once: the retry starts at that group.
  fake_->add_fault({{"method", "POST"}, {"path", "multipart/gcs/compose_url/"}, {"match_body", "\"parts_group\":\\s*2\\b"},
                    {"status", 400}, {"times", 1}});
  s->upload("c33.bin", path33, args(grouped));
  // group-1 appears once: had the retry begun from the first group, it would be listed twice.
  EXPECT_EQ(calls("compose"), (std::vector<std::string>{"compose group-1", "compose group-2",
                                                        "compose 6f1c0a52-0000-4000-8000-000000000012"}));
  // One refused request means one pause, the first step of the back-off.
  EXPECT_EQ(sleeps_, (std::vector<double>{0.1}));
  const std::string base = key_of(grouped) + ".components/";
  const auto bodies = compose_bodies();
  // 33 components make a group of 32, a group of 1, and then a final request over the two groups.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[0].find("<Name>" + base + "part-32</Name>"), std::string::npos);
  // The '<' ends the name, so this looks for part-33 itself; it belongs to the second group.
  EXPECT_EQ(bodies[0].find("part-33<"), std::string::npos);
  std::smatch m;
  // A group left with a single component is still composed, so the final request can name groups
  // throughout.
  ASSERT_TRUE(std::regex_match(bodies[1], m, std::regex("<ComposeRequest><Component><Name>" + base +
                                                        "part-33</Name><Generation>\\d+</Generation></Component>"
                                                        "</ComposeRequest>")));
  // The final request names both groups with the generations the bucket gave them.
  ASSERT_TRUE(std::regex_match(bodies[2], m, std::regex("<ComposeRequest><Component><Name>" + base +
                                                        "group-1</Name><Generation>(\\d+)</Generation></Component>"
                                                        "<Component><Name>" + base +
                                                        "group-2</Name><Generation>(\\d+)</Generation></Component>"
                                                        "</ComposeRequest>")));
  EXPECT_EQ(bucket_->object(key_of(grouped))["md5"], md5_of(tsg::testing::read_whole_file(path33)));
  EXPECT_TRUE(keys_with(*bucket_, ".components/").empty());
  EXPECT_EQ(component_rows(), 0);
}

TEST_F(GcsUpload, StoredComponentsAreReusedUnlessChangedOrGone) {
  auto s = storage();
  const json file = record("6f1c0a52-0000-4000-8000-000000000021");
  const std::string path = make_file("reuse.bin", 4 * UNIT);
  // A compose the bucket refuses fails at once and keeps the components.
  bucket_->add_fault(json{{"refuse_compose", 409}, {"times", 1}});
  try {
    s->upload("reuse.bin", path, args(file));
    ADD_FAILURE() << "no error";
  } catch (const rs::RemoteStorageException& e) {
    // The compose error is its own message and type, and the next lines show what stays behind: no
    // pause, four rows and no clean-up request, which is what makes a later upload able to resume.
    EXPECT_NE(std::string(e.what()).find("Compose object failed"), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls("compose").size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(component_rows(), 4);
  EXPECT_EQ(fake_->requests("multipart/cleanup").size(), 0u);

  // Unchanged: nothing is sent again and the compose follows at once.
  forget_calls();
  // A new object holds no state of the failed upload, so the reuse seen here comes from the rows
  // in main.db.
  auto again = storage();
  again->upload("reuse.bin", path, args(file));
  EXPECT_EQ(calls("put").size(), 0u);
  // One GET per stored component checks that its object is still there before it is reused; the
  // saved row alone is not enough.
  EXPECT_EQ(calls("get").size(), 4u);
  EXPECT_EQ(calls("compose").size(), 1u);
  EXPECT_EQ(bucket_->object(key_of(file))["md5"], md5_of(tsg::testing::read_whole_file(path)));

  // Component 2 changed and component 3's object gone: both are sent again.
  bucket_->add_fault(json{{"refuse_compose", 409}, {"times", 1}});
  // The finished upload left no components behind, so another refused compose is needed to get
  // four stored ones again.
  EXPECT_THROW(storage()->upload("reuse.bin", path, args(file)), rs::RemoteStorageException);
  ASSERT_EQ(component_rows(), 4);
  std::string data = tsg::testing::read_whole_file(path);
  // Byte UNIT + 5 lies in component 2, which covers UNIT to 2 * UNIT - 1. The XOR with a non-zero
  // value always changes it, and the file size stays the same, so only the content can reveal the
  // change.
  data[UNIT + 5] ^= 0x5a;
  // The temporary stream is closed at the end of this statement, so the new bytes are on disk
  // before the upload reads them.
  std::ofstream(path, std::ios::binary) << data;
  const std::string base = key_of(file) + ".components/";
  utils::HttpRequest del;
  del.method = "DELETE";
  // The object is removed through the row's own signed URL while the row stays, which gives a
  // component that main.db knows and the bucket lacks.
  auto row3 = rs::get_uploaded_chunk(ASSET, file["id"], 3);
  ASSERT_TRUE(row3 && row3->delete_url);
  del.url = *row3->delete_url;
  // This goes out directly and not through the recording transport, so it cannot be mistaken for a
  // delete made by the uploader.
  ASSERT_TRUE(utils::perform(del).ok());
  forget_calls();
  storage()->upload("reuse.bin", path, args(file));
  EXPECT_EQ(calls("put"), (std::vector<std::string>{"put part-2", "put part-3"})) << ::testing::PrintToString(calls());
  // The outdated object of the changed component is deleted once; components 1 and 4 are neither
  // deleted this way nor sent again.
  EXPECT_EQ(calls("delete part-2").size(), 1u);
  EXPECT_EQ(bucket_->object(key_of(file))["md5"], md5_of(data));
  EXPECT_EQ(component_rows(), 0);
}

TEST_F(GcsUpload, WrongCrc32cIsRetriedAndWhenItStaysTheUploadFailsAndIsCleanedUp) {
  const json once = record("6f1c0a52-0000-4000-8000-000000000031");
  const std::string path = make_file("crc.bin", 3 * UNIT);
  // The '$' ties the pattern to the end of the key, so part-2 is hit but part-20 would not be.
  bucket_->add_fault(json{{"method", "PUT"}, {"key", "part-2$"}, {"wrong_crc32c", true}, {"times", 1}});
  storage()->upload("crc.bin", path, args(once));
  // The first put was answered with a wrong checksum, so the bytes are sent a second time although
  // the bucket had accepted them.
  EXPECT_EQ(calls("put part-2").size(), 2u);
  EXPECT_EQ(sleeps_, (std::vector<double>{0.1}));
  EXPECT_EQ(bucket_->object(key_of(once))["md5"], md5_of(tsg::testing::read_whole_file(path)));

  // Always wrong: the retries add up to the retry time-out (pauses 0.1, 0.2,
  // 0.4, 0.8 reach 1.5 s), then the upload is abandoned.
  forget_calls();
  const json always = record("6f1c0a52-0000-4000-8000-000000000032");
  bucket_->add_fault(json{{"method", "PUT"}, {"key", "part-2$"}, {"wrong_crc32c", true}, {"times", -1}});
  try {
    // After pauses of 0.1, 0.2 and 0.4 the sum is 0.7, below the limit of 1.0, so a further pause
    // of 0.8 is made; at 1.5 the next failure ends the upload.
    storage(1.0)->upload("crc.bin", path, args(always, JOB));
    ADD_FAILURE() << "no error";
  } catch (const rs::RemoteStorageUploadFailed& e) {
    EXPECT_EQ(std::string(e.what()), "chunk upload failure");
  }
  // The first try plus one after each of the four pauses.
  EXPECT_EQ(calls("put part-2").size(), 5u);
  std::vector<double> part_sleeps = sleeps_;
  EXPECT_EQ(part_sleeps, (std::vector<double>{0.1, 0.2, 0.4, 0.8}));
  EXPECT_EQ(job()["status"], "FAILED");
  // Compose needs the full set of components, so one lost component means that no final object is
  // attempted.
  EXPECT_EQ(calls("compose").size(), 0u);
  EXPECT_EQ(component_rows(), 0);
  EXPECT_TRUE(keys_with(*bucket_, ".components/").empty());
  const json cleanups = fake_->requests("multipart/cleanup");
  // The cloud fake's list is not cleared by forget_calls, so entry 0 belongs to the successful
  // upload above and entry 1 to the abandoned one.
  ASSERT_EQ(cleanups.size(), 2u);
  // The numbers tell the cloud which keys to remove: three components, which fit in one group of
  // at most 32.
  EXPECT_EQ(cleanups[1]["body"]["parts_number"], 3);
  EXPECT_EQ(cleanups[1]["body"]["parts_group_number"], 1);
}

TEST_F(GcsUpload, KeyWithAmpersandAndAngleBracketsComposes) {
  const json file = record("6f1c0a52-0000-4000-8000-000000000041", "media/a&b <c>.mov");
  const std::string path = make_file("amp.bin", 3 * UNIT);
  storage()->upload("amp.bin", path, args(file));
  ASSERT_EQ(compose_bodies().size(), 1u);
  // The key is escaped in the request body alone; the object below is stored under the raw key.
  EXPECT_NE(compose_bodies()[0].find("<Name>media/a&amp;b &lt;c&gt;.mov.components/part-1</Name>"), std::string::npos);
  EXPECT_EQ(bucket_->object("media/a&b <c>.mov")["md5"], md5_of(tsg::testing::read_whole_file(path)));
}

TEST_F(GcsUpload, BadInputIsRefusedBeforeAnythingIsSent) {
  const json file = record("6f1c0a52-0000-4000-8000-000000000051");
  const std::string path = make_file("bad.bin", 3 * UNIT);
  struct Case {
    const char* name;
    json fault;  // of the cloud fake; null for none
    std::vector<std::string> access;
    std::string error;
  };
  // An empty access list keeps the test folder from args(), and a null fault leaves the cloud fake
  // answering normally.
  const std::vector<Case> cases = {
      {"outside the access folders", nullptr, {"/nowhere"}, "Upload from location is not allowed " + path},
      {"component page without URLs",
       {{"method", "GET"}, {"path", "multipart_url/part/"}, {"status", 200},
        {"body", {{"objects", json::array({{{"number", 1}, {"key", "k"}}})}}}},
       {},
       "Get component part upload url failed"},
      {"compose answer without URL",
       {{"method", "POST"}, {"path", "multipart/gcs/compose_url/"}, {"status", 200}, {"body", {{"key", "k"}}}},
       {},
       "Get compose object url failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    // These faults carry no "times", so the one of the previous case is removed before the next
    // begins.
    fake_->clear_faults();
    if (!c.fault.is_null()) fake_->add_fault(c.fault);
    auto a = args(file);
    if (!c.access.empty()) a.access_directories = c.access;
    try {
      storage()->upload("bad.bin", path, a);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_TRUE(calls("compose").empty());
    // The compose URL is asked for after the components are up, so that case has bucket requests
    // and lacks just the compose. The other two fail before the first byte is sent.
    if (std::string(c.name) != "compose answer without URL") {
      EXPECT_TRUE(calls().empty());
    }
  }
  // A record without an upload URL.
  json bare = {{"id", "6f1c0a52-0000-4000-8000-000000000052"}, {"asset_id", ASSET}};
  const std::string small = make_file("small.bin", 10);
  EXPECT_THROW(storage()->upload("small.bin", small, args(bare)), rs::RemoteStorageUploadFailed);
}

TEST_F(GcsUpload, ProxyGoesUpWholeUnderItsRecord) {
  // Through storage() five units would become five components. gcs_upload is called directly, so
  // the small chunk size set there does not apply and one start is expected.
  const std::string path = make_file("proxy.mp4", 5 * UNIT);
  {
    // Signed like the cloud fake signs: ask it for a proxy record of method GCS.
    json created = api_->create_proxy(ASSET, "GCS", {{"name", "proxy.mp4"}, {"status", "AWAITED"}});
    ASSERT_TRUE(created.contains("upload_url")) << created.dump();
    rs::gcs_upload(created, path, *api_, seams_);
    // The proxy's key is built from the new record's id and name, not from the asset or the file
    // key rule of key_of().
    const std::string stored = "proxies/" + created["id"].get<std::string>() + "/proxy.mp4";
    EXPECT_EQ(bucket_->object(stored)["md5"], md5_of(tsg::testing::read_whole_file(path)));
  }
  EXPECT_EQ(calls("start").size(), 1u);
  EXPECT_EQ(calls("compose").size(), 0u);
}

TEST_F(GcsUpload, WeekOldComponentsArePurgedWithTheirObjects) {
  auto s = storage();
  const json file = record("6f1c0a52-0000-4000-8000-000000000061");
  const std::string path = make_file("old.bin", 3 * UNIT);
  bucket_->add_fault(json{{"refuse_compose", 409}, {"times", 1}});
  // The refused compose leaves three stored components with their rows, the raw material for the
  // purge.
  EXPECT_THROW(s->upload("old.bin", path, args(file)), rs::RemoteStorageException);
  ASSERT_EQ(component_rows(), 3);
  // Eight days is past the one-week age limit. Component 1 keeps its valid delete URL, component 2
  // gets a broken one below, and component 3 stays recent.
  db.execute("UPDATE googlestorageparalleluploadchunk SET created_at = ? WHERE number = 1",
             format_datetime(utc_now() - std::chrono::hours(24 * 8)));
  // Component 2's signed URL no longer works: a fresh one comes from the cloud.
  db.execute("UPDATE googlestorageparalleluploadchunk SET created_at = ?, delete_url = ? WHERE number = 2",
             format_datetime(utc_now() - std::chrono::hours(24 * 8)), bucket_->url + "/" + BUCKET + "/x?signature=bad");
  rs::GoogleCloudParallelUpload::delete_all_old_uploaded_component_chunks(*api_, seams_);
  // Rows 1 and 2 are gone, so the broken URL of component 2 did not stop its removal.
  EXPECT_EQ(component_rows(), 1);
  const std::string base = key_of(file) + ".components/";
  EXPECT_EQ(keys_with(*bucket_, ".components/"), (std::vector<std::string>{base + "part-3"}));

  // The auto-upload row's clean-up takes the rest.
  rs::delete_asset_uploaded_component_chunks(api_.get(), ASSET, file["id"].get<std::string>(), seams_);
  EXPECT_EQ(component_rows(), 0);
  EXPECT_TRUE(keys_with(*bucket_, ".components/").empty());
}

}  // namespace gcs_test
}  // namespace
