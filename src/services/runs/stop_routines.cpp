#include "services/runs/stop_routines.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "base/diagnostic.hpp"
#include "command/app_context.hpp"
#include "records/run_events.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::runs {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds WATCHDOG_POLL{100};
constexpr milliseconds END_STATUS_WAIT{2000};

// Waits while the direct child runs, up to the window; true when it still runs at the end.
bool wait_for_end(std::uint32_t pid, milliseconds window, milliseconds poll, const std::stop_token& stop,
                  const std::stop_token& cut) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (!is_process_running(pid)) break;
    if (std::chrono::steady_clock::now() >= deadline || cut.stop_requested()) break;
    if (!pause_for(stop, poll)) break;
  }
  return is_process_running(pid);
}

// Forces the tree; on failure logs the kind's kill-failure line and kills the direct child.
void force_tree(const AppContext& app, const RunRules& rules, const std::shared_ptr<ChildProcess>& child,
                std::uint32_t pid) {
  auto killed = kill_process_tree(pid);
  if (!killed) {
    log_line(app, rules, fmt::format(fmt::runtime(rules.stop.kill_failure), killed.error()));
    if (child) (void)kill_direct_child(*child);
  }
}

// After a graceful end the run's process group may still hold descendants: they are part of the
// run and must not keep driving the robot.
void end_leftovers(const std::shared_ptr<ChildProcess>& child, std::uint32_t pid) {
  if (child && run_group_alive(*child)) (void)kill_process_tree(pid);
}

// Ends the tree now, from the stop's thread.
void kill_now(const AppContext& app, const RunRules& rules, const RemoteProcessEntry& entry, std::uint32_t pid) {
  auto killed = kill_process_tree(pid);
  if (killed) return;
  // The entry is gone: nothing would track a child left running.
  auto direct = kill_direct_child(*entry.child);
  log_line(app, rules,
           fmt::format(fmt::runtime(rules.stop.kill_failure), rules.kind_steps().kill_failure_cause(killed, direct)));
}

void start_watchdog(AppContext& app, const RunRules& rules, WatchdogInputs in) {
  auto child = in.child;
  bool started = false;
  try {
    started = app.threads().start([&app, &rules, in = std::move(in)](const std::stop_token& st) {
      try {
        run_watchdog(app, rules, in, st);
      } catch (const std::exception& e) {
        write_diagnostic_line(fmt::format("Stop watchdog failed: {}", e.what()));
      }
    });
  } catch (const std::system_error&) {
  }
  // Without a watchdog the run is ended here at once, so a stop never leaves the child unowned.
  if (!started && child) (void)end_run_tree(*child);
}

}  // namespace

Result<std::string> stop_run(AppContext& app, const RunRules& rules, RunRegistry& registry, const Db& db,
                             const std::string& nickname, bool cancels_pending) {
  const StopRules& s = rules.stop;
  std::lock_guard lock(registry.mutex);
  std::shared_ptr<RemoteProcessEntry> entry;
  if (auto node = registry.entries.extract(nickname); !node.empty()) entry = std::move(node.mapped());
  const bool cancelled = cancels_pending && registry.cancel_pending_locked(nickname);
  if (!entry && cancelled) return fmt::format(fmt::runtime(s.answer), nickname);
  if (!entry) {
    std::string text = fmt::format(fmt::runtime(s.not_found), nickname);
    if (s.not_found_logged) log_line(app, rules, text);
    return rules.kind_steps().not_found(std::move(text));
  }
  // The monitor and the exit watch learn that the run is being stopped.
  entry->stop_flag->store(true);
  const std::uint32_t pid = entry->child->pid();
  // A graceful stop's outcome is known only at its end (a forced end lost data): its watchdog
  // completes the record then. Other stops end the run as asked: completed now.
  const bool completes_at_end = s.method == StopMethod::Watchdog && s.ask != nullptr;
  if (db && !entry->command_log_id.empty() && !completes_at_end) {
    complete_process_command_log(pid, db, entry->command_log_id);
  }

  if (s.method == StopMethod::KillTree) {
    kill_now(app, rules, *entry, pid);
    if (s.clear) s.clear(nickname);
  } else {
    if (!s.stopping.empty()) emit_run_log(app, rules, nickname, s.stopping);
    bool made = true;
    if (s.ask) {
      auto asked = s.ask(nickname);
      if (!asked) log_line(app, rules, asked.error());
      made = asked.has_value();
    }
    std::stop_token cut;
    if (auto supervisor = app.states().get<RunSupervisor>()) cut = supervisor->cut_token();
    WatchdogInputs in{nickname, entry->child, pid, made, window_of(s.window), WATCHDOG_POLL, cut, nullptr, {}};
    if (completes_at_end) {
      in.db = db;
      in.command_log_id = entry->command_log_id;
    }
    in.registry = &registry;
    // Finishing through its request: until its end no other kind may start on the robot.
    if (s.ask) registry.finishing[nickname] = entry->child;
    start_watchdog(app, rules, std::move(in));
  }
  return fmt::format(fmt::runtime(s.answer), nickname);
}

void run_watchdog(AppContext& app, const RunRules& rules, const WatchdogInputs& in, const std::stop_token& stop) {
  const StopRules& s = rules.stop;
  const bool forced = wait_for_end(in.pid, in.request_made ? in.window : milliseconds(0), in.poll, stop, in.cut);
  if (forced) {
    // Kept before the tree goes, so its exit watch does not keep it as a plain stop first. A kind
    // without a graceful request is always ended this way: that is its plain stop.
    auto supervisor = s.ask ? app.states().get<RunSupervisor>() : nullptr;
    if (supervisor)
      supervisor->ends().end(rules.kind, in.nickname, in.child.get(), EndHow::Forced, std::nullopt, s.forcing);
    if (!s.forcing.empty()) log_line(app, rules, s.forcing);
    force_tree(app, rules, in.child, in.pid);
  } else {
    end_leftovers(in.child, in.pid);
  }
  // No longer finishing: the child is let go, so a kind stopped on robot after robot holds none.
  if (in.registry) {
    std::lock_guard lock(in.registry->mutex);
    auto it = in.registry->finishing.find(in.nickname);
    if (it != in.registry->finishing.end() && it->second == in.child) in.registry->finishing.erase(it);
  }
  // A run of the nickname started since resets the request file at its start, and what the file says
  // from then on is that run's: its own stop request must not be wiped by this one's end.
  if (s.clear && !(in.registry && in.registry->has_other_run(in.nickname, in.child.get()))) s.clear(in.nickname);
  if (in.db && !in.command_log_id.empty()) {
    if (forced) {
      complete_command_log_with(in.db, in.command_log_id, failed_command_log_outcome(std::string(s.forcing)));
    } else {
      // Ended by itself within the window: its real exit status (the reaper may be a moment behind).
      std::optional<ExitStatus> status;
      if (in.child) status = in.child->wait_for(END_STATUS_WAIT);
      complete_command_log_with(in.db, in.command_log_id, outcome_of(status));
    }
  }
  // A forced end lost the data being finalised: it is never reported as saved.
  const std::string_view text = forced ? s.not_saved : s.saved;
  if (!text.empty()) emit_run_log(app, rules, in.nickname, text);
  if (s.finalized_reports_forced)
    emit_quietly(app, s.finalized_event, records::RunFinalizedForced{forced, in.nickname});
  else
    emit_quietly(app, s.finalized_event, records::RunFinalized{in.nickname});
}

}  // namespace pelmor::runs
