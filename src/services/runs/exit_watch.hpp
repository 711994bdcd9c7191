#pragma once
// The exit watch of a registered run: after the initial delay it polls every interval (15 s /
// 5000 ms, PELMOR_EXIT_WATCH_DELAY_S / PELMOR_EXIT_WATCH_POLL_MS for tests). Stop flag set -> ends
// silently; gone -> the kind's shutdown event with the exit code, then the run's own entry is
// removed and its command log completed. The flag is read again before the event and before the
// removal, so a stop that races the report is not reported as a death. Runs on a thread of the
// application's ThreadGroup and ends at once when its stop token is set.
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "services/process/run_registry.hpp"
#include "services/runs/run_description.hpp"

namespace pelmor::runs {

struct ExitWatch {
  std::uint32_t pid = 0;
  std::shared_ptr<RunRegistry> registry;
  StopFlag stop_flag;
  std::string nickname;
  std::string command_log_id;
  Db db;
};

void watch_run_exit(AppContext& app, const RunRules& rules, ExitWatch w, std::stop_token stop = {});

}  // namespace pelmor::runs
