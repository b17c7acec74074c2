// The date-time type of the whole code base and its one parser.
//
// A DateTime is a UTC instant to the microsecond, without zone. Database
// columns store it as "YYYY-MM-DD HH:MM:SS[.ffffff]" (format_datetime); ISO
// 8601 text with a "T" comes from utils::isoformat (utils/data.h). Every text
// that arrives (database columns, cloud answers, side files) is read with
// parse_datetime. Stateless and thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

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
}  // namespace tsg::utils
