#pragma once
#include <atomic>
#include <memory>

namespace pelmor::runs {

// Set by a stop command, never cleared; shared by a run's registry entry, its exit watch and its
// output monitor.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace pelmor::runs
