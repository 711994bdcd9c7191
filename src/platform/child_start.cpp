#include "platform/child_start.hpp"

#include <sched.h>
#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

namespace pelmor {

namespace {

// The child's stack, until its exec or exit; the mutex keeps a second start off it meanwhile.
constexpr std::size_t CHILD_STACK_SIZE = std::size_t{256} * 1024;
alignas(64) char g_child_stack[CHILD_STACK_SIZE];
std::mutex g_child_stack_mutex;

}  // namespace

std::expected<pid_t, int> start_child_sharing_memory(int (*child)(void*), void* arg) {
  std::lock_guard lock(g_child_stack_mutex);
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::clone(child, g_child_stack + CHILD_STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return std::unexpected(clone_errno);
  return pid;
}

}  // namespace pelmor
