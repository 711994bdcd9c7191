// The sequence rule every UTF-8 reader and writer of the back end shares.
#include "base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

TEST(Utf8SequenceLength, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    std::size_t length;  // of the sequence at 0; 0 when none starts there
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xE2\x82", 0},          // cut short
      {"\x80", 0},              // a lone continuation byte
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x9F\x80", 0},      // overlong
      {"\xED\xA0\x80", 0},      // an encoded surrogate
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x28\xA1", 0},  // a bad second byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_sequence_length(c.text, 0), c.length) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.length == c.text.size()) << testing::PrintToString(c.text);
    // lossy_utf8 keeps a well-formed sequence and replaces anything else.
    EXPECT_EQ(lossy_utf8(c.text) == c.text, c.length == c.text.size()) << testing::PrintToString(c.text);
  }
  EXPECT_EQ(utf8_sequence_length("x\xC3\xA9", 1), 2u);
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  struct Case {
    std::string text, lower;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com"},
      {"already lower 123", "already lower 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // É is not ASCII and stays
      {"@[`{", "@[`{"},                            // the neighbours of A..Z and a..z
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lower(c.text), c.lower) << c.text;
    EXPECT_TRUE(ascii_iequals(c.text, c.lower)) << c.text;
  }
  EXPECT_FALSE(ascii_iequals("abc", "abd"));
  EXPECT_FALSE(ascii_iequals("abc", "ab"));
  EXPECT_FALSE(ascii_iequals("@", "`"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(TrimEnd, UnicodeSpaceAtTheEndOnly) {
  struct Case {
    std::string text, trimmed;
  };
  const Case cases[] = {
      {"  line  ", "  line"},
      {"line\r\n", "line"},
      {"a\xC2\xA0\xE3\x80\x80", "a"},  // no-break space, ideographic space
      {"a b", "a b"},
      {" \t ", ""},
      {"", ""},
      {"bad\xFF ", "bad\xFF"},  // an ill-formed byte is no space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_end(c.text), c.trimmed) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace pelmor
