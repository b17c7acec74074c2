// The scan walk and its diff over real temporary trees and real databases.
#include "agents/scanner/scanner_fixture.h"

#include "db/shared_cache.h"

#include <cerrno>

namespace tsg::testing {
namespace {

using agent::ScannerAgent;

// Names starting with a dot and Thumbs.db get no row, nor does a hidden folder or a file beside
// the scan directory. The ancestor proj does get one, although it is not itself a scan directory,
// so each row's parent folder is there.
TEST_F(ScannerTest, FirstPassInsertsScannerRowsAndAncestorsSecondPassInsertsNothing) {
  write("proj/shots/a.mov");
  write("proj/shots/.hidden");
  write("proj/shots/Thumbs.db");
  write("proj/shots/take1/c.mov");
  mkdir("proj/shots/.cache");
  write("proj/other/not_scanned.mov");
  auto& scanner = make_scanner({{"scan_directories", {"proj/shots"}}});
  scanner.diff_scanned_files();

  std::set<std::string> names;
  // The type prefix keeps a folder and a file of the same path apart in the set.
  for (const auto& r : rows()) names.insert(r.file_type + ":" + r.full_path());
  EXPECT_EQ(names, (std::set<std::string>{"DIRECTORY:proj", "DIRECTORY:proj/shots", "DIRECTORY:proj/shots/take1",
                                          "FILE:proj/shots/a.mov", "FILE:proj/shots/take1/c.mov"}));
  auto file = row("proj/shots", "a.mov");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->transferring);
  EXPECT_EQ(file->transferring_agent_name, "scanner");
  EXPECT_EQ(file->size, 0);
  EXPECT_FALSE(file->folder_scan_in_progress);  // cleared by the diff of its batch
  EXPECT_TRUE(file->growing);
  EXPECT_TRUE(file->possibly_rediscovered);
  EXPECT_EQ(file->ingest_priority, 5);
  auto folder = row("", "proj", "DIRECTORY");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->transferring);
  EXPECT_EQ(folder->transferring_agent_name, "scanner");
  EXPECT_EQ(checksum_queue(), (std::vector<std::string>{"proj/shots/a.mov", "proj/shots/take1/c.mov"}));
  // Three folder rows and two file rows. The scanned counts below follow the walk, not the
  // inserts: there are three new folder rows but only one scanned folder.
  EXPECT_EQ(scanner.last_pass_new_rows, 5);
  EXPECT_EQ(utils::CachedProperty("scanned_files_count").get_value(), 2);
  EXPECT_EQ(utils::CachedProperty("scanned_folders_count").get_value(), 1);

  const auto before = rows().size();
  scanner.diff_scanned_files();
  EXPECT_EQ(rows().size(), before);
  EXPECT_EQ(scanner.last_pass_new_rows, 0);
  // Still the two requests of the first pass: a file that already has its row asks for no further
  // checksum.
  EXPECT_EQ(checksum_queue().size(), 2u);
  EXPECT_TRUE(queue().empty());
}

TEST_F(ScannerTest, ChecksumsOffQueueNoChecksumRequest) {
  write("media/a.mov");
  // The first argument of make_scanner holds the storage settings, the second the agent's
  // configuration values, given as strings.
  auto& scanner = make_scanner({{"scan_directories", {"media"}}}, {{"enable_checksum_calculation", "false"}});
  scanner.diff_scanned_files();
  EXPECT_TRUE(row("media", "a.mov"));
  EXPECT_TRUE(checksum_queue().empty());
}

TEST_F(ScannerTest, ScanDirectoryAtTheMountPointHasTopLevelRowsWithTheEmptyPath) {
  write("top.mov");
  write("d/inner.mov");
  auto& scanner = make_scanner();
  scanner.diff_scanned_files();
  EXPECT_TRUE(row("", "top.mov"));
  EXPECT_TRUE(row("", "d", "DIRECTORY"));
  EXPECT_TRUE(row("d", "inner.mov"));
  // The two files and folder d. The mount point itself has no row, as its path relative to itself
  // would be empty.
  EXPECT_EQ(rows().size(), 3u);
}

