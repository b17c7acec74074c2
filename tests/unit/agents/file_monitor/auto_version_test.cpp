// Auto-versioning against the cloud fake: the candidate table, the throttle,
// a single-file set with a cloud copy, a multi-file set, the roads of a file on
// an old version, a migration that never ends, and a 500 at each creating step
// followed by the retried closing.
#include "agents/file_monitor/auto_version.h"
#include "agents/file_monitor/file_monitor.h"

#include "agents/file_monitor/monitor_fixture.h"
#include "agents/helpers_fixture.h"
#include "cloud/objects/common.h"
#include "core/constants.h"
#include "db/progress_recorder.h"

#include <fstream>
#include <regex>

namespace tsg::testing {
namespace {

using nlohmann::json;

// Fixed ids let a test name a seeded record directly and tell it apart from records the fake
// creates later, whose ids the tests read back from the answers.
const std::string AV_ASSET = "4d8c5e40-0000-4000-8000-000000000001";
const std::string AV_V1 = "4d8c5e40-0000-4000-8000-000000000002";
const std::string AV_ORIG = "4d8c5e40-0000-4000-8000-000000000003";
const std::string AV_PPRO = "4d8c5e40-0000-4000-8000-000000000004";
const std::string AV_LFS = "4d8c5e40-0000-4000-8000-000000000005";
const std::string AV_LF = "4d8c5e40-0000-4000-8000-000000000006";
const std::string AV_S3 = "4d8c5e40-0000-4000-8000-000000000007";
const std::string AV_RFS = "4d8c5e40-0000-4000-8000-000000000008";
const std::string AV_RF = "4d8c5e40-0000-4000-8000-000000000009";
// This id and the ones below it are not in the SetUp seed. Only the multi-file and old-version
// tests add them, so elsewhere the asset has one version and two file sets.
const std::string AV_LF2 = "4d8c5e40-0000-4000-8000-00000000000a";
const std::string AV_V2 = "4d8c5e40-0000-4000-8000-00000000000b";
const std::string AV_ORIG2 = "4d8c5e40-0000-4000-8000-00000000000c";
const std::string AV_OTHER = "4d8c5e40-0000-4000-8000-00000000000d";
const std::string AV_COPY = "4d8c5e40-0000-4000-8000-00000000000e";
// The fixed present handed to the monitor. The throttle test counts its ages back from this
// instant, so its results do not depend on when the suite runs.
const DateTime AV_T0 = *parse_datetime("2026-05-01 10:00:00");

// Fixture for a cloud with one asset whose ORIGINAL exists locally and on S3. A test usually
// builds the monitor, writes a changed local file with changed_row, calls mark_file_as_new_version
// and then compares the fake's tables with the saved row.
class AutoVersionTest : public AgentCloudTest {
 protected:
  // The base SetUp has to run first, because the folder and the seeding below need its dir and
  // fake_.
  void SetUp() override {
    AgentCloudTest::SetUp();
    // The seams are process-wide, so replacements left by another test would otherwise act here
    // too.
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    std::filesystem::create_directories(dir / "mnt" / "media");
    // One asset, one version: the ORIGINAL on the local storage and its
    // uploaded copy on S3 (old content, 3 bytes), and an edit proxy format.
    fake_->seed({
        {"storages",
         json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"}, {"purpose", "FILES"},
                       {"settings", json::object()}},
                      {{"id", AV_S3}, {"name", "bucket"}, {"method", "S3"}, {"purpose", "FILES"},
                       {"settings", json::object()}}})},
        {"assets", json::array({{{"id", AV_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", AV_V1}}})},
        {"versions", json::array({{{"id", AV_V1}, {"asset_id", AV_ASSET}, {"version_number", 1}, {"status", "ACTIVE"}}})},
        {"formats", json::array({format(AV_ORIG, "ORIGINAL", AV_V1), format(AV_PPRO, "PPRO_PROXY", AV_V1)})},
        {"file_sets", json::array({file_set(AV_LFS, AV_ORIG, HELPER_STORAGE_ID, AV_V1),
                                   file_set(AV_RFS, AV_ORIG, AV_S3, AV_V1)})},
        {"files", json::array({file(AV_LF, AV_LFS, HELPER_STORAGE_ID, "clip.mov"),
                               file(AV_RF, AV_RFS, AV_S3, "clip.mov")})},
    });
    // The stored object gets 3 bytes to agree with the size that file() writes into the cloud
    // record.
    put_fake_object(AV_RF, 3);
  }
  // The monitor is destroyed before the base fixture takes down the cloud and databases it was
  // built on.
  void TearDown() override {
    agent_.reset();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    AgentCloudTest::TearDown();
  }

  // The component id is derived from the format id, so the two seeded formats do not share a
  // component.
  static json format(const std::string& id, const std::string& name, const std::string& version) {
    return {{"id", id},           {"asset_id", AV_ASSET}, {"version_id", version},
            {"name", name},       {"status", "ACTIVE"},   {"components", json::array({{{"id", id + "-c"}}})}};
  }
  static json file_set(const std::string& id, const std::string& format_id, const std::string& storage,
                       const std::string& version) {
    return {{"id", id},           {"asset_id", AV_ASSET},  {"format_id", format_id}, {"storage_id", storage},
            {"status", "ACTIVE"}, {"name", "clip.mov"},    {"base_dir", "media"},    {"version_id", version},
            {"is_archive", false}};
  }
  // Describes the old content: 3 bytes with checksum old-md5. The default row from changed_row has
  // 6 bytes and new-md5, so it differs in both facts. The default format and version place the
  // file on the ORIGINAL of version 1.
  static json file(const std::string& id, const std::string& set, const std::string& storage,
                   const std::string& name, const std::string& format_id = AV_ORIG,
                   const std::string& version = AV_V1) {
    return {{"id", id},
            {"asset_id", AV_ASSET},
            {"version_id", version},
            {"format_id", format_id},
            {"file_set_id", set},
            {"storage_id", storage},
            {"directory_path", "media"},
            {"name", name},
            {"original_name", name},
            {"type", "FILE"},
            {"status", "CLOSED"},
            {"size", 3},
            {"checksum", "old-md5"}};
  }
  // A failed ASSERT in this helper marks the test as failed but returns only from the helper, so
  // the calling test goes on.
  void put_fake_object(const std::string& id, size_t size) {
    utils::HttpRequest request;
    request.method = "PUT";
    request.url = fake_->url + "/objects/files/" + id;
    request.body = std::string(size, 'x');
    ASSERT_LT(utils::perform(request).status, 300);
  }

  // Values in extra replace the defaults key by key. The returned reference belongs to agent_ and
  // is valid only until TearDown or the next make_monitor call.
  agent::FileMonitorAgent& make_monitor(json extra = json::object()) {
    agent::install_agent_helper_hooks();
    json s = {{"upload_files", true},
              {"mount_point", mnt()},
              {"local_keyframe_creation", false},
              {"local_proxy_creation", false},
              {"growing_files_threshold", 5},
              {"enable_auto_versioning", true},
              {"remote_storage_id", AV_S3},
              {"scan_directories", json::array({"media"})}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    auto monitor = file_monitor_on_fake(dir, fake_->url, s, AV_T0);
    // Waiting for a migration only counts here, so a test that runs into the timeout costs no real
    // time. The requested duration is ignored.
    monitor->auto_version_sleep = [this](double) { ++sleeps; };
    // The reference is taken before the pointer is moved. Moving a unique_ptr changes the owner
    // and leaves the monitor at the same address.
    auto& m = *monitor;
    agent_ = std::move(monitor);
    return m;
  }

  // The changed file (6 bytes, new checksum) as the closing reads it.
  FileModel changed_row(const std::string& bytes = "bytes!", std::optional<std::string> checksum = "new-md5") {
    FileModel f;
    f.directory_path = "media";
    f.filename = "clip.mov";
    f.file_type = "FILE";
    f.growing = true;
    f.possibly_rediscovered = true;
    // The size follows the bytes written below, so row and disk agree: "bytes!" gives 6. The
    // checksum is a plain label and is not computed from the content.
    f.size = static_cast<int64_t>(bytes.size());
    f.checksum = checksum;
    f.asset_id = Uuid(AV_ASSET);
    f.version_id = Uuid(AV_V1);
    f.format_id = Uuid(AV_ORIG);
    f.local_file_id = Uuid(AV_LF);
    f.local_file_set_id = Uuid(AV_LFS);
    f.remote_file_id = Uuid(AV_RF);
    f.remote_file_set_id = Uuid(AV_RFS);
    // Saving gives the row the id that reread uses later. A change a test makes to the returned
    // object afterwards stays in memory unless it saves again.
    db_files.atomic_save(f);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the monitor looks at it.
    std::ofstream(dir / "mnt" / "media" / "clip.mov") << bytes;
    return f;
  }
  // The next case of a table starts on a fresh cloud, folder and databases.
  void next_case(bool first) {
    // The framework has already run SetUp for the first case, and its own TearDown ends the last
    // one. Only the cases between need the manual pair. References to the previous monitor are
    // invalid afterwards, and the sleeps counter is not reset.
    if (first) return;
    TearDown();
    SetUp();
  }
  // Reads what was persisted, which can differ from the caller's object. The row must exist, since
  // the result is dereferenced without a check.
  FileModel reread(const FileModel& f) { return *db_files.get_by_id<FileModel>(f.id); }

  // Returned by value, because a reference into the temporary state would dangle once this call
  // ends.
  json table(const std::string& name) { return fake_->state()[name]; }
  // Answers a json null when no record has the id. Tests use that to prove a deletion, and
  // indexing the null result yields another null, so a missing record fails its comparison instead
  // of crashing.
  json record(const std::string& name, const std::string& id) {
    for (const auto& r : table(name))
      if (r.value("id", "") == id) return r;
    return nullptr;
  }
  // A record matches when it has all given fields with equal values. A field that is absent counts
  // as a mismatch, even against null.
  std::vector<json> where(const std::string& name, const json& fields) {
    std::vector<json> out;
    for (const auto& r : table(name)) {
      bool all = true;
      // The contains test has to come first, because indexing a const json object with a missing
      // key is undefined.
      for (auto& [k, v] : fields.items()) all = all && r.contains(k) && r[k] == v;
      if (all) out.push_back(r);
    }
    return out;
  }
  size_t posts(const std::string& path_regex) {
    size_t n = 0;
    for (const auto& r : fake_->requests(path_regex))
      if (r.value("method", "") == "POST") ++n;
    return n;
  }
  // Creating calls of the chain (formats, file sets, files, versions, bulk).
  size_t creating_calls() {
    // The versions pattern is open at its end, so it also counts posts below versions/, such as
    // versions/from/versions/. A call matching two patterns would count twice, which does no harm
    // because callers only compare the sum with zero.
    return posts("files/v1/assets/[^/]+/formats/$") + posts("file_sets/$") + posts("assets/[^/]+/files/$") +
           posts("versions/") + posts("/bulk/$");
  }

  int sleeps = 0;
};

// The rows pin a strict comparison: at a throttle of 600 an age of 599 is refused and 601
// accepted, and at a throttle of 0 an age of 0 is still refused while 1 passes. The 25 hour row
// covers an age longer than a day.
TEST_F(AutoVersionTest, ThrottleCountsTheWholeElapsedTime) {
  struct Row {
    long long throttle;
    long long seconds_ago;
    bool goes;
  } rows[] = {{600, 599, false}, {600, 601, true}, {600, 25 * 3600, true}, {0, 1, true}, {0, 0, false}};
  for (const auto& r : rows) {
    FileModel f;
    f.modification_date = AV_T0 - std::chrono::seconds(r.seconds_ago);
    EXPECT_EQ(agent::modified_file_version_threshold_check(f, r.throttle, AV_T0), r.goes)
        << r.throttle << " " << r.seconds_ago;
  }
}

// Each case starts from the changed file and alters one circumstance on the row, the disk or the
// cloud. The log text is checked as well, because several refusals give the same empty result for
// different reasons.
TEST_F(AutoVersionTest, CandidateTable) {
  struct Row {
    const char* name;
    // Runs after changed_row has saved and works on the in-memory row, which is the one passed to
    // the calls under test.
    std::function<void(FileModel&)> change;
    bool candidate;
    const char* log;
  } rows[] = {
      {"changed size and checksum", [](FileModel&) {}, true, "Return candidate for new version"},
      {"same size, other checksum", [&](FileModel& f) {
         // "abc" has 3 bytes, the same as the cloud record, so the checksum is the only difference
         // left and must be enough to make a candidate.
         std::ofstream(dir / "mnt" / "media" / "clip.mov") << "abc";
         f.size = 3;
       }, true, "Return candidate for new version"},
      {"no change", [&](FileModel& f) {
         // Both facts now equal the cloud record, 3 bytes and old-md5, so there is nothing to
         // version.
         std::ofstream(dir / "mnt" / "media" / "clip.mov") << "abc";
         f.checksum = "old-md5";
       }, false, "No content change found"},
      {"row without checksum", [](FileModel& f) { f.checksum.reset(); }, false, "No content change found"},
      {"cloud file without checksum", [&](FileModel&) {
         // Seeding a known id with a few fields changes just those fields. The record keeps its
         // path, so the lookup still finds it and the missing checksum decides.
         fake_->seed({{"files", json::array({{{"id", AV_LF}, {"checksum", nullptr}}})}});
       }, false, "No content change found"},
      {"not an ORIGINAL", [&](FileModel&) {
         fake_->seed({{"formats", json::array({{{"id", AV_ORIG}, {"name", "PROXY"}}})}});
       }, false, "auto-version ORIGINAL files only [PROXY]"},
      {"no cloud file at the path", [&](FileModel& f) {
         // The renamed file is also written to disk, so the refusal comes from the cloud lookup
         // and not from a missing local file.
         f.filename = "other.mov";
         std::ofstream(dir / "mnt" / "media" / "other.mov") << "bytes!";
       }, false, "No file match found"},
      {"a folder", [](FileModel& f) { f.file_type = "DIRECTORY"; }, false, "Wrong file type"},
  };
  bool first = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    next_case(first);
    first = false;
    auto& m = make_monitor();
    FileModel f = changed_row();
    r.change(f);
    auto found = agent::ingest_file_as_new_version(m, *m.API, f);
    EXPECT_EQ(found.has_value(), r.candidate);
    EXPECT_TRUE(sink->contains(r.log));
    if (!r.candidate) {
      // The direct call above may have sent requests too. Clearing them limits the count to what
      // the full entry point sends for a refused file.
      fake_->clear_requests();
      EXPECT_FALSE(m.mark_file_as_new_version(f).has_value());
      EXPECT_EQ(creating_calls(), 0u);
    }
  }
}

TEST_F(AutoVersionTest, LargeFileSetIsNotVersioned) {
  json files = json::array();
  // Together with the seeded clip.mov the 99 parts make a set of 100 files, which must be refused
  // before anything is created.
  for (int i = 0; i < 99; ++i) files.push_back(file("", AV_LFS, HELPER_STORAGE_ID, "part" + std::to_string(i)));
  fake_->seed({{"files", files}});
  auto& m = make_monitor();
  FileModel f = changed_row();
  fake_->clear_requests();
  EXPECT_FALSE(m.mark_file_as_new_version(f).has_value());
  EXPECT_TRUE(sink->contains("media/clip.mov:Too large file set to version"));
  EXPECT_EQ(creating_calls(), 0u);
}

// Follows the full chain for a set with one file. The local records keep their ids and move to the
// new version, the old cloud copy stays behind, and the caller gets a fresh remote file to upload
// into.
TEST_F(AutoVersionTest, SingleFileSetWithACloudCopyBecomesANewVersionWithAnOpenRemoteFile) {
  auto& m = make_monitor();
  FileModel f = changed_row();

  auto target = m.mark_file_as_new_version(f);

  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->remote_storage.value("id", ""), AV_S3);
  // A new ORIGINAL that moved to the new version with the changed file set.
  auto originals = where("formats", {{"name", "ORIGINAL"}});
  ASSERT_EQ(originals.size(), 2u);
  // The order of the table is not assumed, so the new format is picked as the one that does not
  // have the seeded id.
  const json new_format = originals[0]["id"] == AV_ORIG ? originals[1] : originals[0];
  const std::string v2 = new_format["version_id"];
  EXPECT_NE(v2, AV_V1);
  EXPECT_EQ(record("file_sets", AV_LFS)["format_id"], new_format["id"]);
  EXPECT_EQ(record("files", AV_LF)["version_id"], v2);
  EXPECT_EQ(record("files", AV_LF)["checksum"], "new-md5");
  EXPECT_EQ(record("files", AV_LF)["size"], 6);
  EXPECT_EQ(record("files", AV_LF)["status"], "CLOSED");
  // The old version keeps the old ORIGINAL with its cloud copy, and the edit proxy.
  EXPECT_EQ(record("formats", AV_ORIG)["version_id"], AV_V1);
  EXPECT_EQ(record("formats", AV_PPRO)["version_id"], AV_V1);
  EXPECT_EQ(record("files", AV_RF)["version_id"], AV_V1);
  auto versions = where("versions", {{"source_version_id", AV_V1}});
  ASSERT_EQ(versions.size(), 1u);
  // Both formats of version 1 are excluded from the copy, which agrees with the checks above that
  // they still belong to it. Json arrays compare by position, so the order counts too.
  EXPECT_EQ(versions[0]["exclude_format_ids"], json::array({AV_ORIG, AV_PPRO}));
  // The upload target: a new OPEN remote file named with a random id, the new facts.
  json remote = record("files", target->remote_file_id);
  ASSERT_TRUE(remote.is_object());
  // regex_match covers the whole name: the stem, an underscore, 36 characters of hex digits and
  // dashes, which is the length of a UUID, and then the extension.
  EXPECT_TRUE(std::regex_match(remote.value("name", ""), std::regex("clip_[0-9a-f-]{36}\\.mov"))) << remote.dump();
  // OPEN means the content is still to come, although checksum and size below already describe the
  // changed file.
  EXPECT_EQ(remote["status"], "OPEN");
  EXPECT_EQ(remote["storage_id"], AV_S3);
  EXPECT_EQ(remote["file_set_id"], target->remote_file_set_id);
  EXPECT_EQ(remote["version_id"], v2);
  EXPECT_EQ(remote["checksum"], "new-md5");
  EXPECT_EQ(remote["size"], 6);
  // If the new file has a url, it must differ from that of the old cloud copy, since an upload to
  // the same place would overwrite the content version 1 still refers to.
  EXPECT_FALSE(remote.contains("url") && remote["url"] == record("files", AV_RF).value("url", json()));
  EXPECT_EQ(record("file_sets", target->remote_file_set_id)["format_id"], new_format["id"]);
  // The row points at the new version.
  FileModel row = reread(f);
  EXPECT_EQ(tarnel::id_text(row.version_id), v2);
  EXPECT_EQ(row.version_number, 2);
  EXPECT_EQ(tarnel::id_text(row.format_id), new_format["id"].get<std::string>());
  EXPECT_EQ(tarnel::id_text(row.remote_file_id), target->remote_file_id);
  EXPECT_EQ(tarnel::id_text(row.local_file_id), AV_LF);
  EXPECT_TRUE(sink->contains("media/clip.mov:auto-version:ready"));
}

// A second file in the set changes the outcome: the new version is still made, but no target is
// returned, and one bulk job carries the whole asset instead of an upload of this file.
TEST_F(AutoVersionTest, MultiFileSetAsksForOneBulkTransferOfTheAsset) {
  fake_->seed({{"files", json::array({file(AV_LF2, AV_LFS, HELPER_STORAGE_ID, "clip.wav")})}});
  auto& m = make_monitor();
  FileModel f = changed_row();

  EXPECT_FALSE(m.mark_file_as_new_version(f).has_value());

  // The flag is set on the caller's own object, so the closing that holds this row can see that no
  // separate upload is due.
  EXPECT_TRUE(f.skip_upload);
  EXPECT_TRUE(sink->contains("media/clip.mov:Issue asset transfer for multi files file sets"));
  auto bulk = where("jobs", {{"type", "BULK_TRANSFER"}});
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0]["object_ids"], json::array({AV_ASSET}));
  EXPECT_EQ(bulk[0]["object_type"], "assets");
  EXPECT_EQ(bulk[0]["destination_storage_id"], AV_S3);
  EXPECT_EQ(posts("assets/[^/]+/files/$"), 0u);  // no remote file of its own
  EXPECT_EQ(where("versions", {{"source_version_id", AV_V1}}).size(), 1u);
}

// With -1 the fake does not finish the migration, however often it is read. The timeout is not an
// error: the target is still returned and the row is linked to the new version.
TEST_F(AutoVersionTest, MigrationThatNeverEndsStillAnswersTheVersionAfterSixtyPolls) {
  fake_->seed({{"fake_settings", json::array({{{"id", "limits"}, {"version_migration_reads", -1}}})}});
  auto& m = make_monitor();
  FileModel f = changed_row();

  auto target = m.mark_file_as_new_version(f);

  ASSERT_TRUE(target.has_value());
  auto versions = where("versions", {{"source_version_id", AV_V1}});
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(tarnel::id_text(reread(f).version_id), versions[0]["id"].get<std::string>());
  EXPECT_TRUE(sink->contains("media/clip.mov:auto-version:timeout reached"));
  // One sleep per poll. Comparing with the constant keeps the test valid if the limit is changed.
  EXPECT_EQ(sleeps, agent::AUTO_VERSION_MIGRATION_TIMEOUT);
}

TEST_F(AutoVersionTest, MigrationAfterSomeReadsIsWaitedFor) {
  fake_->seed({{"fake_settings", json::array({{{"id", "limits"}, {"version_migration_reads", 3}}})}});
  auto& m = make_monitor();
  FileModel f = changed_row();
  ASSERT_TRUE(m.mark_file_as_new_version(f).has_value());
  EXPECT_TRUE(sink->contains("media/clip.mov:auto-version:ready"));
  // Only a range is checked, so the test does not depend on which reads of the version the fake
  // counts towards the 3.
  EXPECT_GT(sleeps, 0);
  EXPECT_LT(sleeps, agent::AUTO_VERSION_MIGRATION_TIMEOUT);
}

// A 500 at each creating step ends the try; the retried closing makes
// nothing twice.
TEST_F(AutoVersionTest, FailedStepThenRetryCreatesNothingTwice) {
  // A fault hits calls that match method and path, once the number in after has been let through.
  // The last row passes the first PATCH of the local file and fails from the second on, so it
  // tests a later step than the row with 0.
  struct Row {
    const char* method;
    std::string path;
    int after;
  } rows[] = {
      {"POST", "files/v1/assets/[^/]+/formats/$", 0},
      {"PATCH", "file_sets/" + AV_LFS + "/$", 0},
      {"PATCH", "files/" + AV_LF + "/$", 0},
      {"POST", "file_sets/$", 0},
      {"POST", "assets/" + AV_ASSET + "/files/$", 0},
      {"POST", "versions/from/versions/", 0},
      {"PATCH", "files/" + AV_LF + "/$", 1},
  };
  bool first = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path + " after " + std::to_string(r.after));
    next_case(first);
    first = false;
    auto& m = make_monitor();
    FileModel f = changed_row();
    m.progress_recorder->add_record(f, constants::FILE_MONITOR_START_PROCESSING_STATUS);
    // The fault stays active until it is cleared, so a repeated request inside the failed try
    // cannot slip past it.
    fake_->add_fault({{"method", r.method}, {"path", r.path}, {"status", 500}, {"times", -1}, {"after", r.after}});
    EXPECT_THROW(m.mark_file_as_new_version(f), APIException);
    fake_->clear_faults();
    // The retry starts from the saved row. Whatever the failed try held only in memory is lost,
    // much as after a restart.
    FileModel again = reread(f);
    auto target = m.mark_file_as_new_version(again);
    ASSERT_TRUE(target.has_value());
    // Each 2 is the seeded record plus one new one. A retry that repeated a finished step would
    // leave 3.
    EXPECT_EQ(where("formats", {{"name", "ORIGINAL"}}).size(), 2u);
    EXPECT_EQ(where("versions", {{"asset_id", AV_ASSET}}).size(), 2u);
    EXPECT_EQ(where("file_sets", {{"storage_id", AV_S3}}).size(), 2u);
    EXPECT_EQ(where("files", {{"storage_id", AV_S3}}).size(), 2u);
    EXPECT_EQ(record("files", AV_LF)["checksum"], "new-md5");
    // A third call (the closing repeated after a later error) answers the same.
    auto repeat = m.mark_file_as_new_version(again);
    ASSERT_TRUE(repeat.has_value());
    EXPECT_EQ(repeat->remote_file_id, target->remote_file_id);
  }
}

