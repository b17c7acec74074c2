// B2 uploads: cloud calls go to the cloud fake, whose b2_peers row hands out
// upload and part URLs of the B2 bucket stand-in (tests/fakes/b2); every
// bucket request goes through the injected transport, which records it and
// passes it on; pauses go to a recording sleeper, so that no test waits.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "b2_standin_fixture.h"
#include "backend_upload_fixture.h"
#include "cloud_fake_fixture.h"

#include "cloud/tarnel_api.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "db/progress_recorder.h"
#include "storage/backends/b2.h"
#include "test_support.h"

namespace {

using namespace tsg;
namespace rs = tsg::remote_storage;
namespace fs = std::filesystem;
using nlohmann::json;

namespace b2_test {

// Checks the splitting of a file into parts, uploads in one POST and in parts, and the resuming of
// an upload after a crash. The cloud side of a test shows in b2_calls(), which reads the fake's
// state, and the bucket side in part_posts() and small_posts(), which read the recorded requests,
// and in the versions the bucket holds. B2Resume adds three databases and a saved file, so that a
// second attempt can find what the first one wrote to its journal.
constexpr long long UNIT = tsg::testing::BackendUploadTest::UNIT;
const char* const ASSET = "7a1c0a52-0000-4000-8000-0000000000a1";
const char* const STORAGE = "7a1c0a52-0000-4000-8000-0000000000b1";
const char* const JOB = "7a1c0a52-0000-4000-8000-0000000000c1";

class B2Upload : public tsg::testing::BackendUploadTest {
 protected:
  static void SetUpTestSuite() {
    fake_.start();
    store_ = tsg::testing::fresh_dir("tsg", "b2_store");
    bucket_ = std::make_unique<tsg::testing::B2StandIn>(store_);
  }
  static void TearDownTestSuite() {
    bucket_.reset();
    fake_.stop();
    fs::remove_all(store_);
  }
  void SetUp() override {
    start_client(*fake_, "b2");
    // The bucket serves the whole suite; what an earlier test left in it would upset the counts of
    // versions and large files.
    bucket_->reset();
    fake_.fresh({{"b2_peers", json::array({bucket_->peer_row()})},
                 {"storages", json::array({{{"id", STORAGE}, {"name", "b2"}, {"method", "B2"}, {"purpose", "FILES"},
                                            {"settings", json::object()}}})},
                 {"assets", json::array({{{"id", ASSET}, {"title", "a"}, {"status", "ACTIVE"}}})},
                 {"jobs", json::array({{{"id", JOB}, {"status", "QUEUED"}}})}});
  }
  void TearDown() override { end_client(); }
  // Without an object key the file lands under files/ and its id, which is where the tests look
  // for it; with one it lands under that key.
  json record(const std::string& id, const std::string& object_key = "") {
    return file_record(*fake_, ASSET, STORAGE, id, object_key);
  }
  // Arguments as for a real upload of the record, with the cloud client passed in directly. An
  // empty job id means no job to report to. The five workers matter to the test that counts part
  // URLs.
  rs::S3UploadArgs args(const json& file, const std::string& job_id = "") {
    rs::S3UploadArgs a;
    a.access_directories = {dir_.string()};
    a.file = file;
    a.upload_url = file.value("upload_url", "");
    a.tarnel_api = api_.get();
    a.max_workers = 5;
    a.job_id = job_id;
    return a;
  }
  std::unique_ptr<rs::B2Storage> storage(double retry_timeout = 0) {
    auto s = std::make_unique<rs::B2Storage>(rs::StorageContext{}, seams_);
    // With a chunk of UNIT bytes, a file of up to 2 * UNIT goes in one POST and a longer one in
    // parts.
    s->upload_chunk_size = UNIT;
    s->upload_retry_timeout = retry_timeout;
    return s;
  }
  // The cloud's b2 calls of this test: {call, upload_file_id, sha1_list, temporary, ...}.
  json b2_calls(const std::string& call = "") {
    json out = json::array();
    const json state = fake_->state();
    // The key can be missing from the state when no b2 call was made, which counts as an empty
    // list.
    if (!state.contains("b2_calls")) return out;
    const json& rows = state["b2_calls"];
    auto take = [&](const json& r) {
      if (call.empty() || r.value("call", "") == call) out.push_back(r);
    };
    // The rows may come as an object keyed by id or as a plain array; both are flattened into the
    // same array.
    if (rows.is_object())
      for (const auto& [id, r] : rows.items()) take(r);
    else
      for (const auto& r : rows) take(r);
    return out;
  }
  // Part numbers of the part POSTs sent, in order of sending per URL.
  std::vector<std::string> part_posts() {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (const auto& r : sent_)
      if (auto n = utils::find_header(r.headers, "X-Bz-Part-Number")) out.push_back(*n + "@" + r.url);
    return out;
  }
  // A whole file sent in one POST names itself in X-Bz-File-Name, whereas a part carries
  // X-Bz-Part-Number, so the two counts do not overlap.
  size_t small_posts() {
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (const auto& r : sent_) n += utils::find_header(r.headers, "X-Bz-File-Name") ? 1 : 0;
    return n;
  }
  json job() { return api_->make_request("GET", std::string("jobs/v1/jobs/") + JOB + "/").json(); }

