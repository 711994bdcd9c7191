#include "services/runs/waited_run.hpp"

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "command/app_context.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/run_ends.hpp"
#include "services/runs/run_supervisor.hpp"
#include "services/runs/stop_routines.hpp"

namespace pelmor::runs {

void WaitedRun::output_ended(ChildEnd end, StopFlag flag) {
  std::lock_guard lock(m_mutex);
  m_cut = !end.exit;
  m_output = CommandOutput{std::move(end.stdout_bytes), std::move(end.stderr_bytes), end.exit.value_or(ExitStatus{})};
  m_flag = std::move(flag);
  m_over = true;
  m_cv.notify_all();
}

WaitedRun::End WaitedRun::wait_for_end(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_until(lock, stop, deadline, [&] { return m_over; });
  if (!m_over) return stop.stop_requested() ? End::Stopped : End::TimedOut;
  if (m_cut || (m_flag && m_flag->load())) return End::Stopped;
  return End::Ended;
}

namespace {

// The end as it is told: the record completed (before the call answers), the end line, the kept end.
Result<void> tell(AppContext& app, const RunRules& rules, const WaitedRun& run, EndHow how,
                  std::optional<ExitStatus> status, const CommandLogOutcome& outcome, Result<void> verdict) {
  auto db = app.states().get<DatabaseManager>();
  if (db && !run.record_id.empty()) {
    if (auto done = complete_command_log_now(*db, run.record_id, outcome); !done)
      log_diagnostic("Failed to update command log: {}", done.error());
  }
  note(app, rules, rules.kind_steps().end_line(run, verdict));
  if (auto supervisor = app.states().get<RunSupervisor>())
    supervisor->ends().end(rules.kind, run.nickname, run.child.get(), how, status,
                           verdict ? std::string_view() : std::string_view(verdict.error()));
  return verdict;
}

Result<void> tell_failed(AppContext& app, const RunRules& rules, const WaitedRun& run, EndHow how,
                         std::optional<ExitStatus> status, std::string text) {
  const CommandLogOutcome outcome = failed_command_log_outcome(text);
  return tell(app, rules, run, how, status, outcome, std::unexpected(std::move(text)));
}

// A run that ended by itself: its output's verdict. A program that exits 0 but reports a failure
// is not a success either.
Result<void> tell_verdict(AppContext& app, const RunRules& rules, const WaitedRun& run) {
  const CommandOutput& output = run.output();
  Result<void> verdict = rules.kind_steps().output_verdict(output);
  CommandLogOutcome outcome = outcome_of(output.status);
  if (!verdict && outcome.status == "success") {
    outcome.status = "failed";
    outcome.error_message = verdict.error();
  }
  const EndHow how = verdict ? EndHow::Completed : EndHow::Died;
  return tell(app, rules, run, how, output.status, outcome, std::move(verdict));
}

}  // namespace

Result<void> wait_for_verdict(AppContext& app, const RunRules& rules, RunRegistry& registry, WaitedRun& run,
                              const Result<std::string>& started, std::chrono::seconds limit) {
  if (!started) {
    // A start that failed before its spawn left nothing to tell (a failed spawn completed its
    // record); one that a stop cancelled after it was stopped at once, and its record waits.
    if (!run.child) return std::unexpected(started.error());
    Result<void> told = tell_failed(app, rules, run, EndHow::Stopped, run.child->exit_status(), started.error());
    (void)end_and_wait(*run.child);
    return told;
  }
  const auto end = run.wait_for_end(std::chrono::steady_clock::now() + limit, app.threads().stop_token());
  // Each end is told before what is left of the tree goes, so its exit watch does not keep it as a
  // plain stop first.
  Result<void> told;
  if (end == WaitedRun::End::TimedOut) {
    told = tell_failed(app, rules, run, EndHow::Forced, std::nullopt,
                       fmt::format(fmt::runtime(rules.wait.timed_out), limit.count()));
  } else if (end == WaitedRun::End::Stopped) {
    auto supervisor = app.states().get<RunSupervisor>();
    const bool closing = !supervisor || supervisor->closing() || app.threads().stop_token().stop_requested();
    told = tell_failed(
        app, rules, run, EndHow::Stopped, run.child->exit_status(),
        closing ? fmt::format(fmt::runtime(rules.wait.shut_down), SHUTTING_DOWN) : std::string(rules.wait.stopped));
  } else {
    told = tell_verdict(app, rules, run);
  }
  // The run's entry goes (a stop finds nothing once the run has gone by itself), then its tree.
  (void)stop_run(app, rules, registry, nullptr, run.nickname, false);
  (void)end_and_wait(*run.child);
  return told;
}

}  // namespace pelmor::runs
