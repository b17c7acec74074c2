// The Elemental Server client and transcoder against the stand-in
// (tests/fakes/elemental/server.py), the cloud fake and, for the uploads, a
// real s3rver bucket: request signing, the job document, the answers read,
// every bad-answer mode, a refused certificate, and the polls of Started rows.
#include "transcoding/elemental.h"
#include "transcoding/elemental_client.h"

#include "cloud_fake_fixture.h"
#include "fake_process_fixture.h"
#include "s3rver_fixture.h"
#include "transcoding/transcoding_fixture.h"

#include "core/config/config.h"
#include "core/constants.h"
#include "core/files.h"
#include "db/database.h"
#include "storage/keyframe.h"
#include "transcoding/helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tsg::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace cst = tsg::constants;

// The share as the server names it. The tests place the same share at an ordinary local folder, so
// a path may hold this prefix or the local one, and the code under test has to translate between
// them.
const std::string SERVER_MOUNT = "/data/mnt/share";

// ---- signing -----------------------------------------------------------------------------

TEST(ElementalAuthToken, HandWorkedVectorAndUnsignedServers) {
  // inner = md5("/jobs/42/status" "api-user" "0123456789abcdef" "1700003600")
  //       = 54128f2e8d9ef19d94dd37e6e64810a9
  // key   = md5("0123456789abcdef" + inner) = e7ffb145054a662ed5ca2a0d577731ad
  utils::HttpHeaders expected = {{"X-Auth-User", "api-user"},
                                 {"X-Auth-Expires", "1700003600"},
                                 {"X-Auth-Key", "e75f5836fad52780c104894deaafcc97"}};
  // The expiry is the given time plus 3600 seconds, so 1700000000 gives 1700003600. The three
  // headers must come back in this order too, because the job status test below reads the key as
  // the third entry.
  EXPECT_EQ(utils::create_elemental_auth_token("/jobs/42/status", "api-user", "0123456789abcdef", 1700000000),
            expected);
  // A user without a key, a key without a user, and neither of them: one empty half is enough for
  // an empty header list, which means the request goes out unsigned.
  struct Case {
    std::string user, key;
  } unsigned_cases[] = {{"", "0123456789abcdef"}, {"api-user", ""}, {"", ""}};
  for (const auto& c : unsigned_cases)
    EXPECT_TRUE(utils::create_elemental_auth_token("/jobs", c.user, c.key, 1700000000).empty()) << c.user << c.key;
}

TEST(ElementalServerRecord, BothCredentialKeysMustBePresent) {
  // Empty credentials are a valid setting for a server that needs no signature. The trailing slash
  // of the URL has to be dropped, since request paths that begin with a slash are appended to it.
  // The three group orders are left out here and fall back to 1, 2 and 3.
  json base = {{"base_url", "http://127.0.0.1:1/"}, {"username", ""}, {"api_key", ""}, {"profile", "7"}};
  utils::ElementalServer s = utils::ElementalServer::from_settings(base);
  EXPECT_EQ(s.base_url, "http://127.0.0.1:1");
  EXPECT_EQ(s.proxy_output_group_order, 1);
  EXPECT_EQ(s.keyframe_output_group_order, 2);
  EXPECT_EQ(s.keyframe_map_output_group_order, 3);
  EXPECT_TRUE(s.remove_uploaded_transcode_files);
  // Each round erases one key from a fresh copy, so the throw can only be due to that key. An
  // absent credential is an error, while the empty one in the base settings is not.
  for (const char* key : {"username", "api_key", "base_url"}) {
    json missing = base;
    missing.erase(key);
    EXPECT_THROW(utils::ElementalServer::from_settings(missing), std::invalid_argument) << key;
  }
}

TEST(ElementalPaths, ServerPathsMapBelowTheMountPointOnly) {
  // The mount point is given with a trailing slash, which must not change the mapping. The config
  // pointer is null because mapping a path neither sends a request nor reads a timeout.
  transcoding::Elemental t("5b5b5b5b-0000-4000-8000-00000000e1e1", 1,
                           {{"base_url", "http://127.0.0.1:1"}, {"username", ""}, {"api_key", ""},
                            {"mount_point", SERVER_MOUNT + "/"}, {"profile", "p"}},
                           "/srv/storage", nullptr, {1280, 720}, std::nullopt);
  // A case without a local path must throw. Paths are normalised before the comparison:
  // "/data/mnt//share/./out/a.jpg" becomes "/data/mnt/share/out/a.jpg" and passes, while
  // "/out/../../x" below the mount ends as "/data/mnt/x" and is refused. "/data/mnt/shared" begins
  // with the same characters but is another folder, so a plain prefix test would wrongly accept
  // it. The mount point itself is refused as well.
  struct Case {
    std::string server_path;
    std::optional<std::string> local;
  } cases[] = {
      {SERVER_MOUNT + "/out/proxy/F/clip.mp4", "/srv/storage/out/proxy/F/clip.mp4"},
      {"/data/mnt//share/./out/a.jpg", "/srv/storage/out/a.jpg"},
      {SERVER_MOUNT + "/out/../media/a.jpg", "/srv/storage/media/a.jpg"},
      {SERVER_MOUNT + "/../../etc/passwd", std::nullopt},
      {SERVER_MOUNT + "/out/../../x", std::nullopt},
      {"/data/mnt/shared/x.jpg", std::nullopt},
      {"/data/mnt/other/x.jpg", std::nullopt},
      {SERVER_MOUNT, std::nullopt},
      {"share/x.jpg", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.local) {
      EXPECT_EQ(t.local_path_of(c.server_path), *c.local) << c.server_path;
    } else {
      EXPECT_THROW(t.local_path_of(c.server_path), utils::PathOutsideRootError) << c.server_path;
    }
  }
}

// ---- the client through its transport seam ---------------------------------------------------

