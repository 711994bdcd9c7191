#pragma once
// A run whose call waits for its end (a calibration; its rules say WaitRules::waited): the shared
// start, then the run's end within a time limit, its verdict from its whole output
// (KindSteps::output_verdict). Whichever way the run ends (by itself, at its limit, by a stop, at the
// shutdown, or by a stop that cancelled its start after the spawn), its end is told here one way:
// its record completed with it, its end line noted (KindSteps::end_line), its end kept (RunEnds),
// what is left of its tree ended. The call answers with the verdict, or the text it fails with.
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <type_traits>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/start_sequence.hpp"
#include "services/runs/stop_flag.hpp"
#include "services/runs/supervised_spawn.hpp"

namespace pelmor::runs {

// A waited run's state (the kind's own derives from it): what its reader kept of its output.
class WaitedRun : public RunState {
 public:
  // The kind's reader, once the output ended: what read_to_end kept (no exit: cut off before the
  // run's termination) and the run's stop flag (MonitorInputs::stop_flag).
  void output_ended(ChildEnd end, StopFlag flag);

  enum class End { Ended, TimedOut, Stopped };
  // Waits for the output's end until `deadline`; Stopped when `stop` came first, or the output was
  // read to its end by a stop.
  End wait_for_end(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop);
  // The whole output with the run's exit, once wait_for_end answered Ended.
  const CommandOutput& output() const { return m_output; }

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_cv;
  bool m_over = false;
  bool m_cut = false;
  CommandOutput m_output;
  StopFlag m_flag;
};

// The end of a waited run whose start answered `started`, told as the header says.
Result<void> wait_for_verdict(AppContext& app, const RunRules& rules, RunRegistry& registry, WaitedRun& run,
                              const Result<std::string>& started, std::chrono::seconds limit);

// The start of a waited run and its end. The request carries the run's state (`run`, of the kind's
// State), which the kind's moments hand to the run.
template <class Request, class Registry, class State>
requires std::derived_from<State, WaitedRun> && std::same_as<decltype(Request::run), std::shared_ptr<State>>
    Result<void> run_to_end(AppContext& app, const RunDescription<Request, Registry, State>& kind,
                            const std::shared_ptr<std::type_identity_t<Registry>>& registry, Request request,
                            std::chrono::seconds limit) {
  const std::shared_ptr<State> run = request.run;
  const Result<std::string> started = start_run(app, kind, registry, std::move(request));
  return wait_for_verdict(app, kind.rules, *registry, *run, started, limit);
}

}  // namespace pelmor::runs
