// Asset, format, file-set, proxy and ACL helpers against the cloud fake.
#include "cloud/objects/asset.h"

#include "cloud/objects/common_assets.h"
#include "cloud/objects/helpers_fixture.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::TarnelHelpersTest;

// Tests the helpers for assets, formats, file sets, proxies, history entries and ACLs. Each test
// seeds the fake, calls a helper and then reads back what it left behind: recorded requests, the
// fake's stored records, local database rows or log lines. Much of it settles which failures
// become an empty or false result, which are just logged, and which reach the caller as
// APIException. SetUp provides one asset with a version and an ORIGINAL format; seeding an id
// again inside a test changes that record.
const std::string ASSET = "a1a1a1a1-0000-4000-8000-000000000001";
const std::string VERSION = "b1b1b1b1-0000-4000-8000-000000000001";
const std::string FORMAT = "f1f1f1f1-0000-4000-8000-000000000001";

class TarnelAsset : public TarnelHelpersTest {
 protected:
  void SetUp() override {
    TarnelHelpersTest::SetUp();
    // Asset and format start as ARCHIVED, while the version has no archive status at all. A status
    // read from the version later must therefore have been written by the helper.
    fake_->seed({{"assets", json::array({{{"id", ASSET}, {"status", "ACTIVE"}, {"version_id", VERSION},
                                          {"archive_status", "ARCHIVED"}}})},
                 {"versions", json::array({{{"id", VERSION}, {"asset_id", ASSET}, {"version_number", 1}}})},
                 {"formats", json::array({{{"id", FORMAT}, {"asset_id", ASSET}, {"name", "ORIGINAL"},
                                           {"status", "ACTIVE"}, {"archive_status", "ARCHIVED"}}})}});
  }
  // Adds one proxy for each status, all on the same asset and version, so the status is the only
  // thing that differs.
  void seed_proxies(const std::vector<std::string>& statuses) {
    json proxies = json::array();
    for (const auto& s : statuses) proxies.push_back({{"asset_id", ASSET}, {"version_id", VERSION}, {"status", s}});
    fake_->seed({{"proxies", proxies}});
  }
};

// With no proxies, or just MISSING and DELETED ones, the answer is false; adding FAILED and CLOSED
// ones turns it to true.
TEST_F(TarnelAsset, HasProxyCountsEveryProxyThatIsNotGone) {
  EXPECT_FALSE(tarnel::has_proxy(*api_, ASSET, VERSION));
  seed_proxies({"MISSING", "DELETED"});
  EXPECT_FALSE(tarnel::has_proxy(*api_, ASSET, VERSION));
  seed_proxies({"FAILED", "CLOSED"});
  EXPECT_TRUE(tarnel::has_proxy(*api_, ASSET, VERSION));
  // An unknown asset reads 404: logged, no proxies.
  EXPECT_FALSE(tarnel::has_proxy(*api_, "a1a1a1a1-0000-4000-8000-0000000000ff", VERSION, "x/y.mov"));
  EXPECT_TRUE(sink_->contains("x/y.mov:a1a1a1a1-0000-4000-8000-0000000000ff:" + VERSION +
                              ":get asset proxies request failed"));
}

// The readers turn a 404 into an empty optional, but get_asset lets a 500 through as an exception.
// A caller can thus tell an absent object from a failed read.
TEST_F(TarnelAsset, ReadersGiveAbsentFor404) {
  const std::string unknown = "a1a1a1a1-0000-4000-8000-0000000000fe";
  EXPECT_FALSE(tarnel::get_asset(*api_, unknown));
  EXPECT_TRUE(tarnel::get_asset(*api_, ASSET));
  EXPECT_FALSE(tarnel::get_format(*api_, ASSET, "f1f1f1f1-0000-4000-8000-0000000000fe"));
  EXPECT_FALSE(tarnel::get_file_set(*api_, ASSET, "e1e1e1e1-0000-4000-8000-0000000000fe"));
  auto original = tarnel::get_original_format(*api_, ASSET);
  // Dereferencing an empty optional is undefined, so the test has to stop here if nothing was
  // found.
  ASSERT_TRUE(original);
  EXPECT_EQ((*original)["id"], FORMAT);
  EXPECT_TRUE(tarnel::is_asset_archived(*api_, ASSET));
  // The asset was reported as archived just before; once access is denied the helper answers false
  // instead of raising.
  fake_->seed({{"assets", json::array({{{"id", ASSET}, {"acl_denied", true}}})}});
  EXPECT_FALSE(tarnel::is_asset_archived(*api_, ASSET));  // 403
  fault("GET", "assets/v1/assets/", 500);
  EXPECT_THROW(tarnel::get_asset(*api_, ASSET), APIException);
}

