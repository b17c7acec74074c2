// The transcoding queue: slot rule, start callback, restart recovery, the
// duplicate rule, bulk delete and the temporary-space gate, on a real main.db
// and the cloud fake.
#include "transcoding/transcoding_fixture.h"

#include "transcoding/transcoder_registry.h"

namespace tsg::testing {
namespace {

using nlohmann::json;
namespace c = tsg::constants;

// A transcoder whose run records the rows the slot rule hands it and marks
// them "Started" through the start callback.
class RecordingTranscoder : public transcoding::Transcoder {
 public:
  // The id ties this transcoder to the rows that carry it, and slots is the limit the slot rule
  // works against.
  RecordingTranscoder(std::string id, std::string t, int slots) {
    transcoder_id_value = std::move(id);
    type = std::move(t);
    max_allowed_jobs = slots;
  }
  // The choice of rows is left to get_queued_transcoder_jobs; the callback just starts what it is
  // handed. The id is recorded after start returns, so a start that throws leaves no entry. The
  // integer argument is not used.
  void run(TarnelAPI& api, const transcoding::StartCallback& start, int, const transcoding::QueryFilters& f) override {
    get_queued_transcoder_jobs(
        api, transcoder_id(),
        [&](TranscodingJobModel& job) {
          start(job, transcoder_id(), std::nullopt, std::nullopt);
          started.push_back(job.id);
        },
        std::nullopt, f);
  }
  // Kept in starting order, so a comparison checks the priority order as well as the choice of
  // rows.
  std::vector<int64_t> started;
};

}  // namespace

namespace {

TEST_F(TranscodingTest, SlotRuleStartsWithinFreeSlotsInPriorityOrder) {
  struct Case {
    std::string name;
    int queued, started;
    int expect_started;
  };
  // The expected number is the smaller of the queued rows and the free slots, with 5 slots in
  // total: 6 queued and 0 started give 5, 3 started leave 5 - 3 = 2, and 5 started leave none.
  const std::vector<Case> cases = {{"six queued none started", 6, 0, 5}, {"three started", 6, 3, 2},
                                   {"full", 2, 5, 0}};
  auto& agent = make_tagent();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    // A new transcoder in each round begins with an empty started list.
    auto t = std::make_shared<RecordingTranscoder>(TC_STUB_TRANSCODER, "TEST_STUB", 5);
    agent.storage_transcoders = {t};
    // Every row gets an asset id of its own. With a shared one, the rule against two running jobs
    // for the same asset would hold rows back and hide the slot count.
    for (int i = 0; i < cs.started; ++i)
      add_job("Started", TC_STUB_TRANSCODER, "s", "s" + std::to_string(i) + ".mov", seed_job("STARTED"),
              Uuid::generate_random().str());
    for (int i = 0; i < cs.queued; ++i)
      add_job("Queued", TC_STUB_TRANSCODER, "q", "q" + std::to_string(i) + ".mov", seed_job("WAITING"),
              Uuid::generate_random().str());
    // The agent's real start callback is used because it moves the row to "Started" in the
    // database, which is what the count below reads.
    t->run(*agent.API, [&](TranscodingJobModel& j, const std::string& id, auto a, auto b) {
      agent.create_tarnel_job(j, id, a, b);
    }, -1, {});
    EXPECT_EQ(static_cast<int>(t->started.size()), cs.expect_started);
    EXPECT_EQ(transcoding::get_transcoder_jobs_started_count(TC_STUB_TRANSCODER), cs.started + cs.expect_started);
  }
}

TEST_F(TranscodingTest, SlotRuleOrderSameAssetAndSettledJobs) {
  auto& agent = make_tagent();
  // Two slots for three queued rows, so the order decides which one is left waiting.
  auto t = std::make_shared<RecordingTranscoder>(TC_STUB_TRANSCODER, "TEST_STUB", 2);
  agent.storage_transcoders = {t};
  // Priorities 5, 7, 5 in creation order: 7 first, then the 5s oldest first.
  auto p5a = add_job("Queued", TC_STUB_TRANSCODER, "d", "a.mov", seed_job("WAITING"), Uuid::generate_random().str(), 5);
  auto p7 = add_job("Queued", TC_STUB_TRANSCODER, "d", "b.mov", seed_job("WAITING"), Uuid::generate_random().str(), 7);
  auto p5b = add_job("Queued", TC_STUB_TRANSCODER, "d", "c.mov", seed_job("WAITING"), Uuid::generate_random().str(), 5);
  (void)p5b;
  t->run(*agent.API, [&](auto& j, const auto& id, auto a, auto b) { agent.create_tarnel_job(j, id, a, b); }, -1, {});
  // The 7 goes first and the older 5 takes the second slot; the younger 5 finds none free.
  EXPECT_EQ(t->started, (std::vector<int64_t>{p7.id, p5a.id}));

  // Same asset already running: skipped without a slot; an ABORT_PENDING
  // cloud job: row deleted, cloud job ABORTED, slot goes on.
  db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
  // The transcoder is used again, so the ids of the first run have to go before the second one is
  // compared.
  t->started.clear();
  // "Upload" counts as running for the asset, so the queued row with the same asset has to wait
  // although its priority of 9 is the highest.
  add_job("Upload", TC_STUB_TRANSCODER, "d", "busy.mov", seed_job("STARTED"), TC_ASSET_1);
  auto same = add_job("Queued", TC_STUB_TRANSCODER, "d", "same.mov", seed_job("WAITING"), TC_ASSET_1, 9);
  std::string aborting = seed_job("ABORT_PENDING");
  auto settled = add_job("Queued", TC_STUB_TRANSCODER, "d", "gone.mov", aborting, TC_ASSET_2, 8);
  // This row has the lowest priority and comes last. With at most two slots free it can start only
  // if the rows with 9 and 8 do not use both of them.
  auto other = add_job("Queued", TC_STUB_TRANSCODER, "d", "other.mov", seed_job("WAITING"),
                       Uuid::generate_random().str(), 1);
  t->run(*agent.API, [&](auto& j, const auto& id, auto a, auto b) { agent.create_tarnel_job(j, id, a, b); }, -1, {});
  EXPECT_EQ(t->started, (std::vector<int64_t>{other.id}));
  // The two rows passed over end differently: this one stays queued and can start in a later pass,
  // while the one whose cloud job was being aborted is deleted.
  EXPECT_EQ(row(same.id)->job_status, "Queued");
  EXPECT_FALSE(row(settled.id));
  EXPECT_EQ(cloud_job(aborting)["status"], "ABORTED");
}

TEST_F(TranscodingTest, StartCallbackPatchesOrCreatesTheCloudJob) {
  auto& agent = make_tagent();
  std::string waiting = seed_job("WAITING");
  auto with_job = add_job("Queued", TC_STUB_TRANSCODER, "d", "clip.mov", waiting);
  agent.create_tarnel_job(with_job, TC_STUB_TRANSCODER);
  EXPECT_EQ(row(with_job.id)->job_status, "Started");
  json j = cloud_job(waiting);
  EXPECT_EQ(j["status"], "STARTED");
  // The title is the file name without its extension: clip.mov becomes clip.
  EXPECT_EQ(j["title"], "clip");
  EXPECT_TRUE(j["metadata"].contains("started_at"));

  // A cloud job that is gone: a new STARTED one is created and stored.
  auto gone = add_job("Queued", TC_STUB_TRANSCODER, "d", "gone.mov", Uuid::generate_random().str());
  // Copied before the call, so that the comparison does not depend on what happens to the row
  // object handed to it.
  const auto old_id = gone.tarnel_job_id;
  agent.create_tarnel_job(gone, TC_STUB_TRANSCODER);
  auto stored = row(gone.id);
  // Has to hold before the next lines dereference the optional id.
  ASSERT_TRUE(stored->tarnel_job_id);
  EXPECT_NE(*stored->tarnel_job_id, *old_id);
  json created = cloud_job(stored->tarnel_job_id->str());
  EXPECT_EQ(created["status"], "STARTED");
  EXPECT_EQ(created["type"], "TRANSCODE");
  EXPECT_EQ(created["job_context"]["type"], "ASSET_KEYFRAMES");
}

TEST_F(TranscodingTest, RestartRecoveryByTranscoderType) {
  const std::string ffmpeg = "f0f0f0f0-0000-4000-8000-000000000001";
  const std::string vantage = "f0f0f0f0-0000-4000-8000-000000000002";
  const std::string watch = "f0f0f0f0-0000-4000-8000-000000000003";
  auto& agent = make_tagent();
  // A row names its transcoder by id alone; recovery finds the type through this list and treats
  // the row accordingly. FFMPEG rows are queued again, VANTAGE rows are left running, and
  // WATCH_FOLDER_VIDEO rows are failed and deleted.
  agent.storage_transcoders = {std::make_shared<agent::PendingTranscoder>("FFMPEG", json{{"id", ffmpeg}}),
                               std::make_shared<agent::PendingTranscoder>("VANTAGE", json{{"id", vantage}}),
                               std::make_shared<agent::PendingTranscoder>("WATCH_FOLDER_VIDEO", json{{"id", watch}})};
  // The last argument is the retry count. A row at 4 goes back to the queue with 5; the next one
  // is already at 5, so its cloud job is set to FAILED and the row is deleted.
  auto retry4 = add_job("Started", ffmpeg, "d", "r4.mov", seed_job("STARTED"), TC_ASSET_1, 5, 4);
  std::string max_job = seed_job("STARTED");
  auto retry5 = add_job("Started", ffmpeg, "d", "r5.mov", max_job, TC_ASSET_1, 5, 5);
  auto van = add_job("Started", vantage, "d", "v.mov", seed_job("STARTED"));
  std::string watch_job = seed_job("STARTED");
  auto wf = add_job("Started", watch, "d", "w.mov", watch_job);
  // This id belongs to none of the three transcoders, so the row has no type to go by and is
  // deleted.
  auto unknown = add_job("Upload", "f0f0f0f0-0000-4000-8000-0000000000ff", "d", "u.mov");
  agent.repeat_started_transcoding();

  EXPECT_EQ(row(retry4.id)->job_status, "Queued");
  EXPECT_EQ(row(retry4.id)->retry_count, 5);
  EXPECT_FALSE(row(retry5.id));
  EXPECT_EQ(cloud_job(max_job)["status"], "FAILED");
  EXPECT_EQ(cloud_job(max_job)["error_message"], "Reached max retries: 5");
  EXPECT_EQ(row(van.id)->job_status, "Started");
  EXPECT_FALSE(row(wf.id));
  EXPECT_EQ(cloud_job(watch_job)["status"], "FAILED");
  EXPECT_FALSE(row(unknown.id));
}

TEST_F(TranscodingTest, DuplicateRuleTakesOnlyQueuedRows) {
  auto& agent = make_tagent();
  agent.storage_transcoders = {std::make_shared<agent::PendingTranscoder>("MEDIAINFO", json{{"id", c::EXTRACT_MEDIAINFO_TRANSCODER_ID}})};
  // The request names the same transcoder, directory and file as both rows below, so their status
  // alone decides which one may take it.
  transcoding::DuplicateRequest r;
  r.transcoder_id = c::EXTRACT_MEDIAINFO_TRANSCODER_ID;
  r.local_storage_id = HELPER_STORAGE_ID;
  r.file_id = TC_FILE_1;
  r.asset_id = TC_ASSET_1;
  r.directory_path = "d";
  r.filename = "clip.mov";
  r.priority = 7;
  r.job_id = seed_job("WAITING");

  // An ended row does not take the request: a new row is to be queued.
  auto failed = add_job("Failed", c::EXTRACT_MEDIAINFO_TRANSCODER_ID, "d", "clip.mov", seed_job("FAILED"));
  EXPECT_FALSE(transcoding::existing_transcoding_jobs_priority_raised(*agent.API, r, agent.storage_transcoders));
  // The refused request leaves no trace in the ended row: it keeps 5 and does not take over the 7.
  EXPECT_EQ(row(failed.id)->priority, 5);

  // A queued row does: new priority, new cloud job, the old WAITING one ABORTED.
  std::string old_job = seed_job("WAITING");
  auto queued = add_job("Queued", c::EXTRACT_MEDIAINFO_TRANSCODER_ID, "d", "clip.mov", old_job);
  EXPECT_TRUE(transcoding::existing_transcoding_jobs_priority_raised(*agent.API, r, agent.storage_transcoders));
  auto stored = row(queued.id);
  EXPECT_EQ(stored->priority, 7);
  // The row now follows the request's cloud job. The job it had before no longer has a row to
  // finish it, which is why it is closed with a message naming its successor.
  EXPECT_EQ(stored->tarnel_job_id->str(), *r.job_id);
  EXPECT_EQ(cloud_job(old_job)["status"], "ABORTED");
  EXPECT_EQ(cloud_job(old_job)["error_message"], "Another transcode job queued <" + *r.job_id + ">");
}

TEST_F(TranscodingTest, BulkDeleteByPathAndStatus) {
  make_tagent();
  auto in_dir = add_job("Queued", TC_STUB_TRANSCODER, "a/b", "1.mov", Uuid::generate_random().str());
  auto below = add_job("Queued", TC_STUB_TRANSCODER, "a/b/c", "2.mov");
  auto same_letters = add_job("Queued", TC_STUB_TRANSCODER, "a/bc", "3.mov");
  auto started = add_job("Started", TC_STUB_TRANSCODER, "a/b", "4.mov");
  // "WAITING" is the cloud's word and selects the local rows in "Queued". The path covers a/b and
  // the folders below it, but not a/bc, which merely begins with the same letters. Of the four
  // rows 1.mov and 2.mov remain; 4.mov drops out by its status.
  transcoding::DeleteTranscodesInBulk bulk(nullptr, "del-1", "a/b", "WAITING", {});
  EXPECT_EQ(bulk.calculate_progress_total(), 2);
  std::set<int64_t> ids;
  // Collected into a set, so this check does not depend on the order of the records; the check on
  // the first record below does.
  for (const auto& r : bulk.records) ids.insert(r["id"].get<int64_t>());
  EXPECT_EQ(ids, (std::set<int64_t>{in_dir.id, below.id}));
  EXPECT_EQ(bulk.get_tarnel_job_id(bulk.records.front()), in_dir.tarnel_job_id->str());
  (void)same_letters;
  (void)started;

  // The job id is passed in its hex() form, not in the str() form the row was made with, and still
  // has to find that one row among the four.
  transcoding::DeleteTranscodesInBulk by_job(nullptr, "del-2", "", "", {in_dir.tarnel_job_id->hex()});
  EXPECT_EQ(by_job.calculate_progress_total(), 1);
}

TEST_F(TranscodingTest, ScanPassStartsNothingWithoutTemporarySpace) {
  auto& agent = make_tagent({{"local_keyframe_creation", true}});
  agent.local_transcoding = true;
  auto t = std::make_shared<RecordingTranscoder>(TC_STUB_TRANSCODER, "TEST_STUB", 5);
  agent.storage_transcoders = {t};
  // The row is queued, its cloud job is waiting and all five slots are free, so nothing but the
  // space gate can explain an empty started list.
  add_job("Queued", TC_STUB_TRANSCODER, "d", "a.mov", seed_job("WAITING"));
  // Stands in for the disk reading and reports 1024 * 1024 = 1048576 free, too little for the pass
  // to go on.
  agent.free_space_reader = [] { return 1024ULL * 1024; };
  agent.scan_transcoding_queue();
  EXPECT_TRUE(t->started.empty());
  EXPECT_TRUE(sink->contains("Transcode queue handling skipped. Resolve local transcode errors!"));
}

TEST_F(TranscodingTest, DeleteJobKeepsARowThatWasReused) {
  make_tagent();
  auto job = add_job("Started", TC_STUB_TRANSCODER, "d", "a.mov");
  // The copy keeps the row id but names another asset, like a caller whose view of the row is out
  // of date. delete_job compares more than the id, so the stored row survives that call and goes
  // with the matching one.
  auto copy = job;
  copy.asset_id = Uuid(TC_ASSET_2);
  transcoding::delete_job(copy);
  EXPECT_TRUE(row(job.id));
  transcoding::delete_job(job);
  EXPECT_FALSE(row(job.id));
}

}  // namespace
}  // namespace tsg::testing
