// Rediscovered files of the file monitor against the cloud fake (and a real
// s3rver for an object storage copy): the copy search by checksum passing
// over a storage that fails, a MISSING copy found by original name and size,
// a file set DELETED in the cloud, the archive mark of an archive storage,
// and a changed file whose cloud PATCH fails.
#include "agents/file_monitor/file_monitor.h"
#include "agents/file_monitor/transfers.h"

#include "agents/file_monitor/monitor_fixture.h"
#include "agents/helpers_fixture.h"
#include "s3rver_fixture.h"

#include <fstream>

namespace tsg::testing {
namespace {

using nlohmann::json;

// The seeds, the agent's rows and the expectations share these ids, so a lookup by id ties a cloud
// record to the local row under test. One asset, version and format carry a local file set and one
// set on each of two S3 storages.
const std::string RED_ASSET = "3c7b4d3f-0000-4000-8000-000000000001";
const std::string RED_VERSION = "3c7b4d3f-0000-4000-8000-000000000002";
const std::string RED_FORMAT = "3c7b4d3f-0000-4000-8000-000000000003";
const std::string RED_FILE_SET = "3c7b4d3f-0000-4000-8000-000000000004";
const std::string RED_LOCAL_FILE = "3c7b4d3f-0000-4000-8000-000000000005";
const std::string RED_S3_A = "3c7b4d3f-0000-4000-8000-0000000000a1";
const std::string RED_S3_A_SET = "3c7b4d3f-0000-4000-8000-0000000000a2";
const std::string RED_S3_B = "3c7b4d3f-0000-4000-8000-0000000000b1";
const std::string RED_S3_B_SET = "3c7b4d3f-0000-4000-8000-0000000000b2";
const std::string RED_COPY_A = "3c7b4d3f-0000-4000-8000-0000000000a5";
const std::string RED_COPY_B = "3c7b4d3f-0000-4000-8000-0000000000b5";
// Handed to the agent as its UTC clock in make_monitor, so its time stands still through a test.
const DateTime RED_T0 = *parse_datetime("2026-05-01 10:00:00");

// The s3rver process is shared by the whole suite, while the agent, the seams and the seeded cloud
// are renewed for each test. A test arranges cloud records and a local row, runs one agent call,
// then compares the row reread from the database with the fake's state, requests and log lines.
class RediscoveredFilesTest : public AgentCloudTest {
 protected:
  static void SetUpTestSuite() {
    AgentCloudTest::SetUpTestSuite();
    // Without an executable s3rver both static pointers stay null, and the test that needs the
    // server skips itself.
    if (::access("/usr/bin/s3rver", X_OK) == 0) {
      s3_dir_ = new std::filesystem::path(fresh_dir("tsg_red", "s3rver"));
      s3_ = new S3rverProcess(*s3_dir_ / "data");
    }
  }
  static void TearDownTestSuite() {
    // The server goes before its folder is removed, since its data lives in there. Deleting a null
    // pointer does nothing, but the folder path is dereferenced and so needs its own check.
    delete s3_;
    s3_ = nullptr;
    if (s3_dir_) std::filesystem::remove_all(*s3_dir_);
    delete s3_dir_;
    s3_dir_ = nullptr;
    AgentCloudTest::TearDownTestSuite();
  }

