// The ImageMagick transcoder's command lines from tables of media facts,
// its error texts and the resource-limit check on captured identify texts.
#include "transcoding/image_magick.h"

#include "media/media_info.h"

#include <gtest/gtest.h>

using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

// With no size the width and height keys are absent rather than zero, which is how a case says
// that the size is unknown. Both tracks carry the same format, so no case depends on which of the
// two is read.
json image_info(std::optional<std::pair<int, int>> size, const std::string& format = "JPEG",
                const std::string& colour = "RGB") {
  json image = {{"track_type", "Image"}, {"format", format}, {"color_space", colour}};
  if (size) {
    image["width"] = size->first;
    image["height"] = size->second;
  }
  return {{"tracks", json::array({{{"track_type", "General"}, {"format", format}}, image})}};
}

// The outputs as the render hands them over: sorted widest first.
json outputs(const std::string& input, int proxies = 1, bool thumbnails = true) {
  // The empty arrays are set up at once, so a request without proxies or without thumbnails still
  // has both keys.
  json data = {{"input", {{"endpoint", {{"url", input}}}}}, {"thumbnail", json::array()}, {"transcode", json::array()}};
  // Integer division gives the widths 2048, then 1024 for the second proxy; with zero proxies the
  // transcode array stays empty.
  for (int j = 0; j < proxies; ++j)
    data["transcode"].push_back({{"width", 2048 / (j + 1)}, {"height", 2048 / (j + 1)}, {"output", "/w/output-" + std::to_string(j) + ".jpg"}});
  if (thumbnails) {
    // The number in tn2 and img-000002 is the place in the original request, not in this sorted
    // list, so the widest thumbnail carries the highest number.
    data["thumbnail"].push_back({{"width", 960}, {"height", 540}, {"max_number", 1}, {"output", "/w/tn2/img-000002.jpg"}});
    data["thumbnail"].push_back({{"width", 320}, {"height", 180}, {"max_number", 160}, {"output", "/w/tn0/img-000000.jpg"}});
    data["thumbnail"].push_back({{"width", 320}, {"height", 180}, {"max_number", 1}, {"output", "/w/tn1/img-000001.jpg"}});
  }
  return data;
}

// Lists .pdf and .ai under both settings, .png only as a layer format and .nef only as a download
// format, so the cases can test the two rules apart. The fields not named here keep their default
// values.
ImageMagickSettings defaults() {
  ImageMagickSettings s;
  s.layer_extensions = {".ai", ".tiff", ".tif", ".png", ".psd", ".pdf", ".psb", ".gif", ".eps", ".webp"};
  s.extensions_requiring_download = {".rw2", ".arw", ".dng", ".pdf", ".raf", ".cr3", ".cr2", ".heic", ".nef", ".ai"};
  return s;
}

// Puts single spaces between arguments and adds no quotes. An argument that holds a space would
// therefore look like two, and a bare > in an expected text is part of a geometry, not a
// redirection.
std::string joined(const Command& cmd) {
  std::string out;
  for (const auto& a : cmd) out += (out.empty() ? "" : " ") + a;
  return out;
}

// Shared by all rows of the convert table below, so a change to these options is made here once.
const std::string TAIL_OPTIONS = "+profile !icc,* -sampling-factor 4:2:0 -quality 85 -interlace JPEG";
// Belongs to one proxy and three thumbnails. Each resize works on the result of the one before,
// hence the widest-first order; the last output has no -write because it is the final file
// argument of convert.
const std::string WRITES =
    "-write /w/output-0.jpg -resize 960x540 -write /w/tn2/img-000002.jpg -resize 320x180 -write "
    "/w/tn0/img-000000.jpg -resize 320x180 /w/tn1/img-000001.jpg";

}  // namespace

