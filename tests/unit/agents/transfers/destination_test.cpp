// Destination folders of transfers, conflicts, path locks, restore choice and
// local copies, on real folder trees with the cloud fake.
#include "agents/transfers/destination_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/exceptions.h"
#include "storage/common.h"
#include "core/storage_errors.h"
#include "cloud/objects/helpers_fixture.h"
#include "platform/child_entry.h"
#include "platform/process_child.h"
#include "db/shared_cache.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HELPER_STORAGE;
using transfers::FileSetTransfer;
using transfers::FileSetTransferSettings;

// T1 and T2 are two transfers competing for one path. EXPORT_JOB is the job id stored in the queue
// row of T1, and that job id, not the transfer id, is what a refused caller gets back as the
// holder.
const std::string T1 = "0b1c2d3e-0000-4000-8000-0000000000f1";
const std::string T2 = "0b1c2d3e-0000-4000-8000-0000000000f2";
const std::string EXPORT_JOB = "0b1c2d3e-0000-4000-8000-0000000000f3";
const std::string STEP = "0b1c2d3e-0000-4000-8000-0000000000f4";

// Takes the lock of `folder`/`name` for `transfer` in a process of its own.
const bool g_lock_child = utils::register_child_entry("transfers_test.lock", [](const json& start) {
  // The parent made the tables; binding the handles is enough.
  for (Database* handle : {&db, &db_cache}) handle->init(start.at(handle->name()).get<std::string>());
  // The lock is taken and never released here, so the cache entry outlives this process. Both lock
  // tests depend on that leftover.
  auto [acquired, holder] = transfers::acquire_download_destination_lock(
      start.at("folder").get<std::string>(), start.at("file_name").get<std::string>(), start.at("transfer").get<std::string>());
  // An absent holder is written as JSON null. The parent reads this file after joining the child,
  // since the return value of the entry carries no more than success.
  std::ofstream(start.at("result").get<std::string>()) << json({{"acquired", acquired}, {"holder", holder ? json(*holder) : json()}}).dump();
  return 0;
});

// Runs the transfer helpers on a real folder tree below the test's own directory. The mount point
// has two scan folders, and a folder named "outside" lies next to the mount as the target for
// paths and links that try to leave it.
class TransfersDestination : public testing::TarnelHelpersTest {
 protected:
  void SetUp() override {
    TarnelHelpersTest::SetUp();
    InitDatabaseOptions options;
    options.models = get_all_models(&db_cache);
    // The cache database is a file in the test directory rather than memory, because a child
    // process has to open the same one to leave a lock in it.
    init_database(db_cache, (dir_ / db_cache.name()).string(), options);
    mount_ = (dir_ / "mount").string();
    fs::create_directories(mount_ + "/scan1");
    fs::create_directories(mount_ + "/scan2");
    fs::create_directories(dir_ / "outside");
  }
  void TearDown() override {
    // Undoes the binding made in SetUp, in reverse order: first the cache handle, then whatever
    // the base fixture set up.
    db_cache.unbind();
    TarnelHelpersTest::TearDown();
  }
  // The scan folders are ordered, and the first is the fallback for a destination outside both.
  // The forbidden pattern lies inside scan1, so a path can be within a scan folder and still be
  // refused.
  FileSetTransferSettings settings(bool allow_outside = false) {
    FileSetTransferSettings s;
    s.mount_point = mount_;
    s.scan_directories = {mount_ + "/scan1", mount_ + "/scan2"};
    s.forbidden_dirs = {mount_ + "/scan1/locked*"};
    s.allow_access_outside_scan_directories = allow_outside;
    s.local_storage_id = HELPER_STORAGE;
    s.transferring_agent_name = "file_set_downloader";
    return s;
  }
  std::vector<FileModel> rows(const std::string& type) {
    return db_files.select<FileModel>("WHERE \"file_type\" = ? ORDER BY \"id\"", type);
  }
  std::string mount_;
};

