// The file server agent: its signature cache, its port, and the certificate
// it keeps, renews and publishes.
#include "agents/file_server/file_server.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "helpers_fixture.h"
#include "s3rver_fixture.h"
#include "platform/http.h"
#include "platform/tls_certificate.h"

namespace tsg {
namespace file_server_test {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FileServerSignatureCache, ServesTheSameSignatureForAMinuteAfterItsLastUse) {
  agent::SignatureCache cache;
  const std::time_t t0 = 1'000'000;
  cache.set("t", "f", "sig", t0, "/m/a.mov");
  struct Case {
    std::time_t at;
    std::string signature;
    bool served;
  };
  // Each hit moves the last use; a miss leaves it.
  const std::vector<Case> cases = {
      {t0 + 30, "sig", true},      // within the minute
      {t0 + 80, "sig", true},      // 50 s after the last use
      {t0 + 90, "other", false},   // another signature is verified again
      {t0 + 140, "sig", false},    // a minute after the last use (t0 + 80)
  };
  // All four rows run against one entry, so their order matters. The hit at 80 s moves the last
  // use to 80 and the miss at 90 must not: if it did, the last row would be only 50 s old and
  // served. That row is exactly 60 s after the last use, so the limit itself already counts as
  // expired.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at - t0);
    auto got = cache.use("t", "f", c.signature, c.at);
    EXPECT_EQ(got.has_value(), c.served);
    if (got) {
      EXPECT_EQ(*got, "/m/a.mov");
    }
  }
  // One second after the entry was stored and with its own signature, age cannot explain this
  // miss. Only the file id differs, so it has to be part of the key.
  EXPECT_FALSE(cache.use("t", "other-file", "sig", t0 + 1));
}

TEST(FileServerSignatureCache, PurgeDropsOnlyEntriesUnusedForOverAMinute) {
  agent::SignatureCache cache;
  cache.set("t", "old", "s", 100, "/a");
  cache.set("t", "fresh", "s", 150, "/b");
  // At 161 the entry set at 100 is 61 s old and goes, while the one set at 150 is 11 s old and
  // stays.
  cache.purge(161);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.use("t", "fresh", "s", 161));
}

TEST(FileServerPort, TheExplicitPortOfTheAddressElse8443) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"https://10.0.0.5:9443", 9443}, {"https://10.0.0.5:9443/", 9443}, {"https://gw.example.com", 8443},
      {"https://gw.example.com/", 8443}, {"https://10.0.0.5:443", 443},   {"http://[::1]:8000", 8000},
  };
  // An explicit 443 is kept rather than replaced by the default, a trailing slash does not spoil
  // the number, and the colons inside an IPv6 literal's brackets are not taken for the port
  // separator.
  for (const auto& [address, port] : cases) EXPECT_EQ(agent::file_server_port_of(address), port) << address;
}