struct Recorded {
  // Requests in the order they were sent, so that tests can check their number as well as their
  // content.
  std::vector<utils::HttpRequest> requests;
  // The answer handed out for the next request. It is read when the request is made, so a test can
  // change it between two calls on the same client.
  std::string body;
  int status = 200;
};

// The client keeps a reference to the record inside its transport, so the record must outlive the
// client. The time-out of 17 seconds is an odd value on purpose of comparison: a test that finds
// 17 in a request knows it came from the constructor.
utils::ElementalClient seam_client(Recorded& r, const std::string& user = "u", const std::string& key = "k") {
  utils::ElementalServer s = utils::ElementalServer::from_settings(
      {{"base_url", "http://elemental.invalid"}, {"username", user}, {"api_key", key},
       {"mount_point", SERVER_MOUNT}, {"profile", "9"}});
  utils::ElementalClient client(s, 17);
  // The half second checks that the clock is cut to whole seconds before signing: 1700000000.5
  // must still give the expiry 1700003600.
  client.clock = [] { return 1700000000.5; };
  // Replaces the network completely. The request is copied into the record before the answer is
  // built, and the host name in the settings is never looked up.
  client.transport = [&r](const utils::HttpRequest& request) {
    r.requests.push_back(request);
    utils::HttpResponse response;
    response.status = r.status;
    response.body = r.body;
    return response;
  };
  return client;
}

TEST(ElementalClientAnswers, JobStatusTable) {
  // A missing status reads as "unknown" and a missing percentage as 0. A percentage must be a
  // number as a whole: "4x" gives 0, not 4, and does not make the call fail.
  struct Case {
    const char* body;
    std::string status;
    int progress;
  } cases[] = {
      {"<job href=\"/jobs/7\"><status>running</status><pct_complete>42</pct_complete></job>", "running", 42},
      {"<job><status>pending</status></job>", "pending", 0},
      {"<job><pct_complete>12</pct_complete></job>", "unknown", 12},
      {"<job><status>running</status><pct_complete>4x</pct_complete></job>", "running", 0},
  };
  for (const auto& c : cases) {
    Recorded r;
    r.body = c.body;
    utils::ElementalClient client = seam_client(r);
    EXPECT_EQ(client.job_status("7"), std::make_pair(c.status, c.progress)) << c.body;
    // Exactly one request: the status call neither retries nor asks for anything else first. The
    // assertion has to stop the test here, since the next line reads the first entry.
    ASSERT_EQ(r.requests.size(), 1u);
    const auto& q = r.requests[0];
    EXPECT_EQ(q.url, "http://elemental.invalid/api/jobs/7/status?format=xml");
    EXPECT_EQ(q.timeout_seconds, 17);
    // With redirects off, the signed headers are sent only to the configured server and not to an
    // address that an answer names.
    EXPECT_FALSE(q.follow_redirects);
    EXPECT_TRUE(q.verify_tls);
    EXPECT_EQ(utils::find_header(q.headers, "accept"), "application/xml");
    EXPECT_EQ(utils::find_header(q.headers, "content-type"), "application/xml");
    EXPECT_EQ(utils::find_header(q.headers, "X-Auth-Expires"), "1700003600");
    // The signature covers "/jobs/7/status" alone. The "/api" prefix and the "?format=xml" query
    // of the URL above are not part of the signed text, and including either would give a
    // different key.
    auto expected = utils::create_elemental_auth_token("/jobs/7/status", "u", "k", 1700000000);
    EXPECT_EQ(utils::find_header(q.headers, "X-Auth-Key"), expected[2].second);
  }
}

TEST(ElementalClientAnswers, UnsignedRequestsCarryNoAuthHeadersAndFixedTimeOuts) {
  Recorded r;
  // The list wraps every category in an object of its own, and the client must return the inner
  // objects: the one entry here becomes {"id": 1}. The same body also serves the connectivity
  // call, which only needs a good status.
  r.body = "{\"preset_categories\": [{\"preset_categories\": {\"id\": 1}}]}";
  utils::ElementalClient client = seam_client(r, "", "");
  EXPECT_TRUE(client.test_connectivity());
  EXPECT_EQ(client.preset_categories(), json::array({{{"id", 1}}}));
  // The server lists the mount under its network name, "//srv/share", while the clip lies below
  // "/data/mnt/share". The two agree in the folder name "share", which is enough for a match;
  // "other" is not in the list and gives false.
  r.body = "<mount_points><mount_point><mount_folder>//srv/share</mount_folder><status>mounted</status>"
           "</mount_point></mount_points>";
  EXPECT_TRUE(client.check_mount("/data/mnt/share/media/clip.mp4"));
  EXPECT_FALSE(client.check_mount("/data/mnt/other/clip.mp4"));
  // One connectivity call, one category call and two mount checks. The second mount check asks the
  // server again, so the list is not kept from the first.
  ASSERT_EQ(r.requests.size(), 4u);
  // The connectivity check uses its own 3 seconds and the mount check 30, in place of the 17 given
  // to the constructor. The mount page also lies outside "/api", as the URL below shows.
  EXPECT_EQ(r.requests[0].timeout_seconds, 3);
  EXPECT_EQ(r.requests[1].url, "http://elemental.invalid/api/preset_categories?per_page=1000&format=json");
  EXPECT_EQ(utils::find_header(r.requests[1].headers, "accept"), "application/json");
  EXPECT_EQ(r.requests[2].timeout_seconds, 30);
  EXPECT_EQ(r.requests[2].url, "http://elemental.invalid/settings/mount_points");
  for (const auto& q : r.requests) {
    EXPECT_FALSE(utils::find_header(q.headers, "X-Auth-User"));
    EXPECT_FALSE(utils::find_header(q.headers, "X-Auth-Key"));
    EXPECT_TRUE(utils::find_header(q.headers, "User-Agent"));
  }
}

