// The ImageMagick transcoder's render with the real convert, pdftoppm and
// Ghostscript on files the tests make, with the shipped policy folder, the
// failures of a job against the cloud fake, and the legacy preview pass.
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "s3rver_fixture.h"
#include "test_support.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "media/media_info.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"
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
#include <map>
#include <tuple>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

// Climbs four levels from the cloud fake's script, which must therefore lie three folders below
// the root. The policy folder and the RAW file generator are found from here, so moving that
// script breaks both.
fs::path im_source_root() {
  return tsg::testing::cloud_fake_script().parent_path().parent_path().parent_path().parent_path();
}

// Runs the line through the shell, so callers put paths in single quotes. A failed assertion
// leaves only this helper; the calling test is marked as failed but goes on.
void im_run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A PNG whose header declares w x h but which holds almost no data.
void im_declared_png(const fs::path& path, long w, long h) {
  // Lengths and checksums are computed correctly, so the chunks themselves are well formed and
  // only the declared size is out of proportion. The C++ line breaks become real ones inside the
  // shell's double quotes, which Python needs before a def, while the doubled backslashes reach
  // Python as its own escapes.
  im_run("python3 -c \"import struct,zlib,sys\n"
         "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
         "data=b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB'," + std::to_string(w) + "," +
         std::to_string(h) + ",8,2,0,0,0))+chunk(b'IDAT',zlib.compress(b'\\x00'*64))+chunk(b'IEND',b'')\n"
         "open(sys.argv[1],'wb').write(data)\" '" + path.string() + "'");
}

}  // namespace

// Gives each test the shipped ImageMagick policy, its own temporary folder and the real seams, and
// undoes all three afterwards. Environment and seams belong to the process, so anything left
// changed would reach the next test.
class ImageMagickTest : public tsg::testing::TranscodingTest {
 protected:
  void SetUp() override {
    TranscodingTest::SetUp();
    image_magick_seams() = ImageMagickSeams{};
    const char* old = std::getenv("MAGICK_CONFIGURE_PATH");
    // Copied before setenv runs, since that call may invalidate the pointer from getenv. No value
    // records that the variable was unset, which differs from an empty one.
    saved_policy_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("MAGICK_CONFIGURE_PATH", (im_source_root() / "config" / "imagemagick").c_str(), 1);
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // TMPDIR already points here, and the folder has to exist before a program is started with it.
    fs::create_directories(dir / "tmp");
    fs::create_directories(fs::path(mnt()) / "scan");
  }
  void TearDown() override {
    image_magick_seams() = ImageMagickSeams{};
    // A variable that was not set before is removed again; setting it to an empty text would not
    // be the same.
    if (saved_policy_) ::setenv("MAGICK_CONFIGURE_PATH", saved_policy_->c_str(), 1);
    else ::unsetenv("MAGICK_CONFIGURE_PATH");
    ::unsetenv("TMPDIR");
    TranscodingTest::TearDown();
  }

  // Takes a copy of the agent's configuration, so a test that needs other limits swaps t->config
  // without touching the agent. Tests call this before they use tagent_.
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

  // Reads the size with identify instead of trusting the response. Both numbers start at 0, so an
  // unreadable file gives 0x0 and fails the comparison.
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
    // If the root folder does not exist, the iterator is at its end at once and the count is 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(utils::get_root_tmp_dir(config), ec))
      if (e.path().filename().string().rfind("image", 0) == 0) ++n;
    return n;
  }

  std::optional<std::string> saved_policy_;
};

