// File matching and the upload-skip decision against the cloud fake.
#include "cloud/objects/file.h"

#include "core/storage_errors.h"
#include "cloud/objects/helpers_fixture.h"
#include "platform/http.h"

namespace tsg {
namespace {

using nlohmann::json;
using testing::HELPER_REMOTE_STORAGE;
using testing::HELPER_STORAGE;
using testing::TarnelHelpersTest;

// Runs the file helpers against the cloud fake: the tests seed records, call a helper, then check
// its result, the fake's state afterwards and the requests it received. The fixture seeds two
// assets plus a format and a file set of the first one. local_row() and remote_record() build a
// local row and a cloud record that agree on ids, checksum and size, so a test spells out just the
// fields that differ. Helpers that change a row write to db_files, so those tests save the row
// first and read it back by id.
const std::string FILE_ASSET = "a0a0a0a0-0000-4000-8000-000000000001";
const std::string OTHER_ASSET = "a0a0a0a0-0000-4000-8000-000000000002";
const std::string FILE_VERSION = "b0b0b0b0-0000-4000-8000-000000000001";
const std::string FILE_FORMAT = "f0f0f0f0-0000-4000-8000-000000000001";
const std::string FILE_SET = "e0e0e0e0-0000-4000-8000-000000000001";
const std::string CHECKSUM = "0123456789abcdef0123456789abcdef";
// This is the "bucket" that decide() passes, joined to the "show/ep1" of local_row(). A default
// remote_record() therefore sits exactly where the row would be uploaded; change one of the three
// and the others must follow.
const std::string TARGET_DIR = "bucket/show/ep1";

class TarnelFile : public TarnelHelpersTest {
 protected:
  // The base class has to run first, because it prepares the fake and creates api_; the seed here
  // then adds to the storages set up there.
  void SetUp() override {
    TarnelHelpersTest::SetUp();
    fake_->seed({{"assets", json::array({{{"id", FILE_ASSET}, {"status", "ACTIVE"}, {"version_id", FILE_VERSION}},
                                         {{"id", OTHER_ASSET}, {"status", "ACTIVE"}}})},
                 {"formats", json::array({{{"id", FILE_FORMAT}, {"asset_id", FILE_ASSET}, {"name", "ORIGINAL"},
                                           {"status", "ACTIVE"}}})},
                 {"file_sets", json::array({{{"id", FILE_SET}, {"asset_id", FILE_ASSET}, {"format_id", FILE_FORMAT},
                                             {"status", "ACTIVE"}}})}});
  }

  // The row is not saved; a test that needs it in db_files calls atomic_save() itself. Its
  // directory has no bucket prefix, and local_file_id and remote_file_id stay unset.
  FileModel local_row(const std::optional<std::string>& checksum = CHECKSUM) {
    FileModel row;
    row.directory_path = "show/ep1";
    row.filename = "clip.mov";
    row.file_type = FILE_TYPE_FILE;
    row.asset_id = Uuid(FILE_ASSET);
    row.version_id = Uuid(FILE_VERSION);
    row.format_id = Uuid(FILE_FORMAT);
    row.local_file_set_id = Uuid(FILE_SET);
    row.checksum = checksum;
    row.size = 5;
    return row;
  }

  // A record on the remote storage; returns its id.
  std::string remote_record(const json& fields) {
    json record = {{"asset_id", FILE_ASSET},         {"version_id", FILE_VERSION},       {"file_set_id", FILE_SET},
                   {"format_id", FILE_FORMAT},       {"storage_id", HELPER_REMOTE_STORAGE},
                   {"directory_path", TARGET_DIR}, {"name", "clip.mov"},     {"original_name", "clip.mov"},
                   {"type", "FILE"},            {"status", "CLOSED"},         {"checksum", CHECKSUM},
                   {"size", 5}};
    // Given fields win over the defaults, null included: {"size", nullptr} replaces the 5 by null
    // and does not drop the key.
    record.update(fields);
    json state = fake_->seed({{"files", json::array({record})}});
    // The tests pass no id, so the new one is read from the last entry of the files table that
    // seed() returns. This is why one record is seeded per call.
    return state["files"].back()["id"].get<std::string>();
  }

  // The object behind a record's URL, `size` bytes long.
  void put_object(const std::string& file_id, size_t size = 5) {
    utils::HttpRequest request;
    request.method = "PUT";
    request.url = fake_->url + "/objects/files/" + file_id;
    request.body = std::string(size, 'x');
    // A fatal assertion leaves just this helper, not the test that called it, so a failed upload
    // is reported and the test still runs on.
    ASSERT_LT(utils::perform(request).status, 300);
  }

