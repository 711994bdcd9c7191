#include "services/runs/supervised_spawn.hpp"

#include "services/process/run_journal.hpp"

namespace pelmor::runs {

Result<SupervisedSpawn> spawn_supervised(AppContext& app, JournalLabel label, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& cwd,
                                         Environment env) {
  SupervisedSpawn out;
  auto supervisor = app.states().get<RunSupervisor>();
  if (supervisor) {
    out.admission = supervisor->admit();
    if (!out.admission) return std::unexpected(std::string(SHUTTING_DOWN));
  }
  // Inherited by everything the run starts, whatever group it moves to: the next start finds it by
  // this mark if the program ends without stopping it.
  out.mark = new_run_mark();
  env[RUN_MARK_ENV] = out.mark;
  journal_run_starting(
      JournalRun{out.mark, std::string(label.kind), std::move(label.nickname), 0, 0, std::move(label.command_log_id)});
  auto spawned = spawn_run_child(app.threads(), program, args, cwd, env);
  if (!spawned) {
    journal_run_ended(out.mark);
    return std::unexpected(std::move(spawned).error());
  }
  journal_run_spawned(out.mark, spawned->child->pid());
  spawned->child->on_exit([mark = out.mark](const ExitStatus&) { journal_run_ended(mark); });
  out.run = std::move(*spawned);
  return out;
}

}  // namespace pelmor::runs
