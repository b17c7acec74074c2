// The cloud client against the Python cloud fake on loopback.
#include "cloud/tarnel_api.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/constants.h"
#include "core/logging/logging.h"
#include "test_support.h"

namespace tsg {
namespace {

using nlohmann::json;

using CaptureSink = tsg::testing::CaptureSink;
using FakeTime = tsg::testing::FakeTime;

// SetUp seeds the storage under this id. Several path patterns below spell out storage-1
// themselves, so a new value has to be changed there as well.
const std::string STORAGE = "storage-1";

// One fake server is shared by the suite, while client, clock and log sink are created again for
// each test. SetUp reseeds the server through fresh(), so a test can count on one storage with
// empty settings.
class TarnelApiFake : public ::testing::Test {
 protected:
  // The same id and token go to TarnelAPI in SetUp and are expected in the App-ID and Auth-Token
  // headers by HeadersGoOnlyToTheServiceBase, so keep all of these equal.
  static void SetUpTestSuite() { fake_.start("app-1", "token-s3cr3t"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh({{"storages", json::array({{{"id", STORAGE}, {"name", "local"}, {"settings", json::object()}}})}});
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-s3cr3t");
    // From here on the client's pauses appear in time_.taken(), which the retry and rate-limit
    // tests compare with exact lists.
    time_.attach(*api_);
    sink_ = std::make_shared<CaptureSink>();
    logging::add_sink(sink_);
    // The level belongs to the whole logging module, not to this fixture, so it is saved before
    // DEBUG is set and put back in TearDown. DEBUG is needed because some tests look for debug
    // records.
    old_level_ = logging::get_level();
    logging::set_level(logging::Level::DEBUG);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    logging::set_level(old_level_);
    // These two settings are static and some tests change them. Resetting them here also covers a
    // test that left early through a failed ASSERT.
    Config::DEBUG = false;
    Config::SESSION_TIMEOUT = 300;
  }
  json requests(const std::string& regex) { return fake_->requests(regex); }

  static inline testing::SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
  FakeTime time_;
  std::shared_ptr<CaptureSink> sink_;
  logging::Level old_level_ = logging::Level::INFO;
};

// ---- retries ----

struct RetryCase {
  const char* view;  // "base", "retry_500", "retry_errors"
  int status;
  int times;          // fault uses (-1: always)
  size_t requests;    // requests the fake saw
  size_t pauses;      // 60 s pauses taken
  bool raises;
};

TEST_F(TarnelApiFake, RetryTableByStatusAndView) {
  // A retried status that keeps failing costs 4 requests and 3 pauses; one that the view does not
  // retry costs 1 and 0. With times 2 the fault is used up by the second request, so the third
  // succeeds: 3 requests, 2 pauses, no exception. Of the three views, just retry_errors repeats a
  // 404.
  const RetryCase cases[] = {
      {"base", 503, -1, 4, 3, true},         {"base", 429, -1, 4, 3, true},
      {"base", 502, -1, 4, 3, true},         {"base", 504, -1, 4, 3, true},
      {"base", 500, -1, 1, 0, true},         {"retry_500", 500, -1, 4, 3, true},
      {"retry_errors", 500, -1, 4, 3, true}, {"base", 404, -1, 1, 0, true},
      {"retry_500", 404, -1, 1, 0, true},    {"retry_errors", 404, -1, 4, 3, true},
      {"base", 503, 2, 3, 2, false},         {"retry_500", 400, -1, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} x{}", c.view, c.status, c.times));
    // Requests, faults and pauses would otherwise add up over the rows. A fault with times -1 in
    // particular would still be active in the following row.
    fake_->clear_requests();
    fake_->clear_faults();
    time_.sleeps.clear();
    // (A header of our own keeps the fake from adding rate-limit headers to a 429.)
    fake_->add_fault({{"method", "GET"},
                      {"path", "gateway/events/$"},
                      {"status", c.status},
                      {"times", c.times},
                      {"headers", {{"X-Fault", "1"}}}});
    TarnelAPI& client = std::string(c.view) == "base"        ? *api_
                        : std::string(c.view) == "retry_500" ? api_->retry_500()
                                                             : api_->retry_errors();
    // Each view has its own timing hooks, so it must be attached separately before its pauses can
    // be seen. The base client was attached in SetUp.
    if (&client != api_.get()) time_.attach(client);
    if (c.raises) {
      try {
        client.get_tarnel_storage_events(STORAGE);
        // Reached when the call returns normally. The try block is used instead of EXPECT_THROW so
        // that the status code of the exception can be checked.
        ADD_FAILURE() << "no exception";
      } catch (const APIException& e) {
        EXPECT_EQ(e.status_code, c.status);
      }
    } else {
      EXPECT_TRUE(client.get_tarnel_storage_events(STORAGE).is_array());
    }
    EXPECT_EQ(requests("gateway/events/$").size(), c.requests);
    // The parentheses choose the constructor that takes a count: 3 pauses give {60, 60, 60} and 0
    // gives an empty vector. Braces would be read as a list of two values.
    EXPECT_EQ(time_.taken(), std::vector<double>(c.pauses, 60.0));
  }
}

TEST_F(TarnelApiFake, ViewsKeepTheirOwnCodesAcrossThreads) {
  // Each view asks for its own transcoder id, so the recorded requests can be told apart by path
  // after both threads have run.
  fake_->add_fault({{"method", "GET"}, {"path", "transcoders/t-a/$"}, {"status", 404}, {"times", -1}});
  fake_->add_fault({{"method", "GET"}, {"path", "transcoders/t-b/$"}, {"status", 404}, {"times", -1}});
  TarnelAPI& five = api_->retry_500();
  TarnelAPI& errors = api_->retry_errors();
  EXPECT_NE(&five, &errors);
  // Both views get a sleeper that does nothing, so the retries cost no time and the two threads do
  // not share the fixture's time_ object.
  five.sleeper = errors.sleeper = [](double) {};
  std::atomic<int> done{0};
  auto worker = [&](TarnelAPI& view, const char* id) {
    for (int i = 0; i < 3; ++i) {
      // The exception is expected on each call and must be caught here: one that escaped a thread
      // function would end the process through std::terminate.
      try {
        view.get_transcoder(id);
      } catch (const APIException&) {
      }
    }
    ++done;
  };
  std::thread a(worker, std::ref(five), "t-a"), b(worker, std::ref(errors), "t-b");
  // Both threads have to finish before the counts are read. Each made 3 calls, which gives 3
  // requests for t-a and 12 for t-b.
  a.join();
  b.join();
  EXPECT_EQ(done, 2);
  EXPECT_EQ(requests("transcoders/t-a/$").size(), 3u);      // 404 not retried by retry_500
  EXPECT_EQ(requests("transcoders/t-b/$").size(), 3u * 4);  // retried by retry_errors
}

// ---- connection failures ----

int closed_port() {
  // The address starts zeroed, so bind is asked for port 0 and the system picks a free one, which
  // getsockname reads back. The socket is closed without ever listening, so a connection to that
  // port is expected to be refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  // The socket address holds the port in network byte order; the URL needs the host's order.
  return ntohs(addr.sin_port);
}

TEST_F(TarnelApiFake, RefusedConnectionRetriesGetOnceAndNeverPost) {
  // This test needs its own client because api_ points at the running fake, which would accept the
  // connection.
  TarnelAPI api("app-1", fmt::format("http://127.0.0.1:{}", closed_port()), "token-s3cr3t");
  FakeTime t;
  t.attach(api);
  std::atomic<int> attempts{0};
  // The wrapper counts and then performs the real call. It sits below the client's own retry, so
  // it also sees the repeated attempts that cause no pause.
  api.transport = [&](const utils::HttpRequest& r) {
    ++attempts;
    return utils::perform(r);
  };
  try {
    api.get_storage(STORAGE);
    ADD_FAILURE() << "no exception";
  } catch (const APIConnectionError& e) {
    // No HTTP answer exists for a refused connection, so this 500 is set by the client.
    EXPECT_EQ(e.status_code, 500);
    EXPECT_EQ(std::string(e.what()).rfind("Connection error: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(t.taken(), std::vector<double>{1.0});  // one logical retry after 1 s
  EXPECT_EQ(attempts, 6);                            // each logical try makes 3 transport attempts

  // The counter is reset but the list of pauses is not. The 1 s from the GET stays in it, so an
  // unchanged list below shows that the POST added no pause.
  attempts = 0;
  EXPECT_THROW(api.create_tarnel_job({{"name", "x"}}), APIConnectionError);
  EXPECT_EQ(t.taken(), std::vector<double>{1.0});  // no pause for POST
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(sink_->contains("retry in 1 second."));
}

TEST_F(TarnelApiFake, DroppedConnectionsByMethod) {
  // GET: the transport tries again at once.
  fake_->add_fault({{"method", "GET"}, {"path", "storages/storage-1/$"}, {"drop", true}, {"times", 1}});
  // The single drop is used up by the first attempt and the repeat succeeds within the same call,
  // which is why no pause is recorded.
  EXPECT_EQ(api_->get_storage(STORAGE)["id"], STORAGE);
  EXPECT_GE(requests("storages/storage-1/$").size(), 2u);
  EXPECT_TRUE(time_.taken().empty());

  // PATCH: no transport retry; one more try after 1 s.
  fake_->clear_requests();
  fake_->add_fault({{"method", "PATCH"}, {"path", "storages/storage-1/$"}, {"drop", true}, {"times", -1}});
  EXPECT_THROW(api_->update_storage(STORAGE), APIConnectionError);
  // Two tries; libcurl itself re-sends once when a reused connection dies unanswered.
  EXPECT_GE(requests("storages/storage-1/$").size(), 2u);
  // The GET above left the list empty, so this one second belongs to the PATCH. The same list
  // after the POST below means that the POST did not wait.
  EXPECT_EQ(time_.taken(), std::vector<double>{1.0});

  // POST: raised at once.
  fake_->clear_requests();
  fake_->add_fault({{"method", "POST"}, {"path", "jobs/v1/jobs/$"}, {"drop", true}, {"times", -1}});
  EXPECT_THROW(api_->create_tarnel_job({{"name", "x"}}), APIConnectionError);
  EXPECT_EQ(requests("jobs/v1/jobs/$").size(), 1u);
  EXPECT_EQ(time_.taken(), std::vector<double>{1.0});
}

TEST_F(TarnelApiFake, ReadTimeOutOfPostReachesCallerAsTimeOut) {
  // The answer is held back for 3 s against a timeout of 1 s, so the connection succeeds and the
  // wait for the response is what fails.
  fake_->add_fault({{"method", "POST"}, {"path", "jobs/v1/jobs/$"}, {"delay", 3}, {"status", 201}, {"times", 1}});
  RequestOptions o;
  o.json = json{{"name", "slow"}};
  o.timeout = 1;
  // The transport's HttpTimeoutError is expected here, not the APIConnectionError that refused and
  // dropped connections produce. The empty list of pauses shows that no delayed retry took place.
  EXPECT_THROW(api_->make_request("POST", "jobs/v1/jobs/", o), utils::HttpTimeoutError);
  EXPECT_TRUE(time_.taken().empty());
}

// ---- rate limit ----

TEST_F(TarnelApiFake, RateLimitHeaderPausesBelowMinimum) {
  // 49 left causes a pause of 1 s, while 50 is still enough and causes none. A value that is not a
  // number causes no pause either, just the log line checked at the end.
  struct Case {
    json remaining;
    std::vector<double> sleeps;
  } cases[] = {{49, {1.0}}, {50, {}}, {"abc", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining.dump());
    time_.sleeps.clear();
    fake_->seed({{"rate_limit_remaining", c.remaining}});
    api_->get_storage(STORAGE);
    EXPECT_EQ(time_.taken(), c.sleeps);
  }
  // The sink is not cleared between the rows, so the messages of the first and the last row can
  // both be looked up after the loop.
  EXPECT_TRUE(sink_->contains("RateLimit-Remaining:49:waiting"));
  EXPECT_TRUE(sink_->contains("Failed to read RateLimit-Remaining"));
}

// ---- statuses, logs and messages ----

TEST_F(TarnelApiFake, AcceptableCodeLogsAtDebugAndStillRaises) {
  try {
    api_->get_transfer_to_storage_by_id(STORAGE, "missing");
    ADD_FAILURE() << "no exception";
  } catch (const APIException& e) {
    // For this call a 404 is an acceptable code. That lowers the log level to DEBUG but does not
    // suppress the exception, so callers still have to catch it.
    EXPECT_EQ(e.status_code, 404);
    EXPECT_EQ(std::string(e.what()),
              fmt::format("Transfer not found. (GET {}/API/files/v1/storages/{}/transfers_to/missing/)", fake_->url,
                          STORAGE));
  }
  auto app = sink_->from("app");
  // The loop below would pass on an empty list without checking anything, so there must be at
  // least one record.
  ASSERT_FALSE(app.empty());
  for (const auto& r : app) EXPECT_EQ(r.level, logging::Level::DEBUG) << r.message;

  // Without acceptable codes: error level and the body is dumped.
  EXPECT_THROW(api_->get_transcoder("missing"), APIException);
  // The sink still holds the debug records of the first call, so the search is for one ERROR
  // record that contains "errors", the key of the dumped body.
  bool dumped = false;
  for (const auto& r : sink_->from("app"))
    if (r.level == logging::Level::ERROR && r.message.find("errors") != std::string::npos) dumped = true;
  EXPECT_TRUE(dumped);
}

TEST_F(TarnelApiFake, RedirectIsNeverFollowedAndRaises) {
  fake_->add_fault({{"method", "GET"},
                    {"path", "storages/storage-1/$"},
                    {"status", 302},
                    {"headers", {{"Location", "http://elsewhere.invalid/x?sig=abc"}}}});
  try {
    api_->get_storage(STORAGE);
    ADD_FAILURE() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 302);
    // The message names both ends of the redirect, but the target appears without its query, so
    // sig=abc stays out of it.
    EXPECT_EQ(std::string(e.what()),
              fmt::format("Redirect caught from {}/API/files/v1/storages/{}/ to http://elsewhere.invalid/x. "
                          "Confirm that tarnel-url has correct schema.",
                          fake_->url, STORAGE));
  }
  // An empty pattern matches each recorded request. A count of one shows that the 302 was not
  // retried either.
  EXPECT_EQ(requests("").size(), 1u);
}

TEST_F(TarnelApiFake, GetIsLoggedAtDebugAndPatchAtInfo) {
  api_->get_storage(STORAGE);
  api_->update_storage(STORAGE, "ACTIVE");
  // Levels are collected in the order of the calls, so the GET's DEBUG must come before the
  // PATCH's INFO.
  std::vector<logging::Level> levels;
  for (const auto& r : sink_->from("app"))
    if (r.message.find("succeeded, 200 OK") != std::string::npos) levels.push_back(r.level);
  EXPECT_EQ(levels, (std::vector<logging::Level>{logging::Level::DEBUG, logging::Level::INFO}));
}

TEST_F(TarnelApiFake, HeadersGoOnlyToTheServiceBase) {
  api_->get_storage(STORAGE);
  auto seen = requests("storages/storage-1/$");
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0]["headers"];
  // HTTP header names ignore case, so the keys are compared that way. A header that was not sent
  // yields an empty string.
  auto header = [&](const char* name) {
    for (auto it = h.begin(); it != h.end(); ++it)
      if (strcasecmp(it.key().c_str(), name) == 0) return it.value().get<std::string>();
    return std::string();
  };
  EXPECT_EQ(header("App-ID"), "app-1");
  EXPECT_EQ(header("Auth-Token"), "token-s3cr3t");
  // The comparison covers just the start of the value, so the part after the slash may change
  // without breaking the test.
  EXPECT_EQ(header("User-Agent").rfind("Tarnel-Storage-Gateway/", 0), 0u);

  // The same server under another host name is not the base: no credentials.
  std::string other = fake_->url;
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  // The first call carried the token legitimately. Removing it from the record leaves the
  // localhost and Requester calls for the header loop below.
  fake_->clear_requests();
  try {
    api_->make_request("GET", other + "/API/files/");
    ADD_FAILURE() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 401);
  }

  // Requester: User-Agent only; a failure is returned, logged without the query.
  Requester requester;
  auto response = requester.get(fake_->url + "/API/files/?signature=abc123");
  EXPECT_EQ(response.status, 401);
  for (const auto& r : requests("")) {
    std::string dump = r["headers"].dump();
    EXPECT_EQ(dump.find("token-s3cr3t"), std::string::npos);
  }
  // The signature must be missing from the log while the request line itself is present. Without
  // the second check, a client that logged nothing would pass too.
  EXPECT_FALSE(sink_->contains("abc123"));
  EXPECT_TRUE(sink_->contains("storage request GET"));
}

TEST_F(TarnelApiFake, SessionRenewalKeepsHeaders) {
  api_->restart_session();  // started on the fake clock
  const double first = api_->session_start_time();
  // One second past a session timeout of 300, so the next request renews the session and its start
  // time moves to first + 301.
  time_.now += 301;
  EXPECT_EQ(api_->get_storage(STORAGE)["id"], STORAGE);  // still authorised after renewal
  EXPECT_EQ(api_->session_start_time(), first + 301);

  // A timeout of 0 turns renewal off: even 10000 s later the start time stays where the previous
  // renewal put it.
  Config::SESSION_TIMEOUT = 0;
  time_.now += 10000;
  api_->get_storage(STORAGE);
  EXPECT_EQ(api_->session_start_time(), first + 301);
}

TEST_F(TarnelApiFake, NoSecretInLogsOrMessages) {
  Config::DEBUG = true;
  // The answer carries secrets in three forms: inside a credentials object, under a signature key
  // and in the query of a URL.
  json signed_answer = {{"upload_credentials", {{"policy", "p0l1cy"}, {"x-amz-signature", "s1gn"}}},
                        {"url", "http://bucket.invalid/key?X-Amz-Signature=qu3ry"}};
  fake_->add_fault({{"method", "POST"}, {"path", "transfers/t1/urls/$"}, {"status", 200}, {"body", signed_answer}});
  auto answer = api_->get_signed_file_url("t1");
  // Masking applies to what is logged, not to the returned value, which the caller needs complete
  // for the upload.
  EXPECT_EQ(answer, signed_answer);  // the caller gets everything

  fake_->add_fault({{"method", "GET"}, {"path", "urls/verify/$"}, {"status", 403}});
  try {
    api_->verify_signed_file_url("t1", "u1", "sig-v4lue");
    ADD_FAILURE() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(std::string(e.what()).find("sig-v4lue"), std::string::npos) << e.what();
  }
  // A lasting 503 sends the call through its retries, so the lines logged for them are searched
  // for the signature as well.
  fake_->add_fault({{"method", "GET"}, {"path", "urls/verify/$"}, {"status", 503}, {"times", -1}});
  EXPECT_THROW(api_->verify_signed_file_url("t1", "u1", "sig-v4lue"), APIException);

  for (const char* secret : {"p0l1cy", "s1gn", "qu3ry", "sig-v4lue", "token-s3cr3t"})
    EXPECT_FALSE(sink_->contains(secret)) << secret;
  // Shows that the call did log its harmless ids, so the missing secrets above are not due to an
  // empty log.
  EXPECT_TRUE(sink_->contains("Verifying transfer signature transfer_id: t1 user_id: u1"));
}

// ---- checks ----

TEST_F(TarnelApiFake, ConnectableAndRoleCheck) {
  EXPECT_TRUE(api_->tarnel_connectable());
  // The fault is anchored to the assets root. The check turns the 403 into false instead of
  // letting the exception out.
  fake_->add_fault({{"method", "GET"}, {"path", "^/API/assets/$"}, {"status", 403}});
  EXPECT_FALSE(api_->tarnel_connectable());

  fake_->clear_requests();
  // An admin is accepted from the given user object alone, so no roles request may be sent.
  EXPECT_TRUE(api_->user_has_enough_roles({{"is_admin", true}}));
  EXPECT_TRUE(requests("roles").empty());

  // The list is built from the constant so that it follows later changes there. Two roles are left
  // out, and the log message must name exactly those two.
  std::vector<std::string> roles;
  for (const auto& r : constants::MINIMUM_ROLES_REQUIRED)
    if (r != "can_search" && r != "can_read_acls") roles.push_back(r);
  fake_->seed({{"users", json::array({{{"id", "u1"}, {"is_admin", false}, {"roles", roles}}})}});
  EXPECT_FALSE(api_->user_has_enough_roles({{"is_admin", false}}));
  EXPECT_TRUE(sink_->contains(
      "Make sure that gateway user is a Power user. Gateway user lacks roles: can_read_acls, can_search"));

  roles.push_back("can_search");
  roles.push_back("can_read_acls");
  fake_->seed({{"users", json::array({{{"id", "u1"}, {"roles", roles}}})}});
  EXPECT_TRUE(api_->user_has_enough_roles({{"is_admin", false}}));

  // A failed roles lookup counts as lacking roles: the result is false and no exception reaches
  // the caller.
  fake_->add_fault({{"method", "GET"}, {"path", "roles/$"}, {"status", 500}});
  EXPECT_FALSE(api_->user_has_enough_roles(json::object()));
}

// ---- answers that are not readable JSON ----

TEST_F(TarnelApiFake, UnreadableSuccessAnswerIsRetriedAsAServerError) {
  // The brackets are balanced, so the text is well-formed JSON and is rejected for its depth
  // alone.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* what;
    std::string raw;
    json headers;
    int times;
    size_t requests;
    bool raises;
  };
  // With times 1 the second request gets the normal answer, hence 2 requests and no exception. A
  // body that stays cut off uses up 4 requests. The HTML page is raised after a single request,
  // since its content type marks it as no JSON answer to wait for.
  const Case cases[] = {
      {"cut off", R"({"objects": [{"id": "e1", "ty)", json::object(), 1, 2, false},
      {"not JSON", "garbage", json::object(), 1, 2, false},
      {"nested 100000 deep", deep, json::object(), 1, 2, false},
      {"always cut off", R"([{"id")", json::object(), -1, 4, true},
      {"another server's page", "<html>busy</html>", {{"Content-Type", "text/html"}}, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->clear_requests();
    fake_->clear_faults();
    time_.sleeps.clear();
    // Without this the "Retrying" line of an earlier row would satisfy the check of a later one.
    sink_->clear();
    fake_->add_fault({{"method", "GET"}, {"path", "gateway/events/$"}, {"raw", c.raw}, {"times", c.times},
                      {"headers", c.headers}});
    if (c.raises) {
      try {
        api_->get_tarnel_storage_events(STORAGE);
        ADD_FAILURE() << "no exception";
      } catch (const APIException& e) {
        // Both raising rows end in 502, whether the retries ran out or none was made.
        EXPECT_EQ(e.status_code, 502);
      }
    } else {
      EXPECT_TRUE(api_->get_tarnel_storage_events(STORAGE).is_array());
      EXPECT_TRUE(sink_->contains("with a body that is not readable JSON"));
      EXPECT_TRUE(sink_->contains("Retrying"));
    }
    EXPECT_EQ(requests("gateway/events/$").size(), c.requests);
  }
}

TEST_F(TarnelApiFake, GarbledRolesAnswerIsACloudErrorOfTheRoleCheck) {
  fake_->seed({{"users", json::array({{{"id", "u1"}, {"is_admin", false}}})}});
  // Establishes that this user passes the check, so the false below can come from nothing but the
  // garbled answer.
  ASSERT_TRUE(api_->user_has_enough_roles(json::object()));
  fake_->add_fault({{"method", "GET"}, {"path", "roles/$"}, {"raw", "<html>"}, {"times", -1},
                    {"headers", {{"Content-Type", "text/html"}}}});
  EXPECT_FALSE(api_->user_has_enough_roles(json::object()));
  fake_->clear_faults();
  // Unlike the HTML page, a cut-off body is retried. The fault applies once, so the second request
  // reads the real roles and the check passes.
  fake_->add_fault({{"method", "GET"}, {"path", "roles/$"}, {"raw", R"({"objects": [)"}, {"times", 1}});
  EXPECT_TRUE(api_->user_has_enough_roles(json::object()));
}

// ---- catalogue, one call per shape ----

TEST_F(TarnelApiFake, CatalogueListWithPaging) {
  fake_->seed({{"events", json::array({{{"id", "e1"}, {"storage_id", STORAGE}, {"type", "A"}},
                                       {{"id", "e2"}, {"storage_id", STORAGE}, {"type", "B"}}})},
               {"transfers_from", json::array({{{"id", "tf1"}, {"original_storage_id", STORAGE}}})}});
  auto all = api_->get_tarnel_storage_events(STORAGE);
  ASSERT_EQ(all.size(), 2u);
  // The given id is exclusive: reading after e1 returns e2 alone. Without an id the query is
  // empty, with no last_id parameter at all.
  auto after = api_->get_tarnel_storage_events(STORAGE, "e1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], "e2");
  auto seen = requests("gateway/events/$");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["query"], json::object());
  EXPECT_EQ(seen[1]["query"], (json{{"last_id", "e1"}}));

  // This call returns the page object with its "objects" list, while the events call above returns
  // the bare array. Callers must unwrap it themselves.
  auto page = api_->get_transfers_from_storage(STORAGE);
  EXPECT_TRUE(page.contains("objects"));
  EXPECT_EQ(page["objects"][0]["id"], "tf1");
  EXPECT_EQ(requests("transfers_from/$")[0]["query"], (json{{"per_page", "100"}}));
}

TEST_F(TarnelApiFake, CatalogueCreateAndUpdate) {
  auto job = api_->create_tarnel_job({{"type", "TRANSFER"}, {"title", "t"}});
  ASSERT_TRUE(job.contains("id"));
  const std::string id = job["id"];
  auto updated = api_->update_tarnel_job(id, {{"status", "STARTED"}, {"progress_processed", 5}});
  EXPECT_EQ(updated["status"], "STARTED");
  // The pattern requires an id after jobs/, so the POST that created the job does not match and
  // the PATCH is the single hit.
  auto patch = requests("jobs/v1/jobs/.+/$");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0]["method"], "PATCH");
  EXPECT_EQ(patch[0]["body"], (json{{"status", "STARTED"}, {"progress_processed", 5}}));
  EXPECT_TRUE(sink_->contains(fmt::format("Created Tarnel job <{}>", id)));