  // Gives the skip flag and the cloud record that the decision met. The flag can be false with a
  // record present, as for an OPEN one at the target.
  std::pair<bool, std::optional<json>> decide(const FileModel& row, bool match_exact_path = false,
                                              bool auto_generate = false) {
    return tarnel::skip_upload_for_already_uploaded_file(*api_, row, HELPER_REMOTE_STORAGE, "bucket", "S3",
                                                         match_exact_path, auto_generate, HELPER_STORAGE);
  }
  std::string file_status(const std::string& id) { return state_record("files", id).value("status", ""); }
  size_t listings() { return requests("GET", "storages/" + HELPER_REMOTE_STORAGE + "/files/$").size(); }
};

// Crosses the place of the record with the presence of its bytes. A record at the target path is
// handed back even when the upload must go ahead, while one found elsewhere comes back just when
// it allows the skip. A CLOSED record whose object is gone ends as MISSING in both places.
TEST_F(TarnelFile, SkipDecisionTable) {
  struct Case {
    std::string name;
    json record;            // the remote record (null: none)
    bool object_present;    // bytes behind its URL
    bool skip;              // expected decision
    bool record_returned;   // the record comes back with the decision
    std::string status_after;
  };
  // The last case has its bytes and the same checksum, yet is refused and keeps its status: equal
  // content does not count when the record belongs to another version than the row.
  const std::vector<Case> cases = {
      {"OPEN at the target", {{"status", "OPEN"}}, false, false, true, "OPEN"},
      {"CLOSED at the target, object present", json::object(), true, true, true, "CLOSED"},
      {"CLOSED at the target, object gone", json::object(), false, false, true, "MISSING"},
      {"CLOSED elsewhere, same content", {{"directory_path", "bucket/old"}}, true, true, true, "CLOSED"},
      {"CLOSED elsewhere, object gone", {{"directory_path", "bucket/old"}}, false, false, false, "MISSING"},
      {"CLOSED elsewhere, other version", {{"directory_path", "bucket/old"}, {"version_id", "other"}}, true, false,
       false, "CLOSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_requests();
    const std::string id = remote_record(c.record);
    if (c.object_present) put_object(id);
    auto [skip, record] = decide(local_row());
    EXPECT_EQ(skip, c.skip);
    ASSERT_EQ(record.has_value(), c.record_returned);
    if (record) EXPECT_EQ((*record)["id"], id);
    EXPECT_EQ(file_status(id), c.status_after);
    // Takes this case's record out of the way by marking it DELETED and moving it to another
    // storage. Otherwise the next case could match it by path or checksum and its result would
    // depend on the order of the table.
    fake_->control("POST", "/_fake/state", json{{"files", json::array({{{"id", id}, {"status", "DELETED"},
                                                                         {"storage_id", "gone"}}})}});
  }
}

// A matching record waits at the target, so the false comes from the absent checksum alone. The
// helper returns before it sends any API request.
TEST_F(TarnelFile, RowWithoutChecksumIsNeverSkippedAndAsksNothing) {
  remote_record(json::object());
  EXPECT_EQ(decide(local_row(std::nullopt)), std::make_pair(false, std::optional<json>()));
  EXPECT_EQ(requests("/API/").size(), 0u);
}

// A record of another asset at the exact target path is a conflict and not a plain mismatch: the
// helper throws, and the exception carries the JSON of that record for its caller.
TEST_F(TarnelFile, RecordOfAnotherAssetAtTheTargetRaisesWithTheRecord) {
  const std::string id = remote_record({{"asset_id", OTHER_ASSET}});
  try {
    decide(local_row());
    // Reached when decide() returns normally. FAIL records the failure and leaves the test by
    // returning, so the catch below does not see it.
    FAIL() << "no validation error";
  } catch (const remote_storage::RemoteFileValidationError& e) {
    EXPECT_NE(std::string(e.what()).find("Path belongs to another asset<" + OTHER_ASSET + ">"), std::string::npos);
    ASSERT_TRUE(e.file_response_json.has_value());
    EXPECT_EQ((*e.file_response_json)["id"], id);
  }
}

// With auto_generate set, the stored name "1a2b3c4d_clip.mov" differs from the row's "clip.mov",
// so a lookup by name would miss it. The record must be found through its checksum.
TEST_F(TarnelFile, GeneratedNamesOnlyQueryByContent) {
  const std::string id = remote_record({{"name", "1a2b3c4d_clip.mov"}});
  put_object(id);
  auto [skip, record] = decide(local_row(), false, true);
  EXPECT_TRUE(skip);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["id"], id);
  auto listed = requests("GET", "storages/" + HELPER_REMOTE_STORAGE + "/files/$");
  // One listing in total shows that the lookup by target path is left out, not just tried and
  // ignored.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["query"]["checksum"], CHECKSUM);
  EXPECT_FALSE(listed[0]["query"].contains("name"));
}

// Covers the fallback for a listing that does not know the content yet: a local row with the same
// checksum and a remote_file_id leads to the cloud record instead.
TEST_F(TarnelFile, EarlierUploadRowCoversAListingThatLagsBehind) {
  const std::string id = remote_record({{"directory_path", "bucket/old"}});
  put_object(id);
  // The service's listing does not show the new upload yet.
  fake_->add_fault({{"method", "GET"},
                    {"path", "storages/" + HELPER_REMOTE_STORAGE + "/files/$"},
                    {"status", 200},
                    {"times", -1},
                    {"body", {{"objects", json::array()}, {"total", 0}}}});
  // The record and its object exist, but the listing is forced empty and no local row is saved, so
  // nothing can be found. This shows that the later skip comes from the local rows.
  EXPECT_FALSE(decide(local_row()).first);

  // An earlier upload of the same content is recorded locally.
  FileModel earlier = local_row();
  // Another directory keeps this row apart from the one being decided, so the match has to rest on
  // content and not on path.
  earlier.directory_path = "elsewhere";
  // This id is the link to the cloud record. The fault covers the listing path alone, so a read of
  // the record by its id still gets through.
  earlier.remote_file_id = Uuid(id);
  db_files.atomic_save(earlier);
  FileModel row = local_row();
  db_files.atomic_save(row);
  auto [skip, record] = decide(row);
  EXPECT_TRUE(skip);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["id"], id);
  // With an exact path the local rows are not looked at.
  EXPECT_FALSE(decide(row, true).first);
}

TEST_F(TarnelFile, VersionMatchesComeHighestFirst) {
  json files = json::array();
  // For the row clip_v4.mov, the first three names give versions 1, 3 and 2 of root "clip".
  // clip_v4.mov is the row itself, clip_v1_alt_v7.mov has the root "clip_v1_alt", and
  // clipper_v1.mov has the root "clipper", so these three must stay out.
  for (const std::string name : {"clip_v1.mov", "clip_v3.mov", "clip_v2.mov", "clip_v4.mov", "clip_v1_alt_v7.mov",
                                 "clipper_v1.mov"})
    files.push_back({{"storage_id", HELPER_STORAGE}, {"asset_id", FILE_ASSET}, {"type", "FILE"}, {"directory_path", "show"},
                     {"name", name}, {"status", "CLOSED"}});
  // Same root but another directory than the row's "show", so version 5 must not appear either.
  files.push_back({{"storage_id", HELPER_STORAGE}, {"asset_id", FILE_ASSET}, {"type", "FILE"}, {"directory_path", "other"},
                   {"name", "clip_v5.mov"}, {"status", "CLOSED"}});
  fake_->seed({{"files", files}});
  FileModel row;
  row.directory_path = "show";
  row.filename = "clip_v4.mov";
  row.file_type = FILE_TYPE_FILE;
  row.name_root = "clip";
  const std::string suffix = "_v(?P<version>\\d+)";

  auto matches = tarnel::search_for_file_version_matches(*api_, row, HELPER_STORAGE, suffix, "_v#");

  std::vector<int64_t> versions;
  for (const auto& m : matches) {
    versions.push_back(m.version_number);
    EXPECT_EQ(m.name_root, "clip");
    EXPECT_EQ(m.asset_id, Uuid(FILE_ASSET));
    // The matches are built from cloud records and carry no id of a local database row.
    EXPECT_EQ(m.id, 0);
  }
  EXPECT_EQ(versions, (std::vector<int64_t>{3, 2, 1}));
  // The "#" of "_v#" becomes a wildcard after the root, which makes "clip_v*". That also fits
  // clip_v1_alt_v7.mov, so the listing is a first, coarse filter and the names still have to be
  // parsed against the suffix pattern.
  EXPECT_EQ(requests("GET", "storages/" + HELPER_STORAGE + "/files/$")[0]["query"]["name"], "clip_v*");
  // Without a suffix pattern no version can be read from a name, so the result is empty even
  // though matching files exist.
  EXPECT_TRUE(tarnel::search_for_file_version_matches(*api_, row, HELPER_STORAGE, std::nullopt, "_v#").empty());
}

// Without local_file_id there is no record to ask for. Unlink logs this and keeps the row's ids,
// whereas relink throws a 404 that it makes itself, as the count of zero API requests shows.
TEST_F(TarnelFile, UnlinkAndRelinkWithoutIdsSendNothing) {
  FileModel row = local_row();
  row.local_file_id.reset();
  db_files.atomic_save(row);
  tarnel::unlink_file_if_not_found(*api_, row);
  EXPECT_TRUE(sink_->contains("Unlink lacks info"));
  EXPECT_EQ(row.asset_id, Uuid(FILE_ASSET));
  try {
    tarnel::relink_file_if_not_found(*api_, row, HELPER_STORAGE);
    FAIL() << "no error";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 404);
  }
  EXPECT_TRUE(sink_->contains("Relink lacks info"));
  EXPECT_EQ(requests("/API/").size(), 0u);
}

