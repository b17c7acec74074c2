// What every remote-storage backend must do, run against each backend of the
// registry on a real bucket: S3 on s3rver, GCS on the bucket stand-in, AZURE on
// azurite, each reached through URLs that the cloud fake signs for it (its peer rows).
//
// A backend joins by one row of `backends()`: its method, the abilities it
// declares, how it is built, how one of its part uploads looks on the wire,
// and the bucket it writes to. A check that needs an ability the row does not
// declare is skipped; a backend that declares no upload must raise
// NotImplementedError on one. Backend-specific behaviour (S3 resume, GCS
// component reuse, ...) stays in the backend's own test file.
//
// A backend that takes seams (S3Seams) is built with the suite's transport and
// sleeper:
// the transport sends the request for real and keeps its method and URL, and
// can refuse chosen parts; the sleeper only adds up pauses, so that retry
// time-outs run out without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cloud/tarnel_api.h"
#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "azurite_fixture.h"
#include "b2_standin_fixture.h"
#include "gcs_standin_fixture.h"
#include "s3rver_fixture.h"
#include "storage/backends/azure.h"
#include "storage/backends/b2.h"
#include "storage/backends/gcs.h"
#include "storage/backends/s3.h"
#include "storage/common.h"
#include "storage/remote_storage.h"
#include "test_support.h"

namespace tsg::backend_conformance {

namespace rs = tsg::remote_storage;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string CONF_ASSET = "5b0e3c10-2a4f-11ef-8c1d-0242ac120002";
const std::string CONF_STORAGE = "5b0e3c11-2a4f-11ef-8c1d-0242ac120002";
const std::string CONF_JOB = "5b0e3c12-2a4f-11ef-8c1d-0242ac120002";

std::string conf_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- the buckets ------------------------------------------------------------

// The bucket a backend writes to, as the suite looks into it.
class Bucket {
 public:
  virtual ~Bucket() = default;
  // The cloud fake's seed rows that make it sign URLs for this bucket; with
  // `address`, URLs point there instead (a closed port: the bucket is down).
  virtual json peer_seed(const std::optional<std::string>& address) const = 0;
  // Every stored key that starts with `prefix`, temporary objects included.
  virtual std::vector<std::string> keys(const std::string& prefix) = 0;
  // Multipart sessions that were neither completed nor aborted.
  virtual size_t open_uploads() { return 0; }
};

class S3rverBucket : public Bucket {
 public:
  explicit S3rverBucket(const fs::path& dir) : dir_(dir), process_(dir) {}
  json peer_seed(const std::optional<std::string>& address) const override {
    return {{"s3_peers", json::array({{{"id", "default"},
                                       {"endpoint", address.value_or(process_.endpoint)},
                                       {"bucket", "tsg"},
                                       {"directory", dir_.string()}}})}};
  }
  std::vector<std::string> keys(const std::string& prefix) override {
    utils::HttpRequest list;  // s3rver checks no signature
    list.url = process_.endpoint + "/tsg?prefix=" + utils::url_encode(prefix);
    list.timeout_seconds = 10;
    const utils::HttpResponse answer = utils::perform(list);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    const std::regex key("<Key>([^<]*)</Key>");
    for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), key); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1].str());
    return out;
  }
  size_t open_uploads() override {
    const fs::path uploads = dir_ / "tsg" / "._S3rver_uploads";
    if (!fs::exists(uploads)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(uploads), fs::directory_iterator()));
  }

 private:
  fs::path dir_;
  tsg::testing::S3rverProcess process_;
};

class GcsStandInBucket : public Bucket {
 public:
  explicit GcsStandInBucket(const fs::path& dir) : standin_(dir) {}
  json peer_seed(const std::optional<std::string>& address) const override {
    return {{"gcs_peers", json::array({standin_.peer_row(address)})}};
  }
  std::vector<std::string> keys(const std::string& prefix) override {
    std::vector<std::string> out;
    for (const auto& k : standin_.keys())
      if (k.rfind(prefix, 0) == 0) out.push_back(k);
    return out;
  }

 private:
  tsg::testing::GcsStandIn standin_;
};

