#pragma once
// Stops and stop watchdogs. A stop takes the run out of its registry, sets its stop flag, completes
// its command log and ends it the kind's way (StopRules): at once (KillTree), or through a graceful
// request and a watchdog that forces the process tree when the window runs out. A stop runs on the
// caller's thread and holds the registry's lock from the removal until it returns; the watchdog
// runs on a thread of the application's ThreadGroup. Without a database the run is still stopped;
// only its command-log completion is skipped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/process.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor::runs {

// The answer text, or the not-found text (as an error where the kind says so, KindSteps::not_found). Every start of
// the nickname still pending is cancelled too (unless `cancels_pending` is false: a start replacing
// the nickname's run); a stop that finds only such a start answers as a stop.
Result<std::string> stop_run(AppContext& app, const RunRules& rules, RunRegistry& registry, const Db& db,
                             const std::string& nickname, bool cancels_pending = true);

struct WatchdogInputs {
  std::string nickname;
  std::shared_ptr<ChildProcess> child;
  std::uint32_t pid = 0;
  bool request_made = true;  // false: the window is 0
  std::chrono::milliseconds window{0};
  std::chrono::milliseconds poll{100};
  std::stop_token cut = {};  // the supervisor's: set when a shutdown's limit has run out
  // The record a graceful stop completes once the run has ended (none: completed by the stop).
  Db db = nullptr;
  std::string command_log_id = {};
  // The kind's registry: a newer run of the nickname found there owns the request file by then.
  RunRegistry* registry = nullptr;
};

// Waits for the end within the window, forces the tree when it still runs, clears the request
// file, completes the record (a forced end as failed, with the forcing text), then sends the kind's
// saved / not-saved text and its finalized event. A set stop token
// (the thread group's or `cut`) ends the wait early: the run is then forced.
void run_watchdog(AppContext& app, const RunRules& rules, const WatchdogInputs& in, const std::stop_token& stop = {});

}  // namespace pelmor::runs
