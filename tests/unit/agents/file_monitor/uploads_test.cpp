// The file monitor's automatic upload of originals against the cloud fake,
// whose URLs point at a real s3rver bucket: whole uploads (one request and
// multipart), the skip decisions, the reuse of remote file sets, the retry
// back-off on an injected clock, a file growing while it is sent, and the
// ends of an upload that must leave the job and the queue consistent.
#include "agents/file_monitor/uploads.h"

#include "agents/file_monitor/file_monitor.h"
#include "agents/file_monitor/transfers.h"
#include "agents/remote_storage_cache.h"
#include "agents/transfers/auto_uploads.h"
#include "agents/transfers/queues.h"
#include "core/storage_errors.h"
#include "storage/backends/s3.h"
#include "agents/tasks/single_file_upload_tasks.h"
#include "agents/tasks/task_worker.h"
#include "core/files.h"
#include "platform/http.h"
#include "db/progress_recorder.h"
#include "db/shared_cache.h"

#include "agents/helpers_fixture.h"
#include "s3rver_fixture.h"

#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace rs = remote_storage;

// As in the transfer tests, ids ending in 1 to 8 belong to the asset and its local records, the a
// ids to storages and the b ids to remote copies.
const std::string AUP_ASSET = "3c7b4d3f-0000-4000-8000-000000000001";
const std::string AUP_VERSION = "3c7b4d3f-0000-4000-8000-000000000002";
const std::string AUP_FORMAT = "3c7b4d3f-0000-4000-8000-000000000003";
const std::string AUP_LOCAL_SET = "3c7b4d3f-0000-4000-8000-000000000004";
const std::string AUP_LOCAL_FILE = "3c7b4d3f-0000-4000-8000-000000000005";
const std::string AUP_JOB = "3c7b4d3f-0000-4000-8000-000000000006";
const std::string AUP_OTHER_FORMAT = "3c7b4d3f-0000-4000-8000-000000000007";
// No version with this id is seeded. It serves as a version id on a remote set that must not
// match.
const std::string AUP_OTHER_VERSION = "3c7b4d3f-0000-4000-8000-000000000008";
const std::string AUP_S3 = "3c7b4d3f-0000-4000-8000-0000000000a1";
const std::string AUP_OTHER_S3 = "3c7b4d3f-0000-4000-8000-0000000000a2";
// These two are in the cloud just when a test seeds them. Another id on an S3 storage therefore
// means that the upload created the record itself.
const std::string AUP_REMOTE_SET = "3c7b4d3f-0000-4000-8000-0000000000b1";
const std::string AUP_REMOTE_FILE = "3c7b4d3f-0000-4000-8000-0000000000b2";
// Clock of the monitor and of the upload queue, so a retry's due time can be worked out exactly.
const DateTime AUP_T0 = *parse_datetime("2026-06-01 08:00:00");

