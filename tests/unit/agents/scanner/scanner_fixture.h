// A scanner agent over a real temporary tree and real databases.
#pragma once

#include "agents/missing_files/queue.h"
#include "agents/scanner/scanner.h"
#include "agents/helpers_fixture.h"
#include "agents/scanner/file_scanner.h"

#include <fstream>

namespace tsg::testing {

// Builds a scanner agent over a temporary mount point and real databases, and gives tests short
// ways to change the tree and to read back rows, queues and log messages. A test calls
// make_scanner before it uses scanner_; another call replaces the agent. The derived cloud fixture
// adds a fake that is started once per suite and emptied before each test.
class ScannerTest : public AgentHelpersTest {
 protected:
  // The agent is destroyed while the base fixture is still set up.
  void TearDown() override {
    scanner_.reset();
    AgentHelpersTest::TearDown();
  }

  // The reference is valid until the next call or TearDown, since scanner_ owns the agent.
  agent::ScannerAgent& make_scanner(nlohmann::json extra_settings = nlohmann::json::object(),
                                    nlohmann::json config_overrides = nlohmann::json::object(), bool main = true) {
    agent::install_agent_helper_hooks();
    nlohmann::json s = {{"upload_files", false},          {"mount_point", mnt()},
                        {"local_keyframe_creation", false}, {"local_proxy_creation", false},
                        {"growing_files_threshold", 5}};
    // Replaces whole top-level keys: passing upload_files as true leaves growing_files_threshold
    // at 5, but a nested object is not merged.
    for (auto& [k, v] : extra_settings.items()) s[k] = v;
    nlohmann::json data = {{"storage",
                            {{"id", HELPER_STORAGE_ID}, {"method", "FILE"}, {"purpose", "FILES"},
                             {"scanner_status", "ACTIVE"}, {"settings", s}}},
                           {"transcoders", nlohmann::json::array()},
                           {"system_domain_id", "domain-1"}};
    nlohmann::json overrides = {{"tarnel_url", "http://127.0.0.1:9"}, {"app_id", "app"}, {"auth_token", "token"},
                                {"storage_id", HELPER_STORAGE_ID},  {"data_location", (dir / "data").string()}};
    for (auto& [k, v] : config_overrides.items()) overrides[k] = v;
    agent::AgentOptions o;
    o.tarnel_data = data;
    o.cloud = std::make_shared<NoCloud>();
    o.main_scanner_agent = main;
    // Destroys the old agent before the new one is built. Assignment alone would have both alive
    // for a moment.
    scanner_.reset();
    scanner_ = std::make_unique<agent::ScannerAgent>(Config((dir / "none.ini").string(), overrides), std::move(o));
    return *scanner_;
  }

  // Replaces existing content. The stream is a temporary, so the file is closed when the call
  // returns.
  void write(const std::string& relative, const std::string& content = "x") {
    auto path = dir / "mnt" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }
  void mkdir(const std::string& relative) { std::filesystem::create_directories(dir / "mnt" / relative); }
  // Takes a file or a whole tree; a path that does not exist is no error.
  void remove(const std::string& relative) { std::filesystem::remove_all(dir / "mnt" / relative); }

  std::vector<FileModel> rows() { return db_files.select<FileModel>("ORDER BY \"id\""); }
  std::optional<FileModel> row(const std::string& directory_path, const std::string& filename,
                               const std::string& type = "FILE") {
    return db_files.select_first<FileModel>(
        "WHERE \"directory_path\" = ? AND \"filename\" = ? AND \"file_type\" = ?", directory_path, filename, type);
  }
  // A set drops order and duplicates, so its size counts distinct entries.
  std::set<std::string> queue() {
    std::set<std::string> out;
    for (const auto& q : agent::get_all_unhandled_missing_files()) out.insert(q.str());
    return out;
  }
  bool logged(const std::string& fragment) {
    for (const auto& m : sink->messages())
      if (m.find(fragment) != std::string::npos) return true;
    return false;
  }

  // The checksum queue's rows, in order.
  std::vector<std::string> checksum_queue() {
    std::vector<std::string> out;
    for (const auto& r : db.select<ChecksumQueueModel>("ORDER BY \"id\"")) out.push_back(r.full_path_from_storage_root());
    return out;
  }

  std::unique_ptr<agent::ScannerAgent> scanner_;
};

// ScannerTest with one cloud fake per suite, made fresh before each test.
class ScannerCloudTest : public ScannerTest {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    ScannerTest::SetUp();
    // Runs after the base setup, so anything a derived fixture seeds has to come after this SetUp.
    fake_.fresh();
  }

  // Static because the suite-level hooks have no test object to work on.
  static inline SuiteCloudFake fake_;
};

}  // namespace tsg::testing
