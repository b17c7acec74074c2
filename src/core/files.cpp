// Path joins, conversions, membership tests and destination names.
#include "core/files.h"

#include "core/constants.h"
#include "core/logging/logging.h"
#include "core/path_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tsg::utils {

namespace fs = std::filesystem;
using namespace path_rules;

namespace {


// Drops drives (Windows rules) and leading separators, repeatedly, until the
// part is neither absolute nor bound to a drive.
std::string make_part_relative(std::string part, PathRules rules) {
  // Stripping one layer can expose another, so the loop runs until a pass changes nothing. Under
  // Windows rules "C:\D:\x" loses "C:" and its separator in the first pass, then "D:" and its
  // separator in the second, leaving "x". A single pass would leave a path that is still bound to
  // drive D.
  bool changed = true;
  while (changed) {
    changed = false;
    if (rules == PathRules::NT) {
      auto [drive, rest] = nt_splitdrive(part);
      if (!drive.empty()) {
        part = rest;
        changed = true;
      }
    }
    std::size_t i = 0;
    while (i < part.size() && is_sep(part[i], rules)) ++i;
    if (i) {
      part.erase(0, i);
      changed = true;
    }
  }
  return part;
}

}  // namespace

namespace path_rules {
std::string abspath(const std::string& p) {
  if (p.starts_with('/')) return normpath_posix(p);
  std::error_code ec;
  std::string cwd = fs::current_path(ec).string();
  return normpath_posix(cwd + "/" + p);
}

// Mimics Python's list output for log messages. An item is put in double quotes only if it holds a
// single quote and no double quote, so it's and b give ["it's", 'b']. With both kinds present,
// single quotes are used and the inner ones are escaped. Only the backslash and the chosen quote
// are escaped; control characters pass through as they are.
std::string py_list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    bool has_single = items[i].find('\'') != std::string::npos && items[i].find('"') == std::string::npos;
    char q = has_single ? '"' : '\'';
    out += q;
    for (char c : items[i]) {
      if (c == '\\' || c == q) out += '\\';
      out += c;
    }
    out += q;
  }
  return out + "]";
}
}  // namespace path_rules

std::string get_absolute_path(std::string_view root_path, const std::vector<std::string>& parts, PathRules rules) {
  // HOST is folded into POSIX once, so the code below only has to tell NT from the rest.
  if (rules == PathRules::HOST) rules = PathRules::POSIX;
  const char sep = rules == PathRules::NT ? '\\' : '/';

  // The tail of all parts, made relative, as a list of components.
  std::vector<std::string> stack;
  // The result is rebuilt from components, which carry no final separator, so this remembers
  // whether one was asked for. An empty last part counts as well: root "/data" with parts {"a",
  // ""} gives "/data/a/".
  bool trailing = false;
  // Used only in the error texts; the returned path is built from the stack.
  std::string raw_tail;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    std::string part = make_part_relative(parts[p], rules);
    if (!raw_tail.empty() && !is_sep(raw_tail.back(), rules)) raw_tail += sep;
    raw_tail += part;
    if (p + 1 == parts.size()) trailing = part.empty() || is_sep(part.back(), rules);
    for (auto& comp : split_components(part, rules)) {
      if (comp == ".") continue;
      // The stack holds components from the parts alone, not from the root, so a ".." can cancel
      // only what the parts added. {"a", "../b"} ends as "b", while "a/../../b" throws at its
      // second ".." even if later components would lead back under the root.
      if (comp == "..") {
        if (stack.empty())
          throw PathOutsideRootError(fmt::format("Path \"{}\" leaves its root \"{}\"", raw_tail, root_path));
        stack.pop_back();
        continue;
      }
      stack.push_back(std::move(comp));
    }
  }
  // make_part_relative looks only at the front of each part, so a drive deeper inside would get
  // past it. The test is for a colon anywhere in a component, which means a plain name such as
  // "b:c" is refused too.
  if (rules == PathRules::NT) {
    // A name "C:" inside a path would become a drive of its own when read back.
    for (const auto& comp : stack)
      if (comp.find(':') != std::string::npos)
        throw PathOutsideRootError(fmt::format("Path \"{}\" leaves its root \"{}\"", raw_tail, root_path));
  }

  // The root is taken as written, without normalising. A separator is added only where one is
  // lacking, so "/data" and "/data/" both give "/data/a", and an empty root gives the relative
  // path "a".
  std::string result(root_path);
  for (const auto& comp : stack) {
    if (!result.empty() && !is_sep(result.back(), rules)) result += sep;
    result += comp;
  }
  if (trailing && !parts.empty() && !result.empty() && !is_sep(result.back(), rules)) result += sep;
  return result;
}