// Relink reads the record by local_file_id and stores the asset it now belongs to. When the record
// is gone it throws, and it is then unlink that clears the ids in the database.
TEST_F(TarnelFile, UnlinkClearsIdsOfAGoneFileAndRelinkFollowsAMerge) {
  // The local copy's record moved to another asset (a merge).
  const std::string id = remote_record({{"asset_id", OTHER_ASSET}, {"storage_id", HELPER_STORAGE},
                                        {"file_set_id", "fs-2"}, {"version_id", "v-2"}});
  FileModel row = local_row();
  row.local_file_id = Uuid(id);
  db_files.atomic_save(row);
  tarnel::relink_file_if_not_found(*api_, row, HELPER_STORAGE);
  auto saved = db_files.get_by_id<FileModel>(row.id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->asset_id, Uuid(OTHER_ASSET));

  FileModel gone = local_row();
  // Both rows are named clip.mov, so the directory has to differ to keep their paths apart.
  gone.directory_path = "gone";
  // No seeded record has this id, so looking it up fails.
  gone.local_file_id = Uuid("d0d0d0d0-0000-4000-8000-000000000001");
  db_files.atomic_save(gone);
  // Relink has to come before unlink here: unlink clears local_file_id, and relink would then fail
  // for lack of an id and not because the record is gone.
  EXPECT_THROW(tarnel::relink_file_if_not_found(*api_, gone, HELPER_STORAGE), APIException);
  tarnel::unlink_file_if_not_found(*api_, gone);
  saved = db_files.get_by_id<FileModel>(gone.id);
  EXPECT_FALSE(saved->asset_id);
  EXPECT_FALSE(saved->local_file_id);
}

