// The run layer's own state and commands: the supervisor every feature with runs supervises its
// registries in, and the kept ends of every kind (remote runs, the kiosk host, manual drive,
// calibration), which the pages ask after a run has ended.
#include <fmt/format.h>

#include "command/register_commands.hpp"
#include "command/run_kinds.hpp"
#include "records/run_events.hpp"
#include "services/runs/run_supervisor.hpp"

namespace pelmor::runs {

namespace {

// A kind the table does not list is refused: answering "no end" for it would hide a misspelt name.
Result<RunKind> kind_arg(Invocation& inv) {
  auto name = PELMOR_TRY(inv.arg<std::string>("kind"));
  if (auto kind = run_kind_named(name)) return *kind;
  std::string known;
  for (const RunKind kind : RUN_KINDS) known += fmt::format("{}{}", known.empty() ? "" : ", ", run_kind_name(kind));
  return std::unexpected(fmt::format("Unknown run kind '{}' (the run kinds: {})", name, known));
}

}  // namespace

}  // namespace pelmor::runs

// The registration is in the features' namespace, beside theirs (command/register_commands.hpp).
namespace pelmor {

void register_runs(Registrar& r) {
  using runs::kind_arg;
  r.state(std::make_shared<runs::RunSupervisor>());

  // The last end of a run of `kind` (a name of RUN_KINDS: "teleop", "kiosk-host", …) on the nickname
  // since its last start, or null; a dismissed end is null too.
  r.command({"get_run_end", Runs::Sync, {"kind", "nickname"}, [](Invocation& inv) -> Answer {
               auto kind = PELMOR_TRY(kind_arg(inv));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto supervisor = PELMOR_TRY(inv.state<runs::RunSupervisor>("supervisor"));
               auto kept = supervisor->ends().get(kind, nickname);
               return kept ? records::encode(*kept) : Json(nullptr);
             }});
  r.command({"dismiss_run_end", Runs::Sync, {"kind", "nickname"}, [](Invocation& inv) -> Answer {
               auto kind = PELMOR_TRY(kind_arg(inv));
               auto nickname = PELMOR_TRY(inv.arg<std::string>("nickname"));
               auto supervisor = PELMOR_TRY(inv.state<runs::RunSupervisor>("supervisor"));
               supervisor->ends().dismiss(kind, nickname);
               return Json(nullptr);
             }});
}

}  // namespace pelmor
