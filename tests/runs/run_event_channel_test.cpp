// The run's event channel moving the lines of a read together: order kept, the queue never above its
// room (a slow reader slows the child), and a producer never left blocked once the reader is gone;
// and a real child's output through it: every line whole, in order on its stream, then the end, a
// secret split over the two streams masked as one.
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs_util.hpp"
#include "base/thread_group.hpp"
#include "services/runs/child_io.hpp"
#include "support/secret_spellings.hpp"

namespace pelmor::runs {
namespace {

std::vector<std::string> numbered(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(std::to_string(i));
  return out;
}

// The lines of one read pushed one event each, as a reader of whole lines hands them over.
bool push_each(RunEventChannel& ch, RunEvent::Kind kind, std::vector<std::string>& lines) {
  for (auto& l : lines)
    if (!ch.push(RunEvent{kind, std::move(l), {}, {}})) return false;
  return true;
}

// Read in batches, in batches into one vector kept between them, or one event at a time (the
// producer staying ahead, so the queue is seldom seen empty).
TEST(RunEventChannel, BatchesKeepOrderAndStayWithinTheRoom) {
  enum class Read { Batches, IntoOneVector, OneByOne };
  struct Case {
    std::size_t capacity;
    std::vector<int> reads;  // lines per read
    Read read;
  };
  const std::vector<Case> cases = {
      {16, {1, 7, 300, 1000, 2, 16, 17}, Read::Batches},    {1, {5, 1, 3}, Read::Batches},
      {256, {4000, 1, 255, 256, 257}, Read::Batches},       {16, {1, 7, 300, 1000, 2, 16, 17}, Read::IntoOneVector},
      {256, {4000, 1, 255, 256, 257}, Read::IntoOneVector}, {1, {5, 1, 3}, Read::OneByOne},
      {4096, {20000, 3, 9000, 1}, Read::OneByOne},
  };
  for (const auto& c : cases) {
    RunEventChannel ch(c.capacity);
    int total = 0;
    for (int n : c.reads) total += n;
    std::thread producer([&] {
      int next = 0;
      for (int n : c.reads) {
        auto lines = numbered(next, n);
        next += n;
        ASSERT_TRUE(push_each(ch, RunEvent::Kind::Stdout, lines));
      }
      ASSERT_TRUE(ch.push(RunEvent{RunEvent::Kind::Terminated, {}, 0, {}}));
      ch.end();
    });
    std::vector<std::string> got;
    bool terminated = false;
    std::vector<RunEvent> kept;
    for (;;) {
      std::vector<RunEvent> batch;
      if (c.read == Read::OneByOne) {
        auto e = ch.next();
        if (!e) break;
        batch.push_back(std::move(*e));
      } else if (c.read == Read::IntoOneVector) {
        if (!ch.next_batch(kept)) break;
        batch = std::move(kept);
        kept = {};
      } else {
        batch = ch.next_batch();
        if (batch.empty()) break;
      }
      EXPECT_LE(batch.size(), c.capacity);
      for (auto& e : batch) {
        ASSERT_FALSE(terminated) << "an event after the termination";
        if (e.kind == RunEvent::Kind::Terminated) {
          terminated = true;
          continue;
        }
        EXPECT_EQ(e.kind, RunEvent::Kind::Stdout);
        got.push_back(std::move(e.text));
      }
      if (c.read == Read::IntoOneVector) kept = std::move(batch);
    }
    producer.join();
    EXPECT_TRUE(terminated);
    EXPECT_EQ(got, numbered(0, total)) << c.capacity;
  }
}

TEST(RunEventChannel, SingleAndBatchReadsMix) {
  RunEventChannel ch(8);
  auto lines = numbered(0, 5);
  ASSERT_TRUE(push_each(ch, RunEvent::Kind::Stderr, lines));
  auto first = ch.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "0");
  EXPECT_EQ(first->kind, RunEvent::Kind::Stderr);
  auto rest = ch.next_batch();
  ASSERT_EQ(rest.size(), 4u);
  EXPECT_EQ(rest.back().text, "4");
}

TEST(RunEventChannel, AProducerIsReleasedWhenTheReaderGoes) {
  RunEventChannel ch(4);
  std::thread producer([&] {
    auto lines = numbered(0, 100);
    // Blocks on the full queue until the reader goes, then gives up.
    EXPECT_FALSE(push_each(ch, RunEvent::Kind::Stdout, lines));
    auto more = numbered(0, 3);
    EXPECT_FALSE(push_each(ch, RunEvent::Kind::Stdout, more));
  });
  auto batch = ch.next_batch();
  EXPECT_FALSE(batch.empty());
  ch.close_receiver();
  producer.join();
}

TEST(RunEventChannel, StopEndsAWaitingRead) {
  RunEventChannel ch;
  std::stop_source stop;
  std::thread reader([&] { EXPECT_TRUE(ch.next_batch(stop.get_token()).empty()); });
  stop.request_stop();
  reader.join();
}

TEST(RunEventChannel, AChildsLinesArriveWholeInOrderPerStreamThenTheEnd) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> out, err;
  };
  std::vector<std::string> many = numbered(1, 60000);
  std::vector<std::string> out_side, err_side;
  for (int i = 0; i < 3000; ++i) {
    out_side.push_back("o" + std::to_string(i));
    err_side.push_back("e" + std::to_string(i));
  }
  const std::vector<Case> cases = {
      {"many lines at once", "seq 1 60000", many, {}},
      {"a line cut across writes", "printf 'ab'; printf 'c\\nd'; printf 'e\\n'", {"abc", "de"}, {}},
      {"carriage returns stay in the text", "printf 'x\\ry\\r\\n\\r\\n'", {"x\ry\r", "\r"}, {}},
      {"the last line without LF", "printf 'one\\ntwo'", {"one", "two"}, {}},
      {"empty lines", "printf '\\n\\n'", {"", ""}, {}},
      {"both streams at once", "i=0; while [ $i -lt 3000 ]; do echo o$i; echo e$i >&2; i=$((i+1)); done", out_side,
       err_side},
  };
  // Every way of reading: batches of lines, one event at a time, and the lines of each read kept
  // together in blocks (taken apart here).
  enum class Read { Batches, OneByOne, Blocks };
  for (const Read read : {Read::Batches, Read::OneByOne, Read::Blocks}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(read));
      ThreadGroup threads;
      auto spawned = spawn_run_child(threads, "/bin/sh", {"-c", c.script}, "/", current_environment());
      ASSERT_TRUE(spawned) << spawned.error();
      std::vector<std::string> out, err;
      bool terminated = false;
      std::vector<RunEvent> blocks;
      while (!terminated) {
        std::vector<RunEvent> batch;
        if (read == Read::Batches) {
          batch = spawned->events->next_batch();
        } else if (read == Read::OneByOne) {
          if (auto e = spawned->events->next()) batch.push_back(std::move(*e));
        } else if (spawned->events->next_blocks(blocks)) {
          for (auto& b : blocks) {
            if (b.lines == 0) {
              batch.push_back(std::move(b));
              continue;
            }
            ASSERT_TRUE(b.text.ends_with('\n')) << c.what << ": a block ends inside a line";
            std::size_t from = 0, count = 0;
            for (std::size_t lf; (lf = b.text.find('\n', from)) != std::string::npos; from = lf + 1, ++count)
              batch.push_back(RunEvent{b.kind, b.text.substr(from, lf - from), {}, {}});
            EXPECT_EQ(count, b.lines) << c.what;
          }
          spawned->events->give_back(blocks);
        }
        ASSERT_FALSE(batch.empty()) << c.what << ": the stream ended without a termination";
        for (auto& e : batch) {
          ASSERT_FALSE(terminated) << c.what << ": an event after the termination";
          EXPECT_EQ(e.lines, 0u);
          if (e.kind == RunEvent::Kind::Stdout) out.push_back(std::move(e.text));
          if (e.kind == RunEvent::Kind::Stderr) err.push_back(std::move(e.text));
          ASSERT_NE(e.kind, RunEvent::Kind::Error) << c.what << ": " << e.text;
          if (e.kind == RunEvent::Kind::Terminated) {
            terminated = true;
            EXPECT_EQ(e.code, 0) << c.what;
          }
        }
      }
      EXPECT_EQ(out, c.out) << c.what;
      EXPECT_EQ(err, c.err) << c.what;
      threads.shutdown();
    }
  }
}

