// Outside-program pipelines, temporary-directory and file deletion, program
// probes and the ffmpeg version.
#include "transcoding/helpers.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "core/files.h"
#include "platform/child_output.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"
#include "platform/program_probes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include "core/text.h"

namespace fs = std::filesystem;

namespace tsg::transcoding {

namespace {


// Runs outside programs as pipelines and deletes temporary files and folders. construct_pipeline
// splits a command at its "|" items and starts each stage with spawn_in_group; the resulting
// Pipeline owns the process ids and the read end of the last output. execute_command follows that
// output and keeps its tail, while get_ffmpeg_version reads it whole. A Pipeline kills and reaps
// its stages when it is destroyed, so an exception between start and wait leaves none of them
// unreaped. The deletion helpers write their outcome to the log instead of returning it.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The caller's variable is reset, so a second call or a later destructor does not close a number
  // the system has since given to another file.
  fd = -1;
}

using utils::invalid_utf8_at;

// Returns valid text unchanged; a line with a bad byte is replaced as a whole by a message. For
// the bytes 61 62 ff the result names byte 0xff in position 2, and the "ab" before it is dropped.
// What goes on to the log and to last_chars is therefore valid UTF-8.
std::string decoded_line(std::string line) {
  if (auto at = invalid_utf8_at(line); at != std::string::npos)
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8\n",
                       static_cast<unsigned char>(line[at]), at);
  return line;
}

// The last `n` characters (UTF-8 code points) of `text`.
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t count = 0;
  std::size_t i = text.size();
  // Walks back from the end and counts a character once its first byte is reached. Continuation
  // bytes have the form 10xxxxxx, so shifting them right by 6 gives 2. For "aé" (three bytes) and
  // n = 1 the walk steps over the last byte to the first byte of "é" and returns "é". A text
  // shorter than n characters comes back whole.
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) >> 6) == 0x2) --i;
    ++count;
  }
  return text.substr(i);
}

// An exit code stays as it is (0 to 255) and a death by signal becomes the negated signal number:
// exit 3 gives 3, SIGKILL gives -9.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

}  // namespace

// Cuts at items that are exactly "|"; a bar inside a longer argument stays part of it. {"a", "x",
// "|", "b"} gives {"a", "x"} and {"b"}.
std::vector<Command> construct_pipeline_commands(const Command& cmd) {
  std::vector<Command> out(1);
  for (const auto& item : cmd) {
    if (item == "|") {
      out.emplace_back();
    } else {
      out.back().push_back(item);
    }
  }
  // Drops the empty last stage that an empty command or a trailing "|" leaves, so an empty command
  // yields an empty list, which construct_pipeline refuses.
  if (out.back().empty()) out.pop_back();
  return out;
}

Pipeline::Pipeline(Pipeline&& other) noexcept
    : pids_(std::move(other.pids_)), codes_(std::move(other.codes_)), output_fd_(other.output_fd_) {
  // The source must end up owning nothing: its destructor also kills, waits and closes, and would
  // otherwise hit the stages and the descriptor that now belong here.
  other.pids_.clear();
  other.codes_.clear();
  other.output_fd_ = -1;
}

Pipeline& Pipeline::operator=(Pipeline&& other) noexcept {
  if (this != &other) {
    // The stages held so far are ended and reaped before their ids are overwritten, since nothing
    // could wait for them afterwards.
    kill();
    wait();
    close_fd(output_fd_);
    pids_ = std::move(other.pids_);
    codes_ = std::move(other.codes_);
    output_fd_ = other.output_fd_;
    other.pids_.clear();
    other.codes_.clear();
    other.output_fd_ = -1;
  }
  return *this;
}

Pipeline::~Pipeline() {
  // Kill comes before wait, because waiting for a stage that is still running could block without
  // end. Stages already reaped are passed over by both calls.
  kill();
  wait();
  close_fd(output_fd_);
}

