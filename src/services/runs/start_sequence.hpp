#pragma once
// The start sequence shared by every kind: database, request check, another kind's run on the robot, files shared with
// other nicknames, replacement of the nickname's running run, runtime environment, the kind's own preparations,
// arguments, announcement, spawn, command-log record, output monitor, registration, exit watch, answer. Runs on the
// caller's thread (a pool task) and blocks only for the replacement (its pause, or the replaced run's finish window)
// and the command-log record; the run's monitor, exit watch and child readers run in the application's ThreadGroup.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command/app_context.hpp"
#include "services/process/run_registry.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::runs {

// The request-free rest of a start, after the kind's own steps.
struct Launch {
  std::string nickname;
  std::vector<std::string> args;
  std::string start_line;
  PythonCommandEnvironment env;
  Db db;
  std::function<void()> completed;  // for the monitor (RunDescription::completed bound to the request)
};

// Stops the nickname's registered run, if any, and waits as the kind's rules say.
void replace_running(AppContext& app, const RunRules& rules, RunRegistry& registry, const Db& db,
                     const std::string& nickname);
// The environment; its error is also written to the run log.
Result<PythonCommandEnvironment> start_environment(AppContext& app, const RunRules& rules);
// The start of a run that is still pending: a stop of the nickname cancels it (the spawn is skipped,
// or the run is stopped at once after its registration) and the start fails with
// start_cancelled_text.
Result<std::string> launch(AppContext& app, const RunRules& rules, const std::shared_ptr<RunRegistry>& registry,
                           Launch l, const RunRegistry::PendingHold& pending);
std::string start_cancelled_text(const std::string& nickname);

// The answer text, or the error text the call fails with. The request is taken by value: the
// kind's prepare step edits this copy and the completion keeps it.
template <class Request>
Result<std::string> start_run(AppContext& app, const RunDescription<Request>& kind,
                              const std::shared_ptr<RunRegistry>& registry,
                              Request request) {  // NOLINT(performance-unnecessary-value-param)
  const RunRules& rules = kind.rules;
  std::optional<RunRegistry::PendingHold> own;
  const RunRegistry::PendingHold* accepted = AcceptedStart::current();
  const RunRegistry::PendingHold& pending =
      accepted && accepted->holds(*registry, request.nickname) ? *accepted : own.emplace(*registry, request.nickname);
  Db db = app.states().get<DatabaseManager>();
  if (!db && rules.start.needs_database) return std::unexpected(db::not_initialized_text(app));
  PELMOR_TRY_VOID(kind.validate(request));
  // Two programs must never drive one robot: this start's own hold is visible from here on, so of
  // two starts of different kinds at once, neither runs beside the other.
  if (auto supervisor = app.states().get<RunSupervisor>()) {
    if (auto busy = supervisor->robot_in_use(rules, request.nickname)) return std::unexpected(std::move(*busy));
  }
  if (kind.clash) {
    if (auto clash = kind.clash(app, request)) return std::unexpected(std::move(*clash));
  }
  const std::string nickname = request.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serial(*start_lock);

  if (pending.cancelled()) return std::unexpected(start_cancelled_text(nickname));
  replace_running(app, rules, *registry, db, nickname);
  auto env = PELMOR_TRY(start_environment(app, rules));
  if (kind.prepare) PELMOR_TRY_VOID(kind.prepare(request, env));
  Launch l{nickname, kind.arguments(request), kind.start_line(request), std::move(env), db, {}};
  if (kind.completed) {
    l.completed = [&app, done = kind.completed, request, db] { done(app, request, db); };
  }
  return launch(app, rules, registry, std::move(l), pending);
}

}  // namespace pelmor::runs