// The neighbours are chosen to catch a loose subtree match. s/a/bc begins with the text s/a/b, and
// in an SQL LIKE pattern _ and % are wildcards, so an unescaped a_b would also match aXb, and c%d
// would match cYYd.
TEST_F(ScannerTest, RemovedFolderRevokesAndQueuesItsSubtreeOnly) {
  for (const char* p : {"s/keep.txt", "s/a/b/f1", "s/a/b/c/f2", "s/a/bc/f3", "s/x/a_b/f4", "s/x/aXb/f5",
                        "s/x/c%d/f6", "s/x/cYYd/f7"})
    write(p);
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.diff_scanned_files();
  remove("s/a/b");
  remove("s/x/a_b");
  remove("s/x/c%d");
  scanner.diff_scanned_files();

  std::set<std::string> revoked;
  for (const auto& r : rows())
    if (r.ingest_revoked) revoked.insert(r.full_path());
  // Revocation reaches every file row below a removed folder, at any depth: f2 lies in s/a/b/c and
  // is revoked with f1.
  EXPECT_EQ(revoked, (std::set<std::string>{"s/a/b/f1", "s/a/b/c/f2", "s/x/a_b/f4", "s/x/c%d/f6"}));
  // The queue gets only the top folder of each removed subtree. s/a/b/c has no entry of its own
  // because s/a/b stands for it.
  EXPECT_EQ(queue(), (std::set<std::string>{"s/a:b:DIRECTORY", "s/x:a_b:DIRECTORY", "s/x:c%d:DIRECTORY"}));
}

TEST_F(ScannerTest, FileSeenAgainIsUnrevokedAndLeavesTheMissingQueue) {
  write("s/a.mov");
  write("s/b.mov");
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.diff_scanned_files();
  // The revoked flag and the queue entry are set by hand while a.mov is still on disk. The next
  // pass must undo both, in the two different databases.
  db_files.execute("UPDATE \"filemodel\" SET \"ingest_revoked\" = 1 WHERE \"filename\" = 'a.mov'");
  agent::schedule_missing_files_handling(std::vector<scan::FileIdentity>{{"s", "a.mov", "FILE"}});
  ASSERT_EQ(queue().size(), 1u);

  scanner.diff_scanned_files();
  EXPECT_FALSE(row("s", "a.mov")->ingest_revoked);
  EXPECT_TRUE(queue().empty());
}

TEST_F(ScannerTest, MissingFileQueuedOnceWhileItStaysGone) {
  write("s/a.mov");
  write("s/b.mov");
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.diff_scanned_files();
  // b.mov stays so that the scan directory is not empty; an emptied scan directory is taken for an
  // unmounted volume and nothing in it would be queued.
  remove("s/a.mov");
  scanner.diff_scanned_files();
  EXPECT_TRUE(row("s", "a.mov")->ingest_revoked);
  EXPECT_EQ(queue(), (std::set<std::string>{"s:a.mov:FILE"}));
  scanner.diff_scanned_files();
  EXPECT_EQ(queue().size(), 1u);
  // The log line would appear if the second pass had tried to queue the file again, so the row is
  // left out before the queue is reached.
  EXPECT_FALSE(logged("already enqueued"));
}

TEST_F(ScannerTest, RowsOfAScanDirectoryUnmountedDuringThePassAreNotQueued) {
  write("sd1/a.mov");
  write("sd1/b.mov");
  write("sd2/c.mov");
  auto& scanner = make_scanner({{"scan_directories", {"sd1", "sd2"}}});
  scanner.diff_scanned_files();
  // The volume goes away: its folder stays, empty. The scanner still holds it
  // as mounted when the pass starts.
  remove("sd1/a.mov");
  remove("sd1/b.mov");
  // A new file in the other scan directory proves that the pass went on and did its work there.
  write("sd2/d.mov");
  scanner.diff_scanned_files();
  EXPECT_TRUE(row("sd2", "d.mov"));
  // An empty scan directory says nothing about its files, so their rows stay as they were.
  // Treating them as missing would revoke a whole volume whenever it is unmounted.
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(row("sd1", "a.mov")->ingest_revoked);
  EXPECT_FALSE(row("sd1", "b.mov")->ingest_revoked);
}

// A lister that reads some entries of one folder and then fails.
class FailingLister : public scan::DirectoryLister {
 public:
  FailingLister(std::string folder, std::vector<scan::DirEntry> read, int error)
      : folder_(std::move(folder)), read_(std::move(read)), error_(error) {}
  // Returns entries and error together, as a listing that breaks off midway does. Other folders
  // are read from disk, so only the chosen one fails.
  scan::DirListing list(const std::string& path) override {
    // The comparison is on the exact string, so the folder has to be given as the absolute path
    // the walk uses, without a trailing slash.
    if (path != folder_) return scan::system_directory_lister()->list(path);
    return {read_, error_};
  }

 private:
  std::string folder_;
  std::vector<scan::DirEntry> read_;
  int error_;
};

// An errno value and the start of the log line it must lead to.
struct ListingErrorCase {
  int error;
  const char* log_line;
};

class ScannerListingErrorTest : public ScannerTest, public ::testing::WithParamInterface<ListingErrorCase> {};