TEST(ElementalClientAnswers, ConnectivityErrorTexts) {
  // The error text is picked in three steps: the "error" field of a JSON body, else the raw body,
  // else the standard phrase for the status, so an empty 404 reads "Not Found".
  struct Case {
    int status;
    const char* body;
    const char* text;
  } cases[] = {{401, "{\"error\": \"bad user\"}", "bad user"}, {503, "down for a while", "down for a while"},
               {404, "", "Not Found"}};
  for (const auto& c : cases) {
    Recorded r;
    r.status = c.status;
    r.body = c.body;
    utils::ElementalClient client = seam_client(r);
    // A try block is used because the test looks at the text and status of the exception. If
    // nothing is thrown, the line after the call records the failure.
    try {
      client.test_connectivity();
      ADD_FAILURE() << "no error for " << c.status;
    } catch (const utils::ElementalConnectivityError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.status_code, c.status);
    }
  }
}

TEST(ElementalClientAnswers, JobDocumentInOrderWithTextsEscaped) {
  Recorded r;
  r.status = 201;
  r.body = "<job href=\"/jobs/31\"><id>31</id></job>";
  utils::ElementalClient client = seam_client(r);
  // The input path is relative and gets the mount point in front of it. Group 2 is left out on
  // purpose of the check that only the orders in the map appear in the document, in ascending
  // order.
  EXPECT_EQ(client.create_job("media/a&b <1>.mov", {{1, "/d/a/proxy/F/"}, {3, "/d/c/keyframe_map/F/"}}), "31");
  ASSERT_EQ(r.requests.size(), 1u);
  EXPECT_EQ(r.requests[0].method, "POST");
  EXPECT_EQ(r.requests[0].url, "http://elemental.invalid/api/jobs?format=xml");
  // Creating a job is not idempotent. On a reused connection that the server has just closed, the
  // client could not tell whether the job was created, so this request must ask for a new one.
  EXPECT_TRUE(r.requests[0].fresh_connection);
  // The document is compared as a whole, so the order of the elements counts: input, output
  // groups, then profile. The characters &, < and > of the file name must be escaped, otherwise
  // the XML would be malformed or name another file.
  EXPECT_EQ(*r.requests[0].body,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<job><input><file_input><uri>/data/mnt/share/media/a&amp;b &lt;1&gt;.mov</uri></file_input></input>"
            "<output_group><order>1</order><file_group_settings><destination><uri>/d/a/proxy/F/</uri></destination>"
            "</file_group_settings></output_group>"
            "<output_group><order>3</order><file_group_settings><destination><uri>/d/c/keyframe_map/F/</uri>"
            "</destination></file_group_settings></output_group>"
            "<profile>9</profile></job>\n");
}

// ---- the stand-in --------------------------------------------------------------------------

fs::path elemental_script() { return cloud_fake_script().parent_path().parent_path() / "elemental" / "server.py"; }

// Runs the fake server as a child process and drives it through its "/_fake" paths. Those calls
// build their own requests instead of using the client under test, so an error in the client
// cannot hide in the setup.
class ElementalStandIn : public FakeProcess {
 public:
  // Port 0 lets the system choose a free port, so tests can run side by side; the real address is
  // known only from the returned URL. Extra arguments add credentials or a TLS certificate.
  ElementalStandIn(const fs::path& share, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"/usr/bin/python3", elemental_script().string(), "--share", share.string(),
                                     "--mount-point", SERVER_MOUNT, "--port", "0", "--exit-with-parent"};
    args.insert(args.end(), extra.begin(), extra.end());
    url = start(std::move(args), "Elemental stand-in", true);
  }
  std::string url;

  // A null body sends no body and no content type. A status other than 200 throws, so a broken
  // setup stops the test instead of looking like a result of the code under test.
  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    utils::HttpRequest r;
    r.method = method;
    r.url = url + path;
    r.no_proxy = true;
    r.verify_tls = false;  // the tests' own control calls only
    if (!body.is_null()) {
      r.body = body.dump();
      r.headers = {{"Content-Type", "application/json"}};
    }
    utils::HttpResponse response = utils::perform(r);
    if (response.status != 200) throw std::runtime_error("stand-in control " + path + ": " + response.body);
    // An empty answer becomes a null value, because the JSON parser throws on empty input.
    return response.body.empty() ? json() : json::parse(response.body);
  }
  // The mode is a JSON value so that null can be passed to return to normal answers. The path is a
  // pattern that limits the mode to matching requests; without one it is left out of the body. A
  // new call replaces the mode set before.
  void mode(const json& m, const std::string& path = "") {
    json body = {{"mode", m}};
    if (!path.empty()) body["path"] = path;
    control("POST", "/_fake/mode", body);
  }
  // A state is a status with an optional percentage, such as "running:42". Jobs keep the states
  // that were set when they were created, so several jobs with different scripts can live side by
  // side.
  void script(const std::vector<std::string>& states) { control("POST", "/_fake/script", {{"states", states}}); }
  void profile(const std::string& id, const std::vector<std::string>& destinations) {
    control("POST", "/_fake/profiles", {{id, destinations}});
  }
  json jobs() { return control("GET", "/_fake/jobs"); }
};

json server_settings(const std::string& url, const std::string& user = "", const std::string& key = "") {
  return {{"base_url", url}, {"username", user}, {"api_key", key}, {"mount_point", SERVER_MOUNT}, {"profile", "p1"}};
}

class ElementalClientStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the name of the running test, so tests of this fixture do not share
    // files.
    dir = fresh_dir("tsg_elemental_client", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "share");
    sink = std::make_shared<CaptureSink>();
    logging::add_sink(sink);
    old_level = logging::get_level();
    // The level is global to the process, so the old one is kept and restored at the end. Debug
    // lines have to be captured too, or the check for logged secrets would miss them.
    logging::set_level(logging::Level::DEBUG);
  }
  void TearDown() override {
    logging::set_level(old_level);
    logging::remove_sink(sink);
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<CaptureSink> sink;
  logging::Level old_level{};
};