  // A new local storage without upload asks for no matching storage; a zero
  // threshold is sent.
  auto storage = api_->create_file_storage({{"path", "/tmp"},
                                            {"scan_interval", 30},
                                            {"local_keyframes", true},
                                            {"local_proxy", false},
                                            {"upload", false},
                                            {"growing_files_threshold", 0}});
  EXPECT_TRUE(requests("matching").empty());
  auto post = requests("^/API/files/v1/storages/$");
  ASSERT_EQ(post.size(), 1u);
  const auto& body = post[0]["body"];
  EXPECT_EQ(body["method"], "FILE");
  // No name was passed in, so the client supplies this one. The zero threshold stays a number,
  // while scan_interval 30 is renamed and sent as the string "30".
  EXPECT_EQ(body["name"], "local-storage");
  EXPECT_EQ(body["settings"]["growing_files_threshold"], 0);
  EXPECT_EQ(body["settings"]["scan_interval_seconds"], "30");

  api_->b2_start_multipart_upload("a1", "f1");
  auto b2 = requests("b2/start/$");
  ASSERT_EQ(b2.size(), 1u);
  // A missing upload id is sent as an explicit null in the body, not left out.
  EXPECT_EQ(b2[0]["body"], (json{{"upload_file_id", nullptr}}));
  EXPECT_EQ(b2[0]["query"], (json{{"temporary", "False"}}));
}

TEST_F(TarnelApiFake, CatalogueDelete) {
  fake_->seed({{"transfers_to", json::array({{{"id", "tt1"}, {"destination_storage_id", STORAGE}}})},
               {"jobs", json::array({{{"id", "j1"}}, {{"id", "j2"}}})}});
  auto response = api_->delete_transfer_to_storage_job(STORAGE, "tt1");
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(requests("transfers_to/tt1/$")[0]["query"], (json{{"completed", "True"}}));
  try {
    api_->delete_transfer_from_storage_job(STORAGE, "none");
    ADD_FAILURE() << "no exception";
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 404);  // acceptable, still raised
  }
  EXPECT_EQ(requests("transfers_from/none/$")[0]["query"], (json{{"completed", "True"}, {"failed", "False"}}));

