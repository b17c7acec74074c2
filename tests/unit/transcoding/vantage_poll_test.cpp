// The Vantage transcoder against the Vantage stand-in and the cloud fake:
// what a submission sends, and what each poll does to the row and the cloud job.
#include "transcoding/vantage.h"

#include "transcoding_fixture.h"
#include "vantage_standin_fixture.h"

#include "core/config/config.h"
#include "db/database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using json = nlohmann::json;

namespace tsg::testing {
namespace {

using transcoding::Vantage;
using transcoding::VantageArgs;

const std::string SHARE = R"(\\vhost\media)";
const std::string VANTAGE_ID = "9c9c9c9c-0000-4000-8000-000000000002";
const std::string VERSION_1 = "b1b1b1b1-0000-4000-8000-000000000001";

class VantagePollTest : public TranscodingTest {
 protected:
  void SetUp() override {
    TranscodingTest::SetUp();
    make_tagent();
    std::filesystem::create_directories(dir / "mnt" / "media");
    clip = dir / "mnt" / "media" / "clip.mp4";
    // Makes a three-second clip of 320x180 with sound, so outputs and size checks work on a real
    // media file. The tests need ffmpeg on the path.
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x180:rate=25 -f lavfi -i "
                            "sine=duration=3 -c:v libx264 -preset ultrafast -c:a aac -shortest '" +
                            clip.string() + "'";
    // A failed ASSERT in SetUp makes GoogleTest skip the test body. TearDown still runs, and
    // resetting the empty pointers there does nothing.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    standin = std::make_unique<VantageStandIn>(SHARE, dir / "mnt");
    VantageArgs args;
    args.transcoder_id = VANTAGE_ID;
    args.settings = {{"host", "127.0.0.1"}, {"port", standin->port}, {"share_name", SHARE},
                     {"temp_proxy_folder", "work"}, {"workflow_id", "wf-1"}};
    args.storage_id = HELPER_STORAGE_ID;
    args.mount_point = mnt();
    args.config = std::make_shared<const Config>(*tagent_->config);
    args.proxy_resolution = {320, 180};
    vantage = std::make_unique<Vantage>(std::move(args));
    // Repeated requests follow one another without real pauses.
    vantage->client->sleeper = [](double) {};
    fake_->seed({{"assets", json::array({{{"id", TC_ASSET_1}, {"status", "ACTIVE"}, {"title", "clip.mp4"}}})},
                 {"versions", json::array({{{"id", VERSION_1}, {"asset_id", TC_ASSET_1}, {"version_number", 1},
                                            {"status", "PROCESSING"}}})},
                 {"storages", json::array({{{"id", "c1c1c1c1-0000-4000-8000-000000000001"}, {"name", "keyframes"},
                                            {"method", "S3"}, {"purpose", "KEYFRAMES"}, {"settings", json::object()}},
                                           {{"id", "c1c1c1c1-0000-4000-8000-000000000002"}, {"name", "proxies"},
                                            {"method", "S3"}, {"purpose", "PROXIES"}, {"settings", json::object()}}})}});
  }
  void TearDown() override {
    // The client goes before the server it talks to.
    vantage.reset();
    standin.reset();
    // TIMEOUT is a static member, so a test that lowers it would otherwise change the tests that
    // run after it.
    Config::TIMEOUT = saved_timeout;
    TranscodingTest::TearDown();
  }

  TranscodingJobModel queued_row(const std::string& status, const std::optional<std::string>& cloud_job) {
    TranscodingJobModel row = add_job(status, VANTAGE_ID, "media", "clip.mp4", cloud_job);
    row.version_id = Uuid(VERSION_1);
    // add_job has already saved the row, but without a version, so it is saved a second time.
    db.atomic_save(row);
    return row;
  }
  // A submitted job with its "Started" row.
  TranscodingJobModel started_row(const std::string& cloud_job) {
    json started = vantage->start_vantage_job(TC_FILE_1, "clip.mp4", "media", vantage->transcoding_variables());
    TranscodingJobModel row = queued_row("Started", cloud_job);
    row.transcoder_job_id = started["transcoder_job_id"].get<std::string>();
    db.atomic_save(row);
    return row;
  }
  void poll(TranscodingJobModel& row) {
    // The vector holds a copy, so the caller's row does not show what the update changed. Tests
    // read the row again from the database.
    std::vector<TranscodingJobModel> jobs = {row};
    vantage->update(*tagent_->API, jobs, mnt());
  }
  // The tests keep the job's id in a local variable named cloud_job, which hides the inherited
  // function; this second name stays callable. They write this->row for the same reason.
  json cloud_job_of(const std::string& id) { return TranscodingTest::cloud_job(id); }
  std::string row_status_of(const TranscodingJobModel& r) {
    auto found = this->row(r.id);
    return found ? found->job_status : std::string("(gone)");
  }
  // The folder is named after the file id, which is also the job name sent to Vantage.
  std::filesystem::path job_folder() const { return dir / "mnt" / "work" / ".transcode" / TC_FILE_1; }