// Signals only stages that have not been reaped: once waitpid has collected a process, the system
// may give its id to another one. codes_ is sized in wait, so an index beyond its end also means
// not reaped. The codes stay unset here, and wait must follow to collect the stages.
void Pipeline::kill() {
  // A stage leads its own group, or sits in the group of this process's job
  // (keep_outside_programs_in_group): the group goes when there is one, the
  // stage itself in any case.
  for (std::size_t i = 0; i < pids_.size(); ++i)
    if (pids_[i] > 0 && (i >= codes_.size() || codes_[i] == INT32_MIN)) {
      ::kill(-pids_[i], SIGKILL);
      ::kill(pids_[i], SIGKILL);
    }
}

// Reaps each stage in order and returns the code of the last one; the codes of earlier stages are
// stored but do not affect the result. It can be called again, as stages with a stored code are
// skipped. A pipeline without stages gives -1.
int Pipeline::wait() {
  // INT32_MIN marks a stage not yet reaped. It cannot clash with a result of decode_status, and
  // resize leaves codes from an earlier call in place.
  codes_.resize(pids_.size(), INT32_MIN);
  for (std::size_t i = 0; i < pids_.size(); ++i) {
    if (codes_[i] != INT32_MIN || pids_[i] <= 0) continue;
    int status = 0;
    pid_t r;
    // A signal handled in this process can interrupt waitpid; without the retry the stage would be
    // recorded as failed while it still runs.
    do {
      r = ::waitpid(pids_[i], &status, 0);
    } while (r < 0 && errno == EINTR);
    codes_[i] = r == pids_[i] ? decode_status(status) : -1;
  }
  return codes_.empty() ? -1 : codes_.back();
}

// Returns the process id, or the negated error number when the start fails, so callers test for a
// value below zero. A group of 0 makes the child the leader of a new group, and another value puts
// it into that group.
int spawn_in_group(const std::string& program, const Command& argv, char* const envp[], int stdin_fd, int stdout_fd,
                   int stderr_fd, int group) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, 2);
  // File actions run in the order they were added. The descriptors are closed only after the three
  // copies are made, or their sources would already be gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, group);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A signal ignored in this process would stay ignored in the program after exec. With SIGPIPE at
  // its default, a stage that writes to a reader that has ended is stopped instead of running on.
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask is inherited too; an empty one keeps signals blocked in the calling thread
  // from being blocked in the program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn wants pointers to mutable characters, so they point into a local copy that lives
  // until the call returns. The list has to end with a null pointer.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, arg_ptrs.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number directly and does not report it through errno.
  return rc == 0 ? pid : -rc;
}