class B2StandInBucket : public Bucket {
 public:
  explicit B2StandInBucket(const fs::path& dir) : standin_(dir) {}
  json peer_seed(const std::optional<std::string>& address) const override {
    return {{"b2_peers", json::array({standin_.peer_row(address)})}};
  }
  // One entry per stored version: a second upload of a name shows twice.
  std::vector<std::string> keys(const std::string& prefix) override {
    std::vector<std::string> out;
    for (const auto& f : standin_.files()) {
      const std::string name = f.at("name").get<std::string>();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }
  size_t open_uploads() override { return standin_.large_files().size(); }

 private:
  tsg::testing::B2StandIn standin_;
};

class AzuriteBucket : public Bucket {
 public:
  explicit AzuriteBucket(const fs::path& dir) : process_(dir) {}
  json peer_seed(const std::optional<std::string>& address) const override {
    json row = process_.peer_row();
    if (address) row["endpoint"] = *address + "/" + tsg::testing::AZURITE_ACCOUNT;
    return {{"azure_peers", json::array({row})}};
  }
  // Committed blobs only: blocks never committed are no object.
  std::vector<std::string> keys(const std::string& prefix) override {
    utils::HttpRequest list;
    list.url = process_.account_url(process_.container, "restype=container&comp=list&prefix=" + utils::url_encode(prefix));
    list.timeout_seconds = 10;
    const utils::HttpResponse answer = utils::perform(list);
    EXPECT_EQ(answer.status, 200) << answer.body;
    std::vector<std::string> out;
    const std::regex name("<Name>([^<]*)</Name>");
    for (auto it = std::sregex_iterator(answer.body.begin(), answer.body.end(), name); it != std::sregex_iterator();
         ++it)
      out.push_back((*it)[1].str());
    return out;
  }

