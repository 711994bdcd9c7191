#include "command/register_commands.hpp"
#include "modules/settings/controllers/settings_controllers.hpp"
#include "services/environment/environment_settings.hpp"
#include "services/hand_offs/hand_offs.hpp"

namespace pelmor {

// The device and account settings: environments, Wi-Fi, access point, system, sign-in.
void register_settings(Registrar& r) {
  auto services = std::make_shared<settings::SettingsServices>();
  services->http = http::make_curl_client();
  r.state(services);
  // The desktop update check reads its manifest address from these settings.
  r.state(std::make_shared<hand_offs::DesktopManifestAddress>(
      hand_offs::DesktopManifestAddress{[] { return environment::desktop_updater_manifest_url(); }}));
  settings::register_environment_commands(r);
  settings::register_wifi_commands(r, services);
  settings::register_access_point_commands(r, services);
  settings::register_system_commands(r);
  settings::register_desktop_auth_commands(r, services);
}

}  // namespace pelmor
