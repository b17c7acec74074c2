// Azure Blob uploads against a real azurite started by the suite on a free
// loopback port: the cloud fake's azure_peers row signs SAS URLs for its
// container; every blob request goes through the injected transport, which
// records it and passes it on (or answers for azurite where a test says so);
// pauses go to a recording sleeper, so that no test waits.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>

#include "azurite_fixture.h"
#include "backend_upload_fixture.h"
#include "cloud_fake_fixture.h"

#include "cloud/tarnel_api.h"
#include "core/storage_errors.h"
#include "storage/backends/azure.h"
#include "storage/keyframe.h"
#include "test_support.h"

namespace {

using namespace tsg;
namespace rs = tsg::remote_storage;
namespace fs = std::filesystem;
using nlohmann::json;

namespace azure_test {

// Checks the block helpers as plain functions and then whole uploads against the running azurite.
// The suite starts the cloud fake and azurite once, and SetUp gives a test a new client and new
// cloud state. A test makes a cloud record, writes a local file and uploads it, mostly through
// storage(), and then compares two views of the result: the bytes azurite holds for the blob and
// the requests that calls() and count() sort out of sent_.
constexpr long long UNIT = tsg::testing::BackendUploadTest::UNIT;  // block size of the tests
const char* const ASSET = "7a2d0b63-0000-4000-8000-0000000000a1";
const char* const STORAGE = "7a2d0b63-0000-4000-8000-0000000000b1";
const char* const JOB = "7a2d0b63-0000-4000-8000-0000000000c1";


// Returns the value of the first parameter with this name as it stands in the URL, still
// percent-encoded, or an empty string when there is none. The pair has to start with the name and
// "=", so "sig" does not match "sigx=1". For the query "a=1&comp=block" and the name "comp", the
// second round starts at 4 and returns "block".
std::string query_value(const std::string& url, const std::string& name) {
  const std::string query = utils::split_url(url).query;
  // When no further "&" is found, end becomes the query's size and start moves one past it, which
  // ends the loop.
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return "";
}

// Azure wants the block ids of one blob to have equal length, hence the padded number:
// "block-000000" has 12 characters, which base64 turns into 16. The set proves that the four ids
// differ, and the loop that a large index is no longer than index 0.
TEST(AzureBlocks, IdsHaveOneLengthAndTheListNamesThemInOrder) {
  std::set<std::string> ids;
  for (long long i : {0LL, 1LL, 9LL, 49999LL}) ids.insert(rs::azure_block_id(i));
  EXPECT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(id.size(), rs::azure_block_id(0).size()) << id;
  EXPECT_EQ(rs::azure_block_id(0), "YmxvY2stMDAwMDAw");  // "block-000000"
  EXPECT_EQ(rs::azure_block_list_body({"QQ==", "Qg=="}),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>QQ==</Latest><Latest>Qg==</Latest>"
            "</BlockList>");
  struct Case {
    std::string url, extra, expected;
  };
  // The parameter is joined with "&" after an existing query, with "?" where there is none, and
  // with nothing in between when the URL already ends in "?".
  for (const Case& c : std::vector<Case>{{"http://h/c/b?sv=1&sig=x", "comp=block", "http://h/c/b?sv=1&sig=x&comp=block"},
                                         {"http://h/c/b", "comp=blocklist", "http://h/c/b?comp=blocklist"},
                                         {"http://h/c/b?", "comp=block", "http://h/c/b?comp=block"}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(rs::azure_url_with(c.url, c.extra), c.expected);
  }
}

// The expected texts put the message first and the status with the service's code in brackets. The
// message is cut at its line break, which drops the request id. Without a body the code comes from
// the header, and without either the standard reason phrase stands in. A URL inside the text loses
// its query to "***", since that is where a SAS URL carries its signature.
TEST(AzureBlocks, ErrorTextNamesTheServiceCodeAndMessageWithoutSecrets) {
  struct Case {
    int status;
    std::string body;
    std::string header;  // x-ms-error-code
    std::string expected;
  };
  const std::vector<Case> cases = {
      {403,
       "<?xml version=\"1.0\"?><Error><Code>AuthorizationFailure</Code><Message>Server failed to authenticate."
       "\nRequestId:1</Message></Error>",
       "", "Server failed to authenticate. (403 AuthorizationFailure)"},
      {404, "", "BlobNotFound", "404 BlobNotFound"},
      {502, "", "", "502 Bad Gateway"},
      {500, "see http://h/c/b?sig=SECRET", "", "see http://h/c/b?*** (500 Internal Server Error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    utils::HttpResponse r;
    r.status = c.status;
    r.body = c.body;
    // An empty string in the table means that the header is absent, not that it is sent with an
    // empty value.
    if (!c.header.empty()) r.headers.emplace_back("x-ms-error-code", c.header);
    const std::string text = rs::azure_error_text(r);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text, c.expected);
  }
}

class AzureUpload : public tsg::testing::BackendUploadTest {
 protected:
  // Runs once for the suite, which is why the members it fills are static.
  static void SetUpTestSuite() {
    // Without the program nothing is started. azurite_ then stays null, which makes SetUp skip the
    // test, and store_ stays empty, which tells TearDownTestSuite that there is no fake to stop
    // and no folder to remove.
    if (!fs::exists(tsg::testing::AZURITE_PROGRAM)) return;
    fake_.start();
    store_ = tsg::testing::fresh_dir("tsg", "azurite_store");
    azurite_ = std::make_unique<tsg::testing::AzuriteProcess>(store_);
  }
  static void TearDownTestSuite() {
    // azurite has to be gone before its store folder is removed below.
    azurite_.reset();
    if (!store_.empty()) {
      fake_.stop();
      fs::remove_all(store_);
    }
  }
  void SetUp() override {
    // The skip leaves SetUp at once, but TearDown still runs, so end_client() must cope with a
    // client that was not started.
    if (!azurite_) GTEST_SKIP() << "azurite-blob is not installed (scripts/install-deps)";
    start_client(*fake_, "azure");
    // This renews the cloud's records but not azurite's blobs, which stay for the whole suite.
    // Tests therefore use record ids of their own; with a reused id, a check that no blob exists
    // could meet the blob of an earlier test.
    fake_.fresh({{"azure_peers", json::array({azurite_->peer_row()})},
                 {"storages", json::array({{{"id", STORAGE}, {"name", "azure"}, {"method", "AZURE"},
                                            {"purpose", "FILES"}, {"settings", json::object()}}})},
                 {"assets", json::array({{{"id", ASSET}, {"title", "a"}, {"status", "ACTIVE"}}})},
                 {"jobs", json::array({{{"id", JOB}, {"status", "QUEUED"}}})}});
  }
  void TearDown() override { end_client(); }

  // A cloud file record of the AZURE storage, read back with its SAS URLs.
  json record(const std::string& id) { return file_record(*fake_, ASSET, STORAGE, id); }
  static std::string blob_of(const json& file) { return "files/" + file["id"].get<std::string>(); }
  // Builds the options of an upload from a cloud record. The job fields go in only when a job id
  // is given. Their total is 1 because an Azure upload counts as one unit of progress, however
  // many blocks it takes.
  json options(const json& file, const std::string& job_id = "") {
    json o = {{"access_directories", {dir_.string()}}, {"upload_url", file.value("upload_url", "")},
              {"max_workers", 3}};
    if (!job_id.empty()) o.update({{"job_id", job_id}, {"job_progress_total", 1}, {"job_progress_processed", 0}});
    return o;
  }
  // The storage gets the fixture's seams, so its requests and pauses are recorded. With UNIT as
  // the chunk size, a file of a few units is enough to be sent as several blocks.
  std::unique_ptr<rs::AzureStorage> storage(double retry_timeout = 0) {
    rs::StorageContext context;
    context.app_id = fake_->app_id;
    context.tarnel_url = fake_->url;
    context.auth_token = fake_->auth_token;
    auto s = std::make_unique<rs::AzureStorage>(context, seams_);
    s->upload_chunk_size = UNIT;
    s->upload_retry_timeout = retry_timeout;
    return s;
  }
  // Blob requests sent so far: "blob", "block <id>" or "blocklist", with the
  // request for a closer look.
  std::vector<std::pair<std::string, utils::HttpRequest>> calls() {
    // Upload workers fill sent_ from several threads, so it is copied under its lock. Callers then
    // walk the copy without holding the lock.
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::pair<std::string, utils::HttpRequest>> out;
    for (const auto& r : sent_) {
      const std::string comp = query_value(r.url, "comp");
      // A Put Blob request has no comp parameter, so an empty value is reported as "blob". The
      // block id is left percent-encoded, as in the URL.
      out.emplace_back(comp == "block" ? "block " + query_value(r.url, "blockid") : comp.empty() ? "blob" : comp, r);
    }
    return out;
  }
  // Counts by prefix. To count blocks, pass "block " with the space, because "block" alone would
  // take in "blocklist" too.
  size_t count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& [what, r] : calls()) n += what.rfind(prefix, 0) == 0;
    return n;
  }
  json job() { return api_->make_request("GET", std::string("jobs/v1/jobs/") + JOB + "/").json(); }

