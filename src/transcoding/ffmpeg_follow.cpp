// Following a running ffmpeg: its output lines, the progress sent to the
// cloud job, the record checks, the start timecode and "HTTP error 416".
#include "transcoding/ffmpeg.h"
#include "transcoding/ffmpeg_commands.h"

#include "core/constants.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud/objects/job.h"
#include "cloud/tarnel_api.h"
#include "media/media_info.h"
#include "platform/child_output.h"
#include "platform/process_child.h"
#include "core/text.h"

#include <fmt/format.h>

#include <signal.h>

#include <cmath>
#include <mutex>
#include <regex>

namespace tsg::transcoding {

using nlohmann::json;

namespace {

// The last `n` UTF-8 characters of `text`.
std::string ffmpeg_last_chars(const std::string& text, std::size_t n) {
  // Steps back one whole character at a time: bytes of the form 10xxxxxx continue a character, so
  // the inner loop runs on to its lead byte. With "aé" (3 bytes) and n = 1 the index goes 3, 2, 1
  // and the result is "é", not half of it. A text shorter than n comes back whole.
  std::size_t count = 0;
  std::size_t i = text.size();
  while (i > 0 && count < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) >> 6) == 0x2) --i;
    ++count;
  }
  return text.substr(i);
}

// A line with a bad byte is replaced as a whole by a message naming the byte and its position, so
// the log, the kept output and the error texts hold valid UTF-8.
std::string ffmpeg_decoded_line(const std::string& line) {
  if (auto at = utils::invalid_utf8_at(line); at != std::string::npos)
    return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid utf-8",
                       static_cast<unsigned char>(line[at]), at);
  return line;
}

// Guards the list below, which FfmpegRunningScope writes and kill_running_ffmpeg reads.
std::mutex& ffmpeg_running_mutex() {
  static std::mutex m;
  return m;
}
std::vector<int>& ffmpeg_running_groups() {
  static std::vector<int> groups;
  return groups;
}

// Registers the stages of a started pipeline for kill_running_ffmpeg.
struct FfmpegRunningScope {
  // Replaces the list instead of adding to it, and the destructor empties it, so one pipeline at a
  // time can be registered in a process.
  explicit FfmpegRunningScope(const std::vector<int>& pids) {
    std::lock_guard<std::mutex> lock(ffmpeg_running_mutex());
    ffmpeg_running_groups() = pids;
  }
  ~FfmpegRunningScope() {
    std::lock_guard<std::mutex> lock(ffmpeg_running_mutex());
    ffmpeg_running_groups().clear();
  }
};

// The idle limit and the intervals of the follower all read this clock, so a replaced clock moves
// them together.
double ffmpeg_clock() {
  if (ffmpeg_seams().clock) return ffmpeg_seams().clock();
  return utils::monotonic_seconds();
}

}  // namespace

// Callable from outside the following code: execute_wrapper uses it just before the process exits.
// The test for pid > 0 matters, because kill(0) would signal the caller's own group.
void kill_running_ffmpeg() {
  std::lock_guard<std::mutex> lock(ffmpeg_running_mutex());
  for (int pid : ffmpeg_running_groups())
    if (pid > 0) {
      ::kill(-pid, SIGKILL);  // a stage that leads its own group
      ::kill(pid, SIGKILL);   // one in the group of the job
    }
}

FfmpegSeams& ffmpeg_seams() {
  static FfmpegSeams seams;
  return seams;
}

std::optional<int> get_ffmpeg_progress(const std::string& status, std::optional<double> duration_ms) {
  if (!duration_ms || *duration_ms <= 0) return std::nullopt;
  static const std::regex time_re(R"( time=(\d\d):(\d\d):(\d\d\.\d\d))");
  std::smatch m;
  if (!std::regex_search(status, m, time_re)) return std::nullopt;
  const double seconds = std::stod(m[1].str()) * 3600 + std::stod(m[2].str()) * 60 + std::stod(m[3].str());
  const double progress = seconds / (*duration_ms / 1000.0) * 90.0;
  return static_cast<int>(std::trunc(progress));
}

// The separators may be any of ":", ";", "," and ".", but just the one before the frames decides
// on drop frame: "01:02:03,04" becomes "01:02:03;04", while "01:02:03.04" becomes "01:02:03:04".
std::optional<std::string> get_ffmpeg_timecode(const std::string& status) {
  static const std::regex tc_re(R"(\s*timecode\s*:\s*(\d\d)([:;,\.])(\d\d)([:;,\.])(\d\d)([:;,\.])(\d\d))");
  std::smatch m;
  if (!std::regex_search(status, m, tc_re)) return std::nullopt;
  const std::string third = m[6].str();
  const bool drop = third == ";" || third == ",";
  return fmt::format("{}:{}:{}{}{}", m[1].str(), m[3].str(), m[5].str(), drop ? ";" : ":", m[7].str());
}

