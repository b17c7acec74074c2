/*
 * Turns program arguments into a JSON object of option values, driven by one option table that
 * also feeds the usage line and the help text. Parsing works on a plain list of strings and ends
 * early by throwing, while the argc/argv entry catches that, prints the text and exits. Positions
 * of secret values are noted during parsing because argv can be overwritten only by index and
 * offset. The parsed object holds defaults as well, so a separate step reduces it to the values
 * that should override the configuration file.
 */
#include "core/config/command_line.h"

#include "core/constants.h"
#include "core/numbers.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace tsg {

namespace {

// FLAG takes no value and is stored as true, TEXT keeps its value as given, and INT must pass
// utils::parse_integer or parsing ends with a usage error.
enum class Kind { FLAG, TEXT, INT };

// One row of the option table. The name must start with two dashes, since `dest` cuts off exactly
// two characters and prefix matching looks for them.
struct Option {
  std::string name;  // "--app-id"
  Kind kind;
  std::string help;  // empty: no help text; "SUPPRESS": hidden
  bool secret = false;
  // The key in the parsed JSON: "--app-id" gives "app_id", the underscore spelling under which
  // Config looks up overrides.
  std::string dest() const {
    std::string d = name.substr(2);
    for (auto& c : d)
      if (c == '-') c = '_';
    return d;
  }
  std::string metavar() const {
    std::string m = dest();
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m;
  }
};

const char* HIDDEN = "SUPPRESS";

// Builds the table for one program variant. Table order is the order shown in usage and help. An
// option dropped for the edge variant is unknown to the parser there, so passing it is a usage
// error.
std::vector<Option> options_for(bool edge) {
  const auto& range = constants::TRANSCODING_RESOLUTION_RANGE;
  std::string resolution_help = fmt::format("Proxy resolution. From {}x{} to {}x{}", range.min.width,
                                            range.min.height, range.max.width, range.max.height);
  std::string bitrate_help = fmt::format("Proxy bitrate. From {} to {}", constants::TRANSCODING_BITRATE_RANGE.min,
                                         constants::TRANSCODING_BITRATE_RANGE.max);
  std::vector<Option> all = {
      {"--version", Kind::FLAG, "Display the program version and exit."},
      {"--config", Kind::TEXT, "Config file path"},
      {"--shell", Kind::FLAG, HIDDEN},
      {"--debug", Kind::FLAG, "Run application in debug mode"},
      {"--app-id", Kind::TEXT, "Application ID (uuid)"},
      {"--storage-id", Kind::TEXT, "Storage ID (uuid)"},
      {"--tarnel-url", Kind::TEXT, "URL to Tarnel"},
      {"--auth-token", Kind::TEXT, "Authentication token", true},
      {"--sleep-time", Kind::INT, "Sleep in seconds time between scans"},
      {"--max-transcoding-jobs", Kind::INT, "Maximum allowed concurrent transcoding jobs"},
      {"--growing-files-threshold-override", Kind::INT, "Override the threshold from storage settings"},
      {"--log-filename", Kind::TEXT, "Write logs to filename"},
      {"--data-location", Kind::TEXT, "Location to store app data"},
      {"--disable-progress-recorder", Kind::FLAG, "Disable progress recorder"},
      {"--forbidden-dirs", Kind::TEXT, "Exclude specified paths from scan_directories"},
      {"--mediainfo-dll-directory", Kind::TEXT, "Directory path for MediaInfo.dll"},
      {"--disable-gcs-parallel-upload", Kind::FLAG, "Disable google cloud storage parallel uploads"},
      {"--root-collection-id", Kind::TEXT, "Tarnel collection id to mount storage to"},
      {"--access-group-id", Kind::TEXT, "Group id for adding access control records"},
      {"--proxy-resolution", Kind::TEXT, resolution_help},
      {"--proxy-bitrate", Kind::INT, bitrate_help},
      {"--filename-is-external-id", Kind::TEXT, ""},
      {"--checksum-max-workers", Kind::INT, ""},
      {"--transcode-worker", Kind::FLAG, "Run as transcode worker"},
      {"--transcoder-id", Kind::TEXT, "If transcode-worker is true, use transcoder-id for querying transcode jobs."},
      {"--file-upload-parallel-uploads-num", Kind::INT, "Maximum number of parallel file uploads."},
      {"--file-upload-parallel-upload-threads-num", Kind::INT, "Maximum number of parallel threads of file upload."},
  };
  if (!edge) return all;
  static const std::vector<std::string> not_on_edge = {
      "--storage-id",         "--growing-files-threshold-override", "--disable-progress-recorder",
      "--forbidden-dirs",     "--root-collection-id",               "--access-group-id",
      "--filename-is-external-id", "--checksum-max-workers"};
  std::vector<Option> out;
  for (auto& o : all)
    if (std::find(not_on_edge.begin(), not_on_edge.end(), o.name) == not_on_edge.end()) out.push_back(o);
  out.push_back({"--clear-transcoder-data", Kind::FLAG,
                 "Delete transcoder settings from local database. Will create a new transcoder in tarnel"});
  return out;
}

// Lists the visible options in brackets and wraps them at 78 columns, with continuation lines
// aligned under the first option.
std::string usage_line(const std::vector<Option>& options, const std::string& prog) {
  std::string line = "usage: " + prog;
  std::string indent(line.size() + 1, ' ');
  std::vector<std::string> parts = {"[-h]"};
  for (const auto& o : options) {
    if (o.help == HIDDEN) continue;
    parts.push_back(o.kind == Kind::FLAG ? "[" + o.name + "]" : "[" + o.name + " " + o.metavar() + "]");
  }
  std::string out = line;
  size_t width = line.size();
  for (const auto& p : parts) {
    // The second condition keeps a part on a line that has none yet, so a part too long for any
    // line does not cause an empty one.
    if (width + 1 + p.size() > 78 && width > line.size()) {
      // One space is cut from the indent because each part brings its own leading space. With
      // "usage: brennick" (15 characters), a wrapped part starts after 16 spaces.
      out += "\n" + indent.substr(1);
      width = indent.size() - 1;
    }
    out += " " + p;
    width += 1 + p.size();
  }
  return out + "\n";
}

[[noreturn]] void usage_error(const std::vector<Option>& options, const std::string& prog, const std::string& msg) {
  throw CommandLineExit(2, usage_line(options, prog) + prog + ": error: " + msg + "\n");
}

// Lets "-5" and "-1.5" pass as values instead of options. Dots are not counted, so "-1.2.3" passes
// too, while "-" and "-." do not because they have no digit.
bool looks_like_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  bool digit = false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i])))
      digit = true;
    else if (s[i] != '.')
      return false;
  }
  return digit;
}

}  // namespace

