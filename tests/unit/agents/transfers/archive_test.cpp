// The archive handler: the strict check of an archive copy and the removal of
// the originals and of their copies, against the cloud fake with real buckets
// behind it (s3rver, azurite, the GCS stand-in) and real files and rows here.
#include "agents/transfers/archive.h"

#include "agents/helpers_fixture.h"
#include "azurite_fixture.h"
#include "gcs_standin_fixture.h"
#include "s3rver_fixture.h"

#include "core/exceptions.h"
#include "core/ignore_patterns.h"
#include "db/models.h"
#include "platform/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tsg::transfers {
namespace archive_handler_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HELPER_STORAGE_ID;

// The number fills the last twelve digits, so uid(1) ends in 000000000001. Each kind of record
// takes its own range: fixed records below 100, source files from 1000, archive files from 3000,
// copies from 5000, and later tests use 7000, 8000 and 9000. A table that grows past its range
// would make two records share an id.
std::string uid(int n) { return fmt::format("6e000000-0000-4000-8000-{:012d}", n); }

const std::string ASSET = uid(1);
const std::string FORMAT = uid(2);
const std::string SOURCE_SET = uid(3);
const std::string ARCHIVE_SET = uid(4);
const std::string JOB = uid(5);
const std::string COMPONENT = uid(6);
const std::string S3_STORAGE = uid(11);
const std::string AZURE_STORAGE = uid(12);
const std::string GCS_STORAGE = uid(13);
const std::string FILE_STORAGE = uid(14);  // another gateway's storage
const std::string COPY_SET = uid(20);

// The index is the file's position in its Scene vector. Seeding and checking both derive the id
// from it, so the vector must not be reordered or shortened between build and the expectations.
std::string source_file_id(size_t i) { return uid(1000 + static_cast<int>(i)); }
std::string archive_file_id(size_t i) { return uid(3000 + static_cast<int>(i)); }
std::string copy_file_id(size_t i) { return uid(5000 + static_cast<int>(i)); }

// A file of the source (local) set: its bytes on disk under the mount point.
struct SourceFile {
  std::string name;
  // Gives the size written to the cloud record and to the local row, even when on_disk puts
  // something else in the file.
  std::string bytes;
  // Held as json and not as a string so that a case can record a null checksum, which differs from
  // an empty one.
  json checksum;
  bool local_row = true;              // a FILE row with its id in files.db
  std::optional<std::string> on_disk = std::nullopt;  // other bytes on disk than the record says
};

// A file of the archive set; `object` is what its key holds in the bucket
// (nothing when absent).
struct ArchiveFile {
  std::string name;
  // Kept apart from the length of `object`, so a case can make the record and the bucket disagree.
  long long size = 0;
  json checksum;
  std::string status = "CLOSED";
  std::optional<std::string> object;
};

// Describes one table row as plain data. A case edits it first, then build turns it into records,
// objects and files, and the expectations read the same Scene to know what to look for.
struct Scene {
  std::string method = "S3";  // of the archive storage
  std::string archive_set_status = "ACTIVE";
  std::vector<SourceFile> sources;
  std::vector<ArchiveFile> archives;
  // Replaces or adds whole top-level keys of the record made by transfer_of.
  json transfer = json::object();  // on top of the default record
  bool storage_delete = true;      // this storage's settings
};

// `count` source files of distinct checksums and their exact archive copies.
Scene scene_of(size_t count = 2) {
  Scene s;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("f{:03d}.mov", i);
    // Lengths run from 5 to 11 and then repeat: file 0 is "aaaaa" with 5 bytes, file 1 is "bbbbbb"
    // with 6, and file 7 has 5 again. The sizes quoted in the expected error texts come from here,
    // so changing this formula means changing those texts too.
    const std::string bytes(5 + i % 7, static_cast<char>('a' + i % 26));
    // A label, not a digest of the bytes. Changing an object's content therefore leaves the
    // recorded checksums equal, and size and checksum failures can be tested apart.
    const std::string checksum = fmt::format("sum-{:03d}", i);
    s.sources.push_back({name, bytes, checksum});
    // The object gets the same bytes as the source and the record their length, so an unedited
    // scene is a copy that passes the check.
    s.archives.push_back({name, static_cast<long long>(bytes.size()), checksum, "CLOSED", bytes});
  }
  return s;
}

// Any method other than the three bucket kinds lands on the other gateway's FILE storage, not on
// the storage with HELPER_STORAGE_ID where the originals lie.
std::string storage_of(const std::string& method) {
  if (method == "S3") return S3_STORAGE;
  if (method == "AZURE") return AZURE_STORAGE;
  if (method == "GCS") return GCS_STORAGE;
  return FILE_STORAGE;
}

// The bucket servers are started once for the suite, while the cloud fake, the local rows and the
// mount are emptied for each table row. A test calls fresh_row, edits a Scene, calls build, runs a
// handler and reads the outcome back from the fake, the disk and files.db.
class ArchiveHandler : public testing::AgentCloudTest {
 protected:
  static void SetUpTestSuite() {
    AgentCloudTest::SetUpTestSuite();
    peers_dir_ = new fs::path(testing::fresh_dir("tsg_archive", "peers"));
    if (::access("/usr/bin/s3rver", X_OK) == 0) s3_ = new testing::S3rverProcess(*peers_dir_ / "s3");
    if (::access(testing::AZURITE_PROGRAM, X_OK) == 0) azurite_ = new testing::AzuriteProcess(*peers_dir_ / "azure");
    gcs_ = new testing::GcsStandIn(*peers_dir_ / "gcs");
  }
  static void TearDownTestSuite() {
    // The servers are destroyed before the directory that holds their data is removed. Deleting a
    // null pointer does nothing, so a server that was not started needs no check.
    delete s3_;
    s3_ = nullptr;
    delete azurite_;
    azurite_ = nullptr;
    delete gcs_;
    gcs_ = nullptr;
    fs::remove_all(*peers_dir_);
    delete peers_dir_;
    peers_dir_ = nullptr;
    AgentCloudTest::TearDownTestSuite();
  }
  void SetUp() override {
    // Skips before the base SetUp and before an agent is made, because build and put_object
    // dereference both pointers without looking.
    if (!s3_ || !azurite_) GTEST_SKIP() << "s3rver or azurite is not installed (scripts/install-deps)";
    AgentCloudTest::SetUp();
    make_agent();
  }

