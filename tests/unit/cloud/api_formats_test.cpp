// Endpoint catalogue: formats and file sets, against the cloud fake.
#include <gtest/gtest.h>

#include "cloud/catalogue_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::CatalogueCase;

// Tests the client's format and file-set calls in two ways. The retry tests plant faults or a body
// limit in the fake and then count and inspect the requests it recorded. The catalogue test hands
// run_cases a table in which each entry makes one call and states the exact method, path, query
// and body expected. The inherited SetUp reseeds asset-1, ver-1, fmt-1, fs-1 and file-1 for each
// test, so tests do not depend on each other, but entries of one table share the fake's state and
// run in order.
class FormatsApi : public testing::CatalogueFake {};

// The XMP entry sits between the two media entries, so dropping it moves AUDIO from index 2 to
// index 1. Each call builds a new map, which matters because create_format cuts the component list
// of the map it is given.
json metadata_map() {
  return {{"has_video", true},
          {"format_metadata", {{"format", "MPEG-4"}}},
          {"components", json::array({{{"type", "VIDEO"}, {"codec", "h264"}},
                                      {{"type", "XMP"}, {"packet", std::string(64, 'x')}},
                                      {{"type", "AUDIO"}, {"codec", "aac"}}})}};
}

// Refused as too large three times: full components, then the media types
// only, then none; the third refusal reaches the caller, and every attempt
// keeps the name, version and archive status.
TEST_F(FormatsApi, CreateFormatShrinksComponentsOnEachRefusal) {
  // The fault is used up after three answers, so a fourth attempt would no longer meet it.
  fake_->add_fault({{"method", "POST"}, {"path", "/formats/$"}, {"status", 413}, {"times", 3}});
  json metadata = metadata_map();
  try {
    api_->create_format("asset-1", metadata, "", "ver-1", nullptr, 0, true);
    // Reached only when the call did not throw; without it the test would skip the status check
    // and carry on.
    FAIL() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 413);
  }
  auto posts = requests("assets/asset-1/formats/$");
  ASSERT_EQ(posts.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& p : posts) {
    EXPECT_EQ(p["body"]["name"], "Video");
    EXPECT_EQ(p["body"]["version_id"], "ver-1");
    EXPECT_EQ(p["body"]["archive_status"], "ARCHIVED");
    // The format_metadata object travels as a one-element list under "metadata"; has_video and the
    // components are not part of it.
    EXPECT_EQ(p["body"]["metadata"], json::array({{{"format", "MPEG-4"}}}));
    sizes.push_back(p["body"]["components"].size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 2, 0}));
  // Index 1 held XMP in the first post, so AUDIO here shows which entry was dropped and that the
  // others kept their order.
  EXPECT_EQ(posts[1]["body"]["components"][1]["type"], "AUDIO");
  // The map is cut in place, so after the last attempt the caller is left with an empty list too.
  EXPECT_EQ(metadata["components"], json::array());
  EXPECT_TRUE(sink_->contains("0:Body size limit exceeded:"));
  EXPECT_TRUE(sink_->contains("XMP metadata removed from format components due to size limits!"));
  EXPECT_TRUE(sink_->contains("Using empty format components due to size limits!"));
}

// The fake's own body limit answers 413; the second attempt fits and the
// caller's map keeps the cut list.
TEST_F(FormatsApi, CreateFormatSucceedsOnceTheBodyFits) {
  fake_->seed({{"fake_settings", json::array({{{"id", "limits"}, {"format_body_limit", 250}}})}});
  json metadata = metadata_map();
  // The 400-character packet alone is over the limit of 250, so the first body must be refused,
  // and the one without XMP fits. That gives two posts and two components left.
  metadata["components"][1]["packet"] = std::string(400, 'x');
  auto format = api_->create_format("asset-1", metadata, "ORIGINAL");
  EXPECT_EQ(format["name"], "ORIGINAL");
  // No version was passed in; the answer carries the version of the seeded asset.
  EXPECT_EQ(format["version_id"], "ver-1");
  EXPECT_EQ(requests("assets/asset-1/formats/$").size(), 2u);
  EXPECT_EQ(metadata["components"].size(), 2u);
  EXPECT_TRUE(sink_->contains(fmt::format("Added format <{}>", format["id"].get<std::string>())));
}

// One row: the data handed to update_format, the status planted for the first PATCH, how many
// PATCH requests must be seen, and whether the exception reaches the caller.
struct UpdateCase {
  const char* name;
  json data;
  int status;
  size_t patches;
  bool raises;
};