TEST_F(ImageMagickTest, RendersProxyAndKeyframesFromRealFiles) {
  // Only the middle is painted, so the corner pixel tested below is transparent in the source.
  im_run("convert -size 64x48 xc:none -fill red -draw 'circle 32 24 32 40' '" + scan("alpha.png").string() + "'");
  im_run("convert -size 3000x1000 gradient:blue-yellow '" + scan("wide.jpg").string() + "'");
  im_run("convert -size 100x50 xc:green '" + scan("small.jpg").string() + "'");
  // Has two pages, because one picture per output is expected and a render of more than the first
  // page has to show.
  im_run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o '" + scan("doc.pdf").string() +
         "' -c '/Helvetica findfont 40 scalefont setfont 72 700 moveto (One) show showpage 72 700 moveto (Two) show "
         "showpage'");
  struct Case {
    std::string file;
    std::pair<int, int> proxy, max_keyframe, keyframe;
  };
  // wide.jpg is 3000x1000: fitted into 2048x2048 it is 2048 wide and 1000 x 2048 / 3000 = 682.7,
  // so 683 high; in 320x180 its height is 106.7, so 107. alpha.png is bound by height: 540 / 48 =
  // 11.25, and 64 x 11.25 = 720. The PDF sizes have the shape of an A4 page, 1448 / 2048 being
  // about 0.707.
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
    // The request lists the widest keyframe last, while the response is expected with it first.
    // The checks on tn2 and tn0 would fail if folders were numbered after sorting.
    ImageMagickResponse r = t->create_keyframes_and_proxy(
        c.file, "scan", std::nullopt,
        json::array({{{"width", 320}, {"height", 180}, {"max_number", 160}, {"file_suffix", "keyframe_map"}},
                     {{"width", 320}, {"height", 180}, {"max_number", 1}, {"file_suffix", "keyframe"}},
                     {{"width", 960}, {"height", 540}, {"max_number", 1}, {"file_suffix", "max-keyframe"}}}),
        nullptr, std::nullopt);
    // Stops here on failure, because the checks that follow index into the results.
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
      // Prints the red value of the top left pixel on a scale of 0 to 255. Black would give about
      // 0, while the checkerboard's greys are well above 64.
      im_run("convert '" + r.transcode[0]["output"].get<std::string>() + "' -format '%[fx:int(255*p{0,0}.r)]' info: > '" +
             px.string() + "'");
      int red = 0;
      std::ifstream(px) >> red;
      EXPECT_GT(red, 64);
    }
    // The working folder outlives the call so that its files can be measured. One transcoder
    // serves all cases, so each removes its folder before the next starts.
    delete_dir(t->tmp_dir, utils::get_root_tmp_dir(*t->config));
  }
}

TEST_F(ImageMagickTest, PdfFirstFailingCommandDecides) {
  // A pdftoppm that fails the proxy but renders every keyframe.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The empty loop leaves the last argument in $last, which is the output name without its
  // extension. The stub exits with 3 for the proxy and makes a picture for any other name, so a
  // later command would succeed if it were run.
  std::ofstream(bin / "pdftoppm") << "#!/bin/sh\nfor last; do :; done\n"
                                     "case \"$last\" in */output-0) echo 'proxy render failed' >&2; exit 3;; esac\n"
                                     "convert -size 10x10 xc:white \"$last.jpg\"\n";
  fs::permissions(bin / "pdftoppm", fs::perms::owner_all);
  // Kept as a string of its own, because the setenv that follows may invalidate what getenv
  // returned.
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto t = transcoder();  // the programs' environment is taken here
  ::setenv("PATH", old_path.c_str(), 1);
  // Runs after PATH is back to normal; only the transcoder keeps the one that finds the stub.
  im_run("gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -o '" + scan("doc.pdf").string() + "' -c 'showpage'");
  ImageMagickResponse r = t->create_keyframes_and_proxy("doc.pdf", "scan", std::nullopt,
                                                        json::array({{{"width", 320}, {"height", 180}}}), nullptr,
                                                        std::nullopt);
  // The code is that of the proxy command. Had the loop gone on, the keyframe's exit code of 0
  // could have hidden it.
  EXPECT_EQ(r.errorcode, 3);
  EXPECT_NE(r.stderr_text.find("proxy render failed"), std::string::npos);
  // The stub would have written this file, so its absence shows that no command followed the
  // failed one.
  EXPECT_FALSE(fs::exists(fs::path(t->tmp_dir) / "tn0" / "img-000000.jpg"));
}