std::string command_line_help(bool edge, const std::string& prog) {
  auto options = options_for(edge);
  std::string out = usage_line(options, prog) + "\noptions:\n";
  auto entry = [&](const std::string& invocation, const std::string& help) {
    std::string line = "  " + invocation;
    if (help.empty()) {
      out += line + "\n";
    } else if (line.size() <= 22) {
      // Help text starts at column 24. "  --version" has 11 characters and gets 13 spaces;
      // anything longer than 22 would leave no two-space gap, so its help goes on the next line.
      out += line + std::string(24 - line.size(), ' ') + help + "\n";
    } else {
      out += line + "\n" + std::string(24, ' ') + help + "\n";
    }
  };
  entry("-h, --help", "show this help message and exit");
  for (const auto& o : options) {
    if (o.help == HIDDEN) continue;
    entry(o.kind == Kind::FLAG ? o.name : o.name + " " + o.metavar(), o.help);
  }
  return out;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, bool edge, const std::string& prog) {
  auto options = options_for(edge);
  ParsedCommandLine parsed;
  // Every destination gets an entry up front, so readers find each key even when the option was
  // not given.
  for (const auto& o : options) parsed.args[o.dest()] = o.kind == Kind::FLAG ? nlohmann::json(false) : nlohmann::json();
  parsed.args["config"] = edge ? constants::EDGE_TRANSCODER_LINUX_CONFIG_DEFAULT_LOCATION
                               : constants::APP_LINUX_CONFIG_DEFAULT_LOCATION;

  std::vector<std::string> unrecognized;
  bool only_positionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // No positional arguments are accepted. They are collected rather than refused at once, so a
    // later "--help" still wins over the error.
    if (only_positionals || arg.size() < 2 || arg[0] != '-' || looks_like_negative_number(arg)) {
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positionals = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") throw CommandLineExit(0, command_line_help(edge, prog));
    std::string name = arg;
    std::optional<std::string> explicit_value;
    size_t value_offset = 0;
    auto eq = arg.find('=');
    // Only long options can carry "=value". The first "=" splits, so the value itself may contain
    // more of them.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      explicit_value = arg.substr(eq + 1);
      value_offset = eq + 1;
    }
    // Exact name, else a unique prefix of one.
    const Option* option = nullptr;
    std::vector<const Option*> candidates;
    for (const auto& o : options) {
      if (o.name == name) {
        option = &o;
        break;
      }
      // The pointers stay valid because `options` is not changed after this point. Hidden options
      // take part in prefix matching too, so "--s" is ambiguous between "--shell", "--sleep-time"
      // and, outside the edge variant, "--storage-id".
      if (name.rfind("--", 0) == 0 && name.size() > 2 && o.name.rfind(name, 0) == 0) candidates.push_back(&o);
    }
    // "--help" is not in the table, so its abbreviations such as "--he" are matched here, and only
    // when no table option shares the prefix.
    if (!option && name.size() > 2 && std::string("--help").rfind(name, 0) == 0 && candidates.empty())
      throw CommandLineExit(0, command_line_help(edge, prog));
    if (!option && candidates.size() > 1) {
      std::string names;
      for (size_t k = 0; k < candidates.size(); ++k) names += (k ? ", " : "") + candidates[k]->name;
      usage_error(options, prog, fmt::format("ambiguous option: {} could match {}", name, names));
    }
    if (!option && candidates.size() == 1) option = candidates[0];
    // The value after an unknown option is not skipped. It comes up in the next round as an
    // unrecognized argument of its own.
    if (!option) {
      unrecognized.push_back(arg);
      continue;
    }
    if (option->kind == Kind::FLAG) {
      if (explicit_value)
        usage_error(options, prog, fmt::format("argument {}: ignored explicit argument '{}'", option->name,
                                               *explicit_value));
      parsed.args[option->dest()] = true;
      continue;
    }
    std::string value;
    int value_index = static_cast<int>(i);
    if (explicit_value) {
      value = *explicit_value;
    } else {
      // A following argument that looks like an option is not taken as the value; such a value has
      // to be given as "--opt=-value". A lone "-" or a negative number is accepted.
      if (i + 1 >= args.size() ||
          (args[i + 1].size() > 1 && args[i + 1][0] == '-' && !looks_like_negative_number(args[i + 1])))
        usage_error(options, prog, fmt::format("argument {}: expected one argument", option->name));
      value = args[++i];
      value_index = static_cast<int>(i);
      value_offset = 0;
    }
    // The index counts from the first argument after the program name. For "--auth-token=abc" as
    // first argument this records (0, 13).
    if (option->secret) parsed.secret_positions.emplace_back(value_index, value_offset);
    if (option->kind == Kind::INT) {
      auto v = utils::parse_integer(value);
      // A secret is masked here because the message is printed to standard error.
      if (!v)
        usage_error(options, prog,
                    fmt::format("argument {}: invalid int value: '{}'", option->name, option->secret ? "***" : value));
      parsed.args[option->dest()] = *v;
    } else {
      parsed.args[option->dest()] = value;
    }
  }
  if (!unrecognized.empty()) {
    std::string joined;
    for (size_t k = 0; k < unrecognized.size(); ++k) joined += (k ? " " : "") + unrecognized[k];
    usage_error(options, prog, "unrecognized arguments: " + joined);
  }
  return parsed;
}