  void SetUp() override {
    AgentCloudTest::SetUp();
    // The seams outlive a single agent, so each test starts from default ones and make_monitor
    // installs what it needs.
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    // returning_row writes its file here, and an ofstream does not create missing folders.
    std::filesystem::create_directories(dir / "mnt" / "media");
    // The local copy is MISSING in the cloud, with the facts it had then.
    fake_->seed({
        {"storages",
         json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"}, {"purpose", "FILES"},
                       {"settings", json::object()}},
                      {{"id", RED_S3_A}, {"name", "bucket-a"}, {"method", "S3"}, {"purpose", "FILES"},
                       {"settings", json::object()}},
                      {{"id", RED_S3_B}, {"name", "bucket-b"}, {"method", "S3"}, {"purpose", "FILES"},
                       {"settings", json::object()}}})},
        {"assets", json::array({{{"id", RED_ASSET}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", RED_VERSION}}})},
        {"versions", json::array({{{"id", RED_VERSION}, {"asset_id", RED_ASSET}, {"version_number", 1}, {"status", "ACTIVE"}}})},
        {"formats", json::array({{{"id", RED_FORMAT}, {"asset_id", RED_ASSET}, {"version_id", RED_VERSION},
                                  {"name", "ORIGINAL"}, {"status", "ACTIVE"},
                                  {"components", json::array({{{"id", "comp-1"}}})}}})},
        {"file_sets", json::array({{{"id", RED_FILE_SET}, {"asset_id", RED_ASSET}, {"format_id", RED_FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"name", "clip"},
                                    {"is_archive", false}},
                                   {{"id", RED_S3_A_SET}, {"asset_id", RED_ASSET}, {"format_id", RED_FORMAT},
                                    {"storage_id", RED_S3_A}, {"status", "ACTIVE"}, {"is_archive", false}},
                                   {{"id", RED_S3_B_SET}, {"asset_id", RED_ASSET}, {"format_id", RED_FORMAT},
                                    {"storage_id", RED_S3_B}, {"status", "ACTIVE"}, {"is_archive", false}}})},
        {"files", json::array({{{"id", RED_LOCAL_FILE}, {"asset_id", RED_ASSET}, {"version_id", RED_VERSION},
                                {"format_id", RED_FORMAT}, {"file_set_id", RED_FILE_SET},
                                {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "media"},
                                {"name", "clip.mov"}, {"original_name", "clip.mov"}, {"type", "FILE"},
                                {"status", "MISSING"}, {"size", 5}, {"checksum", "c0ffee"}}})},
    });
  }
  void TearDown() override {
    // The agent is destroyed while its seams and the base fixture are still in place. Two tests
    // also call TearDown and SetUp inside a loop, so this pair has to stay repeatable.
    agent_.reset();
    agent::file_monitor_seams() = agent::FileMonitorSeams{};
    AgentCloudTest::TearDown();
  }

  // The fixture owns the agent; the returned reference is good until TearDown or the next call of
  // make_monitor.
  agent::FileMonitorAgent& make_monitor(json extra = json::object(), const std::string& purpose = "FILES") {
    // SetUp has put the seams back to their defaults, so the hooks are installed anew for each
    // agent, before it is built.
    agent::install_agent_helper_hooks();
    agent::install_file_monitor_transfer_seams();
    agent::install_file_monitor_rediscovered_seams();
    json s = {{"upload_files", false},            {"mount_point", mnt()},
              {"local_keyframe_creation", false}, {"local_proxy_creation", false},
              {"growing_files_threshold", 5},     {"scan_directories", json::array({"media"})}};
    // Keys in `extra` win over the defaults: {"upload_files", true} replaces the false above, and
    // the other settings stay. A null `extra`, as from `{}`, adds nothing.
    for (auto& [k, v] : extra.items()) s[k] = v;
    auto monitor = file_monitor_on_fake(dir, fake_->url, s, RED_T0, purpose);
    // Taken before the move: moving the unique_ptr changes the owner, not the agent's address.
    auto& m = *monitor;
    agent_ = std::move(monitor);
    return m;
  }

  // A row as the growing walk hands it to the closing: possibly
  // rediscovered, not yet linked to the cloud, its bytes on disk.
  FileModel returning_row(const std::string& bytes = "bytes", std::optional<std::string> checksum = "c0ffee") {
    // With the defaults the row agrees with the seeded cloud file, 5 bytes and "c0ffee". Passing
    // "new bytes" and "beef" gives 9 bytes and another checksum, which makes it a changed file.
    // The checksum is stored as given, not computed from the bytes.
    FileModel f;
    f.directory_path = "media";
    f.filename = "clip.mov";
    f.file_type = "FILE";
    f.growing = true;
    f.possibly_rediscovered = true;
    f.size = static_cast<int64_t>(bytes.size());
    f.checksum = checksum;
    db_files.atomic_save(f);
    // The temporary stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the agent looks.
    std::ofstream(dir / "mnt" / "media" / "clip.mov") << bytes;
    return f;
  }
  // A moved row the ingest already linked to its cloud file.
  FileModel moved_row() {
    // Starts from the unlinked row and saves it a second time with the cloud ids, so the agent has
    // no need to look them up.
    FileModel f = returning_row();
    f.possibly_rediscovered = false;
    f.rediscovered_status = "rediscovered_moved_file_status";
    f.asset_id = Uuid(RED_ASSET);
    f.version_id = Uuid(RED_VERSION);
    f.format_id = Uuid(RED_FORMAT);
    f.local_file_id = Uuid(RED_LOCAL_FILE);
    f.local_file_set_id = Uuid(RED_FILE_SET);
    db_files.atomic_save(f);
    return f;
  }
  // The agent saves its changes to the database, not to the test's copy, so results are read from
  // here. The row must exist, as the optional is dereferenced unchecked.
  FileModel reread(const FileModel& f) { return *db_files.get_by_id<FileModel>(f.id); }

  json record(const std::string& table, const std::string& id) {
    // Kept in a local because the loop walks a reference into it. The table must be present:
    // operator[] on a const json does not add a missing key.
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    // Becomes a JSON null, so comparing a field by operator[] fails the expectation, while value()
    // on it throws.
    return nullptr;
  }
  std::vector<json> history() {
    std::vector<json> out;
    const json state = fake_->state();
    // The table may be absent while no history has been written; that counts as an empty list.
    if (state.contains("asset_history"))
      for (const auto& r : state["asset_history"]) out.push_back(r);
    return out;
  }
  size_t transfer_jobs() {
    size_t n = 0;
    // Other methods on the same route are passed over, so a mere read of jobs does not count as a
    // transfer.
    for (const auto& r : fake_->requests("jobs/v1/jobs/$"))
      if (r.value("method", "") == "POST") ++n;
    return n;
  }
  // A closed copy on an S3 storage; its object behind the fake's own URL.
  void seed_copy(const std::string& id, const std::string& storage, const std::string& file_set, const json& extra) {
    // Both copies' ids begin with the same eight characters, so each is named "3c7b4d3f_clip.mov".
    // It differs from the local "clip.mov", which leaves original_name as the name that matches.
    json r = {{"id", id},
              {"asset_id", RED_ASSET},
              {"version_id", RED_VERSION},
              {"format_id", RED_FORMAT},
              {"file_set_id", file_set},
              {"storage_id", storage},
              {"directory_path", "media"},
              {"name", id.substr(0, 8) + "_clip.mov"},
              {"original_name", "clip.mov"},
              {"type", "FILE"},
              {"status", "CLOSED"},
              {"size", 5}};
    // `extra` overrides the defaults, such as MISSING in place of CLOSED. A checksum is absent
    // unless a test passes one.
    r.update(extra);
    fake_->seed({{"files", json::array({r})}});
  }
  // A failed ASSERT here returns from this helper alone; the calling test is marked failed but
  // runs on.
  void put_fake_object(const std::string& id, size_t size) {
    utils::HttpRequest request;
    request.method = "PUT";
    request.url = fake_->url + "/objects/files/" + id;
    request.body = std::string(size, 'x');
    ASSERT_LT(utils::perform(request).status, 300);
  }

  static inline S3rverProcess* s3_ = nullptr;
  static inline std::filesystem::path* s3_dir_ = nullptr;
};

TEST_F(RediscoveredFilesTest, ChecksumSearchPassesOverAStorageWhoseCheckFails) {
  auto& m = make_monitor();
  FileModel f = moved_row();
  // Both buckets hold a closed copy of the same content; bucket A's object
  // cannot be read (400), bucket B's is there.
  seed_copy(RED_COPY_A, RED_S3_A, RED_S3_A_SET, {{"checksum", "c0ffee"}});
  seed_copy(RED_COPY_B, RED_S3_B, RED_S3_B_SET, {{"checksum", "c0ffee"}});
  // Both objects exist with the recorded size of 5, so the fault set below is what tells bucket A
  // from bucket B.
  put_fake_object(RED_COPY_A, 5);
  put_fake_object(RED_COPY_B, 5);
  // The count of -1 keeps the fault in force, which the second search at the end relies on as
  // well.
  fake_->add_fault({{"method", "GET"}, {"path", "objects/files/" + RED_COPY_A}, {"status", 400}, {"times", -1}});
  const json file_sets = m.API->get_file_sets_sources_for_format(RED_ASSET, RED_FORMAT, 100);
  // The local set and the two S3 sets. The seeded sets hold just a storage_id, so storage_method
  // has to be supplied in the answer.
  ASSERT_EQ(file_sets.size(), 3u);
  for (const auto& fs : file_sets) EXPECT_TRUE(fs.contains("storage_method")) << fs.dump();

  json found = agent::re_discover_remote_file_by_checksum(m, f, file_sets, false);
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["id"], RED_COPY_B);
  // Shows that bucket A was really tried and failed before the copy in B was accepted, rather than
  // being left out.
  EXPECT_TRUE(sink->contains("media/clip.mov:Skip upload check failed: "));
  EXPECT_TRUE(sink->contains("Skip upload. Remote file<" + RED_COPY_B + "> found on " + RED_S3_B));