// The lines of one read as a block: handed out whole by next_blocks, one line at a time by next()
// and by next_batch, the three mixed on one queue without a line lost or given twice; and the room of
// a block given back is what the reader's next block is made in.
TEST(RunEventChannel, BlocksAreTakenWholeOrLineByLine) {
  RunEventChannel ch(64);
  std::string block = "a\nb\nc\n";
  ASSERT_TRUE(ch.push_block(RunEvent::Kind::Stdout, block, 3));
  EXPECT_TRUE(block.empty());
  ASSERT_TRUE(ch.push(RunEvent{RunEvent::Kind::Error, "bad", {}, {}}));
  block = "d\n\ne\n";
  ASSERT_TRUE(ch.push_block(RunEvent::Kind::Stderr, block, 3));

  auto first = ch.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "a");
  EXPECT_EQ(first->lines, 0u);
  std::vector<RunEvent> got;
  ASSERT_TRUE(ch.next_blocks(got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "b\nc\n") << "the line taken on its own is not handed out again";
  EXPECT_EQ(got[0].lines, 3u - 1u);
  EXPECT_EQ(got[1].text, "bad");
  EXPECT_EQ(got[1].lines, 0u);
  EXPECT_EQ(got[2].text, "d\n\ne\n");
  EXPECT_EQ(got[2].kind, RunEvent::Kind::Stderr);
  EXPECT_FALSE(ch.has_queued());

  // A block's room comes back with the next push.
  got[2].text.reserve(4096);
  const char* room = got[2].text.data();
  ch.give_back(got);
  EXPECT_TRUE(got.empty());
  block = "f\ng\n";
  ASSERT_TRUE(ch.push_block(RunEvent::Kind::Stdout, block, 2));
  EXPECT_GE(block.capacity(), 4096u);
  EXPECT_EQ(block.data(), room);
  block = "h\n";
  ASSERT_TRUE(ch.push_block(RunEvent::Kind::Stdout, block, 1));
  const auto rest = ch.next_batch();
  std::vector<std::string> texts;
  for (const auto& e : rest) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"f", "g", "h"}));
}

