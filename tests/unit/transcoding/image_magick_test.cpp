// The ImageMagick transcoder's render with the real convert, pdftoppm and
// Ghostscript on files the tests make, with the shipped policy folder, and
// the failures of a job against the cloud fake.
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "test_support.h"
#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "platform/program_probes.h"
#include "transcoding/image_magick.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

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

// ---- mended faults ----------------------------------------------------------------------

namespace {

// A loopback HTTP server: GET /sized/<n> answers n bytes with Content-Length,
// /open/<n> the same without one (the body ends with the connection).
class ImRawServer {
 public:
  explicit ImRawServer(const fs::path& dir) {
    const fs::path script = dir / "raw_server.py";
    const fs::path port_file = dir / "raw_server.port";
    std::ofstream(script) << R"(import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        kind, size = self.path.partition("?")[0].strip("/").split("/")
        size = int(size)
        self.send_response(200)
        if kind == "sized":
            self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"x" * 65536
        try:
            while size > 0:
                n = min(size, len(block))
                self.wfile.write(block[:n])
                size -= n
        except OSError:
            pass
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1] + ".tmp", "w").write(str(server.server_address[1]))
import os; os.replace(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
)";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) ::usleep(10000);
    std::ifstream(port_file) >> port;
  }
  ~ImRawServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path + "?X-Amz-Signature=s3cr3t";
  }
  int port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(ImageMagickTest, RawDownloadIsCountedAndContained) {
  ImRawServer server(dir);
  ASSERT_GT(server.port, 0);
  auto t = transcoder();
  Config limited = *t->config;
  limited.max_image_download_file_size = 1 << 20;
  t->config = std::make_shared<const Config>(limited);
  struct Case {
    std::string name;
    std::string path;
    std::string filename;
    std::string error;  // empty: downloaded whole
    std::uintmax_t size;
  };
  const std::vector<Case> cases = {
      {"under the limit, sized", "/sized/1000", "a.nef", "", 1000},
      {"under the limit, open-ended", "/open/5000", "b.nef", "", 5000},
      {"at the limit, sized", "/sized/1048576", "c.nef", RAW_FILE_TOO_LARGE_MESSAGE, 0},
      {"over the limit, open-ended", "/open/3000000", "d.nef", RAW_FILE_TOO_LARGE_MESSAGE, 0},
      {"a name that climbs out", "/sized/10", "../e.nef", "File name leaves the download folder: ../e.nef", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir / "raw" / "work";
    fs::remove_all(dir / "raw");
    fs::create_directories(work);
    TranscodingJobModel job;
    job.filename = c.filename;
    job.input_url = server.url(c.path);
    if (c.error.empty()) {
      const std::string path = t->download_raw_image(job, work.string());
      EXPECT_EQ(path, (work / c.filename).string());
      EXPECT_EQ(fs::file_size(path), c.size);
      // This run's input only: the row keeps its URL.
      EXPECT_EQ(job.input_url, server.url(c.path));
    } else {
      try {
        t->download_raw_image(job, work.string());
        ADD_FAILURE() << "no error";
      } catch (const TranscoderError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // Nothing is left: no part file, nothing beside the folder.
      EXPECT_TRUE(fs::is_empty(work));
      EXPECT_FALSE(fs::exists(dir / "raw" / "e.nef"));
    }
  }
  // A URL naming a local file is refused.
  TranscodingJobModel local;
  local.filename = "f.nef";
  local.input_url = "file:///etc/hostname";
  fs::create_directories(dir / "raw" / "work");
  EXPECT_THROW(t->download_raw_image(local, (dir / "raw" / "work").string()), TranscoderError);
  EXPECT_TRUE(fs::is_empty(dir / "raw" / "work"));
}

TEST_F(ImageMagickTest, UrlQueriesStayOutOfLogsAndResults) {
  auto sink = std::make_shared<tsg::testing::CaptureSink>();
  logging::add_sink(sink);
  auto t = transcoder();
  const std::string url = "http://127.0.0.1:9/media/a.jpg?X-Amz-Signature=s3cr3t";
  ImageMagickResponse r = t->create_keyframes_and_proxy(
      "a.jpg", "media", url, json::array({{{"width", 320}, {"height", 180}}}), nullptr, std::nullopt,
      json{{"tracks", json::array({{{"track_type", "General"}, {"format", "JPEG"}},
                                   {{"track_type", "Image"}, {"format", "JPEG"}, {"width", 10}, {"height", 10}}})}});
  logging::remove_sink(sink);
  EXPECT_NE(r.errorcode, 0);
  EXPECT_NE(r.cmd.find("http://127.0.0.1:9/media/a.jpg"), std::string::npos) << r.cmd;
  for (const auto& text : {r.cmd, r.stderr_text, r.stdout_text}) EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  EXPECT_TRUE(sink->contains("Running ImageMagick convert with command: convert"));
  for (const auto& m : sink->messages()) EXPECT_EQ(m.find("s3cr3t"), std::string::npos) << m;
}

// ---- RAW previews -----------------------------------------------------------------------

namespace {

// TIFF-structured RAW files: "two.nef" holds a 160x120 JPEG in IFD0 and an
// 800x600 one as the JpgFromRaw of its SubIFD; "thumb.nef" only a thumbnail
// in IFD1. Both name their maker in IFD0.
void im_raw_files(const fs::path& dir) {
  im_run("python3 '" + (im_source_root() / "tests" / "e2e" / "raw_files.py").string() + "' '" + dir.string() + "'");
}

}  // namespace

TEST_F(ImageMagickTest, EmbeddedRawPreviewTable) {
  if (!utils::can_run_util("exiftool", true)) GTEST_SKIP() << "no exiftool";
  const fs::path raw = dir / "raw";
  fs::create_directories(raw);
  im_raw_files(raw);
  struct Case {
    std::string file;
    bool extracted;
    bool warned;
  };
  for (const Case c : {Case{"two.nef", true, false}, Case{"thumb.nef", false, false}, Case{"missing.nef", false, true}}) {
    SCOPED_TRACE(c.file);
    const fs::path out = dir / ("out_" + c.file);
    fs::create_directories(out);
    EmbeddedJpgResult r = extract_embedded_jpg((raw / c.file).string(), out.string());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.path.has_value(), c.extracted);
    EXPECT_EQ(r.warning.has_value(), c.warned) << r.warning.value_or("");
    if (r.warning) EXPECT_EQ(r.warning->rfind("error running exiftool: ", 0), 0u);
    if (!r.path) continue;
    EXPECT_EQ(*r.path, (out / "two_extracted.jpg").string());
    // The larger JPEG, with the RAW file's tags.
    EXPECT_EQ(size_of(*r.path), std::make_pair(800, 600));
    const fs::path make = dir / "make.txt";
    im_run("exiftool -s3 -Make '" + *r.path + "' > '" + make.string() + "'");
    EXPECT_EQ(tsg::testing::read_file(make), "NIKON CORPORATION\n");
  }
}

TEST_F(ImageMagickTest, EdgeJobOverTheRawLimitFailsWithoutLeftovers) {
  ImRawServer server(dir);
  ASSERT_GT(server.port, 0);
  auto t = transcoder();
  Config limited = *t->config;
  limited.max_image_download_file_size = 1 << 20;
  t->config = std::make_shared<const Config>(limited);
  const std::string job_id = seed_job("STARTED");
  json asset = tagent_->API->create_asset("raw");
  auto row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "scan", "big.nef", job_id,
                     asset["id"].get<std::string>());
  row.input_url = server.url("/open/3000000");
  db.atomic_save(row);
  Transcoder::CrashGuardOptions options;
  options.is_edge_transcode = true;
  t->update_job_on_crash(
      *tagent_->API, row, mnt(), [&] { t->execute(*tagent_->API, row, nullptr, nullptr, true); }, options);
  json j = cloud_job(job_id);
  EXPECT_EQ(j.value("status", ""), "FAILED");
  EXPECT_EQ(j.value("error_message", ""), RAW_FILE_TOO_LARGE_MESSAGE);
  EXPECT_EQ(leftovers(*t->config), 0u);
  // The row, when kept, still names its own input.
  if (auto left = this->row(row.id)) EXPECT_EQ(left->input_url, server.url("/open/3000000"));
}
