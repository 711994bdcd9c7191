#include "services/runs/supervised_spawn.hpp"

#include <fstream>
#include <thread>

#include "platform/proc_table.hpp"
#include "services/runs/run_journal.hpp"

namespace pelmor::runs {

namespace {
// After a child's end, the rest of its tree is given this long to go.
constexpr std::chrono::milliseconds END_WAIT{3000};
}  // namespace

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
  JournalRun journalled{out.mark, std::string(label.kind),        std::move(label.nickname), 0,
                        0,        std::move(label.command_log_id)};
  // Under a guard the command waits until the run is in the journal, while the guard loads: the
  // journal's write then overlaps the guard's start, and it holds the leader's pid and start time
  // at once. Without one, the run is journalled before the spawn.
  const bool held = run_guard_program().has_value();
  if (!held) journal_run_starting(journalled);
  auto spawned = spawn_run_child(app.threads(), program, args, cwd, env, held);
  if (!spawned) {
    if (!held) journal_run_ended(out.mark);
    return std::unexpected(std::move(spawned).error());
  }
  // The start time was read at the spawn: later the pid may name another process.
  const std::uint32_t pid = spawned->child->pid();
  const std::uint64_t start_time = spawned->child->start_time();
  if (held) {
    journalled.pid = pid;
    journalled.start_time = start_time;
    journal_run_starting(std::move(journalled));
    if (auto started = spawned->child->start_held(); !started) {
      journal_run_ended(out.mark);
      spawned->events->close_receiver();
      return std::unexpected(std::move(started).error());
    }
  } else {
    // The leader goes into the journal's file beside the rest of the start, not before its answer:
    // the run's mark alone already finds all of it, the leader included.
    app.spawn([mark = out.mark, pid, start_time] { journal_run_spawned(mark, pid, start_time); });
  }
  spawned->child->on_exit([mark = out.mark](const ExitStatus&) { journal_run_ended(mark); });
  out.run = std::move(*spawned);
  return out;
}

namespace {

// The guard's one child: from the kernel's list of its children, else from the process table.
std::uint32_t guard_child(std::uint32_t guard) {
  const std::string list = "/proc/" + std::to_string(guard) + "/task/" + std::to_string(guard) + "/children";
  if (std::ifstream in(list); in) {
    std::uint32_t pid = 0;
    return in >> pid ? pid : 0;
  }
  for (const auto& [pid, st] : snapshot_processes()) {
    if (st.ppid == guard && !st.is_zombie()) return pid;
  }
  return 0;
}

}  // namespace

std::uint32_t command_pid(const ChildProcess& child, std::chrono::milliseconds limit) {
  const std::uint32_t pid = child.pid();
  if (!run_guard_program()) return pid;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const std::uint32_t found = guard_child(pid)) return found;
    if (child.has_exited() || std::chrono::steady_clock::now() >= deadline) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<void> end_what_is_left(const ChildProcess& child) {
  if (!run_group_alive(child)) return {};
  auto killed = end_run_tree(child);
  if (!killed && run_group_alive(child)) return std::unexpected(killed.error());
  return {};
}

std::optional<ExitStatus> end_and_wait(const ChildProcess& child) {
  (void)end_what_is_left(child);
  return child.wait_for(END_WAIT);
}

ChildEnd TaskChild::read_to_end(const LineReader& each, const std::stop_token& stop) const {
  ChildEnd end = runs::read_to_end(*m_spawn.run.events, each, stop);
  auto exit = end_and_wait(*m_spawn.run.child);
  if (!end.exit) end.exit = exit;
  return end;
}

Result<std::unique_ptr<TaskChild>> TaskChild::start(AppContext* app, JournalLabel label, const std::string& program,
                                                    const std::vector<std::string>& args, const std::string& cwd,
                                                    Environment env, const std::stop_token& stop) {
  std::unique_ptr<TaskChild> t(new TaskChild());
  if (app) {
    auto started = spawn_supervised(*app, std::move(label), program, args, cwd, std::move(env));
    PELMOR_TRY_VOID(started);
    t->m_spawn = std::move(*started);
  } else {
    t->m_threads.emplace();
    auto started = spawn_run_child(*t->m_threads, program, args, cwd, env);
    PELMOR_TRY_VOID(started);
    t->m_spawn.run = std::move(*started);
  }
  t->m_on_stop.emplace(stop, [child = t->m_spawn.run.child] { (void)end_what_is_left(*child); });
  return t;
}

TaskChild::~TaskChild() {
  m_on_stop.reset();
  if (!m_spawn.run.child) return;  // never started
  (void)end();
  // Nobody reads any more: the readers drain the rest and end.
  m_spawn.run.events->close_receiver();
}

}  // namespace pelmor::runs
