// Time texts (stored and JSON forms), the received date-time reader with its five messages, the
// lenient stored-value reader, and the UUIDv7 ids.
#include <set>

#include <gtest/gtest.h>

#include "database/date_time.hpp"
#include "database/uuid.hpp"

namespace pelmor::db {
namespace {

// Feeds fixed UTC instants and hand-written texts through the time writers and the two readers,
// and compares exact texts, instants and refusal messages. The strict reader wants seconds and an
// offset, while the stored-value reader fills in what is absent. The id test stands apart and
// looks only at the form and order of generated ids. BASE is a whole second, so a case can add its
// own nanoseconds to BASE.seconds.
const UtcTime BASE = from_civil(2025, 7, 14, 9, 30, 15);

// The fraction takes 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120'000'000 ns
// gives .120, 123'456'000 gives .123456, and 1'500 needs all nine as .000001500.
TEST(TimeText, FractionDigitsFollowTheSubSecondPart) {
  struct Case {
    std::uint32_t nanos;
    const char* stored;
    const char* json;
  };
  const Case cases[] = {
      {0, "2025-07-14T09:30:15+00:00", "2025-07-14T09:30:15Z"},
      {120'000'000, "2025-07-14T09:30:15.120+00:00", "2025-07-14T09:30:15.120Z"},
      {12'000'000, "2025-07-14T09:30:15.012+00:00", "2025-07-14T09:30:15.012Z"},
      {123'456'000, "2025-07-14T09:30:15.123456+00:00", "2025-07-14T09:30:15.123456Z"},
      {1'000, "2025-07-14T09:30:15.000001+00:00", "2025-07-14T09:30:15.000001Z"},
      {987'654'300, "2025-07-14T09:30:15.987654300+00:00", "2025-07-14T09:30:15.987654300Z"},
      {100, "2025-07-14T09:30:15.000000100+00:00", "2025-07-14T09:30:15.000000100Z"},
      {1'500, "2025-07-14T09:30:15.000001500+00:00", "2025-07-14T09:30:15.000001500Z"},
  };
  for (const auto& c : cases) {
    const UtcTime t{BASE.seconds, c.nanos};
    EXPECT_EQ(to_stored_text(t), c.stored);
    EXPECT_EQ(to_json_text(t), c.json);
    // Only the stored form is read back here, and it must return the same nanoseconds.
    auto back = parse_stored_date_time(c.stored);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, t);
  }
}

// Beyond four digits the year gets a sign and five digits, so -1 becomes -00001, while year 0
// stays a plain 0000.
TEST(TimeText, YearsOutsideFourDigitsCarryASign) {
  EXPECT_EQ(to_stored_text(from_civil(10000, 1, 1)), "+10000-01-01T00:00:00+00:00");
  EXPECT_EQ(to_stored_text(from_civil(-1, 12, 31, 23, 59, 59)), "-00001-12-31T23:59:59+00:00");
  EXPECT_EQ(to_stored_text(from_civil(0, 1, 1)), "0000-01-01T00:00:00+00:00");
  EXPECT_EQ(to_stored_text(from_civil(1969, 12, 31, 23, 59, 59, 500'000'000)), "1969-12-31T23:59:59.500+00:00");
}

// Works because '+' sorts before '.' in ASCII: "15+00:00" comes before "15.500+00:00". The JSON
// form lacks this property, since 'Z' sorts after '.'.
TEST(TimeText, StoredTextsSortInTimeOrder) {
  const UtcTime a{BASE.seconds, 0}, b{BASE.seconds, 500'000'000}, c{BASE.seconds + 1, 0};
  EXPECT_LT(to_stored_text(a), to_stored_text(b));
  EXPECT_LT(to_stored_text(b), to_stored_text(c));
}

TEST(DateTimeReader, AcceptedFormsGiveOneInstant) {
  const UtcTime ten = from_civil(2025, 7, 15, 10, 0, 0);
  // The offset is subtracted to reach UTC: 15:30 at +05 30 is 10:00, and 07:00 at -03:00 is 10:00
  // too. The last text uses the Unicode minus sign; its literal is split because "\x92" would
  // otherwise swallow the digits 03 into the escape.
  const char* same[] = {"2025-07-15T10:00:00Z",      "2025-07-15 10:00:00z",      "2025-07-15t12:00:00+02:00",
                        "2025-07-15T12:00:00+0200",  "2025-07-15T07:00:00-03:00", "2025-07-15T10:00:00 UTC",
                        "2025-07-15T10:00:00 utc",   "2025-07-15T15:30:00+05 30", "2025-07-15T10:00:00Z  ",
                        " 2025-07-15T10:00:00Z",     "2025-07-15T07:00:00\xE2\x88\x92" "03:00"};
  for (const char* text : same) {
    auto t = parse_date_time_text(text);
    ASSERT_TRUE(t) << text << ": " << t.error();
    EXPECT_EQ(*t, ten) << text;
  }
  auto loose = parse_date_time_text("2025-7-5T9:5:3Z");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, from_civil(2025, 7, 5, 9, 5, 3));
  // Twelve fraction digits are accepted, but those past the ninth do not reach the nanoseconds.
  auto frac = parse_date_time_text("2025-07-15T10:00:00.123456789123Z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->nanos, 123'456'789u);
  auto half = parse_date_time_text("2025-07-15T10:00:00.5Z");
  ASSERT_TRUE(half);
  EXPECT_EQ(half->nanos, 500'000'000u);
  // Second 60 is kept as a leap second: it prints as :60 again and still sorts before the
  // following midnight.
  auto leap = parse_date_time_text("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap) << leap.error();
  EXPECT_EQ(to_json_text(*leap), "2016-12-31T23:59:60Z");
  EXPECT_LT(*leap, from_civil(2017, 1, 1));
}

TEST(DateTimeReader, RefusalsCarryTheirMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The syntax is read to the end before ranges are checked: month 13 without an offset is
  // "premature end of input", and with a Z it is "input is out of range". In the last case each
  // field is valid, but moving to UTC adds an hour and lands in year 262143.
  const Case cases[] = {
      {"2025-07-15T10:00:00", "premature end of input"},
      {"2025-07-15", "premature end of input"},
      {"2025-07-15T10:00:00+02", "premature end of input"},
      {"", "premature end of input"},
      {"2025-07-15T10:00:00.", "premature end of input"},
      {"2025-13-01T10:00:00", "premature end of input"},
      {"2025-07-15T10:00:00Zx", "trailing input"},
      {"2025/07/15T10:00:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00:00.Z", "input contains invalid characters"},
      {"2025-07-15X10:00:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00:00 GMT", "input contains invalid characters"},
      {"\xEF\xBB\xBF" "2025-07-15T10:00:00Z", "input contains invalid characters"},
      {"2025-02-30T00:00:00Z", "input is out of range"},
      {"2025-13-01T00:00:00Z", "input is out of range"},
      {"2025-07-15T24:00:00Z", "input is out of range"},
      {"2025-07-15T10:00:00+24:00", "input is out of range"},
      {"2025-07-15T10:00:00+01:60", "input is out of range"},
      {"2025-07-15T10:60:00Z", "input is out of range"},
      {"+999999999-01-01T00:00:00Z", "input is out of range"},
      {"+262142-12-31T23:59:59-01:00", "no possible date and time matching input"},
  };
  for (const auto& c : cases) {
    auto t = parse_date_time_text(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error(), c.message) << c.text;
  }
}

TEST(StoredTimeReader, AcceptsSqliteLayouts) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // A text without an offset counts as UTC, absent seconds are zero, and a bare date means
  // midnight.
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
  // Julian day 2440587.5 is 1970-01-01 00:00 UTC, so 1.5 days more is noon on 2 January.
  auto jd = from_julian_day(2440587.5 + 1.5);
  ASSERT_TRUE(jd);
  EXPECT_EQ(*jd, from_civil(1970, 1, 2, 12));
}

TEST(UuidV7, FormVersionVariantAndCreationOrder) {
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 20000; ++i) {  // far more than one millisecond's worth, so the counter carries
    const std::string id = new_uuid_v7();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '7');
    // The variant's two top bits are 10, which leaves 8, 9, a or b as this hex digit.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(id[pos], '-');
    for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    // Plain text comparison must give creation order, even for ids made within one millisecond.
    // The empty prev lets the first id pass.
    EXPECT_LT(prev, id);
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20000u);
}

}  // namespace
}  // namespace pelmor::db
