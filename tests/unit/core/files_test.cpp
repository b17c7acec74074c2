/*
 * Exercises the path, file and folder helpers, for the most part on real temporary folders. Paths
 * meet two kinds of check: a lexical join that works on the text alone, and a resolving one that
 * follows the links on disk. Where a system error cannot be produced at will, the test installs
 * replacement file system operations for the length of a scope. Log lines are read through a sink
 * attached to a named logger. The sinks, the replaced operations, the environment variables and
 * the umask are shared by the whole process, so the tests put them back.
 */
#include "core/files.h"

#include "core/config/config.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "test_support.h"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tsg;
using namespace tsg::utils;

namespace {

// A fresh folder under the system temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (fs::temp_directory_path() / "files_test_XXXXXX").string();
    // mkdtemp fills in the X characters in the buffer itself and creates the folder with access
    // for the owner alone.
    path_ = ::mkdtemp(tmpl.data());
  }
  // The error_code form keeps a failed removal from throwing out of the destructor. remove_all
  // deletes symbolic links without following them, so links into another TempFolder do not affect
  // its content.
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Joins plain text without cleaning it, so names with spaces or ".." reach the tested helper
  // exactly as written.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content) {
  // The temporary stream is flushed and closed at the end of the statement, so callers can read
  // the file or change its times right away.
  std::ofstream(path, std::ios::binary) << content;
}

using CaptureSink = tsg::testing::CaptureSink;

// Captures one logger for the length of a scope. The destructor detaches the sink even when a
// failed ASSERT leaves the test early.
struct ScopedCapture {
  explicit ScopedCapture(const std::string& logger) : sink(std::make_shared<CaptureSink>()) {
    logging::add_sink(sink, logger);
  }
  ~ScopedCapture() { logging::remove_sink(sink); }
  std::shared_ptr<CaptureSink> sink;
};

}  // namespace

// ---------------------------------------------------------------------------
// Path containment
// ---------------------------------------------------------------------------

struct JoinCase {
  std::string root;
  std::vector<std::string> parts;
  // POSIX and NT fix the path style whatever system runs the test, so Windows paths can be checked
  // here too.
  PathRules rules;
  std::optional<std::string> expected;  // absent: refused
};

// An absolute part does not replace the root: leading separators, drives and server shares are
// dropped and the rest is placed below the root. ".." is resolved on the text and refused only if
// it climbs above the root, so "a/../b" gives "b" but "a/../../x" fails. An empty last part leaves
// a trailing separator.
TEST(FilesPathJoin, TableOfOrdinaryAndHostileParts) {
  const std::vector<JoinCase> cases = {
      {"/mnt/storage", {"/etc/passwd"}, PathRules::HOST, "/mnt/storage/etc/passwd"},
      {"/mnt/storage", {"///etc"}, PathRules::HOST, "/mnt/storage/etc"},
      {"/mnt/storage", {"a/./b"}, PathRules::HOST, "/mnt/storage/a/b"},
      {"/mnt/storage", {"a//b"}, PathRules::HOST, "/mnt/storage/a/b"},
      {"/mnt/storage", {"a/../b"}, PathRules::HOST, "/mnt/storage/b"},
      {"/mnt/storage", {"dir", "clip.mov"}, PathRules::HOST, "/mnt/storage/dir/clip.mov"},
      {"/mnt/storage/", {"a"}, PathRules::HOST, "/mnt/storage/a"},
      {"/mnt/storage", {"x", ""}, PathRules::HOST, "/mnt/storage/x/"},
      {"/mnt/storage", {"a\\..\\..\\b"}, PathRules::POSIX, "/mnt/storage/a\\..\\..\\b"},  // a plain name on POSIX
      {"", {"", "a.mov"}, PathRules::HOST, "a.mov"},
      {"", {"x", ""}, PathRules::HOST, "x/"},
      {"", {"/abs/key"}, PathRules::POSIX, "abs/key"},
      {"/mnt/storage", {"../x"}, PathRules::HOST, std::nullopt},
      {"/mnt/storage", {"a/../../x"}, PathRules::HOST, std::nullopt},
      {"/mnt/storage", {"a", "../../x"}, PathRules::HOST, std::nullopt},
      {"/mnt/storage", {"/../etc/passwd"}, PathRules::HOST, std::nullopt},
      {"", {".."}, PathRules::POSIX, std::nullopt},
      {"D:\\root", {"C:\\x"}, PathRules::NT, "D:\\root\\x"},
      {"D:\\root", {"C:x"}, PathRules::NT, "D:\\root\\x"},
      {"D:\\root", {"\\\\server\\share\\x"}, PathRules::NT, "D:\\root\\x"},
      {"D:\\root", {"/a/b"}, PathRules::NT, "D:\\root\\a\\b"},
      {"D:\\root", {"..\\x"}, PathRules::NT, std::nullopt},
      {"D:\\root", {"a/..\\..\\x"}, PathRules::NT, std::nullopt},
      {"D:\\root", {"a\\C:\\x"}, PathRules::NT, std::nullopt},
  };
  for (const auto& c : cases) {
    // The parts are added to the trace because many rows share one root.
    SCOPED_TRACE(c.root + " + " + fmt::format("{}", c.parts));
    if (c.expected) {
      // With an empty root the result is relative, so "/abs/key" becomes "abs/key".
      EXPECT_EQ(get_absolute_path(c.root, c.parts, c.rules), *c.expected);
    } else {
      EXPECT_THROW(get_absolute_path(c.root, c.parts, c.rules), PathOutsideRootError);
    }
  }
}

