#pragma once
// What the supervisor knows of a run kind: one plain description, no code paths of its own. The
// texts are format strings ("{}" is the nickname unless said otherwise); an empty text means the
// kind has no such step. It holds what kinds share; what one kind alone does is in that kind's file,
// as its KindSteps (kind_steps.hpp), its RunMoments and the RunState of each of its runs. A new kind
// is a new description.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.hpp"
#include "command/event_sink.hpp"
#include "database/database_manager.hpp"
#include "platform/process.hpp"
#include "services/runs/run_registry.hpp"
#include "services/runs/runtime_child.hpp"

namespace pelmor {
class AppContext;
}

namespace pelmor::runs {

using Db = std::shared_ptr<DatabaseManager>;

// How the output monitor tells that a run is ready.
enum class ReadyTest {
  None,            // never reports ready
  UntilReady,      // lines of either stream until the marker is first seen; the line is still sent
  StdoutConsumed,  // every standard-output line; a line with the marker is never sent or logged
};

// What a start does when the nickname already has a registered run.
enum class WhenRunning {
  Replace,  // stops that run and starts anew
  Answer,   // answers StartRules::running and starts nothing
  Refuse,   // fails with StartRules::running
};

// What the output monitor makes of the run's stop flag.
enum class MonitorStop {
  Ignored,          // not read
  EndsAtNextEvent,  // once set, the next event of any kind ends the monitor silently
};

// How a stop ends a run.
enum class StopMethod {
  KillTree,  // the process tree is ended at once, on the stop's thread
  Watchdog,  // an optional graceful request, then a watchdog forces the tree after the window
};

// A grace window; `env` (whole milliseconds) shortens it for tests.
struct Window {
  std::chrono::milliseconds fallback{0};
  const char* env = nullptr;
};
std::chrono::milliseconds window_of(const Window& w);

struct StartRules {
  bool needs_database = true;  // else the start runs on and fails at its command-log record
  // The replaced run finishes through a file the new run shares, so the start waits for it to end
  // (its watchdog forces it at the end of the stop window) before touching that file.
  bool waits_for_replaced = false;
  std::string_view spawn_failure = {};         // (facility error, command text, working folder)
  std::string_view spawn_failure_note = "{}";  // (the failure text) what is noted of it; empty: nothing
  std::string_view answer = {};
  WhenRunning when_running = WhenRunning::Replace;
  std::string_view running = {};  // Answer, Refuse: the text
  bool notes_environment_error = true;
};

struct OutputRules {
  ReadyTest ready_test = ReadyTest::None;
  std::string_view marker = {};
  std::string_view ready_message = {};  // to the front end only
  std::string_view shell_error = {};    // (facility error)
  std::string_view terminated = {};     // (exit code, signal) the termination line (termination_text)
  MonitorStop stop_flag = MonitorStop::Ignored;
};

// The exit watch: a run gone while its stop flag is clear is reported on `event` and unregistered.
struct ExitRules {
  events::Route<events::RunEndEvent> event = {};
  std::string_view message = {};  // an end of its own that is a failure
  // A kind that finishes its own work: the text of its clean end (code 0), kept as completed. Empty:
  // the kind runs until it is stopped, and any end of its own is a failure.
  std::string_view completed = {};
};

struct StopRules {
  StopMethod method = StopMethod::KillTree;
  std::string_view not_found = {};
  bool not_found_logged = false;
  std::string_view stopping = {};  // event only, before the graceful request
  std::string_view answer = {};
  // (error) when the tree cannot be ended; the direct child is then killed.
  std::string_view kill_failure = {};
  // The graceful request the program watches for; the error is the whole run-log line.
  Result<void> (*ask)(std::string_view nickname) = nullptr;
  // Removes the request file once the run is gone (KillTree: right after the kill).
  void (*clear)(std::string_view nickname) = nullptr;
  Window window = {};               // 0 when the request could not be made
  std::string_view forcing = {};    // run-log line when the window ran out
  std::string_view saved = {};      // event text after a graceful end
  std::string_view not_saved = {};  // event text after a forced end
  events::Route<events::RunFinalizedEvent> finalized_event = {};
  bool finalized_reports_forced = false;  // {"forced", "nickname"} instead of {"nickname"}
  std::string_view closing = {};          // what a close waits for: "the recording"
};

// A kind that drives its robot: while a run of it is live (registered or starting) on a nickname, no
// run of another such kind starts there. The names fill "{running} is running on {nickname}. Stop it
// before starting {starting}.".
struct RobotUse {
  std::string_view running = {};   // "Teleoperation", "A recording"
  std::string_view starting = {};  // "teleoperation", "a recording"
};

// A kind whose call waits for its run's end (run_to_end, waited_run.hpp), the end's verdict coming
// from the run's whole output (KindSteps::output_verdict): that call tells every end of the run (its
// record, its end line, its kept end), so the exit watch only unregisters the run and a stop leaves
// its record to it.
struct WaitRules {
  bool waited = false;
  std::string_view timed_out = {};  // (the limit in whole seconds) the end at the run's time limit
  std::string_view stopped = {};    // the end a stop gave it
  std::string_view shut_down = {};  // (SHUTTING_DOWN) the end the program's shutdown gave it
};

class KindSteps;  // kind_steps.hpp

// Everything of a kind the supervisor's loops read.
struct RunRules {
  RunKind kind = RunKind::Teleop;             // its name (journal, kept ends) and its run log
  events::Route<std::string> log_event = {};  // "[nickname] text" events
  std::string_view label = {};                // program label of the command-log record
  StartRules start = {};
  OutputRules output = {};
  ExitRules exit = {};
  StopRules stop = {};
  RobotUse robot = {};
  WaitRules wait = {};
  // Where the kind's start, output, end or stop differs from the shared steps; null: the shared ones.
  const KindSteps* steps = nullptr;
  const KindSteps& kind_steps() const;  // `steps`, or the shared ones
};

// One run's state, made by its kind as the run is spawned (RunDescription::moments) and read by the
// run's steps (Launch::moments), its reader (MonitorInputs::state) and a call that waits for its end.
// A kind that keeps more of a run derives from it (WaitedRun, waited_run.hpp), names that type in
// its description (RunDescription's State), and its steps read it back as that type (KindStepsOf,
// kind_steps.hpp).
class RunState {
 public:
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  virtual ~RunState() = default;
  // Set by the start before the run's reader starts: its registry key, its child and its record's
  // id (empty: none).
  std::string nickname;
  std::shared_ptr<ChildProcess> child;
  std::string record_id;
};

// What a kind does at moments of one of its runs, bound to the run's request and registry by the
// kind; each may be empty. `State` is the kind's type of run state; the shared steps hold it as a
// RunState (erase_state).
template <class State = RunState>
struct RunMoments {
  std::function<void()> completed = {};        // ended with code 0 after its ready line, on a thread of its own
  std::function<void()> registered = {};       // under the registry's lock, as a run that stays is registered
  std::function<void()> ended = {};            // after its exit watch reported its own end and unregistered it
  std::function<Result<void>()> started = {};  // once registered and watched; its error fails the start
  std::function<void()> cancel = {};           // stops a run whose start a stop cancelled; empty: stop_run
  std::shared_ptr<State> state = {};           // the run's state; null: the kind keeps none
};

template <class State>
RunMoments<> erase_state(RunMoments<State> m) {
  static_assert(std::is_base_of_v<RunState, State>, "a run's state is a RunState");
  return {std::move(m.completed), std::move(m.registered), std::move(m.ended),
          std::move(m.started),   std::move(m.cancel),     std::move(m.state)};
}

// One kind: its rules and the steps from its request to an argument vector. Every request has a
// `nickname` (the registry key, used exactly as received). `Registry` is the kind's registry type,
// for the steps that keep bookkeeping of their own in it; `State`, the type of each run's state.
template <class Request, class Registry = RunRegistry, class State = RunState>
struct RunDescription {
  RunRules rules = {};
  Result<void> (*validate)(const Request&) = nullptr;  // null: every request is well formed
  // A run of another nickname already uses a file this one needs: the refusal text.
  std::optional<std::string> (*clash)(AppContext&, const Request&) = nullptr;
  // After the environment; may rewrite the request (a resolved path).
  Result<void> (*prepare)(Request&, const PythonCommandEnvironment&) = nullptr;
  std::vector<std::string> (*arguments)(const Request&) = nullptr;  // null: none
  std::string (*start_line)(const Request&) = nullptr;              // null: nothing announced
  // The kind's own moments of a run (RunMoments), bound to the request as it is spawned; null: none.
  RunMoments<State> (*moments)(AppContext&, const Request&, const std::shared_ptr<Registry>&, const Db&) = nullptr;
};

}  // namespace pelmor::runs
