// Shared set-up of the tests of the cloud-object helpers (src/cloud/objects/): one
// cloud fake per suite, a client with an injected clock and sleeper, the
// local databases in a temporary folder, and a capturing log sink.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_fake_fixture.h"
#include "core/constants.h"
#include "db/database.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"

namespace tsg::testing {

// Gives the tests a fake with two storages, a FILE one for the local side and an S3 one for the
// remote side, and a client that points at it. The fake lives as long as the suite, so SetUp
// refreshes it, while client, databases and folder are made anew for the test. Tests act through
// api_ and judge the outcome through requests() and state_record(). A derived SetUp must call this
// one before it seeds.
inline const std::string HELPER_STORAGE = "5e0b6c9a-1111-4a4a-9b9b-000000000001";
inline const std::string HELPER_REMOTE_STORAGE = "5e0b6c9a-2222-4a4a-9b9b-000000000002";

class TarnelHelpersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-1"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    fake_.fresh({{"storages", nlohmann::json::array({{{"id", HELPER_STORAGE}, {"name", "local"}, {"method", "FILE"},
                                                       {"settings", nlohmann::json::object()}},
                                                      {{"id", HELPER_REMOTE_STORAGE}, {"name", "cloud"},
                                                       {"method", "S3"}, {"settings", nlohmann::json::object()}}})}});
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-1");
    time_.attach(*api_);
    dir_ = fresh_dir("tarnel_helpers", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // These handles are globals that the helpers share with the tests, so they are bound to files
    // in dir_ here and must be unbound in TearDown.
    for (Database* handle : {&db_files, &db_files_cache, &db}) {
      InitDatabaseOptions options;
      options.models = get_all_models(handle);
      init_database(*handle, (dir_ / handle->name()).string(), options);
    }
    sink_ = std::make_shared<CaptureSink>();
    logging::add_sink(sink_);
    // Saved before the change to DEBUG, so that TearDown can put the global level back for later
    // tests.
    old_level_ = logging::get_level();
    logging::set_level(logging::Level::DEBUG);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    logging::set_level(old_level_);
    // Unbinding comes before remove_all(), so that no handle still refers to database files in the
    // deleted folder.
    db_files.unbind();
    db_files_cache.unbind();
    db.unbind();
    std::filesystem::remove_all(dir_);
  }

  nlohmann::json requests(const std::string& regex) { return fake_->requests(regex); }
  // Requests of one method whose path matches `regex`.
  nlohmann::json requests(const std::string& method, const std::string& regex) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : fake_->requests(regex))
      if (r.value("method", "") == method) out.push_back(r);
    return out;
  }
  nlohmann::json state_table(const std::string& table) { return fake_->state().value(table, nlohmann::json()); }
  // The record `id` of a fake table (tables dump as maps or lists).
  nlohmann::json state_record(const std::string& table, const std::string& id) {
    nlohmann::json t = state_table(table);
    if (t.is_object()) return t.value(id, nlohmann::json());
    if (t.is_array())
      for (const auto& r : t)
        if (r.value("id", "") == id) return r;
    return nullptr;
  }
  void fault(const std::string& method, const std::string& path, int status, int times = 1,
             const nlohmann::json& body = nullptr) {
    nlohmann::json rule = {{"method", method}, {"path", path}, {"status", status}, {"times", times}};
    // A null body is left out of the rule, so a test can set a status alone.
    if (!body.is_null()) rule["body"] = body;
    fake_->add_fault(rule);
  }

  // One object shared by the suites that derive from this class; inline lets the header define it.
  static inline SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
  FakeTime time_;
  std::filesystem::path dir_;
  std::shared_ptr<CaptureSink> sink_;
  logging::Level old_level_ = logging::Level::INFO;
};

}  // namespace tsg::testing
