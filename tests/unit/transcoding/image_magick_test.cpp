// The ImageMagick transcoder's render with the real convert, pdftoppm and
// Ghostscript on files the tests make, with the shipped policy folder, and
// the failures of a job against the cloud fake.
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "transcoding/image_magick.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

fs::path im_source_root() {
  return tsg::testing::cloud_fake_script().parent_path().parent_path().parent_path().parent_path();
}

void im_run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A PNG whose header declares w x h but which holds almost no data.
void im_declared_png(const fs::path& path, long w, long h) {
  im_run("python3 -c \"import struct,zlib,sys\n"
         "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
         "data=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB'," + std::to_string(w) + "," +
         std::to_string(h) + ",8,2,0,0,0))+chunk(b'IDAT',zlib.compress(b'\\x00'*64))+chunk(b'IEND',b'')\n"
         "open(sys.argv[1],'wb').write(data)\" '" + path.string() + "'");
}

}  // namespace

class ImageMagickTest : public tsg::testing::TranscodingTest {
 protected:
  void SetUp() override {
    TranscodingTest::SetUp();
    image_magick_seams() = ImageMagickSeams{};
    const char* old = std::getenv("MAGICK_CONFIGURE_PATH");
    saved_policy_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("MAGICK_CONFIGURE_PATH", (im_source_root() / "config" / "imagemagick").c_str(), 1);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    fs::create_directories(dir / "tmp");
    fs::create_directories(fs::path(mnt()) / "scan");
  }
  void TearDown() override {
    image_magick_seams() = ImageMagickSeams{};
    if (saved_policy_) ::setenv("MAGICK_CONFIGURE_PATH", saved_policy_->c_str(), 1);
    else ::unsetenv("MAGICK_CONFIGURE_PATH");
    ::unsetenv("TMPDIR");
    TranscodingTest::TearDown();
  }

  std::unique_ptr<ImageMagick> transcoder() {
    auto& a = make_tagent();
    ImageMagickArgs args;
    args.transcoder_id = tsg::testing::TC_STUB_TRANSCODER;
    args.mount_point = mnt();
    args.app_id = "app-1";
    args.tarnel_url = fake_->url;
    args.auth_token = "token-1";
    args.settings = {{"local", true}};
    return std::make_unique<ImageMagick>(args, std::make_shared<const Config>(*a.config));
  }

  fs::path scan(const std::string& name) { return fs::path(mnt()) / "scan" / name; }

  std::pair<int, int> size_of(const std::string& path) {
    const fs::path out = dir / "size.txt";
    im_run("identify -format '%w %h' '" + path + "' > '" + out.string() + "'");
    int w = 0, h = 0;
    std::ifstream(out) >> w >> h;
    return {w, h};
  }

  // Working folders left below the temporary root.
  std::size_t leftovers(const Config& config) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(utils::get_root_tmp_dir(config), ec))
      if (e.path().filename().string().rfind("image", 0) == 0) ++n;
    return n;
  }

  std::optional<std::string> saved_policy_;
};

TEST_F(ImageMagickTest, RendersProxyAndKeyframesFromRealFiles) {
  im_run("convert -size 64x48 xc:none -fill red -draw 'circle 32 24 32 40' '" + scan("alpha.png").string() + "'");
  im_run("convert -size 3000x1000 gradient:blue-yellow '" + scan("wide.jpg").string() + "'");
  im_run("convert -size 100x50 xc:green '" + scan("small.jpg").string() + "'");
  im_run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o '" + scan("doc.pdf").string() +
         "' -c '/Helvetica findfont 40 scalefont setfont 72 700 moveto (One) show showpage 72 700 moveto (Two) show "
         "showpage'");
  struct Case {
    std::string file;
    std::pair<int, int> proxy, max_keyframe, keyframe;
  };
  const std::vector<Case> cases = {
      {"alpha.png", {64, 48}, {720, 540}, {240, 180}},
      {"wide.jpg", {2048, 683}, {960, 320}, {320, 107}},
      // Keyframes are enlarged, the proxy is not.
      {"small.jpg", {100, 50}, {960, 480}, {320, 160}},
      // pdftoppm scales each output to its height.
      {"doc.pdf", {1448, 2048}, {382, 540}, {128, 180}},
  };
  auto t = transcoder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ImageMagickResponse r = t->create_keyframes_and_proxy(
        c.file, "scan", std::nullopt,
        json::array({{{"width", 320}, {"height", 180}, {"max_number", 160}, {"file_suffix", "keyframe_map"}},
                     {{"width", 320}, {"height", 180}, {"max_number", 1}, {"file_suffix", "keyframe"}},
                     {{"width", 960}, {"height", 540}, {"max_number", 1}, {"file_suffix", "max-keyframe"}}}),
        nullptr, std::nullopt);
    ASSERT_EQ(r.errorcode, 0) << r.cmd << "\n" << r.stderr_text;
    ASSERT_EQ(r.thumbnail.size(), 3u);
    ASSERT_EQ(r.transcode.size(), 1u);
    // Widest first, each in its own folder named by its place in the request.
    EXPECT_EQ(r.thumbnail[0]["output"], (fs::path(t->tmp_dir) / "tn2" / "img-000002.jpg").string());
    EXPECT_EQ(r.thumbnail[1]["output"], (fs::path(t->tmp_dir) / "tn0" / "img-000000.jpg").string());
    EXPECT_EQ(r.transcode[0], json({{"output", (fs::path(t->tmp_dir) / "output-0.jpg").string()},
                                    {"format", "JPEG"}, {"codec", "JPEG"}, {"bit_rate", 0}}));
    EXPECT_EQ(size_of(r.transcode[0]["output"]), c.proxy);
    EXPECT_EQ(size_of(r.thumbnail[0]["output"]), c.max_keyframe);
    EXPECT_EQ(size_of(r.thumbnail[1]["output"]), c.keyframe);
    EXPECT_EQ(size_of(r.thumbnail[2]["output"]), c.keyframe);
    if (c.file == "alpha.png") {
      // The transparent corner shows the checkerboard, not black.
      const fs::path px = dir / "px.txt";
      im_run("convert '" + r.transcode[0]["output"].get<std::string>() + "' -format '%[fx:int(255*p{0,0}.r)]' info: > '" +
             px.string() + "'");
      int red = 0;
      std::ifstream(px) >> red;
      EXPECT_GT(red, 64);
    }
    delete_dir(t->tmp_dir, utils::get_root_tmp_dir(*t->config));
  }
}

