// The outside programs around an ffmpeg run: montage, ffprobe, mp4mux and
// ffmpeg -version (see ffmpeg_commands.h).
#include "transcoding/ffmpeg_commands.h"

#include "core/logging/logging.h"
#include "transcoding/ffmpeg_commands_internal.h"
#include "platform/outside_program.h"
#include "platform/process_child.h"
#include "db/shared_cache.h"
#include "core/text.h"
#include "core/json_fields.h"

#include <regex>
#include <sstream>

namespace tsg::transcoding {

// ---------------------------------------------------------------- montage

nlohmann::json create_image_map(const std::string& input_pattern, const std::string& output,
                                const std::string& geometry, const std::optional<Environment>& env) {
  Command cmd;
#ifdef _WIN32
  // On Windows montage is run as a subcommand of the magick program.
  cmd.push_back("magick");
#endif
  // "1x" fixes one column and leaves the number of rows to the frames found.
  cmd.insert(cmd.end(), {"montage", input_pattern, "-tile", "1x", "-geometry", geometry, "-background", "none",
                         "-quality", "70", "-interlace", "Plane", "-strip", "-sampling-factor", "4:2:0", output});
  utils::ProgramResult result;
  try {
    result = utils::run_program(cmd, SUBPROCESS_IDLE_TIME_LIMIT, env);
  } catch (const utils::ProcessStartError&) {
    ffcmd::log().error("ImageMagick is missing.");
    throw TranscoderError("ImageMagick is missing.");
  } catch (const utils::ProgramTimeout& e) {
    // A timeout does not throw: the caller gets errorcode -9 with the reason in stderr, and must
    // check errorcode before using the output. Only a program that cannot be started raises
    // TranscoderError.
    result.returncode = -9;
    result.stderr_text = e.what();
  }
  nlohmann::json out = {{"stdout", result.stdout_text},
                        {"stderr", result.stderr_text},
                        {"errorcode", result.returncode},
                        {"cmd", command_text_for_log(cmd)},
                        {"input", input_pattern},
                        {"output", output}};
  ffcmd::log().debug("montage results:{}", out.dump());
  return out;
}

// ---------------------------------------------------------------- ffprobe

std::optional<std::string> ffprobe_timecode_from_json(const nlohmann::json& probe) {
  // Reads tags.timecode of the format or of one stream. A missing level or a value that is not
  // text counts as no time code.
  const auto tag = [](const nlohmann::json& holder) -> std::optional<std::string> {
    if (!holder.is_object()) return std::nullopt;
    auto tags = holder.find("tags");
    if (tags == holder.end() || !tags->is_object()) return std::nullopt;
    auto tc = tags->find("timecode");
    if (tc == tags->end() || !tc->is_string()) return std::nullopt;
    return tc->get<std::string>();
  };
  // Missing sections are accepted, since ffprobe may have nothing to report. A section of the
  // wrong type rejects the whole document.
  if (!probe.is_object() || (probe.contains("format") && !probe["format"].is_object()) ||
      (probe.contains("streams") && !probe["streams"].is_array())) {
    ffcmd::log().warning("unexpected ffprobe data format");
    return std::nullopt;
  }
  if (probe.contains("format"))
    if (auto tc = tag(probe["format"])) return tc;
  // A "tmcd" stream is a dedicated time code track and ends the search at once. Otherwise each
  // later stream replaces the one before: tags on streams 0 and 2, neither "tmcd", give the tag of
  // stream 2.
  std::optional<std::string> last;
  if (probe.contains("streams")) {
    for (const auto& stream : probe["streams"]) {
      auto tc = tag(stream);
      if (!tc) continue;
      if (stream.is_object() && stream.value("codec_tag_string", "") == "tmcd") return tc;
      last = tc;
    }
  }
  return last;
}

std::optional<std::string> get_ffprobe_timecode(const std::string& input_url, const std::optional<Environment>& env,
                                                double timeout) {
  const Command cmd = {"ffprobe", "-loglevel", " 0", "-print_format", "json", "-show_format", "-show_streams",
                       input_url};
  // The time code is optional for callers, so a failed start, a timeout, a bad exit code and
  // unreadable JSON all end in the one handler below.
  try {
    utils::ProgramResult result = utils::run_program(cmd, timeout, env);
    if (result.returncode != 0)
      throw std::runtime_error("ffprobe exited with code " + std::to_string(result.returncode));
    // File tags can hold bytes that are not UTF-8, which a JSON parser would reject, so the text
    // is repaired first.
    return ffprobe_timecode_from_json(utils::parse_outside_json(utils::to_valid_utf8(result.stdout_text)));
  } catch (const std::exception& e) {
    // The error text may repeat the input URL, whose query carries the signature.
    ffcmd::log().error("Error running ffprobe {}", strip_text_url_queries(e.what()));
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- mp4mux

void apply_mp4mux(const std::string& tmp_file, const std::string& out_file, const std::optional<std::string>& timecode) {
  // Works in two steps: mp4mux writes an intermediate file beside `tmp_file`, then ffmpeg copies
  // its streams into `out_file`, adding the time code if there is one.
  const std::string second = tmp_file + "-tmp2.mp4";
  const Command mux = {"mp4mux", "--track", "mp4:" + tmp_file, second};
  try {
    CommandResult r = execute_command(mux);
    ffcmd::log().info("mp4mux result: {} {}", r.returncode, r.returncode == 0 ? r.stdout_text : r.stderr_text);
  } catch (const utils::ProcessStartError&) {
    ffcmd::log().error("mp4mux is missing.");
    throw TranscoderError("mp4mux is missing.");
  }
  // The streams are copied, so nothing is encoded again, and -nostdin keeps ffmpeg from waiting on
  // a terminal. This run stands outside the try block, so a failed start of ffmpeg is not reported
  // as a missing mp4mux.
  Command copy = {"ffmpeg", "-nostdin", "-loglevel", "verbose", "-i", second, "-c:v", "copy", "-c:a", "copy"};
  if (timecode) copy.insert(copy.end(), {"-timecode", *timecode});
  copy.push_back(out_file);
  CommandResult r = execute_command(copy);
  ffcmd::log().info("mp4mux rewrap result: {} {}", r.returncode, r.returncode == 0 ? r.stdout_text : r.stderr_text);
}

// ---------------------------------------------------------------- build information

nlohmann::json parse_ffmpeg_info(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // Windows builds end lines with a carriage return, which getline leaves in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // Takes two or three numeric parts: "6.1.1-3" gives "6.1.1". A build named by a revision instead
  // of a number does not match and gives an empty map.
  static const std::regex version_re(R"(^ffmpeg version\s+([\d]+\.[\d]+(\.[\d]+)?))");
  std::smatch m;
  // The lines are read by position: version, compiler, configuration, then the libraries. Any
  // other layout gives an empty map instead of misplaced fields.
  if (lines.size() < 3 || !std::regex_search(lines[0], m, version_re) || lines[2].rfind("configuration", 0) != 0) {
    ffcmd::log().debug("unexpected ffmpeg version info: {}", utils::cut(output, 1000));
    return nlohmann::json::object();
  }
  nlohmann::json libs = nlohmann::json::array();
  for (size_t i = 3; i < lines.size(); ++i)
    if (!lines[i].empty()) libs.push_back(lines[i]);
  return {{"version", m[1].str()}, {"compiler_info", lines[1]}, {"configuration", lines[2]}, {"lib_versions", libs}};
}

// Failures end in an empty map, which supports_hdr_to_sdr reads as no HDR support.
nlohmann::json run_ffmpeg_info() {
  try {
    utils::ProgramResult result = utils::run_program({"ffmpeg", "-version"}, 60);
    if (result.returncode != 0) throw std::runtime_error("ffmpeg exited with code " + std::to_string(result.returncode));
    return parse_ffmpeg_info(result.stdout_text);
  } catch (const std::exception& e) {
    ffcmd::log().warning("Error getting ffmpeg version info {}", e.what());
    return nlohmann::json::object();
  }
}

nlohmann::json get_ffmpeg_info() {
  auto cached = utils::get_memory_cache_value(FFMPEG_INFO_CACHE_KEY, static_cast<int>(FFMPEG_INFO_CACHE_SECONDS));
  // An empty map in the cache is ignored, so a failed probe is tried again at the next call
  // instead of lasting the whole cache time.
  if (cached && cached->is_object() && !cached->empty()) return *cached;
  nlohmann::json info = run_ffmpeg_info();
  utils::set_memory_cache_value(FFMPEG_INFO_CACHE_KEY, info);
  return info;
}

}  // namespace tsg::transcoding