TEST_F(ImageMagickTest, JobFailureTable) {
  // The two pictures break different limits: 20000 x 20000 is 400 million pixels in area, while
  // 33000 x 10 has a small area but one very long side.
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
    // Set before the transcoder is made. Hiding pdftoppm for the last case sends the PDF to
    // ImageMagick, where the policy applies. The function refers to c and so is good for this
    // round only; the next case replaces it and the tear-down clears the last.
    image_magick_seams().program_available = [&](const std::string& program) {
      return !(c.hide_pdftoppm && program == "pdftoppm") && program != "exiftool";
    };
    auto t = transcoder();
    const std::string job_id = seed_job("STARTED");
    json asset = tagent_->API->create_asset("image");
    auto row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "scan", c.file, job_id, asset["id"].get<std::string>());
    row.version_id = Uuid::generate_random();
    // The version has to be in the database before the run, since row is only this test's copy.
    db.atomic_save(row);
    // The return value is 0 although the job fails; the failure shows in the cloud job and in the
    // local row.
    EXPECT_EQ(t->execute_wrapper(row), 0);
    json j = cloud_job(job_id);
    EXPECT_EQ(j.value("status", ""), "FAILED");
    const std::string message = j.value("error_message", "");
    EXPECT_EQ(message.rfind(c.error_prefix, 0), 0u) << message;
    // An empty part is found at position 0 of any text, so those cases test the start of the
    // message alone.
    EXPECT_NE(message.find(c.error_part), std::string::npos) << message;
    // The local variable row hides the fixture's function of the same name, hence this->.
    auto left = this->row(row.id);
    if (c.row_failed) {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->job_status, "Failed");
    } else {
      EXPECT_FALSE(left);
    }
    // Nothing was written: no record in the cloud, no working folder.
    const json state = fake_->state();
    // The fake may have no such table at all when nothing was created, which counts the same as an
    // empty one.
    for (const char* table : {"keyframes", "proxies"})
      EXPECT_TRUE(!state.contains(table) || state[table].empty()) << state[table].dump();
    EXPECT_EQ(leftovers(*t->config), 0u);
  }
}

// ---- mended faults ----------------------------------------------------------------------