class FileServerAgentTest : public testing::AgentHelpersTest {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    AgentHelpersTest::SetUp();
    // The fake outlives each test, so its state is reset here before the one FILE storage is
    // seeded. The seeded settings are empty, so published() gives "" until an agent publishes a
    // certificate.
    fake_.fresh();
    fake_->seed({{"storages", json::array({{{"id", testing::HELPER_STORAGE_ID},
                                            {"name", "gw"},
                                            {"method", "FILE"},
                                            {"settings", json::object()}}})}});
  }
  // The agent is destroyed before the base fixture cleans up, while what it was built on is still
  // in place.
  void TearDown() override {
    server_.reset();
    AgentHelpersTest::TearDown();
  }
  // Builds an agent for the storage seeded in the fake and keeps it in server_. A further call
  // destroys the agent of the previous one, so a reference returned earlier must not be used after
  // it.
  agent::FileServerAgent& make_server(const json& settings) {
    json s = {{"mount_point", mnt()},          {"upload_files", false},  {"local_keyframe_creation", false},
              {"local_proxy_creation", false}, {"growing_files_threshold", 5}};
    // The caller's settings are written last, so they win over the defaults above.
    for (auto& [k, v] : settings.items()) s[k] = v;
    json data = {{"storage",
                  {{"id", testing::HELPER_STORAGE_ID}, {"name", "gw"}, {"method", "FILE"}, {"settings", s}}},
                 {"transcoders", json::array()},
                 {"system_domain_id", "domain-1"}};
    json overrides = {{"tarnel_url", fake_->url},
                      {"app_id", "app-1"},
                      {"auth_token", "token-1"},
                      {"storage_id", testing::HELPER_STORAGE_ID},
                      {"data_location", (dir / "data").string()}};
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<testing::NoCloud>();
    server_ = std::make_unique<agent::FileServerAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    server_->API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    // Waits made through the client's sleeper return at once, so retries cost the test no time.
    server_->API->sleeper = [](double) {};
    return *server_;
  }
  // Reads the certificate back from the cloud's side, or "" when the storage has none.
  std::string published() {
    json storages = fake_->state()["storages"];
    // The fake's state may hold storages as an object keyed by id or as an array. The first form
    // is wrapped in a one-element array so that one loop serves both.
    for (const auto& s : storages.is_object() ? json::array({storages[testing::HELPER_STORAGE_ID]}) : storages)
      if (s.value("id", "") == testing::HELPER_STORAGE_ID)
        return s.value("settings", json::object()).value("public_identity", "");
    return "";
  }
  // Makes a real TLS request that trusts the agent's current certificate file, so a 200 shows that
  // the listener presents a certificate matching the file on disk.
  int healthcheck(const agent::FileServerAgent& server) {
    utils::HttpRequest r;
    r.url = "https://127.0.0.1:" + std::to_string(server.server_port) + "/v1/healthcheck/";
    // A copy under a new name each time: libcurl keeps the trust store it
    // read from a path.
    const std::string ca = (dir / ("ca" + std::to_string(++checks_) + ".pem")).string();
    fs::copy_file(server.cert_file, ca);
    r.ca_file = ca;
    r.timeout_seconds = 10;
    // A connection kept from before a restart would say nothing about the new listener.
    r.fresh_connection = true;
    return utils::perform(r).status;
  }

  static inline testing::SuiteCloudFake fake_;
  std::unique_ptr<agent::FileServerAgent> server_;
  int checks_ = 0;
};

TEST_F(FileServerAgentTest, WithoutReadOrAddressNothingListens) {
  // Each settings object lacks one of the two requirements: the first has an address without read,
  // the second has read without an address. The missing certificate file shows that no pair is
  // made either.
  for (const json& settings : {json{{"storage_addr", "https://127.0.0.1:1"}}, json{{"read", true}}}) {
    auto& server = make_server(settings);
    server.file_server();
    EXPECT_FALSE(server.serving_enabled());
    EXPECT_FALSE(server.server_running());
    EXPECT_FALSE(fs::exists(server.cert_file));
  }
}

// The pair made at the first pass is published and served; a pass run when
// it expires in less than 7 days restarts the listener with a new pair,
// published in its place.
TEST_F(FileServerAgentTest, APairAboutToExpireIsRenewedAtALoopPassAndPublished) {
  const int port = testing::s3rver_free_port();
  auto& server = make_server({{"storage_addr", "https://127.0.0.1:" + std::to_string(port)}, {"read", true}});
  EXPECT_EQ(server.server_port, port);
  EXPECT_EQ(fs::path(server.cert_file).filename(), "gw.crt");
  const std::time_t now = std::time(nullptr);
  // The clock is pinned to one instant, so the later offsets of 300 and 360 days count from the
  // moment the first pair is made.
  server.clock = [now] { return now; };
  server.file_server();
  ASSERT_TRUE(server.server_running());
  const std::string first = testing::read_file(server.cert_file);
  EXPECT_EQ(published(), first);
  EXPECT_EQ(healthcheck(server), 200);
  // The mask drops the special mode bits, leaving the comparison to require exactly 0600 for the
  // private key.
  EXPECT_EQ(fs::status(server.key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  server.clock = [now] { return now + 300 * 86400; };  // 65 days left: kept
  server.file_server();
  EXPECT_EQ(testing::read_file(server.cert_file), first);

  // Five days is under the 7-day limit, so this pass renews where the previous one, with 65 days
  // left, did not.
  server.clock = [now] { return now + 360 * 86400; };  // 5 days left
  server.file_server();
  ASSERT_TRUE(server.server_running());
  const std::string second = testing::read_file(server.cert_file);
  EXPECT_NE(second, first);
  EXPECT_EQ(published(), second);
  EXPECT_EQ(healthcheck(server), 200);
  // Comparing certificates alone would miss a new certificate saved beside the old key.
  EXPECT_TRUE(utils::key_matches_certificate(server.cert_file, server.key_file));
}

}  // namespace file_server_test
}  // namespace tsg