TEST(FilesPathJoin, VariadicFormsAndRefusalIsAForbiddenPath) {
  EXPECT_EQ(get_absolute_path("/r", "a", std::string("b")), "/r/a/b");
  EXPECT_EQ(get_relative_path_posix("dir", "name.mov"), "dir/name.mov");
  EXPECT_EQ(get_absolute_path_nt("C:\\r", "a/b"), "C:\\r\\a\\b");
  // Callers that catch ForbiddenPath also receive this refusal. From "a", the part "../.." ends
  // one level above the start.
  EXPECT_THROW(get_relative_path("a", "../.."), ForbiddenPath);
}

TEST(FilesPathJoin, ResolveUnderRootRefusesLinksLeavingTheRoot) {
  TempFolder root, outside;
  fs::create_directory(root / "in");
  fs::create_symlink(outside.path(), root / "out");
  // This link is relative and stays inside the root, so it must keep working, unlike the one
  // above.
  fs::create_symlink("in", root / "alias");

  // The lexical join cannot see the link; the resolving join does.
  EXPECT_EQ(get_absolute_path(root.path(), "out/x"), root / "out/x");
  EXPECT_THROW(resolve_under_root(root.path(), {"out/x"}), PathOutsideRootError);
  // The link itself is refused too, not just names below it.
  EXPECT_THROW(resolve_under_root(root.path(), {"out"}), PathOutsideRootError);
  // The tail "new/file" does not exist. Missing parts are accepted, because a path may be checked
  // before its file is created.
  EXPECT_EQ(resolve_under_root(root.path(), {"in", "new/file"}), root / "in/new/file");
  // The result keeps the name that was asked for; it is not replaced by the target of the link.
  EXPECT_EQ(resolve_under_root(root.path(), {"alias/x"}), root / "alias/x");
  EXPECT_THROW(resolve_under_root(root.path(), {"../x"}), PathOutsideRootError);
}