namespace {

// A loopback HTTP server: GET /sized/<n> answers n bytes with Content-Length,
// /open/<n> the same without one (the body ends with the connection),
// /stall/<n> announces n bytes, sends 100 and falls silent, /hang/<n> never
// answers; /proxy/... answers a few bytes that are no image, /cleanup
// answers 200. Every request path is appended to the log file.
class ImRawServer {
 public:
  // Returns once the server has told its port or the wait has run out. In the second case port is
  // still 0, and the tests check that before they ask for a URL.
  explicit ImRawServer(const fs::path& dir) : log(dir / "raw_server.log") {
    const fs::path script = dir / "raw_server.py";
    const fs::path port_file = dir / "raw_server.port";
    // The port is written to a .tmp file that is then renamed, so the wait below cannot read a
    // half-written number. HTTP/1.0 closes the connection after each answer, which is what ends an
    // /open body. Each request has its own thread, so one that sleeps for 30 seconds does not hold
    // up the others.
    std::ofstream(script) << R"(import http.server, sys, time
LOG = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def do_GET(self):
        with open(LOG, "a") as f:
            f.write(self.path + "\n")
        parts = self.path.partition("?")[0].strip("/").split("/")
        kind = parts[0]
        if kind in ("proxy", "cleanup"):
            body = b"not an image" if kind == "proxy" else b""
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = int(parts[1])
        if kind == "hang":
            time.sleep(30)
            return
        self.send_response(200)
        if kind in ("sized", "stall"):
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if kind == "stall":
            self.wfile.write(b"x" * 100)
            self.wfile.flush()
            time.sleep(30)
            return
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
    // If python3 cannot be started, the child leaves with _exit, which skips the exit handlers and
    // buffers it inherited from the test program. With exit or a return, a second copy of the
    // tests would act on them.
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), port_file.c_str(), log.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 500 x 10 ms = 5 seconds for the file to appear.
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) ::usleep(10000);
    std::ifstream(port_file) >> port;
  }
  ~ImRawServer() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process this user may
    // signal. The waitpid in this branch collects the child so that no zombie is left.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const {
    // Every URL carries the same signature in its query, so a test can look for that one word to
    // see whether a query has leaked into a message.
    return "http://127.0.0.1:" + std::to_string(port) + path + "?X-Amz-Signature=s3cr3t";
  }
  // The request paths so far.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // If no request has come yet the file does not exist, and the list is simply empty.
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  fs::path log;
  int port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST_F(ImageMagickTest, RawDownloadIsCountedAndContained) {
  ImRawServer server(dir);
  ASSERT_GT(server.port, 0);
  auto t = transcoder();
  // The configuration is held as const, so it is copied, changed and put back as a whole. The
  // limit is 1 << 20 = 1048576 bytes.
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
  // The limit itself is already too much: 1048576 bytes are refused. /open sends no length, so the
  // 3000000 bytes can only be noticed by counting while they arrive.
  const std::vector<Case> cases = {
      {"under the limit, sized", "/sized/1000", "a.nef", "", 1000},
      {"under the limit, open-ended", "/open/5000", "b.nef", "", 5000},
      {"at the limit, sized", "/sized/1048576", "c.nef", RAW_FILE_TOO_LARGE_MESSAGE, 0},
      {"over the limit, open-ended", "/open/3000000", "d.nef", RAW_FILE_TOO_LARGE_MESSAGE, 0},
      {"a name that climbs out", "/sized/10", "../e.nef", "File name leaves the download folder: ../e.nef", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One level deeper than needed, so that ../e.nef would land in dir/raw, where the test can
    // look for it and then clear it away.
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
        // Reached only if the download did not throw. It records the failure without ending the
        // test, so the remaining cases still run.
        ADD_FAILURE() << "no error";
      } catch (const TranscoderError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // Nothing is left: no part file, nothing beside the folder.
      EXPECT_TRUE(fs::is_empty(work));
      // Checked apart from the folder, since a file written through ../ would leave the folder
      // itself empty.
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
  // The address is on this machine at a port where no server is expected, so convert fails and its
  // error text has a reason to quote the URL.
  const std::string url = "http://127.0.0.1:9/media/a.jpg?X-Amz-Signature=s3cr3t";
  ImageMagickResponse r = t->create_keyframes_and_proxy(
      "a.jpg", "media", url, json::array({{{"width", 320}, {"height", 180}}}), nullptr, std::nullopt,
      json{{"tracks", json::array({{{"track_type", "General"}, {"format", "JPEG"}},
                                   {{"track_type", "Image"}, {"format", "JPEG"}, {"width", 10}, {"height", 10}}})}});
  // Removed before the checks, so the messages compared are those of the render.
  logging::remove_sink(sink);
  // The render has to fail, otherwise stderr would have no error in which the query could show up.
  EXPECT_NE(r.errorcode, 0);
  // Only the query is cut: the address stays in the command, so a reader can still tell which file
  // was meant.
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
  // The extraction runs the real program, so without it there is nothing to test.
  if (!utils::can_run_util("exiftool", true)) GTEST_SKIP() << "no exiftool";
  const fs::path raw = dir / "raw";
  fs::create_directories(raw);
  im_raw_files(raw);
  struct Case {
    std::string file;
    bool extracted;
    bool warned;
  };
  // Having no usable preview is a normal result, with neither a path nor a warning. A file that
  // cannot be read also gives no path, but does give a warning. Callers can tell the two apart by
  // that.
  for (const Case c : {Case{"two.nef", true, false}, Case{"thumb.nef", false, false}, Case{"missing.nef", false, true}}) {
    SCOPED_TRACE(c.file);
    const fs::path out = dir / ("out_" + c.file);
    fs::create_directories(out);
    EmbeddedJpgResult r = extract_embedded_jpg((raw / c.file).string(), out.string());
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.path.has_value(), c.extracted);
    EXPECT_EQ(r.warning.has_value(), c.warned) << r.warning.value_or("");
    if (r.warning) EXPECT_EQ(r.warning->rfind("error running exiftool: ", 0), 0u);
    // The checks below need an extracted file, and of these cases only two.nef has one. That is
    // why the expected name is written out: the stem followed by _extracted.jpg.
    if (!r.path) continue;
    EXPECT_EQ(*r.path, (out / "two_extracted.jpg").string());
    // The larger JPEG, with the RAW file's tags.
    EXPECT_EQ(size_of(*r.path), std::make_pair(800, 600));
    const fs::path make = dir / "make.txt";
    im_run("exiftool -s3 -Make '" + *r.path + "' > '" + make.string() + "'");
    // With -s3 ExifTool prints the bare value and a line break, so the break is part of the
    // comparison.
    EXPECT_EQ(tsg::testing::read_file(make), "NIKON CORPORATION\n");
  }
}

TEST_F(ImageMagickTest, EdgeJobOverTheRawLimitFailsWithoutLeftovers) {
  ImRawServer server(dir);
  ASSERT_GT(server.port, 0);
  auto t = transcoder();
  Config limited = *t->config;
  // About a third of the 3000000 bytes the server sends. As /open gives no length, the transfer
  // has already begun when the limit is met.
  limited.max_image_download_file_size = 1 << 20;
  t->config = std::make_shared<const Config>(limited);
  const std::string job_id = seed_job("STARTED");
  json asset = tagent_->API->create_asset("raw");
  auto row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "scan", "big.nef", job_id,
                     asset["id"].get<std::string>());
  row.input_url = server.url("/open/3000000");
  // Saved before the run, so the last check can tell whether the row in the database still has
  // this URL.
  db.atomic_save(row);
  Transcoder::CrashGuardOptions options;
  options.is_edge_transcode = true;
  // The exception from execute is meant to reach the guard, which turns it into the cloud job's
  // error. The message must arrive word for word, with no prefix added.
  t->update_job_on_crash(
      *tagent_->API, row, mnt(), [&] { t->execute(*tagent_->API, row, nullptr, nullptr, true); }, options);
  json j = cloud_job(job_id);
  EXPECT_EQ(j.value("status", ""), "FAILED");
  EXPECT_EQ(j.value("error_message", ""), RAW_FILE_TOO_LARGE_MESSAGE);
  EXPECT_EQ(leftovers(*t->config), 0u);
  // The row, when kept, still names its own input.
  if (auto left = this->row(row.id)) EXPECT_EQ(left->input_url, server.url("/open/3000000"));
}