  std::filesystem::path clip;
  std::unique_ptr<VantageStandIn> standin;
  std::unique_ptr<Vantage> vantage;
  // Taken when the fixture is constructed, before a test can change the value.
  long long saved_timeout = Config::TIMEOUT;
};

TEST_F(VantagePollTest, SubmissionSendsTheVariablesAndInputPathAndLinksTheJob) {
  const std::string cloud_job = seed_job("QUEUED");
  TranscodingJobModel row = queued_row("Queued", cloud_job);
  std::vector<std::string> linked;
  vantage->run(
      *tagent_->API,
      [&](TranscodingJobModel& job, const std::string& tid, const std::optional<std::string>& vantage_job,
          const std::optional<std::string>&) {
        EXPECT_EQ(tid, VANTAGE_ID);
        linked.push_back(vantage_job.value_or(""));
        // The callback does the agent's part here: it marks the row as started, stores the Vantage
        // job id and saves the row.
        job.job_status = "Started";
        job.transcoder_job_id = vantage_job;
        db.atomic_save(job);
      },
      -1, {});
  const json subs = standin->submissions();
  ASSERT_EQ(subs.size(), 1u);
  // One entry equal to the guid of the submission shows that the callback ran exactly once and
  // with the right job.
  EXPECT_EQ(linked, std::vector<std::string>{subs[0]["guid"].get<std::string>()});
  EXPECT_EQ(subs[0]["workflow"], "wf-1");
  EXPECT_EQ(subs[0]["job_name"], TC_FILE_1);
  // Share, directory and file name are joined with backslashes. The first "media" belongs to the
  // share and the second is the row's directory.
  EXPECT_EQ(subs[0]["source"], R"(\\vhost\media\media\clip.mp4)");
  const std::string out = R"(\\vhost\media\work\.transcode\)" + TC_FILE_1;
  // Folders end in a backslash and numbers are sent as strings, with the width and height taken
  // from proxy_resolution {320, 180}. operator_note is expected without a value.
  EXPECT_EQ(subs[0]["variables"], (json{{"keyframes_folder", out + R"(\keyframe\)"},
                                        {"lowres_folder", out + R"(\lowres\)"},
                                        {"ppro_folder", out + R"(\ppro\)"},
                                        {"proxy_resolution_width", "320"},
                                        {"proxy_resolution_height", "180"},
                                        {"proxy_bitrate", "800000"},
                                        {"keyframe_width", "320"},
                                        {"keyframe_height", "180"},
                                        {"operator_note", nullptr}}));
  EXPECT_EQ(row_status_of(row), "Started");
}

// The three ways to fail differ in what run does with them: an unusable answer is settled inside
// run, while a 500 is raised to the caller as well. In each case the row is kept as "Failed"
// without a Vantage job id, and the cloud job fails.
TEST_F(VantagePollTest, FailedSubmissionsLinkNothing) {
  struct Case {
    std::string mode;
    std::string error_start;
    bool raised;
  };
  for (const auto& c : std::vector<Case>{{"garbage", "Vantage answer of GetWorkflowVariableRequirements is not XML", false},
                                         {"no_guid", "Vantage answer of SubmitFile holds no job guid", false},
                                         {"500", "", true}}) {
    SCOPED_TRACE(c.mode);
    db.execute("DELETE FROM \"transcodingjobmodel\"");
    standin->reset();
    // "garbage" spoils the workflow query that precedes the submission; the other two modes spoil
    // the submission itself.
    standin->mode({{"mode", c.mode}, {"call", c.mode == "garbage" ? "Workflow" : "Submit"}});
    const std::string cloud_job = seed_job("QUEUED");
    TranscodingJobModel row = queued_row("Queued", cloud_job);
    bool linked = false;
    auto submit = [&] {
      vantage->run(
          *tagent_->API,
          [&](TranscodingJobModel&, const std::string&, const std::optional<std::string>&,
              const std::optional<std::string>&) { linked = true; },
          -1, {});
    };
    if (c.raised) {
      EXPECT_THROW(submit(), APIException);
    } else {
      submit();
    }
    EXPECT_FALSE(linked);
    auto after = this->row(row.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->job_status, "Failed");
    EXPECT_FALSE(after->transcoder_job_id);
    EXPECT_EQ(cloud_job_of(cloud_job)["status"], "FAILED");
    // rfind with position 0 tests for a prefix. The empty prefix of the "500" case matches
    // whatever text is there.
    EXPECT_EQ(cloud_job_of(cloud_job).value("error_message", "").rfind(c.error_start, 0), 0u)
        << cloud_job_of(cloud_job).dump();
  }
}

// What happens to the row depends on who failed. It is deleted when Vantage reports an end or an
// output is refused, kept as "Failed" when the poll gets no usable answer, moved to "Upload" when
// the cloud refuses the proxy, and left "Started" while the job may still go on.
TEST_F(VantagePollTest, PollOutcomes) {
  struct Case {
    std::string name;
    json script;
    json mode;             // set after the submission
    json cloud_fault;      // added before the poll
    std::string row;       // "" = row gone
    std::string status;    // cloud job status after the poll
    std::string error;     // expected start of its error message ("-" = none)
    std::optional<int> progress;
  };
  const std::vector<Case> cases = {
      {"waiting to retry", {{"states", {"WaitingToRetry"}}, {"progress", {30}}}, nullptr, nullptr, "Started",
       "STARTED", "-", 30},
      {"stopped by user", {{"states", {"StoppedByUser"}}, {"progress", {60}}}, nullptr, nullptr, "", "ABORTED",
       "Job was aborted by user.", 60},
      {"failed", {{"states", {"Failed"}}, {"error", "Decoder crashed"}}, nullptr, nullptr, "", "FAILED",
       "Decoder crashed", std::nullopt},
      {"unknown job (400, absent)", {{"forget", true}}, nullptr, nullptr, "", "FAILED", "Vantage job failed",
       std::nullopt},
      {"garbage", json::object(), {{"mode", "garbage"}}, nullptr, "Failed", "FAILED",
       "Vantage answer of GetJobState is not XML", std::nullopt},
      {"500", json::object(), {{"mode", "500"}}, nullptr, "Failed", "FAILED", "GET call to", std::nullopt},
      {"proxy upload fails", {{"states", {"Complete"}}, {"progress", {100}}, {"outputs", {"lowres", "original"}}}, nullptr,
       {{"method", "POST"}, {"path", "proxies/$"}, {"status", 503}, {"times", -1}}, "Upload", "FAILED",
       "Proxy upload failed", 100},
      {"proxy outside the job's folder", {{"states", {"Complete"}}, {"progress", {100}},
                                          {"outputs", {"lowres", "original"}}, {"paths", "outside_folder"}},
       nullptr, nullptr, "", "FAILED", "Proxy output refused: Output path 'media/clip.mp4' lies outside", 100},
      {"proxy on another share", {{"states", {"Complete"}}, {"progress", {100}}, {"outputs", {"lowres"}},
                                   {"paths", "outside_share"}},
       nullptr, nullptr, "", "FAILED", "Proxy output refused: Output path '\\\\elsewhere\\media", 100},
  };
  const auto clip_size = std::filesystem::file_size(clip);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DELETE FROM \"transcodingjobmodel\"");
    standin->reset();
    fake_->clear_faults();
    standin->script(c.script);
    const std::string cloud_job = seed_job("STARTED");
    TranscodingJobModel row = started_row(cloud_job);
    // Set only now because started_row needs a working server to submit its job.
    if (!c.mode.is_null()) standin->mode(c.mode);
    if (!c.cloud_fault.is_null()) fake_->add_fault(c.cloud_fault);
    poll(row);
    auto after = this->row(row.id);
    if (c.row.empty()) {
      // The message is evaluated only if the expectation fails, that is, when after holds a row,
      // so the dereference is not reached on an empty optional.
      EXPECT_FALSE(after) << after->job_status;
    } else {
      ASSERT_TRUE(after);
      EXPECT_EQ(after->job_status, c.row);
    }
    const json job = cloud_job_of(cloud_job);
    EXPECT_EQ(job["status"], c.status) << job.dump();
    if (c.error == "-") {
      EXPECT_TRUE(job.value("error_message", "").empty()) << job.dump();
    } else {
      EXPECT_EQ(job.value("error_message", "").rfind(c.error, 0), 0u) << job.dump();
    }
    if (c.progress) {
      EXPECT_EQ(job.value("progress_processed", -1), *c.progress) << job.dump();
    }
    // Whatever Vantage answered, the original stays as it was.
    ASSERT_TRUE(std::filesystem::exists(clip));
    // Several cases list the original among the outputs, and one gives output paths outside the
    // job's folder. Comparing the size shows that handling the outputs neither deleted nor
    // replaced the source clip.
    EXPECT_EQ(std::filesystem::file_size(clip), clip_size);
  }
}