// Starts the stages from left to right, each reading what the one before it writes. With
// pipe_stdout the caller reads the last output through output_fd; without it that output goes to
// /dev/null. Throws ProcessStartError when a program is not found or cannot be started, after
// ending the stages already running.
Pipeline construct_pipeline(const Command& cmd, bool pipe_stdout, const std::optional<Environment>& env) {
  auto commands = construct_pipeline_commands(cmd);
  if (commands.empty()) throw utils::ProcessStartError("no program given");
  // A given environment replaces the original one completely; the two are not merged.
  Environment environment = env ? *env : get_original_env();
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : environment) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_texts is complete, because growing the vector moves its
  // strings and would leave earlier pointers dangling.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::optional<std::string> search_path;
  // Programs are looked up in the PATH the child will get, which may differ from that of this
  // process.
  if (auto it = environment.find("PATH"); it != environment.end()) search_path = it->second;

  const pid_t group = utils::outside_programs_group();
  Pipeline pipeline;
  // The first stage reads an input that ends at once.
  int input = utils::empty_input_fd();
  // Always throws, so the code after a call to it does not run. The stages started so far are
  // killed and reaped first.
  auto fail = [&](const std::string& text) {
    close_fd(input);
    pipeline.kill();
    pipeline.wait();
    throw utils::ProcessStartError(text);
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const Command& argv_texts = commands[i];
    const bool last = i + 1 == commands.size();
    auto program = utils::find_executable(argv_texts[0], search_path);
    if (!program) fail(fmt::format("[Errno 2] No such file or directory: '{}'", argv_texts[0]));
    int fds[2] = {-1, -1};
    if (!last || pipe_stdout) {
      // With O_CLOEXEC a program started elsewhere in this process at the same moment does not
      // inherit the pipe ends, which would hold back the end of input for the reader.
      if (::pipe2(fds, O_CLOEXEC) != 0) fail(fmt::format("Cannot create a pipe: {}", std::strerror(errno)));
    } else {
      fds[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fds[1] < 0) fail(fmt::format("Cannot open /dev/null: {}", std::strerror(errno)));
    }
    // Standard error shares the descriptor of standard output. Messages of the last stage
    // therefore appear in the captured output, and those of an earlier stage flow into the next
    // stage's input.
    const int pid = spawn_in_group(*program, argv_texts, envp.data(), input, fds[1], fds[1], group);
    // The parent keeps no copy of an intermediate output.
    close_fd(fds[1]);
    close_fd(input);
    if (pid < 0) {
      close_fd(fds[0]);
      fail(fmt::format("Cannot start '{}': {}", argv_texts[0], std::strerror(-pid)));
    }
    pipeline.pids_.push_back(pid);
    // The read end becomes the next stage's input. After the last stage it is the pipeline's
    // output, or -1 when that output went to /dev/null.
    input = fds[0];
  }
  if (pipe_stdout) {
    pipeline.output_fd_ = input;
  } else {
    close_fd(input);
  }
  return pipeline;
}

// Runs the command to its end and returns its merged output, as stdout_text when the last stage
// exits with 0 and as stderr_text otherwise. The timeout limits how long the output may stay
// silent, not the whole run. When it strikes, the pipeline is killed and what was read so far is
// still returned.
CommandResult execute_command(const Command& cmd, const std::optional<Environment>& env, double timeout) {
  Pipeline pipeline = construct_pipeline(cmd, true, env);
  std::string kept;  // a rolling tail, trimmed to whole characters at the end
  std::string line;
  auto keep = [&](const std::string& text) {
    kept += text;
    // Trimming waits until the text is well over its limit, so not every line pays for a copy. A
    // UTF-8 character takes at most 4 bytes, so limit * 8 bytes hold at least twice the wanted
    // characters and the trim loses nothing of the final tail.
    if (kept.size() > COMMAND_OUTPUT_KEPT * 8) kept = last_chars(kept, COMMAND_OUTPUT_KEPT);
  };
  auto take_line = [&]() {
    std::string text = decoded_line(std::move(line));
    // A moved-from string has unspecified content, so it is cleared before the next bytes are
    // added.
    line.clear();
    std::string shown = text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    utils_transcode_log().debug("Status: {}", shown);
    keep(text);
  };
  utils::ChildOutputFollow follow;
  follow.idle_limit_seconds = timeout;
  follow.longest_wait_ms = 60000;
  const utils::ChildOutputEnd end =
      utils::follow_child_output(pipeline.output_fd(), follow, [&](const char* data, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
          line.push_back(data[i]);
          if (data[i] == '\n') take_line();
        }
        if (line.size() > 64 * 1024) take_line();  // a very long line is kept in pieces
        return true;
      });
  const bool killed = end == utils::ChildOutputEnd::idle;
  if (killed) {
    utils_transcode_log().warning("{} was killed", pipeline.last_pid());
    pipeline.kill();
  }
  // The last output may lack a newline; without this step an error message ending that way would
  // be lost.
  if (!line.empty()) take_line();
  if (killed) {
    // Whatever the killed pipeline still had buffered.
    char buffer[utils::CHILD_OUTPUT_CHUNK];
    ssize_t n = ::read(pipeline.output_fd(), buffer, sizeof buffer);
    (void)n;
  }
  CommandResult result;
  result.returncode = pipeline.wait();
  std::string output = last_chars(kept, COMMAND_OUTPUT_KEPT);
  if (result.returncode == 0) {
    result.stdout_text = std::move(output);
  } else {
    result.stderr_text = std::move(output);
  }
  return result;
}

