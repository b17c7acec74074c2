/*
 * Checks the text of a transfer statistics line and the scope object that logs it when it is
 * destroyed. The text is tested directly with fixed durations; the scope is tested through a sink
 * on the "app" logger, where the measured time varies and is matched by pattern.
 */
#include "core/transfer_stats.h"
#include "core/logging/logging.h"
#include "test_support.h"
#include <gtest/gtest.h>
#include <regex>

using namespace tsg::utils;

namespace {

using DataCaptureSink = tsg::testing::CaptureSink;

}  // namespace

// ---------------------------------------------------------------------------
// Transfer statistics
// ---------------------------------------------------------------------------

TEST(DataTransferStats, LineText) {
  EXPECT_EQ(format_transfer_stats("k1", "Uploading", 1.5, 0, false), "stats:k1:Uploading for 1.50 seconds; ");
  // A megabyte is 1048576 bytes here, so 3 MB in 2 seconds give 1.50 MB/sec. With zero bytes, size
  // and speed are left out.
  EXPECT_EQ(format_transfer_stats("k1", "Downloading", 2, 3 * 1048576, false),
            "stats:k1:Downloading for 2.00 seconds;  processed total 3.00 MB; speed 1.50 MB/sec.");
  EXPECT_EQ(format_transfer_stats("k", "Uploading", 1, 0, true),
            "stats:k:\x1b[32mUploading\x1b[0m for \x1b[32m1.00\x1b[0m seconds; ");
  // A duration of zero must not turn the speed into a division by zero.
  std::string zero = format_transfer_stats("k", "Uploading", 0, 1048576, false);
  EXPECT_EQ(zero.find("inf"), std::string::npos);
  EXPECT_EQ(zero.find("nan"), std::string::npos);
}

TEST(DataTransferStats, ScopeLogsAlsoWhenTheBodyThrows) {
  auto sink = std::make_shared<DataCaptureSink>();
  tsg::logging::add_sink(sink, "app");
  EXPECT_THROW(
      {
        TransferProfile scope("key1", 0, "Uploading", nullptr, true, false);
        throw std::runtime_error("failed upload");
      },
      std::runtime_error);
  { TransferProfile off("key2", 0, "Uploading", nullptr, false, false); }
  int value = transfer_profile("key3", 1048576, [] { return 42; });
  tsg::logging::remove_sink(sink);
  EXPECT_EQ(value, 42);
  auto messages = sink->messages();
  // Only key1 and key3 are logged, the first although its body threw; key2 was switched off.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(stats:key1:Uploading for \d+\.\d\d seconds; )")));
  EXPECT_TRUE(messages[1].starts_with("stats:key3:"));
  EXPECT_NE(messages[1].find(" processed total 1.00 MB; speed "), std::string::npos);
}
