/*
 * Converts between UTC instants, held as seconds and nanoseconds, and their text or Julian-day
 * forms. Reading text has two stages: a scanner collects raw field values and judges only the
 * form, then a second step tests the ranges and applies the offset. Writing splits the seconds
 * into a day number and a second of the day. Both directions rest on the same pair of day-count
 * functions, which must stay exact inverses of each other.
 */
#include "base/date_time.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace pelmor {

namespace {

constexpr std::uint32_t NANOS_PER_SECOND = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date; int64 throughout, so no year in range overflows.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  y -= m <= 2;
  // Rounds down for negative years too: y = -1 gives era -1 and yoe 399, where plain division
  // would give era 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // (153 * n + 2) / 5 is the number of days before the nth month after March: 0 for March, 31 for
  // April, 61 for May.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil, with the same March-based year and 400-year era.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096 becomes
  // 146096 - 100 + 4 - 1 = 145999, which gives year 399 and not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted with the year before, so they get it back here.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool is_valid_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The month is tested first because it indexes the table below.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

// The first second of MIN_YEAR and the last of MAX_YEAR, the limits for every instant read from
// text or from a Julian day.
const std::int64_t MIN_SECONDS = days_from_civil(MIN_YEAR, 1, 1) * 86400;
const std::int64_t MAX_SECONDS = days_from_civil(MAX_YEAR, 12, 31) * 86400 + 86399;

// `zone` is only appended; the time is written in UTC whatever it says.
std::string format_time(const UtcTime& t, std::string_view zone) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t sod = t.seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 second becomes day -1,
  // second 86399, which is 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  std::int64_t second = sod % 60;
  std::uint32_t nanos = t.nanos;
  // Second 59 with 1'500'000'000 ns is written as 60.500.
  if (nanos >= NANOS_PER_SECOND) {  // a leap second
    nanos -= NANOS_PER_SECOND;
    second += 1;
  }
  const Civil c = civil_from_days(days);
  std::string out;
  if (c.year >= 0 && c.year <= 9999) {
    out = fmt::format("{:04}", c.year);
  } else {
    out = fmt::format("{}{:05}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", c.month, c.day, sod / 3600, (sod / 60) % 60, second);
  if (nanos != 0) {
    // The shortest of the three widths that loses nothing: 120'000'000 ns gives .120, while
    // 123'456'700 ns needs all nine digits.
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

// --- the date-time text reader ---------------------------------------------------------------------

constexpr std::string_view PREMATURE = "premature end of input";
constexpr std::string_view INVALID = "input contains invalid characters";
constexpr std::string_view TRAILING = "trailing input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";

using Fail = std::unexpected<std::string>;

// A cursor over the text. cur() reads without a bounds check, so end() has to be tested before it;
// digit() does so itself.
struct Scanner {
  std::string_view s;
  std::size_t p = 0;

  bool end() const { return p >= s.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(s[p]); }
  bool digit() const { return !end() && cur() >= '0' && cur() <= '9'; }

  // Byte length of a Unicode white-space character at p (in its shortest encoding only), 0 if none.
  std::size_t ws_len() const {
    if (end()) return 0;
    char32_t cp;
    const std::size_t n = utf8_char_at(s, p, cp);
    const std::size_t shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    return n == shortest && is_unicode_space(cp) ? n : 0;
  }
  void skip_ws() {
    while (const std::size_t n = ws_len()) p += n;
  }

  // White space, then 1..max digits (max 0: unlimited). Values past 10^11 only set `overflow`.
  Result<std::int64_t> number(std::size_t max, bool& overflow) {
    skip_ws();
    if (end()) return Fail(std::string(PREMATURE));
    if (!digit()) return Fail(std::string(INVALID));
    std::int64_t v = 0;
    for (std::size_t n = 0; digit() && (max == 0 || n < max); ++n, ++p) {
      // Once v passes the limit it stops growing, so a year of unlimited length cannot overflow
      // int64. The digits are still consumed, and the flag becomes a range failure only after the
      // whole form has been read.
      if (v > 100'000'000'000LL)
        overflow = true;
      else
        v = v * 10 + (cur() - '0');
    }
    return v;
  }

  // White space, then exactly `c`.
  Result<void> expect(char c) {
    skip_ws();
    if (end()) return Fail(std::string(PREMATURE));
    if (cur() != static_cast<unsigned char>(c)) return Fail(std::string(INVALID));
    ++p;
    return {};
  }

  // Two offset digits; a first minute digit of 6..9 is refused where it stands.
  Result<std::int64_t> two_digits(bool minutes) {
    std::int64_t v = 0;
    for (int i = 0; i < 2; ++i) {
      if (end()) return Fail(std::string(PREMATURE));
      if (!digit()) return Fail(std::string(INVALID));
      // This range failure comes while the form is still being read, so an offset of +05:75x gives
      // the range text and not the one for trailing input.
      if (minutes && i == 0 && cur() > '5') return Fail(std::string(OUT_OF_RANGE));
      v = v * 10 + (cur() - '0');
      ++p;
    }
    return v;
  }
};

// Field values as read, not yet range-checked. The defaults stand for parts a stored text leaves
// out: midnight, no fraction, UTC. offset_hours has no sign, so one comparison limits both
// directions.
struct Parts {
  std::int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int64_t offset_hours = 0, offset_seconds = 0;
  bool overflow = false;
};

// A GNU statement expression: on failure its return leaves the calling function, otherwise the
// block yields the value.
#define DT_TRY(expr)                                   \
  ({                                                   \
    auto&& dt_r_ = (expr);                             \
    if (!dt_r_) return Fail(std::move(dt_r_).error()); \
    std::move(*dt_r_);                                 \
  })
#define DT_TRY_VOID(expr)                              \
  do {                                                 \
    auto&& dt_r_ = (expr);                             \
    if (!dt_r_) return Fail(std::move(dt_r_).error()); \
  } while (0)

// The form, read to its end. `stored` also takes SQLite's layouts: the time, the seconds and the
// offset may be left out (no offset = UTC).
Result<Parts> scan(std::string_view text, bool stored) {
  Scanner sc{text};
  Parts p;
  sc.skip_ws();
  if (sc.end()) return Fail(std::string(PREMATURE));
  if (sc.cur() == '+' || sc.cur() == '-') {  // a signed year: any number of digits, none before the sign
    const bool negative = sc.cur() == '-';
    ++sc.p;
    if (sc.end()) return Fail(std::string(PREMATURE));
    // number() would skip white space, so the digit is checked here first: "+ 2025" is refused.
    if (!sc.digit()) return Fail(std::string(INVALID));
    p.year = DT_TRY(sc.number(0, p.overflow));
    if (negative) p.year = -p.year;
  } else {
    // At most four digits are taken, so an unsigned "20250714" stops after 2025 and fails at the
    // missing '-'.
    p.year = DT_TRY(sc.number(4, p.overflow));
  }
  DT_TRY_VOID(sc.expect('-'));
  p.month = DT_TRY(sc.number(2, p.overflow));
  DT_TRY_VOID(sc.expect('-'));
  p.day = DT_TRY(sc.number(2, p.overflow));
  if (stored && sc.end()) return p;
  if (sc.end()) return Fail(std::string(PREMATURE));
  if (sc.cur() != 'T' && sc.cur() != 't' && sc.cur() != ' ') return Fail(std::string(INVALID));
  ++sc.p;
  p.hour = DT_TRY(sc.number(2, p.overflow));
  DT_TRY_VOID(sc.expect(':'));
  p.minute = DT_TRY(sc.number(2, p.overflow));
  bool has_seconds = true;
  if (stored) {
    // Looks past white space on a copy, so sc stays in place when no seconds follow and the offset
    // is read from there.
    Scanner ahead = sc;
    ahead.skip_ws();
    has_seconds = !ahead.end() && ahead.cur() == ':';
  }
  if (has_seconds) {
    DT_TRY_VOID(sc.expect(':'));
    p.second = DT_TRY(sc.number(2, p.overflow));
    if (!sc.end() && sc.cur() == '.') {
      ++sc.p;
      if (sc.end()) return Fail(std::string(PREMATURE));
      if (!sc.digit()) return Fail(std::string(INVALID));
      int n = 0;
      for (; sc.digit(); ++sc.p) {
        // Digits after the ninth are read but dropped, without rounding.
        if (n < 9) {
          p.nanos = p.nanos * 10 + (sc.cur() - '0');
          ++n;
        }
      }
      // Pads to nanoseconds: ".5" has one digit, so 5 becomes 500'000'000.
      for (; n < 9; ++n) p.nanos *= 10;
    }
  }
  sc.skip_ws();
  if (sc.end()) {
    if (stored) return p;
    return Fail(std::string(PREMATURE));
  }
  const unsigned char c = sc.cur();
  if (c == 'Z' || c == 'z') {
    ++sc.p;
  } else if (c == 'U' || c == 'u') {
    ++sc.p;
    for (char want : {'t', 'c'}) {
      if (sc.end()) return Fail(std::string(PREMATURE));
      // Setting bit 0x20 turns an ASCII capital into its small letter.
      if ((sc.cur() | 0x20) != want) return Fail(std::string(INVALID));
      ++sc.p;
    }
  } else if (c == '+' || c == '-' || text.substr(sc.p, 3) == "\xE2\x88\x92") {  // U+2212 minus sign
    const int sign = c == '+' ? 1 : -1;
    sc.p += c == '+' || c == '-' ? 1 : 3;
    const std::int64_t hours = DT_TRY(sc.two_digits(false));
    while (!sc.end() && (sc.cur() == ':' || sc.ws_len() != 0)) sc.p += sc.cur() == ':' ? 1 : sc.ws_len();
    // The colon may be missing but the minutes may not: +0530 passes, while +05 fails as
    // premature.
    const std::int64_t minutes = DT_TRY(sc.two_digits(true));
    p.offset_hours = hours;
    p.offset_seconds = sign * (hours * 3600 + minutes * 60);
  } else {
    return Fail(std::string(INVALID));
  }
  sc.skip_ws();
  if (!sc.end()) return Fail(std::string(TRAILING));
  return p;
}

// The ranges, then the conversion to UTC.
Result<UtcTime> to_instant(const Parts& p) {
  // The casts to unsigned below rely on the month and day having passed here. Second 60 is
  // accepted in any minute.
  if (p.offset_hours >= 24 || p.overflow || p.year < MIN_YEAR || p.year > MAX_YEAR ||
      !is_valid_date(p.year, p.month, p.day) || p.hour > 23 || p.minute > 59 || p.second > 60)
    return Fail(std::string(OUT_OF_RANGE));
  const std::int64_t secs =
      days_from_civil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) * 86400 + p.hour * 3600 +
      p.minute * 60 + std::min<std::int64_t>(p.second, 59) - p.offset_seconds;
  // The offset can carry a valid local date over the edge: the first midnight of MIN_YEAR at
  // +01:00 lies an hour before MIN_SECONDS.
  if (secs < MIN_SECONDS || secs > MAX_SECONDS) return Fail(std::string(IMPOSSIBLE));
  return UtcTime{secs, static_cast<std::uint32_t>(p.nanos + (p.second == 60 ? NANOS_PER_SECOND : 0))};
}

}  // namespace

UtcTime utc_now() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t s = ns / NANOS_PER_SECOND;
  std::int64_t rem = ns % NANOS_PER_SECOND;
  // Keeps the remainder in range for a clock before 1970: -1 ns becomes second -1 plus 999'999'999
  // ns.
  if (rem < 0) {
    rem += NANOS_PER_SECOND;
    --s;
  }
  return UtcTime{s, static_cast<std::uint32_t>(rem)};
}

// Checks nothing, so the caller must pass a real date: 30 February 2025 would come out as 2 March.
UtcTime from_civil(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                   std::uint32_t nanos) {
  return UtcTime{
      days_from_civil(year, month, day) * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second,
      nanos};
}

std::string to_stored_text(const UtcTime& t) { return format_time(t, "+00:00"); }
std::string to_json_text(const UtcTime& t) { return format_time(t, "Z"); }

Result<UtcTime> parse_date_time_text(std::string_view text) {
  auto parts = scan(text, false);
  if (!parts) return Fail(std::move(parts).error());
  return to_instant(*parts);
}

Result<UtcTime> parse_stored_date_time(std::string_view text) {
  auto parts = scan(text, true);
  if (!parts) return Fail(std::move(parts).error());
  return to_instant(*parts);
}

Result<UtcTime> from_julian_day(double jd) {
  // NaN has to be caught here, since both comparisons below are false for it and it would reach
  // the integer cast.
  if (!std::isfinite(jd)) return Fail(std::string(OUT_OF_RANGE));
  // JD 2440587.5 is 1970-01-01T00:00:00Z; SQLite keeps milliseconds.
  const double ms = std::round((jd - 2440587.5) * 86400000.0);
  if (ms < static_cast<double>(MIN_SECONDS) * 1000.0 || ms > static_cast<double>(MAX_SECONDS) * 1000.0)
    return Fail(std::string(IMPOSSIBLE));
  // The cast is defined only because the limits were tested first.
  const auto total = static_cast<std::int64_t>(ms);
  std::int64_t s = total / 1000;
  std::int64_t r = total % 1000;
  // As in utc_now: -1 ms becomes second -1 plus 999 ms.
  if (r < 0) {
    r += 1000;
    --s;
  }
  return UtcTime{s, static_cast<std::uint32_t>(r * 1'000'000)};
}

}  // namespace pelmor
