// Endpoint catalogue: temporary file sets and exports, keyframes, proxies and
// subtitles, against the cloud fake.
#include <gtest/gtest.h>

#include "cloud/catalogue_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::CAT_STORAGE;
using testing::CatalogueCase;

// Tests that calls for temporary file sets, keyframes, proxies and subtitles send the exact
// request and return what the fake answers. The catalogue test first creates a temporary file on
// its own, because two of its fields depend on the clock, and then passes the other calls to
// run_cases as a table. Those calls share the fake's state, from the first file made to the
// deleted set at the end. The proxy test covers a refused PATCH and the same change accepted
// afterwards.
class MediaApi : public testing::CatalogueFake {};

// The steps build on each other: the file created first is the one counted by the "objects" case,
// and the delete case removes the set that the last call then fails to find.
TEST_F(MediaApi, ShapesOfTheCatalogue) {
  fake_->seed({{"temporary_file_sets", json::array({{{"id", "tfs-1"}, {"asset_id", "asset-1"}}})},
               {"keyframes", json::array({{{"id", "kf-1"}, {"asset_id", "asset-1"}, {"method", "S3"},
                                           {"type", "POSTER"}, {"status", "CLOSED"}}})}});
  // A file that cannot be read is sent with the current time and size 0.
  auto made = api_->create_temporary_file("tfs-1", CAT_STORAGE, "asset-1", "x.mov", "x.mov", "out",
                                          "/nonexistent/x.mov", "fmt-1");
  EXPECT_EQ(made["status"], "OPEN");
  // This flag goes in the query as the text "False", not in the body.
  EXPECT_EQ(requests("temporary_files/$")[0]["query"], (json{{"store", "False"}}));
  auto temporary = requests("temporary_files/$")[0]["body"];
  EXPECT_EQ(temporary["file_date_created"], temporary["file_date_modified"]);
  // The two times cannot be known beforehand, so they are compared with each other and then
  // removed, which lets the rest of the body be compared as a whole. An extra or missing key fails
  // that comparison.
  temporary.erase("file_date_created");
  temporary.erase("file_date_modified");
  EXPECT_EQ(temporary, (json{{"file_set_id", "tfs-1"}, {"name", "x.mov"}, {"original_name", "x.mov"},
                             {"directory_path", "out"}, {"size", 0}, {"storage_id", CAT_STORAGE},
                             {"format_id", "fmt-1"}, {"type", "FILE"}}));
  // Each case must produce exactly one request. run_cases clears the log before each call, so the
  // file created above does not count.
  run_cases({
      {"POST with ids as text",
       [](TarnelAPI& a) {
         return a.create_temporary_fileset("asset-1", json::array({"c1"}), "fmt-1", CAT_STORAGE, "out", "x", "job-7");
       },
       "POST", "files/v1/assets/asset-1/temporary_file_sets/", json::object(),
       json{{"base_dir", "out"}, {"name", "x"}, {"component_ids", {"c1"}}, {"format_id", "fmt-1"},
            {"storage_id", CAT_STORAGE}, {"job_id", "job-7"}},
       [](const json& r) { EXPECT_EQ(r["status"], "ACTIVE"); }},
      {"objects", [](TarnelAPI& a) { return a.get_files_for_temporary_file_set("asset-1", "tfs-1"); }, "GET",
       "files/v1/assets/asset-1/temporary_file_sets/tfs-1/files/", json::object(), nullptr,
       [](const json& r) { EXPECT_EQ(r.size(), 1u); }},
      {"page with signed URLs", [](TarnelAPI& a) { return a.get_keyframes("asset-1"); }, "GET",
       "files/v1/assets/asset-1/keyframes/", json{{"generate_signed_post_url", "True"}}, nullptr,
       [](const json& r) {
         // Asserted before the element is read, because indexing a const JSON array past its end
         // is undefined behaviour.
         ASSERT_EQ(r["objects"].size(), 1u);
         EXPECT_TRUE(r["objects"][0]["upload_credentials"].is_object());
       }},
      {"PATCH", [](TarnelAPI& a) { return a.update_keyframe("asset-1", "kf-1", {{"status", "CLOSED"}}); }, "PATCH",
       "files/v1/assets/asset-1/keyframes/kf-1/", json::object(), json{{"status", "CLOSED"}}, nullptr},
      {"response",
       [](TarnelAPI& a) { return json(a.delete_files_for_temporary_file_set("asset-1", "tfs-1").status); }, "DELETE",
       "files/v1/assets/asset-1/temporary_file_sets/tfs-1/", json{{"delete_cloud_objects", "True"}}, nullptr,
       [](const json& r) { EXPECT_EQ(r, 204); }},
      {"subtitle", [](TarnelAPI& a) { return a.add_subtitle("asset-1", "WEBVTT", "clip.vtt", "fmt-1"); }, "POST",
       "files/v1/assets/asset-1/subtitles/", json::object(),
       json{{"language", "UNKNOWN"}, {"closed_captions", false}, {"name", "clip.vtt"}, {"format_id", "fmt-1"},
            {"content", "WEBVTT"}},
       nullptr},
  });
  EXPECT_TRUE(sink_->contains("Delete temporary file set files: delete_cloud_objects=True"));
  EXPECT_TRUE(sink_->contains("Added subtitle for asset<asset-1>"));
  // The set is gone with its files.
  try {
    // Called directly because run_cases asserts that a call does not throw and that its status is
    // below 300.
    api_->get_files_for_temporary_file_set("asset-1", "tfs-1");
    FAIL() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 404);
  }
}

// A PATCH naming a field the cloud's proxy does not have is refused, naming it.
TEST_F(MediaApi, ProxyPatchRefusesUnknownFields) {
  auto proxy = api_->create_proxy("asset-1", "S3", {{"name", "p.mp4"}, {"codec", "h264"}});
  EXPECT_EQ(proxy["status"], "AWAITED");
  try {
    // The status change is valid by itself, so the unknown field is the sole reason for the
    // refusal.
    api_->update_proxy("asset-1", proxy["id"], {{"status", "CLOSED"}, {"colour", "red"}});
    FAIL() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 400);
    EXPECT_NE(std::string(e.what()).find("colour"), std::string::npos);
  }
  // The same change without the extra field goes through, so the refused PATCH did not leave the
  // proxy unusable.
  EXPECT_EQ(api_->update_proxy("asset-1", proxy["id"], {{"status", "CLOSED"}})["status"], "CLOSED");
  EXPECT_EQ(api_->get_asset_proxies("asset-1", "ver-1")["objects"].size(), 1u);
}

}  // namespace
}  // namespace tsg
