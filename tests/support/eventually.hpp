#pragma once
// The one way a test waits for what it tests: a condition polled under a deadline, never a bare sleep.
#include <chrono>
#include <thread>

namespace pelmor::test {

inline constexpr std::chrono::milliseconds EVENTUALLY_LIMIT{20'000};

// True as soon as `done()` holds; false when it still does not at the deadline (asked once more then).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = EVENTUALLY_LIMIT,
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);  // between polls, under the deadline
  }
  return done();
}

}  // namespace pelmor::test
