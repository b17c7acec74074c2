// An agent on its own databases in a temporary folder, for the agent helper tests.
#pragma once

#include "agents/agent.h"
#include "agents/helpers.h"

#include "core/config/config.h"
#include "db/database.h"
#include "core/exceptions.h"
#include "core/logging/logging.h"
#include "db/models.h"
#include "cloud_fake_fixture.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

namespace tsg::testing {

// Answers the agent's cloud questions in process, without a network: the user is an admin with
// enough roles and there are no transcoders. Asking for a storage throws, so an agent built on
// this class has to get its storage from the tarnel_data that make() fills in.
class NoCloud : public agent::AgentCloud {
 public:
  bool tarnel_connectable() override { return true; }
  nlohmann::json get_current_user() override { return {{"is_admin", true}}; }
  bool user_has_enough_roles(const nlohmann::json&) override { return true; }
  nlohmann::json get_storage(const std::string&) override { throw APIException("no cloud", 500); }
  nlohmann::json get_storage_transcoders(const std::string&) override { return nlohmann::json::array(); }
  void update_storage_status(const std::string&, const std::string&) override {}
  void send_app_report(const std::string&, const nlohmann::json&) override {}
};

// Counts the transactions committed on this thread's connection of a database
// while it lives.
class CommitCounter {
 public:
  // The counter hands its own address to SQLite as the hook's argument, which is why it must not
  // be copied. A connection has one commit hook, so a second counter on the same connection would
  // replace the first.
  explicit CommitCounter(Database& database) : raw_(database.connection().raw()) {
    sqlite3_commit_hook(raw_, &CommitCounter::on_commit, this);
  }
  // Clears the hook so that a later commit does not call into a destroyed counter. The connection
  // must still be open here.
  ~CommitCounter() { sqlite3_commit_hook(raw_, nullptr, nullptr); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;
  int commits() const { return commits_; }

 private:
  // SQLite calls this just before a commit takes effect. Returning 0 lets the commit go on; any
  // other value would turn it into a rollback.
  static int on_commit(void* self) {
    ++static_cast<CommitCounter*>(self)->commits_;
    return 0;
  }
  sqlite3* raw_;
  int commits_ = 0;
};

inline const std::string HELPER_STORAGE_ID = "7e0d6b0c-8a3f-11ee-b9d1-0242ac120002";

class AgentHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is static, so two tests in one process get different folder names, such as "0"
    // and "1".
    dir = fresh_dir("tsg_helpers", std::to_string(counter++));
    std::filesystem::create_directories(dir / "data" / HELPER_STORAGE_ID);
    std::filesystem::create_directories(dir / "mnt");
    agent::agent_hooks() = agent::AgentHooks{};
    // Says yes to any program name, so the result does not depend on what is installed on the
    // machine.
    agent::agent_hooks().program_available = [](const std::string&) { return true; };
    agent::helper_seams() = agent::HelperSeams{};
    sink = std::make_shared<CaptureSink>();
    logging::add_sink(sink);
    old_level = logging::get_level();
    logging::set_level(logging::Level::DEBUG);
  }
  // The agent goes first, while its databases and folder still exist. The global database records
  // are then unbound before the folder that holds their files is deleted, and the next test can
  // bind them to its own.
  void TearDown() override {
    agent_.reset();
    logging::set_level(old_level);
    logging::remove_sink(sink);
    for (auto& record : tsg::databases) record.db().unbind();
    agent::agent_hooks() = agent::AgentHooks{};
    agent::helper_seams() = agent::HelperSeams{};
    std::filesystem::remove_all(dir);
  }

  std::string mnt() const { return (dir / "mnt").string(); }

  // The returned reference is valid until the next make() or TearDown(), since both replace or
  // destroy agent_. With hooks set to false the agent runs on the plain hooks that SetUp() left.
  agent::Agent& make(nlohmann::json extra_settings = nlohmann::json::object(), bool hooks = true) {
    if (hooks) agent::install_agent_helper_hooks();
    nlohmann::json s = {{"upload_files", false},          {"mount_point", mnt()},
                        {"local_keyframe_creation", false}, {"local_proxy_creation", false},
                        {"growing_files_threshold", 5}};
    // Extra settings win key by key: passing growing_files_threshold as 0 replaces the 5 above and
    // leaves the other defaults alone.
    for (auto& [k, v] : extra_settings.items()) s[k] = v;
    nlohmann::json data = {{"storage",
                            {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                             {"scanner_status", "ACTIVE"}, {"settings", s}}},
                           {"transcoders", nlohmann::json::array()},
                           {"system_domain_id", "domain-1"}};
    nlohmann::json overrides = {{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "app"}, {"auth_token", "token"},
                                {"storage_id", HELPER_STORAGE_ID},  {"data_location", (dir / "data").string()}};
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<NoCloud>();
    // The fixture writes no none.ini, so the values that count are the ones in overrides.
    agent_ = std::make_unique<agent::Agent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    return *agent_;
  }

  // A closed file row in files.db.
  FileModel add_file(const std::string& directory_path, const std::string& filename) {
    FileModel f;
    f.directory_path = directory_path;
    f.filename = filename;
    f.file_type = "FILE";
    f.growing = false;
    f.transferring = false;
    f.size = 10;
    db_files.atomic_save(f);
    return f;
  }

  std::optional<FileModel> file_row(const std::string& directory_path, const std::string& filename) {
    return db_files.select_first<FileModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?", directory_path,
                                            filename);
  }
  std::optional<int64_t> reingest_count(const std::string& directory_path, const std::string& filename) {
    auto row = db.select_first<FileReIngestCountModel>("WHERE \"directory_path\" = ? AND \"filename\" = ?",
                                                       directory_path, filename);
    // Keeps a missing row (nullopt) apart from a row whose count is 0.
    if (!row) return std::nullopt;
    return row->count;
  }

  static inline int counter = 0;
  std::filesystem::path dir;
  std::unique_ptr<agent::Agent> agent_;
  std::shared_ptr<CaptureSink> sink;
  logging::Level old_level{};
};


// AgentHelpersTest with one cloud fake per suite, emptied before each test;
// make_agent() gives the agent a client of it that never really sleeps.
class AgentCloudTest : public AgentHelpersTest {
 protected:
  // The fake runs once for the suite. Its app id and token must equal those make_agent() gives its
  // client.
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    AgentHelpersTest::SetUp();
    fake_.fresh();
  }
  agent::Agent& make_agent(nlohmann::json settings = nlohmann::json::object()) {
    agent::Agent& agent = make(std::move(settings));
    // Replaces the client after construction, because make() configures the agent with an address
    // other than the fake's.
    agent.API = std::make_shared<TarnelAPI>("app-1", fake_->url, "token-1");
    agent.API->sleeper = [](double) {};
    return agent;
  }
  static inline SuiteCloudFake fake_;
};

}  // namespace tsg::testing
