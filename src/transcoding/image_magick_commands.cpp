// The ImageMagick transcoder's command lines (convert, montage, pdftoppm,
// convert through Ghostscript), its error texts, the check of ImageMagick's
// pixel-size resource limits and the extraction of RAW previews.
#include "transcoding/image_magick.h"
#include "transcoding/ffmpeg_commands.h"

#include "core/config/config.h"
#include "core/logging/logging.h"
#include "core/text.h"
#include "media/media_facts.h"
#include "media/media_info.h"
#include "platform/child_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

namespace tsg::transcoding {

using nlohmann::json;

namespace {

// The logger is looked up on first use, not while static objects are being set up, and the
// reference is then kept for later calls.
const logging::Logger& im_cmd_log() {
  static const auto& logger = logging::get_logger(IMAGEMAGICK_WORKER_NAME);
  return logger;
}

// A missing or non-numeric dimension becomes -1 rather than an error, and a fraction is cut to a
// whole number. The builders print the result as it stands, so a proxy without sizes gives
// "-1x-1>"; only the thumbnail box in create_convert_cmdline tests for it.
long long im_dimension(const json& spec, const char* key) {
  if (spec.is_object() && spec.contains(key) && spec[key].is_number()) return spec[key].get<long long>();
  return -1;
}

// A missing output gives an empty string, but an output that is present and not a string makes
// value() throw a JSON type error.
std::string im_output(const json& spec) { return spec.is_object() ? spec.value("output", "") : std::string(); }

bool im_contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Callers keep the returned reference while they build a command, so the fallback is a static
// array that outlives the call. The reference otherwise points into `data`, which must stay alive
// and unchanged meanwhile.
const json& im_list(const json& data, const char* key) {
  static const json empty = json::array();
  if (data.is_object() && data.contains(key) && data[key].is_array()) return data[key];
  return empty;
}

// Each level is tested before it is read, so incomplete output data gives an empty input instead
// of an exception.
std::string im_input(const json& output_data) {
  if (!output_data.is_object() || !output_data.contains("input")) return "";
  const json& input = output_data["input"];
  if (!input.is_object() || !input.contains("endpoint") || !input["endpoint"].is_object()) return "";
  return input["endpoint"].value("url", "");
}

}  // namespace

ImageMagickSettings ImageMagickSettings::from_config(const Config& config) {
  ImageMagickSettings s;
  s.layer_extensions = config.imagemagick_layer_extensions;
  s.white_balance_extensions = config.imagemagick_white_balance_extensions;
  if (config.image_convert_profiles) s.image_convert_profiles = *config.image_convert_profiles;
  s.extensions_requiring_download = config.image_extensions_requiring_download;
  // RAW extensions join the download list without duplicates, so a RAW input gets no -size hint in
  // create_convert_cmdline even when the configured download list does not name it.
  for (const auto& ext : config.raw_image_extensions)
    if (!im_contains(s.extensions_requiring_download, ext)) s.extensions_requiring_download.push_back(ext);
#ifdef _WIN32
  s.windows = true;
#endif
  return s;
}

Command ImageMagick::create_transcode_cmdline(const json& transcode_job, bool include_resize) {
  Command cmd;
  // The trailing ">" only shrinks: with 2048x2048>, a 4096x2304 image becomes 2048x1152 and an
  // 800x600 image stays as it is.
  if (include_resize)
    cmd = {"-resize", fmt::format("{}x{}>", im_dimension(transcode_job, "width"), im_dimension(transcode_job, "height"))};
  cmd.push_back("-write");
  cmd.push_back(im_output(transcode_job));
  return cmd;
}

Command ImageMagick::create_thumbnail_cmdline(const json& thumbnail_job) {
  // Without ">", the image is fitted into the box in both directions, keeping its aspect ratio:
  // 320x180 turns a 160x90 image into 320x180.
  return {"-resize", fmt::format("{}x{}", im_dimension(thumbnail_job, "width"), im_dimension(thumbnail_job, "height")),
          "-write", im_output(thumbnail_job)};
}

Command create_convert_cmdline(const ImageMagickSettings& settings, const json& output_data,
                               const utils::MediaInfoCustom* media_info, const std::string& file_extension) {
  // The argument order matters, because ImageMagick works from left to right: hints for reading,
  // the input, the shared resize and colour steps, then the outputs. Each -write saves the image
  // as it is at that point and passes it on, so a later output is made from the one before it and
  // larger outputs belong first.
  const json& thumbnails = im_list(output_data, "thumbnail");
  const json& transcodes = im_list(output_data, "transcode");
  const std::string ext = utils::lower(file_extension);
  std::string input = im_input(output_data);
  Command cmd;
  if (settings.windows) cmd.push_back("magick");
  cmd.push_back("convert");

  bool layered = false;
  // The extension decides when there is one; the probed format is consulted only for an empty
  // extension. A format "PSD" is looked up as ".psd", so the configured lists need lower-case
  // entries with a leading dot.
  if (!ext.empty()) {
    layered = im_contains(settings.layer_extensions, ext);
  } else if (media_info) {
    const std::string format = utils::get_image_format(*media_info);
    layered = !format.empty() && im_contains(settings.layer_extensions, "." + utils::lower(format));
  }
  // "[0]" makes ImageMagick read only the first image of the file, so one input does not spread
  // into several output files.
  if (layered) input += "[0]";

  std::optional<std::pair<long long, long long>> resolution;
  if (media_info) resolution = utils::get_image_resolution(*media_info);
  // -size is a setting for the read that follows, so it has to stand before the input.
  if (resolution && !im_contains(settings.extensions_requiring_download, ext)) {
    cmd.push_back("-size");
    cmd.push_back(fmt::format("{}x{}", resolution->first, resolution->second));
  }
  cmd.push_back(input);

  std::optional<std::pair<long long, long long>> box;
  // A single proxy is resized here, ahead of the colour steps, so they work on fewer pixels; its
  // own output part then carries no -resize. With several proxies no shared resize is added and
  // each brings its own.
  if (transcodes.size() == 1) {
    box = {im_dimension(transcodes[0], "width"), im_dimension(transcodes[0], "height")};
    cmd.push_back("-resize");
    cmd.push_back(fmt::format("{}x{}>", box->first, box->second));
  } else if (transcodes.empty() && !thumbnails.empty()) {
    // With thumbnails only, the image is first reduced to a box that covers them. Width and height
    // are maximised separately: 960x540 and 320x180 give 960x540, while 400x100 and 200x300 give
    // 400x300.
    long long w = -1, h = -1;
    for (const auto& t : thumbnails) {
      w = std::max(w, im_dimension(t, "width"));
      h = std::max(h, im_dimension(t, "height"));
    }
    // If no thumbnail has a usable width or height, no box is set and the image keeps its full
    // size until the thumbnails' own resizes.
    if (w > 0 && h > 0) {
      box = {w, h};
      cmd.push_back("-resize");
      cmd.push_back(fmt::format("{}x{}>", w, h));
    }
  }

  // Transparent areas get a checkerboard. The parentheses keep its -size and tile apart from the
  // main image, and dst-over places the tile beneath. The tile has the size of the box, or of the
  // source if there is none; the composite keeps the main image's size, so a 2048x2048 tile does
  // not enlarge a 2048x1152 image.
  if (layered && resolution) {
    const auto size = box ? *box : *resolution;
    for (const char* a : {"(", "-size"}) cmd.push_back(a);
    cmd.push_back(fmt::format("{}x{}", size.first, size.second));
    for (const char* a : {"tile:pattern:checkerboard", ")", "-compose", "dst-over", "-composite"}) cmd.push_back(a);
  }
  if (im_contains(settings.white_balance_extensions, ext)) cmd.push_back("-white-balance");
  // "+profile !icc,*" removes embedded profiles except ICC, which the colour conversion below
  // still needs to interpret the source colours.
  for (const char* a : {"+profile", "!icc,*", "-sampling-factor", "4:2:0", "-quality", "85", "-interlace", "JPEG"})
    cmd.push_back(a);

  auto profiles = settings.image_convert_profiles.find(ext);
  const std::string colour = media_info ? utils::lower(utils::get_image_colorspace(*media_info)) : std::string();
  // Configured profiles apply only to colour spaces starting with "cmyk", which also covers
  // variants such as "cmyka". They are applied in list order, so the last one sets the output
  // colours. Without media info the colour space is unknown and the sRGB branch is taken.
  if (profiles != settings.image_convert_profiles.end() && !profiles->second.empty() && colour.rfind("cmyk", 0) == 0) {
    for (const auto& p : profiles->second) {
      cmd.push_back("-profile");
      cmd.push_back(p);
    }
  } else {
    cmd.push_back("-colorspace");
    cmd.push_back("sRGB");
  }
  cmd.push_back("-auto-orient");
  cmd.push_back("-monitor");

  for (const auto& t : transcodes) {
    // The flag is true only for two or more proxies, since a single one was already resized above.
    Command part = ImageMagick::create_transcode_cmdline(t, transcodes.size() > 1);
    cmd.insert(cmd.end(), part.begin(), part.end());
  }
  for (const auto& t : thumbnails) {
    Command part = ImageMagick::create_thumbnail_cmdline(t);
    cmd.insert(cmd.end(), part.begin(), part.end());
  }
  // The last output is the command's own output file.
  for (auto it = cmd.rbegin(); it != cmd.rend(); ++it)
    if (*it == "-write") {
      // A reverse iterator's base() lies one element past it, so the base of the next one is
      // "-write" itself. For example, "-write a.jpg -resize 320x180 -write b.jpg" becomes "-write
      // a.jpg -resize 320x180 b.jpg". The loop must stop here, because the erase invalidates its
      // iterators and earlier -write options have to stay.
      cmd.erase(std::next(it).base());
      break;
    }
  return cmd;
}

Command ImageMagick::create_image_map(const std::string& input_dir, const std::string& output) {
  // The wildcard is passed as one argument and ImageMagick can expand it itself. "1x" fixes one
  // column and leaves the number of rows open.
  return {"montage", (fs::path(input_dir) / "*.jpg").string(), "-tile", "1x", "-geometry", "+0+0", "-background",
          "-none", "-quality", "80", "-strip", "-sampling-factor", "4:2:0", "-interlace", "Plane", "-monitor", output};
}

Command create_pdftoppm_pdf_thumbnail(const std::string& filename, const json& output) {
  std::string out = im_output(output);
  // pdftoppm takes an output root and adds ".jpg" itself, so "/tmp/a.jpg" is passed as "/tmp/a"
  // and comes out as "/tmp/a.jpg". The comparison is case-sensitive; an output with another ending
  // keeps it and gains ".jpg".
  if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".jpg") == 0) out.resize(out.size() - 4);
  // -singlefile renders one page and leaves the page number out of the name. Only the height is
  // fixed; -1 lets the width follow the page's aspect ratio.
  return {"pdftoppm", "-singlefile", "-jpeg", "-r", "100", "-scale-to-y", std::to_string(im_dimension(output, "height")),
          "-scale-to-x", "-1", filename, out};
}

