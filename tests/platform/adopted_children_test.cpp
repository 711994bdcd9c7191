// The reaper of what comes to the program as a child subreaper has an owner: the program's exit ends
// it, and waits for it, before anything made earlier is taken down.
#include "platform/adopted_children.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "platform/process_test_util.hpp"

extern char** environ;

namespace pelmor {
namespace {

using namespace std::chrono_literals;

// The threads of this process, and whether one of them waits in waitid() now.
struct Threads {
  int count = 0;
  bool one_in_waitid = false;
};

Threads threads_now() {
  Threads t;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return t;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ++t.count;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/syscall");
    long nr = -1;
    if (in >> nr && nr == SYS_waitid) t.one_in_waitid = true;
  }
  ::closedir(dir);
  return t;
}

// What the copy of the test program tells by its exit code.
enum Copy : int { ENDED = 0, REAPER_OUTLIVED_EXIT = 3, NOT_ADOPTING = 4, NO_CHILD = 5, REAPER_NEVER_WAITED = 6 };

// In a copy of this program (one thread): adopt, hold a child the reaper then waits on, and exit.
// A handler registered before the reaper was made runs after its owner is gone, and sees whether
// the reaper thread is still there.
[[noreturn]] void adopt_and_exit() {
  std::atexit([] { ::_exit(threads_now().count == 1 ? ENDED : REAPER_OUTLIVED_EXIT); });
  if (!adopt_orphans()) ::_exit(NOT_ADOPTING);
  // Reads until this copy is gone (its input's only writer), so it is alive at the exit.
  int hold[2];
  if (::pipe2(hold, O_CLOEXEC) != 0) ::_exit(NO_CHILD);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, hold[0], 0);
  const char* argv[] = {"/bin/sh", "-c", "read x", nullptr};
  pid_t child = 0;
  if (::posix_spawn(&child, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) ::_exit(NO_CHILD);
  if (!test::wait_until([] { return threads_now().one_in_waitid; })) ::_exit(REAPER_NEVER_WAITED);
  std::exit(0);
}

TEST(AdoptedChildren, TheExitEndsTheReaperWhileItWaitsForAChild) {
  const pid_t copy = ::fork();
  ASSERT_GE(copy, 0);
  if (copy == 0) adopt_and_exit();
  int status = 0;
  // A reaper its exit cannot wake holds the copy for ever.
  const bool ended = test::wait_until([&] { return ::waitpid(copy, &status, WNOHANG) == copy; }, 30s);
  if (!ended) {
    ::kill(copy, SIGKILL);
    ::waitpid(copy, &status, 0);
  }
  ASSERT_TRUE(ended) << "the exit waited for a reaper it did not end";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), ENDED);
}

}  // namespace
}  // namespace pelmor