  fake_->clear_requests();
  // An empty list sends no request and gives null, whereas a bulk delete that took place gives an
  // empty object. This lets a caller tell the two apart.
  EXPECT_TRUE(api_->delete_jobs_bulk({}).is_null());
  EXPECT_TRUE(requests("").empty());
  EXPECT_EQ(api_->delete_jobs_bulk({"j1", "j2"}), json::object());
  EXPECT_TRUE(fake_->state()["jobs"].empty());
}

// ---- helpers without the network ----

utils::HttpResponse answer(int status, std::string body, std::string url = "http://h.invalid/API/x/?q=1") {
  // Builds a response by hand so that the message functions can run without a server. The default
  // URL has a query, so the expected texts also show that it is removed.
  utils::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.url = std::move(url);
  return r;
}

TEST(TarnelApiMessages, ErrorTextFromBody) {
  // An item of a list gets a full stop unless it ends in punctuation: "x" becomes "x." and "y!"
  // stays. A plain string such as "z" is left as it is, and the parts are joined by spaces. With
  // an empty or HTML body the text is made from method, URL and status instead.
  struct Case {
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {404, R"({"errors": ["Not found"]})", "Not found. (GET http://h.invalid/API/x/)"},
      {410, R"({"errors": "Gone"})", "Gone (GET http://h.invalid/API/x/)"},
      {400, R"({"errors": {"a": ["x", "y!"], "b": "z"}})", "x. y! z (GET http://h.invalid/API/x/)"},
      {410, "", "GET call to http://h.invalid/API/x/ failed, 410 Gone"},
      {500, "<html>oops</html>", "GET call to http://h.invalid/API/x/ failed, 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto text = log_api_call("get", answer(c.status, c.body), {}, logging::Level::INFO, nullptr, false);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
  // A success has no error text, so the result is empty rather than an empty string.
  EXPECT_FALSE(log_api_call("GET", answer(200, "{}"), {}, logging::Level::INFO, nullptr, false).has_value());
}

TEST(TarnelApiMessages, LongSuccessPrefixIsCut) {
  auto sink = std::make_shared<CaptureSink>();
  logging::add_sink(sink);
  // The URL is 318 characters long, well beyond what the log prefix can hold.
  std::string url = "http://h.invalid/" + std::string(300, 'p') + "/";
  log_api_call("GET", answer(200, "{}", url), {}, logging::Level::WARNING, {{"file_name", "clip.mov"}}, true, 0.5);
  // There is no fixture here to clean up, so the sink is removed before the first ASSERT, which
  // could leave the test early.
  logging::remove_sink(sink);
  auto lines = sink->from("app");
  ASSERT_EQ(lines.size(), 1u);
  // "GET call to " takes 12 characters, so 188 of the URL fill the prefix to 200 before the dots.
  // Status, duration and file name follow the cut and stay complete.
  EXPECT_EQ(lines[0].message, "GET call to " + url.substr(0, 200 - 12) + "... succeeded, 200 OK, 0.5 for file: clip.mov");
}

TEST(TarnelApiMessages, MaskingAndUrls) {
  json body = {{"upload_credentials", {{"key", "k"}, {"policy", "p"}}},
               {"list", {"see https://s3.invalid/o?X-Amz-Signature=abc now"}},
               {"authorization_token", "tok"},
               {"id", 5}};
  json masked = utils::mask_secrets(body);
  // The credentials object is replaced as a whole, including its harmless-looking "key". In free
  // text just the query of the URL is masked, and the words around it remain.
  EXPECT_EQ(masked["upload_credentials"], "***");
  EXPECT_EQ(masked["authorization_token"], "***");
  EXPECT_EQ(masked["list"][0], "see https://s3.invalid/o?*** now");
  EXPECT_EQ(masked["id"], 5);
  EXPECT_EQ(utils::strip_url_query("https://h/p?a=1#f"), "https://h/p");
  // A path with a leading slash replaces the whole path of the base, while a relative one is
  // appended to it.
  EXPECT_EQ(utils::resolve_url("https://cloud.invalid/some/path", "/API/"), "https://cloud.invalid/API/");
  EXPECT_EQ(utils::resolve_url("https://cloud.invalid/API/", "files/v1/x/"), "https://cloud.invalid/API/files/v1/x/");
  // Port 443 is the default for https, so both spellings name the same origin. The two cases below
  // differ in host and in scheme and must not match, even though the first host begins with the
  // same characters.
  EXPECT_TRUE(utils::url_has_prefix("https://cloud.invalid:443/API/x", "https://cloud.invalid/API/"));
  EXPECT_FALSE(utils::url_has_prefix("https://cloud.invalid.evil/API/x", "https://cloud.invalid/API/"));
  EXPECT_FALSE(utils::url_has_prefix("http://cloud.invalid/API/x", "https://cloud.invalid/API/"));
  // True is written with a capital letter, a null parameter is dropped, and an array repeats its
  // key once per element, with the space encoded as %20.
  EXPECT_EQ(encode_query({{"a", true}, {"b", nullptr}, {"c", json::array({"x y", 2})}, {"d", 3}}),
            "a=True&c=x%20y&c=2&d=3");
  EXPECT_EQ(utils::format_headers_masked({{"Authorization", "Bearer x"}, {"Range", "bytes=0-1"}}),
            "{'Authorization': '***', 'Range': 'bytes=0-1'}");
}

}  // namespace
}  // namespace tsg
