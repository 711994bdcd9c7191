#pragma once
// One UTC instant, the lenient date-time text reader with its five messages, and the two written
// forms: stored ("...+00:00") for SQLite and JSON time ("...Z") for replies.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pelmor::records {

struct DateTimeUtc {
  std::int64_t unix_seconds = 0;
  // 0..999'999'999; a leap second (second 60) is held as second 59 plus 1'000'000'000 ns.
  std::uint32_t nanos = 0;

  auto operator<=>(const DateTimeUtc&) const = default;

  static DateTimeUtc from_system(std::chrono::system_clock::time_point tp);
  static DateTimeUtc now() { return from_system(std::chrono::system_clock::now()); }
};

// Supported years: -262144 ..= 262143 (proleptic Gregorian).
inline constexpr std::int64_t MIN_YEAR = -262144;
inline constexpr std::int64_t MAX_YEAR = 262143;

// Days since 1970-01-01 of a civil date, and back. Valid for any int32-range year.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
CivilDate civil_from_days(std::int64_t days);
bool is_valid_date(std::int64_t y, unsigned m, unsigned d);

// RFC 3339 with the lenient extras (t or space for T, "UTC", +0530, U+2212, white space).
// Errors: "premature end of input", "input contains invalid characters", "trailing input",
// "input is out of range", "no possible date and time matching input".
std::expected<DateTimeUtc, std::string> parse_date_time(std::string_view text);

// 2025-07-14T09:30:15.123456700+00:00 (fraction: none, 3, 6 or 9 digits).
std::string format_stored_time(const DateTimeUtc& t);
// 2025-07-14T09:30:15.123456700Z
std::string format_json_time(const DateTimeUtc& t);

inline constexpr std::string_view DATE_TIME_EXPECTED = "a formatted date and time string or a unix timestamp";

}  // namespace pelmor::records
