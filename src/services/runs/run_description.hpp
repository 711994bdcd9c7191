#pragma once
// What the supervisor knows of a run kind: one plain description, no code paths of its own. The
// texts are format strings ("{}" is the nickname unless said otherwise); an empty text means the
// kind has no such step. A new kind (kiosk host, manual drive) is a new description.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/event_sink.hpp"
#include "database/database_manager.hpp"
#include "services/process/run_registry.hpp"
#include "services/process/runtime_child.hpp"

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
  bool needs_database = true;        // else the start runs on and fails at its command-log record
  bool pauses_after_replace = true;  // 500 ms after stopping the run it replaces
  // The replaced run finishes through a file the new run shares, so the start waits for it to end
  // (its watchdog forces it at the end of the stop window) before touching that file.
  bool waits_for_replaced = false;
  bool emits_command_line = false;             // "Command: {}" also goes to the front end
  bool unbuffered = true;                      // PYTHONUNBUFFERED=1 for the child
  std::string_view spawn_failure = {};         // (facility error, command text, working folder)
  std::string_view spawn_failure_note = "{}";  // (the failure text) what is noted of it; empty: nothing
  std::string_view answer = {};
  WhenRunning when_running = WhenRunning::Replace;
  std::string_view running = {};       // Answer, Refuse: the text
  std::string_view running_note = {};  // noted before it
  bool notes_environment_error = true;
  bool keeps_record = true;  // false: the run has no command-log record
  // Right after the spawn: {"message", "nickname", "pid"} on this event.
  events::Route<events::KioskHostStarted> spawned_event = {};
  std::string_view spawned_message = {};
  // A child gone this long after its spawn fails the start (RunSteps::gone_at_start says how).
  std::chrono::milliseconds settle{0};
};

struct OutputRules {
  ReadyTest ready_test = ReadyTest::None;
  std::string_view marker = {};
  std::string_view ready_message = {};  // to the front end only
  std::string_view shell_error = {};    // (facility error)
  std::string_view terminated = {};     // (how it ended, in plain words: "exited with code 3")
  MonitorStop stop_flag = MonitorStop::Ignored;
  bool clears_request_at_end = false;  // StopRules::clear on every termination
};

// The exit watch: a run gone while its stop flag is clear is reported and unregistered.
// The exit watch's event: a plain end, or the end named as an error (KioskHostStopError, for pages
// that show a stop error: the payload then always carries "error").
class ExitEvent {
 public:
  constexpr ExitEvent() = default;
  constexpr ExitEvent(const events::Event<events::RunEndEvent>& e) : m_end(e) {}           // NOLINT
  constexpr ExitEvent(const events::Event<events::KioskHostStopError>& e) : m_error(e) {}  // NOLINT
  constexpr const events::Route<events::RunEndEvent>& end() const { return m_end; }
  constexpr const events::Route<events::KioskHostStopError>& error() const { return m_error; }

 private:
  events::Route<events::RunEndEvent> m_end;
  events::Route<events::KioskHostStopError> m_error;
};

struct ExitRules {
  ExitEvent event = {};
  std::string_view message = {};
  // A run that ends by itself with the flag clear completes itself: flag set, its own entry
  // removed, its command log completed and `event` sent with `completed` as message.
  bool completes_itself = false;
  std::string_view completed = {};
  // The payload also carries "error": "<message>: <how it ended>", for pages that show a stop error.
  bool names_error = false;
};

struct StopRules {
  StopMethod method = StopMethod::KillTree;
  std::string_view not_found = {};
  bool not_found_logged = false;
  bool not_found_fails = false;    // the stop call fails with the text
  std::string_view stopping = {};  // event only, before the graceful request
  std::string_view answer = {};
  // (error) when the tree cannot be ended; the direct child is then killed.
  std::string_view kill_failure = {};
  bool kill_failure_names_direct_error = false;  // the direct kill's error when that failed too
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

struct Launch;         // start_sequence.hpp
struct MonitorInputs;  // output_monitor.hpp

// A kind's own steps where its start or output differs from the shared ones; null: the shared step.
struct RunSteps {
  // Where the start's own lines go (failures, refusals); null: the kind's run log.
  void (*note)(AppContext&, std::string_view line) = nullptr;
  // The lines before the spawn; null: the start line (none: nothing) and "Command: …" (run log and log
  // event).
  void (*announce)(AppContext&, const Launch&) = nullptr;
  // The command-log record, written before the spawn (its id); null: written after the spawn.
  Result<std::string> (*record_first)(AppContext&, const Launch&) = nullptr;
  // The text of a failed spawn (the facility's error); null: StartRules::spawn_failure.
  std::string (*spawn_failed)(const Launch&, const std::string& error) = nullptr;
  // The text of a start whose child did not outlive StartRules::settle.
  std::string (*gone_at_start)(const AppContext&) = nullptr;
  // The one reader of the run's events, on its own thread; null: run_output_monitor.
  void (*monitor)(AppContext&, const MonitorInputs&, const std::stop_token&) = nullptr;
};

// Everything of a kind the supervisor's loops read.
struct RunRules {
  RunKind kind = RunKind::Teleop;             // run log and its tag
  std::string_view journal_kind = {};         // the runs journal's name of the kind; empty: the run log's tag
  events::Route<std::string> log_event = {};  // "[nickname] text" events
  std::string_view label = {};                // program label of the command-log record
  Result<PythonCommandEnvironment> (*environment)(AppContext&) = python_command_environment;
  StartRules start = {};
  OutputRules output = {};
  ExitRules exit = {};
  StopRules stop = {};
  RobotUse robot = {};
  RunSteps steps = {};
};

// One kind: its rules and the steps from its request to an argument vector. Every request has a
// `nickname` (the registry key, used exactly as received). `Registry` is the kind's registry type,
// for the steps that keep bookkeeping of their own in it.
template <class Request, class Registry = RunRegistry>
struct RunDescription {
  RunRules rules = {};
  Result<void> (*validate)(const Request&) = nullptr;  // null: every request is well formed
  // A run of another nickname already uses a file this one needs: the refusal text.
  std::optional<std::string> (*clash)(AppContext&, const Request&) = nullptr;
  // After the environment; may rewrite the request (a resolved path).
  Result<void> (*prepare)(Request&, const PythonCommandEnvironment&) = nullptr;
  std::vector<std::string> (*arguments)(const Request&) = nullptr;  // null: none
  std::string (*start_line)(const Request&) = nullptr;              // null: nothing announced
  // A run that ended with code 0 after its ready line, on a thread of its own.
  void (*completed)(AppContext&, const Request&, const Db&) = nullptr;
  // Under the registry's lock, as a run that stays is registered.
  void (*registered)(Registry&, const Request&) = nullptr;
  // After its exit watch has reported the run's own end and unregistered it, on the watch's thread.
  void (*ended)(AppContext&, Registry&, const Request&) = nullptr;
  // Once the run is registered and watched; its error fails the start (the run goes on).
  Result<void> (*started)(AppContext&, const Request&) = nullptr;
  // How a run whose start a stop cancelled is stopped; null: stop_run, as that stop would have.
  void (*cancel)(AppContext&, Registry&, const Db&, const std::string& nickname) = nullptr;
};

}  // namespace pelmor::runs
