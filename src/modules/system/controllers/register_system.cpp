#include "base/directory.hpp"
#include "base/fs_util.hpp"
#include "command/register_commands.hpp"

namespace pelmor {

void register_system(Registrar& r) {
  r.command({"get_app_mode", Runs::Sync, {}, [](Invocation& inv) -> Answer {
               auto mode = PELMOR_TRY(inv.state<AppMode>("state"));
               return Json(mode->kiosk);
             }});

  r.command({"get_pi_username", Runs::Sync, {}, [](Invocation&) -> Answer { return Json("unknown"); }});

  r.command({"get_lerobot_pelmor_dir", Runs::Sync, {}, [](Invocation&) -> Answer {
               auto dir = PELMOR_TRY(directory::get_lerobot_runtime_dir());
               return Json(lossy_path_text(dir));
             }});
}

}  // namespace pelmor