// A listing that broke off proves that the entries it read exist, but not that the others are
// gone. So new.mov is inserted, while a.mov, b.mov and the rows below s/d/sub are neither revoked
// nor queued, even though s/d/sub really was removed.
TEST_P(ScannerListingErrorTest, ListingFailingMidwayInsertsWhatItReadAndKeepsTheFolderRows) {
  for (const char* p : {"s/keep.txt", "s/d/a.mov", "s/d/b.mov", "s/d/sub/c.mov"}) write(p);
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.diff_scanned_files();
  write("s/d/new.mov");
  remove("s/d/sub");  // gone, but its listing entry was not read either
  // The lister is swapped only after the first pass, which needs the real one to create the rows
  // that are to be kept.
  scanner.directory_lister =
      std::make_shared<FailingLister>(mnt() + "/s/d", std::vector<scan::DirEntry>{{"new.mov", false}}, GetParam().error);
  scanner.diff_scanned_files();

  EXPECT_TRUE(row("s/d", "new.mov"));
  for (const char* name : {"a.mov", "b.mov"}) EXPECT_FALSE(row("s/d", name)->ingest_revoked) << name;
  EXPECT_FALSE(row("s/d/sub", "c.mov")->ingest_revoked);
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(logged(GetParam().log_line));
}

// The numbers in the messages are the errno values on Linux: 13 for EACCES, 2 for ENOENT, 5 for
// EIO. Each of the three takes its own message, and the pass goes on after it.
INSTANTIATE_TEST_SUITE_P(Errors, ScannerListingErrorTest,
                         ::testing::Values(ListingErrorCase{EACCES, "Permission error: [Errno 13]"},
                                           ListingErrorCase{ENOENT, "File not found error: [Errno 2]"},
                                           ListingErrorCase{EIO, "Folder/file skipped: [Errno 5]"}));

TEST_F(ScannerTest, ListingThatFailsBeforeReadingAnythingIsPassedOver) {
  for (const char* p : {"s/keep.txt", "s/d/a.mov"}) write(p);
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.diff_scanned_files();
  // No entries and an error must not be read as an empty folder, or a.mov, which is still on disk,
  // would be revoked.
  scanner.directory_lister = std::make_shared<FailingLister>(mnt() + "/s/d", std::vector<scan::DirEntry>{}, EACCES);
  scanner.diff_scanned_files();
  EXPECT_FALSE(row("s/d", "a.mov")->ingest_revoked);
  EXPECT_TRUE(queue().empty());
}

// ETIMEDOUT is the one error here that is not passed over: it leaves the pass as an exception,
// where the other errors skip a folder and carry on.
TEST_F(ScannerTest, TimedOutListingEndsThePass) {
  write("s/d/a.mov");
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.directory_lister = std::make_shared<FailingLister>(mnt() + "/s/d", std::vector<scan::DirEntry>{}, ETIMEDOUT);
  EXPECT_THROW(scanner.diff_scanned_files(), agent::ScanTimeoutError);
}

// The name also becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores.
struct LinkWalkCase {
  const char* name;
  std::vector<const char*> files;
  std::vector<std::pair<const char*, const char*>> links;  // link (under the mount point) -> target
  // Expected rows as type letter and path, such as D:media. They have to be the same after both
  // passes.
  std::set<std::string> rows;
  std::size_t skipped;  // folders passed over, each logged once over both passes
};
// GoogleTest finds this function through the argument's namespace and prints the case name instead
// of the struct's bytes, so it must stay in the same namespace as LinkWalkCase.
void PrintTo(const LinkWalkCase& c, std::ostream* os) { *os << c.name; }

class ScannerLinkWalkTest : public ScannerTest, public ::testing::WithParamInterface<LinkWalkCase> {};

// Links are followed, but a folder reached by a second path is passed over and gets no row under
// that path. Without this, a link to a parent would make the walk endless.
TEST_P(ScannerLinkWalkTest, EachFolderIsWalkedOncePerPass) {
  const auto& c = GetParam();
  for (const char* f : c.files) write(f);
  // A relative target is resolved from the folder that holds the link: media/sub/back with the
  // target .. leads to media, not to the mount point.
  for (const auto& [link, target] : c.links) std::filesystem::create_directory_symlink(target, dir / "mnt" / link);
  auto& scanner = make_scanner({{"scan_directories", {"media"}}});
  for (int pass = 0; pass < 2; ++pass) {
    scanner.diff_scanned_files();
    std::set<std::string> names;
    for (const auto& r : rows()) names.insert(r.file_type.substr(0, 1) + ":" + r.full_path());
    EXPECT_EQ(names, c.rows) << "pass " << pass;
    EXPECT_TRUE(queue().empty());
  }
  std::size_t skip_lines = 0;
  for (const auto& m : sink->messages())
    if (m.find("walked already in this pass") != std::string::npos) ++skip_lines;
  // Both passes meet the same links, but the total equals the count for one pass, so a folder
  // passed over is logged the first time only.
  EXPECT_EQ(skip_lines, c.skipped);
}

