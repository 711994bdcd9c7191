#pragma once
// The runtime's battery program, run once at a time for the whole application. Two features read the
// battery: the kiosk (its discovery poll and get_battery_data) and the system information (the
// kiosk's top bar and Home). The kiosk feature registers this state; the system information runs
// the program through it when it is there. A caller that comes while a run is under way takes that
// run's outcome instead of starting a second program beside it, and so does one that comes shortly
// after a run: the two readers, each on its own pace, share one run a cycle.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace pelmor::hand_offs {

struct BatteryProgram {
  static constexpr const char* STATE_NAME = "BatteryProgram";
  std::mutex mutex;
  std::condition_variable finished;
  bool running = false;
  std::uint64_t runs = 0;     // runs finished so far
  std::uint32_t waiting = 0;  // callers waiting for the run under way
  std::optional<Result<CommandOutput>> last;
  std::chrono::steady_clock::time_point finished_at{};
  // How long a run that read the battery serves the callers after it.
  std::chrono::milliseconds fresh_for{5000};
};

// Runs the program as run_command does (ended at `limit`), or, while a run is under way, waits for
// it and answers its outcome; within `fresh_for` of a run that read the battery, answers that run's reading. Blocks
// for one run at most. Any thread.
Result<CommandOutput> run_battery_program(BatteryProgram& program, const SpawnOptions& options,
                                          std::chrono::milliseconds limit);

}  // namespace pelmor::hand_offs
