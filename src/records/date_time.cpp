/*
 * Converts between calendar text and a count of Unix seconds plus nanoseconds. Parsing scans left
 * to right with a small cursor, checks ranges once the whole text has been read, then subtracts
 * the zone offset so the result is in UTC. Formatting splits the seconds back into day and time of
 * day. Both directions share the day-number arithmetic and one leap-second convention: second 60
 * is held as second 59 with a billion extra nanoseconds.
 */
#include "records/date_time.hpp"

#include <fmt/format.h>

namespace pelmor::records {

DateTimeUtc DateTimeUtc::from_system(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the nanoseconds
  // non-negative: -1 ns becomes second -1 with 999999999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rem)};
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Years are taken to start in
// March, which puts the leap day last, and are grouped in eras of 400 years or 146097 days. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
// = 0. The date must already be valid.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // The shift for negative years makes the division round down, so yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, hence day 1
// of month 1; the year then goes from 1969 to 1970 because January and February belong to the
// previous March-based year.
CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

bool is_valid_date(std::int64_t y, unsigned m, unsigned d) {
  // The month must be checked first, since it indexes the table below.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // So 2000 is a leap year and 1900 is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned max = DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

namespace {

constexpr std::string_view PREMATURE = "premature end of input";
constexpr std::string_view INVALID = "input contains invalid characters";
constexpr std::string_view TRAILING = "trailing input";
constexpr std::string_view OUT_OF_RANGE = "input is out of range";
constexpr std::string_view IMPOSSIBLE = "no possible date and time matching input";

struct Scanner {
  std::string_view s;
  std::size_t p = 0;

  bool end() const { return p >= s.size(); }
  // Reads without a bounds check; call end() first.
  unsigned char cur() const { return static_cast<unsigned char>(s[p]); }

  // Length of a Unicode white-space character at p, 0 if none.
  std::size_t ws_len() const {
    if (end()) return 0;
    unsigned char c = cur();
    // Covers tab, line feed, vertical tab, form feed and carriage return besides the space.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto rest = s.substr(p);
    auto starts = [&](std::string_view x) { return rest.substr(0, x.size()) == x; };
    if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
    if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
        starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
      return 3;
    if (rest.size() >= 3 && static_cast<unsigned char>(rest[0]) == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80) {
      auto c2 = static_cast<unsigned char>(rest[2]);
      if (c2 >= 0x80 && c2 <= 0x8A) return 3;  // U+2000..U+200A
    }
    return 0;
  }
  void skip_ws() {
    while (auto n = ws_len()) p += n;
  }
  bool digit() const { return !end() && cur() >= '0' && cur() <= '9'; }
};

using Fail = std::unexpected<std::string>;

// Reads 1..max digits (max 0: unlimited) after optional white space.
std::expected<std::int64_t, std::string> number(Scanner& sc, std::size_t max, bool& overflow) {
  sc.skip_ws();
  if (sc.end()) return Fail(std::string(PREMATURE));
  // The caller's overflow flag is not touched on failure; it is set only while digits are being
  // read.
  if (!sc.digit()) return Fail(std::string(INVALID));
  std::int64_t v = 0;
  std::size_t n = 0;
  while (sc.digit() && (max == 0 || n < max)) {
    // Stops the value growing but keeps consuming digits, so a huge year still lets the rest of
    // the text be scanned and is refused later as out of range.
    if (v > 100'000'000'000LL) overflow = true;
    else v = v * 10 + (sc.cur() - '0');
    ++sc.p;
    ++n;
  }
  return v;
}

// Consumes exactly one given character; on failure the cursor stays on the offending one, though
// white space before it may already be skipped.
std::expected<void, std::string> expect(Scanner& sc, char c, bool ws_before) {
  if (ws_before) sc.skip_ws();
  if (sc.end()) return Fail(std::string(PREMATURE));
  if (sc.cur() != static_cast<unsigned char>(c)) return Fail(std::string(INVALID));
  ++sc.p;
  return {};
}

// A GNU statement expression: it yields the value on success and returns from the enclosing
// function on error, so it fits only where that function returns a matching expected type.
#define DT_TRY(expr)                               \
  ({                                               \
    auto&& r_ = (expr);                            \
    if (!r_) return Fail(std::move(r_).error());   \
    std::move(*r_);                                \
  })
#define DT_TRY_VOID(expr)                          \
  do {                                             \
    auto&& r_ = (expr);                            \
    if (!r_) return Fail(std::move(r_).error());   \
  } while (0)

}  // namespace

// Errors of shape are reported before errors of range, because the range checks wait until the
// whole text is read. White space may precede the numbers and most separators, but not the one
// between date and time or the fraction's point.
std::expected<DateTimeUtc, std::string> parse_date_time(std::string_view text) {
  Scanner sc{text};
  bool overflow = false;
  // Year: 1-4 digits, or a sign and one or more digits.
  sc.skip_ws();
  if (sc.end()) return Fail(std::string(PREMATURE));
  int sign = 1;
  std::int64_t year;
  if (sc.cur() == '+' || sc.cur() == '-') {
    sign = sc.cur() == '-' ? -1 : 1;
    ++sc.p;
    if (sc.end()) return Fail(std::string(PREMATURE));
    // Checked here because number() would skip white space, and a sign must be followed directly
    // by its digits.
    if (!sc.digit()) return Fail(std::string(INVALID));
    year = DT_TRY(number(sc, 0, overflow));
  } else {
    // At most four digits are taken, so "20240-01-01" fails at the '-' expected next.
    year = DT_TRY(number(sc, 4, overflow));
  }
  year *= sign;
  DT_TRY_VOID(expect(sc, '-', true));
  std::int64_t month = DT_TRY(number(sc, 2, overflow));
  DT_TRY_VOID(expect(sc, '-', true));
  std::int64_t day = DT_TRY(number(sc, 2, overflow));
  if (sc.end()) return Fail(std::string(PREMATURE));
  if (sc.cur() != 'T' && sc.cur() != 't' && sc.cur() != ' ') return Fail(std::string(INVALID));
  ++sc.p;
  std::int64_t hour = DT_TRY(number(sc, 2, overflow));
  DT_TRY_VOID(expect(sc, ':', true));
  std::int64_t minute = DT_TRY(number(sc, 2, overflow));
  DT_TRY_VOID(expect(sc, ':', true));
  std::int64_t second = DT_TRY(number(sc, 2, overflow));
  std::int64_t nanos = 0;
  if (!sc.end() && sc.cur() == '.') {
    ++sc.p;
    if (sc.end()) return Fail(std::string(PREMATURE));
    if (!sc.digit()) return Fail(std::string(INVALID));
    int n = 0;
    while (sc.digit()) {
      // Digits past the ninth are read but dropped, so the fraction is cut off, not rounded.
      if (n < 9) {
        nanos = nanos * 10 + (sc.cur() - '0');
        ++n;
      }
      ++sc.p;
    }
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight more zeros, 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  sc.skip_ws();
  if (sc.end()) return Fail(std::string(PREMATURE));
  std::int64_t offset_secs = 0;
  int offset_hours = 0;
  const unsigned char c = sc.cur();
  auto rest = text.substr(sc.p);
  if (c == 'Z' || c == 'z') {
    ++sc.p;
  } else if (c == 'U' || c == 'u') {
    static constexpr std::string_view TC = "tc";
    ++sc.p;
    for (char want : TC) {
      if (sc.end()) return Fail(std::string(PREMATURE));
      // Setting bit 0x20 folds ASCII upper case to lower, so "UTC" and "utc" both match.
      if ((sc.cur() | 0x20) != want) return Fail(std::string(INVALID));
      ++sc.p;
    }
  } else if (c == '+' || c == '-' || rest.substr(0, 3) == "\xE2\x88\x92") {
    const int osign = c == '+' ? 1 : -1;
    // The Unicode minus sign takes three bytes in UTF-8, the ASCII signs one.
    sc.p += c == '+' || c == '-' ? 1 : 3;
    // Reads exactly two digits. Minutes above 59 are refused at their first digit; hours are
    // checked with the other ranges.
    auto two = [&](bool minutes) -> std::expected<int, std::string> {
      int v = 0;
      for (int i = 0; i < 2; ++i) {
        if (sc.end()) return Fail(std::string(PREMATURE));
        if (!sc.digit()) return Fail(std::string(INVALID));
        if (minutes && i == 0 && sc.cur() > '5') return Fail(std::string(OUT_OF_RANGE));
        v = v * 10 + (sc.cur() - '0');
        ++sc.p;
      }
      return v;
    };
    int oh = DT_TRY(two(false));
    while (!sc.end() && (sc.cur() == ':' || sc.ws_len() != 0)) sc.p += sc.cur() == ':' ? 1 : sc.ws_len();
    // Minutes are required but the colon is not: "+0530" and "+05:30" are equal, while "+05" ends
    // too early.
    int om = DT_TRY(two(true));
    offset_hours = oh;
    offset_secs = osign * (oh * 3600 + om * 60);
  } else {
    return Fail(std::string(INVALID));
  }
  sc.skip_ws();
  if (!sc.end()) return Fail(std::string(TRAILING));

  // Ranges.
  if (offset_hours >= 24) return Fail(std::string(OUT_OF_RANGE));
  if (overflow || year < MIN_YEAR || year > MAX_YEAR) return Fail(std::string(OUT_OF_RANGE));
  if (!is_valid_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day)))
    return Fail(std::string(OUT_OF_RANGE));
  if (hour > 23 || minute > 59 || second > 60) return Fail(std::string(OUT_OF_RANGE));
  // A leap second is folded into second 59, so nanos can reach 1999999999; format_time undoes
  // this.
  if (second == 60) {
    second = 59;
    nanos += 1'000'000'000;
  }
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus offset gives UTC: 1970-01-01T05:30:00+05:30 is 18000 + 1800 - 19800 = 0.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset_secs;
  static const std::int64_t MIN_SECS = days_from_civil(MIN_YEAR, 1, 1) * 86400;
  static const std::int64_t MAX_SECS = days_from_civil(MAX_YEAR, 12, 31) * 86400 + 86399;
  // A year within range can still leave it once the offset is applied, for instance in the first
  // or last hours of the span.
  if (secs < MIN_SECS || secs > MAX_SECS) return Fail(std::string(IMPOSSIBLE));
  return DateTimeUtc{secs, static_cast<std::uint32_t>(nanos)};
}

namespace {
std::string format_time(const DateTimeUtc& t, std::string_view zone) {
  std::int64_t days = t.unix_seconds / 86400;
  std::int64_t sod = t.unix_seconds % 86400;
  // Rounds down for times before 1970: second -1 becomes day -1 and 86399, printed as
  // 1969-12-31T23:59:59.
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  auto date = civil_from_days(days);
  std::int64_t sec = sod % 60;
  std::uint32_t nanos = t.nanos;
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    sec += 1;  // leap second
  }
  std::string out;
  if (date.year >= 0 && date.year <= 9999) {
    out = fmt::format("{:04}", date.year);
  } else {
    // Years outside four digits get a sign and at least five digits, such as +10000 or -00001, a
    // form the parser reads back.
    out = fmt::format("{}{:05}", date.year < 0 ? '-' : '+', date.year < 0 ? -date.year : date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, sod / 3600, (sod / 60) % 60, sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing, and none for zero: 120000000 gives
  // ".120" and 1500000 gives ".001500".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += zone;
  return out;
}
}  // namespace

// The two forms differ only in how they spell UTC, and parse_date_time accepts either.
std::string format_stored_time(const DateTimeUtc& t) { return format_time(t, "+00:00"); }
std::string format_json_time(const DateTimeUtc& t) { return format_time(t, "Z"); }

}  // namespace pelmor::records
