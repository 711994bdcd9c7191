// The environment-settings commands of both modes: thin handlers over the settings services.
#include "command/command_table.hpp"
#include "modules/settings/controllers/settings_controllers.hpp"
#include "records/record.hpp"
#include "services/environment/environment_settings.hpp"

namespace pelmor::settings {

// Connects the kiosk and desktop environment settings to the environment services, with a load and
// a save command for each mode. A load first resolves the mode's file path and then reads from it;
// a save decodes its request and leaves the path to the service. Each of these steps sits in
// PELMOR_TRY, so the first failure becomes the command's answer and the later steps do not run.
// The handlers capture nothing and share no state.
void register_environment_commands(Registrar& r) {
  r.command({"get_kiosk_environment_settings", Runs::Sync, {}, [](Invocation&) -> Answer {
               const auto path = PELMOR_TRY(environment::kiosk_environment_settings_path());
               return records::encode(PELMOR_TRY(environment::load_kiosk_environment_settings(path)));
             }});
  r.command({"save_kiosk_environment_settings", Runs::Sync, {"settings"}, [](Invocation& inv) -> Answer {
               auto req = PELMOR_TRY(inv.arg<records::SaveKioskEnvironmentSettingsRequest>("settings"));
               // Encodes what the store call returns, not req itself.
               return records::encode(PELMOR_TRY(environment::store_kiosk_environment_settings(req)));
             }});
  r.command({"get_desktop_environment_settings", Runs::Sync, {}, [](Invocation&) -> Answer {
               const auto path = PELMOR_TRY(environment::desktop_environment_settings_path());
               return records::encode(PELMOR_TRY(environment::load_desktop_environment_settings(path)));
             }});
  r.command({"save_desktop_environment_settings", Runs::Sync, {"settings"}, [](Invocation& inv) -> Answer {
               auto req = PELMOR_TRY(inv.arg<records::SaveDesktopEnvironmentSettingsRequest>("settings"));
               return records::encode(PELMOR_TRY(environment::store_desktop_environment_settings(req)));
             }});
}

}  // namespace pelmor::settings
