#pragma once
// The exit watch of a registered run: it waits on the run's own child, so a run that ends by itself
// is reported the moment its leader ends (the reaper's exit status, never a poll). Stop flag set ->
// ends silently; otherwise the kind's shutdown event with how the run ended, then the run's own
// entry is removed and its command log completed. The flag is read again before the event and
// before the removal, so a stop that races the report is not reported as a death. A kind whose runs
// complete themselves (OutputRules::completes_itself) is reported with its completion text instead.
// Runs on a thread of the application's ThreadGroup and ends at once when its stop token is set.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "services/process/run_registry.hpp"
#include "services/runs/run_description.hpp"

namespace pelmor::runs {

struct ExitWatch {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<RunRegistry> registry;
  StopFlag stop_flag;
  std::string nickname;
  std::string command_log_id;  // empty: the run has no record
  Db db;
  // After the report and the removal (a kind's own bookkeeping), on the watch's thread.
  std::function<void()> after;
};

void watch_run_exit(AppContext& app, const RunRules& rules, const ExitWatch& w, const std::stop_token& stop = {});

// Waits for the child's end; nullopt once `stop` is set first.
std::optional<ExitStatus> wait_for_exit(const ChildProcess& child, const std::stop_token& stop);

// How a run ended, in plain words: "exited with code 4", "ended by signal 9 (SIGKILL)".
std::string exit_words(const ExitStatus& status);

}  // namespace pelmor::runs
