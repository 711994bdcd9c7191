// The date-time text reader and the two written forms.
#include <gtest/gtest.h>

#include "records/date_time.hpp"
#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

constexpr std::int64_t JULY_15_10H = 1752573600;  // 2025-07-15T10:00:00Z

TEST(DateTime, ReadsTheLenientForms) {
  const std::vector<std::string> same = {
      "2025-07-15T10:00:00Z",       "2025-07-15 10:00:00z",      "2025-07-15t12:00:00+02:00",
      "2025-07-15T12:00:00+0200",   "2025-07-15T07:00:00-03:00", "2025-07-15T10:00:00 UTC",
      "2025-07-15T10:00:00utc",     "2025-07-15T15:30:00+05 30", "2025-07-15T04:30:00\xE2\x88\x92" "05:30",
      "2025-07-15  10:00:00Z",      " 2025 - 07 - 15T 10 : 00 : 00 Z ", "2025-07-15T10:00:00Z \t\n",
      "2025-07-15T10:00:00\xC2\xA0Z",
  };
  for (const auto& s : same) {
    auto t = parse_date_time(s);
    ASSERT_TRUE(t.has_value()) << s << ": " << t.error();
    EXPECT_EQ(t->unix_seconds, JULY_15_10H) << s;
    EXPECT_EQ(t->nanos, 0u) << s;
  }
  auto short_fields = parse_date_time("2025-7-5T9:5:3Z");
  ASSERT_TRUE(short_fields);
  EXPECT_EQ(format_json_time(*short_fields), "2025-07-05T09:05:03Z");
  auto frac = parse_date_time("2025-07-15T10:00:00.123456789999Z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->nanos, 123456789u);
  EXPECT_EQ(parse_date_time("2025-07-15T10:00:00.5Z")->nanos, 500000000u);
  auto leap = parse_date_time("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(format_json_time(*leap), "2016-12-31T23:59:60Z");
  EXPECT_EQ(format_stored_time(*parse_date_time("-0001-01-01T00:00:00Z")), "-00001-01-01T00:00:00+00:00");
  EXPECT_EQ(format_stored_time(*parse_date_time("+10000-01-01T00:00:00Z")), "+10000-01-01T00:00:00+00:00");
  EXPECT_EQ(format_stored_time(*parse_date_time("0000-01-01T00:00:00Z")), "0000-01-01T00:00:00+00:00");
}

TEST(DateTime, RefusesWithTheFiveMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-07-15T10:00:00", "premature end of input"},
      {"2025-07-15", "premature end of input"},
      {"2025-07-15T10:00:00+02", "premature end of input"},
      {"", "premature end of input"},
      {"2025-07-15T10:00:00.", "premature end of input"},
      {"2025-07-15T10:00:00 UT", "premature end of input"},
      {"2025-13-01T10:00:00", "premature end of input"},  // form first, ranges after
      {"2025-07-15T10:00:00Zx", "trailing input"},
      {"2025-07-15T10:00:00+02:00 x", "trailing input"},
      {"2025/07/15T10:00:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00:00.Z", "input contains invalid characters"},
      {"2025-07-15X10:00:00Z", "input contains invalid characters"},
      {"2025-07-15T10-00:00Z", "input contains invalid characters"},
      {"2025-07-15T10:00:00 GMT", "input contains invalid characters"},
      {"2025-07-15T10:00:00+0a:00", "input contains invalid characters"},
      {"20255-07-15T10:00:00Z", "input contains invalid characters"},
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
      {"-999999999999-01-01T00:00:00Z", "input is out of range"},
      {"+262143-12-31T23:59:59-01:00", "no possible date and time matching input"},
      {"-262144-01-01T00:00:00+01:00", "no possible date and time matching input"},
  };
  for (const auto& [text, want] : cases) {
    auto t = parse_date_time(text);
    ASSERT_FALSE(t.has_value()) << text;
    EXPECT_EQ(t.error(), want) << text;
  }
  EXPECT_TRUE(parse_date_time("2024-02-29T00:00:00Z"));
}

TEST(DateTime, WrittenForms) {
  const std::vector<std::pair<std::uint32_t, std::string>> fractions = {
      {0, ""},
      {120'000'000, ".120"},
      {120'500'000, ".120500"},
      {100, ".000000100"},
      {1'500, ".000001500"},
      {12'000'000, ".012"},
      {123'456'700, ".123456700"},
  };
  for (const auto& [nanos, frac] : fractions) {
    DateTimeUtc t{JULY_15_10H, nanos};
    EXPECT_EQ(format_stored_time(t), "2025-07-15T10:00:00" + frac + "+00:00");
    EXPECT_EQ(format_json_time(t), "2025-07-15T10:00:00" + frac + "Z");
    // Both forms read back exactly.
    EXPECT_EQ(parse_date_time(format_stored_time(t)), t);
    EXPECT_EQ(parse_date_time(format_json_time(t)), t);
  }
  EXPECT_EQ(format_json_time(DateTimeUtc{-1, 0}), "1969-12-31T23:59:59Z");
}

TEST(DateTime, AsARecordField) {
  using test::Case;
  test::run_arg_cases<CommandLogFilters>({
      {R"({"started_after":"2025-07-15T12:00:00+02:00"})",
       R"({"robot_id":null,"owned_robot_id":null,"status":null,"command":null,"started_after":"2025-07-15T10:00:00Z","started_before":null,"completed_after":null,"completed_before":null})"},
      {R"({"started_after":"2025-07-15T10:00:00"})", "ERR premature end of input"},
      {R"({"started_after":1752573600})",
       "ERR invalid type: integer `1752573600`, expected a formatted date and time string or a unix timestamp"},
  });
}

}  // namespace
}  // namespace pelmor::records
