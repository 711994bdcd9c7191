#pragma once
// The one UTC instant of the back end, with nanoseconds, and its text forms:
//  stored form  2025-07-14T09:30:15.123456700+00:00  (SQLite text and every bound time)
//  JSON form    2025-07-14T09:30:15.123456700Z       (times in replies and records)
// The fraction is absent when zero, else 3, 6 or 9 digits; years outside 0..9999 carry a sign and
// at least five digits. Text comparison of stored forms is time order. Pure functions, any thread.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pelmor {

struct UtcTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  // 0..999'999'999; a leap second (second 60) is held as second 59 plus 1'000'000'000 ns.
  std::uint32_t nanos = 0;
  auto operator<=>(const UtcTime&) const = default;
};

// Supported years: -262144 ..= 262143 (proleptic Gregorian).
inline constexpr std::int64_t MIN_YEAR = -262144;
inline constexpr std::int64_t MAX_YEAR = 262143;

// The system clock. Code whose tests need to move time takes a clock of its own (dataset sync's
// services hold one).
UtcTime utc_now();

UtcTime from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                   unsigned second = 0, std::uint32_t nanos = 0);

std::string to_stored_text(const UtcTime& t);
std::string to_json_text(const UtcTime& t);

// The date-time text of received records and filters: RFC 3339 with a required offset ("Z", "z",
// "UTC" in any case, ±hh[:| ]mm, U+2212), "T"/"t"/space separator, Unicode white space before each
// number and separator. The whole text is read for its form first, then the values are tested
// against their ranges. Failures are exactly one of "premature end of input", "input contains
// invalid characters", "trailing input", "input is out of range", "no possible date and time
// matching input".
Result<UtcTime> parse_date_time_text(std::string_view text);

// Reading a stored value: the stored form first, then SQLite's other layouts (space or T, with or
// without seconds / fraction / time, ending in Z, an offset or nothing = UTC).
Result<UtcTime> parse_stored_date_time(std::string_view text);
// Julian day number (SQLite REAL time) to UTC, to the millisecond.
Result<UtcTime> from_julian_day(double jd);

}  // namespace pelmor
