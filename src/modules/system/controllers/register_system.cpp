/*
 * Registers three synchronous commands that take no arguments from the caller: one reads the app
 * mode from shared state, one answers with a fixed text, and one works out the runtime folder from
 * the app's base folder.
 */
#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "command/register_commands.hpp"

namespace pelmor {

void register_system(Registrar& r) {
  // Both answer from memory: quick.
  CommandSpec app_mode{"get_app_mode", Runs::Sync, {}, [](Invocation& inv) -> Answer {
                         auto mode = PELMOR_TRY(inv.state<AppMode>("state"));
                         return Json(mode->kiosk);
                       }};
  app_mode.quick = true;
  r.command(std::move(app_mode));

  CommandSpec pi_username{"get_pi_username", Runs::Sync, {}, [](Invocation&) -> Answer { return Json("unknown"); }};
  pi_username.quick = true;
  r.command(std::move(pi_username));

  // Unlike the two above, this one is not marked quick.
  r.command({"get_lerobot_pelmor_dir", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               auto dir = PELMOR_TRY(directory::get_lerobot_runtime_dir(inv.app().base_dir()));
               return Json(lossy_path_text(dir));
             }});
}

}  // namespace pelmor