// Follows links by hand, one component at a time, because the path may not exist yet, as with a
// file about to be written. The existing front is resolved through its links and the part below
// the first missing component is appended by text.
std::string real_path_of(const std::string& path) {
  constexpr int MAX_LINKS = 40;  // the kernel's own limit
  std::string start = path;
  if (!start.starts_with('/')) {
    std::error_code ec;
    start = fs::current_path(ec).string() + "/" + start;
  }
  // Components still to walk, the next one last.
  std::vector<std::string> pending = split_components(start);
  // Reversed so that the next component is at the back, where it is cheap to take off and where
  // the components of a link target can be pushed on top of the rest.
  std::reverse(pending.begin(), pending.end());
  std::string resolved = "/";
  bool missing = false;  // below a missing component nothing is looked up
  int links = 0;
  auto join = [](const std::string& dir, const std::string& name) { return dir == "/" ? "/" + name : dir + "/" + name; };
  while (!pending.empty()) {
    std::string comp = std::move(pending.back());
    pending.pop_back();
    if (comp == ".") continue;
    // Applied to the directory already resolved, so it goes to the parent of a link's target. If
    // /a/link points to /b/c, then /a/link/.. gives /b, where working on the text alone would give
    // /a. At "/" it stays at "/".
    if (comp == "..") {
      const std::size_t slash = resolved.rfind('/');
      resolved = slash == 0 ? "/" : resolved.substr(0, slash);
      continue;
    }
    std::string next = join(resolved, comp);
    if (missing) {
      resolved = std::move(next);
      continue;
    }
    // lstat describes the link itself; stat would follow it and S_ISLNK below could not be true.
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // errno is saved at once, since later library calls may overwrite it.
      const int err = errno;
      // These two codes mean there is nothing here to follow, so the walk goes on by text. Another
      // error, such as a denied search permission, leaves open whether a link is there, so the
      // path is refused instead of guessed at.
      if (err != ENOENT && err != ENOTDIR)
        throw PathOutsideRootError(fmt::format("Cannot resolve path \"{}\": {}", path, std::strerror(err)));
      missing = true;
      resolved = std::move(next);
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      resolved = std::move(next);
      continue;
    }
    // The count covers the whole walk, not one component, which is what ends a loop such as a -> b
    // -> a: the 41st link throws.
    if (++links > MAX_LINKS)
      throw PathOutsideRootError(fmt::format("Cannot resolve path \"{}\": too many levels of links", path));
    std::error_code ec;
    const std::string target = fs::read_symlink(next, ec).string();
    if (ec) throw PathOutsideRootError(fmt::format("Cannot resolve path \"{}\": {}", path, ec.message()));
    // An absolute target starts over from the root. A relative one continues from `resolved`,
    // which is still the directory holding the link because `next` was not stored in it.
    if (target.starts_with('/')) resolved = "/";
    auto target_comps = split_components(target);
    // Pushed back to front so the target's first component is walked next. For /a/link/x with a
    // link to "p/q", pending goes from [x] to [x, q, p] and the walk yields /a/p/q/x, provided
    // none of these is a link itself.
    for (auto it = target_comps.rbegin(); it != target_comps.rend(); ++it) pending.push_back(std::move(*it));
  }
  return resolved;
}

void refuse_path_leaving_root(std::string_view root_path, const std::string& path) {
  // The root is resolved as well. If it is itself reached through a link, say /srv/data -> /mnt/d,
  // its files resolve to /mnt/d/... and would not match the root as written.
  const std::string real_root = real_path_of(std::string(root_path));
  if (!is_under(real_path_of(path), real_root))
    throw PathOutsideRootError(fmt::format("Path \"{}\" leaves its root \"{}\" through a link", path, root_path));
}