Command create_gs_pdf_thumbnail(const std::string& filename, const json& output, bool windows) {
  Command cmd;
  if (windows) cmd.push_back("magick");
  // "x540" sets only the height, so the width follows the page. "[0]" picks the first page, and
  // the white background with "-alpha remove" fills transparent parts, which JPEG cannot store.
  for (const std::string a : {std::string("convert"), std::string("-thumbnail"),
                              "x" + std::to_string(im_dimension(output, "height")), std::string("-background"),
                              std::string("white"), std::string("-alpha"), std::string("remove"),
                              std::string("-monitor"), filename + "[0]", im_output(output)})
    cmd.push_back(a);
  return cmd;
}

std::vector<Command> iterate_pdftoppm_cmdline(const json& output_data) {
  std::vector<Command> cmds;
  const std::string input = im_input(output_data);
  // Each output gets its own command and so renders the PDF anew; empty or missing lists give no
  // commands.
  for (const char* key : {"transcode", "thumbnail"})
    for (const auto& o : im_list(output_data, key)) cmds.push_back(create_pdftoppm_pdf_thumbnail(input, o));
  return cmds;
}

std::vector<Command> iterate_gs_cmdline(const json& output_data, bool windows) {
  std::vector<Command> cmds;
  const std::string input = im_input(output_data);
  for (const char* key : {"transcode", "thumbnail"})
    for (const auto& o : im_list(output_data, key)) cmds.push_back(create_gs_pdf_thumbnail(input, o, windows));
  return cmds;
}

