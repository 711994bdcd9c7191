// Lines made in place behind a shared head: the bytes are head, text and tail line after line for a
// head on either side of the fixed block's size, and the spill past the last line stays in the room.
#include "base/line_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

constexpr std::size_t FIXED = 16;

TEST(LineBatch, EachLineIsHeadTextAndTail) {
  struct Case {
    std::string name;
    std::string head;
  };
  const std::vector<Case> cases = {
      {"no head", ""},
      {"a short head", "ts [robot] "},
      {"a head one short of the block", std::string(FIXED - 1, 'h')},
      {"a head as long as the block", std::string(FIXED, 'h')},
      {"a head one past the block", std::string(FIXED + 1, 'h')},
      {"a long head", std::string(5 * FIXED + 3, 'h')},
  };
  const std::vector<std::string> texts = {"", "x", "a longer line of output", std::string(3 * FIXED, 't'), ""};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BatchHead<FIXED> head(c.head);
    EXPECT_EQ(head.size(), c.head.size());
    std::string expected;
    for (const auto& t : texts) expected += c.head + t + "\"}\n";

    // A room left from an earlier, larger batch is written over, not cleared.
    std::string room(expected.size() + 3 * FIXED, '#');
    char* at = BatchHead<FIXED>::make_room(room, expected.size());
    ASSERT_EQ(at, room.data());
    for (const auto& t : texts) at = head.put(at, t, "\"}\n");
    EXPECT_EQ(static_cast<std::size_t>(at - room.data()), expected.size());
    EXPECT_EQ(std::string_view(room.data(), expected.size()), expected);

    // A room that is too small grows by the spill: the last fixed block stays inside it.
    std::string small;
    at = BatchHead<FIXED>::make_room(small, expected.size());
    EXPECT_GE(small.size(), expected.size() + FIXED);
    for (const auto& t : texts) at = head.put(at, t, "\"}\n");
    EXPECT_EQ(std::string_view(small.data(), expected.size()), expected);
  }
}

TEST(LineBatch, OnlyAVeryLargeRoomIsGivenBack) {
  std::string kept(1 << 20, 'x');
  give_back_large_room(kept);
  EXPECT_EQ(kept.size(), std::size_t{1} << 20);
  std::string large((std::size_t{8} << 20) + 1, 'x');
  give_back_large_room(large);
  EXPECT_TRUE(large.empty());
  EXPECT_LT(large.capacity(), std::size_t{1} << 20);
}

}  // namespace
}  // namespace pelmor