TEST(FilesPathJoin, WritingStepsRefuseEveryLinkThatLeadsOut) {
  TempFolder root, outside;
  std::ofstream(outside / "passwd") << "outside";
  fs::create_directory(root / "in");
  std::ofstream(root / "in/clip.mov") << "inside";
  fs::create_symlink(outside / "passwd", root / "in/to_file");
  // The target does not exist yet, but writing through the link would create it outside the root,
  // so a missing target is no reason to accept it.
  fs::create_symlink(outside / "not_yet", root / "in/dangling");
  // A relative link is resolved from the folder that holds it: from "in" the first ".." leads to
  // the root and the second to the system temporary folder, where the other folder also lies.
  fs::create_symlink("../../" + fs::path(outside.path()).filename().string() + "/passwd", root / "in/relative_out");
  fs::create_symlink("clip.mov", root / "in/to_clip");
  // The first hop stays inside the root and the second one leaves it, so looking at one link is
  // not enough.
  fs::create_symlink("hop", root / "in/chain");
  fs::create_symlink(outside / "passwd", root / "in/hop");
  // Two links that point at each other have no final target, so the path cannot be shown to lie
  // inside the root.
  fs::create_symlink("loop_b", root / "in/loop_a");
  fs::create_symlink("loop_a", root / "in/loop_b");
  fs::create_symlink(outside.path(), root / "linked_dir");
  struct Case {
    const char* name;
    bool refused;
  };
  // Ordinary files, missing files, missing folders and a link to a neighbour pass; links that
  // leave the root or run in a circle do not.
  const Case cases[] = {
      {"in/clip.mov", false},        {"in/new.mov", false},          {"in/to_clip", false},
      {"in/new/deeper/x", false},    {"in/to_file", true},           {"in/dangling", true},
      {"in/relative_out", true},     {"in/chain", true},             {"in/loop_a", true},
      {"linked_dir/new.mov", true},  {"linked_dir", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lexical join accepts these names, so a refusal must come from the checks that look at
    // the disk.
    const std::string path = get_absolute_path(root.path(), c.name);
    if (c.refused) {
      // One function takes the finished path and the other the root and its parts; both must
      // refuse the same names.
      EXPECT_THROW(refuse_path_leaving_root(root.path(), path), PathOutsideRootError);
      EXPECT_THROW(resolve_under_root(root.path(), {c.name}), PathOutsideRootError);
    } else {
      EXPECT_NO_THROW(refuse_path_leaving_root(root.path(), path));
    }
  }
  // A root that is itself reached through a link still holds its own files.
  TempFolder other;
  fs::create_symlink(root.path(), other / "mount");
  // Both sides have to be resolved before they are compared. A resolved file path held against the
  // unresolved name of the mount would look as if it lay outside.
  EXPECT_NO_THROW(refuse_path_leaving_root(other / "mount", other / "mount/in/clip.mov"));
  // Two links are followed on the way, "mount" and then "to_clip", and both names end at the same
  // file.
  EXPECT_EQ(real_path_of(other / "mount/in/to_clip"), real_path_of(root / "in/clip.mov"));
}

TEST(FilesPaths, RelpathExtensionsAndConversions) {
  EXPECT_EQ(get_relpath("/a/b/c", "/a"), "b/c");
  // A folder relative to itself is an empty string, not ".", and a trailing separator makes no
  // difference.
  EXPECT_EQ(get_relpath("/a", "/a/"), "");
  EXPECT_EQ(get_relpath("/a/x", "/a/b"), "../x");
  // This relies on /proc being a mount of its own, as on Linux. The mount point itself leaves an
  // empty rest.
  EXPECT_EQ(split_on_mount_point("/proc/self"), (std::pair<std::string, std::string>{"/proc", "self"}));
  EXPECT_EQ(split_on_mount_point("/proc"), (std::pair<std::string, std::string>{"/proc", ""}));
  EXPECT_EQ(add_tailing_separator("a"), "a/");
  EXPECT_EQ(add_tailing_separator("a/"), "a/");
  // Empty text stays empty, since a separator alone would name the file system root.
  EXPECT_EQ(add_tailing_separator(""), "");

  // The extension starts at the last dot of the file name and keeps its case. Leading dots do not
  // start one, and dots in folder names do not count.
  for (auto [name, ext] : std::vector<std::pair<std::string, std::string>>{
           {"a.tar.gz", ".gz"}, {".bashrc", ""}, {"a", ""}, {"dir.d/file", ""}, {"clip.MOV", ".MOV"}, {"..x", ""}})
    EXPECT_EQ(get_file_extension(name), ext) << name;

  // The leading separator is dropped but a trailing one is kept.
  EXPECT_EQ(windows_path_to_unix("\\a\\b\\"), "a/b/");
  // Doubled separators collapse into one.
  EXPECT_EQ(unix_path_to_windows("/a//b"), "a\\b");
  // An absent path stays absent, while an empty one stays empty.
  EXPECT_EQ(convert_to_current_systems_path(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(convert_to_current_systems_path(std::string("")), "");
  EXPECT_EQ(cleanup_asset_paths({"a\\b", "c"}), (std::vector<std::string>{"a/b", "c"}));

  // Thumbs.db is removed as well, although its name has no leading dot.
  EXPECT_EQ(list_without_dot_objects({".DS_Store", "a", "Thumbs.db", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(process_remote_storage_remote_path("."), "");
  EXPECT_EQ(process_remote_storage_remote_path(std::nullopt), "");
  EXPECT_EQ(process_remote_storage_remote_path("x/y"), "x/y");

  EXPECT_EQ(strip_path_from_spaces(" a / b ", false, false), " a / b ");
  // With both flags set each part is trimmed on both sides, a part made of blanks disappears and
  // the trailing separator goes too.
  EXPECT_EQ(strip_path_from_spaces("/ a /   / b /", true, true), "/a/b");
  // The first flag alone trims the front of each part, so "a " and "b " keep the blank at their
  // end.
  EXPECT_EQ(strip_path_from_spaces(" a / b ", true, false), "a /b ");
}

TEST(FilesPaths, RemoteUploadDestination) {
  // Outer separators are trimmed, and the file name does not appear in the result.
  EXPECT_EQ(get_remote_upload_destination_path("dir/sub/", "f.mov", "/bucket/prefix/"), "bucket/prefix/dir/sub");
  EXPECT_EQ(get_remote_upload_destination_path("", "f.mov", std::nullopt), "");
  // The climb is refused even though a prefix stands before it, since "p/../../x" still ends above
  // the start.
  EXPECT_THROW(get_remote_upload_destination_path("../../x", "f.mov", "p"), PathOutsideRootError);

  ScopedCapture capture("file");
  // At 990 characters the folder alone exceeds the 987 named in the message. The helper logs this
  // but still returns the path uncut.
  std::string long_dir(990, 'd');
  EXPECT_EQ(get_remote_upload_destination_path(long_dir, "f", ""), long_dir);
  auto messages = capture.sink->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("Key length is longer \"ddd"));
  EXPECT_TRUE(messages[0].ends_with("\" than 987 characters!"));
}

// ---------------------------------------------------------------------------
// LIKE escaping
// ---------------------------------------------------------------------------

TEST(FilesLikeEscape, UnderscoreAndPercentMatchOnlyThemselves) {
  // The backslash is the escape character, so one that occurs in the text has to be doubled as
  // well.
  EXPECT_EQ(like_escape("a%b_c\\d"), "a\\%b\\_c\\\\d");

  // A real SQLite database checks the escaped pattern and the clause together. SQLite's LIKE has
  // no escape character by default, so the pattern would not work without the clause.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // With an unescaped underscore the first search would also find the names with X and %.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(p TEXT); INSERT INTO t VALUES ('A001_C002'), ('A001XC002'), "
                             "('A001%C002'), ('A001_C002/clip.mov'), ('A001\\C002');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto matches = [&](const std::string& pattern) {
    sqlite3_stmt* st = nullptr;
    std::string sql = std::string("SELECT p FROM t WHERE p LIKE ?") + LIKE_ESCAPE_CLAUSE + " ORDER BY p";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite keep its own copy of the text.
    sqlite3_bind_text(st, 1, pattern.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // A statement that is not finalized would keep sqlite3_close from closing the database.
    sqlite3_finalize(st);
    return out;
  };
  EXPECT_EQ(matches(like_escape("A001_C002")), (std::vector<std::string>{"A001_C002"}));
  // The percent sign is added after escaping, so it remains a wildcard. The slash before it limits
  // the match to the folder's content and leaves out the folder row itself.
  EXPECT_EQ(matches(like_escape("A001_C002/") + "%"), (std::vector<std::string>{"A001_C002/clip.mov"}));
  EXPECT_EQ(matches(like_escape("A001%C002")), (std::vector<std::string>{"A001%C002"}));
  EXPECT_EQ(matches(like_escape("A001\\C002")), (std::vector<std::string>{"A001\\C002"}));
  sqlite3_close(db);
}

// ---------------------------------------------------------------------------
// Membership
// ---------------------------------------------------------------------------

TEST(FilesMembership, ForbiddenDirectories) {
  struct Case {
    std::string folder;
    std::vector<std::string> entries;
    bool forbidden;
  };
  // A trailing star covers the folder and what lies below it, but not a sibling such as
  // "/data/tmpfiles" that merely starts with the same letters. Without the star just the folder
  // itself matches. ".." is resolved before the comparison.
  const std::vector<Case> cases = {
      {"/data/tmp", {"/data/tmp*"}, true},
      {"/data/tmp/x", {"/data/tmp*"}, true},
      {"/data/tmpfiles", {"/data/tmp*"}, false},
      {"/data/tmp", {"/data/tmp"}, true},
      {"/data/tmp/", {"/data/tmp"}, true},
      {"/data/tmp/x", {"/data/tmp"}, false},
      {"/data/a/../tmp/x", {"/data/tmp/*"}, true},
      {"/data/tmp", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(belongs_to_forbidden_directory(c.folder, c.entries), c.forbidden) << c.folder;
  // This variant takes a file path and judges the folder that holds it, so the exact entry matches
  // here although it does not cover "/data/tmp/x" in the table.
  EXPECT_TRUE(inside_forbidden_directory("/data/tmp/file.mov", {"/data/tmp"}));
  // A relative folder throws instead of giving an answer that would depend on the working
  // directory.
  EXPECT_THROW(belongs_to_forbidden_directory("rel/dir", {"/data/tmp*"}), std::invalid_argument);
}

TEST(FilesMembership, InsideDirectoryList) {
  EXPECT_TRUE(inside_directory_list("/scan/a/b.mov", {"/other", "/scan"}));
  // A listed folder counts as inside itself, with or without the trailing separator.
  EXPECT_TRUE(inside_directory_list("/scan", {"/scan/"}));
  // The match goes by whole path parts, so "/scanner" is not inside "/scan".
  EXPECT_FALSE(inside_directory_list("/scanner/b.mov", {"/scan"}, true));
  // The path starts with "/scan" as text but resolves to "/etc/passwd".
  EXPECT_FALSE(inside_directory_list("/scan/../etc/passwd", {"/scan"}, true));
  EXPECT_FALSE(inside_directory_list("/scan/a", {}));
  EXPECT_THROW(inside_directory_list("scan/a", {"/scan"}), std::invalid_argument);
  // The matching entry is returned with a trailing separator, although the list holds it without
  // one.
  EXPECT_EQ(extract_scan_directory_from_path("/scan/a/b", {"/x", "/scan"}), "/scan/");
  EXPECT_EQ(extract_scan_directory_from_path("/y/b", {"/x"}), std::nullopt);
}

TEST(FilesMembership, EmptyFolderTests) {
  TempFolder t;
  const std::string scan = t / "scan", nested = t / "scan/nested";
  // The ".kdn" folder, the hidden file and the nested scan folder are all present, yet the scan
  // folder counts as empty below.
  fs::create_directories(scan + "/.kdn");
  fs::create_directories(nested);
  write_file(scan + "/.kdn/main.db", "x");
  write_file(scan + "/.hidden", "x");
  EXPECT_TRUE(directories_are_empty(false, {scan, nested}, {scan}, true));
  EXPECT_FALSE(is_folder_empty(scan));  // it holds files (.hidden)
  // A folder that does not exist counts as empty and causes no error.
  EXPECT_TRUE(is_folder_empty(t / "missing"));

  // A folder that is not in the scan list makes the result false even if it holds nothing.
  fs::create_directories(scan + "/other");
  EXPECT_FALSE(directories_are_empty(false, {scan, nested}, {scan}, true));
  fs::remove(scan + "/other");
  // The ".." brings this file into the scan folder itself, beside "nested".
  write_file(nested + "/../regular.mov", "x");
  EXPECT_FALSE(directories_are_empty(false, {scan, nested}, {scan}, true));

  const std::string only_dirs = t / "only";
  fs::create_directories(only_dirs + "/a/b");
  // For this test just files matter; a tree of bare folders is empty.
  EXPECT_TRUE(is_folder_empty(only_dirs));
}

TEST(FilesMembership, ScanFolderInsideAScanFolderIsLookedInto) {
  TempFolder t;
  const std::string outer = t / "outer", inner = t / "outer/inner", deeper = t / "outer/inner/deeper";
  // This one call creates the three scan folders, each inside the one before.
  fs::create_directories(deeper + "/.kdn");
  const std::vector<std::string> scans = {outer, inner, deeper};
  EXPECT_TRUE(directories_are_empty(false, scans, {outer}, true));  // nothing but scan folders

  struct Case {
    std::string path;
    bool folder;
  };
  // The stray entry lies in an inner scan folder while the question is about the outermost one, so
  // the check must look into listed folders and not just skip them.
  for (const Case& c : std::vector<Case>{{inner + "/clip.mov", false},
                                         {deeper + "/clip.mov", false},
                                         {inner + "/other", true},
                                         {deeper + "/other", true}}) {
    SCOPED_TRACE(c.path);
    if (c.folder)
      fs::create_directories(c.path);
    else
      write_file(c.path, "x");
    EXPECT_FALSE(directories_are_empty(false, scans, {outer}, true));
    // The entry is removed so that the next case starts from an empty tree; otherwise its result
    // would prove nothing.
    fs::remove(c.path);
  }
  // Hidden files are ignored at the deepest level too.
  write_file(deeper + "/.hidden", "x");
  EXPECT_TRUE(directories_are_empty(false, scans, {outer}, true));
}

// ---------------------------------------------------------------------------
// File facts and their error mapping
// ---------------------------------------------------------------------------

TEST(FilesStats, FactsOfAFile) {
  TempFolder t;
  const std::string f = t / "a.mov";
  write_file(f, "12345");
  // The first entry is the access time, the second the modification time. A quarter of a second
  // has an exact binary form, so the comparisons below need no rounding.
  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

  // Without flags just the size is filled in, and the optional times stay empty.
  FileStats only_size = get_file_stats(f);
  EXPECT_EQ(only_size.size, 5);
  EXPECT_FALSE(only_size.m_time);
  EXPECT_FALSE(only_size.c_time);

  // The flags ask for size, modification time and creation time, in that order.
  FileStats all = get_file_stats(f, true, true, true);
  ASSERT_TRUE(all.m_time);
  EXPECT_EQ(isoformat(std::get<DateTime>(*all.m_time)), "2023-11-14T22:13:20.250000");
  EXPECT_TRUE(std::holds_alternative<DateTime>(*all.c_time));

  // The fourth flag turns the time into ISO text, which changes the type held by the variant.
  FileStats iso = get_file_stats(f, false, true, false, true);
  EXPECT_EQ(std::get<std::string>(*iso.m_time), "2023-11-14T22:13:20.250000");

  nlohmann::json j = all.to_json();
  EXPECT_EQ(j["size"], 5);
  // In JSON the time is a timestamp in seconds, not text.
  EXPECT_DOUBLE_EQ(j["m_time"].get<double>(), 1700000000.25);
  EXPECT_TRUE(get_creation_time(f) > 0);
}

TEST(FilesStats, VanishedFileIsMissingAfterTheTrailingSpaceError) {
  TempFolder t;
  // The folder name ends with a space on purpose, to trigger the hint that is logged before the
  // error.
  fs::create_directories(t / "dir ");
  const std::string f = t / "dir /gone.mov";
  write_file(f, "x");
  // The folder remains and just the file is gone, as when a file vanishes between listing and
  // reading.
  fs::remove(f);
  ScopedCapture capture("file");
  try {
    get_file_stats(f);
    FAIL() << "no error";
  } catch (const MissingFileError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + f + "'");
  }
  auto messages = capture.sink->messages();
  // The order matters: the hint about the folder name comes first, then the message that the file
  // was not found.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], f + ":Folder \"dir \" has trailing spaces in the name. This can stop ingest from "
                             "progressing! Please, remove the trailing spaces from the folder name");
  EXPECT_EQ(messages[1], "File not found at \"" + f + "\"");
  EXPECT_THROW(get_creation_time(f), MissingFileError);
}

TEST(FilesStats, SystemErrorsBecomeSkipFileErrors) {
  struct Case {
    int err;
    logging::Level level;
  };
  const std::vector<Case> cases = {{EACCES, logging::Level::WARNING},
                                   {EPERM, logging::Level::WARNING},
                                   {ETIMEDOUT, logging::Level::ERROR},
                                   {ENAMETOOLONG, logging::Level::ERROR},
                                   {EIO, logging::Level::ERROR}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    FileSystemOps ops;
    // The replacement reports failure as a negative errno value, so each error can be produced
    // without a file that really behaves that way.
    ops.stat = [err = c.err](const std::string&, RawFileFacts&) { return -err; };
    ScopedFileSystemOps seam(ops);
    ScopedCapture capture("file");
    try {
      get_file_stats("/storage/locked.mov");
      // MissingFileError derives from SkipFileError, so it has to be caught first; the broader
      // handler would otherwise accept the wrong kind.
      FAIL() << "no error";
    } catch (const MissingFileError&) {
      FAIL() << "not a missing file";
    } catch (const SkipFileError& e) {
      EXPECT_NE(std::string(e.what()).find(std::strerror(c.err)), std::string::npos);
    }
    auto records = capture.sink->records();
    ASSERT_EQ(records.size(), 1u);
    // Refused access is logged as a warning, the other errors as errors.
    EXPECT_EQ(records[0].level, c.level);
    // EIO has no message of its own and gets the general one, while the others end with the path.
    if (c.err == EIO)
      EXPECT_TRUE(records[0].message.starts_with("Failed to get file stats at \"/storage/locked.mov\""));
    else
      EXPECT_TRUE(records[0].message.ends_with(", \"/storage/locked.mov\""));
  }
}

TEST(FilesStats, OverlongNameIsSkipped) {
  TempFolder t;
  // 300 characters exceed the 255 that common Linux file systems allow for one name, so this error
  // comes from the real system call.
  EXPECT_THROW(get_file_stats(t / std::string(300, 'n')), SkipFileError);
  try {
    get_file_stats(t / std::string(300, 'n'));
  } catch (const MissingFileError&) {
    FAIL() << "an overlong name is not a missing file";
  } catch (const SkipFileError&) {
  }
}

TEST(FilesStats, UnconvertibleTimesFollowTheSkipFlag) {
  FileSystemOps ops;
  ops.stat = [](const std::string&, RawFileFacts& out) {
    out.size = 1;
    out.m_time = 1e15;  // far beyond year 9999
    out.c_time = 0;
    return 0;
  };
  ScopedFileSystemOps seam(ops);
  // By default such a time is replaced by the 1980 fallback date.
  EXPECT_EQ(std::get<DateTime>(*get_file_stats("/x", false, true).m_time), default_file_datetime());
  // With the last flag set the raw number is returned. ISO text is requested here as well, but a
  // time that cannot be converted stays a double.
  EXPECT_DOUBLE_EQ(std::get<double>(*get_file_stats("/x", false, true, false, true, true).m_time), 1e15);
}

// ---------------------------------------------------------------------------
// MD5
// ---------------------------------------------------------------------------

TEST(FilesMd5, KnownContents) {
  TempFolder t;
  write_file(t / "fox", "The quick brown fox jumps over the lazy dog");
  write_file(t / "empty", "");
  EXPECT_EQ(calc_hash_md5(t / "fox"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(calc_hash_md5(t / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
  // Hashing text in memory must agree with hashing a file of the same content.
  EXPECT_EQ(md5_hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  // The raw digest has 16 bytes, which the hex form writes as 32 characters.
  EXPECT_EQ(md5_digest("").size(), 16u);
}

TEST(FilesMd5, BlocksOfFiveMebibytesAndInterruption) {
  TempFolder t;
  std::string content(12 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
  write_file(t / "big", content);

  int asked = 0;
  // The callback is asked before the work goes on; returning false lets the hash continue to the
  // end.
  EXPECT_EQ(calc_hash_md5(t / "big", [&] { ++asked; return false; }), md5_hex(content));
  EXPECT_EQ(asked, 3);  // 5 + 5 + 2 MiB

  // A local exception type shows that the caller's own function raises the error.
  struct StopError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  int calls = 0;
  try {
    // The second call answers true, which stops the hash and passes the text "checksum
    // interrupted" to the last argument.
    calc_hash_md5(t / "big", [&] { return ++calls == 2; },
                  [](const std::string& text) { throw StopError(text); });
    FAIL() << "not interrupted";
  } catch (const StopError& e) {
    EXPECT_EQ(std::string(e.what()), "checksum interrupted");
  }
  // After the stop there is no third question.
  EXPECT_EQ(calls, 2);
}

TEST(FilesMd5, UnreadableAndMissingFiles) {
  TempFolder t;
  EXPECT_THROW(calc_hash_md5(t / "missing"), MissingFileError);
  write_file(t / "locked", "x");
  FileSystemOps ops;
  // A replaced open works even when the test runs as root, whom file modes would not keep from
  // reading.
  ops.open_read = [](const std::string&) { return -EACCES; };
  ScopedFileSystemOps seam(ops);
  try {
    calc_hash_md5(t / "locked");
    FAIL() << "no error";
  } catch (const MissingFileError&) {
    FAIL() << "not missing";
  } catch (const SkipFileError& e) {
    EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Modified during upload
// ---------------------------------------------------------------------------

TEST(FilesModified, ChangeDuringTheBodyRaises) {
  TempFolder t;
  const std::string f = t / "up.mov";
  write_file(f, "abc");
  EXPECT_NO_THROW(raise_exception_if_file_was_modified(f, true, [] {}));
  try {
    // The body runs between two readings of the file. Appending 4 bytes to 3 gives the "(3:7)",
    // before and after, in the message.
    raise_exception_if_file_was_modified(f, false, [&] { std::ofstream(f, std::ios::app) << "more"; });
    FAIL() << "no error";
  } catch (const FileModifiedException& e) {
    EXPECT_EQ(std::string(e.what()), "File " + f + " was modified during upload. (3:7)");
    // The exception carries the size found after the change.
    EXPECT_EQ(e.stats_size(), 7);
  }
  // An error thrown by the body passes through with its own type.
  EXPECT_THROW(raise_exception_if_file_was_modified(f, false, [] { throw std::logic_error("body"); }),
               std::logic_error);

  struct RemoteError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // A file that is missing from the start goes to the caller's function, so a transfer can raise
  // its own kind of error.
  EXPECT_THROW(raise_exception_if_file_was_modified(t / "gone", false, [] {},
                                                    [](const std::string& m) { throw RemoteError(m); }),
               RemoteError);
}

TEST(FilesModified, RowOutdated) {
  TempFolder t;
  const std::string f = t / "row.mov";
  write_file(f, "abcd");
  // The row's path differs from the file on disk, and the message names the row's path.
  FileModelFacts row{"/mnt/row.mov", 4, DateTime{std::chrono::seconds{0}}};
  try {
    // The sizes agree, so just the modification time, which is later than 1970, can raise the
    // error.
    raise_exception_if_file_model_is_outdated(f, row, true);
    FAIL() << "mtime is later";
  } catch (const FileModifiedException& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("File /mnt/row.mov was modified during upload. (1970-01-01 00:00:00:"));
  }
  // With false the time is ignored, and 4 bytes equal 4 bytes.
  EXPECT_NO_THROW(raise_exception_if_file_model_is_outdated(f, row, false));
  row.size = 3;
  EXPECT_THROW(raise_exception_if_file_model_is_outdated(f, row, false), FileModifiedException);
}

// ---------------------------------------------------------------------------
// Transfer destination names
// ---------------------------------------------------------------------------

TEST(FilesDestinationNames, Table) {
  // The number is padded to the given width, so 2 at width 3 becomes 002, and the extension comes
  // from the source name.
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "out", std::nullopt, 2, 3), "out_002.mov");
  // An extension in the destination takes precedence over that of the source.
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "out.mp4", std::nullopt), "out.mp4");
  // With an empty source name the original name supplies the extension.
  EXPECT_EQ(get_transfer_destination_file_name("", "out", "orig.wav"), "out.wav");
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "", "orig.mov"), "orig.mov");
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", std::nullopt, std::nullopt), "clip.mov");
  // A destination keeps its relative folders; a leading separator or drive is dropped.
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "sub/out.mp4", std::nullopt), "sub/out.mp4");
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "/a/b/out", std::nullopt, 2, 3), "a/b/out_002.mov");
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "C:\\x\\out.mxf", std::nullopt), "x\\out.mxf");
  // ".." alone contains no file name, so the original name is used.
  EXPECT_EQ(get_transfer_destination_file_name("clip.mov", "..", "o.mov"), "o.mov");
  // One that climbs keeps its climb, and the join under the download folder refuses it.
  const std::string climbing = get_transfer_destination_file_name("clip.mov", "../../etc/out", std::nullopt, 2, 3);
  EXPECT_EQ(climbing, "../../etc/out_002.mov");
  EXPECT_THROW(get_absolute_path("/mnt/downloads", climbing), PathOutsideRootError);

  // The files arrive with "b" first, yet "a" receives 001, so the numbers follow a sort and not
  // the order of the array.
  nlohmann::json files = nlohmann::json::array({{{"id", "b"}, {"name", "2.mov"}, {"original_name", "b.mov"}},
                                                {{"id", "a"}, {"name", "1.wav"}, {"original_name", "a.wav"}}});
  auto map = get_file_to_output_filename_map(files, "out");
  EXPECT_EQ(map.at("a"), "out_001.wav");
  EXPECT_EQ(map.at("b"), "out_002.mov");
}

