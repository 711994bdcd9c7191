#pragma once
// UTC instants with nanoseconds, and their text forms:
//  stored form  2025-07-14T09:30:15.123456700+00:00  (every time bound into a statement)
//  JSON form    2025-07-14T09:30:15.123456700Z       (entity rows sent to the front end)
// The fraction is absent when zero, else 3, 6 or 9 digits. Text comparison of stored forms is time order.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelmor::db {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 .. 999'999'999
  auto operator<=>(const UtcTime&) const = default;
};

// Clock seam: tests may replace the clock; nullptr restores the system clock.
using ClockFn = UtcTime (*)();
void set_clock_for_tests(ClockFn fn);
UtcTime utc_now();

UtcTime from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                   unsigned second = 0, std::uint32_t nanos = 0);

std::string to_stored_text(const UtcTime& t);
std::string to_json_text(const UtcTime& t);

// The date-time text of received records and filters: RFC 3339 with a required offset ("Z", "z", "UTC",
// ±hh[:]mm, U+2212), "T"/"t"/space separator. Failures are exactly one of "premature end of input",
// "input contains invalid characters", "trailing input", "input is out of range",
// "no possible date and time matching input".
std::expected<UtcTime, std::string> parse_date_time_text(std::string_view text);

// Reading a stored value: the stored form first, then SQLite's other layouts (space or T, with or
// without seconds / fraction, ending in Z, an offset or nothing = UTC).
std::expected<UtcTime, std::string> parse_stored_date_time(std::string_view text);
// Julian day number (SQLite REAL time) to UTC.
std::expected<UtcTime, std::string> from_julian_day(double jd);

}  // namespace pelmor::db
