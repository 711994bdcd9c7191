#include "services/hand_offs/battery_program.hpp"

#include <exception>
#include <string>

namespace pelmor::hand_offs {

Result<CommandOutput> run_battery_program(BatteryProgram& program, const SpawnOptions& options,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(program.mutex);
  if (program.running) {
    const auto seen = program.runs;
    ++program.waiting;
    // The run under way has its own limit, so this wait is bounded by it.
    program.finished.wait(lock, [&] { return program.runs != seen; });
    --program.waiting;
    return *program.last;
  }
  // A reading, not a failure: a caller after a failed run tries again.
  const bool read = program.last && *program.last && (*program.last)->status.success();
  if (read && std::chrono::steady_clock::now() - program.finished_at <= program.fresh_for) return *program.last;
  program.running = true;
  lock.unlock();
  Result<CommandOutput> out = std::unexpected(std::string("the battery program did not run"));
  try {
    out = run_command(options, limit);
  } catch (const std::exception& e) {
    out = std::unexpected(std::string(e.what()));
  }
  lock.lock();
  program.last = out;
  program.finished_at = std::chrono::steady_clock::now();
  program.running = false;
  ++program.runs;
  program.finished.notify_all();
  return out;
}

}  // namespace pelmor::hand_offs
