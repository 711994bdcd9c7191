#pragma once
// The exit watch of a registered run: it waits on the run's own child, so a run that ends by itself
// is reported the moment its leader ends (the reaper's exit status, never a poll). Stop flag set ->
// ends silently; otherwise the kind's shutdown event with how the run ended, then the run's own
// entry is removed and its command log completed. The flag is read again before the event and
// before the removal, so a stop that races the report is not reported as a death. A kind that
// reports an end by itself another way does so in its KindSteps::ended_by_itself, from the pieces
// below.
// Runs on a thread of the application's ThreadGroup and ends at once when its stop token is set.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "platform/process.hpp"
#include "records/run_events.hpp"
#include "services/runs/run_description.hpp"
#include "services/runs/run_ends.hpp"
#include "services/runs/run_registry.hpp"

namespace pelmor::runs {

struct ExitWatch {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<RunRegistry> registry;
  StopFlag stop_flag;
  std::string nickname;
  std::string command_log_id;  // empty: the run has no record
  Db db;
  // After the report and the removal (a kind's own bookkeeping), on the watch's thread.
  std::function<void()> after;
};

void watch_run_exit(AppContext& app, const RunRules& rules, const ExitWatch& w, const std::stop_token& stop = {});

// The pieces of an end's report. The end as the pages that open later see it (RunEnds).
void keep_end(AppContext& app, const RunRules& rules, const ExitWatch& w, EndHow how, const ExitStatus& status,
              std::string_view message);
// The run's own entry removed (a newer run keeps its own) and its record completed.
void unregister_ended(const ExitWatch& w);
// The payload of an end: its code or signal, `message`, the nickname and how it ended in words.
records::RunEnded run_ended(std::string_view message, std::string_view nickname, const ExitStatus& status);
// How an end by itself is told: completed with ExitRules::completed for a clean end of a kind that
// finishes its work, else died with ExitRules::message.
struct EndByItself {
  EndHow how;
  std::string_view message;
};
EndByItself end_by_itself(const ExitRules& rules, const ExitStatus& status);
// A run that ended by itself: kept and told (`tell`: the kind's event) as end_by_itself says, then
// unregistered unless a stop came meanwhile; false then.
bool report_died(AppContext& app, const RunRules& rules, const ExitWatch& w, const ExitStatus& status,
                 const std::function<void(const records::RunEnded&)>& tell);

// Waits for the child's end; nullopt once `stop` is set first.
std::optional<ExitStatus> wait_for_exit(const ChildProcess& child, const std::stop_token& stop);

// How a run ended, in plain words: "exited with code 4", "ended by signal 9 (SIGKILL)".
std::string exit_words(const ExitStatus& status);

// A run's termination line: `form` with two placeholders, the exit code and the signal, each written
// "Some(<n>)" or "None" ("Teleop process terminated (code=Some(0), signal=None)").
std::string termination_text(std::string_view form, const ExitStatus& status);

}  // namespace pelmor::runs
