#pragma once
// The one way a robot program is started: admitted by the run supervisor (so a shutdown that has
// begun refuses it and stop_all waits for its registration), marked and written to the runs journal
// before the spawn (so the next start can end it if this program crashes), and removed from the
// journal when its leader ends.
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
  std::string mark;  // the run's journal mark (journal_run_logged takes it)
};

// What the journal says of the run: its kind and nickname, and the id of its command-log record,
// which may be written only after the spawn (the next start completes it only if it exists and is
// still running).
struct JournalLabel {
  std::string_view kind;
  std::string nickname;
  std::string command_log_id;
};

// The error is the spawn's text, or SHUTTING_DOWN.
Result<SupervisedSpawn> spawn_supervised(AppContext& app, JournalLabel label, const std::string& program,
                                         const std::vector<std::string>& args, const std::string& cwd, Environment env);

}  // namespace pelmor::runs
