#pragma once
// The one way a robot program is started: admitted by the run supervisor (so a shutdown that has
// begun refuses it and stop_all waits for its registration), marked and written to the runs journal
// before its command starts (so the next start can end it if this program crashes), and removed
// from the journal when its leader ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "command/app_context.hpp"
#include "platform/process.hpp"
#include "services/runs/child_io.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::runs {

struct SupervisedSpawn {
  RunSupervisor::Admission admission;  // held by the caller until the run is registered
  RunChild run;
  std::string mark;               // the run's journal mark (journal_run_logged takes it)
  std::uint32_t command_pid = 0;  // set by a start that names it (command_pid())
};

// The pid of the run's own command: under a run guard the guard's child, once the guard has started
// it (waited for at most `limit`, while the guard lives); else, or when none came, the child's pid.
std::uint32_t command_pid(const ChildProcess& child, std::chrono::milliseconds limit);

// What the journal says of the run: its kind and nickname, and the id of its command-log record,
// which may be written only after the spawn (the next start completes it only if it exists and is
// still running).
struct JournalLabel {
  std::string_view kind;  // run_kind_name of a run's kind; a task's own name ("model-download")
  std::string nickname;
  std::string command_log_id;
};

// The error is the spawn's text, or SHUTTING_DOWN.
Result<SupervisedSpawn> spawn_supervised(AppContext& app, JournalLabel label, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& cwd, Environment env);

// Ends what is left of a run's tree, its descendants in its group included. A leader that has ended
// is never signalled itself (its pid may have been reused); its group still is. The error: the tree
// could not be ended and some of it is still there.
Result<void> end_what_is_left(const ChildProcess& child);

// After a child's end: what is left of its tree is ended and its leader's exit awaited a moment (3 s);
// the exit, none when it did not come.
std::optional<ExitStatus> end_and_wait(const ChildProcess& child);

// A supervised child that the task which started it reads to its end (a model download), not a
// registered run: spawned as spawn_supervised does, or without an application (tests) with reader
// threads of its own. Its whole tree ends once `stop` is set (the program is ending) and when the
// handle goes, whatever the task did. Any thread; end() may be called from any thread too.
class TaskChild {
 public:
  // The error is the spawn's text, or SHUTTING_DOWN.
  static Result<std::unique_ptr<TaskChild>> start(AppContext* app, JournalLabel label, const std::string& program,
                                                  const std::vector<std::string>& args, const std::string& cwd,
                                                  Environment env, const std::stop_token& stop);
  TaskChild(const TaskChild&) = delete;
  TaskChild& operator=(const TaskChild&) = delete;
  ~TaskChild();

  const RunChild& run() const { return m_spawn.run; }
  // The task holds the child where its cancel finds it: a shutdown no longer waits for the spawn.
  void settled() { m_spawn.admission = {}; }
  Result<void> end() const { return end_what_is_left(*m_spawn.run.child); }
  // Reads the child to its end (read_to_end), then ends what is left of its tree (end_and_wait); an
  // output cut short by `stop` ends with the child's exit.
  ChildEnd read_to_end(const LineReader& each, const std::stop_token& stop) const;

 private:
  TaskChild() = default;
  std::optional<ThreadGroup> m_threads;  // last to go: the readers end before it is destroyed
  SupervisedSpawn m_spawn;
  std::optional<std::stop_callback<std::function<void()>>> m_on_stop;
};

}  // namespace pelmor::runs
