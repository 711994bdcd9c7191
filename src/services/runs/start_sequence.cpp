#include "services/runs/start_sequence.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "database/uuid.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/exit_watch.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/output_monitor.hpp"
#include "services/runs/owned_thread.hpp"
#include "services/runs/run_journal.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/run_supervisor.hpp"
#include "services/runs/stop_routines.hpp"
#include "services/runs/supervised_spawn.hpp"

namespace pelmor::runs {

namespace {

using std::chrono::milliseconds;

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
  rules.kind_steps().after_replace();
  if (rules.start.waits_for_replaced && replaced) {
    auto supervisor = app.states().get<RunSupervisor>();
    const auto deadline = std::chrono::steady_clock::now() + window_of(rules.stop.window) + REPLACED_MARGIN;
    while (run_group_alive(*replaced) && std::chrono::steady_clock::now() < deadline &&
           !(supervisor && supervisor->closing())) {
      std::this_thread::sleep_for(REPLACED_POLL);
    }
  }
}

std::optional<Result<std::string>> keep_running(AppContext& app, const RunRules& rules, RunRegistry& registry,
                                                const std::string& nickname, const RunRegistry::PendingHold& pending) {
  const StartRules& s = rules.start;
  if (s.when_running == WhenRunning::Replace) return std::nullopt;
  {
    std::lock_guard lock(registry.mutex);
    if (pending.cancelled_locked()) return std::unexpected(start_cancelled_text(nickname));
    if (!registry.entries.contains(nickname)) return std::nullopt;
  }
  rules.kind_steps().already_running(app, rules);
  std::string text = fmt::format(fmt::runtime(s.running), nickname);
  if (s.when_running == WhenRunning::Refuse) return std::unexpected(std::move(text));
  return text;
}

Result<PythonCommandEnvironment> start_environment(AppContext& app, const RunRules& rules) {
  auto env = rules.kind_steps().environment(app);
  if (!env && rules.start.notes_environment_error) note(app, rules, env.error());
  return env;
}

std::string start_cancelled_text(const std::string& nickname) {
  return fmt::format("Start cancelled by a stop for nickname: {}", nickname);
}

void begin_kept_end(AppContext& app, const RunRules& rules, const std::string& nickname) {
  if (auto supervisor = app.states().get<RunSupervisor>()) supervisor->ends().begin(rules.kind, nickname);
}

void keep_failed_start(AppContext& app, const RunRules& rules, const std::string& nickname, const std::string& error) {
  auto supervisor = app.states().get<RunSupervisor>();
  if (!supervisor) return;
  const bool cancelled = error == start_cancelled_text(nickname);
  supervisor->ends().failed_start(rules.kind, nickname, cancelled ? std::string() : error,
                                  cancelled ? EndHow::Stopped : EndHow::FailedStart);
}

namespace {

void start_monitor(AppContext& app, const RunRules& rules, MonitorInputs m) {
  auto events = m.events;
  const bool started =
      start_owned(app, "Run output monitor", [&app, &rules, m = std::move(m)](const std::stop_token& st) mutable {
        rules.kind_steps().monitor(app, rules, std::move(m), st);
      });
  // Without a monitor the output is still drained.
  if (!started) events->close_receiver();
}

}  // namespace

void note(AppContext& app, const RunRules& rules, std::string_view line) { rules.kind_steps().note(app, rules, line); }

namespace {

// The spawn, journalled under the kind's name with the record's id; a failure is noted, and a
// record written first is completed as failed (it would otherwise stay "running" for good).
Result<SupervisedSpawn> spawn_launch(AppContext& app, const RunRules& rules, const Launch& l,
                                     const std::string& command, const std::string& log_id, bool record_came_first) {
  const StartRules& s = rules.start;
  auto started = spawn_supervised(app, {run_kind_name(rules.kind), l.nickname, log_id}, l.env.program, l.args,
                                  l.env.working_dir, l.env.env);
  if (!started) {
    std::string text = rules.kind_steps().spawn_failure(rules, l, command, started.error());
    if (!s.spawn_failure_note.empty()) note(app, rules, fmt::format(fmt::runtime(s.spawn_failure_note), text));
    if (record_came_first && !log_id.empty()) complete_command_log_with(l.db, log_id, failed_command_log_outcome(text));
    return std::unexpected(std::move(text));
  }
  started->command_pid = rules.kind_steps().spawned(app, l, started->run);
  return started;
}

// The record of a kind whose record follows the spawn, under the journalled id; without it the run
// is ended.
Result<std::string> record_after_spawn(AppContext& app, const RunRules& rules, const Launch& l,
                                       const std::string& command, const std::string& log_id, const RunChild& run,
                                       bool record_came_first) {
  if (record_came_first) return log_id;
  auto id =
      add_remote_command_log(app.base_dir(), command, std::string(rules.label), l.nickname, rules.kind, l.db, log_id);
  if (!id) {
    (void)end_run_tree(*run.child);
    run.events->close_receiver();
  }
  return id;
}

void monitor_run(AppContext& app, const RunRules& rules, const std::shared_ptr<RunRegistry>& registry, Launch& l,
                 const RunChild& run, const StopFlag& flag) {
  MonitorInputs m;
  m.superseded = [weak = std::weak_ptr<RunRegistry>(registry), nickname = l.nickname,
                  child = std::weak_ptr<ChildProcess>(run.child)] {
    auto r = weak.lock();
    auto c = child.lock();
    return r && r->has_other_run(nickname, c.get());
  };
  m.nickname = l.nickname;
  m.log_path = run_log_path(app, rules);
  m.events = run.events;
  if (rules.output.stop_flag != MonitorStop::Ignored) m.stop_flag = flag;
  m.completed = std::move(l.moments.completed);
  m.state = l.moments.state;
  start_monitor(app, rules, std::move(m));
}

// Registers the run and starts its exit watch; true when a stop cancelled the start meanwhile (the
// kind's own registration is then skipped).
bool register_run(AppContext& app, const RunRules& rules, const std::shared_ptr<RunRegistry>& registry, Launch& l,
                  const RunChild& run, const StopFlag& flag, const std::string& log_id,
                  const RunRegistry::PendingHold& pending, std::uint32_t command_pid) {
  bool cancelled = false;
  // The record a stop or the exit watch completes (none for a waited run: its call completes it).
  const std::string completed_id = rules.wait.waited ? std::string() : log_id;
  {
    std::lock_guard lock(registry->mutex);
    registry->entries[l.nickname] =
        std::make_shared<RemoteProcessEntry>(RemoteProcessEntry{run.child, flag, completed_id, command_pid});
    cancelled = pending.cancelled_locked();
    if (!cancelled && l.moments.registered) l.moments.registered();
  }
  ExitWatch w{run.child, registry, flag, l.nickname, completed_id, l.db, std::move(l.moments.ended)};
  (void)start_owned(app, "Process exit watcher",
                    [&app, &rules, w = std::move(w)](const std::stop_token& st) { watch_run_exit(app, rules, w, st); });
  return cancelled;
}

}  // namespace

Result<std::string> launch(AppContext& app, const RunRules& rules, const std::shared_ptr<RunRegistry>& registry,
                           Launch l, const RunRegistry::PendingHold& pending) {
  if (pending.cancelled()) return std::unexpected(start_cancelled_text(l.nickname));
  const std::string command = format_uv_command(l.args);
  // The record's id is journalled with the run, before the record exists, so a crash between the
  // spawn and the record cannot leave a record "running" that the next start does not know of. A
  // kind whose record comes first journals that record's id.
  std::string log_id;
  bool record_came_first = false;
  if (auto first = rules.kind_steps().record_first(app, rules, l)) {
    log_id = PELMOR_TRY(std::move(*first));
    record_came_first = true;
  } else {
    log_id = db::new_uuid_v7();
  }
  rules.kind_steps().announce(app, rules, l, command);
  // From the spawn to the registration the run is invisible to stop_all: it waits for this.
  auto started = PELMOR_TRY(spawn_launch(app, rules, l, command, log_id, record_came_first));
  const RunChild& run = started.run;
  if (auto supervisor = app.states().get<RunSupervisor>())
    supervisor->ends().attach(rules.kind, l.nickname, run.child, run.events->cause());
  StopFlag flag = make_stop_flag();
  log_id = PELMOR_TRY(record_after_spawn(app, rules, l, command, log_id, run, record_came_first));
  if (l.moments.state) {
    l.moments.state->nickname = l.nickname;
    l.moments.state->child = run.child;
    l.moments.state->record_id = log_id;
  }
  monitor_run(app, rules, registry, l, run, flag);
  // A child that ends at once (a missing module, a bad robot) is the start's failure, not a run.
  if (auto gone = rules.kind_steps().gone_at_start(app, l, run, flag)) return std::unexpected(std::move(*gone));
  if (register_run(app, rules, registry, l, run, flag, log_id, pending, started.command_pid)) {
    // A stop came while the run was starting: it is stopped the kind's way, as that stop would
    // have stopped it a moment later.
    if (l.moments.cancel) {
      l.moments.cancel();
    } else {
      (void)stop_run(app, rules, *registry, l.db, l.nickname, false);
    }
    return std::unexpected(start_cancelled_text(l.nickname));
  }
  if (l.moments.started) PELMOR_TRY_VOID(l.moments.started());
  return fmt::format(fmt::runtime(rules.start.answer), l.nickname);
}

}  // namespace pelmor::runs