  // ---- the cloud, the buckets and the disk of one table row ----

  // Empties the cloud, the files and the rows for the next row of a table;
  // each row's objects lie under a key prefix of their own.
  void fresh_row() {
    // Must come before build, since prefix() is part of the object keys and of the archive
    // records. Objects of earlier rows are left in the buckets, and the new prefix keeps them from
    // standing in for an object that this row means to be missing.
    ++round_;
    fake_.fresh();
    // Emptied so that a log text found later was written during this row and not by an earlier
    // one.
    sink->clear();
    db_files.execute("DELETE FROM \"filemodel\"");
    for (const auto& entry : fs::directory_iterator(mnt())) fs::remove_all(entry.path());
  }
  std::string prefix() const { return fmt::format("arch{}", round_); }

  void write(const fs::path& path, const std::string& bytes) {
    // Creates the parents first, because opening an ofstream does not create directories and a
    // failed open would write nothing without raising an error.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // A FILE row that the guarded deletion accepts for the file at the path.
  void add_local_row(const std::string& directory_path, const std::string& name, const std::string& file_id,
                     long long size) {
    FileModel row;
    row.directory_path = directory_path;
    row.filename = name;
    row.file_type = "FILE";
    row.growing = false;
    row.size = size;
    // Callers write the file just before adding its row, so a date one minute ahead is later than
    // the file's own modification time.
    row.modification_date = utc_now() + std::chrono::minutes(1);
    row.local_file_id = Uuid(file_id);
    row.asset_id = Uuid(ASSET);
    db_files.atomic_save(row);
  }

  void put_object(const std::string& method, const std::string& key, const std::string& bytes) {
    utils::HttpRequest put;
    put.method = "PUT";
    put.body = bytes;
    if (method == "S3") {
      put.url = s3_->endpoint + "/tsg/" + key;
    } else if (method == "AZURE") {
      put.url = azurite_->account_url(azurite_->container + "/" + key);
      // Azure's Put Blob request requires the blob type header; the other two stores take a bare
      // PUT.
      put.headers.emplace_back("x-ms-blob-type", "BlockBlob");
    } else if (method == "GCS") {
      put.url = gcs_->signed_url("PUT", key);
    } else {
      return;  // a FILE storage's files are only records
    }
    const int status = utils::perform(put).status;
    // S3 answers a successful PUT with 200 and Azure with 201. A failed ASSERT leaves only this
    // function, so build carries on after it; a test that must stop has to look at
    // HasFatalFailure, as the first table does.
    ASSERT_TRUE(status == 200 || status == 201) << method << " PUT " << key << ": " << status;
  }

  // The scene decides only the deletion setting of the local storage. The other storages get empty
  // settings, and the local archive test fills in the S3 one itself.
  json storages(const Scene& s) const {
    return json::array({{{"id", HELPER_STORAGE_ID}, {"name", "local"}, {"method", "FILE"},
                         {"settings", {{"delete", s.storage_delete}}}},
                        {{"id", S3_STORAGE}, {"name", "s3"}, {"method", "S3"}, {"settings", json::object()}},
                        {{"id", AZURE_STORAGE}, {"name", "azure"}, {"method", "AZURE"}, {"settings", json::object()}},
                        {{"id", GCS_STORAGE}, {"name", "gcs"}, {"method", "GCS"}, {"settings", json::object()}},
                        {{"id", FILE_STORAGE}, {"name", "other gateway"}, {"method", "FILE"},
                         {"settings", json::object()}}});
  }

  // Seeds the asset, the source set with its files on disk and rows, the
  // archive set with its records and objects, and the job.
  void build(const Scene& s) {
    // The archive set and its files are placed on this storage whatever destination the transfer
    // record names. That lets a case keep the archive in S3 while the transfer points to a FILE
    // storage.
    const std::string dest = storage_of(s.method);
    json files = json::array();
    for (size_t i = 0; i < s.sources.size(); ++i) {
      const SourceFile& f = s.sources[i];
      files.push_back({{"id", source_file_id(i)}, {"asset_id", ASSET}, {"file_set_id", SOURCE_SET},
                       {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "src"}, {"name", f.name},
                       {"original_name", f.name}, {"type", "FILE"}, {"status", "CLOSED"},
                       {"size", static_cast<long long>(f.bytes.size())}, {"checksum", f.checksum}});
      // Only the disk gets the differing bytes. With on_disk "aaaaamore" the file has 9 bytes
      // while the cloud record and the local row still say 5.
      write(fs::path(mnt()) / "src" / f.name, f.on_disk.value_or(f.bytes));
      if (f.local_row) add_local_row("src", f.name, source_file_id(i), static_cast<long long>(f.bytes.size()));
    }
    for (size_t i = 0; i < s.archives.size(); ++i) {
      const ArchiveFile& f = s.archives[i];
      json record = {{"id", archive_file_id(i)}, {"asset_id", ASSET}, {"file_set_id", ARCHIVE_SET},
                     {"storage_id", dest}, {"directory_path", prefix()}, {"name", f.name},
                     {"original_name", f.name}, {"type", "FILE"}, {"status", f.status}, {"size", f.size},
                     {"checksum", f.checksum}};
      const std::string key = prefix() + "/" + f.name;
      // A set of another gateway has no object key, so its files can be identified only by storage
      // and path.
      if (s.method != "FILE") record["object_key"] = key;
      // An absent object leaves a record whose key holds nothing, which is how the "object not
      // found" cases are made.
      if (f.object) put_object(s.method, key, *f.object);
      files.push_back(record);
    }
    // Asset and format start as ARCHIVING, so finding ARCHIVED afterwards proves that the handler
    // changed them.
    json state = {
        {"storages", storages(s)},
        {"assets", json::array({{{"id", ASSET}, {"title", "clip"}, {"status", "ACTIVE"},
                                 {"archive_status", "ARCHIVING"}}})},
        {"formats", json::array({{{"id", FORMAT}, {"asset_id", ASSET}, {"name", "ORIGINAL"},
                                  {"archive_status", "ARCHIVING"}}})},
        {"file_sets", json::array({{{"id", SOURCE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                    {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"name", "clip"},
                                    {"base_dir", "src"}, {"is_archive", false}, {"component_ids", json::array()}},
                                   {{"id", ARCHIVE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                    {"storage_id", dest}, {"status", s.archive_set_status}, {"name", "clip"},
                                    {"base_dir", prefix()}, {"is_archive", true},
                                    {"component_ids", json::array()}}})},
        {"files", files},
        {"jobs", json::array({{{"id", JOB}, {"status", "STARTED"}, {"type", "TRANSFER"}}})},
        {"s3_peers", json::array({{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"},
                                   {"directory", s3_->directory.string()}}})},
        {"azure_peers", json::array({azurite_->peer_row()})},
        {"gcs_peers", json::array({gcs_->peer_row()})}};
    // Seeded last, when the objects and files that the records refer to are already in place.
    fake_->seed(state);
  }

  // The defaults ask for deletion of the originals, and the asset paths cover both "src" and the
  // "copies" folder of the copy table. A case has to switch deletion off explicitly.
  json transfer_of(const Scene& s) const {
    json t = {{"id", uid(7)},
              {"job_id", JOB},
              {"asset_id", ASSET},
              {"format_id", FORMAT},
              {"original_file_set_id", SOURCE_SET},
              {"original_storage_id", HELPER_STORAGE_ID},
              {"destination_storage_id", storage_of(s.method)},
              {"component_ids", json::array()},
              {"asset_paths", json::array({"src", "copies"})},
              {"delete_local_file_set_after_upload", true}};
    // update() stores a null given by the scene as a null value, where a merge patch would remove
    // the key. The case "the record does not say" relies on that difference.
    t.update(s.transfer);
    return t;
  }

  // The mount is passed both as the root of the paths and as the only entry of a list of folders.
  // The "*.tmp" pattern is what makes "f000.tmp" an ignored name in the refusal test.
  std::unique_ptr<ArchiveTransferHandler> handler(const json& transfer, const std::string& archive_set = ARCHIVE_SET) {
    return std::make_unique<ArchiveTransferHandler>(*agent_->API, transfer, archive_set, HELPER_STORAGE_ID, mnt(),
                                                    false, std::vector<std::string>{mnt()},
                                                    agent::compile_ignore_patterns({"*.tmp"}));
  }

  // What finish_archive_job raised: the text of an ArchiveTransferHandlerError,
  // "other: <text>" for anything else, "" for nothing.
  std::string finish(const Scene& s) {
    // The handler is built inside the try, so an error from its constructor is reported in the
    // same way as one from the run.
    try {
      handler(transfer_of(s))->finish_archive_job();
    } catch (const ArchiveTransferHandlerError& e) {
      // Caught before the general case, so another exception with the same text cannot pass for an
      // archive error: it gets the "other: " prefix and no longer equals the expected string.
      return e.what();
    } catch (const std::exception& e) {
      return std::string("other: ") + e.what();
    }
    return "";
  }

  // ---- reading back ----
  json find(const std::string& table, const std::string& id) {
    // Reads the fake's current state on each call, so a result reflects everything done up to that
    // moment.
    const json state = fake_->state();
    for (const auto& r : state[table])
      if (r.value("id", "") == id) return r;
    // The nullptr becomes a json null. Calling value() on that throws, so chaining it is fit only
    // for records that must still exist; status_of checks for null first.
    return nullptr;
  }
  std::string status_of(const std::string& table, const std::string& id) {
    const json r = find(table, id);
    // "<gone>" keeps a removed record apart from one that exists without a status, which gives an
    // empty string.
    return r.is_null() ? "<gone>" : r.value("status", "");
  }
  bool local_row(const std::string& directory_path, const std::string& name) {
    return file_row(directory_path, name).has_value();
  }

  // Every original is where it was: on disk, in files.db, live in the cloud,
  // and its set ACTIVE and not linked from the archive set.
  void expect_originals_untouched(const Scene& s) {
    for (size_t i = 0; i < s.sources.size(); ++i) {
      const SourceFile& f = s.sources[i];
      EXPECT_TRUE(fs::exists(fs::path(mnt()) / "src" / f.name)) << f.name;
      // A case may leave the row out on purpose, and then there is nothing to find.
      if (f.local_row) {
        EXPECT_TRUE(local_row("src", f.name)) << f.name;
      }
      EXPECT_EQ(status_of("files", source_file_id(i)), "CLOSED") << f.name;
    }
    EXPECT_EQ(status_of("file_sets", SOURCE_SET), "ACTIVE");
    // The json() default makes a missing key and a key holding null look alike; both mean that no
    // link was made.
    EXPECT_TRUE(find("file_sets", ARCHIVE_SET).value("archive_file_set_id", json()).is_null());
  }
  // The opposite outcome: the files are gone from the disk and from files.db, their cloud records
  // remain as DELETED, and the source set remains as ARCHIVED. The archive set then points to the
  // source set through archive_file_set_id.
  void expect_originals_archived(const Scene& s) {
    for (size_t i = 0; i < s.sources.size(); ++i) {
      const SourceFile& f = s.sources[i];
      EXPECT_FALSE(fs::exists(fs::path(mnt()) / "src" / f.name)) << f.name;
      EXPECT_FALSE(local_row("src", f.name)) << f.name;
      EXPECT_EQ(status_of("files", source_file_id(i)), "DELETED") << f.name;
    }
    EXPECT_EQ(status_of("file_sets", SOURCE_SET), "ARCHIVED");
    EXPECT_EQ(find("file_sets", ARCHIVE_SET).value("archive_file_set_id", json()), SOURCE_SET);
  }
  // Tests call this after refused copies too, because format and asset become ARCHIVED whether or
  // not the originals may be removed.
  void expect_asset_archived() {
    EXPECT_EQ(find("formats", FORMAT).value("archive_status", ""), "ARCHIVED");
    EXPECT_EQ(find("assets", ASSET).value("archive_status", ""), "ARCHIVED");
  }

  // Static because the suite-level functions have no fixture object and the servers outlive the
  // single tests. They are released in TearDownTestSuite.
  static inline testing::S3rverProcess* s3_ = nullptr;
  static inline testing::AzuriteProcess* azurite_ = nullptr;
  static inline testing::GcsStandIn* gcs_ = nullptr;
  static inline fs::path* peers_dir_ = nullptr;
  // GoogleTest makes a new fixture object for each test, so the count restarts and the first
  // prefix is "arch1" again, while the buckets live on. Prefixes are unique within one test only.
  int round_ = 0;
};

// ---- the check of the archive copy, then the removal of the originals ----

struct VerifyCase {
  std::string title;
  // Does nothing by default, so a case that names only its title runs on the exact copy.
  std::function<void(Scene&)> change = [](Scene&) {};
  // Passed to scene_of. The cases that index files 0 and 1 need the default of two.
  size_t files = 2;
  // The exact text raised; "" when the originals go. `prefix_only` compares
  // the beginning (the rest names a signed URL) and `suffix` the end.
  std::string error = "";
  // With this set, `error` is the start and `suffix` the end of the text, and what lies between is
  // not compared.
  bool prefix_only = false;
  std::string suffix = "";
};

TEST_F(ArchiveHandler, AnIncompleteArchiveCopyKeepsTheOriginalsWithItsReason) {
  const std::string set = ARCHIVE_SET;
  const std::string f0 = archive_file_id(0), f1 = archive_file_id(1);
  // The inner lambda captures the method by value, because it runs long after the parameter of the
  // outer one is gone.
  auto on = [](const std::string& method) { return [method](Scene& s) { s.method = method; }; };
  // Most cases break one thing in an otherwise exact copy, so the text raised shows which check
  // caught it. The 99 and 100 file rows sit on either side of the page limit: a set that fills the
  // first page of 100 could have more files behind it and is refused.
  const std::vector<VerifyCase> cases = {
      {.title = "S3: a complete copy", .change = on("S3")},
      {.title = "AZURE: a complete copy", .change = on("AZURE")},
      {.title = "GCS: a complete copy", .change = on("GCS")},
      {.title = "FILE: the records of another gateway's set are found by path", .change = on("FILE")},
      {.title = "FILE destination: the intermediate S3 set is checked",
       .change = [](Scene& s) { s.transfer = {{"destination_storage_id", FILE_STORAGE}}; }},
      {.title = "99 files", .files = 99},
      {.title = "100 files fill the first page", .files = 100, .error = "Files number is too large"},
      {.title = "archive set not active",
       .change = [](Scene& s) { s.archive_set_status = "PENDING"; },
       .error = "File set<" + set + "> is PENDING"},
      {.title = "archive set without files",
       .change = [](Scene& s) { s.archives.clear(); },
       .error = "Remote file set<" + set + "> has no files"},
      {.title = "fewer archive files than originals",
       .change = [](Scene& s) { s.archives.pop_back(); },
       .error = "Archived file set has less files than original"},
      {.title = "a checksum differs",
       .change = [](Scene& s) { s.archives[1].checksum = "sum-other"; },
       .error = "Archive file differs from source files, cannot delete source"},
      {.title = "a size differs in the records",
       .change =
           [](Scene& s) {
             // The object grows together with its record to "aaaaax", 6 bytes, so bucket and
             // record agree. Only the comparison with the source's 5 bytes is left to fail.
             s.archives[0].size += 1;
             s.archives[0].object = s.sources[0].bytes + "x";
           },
       .error = "Archive file differs from source files, cannot delete source"},
      {.title = "an empty archive checksum passes on size", .change = [](Scene& s) { s.archives[0].checksum = ""; }},
      {.title = "a null source checksum passes on size",
       .change = [](Scene& s) { s.sources[1].checksum = nullptr; }},
      {.title = "same sizes and checksums under other names",
       .change =
           [](Scene& s) {
             // Sizes and checksums still pair up, which shows that names play no part in the
             // comparison.
             s.archives[0].name = "renamed-0.mov";
             s.archives[1].name = "renamed-1.mov";
           }},
      {.title = "an ARCHIVED file counts as stored", .change = [](Scene& s) { s.archives[1].status = "ARCHIVED"; }},
      {.title = "a FAILED file",
       .change = [](Scene& s) { s.archives[1].status = "FAILED"; },
       .error = "File set<" + set + "> file<" + f1 + "> is FAILED"},
      {.title = "S3: an object missing",
       .change = [](Scene& s) { s.archives[1].object.reset(); },
       .error = "File set<" + set + "> file's<" + f1 + "> object not found"},
      {.title = "AZURE: an object missing",
       .change =
           [](Scene& s) {
             // Breaks file 0 here and file 1 in the S3 and GCS rows, so the file id in the message
             // is seen to follow the file at fault.
             s.method = "AZURE";
             s.archives[0].object.reset();
           },
       .error = "File set<" + set + "> file's<" + f0 + "> object not found"},
      {.title = "GCS: an object missing",
       .change =
           [](Scene& s) {
             s.method = "GCS";
             s.archives[1].object.reset();
           },
       .error = "File set<" + set + "> file's<" + f1 + "> object not found"},
      {.title = "S3: an object of another size",
       .change = [](Scene& s) { s.archives[1].object = "12"; },
       .error = "File set<" + set + "> file<" + f1 + "> check failed: ",
       .prefix_only = true,
       .suffix = "tarnel file size: 6; cloud file size: 2"},
      {.title = "AZURE: an object of another size",
       .change =
           [](Scene& s) {
             // The record still says 5 bytes and the object has 3, which are the two numbers in
             // the suffix below.
             s.method = "AZURE";
             s.archives[0].object = "123";
           },
       .error = "File set<" + set + "> file<" + f0 + "> check failed: ",
       .prefix_only = true,
       .suffix = "tarnel file size: 5; cloud file size: 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fresh_row();
    Scene s = scene_of(c.files);
    // Applied before build, which reads the scene once; a later change would reach neither the
    // records nor the buckets.
    c.change(s);
    build(s);
    // A failed upload would look like a missing object and give a misleading result, so the whole
    // test stops here.
    if (HasFatalFailure()) return;
    const std::string raised = finish(s);
    if (c.prefix_only) {
      // substr(0, n) accepts a text shorter than n, so a short or empty result fails the
      // comparison instead of throwing.
      EXPECT_EQ(raised.substr(0, c.error.size()), c.error) << raised;
      // The length is tested first because the subtraction would wrap around for a shorter text,
      // and compare() would throw on that position.
      EXPECT_TRUE(raised.size() >= c.suffix.size() &&
                  raised.compare(raised.size() - c.suffix.size(), c.suffix.size(), c.suffix) == 0)
          << raised;
    } else {
      EXPECT_EQ(raised, c.error);
    }
    expect_asset_archived();
    // Two archive files must give two lookups. The row with a FILE destination has method S3, so
    // it is not counted here.
    if (s.method == "FILE" && c.error.empty()) {
      EXPECT_EQ(fake_->requests("files/v1/files/storages/" + FILE_STORAGE + "/$").size(), s.archives.size())
          << "each record of another gateway's set is looked up by its path";
    }
    // There is no outcome in between: a refused copy must leave all the originals, including those
    // whose own archive file is in order.
    if (c.error.empty()) {
      expect_originals_archived(s);
    } else {
      expect_originals_untouched(s);
    }
  }
}

// ---- no deletion asked or allowed: the archive copy is not even checked ----

TEST_F(ArchiveHandler, WithoutDeletionTheOriginalsStayWhateverTheCopy) {
  struct Case {
    std::string title;
    json transfer;
    // Only the last row turns this off, with a record that asks for deletion. It shows that the
    // record alone is not enough.
    bool storage_delete = true;
  };
  const std::vector<Case> cases = {
      {"the record does not ask for it", {{"delete_local_file_set_after_upload", false}}},
      {"the record does not say", {{"delete_local_file_set_after_upload", nullptr}}},
      {"this storage does not allow it", json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fresh_row();
    Scene s = scene_of();
    s.transfer = c.transfer;
    s.storage_delete = c.storage_delete;
    // With the check running, this row would raise "object not found" for file 0, so the empty
    // result below proves that the check was skipped.
    s.archives[0].object.reset();  // a check would refuse this copy
    build(s);
    EXPECT_EQ(finish(s), "");
    expect_asset_archived();
    expect_originals_untouched(s);
  }
}

// ---- a file the guarded deletion refuses ----

TEST_F(ArchiveHandler, ARefusedFileLeavesItsSetActiveAndTellsTheJob) {
  struct Case {
    std::string title;
    // Applied to the first source file only; the second stays deletable.
    std::function<void(SourceFile&)> change;
    std::string reason;  // what the guarded deletion logs
  };
  const std::vector<Case> cases = {
      {"no local row for the file", [](SourceFile& f) { f.local_row = false; }, "no local record"},
      {"the file on disk changed its size", [](SourceFile& f) { f.on_disk = f.bytes + "more"; }, "size mismatch"},
      {"an ignored name", [](SourceFile& f) { f.name = "f000.tmp"; }, "File deletion is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fresh_row();
    Scene s = scene_of();
    c.change(s.sources[0]);
    // A changed source name is copied to the archive record, so the two sets still describe the
    // same file.
    s.archives[0].name = s.sources[0].name;
    build(s);
    // The archive copy itself is complete, so nothing is thrown. A refusal during deletion is
    // reported through the log and the job record instead.
    EXPECT_EQ(finish(s), "");
    EXPECT_TRUE(sink->contains(c.reason));
    expect_asset_archived();
    // The set may not become ARCHIVED while one of its files is still on disk.
    EXPECT_EQ(status_of("file_sets", SOURCE_SET), "ACTIVE");
    EXPECT_TRUE(fs::exists(fs::path(mnt()) / "src" / s.sources[0].name));
    EXPECT_EQ(status_of("files", source_file_id(0)), "CLOSED") << "a refused file keeps its cloud record";
    const json job = find("jobs", JOB);
    // The message goes into the job record without a change of status, so both fields are checked
    // together.
    EXPECT_EQ(job.value("error_message", ""), "Failed to delete a file");
    EXPECT_EQ(job.value("status", ""), "STARTED") << "the job's status is left to the job";
  }
}

// ---- the other copies of the format ----

struct CopyCase {
  std::string title;
  json set = json::object();      // on top of an ACTIVE local copy in "copies" of the archive's components
  // With a delta of 1 the copy gets a third file next to the archive's two.
  int files_delta = 0;            // files more than the archive set
  // Null means "leave the checksum alone", because an empty string is itself one of the tested
  // values.
  json checksum_of_first = nullptr;  // set when not null
  json transfer = json::object();  // on top of the record
  // False unless a case says otherwise, so a row that differs in one property expects the copy to
  // survive.
  bool archived = false;
};

TEST_F(ArchiveHandler, OnlyMatchingCopiesOfTheFormatGoWithTheOriginals) {
  // The first row is a copy that qualifies, and the others vary it. The "elsewhere" rows form a
  // pair: the same folder goes or stays depending only on delete_only_from_source_folder.
  const std::vector<CopyCase> cases = {
      {.title = "same files and components in an asset path", .archived = true},
      {.title = "another component", .set = {{"component_ids", json::array({COMPONENT})}}},
      {.title = "more files than the archive set", .files_delta = 1},
      {.title = "a checksum differs", .checksum_of_first = "sum-other"},
      {.title = "an empty checksum passes on size", .checksum_of_first = "", .archived = true},
      {.title = "not active", .set = {{"status", "PENDING"}}},
      {.title = "an archive set", .set = {{"is_archive", true}}},
      {.title = "on another storage", .set = {{"storage_id", FILE_STORAGE}}},
      {.title = "outside the asset paths, deleting everywhere", .set = {{"base_dir", "elsewhere"}}, .archived = true},
      {.title = "outside the asset paths, deleting only from the source folder",
       .set = {{"base_dir", "elsewhere"}},
       .transfer = {{"delete_only_from_source_folder", true}}},
      {.title = "in an asset path, deleting only from the source folder",
       .transfer = {{"delete_only_from_source_folder", true}},
       .archived = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fresh_row();
    Scene s = scene_of();
    s.transfer = c.transfer;
    build(s);
    json copy = {{"id", COPY_SET}, {"asset_id", ASSET}, {"format_id", FORMAT}, {"storage_id", HELPER_STORAGE_ID},
                 {"status", "ACTIVE"}, {"name", "clip copy"}, {"base_dir", "copies"}, {"is_archive", false},
                 {"component_ids", json::array()}};
    // Applied before folder and storage are read from the copy, so its files follow the changed
    // set.
    copy.update(c.set);
    const std::string folder = copy["base_dir"];
    json files = json::array();
    const size_t count = s.sources.size() + static_cast<size_t>(c.files_delta);
    for (size_t i = 0; i < count; ++i) {
      // The extra file reuses an existing source: with two sources, i = 2 takes the 5 bytes of
      // file 0. Its checksum is "sum-extra", which no archive file has.
      const SourceFile& like = s.sources[i % s.sources.size()];
      // The names differ from those of the archive, so a copy that qualifies does so by size and
      // checksum.
      const std::string name = fmt::format("copy{}.mov", i);
      json checksum = i < s.sources.size() ? like.checksum : json("sum-extra");
      if (i == 0 && !c.checksum_of_first.is_null()) checksum = c.checksum_of_first;
      files.push_back({{"id", copy_file_id(i)}, {"asset_id", ASSET}, {"file_set_id", COPY_SET},
                       {"storage_id", copy["storage_id"]}, {"directory_path", folder}, {"name", name},
                       {"original_name", name}, {"type", "FILE"}, {"status", "CLOSED"},
                       {"size", static_cast<long long>(like.bytes.size())}, {"checksum", checksum}});
      // Written here and given a local row even when the set belongs to another storage. A
      // surviving file therefore means that the copy was not chosen, not that its deletion was
      // refused for want of a row.
      write(fs::path(mnt()) / folder / name, like.bytes);
      add_local_row(folder, name, copy_file_id(i), static_cast<long long>(like.bytes.size()));
    }
    // This second seed has to add to the state made by build, since the originals are checked
    // again below.
    fake_->seed({{"file_sets", json::array({copy})}, {"files", files}});

    EXPECT_EQ(finish(s), "");
    // The originals go in each row; the state of the other copy has no influence on them.
    expect_originals_archived(s);
    const std::string was = copy["status"];
    // A copy that is passed over keeps the status it was seeded with, PENDING in one of the rows.
    EXPECT_EQ(status_of("file_sets", COPY_SET), c.archived ? "ARCHIVED" : was);
    for (size_t i = 0; i < count; ++i) {
      const std::string name = fmt::format("copy{}.mov", i);
      EXPECT_EQ(fs::exists(fs::path(mnt()) / folder / name), !c.archived) << name;
      EXPECT_EQ(local_row(folder, name), !c.archived) << name;
      EXPECT_EQ(status_of("files", copy_file_id(i)), c.archived ? "DELETED" : "CLOSED") << name;
    }
  }
}

// ---- the pieces on their own ----

TEST_F(ArchiveHandler, ChecksumMatchPairsFilesBySizeAndChecksum) {
  // Size and checksum are json parameters so that rows can pass null for either.
  auto file = [](const std::string& name, json size, json checksum) {
    return json{{"name", name}, {"size", size}, {"checksum", checksum}};
  };
  struct Case {
    std::string title;
    // Two files in braces make a json array. The empty lists are written as json::array(), because
    // bare braces would give a null.
    json source, remote;
    bool match;
  };
  // The rows cover order, count and missing values. With sizes equal, [5 x, 5 y] against [5 y, 5
  // x] matches only if the checksum also decides the order. An empty or null checksum on one side
  // leaves the size as the sole test, so sizes 1 and 3 still differ.
  const std::vector<Case> cases = {
      {"equal", {file("a", 1, "x"), file("b", 2, "y")}, {file("a", 1, "x"), file("b", 2, "y")}, true},
      {"listed in another order", {file("a", 1, "x"), file("b", 2, "y")}, {file("b", 2, "y"), file("a", 1, "x")},
       true},
      {"equal sizes ordered by checksum", {file("a", 5, "x"), file("b", 5, "y")},
       {file("q", 5, "y"), file("p", 5, "x")}, true},
      {"other names", {file("a", 1, "x")}, {file("renamed", 1, "x")}, true},
      {"one more remote file", {file("a", 1, "x")}, {file("a", 1, "x"), file("b", 2, "y")}, false},
      {"one more source file", {file("a", 1, "x"), file("b", 2, "y")}, {file("a", 1, "x")}, false},
      {"a size differs", {file("a", 1, "x")}, {file("a", 2, "x")}, false},
      {"a checksum differs", {file("a", 1, "x"), file("b", 2, "y")}, {file("a", 1, "x"), file("b", 2, "z")}, false},
      {"empty remote checksum", {file("a", 1, "x")}, {file("a", 1, "")}, true},
      {"null source checksum", {file("a", 1, nullptr)}, {file("a", 1, "x")}, true},
      {"both checksums null", {file("a", 1, nullptr)}, {file("a", 1, nullptr)}, true},
      {"empty checksum, other size", {file("a", 1, "")}, {file("a", 3, "x")}, false},
      {"null sizes count as 0", {file("a", nullptr, "x")}, {file("a", 0, "x")}, true},
      {"nothing on both sides", json::array(), json::array(), true},
  };
  fresh_row();
  Scene s = scene_of();
  build(s);
  // One handler serves all the rows, because the method is given both lists directly. The scene is
  // there only to provide a valid transfer.
  auto h = handler(transfer_of(s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(h->confirm_checksum_match(c.source, c.remote), c.match);
  }
}

TEST_F(ArchiveHandler, OnlyASetShorterThanItsFirstPageIsSupported) {
  // Builds a listing response with the given number of objects. `total` is set independently, so a
  // row can claim more files than the page holds, and a null per_page leaves the key out.
  auto answer = [](json per_page, size_t files, long long total) {
    json r = {{"objects", json::array()}, {"total", total}};
    for (size_t i = 0; i < files; ++i) r["objects"].push_back({{"id", uid(9000 + static_cast<int>(i))}});
    if (!per_page.is_null()) r["per_page"] = per_page;
    return r;
  };
  struct Case {
    std::string title;
    json response;
    bool supported;
  };
  // The expected answer is true when fewer objects came back than per_page: 99 of 100 and 2 of 3
  // pass, 100 of 100 does not, even when the total is also 100. Without per_page a full page
  // cannot be told from a short one, and the answer is false.
  const std::vector<Case> cases = {
      {"99 of a page of 100", answer(100, 99, 99), true},
      {"a full page of 100", answer(100, 100, 100), false},
      {"a full page of more", answer(100, 100, 250), false},
      {"a small page, not full", answer(3, 2, 2), true},
      {"no per_page", answer(nullptr, 2, 2), false},
  };
  fresh_row();
  Scene s = scene_of();
  build(s);
  auto h = handler(transfer_of(s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(h->confirm_has_supported_files_amount(c.response, SOURCE_SET), c.supported);
  }
}

// Calls the deletion directly, without the check of the copy that runs before it in
// finish_archive_job. The deletion has to apply the limit on its own.
TEST_F(ArchiveHandler, AHundredFilesAreNotDeleted) {
  fresh_row();
  Scene s = scene_of(100);
  build(s);
  auto h = handler(transfer_of(s));
  json files = json::array();
  for (size_t i = 0; i < s.sources.size(); ++i)
    files.push_back({{"id", source_file_id(i)}, {"directory_path", "src"}, {"name", s.sources[i].name},
                     {"size", static_cast<long long>(s.sources[i].bytes.size())}});
  try {
    h->delete_original_file_set_files(files);
    // Reached only when nothing was thrown; without it a missing error would pass silently.
    ADD_FAILURE() << "no error";
  } catch (const ArchiveTransferHandlerError& e) {
    EXPECT_STREQ(e.what(), "Too many files inside a file set. Delete not supported.");
  }
  // All hundred files must still be there, so the refusal has to come before the first deletion
  // and not partway through.
  expect_originals_untouched(s);
}

TEST_F(ArchiveHandler, ARecordWithoutAssetPathsIsRefused) {
  fresh_row();
  Scene s = scene_of();
  build(s);
  json t = transfer_of(s);
  // Removes the key altogether, which is a different case from the null set further down. The
  // constructor refuses the first and accepts the second.
  t.erase("asset_paths");
  try {
    handler(t);
    ADD_FAILURE() << "no error";
  } catch (const TransferError& e) {
    EXPECT_NE(std::string(e.what()).find("asset_paths"), std::string::npos) << e.what();
  }
  t["asset_paths"] = nullptr;
  EXPECT_TRUE(handler(t)->transfer_asset_paths.empty()) << "null counts as no paths";
}

// ---- a local archive: the source lies in a bucket, the archive here ----

struct LocalCase {
  std::string title;
  std::function<void(Scene&)> change = [](Scene&) {};
  // Replaces only the bytes on disk. "changed bytes" has 13 bytes against the 5 in the record.
  std::optional<std::string> on_disk_of_first = std::nullopt;  // other bytes of the first local archive file
  // The cloud record of the file is still seeded, so the cloud claims a file that the disk does
  // not have.
  bool missing_first = false;                    // the first local archive file is not on disk
  json transfer = json::object();
  bool source_storage_delete = true;
  bool error = false;
  // When both `error` and `deleted` are false, the run must end quietly with the source left in
  // place.
  bool deleted = false;
};

TEST_F(ArchiveHandler, ALocalArchiveReplacesTheSourceOnlyWhenEveryFileIsHere) {
  // The first three rows lead to deletion, the next three raise an error, and the last two leave
  // the source alone because the storage or the record does not permit its removal.
  const std::vector<LocalCase> cases = {
      {.title = "every file here", .deleted = true},
      {.title = "other names here", .change = [](Scene& s) { s.archives[0].name = "renamed.mov"; }, .deleted = true},
      {.title = "an empty checksum passes on size",
       .change = [](Scene& s) { s.archives[1].checksum = ""; },
       .deleted = true},
      {.title = "a file missing here", .missing_first = true, .error = true},
      {.title = "a file of another size here", .on_disk_of_first = "changed bytes", .error = true},
      {.title = "a checksum differs", .change = [](Scene& s) { s.archives[1].checksum = "sum-other"; }, .error = true},
      {.title = "the source storage does not allow deletion", .source_storage_delete = false},
      {.title = "the record does not ask for it", .transfer = {{"delete_source_file_set_after_download", false}}},
  };
  const std::string REMOTE_SET = uid(30), LOCAL_ARCHIVE = uid(31);
  auto remote_file_id = [](size_t i) { return uid(7000 + static_cast<int>(i)); };
  auto local_file_id = [](size_t i) { return uid(8000 + static_cast<int>(i)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fresh_row();
    // Only the file lists of the scene are used. build is not called, because it would place the
    // source here and the archive remotely, the reverse of this test.
    Scene s = scene_of();
    c.change(s);
    // The source: files of the S3 storage with their objects.
    json files = json::array();
    for (size_t i = 0; i < s.sources.size(); ++i) {
      const SourceFile& f = s.sources[i];
      // The key bears no relation to the record's directory_path, so object_key is the only link
      // between the record and its object.
      const std::string key = prefix() + "/src/" + f.name;
      files.push_back({{"id", remote_file_id(i)}, {"asset_id", ASSET}, {"file_set_id", REMOTE_SET},
                       {"storage_id", S3_STORAGE}, {"directory_path", "bucket/clip"}, {"name", f.name},
                       {"original_name", f.name}, {"type", "FILE"}, {"status", "CLOSED"},
                       {"size", static_cast<long long>(f.bytes.size())}, {"checksum", f.checksum},
                       {"object_key", key}});
      put_object("S3", key, f.bytes);
    }
    // The archive: files here, in "archive/clip".
    for (size_t i = 0; i < s.archives.size(); ++i) {
      const ArchiveFile& f = s.archives[i];
      files.push_back({{"id", local_file_id(i)}, {"asset_id", ASSET}, {"file_set_id", LOCAL_ARCHIVE},
                       {"storage_id", HELPER_STORAGE_ID}, {"directory_path", "archive/clip"}, {"name", f.name},
                       {"original_name", f.name}, {"type", "FILE"}, {"status", "CLOSED"}, {"size", f.size},
                       {"checksum", f.checksum}});
      // Skips only the write; the record was added just above.
      if (i == 0 && c.missing_first) continue;
      // scene_of fills in the object and no case here clears it, so the dereference holds. No
      // local row is added for these files, so the successful rows also show that the archive
      // needs none.
      write(fs::path(mnt()) / "archive" / "clip" / f.name,
            i == 0 && c.on_disk_of_first ? *c.on_disk_of_first : *f.object);
    }
    // A default scene, used only because storages() takes the local deletion setting from one.
    Scene storages_scene;
    json all_storages = storages(storages_scene);
    for (auto& st : all_storages)
      if (st["id"] == S3_STORAGE) st["settings"] = {{"delete", c.source_storage_delete}};
    // Kept in a variable because the placeholder set is compared with it field by field after the
    // source is gone.
    const json source_set = {{"id", REMOTE_SET}, {"asset_id", ASSET}, {"format_id", FORMAT},
                             {"storage_id", S3_STORAGE}, {"status", "ACTIVE"}, {"name", "clip on s3"},
                             {"base_dir", "bucket/clip"}, {"is_archive", false}, {"component_ids", json::array()}};
    fake_->seed(
        {{"storages", all_storages},
         {"assets", json::array({{{"id", ASSET}, {"title", "clip"}, {"status", "ACTIVE"},
                                  {"archive_status", "ARCHIVING"}}})},
         {"formats", json::array({{{"id", FORMAT}, {"asset_id", ASSET}, {"name", "ORIGINAL"},
                                   {"archive_status", "ARCHIVING"}}})},
         {"file_sets", json::array({source_set,
                                    {{"id", LOCAL_ARCHIVE}, {"asset_id", ASSET}, {"format_id", FORMAT},
                                     {"storage_id", HELPER_STORAGE_ID}, {"status", "ACTIVE"}, {"name", "clip"},
                                     {"base_dir", "archive/clip"}, {"is_archive", true},
                                     {"component_ids", json::array()}}})},
         {"files", files},
         {"jobs", json::array({{{"id", JOB}, {"status", "STARTED"}, {"type", "TRANSFER"}}})},
         {"s3_peers", json::array({{{"id", "default"}, {"endpoint", s3_->endpoint}, {"bucket", "tsg"},
                                    {"directory", s3_->directory.string()}}})}});
    // The reverse direction of transfer_of: the original lies on S3, the destination is this
    // storage, and deletion is governed by delete_source_file_set_after_download.
    json t = {{"id", uid(7)},
              {"job_id", JOB},
              {"asset_id", ASSET},
              {"format_id", FORMAT},
              {"original_file_set_id", REMOTE_SET},
              {"original_storage_id", S3_STORAGE},
              {"destination_storage_id", HELPER_STORAGE_ID},
              {"component_ids", json::array()},
              {"asset_paths", json::array({"archive/clip"})},
              {"delete_source_file_set_after_download", true}};
    t.update(c.transfer);

    std::string raised;
    try {
      LocalArchiveTransferHandler h(*agent_->API, t, LOCAL_ARCHIVE, HELPER_STORAGE_ID, mnt(), false, {mnt()},
                                    agent::compile_ignore_patterns({}));
      h.finish_archive_to_local_storage();
    } catch (const ArchiveTransferHandlerError& e) {
      raised = e.what();
      // An empty text would be taken for "no error" below, so it is ruled out here.
      EXPECT_FALSE(raised.empty());
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not an archive error: " << e.what();
    }
    EXPECT_EQ(!raised.empty(), c.error) << raised;
    expect_asset_archived();

    const json state = fake_->state();
    // The handler makes the placeholder under an id the test cannot know, so it is found as
    // whatever set is neither of the two seeded.
    json placeholders = json::array();
    for (const auto& set : state["file_sets"])
      if (set.value("id", "") != REMOTE_SET && set.value("id", "") != LOCAL_ARCHIVE) placeholders.push_back(set);
    const json archive = find("file_sets", LOCAL_ARCHIVE);
    utils::HttpRequest get;
    get.url = s3_->endpoint + "/tsg/" + prefix() + "/src/" + s.sources[0].name;
    // Asks the bucket itself, so a record removed without its object would be noticed. The first
    // source file stands for the set.
    const int object_status = utils::perform(get).status;
    if (c.deleted) {
      EXPECT_TRUE(find("file_sets", REMOTE_SET).is_null()) << "the source set is deleted at once";
      EXPECT_EQ(object_status, 404) << "with its objects";
      // Must be an ASSERT, since the lines below index the first placeholder.
      ASSERT_EQ(placeholders.size(), 1u) << placeholders.dump();
      const json& p = placeholders[0];
      EXPECT_EQ(p.value("status", ""), "ARCHIVED");
      for (const char* key : {"name", "base_dir", "storage_id", "format_id"}) EXPECT_EQ(p[key], source_set[key]) << key;
      // The source set no longer exists at this point, so the archive links to the placeholder,
      // which carries the source's name, folder, storage and format.
      EXPECT_EQ(archive.value("archive_file_set_id", json()), p["id"]);
    } else {
      // Covers both the errors and the rows without permission: set, object and file records are
      // unchanged, and no placeholder has been left behind.
      EXPECT_EQ(status_of("file_sets", REMOTE_SET), "ACTIVE");
      EXPECT_EQ(object_status, 200);
      EXPECT_EQ(placeholders.size(), 0u) << placeholders.dump();
      EXPECT_TRUE(archive.value("archive_file_set_id", json()).is_null());
      for (size_t i = 0; i < s.sources.size(); ++i) EXPECT_EQ(status_of("files", remote_file_id(i)), "CLOSED");
    }
    for (size_t i = 0; i < s.archives.size(); ++i) {
      // This file was not written in the first place, so its absence says nothing about the
      // handler.
      if (i == 0 && c.missing_first) continue;
      EXPECT_TRUE(fs::exists(fs::path(mnt()) / "archive" / "clip" / s.archives[i].name)) << "the archive stays";
    }
  }
}

}  // namespace archive_handler_test
}  // namespace tsg::transfers