std::string system_temp_dir() { return utils::get_system_tmp_dir(); }

namespace {

// Lexically normalised absolute path (no link is followed).
fs::path normal(const std::string& path) {
  fs::path p = fs::path(path);
  if (p.is_relative()) p = fs::current_path() / p;
  // "/tmp/a/../b/" becomes "/tmp/b/" and then "/tmp/b". The trailing slash has to go because a
  // path yields an empty last component for it, which within would compare as a name of its own.
  p = p.lexically_normal();
  std::string text = p.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// `inner` is `outer` or lies below it, by whole components.
bool within(const fs::path& inner, const fs::path& outer, bool allow_equal) {
  auto i = inner.begin();
  // Comparing components keeps "/tmp/jobs2" out of "/tmp/jobs", which a plain text prefix would
  // let in. When the loop ends with nothing left of inner, the two paths are equal and allow_equal
  // decides.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return allow_equal || i != inner.end();
}

// Anything that is not a directory counts as a file, and a tree of empty folders does not. A walk
// that ends in an error reports no file; the result is used only for the wording of a log line.
bool tree_has_file(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) return true;
  }
  return false;
}

}  // namespace

// Removes a folder with its content, provided it lies below the system temporary directory or is,
// or lies below, the job's own root. An absent or empty path is ignored. Refusals and failures
// inside the try block are logged and not raised, so a caller cannot tell from the return whether
// the folder is gone.
void delete_dir(const std::optional<std::string>& dir_path, const std::optional<std::string>& job_temp_root) {
  if (!dir_path || dir_path->empty()) return;
  const std::string temp = system_temp_dir();
  utils_transcode_log().debug("TEMP_FOLDER={}", temp);
  if (job_temp_root) utils_transcode_log().debug("Job's temp folder: {}", *job_temp_root);
  try {
    fs::path target = normal(*dir_path);
    // The system temporary directory itself is never removed, only what lies
    // below it; a job's own root may go with its content.
    bool allowed = within(target, normal(temp), false) ||
                   (job_temp_root && !job_temp_root->empty() && within(target, normal(*job_temp_root), true));
    // The root is refused by name as well, since a job root of "/" would otherwise pass the test
    // that allows equality.
    if (!allowed || target == fs::path("/")) {
      utils_transcode_log().info("{}:Wrong directory location. TEMP_FOLDER={}. Skip folder deletion", *dir_path, temp);
      return;
    }
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link is recognised as one and a dangling link
    // still counts as existing.
    auto status = fs::symlink_status(target, ec);
    bool exists = !ec && fs::exists(status);
    if (exists && fs::is_symlink(status)) {
      // A link in place of the directory: remove the link, not its target.
      fs::remove(target, ec);
      utils_transcode_log().info("Temp directory deletion {}: \"{}\"", ec ? "failed" : "succeeded", *dir_path);
      return;
    }
    utils_transcode_log().info("{}:Temp directory is {}", *dir_path, exists && tree_has_file(target) ? "not empty" : "empty");
    if (!exists) {
      utils_transcode_log().info("Temp directory not found: \"{}\"", *dir_path);
      return;
    }
    utils_transcode_log().info("Delete temp directory \"{}\" ({}).", *dir_path, exists ? "True" : "False");
    fs::remove_all(target, ec);
    if (ec && (ec == std::errc::no_such_file_or_directory)) {
      utils_transcode_log().info("Temp directory already deleted \"{}\"", *dir_path);
      return;
    }
    if (ec) {
      utils_transcode_log().error("Failed to cleanup temp directory raised: {}", ec.message());
      return;
    }
    std::error_code e2;
    bool still = fs::exists(fs::symlink_status(target, e2));
    utils_transcode_log().info("Temp directory deletion {}: \"{}\"", still ? "failed" : "succeeded", *dir_path);
  } catch (const std::exception& e) {
    utils_transcode_log().error("Failed to remove temp directory \"{}\". {}", *dir_path, e.what());
  }
}