// ---------------------------------------------------------------------------
// Locations and the temporary folder
// ---------------------------------------------------------------------------

namespace {
// Sets an environment variable for one scope. An absent variable is remembered as absent and
// removed again. The name is kept as a pointer, so it must outlive the object, as a literal does.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv can invalidate it.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};
// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// and keeps the permission and special bits.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}
}  // namespace

TEST(FilesLocations, PlatformFoldersAndDataPaths) {
  EXPECT_EQ(get_default_data_location(), "/var/tarnel/tarnel_storage_gateway/data");
  EXPECT_EQ(get_default_log_location(true), "/var/log/tarnel/tarnel_edge_transcoder");
  EXPECT_EQ(get_pid_folder_location(), "/var/tarnel/tarnel_storage_gateway/run");
  EXPECT_EQ(get_storage_data_dir("st1", std::nullopt), "/var/tarnel/tarnel_storage_gateway/data/st1");
  // The storage id becomes a folder name, so an id that climbs is refused like other path parts.
  EXPECT_THROW(get_storage_data_dir("../st1", std::nullopt), PathOutsideRootError);
  {
    // The Windows location is built from this variable alone, so it can be checked on another
    // system.
    ScopedEnv env("ALLUSERSPROFILE", "C:\\ProgramData");
    EXPECT_EQ(get_win_app_path(), "C:\\ProgramData\\Ostwick\\TarnelStorageGateway");
  }

  TempFolder t;
  EXPECT_EQ(get_app_data_file_path("st1", t.path()), t / "st1/main.db");
  // Without the create flag the path is just computed and nothing appears on disk.
  EXPECT_FALSE(fs::exists(t / "st1"));
  EXPECT_EQ(get_app_data_file_path("st1", t.path(), true, std::nullopt, std::nullopt, "files.db"), t / "st1/files.db");
  EXPECT_TRUE(fs::is_directory(t / "st1"));
  write_file(t / "blocker", "x");
  // A regular file stands where the base folder should be. Creation fails, and the caller gets
  // nullopt, not an exception.
  EXPECT_EQ(get_app_data_file_path("st1", t / "blocker", true), std::nullopt);

  auto log_path = get_tarnel_app_log_file_path("st1", "tarnel_storage_gateway.log", t / "logs");
  EXPECT_EQ(log_path, t / "logs/st1/tarnel_storage_gateway.log");
  // Unlike the data path, the log path comes with the file already created.
  EXPECT_TRUE(fs::is_regular_file(*log_path));
  EXPECT_EQ(get_tarnel_app_log_file_path(std::nullopt, "x.log", t / "blocker"), std::nullopt);
}

