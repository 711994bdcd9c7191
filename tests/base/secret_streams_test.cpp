// The two output streams of one program masked as one text: blocks handed in as two readers would,
// in turns and while the other stream has bytes in hand, each masked as the whole output would be.
#include "base/secret_streams.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

constexpr int OUT = StreamSecrets::OUTPUT, ERR = StreamSecrets::ERRORS;

enum class Step {
  Mask,     // the block is masked now
  Waiting,  // the block is masked on a thread of its own, and waits for the other stream's bytes
  Hold,     // a read of the stream is in hand (its bytes not masked yet)
};

struct Turn {
  Step step;
  int stream;
  std::string block = {}, want = {};
};

struct Case {
  std::string name;
  std::vector<Turn> turns;
};

// A block masked as a stream's reader masks it.
std::string masked(StreamSecrets& secrets, int stream, std::string block) {
  std::string room;
  secrets.mask(stream, block, room, {});
  return block;
}

TEST(StreamSecrets, EachInterleavingIsMaskedAsOneText) {
  const std::vector<Case> cases = {
      {"a name on the output, its value on the errors",
       {{Step::Mask, OUT, "password:\n", "password:\n"},
        {Step::Mask, ERR, "hunter2\n", "***\n"},
        {Step::Mask, OUT, "all done here\n", "all done here\n"},
        {Step::Mask, ERR, "all done here\n", "all done here\n"}}},
      {"a name on the errors, its value on the output",
       {{Step::Mask, ERR, "Authorization: Bearer\n", "Authorization: Bearer\n"},
        {Step::Mask, OUT, "abc.def\n", "***\n"}}},
      {"a line that says its own takes no name from the other stream",
       {{Step::Mask, OUT, "password:\n", "password:\n"},
        {Step::Mask, ERR, "token=abc123\n", "token=***\n"},
        {Step::Mask, OUT, "hunter2\n", "***\n"}}},
      {"a blank line passes the name on to the next",
       {{Step::Mask, OUT, "password:\n", "password:\n"},
        {Step::Mask, ERR, "\n", "\n"},
        {Step::Mask, ERR, "hunter2\n", "***\n"}}},
      {"a value is taken once",
       {{Step::Mask, OUT, "password:\n", "password:\n"},
        {Step::Mask, ERR, "hunter2\nabc123\n", "***\nabc123\n"},
        {Step::Mask, ERR, "x1y2\n", "x1y2\n"}}},
      {"a Cookie header folded after its ';' goes on on the other stream",
       {{Step::Mask, OUT, "Cookie: a=v1;\n", "Cookie: a=***;\n"},
        {Step::Mask, ERR, " b=hunter2; c=v3\n", " b=***; c=***\n"}}},
      {"a here-document's lines in later blocks, to its end word",
       {{Step::Mask, OUT, "sudo -S reboot <<EOF\n", "sudo -S reboot <<EOF\n"},
        {Step::Mask, OUT, "hunter2\n", "***\n"},
        {Step::Mask, OUT, "EOF\nplain words\n", "EOF\nplain words\n"}}},
      {"a name that waits for the other's older bytes has its value taken there, once",
       {{Step::Hold, ERR},
        {Step::Waiting, OUT, "password:\n", "password:\n"},
        {Step::Mask, ERR, "hunter2\n", "***\n"},
        {Step::Mask, ERR, "abc123\n", "abc123\n"}}},
      {"a value that waits for the other's older bytes takes the name they end in",
       {{Step::Hold, OUT},
        {Step::Waiting, ERR, "hunter2\n", "***\n"},
        {Step::Mask, OUT, "password:\n", "password:\n"}}},
      // Blocks of figures and signs alone (a run's progress) are passed over only while nothing is open.
      {"a value of figures alone after a name, on the same stream and on the other",
       {{Step::Mask, OUT, "password:\n", "password:\n"},
        {Step::Mask, OUT, "123456\n", "***\n"},
        {Step::Mask, OUT, "1/3 2/3\n", "1/3 2/3\n"},
        {Step::Mask, OUT, "password:\n", "password:\n"},
        {Step::Mask, ERR, "\n", "\n"},
        {Step::Mask, ERR, "987654\n42\n", "***\n42\n"}}},
      {"a here-document's lines of figures alone, to its end word",
       {{Step::Mask, OUT, "sudo -S reboot <<EOF\n", "sudo -S reboot <<EOF\n"},
        {Step::Mask, OUT, "123456\n", "***\n"},
        {Step::Mask, OUT, "EOF\n42\n", "EOF\n42\n"}}},
      {"a value of figures alone that waits for the other's older bytes takes the name they end in",
       {{Step::Hold, OUT}, {Step::Waiting, ERR, "123456\n", "***\n"}, {Step::Mask, OUT, "password:\n", "password:\n"}}},
      {"bytes in hand that never come through hold the other stream a short while only",
       {{Step::Hold, ERR}, {Step::Mask, OUT, "password:\n", "password:\n"}, {Step::Mask, ERR, "hunter2\n", "***\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSecrets secrets;
    std::optional<std::future<std::string>> waiting;
    std::string waiting_want;
    for (const auto& t : c.turns) {
      switch (t.step) {
        case Step::Hold:
          secrets.set_reading(t.stream, true);
          break;
        case Step::Waiting: {
          secrets.set_reading(t.stream, true);
          waiting = std::async(std::launch::async, [&secrets, t] { return masked(secrets, t.stream, t.block); });
          waiting_want = t.want;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (!secrets.waits(t.stream) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          ASSERT_TRUE(secrets.waits(t.stream)) << "the block did not wait";
          break;
        }
        case Step::Mask:
          secrets.set_reading(t.stream, true);
          EXPECT_EQ(masked(secrets, t.stream, t.block), t.want) << t.block;
          if (waiting) {
            EXPECT_EQ(waiting->get(), waiting_want);
            waiting.reset();
          }
          break;
      }
    }
    ASSERT_FALSE(waiting) << "a waiting block was never let go";
  }
}

}  // namespace
}  // namespace pelmor
