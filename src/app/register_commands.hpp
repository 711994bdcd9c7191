#pragma once
// Each feature adds its commands to the table through one register function, declared here and
// defined in the feature's own folder. src/core/register_all.cpp calls them all at start.
#include "app/command_table.hpp"

namespace pelmor {

void register_app_commands(CommandTable& table);                  // src/app: mode, user name, log folder
void register_command_log_commands(CommandTable& table);          // src/modules/log
void register_robot_listing_commands(CommandTable& table);        // src/modules/robot: listing, deletion, discovery
void register_robot_registry_commands(CommandTable& table);       // src/modules/robot: templates, add, rename
void register_configuration_commands(CommandTable& table);        // src/modules/control/configuration
void register_remote_control_commands(CommandTable& table);       // src/modules/control/remote_control
void register_update_diagnostics_commands(CommandTable& table);   // src/shell/updater: debug_check_updates

}  // namespace pelmor