TEST(FilesTmpDir, OwnerOnlyAndRecreatedWithoutFollowingLinks) {
  TempFolder sys_tmp, outside;
  // TMPDIR now leads to the test's own folder, so the real temporary folder stays untouched. Both
  // TempFolder objects were created before the change.
  ScopedEnv env("TMPDIR", sys_tmp.path());
  EXPECT_EQ(get_system_tmp_dir(), sys_tmp.path());

  const std::string dir = get_root_tmp_dir("st-1");
  EXPECT_EQ(dir, sys_tmp / "tarnel_storage_gateway_st-1");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(get_root_tmp_dir(std::nullopt, true), sys_tmp / "tarnel_edge_transcoder_dd3741b2-5601-11ee-851f-ce394bd710f1");

  // A link planted inside, to a folder and to a file, must not make the delete reach outside.
  write_file(outside / "keep.txt", "keep");
  fs::create_symlink(outside.path(), dir + "/to_outside");
  fs::create_symlink(outside / "keep.txt", dir + "/to_file");
  fs::create_directories(dir + "/job/sub");
  write_file(dir + "/job/sub/tmp.bin", "x");
  fs::create_symlink(outside.path(), dir + "/job/sub/deep_link");

  EXPECT_EQ(recreate_root_tmp_dir(dir), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_empty(dir));
  // The links inside were deleted while their targets stayed.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // An existing folder with a wider mode is narrowed; one of another user is refused.
  ::chmod(dir.c_str(), 0777);
  // The return value is not needed; the call is made for its effect on the mode.
  get_root_tmp_dir("st-1");
  EXPECT_EQ(mode_of(dir), 0700u);
  // Giving a folder away needs root. As root could still write to it, the refusal must come from a
  // check of the owner.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
    EXPECT_THROW(get_root_tmp_dir("st-1"), fs::filesystem_error);
  }

  // A link in place of the folder is refused, and delete_tree removes only the link.
  const std::string planted = sys_tmp / "tarnel_storage_gateway_st-2";
  fs::create_symlink(outside.path(), planted);
  EXPECT_THROW(get_root_tmp_dir("st-2"), fs::filesystem_error);
  delete_tree(planted);
  // symlink_status looks at the link itself. A plain exists would follow it, so it could not tell
  // whether a link to the still existing folder is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  EXPECT_THROW(get_root_tmp_dir("../x"), PathOutsideRootError);
  tsg::Config config("", nlohmann::json{{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "a"}, {"auth_token", "t"},
                                        {"storage_id", "st-9"}});
  // This overload takes the storage id from the configuration and builds the same kind of name.
  EXPECT_EQ(get_root_tmp_dir(config), sys_tmp / "tarnel_storage_gateway_st-9");
  // Deleting a path that does not exist is not an error.
  EXPECT_NO_THROW(delete_tree(sys_tmp / "never-there"));
}

