// A cloud fake seeded with one asset (version, format, file set, file) and a
// client on it, for the endpoint catalogue tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "cloud_fake_fixture.h"
#include "core/config/config.h"
#include "core/logging/logging.h"
#include "cloud/tarnel_api.h"
#include "test_support.h"

namespace tsg::testing {

inline const std::string CAT_STORAGE = "storage-1";

// One expected request of a catalogue call as the fake recorded it.
struct CatalogueCase {
  const char* name;
  std::function<nlohmann::json(TarnelAPI&)> call;
  const char* method;
  std::string path;            // below /API/
  nlohmann::json query;        // the whole recorded query
  nlohmann::json body;         // the whole recorded body (null: none sent)
  std::function<void(const nlohmann::json&)> check;  // on the method's result
};

class CatalogueFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_.start("app-1", "token-s3cr3t"); }
  static void TearDownTestSuite() { fake_.stop(); }
  void SetUp() override {
    using nlohmann::json;
    fake_.fresh({
        {"storages", json::array({{{"id", CAT_STORAGE}, {"name", "local"}, {"settings", json::object()}}})},
        {"assets", json::array({{{"id", "asset-1"}, {"title", "clip"}, {"status", "ACTIVE"}, {"version_id", "ver-1"}}})},
        {"versions", json::array({{{"id", "ver-1"}, {"asset_id", "asset-1"}, {"version_number", 1}}})},
        {"formats", json::array({{{"id", "fmt-1"}, {"asset_id", "asset-1"}, {"version_id", "ver-1"},
                                  {"name", "ORIGINAL"}, {"status", "ACTIVE"}}})},
        {"file_sets", json::array({{{"id", "fs-1"}, {"asset_id", "asset-1"}, {"format_id", "fmt-1"},
                                    {"storage_id", CAT_STORAGE}, {"status", "ACTIVE"}, {"is_archive", false}}})},
        {"files", json::array({{{"id", "file-1"}, {"asset_id", "asset-1"}, {"version_id", "ver-1"},
                                {"file_set_id", "fs-1"}, {"storage_id", CAT_STORAGE},
                                {"directory_path", "media/day1"}, {"name", "clip.mov"}, {"type", "FILE"},
                                {"status", "CLOSED"}, {"checksum", "abc123"}, {"size", 10}}})},
    });
    api_ = std::make_unique<TarnelAPI>("app-1", fake_->url, "token-s3cr3t");
    api_->sleeper = [this](double s) { sleeps_.push_back(s); };
    sink_ = std::make_shared<CaptureSink>();
    logging::add_sink(sink_);
    old_level_ = logging::get_level();
    logging::set_level(logging::Level::DEBUG);
  }
  void TearDown() override {
    logging::remove_sink(sink_);
    logging::set_level(old_level_);
  }
  nlohmann::json requests(const std::string& regex) { return fake_->requests(regex); }

  // Runs each case on a cleared request log and compares what the fake saw.
  void run_cases(const std::vector<CatalogueCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fake_->clear_requests();
      nlohmann::json result;
      ASSERT_NO_THROW(result = c.call(*api_));
      auto seen = fake_->requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0]["method"], c.method);
      EXPECT_EQ(seen[0]["path"], "/API/" + c.path);
      EXPECT_EQ(seen[0]["query"], c.query);
      EXPECT_EQ(seen[0]["body"], c.body);
      EXPECT_LT(seen[0]["status"].get<int>(), 300);
      if (c.check) c.check(result);
    }
  }

  static inline SuiteCloudFake fake_;
  std::unique_ptr<TarnelAPI> api_;
  std::vector<double> sleeps_;
  std::shared_ptr<CaptureSink> sink_;
  logging::Level old_level_ = logging::Level::INFO;
};

}  // namespace tsg::testing
