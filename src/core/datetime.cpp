// Time conversions and the one date-time parser.
#include "core/datetime.h"

#include "core/logging/logging.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace tsg::utils {

namespace chr = std::chrono;

namespace {


constexpr chr::year_month_day kMinDate{chr::year{1}, chr::January, chr::day{1}};
constexpr chr::year_month_day kMaxDate{chr::year{9999}, chr::December, chr::day{31}};

DateTime min_datetime() { return DateTime{chr::sys_days{kMinDate}}; }
// Midnight after the last day less one microsecond, so 9999-12-31T23:59:59.999999 still passes the
// range check.
DateTime max_datetime() { return DateTime{chr::sys_days{kMaxDate}} + chr::hours{24} - chr::microseconds{1}; }

}  // namespace

DateTime default_file_datetime() {
  return DateTime{chr::sys_days{chr::year_month_day{chr::year{1980}, chr::January, chr::day{1}}}};
}

TimestampOrDateTime convert_from_timestamp(double seconds, bool skip_convert_on_error) {
  // Shared ending of the failed conversions: it logs, then hands back the raw stamp or the 1980
  // default, so a bad number comes back as a value instead of an exception.
  auto fail = [&](bool overflow, const std::string& text) -> TimestampOrDateTime {
    if (overflow)
      app_log().error("Failed to covert timestamp.");
    else
      app_log().error("Failed to covert timestamp: {}", text);
    if (skip_convert_on_error) return seconds;
    return default_file_datetime();
  };
  if (std::isnan(seconds)) return fail(false, "Invalid value NaN (not a number)");
  // This must come before the casts below: 9.2e12 seconds is 9.2e18 microseconds, just under the
  // limit of a signed 64-bit count, so neither the cast nor the sum can overflow.
  if (std::isinf(seconds) || std::fabs(seconds) > 9.2e18 / 1e6) return fail(true, "");
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 gives whole -1 and
  // 750000 microseconds. If rounding yields 1000000, the addition carries it into the next second.
  double whole = std::floor(seconds);
  long long micros = std::llround((seconds - whole) * 1e6);
  DateTime dt = DateTime{chr::seconds{static_cast<long long>(whole)}} + chr::microseconds{micros};
  if (dt < min_datetime() || dt > max_datetime()) {
    auto ymd = chr::year_month_day{chr::floor<chr::days>(dt)};
    return fail(false, fmt::format("year {} is out of range", static_cast<int>(ymd.year())));
  }
  return dt;
}

double to_timestamp(DateTime date_time) {
  // For present-day dates the double is fine enough that convert_from_timestamp rounds back to the
  // same microsecond.
  return static_cast<double>(date_time.time_since_epoch().count()) / 1e6;
}

std::string isoformat(DateTime date_time) {
  // Floor makes the remainder non-negative for dates before 1970 too, so the divisions below need
  // no sign handling. For 10:20:30 the remainder is 37230000000: 10 hours, 620 % 60 = 20 minutes,
  // 37230 % 60 = 30 seconds.
  auto day = chr::floor<chr::days>(date_time);
  chr::year_month_day ymd{day};
  auto rest = date_time - day;
  long long us = rest.count();
  int h = static_cast<int>(us / 3600000000LL);
  int m = static_cast<int>(us / 60000000LL % 60);
  int s = static_cast<int>(us / 1000000LL % 60);
  int frac = static_cast<int>(us % 1000000LL);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h, m, s);
  if (frac) out += fmt::format(".{:06d}", frac);
  return out;
}

namespace {

// Accepts exactly n ASCII digits, with no sign or space, and leaves `out` untouched on failure.
// Callers ask for at most four digits, so the int cannot overflow.
bool read_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM": the offset east of UTC.
std::optional<chr::minutes> parse_utc_offset(std::string_view zone) {
  if (zone == "Z") return chr::minutes{0};
  // The length test comes first because an empty zone has no sign character to look at.
  if (zone.size() < 5 || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  int h = 0, m = 0;
  if (zone.size() == 6) {
    if (zone[3] != ':' || !read_digits(zone, 1, 2, h) || !read_digits(zone, 4, 2, m)) return std::nullopt;
  } else if (zone.size() == 5) {
    if (!read_digits(zone, 1, 2, h) || !read_digits(zone, 3, 2, m)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (h > 23 || m > 59) return std::nullopt;
  // The sign applies to hours and minutes together: "+05:30" gives 330 minutes and "-0800" gives
  // -480.
  chr::minutes offset = chr::hours{h} + chr::minutes{m};
  return zone[0] == '-' ? -offset : offset;
}

}  // namespace

}  // namespace tsg::utils

namespace tsg {

namespace chr = std::chrono;

DateTime utc_now() { return chr::time_point_cast<chr::microseconds>(chr::system_clock::now()); }

std::string format_datetime(DateTime value) {
  auto day = chr::floor<chr::days>(value);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss<chr::microseconds> tod{value - day};
  auto us = tod.subseconds().count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (us != 0) out += fmt::format(".{:06d}", us);
  return out;
}

// Reads fields at fixed positions from left to right, with `pos` marking the first character not
// yet used. Whatever remains after the date and time must be a complete zone, so trailing text
// makes the result absent.
std::optional<DateTime> parse_datetime(std::string_view s) {
  using utils::read_digits;
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (s.size() < 10 || !read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d))
    return std::nullopt;
  std::size_t pos = 10;
  long long micros = 0;
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) {
    // The length is checked before the separators at 13 and 16 are indexed.
    if (s.size() < 19 || !read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
        !read_digits(s, 17, 2, se))
      return std::nullopt;
    pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are consumed but not added, so ".1234567" gives 123456 and the
        // zone is still found behind them.
        if (digits < 6) micros = micros * 10 + (s[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" is read as 5 and multiplied five times to
      // 500000.
      for (int i = digits; i < 6; ++i) micros *= 10;
    }
  }
  chr::minutes offset{0};
  // This is also reached after a date alone, so "2024-05-01+02:00" is midnight at that offset,
  // 22:00 UTC on the day before.
  if (pos < s.size()) {
    auto parsed = utils::parse_utc_offset(s.substr(pos));
    if (!parsed) return std::nullopt;
    offset = *parsed;
  }
  // The digits may still name no real day, such as 2023-02-29; ok() below rejects those before the
  // conversion to days.
  chr::year_month_day ymd{chr::year{y}, chr::month{static_cast<unsigned>(mo)}, chr::day{static_cast<unsigned>(d)}};
  // A leap second (:60) is read as the first second of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  // Subtracting the offset east of UTC gives UTC: 10:20:30+02:00 becomes 08:20:30. The sum may
  // cross into another day.
  return DateTime{chr::sys_days{ymd}} + chr::hours{h} + chr::minutes{mi} + chr::seconds{se} +
         chr::microseconds{micros} - offset;
}

}  // namespace tsg

namespace tsg::utils {

DateTime utcnow() { return utc_now(); }

std::string utcnow_isoformat() { return isoformat(utcnow()); }

DateTime datetime_from_utc_to_local(DateTime date_time) {
  // The offset that applies at that instant (daylight saving included); the
  // current offset for an instant the C library cannot represent.
  std::time_t when = static_cast<std::time_t>(chr::floor<chr::seconds>(date_time).time_since_epoch().count());
  std::tm local{};
  if (!localtime_r(&when, &local)) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &local);
  }
  // The result holds local wall-clock time in the UTC type, so passing it to to_timestamp gives a
  // number shifted by the offset.
  return date_time + chr::seconds{local.tm_gmtoff};
}

}  // namespace tsg::utils
