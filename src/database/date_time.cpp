/*
 * Turns date-time text, SQLite Julian day numbers and the system clock into UtcTime, a count of
 * seconds since 1970 plus nanoseconds, and formats it back to text. Both text parsers go through
 * scan, which reads the layout into Parts without judging ranges, then to_instant, which checks
 * the fields and applies the offset. The calendar conversions work on whole days and round towards
 * the past, so dates before 1970 take the same path as later ones. A leap second travels as second
 * 59 with at least a whole second of nanoseconds, which format_time prints as 60. The only mutable
 * shared state is the replaceable clock.
 */
#include "database/date_time.hpp"

#include <atomic>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

namespace pelmor::db {

namespace {

// Years outside these bounds are refused by to_instant before any day arithmetic, which keeps the
// second counts far inside int64.
constexpr std::int64_t MIN_YEAR = -262143;
constexpr std::int64_t MAX_YEAR = 262142;
constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;

// Null means the system clock; atomic because one thread may set it while another calls utc_now.
std::atomic<ClockFn> g_clock{nullptr};

// Days since 1970-01-01 of a proleptic Gregorian date (exact for the whole int64-safe range used here).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // gives era -1 and year-of-era 399, not era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days separate 0000-03-01 from 1970-01-01. For
  // 1970-01-01: era 4, year-of-era 369, day-of-year 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t y;
  unsigned m, d;
};

// Inverse of days_from_civil, on the same March-based years. Day 0 becomes 719468: era 4,
// day-of-era 135080, year-of-era 369, day-of-year 306, month index 10, which is 1 January, and the
// year goes up by one to 1970.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gathered so far before dividing by 365; without the corrections, days
  // near the end of a year would land in the next one.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Indexes a table, so m must be 1 to 12; to_instant tests the month earlier in the same condition.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

const std::int64_t MIN_SECONDS = days_from_civil(MIN_YEAR, 1, 1) * 86400;
const std::int64_t MAX_SECONDS = days_from_civil(MAX_YEAR, 12, 31) * 86400 + 86399;

std::string format_time(const UtcTime& t, std::string_view zone) {
  // Rounds down for negative times so the second of the day is never negative: -1 gives day -1 and
  // second 86399, printed as 1969-12-31T23:59:59.
  std::int64_t days = t.seconds >= 0 ? t.seconds / 86400 : -((-t.seconds + 86399) / 86400);
  std::int64_t sod = t.seconds - days * 86400;
  std::uint32_t nanos = t.nanos;
  unsigned second = static_cast<unsigned>(sod % 60);
  if (nanos >= NANOS_PER_SECOND) {  // a leap second is held as second 59 plus a whole second of nanos
    nanos -= NANOS_PER_SECOND;
    second += 1;
  }
  const Civil c = civil_from_days(days);
  std::string out;
  if (c.y >= 0 && c.y <= 9999) {
    out = fmt::format("{:04}", c.y);
  } else {
    // Other years carry a sign and at least five digits, such as +10000 or -00001. The sign is
    // what lets scan read more than four digits back.
    out = fmt::format("{}{:05}", c.y < 0 ? '-' : '+', c.y < 0 ? -c.y : c.y);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.m, c.d, sod / 3600, (sod / 60) % 60, second);
  // Prints the shortest of three, six or nine digits that loses nothing: 500000000 gives .500,
  // 120000 gives .000120, and zero leaves the fraction out.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += zone;
  return out;
}

// --- the date-time text scanner -------------------------------------------------------------------

constexpr const char* PREMATURE = "premature end of input";
constexpr const char* INVALID = "input contains invalid characters";
constexpr const char* TRAILING = "trailing input";
// Reported for a field that is wrong by itself, such as month 13; the next text is for valid
// fields whose instant falls outside the supported seconds.
constexpr const char* OUT_OF_RANGE = "input is out of range";
constexpr const char* IMPOSSIBLE = "no possible date and time matching input";

// Byte length of a Unicode white-space character at `pos`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  const auto b = static_cast<unsigned char>(s[pos]);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  // Yields 0 past the end, so a character cut off at the end of the text matches nothing and is
  // not read beyond.
  auto at = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
  if (b == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (b == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;                                  // U+1680
  if (b == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 ||
                                     at(2) == 0xAF))
    return 3;                                                                                   // U+2000..200A, 2028/9, 202F
  if (b == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;                                  // U+205F
  if (b == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;                                  // U+3000
  return 0;
}

// A cursor over the text. peek does not check bounds, so end must be tested first; number and
// expect do this themselves.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  bool end() const { return pos >= s.size(); }
  char peek() const { return s[pos]; }
  void skip_ws() {
    while (std::size_t n = white_space_at(s, pos)) pos += n;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // 1..max digits (max 0 = unbounded); saturates instead of overflowing.
  std::expected<std::int64_t, const char*> number(std::size_t max_digits) {
    if (end()) return std::unexpected(PREMATURE);
    if (!digit(peek())) return std::unexpected(INVALID);
    std::int64_t v = 0;
    std::size_t n = 0;
    while (!end() && digit(peek()) && (max_digits == 0 || n < max_digits)) {
      // Digits beyond the cap are still consumed, so scanning goes on after the number. A capped
      // value is at least 10^12, which to_instant then refuses as a year.
      if (v < 1'000'000'000'000LL) v = v * 10 + (peek() - '0');
      ++pos;
      ++n;
    }
    return v;
  }
  std::expected<void, const char*> expect(char c) {
    if (end()) return std::unexpected(PREMATURE);
    if (peek() != c) return std::unexpected(INVALID);
    ++pos;
    return {};
  }
};

// Fields as written, not yet range-checked. The offset is positive east of UTC, and its default of
// 0 makes text without an offset count as UTC.
struct Parts {
  std::int64_t year = 0;
  std::int64_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
  std::int64_t offset_seconds = 0;
};

// Yields the value or returns the error from the enclosing function, which must therefore return
// an expected with a string error. It relies on the statement expressions of GCC and Clang.
#define DT_TRY(expr)                                          \
  ({                                                          \
    auto dt_r_ = (expr);                                      \
    if (!dt_r_) return std::unexpected(std::string(dt_r_.error())); \
    *dt_r_;                                                   \
  })
#define DT_TRY_VOID(expr)                                     \
  do {                                                        \
    auto dt_r_ = (expr);                                      \
    if (!dt_r_) return std::unexpected(std::string(dt_r_.error())); \
  } while (0)

// lenient: SQLite's layouts too (time, seconds and offset optional; no white space rules relaxed).
std::expected<Parts, std::string> scan(std::string_view text, bool lenient) {
  Scanner sc{text};
  Parts p;
  sc.skip_ws();
  if (sc.end()) return std::unexpected(std::string(PREMATURE));
  if (sc.peek() == '+' || sc.peek() == '-') {
    const bool neg = sc.peek() == '-';
    ++sc.pos;
    const std::int64_t y = DT_TRY(sc.number(0));
    p.year = neg ? -y : y;
  } else {
    // Stops after four digits, so an unsigned "12024-01-01" fails at the missing '-' instead of
    // being read as a five-digit year.
    p.year = DT_TRY(sc.number(4));
  }
  sc.skip_ws();
  DT_TRY_VOID(sc.expect('-'));
  sc.skip_ws();
  p.month = DT_TRY(sc.number(2));
  sc.skip_ws();
  DT_TRY_VOID(sc.expect('-'));
  sc.skip_ws();
  p.day = DT_TRY(sc.number(2));
  bool has_time = true;
  // Holds only when the text ends right after the day, giving midnight. A trailing space is taken
  // as the separator, and the missing hour is then an error.
  if (lenient && sc.end()) has_time = false;
  if (has_time) {
    if (sc.end()) return std::unexpected(std::string(PREMATURE));
    const char sep = sc.peek();
    if (sep != 'T' && sep != 't' && sep != ' ') return std::unexpected(std::string(INVALID));
    ++sc.pos;
    sc.skip_ws();
    p.hour = DT_TRY(sc.number(2));
    sc.skip_ws();
    DT_TRY_VOID(sc.expect(':'));
    sc.skip_ws();
    p.minute = DT_TRY(sc.number(2));
    bool has_seconds = true;
    if (lenient) {
      // Looks past white space for a colon, then goes back, so that "12:30" and "12:30+02:00" both
      // pass with second 0.
      std::size_t save = sc.pos;
      sc.skip_ws();
      has_seconds = !sc.end() && sc.peek() == ':';
      sc.pos = save;
    }
    if (has_seconds) {
      sc.skip_ws();
      DT_TRY_VOID(sc.expect(':'));
      sc.skip_ws();
      p.second = DT_TRY(sc.number(2));
      if (!sc.end() && sc.peek() == '.') {
        ++sc.pos;
        if (sc.end()) return std::unexpected(std::string(PREMATURE));
        if (!Scanner::digit(sc.peek())) return std::unexpected(std::string(INVALID));
        std::uint32_t n = 0;
        int digits = 0;
        while (!sc.end() && Scanner::digit(sc.peek())) {
          // Digits after the ninth are read but dropped, which truncates instead of rounding and
          // keeps n within 32 bits.
          if (digits < 9) {
            n = n * 10 + static_cast<std::uint32_t>(sc.peek() - '0');
            ++digits;
          }
          ++sc.pos;
        }
        // Scales a short fraction to nanoseconds: ".5" leaves n = 5 after one digit, and eight
        // multiplications make it 500000000.
        for (; digits < 9; ++digits) n *= 10;
        p.nanos = n;
      }
    }
  }
  sc.skip_ws();
  if (sc.end()) {
    if (lenient) return p;
    return std::unexpected(std::string(PREMATURE));
  }
  const char c = sc.peek();
  // Setting this bit maps an ASCII capital to its small letter, so "UTC" matches in any mix of
  // case.
  auto lower = [](char ch) { return static_cast<char>(ch | 0x20); };
  if (lower(c) == 'u') {
    ++sc.pos;
    for (char want : {'t', 'c'}) {
      if (sc.end()) return std::unexpected(std::string(PREMATURE));
      if (lower(sc.peek()) != want) return std::unexpected(std::string(INVALID));
      ++sc.pos;
    }
  } else if (c == 'Z' || c == 'z') {
    ++sc.pos;
  } else {
    int sign = 0;
    if (c == '+') {
      sign = 1;
      ++sc.pos;
    } else if (c == '-') {
      sign = -1;
      ++sc.pos;
    } else if (sc.s.substr(sc.pos, 3) == "\xE2\x88\x92") {  // U+2212 minus sign
      sign = -1;
      sc.pos += 3;
    } else {
      return std::unexpected(std::string(INVALID));
    }
    // Needs exactly two digits. For minutes a first digit above 5 is refused here, while hours are
    // checked only after the minutes have been read.
    auto two_digits = [&](bool minutes) -> std::expected<std::int64_t, std::string> {
      std::int64_t v = 0;
      for (int i = 0; i < 2; ++i) {
        if (sc.end()) return std::unexpected(std::string(PREMATURE));
        const char d = sc.peek();
        if (!Scanner::digit(d)) return std::unexpected(std::string(INVALID));
        if (minutes && i == 0 && d > '5') return std::unexpected(std::string(OUT_OF_RANGE));
        v = v * 10 + (d - '0');
        ++sc.pos;
      }
      return v;
    };
    const std::int64_t oh = DT_TRY(two_digits(false));
    // The separator is optional and may be any run of colons and white space, so "+0200", "+02:00"
    // and "+02 : 00" are equal. "+02" alone fails for want of minutes, even when lenient.
    while (!sc.end()) {
      if (sc.peek() == ':') {
        ++sc.pos;
      } else if (std::size_t n = white_space_at(sc.s, sc.pos)) {
        sc.pos += n;
      } else {
        break;
      }
    }
    const std::int64_t om = DT_TRY(two_digits(true));
    if (oh >= 24) return std::unexpected(std::string(OUT_OF_RANGE));
    p.offset_seconds = sign * (oh * 3600 + om * 60);
  }
  sc.skip_ws();
  if (!sc.end()) return std::unexpected(std::string(TRAILING));
  return p;
}

std::expected<UtcTime, std::string> to_instant(const Parts& p) {
  if (p.year < MIN_YEAR || p.year > MAX_YEAR || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > days_in_month(p.year, static_cast<unsigned>(p.month)) || p.hour > 23 || p.minute > 59 || p.second > 60)
    return std::unexpected(std::string(OUT_OF_RANGE));
  // Second 60 is accepted in any minute and held as 59 plus 10^9 nanoseconds: 23:59:60.5 keeps
  // second 59 with 1500000000 nanos, which still fits in 32 bits.
  std::int64_t secs = days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) * 86400 +
                      p.hour * 3600 + p.minute * 60 + std::min<std::int64_t>(p.second, 59);
  std::uint32_t nanos = p.nanos + (p.second == 60 ? NANOS_PER_SECOND : 0);
  // Local time minus its offset is UTC: 12:00 at +02:00 becomes 10:00. The limits are tested
  // afterwards because the offset can push a date at the edge of the range outside it.
  secs -= p.offset_seconds;
  if (secs < MIN_SECONDS || secs > MAX_SECONDS) return std::unexpected(std::string(IMPOSSIBLE));
  return UtcTime{secs, nanos};
}

}  // namespace

// Passing null brings the system clock back.
void set_clock_for_tests(ClockFn fn) { g_clock.store(fn); }

UtcTime utc_now() {
  if (auto fn = g_clock.load()) return fn();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::int64_t s = ns / NANOS_PER_SECOND;
  std::int64_t rem = ns % NANOS_PER_SECOND;
  // Before 1970 the remainder is negative, but nanos is unsigned and counts forward: -1 ns becomes
  // second -1 with 999999999 nanos.
  if (rem < 0) {
    rem += NANOS_PER_SECOND;
    --s;
  }
  return UtcTime{s, static_cast<std::uint32_t>(rem)};
}

// Checks no ranges, so the caller must pass a real date. Unlike in to_instant, a second of 60
// rolls into the next minute.
UtcTime from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                   std::uint32_t nanos) {
  return UtcTime{days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second, nanos};
}