TEST(FilesMakedirs, ModeIsSetDespiteTheUmask) {
  TempFolder t;
  // With this umask a plain mkdir of 0777 would yield 0755, so the expected result requires
  // setting the mode explicitly.
  mode_t old = ::umask(022);
  makedirs(t / "a/b/c", 0777);
  ::umask(old);
  // Parents created on the way receive the mode as well.
  EXPECT_EQ(mode_of(t / "a"), 0777u);
  EXPECT_EQ(mode_of(t / "a/b/c"), 0777u);
  ::chmod((t / "a").c_str(), 0750);
  makedirs(t / "a/b", 0700);  // existing: unchanged
  EXPECT_EQ(mode_of(t / "a"), 0750u);
  EXPECT_EQ(mode_of(t / "a/b"), 0777u);
  write_file(t / "file", "x");
  // A regular file among the parents raises an error.
  EXPECT_THROW(makedirs(t / "file/sub", 0700), fs::filesystem_error);
}

// Under an open umask the folders the gateway makes get their own modes:
// data folders owner-only, log folders readable by all, none world-writable.
TEST(FilesLocations, DataFoldersAreOwnerOnlyAndLogFoldersNotWorldWritable) {
  TempFolder t;
  // A zero umask removes nothing, so the modes found below come from the helpers and not from the
  // process setting. It is put back before the first ASSERT, which could end the test early.
  mode_t old = ::umask(0);
  auto db = get_app_data_file_path("st1", t / "data/base", true);
  auto log_path = get_tarnel_app_log_file_path("st1", "tarnel_storage_gateway.log", t / "logs/base");
  ::umask(old);
  ASSERT_EQ(db, t / "data/base/st1/main.db");
  ASSERT_EQ(log_path, t / "logs/base/st1/tarnel_storage_gateway.log");
  // The folders above the storage folder are created by the same call and must carry the same
  // mode.
  for (const char* folder : {"data", "data/base", "data/base/st1"}) EXPECT_EQ(mode_of(t / folder), 0700u) << folder;
  for (const char* folder : {"logs", "logs/base", "logs/base/st1"}) EXPECT_EQ(mode_of(t / folder), 0755u) << folder;
}
