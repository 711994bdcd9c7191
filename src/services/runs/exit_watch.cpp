/*
 * Waits for a run's child to end and settles what follows. watch_run_exit blocks in wait_for_exit,
 * then the run's stop flag decides: a stopped run only has its end kept, any other goes to its
 * kind's ended_by_itself step. report_died handles such an end in a fixed order: keep it with the
 * supervisor, tell it, then remove the registry entry and complete the record.
 */
#include "services/runs/exit_watch.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "command/app_context.hpp"
#include "records/run_events.hpp"
#include "services/runs/command_log_lifecycle.hpp"
#include "services/runs/kind_steps.hpp"
#include "services/runs/run_log.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::runs {

namespace {

// Removes the nickname's entry only when it is still this run's (a newer run keeps its own).
void remove_this_runs_entry(const ExitWatch& w) {
  if (!w.registry) return;
  // Held from the look-up to the erase, so no other holder of this mutex can replace the entry in
  // between.
  std::lock_guard lock(w.registry->mutex);
  auto it = w.registry->entries.find(w.nickname);
  if (it == w.registry->entries.end()) return;
  const auto& e = it->second;
  // Compares the child handle, since a newer run may use the same nickname; an entry that is null
  // is erased too.
  if (!e || e->child == w.child) w.registry->entries.erase(it);
}

void complete_record(const ExitWatch& w) {
  // Passed on, an empty id would count as a present one and be looked up.
  if (w.command_log_id.empty()) return;
  complete_process_command_log(w.child->pid(), w.db, w.command_log_id);
}

}  // namespace

std::optional<ExitStatus> wait_for_exit(const ChildProcess& child, const std::stop_token& stop) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::optional<ExitStatus> status;
  };
  // The reaper may call back after this wait has gone: it holds only the shared part.
  auto shared = std::make_shared<Shared>();
  child.on_exit([shared](const ExitStatus& s) {
    std::lock_guard lock(shared->mutex);
    shared->status = s;
    shared->cv.notify_all();
  });
  // Locked only after on_exit() returns: a callback made inside that call would need the same
  // mutex. An end that came before the wait is not lost, as the predicate is tested first; it also
  // wins over a stop set at the same time.
  std::unique_lock lock(shared->mutex);
  if (!shared->cv.wait(lock, stop, [&] { return shared->status.has_value(); })) return std::nullopt;
  return shared->status;
}

std::string exit_words(const ExitStatus& status) {
  if (status.code) return fmt::format("exited with code {}", *status.code);
  const int sig = status.signal.value_or(0);
  return fmt::format("ended by signal {} ({})", sig, signal_name(sig));
}

std::string termination_text(std::string_view form, const ExitStatus& status) {
  auto words = [](const std::optional<int>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
  };
  // The code fills the first placeholder and the signal the second: "{} / {}" with exit code 1
  // gives "Some(1) / None". The form is checked only at run time, and a malformed one throws.
  return fmt::format(fmt::runtime(form), words(status.code), words(status.signal));
}

records::RunEnded run_ended(std::string_view message, std::string_view nickname, const ExitStatus& status) {
  return {status.code, std::string(message), std::string(nickname), exit_words(status), status.signal};
}

void keep_end(AppContext& app, const RunRules& rules, const ExitWatch& w, EndHow how, const ExitStatus& status,
              std::string_view message) {
  if (auto supervisor = app.states().get<RunSupervisor>())
    supervisor->ends().end(rules.kind, w.nickname, w.child.get(), how, status, message);
}

void unregister_ended(const ExitWatch& w) {
  remove_this_runs_entry(w);
  complete_record(w);
}

EndByItself end_by_itself(const ExitRules& rules, const ExitStatus& status) {
  // Exit 0 counts as completed only for rules that have a completed text; without one it is told
  // as a death, like a non-zero code or a signal.
  if (!rules.completed.empty() && status.code && *status.code == 0) return {EndHow::Completed, rules.completed};
  return {EndHow::Died, rules.message};
}

bool report_died(AppContext& app, const RunRules& rules, const ExitWatch& w, const ExitStatus& status,
                 const std::function<void(const records::RunEnded&)>& tell) {
  const EndByItself end = end_by_itself(rules.exit, status);
  keep_end(app, rules, w, end.how, status, end.message);
  tell(run_ended(end.message, w.nickname, status));
  // Read after `tell`, so a stop set meanwhile is still seen. The entry and the record are then
  // left alone, and false tells the caller so.
  if (w.stop_flag && w.stop_flag->load()) return false;
  unregister_ended(w);
  return true;
}

void watch_run_exit(AppContext& app, const RunRules& rules, const ExitWatch& w, const std::stop_token& stop) {
  if (!w.child) return;
  const auto status = wait_for_exit(*w.child, stop);
  // No status means the watch itself was told to stop, so no end is kept or told.
  if (!status) return;
  // The run's end as it is kept: a stop's (unless the stop kept one first, a forced end), or one by
  // itself.
  if (w.stop_flag && w.stop_flag->load()) {
    keep_end(app, rules, w, EndHow::Stopped, *status, {});
    return;
  }
  // `after` runs only when the kind's step answers true.
  if (rules.kind_steps().ended_by_itself(app, rules, w, *status) && w.after) w.after();
}

}  // namespace pelmor::runs
