/*
 * Checks how RED camera files are grouped into one asset per clip, first through the name rule
 * alone and then against the cloud fake. A clip file creates the cloud records and has their ids
 * written to its row, while a sidecar without a clip and an unrelated file return no asset id.
 */
#include "agents/helpers_fixture.h"
#include "cloud_fake_fixture.h"

#include "cloud/tarnel_api.h"

using namespace tsg;
using namespace tsg::agent;
using namespace tsg::testing;
using json = nlohmann::json;

namespace {

TEST(RedClipRoot, NamesOfAClip) {
  struct Case {
    const char* name;
    bool sidecar;
    std::optional<std::string> root;
  };
  // Only an underscore with three digits is cut off as a part number, so "_01" and "_0a1" stay.
  // The sidecar flag selects which extensions are accepted, and a name with nothing before the
  // extension has no root.
  const Case cases[] = {
      {"A001_C002_0101AB_001.R3D", false, "A001_C002_0101AB"},
      {"A001_C002_0101AB.r3d", false, "A001_C002_0101AB"},
      {"clip_01.R3D", false, "clip_01"},
      {"clip_0a1.R3D", false, "clip_0a1"},
      {"clip.RMD", true, "clip"},
      {"clip.rtn", true, "clip"},
      {"clip.mov", false, std::nullopt},
      {"clip.R3D", true, std::nullopt},
      {".r3d", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(red_clip_root(c.name, c.sidecar), c.root) << c.name;
}

class RedAssetTest : public AgentCloudTest {
 protected:
  void SetUp() override {
    AgentCloudTest::SetUp();
    // The storage must exist in the fake before records can refer to it.
    fake_->seed({{"storages", json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"settings", json::object()}}})}});
  }
};

TEST_F(RedAssetTest, NewOriginalGetsAssetFormatFileSetAndFile) {
  Agent& agent = make_agent();
  FileModel f = add_file("day1", "A001_C002_0101AB_001.R3D");
  auto asset_id = add_file_to_red_asset(agent, f);
  ASSERT_TRUE(asset_id);
  auto row = file_row("day1", "A001_C002_0101AB_001.R3D");
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->asset_id);
  EXPECT_EQ(row->asset_id->str(), *asset_id);
  EXPECT_TRUE(row->format_id);
  EXPECT_TRUE(row->local_file_set_id);
  EXPECT_TRUE(row->local_file_id);
  // The file set is named after the clip, without the part number "_001" and with a lower-case
  // extension.
  EXPECT_EQ(row->file_set_name, "A001_C002_0101AB.r3d");
  auto formats = fake_->requests("formats");
  bool original = false;
  for (const auto& r : formats)
    if (r.value("method", "") == "POST" && r.contains("body") && r["body"].is_object() &&
        r["body"].value("name", "") == "ORIGINAL")
      original = true;
  EXPECT_TRUE(original);
}

TEST_F(RedAssetTest, SidecarWithoutClipIsANormalAsset) {
  Agent& agent = make_agent();
  FileModel f = add_file("day1", "clip.RMD");
  EXPECT_FALSE(add_file_to_red_asset(agent, f));
  EXPECT_TRUE(sink->contains("File discovered as RED sidecar file \"day1/clip.RMD\""));
  EXPECT_TRUE(sink->contains("day1/clip.RMD:No r3d file found, adding file as new asset."));
  // No asset request is sent here; the empty result leaves the normal route to the caller.
  EXPECT_TRUE(fake_->requests("assets").empty());
}

TEST_F(RedAssetTest, NotARedFile) {
  Agent& agent = make_agent();
  FileModel f = add_file("day1", "clip.mov");
  EXPECT_FALSE(add_file_to_red_asset(agent, f));
  EXPECT_FALSE(sink->contains("is related to RED video"));
}

}  // namespace
