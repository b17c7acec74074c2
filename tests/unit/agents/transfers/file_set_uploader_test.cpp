// The uploader's matching of remote file sets and the copy into them: the
// cloud fake keeps the records and signs URLs for a real s3rver bucket that
// the suite starts on a free loopback port.
#include "s3rver_fixture.h"
#include "agents/transfers/file_set_uploader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/remote_storage_cache.h"
#include "agents/transfers/failures.h"
#include "agents/helpers_fixture.h"
#include "core/storage_errors.h"
#include "storage/backends/s3.h"
#include "core/files.h"
#include "db/shared_cache.h"

namespace tsg::transfers {
namespace {

namespace fs = std::filesystem;
namespace rs = tsg::remote_storage;
using nlohmann::json;
using testing::AgentCloudTest;
using testing::HELPER_STORAGE_ID;

const std::string DEST = "6b000000-0000-4000-8000-0000000000d1";
const std::string ASSET = "6b000000-0000-4000-8000-0000000000a1";
const std::string OTHER_ASSET = "6b000000-0000-4000-8000-0000000000a2";
const std::string FORMAT = "6b000000-0000-4000-8000-0000000000f1";
const std::string SOURCE_SET = "6b000000-0000-4000-8000-0000000000c1";
const std::string REMOTE_SET = "6b000000-0000-4000-8000-0000000000c2";
const std::string JOB = "6b000000-0000-4000-8000-0000000000e1";
const std::string STEP = "6b000000-0000-4000-8000-0000000000e2";
const std::string TRANSFER = "6b000000-0000-4000-8000-0000000000e3";
const std::string SRC_A = "6b000000-0000-4000-8000-0000000000b1";
const std::string SRC_B = "6b000000-0000-4000-8000-0000000000b2";
const std::string REMOTE_A = "6b000000-0000-4000-8000-0000000000b3";
const std::string REMOTE_B = "6b000000-0000-4000-8000-0000000000b4";
const std::string OLD_FILE = "6b000000-0000-4000-8000-0000000000b9";
// Matches lower-case hex only and carries no anchors, so the tests pair it with regex_match, which
// has to cover the whole name: "a_" + this + "\.mov" accepts a_<uuid>.mov and rejects plain a.mov.
const std::string UUID_NAME = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";

using UploaderS3rver = ::tsg::testing::S3rverProcess;

// An S3 backend that rewrites the local file while the first `changes`
// uploads run, as a user saving over it would.
class ChangingS3Storage : public rs::S3Storage {
 public:
  // In changes(changes) the inner name is the parameter, the outer one the member. The count
  // belongs to this one storage object, so a second storage made for a retry would start counting
  // afresh.
  ChangingS3Storage(rs::StorageContext context, int changes) : rs::S3Storage(std::move(context)), changes(changes) {}
  // The order matters: the call is counted, the hook runs, the file grows, and only then does the
  // base class send it. With one change and a file holding "first", the first call finds it grown
  // to "firstmore" and the second call leaves it alone.
  void upload_file_by_path(const std::string& file_key, const std::string& file_path, const json& options) override {
    ++calls;
    // An empty std::function throws when called, so a storage without a hook skips this step.
    if (during_upload) during_upload();
    if (changes > 0) {
      --changes;
      // The temporary stream closes at the end of this statement, which flushes "more" to disk
      // before the base class opens the file.
      std::ofstream(file_path, std::ios::app) << "more";
    }
    rs::S3Storage::upload_file_by_path(file_key, file_path, options);
  }
  int changes;
  // Counts attempts, not successes: it goes up before the base upload can throw.
  int calls = 0;
  std::function<void()> during_upload;
};

// One s3rver process serves the whole suite, while start() builds the cloud records, the agent and
// the uploader again for each case. A test calls start() first, then add_source() and
// add_remote_set(), then run(), and judges the result from the fake's records and the objects in
// the bucket.
class FileSetUploader : public AgentCloudTest {
 protected:
  static void SetUpTestSuite() {
    AgentCloudTest::SetUpTestSuite();
    // Without the binary s3_ stays null, and SetUp() takes that as its sign to skip each test.
    if (::access("/usr/bin/s3rver", X_OK) == 0) {
      s3_dir_ = new fs::path(testing::fresh_dir("tsg_fsu", "s3rver"));
      s3_ = new UploaderS3rver(*s3_dir_ / "data");
    }
  }
  // Runs in the reverse order of the set-up: the server object goes before the directory that
  // holds its data, and the base class comes last. When s3rver was not installed both pointers are
  // null; deleting null does nothing, but the directory path needs its check before it is
  // dereferenced.
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
    if (s3_dir_) fs::remove_all(*s3_dir_);
    delete s3_dir_;
    s3_dir_ = nullptr;
    AgentCloudTest::TearDownTestSuite();
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp() at once, so the base set-up and the requests to
    // s3_->endpoint below are not reached with a null s3_.
    if (!s3_) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
    AgentCloudTest::SetUp();
    fs::create_directories(fs::path(mnt()) / "src");
    // Records with fixed ids map to fixed keys: no object of an earlier test stays.
    for (const auto& id : {REMOTE_A, REMOTE_B, OLD_FILE}) {
      utils::HttpRequest del;
      del.method = "DELETE";
      del.url = s3_->endpoint + "/tsg/files/" + id;
      // The status is not checked, because there is often no object under the key to delete. Only
      // ids that the tests themselves give to destination records need this.
      utils::perform(del);
    }
  }

