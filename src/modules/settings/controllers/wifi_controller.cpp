// The Wi-Fi commands (scan, current network, connect, disconnect) and the robot's return to Wi-Fi
// client mode. Each runs its tool inline on its own task.
#include "command/command_table.hpp"
#include "modules/settings/controllers/settings_controllers.hpp"
#include "modules/settings/services/access_point.hpp"

namespace pelmor::settings {

// Adds the Wi-Fi commands. Scan, current network and disconnect call a tool obtained from the
// services->wifi factory for that one call. connect_to_wifi and set_wifi go through
// run_connection_switch on the ConnectionSwitch that set_access_point also uses, so only one of
// these three runs at a time and a second is refused. set_wifi runs a connection script in place
// of the tool.
void register_wifi_commands(Registrar& r, const std::shared_ptr<SettingsServices>& services) {
  r.command({"scan_wifi_networks", Runs::Async, {}, [services](Invocation&) -> Answer {
               auto list = normalize_wifi_networks(PELMOR_TRY(services->wifi()->scan()));
               // Starts as an array so that a scan without networks answers [] and not null.
               Json out = Json::array();
               for (const auto& n : list) out.push_back(encode(n));
               return out;
             }});
  r.command({"get_current_wifi_connection", Runs::Async, {}, [services](Invocation&) -> Answer {
               auto cur = PELMOR_TRY(services->wifi()->current());
               // No current network is null; a failed query has already returned its error.
               return cur ? encode(*cur) : Json(nullptr);
             }});
  r.command({"connect_to_wifi", Runs::Async, {"ssid", "password", "security"}, [services](Invocation& inv) -> Answer {
               auto ssid = PELMOR_TRY(inv.arg<std::string>("ssid"));
               auto password = PELMOR_TRY(inv.arg<std::string>("password"));
               auto security = PELMOR_TRY(inv.opt_arg<std::string>("security"));
               return Json(PELMOR_TRY(run_connection_switch(
                   inv.app(), *services->connection_switch, SWITCH_WIFI_CONNECT,
                   [&](std::stop_token cancel) {
                     // The tool is a temporary that lives until connect() has returned. The token
                     // is what lets cancel_connection_switch reach this join.
                     return services->wifi()->connect(ssid, password, security, std::move(cancel));
                   },
                   [](const std::string& text) { return text; })));
             }});
  // Does not claim the ConnectionSwitch, so it leaves no entry in the switch state and sends no
  // end event.
  r.command({"disconnect_from_wifi", Runs::Async, {}, [services](Invocation&) -> Answer {
               return Json(PELMOR_TRY(services->wifi()->disconnect()));
             }});
  r.command({"set_wifi", Runs::Async, {"ssid"}, [services](Invocation& inv) -> Answer {
               auto ssid = PELMOR_TRY(inv.arg<std::string>("ssid"));
               return Json(PELMOR_TRY(run_connection_switch(
                   inv.app(), *services->connection_switch, SWITCH_WIFI,
                   [&](std::stop_token cancel) {
                     return set_wifi(ssid, connection_script_dir(), connection_script_work_dir(),
                                     {CONNECTION_SCRIPT_LIMIT, std::move(cancel)});
                   },
                   [](const std::string& text) { return text; })));
             }});
}

}  // namespace pelmor::settings
