// The ffmpeg and ImageMagick transcoders on jobs of the edge worker: the
// input read from the row's signed URL (a clip served over loopback HTTP,
// directly or through a file-cache stand-in), the outputs named by the row's
// `spec` column uploaded into the cloud records the job names, the job steps, the
// failures and their clean-up, and signed queries kept out of logs and job
// texts.
#include "transcoding/transcoding_fixture.h"

#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/files.h"
#include "db/database.h"
#include "db/models.h"
#include "cloud/tarnel_api.h"
#include "platform/http.h"
#include "platform/outside_program.h"
#include "storage/keyframe.h"
#include "transcoding/ffmpeg.h"
#include "transcoding/ffmpeg_commands.h"
#include "transcoding/helpers.h"
#include "transcoding/image_magick.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tsg;
using namespace tsg::transcoding;

namespace {

// A loopback HTTP server over the files of one folder: "/media/<name>" with
// byte ranges; "/proxy/?url=<encoded URL>" serves the file that URL names
// (a file-cache stand-in); "/cleanup?url=..." answers 200; anything else 404.
// Every request line (path and query) is appended to `log`.
class EdgeMediaServer {
 public:
  // Writes the server script into dir, starts it as a child process and waits for its port. The
  // script binds port 0, writes the chosen number to a side file and renames that to port_file, so
  // once port_file exists its content is complete. If the child never gets that far, port stays 0,
  // which the fixture's SetUp checks.
  explicit EdgeMediaServer(const fs::path& dir) : root(dir / "served"), log(dir / "served.log") {
    fs::create_directories(root);
    const fs::path script = dir / "edge_media_server.py";
    const fs::path port_file = dir / "edge_media_server.port";
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // the child reads it. In the script, a range's end is cut to the file's last byte and a start
    // past the end answers 416. Errors while sending the body are ignored, because a client such
    // as ffmpeg may hang up once it has what it needs.
    std::ofstream(script) << R"PY(import http.server, os, re, sys, urllib.parse
root, port_file, log = sys.argv[1], sys.argv[2], sys.argv[3]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def note(self):
        with open(log, "a") as f:
            f.write(self.path + "\n")
    def media(self, path):
        m = re.fullmatch(r"/media/([A-Za-z0-9_.-]+)", path)
        if not m:
            return None
        p = os.path.join(root, m.group(1))
        return p if os.path.isfile(p) else None
    def answer(self, head):
        self.note()
        parts = urllib.parse.urlsplit(self.path)
        if parts.path == "/cleanup":
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            if not head:
                self.wfile.write(b"ok")
            return
        path = parts.path
        if path == "/proxy/":
            inner = urllib.parse.parse_qs(parts.query).get("url", [""])[0]
            path = urllib.parse.urlsplit(inner).path
        f = self.media(path)
        if f is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        data = open(f, "rb").read()
        first, last = 0, len(data) - 1
        m = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range") or "")
        if m:
            first = int(m.group(1))
            if m.group(2):
                last = min(last, int(m.group(2)))
            if first >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        if not head:
            try:
                self.wfile.write(data[first:last + 1])
            except OSError:
                pass
    def do_GET(self):
        self.answer(False)
    def do_HEAD(self):
        self.answer(True)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
server.daemon_threads = True
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
os.replace(port_file + ".tmp", port_file)
server.serve_forever()
)PY";
    // execlp returns only on failure. The child then leaves through _exit, so that it does not run
    // the exit handlers and static destructors inherited from the test process.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", script.c_str(), root.c_str(), port_file.c_str(), log.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 500 times 10 ms, about 5 s, for the script to publish its port.
    for (int i = 0; i < 500 && !fs::exists(port_file); ++i) ::usleep(10000);
    std::ifstream(port_file) >> port;
  }
  // The script serves forever, so it is killed outright, then reaped so that no zombie process
  // stays behind.
  ~EdgeMediaServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
  // A signed-style URL of a served file.
  std::string signed_url(const std::string& name) const {
    // Both query values are made up and easy to find. expect_no_signed_query searches logs and job
    // texts for them.
    return origin() + "/media/" + name + "?X-Amz-Signature=s3cr3t&X-Amz-Credential=k3y";
  }
  // The script notes a request before answering it, so an answered request is already in the log.
  // A log that does not exist reads as no requests.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Removing the file is enough while the server runs, since the script opens it for appending on
  // each request and so creates it again.
  void clear() const { fs::remove(log); }

  fs::path root;
  fs::path log;
  int port = 0;

 private:
  pid_t pid_ = -1;
};

