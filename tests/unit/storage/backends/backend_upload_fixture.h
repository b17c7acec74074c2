// The common ground of the backend upload tests: a folder of the test's, a
// cloud client on the suite's cloud fake that never really waits, and the
// injected seams of the backend under test: every bucket request is recorded
// (and answered by `answer_` when it gives an answer, else sent for real),
// pauses are only recorded, the back-off jitter is fixed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/tarnel_api.h"
#include "cloud_fake_fixture.h"
#include "platform/http.h"
#include "storage/backends/s3.h"
#include "test_support.h"

namespace tsg::testing {

inline std::string read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BackendUploadTest : public ::testing::Test {
 public:
  static constexpr long long UNIT = 1024;  // chunk unit of the tests

 protected:
  // A fresh folder named after `name`, the client on `fake`, the seams.
  void start_client(CloudFake& fake, const std::string& name) {
    dir_ = fresh_dir("tsg", name);
    api_ = std::make_unique<TarnelAPI>(fake.app_id, fake.url, fake.auth_token);
    time_.attach(*api_);
    seams_.transport = [this](const utils::HttpRequest& r) {
      {
        std::lock_guard<std::mutex> lock(m_);
        sent_.push_back(r);
        if (answer_) {
          if (auto canned = answer_(r)) return *canned;
        }
      }
      return utils::perform(r);
    };
    seams_.sleeper = [this](double s) {
      std::lock_guard<std::mutex> lock(m_);
      sleeps_.push_back(s);
    };
    seams_.random01 = [] { return 0.5; };
  }
  void end_client() {
    api_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A file of `size` bytes of a pattern that differs from block to block.
  std::string make_file(const std::string& name, long long size, char seed = 'a') {
    std::string data(static_cast<size_t>(size), '\0');
    for (long long i = 0; i < size; ++i)
      data[static_cast<size_t>(i)] = static_cast<char>(seed + (i * 7 + i / UNIT) % 23);
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
  // A cloud file record of `storage`, read back with the URLs the fake signs.
  nlohmann::json file_record(CloudFake& fake, const std::string& asset, const std::string& storage,
                             const std::string& id, const std::string& object_key = "") {
    nlohmann::json f = {{"id", id}, {"asset_id", asset}, {"name", id}, {"status", "OPEN"}, {"storage_id", storage}};
    if (!object_key.empty()) f["object_key"] = object_key;
    fake.seed({{"files", nlohmann::json::array({f})}});
    return api_->make_request("GET", "files/v1/assets/" + asset + "/files/" + id + "/").json();
  }

  std::vector<utils::HttpRequest> sent() {
    std::lock_guard<std::mutex> lock(m_);
    return sent_;
  }
  std::vector<double> sleeps() {
    std::lock_guard<std::mutex> lock(m_);
    return sleeps_;
  }
  void forget_calls() {
    std::lock_guard<std::mutex> lock(m_);
    sent_.clear();
    sleeps_.clear();
  }

  std::filesystem::path dir_;
  std::unique_ptr<TarnelAPI> api_;
  FakeTime time_;
  remote_storage::S3Seams seams_;
  std::mutex m_;
  std::vector<utils::HttpRequest> sent_;
  std::vector<double> sleeps_;
  // Answers instead of the bucket when it returns a response (called under m_).
  std::function<std::optional<utils::HttpResponse>(const utils::HttpRequest&)> answer_;
};

}  // namespace tsg::testing
