// System information, the system password and the SSH-password marker.
#include "command/command_table.hpp"
#include "modules/settings/controllers/settings_controllers.hpp"
#include "modules/settings/services/system_info.hpp"
#include "records/record.hpp"

namespace pelmor::settings {

void register_system_commands(Registrar& r) {
  auto battery = std::make_shared<SystemBatteryCache>();
  r.state(battery);
  r.command({"get_system_info", Runs::Sync, {}, [battery](Invocation& inv) -> Answer {
               // The kiosk's battery program when it is there: one reader runs at a time for both.
               return records::encode(collect_system_info(inv.app().base_dir(), *battery,
                                                          inv.app().states().get<hand_offs::BatteryProgram>()));
             }});
  // On the pool: sudo and chpasswd may take up to their limit, which must never hold the synchronous lane.
  r.command({"set_pi_password", Runs::Async, {"username", "password"}, [](Invocation& inv) -> Answer {
               auto username = PELMOR_TRY(inv.opt_arg<std::string>("username"));
               auto password = PELMOR_TRY(inv.arg<std::string>("password"));
               return Json(PELMOR_TRY(set_system_password(username.value_or(""), password)));
             }});
  r.command({"get_ssh_password_changed_status", Runs::Sync, {}, [](Invocation&) -> Answer {
               return Json(read_ssh_password_changed_marker());
             }});
  r.command({"set_ssh_password_changed_status", Runs::Sync, {"changed"}, [](Invocation& inv) -> Answer {
               auto changed = PELMOR_TRY(inv.arg<bool>("changed"));
               PELMOR_TRY_VOID(write_ssh_password_changed_marker(changed));
               return Json(nullptr);
             }});
}

}  // namespace pelmor::settings
