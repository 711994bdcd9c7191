// Strings written as JSON text without a tree: the text must be the tree writer's, byte for byte,
// since the page and pelmor-dispatch's readers were built against that writer.
#include "base/json_text.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace pelmor {
namespace {

std::string written(const std::string& s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string by_tree(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

TEST(JsonText, SameBytesAsTheTreeWriter) {
  const std::string cases[] = {
      "",
      "plain line 42",
      "[robot] Inference process terminated (code=Some(0), signal=None)",
      "say \"hi\"",
      "C:\\path\\to\\file",
      "\\\"",
      std::string("nul\0inside", 10),
      "\b\f\n\r\t",
      "\x01\x02\x1b[31mred\x1b[0m\x1f",
      "\x7f del stays",
      "/ stays",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "\xE2\x80\xA8 line separator",
      "cut short \xE2\x82",
      "\xE2\x82 cut short at the start",
      "lone \x80 continuation",
      "overlong \xC0\xAF and \xE0\x9F\x80",
      "surrogate \xED\xA0\x80",
      "above \xF4\x90\x80\x80 and \xF5\x80",
      "bad second \xE2\x28\xA1",
      "\xFF\xFE",
      "mixed \"\xC3\" \\ \x01 \xE2\x82\xAC",
  };
  for (const auto& s : cases) EXPECT_EQ(written(s), by_tree(s)) << testing::PrintToString(s);
}

// Every byte on its own and after each lead byte, and random mixes weighted towards the bytes that
// need care, so no escape or replacement rule is missed.
TEST(JsonText, SameBytesForEveryByteAndRandomMixes) {
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    EXPECT_EQ(written(one), by_tree(one)) << a;
    for (int b : {0x00, 0x22, 0x41, 0x5C, 0x80, 0x9F, 0xA0, 0xBF, 0xC3, 0xE2, 0xF0}) {
      const std::string two = one + static_cast<char>(b);
      EXPECT_EQ(written(two), by_tree(two)) << a << ' ' << b;
    }
  }
  std::mt19937 rng(7);
  const unsigned char pool[] = {'a',  '"',  '\\', '\n', 0x01, 0x1f, 0x7f, 0x80, 0xbf, 0xc2, 0xc3, 0xe0,
                                0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff, 0x82, 0xac, 0x9f, 0x90};
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    ASSERT_EQ(written(s), by_tree(s)) << testing::PrintToString(s);
  }
}

// A valid prefix written once, then each text: the quoted string of the two joined, whatever the
// text holds (a run's lines go out behind its nickname this way).
TEST(JsonText, PrefixThenTextIsTheJoinedString) {
  const std::string prefixes[] = {"", "[robot] ", "[caf\xC3\xA9 \"q\"\\] ", "\x01\t"};
  std::mt19937 rng(11);
  const unsigned char pool[] = {'a',  '"',  '\\', '\n', 0x01, 0x7f, 0x80, 0xbf,
                                0xc3, 0xe2, 0xed, 0xf0, 0xf4, 0xff, 0x82, 0xa9};
  for (const auto& prefix : prefixes) {
    for (int n = 0; n < 3000; ++n) {
      std::string text(rng() % 10, '\0');
      for (char& c : text) c = static_cast<char>(pool[rng() % sizeof pool]);
      std::string out = "\"";
      append_json_string_contents(out, prefix);
      append_json_string_contents(out, text);
      out += '"';
      ASSERT_EQ(out, by_tree(prefix + text)) << testing::PrintToString(prefix) << ' ' << testing::PrintToString(text);
    }
  }
}

// Plain means the tree writer puts the text between quotes unchanged: every byte value, at every place
// of texts as long as one, two and a bit of the eight-byte steps the check takes.
TEST(JsonText, PlainExactlyWhenTheTreeWriterLeavesTheTextAsItIs) {
  for (std::size_t len : {1, 7, 8, 9, 15, 16, 17, 24}) {
    for (std::size_t at = 0; at < len; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string s(len, 'k');
        s[at] = static_cast<char>(b);
        const bool unchanged = by_tree(s) == '"' + s + '"';
        ASSERT_EQ(is_plain_json_text(s), unchanged) << len << ' ' << at << ' ' << b;
      }
    }
  }
  EXPECT_TRUE(is_plain_json_text(""));
  EXPECT_TRUE(is_plain_json_text("[robot] step 42 of 300000: ~{}|`"));
}

// What was there stays, also when the text turns out to be bad UTF-8 after it was partly written.
TEST(JsonText, AppendsAfterWhatIsThere) {
  const std::string cases[] = {"a\"b", "\x01 escaped, then bad \xFF", "caf\xC3\xA9 then cut \xE2\x82", "\xC3\xA9\n"};
  for (const auto& s : cases) {
    std::string out = "{\"payload\":";
    append_json_string(out, s);
    EXPECT_EQ(out, "{\"payload\":" + by_tree(s)) << testing::PrintToString(s);
  }
}

// A value kept as its text writes the bytes its tree writes, after what is there; a value not kept
// is written by the tree, a binary value of another kind included.
TEST(JsonText, AKeptValueWritesTheBytesOfItsTree) {
  const Json cases[] = {Json::array(), Json::array({Json{{"name", "caf\xC3\xA9 \"x\""}, {"totalEpisodes", 3}}}),
                        Json{{"bad", "\xFF\xFE"}, {"n", nullptr}}, Json("text"), Json(42)};
  for (const auto& v : cases) {
    const std::string tree = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string kept = "{\"ok\":";
    append_json(kept, kept_json_text(v));
    EXPECT_EQ(kept, "{\"ok\":" + tree);
    std::string plain;
    append_json(plain, v);
    EXPECT_EQ(plain, tree);
  }
  const Json other = Json::binary({1, 2, 3}, 7);
  std::string out;
  append_json(out, other);
  EXPECT_EQ(out, other.dump());
}

}  // namespace
}  // namespace pelmor
