// Endpoint catalogue: current user, assets, versions and collections, against
// the cloud fake.
#include <gtest/gtest.h>

#include "cloud/catalogue_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::CatalogueCase;

class AssetsApi : public testing::CatalogueFake {};

// One case per shape: a map GET with a log context, a filtered list that
// falls back to empty, a POST with query and body, a PATCH, a text answer, an
// objects list with paging, and a DELETE that returns nothing.
TEST_F(AssetsApi, ShapesOfTheCatalogue) {
  fake_->seed({{"segments", json::array({{{"asset_id", "asset-1"}, {"format", "srt"}, {"content", "1\n00:00 hello"}}})},
               {"collections", json::array({{{"id", "col-1"}, {"title", "c"}}})}});
  run_cases({
      {"map", [](TarnelAPI& a) { return a.get_asset("asset-1", {{"file_name", "clip.mov"}}); }, "GET",
       "assets/v1/assets/asset-1/", json::object(), nullptr,
       [](const json& r) {
         EXPECT_EQ(r["title"], "clip");
         ASSERT_EQ(r["versions"].size(), 1u);
         EXPECT_EQ(r["versions"][0]["id"], "ver-1");
       }},
      {"objects or empty, null query values left out",
       [](TarnelAPI& a) { return a.get_assets_by_external_id("ext-9", std::nullopt); }, "GET", "assets/v1/assets/",
       json{{"external_id", "ext-9"}, {"status", "ACTIVE"}}, nullptr,
       [](const json& r) { EXPECT_EQ(r, json::array()); }},
      {"POST with query and body", [](TarnelAPI& a) { return a.create_asset("clip.v2.mov"); }, "POST",
       "assets/v1/assets/", json{{"apply_default_acls", "False"}}, json{{"title", "clip.v2"}},
       [](const json& r) { EXPECT_EQ(r["title"], "clip.v2"); }},
      {"whole name kept", [](TarnelAPI& a) { return a.create_asset("clip.v2.mov", true); }, "POST",
       "assets/v1/assets/", json{{"apply_default_acls", "False"}}, json{{"title", "clip.v2.mov"}}, nullptr},
      {"PATCH", [](TarnelAPI& a) { return a.update_asset_version("asset-1", "ver-1", {{"status", "ACTIVE"}}, "c"); },
       "PATCH", "assets/v1/assets/asset-1/versions/ver-1/", json::object(), json{{"status", "ACTIVE"}}, nullptr},
      {"text", [](TarnelAPI& a) { return json(a.get_transcription("asset-1", "SRT")); }, "GET",
       "assets/v1/assets/asset-1/segments/srt/", json{{"segment_type", "TRANSCRIPTION"}}, nullptr,
       [](const json& r) { EXPECT_EQ(r, "1\n00:00 hello"); }},
      {"objects with paging and options",
       [](TarnelAPI& a) { return a.get_collection_contents("col-1", 2, 10, {}, {{"object_type", "ASSET"}}); }, "GET",
       "assets/v1/collections/col-1/contents/", json{{"object_type", "ASSET"}, {"page", "2"}, {"per_page", "10"}},
       nullptr, [](const json& r) { EXPECT_TRUE(r.is_array()); }},
      {"nothing", [](TarnelAPI& a) { a.delete_collection("col-1"); return json(); }, "DELETE",
       "assets/v1/collections/col-1/", json{{"trigger_storage_event", "True"}}, nullptr, nullptr},
  });
}

// A version made from another becomes the asset's current one; the asset
// answers with every version.
TEST_F(AssetsApi, VersionsFollowTheAsset) {
  auto asset = api_->create_asset("new.mov");
  const std::string id = asset["id"];
  EXPECT_TRUE(sink_->contains(fmt::format("Added asset <{}>", id)));
  ASSERT_EQ(asset["versions"].size(), 1u);
  auto v2 = api_->create_asset_version_from_another_version(id, asset["version_id"], "new.mov");
  EXPECT_EQ(v2["version_number"], 2);
  EXPECT_EQ(api_->get_asset(id)["version_id"], v2["id"]);
  api_->promote_asset_version(id, asset["version_id"]);
  EXPECT_EQ(api_->get_asset(id)["version_id"], asset["version_id"]);
  EXPECT_EQ(requests("versions/from/versions/")[0]["body"], json::object());
}

// The cloud refuses what an asset's guards forbid, and a PATCH naming a field
// the asset does not have.
TEST_F(AssetsApi, RefusalsKeepTheirStatus) {
  fake_->seed({{"assets", json::array({{{"id", "locked"}, {"title", "l"}, {"is_locked", true}},
                                       {{"id", "hidden"}, {"title", "h"}, {"acl_denied", true}}})}});
  struct Refusal {
    const char* name;
    std::function<void()> call;
    int status;
  };
  std::vector<Refusal> refusals = {
      {"locked", [&] { api_->update_asset("locked", {{"title", "x"}}); }, 423},
      {"hidden", [&] { api_->get_asset("hidden"); }, 403},
      {"unknown field", [&] { api_->update_asset("asset-1", {{"colour", "red"}}); }, 400},
      {"absent", [&] { api_->get_asset("nope", nullptr, {404}); }, 404},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    try {
      r.call();
      ADD_FAILURE() << "no exception";
    } catch (const APIException& e) {
      EXPECT_EQ(e.status_code, r.status);
    }
  }
}

}  // namespace
}  // namespace tsg