 private:
  tsg::testing::AzuriteProcess process_;
};

// ---- the backends -----------------------------------------------------------

struct BackendTraits {
  std::string method;
  bool can_upload_single = false;     // a file up to `single_upload_max` goes up whole
  bool can_upload_multipart = false;  // a larger one goes up in parts and is joined in the bucket
  bool reports_chunk_count = false;   // get_upload_chunks_num counts the parts an upload sends
  bool takes_seams = false;           // built with the suite's transport and sleeper
  std::string upload_method = "PUT";  // the method of the request that carries the bytes
  long long chunk_unit = 0;           // the upload chunk size the suite gives it
  long long single_upload_max = 0;    // the largest file sent in one request, for `chunk_unit`
  // Builds the backend with the chunk unit.
  std::function<std::unique_ptr<rs::RemoteStorage>(const rs::StorageContext&, const rs::S3Seams&)> make;
  // The part number (from 1) of a request that carries a part's bytes, else 0.
  std::function<long long(const utils::HttpRequest&)> part_number;
  // The bucket it writes to; null when there is none here yet.
  std::function<std::unique_ptr<Bucket>(const fs::path&)> start_bucket;
  // A program the bucket needs (skipped when it is missing).
  std::string needs;
};

void PrintTo(const BackendTraits& t, std::ostream* os) { *os << t.method; }

std::string conf_query(const std::string& url, const std::string& key) {
  std::smatch m;
  return std::regex_search(url, m, std::regex("[?&]" + key + "=([^&]*)")) ? m[1].str() : "";
}

constexpr long long S3_UNIT = 5LL * 1024 * 1024;  // the smallest part S3 takes
constexpr long long GCS_UNIT = 64LL * 1024;
constexpr long long AZURE_UNIT = 64LL * 1024;

std::vector<BackendTraits> backends() {
  BackendTraits s3;
  s3.method = "S3";
  s3.can_upload_single = s3.can_upload_multipart = s3.reports_chunk_count = s3.takes_seams = true;
  s3.chunk_unit = S3_UNIT;
  s3.single_upload_max = S3_UNIT;
  s3.make = [](const rs::StorageContext& c, const rs::S3Seams& seams) -> std::unique_ptr<rs::RemoteStorage> {
    auto s = std::make_unique<rs::S3Storage>(c, seams);
    s->upload_chunk_size = S3_UNIT;
    return s;
  };
  s3.part_number = [](const utils::HttpRequest& r) -> long long {
    const std::string n = conf_query(r.url, "partNumber");
    return r.method == "PUT" && !n.empty() ? std::stoll(n) : 0;
  };
  s3.start_bucket = [](const fs::path& dir) { return std::make_unique<S3rverBucket>(dir); };
  s3.needs = "/usr/bin/s3rver";

  BackendTraits gcs;
  gcs.method = "GCS";
  gcs.can_upload_single = gcs.can_upload_multipart = gcs.reports_chunk_count = gcs.takes_seams = true;
  gcs.chunk_unit = GCS_UNIT;
  gcs.single_upload_max = 2 * GCS_UNIT;
  gcs.make = [](const rs::StorageContext& c, const rs::S3Seams& seams) -> std::unique_ptr<rs::RemoteStorage> {
    auto s = std::make_unique<rs::GoogleCloudStorage>(c, seams);
    s->upload_chunk_size = GCS_UNIT;
    return s;
  };
  gcs.part_number = [](const utils::HttpRequest& r) -> long long {
    std::smatch m;
    static const std::regex component(R"(\.components(?:/|%2[fF])part-(\d+)\?)");
    if (r.method != "PUT" || !std::regex_search(r.url, m, component)) return 0;
    return conf_query(r.url, "upload_id").empty() ? 0 : std::stoll(m[1].str());
  };
  gcs.start_bucket = [](const fs::path& dir) { return std::make_unique<GcsStandInBucket>(dir); };
  gcs.needs = "/usr/bin/python3";

  BackendTraits b2;
  b2.method = "B2";
  b2.can_upload_single = b2.can_upload_multipart = b2.reports_chunk_count = b2.takes_seams = true;
  b2.upload_method = "POST";
  b2.chunk_unit = GCS_UNIT;
  b2.single_upload_max = 2 * GCS_UNIT;
  b2.make = [](const rs::StorageContext& c, const rs::S3Seams& seams) -> std::unique_ptr<rs::RemoteStorage> {
    auto s = std::make_unique<rs::B2Storage>(c, seams);
    s->upload_chunk_size = GCS_UNIT;
    return s;
  };
  b2.part_number = [](const utils::HttpRequest& r) -> long long {
    const auto n = utils::find_header(r.headers, "X-Bz-Part-Number");
    return r.method == "POST" && n ? std::stoll(*n) : 0;
  };
  b2.start_bucket = [](const fs::path& dir) { return std::make_unique<B2StandInBucket>(dir); };
  b2.needs = "/usr/bin/python3";

  BackendTraits azure;
  azure.method = "AZURE";
  // One progress step per upload: get_upload_chunks_num does not count blocks.
  azure.can_upload_single = azure.can_upload_multipart = azure.takes_seams = true;
  azure.chunk_unit = AZURE_UNIT;
  azure.single_upload_max = AZURE_UNIT;
  azure.make = [](const rs::StorageContext& c, const rs::S3Seams& seams) -> std::unique_ptr<rs::RemoteStorage> {
    auto s = std::make_unique<rs::AzureStorage>(c, seams);
    s->upload_chunk_size = AZURE_UNIT;
    return s;
  };
  azure.part_number = [](const utils::HttpRequest& r) -> long long {
    if (r.method != "PUT" || conf_query(r.url, "comp") != "block") return 0;
    // Block ids are Base64 of "block-<six digits from 0>".
    std::string id = conf_query(r.url, "blockid");
    for (size_t at; (at = id.find("%3D")) != std::string::npos;) id.replace(at, 3, "=");
    for (long long n = 0; n < 1000; ++n)
      if (rs::azure_block_id(n) == id) return n + 1;
    return 0;
  };
  azure.start_bucket = [](const fs::path& dir) { return std::make_unique<AzuriteBucket>(dir); };
  azure.needs = tsg::testing::AZURITE_PROGRAM;

  return {s3, gcs, b2, azure};
}

// ---- the fixture ------------------------------------------------------------

// Requests the backend sent to the bucket, and the part it must refuse.
struct Wire {
  struct Sent {
    std::string method;
    std::string url;
    long long part = 0;
  };
  std::mutex m;
  std::vector<Sent> sent;
  long long refused_part = 0;  // 0: none; else answered 503 every time
  std::vector<Sent> all() {
    std::lock_guard<std::mutex> lock(m);
    return sent;
  }
  std::set<long long> parts() {
    std::set<long long> out;
    for (const auto& s : all())
      if (s.part > 0) out.insert(s.part);
    return out;
  }
  size_t count(const std::string& method, bool parts_only) {
    size_t n = 0;
    for (const auto& s : all())
      if (s.method == method && (!parts_only || s.part > 0)) ++n;
    return n;
  }
};

class BackendConformance : public ::testing::TestWithParam<BackendTraits> {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = tsg::testing::fresh_dir("tsg_conformance", "suite");
    fake_.start("conf-app", "conf-token");
    // GCS component rows live in main.db.
    InitDatabaseOptions o;
    o.models = get_all_models(&db);
    init_database(db, (suite_dir_ / "main.db").string(), o);
  }
  static void TearDownTestSuite() {
    buckets_.clear();
    fake_.stop();
    db.unbind();
    fs::remove_all(suite_dir_);
  }