// Every split spelling of the one table printed over the two streams by a real child, the name's
// line on one and the value's at once on the other, each way round: each line reaches the channel as
// the whole spelling is stored, the value masked whichever stream's reader gets to its line first.
// The child prints a pair (and a plain line on each stream after it) once the one before has come
// through, so pairs never share a read.
TEST(RunEventChannel, ASecretSplitOverTheTwoStreamsIsMaskedAsOne) {
  const auto crossed = test::printed_spellings().crossed;
  ASSERT_FALSE(crossed.empty());
  const std::string done = "all done here";
  ThreadGroup threads;
  const std::string script =
      "while IFS= read -r way && IFS= read -r name && IFS= read -r value; do"
      " if [ \"$way\" = out ]; then printf '%s\\n' \"$name\"; printf '%s\\n' \"$value\" >&2;"
      " else printf '%s\\n' \"$name\" >&2; printf '%s\\n' \"$value\"; fi;"
      " echo all done here; echo all done here >&2; done";
  auto spawned = spawn_run_child(threads, "/bin/sh", {"-c", script}, "/", current_environment());
  ASSERT_TRUE(spawned) << spawned.error();
  UniqueFd input = spawned->child->take_stdin();
  std::vector<std::string> out, err, want_out, want_err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // The channel's waits end at the deadline, so a child that hangs fails the test instead of holding it.
  std::stop_source at_deadline;
  std::jthread alarm([&at_deadline, deadline](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, deadline, [] { return false; });
    at_deadline.request_stop();
  });
  for (const auto& c : crossed) {
    for (const bool name_on_out : {true, false}) {
      SCOPED_TRACE(c.name_line + " | " + c.value_line);
      ASSERT_FALSE(
          write_all(input.get(), fmt::format("{}\n{}\n{}\n", name_on_out ? "out" : "err", c.name_line, c.value_line)));
      (name_on_out ? want_out : want_err).push_back(c.stored_name);
      (name_on_out ? want_err : want_out).push_back(c.stored_value);
      // A line after the pair on each stream stays as it is: no name is left for it.
      want_out.push_back(done);
      want_err.push_back(done);
      while (out.size() + err.size() < want_out.size() + want_err.size() &&
             std::chrono::steady_clock::now() < deadline) {
        for (auto& e : spawned->events->next_batch(at_deadline.get_token())) {
          ASSERT_NE(e.kind, RunEvent::Kind::Terminated) << "the child ended early";
          (e.kind == RunEvent::Kind::Stdout ? out : err).push_back(std::move(e.text));
        }
      }
      ASSERT_EQ(out.size() + err.size(), want_out.size() + want_err.size());
      EXPECT_EQ(out[out.size() - 2], want_out[want_out.size() - 2]);
      EXPECT_EQ(err[err.size() - 2], want_err[want_err.size() - 2]);
    }
  }
  input.reset();
  EXPECT_EQ(out, want_out);
  EXPECT_EQ(err, want_err);
  // Nobody reads the end any more: a child that ended before the shutdown must not hold its reporter.
  spawned->events->close_receiver();
  threads.shutdown();
}

}  // namespace
}  // namespace pelmor::runs