// Outputs are handled independently: the 503 on the keyframe fails the job, yet the ppro output of
// the same poll still becomes a format of the asset. The row is deleted, whereas a failed proxy
// upload leaves it in "Upload".
TEST_F(VantagePollTest, AKeyframeFailureStillMakesTheCustomFormat) {
  standin->script({{"states", {"Complete"}}, {"outputs", {"keyframe", "ppro", "original"}}});
  const std::string cloud_job = seed_job("STARTED");
  TranscodingJobModel row = started_row(cloud_job);
  fake_->add_fault({{"method", "POST"}, {"path", "keyframes/$"}, {"status", 503}, {"times", -1}});
  poll(row);
  EXPECT_FALSE(this->row(row.id));
  const json job = cloud_job_of(cloud_job);
  EXPECT_EQ(job["status"], "FAILED");
  EXPECT_EQ(job["error_message"], "Keyframe upload raised exception");
  bool made = false;
  const json state = fake_->state();
  // state is const, so indexing cannot add a missing key; the fake has to hold a "formats" table.
  for (const auto& f : state["formats"])
    if (f.value("name", "") == "PPRO" && f.value("asset_id", "") == TC_ASSET_1) made = true;
  EXPECT_TRUE(made) << state["formats"].dump();
  // The rendition moved out of the job's folder; the keyframe was deleted.
  EXPECT_FALSE(std::filesystem::exists(job_folder() / "ppro" / "clip.mov"));
  EXPECT_FALSE(std::filesystem::exists(job_folder() / "keyframe" / "clip.jpg"));
}