// Repeatable content, so that a stored object can be compared byte for byte with what was sent.
std::string aup_bytes(std::size_t n) {
  std::string s(n, '\0');
  // The letters step by seven: a, h, o, v, c. The second term moves the pattern on by one letter
  // every 4096 bytes, so byte 4096 is v where it would otherwise be u. Parts that were swapped or
  // sent twice would then show in the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

// A backend whose every upload fails as a transient storage error.
class AupFailingStorage : public rs::RemoteStorage {
 public:
  using rs::RemoteStorage::RemoteStorage;
  // Throws before a byte is sent, so the retry tests leave the bucket untouched while the failure
  // passes through the same handling as one from a storage.
  void upload_file_by_path(const std::string&, const std::string&, const json&) override {
    throw rs::RemoteStorageUploadFailed("storage unavailable");
  }
};

// Fixture with one s3rver process for the whole suite and a new agent for each test. Objects stay
// in the bucket from test to test, so checks go by the records in the fake and look up an object
// by its file's id. Tests call seed, then monitor, then granted, and run file_upload_target.
class FileMonitorUploads : public AgentCloudTest {
 public:
  // Hides the base class's static function of the same name, so the base version has to be called
  // from here.
  static void SetUpTestSuite() {
    AgentCloudTest::SetUpTestSuite();
    // Without the program s3_ stays null, and SetUp then skips each test of the suite.
    if (::access("/usr/bin/s3rver", X_OK) == 0) {
      s3_dir_ = new fs::path(fresh_dir("tsg_aup", "s3rver"));
      s3_ = new S3rverProcess(*s3_dir_ / "data");
    }
  }
  static void TearDownTestSuite() {
    // The process goes before its data directory, since it would otherwise be serving files that
    // are being deleted. Both pointers may be null here, which delete accepts.
    delete s3_;
    s3_ = nullptr;
    if (s3_dir_) fs::remove_all(*s3_dir_);
    delete s3_dir_;
    s3_dir_ = nullptr;
    AgentCloudTest::TearDownTestSuite();
  }
  void SetUp() override {
    // The macro returns from SetUp, so nothing after it runs and the test body is left out.
    if (!s3_) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
    AgentCloudTest::SetUp();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    agent::file_monitor_upload_seams() = agent::FileMonitorUploadSeams{};
    // Waits between passes still sleep, but for 20 ms, so a test that goes through several passes
    // stays short without spinning.
    agent::file_monitor_upload_seams().pass_sleeper = [](agent::FileMonitorAgent&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    transfers::auto_upload_seams() = transfers::AutoUploadSeams{};
    transfers::auto_upload_seams().utc_clock = [] { return AUP_T0; };
    transfers::queue_seams() = transfers::QueueSeams{};
    utils::clear_memory_cache(agent::SKIPPED_JOBS_STORAGE_CACHE_KEY);
    // The tests share one storage id, so an entry cached under it could bring an earlier test's
    // storage into this one.
    utils::clear_memory_cache(agent::remote_storage_cache_key(AUP_S3));
    fs::create_directories(dir / "mnt" / "media");
  }
  void TearDown() override {
    monitor_ = nullptr;
    // The agent goes before the seams are replaced, so nothing it still does can meet the default
    // ones.
    agent_.reset();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    agent::file_monitor_upload_seams() = agent::FileMonitorUploadSeams{};
    transfers::auto_upload_seams() = transfers::AutoUploadSeams{};
    AgentCloudTest::TearDown();
  }

  // The cloud: the local and the S3 storage, one asset with its ORIGINAL
  // format, local file set and file, and a WAITING transfer job.
  void seed(json extra = json::object(), json s3_settings = {{"add_uuid_to_filenames", false}},
            const std::string& job_status = "WAITING") {
    // Unlike in the transfer tests, the local file is already CLOSED here and the job exists
    // before the upload starts. The job's status is a parameter so that a case can begin with a
    // job that was aborted.
    json state = {
        {"storages",
         json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"}, {"purpose", "FILES"},
                       {"settings", json::object()}},
                      {{"id", AUP_S3}, {"name", "bucket"}, {"method", "S3"}, {"purpose", "FILES"},
                       {"settings", s3_settings}},
                      {{"id", AUP_OTHER_S3}, {"name", "other"}, {"method", "S3"}, {"purpose", "FILES"},
                       {"settings", json::object()}}})},
        {"assets", json::array({{{"id", AUP_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", AUP_VERSION}}})},
        {"versions", json::array({{{"id", AUP_VERSION}, {"asset_id", AUP_ASSET}, {"version_number", 1}, {"status", "DRAFT"}}})},
        {"formats", json::array({{{"id", AUP_FORMAT}, {"asset_id", AUP_ASSET}, {"version_id", AUP_VERSION},
                                  {"name", "ORIGINAL"}, {"status", "ACTIVE"}, {"components", json::array({{{"id", "c1"}}})}},
                                 {{"id", AUP_OTHER_FORMAT}, {"asset_id", AUP_ASSET}, {"version_id", AUP_VERSION},
                                  {"name", "PROXY"}, {"status", "ACTIVE"}}})},
        {"file_sets", json::array({{{"id", AUP_LOCAL_SET}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"base_dir", "media"},
                                    {"component_ids", json::array({"c1"})}}})},
        {"files", json::array({{{"id", AUP_LOCAL_FILE}, {"asset_id", AUP_ASSET}, {"version_id", AUP_VERSION},
                                {"file_set_id", AUP_LOCAL_SET}, {"storage_id", HELPER_STORAGE_ID},
                                {"directory_path", "media"}, {"name", "clip.mov"}, {"type", "FILE"},
                                {"status", "CLOSED"}}})},
        {"jobs", json::array({{{"id", AUP_JOB}, {"type", "TRANSFER"}, {"status", job_status}}})},
    };
    // Tells the fake which endpoint and bucket its upload and download URLs lead to. object() and
    // put_object() talk to the same bucket directly.
    state["s3_peers"] = json::array(
        {{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"}, {"directory", s3_->directory.string()}}});
    // Rows from extra are added to a table and do not replace it. A table that is not in the state
    // yet starts as null and becomes an array with the first row, and an empty array adds nothing.
    for (auto& [table, rows] : extra.items())
      for (auto& r : rows) state[table].push_back(r);
    fake_->seed(state);
  }

  // Builds the agent from ready-made start data, so its settings are exactly the ones listed here
  // with extra laid over them. A second call in one test destroys the agent of the first, and
  // references to that one end there.
  agent::FileMonitorAgent& monitor(json extra = json::object()) {
    agent::install_agent_helper_hooks();
    json s = {{"upload_files", true},            {"mount_point", mnt()},
              {"local_keyframe_creation", false}, {"local_proxy_creation", false},
              {"growing_files_threshold", 5},     {"scan_directories", json::array({"media"})},
              {"remote_storage_id", AUP_S3}};
    // Here a key replaces the default value, unlike the extra rows of seed.
    for (auto& [k, v] : extra.items()) s[k] = v;
    json data = {{"storage",
                  {{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"}, {"purpose", "FILES"},
                   {"scanner_status", "ACTIVE"}, {"settings", s}}},
                 {"transcoders", json::array()},
                 {"system_domain_id", "domain-1"}};
    // The chunk size of 5 MiB decides between one request and a multipart upload: 3000 bytes go
    // whole, while 5 MiB plus 123457 bytes need two parts.
    json overrides = {{"tarnel_url", fake_->url},         {"app_id", "app-1"}, {"auth_token", "token-1"},
                      {"storage_id", HELPER_STORAGE_ID}, {"data_location", (dir / "data").string()},
                      {"upload_chunk_size", 5 * 1024 * 1024}};
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<NoCloud>();
    auto m = std::make_unique<agent::FileMonitorAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    // Set after construction, so from here on the agent's cloud calls go to the fake.
    m->API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Pauses of the client take no time, which matters where a fault answers with 503 again and
    // again.
    m->API->sleeper = [](double) {};
    m->utc_clock = [] { return AUP_T0; };
    // Taken before the move, which empties m.
    monitor_ = m.get();
    agent_ = std::move(m);
    return *monitor_;
  }

  // A closed file on disk with its row and a granted queue row.
  FileModel granted(const std::string& name, const std::string& bytes, json row_fields = json::object()) {
    const fs::path p = dir / "mnt" / "media" / name;
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // file's times are read below.
    std::ofstream(p, std::ios::binary) << bytes;
    FileModel f;
    f.directory_path = "media";
    f.filename = name;
    f.file_type = "FILE";
    f.growing = false;
    f.possibly_rediscovered = false;
    // Size and checksum come from the same bytes as the file. A test that wants a mismatch puts it
    // into the remote record.
    f.size = static_cast<int64_t>(bytes.size());
    f.checksum = utils::md5_hex(bytes);
    f.asset_id = Uuid(AUP_ASSET);
    f.version_id = Uuid(AUP_VERSION);
    f.format_id = Uuid(AUP_FORMAT);
    f.local_file_id = Uuid(AUP_LOCAL_FILE);
    f.local_file_set_id = Uuid(AUP_LOCAL_SET);
    f.component_ids = R"(["c1"])";
    // The row takes the modification time the file has on disk, so the two agree when the upload
    // starts and a later difference means the file has changed.
    auto stats = utils::get_file_stats(p.string(), true, true);
    f.modification_date = std::get<DateTime>(*stats.m_time);
    db_files.atomic_save(f);
    // Queue rows go into db and file rows into db_files. The two are tied together by folder and
    // name.
    FileUploadModel row;
    row.directory_path = "media";
    row.filename = name;
    // The status of a row that has been granted its turn, so file_upload_target can take it
    // without a scheduling step before it.
    row.status = "AWAITING_START";
    row.retry_num = 1;
    row.asset_id = f.asset_id;
    row.remote_storage_id = Uuid(AUP_S3);
    row.tarnel_job_id = Uuid(AUP_JOB);
    // Applied after the defaults, so a null clears a field, as tarnel_job_id does for a row
    // without a job. The id is kept out of it.
    update_model_fields(row, row_fields, {"id"});
    db.atomic_save(row);
    return f;
  }

  // Returns the records of one table whether the fake keeps it as an object or as an array.
  // Anything else, such as null, gives an empty list.
  std::vector<json> table(const std::string& name) {
    json t = fake_->state()[name];
    std::vector<json> out;
    if (t.is_object())
      for (auto& [k, v] : t.items()) out.push_back(v);
    else if (t.is_array())
      for (auto& v : t) out.push_back(v);
    return out;
  }
  // Filters by storage and not by status, so records marked DELETED are returned as well. The test
  // with a growing file counts on that.
  std::vector<json> s3_files() {
    std::vector<json> out;
    for (auto& f : table("files"))
      if (f.value("storage_id", "") == AUP_S3 || f.value("storage_id", "") == AUP_OTHER_S3) out.push_back(f);
    return out;
  }
  // The seeded job as the cloud has it now, or null when it is gone, which then fails a comparison
  // of its status.
  json job() {
    for (auto& j : table("jobs"))
      if (j.value("id", "") == AUP_JOB) return j;
    return nullptr;
  }
  // Asks the bucket itself and not the fake, so it proves that the bytes arrived and not just that
  // a record says so. An answer other than 200 counts as no object.
  std::optional<std::string> object(const std::string& key) {
    utils::HttpRequest r;
    r.url = s3_->endpoint + "/tsg/" + key;
    auto a = utils::perform(r);
    if (a.status != 200) return std::nullopt;
    return a.body;
  }
  // Keys have the form files/ plus the file's id, the place where the upload puts its own objects.
  void put_object(const std::string& key, const std::string& bytes) {
    utils::HttpRequest r;
    r.method = "PUT";
    r.url = s3_->endpoint + "/tsg/" + key;
    r.body = bytes;
    ASSERT_EQ(utils::perform(r).status, 200);
  }
  // fake_->reset() empties the cloud but not the local tables, so table tests need this between
  // cases. A queue row or task left from one case would be worked on in the next.
  void clear_local_rows() {
    for (auto& r : rows()) db.atomic_delete_instance(r);
    for (auto& f : db_files.select<FileModel>("")) db_files.atomic_delete_instance(f);
    for (auto& t : db.select<TaskModel>("")) db.atomic_delete_instance(t);
  }
  // Sorted by id, so positions in the result are stable.
  std::vector<FileUploadModel> rows() { return db.select<FileUploadModel>("ORDER BY \"id\""); }

  agent::FileMonitorAgent* monitor_ = nullptr;
  // Static because the process outlives each fixture object. Null until the suite's set-up has
  // started it.
  static inline S3rverProcess* s3_ = nullptr;
  static inline fs::path* s3_dir_ = nullptr;
};

// ---- whole uploads -----------------------------------------------------------------

TEST_F(FileMonitorUploads, SmallAndMultipartOriginalsEndAsOneClosedObjectEach) {
  seed();
  auto& m = monitor();
  const std::string small = aup_bytes(3000);
  // 5366337 bytes, which makes one full part of 5242880 and a last one of 123457.
  const std::string large = aup_bytes(5 * 1024 * 1024 + 123457);
  granted("small.mov", small);
  // This row has no job, so the upload has to make one before it can report an end.
  granted("large.mov", large, {{"tarnel_job_id", nullptr}});
  // When this returns both rows have been worked off, so the checks below need no waiting.
  agent::file_upload_target(m);

  auto files = s3_files();
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> set_ids;
  for (auto& f : files) {
    // Neither the order of the files nor their new ids are known, so the original name picks the
    // expected bytes.
    const std::string& bytes = f["original_name"] == "small.mov" ? small : large;
    auto stored = object("files/" + f["id"].get<std::string>());
    ASSERT_TRUE(stored) << f.dump();
    EXPECT_EQ(*stored, bytes) << f["original_name"];
    EXPECT_EQ(f["status"], "CLOSED");
    EXPECT_EQ(f["checksum"], utils::md5_hex(bytes));
    EXPECT_EQ(f["size"], static_cast<long long>(bytes.size()));
    set_ids.insert(f["file_set_id"].get<std::string>());
  }
  // Both files belong to one local file set, so they share one remote set.
  EXPECT_EQ(set_ids.size(), 1u);
  EXPECT_EQ(job()["status"], "FINISHED");
  // The second row had no job: one was made for it and finished too.
  int finished = 0;
  for (auto& j : table("jobs"))
    if (j.value("type", "") == "TRANSFER" && j.value("status", "") == "FINISHED") ++finished;
  // The seeded job and the one made for the large file.
  EXPECT_EQ(finished, 2);
  auto requests = table("cloud_transcode_requests");
  ASSERT_EQ(requests.size(), 2u);
  for (auto& r : requests) EXPECT_EQ(r["priority"], 3);
  EXPECT_TRUE(rows().empty());
  // A task left here would mean that some closing step had failed and was waiting for a retry.
  EXPECT_TRUE(db.select<TaskModel>("").empty());
  // The large one went up in parts (one multipart upload), the small one whole.
  int completes = 0;
  // The request that asks for complete_url ends a multipart upload, so their number is the number
  // of files sent in parts.
  for (auto& r : fake_->requests("multipart_url/$"))
    if (r["query"].dump().find("complete_url") != std::string::npos) ++completes;
  EXPECT_EQ(completes, 1);
}

// ---- skips -------------------------------------------------------------------------

struct AupSkipCase {
  // One reason not to send. arrange fills the cloud before the monitor is built, settings go into
  // the monitor, and adjust, which may be null, changes the finished monitor before the file is
  // queued.
  const char* name;
  std::function<void(FileMonitorUploads&)> arrange;  // before the monitor exists
  json settings;
  std::function<void(agent::FileMonitorAgent&)> adjust;
  std::string job_status;
  std::string message;  // part of the job's error message
};

TEST_F(FileMonitorUploads, SkipTableEndsTheJobAndSendsNothing) {
  // The length has to match the size of 2048 in the seeded remote records.
  const std::string bytes = aup_bytes(2048);
  const std::string checksum = utils::md5_hex(bytes);
  std::vector<AupSkipCase> cases = {
      {"same checksum on the storage",
       [&](FileMonitorUploads& t) {
         // The remote set agrees with the local one in format, folder and components, and its
         // closed file has the same name, size and checksum.
         t.seed({{"file_sets", json::array({{{"id", AUP_REMOTE_SET}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                                             {"storage_id", AUP_S3}, {"status", "ACTIVE"}, {"base_dir", "media"},
                                             {"component_ids", json::array({"c1"})}}})},
                 {"files", json::array({{{"id", AUP_REMOTE_FILE}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                                         {"file_set_id", AUP_REMOTE_SET}, {"storage_id", AUP_S3},
                                         {"directory_path", "media"}, {"name", "clip.mov"},
                                         {"original_name", "clip.mov"}, {"type", "FILE"}, {"status", "CLOSED"},
                                         {"checksum", checksum}, {"size", 2048}}})}});
         // The record gets its object too, so it describes a copy that can be fetched.
         t.put_object("files/" + AUP_REMOTE_FILE, bytes);
       },
       json::object(), nullptr, "SKIPPED", "File already exists on storage."},
      {"ignore pattern added after queueing", [](FileMonitorUploads& t) { t.seed(); }, json::object(),
       [](agent::FileMonitorAgent& m) {
         // The entries and their compiled form are set together, since changing one of them alone
         // would leave the two in disagreement.
         m.upload_ignore_patterns.entries = {"*.mov"};
         m.upload_ignore_patterns.compiled = agent::agent_hooks().compile_ignore_patterns(m.upload_ignore_patterns.entries);
       },
       "SKIPPED", "Not uploaded due to matching upload ignore pattern"},
      {"job aborted meanwhile",
       [](FileMonitorUploads& t) {
         // The job is ABORTED before the upload begins and has to stay so: the end of the row must
         // not turn it into SKIPPED or FAILED.
         t.seed(json::object(), {{"add_uuid_to_filenames", false}}, "ABORTED");
       },
       json::object(), nullptr, "ABORTED", ""},
      {"a copy on another storage",
       [&](FileMonitorUploads& t) {
         // Storage, folder and name all differ from the upload's target, so what ties this copy to
         // the file is its content. Accepting it goes with the setting given below.
         t.seed({{"file_sets", json::array({{{"id", AUP_REMOTE_SET}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                                             {"storage_id", AUP_OTHER_S3}, {"status", "ACTIVE"}, {"base_dir", "elsewhere"},
                                             {"component_ids", json::array({"c1"})}}})},
                 {"files", json::array({{{"id", AUP_REMOTE_FILE}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                                         {"file_set_id", AUP_REMOTE_SET}, {"storage_id", AUP_OTHER_S3},
                                         {"version_id", AUP_VERSION},
                                         {"directory_path", "elsewhere"}, {"name", "copy.mov"},
                                         {"original_name", "copy.mov"}, {"type", "FILE"}, {"status", "CLOSED"},
                                         {"checksum", checksum}, {"size", 2048}}})}});
         t.put_object("files/" + AUP_REMOTE_FILE, bytes);
       },
       {{"skip_upload_on_any_remote_copy_found", true}}, nullptr, "SKIPPED", "Another cloud file copy discovered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    c.arrange(*this);
    auto& m = monitor(c.settings);
    // Runs before the file is queued, since it deletes all queue and file rows.
    clear_local_rows();
    if (c.adjust) c.adjust(m);
    granted("clip.mov", bytes);
    agent::file_upload_target(m);
    EXPECT_EQ(job()["status"], c.job_status);
    // Looks for a part of the message, so text around it may change.
    EXPECT_NE(job().value("error_message", "").find(c.message), std::string::npos) << job().dump();
    EXPECT_TRUE(rows().empty());
    // Nothing was registered or sent.
    EXPECT_TRUE(fake_->requests("multipart").empty());
    for (auto& r : fake_->requests("files/$"))
      EXPECT_NE(r.value("method", ""), "POST") << r.dump();
    // Just the copy that the case seeded itself may be on the remote storages.
    for (auto& f : s3_files()) EXPECT_EQ(f["id"], AUP_REMOTE_FILE);
  }
}

// ---- remote file set reuse ---------------------------------------------------------

struct AupReuseCase {
  // One remote set offered for reuse. Each refused case differs from a fitting one in a single
  // point, so a failure names the rule that broke.
  const char* name;
  json file_set;                       // the remote set a sibling file went into
  json files = json::array();          // its files
  bool red = false;                    // the file is a RED clip part (matched by components)
  bool reused;
};

TEST_F(FileMonitorUploads, ReuseTableNeverMixesVersionsFormatsOrPlaces) {
  // Fits the upload in each respect: same asset, format, version, storage, folder and components.
  const json base = {{"id", AUP_REMOTE_SET}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                     {"version_id", AUP_VERSION}, {"storage_id", AUP_S3}, {"status", "ACTIVE"},
                     {"base_dir", "media"}, {"component_ids", json::array({"c1"})}};
  // Works on a copy, so a change made for one case does not reach the next.
  auto with = [&](json changes) {
    json s = base;
    s.update(changes);
    return s;
  };
  // Returns an array with one file, ready to be put into the seed. By default it has the size and
  // checksum of the bytes that the loop writes.
  auto remote_file = [&](json changes) {
    json f = {{"id", AUP_REMOTE_FILE}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
              {"file_set_id", AUP_REMOTE_SET}, {"storage_id", AUP_S3}, {"directory_path", "media"},
              {"name", "clip.mov"}, {"original_name", "clip.mov"}, {"type", "FILE"}, {"status", "OPEN"},
              {"size", 2048}, {"checksum", utils::md5_hex(aup_bytes(2048))}};
    f.update(changes);
    return json::array({f});
  };
  std::vector<AupReuseCase> cases = {
      {"same format, place and storage", base, json::array(), false, true},
      {"another format", with({{"format_id", AUP_OTHER_FORMAT}}), json::array(), false, false},
      {"another base directory", with({{"base_dir", "elsewhere"}}), json::array(), false, false},
      {"another storage", with({{"storage_id", AUP_OTHER_S3}}), json::array(), false, false},
      {"deleted", with({{"status", "DELETED"}}), json::array(), false, false},
      {"its file has another size", base, remote_file({{"size", 99}}), false, false},
      {"its file has another checksum", base, remote_file({{"checksum", "0123"}}), false, false},
      {"its file matches", base, remote_file(json::object()), false, true},
      {"RED part, same version", base, json::array(), true, true},
      {"RED part, another version", with({{"version_id", AUP_OTHER_VERSION}}), json::array(), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    seed({{"file_sets", json::array({c.file_set})}, {"files", c.files}});
    auto& m = monitor();
    clear_local_rows();
    const std::string name = c.red ? "A001_C002_0001.R3D" : "clip.mov";
    FileModel file = granted(name, aup_bytes(2048));
    // For an ordinary file the candidate set is found through a local row of the same file set
    // that already went into it. A RED part gets no such row, so it has to find the set by its
    // components.
    if (!c.red) {
      FileModel sibling = file;
      // With id 0 the save inserts a second row and does not overwrite the first.
      sibling.id = 0;
      sibling.filename = "sibling.mov";
      sibling.remote_file_set_id = Uuid(AUP_REMOTE_SET);
      db_files.atomic_save(sibling);
    }
    // Taken by the caller, not by the function. Looking for a set and creating it have to be one
    // step, or two uploads of one file set could each make their own.
    std::lock_guard<std::mutex> lock(m.remote_file_set_lock);
    auto got = agent::get_or_create_ingest_remote_file_set_with_file(m, file, json::array({"c1"}), AUP_S3, "S3",
                                                                     *m.API, false);
    // Compares both ways: a fitting set has to be used, and one that does not fit must not be.
    EXPECT_EQ(got.file_set_id == AUP_REMOTE_SET, c.reused) << got.file_set_id;
    EXPECT_EQ(got.fileset_created, !c.reused);
    // The file is new unless the set is reused and already holds it. With the fitting set and no
    // files it is created, with the matching file it is taken over, and with a file of another
    // size the set is refused and both are new.
    EXPECT_EQ(got.file_created, c.files.empty() || !c.reused);
    // The caller's model is updated in place, so the following steps use the set that was chosen.
    EXPECT_EQ(file.remote_file_set_id->str(), got.file_set_id);
  }
}

// A retry after a crash that cut off the answer of the remote file set's or
// the remote file's create call: what the cloud made is found and used, not
// made a second time.
TEST_F(FileMonitorUploads, CutOffRemoteCreateIsFoundAndNotMadeAgain) {
  // The set and the file as the cloud would have stored them before the answer was lost.
  const json remote_set = {{"id", AUP_REMOTE_SET}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                           {"version_id", AUP_VERSION}, {"storage_id", AUP_S3}, {"status", "ACTIVE"},
                           {"base_dir", "media"}, {"name", "clip.mov"}, {"component_ids", json::array({"c1"})}};
  const json remote_file = {{"id", AUP_REMOTE_FILE}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                            {"file_set_id", AUP_REMOTE_SET}, {"storage_id", AUP_S3}, {"directory_path", "media"},
                            {"name", "clip.mov"}, {"original_name", "clip.mov"}, {"type", "FILE"},
                            {"status", "OPEN"}};
  // The journal keeps two kinds of record for a step: an intent before the call and the status
  // itself once the answer has come. An intent alone means that the outcome is unknown.
  const std::string set_status = constants::FILE_MONITOR_REMOTE_FILESET_CREATED_STATUS;
  const std::string file_status = constants::FILE_MONITOR_REMOTE_FILE_CREATED_STATUS;
  for (const bool cut_at_file : {false, true}) {
    SCOPED_TRACE(cut_at_file ? "file call cut off" : "file set call cut off");
    fake_->reset();
    // The cloud holds what the interrupted call made: the set alone, or the set and the file.
    seed({{"file_sets", json::array({remote_set})},
          {"files", cut_at_file ? json::array({remote_file}) : json::array()}});
    auto& m = monitor();
    clear_local_rows();
    FileModel file = granted("clip.mov", aup_bytes(2048));
    auto& journal = *m.progress_recorder;
    // Clears the file's journal, so that the records added below are the whole history the retry
    // sees.
    journal.delete_entity_records(file);
    // Cut off at the file, the set's step is complete with its id and the file's step has just its
    // intent. Cut off at the set, there is no more than the set's intent.
    if (cut_at_file) {
      journal.add_record(file, set_status, "json", json{{"id", AUP_REMOTE_SET}});
      journal.add_record(file, utils::ProgressRecorder::intent_status(file_status));
    } else {
      journal.add_record(file, utils::ProgressRecorder::intent_status(set_status));
    }
    // The counts below should cover the retry alone and not the requests made while it was
    // prepared.
    fake_->clear_requests();
    std::lock_guard<std::mutex> lock(m.remote_file_set_lock);
    auto got = agent::get_or_create_ingest_remote_file_set_with_file(m, file, json::array({"c1"}), AUP_S3, "S3",
                                                                     *m.API, false);
    EXPECT_EQ(got.file_set_id, AUP_REMOTE_SET);
    EXPECT_EQ(file.remote_file_set_id->str(), AUP_REMOTE_SET);
    int set_posts = 0, file_posts = 0;
    // Each comparison adds one for a POST and nothing for another method.
    for (const auto& r : fake_->requests("/file_sets/$")) set_posts += r.at("method") == "POST";
    for (const auto& r : fake_->requests("/assets/[^/]+/files/$")) file_posts += r.at("method") == "POST";
    EXPECT_EQ(set_posts, 0);
    // With the set's call cut off, the file had never been asked for, so creating it now is right.
    // With the file's call cut off, a POST would make a second one.
    EXPECT_EQ(file_posts, cut_at_file ? 0 : 1);
    if (cut_at_file) EXPECT_EQ(got.file_response.value("id", std::string()), AUP_REMOTE_FILE);
    // One file in both rounds: found in one, newly created in the other.
    EXPECT_EQ(s3_files().size(), 1u);
    // An intent left behind would make the next run take a finished step for an interrupted one.
    EXPECT_FALSE(journal.record_exists(file, utils::ProgressRecorder::intent_status(set_status)));
    EXPECT_FALSE(journal.record_exists(file, utils::ProgressRecorder::intent_status(file_status)));
  }
}

// ---- retries -----------------------------------------------------------------------

TEST_F(FileMonitorUploads, RetryTableDoublesTheDelayAndDropsTheRowAtTen) {
  // Replaces the storage itself, so the steps before the sending run as usual and the failure
  // comes at the transfer.
  agent::file_monitor_upload_seams().remote_storage_factory = [](const std::string&, const rs::StorageContext& c) {
    return std::make_unique<AupFailingStorage>(c);
  };
  struct Row {
    int64_t retry_num;
    // Two to the power of retry_num: 1 gives 2, 2 gives 4, 5 gives 32 and 9 gives 512.
    long long delay_minutes;
  };
  for (const Row& r : {Row{1, 2}, Row{2, 4}, Row{5, 32}, Row{9, 512}}) {
    SCOPED_TRACE(r.retry_num);
    fake_->reset();
    seed();
    auto& m = monitor();
    clear_local_rows();
    granted("clip.mov", aup_bytes(100), {{"retry_num", r.retry_num}});
    // The clock stands still, so a row put back with a later due time is not due again and the run
    // makes one attempt.
    agent::file_upload_target(m);
    EXPECT_EQ(job()["status"], "FAILED");
    EXPECT_NE(job()["error_message"].get<std::string>().find(fmt::format("Retry in {} minutes.", r.delay_minutes)),
              std::string::npos)
        << job().dump();
    auto left = rows();
    if (r.retry_num == 9) {
      // The ninth failure was the last: the row is removed without another try.
      EXPECT_TRUE(left.empty());
      continue;
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].status, "QUEUED");
    EXPECT_EQ(left[0].retry_num, r.retry_num + 1);
    // For a row at its second attempt this is four minutes past AUP_T0, 08:04:00.
    EXPECT_EQ(left[0].delay_time, AUP_T0 + std::chrono::minutes(r.delay_minutes));
    EXPECT_NE(left[0].remote_file_id, std::nullopt);  // the retry goes into the same remote file
  }
  // A row at ten attempts never runs again.
  fake_->reset();
  seed();
  auto& m = monitor();
  clear_local_rows();
  // The limit is also checked before the start: the row goes without a remote file being
  // registered.
  granted("clip.mov", aup_bytes(100), {{"retry_num", 10}});
  agent::file_upload_target(m);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(s3_files().empty());
}

// ---- a file that grows while it is sent -------------------------------------------

TEST_F(FileMonitorUploads, FileGrowingWhileSentIsIngestedAgainAndItsNewSetDeleted) {
  seed();
  auto& m = monitor();
  // The file that granted writes below. The transport appends to it behind the upload's back.
  const fs::path path = dir / "mnt" / "media" / "clip.mov";
  // Uses the normal S3 backend with a wrapped transport, so the upload itself succeeds and just
  // the local file changes under it.
  agent::file_monitor_upload_seams().remote_storage_factory = [path](const std::string&, const rs::StorageContext& c) {
    rs::S3Seams seams;
    // Shared because copies of the transport function must see the same flag, and because the
    // lambda cannot change a captured plain bool.
    auto grown = std::make_shared<bool>(false);
    seams.transport = [path, grown](const utils::HttpRequest& request) {
      // Appends once, just before the first request to the bucket goes out, so the change falls
      // after the upload has begun.
      if (!*grown) {
        *grown = true;
        // Append mode keeps the bytes being sent, and the stream closes at once, so the longer
        // file is on disk before the request leaves.
        std::ofstream(path, std::ios::app) << "appended while the upload runs";
      }
      return utils::perform(request);
    };
    return std::make_unique<rs::S3Storage>(c, seams);
  };
  granted("clip.mov", aup_bytes(4096));
  agent::file_upload_target(m);

  // The remote set made here is gone at once, its file with it.
  for (auto& s : table("file_sets")) EXPECT_NE(s.value("storage_id", ""), AUP_S3) << s.dump();
  // The file's record is kept and marked DELETED, so it still counts here.
  ASSERT_EQ(s3_files().size(), 1u);
  EXPECT_EQ(s3_files()[0]["status"], "DELETED");
  EXPECT_EQ(job()["status"], "FAILED");
  // No retry is left, because a new ingest of the changed file will queue its own upload.
  EXPECT_TRUE(rows().empty());
  // The local row is gone, so the scanner ingests the file again.
  EXPECT_TRUE(db_files.select<FileModel>("WHERE \"filename\" = 'clip.mov'").empty());
}

// ---- ends that must not leave the job waiting -------------------------------------

TEST_F(FileMonitorUploads, RowDroppedBeforeUploadEndsItsJob) {
  // A queued file whose row no longer allows an upload. Dropping the queue row without ending the
  // job would leave the job waiting for good.
  struct Case {
    const char* name;
    json file_changes;
    std::string status;
    std::string message;
  };
  // The second case takes away both the components and the format they could be looked up from, so
  // no remote file set can be made.
  for (const Case& c : {Case{"skip_upload", {{"skip_upload", true}}, "SKIPPED", "File marked as skipped for upload"},
                        Case{"no components", {{"component_ids", nullptr}, {"format_id", nullptr}}, "FAILED",
                             "components"}}) {
    SCOPED_TRACE(c.name);
    fake_->reset();
    seed();
    auto& m = monitor();
    clear_local_rows();
    FileModel f = granted("clip.mov", aup_bytes(64));
    // The change is made after the file was queued, as if it had happened while the row waited for
    // its turn. Leaving out the id makes the save update the same row.
    update_model_fields(f, c.file_changes, {"id"});
    db_files.atomic_save(f);
    agent::file_upload_target(m);
    EXPECT_EQ(job()["status"], c.status);
    EXPECT_NE(job().value("error_message", "").find(c.message), std::string::npos) << job().dump();
    EXPECT_TRUE(rows().empty());
    // Both ends come before anything is registered on the remote storage.
    EXPECT_TRUE(s3_files().empty());
  }
}

TEST_F(FileMonitorUploads, CompletionFailingWithServerErrorLeavesItsRetryBeforeTheRowGoes) {
  seed();
  auto& m = monitor();
  granted("clip.mov", aup_bytes(512));
  // The PATCH that closes the uploaded copy fails every time.
  fake_->add_fault({{"method", "PATCH"}, {"path", "files/v1/assets/[^/]+/files/[^/]+/$"}, {"status", 503},
                   {"times", 100}});
  agent::file_upload_target(m);
  // The closing step that failed is stored as a task, which holds what is needed to repeat it.
  auto tasks = db.select<TaskModel>("WHERE \"name\" = 'CompleteSingleFileUploadTask'");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].retries_number, 1);
  // The worker below is asked for this name, so a task under another name would not be picked up.
  EXPECT_EQ(tasks[0].worker_name, "crashed_requests");
  // The queue row is gone by now, so the task has to carry the job's id itself to be able to
  // finish it.
  EXPECT_EQ(tasks[0].payload["job_id"], AUP_JOB);
  EXPECT_EQ(job()["status"], "FAILED");
  EXPECT_TRUE(rows().empty());
  ASSERT_EQ(s3_files().size(), 1u);
  // The bytes did arrive. What is missing is the closing of the record, so the retry need not send
  // the file again.
  EXPECT_TRUE(object("files/" + s3_files()[0]["id"].get<std::string>()));
  // The task worker's retry closes the copy and finishes the job.
  fake_->clear_faults();
  // Makes the task look old, so that it counts as due without the test having to wait.
  db.execute("UPDATE \"taskmodel\" SET \"created_at\" = '2000-01-01 00:00:00'");
  tasks::execute_tasks(*m.API, *m.config, {}, {"crashed_requests"});
  EXPECT_TRUE(db.select<TaskModel>("").empty());
  EXPECT_EQ(s3_files()[0]["status"], "CLOSED");
  // The retry also lifts the job out of FAILED.
  EXPECT_EQ(job()["status"], "FINISHED");
}

TEST_F(FileMonitorUploads, CompletionTaskRestoresADeletedFileSet) {
  // The set was deleted while its file was still OPEN, as can happen when someone removes it
  // during an upload.
  seed({{"file_sets", json::array({{{"id", AUP_REMOTE_SET}, {"asset_id", AUP_ASSET}, {"format_id", AUP_FORMAT},
                                    {"storage_id", AUP_S3}, {"status", "DELETED"}}})},
        {"files", json::array({{{"id", AUP_REMOTE_FILE}, {"asset_id", AUP_ASSET}, {"file_set_id", AUP_REMOTE_SET},
                                {"storage_id", AUP_S3}, {"type", "FILE"}, {"status", "OPEN"}, {"name", "clip.mov"}}})}});
  auto& m = monitor();
  FileModel f = granted("clip.mov", aup_bytes(8));
  // Called directly, without the upload loop, with the ids of the seeded set and file and of the
  // job.
  EXPECT_TRUE(tasks::complete_single_file_upload_task(*m.API, f, AUP_REMOTE_FILE, AUP_REMOTE_SET, AUP_JOB));
  // The set has to be ACTIVE again, or the closed file would belong to a deleted set.
  for (auto& s : table("file_sets"))
    if (s["id"] == AUP_REMOTE_SET) EXPECT_EQ(s["status"], "ACTIVE");
  EXPECT_EQ(s3_files()[0]["status"], "CLOSED");
  EXPECT_EQ(job()["status"], "FINISHED");
}

}  // namespace
}  // namespace tsg::testing
