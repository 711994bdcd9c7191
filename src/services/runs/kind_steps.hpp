#pragma once
// The steps of a run where a kind may differ from the others. Each default is the shared step; a
// kind whose start, output, end or stop is its own derives from KindSteps in its own file, overrides
// only those steps and hands the shared layer one object of it (RunRules::steps). The shared steps
// stay callable from an override (KindSteps::announce(...)) and through the helpers of
// start_sequence.hpp and exit_watch.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"
#include "platform/process.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_registry.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor::runs {

struct Launch;         // start_sequence.hpp
struct MonitorInputs;  // output_monitor.hpp
struct ExitWatch;      // exit_watch.hpp
struct RunChild;       // child_io.hpp

class KindSteps {
 public:
  KindSteps() = default;
  KindSteps(const KindSteps&) = delete;
  KindSteps& operator=(const KindSteps&) = delete;
  virtual ~KindSteps() = default;

  // The start.
  // The child's program, folder and environment: the runtime's Python command, unbuffered.
  virtual Result<PythonCommandEnvironment> environment(AppContext& app) const;
  // Where the start's own lines go (failures, refusals): the kind's run log.
  virtual void note(AppContext& app, const RunRules& rules, std::string_view line) const;
  // A start that keeps the nickname's running run (WhenRunning::Answer, Refuse), before its text.
  virtual void already_running(AppContext& app, const RunRules& rules) const;
  // After the replaced run was stopped (before StartRules::waits_for_replaced): a 500 ms pause.
  virtual void after_replace() const;
  // The command-log record before the spawn: its id (empty: the run keeps no record). None: the
  // record is written after the spawn.
  virtual std::optional<Result<std::string>> record_first(AppContext& app, const RunRules& rules,
                                                          const Launch& l) const;
  // The lines before the spawn: the start line (none: nothing) and "Command: …" to the run log, the
  // start line as the log event.
  virtual void announce(AppContext& app, const RunRules& rules, const Launch& l, const std::string& command) const;
  // The text of a failed spawn: StartRules::spawn_failure.
  virtual std::string spawn_failure(const RunRules& rules, const Launch& l, const std::string& command,
                                    const std::string& error) const;
  // Right after the spawn; the pid of the run's own command when the kind names it (0: none).
  virtual std::uint32_t spawned(AppContext& app, const Launch& l, const RunChild& run) const;
  // Once the monitor reads the run, before its registration: the failure text of a child that did
  // not outlive its start. None: the run goes on.
  virtual std::optional<std::string> gone_at_start(AppContext& app, const Launch& l, const RunChild& run,
                                                   const StopFlag& flag) const;

  // The output.
  // The one reader of the run's events, on its own thread: run_output_monitor.
  virtual void monitor(AppContext& app, const RunRules& rules, MonitorInputs in, const std::stop_token& stop) const;
  // In the shared monitor, once the termination and every line before it are out: nothing.
  virtual void output_ended(const MonitorInputs& in) const;

  // The end.
  // The report of a run that ended by itself (its stop flag clear): report_died with the kind's exit
  // event; a waited run (WaitRules::waited) is only unregistered, its call tells its end. False when
  // nothing more is to be done (a stop came meanwhile, or the call tells it).
  virtual bool ended_by_itself(AppContext& app, const RunRules& rules, const ExitWatch& w,
                               const ExitStatus& status) const;
  // A waited run's verdict from its whole output: success, or the text its call fails with. The
  // shared one: a clean exit, else "Process <exit words>".
  virtual Result<void> output_verdict(const CommandOutput& output) const;
  // The line a waited run's end is noted with (note), for its verdict: "<nickname> completed", or
  // "<nickname> failed: <text>".
  virtual std::string end_line(const RunState& state, const Result<void>& verdict) const;

  // The stop.
  // A stop that found no run: its answer is the not-found text.
  virtual Result<std::string> not_found(std::string text) const;
  // What the kill-failure line names when the tree could not be ended: the tree kill's error.
  virtual std::string kill_failure_cause(const Result<void>& tree, const Result<void>& direct) const;
};

// The steps of a kind whose runs keep a state of their own type (RunDescription's State): its
// description makes every run's state of that type, so its steps read it back without a check.
template <class State>
class KindStepsOf : public KindSteps {
  static_assert(std::is_base_of_v<RunState, State>, "a run's state is a RunState");

 protected:
  static State& state_of(const std::shared_ptr<RunState>& state) { return static_cast<State&>(*state); }
  static const State& state_of(const RunState& state) { return static_cast<const State&>(state); }
};

}  // namespace pelmor::runs
