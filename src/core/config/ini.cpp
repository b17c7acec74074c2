// The INI dialect of the configuration file: sections, keys, multi-line
// values, comments, the DEFAULT section, and basic "%(name)s" interpolation.
#include "core/config/config.h"

#include <fmt/format.h>

#include <set>
#include <sstream>

#include "core/config/config_internal.h"
#include "core/exceptions.h"

namespace tsg {

using namespace config_detail;

// ---------------------------------------------------------------------------
// INI dialect
// ---------------------------------------------------------------------------
namespace ini {

// Works in two passes: the first collects raw value lines per section and option, the second joins
// them and lays each section's own options over those of DEFAULT. Option names are lowercased and
// section names keep their case. The '%' sequences stay as written; interpolate resolves them on a
// section of this result.
std::map<std::string, std::map<std::string, std::string>> parse(const std::string& text, const std::string& source) {
  using Lines = std::vector<std::string>;
  std::map<std::string, std::map<std::string, Lines>> sections;
  std::vector<std::string> order;
  std::set<std::string> seen_sections;
  std::set<std::pair<std::string, std::string>> seen_options;
  std::map<std::string, Lines>* cursect = nullptr;
  std::string sectname;
  std::string optname;
  size_t indent_level = 0;
  std::vector<int> bad_lines;

  std::istringstream in(text);
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string value = strip(line);
    bool comment = !value.empty() && (value[0] == '#' || value[0] == ';');
    // Only a whole line can be a comment; a '#' or ';' after a value stays part of it.
    if (comment) value.clear();
    if (value.empty()) {
      // A blank line may belong to a multi-line value; a comment line does not.
      if (!comment && cursect && !optname.empty()) (*cursect)[optname].push_back("");
      continue;
    }
    size_t cur_indent = line.find_first_not_of(" \t\f\v");
    // Deeper indentation than the option's own line wins over all later tests, so an indented
    // "[x]" or "a = b" below an option is value text.
    if (cursect && !optname.empty() && cur_indent > indent_level) {
      (*cursect)[optname].push_back(value);  // continuation line
      continue;
    }
    indent_level = cur_indent;
    // The name runs to the last ']' and text after it is ignored: "[main] x" gives "main". "[]" is
    // no header, as its ']' is at index 1.
    if (value.front() == '[' && value.find(']', 1) != std::string::npos && value.rfind(']') > 1) {
      std::string name = value.substr(1, value.rfind(']') - 1);
      if (seen_sections.count(name))
        throw ConfigError(fmt::format("While reading from '{}' [line {:2}]: section '{}' already exists", source,
                                      lineno, name));
      seen_sections.insert(name);
      if (!sections.count(name)) order.push_back(name);
      // The pointer stays valid while sections are added, since std::map does not move its
      // elements.
      cursect = &sections[name];
      sectname = name;
      // Without this, an indented first option would be appended to the last option of the section
      // before.
      optname.clear();
      continue;
    }
    if (!cursect)
      throw ConfigError(fmt::format("File contains no section headers.\nfile: '{}', line: {}", source, lineno));
    // The first of either sign splits, so "a:b=c" is key "a" with value "b=c".
    auto delim = value.find_first_of("=:");
    if (delim == std::string::npos || strip(value.substr(0, delim)).empty()) {
      // Collected rather than thrown, so that one error lists the bad lines together.
      bad_lines.push_back(lineno);
      optname.clear();
      continue;
    }
    std::string key = lower(strip(value.substr(0, delim)));
    if (seen_options.count({sectname, key}))
      throw ConfigError(fmt::format("While reading from '{}' [line {:2}]: option '{}' in section '{}' already exists",
                                    source, lineno, key, sectname));
    seen_options.insert({sectname, key});
    (*cursect)[key] = Lines{strip(value.substr(delim + 1))};
    optname = key;
  }
  if (!bad_lines.empty()) {
    std::string msg = fmt::format("Source contains parsing errors: '{}'", source);
    for (int n : bad_lines) msg += fmt::format("\n\t[line {:2}]", n);
    throw ConfigError(msg);
  }

  std::map<std::string, std::map<std::string, std::string>> out;
  auto join = [](const Lines& lines) {
    std::string v;
    for (size_t i = 0; i < lines.size(); ++i) v += (i ? "\n" : "") + lines[i];
    // Trailing blank lines go here, while inner ones stay: lines "a", "", "b", "" become "a\n\nb".
    auto end = v.find_last_not_of(" \t\r\n\f\v");
    return end == std::string::npos ? std::string() : v.substr(0, end + 1);
  };
  std::map<std::string, std::string> defaults;
  if (sections.count(DEFAULT_SECTION))
    for (auto& [k, v] : sections[DEFAULT_SECTION]) defaults[k] = join(v);
  for (auto& [name, options] : sections) {
    if (name == DEFAULT_SECTION) continue;
    auto& target = out[name];
    // Copying the defaults first lets the section's own options overwrite them.
    target = defaults;
    for (auto& [k, v] : options) target[k] = join(v);
  }
  return out;
}

namespace {
void interpolate_some(const std::map<std::string, std::string>& section, const std::string& key,
                      const std::string& raw, std::string& out, int depth) {
  // Ends circular references: "a = %(a)s" calls itself until depth 11 and is refused.
  if (depth > 10)
    throw ConfigError(fmt::format("Recursion limit exceeded in value substitution: option '{}' in section '{}' "
                                  "contains an interpolation key which cannot be substituted in 10 steps.",
                                  key, MAIN_SECTION));
  std::string rest = raw;
  while (!rest.empty()) {
    auto p = rest.find('%');
    if (p == std::string::npos) {
      out += rest;
      return;
    }
    out += rest.substr(0, p);
    rest = rest.substr(p);
    // A '%' at the very end yields '\0' and so reaches the error branch.
    char c = rest.size() > 1 ? rest[1] : '\0';
    if (c == '%') {
      out += '%';
      rest = rest.substr(2);
    } else if (c == '(') {
      auto close = rest.find(')');
      // For "%(dir)s/x", close is 5 and rest[6] is 's'; var becomes "dir" and "/x" remains.
      if (close == std::string::npos || close == 2 || close + 1 >= rest.size() || rest[close + 1] != 's')
        throw ConfigError(
            fmt::format("bad interpolation variable reference in option '{}' of section '{}'", key, MAIN_SECTION));
      // Lowercased to match the keys as parse stores them.
      std::string var = lower(rest.substr(2, close - 2));
      rest = rest.substr(close + 2);
      auto it = section.find(var);
      if (it == section.end())
        throw ConfigError(fmt::format("Bad value substitution: option '{}' in section '{}' contains an "
                                      "interpolation key '{}' which is not a valid option name.",
                                      key, MAIN_SECTION, var));
      // The referenced value is raw too, so its own '%' sequences are resolved before it is
      // appended.
      if (it->second.find('%') != std::string::npos)
        interpolate_some(section, var, it->second, out, depth + 1);
      else
        out += it->second;
    } else {
      throw ConfigError(fmt::format("'%' must be followed by '%' or '(' in option '{}' of section '{}'", key,
                                    MAIN_SECTION));
    }
  }
}
}  // namespace

// Only `raw` is expanded; `key` merely names the option in errors. Substituted text is not scanned
// again, so "%%(x)s" ends as "%(x)s".
std::string interpolate(const std::map<std::string, std::string>& section, const std::string& key,
                        const std::string& raw) {
  std::string out;
  interpolate_some(section, key, raw, out, 1);
  return out;
}

}  // namespace ini

}  // namespace tsg
