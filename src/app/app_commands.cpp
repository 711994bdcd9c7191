/*
 * Registers two synchronous commands, one answering the kiosk flag and one a fixed name.
 */
#include "app/register_commands.hpp"

namespace pelmor {

namespace {
// Turns a refused registration into an exception, so none is silently dropped.
void must(std::expected<void, std::string> r) {
  if (!r) throw std::logic_error(r.error());
}
}  // namespace

void register_app_commands(CommandTable& t) {
  must(t.add({"get_app_mode", Runs::Sync, {}, [](Invocation& inv) -> Answer {
                // The set-up hook manages AppMode after its database step, not at creation.
                auto mode = PELMOR_TRY(inv.state<AppMode>("state"));
                return Json(mode->kiosk);
              }}));
  must(t.add({"get_pi_username", Runs::Sync, {}, [](Invocation&) -> Answer { return Json("unknown"); }}));
}

}  // namespace pelmor