// In LinkToAFolderOutsideTheWalk, media/out leads to outside, not walked so far, so it gets rows.
// There, up leads to the mount point, which is new as well and gets the row media/out/up. Its
// children media and outside have both been walked by then, which makes the two skips.
INSTANTIATE_TEST_SUITE_P(
    Links, ScannerLinkWalkTest,
    ::testing::Values(
        LinkWalkCase{"LinkToTheParent", {"media/sub/f.mov"}, {{"media/sub/back", ".."}},
                     {"D:media", "D:media/sub", "F:media/sub/f.mov"}, 1},
        LinkWalkCase{"TwoLinksToTheFolderItself", {"media/f.mov"}, {{"media/a", "."}, {"media/b", "."}},
                     {"D:media", "F:media/f.mov"}, 2},
        LinkWalkCase{"LinkToAFolderOutsideTheWalk",
                     {"media/f.mov", "outside/o.mov"},
                     {{"media/out", "../outside"}, {"outside/up", ".."}},
                     {"D:media", "F:media/f.mov", "D:media/out", "F:media/out/o.mov", "D:media/out/up"}, 2},
        LinkWalkCase{"LinkToASiblingFolder", {"media/a/f.mov"}, {{"media/b", "a"}}, {"D:media", "D:media/a", "F:media/a/f.mov"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the three bulk paths of the diff, inserting, revoking with queueing, and restoring, and
// limits the commits of each on both databases. The row counts run into the hundreds so that a
// commit for each row could not stay under the limit.
TEST_F(ScannerTest, APassCommitsOnceForEachChunkOfRows) {
  for (int i = 0; i < 250; ++i) write(fmt::format("s/d1/f{:03d}.mov", i));
  for (int i = 0; i < 50; ++i) write(fmt::format("s/d2/f{:03d}.mov", i));
  for (int i = 0; i < 120; ++i) mkdir(fmt::format("s/sub{:03d}", i));
  auto& scanner = make_scanner({{"scan_directories", {"s"}}}, {{"missing_files_time_threshold", "100000"}});
  struct Commits {
    int files, main;
  };
  // The counters live for one call, so each result holds the commits of that pass alone.
  auto pass = [&] {
    CommitCounter files(db_files), main(db);
    scanner.diff_scanned_files();
    return Commits{files.commits(), main.commits()};
  };
  // New rows: 122 folders and 300 files.
  auto first = pass();
  // The scan directory s, then d1, d2 and 120 sub folders, then 250 + 50 files: 423 rows.
  EXPECT_EQ(rows().size(), 1u + 122u + 300u);
  EXPECT_LE(first.files, 10);
  EXPECT_LE(first.main, 10);

  // Gone: 250 files and 60 folders, revoked and queued.
  for (int i = 0; i < 250; ++i) remove(fmt::format("s/d1/f{:03d}.mov", i));
  for (int i = 0; i < 60; ++i) remove(fmt::format("s/sub{:03d}", i));
  auto second = pass();
  // 250 files and 60 folders. d1 is now empty, but unlike an emptied scan directory it is an
  // ordinary folder, so its files do count as missing.
  EXPECT_EQ(queue().size(), 310u);
  EXPECT_LE(second.files, 10);
  EXPECT_LE(second.main, 10);

  // Back again: un-revoked and taken off the queue.
  for (int i = 0; i < 250; ++i) write(fmt::format("s/d1/f{:03d}.mov", i));
  for (int i = 0; i < 60; ++i) mkdir(fmt::format("s/sub{:03d}", i));
  auto third = pass();
  EXPECT_TRUE(queue().empty());
  for (const auto& r : rows()) EXPECT_FALSE(r.ingest_revoked) << r.full_path();
  EXPECT_LE(third.files, 10);
  EXPECT_LE(third.main, 10);
}

// A chunk of three new rows runs into a row that exists already. The clash must cost only that
// row: a and c are saved and reported as new, while b is logged and left out of new_rows.
TEST_F(ScannerTest, ARowWrittenBehindTheDiffsBackLeavesTheRestOfItsChunkSaved) {
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  for (const char* type : {"FILE", "DIRECTORY"}) {
    SCOPED_TRACE(type);
    std::vector<scan::FileIdentity> candidates;
    // The type is part of the path, so the file round and the folder round do not share rows.
    for (const char* name : {"a", "b", "c"}) candidates.push_back({std::string("s/") + type, name, type});
    // Another writer saved b after the diff read the folder's rows.
    FileModel taken;
    taken.directory_path = candidates[1].directory_path;
    taken.filename = "b";
    taken.file_type = type;
    // This row leaves `transferring` unset, whereas the diff sets it on the rows it inserts. The
    // flag therefore tells below who wrote each row.
    db_files.atomic_save(taken);
    const agent::DiffResult diff = std::string(type) == "FILE"
                                       ? scanner.diff_scanned_folder_files(candidates, {}, 0)
                                       : scanner.diff_scanned_folders(candidates, {}, 0);
    EXPECT_EQ(diff.new_rows, (std::vector<scan::FileIdentity>{candidates[0], candidates[2]}));
    for (const auto& c : candidates) {
      auto saved = row(c.directory_path, c.filename, type);
      ASSERT_TRUE(saved) << c.str();
      // False for b: the other writer's row is kept as it was, not overwritten.
      EXPECT_EQ(saved->transferring, c.filename != "b") << c.str();
    }
  }
  EXPECT_TRUE(logged("s/FILE:b:FILE: file row exists already"));
  EXPECT_TRUE(logged("s/DIRECTORY:b:DIRECTORY: folder row exists already"));
}

TEST_F(ScannerTest, FolderDiffStopsWhenTheScannerIsStopped) {
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  std::vector<scan::FileIdentity> folders;
  for (int i = 0; i < 250; ++i) folders.push_back({"s", fmt::format("d{:03d}", i), "DIRECTORY"});
  // Set before the call, so the diff has to notice it before it saves its first rows; the table is
  // still empty afterwards.
  scanner.main_threading_stop_event.set();
  EXPECT_THROW(scanner.diff_scanned_folders(folders, {"s"}, 0), agent::StopAgent);
  EXPECT_TRUE(rows().empty());
}

TEST_F(ScannerTest, ScanIgnorePatternsDropNamesAndPaths) {
  for (const char* p : {"s/a.mov", "s/b.TMP", "s/render/x.mov", "s/keep/y.mov"}) write(p);
  auto& scanner = make_scanner({{"scan_directories", {"s"}}, {"scan_ignore", {"*.tmp", "*/render"}}});
  scanner.diff_scanned_files();
  std::set<std::string> names;
  for (const auto& r : rows()) names.insert(r.full_path());
  EXPECT_EQ(names, (std::set<std::string>{"s", "s/a.mov", "s/keep", "s/keep/y.mov"}));
}

// The two scanners share the work. The main one writes the row of a/p, with that directory's
// priority, but does not go inside; the other walks a/p and all below it.
TEST_F(ScannerTest, PriorityDirectoryIsRecordedByTheMainScannerAndWalkedByThePriorityScanner) {
  for (const char* p : {"a/top.mov", "a/p/inner.mov", "a/p/q/deep.mov"}) write(p);
  nlohmann::json settings = {{"scan_directories", {"a"}},
                             {"prio_dirs", {{{"directory", "a/p"}, {"priority", 7}}}}};
  auto& main = make_scanner(settings);
  main.diff_scanned_files();
  EXPECT_TRUE(row("a", "p", "DIRECTORY"));
  EXPECT_EQ(row("a", "p", "DIRECTORY")->ingest_priority, 7);
  // A file outside the priority directories has the default priority, 5.
  EXPECT_EQ(row("a", "top.mov")->ingest_priority, 5);
  EXPECT_FALSE(row("a/p", "inner.mov"));

  auto& prio = make_scanner(settings, {}, /*main=*/false);
  prio.diff_scanned_files();
  EXPECT_EQ(row("a/p", "inner.mov")->ingest_priority, 7);
  EXPECT_EQ(row("a/p/q", "deep.mov")->ingest_priority, 7);
  // inner.mov and deep.mov. The priority scanner counts under its own property, so it does not
  // overwrite the main scanner's figures.
  EXPECT_EQ(utils::CachedProperty("prio_scanner_scanned_files_count").get_value(), 2);
}

TEST(ScannerPriority, DeepestPriorityDirectoryHoldingTheRowWins) {
  // Whole path parts are compared, not text: /m/a/bc/f.mov is not under /m/a/b and falls back to
  // the 3 of /m/a, and /m/ab gets the default 5. A row that is itself a priority directory has
  // that directory's priority.
  const agent::PrioDirs prio = {{"/m/a", 3}, {"/m/a/b", 8}};
  struct Case {
    scan::FileIdentity row;
    int64_t priority;
  } cases[] = {
      {{"a/b/c", "f.mov", "FILE"}, 8}, {{"a/b", "f.mov", "FILE"}, 8}, {{"a", "b", "DIRECTORY"}, 8},
      {{"a", "f.mov", "FILE"}, 3},     {{"a/bc", "f.mov", "FILE"}, 3}, {{"", "a", "DIRECTORY"}, 3},
      {{"z", "f.mov", "FILE"}, 5},     {{"", "ab", "FILE"}, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::get_prio_for_file(c.row, prio, "/m"), c.priority) << c.row.str();
  EXPECT_EQ(agent::get_prio_for_file({"a", "f", "FILE"}, {}, "/m"), 5);
}

TEST(ScannerPriority, ScanQueueDropsNestedAndRepeatedFolders) {
  // /m/a covers /m/a/b and /m/a/b/d, so walking them as well would visit the same files twice.
  // /m/ab only shares its first letters with /m/a and stays.
  auto q = agent::get_scan_queue({"/m/a/b", "/m/a", "/m/c", "/m/a/b/d", "/m/ab", "/m/c"});
  std::set<std::string> got(q.begin(), q.end());
  EXPECT_EQ(got, (std::set<std::string>{"/m/a", "/m/ab", "/m/c"}));
}

TEST_F(ScannerTest, PriorityDirectoriesFromTheSettings) {
  mkdir("s/a/b");
  mkdir("other");
  // One good or bad form of an entry each: s/a comes twice and the later priority 4 wins, "8" is
  // read as a number, `other` lies outside the scan directories and "x" is no number. A bad entry
  // is logged and the rest still take effect.
  nlohmann::json prio = {{{"directory", "s/a"}, {"priority", 3}},   {{"directory", "s/a/b"}, {"priority", "8"}},
                         {{"directory", "s/a"}, {"priority", 4}},   {{"directory", "s/z"}, {"priority", 0}},
                         {{"directory", "other"}, {"priority", 2}}, {{"directory", "s/bad"}, {"priority", "x"}}};
  auto& scanner = make_scanner({{"scan_directories", {"s"}}, {"prio_dirs", prio}});
  EXPECT_EQ(scanner.prio_dirs, (agent::PrioDirs{{mnt() + "/s/a", 4}, {mnt() + "/s/a/b", 8}}));
  // s/a/b keeps its own priority but needs no walk of its own, since the walk of s/a reaches it.
  EXPECT_EQ(scanner._prio_scan_queue, (std::vector<std::string>{mnt() + "/s/a"}));
  EXPECT_TRUE(logged("directory not in scan directories: other"));
  EXPECT_TRUE(logged("error when configuring watched directories"));
  // An absolute directory is not just logged like the other bad entries: it throws.
  scanner.storage_settings["prio_dirs"] = {{{"directory", "/abs"}, {"priority", 3}}};
  EXPECT_THROW(scanner.set_prio_scan_dirs(), std::invalid_argument);
}

// Size decides whether a returning file is taken for the one remembered. same.mov has 5 bytes, as
// cached, and gets its asset id and checksum back; changed.mov has 3 and starts as a new file.
TEST_F(ScannerTest, MissingFileCacheRestoresSameSizeOnly) {
  write("s/same.mov", "12345");
  write("s/changed.mov", "123");
  const std::string asset = "0b1c2d3e-4f50-11ee-9a00-0242ac120002";
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  for (const char* name : {"same.mov", "changed.mov"}) {
    MissingFileCacheModel cache;
    cache.directory_path = "s";
    cache.filename = name;
    cache.file_type = "FILE";
    cache.size = 5;
    cache.checksum = "abc";
    cache.asset_id = Uuid(asset);
    db_files_cache.atomic_save(cache);
  }
  scanner.diff_scanned_files();

  auto same = row("s", "same.mov");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->asset_id, Uuid(asset));
  EXPECT_EQ(same->checksum, "abc");
  EXPECT_EQ(same->size, 5);
  EXPECT_TRUE(same->transferring);
  EXPECT_EQ(same->transferring_agent_name, "scanner");
  EXPECT_TRUE(same->possibly_rediscovered);
  auto changed = row("s", "changed.mov");
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->asset_id);
  EXPECT_FALSE(changed->checksum);
  EXPECT_EQ(changed->size, 3);
  // Both cache rows are used up, also the one that did not fit, so neither can be applied in a
  // later pass.
  EXPECT_TRUE(db_files_cache.select<MissingFileCacheModel>("").empty());
  // Only the file without a checksum asks for one.
  EXPECT_EQ(checksum_queue(), (std::vector<std::string>{"s/changed.mov"}));
}

TEST_F(ScannerTest, SidecarRequiredKeepsMediaOnlyWithItsMetadataFile) {
  for (const char* p : {"s/x.mov", "s/clip.mov", "s/clip.mov.json", "s/orphan.xml", "s/known.mov"}) write(p);
  auto& scanner = make_scanner({{"scan_directories", {"s"}}, {"sidecar_metadata_required", true}});
  // known.mov is already a row: it stays, and a new known.json is left out.
  scanner.diff_scanned_files();
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& r : rows())
      if (!r.is_directory()) out.insert(r.filename);
    return out;
  };
  auto skipped = [&] {
    std::map<std::string, int64_t> out;
    for (const auto& s : db.select<SkippedFilePathModel>("")) out[s.filename] = s.reason;
    return out;
  };
  EXPECT_EQ(names(), (std::set<std::string>{"clip.mov", "clip.mov.json"}));
  // Reason 2 marks a media file without metadata, reason 1 a metadata file without media.
  // known.mov has no row yet at this point, so it is left out like x.mov.
  EXPECT_EQ(skipped(), (std::map<std::string, int64_t>{{"known.mov", 2}, {"orphan.xml", 1}, {"x.mov", 2}}));

  // With its row in place, known.mov is kept without a metadata file and leaves the skipped list.
  FileModel known;
  known.directory_path = "s";
  known.filename = "known.mov";
  known.file_type = "FILE";
  db_files.atomic_save(known);
  write("s/x.json");
  write("s/known.json");
  scanner.diff_scanned_files();
  EXPECT_EQ(names(), (std::set<std::string>{"clip.mov", "clip.mov.json", "known.mov", "x.mov", "x.json"}));
  // x.json completed the pair, so x.mov has left the list. known.json is held back with reason 1
  // even though known.mov is there.
  EXPECT_EQ(skipped(), (std::map<std::string, int64_t>{{"known.json", 1}, {"orphan.xml", 1}}));
}

TEST_F(ScannerTest, SidecarRequiredPairsMediaAndMetadataByTheirLowerCaseNames) {
  make_scanner({{"scan_directories", {"s"}}, {"sidecar_metadata_required", true}});
  // A metadata file matches the full media name (clip.mov.json) or the name without its last
  // extension (a.tar.json for a.tar.gz), ignoring case. One file can serve several media: v.json
  // keeps v.mov and v.mp4. Only one extension is taken off, so a.json does not match a.b.mov. A
  // metadata file is no media for another one, which is why take.mov.json.xml is dropped.
  struct Case {
    std::vector<std::string> names;
    std::set<std::string> kept;
  } cases[] = {
      {{"clip.mov", "clip.mov.json"}, {"clip.mov", "clip.mov.json"}},
      {{"clip.mov", "CLIP.json"}, {"clip.mov", "CLIP.json"}},
      {{"Clip.MOV", "clip.mov.XML"}, {"Clip.MOV", "clip.mov.XML"}},
      {{"a.mov", "a.json", "a.xml", "a.mov.csv"}, {"a.mov", "a.json", "a.xml", "a.mov.csv"}},
      {{"v.mov", "v.mp4", "v.json"}, {"v.mov", "v.mp4", "v.json"}},
      {{"noext", "noext.json"}, {"noext", "noext.json"}},
      {{"a.tar.gz", "a.tar.json"}, {"a.tar.gz", "a.tar.json"}},
      {{"a.b.mov", "a.json"}, {}},
      {{"x.mov", "orphan.json"}, {}},
      {{"m.json", "m.json.xml"}, {}},
      {{"take.mov", "take.mov.json", "take.mov.json.xml"}, {"take.mov", "take.mov.json"}},
  };
  int folder = 0;
  for (const auto& c : cases) {
    // Each case has a folder of its own, so that its part of the skipped list can be read back by
    // path.
    const std::string path = fmt::format("s/{}", folder++);
    auto kept = agent::exclude_files_without_sidecar_metadata(c.names, path);
    EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), c.kept) << path;
    // The names left out are on the skipped list.
    std::set<std::string> skipped;
    for (const auto& r : db.select<SkippedFilePathModel>("WHERE \"directory_path\" = ?", path)) skipped.insert(r.filename);
    std::set<std::string> left_out;
    for (const auto& n : c.names)
      if (!c.kept.count(n)) left_out.insert(n);
    EXPECT_EQ(skipped, left_out) << path;
  }

  // A large folder: every pair is kept, in the listing's order.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) names.push_back(fmt::format("clip{:05d}.mov", i));
  // The upper case prefix makes all 3000 pairs depend on the comparison ignoring case.
  for (int i = 0; i < 3000; ++i) names.push_back(fmt::format("CLIP{:05d}.mov.json", i));
  names.push_back("lonely.mov");
  auto kept = agent::exclude_files_without_sidecar_metadata(names, "s/large");
  // Everything but lonely.mov, which was added last. Comparing vectors checks the order too.
  std::vector<std::string> expected(names.begin(), names.end() - 1);
  EXPECT_EQ(kept, expected);
}

