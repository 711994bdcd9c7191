// The run layer's own state and commands: the supervisor every feature with runs supervises its
// registries in, and the kept ends of every kind (remote runs, the kiosk host, manual drive,
// calibration), which the pages ask after a run has ended.
#include "command/register_commands.hpp"
#include "records/run_events.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor {

void register_runs(Registrar& r) {
  r.state(std::make_shared<runs::RunSupervisor>());

  // The last end of a run of `kind` ("teleop", "kiosk-host", …) on the nickname since its last start,
  // or null; a dismissed end is null too.
  r.command({"get_run_end", Runs::Sync, {"kind", "nickname"}, [](Invocation& inv) -> Answer {
               auto kind = PELMOR_TRY(inv.arg<std::string>("kind"));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto supervisor = PELMOR_TRY(inv.state<runs::RunSupervisor>("supervisor"));
               auto kept = supervisor->ends().get(kind, nickname);
               return kept ? records::encode(*kept) : Json(nullptr);
             }});
  r.command({"dismiss_run_end", Runs::Sync, {"kind", "nickname"}, [](Invocation& inv) -> Answer {
               auto kind = PELMOR_TRY(inv.arg<std::string>("kind"));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto supervisor = PELMOR_TRY(inv.state<runs::RunSupervisor>("supervisor"));
               supervisor->ends().dismiss(kind, nickname);
               return Json(nullptr);
             }});
}

}  // namespace pelmor