// The format starts as ARCHIVED, but the copy in the archive set has size 99 against the row's 5.
// Such a copy does not count as an archive of this file, so the status must change on the format
// and on the version.
TEST_F(TarnelFile, MissingArchiveCopyWithAnotherSizeFailsTheArchiveStatus) {
  const std::string archive_set = "e0e0e0e0-0000-4000-8000-0000000000a2";
  fake_->seed({{"formats", json::array({{{"id", FILE_FORMAT}, {"archive_status", "ARCHIVED"}}})},
               {"file_sets", json::array({{{"id", archive_set}, {"asset_id", FILE_ASSET}, {"format_id", FILE_FORMAT},
                                           {"status", "ACTIVE"}, {"is_archive", "yes"}}})}});
  remote_record({{"file_set_id", archive_set}, {"size", 99}});
  fake_->seed({{"versions", json::array({{{"id", FILE_VERSION}, {"asset_id", FILE_ASSET}, {"version_number", 1}}})}});
  tarnel::handle_missing_file_archive_status(*api_, local_row());
  EXPECT_EQ(state_record("formats", FILE_FORMAT).value("archive_status", ""), "FAILED_TO_ARCHIVE");
  auto version_patches = requests("PATCH", "versions/" + FILE_VERSION);
  ASSERT_EQ(version_patches.size(), 1u);
  EXPECT_EQ(version_patches[0]["body"]["archive_status"], "FAILED_TO_ARCHIVE");
}