// A retry needs both a 500 and a components key, even one holding an empty list. The first row
// lacks the key and the third has another status, so each sends one PATCH and raises; the second
// row sends two and succeeds.
TEST_F(FormatsApi, UpdateFormatRetriesOnceWithoutComponents) {
  std::vector<UpdateCase> cases = {
      {"500 without components", {{"status", "ACTIVE"}}, 500, 1, true},
      {"500 with components", {{"status", "ACTIVE"}, {"components", json::array()}}, 500, 2, false},
      {"404 is not a size refusal", {{"components", json::array()}}, 404, 1, true},
  };
  // Taken by value because update_format changes the data it is given, and the table should keep
  // its rows as written.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    fake_->clear_faults();
    fake_->add_fault({{"method", "PATCH"}, {"path", "/formats/fmt-1/$"}, {"status", c.status}, {"times", 1}});
    bool raised = false;
    try {
      api_->update_format("asset-1", "fmt-1", c.data);
    } catch (const APIException& e) {
      raised = true;
      EXPECT_EQ(e.status_code, c.status);
    }
    EXPECT_EQ(raised, c.raises);
    auto patches = requests("formats/fmt-1/$");
    ASSERT_EQ(patches.size(), c.patches);
    if (c.patches == 2) {
      EXPECT_FALSE(patches[1]["body"].contains("components"));
      // The key is erased from the caller's object as well, not just from the second request.
      EXPECT_FALSE(c.data.contains("components"));
    }
  }
}

// The order of the cases matters: the first deletes fmt-1 and the second adds a file set to it,
// and later cases expect two sets and a DELETED format status.
TEST_F(FormatsApi, ShapesOfTheCatalogue) {
  // Gives fs-1 a second file beside the seeded file-1, because the log line with the file count is
  // written for two files but not for one.
  fake_->seed({{"files", json::array({{{"id", "file-2"}, {"asset_id", "asset-1"}, {"file_set_id", "fs-1"},
                                       {"storage_id", testing::CAT_STORAGE}, {"name", "b.wav"}, {"type", "FILE"}}})}});
  // Query values are recorded as text, so false appears as "False" and 5 as "5", while a boolean
  // in a body stays a JSON false.
  run_cases({
      {"map, empty answer gives null",
       [](TarnelAPI& a) { return a.delete_format("asset-1", "fmt-1"); }, "DELETE",
       "files/v1/assets/asset-1/formats/fmt-1/", json{{"immediately", "False"}}, nullptr,
       [](const json& r) { EXPECT_TRUE(r.is_null()); }},
      {"POST with optional keys",
       [](TarnelAPI& a) {
         return a.create_fileset("asset-1", json::array({"c1"}), "fmt-1", testing::CAT_STORAGE, "media", "clip.mov");
       },
       "POST", "files/v1/assets/asset-1/file_sets/", json::object(),
       json{{"base_dir", "media"}, {"name", "clip.mov"}, {"component_ids", {"c1"}}, {"format_id", "fmt-1"},
            {"storage_id", testing::CAT_STORAGE}, {"is_archive", false}},
       [](const json& r) { EXPECT_EQ(r["version_id"], "ver-1"); }},
      {"objects, per_page sent when given",
       [](TarnelAPI& a) { return a.get_file_sets_for_format("asset-1", "fmt-1", 5, {{"status", "ACTIVE"}}); }, "GET",
       "files/v1/assets/asset-1/formats/fmt-1/file_sets/", json{{"per_page", "5"}, {"status", "ACTIVE"}}, nullptr,
       [](const json& r) {
         ASSERT_EQ(r.size(), 2u);  // fs-1 and the set made above
       }},
      {"page with the file's set and format status",
       [](TarnelAPI& a) { return a.get_files_for_file_set_response("asset-1", "fs-1"); }, "GET",
       "files/v1/assets/asset-1/file_sets/fs-1/files/", json::object(), nullptr,
       [](const json& r) {
         ASSERT_EQ(r["objects"].size(), 2u);
         EXPECT_EQ(r["objects"][0]["file_set_status"], "ACTIVE");
         EXPECT_EQ(r["objects"][0]["format_status"], "DELETED");  // deleted by the first case
       }},
      {"nothing, both flags sent", [](TarnelAPI& a) { a.delete_file_set("asset-1", "fs-1"); return json(); },
       "DELETE", "files/v1/assets/asset-1/file_sets/fs-1/", json{{"immediately", "False"}, {"keep_source", "False"}},
       nullptr, nullptr},
  });
  // run_cases clears the request log but not the captured log, so lines from earlier cases can
  // still be found here.
  EXPECT_TRUE(sink_->contains("asset-1:fs-1:Fileset files request returned 2 files:2"));
  EXPECT_TRUE(sink_->contains("Deleting file set<fs-1> of asset<asset-1>"));
}

TEST_F(FormatsApi, OneFileInTheSetLogsNoCount) {
  EXPECT_EQ(api_->get_files_for_file_set("asset-1", "fs-1").size(), 1u);
  EXPECT_FALSE(sink_->contains("Fileset files request returned"));
}

}  // namespace
}  // namespace tsg
