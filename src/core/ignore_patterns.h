// Ignore patterns of the storage settings: which paths the gateway leaves alone.
//
// A pattern set is built from the texts of one setting: an entry that begins
// with "re:/" holds a regular expression between "re:/" and its last
// character (the closing "/"); every other entry is a glob with Python's
// fnmatch meaning ("*" any run of characters, separators included; "?" one
// character; "[...]" a set, "[!...]" its complement). Globs compare lower
// case with lower case; the regular expressions (all entries joined with "|"
// into one) are searched anywhere in the text as written, case-sensitive.
//
// Matching never throws. A regular expression that does not compile leaves
// `re` absent (logged "Bad regexp pattern!"); a match that runs into the
// PCRE2 match or depth limit counts as no match and is logged as a WARNING.
//
// Objects are immutable once built and may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tsg::agent {

// One compiled PCRE2 expression with its match limits (internal details hidden).
class CompiledRegex {
 public:
  // Compiles `pattern`; throws std::invalid_argument with PCRE2's message.
  CompiledRegex(const std::string& pattern, bool anchored_whole, bool caseless);
  ~CompiledRegex();
  CompiledRegex(const CompiledRegex&) = delete;
  CompiledRegex& operator=(const CompiledRegex&) = delete;
  // Whether the expression matches `text` (whole text when anchored, else
  // anywhere). A match stopped by a limit gives false.
  bool matches(const std::string& text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

struct IgnorePatterns {
  std::vector<std::string> unix;            // the globs as written
  std::shared_ptr<const CompiledRegex> re;  // the joined expression, absent when none or bad
  // The globs translated and compiled (lower case, whole-text match), in the order of `unix`.
  std::vector<std::shared_ptr<const CompiledRegex>> globs;
};

// Python's fnmatch.translate: the regular expression (PCRE2 syntax) that
// matches exactly the texts the glob matches, without anchors.
std::string translate_glob(const std::string& glob);

IgnorePatterns compile_ignore_patterns(const std::vector<std::string>& entries);

// INFO "<title> unix: a,b regex: <expr>" for the present parts, or
// "<title> are not set". An empty title reads "Ignore patterns".
void log_ignore_patterns(const std::string& title, const IgnorePatterns& patterns);

// The objects that are ignored: a lower-case glob match first, else a match
// of the expression anywhere in the object as written.
std::vector<std::string> match_ignored(const std::vector<std::string>& objects, const IgnorePatterns& patterns);
bool is_ignored(const std::string& object, const IgnorePatterns& patterns);

// The objects that are not ignored, testing each name and the name joined to `dirpath`.
std::vector<std::string> exclude_ignored(const std::vector<std::string>& objects, const IgnorePatterns& patterns,
                                         const std::string& dirpath);

// The objects tested for a path: the whole path, then each non-empty component.
std::vector<std::string> path_objects(const std::string& path);

// The matching objects of `full_file_path`, or else of the record's path
// (directory_path/filename) under the mount point; empty when none match or
// neither is given.
std::vector<std::string> matches_ignore_patterns(const std::string& mount_point, const IgnorePatterns& patterns,
                                                 const std::optional<std::string>& full_file_path = std::nullopt,
                                                 const std::optional<std::string>& relative_file_path = std::nullopt);

}  // namespace tsg::agent