TEST_F(ImageMagickTest, PdfFirstFailingCommandDecides) {
  // A pdftoppm that fails the proxy but renders every keyframe.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "pdftoppm") << "#!/bin/sh\nfor last; do :; done\n"
                                     "case \"$last\" in */output-0) echo 'proxy render failed' >&2; exit 3;; esac\n"
                                     "convert -size 10x10 xc:white \"$last.jpg\"\n";
  fs::permissions(bin / "pdftoppm", fs::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto t = transcoder();  // the programs' environment is taken here
  ::setenv("PATH", old_path.c_str(), 1);
  im_run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o '" + scan("doc.pdf").string() + "' -c 'showpage'");
  ImageMagickResponse r = t->create_keyframes_and_proxy("doc.pdf", "scan", std::nullopt,
                                                        json::array({{{"width", 320}, {"height", 180}}}), nullptr,
                                                        std::nullopt);
  EXPECT_EQ(r.errorcode, 3);
  EXPECT_NE(r.stderr_text.find("proxy render failed"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(t->tmp_dir) / "tn0" / "img-000000.jpg"));
}

TEST_F(ImageMagickTest, JobFailureTable) {
  im_declared_png(scan("bomb.png"), 20000, 20000);
  im_declared_png(scan("wide.png"), 33000, 10);
  std::ofstream(scan("list.xml")) << "<a/>";
  im_run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o '" + scan("doc.pdf").string() + "' -c 'showpage'");
  struct Case {
    std::string file;
    bool hide_pdftoppm;
    std::string error_prefix;  // of the cloud job
    std::string error_part;
    bool row_failed;  // else deleted
  };
  const std::vector<Case> cases = {
      {"bomb.png", false, "imagemagick exited with code 1: ", "resources exhausted", false},
      // The PNG reader refuses a side over the limit without a text of its own.
      {"wide.png", false, "imagemagick exited with code 1: ", "no images defined", false},
      {"list.xml", false, "Wrong transcoder used for file extension .xml", "", true},
      // Debian's policy refuses PDF to ImageMagick: the hint names the policy.
      {"doc.pdf", true, IMAGEMAGICK_NOT_AUTHORIZED_MESSAGE, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    image_magick_seams().program_available = [&](const std::string& program) {
      return !(c.hide_pdftoppm && program == "pdftoppm") && program != "exiftool";
    };
    auto t = transcoder();
    const std::string job_id = seed_job("STARTED");
    json asset = tagent_->API->create_asset("image");
    auto row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "scan", c.file, job_id, asset["id"].get<std::string>());
    row.version_id = Uuid::generate_random();
    db.atomic_save(row);
    EXPECT_EQ(t->execute_wrapper(row), 0);
    json j = cloud_job(job_id);
    EXPECT_EQ(j.value("status", ""), "FAILED");
    const std::string message = j.value("error_message", "");
    EXPECT_EQ(message.rfind(c.error_prefix, 0), 0u) << message;
    EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
    auto left = this->row(row.id);
    if (c.row_failed) {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->job_status, "Failed");
    } else {
      EXPECT_FALSE(left);
    }
    // Nothing was written: no record in the cloud, no working folder.
    const json state = fake_->state();
    for (const char* table : {"keyframes", "proxies"})
      EXPECT_TRUE(!state.contains(table) || state[table].empty()) << state[table].dump();
    EXPECT_EQ(leftovers(*t->config), 0u);
  }
}