// Lines may span calls, so the unfinished text and the "was a \r" flag live in members. "a\r" in
// one call and "\nb" in the next report "a" once and keep "b" pending.
void FfmpegLineSplitter::feed(const char* data, std::size_t size,
                              const std::function<void(const std::string&)>& line) {
  for (std::size_t i = 0; i < size; ++i) {
    const char ch = data[i];
    if (ch == '\n' && last_was_cr_) {
      // The "\n" of a "\r\n" pair: the line already ended at the "\r".
      last_was_cr_ = false;
      continue;
    }
    last_was_cr_ = ch == '\r';
    if (ch == '\n' || ch == '\r') {
      line(pending_);
      pending_.clear();
      continue;
    }
    pending_.push_back(ch);
    if (pending_.size() > 64 * 1024) {  // a very long line goes in pieces
      line(pending_);
      pending_.clear();
    }
  }
}

// Hands over a last line that had no line end, then resets the state so that the splitter can take
// a new stream.
void FfmpegLineSplitter::finish(const std::function<void(const std::string&)>& line) {
  if (!pending_.empty()) line(pending_);
  pending_.clear();
  last_was_cr_ = false;
}

// A thumbnail entry without "errorcode" counts as successful.
bool FfmpegRunResult::failed() const {
  if (errorcode != 0) return true;
  for (const auto& output : thumbnail)
    if (output.is_object() && output.value("errorcode", 0) != 0) return true;
  return false;
}

// The main exit code takes precedence; thumbnail errors are reported when it is 0, one tail per
// failed output. URL queries are still in the text, so execute_job strips them before use.
std::string FfmpegRunResult::failure_text() const {
  if (errorcode != 0) return fmt::format("Ffmpeg exited with code {}: {}", errorcode, ffmpeg_last_chars(stderr_text, 1000));
  std::vector<std::string> tails;
  for (const auto& output : thumbnail) {
    if (!output.is_object()) continue;
    const int code = output.value("errorcode", 0);
    if (code == 0) continue;
    tails.push_back(ffmpeg_last_chars(output.value("stderr", std::string()), 1000));
  }
  std::string text;
  for (std::size_t i = 0; i < tails.size(); ++i) text += (i ? "\n" : "") + tails[i];
  return text;
}

