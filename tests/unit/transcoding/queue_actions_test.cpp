// The transcode abort and priority actions and the elevated re-transcode
// requests, on a real main.db and the cloud fake.
#include "transcoding/transcoding_fixture.h"

#include "transcoding/queue_actions.h"

namespace tsg::testing {
namespace {

using nlohmann::json;
namespace c = tsg::constants;

// The cases store agent actions in the local database, call the abort or priority handler
// directly, and then read what it left behind: job rows, scheduled status tasks, stored transcode
// requests and the calls the cloud fake received. add_action writes the input and seed_record
// supplies the cloud record that a priority change may look up. make_tagent has to run before
// change_priority, which dereferences the agent's API. The table-driven tests share one database
// and one agent across their rounds, so they clear the tables they count at the start of a round.
const std::string RECORD_1 = "7e7e7e7e-0000-4000-8000-000000000001";

class TranscodeActionsTest : public TranscodingTest {
 protected:
  // The payload is stored as given, with no check here, so malformed ones reach the handlers. A
  // random event id keeps several actions of one type apart, which lets a test queue five before
  // any handler runs.
  void add_action(const std::string& type, const json& payload) {
    AgentActionModel a;
    a.type = type;
    a.event_id = Uuid::generate_random();
    a.payload = payload;
    db.atomic_save(a);
  }
  // Counts actions of both types, so zero means that none was left behind, whether it was carried
  // out or refused.
  int64_t actions_left() { return static_cast<int64_t>(db.select<AgentActionModel>("").size()); }
  // The status updates scheduled for cloud jobs: (job id, status, error text).
  std::vector<std::tuple<std::string, std::string, std::string>> status_updates() {
    // A key missing from a task's payload reads as an empty string, so a gap shows up as a failed
    // comparison instead of an exception.
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (auto& t : db.select<TaskModel>("ORDER BY \"id\""))
      if (t.name == "UpdateJobStatusTask")
        out.emplace_back(t.payload.value("job_id", ""), t.payload.value("status", ""),
                         t.payload.value("error_message", ""));
    return out;
  }
  std::vector<RequestTranscodeModel> requests() { return db.select<RequestTranscodeModel>("ORDER BY \"id\""); }
  // extra is merged last and wins over the defaults: {"filename": "b.mov"} changes the file name
  // while the storage and directory stay as they are.
  void seed_record(const std::string& id, const std::string& job_id, json extra = json::object()) {
    json r = {{"id", id}, {"storage_id", HELPER_STORAGE_ID}, {"job_id", job_id}, {"file_id", TC_FILE_1},
              {"directory_path", "clips"}, {"filename", "a.mov"}};
    r.update(extra);
    fake_->seed({{"transcode_requests", json::array({r})}});
  }
  // The handler gets its input through the stored action, as the abort handler does. Unlike that
  // one it also takes the API, because a job without local rows is looked up in the cloud.
  void change_priority(const json& payload) {
    add_action(c::AGENT_ACTION_TRANSCODE_CHANGE_PRIORITY, payload);
    transcoding::handle_agent_actions__change_priority(*tagent_->API, HELPER_STORAGE_ID);
  }
};

// The report is per job and not per row: two queued rows give one ABORTED update. A job with
// nothing but started rows loses its row too, but no update is scheduled for it.
TEST_F(TranscodeActionsTest, AbortRemovesEveryRowOfTheJobAndReportsOnceWhenOneWasQueued) {
  struct Case {
    std::string name;
    std::vector<std::string> statuses;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"queued and started", {c::TRANSCODING_STATUS_QUEUED, c::TRANSCODING_STATUS_STARTED}, true},
      {"two queued", {c::TRANSCODING_STATUS_QUEUED, c::TRANSCODING_STATUS_QUEUED}, true},
      {"started only", {c::TRANSCODING_STATUS_STARTED}, false},
  };
  make_tagent();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The kept row of the previous round would make two rows left, and its status task would be
    // counted again.
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
    db.execute("DELETE FROM \"" + TaskModel::table().name + "\"");
    const std::string job = Uuid::generate_random().str();
    const std::string other = Uuid::generate_random().str();
    // All rows of the case share one job id and one file. The row added after them differs by job
    // id and is queued as well, so it shows that the abort goes by job and not by status.
    for (const auto& st : cs.statuses) add_job(st, TC_STUB_TRANSCODER, "clips", "a.mov", job);
    auto kept = add_job(c::TRANSCODING_STATUS_QUEUED, TC_STUB_TRANSCODER, "clips", "b.mov", other);
    add_action(c::AGENT_ACTION_TRANSCODE_ABORT, {{"job_id", job}});
    transcoding::handle_agent_actions__abort_transcode_jobs();
    auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, kept.id);
    auto updates = status_updates();
    if (cs.reported) {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0], std::make_tuple(job, std::string(c::TARNEL_JOB_STATUS_ABORTED),
                                            std::string("Transcode job aborted")));
    } else {
      EXPECT_TRUE(updates.empty());
    }
    EXPECT_EQ(actions_left(), 0);
  }
}

