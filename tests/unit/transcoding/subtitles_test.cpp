// The subtitle transcoder inline in a transcode worker, against the cloud
// fake: each queued row is started, converted and posted in the calling
// process; a file that cannot be converted, an unread format and a refused
// POST end their jobs FAILED with the row deleted, and the rows after them
// still run.
#include "transcoding/subtitles/subtitles.h"

#include "transcoding/stl_builder.h"
#include "transcoding/subtitles/stlutils.h"
#include "transcoding/transcoding_fixture.h"

#include "core/config/config.h"

#include <gtest/gtest.h>

#include <fstream>

using json = nlohmann::json;

namespace tsg::subtitles_test {
namespace {

using namespace tsg::testing;
namespace c = tsg::constants;

// Puts real subtitle files below the mount point and lets the transcoder post to the cloud fake,
// so a test can compare the bytes written with the content posted. Rows queued for these files
// must use the directory "media", where put writes them.
class SubtitlesTranscodeTest : public TranscodingTest {
 protected:
  void put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(mnt()) / "media");
    std::ofstream(std::filesystem::path(mnt()) / "media" / name, std::ios::binary) << bytes;
  }
  std::unique_ptr<transcoding::SubtitlesTranscode> make_transcoder(transcoding::TranscodeAgent& agent) {
    // The transcoder gets its own copy of the agent's configuration, so later changes to the
    // agent's one do not reach it.
    return std::make_unique<transcoding::SubtitlesTranscode>(5, mnt(), "app-1", fake_->url + "/", "token-1",
                                                             std::make_shared<const Config>(*agent.config));
  }
  // Takes the fake's table either as an object keyed by id or as an array, and gives an empty list
  // when it is neither. The order is the fake's own, and the first test relies on it when it reads
  // posted[0] and posted[1].
  std::vector<json> subtitles() {
    std::vector<json> out;
    auto all = fake_->state()["subtitles"];
    if (all.is_object())
      for (auto& [k, v] : all.items()) out.push_back(v);
    if (all.is_array())
      for (auto& v : all) out.push_back(v);
    return out;
  }
};

const std::string VTT = "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n";
const std::string SRT = "1\n00:00:01,000 --> 00:00:02,000\nFrom SubRip\n";