// Compares whole command lines, so the order of the options is tested as well as their presence.
// ImageMagick applies operators in the order given, and a moved option can change the picture.
TEST(ImageMagickCommands, ConvertGoldenTable) {
  struct Case {
    std::string name;
    std::string input;
    // Handed over apart from the input, so a URL ending in a query, such as a.nef?X-Sig=1, still
    // counts as .nef. When it is empty, the format in the media facts decides.
    std::string extension;
    json media_info;
    int proxies;
    bool thumbnails;
    ImageMagickSettings settings;
    std::string expected;
  };
  // Each variant changes one field of the defaults, so a difference in its command comes from that
  // field alone.
  ImageMagickSettings white = defaults();
  white.white_balance_extensions = {".jpg"};
  ImageMagickSettings profiles = defaults();
  // The expected command names both profiles in this order, and only for a CMYK image. There they
  // take the place of -colorspace sRGB instead of being added to it.
  profiles.image_convert_profiles = {{".jpg", {"/icc/a.icc", "/icc/b.icc"}}};
  ImageMagickSettings windows = defaults();
  windows.windows = true;
  // With one proxy the shrinking resize stands before the tail options; with two, each proxy has
  // its own after -monitor. With none, the first thumbnail's 960x540 serves as that first resize
  // and is then repeated without the >. The checkerboard needs both a layer format and a known
  // size: a.PNG without a size gets [0] but no tile. A download extension gets no -size even when
  // 6000x4000 is known.
  const std::vector<Case> cases = {
      {"jpeg of known size", "/m/a.jpg", ".jpg", image_info({{4000, 3000}}), 1, true, defaults(),
       "convert -size 4000x3000 /m/a.jpg -resize 2048x2048> " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"layer extension with size", "/m/a.png", ".png", image_info({{800, 600}}, "PNG"), 1, true, defaults(),
       "convert -size 800x600 /m/a.png[0] -resize 2048x2048> ( -size 2048x2048 tile:pattern:checkerboard ) -compose "
       "dst-over -composite " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"layer extension without size", "/m/a.PNG", ".PNG", image_info(std::nullopt, "PNG"), 1, true, defaults(),
       "convert /m/a.PNG[0] -resize 2048x2048> " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"no extension: the format decides", "/m/a", "", image_info({{10, 10}}, "PNG"), 1, true, defaults(),
       "convert -size 10x10 /m/a[0] -resize 2048x2048> ( -size 2048x2048 tile:pattern:checkerboard ) -compose "
       "dst-over -composite " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"download extension gets no size", "https://s3/a.nef?X-Sig=1", ".nef", image_info({{6000, 4000}}), 1, true,
       defaults(),
       "convert https://s3/a.nef?X-Sig=1 -resize 2048x2048> " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"white balance", "/m/a.jpg", ".jpg", image_info(std::nullopt), 1, true, white,
       "convert /m/a.jpg -resize 2048x2048> -white-balance " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"cmyk with profiles", "/m/a.jpg", ".jpg", image_info(std::nullopt, "JPEG", "CMYK"), 1, true, profiles,
       "convert /m/a.jpg -resize 2048x2048> " + TAIL_OPTIONS +
           " -profile /icc/a.icc -profile /icc/b.icc -auto-orient -monitor " + WRITES},
      {"cmyk without profiles", "/m/a.jpg", ".jpg", image_info(std::nullopt, "JPEG", "CMYK"), 1, true, defaults(),
       "convert /m/a.jpg -resize 2048x2048> " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"profiles but rgb", "/m/a.jpg", ".jpg", image_info(std::nullopt), 1, true, profiles,
       "convert /m/a.jpg -resize 2048x2048> " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor " + WRITES},
      {"two proxies", "/m/a.jpg", ".jpg", image_info(std::nullopt), 2, true, defaults(),
       "convert /m/a.jpg " + TAIL_OPTIONS +
           " -colorspace sRGB -auto-orient -monitor -resize 2048x2048> -write /w/output-0.jpg -resize 1024x1024> "
           "-write /w/output-1.jpg -resize 960x540 -write /w/tn2/img-000002.jpg -resize 320x180 -write "
           "/w/tn0/img-000000.jpg -resize 320x180 /w/tn1/img-000001.jpg"},
      {"thumbnails only", "/m/a.png", ".png", image_info({{100, 50}}, "PNG"), 0, true, defaults(),
       "convert -size 100x50 /m/a.png[0] -resize 960x540> ( -size 960x540 tile:pattern:checkerboard ) -compose "
       "dst-over -composite " + TAIL_OPTIONS +
           " -colorspace sRGB -auto-orient -monitor -resize 960x540 -write /w/tn2/img-000002.jpg -resize 320x180 "
           "-write /w/tn0/img-000000.jpg -resize 320x180 /w/tn1/img-000001.jpg"},
      {"proxy only, on Windows", "/m/a.jpg", ".jpg", image_info(std::nullopt), 1, false, windows,
       "magick convert /m/a.jpg -resize 2048x2048> " + TAIL_OPTIONS + " -colorspace sRGB -auto-orient -monitor /w/output-0.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const utils::MediaInfoCustom mi = utils::media_info_from_json(c.media_info);
    EXPECT_EQ(joined(create_convert_cmdline(c.settings, outputs(c.input, c.proxies, c.thumbnails), &mi, c.extension)),
              c.expected);
  }
}

TEST(ImageMagickCommands, PdfCommandsProxiesFirst) {
  json data = outputs("/m/doc.pdf");
  // Unsorted input order: proxies still come first.
  EXPECT_EQ(joined(iterate_pdftoppm_cmdline(data)[0]),
            "pdftoppm -singlefile -jpeg -r 100 -scale-to-y 2048 -scale-to-x -1 /m/doc.pdf /w/output-0");
  const auto pdftoppm = iterate_pdftoppm_cmdline(data);
  // One proxy and three thumbnails make four commands, since each output has its own program run.
  ASSERT_EQ(pdftoppm.size(), 4u);
  // Only the height is asked for, and -1 lets the width follow the page. The output name has lost
  // its .jpg because pdftoppm adds the extension itself.
  EXPECT_EQ(joined(pdftoppm[3]), "pdftoppm -singlefile -jpeg -r 100 -scale-to-y 180 -scale-to-x -1 /m/doc.pdf /w/tn1/img-000001");
  const auto gs = iterate_gs_cmdline(data);
  ASSERT_EQ(gs.size(), 4u);
  // The ImageMagick route also scales by height alone, but picks the first page with [0] and keeps
  // the .jpg in the output name.
  EXPECT_EQ(joined(gs[0]), "convert -thumbnail x2048 -background white -alpha remove -monitor /m/doc.pdf[0] /w/output-0.jpg");
  EXPECT_EQ(joined(gs[1]), "convert -thumbnail x540 -background white -alpha remove -monitor /m/doc.pdf[0] /w/tn2/img-000002.jpg");
  // An output without a height is written as -1, giving x-1 instead of an error. The proxy command
  // below does the same for both sides.
  EXPECT_EQ(joined(create_gs_pdf_thumbnail("/m/d.pdf", json{{"output", "/w/o.jpg"}}, true)),
            "magick convert -thumbnail x-1 -background white -alpha remove -monitor /m/d.pdf[0] /w/o.jpg");
  EXPECT_EQ(joined(ImageMagick::create_transcode_cmdline(json{{"output", "/w/o.jpg"}}, true)), "-resize -1x-1> -write /w/o.jpg");
  // A tile of 1x with no spacing stacks the pictures in a single column. The pattern is left as it
  // is, since ImageMagick expands file patterns itself.
  EXPECT_EQ(joined(ImageMagick::create_image_map("/w/tn0", "/w/map.jpg")),
            "montage /w/tn0/*.jpg -tile 1x -geometry +0+0 -background -none -quality 80 -strip -sampling-factor 4:2:0 "
            "-interlace Plane -monitor /w/map.jpg");
}

// Two wordings of a policy refusal lead to the same hint. A text of another kind must come through
// unchanged, so its details still reach the user.
TEST(ImageMagickCommands, JobErrorMessageTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"convert: not authorized `PDF' @ error/constitute.c/ReadImage/412.", IMAGEMAGICK_NOT_AUTHORIZED_MESSAGE},
      {"convert-im6.q16: attempt to perform an operation not allowed by the security policy `PDF' @ "
       "error/constitute.c/IsCoderAuthorized/421.",
       IMAGEMAGICK_NOT_AUTHORIZED_MESSAGE},
      {"convert: width or height exceeds limit `a.png' @ error/cache.c/OpenPixelCache/3911.",
       "convert: width or height exceeds limit `a.png' @ error/cache.c/OpenPixelCache/3911."},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(get_job_error_message(text), expected) << text;
}

TEST(ImageMagickResources, PixelValueTable) {
  // Has the three fields that are looked up among others that are not, so the value has to be
  // found by its name.
  const std::string debian = "Resource limits:\n  Width: 16KP\n  Height: 16KP\n  List length: unlimited\n  Area: 128MP\n";
  struct Case {
    std::string name;
    std::string text;
    std::optional<double> expected;
  };
  // Prefixes count in thousands, not 1024s: 16KP is 16 x 1000 = 16000 and 214.7MP is 214700000. A
  // missing name, the word unlimited and a unit in bytes (KiB) all give no value.
  const std::vector<Case> cases = {
      {"Width", debian, 16000},
      {"Area", debian, 128000000},
      {"Width", "  Width: 214.7MP\n", 214700000},
      {"Width", "  Width: 1000P\n", 1000},
      {"Width", "  Width: 1.5YP\n", 1.5e24},
      {"Width", "  Width: unlimited\n", std::nullopt},
      {"Height", "  Width: 16KP\n", std::nullopt},
      {"Width", "  Width: 16KiB\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_image_magick_pixel_value(c.name, c.text), c.expected) << c.text;
}

TEST(ImageMagickResources, LimitCheckTable) {
  struct Case {
    std::string name;
    IdentifyResourceOutput output;
    // Three outcomes: no value means the check could not be made, an empty text means it was made
    // and found nothing to report, and any other text is the complaint.
    std::optional<std::string> expected;
  };
  // The bound itself passes: 30KP is accepted and 29999P is not. Each complaint ends in a space,
  // so two can be joined. A height that cannot be read is skipped without losing the complaint
  // about the width, while a time-out discards the text even though its 16KP is too low.
  const std::vector<Case> cases = {
      {"Debian stock", {false, "Resource limits:\n  Width: 16KP\n  Height: 16KP\n  Area: 128MP\n"},
       "ImageMagick Width resource limit (16000P) should be above 30KP or 30000P! "
       "ImageMagick Height resource limit (16000P) should be above 30KP or 30000P! "},
      {"large limits", {false, "Resource limits:\n  Width: 214.7MP\n  Height: 214.7MP\n"}, ""},
      {"the policy folder", {false, "  Width: 32KP\n  Height: 32KP\n"}, ""},
      {"only the height low", {false, "  Width: 30KP\n  Height: 29999P\n"},
       "ImageMagick Height resource limit (29999P) should be above 30KP or 30000P! "},
      {"height unreadable", {false, "  Width: 16KP\n  Height: lots\n"},
       "ImageMagick Width resource limit (16000P) should be above 30KP or 30000P! "},
      {"unreadable", {false, "identify: unable to open configure file\n"}, ""},
      {"no output", {false, ""}, std::nullopt},
      {"time-out", {true, "  Width: 16KP\n"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double asked = 0;
    // Holds references to this round's variables, so it must not be called once the round is over.
    // The next round replaces it and the reset after the loop removes the last one.
    image_magick_seams().identify_resource = [&](double timeout) {
      asked = timeout;
      return c.output;
    };
    EXPECT_EQ(validate_image_magick_resource_limits(), c.expected);
    // Starts from 0 in each round, so this also fails if identify was never asked.
    EXPECT_EQ(asked, 10);
  }
  // The seams are shared by the whole process; later tests in it must find the real functions
  // again.
  image_magick_seams() = ImageMagickSeams{};
}

TEST(ImageMagickResources, RealIdentifyIsRead) {
  IdentifyResourceOutput out = image_magick_identify_resource(10);
  if (out.output.empty()) GTEST_SKIP() << "no identify";
  EXPECT_FALSE(out.timed_out);
  // Checks only that a width can be read, since its value depends on the policy of the machine
  // running the test.
  EXPECT_TRUE(extract_image_magick_pixel_value("Width", out.output).has_value()) << out.output;
}