  // Only the failing storage asked: nothing found, nothing raised.
  EXPECT_TRUE(agent::re_discover_remote_file_by_checksum(m, f, file_sets, false, RED_S3_A, "S3").is_null());
}

TEST_F(RediscoveredFilesTest, MissingCopyFoundByNameAndSizeInTheBucketIsClosedAndNotUploadedAgain) {
  if (!s3_) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
  // Points the fake at the real server's bucket, so objects are put straight to s3rver under
  // tsg/files/ instead of through the fake.
  fake_->seed({{"s3_peers", json::array({{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"},
                                          {"directory", s3_->directory.string()}}})}});
  // Bucket A's record has no object; bucket B's MISSING record has its bytes.
  seed_copy(RED_COPY_A, RED_S3_A, RED_S3_A_SET, json::object());
  seed_copy(RED_COPY_B, RED_S3_B, RED_S3_B_SET, {{"status", "MISSING"}});
  // The server is shared by the suite, so A's object is deleted explicitly; S3 answers 204 even
  // when the key does not exist. B's body "bytes" has the 5 bytes its record states.
  for (const auto& [id, put] : {std::pair{RED_COPY_A, false}, std::pair{RED_COPY_B, true}}) {
    utils::HttpRequest request;
    request.method = put ? "PUT" : "DELETE";
    request.url = s3_->endpoint + "/tsg/files/" + id;
    if (put) request.body = "bytes";
    ASSERT_LT(utils::perform(request).status, 300);
  }
  // Uploads must be on here, otherwise the expected count of zero transfer jobs would prove
  // nothing.
  auto& m = make_monitor({{"upload_files", true}});
  FileModel f = moved_row();
  f.checksum.reset();  // no checksum: the search goes by original name and size
  db_files.atomic_save(f);

  ASSERT_TRUE(m.processed_rediscovered_file(f));

  EXPECT_EQ(record("files", RED_COPY_B)["status"], "CLOSED");
  // The failed lookup leaves A's record as it was; the search changes the status of the copy it
  // finds, not of the one it passes over.
  EXPECT_EQ(record("files", RED_COPY_A)["status"], "CLOSED");
  EXPECT_TRUE(sink->contains("media/clip.mov:Remote file object not found: " + RED_COPY_A));
  EXPECT_TRUE(sink->contains("media/clip.mov:Cloud file discovered: "));
  // The query signature of a presigned URL grants access to the object, so it must not reach the
  // log.
  EXPECT_FALSE(sink->contains("X-Amz-Signature"));
  EXPECT_EQ(transfer_jobs(), 0u);
  EXPECT_EQ(record("files", RED_LOCAL_FILE)["status"], "CLOSED");
}

TEST_F(RediscoveredFilesTest, FileOfADeletedFileSetStaysGrowing) {
  auto& m = make_monitor();
  FileModel f = moved_row();
  // Seeding under an existing id replaces the file set's ACTIVE status, after the row has already
  // been linked to it.
  fake_->seed({{"file_sets", json::array({{{"id", RED_FILE_SET}, {"asset_id", RED_ASSET}, {"format_id", RED_FORMAT},
                                           {"storage_id", HELPER_STORAGE_ID}, {"status", "DELETED"}}})}});

  m.handle_closed_file(reread(f));

  // The agent turns the file away without closing the row, and the cloud record keeps its MISSING
  // status.
  EXPECT_TRUE(reread(f).growing);
  EXPECT_EQ(record("files", RED_LOCAL_FILE)["status"], "MISSING");
  EXPECT_TRUE(sink->contains("media/clip.mov:Rediscovered file belongs to a DELETED file set or format"));
  EXPECT_FALSE(sink->contains("Finished processing of rediscovered file"));
}

TEST_F(RediscoveredFilesTest, ArchiveStorageMarksOnlyAnActiveOriginalArchived) {
  struct Case {
    const char* name;
    const char* format_name;
    const char* format_status;
    bool marked;
  };
  const Case cases[] = {
      {"active original", "ORIGINAL", "ACTIVE", true},
      {"another format", "PROXY", "ACTIVE", false},
      {"an original not active", "ORIGINAL", "DRAFT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh cloud and database. The calls stay balanced: the framework's SetUp is
    // undone first, and its final TearDown undoes the last SetUp made here.
    TearDown();
    SetUp();
    fake_->seed({{"formats", json::array({{{"id", RED_FORMAT}, {"asset_id", RED_ASSET}, {"version_id", RED_VERSION},
                                           {"name", c.format_name}, {"status", c.format_status}}})}});
    auto& m = make_monitor({}, "ARCHIVE");
    // The ARCHIVE purpose is what turns this on; without it the unmarked cases would pass for the
    // wrong reason.
    ASSERT_TRUE(m.archive_scanned_files);
    FileModel f = moved_row();

    m.handle_closed_file(reread(f));

    // The file is closed in all three cases; the format's name and status decide just the archive
    // mark, which format and version carry together.
    EXPECT_FALSE(reread(f).growing);
    EXPECT_EQ(record("files", RED_LOCAL_FILE)["status"], "CLOSED");
    const std::string want = c.marked ? "ARCHIVED" : "";
    EXPECT_EQ(record("formats", RED_FORMAT).value("archive_status", ""), want);
    EXPECT_EQ(record("versions", RED_VERSION).value("archive_status", ""), want);
  }
}

TEST_F(RediscoveredFilesTest, UnchangedReturningFileIsMarkedRediscoveredThenClosedWithTheCloudIds) {
  auto& m = make_monitor();
  FileModel f = returning_row();

  // The row holds no cloud ids yet, so the agent must find the MISSING record itself and copy its
  // ids into the row.
  m.handle_closed_file(reread(f));

  const FileModel after = reread(f);
  EXPECT_FALSE(after.growing);
  EXPECT_EQ(after.asset_id, Uuid(RED_ASSET));
  EXPECT_EQ(after.local_file_id, Uuid(RED_LOCAL_FILE));
  EXPECT_EQ(after.local_file_set_id, Uuid(RED_FILE_SET));
  EXPECT_EQ(after.format_id, Uuid(RED_FORMAT));
  // The column holds the ids as JSON text, hence the comparison with a string.
  EXPECT_EQ(after.component_ids, "[\"comp-1\"]");
  EXPECT_EQ(after.file_set_name, "clip");
  std::vector<std::string> statuses;
  for (const auto& r : fake_->requests("files/v1/"))
    if (r.value("method", "") == "PATCH" && r["body"].contains("status")) statuses.push_back(r["body"]["status"]);
  // The order counts: the record is first marked REDISCOVERED and then CLOSED. PATCHes without a
  // status are filtered out above.
  EXPECT_EQ(statuses, (std::vector<std::string>{"REDISCOVERED", "CLOSED"}));
  // Unchanged content leaves no history entry, unlike the changed file in the next test.
  EXPECT_TRUE(history().empty());
  EXPECT_TRUE(sink->contains("Marked file as rediscovered \"media/clip.mov\""));
}

TEST_F(RediscoveredFilesTest, FailedPatchOfAChangedFileLeavesItGrowingUntilAPassSucceeds) {
  // A client error and a server error must end alike: the exception reaches the caller and nothing
  // is half done.
  for (int status : {400, 500}) {
    SCOPED_TRACE(status);
    TearDown();
    SetUp();
    auto& m = make_monitor();
    FileModel f = returning_row("new bytes", "beef");
    const std::string route = "files/v1/assets/" + RED_ASSET + "/files/" + RED_LOCAL_FILE + "/$";
    fake_->add_fault({{"method", "PATCH"}, {"path", route}, {"status", status}, {"times", -1}});

    EXPECT_THROW(m.handle_closed_file(reread(f)), APIException);

    // Still growing, so the row remains open for the later pass, which works from this saved
    // state.
    EXPECT_TRUE(reread(f).growing);
    EXPECT_TRUE(sink->contains("'media/clip.mov' failed to update file size."));
    json cloud = record("files", RED_LOCAL_FILE);
    EXPECT_EQ(cloud["status"], "MISSING");
    // The old size of 5, not 9: the refused PATCH left no part of the new facts in the cloud.
    EXPECT_EQ(cloud["size"], 5);
    EXPECT_TRUE(history().empty());

    // The next pass gets through: closed with the new facts, one history entry.
    fake_->clear_faults();
    // Rereads the row so that the second pass starts from what the failed one left in the
    // database.
    m.handle_closed_file(reread(f));
    EXPECT_FALSE(reread(f).growing);
    cloud = record("files", RED_LOCAL_FILE);
    EXPECT_EQ(cloud["status"], "CLOSED");
    EXPECT_EQ(cloud["size"], 9);
    EXPECT_EQ(cloud["checksum"], "beef");
    const auto entries = history();
    // One entry after two passes, so the failed attempt added none. It is an ASSERT because
    // entries[0] is read next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["operation_type"], "MODIFY_FILESET");
    EXPECT_EQ(reread(f).local_file_id, Uuid(RED_LOCAL_FILE));
  }
}

}  // namespace
}  // namespace tsg::testing
