/*
 * Runs the features' register functions on one Registrar over the caller's table and states. The
 * outcome is read once, after the last of them, so a new feature's call belongs above that check.
 */
#include "app/register_all.hpp"

#include <stdexcept>

#include "command/register_commands.hpp"

namespace pelmor {

void register_all(CommandTable& table, StateRegistry& states) {
  Registrar r(table, states);
  register_runs(r);
  register_system(r);
  register_log_folder(r);
  register_log(r);
  register_robot_listing(r);
  register_robot_registry(r);
  register_configuration(r);
  register_remote_control(r);
  register_updater(r);
  register_setup(r);
  register_models(r);
  register_dataset_sync(r);
  register_settings(r);
  register_kiosk(r);
  register_database(r);
  if (auto ok = r.result(); !ok) throw std::logic_error(ok.error());
}

}  // namespace pelmor