  // Seeds the storages, asset, format and source set; `upload_methods` false
  // makes the bucket's records carry no upload address.
  agent::Agent& start(bool uuid_suffixes = true, bool upload_methods = true,
                      const json& asset_extra = json::object()) {
    // The old uploader was built on the previous agent, so it is dropped before make_agent() makes
    // the next one.
    uploader_.reset();
    // DEST keeps its id from case to case while add_uuid_to_filenames changes. A storage record
    // left in the memory cache would bring the previous case's setting into this one.
    utils::clear_memory_cache(agent::remote_storage_cache_key(DEST));
    json asset = {{"id", ASSET}, {"title", "clip"}, {"status", "ACTIVE"}};
    // Keys in asset_extra replace the defaults, so {"status", "DELETED"} turns the ACTIVE asset
    // into a deleted one.
    asset.update(asset_extra);
    json state = {
        {"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"},
                                   {"settings", json::object()}},
                                  {{"id", DEST}, {"name", "bucket"}, {"method", "S3"},
                                   {"settings", {{"add_uuid_to_filenames", uuid_suffixes}}}}})},
        {"assets", json::array({asset, {{"id", OTHER_ASSET}, {"title", "other"}, {"status", "ACTIVE"}}})},
        {"formats", json::array({{{"id", FORMAT}, {"asset_id", ASSET}, {"name", "ORIGINAL"}}})},
        {"file_sets", json::array({{{"id", SOURCE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"name", "clip"},
                                    {"base_dir", "src"}, {"component_ids", json::array()}}})},
        {"jobs", json::array({{{"id", JOB}, {"status", "STARTED"}, {"type", "TRANSFER"},
                               {"steps", json::array({{{"id", STEP}}})}}})}};
    state["s3_peers"] = json::array({{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"},
                                      {"directory", s3_->directory.string()}, {"upload_methods", upload_methods}}});
    fake_->seed(state);
    auto& agent = make_agent({{"allow_access_outside_scan_directories", true}});
    // Lets the uploader read sources under mnt() without any scan directory being configured.
    // BadInputSendsNothing turns it off again after start().
    agent.allow_access_outside_scan_directories = true;
    agent.config->tarnel_url = fake_->url;
    agent.config->app_id = "app-1";
    agent.config->auth_token = "token-1";
    uploader_ = std::make_unique<FileSetUploaderAgent>(agent);
    // The same limit that run() gives its guard, so a lock that is never released ends in a failed
    // test and not in an endless wait.
    uploader_->remote_file_set_lock_timeout = 5;
    return agent;
  }
  // A source file on disk and its record in the source set.
  void add_source(const std::string& id, const std::string& name, const std::string& data,
                  const json& extra = json::object()) {
    // Binary mode keeps the bytes on disk equal to data, so the size in the record below agrees
    // with the file. The record has no checksum unless the caller passes one in extra, and several
    // tests turn on that difference.
    std::ofstream(fs::path(mnt()) / "src" / name, std::ios::binary) << data;
    json f = {{"id", id},           {"asset_id", ASSET}, {"file_set_id", SOURCE_SET},
              {"storage_id", HELPER_STORAGE_ID}, {"name", name},   {"original_name", name},
              {"directory_path", "src"},         {"type", "FILE"}, {"status", "CLOSED"},
              {"size", static_cast<long long>(data.size())}};
    f.update(extra);
    // The tests rely on seed() adding to what is already there: the records of start() and of
    // earlier calls must remain.
    fake_->seed({{"files", json::array({f})}});
  }
  // A file set already on the destination, with records (and, for each
  // record with `bytes`, its object in the bucket).
  void add_remote_set(const std::string& status, const json& files) {
    fake_->seed({{"file_sets", json::array({{{"id", REMOTE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                             {"storage_id", DEST}, {"status", status}, {"name", "clip"},
                                             {"base_dir", "out"}, {"component_ids", json::array()}}})}});
    for (json f : files) {
      const std::string bytes = f.value("bytes", "");
      // Presence of the key decides, not its content: "bytes" set to "" stores an empty object,
      // while a record without the key gets no object at all. The key is then erased because it is
      // not part of a cloud record.
      const bool store = f.contains("bytes");
      f.erase("bytes");
      json record = {{"asset_id", ASSET}, {"file_set_id", REMOTE_SET}, {"storage_id", DEST}, {"type", "FILE"},
                     {"directory_path", "out"}, {"status", "CLOSED"}};
      // Values given by the test win over the defaults, which is how a record becomes OPEN or
      // FAILED instead of CLOSED.
      record.update(f);
      fake_->seed({{"files", json::array({record})}});
      // Has to follow the seeding, since put_object() asks the cloud for this record's upload
      // address.
      if (store) put_object(record["id"], bytes);
    }
  }
  // Needs a record that has an upload_url; at() throws when start() was told to leave upload
  // methods out. An object already stored under the record is overwritten.
  void put_object(const std::string& record_id, const std::string& bytes) {
    const json view = cloud_file(record_id);
    utils::HttpRequest put;
    put.method = "PUT";
    put.url = view.at("upload_url");
    put.body = bytes;
    // A fatal assertion leaves only this helper, not the test that called it, and it compiles here
    // because the function returns void.
    ASSERT_EQ(utils::perform(put).status, 200);
  }
  // The raw state supplies the asset id, which the API call needs because OLD_FILE belongs to
  // OTHER_ASSET. The API's view adds the signed addresses. An unknown id makes find() return null,
  // and value() then throws.
  json cloud_file(const std::string& id) {
    const json r = find("files", id);
    return agent_->API->get_asset_file(r.value("asset_id", ASSET), id);
  }
  // The object behind a record: (status, body).
  std::pair<int, std::string> object(const std::string& record_id) {
    // The address is fetched anew on each call. A missing object comes back as status 404 and not
    // as an exception, so tests can check for absence.
    utils::HttpRequest get;
    get.url = cloud_file(record_id).at("url");
    const utils::HttpResponse out = utils::perform(get);
    return {out.status, out.body};
  }
  json transfer(const json& extra = json::object()) {
    json t = {{"id", TRANSFER},
              {"job_id", JOB},
              {"asset_id", ASSET},
              {"format_id", FORMAT},
              {"original_file_set_id", SOURCE_SET},
              {"component_ids", json::array()},
              {"transfer_type", "GENERAL"},
              {"destination_directory_path", "out"},
              {"job_steps", {{"transfer_file", STEP}}}};
    // Replaces whole top-level keys, so a test that passes job_steps must give all the steps it
    // needs.
    t.update(extra);
    return t;
  }
  // One upload as the upload job runs it: the lock taken first, the inputs
  // read under it. Checks that the lock is free again afterwards.
  std::optional<std::string> run(const json& t) {
    std::optional<std::string> id;
    auto check_lock_free = [this] {
      bool free = false;
      // The attempt comes from a separate thread so that it stands for another job, and a timeout
      // of 0 makes it answer at once instead of waiting.
      std::thread([&] {
        free = uploader_->remote_file_set_lock.acquire(0);
        uploader_->remote_file_set_lock.release();
      }).join();
      EXPECT_TRUE(free) << "the remote file-set lock is still held";
    };
    try {
      RemoteFileSetLockGuard guard(uploader_->remote_file_set_lock, 5);
      EXPECT_TRUE(guard.acquired);
      // Read while the lock is held, so that no other job using this lock can add a matching set
      // between this list and the decision that the uploader bases on it.
      const json sets = agent_->API->get_file_sets_for_format(ASSET, FORMAT);
      const json originals = agent_->API->get_files_for_file_set(ASSET, SOURCE_SET);
      const json destination = agent_->API->get_storage(DEST);
      id = uploader_->upload_file_set__cloud_storage(t, sets, originals, destination);
      // The guard is still in scope here, so this holds only if the uploader released the lock
      // itself before it returned.
      EXPECT_FALSE(uploader_->remote_file_set_lock.held());
    } catch (...) {
      // By now unwinding has destroyed the guard, so the lock must be free whether the uploader or
      // the guard let it go. The bare throw below keeps the exception's type for the tests'
      // EXPECT_THROW.
      EXPECT_FALSE(uploader_->remote_file_set_lock.held());
      check_lock_free();
      throw;
    }
    check_lock_free();
    return id;
  }
  // Returns a JSON null when no record has the id. A record that is merely marked DELETED is still
  // found, which lets tests tell a deleted set from a purged one.
  json find(const std::string& table, const std::string& id) {
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  json select(const std::string& table, const std::string& key, const std::string& value) {
    json out = json::array();
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value(key, "") == value) out.push_back(r);
    return out;
  }
  // File sets on the destination other than the seeded one.
  json created_sets() {
    // Sets marked DELETED are included, so a test can see both that a set was created and that it
    // was given up again. The source set drops out because it lies on the other storage.
    json out = json::array();
    for (const auto& s : select("file_sets", "storage_id", DEST))
      if (s["id"] != REMOTE_SET) out.push_back(s);
    return out;
  }
  json live_files(const std::string& set_id) {
    json out = json::array();
    // Deleted records stay in the fake's state with their status changed, so they have to be
    // filtered out here.
    for (const auto& f : select("files", "file_set_id", set_id))
      if (f.value("status", "") != "DELETED") out.push_back(f);
    return out;
  }
  // File records registered so far.
  size_t file_posts() {
    size_t n = 0;
    // The pattern ends right after files/, so requests that address a single file by its id do not
    // count, and the method check leaves out listings of the same address.
    for (const auto& r : fake_->requests("files/v1/assets/[^/]+/files/$"))
      if (r.value("method", "") == "POST") ++n;
    return n;
  }
  std::string read(const std::string& path) {
    // A file that cannot be opened reads as an empty string, because the stream iterator is at its
    // end from the start.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<FileSetUploaderAgent> uploader_;
  static inline fs::path* s3_dir_ = nullptr;
  static inline UploaderS3rver* s3_ = nullptr;
};

TEST_F(FileSetUploader, NewSetGetsSuffixedNamesKeepsOriginalNamesAndMatchesAgain) {
  start(true);
  add_source(SRC_A, "a.mov", std::string(300, 'a'), {{"checksum", utils::md5_hex(std::string(300, 'a'))}});
  add_source(SRC_B, "b.wav", std::string(40, 'b'), {{"checksum", utils::md5_hex(std::string(40, 'b'))}});
  const auto id = run(transfer());
  ASSERT_TRUE(id);
  const json set = find("file_sets", *id);
  EXPECT_EQ(set["storage_id"], DEST);
  EXPECT_EQ(set["base_dir"], "out");
  EXPECT_EQ(set["original_storage_id"], HELPER_STORAGE_ID);
  const json files = live_files(*id);
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    const std::string original = f["original_name"];
    ASSERT_TRUE(original == "a.mov" || original == "b.wav") << original;
    // "a.mov" splits into root "a" and extension ".mov". The backslash put before the extension in
    // the pattern below makes its dot literal. The split relies on the one-letter roots used here.
    const std::string root = original.substr(0, 1), ext = original.substr(1);
    EXPECT_TRUE(std::regex_match(f["name"].get<std::string>(), std::regex(root + "_" + UUID_NAME + "\\" + ext)))
        << f["name"];
    EXPECT_EQ(f["directory_path"], "out");
    EXPECT_EQ(f["status"], "CLOSED");
    // Compares status and body together, so an error reply cannot pass for the file's content.
    EXPECT_EQ(object(f["id"]), std::make_pair(200, read(mnt() + "/src/" + original)));
  }

  // The same upload again: the set matches, nothing is registered or sent.
  const size_t posts = file_posts();
  // run() reads the sets again and so sees the one just created. Its files are called a_<uuid>.mov
  // and not a.mov, so the match cannot rest on the current names.
  EXPECT_EQ(run(transfer()), id);
  EXPECT_EQ(file_posts(), posts);
  EXPECT_EQ(live_files(*id).size(), 2u);
  EXPECT_EQ(created_sets().size(), 1u);
}