  static inline tsg::testing::SuiteCloudFake fake_;
  static inline std::unique_ptr<tsg::testing::B2StandIn> bucket_;
  static inline fs::path store_;
};

TEST(B2Chunks, PartRunsAreContiguousAndTheFirstOnesLonger) {
  using Runs = std::vector<std::vector<long long>>;
  // Twelve parts on five workers make two each with two left over, and the first two runs take one
  // more: 3, 3, 2, 2, 2. With fewer parts than workers the remaining runs are empty but still
  // present.
  EXPECT_EQ(rs::BackblazeB2MultipartUpload::part_runs(12, 5),
            (Runs{{1, 2, 3}, {4, 5, 6}, {7, 8}, {9, 10}, {11, 12}}));
  EXPECT_EQ(rs::BackblazeB2MultipartUpload::part_runs(2, 5), (Runs{{1}, {2}, {}, {}, {}}));
  EXPECT_EQ(rs::BackblazeB2MultipartUpload::part_runs(3, 1), (Runs{{1, 2, 3}}));
  const long long U = 50LL * 1024 * 1024;
  // B2 allows at most 10000 parts. One byte more than 10000 chunks would need 10001, so the chunk
  // size is doubled, and 10000 * U + 1 bytes then make 5000 full parts and one of a single byte.
  EXPECT_EQ(rs::BackblazeB2MultipartUpload::calculate_chunks(10000 * U + 1, U), std::make_pair(2 * U, 5001LL));
  // The name is encoded byte by byte as UTF-8, so "é" becomes two escapes and a space "%20", while
  // the slashes between folders stay.
  EXPECT_EQ(rs::b2_encoded_file_name("media/é x+y&.mov"), "media/%C3%A9%20x%2By%26.mov");
}

// Tests both sides of the limit: 2 * UNIT bytes still go in one POST and count as one unit of
// progress, while one byte more makes three parts and three units. The accents, quote and plus
// sign in the first key also have to survive the encoding of the file name.
TEST_F(B2Upload, TwoChunksGoInOnePostAndOneByteMoreInThreeParts) {
  const json small_record = record("7a1c0a52-0000-4000-8000-000000000001", "media/clé d'été+1.bin");
  const std::string small = make_file("small.bin", 2 * UNIT);
  auto s = storage();
  s->upload("small.bin", small, args(small_record, JOB));
  EXPECT_EQ(small_posts(), 1u);
  EXPECT_TRUE(part_posts().empty());
  const json versions = bucket_->versions("media/clé d'été+1.bin");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["md5"], utils::md5_hex(tsg::testing::read_whole_file(small)));
  EXPECT_EQ(job()["progress_processed"], 1);
  EXPECT_EQ(s->get_upload_chunks_num(small), 1);

