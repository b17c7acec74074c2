// The re-transcode intake of the transcode worker against the cloud fake, on
// a real main.db and files.db.
#include "transcoding/transcoding_fixture.h"

#include "cloud/objects/storage.h"
#include "transcoding/metadata_stage.h"
#include "transcoding/queue_actions.h"

namespace tsg::testing {
namespace {

using nlohmann::json;
namespace c = tsg::constants;

// The record ids ascend by their last digit, so a cursor set to REC_0 sits just before REC_1, and
// REC_2 comes after both.
const std::string REC_0 = "7e7e7e7e-0000-4000-8000-000000000000";
const std::string REC_1 = "7e7e7e7e-0000-4000-8000-000000000001";
const std::string REC_2 = "7e7e7e7e-0000-4000-8000-000000000002";
const std::string REC_3 = "7e7e7e7e-0000-4000-8000-000000000003";
// A local row counts as linked when its asset_id and local_file_id hold these two ids, the same
// ones the tests seed in the fake and put in the records.
const std::string CLOUD_ASSET = "a2a2a2a2-0000-4000-8000-000000000001";
const std::string CLOUD_FILE = "f2f2f2f2-0000-4000-8000-000000000001";

class ReTranscodeTest : public TranscodingTest {
 protected:
  // Confines the agent to the scan folder under the mount point. The folder list is set on the
  // agent first, because the extractor settings copy it from there; both then apply the same
  // limits to a path.
  transcoding::TranscodeAgent& agent() {
    auto& a = make_tagent();
    a.all_scan_directories = {mnt() + "/scan"};
    a.allow_access_outside_scan_directories = false;
    transcoding::MediaInfoExtractorSettings s;
    s.mount_point = mnt();
    s.local_storage_id = HELPER_STORAGE_ID;
    s.scan_directories = a.all_scan_directories;
    a.mediainfo_extractor = std::make_shared<transcoding::MediaInfoExtractor>(nullptr, std::move(s));
    return a;
  }
  // A local file row whose cloud file exists in the fake.
  FileModel linked_file(const std::string& dir, const std::string& name) {
    // The cloud half comes first: an asset and a file that points to it. The local row saved below
    // carries the same two ids, but its version_id is generated separately and does not match the
    // cloud file's.
    fake_->seed({{"assets", json::array({{{"id", CLOUD_ASSET}, {"title", name}}})},
                 {"files", json::array({{{"id", CLOUD_FILE},
                                         {"asset_id", CLOUD_ASSET},
                                         {"storage_id", HELPER_STORAGE_ID},
                                         {"version_id", Uuid::generate_time().str()},
                                         {"name", name},
                                         {"directory_path", dir}}})}});
    FileModel f = add_file(dir, name);
    f.asset_id = Uuid(CLOUD_ASSET);
    f.local_file_id = Uuid(CLOUD_FILE);
    f.version_id = Uuid::generate_time();
    // add_file has already stored the row without these links, so it has to be saved again before
    // the agent can read them from files.db.
    db_files.atomic_save(f);
    return f;
  }
  // Builds the smallest record the tests need. Keys in extra are merged last and replace a default
  // of the same name; file_id is CLOUD_FILE in every record, so two records made here share one
  // cloud file.
  json record(const std::string& id, const std::string& job_id, const std::string& dir, const std::string& name,
              json extra = json::object()) {
    json r = {{"id", id},          {"storage_id", HELPER_STORAGE_ID}, {"job_id", job_id}, {"file_id", CLOUD_FILE},
              {"directory_path", dir}, {"filename", name}};
    r.update(extra);
    return r;
  }
  void seed_records(const json& records) { fake_->seed({{"transcode_requests", records}}); }
  // Accepts the fake's table either as an object keyed by id or as an array. An object entry
  // without an id falls back to its key, and a table that is neither, such as null when nothing
  // was seeded, gives an empty set.
  std::set<std::string> cloud_records() {
    std::set<std::string> out;
    json all = fake_->state()["transcode_requests"];
    if (all.is_object())
      for (auto& [k, v] : all.items()) out.insert(v.value("id", k));
    if (all.is_array())
      for (auto& v : all) out.insert(v.value("id", ""));
    return out;
  }
  // Tests read an empty optional as a cursor that was never stored, which differs from one that
  // stands at REC_0.
  std::optional<std::string> cursor() {
    return tarnel::get_queue_last_id(c::STORAGE_TRANSCODE_QUEUE, HELPER_STORAGE_ID);
  }
  // Stores a request in main.db as if the record had been elevated. The record must hold id and
  // job_id, since both are read without a default. The elevated flag goes on the stored copy, so
  // the caller's record stays as it was.
  void elevate(const json& rec, int64_t priority) {
    RequestTranscodeModel r;
    r.tarnel_queue_record_id = Uuid(rec["id"].get<std::string>());
    r.tarnel_job_id = Uuid(rec["job_id"].get<std::string>());
    r.priority = priority;
    r.transcode_data = rec;
    r.transcode_data["elevated"] = true;
    db.atomic_save(r);
  }
  // Limits the jobs to the metadata stage by its transcoder id, bound in hex form. Ordering by id
  // keeps queued[0] stable when more than one row exists.
  std::vector<TranscodingJobModel> stage_rows() {
    return db.select<TranscodingJobModel>("WHERE \"transcoder_id\" = ? ORDER BY \"id\"",
                                          Uuid(transcoding::EXTRACT_MEDIAINFO_TRANSCODER_ID).hex());
  }
};

TEST_F(ReTranscodeTest, ARecordQueuesTheMetadataStageWithItsPriority) {
  struct Case {
    std::string name;
    json extra;
    int64_t priority;
  };
  // A whole number is taken as it is, so 9 stays 9. A missing priority and the string "high" both
  // end at the re-transcode default instead of failing the record.
  const std::vector<Case> cases = {
      {"priority 9", {{"priority", 9}}, 9},
      {"no priority", json::object(), c::TRANSCODER_PRIORITY_RE_TRANSCODE_QUEUE},
      {"priority not a whole number", {{"priority", "high"}}, c::TRANSCODER_PRIORITY_RE_TRANSCODE_QUEUE},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    fake_.fresh();
    auto& a = agent();
    // The databases outlive a pass of the loop, so jobs and files of the previous case are dropped
    // here. Otherwise the count of one below would include them.
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    db_files.execute("DELETE FROM \"" + FileModel::table().name + "\"");
    // The previous case left the cursor at REC_1, the id seeded again below, so it is rewound to
    // REC_0.
    tarnel::update_queue_last_id(c::STORAGE_TRANSCODE_QUEUE, HELPER_STORAGE_ID, REC_0);
    linked_file("scan", "a.mov");
    const std::string job = seed_job("WAITING");
    seed_records(json::array({record(REC_1, job, "scan", "a.mov", cs.extra)}));
    a.queue_re_transcode_file();
    auto queued = stage_rows();
    // This must be an ASSERT, since the lines below index queued[0] and an empty result would be
    // read out of bounds.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].priority, cs.priority);
    EXPECT_EQ(queued[0].requested_from_tarnel, std::optional<bool>(true));
    EXPECT_EQ(queued[0].tarnel_job_id, Uuid(job));
    // Once the stage is queued the record is gone from the cloud and the cursor stands on it.
    EXPECT_TRUE(cloud_records().empty());
    EXPECT_EQ(cursor(), REC_1);
  }
}

TEST_F(ReTranscodeTest, RefusedOrMissingFilesFailTheirJobAndAreRemoved) {
  struct Case {
    std::string name;
    std::string dir, file;
    json extra;
    std::string error;
  };
  // No local row exists in these cases. The first record has a checksum and size but no
  // component_ids, which is not enough to build one. The errors quote the joined path: "scan" and
  // "x" give "scan/x", an empty directory and "../x" give "../x", and without a filename just the
  // directory is quoted.
  const std::vector<Case> cases = {
      {"no row, no component_ids", "scan", "x", {{"checksum", "c"}, {"size", 3}}, "File not found \"scan/x\"."},
      {"climbs out of the mount point", "", "../x", json::object(),
       "File path located outside the mount point \"../x\"."},
      {"outside the scan folders", "other", "x", json::object(),
       "File path located outside scan directories \"other/x\"."},
      {"no filename", "scan", "", json::object(), "Re-transcode record lacks the key \"filename\" \"scan\"."},
  };
  auto& a = agent();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    fake_.fresh();
    tarnel::update_queue_last_id(c::STORAGE_TRANSCODE_QUEUE, HELPER_STORAGE_ID, REC_0);
    const std::string job = seed_job("WAITING");
    json r = record(REC_1, job, cs.dir, cs.file, cs.extra);
    // An empty name in the table stands for a record without the key, so the key is erased rather
    // than sent as an empty string.
    if (cs.file.empty()) r.erase("filename");
    seed_records(json::array({r}));
    a.queue_re_transcode_file();
    // A refusal leaves nothing behind locally, neither a stage job nor a file row, while the cloud
    // job carries the error and the record is removed.
    EXPECT_TRUE(stage_rows().empty());
    EXPECT_TRUE(db_files.select<FileModel>("").empty());
    json j = cloud_job(job);
    EXPECT_EQ(j.value("status", ""), "FAILED");
    EXPECT_EQ(j.value("error_message", ""), cs.error);
    EXPECT_TRUE(cloud_records().empty());
  }
}

TEST_F(ReTranscodeTest, ARowIsBuiltFromARecordWithItsFileFields) {
  auto& a = agent();
  // The suffix pattern splits the name: "Clip_v3.MOV" loses its extension, "_v3" matches with
  // version 3, and "Clip" remains. The row keeps the filename as given but stores the root and
  // extension in lower case, "clip" and "mov".
  a.asset_versions_suffix = "_v(?P<version>\\d+)";
  fake_->seed({{"assets", json::array({{{"id", CLOUD_ASSET}, {"title", "Clip"}}})},
               {"files", json::array({{{"id", CLOUD_FILE}, {"asset_id", CLOUD_ASSET},
                                       {"storage_id", HELPER_STORAGE_ID}, {"name", "Clip_v3.MOV"}}})}});
  const std::string job = seed_job("WAITING");
  const std::string version = Uuid::generate_time().str();
  const std::string format = Uuid::generate_time().str();
  const std::string file_set = Uuid::generate_time().str();
  // Unlike the "no row" case of the refusal test, this record has component_ids, so a row can be
  // built. The empty collection_id checks that an empty string becomes no value.
  json rec = record(REC_1, job, "scan/day", "Clip_v3.MOV",
                                   {{"checksum", "abc"},
                                    {"size", 1234},
                                    {"component_ids", json::array({"c1"})},
                                    {"asset_id", CLOUD_ASSET},
                                    {"version_id", version},
                                    {"format_id", format},
                                    {"file_set_id", file_set},
                                    {"collection_id", ""},
                                    {"metadata", {{"k", "v"}}}});
  // Called directly rather than through the queue, so just the building of the row is tested; the
  // record is not seeded in the cloud.
  auto built = a.get_re_transcode_file("scan/day", "Clip_v3.MOV", rec);
  ASSERT_TRUE(built);
  auto files = db_files.select<FileModel>("");
  ASSERT_EQ(files.size(), 1u);
  const FileModel& f = files[0];
  EXPECT_EQ(f.directory_path, "scan/day");
  EXPECT_EQ(f.filename, "Clip_v3.MOV");
  EXPECT_EQ(f.name_root, "clip");
  EXPECT_EQ(f.file_extension, "mov");
  EXPECT_EQ(f.version_number, 3);
  EXPECT_EQ(f.file_type, "FILE");
  EXPECT_EQ(f.local_file_id, Uuid(CLOUD_FILE));
  EXPECT_EQ(f.asset_id, Uuid(CLOUD_ASSET));
  EXPECT_EQ(f.version_id, Uuid(version));
  EXPECT_EQ(f.format_id, Uuid(format));
  EXPECT_EQ(f.local_file_set_id, Uuid(file_set));
  EXPECT_EQ(f.checksum, std::optional<std::string>("abc"));
  EXPECT_EQ(f.size, 1234);
  // The array is kept as its serialized JSON text, whereas metadata below is compared as a JSON
  // value.
  EXPECT_EQ(f.component_ids, std::optional<std::string>("[\"c1\"]"));
  EXPECT_FALSE(f.collection_id);
  EXPECT_EQ(f.metadata, std::optional<json>(json{{"k", "v"}}));
  EXPECT_FALSE(f.growing);
  EXPECT_EQ(built->id, f.id);
  // The row at the path is found again, whatever the record holds.
  auto again = a.get_re_transcode_file("scan/day", "Clip_v3.MOV", json::object());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, f.id);
  EXPECT_EQ(db_files.select<FileModel>("").size(), 1u);
}