TEST_F(VantagePollTest, AServerThatNeverAnswersFailsTheJobAndTheUpdaterGoesOn) {
  // Shortens the wait for the silent server to one second. TearDown puts the old value back.
  Config::TIMEOUT = 1;
  const std::string cloud_job = seed_job("STARTED");
  TranscodingJobModel row = started_row(cloud_job);
  // Only GetJobState goes silent, and only after the submission, so the timeout falls into the
  // poll.
  standin->mode({{"mode", "silence"}, {"call", "GetJobState"}});
  // The timeout must not leave update, since one unanswered job would otherwise keep the updater
  // from the jobs after it.
  EXPECT_NO_THROW(poll(row));
  auto after = this->row(row.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->job_status, "Failed");
  EXPECT_EQ(cloud_job_of(cloud_job)["status"], "FAILED");
}

// HTTPS to Vantage verifies the server against the system's authorities: a
// self-signed certificate is refused before anything is submitted.
TEST_F(VantagePollTest, ASelfSignedCertificateIsRefused) {
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  // The certificate is signed with its own key, so no authority of the system vouches for it. The
  // tests need the openssl tool on the path.
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '{}' -out '{}' "
      ">/dev/null 2>&1",
      key, cert);
  ASSERT_EQ(std::system(command.c_str()), 0);
  VantageStandIn tls(SHARE, dir / "mnt", {"--tls-cert", cert, "--tls-key", key});
  ASSERT_EQ(tls.url.rfind("https://", 0), 0u) << tls.url;
  VantageArgs args;
  args.transcoder_id = VANTAGE_ID;
  // The scheme written in the host is what selects HTTPS. The fixture's own transcoder gives a
  // bare address and uses plain HTTP, so a second one is built here.
  args.settings = {{"host", "https://127.0.0.1"}, {"port", tls.port}, {"share_name", SHARE},
                   {"temp_proxy_folder", "work"}, {"workflow_id", "wf-1"}};
  args.storage_id = HELPER_STORAGE_ID;
  args.mount_point = mnt();
  args.config = std::make_shared<const Config>(*tagent_->config);
  Vantage https(std::move(args));
  https.client->sleeper = [](double) {};
  const std::string cloud_job = seed_job("QUEUED");
  TranscodingJobModel row = queued_row("Queued", cloud_job);
  bool linked = false;
  // A failed connection is raised to the caller like the 500 above, after the row and the cloud
  // job have been set to failed. The start callback must not have run.
  EXPECT_THROW(https.run(
                   *tagent_->API,
                   [&](TranscodingJobModel&, const std::string&, const std::optional<std::string>&,
                       const std::optional<std::string>&) { linked = true; },
                   -1, {}),
               APIConnectionError);
  EXPECT_FALSE(linked);
  EXPECT_EQ(row_status_of(row), "Failed");
  EXPECT_EQ(cloud_job_of(cloud_job)["status"], "FAILED");
}

}  // namespace
}  // namespace tsg::testing