TEST_F(ElementalClientStandIn, DestinationsFollowTheProfileAndTheOrders) {
  ElementalStandIn server(dir / "share");
  // Group orders count from 1 into this list: order 4 means "/out/D". The second folder ends in a
  // slash and the others do not, yet the resulting paths must have exactly one slash between their
  // parts.
  server.profile("p1", {"/out/A", "/out/B/", "/out/C", "/out/D"});
  TranscodingJobModel job;
  job.file_id = Uuid("f1f1f1f1-0000-4000-8000-000000000001");
  const std::string f = job.file_id.str();
  struct Case {
    int proxy, keyframe, map;
    std::map<int, std::string> expected;
  } cases[] = {
      {1, 2, 3, {{1, "/out/A/proxy/" + f + "/"}, {2, "/out/B/keyframe/" + f + "/"}, {3, "/out/C/keyframe_map/" + f + "/"}}},
      {4, 1, 2, {{4, "/out/D/proxy/" + f + "/"}, {1, "/out/A/keyframe/" + f + "/"}, {2, "/out/B/keyframe_map/" + f + "/"}}},
  };
  for (const auto& c : cases) {
    json s = server_settings(server.url);
    s["proxy_output_group_order"] = c.proxy;
    s["keyframe_output_group_order"] = c.keyframe;
    s["keyframe_map_output_group_order"] = c.map;
    transcoding::Elemental t("5b5b5b5b-0000-4000-8000-00000000e1e1", 2, s, (dir / "share").string(), nullptr,
                             {1280, 720}, std::nullopt);
    EXPECT_EQ(t.get_new_output_group_destinations(job), c.expected);
  }
  json s = server_settings(server.url);
  // The profile has four folders, so order 5 points past the end. This must be reported as a bad
  // answer of the server and not read beyond the list.
  s["keyframe_map_output_group_order"] = 5;
  transcoding::Elemental short_profile("5b5b5b5b-0000-4000-8000-00000000e1e1", 2, s, (dir / "share").string(), nullptr,
                                       {1280, 720}, std::nullopt);
  EXPECT_THROW(short_profile.get_new_output_group_destinations(job), utils::ElementalResponseError);
}

TEST_F(ElementalClientStandIn, SignedServerAcceptsTheSignatureAndNoSecretIsLogged) {
  // A value that no ordinary log line contains, so that a plain text search for it in the messages
  // is reliable.
  const std::string key = "k3y-never-logged-5e1f";
  ElementalStandIn server(dir / "share", {"--username", "api-user", "--api-key", key});
  server.profile("p1", {"/data/mnt/share/o1", "/data/mnt/share/o2", "/data/mnt/share/o3"});
  utils::ElementalClient good(utils::ElementalServer::from_settings(server_settings(server.url, "api-user", key)), 10);
  EXPECT_TRUE(good.test_connectivity());
  EXPECT_EQ(good.create_job("media/clip.mp4", {{1, "/data/mnt/share/o1/proxy/F/"}}), "1");
  EXPECT_EQ(good.job_status("1").first, "pending");

  // The user name is right and only the key differs, so the refusal comes from the signature. The
  // same 401 surfaces as a connectivity error from the test call and as a status error from the
  // job call.
  utils::ElementalClient wrong(utils::ElementalServer::from_settings(server_settings(server.url, "api-user", "other")),
                               10);
  EXPECT_THROW(wrong.test_connectivity(), utils::ElementalConnectivityError);
  try {
    wrong.job_status("1");
    ADD_FAILURE() << "a wrong key was accepted";
  } catch (const utils::ElementalStatusError& e) {
    EXPECT_EQ(e.status_code, 401);
  }
  auto requests = server.control("GET", "/_fake/requests");
  ASSERT_FALSE(requests.empty());
  for (const auto& m : sink->messages()) {
    EXPECT_EQ(m.find(key), std::string::npos) << m;
    for (const auto& r : requests)
      if (r["headers"].contains("X-Auth-Key"))
        EXPECT_EQ(m.find(r["headers"]["X-Auth-Key"].get<std::string>()), std::string::npos) << m;
  }
}

TEST_F(ElementalClientStandIn, BadAnswersGiveClearErrors) {
  ElementalStandIn server(dir / "share");
  server.profile("p1", {"/data/mnt/share/o1", "/data/mnt/share/o2", "/data/mnt/share/o3"});
  // The short time-out keeps the silent case below to about two seconds.
  utils::ElementalClient client(utils::ElementalServer::from_settings(server_settings(server.url)), 2);
  // The job is created while the server still answers normally. The later errors therefore come
  // from the mode alone, and the last check can ask for the same job again.
  ASSERT_EQ(client.create_job("media/clip.mp4"), "1");

  server.mode("garbage");
  EXPECT_THROW(client.job_status("1"), utils::ElementalResponseError);
  EXPECT_THROW(client.get_output_filenames("1"), utils::ElementalResponseError);
  EXPECT_THROW(client.create_job("media/clip.mp4"), utils::ElementalResponseError);

  server.mode("500");
  try {
    client.job_status("1");
    ADD_FAILURE() << "no error for 500";
  } catch (const utils::ElementalStatusError& e) {
    EXPECT_EQ(e.status_code, 500);
  }
  // The exception carries the status, while the body of the answer goes to the log. A maintainer
  // reading the log depends on this line for the server's own explanation.
  EXPECT_TRUE(sink->contains("Elemental server returned: <errors><error>Internal error</error></errors>"));
  EXPECT_THROW(client.test_connectivity(), utils::ElementalConnectivityError);

  server.mode("unknown_job");
  try {
    client.job_status("1");
    ADD_FAILURE() << "no error for an unknown job";
  } catch (const utils::ElementalStatusError& e) {
    // The server reports a job it does not know with 400, not with 404, so code that looks for a
    // missing job has to expect this value.
    EXPECT_EQ(e.status_code, 400);
  }

  server.mode("no_href");
  EXPECT_THROW(client.create_job("media/clip.mp4"), utils::ElementalResponseError);

  // The pattern silences only URLs whose path ends in "/status". A request that gets no answer
  // must end in a time-out error, distinct from the status and response errors above.
  server.mode("silence", "/status$");
  EXPECT_THROW(client.job_status("1"), utils::HttpTimeoutError);
  // Null brings back normal answers. The job is still pending, and the same client works again
  // after its time-out.
  server.mode(nullptr);
  EXPECT_EQ(client.job_status("1").first, "pending");
}

