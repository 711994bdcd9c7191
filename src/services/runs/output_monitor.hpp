#pragma once
// The output monitor: the only reader of a run's event stream. It forwards every non-empty line to
// the front end and the run log, reports once that the run is ready, reports facility errors and
// the termination, then does the kind's end-of-run work (KindSteps::output_ended, the completion).
// A front end that takes nothing for a while is not waited for again until it has room: its lines
// meanwhile go to the run log and, within a bound, to a file of their own beside it (HiddenOutput),
// and it is then told how many it missed, how many that file holds from which line, and how many
// were dropped past the bound.
// Runs on a thread of the application's ThreadGroup and ends with the stream, or when its stop token
// is set.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "services/runs/child_io.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor::runs {

struct MonitorInputs {
  std::string nickname;
  std::optional<std::filesystem::path> log_path;
  std::shared_ptr<RunEventChannel> events;
  StopFlag stop_flag;  // null for kinds whose monitor ignores it
  // The hand-off of a run that ended with code 0 after its ready line; started on its own thread.
  std::function<void()> completed;
  // Whether another run of the nickname has started since (its request file is then its own).
  std::function<bool()> superseded;
  // The run's state, as its kind made it (RunMoments::state).
  std::shared_ptr<RunState> state;
};

void run_output_monitor(AppContext& app, const RunRules& rules, MonitorInputs in, const std::stop_token& stop = {});

}  // namespace pelmor::runs