  void SetUp() override {
    const BackendTraits& t = GetParam();
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = suite_dir_ / name;
    fs::create_directories(dir_ / "access");
    if (t.start_bucket && (t.needs.empty() || fs::exists(t.needs))) {
      auto& bucket = buckets_[t.method];
      if (!bucket) bucket = t.start_bucket(suite_dir_ / ("bucket_" + t.method));
      bucket_ = bucket.get();
    }
    seed_cloud(std::nullopt);
    api_ = std::make_unique<TarnelAPI>(fake_->app_id, fake_->url, fake_->auth_token);
    time_.attach(*api_);  // the client's own retries do not wait either
    seams_.transport = [this](const utils::HttpRequest& r) {
      const long long part = GetParam().part_number ? GetParam().part_number(r) : 0;
      {
        std::lock_guard<std::mutex> lock(wire_.m);
        wire_.sent.push_back({r.method, r.url, part});
      }
      if (part > 0 && part == wire_.refused_part) {
        utils::HttpResponse refused;
        refused.status = 503;
        refused.method = r.method;
        refused.body = "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>refused</Message></Error>";
        return refused;
      }
      return utils::perform(r);
    };
    seams_.sleeper = [this](double s) {
      std::lock_guard<std::mutex> lock(wire_.m);
      slept_ += s;
    };
    seams_.random01 = [] { return 0.5; };
  }
  void TearDown() override {
    api_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The cloud as each test begins, signing for the bucket (at `address`).
  void seed_cloud(const std::optional<std::string>& address) {
    json seed = {{"storages", json::array({{{"id", CONF_STORAGE},
                                            {"method", GetParam().method},
                                            {"purpose", "FILES"},
                                            {"name", "conformance"},
                                            {"settings", json::object()}}})},
                 {"assets", json::array({{{"id", CONF_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}}})},
                 {"jobs", json::array({{{"id", CONF_JOB}, {"status", "QUEUED"}}})}};
    if (bucket_) seed.update(bucket_->peer_seed(address));
    if (address) fake_->seed(seed);
    else fake_.fresh(seed);
  }

  // Why a check that needs `ability` (and the bucket) cannot run, "" when it can.
  std::string missing(bool ability, const char* what) const {
    if (!ability) return GetParam().method + " does not declare " + what;
    if (!bucket_) return "no bucket for " + GetParam().method + " here (" + GetParam().needs + ")";
    return "";
  }

  // A file of `size` bytes under the access folder (or `folder`).
  std::string make_file(const std::string& name, long long size, const fs::path& folder = {}) {
    const fs::path where = folder.empty() ? dir_ / "access" : folder;
    fs::create_directories(where);
    std::string data(static_cast<size_t>(size), '\0');
    unsigned v = static_cast<unsigned>(size) * 2654435761u + static_cast<unsigned>(name.size());
    for (auto& c : data) {
      v = v * 1103515245u + 12345u;
      c = static_cast<char>(v >> 16);
    }
    const std::string path = (where / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // A new cloud file record of the suite's storage, as the cloud answers it
  // (with the URLs signed for the bucket).
  json file_record() {
    static std::atomic<int> next{1};
    const std::string id = fmt::format("5b0e3c13-2a4f-11ef-8c1d-0242{:08x}", next++);
    fake_->seed({{"files", json::array({{{"id", id},
                                         {"asset_id", CONF_ASSET},
                                         {"storage_id", CONF_STORAGE},
                                         {"type", "FILE"},
                                         {"name", "clip.mov"},
                                         {"status", "OPEN"}}})}});
    return api_->make_request("GET", "files/v1/assets/" + CONF_ASSET + "/files/" + id + "/").json();
  }
  std::string key_of(const json& record) { return "files/" + record.at("id").get<std::string>(); }

  std::unique_ptr<rs::RemoteStorage> storage() {
    rs::StorageContext c;
    c.app_id = fake_->app_id;
    c.tarnel_url = fake_->url;
    c.auth_token = fake_->auth_token;
    c.tarnel_api = api_.get();
    return GetParam().make(c, seams_);
  }
  json options(const json& record, const std::string& job_id = "") {
    json o = {{"access_directories", json::array({(dir_ / "access").string()})},
              {"file", record},
              {"max_workers", 3}};
    if (record.contains("upload_url")) o["upload_url"] = record["upload_url"];
    if (!job_id.empty()) o["job_id"] = job_id;
    return o;
  }
  // The stored object through the record's signed URL.
  std::string object(const json& record) {
    utils::HttpRequest r;
    r.url = record.at("url").get<std::string>();
    r.timeout_seconds = 30;
    const utils::HttpResponse out = utils::perform(r);
    EXPECT_EQ(out.status, 200) << out.body;
    return out.body;
  }
  json job() { return api_->make_request("GET", "jobs/v1/jobs/" + CONF_JOB + "/").json(); }

  static inline fs::path suite_dir_;
  static inline tsg::testing::SuiteCloudFake fake_;
  static inline std::map<std::string, std::unique_ptr<Bucket>> buckets_;

  fs::path dir_;
  Bucket* bucket_ = nullptr;
  std::unique_ptr<TarnelAPI> api_;
  tsg::testing::FakeTime time_;
  Wire wire_;
  double slept_ = 0;
  rs::S3Seams seams_;
};

// The sizes around the backend's threshold that a check runs with: one
// request (the largest single upload), and parts (one byte more).
struct SizeCase {
  const char* name;
  long long size;
  bool multipart;
};
std::vector<SizeCase> size_cases(const BackendTraits& t) {
  std::vector<SizeCase> out;
  if (t.can_upload_single) out.push_back({"single", t.single_upload_max, false});
  if (t.can_upload_multipart) out.push_back({"parts", t.single_upload_max + 1, true});
  return out;
}

// ---- the checks -------------------------------------------------------------

// Skips the check unless the backend declares the ability and has a bucket.
#define CONF_NEED(ability, what)                                \
  do {                                                          \
    const std::string why = missing(ability, what);             \
    if (!why.empty()) GTEST_SKIP() << why;                      \
  } while (0)

TEST_P(BackendConformance, IsRegisteredUnderItsMethodAndAnUndeclaredUploadRaisesNotImplemented) {
  rs::StorageContext c;
  c.app_id = fake_->app_id;
  c.tarnel_url = fake_->url;
  c.auth_token = fake_->auth_token;
  auto registered = rs::RemoteStorage::new_storage(GetParam().method, c);
  ASSERT_NE(registered, nullptr);
  const auto built = storage();
  const rs::RemoteStorage& a = *registered;
  const rs::RemoteStorage& b = *built;
  EXPECT_EQ(typeid(a), typeid(b)) << "the suite builds another type than the registry";
  if (GetParam().can_upload_single || GetParam().can_upload_multipart) return;
  const std::string path = make_file("clip.mov", 100);
  EXPECT_THROW(registered->upload_file_by_path("clip.mov", path, options(json{{"id", "F"}, {"upload_url", "x"}})),
               rs::NotImplementedError);
}

TEST_P(BackendConformance, AFileUpToTheThresholdGoesUpInOnePutAndTheBucketHoldsItsBytes) {
  CONF_NEED(GetParam().can_upload_single, "single uploads");
  for (long long size : {0LL, GetParam().single_upload_max}) {
    SCOPED_TRACE(size);
    wire_.sent.clear();
    const json record = file_record();
    const std::string path = make_file("clip-" + std::to_string(size) + ".mov", size);
    auto s = storage();
    s->upload_file_by_path("clip.mov", path, options(record));
    EXPECT_EQ(wire_.count(GetParam().upload_method, false), 1u);
    EXPECT_TRUE(wire_.parts().empty());
    EXPECT_TRUE(object(record) == conf_read(path));
    if (GetParam().reports_chunk_count) {
      EXPECT_EQ(s->get_upload_chunks_num(path), 1);
    }
  }
}

// Past the threshold the file goes up in parts, each once, and the object
// joined from them is the file; with the clean-up of delete_trash nothing
// but the object is left under its key.
TEST_P(BackendConformance, ALargerFileGoesUpInCountedPartsAndIsJoinedWhole) {
  CONF_NEED(GetParam().can_upload_multipart, "multipart uploads");
  const BackendTraits& t = GetParam();
  for (long long size : {t.single_upload_max + 1, t.single_upload_max + 2 * t.chunk_unit + 17}) {
    SCOPED_TRACE(size);
    wire_.sent.clear();
    const json record = file_record();
    const std::string path = make_file("clip-" + std::to_string(size) + ".mov", size);
    auto s = storage();
    s->upload_file_by_path("clip.mov", path, options(record));
    // A backend that reports no chunk count sends parts of the chunk unit.
    const long long chunks =
        t.reports_chunk_count ? s->get_upload_chunks_num(path) : (size + t.chunk_unit - 1) / t.chunk_unit;
    EXPECT_GE(chunks, 2);
    std::set<long long> expected;
    for (long long n = 1; n <= chunks; ++n) expected.insert(n);
    EXPECT_EQ(wire_.parts(), expected);
    if (t.reports_chunk_count) {
      EXPECT_EQ(static_cast<long long>(wire_.count(GetParam().upload_method, true)), chunks);
    }
    EXPECT_EQ(utils::md5_hex(object(record)), utils::calc_hash_md5(path));
    s->delete_trash(*api_);
    EXPECT_EQ(bucket_->keys(key_of(record)), std::vector<std::string>{key_of(record)});
    EXPECT_EQ(bucket_->open_uploads(), 0u);
  }
}

TEST_P(BackendConformance, APathOutsideTheAccessFoldersIsRefusedAndNothingIsSent) {
  CONF_NEED(GetParam().can_upload_single, "uploads");
  struct Case {
    const char* name;
    const char* folder;     // of the file, under the test's folder
    const char* as_given;   // the path as the caller gives it, "" for the file's own
    bool forbidden_folder;  // the folder is a forbidden one of the access folder
  };
  const std::vector<Case> cases = {
      {"outside", "elsewhere", "", false},
      {"in a forbidden folder", "access/private", "", true},
      {"in a folder that only shares the name's start", "access-other", "", false},
      {"out of the folder through ..", "elsewhere", "access/../elsewhere/clip.mov", false},
  };
  for (const SizeCase& size : size_cases(GetParam())) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(size.name) + " " + c.name);
      const json record = file_record();
      json o = options(record);
      std::string path = make_file("clip.mov", size.size, dir_ / c.folder);
      if (*c.as_given) path = (dir_ / c.as_given).string();
      if (c.forbidden_folder) o["forbidden_dirs"] = json::array({(dir_ / c.folder).string()});
      try {
        storage()->upload_file_by_path("clip.mov", path, o);
        ADD_FAILURE() << "no error";
      } catch (const rs::PermissionError& e) {
        EXPECT_EQ(std::string(e.what()), "Upload from location is not allowed " + path);
      }
      EXPECT_TRUE(wire_.all().empty());
      EXPECT_TRUE(bucket_->keys(key_of(record)).empty());
    }
  }
}

