// Running one outside program (REDline, EditReady, ffprobe, ExifTool, ...)
// to its end under a time-out, with its output captured.
//
// The program is started from an argument list, never through a shell, found
// on the search path when its name has no slash; its standard input reads as
// end of file at once (empty_input_fd), its standard output and error are on
// pipes, and it gets no other descriptor.
// With `new_session` it leads a new process session, and a time-out kills the
// whole session (its own children too) before the error is thrown. Every
// started program is reaped before run_program returns or throws.
// Thread-safe; no shared state.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tsg::utils {

// The program ran but failed (thrown by callers that treat a failure as an error).
class OutsideProgramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The program did not end within its time-out and was killed.
class ProgramTimeout : public OutsideProgramError {
 public:
  using OutsideProgramError::OutsideProgramError;
};

struct ProgramResult {
  int returncode = 0;  // exit code, or minus the signal number
  std::string stdout_text;
  std::string stderr_text;
};

// The standard input of every outside program: the read end of a pipe whose
// write end is already closed, so that its first read answers end of file and
// no byte ever reaches the program (a program that takes keys from its input,
// such as ffmpeg, never sees one). Unlike a file opened by name (/dev/null),
// nothing on the host can put bytes there. Close-on-exec; the caller closes
// it after the start. Throws ProcessStartError when no pipe can be made.
int empty_input_fd();

// The process group that the stages of the transcoders' pipelines
// (transcoding::construct_pipeline) join; 0, the default, lets each stage
// lead a group of its own. A child that leads its own process group for its
// job (CustomProcess::set_own_process_group) sets it at its start, so that
// the programs of its job end with the group when the child dies. Programs
// of run_program keep their own session either way (their time-out ends them).
void keep_outside_programs_in_group(pid_t group);
pid_t outside_programs_group();

// The path of an executable file named `name` in the directories of `path`
// (absent: the PATH of this process); a name with a slash is checked as it
// stands. Absent when there is none.
std::optional<std::string> find_executable(const std::string& name,
                                           const std::optional<std::string>& path = std::nullopt);

// Runs `argv` to its end. `env` absent means the outside-program environment
// (get_original_env). Throws ProgramTimeout ("Command '<program>' timed out
// after <timeout> seconds") past `timeout_seconds`, ProcessStartError
// (process_child.h) when the program cannot be started or found.
ProgramResult run_program(const std::vector<std::string>& argv, double timeout_seconds,
                          const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                          bool new_session = true);

}  // namespace tsg::utils
