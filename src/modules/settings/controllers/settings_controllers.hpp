#pragma once
// The settings module's command handlers, one group per file; register_settings adds them all.
#include <functional>
#include <memory>

#include "command/registrar.hpp"
#include "modules/settings/services/connection_switch.hpp"
#include "modules/settings/services/wifi_service.hpp"
#include "services/http/http_client.hpp"

namespace pelmor::settings {

// What the handlers share: the HTTP client of the sign-in and the Wi-Fi tool of this host.
struct SettingsServices {
  static constexpr const char* STATE_NAME = "SettingsServices";
  std::shared_ptr<http::HttpClient> http;
  std::function<std::unique_ptr<WifiTool>()> wifi = make_platform_wifi;
  // The one access-point, Wi-Fi mode or Wi-Fi join switch at a time.
  std::shared_ptr<ConnectionSwitch> connection_switch = std::make_shared<ConnectionSwitch>();
};

void register_environment_commands(Registrar& r);
void register_wifi_commands(Registrar& r, const std::shared_ptr<SettingsServices>& services);
void register_access_point_commands(Registrar& r, const std::shared_ptr<SettingsServices>& services);
void register_system_commands(Registrar& r);
void register_desktop_auth_commands(Registrar& r, const std::shared_ptr<SettingsServices>& services);

}  // namespace pelmor::settings