TEST_F(ElementalClientStandIn, SelfSignedCertificateIsRefused) {
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout " + key.string() + " -out " + cert.string() +
                          " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ElementalStandIn server(dir / "share", {"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_EQ(server.url.rfind("https://", 0), 0u) << server.url;
  utils::ElementalClient client(utils::ElementalServer::from_settings(server_settings(server.url)), 5);
  try {
    client.test_connectivity();
    ADD_FAILURE() << "the self-signed certificate was trusted";
  } catch (const utils::HttpConnectionError& e) {
    // A refused certificate counts as a failure to connect, not as an answer with an error status.
    EXPECT_TRUE(e.connect_failed) << e.what();
  }
  // The server itself answers: only its certificate was refused.
  EXPECT_EQ(server.control("GET", "/_fake/jobs"), json::array());
}

// ---- the transcoder ---------------------------------------------------------------------------

const std::string EL_TRANSCODER = "5b5b5b5b-0000-4000-8000-00000000e1e1";
// Used both for the job rows and for the asset in the cloud fake, so that the uploads of a job
// belong to the version the asset has.
const std::string EL_VERSION = "b2b2b2b2-0000-4000-8000-000000000001";

class ElementalTranscoderTest : public TranscodingTest {
 protected:
  void SetUp() override {
    TranscodingTest::SetUp();
    // The seams are global and may be replaced by a test, so they are reset both here and at the
    // end.
    transcoding::elemental_seams() = transcoding::ElementalSeams{};
    // Waits between upload attempts return at once, which keeps the tests fast.
    tarnel::media_upload_sleeper() = [](double) {};
    share = dir / "mnt";
    server = std::make_unique<ElementalStandIn>(share);
    server->profile("p1", {SERVER_MOUNT + "/.elemental/o1", SERVER_MOUNT + "/.elemental/o2",
                           SERVER_MOUNT + "/.elemental/o3"});
  }
  void TearDown() override {
    // The transcoder goes before the servers it talks to. The seams are reset afterwards, since a
    // test may have stored functions there that refer to its own local variables.
    transcoder.reset();
    server.reset();
    s3.reset();
    transcoding::elemental_seams() = transcoding::ElementalSeams{};
    TranscodingTest::TearDown();
  }

  // Extra settings override the defaults. The agent's config is constant, so a copy takes the new
  // time-out. The returned reference is valid until the next call or the end of the test.
  transcoding::Elemental& make_transcoder(json extra = json::object(), long timeout = 10) {
    make_tagent();
    json s = server_settings(server->url);
    s.update(extra);
    Config cfg = *tagent_->config;
    cfg.timeout = timeout;
    transcoder = std::make_unique<transcoding::Elemental>(EL_TRANSCODER, 3, s, share.string(),
                                                          std::make_shared<const Config>(cfg),
                                                          std::pair<int, int>{1280, 720}, std::nullopt);
    return *transcoder;
  }

  // A Started row with an Elemental job of the stand-in and a cloud job.
  TranscodingJobModel started_row(const std::string& filename, const std::vector<std::string>& states) {
    server->script(states);
    TranscodingJobModel job = add_job(cst::TRANSCODING_STATUS_STARTED, EL_TRANSCODER, "media", filename, seed_job("STARTED"));
    job.version_id = Uuid(EL_VERSION);
    job.transcoder_job_id = transcoder->client.create_job("media/" + filename,
                                                          transcoder->get_new_output_group_destinations(job));
    // Saves the version and the Elemental job number. Without this a poll would not see them,
    // since it loads its rows from the database.
    db.atomic_save(job);
    return job;
  }

  void poll() {
    // Rows are loaded anew for each poll, and only Started ones. A row that failed or was removed
    // in an earlier poll is therefore not asked about again.
    auto jobs = transcoding::get_transcoder_jobs_started(EL_TRANSCODER);
    transcoder->update(*tagent_->API, jobs, share.string());
  }

  // A clip in the share, an s3rver bucket and the cloud's storages and asset.
  bool prepare_uploads() {
    // Returns false when s3rver or ffmpeg is not available or the clip cannot be made, and the
    // tests then skip themselves instead of failing.
    if (!fs::exists("/usr/bin/s3rver") || !transcoding::can_run_ffmpeg(true)) return false;
    fs::create_directories(share / "media");
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x180:rate=25 -f lavfi -i "
                            "sine=duration=3 -c:v libx264 -preset ultrafast -c:a aac -shortest " +
                            (share / "media" / "clip.mp4").string();
    if (std::system(cmd.c_str()) != 0) return false;
    s3 = std::make_unique<S3rverProcess>(dir / "s3rver");
    // The uploads need four things in the cloud: an S3 peer that points to the local bucket, the
    // asset with the version of the job rows, a storage for keyframes and one for proxies.
    fake_->seed({{"s3_peers", json::array({{{"id", "default"}, {"endpoint", s3->endpoint}, {"bucket", "tsg"},
                                            {"directory", (dir / "s3rver").string()}}})},
                 {"assets", json::array({{{"id", TC_ASSET_1}, {"title", "clip"}, {"status", "ACTIVE"},
                                          {"version_id", EL_VERSION}}})},
                 {"storages", json::array({{{"id", Uuid::generate_random().str()}, {"method", "S3"},
                                            {"purpose", "KEYFRAMES"}, {"name", "keyframes"}, {"settings", json::object()}},
                                           {{"id", Uuid::generate_random().str()}, {"method", "S3"},
                                            {"purpose", "PROXIES"}, {"name", "proxies"}, {"settings", json::object()}}})}});
    return true;
  }