std::string get_job_error_message(const std::string& stderr_text) {
  // Debian's ImageMagick words its policy refusal "not allowed by the security policy".
  if (stderr_text.find("not authorized") != std::string::npos ||
      stderr_text.find("not allowed by the security policy") != std::string::npos)
    return IMAGEMAGICK_NOT_AUTHORIZED_MESSAGE;
  // Other text is returned unshortened, whereas a policy refusal replaces the whole text,
  // including unrelated lines around it.
  return stderr_text;
}

// ---- resource limits ------------------------------------------------------------------

ImageMagickSeams& image_magick_seams() {
  // One object serves the whole process and is handed out by reference, so a change stays in force
  // until it is reset. Its fields have no lock.
  static ImageMagickSeams seams;
  return seams;
}

IdentifyResourceOutput image_magick_identify_resource(double timeout) {
  if (image_magick_seams().identify_resource) return image_magick_seams().identify_resource(timeout);
  IdentifyResourceOutput out;
  Pipeline pipeline = construct_pipeline({"identify", "-list", "resource"});
  // Two limits work together: the idle limit ends a silent child, while this deadline ends one
  // that keeps printing. The deadline is tested only when output arrives, so neither could replace
  // the other.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  utils::ChildOutputFollow follow;
  follow.idle_limit_seconds = timeout;
  follow.longest_wait_ms = 200;
  const utils::ChildOutputEnd end = utils::follow_child_output(pipeline.output_fd(), follow, [&](const char* d, std::size_t n) {
    out.output.append(d, n);
    return std::chrono::steady_clock::now() < deadline;
  });
  // The child is killed before wait(), which could otherwise block on a process that is still
  // running. Text read up to then stays in `output`, so callers must test timed_out first.
  if (end == utils::ChildOutputEnd::idle || end == utils::ChildOutputEnd::stopped) {
    out.timed_out = true;
    pipeline.kill();
  }
  pipeline.wait();
  return out;
}