// The constructor does the work under test: it resolves the requested folder, creates it and
// stores it in `download_folder`, or throws ForbiddenPath. So each case needs no more than
// building one transfer.
TEST_F(TransfersDestination, RequestedFoldersLandUnderTheMountPointOrAreRefused) {
  struct Case {
    std::string name, requested, type;
    bool allow_outside;
    std::string expected;  // relative to the mount; "!" + message start for an error
  };
  // The same kind of path ends in three ways. A GENERAL transfer to "other/x" is moved below the
  // first scan folder, giving scan1/other/x. With outside access allowed, "other/y" stays where it
  // was asked for. An EXPORT to "other/z" is refused instead of moved, since its caller asked for
  // that exact place.
  const std::vector<Case> cases = {
      {"blank", "", "GENERAL", false, "scan1"},
      {"inside the second scan folder", "scan2/a/b", "GENERAL", false, "scan2/a/b"},
      {"outside the scan folders", "other/x", "GENERAL", false, "scan1/other/x"},
      {"absolute", "/scan2/abs", "GENERAL", false, "scan2/abs"},
      {"storage id prefix", HELPER_STORAGE + "/scan2/c", "GENERAL", false, "scan2/c"},
      {"outside allowed", "other/y", "GENERAL", true, "other/y"},
      {"export outside the scan folders", "other/z", "EXPORT", false, "!Export download folder is outside"},
      {"export inside", "scan2/e", "EXPORT", false, "scan2/e"},
      {"forbidden *", "scan1/locked/deep", "GENERAL", false, "!Can't write to destination directory path"},
      {"climbing out", "../outside/x", "GENERAL", true, "!"},
      {"linked folder", "scan1/link/x", "GENERAL", false, "!"},
  };
  // As text, scan1/link/x lies inside a scan folder, but on disk it leads out of the mount. The
  // case fails unless links are resolved before the path is judged.
  fs::create_directory_symlink(dir_ / "outside", mount_ + "/scan1/link");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json transfer = {{"destination_directory_path", c.requested}, {"transfer_type", c.type}};
    if (c.expected.front() == '!') {
      try {
        FileSetTransfer t(*api_, settings(c.allow_outside), transfer);
        ADD_FAILURE() << "no error";
      } catch (const ForbiddenPath& e) {
        // `rfind(text, 0) == 0` is a "starts with" test. For a bare "!" the remaining text is
        // empty and matches any message, so those cases check the exception type alone.
        EXPECT_EQ(std::string(e.what()).rfind(c.expected.substr(1), 0), 0u) << e.what();
      }
    } else {
      FileSetTransfer t(*api_, settings(c.allow_outside), transfer);
      ASSERT_TRUE(t.download_folder);
      EXPECT_EQ(*t.download_folder, mount_ + "/" + c.expected);
      EXPECT_TRUE(fs::is_directory(*t.download_folder));
    }
  }
  // A refusal has to come before any folder is made. Neither the forbidden folder, nor anything
  // behind the link, nor the refused export folder may exist; "other" itself does, because of the
  // allowed "other/y".
  EXPECT_FALSE(fs::exists(mount_ + "/scan1/locked"));
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(mount_ + "/other/z"));
  // Every folder made is a finished DIRECTORY row with its cloud folder record.
  for (const auto& row : rows(FILE_TYPE_DIRECTORY)) EXPECT_FALSE(row.transferring) << row.str();
  // The cloud call and the local row are counted against each other. Several cases share parents
  // such as scan2, and posting a shared folder again without a new row would break the equality.
  EXPECT_EQ(requests("POST", "files/v1/storages/" + HELPER_STORAGE + "/files/$").size(), rows(FILE_TYPE_DIRECTORY).size());
}

// The refusal is thrown out of the constructor, so the caller never gets an object through which
// it could report the failure. The steps named in `job_steps` must therefore be marked failed
// before the exception leaves.
TEST_F(TransfersDestination, ForbiddenDestinationFailsEveryJobStep) {
  json transfer = {{"destination_directory_path", "scan1/locked"},
                   {"job_id", EXPORT_JOB},
                   {"job_steps", {{"transfer_file", STEP}}}};
  EXPECT_THROW(FileSetTransfer(*api_, settings(), transfer), ForbiddenPath);
  json patches = requests("PATCH", "jobs/v1/jobs/" + EXPORT_JOB + "/steps/" + STEP + "/$");
  // Exactly one update is expected: a second one would mean that the failure is reported at two
  // levels.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0]["body"], json({{"status", "FAILED"},
                                      {"label", "Transfer file"},
                                      {"message", "Can't write to destination directory path"}}));
}

