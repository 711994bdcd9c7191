#include "services/runs/start_sequence.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "database/uuid.hpp"
#include "services/process/command_log_lifecycle.hpp"
#include "services/process/run_journal.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/owned_thread.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/run_supervisor.hpp"
#include "services/runs/stop_routines.hpp"
#include "services/runs/supervised_spawn.hpp"

namespace pelmor::runs {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds REPLACE_PAUSE{500};
// The replaced run's watchdog forces it at the end of its window; this much more is allowed.
constexpr milliseconds REPLACED_MARGIN{2000};
constexpr milliseconds REPLACED_POLL{50};

}  // namespace

void replace_running(AppContext& app, const RunRules& rules, RunRegistry& registry, const Db& db,
                     const std::string& nickname) {
  std::shared_ptr<ChildProcess> replaced;
  bool present;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(nickname);
    present = it != registry.entries.end();
    if (present && it->second) replaced = it->second->child;
  }
  if (!present) return;
  // A start is never refused because a run exists: its stop's answer is not looked at. It is no
  // stop of the nickname's pending starts, this one among them.
  (void)stop_run(app, rules, registry, db, nickname, false);
  if (rules.start.pauses_after_replace) std::this_thread::sleep_for(REPLACE_PAUSE);
  if (rules.start.waits_for_replaced && replaced) {
    auto supervisor = app.states().get<RunSupervisor>();
    const auto deadline = std::chrono::steady_clock::now() + window_of(rules.stop.window) + REPLACED_MARGIN;
    while (run_group_alive(*replaced) && std::chrono::steady_clock::now() < deadline &&
           !(supervisor && supervisor->closing())) {
      std::this_thread::sleep_for(REPLACED_POLL);
    }
  }
}

Result<PythonCommandEnvironment> start_environment(AppContext& app, const RunRules& rules) {
  auto env = rules.environment(app);
  if (!env) log_line(app, rules, env.error());
  return env;
}

std::string start_cancelled_text(const std::string& nickname) {
  return fmt::format("Start cancelled by a stop for nickname: {}", nickname);
}

Result<std::string> launch(AppContext& app, const RunRules& rules, const std::shared_ptr<RunRegistry>& registry,
                           Launch l, const RunRegistry::PendingHold& pending) {
  const StartRules& s = rules.start;
  if (pending.cancelled()) return std::unexpected(start_cancelled_text(l.nickname));
  const std::string command = format_uv_command(l.args);
  const std::string command_line = fmt::format("Command: {}", command);
  log_line(app, rules, l.start_line);
  log_line(app, rules, command_line);
  emit_run_log(app, rules, l.nickname, l.start_line);
  if (s.emits_command_line) emit_run_log(app, rules, l.nickname, command_line);

  Environment child_env = l.env.env;
  if (s.unbuffered) child_env["PYTHONUNBUFFERED"] = "1";
  // The record's id is journalled with the run, before the record exists, so a crash between the
  // spawn and the record cannot leave a record "running" that the next start does not know of.
  const std::string log_id = db::new_uuid_v7();
  // From the spawn to the registration the run is invisible to stop_all: it waits for this.
  auto started = spawn_supervised(app, {run_kind_name(rules.kind), l.nickname, log_id}, l.env.program, l.args,
                                  l.env.working_dir, std::move(child_env));
  if (!started) {
    std::string text = fmt::format(fmt::runtime(s.spawn_failure), started.error(), command, l.env.working_dir);
    log_line(app, rules, text);
    return std::unexpected(std::move(text));
  }
  RunChild* spawned = &started->run;
  StopFlag flag = make_stop_flag();
  auto id =
      add_remote_command_log(app.base_dir(), command, std::string(rules.label), l.nickname, rules.kind, l.db, log_id);
  if (!id) {
    (void)end_run_tree(*spawned->child);
    spawned->events->close_receiver();
    return std::unexpected(id.error());
  }

  MonitorInputs m;
  m.nickname = l.nickname;
  m.log_path = run_log_path(app, rules);
  m.events = spawned->events;
  if (rules.output.stop_flag != MonitorStop::Ignored) m.stop_flag = flag;
  m.completed = std::move(l.completed);
  auto events = spawned->events;
  if (!start_owned(app, "Run output monitor", [&app, &rules, m = std::move(m)](const std::stop_token& st) mutable {
        run_output_monitor(app, rules, std::move(m), st);
      })) {
    // Without a monitor the output is still drained.
    events->close_receiver();
  }

  bool cancelled = false;
  {
    std::lock_guard lock(registry->mutex);
    registry->entries[l.nickname] = std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{spawned->child, flag, *id});
    cancelled = pending.cancelled_locked();
  }
  ExitWatch w{spawned->child, registry, flag, l.nickname, *id, l.db, {}};
  (void)start_owned(app, "Process exit watcher",
                    [&app, &rules, w = std::move(w)](const std::stop_token& st) { watch_run_exit(app, rules, w, st); });
  if (cancelled) {
    // A stop came while the run was starting: it is stopped the kind's way, as that stop would
    // have stopped it a moment later.
    (void)stop_run(app, rules, *registry, l.db, l.nickname, false);
    return std::unexpected(start_cancelled_text(l.nickname));
  }
  return fmt::format(fmt::runtime(s.answer), l.nickname);
}

}  // namespace pelmor::runs