// The ids are compared as an ordered list: a set stored with c1, c2 is found for c1, c2 but not
// for c2, c1.
TEST_F(TarnelAsset, FileSetsByComponentIdsKeepTheirOrder) {
  fake_->seed({{"file_sets", json::array({{{"asset_id", ASSET}, {"format_id", FORMAT}, {"status", "ACTIVE"},
                                           {"component_ids", json::array({"c1", "c2"})}}})}});
  EXPECT_EQ(tarnel::get_format_file_sets_by_component_ids(*api_, ASSET, FORMAT, json::array({"c1", "c2"})).size(),
            1u);
  EXPECT_TRUE(tarnel::get_format_file_sets_by_component_ids(*api_, ASSET, FORMAT, json::array({"c2", "c1"})).empty());
}

TEST_F(TarnelAsset, LastArchiveCopyGoneResetsFormatAndVersion) {
  // The test has seeded no file set so far, so no live archive copy holds the format's status.
  tarnel::update_archive_status_on_file_delete(ASSET, FORMAT, VERSION, *api_);
  EXPECT_EQ(state_record("formats", FORMAT).value("archive_status", ""), "NOT_ARCHIVED");
  EXPECT_EQ(state_record("versions", VERSION).value("archive_status", ""), "NOT_ARCHIVED");

  // Another live archive file set keeps both.
  fake_->seed({{"formats", json::array({{{"id", FORMAT}, {"archive_status", "ARCHIVED"}}})},
               {"file_sets", json::array({{{"asset_id", ASSET}, {"format_id", FORMAT}, {"status", "ACTIVE"},
                                           {"is_archive", true}}})}});
  // The first call left the format NOT_ARCHIVED, so it had to be seeded as ARCHIVED again;
  // otherwise this check could not show that the status was kept.
  tarnel::update_archive_status_on_file_delete(ASSET, FORMAT, VERSION, *api_);
  EXPECT_EQ(state_record("formats", FORMAT).value("archive_status", ""), "ARCHIVED");
  // A gone asset and server errors are logged, never raised.
  EXPECT_NO_THROW(tarnel::update_archive_status_on_file_delete("a1a1a1a1-0000-4000-8000-0000000000fd", FORMAT,
                                                               VERSION, *api_));
  // The count of -1 keeps the fault in force beyond one request, so a repeated read fails as well.
  fault("GET", "formats/", 500, -1);
  EXPECT_NO_THROW(tarnel::update_archive_status_on_file_delete(ASSET, FORMAT, VERSION, *api_));
}

// A failed history entry must not stop the work it describes, so the helper logs the failure and
// returns normally.
TEST_F(TarnelAsset, HistoryEntriesAndTheirFailures) {
  FileModel file;
  file.directory_path = "show";
  file.filename = "clip.mov";
  tarnel::create_transfer_asset_history_entry(*api_, "clip.mov", ASSET, "job-1", "DOWNLOAD", "cloud", "local");
  tarnel::create_file_modified_asset_history_entry(file, *api_, ASSET);
  // Read before the failing call below, whose own POST would otherwise be part of the count.
  auto posted = requests("POST", "history/");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["body"]["operation_description"], "Download clip.mov from cloud to local");
  EXPECT_EQ(posted[0]["body"]["operation_type"], "DOWNLOAD");
  EXPECT_EQ(posted[1]["body"]["operation_description"], "File show/clip.mov was modififed");
  EXPECT_NO_THROW(tarnel::create_export_asset_history_entry(*api_, "a1a1a1a1-0000-4000-8000-0000000000fc", "fs",
                                                            "export", "job-2"));
  EXPECT_TRUE(sink_->contains("Failed to create asset history entry"));
}

