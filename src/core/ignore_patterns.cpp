/*
 * Turns ignore entries into compiled PCRE2 expressions and tests file names and paths against
 * them. compile_ignore_patterns sorts the entries: those starting with "re:/" are joined into one
 * expression, and the others are globs that translate_glob rewrites one by one. All tests end in
 * is_ignored, where one hit is enough; the list functions filter with it, and
 * matches_ignore_patterns first cuts a path into its parts. Patterns are compiled once, and
 * matching leaves them unchanged.
 */
#include "core/ignore_patterns.h"

#include "core/logging/logging.h"

// Must precede pcre2.h: it maps the generic pcre2_ names to the 8-bit library, which fits
// std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

namespace tsg::agent {

namespace {


// Limits of one match: enough for any sane path pattern, small enough that a
// runaway expression gives up in well under a second.
constexpr uint32_t IGNORE_MATCH_LIMIT = 1000000;
constexpr uint32_t IGNORE_DEPTH_LIMIT = 10000;

// Works byte by byte; the unsigned char parameter matters because std::tolower is undefined for
// negative values, which UTF-8 bytes can be as plain char.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// re.escape of one character: the characters that are special in an
// expression get a backslash, as Python escapes them.
void append_escaped(std::string& out, char c) {
  static const std::string special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  if (special.find(c) != std::string::npos) out += '\\';
  out += c;
}

// A set's characters for PCRE2: backslash, "-" (outside ranges), "[" and the
// set operators are taken literally.
std::string escape_set_chunk(const std::string& chunk, bool escape_dash) {
  // "]" and "^" are left alone: a "]" can only stand first in a set, where PCRE2 reads it
  // literally, and translate_glob deals with a leading "^".
  std::string out;
  for (char c : chunk) {
    if (c == '\\' || c == '[' || c == '&' || c == '~' || c == '|' || (escape_dash && c == '-')) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct CompiledRegex::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  // Also runs when the constructor throws after a failed compile; both pointers may then be null.
  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

CompiledRegex::CompiledRegex(const std::string& pattern, bool anchored_whole, bool caseless)
    : pattern_(pattern), impl_(std::make_unique<Impl>()) {
  // The group lets "." match a newline and keeps a top-level "|" inside the anchoring. "\z" is the
  // very end of the text, whereas "$" would also accept a final newline.
  std::string text = anchored_whole ? "(?s:" + pattern + ")\\z" : pattern;
  // File names need not be valid UTF-8; with the second option a stray byte in the text does not
  // make the match fail with an error.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (anchored_whole) options |= PCRE2_ANCHORED;
  if (caseless) options |= PCRE2_CASELESS;
  int errcode = 0;
  PCRE2_SIZE erroffset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), options, &errcode, &erroffset,
                              nullptr);
  // The reported position counts bytes in `text`, so for an anchored pattern it includes the 4
  // bytes of "(?s:".
  if (!impl_->code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(errcode, buffer, sizeof(buffer));
    throw std::invalid_argument(
        fmt::format("{} at position {}", reinterpret_cast<const char*>(buffer), static_cast<size_t>(erroffset)));
  }
  impl_->context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(impl_->context, IGNORE_MATCH_LIMIT);
  pcre2_set_depth_limit(impl_->context, IGNORE_DEPTH_LIMIT);
}

// Defined here because the unique_ptr can only delete Impl where that type is complete.
CompiledRegex::~CompiledRegex() = default;

// Match data is created per call, so calls share no result buffer. A match stopped by a limit is
// logged and counts as no match, so the object is not ignored by this pattern.
bool CompiledRegex::matches(const std::string& text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                       impl_->context);
  pcre2_match_data_free(data);
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT)
    agent_log().warning("Ignore pattern match stopped by its limit: \"{}\" on \"{}\"", pattern_, text);
  return false;
}

// ---------------------------------------------------------------------------