TEST_F(ReTranscodeTest, ElevatedRequestsJoinThePageWithoutMovingTheCursor) {
  auto& a = agent();
  linked_file("scan", "a.mov");
  const std::string job_1 = seed_job("WAITING");
  const std::string job_2 = seed_job("WAITING");
  json in_page = record(REC_1, job_1, "scan", "a.mov");
  json appended = record(REC_2, job_2, "scan", "gone.mov");
  // The cloud serves REC_1 only; REC_2 comes from its stored request.
  seed_records(json::array({in_page}));
  // REC_1 is now both in the served page and in a stored request, and REC_2 is in a stored request
  // alone.
  elevate(in_page, 8);
  elevate(appended, 9);
  a.queue_re_transcode_file();
  // Both stored requests are used up, including the one whose record was already in the page.
  EXPECT_TRUE(db.select<RequestTranscodeModel>("").empty());
  // REC_1 handled once, in its turn.
  auto queued = stage_rows();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].tarnel_job_id, Uuid(job_1));
  // REC_2 handled from the request; the cursor stays at REC_1.
  EXPECT_EQ(cloud_job(job_2).value("error_message", ""), "File not found \"scan/gone.mov\".");
  EXPECT_EQ(cursor(), REC_1);
}

TEST_F(ReTranscodeTest, DeleteFailuresOfTheCloudRecord) {
  auto& a = agent();
  // With no status code left to retry, the 500 injected below reaches the intake on the first
  // answer.
  a.API->retry_error_codes.clear();
  linked_file("scan", "a.mov");
  const std::string job_1 = seed_job("WAITING");
  const std::string job_2 = seed_job("WAITING");
  seed_records(json::array({record(REC_1, job_1, "scan", "a.mov"), record(REC_2, job_2, "scan", "b.mov")}));
  // A times value of -1 keeps the fault active until clear_faults, while the 404 further down is
  // answered once.
  fake_->add_fault({{"method", "DELETE"}, {"path", "transcode/" + REC_1}, {"status", 500}, {"times", -1}});
  a.queue_re_transcode_file();
  // The intake ended at the first record: the second is untouched.
  EXPECT_EQ(cloud_records(), (std::set<std::string>{REC_1, REC_2}));
  // b.mov has no local row, so handling REC_2 would have failed its job. A job still WAITING shows
  // the record was not reached.
  EXPECT_EQ(cloud_job(job_2).value("status", ""), "WAITING");
  // No cursor was stored at the start of this test, so an empty one means the failed delete did
  // not advance it.
  EXPECT_FALSE(cursor());

  // A record already gone by id (404) is removed by its file id; the cursor stays.
  fake_->clear_faults();
  fake_->add_fault({{"method", "DELETE"}, {"path", "transcode/" + REC_1}, {"status", 404}, {"times", 1}});
  // Clears any stage job from the first run, so the second run meets the same record with no job
  // queued for it.
  db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
  a.queue_re_transcode_file();
  // The 404 is injected, so REC_1 is still in the fake after the delete by id. It can disappear
  // just through the delete by file id, which the request log confirms below.
  EXPECT_TRUE(cloud_records().empty());
  bool by_file = false;
  for (auto& r : fake_->requests("files/" + CLOUD_FILE + "/transcode"))
    if (r.value("method", "") == "DELETE") by_file = true;
  EXPECT_TRUE(by_file);
}

TEST_F(ReTranscodeTest, ACloudFileAnswering404DeletesTheRowAndFailsTheJob) {
  auto& a = agent();
  // The row is linked by hand because linked_file would also seed the cloud file. Here just the
  // asset is seeded, so a lookup of CLOUD_FILE finds nothing.
  FileModel f = add_file("scan", "a.mov");
  f.asset_id = Uuid(CLOUD_ASSET);
  f.local_file_id = Uuid(CLOUD_FILE);
  f.checksum = "abc";
  db_files.atomic_save(f);
  fake_->seed({{"assets", json::array({{{"id", CLOUD_ASSET}, {"title", "a"}}})}});
  const std::string job = seed_job("WAITING");
  seed_records(json::array({record(REC_1, job, "scan", "a.mov")}));
  a.queue_re_transcode_file();
  // The stale local row goes away too, so the path no longer points to a file the cloud does not
  // know. The record is still removed, as with other failed records.
  EXPECT_TRUE(db_files.select<FileModel>("").empty());
  EXPECT_TRUE(stage_rows().empty());
  EXPECT_EQ(cloud_job(job).value("status", ""), "FAILED");
  EXPECT_TRUE(cloud_records().empty());
}

}  // namespace
}  // namespace tsg::testing