// Combines both checks: get_absolute_path refuses ".." that climbs out by text, then the joined
// path is refused if links lead out. The joined path is returned with its links unresolved, so it
// still begins with the root as the caller wrote it.
std::string resolve_under_root(std::string_view root_path, const std::vector<std::string>& parts) {
  std::string joined = get_absolute_path(root_path, parts);
  refuse_path_leaving_root(root_path, joined);
  return joined;
}

// Drops the components both paths share, then adds one ".." for each root component left over.
// "/a/b/c" seen from "/a/d/e" shares only "a", which gives "../../b/c". An empty root means the
// current directory; an empty full path throws std::invalid_argument.
std::string get_relpath(const std::string& full_path, const std::string& root_path) {
  if (full_path.empty()) throw std::invalid_argument("no path specified");
  auto path = split_components(abspath(full_path), PathRules::POSIX);
  auto start = split_components(abspath(root_path.empty() ? "." : root_path), PathRules::POSIX);
  std::size_t common = 0;
  while (common < path.size() && common < start.size() && path[common] == start[common]) ++common;
  std::vector<std::string> rel(start.size() - common, "..");
  rel.insert(rel.end(), path.begin() + common, path.end());
  return join_components(rel, '/');
}

// An empty path stays empty, since adding a separator would turn it into the filesystem root.
std::string add_tailing_separator(const std::string& path) {
  if (!path.empty() && path.back() != '/') return path + '/';
  return path;
}

std::string get_file_extension(const std::string& name) {
  std::size_t slash = name.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = name.rfind('.');
  // The last dot may belong to a folder: in "dir.d/file" it comes before the name starts, so there
  // is no extension. "dir.d/a.tar.gz" gives ".gz", dot included.
  if (dot == std::string::npos || dot < start) return "";
  // Leading dots of the name do not start an extension.
  std::size_t first = start;
  while (first < name.size() && name[first] == '.') ++first;
  // For ".bashrc" the dot is at 0 and `first` is 1, so the result is empty. For ".a.txt" the last
  // dot lies beyond the leading one and ".txt" is returned.
  if (dot < first) return "";
  return name.substr(dot);
}

// Climbs from the absolute path to the nearest mount point and returns it with the rest of the
// path relative to it. A path that does not exist is not a mount point, so the climb simply passes
// on to its parent.
std::pair<std::string, std::string> split_on_mount_point(const std::string& path) {
  std::string abs = abspath(path);
  auto is_mount = [](const std::string& p) {
    struct stat st {}, parent {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return false;
    std::string up = p == "/" ? "/" : p + "/..";
    if (::lstat(up.c_str(), &parent) != 0) return false;
    // A directory on another device than its parent is where a filesystem is mounted. The same
    // inode as the parent marks a root, whose ".." is the directory itself.
    return st.st_dev != parent.st_dev || st.st_ino == parent.st_ino;
  };
  std::string current = abs;
  while (!is_mount(current)) {
    std::size_t slash = current.rfind('/');
    // Stops at "/" even if is_mount failed there, because there is no parent left and the loop
    // would not end.
    if (slash == std::string::npos || current == "/") break;
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
  std::string rel = get_relpath(abs, current);
  return {current, rel};
}

namespace {
// Splits at `from` and rejoins with `to`, dropping empty pieces. Doubled separators collapse and
// leading ones vanish, but one at the end is kept: "/a//b/" becomes "a\b\". A path made only of
// separators becomes empty.
std::string convert_separators(const std::string& path, char from, char to) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : path) {
    if (c == from) {
      pieces.push_back(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  pieces.push_back(piece);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    bool last = i + 1 == pieces.size();
    if (pieces[i].empty()) {
      if (last && !out.empty()) out += to;  // a trailing separator stays
      continue;
    }
    if (!out.empty()) out += to;
    out += pieces[i];
  }
  return out;
}
}  // namespace

std::string unix_path_to_windows(const std::string& path) { return convert_separators(path, '/', '\\'); }
// Only the backslash counts as a separator in this direction, so existing slashes, including a
// leading one, survive: "/data\x" becomes "/data/x".
std::string windows_path_to_unix(const std::string& path) { return convert_separators(path, '\\', '/'); }

std::string convert_to_current_systems_path(const std::string& path) {
  if (path.empty()) return path;
  return windows_path_to_unix(path);
}
// An absent path stays absent rather than turning into an empty string, so callers can still tell
// the two apart.
std::optional<std::string> convert_to_current_systems_path(const std::optional<std::string>& path) {
  if (!path) return path;
  return convert_to_current_systems_path(*path);
}
std::vector<std::string> cleanup_asset_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(convert_to_current_systems_path(p));
  return out;
}

void append_to_windows_path(const std::string& text) {
  const char* current = std::getenv("PATH");
  std::string value = text + ";" + (current ? current : "");
  ::setenv("PATH", value.c_str(), 1);
}

// Expects bare names, not paths, because only the start of each string is tested for a dot. The
// order of the remaining names is kept.
std::vector<std::string> list_without_dot_objects(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!(n.starts_with('.') || n == "Thumbs.db")) out.push_back(n);
  return out;
}

