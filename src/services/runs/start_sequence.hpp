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
#include <type_traits>
#include <vector>

#include "command/app_context.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_registry.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::runs {

// The request-free rest of a start, after the kind's own steps.
struct Launch {
  std::string nickname;
  std::vector<std::string> args;
  std::string start_line;
  PythonCommandEnvironment env;
  Db db;
  RunMoments<> moments;  // the description's moments bound to the request and the registry
};

// Stops the nickname's registered run, if any, and waits as the kind's rules say.
void replace_running(AppContext& app, const RunRules& rules, RunRegistry& registry, const Db& db,
                     const std::string& nickname);
// A kind that keeps the nickname's registered run: the start's answer or error then, else none.
// Under the registry's lock with the pending test, so a start cancelled meanwhile says so.
std::optional<Result<std::string>> keep_running(AppContext& app, const RunRules& rules, RunRegistry& registry,
                                                const std::string& nickname, const RunRegistry::PendingHold& pending);
// A line of the start's own: where the kind notes them (KindSteps::note).
void note(AppContext& app, const RunRules& rules, std::string_view line);
// The environment; its error is also noted (StartRules::notes_environment_error).
Result<PythonCommandEnvironment> start_environment(AppContext& app, const RunRules& rules);
// The start of a run that is still pending: a stop of the nickname cancels it (the spawn is skipped,
// or the run is stopped at once after its registration) and the start fails with
// start_cancelled_text.
Result<std::string> launch(AppContext& app, const RunRules& rules, const std::shared_ptr<RunRegistry>& registry,
                           Launch l, const RunRegistry::PendingHold& pending);
std::string start_cancelled_text(const std::string& nickname);
// The kept end of the kind on the nickname: forgotten as a start begins; a start that failed (or
// that a stop cancelled) is kept as its end.
void begin_kept_end(AppContext& app, const RunRules& rules, const std::string& nickname);
void keep_failed_start(AppContext& app, const RunRules& rules, const std::string& nickname, const std::string& error);

// The answer text, or the error text the call fails with. The request is taken by value: the
// kind's prepare step edits this copy and the completion keeps it.
template <class Request, class Registry, class State>
Result<std::string> start_run(AppContext& app, const RunDescription<Request, Registry, State>& kind,
                              const std::shared_ptr<std::type_identity_t<Registry>>& registry,
                              Request request) {  // NOLINT(performance-unnecessary-value-param)
  const RunRules& rules = kind.rules;
  std::optional<RunRegistry::PendingHold> own;
  const RunRegistry::PendingHold& pending = pending_start(*registry, request.nickname, own);
  Db db = app.states().get<DatabaseManager>();
  if (!db && rules.start.needs_database) return std::unexpected(db::not_initialized_text(app));
  if (kind.validate) PELMOR_TRY_VOID(kind.validate(request));
  // Two programs must never drive one robot: this start's own hold is visible from here on, so of
  // two starts of different kinds at once, neither runs beside the other, and the earlier one goes on.
  if (auto supervisor = app.states().get<RunSupervisor>()) {
    if (auto busy = supervisor->robot_in_use(rules, request.nickname, pending.order()))
      return std::unexpected(std::move(*busy));
  }
  if (kind.clash) {
    if (auto clash = kind.clash(app, request)) return std::unexpected(std::move(*clash));
  }
  const std::string nickname = request.nickname;
  auto start_lock = registry->start_lock(nickname);
  std::lock_guard serial(*start_lock);

  if (auto kept = keep_running(app, rules, *registry, nickname, pending)) return std::move(*kept);
  if (pending.cancelled()) return std::unexpected(start_cancelled_text(nickname));
  replace_running(app, rules, *registry, db, nickname);
  // From here on it is a start: the kind's last end on the nickname is forgotten, and a failure is
  // kept as this start's end.
  begin_kept_end(app, rules, nickname);
  auto started = [&]() -> Result<std::string> {
    auto env = PELMOR_TRY(start_environment(app, rules));
    if (kind.prepare) PELMOR_TRY_VOID(kind.prepare(request, env));
    Launch l{nickname,
             kind.arguments ? kind.arguments(request) : std::vector<std::string>{},
             kind.start_line ? kind.start_line(request) : std::string(),
             std::move(env),
             db,
             {}};
    if (kind.moments) l.moments = erase_state(kind.moments(app, request, registry, db));
    return launch(app, rules, registry, std::move(l), pending);
  }();
  if (!started) keep_failed_start(app, rules, nickname, started.error());
  return started;
}

}  // namespace pelmor::runs