// ---- the legacy preview pass ------------------------------------------------------------

TEST_F(ImageMagickTest, PreviewPassRendersEachKeyframeAlone) {
  if (!fs::exists("/usr/bin/s3rver")) GTEST_SKIP() << "s3rver is not installed (scripts/install-deps)";
  tsg::testing::S3rverProcess peer(dir / "s3rver");
  // The storage has to be known to the fake before the pass starts, since the keyframes it makes
  // are expected there as closed records.
  fake_->seed({{"s3_peers", json::array({{{"id", "default"}, {"endpoint", peer.endpoint}, {"bucket", "tsg"},
                                          {"directory", (dir / "s3rver").string()}}})},
               {"storages", json::array({{{"id", "ks-1"}, {"method", "S3"}, {"purpose", "KEYFRAMES"},
                                          {"name", "keyframes"}, {"settings", json::object()}}})}});
  image_magick_seams().program_available = [](const std::string& program) { return program != "exiftool"; };
  im_run("convert -size 3000x1000 gradient:blue-yellow '" + scan("wide.jpg").string() + "'");
  std::ofstream(scan("broken.jpg")) << "not an image";
  auto t = transcoder();
  const std::string preview = tsg::constants::IMAGE_MAGICK_PREVIEW_TRANSCODER_ID;
  json wide_asset = tagent_->API->create_asset("wide");
  json broken_asset = tagent_->API->create_asset("broken");
  // Preview rows are made without a cloud job, so a failure has no job to report to and is looked
  // for in the log instead.
  auto wide = add_job("Queued", preview, "scan", "wide.jpg", std::nullopt, wide_asset["id"].get<std::string>());
  auto broken = add_job("Queued", preview, "scan", "broken.jpg", std::nullopt, broken_asset["id"].get<std::string>());
  // Another row of the same path keeps that path's cached media information.
  auto other = add_job("Queued", tsg::testing::TC_STUB_TRANSCODER, "scan", "wide.jpg");
  const json facts = {{"tracks", json::array({{{"track_type", "General"}, {"format", "JPEG"}}})}};
  // Both paths get cached facts by hand, so the end of the test can tell which entry was dropped.
  // The one for wide.jpg must survive, because other still refers to it; the one for broken.jpg
  // has no row left that needs it.
  utils::set_files_media_info_cache(scan("wide.jpg").string(), utils::media_info_from_json(facts));
  utils::set_files_media_info_cache(scan("broken.jpg").string(), utils::media_info_from_json(facts));
  auto sink = std::make_shared<tsg::testing::CaptureSink>();
  logging::add_sink(sink);
  // The function passed in says that the agent was not interrupted, so both rows are worked
  // through.
  t->create_previews(*tagent_->API, 100, [] { return false; });
  logging::remove_sink(sink);

  // One KEYFRAME record per entry of the keyframe list, each a single image
  // of its own size, named by its suffix.
  std::map<std::string, json> made;
  const json state = fake_->state();
  for (const auto& k : state["keyframes"]) {
    // The broken file must leave no record, so each keyframe has to belong to the asset of
    // wide.jpg.
    EXPECT_EQ(k.value("asset_id", ""), wide_asset["id"].get<std::string>()) << k.dump();
    // Keyed by name, so two records with the same name would merge into one and the count of three
    // below would fail.
    made[k.value("name", "")] = k;
  }
  ASSERT_EQ(made.size(), 3u) << state["keyframes"].dump();
  // Both 320-wide entries give 320x107, since 1000 x 320 / 3000 is 106.7. The entry called
  // keyframe_map is thus a single picture here as well, not a strip of many.
  for (const auto& [name, width, height] : {std::tuple<std::string, int, int>{"wide-keyframe_map.jpg", 320, 107},
                                            {"wide-keyframe.jpg", 320, 107},
                                            {"wide-max-keyframe.jpg", 960, 320}}) {
    SCOPED_TRACE(name);
    // Checked before made[name] is used, because that operator would add an empty entry for a
    // missing name.
    ASSERT_TRUE(made.count(name));
    EXPECT_EQ(made[name].value("type", ""), "KEYFRAME");
    EXPECT_EQ(made[name].value("status", ""), "CLOSED");
    EXPECT_EQ(made[name]["resolution"], json({{"width", width}, {"height", height}}))
        << made[name].dump();
  }
  // The broken file fails its preview quietly; both preview rows are gone,
  // the other row is untouched.
  EXPECT_TRUE(sink->contains("Transcode preview of file " + scan("broken.jpg").string() +
                             " failed: imagemagick exited with code 1: "));
  EXPECT_TRUE(sink->contains("Fetched transcode request from single keyframe transcoding queue"));
  EXPECT_FALSE(row(wide.id));
  EXPECT_FALSE(row(broken.id));
  ASSERT_TRUE(row(other.id));
  EXPECT_EQ(row(other.id)->job_status, "Queued");
  EXPECT_TRUE(utils::get_files_media_info_cache(scan("wide.jpg").string()));
  EXPECT_FALSE(utils::get_files_media_info_cache(scan("broken.jpg").string()));
  EXPECT_EQ(leftovers(*t->config), 0u);

  // An interrupted agent stops before the next row, which stays queued.
  auto waiting = add_job("Queued", preview, "scan", "wide.jpg", std::nullopt, wide_asset["id"].get<std::string>());
  // A type of its own, so that the check below is met only by the function given in this test and
  // not by some other runtime error.
  struct Stopped : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // The first function reports an interruption, and the last is then called and throws. The
  // exception has to pass out of create_previews without the row being taken.
  EXPECT_THROW(t->create_previews(*tagent_->API, 100, [] { return true; }, {},
                                  [](const std::string& text) { throw Stopped(text); }),
               Stopped);
  ASSERT_TRUE(row(waiting.id));
  EXPECT_EQ(row(waiting.id)->job_status, "Queued");
}