// A remote set that must not be reused: a new set is created beside it.
TEST_F(FileSetUploader, UnfitRemoteSetsAreNotReused) {
  struct Case {
    std::string name;
    std::string set_status;
    json remote_files;
    bool uuid_suffixes;
    // Whether the old set's record must be gone from the cloud altogether, as opposed to being
    // left with its status.
    bool purged;
  };
  const std::string sum = utils::md5_hex("payload");
  // The first two cases differ only in the suffix setting. With suffixes off the new file takes
  // out/a.mov, the very path of the deleted set's record, so that set is purged; with suffixes on
  // the names cannot meet and it stays. The other three use ACTIVE sets, each with one flaw: two
  // files against one, another checksum, or a FAILED record.
  const std::vector<Case> cases = {
      {"deleted set, suffixes off, names overlap: purged", "DELETED",
       json::array({{{"id", REMOTE_A}, {"name", "a.mov"}, {"original_name", "a.mov"}, {"checksum", sum}}}), false,
       true},
      {"deleted set, suffixes on: kept", "DELETED",
       json::array({{{"id", REMOTE_A}, {"name", "a.mov"}, {"original_name", "a.mov"}, {"checksum", sum}}}), true,
       false},
      {"one file more on the remote side", "ACTIVE",
       json::array({{{"id", REMOTE_A}, {"name", "a.mov"}, {"original_name", "a.mov"}, {"checksum", sum}},
                    {{"id", REMOTE_B}, {"name", "x.mov"}, {"original_name", "x.mov"}}}),
       false, false},
      {"checksum differs", "ACTIVE",
       json::array({{{"id", REMOTE_A}, {"name", "a.mov"}, {"original_name", "a.mov"}, {"checksum", utils::md5_hex("x")}}}),
       false, false},
      {"remote file failed", "ACTIVE",
       json::array({{{"id", REMOTE_A}, {"name", "a.mov"}, {"original_name", "a.mov"}, {"status", "FAILED"}}}), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    start(c.uuid_suffixes);
    add_source(SRC_A, "a.mov", "payload", {{"checksum", sum}});
    add_remote_set(c.set_status, c.remote_files);
    const auto id = run(transfer());
    ASSERT_TRUE(id);
    EXPECT_NE(*id, REMOTE_SET);
    EXPECT_EQ(created_sets().size(), 1u);
    // find() gives null only for a record that no longer exists, so the sets that are kept must
    // still be found here, deleted or not.
    EXPECT_EQ(find("file_sets", REMOTE_SET).is_null(), c.purged);
    ASSERT_EQ(live_files(*id).size(), 1u);
    EXPECT_EQ(object(live_files(*id)[0]["id"]).second, "payload");
  }
}

TEST_F(FileSetUploader, DeletedAssetFailsBeforeAnythingIsCreated) {
  start(true, true, {{"status", "DELETED"}});
  add_source(SRC_A, "a.mov", "payload");
  // A set with the same original name is in place, so the deleted asset has to stop the job before
  // this set can be reused.
  add_remote_set("ACTIVE", json::array({{{"id", REMOTE_A}, {"name", "a.mov"}, {"original_name", "a.mov"}}}));
  try {
    run(transfer());
    // Reached only if run() did not throw. FAIL() records the failure and returns, so the handler
    // below does not swallow it.
    FAIL() << "no error";
  } catch (const TransferError& e) {
    EXPECT_STREQ(e.what(),
                 "The transferred asset<6b000000-0000-4000-8000-0000000000a1> is deleted! Remove \"clip\" asset "
                 "from recycle bin and repeat the transfer.");
  }
  EXPECT_TRUE(created_sets().empty());
}

// A matched set whose object is already in the bucket with the same size.
TEST_F(FileSetUploader, EqualSizeObjectIsReusedOnlyWithChecksumProof) {
  const std::string sum = utils::md5_hex("payload");
  // Proven by equal checksums: the OPEN record is closed, nothing is sent.
  start(true);
  add_source(SRC_A, "a.mov", "payload", {{"checksum", sum}});
  // "PAYLOAD" has the 7 bytes of "payload" but other content, so the body read later shows whether
  // the object was sent again. The recorded checksum is that of "payload": the proof lies in the
  // two records agreeing, not in the stored bytes.
  add_remote_set("ACTIVE", json::array({{{"id", REMOTE_A}, {"name", "a_x.mov"}, {"original_name", "a.mov"},
                                         {"status", "OPEN"}, {"checksum", sum}, {"bytes", "PAYLOAD"}}}));
  const size_t posts = file_posts();
  EXPECT_EQ(run(transfer()), REMOTE_SET);
  EXPECT_EQ(find("files", REMOTE_A)["status"], "CLOSED");
  EXPECT_EQ(object(REMOTE_A).second, "PAYLOAD");
  EXPECT_EQ(file_posts(), posts);

  // Without checksums: a conflict that fails the job, and no signature in its text.
  fake_->reset();
  start(true);
  add_source(SRC_A, "a.mov", "payload");
  add_remote_set("ACTIVE", json::array({{{"id", REMOTE_A}, {"name", "a_x.mov"}, {"original_name", "a.mov"},
                                         {"status", "OPEN"}, {"bytes", "PAYLOAD"}}}));
  // The wrapper marks the job FAILED with the error's text and then lets the exception through, so
  // the test can check both the type thrown and the stored message.
  auto job = fail_transfer_from_job_on_exception(
      [this](agent::Agent&, const std::string&, const std::string&, json& t) { return run(t); });
  json t = transfer();
  EXPECT_THROW(job(*agent_, JOB, SOURCE_SET, t), rs::RemoteStorageConflictException);
  const json failed = find("jobs", JOB);
  EXPECT_EQ(failed["status"], "FAILED");
  const std::string text = failed.value("error_message", "");
  EXPECT_NE(text.find("File already present on the remote storage!"), std::string::npos) << text;
  // A signed address carries its signature in X-Amz parameters after a question mark. Finding
  // neither shows that the query string was left out of the job's message.
  EXPECT_EQ(text.find("X-Amz"), std::string::npos) << text;
  EXPECT_EQ(text.find('?'), std::string::npos) << text;
  EXPECT_EQ(object(REMOTE_A).second, "PAYLOAD");
}

// An object of another size at the path a file would take (suffixes off).
TEST_F(FileSetUploader, OtherSizeAtThePathIsAvoidedOnlyWithAutoVersioning) {
  const std::string other_set = "6b000000-0000-4000-8000-0000000000c3";
  const std::string old = OLD_FILE;
  for (bool auto_versioning : {true, false}) {
    SCOPED_TRACE(auto_versioning ? "auto-versioning on" : "auto-versioning off");
    fake_->reset();
    agent::Agent& agent = start(false);
    // Set after start() has already built the uploader, so the flag must be read from the agent at
    // the time of the upload.
    agent.enable_auto_versioning = auto_versioning;
    // 9 bytes here against the 3 bytes of "old" put at the path below, so the sizes can't agree.
    // The other file belongs to OTHER_ASSET, which keeps its set out of the list that run() reads
    // for ASSET.
    add_source(SRC_A, "a.mov", "new bytes");
    // Another asset's file already lies at out/a.mov.
    fake_->seed({{"file_sets", json::array({{{"id", other_set}, {"asset_id", OTHER_ASSET}, {"format_id", FORMAT},
                                             {"storage_id", DEST}, {"status", "ACTIVE"}}})},
                 {"files", json::array({{{"id", old}, {"asset_id", OTHER_ASSET}, {"file_set_id", other_set},
                                         {"storage_id", DEST}, {"type", "FILE"}, {"directory_path", "out"},
                                         {"name", "a.mov"}, {"original_name", "a.mov"}, {"status", "CLOSED"}}})}});
    put_object(old, "old");
    if (auto_versioning) {
      const auto id = run(transfer());
      ASSERT_TRUE(id);
      const json files = live_files(*id);
      ASSERT_EQ(files.size(), 1u);
      // Suffixes are off for this storage, so the uuid in the name can only come from avoiding the
      // occupied path.
      EXPECT_TRUE(std::regex_match(files[0]["name"].get<std::string>(), std::regex("a_" + UUID_NAME + "\\.mov")));
      EXPECT_EQ(files[0]["original_name"], "a.mov");
      EXPECT_EQ(object(files[0]["id"]).second, "new bytes");
    } else {
      EXPECT_THROW(run(transfer()), rs::RemoteFileValidationError);
      // The set this job created is gone again.
      for (const auto& s : select("file_sets", "storage_id", DEST))
        if (s["id"] != other_set) EXPECT_EQ(s["status"], "DELETED");
    }
    // Checked for both settings: whether the job finds another name or fails, the other asset's
    // object keeps its bytes.
    EXPECT_EQ(object(old).second, "old");
  }
}

// A file rewritten while it goes up: once is retried, twice fails; a set this
// job created is deleted, a reused one is kept.
TEST_F(FileSetUploader, FileModifiedDuringUpload) {
  struct Case {
    std::string name;
    int changes;
    bool reused_set;
  };
  const std::vector<Case> cases = {
      {"modified once, new set", 1, false},
      {"modified twice, new set", 2, false},
      {"modified twice, reused set", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    start(true);
    add_source(SRC_A, "a.mov", "first");
    if (c.reused_set)  // its record's object is gone: the file goes up again into it
      add_remote_set("ACTIVE", json::array({{{"id", REMOTE_A}, {"name", "a_x.mov"}, {"original_name", "a.mov"}}}));
    // A plain pointer to an object that the uploader owns. The tests read calls after run() has
    // ended, so the uploader has to keep the storage alive until then.
    ChangingS3Storage* storage = nullptr;
    bool lock_free_while_bytes_move = false;
    // The lambda holds references to this pass's locals, so it may be called only within the pass.
    // The next start() drops the uploader together with the lambda.
    uploader_->remote_storage_factory = [&](const std::string&, const rs::StorageContext& context) {
      auto s = std::make_unique<ChangingS3Storage>(context, c.changes);
      s->during_upload = [&] {
        // Another job may look for its remote set while these bytes move.
        std::thread([&] {
          // Each upload overwrites the flag, so after a retry it tells of the last attempt.
          lock_free_while_bytes_move = uploader_->remote_file_set_lock.acquire(0);
          uploader_->remote_file_set_lock.release();
        }).join();
      };
      storage = s.get();
      return s;
    };
    if (c.changes == 1) {
      const auto id = run(transfer());
      ASSERT_TRUE(id);
      // Both attempts went through the same storage object, since a second one would have started
      // its own count at 0.
      EXPECT_EQ(storage->calls, 2);
      EXPECT_TRUE(lock_free_while_bytes_move);
      const json files = live_files(*id);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0]["status"], "CLOSED");
      // The retry sends the file as it now stands: "first" plus the one "more" that was appended
      // during the first attempt.
      EXPECT_EQ(object(files[0]["id"]).second, "firstmore");
      continue;
    }
    EXPECT_THROW(run(transfer()), FileModifiedException);
    // The second change ends the job; there is no third attempt.
    EXPECT_EQ(storage->calls, 2);
    if (c.reused_set) {
      EXPECT_EQ(find("file_sets", REMOTE_SET)["status"], "ACTIVE");
      // The record was CLOSED before the job began and stays so after the failure, just as its set
      // stays ACTIVE.
      EXPECT_EQ(find("files", REMOTE_A)["status"], "CLOSED");
      EXPECT_TRUE(created_sets().empty());
    } else {
      ASSERT_EQ(created_sets().size(), 1u);
      EXPECT_EQ(created_sets()[0]["status"], "DELETED");
      // Deleting the set is not enough: the file records made in it must be DELETED too.
      EXPECT_TRUE(live_files(created_sets()[0]["id"]).empty());
    }
  }
}