TEST_F(SubtitlesTranscodeTest, EachRowEndsItsJobAndTheRowsAfterAFailureStillRun) {
  auto& agent = make_tagent({{"local_keyframe_creation", true}, {"local_proxy_creation", true}});
  fake_->seed({{"assets", json::array({{{"id", TC_ASSET_1}, {"status", "ACTIVE"}}})}});
  stl_testing::Gsi gsi;
  // The whole file has 1024 + 128 = 1152 bytes. Cut at 1100, it keeps its GSI block whole but only
  // 76 bytes of the TTI block.
  put("bad.stl", stl_testing::stl_file(gsi, {{{10, 0, 1, 0}, {10, 0, 2, 0}, "x", 255, 0, 0}}).substr(0, 1100));
  put("plain.txt", "not a subtitle\n");
  put("refused.srt", "1\n00:00:01,000 --> 00:00:02,000\nRefused\n");
  put("ok.vtt", VTT);
  put("later.srt", SRT);
  // match_body limits the refusal to refused.srt, the one file whose text holds that word, so the
  // uploads of ok.vtt and later.srt still succeed.
  fake_->add_fault({{"method", "POST"}, {"path", "subtitles/$"}, {"status", 400}, {"times", -1},
                    {"match_body", "Refused"}});
  struct Case {
    const char* file;
    const char* status;
    const char* error;
  } cases[] = {{"bad.stl", "FAILED", "Failed to convert subtitles"},
               {"plain.txt", "FAILED", "Subtitle format not supported"},
               {"refused.srt", "FAILED", "Failed to upload subtitles"},
               {"ok.vtt", "FINISHED", nullptr},
               {"later.srt", "FINISHED", nullptr}};
  std::vector<std::string> jobs;
  int priority = 9;
  for (const auto& cs : cases) {
    jobs.push_back(seed_job("WAITING"));
    // Each row gets a priority one lower than the row before, from 9 down to 5, so no two rows
    // tie.
    add_job(c::TRANSCODING_STATUS_QUEUED, c::SUBTITLES_TRANSCODER_ID, "media", cs.file, jobs.back(), TC_ASSET_1,
            priority--);
  }
  auto transcoder = make_transcoder(agent);
  int started = 0;
  // Counts the starts and passes them on to the agent. The count of five shows that a row is
  // started before its file turns out to be unreadable or of an unknown format.
  transcoding::StartCallback start = [&](TranscodingJobModel& job, const std::string& tid,
                                         const std::optional<std::string>& tjid,
                                         const std::optional<std::string>& title) {
    ++started;
    EXPECT_EQ(tid, c::SUBTITLES_TRANSCODER_ID);
    agent.create_tarnel_job(job, tid, tjid, title);
  };
  transcoder->run(*agent.API, start, -1, {});

  EXPECT_EQ(started, 5);
  EXPECT_TRUE(rows().empty());
  for (size_t i = 0; i < jobs.size(); ++i) {
    json job = cloud_job(jobs[i]);
    EXPECT_EQ(job.value("status", ""), cases[i].status) << cases[i].file;
    // A null error marks a row expected to finish; its job must then have reached a progress of
    // 100.
    if (cases[i].error)
      EXPECT_EQ(job.value("error_message", ""), cases[i].error) << cases[i].file;
    else
      EXPECT_EQ(job.value("progress_processed", -1), 100) << cases[i].file;
  }
  auto posted = subtitles();
  ASSERT_EQ(posted.size(), 2u);
  // WebVTT input is posted byte for byte. The SubRip file loses its cue number and its zero hour,
  // its decimal comma becomes a point, and a blank line follows the cue.
  EXPECT_EQ(posted[0]["content"], VTT);
  EXPECT_EQ(posted[1]["content"], "WEBVTT\n\n00:01.000 --> 00:02.000\nFrom SubRip\n\n");
  for (const auto& p : posted) {
    EXPECT_EQ(p["name"], "Subtitle UNKNOWN");
    EXPECT_EQ(p["language"], "UNKNOWN");
    EXPECT_EQ(p["closed_captions"], false);
  }
}

TEST_F(SubtitlesTranscodeTest, AConversionErrorIsRaisedAgainAfterTheJobIsSettled) {
  auto& agent = make_tagent();
  fake_->seed({{"assets", json::array({{{"id", TC_ASSET_1}, {"status", "ACTIVE"}}})}});
  stl_testing::Gsi gsi;
  gsi.dfc = "STL23.01";
  put("bad.stl", stl_testing::stl_file(gsi, {{{10, 0, 1, 0}, {10, 0, 2, 0}, "x", 255, 0, 0}}));
  const std::string job_id = seed_job("STARTED");
  // transcode is called directly and not through run, so no start callback is involved and both
  // the row and the cloud job must already be started.
  auto row = add_job(c::TRANSCODING_STATUS_STARTED, c::SUBTITLES_TRANSCODER_ID, "media", "bad.stl", job_id);
  auto transcoder = make_transcoder(agent);
  // MediaInfo names the file N19 whatever its disk format code: the reader refuses it.
  EXPECT_THROW(
      {
        try {
          transcoder->transcode(*agent.API, row);
        } catch (const stlutils::StlError& e) {
          // The reader's own message is checked here, then the exception is thrown on for the
          // enclosing EXPECT_THROW to see. The cloud job gets only the general text "Failed to
          // convert subtitles".
          EXPECT_STREQ(e.what(), "Invalid DFC");
          throw;
        }
      },
      stlutils::StlError);
  EXPECT_EQ(cloud_job(job_id).value("error_message", ""), "Failed to convert subtitles");
  EXPECT_EQ(cloud_job(job_id).value("status", ""), "FAILED");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(subtitles().empty());
}

}  // namespace
}  // namespace tsg::subtitles_test