TEST_F(ImageMagickTest, RawDownloadEndsWhenThePeerFallsSilent) {
  ImRawServer server(dir);
  ASSERT_GT(server.port, 0);
  auto t = transcoder();
  Config quick = *t->config;
  // Far shorter than the server's 30 seconds of silence, so the client has to give up before the
  // peer does.
  quick.timeout = 2;  // the client's time-out (30 s at the least as a setting)
  t->config = std::make_shared<const Config>(quick);
  // The first stops after 100 of the 1000000 bytes it announced, the second before any header.
  // Both a broken-off body and a missing answer must run into the time-out.
  for (const std::string path : {"/stall/1000000", "/hang/1000"}) {
    SCOPED_TRACE(path);
    const fs::path work = dir / "raw" / "work";
    fs::remove_all(dir / "raw");
    fs::create_directories(work);
    TranscodingJobModel job;
    job.filename = "a.nef";
    job.input_url = server.url(path);
    try {
      t->download_raw_image(job, work.string());
      ADD_FAILURE() << "no error";
    } catch (const TranscoderError& e) {
      const std::string text = e.what();
      // The message gives the address without the query, which the next check confirms by looking
      // for the signature.
      EXPECT_EQ(text.rfind("Download of http://127.0.0.1:" + std::to_string(server.port) + path + " failed: ", 0), 0u)
          << text;
      EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    }
    // The part file is gone and the row keeps its URL.
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_EQ(job.input_url, server.url(path));
  }
}

