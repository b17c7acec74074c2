// The transcoder frame: real child jobs (finished, killed, never reporting,
// without cloud job), the crash guard and the reporting rule, on real
// databases and the cloud fake.
#include "transcoding/transcoding_fixture.h"

#include "transcoding/child_job.h"
#include "platform/process_child.h"
#include "db/shared_cache.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tsg::testing {
namespace {

using nlohmann::json;
using transcoding::SimpleTranscoderArgs;
using transcoding::TranscoderError;

// The stub's `settings.mode` says what its child does: "finish" deletes the
// row, "fail" raises a TranscoderError, "sleep" waits until it is killed,
// "hang" never writes its process status.
class StubTranscoder : public transcoding::SimpleTranscoder {
 public:
  // The type must equal the name registered in g_stub, which is also the transcoder_type a test
  // gives when it starts a child by hand.
  explicit StubTranscoder(SimpleTranscoderArgs a) : SimpleTranscoder(std::move(a)) { type = "TEST_STUB"; }
  int execute_wrapper(TranscodingJobModel& job, const json& media_info, const json& steps) override {
    // Pausing before the base class's wrapper is what sets "hang" apart from "sleep", which pauses
    // only later, in execute, after its status has been written.
    if (settings.value("mode", "") == "hang") {
      ::pause();
      return 0;
    }
    return SimpleTranscoder::execute_wrapper(job, media_info, steps);
  }
  // A missing or unknown mode returns at once and leaves the row in place.
  void execute(TarnelAPI&, TranscodingJobModel& job, const json&, const json&) override {
    const std::string mode = settings.value("mode", "");
    if (mode == "finish") transcoding::delete_job(job);
    if (mode == "fail") throw TranscoderError("ffmpeg is missing.");
    if (mode == "sleep") ::pause();
  }
};

// This initializer runs before main, so the type is known before the first test starts a child.
const bool g_stub = transcoding::register_simple_transcoder_child(
    "TEST_STUB", [](const SimpleTranscoderArgs& a) { return std::make_unique<StubTranscoder>(a); });

class TranscoderTest : public TranscodingTest {
 protected:
  // Children in "sleep" or "hang" pause until a signal comes, so they are stopped here, while the
  // databases and the cloud fake they were given still exist. The base class's TearDown must come
  // last.
  void TearDown() override {
    for (auto& t : made_)
      for (auto& h : t->job_proc_custom_handlers)
        if (h.process) h.process->stop(5, 5);
    made_.clear();
    TranscodingTest::TearDown();
  }
  std::shared_ptr<StubTranscoder> stub(const std::string& mode) {
    (void)g_stub;
    SimpleTranscoderArgs a;
    a.app_id = "app-1";
    a.tarnel_url = fake_->url + "/";
    a.auth_token = "token-1";
    a.mount_point = mnt();
    a.local_storage_id = HELPER_STORAGE_ID;
    a.transcoder_id = TC_STUB_TRANSCODER;
    a.transcoder_name = "stub";
    // The mode travels in the settings because a child is started from the transcoder's arguments;
    // a member set on this object would not be among them.
    a.settings = {{"mode", mode}};
    auto t = std::make_shared<StubTranscoder>(a);
    // Keeping the transcoder in made_ lets TearDown reach its children even when a failed ASSERT
    // leaves the test early.
    made_.push_back(t);
    return t;
  }
  // Runs the stub's scheduling once with the agent's start callback.
  void run(transcoding::TranscodeAgent& agent, StubTranscoder& t) {
    t.run(*agent.API, [&](auto& j, const auto& id, auto a, auto b) { agent.create_tarnel_job(j, id, a, b); }, -1,
          {});
  }
  // Waits (bounded) until the child wrote "started".
  bool wait_started(const transcoding::JobCustomHandler& h) {
    // At most 600 rounds of 50 ms, about 30 seconds.
    for (int i = 0; i < 600; ++i) {
      // The status is read before the liveness check, so a child that reported and then ended
      // quickly still counts as started.
      if (transcoding::Transcoder::read_process_status(h.job_id, h.pid)) return true;
      if (h.process && !h.process->is_alive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<std::shared_ptr<StubTranscoder>> made_;
};

TEST_F(TranscoderTest, ChildJobRunsInItsOwnProcessAndDeletesItsRow) {
  auto& agent = make_tagent();
  auto t = stub("finish");
  std::string job = seed_job("WAITING");
  auto queued = add_job("Queued", TC_STUB_TRANSCODER, "d", "clip.mov", job);
  run(agent, *t);
  ASSERT_EQ(t->job_proc_custom_handlers.size(), 1u);
  auto& h = t->job_proc_custom_handlers.front();
  EXPECT_NE(h.pid, ::getpid());
  // The child must have been joined before its exit code is read.
  ASSERT_TRUE(h.process->join(60));
  EXPECT_EQ(h.process->exitcode(), 0);
  EXPECT_FALSE(row(queued.id));
  // The stub deletes its row without reporting to the cloud, so the job stays at the status the
  // start callback gave it.
  EXPECT_EQ(cloud_job(job)["status"], "STARTED");
  t->remove_finished_processes(*agent.API);
  EXPECT_TRUE(t->job_proc_custom_handlers.empty());
  EXPECT_EQ(cloud_job(job)["status"], "STARTED");  // a child that ended normally is not reported again
}

TEST_F(TranscoderTest, ChildKilledBySigkillFailsItsCloudJob) {
  auto& agent = make_tagent();
  auto t = stub("sleep");
  std::string job = seed_job("WAITING");
  auto queued = add_job("Queued", TC_STUB_TRANSCODER, "d", "clip.mov", job);
  run(agent, *t);
  ASSERT_EQ(t->job_proc_custom_handlers.size(), 1u);
  // A copy and not a reference: remove_finished_processes erases the handler from the list, and
  // the copy keeps the pid and the process usable.
  auto h = t->job_proc_custom_handlers.front();
  // Without this wait, the signal could reach a child that has not yet written its status, which
  // is the case of the next test.
  ASSERT_TRUE(wait_started(h));
  ::kill(h.pid, SIGKILL);
  ASSERT_TRUE(h.process->join(30));
  t->remove_finished_processes(*agent.API);
  EXPECT_FALSE(row(queued.id));
  EXPECT_EQ(cloud_job(job)["status"], "FAILED");
  EXPECT_EQ(cloud_job(job)["error_message"], "Transcoding failed abruptly");
  EXPECT_TRUE(t->job_proc_custom_handlers.empty());
}

TEST_F(TranscoderTest, ChildThatNeverReportsIsRequeuedThenFailsAtTheLimit) {
  auto& agent = make_tagent();
  double clock = 1000;
  // The lambda reads the local clock by reference, so adding 61 to it later passes the 60-second
  // limit without any real waiting.
  transcoding::transcoder_seams().now = [&] { return clock; };
  struct Case {
    int64_t retry_count;
    bool requeued;
  };
  // With a limit of 5, a row at 0 retries goes back to the queue with its count at 1. A row
  // already at 5 is deleted and its cloud job fails with "Timeout".
  for (const Case& cs : {Case{0, true}, Case{5, false}}) {
    SCOPED_TRACE(cs.retry_count);
    auto t = stub("hang");
    std::string job = seed_job("WAITING");
    auto queued = add_job("Queued", TC_STUB_TRANSCODER, "d", "hang.mov", job, TC_ASSET_1, 5, cs.retry_count);
    run(agent, *t);
    ASSERT_EQ(t->job_proc_custom_handlers.size(), 1u);
    // Holds on to the process, since removing the stuck child also drops its handler.
    auto process = t->job_proc_custom_handlers.front().process;
    clock += 61;
    t->remove_stuck_processes(*agent.API, 60, 5);
    EXPECT_TRUE(t->job_proc_custom_handlers.empty());
    ASSERT_TRUE(process->join(30));
    // An exit code below zero is the negated number of the signal that ended the child.
    EXPECT_EQ(process->exitcode(), -SIGKILL);
    if (cs.requeued) {
      EXPECT_EQ(row(queued.id)->job_status, "Queued");
      EXPECT_EQ(row(queued.id)->retry_count, 1);
    } else {
      EXPECT_FALSE(row(queued.id));
      EXPECT_EQ(cloud_job(job)["status"], "FAILED");
      EXPECT_EQ(cloud_job(job)["error_message"], "Timeout");
    }
    // A requeued row left here would still be "Queued" for the same transcoder when the next round
    // runs, and that round expects exactly one child.
    db.execute("DELETE FROM \"" + TranscodingJobModel::table().name + "\"");
  }
}

TEST_F(TranscoderTest, RowWithoutCloudJobIsReapedWhenItsChildDies) {
  make_tagent();
  auto t = stub("sleep");
  // No job id is given, so this row has no cloud job to which a failure could be reported.
  auto started = add_job("Started", TC_STUB_TRANSCODER, "d", "nojob.mov");
  transcoding::ChildJobStart start;
  start.process_name = "stub";
  start.transcoder_type = "TEST_STUB";
  start.transcoder_args = t->args.to_json();
  start.db_locations = json(t->db_locations);
  auto process = transcoding::start_child_job(start, started);
  // The child was started directly and not through run, so it has to be registered by hand;
  // remove_finished_processes works on the registered children.
  t->add_process_for_monitoring(started, process->pid(), process);
  ASSERT_TRUE(wait_started(t->job_proc_custom_handlers.front()));
  process->kill();
  ASSERT_TRUE(process->join(30));
  t->remove_finished_processes(*tagent_->API);
  EXPECT_FALSE(row(started.id));
}

// The guard swallows a TranscoderError and a cloud 404, but raises a cloud 500 and other
// exceptions again. In all four cases the row stays as "Failed" and the cloud job gets the
// exception's text, unlike a killed child, whose row is deleted.
TEST_F(TranscoderTest, CrashGuardTable) {
  auto& agent = make_tagent();
  struct Case {
    std::string name;
    std::function<void()> work;
    bool raised;
    std::string cloud_text;
  };
  const std::vector<Case> cases = {
      {"transcoder error", [] { throw TranscoderError("ffmpeg is missing."); }, false, "ffmpeg is missing."},
      {"cloud 500", [] { throw APIException("server broke", 500); }, true, "server broke"},
      {"cloud 404", [] { throw APIException("gone", 404); }, false, "gone"},
      {"other error", [] { throw std::runtime_error("bad state"); }, true, "bad state"},
  };
  auto t = stub("finish");
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::string job = seed_job("STARTED");
    auto started = add_job("Started", TC_STUB_TRANSCODER, "d", cs.name + ".mov", job);
    bool raised = false;
    try {
      t->update_job_on_crash(*agent.API, started, mnt(), cs.work);
    } catch (...) {
      raised = true;
    }
    EXPECT_EQ(raised, cs.raised);
    EXPECT_EQ(row(started.id)->job_status, "Failed");
    EXPECT_EQ(cloud_job(job)["status"], "FAILED");
    EXPECT_EQ(cloud_job(job)["error_message"], cs.cloud_text);
  }
}

TEST_F(TranscoderTest, ReportingKeepsASettledStatusButSetsStepsAndCutsTexts) {
  auto& agent = make_tagent();
  const std::string s1 = Uuid::generate_random().str(), s2 = Uuid::generate_random().str();
  json steps = json::array({{{"id", s1}}, {{"id", s2}}});
  std::string finished = seed_job("FINISHED", {{"steps", steps}});
  auto row1 = add_job("Started", TC_STUB_TRANSCODER, "d", "a.mov", finished);
  // The last argument is the index of the step that failed: step 0 becomes FAILED with the
  // message, and step 1 after it becomes SKIPPED. The job itself keeps its FINISHED status.
  transcoding::Transcoder::update_failed_transcode_job(*agent.API, row1, "broken", steps, 0);
  json j = cloud_job(finished);
  EXPECT_EQ(j["status"], "FINISHED");
  EXPECT_EQ(j["steps"][0]["status"], "FAILED");
  EXPECT_EQ(j["steps"][0]["message"], "broken");
  EXPECT_EQ(j["steps"][1]["status"], "SKIPPED");

  std::string started = seed_job("STARTED");
  auto row2 = add_job("Started", TC_STUB_TRANSCODER, "d", "b.mov", started);
  // Without steps only the job is reported. The text of 1500 characters arrives as 1000.
  transcoding::Transcoder::update_failed_transcode_job(*agent.API, row2, std::string(1500, 'x'));
  EXPECT_EQ(cloud_job(started)["error_message"].get<std::string>().size(), 1000u);
  EXPECT_EQ(row(row2.id)->job_status, "Failed");
}

TEST_F(TranscoderTest, ReRequestedJobIsNeverSkippedForAnExistingProxy) {
  auto& agent = make_tagent();
  auto job = add_job("Started", TC_STUB_TRANSCODER, "d", "a.mov", seed_job("STARTED"));
  // Set on the object only and not saved, so the decision must come from the job passed in and not
  // from its stored row.
  job.requested_from_tarnel = true;
  EXPECT_FALSE(transcoding::Transcoder::skip_transcode_job(*agent.API, job));
  EXPECT_TRUE(row(job.id));
}

}  // namespace
}  // namespace tsg::testing