// Proxies go whatever their status, here CLOSED and FAILED, with one DELETE each. Of the two
// keyframes just the KEYFRAME_MAP is deleted, which gives one request.
TEST_F(TarnelAsset, ProxiesAndKeyframesAreRemovedExceptPosters) {
  seed_proxies({"CLOSED", "FAILED"});
  fake_->seed({{"keyframes", json::array({{{"asset_id", ASSET}, {"type", "POSTER"}},
                                          {{"asset_id", ASSET}, {"type", "KEYFRAME_MAP"}}})}});
  tarnel::remove_asset_keyframes_and_proxies(*api_, ASSET, VERSION);
  EXPECT_EQ(requests("DELETE", "proxies/").size(), 2u);
  EXPECT_EQ(requests("DELETE", "keyframes/").size(), 1u);
}

// The move works on local database rows and takes no API client. The file's row gets the new asset
// and version, and the cached missing-file row of the old asset is dropped.
TEST_F(TarnelAsset, MovedFileRowsFollowTheNewAsset) {
  const std::string file_id = "d1d1d1d1-0000-4000-8000-000000000001";
  const std::string new_asset = "a1a1a1a1-0000-4000-8000-000000000009";
  const std::string new_version = "b1b1b1b1-0000-4000-8000-000000000009";
  FileModel row;
  row.directory_path = "show";
  row.filename = "clip.mov";
  row.file_type = FILE_TYPE_FILE;
  row.asset_id = Uuid(ASSET);
  // This is the id passed to the move; the row's own id is a different key, used further down to
  // read it back.
  row.local_file_id = Uuid(file_id);
  db_files.atomic_save(row);
  MissingFileCacheModel cached;
  cached.directory_path = "gone";
  cached.filename = "old.mov";
  cached.file_type = FILE_TYPE_FILE;
  // The cached row has another folder and name, so the asset id is what links it to the move.
  cached.asset_id = Uuid(ASSET);
  db_files_cache.atomic_save(cached);

  tarnel::move_file_to_new_asset(ASSET, file_id, new_asset, new_version);

  // The helper never sees the object in memory, so the result has to be read from the database
  // again.
  auto saved = db_files.get_by_id<FileModel>(row.id);
  EXPECT_EQ(saved->asset_id, Uuid(new_asset));
  EXPECT_EQ(saved->version_id, Uuid(new_version));
  EXPECT_TRUE(db_files_cache.select<MissingFileCacheModel>("").empty());
}

TEST_F(TarnelAsset, AclsByTemplateOrGroup) {
  fake_->seed({{"acl_templates", json::array({{{"id", "tpl-1"}}})}, {"acl_groups", json::array({{{"id", "g-1"}}})}});
  // With no template, group or object there is nothing to apply: the helper logs that and sends no
  // request.
  tarnel::apply_required_acls_to_object(*api_, std::nullopt, std::nullopt, "", "", json::array());
  EXPECT_TRUE(sink_->contains("Called with empty object info"));
  EXPECT_EQ(requests("acls/").size(), 0u);
  // Both a template and a group are given, and the template wins. Using both would make three
  // requests in total instead of the two asserted below.
  tarnel::apply_required_acls_to_object(*api_, "tpl-1", "g-1", "assets", ASSET, json::array({"READ"}));
  tarnel::apply_required_acls_to_object(*api_, std::nullopt, "g-1", "assets", ASSET, json::array({"READ"}));
  auto sent = requests("acls/");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0]["path"].get<std::string>().find("tpl-1"), std::string::npos);
  EXPECT_NE(sent[1]["path"].get<std::string>().find("g-1"), std::string::npos);
}

}  // namespace
}  // namespace tsg