TEST_F(ImageMagickTest, EdgeInputReadThroughTheFileCacheIsReleased) {
  ImRawServer server(dir);
  ASSERT_GT(server.port, 0);
  image_magick_seams().program_available = [](const std::string& program) { return program != "exiftool"; };
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port);
  // The space and the query have to be encoded to fit inside another URL, so a wrong or missing
  // encoding shows up.
  const std::string original = "https://bucket.example/media/a b.nef?X-Amz-Signature=s3cr3t";
  // The original address is encoded once here, as the value of the cache's url parameter.
  const std::string through_cache = origin + "/proxy/?url=" + utils::url_encode(original);
  struct Case {
    std::string name;
    bool cache_on;
    std::string input_url;
    bool released;
  };
  // The second case reaches the very same server, but as localhost. The configured address is
  // compared as written, so this input does not count as read through the cache. In the third case
  // the address matches but the setting is off.
  const std::vector<Case> cases = {
      {"read through the cache", true, through_cache, true},
      {"another address", true, "http://localhost:" + std::to_string(server.port) + "/proxy/?url=x", false},
      {"cache off", false, through_cache, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the paths of the case before. The server opens the log anew for each request, so the
    // file comes back by itself.
    fs::remove(server.log);
    auto t = transcoder();
    Config edge = *t->config;
    edge.use_file_cache_proxy = c.cache_on;
    // Ends in a slash, while the input URL continues with /proxy; the two must still be recognised
    // as the same server.
    edge.file_cache_url = origin + "/";
    t->config = std::make_shared<const Config>(edge);
    const std::string job_id = seed_job("STARTED");
    json asset = tagent_->API->create_asset("raw");
    auto row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "scan", "a.nef", job_id,
                       asset["id"].get<std::string>());
    row.input_url = c.input_url;
    db.atomic_save(row);
    Transcoder::CrashGuardOptions options;
    options.is_edge_transcode = true;
    // The downloaded copy is no image: the job fails, and the input is
    // released all the same.
    t->update_job_on_crash(
        *tagent_->API, row, mnt(), [&] { t->execute(*tagent_->API, row, nullptr, nullptr, true); }, options);
    EXPECT_EQ(cloud_job(job_id).value("status", ""), "FAILED");
    std::vector<std::string> cleanups;
    for (const auto& p : server.paths())
      if (p.rfind("/cleanup", 0) == 0) cleanups.push_back(p);
    if (!c.released) {
      // The text after << is built only when the check fails, and then the list has an entry, so
      // front() is not called on an empty one.
      EXPECT_TRUE(cleanups.empty()) << cleanups.front();
    } else {
      // Exactly one request: releasing the same input twice would fail here too.
      ASSERT_EQ(cleanups.size(), 1u);
      // The whole input URL, percent-encoded but for its slashes.
      const std::string prefix = "/cleanup?url=http%3A//127.0.0.1%3A" + std::to_string(server.port) + "/proxy/%3Furl%3D";
      EXPECT_EQ(cleanups[0].rfind(prefix, 0), 0u) << cleanups[0];
      // The original was encoded once inside the input URL, and the cleanup request encodes that
      // URL again. The percent signs of the first pass therefore arrive as %25, and the expected
      // text needs two calls.
      EXPECT_EQ(cleanups[0].substr(prefix.size()), utils::url_encode(utils::url_encode(original)));
    }
    EXPECT_EQ(leftovers(*t->config), 0u);
  }
}

