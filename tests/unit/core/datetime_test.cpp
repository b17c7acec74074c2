/*
 * Pins the conversions between Unix timestamps, UTC time points and ISO text, and then the shift
 * from UTC to local time. The last part depends on the TZ setting of the process, which the test
 * changes, applies with tzset and finally puts back.
 */
#include "core/datetime.h"
#include <gtest/gtest.h>
#include <cmath>
#include <stdlib.h>

using namespace tsg::utils;

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

TEST(DataTime, ConvertFromTimestamp) {
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(0))), "1970-01-01T00:00:00");
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(1.5))), "1970-01-01T00:00:01.500000");
  // Negative timestamps are valid and count back from the epoch.
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(-1))), "1969-12-31T23:59:59");
  EXPECT_EQ(isoformat(std::get<DateTime>(convert_from_timestamp(253402300799))), "9999-12-31T23:59:59");

  // The first value is one second past year 9999, the other finite ones lie far outside the range
  // on both sides.
  for (double bad : std::vector<double>{253402300800.0, 1e20, -1e20, INFINITY, NAN}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(std::get<DateTime>(convert_from_timestamp(bad)), default_file_datetime());
    // With true the caller gets the unconverted number and can tell a failed conversion from a
    // real 1980 date.
    auto raw = convert_from_timestamp(bad, true);
    ASSERT_TRUE(std::holds_alternative<double>(raw));
    if (!std::isnan(bad)) EXPECT_EQ(std::get<double>(raw), bad);
  }
  EXPECT_EQ(isoformat(default_file_datetime()), "1980-01-01T00:00:00");
}

TEST(DataTime, IsoTextRoundTripAndLocalOffset) {
  DateTime t = std::get<DateTime>(convert_from_timestamp(1700000000.123456));
  EXPECT_EQ(isoformat(t), "2023-11-14T22:13:20.123456");
  // The time points are compared, so a loss of microseconds in either direction would show.
  EXPECT_EQ(parse_datetime(isoformat(t)), t);
  EXPECT_EQ(parse_datetime("2023-11-14 22:13:20Z"), std::get<DateTime>(convert_from_timestamp(1700000000)));
  EXPECT_EQ(parse_datetime("2023-11-14T22:13:20.5+00:00"), std::get<DateTime>(convert_from_timestamp(1700000000.5)));
  // Any UTC offset is turned into UTC.
  EXPECT_EQ(parse_datetime("2023-11-15T00:13:20+02:00"), std::get<DateTime>(convert_from_timestamp(1700000000)));
  EXPECT_EQ(parse_datetime("2023-11-14T20:43:20-0130"), std::get<DateTime>(convert_from_timestamp(1700000000)));
  // Each text breaks one rule of the format, and the parser answers with nullopt, not with an
  // exception.
  for (const char* bad : {"", "2023-13-01T00:00:00", "2023-02-30T00:00:00", "2023-11-14T22:13", "2023-11-14T22:13:20+2:00",
                          "2023-11-14T22:13:20+24:00", "2023-11-14T22:13:20 UTC"})
    EXPECT_EQ(parse_datetime(bad), std::nullopt) << bad;
  EXPECT_TRUE(parse_datetime(utcnow_isoformat()).has_value());

  // Offsets follow the date: a winter and a summer instant in a zone with DST.
  const char* old_tz = std::getenv("TZ");
  // This copy outlives the setenv call, which the pointer from getenv may not.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  DateTime winter = *parse_datetime("2024-01-15T12:00:00");
  DateTime summer = *parse_datetime("2024-07-15T12:00:00");
  // The same UTC hour gives two local hours, so one fixed offset for the whole year would fail
  // here.
  EXPECT_EQ(isoformat(datetime_from_utc_to_local(winter)), "2024-01-15T13:00:00");
  EXPECT_EQ(isoformat(datetime_from_utc_to_local(summer)), "2024-07-15T14:00:00");
  if (old_tz)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}
