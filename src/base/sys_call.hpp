#pragma once
// The one retry of a system call that a signal interrupted.
#include <cerrno>
#include <utility>

namespace pelmor {

// Calls `call` again while it fails with EINTR; returns its last result (errno set as it left it).
// For calls that return a negative value on failure: read, write, open, waitid, poll, ...
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace pelmor