std::string translate_glob(const std::string& pat) {
  std::string res;
  const size_t n = pat.size();
  size_t i = 0;
  bool last_star = false;
  while (i < n) {
    char c = pat[i++];
    if (c == '*') {
      // A run of stars gives one ".*" ("a**b" becomes "a.*b"), which spares needless backtracking.
      // It also crosses "/".
      if (!last_star) res += ".*";
      last_star = true;
      continue;
    }
    last_star = false;
    if (c == '?') {
      res += '.';
    } else if (c == '[') {
      // Finds the closing "]". One standing first, or right after "!", belongs to the set: "[]a]"
      // holds "]" and "a".
      size_t j = i;
      if (j < n && pat[j] == '!') ++j;
      if (j < n && pat[j] == ']') ++j;
      while (j < n && pat[j] != ']') ++j;
      // Unclosed set: "[" is literal and scanning resumes just after it, so "a[b*" becomes
      // "a\[b.*".
      if (j >= n) {
        res += "\\[";
        continue;
      }
      std::string stuff;
      std::string body = pat.substr(i, j - i);
      if (body.find('-') == std::string::npos) {
        stuff = escape_set_chunk(body, false);
      } else {
        // Ranges: split at each "-" that starts a range, drop empty ranges.
        std::vector<std::string> chunks;
        size_t start = i;
        // The search starts past the first member, so a leading "-" stays literal, as in "[-a]".
        size_t k = pat[i] == '!' ? i + 2 : i + 1;
        while (true) {
          size_t dash = pat.find('-', k);
          if (dash == std::string::npos || dash >= j) break;
          chunks.push_back(pat.substr(start, dash - start));
          start = dash + 1;
          // Skips the range's end and the character after it: in "[a-c-e]" the second "-" is
          // literal, giving the chunks "a" and "c-e".
          k = dash + 3;
        }
        std::string chunk = pat.substr(start, j - start);
        if (!chunk.empty()) {
          chunks.push_back(chunk);
        } else {
          // The set ended in "-", so that dash is literal: "[a-]" gives the single chunk "a-".
          chunks.back() += '-';
        }
        // A reversed range loses both ends and its chunks merge: "[b-ax]" leaves "x". Going
        // backwards keeps the lower indexes valid after each erase.
        for (size_t m = chunks.size() - 1; m > 0; --m) {
          if (!chunks[m - 1].empty() && !chunks[m].empty() && chunks[m - 1].back() > chunks[m].front()) {
            chunks[m - 1] = chunks[m - 1].substr(0, chunks[m - 1].size() - 1) + chunks[m].substr(1);
            chunks.erase(chunks.begin() + static_cast<long>(m));
          }
        }
        for (size_t m = 0; m < chunks.size(); ++m) {
          // Only these dashes stay unescaped, so only they form ranges.
          if (m) stuff += '-';
          stuff += escape_set_chunk(chunks[m], true);
        }
      }
      i = j + 1;
      // Nothing left, as from "[z-a]": "(?!)" can never match. Its negation "[!z-a]" leaves "!"
      // and matches any one character.
      if (stuff.empty()) {
        res += "(?!)";
      } else if (stuff == "!") {
        res += '.';
      } else {
        if (stuff[0] == '!') {
          stuff = "^" + stuff.substr(1);
        } else if (stuff[0] == '^') {
          // Globs negate with "!" only, so a leading "^" must be escaped to stay a member.
          stuff = "\\" + stuff;
        }
        res += "[" + stuff + "]";
      }
    } else {
      append_escaped(res, c);
    }
  }
  return res;
}

