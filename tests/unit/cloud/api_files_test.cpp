// Endpoint catalogue: files, folders, uploads to issued URLs and edit
// proxies, against the cloud fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloud/catalogue_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::CAT_STORAGE;
using testing::CatalogueCase;
namespace fs = std::filesystem;

// Each test gets a scratch folder next to the seeded fake. The folder exists from SetUp to
// TearDown, so paths built from `dir_` are usable only inside a test body.
class FilesApi : public testing::CatalogueFake {
 protected:
  void SetUp() override {
    CatalogueFake::SetUp();
    // The folder is named after the running test, so two tests of this fixture do not share files.
    // The base SetUp has already run by this point, and TearDown undoes the two in reverse order.
    dir_ = testing::fresh_dir("tsg_files_api", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    fs::remove_all(dir_);
    CatalogueFake::TearDown();
  }
  // Returns the full path of the new file. The stream is a temporary that closes at the end of its
  // statement, so the bytes are on disk before the path is handed out. Binary mode keeps them
  // exact, which the size checks need.
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

// Covers the three outcomes of a lookup by path: no match gives null, one match gives the file,
// and several raise. The seeded twins differ only in their id, so "dup/x.mov" matches both.
TEST_F(FilesApi, GetFileByPathGivesNullTheFileOrRefusesSeveral) {
  fake_->seed({{"files", json::array({{{"id", "twin-a"}, {"storage_id", CAT_STORAGE}, {"directory_path", "dup"},
                                       {"name", "x.mov"}, {"type", "FILE"}},
                                      {{"id", "twin-b"}, {"storage_id", CAT_STORAGE}, {"directory_path", "dup"},
                                       {"name", "x.mov"}, {"type", "FILE"}}})}});
  EXPECT_TRUE(api_->get_file(CAT_STORAGE, "media/day1/none.mov").is_null());
  auto one = api_->get_file(CAT_STORAGE, "media/day1/clip.mov");
  EXPECT_EQ(one["id"], "file-1");
  EXPECT_EQ(one["format_id"], "fmt-1");
  EXPECT_EQ(one["format_status"], "ACTIVE");
  try {
    api_->get_file(CAT_STORAGE, "dup/x.mov");
    FAIL() << "no exception";
  } catch (const APIException& e) {
    EXPECT_STREQ(e.what(), "Query by 'path' should give unique match but returned more than 1 object");
    // The refusal comes from counting the matches, not from a failed HTTP answer, so the exception
    // carries no status.
    EXPECT_FALSE(e.status_code.has_value());
  }
  auto seen = requests("storages/.+/files/$");
  // One request for each lookup so far: none.mov, clip.mov and the twins. That makes index 1 the
  // clip.mov query. The backslash lookup has to stay below this count.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1]["query"], (json{{"path", "media/day1/clip.mov"}, {"path_separator", "/"}}));
  // Another separator names the same file.
  EXPECT_EQ(api_->get_file(CAT_STORAGE, "media\\day1\\clip.mov", "\\")["id"], "file-1");
}

TEST_F(FilesApi, ShapesOfTheCatalogue) {
  run_cases({
      {"objects by name prefix and count line",
       [](TarnelAPI& a) { return a.get_storage_files(CAT_STORAGE, {}, {{"name", "cl*"}}); }, "GET",
       "files/v1/storages/storage-1/files/", json{{"name", "cl*"}}, nullptr,
       [](const json& r) {
         // The pattern "cl*" has to select clip.mov alone; the count line checked after the table
         // relies on this single match too.
         ASSERT_EQ(r.size(), 1u);
         EXPECT_EQ(r[0]["id"], "file-1");
       }},
      {"objects by checksum", [](TarnelAPI& a) { return a.get_files_by_checksum("abc123"); }, "GET",
       "files/v1/files/checksum/abc123/", json::object(), nullptr,
       [](const json& r) { EXPECT_EQ(r.size(), 1u); }},
      {"map with query", [](TarnelAPI& a) { return a.get_asset_file("asset-1", "file-1"); }, "GET",
       "files/v1/assets/asset-1/files/file-1/",
       json{{"content_disposition", "inline"}, {"generate_signed_post_url", "False"}}, nullptr,
       [](const json& r) { EXPECT_EQ(r["file_set_status"], "ACTIVE"); }},
      {"PATCH by path",
       [](TarnelAPI& a) {
         return a.update_file_by_path(CAT_STORAGE, nullptr,
                                      {{"directory_path", "media/day1"}, {"name", "clip.mov"}, {"status", "MISSING"}});
       },
       "PATCH", "files/v1/storages/storage-1/files/", json::object(),
       json{{"directory_path", "media/day1"}, {"name", "clip.mov"}, {"status", "MISSING"}},
       [](const json& r) { EXPECT_EQ(r["status"], "MISSING"); }},
      {"response of the size check",
       [](TarnelAPI& a) {
         // The call returns a raw response, so it is repacked as JSON for the shared check. The
         // body is text and must be parsed before its `size` can be read.
         auto r = a.check_file_exists_on_cloud_storage(CAT_STORAGE, "media/day1", "clip.mov", true);
         return json{{"status", r.status}, {"body", json::parse(r.body)}};
       },
       "POST", "files/v1/files/storages/storage-1/", json{{"get_file_size", "True"}},
       json{{"directory_path", "media/day1"}, {"file_name", "clip.mov"}},
       [](const json& r) { EXPECT_EQ(r["body"]["size"], 10); }},
      {"POST without a body", [](TarnelAPI& a) { return a.create_subtitle("asset-1", "file-1"); }, "POST",
       "files/v1/assets/asset-1/files/file-1/subtitles/", json::object(), nullptr,
       [](const json& r) { EXPECT_EQ(r["status"], "READY"); }},
      {"edit proxy settings on 201",
       [](TarnelAPI& a) {
         // The expected body also lists `force_storage_id`, `file_suffix` and `allow_mxf`, which
         // this call does not pass: they are the defaults being sent. The name goes out as
         // "clip.mov", and only the answer carries the "-edit_proxy" part.
         return a.create_edit_proxy(CAT_STORAGE, "asset-1", "ver-1", "file-1", "proxies", "clip.mov", 720, 1280);
       },
       "POST", "files/v1/assets/asset-1/files/file-1/edit_proxies/", json::object(),
       json{{"storage_id", CAT_STORAGE}, {"version_id", "ver-1"}, {"directory_path", "proxies"}, {"name", "clip.mov"},
            {"height", 720}, {"width", 1280}, {"force_storage_id", false}, {"file_suffix", ""}, {"allow_mxf", true}},
       [](const json& r) { EXPECT_EQ(r["name"], "clip-edit_proxy.mov"); }},
  });
  // Logged by the first row of the table, whose filter matched one file.
  EXPECT_TRUE(sink_->contains("storage-1:Storage files request returned 1 file(s):1"));
  // The object is absent: 404 still raises.
  try {
    api_->check_file_exists_on_cloud_storage(CAT_STORAGE, "media", "gone.mov");
    FAIL() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 404);
  }
}

TEST_F(FilesApi, EditProxyAnsweredWithOtherSuccessGivesEmptyMap) {
  // The fault replaces the usual answer with a 200. That is a success, so nothing is raised, but
  // it is not the 201 that brings settings, so the caller gets an empty object and the body goes
  // to the log.
  fake_->add_fault({{"method", "POST"}, {"path", "edit_proxies/$"}, {"status", 200}, {"body", {{"queued", true}}}});
  auto r = api_->create_edit_proxy(CAT_STORAGE, "asset-1", std::nullopt, "file-1", "p", "clip.mov", 720, 1280);
  EXPECT_EQ(r, json::object());
  // Both spellings are accepted because they differ only in the space after the colon of the
  // logged JSON.
  EXPECT_TRUE(sink_->contains("Didn't crete edit proxy 200 {\"queued\": true}") ||
              sink_->contains("Didn't crete edit proxy 200 {\"queued\":true}"));
}

// Size and dates come from the file; a missing file gets now and the size
// given; a size that differs is logged and the size read is sent.
TEST_F(FilesApi, CreateFileTakesItsFactsFromDisk) {
  // Ten bytes, which is where the 10 in the table below comes from.
  const auto present = write("a.mov", "0123456789");
  struct Case {
    const char* name;
    std::string path;
    std::optional<long long> given;
    json size_sent;
    const char* logged;
  };
  // In "differs" the caller claims 7 while the file holds 10, so 10 is sent and the log names the
  // given size before the read one. In "missing" the path is never created, so the given 5 is all
  // there is to send.
  std::vector<Case> cases = {
      {"read", present.string(), std::nullopt, 10, nullptr},
      {"differs", present.string(), 7, 10, ":7:10:file sizes do not match!"},
      {"missing", (dir_ / "gone.mov").string(), 5, 5, ":failed to read file stats! Set time to '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and log lines are cleared for each case; otherwise the single-POST check would fail
    // from the second case on, and a log line from an earlier case could satisfy a later one.
    fake_->clear_requests();
    sink_->clear();
    auto file = api_->create_file("asset-1", "fs-1", CAT_STORAGE, "a.mov", "media/./day1", c.path, "a.mov", "sum",
                                  false, std::nullopt, "OPEN", std::nullopt, c.given);
    auto post = requests("assets/asset-1/files/$");
    ASSERT_EQ(post.size(), 1u);
    const auto& body = post[0]["body"];
    EXPECT_EQ(body["size"], c.size_sent);
    // The folder was passed as "media/./day1"; the "." segment is dropped before sending.
    EXPECT_EQ(body["directory_path"], "media/day1");
    EXPECT_EQ(body["name"], "a.mov");
    EXPECT_EQ(body["type"], "FILE");
    EXPECT_EQ(body["status"], "OPEN");
    // An absent format id is left out of the body altogether, not sent as null.
    EXPECT_FALSE(body.contains("format_id"));
    EXPECT_TRUE(body["file_date_created"].is_string());
    if (c.logged) EXPECT_TRUE(sink_->contains(c.logged));
    EXPECT_EQ(file["format_id"], "fmt-1");  // from its file set
    EXPECT_TRUE(sink_->contains(fmt::format("Added file <{}>", file["id"].get<std::string>())));
  }
}

TEST_F(FilesApi, CreateFolderSendsTheFolderDates) {
  fs::create_directories(dir_ / "media" / "day2");
  // The last argument is the root under which the folder lies on disk, so root, directory path and
  // filename together name the media/day2 created above.
  auto folder = api_->create_folder(CAT_STORAGE, json{{"directory_path", "media"}, {"filename", "day2"}}, dir_.string());
  EXPECT_EQ(folder["type"], "DIRECTORY");
  auto body = requests("storages/storage-1/files/$")[0]["body"];
  EXPECT_EQ(body["name"], "day2");
  EXPECT_EQ(body["original_name"], "day2");
  EXPECT_EQ(body["directory_path"], "media");
  // Only the type is checked, since the value depends on when the test ran.
  EXPECT_TRUE(body["file_date_modified"].is_string());
  EXPECT_TRUE(sink_->contains("Created folder 'media/day2'"));
}

// The form arrives with the credential fields in order and then `file`; the
// PUT with the exact bytes, again whole after a 503. Neither carries the
// service's headers, and no log line shows the URLs' signatures.
TEST_F(FilesApi, UploadFileBothWaysAsTheFakeReceivedIt) {
  std::string bytes;
  // A repeating alphabet instead of one letter, so lost or shifted bytes change the checksum as
  // well as the size.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>('a' + i % 26);
  const auto path = write("thumb.jpg", bytes);

  auto form_kf = api_->create_keyframe("asset-1", "S3", {{"name", "clip-keyframe_map.jpg"}, {"type", "KEYFRAME_MAP"}});
  ASSERT_TRUE(form_kf["upload_credentials"].is_object());
  // The credentials choose the method: an object leads to a form POST, null to the plain PUT
  // further down.
  api_->upload_file(form_kf["upload_url"], form_kf["upload_credentials"], path.string(), 70000);

  auto put_proxy = api_->create_proxy("asset-1", "GCS", {{"name", "clip-lowres.mp4"}});
  ASSERT_TRUE(put_proxy["upload_credentials"].is_null());
  // Only the first PUT fails; the second one reaches the upload handler.
  fake_->add_fault({{"method", "PUT"}, {"path", "^/uploads/"}, {"status", 503}, {"times", 1}});
  api_->upload_file(put_proxy["upload_url"], nullptr, path.string());

  auto got = fake_->state()["received_uploads"];
  // The refused PUT is not counted among the received uploads, though it does appear in the
  // request list checked below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["method"], "POST");
  // Compared as an array of pairs, because an object would lose the order of the form fields.
  EXPECT_EQ(got[0]["fields"], (json::array({{"key", form_kf["upload_credentials"]["key"]},
                                            {"policy", "fake-policy"},
                                            {"x-amz-signature", "fake-signature"}})));
  EXPECT_EQ(got[0]["file_field"], "file");
  EXPECT_EQ(got[0]["size"], bytes.size());
  EXPECT_EQ(got[1]["method"], "PUT");
  EXPECT_EQ(got[1]["size"], bytes.size());
  // Equal checksums show that the retried PUT sent the file from its start, not from where the
  // first attempt stopped.
  EXPECT_EQ(got[1]["md5"], got[0]["md5"]);
  for (const auto& g : got) EXPECT_FALSE(g["service_headers"].get<bool>());

  auto puts = requests("^/uploads/proxies/");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0]["status"], 503);
  EXPECT_EQ(puts[1]["status"], 200);
  // One retry, hence a single wait of 60.
  EXPECT_EQ(sleeps_, (std::vector<double>{60}));
  // This pattern covers the form POST and both PUT attempts, so the refused one is held to the
  // same rules.
  for (const auto& r : requests("^/uploads/")) {
    EXPECT_FALSE(r["headers"].contains("Auth-Token"));
    EXPECT_FALSE(r["headers"].contains("App-ID"));
    EXPECT_TRUE(r["query"].contains("signature"));
  }
  // The issued URLs' signatures stay out of the logs.
  EXPECT_TRUE(sink_->contains("PUT call to "));
  // The loop above showed that the requests did carry a signature, so its absence here means it
  // was kept out of the log line, not that there was none.
  EXPECT_FALSE(sink_->contains("signature=sig-"));
}

}  // namespace
}  // namespace tsg