// The records share the default checksum, so the search has to go through them by asset. Their
// names differ to keep their paths apart.
TEST_F(TarnelFile, FirstFileByChecksumSkipsDeletedAssetsReadingThemOnce) {
  const std::string deleted = "a0a0a0a0-0000-4000-8000-0000000000dd";
  const std::string unknown = "a0a0a0a0-0000-4000-8000-0000000000ee";
  fake_->seed({{"assets", json::array({{{"id", deleted}, {"status", "DELETED"}}})}});
  remote_record({{"asset_id", deleted}, {"name", "a"}});
  remote_record({{"asset_id", deleted}, {"name", "b"}});
  remote_record({{"asset_id", unknown}, {"name", "c"}});
  remote_record({{"asset_id", unknown}, {"name", "d"}});
  EXPECT_FALSE(tarnel::get_first_file_by_checksum_not_in_recycle_bin(*api_, CHECKSUM));
  // Two files belong to this asset but it is read once: its DELETED status is remembered during
  // the search.
  EXPECT_EQ(requests("GET", "assets/v1/assets/" + deleted + "/$").size(), 1u);
  // This asset was not seeded, so reading it fails. A failed read is not remembered, hence one
  // request for each of its two files.
  EXPECT_EQ(requests("GET", "assets/v1/assets/" + unknown + "/$").size(), 2u);
  // Its asset is the ACTIVE one from SetUp, so the search passes over the four earlier records and
  // returns this one.
  const std::string good = remote_record({{"name", "e"}});
  auto found = tarnel::get_first_file_by_checksum_not_in_recycle_bin(*api_, CHECKSUM);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["id"], good);
}

