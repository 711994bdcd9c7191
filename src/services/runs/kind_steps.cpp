/*
 * Holds the default behaviour of each step in a run's start, output, end and stop, which a kind
 * overrides where it differs. The steps keep no state of their own: what they need comes in as
 * arguments, and the longer work is passed on to the shared log, monitor and exit-watch helpers.
 * Hooks with nothing to add return an empty value, which lets the run go on as usual.
 */
#include "services/runs/kind_steps.hpp"

#include <thread>

#include <fmt/format.h>

#include "services/runs/exit_watch.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/start_sequence.hpp"

namespace pelmor::runs {

namespace {
constexpr std::chrono::milliseconds REPLACE_PAUSE{500};
// Has no fields, so runs on different threads can use this one object at once.
const KindSteps SHARED_STEPS;
}  // namespace

const KindSteps& RunRules::kind_steps() const { return steps ? *steps : SHARED_STEPS; }

Result<PythonCommandEnvironment> KindSteps::environment(AppContext& app) const {
  auto env = PELMOR_TRY(python_command_environment(app));
  // Python holds back output written to a pipe in blocks; without this, lines would reach the
  // monitor late.
  env.env["PYTHONUNBUFFERED"] = "1";
  return env;
}

void KindSteps::note(AppContext& app, const RunRules& rules, std::string_view line) const {
  log_line(app, rules, line);
}

void KindSteps::already_running(AppContext&, const RunRules&) const {}

void KindSteps::after_replace() const { std::this_thread::sleep_for(REPLACE_PAUSE); }

std::optional<Result<std::string>> KindSteps::record_first(AppContext&, const RunRules&, const Launch&) const {
  return std::nullopt;
}

void KindSteps::announce(AppContext& app, const RunRules& rules, const Launch& l, const std::string& command) const {
  if (l.start_line.empty()) return;  // a kind without a start line announces nothing
  log_line(app, rules, l.start_line);
  log_line(app, rules, fmt::format("Command: {}", command));
  emit_run_log(app, rules, l.nickname, l.start_line);
}

std::string KindSteps::spawn_failure(const RunRules& rules, const Launch& l, const std::string& command,
                                     const std::string& error) const {
  // The template is only parsed here, at run time: its placeholders get the error, the command and
  // the folder in that order, and a malformed one throws.
  return fmt::format(fmt::runtime(rules.start.spawn_failure), error, command, l.env.working_dir);
}

std::uint32_t KindSteps::spawned(AppContext&, const Launch&, const RunChild&) const { return 0; }

std::optional<std::string> KindSteps::gone_at_start(AppContext&, const Launch&, const RunChild&,
                                                    const StopFlag&) const {
  return std::nullopt;
}

void KindSteps::monitor(AppContext& app, const RunRules& rules, MonitorInputs in, const std::stop_token& stop) const {
  run_output_monitor(app, rules, std::move(in), stop);
}

void KindSteps::output_ended(const MonitorInputs&) const {}

bool KindSteps::ended_by_itself(AppContext& app, const RunRules& rules, const ExitWatch& w,
                                const ExitStatus& status) const {
  // No event is sent here, or the end would be told twice: once by the watch and once by the
  // waiting call.
  if (rules.wait.waited) {
    unregister_ended(w);
    return false;
  }
  return report_died(app, rules, w, status,
                     [&](const records::RunEnded& ended) { emit_quietly(app, rules.exit.event, ended); });
}

Result<void> KindSteps::output_verdict(const CommandOutput& output) const {
  if (output.status.success()) return {};
  // Exit code 4 gives "Process exited with code 4", which end_line turns into "<nickname> failed:
  // Process exited with code 4".
  return std::unexpected(fmt::format("Process {}", exit_words(output.status)));
}

std::string KindSteps::end_line(const RunState& state, const Result<void>& verdict) const {
  if (verdict) return fmt::format("{} completed", state.nickname);
  return fmt::format("{} failed: {}", state.nickname, verdict.error());
}

Result<std::string> KindSteps::not_found(std::string text) const { return text; }

// Call only when the tree kill failed: a successful result has no error to read. The direct kill's
// result is ignored.
std::string KindSteps::kill_failure_cause(const Result<void>& tree, const Result<void>&) const { return tree.error(); }

}  // namespace pelmor::runs