TEST(ScannerCounts, PublishedCountsMoveByTheThreshold) {
  // Covered without a database: the rule on the counters.
  EXPECT_DOUBLE_EQ(agent::get_scanner_progress(50, 0), 0);
  EXPECT_DOUBLE_EQ(agent::get_scanner_progress(50, 200), 25);
  // 300 of 200 would be 150 %. The result stops at 99.9, so a pass that finds more than the last
  // one never shows as finished.
  EXPECT_DOUBLE_EQ(agent::get_scanner_progress(300, 200), 99.9);
}

TEST_F(ScannerTest, PublishedCountsShowThePreviousTotalUntilPassedByTheThreshold) {
  make_scanner();
  auto props = agent::main_report_properties();
  agent::ScannedFileCounter cached{500, 20};
  agent::ScannedFileCounter counter{550, 120};
  utils::CachedProperty("scanned_files_count").set_value(500);
  utils::CachedProperty("scanned_folders_count").set_value(20);
  // With a threshold of 100, files have moved from 500 to 550, only 50, and still show 500.
  // Folders have moved from 20 to 120, exactly 100, which is enough to publish 120.
  agent::update_scanned_files_and_folders_count(props, counter, &cached, 100);
  EXPECT_EQ(utils::CachedProperty("scanned_files_count").get_value(), 500);
  EXPECT_EQ(utils::CachedProperty("scanned_folders_count").get_value(), 120);
  counter.files = 600;
  agent::update_scanned_files_and_folders_count(props, counter, &cached, 100);
  EXPECT_EQ(utils::CachedProperty("scanned_files_count").get_value(), 600);
  // Without a previous total there is nothing to hold on to, and the counts are published as they
  // are, even when lower.
  agent::update_scanned_files_and_folders_count(props, agent::ScannedFileCounter{3, 4}, nullptr);
  EXPECT_EQ(utils::CachedProperty("scanned_files_count").get_value(), 3);
}

