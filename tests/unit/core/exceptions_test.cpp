/*
 * Checks what a caller relies on when catching these errors: which base type catches them and
 * which data they still carry. Handlers written for the base classes depend on these relations, so
 * a changed parent class shows up here.
 */
#include "core/exceptions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tsg {
namespace {

TEST(Exceptions, MissingFileErrorIsCaughtAsSkipFileError) {
  bool caught = false;
  try {
    throw MissingFileError("gone");
  } catch (const SkipFileError& e) {
    caught = true;
    EXPECT_STREQ(e.what(), "gone");
  }
  // Without the flag the test would also pass if nothing had been thrown.
  EXPECT_TRUE(caught);
}

TEST(Exceptions, ApiConnectionErrorIsApiExceptionWith500) {
  try {
    throw APIConnectionError("no route");
  } catch (const APIException& e) {
    // The status is optional in the base class, so its presence is asserted before it is read.
    ASSERT_TRUE(e.status_code.has_value());
    EXPECT_EQ(*e.status_code, 500);
  }
}

TEST(Exceptions, ProxyUploadRequestExceptionKeepsItsStatus) {
  try {
    throw ProxyUploadRequestException("refused", 409);
  } catch (const APIException& e) {
    EXPECT_EQ(e.status_code, 409);
  }
}

TEST(Exceptions, ExportErrorIsTransferError) {
  EXPECT_THROW(throw ExportError("Metadata view missing."), TransferError);
}

TEST(Exceptions, FileModifiedStats) {
  struct Case {
    nlohmann::json stats;
    std::optional<long long> size;
    std::optional<std::string> mtime;
  };
  // Just JSON numbers count: a size given as the text "10" yields nothing, as does a date given as
  // text. A time of 1.5 becomes ISO text with microseconds and the UTC offset.
  const Case cases[] = {
      {{{"size", 10}, {"m_time", 0}}, 10, "1970-01-01T00:00:00+00:00"},
      {{{"size", "10"}, {"m_time", "2020-01-01"}}, std::nullopt, std::nullopt},
      {{{"m_time", 1.5}}, std::nullopt, "1970-01-01T00:00:01.500000+00:00"},
      {nlohmann::json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FileModifiedException e("changed", c.stats);
    EXPECT_EQ(e.stats_size(), c.size) << c.stats.dump();
    EXPECT_EQ(e.stats_mtime(), c.mtime) << c.stats.dump();
    // The copy must carry the JSON along, since exceptions may be copied while they are thrown.
    FileModifiedException copy = e;
    EXPECT_EQ(copy.file_stats(), c.stats);
  }
}

}  // namespace
}  // namespace tsg
