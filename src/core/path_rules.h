// Internal helpers of the path functions in files.h: separator rules, drive
// splitting (Windows rules on any host), lexical normalisation and component
// comparison, as Python's posixpath/ntpath do them. Pure functions.
#pragma once

#include "core/files.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tsg::utils::path_rules {

inline bool is_sep(char c, PathRules rules) { return c == '/' || (rules == PathRules::NT && c == '\\'); }

// ntpath.splitdrive: "C:" or "\\server\share" (either separator) and the rest.
inline std::pair<std::string, std::string> nt_splitdrive(const std::string& p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1]) && (p.size() < 3 || !sep(p[2]))) {
    std::size_t i = 2;
    while (i < p.size() && !sep(p[i])) ++i;  // server
    if (i >= p.size() || i == 2) return {p, ""};
    std::size_t j = i + 1;
    while (j < p.size() && !sep(p[j])) ++j;  // share
    if (j == i + 1) return {p, ""};
    return {p.substr(0, j), p.substr(j)};
  }
  if (p.size() >= 2 && p[1] == ':') return {p.substr(0, 2), p.substr(2)};
  return {"", p};
}

// The non-empty components of `p` split at the rule's separators.
inline std::vector<std::string> split_components(std::string_view p, PathRules rules = PathRules::POSIX) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (is_sep(c, rules)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

inline std::string join_components(const std::vector<std::string>& comps, char sep) {
  std::string out;
  for (std::size_t i = 0; i < comps.size(); ++i) {
    if (i) out += sep;
    out += comps[i];
  }
  return out;
}

// posixpath.normpath.
inline std::string normpath_posix(std::string_view p) {
  if (p.empty()) return ".";
  std::size_t lead = 0;
  while (lead < p.size() && p[lead] == '/') ++lead;
  std::string prefix = lead == 0 ? "" : (lead == 2 ? "//" : "/");
  std::vector<std::string> stack;
  for (auto& comp : split_components(p)) {
    if (comp == ".") continue;
    if (comp == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
        continue;
      }
      if (!prefix.empty()) continue;  // ".." above "/" stays at "/"
    }
    stack.push_back(std::move(comp));
  }
  std::string out = prefix + join_components(stack, '/');
  return out.empty() ? "." : out;
}

// posixpath.abspath (against the working folder).
std::string abspath(const std::string& p);

// Whether normalised `path` is `dir` or lies below it (whole components).
inline bool is_under(const std::string& path, const std::string& dir) {
  auto a = split_components(path), b = split_components(dir);
  if (path.starts_with('/') != dir.starts_with('/')) return false;
  if (b.size() > a.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Python's repr of a list of texts: ['a', 'b'].
std::string py_list_repr(const std::vector<std::string>& items);

}  // namespace tsg::utils::path_rules