std::optional<double> extract_image_magick_pixel_value(const std::string& resource_name, const std::string& output_text) {
  static const std::map<char, double> units = {{'K', 1e3},  {'M', 1e6},  {'G', 1e9},  {'T', 1e12},
                                               {'P', 1e15}, {'E', 1e18}, {'Z', 1e21}, {'Y', 1e24}};
  // The name goes into the pattern unescaped, so it must hold no regex characters. The whole line
  // must match: "  Width: 16KP" gives 16000 and "Width: 1.5KP" gives 1500, while a byte value such
  // as "Memory: 256MiB" does not match.
  const std::regex line_re("^\\s*" + resource_name + ": ([0-9]+(?:\\.[0-9]+)?)([KMGTPEZY]?)P\\s*$");
  std::size_t start = 0;
  while (start <= output_text.size()) {
    std::size_t end = output_text.find('\n', start);
    if (end == std::string::npos) end = output_text.size();
    const std::string line = output_text.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, line_re)) {
      double value = std::stod(m[1].str());
      if (m[2].length() == 1) value *= units.at(m[2].str()[0]);
      return std::trunc(value);
    }
    // After a last line without a newline, this moves past the end of the text and ends the loop.
    // The first matching line wins.
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> validate_image_magick_resource_limits(double timeout) {
  std::string text;
  try {
    IdentifyResourceOutput out = image_magick_identify_resource(timeout);
    if (out.timed_out) {
      im_cmd_log().error("Failed to read ImageMagick resource limits.");
      return std::nullopt;
    }
    if (out.output.empty()) return std::nullopt;
    for (const char* name : {"Width", "Height"}) {
      std::optional<double> value = extract_image_magick_pixel_value(name, out.output);
      // A limit that cannot be found counts as a failed read and goes to the log through the catch
      // below.
      if (!value) throw std::runtime_error(fmt::format("No {} limit in: {}", name, out.output));
      // Exactly 30000 passes. "Width: 16KP" adds a message with 16000P, and a low Height appends a
      // second message to the same text.
      if (*value < IMAGEMAGICK_MIN_PIXEL_LIMIT)
        text += fmt::format("ImageMagick {} resource limit ({}P) should be above 30KP or 30000P! ", name,
                            static_cast<long long>(*value));
    }
  } catch (const std::exception& e) {
    im_cmd_log().error("Failed to read ImageMagick resource limits. {}", e.what());
  }
  return text;
}

