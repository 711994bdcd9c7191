// The background-thread owner: stop reaches threads blocked in a sleep or in a read that would
// never end, nothing starts after shutdown, finished threads do not pile up, a throwing body or a
// body that shuts its own group down does not take the program with it.
#include "base/thread_group.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

namespace pelmor {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(ThreadGroup, ShutdownWakesSleepersAndBlockedReadersAndJoinsThem) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // the write end stays open: a plain read would block for ever
  std::atomic<int> ended{0};
  std::latch running(2);
  {
    ThreadGroup group;
    ASSERT_TRUE(group.start([&](std::stop_token st) {
      running.count_down();
      EXPECT_FALSE(sleep_for(st, 1h));
      ++ended;
    }));
    ASSERT_TRUE(group.start([&](std::stop_token st) {
      const StopWake wake(st);
      running.count_down();
      EXPECT_FALSE(wake.wait_readable(fds[0]));
      ++ended;
    }));
    running.wait();
    EXPECT_EQ(group.live_count(), 2u);
    group.shutdown();
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(group.live_count(), 0u);
    group.shutdown();  // a second time does nothing
  }
  // Data ready: the wait says so without a stop.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  std::stop_source none;
  EXPECT_TRUE(StopWake(none.get_token()).wait_readable(fds[0]));
  EXPECT_TRUE(sleep_for(none.get_token(), 1ms));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ThreadGroup, RefusesWorkOnceStopWasRequested) {
  for (const bool join : {false, true}) {
    ThreadGroup group;
    if (join) {
      group.shutdown();
    } else {
      group.request_stop();
    }
    std::atomic<bool> ran{false};
    EXPECT_FALSE(group.start([&](std::stop_token) { ran = true; })) << join;
    EXPECT_TRUE(group.stopping());
    EXPECT_TRUE(group.stop_token().stop_requested());
    group.shutdown();
    EXPECT_FALSE(ran.load()) << join;
  }
}

TEST(ThreadGroup, FinishedThreadsAreReapedAndFailuresStayInTheirThread) {
  ThreadGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(group.start([&, i](std::stop_token) {
      ++ran;
      if (i % 8 == 0) throw std::runtime_error("body failed");
    }));
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == 64 && group.live_count() == 0; })) << group.live_count();
  // Still usable after bodies threw.
  std::atomic<bool> later{false};
  ASSERT_TRUE(group.start([&](std::stop_token) { later = true; }));
  group.shutdown();
  EXPECT_TRUE(later.load());
}

TEST(ThreadGroup, ABodyShuttingDownItsOwnGroupDoesNotWaitForItself) {
  ThreadGroup group;
  std::atomic<bool> other_stopped{false}, self_returned{false};
  std::latch other_running(1);
  ASSERT_TRUE(group.start([&](std::stop_token st) {
    other_running.count_down();
    other_stopped = !sleep_for(st, 1h);
  }));
  other_running.wait();
  ASSERT_TRUE(group.start([&](std::stop_token) {
    group.shutdown();  // joins the other thread, skips this one
    self_returned = true;
  }));
  EXPECT_TRUE(eventually([&] { return self_returned.load(); }));
  EXPECT_TRUE(other_stopped.load());
  group.shutdown();  // the owner joins the thread that could not join itself
  EXPECT_EQ(group.live_count(), 0u);
}

}  // namespace
}  // namespace pelmor
