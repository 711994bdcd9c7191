// The descriptor owner, the EINTR retry and the complete write under signals and short writes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs_util.hpp"
#include "base/sys_call.hpp"
#include "base/unique_fd.hpp"

namespace pelmor {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverTheOwnerDoes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(is_open(p[0]));
    UniqueFd d(p[1]);
    const int raw = d.release();
    EXPECT_FALSE(d);
    d.reset(raw);
    c = std::move(d);  // the old descriptor of c is closed here
    EXPECT_FALSE(is_open(p[0]));
    EXPECT_TRUE(is_open(p[1]));
  }
  EXPECT_FALSE(is_open(p[1]));
}

TEST(RetryOnEintr, RetriesOnlyAnInterruptedCall) {
  struct Case {
    int interrupted;  // calls failing with EINTR before the last
    int last_errno;   // 0: the last call succeeds
    int want_calls;
  };
  const Case cases[] = {{0, 0, 1}, {3, 0, 4}, {0, EAGAIN, 1}, {2, EBADF, 3}};
  for (const auto& c : cases) {
    int calls = 0;
    const int r = retry_on_eintr([&] {
      ++calls;
      if (calls <= c.interrupted) {
        errno = EINTR;
        return -1;
      }
      errno = c.last_errno;
      return c.last_errno ? -1 : 7;
    });
    EXPECT_EQ(calls, c.want_calls);
    EXPECT_EQ(r, c.last_errno ? -1 : 7);
    if (c.last_errno) {
      EXPECT_EQ(errno, c.last_errno);
    }
  }
}

// A pipe written faster than it is read, with signals arriving all the while on a handler without
// SA_RESTART: the writes are cut short and interrupted, and every byte still arrives in order.
TEST(WriteAll, EveryByteThroughInterruptedAndShortWrites) {
  struct sigaction wake {}, old {};
  wake.sa_handler = [](int) {};
  sigemptyset(&wake.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &wake, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd read_end(p[0]), write_end(p[1]);
  std::string bytes(4 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

  std::string got;
  std::thread reader([&] {
    char buf[1000];
    for (;;) {
      const ssize_t n = retry_on_eintr([&] { return ::read(read_end.get(), buf, sizeof buf); });
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  std::atomic<bool> writing{true};
  const pthread_t me = ::pthread_self();
  std::thread signaller([&] {
    while (writing) {
      ::pthread_kill(me, SIGUSR1);
      std::this_thread::yield();
    }
  });
  const auto ec = write_all(write_end.get(), bytes);
  writing = false;
  signaller.join();
  write_end.reset();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == bytes) << got.size() << " of " << bytes.size() << " bytes arrived";
}

TEST(WriteAll, TheSystemsErrorOfAFailedWrite) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd write_end(p[1]);
  ::close(p[0]);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  EXPECT_EQ(write_all(write_end.get(), "x").value(), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_FALSE(write_all(write_end.get(), ""));
}

}  // namespace
}  // namespace pelmor
