// Lookups of objects that a create call made before its answer was lost,
// against the cloud fake's catalogue.
#include <gtest/gtest.h>

#include "cloud_fake_fixture.h"
#include "db/models.h"
#include "cloud/objects/create_lookup.h"
#include "cloud/tarnel_api.h"

#include <nlohmann/json.hpp>

namespace {

using namespace tsg;
using nlohmann::json;

// Tests the lookups that find an asset, format, file set or file which a create call already made,
// so that the caller can go on with it. The catalogue is full of near misses that differ from the
// right object in a single respect, such as title, version, status or storage. SetUp rebuilds it
// for each test, and the tests just search it. The helper id() turns each optional result into a
// plain string, so a hit and a miss are compared in the same way.
const char* const STORAGE = "5d6f0a40-0000-1000-8000-000000000001";
const char* const OTHER_STORAGE = "5d6f0a40-0000-1000-8000-000000000002";
// A registered asset (with its ORIGINAL format, file set and file), an empty
// asset of the same title (what a cut-off create left), an asset of another
// title.
const char* const REGISTERED = "0a000000-0000-1000-8000-000000000001";
const char* const EMPTY = "0a000000-0000-1000-8000-000000000002";
const char* const OTHER_TITLE = "0a000000-0000-1000-8000-000000000003";
// Just the formats refer to these ids; no version records are seeded.
const char* const VERSION_1 = "0b000000-0000-1000-8000-000000000001";
const char* const VERSION_2 = "0b000000-0000-1000-8000-000000000002";
const char* const ORIGINAL = "0c000000-0000-1000-8000-000000000001";
// This proxy and the next share asset and name; they differ in version and in status.
const char* const DELETED_PROXY = "0c000000-0000-1000-8000-000000000002";
const char* const PROXY_V2 = "0c000000-0000-1000-8000-000000000003";
// The two sets share asset, format and name, so the storage alone tells them apart.
const char* const LOCAL_SET = "0d000000-0000-1000-8000-000000000001";
const char* const OTHER_SET = "0d000000-0000-1000-8000-000000000002";
const char* const LOCAL_FILE = "0e000000-0000-1000-8000-000000000001";

// The fake is started once for the whole suite and kept in a static member, because the suite
// hooks are static; the client is built anew for each test.
class CreateLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    // The asset records are alike except for id and title, so REGISTERED and EMPTY can be told
    // apart only by the objects that hang on them.
    auto asset = [](const char* id, const char* title) {
      return json{{"id", id}, {"title", title}, {"status", "ACTIVE"}, {"asset_type", "ASSET"}};
    };
    fake_.fresh(
        {{"assets", json::array({asset(REGISTERED, "clip"), asset(EMPTY, "clip"), asset(OTHER_TITLE, "other")})},
         {"formats",
          json::array({{{"id", ORIGINAL}, {"asset_id", REGISTERED}, {"name", "ORIGINAL"}, {"version_id", VERSION_1},
                        {"status", "ACTIVE"}},
                       {{"id", DELETED_PROXY}, {"asset_id", REGISTERED}, {"name", "proxy"}, {"version_id", VERSION_1},
                        {"status", "DELETED"}},
                       {{"id", PROXY_V2}, {"asset_id", REGISTERED}, {"name", "proxy"}, {"version_id", VERSION_2},
                        {"status", "ACTIVE"}}})},
         {"file_sets", json::array({{{"id", LOCAL_SET}, {"asset_id", REGISTERED}, {"format_id", ORIGINAL},
                                     {"storage_id", STORAGE}, {"name", "clip.mov"}, {"status", "ACTIVE"}},
                                    {{"id", OTHER_SET}, {"asset_id", REGISTERED}, {"format_id", ORIGINAL},
                                     {"storage_id", OTHER_STORAGE}, {"name", "clip.mov"}, {"status", "ACTIVE"}}})},
         {"files", json::array({{{"id", LOCAL_FILE}, {"asset_id", REGISTERED}, {"file_set_id", LOCAL_SET},
                                 {"format_id", ORIGINAL}, {"storage_id", STORAGE}, {"directory_path", "media"},
                                 {"name", "clip.mov"}, {"status", "CLOSED"}, {"type", "FILE"}}})}});
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits requested by the client return at once, which keeps the tests fast.
    api_->sleeper = [](double) {};
  }
  // Builds a row in memory with just a folder, a name and a type; it is not saved to the database.
  static FileModel row(const std::string& dir, const std::string& name) {
    FileModel f;
    f.directory_path = dir;
    f.filename = name;
    f.file_type = FILE_TYPE_FILE;
    return f;
  }
  // A found object without an id gives "<no id>", so it cannot be mistaken for a miss.
  static std::string id(const std::optional<json>& found) {
    return found ? found->value("id", std::string("<no id>")) : std::string("<none>");
  }

  static inline tsg::testing::SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
};