// Overwrite is a permission to replace earlier exports, not files in general. The check looks at
// the file on disk and at its FILE row together, and when it lets the download go on it also
// clears what stands in the way.
TEST_F(TransfersDestination, ConflictsReplaceOnlyExportedFiles) {
  FileSetTransfer t(*api_, settings(), {{"destination_directory_path", "scan1"}});
  const std::string folder = mount_ + "/scan1";
  struct Case {
    std::string name;
    bool file_there, overwrite;
    std::optional<bool> row_exported;  // a FILE row of the path, exported or not
    std::string error;                 // start of the FilePathExist text; "" for free
  };
  // With overwrite set, the row decides: an exported row frees the path, an ingested one is
  // refused as a local file, and a file without a row is refused as an existing path, since
  // nothing shows that it came from an export.
  const std::vector<Case> cases = {
      {"free with a stale row", false, false, false, ""},
      {"file there", true, false, std::nullopt, "Path '"},
      {"exported file with overwrite", true, true, true, ""},
      {"ingested file with overwrite", true, true, false, "Local file <"},
      {"unscanned user file with overwrite", true, true, std::nullopt, "Path '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows of the former case would change the outcome of the next, as the row is half of the
    // decision.
    db_files.execute("DELETE FROM \"filemodel\"");
    if (c.file_there) std::ofstream(folder + "/clip.mov") << "bytes";
    if (c.row_exported) {
      FileModel row;
      row.directory_path = "scan1";
      row.filename = "clip.mov";
      row.file_type = FILE_TYPE_FILE;
      row.exported = *c.row_exported;
      db_files.atomic_save(row);
    }
    // A free path also means no FILE row left for it. Both the stale row without a file and the
    // row of the replaced export must be gone before the download saves its own.
    if (c.error.empty()) {
      EXPECT_NO_THROW(t.check_for_local_file_conflict(folder, "clip.mov", c.overwrite));
      EXPECT_TRUE(rows(FILE_TYPE_FILE).empty());
    } else {
      try {
        t.check_for_local_file_conflict(folder, "clip.mov", c.overwrite);
        ADD_FAILURE() << "no error";
      } catch (const FilePathExist& e) {
        EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      }
      // "bytes" is 5 characters long, so this shows that a refused download left the user's file
      // alone.
      EXPECT_EQ(fs::file_size(folder + "/clip.mov"), 5u);
    }
    fs::remove(folder + "/clip.mov");
  }
  // The empty placeholder of an interrupted download is no conflict.
  std::ofstream(folder + "/clip.mov").close();
  // The metadata file next to it is what marks the empty clip.mov as a download's leftover.
  std::ofstream(remote_storage::download_metadata_path(folder + "/clip.mov")) << "{}";
  // The check does more than tolerate the placeholder: it deletes it, as the next line confirms.
  EXPECT_NO_THROW(t.check_for_local_file_conflict(folder, "clip.mov"));
  EXPECT_FALSE(fs::exists(folder + "/clip.mov"));
}

// Here neither overwrite nor an exported row helps: a link whose target lies outside the mount is
// refused before those are considered. The cases would otherwise differ in outcome, as the
// conflict test above shows for plain files.
TEST_F(TransfersDestination, NoDownloadReplacesALinkThatLeadsOutOfTheMountPoint) {
  FileSetTransfer t(*api_, settings(), {{"destination_directory_path", "scan1"}});
  const std::string folder = mount_ + "/scan1";
  const std::string outside = (dir_ / "outside").string();
  std::ofstream(outside + "/passwd") << "outside";
  struct Case {
    std::string name, target;
    bool overwrite;
    std::optional<bool> row_exported;
  };
  // The dangling link is the subtle case. `fs::exists` follows links and reports false for it, so
  // a check built on that alone would call the path free, and writing through the link could
  // create a file outside.
  const std::vector<Case> cases = {
      {"link to an outside file, exported row, overwrite", outside + "/passwd", true, true},
      {"link to an outside file, no row, overwrite", outside + "/passwd", true, std::nullopt},
      {"dangling link to an outside path", outside + "/not_yet", false, false},
      {"link to an outside folder", outside, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_files.execute("DELETE FROM \"filemodel\"");
    fs::create_symlink(c.target, folder + "/clip.mov");
    if (c.row_exported) {
      FileModel row;
      row.directory_path = "scan1";
      row.filename = "clip.mov";
      row.file_type = FILE_TYPE_FILE;
      row.exported = *c.row_exported;
      db_files.atomic_save(row);
    }
    try {
      t.check_for_local_file_conflict(folder, "clip.mov", c.overwrite);
      ADD_FAILURE() << "the download may replace the link";
    } catch (const FilePathExist& e) {
      // The whole text is compared, so the reason must be the link itself and not the ordinary
      // conflict.
      EXPECT_EQ(std::string(e.what()), "Path '" + folder + "/clip.mov' leads out of the mount point");
    }
    // is_symlink and read_symlink look at the link and not at its target, so they show that the
    // link was neither removed nor redirected.
    EXPECT_TRUE(fs::is_symlink(folder + "/clip.mov"));
    EXPECT_EQ(fs::read_symlink(folder + "/clip.mov").string(), c.target);
    EXPECT_EQ(rows(FILE_TYPE_FILE).size(), c.row_exported ? 1u : 0u) << "the rows stay as they were";
    EXPECT_FALSE(fs::exists(outside + "/not_yet"));
    // The target is read back through its own path, to show that nothing was written through the
    // link.
    std::ifstream in(outside + "/passwd");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");
    fs::remove(folder + "/clip.mov");
  }
  // A link that stays inside the mount point is an ordinary conflict.
  std::ofstream(mount_ + "/scan2/other.mov") << "bytes";
  // The link's place and its target are both under the mount, so the usual "already exists" text
  // is expected instead of the one about leaving the mount.
  fs::create_symlink(mount_ + "/scan2/other.mov", folder + "/clip.mov");
  try {
    t.check_for_local_file_conflict(folder, "clip.mov", false);
    ADD_FAILURE() << "no conflict";
  } catch (const FilePathExist& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Path '" + folder + "/clip.mov' already exists", 0), 0u) << e.what();
  }
}

// transferring_single_file saves a row marked as transferring, runs the write callback, and then
// either clears the mark or, if the callback throws, removes the row and passes the exception on.
TEST_F(TransfersDestination, FileRowLivesOnlyWhileItsWriteSucceeds) {
  FileSetTransfer t(*api_, settings(), {{"destination_directory_path", "scan2"}});
  auto fill = [](FileModel& row) { row.size = 5; };
  EXPECT_THROW(t.transferring_single_file("bad.mov", mount_ + "/scan2", std::nullopt, FILE_TYPE_FILE, fill,
                                          [](FileModel& row) {
                                            // The row is already marked while the bytes are being
                                            // written, which lets other code tell an unfinished
                                            // file from a complete one.
                                            EXPECT_TRUE(row.transferring);
                                            throw std::runtime_error("cut");
                                          }),
               std::runtime_error);
  EXPECT_TRUE(rows(FILE_TYPE_FILE).empty());
  t.transferring_single_file("good.mov", mount_ + "/scan2", std::nullopt, FILE_TYPE_FILE, fill, [](FileModel&) {});
  auto saved = rows(FILE_TYPE_FILE);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].directory_path, "scan2");
  EXPECT_FALSE(saved[0].transferring);
  EXPECT_FALSE(saved[0].possibly_rediscovered);
  EXPECT_EQ(saved[0].transferring_agent_name.value_or(""), "file_set_downloader");
  // The folder is given here as "scan2" relative to the mount, not as a full path, and it must
  // lead to the same row. The callbacks wrote no file at all, so the refusal comes from the saved
  // row and not from the disk.
  EXPECT_THROW(t.transferring_single_file("good.mov", std::nullopt, "scan2", FILE_TYPE_FILE, fill, [](FileModel&) {}),
               AlreadyExistsError);
}