// Deletes one file without any check of its location; callers must pass only paths they may
// remove. A link is removed itself, not its target.
void delete_file(const std::optional<std::string>& file_path) {
  if (!file_path || file_path->empty()) return;
  try {
    std::error_code ec;
    bool exists = fs::exists(fs::symlink_status(*file_path, ec));
    if (!exists) {
      utils_transcode_log().info("File not found: \"{}\"", *file_path);
      return;
    }
    utils_transcode_log().info("Delete file \"{}\" ({}).", *file_path, "True");
    // remove returns false without an error when the entry is already gone, as when another
    // process deleted it after the check above. That counts as done.
    if (!fs::remove(*file_path, ec) && !ec) {
      utils_transcode_log().info("File already deleted \"{}\"", *file_path);
      return;
    }
    // Raised only to reach the handler below, so a failed removal gets the same log line as other
    // errors.
    if (ec) throw fs::filesystem_error("remove", *file_path, ec);
    bool still = fs::exists(fs::symlink_status(*file_path, ec));
    utils_transcode_log().info("File deletion {}: \"{}\"", still ? "failed" : "succeeded", *file_path);
  } catch (const std::exception& e) {
    utils_transcode_log().error("Failed to remove file \"{}\". {}", *file_path, e.what());
  }
}

// ---- probes ----

bool can_run_ffmpeg(bool silent) { return utils::can_run_ffmpeg(silent); }
bool can_run_exiftool(bool silent) { return utils::can_run_exiftool(silent); }
bool can_run_pdftoppm(bool silent) { return utils::can_run_util("pdftoppm", silent); }
bool can_run_magick_convert(bool silent) { return utils::can_run_util("convert", silent); }
bool can_run_magick_identify(bool silent) { return utils::can_run_util("identify", silent); }
// The probe runs silently so that the message logged here names ImageMagick rather than the single
// tool.
bool can_run_magick_montage(bool silent) {
  if (utils::can_run_util("montage", true)) return true;
  if (!silent) utils_transcode_log().error("{}", "ImageMagick is missing.");
  return false;
}

// The first line that starts with "ffmpeg version" decides. "ffmpeg version 6.1.1-3" gives 6, 1, 1
// and "ffmpeg version 7.0" gives 7, 0 with patch 0. A build named without leading numbers, such as
// "ffmpeg version N-1234", gives no version. Digits too large for an int make stoi throw, which
// get_ffmpeg_version catches.
std::optional<FfmpegVersion> parse_ffmpeg_version(const std::string& output) {
  static const std::regex pattern(R"(ffmpeg version\s+([\d]+)\.([\d]+)\.?([\d]+)?)");
  std::size_t start = 0;
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    std::string line = output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind("ffmpeg version", 0) == 0) {
      std::smatch m;
      if (!std::regex_search(line, m, pattern) || m.position(0) != 0) return std::nullopt;
      FfmpegVersion v;
      v.major = std::stoi(m[1].str());
      v.minor = std::stoi(m[2].str());
      v.patch = m[3].matched ? std::stoi(m[3].str()) : 0;
      return v;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<FfmpegVersion> get_ffmpeg_version() {
  try {
    // The version line comes first and the output is longer than the tail
    // execute_command keeps, so the whole output is read here.
    Pipeline pipeline = construct_pipeline({"ffmpeg", "-version"});
    std::string output;
    char buffer[4096];
    // Reads until the end of the output or an error; only an interrupted read is tried again.
    // Waiting before reading could hang, as ffmpeg would block on a full pipe.
    for (;;) {
      ssize_t n = ::read(pipeline.output_fd(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    pipeline.wait();
    return parse_ffmpeg_version(output);
  } catch (const std::exception& e) {
    utils_transcode_log().debug("ffmpeg version not read: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace tsg::transcoding
