// Cloud job helpers against the cloud fake.
#include "cloud/objects/job.h"

#include <functional>

#include "cloud/objects/helpers_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::TarnelHelpersTest;

// Runs the job helpers against the cloud fake, mostly on a single job id, and checks the status it
// ends in, the requests sent and the messages logged. The setters() table gives the status updates
// one call shape, so the same loops can cover permitted moves, a missing job and server errors.
// Loops that seed a job reset the fake first, which keeps jobs, requests and faults of one case
// out of the next. The other tests cover plain updates, completion checks and the lookup of many
// ids.
const std::string CLOUD_JOB = "0b1c2d3e-0000-4000-8000-00000000000a";

struct Setter {
  std::string name;
  std::function<void(TarnelAPI&, const std::string&)> call;
  // Empty for ongoing_failed, which has to read the job first and logs a failed request instead of
  // a failed update.
  std::string failure_label;  // the word of "Failed to update job to X"
};

// The table is built on the first call and lives until the program ends, so references into it
// stay valid.
const std::vector<Setter>& setters() {
  static const std::vector<Setter> all = {
      {"finished", [](TarnelAPI& a, const std::string& id) { tarnel::update_tarnel_job_to_finished(a, id); },
       "FINISHED"},
      {"skipped", [](TarnelAPI& a, const std::string& id) { tarnel::update_tarnel_job_to_skipped(a, id); }, "SKIPPED"},
      {"failed", [](TarnelAPI& a, const std::string& id) { tarnel::update_job_to_failed(a, id, "boom"); }, "FAILED"},
      {"ongoing_failed", [](TarnelAPI& a, const std::string& id) { tarnel::update_ongoing_job_to_failed(a, id); }, ""},
      {"waiting_aborted",
       [](TarnelAPI& a, const std::string& id) { tarnel::update_waiting_job_to_aborted(a, id, "stop"); }, "ABORTED"},
      {"aborted", [](TarnelAPI& a, const std::string& id) { tarnel::update_job_to_aborted(a, id, "stop"); },
       "ABORTED"},
  };
  return all;
}

const Setter& setter(const std::string& name) {
  for (const auto& s : setters())
    if (s.name == name) return s;
  // A misspelt name in a case table ends the test with an error instead of leaving the case out
  // unnoticed.
  throw std::logic_error(name);
}

class TarnelJob : public TarnelHelpersTest {
 protected:
  void seed_job(const std::string& status, const json& extra = json::object()) {
    json job = {{"id", CLOUD_JOB}, {"status", status}, {"type", "TRANSFER"}};
    job.update(extra);
    fake_->seed({{"jobs", json::array({job})}});
  }
  std::string job_status() { return state_record("jobs", CLOUD_JOB).value("status", ""); }
};

TEST_F(TarnelJob, SettersMoveOnlyTheStatusesTheyMay) {
  struct Case {
    std::string setter, before, after;
    bool written;
  };
  // The setters differ in what they overwrite: finished keeps FINISHED_WITH_WARNING, while skipped
  // replaces it. failed and aborted replace even FINISHED, whereas ongoing_failed and
  // waiting_aborted leave a job alone once it has moved past the statuses they are for.
  const std::vector<Case> cases = {
      {"finished", "STARTED", "FINISHED", true},
      {"finished", "FINISHED_WITH_WARNING", "FINISHED_WITH_WARNING", false},
      {"finished", "FAILED", "FAILED", false},
      {"finished", "ABORT_PENDING", "ABORT_PENDING", false},
      {"skipped", "FINISHED_WITH_WARNING", "SKIPPED", true},
      {"skipped", "READY", "SKIPPED", true},
      {"skipped", "FAILED", "FAILED", false},
      {"failed", "FINISHED", "FAILED", true},
      {"ongoing_failed", "FINISHED", "FINISHED", false},
      {"ongoing_failed", "WAITING", "FAILED", true},
      {"ongoing_failed", "STARTED", "FAILED", true},
      {"waiting_aborted", "WAITING", "ABORTED", true},
      {"waiting_aborted", "STARTED", "STARTED", false},
      {"aborted", "FINISHED", "ABORTED", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setter + " on " + c.before);
    fake_->reset();
    seed_job(c.before);
    setter(c.setter).call(*api_, CLOUD_JOB);
    EXPECT_EQ(job_status(), c.after);
    // Counting the PATCH requests tells a refused write from one that sets the same status again,
    // which the final status cannot show.
    EXPECT_EQ(requests("PATCH", "jobs/v1/jobs/").size(), c.written ? 1u : 0u);
  }
  fake_->reset();
  seed_job("WAITING");
  tarnel::update_ongoing_job_to_failed(*api_, CLOUD_JOB);
  EXPECT_EQ(state_record("jobs", CLOUD_JOB).value("error_message", ""), "Transfer interrupted abruptly");
}