TEST_F(TransfersDestination, WritesOutsideTheAccessFoldersAreRefused) {
  FileSetTransfer t(*api_, settings(), {{"destination_directory_path", "scan2"}});
  EXPECT_TRUE(t.can_download_to_destination(mount_ + "/scan2/a.mov"));
  // The two paths fail for different reasons: "elsewhere" is in no scan folder, while scan1/locked
  // is inside one but matches the forbidden pattern.
  for (const std::string path : {mount_ + "/elsewhere/a.mov", mount_ + "/scan1/locked/a.mov"})
    EXPECT_THROW(t.can_download_to_destination(path), remote_storage::PermissionError) << path;
}

// The lock is a cache entry with the full file path as key and the transfer id as value. The entry
// alone does not block others: it counts while a download queue row still names that transfer, so
// a lock whose owner has vanished cannot block a path for good.
TEST_F(TransfersDestination, LocksHoldWhileAQueueRowNamesTheirOwnerAcrossProcesses) {
  const std::string folder = mount_ + "/scan1";
  DownloadRequestModel queued;
  queued.transfer_id = Uuid(T1);
  queued.transfer_data = {{"id", T1}, {"job_id", EXPORT_JOB}};
  db.atomic_save(queued);

  const std::string result = (dir_ / "child.json").string();
  // The lock must come from another process, because a lock held by the calling process is treated
  // differently from one that was merely found in the cache.
  auto child = utils::start_process("transfers_test.lock",
                                    {{"main.db", (dir_ / "main.db").string()},
                                     {"cache.db", (dir_ / "cache.db").string()},
                                     {"folder", folder}, {"file_name", "clip.mov"}, {"transfer", T1}, {"result", result}},
                                    "lock_child");
  ASSERT_TRUE(child->join(60));
  EXPECT_EQ(json::parse(testing::read_file(result)), json({{"acquired", true}, {"holder", nullptr}}));

  auto refused = transfers::acquire_download_destination_lock(folder, "clip.mov", T2);
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second.value_or(""), EXPORT_JOB);
  // The group lock covers all files of a set, so a single member that is locked is enough to
  // refuse the group.
  EXPECT_FALSE(transfers::acquire_file_set_files_group_lock(folder, json::array({{{"name", "clip.mov"}}}), T2));

  db.atomic_delete_instance(queued);  // the holder is gone: its lock is taken over
  EXPECT_TRUE(transfers::acquire_download_destination_lock(folder, "clip.mov", T2).first);
  EXPECT_EQ(utils::get_cache_value(folder + "/clip.mov", db_cache).value_or(""), T2);
  transfers::release_download_destination_lock(folder, "clip.mov");
  EXPECT_FALSE(utils::get_cache_value(folder + "/clip.mov", db_cache));
  // A transfer without an id still has to leave a visible entry, so a fixed marker is stored in
  // place of the empty id.
  EXPECT_TRUE(transfers::acquire_download_destination_lock(folder, "clip.mov", "").first);
  EXPECT_EQ(utils::get_cache_value(folder + "/clip.mov", db_cache).value_or(""), transfers::TRANSFER_WITHOUT_ID);
}