// Differs from to_json_text only in how it spells UTC; both parsers accept either spelling.
std::string to_stored_text(const UtcTime& t) { return format_time(t, "+00:00"); }
std::string to_json_text(const UtcTime& t) { return format_time(t, "Z"); }

std::expected<UtcTime, std::string> parse_date_time_text(std::string_view text) {
  auto parts = scan(text, false);
  if (!parts) return std::unexpected(parts.error());
  return to_instant(*parts);
}

// Also accepts a bare date, a time without seconds and a missing offset, which
// parse_date_time_text refuses.
std::expected<UtcTime, std::string> parse_stored_date_time(std::string_view text) {
  auto parts = scan(text, true);
  if (!parts) return std::unexpected(parts.error());
  return to_instant(*parts);
}

std::expected<UtcTime, std::string> from_julian_day(double jd) {
  // Must come first: NaN compares false with both limits below and would reach the integer cast,
  // which is undefined for it.
  if (!std::isfinite(jd)) return std::unexpected(std::string(OUT_OF_RANGE));
  // JD 2440587.5 is 1970-01-01T00:00:00Z; SQLite keeps milliseconds.
  const double ms = std::round((jd - 2440587.5) * 86400000.0);
  if (ms < static_cast<double>(MIN_SECONDS) * 1000.0 || ms > static_cast<double>(MAX_SECONDS) * 1000.0)
    return std::unexpected(std::string(IMPOSSIBLE));
  const auto total = static_cast<std::int64_t>(ms);
  std::int64_t s = total / 1000;
  std::int64_t r = total % 1000;
  // Borrows a second for times before 1970, as utc_now does: -1 ms becomes second -1 with 999 ms.
  if (r < 0) {
    r += 1000;
    --s;
  }
  return UtcTime{s, static_cast<std::uint32_t>(r * 1'000'000)};
}

}  // namespace pelmor::db