TEST_P(BackendConformance, ARecordWithoutAnUploadUrlFailsClearlyAndSendsNothing) {
  CONF_NEED(GetParam().can_upload_single, "single uploads");
  const json record = {{"id", file_record().at("id")}, {"asset_id", CONF_ASSET}};
  const std::string path = make_file("clip.mov", 100);
  try {
    storage()->upload_file_by_path("clip.mov", path, options(record));
    ADD_FAILURE() << "no error";
  } catch (const rs::RemoteStorageUploadFailed& e) {
    EXPECT_NE(std::string(e.what()).find("clip.mov"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(wire_.all().empty());
  EXPECT_TRUE(bucket_->keys(key_of(record)).empty());
}

// The upload fails as a remote-storage error (which the callers catch and
// report), neither crashing nor passing for a success; the job of a parts
// upload is FAILED.
TEST_P(BackendConformance, ABucketThatIsDownFailsTheUpload) {
  CONF_NEED(GetParam().can_upload_single, "uploads");
  seed_cloud("http://127.0.0.1:" + std::to_string(tsg::testing::s3rver_free_port()));
  for (const SizeCase& size : size_cases(GetParam())) {
    SCOPED_TRACE(size.name);
    const json record = file_record();
    const std::string path = make_file("clip.mov", size.size);
    fake_->seed({{"jobs", json::array({{{"id", CONF_JOB}, {"status", "QUEUED"}}})}});
    EXPECT_THROW(storage()->upload_file_by_path("clip.mov", path, options(record, CONF_JOB)),
                 rs::RemoteStorageException);
    if (size.multipart) {
      EXPECT_EQ(job()["status"], "FAILED");
    }
  }
  EXPECT_FALSE(wire_.all().empty());
}

TEST_P(BackendConformance, ADownloadOfAnUploadedObjectGivesTheSameBytes) {
  CONF_NEED(GetParam().can_upload_single, "uploads");
  std::vector<SizeCase> sizes = size_cases(GetParam());
  sizes.push_back({"empty", 0, false});
  for (const SizeCase& size : sizes) {
    SCOPED_TRACE(size.name);
    const json record = file_record();
    const std::string path = make_file("clip.mov", size.size);
    auto s = storage();
    s->upload_file_by_path("clip.mov", path, options(record));
    rs::DownloadOptions d;
    d.file_key = "clip.mov";
    d.download_url = record.at("url");
    const std::string out = (dir_ / "access" / (std::string("copy-") + size.name + ".mov")).string();
    s->download_file(out, d, {}, {(dir_ / "access").string()});
    EXPECT_TRUE(conf_read(out) == conf_read(path));

    const std::string refused = (dir_ / "elsewhere" / "copy.mov").string();
    try {
      s->download_file(refused, d, {}, {(dir_ / "access").string()});
      ADD_FAILURE() << "no error";
    } catch (const rs::PermissionError& e) {
      EXPECT_EQ(std::string(e.what()), "Download to destination is not allowed " + refused);
    }
    EXPECT_FALSE(fs::exists(refused));
  }
}

TEST_P(BackendConformance, AJobIdSendsTheUploadsProgressToTheCloudJob) {
  CONF_NEED(GetParam().can_upload_single, "uploads");
  // `before`: the steps of the files of the same set sent earlier; this file
  // is the set's last, so the job ends at its total.
  for (long long before : {0LL, 3LL}) {
    for (const SizeCase& size : size_cases(GetParam())) {
      SCOPED_TRACE(std::string(size.name) + " after " + std::to_string(before));
      fake_->seed({{"jobs", json::array({{{"id", CONF_JOB}, {"status", "QUEUED"},
                                          {"progress_processed", 0}, {"progress_total", 0}}})}});
      const json record = file_record();
      const std::string path = make_file("clip.mov", size.size);
      auto s = storage();
      const long long chunks = s->get_upload_chunks_num(path);
      json o = options(record, CONF_JOB);
      if (before > 0) {
        o["job_progress_total"] = before + chunks;
        o["job_progress_processed"] = before;
      }
      s->upload_file_by_path("clip.mov", path, o);
      const json j = job();
      EXPECT_EQ(j["status"], "STARTED");
      EXPECT_EQ(j["progress_total"], before + chunks);
      EXPECT_EQ(j["progress_processed"], before + chunks);
    }
  }
}

// A part that the bucket refuses every time ends the upload once its retry
// time is used up: a remote-storage error, the job FAILED, and after
// delete_trash no object and no temporary object or open session under the
// key.
TEST_P(BackendConformance, AnUploadThatFailsHalfWayLeavesNothingBehind) {
  CONF_NEED(GetParam().can_upload_multipart, "multipart uploads");
  if (!GetParam().takes_seams) GTEST_SKIP() << GetParam().method << " takes no transport of the suite";
  const BackendTraits& t = GetParam();
  const json record = file_record();
  const std::string path = make_file("clip.mov", t.single_upload_max + 2 * t.chunk_unit + 17);
  wire_.refused_part = 2;
  auto s = storage();
  EXPECT_THROW(s->upload_file_by_path("clip.mov", path, options(record, CONF_JOB)), rs::RemoteStorageException);
  EXPECT_GT(wire_.count(GetParam().upload_method, true), 1u);
  EXPECT_GT(slept_, 0.0);  // it was retried
  EXPECT_EQ(job()["status"], "FAILED");
  s->delete_trash(*api_);
  EXPECT_EQ(bucket_->keys(key_of(record)), std::vector<std::string>{});
  EXPECT_EQ(bucket_->open_uploads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendConformance, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<BackendTraits>& info) { return info.param.method; });

}  // namespace tsg::backend_conformance