// An absent path and "." both come back as the empty string, so callers have one form to handle.
std::string process_remote_storage_remote_path(const std::optional<std::string>& remote_path) {
  if (!remote_path || *remote_path == ".") return "";
  return *remote_path;
}

namespace {
std::string strip_slashes(std::string s) {
  std::size_t b = s.find_first_not_of('/');
  // Without this exit a string made only of slashes would reach substr with npos and throw.
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}
}  // namespace

// Returns only the folder, without slashes at either end. The file name serves to work out the
// full key for the length check, and a key that reaches the limit is logged but not refused.
std::string get_remote_upload_destination_path(const std::string& directory_path, const std::string& filename,
                                               const std::optional<std::string>& remote_path) {
  std::string folder = strip_slashes(get_relative_path_posix(remote_path.value_or(""), directory_path));
  std::string key = get_relative_path_posix(folder, filename);
  if (key.size() >= static_cast<std::size_t>(constants::MAX_KEY_LENGTH)) {
    file_log().warning("Key length is longer \"{}\" than {} characters!",
                       get_relative_path_posix(remote_path.value_or(""), folder, filename), static_cast<std::size_t>(constants::MAX_KEY_LENGTH));
  }
  return folder;
}

// Trims each folder name separately, not just the ends of the path: with both sides on, "/ a /b "
// becomes "/a/b". Doubled and trailing slashes disappear as well, whereas with both sides off the
// path comes back untouched.
std::string strip_path_from_spaces(const std::string& dir_path, bool left, bool right) {
  if (!left && !right) return dir_path;
  file_log().debug("{}:Dir_path (l:{}; r:{})", dir_path, left ? "True" : "False", right ? "True" : "False");
  std::vector<std::string> kept;
  std::size_t start = 0;
  // Noted up front because a leading slash shows up below as an empty name, which is dropped.
  bool absolute = dir_path.starts_with('/');
  while (start <= dir_path.size()) {
    std::size_t end = dir_path.find('/', start);
    if (end == std::string::npos) end = dir_path.size();
    std::string name = dir_path.substr(start, end - start);
    // Tells an empty name produced by the slashes, which is dropped silently, from one that
    // trimming emptied, which is worth a warning.
    bool was_empty = name.empty();
    if (left) name.erase(0, name.find_first_not_of(' ') == std::string::npos ? name.size() : name.find_first_not_of(' '));
    if (right) {
      std::size_t last = name.find_last_not_of(' ');
      name.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (name.empty()) {
      if (!was_empty) file_log().warning("{}:Folder name consist only of spaces! Skipped!", dir_path);
    } else {
      kept.push_back(name);
    }
    start = end + 1;
  }
  std::string out = join_components(kept, '/');
  // The leading slash returns only if some name is left; otherwise the result is empty, even for
  // an absolute path.
  return absolute && !out.empty() ? "/" + out : out;
}

// Makes text match literally inside a SQL LIKE pattern. The escape character is itself escaped, or
// it would act on whatever follows it. The query has to name the same LIKE_ESCAPE_CHAR in its
// ESCAPE clause.
std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '_' || c == LIKE_ESCAPE_CHAR) out += LIKE_ESCAPE_CHAR;
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Membership
// ---------------------------------------------------------------------------