// These ids are fixed so that the spec, the seeded cloud records and the checks all name the same
// things.
const std::string EDGE_KEYFRAME = "e0e0e0e0-0000-4000-8000-000000000001";
const std::string EDGE_KEYFRAME_MAP = "e0e0e0e0-0000-4000-8000-000000000002";
const std::string EDGE_PROXY = "e0e0e0e0-0000-4000-8000-000000000003";
const std::string EDGE_VERSION = "e0e0e0e0-0000-4000-8000-000000000004";
// The order matters, since the tests go by index: 0 must stay untouched by the transcoder, 1 is
// the transcode step and 2 the upload step.
const std::string EDGE_STEPS[3] = {"e0e0e0e0-0000-4000-8000-000000000011", "e0e0e0e0-0000-4000-8000-000000000012",
                                   "e0e0e0e0-0000-4000-8000-000000000013"};

// The media information of the served clip (4 s, 1280x720 at 25 fps, stereo AAC).
json edge_clip_media_info() {
  // This must stay in line with the clip that SetUp generates, because execute() is handed it as
  // the description of the input.
  return {{"tracks", json::array({{{"track_type", "General"}, {"format", "MPEG-4"}, {"duration", 4000}},
                                  {{"track_type", "Video"},
                                   {"format", "AVC"},
                                   {"duration", 4000},
                                   {"width", 1280},
                                   {"height", 720},
                                   {"display_aspect_ratio", "1.778"},
                                   {"frame_rate", "25.000"}},
                                  {{"track_type", "Audio"},
                                   {"format", "AAC"},
                                   {"stream_identifier", 0},
                                   {"channel_s", 2},
                                   {"bit_rate", 128000}}})}};
}

// The outputs of an edge job: one keyframe, one keyframe map and one proxy,
// each naming the cloud record it fills.
json edge_spec(const std::string& job_id, const std::string& asset_id) {
  // The proxy asks for 1920x1080 on purpose: the transcoder's configuration says 640x360, and the
  // end-to-end test checks that the configuration wins. The keyframes ask for 320x180, which is
  // the size they must have.
  json steps = json::array();
  for (const auto& id : EDGE_STEPS) steps.push_back({{"id", id}});
  return {{"job_id", job_id},
          {"asset_id", asset_id},
          {"input",
           {{"asset_id", asset_id},
            {"file_id", tsg::testing::TC_FILE_1},
            {"storage_id", tsg::testing::HELPER_STORAGE_ID},
            {"directory_path", "media"},
            {"original_name", "clip.mp4"}}},
          {"job_steps", steps},
          {"thumbnail",
           json::array({{{"id", EDGE_KEYFRAME}, {"width", 320}, {"height", 180}, {"file_suffix", "keyframe"}},
                        {{"id", EDGE_KEYFRAME_MAP},
                         {"max_number", 160},
                         {"width", 320},
                         {"height", 180},
                         {"min_interval", 200},
                         {"file_suffix", "keyframe_map"}}})},
          {"transcode", json::array({{{"id", EDGE_PROXY}, {"width", 1920}, {"height", 1080}}})}};
}

