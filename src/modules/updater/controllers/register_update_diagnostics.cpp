#include "command/register_commands.hpp"
#include "modules/updater/services/updater.hpp"

namespace pelmor {

// The update check's diagnostics command; the shell's updater plugin calls the same service.
void register_update_diagnostics(Registrar& r) {
  r.command({"debug_check_updates", Runs::Async, {}, [](Invocation&) -> Answer {
               return updater::run_debug_check_updates(updater::configured_updater_settings(), stdout);
             }});
}

}  // namespace pelmor