namespace {
// Python's commonpath rule: relative and absolute paths cannot be compared.
void check_comparable(const std::string& a, const std::string& b) {
  if (a.starts_with('/') != b.starts_with('/'))
    throw std::invalid_argument("Can't mix absolute and relative paths");
}
}  // namespace

// Directories are tried in order and the first match ends the search. A mix of absolute and
// relative paths therefore throws only when it is met before a match: "/a/x" against {"/a", "b"}
// returns true without looking at "b".
bool inside_directory_list(const std::string& full_path, const std::vector<std::string>& directories, bool silent) {
  if (directories.empty()) {
    file_log().error("No directories provided.");
    return false;
  }
  std::string path = normpath_posix(full_path);
  try {
    for (const auto& dir : directories) {
      std::string d = normpath_posix(dir);
      check_comparable(path, d);
      if (is_under(path, d)) return true;
    }
  } catch (const std::exception& e) {
    file_log().error("Failed to validate file location \"{}\" in {}: {}", full_path, py_list_repr(directories),
                     e.what());
    // The exception is caught only to log the full list with it; the caller still has to handle
    // it.
    throw;
  }
  // `silent` suppresses just this warning. The error messages for an empty list and for a failed
  // comparison are written regardless.
  if (!silent) file_log().warning("File<{}> located outside of directories: {}", full_path, py_list_repr(directories));
  return false;
}

// The first match wins, so the order of nested scan folders matters: for "/a/b/x", {"/a", "/a/b"}
// gives "/a/". What is returned is the entry as the caller wrote it plus a final slash, not the
// normalised form used for comparing.
std::optional<std::string> extract_scan_directory_from_path(const std::string& full_path,
                                                            const std::vector<std::string>& scan_directories) {
  if (scan_directories.empty()) {
    file_log().error("No directories provided.");
    return std::nullopt;
  }
  std::string path = normpath_posix(full_path);
  for (const auto& dir : scan_directories) {
    std::string d = normpath_posix(dir);
    check_comparable(path, d);
    if (is_under(path, d)) return add_tailing_separator(dir);
  }
  return std::nullopt;
}

bool belongs_to_forbidden_directory(const std::string& folder_path, const std::vector<std::string>& forbidden_dirs,
                                    logging::Level log_level) {
  if (forbidden_dirs.empty()) return false;
  std::string folder = normpath_posix(folder_path);
  try {
    for (const auto& entry : forbidden_dirs) {
      bool hit;
      if (entry.ends_with('*')) {
        std::string base = normpath_posix(entry.substr(0, entry.size() - 1));
        check_comparable(folder, base);
        hit = is_under(folder, base);
      } else {
        // Plain equality needs no check_comparable: a relative entry is merely unequal to an
        // absolute folder and does not throw.
        hit = folder == normpath_posix(entry);
      }
      if (hit) {
        file_log().log(log_level, fmt::format("\"{}\" belongs to forbidden directory: \"{}\"", folder_path, entry));
        return true;
      }
    }
  } catch (const std::exception& e) {
    file_log().error("Failed to check forbidden directory path \"{}\" in {}: {}", folder_path,
                     py_list_repr(forbidden_dirs), e.what());
    throw;
  }
  return false;
}

// Tests the folder that holds the file, so an entry without "*" covers files directly in that
// folder but not those in its subfolders.
bool inside_forbidden_directory(const std::string& full_path, const std::vector<std::string>& forbidden_dirs) {
  std::string parent = fs::path(full_path).parent_path().string();
  return belongs_to_forbidden_directory(parent, forbidden_dirs);
}

namespace {
struct DirListing {
  std::vector<std::string> dirs;   // names; links to folders count as folders (not entered)
  std::vector<std::string> files;
  // Runs parallel to `dirs`: index i in both describes the same entry, so neither may be reordered
  // alone.
  std::vector<bool> dir_is_link;
};

DirListing list_dir(const fs::path& dir) {
  DirListing out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // is_directory follows links, which is how a link to a folder ends up among the folders. A
    // dangling link lands in `files`.
    bool is_dir = it->is_directory(e2);
    std::string name = it->path().filename().string();
    if (is_dir) {
      out.dirs.push_back(name);
      out.dir_is_link.push_back(it->is_symlink(e2));
    } else {
      out.files.push_back(name);
    }
  }
  // Directory iteration has no defined order, so sorting keeps log messages stable. `dirs` is left
  // unsorted because sorting it would break its pairing with `dir_is_link`.
  std::sort(out.files.begin(), out.files.end());
  return out;
}
}  // namespace