struct LastScanCase {
  int64_t last_scan_time;
  size_t queued;
  bool warning;
};

class ScannerMissingLimitTest : public ScannerTest, public ::testing::WithParamInterface<LastScanCase> {};

// The queue limit is lifted only when the last pass is known to have been quick enough. At 30 all
// 250 gone files are queued; at 90, over the threshold of 60, the limit holds and a warning is
// logged; at 0 it holds without one. The limit is not exact: with a setting of 100, 200 rows are
// queued.
TEST_P(ScannerMissingLimitTest, SlowPreviousPassKeepsTheQueueLimit) {
  write("s/keep.txt");
  for (int i = 0; i < 250; ++i) write(fmt::format("s/d/f{:03d}", i));
  // Keeps s/d from becoming empty when the 250 files are removed.
  write("s/d/stays");
  auto& scanner = make_scanner({{"scan_directories", {"s"}}}, {{"missing_files_queue_size", "100"}});
  scanner.diff_scanned_files();
  for (int i = 0; i < 250; ++i) remove(fmt::format("s/d/f{:03d}", i));
  // Written between the passes, so the second pass reads it as the duration of the one before.
  utils::CachedProperty("last_scan_time").set_value(GetParam().last_scan_time);
  scanner.diff_scanned_files();
  EXPECT_EQ(queue().size(), GetParam().queued);
  EXPECT_EQ(logged("Scan iteration takes longer than missing files threshold: 90 > 60"), GetParam().warning);
}

INSTANTIATE_TEST_SUITE_P(LastScanTimes, ScannerMissingLimitTest,
                         ::testing::Values(LastScanCase{90, 200, true}, LastScanCase{30, 250, false},
                                           LastScanCase{0, 200, false}));

TEST(ScannerListing, Utf8Check) {
  EXPECT_TRUE(scan::is_valid_utf8("plain"));
  EXPECT_TRUE(scan::is_valid_utf8("caf\xc3\xa9"));
  // \xe9 opens a sequence of three bytes, and the text ends before the other two come.
  EXPECT_FALSE(scan::is_valid_utf8("caf\xe9"));
  EXPECT_FALSE(scan::is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(scan::is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST_F(ScannerTest, NonUtf8NamesAreSkipped) {
  write("s/good.mov");
  write("s/bad\xe9.mov");
  auto& scanner = make_scanner({{"scan_directories", {"s"}}});
  scanner.diff_scanned_files();
  EXPECT_TRUE(row("s", "good.mov"));
  // The folder s and good.mov; the other name is logged and gets no row.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(logged("to encode filename to unicode"));
}

}  // namespace
}  // namespace tsg::testing
