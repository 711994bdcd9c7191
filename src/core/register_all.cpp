/*
 * Hands one command table to each feature's register function in turn, so that they all add their
 * commands to the same table.
 */
#include "core/register_all.hpp"

#include "app/register_commands.hpp"

namespace pelmor {

void register_all_commands(CommandTable& table) {
  register_app_commands(table);
  register_command_log_commands(table);
  register_robot_listing_commands(table);
  register_robot_registry_commands(table);
  register_configuration_commands(table);
  register_remote_control_commands(table);
  register_update_diagnostics_commands(table);
}

}  // namespace pelmor