TEST_F(TranscodeActionsTest, ActionsWithBadPayloadsAreDeletedAndChangeNothing) {
  make_tagent();
  const std::string job = Uuid::generate_random().str();
  auto row = add_job(c::TRANSCODING_STATUS_QUEUED, TC_STUB_TRANSCODER, "clips", "a.mov", job);
  // Five refusals follow: a missing job id, a job id that is no UUID, a priority without a job, a
  // priority that is no number, and a job without a priority. The last two name the existing row,
  // so its unchanged priority of 5 shows they had no effect.
  add_action(c::AGENT_ACTION_TRANSCODE_ABORT, json::object());
  add_action(c::AGENT_ACTION_TRANSCODE_ABORT, {{"job_id", "not-a-uuid"}});
  add_action(c::AGENT_ACTION_TRANSCODE_CHANGE_PRIORITY, {{"priority", 9}});
  add_action(c::AGENT_ACTION_TRANSCODE_CHANGE_PRIORITY, {{"job_id", job}, {"priority", "high"}});
  add_action(c::AGENT_ACTION_TRANSCODE_CHANGE_PRIORITY, {{"job_id", job}});
  transcoding::handle_agent_actions__abort_transcode_jobs();
  transcoding::handle_agent_actions__change_priority(*tagent_->API, HELPER_STORAGE_ID);
  EXPECT_EQ(actions_left(), 0);
  auto left = this->row(row.id);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->priority, 5);
  EXPECT_TRUE(status_updates().empty());
  EXPECT_TRUE(fake_->requests("transcode/").empty());
}

TEST_F(TranscodeActionsTest, PriorityChangeSetsEveryLocalRowOfTheJob) {
  make_tagent();
  const std::string job = Uuid::generate_random().str();
  auto a = add_job(c::TRANSCODING_STATUS_QUEUED, TC_STUB_TRANSCODER, "clips", "a.mov", job);
  auto b = add_job(c::TRANSCODING_STATUS_STARTED, TC_STUB_TRANSCODER, "clips", "a.mov", job);
  auto other = add_job(c::TRANSCODING_STATUS_QUEUED, TC_STUB_TRANSCODER, "clips", "b.mov",
                       Uuid::generate_random().str());
  // The record exists and the payload names it, so a cloud lookup would succeed; the empty results
  // below therefore come from the local rows ending the search.
  seed_record(RECORD_1, job);
  // The priority arrives as text here and is stored as the number 8, whereas "high" in the test
  // above is refused.
  change_priority({{"job_id", job}, {"priority", "8"}, {"id", RECORD_1}});
  EXPECT_EQ(row(a.id)->priority, 8);
  EXPECT_EQ(row(b.id)->priority, 8);
  EXPECT_EQ(row(other.id)->priority, 5);
  // A local job is not looked for in the cloud queue.
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fake_->requests("transcode/").empty());
}