TEST_F(CreateLookup, AssetOfANewFileIsTheEmptyOneOfItsTitle) {
  // Another "clip" that has a format belongs to a registration that went on.
  EXPECT_EQ(id(tarnel::find_created_asset(*api_, row("media/day2", "clip.mov"), STORAGE, false)), EMPTY);
  EXPECT_EQ(id(tarnel::find_created_asset(*api_, row("media", "other.mxf"), STORAGE, false)), OTHER_TITLE);
  // Titled with the extension, no asset matches.
  EXPECT_EQ(id(tarnel::find_created_asset(*api_, row("media/day2", "clip.mov"), STORAGE, true)), "<none>");
  EXPECT_EQ(id(tarnel::find_created_asset(*api_, row("media", "nothing.mov"), STORAGE, false)), "<none>");
}

// The title and flag are those of the new-file case and only the folder differs. The file found at
// media/clip.mov takes precedence over the title search, which would have given EMPTY.
TEST_F(CreateLookup, AssetOfAFileAlreadyRegisteredAtItsPathIsThatFilesAsset) {
  EXPECT_EQ(id(tarnel::find_created_asset(*api_, row("media", "clip.mov"), STORAGE, false)), REGISTERED);
}

TEST_F(CreateLookup, FormatByNameSkipsDeletedOnesAndOtherVersions) {
  // The lookup returns the format's record and not just its id, so the name can be read from it as
  // well.
  json full = *tarnel::find_created_format(*api_, REGISTERED, "ORIGINAL", VERSION_1);
  EXPECT_EQ(full.at("id"), ORIGINAL);
  EXPECT_EQ(full.at("name"), "ORIGINAL");
  // Version 1 does have a format named "proxy", but it is DELETED and therefore does not count.
  EXPECT_EQ(id(tarnel::find_created_format(*api_, REGISTERED, "proxy", std::string(VERSION_1))), "<none>");
  EXPECT_EQ(id(tarnel::find_created_format(*api_, REGISTERED, "proxy", std::string(VERSION_2))), PROXY_V2);
  // Without a version that filter is dropped, yet the deleted proxy is still skipped, which leaves
  // the one of version 2.
  EXPECT_EQ(id(tarnel::find_created_format(*api_, REGISTERED, "proxy", std::nullopt)), PROXY_V2);
  EXPECT_EQ(id(tarnel::find_created_format(*api_, EMPTY, "ORIGINAL", std::nullopt)), "<none>");
}

TEST_F(CreateLookup, FileSetByNameOnTheGivenStorage) {
  EXPECT_EQ(id(tarnel::find_created_file_set(*api_, REGISTERED, ORIGINAL, STORAGE, "clip.mov")), LOCAL_SET);
  EXPECT_EQ(id(tarnel::find_created_file_set(*api_, REGISTERED, ORIGINAL, OTHER_STORAGE, "clip.mov")), OTHER_SET);
  // The name has to match in full; "clip2.mov" does not find "clip.mov".
  EXPECT_EQ(id(tarnel::find_created_file_set(*api_, REGISTERED, ORIGINAL, STORAGE, "clip2.mov")), "<none>");
}

TEST_F(CreateLookup, FileOfTheSetByFolderAndName) {
  EXPECT_EQ(id(tarnel::find_created_file(*api_, REGISTERED, LOCAL_SET, "media", "clip.mov")), LOCAL_FILE);
  // A leading slash in the folder is ignored, so "/media" and "media" name the same place.
  EXPECT_EQ(id(tarnel::find_created_file(*api_, REGISTERED, LOCAL_SET, "/media", "clip.mov")), LOCAL_FILE);
  // The folder is compared as a whole: a file in media is not found under media/day2.
  EXPECT_EQ(id(tarnel::find_created_file(*api_, REGISTERED, LOCAL_SET, "media/day2", "clip.mov")), "<none>");
  // The search stays within the given set. The same folder and name exist in LOCAL_SET, but
  // OTHER_SET has no files.
  EXPECT_EQ(id(tarnel::find_created_file(*api_, REGISTERED, OTHER_SET, "media", "clip.mov")), "<none>");
}

}  // namespace
