#pragma once
// Starts a child that shares our memory until it execs or exits (CLONE_VM | CLONE_VFORK, as
// posix_spawn does): no copy of our page tables, no copy-on-write faults afterwards, and none of the
// locking a sanitizer does around every fork (about 20 ms of CPU in a sanitized program).
#include <expected>

#include <sys/types.h>

// The child's code: system calls only, nothing that takes a lock or allocates, and not instrumented,
// since a sanitizer's bookkeeping there would write into our memory from a stack it does not know.
#define PELMOR_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

namespace pelmor {

// Runs `child(arg)` in the child, on a stack of its own, and returns once the child has exec'd or
// ended: its pid, or the errno of the failed clone. Every signal is blocked around the clone, so no
// handler of ours runs in the child: the child starts with all of them blocked and sets its own mask
// before its exec. One start at a time, whichever thread asks.
std::expected<pid_t, int> start_child_sharing_memory(int (*child)(void*), void* arg);

}  // namespace pelmor