FfmpegFollowResult Ffmpeg::execute_ffmpeg_transcode(const Command& cmd, const json& job, TarnelAPI& api,
                                                    const std::string& job_type,
                                                    const utils::MediaInfoCustom* media_info, const json& ffmpeg_info,
                                                    bool restarted) {
  if (restarted) ffmpeg_log().info("Restart ffmpeg with command: {}", command_text_for_log(cmd));
  Pipeline pipeline = construct_pipeline(cmd, true, std::nullopt);
  // Optional, so that the restart below can end the registration before this function returns.
  std::optional<FfmpegRunningScope> running(std::in_place, pipeline.pids());

  const std::optional<std::string> job_id =
      job.contains("job_id") && job["job_id"].is_string() ? std::optional<std::string>(job["job_id"]) : std::nullopt;
  std::optional<double> duration;
  if (job.contains("duration") && job["duration"].is_number()) duration = job["duration"].get<double>();
  const std::string asset_id = job.value("asset_id", "");
  const std::string directory_path = job.value("directory_path", "");
  const std::string filename = job.value("filename", "");

  const double idle_limit = ffmpeg_seams().idle_limit.value_or(SUBPROCESS_IDLE_TIME_LIMIT);
  std::string kept;
  bool header_done = false;
  std::optional<std::string> start_timecode;
  std::optional<int> last_progress;
  std::optional<double> last_record_check;
  std::optional<double> last_patch;
  std::optional<double> first_416;
  std::optional<FfmpegFollowResult> restarted_result;
  FfmpegLineSplitter splitter;

  // Returns true to go on reading and false to stop without an error; a throw ends the run as
  // failed.
  auto handle_line = [&](const std::string& raw) {
    const std::string text = ffmpeg_decoded_line(raw);
    ffmpeg_log().debug("{}", strip_text_url_queries(text));
    if (text.find("HTTP error 416") != std::string::npos) {
      const std::string shown = strip_text_url_queries(text);
      // One restart at most: a 416 in the restarted run is an error.
      if (restarted) throw TranscoderError(shown);
      if (job_type == "Audio") {
        // The input server refused a byte range: read the input through the
        // download program instead.
        pipeline.kill();
        // The nested run registers its own stages, and the killed ones must no longer be
        // signalled.
        running.reset();
        Command retry = create_ffmpeg_cmdline(
            FfmpegCommandSettings::from_config(*config, settings), job, job_type, media_info, ffmpeg_info, true);
        // Runs the second pipeline to its end inside this callback; the outer call returns its
        // result after it has waited for the first pipeline.
        restarted_result = execute_ffmpeg_transcode(retry, job, api, job_type, media_info, ffmpeg_info, true);
        return false;
      }
      const double now_s = ffmpeg_clock();
      // Set once and not reset, so the limit counts from the first 416 even if reading went well
      // in between.
      if (!first_416) first_416 = now_s;
      if (now_s - *first_416 > FFMPEG_HTTP_416_LIMIT) throw TranscoderError(shown);
    }
    if (!header_done) {
      // The first timecode wins, and the search ends with the first status line.
      if (auto tc = get_ffmpeg_timecode(text); tc && !start_timecode) start_timecode = tc;
      if (text.find(" time=") != std::string::npos) header_done = true;
    }
    kept += text + "\n";
    // Cut only at eight times the limit, so that the tail is not copied for each line.
    if (kept.size() > COMMAND_OUTPUT_KEPT * 8) kept = ffmpeg_last_chars(kept, COMMAND_OUTPUT_KEPT);
    auto progress = get_ffmpeg_progress(text, duration);
    if (!progress) return true;
    const int value = std::min(*progress, 90);
    // An unchanged value ends here, so the record check and the update below happen only when the
    // percentage moves.
    if (last_progress && *last_progress == value) return true;
    last_progress = value;
    const double now_s = ffmpeg_clock();
    if (!last_record_check || now_s - *last_record_check >= FFMPEG_RECORD_CHECK_INTERVAL) {
      last_record_check = now_s;
      // The cloud is asked only if the local record is gone or changed; both must fail to stop the
      // job.
      if (file_record_missing_or_re_ingested(directory_path, filename, job_id, asset_id) &&
          asset_missing(api, asset_id, job_id))
        throw TranscoderError("File record missing/re-ingested and related asset was removed.");
    }
    if (job_id && (!last_patch || now_s - *last_patch >= constants::TRANSCODING_JOB_UPDATE_INTERVAL)) {
      // Set before the call, so a failed update waits for the interval too.
      last_patch = now_s;
      try {
        tarnel::update_job(api, *job_id, {{"status", "STARTED"}, {"progress_processed", value}});
      } catch (const std::exception& e) {
        ffmpeg_log().warning("Failed to update job progress {}. {}", *job_id, e.what());
      }
    }
    return true;
  };

  bool go_on = true;
  utils::ChildOutputFollow follow;
  follow.idle_limit_seconds = idle_limit;
  follow.longest_wait_ms = 1000;
  follow.clock = ffmpeg_clock;
  try {
    const utils::ChildOutputEnd end =
        utils::follow_child_output(pipeline.output_fd(), follow, [&](const char* data, std::size_t size) {
          splitter.feed(data, size, [&](const std::string& line) {
            // One block may hold more lines after the one that stopped the run; they are dropped.
            if (go_on) go_on = handle_line(line);
          });
          return go_on;
        });
    if (end == utils::ChildOutputEnd::idle) {
      ffmpeg_log().warning("{} was killed", pipeline.last_pid());
      pipeline.kill();
    }
    // Skipped after a stop, since what is pending belongs to the killed run.
    if (go_on) splitter.finish([&](const std::string& line) {
      if (go_on) go_on = handle_line(line);
    });
  } catch (...) {
    // Killed and waited for before the error leaves, so that no stage outlives the call.
    pipeline.kill();
    pipeline.wait();
    throw;
  }
  FfmpegFollowResult result;
  result.returncode = pipeline.wait();
  if (restarted_result) return *restarted_result;
  if (result.returncode != 0) result.stderr_text = strip_text_url_queries(ffmpeg_last_chars(kept, COMMAND_OUTPUT_KEPT));
  result.start_time_code = start_timecode;
  return result;
}

}  // namespace tsg::transcoding