// The roads of a changed file that lies on an old version of its asset.
TEST_F(AutoVersionTest, OldVersionRoads) {
  // V2 is the latest version, with its own ORIGINAL on another storage.
  const json v2 = {{"id", AV_V2}, {"asset_id", AV_ASSET}, {"version_number", 2}, {"status", "ACTIVE"}};
  {
    // The braces end the trace text with its case, so a later failure is not reported under this
    // name.
    SCOPED_TRACE("a copy of the changed content on the latest version: moved there");
    fake_->seed({{"versions", json::array({v2})},
                 {"formats", json::array({format(AV_ORIG2, "ORIGINAL", AV_V2)})},
                 {"file_sets", json::array({file_set(AV_OTHER, AV_ORIG2, AV_S3, AV_V2)})}});
    // The copy has the checksum and size of the changed file, so the latest version already holds
    // this content and no upload target is expected.
    json copy = file(AV_COPY, AV_OTHER, AV_S3, "clip.mov", AV_ORIG2, AV_V2);
    copy["checksum"] = "new-md5";
    copy["size"] = 6;
    fake_->seed({{"files", json::array({copy})}});
    put_fake_object(AV_COPY, 6);
    auto& m = make_monitor();
    FileModel f = changed_row();
    // Cleared in memory only. The row then names no cloud copy, and the one on the latest version
    // has to be found.
    f.remote_file_id.reset();
    EXPECT_FALSE(m.mark_file_as_new_version(f).has_value());
    EXPECT_EQ(tarnel::id_text(f.version_id), AV_V2);
    EXPECT_EQ(tarnel::id_text(f.format_id), AV_ORIG2);
    // The id is read from the row because the file gets a new record on the latest version, while
    // the old record ends as DELETED.
    json moved = record("files", tarnel::id_text(f.local_file_id));
    EXPECT_EQ(moved["version_id"], AV_V2);
    EXPECT_EQ(moved["checksum"], "new-md5");
    EXPECT_EQ(moved["status"], "CLOSED");
    EXPECT_EQ(record("files", AV_LF)["status"], "DELETED");
    EXPECT_TRUE(record("file_sets", AV_LFS).is_null());  // deleted at once
    const auto deletes = fake_->requests("file_sets/" + AV_LFS + "/");
    ASSERT_FALSE(deletes.empty());
    // The media file on disk now belongs to the moved record, so deleting the old set must not
    // remove it. Searching the whole dump accepts the flag in the query or in the body.
    EXPECT_NE(deletes.back().dump().find("keep_source"), std::string::npos) << deletes.back().dump();
  }
  {
    SCOPED_TRACE("the only file of its format, no copy: its version promoted");
    // The block above used up the SetUp that the framework ran, so this one asks for a fresh state
    // even though it is a separate case.
    next_case(false);
    fake_->seed({{"versions", json::array({v2})},
                 {"formats", json::array({format(AV_ORIG2, "ORIGINAL", AV_V2)})},
                 {"files", json::array({{{"id", AV_RF}, {"status", "DELETED"}}})}});
    auto& m = make_monitor();
    FileModel f = changed_row();
    EXPECT_FALSE(m.mark_file_as_new_version(f).has_value());
    EXPECT_TRUE(sink->contains("media/clip.mov:Version promoted"));
    EXPECT_EQ(record("assets", AV_ASSET)["version_id"], AV_V1);
    EXPECT_EQ(record("files", AV_LF)["checksum"], "new-md5");
    // The row started with the id of the cloud copy seeded as DELETED. The link must be dropped,
    // because that copy does not hold the changed content.
    EXPECT_FALSE(f.remote_file_id.has_value());
    EXPECT_EQ(where("versions", {{"asset_id", AV_ASSET}}).size(), 2u);
  }
  {
    // The local set also holds clip.wav, so promoting the old version would affect more than the
    // changed file. A new version is made from version 1 instead.
    SCOPED_TRACE("other files of its format, no copy: a new version and format");
    next_case(false);
    fake_->seed({{"versions", json::array({v2})},
                 {"formats", json::array({format(AV_ORIG2, "ORIGINAL", AV_V2)})},
                 {"files", json::array({file(AV_LF2, AV_LFS, HELPER_STORAGE_ID, "clip.wav")})}});
    auto& m = make_monitor();
    FileModel f = changed_row();
    EXPECT_FALSE(m.mark_file_as_new_version(f).has_value());
    auto made = where("versions", {{"source_version_id", AV_V1}});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]["exclude_format_ids"], json::array({AV_ORIG, AV_PPRO}));
    const std::string v3 = made[0]["id"];
    EXPECT_EQ(tarnel::id_text(f.version_id), v3);
    json new_format = record("formats", tarnel::id_text(f.format_id));
    EXPECT_EQ(new_format["name"], "ORIGINAL");
    EXPECT_EQ(new_format["version_id"], v3);
    EXPECT_EQ(record("files", tarnel::id_text(f.local_file_id))["checksum"], "new-md5");
    EXPECT_EQ(record("files", AV_LF)["status"], "DELETED");
    // The neighbour did not change itself, yet its old record goes as well.
    EXPECT_EQ(record("files", AV_LF2)["status"], "DELETED");
  }
}

}  // namespace
}  // namespace tsg::testing
