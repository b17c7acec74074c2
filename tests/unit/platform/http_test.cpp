// The libcurl transport against the Python cloud fake on loopback: how each
// kind of failure surfaces, the time-out, and downloads into a file.
#include "platform/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <chrono>

#include "cloud_fake_fixture.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"

namespace tsg {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class HttpFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start(); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh();
    dir_ = testing::fresh_dir("http_test", ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static utils::HttpRequest get(const std::string& path, long timeout) {
    utils::HttpRequest request;
    request.url = fake_->url + path;
    request.timeout_seconds = timeout;
    return request;
  }

  static inline testing::SuiteCloudFake fake_;
  fs::path dir_;
};

// The time-out bounds each silence, not the whole answer.
TEST_F(HttpFake, TimeOutCutsSilenceNotASlowLiveAnswer) {
  // Ten bytes, one each 0.3 s: about three times the time-out in all, never
  // silent for as long as the time-out.
  fake_->add_fault({{"path", "^/API/slow/$"}, {"status", 200}, {"body", "12345678"}, {"trickle", 0.3}});
  utils::HttpResponse slow = utils::perform(get("/API/slow/", 1));
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "\"12345678\"");

  // The same into a file.
  fake_->add_fault({{"path", "^/API/slow/$"}, {"status", 200}, {"body", "12345678"}, {"trickle", 0.3}});
  utils::HttpRequest download = get("/API/slow/", 1);
  download.download_file_path = (dir_ / "slow.bin").string();
  EXPECT_EQ(utils::perform(download).status, 200);
  EXPECT_EQ(testing::read_file(dir_ / "slow.bin"), "\"12345678\"");

  // Silent for longer than the time-out: the read time-out error.
  fake_->add_fault({{"path", "^/API/silent/$"}, {"status", 200}, {"delay", 3}});
  EXPECT_THROW(utils::perform(get("/API/silent/", 1)), utils::HttpTimeoutError);
}

struct DownloadCase {
  const char* name;
  json fault;           // for path ^/API/blob/$
  bool replaced;        // the target holds the new body afterwards
  bool transport_error;  // perform throws
};

// The target is replaced only by a whole 2xx body; nothing else is left beside it.
TEST_F(HttpFake, DownloadReplacesTargetOnlyWithAWholeSuccessBody) {
  const DownloadCase cases[] = {
      {"200", {{"status", 200}, {"body", "new bytes"}}, true, false},
      {"404", {{"status", 404}}, false, false},
      {"503", {{"status", 503}, {"body", {{"errors", {"busy"}}}}}, false, false},
      // (always: libcurl itself sends a GET again once when a kept connection dies)
      {"dropped", {{"drop", true}, {"times", -1}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_faults();
    const fs::path target = dir_ / "target.bin";
    { std::ofstream(target) << "old content"; }
    json fault = c.fault;
    fault["path"] = "^/API/blob/$";
    fake_->add_fault(fault);
    utils::HttpRequest request = get("/API/blob/", 10);
    request.download_file_path = target.string();
    if (c.transport_error) {
      EXPECT_THROW(utils::perform(request), utils::HttpConnectionError);
    } else {
      utils::HttpResponse response = utils::perform(request);
      // An error answer keeps its body for the caller's log.
      if (response.status >= 400) {
        EXPECT_NE(response.body.find("errors"), std::string::npos) << response.body;
      }
    }
    EXPECT_EQ(testing::read_file(target), c.replaced ? "\"new bytes\"" : "old content");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"target.bin"});
  }
}

// A download never puts its file in the place of something that is not a
// regular file (a FIFO here, a device node such as /dev/null alike): it is
// refused before the request, and what stands there stays.
TEST_F(HttpFake, DownloadRefusesATargetThatIsNotARegularFile) {
  const fs::path target = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  fake_->add_fault({{"path", "^/API/blob/$"}, {"status", 200}, {"body", "new bytes"}});
  utils::HttpRequest request = get("/API/blob/", 10);
  request.download_file_path = target.string();
  EXPECT_THROW(utils::perform(request), utils::HttpError);
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(fake_->requests("^/API/blob/$").empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"fifo"});
}

// A headers-only GET ends with the headers of a 2xx answer: the size is there,
// the body is neither kept nor fetched (the source, sending it byte by byte,
// is cut off at once). An error answer keeps its body for the log.
TEST_F(HttpFake, HeadersOnlyGetEndsBeforeTheBody) {
  fake_->add_fault({{"path", "^/API/blob/$"}, {"status", 200}, {"body", std::string(100, 'x')}, {"trickle", 0.05}});
  utils::HttpRequest request = get("/API/blob/", 10);
  request.headers_only = true;
  utils::HttpResponse response = utils::perform(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length"), "102");
  EXPECT_EQ(response.body, "");
  long long sent = -1;
  for (int i = 0; i < 1500 && sent < 0; ++i) {
    for (const json& r : fake_->requests("^/API/blob/$"))
      if (r.value("body_done", false)) sent = r.value("body_sent", -1LL);
    if (sent < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(sent, 0);
  EXPECT_LE(sent, 2);

  fake_->add_fault({{"path", "^/API/blob/$"}, {"status", 404}});
  response = utils::perform(request);
  EXPECT_EQ(response.status, 404);
  EXPECT_NE(response.body.find("errors"), std::string::npos) << response.body;
}

// A TLS peer whose certificate is not trusted is a failed connection, the same
// as a refused one: the cloud client retries it and raises APIConnectionError.
TEST(HttpTls, UntrustedCertificateIsAConnectionError) {
  const fs::path dir = testing::fresh_dir("http_test", "tls");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string command = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '{}' -out '{}' "
      ">/dev/null 2>&1",
      key, cert);
  ASSERT_EQ(std::system(command.c_str()), 0);
  {
    testing::CloudFake tls("app-1", "token-1", {"--tls-cert", cert, "--tls-key", key});
    ASSERT_EQ(tls.url.rfind("https://", 0), 0u) << tls.url;

    utils::HttpRequest request;
    request.url = tls.url + "/API/files/";
    request.timeout_seconds = 10;
    try {
      utils::perform(request);
      ADD_FAILURE() << "no exception";
    } catch (const utils::HttpConnectionError& e) {
      EXPECT_TRUE(e.connect_failed) << e.what();
    }

    TarnelAPI api("app-1", tls.url, "token-1");
    std::vector<double> sleeps;
    api.sleeper = [&](double s) { sleeps.push_back(s); };
    EXPECT_THROW(api.get_storage("storage-1"), APIConnectionError);
    EXPECT_EQ(sleeps, std::vector<double>{1.0});
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tsg
