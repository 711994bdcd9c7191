#include "command/register_commands.hpp"
#include "modules/updater/services/desktop_update_check.hpp"
#include "modules/updater/services/updater.hpp"

namespace pelmor {

// The desktop update check, and the update check's diagnostics command; the shell's updater plugin
// calls the same service.
void register_updater(Registrar& r) {
  std::shared_ptr<http::HttpClient> http = http::make_curl_client();
  r.command({"desktop_update_check", Runs::Async, {}, [http](Invocation& inv) -> Answer {
               return updater::encode(updater::desktop_update_check(inv.app(), *http, PELMOR_VERSION));
             }});
  r.command({"debug_check_updates", Runs::Async, {}, [](Invocation&) -> Answer {
               return updater::run_debug_check_updates(updater::configured_updater_settings(), stdout);
             }});
}

}  // namespace pelmor
