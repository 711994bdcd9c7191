// The access-point commands: the stored credentials, the switch to access-point mode, the check, and
// the state of the one network switch (this one, Wi-Fi mode or a Wi-Fi join) and its Cancel.
#include "command/command_table.hpp"
#include "modules/settings/controllers/settings_controllers.hpp"
#include "modules/settings/services/access_point.hpp"

namespace pelmor::settings {

// Adds the access-point commands to the registrar. The credentials, the switch state and the
// cancel are answered Sync, while the mode switch and the nmcli check, which wait on outside
// programs, run Async. set_access_point hands its work to run_connection_switch, which claims the
// shared ConnectionSwitch; get_connection_switch and cancel_connection_switch reach that same
// object through the services pointer they capture. Saving credentials does not switch the mode,
// and switching does not save them.
void register_access_point_commands(Registrar& r, const std::shared_ptr<SettingsServices>& services) {
  r.command({"save_access_point_credentials", Runs::Sync, {"ssid", "password"}, [](Invocation& inv) -> Answer {
               auto ssid = PELMOR_TRY(inv.arg<std::string>("ssid"));
               auto password = PELMOR_TRY(inv.arg<std::string>("password"));
               PELMOR_TRY_VOID(store_access_point_credentials(ssid, password));
               return Json(nullptr);
             }});
  r.command({"get_access_point_credentials", Runs::Sync, {}, [](Invocation&) -> Answer {
               auto stored = PELMOR_TRY(load_access_point_credentials());
               // Nothing stored yet is a normal answer, null; a file that cannot be read, parsed
               // or validated has already returned as an error.
               if (!stored) return Json(nullptr);
               return records::encode(*stored);
             }});
  r.command({"set_access_point", Runs::Async, {"ssid", "password"}, [services](Invocation& inv) -> Answer {
               auto ssid = PELMOR_TRY(inv.arg<std::string>("ssid"));
               auto password = PELMOR_TRY(inv.arg<std::string>("password"));
               auto ip = PELMOR_TRY(run_connection_switch(
                   inv.app(), *services->connection_switch, SWITCH_ACCESS_POINT,
                   [&](std::stop_token cancel) {
                     // Capturing ssid and password by reference holds because
                     // run_connection_switch calls this before it returns.
                     return set_access_point(ssid, password, connection_script_dir(), connection_script_work_dir(),
                                             {CONNECTION_SCRIPT_LIMIT, std::move(cancel)});
                   },
                   [](const std::optional<std::string>& address) { return address.value_or(""); }));
               // A switch without an address answers null here, while its recorded message is an
               // empty string.
               return ip ? Json(*ip) : Json(nullptr);
             }});
  r.command({"get_connection_switch", Runs::Sync, {}, [services](Invocation&) -> Answer {
               return records::encode(services->connection_switch->state());
             }});
  r.command({"cancel_connection_switch", Runs::Sync, {}, [services](Invocation&) -> Answer {
               PELMOR_TRY_VOID(services->connection_switch->cancel());
               return Json(nullptr);
             }});
  r.command({"is_access_point_active", Runs::Async, {}, [](Invocation&) -> Answer {
               return Json(PELMOR_TRY(is_access_point_active()));
             }});
}

}  // namespace pelmor::settings
