// The one time type: its stored and JSON text forms, the received date-time reader with its five
// messages, and the lenient reader of stored values.
#include "base/date_time.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

const UtcTime BASE = from_civil(2025, 7, 14, 9, 30, 15);
const UtcTime JULY_15_10H = from_civil(2025, 7, 15, 10, 0, 0);

// The writer picks the shortest of no digits, three, six or nine that loses nothing. So
// 120'500'000 nanoseconds is not a whole number of milliseconds and becomes .120500, and
// 123'456'700 is not a whole number of microseconds and needs nine digits.
TEST(TimeText, FractionDigitsFollowTheSubSecondPartAndReadBack) {
  struct Case {
    std::uint32_t nanos;
    const char* fraction;
  };
  const Case cases[] = {
      {0, ""},
      {120'000'000, ".120"},
      {12'000'000, ".012"},
      {120'500'000, ".120500"},
      {123'456'000, ".123456"},
      {1'000, ".000001"},
      {123'456'700, ".123456700"},
      {987'654'300, ".987654300"},
      {100, ".000000100"},
      {1'500, ".000001500"},
  };
  for (const auto& c : cases) {
    const UtcTime t{BASE.seconds, c.nanos};
    const std::string stored = std::string("2025-07-14T09:30:15") + c.fraction + "+00:00";
    const std::string json = std::string("2025-07-14T09:30:15") + c.fraction + "Z";
    EXPECT_EQ(to_stored_text(t), stored);
    EXPECT_EQ(to_json_text(t), json);
    // Every form reads back exactly, through both readers.
    EXPECT_EQ(parse_stored_date_time(stored), t) << stored;
    EXPECT_EQ(parse_date_time_text(stored), t) << stored;
    EXPECT_EQ(parse_date_time_text(json), t) << json;
  }
  // A time before 1970 has negative seconds, so -1 is the last whole second of 1969.
  EXPECT_EQ(to_json_text(UtcTime{-1, 0}), "1969-12-31T23:59:59Z");
}

// Years 0 to 9999 are written as four digits with no sign. Outside that range a sign is written
// and the year is padded to five digits, so year -1 becomes -00001.
TEST(TimeText, YearsOutsideFourDigitsCarryASign) {
  struct Case {
    UtcTime time;
    const char* stored;
  };
  // The 1969 row checks that a fraction before the epoch still counts forward from its whole
  // second: half a second after 23:59:59 is written as .500.
  const Case written[] = {
      {from_civil(10000, 1, 1), "+10000-01-01T00:00:00+00:00"},
      {from_civil(-1, 12, 31, 23, 59, 59), "-00001-12-31T23:59:59+00:00"},
      {from_civil(0, 1, 1), "0000-01-01T00:00:00+00:00"},
      {from_civil(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : written) {
    EXPECT_EQ(to_stored_text(c.time), c.stored);
    EXPECT_EQ(parse_date_time_text(c.stored), c.time) << c.stored;
  }
  // The reader takes a signed year of four digits, but the writer widens it to five. The instant
  // survives the trip while the text does not: -0001 comes back as -00001.
  const std::pair<const char*, const char*> read_then_written[] = {
      {"-0001-01-01T00:00:00Z", "-00001-01-01T00:00:00+00:00"},
      {"+10000-01-01T00:00:00Z", "+10000-01-01T00:00:00+00:00"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00"},
  };
  for (const auto& [text, stored] : read_then_written) {
    auto t = parse_date_time_text(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(to_stored_text(*t), stored);
  }
}

// Plain byte order has to equal time order for stored texts. At the first difference '+' sorts
// before '.', so 15+00:00 comes before 15.500+00:00, and both come before 16+00:00. With a Z
// ending the whole second would sort after its own fraction, because 'Z' is greater than '.'. A
// year with a leading '+' falls outside this rule, since '+' also sorts before the digits.
TEST(TimeText, StoredTextsSortInTimeOrder) {
  const UtcTime a{BASE.seconds, 0}, b{BASE.seconds, 500'000'000}, c{BASE.seconds + 1, 0};
  EXPECT_LT(to_stored_text(a), to_stored_text(b));
  EXPECT_LT(to_stored_text(b), to_stored_text(c));
}

TEST(DateTimeReader, AcceptedFormsGiveOneInstant) {
  // Each text names 10:00:00 UTC: 12:00 at +02:00 loses two hours, 07:00 at -03:00 gains three,
  // and 04:30 at -05:30 gains five and a half. The bytes E2 88 92 are the Unicode minus sign and
  // C2 A0 is a no-break space. Those minus literals are split because the digits that follow would
  // otherwise be taken as part of the hex escape.
  const std::vector<std::string> same = {
      "2025-07-15T10:00:00Z",
      "2025-07-15 10:00:00z",
      "2025-07-15t12:00:00+02:00",
      "2025-07-15T12:00:00+0200",
      "2025-07-15T07:00:00-03:00",
      "2025-07-15T10:00:00 UTC",
      "2025-07-15T10:00:00 utc",
      "2025-07-15T10:00:00utc",
      "2025-07-15T15:30:00+05 30",
      "2025-07-15T04:30:00\xE2\x88\x92"
      "05:30",
      "2025-07-15T07:00:00\xE2\x88\x92"
      "03:00",
      "2025-07-15  10:00:00Z",
      " 2025 - 07 - 15T 10 : 00 : 00 Z ",
      " 2025-07-15T10:00:00Z",
      "2025-07-15T10:00:00Z  ",
      "2025-07-15T10:00:00Z \t\n",
      "2025-07-15T10:00:00\xC2\xA0Z",
  };
  for (const auto& text : same) {
    auto t = parse_date_time_text(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(*t, JULY_15_10H) << text;
  }
  // One-digit months, days, hours, minutes and seconds are accepted on reading, and the writer
  // pads them back to two.
  auto loose = parse_date_time_text("2025-7-5T9:5:3Z");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, from_civil(2025, 7, 5, 9, 5, 3));
  EXPECT_EQ(to_json_text(*loose), "2025-07-05T09:05:03Z");
  // The first nine fraction digits count; the rest are read and ignored.
  for (const char* text : {"2025-07-15T10:00:00.123456789123Z", "2025-07-15T10:00:00.123456789999Z"}) {
    auto frac = parse_date_time_text(text);
    ASSERT_TRUE(frac) << text;
    EXPECT_EQ(frac->nanos, 123'456'789u) << text;
  }
  // Fraction digits count by position, so .5 is 500'000'000 nanoseconds and not 5.
  auto half = parse_date_time_text("2025-07-15T10:00:00.5Z");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->nanos, 500'000'000u);
  EXPECT_TRUE(parse_date_time_text("2024-02-29T00:00:00Z"));
  // Near the end of the supported range an offset may still carry the instant into the last year.
  auto last_year = parse_date_time_text("+262142-12-31T23:59:59-01:00");
  ASSERT_TRUE(last_year) << last_year.error();
  // An offset of -01:00 adds an hour to reach UTC, which turns 23:59:59 on the last day of 262142
  // into 00:59:59 on the first day of 262143. The same offset on the last day of 262143 is refused
  // in the table further down.
  EXPECT_EQ(to_json_text(*last_year), "+262143-01-01T00:59:59Z");
}

// Second 60 must stay distinct from its neighbours. Folding it into 59 or into the next midnight
// would break the text forms or one of the two strict comparisons, which place it after
// 23:59:59.999999999 and before 2017 begins.
TEST(DateTimeReader, LeapSecondIsKeptThroughEveryForm) {
  auto leap = parse_date_time_text("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap) << leap.error();
  EXPECT_EQ(to_json_text(*leap), "2016-12-31T23:59:60Z");
  EXPECT_EQ(to_stored_text(*leap), "2016-12-31T23:59:60+00:00");
  EXPECT_LT(*leap, from_civil(2017, 1, 1));
  EXPECT_GT(*leap, from_civil(2016, 12, 31, 23, 59, 59, 999'999'999));
  EXPECT_EQ(parse_stored_date_time(to_stored_text(*leap)), leap);
}

TEST(DateTimeReader, RefusalsCarryTheirMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The message depends on how far reading got. Text that stops early is premature, even after a
  // valid prefix such as "UT" of "UTC". A field outside its limits is out of range: second 60
  // passes but 61 does not, and offsets stop below 24 hours and 60 minutes. The last two rows have
  // acceptable fields, but applying the offset moves the instant past the supported years, which
  // has its own message.
  const Case cases[] = {
      {"2025-07-15T10:00:00", "premature end of input"},
      {"2025-07-15", "premature end of input"},
      {"2025-07-15T10:00:00+02", "premature end of input"},
      {"", "premature end of input"},
      {"2025-07-15T10:00:00.", "premature end of input"},
      {"2025-07-15T10:00:00 UT", "premature end of input"},
      {"2025-13-01T10:00:00", "premature end of input"},  // form first, ranges after
      {"2025-07-15T10:00:00Zx", "trailing input"},
      {"2025-07-15T10:00:00+02:00 x", "trailing input"},
      {"2025-07-15T10:00:00+24:00 x", "trailing input"},  // the offset's range is tested after the form
      {"2025/07/15T10:00:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00:00.Z", "input contains invalid characters"},
      {"2025-07-15X10:00:00Z", "input contains invalid characters"},
      {"2025-07-15T10-00:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00:00 GMT", "input contains invalid characters"},
      {"2025-07-15T10:00:00+0a:00", "input contains invalid characters"},
      {"20255-07-15T10:00:00Z", "input contains invalid characters"},
      {"\xEF\xBB\xBF"
       "2025-07-15T10:00:00Z",
       "input contains invalid characters"},
      {"\xC0\xA0"
       "2025-07-15T10:00:00Z",
       "input contains invalid characters"},  // overlong space
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-00-01T00:00:00Z", "input is out of range"},
      {"2025-07-15T24:00:00Z", "input is out of range"},
      {"2025-07-15T10:60:00Z", "input is out of range"},
      {"2025-07-15T10:00:61Z", "input is out of range"},
      {"2025-07-15T10:00:00+24:00", "input is out of range"},
      {"2025-07-15T10:00:00+01:60", "input is out of range"},
      {"+262144-01-01T00:00:00Z", "input is out of range"},
      {"+999999999-01-01T00:00:00Z", "input is out of range"},
      {"-999999999999-01-01T00:00:00Z", "input is out of range"},
      {"+262143-12-31T23:59:59-01:00", "no possible date and time matching input"},
      {"-262144-01-01T00:00:00+01:00", "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    auto t = parse_date_time_text(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

// Parts that the strict reader demands may be absent here: no offset means UTC, no seconds means
// zero, and a date alone means midnight. The strict reader refuses "2025-07-15" as premature.
TEST(StoredTimeReader, AcceptsSqliteLayouts) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  const Case cases[] = {
      {"2025-07-14 09:30:15", BASE},
      {"2025-07-14T09:30", from_civil(2025, 7, 14, 9, 30)},
      {"2025-07-14 09:30:15.5Z", UtcTime{BASE.seconds, 500'000'000}},
      {"2025-07-14T11:30:15+02:00", BASE},
      {"2025-07-14", from_civil(2025, 7, 14)},
  };
  for (const auto& c : cases) {
    auto t = parse_stored_date_time(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
  EXPECT_FALSE(parse_stored_date_time("yesterday"));
  // Julian day 2440587.5 is midnight UTC on 1 January 1970, so adding 1.5 days gives noon on 2
  // January.
  auto jd = from_julian_day(2440587.5 + 1.5);
  ASSERT_TRUE(jd);
  EXPECT_EQ(*jd, from_civil(1970, 1, 2, 12));
}

}  // namespace
}  // namespace pelmor