IgnorePatterns compile_ignore_patterns(const std::vector<std::string>& entries) {
  IgnorePatterns patterns;
  std::vector<std::string> expressions;
  for (const auto& entry : entries) {
    if (entry.rfind("re:/", 0) == 0) {
      // Drops "re:/" and the closing "/": "re:/\.tmp$/" gives "\.tmp$". The size test keeps size -
      // 5 from wrapping round for a bare "re:/".
      expressions.push_back(entry.size() > 4 ? entry.substr(4, entry.size() - 5) : std::string());
    } else {
      patterns.unix.push_back(entry);
    }
  }
  for (const auto& glob : patterns.unix) {
    try {
      // Globs must match the whole text and ignore case; is_ignored lowers the object the same
      // way.
      patterns.globs.push_back(std::make_shared<CompiledRegex>(translate_glob(lower_ascii(glob)), true, true));
    } catch (const std::invalid_argument& e) {
      // Translated globs always compile; keep the set usable if one does not.
      agent_log().error("Bad glob pattern \"{}\": {}", glob, e.what());
      // The null entry keeps `globs` parallel to `unix`; is_ignored skips it.
      patterns.globs.push_back(nullptr);
    }
  }
  if (!expressions.empty()) {
    std::string joined = fmt::format("{}", fmt::join(expressions, "|"));
    try {
      // Unanchored and case-sensitive: a hit anywhere in the object counts. If the joined text
      // does not compile, `re` stays unset and only the globs apply.
      patterns.re = std::make_shared<CompiledRegex>(joined, false, false);
    } catch (const std::invalid_argument& e) {
      agent_log().error("Bad regexp pattern! {}", e.what());
    }
  }
  return patterns;
}

void log_ignore_patterns(const std::string& title, const IgnorePatterns& patterns) {
  std::string text = title.empty() ? "Ignore patterns" : title;
  if (patterns.unix.empty() && !patterns.re) {
    agent_log().info("{} are not set", text);
    return;
  }
  if (!patterns.unix.empty()) text += fmt::format(" unix: {}", fmt::join(patterns.unix, ","));
  if (patterns.re) text += fmt::format(" regex: {}", patterns.re->pattern());
  agent_log().info("{}", text);
}

// Globs see the lowered object, the expression sees it as given.
bool is_ignored(const std::string& object, const IgnorePatterns& patterns) {
  if (!patterns.globs.empty()) {
    std::string lowered = lower_ascii(object);
    for (const auto& glob : patterns.globs)
      if (glob && glob->matches(lowered)) return true;
  }
  return patterns.re && patterns.re->matches(object);
}

std::vector<std::string> match_ignored(const std::vector<std::string>& objects, const IgnorePatterns& patterns) {
  std::vector<std::string> out;
  for (const auto& object : objects)
    if (is_ignored(object, patterns)) out.push_back(object);
  return out;
}

std::vector<std::string> exclude_ignored(const std::vector<std::string>& objects, const IgnorePatterns& patterns,
                                         const std::string& dirpath) {
  std::vector<std::string> out;
  for (const auto& object : objects) {
    std::string joined = dirpath.empty() ? object
                         : dirpath.back() == '/' ? dirpath + object
                                                 : dirpath + "/" + object;
    if (!is_ignored(object, patterns) && !is_ignored(joined, patterns)) out.push_back(object);
  }
  return out;
}

// The whole path comes first, then each non-empty component: "/a//b.txt" gives "/a//b.txt", "a"
// and "b.txt".
std::vector<std::string> path_objects(const std::string& path) {
  std::vector<std::string> objects{path};
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) objects.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return objects;
}

// Returns the parts of the path that matched; empty means not ignored. Because folder names are
// tested too, a file below an ignored folder is matched, and the mount point's own folders count
// as well. The full path wins when both paths are given.
std::vector<std::string> matches_ignore_patterns(const std::string& mount_point, const IgnorePatterns& patterns,
                                                 const std::optional<std::string>& full_file_path,
                                                 const std::optional<std::string>& relative_file_path) {
  std::string path;
  if (full_file_path) {
    path = *full_file_path;
  } else if (relative_file_path) {
    // Leading slashes go first so that the join has one separator: "/mnt" and "/a/b" give
    // "/mnt/a/b".
    std::string rel = *relative_file_path;
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    path = mount_point.empty() || mount_point.back() == '/' ? mount_point + rel : mount_point + "/" + rel;
  } else {
    return {};
  }
  if (patterns.unix.empty() && !patterns.re) return {};
  return match_ignored(path_objects(path), patterns);
}

}  // namespace tsg::agent