// Bad input sends nothing and leaves no set behind.
TEST_F(FileSetUploader, BadInputSendsNothing) {
  struct Case {
    std::string name;
    bool upload_methods;
    bool outside_access_folders;
  };
  const std::vector<Case> cases = {
      {"record without upload method", false, false},
      {"source outside the access folders", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    agent::Agent& agent = start(true, c.upload_methods);
    if (c.outside_access_folders) {
      agent.allow_access_outside_scan_directories = false;
      // The source lies in mnt()/src, outside the only directory listed here, so with the flag off
      // the agent may not read it.
      agent.all_scan_directories = {mnt() + "/elsewhere"};
    }
    add_source(SRC_A, "a.mov", "payload");
    int calls = 0;
    uploader_->remote_storage_factory = [&](const std::string& method, const rs::StorageContext& context) {
      ++calls;
      // Builds the real backend; the wrapper exists only to count how often one is asked for.
      return rs::RemoteStorage::new_storage(method, context);
    };
    if (c.outside_access_folders)
      EXPECT_THROW(run(transfer()), rs::PermissionError);
    else
      EXPECT_THROW(run(transfer()), rs::RemoteStorageUploadFailed);
    // Both failures come after the storage object was made, and neither leads to a second one.
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(created_sets().size(), 1u);
    EXPECT_EQ(created_sets()[0]["status"], "DELETED");
    for (const auto& f : select("files", "storage_id", DEST)) {
      EXPECT_EQ(f["status"], "DELETED");
      // The status alone would not show that nothing was sent, so the bucket is asked for each
      // record's object as well.
      EXPECT_EQ(object(f["id"]).first, 404);
    }
  }
}

TEST_F(FileSetUploader, MovedSetsQueueOneCleanupRowPerCreatedFile) {
  start(true);
  add_source(SRC_A, "a.mov", "aaa");
  add_source(SRC_B, "b.mov", "bbb");
  // This flag makes the transfer a move, which is what has the uploader queue the cleanup rows.
  const auto id = run(transfer({{"delete_source_file_set_after_download", true}}));
  ASSERT_TRUE(id);
  const auto rows = db.select<FileSetDeleteOnTransferFailureModel>("ORDER BY \"id\"");
  // Two rows for two files, although both name the same transfer, asset and set: the rows are
  // counted per created file, not per set.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    EXPECT_EQ(row.transfer_id.str(), TRANSFER);
    EXPECT_EQ(row.asset_id.str(), ASSET);
    EXPECT_EQ(row.file_set_id.str(), *id);
  }
}

