// Remote file places and the object existence check against the cloud fake.
#include "storage/remote_file.h"

#include "core/storage_errors.h"
#include "cloud/objects/helpers_fixture.h"
#include "core/files.h"

namespace tsg {
namespace {

using nlohmann::json;
using remote_storage::RemoteFileValidationError;
using remote_storage::RemoteStorageConflictException;
using testing::HELPER_REMOTE_STORAGE;
using testing::TarnelHelpersTest;

// Checks two things: how a local file row is turned into a place on a remote storage, and how the
// check for an object already being there decides. The first part is a table of rows made by row()
// and needs no server. The second uses the cloud fake: object_url() optionally stores an object
// and answers its URL, check() asks about that URL with a fixed folder and name, and fault() makes
// the fake refuse chosen requests. An object's size, the service's own file record and the kind of
// HTTP error each lead to a different result or exception.
FileModel row(const std::string& dir, const std::string& name) {
  FileModel r;
  r.directory_path = dir;
  r.filename = name;
  r.file_type = FILE_TYPE_FILE;
  r.asset_id = Uuid("a0a0a0a0-0000-4000-8000-000000000001");
  r.checksum = "abc";
  return r;
}

TEST(RemoteStorageRemoteFile, PreparedPlaceFollowsRemotePathAndMethod) {
  struct Case {
    std::string name;
    FileModel file;
    std::optional<std::string> remote_path;
    std::string method;
    std::optional<std::string> destination_name;
    std::string directory, filename;
  };
  // The remote path goes in front of the row's folder, with outer slashes trimmed: "/bucket/root/"
  // and "show/" give "bucket/root/show". A remote path of "." adds nothing, and an empty folder
  // leaves no trailing slash. Only the B2 case turns a backslash in the name into an underscore.
  const std::vector<Case> cases = {
      {"dot remote path", row("show/ep1", "clip.mov"), ".", "S3", std::nullopt, "show/ep1", "clip.mov"},
      {"no remote path", row("show", "clip.mov"), std::nullopt, "S3", std::nullopt, "show", "clip.mov"},
      {"remote path with slashes", row("show/", "clip.mov"), "/bucket/root/", "S3", std::nullopt, "bucket/root/show",
       "clip.mov"},
      {"destination name", row("show", "clip.mov"), "b", "GCS", "renamed.mov", "b/show", "renamed.mov"},
      {"B2 backslashes", row("show", "a\\b.mov"), "b", "B2", std::nullopt, "b/show", "a_b.mov"},
      {"S3 keeps backslashes", row("show", "a\\b.mov"), "b", "S3", std::nullopt, "b/show", "a\\b.mov"},
      {"root folder", row("", "clip.mov"), "b", "S3", std::nullopt, "b", "clip.mov"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = remote_storage::prepare_remote_file(c.file, c.remote_path, c.method, c.destination_name);
    EXPECT_EQ(remote.directory_path, c.directory);
    EXPECT_EQ(remote.filename, c.filename);
    EXPECT_EQ(remote.asset_id, "a0a0a0a0-0000-4000-8000-000000000001");
    EXPECT_EQ(remote.checksum, "abc");
    EXPECT_EQ(remote.version_id, "");
  }
  // Both paths climb above their root: "a/../../x" enters one folder and leaves two. They must
  // throw and not be shortened to something inside the root.
  EXPECT_THROW(remote_storage::prepare_remote_file(row("../../etc", "x"), "b", "S3"), utils::PathOutsideRootError);
  EXPECT_THROW(remote_storage::get_safe_remote_file_path("a/../../x", "S3"), utils::PathOutsideRootError);
}

class RemoteStorageObjectCheck : public TarnelHelpersTest {
 protected:
  // Without a size nothing is stored, so the URL names an absent object. The query is added in
  // both cases, which gives the message test a signature to look for.
  std::string object_url(const std::string& key, std::optional<size_t> size) {
    if (size) {
      utils::HttpRequest request;
      request.method = "PUT";
      request.url = fake_->url + "/objects/" + key;
      request.body = std::string(*size, 'x');
      EXPECT_LT(utils::perform(request).status, 300);
    }
    return fake_->url + "/objects/" + key + "?X-Signature=s3cr3t";
  }
  // The 10 is the retry delay that the server error test reads back from time_. The folder and
  // name matter only when the service is asked by path.
  bool check(const std::string& url, long long expected, bool raise_on_size_match = false) {
    return remote_storage::object_already_present_on_remote_storage(*api_, url, expected, HELPER_REMOTE_STORAGE,
                                                                    "dir", "clip.mov", false, 10,
                                                                    raise_on_size_match);
  }
};

// An equal size answers true, or throws the conflict when raise_on_size_match is set. A different
// size is a validation error, and an absent object answers false.
TEST_F(RemoteStorageObjectCheck, SizeDecidesAndMessagesHideTheSignature) {
  const std::string url = object_url("k/clip.mov", 5);
  EXPECT_TRUE(check(url, 5));
  EXPECT_THROW(check(url, 5, true), RemoteStorageConflictException);
  try {
    check(url, 6);
    FAIL() << "no validation error";
  } catch (const RemoteFileValidationError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3t"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("cloud file size: 5"), std::string::npos);
  }
  EXPECT_FALSE(check(object_url("k/absent.mov", std::nullopt), 5));
}

TEST_F(RemoteStorageObjectCheck, RefusedUrlOrNoUrlAsksTheServiceByPath) {
  // The service's record says 7 bytes while the object behind the URL has 1, so a true answer for
  // 7 can come only from the record.
  fake_->seed({{"files", json::array({{{"storage_id", HELPER_REMOTE_STORAGE}, {"type", "FILE"},
                                       {"directory_path", "dir"}, {"name", "clip.mov"}, {"status", "CLOSED"},
                                       {"size", 7}}})}});
  const std::string url = object_url("k/refused.mov", 1);
  fault("GET", "/objects/k/refused.mov", 403);
  EXPECT_TRUE(check(url, 7));
  EXPECT_TRUE(check("", 7));
  // One request for the refused URL and one for the empty URL. The count is taken here because the
  // next check is by path as well.
  EXPECT_EQ(requests("POST", "files/v1/files/storages/").size(), 2u);
  EXPECT_FALSE(remote_storage::object_already_present_on_remote_storage(*api_, "", 7, HELPER_REMOTE_STORAGE, "dir",
                                                                        "other.mov", false, 10, false));
}

TEST_F(RemoteStorageObjectCheck, ServerErrorIsTriedOnceMoreAfterTheDelay) {
  const std::string url = object_url("k/flaky.mov", 5);
  // The fault covers one request, so the second GET finds the 5 bytes and the recorded waiting is
  // a single delay of 10.
  fault("GET", "/objects/k/flaky.mov", 503);
  EXPECT_TRUE(check(url, 5));
  EXPECT_EQ(time_.taken(), std::vector<double>{10});
  // Two faults use up both tries, and the server error then reaches the caller as APIException.
  // The 418 below ends in the conflict exception instead.
  fault("GET", "/objects/k/flaky.mov", 503, 2);
  EXPECT_THROW(check(url, 5), APIException);
  fault("GET", "/objects/k/flaky.mov", 418);
  EXPECT_THROW(check(url, 5), RemoteStorageConflictException);
}

}  // namespace
}  // namespace tsg