// Only files count as content, dot files included, so a tree of nested empty folders is still
// empty. Linked folders are not entered, which also keeps a link back to a parent from looping
// forever.
bool is_folder_empty(const std::string& folder) {
  std::vector<fs::path> pending{fs::path(folder)};
  while (!pending.empty()) {
    fs::path dir = pending.back();
    pending.pop_back();
    DirListing listing = list_dir(dir);
    if (!listing.files.empty()) {
      // The log shows at most the first ten names, while the count covers the files of this one
      // folder.
      std::vector<std::string> first(listing.files.begin(),
                                     listing.files.begin() + std::min<std::size_t>(10, listing.files.size()));
      file_log().info("{}:Folder is not empty({}): {}", folder, listing.files.size(), py_list_repr(first));
      return false;
    }
    for (std::size_t i = 0; i < listing.dirs.size(); ++i)
      if (!listing.dir_is_link[i]) pending.push_back(dir / listing.dirs[i]);
  }
  return true;
}

// Differs from is_folder_empty: dot files are ignored, and a subfolder that is not a scan folder
// counts as content even when it has nothing in it. With directories {"/in"} and scan folders
// {"/in/a"}, the result is true while "/in/a" is empty and false once it holds a file "f" or a
// folder "t".
bool directories_are_empty(bool is_idle_event, const std::vector<std::string>& scan_directories,
                           const std::vector<std::string>& directories, bool silent) {
  // The levels swap with the kind of event: on an idle event finding content is the news and is
  // logged at INFO, otherwise finding nothing is.
  const auto continue_level = is_idle_event ? logging::Level::INFO : logging::Level::DEBUG;
  const auto empty_level = is_idle_event ? logging::Level::DEBUG : logging::Level::INFO;
  std::vector<std::string> scan_norm;
  // Normalised once here so that the lookup below can compare plain strings.
  for (const auto& s : scan_directories) scan_norm.push_back(normpath_posix(s));
  // Collects the scan folders met on the way, purely for the final message.
  std::vector<std::string> seen;
  for (const auto& directory : directories) {
    std::vector<fs::path> pending{fs::path(directory)};
    while (!pending.empty()) {
      fs::path dir = pending.back();
      pending.pop_back();
      DirListing listing = list_dir(dir);
      std::vector<std::string> files;
      for (const auto& f : listing.files)
        if (!f.starts_with('.')) files.push_back(f);
      if (!files.empty()) {
        if (!silent)
          file_log().log(continue_level, fmt::format("Continue, \"{}\"(files:{}): {}", dir.string(), files.size(),
                                                     files.front()));
        return false;
      }
      std::vector<std::string> other_dirs;
      for (std::size_t i = 0; i < listing.dirs.size(); ++i) {
        const auto& name = listing.dirs[i];
        // This folder neither counts as content nor is entered.
        if (name == ".kdn") continue;
        std::string sub = normpath_posix((dir / name).string());
        if (std::find(scan_norm.begin(), scan_norm.end(), sub) != scan_norm.end()) {
          // A scan folder inside is allowed, but its own content counts too.
          seen.push_back((dir / name).string());
          // A scan folder that is a link is accepted, but what lies behind it is not examined.
          if (!listing.dir_is_link[i]) pending.push_back(dir / name);
          continue;
        }
        other_dirs.push_back(name);
      }
      if (!other_dirs.empty()) {
        // Sorted so that the name shown in the message does not depend on directory order.
        std::sort(other_dirs.begin(), other_dirs.end());
        if (!silent)
          file_log().log(continue_level, fmt::format("Continue, \"{}\"(dirs:{}): {}", dir.string(), other_dirs.size(),
                                                     other_dirs.front()));
        return false;
      }
    }
  }
  if (!silent)
    file_log().log(empty_level, fmt::format("Empty directories {} {}", py_list_repr(directories),
                                            seen.empty() ? std::string("-") : py_list_repr(seen)));
  return true;
}

