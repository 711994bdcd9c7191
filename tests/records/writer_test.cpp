// The writer: float forms, string escapes, layouts, bad UTF-8, value descriptions.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

// Checks both directions: the text has no more digits than needed, and reading it gives the same
// double.
TEST(Writer, FloatsInShortestRoundTripForm) {
  // Whole numbers keep ".0", so they read back as floats and not as integers. The rows also
  // bracket the switch to exponents: 1e15 is written out and 1e16 is not, 0.00001 is written out
  // and 1e-7 is not. The last two are the smallest and largest positive doubles.
  const std::vector<std::pair<double, std::string>> cases = {
      {12.0, "12.0"},
      {0.25, "0.25"},
      {7.0, "7.0"},
      {600.0, "600.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1e-7, "1e-7"},
      {0.00001, "0.00001"},
      {0.0001234, "0.0001234"},
      {1.2345e20, "1.2345e20"},
      {1e20, "1e20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-12.34, "-12.34"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(format_f64(d), want);
    // It reads back exactly.
    auto back = parse_text<double>(want);
    ASSERT_TRUE(back.has_value()) << want;
    // -0.0 == 0.0 holds in C++, so the value check alone would miss a lost sign.
    EXPECT_EQ(std::signbit(*back), std::signbit(d));
    EXPECT_EQ(*back, d) << want;
  }
}

TEST(Writer, NonFiniteFloatsAreNull) {
  // JSON has no form for these numbers. Both the direct text and the tree must give null, or the
  // two paths would differ.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(to_compact_text(d), "null");
    EXPECT_TRUE(encode(d).is_null());
  }
}

TEST(Writer, StringEscapes) {
  // The string of control bytes is given its length, 3, because a plain literal would end at its
  // leading NUL. Only quotes, backslashes and bytes below 0x20 are escaped; "/" and 0x7F stay as
  // they are. A broken sequence is replaced byte by byte: E2 82 gives two U+FFFD, not one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"/ and \x7f", "\"/ and \x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Invalid UTF-8 never throws: each bad byte becomes U+FFFD.
      {"bad\xFF\xFE", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(to_compact_text(in), want);
    // The tree form is repaired the same way, so a later dump cannot throw.
    EXPECT_NO_THROW((void)encode(in).dump());
  }
}

TEST(Writer, CompactAndIndentedLayouts) {
  // An empty optional is written as null and its key is kept, so a reader sees every declared
  // field.
  DesktopStudioLoginRequest r{"a@b.c", "pw\"1", -2147483648, std::nullopt};
  EXPECT_EQ(to_compact_text(r), R"({"email":"a@b.c","password":"pw\"1","provider":-2147483648,"intent":null})");
  RelayPairingError two{"m", "c"};
  EXPECT_EQ(to_pretty_text(two), "{\n  \"message\": \"m\",\n  \"code\": \"c\"\n}");
  Config empty;
  EXPECT_EQ(to_compact_text(empty), R"({"leader_arms":{},"follower_arms":{},"cameras":{}})");
  // An empty map stays on its line as {}, and an empty list as [], even in the indented layout.
  EXPECT_EQ(to_pretty_text(empty), "{\n  \"leader_arms\": {},\n  \"follower_arms\": {},\n  \"cameras\": {}\n}");
  ModulesCheckResult m{false, {"a", "b"}};
  EXPECT_EQ(to_pretty_text(m), "{\n  \"installed\": false,\n  \"missing\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // A default-made result counts as installed with nothing missing.
  EXPECT_EQ(to_pretty_text(ModulesCheckResult{}), "{\n  \"installed\": true,\n  \"missing\": []\n}");
}

TEST(Writer, EncodeKeepsDeclaredOrderAndNulls) {
  DesktopSerialPortInfo p{"/dev/ttyACM0", {1, 2}, std::nullopt, false, std::nullopt};
  Json j = encode(p);
  EXPECT_EQ(j.dump(),
            R"({"port":"/dev/ttyACM0","motorIds":[1,2],"suggestedArm":null,"isComplete":false,"probeError":null})");
  // Writing the record directly and writing its tree must give the same text, so callers may use
  // either path.
  EXPECT_EQ(to_compact_text(j), to_compact_text(p));
}

// These phrases go into the "invalid type" messages, so each is checked alone and then inside a
// real error.
TEST(Writer, ValueDescriptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-5", "integer `-5`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"2.0", "floating point `2.0`"},
      {"1e20", "floating point `1e20`"},
      {"30.5", "floating point `30.5`"},
      {"18446744073709551616", "floating point `1.8446744073709552e19`"},
      {R"("30")", R"(string "30")"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("t\tr\rn\n0\u0000e\u001b'")", R"(string "t\tr\rn\n0\0e\u{1b}'")"},
      {"\"caf\xC3\xA9\"", "string \"caf\xC3\xA9\""},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(describe_value(Json::parse(json)), want) << json;
    if (json == "[1]" || json == "{}") continue;  // both are record forms
    // The text path describes the value the same way.
    auto t = parse_text<RelayPairingError>(json);
    ASSERT_FALSE(t.has_value());
    // The record refuses each of these values, so its message must carry the description word for
    // word.
    EXPECT_EQ(test::strip_position(t.error()), "invalid type: " + want + ", expected struct RelayPairingError");
  }
}

TEST(Writer, AnyValuesWriteSortedAndKeepNumberKinds) {
  auto any = parse_text<nlohmann::json>(R"({"b":1,"a":[1.0,-2,18446744073709551615,{"z":null,"y":"s"}],"c":true})");
  ASSERT_TRUE(any.has_value());
  // nlohmann::json keeps its keys sorted, so "a" comes before "b" and "y" before "z". Number kinds
  // survive: 1.0 stays a float and the largest u64 stays exact.
  EXPECT_EQ(to_compact_text(*any), R"({"a":[1.0,-2,18446744073709551615,{"y":"s","z":null}],"b":1,"c":true})");
}

TEST(Writer, HeldOrderValuesReadInTheTextsOrder) {
  // Service bodies and program output pass through as they came: keys in their order, number kinds kept.
  const std::string text = R"({"b":1,"a":[1.0,-2,18446744073709551615,{"z":null,"y":"s"}],"c":true})";
  auto held = parse_text<Json>(text);
  ASSERT_TRUE(held.has_value()) << held.error();
  // The text is already compact, so an exact round trip has to return the same bytes, in contrast
  // to the sorted tree above.
  EXPECT_EQ(to_compact_text(*held), text);
  // The argument path gives the same tree.
  auto decoded = decode_value<Json>(*held);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(to_compact_text(*decoded), text);
  // A repeated key keeps its first place and its last value, as a parsed tree does.
  EXPECT_EQ(to_compact_text(parse_text<Json>(R"({"a":1,"b":2,"a":3})").value()), R"({"a":3,"b":2})");
  EXPECT_EQ(test::strip_position(parse_text<Json>("{\"a\":").error()), "EOF while parsing a value");
}

}  // namespace
}  // namespace pelmor::records