TEST_F(ImageMagickTest, CmykImageIsRenderedInSrgb) {
  const fs::path icc = "/usr/share/color/icc/ghostscript";
  if (!fs::exists(icc / "default_cmyk.icc")) GTEST_SKIP() << "no Ghostscript ICC profiles";
  // Red on the left, blue on the right, stored as CMYK. MediaInfo names the
  // TIFF's colour space CMYK, the JPEG's (YCCK-coded, as libjpeg writes CMYK)
  // YUVK.
  for (const char* name : {"cmyk.tif", "cmyk.jpg"})
    im_run("convert -size 200x200 xc:red xc:blue +append -colorspace CMYK '" + scan(name).string() + "'");
  // The order matters: the first profile says what the CMYK values mean, the second is the one
  // they are converted to.
  const std::vector<std::string> profiles = {(icc / "default_cmyk.icc").string(), (icc / "default_rgb.icc").string()};
  const std::string with_profiles = "-profile " + profiles[0] + " -profile " + profiles[1] + " -auto-orient";
  struct Case {
    std::string name;
    std::string file;
    std::string profiles_for;   // the extension the profiles are configured for
    std::string expected_part;  // of the command
  };
  // The profiles need both the extension and a colour space named CMYK. The TIFF fails the first
  // condition in the second case. The JPEG fails the other, because its colour space is reported
  // as YUVK, although .jpg is configured. Both then fall back to -colorspace sRGB.
  const std::vector<Case> cases = {
      {"CMYK TIFF with its profiles", "cmyk.tif", ".tif", with_profiles},
      {"CMYK TIFF, profiles of another extension", "cmyk.tif", ".jpg", "-colorspace sRGB -auto-orient"},
      {"YCCK JPEG", "cmyk.jpg", ".jpg", "-colorspace sRGB -auto-orient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = transcoder();
    // Set on the finished transcoder, which is made anew for each case so that no profiles carry
    // over.
    t->image_convert_profiles = {{c.profiles_for, profiles}};
    ImageMagickResponse r = t->create_keyframes_and_proxy(
        c.file, "scan", std::nullopt, json::array({{{"width", 320}, {"height", 180}, {"max_number", 1}}}), nullptr,
        std::nullopt);
    ASSERT_EQ(r.errorcode, 0) << r.cmd << "\n" << r.stderr_text;
    EXPECT_NE(r.cmd.find(c.expected_part), std::string::npos) << r.cmd;
    // Looks at the proxy and the keyframe, since both are written by the same command after the
    // colour conversion.
    for (const std::string out : {r.transcode[0]["output"].get<std::string>(), r.thumbnail[0]["output"].get<std::string>()}) {
      const fs::path facts = dir / "facts.txt";
      // The source is 400x200, with red and blue side by side. The two samples lie 5 pixels in
      // from the upper corners, well away from the seam, where scaling mixes the colours.
      im_run("convert '" + out + "' -format '%[colorspace] %[fx:int(255*p{5,5}.r)] %[fx:int(255*p{5,5}.b)] " +
             "%[fx:int(255*p{w-5,5}.r)] %[fx:int(255*p{w-5,5}.b)]' info: > '" + facts.string() + "'");
      std::string space;
      int left_r = 0, left_b = 0, right_r = 0, right_b = 0;
      // The order must follow the format above: colour space, then red and blue on the left, then
      // red and blue on the right.
      std::ifstream(facts) >> space >> left_r >> left_b >> right_r >> right_b;
      EXPECT_EQ(space, "sRGB") << out;
      // Red stays red and blue blue (a print profile dulls them somewhat).
      EXPECT_GT(left_r, left_b + 100) << out;
      // The margin is smaller than for red. Both compare two channels of one pixel, so swapped or
      // inverted colours fail while a duller shade passes.
      EXPECT_GT(right_b, right_r + 60) << out;
    }
    delete_dir(t->tmp_dir, utils::get_root_tmp_dir(*t->config));
  }
}

TEST_F(ImageMagickTest, SilentExiftoolIsAReadTimeout) {
  // An ExifTool that prints nothing and does not end.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path pid_file = dir / "exiftool.pid";
  // The shell writes its own process number and then becomes sleep through exec, so the number in
  // the file is that of the program that stays silent.
  std::ofstream(bin / "exiftool") << "#!/bin/sh\necho $$ > '" << pid_file.string() << "'\nexec sleep 30\n";
  fs::permissions(bin / "exiftool", fs::perms::owner_all);
  std::ofstream(scan("a.nef")) << "raw";
  Environment env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Split at the first equals sign only, because a value may contain more of them.
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Only the copy handed to the extraction finds the stub first; the environment of the test
  // itself does not change.
  env["PATH"] = bin.string() + ":" + env["PATH"];
  const fs::path out = dir / "out";
  fs::create_directories(out);
  // The time-out is 1 second against a sleep of 30, so the result cannot come from the program
  // ending by itself.
  EmbeddedJpgResult r = extract_embedded_jpg(scan("a.nef").string(), out.string(), 1, env);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.path);
  // A time-out has its own flag and must not be reported a second time as a warning.
  EXPECT_FALSE(r.warning);
  EXPECT_TRUE(fs::is_empty(out));
  // The silent program was ended, not left behind.
  int pid = 0;
  std::ifstream(pid_file) >> pid;
  // Stops if no number was read, because kill with 0 would address the test's own process group.
  ASSERT_GT(pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A program that was ended but
  // not waited for would still exist as a zombie, so this also shows that it was collected.
  EXPECT_NE(::kill(pid, 0), 0);
}