void log_folder_exists_info(const std::string& path) {
  // The error_code overloads report False when the path cannot be examined, so logging does not
  // throw. Both calls follow links, so a dangling link shows as not existing.
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  bool is_dir = fs::is_directory(path, ec);
  logging::get_logger("file").info("{}: exists - {}; isdir - {}", path, exists ? "True" : "False",
                                   is_dir ? "True" : "False");
}

// ---------------------------------------------------------------------------
// Transfer destination names
// ---------------------------------------------------------------------------

// With a destination name: that name made relative (drive and leading
// separators dropped, its folders kept) without extension, "_" and the index
// in three digits when more than one file goes there, then the destination's
// extension, else the extension of `file_name` (of `file_original_name` when
// `file_name` is empty). Without one, or with one that is only "." or "..":
// `file_original_name` when given, else `file_name`. The name may still climb
// ("../x"): the caller joins it under its folder with get_absolute_path, which
// refuses that.
std::string get_transfer_destination_file_name(const std::string& file_name,
                                               const std::optional<std::string>& destination_filename,
                                               const std::optional<std::string>& file_original_name, int file_index,
                                               int files_count) {
  std::string dest;
  if (destination_filename) {
    // Windows rules are applied on every platform because the name may come from either kind of
    // system: "C:\out.csv" and "/out.csv" both become "out.csv".
    dest = make_part_relative(*destination_filename, PathRules::NT);
    // Neither names a file, so both are handled as if no destination name had been given.
    if (dest == "." || dest == "..") dest.clear();
  }
  if (!dest.empty()) {
    std::string ext = get_file_extension(dest);
    std::string stem = dest.substr(0, dest.size() - ext.size());
    // With "out/rep.csv", index 2 and three files the result is "out/rep_002.csv". Three digits
    // are a minimum width, so index 1000 gives "_1000".
    if (files_count > 1) stem += fmt::format("_{:03d}", file_index);
    // The destination's own extension wins; "out/rep" for a file "in.txt" borrows one and becomes
    // "out/rep.txt".
    if (ext.empty()) ext = get_file_extension(file_name.empty() ? file_original_name.value_or("") : file_name);
    return stem + ext;
  }
  if (file_original_name) return *file_original_name;
  return file_name;
}

std::map<std::string, std::string> get_file_to_output_filename_map(const nlohmann::json& files,
                                                                   const std::optional<std::string>& destination_filename) {
  // Holds pointers into `files` so that sorting moves no JSON values; they are used only within
  // this call.
  std::vector<const nlohmann::json*> sorted;
  for (const auto& f : files) sorted.push_back(&f);
  // Missing and null fields read as empty text, and values that are not strings are written as
  // JSON, so a numeric id 17 becomes the key "17".
  auto text = [](const nlohmann::json& f, const char* key) {
    auto it = f.find(key);
    if (it == f.end() || it->is_null()) return std::string();
    return it->is_string() ? it->get<std::string>() : it->dump();
  };
  // The order decides the index each file gets, so with destination "r.csv" the originals "b" and
  // "a" become "r_002.csv" and "r_001.csv". Being stable, the sort keeps files with equal names in
  // input order; those without a name come first.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const nlohmann::json* a, const nlohmann::json* b) {
    return text(*a, "original_name") < text(*b, "original_name");
  });
  std::map<std::string, std::string> out;
  int count = static_cast<int>(sorted.size());
  for (int i = 0; i < count; ++i) {
    const auto& f = *sorted[i];
    // Not read through text(), which would turn a missing name into an empty string.
    // get_transfer_destination_file_name would then return that empty string instead of falling
    // back to the file's "name".
    auto on = f.find("original_name");
    std::optional<std::string> original;
    if (on != f.end() && on->is_string()) original = on->get<std::string>();
    // Indexes start at 1. If two files share an id, the later one in sorted order replaces the
    // earlier entry, though both were counted.
    out[text(f, "id")] = get_transfer_destination_file_name(text(f, "name"), destination_filename, original, i + 1, count);
  }
  return out;
}

}  // namespace tsg::utils