  const json big_record = record("7a1c0a52-0000-4000-8000-000000000002");
  const std::string big = make_file("big.bin", 2 * UNIT + 1, 'k');
  // Puts the job back without the unit of the first upload, so that the 3 expected below comes
  // from the parts alone. Unlike fresh(), this keeps the record made just above.
  fake_->seed({{"jobs", json::array({{{"id", JOB}, {"status", "QUEUED"}}})}});
  s->upload("big.bin", big, args(big_record, JOB));
  EXPECT_EQ(s->get_upload_chunks_num(big), 3);
  EXPECT_EQ(part_posts().size(), 3u);
  const std::string data = tsg::testing::read_whole_file(big);
  const json finish = b2_calls("finish");
  ASSERT_EQ(finish.size(), 1u);
  // The finish call must list the hashes by part number, whichever worker was done first. The last
  // part here is a single byte.
  EXPECT_EQ(finish[0]["sha1_list"], json::array({utils::sha1_hex(data.substr(0, UNIT)),
                                                 utils::sha1_hex(data.substr(UNIT, UNIT)),
                                                 utils::sha1_hex(data.substr(2 * UNIT))}));
  const json big_versions = bucket_->versions("files/" + big_record["id"].get<std::string>());
  ASSERT_EQ(big_versions.size(), 1u);
  EXPECT_EQ(big_versions[0]["md5"], utils::md5_hex(data));
  EXPECT_EQ(job()["progress_processed"], 3);
  // Three parts on five threads: the two idle threads still fetched a part URL.
  EXPECT_EQ(b2_calls("part_url").size(), 5u);
}

TEST_F(B2Upload, BusyPartGoesToTheSameUrlAndAFailedOneToANewUrl) {
  const json file = record("7a1c0a52-0000-4000-8000-000000000011");
  const std::string path = make_file("parts.bin", 4 * UNIT);
  // The fault strikes once, so the second try of part 2 succeeds; part 3 gets the same with
  // another status.
  bucket_->add_fault({{"method", "POST"}, {"path", "upload_part"}, {"part", 2}, {"status", 408}, {"times", 1}});
  bucket_->add_fault({{"method", "POST"}, {"path", "upload_part"}, {"part", 3}, {"status", 503}, {"times", 1}});
  auto a = args(file);
  // With one worker the parts go out one after another, which makes the order of the requests
  // below predictable.
  a.max_workers = 1;
  storage()->upload("parts.bin", path, a);
  const auto posts = part_posts();
  // Four parts and two repeats: 1, 2 (408), 2, 3 (503), 3, 4.
  ASSERT_EQ(posts.size(), 6u);
  auto url_of = [](const std::string& p) { return p.substr(p.find('@') + 1); };
  EXPECT_EQ(posts[1].substr(0, 2), "2@");
  EXPECT_EQ(url_of(posts[2]), url_of(posts[1]));  // 408: the same URL again
  EXPECT_EQ(posts[3].substr(0, 2), "3@");
  EXPECT_NE(url_of(posts[4]), url_of(posts[3]));  // 503: a new URL
  EXPECT_EQ(url_of(posts[5]), url_of(posts[4]));  // which the later parts keep
  // One URL at the start and one more after the 503.
  EXPECT_EQ(b2_calls("part_url").size(), 2u);
  // Both pauses are 0.1 s because the back-off begins anew for part 3 instead of growing from the
  // pause of part 2.
  EXPECT_EQ(sleeps_, (std::vector<double>{0.1, 0.1}));
  EXPECT_EQ(bucket_->versions("files/" + file["id"].get<std::string>())[0]["md5"], utils::md5_hex(tsg::testing::read_whole_file(path)));
}

TEST_F(B2Upload, PartsPastTheRetryTimeCancelTheLargeFileAndFailTheJob) {
  const json file = record("7a1c0a52-0000-4000-8000-000000000021");
  const std::string path = make_file("fail.bin", 3 * UNIT);
  // A count of -1 keeps the fault in force, so no try of part 2 can succeed within the retry time.
  bucket_->add_fault({{"method", "POST"}, {"path", "upload_part"}, {"part", 2}, {"status", 503}, {"times", -1}});
  EXPECT_THROW(storage(1.0)->upload("fail.bin", path, args(file, JOB)), rs::RemoteStorageUploadFailed);
  EXPECT_EQ(job()["status"], "FAILED");
  // A large file that was not finished must be cancelled, or its parts would stay in the bucket.
  // So there is one cancel and no finish, and the bucket holds neither an open large file nor a
  // version.
  EXPECT_TRUE(b2_calls("finish").empty());
  ASSERT_EQ(b2_calls("cancel").size(), 1u);
  EXPECT_TRUE(bucket_->large_files().empty());
  EXPECT_TRUE(bucket_->versions("files/" + file["id"].get<std::string>()).empty());
}

TEST_F(B2Upload, BadInputIsRefusedBeforeAnythingIsSent) {
  const json file = record("7a1c0a52-0000-4000-8000-000000000031");
  const std::string small = make_file("small.bin", 100);
  const std::string big = make_file("big.bin", 3 * UNIT);
  struct Case {
    const char* name;
    json file;
    std::string path;
    std::vector<std::string> access;
    json cloud_fault;
    std::string error;
  };
  // These are copies of the good record with one field changed or missing, so the refusal can be
  // traced to that field.
  json not_post = file;
  not_post["upload_method"] = "PUT";
  json no_credentials = file;
  no_credentials.erase("upload_credentials");
  // An empty access list keeps the test's own folder, and a null fault leaves the cloud as it is.
  // The last case needs the big file, since a large-file id is asked for only when uploading in
  // parts; there the cloud answers 200 but with an empty id.
  const std::vector<Case> cases = {
      {"outside the access folders", file, small, {"/nowhere"}, nullptr, "Upload from location is not allowed "},
      {"another method than POST", not_post, small, {}, nullptr, "No upload method available"},
      {"no credentials", no_credentials, small, {}, nullptr, "No upload method available"},
      {"empty large-file id", file, big, {},
       {{"method", "POST"}, {"path", "multipart/b2/start/"}, {"status", 200}, {"body", {{"upload_file_id", ""}}}},
       "Empty upload_file_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay in the fake until cleared, so a case must not inherit that of the one before.
    fake_->clear_faults();
    if (!c.cloud_fault.is_null()) fake_->add_fault(c.cloud_fault);
    auto a = args(c.file);
    a.upload_credentials = nullptr;
    if (!c.access.empty()) a.access_directories = c.access;
    try {
      storage()->upload("k", c.path, a);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Looks for a part of the message, as the table leaves out what follows, such as the path.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
    EXPECT_EQ(small_posts(), 0u);
    EXPECT_TRUE(part_posts().empty());
  }
}

// The journal of a scanned file on real databases.
class B2Resume : public B2Upload {
 protected:
  void SetUp() override {
    B2Upload::SetUp();
    // The recorder works with separate progress, main and files databases, and each gets the
    // models that belong to its handle.
    for (auto* h : {&pr_, &main_, &files_}) {
      InitDatabaseOptions o;
      o.models = get_all_models(h);
      init_database(*h, (dir_ / (h->name() + ".db")).string(), o);
    }
    file_.directory_path = "d";
    file_.filename = "clip.mov";
    file_.file_type = FILE_TYPE_FILE;
    // The row has to exist before a test runs, because the recorder and the upload take file_ as
    // the file whose progress they keep.
    files_.atomic_save(file_);
  }
  void TearDown() override {
    pr_.unbind();
    main_.unbind();
    files_.unbind();
    B2Upload::TearDown();
  }
  // The recorder holds pointers to the fixture's databases, so it must not be used after TearDown
  // has unbound them.
  utils::FileProgressRecorder recorder() {
    utils::ProgressRecorderOptions o;
    o.progress_db = &pr_;
    o.main_db = &main_;
    o.files_db = &files_;
    return utils::FileProgressRecorder("upload", std::nullopt, std::nullopt, utils::PROGRESS_RECORDER_DEFAULT_LIMIT,
                                       utils::PROGRESS_RECORDER_RETRIES_NUMBER, o);
  }
  Database pr_{constants::PROGRESS_DATABASE_NAME};
  Database main_{constants::MAIN_DATABASE_NAME};
  Database files_{constants::FILES_DATABASE_NAME};
  FileModel file_;
};

TEST_F(B2Resume, AnEarlierLargeFileIsCancelledBeforeANewStartAndATemporaryOneSaysSo) {
  // Both rounds share the cloud state and the journal's file row, so the second round uses another
  // file id and the checks below filter by it.
  for (bool temporary : {false, true}) {
    SCOPED_TRACE(temporary);
    const std::string id = temporary ? "7a1c0a52-0000-4000-8000-000000000042" : "7a1c0a52-0000-4000-8000-000000000041";
    json file = record(id);
    if (temporary) {
      // The temporary round also needs a row with this id among the temporary files, besides the
      // file record made above.
      fake_->seed({{"temporary_files", json::array({{{"id", id}, {"asset_id", ASSET}, {"name", "t.bin"},
                                                     {"directory_path", "exports"}, {"storage_id", STORAGE}}})}});
    }
    const std::string path = make_file("resume.bin", 3 * UNIT);
    auto rec = recorder();
    // An attempt that died after its start.
    rs::BackblazeB2MultipartUpload::Options o;
    o.file_key = "resume.bin";
    o.file_path = path;
    o.asset_id = ASSET;
    o.file_id = id;
    o.temporary_file = temporary;
    o.upload_chunk_size = UNIT;
    o.progress_recorder = &rec;
    o.file_model = &file_;
    // Calling start() without run() opens a large file and writes its id to the journal, but sends
    // no part and does not finish. This is the state a crash would leave behind.
    const std::string earlier = rs::BackblazeB2MultipartUpload(o, *api_, seams_).start();
    ASSERT_EQ(rec.get_record_value(file_, rs::BackblazeB2MultipartUpload::UPLOAD_STARTED), json(earlier));

    rs::BackblazeB2MultipartUpload again(o, *api_, seams_);
    // The options hold the same recorder and file model, so this attempt finds the earlier id in
    // the journal and must cancel it before it opens a new large file.
    again.run();
    const json calls = b2_calls();
    std::vector<std::string> order;
    // The list also holds the calls of the other round, so just those of this id are put in order.
    for (const auto& c : calls)
      if (c.value("file_id", "") == id) order.push_back(c.value("call", ""));
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0], "start");
    EXPECT_EQ(order[1], "cancel");
    EXPECT_EQ(order[2], "start");
    for (const auto& c : calls)
      if (c.value("call", "") == "cancel" && c.value("file_id", "") == id) {
        // The cancel has to name the large file of the first attempt and tell the cloud whether
        // the record is a temporary one.
        EXPECT_EQ(c["upload_file_id"], earlier);
        EXPECT_EQ(c["temporary"], temporary);
      }
    const json large = bucket_->large_files();
    for (const auto& l : large) EXPECT_NE(l.value("file_id", ""), earlier);
    // The journal must have moved on from the cancelled id; otherwise a later attempt would try to
    // cancel it again.
    EXPECT_NE(rec.get_record_value(file_, rs::BackblazeB2MultipartUpload::UPLOAD_STARTED), json(earlier));
  }
}

TEST_F(B2Resume, ALargeFileFinishedBeforeACrashIsNeitherCancelledNorSentAgain) {
  const std::string id = "7a1c0a52-0000-4000-8000-000000000051";
  const json file = record(id);
  const std::string path = make_file("done.bin", 3 * UNIT);
  auto rec = recorder();
  rs::BackblazeB2MultipartUpload::Options o;
  o.file_key = "done.bin";
  o.file_path = path;
  o.asset_id = ASSET;
  o.file_id = id;
  o.upload_chunk_size = UNIT;
  o.progress_recorder = &rec;
  o.file_model = &file_;
  rs::BackblazeB2MultipartUpload(o, *api_, seams_).run();
  // The process died after the finish, before the record was closed: the
  // next attempt finds the journal as the finish left it.
  const size_t calls_before = b2_calls().size();
  forget_calls();
  // The same options again, with the journal now telling that the large file was finished: no
  // cloud call and no part may follow.
  rs::BackblazeB2MultipartUpload(o, *api_, seams_).run();
  EXPECT_EQ(b2_calls().size(), calls_before);
  EXPECT_TRUE(part_posts().empty());
  const json versions = bucket_->versions("files/" + id);
  // A second version would mean that the file was sent again, and no version that the finished one
  // was thrown away.
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0]["md5"], utils::md5_hex(tsg::testing::read_whole_file(path)));
  (void)file;
}

}  // namespace b2_test
}  // namespace