// A source file gone from disk: the created set is removed again and the
// file is reported missing.
TEST_F(FileSetUploader, SourceGoneFromDiskIsReportedMissing) {
  for (bool local_row : {true, false}) {
    SCOPED_TRACE(local_row ? "with a local row" : "without a local row");
    fake_->reset();
    start(true);
    add_source(SRC_A, "a.mov", "payload");
    // Only the bytes go; the cloud's source record still says CLOSED with 7 bytes, so the uploader
    // learns of the loss when it turns to the disk.
    fs::remove(fs::path(mnt()) / "src" / "a.mov");
    if (local_row) add_file("src", "a.mov");
    EXPECT_THROW(run(transfer()), MissingFileError);
    ASSERT_EQ(created_sets().size(), 1u);
    EXPECT_EQ(created_sets()[0]["status"], "DELETED");
    const auto queued = db.select<HandleMissingFileQueueModel>("WHERE \"filename\" = 'a.mov'");
    EXPECT_EQ(queued.size(), local_row ? 1u : 0u);
    // The two outcomes exclude each other. With a local row the file is queued for the
    // missing-file handling and its cloud record is left as it was; without one nothing is queued
    // and the cloud record itself becomes MISSING.
    EXPECT_EQ(find("files", SRC_A)["status"], local_row ? "CLOSED" : "MISSING");
    // Resetting the fake does not empty the local databases. A queue entry left over would break
    // the second pass, which expects none, and a leftover file row would turn it into the first
    // case again.
    db.execute("DELETE FROM \"handlemissingfilequeuemodel\"");
    db_files.execute("DELETE FROM \"filemodel\"");
  }
}

}  // namespace
}  // namespace tsg::transfers