TEST_F(TarnelJob, FinishedReportsWhetherItWrote) {
  seed_job("STARTED");
  EXPECT_TRUE(tarnel::update_tarnel_job_to_finished(*api_, CLOUD_JOB, "FINISHED_WITH_WARNING", {{"error_message", "w"}}));
  EXPECT_EQ(job_status(), "FINISHED_WITH_WARNING");
  EXPECT_EQ(state_record("jobs", CLOUD_JOB).value("error_message", ""), "w");
  // The job is already FINISHED_WITH_WARNING, so nothing is written and the call returns false.
  EXPECT_FALSE(tarnel::update_tarnel_job_to_finished(*api_, CLOUD_JOB));
}

// No job is seeded, so the calls meet a 404. The setters log it and return, and ongoing_failed
// words it differently because it fails while reading the job.
TEST_F(TarnelJob, SettersNeverRaiseOnMissingJobs) {
  for (const auto& s : setters()) {
    SCOPED_TRACE(s.name);
    // Cleared for each setter, so that a message logged by the one before cannot satisfy the
    // check.
    sink_->clear();
    EXPECT_NO_THROW(s.call(*api_, CLOUD_JOB));
    if (s.name == "ongoing_failed") {
      EXPECT_TRUE(sink_->contains("Failed to request a job<" + CLOUD_JOB + ">"));
    } else {
      EXPECT_TRUE(sink_->contains("Job<" + CLOUD_JOB + "> does not exist!"));
    }
  }
}

TEST_F(TarnelJob, SettersNeverRaiseOnServerErrors) {
  for (const auto& s : setters()) {
    SCOPED_TRACE(s.name);
    fake_->reset();
    // waiting_aborted moves WAITING jobs, so it gets one; its failure then comes from the server
    // error and not from an unsuitable status.
    seed_job(s.name == "waiting_aborted" ? "WAITING" : "STARTED");
    // The fault matches any method and does not run out, so reads and writes of the job fail
    // alike.
    fault("*", "jobs/v1/jobs/", 500, -1);
    sink_->clear();
    EXPECT_NO_THROW(s.call(*api_, CLOUD_JOB));
    if (s.name == "ongoing_failed") {
      EXPECT_TRUE(sink_->contains("Failed to request a job<" + CLOUD_JOB + ">"));
    } else {
      EXPECT_TRUE(sink_->contains(CLOUD_JOB + ":Failed to update job to " + s.failure_label + ":"));
    }
  }
}

// An empty id returns before any request, and a job that does not exist is ignored. Other errors
// reach the caller, as the single 500 shows.
TEST_F(TarnelJob, UpdateJobIgnoresOnly404) {
  EXPECT_NO_THROW(tarnel::update_job(*api_, "", {{"progress_processed", 1}}));
  EXPECT_EQ(requests("jobs/v1/jobs/").size(), 0u);
  EXPECT_NO_THROW(tarnel::update_job(*api_, CLOUD_JOB, {{"progress_processed", 1}}));
  seed_job("STARTED");
  fault("PATCH", "jobs/v1/jobs/", 500);
  EXPECT_THROW(tarnel::update_job(*api_, CLOUD_JOB, {{"progress_processed", 1}}), APIException);
}

// A job that is gone or waiting to be aborted counts as completed, since no work is left to do for
// it, but a FAILED one does not. On a server error the completion check throws, while the parent
// lookup gives nullopt.
TEST_F(TarnelJob, AlreadyCompletedAndParent) {
  EXPECT_TRUE(tarnel::job_already_completed(*api_, CLOUD_JOB));  // gone
  seed_job("ABORT_PENDING", {{"parent_id", "p-1"}});
  EXPECT_TRUE(tarnel::job_already_completed(*api_, CLOUD_JOB));
  EXPECT_EQ(tarnel::get_job_parent_id(*api_, CLOUD_JOB), "p-1");
  seed_job("FAILED");
  EXPECT_FALSE(tarnel::job_already_completed(*api_, CLOUD_JOB));
  fault("GET", "jobs/v1/jobs/", 500);
  EXPECT_THROW(tarnel::job_already_completed(*api_, CLOUD_JOB), APIException);
  // The earlier fault was for one request and is used up, so the parent lookup needs its own.
  fault("GET", "jobs/v1/jobs/", 500);
  EXPECT_EQ(tarnel::get_job_parent_id(*api_, CLOUD_JOB), std::nullopt);
}

