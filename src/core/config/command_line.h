// Command line of the foreground program (brennick), argparse-style:
// "--opt value" and "--opt=value", flags, unique prefixes of long options,
// "-h"/"--help", usage errors with exit code 2.
//
// The `--auth-token` value is a secret: the argc/argv entry overwrites it in the
// process's own argument memory right after parsing, so that other local users
// do not read it from the process list (/proc/<pid>/cmdline, ps).
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tsg {

// Thrown by the vector form when parsing ends the program: `--help` (code 0,
// text for standard output) or a usage error (code 2, text for standard error).
class CommandLineExit : public std::runtime_error {
 public:
  CommandLineExit(int code, std::string text) : std::runtime_error(text), code(code), text(std::move(text)) {}
  int code;
  std::string text;
};

struct ParsedCommandLine {
  // Every option's destination (underscore name) with its value: given values
  // as text / int / bool, the others null (flags false; `config` its default).
  nlohmann::json args = nlohmann::json::object();
  // Where a secret value sits: (index into the argument list, offset of the
  // value within that argument).
  std::vector<std::pair<int, size_t>> secret_positions;
};

// Parses `args` (without the program name). Throws CommandLineExit.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, bool edge_transcoder = false,
                                     const std::string& prog = "brennick");

// The argc/argv entry: parses, overwrites every secret value in argv with 'x',
// prints help or usage errors and exits (0 / 2). Returns the parsed values.
nlohmann::json parse_command_line_arguments(int argc, char** argv, bool edge_transcoder = false);

// Overwrites the secret values of `parsed` in argv (argv[0] is the program name,
// so positions are shifted by one).
void scrub_secret_arguments(char** argv, int argc, const ParsedCommandLine& parsed);

// The overrides for Config: options whose value is true, non-zero and
// non-empty, without `version`, `config`, `help`; `filename_is_external_id`
// becomes true when its text is not empty.
nlohmann::json command_line_overrides(const nlohmann::json& args);

// The help text (as `--help` prints it).
std::string command_line_help(bool edge_transcoder = false, const std::string& prog = "brennick");

}  // namespace tsg