// The cloud re-queues a transfer under its own id after a run that died with
// its lock taken: the new run's queue row names the same transfer, which must
// not make it refuse itself. A lock this process holds stays refused, also to
// the same transfer.
TEST_F(TransfersDestination, ATransferTakesOverTheLockItsDeadRunLeft) {
  const std::string folder = mount_ + "/scan1";
  DownloadRequestModel queued;  // the re-queued transfer's own row
  queued.transfer_id = Uuid(T1);
  queued.status = "STARTED";
  queued.transfer_data = {{"id", T1}, {"job_id", EXPORT_JOB}};
  db.atomic_save(queued);

  const std::string result = (dir_ / "child.json").string();
  auto dead_run = utils::start_process("transfers_test.lock",
                                       {{"main.db", (dir_ / "main.db").string()},
                                        {"cache.db", (dir_ / "cache.db").string()},
                                        {"folder", folder}, {"file_name", "clip.mov"}, {"transfer", T1},
                                        {"result", result}},
                                       "lock_child");
  ASSERT_TRUE(dead_run->join(60));  // it ends without releasing
  // Confirms the starting point: the entry is still there although the process that wrote it has
  // ended. Without this, the takeover below could pass on a path that was free.
  ASSERT_EQ(utils::get_cache_value(folder + "/clip.mov", db_cache).value_or(""), T1);

  EXPECT_TRUE(transfers::acquire_download_destination_lock(folder, "clip.mov", T1).first);
  for (const std::string& other : {T1, T2}) {  // now held here: refused, also to T1 itself
    auto refused = transfers::acquire_download_destination_lock(folder, "clip.mov", other);
    EXPECT_FALSE(refused.first) << other;
    EXPECT_EQ(refused.second.value_or(""), EXPORT_JOB) << other;
  }
  transfers::release_download_destination_lock(folder, "clip.mov");
  // Releasing must also clear what this process knows about holding the lock. If only the cache
  // entry went away, the same transfer would be refused here.
  EXPECT_TRUE(transfers::acquire_download_destination_lock(folder, "clip.mov", T1).first);
  transfers::release_download_destination_lock(folder, "clip.mov");
}