TEST_F(TarnelJob, CompletedJobsOf120IdsComeInThreeListCalls) {
  // 119 jobs exist (statuses cycle); the last requested id reads 404.
  const std::vector<std::string> statuses = {"FINISHED", "FAILED", "STARTED", "SKIPPED", "ABORTED"};
  json jobs = json::array();
  std::vector<std::string> ids;
  size_t expected_completed = 0;
  for (int i = 0; i < 119; ++i) {
    std::string id = fmt::format("0b1c2d3e-0000-4000-8000-{:012d}", i);
    const std::string& status = statuses[i % statuses.size()];
    jobs.push_back({{"id", id}, {"status", status}});
    ids.push_back(id);
    // Of the 119 jobs, 24 are FINISHED, 24 SKIPPED and 23 ABORTED, which makes 71 completed; the
    // missing id brings the result to 72.
    if (status != "FAILED" && status != "STARTED") ++expected_completed;
  }
  fake_->seed({{"jobs", jobs}});
  const std::string gone = "0b1c2d3e-0000-4000-8000-999999999999";
  ids.push_back(gone);

  auto completed = tarnel::get_completed_jobs(*api_, ids);

  json lists = json::array();
  // The anchors at both ends keep reads of single jobs out of this count.
  for (const auto& r : requests("GET", "^/API/jobs/v1/jobs/$")) lists.push_back(r);
  ASSERT_EQ(lists.size(), 3u);
  std::vector<size_t> chunk_sizes;
  for (const auto& r : lists) {
    std::string q = r["query"]["ids"].get<std::string>();
    // The ids are joined by commas, so 49 commas mean a chunk of 50. The 120 ids split into 50, 50
    // and 20.
    chunk_sizes.push_back(std::count(q.begin(), q.end(), ',') + 1);
  }
  EXPECT_EQ(chunk_sizes, (std::vector<size_t>{50, 50, 20}));
  ASSERT_TRUE(completed.count(gone));
  // A missing job counts as completed, but there is no record to return, so its entry is an empty
  // object.
  EXPECT_EQ(completed[gone], json::object());
  EXPECT_EQ(completed.size(), expected_completed + 1);
  EXPECT_FALSE(completed.count(ids[1]));  // FAILED
  EXPECT_EQ(completed[ids[0]].value("status", ""), "FINISHED");
  // An id absent from the list answers is read alone before it is taken as gone; here that is one
  // of 120.
  EXPECT_EQ(requests("GET", "jobs/v1/jobs/.+/$").size(), 1u);  // only the missing one read alone
}

// Handled means that the transcode must not run. For ABORT_PENDING the helper also completes the
// abort by setting ABORTED; the other statuses stay as they are.
TEST_F(TarnelJob, TranscodeJobHandled) {
  struct Case {
    std::string status;
    bool handled;
    std::string after;
  };
  for (const auto& c : std::vector<Case>{{"ABORT_PENDING", true, "ABORTED"},
                                         {"FINISHED", true, "FINISHED"},
                                         {"SKIPPED", true, "SKIPPED"},
                                         {"ABORTED", true, "ABORTED"},
                                         {"STARTED", false, "STARTED"}}) {
    SCOPED_TRACE(c.status);
    fake_->reset();
    seed_job(c.status);
    EXPECT_EQ(tarnel::transcode_job_already_handled(*api_, CLOUD_JOB, "a", "v", "f.mov"), c.handled);
    EXPECT_EQ(job_status(), c.after);
  }
  fake_->reset();
  // After the reset the job no longer exists, which counts as handled too.
  EXPECT_TRUE(tarnel::transcode_job_already_handled(*api_, CLOUD_JOB, "a", "v", "f.mov"));
}

}  // namespace
}  // namespace tsg