// Percent-decoding of a query value.
std::string percent_decoded(const std::string& text) {
  // "%3A" becomes ":". A percent sign with fewer than two characters after it is copied as it is,
  // and a plus sign is not turned into a space. Decoding is done once, so "%253A" gives "%3A".
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Adds to the shared transcoding fixture what an edge job needs: the media server with a generated
// clip, a transcoder configured for the edge worker, the seeded cloud records and the local row. A
// test usually calls transcoder(), creates an asset, passes its id to seed_edge_cloud() and
// edge_row(), and runs the job inside update_job_on_crash. The remaining helpers read back what
// reached the cloud fake, the temporary folder and the log.
class EdgeJobTest : public tsg::testing::TranscodingTest {
 protected:
  void SetUp() override {
    TranscodingTest::SetUp();
    ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
    // TMPDIR points here, so working_dirs() sees this test's temporary folders and no others.
    fs::create_directories(dir / "tmp");
    fs::create_directories(mnt());
    // Uploads would otherwise really wait between tries. The sleeper is shared by the whole
    // process, so TearDown puts a sleeping one back.
    tarnel::media_upload_sleeper() = [](double) {};
    server = std::make_unique<EdgeMediaServer>(dir);
    ASSERT_GT(server->port, 0);
    const std::string clip = (server->root / "clip.mp4").string();
    // Four seconds of test picture and tone, in the shape that edge_clip_media_info() describes.
    // The faststart flag moves the index to the front of the file, so a reader over HTTP can begin
    // without fetching the end first.
    const std::string cmd =
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=4:size=1280x720:rate=25 -f lavfi -i "
        "sine=frequency=440:duration=4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "
        "-movflags +faststart '" + clip + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void TearDown() override {
    // The server goes first, since its script, log and served files lie under the fixture's
    // folder.
    server.reset();
    // The argument is in seconds and usleep takes microseconds, so 1.5 becomes 1500000.
    tarnel::media_upload_sleeper() = [](double s) { ::usleep(static_cast<useconds_t>(s * 1e6)); };
    ::unsetenv("TMPDIR");
    TranscodingTest::TearDown();
  }

  // An ffmpeg transcoder of the edge worker's shape (the worker transcoder's
  // settings, a fixed minimum of temporary space), with a 640x360 proxy.
  std::unique_ptr<Ffmpeg> transcoder(const std::function<void(Config&)>& adjust = {},
                                     json edit_proxy_transcoders = json::array()) {
    // make_tagent() has to come first: its configuration is the starting point, and the tests use
    // tagent_ after calling this. The configuration is copied, so adjust changes this transcoder's
    // settings and not the shared ones.
    auto& a = make_tagent();
    Config cfg = *a.config;
    cfg.proxy_resolution = {640, 360};
    if (adjust) adjust(cfg);
    FfmpegArgs args;
    args.transcoder_id = tsg::testing::TC_STUB_TRANSCODER;
    args.app_id = "app-1";
    args.tarnel_url = fake_->url;
    args.auth_token = "token-1";
    args.settings = {{"max_transcoding_jobs", 5}, {"local", false}};
    args.system_domain_id = "domain-1";
    // 100 << 20 is 104857600 bytes, or 100 MiB.
    args.temp_dir_min_size = 100ull << 20;
    args.edit_proxy_extension_transcoders = std::move(edit_proxy_transcoders);
    return std::make_unique<Ffmpeg>(args, std::make_shared<const Config>(cfg));
  }

  // The cloud of an edge job: its asset with the records the job names,
  // the keyframe and proxy storages, the original's file, the cloud job with
  // three steps and the edge queue entry. Answers the cloud job id.
  std::string seed_edge_cloud(const std::string& asset_id) {
    // A new job id on each call keeps the cases of one test apart, although the other seeded
    // records have fixed ids.
    const std::string job_id = Uuid::generate_random().str();
    json steps = json::array();
    // Step numbers start at 1, so EDGE_STEPS[0] is step 1.
    for (int i = 0; i < 3; ++i) steps.push_back({{"id", EDGE_STEPS[i]}, {"step", i + 1}, {"status", "READY"}});
    // The keyframes and the proxy start as AWAITED. A later CLOSED therefore shows that the run
    // filled the record, and the failure test expects AWAITED to remain.
    fake_->seed(
        {{"storages", json::array({{{"id", tsg::testing::HELPER_STORAGE_ID}, {"name", "edge"}, {"method", "S3"},
                                    {"purpose", "FILES"}, {"settings", json::object()}},
                                   {{"id", "ks-1"}, {"method", "S3"}, {"purpose", "KEYFRAMES"}, {"name", "keyframes"},
                                    {"settings", json::object()}},
                                   {{"id", "ps-1"}, {"method", "S3"}, {"purpose", "PROXIES"}, {"name", "proxies"},
                                    {"settings", json::object()}}})},
         {"assets", json::array({{{"id", asset_id}, {"title", "clip"}, {"status", "ACTIVE"},
                                  {"version_id", EDGE_VERSION}}})},
         {"files", json::array({{{"id", tsg::testing::TC_FILE_1}, {"asset_id", asset_id}, {"version_id", EDGE_VERSION},
                                 {"storage_id", tsg::testing::HELPER_STORAGE_ID}, {"directory_path", "media"},
                                 {"name", "clip.mp4"}, {"original_name", "clip.mp4"}, {"type", "FILE"},
                                 {"status", "CLOSED"}}})},
         {"keyframes", json::array({{{"id", EDGE_KEYFRAME}, {"asset_id", asset_id}, {"name", "clip-keyframe.jpg"},
                                     {"type", "KEYFRAME"}, {"status", "AWAITED"}, {"method", "S3"},
                                     {"version_id", EDGE_VERSION}},
                                    {{"id", EDGE_KEYFRAME_MAP}, {"asset_id", asset_id},
                                     {"name", "clip-keyframe_map.jpg"}, {"type", "KEYFRAME_MAP"},
                                     {"status", "AWAITED"}, {"method", "S3"}, {"version_id", EDGE_VERSION}}})},
         {"proxies", json::array({{{"id", EDGE_PROXY}, {"asset_id", asset_id}, {"name", "clip-lowres.mp4"},
                                   {"status", "AWAITED"}, {"method", "S3"}, {"version_id", EDGE_VERSION}}})},
         {"jobs", json::array({{{"id", job_id}, {"status", "STARTED"}, {"type", "TRANSCODE"}, {"steps", steps}}})},
         {"edge_transcode_jobs", json::array({{{"id", job_id}, {"storage_id", tsg::testing::HELPER_STORAGE_ID}}})}});
    return job_id;
  }

  // The row the edge worker keeps for the job.
  TranscodingJobModel edge_row(const std::string& job_id, const std::string& asset_id,
                               const std::optional<std::string>& input_url) {
    TranscodingJobModel row = add_job("Started", tsg::testing::TC_STUB_TRANSCODER, "media", "clip.mp4", job_id,
                                      asset_id);
    // add_job() knows nothing of the edge fields, so they are set on the returned row and saved
    // again. Without an input_url the row stands for a job that cannot be read.
    row.version_id = Uuid(EDGE_VERSION);
    row.requested_from_tarnel = true;
    row.spec = edge_spec(job_id, asset_id).dump();
    row.input_url = input_url;
    db.atomic_save(row);
    return row;
  }

  // The same ids as in the spec, but handed to execute() as an argument of their own. They
  // therefore reach the run even when the spec cannot be decoded.
  json steps_json() const {
    json steps = json::array();
    for (const auto& id : EDGE_STEPS) steps.push_back({{"id", id}});
    return steps;
  }

  // The (status, message) PATCHes of one job step, in order.
  std::vector<std::pair<std::string, std::string>> step_patches(const std::string& job_id, const std::string& step) {
    // Only PATCH requests with an object as body count. An absent field reads as an empty string,
    // which is why a plain DONE shows up with an empty message.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : fake_->requests("jobs/" + job_id + "/steps/" + step + "/")) {
      if (r.value("method", "") != "PATCH" || !r["body"].is_object()) continue;
      out.emplace_back(r["body"].value("status", ""), r["body"].value("message", ""));
    }
    return out;
  }

  // A table in the fake's state may be an object keyed by id or a plain array, and both are
  // searched by the "id" field. An absent record gives JSON null, on which value() throws, so a
  // check on a missing record fails instead of passing by default.
  json record(const std::string& table, const std::string& id) {
    const json all = fake_->state()[table];
    for (const auto& r : all.is_object() ? all : json::object())
      if (r.value("id", "") == id) return r;
    if (all.is_array())
      for (const auto& r : all)
        if (r.value("id", "") == id) return r;
    return nullptr;
  }
  // A table that is neither an object nor an array, such as one that does not exist, counts as 0.
  std::size_t count(const std::string& table) {
    const json all = fake_->state()[table];
    return all.is_object() || all.is_array() ? all.size() : 0;
  }

  // Bytes the fake received for an upload of `kind`/`id`, written to `path`.
  bool blob_to(const std::string& kind, const std::string& id, const fs::path& path) {
    // An empty body counts as no upload, so a true answer means that real bytes were written to
    // path. The request bypasses any configured proxy, as the fake runs locally.
    utils::HttpRequest r;
    r.url = fake_->url + "/_fake/blobs/" + utils::url_encode(kind + "/" + id);
    r.no_proxy = true;
    const auto answer = utils::perform(r);
    if (answer.status != 200 || answer.body.empty()) return false;
    std::ofstream(path, std::ios::binary) << answer.body;
    return true;
  }

  // ffprobe prints the size as "320x180", which is read back as a number, one character and a
  // number. If nothing could be read the answer is {0, 0}, which matches no expected size.
  std::pair<int, int> picture_size(const fs::path& path) {
    const fs::path out = dir / "size.txt";
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" +
                            path.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    int w = 0, h = 0;
    char x = 0;
    std::ifstream(out) >> w >> x >> h;
    return {w, h};
  }

  // Counts entries at any depth whose names begin with "ffmpeg_". A temporary folder that cannot
  // be opened ends the loop at once and gives 0.
  std::size_t working_dirs() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / "tmp", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().rfind("ffmpeg_", 0) == 0) ++n;
    return n;
  }

  // The first two markers are the query values from signed_url(). The whole text is printed on a
  // failure, so the place of the leak can be seen.
  void expect_no_signed_query(const std::string& text) {
    for (const char* secret : {"s3cr3t", "k3y", "signature=sig-"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // Looks at everything the sink holds, so a test with several cases clears the sink at the start
  // of each.
  void expect_no_signed_query_in_logs() {
    for (const auto& m : sink->messages()) expect_no_signed_query(m);
  }

  // An EDIT_PROXY transcoder whose edit proxies stay on the job's storage.
  static json edit_proxy_transcoder() {
    return json::array({{{"id", "ep-1"}, {"type", "EDIT_PROXY"}, {"settings", json::object()}}});
  }

  // The same options for each run. They select the edge handling of a crash, whose effect the
  // failure test sees in the queue entry's acknowledged flag.
  static Transcoder::CrashGuardOptions edge_options() {
    Transcoder::CrashGuardOptions options;
    options.is_edge_transcode = true;
    return options;
  }

  std::unique_ptr<EdgeMediaServer> server;
};

// One edge job end to end, read directly from the signed URL and through the
// file-cache stand-in: the keyframe, the keyframe map and the proxy fill the
// records the job names, the proxy has the configured size, the steps are
// reported, and nothing of the mount point or of the signatures is used.
TEST_F(EdgeJobTest, SpecOutputsFromTheInputUrlFillTheCloudRecords) {
  if (!can_run_ffmpeg(true)) GTEST_SKIP() << "no ffmpeg";
  struct Case {
    std::string name;
    bool through_cache;
    bool edit_proxy;  // an EDIT_PROXY transcoder
  };
  const std::vector<Case> cases = {{"signed URL", false, false},
                                   {"through the file cache", true, false},
                                   {"with an edit proxy", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all cases of the loop. Without these three resets, requests and
    // messages of an earlier case would be counted in the exact checks below.
    server->clear();
    fake_->clear_requests();
    sink->clear();
    auto t = transcoder(
        [&](Config& cfg) {
          // The media server plays the cache as well, so one request log shows both routes.
          cfg.use_file_cache_proxy = c.through_cache;
          cfg.file_cache_url = server->origin() + "/";
        },
        c.edit_proxy ? edit_proxy_transcoder() : json::array());
    // Each case gets a new asset, and the records with fixed ids are seeded again for it.
    json asset = tagent_->API->create_asset("clip");
    const std::string asset_id = asset["id"].get<std::string>();
    const std::string job_id = seed_edge_cloud(asset_id);
    const std::string original = server->signed_url("clip.mp4");
    // For the cache route the row already holds the wrapped URL, with the signed one encoded
    // inside its query.
    const std::string input =
        c.through_cache ? server->origin() + "/proxy/?url=" + utils::url_encode(original) : original;
    TranscodingJobModel row = edge_row(job_id, asset_id, input);
    // The run goes through the crash guard, as in the failure test, so what the guard does around
    // a successful job is covered too. The last argument of execute() is true in each of these
    // edge runs.
    t->update_job_on_crash(
        *tagent_->API, row, "",
        [&] {
          t->execute(*tagent_->API, row, json{{"version", "5.1"}, {"configuration", "configuration:"}},
                     edge_clip_media_info(), steps_json(), true);
        },
        edge_options());

    const json job = cloud_job(job_id);
    EXPECT_EQ(job.value("status", ""), "FINISHED") << job.dump();
    // The local variable row hides the fixture's method of that name, hence this->.
    EXPECT_FALSE(this->row(row.id)) << "the row is deleted";
    // The transcode step and the upload step; the metadata step is not the transcoder's.
    EXPECT_TRUE(step_patches(job_id, EDGE_STEPS[0]).empty());
    // The whole list is compared, so an extra report, a repeated one or a different order fails as
    // well.
    EXPECT_EQ(step_patches(job_id, EDGE_STEPS[1]),
              (std::vector<std::pair<std::string, std::string>>{{"IN_PROGRESS", "Using built in transcoder"},
                                                                {"DONE", ""}}));
    EXPECT_EQ(step_patches(job_id, EDGE_STEPS[2]),
              (std::vector<std::pair<std::string, std::string>>{{"IN_PROGRESS", "Upload result"}, {"DONE", ""}}));

    // The job's records, and no other: nothing created, nothing deleted.
    EXPECT_TRUE(fake_->requests("method/S3/(keyframes|proxies)/").empty());
    for (const auto& r : fake_->requests("assets/" + asset_id + "/(keyframes|proxies)/"))
      EXPECT_NE(r.value("method", ""), "DELETE") << r.dump();
    // These are the numbers that were seeded, so a record created beside them would be noticed.
    EXPECT_EQ(count("keyframes"), 2u);
    EXPECT_EQ(count("proxies"), 1u);
    for (const auto& id : {EDGE_KEYFRAME, EDGE_KEYFRAME_MAP})
      EXPECT_EQ(record("keyframes", id).value("status", ""), "CLOSED") << id;
    EXPECT_EQ(record("proxies", EDGE_PROXY).value("status", ""), "CLOSED");
    EXPECT_EQ(record("keyframes", EDGE_KEYFRAME_MAP)["resolution"]["width"], 320);

    // The bytes behind the signed upload URLs.
    const fs::path keyframe = dir / "keyframe.jpg", map = dir / "map.jpg", proxy = dir / "proxy.mp4";
    ASSERT_TRUE(blob_to("keyframes", EDGE_KEYFRAME, keyframe));
    ASSERT_TRUE(blob_to("keyframes", EDGE_KEYFRAME_MAP, map));
    ASSERT_TRUE(blob_to("proxies", EDGE_PROXY, proxy));
    EXPECT_EQ(picture_size(keyframe), std::make_pair(320, 180));
    // The frames of the map are stacked in one column, so its width is that of one frame and its
    // height a multiple of 180. Two frames would give 360, and 360 / 180 = 2 is the least that
    // passes.
    const auto [map_w, map_h] = picture_size(map);
    EXPECT_EQ(map_w, 320);
    EXPECT_EQ(map_h % 180, 0);
    EXPECT_GT(map_h / 180, 1) << "a map of several frames";
    // The configured proxy size, not the job's.
    EXPECT_EQ(picture_size(proxy), std::make_pair(640, 360));

    // The input came from the server only; the cache is told to drop it once.
    std::size_t reads = 0;
    std::vector<std::string> cleanups;
    // The row's URL does not contain this suffix. Finding it on each cached read shows that it was
    // appended during the run.
    const std::string multiplier = "&buffer_multiplier=2000";
    for (const auto& p : server->paths()) {
      // rfind with position 0 tests only the start of the string. Clean-up calls are set aside
      // here so that they do not count as reads of the input.
      if (p.rfind("/cleanup?url=", 0) == 0) {
        cleanups.push_back(p);
        continue;
      }
      ++reads;
      if (c.through_cache) {
        EXPECT_EQ(p.rfind("/proxy/?url=", 0), 0u) << p;
        EXPECT_EQ(p.substr(p.size() - multiplier.size()), multiplier) << p;
      } else {
        EXPECT_EQ(p, "/media/clip.mp4?X-Amz-Signature=s3cr3t&X-Amz-Credential=k3y");
      }
    }
    // Without this, a run that never touched the server would pass the checks inside the loop.
    EXPECT_GT(reads, 0u);
    if (c.through_cache) {
      ASSERT_EQ(cleanups.size(), 1u);
      const std::string expected_input = input + multiplier;
      // Colons are encoded and slashes are left alone.
      EXPECT_EQ(cleanups[0].substr(std::string("/cleanup?url=").size()).rfind("http%3A//127.0.0.1%3A", 0), 0u)
          << cleanups[0];
      // The input already contains an encoded URL, so its "%3A" must travel as "%253A". Decoding
      // once has to give back exactly the address that was read, suffix included, or the cache
      // would be told to drop something else.
      EXPECT_EQ(percent_decoded(cleanups[0].substr(std::string("/cleanup?url=").size())), expected_input);
    } else {
      EXPECT_TRUE(cleanups.empty());
    }
    if (c.edit_proxy) {
      // Made by the cloud first, written by the same run, uploaded into its
      // cloud file and closed there; no local record.
      EXPECT_TRUE(sink->contains("Skip local file creation"));
      // The pattern ends at the collection's path, so it picks the request that made the edit
      // proxy and not later ones on a single record.
      const json made = fake_->requests("/edit_proxies/$");
      ASSERT_EQ(made.size(), 1u);
      std::string file_id;
      // The state is kept in a variable because looping over a member of a temporary would use it
      // after it is destroyed.
      const json state = fake_->state();
      for (const auto& f : state["files"])
        if (f.value("name", "") == "clip_editproxy.mov") file_id = f.value("id", "");
      ASSERT_FALSE(file_id.empty());
      EXPECT_EQ(record("files", file_id).value("status", ""), "CLOSED");
      const fs::path mov = dir / "edit_proxy.mov";
      ASSERT_TRUE(blob_to("files", file_id, mov));
      // The edit proxy keeps the clip's 1280x720, while the ordinary proxy of the same run is
      // scaled to 640x360.
      EXPECT_EQ(picture_size(mov), std::make_pair(1280, 720));
      EXPECT_TRUE(db_files.select<FileModel>("").empty());
    }
    // The row's folder is "media", so its absence under the mount point shows that the run wrote
    // nothing there.
    EXPECT_FALSE(fs::exists(fs::path(mnt()) / "media"));
    EXPECT_EQ(working_dirs(), 0u);
    for (const auto& text : {job.value("error_message", ""), job.dump()}) expect_no_signed_query(text);
    expect_no_signed_query_in_logs();
    EXPECT_TRUE(sink->contains("Running ffmpeg with command: "));
  }
}

// Failures of edge jobs: an input URL that cannot be read, a row without
// one, and a run that fails after the cloud made its edit proxy. Each fails
// the cloud job, leaves no working directory, keeps signatures out of the
// texts and releases an input read through the file cache.
TEST_F(EdgeJobTest, FailingInputFailsTheJobWithTheEdgeCleanUp) {
  if (!can_run_ffmpeg(true)) GTEST_SKIP() << "no ffmpeg";
  struct Case {
    std::string name;
    std::string input;        // "" no input URL; "missing" a 404; "cache" a 404 through the file cache;
                              // "clip" the served clip with montage missing from the search path
    bool media_info;          // given, so that ffmpeg itself reads the input
    bool edit_proxy;          // an EDIT_PROXY transcoder
    std::string row_status;   // "" deleted
    std::string error_prefix;
    bool acknowledged;        // by the edge clean-up
  };
  // The expected ends fall into two groups. When ffmpeg ran and exited with an error, the row is
  // deleted and the queue entry is not acknowledged. When the run stopped for another reason, the
  // row stays as Failed and the clean-up acknowledges the entry.
  const std::vector<Case> cases = {
      {"ffmpeg cannot read the URL", "missing", true, false, "", "Ffmpeg exited with code ", false},
      {"media information unreadable", "missing", false, false, "Failed", "Failed to discover media type.", true},
      {"no input URL", "", true, false, "Failed", "Job missing required data", true},
      {"through the file cache", "cache", false, false, "Failed", "Failed to discover media type.", true},
      {"edit proxy made before the failed run", "missing", true, true, "", "Ffmpeg exited with code ", false},
      {"edit proxy made before a transcoder error", "clip", true, true, "Failed", "ImageMagick is missing.", true},
  };
  // A search path with ffmpeg and ffprobe only.
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // Links to the two programs are put in a folder of their own, so that a search path of this one
  // folder finds them but no montage.
  for (const char* program : {"ffmpeg", "ffprobe"})
    if (auto found = utils::find_executable(program)) fs::create_symlink(*found, bin / program);
  // The search path belongs to the whole process, so it is saved here and set back right after
  // each run, before the helpers and the next case need it.
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server->clear();
    sink->clear();
    auto t = transcoder(
        [&](Config& cfg) {
          cfg.use_file_cache_proxy = c.input == "cache";
          cfg.file_cache_url = server->origin() + "/";
          cfg.extract_mediainfo_timeout = 20;
        },
        c.edit_proxy ? edit_proxy_transcoder() : json::array());
    json asset = tagent_->API->create_asset("clip");
    const std::string asset_id = asset["id"].get<std::string>();
    const std::string job_id = seed_edge_cloud(asset_id);
    // For the case without an input none of the branches below applies, and the row is saved with
    // no URL at all.
    std::optional<std::string> input;
    // No file of this name is ever put into the served folder, so the server answers 404.
    if (c.input == "missing") input = server->signed_url("gone.mp4");
    if (c.input == "cache") input = server->origin() + "/proxy/?url=" + utils::url_encode(server->signed_url("gone.mp4"));
    if (c.input == "clip") {
      input = server->signed_url("clip.mp4");
      ::setenv("PATH", bin.c_str(), 1);
    }
    TranscodingJobModel row = edge_row(job_id, asset_id, input);
    // Taken after seeding and before the run, as earlier cases may have left formats behind.
    // Equality afterwards shows that the run's own format is gone.
    const std::size_t formats_before = count("formats");
    // A null media information makes the run discover it from the input, which fails before ffmpeg
    // starts transcoding. With it given, the first to read the URL is ffmpeg. No exception is
    // expected out of this call: the failure has to show in the job and the row.
    t->update_job_on_crash(
        *tagent_->API, row, "",
        [&] {
          t->execute(*tagent_->API, row, json{{"version", "5.1"}, {"configuration", "configuration:"}},
                     c.media_info ? edge_clip_media_info() : json(), steps_json(), true);
        },
        edge_options());
    ::setenv("PATH", saved_path.c_str(), 1);

    const json job = cloud_job(job_id);
    EXPECT_EQ(job.value("status", ""), "FAILED") << job.dump();
    // Only the beginning is compared, because the text goes on with details such as the exit code.
    EXPECT_EQ(job.value("error_message", "").rfind(c.error_prefix, 0), 0u) << job.dump();
    expect_no_signed_query(job.dump());
    auto left = this->row(row.id);
    if (c.row_status.empty()) {
      EXPECT_FALSE(left);
    } else {
      ASSERT_TRUE(left);
      EXPECT_EQ(left->job_status, c.row_status);
    }
    const json entry = record("edge_transcode_jobs", job_id);
    // A missing flag reads as false, so the entry only has to be there for the cases that are not
    // acknowledged.
    EXPECT_EQ(entry.value("acknowledged", false), c.acknowledged) << entry.dump();
    // The transcode step carries the failure when ffmpeg ran.
    const auto transcode_step = step_patches(job_id, EDGE_STEPS[1]);
    // The other failures happen outside the ffmpeg run, so nothing is claimed about this step for
    // them. The ASSERT protects back() from an empty list.
    if (c.error_prefix.rfind("Ffmpeg", 0) == 0) {
      ASSERT_FALSE(transcode_step.empty());
      EXPECT_EQ(transcode_step.back().first, "FAILED");
      expect_no_signed_query(transcode_step.back().second);
    }
    EXPECT_TRUE(step_patches(job_id, EDGE_STEPS[2]).empty()) << "nothing was uploaded";
    // A failed run must not mark any output as filled.
    EXPECT_EQ(record("proxies", EDGE_PROXY).value("status", ""), "AWAITED");
    for (const auto& id : {EDGE_KEYFRAME, EDGE_KEYFRAME_MAP})
      EXPECT_EQ(record("keyframes", id).value("status", ""), "AWAITED") << id;
    if (c.edit_proxy) {
      // The cloud made the edit proxy's format; no local record was made,
      // and the failed run removed the format again.
      EXPECT_TRUE(sink->contains("Skip local file creation"));
      EXPECT_TRUE(db_files.select<FileModel>("").empty());
      ASSERT_FALSE(fake_->requests("/edit_proxies/$").empty());
      EXPECT_EQ(count("formats"), formats_before);
    }
    // The cache is told to drop the input even though the job failed, but only when the input was
    // read through it.
    std::size_t cleanups = 0;
    for (const auto& p : server->paths())
      if (p.rfind("/cleanup?url=", 0) == 0) ++cleanups;
    EXPECT_EQ(cleanups, c.input == "cache" ? 1u : 0u);
    EXPECT_EQ(working_dirs(), 0u);
    expect_no_signed_query_in_logs();
  }
}

// A `spec` column that is not JSON is not used: the run makes the default outputs.
TEST_F(EdgeJobTest, UndecodableSpecFallsBackToTheDefaultOutputs) {
  if (!can_run_ffmpeg(true)) GTEST_SKIP() << "no ffmpeg";
  auto t = transcoder();
  json asset = tagent_->API->create_asset("clip");
  const std::string asset_id = asset["id"].get<std::string>();
  const std::string job_id = seed_edge_cloud(asset_id);
  TranscodingJobModel row = edge_row(job_id, asset_id, server->signed_url("clip.mp4"));
  // edge_row() has already saved a valid spec, so it is replaced and the row saved again before
  // the run reads it.
  row.spec = "{not json";
  db.atomic_save(row);
  t->update_job_on_crash(
      *tagent_->API, row, "",
      [&] { t->execute(*tagent_->API, row, json::object(), edge_clip_media_info(), steps_json(), true); },
      edge_options());
  EXPECT_EQ(cloud_job(job_id).value("status", ""), "FINISHED");
  // The message names the row, and the job still finishes: a broken spec is reported but is no
  // failure.
  EXPECT_TRUE(sink->contains(row.str() + ": Failed to decode edge job data: not valid JSON"));
  // The three default keyframes (the large one among them) and one proxy.
  std::map<std::string, std::string> keyframes;
  // Only the first two names were seeded, so the third keyframe comes from the default outputs.
  const json state = fake_->state();
  for (const auto& k : state["keyframes"]) keyframes[k.value("name", "")] = k.value("status", "");
  EXPECT_EQ(keyframes, (std::map<std::string, std::string>{{"clip-keyframe.jpg", "CLOSED"},
                                                           {"clip-keyframe_map.jpg", "CLOSED"},
                                                           {"clip-max-keyframe.jpg", "CLOSED"}}));
  // The seeded proxy record is filled here too, although the spec that names it could not be used.
  EXPECT_EQ(record("proxies", EDGE_PROXY).value("status", ""), "CLOSED");
  EXPECT_EQ(working_dirs(), 0u);
}

// The ImageMagick transcoder reports the same two steps of an edge job.
TEST_F(EdgeJobTest, ImageJobReportsTheTranscodeAndUploadSteps) {
  // The seams are shared by the whole process, so they are set to their defaults in case an
  // earlier test changed them.
  image_magick_seams() = ImageMagickSeams{};
  const fs::path image = server->root / "still.jpg";
  // The picture's size has to match the 640x360 given in the media information below.
  ASSERT_EQ(std::system(("convert -size 640x360 gradient:blue-yellow '" + image.string() + "'").c_str()), 0);
  auto& a = make_tagent();
  ImageMagickArgs args;
  args.transcoder_id = tsg::testing::TC_STUB_TRANSCODER;
  args.app_id = "app-1";
  args.tarnel_url = fake_->url;
  args.auth_token = "token-1";
  args.settings = {{"max_transcoding_jobs", 5}, {"local", false}};
  ImageMagick t(args, std::make_shared<const Config>(*a.config));
  json asset = tagent_->API->create_asset("still");
  const std::string asset_id = asset["id"].get<std::string>();
  const std::string job_id = seed_edge_cloud(asset_id);
  // The input is a plain path here, not a signed URL. edge_row() names the file clip.mp4, so the
  // file name is corrected and the row saved a second time.
  TranscodingJobModel row = edge_row(job_id, asset_id, image.string());
  row.filename = "still.jpg";
  db.atomic_save(row);
  const json media_info = {{"tracks", json::array({{{"track_type", "General"}, {"format", "JPEG"}},
                                                   {{"track_type", "Image"}, {"format", "JPEG"}, {"width", 640},
                                                    {"height", 360}}})}};
  // This execute() takes no ffmpeg version argument, but the guard and its edge options are the
  // same as for the ffmpeg transcoder.
  t.update_job_on_crash(
      *tagent_->API, row, "", [&] { t.execute(*tagent_->API, row, media_info, steps_json(), true); }, edge_options());
  EXPECT_EQ(cloud_job(job_id).value("status", ""), "FINISHED") << cloud_job(job_id).dump();
  EXPECT_TRUE(step_patches(job_id, EDGE_STEPS[0]).empty());
  EXPECT_EQ(step_patches(job_id, EDGE_STEPS[1]),
            (std::vector<std::pair<std::string, std::string>>{{"IN_PROGRESS", "Using built in transcoder"},
                                                              {"DONE", ""}}));
  EXPECT_EQ(step_patches(job_id, EDGE_STEPS[2]),
            (std::vector<std::pair<std::string, std::string>>{{"IN_PROGRESS", "Upload result"}, {"DONE", ""}}));
  for (const auto& id : {EDGE_KEYFRAME, EDGE_KEYFRAME_MAP})
    EXPECT_EQ(record("keyframes", id).value("status", ""), "CLOSED") << id;
  // One still picture fills the video job's outputs as well: both keyframes and the proxy.
  EXPECT_EQ(record("proxies", EDGE_PROXY).value("status", ""), "CLOSED");
}