// Writes into the argument memory in place and keeps its length, so neighbouring arguments are
// untouched. Positions outside argv are skipped.
void scrub_secret_arguments(char** argv, int argc, const ParsedCommandLine& parsed) {
  for (const auto& [index, offset] : parsed.secret_positions) {
    int argv_index = index + 1;
    if (argv_index <= 0 || argv_index >= argc || !argv[argv_index]) continue;
    char* value = argv[argv_index];
    size_t len = std::strlen(value);
    // An offset at or past the end means an empty value, as in "--auth-token=", with nothing to
    // overwrite.
    if (offset < len) std::memset(value + offset, 'x', len - offset);
  }
}

nlohmann::json parse_command_line_arguments(int argc, char** argv, bool edge) {
  std::vector<std::string> args;
  // A null entry becomes an empty text instead of being skipped, so that positions in `args` still
  // match argv shifted by one.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  std::string prog = "brennick";
  if (argc > 0 && argv[0]) {
    prog = argv[0];
    auto slash = prog.rfind('/');
    if (slash != std::string::npos) prog = prog.substr(slash + 1);
  }
  // Find the secrets first, even when parsing fails further on, so that the
  // token never stays readable in the process list.
  ParsedCommandLine parsed;
  try {
    parsed = parse_command_line(args, edge, prog);
  } catch (const CommandLineExit& e) {
    // The throw left `parsed` unassigned, so positions noted by the parser are lost and the
    // arguments are searched again here.
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a.rfind("--auth", 0) == 0) {
        auto eq = a.find('=');
        if (eq != std::string::npos)
          parsed.secret_positions.emplace_back(static_cast<int>(i), eq + 1);
        else if (i + 1 < args.size())
          parsed.secret_positions.emplace_back(static_cast<int>(i + 1), 0);
      }
    }
    scrub_secret_arguments(argv, argc, parsed);
    std::fputs(e.text.c_str(), e.code == 0 ? stdout : stderr);
    std::fflush(nullptr);
    std::exit(e.code);
  }
  scrub_secret_arguments(argv, argc, parsed);
  return parsed.args;
}

// Leaving out false, 0 and empty text lets the configuration file decide those keys, since Config
// prefers any non-null override. "--sleep-time 0" therefore has no effect on the result.
nlohmann::json command_line_overrides(const nlohmann::json& args) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& key = it.key();
    const auto& v = it.value();
    if (key == "version" || key == "config" || key == "help") continue;
    if (key == "filename_is_external_id") {
      if (v.is_string() && !v.get<std::string>().empty()) out[key] = true;
      continue;
    }
    bool truthy = (v.is_boolean() && v.get<bool>()) || (v.is_number_integer() && v.get<long long>() != 0) ||
                  (v.is_string() && !v.get<std::string>().empty());
    if (truthy) out[key] = v;
  }
  return out;
}

}  // namespace tsg