  static inline tsg::testing::SuiteCloudFake fake_;
  static inline std::unique_ptr<tsg::testing::AzuriteProcess> azurite_;
  static inline fs::path store_;
};

TEST_F(AzureUpload, SmallFileGoesUpAsOneBlobAndALargerOneAsBlocksReadBackByteIdentical) {
  struct Case {
    const char* name;
    long long size;
    size_t blocks;  // 0: one Put Blob
  };
  // A file of up to UNIT bytes, the empty one included, goes up in one request. Above that the
  // number of blocks is the size divided by UNIT, rounded up: UNIT + 1 gives 2 and 5 * UNIT + 17
  // gives 6.
  const std::vector<Case> cases = {{"empty", 0, 0},
                                   {"small", 10, 0},
                                   {"one block exactly", UNIT, 0},
                                   {"one byte more", UNIT + 1, 2},
                                   {"several blocks", 5 * UNIT + 17, 6}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    // The running digit gives each case its own record and so its own blob; a blob left by the
    // case before cannot pass for this one's.
    const json file = record("7a2d0b63-0000-4000-8000-00000000001" + std::to_string(n++));
    ASSERT_NE(file.value("upload_url", ""), "") << file.dump();
    const std::string path = make_file("f.bin", c.size);
    auto s = storage();
    // The chunk number is what the job's progress counts, so it is 1 even for the file sent as six
    // blocks.
    EXPECT_EQ(s->get_upload_chunks_num(path), 1);
    bool finished = false;
    rs::S3UploadArgs a = rs::upload_args_from_options(options(file), 5);
    a.tarnel_api = api_.get();
    // The callback captures a local by reference, which works because upload() is expected to have
    // called it by the time it returns.
    a.finish_upload_callback = [&] { finished = true; };
    s->upload("f.bin", path, a);
    EXPECT_TRUE(finished);
    EXPECT_EQ(azurite_->blob(blob_of(file)), tsg::testing::read_whole_file(path));
    // Read back through the record's read URL with the common download too.
    const std::string back = (dir_ / "back.bin").string();
    rs::DownloadOptions d;
    d.file_key = "f.bin";
    d.download_url = file["url"];
    s->download_file(back, d, {}, {dir_.string()});
    EXPECT_EQ(tsg::testing::read_whole_file(back), tsg::testing::read_whole_file(path));
    // Removed so that the next case cannot read this case's download.
    fs::remove(back);

    // Either one blob request or a set of blocks with one list is expected, not a mix: a blocks
    // value of 0 picks the first form.
    EXPECT_EQ(count("blob"), c.blocks ? 0u : 1u);
    EXPECT_EQ(count("block "), c.blocks);
    EXPECT_EQ(count("blocklist"), c.blocks ? 1u : 0u);
    std::vector<std::string> listed;
    // The service compares a body with its Content-MD5, so both a whole blob and a single block
    // have to carry one. The version and the timeout are checked on requests of any kind.
    for (const auto& [what, r] : calls()) {
      if (what == "blob") {
        EXPECT_EQ(utils::find_header(r.headers, "x-ms-blob-type"), "BlockBlob");
        EXPECT_TRUE(utils::find_header(r.headers, "Content-MD5"));
        EXPECT_EQ(r.upload_file_path, path);  // streamed from disk
      } else if (what.rfind("block ", 0) == 0) {
        EXPECT_TRUE(utils::find_header(r.headers, "Content-MD5"));
        EXPECT_LE(r.body.value_or("").size(), static_cast<size_t>(UNIT));
      } else if (what == "blocklist") {
        // This finds out that the list names each block, not in which order. A wrong order would
        // show in the comparison of the bytes above.
        for (size_t i = 0; i < c.blocks; ++i)
          EXPECT_NE(r.body->find("<Latest>" + rs::azure_block_id(static_cast<long long>(i)) + "</Latest>"),
                    std::string::npos);
      }
      EXPECT_EQ(utils::find_header(r.headers, "x-ms-version"), rs::AZURE_API_VERSION);
      EXPECT_EQ(r.timeout_seconds, rs::AZURE_REQUEST_TIMEOUT);
    }
  }
}

// The file goes up as three blocks, yet the job moves by one, in line with the total of 1 in
// options().
TEST_F(AzureUpload, JobGetsOneUnitOfProgressThroughTheOptions) {
  const json file = record("7a2d0b63-0000-4000-8000-000000000021");
  const std::string path = make_file("job.bin", 3 * UNIT);
  storage()->upload_file_by_path("job.bin", path, options(file, JOB));
  EXPECT_EQ(azurite_->blob(blob_of(file)), tsg::testing::read_whole_file(path));
  EXPECT_EQ(job()["progress_processed"], 1) << job().dump();
}

TEST_F(AzureUpload, BlockThatKeepsFailingCommitsNothing) {
  const json file = record("7a2d0b63-0000-4000-8000-000000000031");
  const std::string path = make_file("fail.bin", 5 * UNIT);
  // query_value() does not decode, so the id is encoded here to match the form it has in the URL.
  // Index 1 is the second block.
  const std::string second = utils::url_encode(rs::azure_block_id(1));
  // Returning nullopt passes the request on to azurite, so the other blocks can arrive; the second
  // one meets a 500 at each try.
  answer_ = [&](const utils::HttpRequest& r) -> std::optional<utils::HttpResponse> {
    if (query_value(r.url, "blockid") != second) return std::nullopt;
    utils::HttpResponse out;
    out.status = 500;
    out.body = "<?xml version=\"1.0\"?><Error><Code>InternalError</Code><Message>The server broke.</Message></Error>";
    return out;
  };
  try {
    storage(/*retry_timeout=*/1)->upload_file_by_path("fail.bin", path, options(file));
    // Reached only if the upload returns normally, which would otherwise let the test pass without
    // its check.
    ADD_FAILURE() << "no error";
  } catch (const rs::RemoteStorageException& e) {
    EXPECT_EQ(std::string(e.what()), "The server broke. (500 InternalError)");
  }
  // Uploaded blocks become a blob only once a block list names them. With no list sent, azurite
  // must know no blob under this name, even though some blocks reached it.
  EXPECT_EQ(count("blocklist"), 0u);
  EXPECT_EQ(azurite_->blob(blob_of(file)), std::nullopt);
  // Pauses of the back-off (fixed jitter) until a second of them is used up.
  const std::vector<double> expected = {0.1, 0.2, 0.4, 0.8};
  const std::vector<double> taken = sleeps();
  ASSERT_EQ(taken.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(taken[i], expected[i], 1e-9);
  // One first try and one more after each of the four pauses make five requests for the block.
  EXPECT_EQ(count("block " + second), expected.size() + 1);
}

TEST_F(AzureUpload, RefusedSignatureFailsAtOnceWithTheServiceText) {
  int n = 0;
  // Ten bytes take the way of the single blob, three units the way of the blocks; both must report
  // the refusal alike.
  for (long long size : {10LL, 3 * UNIT}) {
    SCOPED_TRACE(size);
    forget_calls();
    const json file = record("7a2d0b63-0000-4000-8000-00000000004" + std::to_string(n++));
    std::string url = file["upload_url"];
    // Overwrites the first four characters of the signature and keeps its length, so the URL stays
    // well formed and it is the service that refuses it.
    url.replace(url.find("sig=") + 4, 4, "AAAA");
    const std::string path = make_file("bad.bin", size);
    json o = options(file);
    o["upload_url"] = url;
    try {
      storage()->upload_file_by_path("bad.bin", path, o);
      ADD_FAILURE() << "no error";
    } catch (const rs::RemoteStorageException& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("Server failed to authenticate the request.", 0), 0u) << text;
      EXPECT_NE(text.find("(403 AuthorizationFailure)"), std::string::npos) << text;
      EXPECT_EQ(text.find("sig="), std::string::npos) << text;
    }
    // A 403 would be the same on a second try, so no pause may have been taken.
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(count("blocklist"), 0u);
    EXPECT_EQ(azurite_->blob(blob_of(file)), std::nullopt);
  }
}

TEST_F(AzureUpload, RepeatedShorterUploadReplacesTheBlobWhole) {
  struct Case {
    const char* name;
    long long first, second;
  };
  // 5 * UNIT is five blocks and 2 * UNIT + 1 is three, so the new list must leave nothing of the
  // old blob behind it. The other cases do the same across the change to a single request and
  // between two single requests.
  const std::vector<Case> cases = {{"blocks then fewer blocks", 5 * UNIT, 2 * UNIT + 1},
                                   {"blocks then one blob", 5 * UNIT, 10},
                                   {"blob then shorter blob", UNIT, 3}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json file = record("7a2d0b63-0000-4000-8000-00000000005" + std::to_string(n++));
    // The two files get different fill letters, so that bytes left over from the first would show
    // in the second comparison.
    const std::string first = make_file("first.bin", c.first, 'a');
    const std::string second = make_file("second.bin", c.second, 'k');
    storage()->upload_file_by_path("first.bin", first, options(file));
    ASSERT_EQ(azurite_->blob(blob_of(file)), tsg::testing::read_whole_file(first));
    storage()->upload_file_by_path("second.bin", second, options(file));
    EXPECT_EQ(azurite_->blob(blob_of(file)), tsg::testing::read_whole_file(second));
  }
}

TEST_F(AzureUpload, BadInputIsRefusedBeforeAnythingIsSent) {
  const json file = record("7a2d0b63-0000-4000-8000-000000000061");
  const std::string path = make_file("local.bin", 3 * UNIT);
  struct Case {
    const char* name;
    json changes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"outside the access folders", {{"access_directories", {"/nowhere"}}},
       "Upload from location is not allowed " + path},
      {"in a forbidden folder", {{"forbidden_dirs", {dir_.string()}}}, "Upload from location is not allowed " + path},
      {"no upload URL", {{"upload_url", ""}}, "No upload method available for local.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_calls();
    // A job is named on purpose: its status, read after the loop, shows whether a refused upload
    // touched it.
    json o = options(file, JOB);
    // The changes are laid over options that are otherwise good, so a case has just one thing
    // wrong.
    o.update(c.changes);
    try {
      storage()->upload_file_by_path("local.bin", path, o);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_TRUE(calls().empty());
  }
  // These options have no upload URL either, yet the error is the one about permission: the folder
  // check comes before the search for an upload method.
  EXPECT_THROW(storage()->upload_file_by_path("local.bin", path, {{"access_directories", {"/nowhere"}}}),
               rs::PermissionError);
  EXPECT_EQ(azurite_->blob(blob_of(file)), std::nullopt);
  EXPECT_EQ(job()["status"], "QUEUED");  // no reporter started either
}

TEST_F(AzureUpload, ProxyAndKeyframeRecordsGoUpWholeUnderTheirKeys) {
  const std::string path = make_file("proxy.mp4", 5 * UNIT);
  {
    const json created = api_->create_proxy(ASSET, "AZURE", {{"name", "proxy.mp4"}, {"status", "AWAITED"}});
    // The sp parameter of a SAS URL holds its permissions: "cw" is create and write, while "r",
    // expected of read URLs further down, is read.
    ASSERT_EQ(query_value(created.value("upload_url", ""), "sp"), "cw") << created.dump();
    rs::azure_upload(created, path, *api_, seams_);
    EXPECT_EQ(azurite_->blob("proxies/" + created["id"].get<std::string>() + "/proxy.mp4"), tsg::testing::read_whole_file(path));
    EXPECT_EQ(count("blob"), 1u);  // the upload chunk size setting keeps it one Put Blob
  }
  // The handler of the method, as keyframe and proxy uploads pick it.
  const auto handler = tarnel::get_single_object_upload_handler("azure");
  ASSERT_TRUE(handler);
  const json keyframe = api_->create_keyframe(ASSET, "AZURE", {{"name", "map.jpg"}, {"status", "AWAITED"}}, {});
  (*handler)(keyframe, path, *api_);
  EXPECT_EQ(azurite_->blob("keyframes/" + keyframe["id"].get<std::string>() + "/map.jpg"), tsg::testing::read_whole_file(path));
  // Errors propagate.
  json broken = keyframe;
  // The endpoint is the running azurite, but the signature is made up, so the service answers with
  // a refusal that the handler has to pass on as an exception.
  broken["upload_url"] = azurite_->endpoint + "/tsg/nowhere?sv=2019-12-12&sig=AAAA";
  EXPECT_THROW((*handler)(broken, path, *api_), rs::RemoteStorageException);
}

TEST_F(AzureUpload, TemporaryAndNewFileRecordsOfTheStorageGoUpToTheirPlaces) {
  const std::string path = make_file("t.bin", 3 * UNIT + 5);
  const json set = api_->create_temporary_fileset(ASSET, json::array(), "7a2d0b63-0000-4000-8000-0000000000d1", STORAGE,
                                                  "", "exports", "");
  const json temporary = api_->create_temporary_file(set["id"], STORAGE, ASSET, "t.bin", "t.bin", "exports/2024",
                                                     path, "7a2d0b63-0000-4000-8000-0000000000d1");
  RequestOptions create;
  create.json = json{{"type", "FILE"}, {"name", "n.bin"}, {"storage_id", STORAGE}};
  const json created = api_->make_request("POST", std::string("files/v1/assets/") + ASSET + "/files/", create).json();
  struct Case {
    const char* name;
    json record;
    std::string blob;
  };
  // The upload URL of the record decides where the blob lands, not the file key: both uploads pass
  // "t.bin", but the second one ends up under files/ and the id of its record.
  for (const Case& c : std::vector<Case>{{"temporary file", temporary, "exports/2024/t.bin"},
                                         {"new file record", created, "files/" + created.value("id", "")}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(query_value(c.record.value("upload_url", ""), "sp"), "cw") << c.record.dump();
    ASSERT_EQ(query_value(c.record.value("url", ""), "sp"), "r") << c.record.dump();
    storage()->upload_file_by_path("t.bin", path, options(c.record));
    EXPECT_EQ(azurite_->blob(c.blob), tsg::testing::read_whole_file(path));
  }
}

TEST_F(AzureUpload, WithoutThePeerRowRecordsKeepTheFakesOwnUploadUrls) {
  // Replaces the state from SetUp with one that has no azure_peers row, so the fake has no
  // container to sign URLs for.
  fake_.fresh({{"assets", json::array({{{"id", ASSET}, {"title", "a"}, {"status", "ACTIVE"}}})}});
  const json proxy = api_->create_proxy(ASSET, "AZURE", {{"name", "proxy.mp4"}, {"status", "AWAITED"}});
  EXPECT_EQ(utils::split_url(proxy.value("upload_url", "")).path, "/uploads/proxies/" + proxy.value("id", ""));
}

}  // namespace azure_test

}  // namespace