TEST_F(TranscodeActionsTest, WithoutLocalRowAHigherPriorityStoresAnElevatedRequest) {
  struct Case {
    std::string name;
    json payload;
    bool stored;
  };
  const std::string job = "9a9a9a9a-0000-4000-8000-000000000001";
  // Each refused case differs from the last one in a single point: a priority that is not above
  // the usual 5, no record id, or a record id the cloud does not hold.
  const std::vector<Case> cases = {
      {"priority 5", {{"job_id", job}, {"priority", 5}, {"id", RECORD_1}}, false},
      {"no record id", {{"job_id", job}, {"priority", 8}}, false},
      {"record gone", {{"job_id", job}, {"priority", 8}, {"id", "7e7e7e7e-0000-4000-8000-0000000000ff"}}, false},
      {"priority 8", {{"job_id", job}, {"priority", 8}, {"id", RECORD_1}}, true},
  };
  make_tagent();
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    db.execute("DELETE FROM \"" + RequestTranscodeModel::table().name + "\"");
    seed_record(RECORD_1, job);
    change_priority(cs.payload);
    auto stored = requests();
    if (!cs.stored) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].tarnel_queue_record_id, Uuid(RECORD_1));
    EXPECT_EQ(stored[0].tarnel_job_id, Uuid(job));
    EXPECT_EQ(stored[0].priority, 8);
    EXPECT_EQ(stored[0].transcode_data.value("id", ""), RECORD_1);
    // The file name is not in the action's payload, so it proves that the cloud record was read
    // and kept. The elevated flag is in neither the payload nor the record; the handler adds it.
    EXPECT_EQ(stored[0].transcode_data.value("filename", ""), "a.mov");
    EXPECT_EQ(stored[0].transcode_data.value("elevated", false), true);
  }
  EXPECT_EQ(actions_left(), 0);
}

TEST_F(TranscodeActionsTest, ASecondPriorityChangeUpdatesTheStoredRequest) {
  make_tagent();
  const std::string job_1 = Uuid::generate_random().str();
  const std::string job_2 = Uuid::generate_random().str();
  seed_record(RECORD_1, job_1);
  change_priority({{"job_id", job_1}, {"priority", 8}, {"id", RECORD_1}});
  // The same record id now carries another job and file. The stored request is matched by record
  // id, so the second change rewrites it with job, priority and data instead of adding a second
  // one.
  seed_record(RECORD_1, job_2, {{"filename", "b.mov"}});
  change_priority({{"job_id", job_2}, {"priority", 9}, {"id", RECORD_1}});
  auto stored = requests();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].tarnel_job_id, Uuid(job_2));
  EXPECT_EQ(stored[0].priority, 9);
  EXPECT_EQ(stored[0].transcode_data.value("filename", ""), "b.mov");
  EXPECT_EQ(stored[0].transcode_data.value("elevated", false), true);
}

TEST_F(TranscodeActionsTest, CloudErrorsOnTheRecordRead) {
  struct Case {
    std::string name;
    std::vector<int> statuses;  // answered in turn before the record
    bool stored;
    size_t reads;
  };
  // A 502 or 429 is worth one more read, and a second failure ends the attempt without a request.
  // 403 and 400 end it after the first read.
  const std::vector<Case> cases = {
      {"502 then success", {502}, true, 2},
      {"429 then success", {429}, true, 2},
      {"502 twice", {502, 502}, false, 2},
      {"403", {403}, false, 1},
      {"400", {400}, false, 1},
  };
  make_tagent();
  tagent_->API->retry_error_codes.clear();  // each status reaches the action
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The read counts are per case, so the fake starts anew before the record and the faults are
    // put in.
    fake_.fresh();
    db.execute("DELETE FROM \"" + RequestTranscodeModel::table().name + "\"");
    const std::string job = Uuid::generate_random().str();
    seed_record(RECORD_1, job);
    // Each fault answers one GET. With {502, 502} a third read would find the record, so a count
    // of 2 shows that the handler gave up.
    for (int st : cs.statuses)
      fake_->add_fault({{"method", "GET"}, {"path", "transcode/" + RECORD_1}, {"status", st}, {"times", 1}});
    change_priority({{"job_id", job}, {"priority", 8}, {"id", RECORD_1}});
    EXPECT_EQ(requests().size(), cs.stored ? 1u : 0u);
    size_t reads = 0;
    for (auto& r : fake_->requests("transcode/" + RECORD_1))
      if (r.value("method", "") == "GET") ++reads;
    EXPECT_EQ(reads, cs.reads);
  }
}

}  // namespace
}  // namespace tsg::testing