TEST_F(TransfersDestination, RestoreChoosesTheFirstMatchingFolderOrWaits) {
  transfers::FileSetTransferRestore restore(*api_, settings(), {{"destination_directory_path", "scan1/src"}});
  EXPECT_FALSE(restore.download_folder);  // delayed until the job chooses
  const std::string other = "0b1c2d3e-0000-4000-8000-00000000aaaa";
  struct Case {
    std::string name;
    std::optional<json> archived;
    std::optional<std::string> base, destination;
    std::vector<std::string> asset_paths;
    std::optional<std::string> collection_storage;
    std::optional<std::string> expected;
  };
  // The rows step down the order of preference. The folder of an archived set wins, then a custom
  // path, then the collection's path, then the source path. The collection's path counts if the
  // collection is on this storage; with another storage id the same arguments fall through to
  // scan1/src.
  const std::vector<Case> cases = {
      {"archived set", json({{"base_dir", "scan2/archive"}}), "", "scan1/custom", {"scan1/coll"}, HELPER_STORAGE,
       "scan2/archive"},
      {"custom path", std::nullopt, "", "scan1/custom", {"scan1/coll"}, HELPER_STORAGE, "scan1/custom"},
      {"collection path", std::nullopt, std::nullopt, "scan1/src", {"scan1/coll"}, HELPER_STORAGE, "scan1/coll"},
      {"collection on another storage", std::nullopt, std::nullopt, "scan1/src", {"scan1/coll"}, other, "scan1/src"},
      {"source path", std::nullopt, std::nullopt, "scan1/src", {}, std::nullopt, "scan1/src"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = restore.choose_download_folder(c.archived, c.base, c.destination, c.asset_paths, c.collection_storage);
    // With nothing to go by, no folder is made up: the empty result means the restore keeps
    // waiting.
    if (!c.expected) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, mount_ + "/" + *c.expected);
      EXPECT_TRUE(fs::is_directory(*got));
    }
  }
  // The folder of an archived set comes from a cloud record, and it goes through the same path
  // check as a requested one.
  EXPECT_THROW(restore.choose_download_folder(json({{"base_dir", "../outside"}})), ForbiddenPath);
}

// Pure path arithmetic, with no disk involved: "x/a" lies in neither scan folder and moves below
// the first, giving media/x/a. Absolute paths stay, the trailing `true` switches the move off, and
// with an empty scan list there is no folder to move below.
TEST_F(TransfersDestination, PathsOnAnotherGatewayStayOrGoBelowItsFirstScanFolder) {
  const std::vector<std::string> scans = {"media", "more"};
  EXPECT_EQ(transfers::position_accordingly_to_destination_storage("media/a", scans), "media/a");
  EXPECT_EQ(transfers::position_accordingly_to_destination_storage("x/a", scans), "media/x/a");
  EXPECT_EQ(transfers::position_accordingly_to_destination_storage("/abs", scans), "/abs");
  EXPECT_EQ(transfers::position_accordingly_to_destination_storage("x/a", scans, true), "x/a");
  EXPECT_EQ(transfers::position_accordingly_to_destination_storage("x/a", {}), "x/a");
}

TEST_F(TransfersDestination, LocalCopyArrivesWholeWithItsModeUnderTheFinalName) {
  const std::string source = mount_ + "/scan1/source.mov";
  std::ofstream(source) << std::string(5000, 'v');
  ::chmod(source.c_str(), 0640);
  // The folder scan2/new does not exist yet, so the copy has to create it.
  const std::string out = transfers::copy_local_file(source, mount_ + "/scan2/new", "copy.mov");
  EXPECT_EQ(out, mount_ + "/scan2/new/copy.mov");
  EXPECT_EQ(testing::read_file(out), std::string(5000, 'v'));
  // 0640 differs from the usual default of 0644 for new files, so a copy that forgot to carry the
  // mode over would show up here.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_FALSE(fs::exists(remote_storage::download_data_path(out)));
  // A source that cannot be opened must fail without leaving an empty file under the destination
  // name, which a later transfer would meet as a conflict.
  EXPECT_THROW(transfers::copy_local_file(mount_ + "/scan1/missing.mov", mount_ + "/scan2/new", "x.mov"),
               std::system_error);
  EXPECT_FALSE(fs::exists(mount_ + "/scan2/new/x.mov"));
}

}  // namespace
}  // namespace tsg
