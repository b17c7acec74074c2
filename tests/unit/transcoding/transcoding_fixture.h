// A TranscodeAgent on its own databases with a client of the cloud fake, and
// helpers to queue rows and seed cloud jobs, for the transcoding tests.
#pragma once

#include "agents/helpers_fixture.h"

#include "core/constants.h"
#include "transcoding/queue.h"
#include "agents/transcode/queue_agent.h"
#include "transcoding/transcoder.h"

namespace tsg::testing {

inline const std::string TC_ASSET_1 = "a1a1a1a1-0000-4000-8000-000000000001";
inline const std::string TC_ASSET_2 = "a1a1a1a1-0000-4000-8000-000000000002";
inline const std::string TC_FILE_1 = "f1f1f1f1-0000-4000-8000-000000000001";
inline const std::string TC_STUB_TRANSCODER = "5b5b5b5b-0000-4000-8000-000000000001";

// Tests reach both sides of a job through this class: the local row with row() and rows(), and the
// cloud's view with cloud_job(). A test has to call make_tagent itself, because SetUp creates no
// agent.
class TranscodingTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    transcoding::transcoder_seams() = transcoding::TranscoderSeams{};
    transcoding::transcode_agent_seams() = transcoding::TranscodeAgentSeams{};
  }
  void TearDown() override {
    // The seams are global, so a clock or hook set by one test would carry over into the next.
    // They are also put back before the agent is destroyed.
    transcoding::transcoder_seams() = transcoding::TranscoderSeams{};
    transcoding::transcode_agent_seams() = transcoding::TranscodeAgentSeams{};
    tagent_.reset();
    AgentCloudTest::TearDown();
  }

  transcoding::TranscodeAgent& make_tagent(nlohmann::json extra = nlohmann::json::object()) {
    agent::install_agent_helper_hooks();
    nlohmann::json s = {{"upload_files", false},          {"mount_point", mnt()},
                        {"local_keyframe_creation", false}, {"local_proxy_creation", false},
                        {"growing_files_threshold", 5}};
    // Entries of extra replace the defaults above or add to them; {"local_proxy_creation", true}
    // turns that setting on.
    for (auto& [k, v] : extra.items()) s[k] = v;
    nlohmann::json data = {{"storage",
                            {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                             {"scanner_status", "ACTIVE"}, {"settings", s}}},
                           {"transcoders", nlohmann::json::array()},
                           {"system_domain_id", "domain-1"}};
    nlohmann::json overrides = {{"tarnel_url", fake_->url},          {"app_id", "app-1"},
                                {"auth_token", "token-1"},           {"storage_id", HELPER_STORAGE_ID},
                                {"data_location", (dir / "data").string()}};
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<NoCloud>();
    tagent_ = std::make_unique<transcoding::TranscodeAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    tagent_->API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Both sleepers do nothing, so retries and waiting loops cost no real time.
    tagent_->API->sleeper = [](double) {};
    tagent_->one_second_sleeper = [] {};
    // The reference is valid until TearDown or the next make_tagent call, either of which destroys
    // this agent.
    return *tagent_;
  }

  TranscodingJobModel add_job(const std::string& status, const std::string& transcoder_id,
                              const std::string& directory_path, const std::string& filename,
                              const std::optional<std::string>& job_id = std::nullopt,
                              const std::string& asset_id = TC_ASSET_1, int64_t priority = 5, int64_t retry_count = 0) {
    TranscodingJobModel j;
    j.storage_id = Uuid(HELPER_STORAGE_ID);
    j.file_id = Uuid(TC_FILE_1);
    j.asset_id = Uuid(asset_id);
    j.transcoder_id = Uuid(transcoder_id);
    // Without a job_id the row is saved unlinked, as a row that has no cloud job.
    if (job_id) j.tarnel_job_id = Uuid(*job_id);
    j.directory_path = directory_path;
    j.filename = filename;
    j.job_status = status;
    j.priority = priority;
    j.retry_count = retry_count;
    // Saving also gives the returned object its id, which tests then pass to row().
    db.atomic_save(j);
    return j;
  }

  // A cloud job in the fake with a fresh UUID id.
  std::string seed_job(const std::string& status, nlohmann::json extra = nlohmann::json::object()) {
    std::string id = Uuid::generate_random().str();
    nlohmann::json job = {{"id", id}, {"status", status}, {"type", "TRANSCODE"}};
    // Entries of extra win over the defaults. An "id" among them would leave the returned id
    // pointing at no job.
    job.update(extra);
    fake_->seed({{"jobs", nlohmann::json::array({job})}});
    return id;
  }
  // An unknown id gives a null value. Indexing it with ["status"] gives null again and merely
  // fails a comparison, but calling value() on it throws.
  nlohmann::json cloud_job(const std::string& id) {
    auto all = fake_->state()["jobs"];
    if (all.is_object() && all.contains(id)) return all[id];
    if (all.is_array())
      for (auto& j : all)
        if (j.value("id", "") == id) return j;
    return nullptr;
  }
  std::optional<TranscodingJobModel> row(int64_t id) { return db.get_by_id<TranscodingJobModel>(id); }
  // Ordered by id, so the result does not depend on the order in which the database happens to
  // return rows.
  std::vector<TranscodingJobModel> rows() { return db.select<TranscodingJobModel>("ORDER BY \"id\""); }

  std::unique_ptr<transcoding::TranscodeAgent> tagent_;
};

}  // namespace tsg::testing