  // Gives type and status of the media records that are not deleted. Proxies have no type of their
  // own and appear under the table name "proxies".
  std::vector<std::pair<std::string, std::string>> media_records() {
    std::vector<std::pair<std::string, std::string>> out;
    auto state = fake_->state();
    for (const char* table : {"keyframes", "proxies"}) {
      json rows = state.value(table, json::array());
      // The fake may keep a table as an object keyed by id. Only its values matter here, so they
      // are turned into a list.
      if (rows.is_object()) {
        json list = json::array();
        for (auto& [k, v] : rows.items()) list.push_back(v);
        rows = list;
      }
      for (const auto& r : rows)
        if (r.value("status", "") != "DELETED")
          out.emplace_back(r.value("type", std::string(table)), r.value("status", ""));
    }
    // Sorting makes the comparison independent of the upload order. Capitals sort before small
    // letters, which is why "KEYFRAME" and "KEYFRAME_MAP" stand before "proxies" in the expected
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path share;
  std::unique_ptr<ElementalStandIn> server;
  std::unique_ptr<S3rverProcess> s3;
  std::unique_ptr<transcoding::Elemental> transcoder;
};

TEST_F(ElementalTranscoderTest, SubmissionSendsTheInputAndThePerFileFolders) {
  make_transcoder();
  std::string job_id = seed_job("WAITING");
  TranscodingJobModel queued = add_job(cst::TRANSCODING_STATUS_QUEUED, EL_TRANSCODER, "media", "clip.mp4", job_id);
  fake_->seed({{"assets", json::array({{{"id", TC_ASSET_1}, {"title", "clip"}, {"status", "ACTIVE"}}})}});
  std::vector<std::string> started;
  // The transcoder itself does not mark the row as started. It calls back with the number of the
  // new Elemental job, and the callback updates the row and the cloud job.
  transcoding::StartCallback start = [&](TranscodingJobModel& job, const std::string& tid,
                                         const std::optional<std::string>& tjid, const std::optional<std::string>&) {
    tagent_->create_tarnel_job(job, tid, tjid, std::nullopt);
    started.push_back(tjid.value_or(""));
  };
  transcoder->run(*tagent_->API, start, -1, {});
  ASSERT_EQ(started, std::vector<std::string>{"1"});
  json jobs = server->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string f = queued.file_id.str();
  EXPECT_EQ(jobs[0]["input"], SERVER_MOUNT + "/media/clip.mp4");
  EXPECT_EQ(jobs[0]["profile"], "p1");
  // The folder of the file below each destination keeps the outputs of different files apart, so
  // that they can later be removed one file at a time.
  EXPECT_EQ(jobs[0]["destinations"], json({{"1", SERVER_MOUNT + "/.elemental/o1/proxy/" + f + "/"},
                                           {"2", SERVER_MOUNT + "/.elemental/o2/keyframe/" + f + "/"},
                                           {"3", SERVER_MOUNT + "/.elemental/o3/keyframe_map/" + f + "/"}}));
  auto r = row(queued.id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->job_status, cst::TRANSCODING_STATUS_STARTED);
  EXPECT_EQ(r->transcoder_job_id, "1");
  EXPECT_EQ(cloud_job(job_id)["status"], "STARTED");
}

TEST_F(ElementalTranscoderTest, SubmissionErrorsLeaveTheRowQueued) {
  make_transcoder(json::object(), 2);
  TranscodingJobModel queued = add_job(cst::TRANSCODING_STATUS_QUEUED, EL_TRANSCODER, "media", "clip.mp4",
                                       seed_job("WAITING"));
  fake_->seed({{"assets", json::array({{{"id", TC_ASSET_1}, {"title", "clip"}, {"status", "ACTIVE"}}})}});
  int calls = 0;
  transcoding::StartCallback start = [&](TranscodingJobModel&, const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::string>&) { ++calls; };
  // The same row serves all four modes, because each failed attempt must leave it queued for the
  // next. The silence is limited to the creation of the job, so other requests of the submission
  // still get an answer.
  for (const char* m : {"no_href", "garbage", "500", "silence"}) {
    server->mode(m, m == std::string("silence") ? "/api/jobs$" : "");
    EXPECT_NO_THROW(transcoder->run(*tagent_->API, start, -1, {})) << m;
    EXPECT_EQ(calls, 0) << m;
    EXPECT_EQ(row(queued.id)->job_status, cst::TRANSCODING_STATUS_QUEUED) << m;
  }
}

TEST_F(ElementalTranscoderTest, PollsReportProgressErrorsAndGoOnAfterABadRow) {
  make_transcoder();
  TranscodingJobModel running = started_row("a.mp4", {"running:42"});
  TranscodingJobModel quiet = started_row("b.mp4", {"pending"});
  TranscodingJobModel failing = started_row("c.mp4", {"error"});
  poll();
  EXPECT_TRUE(sink->contains("GOT STATUS: running 42"));
  EXPECT_EQ(row(running.id)->job_status, cst::TRANSCODING_STATUS_STARTED);
  EXPECT_EQ(cloud_job(running.tarnel_job_id->str())["progress_processed"], 42);
  // A pending job has no percentage to report, so the field must be absent and not 0.
  EXPECT_FALSE(cloud_job(quiet.tarnel_job_id->str()).contains("progress_processed"));
  EXPECT_EQ(row(failing.id)->job_status, cst::TRANSCODING_STATUS_FAILED);
  EXPECT_EQ(cloud_job(failing.tarnel_job_id->str())["status"], "FAILED");

  // An unknown job (400) is logged; the rows after it are still polled.
  server->mode("unknown_job", "/jobs/1/");
  // The new row becomes job 4 and is polled after job 1 fails. The slash at the end of the pattern
  // above keeps the mode to job 1 and leaves jobs such as 10 alone.
  server->script({"running:70"});
  TranscodingJobModel later = started_row("d.mp4", {"running:70"});
  poll();
  EXPECT_TRUE(sink->contains("Elemental server returned: <errors><error>Job 1 not found</error></errors>"));
  // A refused status request says nothing final about the job, so the row stays Started and is
  // asked about again in the next poll.
  EXPECT_EQ(row(running.id)->job_status, cst::TRANSCODING_STATUS_STARTED);
  EXPECT_EQ(cloud_job(later.tarnel_job_id->str())["progress_processed"], 70);
}

TEST_F(ElementalTranscoderTest, ASilentOrGarbledAnswerEndsThatRowsPollOnly) {
  make_transcoder(json::object(), 2);
  TranscodingJobModel silent = started_row("a.mp4", {"running:10"});
  TranscodingJobModel garbled = started_row("b.mp4", {"running:20"});
  TranscodingJobModel fine = started_row("c.mp4", {"running:30"});
  // Only job 1 hangs. The poll has to wait out its two seconds and then still reach jobs 2 and 3.
  server->mode("silence", "/jobs/1/");
  poll();
  EXPECT_TRUE(sink->contains("Elemental job 1: "));
  EXPECT_EQ(row(silent.id)->job_status, cst::TRANSCODING_STATUS_STARTED);
  EXPECT_FALSE(cloud_job(silent.tarnel_job_id->str()).contains("progress_processed"));
  EXPECT_EQ(cloud_job(garbled.tarnel_job_id->str())["progress_processed"], 20);
  // This replaces the earlier mode, so job 1 answers again and reports its 10 percent in the
  // second poll, while job 2 now sends something that is not XML.
  server->mode("garbage", "/jobs/2/");
  poll();
  EXPECT_TRUE(sink->contains("Elemental server answered a job status that is not XML"));
  EXPECT_EQ(row(garbled.id)->job_status, cst::TRANSCODING_STATUS_STARTED);
  EXPECT_EQ(cloud_job(silent.tarnel_job_id->str())["progress_processed"], 10);
  EXPECT_EQ(cloud_job(fine.tarnel_job_id->str())["progress_processed"], 30);
}

TEST_F(ElementalTranscoderTest, CompleteJobUploadsKeyframeMapAndProxyThenFinishes) {
  if (!prepare_uploads()) GTEST_SKIP() << "s3rver or ffmpeg missing";
  make_transcoder();
  TranscodingJobModel job = started_row("clip.mp4", {"complete"});
  const std::string original = (share / "media" / "clip.mp4").string();
  const auto original_size = fs::file_size(original);
  poll();
  // One record of each kind, all closed. The row is removed only after this, together with the
  // final status in the cloud.
  EXPECT_EQ(media_records(), (std::vector<std::pair<std::string, std::string>>{
                                 {"KEYFRAME", "CLOSED"}, {"KEYFRAME_MAP", "CLOSED"}, {"proxies", "CLOSED"}}));
  json cloud = cloud_job(job.tarnel_job_id->str());
  EXPECT_EQ(cloud["status"], "FINISHED");
  EXPECT_EQ(cloud["progress_processed"], 100);
  EXPECT_FALSE(row(job.id));
  const std::string f = job.file_id.str();
  for (const char* word : {"o1/proxy", "o2/keyframe", "o3/keyframe_map"})
    EXPECT_FALSE(fs::exists(share / ".elemental" / word / f)) << word;
  // Only the folder of the file goes. Its parent is shared with the outputs of other files and
  // must stay.
  EXPECT_TRUE(fs::exists(share / ".elemental" / "o1" / "proxy"));
  EXPECT_EQ(fs::file_size(original), original_size);
}

TEST_F(ElementalTranscoderTest, FailedProxyUploadKeepsTheRowStartedAndTheRetryUploadsEachOutputOnce) {
  if (!prepare_uploads()) GTEST_SKIP() << "s3rver or ffmpeg missing";
  make_transcoder();
  TranscodingJobModel job = started_row("clip.mp4", {"complete"});
  // The fault strikes once, on the request that registers the proxy. The first poll therefore
  // fails at that point, and the second one goes through.
  fake_->add_fault({{"method", "POST"}, {"path", "method/S3/proxies/$"}, {"status", 400}, {"times", 1}});
  poll();
  auto kept = row(job.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->job_status, cst::TRANSCODING_STATUS_STARTED);
  EXPECT_NE(cloud_job(job.tarnel_job_id->str())["status"], "FINISHED");
  // The keyframe and its map are uploaded before the proxy, so they are already there when the
  // proxy fails.
  EXPECT_EQ(media_records(), (std::vector<std::pair<std::string, std::string>>{{"KEYFRAME", "CLOSED"},
                                                                               {"KEYFRAME_MAP", "CLOSED"}}));
  // The outputs must stay on disk as long as the row is Started, because the next poll uploads
  // from them.
  EXPECT_TRUE(fs::exists(share / ".elemental" / "o1" / "proxy" / job.file_id.str()));

  poll();
  EXPECT_FALSE(row(job.id));
  EXPECT_EQ(cloud_job(job.tarnel_job_id->str())["status"], "FINISHED");
  // Still one keyframe and one map: the retry skips what the first poll had uploaded and adds only
  // the proxy.
  EXPECT_EQ(media_records(), (std::vector<std::pair<std::string, std::string>>{
                                 {"KEYFRAME", "CLOSED"}, {"KEYFRAME_MAP", "CLOSED"}, {"proxies", "CLOSED"}}));
}

TEST_F(ElementalTranscoderTest, FinalStatusIsSentBeforeTheRowGoesAndARemovalErrorIsLogged) {
  if (!prepare_uploads()) GTEST_SKIP() << "s3rver or ffmpeg missing";
  make_transcoder();
  TranscodingJobModel job = started_row("clip.mp4", {"complete"});
  std::vector<std::string> removed;
  // Stands in for the removal of a folder, checks the state at that moment and then fails. The
  // order matters: if the folders went first and the final status could not be sent, a retry would
  // have no files left.
  transcoding::elemental_seams().delete_tree = [&](const std::string& folder) {
    // By now the cloud job is settled and the row is gone.
    EXPECT_EQ(cloud_job(job.tarnel_job_id->str())["status"], "FINISHED");
    EXPECT_FALSE(row(job.id));
    removed.push_back(folder);
    throw fs::filesystem_error("cannot remove", folder, std::make_error_code(std::errc::device_or_resource_busy));
  };
  poll();
  const std::string f = job.file_id.str();
  // All three removals are tried although the first already throws, in the order keyframe,
  // keyframe map, proxy.
  EXPECT_EQ(removed, (std::vector<std::string>{(share / ".elemental/o2/keyframe" / f).string(),
                                               (share / ".elemental/o3/keyframe_map" / f).string(),
                                               (share / ".elemental/o1/proxy" / f).string()}));
  EXPECT_TRUE(sink->contains("the output folder \"" + removed[0] + "\" was not removed"));
  EXPECT_EQ(cloud_job(job.tarnel_job_id->str())["status"], "FINISHED");
  EXPECT_FALSE(row(job.id));
}

TEST_F(ElementalTranscoderTest, PreviewCreatedSkipsTheKeyframeAndNoMontageSkipsTheMap) {
  if (!prepare_uploads()) GTEST_SKIP() << "s3rver or ffmpeg missing";
  make_transcoder();
  TranscodingJobModel job = started_row("clip.mp4", {"complete"});
  // Marks the keyframe as already present. It has to be saved, since the poll works on rows from
  // the database and not on this object.
  job.preview_created = true;
  db.atomic_save(job);
  poll();
  EXPECT_EQ(media_records(), (std::vector<std::pair<std::string, std::string>>{{"KEYFRAME_MAP", "CLOSED"},
                                                                               {"proxies", "CLOSED"}}));
  EXPECT_FALSE(row(job.id));

  // Only "montage" is reported as missing, so ffmpeg still counts as available and the keyframe
  // and proxy of the second job go ahead.
  transcoding::elemental_seams().program_available = [](const std::string& p) { return p != "montage"; };
  TranscodingJobModel second = started_row("clip.mp4", {"complete"});
  poll();
  EXPECT_TRUE(sink->contains("For keyframe map generation ffmpeg and imagemagick required!"));
  // The records of both jobs add up: the first left a map and a proxy, the second a keyframe and a
  // proxy, which makes two proxies but a single keyframe and a single map.
  EXPECT_EQ(media_records(), (std::vector<std::pair<std::string, std::string>>{{"KEYFRAME", "CLOSED"},
                                                                               {"KEYFRAME_MAP", "CLOSED"},
                                                                               {"proxies", "CLOSED"},
                                                                               {"proxies", "CLOSED"}}));
  EXPECT_EQ(cloud_job(second.tarnel_job_id->str())["status"], "FINISHED");
}

TEST_F(ElementalTranscoderTest, OutputsOutsideTheirFoldersOrMissingFailTheJobAndTouchNothingElse) {
  if (!prepare_uploads()) GTEST_SKIP() << "s3rver or ffmpeg missing";
  make_transcoder();
  const fs::path original = share / "media" / "clip.mp4";
  // The second field is a piece of the error message, which has to name the output at fault: its
  // kind, and for a missing one also the number of its group.
  struct Case {
    const char* mode;
    const char* named;
  } cases[] = {{"outside_folder", "proxy output \"" }, {"outside_share", "proxy output \""},
               {"fewer_outputs", "no keyframe_map output (output group 3)"}};
  for (const auto& c : cases) {
    // Back to normal first, so that the new job of this round is created without trouble.
    server->mode(nullptr);
    TranscodingJobModel job = started_row("clip.mp4", {"complete"});
    // The pattern matches URLs that end in the job number. Creating a job and asking for its
    // status are not affected, so the poll sees a complete job and meets the bad output list only
    // afterwards.
    server->mode(c.mode, "/jobs/[0-9]+$");
    poll();
    auto r = row(job.id);
    // Unlike a finished job, a failed one keeps its row, which then carries the FAILED status.
    ASSERT_TRUE(r) << c.mode;
    EXPECT_EQ(r->job_status, cst::TRANSCODING_STATUS_FAILED) << c.mode;
    json cloud = cloud_job(job.tarnel_job_id->str());
    EXPECT_EQ(cloud["status"], "FAILED") << c.mode;
    EXPECT_NE(cloud.value("error_message", "").find(c.named), std::string::npos) << cloud.dump();
    // Output paths come from the server's answer and later decide which folders are deleted. Even
    // when such a path points elsewhere, the input clip and its folder must survive.
    EXPECT_TRUE(fs::exists(original)) << c.mode;
    EXPECT_TRUE(fs::exists(share / "media")) << c.mode;
  }
}

}  // namespace
}  // namespace tsg::testing
