// desktop_login_via_studio: decodes the request and forwards it; the answer is the service's.
#include "command/command_table.hpp"
#include "modules/settings/controllers/settings_controllers.hpp"
#include "modules/settings/services/desktop_auth_service.hpp"

namespace pelmor::settings {

void register_desktop_auth_commands(Registrar& r, const std::shared_ptr<SettingsServices>& services) {
  r.command({"desktop_login_via_studio", Runs::Async, {"request"}, [services](Invocation& inv) -> Answer {
               auto request = PELMOR_TRY(inv.arg<records::DesktopStudioLoginRequest>("request"));
               return login_via_studio(request, services->http);
             }});
}

}  // namespace pelmor::settings
