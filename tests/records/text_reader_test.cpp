// The strict text reader: syntax errors, positions, nesting limit, and the record rules on text.
#include <gtest/gtest.h>

#include "records/record_cases.hpp"

namespace pelmor::records {
namespace {

using test::Case;

// Each row pairs a text with its outcome: "ERR " and the message for a refusal, otherwise the
// value written back in compact form. Positions are left out here and checked in PositionSuffix.
TEST(TextReader, SyntaxErrors) {
  // The message depends on what the reader still needed when it stopped. "[1" ends where a comma
  // or bracket could follow, so the list is unfinished; "[1," has promised another element, so a
  // value is. "nulx" meets a wrong letter, while "fals" matches until the text runs out. Numbers
  // too large for a double fail, yet 1e-400 rounds to 0.0, and -9223372036854775809, one below the
  // smallest i64, turns into a float.
  const std::vector<Case> cases = {
      {"", "ERR EOF while parsing a value"},
      {" \n\t\r ", "ERR EOF while parsing a value"},
      {"[1", "ERR EOF while parsing a list"},
      {"[1,", "ERR EOF while parsing a value"},
      {"{\"a\":1", "ERR EOF while parsing an object"},
      {"{\"a\"", "ERR EOF while parsing an object"},
      {"\"abc", "ERR EOF while parsing a string"},
      {"x", "ERR expected value"},
      {"\xEF\xBB\xBF{}", "ERR expected value"},
      {"[1,x]", "ERR expected value"},
      {"nulx", "ERR expected ident"},
      {"trux", "ERR expected ident"},
      {"fals", "ERR EOF while parsing a value"},
      {"{\"a\" 1}", "ERR expected `:`"},
      {"[1 2]", "ERR expected `,` or `]`"},
      {"{\"a\":1 \"b\":2}", "ERR expected `,` or `}`"},
      {"{1:2}", "ERR key must be a string"},
      {"[1,]", "ERR trailing comma"},
      {"{\"a\":1,}", "ERR trailing comma"},
      {"1 2", "ERR trailing characters"},
      {"{} x", "ERR trailing characters"},
      {"\"\\x\"", "ERR invalid escape"},
      {"\"\\u12G4\"", "ERR invalid escape"},
      {"01", "ERR invalid number"},
      {"-x", "ERR invalid number"},
      {"1.x", "ERR invalid number"},
      {"1ex", "ERR invalid number"},
      {"1e400", "ERR number out of range"},
      {"-1e400", "ERR number out of range"},
      {"\"\\uD800\"", "ERR unexpected end of hex escape"},
      {"\"\\uD800\\u0041\"", "ERR lone leading surrogate in hex escape"},
      {"\"\\uDC00\"", "ERR invalid unicode code point"},
      {"\"a\x01\"", "ERR control character (\\u0000-\\u001F) found while parsing a string"},
      // Good texts, for contrast.
      {" {\"a\" : [1 , -2 , 3.5e0, \"\\u00e9\\uD83D\\uDE00\\/\"] } \n",
       "{\"a\":[1,-2,3.5,\"\xC3\xA9\xF0\x9F\x98\x80/\"]}"},
      {"1e-400", "0.0"},
      {"-0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"\"bad \xFF byte\"", "\"bad \xEF\xBF\xBD byte\""},
  };
  // The tree type takes a value of whatever shape, so no record rule can get in first and each
  // error comes from syntax or number range alone.
  test::run_text_cases<nlohmann::json>(cases);
}

// Call lines refuse a string that is not valid UTF-8 exactly where the tree parser they used refused it;
// files read each bad byte as U+FFFD.
TEST(TextReader, CallLinesRefuseInvalidUtf8) {
  // The name is what a failed check prints, since the text may hold bytes that don't print.
  struct Utf8Case {
    std::string name, text;
    bool valid;
  };
  // The rows sit on both sides of each UTF-8 bound. F4 8F BF BF is U+10FFFF, the last code point,
  // and F4 90 80 80 would be the next one up. ED A0 80 would encode the surrogate U+D800, and C0
  // AF spells "/" in two bytes instead of one. The "b" after \x80 is written \x62 because a C++
  // hex escape takes in every hex digit that follows it.
  const std::vector<Utf8Case> cases = {
      {"two-byte letter", "\"\xC3\xA9\"", true},
      {"four-byte emoji", "\"\xF0\x9F\x98\x80\"", true},
      {"highest code point", "\"\xF4\x8F\xBF\xBF\"", true},
      {"stray continuation byte", "\"a\x80\x62\"", false},
      {"0xFF", "\"\xFF\"", false},
      {"overlong slash", "\"\xC0\xAF\"", false},
      {"overlong three-byte", "\"\xE0\x80\xAF\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"cut at the end", "\"\xE2\x82\"", false},
      {"in a key", "{\"k\xFF\":1}", false},
      {"deep in the arguments", "{\"cmd\":\"c\",\"args\":{\"a\":[\"ok\",\"\xFE\"]}}", false},
  };
  for (const auto& c : cases) {
    // With exceptions off, a failed parse gives back a discarded value instead of throwing. This
    // holds the valid column against the library itself, so the table can't drift from the
    // behaviour it claims to match.
    const bool tree_parser_reads = !Json::parse(c.text, nullptr, false).is_discarded();
    EXPECT_EQ(tree_parser_reads, c.valid) << c.name;
    auto strict = parse_utf8_text<Json>(c.text);
    EXPECT_EQ(strict.has_value(), c.valid) << c.name;
    if (!c.valid) {
      // Each kind of bad sequence gives this one message, whether it stands in a value, in a key
      // or deep in a nested array.
      EXPECT_EQ(test::strip_position(strict.error()), "invalid unicode code point") << c.name;
    }
    // Files keep what they can.
    auto lossy = parse_text<Json>(c.text);
    // The lossy reader must accept every row, and the checks below dereference its result, so the
    // test stops here on a failure.
    ASSERT_TRUE(lossy.has_value()) << c.name;
    if (c.valid) {
      // On valid text the two readers must agree, so the choice between them matters only for bad
      // bytes.
      EXPECT_EQ(*lossy, *strict) << c.name;
    } else {
      // EF BF BD is U+FFFD in UTF-8. The dump is a check as well: by default it throws on invalid
      // UTF-8, so reaching the search shows that the stored strings and keys were repaired.
      EXPECT_NE(lossy->dump().find("\xEF\xBF\xBD"), std::string::npos) << c.name;
    }
  }
}

// A line protocol's line passes over one leading byte-order mark, exactly where the tree parser those
// lines went through did, and nowhere else.
TEST(TextReader, CallLinesPassOverOneLeadingByteOrderMark) {
  // An empty error means the line must be read; no separate flag is kept, so the two can't
  // disagree.
  struct LineCase {
    std::string name, line;
    std::string error;  // empty: read
  };
  // The mark is the three bytes EF BB BF, and it counts only as the very first bytes. After a
  // space, or after a first mark already passed over, it stands where a value should begin and
  // gives "expected value". Two of its three bytes are no mark either.
  const std::vector<LineCase> cases = {
      {"plain", R"({"cmd":"c"})", ""},
      {"after a mark", "\xEF\xBB\xBF{\"cmd\":\"c\"}", ""},
      {"a mark after white space", " \xEF\xBB\xBF{}", "expected value"},
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value"},
      {"part of a mark", "\xEF\xBB{}", "expected value"},
      {"a mark, then a bad byte", "\xEF\xBB\xBF[\"\xFF\"]", "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    const bool tree_parser_reads = !Json::parse(c.line, nullptr, false).is_discarded();
    EXPECT_EQ(tree_parser_reads, c.error.empty()) << c.name;
    // The call-line reader joins both rules, passing over a mark and refusing bad UTF-8. The last
    // row needs the two together: the mark is accepted, then the FF inside the string fails.
    auto line = parse_call_line<Json>(c.line);
    EXPECT_EQ(line.has_value(), c.error.empty()) << c.name;
    if (line) {
      // Comparing with the library's tree shows that the mark leaves no trace in the value.
      EXPECT_EQ(*line, Json::parse(c.line)) << c.name;
    } else {
      EXPECT_EQ(test::strip_position(line.error()), c.error) << c.name;
    }
  }
}

// A record declared just for these tests. RECORD_NAME is the name that error messages show, and
// fields() ties each key to its member. The optional tag may be null or left out, while a missing
// name is an error.
struct FixedForm {
  std::string name;
  std::optional<std::string> tag;
  static constexpr std::string_view RECORD_NAME = "FixedForm";
  // Without this flag an array would fill the members by position, as [2,50] fills
  // PaginationParameters in the tests below.
  static constexpr bool OBJECT_FORM_ONLY = true;
  static constexpr auto fields() { return std::tuple{field("name", &FixedForm::name), field("tag", &FixedForm::tag)}; }
};

// A record of a fixed form is never read by position; a body of another shape reads as none.
TEST(TextReader, ObjectFormOnlyAndOtherShapes) {
  EXPECT_EQ(test::strip_position(parse_text<FixedForm>(R"(["a",null])").error()),
            "invalid type: sequence, expected struct FixedForm");
  // Keys may come in another order than fields() lists them.
  EXPECT_EQ(parse_text<FixedForm>(R"({"tag":null,"name":"a"})")->name, "a");
  // The flag binds the record, not its container: an outer array of such objects is still read.
  EXPECT_EQ(parse_text<std::vector<FixedForm>>(R"([{"name":"a"}])")->size(), 1u);
  // parse_object_text has three outcomes: an error for a text that can't be read, an empty
  // optional for well-formed JSON that isn't an object, and a filled one for an object. Hence
  // value() for the first layer and the arrow for the second.
  EXPECT_EQ(parse_object_text<FixedForm>(R"({"name":"a"})").value()->name, "a");
  for (const char* other : {R"(["a",null])", R"("a")", "null", " 5 "})
    EXPECT_EQ(parse_object_text<FixedForm>(other).value(), std::nullopt) << other;
  // An object that breaks the record's rules is an error, not "none". The other rows show that a
  // text must be read through before its shape can excuse it: the last is an array, which would
  // give none, but its bad byte fails first.
  const std::pair<const char*, const char*> failures[] = {
      {R"({"tag":"t"})", "missing field `name`"},
      {"[1,", "EOF while parsing a value"},
      {"\xEF\xBB\xBF[]", "expected value"},
      {"[\"\xFF\"]", "invalid unicode code point"},
  };
  for (const auto& [text, error] : failures) {
    // The last row depends on BadUtf8::Refuse; with replacement, its array would be well-formed
    // and read as none.
    auto r = parse_object_text<FixedForm>(text, BadUtf8::Refuse);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(test::strip_position(r.error()), error) << text;
  }
}

// The limit lies between 127 and 128 open levels, counted over the whole text and not per value.
TEST(TextReader, NestingLimit) {
  // nest(2) gives "[[]]". The brackets are balanced, so depth is the only reason such a text can
  // fail.
  auto nest = [](int n) {
    return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']');
  };
  EXPECT_TRUE(parse_text<nlohmann::json>(nest(127)).has_value());
  EXPECT_EQ(test::strip_position(parse_text<nlohmann::json>(nest(128)).error()), "recursion limit exceeded");
  // An undeclared key's value is checked and counted too.
  std::string deep = "{\"page\":1,\"x\":" + nest(127) + "}";
  // The outer object takes one level, so 1 + 127 = 128 is refused even though the key "x" is never
  // stored.
  EXPECT_EQ(test::strip_position(parse_text<PaginationParameters>(deep).error()), "recursion limit exceeded");
  // One level less, 1 + 126 = 127, is the deepest text that passes.
  std::string ok = "{\"page\":1,\"x\":" + nest(126) + "}";
  EXPECT_TRUE(parse_text<PaginationParameters>(ok).has_value());
  // A huge nesting never overflows the stack.
  EXPECT_FALSE(parse_text<nlohmann::json>(std::string(1'000'000, '[')).has_value());
}

TEST(TextReader, PositionSuffix) {
  // The x stands on the third line. The pattern fixes the message and the line and leaves the
  // column open.
  auto err = parse_text<nlohmann::json>("{\n  \"a\": 1,\n  \"b\": x\n}").error();
  EXPECT_TRUE(std::regex_match(err, std::regex("expected value at line 3 column [0-9]+"))) << err;
  // A missing field is reported where the object closed.
  auto miss = parse_text<RelayPairingError>("{\n  \"message\": \"m\"\n}").error();
  EXPECT_TRUE(std::regex_match(miss, std::regex("missing field `code` at line 3 column [0-9]+"))) << miss;
  EXPECT_EQ(parse_text<RelayPairingError>("").error(), "EOF while parsing a value at line 1 column 0");
}

// Here the record is filled while the text is being read, so whichever fault comes first in the
// text is reported. ArgumentReader below starts from a parsed tree and differs in several rows.
TEST(TextReader, RecordRulesOnText) {
  // The two forms treat absence differently: {} leaves both optional fields null, but an array
  // must hold both elements, so [1] fails. In the row without a closing brace, "x" is refused as
  // soon as it is read, so neither the -1 nor the missing brace is reached.
  const std::vector<Case> cases = {
      {R"({"page":2,"page_size":50})", R"({"page":2,"page_size":50})"},
      {R"([2,50])", R"({"page":2,"page_size":50})"},
      {R"([null,null])", R"({"page":null,"page_size":null})"},
      {R"({})", R"({"page":null,"page_size":null})"},
      // Duplicate declared key, before its second value is read; an earlier null counts as met.
      {R"({"page":1,"page":"x"})", "ERR duplicate field `page`"},
      {R"({"page":null,"page":1})", "ERR duplicate field `page`"},
      // Undeclared keys are skipped but must be well-formed; duplicates of them are fine.
      {R"({"pageSize":7,"pageSize":[1,{"a":null}],"page":3})", R"({"page":3,"page_size":null})"},
      {R"({"x":[1,}})", "ERR expected value"},
      // The first value error in text order wins over later syntax errors and missing fields.
      {R"({"page_size":"x","page":-1)", "ERR invalid type: string \"x\", expected u64"},
      {R"({"page":-1,"page_size":"x"})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"page":1.0})", "ERR invalid type: floating point `1.0`, expected u64"},
      // Surplus array elements: the element values first, then "trailing characters".
      {R"([1,"x",3])", "ERR invalid type: string \"x\", expected u64"},
      {R"([1,2,3])", "ERR trailing characters"},
      {R"([1])", "ERR invalid length 1, expected struct PaginationParameters with 2 elements"},
      {R"("s")", "ERR invalid type: string \"s\", expected struct PaginationParameters"},
      {R"({"page":2} [])", "ERR trailing characters"},
      {"{\"page\":2}\n\t \r\n", R"({"page":2,"page_size":null})"},
  };
  test::run_text_cases<PaginationParameters>(cases);
}

// The same record read from a tree. The array's size is known at the start, so [1,2,3] fails with
// its length where the text reader finds trailing characters.
TEST(ArgumentReader, RecordRulesOnArguments) {
  // "page" sorts before "page_size", so -1 is reported although "x" was written first.
  // 18446744073709551615 is the largest u64; one more no longer fits an integer, so the parser has
  // already made it a float and the message names a floating point.
  const std::vector<Case> cases = {
      {R"({"page":2,"page_size":50})", R"({"page":2,"page_size":50})"},
      {R"([2,50])", R"({"page":2,"page_size":50})"},
      {R"({})", R"({"page":null,"page_size":null})"},
      {R"([null,null])", R"({"page":null,"page_size":null})"},
      {R"([])", "ERR invalid length 0, expected struct PaginationParameters with 2 elements"},
      {R"([2])", "ERR invalid length 1, expected struct PaginationParameters with 2 elements"},
      {R"([1,2,3])", "ERR invalid length 3, expected fewer elements in array"},
      {R"(null)", "ERR invalid type: null, expected struct PaginationParameters"},
      {R"("p")", "ERR invalid type: string \"p\", expected struct PaginationParameters"},
      {R"({"pageSize":5})", R"({"page":null,"page_size":null})"},
      // Keys are visited in byte order whatever order they were written in.
      {R"({"page_size":"x","page":-1})", "ERR invalid value: integer `-1`, expected u64"},
      {R"({"page":"s"})", "ERR invalid type: string \"s\", expected u64"},
      {R"({"page":18446744073709551615})", R"({"page":18446744073709551615,"page_size":null})"},
      {R"({"page":18446744073709551616})", "ERR invalid type: floating point `1.8446744073709552e19`, expected u64"},
  };
  test::run_arg_cases<PaginationParameters>(cases);
}

// Integers are checked against the width of the target, and a float is refused even when whole:
// 1.0 and 1e2 are not integers. The other way round is allowed, so 7 reads as the double 7.0.
TEST(ArgumentReader, PrimitiveKinds) {
  EXPECT_EQ(test::arg_outcome<std::uint8_t>("255"), "255");
  EXPECT_EQ(test::arg_outcome<std::uint8_t>("256"), "ERR invalid value: integer `256`, expected u8");
  EXPECT_EQ(test::arg_outcome<std::uint8_t>("-1"), "ERR invalid value: integer `-1`, expected u8");
  EXPECT_EQ(test::arg_outcome<std::uint8_t>("1.0"), "ERR invalid type: floating point `1.0`, expected u8");
  EXPECT_EQ(test::arg_outcome<std::uint8_t>("1e2"), "ERR invalid type: floating point `100.0`, expected u8");
  EXPECT_EQ(test::arg_outcome<std::uint16_t>("65536"), "ERR invalid value: integer `65536`, expected u16");
  EXPECT_EQ(test::arg_outcome<std::uint32_t>("4294967296"), "ERR invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(test::arg_outcome<std::int32_t>("2147483648"), "ERR invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(test::arg_outcome<std::int32_t>("-2147483649"), "ERR invalid value: integer `-2147483649`, expected i32");
  // This is 2^63, one above the largest i64. The tree holds it as an unsigned integer, so the
  // message can show it exactly.
  EXPECT_EQ(test::arg_outcome<std::int64_t>("9223372036854775808"),
            "ERR invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(test::arg_outcome<double>("7"), "7.0");
  EXPECT_EQ(test::arg_outcome<double>("\"7\""), "ERR invalid type: string \"7\", expected f64");
  EXPECT_EQ(test::arg_outcome<bool>("null"), "ERR invalid type: null, expected a boolean");
  EXPECT_EQ(test::arg_outcome<std::string>("null"), "ERR invalid type: null, expected a string");
  EXPECT_EQ(test::arg_outcome<std::vector<std::string>>("{}"), "ERR invalid type: map, expected a sequence");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // template's angle brackets.
  EXPECT_EQ((test::arg_outcome<std::map<std::string, Arm>>("[]")), "ERR invalid type: sequence, expected a map");
  // Null is accepted here because the target is optional; the plain string above refuses it.
  EXPECT_EQ(test::arg_outcome<std::optional<std::string>>("null"), "null");
}

}  // namespace
}  // namespace pelmor::records
