// The date-time type of the whole code base, its one parser, and the
// conversions between time stamps, ISO 8601 texts and local time.
//
// A DateTime is a UTC instant to the microsecond, without zone. Database
// columns store it as "YYYY-MM-DD HH:MM:SS[.ffffff]" (format_datetime); ISO
// 8601 text with a "T" comes from utils::isoformat (below). Every text
// that arrives (database columns, cloud answers, side files) is read with
// parse_datetime. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tsg {

// A UTC date-time with microseconds.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

DateTime utc_now();

// "YYYY-MM-DD HH:MM:SS", with ".ffffff" when the fraction is not zero.
std::string format_datetime(DateTime value);

// Reads "YYYY-MM-DD" optionally followed by a " " or "T" and "HH:MM:SS" with
// an optional fraction (digits beyond the sixth are dropped), then an optional
// zone: "Z", or a UTC offset "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM" (hours
// below 24), which is subtracted so the result is UTC. A date alone is
// midnight. Absent when the text is not such a date-time or names no real
// date.
std::optional<DateTime> parse_datetime(std::string_view text);

}  // namespace tsg

namespace tsg::utils {
using tsg::DateTime;
using tsg::parse_datetime;

// A converted time stamp, or the raw time stamp when conversion failed and the
// caller asked to skip conversion errors.
using TimestampOrDateTime = std::variant<DateTime, double>;

// 1980-01-01 00:00:00, the date-time of a time stamp that cannot be converted.
DateTime default_file_datetime();

// The UTC date-time of a POSIX time stamp (years 1 to 9999). Out of range
// logs "Failed to covert timestamp." with the stack; NaN/infinity logs
// "Failed to covert timestamp: <error>". Then the raw stamp when
// `skip_convert_on_error`, else default_file_datetime().
TimestampOrDateTime convert_from_timestamp(double seconds, bool skip_convert_on_error = false);

// Seconds since the epoch of a date-time.
double to_timestamp(DateTime date_time);

// ISO 8601 text without zone: "2024-05-01T10:20:30", with ".ffffff" only when
// the microseconds are not zero (as Python's isoformat).
std::string isoformat(DateTime date_time);
// Text back to a date-time: parse_datetime (above).

DateTime utcnow();
// The current UTC time as ISO 8601 text without zone.
std::string utcnow_isoformat();
// Adds the host's current offset from UTC at `date_time` (so a date on the
// other side of a daylight-saving change gets that date's offset).
DateTime datetime_from_utc_to_local(DateTime date_time);

}  // namespace tsg::utils