// ---- RAW previews ----------------------------------------------------------------------

EmbeddedJpgResult extract_embedded_jpg(const std::string& input_file, const std::string& destination_dir,
                                       double timeout, const std::optional<Environment>& env) {
  // ExifTool runs twice: the first run lists the previews and their sizes, the second extracts the
  // largest and copies the tags. Each has the full time-out, so the call can take about twice
  // `timeout`.
  EmbeddedJpgResult result;
  auto warn = [&](const std::string& error) {
    // Only the first 1000 characters are kept, which bounds the log line and the warning handed to
    // the caller.
    result.warning = fmt::format("error running exiftool: {}", error.substr(0, 1000));
    im_cmd_log().warning("{}", *result.warning);
  };
  // Without -b, ExifTool prints a binary tag as a description with its size, so previews can be
  // compared without extracting them.
  CommandResult listed =
      execute_command({"exiftool", "-preview:JpgFromRaw", "-preview:PreviewImage", "-json", input_file}, env, timeout);
  // A return code of -9 is taken as the time-out and reported by the flag alone, without a
  // warning.
  if (listed.returncode == -9) {
    result.timed_out = true;
    return result;
  }
  if (listed.returncode != 0) {
    warn(listed.stderr_text);
    return result;
  }
  // Standard error is merged into the output: the JSON list starts at its first "[".
  const std::string& text = listed.stdout_text;
  // Text before the list, such as a warning line, is cut off. Parsing with exceptions off turns
  // malformed text into a discarded value, which the array test below rejects.
  json doc = json::parse(text.find('[') == std::string::npos ? text : text.substr(text.find('[')), nullptr, false);
  if (!doc.is_array() || doc.empty() || !doc[0].is_object()) {
    warn(text);
    return result;
  }
  static const std::regex binary_re(".*Binary data (\\d+).*");
  std::string tag;
  long long largest = -1;
  for (const auto& [key, value] : doc[0].items()) {
    if (!value.is_string()) continue;
    std::smatch m;
    const std::string v = value.get<std::string>();
    // "(Binary data 1234567 bytes, use -b option to extract)" gives 1234567. The strict comparison
    // keeps the first of two equal sizes, and values without a size, such as the source file name,
    // are passed over.
    if (std::regex_match(v, m, binary_re) && std::stoll(m[1].str()) > largest) {
      largest = std::stoll(m[1].str());
      tag = key;
    }
  }
  // No preview, or only a thumbnail, is a normal result: path, warning and time-out all stay
  // unset.
  if (tag.empty() || utils::lower(tag).find("thumbnail") != std::string::npos) return result;
  // This must name the same file as the -w pattern below, where ExifTool replaces %f with the
  // input's name without its extension: "IMG_1.CR2" gives "IMG_1_extracted.jpg" in both.
  const std::string out =
      (fs::path(destination_dir) / (fs::path(input_file).stem().string() + "_extracted.jpg")).string();
  // -execute separates two commands within one process: the first writes the preview, the second
  // copies the RAW file's tags into it. The order matters, since the second edits the file the
  // first creates. -overwrite_original avoids a backup copy beside it.
  CommandResult written = execute_command({"exiftool", "-b", "-w", (fs::path(destination_dir) / "%f_extracted.jpg").string(),
                                           "-preview:" + tag, input_file, "-execute", "-overwrite_original",
                                           "-tagsfromfile", input_file, "-all:all", out},
                                          env, timeout);
  if (written.returncode == -9) {
    result.timed_out = true;
    return result;
  }
  if (written.returncode != 0) {
    warn(written.stderr_text);
    return result;
  }
  // The path is set only after both commands have succeeded, so a failure leaves it absent even if
  // a file was already written.
  result.path = out;
  return result;
}

}  // namespace tsg::transcoding