// Goes through the outcomes in turn: no record gives false, a MISSING record gives true and is
// marked REDISCOVERED, and a deleted file set or asset throws FileIngestError.
TEST_F(TarnelFile, RediscoveryOfFoldersAndFiles) {
  auto local = [&](const std::string& dir, const std::string& name, const char* type) {
    FileModel row;
    row.directory_path = dir;
    row.filename = name;
    row.file_type = type;
    // Set to true so that the test can see the flag being cleared on rediscovery.
    row.transferring = true;
    db_files.atomic_save(row);
    return row;
  };
  auto on_local_storage = [&](const json& fields) {
    // MISSING is the status from which a path can be rediscovered; the given fields are laid over
    // it.
    json record = {{"storage_id", HELPER_STORAGE}, {"status", "MISSING"}};
    record.update(fields);
    fake_->seed({{"files", json::array({record})}});
  };

  FileModel unknown = local("show", "new.mov", FILE_TYPE_FILE);
  EXPECT_FALSE(tarnel::possibly_rediscovered_file(*api_, unknown, HELPER_STORAGE));
  EXPECT_FALSE(db_files.get_by_id<FileModel>(unknown.id)->possibly_rediscovered);

  on_local_storage({{"directory_path", "show"}, {"name", "ep2"}, {"type", "DIRECTORY"}});
  FileModel folder = local("show", "ep2", FILE_TYPE_DIRECTORY);
  EXPECT_TRUE(tarnel::possibly_rediscovered_file(*api_, folder, HELPER_STORAGE));
  auto saved = db_files.get_by_id<FileModel>(folder.id);
  EXPECT_FALSE(saved->growing);
  EXPECT_FALSE(saved->transferring);
  // The pattern ends at the files path of the storage, so this single PATCH goes there and not to
  // a URL with a record id.
  auto patched = requests("PATCH", "storages/" + HELPER_STORAGE + "/files/$");
  ASSERT_EQ(patched.size(), 1u);
  EXPECT_EQ(patched[0]["body"]["status"], "REDISCOVERED");

  // Carries asset and file set ids because the later steps turn on the status of those two.
  on_local_storage({{"directory_path", "show"}, {"name", "old.mov"}, {"type", "FILE"}, {"asset_id", FILE_ASSET},
                    {"file_set_id", FILE_SET}});
  FileModel file = local("show", "old.mov", FILE_TYPE_FILE);
  EXPECT_TRUE(tarnel::possibly_rediscovered_file(*api_, file, HELPER_STORAGE));

  // A path whose record is deleted stops the ingest of the file.
  fake_->seed({{"file_sets", json::array({{{"id", FILE_SET}, {"status", "DELETED"}}})}});
  EXPECT_THROW(tarnel::possibly_rediscovered_file(*api_, file, HELPER_STORAGE), FileIngestError);
  // A record of a deleted asset too.
  fake_->seed({{"file_sets", json::array({{{"id", FILE_SET}, {"status", "ACTIVE"}}})},
               {"assets", json::array({{{"id", FILE_ASSET}, {"status", "DELETED"}}})}});
  try {
    tarnel::possibly_rediscovered_file(*api_, file, HELPER_STORAGE);
    FAIL() << "no ingest error";
  } catch (const FileIngestError& e) {
    EXPECT_NE(std::string(e.what()).find("\"show/old.mov\" file<"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("belongs to deleted asset<" + FILE_ASSET + ">"), std::string::npos);
  }
}

// Creating a folder reports success by its return value: an existing one gives false and a log
// line, not an exception. Marking a file as missing likewise gives false when no record has its
// path.
TEST_F(TarnelFile, FolderCreationAndMissingMarks) {
  FileModel folder;
  folder.directory_path = "show";
  folder.filename = "ep3";
  folder.file_type = FILE_TYPE_DIRECTORY;
  db_files.atomic_save(folder);
  EXPECT_TRUE(tarnel::create_folder(*api_, folder, HELPER_STORAGE, dir_.string()));
  EXPECT_FALSE(db_files.get_by_id<FileModel>(folder.id)->growing);
  EXPECT_FALSE(tarnel::create_folder(*api_, folder, HELPER_STORAGE, dir_.string()));  // 409: exists
  EXPECT_TRUE(sink_->contains("Folder creation failed!"));

  FileModel file = local_row();
  // mark_file_missing() compares the row's directory as it stands, so it must equal the record's,
  // bucket prefix included.
  file.directory_path = TARGET_DIR;
  const std::string id = remote_record({{"storage_id", HELPER_STORAGE}});
  EXPECT_TRUE(tarnel::mark_file_missing(*api_, file, HELPER_STORAGE));
  EXPECT_EQ(file_status(id), "MISSING");
  EXPECT_TRUE(sink_->contains("Marked file as missing \"" + file.full_path() + "\""));
  file.filename = "nowhere.mov";
  EXPECT_FALSE(tarnel::mark_file_missing(*api_, file, HELPER_STORAGE));
}

// The row starts without any cloud ids, so path and name are all the helper can match on. It
// copies the record's ids to the saved row and moves the record from MISSING to CLOSED.
TEST_F(TarnelFile, EditProxyFoundByPathIsLinkedAndClosed) {
  const std::string id = remote_record({{"storage_id", HELPER_STORAGE}, {"directory_path", "show"},
                                        {"name", "clip-edit_proxy.mov"}, {"status", "MISSING"}, {"size", 42}});
  FileModel proxy;
  proxy.directory_path = "show";
  proxy.filename = "clip-edit_proxy.mov";
  proxy.file_type = FILE_TYPE_FILE;
  db_files.atomic_save(proxy);
  auto record = tarnel::rediscover_edit_proxy(*api_, proxy, HELPER_STORAGE);
  ASSERT_TRUE(record);
  auto saved = db_files.get_by_id<FileModel>(proxy.id);
  EXPECT_EQ(saved->local_file_id, Uuid(id));
  EXPECT_EQ(saved->asset_id, Uuid(FILE_ASSET));
  EXPECT_EQ(saved->local_file_set_id, Uuid(FILE_SET));
  EXPECT_FALSE(saved->size);  // size and checksum are not taken from the record
  EXPECT_EQ(file_status(id), "CLOSED");
}

// Keeps three outcomes apart: a known size, no record at the path (nullopt), and a record without
// a size, which throws so that it is not mistaken for an absent object.
TEST_F(TarnelFile, ObjectSizeByPath) {
  remote_record({{"size", 11}});
  EXPECT_EQ(tarnel::get_remote_object_size_by_path(*api_, HELPER_REMOTE_STORAGE, TARGET_DIR, "clip.mov"), 11);
  EXPECT_EQ(tarnel::get_remote_object_size_by_path(*api_, HELPER_REMOTE_STORAGE, TARGET_DIR, "none.mov"),
            std::nullopt);
  remote_record({{"name", "nosize.mov"}, {"size", nullptr}});
  EXPECT_THROW(tarnel::get_remote_object_size_by_path(*api_, HELPER_REMOTE_STORAGE, TARGET_DIR, "nosize.mov"),
               remote_storage::RemoteStorageConflictException);
}

}  // namespace
}  // namespace tsg
